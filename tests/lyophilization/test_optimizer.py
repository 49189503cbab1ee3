"""Cycle optimiser: the constraint grammar, the settings, one trial on a stand-in of the
process model, the study's verdicts, and seeded studies of the real process model."""

import dataclasses
import logging
import re

import numpy as np
import optuna
import pytest
from optuna.trial import FixedTrial

from velanor.config.pharma_schemas import LyophilizationInput, LyophilizationResult
from velanor.suites.pharma.lyophilization import energy, optimizer
from velanor.suites.pharma.lyophilization.models import LyophilizationModel
from velanor.suites.pharma.lyophilization.optimizer import (
    LyophilizationOptimizer,
    OptimizationError,
    OptimizationResult,
)
from coarse_settings import COARSE

LOGGER = "velanor.suites.pharma.lyophilization.optimizer"
DEFAULT = "max_T_product < collapse_T"
SYNTAX = "Supported syntax: 'max_T_product < collapse_T' or 'max_T_product < <value>degC'."
PARAMS = {"h_shelf": 33.0, "chamber_pressure": 12.0, "secondary_T": 25.0, "ramp_minutes": 600.0}

optuna.logging.set_verbosity(optuna.logging.WARNING)


def run_result(peak=-40.0, total=100_000.0, primary_end=None):
    """A run whose peak product temperature and cycle time are given (finished
    unless a primary-drying end of 0 says the ice was not all sublimed)."""
    t = np.array([0.0, 0.4 * total, total])
    return LyophilizationResult(
        time=t, T_front=np.full(3, peak), T_bottom=np.full(3, peak), X_front=np.array([0.0, 4e-3, 4e-3]),
        sublimation_rate=np.zeros(3), chamber_pressure_actual=np.full(3, 10.0),
        residual_moisture_profile=np.array([0.2, 0.2, 0.01]),
        primary_drying_end_time=0.4 * total if primary_end is None else primary_end,
        secondary_drying_end_time=total, total_cycle_time=total, max_product_temperature=peak)


@pytest.fixture
def stand_in(monkeypatch):
    """The optimiser's process model replaced by a stand-in: `outcome(inp)` gives the
    result of a run (or raises); every input it is built from is kept in `inputs`."""

    class StandIn:
        inputs = []
        outcome = staticmethod(lambda inp: run_result(total=1000.0 * inp.h_shelf))

        def __init__(self, inp):
            StandIn.inputs.append(inp)
            self.inp = inp

        def run(self):
            return StandIn.outcome(self.inp)

    monkeypatch.setattr(optimizer, "LyophilizationModel", StandIn)
    return StandIn


# ------------------------------------------------------------------ module


def test_public_names_error_kind_and_logger():
    assert optimizer.__all__ == ("LyophilizationOptimizer", "OptimizationResult", "OptimizationError")
    assert issubclass(OptimizationError, RuntimeError)
    assert OptimizationError.__doc__ == "Raised when optimization fails (e.g. all trials infeasible)."
    assert optimizer.logger is logging.getLogger(LOGGER) and optimizer.logger.handlers == []
    assert [f.name for f in dataclasses.fields(OptimizationResult)] == [
        "best_params", "best_value", "study", "n_trials", "n_pruned", "metadata"]
    a, b = OptimizationResult({}, None), OptimizationResult({}, None)
    assert (a.study, a.n_trials, a.n_pruned, a.metadata) == (None, 0, 0, {}) and a.metadata is not b.metadata


# ------------------------------------------------------------------ constraint grammar


@pytest.mark.parametrize(
    "constraint, limit",
    [
        (None, None),
        (DEFAULT, None),
        ("  max_T_product < collapse_T \t", None),
        ("max_T_product < -30", -30.0),
        ("max_T_product < -30degC", -30.0),
        ("max_T_product < -30 degC", -30.0),
        ("max_T_product < -30°C", -30.0),
        ("max_T_product < -30 °C", -30.0),
        ("  max_T_product <  -25.5  ", -25.5),
        ("max_T_product < -40 < -30", -30.0),
    ],
)
def test_constraint_grammar(constraint, limit):
    assert LyophilizationOptimizer._parse_constraint(constraint) == limit
    opt = LyophilizationOptimizer(LyophilizationInput(), constraint=constraint)
    assert opt._max_t_product == limit
    assert opt.constraint is constraint  # stored as given, blanks and all


