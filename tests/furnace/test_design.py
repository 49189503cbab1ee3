"""Furnace design assembly: the design result, its saving measures and the optional heat recovery."""

import math
import sys

import pytest

from velanor._args import ZeroDivisorError
from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.furnace import budget, recovery
from velanor.suites.thermal.furnace.budget import _saving_potential, furnace_design, run_budget
from velanor.suites.thermal.furnace.models import FurnaceDesignInput, FurnaceDesignResult
from velanor.suites.thermal.furnace.recovery import FurnaceRecovery

from furnace_inputs import design, no_warnings  # noqa: F401 (the fixture is used by pytestmark)

TABLE = load_key_values("furnace_engineering")
FIELDS = ["budget", "thermal_efficiency", "budget_residual", "theoretical_air", "actual_air", "flue_gas_composition",
          "adiabatic_flame_temp", "flue_gas_temp", "fuel_input_kw", "fuel_lhv_mj_kg", "wall_outer_surface_temp",
          "wall_heat_flux", "wall_temp_profile", "wall_used_fem", "energy_saving_potential"]
HYDROGEN = {"H": 1.0}
COAL = {"C": 0.8, "H": 0.05, "O": 0.05, "N": 0.01, "S": 0.01, "ash": 0.06, "moisture": 0.02}


pytestmark = pytest.mark.usefixtures("no_warnings")


def fixed_budget(monkeypatch, run):
    """Puts a run_budget that returns the given run map in the module's place."""
    monkeypatch.setattr(budget, "run_budget", lambda design_input: run)


def hand_measures(inp, run):
    """The two saving measures by hand from the run map (kW and % of the fuel input)."""
    q_fuel, comb = run["budget"]["fuel_input"], run["combustion"]
    s_air = run["mdot_fuel_kg_s"] * comb["actual_air"] * TABLE["furnace_cp_air_kj_kgk"] * (
        TABLE["furnace_air_preheat_ref_c"] - inp.ambient_temp)
    alpha = inp.excess_air_ratio
    ratio = (1.0 + max(alpha - 0.1, 1.0) * comb["theoretical_air"]) / (1.0 + alpha * comb["theoretical_air"])
    s_oxy = run["budget"]["flue_gas"] * (1.0 - ratio)
    return [{"measure": name, "saving_kw": max(s, 0.0), "saving_pct": max(s, 0.0) / q_fuel * 100.0}
            for name, s in (("combustion_air_preheat", s_air), ("oxygen_enrichment", s_oxy))]


def assert_measures(got, expected):
    """Measure maps equal in names and key order, their numbers within a few roundings."""
    assert [list(m) for m in got] == [["measure", "saving_kw", "saving_pct"]] * len(expected)
    assert [m["measure"] for m in got] == [m["measure"] for m in expected]
    for g, e in zip(got, expected):
        assert (g["saving_kw"], g["saving_pct"]) == pytest.approx((e["saving_kw"], e["saving_pct"]), rel=1e-13)


@pytest.mark.parametrize("update", [
    {},
    {"wall_geometry": "cylindrical", "wall_diameter_m": 3.0, "wall_length_m": 6.0},
    {"fuel_type": "hydrogen", "fuel_composition": HYDROGEN, "excess_air_ratio": 1.2, "flue_gas_temp": 500.0},
    {"fuel_type": "coal", "fuel_composition": COAL, "excess_air_ratio": 1.3, "ambient_temp": 35.0},
])
def test_the_design_lays_out_the_budget_and_its_figures(update):
    inp = design(**update)
    run = run_budget(inp)
    out = furnace_design(inp)
    assert type(out) is FurnaceDesignResult and out.model_extra == {} and out.recovery_heat is None
    comb, wall = run["combustion"], run["wall"]
    assert {k: getattr(out, k) for k in FIELDS} == {
        "budget": run["budget"],
        "thermal_efficiency": run["thermal_efficiency"],
        "budget_residual": run["budget_residual"],
        "theoretical_air": comb["theoretical_air"],
        "actual_air": comb["actual_air"],
        "flue_gas_composition": comb["flue_gas_composition"],
        "adiabatic_flame_temp": comb["adiabatic_flame_temp"],
        "flue_gas_temp": run["flue_gas_temp"],
        "fuel_input_kw": run["fuel_input_kw"],
        "fuel_lhv_mj_kg": comb["fuel_lhv_mj_kg"],
        "wall_outer_surface_temp": wall.outer_surface_temp,
        "wall_heat_flux": wall.heat_flux,
        "wall_temp_profile": list(wall.temp_profile),
        "wall_used_fem": False,
        "energy_saving_potential": out.energy_saving_potential,
    }
    assert_measures(out.energy_saving_potential, hand_measures(inp, run))
    assert all(type(t) is float for t in out.wall_temp_profile)
    # the efficiency is the useful heat over the fuel input
    assert out.thermal_efficiency == pytest.approx(100.0 * inp.useful_heat_load / out.fuel_input_kw, rel=1e-14)
    assert out.fuel_input_kw == out.budget["fuel_input"]


