"""The installed stubs let a type checker check a caller's use of every suite."""

from __future__ import annotations

import ast
import importlib
import pkgutil
import re
import subprocess
import sys
from pathlib import Path

import pytest

import velanor

EXAMPLE = Path(__file__).with_name("typed_example.py")
RECORDS = Path(__file__).with_name("typed_records.py")


def _mypy(script: Path, cache: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(cache), str(script)],
        capture_output=True, text=True, cwd=script.parent)


def _pyright(script: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, str(script)],
        capture_output=True, text=True, cwd=script.parent)


def _native_stubs():
    """(module, the path of its stub) of every native module of the published package."""
    out = []
    for info in pkgutil.walk_packages(velanor.__path__, "velanor."):
        module = importlib.import_module(info.name)
        path = Path(str(getattr(module, "__file__", "")))
        if path.suffix == ".so" and info.name != "velanor._linalg":
            out.append((module, path.with_name(info.name.rsplit(".", 1)[-1] + ".pyi")))
    return out


NATIVE_STUBS = _native_stubs()


def test_every_native_module_ships_its_stub_and_the_package_is_typed():
    assert (Path(velanor.__file__).parent / "py.typed").exists()
    for module, stub in NATIVE_STUBS:
        assert stub.exists(), module.__name__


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


@pytest.fixture(scope="module")
def pyright_ready():
    pytest.importorskip("pyright")


# The records declare their defaults so that any reader of dataclass-like classes sees them, with or
# without a pydantic plugin: a record built from the fields a caller changes type-checks, and a
# misspelt field is still caught.
@pytest.mark.parametrize("checker", ["mypy", "pyright"])
@pytest.mark.parametrize("misspelt", [False, True])
def test_type_checkers_see_every_record_default(checker, misspelt, request, tmp_path):
    script = RECORDS
    if misspelt:
        text = RECORDS.read_text(encoding="utf-8")
        assert "fill_height=0.004" in text
        script = tmp_path / "typed_records_misspelt.py"
        script.write_text(text.replace("fill_height=0.004", "fill_heigth=0.004"), encoding="utf-8")
    if checker == "mypy":
        run = _mypy(script, request.getfixturevalue("mypy_cache"))
        expected = 'Unexpected keyword argument "fill_heigth" for "LyophilizationInput"'
    else:
        request.getfixturevalue("pyright_ready")
        run = _pyright(script)
        expected = 'No parameter named "fill_heigth"'
    if misspelt:
        assert run.returncode == 1, run.stdout + run.stderr
        assert expected in run.stdout
        assert run.stdout.count("error:") == 1, run.stdout
    else:
        assert run.returncode == 0, run.stdout + run.stderr


def _unqualified(text: str) -> str:
    """A type as text without module prefixes and quotes ("collections.abc.Sequence[float]" -> "Sequence[float]")."""
    return re.sub(r"\b(?:[A-Za-z_]\w*\.)+(?=[A-Za-z_])", "", text).replace("'", "").replace('"', "")


def _stub_defs(stub: Path):
    """(qualified name, ast.FunctionDef) of every function and method of a stub."""
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    yield f"{node.name}.{item.name}", item


@pytest.mark.parametrize("module, stub", NATIVE_STUBS, ids=lambda v: getattr(v, "__name__", ""))
def test_stubs_show_the_names_types_and_defaults_of_help(module, stub):
    checked = 0
    for qualname, node in _stub_defs(stub):
        obj = module
        for part in qualname.split("."):
            obj = getattr(obj, part, None)
        text = getattr(obj, "__nb_signature__", None)
        if not text or len(text) != 1 or "@overload" in ast.unparse(node):
            continue
        shown = ast.parse(text[0][0] + ": ...").body[0].args
        stubbed = node.args
        names = lambda a: [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs]  # noqa: E731
        assert names(stubbed) == names(shown), qualname
        for mine, theirs in zip(stubbed.posonlyargs + stubbed.args + stubbed.kwonlyargs,
                                shown.posonlyargs + shown.args + shown.kwonlyargs):
            if theirs.annotation is not None:
                assert _unqualified(ast.unparse(mine.annotation)) == _unqualified(ast.unparse(theirs.annotation)), \
                    (qualname, mine.arg)
        defaults = lambda a: [ast.unparse(d) for d in a.defaults + [d for d in a.kw_defaults if d]]  # noqa: E731
        assert defaults(stubbed) == defaults(shown), qualname
        checked += 1
    assert checked > 0
