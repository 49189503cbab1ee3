"""Design space: grids, masks and boundaries, records and map forms, argument checks,
logger silencing, the robust scan's draws and probabilities, pooled runs equal to
serial ones, and the physics of the real process model's design space."""

import dataclasses
import logging
import math
import multiprocessing
import pickle
import sys
import threading
import warnings

import numpy as np
import pytest

from velanor.analysis.uncertainty import Distribution
from velanor.config.pharma_schemas import LyophilizationInput, LyophilizationResult
from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.suites.pharma.lyophilization import safezone
from velanor.suites.pharma.lyophilization.safezone import (
    RobustSafezoneResult,
    SafezoneResult,
    boundary_from_mask,
    compute_safezone,
    robust_safezone,
)
from coarse_settings import COARSE

LOGGERS = ("velanor.core.moving_boundary", "velanor.suites.pharma.lyophilization.models")
CHECKS = ("collapse", "meltback", "condenser_overload", "choked_flow")


def shelf_of(inp):
    return inp.shelf_temperature_profile[0][1]


def pressure_of(inp):
    return inp.chamber_pressure_profile[0][1]


class Unpicklable(Exception):
    """An error that pickles but cannot be rebuilt (its constructor wants two arguments)."""

    def __init__(self, a, b):
        super().__init__(f"{a}/{b}")


@pytest.fixture
def fake(monkeypatch):
    """The module's process model replaced by a stand-in whose run reports the
    summary `rule(inp)` (None: a result without one) or raises what `rule` raises;
    it records every input it is built from and the loggers' levels during each run."""

    class FakeModel:
        inputs = []
        levels = []
        rule = staticmethod(lambda inp: {})

        def __init__(self, inp):
            FakeModel.inputs.append(inp)
            self.inp = inp

        def run(self):
            FakeModel.levels.append(tuple(logging.getLogger(n).level for n in LOGGERS))
            summary = FakeModel.rule(self.inp)
            return LyophilizationResult(metadata={} if summary is None else {"primary_safety_summary": summary})

    monkeypatch.setattr(safezone, "LyophilizationModel", FakeModel)
    return FakeModel


@pytest.fixture
def logger_levels():
    """The two loggers set to DEBUG and unset, their levels put back afterwards."""
    loggers = [logging.getLogger(n) for n in LOGGERS]
    before = [lg.level for lg in loggers]
    loggers[0].setLevel(logging.DEBUG)
    loggers[1].setLevel(logging.NOTSET)
    yield (logging.DEBUG, logging.NOTSET)
    for lg, level in zip(loggers, before):
        lg.setLevel(level)


def current_levels():
    return tuple(logging.getLogger(n).level for n in LOGGERS)


def no_pool_left():
    return multiprocessing.active_children() == []


# ------------------------------------------------------------------ module, records, map forms


def test_public_names_and_constants():
    assert safezone.__all__ == ("SafezoneResult", "RobustSafezoneResult", "boundary_from_mask", "compute_safezone",
                                "robust_safezone")
    assert safezone._SILENCED_LOGGERS == LOGGERS
    assert safezone._CONSTRAINT_NAMES == CHECKS
    assert safezone._ROBUST_PROBABILITY == 0.95


@pytest.mark.parametrize("fn", [
    compute_safezone, robust_safezone, boundary_from_mask, safezone.result_feasible_fraction,
    safezone._grid_values, safezone._evaluate_point, safezone._evaluate_point_overrides, SafezoneResult.to_dict,
    RobustSafezoneResult.to_dict, SafezoneResult.feasible_fraction.fget,
])
def test_callables_show_their_signature(fn):
    signature = fn.__doc__.splitlines()[0]
    assert signature.startswith(fn.__name__ + "(") and "object" not in signature
    assert " -> " in signature and not signature.endswith("-> None")


@pytest.mark.parametrize("worker, params", [
    (safezone._worker_safezone_point, ["base_dict", "t_shelf", "p_chamber", "coarse"]),
    (safezone._worker_robust_point, ["base_dict", "t_shelf", "p_chamber", "coarse", "overrides"]),
])
def test_workers_pickle_by_name_and_show_their_parameters(worker, params):
    import inspect

    assert pickle.loads(pickle.dumps(worker)) is worker
    assert list(inspect.signature(worker).parameters) == params


def test_safezone_result_defaults_and_map_form():
    feasible = np.zeros((4, 8), dtype=bool)
    feasible[2, 3] = True  # 1 of 32 cells
    a = SafezoneResult(np.array([-40.0, -30.0, -20.0, -10.0]), np.linspace(5.0, 40.0, 8), feasible)
    b = SafezoneResult(np.zeros(1), np.zeros(1), np.zeros((1, 1), dtype=bool))
    assert [f.name for f in dataclasses.fields(SafezoneResult)] == [
        "T_grid", "P_grid", "feasible", "collapse_boundary", "meltback_boundary", "choked_boundary",
        "condenser_boundary", "metadata"]
    assert (a.collapse_boundary, a.meltback_boundary, a.choked_boundary, a.condenser_boundary, a.metadata) == (
        [], [], [], [], {})
    assert a.collapse_boundary is not b.collapse_boundary and a.metadata is not b.metadata
    assert a.feasible_fraction == 0.03125
    d = a.to_dict()
    assert list(d) == ["n_T", "n_P", "feasible_fraction", "T_range_C", "P_range_Pa", "collapse_boundary",
                       "meltback_boundary", "choked_boundary", "condenser_boundary", "metadata"]
    assert (d["n_T"], d["n_P"], d["feasible_fraction"]) == (4, 8, 0.0312)  # the tie 0.03125 goes to even
    assert d["T_range_C"] == [-40.0, -10.0] and d["P_range_Pa"] == [5.0, 40.0]
    assert d["collapse_boundary"] is a.collapse_boundary and d["metadata"] is a.metadata
    assert pickle.loads(pickle.dumps(a)) == a


