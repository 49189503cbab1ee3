"""Checks the built distributions and the installed wheel (run by `make package`).

Run with the Python of the fresh environment the wheel was installed into, from
a folder outside the source tree (so `import velanor` finds the installed
package), with the folder holding the sdist and the wheel as its argument.
"""

from __future__ import annotations

import importlib
import pkgutil
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path


def fail(message: str) -> None:
    print(f"package check: {message}", file=sys.stderr)
    sys.exit(1)


def main(dist: Path) -> None:
    (sdist,) = dist.glob("velanor-*.tar.gz")
    (wheel,) = dist.glob("velanor-*.whl")

    with tarfile.open(sdist) as tar:
        names = {Path(n).relative_to(Path(n).parts[0]).as_posix() for n in tar.getnames() if len(Path(n).parts) > 1}
    for needed in ("LICENSE", "README.md", "pyproject.toml", "CMakeLists.txt"):
        if needed not in names:
            fail(f"{sdist.name} lacks {needed}")

    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        metadata = next(n for n in names if n.endswith(".dist-info/METADATA"))
        meta = zf.read(metadata).decode()
    if not any(n.endswith(".dist-info/licenses/LICENSE") for n in names):
        fail(f"{wheel.name} lacks the licence file")
    if any("_linalg" in n for n in names):
        fail(f"{wheel.name} holds the test-only module _linalg")
    for field in ("License-Expression: MIT", "Author: velanor developers", "Description-Content-Type: text/markdown"):
        if field not in meta:
            fail(f"{wheel.name} metadata lacks {field!r}")

    import velanor

    site = Path(sysconfig.get_paths()["platlib"]).resolve()
    if not Path(velanor.__file__).resolve().is_relative_to(site):
        fail(f"velanor was imported from {velanor.__file__}, not from the installed wheel in {site}")
    modules = [velanor.__name__]
    modules += [m.name for m in pkgutil.walk_packages(velanor.__path__, velanor.__name__ + ".")]
    for name in modules:
        importlib.import_module(name)
    native = [m for m in modules if importlib.util.find_spec(m).origin.endswith(".so")]
    print(f"package check: {sdist.name} and {wheel.name} built; {len(modules)} modules imported "
          f"from the installed wheel ({len(native)} native)")


if __name__ == "__main__":
    main(Path(sys.argv[1]))
