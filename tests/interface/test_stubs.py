"""The installed stubs let a type checker check a caller's use of every suite."""

from __future__ import annotations

import importlib
import pkgutil
import subprocess
import sys
from pathlib import Path

import pytest

import velanor

EXAMPLE = Path(__file__).with_name("typed_example.py")


def _mypy(script: Path, cache: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(cache), str(script)],
        capture_output=True, text=True, cwd=script.parent)


def test_every_native_module_ships_its_stub_and_the_package_is_typed():
    assert (Path(velanor.__file__).parent / "py.typed").exists()
    for info in pkgutil.walk_packages(velanor.__path__, "velanor."):
        module = importlib.import_module(info.name)
        path = Path(str(getattr(module, "__file__", "")))
        if path.suffix == ".so" and info.name != "velanor._linalg":
            stub = path.with_name(info.name.rsplit(".", 1)[-1] + ".pyi")
            assert stub.exists(), info.name


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    pytest.importorskip("mypy")
    return tmp_path_factory.mktemp("mypy-cache")


def test_typed_example_passes_mypy_strict(mypy_cache):
    run = _mypy(EXAMPLE, mypy_cache)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("Success: no issues found")


@pytest.mark.parametrize(
    "change, error",
    [
        (("vial_caloric_coefficient(13.0,", "vial_caloric_coefficient('13',"),
         'Argument 1 to "vial_caloric_coefficient" of "VialCaloricModel" has incompatible type "str"; '
         'expected "float"  [arg-type]'),
        (("standards=[\"gb50189\"]", "standards=\"gb50189\""),
         'Argument "standards" to "hvac_design" has incompatible type "str"; expected "list[str] | None"  [arg-type]'),
        (("run_batch(layout, inp, parallel=False)", "run_batch(layout, inp, paralel=False)"),
         'Unexpected keyword argument "paralel" for "run_batch"; did you mean "parallel"?  [call-arg]'),
    ],
)
def test_mypy_strict_refuses_a_wrong_argument(change, error, mypy_cache, tmp_path):
    old, new = change
    text = EXAMPLE.read_text(encoding="utf-8")
    assert old in text
    bad = tmp_path / "bad_example.py"
    bad.write_text(text.replace(old, new), encoding="utf-8")
    run = _mypy(bad, mypy_cache)
    assert run.returncode == 1
    assert error in run.stdout, run.stdout