@pytest.mark.parametrize("mask, fraction", [
    (np.zeros((0, 3), dtype=bool), 0.0),
    (np.ones((2, 2), dtype=bool), 1.0),
    (np.array([[True, False, False]]), 1 / 3),
])
def test_feasible_fraction(mask, fraction):
    assert safezone.result_feasible_fraction(mask) == fraction
    assert SafezoneResult(np.zeros(1), np.zeros(1), mask).feasible_fraction == fraction


def test_robust_result_map_form():
    r = RobustSafezoneResult(safezone._grid_values(-40.0, 0.0, 3.0), np.array([5.0, 10.0]), np.ones((14, 2)),
                             metadata={"robust_threshold": 0.5})
    assert r.robust_boundary == [] and RobustSafezoneResult(*([np.zeros(1)] * 3)).metadata == {}
    d = r.to_dict()
    assert list(d) == ["n_T", "n_P", "robust_threshold", "T_range_C", "P_range_Pa", "robust_boundary", "metadata"]
    assert (d["n_T"], d["n_P"], d["robust_threshold"]) == (14, 2, 0.95)
    assert d["T_range_C"] == [-40.0, -1.0] and d["P_range_Pa"] == [5.0, 10.0]
    assert d["robust_boundary"] is r.robust_boundary and d["metadata"] is r.metadata


@pytest.mark.parametrize("record", [
    SafezoneResult(np.zeros(0), np.zeros(2), np.zeros((0, 2), dtype=bool)),
    RobustSafezoneResult(np.zeros(0), np.zeros(2), np.zeros((0, 2))),
])
def test_map_form_of_an_empty_grid_is_refused(record):
    with pytest.raises(ValueError, match="^T_grid has no values: its map form needs a first and a last value.$"):
        record.to_dict()


# ------------------------------------------------------------------ grids and boundaries


@pytest.mark.parametrize("lo, hi, step, values", [
    (0.0, 1.0, 0.4, [0.0, 0.4, 0.8]),
    (0.0, 1.0, 0.25, [0.0, 0.25, 0.5, 0.75, 1.0]),
    (0.0, 0.99999999999, 0.25, [0.0, 0.25, 0.5, 0.75, 1.0]),  # 1.0 lies above hi by less than 1e-9 step
    (5.0, 30.0, 5.0, [5.0, 10.0, 15.0, 20.0, 25.0, 30.0]),
    (-40.0, 0.0, 3.0, [-40.0 + 3.0 * k for k in range(14)]),
    (1.0, 0.0, 0.5, []),
])
def test_grid_values(lo, hi, step, values):
    grid = safezone._grid_values(lo, hi, step)
    assert grid.dtype == np.float64 and grid.tolist() == values


@pytest.mark.parametrize("lo, hi, step, n, last", [
    (-40.0, 0.0, 0.5, 81, 0.0), (5.0, 30.0, 0.5, 51, 30.0), (-40.0, 0.0, 2.0, 21, 0.0),
])
def test_default_grids(lo, hi, step, n, last):
    grid = safezone._grid_values(lo, hi, step)
    assert len(grid) == n and grid[-1] == last


