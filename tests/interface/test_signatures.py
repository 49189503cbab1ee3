"""The signature each native callable shows is the one it runs.

For every public callable of every native module: ``inspect.signature``
reads it, and a known-good call gives the same result with its optional
arguments left out as with every shown default spelled out.  The required
arguments come from the table of known-good calls of the fuzz harness.
"""

from __future__ import annotations

import copy
import dataclasses
import importlib
import inspect
import math
import pkgutil
import re
import sys
from pathlib import Path

import numpy as np
import pydantic
import pytest

import velanor

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fuzz"))
import fuzz_calls as F  # noqa: E402


def _native_modules():
    out = []
    for info in pkgutil.walk_packages(velanor.__path__, "velanor."):
        if info.name == "velanor._linalg":
            continue  # a test-only face of the shared solvers
        module = importlib.import_module(info.name)
        if str(getattr(module, "__file__", "")).endswith((".so", ".pyd")):
            out.append(module)
    return out


NATIVE = _native_modules()


def _public(module):
    """(name, callable) of the public callables a native module defines."""
    out = []
    for qualname, obj, owner in F._public_callables(module):
        if qualname.endswith(" = "):
            continue  # property setters: one value, no defaults
        if qualname.endswith(".__eq__"):
            continue
        if qualname.endswith(".__init__"):
            out.append((qualname, owner))
        else:
            out.append((qualname, obj))
    return out


CALLABLES = [(m.__name__, q, obj) for m in NATIVE for q, obj in _public(m)]


@pytest.mark.parametrize("module, qualname, obj", CALLABLES, ids=[f"{m}:{q}" for m, q, _ in CALLABLES])
def test_signature_reads(module, qualname, obj):
    sig = inspect.signature(obj)
    text = getattr(getattr(obj, "__init__", obj) if inspect.isclass(obj) else obj, "__nb_signature__", None)
    if text:
        # a native callable shows the parameters of its declared line
        shown = [p.name for p in sig.parameters.values()]
        line = text[0][0]
        assert all(f"{name}" in line for name in shown), (shown, line)


# Calls whose result depends on more than their arguments: a clock or fresh
# random draws that the call cannot be given a seed for.
NOT_REPEATABLE = {
    "velanor.suites.pharma.lyophilization.report:build_batch_report",  # time stamps in the record
    # an unnamed study gets a random name from the optimisation library
    "velanor.suites.pharma.lyophilization.optimizer:LyophilizationOptimizer.run",
}


def _same(a, b, path="result"):
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} vs {type(b).__name__}"
    if isinstance(a, np.ndarray):
        if a.shape != b.shape or not np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"):
            return f"{path}: arrays differ"
        return None
    if isinstance(a, float):
        return None if a == b or (math.isnan(a) and math.isnan(b)) else f"{path}: {a!r} vs {b!r}"
    if isinstance(a, dict):
        if list(a) != list(b):
            return f"{path}: keys {list(a)} vs {list(b)}"
        for k in a:
            if (d := _same(a[k], b[k], f"{path}[{k!r}]")):
                return d
        return None
    if isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return f"{path}: length {len(a)} vs {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            if (d := _same(x, y, f"{path}[{i}]")):
                return d
        return None
    if dataclasses.is_dataclass(a):
        return _same({f.name: getattr(a, f.name) for f in dataclasses.fields(a)},
                     {f.name: getattr(b, f.name) for f in dataclasses.fields(b)}, path)
    if isinstance(a, pydantic.BaseModel):
        return _same(dict(a), dict(b), path)
    if type(a).__eq__ is object.__eq__:
        if hasattr(a, "__dict__") and vars(a):
            return _same(vars(a), vars(b), path)
        names = [n for n in dir(type(a)) if not n.startswith("_") and isinstance(getattr(type(a), n, None), property)
                 or type(getattr(type(a), n, None)).__name__ == "nb_property"]
        return _same({n: getattr(a, n) for n in names}, {n: getattr(b, n) for n in names}, path)
    return None if a == b else f"{path}: {a!r} vs {b!r}"