@pytest.mark.parametrize("alpha, alpha_new", [(1.5, 1.4), (1.1, 1.0), (1.05, 1.0), (1.0, 1.0), (0.95, 1.0)])
def test_oxygen_enrichment_saves_the_flue_loss_of_0_1_less_excess_air(alpha, alpha_new):
    inp = design(excess_air_ratio=alpha)
    run = run_budget(inp)
    measures = _saving_potential(inp, run)
    assert [m["measure"] for m in measures] == ["combustion_air_preheat", "oxygen_enrichment"]
    a_th, flue = run["combustion"]["theoretical_air"], run["budget"]["flue_gas"]
    raw = flue * (1.0 - (1.0 + alpha_new * a_th) / (1.0 + alpha * a_th))
    # at alpha 1.0 nothing is saved, below it the raw saving is negative and reported as 0.0
    assert measures[1]["saving_kw"] == pytest.approx(max(raw, 0.0), rel=1e-14, abs=0.0)
    assert (measures[1]["saving_kw"] > 0.0) == (alpha > 1.0)
    assert measures[1]["saving_pct"] == pytest.approx(100.0 * measures[1]["saving_kw"] / run["budget"]["fuel_input"],
                                                      rel=1e-15)


@pytest.mark.parametrize("ambient", [-20.0, 20.0, 299.0, 300.0, 350.0])
def test_air_preheat_is_the_heat_of_the_air_up_to_the_reference_preheat(ambient):
    inp = design(ambient_temp=ambient)
    run = run_budget(inp)
    preheat = _saving_potential(inp, run)[0]
    expected = run["mdot_fuel_kg_s"] * run["combustion"]["actual_air"] * TABLE["furnace_cp_air_kj_kgk"] * (
        TABLE["furnace_air_preheat_ref_c"] - ambient)
    assert preheat["saving_kw"] == pytest.approx(max(expected, 0.0), rel=1e-14, abs=0.0)
    assert (preheat["saving_kw"] == 0.0) == (ambient >= TABLE["furnace_air_preheat_ref_c"])
    assert all(type(v) is float for v in (preheat["saving_kw"], preheat["saving_pct"]))


def test_the_result_holds_copies_of_the_run_maps(monkeypatch):
    run = run_budget(FurnaceDesignInput())
    fixed_budget(monkeypatch, run)
    out = furnace_design(FurnaceDesignInput())
    out.budget["fuel_input"] = 0.0
    out.flue_gas_composition["O2"] = 1.0
    assert run["budget"]["fuel_input"] > 0.0 and run["combustion"]["flue_gas_composition"]["O2"] < 0.1


def test_without_recovery_the_recovery_component_is_not_imported(monkeypatch):
    monkeypatch.setitem(sys.modules, "velanor.suites.thermal.furnace.recovery", None)  # importing it fails
    assert furnace_design(design(include_heat_recovery=False, heat_recovery_type="air_preheater")).model_extra == {}
    with pytest.raises(ImportError):
        furnace_design(design(include_heat_recovery=True))


@pytest.mark.parametrize("kind", ["air_preheater", "recuperator"])
def test_recovery_adds_its_figures_and_a_measure(kind):
    inp = design(include_heat_recovery=True, heat_recovery_type=kind)
    run = run_budget(inp)
    rec = FurnaceRecovery(inp, run).run()
    out = furnace_design(inp)
    assert out.recovery_heat == rec["recovery_heat"] > 0.0
    assert out.model_extra == {k: v for k, v in rec.items() if k != "recovery_heat"}
    assert_measures(out.energy_saving_potential[:2], hand_measures(inp, run))
    assert out.energy_saving_potential[2] == {
        "measure": "heat_recovery_" + kind, "saving_kw": rec["recovery_heat"],
        "saving_pct": rec["recovery_heat"] / run["budget"]["fuel_input"] * 100.0}
    # the other fields are those of the plain design
    plain = furnace_design(design(heat_recovery_type=kind))
    assert {k: getattr(out, k) for k in FIELDS[:-1]} == {k: getattr(plain, k) for k in FIELDS[:-1]}


class StubRecovery:
    """A recovery component that records its construction and returns a set map."""

    made = []
    result = {}

    def __init__(self, *args, **kwargs):
        StubRecovery.made.append((args, kwargs))

    def run(self):
        return dict(StubRecovery.result)