@pytest.mark.parametrize("args, kind, message", [
    ((0.0, 1.0, 0.0), ZeroDivisionError, "float division by zero"),
    ((0.0, math.nan, 1.0), ValueError, "grid values need finite numbers; got lo 0.0, hi nan, step 1.0"),
    ((0.0, 1e12, 1.0), ValueError,
     "the grid from 0.0 to 1000000000000.0 in steps of 1.0 has 1000000000000 values; at most 1000000 are taken"),
])
def test_unusable_grids_are_refused(args, kind, message):
    with pytest.raises(kind) as e:
        safezone._grid_values(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("mask, axis, pairs", [
    ([[True, False, True], [True, True, False], [True, True, True], [False, True, True]], 1,
     [(0.0, 0.5), (1.0, 1.5)]),
    ([[True, True], [False, True], [True, False]], 0, [(0.0, 0.5), (1.0, 1.5)]),
    ([[True, True], [False, True], [True, False]], 5, [(0.0, 0.5), (1.0, 1.5)]),  # any axis but 1: columns
    ([[False, False]], 1, []),
    (np.zeros((3, 0), dtype=bool), 1, []),
])
def test_boundary_from_mask(mask, axis, pairs):
    assert boundary_from_mask(np.array(mask, dtype=bool), axis) == pairs


@pytest.mark.parametrize("mask, axis, kind, message", [
    (np.ones(3, dtype=bool), 1, ValueError, "safe must be a two-dimensional mask; got an array of shape (3,)"),
    (np.ones((2, 2)), 1, TypeError, "safe must be a boolean mask, not an array of float64"),
    (np.ones((2, 2), dtype=bool), "1", TypeError, "axis must be an integer, not str"),
])
def test_boundary_from_mask_refuses(mask, axis, kind, message):
    with pytest.raises(kind) as e:
        boundary_from_mask(mask, axis)
    assert str(e.value) == message


# ------------------------------------------------------------------ the plain scan on a stand-in model


def test_point_recipe_and_callers_record(fake):
    base = LyophilizationInput(n_nodes=30, dt_max=45.0)
    before = base.model_dump()
    compute_safezone(base, (-10.0, -5.0, 5.0), (8.0, 9.0, 1.0))
    assert [(shelf_of(i), pressure_of(i)) for i in fake.inputs] == [(-10.0, 8.0), (-10.0, 9.0), (-5.0, 8.0),
                                                                   (-5.0, 9.0)]
    first = fake.inputs[0]
    assert first.shelf_temperature_profile == [(0.0, -10.0), (3000.0, -10.0), (3001.0, 20.0)]
    assert first.chamber_pressure_profile == [(0.0, 8.0)]
    assert (first.n_nodes, first.dt_max) == tuple(COARSE.values())
    assert all(i is not base for i in fake.inputs) and base.model_dump() == before
    fake.inputs.clear()
    compute_safezone(base, (-10.0, -5.0, 5.0), (8.0, 9.0, 1.0), coarse=False)
    assert {(i.n_nodes, i.dt_max) for i in fake.inputs} == {(30, 45.0)}


def test_masks_boundaries_and_metadata(fake):
    # first unsafe pressure index per shelf row (None: safe everywhere)
    first_unsafe = {
        "collapse": {0.0: 1, 1.0: 2, 2.0: None},
        "meltback": {0.0: 0, 1.0: 0, 2.0: 0},
        "condenser_overload": {0.0: None, 1.0: None, 2.0: 5},
        "choked_flow": {0.0: 3, 1.0: None, 2.0: None},
    }
    P = [10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0]

    def rule(inp):
        j = P.index(pressure_of(inp))
        return {name: int(u is not None and j >= u) * 3 for name, rows in first_unsafe.items()
                for u in [rows[shelf_of(inp)]]}

    fake.rule = rule
    r = compute_safezone(LyophilizationInput(formulation_name="f\x00\ud800"), (0.0, 2.0, 1.0), (10.0, 16.0, 1.0))
    assert r.T_grid.tolist() == [0.0, 1.0, 2.0] and r.P_grid.tolist() == P
    assert r.feasible.dtype == bool and not r.feasible.any()  # meltback everywhere
    assert r.collapse_boundary == [(0.0, 10.0), (1.0, 11.0)]
    assert r.meltback_boundary == []
    assert r.condenser_boundary == [(2.0, 14.0)]
    assert r.choked_boundary == [(0.0, 12.0)]
    assert r.metadata == {"n_T": 3, "n_P": 7, "n_runs": 21, "coarse": True, "constraints": list(CHECKS),
                          "feasible_fraction": 0.0, "formulation": "f\x00\ud800", "parallel": 0}


def test_boundary_reports_the_last_safe_pressure(fake):
    # row i turns unsafe at pressure index i + 1, odd and even alike
    fake.rule = lambda inp: {"collapse": int(pressure_of(inp) >= shelf_of(inp) + 2.0)}
    r = compute_safezone(LyophilizationInput(), (0.0, 5.0, 1.0), (1.0, 7.0, 1.0))
    assert r.collapse_boundary == [(float(i), float(i + 1)) for i in range(6)]
    expected = np.array([[j <= i for j in range(7)] for i in range(6)])
    assert np.array_equal(r.feasible, expected)
    assert r.metadata["feasible_fraction"] == round(expected.mean(), 4)


@pytest.mark.parametrize("summary, feasible", [
    (None, True),  # a result without a summary counts no violation
    ({}, True),
    ({"collapse": 0.9}, True),  # counts are truncated to integers
    ({"meltback": 2.7}, False),
    ({"choked_flow": True}, False),
    ({"condenser_overload": "3"}, False),
    ({"some_other_check": 5}, True),
])
def test_counts_read_from_the_summary(fake, summary, feasible):
    fake.rule = lambda inp: summary
    r = compute_safezone(LyophilizationInput(), (0.0, 0.5, 1.0), (1.0, 1.5, 1.0))
    assert r.feasible.tolist() == [[feasible]]
    assert r.metadata["feasible_fraction"] == float(feasible)


def test_count_that_is_not_a_number_stops_the_scan(fake):
    fake.rule = lambda inp: {"collapse": math.nan}
    with pytest.raises(ValueError, match="^cannot convert float NaN to integer$"):
        compute_safezone(LyophilizationInput(), (0.0, 0.5, 1.0), (1.0, 1.5, 1.0))


@pytest.mark.parametrize("T, P, parallel, message", [
    ((0.0, 1.0, 0.0), (5.0, 30.0, 0.5), 0, "Scan steps must be > 0; got T step 0.0, P step 0.5."),
    ((1.0, 0.0, 0.5), (5.0, 30.0, -1.0), -1, "Scan steps must be > 0; got T step 0.5, P step -1.0."),
    ((0.0, 0.0, 1.0), (5.0, 30.0, 0.5), -1, "Scan ranges must satisfy hi > lo; got T (0.0,0.0), P (5.0,30.0)."),
    ((1e-05, -40, 0.5), (30.0, 5.0, 0.5), 0, "Scan ranges must satisfy hi > lo; got T (1e-05,-40.0), P (30.0,5.0)."),
    ((-40.0, 0.0, 0.5), (5.0, 30.0, 0.5), -1, "parallel must be >= 0; got -1."),
    ((-40.0, 0.0, 0.5), (5.0, 30.0, 0.5), -2.7, "parallel must be >= 0; got -2."),
    ((-40.0, math.nan, 0.5), (5.0, 30.0, 0.5), 0,
     "Scan ranges must be finite numbers; got T (-40.0,nan,0.5), P (5.0,30.0,0.5)."),
    ((-40.0, 0.0, 0.5), (5.0, math.inf, 0.5), 0,
     "Scan ranges must be finite numbers; got T (-40.0,0.0,0.5), P (5.0,inf,0.5)."),
    ((0.0, 1e6, 1.0), (5.0, 30.0, 0.5), 0,
     "T_shelf_range and P_range give 1000001 x 51 grid points, 51000051 model runs; a scan makes at most 1000000."),
    ((-40.0, 0.0, 0.5), (5.0, 30.0, 0.5), 10_000, "parallel = 10000 exceeds the largest worker count, 1024."),
])
def test_scan_values_refused_before_any_run(fake, T, P, parallel, message):
    with pytest.raises(ValueError) as e:
        compute_safezone(LyophilizationInput(), T, P, True, parallel)
    assert str(e.value) == message
    assert fake.inputs == []


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"base": None}, TypeError, "base must be a LyophilizationInput, not NoneType"),
    ({"base": {}}, TypeError, "base must be a LyophilizationInput, not dict"),
    ({"T_shelf_range": (0.0, 1.0)}, TypeError,
     "T_shelf_range must be a sequence of three numbers (lo, hi, step); got 2 values"),
    ({"T_shelf_range": "abc"}, TypeError, "T_shelf_range must be a sequence of three numbers (lo, hi, step), not str"),
    ({"P_range": (0.0, "1", 0.5)}, TypeError, "P_range must be a real number, not str"),
    ({"P_range": None}, TypeError, "P_range must be a sequence of three numbers (lo, hi, step), not NoneType"),
    ({"parallel": "2"}, TypeError, "parallel must be an integer, not str"),
    ({"parallel": 2**70}, ValueError,
     "parallel = 1180591620717411303424 is out of range: an integer from -9223372036854775808 to 9223372036854775807 is due"),
])
def test_scan_argument_kinds(fake, kwargs, kind, message):
    args = {"base": LyophilizationInput(), "T_shelf_range": (0.0, 0.0, 0.0), **kwargs}
    with pytest.raises(kind) as e:
        compute_safezone(**args)
    assert str(e.value) == message
    assert fake.inputs == []