def _equal_value(src, default, ns):
    try:
        value = eval(src, ns)
    except Exception:
        return False
    return _same(value, default) is None


def _baselines():
    native = {m.__name__ for m in NATIVE}
    out = []
    for e in F._entries():
        if e.module not in native or e.derived or not e.baseline:
            continue
        if f"{e.module}:{e.qualname.split('[')[0]}" in NOT_REPEATABLE:
            continue
        owner = getattr(sys.modules[e.module], e.qualname.split(".")[0], None)
        if e.qualname.endswith(".__init__") and dataclasses.is_dataclass(owner):
            continue  # a record: Python's dataclasses make its signature from the very defaults it uses
        out.append(e)
    return out


BASELINES = _baselines()


@pytest.fixture(scope="module")
def ns():
    return F._namespace()


# the known-good calls may warn about their own small inputs; that is not what is compared here
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("e", BASELINES, ids=[f"{e.module}:{e.qualname}" for e in BASELINES])
def test_shown_defaults_are_the_defaults_used(e, ns, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    fn = eval(e.target, ns)
    sig = inspect.signature(fn)
    defaults = {p.name: p.default for p in sig.parameters.values() if p.default is not p.empty}
    # an optional argument the known-good call gives at its default value is
    # left out too
    e = copy.copy(e)
    at_default = [a.name in defaults and _equal_value(a.src, defaults[a.name], ns) for a in e.args]
    keep = []
    for i, a in enumerate(e.args):
        later_positional = [j for j in range(i + 1, len(e.args)) if not e.args[j].kw]
        trailing = all(at_default[j] for j in later_positional)
        if at_default[i] and (a.kw or trailing):
            continue
        keep.append(a)
    e.args = keep
    given = {a.name for a in e.args}
    shown = {p.name: p.default for p in sig.parameters.values()
             if p.default is not p.empty and p.name not in given
             and p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)}
    if not shown:
        pytest.skip("no optional parameter left out")
    fixed = {}
    if "seed" in shown:
        fixed["seed"] = 12345  # both calls draw the same numbers
        del shown["seed"]
    if not shown:
        pytest.skip("no default other than the seed")
    ns = dict(ns, __fixed__=fixed, __shown__=dict(shown, **fixed))
    left_out = eval(e.call_src(extra_kw="**__fixed__"), ns)
    spelled = eval(e.call_src(extra_kw="**__shown__"), ns)
    assert _same(left_out, spelled) is None, _same(left_out, spelled)


def _shown_lines(module):
    """(qualname, line) of every signature a native module shows, private callables and class members included."""
    out = []
    for name, obj in vars(module).items():
        members = [(name, obj)]
        if inspect.isclass(obj) and getattr(obj, "__module__", None) == module.__name__:
            members += [(f"{name}.{k}", getattr(v, "fget", None) or getattr(v, "__func__", v))
                        for k, v in vars(obj).items()]
        for qualname, fn in members:
            out += [(qualname, line[0]) for line in getattr(fn, "__nb_signature__", None) or ()]
    return out


def _resolves(dotted):
    """True when the dotted path names an object: its longest importable module, then attributes."""
    parts = dotted.split(".")
    for i in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:i]))
        except ImportError:
            continue
        for attr in parts[i:]:
            if not hasattr(obj, attr):
                return False
            obj = getattr(obj, attr)
        return True
    return False


@pytest.mark.parametrize("module", NATIVE, ids=[m.__name__ for m in NATIVE])
def test_every_type_a_signature_names_by_its_path_exists(module):
    # help() and the stubs show these paths; a path that names nothing is a wrong type
    # (a module prefix written twice, a record moved to another module)
    unknown = [(qualname, path) for qualname, line in _shown_lines(module)
               for path in re.findall(r"\b(?:velanor|numpy|collections|typing|os|pathlib|types)\.[A-Za-z_][\w.]*", line)
               if not _resolves(path.rstrip("."))]
    assert unknown == []