@pytest.mark.parametrize(
    "constraint, reading_failed",
    [
        ("max_T_product<-30", False),
        ("max_T_product <-30", False),
        ("max_T_product< -30", False),
        ("T_product < -30", False),
        ("", False),
        ("  min_T_product < -30 ", False),
        ("max_T_product < collapse", True),
        ("max_T_product < -30 K", True),
        ("max_T_product < ", False),  # stripped, the blank after "<" is gone
        # a limit that is not a finite number would silently disable the constraint
        ("max_T_product < nan", True),
        ("max_T_product < inf", True),
        ("max_T_product < -Infinity degC", True),
        ("max_T_product < 1e400", True),
    ],
)
def test_invalid_constraint(constraint, reading_failed):
    message = f"Invalid constraint '{constraint}'. {SYNTAX}"
    for attempt in (lambda: LyophilizationOptimizer._parse_constraint(constraint),
                    lambda: LyophilizationOptimizer(LyophilizationInput(), constraint=constraint)):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$") as err:
            attempt()
        if reading_failed:
            assert type(err.value.__cause__) is ValueError
        else:
            assert err.value.__cause__ is None


def test_unreadable_limit_carries_the_reading_failure():
    with pytest.raises(ValueError) as err:
        LyophilizationOptimizer._parse_constraint("max_T_product < warm degC")
    # the unit is removed after the blanks are stripped
    assert str(err.value.__cause__) == "could not convert string to float: 'warm '"


# ------------------------------------------------------------------ settings


def test_settings_are_stored():
    base = LyophilizationInput()
    opt = LyophilizationOptimizer(base, "min_energy", " max_T_product < -33 ", 50.0, rtol=1, atol=True)
    assert opt.base is base
    assert (opt.objective, opt.constraint, opt._max_t_product) == ("min_energy", " max_T_product < -33 ", -33.0)
    assert type(opt.n_trials) is int and opt.n_trials == 50
    assert (type(opt.rtol), opt.rtol, type(opt.atol), opt.atol) == (float, 1.0, float, 1.0)
    defaults = LyophilizationOptimizer(base)
    assert (defaults.objective, defaults.constraint, defaults.n_trials, defaults.rtol, defaults.atol) == (
        "min_cycle_time", DEFAULT, 200, 1e-6, 1e-9)
    assert LyophilizationOptimizer._VALID_OBJECTIVES == {"min_cycle_time", "min_energy"}


@pytest.mark.parametrize(
    "kwargs, kind, message",
    [
        ({"base_config": None}, TypeError, "base_config must be a LyophilizationInput, not NoneType"),
        ({"constraint": 5}, TypeError, "constraint must be a str or None, not int"),
        ({"constraint": b"max_T_product < -30"}, TypeError, "constraint must be a str or None, not bytes"),
        ({"n_trials": "40"}, TypeError, "n_trials must be an integer, not str"),
        ({"n_trials": None}, TypeError, "n_trials must be an integer, not NoneType"),
        ({"rtol": "tight"}, TypeError, "rtol must be a real number, not str"),
        ({"atol": None}, TypeError, "atol must be a real number, not NoneType"),
        ({"objective": "fastest"}, ValueError, "Unknown objective 'fastest'. Supported: ['min_cycle_time', 'min_energy']."),
        ({"objective": None}, ValueError, "Unknown objective 'None'. Supported: ['min_cycle_time', 'min_energy']."),
        # the objective is tested before the constraint
        ({"objective": "MIN_ENERGY", "constraint": "T < 0"}, ValueError,
         "Unknown objective 'MIN_ENERGY'. Supported: ['min_cycle_time', 'min_energy']."),
        ({"n_trials": 0}, ValueError, "n_trials must lie between 1 and 100000; got 0."),
        ({"n_trials": -3.9}, ValueError, "n_trials must lie between 1 and 100000; got -3."),
        ({"n_trials": 2**32 + 12}, ValueError, "n_trials must lie between 1 and 100000; got 4294967308."),
        ({"n_trials": 10**30}, ValueError, f"n_trials must lie between 1 and 100000; got {10**30}."),
        ({"n_trials": float("nan")}, ValueError, "n_trials must be a finite number of trials; got nan."),
        ({"n_trials": float("inf")}, ValueError, "n_trials must be a finite number of trials; got inf."),
    ],
)
def test_refused_settings_store_nothing(kwargs, kind, message):
    args = {"base_config": LyophilizationInput(), **kwargs}
    opt = LyophilizationOptimizer.__new__(LyophilizationOptimizer)
    with pytest.raises(kind, match=f"^{re.escape(message)}$"):
        opt.__init__(**args)
    assert vars(opt) == {}