# ------------------------------------------------------------------ logger silencing


def test_loggers_silenced_per_run_and_restored(fake, logger_levels):
    compute_safezone(LyophilizationInput(), (0.0, 1.0, 1.0), (1.0, 1.5, 1.0))
    assert fake.levels == [(logging.CRITICAL, logging.CRITICAL)] * 2
    assert current_levels() == logger_levels


def test_failing_run_reaches_the_caller_and_levels_are_restored(fake, logger_levels):
    error = RuntimeError("the model failed")

    def rule(inp):
        if shelf_of(inp) == 1.0:
            raise error
        return {}

    fake.rule = rule
    with pytest.raises(RuntimeError) as e:
        compute_safezone(LyophilizationInput(), (0.0, 2.0, 1.0), (1.0, 1.5, 1.0))
    assert e.value is error
    assert [shelf_of(i) for i in fake.inputs] == [0.0, 1.0]  # later points are not run
    assert current_levels() == logger_levels


def test_silence_logging_guard(logger_levels):
    with safezone._silence_logging():
        assert current_levels() == (logging.CRITICAL, logging.CRITICAL)
    assert current_levels() == logger_levels
    with pytest.raises(KeyError):
        with safezone._silence_logging():
            raise KeyError("block")
    assert current_levels() == logger_levels


def test_nested_guards_restore_the_levels_only_when_the_last_one_ends(logger_levels):
    outer = safezone._silence_logging()
    with outer:
        with safezone._silence_logging():
            pass
        assert current_levels() == (logging.CRITICAL, logging.CRITICAL)
        outer.__exit__(None, None, None)  # a second exit of one guard counts once
        assert current_levels() == logger_levels
    assert current_levels() == logger_levels


SCANS = {
    "compute_safezone": lambda: compute_safezone(LyophilizationInput(), (0.0, 3.0, 1.0), (1.0, 3.0, 1.0)),
    "robust_safezone": lambda: robust_safezone(LyophilizationInput(), {"h_shelf": Distribution.uniform(10.0, 30.0)},
                                               3, (0.0, 1.0, 1.0), (1.0, 2.0, 1.0), seed=1),
}


@pytest.mark.parametrize("scan", list(SCANS))
def test_loggers_keep_their_levels_after_concurrent_scans(fake, logger_levels, scan):
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads change hands as often as they can
    try:
        errors = []

        def work():
            try:
                for _ in range(10):
                    SCANS[scan]()
            except BaseException as exc:  # noqa: BLE001 - reported below
                errors.append(exc)

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(switch)
    assert errors == []
    assert len(fake.levels) == 8 * 10 * 12 and set(fake.levels) == {(logging.CRITICAL, logging.CRITICAL)}
    assert current_levels() == logger_levels