@pytest.mark.parametrize("result, saving", [
    ({"recovery_heat": None, "note": "idle"}, 0.0),
    ({"recovery_heat": 0, "note": "idle"}, 0.0),
    ({"recovery_heat": 42.5, "flue_gas_temp": 180.0}, 42.5),  # a key already present takes the recovery's value
])
def test_the_recovery_map_is_merged_into_the_result(monkeypatch, result, saving):
    monkeypatch.setattr(recovery, "FurnaceRecovery", StubRecovery)  # imported at each call
    monkeypatch.setattr(StubRecovery, "made", [])
    monkeypatch.setattr(StubRecovery, "result", result)
    inp = design(include_heat_recovery=True, heat_recovery_type="heat_wheel")
    out = furnace_design(inp)
    run = run_budget(inp)
    (args, kwargs), = StubRecovery.made
    assert kwargs == {} and args[0] is inp and args[1] == run  # positionally: the input, the whole run map
    assert out.energy_saving_potential[2] == {"measure": "heat_recovery_heat_wheel", "saving_kw": saving,
                                              "saving_pct": saving / run["budget"]["fuel_input"] * 100.0}
    assert out.recovery_heat == result["recovery_heat"]
    assert out.flue_gas_temp == result.get("flue_gas_temp", run["flue_gas_temp"])
    assert out.model_extra == {k: v for k, v in result.items() if k not in ("recovery_heat", "flue_gas_temp")}


@pytest.mark.parametrize("result, kind, message", [
    ({"recovery_kw": 10.0}, KeyError, "'recovery_heat'"),
    ({"recovery_heat": math.nan}, ValueError, "recovery_heat = nan is not finite"),
    ({"recovery_heat": -5.0}, ValueError, "recovery_heat = -5.0 < 0"),
    ({"recovery_heat": "lots"}, ValueError, "could not convert string to float: 'lots'"),
])
def test_a_recovery_map_without_a_usable_heat_is_refused(monkeypatch, result, kind, message):
    monkeypatch.setattr(recovery, "FurnaceRecovery", StubRecovery)
    monkeypatch.setattr(StubRecovery, "result", result)
    with pytest.raises(kind) as err:
        furnace_design(design(include_heat_recovery=True))
    assert type(err.value) is kind and str(err.value) == message


@pytest.mark.parametrize("update, kind, message", [
    ({"flue_gas_temp": 2200.0}, ValueError, "heat balance infeasible: flue + other losses exceed fuel LHV"),
    ({"include_heat_recovery": True, "heat_recovery_type": None}, ValueError,
     "heat_recovery_type = None not supported (air_preheater, recuperator)"),
    ({"include_heat_recovery": True, "flue_gas_temp": 15.0}, ValueError,
     "flue_gas_temp = 15.0 <= ambient_temp = 20.0: no flue heat to recover"),
])
def test_errors_of_the_budget_and_the_recovery_pass_unchanged(update, kind, message):
    with pytest.raises(kind) as err:
        furnace_design(design(**update))
    assert type(err.value) is kind and str(err.value).startswith(message)


@pytest.mark.parametrize("balance, kind, message", [
    ([], TypeError, "balance must be a dict, not list"),
    (None, TypeError, "balance must be a dict, not NoneType"),
    ({"budget": {"fuel_input": 0.0, "flue_gas": 0.0}, "mdot_fuel_kg_s": 0.0,
      "combustion": {"actual_air": 18.9, "theoretical_air": 17.2}}, ZeroDivisorError,
     "float division by zero: balance['budget']['fuel_input'] = 0.0 kW, the divisor of the savings in %"),
    ({"budget": {"fuel_input": 100.0, "flue_gas": 30.0}, "mdot_fuel_kg_s": math.nan,
      "combustion": {"actual_air": 18.9, "theoretical_air": 17.2}}, ValueError,
     "balance['mdot_fuel_kg_s'] = nan is not finite"),
    ({"budget": {"fuel_input": 100.0}}, KeyError, "'flue_gas'"),
])
def test_saving_measures_of_a_run_map_that_cannot_be_meant_are_refused(balance, kind, message):
    with pytest.raises(kind) as err:
        _saving_potential(FurnaceDesignInput(), balance)
    assert type(err.value) is kind and str(err.value) == message


def test_callables_show_their_signatures():
    for fn, returns in ((furnace_design, "velanor.suites.thermal.furnace.models.FurnaceDesignResult"),
                        (_saving_potential, "list[dict[str, typing.Any]]")):
        signature = fn.__doc__.splitlines()[0]
        assert signature.startswith(fn.__name__ + "(") and "object" not in signature
        assert signature.endswith(" -> " + returns)
    assert budget.FurnaceDesignResult is FurnaceDesignResult