def test_parse_constraint_refuses_non_text():
    with pytest.raises(TypeError, match=r"^constraint must be a str or None, not float$"):
        LyophilizationOptimizer._parse_constraint(-30.0)


# ------------------------------------------------------------------ one trial


@pytest.mark.parametrize(
    "profile, ramp, expected",
    [
        ([(0.0, -40.0), (600.0, -20.0), (1200.0, 20.0)], 600.0,
         [(0.0, -40.0), (600.0, -20.0), (600.0, 25.0), (601.0, 25.0)]),
        ([(0.0, -40.0), (60.0, -25.0), (1800.0, -25.0)], 300.0, [(0.0, -40.0), (60.0, -25.0), (300.0, 25.0), (301.0, 25.0)]),
        ([(700.0, -40.0), (900.0, -10.0)], 600.0, [(600.0, 25.0), (601.0, 25.0)]),
    ],
)
def test_trial_writes_its_settings_on_a_copy(stand_in, profile, ramp, expected):
    base = LyophilizationInput(shelf_temperature_profile=profile, chamber_pressure_profile=[(0.0, 8.0), (60.0, 9.0)])
    before = base.model_dump()
    opt = LyophilizationOptimizer(base)
    value = opt._objective(FixedTrial({**PARAMS, "ramp_minutes": ramp}))
    (copy,) = stand_in.inputs
    assert copy is not base and base.model_dump() == before
    assert copy.shelf_temperature_profile == expected
    assert copy.h_shelf == 33.0 and copy.chamber_pressure_profile == [(0.0, 12.0)]
    changed = {k for k, v in copy.model_dump().items() if v != before[k]}
    assert changed == {"h_shelf", "chamber_pressure_profile", "shelf_temperature_profile"}
    assert value == 33_000.0  # the stand-in's total cycle time, s


@pytest.mark.parametrize(
    "constraint, peak, scored",
    [
        (DEFAULT, -32.0, True),  # the input's collapse temperature; a peak equal to the limit is feasible
        (DEFAULT, -31.99, False),
        (None, -31.99, False),
        ("max_T_product < -35 degC", -35.0, True),
        ("max_T_product < -35 degC", -34.99, False),
        ("max_T_product < 0", -1.0, True),
    ],
)
def test_trial_prunes_a_peak_above_the_limit_silently(stand_in, caplog, constraint, peak, scored):
    stand_in.outcome = staticmethod(lambda inp: run_result(peak=peak, total=5000.0))
    opt = LyophilizationOptimizer(LyophilizationInput(collapse_temperature=-32.0), constraint=constraint)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        if scored:
            assert opt._objective(FixedTrial(PARAMS)) == 5000.0
        else:
            with pytest.raises(optuna.TrialPruned) as err:
                opt._objective(FixedTrial(PARAMS))
            assert err.value.__cause__ is None
    assert [r for r in caplog.records if r.name == LOGGER] == []


def failing(error):
    def outcome(inp):
        raise error
    return outcome