def test_silence_logging_restores_when_raising_the_levels_fails(logger_levels):
    second = logging.getLogger(LOGGERS[1])

    def refuse(level):
        raise RuntimeError("no level change")

    second.setLevel = refuse
    try:
        with pytest.raises(RuntimeError, match="^no level change$"):
            with safezone._silence_logging():
                pass
        assert logging.getLogger(LOGGERS[0]).level == logger_levels[0]
    finally:
        del second.setLevel


# ------------------------------------------------------------------ process pools


def test_pooled_failure_reraises_the_first_failing_point_and_closes_the_pool(fake):
    def rule(inp):
        if shelf_of(inp) >= 1.0:
            raise KeyError(f"point {shelf_of(inp)} {pressure_of(inp)}")
        return {}

    fake.rule = rule
    with pytest.raises(KeyError) as e:
        compute_safezone(LyophilizationInput(), (0.0, 3.0, 1.0), (1.0, 3.0, 1.0), parallel=3)
    assert e.value.args == ("point 1.0 1.0",)
    assert no_pool_left()


def test_pooled_error_that_does_not_unpickle_arrives_as_runtime_error(fake):
    def rule(inp):
        raise Unpicklable(1, 2)

    fake.rule = rule
    with pytest.raises(RuntimeError) as e:
        compute_safezone(LyophilizationInput(), (0.0, 0.5, 1.0), (1.0, 1.5, 1.0), parallel=1)
    assert str(e.value) == f"{__name__}.Unpicklable: 1/2 (the worker's exception could not be pickled)"
    assert no_pool_left()


class PointWarning(UserWarning):
    """A warning of one run, naming its point."""


def warn_and_fail_at(shelf, pressure):
    """A rule that warns at every point (twice at the points of the second row) and fails at one point."""

    def rule(inp):
        T, P = shelf_of(inp), pressure_of(inp)
        warnings.warn(f"point {T} {P}", PointWarning)
        if T == 1.0:
            warnings.warn(f"second row at {P}")
        if (T, P) == (shelf, pressure):
            raise KeyError(f"point {T} {P}")
        return {}

    return rule


@pytest.mark.parametrize("fail_at", [None, (5.0, 3.0)])
def test_pooled_runs_warn_in_the_caller_as_the_serial_runs_do(fake, fail_at):
    fake.rule = warn_and_fail_at(*(fail_at or (None, None)))
    seen = []
    for parallel in (0, 2, 4):
        with warnings.catch_warnings(record=True) as log:
            warnings.simplefilter("always")
            try:
                compute_safezone(LyophilizationInput(), (0.0, 7.0, 1.0), (1.0, 4.0, 1.0), parallel=parallel)
                error = None
            except KeyError as exc:
                error = exc.args
        seen.append(([(w.category, str(w.message)) for w in log], error))
    serial = seen[0]
    assert len(serial[0]) == (23 + 4 if fail_at else 32 + 4)
    assert serial[0][:3] == [(PointWarning, "point 0.0 1.0"), (PointWarning, "point 0.0 2.0"),
                             (PointWarning, "point 0.0 3.0")]
    assert serial[1] == (("point 5.0 3.0",) if fail_at else None)
    assert seen[1] == serial and seen[2] == serial
    assert no_pool_left()


@pytest.mark.parametrize("parallel, start_seconds, T_range, pooled", [
    (1, 0.0, (0.0, 7.0, 1.0), False),  # one worker is never faster than the caller
    (2, 0.0, (0.0, 0.5, 1.0), False),  # one point
    (2, 10.0, (0.0, 7.0, 1.0), False),  # runs too short to pay for a pool that takes 10 s to start
    (2, 0.0, (0.0, 7.0, 1.0), True),
])
def test_a_pool_is_started_only_where_it_can_help(fake, pools, monkeypatch, parallel, start_seconds, T_range,
                                                  pooled):
    monkeypatch.setattr(safezone, "_POOL_START_SECONDS", start_seconds)
    r = compute_safezone(LyophilizationInput(), T_range, (1.0, 2.0, 1.0), parallel=parallel)
    assert r.metadata["parallel"] == parallel and len(fake.inputs) >= 1
    if not pooled:
        assert pools == [] and len(fake.inputs) == r.metadata["n_runs"]  # every run made here
    else:
        # the first run made here; the other 15 go out in blocks, fewer tasks than runs
        assert len(pools) == 1 and len(fake.inputs) == 1 and 2 <= pools[0].tasks < 15
    assert no_pool_left()


@pytest.mark.parametrize("args, kind, message", [
    ((), TypeError, "_worker_safezone_point() takes 4 positional arguments (base_dict, t_shelf, p_chamber, coarse); "
                    "got 0"),
    (([], -20.0, 10.0, True), TypeError, "base_dict must be a map, not list"),
])
def test_worker_arguments(args, kind, message):
    with pytest.raises(kind) as e:
        safezone._worker_safezone_point(*args)
    assert str(e.value) == message


# ------------------------------------------------------------------ the real process model


@pytest.fixture(scope="module")
def real_scans():
    """Two coarse scans of the real model, at two collapse temperatures, over
    pressures above the condenser's saturation pressure."""
    ranges = ((-45.0, -5.0, 5.0), (2.0, 30.0, 4.0))
    return {c: compute_safezone(LyophilizationInput(collapse_temperature=c), *ranges) for c in (-28.0, -34.0)}


