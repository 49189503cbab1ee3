#!/usr/bin/env python3
"""Argument fuzzing of every public callable of velanor (a maintainer's tool, not a test).

Usage (from the repository root, after ``make install``)::

    .venv/bin/python tests/fuzz/fuzz_calls.py                      # the whole package
    .venv/bin/python tests/fuzz/fuzz_calls.py --module velanor.core.caloric
    .venv/bin/python tests/fuzz/fuzz_calls.py --callable solve --timeout 20 --jobs 4
    .venv/bin/python tests/fuzz/fuzz_calls.py --out table.md       # also write the report to a file
    .venv/bin/python tests/fuzz/fuzz_calls.py --no-exit            # skip the daemon-thread exit runs

Options: ``--module PREFIX`` (repeatable) keeps the modules whose dotted name starts
with PREFIX, ``--skip-module PREFIX`` (repeatable) leaves them out; ``--callable TEXT`` (repeatable) keeps callables whose name contains
TEXT; ``--timeout S`` is the time limit of one call (default 10 s, SIGKILL after);
``--jobs N`` runs N calls at once (default: all cores); ``--mem-limit GB`` caps the
address space a call may add (default 3 GB, so a huge count fails inside the
child instead of exhausting the machine); ``--max-cases N`` caps the cases of one
callable; ``--exit-runs N`` runs each daemon-thread-at-exit scenario N times
(default 3); ``--raw FILE`` keeps every outcome as JSON and
``--report-from FILE`` rebuilds the report from such a file without running
anything; ``--exit-only`` runs the known-good calls and the exit scenarios only;
``--exit-gdb`` reruns each failing exit scenario under gdb (when installed) and
adds its innermost native frames to the report.  The whole package takes a few minutes on 8 cores.

What it does
------------
1. Imports every module of the installed package (``velanor.*``) and lists the
   public callables: module functions, public classes' ``__init__``, public
   methods, ``__call__``/``__eq__`` where a class defines them, and the setters of
   public properties of bound classes.  Private modules count where the table
   below calls them (``velanor._inputs``, ``velanor._files``: reachable helpers);
   the test-only ``velanor._linalg`` is left out, as the published package lacks it.
2. For each callable it takes one known-good call from the table ``ENTRIES``
   below (arguments copied from the test suite); a callable without one is
   listed as "no baseline" and still gets the argument-kind mutations, with
   ``1.0`` for every required argument.  Each case changes one argument (or one
   field of a record argument, or one field of the receiver) to a value from a
   catalogue of bad inputs: None, text, a lone surrogate, text with a NUL, NaN,
   +-inf, 0, -1, -10, huge numbers and counts, an integer beyond any float
   (10**400), a subnormal divisor (5e-324), empty and wrong-length arrays,
   2-D arrays where 1-D is due, objects whose ``__len__``/``__getitem__``/
   ``__iter__``/``__float__``/``__index__`` raise, callables that raise or
   return NaN/-10/inf/None, geometries whose ``laplacian_matrix()`` is a
   malformed CSR matrix, malformed sparse matrices, and pydantic input records
   with out-of-order profiles or extreme ``dt_max``/``n_nodes``/
   ``max_cycle_time_h`` (unvalidated through ``model_copy(update=...)``, and
   through the validating constructor where the value passes validation).
   A record constructor that refuses unknown fields also gets one misspelt
   field (its refusal must name the field meant), and the report command
   gets output paths it cannot write (a folder's name, an extension alone, a
   name too long, a path through a file: each must exit with status 2).
3. Runs every call in a child forked from this process (velanor is imported
   once), under a time limit, and classifies it: ``ok`` (with a short summary
   of the result), ``error:<Type>`` (first 80 characters of the message),
   ``crash:<signal>``, ``hang``.  Flags: bad errors (an error of a kind no refusal
   has, such as a bare ZeroDivisionError or OverflowError, ``std::bad_cast`` and other
   C++ texts, a nameless "(): incompatible function arguments", a message cut at
   a NUL, ``SystemError``, ``MemoryError``, an exception of a callable argument
   replaced by another, a failing known-good call) and suspicious results (NaN or
   inf out of finite inputs, a time/pressure/size that turned negative, a value
   returned for an input that cannot be meant: a non-positive length or
   pressure, reversed times or profiles, a count or run length far beyond any
   real use, a raising callable that went unnoticed).
4. Runs each known-good call in a daemon thread of a fresh interpreter that
   then exits; a nonzero exit status, "Critical nanobind error", "leaked" or a
   fatal error on stderr is flagged ``exit-abort``.
5. Prints a Markdown table (callable, inputs tried, counts per outcome) and the
   list of every crash/hang/bad-error/suspicious/exit-abort case with a one-line
   reproduction, e.g.::

       .venv/bin/python -c "import sys; sys.path.insert(0, 'tests/fuzz'); import fuzz_calls as F; F.repro('chamber.ChamberModel(n_vials=2**32+12)')"

The expressions are evaluated in a namespace holding every velanor module by
its last name (``caloric``, ``chamber``, ``_inputs``, ``pharma_schemas`` ...),
``np``, ``sp`` (scipy.sparse), ``math`` and the helpers of this file.
The "suspicious" verdicts are heuristics: read each one before calling it a
fault.
"""

from __future__ import annotations

import os

# One thread per BLAS in every child: forking a process with live BLAS threads
# is asking for trouble, and the children run side by side anyway.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import ast  # noqa: E402
import copy  # noqa: E402
import dataclasses  # noqa: E402
import importlib  # noqa: E402
import inspect  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import pkgutil  # noqa: E402
import re  # noqa: E402
import resource  # noqa: E402
import selectors  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402
from pathlib import Path  # noqa: E402
from types import SimpleNamespace  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

HERE = Path(__file__).resolve().parent

# =====================================================================
# Bad inputs
# =====================================================================


class FuzzError(Exception):
    """Raised by the fuzzer's own objects; it must come back out unchanged."""


class RaisesOnLen:
    """A sequence of two floats whose len() raises."""

    def __len__(self):
        raise FuzzError("__len__ raised")

    def __getitem__(self, i):
        if i in (0, 1):
            return float(i + 1)
        raise IndexError(i)

    def __iter__(self):
        return iter([1.0, 2.0])

    def __repr__(self):
        return "RaisesOnLen()"


class RaisesOnGetItem:
    """len() is 2, but indexing (and so iterating) raises."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise FuzzError("__getitem__ raised")

    def __repr__(self):
        return "RaisesOnGetItem()"


class RaisesOnIter:
    """len() and indexing work, iter() raises."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i in (0, 1):
            return float(i + 1)
        raise IndexError(i)

    def __iter__(self):
        raise FuzzError("__iter__ raised")

    def __repr__(self):
        return "RaisesOnIter()"


class RaisesOnFloat:
    """A number-like object whose float() raises."""

    def __float__(self):
        raise FuzzError("__float__ raised")

    def __repr__(self):
        return "RaisesOnFloat()"


class RaisesOnIndex:
    """An integer-like object whose index() (and int()) raise."""

    def __index__(self):
        raise FuzzError("__index__ raised")

    def __int__(self):
        raise FuzzError("__int__ raised")

    def __repr__(self):
        return "RaisesOnIndex()"


class HugeLen:
    """A sequence that claims sys.maxsize items but holds two."""

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        if i in (0, 1):
            return float(i + 1)
        raise IndexError(i)

    def __repr__(self):
        return "HugeLen()"


def raising_fn(*args, **kwargs):
    raise FuzzError("raised by a callable argument")


def nan_fn(*args, **kwargs):
    return math.nan


def neg_fn(*args, **kwargs):
    return -10.0


def inf_fn(*args, **kwargs):
    return math.inf


def none_fn(*args, **kwargs):
    return None


def true_fn(*args, **kwargs):
    return True


def linear_enthalpy(T):
    """H(T) = cp T of a water-like body, J/kg."""
    return 4180.0 * np.asarray(T, dtype=float)


def bad_csr(kind, n=11):
    """An n x n CSR matrix (a 1-D Laplacian) broken in one way."""
    A = sp.diags([np.ones(n - 1), -2.0 * np.ones(n), np.ones(n - 1)], [-1, 0, 1], format="csr")
    A.sort_indices()
    if kind == "col_n":
        A.indices = A.indices.copy()
        A.indices[-1] = n
    elif kind == "col_neg":
        A.indices = A.indices.copy()
        A.indices[0] = -1
    elif kind == "indptr_short":
        A.indptr = A.indptr[:-2].copy()
    elif kind == "indptr_past":
        A.indptr = A.indptr.copy()
        A.indptr[-1] = A.nnz + 5
    elif kind == "indptr_decreasing":
        A.indptr = A.indptr.copy()
        A.indptr[2], A.indptr[3] = A.indptr[3], A.indptr[2]
    elif kind == "indices_short":
        A.indices = A.indices[:-3].copy()
    elif kind == "data_short":
        A.data = A.data[:-3].copy()
    elif kind == "nan_data":
        A.data = A.data.copy()
        A.data[1] = math.nan
    elif kind == "wrong_shape":
        A = sp.identity(n - 1, format="csr")
    elif kind == "nonsquare":
        A = sp.csr_matrix(np.ones((n, n + 1)))
    elif kind == "empty":
        A = sp.csr_matrix((0, 0))
    elif kind == "dense_nan":
        return np.full((n, n), math.nan)
    elif kind == "list":
        return [[1.0] * n] * n
    elif kind != "valid":
        raise ValueError(kind)
    return A


BAD_CSR_KINDS = ("col_n", "col_neg", "indptr_short", "indptr_past", "indptr_decreasing", "indices_short",
                 "data_short", "nan_data", "wrong_shape", "nonsquare", "empty", "dense_nan", "list")


class BadGeometry:
    """A geometry by its members (slab, 11 nodes, 1 mm spacing) with one member broken."""

    def __init__(self, kind, n=11):
        self.kind = kind
        self.n_nodes, self.L, self.n = n, 0.01, 0
        if kind == "n_nodes_huge":
            self.n_nodes = 2**32 + 12
        elif kind == "n_nodes_zero":
            self.n_nodes = 0
        elif kind == "n_nodes_nan":
            self.n_nodes = math.nan
        elif kind == "n_nodes_str":
            self.n_nodes = "11"
        elif kind == "L_nan":
            self.L = math.nan
        elif kind == "shape_9":
            self.n = 9

    def node_spacing(self):
        if self.kind == "spacing_zero":
            return 0.0
        if self.kind == "spacing_nan":
            return math.nan
        if self.kind == "spacing_neg":
            return -0.001
        if self.kind == "raises":
            raise FuzzError("node_spacing raised")
        return 0.001

    def radial_grid(self):
        if self.kind == "grid_short":
            return np.linspace(0.0, 0.01, 5)
        return np.linspace(0.0, 0.01, 11)

    def laplacian_matrix(self):
        if self.kind in BAD_CSR_KINDS:
            return bad_csr(self.kind, 11)
        if self.kind == "laplacian_none":
            return None
        if self.kind == "laplacian_str":
            return "laplacian"
        if self.kind == "raises":
            raise FuzzError("laplacian_matrix raised")
        return bad_csr("valid", 11)

    def __repr__(self):
        return f"BadGeometry({self.kind!r})"


BAD_GEOMETRY_KINDS = BAD_CSR_KINDS + ("n_nodes_huge", "n_nodes_zero", "n_nodes_nan", "n_nodes_str", "L_nan",
                                      "shape_9", "spacing_zero", "spacing_nan", "spacing_neg", "raises",
                                      "grid_short", "laplacian_none", "laplacian_str")


def bad_csv(kind):
    """Path of a small excipient table broken in one way (written once per process)."""
    header = "name,Tg_prime_C,collapse_T_C,eutectic_T_C,kv_initial_W_m2K,rp_initial_m,rp_powerlaw_n,source,license_tier\n"
    body = {
        "garbage_numbers": header + "sucrose,abc,-32,,nan,inf,1e999,lit,L2\n",
        "short_row": header + "sucrose,-32\n",
        "long_row": header + "sucrose,-32,-32,,20,2e-5,1,lit,L2,extra,extra\n",
        "nul": header + "suc\x00rose,-32,-32,,20,2e-5,1,lit,L2\n",
        "bad_tier": header + "sucrose,-32,-32,,20,2e-5,1,lit,L9\n",
        "no_header": "sucrose,-32,-32,,20,2e-5,1,lit,L2\n",
        "empty": "",
        "duplicate": header + "sucrose,-32,-32,,20,2e-5,1,lit,L2\nSucrose,-31,-31,,20,2e-5,1,lit,L2\n",
    }
    path = Path(tempfile.gettempdir()) / f"velanor_fuzz_{os.getpid()}_{kind}.csv"
    if kind == "latin1":
        path.write_bytes((header + "sucr\xe9se,-32,-32,,20,2e-5,1,lit,L2\n").encode("latin-1"))
    else:
        path.write_text(body[kind], encoding="utf-8")
    return str(path)


BAD_CSV_KINDS = ("garbage_numbers", "short_row", "long_row", "nul", "bad_tier", "no_header", "empty", "duplicate",
                 "latin1")


def bad_out(kind):
    """The report command's words with an --out that names no record file it can write (each must be refused
    before the batch runs, with one line on standard error and exit status 2)."""
    folder = _scratch_dir()
    afile = os.path.join(folder, "afile.txt")
    with open(afile, "w", encoding="utf-8") as f:
        f.write("not a folder\n")
    out = {
        "long_name": os.path.join(folder, "x" * 300 + ".md"),  # beyond the file system's name length
        "slash": os.path.join(folder, "nonexist") + "/",  # a folder's name, not a file's
        "pdf_slash": os.path.join(folder, "x.pdf") + "/",
        "extension_only": os.path.join(folder, ".pdf"),  # an extension and no name
        "file_as_folder": os.path.join(afile, "x.md"),  # a file where the folder should be
        "missing_folder": os.path.join(folder, "nonexist", "x.md"),
    }[kind]
    return ["report", "--out", out]


BAD_OUT_KINDS = ("long_name", "slash", "pdf_slash", "extension_only", "file_as_folder", "missing_folder")


# ---------------------------------------------------------------------
# transforms of one value (an argument, or one field of a record)


def _as_array(value):
    return np.array(value, dtype=float, copy=True)