@pytest.mark.parametrize(
    "outcome, logged, cause_kind",
    [
        (failing(RuntimeError("the front balance has no finite solution")),
         "Trial failed: the front balance has no finite solution", RuntimeError),
        (failing(ValueError("dt_max too large")), "Trial failed: dt_max too large", ValueError),
        # a peak that is not a number would pass any comparison with the limit
        (lambda inp: run_result(peak=float("nan")),
         "Trial failed: the run's peak product temperature is not finite: nan degC", ValueError),
        # a run that never finished primary drying has no cycle time to score
        (lambda inp: run_result(total=720_000.0, primary_end=0.0),
         "Trial failed: primary drying did not finish within max_cycle_time_h = 200.0 h", ValueError),
    ],
)
def test_failed_run_is_logged_once_and_pruned(stand_in, caplog, outcome, logged, cause_kind):
    stand_in.outcome = staticmethod(outcome)
    opt = LyophilizationOptimizer(LyophilizationInput())
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(optuna.TrialPruned) as err:
            opt._objective(FixedTrial(PARAMS))
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [(r.levelno, r.getMessage()) for r in records] == [(logging.WARNING, logged)]
    assert type(err.value.__cause__) is cause_kind


@pytest.mark.parametrize("signal", [KeyboardInterrupt, SystemExit])
def test_interrupt_of_a_run_is_not_pruned(stand_in, caplog, signal):
    stand_in.outcome = staticmethod(failing(signal()))
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(signal):
        LyophilizationOptimizer(LyophilizationInput())._objective(FixedTrial(PARAMS))
    assert [r for r in caplog.records if r.name == LOGGER] == []


def test_energy_trial_scores_the_energy_of_one_vial(stand_in, monkeypatch):
    seen = []

    def fake_energy(result, inp):
        seen.append((result.total_cycle_time, inp.h_shelf))
        return energy.EnergyReport(0.25, 0.1, 0.0, 0.1, 0.05, 0.0375, 0.1)

    monkeypatch.setattr(energy, "batch_energy", fake_energy)
    opt = LyophilizationOptimizer(LyophilizationInput(), objective="min_energy")
    trial = FixedTrial(PARAMS)
    assert opt._objective(trial) == 0.25
    assert seen == [(33_000.0, 33.0)]
    assert trial.user_attrs == {"total_cycle_time_s": 33_000.0}


# ------------------------------------------------------------------ the study


def test_study_of_failed_runs_names_them_and_chains_the_last(stand_in):
    count = iter(range(1, 100))

    def outcome(inp):
        raise RuntimeError(f"run {next(count)} failed")

    stand_in.outcome = staticmethod(outcome)
    with pytest.raises(OptimizationError, match=r"^All 3 trials failed with an error\.$") as err:
        LyophilizationOptimizer(LyophilizationInput(), n_trials=3).run()
    assert isinstance(err.value, RuntimeError)
    assert type(err.value.__cause__) is RuntimeError and str(err.value.__cause__) == "run 3 failed"


def test_study_without_a_feasible_trial_asks_to_relax_the_constraint(stand_in):
    # the first trial fails, the others run too hot: not every trial failed with an error
    count = iter(range(100))

    def outcome(inp):
        if next(count) == 0:
            raise RuntimeError("solver failed")
        return run_result(peak=0.0)

    stand_in.outcome = staticmethod(outcome)
    for constraint, shown in ((None, "None"), (" max_T_product < -40 ", " max_T_product < -40 ")):
        count = iter(range(100))
        message = (f"No feasible trial found in 4 trials \u2014 relax the constraint '{shown}' or widen the "
                   "decision space.")
        with pytest.raises(OptimizationError, match=f"^{re.escape(message)}$") as err:
            LyophilizationOptimizer(LyophilizationInput(), constraint=constraint, n_trials=4).run()
        assert err.value.__cause__ is None