def test_feasible_region_shrinks_as_the_collapse_temperature_falls(real_scans):
    warm, cold = real_scans[-28.0], real_scans[-34.0]
    assert not (cold.feasible & ~warm.feasible).any()  # a subset
    assert cold.feasible.sum() < warm.feasible.sum()
    high, low = dict(warm.collapse_boundary), dict(cold.collapse_boundary)
    assert all(p <= high.get(t, math.inf) for t, p in low.items())  # no boundary rises
    for t in set(high) - set(low):  # nor vanishes, but by dropping below the lowest pressure
        assert not cold.feasible[list(cold.T_grid).index(t), 0]
    # a band, not a half-plane: the coldest shelf has not dried by the end of its hold
    # at high pressure and collapses on the final ramp, where a warmer shelf is safe
    assert warm.feasible[0, 0] and not warm.feasible[0, -1] and warm.feasible[4, -1]


def test_nothing_is_feasible_at_or_below_the_condenser_saturation_pressure():
    base = LyophilizationInput()
    p_sat = PhaseEquilibrium.ice_saturation_pressure(base.condenser_temperature)
    r = compute_safezone(base, (-40.0, -10.0, 10.0), (0.25, 3.0, 0.25))
    low = r.P_grid <= p_sat
    assert low.any() and not r.feasible[:, low].any()
    assert r.feasible[:, ~low].any()
    assert r.condenser_boundary == []  # every row is overloaded already at its lowest pressure
    assert safezone._evaluate_point(base, -30.0, p_sat, True)["condenser_overload"] > 0


@pytest.mark.parametrize("parallel", [1, 3])
def test_pooled_scan_equals_the_serial_scan(parallel):
    base = LyophilizationInput(collapse_temperature=-30.0)
    ranges = ((-40.0, 0.0, 20.0), (0.5, 20.5, 10.0))
    serial = compute_safezone(base, *ranges)
    pooled = compute_safezone(base, *ranges, parallel=parallel)
    for name in ("T_grid", "P_grid", "feasible"):
        assert np.array_equal(getattr(pooled, name), getattr(serial, name)), name
    for name in ("collapse_boundary", "meltback_boundary", "choked_boundary", "condenser_boundary"):
        assert getattr(pooled, name) == getattr(serial, name), name
    assert pooled.metadata == {**serial.metadata, "parallel": parallel}
    assert serial.feasible.any() and not serial.feasible.all()
    assert no_pool_left()


SMALL_SCANS = [
    lambda base: compute_safezone(base, (-30.0, -10.0, 10.0), (10.0, 30.0, 10.0)),
    lambda base: robust_safezone(base, {"kv_scale": Distribution.uniform(0.9, 1.1)}, n_mc=2,
                                 T_shelf_range=(-30.0, -10.0, 10.0), P_range=(10.0, 30.0, 10.0), seed=1),
]


@pytest.mark.parametrize("scan", SMALL_SCANS)
def test_the_real_model_runs_a_scans_copies_without_validating_them_again(validations, scan):
    # the scan validates its record at its entry; each point's copy, changed only by validated assignments, is run
    # as it is (neither the model's run nor its safety checks validate it again)
    scan(LyophilizationInput(**COARSE))
    assert validations == []


@pytest.mark.parametrize("scan", SMALL_SCANS)
def test_a_model_whose_run_is_replaced_on_its_class_is_run_as_given(monkeypatch, scan):
    # a test double patched onto the real class (not a class put in its place) is what every point runs
    runs = []

    def run(self, pressure_fn=None):
        runs.append(self.inp.chamber_pressure_profile)
        return LyophilizationResult(metadata={"primary_safety_summary": {"collapse": 1}})

    monkeypatch.setattr(safezone.LyophilizationModel, "run", run)
    result = scan(LyophilizationInput(**COARSE))
    safe = result.feasible if isinstance(result, SafezoneResult) else result.feasible_probability
    assert len(runs) == safe.size * (1 if isinstance(result, SafezoneResult) else 2)
    assert not safe.any()


# ------------------------------------------------------------------ robust scan


class Steps:
    """A distribution whose ppf maps the uniform block to run numbers + 1 (1, 2, ...,
    n_mc along the last axis), whatever the draws; it records the blocks it got."""

    def __init__(self):
        self.calls = []

    def ppf(self, u):
        self.calls.append(u.copy())
        return np.broadcast_to(np.arange(1.0, u.shape[-1] + 1.0), u.shape)


class Recording:
    def __init__(self, dist):
        self.dist, self.calls = dist, []

    def ppf(self, u):
        self.calls.append(u.copy())
        return self.dist.ppf(u)


def test_probabilities_and_robust_boundary(fake):
    # safe runs (out of 100) per point; run m is safe when m + 1 <= the entry
    safe_runs = {0.0: [100, 100, 90, 100], 1.0: [50, 100, 100, 100], 2.0: [95, 95, 94, 100], 3.0: [100] * 4}
    P = [10.0, 20.0, 30.0, 40.0]
    fake.rule = lambda inp: {"collapse": int(inp.h_shelf > safe_runs[shelf_of(inp)][P.index(pressure_of(inp))])}
    r = robust_safezone(LyophilizationInput(), {"h_shelf": Steps()}, 100, (0.0, 3.0, 1.0), (10.0, 40.0, 10.0))
    assert np.array_equal(r.feasible_probability, np.array(list(safe_runs.values())) / 100)
    # row 1 is below 0.95 already at its lowest pressure: no point; 0.95 itself is robust
    assert r.robust_boundary == [(0.0, 20.0), (2.0, 20.0)]
    assert r.metadata["n_runs"] == 1600 and len(fake.inputs) == 1600


