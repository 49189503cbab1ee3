"""Furnace design search over excess air and heat recovery (FurnaceOptimizer, optimize_furnace)."""

import sys
import types

import pytest

from velanor._args import ZeroDivisorError
from velanor.suites.thermal.furnace import optimize as opt
from velanor.suites.thermal.furnace.budget import furnace_design
from velanor.suites.thermal.furnace.models import FurnaceDesignInput, FurnaceDesignResult
from velanor.suites.thermal.furnace.optimize import FurnaceOptimizer, optimize_furnace

from furnace_inputs import design, no_warnings  # noqa: F401 (the fixture is used by pytestmark)

KEYS = ["best_efficiency_pct", "base_efficiency_pct", "best_params", "n_trials", "best_result"]


pytestmark = pytest.mark.usefixtures("no_warnings")


@pytest.fixture
def designs(monkeypatch):
    """Records the (excess_air_ratio, include_heat_recovery, heat_recovery_type) of every design evaluated."""
    seen = []

    def recording(candidate):
        seen.append((candidate.excess_air_ratio, candidate.include_heat_recovery, candidate.heat_recovery_type))
        return furnace_design(candidate)

    monkeypatch.setattr(opt, "furnace_design", recording)
    return seen


def effective(inp):
    """Effective efficiency of a design by hand, %: thermal efficiency plus the recovered share of the fuel."""
    r = furnace_design(inp)
    return r.thermal_efficiency + (0.0 if r.recovery_heat is None else r.recovery_heat / r.fuel_input_kw * 100.0)


def test_the_search_scores_its_trials_and_reports_the_best(designs):
    inp = design(excess_air_ratio=1.25, heat_recovery_type="recuperator")
    out = FurnaceOptimizer(inp).optimize(n_trials=6, seed=3)
    assert list(out) == KEYS
    trials, best, base = designs[:6], designs[6], designs[7]
    assert len(designs) == 8  # one per trial, the best candidate, the start design
    assert trials[0] == (1.25, False, "recuperator")  # the start design is the first trial
    for alpha, recovery, kind in trials:
        assert 1.05 <= alpha <= 1.3 and type(recovery) is bool
        assert kind == ("air_preheater" if recovery else "recuperator")
    params = out["best_params"]
    assert list(params) == ["excess_air_ratio", "include_heat_recovery"]
    assert best == (params["excess_air_ratio"], params["include_heat_recovery"],
                    "air_preheater" if params["include_heat_recovery"] else None)
    assert base == (1.25, False, "recuperator")
    scores = [effective(design(excess_air_ratio=a, include_heat_recovery=r, heat_recovery_type=k))
              for a, r, k in trials]
    assert out["n_trials"] == scores.index(max(scores)) and type(out["n_trials"]) is int
    assert out["best_efficiency_pct"] == max(scores)
    assert out["base_efficiency_pct"] == effective(inp)
    assert type(out["best_result"]) is FurnaceDesignResult
    assert out["best_result"] == furnace_design(design(excess_air_ratio=params["excess_air_ratio"],
                                                       include_heat_recovery=params["include_heat_recovery"],
                                                       heat_recovery_type=best[2]))


def test_a_seeded_search_is_reproducible_and_the_input_is_unchanged():
    inp = design()
    before = inp.model_dump()
    first = FurnaceOptimizer(inp).optimize(n_trials=8, seed=11)
    again = FurnaceOptimizer(inp).optimize(n_trials=8, seed=11)
    assert first == again
    assert inp.model_dump() == before
    assert optimize_furnace(inp, n_trials=8) == FurnaceOptimizer(inp).optimize("max_efficiency", 8, 42)


def test_the_search_finds_recovery_and_less_air():
    out = optimize_furnace(design(), n_trials=25)
    assert out["best_params"]["include_heat_recovery"] is True
    assert out["best_params"]["excess_air_ratio"] < 1.1  # efficiency rises as the excess air falls
    assert out["best_efficiency_pct"] > out["base_efficiency_pct"] + 5.0
    assert out["best_result"].recovery_heat > 0.0