def test_study_counts_failed_and_hot_runs_apart(stand_in):
    # h_shelf above 45 fails, above 30 runs too hot, the rest is scored by h_shelf
    def outcome(inp):
        if inp.h_shelf > 45.0:
            raise RuntimeError("diverged")
        return run_result(peak=-20.0 if inp.h_shelf > 30.0 else -40.0, total=1000.0 * inp.h_shelf)

    stand_in.outcome = staticmethod(outcome)
    opt = LyophilizationOptimizer(LyophilizationInput(), n_trials=12)
    result = opt.run()
    h = [t.params["h_shelf"] for t in result.study.trials]
    n_failed = sum(x > 45.0 for x in h)
    n_hot = sum(30.0 < x <= 45.0 for x in h)
    assert n_failed > 0 and n_hot > 0 and n_failed + n_hot < 12
    best = min(x for x in h if x <= 30.0)
    assert isinstance(result, OptimizationResult)
    assert (result.n_trials, result.n_pruned) == (12, n_failed + n_hot)
    assert result.best_value == pytest.approx(1000.0 * best, rel=1e-15)
    assert result.best_params == result.study.best_params and result.best_params["h_shelf"] == best
    assert list(result.metadata.items()) == [
        ("objective", "min_cycle_time"), ("constraint", DEFAULT), ("n_trials", 12), ("n_pruned", n_failed + n_hot),
        ("best_value", round(1000.0 * best, 4)), ("best_value_units", "s"),
        ("best_cycle_time_h", round(1000.0 * best / 3600.0, 2)), ("n_failed", n_failed)]
    # each run is a new study from the same seeded sampler
    again = opt.run()
    assert again.study is not result.study and again.metadata == result.metadata
    assert [t.params for t in again.study.trials] == [t.params for t in result.study.trials]


def test_scoring_error_ends_the_study(stand_in, monkeypatch):
    def broken(result, inp):
        raise ZeroDivisionError("no vials")

    monkeypatch.setattr(energy, "batch_energy", broken)
    with pytest.raises(ZeroDivisionError, match="^no vials$"):
        LyophilizationOptimizer(LyophilizationInput(), objective="min_energy", n_trials=5).run()
    assert len(stand_in.inputs) == 1


# ------------------------------------------------------------------ the real process model


def test_optimised_cycle_is_shorter_and_respects_the_limit():
    base = LyophilizationInput()
    start = LyophilizationModel(base).run()
    result = LyophilizationOptimizer(base, n_trials=40).run()
    assert result.best_value < start.total_cycle_time
    assert 0 < result.n_pruned < 40 and result.metadata["n_failed"] == 0
    # the best cycle, run again, ends when the study says and stays below the collapse temperature
    opt = LyophilizationOptimizer(base, n_trials=40)
    assert opt._objective(FixedTrial(result.best_params)) == result.best_value
    # the same seeded study, whatever the stored tolerances
    again = LyophilizationOptimizer(base, n_trials=40, rtol=1e-2, atol=1.0).run()
    assert [(t.params, t.value, t.state) for t in again.study.trials] == [
        (t.params, t.value, t.state) for t in result.study.trials]
    assert again.best_value == result.best_value


def test_few_trials_find_no_feasible_cycle_of_the_defaults():
    message = (f"No feasible trial found in 12 trials \u2014 relax the constraint '{DEFAULT}' or widen the decision "
               "space.")
    with pytest.raises(OptimizationError, match=f"^{re.escape(message)}$"):
        LyophilizationOptimizer(LyophilizationInput(), n_trials=12).run()


def test_least_energy_cycle_of_the_real_model():
    base = LyophilizationInput(**COARSE)
    result = LyophilizationOptimizer(base, "min_energy", "max_T_product < -20", n_trials=6).run()
    best = result.study.best_trial
    copy_trial = FixedTrial(result.best_params)
    opt = LyophilizationOptimizer(base, "min_energy", "max_T_product < -20")
    assert opt._objective(copy_trial) == result.best_value
    assert result.metadata["best_value_units"] == "kWh"
    assert result.metadata["best_value"] == round(result.best_value, 4)
    assert result.metadata["best_cycle_time_h"] == round(best.user_attrs["total_cycle_time_s"] / 3600.0, 2)
    assert copy_trial.user_attrs["total_cycle_time_s"] == best.user_attrs["total_cycle_time_s"]