def test_draws_overrides_and_metadata(fake):
    a, b = Recording(Distribution.uniform(10.0, 30.0)), Recording(Distribution.normal(-30.0, 1.0))
    base = LyophilizationInput(formulation_name="robust")
    before = base.model_dump()
    fields = {"h_shelf": a, "collapse_temperature": b}
    r = robust_safezone(base, fields, 3, (-20.0, -10.0, 10.0), (5.0, 25.0, 10.0), True, 12, 0)
    u = np.random.default_rng(12).random((2, 3, 3, 2))
    assert np.array_equal(a.calls[0], u[..., 0]) and np.array_equal(b.calls[0], u[..., 1])
    assert len(a.calls) == len(b.calls) == 1
    h, c = a.dist.ppf(u[..., 0]).ravel(), b.dist.ppf(u[..., 1]).ravel()
    assert [(i.h_shelf, i.collapse_temperature) for i in fake.inputs] == list(zip(h, c))
    assert [(shelf_of(i), pressure_of(i)) for i in fake.inputs[:7]] == [
        (-20.0, 5.0)] * 3 + [(-20.0, 15.0)] * 3 + [(-20.0, 25.0)]
    assert r.metadata == {"n_runs": 18, "n_mc": 3, "seed": 12, "coarse": True, "robust_threshold": 0.95,
                          "parameter_fields": ["h_shelf", "collapse_temperature"], "formulation": "robust",
                          "parallel": 0}
    assert base.model_dump() == before and list(fields) == ["h_shelf", "collapse_temperature"]


def test_map_order_decides_the_slices(fake):
    d1, d2 = Distribution.uniform(10.0, 30.0), Distribution.uniform(-40.0, -20.0)
    runs = {}
    for fields in ({"h_shelf": d1, "collapse_temperature": d2}, {"collapse_temperature": d2, "h_shelf": d1}):
        fake.inputs.clear()
        robust_safezone(LyophilizationInput(), fields, 2, (0.0, 0.5, 1.0), (5.0, 5.5, 1.0), seed=3)
        runs[tuple(fields)] = [(i.h_shelf, i.collapse_temperature) for i in fake.inputs]
    first, second = runs.values()
    u = np.random.default_rng(3).random((1, 1, 2, 2))
    assert first == list(zip(d1.ppf(u[..., 0]).ravel(), d2.ppf(u[..., 1]).ravel()))
    assert second == list(zip(d1.ppf(u[..., 1]).ravel(), d2.ppf(u[..., 0]).ravel()))


def test_counts_seed_and_workers_are_truncated(fake):
    r = robust_safezone(LyophilizationInput(), {"h_shelf": Distribution.uniform(10.0, 30.0)}, 2.7,
                        (0.0, 0.5, 1.0), (5.0, 5.5, 1.0), seed=3.9, parallel=0.5)
    assert (r.metadata["n_mc"], r.metadata["seed"], r.metadata["parallel"]) == (2, 3, 0)
    again = robust_safezone(LyophilizationInput(), {"h_shelf": Distribution.uniform(10.0, 30.0)}, 2,
                            (0.0, 0.5, 1.0), (5.0, 5.5, 1.0), seed=3)
    assert [i.h_shelf for i in fake.inputs[:2]] == [i.h_shelf for i in fake.inputs[2:]]
    assert again.metadata["seed"] == 3


def test_override_goes_through_the_record_validation(fake):
    with pytest.raises(ValueError) as e:
        robust_safezone(LyophilizationInput(), {"h_shelf": Distribution.uniform(-2.0, -1.0)}, 2, (0.0, 0.5, 1.0),
                        (5.0, 5.5, 1.0))
    assert type(e.value).__name__ == "ValidationError"
    assert "h_shelf" in str(e.value) and "greater than 0" in str(e.value)
    assert fake.inputs == []


@pytest.mark.parametrize("parallel", [0, 2])
def test_unknown_field_stops_the_scan_before_any_model(fake, parallel):
    fields = {"h_shelf": Distribution.uniform(10.0, 30.0), "no_such_field\ud800": Distribution.uniform(0.0, 1.0)}
    with pytest.raises(ValueError) as e:
        robust_safezone(LyophilizationInput(), fields, 2, (0.0, 1.0, 1.0), (5.0, 5.5, 1.0), parallel=parallel)
    assert str(e.value) == "Unknown robust parameter 'no_such_field\ud800'."
    assert fake.inputs == []
    assert no_pool_left()


def test_coarse_settings_replace_an_override(fake):
    class Const:
        def ppf(self, u):
            return np.full(u.shape, 77.0)

    for coarse, dt_max in ((True, COARSE["dt_max"]), (False, 77.0)):
        fake.inputs.clear()
        robust_safezone(LyophilizationInput(), {"dt_max": Const()}, 1, (0.0, 0.5, 1.0), (5.0, 5.5, 1.0),
                        coarse=coarse)
        assert [i.dt_max for i in fake.inputs] == [dt_max]