@pytest.mark.parametrize("start", [
    {"excess_air_ratio": 1.05},
    {"excess_air_ratio": 1.05, "include_heat_recovery": True},
    {"excess_air_ratio": 1.3, "include_heat_recovery": True, "heat_recovery_type": "air_preheater"},
    {"excess_air_ratio": 1.17, "heat_recovery_type": None},
])
@pytest.mark.parametrize("n_trials", [1, 4])
def test_the_best_is_never_worse_than_a_start_in_the_search_range(start, n_trials):
    out = FurnaceOptimizer(design(**start)).optimize(n_trials=n_trials, seed=5)
    assert out["best_efficiency_pct"] >= out["base_efficiency_pct"]
    if n_trials == 1:  # the only trial is the start itself, and it is the best
        assert out["n_trials"] == 0
        assert out["best_params"] == {"excess_air_ratio": start["excess_air_ratio"],
                                      "include_heat_recovery": start.get("include_heat_recovery", False)}
        assert out["best_efficiency_pct"] == out["base_efficiency_pct"]


def test_a_start_outside_the_search_range_may_beat_the_best():
    out = FurnaceOptimizer(design(excess_air_ratio=1.0, include_heat_recovery=True)).optimize(n_trials=3)
    assert out["base_efficiency_pct"] > out["best_efficiency_pct"]


def test_failing_trials_score_low_and_never_win(monkeypatch):
    failed = []

    def picky(candidate):  # designs with much air fail
        if candidate.excess_air_ratio > 1.12:
            failed.append(candidate.excess_air_ratio)
            raise ValueError("too much air")
        return furnace_design(candidate)

    monkeypatch.setattr(opt, "furnace_design", picky)
    out = FurnaceOptimizer(design(excess_air_ratio=1.1)).optimize(n_trials=12, seed=1)
    assert failed and out["best_params"]["excess_air_ratio"] <= 1.12 and out["best_efficiency_pct"] > 0.0
    with pytest.raises(ValueError, match="^too much air$"):  # a start whose design fails: its score is not guarded
        FurnaceOptimizer(design(excess_air_ratio=1.2)).optimize(n_trials=12, seed=1)


def test_a_failed_trial_scores_minus_1e9(monkeypatch):
    calls = []

    def fails_in_the_trials(candidate):
        calls.append(candidate)
        if len(calls) <= 3:
            raise ArithmeticError("trial design failed")
        return furnace_design(candidate)

    monkeypatch.setattr(opt, "furnace_design", fails_in_the_trials)
    out = optimize_furnace(design(), n_trials=3)
    assert out["best_efficiency_pct"] == -1e9 and out["n_trials"] == 0
    assert out["base_efficiency_pct"] == effective(design())


def test_when_every_trial_fails_the_best_design_fails_again(monkeypatch):
    def broken(candidate):
        raise RuntimeError("no design")

    monkeypatch.setattr(opt, "furnace_design", broken)
    with pytest.raises(RuntimeError, match="^no design$"):
        optimize_furnace(design(), n_trials=3)


def test_only_ordinary_exceptions_of_a_trial_are_swallowed(monkeypatch):
    class Stop(BaseException):
        pass

    def stopping(candidate):
        raise Stop()

    monkeypatch.setattr(opt, "furnace_design", stopping)
    with pytest.raises(Stop):
        optimize_furnace(design(), n_trials=3)


@pytest.mark.parametrize("recovery_heat, fuel_input_kw, effective_pct", [
    (None, 400.0, 50.0),  # no recovery ran: the thermal efficiency alone
    (40.0, 400.0, 60.0),
    (0.0, 400.0, 50.0),
])
def test_the_effective_efficiency_adds_the_recovered_share(monkeypatch, recovery_heat, fuel_input_kw, effective_pct):
    record = types.SimpleNamespace(thermal_efficiency=50.0, recovery_heat=recovery_heat, fuel_input_kw=fuel_input_kw)
    monkeypatch.setattr(opt, "furnace_design", lambda candidate: record)
    out = optimize_furnace(design(include_heat_recovery=True), n_trials=2)
    assert out["best_efficiency_pct"] == out["base_efficiency_pct"] == effective_pct
    assert out["best_result"] is record


