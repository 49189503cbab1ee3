"""Writes the stub (.pyi) of each native module beside the module in the build tree.

Run by the build once every module is built: the package is assembled from
its Python sources (``--src``) and the freshly built modules (``--build``),
each module is imported and nanobind's stub generator writes what its
callables declare (names, types, defaults, docstrings).

    python make_stubs.py --src <repo>/src --build <build dir> velanor.core.caloric ...
"""

from __future__ import annotations

import argparse
import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import os
import sys
from pathlib import Path


class BuiltModules(importlib.abc.MetaPathFinder):
    """Finds a native module in the build tree (velanor/core/caloric.*.so)."""

    def __init__(self, root: Path, names: set[str]):
        self.root = root
        self.names = names

    def find_spec(self, fullname, path=None, target=None):
        if fullname not in self.names:
            return None
        folder = self.root.joinpath(*fullname.split(".")[:-1])
        leaf = fullname.rsplit(".", 1)[-1]
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            candidate = folder / (leaf + suffix)
            if candidate.exists():
                loader = importlib.machinery.ExtensionFileLoader(fullname, str(candidate))
                return importlib.util.spec_from_file_location(fullname, candidate, loader=loader)
        return None


def _literal(value):
    """The default as stub text: a literal as Python writes it, else '...'."""
    import ast

    text = repr(value)
    try:
        if ast.literal_eval(text) == value:
            return text
    except (ValueError, SyntaxError):
        pass
    return "..."


def stub_generator():
    import dataclasses

    from nanobind.stubgen import StubGen

    # the members Python's dataclasses and pydantic add to a class: a stub
    # states the fields and lets the type checker derive the rest
    made = {"__init__", "__repr__", "__eq__", "__hash__", "__match_args__", "__dataclass_params__",
            "__dataclass_fields__", "__doc__", "__module__", "__dict__", "__weakref__", "__annotations__",
            "__qualname__", "__setattr__", "__delattr__", "__getstate__", "__setstate__", "__slotnames__",
            "__signature__", "__abstractmethods__", "__class_vars__", "__private_attributes__",
            "model_config", "model_fields", "model_computed_fields", "__orig_bases__", "__parameters__"}

    class Stubs(StubGen):
        def _record_fields(self, tp):
            if dataclasses.is_dataclass(tp):
                for f in dataclasses.fields(tp):
                    if f.default is not dataclasses.MISSING:
                        default = _literal(f.default)
                    elif f.default_factory is not dataclasses.MISSING:
                        default = "..."
                    else:
                        default = None
                    ann = f.type if isinstance(f.type, str) else self.type_str(f.type)
                    yield f.name, ann, default
            else:
                for name, f in tp.model_fields.items():
                    default = None if f.is_required() else (
                        _literal(f.default) if f.default_factory is None else "...")
                    yield name, self.type_str(f.annotation), default

        def type_str(self, tp):
            import typing

            # the arguments of a Literal are values, written as Python writes them
            if typing.get_origin(tp) is typing.Literal:
                return f"{self.bind('typing', 'Literal')}[{', '.join(repr(a) for a in typing.get_args(tp))}]"
            return super().type_str(tp)

        def put_type(self, tp, name):
            import pydantic

            own = tp.__module__ == self.module.__name__ and (not name or name == tp.__name__)
            record = dataclasses.is_dataclass(tp)
            model = isinstance(tp, type) and issubclass(tp, pydantic.BaseModel) and tp is not pydantic.BaseModel
            if not own or not (record or model):
                return super().put_type(tp, name)
            if record:
                frozen = tp.__dataclass_params__.frozen
                deco = self.bind("dataclasses", "dataclass")
                self.write_ln(f"@{deco}(frozen=True)" if frozen else f"@{deco}")
                self.write_ln(f"class {tp.__name__}:")
            else:
                self.write_ln(f"class {tp.__name__}({self.bind('pydantic', 'BaseModel')}):")
            self.depth += 1
            if tp.__doc__ and self.include_docstrings:
                self.put_docstr(tp.__doc__)
                self.write("\n")
            fields = list(self._record_fields(tp))
            for fname, ann, default in fields:
                ann = self.simplify_types(ann)
                self.write_ln(f"{fname}: {ann}" + ("" if default is None else f" = {default}"))
            self.write("\n")
            names = {f[0] for f in fields}
            for k, v in tp.__dict__.items():
                if k in made or k in names or k.startswith("__pydantic") or k.startswith("_abc"):
                    continue
                if record and k == "__eq__":
                    continue
                self.put(v, k, tp)
            self.depth -= 1

    return Stubs


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--src", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--stamp", required=True)
    parser.add_argument("modules", nargs="+")
    opt = parser.parse_args()

    os.environ["NB_STUBGEN"] = "1"
    sys.path.insert(0, opt.src)
    build = Path(opt.build)
    sys.meta_path.insert(0, BuiltModules(build, set(opt.modules)))
    StubGen = stub_generator()

    for name in opt.modules:
        module = importlib.import_module(name)
        out = build.joinpath(*name.split(".")[:-1]) / (name.rsplit(".", 1)[-1] + ".pyi")
        sg = StubGen(module=module, quiet=True, include_docstrings=True, output_file=out)
        sg.put(module)
        text = sg.get()
        if not out.exists() or out.read_text(encoding="utf-8") != text:
            tmp = out.with_suffix(".pyi.tmp")
            tmp.write_text(text, encoding="utf-8")
            tmp.replace(out)
    Path(opt.stamp).touch()


if __name__ == "__main__":
    main()