@pytest.mark.parametrize("kwargs, message", [
    ({"n_mc": 0, "parameter_distributions": {}}, "n_mc must be > 0; got 0."),
    ({"n_mc": -3}, "n_mc must be > 0; got -3."),
    ({"n_mc": 5, "parameter_distributions": {}, "T_shelf_range": (0.0, 0.0, 1.0)},
     "parameter_distributions must declare at least one field."),
    ({"T_shelf_range": (0.0, 0.0, 1.0)}, "Scan ranges must satisfy lo < hi with positive steps."),
    ({"P_range": (5.0, 30.0, 0.0)}, "Scan ranges must satisfy lo < hi with positive steps."),
    ({"T_shelf_range": (0.0, -1.0, 1.0), "parallel": -1}, "Scan ranges must satisfy lo < hi with positive steps."),
    ({"parallel": -1}, "parallel must be >= 0; got -1."),
    ({"P_range": (5.0, math.nan, 5.0)}, "Scan ranges must be finite numbers; got T (-40.0,0.0,2.0), P (5.0,nan,5.0)."),
    ({"n_mc": 10**12}, "n_mc = 1000000000000 exceeds the largest scan, 1000000 model runs."),
    ({"n_mc": 10_000},
     "T_shelf_range and P_range give 21 x 6 grid points, 1260000 model runs; a scan makes at most 1000000."),
    ({"n_mc": 1000, "parameter_distributions": {f"f{k}": None for k in range(200)}},
     "parameter_distributions declares 200 fields for 126000 model runs, 25200000 draws; a robust scan draws at "
     "most 20000000."),
    ({"parallel": 2**32 + 12}, "parallel = 4294967308 exceeds the largest worker count, 1024."),
])
def test_robust_values_refused_before_any_draw(fake, kwargs, message):
    dist = Recording(Distribution.uniform(10.0, 30.0))
    args = {"base": LyophilizationInput(), "parameter_distributions": {"h_shelf": dist}, **kwargs}
    with pytest.raises(ValueError) as e:
        robust_safezone(**args)
    assert str(e.value) == message
    assert dist.calls == [] and fake.inputs == []


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"base": None}, TypeError, "base must be a LyophilizationInput, not NoneType"),
    ({"parameter_distributions": [("h_shelf", None)]}, TypeError, "parameter_distributions must be a map, not list"),
    ({"n_mc": "3"}, TypeError, "n_mc must be an integer, not str"),
    ({"T_shelf_range": [0.0, 1.0, 2.0, 3.0]}, TypeError,
     "T_shelf_range must be a sequence of three numbers (lo, hi, step); got 4 values"),
    ({"seed": "x"}, TypeError, "seed must be an integer or None, not str"),
    ({"parallel": None}, TypeError, "parallel must be an integer, not NoneType"),
])
def test_robust_argument_kinds(fake, kwargs, kind, message):
    args = {"base": LyophilizationInput(), "parameter_distributions": {}, "n_mc": 0, **kwargs}
    with pytest.raises(kind) as e:
        robust_safezone(**args)
    assert str(e.value) == message


def test_distribution_without_ppf_is_found_after_the_fields_before_it(fake):
    first = Recording(Distribution.uniform(10.0, 30.0))
    with pytest.raises(ValueError) as e:
        robust_safezone(LyophilizationInput(), {"h_shelf": first, "dt_max\x00": object()}, 2, (0.0, 0.5, 1.0),
                        (5.0, 5.5, 1.0))
    assert str(e.value) == ("Distribution for 'dt_max\x00' must expose ppf "
                            "(use velanor.analysis.uncertainty.Distribution).")
    assert len(first.calls) == 1 and fake.inputs == []


class BadPpf:
    def __init__(self, out):
        self.out = out

    def ppf(self, u):
        if isinstance(self.out, Exception):
            raise self.out
        return self.out(u)


@pytest.mark.parametrize("dist, kind, message", [
    (BadPpf(ZeroDivisionError("ppf failed")), ZeroDivisionError, "ppf failed"),
    (BadPpf(lambda u: u[..., 0]), ValueError,
     "The ppf of the distribution for 'h_shelf' returned values of shape (2, 1) for uniforms of shape (2, 1, 3); it "
     "must return one value per uniform, in the same shape."),
    (BadPpf(lambda u: np.full(u.shape, "x").tolist()), ValueError,
     "parameter_distributions['h_shelf'].ppf(u): could not convert string to float: 'x'"),
])
def test_failing_ppf_stops_the_scan_before_any_run(fake, dist, kind, message):
    with pytest.raises(kind) as e:
        robust_safezone(LyophilizationInput(), {"h_shelf": dist}, 3, (0.0, 1.0, 1.0), (5.0, 5.5, 1.0))
    assert str(e.value) == message
    assert fake.inputs == []


def test_robust_pooled_scan_equals_the_serial_scan():
    base = LyophilizationInput(collapse_temperature=-30.0)
    fields = {"h_shelf": Distribution.normal(20.0, 4.0), "collapse_temperature": Distribution.uniform(-33.0, -27.0)}
    args = (fields, 4, (-30.0, -10.0, 10.0), (5.0, 25.0, 10.0), True, 2024)
    serial = robust_safezone(base, *args, 0)
    pooled = robust_safezone(base, *args, 2)
    assert np.array_equal(pooled.T_grid, serial.T_grid) and np.array_equal(pooled.P_grid, serial.P_grid)
    assert np.array_equal(pooled.feasible_probability, serial.feasible_probability)
    assert pooled.robust_boundary == serial.robust_boundary
    assert pooled.metadata == {**serial.metadata, "parallel": 2}
    p = serial.feasible_probability
    assert ((p > 0.0) & (p < 1.0)).any()  # the draws matter somewhere
    assert no_pool_left()