def test_recovered_heat_over_no_fuel_is_a_division_by_zero(monkeypatch):
    record = types.SimpleNamespace(thermal_efficiency=50.0, recovery_heat=5.0, fuel_input_kw=0.0)
    monkeypatch.setattr(opt, "furnace_design", lambda candidate: record)
    with pytest.raises(ZeroDivisorError) as err:  # the start's score
        optimize_furnace(design(), n_trials=2)
    assert str(err.value) == ("float division by zero: result.fuel_input_kw = 0.0, the divisor of the recovered share "
                              "recovery_heat / fuel_input_kw")


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"objective": "MAX_EFFICIENCY"}, ValueError, "unknown objective 'MAX_EFFICIENCY' (only max_efficiency)"),
    ({"objective": "min_fuel\x00"}, ValueError, "unknown objective 'min_fuel\x00' (only max_efficiency)"),
    ({"objective": 1}, TypeError, "objective must be a str, not int"),
    ({"objective": "max_efficiency", "n_trials": "5"}, TypeError, "n_trials must be an integer, not str"),
    ({"n_trials": None}, TypeError, "n_trials must be an integer, not NoneType"),
    ({"seed": 1.5j}, TypeError, "seed must be an integer, not complex"),
    ({"n_trials": -1}, ValueError, "n_trials = -1 < 0"),
    ({"n_trials": 10**6}, ValueError, "n_trials = 1000000 > 100000 (far beyond a search of two settings)"),
    ({"n_trials": 0}, ValueError, "No trials are completed yet."),  # Optuna's own: a study without a best trial
    ({"n_trials": 2, "seed": -1}, ValueError, "Seed must be between 0 and 2**32 - 1"),
])
def test_arguments_that_cannot_be_meant_are_refused_before_any_design(designs, kwargs, kind, message):
    with pytest.raises(kind) as err:
        FurnaceOptimizer(design()).optimize(**kwargs)
    assert str(err.value) == message
    assert designs == []


def test_without_optuna_only_the_search_fails_and_after_the_objective_check(monkeypatch, designs):
    monkeypatch.setitem(sys.modules, "optuna", None)  # as if it were not installed
    with pytest.raises(ValueError, match="^unknown objective 'fastest' "):
        FurnaceOptimizer(design()).optimize("fastest")
    with pytest.raises(ModuleNotFoundError):
        FurnaceOptimizer(design()).optimize(n_trials=2)
    assert designs == []


def test_counts_truncate_like_int(designs):
    out = FurnaceOptimizer(design()).optimize(n_trials=2.9, seed=7.8)
    assert len(designs) == 2 + 2
    assert out == FurnaceOptimizer(design()).optimize(n_trials=2, seed=7)


def test_the_names_and_signatures():
    assert opt.__all__ == ("FurnaceOptimizer", "optimize_furnace")
    assert opt.FurnaceDesignInput is FurnaceDesignInput and opt.furnace_design is furnace_design
    inp = design()
    assert FurnaceOptimizer(inp)._input is inp
    for fn, returns in ((optimize_furnace, "dict[str, typing.Any]"), (FurnaceOptimizer.optimize, "dict[str, typing.Any]"),
                        (FurnaceOptimizer.__init__, "None")):
        signature = fn.__doc__.splitlines()[0]
        assert signature.startswith(fn.__name__ + "(") and ": object" not in signature
        assert signature.endswith(" -> " + returns)
    assert ("objective: str = 'max_efficiency', n_trials: int = 100, seed: int = 42"
            in FurnaceOptimizer.optimize.__doc__.splitlines()[0])