def _transform(value, how):
    if how == "none":
        return None
    if how == "str":
        return "abc"
    if how == "int":
        return 5
    if how == "surrogate":
        return "\ud800"
    if how == "nul":
        return "lsq\x00x"
    if how == "list":
        return [1.0, 2.0]
    if how == "dict_surrogate":
        return {"\ud800": 1.0}
    if how == "raiselen":
        return RaisesOnLen()
    if how == "raisefloat":
        return RaisesOnFloat()
    if how == "raising_fn":
        return raising_fn
    if how == "nan_fn":
        return nan_fn
    if how == "bigint":
        return 2**32 + 12
    if how == "hugeint":  # an integer beyond the range of a float
        return 10**400
    if how == "subnormal":  # not 0, yet a divisor whose quotients overflow or whose products underflow to 0
        return 5e-324
    if how == "huge":
        if isinstance(value, (list, tuple, np.ndarray)):
            return _as_array(value) * 1e30 + 1e30
        return 1e30
    if how == "empty":
        return np.empty(0) if isinstance(value, np.ndarray) else type(value)() if isinstance(value, (list, tuple)) else []
    if isinstance(value, list) and value and all(isinstance(p, tuple) and len(p) == 2 for p in value):
        # a set-point profile, or (name, value) pairs
        pairs = [tuple(p) for p in value]
        if len(pairs) == 1:  # two points that differ, so that their order matters
            first = pairs[0][0]
            pairs = [pairs[0], (f"{first}_2" if isinstance(first, str) else first + 60.0, 1.5 * pairs[0][1] + 1.0)]
        if how == "reversed":
            return pairs[::-1]
        if how == "nan":
            return [(pairs[0][0], math.nan)] + pairs[1:]
        if how == "nan_time":
            return [(math.nan, pairs[0][1])] + pairs[1:]
        if how == "neg":
            return [(t, -abs(v) - 1.0) for t, v in pairs]
        if how == "dup":
            return [(pairs[0][0], pairs[0][1]), (pairs[0][0], pairs[-1][1])]
        if how == "ragged":
            return [(pairs[0][0],)] + pairs[1:]
        if how == "hugetime":
            return [pairs[0], (1e30, pairs[-1][1])]
        raise ValueError(how)
    if isinstance(value, (list, tuple, np.ndarray)) and not isinstance(value, str):
        arr = np.array(value, copy=True)
        if how == "reversed":
            return arr[::-1].copy()
        if how == "shorter":
            return arr[:-1].copy()
        if how == "longer":
            return np.concatenate([arr, arr[-1:]])
        if how == "twod":
            return np.stack([arr, arr])
        if how == "flat":
            return arr.ravel()
        if how == "objarr":
            return arr.astype(object)
        if how == "strarr":
            return arr.astype(str)
        if how == "noncontig":
            return np.repeat(arr, 2, axis=0)[::2]
        if arr.dtype.kind not in "biuf" and isinstance(value, list) and all(isinstance(p, tuple) for p in value):
            # records of names and numbers (('cool', 0.0, 1818.0), ...): the numbers change, the names stay
            number = {"nan": lambda x: math.nan, "inf": lambda x: math.inf, "neg": lambda x: -abs(x) - 1.0,
                      "zero": lambda x: 0.0}.get(how)
            if number is None:
                return list(value)
            return [tuple(number(x) if isinstance(x, (int, float)) and not isinstance(x, bool) else x for x in p)
                    for p in value]
        arr = arr.astype(float)
        if how == "nan":
            arr.flat[arr.size // 2] = math.nan
            return arr
        if how == "inf":
            arr.flat[arr.size // 2] = math.inf
            return arr
        if how == "neg":
            return -np.abs(arr) - 1.0
        if how == "zero":
            return np.zeros_like(arr)
        if how == "unsorted":
            if arr.ndim == 1 and arr.size >= 3:
                arr[[0, arr.size // 2]] = arr[[arr.size // 2, 0]]
            return arr
        raise ValueError(how)
    # a scalar
    if how == "nan":
        return math.nan
    if how == "inf":
        return math.inf
    if how == "neg":
        try:
            return -abs(float(value)) - 1.0
        except (TypeError, ValueError):
            return -1.0
    if how == "zero":
        return 0
    raise ValueError(how)


def tx(value, how):
    """``value`` changed in one way (see _transform)."""
    return _transform(value, how)


def with_attr(obj, name, how):
    """A copy of ``obj`` with its field ``name`` changed in one way (no validation)."""
    value = _transform(getattr(obj, name), how)
    return with_value(obj, name, value)


def with_value(obj, name, value):
    """A copy of ``obj`` with its field ``name`` set to ``value`` (no validation)."""
    if hasattr(obj, "model_copy") and hasattr(type(obj), "model_fields"):
        return obj.model_copy(update={name: value})
    new = copy.copy(obj)
    try:
        object.__setattr__(new, name, value)
    except (AttributeError, TypeError):
        setattr(new, name, value)
    return new


def with_path(obj, path, how, mode="copy"):
    """A copy of the record obj with the (nested) field at path changed in one way (see _transform).

    path: field names and list indices from obj down, e.g. ("walls", 0, "layers", 1, "k_w_mk").
    mode "copy": every level on the way is rebuilt with model_copy(update=...) (no validation);
    mode "assign": obj is deep-copied and the value assigned to the innermost object's attribute
    (or list item), as a caller would; a record that validates assignments refuses it there.
    """
    if mode == "assign":
        new = copy.deepcopy(obj)
        parent = new
        for step in path[:-1]:
            parent = parent[step] if isinstance(step, int) else getattr(parent, step)
        last = path[-1]
        current = parent[last] if isinstance(last, int) else getattr(parent, last)
        value = _transform(current, how)
        if isinstance(last, int):
            parent[last] = value
        else:
            setattr(parent, last, value)
        return new

    def rebuilt(o, rest):
        if not rest:
            return _transform(o, how)
        step = rest[0]
        if isinstance(step, int):
            items = list(o)
            items[step] = rebuilt(items[step], rest[1:])
            return type(o)(items) if isinstance(o, tuple) else items
        return with_value(o, step, rebuilt(getattr(o, step), rest[1:]))

    return rebuilt(obj, tuple(path))


def nested_paths(value, depth=2):
    """The paths of the nested fields of a record to change: the fields of each field that is a record, and of
    the first item of each field that is a list of records, down `depth` levels."""
    out = []

    def walk(v, path, level):
        for name in _record_fields(v) or ():
            try:
                x = getattr(v, name)
            except Exception:  # noqa: BLE001
                continue
            if level > 0:
                out.append(path + (name,))
            if level < depth:
                if _record_fields(x):
                    walk(x, path + (name,), level + 1)
                elif isinstance(x, list) and x and _record_fields(x[0]):
                    walk(x[0], path + (name, 0), level + 1)

    walk(value, (), 0)
    return out


def _path_text(path):
    return "".join(f"[{p}]" if isinstance(p, int) else f".{p}" for p in path).lstrip(".")


def revalidated(obj, **changes):
    """A validated copy of a pydantic record with some fields changed."""
    return type(obj).model_validate({**obj.model_dump(), **changes})


def set_attr(obj, name, value):
    """Assigns obj.name = value through the class's own setter and returns obj."""
    setattr(obj, name, value)
    return obj


# =====================================================================
# Fixtures: valid inputs, built once per process
# =====================================================================

_CACHE: dict = {}


def _cached(fn):
    def wrapper():
        if fn.__name__ not in _CACHE:
            _CACHE[fn.__name__] = fn()
        return _CACHE[fn.__name__]

    wrapper.__name__ = fn.__name__
    wrapper.__doc__ = fn.__doc__
    return wrapper


def _mod(name):
    return importlib.import_module(name)


def slab(n=11, L=0.01):
    """Slab geometry, half-thickness L m, n nodes."""
    return _mod("velanor.core.geometry").Geometry("slab", L=L, n_nodes=n)


def water(k=0.6):
    """Water-like material (k W/(m K), 1000 kg/m3, 4180 J/(kg K))."""
    return _mod("velanor.core.caloric").MaterialProperty(k, 1000.0, 4180.0)


def dd_matrix(n=6):
    """A small diagonally dominant CSR matrix."""
    A = sp.diags([-np.ones(n - 1), 4.0 * np.ones(n), -np.ones(n - 1)], [-1, 0, 1], format="csr")
    A.sort_indices()
    return A


def recipe(**kw):
    """A validated FreezeRecipe."""
    return _mod("velanor.config.pharma_schemas").FreezeRecipe(**kw)


def lyo(**kw):
    """A validated LyophilizationInput at coarse solver settings (13 nodes, dt_max 300 s)."""
    base = {"n_nodes": 13, "dt_max": 300.0}
    base.update(kw)
    return _mod("velanor.config.pharma_schemas").LyophilizationInput(**base)


@_cached
def coarse_run():
    """A real process-model run of lyo()."""
    return _mod("velanor.suites.pharma.lyophilization.models").LyophilizationModel(lyo()).run()


def mid_primary():
    """Half the primary drying time of coarse_run(), s."""
    return 0.5 * coarse_run().primary_drying_end_time


@_cached
def mb_result():
    return _mod("velanor.core.moving_boundary").MovingBoundarySolver(lyo()).solve_full()


@_cached
def pat_rec():
    """Noise-free simulated sensors of coarse_run()."""
    return _mod("velanor.suites.pharma.lyophilization.sensors").simulate_pat(coarse_run(), noise=0.0)


@_cached
def riser_curve():
    return _mod("velanor.suites.pharma.lyophilization.riser").simulate_pressure_rise(coarse_run(), mid_primary())


@_cached
def mtm_result():
    return _mod("velanor.suites.pharma.lyophilization.riser").invert_pressure_rise(riser_curve())


@_cached
def chamber_traj():
    m = _mod("velanor.suites.pharma.lyophilization.chamber").ChamberModel()
    return m.run_from_rates([0.0, 600.0], [5e-5, 5e-5], n_points=61)


@_cached
def calib_obs():
    cal = _mod("velanor.suites.pharma.lyophilization.calibration")
    return cal.synthetic_observations(lyo(h_shelf=25.0), n_points=4)


@_cached
def calib_result():
    cal = _mod("velanor.suites.pharma.lyophilization.calibration")
    return cal.calibrate(calib_obs(), lyo(), {"h_shelf": (10.0, 40.0)})


@_cached
def bayes_result():
    cal = _mod("velanor.suites.pharma.lyophilization.calibration")
    return cal.calibrate_bayesian(calib_obs(), lyo(), {"h_shelf": (10.0, 40.0)}, n_samples=20, seed=1)


@_cached
def fit_result():
    cal = _mod("velanor.suites.pharma.lyophilization.calibration")
    return cal.fit_lyo(calib_obs(), lyo(), params=("h_shelf",), n_samples=20, seed=1)


@_cached
def safezone_result():
    sz = _mod("velanor.suites.pharma.lyophilization.safezone")
    return sz.compute_safezone(lyo(), (-20.0, -10.0, 10.0), (5.0, 15.0, 10.0))


@_cached
def robust_result():
    sz = _mod("velanor.suites.pharma.lyophilization.safezone")
    dist = _mod("velanor.analysis.uncertainty").Distribution.normal(20.0, 2.0)
    return sz.robust_safezone(lyo(), {"h_shelf": dist}, 2, (-20.0, -10.0, 10.0), (5.0, 15.0, 10.0), seed=1)


def batch_layout():
    """A centre / edge / corner layout of 20 vials."""
    return _mod("velanor.suites.pharma.lyophilization.batch").BatchLayout.from_vial_pattern(4, 5, 0.03)


@_cached
def batch_result():
    return _mod("velanor.suites.pharma.lyophilization.batch").run_batch(batch_layout(), lyo())


@_cached
def opt_result():
    opt = _mod("velanor.suites.pharma.lyophilization.optimizer")
    return opt.LyophilizationOptimizer(lyo(), constraint="max_T_product < -20", n_trials=2).run()


@_cached
def validation_report():
    val = _mod("velanor.suites.pharma.lyophilization.validation")
    return val.check_case(*val.orbek_2002_sucrose_case())


@_cached
def freeze_traj():
    fz = _mod("velanor.suites.pharma.lyophilization.freezing")
    return fz.freeze_trajectory(recipe(), 20.0, 7200.0)


@_cached
def caloric_solution():
    cal = _mod("velanor.core.caloric")
    return cal.CaloricSolver(slab(), water()).solve(np.full(11, 20.0), cal.BoundaryCondition("dirichlet", 80.0),
                                                    (0.0, 10.0), 2.0)


@_cached
def planar_solution():
    pl = _mod("velanor.core.planar")
    return pl.CaloricSolver2D(pl.RectangularDomain(0.04, 0.03, 6, 4)).solve(
        np.full((6, 4), 20.0), pl.BC2D("convection", "neumann", 40.0, 0.0, 80.0), (0.0, 100.0), 25.0)


def layout(*names):
    """A batch layout as the structure module reads it: zones with names."""
    return SimpleNamespace(zones=[SimpleNamespace(name=n) for n in (names or ("centre", "edge"))])


def detections():
    ep = _mod("velanor.suites.pharma.lyophilization.endpoint")
    return [ep.EndpointDetection(600.0, 0.9, "ratio"), ep.EndpointDetection(660.0, 0.7, "temperature")]


def custom_check(template="{T_front!r} {t!r}"):
    mb = _mod("velanor.core.moving_boundary")
    return mb.SafetyCheck(name="custom", check_fn=true_fn, severity="info", message_template=template)


def safety_check(i):
    """The i-th built-in safety check of lyo() with 6 dried-layer nodes."""
    return _mod("velanor.suites.pharma.lyophilization.safety").build_lyo_safety_checks(lyo(), 6)[i]


@_cached
def building_result():
    """The design result of the default building (a record whose fields feed its constructor's cases)."""
    design = _mod("velanor.suites.thermal.building_hvac.design")
    return design.hvac_design(_mod("velanor.suites.thermal.building_hvac.models").BuildingHVACInput())


@_cached
def furnace_result():
    """The design result of the default furnace."""
    budget = _mod("velanor.suites.thermal.furnace.budget")
    return budget.furnace_design(_mod("velanor.suites.thermal.furnace.models").FurnaceDesignInput())


@_cached
def geoloop_result():
    """The peak-load sizing of the geoloop tests' borefield."""
    gl = _mod("velanor.suites.thermal.heatpump.geoloop")
    return gl.geoloop_sizing(gl.GeoloopInput(peak_cooling_rejection_kw=10.0, peak_heating_extraction_kw=8.0,
                                             design_fluid_max_c=35.0, design_fluid_min_c=0.0))


_FIXTURES = (coarse_run, mb_result, pat_rec, riser_curve, mtm_result, chamber_traj, calib_obs, calib_result,
             bayes_result, fit_result, freeze_traj, caloric_solution, planar_solution, building_result,
             furnace_result, geoloop_result)

# =====================================================================
# The known-good calls
# =====================================================================

# Argument hints by name: they decide which inputs "cannot be meant".
#   pos: > 0 (lengths, pressures, rates...)   nonneg: >= 0   frac: within [0, 1]
#   count: a positive count of modest size    step: a time step (tiny steps mean a run of forever)
#   times: an array of ascending times        span: (t0, tf) with tf > t0
#   callable: a function argument             seed: a random seed
NAME_HINTS = {
    "dt": "step", "dt_max": "step", "n_points": "count", "n_vials": "count", "n_samples": "count", "n": "count",
    "nx": "count", "ny": "count", "n_nodes": "count", "n_nodes_dried": "count", "seed": "seed",
    "pressure": "pos", "P": "pos", "P_chamber": "pos", "P0": "nonneg", "p_total": "nonneg", "pore_radius": "pos",
    "porosity": "frac", "tortuosity": "pos", "L": "pos", "Lx": "pos", "Ly": "pos", "V_chamber": "pos",
    "A_vial": "pos", "leak_rate": "nonneg", "condenser_capacity": "pos", "condenser_pumping_coefficient": "pos",
    "rtol": "pos", "atol": "pos", "rho": "pos", "D_ref": "pos", "z": "pos", "k_ref": "pos", "Ea": "pos",
    "N0": "pos", "t_window": "pos", "tau_probe": "pos", "noise": "nonneg", "noise_C": "nonneg", "eps": "pos",
    "rise_threshold": "pos", "sigma_T": "pos", "sigma_m_rel": "pos", "solids_concentration": "frac",
    "molar_mass": "pos", "cool_rate": "pos", "sigma": "nonneg", "sigma_nuc": "nonneg", "contact_fraction": "frac",
    "gap_distance": "pos", "glass_thickness": "pos", "k_glass": "pos", "accommodation": "frac",
    "emissivity_bottom": "frac", "emissivity_shelf": "frac", "X_cryst": "frac", "t_calibration": "pos",
    "linear_fraction": "frac", "m_dot_half": "pos", "X": "nonneg", "x": "nonneg", "t_span": "span",
    "t_rates": "times", "t_moisture": "times", "callback": "callable", "pressure_fn": "callable",
    "H_T_curve": "callable", "check_fn": "callable", "moisture_target": "nonneg", "t_start_fraction": "frac",
    "t_end_fraction": "pos", "power_law_exponent": "pos", "collapse_resistance_factor": "pos",
    "collapse_threshold_fraction": "frac", "x_water": "frac", "m_dot_total": "nonneg", "ice_load": "nonneg",
    "load_fraction_fn": "callable", "model": "callable", "progress": "callable",
}


@dataclasses.dataclass
class Arg:
    name: str
    src: str
    hint: str | None = None
    kw: bool = False
    extra: tuple = ()  # extra bad values (source text) for this argument


@dataclasses.dataclass
class Entry:
    module: str  # dotted module name
    qualname: str  # callable name inside the module (Class.method, function, Class.__init__ ...)
    target: str  # the expression called with the arguments
    args: list
    recv: str | None = None  # the receiver expression of a method (its fields are mutated too)
    method: str | None = None
    result_nonneg: bool = False  # a scalar result that can never be negative (a pressure, a resistance...)
    baseline: bool = True
    derived: bool = False  # a callable returned by another one, not a module member
    note: str = ""
    conventions: bool = True  # also try an extra positional argument and odd keyword names
    follow: str = ""  # appended to every call: a constructor's object is then used (".solve(...)")
    judge_results: bool = True  # False for plain records and __eq__: they store or compare what they get
    names: tuple = ()  # argument, field and key names a refusal may name (filled in by main)
    record_fields: tuple = ()  # a record constructor that refuses unknown fields: the fields it takes

    @property
    def name(self):
        return f"{self.module.rsplit('.', 1)[-1]}.{self.qualname}" + (" + use" if self.follow else "")

    def call_src(self, args=None, receiver=None, extra_pos=(), extra_kw=""):
        args = self.args if args is None else args
        parts = [a.src for a in args if not a.kw] + list(extra_pos) + [f"{a.name}={a.src}" for a in args if a.kw]
        if extra_kw:
            parts.append(extra_kw)
        target = self.target if receiver is None else f"{receiver}.{self.method}"
        return f"{target}({', '.join(parts)}){self.follow}"


def A(name, src, hint=None, kw=False, extra=()):
    return Arg(name, src, hint, kw, tuple(extra))


def K(name, src, hint=None, extra=()):
    return Arg(name, src, hint, True, tuple(extra))


LYO = "velanor.suites.pharma.lyophilization"
SPAN_EXTRA = ("(10.0, 0.0)", "(5.0, 5.0)", "(math.nan, 10.0)", "(0.0, math.inf)", "(0.0, 1e30)", "(0.0,)",
              "(0.0, 1.0, 2.0)", "('a', 'b')", "(-1e30, 1e30)", "np.array([0.0, 10.0])")
CHECKS_EXTRA = ("[custom_check()]", "[moving_boundary.SafetyCheck('c', raising_fn)]",
                "[moving_boundary.SafetyCheck('c', nan_fn)]", "[moving_boundary.SafetyCheck('c', none_fn)]",
                "[moving_boundary.SafetyCheck('c', true_fn, 'info', '{nope}')]", "[object()]", "[None]",
                "[SimpleNamespace(name='c', check_fn=true_fn, severity='error', message_template='')]",
                "[SimpleNamespace(name='\\ud800', check_fn=true_fn, severity='error', message_template='')]")
SPACE_EXTRA = ("{'h_shelf': (40.0, 10.0)}", "{'h_shelf': (math.nan, 40.0)}", "{'h_shelf': (1e-300, 1e300)}",
               "{'h_shelf': (-10.0, 40.0)}", "{'\\ud800': (1.0, 2.0)}", "{'lsq\\x00x': (1.0, 2.0)}",
               "{'h_shelf': 'ab'}", "{'h_shelf': RaisesOnIter()}", "{1: (1.0, 2.0)}", "{'h_shelf': (0.0, math.inf)}",
               "{'h_shelf': (10.0, 40.0), 'rp': (1e-6, 1e-4), 'contact_fraction': (1e-4, 0.2), "
               "'gap_distance': (1e-4, 2e-3), 'desorption_A': (1e3, 1e9), 'desorption_Ea': (2e4, 1.5e5)}")
X0_EXTRA = ("{'h_shelf': math.nan}", "{'h_shelf': 1e9}", "{'\\ud800': 1.0}", "{'h_shelf': 'x'}",
            "{'rp': 1e-5}", "{'h_shelf': -5.0}")
PARAMS_EXTRA = ("('\\ud800',)", "('lsq\\x00x',)", "('h_shelf', 'h_shelf')", "['h_shelf']", "()", "('kv_scale',)",
                "(None,)")
PATH_EXTRA = tuple(f"bad_csv({k!r})" for k in BAD_CSV_KINDS) + ("'/nonexistent/table.csv'", "'/'", "'/dev/null'")
GEOMETRY_EXTRA = tuple(f"BadGeometry({k!r})" for k in BAD_GEOMETRY_KINDS)
SPARSE_EXTRA = tuple(f"bad_csr({k!r}, 6)" for k in BAD_CSR_KINDS)
CALLBACK_EXTRA = ("raising_fn", "nan_fn", "neg_fn", "inf_fn", "none_fn", "lambda: 0.0", "print")
PRESSURE_FN_EXTRA = CALLBACK_EXTRA + ("lambda t: 'x'", "lambda t: 0.0", "lambda t: 1e9",
                                      "lambda t: np.array([1.0, 2.0])", "lambda t: 8.0")


def _entries():
    E = []

    def add(module, qualname, target, args, **kw):
        E.append(Entry(module, qualname, target, list(args), **kw))

    def meth(module, cls, name, recv, args, **kw):
        add(module, f"{cls}.{name}", f"{recv}.{name}", args, recv=recv, method=name, **kw)

    # ---------------------------------------------------------------- velanor._inputs, velanor._files
    # private helpers of the package, reachable by anyone who imports them
    m = "velanor._inputs"
    add(m, "match", "_mod('velanor._inputs').match",
        [A("name", "'Natural Gas'"), A("known", "['natural_gas', 'methane']")])
    add(m, "closest", "_mod('velanor._inputs').closest",
        [A("name", "'Natural Gs'"), A("known", "['natural_gas', 'methane']", extra=("'x'", "'velanor.nope:X'"))])
    add(m, "check", "_mod('velanor._inputs').check",
        [A("quantity", "'chamber_pressure_pa'"), A("field", "'P'"), A("value", "10.0")])
    add(m, "bounds", "_mod('velanor._inputs').bounds", [])
    add("velanor._files", "write_atomic", "_mod('velanor._files').write_atomic",
        [A("path", "out_path('atomic.bin')", extra=("'/'", "'/dev/full'", "'/nonexistent/x.bin'", "''")),
         A("data", "b'record'", extra=("bytearray(b'x')", "memoryview(b'x')", "'text'"))])

    # velanor._linalg is built for the tests only (VELANOR_TEST_MODULES; the published package has no such
    # module), so its callables are no public callables and have no entries here.

    # ---------------------------------------------------------------- velanor.core.caloric
    m = "velanor.core.caloric"
    add(m, "BoundaryCondition.__init__", "caloric.BoundaryCondition",
        [A("type", "'convection'"), A("value", "10.0"), A("T_inf", "20.0")])
    add(m, "MaterialProperty.__init__", "caloric.MaterialProperty",
        [A("k", "0.6", "pos"), A("rho", "1000.0", "pos"), A("cp", "4180.0", "pos")])
    for name in ("get_k", "get_cp", "thermal_diffusivity"):
        meth(m, "MaterialProperty", name, "caloric.MaterialProperty(0.6, 1000.0, 4180.0)", [A("T", "20.0")])
    add(m, "Solution.__init__", "caloric.Solution", [])  # arguments filled from caloric_solution()
    cs = "caloric.CaloricSolver(slab(), water())"
    add(m, "CaloricSolver.__init__", "caloric.CaloricSolver",
        [A("geometry", "slab()", extra=GEOMETRY_EXTRA + ("object()",)), A("material", "water()"),
         A("method", "'crank_nicolson'"), A("adaptive_dt", "False")],
        follow=".solve(np.full(11, 20.0), caloric.BoundaryCondition('convection', 100.0, 80.0), (0.0, 10.0), 1.0)")
    solve_args = [A("T_initial", "np.full(11, 20.0)"), A("bc", "caloric.BoundaryCondition('convection', 100.0, 80.0)"),
                  A("t_span", "(0.0, 10.0)", extra=SPAN_EXTRA), A("dt", "1.0"),
                  A("callback", "None", extra=CALLBACK_EXTRA)]
    meth(m, "CaloricSolver", "solve", cs, solve_args)
    add(m, "CaloricSolver.solve[explicit]", "caloric.CaloricSolver(slab(), water(), 'explicit').solve",
        copy.deepcopy(solve_args))
    add(m, "CaloricSolver.solve[property functions]",
        "caloric.CaloricSolver(slab(), caloric.MaterialProperty(lambda T: 0.6, 1000.0, lambda T: 4180.0)).solve",
        copy.deepcopy(solve_args))
    meth(m, "CaloricSolver", "solve_with_phase_change", cs,
         [A("T_initial", "np.full(11, 20.0)"), A("bc", "caloric.BoundaryCondition('dirichlet', 60.0)"),
          A("t_span", "(0.0, 10.0)", extra=SPAN_EXTRA), A("dt", "2.0"),
          A("H_T_curve", "linear_enthalpy", "callable",
            extra=CALLBACK_EXTRA + ("lambda T: np.zeros(3)", "lambda T: np.full(len(T), 7.0)",
                                    "lambda T: 'x'", "lambda T: np.full((len(T), 2), 1.0)")),
          A("callback", "None", extra=CALLBACK_EXTRA)])

    # ---------------------------------------------------------------- velanor.core.geometry (Python)
    m = "velanor.core.geometry"
    add(m, "Geometry.__init__", "geometry.Geometry", [A("shape", "'slab'"), A("L", "0.01"), A("n_nodes", "11")])
    for name in ("node_spacing", "radial_grid", "laplacian_matrix"):
        meth(m, "Geometry", name, "slab()", [])

    # ---------------------------------------------------------------- velanor.core.moving_boundary
    m = "velanor.core.moving_boundary"
    add(m, "MovingBoundaryResult.__init__", "moving_boundary.MovingBoundaryResult", [])
    add(m, "MovingBoundarySolver.__init__", "moving_boundary.MovingBoundarySolver",
        [A("inp", "lyo()"), A("pressure_fn", "None", extra=PRESSURE_FN_EXTRA)], follow=".solve_full()")
    meth(m, "MovingBoundarySolver", "solve_full", "moving_boundary.MovingBoundarySolver(lyo())",
         [A("checks", "()", extra=CHECKS_EXTRA)])
    add(m, "SafetyCheck.__init__", "moving_boundary.SafetyCheck",
        [A("name", "'collapse'"), A("check_fn", "true_fn"), A("severity", "'error'"),
         A("message_template", "'{t}'")])

    # ---------------------------------------------------------------- velanor.core.phase_equilibrium
    m = "velanor.core.phase_equilibrium"
    add(m, "PhaseEquilibrium.ice_saturation_pressure", "phase_equilibrium.PhaseEquilibrium.ice_saturation_pressure",
        [A("T", "-20.0")], result_nonneg=True)

    # ---------------------------------------------------------------- velanor.core.planar
    m = "velanor.core.planar"
    add(m, "BC2D.__init__", "planar.BC2D",
        [A("type_x", "'convection'"), A("type_y", "'neumann'"), A("value_x", "40.0"), A("value_y", "-2000.0"),
         A("T_inf_x", "20.0"), A("T_inf_y", "None")])
    add(m, "RectangularDomain.__init__", "planar.RectangularDomain",
        [A("Lx", "0.04"), A("Ly", "0.03"), A("nx", "6"), A("ny", "4")])
    for name in ("grid", "meshgrid"):
        meth(m, "RectangularDomain", name, "planar.RectangularDomain(0.04, 0.03, 6, 4)", [])
    add(m, "Solution2D.__init__", "planar.Solution2D", [])
    add(m, "CaloricSolver2D.__init__", "planar.CaloricSolver2D",
        [A("domain", "planar.RectangularDomain(0.04, 0.03, 6, 4)"),
         A("k", "0.5", "pos", extra=CALLBACK_EXTRA + ("lambda T: 'x'", "lambda T: 0.0")), A("rho", "900.0"),
         A("cp", "3000.0", "pos", extra=CALLBACK_EXTRA + ("lambda T: 'x'", "lambda T: 0.0")),
         A("method", "'implicit'")],
        follow=".solve(np.full((6, 4), 20.0), planar.BC2D('convection', 'neumann', 40.0, 0.0, 80.0), (0.0, 400.0), "
               "37.0)")
    s2 = "planar.CaloricSolver2D(planar.RectangularDomain(0.04, 0.03, 6, 4), 0.5, 900.0, 3000.0)"
    solve2 = [A("T_initial", "np.full((6, 4), 20.0)"),
              A("bc", "planar.BC2D('convection', 'neumann', 40.0, 0.0, 80.0)"),
              A("t_span", "(0.0, 400.0)", extra=SPAN_EXTRA), A("dt", "37.0"),
              A("callback", "None", extra=CALLBACK_EXTRA)]
    meth(m, "CaloricSolver2D", "solve", s2, solve2)
    add(m, "CaloricSolver2D.solve[property functions]",
        "planar.CaloricSolver2D(planar.RectangularDomain(0.04, 0.03, 6, 4), lambda T: 0.5, 900.0, "
        "lambda T: 3000.0).solve", copy.deepcopy(solve2))

    # ---------------------------------------------------------------- velanor.core.porous_media
    m = "velanor.core.porous_media"
    add(m, "PorousMediaTransport.effective_vapor_permeability",
        "porous_media.PorousMediaTransport.effective_vapor_permeability",
        [A("pore_radius", "2e-5"), A("porosity", "0.85"), A("tortuosity", "2.0"), A("T", "-30.0"),
         A("P", "10.0"), A("p_w", "38.0", "nonneg")], result_nonneg=True)

    # ---------------------------------------------------------------- velanor.core.spoilage
    m = "velanor.core.spoilage"
    hist = [A("T_history", "[121.1, 121.1, 121.1]"), A("t", "[0.0, 60.0, 120.0]", "times")]
    for name in ("compute_F0", "compute_Pu", "compute_cook_value"):
        add(m, name, f"spoilage.{name}", copy.deepcopy(hist), result_nonneg=True)
    add(m, "MicrobialInactivation.__init__", "spoilage.MicrobialInactivation",
        [A("D_ref", "1.0"), A("T_ref", "121.1"), A("z", "10.0")])
    mi = "spoilage.MicrobialInactivation(1.0, 121.1, 10.0)"
    meth(m, "MicrobialInactivation", "rate", mi, [A("T", "121.1")])
    meth(m, "MicrobialInactivation", "D_value", mi, [A("T", "111.1")])
    meth(m, "MicrobialInactivation", "log_reduction", mi, copy.deepcopy(hist))
    meth(m, "MicrobialInactivation", "survival_probability", mi, copy.deepcopy(hist))
    meth(m, "MicrobialInactivation", "F_value", mi, copy.deepcopy(hist), result_nonneg=True)
    add(m, "QualityDegradation.__init__", "spoilage.QualityDegradation",
        [A("k_ref", "1e-4"), A("T_ref", "25.0"), A("Ea", "80000.0")])
    qd = "spoilage.QualityDegradation(1e-4, 25.0, 80000.0)"
    meth(m, "QualityDegradation", "rate", qd, [A("T", "35.0")])
    meth(m, "QualityDegradation", "retention", qd,
         [A("T_history", "[25.0, 25.0, 30.0]"), A("t", "[0.0, 1800.0, 3600.0]", "times")], result_nonneg=True)
    meth(m, "QualityDegradation", "retention_percent", qd,
         [A("T_history", "[25.0, 25.0, 30.0]"), A("t", "[0.0, 1800.0, 3600.0]", "times")], result_nonneg=True)

    # ---------------------------------------------------------------- velanor.core.vialshelf
    m = "velanor.core.vialshelf"
    V = "vialshelf.VialCaloricModel"
    add(m, "VialCaloricModel.__init__", V, [])
    add(m, "VialCaloricModel.contact_conductance", f"{V}.contact_conductance", [A("contact_fraction", "0.005")],
        result_nonneg=True)
    add(m, "VialCaloricModel.gas_conductance", f"{V}.gas_conductance",
        [A("pressure", "13.0"), A("gap_distance", "5e-4"), A("temperature", "-22.5")], result_nonneg=True)
    add(m, "VialCaloricModel.gas_thermal_conductivity", f"{V}.gas_thermal_conductivity",
        [A("temperature", "-22.5")], result_nonneg=True)
    add(m, "VialCaloricModel.mean_free_path", f"{V}.mean_free_path",
        [A("pressure", "1.0"), A("temperature", "0.0")], result_nonneg=True)
    add(m, "VialCaloricModel.radiation_conductance", f"{V}.radiation_conductance",
        [A("emissivity_bottom", "0.9"), A("emissivity_shelf", "0.9"), A("temperature", "-22.5")],
        result_nonneg=True)
    add(m, "VialCaloricModel.vial_caloric_coefficient", f"{V}.vial_caloric_coefficient", [A("P_chamber", "13.0", "pos")],
        result_nonneg=True)
    add(m, "VialCaloricModel.kv_vs_pressure", f"{V}.kv_vs_pressure",
        [A("P_list", "[13.0, 133.0]", "pos"), K("gas", "'Ar'")])

    # ---------------------------------------------------------------- calibration
    m = f"{LYO}.calibration"
    for rec, inst in (("CalibrationData", "calib_obs()"), ("CalibrationResult", "calib_result()"),
                      ("BayesianCalibrationResult", "bayes_result()"), ("CalibrationFitResult", "fit_result()")):
        add(m, f"{rec}.__init__", f"calibration.{rec}", [], note=inst)
    meth(m, "CalibrationFitResult", "to_dict", "fit_result()", [])
    base = [A("observations", "calib_obs()"), A("base_config", "lyo()"),
            A("param_space", "{'h_shelf': (10.0, 40.0)}", extra=SPACE_EXTRA)]
    add(m, "calibrate", "calibration.calibrate", copy.deepcopy(base) + [K("x0", "None", extra=X0_EXTRA)])
    add(m, "calibrate_bayesian", "calibration.calibrate_bayesian",
        copy.deepcopy(base) + [K("n_samples", "20"), K("seed", "1")])
    add(m, "fit_lyo", "calibration.fit_lyo",
        [A("observations", "calib_obs()"), A("base_config", "lyo()"), K("params", "('h_shelf',)", extra=PARAMS_EXTRA),
         K("domain", "None", extra=SPACE_EXTRA), K("from_excipient", "None"), K("method", "'lsq'"),
         K("n_samples", "20"), K("seed", "1")])
    add(m, "fit_lyo[bayesian]", "calibration.fit_lyo",
        [A("observations", "calib_obs()"), A("base_config", "lyo()"), K("method", "'bayesian'"),
         K("n_samples", "20"), K("seed", "1")])
    add(m, "synthetic_observations", "calibration.synthetic_observations",
        [A("true_config", "lyo()"), K("n_points", "4")])
    add(m, "synthetic_multivial_observations", "calibration.synthetic_multivial_observations",
        [A("true_config", "lyo()"), K("n_vials", "3"), K("n_points", "4"), K("seed", "1")])
    add(m, "synthetic_pressure_rise", "calibration.synthetic_pressure_rise", [A("true_config", "lyo()")])

    # ---------------------------------------------------------------- chamber
    m = f"{LYO}.chamber"
    add(m, "ChamberModel.__init__", "chamber.ChamberModel", [])
    cm = "chamber.ChamberModel()"
    meth(m, "ChamberModel", "source_rate", cm, [A("m_dot_total", "1e-4")])
    meth(m, "ChamberModel", "removal_rate", cm, [A("P", "10.0")], result_nonneg=True)
    meth(m, "ChamberModel", "removal_rate_kg_s", cm, [A("P", "10.0")], result_nonneg=True)
    meth(m, "ChamberModel", "pressure_rhs", cm, [A("t", "0.0"), A("P", "10.0"), A("m_dot_total", "2e-4")])
    meth(m, "ChamberModel", "is_condenser_overloaded", cm, [A("ice_load", "1.0"), A("P", "10.0")])
    meth(m, "ChamberModel", "ice_load_from_rates", cm,
         [A("t_rates", "[0.0, 10.0, 20.0]"), A("m_dot_total", "[1e-3, 1e-3, 2e-3]")], result_nonneg=True)
    meth(m, "ChamberModel", "run_from_rates", cm,
         [A("t_rates", "[0.0, 100.0, 200.0]", "times"), A("m_dot_rates", "[1e-5, 2e-5, 1e-5]", "nonneg"),
          K("P0", "12.0"), K("n_points", "37")])
    add(m, "ChamberTrajectory.__init__", "chamber.ChamberTrajectory", [], note="chamber_traj()")
    add(m, "trajectory_interp", "chamber.trajectory_interp", [A("traj", "chamber_traj()")])
    add(m, "trajectory_interp(...)", "chamber.trajectory_interp(chamber_traj())", [A("t_eval", "30.0")],
        derived=True, result_nonneg=True)

    # ---------------------------------------------------------------- crystallization
    m = f"{LYO}.crystallization"
    add(m, "mannitol_crystallization_fraction", "crystallization.mannitol_crystallization_fraction",
        [A("T", "-10.0"), A("t", "120.0", "nonneg")])
    add(m, "crystallinity_after_anneal", "crystallization.crystallinity_after_anneal",
        [A("recipe", "recipe(anneal_temperature_C=-10.0, anneal_hold_min=2.0)")])
    add(m, "collapse_temperature_from_crystallinity", "crystallization.collapse_temperature_from_crystallinity",
        [A("X_cryst", "0.5")])
    add(m, "rp_modifier_from_crystallinity", "crystallization.rp_modifier_from_crystallinity",
        [A("X_cryst", "0.4")], result_nonneg=True)
    add(m, "effective_collapse_temperature", "crystallization.effective_collapse_temperature",
        [A("inp", "lyo(crystallizing_excipient=True, freeze_recipe=recipe(anneal_temperature_C=-10.0, "
                  "anneal_hold_min=2.0))"), A("X_cryst", "None")])

    # ---------------------------------------------------------------- endpoint
    m = f"{LYO}.endpoint"
    add(m, "EndpointDetection.__init__", "endpoint.EndpointDetection",
        [A("t_end_est", "1.0"), A("confidence", "0.5"), A("method", "'ratio'"), A("metadata", "{}")])
    for name in ("ratio_endpoint", "temperature_endpoint", "pressure_rise_endpoint"):
        add(m, name, f"endpoint.{name}", [A("pat", "pat_rec()")])
    add(m, "fuse_endpoints", "endpoint.fuse_endpoints",
        [A("detections", "detections()",
           extra=("[endpoint.EndpointDetection(math.nan, math.nan, 'x')]",
                  "[endpoint.EndpointDetection(600.0, -1.0, 'x'), endpoint.EndpointDetection(1e308, 1e308, 'y')]",
                  "[SimpleNamespace(t_end_est=1.0, confidence=1.0, method='\\ud800')]", "[None]",
                  "[object()]", "[endpoint.EndpointDetection('x', 1.0, 'x')]"))])
    add(m, "detect_primary_end", "endpoint.detect_primary_end",
        [A("pat", "pat_rec()"), A("riser_series", "None"), A("method", "'fusion'"), A("threshold", "None")])
    add(m, "detect_secondary_end", "endpoint.detect_secondary_end",
        [A("pat", "pat_rec()"), A("moisture_target", "0.02"), A("moisture", "coarse_run().residual_moisture_profile"),
         A("t_moisture", "coarse_run().time", "times")])

    # ---------------------------------------------------------------- freezing
    m = f"{LYO}.freezing"
    add(m, "FreezeTrajectory.__init__", "freezing.FreezeTrajectory", [], note="freeze_traj()")
    add(m, "freeze_point_from_solids", "freezing.freeze_point_from_solids", [A("solids_concentration", "0.05")])
    add(m, "freeze_trajectory", "freezing.freeze_trajectory",
        [A("recipe", "recipe()"), A("T_start", "20.0"), A("t_end", "7200.0", "pos"), K("dt", "1.0")])
    add(m, "freeze_trajectory[anneal]", "freezing.freeze_trajectory",
        [A("recipe", "recipe(nucleation_temperature_C=-12.0, anneal_temperature_C=-10.0, anneal_hold_min=2.0)"),
         A("T_start", "20.0"), A("t_end", "7200.0", "pos"), K("dt", "5.0")])

    # ---------------------------------------------------------------- models
    m = f"{LYO}.models"
    add(m, "LyophilizationModel.__init__", "models.LyophilizationModel", [A("inp", "lyo()")], follow=".run()")
    meth(m, "LyophilizationModel", "run", "models.LyophilizationModel(lyo())",
         [A("pressure_fn", "None", extra=PRESSURE_FN_EXTRA)])
    add(m, "LyophilizationModel.run[freezing]", "models.LyophilizationModel(lyo(freeze_recipe=recipe("
        "nucleation_temperature_C=-12.0, anneal_temperature_C=-10.0, anneal_hold_min=2.0))).run",
        [A("pressure_fn", "None")])
    add(m, "LyophilizationModel.run[closed loop]", "models.LyophilizationModel(lyo(chamber_mode='closed_loop')).run",
        [A("pressure_fn", "None")])
    for mode in ("pressure", "physical"):
        add(m, f"LyophilizationModel.run[kv_mode={mode}]",
            f"models.LyophilizationModel(lyo(kv_mode={mode!r}, rp_mode='empirical')).run", [A("pressure_fn", "None")])

    # ---------------------------------------------------------------- reference
    m = f"{LYO}.reference"
    add(m, "ExcipientEntry.__init__", "reference.ExcipientEntry",
        [A("name", "'sucrose'"), A("Tg_prime_C", "-32.0"), A("collapse_T_C", "-32.0"), A("eutectic_T_C", "None"),
         A("kv_initial_W_m2K", "20.0"), A("rp_initial_m", "2e-5"), A("rp_powerlaw_n", "1.0"), A("source", "'lit'"),
         A("license_tier", "'L2'")])
    meth(m, "ExcipientEntry", "to_dict", "reference.ExcipientEntry('sucrose', -32.0, -32.0, None, 20.0, 2e-5, 1.0, "
         "'lit', 'L2')", [])
    add(m, "load_excipient_properties", "reference.load_excipient_properties", [A("csv_path", "None", extra=PATH_EXTRA)])
    add(m, "lookup_excipient", "reference.lookup_excipient",
        [A("name", "'sucrose'"), K("table", "None", extra=("{'sucrose': None}", "{'\\ud800': 1}", "{1: 2}")),
         K("strict", "False")])

    # ---------------------------------------------------------------- resistance
    m = f"{LYO}.resistance"
    add(m, "dried_layer_resistance", "resistance.dried_layer_resistance",
        [A("X", "0.002"), A("L", "0.004"), A("pore_radius", "2e-5"), A("porosity", "0.85"), A("tortuosity", "2.0"),
         A("temperature", "-30.0"), A("pressure", "10.0")], result_nonneg=True)
    add(m, "dried_layer_resistance[power_law]", "resistance.dried_layer_resistance",
        [A("X", "0.002"), A("L", "0.004"), A("pore_radius", "2e-5"), A("porosity", "0.85"), A("tortuosity", "2.0"),
         A("temperature", "-30.0"), A("pressure", "10.0"), K("model", "'power_law'"),
         K("power_law_exponent", "1.5")], result_nonneg=True)
    add(m, "specific_resistance_from_pore_radius", "resistance.specific_resistance_from_pore_radius",
        [A("pore_radius", "2e-5"), A("porosity", "0.85"), A("tortuosity", "2.0"), A("temperature", "-30.0"),
         A("pressure", "10.0")], result_nonneg=True)

    # ---------------------------------------------------------------- riser
    m = f"{LYO}.riser"
    add(m, "MTMResult.__init__", "riser.MTMResult", [], note="mtm_result()")
    add(m, "RiserCurve.__init__", "riser.RiserCurve", [], note="riser_curve()")
    add(m, "simulate_pressure_rise", "riser.simulate_pressure_rise",
        [A("result", "coarse_run()"), A("t_start", "mid_primary()", "nonneg"), K("t_window", "30.0"),
         K("n_vials", "1000")])
    add(m, "invert_pressure_rise", "riser.invert_pressure_rise", [A("curve", "riser_curve()"),
                                                                  A("linear_fraction", "0.3")])
    add(m, "invert_from_synthetic", "riser.invert_from_synthetic",
        [A("result", "coarse_run()"), A("t_start", "mid_primary()", "nonneg"), K("t_window", "30.0")])

    # ---------------------------------------------------------------- safety
    m = f"{LYO}.safety"
    add(m, "LyoSafetyViolation.__init__", "safety.LyoSafetyViolation",
        [A("name", "'collapse'"), A("severity", "'error'"), A("t", "10.0"), A("message", "'m'")])
    add(m, "build_lyo_safety_checks", "safety.build_lyo_safety_checks",
        [A("formulation", "lyo()"), A("n_nodes_dried", "6")])
    for i, check in enumerate(("collapse", "meltback", "condenser_overload", "choked_flow")):
        add(m, f"build_lyo_safety_checks(...)[{check}].check_fn", f"safety_check({i}).check_fn",
            [A("profile", "np.full(13, -35.0)"), A("x", "0.001"), A("t", "600.0")], derived=True)
    add(m, "chamber_pressure_at", "safety.chamber_pressure_at", [A("formulation", "lyo()"), A("t", "1500.0")],
        result_nonneg=True)
    add(m, "shelf_temperature_at", "safety.shelf_temperature_at", [A("formulation", "lyo()"), A("t", "1500.0")])
    add(m, "format_violation", "safety.format_violation",
        [A("check", "custom_check()", extra=("safety_check(0)", "safety_check(3)", "custom_check('{T_front:.1f')",
                                             "custom_check('{0}')", "custom_check('{nope}')",
                                             "custom_check('\\ud800')", "custom_check('a\\x00{t}')")),
         A("profile", "np.full(13, -30.0)"), A("x", "0.001"), A("t", "600.0"), A("formulation", "lyo()"),
         A("n_nodes_dried", "6")])

    # ---------------------------------------------------------------- sensors
    m = f"{LYO}.sensors"
    add(m, "SimulatedPATResult.__init__", "sensors.SimulatedPATResult", [], note="pat_rec()")
    add(m, "capacitance_reading", "sensors.capacitance_reading", [A("p_total", "5.0")], result_nonneg=True)
    add(m, "pirani_reading", "sensors.pirani_reading",
        [A("p_total", "10.0"), A("t_gas_c", "25.0"), A("x_water", "1.0"), A("t_calibration", "295.0")],
        result_nonneg=True)
    add(m, "pirani_cm_ratio", "sensors.pirani_cm_ratio", [A("result", "coarse_run()")])
    add(m, "simulate_pat", "sensors.simulate_pat", [A("result", "coarse_run()"), K("seed", "1")])
    add(m, "wireless_probe_reading", "sensors.wireless_probe_reading",
        [A("t", "coarse_run().time", "times"), A("t_product", "coarse_run().T_front"), A("tau_probe", "20.0"),
         A("noise", "0.1"), A("seed", "1")])

    # ---------------------------------------------------------------- structure
    m = f"{LYO}.structure"
    add(m, "ice_crystal_size_from_nucleation", "structure.ice_crystal_size_from_nucleation",
        [A("T_nuc", "-10.0")], result_nonneg=True)
    add(m, "nucleation_temperature_distribution", "structure.nucleation_temperature_distribution",
        [A("T_nuc_mean", "-10.0"), A("sigma", "2.0"), A("n", "5"), A("seed", "1")])
    add(m, "pore_radius_from_nucleation", "structure.pore_radius_from_nucleation",
        [A("T_nuc", "-10.0"), A("solids_concentration", "0.05")], result_nonneg=True)
    add(m, "structure_linked_batch", "structure.structure_linked_batch",
        [A("layout", "layout()", extra=("SimpleNamespace(zones=RaisesOnIter())", "SimpleNamespace(zones=None)",
                                        "layout('\\ud800')", "layout('a', 'a')", "SimpleNamespace(zones=[1, 2])",
                                        "SimpleNamespace(zones=HugeLen())")),
         A("recipe", "recipe()"), A("solids_concentration", "0.05"), K("seed", "1")])
    add(m, "structure_linked_rp", "structure.structure_linked_rp",
        [A("recipe", "recipe()"), A("solids_concentration", "0.05")], result_nonneg=True)

    # ---------------------------------------------------------------- the records of the process model (Python)
    m = "velanor.config.pharma_schemas"
    add(m, "FreezeRecipe.__init__", "pharma_schemas.FreezeRecipe",
        [K("nucleation_temperature_C", "-12.0"), K("anneal_temperature_C", "-10.0"), K("anneal_hold_min", "2.0")])
    add(m, "LyophilizationInput.__init__", "pharma_schemas.LyophilizationInput",
        [K("n_nodes", "12"), K("dt_max", "300.0"), K("shelf_temperature_profile", "[(0.0, -40.0), (60.0, -25.0)]")])
    add(m, "LyophilizationResult.__init__", "pharma_schemas.LyophilizationResult", [], note="coarse_run()")

    # ---------------------------------------------------------------- design space
    m = f"{LYO}.safezone"
    range_extra = ("(0.0, 0.0, 1.0)", "(0.0, 1.0, 0.0)", "(0.0, math.nan, 1.0)", "(0.0, math.inf, 1.0)",
                   "(0.0, 1e30, 1e-30)", "(0.0, 1.0)", "('a', 'b', 'c')", "np.array([-20.0, -10.0, 10.0])",
                   "(-1e308, 1e308, 1.0)", "RaisesOnIter()")
    dist_extra = ("{}", "{'h_shelf': object()}", "{'no_field': uncertainty.Distribution.uniform(1.0, 2.0)}",
                  "{'h_shelf': uncertainty.Distribution.uniform(-2.0, -1.0)}",
                  "{'\\ud800': uncertainty.Distribution.uniform(1.0, 2.0)}",
                  "{'h_shelf': SimpleNamespace(ppf=raising_fn)}", "{'h_shelf': SimpleNamespace(ppf=lambda u: u[0])}",
                  "{'h_shelf': SimpleNamespace(ppf=lambda u: np.full(u.shape, np.nan))}",
                  "{'h_shelf': SimpleNamespace(ppf=lambda u: np.full(u.shape, 'x'))}", "[('h_shelf', None)]")
    for rec, inst in (("SafezoneResult", "safezone_result()"), ("RobustSafezoneResult", "robust_result()")):
        add(m, f"{rec}.__init__", f"safezone.{rec}", [], note=inst)
        meth(m, rec, "to_dict", inst, [])
    add(m, "boundary_from_mask", "safezone.boundary_from_mask",
        [A("safe", "np.array([[True, False], [True, True]])"), A("axis", "1")])
    add(m, "result_feasible_fraction", "safezone.result_feasible_fraction", [A("feasible", "np.array([[True, False]])")])
    add(m, "compute_safezone", "safezone.compute_safezone",
        [A("base", "lyo()"), A("T_shelf_range", "(-20.0, -10.0, 10.0)", extra=range_extra),
         A("P_range", "(5.0, 15.0, 10.0)", extra=range_extra), A("coarse", "True"), A("parallel", "0")])
    add(m, "robust_safezone", "safezone.robust_safezone",
        [A("base", "lyo()"),
         A("parameter_distributions", "{'h_shelf': uncertainty.Distribution.normal(20.0, 2.0)}", extra=dist_extra),
         A("n_mc", "2"), A("T_shelf_range", "(-20.0, -10.0, 10.0)", extra=range_extra),
         A("P_range", "(5.0, 15.0, 10.0)", extra=range_extra), A("coarse", "True"), A("seed", "1"),
         A("parallel", "0")])
    m = "velanor.analysis.uncertainty"
    add(m, "Distribution.__init__", "uncertainty.Distribution",
        [A("kind", "'normal'"), A("params", "{'mean': 0.0, 'std': 1.0}")])
    for name, args in (("uniform", [A("low", "1.0"), A("high", "2.0")]),
                       ("normal", [A("mean", "20.0"), A("std", "2.0")]),
                       ("truncated_normal", [A("mean", "20.0"), A("std", "2.0"), A("low", "15.0"), A("high", "30.0")]),
                       ("triangular", [A("low", "1.0"), A("mode", "1.5"), A("high", "3.0")]),
                       ("lognormal", [A("median", "3e-5"), A("sigma", "0.2")])):
        add(m, f"Distribution.{name}", f"uncertainty.Distribution.{name}", args)
    meth(m, "Distribution", "ppf", "uncertainty.Distribution.normal(0.0, 1.0)", [A("q", "np.array([0.1, 0.5, 0.9])")])
    meth(m, "Distribution", "frozen", "uncertainty.Distribution.normal(0.0, 1.0)", [])

    # ---------------------------------------------------------------- batch
    m = f"{LYO}.batch"
    add(m, "VialZone.__init__", "batch.VialZone",
        [A("name", "'edge'"), A("n_vials", "150", "count"), A("kv_scale", "1.3", "pos"),
         A("radiation_scale", "1.5", "pos"), A("T_wall_eff", "20.0")])
    add(m, "BatchLayout.__init__", "batch.BatchLayout",
        [A("zones", "[batch.VialZone('a', 3), batch.VialZone('b', 2, 1.3)]",
           extra=("[batch.VialZone('a', 3), batch.VialZone('a', 2)]", "[]", "[None]", "(batch.VialZone('a', 3),)")),
         A("shelf_area", "0.01", "pos")])
    add(m, "BatchLayout.from_vial_pattern", "batch.BatchLayout.from_vial_pattern",
        [A("n_vials_per_shelf", "100", "count"), A("n_shelves", "5", "count"), A("d_vial", "0.03", "pos"),
         K("edge_fraction", "0.3", "frac"), K("corner_fraction", "0.05", "frac")])
    add(m, "BatchResult.__init__", "batch.BatchResult", [], note="batch_result()")
    for mode in ("prescribed", "closed_loop"):
        add(m, f"run_batch[{mode}]", "batch.run_batch",
            [A("layout", "batch_layout()"), A("base_input", "lyo()"), K("parallel", "False"), K("progress", "None"),
             K("chamber_mode", repr(mode)), K("chamber", "None")])

    # ---------------------------------------------------------------- sensitivity engines and study
    m = "velanor.analysis.sensitivity"
    SA = "_mod('velanor.analysis.sensitivity')"
    SMODEL, SBOUNDS = "lambda p: p['x'] ** 2 + 3.0 * p['y']", "{'x': (-1.0, 2.0), 'y': (0.0, 1.0)}"
    SBOUNDS_EXTRA = ("{'x': (1.0, 0.0)}", "{'x': (math.nan, 1.0)}", "{}", "{1: (0.0, 1.0)}", "{'x': 'ab'}",
                     "{'x': RaisesOnIter()}", "{'\\ud800': (0.0, 1.0)}", "{'x\\x00': (0.0, 1.0)}",
                     "{'x': (-1e308, 1e308)}", "[('x', (0.0, 1.0))]")
    SMODEL_EXTRA = CALLBACK_EXTRA + ("lambda p: 'x'", "lambda p: np.array([1.0, 2.0])", "lambda p: p.clear() or 1.0")
    add(m, "MorrisSensitivity.__init__", f"{SA}.MorrisSensitivity",
        [A("model", SMODEL, extra=SMODEL_EXTRA), A("bounds", SBOUNDS, extra=SBOUNDS_EXTRA),
         K("n_trajectories", "5"), K("seed", "1")], follow=".analyze()")
    add(m, "SobolSensitivity.__init__", f"{SA}.SobolSensitivity",
        [A("model", SMODEL, extra=SMODEL_EXTRA), A("bounds", SBOUNDS, extra=SBOUNDS_EXTRA),
         K("n_samples", "8"), K("seed", "1")], follow=".analyze()")
    meth(m, "MorrisSensitivity", "analyze", f"{SA}.MorrisSensitivity({SMODEL}, {SBOUNDS}, seed=1)", [])
    meth(m, "SobolSensitivity", "analyze", f"{SA}.SobolSensitivity({SMODEL}, {SBOUNDS}, n_samples=8, seed=1)", [])
    m = f"{LYO}.sensitivity"
    LS = f"_mod('{LYO}.sensitivity')"
    add(m, "lyo_sensitivity", f"{LS}.lyo_sensitivity",
        [A("base_config", "lyo()"), K("targets", "('cycle_time',)"), K("parameters", "('kv_scale', 'nucleation_T')"),
         K("method", "'morris'"), K("n_samples", "None"), K("n_trajectories", "2"), K("seed", "1"), K("parallel", "0")])
    add(m, "lyo_sensitivity[sobol]", f"{LS}.lyo_sensitivity",
        [A("base_config", "lyo()"), K("parameters", "('T_shelf',)"), K("method", "'sobol'"), K("n_samples", "4"),
         K("seed", "1")])
    add(m, "lyo_sensitivity[parallel]", f"{LS}.lyo_sensitivity",
        [A("base_config", "lyo()"), K("parameters", "('rp',)"), K("n_trajectories", "2"), K("seed", "1"),
         K("parallel", "2")])
    meth(m, "LyoSensitivityResult", "to_dict",
         f"{LS}.LyoSensitivityResult('cycle_time', 'morris', [('rp', 1.0)], {{'rp': 1.0}}, {{'rp': 0.5}})", [])

    # ---------------------------------------------------------------- optimiser, validation, energy
    m = f"{LYO}.optimizer"
    add(m, "OptimizationResult.__init__", "optimizer.OptimizationResult", [], note="opt_result()")
    add(m, "LyophilizationOptimizer.__init__", "optimizer.LyophilizationOptimizer",
        [A("base_config", "lyo()"), K("objective", "'min_cycle_time'"), K("constraint", "'max_T_product < -20'"),
         K("n_trials", "2"), K("rtol", "1e-6"), K("atol", "1e-9")])
    meth(m, "LyophilizationOptimizer", "run",
         "optimizer.LyophilizationOptimizer(lyo(), constraint='max_T_product < -20', n_trials=2)",
         [K("show_progress", "False")])
    m = f"{LYO}.validation"
    add(m, "ValidationReport.__init__", "validation.ValidationReport", [], note="validation_report()")
    add(m, "orbek_2002_sucrose_case", "validation.orbek_2002_sucrose_case", [])
    add(m, "tasseni_2008_mannitol_case", "validation.tasseni_2008_mannitol_case", [])
    add(m, "check_case", "validation.check_case",
        [A("inp", "lyo()"), A("reference", "{'primary_drying_time_h_min': 6.0, 'primary_drying_time_h_max': 16.0, "
                                           "'max_product_temperature_C': -32.0}")])
    add(m, "run_validation_case", "validation.run_validation_case", [A("case", "'orbek_2002_sucrose'")])
    m = f"{LYO}.energy"
    add(m, "batch_energy", "energy.batch_energy", [A("result", "coarse_run()"), A("inp", "lyo()"), K("n_vials", "1000")])
    meth(m, "EnergyReport", "to_dict", "energy.batch_energy(coarse_run(), lyo(), n_vials=20)", [])

    # ---------------------------------------------------------------- batch record and its template
    m = f"{LYO}.report"
    RP = f"_mod('{LYO}.report')"
    for fmt in ("md", "pdf"):
        add(m, f"build_batch_report[{fmt}]", f"{RP}.build_batch_report",
            [A("result", "batch_result()"), A("path", f"out_path('r.{fmt}')"), K("format", repr(fmt)),
             K("input_data", "lyo()"), K("safezone", "safezone_result().to_dict()"),
             K("calibration", "fit_result().to_dict()"),
             K("energy", "energy.batch_energy(coarse_run(), lyo(), n_vials=20).to_dict()"),
             K("batch_id", "'LOT-7'"), K("operator", "'J. Doe'"), K("signoff", "'QA'")])
    add(m, "json_dumps", f"{RP}.json_dumps", [A("obj", "batch_result().metadata")])
    m = "velanor.compliance.report_template"
    add(m, "ReportTemplate.__init__", "report_template.ReportTemplate", [A("template_id", "'fda_113'")])
    meth(m, "ReportTemplate", "to_pdf", "report_template.ReportTemplate('fda_113')",
         [A("html", "'<html><body><p>x</p></body></html>'"), A("path", "out_path('t.pdf')")])

    # ---------------------------------------------------------------- thermal tables and combustion
    m = "velanor.data.thermal_data_loader"
    TD = "_mod('velanor.data.thermal_data_loader')"
    add(m, "load_key_values", f"{TD}.load_key_values", [A("table", "'furnace_engineering'")])
    add(m, "load_thermal_table", f"{TD}.load_thermal_table", [A("table", "'ground_properties'")])
    add(m, "load_optional_table", f"{TD}.load_optional_table", [A("table", "'cop_map'")])
    m = "velanor.core.combustion_model"
    CM = "_mod('velanor.core.combustion_model')"
    NG = "{'C': 0.749, 'H': 0.251}"
    COMP_EXTRA = ("{'C': 0.5}", "{'C': -0.1, 'H': 1.1}", "{'\\ud800': 1.0}", "{'C\\x00': 1.0}", "{'C': 'x'}",
                  "{'ash': 1.0}", "{'C': math.nan, 'H': 1.0}", "{'O': 1.0}", "[('C', 1.0)]",
                  "{'C': 0.01, 'moisture': 0.99}", "{'H': 1.0}", "{'C': 1e300, 'H': -1e300}")
    add(m, "stoichiometric_air", f"{CM}.stoichiometric_air", [A("fuel_composition", NG, extra=COMP_EXTRA)])
    add(m, "actual_air", f"{CM}.actual_air",
        [A("fuel_composition", NG, extra=COMP_EXTRA), A("excess_air_ratio", "1.1")])
    add(m, "flue_gas_composition", f"{CM}.flue_gas_composition",
        [A("fuel_composition", NG, extra=COMP_EXTRA), A("excess_air_ratio", "1.1")])
    add(m, "lhv_from_composition", f"{CM}.lhv_from_composition",
        [A("fuel_composition", NG, extra=COMP_EXTRA), K("fuel_hf_kj_per_kg", "-4666.0")])
    add(m, "adiabatic_flame_temperature", f"{CM}.adiabatic_flame_temperature",
        [A("fuel_composition", NG, extra=COMP_EXTRA), A("excess_air_ratio", "1.0"), K("T_air", "25.0"),
         K("fuel_hf_kj_per_kg", "-4666.0")])
    m = "velanor.suites.thermal.furnace.combustion"
    FC = "_mod('velanor.suites.thermal.furnace.combustion')"
    FD = "_mod('velanor.suites.thermal.furnace.models').FurnaceDesignInput()"
    add(m, "run_combustion", f"{FC}.run_combustion", [A("design_input", FD)])
    add(m, "FurnaceCombustion.__init__", f"{FC}.FurnaceCombustion", [A("design_input", FD)], follow=".run()")
    meth(m, "FurnaceCombustion", "run", f"{FC}.FurnaceCombustion({FD})", [])
    m = "velanor.suites.thermal.furnace.wall"
    FW = "_mod('velanor.suites.thermal.furnace.wall')"
    add(m, "wall_heat_loss", f"{FW}.wall_heat_loss", [A("design_input", FD)])
    add(m, "wall_heat_loss[cylindrical]", f"{FW}.wall_heat_loss",
        [A("design_input", f"{FD}.model_copy(update={{'wall_geometry': 'cylindrical', 'wall_diameter_m': 3.0}})")])
    add(m, "FurnaceWall.__init__", f"{FW}.FurnaceWall", [A("design_input", FD)], follow=".run()")
    meth(m, "FurnaceWall", "run", f"{FW}.FurnaceWall({FD})", [])
    m = "velanor.suites.thermal.furnace.budget"
    FB = "_mod('velanor.suites.thermal.furnace.budget')"
    add(m, "run_budget", f"{FB}.run_budget", [A("design_input", FD)])
    add(m, "FurnaceBudget.__init__", f"{FB}.FurnaceBudget", [A("design_input", FD)], follow=".run()")
    meth(m, "FurnaceBudget", "run", f"{FB}.FurnaceBudget({FD})", [])
    add(m, "furnace_chamber_volume_m3", f"{FB}.furnace_chamber_volume_m3", [A("design_input", FD)])
    FLUE = "{'CO2': 8.0, 'N2': 72.0, 'O2': 3.0, 'H2O': 17.0}"
    FLUE_EXTRA = ("{'H2O': 17.0}", "{'O2': -1.0, 'N2': 1.0}", "{'O2': math.nan, 'N2': 1.0}", "{'O2': 'x'}",
                  "{'O2': 1e308, 'N2': 1e308}", "{'\\ud800': 1.0}")
    RUN = f"{FB}.run_budget({FD})"
    add(m, "flue_o2_dry_pct", f"{FB}.flue_o2_dry_pct", [A("flue_composition", FLUE, extra=FLUE_EXTRA)])
    add(m, "excess_air_for_flue_o2", f"{FB}.excess_air_for_flue_o2",
        [A("fuel_composition", NG, extra=COMP_EXTRA), A("target_o2_dry_pct", "3.0", extra=("20.9", "14.9"))])
    add(m, "o2_trim_assessment", f"{FB}.o2_trim_assessment",
        [A("design_input", f"{FD}.model_copy(update={{'excess_air_ratio': 1.3}})"), A("target_o2_dry_pct", "2.0")])
    add(m, "radiation_assessment", f"{FB}.radiation_assessment",
        [A("design_input", FD), K("balance", RUN, extra=("{}", "{'combustion': {}}"))])
    add(m, "zonal_uniformity", f"{FB}.zonal_uniformity",
        [A("zone_temperatures_c", "[900.0, 950.0, 1000.0]",
           extra=("[-10.0, 10.0]", "[1000.0] * 100000", "[1e308, 1e308]")),
         A("target_temperature_c", "950.0")])
    add(m, "furnace_design", f"{FB}.furnace_design", [A("design_input", FD)])
    FM = "_mod('velanor.suites.thermal.furnace.models')"
    # typed maps: made from their keys, not checked
    add("velanor.suites.thermal.furnace.models", "SavingMeasure.__init__", f"{FM}.SavingMeasure",
        [K("measure", "'insulation'"), K("saving_kw", "12.0"), K("saving_pct", "3.5")], judge_results=False)
    add("velanor.suites.thermal.furnace.models", "WallLayer.__init__", f"{FM}.WallLayer",
        [K("thickness_m", "0.2"), K("k_W_mK", "0.3")], judge_results=False)
    add(m, "furnace_design[recovery]", f"{FB}.furnace_design",
        [A("design_input", f"{FD}.model_copy(update={{'include_heat_recovery': True}})")])
    m = "velanor.core.radiation_exchange"
    RX = "_mod('velanor.core.radiation_exchange')"
    add(m, "mean_beam_length", f"{RX}.mean_beam_length", [A("volume_m3", "31.6", "pos"), A("area_m2", "60.0", "pos")])
    add(m, "flue_gas_pressure_length", f"{RX}.flue_gas_pressure_length",
        [A("flue_composition", f"{CM}.flue_gas_composition({NG}, 1.1)", extra=FLUE_EXTRA),
         A("beam_length_m", "1.9", "pos")])
    add(m, "gas_emissivity_wsgg", f"{RX}.gas_emissivity_wsgg",
        [A("T_K", "2000.0", "pos"), A("p_total_L", "0.5", "nonneg"), K("pw_pc_ratio", "2.0", extra=("1.0", "1.5"))])
    m = "velanor.suites.thermal.furnace.recovery"
    FR = "_mod('velanor.suites.thermal.furnace.recovery')"
    add(m, "FurnaceRecovery.__init__", f"{FR}.FurnaceRecovery", [A("design_input", FD), A("balance", RUN)],
        follow=".run()")
    meth(m, "FurnaceRecovery", "run", f"{FR}.FurnaceRecovery({FD}, {RUN})", [])
    m = "velanor.suites.thermal.furnace.combustion"
    add(m, "fuel_switching_assessment", f"{FC}.fuel_switching_assessment",
        [A("design_input", FD), A("alternatives", "['natural_gas', 'electric', 'coal']",
                                   extra=("['biomass']", "[]", "['electric'] * 1001", "['\\ud800']", "['coal\\x00']",
                                          "[None]", "[['coal']]", "('coal',)"))])
    m = "velanor.suites.thermal.furnace.transient"
    FT = "_mod('velanor.suites.thermal.furnace.transient')"
    BATCH = [K("batch_load_kg", "2000.0", "pos"), K("load_cp_kj_kgk", "0.5", "pos"), K("warmup_hours", "1.0", "pos")]
    add(m, "run_transient_cycle", f"{FT}.run_transient_cycle",
        [A("design_input", FD)] + BATCH + [K("step_hours", "0.25"), K("t_init", "20.0"),
                                           K("soak_hours", "None", extra=("0.0", "3.0")),
                                           K("cooldown_hours", "2.0", "nonneg")])
    add(m, "FurnaceTransientCycle.__init__", f"{FT}.FurnaceTransientCycle", [A("design_input", FD)] + BATCH,
        follow=".run()")
    meth(m, "FurnaceTransientCycle", "run",
         f"{FT}.FurnaceTransientCycle({FD}, batch_load_kg=2000.0, load_cp_kj_kgk=0.5, warmup_hours=1.0)", [])
    m = "velanor.suites.thermal.furnace.optimize"
    FO = "_mod('velanor.suites.thermal.furnace.optimize')"
    add(m, "optimize_furnace", f"{FO}.optimize_furnace", [A("design_input", FD), A("n_trials", "3", "count")])
    add(m, "FurnaceOptimizer.__init__", f"{FO}.FurnaceOptimizer", [A("design_input", FD)],
        follow=".optimize(n_trials=3)")
    meth(m, "FurnaceOptimizer", "optimize", f"{FO}.FurnaceOptimizer({FD})",
         [A("objective", "'max_efficiency'"), A("n_trials", "3", "count"), A("seed", "42")])
    _twod_entries(add, meth)  # the two-dimensional conduction component: its own section below
    m = "velanor.suites.thermal.furnace.models"
    add(m, "FurnaceDesignInput.__init__", "_mod('velanor.suites.thermal.furnace.models').FurnaceDesignInput", [])

    # ---------------------------------------------------------------- heat pumps and their outside layers
    m = "velanor.core.weather_data"
    WD = "_mod('velanor.core.weather_data')"
    add(m, "load_city", f"{WD}.load_city", [A("city", "'Beijing'"), K("climate_scenario", "'typical'")])
    add(m, "WeatherYear.__init__", f"{WD}.WeatherYear",
        [A("city", "'Test'"), A("climate_scenario", "'typical'"), A("climate_zones", "{'lat': 30.0}"),
         A("temperature", "np.linspace(-10.0, 30.0, 8760)"), A("humidity", "np.full(8760, 60.0)"),
         A("solar", "np.zeros(8760)")], follow=".to_bin_table([0.0, 10.0, 20.0])")
    WY = f"{WD}.load_city('Strasbourg')"
    for name in ("temperature_series", "humidity_series", "solar_series"):
        meth(m, "WeatherYear", name, WY, [])
    meth(m, "WeatherYear", "to_bin_table", WY,
         [A("edges", "[-26.0 + 2.0 * i for i in range(23)]"),
          K("load_fraction_fn", "lambda t: min(1.0, max(0.0, (15.0 - t) / 25.0))",
            extra=CALLBACK_EXTRA + ("lambda t: 2.0", "lambda t: 'x'"))])
    m = "velanor.core.refrigerant_cycle"
    RC = "_mod('velanor.core.refrigerant_cycle')"
    add(m, "VaporCompressionCycle.__init__", f"{RC}.VaporCompressionCycle", [A("refrigerant", "'R32'")],
        follow=".solve(T_evap=5.0, T_cond=45.0)")
    meth(m, "VaporCompressionCycle", "solve", f"{RC}.VaporCompressionCycle('R32')",
         [K("T_evap", "5.0"), K("T_cond", "45.0"), K("superheat", "5.0", "nonneg"), K("subcooling", "5.0", "nonneg"),
          K("eta_isentropic", "0.7", "frac"), K("Q_evap", "10.0", "pos")])
    add(m, "gwp_check", f"{RC}.gwp_check", [A("refrigerant", "'R410A'")])
    m = "velanor.core.hvac_system"
    HS = "_mod('velanor.core.hvac_system')"
    add(m, "HVACSystemModel.__init__", f"{HS}.HVACSystemModel",
        [K("system_type", "'heat_pump'"), K("rated_cop", "3.5", "pos"), K("cycling_loss_coefficient", "0.25", "frac")],
        follow=".part_load_factor(0.5)")
    meth(m, "HVACSystemModel", "part_load_factor", f"{HS}.HVACSystemModel()", [A("plr", "0.5", "frac")])
    m = "velanor.core.seasonal_performance"
    SPM = "_mod('velanor.core.seasonal_performance').SeasonalPerformance"
    add(m, "SeasonalPerformance.__init__", SPM, [])  # a class of static operations: made without arguments
    BIN = "_mod('velanor.core.weather_data').Bin"
    HB = f"[{BIN}(-5.0, 300.0, 0.8, 2.5), {BIN}(7.0, 500.0, 0.3, 4.0)]"
    CB = f"[{BIN}(30.0, 200.0, 0.6, 4.2)]"
    add(m, "SeasonalPerformance.scop", f"{SPM}.scop",
        [A("bins_heating", HB), A("bins_cooling", CB), K("design_capacity_kw", "8.0", "pos"),
         K("part_load_factor", "0.9", "frac"), K("controls_factor", "1.0", "frac")])
    add(m, "SeasonalPerformance.seer_hspf", f"{SPM}.seer_hspf",
        [A("bins_cooling", CB), A("bins_heating", HB), K("cycling_loss_coefficient", "0.25", "frac")])
    add(m, "SeasonalPerformance.ipvl", f"{SPM}.ipvl",
        [A("cop_at_part_load", "{1.0: 3.0, 0.75: 3.5, 0.5: 4.0, 0.25: 4.5}"), K("standard", "'gb'")])
    add(m, "SeasonalPerformance.eu_energy_label", f"{SPM}.eu_energy_label", [A("scop", "3.4", "nonneg")])
    m = "velanor.suites.thermal.heatpump.ratings"
    HR = "_mod('velanor.suites.thermal.heatpump.ratings')"
    add(m, "CopMap.__init__", f"{HR}.CopMap",
        [A("t_outs", "[-10.0, 0.0, 10.0]"), A("plrs", "[0.5, 1.0]"),
         A("cop", "np.array([[2.2, 2.0], [3.3, 3.0], [4.4, 4.0]])")], follow=".interp(5.0, 0.75)")
    meth(m, "CopMap", "interp",
         f"{HR}.CopMap([-10.0, 0.0, 10.0], [0.5, 1.0], np.array([[2.2, 2.0], [3.3, 3.0], [4.4, 4.0]]))",
         [A("t_out", "2.0"), A("plr", "0.5")])
    add(m, "CopMap.from_rows", f"{HR}.CopMap.from_rows",
        [A("rows", "[{'t_out': t, 'plr': p, 'cop': 3.0 + t / 10} for t in (-10.0, 0.0, 10.0) for p in (0.5, 1.0)]")])
    add(m, "CopMap.from_packaged", f"{HR}.CopMap.from_packaged", [])
    m = "velanor.suites.thermal.heatpump.annual"
    HA = "_mod('velanor.suites.thermal.heatpump.annual')"
    HPI = "_mod('velanor.suites.thermal.heatpump.models').HeatPumpDesignInput(city='Strasbourg')"
    add(m, "annual_simulation", f"{HA}.annual_simulation", [A("design_input", HPI)])
    add(m, "AnnualSimulation.__init__", f"{HA}.AnnualSimulation", [A("design_input", HPI)], follow=".run()")
    meth(m, "AnnualSimulation", "run", f"{HA}.AnnualSimulation({HPI})", [])
    m = "velanor.suites.thermal.heatpump.models"
    add(m, "HeatPumpDesignInput.__init__", "_mod('velanor.suites.thermal.heatpump.models').HeatPumpDesignInput", [])

    # ---------------------------------------------------------------- ground-source borefields
    m = "velanor.suites.thermal.heatpump.geoloop"
    GL = "_mod('velanor.suites.thermal.heatpump.geoloop')"
    GLI = (f"{GL}.GeoloopInput(peak_cooling_rejection_kw=10.0, peak_heating_extraction_kw=8.0, "
           "design_fluid_max_c=35.0, design_fluid_min_c=0.0)")
    add(m, "borehole_resistance", f"{GL}.borehole_resistance",
        [A("borehole_radius_m", "0.075"), A("pipe_d_out_m", "0.032"), A("pipe_d_in_m", "0.026"),
         A("pipe_k_w_mk", "0.42"), A("grout_k_w_mk", "1.5"), A("fluid_h_w_m2k", "1000.0")])
    for fn in ("ground_resistance_ils", "ground_resistance_cs"):
        add(m, fn, f"{GL}.{fn}", [A("ground_k_w_mk", "2.0"), A("ground_alpha_m2_s", "1e-6"),
                                  A("borehole_radius_m", "0.075"), A("time_s", "2592000.0")])
    add(m, "short_pulse_resistance", f"{GL}.short_pulse_resistance",
        [A("ground_k_w_mk", "2.0"), A("design_pulse_s", "2592000.0"), A("short_pulse_s", "21600.0")])
    add(m, "g_factor", f"{GL}.g_factor", [A("fo", "4.28", extra=("1e-300", "5e-324", "99.999", "1e300"))])
    add(m, "load_ground_properties", f"{GL}.load_ground_properties", [A("soil_type", "'granite'")])
    add(m, "geoloop_sizing", f"{GL}.geoloop_sizing", [A("inp", GLI)])
    add(m, "borefield_length", f"{GL}.borefield_length",
        [K("qlc_kw", "72.0"), K("qlh_kw", "47.0"), K("cop_c", "4.2"), K("cop_h", "4.4"), K("plfm", "0.28"),
         K("eflh_c_h", "760.0"), K("eflh_h_h", "245.0"), K("k_ground_w_mk", "2.4"), K("alpha_m2_day", "0.1"),
         K("t_ground_c", "15.0"), K("t_wi_c", "30.0"), K("t_wo_c", "35.0"), K("fsc", "1.04"), K("rb", "0.11"),
         K("bore_diameter_m", "0.15"), K("years", "10"), K("month_days", "30.0"), K("peak_hours", "4.0"),
         K("tp_c", "0.0")])
    add(m, "GeoloopInput.__init__", f"{GL}.GeoloopInput",
        [K("peak_cooling_rejection_kw", "10.0"), K("peak_heating_extraction_kw", "8.0"),
         K("design_fluid_max_c", "35.0"), K("design_fluid_min_c", "0.0")])
    meth(m, "GeoloopResult", "to_dict", f"{GL}.geoloop_sizing({GLI})", [])

    # ---------------------------------------------------------------- building outside layers and solar geometry
    m = "velanor.suites.thermal.building_hvac.solar"
    SO = "_mod('velanor.suites.thermal.building_hvac.solar')"
    AZ_EXTRA = ("'SE'", "'s'", "' 45 '", "'nan'", "'\\ud800'", "'1\\x00'", "np.array([90.0, 180.0])")
    add(m, "solar_position", f"{SO}.solar_position", [A("lat", "40.0"), A("day", "172"), A("hour", "9.0")])
    add(m, "tilted_irradiance", f"{SO}.tilted_irradiance",
        [A("lat", "40.0"), A("day", "172"), A("hour", "9.0"), A("az_surface", "'E'", extra=AZ_EXTRA),
         A("tilt", "90.0"), A("ghi", "500.0")])
    add(m, "shgc_corrected", f"{SO}.shgc_corrected", [A("shgc", "0.6"), A("incidence_angle", "30.0")])
    m = "velanor.core.psychrometrics"
    PS = "_mod('velanor.core.psychrometrics')"
    add(m, "saturated_vapor_pressure", f"{PS}.saturated_vapor_pressure", [A("t_c", "20.0")])
    add(m, "mixing_ratio", f"{PS}.mixing_ratio", [A("p_w_pa", "1169.4"), K("p_atm_pa", "101325.0")])
    add(m, "enthalpy", f"{PS}.enthalpy", [A("t_c", "20.0"), A("w", "0.00726")])
    add(m, "pmv_ppd", f"{PS}.pmv_ppd",
        [A("t_air_c", "22.0"), A("t_radiant_c", "22.0"), A("air_speed_m_s", "0.1"), A("rh", "0.6"),
         A("met", "1.2"), A("clo", "0.5")])
    m = "velanor.core.ventilation"
    VE = "_mod('velanor.core.ventilation')"
    CAT_EXTRA = ("'Office'", "'\\ud800'", "'office\\x00'", "''")
    add(m, "load_ventilation_standard", f"{VE}.load_ventilation_standard", [A("category", "'office'", extra=CAT_EXTRA)])
    add(m, "breathing_zone_outdoor_air", f"{VE}.breathing_zone_outdoor_air",
        [A("category", "'office'", extra=CAT_EXTRA), A("people", "50.0"), A("area_m2", "500.0")])
    add(m, "dcv_people_term_l_s", f"{VE}.dcv_people_term_l_s",
        [A("people_present", "20.0"), A("design_people", "50.0"), A("rp_l_s_person", "2.5")])
    m = "velanor.core.building_envelope"
    BE = "_mod('velanor.core.building_envelope')"
    LAYER = f"{BE}.Layer(0.2, 1.4, 2300.0, 880.0)"
    WALL = f"{BE}.Construction('wall', [{LAYER}])"
    ENV = f"{BE}.EnvelopeModel(None)"
    add(m, "Layer.__init__", f"{BE}.Layer",
        [A("thickness_m", "0.2"), A("k_w_mk", "1.4"), A("rho_kg_m3", "2300.0"), A("cp_j_kgk", "880.0")])
    add(m, "Construction.__init__", f"{BE}.Construction", [A("name", "'wall'"), A("layers", f"[{LAYER}]")],
        follow=".u_value()")
    meth(m, "Construction", "u_value", WALL, [])
    add(m, "EnvelopeModel.__init__", f"{BE}.EnvelopeModel", [A("weather", "None")], follow=".internal_loads('office', 9)")
    meth(m, "EnvelopeModel", "internal_loads", ENV,
         [A("schedule_template", "'office'", extra=("'Office'", "'\\ud800'", "'office\\x00'")), A("hour", "9")])
    m = "velanor.suites.thermal.building_hvac.models"
    BM = "_mod('velanor.suites.thermal.building_hvac.models')"
    add(m, "BuildingHVACInput.__init__", f"{BM}.BuildingHVACInput", [])
    m = "velanor.suites.thermal.building_hvac.loads"
    BL = "_mod('velanor.suites.thermal.building_hvac.loads')"
    add(m, "BuildingLoads.__init__", f"{BL}.BuildingLoads", [A("design_input", f"{BM}.BuildingHVACInput()")],
        follow="._envelope_flux(np.linspace(-5.0, 30.0, 48), 20.0)")
    CALC = f"{BL}.BuildingLoads({BM}.BuildingHVACInput())"
    add(m, "run_loads", f"{BL}.run_loads", [A("design_input", f"{BM}.BuildingHVACInput()")])
    meth(m, "BuildingLoads", "run", CALC, [])
    meth(m, "BuildingLoads", "run_hourly", CALC, [A("dcv", "True", extra=("False", "None", "0", "np.bool_(True)"))])
    meth(m, "BuildingLoads", "ventilation_compliance", CALC, [])
    meth(m, "BuildingLoads", "dcv_ventilation_savings", CALC, [])
    meth(m, "BuildingLoads", "thermal_comfort_check", CALC, [])
    m = "velanor.suites.thermal.building_hvac.junction"
    BJ = "_mod('velanor.suites.thermal.building_hvac.junction')"
    BI = f"{BM}.BuildingHVACInput(junctions=[{BM}.ThermalBridge(type='balcony_slab'), {BM}.ThermalBridge(type='parapet')])"
    add(m, "run_junction", f"{BJ}.run_junction", [A("design_input", BI)])
    add(m, "run_junction[fem]", f"{BJ}.run_junction",
        [A("design_input", f"{BI}.model_copy(update={{'use_fem_junction': True}})")])
    add(m, "BuildingJunction.__init__", f"{BJ}.BuildingJunction", [A("design_input", BI)], follow=".run()")
    meth(m, "BuildingJunction", "run", f"{BJ}.BuildingJunction({BI})", [])
    m = "velanor.suites.thermal.building_hvac.compliance"
    CO = "_mod('velanor.suites.thermal.building_hvac.compliance')"
    CI = f"{BM}.BuildingHVACInput()"
    EN = "{'eui_kwh_m2': 85.0, 'scop_heating': 3.2}"
    STD_EXTRA = ("['gb50189', 'ashrae90.1-2022', 'eu_erp']", "['\\ud800']", "['gb50189\\x00']", "[None]",
                 "('gb50189',)", "[]")
    add(m, "run_compliance", f"{CO}.run_compliance",
        [A("design_input", CI), A("loads", "{}"), A("energy", EN),
         A("standards", "['gb50189', 'eu_erp']", extra=STD_EXTRA)])
    add(m, "BuildingCompliance.__init__", f"{CO}.BuildingCompliance",
        [A("design_input", CI), A("loads", "{}"), A("energy", EN)], follow=".run(['ashrae_901'])")
    meth(m, "BuildingCompliance", "run", f"{CO}.BuildingCompliance({CI}, {{}}, {EN})",
         [A("standards", "['gb50189-2015', 'eu_erp']", extra=STD_EXTRA)])
    add("velanor.config.standards", "load_standard", "_mod('velanor.config.standards').load_standard",
        [A("name", "'gb50189_limits'", extra=("'\\ud800'", "'a\\x00b'", "'../x'"))])
    m = "velanor.suites.thermal.building_hvac.plantroom"
    PR = "_mod('velanor.suites.thermal.building_hvac.plantroom')"
    HIN = f"{BM}.BuildingHVACInput()"
    HL = ("{'hourly_cooling_load_kw': np.linspace(0.0, 40.0, 48), "
          "'hourly_heating_load_kw': np.linspace(20.0, 0.0, 48), 'peak_cooling_load_kw': 40.0}")
    PLANT_ARGS = [A("design_input", HIN), A("hourly_loads", HL), A("thermal_elec_kwh", "1000.0")]
    add(m, "system_annual_energy", f"{PR}.system_annual_energy", PLANT_ARGS)
    add(m, "system_annual_energy[doas]", f"{PR}.system_annual_energy",
        [A("design_input", f"{BM}.BuildingHVACInput(system_type='doas')"), A("hourly_loads", HL),
         A("thermal_elec_kwh", "1000.0")])
    add(m, "HVACSystemEnergyModel.__init__", f"{PR}.HVACSystemEnergyModel", PLANT_ARGS, follow=".run()")
    meth(m, "HVACSystemEnergyModel", "run", f"{PR}.HVACSystemEnergyModel({HIN}, {HL}, 1000.0)", [])
    meth(m, "SystemComponentEnergy", "to_dict", f"{PR}.SystemComponentEnergy('vav', 1.0, 2.0, 3.0, 4.0, 7.0)", [])
    add("velanor.suites.thermal.building_hvac.energy", "run_energy",
        "_mod('velanor.suites.thermal.building_hvac.energy').run_energy",
        [A("design_input", HIN), A("loads", "{'peak_cooling_load_kw': 40.0, 'peak_heating_load_kw': 35.0}")])
    add("velanor.suites.thermal.building_hvac.design", "hvac_design",
        "_mod('velanor.suites.thermal.building_hvac.design').hvac_design",
        [A("design_input", HIN), A("standards", "['gb50189', 'eu_erp']", extra=STD_EXTRA)])
    add("velanor.suites.thermal.building_hvac.demo", "demo_building",
        "_mod('velanor.suites.thermal.building_hvac.demo').demo_building", [A("city", "'Beijing'")])
    add("velanor.core.energy_carbon", "carbon_cost_summary", "_mod('velanor.core.energy_carbon').carbon_cost_summary",
        [A("annual_energy_kwh", "40000.0"), A("peak_demand_kw", "12.0")])
    m = "velanor.suites.thermal.building_hvac.tradeoff"
    TO = "_mod('velanor.suites.thermal.building_hvac.tradeoff')"
    add(m, "scan_design", f"{TO}.scan_design",
        [A("design_input", HIN), A("vary", "{'system_cop': [3.0, 4.0]}",
                                    extra=("{'wall_u': [0.3], 'roof_u': [1.0]}", "{'wall_u': []}",
                                           "{'wall_u': range(10**6)}", "{'wall_u': [math.nan, -1.0, 1e30]}",
                                           "{'\\ud800': [1.0]}"))])
    add(m, "optimize_design", f"{TO}.optimize_design",
        [A("design_input", HIN), A("objective", "'min_annual_energy'", extra=("'pareto'",)),
         A("constraint_peak_load_kw", "None", extra=("100.0",)), A("n_trials", "3", "count"), A("seed", "42")])

    # ---------------------------------------------------------------- command line
    add("velanor.__main__", "main", "__main__.main", [A("argv", "['demo']")])
    add("velanor.__main__", "main[report]", "__main__.main", [A("argv", "['report', '--out', out_path('cli.md')]")])
    add("velanor.__main__", "main[report --out]", "__main__.main",
        [A("argv", "['report', '--out', out_path('cli.md')]", extra=tuple(f"bad_out({k!r})" for k in BAD_OUT_KINDS))])
    return E


# Records: their constructors are fed the fields of a real instance; __eq__
# compares an instance with a deep copy of itself.
RECORD_INSTANCES = {
    "velanor.core.caloric.Solution": "caloric_solution()",
    "velanor.core.caloric.BoundaryCondition": "caloric.BoundaryCondition('convection', 10.0, 20.0)",
    "velanor.core.caloric.MaterialProperty": "caloric.MaterialProperty(0.6, 1000.0, 4180.0)",
    "velanor.core.moving_boundary.MovingBoundaryResult": "mb_result()",
    "velanor.core.moving_boundary.SafetyCheck": "custom_check()",
    "velanor.core.planar.BC2D": "planar.BC2D('convection', 'neumann', 40.0, -2000.0, 20.0)",
    "velanor.core.planar.RectangularDomain": "planar.RectangularDomain(0.04, 0.03, 6, 4)",
    "velanor.core.planar.Solution2D": "planar_solution()",
    "velanor.core.spoilage.MicrobialInactivation": "spoilage.MicrobialInactivation(1.0, 121.1, 10.0)",
    "velanor.core.spoilage.QualityDegradation": "spoilage.QualityDegradation(1e-4, 25.0, 80000.0)",
    f"{LYO}.calibration.CalibrationData": "calib_obs()",
    f"{LYO}.calibration.CalibrationResult": "calib_result()",
    f"{LYO}.calibration.BayesianCalibrationResult": "bayes_result()",
    f"{LYO}.calibration.CalibrationFitResult": "fit_result()",
    f"{LYO}.chamber.ChamberTrajectory": "chamber_traj()",
    f"{LYO}.chamber.ChamberModel": "chamber.ChamberModel()",
    f"{LYO}.endpoint.EndpointDetection": "detections()[0]",
    f"{LYO}.freezing.FreezeTrajectory": "freeze_traj()",
    f"{LYO}.reference.ExcipientEntry": "reference.ExcipientEntry('sucrose', -32.0, -32.0, None, 20.0, 2e-5, 1.0, "
                                       "'lit', 'L2')",
    f"{LYO}.riser.MTMResult": "mtm_result()",
    f"{LYO}.riser.RiserCurve": "riser_curve()",
    f"{LYO}.safety.LyoSafetyViolation": "safety.LyoSafetyViolation('collapse', 'error', 10.0, 'm')",
    f"{LYO}.sensors.SimulatedPATResult": "pat_rec()",
    "velanor.config.pharma_schemas.LyophilizationResult": "coarse_run()",
    "velanor.config.pharma_schemas.FreezeRecipe": "recipe()",
    "velanor.config.pharma_schemas.LyophilizationInput": "lyo()",
    "velanor.core.geometry.Geometry": "slab()",
    f"{LYO}.optimizer.OptimizationResult": "opt_result()",
    "velanor.suites.thermal.furnace.models.FurnaceDesignInput": "_mod('velanor.suites.thermal.furnace.models')"
                                                                ".FurnaceDesignInput()",
    "velanor.suites.thermal.heatpump.geoloop.GeoloopInput": "_mod('velanor.suites.thermal.heatpump.geoloop').GeoloopInput(peak_cooling_rejection_kw=10.0, peak_heating_extraction_kw=8.0, design_fluid_max_c=35.0, design_fluid_min_c=0.0)",
    "velanor.suites.thermal.heatpump.geoloop.GeoloopResult": "geoloop_result()",
    "velanor.core.weather_data.Bin": "_mod('velanor.core.weather_data').Bin(-5.0, 120.0, 0.8, 2.5)",
    "velanor.core.refrigerant_cycle.CycleResult": "_mod('velanor.core.refrigerant_cycle').VaporCompressionCycle("
                                                 "'R32').solve(T_evap=5.0, T_cond=45.0)",
    "velanor.core.seasonal_performance.ScopResult": "_mod('velanor.core.seasonal_performance').SeasonalPerformance"
                                                   ".scop([_mod('velanor.core.weather_data').Bin(-5.0, 300.0, 0.8, "
                                                   "2.5)], design_capacity_kw=8.0)",
    "velanor.suites.thermal.heatpump.models.HeatPumpDesignInput": "_mod('velanor.suites.thermal.heatpump.models')"
                                                                  ".HeatPumpDesignInput(city='Strasbourg')",
    "velanor.core.building_envelope.Layer": "_mod('velanor.core.building_envelope').Layer(0.2, 1.4, 2300.0, 880.0)",
    "velanor.core.building_envelope.Construction": "_mod('velanor.core.building_envelope').Construction('wall', "
                                                  "[_mod('velanor.core.building_envelope').Layer(0.2, 1.4, 2300.0, "
                                                  "880.0)])",
    "velanor.suites.thermal.building_hvac.models.BuildingHVACInput": "_mod('velanor.suites.thermal.building_hvac"
                                                                    ".models').BuildingHVACInput()",
    "velanor.suites.thermal.furnace.wall.WallResult": "_mod('velanor.suites.thermal.furnace.wall').wall_heat_loss("
                                                      "_mod('velanor.suites.thermal.furnace.models')"
                                                      ".FurnaceDesignInput())",
    f"{LYO}.batch.VialZone": "batch.VialZone('edge', 150, 1.3, 1.5, 20.0)",
    f"{LYO}.batch.BatchLayout": "batch_layout()",
    f"{LYO}.batch.BatchResult": "batch_result()",
    "velanor.analysis.sensitivity.MorrisResult": "_mod('velanor.analysis.sensitivity').MorrisResult([('x', 1.0)], "
                                                 "{'x': 1.0}, {'x': 0.5}, 4)",
    "velanor.analysis.sensitivity.SobolResult": "_mod('velanor.analysis.sensitivity').SobolResult({'x': (0.5, 0.1)}, "
                                                "{'x': (0.6, 0.1)}, 12)",
    f"{LYO}.sensitivity.LyoSensitivityResult": f"_mod('{LYO}.sensitivity').LyoSensitivityResult('cycle_time', "
                                               "'morris', [('rp', 1.0)], {'rp': 1.0}, {'rp': 0.5})",
    f"{LYO}.safezone.SafezoneResult": "safezone_result()",
    f"{LYO}.safezone.RobustSafezoneResult": "robust_result()",
    "velanor.analysis.uncertainty.Distribution": "uncertainty.Distribution.normal(0.0, 1.0)",
    f"{LYO}.validation.ValidationReport": "validation_report()",
    f"{LYO}.energy.EnergyReport": "energy.batch_energy(coarse_run(), lyo(), n_vials=20)",
    "velanor.config.standards.StandardTable": "_mod('velanor.config.standards').load_standard('climate_zones')",
    "velanor.core.fem_thermal_2d.Junction2DResult": "_mod('velanor.core.fem_thermal_2d').Junction2D()"
                                                    ".compute_psi_value({'kind': 'wall_corner', 'wall_thickness': 0.2, "
                                                    "'insulation_thickness': 0.08, 'max_cell': 0.05}, {'wall': 0.22, "
                                                    "'insulation': 0.039}, use_fem=True)",
    "velanor.suites.thermal.building_hvac.plantroom.SystemComponentEnergy":
        "_mod('velanor.suites.thermal.building_hvac.plantroom').SystemComponentEnergy('vav', 1.0, 2.0, 3.0, 4.0, 7.0)",
    "velanor.suites.thermal.building_hvac.models.BuildingHVACResult": "building_result()",
    "velanor.suites.thermal.building_hvac.models.WallConstruction":
        "_mod('velanor.suites.thermal.building_hvac.models').BuildingHVACInput().walls[0]",
    "velanor.suites.thermal.building_hvac.models.MaterialLayer":
        "_mod('velanor.suites.thermal.building_hvac.models').BuildingHVACInput().walls[0].layers[0]",
    "velanor.suites.thermal.building_hvac.models.Window":
        "_mod('velanor.suites.thermal.building_hvac.models').BuildingHVACInput().windows[0]",
    "velanor.suites.thermal.building_hvac.models.RoofConstruction":
        "_mod('velanor.suites.thermal.building_hvac.models').BuildingHVACInput().roof",
    "velanor.suites.thermal.building_hvac.models.FloorConstruction":
        "_mod('velanor.suites.thermal.building_hvac.models').BuildingHVACInput().floor",
    "velanor.suites.thermal.building_hvac.models.ThermalBridge":
        "_mod('velanor.suites.thermal.building_hvac.models').ThermalBridge(type='balcony_slab')",
    "velanor.suites.thermal.furnace.models.FurnaceDesignResult": "furnace_result()",
}

# Receivers of the property setters of bound classes.
SETTER_RECEIVERS = {
    "velanor.core.caloric.CaloricSolver": "caloric.CaloricSolver(slab(), water())",
    "velanor.core.planar.CaloricSolver2D": "planar.CaloricSolver2D(planar.RectangularDomain(0.04, 0.03, 6, 4))",
    "velanor.core.moving_boundary.MovingBoundarySolver": "moving_boundary.MovingBoundarySolver(lyo())",
    f"{LYO}.models.LyophilizationModel": "models.LyophilizationModel(lyo())",
}

# After a setter, the call that uses the changed object.
SETTER_FOLLOW_UP = {
    "velanor.core.caloric.CaloricSolver": ".solve(np.full(11, 20.0), caloric.BoundaryCondition('dirichlet', 80.0), "
                                          "(0.0, 10.0), 1.0)",
    "velanor.core.planar.CaloricSolver2D": ".solve(np.full((6, 4), 20.0), planar.BC2D('convection', 'neumann', 40.0, "
                                           "0.0, 80.0), (0.0, 100.0), 25.0)",
    "velanor.core.moving_boundary.MovingBoundarySolver": ".solve_full()",
    f"{LYO}.models.LyophilizationModel": ".run()",
}

# Validated input records with extreme (but valid) or out-of-order values: (field, value, unmeant?).
LYO_VALID_EXTREMES = (
    # (keyword arguments, tags): "unmeant" marks a run nobody can mean, "big" a long one
    ("dt_max=1e-9", ("unmeant", "big")), ("dt_max=1e12", ()), ("n_nodes=10**9", ("unmeant", "big")),
    ("n_nodes=2**32+12", ("unmeant", "big")), ("max_cycle_time_h=1e12", ()), ("max_cycle_time_h=1e-9", ()),
    # a front that cannot move (200 Pa is above the ice vapour pressure at -30 degC) for 1e12 h
    ("max_cycle_time_h=1e12, chamber_pressure_profile=[(0.0, 200.0)], shelf_temperature_profile=[(0.0, -30.0)]",
     ("unmeant", "big")),
    ("shelf_temperature_profile=[(60.0, -25.0), (0.0, -40.0)]", ("unmeant",)),
    ("shelf_temperature_profile=[(0.0, -40.0), (0.0, -25.0)]", ("unmeant",)),
    ("shelf_temperature_profile=[(0.0, -40.0), (1e30, 25.0)]", ("unmeant",)),
    ("shelf_temperature_profile=[(-1e30, -40.0), (0.0, 25.0)]", ("unmeant",)),
    ("chamber_pressure_profile=[(600.0, 12.0), (0.0, 8.0)]", ("unmeant",)),
    ("chamber_pressure_profile=[(0.0, 0.0)]", ()), ("chamber_pressure_profile=[(0.0, 1e9)]", ()),
    ("fill_height=1e-12", ()), ("fill_height=100.0", ()), ("h_shelf=1e-12", ()), ("h_shelf=1e12", ()),
    ("dried_layer_pore_radius=1e-15", ()), ("chamber_mode='closed_loop'", ()),
    ("freeze_recipe=recipe(cool_rate_C_per_min=1e-9)", ("unmeant", "big")),
    ("freeze_recipe=recipe(hold_min=1e12)", ("unmeant", "big")),
    ("freeze_recipe=recipe(anneal_temperature_C=-10.0, anneal_hold_min=-5.0)", ("unmeant",)),
    ("freeze_recipe=recipe(cool_rate_C_per_min=-1.0)", ("unmeant",)),
    ("freeze_recipe=recipe(final_temperature_C=50.0)", ()),
    ("formulation_name='\\ud800'", ()), ("formulation_name='lsq\\x00x'", ("text_nul",)),
    ("desorption_Ea=1e-9", ()), ("desorption_A=1e300", ()), ("target_moisture=1e-300", ()),
    ("initial_moisture=0.0", ()), ("leak_rate=1e9", ()), ("chamber_volume=1e-12", ()),
    ("vial_inner_diameter=0.05", ("unmeant",)), ("crystallizing_excipient=True", ()),
)

# =====================================================================
# The catalogue of bad values for any argument: (source, tags)
# =====================================================================
# tags: nonfinite (NaN/inf), raiser (one of our raising objects), neg (a negative number),
#       text_nul (text with a NUL), number (a real number), big (a huge count)

GENERAL_VALUES = (
    ("None", ()), ("'abc'", ()), ("'\\ud800'", ()), ("'lsq\\x00x'", ("text_nul",)), ("True", ()),
    ("math.nan", ("nonfinite", "number")), ("math.inf", ("nonfinite", "number")),
    ("-math.inf", ("nonfinite", "number", "neg")), ("0", ("number", "zero")), ("-1", ("number", "neg")),
    ("-10", ("number", "neg")), ("10**12", ("number", "big")), ("2**32+12", ("number", "big")),
    ("10**30", ("number", "big")), ("10**400", ("number", "big")), ("1e-9", ("number", "tiny")),
    ("5e-324", ("number", "tiny")), ("1e12", ("number", "big")),
    ("[]", ()), ("np.empty(0)", ()), ("[1.0, 2.0, 3.0]", ()), ("np.ones((3, 3))", ()), ("{}", ()),
    ("object()", ()), ("RaisesOnLen()", ("raiser",)), ("RaisesOnGetItem()", ("raiser",)),
    ("RaisesOnIter()", ("raiser",)), ("RaisesOnFloat()", ("raiser",)), ("RaisesOnIndex()", ("raiser",)),
    ("HugeLen()", ("hugelen",)), ("raising_fn", ("raiser", "raising_callable")), ("nan_fn", ("nonfinite",)),
    ("neg_fn", ("neg",)), ("inf_fn", ("nonfinite",)), ("none_fn", ()),
)

ARRAY_TRANSFORMS = ("shorter", "longer", "reversed", "unsorted", "twod", "nan", "inf", "neg", "zero", "empty",
                    "objarr", "strarr", "noncontig", "huge")
FIELD_TRANSFORMS = {
    "array": ("none", "str", "empty", "shorter", "longer", "reversed", "nan", "neg", "twod", "raiselen"),
    "number": ("none", "str", "nan", "inf", "neg", "zero", "subnormal", "huge", "bigint", "hugeint", "raisefloat",
               "raising_fn"),
    "text": ("none", "int", "surrogate", "nul"),
    "dict": ("none", "str", "list", "dict_surrogate"),
    "callable": ("raising_fn", "nan_fn", "none", "str"),
    "profile": ("none", "str", "empty", "reversed", "nan", "nan_time", "neg", "dup", "ragged", "hugetime"),
    "bool": ("none", "str", "nan"),
    "none": ("str", "nan", "neg", "zero"),
    "other": ("none", "str"),
}
# pydantic input records have many fields: fewer changes per field
LYO_FIELD_TRANSFORMS = {
    "number": ("none", "str", "nan", "neg", "zero", "bigint", "hugeint"),
    "text": ("none", "surrogate", "nul"),
    "profile": FIELD_TRANSFORMS["profile"],
    "bool": ("none", "str"),
    "none": ("str", "nan", "neg"),
    "other": ("none", "str"),
    "dict": ("none", "str"),
    "array": ("none", "empty", "nan"),
    "callable": ("raising_fn", "none"),
}
# fields of nested records, and fields assigned after construction: a few changes each
NESTED_TRANSFORMS = {
    "number": ("none", "str", "nan", "zero", "neg"),
    "text": ("none", "int"),
    "array": ("none", "empty", "nan"),
    "dict": ("none", "str"),
    "profile": ("reversed", "nan"),
    "bool": ("none",),
    "none": ("str", "nan"),
    "other": ("none", "str"),
}
TIME_NAME = re.compile(r"(^t$|^time$|^t_|_t$|^times?_)")


def _at(value, path):
    for step in path:
        value = value[step] if isinstance(step, int) else getattr(value, step)
    return value


def _field_kind(value):
    if value is None:
        return "none"
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float, np.integer, np.floating)):
        return "number"
    if isinstance(value, str):
        return "text"
    if isinstance(value, dict):
        return "dict"
    if isinstance(value, list) and value and isinstance(value[0], tuple):
        return "profile"
    if isinstance(value, np.ndarray) or (isinstance(value, (list, tuple)) and value
                                         and all(isinstance(x, (int, float)) for x in value)):
        return "array"
    if callable(value):
        return "callable"
    return "other"


def _record_fields(value):
    """Names of the fields of a record-like value, or None when it is not one."""
    if isinstance(value, (type, np.ndarray, str, bytes, dict, list, tuple)) or callable(value) or sp.issparse(value):
        return None
    if type(value).__module__ in ("builtins", "numpy"):
        return None
    model_fields = getattr(type(value), "model_fields", None)
    if isinstance(model_fields, dict):
        return list(model_fields)
    if dataclasses.is_dataclass(value):
        return [f.name for f in dataclasses.fields(value)]
    try:
        names = [k for k in vars(value) if not k.startswith("_")]
    except TypeError:
        return None
    return names or None


# =====================================================================
# Cases
# =====================================================================


@dataclasses.dataclass
class Case:
    entry: str  # Entry.name
    expr: str  # the whole call, Python source
    what: str  # which argument / field was changed, and how
    tags: tuple = ()
    hint: str | None = None
    arg_kind: str | None = None  # "callable" when the changed argument is a callable one
    baseline: bool = False
    convention: bool = False  # a calling-convention case: the call's own error names the callable
    expect: str | None = None  # a name the refusal must give (the field closest to a misspelt one)


# Records that check their fields when made: a field changed afterwards is the caller's doing, so
# only crashes, hangs and bad errors count for them (the run-setting fields of the process-model
# input excepted).
VALIDATED_RECORDS = {"LyophilizationInput", "FreezeRecipe", "Geometry", "MaterialProperty", "BoundaryCondition",
                     "BC2D", "RectangularDomain", "ChamberModel", "MicrobialInactivation", "QualityDegradation",
                     "SafetyCheck", "ExcipientEntry"}
RUN_SETTING_FIELDS = {"shelf_temperature_profile", "chamber_pressure_profile", "dt_max", "n_nodes",
                      "max_cycle_time_h"}


def _field_tags(obj, name, fkind, how):
    """Tags of a case that changes field `name` (of kind fkind) of obj in the way `how`."""
    tags = ("nonfinite",) if how in ("nan", "inf", "nan_fn", "nan_time") else ()
    if how in ("raising_fn", "raisefloat", "raiselen"):
        tags += ("raiser",)
    if how == "neg":
        tags += ("neg",)
    if how in ("bigint", "hugeint", "hugetime", "huge"):
        tags += ("big",)
    if how == "subnormal":
        tags += ("tiny",)
    if type(obj).__name__ in VALIDATED_RECORDS and name not in RUN_SETTING_FIELDS:
        return tags + ("trusted_field",)
    if how in ("reversed", "dup", "hugetime", "empty") and fkind == "profile":
        tags += ("unmeant",)
    elif how == "reversed" and fkind == "array":
        tags += ("unmeant",)
    elif how == "bigint" and (name in ("n_nodes", "n_vials", "n_points", "nx", "ny", "n_samples")):
        tags += ("unmeant",)
    elif name in ("dt_max",) and how in ("zero", "neg", "nan"):
        tags += ("unmeant",)
    elif name == "max_cycle_time_h" and how in ("bigint", "nan", "neg", "zero"):
        tags += ("unmeant",)
    return tags


def _unmeant(hint, src, tags, transform=None):
    """Whether an input cannot be meant for an argument of this hint."""
    if transform in ("reversed", "unsorted") and hint in ("times", "span"):
        return True
    if hint == "span" and src in ("(10.0, 0.0)", "(5.0, 5.0)", "(0.0, 1e30)", "(-1e30, 1e30)", "(0.0, math.inf)"):
        return True
    if "number" not in tags and transform not in ("neg", "zero", "nan"):
        return False
    value = None
    if "number" in tags:
        try:
            value = float(eval(src, {"math": math}))
        except Exception:
            return False
    elif transform == "neg":
        value = -1.0
    elif transform == "zero":
        value = 0.0
    elif transform == "nan":
        value = math.nan
    if value is None:
        return False
    if hint == "pos":
        return not value > 0
    if hint == "nonneg":
        return not value >= 0
    if hint == "frac":
        return not 0 <= value <= 1
    if hint == "count":
        return not (1 <= value < 1e9)
    if hint == "step":
        return not (1e-6 <= value)
    if hint == "times":
        return math.isnan(value)
    return False


def _misspelt(name):
    """name with two neighbouring letters swapped (a typing slip): 'fuel_type' -> 'fuel_tpye'."""
    for i in range(len(name) - 2, 0, -1):
        if name[i] != name[i + 1] and name[i].isalpha() and name[i + 1].isalpha():
            return name[:i] + name[i + 1] + name[i] + name[i + 2:]
    return name + "x"


def _arg_cases(entry, ns, max_cases=None):
    """The baseline call and every mutation of it."""
    out = [Case(entry.name, entry.call_src(), "known-good call", baseline=True)]
    args = entry.args
    for i, a in enumerate(args):
        hint = a.hint or NAME_HINTS.get(a.name)
        if hint == "callable" and not a.hint and a.src.startswith(("'", '"')):
            hint = None  # a name that is a model's name elsewhere ('permeability', 'nakagawa'): text, not a function
        arg_kind = "callable" if hint == "callable" else None

        def replace(src, what, tags=(), transform=None):
            new = list(args)
            new[i] = dataclasses.replace(a, src=src)
            tags = tuple(tags) + ("direct",)
            if _unmeant(hint, src, tags, transform):
                tags += ("unmeant",)
            out.append(Case(entry.name, entry.call_src(new), f"{a.name}={what}", tags, hint, arg_kind))

        if a.name == "self":  # an unbound method called on an object of another kind is no call to judge
            continue
        for src, tags in GENERAL_VALUES:
            replace(src, src, tags)
        for src in a.extra:
            tags = ("raiser", "raising_callable") if src == "raising_fn" else ()
            if src.startswith("bad_out("):
                tags += ("bad_out",)
            if src in ("nan_fn", "inf_fn") or "nan" in src or "math.inf" in src:
                tags += ("nonfinite",)
            if src == "neg_fn" or "neg" in src:
                tags += ("neg",)
            if "huge" in src or "1e30" in src or "1e300" in src:
                tags += ("big",)
            replace(src, src, tags)
        try:
            value = eval(a.src, ns)
        except Exception:
            continue
        kind = _field_kind(value)
        if kind == "array" and not (isinstance(value, np.ndarray) and value.dtype == object):
            for how in ARRAY_TRANSFORMS:
                if how == "unsorted" and np.size(value) < 3:
                    continue
                tags = ("nonfinite",) if how in ("nan", "inf") else ("neg",) if how == "neg" else \
                    ("big",) if how == "huge" else ("zero",) if how == "zero" else ()
                replace(f"tx({a.src}, {how!r})", f"tx({a.src}, {how!r})", tags, transform=how)
        if kind == "number" and hint == "count":
            for src in ("4.9", "np.int64(5)", "np.float32(5.0)", "10**9"):
                replace(src, src, ("number", "big") if src == "10**9" else ("number",))
        fields = _record_fields(value)
        if fields:
            is_lyo = type(value).__name__ == "LyophilizationInput"
            catalogue = LYO_FIELD_TRANSFORMS if is_lyo else FIELD_TRANSFORMS
            for name in fields:
                try:
                    fkind = _field_kind(getattr(value, name))
                except Exception:
                    continue
                for how in catalogue.get(fkind, ()):
                    if how in ("reversed",) and fkind == "array" and not TIME_NAME.search(name):
                        continue
                    tags = _field_tags(value, name, fkind, how) + ("field",)
                    src = f"with_attr({a.src}, {name!r}, {how!r})"
                    new = list(args)
                    new[i] = dataclasses.replace(a, src=src)
                    out.append(Case(entry.name, entry.call_src(new), f"{a.name}.{name}: {how}", tags, None,
                                    "callable" if fkind == "callable" else None))
            # fields changed after construction: nested ones by model_copy and by assignment, top-level
            # ones by assignment
            if hasattr(type(value), "model_fields"):
                for path in nested_paths(value):
                    try:
                        fkind = _field_kind(_at(value, path))
                    except Exception:  # noqa: BLE001
                        continue
                    for how in NESTED_TRANSFORMS.get(fkind, ()):
                        for mode in ("copy", "assign"):
                            src = f"with_path({a.src}, {path!r}, {how!r}, {mode!r})"
                            new = list(args)
                            new[i] = dataclasses.replace(a, src=src)
                            out.append(Case(entry.name, entry.call_src(new),
                                            f"{a.name}.{_path_text(path)}: {how} ({mode})",
                                            _field_tags(value, path[-1], fkind, how) + ("field", "nested")))
                for name in fields:
                    try:
                        fkind = _field_kind(getattr(value, name))
                    except Exception:  # noqa: BLE001
                        continue
                    for how in NESTED_TRANSFORMS.get(fkind, ()):
                        src = f"with_path({a.src}, {(name,)!r}, {how!r}, 'assign')"
                        new = list(args)
                        new[i] = dataclasses.replace(a, src=src)
                        out.append(Case(entry.name, entry.call_src(new), f"{a.name}.{name}: {how} (assign)",
                                        _field_tags(value, name, fkind, how) + ("field",)))
            if is_lyo:
                for kw, tags in LYO_VALID_EXTREMES:
                    src = f"lyo({kw})" if a.src == "lyo()" else f"revalidated({a.src}, {kw})"
                    new = list(args)
                    new[i] = dataclasses.replace(a, src=src)
                    out.append(Case(entry.name, entry.call_src(new), f"{a.name} (validated) {kw}",
                                    tuple(tags) + ("field",)))
    # receiver fields
    if entry.recv:
        try:
            recv = eval(entry.recv, ns)
        except Exception:
            recv = None
        fields = _record_fields(recv) if recv is not None else None
        for name in fields or ():
            fkind = _field_kind(getattr(recv, name))
            for how in FIELD_TRANSFORMS.get(fkind, ()):
                tags = _field_tags(recv, name, fkind, how) + ("field",)
                out.append(Case(entry.name, entry.call_src(receiver=f"with_attr({entry.recv}, {name!r}, {how!r})"),
                                f"self.{name}: {how}", tags, None, "callable" if fkind == "callable" else None))
    # a record given a misspelt field: refused naming the field meant (and the fields it takes)
    if entry.record_fields:
        meant = max(entry.record_fields, key=len)
        typo = _misspelt(meant)
        out.append(Case(entry.name, entry.call_src(extra_kw=f"{typo}=1.0"),
                        f"unknown field {typo!r} (meant: {meant!r})", ("unknown_field",), expect=meant))
    # calling conventions: one positional too many, odd keyword names
    if not entry.conventions:
        return out[:max_cases] if max_cases else out
    out.append(Case(entry.name, entry.call_src(extra_pos=["1.0"] * (len(args) + 1)), "too many positional arguments",
                    convention=True))
    out.append(Case(entry.name, entry.call_src(extra_kw="**{'\\ud800': 1.0}"), "keyword named '\\ud800'",
                    convention=True))
    out.append(Case(entry.name, entry.call_src(extra_kw="**{'lsq\\x00x': 1.0}"), "keyword named 'lsq\\x00x'",
                    ("text_nul",), convention=True))
    if max_cases and len(out) > max_cases:
        out = out[:max_cases]
    return out


# =====================================================================
# Enumeration of the package
# =====================================================================


def _velanor_modules():
    import velanor

    names = ["velanor"]
    for info in pkgutil.walk_packages(velanor.__path__, "velanor."):
        names.append(info.name)
    return sorted(set(names))


def _namespace():
    """Every velanor module by its last name, plus numpy, scipy.sparse, math and the helpers above."""
    ns = {"np": np, "sp": sp, "math": math, "SimpleNamespace": SimpleNamespace, "copy": copy}
    this = sys.modules[__name__]
    for name in dir(this):
        if not name.startswith("__"):
            ns[name] = getattr(this, name)
    for name in _velanor_modules():
        try:
            module = importlib.import_module(name)
        except Exception:
            continue
        # The first module of a last name keeps it (the pharma suite's table
        # names its modules that way); later ones are reached by _mod(...).
        ns.setdefault(name.rsplit(".", 1)[-1], module)
    _NS_FOR_REFS.clear()
    _NS_FOR_REFS.update(ns)
    return ns


def _parse_nb_signature(fn):
    """Parameters of a bound or Python callable: [(name, default source or None, kind)]."""
    sig = getattr(fn, "__nb_signature__", None)
    if sig:
        text, _, defaults = sig[0]
        defaults = defaults or ()

        def default_src(mt):
            k = int(mt.group(1))
            return repr(defaults[k]) if k < len(defaults) else "None"

        text = re.sub(r"\\(\d+)", default_src, text)
        text = text.strip()
        if not text.startswith("def "):
            text = "def " + text
        try:
            tree = ast.parse(text + ": pass")
        except SyntaxError:
            return None
        f = tree.body[0].args
        params = []
        pos = f.posonlyargs + f.args
        n_def = len(f.defaults)
        for j, a in enumerate(pos):
            d = f.defaults[j - (len(pos) - n_def)] if j >= len(pos) - n_def else None
            params.append((a.arg, ast.unparse(d) if d is not None else None, "pos"))
        for a, d in zip(f.kwonlyargs, f.kw_defaults):
            params.append((a.arg, ast.unparse(d) if d is not None else None, "kw"))
        return params
    try:
        s = inspect.signature(fn)
    except (TypeError, ValueError):
        return None
    params = []
    for p in s.parameters.values():
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        d = None
        if p.default is not p.empty:
            d = repr(p.default)
            try:
                eval(d, {"math": math, "np": np})
            except Exception:
                d = None
        params.append((p.name, d, "kw" if p.kind == p.KEYWORD_ONLY else "pos"))
    return params


def _public_callables(module):
    """(qualname, object, owner class or None) of the public callables defined in a module."""
    out = []
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_"):
            continue
        if getattr(obj, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(obj):
            if issubclass(obj, BaseException):
                continue
            init = getattr(obj, "__init__", None)
            if type(obj).__name__.startswith("nb_") and not hasattr(init, "__nb_signature__"):
                pass  # a bound class without a constructor (called on the class only)
            else:
                out.append((f"{name}.__init__", obj, obj))
            for attr, member in vars(obj).items():
                if attr in ("__call__", "__eq__") or (not attr.startswith("_")):
                    if isinstance(member, property):
                        if member.fset is not None:
                            out.append((f"{name}.{attr} = ", member, obj))
                        continue
                    if attr.startswith("model_") or attr in ("schema", "schema_json", "construct", "copy", "dict",
                                                            "json", "parse_obj", "parse_raw", "parse_file",
                                                            "from_orm", "update_forward_refs", "validate"):
                        continue
                    target = getattr(obj, attr, None)
                    if callable(target) or isinstance(member, (staticmethod, classmethod)):
                        if attr == "__eq__" and member is object.__eq__:
                            continue
                        out.append((f"{name}.{attr}", target, obj))
        elif callable(obj):
            out.append((name, obj, None))
    return out


_NS_FOR_REFS: dict = {}


def _module_ref(modname, ns):
    """How a call expression names a module: its last name, unless another module took that name."""
    short = modname.rsplit(".", 1)[-1]
    module = sys.modules.get(modname)
    return short if module is not None and ns.get(short) is module else f"_mod({modname!r})"


# Modules built only for the test suite (CMake option VELANOR_TEST_MODULES): no user of the package has them.
TEST_ONLY_MODULES = {"velanor._linalg"}


def _collect(modules_filter, callables_filter, ns):
    """Entries for every public callable (known-good ones from the table, the rest without a baseline)."""
    known = {}
    for e in _entries():
        known.setdefault((e.module, e.qualname.split("[")[0]), []).append(e)
    entries = []
    seen = set()
    for modname in _velanor_modules():
        if modules_filter and not any(modname.startswith(p) for p in modules_filter):
            continue
        # a private module is fuzzed where the table calls it (velanor._inputs, velanor._files), not its inner
        # helpers; the test-only modules are not part of the published package
        if modname in TEST_ONLY_MODULES or any(part.startswith("_") for part in modname.split(".")[1:]) and not any(
                m == modname for m, _ in known):
            continue
        try:
            module = importlib.import_module(modname)
        except Exception as exc:
            entries.append(Entry(modname, "(import)", "None", [], baseline=False,
                                 note=f"import failed: {type(exc).__name__}: {exc}"))
            continue
        short = _module_ref(modname, ns)
        for qualname, obj, owner in _public_callables(module):
            key = (modname, qualname)
            if qualname.endswith(" = "):
                entries.extend(_setter_entry(modname, qualname, obj, owner, ns))
                continue
            if key in known:
                for e in known[key]:
                    entries.append(_complete(e, obj, owner, ns))
                seen.add(key)
                continue
            if qualname.endswith(".__eq__"):
                inst = RECORD_INSTANCES.get(f"{modname}.{owner.__name__}")
                if inst:
                    entries.append(Entry(modname, qualname, f"{short}.{owner.__name__}.__eq__",
                                         [A("self", inst), A("other", f"copy.deepcopy({inst})")],
                                         judge_results=False))
                # without a record to compare, an unbound __eq__ of placeholder values is no call to judge
                continue
            if qualname.endswith(".__init__") and f"{modname}.{owner.__name__}" in RECORD_INSTANCES:
                entries.append(_complete(Entry(modname, qualname, f"{short}.{owner.__name__}", []), obj, owner, ns))
                continue
            entries.append(_no_baseline(modname, qualname, obj, owner))
        for (m, q), es in known.items():  # derived callables and entries for names not found above
            if m == modname and (m, q) not in seen and any(e.derived for e in es):
                entries.extend(_complete(e, None, None, ns) for e in es)
                seen.add((m, q))
    unused = [f"{m}:{q}" for (m, q) in known if (m, q) not in seen and
              (not modules_filter or any(m.startswith(p) for p in modules_filter))]
    if unused:
        print("known-good calls for callables that were not found: " + ", ".join(sorted(unused)), file=sys.stderr)
    names = [e.name for e in entries]
    dup = {n for n in names if names.count(n) > 1}
    if dup:
        raise SystemExit(f"two entries share a name: {sorted(dup)}")
    if callables_filter:
        entries = [e for e in entries if any(c in e.name for c in callables_filter)]
    return entries


def _complete(e, obj, owner, ns):
    """Adds the optional arguments the table left out (with their defaults) and record fields."""
    e = copy.deepcopy(e)
    if owner is not None and not e.follow and (
            e.qualname.endswith(".__eq__") or (e.qualname.endswith(".__init__") and (
                dataclasses.is_dataclass(owner) or isinstance(getattr(owner, "model_fields", None), dict)))):
        e.judge_results = False
    if e.qualname.endswith(".__init__") and not e.args and owner is not None:
        inst = RECORD_INSTANCES.get(f"{e.module}.{owner.__name__}")
        if inst:
            try:
                value = eval(inst, ns)
                fields = [f.name for f in dataclasses.fields(value)] if dataclasses.is_dataclass(value) else \
                    list(type(value).model_fields) if hasattr(type(value), "model_fields") else []
            except Exception:
                fields = []
            pydantic_like = hasattr(owner, "model_fields")
            e.args = [Arg(f, f"{inst}.{f}", kw=pydantic_like) for f in fields]
            if pydantic_like and getattr(owner, "model_config", {}).get("extra") == "forbid":
                e.record_fields = tuple(fields)
    target = obj.__init__ if (owner is not None and e.qualname.endswith(".__init__")) else obj
    params = _parse_nb_signature(target) if target is not None else None
    if params:
        have = {a.name for a in e.args}
        for name, default, kind in params:
            if name in ("self", "cls") or name in have or default is None:
                continue
            e.args.append(Arg(name, default, kw=True))
    return e


def _no_baseline(modname, qualname, obj, owner):
    short = _module_ref(modname, _NS_FOR_REFS)
    if owner is not None:
        base = f"{short}.{owner.__name__}"
        target = base if qualname.endswith(".__init__") else f"{base}.{qualname.split('.', 1)[1]}"
        fn = owner.__init__ if qualname.endswith(".__init__") else obj
    else:
        target, fn = f"{short}.{qualname}", obj
    params = _parse_nb_signature(fn) or []
    args = []
    for name, default, kind in params:
        if name in ("cls",) or (name == "self" and qualname.endswith(".__init__")):
            continue
        args.append(Arg(name, default if default is not None else "1.0", kw=(kind == "kw")))
    return Entry(modname, qualname, target, args, baseline=False, note="no baseline")


def _setter_entry(modname, qualname, prop, owner, ns):
    key = f"{modname}.{owner.__name__}"
    recv = SETTER_RECEIVERS.get(key)
    if recv is None:
        return []
    attr = qualname.split(".", 1)[1].rstrip(" =")
    try:
        current = repr(getattr(eval(recv, ns), attr))
        eval(current, ns)
    except Exception:
        current = "None"
    follow = SETTER_FOLLOW_UP.get(key, "")
    return [_SetterEntry(modname, f"{owner.__name__}.{attr} = ...", recv, attr, current, follow)]


class _SetterEntry(Entry):
    """obj.attr = value, then the object is used."""

    def __init__(self, module, qualname, recv, attr, current, follow):
        super().__init__(module, qualname, "set_attr", [A("value", current)], conventions=False,
                         note="setter, then the object is used")
        self._recv, self._attr, self._follow = recv, attr, follow

    def call_src(self, args=None, receiver=None, extra_pos=(), extra_kw=""):
        args = self.args if args is None else args
        return f"set_attr({self._recv}, {self._attr!r}, {args[0].src}){self._follow}"


# =====================================================================
# Running one case (in a forked child)
# =====================================================================

NUMERIC_NAME = re.compile(r"(^t$|^time$|^t_|_time$|time_|pressure|^P_|^P$|^p_|load|mass|radius|resist|^Rp$|^rp_|"
                          r"conduct|^kv|^Kv|^m_dot|n_steps|^n_|count|size|spread)", re.I)


def _scan(value, path="", out=None, depth=0, seen=None):
    """Numeric leaves of a result: {path: [min of the finite values or None, any NaN/inf]}."""
    if out is None:
        out, seen = {}, set()
    if len(out) > 300 or depth > 4 or id(value) in seen:
        return out
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return out
    if isinstance(value, (int, float, np.integer, np.floating)):
        v = _as_float(value)
        fin = math.isfinite(v)
        out[path or "."] = [v if fin else None, not fin, v if fin else 0.0, 1]
        return out
    if isinstance(value, np.ndarray):
        if value.dtype.kind in "fiu" and value.size:
            arr = value.astype(float, copy=False)
            fin = np.isfinite(arr)
            out[path or "."] = [float(arr[fin].min()) if fin.any() else None, bool(not fin.all()),
                                float(arr[fin].sum()), int(arr.size)]
        elif value.dtype == object:
            for j, x in enumerate(value.flat[:50]):
                _scan(x, f"{path}[{j}]", out, depth + 1, seen)
        return out
    seen.add(id(value))
    if sp.issparse(value):
        return _scan(np.asarray(value.data), path + ".data", out, depth + 1, seen)
    if isinstance(value, dict):
        for k, v in list(value.items())[:100]:
            _scan(v, f"{path}[{k!r}]", out, depth + 1, seen)
        return out
    if isinstance(value, (list, tuple)):
        for j, v in enumerate(value[:100]):
            _scan(v, f"{path}[{j}]", out, depth + 1, seen)
        return out
    fields = _record_fields(value)
    for name in fields or ():
        try:
            _scan(getattr(value, name), f"{path}.{name}", out, depth + 1, seen)
        except Exception:
            pass
    return out


def _as_float(value):
    """float(value), an integer beyond the range of a float (a value the caller stored) as an infinity."""
    try:
        return float(value)
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def _summary(value):
    kind = type(value).__name__
    if isinstance(value, np.ndarray):
        kind += f" {value.shape} {value.dtype}"
    elif isinstance(value, (list, tuple, dict)):
        kind += f" len {len(value)}"
    elif isinstance(value, (float, int, np.floating, np.integer)) and not isinstance(value, bool):
        kind += f" {_as_float(value):.6g}"
    return kind


def _run_expr(expr, ns):
    """Evaluates one call; returns the record of what happened."""
    try:
        value = eval(expr, ns)
    except BaseException as exc:  # noqa: BLE001 -- SystemExit and KeyboardInterrupt count as outcomes too
        if isinstance(exc, KeyError):  # str() of a KeyError is the repr of its key
            msg = exc.args[0] if exc.args and isinstance(exc.args[0], str) else repr(exc.args[0]) if exc.args else ""
        else:
            msg = str(exc)
        tb = exc.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        code = tb.tb_frame.f_code if tb is not None else None
        return {"status": "error", "type": type(exc).__name__, "msg": msg[:2000],
                "kinds": [k.__name__ for k in type(exc).__mro__],
                # a lambda of the call's text that raised: a callable argument's own error
                "in_lambda": bool(code and code.co_filename == "<string>" and code.co_name == "<lambda>"),
                "tb": "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)[-3:])[-1500:]}
    try:
        leaves = _scan(value)
    except Exception as exc:  # noqa: BLE001
        leaves = {"<scan failed>": [None, False]}
        return {"status": "ok", "summary": f"{_summary(value)} (scan failed: {type(exc).__name__})", "leaves": leaves}
    nonfinite = any(v[1] for v in leaves.values())
    return {"status": "ok", "summary": _summary(value) + (" with NaN/inf" if nonfinite else ""), "leaves": leaves}


def _scratch_dir():
    """A folder of this user's for the files calls write (relative paths, out_path())."""
    d = os.path.join(tempfile.gettempdir(), f"velanor-fuzz-{os.getuid()}")
    os.makedirs(d, exist_ok=True)
    return d


def out_path(name):
    """A path in the scratch folder, for callables that write a file."""
    return os.path.join(_scratch_dir(), name)


def _child(expr, ns, wfd, err_path, mem_limit):
    os.setpgid(0, 0)
    devnull = os.open(os.devnull, os.O_RDWR)
    os.dup2(devnull, 0)
    os.dup2(devnull, 1)
    errfd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(errfd, 2)
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    if mem_limit:
        try:
            resource.setrlimit(resource.RLIMIT_AS, (mem_limit, mem_limit))
        except (ValueError, OSError):
            pass
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # a call given a relative path writes there, not into the repository
    os.chdir(_scratch_dir())
    try:
        rec = _run_expr(expr, ns)
        data = json.dumps(rec, default=str).encode("utf-8", "backslashreplace")
    except BaseException as exc:  # noqa: BLE001
        data = json.dumps({"status": "error", "type": "<harness>", "msg": repr(exc)[:500]}).encode()
    view = memoryview(data)
    while view:
        n = os.write(wfd, view)
        view = view[n:]
    os.close(wfd)
    os._exit(0)


def _run_all(cases, ns, jobs, timeout, mem_limit, progress=True):
    """Runs every case in its own forked child, at most `jobs` at a time."""
    results = [None] * len(cases)
    tmpdir = tempfile.mkdtemp(prefix="velanor_fuzz_")
    running = {}  # pid -> (index, rfd, deadline, buffer, err_path)
    sel = selectors.DefaultSelector()
    next_i = 0
    done = 0
    t0 = time.monotonic()
    last_report = t0
    try:
        while next_i < len(cases) or running:
            while next_i < len(cases) and len(running) < jobs:
                i = next_i
                next_i += 1
                rfd, wfd = os.pipe()
                err_path = os.path.join(tmpdir, f"{i}.err")
                sys.stdout.flush()
                sys.stderr.flush()
                pid = os.fork()
                if pid == 0:
                    os.close(rfd)
                    try:
                        _child(cases[i].expr, ns, wfd, err_path, mem_limit)
                    finally:
                        os._exit(70)
                os.close(wfd)
                try:
                    os.setpgid(pid, pid)
                except OSError:
                    pass
                os.set_blocking(rfd, False)
                running[pid] = [i, rfd, time.monotonic() + timeout, bytearray(), err_path]
                sel.register(rfd, selectors.EVENT_READ, pid)
            now = time.monotonic()
            wait = max(0.0, min(r[2] for r in running.values()) - now) if running else 0.0
            for key, _ in sel.select(timeout=min(wait, 0.5)):
                pid = key.data
                slot = running[pid]
                try:
                    chunk = os.read(slot[1], 1 << 16)
                except BlockingIOError:
                    continue
                if chunk:
                    slot[3] += chunk
                    continue
                sel.unregister(slot[1])
                os.close(slot[1])
                slot[1] = None
                _, status = os.waitpid(pid, 0)
                results[slot[0]] = _outcome(status, bytes(slot[3]), slot[4])
                del running[pid]
                done += 1
            now = time.monotonic()
            for pid, slot in list(running.items()):
                if now > slot[2]:
                    try:
                        os.killpg(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    os.waitpid(pid, 0)
                    if slot[1] is not None:
                        sel.unregister(slot[1])
                        os.close(slot[1])
                    results[slot[0]] = {"status": "hang", "stderr": _tail(slot[4])}
                    del running[pid]
                    done += 1
            if progress and now - last_report > 5.0:
                last_report = now
                print(f"  {done}/{len(cases)} calls, {now - t0:.0f} s", file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        for pid in list(running):
            try:
                os.killpg(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        raise
    finally:
        for name in os.listdir(tmpdir):
            os.unlink(os.path.join(tmpdir, name))
        os.rmdir(tmpdir)
    return results


def _tail(path, n=600):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    return data[-n:].decode("utf-8", "replace")


def _outcome(status, data, err_path):
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        try:
            name = signal.Signals(sig).name
        except ValueError:
            name = str(sig)
        return {"status": "crash", "signal": name, "stderr": _tail(err_path)}
    try:
        rec = json.loads(data.decode("utf-8")) if data else None
    except ValueError:
        rec = None
    if rec is None:
        return {"status": "crash", "signal": f"exit {os.WEXITSTATUS(status)} without a result",
                "stderr": _tail(err_path)}
    stderr = _tail(err_path, 400)
    if "Critical nanobind error" in stderr or "leaked" in stderr:
        rec["stderr"] = stderr
    return rec


# =====================================================================
# Verdicts
# =====================================================================

CPP_TEXT = re.compile(r"(bad_cast|std::|basic_string|vector::|bad_alloc|length_error|nanobind::|__cxa|"
                      r"terminate called|Unknown exception|unknown C\+\+ exception)")
NAMELESS = re.compile(r"(^|[^\w.>])\(\): incompatible function arguments")


def _verdicts(case, res, base_res, entry):
    """(flags, notes): flags among bad-error and suspicious, with a reason each."""
    flags = []
    tags = set(case.tags)
    if res["status"] == "error":
        t, msg = res.get("type", ""), res.get("msg", "")
        if case.baseline:
            flags.append(("bad-error", "the known-good call failed"))
        if t == "SystemError":
            flags.append(("bad-error", "SystemError"))
        if t == "MemoryError" and "hugelen" not in tags:  # list(HugeLen()) is a MemoryError in Python too
            flags.append(("bad-error", "MemoryError instead of an up-front refusal"))
        if CPP_TEXT.search(msg):
            flags.append(("bad-error", "C++ internals in the message"))
        if NAMELESS.search(msg):
            flags.append(("bad-error", "nameless '(): incompatible function arguments'"))
        if "text_nul" in tags and "lsq" in msg and "lsq\x00x" not in msg and "lsq\\x00x" not in msg:
            if case.what.startswith("keyword named") and "incompatible function arguments" in msg:
                flags.append(("info", "nanobind's argument-mismatch message cuts a keyword name at the NUL"))
            else:
                flags.append(("bad-error", "message cut at the NUL"))
        if not msg.strip() and t not in ("KeyError", "StopIteration", "SystemExit", "FuzzError", "IndexError",
                                         "MemoryError"):
            flags.append(("bad-error", f"{t} with an empty message"))
        if "raising_callable" in tags and case.arg_kind == "callable" and t != "FuzzError":
            flags.append(("bad-error", f"the callable's FuzzError came back as {t}"))
        if "raiser" in tags and t != "FuzzError" and ("error return without exception set" in msg
                                                      or "returned a result with an exception set" in msg):
            flags.append(("bad-error", "exception state mishandled"))
        kinds = set(res.get("kinds") or (t,))
        passed_on = t == "FuzzError" or ("raiser" in tags and t in ("IndexError", "StopIteration")) or (
            t == "MemoryError" and "hugelen" in tags) or (  # list(HugeLen()) is a MemoryError in Python too
            # a callable argument (or a function given where a number or a function is due) called with the
            # arguments it is documented to take: its own error
            (case.arg_kind == "callable" or re.search(r"=(lambda\b|\w+_fn$|print$)", case.what))
            and t == "TypeError" and re.search(r"\(\) (takes|missing) ", msg)) or (
            res.get("in_lambda"))  # raised inside a function given as an argument (a model's own overflow)
        if "unknown_field" in tags and case.expect and not re.search(rf"\b{re.escape(case.expect)}\b", msg):
            flags.append(("bad-error", "an unknown field refused without naming the field meant"))
        if "OSError" in kinds and _names_given_path(case, msg):
            pass  # the file system's refusal of the path given (a folder, a device), naming it as open() does
        elif not passed_on and not kinds & REFUSAL_KINDS and t not in ("MemoryError", "SystemExit"):
            flags.append(("bad-error", f"{t} is none of the refusal kinds (ValueError, TypeError, LookupError, "
                                       "FileNotFoundError, RuntimeError)"))
        elif t == "SystemExit" and entry.module == "velanor.__main__":
            pass  # the command line's usage error: its message went to standard error, exit status 2
        elif (not passed_on and not case.baseline and not case.convention and "RuntimeError" not in kinds
              and not case.what.startswith("self.") and not _names_an_input(msg, entry.names)
              and not ("KeyError" in kinds and ("direct" in tags or _is_given_value(case, msg)))
              and not ("direct" in tags and t == "TypeError" and msg.startswith("unhashable type"))):
            # a field of the receiver set to garbage is the caller's own broken object (only its kind counts);
            # a KeyError of the value given (or the TypeError of an unhashable one) is the lookup's own
            # a RuntimeError reports a procedure that failed, not an input: a clear message is enough
            flags.append(("bad-error", "the message names no argument or field"))
        bad = [f for f in flags if f[0] == "bad-error"]
        flags = [f for f in flags if f[0] != "bad-error"] + bad[:1]  # one reason per case is enough
    elif res["status"] == "ok":
        if res.get("stderr"):
            flags.append(("bad-error", "nanobind complaint on stderr"))
        if "unknown_field" in tags:
            flags.append(("bad-error", "a record took a field it does not have"))
        if "bad_out" in tags and res.get("summary") != "int 2":
            flags.append(("bad-error", "the report command went on with an output path it cannot write"))
        if case.baseline or not entry.judge_results:
            return flags
        leaves = res.get("leaves", {})
        base = (base_res or {}).get("leaves", {}) if base_res and base_res.get("status") == "ok" else {}
        if "unmeant" in tags:
            # a changed field that leaves the result as it was is a field the callable does not read
            if not ("field" in tags and base and _same_leaves(leaves, base)):
                flags.append(("suspicious", "returned a value for an input that cannot be meant"))
            return flags
        if "raising_callable" in tags and case.arg_kind == "callable":
            flags.append(("suspicious", "a raising callable went unnoticed"))
            return flags
        if "trusted_field" in tags:
            return flags
        if not tags & {"nonfinite", "big", "tiny"}:
            new_nan = [p for p, v in leaves.items() if v[1] and p in base and not base[p][1]]
            if new_nan:
                flags.append(("suspicious", f"NaN/inf out of finite input (at {new_nan[0]})"))
        if not tags & {"neg", "big", "tiny"}:
            for p, v in leaves.items():
                last = re.split(r"[.\[]", p.rstrip("]"))[-1].strip("'\"")
                named = NUMERIC_NAME.search(last) or (p == "." and entry.result_nonneg)
                if named and v[0] is not None and v[0] < 0 and p in base and base[p][0] is not None \
                        and base[p][0] >= 0:
                    flags.append(("suspicious", f"a time, pressure or size turned negative (at {p})"))
                    break
    return flags


# The kinds a refusal may have (and their subclasses, e.g. pydantic's ValidationError, IndexError).
REFUSAL_KINDS = {"ValueError", "TypeError", "LookupError", "FileNotFoundError", "RuntimeError"}
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")

# Messages the package keeps word for word (callers match on them): they name the quantity in words, not by
# the argument's name, and stay as they are.  (pattern, the arguments or fields it stands for, why it names them)
FIXED_TEXTS = (
    (r"Convection coefficient h must be > 0, got ", ("value", "bc"),
     "a convection condition's value is its heat-transfer coefficient h"),
    (r"Time step must be > 0 s; got ", ("dt",), "the freezing trajectory's time step dt"),
    (r"Trajectory horizon must be > 0 s; got ", ("t_end",), "the freezing trajectory's horizon t_end"),
    (r"Time must be >= 0 s; got ", ("t", "anneal_hold_min"),
     "the crystallization time t, also reached by a recipe's anneal hold (in seconds)"),
    (r"Scan steps must be > 0; got T step .*, P step ", ("T_shelf_range", "P_range"),
     "the steps of the shelf-temperature and pressure ranges, by their symbols T and P"),
    (r"Water-vapour fraction must be in \[0, 1\]; got ", ("x_water", "sublimation_rate", "m_dot_half"),
     "the fraction given, or the one made of the run's sublimation flux and m_dot_half"),
    (r"Time grid must be non-decreasing\.$", ("t",), "the probe's time grid t"),
    (r"Chamber pressure must be > 0 Pa; got ", ("P_chamber", "P_list"), "the chamber pressure, or one of P_list"),
    (r"Excipient '.*' has invalid license_tier '.*'; expected one of ", ("csv_path",),
     "the license_tier column of the table file at csv_path, and the row's name"),
    (r"No excipient entries found in ", ("csv_path",), "the table file, by the path given"),
)


def _fixed_text_names(msg, names):
    """Whether a message is one of FIXED_TEXTS, standing for one of these names."""
    return any(re.match(pattern, msg) and set(stands_for) & set(names) for pattern, stands_for, _ in FIXED_TEXTS)


def _names_given_path(case, msg):
    """Whether an OSError's message shows the path given to the changed argument: the file system's own refusal
    of that path (a folder where a file is due, a device, no permission), as open() raises it."""
    name, sep, src = case.what.partition("=")
    if not sep or "path" not in name.lower():
        return False
    try:
        value = eval(src, {"math": math, "np": np})
    except Exception:  # noqa: BLE001
        return False
    return isinstance(value, str) and repr(value) in msg


def _names_an_input(msg, names):
    """Whether a message names an argument, a field of a record argument or a key of a map argument: the
    name itself in any letter case, or one of its words of three letters or more ('window' of t_window,
    'COP' of cop_c)."""
    if _fixed_text_names(msg, names):
        return True
    words = set(_WORD.findall(msg))
    lower = {w.lower() for w in words} | {p for w in words for p in w.lower().split("_")}
    lower |= {w[:-1] for w in lower if w.endswith("s")}  # 'ranges' names T_shelf_range
    for name in names:
        parts = [p for p in name.lower().split("_") if len(p) >= 3]
        parts += [p[:-1] for p in parts if p.endswith("s")]  # 'standard' of standards
        if name.lower() in lower or any(p in lower for p in parts):
            return True
    return False


def _is_given_value(case, msg):
    """Whether a KeyError's key is the value given to the changed argument (a name looked up and not found)."""
    name, sep, src = case.what.partition("=")
    if not sep:
        return False
    try:
        value = eval(src, {"math": math, "np": np})
    except Exception:  # noqa: BLE001
        return False
    return isinstance(value, (str, int, float)) and msg in (str(value), repr(value))


def _entry_names(entry, ns):
    """The names a refusal of this callable may give: its arguments (a setter's: the attribute set) and the fields
    and keys of their values."""
    names = {a.name for a in entry.args} | ({entry._attr} if isinstance(entry, _SetterEntry) else set())
    for a in entry.args:  # a callable told the name to report a value under (velanor._inputs.check's field)
        if a.name == "field" and re.fullmatch(r"'\w+'", a.src):
            names.add(a.src.strip("'"))
    values = []
    for src in [a.src for a in entry.args] + ([entry.recv] if entry.recv else []):
        try:
            values.append(eval(src, ns))
        except Exception:  # noqa: BLE001
            pass
    seen = set()

    def walk(v, depth):
        if depth > 3 or id(v) in seen or isinstance(v, (str, bytes, int, float, np.ndarray)) or v is None:
            return
        seen.add(id(v))
        if isinstance(v, dict):
            for k, x in list(v.items())[:50]:
                if isinstance(k, str):
                    names.add(k)
                walk(x, depth + 1)
        elif isinstance(v, (list, tuple)):
            for x in v[:5]:
                walk(x, depth + 1)
        else:
            fields = _record_fields(v)
            if fields is None and type(v).__module__ not in ("builtins", "numpy") and not callable(v):
                # an object read by its members (a bound class): its public attributes and methods
                names.update(a for a in dir(v) if not a.startswith("_"))
            for f in fields or ():
                names.add(f)
                try:
                    walk(getattr(v, f), depth + 1)
                except Exception:  # noqa: BLE001
                    pass

    for v in values:
        walk(v, 0)
    return tuple(sorted(names))


def _same_leaves(a, b):
    if a.keys() != b.keys():
        return False
    for k in a:
        x, y = a[k], b[k]
        if len(x) != len(y) or x[1] != y[1] or x[3:] != y[3:]:
            return False
        for u, v in ((x[0], y[0]), (x[2], y[2])):
            if (u is None) != (v is None) or (u is not None and not math.isclose(u, v, rel_tol=1e-12, abs_tol=1e-300)):
                return False
    return True


def _describe(res):
    st = res["status"]
    if st == "ok":
        return f"ok: {res.get('summary', '')}"
    if st == "error":
        msg = res.get("msg", "").replace("\n", " ")
        return f"error:{res.get('type')}: {msg[:80]!r}"
    if st == "crash":
        return f"crash:{res.get('signal')}"
    return st


def repro_line(expr):
    return (".venv/bin/python -c \"import sys; sys.path.insert(0, 'tests/fuzz'); import fuzz_calls as F; "
            f"F.repro({_shell_quote_py(expr)})\"")


def _shell_quote_py(expr):
    text = repr(expr)
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$").replace("`", "\\`")


def repro(expr):
    """Evaluates one fuzz case and prints the result or the traceback (for the one-line reproductions)."""
    ns = _namespace()
    with open("/proc/self/status") as f:  # the same cap on memory as in a fuzz run
        vm = next((int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:")), 0)
    if vm:
        limit = vm + 3 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    print(expr)
    value = eval(expr, ns)
    print("returned:", _summary(value))
    leaves = _scan(value)
    bad = {p: v for p, v in leaves.items() if v[1]}
    if bad:
        print("NaN/inf at:", ", ".join(list(bad)[:10]))
    return value


# =====================================================================
# Daemon thread at exit
# =====================================================================


def _prepared_call(expr, ns):
    """expr (a call) split into the callable and its arguments, each evaluated once, so that only
    the call itself is repeated; anything else is evaluated as a whole every time."""
    node = ast.parse(expr, mode="eval").body
    if not isinstance(node, ast.Call):
        return lambda: eval(expr, ns)

    def ev(n):
        return eval(compile(ast.Expression(n), "<fuzz>", "eval"), ns)

    fn = ev(node.func)
    args = []
    for a in node.args:
        if isinstance(a, ast.Starred):
            args.extend(ev(a.value))
        else:
            args.append(ev(a))
    kwargs = {}
    for k in node.keywords:
        if k.arg is None:
            kwargs.update(ev(k.value))
        else:
            kwargs[k.arg] = ev(k.value)
    return lambda: fn(*args, **kwargs)


def exit_scenario(expr):
    """Calls expr over and over in a daemon thread, then lets the interpreter exit under it.

    The callable and its arguments are evaluated once (in the thread); only the call repeats,
    so a failure belongs to the call and not to building its inputs."""
    import threading

    ns = _namespace()
    started = threading.Event()
    calls = [0]

    def loop():
        call = _prepared_call(expr, ns)
        while True:
            started.set()
            try:
                call()
            except Exception:  # noqa: BLE001 -- only the exit matters here
                pass
            calls[0] += 1

    threading.Thread(target=loop, daemon=True).start()
    started.wait()
    # let the first call finish (imports and caches warm), then leave during the next one
    deadline = time.monotonic() + 5.0
    while calls[0] < 1 and time.monotonic() < deadline:
        time.sleep(0.005)
    started.clear()
    started.wait(1.0)


# Plain NumPy and SciPy work run through the same daemon-thread exit, for comparison: NumPy's
# passes it; SciPy's sparse products (C++) fail it in some runs on their own, so a velanor call
# that goes through SciPy's sparse code may fail it for SciPy's sake.
EXIT_CONTROLS = ("np.linalg.solve(np.eye(50) + 1.0, np.ones(50))",
                 "np.random.default_rng(1).normal(size=5)",
                 "sp.csr_matrix.__matmul__(dd_matrix(), sp.identity(6, format='csr'))")
EXIT_MARKERS = ("Critical nanobind error", "leaked", "Fatal Python error", "Segmentation fault", "terminate called")


def _run_exit_scenarios(entries, jobs, timeout, runs):
    """[entry name, expr, verdict or None, reason, stderr tail] for each entry with a known-good call.

    Each scenario runs `runs` times (a failure at exit depends on where the thread is when the
    interpreter stops); the reason gives how many runs failed, the first failing run's stderr is kept."""
    todo = [(e.name, dataclasses.replace(e, follow="").call_src() if not isinstance(e, _SetterEntry) else e.call_src())
            for e in entries if e.baseline and e.qualname != "main"]
    todo += [(f"<control> {expr}", expr) for expr in EXIT_CONTROLS]
    results = {}
    env = dict(os.environ)
    env["PYTHONPATH"] = str(HERE) + os.pathsep + env.get("PYTHONPATH", "")
    queue = [(name, expr, 1) for name, expr in todo]
    running = []
    tmpdir = tempfile.mkdtemp(prefix="velanor_fuzz_exit_")
    serial = 0
    try:
        while queue or running:
            while queue and len(running) < jobs:
                name, expr, attempt = queue.pop(0)
                serial += 1
                err_path = os.path.join(tmpdir, f"{serial}.err")
                with open(err_path, "wb") as err:
                    code = f"import fuzz_calls as F; F.exit_scenario({expr!r})"
                    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL, stderr=err,
                                         env=env, start_new_session=True)
                running.append((p, name, expr, attempt, err_path, time.monotonic() + timeout + 10.0))
            time.sleep(0.02)
            for item in list(running):
                p, name, expr, attempt, err_path, deadline = item
                if p.poll() is None and time.monotonic() < deadline:
                    continue
                running.remove(item)
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
                    reasons = ["did not exit"]
                else:
                    reasons = [f"exit status {p.returncode}"] if p.returncode != 0 else []
                err = _tail(err_path, 4000)
                os.unlink(err_path)
                reasons += [f"stderr: {m}" for m in EXIT_MARKERS if m in err]
                rec = results.setdefault(name, [name, expr, None, "", "", 0, 0])
                rec[6] += 1
                if reasons:
                    rec[5] += 1
                    if rec[2] is None:
                        rec[2], rec[3] = "exit-abort", "; ".join(reasons)
                        rec[4] = " / ".join(err.strip().splitlines()[-3:])[:400]
                if attempt < runs:
                    queue.append((name, expr, attempt + 1))
    finally:
        for item in running:
            try:
                os.killpg(item[0].pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for name in os.listdir(tmpdir):
            os.unlink(os.path.join(tmpdir, name))
        os.rmdir(tmpdir)
    out = []
    for name, _ in todo:
        if name in results:
            name, expr, verdict, reason, tail, failed, total = results[name]
            out.append([name, expr, verdict, f"{reason} (failed {failed} of {total} runs)" if verdict else "", tail])
    return out


def _gdb_frames(expr, timeout):
    """Where a failing exit scenario dies: the innermost frames of the crashing thread under gdb
    (function, or the library it lies in)."""
    import shutil

    gdb = shutil.which("gdb")
    if not gdb:
        return ""
    code = f"import sys; sys.path.insert(0, {str(HERE)!r}); import fuzz_calls as F; F.exit_scenario({expr!r})"
    try:
        out = subprocess.run([gdb, "-q", "-batch", "-ex", "run", "-ex", "bt 60", "--args", sys.executable, "-c", code],
                             capture_output=True, text=True, timeout=timeout + 60).stdout
    except subprocess.TimeoutExpired:
        return "gdb timed out"
    frames = []
    for line in out.splitlines():
        m = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?(.+?) \(.*?\)(?: from (\S+)| at (\S+))?\s*$", line)
        if not m:
            continue
        func, lib, src = m.groups()
        lib = Path(lib).name if lib else ""
        if func.startswith(("__pthread_kill", "__GI_", "raise", "abort", "__restore_rt")) or \
                (func == "??" and lib.startswith(("libstdc++", "libc.so", "libgcc"))):
            continue  # the abort machinery itself
        frames.append((func, lib))
    if not frames:
        return "no crash under gdb this time"
    text = " <- ".join(f + (f" [{lib}]" if lib else "") for f, lib in frames[:4])
    exts = []
    for _, lib in frames:
        name = lib.split(".cpython-")[0]
        if ".cpython-" in lib and name not in exts:
            exts.append(name)
    return text + (f" ... extension modules on the stack, innermost first: {', '.join(exts)}" if exts else "")


def exit_repro_line(expr):
    code = f"import fuzz_calls as F; F.exit_scenario({expr!r})"
    return f"PYTHONPATH=tests/fuzz .venv/bin/python -c {_sh(code)}; echo exit=$?"


def _sh(text):
    return "'" + text.replace("'", "'\\''") + "'"


# =====================================================================
# Report
# =====================================================================

COLUMNS = ("ok", "error", "crash", "hang", "bad-error", "suspicious", "exit-abort")


def _report(entries, cases, results, exits, elapsed):
    by_entry = {e.name: e for e in entries}
    base_res = {}
    for c, r in zip(cases, results):
        if c.baseline:
            base_res[c.entry] = r
    rows = {e.name: dict.fromkeys(COLUMNS, 0) | {"inputs": 0} for e in entries}
    findings = []
    infos = {}
    for c, r in zip(cases, results):
        row = rows[c.entry]
        row["inputs"] += 1
        st = r["status"]
        row["error" if st == "error" else st] += 1
        flags = _verdicts(c, r, base_res.get(c.entry), by_entry[c.entry])
        if st in ("crash", "hang"):
            findings.append((st, c, r, st if st == "hang" else f"crash:{r.get('signal')}"))
        for kind, why in flags:
            if kind == "info":
                infos.setdefault(why, []).append(c)
                continue
            row[kind] += 1
            findings.append((kind, c, r, why))
    controls = [x for x in exits if x[0].startswith("<control>")]
    exits = [x for x in exits if not x[0].startswith("<control>")]
    for name, expr, verdict, detail, tail in exits:
        if verdict:
            rows[name]["exit-abort"] += 1
            reason, _, runs = detail.partition(" (failed ")
            findings.append(("exit-abort", Case(name, expr, f"daemon thread at exit, failed {runs.rstrip(')')}"),
                             {"status": "exit", "stderr": tail}, reason))
    lines = ["# velanor argument fuzzing", "",
             f"{len(cases)} calls of {len(entries)} callables in {elapsed:.0f} s; "
             f"{sum(1 for x in exits if x[2])} of {len(exits)} exits under a daemon thread failed.", ""]
    if controls:
        lines += ["The same daemon-thread exit with plain NumPy/SciPy work, for comparison: " +
                  "; ".join(f"`{x[1]}` " + (x[3] if x[2] else "passed every run") for x in controls) + ".", ""]
    lines += ["| callable | inputs | " + " | ".join(COLUMNS) + " |", "|---|---:|" + "---:|" * len(COLUMNS)]
    for e in entries:
        row = rows[e.name]
        label = e.module + ":" + e.qualname
        if not e.baseline:
            label += f" ({e.note or 'no baseline'})"
        elif e.derived:
            label += " (returned by a call)"
        lines.append(f"| {label} | {row['inputs']} | " + " | ".join(str(row[k]) for k in COLUMNS) + " |")
    total = {k: sum(r[k] for r in rows.values()) for k in COLUMNS + ("inputs",)}
    lines.append("| **total** | " + f"{total['inputs']} | " + " | ".join(str(total[k]) for k in COLUMNS) + " |")
    lines += ["", "## Cases to look at", "",
              "Grouped by callable, then by verdict; each case gives the changed input, what came back and a",
              "one-line reproduction to run from the repository root.", ""]
    order = {"crash": 0, "hang": 1, "exit-abort": 2, "bad-error": 3, "suspicious": 4}
    groups = {}
    for kind, c, r, why in findings:
        reason, _, detail = why.partition(" (at ")
        r = dict(r, _detail=detail.rstrip(")")) if detail else r
        groups.setdefault(c.entry, {}).setdefault((order[kind], kind, reason), []).append((c, r))
    if not groups:
        lines.append("None.")
    for name in [e.name for e in entries if e.name in groups]:
        lines.append(f"### `{name}`")
        lines.append("")
        for (_, kind, why), items in sorted(groups[name].items()):
            head = kind if why in (kind,) or why.startswith("crash:") else f"{kind}: {why}"
            lines.append(f"- **{head}** ({len(items)})")
            for c, r in items:
                got = _describe(r) if r.get("status") != "exit" else "exit"
                if kind == "exit-abort":
                    lines.append(f"  - {c.what}: `{exit_repro_line(c.expr)}`")
                    if r.get("stderr"):
                        lines.append(f"    stderr: {r['stderr']}")
                    continue
                at = f" (at {r['_detail']})" if r.get("_detail") else ""
                lines.append(f"  - {c.what} → {got}{at}")
                lines.append(f"    `{repro_line(c.expr)}`")
                if r.get("status") == "crash" and r.get("stderr"):
                    tail = r["stderr"].strip().splitlines()[-2:]
                    lines.append("    stderr: " + " / ".join(tail)[:300])
        lines.append("")
    if infos:
        lines += ["", "## Notes (not counted)", ""]
        for why, cs in infos.items():
            lines.append(f"- {why}: {len(cs)} callables, e.g. `{repro_line(cs[0].expr)}`")
    return "\n".join(lines) + "\n"


# =====================================================================
# Two-dimensional conduction: solve_section, SectionField, Junction2D
# =====================================================================
# The component's known-good calls, and its own cases beside the generic
# mutations every callable gets: inputs that cannot be meant, each of which
# must be refused by name (a value returned for one is "suspicious"): a
# dimension given in mm, one below any building part or of 1e300 m, no
# insulation, conductivities, film coefficients and air temperatures that no
# material or air has, grids beyond the memory bound, a furnace layer of no
# thickness, a material given twice, a flag given as text; and meant inputs
# that must work like the known-good call (numbers as numpy arrays of no
# dimension, results pickled and copied).

TWOD = "_mod('velanor.core.fem_thermal_2d')"
C2D = "_mod('velanor.core.conduction_2d')"
_TWOD_WALL = {"wall_thickness": 0.2, "insulation_thickness": 0.08}
_TWOD_WALL_K = {"wall": 0.22, "insulation": 0.039}
# The default office's junctions (the component's documented table), each: geometry, materials
TWOD_JUNCTIONS = {
    "wall_corner": ({"kind": "wall_corner", **_TWOD_WALL}, _TWOD_WALL_K),
    "wall_floor": ({"kind": "wall_floor", **_TWOD_WALL, "slab_thickness": 0.2}, {**_TWOD_WALL_K, "concrete": 2.3}),
    "balcony": ({"kind": "balcony", **_TWOD_WALL, "slab_thickness": 0.2, "balcony_depth": 1.5},
                {**_TWOD_WALL_K, "concrete": 2.3, "thermal_break": 0.15}),
    "roof_wall": ({"kind": "roof_wall", **_TWOD_WALL, "slab_thickness": 0.12, "roof_insulation_thickness": 0.1},
                  {**_TWOD_WALL_K, "concrete": 1.74, "roof_insulation": 0.03}),
    "window_frame": ({"kind": "window_frame", **_TWOD_WALL, "frame_width": 0.07, "frame_depth": 0.07,
                      "frame_offset": 0.08, "glazing_thickness": 0.024, "glazing_length": 0.19},
                     {**_TWOD_WALL_K, "frame": 0.13, "glazing": 0.0325}),
    "beam_column": ({"kind": "beam_column", **_TWOD_WALL, "column_width": 0.3, "column_depth": 0.2},
                    {**_TWOD_WALL_K, "concrete": 2.3}),
}
# The furnace wall's layered map, as the wall hands it over
TWOD_FURNACE = ({"width": 1.0, "thickness": 0.33, "nx": 40, "ny": 40,
                 "wall_layers": [{"thickness": 0.23, "material": "__layer_0__"},
                                 {"thickness": 0.1, "material": "__layer_1__"}]},
                [{"name": "__layer_0__", "k": 1.3}, {"name": "__layer_1__", "k": 0.1}])
TWOD_SECTION = ("[(0.0, 0.0, 1.0, 0.2, 2.0), (0.0, 0.2, 1.0, 0.3, 0.04)]",
                "[{'start': (0, 0), 'end': (1, 0), 'T_air': 20.0, 'R_s': 0.13}, "
                "{'start': (0, 0.3), 'end': (1, 0.3), 'T_air': 0.0, 'h': 25.0}]")


def twod_pickled(value):
    """value through pickle and back (the results must pickle like the package's other results)."""
    import pickle

    return pickle.loads(pickle.dumps(value))


def _twod_entries(add, meth):
    """The known-good calls of the component (registered by _entries)."""
    m = "velanor.core.fem_thermal_2d"
    add(m, "Junction2D.is_available", f"{TWOD}.Junction2D.is_available", [])
    add(m, "Junction2D.__init__", f"{TWOD}.Junction2D", [])
    meth(m, "Junction2D", "compute_psi_value", f"{TWOD}.Junction2D()",
         [A("geometry_params", "{'kind': 'wall_corner', 'wall_thickness': 0.2, 'insulation_thickness': 0.08, "
                               "'max_cell': 0.05}"),
          A("materials", "{'wall': 0.22, 'insulation': 0.039}"), K("T_indoor", "20.0"), K("T_outdoor", "0.0"),
          K("h_inner", "7.7"), K("h_outer", "25.0"), K("use_fem", "True")])
    m = "velanor.core.conduction_2d"
    add(m, "solve_section", f"{C2D}.solve_section",
        [A("rectangles", TWOD_SECTION[0]), A("boundaries", TWOD_SECTION[1]),
         K("max_cell", "0.05", "pos"), K("min_cell", "0.01", "pos"), K("growth", "1.2")])
    for name, args in (("temperature", [A("x", "0.5"), A("y", "0.2")]), ("surface", [A("i", "1")]),
                       ("system", [])):
        meth(m, "SectionField", name,
             f"{C2D}.solve_section([(0.0, 0.0, 1.0, 0.3, 1.0)], [{{'start': (0, 0), 'end': (1, 0), 'T_air': 20.0, "
             f"'R_s': 0.13}}, {{'start': (0, 0.3), 'end': (1, 0.3), 'T_air': 0.0, 'R_s': 0.04}}], max_cell=0.1)", args)


def _psi_call(geometry, materials, **kwargs):
    extra = "".join(f", {k}={v}" for k, v in kwargs.items())
    return f"{TWOD}.Junction2D().compute_psi_value({geometry!r}, {materials!r}{extra})"


def _section_call(rectangles=TWOD_SECTION[0], boundaries=TWOD_SECTION[1], grid="max_cell=0.05"):
    return f"{C2D}.solve_section({rectangles}, {boundaries}, {grid})"


def _twod_unmeant():
    """(entry name, call, what changed) of every input of the component that cannot be meant."""
    psi, section = "fem_thermal_2d.Junction2D.compute_psi_value", "conduction_2d.solve_section"
    out = []
    for kind, (geometry, materials) in TWOD_JUNCTIONS.items():
        geometry = {**geometry, "max_cell": 0.05}

        def changed(what, geometry=geometry, materials=materials, **kwargs):
            out.append((psi, _psi_call(geometry, materials, **kwargs), f"{kind}: {what}"))

        for key, value in geometry.items():
            if key in ("kind", "max_cell"):
                continue
            for how, new in (("in mm", value * 1000.0), ("1e-9", 1e-9), ("1e300", 1e300)):
                changed(f"{key} {how}", {**geometry, key: new})
        changed("no insulation", {**geometry, "insulation_thickness": 0.0})
        changed("flank_length in mm", {**geometry, "flank_length": 1000.0})
        changed("max_cell in mm", {**geometry, "max_cell": 50.0})
        changed("max_cell beyond the memory bound", {**geometry, "max_cell": 1e-4})
        names = list(materials)
        for name in names:
            for new in (1e300, 1e-12):
                changed(f"materials[{name!r}] = {new!r}", materials={**materials, name: new})
        changed("conductivities 1e12 beside 1e-12", materials={**materials, names[0]: 1e12, names[1]: 1e-12})
        listed = [{"name": n, "k": k} for n, k in materials.items()]
        changed("a material given twice", materials=listed + [{"name": names[0], "k": 99.0}])
        for arg, new in (("T_indoor", "1e308"), ("T_indoor", "-300.0"), ("T_indoor", "293.15"),
                         ("T_outdoor", "-1e308"), ("h_inner", "1e300"), ("h_inner", "0.13"), ("h_outer", "1e308"),
                         ("use_fem", "'yes'")):
            changed(f"{arg}={new}", **{arg: new})
    geometry, materials = TWOD_FURNACE
    layers = geometry["wall_layers"]

    def furnace(what, geometry=geometry, materials=materials, **kwargs):
        out.append((psi, _psi_call(geometry, materials, **kwargs), f"furnace map: {what}"))

    furnace("a layer of no thickness", {**geometry, "thickness": 0.23, "wall_layers": [
        layers[0], {**layers[1], "thickness": 0.0}]})
    furnace("a layer in mm", {**geometry, "thickness": 230.1, "wall_layers": [
        {**layers[0], "thickness": 230.0}, layers[1]]})
    furnace("nx, ny beyond the memory bound", {**geometry, "nx": 10000, "ny": 10000})
    furnace("a layer name given twice", materials=materials + [{"name": "__layer_0__", "k": 45.0}])
    furnace("k 1e300", materials=[materials[0], {"name": "__layer_1__", "k": 1e300}])
    for arg, new in (("T_indoor", "1e5"), ("T_indoor", "-300.0"), ("T_outdoor", "1e308"), ("h_inner", "1e300")):
        furnace(f"{arg}={new}", **{arg: new})

    rects, sides = TWOD_SECTION
    for what, call in (
            ("k 1e300 beside 0.04", _section_call("[(0.0, 0.0, 1.0, 0.2, 1e300), (0.0, 0.2, 1.0, 0.3, 0.04)]")),
            ("k 1e12 beside 1e-12", _section_call("[(0.0, 0.0, 1.0, 0.2, 1e12), (0.0, 0.2, 1.0, 0.3, 1e-12)]")),
            ("h 1e300", _section_call(boundaries=sides.replace("'h': 25.0", "'h': 1e300"))),
            ("R_s 1e-300", _section_call(boundaries=sides.replace("'R_s': 0.13", "'R_s': 1e-300"))),
            ("T_air 1e308", _section_call(boundaries=sides.replace("'T_air': 20.0", "'T_air': 1e308"))),
            ("T_air -300", _section_call(boundaries=sides.replace("'T_air': 20.0", "'T_air': -300.0"))),
            ("max_cell beyond the memory bound", _section_call(grid="max_cell=0.00045")),
            ("min_cell beyond the memory bound", _section_call(grid="max_cell=1e-4, min_cell=1e-5")),
            ("max_cell=(1e-5, 1e-5)", _section_call(grid="max_cell=(1e-5, 1e-5)"))):
        out.append((section, call, what))
    return out


def _twod_meant():
    """(entry name, call, what) of meant inputs that must work like the known-good call."""
    psi, section = "fem_thermal_2d.Junction2D.compute_psi_value", "conduction_2d.solve_section"
    geometry, materials = TWOD_JUNCTIONS["balcony"]
    as_arrays = {k: (f"np.array({v!r})" if isinstance(v, float) else repr(v)) for k, v in geometry.items()}
    arrays = "{" + ", ".join(f"{k!r}: {v}" for k, v in as_arrays.items()) + ", 'max_cell': np.array(0.05)}"
    return [
        (section, _section_call(grid="max_cell=np.array(0.05), min_cell=np.array(0.01), growth=np.array(1.2)"),
         "numbers as numpy arrays of no dimension"),
        (section, f"twod_pickled({_section_call()})", "the SectionField pickled and read back"),
        (section, f"copy.deepcopy({_section_call()})", "the SectionField deep-copied"),
        (psi, f"{TWOD}.Junction2D().compute_psi_value({arrays}, {materials!r}, T_indoor=np.array(20.0))",
         "numbers as numpy arrays of no dimension"),
        (psi, f"twod_pickled({_psi_call({**geometry, 'max_cell': 0.05}, materials)})", "the result pickled"),
    ]


def _twod_cases(entries):
    """The component's own cases, for the entries kept by the filters (main adds them)."""
    kept = {e.name for e in entries}
    cases = [Case(name, call, what, ("unmeant", "direct")) for name, call, what in _twod_unmeant() if name in kept]
    cases += [Case(name, call, f"known-good call, {what}", baseline=True)
              for name, call, what in _twod_meant() if name in kept]
    return cases


# =====================================================================
# main
# =====================================================================


def main(argv=None):
    parser = argparse.ArgumentParser(description="Argument fuzzing of every public velanor callable.")
    parser.add_argument("--module", action="append", default=[], help="dotted module prefix to keep (repeatable)")
    parser.add_argument("--skip-module", action="append", default=[],
                        help="dotted module prefix to leave out (repeatable)")
    parser.add_argument("--callable", action="append", default=[], help="text in the callable's name (repeatable)")
    parser.add_argument("--timeout", type=float, default=10.0, help="time limit of one call, s (default 10)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="calls at once (default: all cores)")
    parser.add_argument("--mem-limit", type=float, default=3.0, help="extra address space per call, GB (default 3)")
    parser.add_argument("--max-cases", type=int, default=0, help="at most this many cases per callable")
    parser.add_argument("--out", help="also write the Markdown report here")
    parser.add_argument("--no-exit", action="store_true", help="skip the daemon-thread-at-exit runs")
    parser.add_argument("--exit-only", action="store_true", help="only the daemon-thread-at-exit runs")
    parser.add_argument("--exit-gdb", action="store_true",
                        help="rerun each failing exit scenario under gdb and report its innermost frames")
    parser.add_argument("--exit-runs", type=int, default=3,
                        help="runs of each daemon-thread-at-exit scenario (default 3)")
    parser.add_argument("--raw", help="also save the raw outcomes (JSON) here")
    parser.add_argument("--report-from", help="only rebuild the report from a --raw file (same filters)")
    args = parser.parse_args(argv)

    t0 = time.monotonic()
    ns = _namespace()
    for fixture in _FIXTURES:  # computed once here, inherited by every child
        try:
            fixture()
        except Exception as exc:  # noqa: BLE001
            print(f"fixture {fixture.__name__} failed: {type(exc).__name__}: {exc}", file=sys.stderr)
    entries = _collect(args.module, args.callable, ns)
    entries = [e for e in entries if not any(e.module.startswith(p) for p in args.skip_module)]
    for e in entries:
        e.names = _entry_names(e, ns)
    cases = []
    for e in entries:
        if e.qualname == "(import)":
            continue
        cs = _arg_cases(e, ns, args.max_cases or None)
        if not e.baseline:
            cs = cs[1:]  # no known-good call to run
        cases.extend(cs)
    cases.extend(_twod_cases(entries))  # the two-dimensional conduction component's own cases
    if args.report_from:
        raw = json.loads(Path(args.report_from).read_text(encoding="utf-8"))
        by_expr = {(x["entry"], x["expr"]): x["result"] for x in raw["cases"]}
        results = [by_expr.get((c.entry, c.expr), {"status": "error", "type": "<not run>", "msg": ""}) for c in cases]
        exits = [list(x) for x in raw["exits"]]
        report = _report(entries, cases, results, exits, raw["elapsed"])
        report = report.encode("utf-8", "backslashreplace").decode("utf-8")
        if args.out:
            Path(args.out).write_text(report, encoding="utf-8")
        print(report)
        return 0
    with open("/proc/self/status") as f:
        vm = next((int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:")), 0)
    mem_limit = int(vm + args.mem_limit * 2**30) if args.mem_limit > 0 else 0
    print(f"{len(entries)} callables, {len(cases)} calls, {args.jobs} at a time, {args.timeout:g} s each at most",
          file=sys.stderr, flush=True)
    if args.exit_only:
        cases = [c for c in cases if c.baseline]
    results = _run_all(cases, ns, args.jobs, args.timeout, mem_limit)
    exits = [] if args.no_exit else _run_exit_scenarios(entries, args.jobs, args.timeout, args.exit_runs)
    if args.exit_gdb:
        from concurrent.futures import ThreadPoolExecutor  # the forking is over: threads are safe now

        failing = [x for x in exits if x[2]]
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for x, frames in zip(failing, pool.map(lambda x: _gdb_frames(x[1], args.timeout), failing)):
                if frames:
                    x[4] = (x[4] + " | " if x[4] else "") + "gdb: " + frames
    elapsed = time.monotonic() - t0
    if args.raw:
        raw = {"elapsed": elapsed, "exits": exits,
               "cases": [{"entry": c.entry, "expr": c.expr, "result": r} for c, r in zip(cases, results)]}
        Path(args.raw).write_text(json.dumps(raw, default=str), encoding="utf-8")
    report = _report(entries, cases, results, exits, elapsed)
    report = report.encode("utf-8", "backslashreplace").decode("utf-8")
    if args.out:
        Path(args.out).write_text(report, encoding="utf-8")
    print(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
