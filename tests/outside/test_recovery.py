"""Flue-gas heat recovery into the combustion air by effectiveness-NTU."""

import math

import pytest

from velanor.data.thermal_data_loader import load_key_values, load_thermal_table
from velanor.suites.thermal.furnace.budget import run_budget
from velanor.suites.thermal.furnace.models import FurnaceDesignInput
from velanor.suites.thermal.furnace.recovery import FurnaceRecovery

TABLE = load_key_values("furnace_engineering")
CP_FLUE, CP_AIR = TABLE["furnace_cp_flue_kj_kgk"], TABLE["furnace_cp_air_kj_kgk"]
EXCHANGERS = {r["recovery_type"]: (r["arrangement"], float(r["ntu"])) for r in load_thermal_table("heat_recovery")}
KEYS = ["recovery_heat", "recovery_type", "recovery_arrangement", "recovery_ntu", "recovery_capacity_ratio",
        "recovery_effectiveness", "recovery_air_outlet_temp_c", "recovery_flue_outlet_temp_c"]


def design(**update):
    return FurnaceDesignInput().model_copy(update=update)


def balance(c_air, c_flue, t_flue=800.0):
    """A run map whose combustion air and flue gas have the given heat-capacity rates (kW/K)."""
    return {"mdot_fuel_kg_s": 0.01, "mdot_flue_kg_s": c_flue / CP_FLUE, "flue_gas_temp": t_flue,
            "combustion": {"actual_air": c_air / (0.01 * CP_AIR)}}


@pytest.mark.parametrize("kind", ["air_preheater", "recuperator"])
@pytest.mark.parametrize("update", [{}, {"fuel_type": "coal", "fuel_composition": {
    "C": 0.8, "H": 0.05, "O": 0.05, "N": 0.01, "S": 0.01, "ash": 0.06, "moisture": 0.02}, "excess_air_ratio": 1.3}])
def test_recovery_on_a_design_budget_balances_both_streams(kind, update):
    inp = design(heat_recovery_type=kind, **update)
    run = run_budget(inp)
    before = (inp.model_dump(), repr(run))
    out = FurnaceRecovery(inp, run).run()
    assert list(out) == KEYS and (inp.model_dump(), repr(run)) == before
    assert out["recovery_type"] == kind and (out["recovery_arrangement"], out["recovery_ntu"]) == EXCHANGERS[kind]

    c_air = run["mdot_fuel_kg_s"] * run["combustion"]["actual_air"] * CP_AIR
    c_flue = run["mdot_flue_kg_s"] * CP_FLUE
    heat, dt = out["recovery_heat"], run["flue_gas_temp"] - inp.ambient_temp
    # the air is the smaller stream: it carries no fuel and has the lower specific heat
    assert out["recovery_capacity_ratio"] == pytest.approx(c_air / c_flue, rel=1e-15)
    assert c_air < c_flue
    assert heat == pytest.approx(out["recovery_effectiveness"] * c_air * dt, rel=1e-14)
    # what the air gains the flue gas loses
    assert (out["recovery_air_outlet_temp_c"] - inp.ambient_temp) * c_air == pytest.approx(heat, rel=1e-12)
    assert (run["flue_gas_temp"] - out["recovery_flue_outlet_temp_c"]) * c_flue == pytest.approx(heat, rel=1e-12)
    # at most the flue loss of the budget, which is the flue gas cooled to ambient
    assert run["budget"]["flue_gas"] == pytest.approx(c_flue * dt, rel=1e-12)
    assert 0.0 < heat < run["budget"]["flue_gas"]
    if out["recovery_arrangement"] == "parallel_flow":  # the outlets cannot cross
        assert out["recovery_air_outlet_temp_c"] < out["recovery_flue_outlet_temp_c"]
    assert FurnaceRecovery(inp, run).run() == out


@pytest.mark.parametrize("arrangement, ntu, c_air, c_flue, expected", [
    # one stream far larger (C_r -> 0): both arrangements give 1 - exp(-NTU)
    ("counterflow", 1.5, 1e-9, 1.0, 1.0 - math.exp(-1.5)),
    ("parallel_flow", 1.0, 1.0, 1e9, 1.0 - math.exp(-1.0)),
    # balanced streams (C_r = 1): NTU / (1 + NTU) in counterflow, (1 - exp(-2 NTU)) / 2 in parallel flow
    ("counterflow", 1.5, 2.0, 2.0, 1.5 / 2.5),
    ("parallel_flow", 1.0, 2.0, 2.0, (1.0 - math.exp(-2.0)) / 2.0),
    # the flue gas the smaller stream: the same effectiveness at the same capacity ratio
    ("counterflow", 1.5, 2.0, 1.0, None),
])
def test_effectiveness_in_its_limits(arrangement, ntu, c_air, c_flue, expected):
    kind = "air_preheater" if arrangement == "counterflow" else "recuperator"
    assert EXCHANGERS[kind] == (arrangement, ntu)
    out = FurnaceRecovery(design(heat_recovery_type=kind), balance(c_air, c_flue)).run()
    if expected is None:
        expected = FurnaceRecovery(design(heat_recovery_type=kind), balance(c_flue, c_air)).run()[
            "recovery_effectiveness"]
    assert out["recovery_effectiveness"] == pytest.approx(expected, rel=1e-9)
    assert out["recovery_heat"] == pytest.approx(expected * min(c_air, c_flue) * (800.0 - 20.0), rel=1e-9)


@pytest.mark.parametrize("cr", [0.2, 0.8, 1.0 - 1e-9, 1.0])
def test_counterflow_recovers_more_than_parallel_flow_and_stays_continuous(cr):
    arrangement, ntu = EXCHANGERS["air_preheater"]
    assert arrangement == "counterflow"
    counter = FurnaceRecovery(design(), balance(cr, 1.0)).run()["recovery_effectiveness"]
    x = ntu * (1.0 - cr)
    formula = ntu / (1.0 + ntu) if x == 0.0 else (1.0 - math.exp(-x)) / (1.0 - cr * math.exp(-x))
    # the textbook form loses about 1e-16 / x of its digits to 1 - exp(-x): 1e-7 at C_r = 1 - 1e-9
    assert counter == pytest.approx(formula, rel=1e-6)
    parallel = (1.0 - math.exp(-ntu * (1.0 + cr))) / (1.0 + cr)
    assert parallel < counter < 1.0


@pytest.mark.parametrize("update, run, kind, message", [
    ({"heat_recovery_type": "regenerator"}, None, ValueError,
     "heat_recovery_type = 'regenerator' not supported (air_preheater, recuperator)"),
    ({"heat_recovery_type": None}, None, ValueError,
     "heat_recovery_type = None not supported (air_preheater, recuperator)"),
    ({}, [], TypeError, "balance must be a mapping, not list"),
    ({}, {"mdot_flue_kg_s": 1.0}, KeyError, "'mdot_fuel_kg_s'"),
    ({}, {**balance(1.0, 1.2), "mdot_fuel_kg_s": 0.0}, ValueError, "mdot_fuel_kg_s = 0.0 <= 0"),
    ({}, {**balance(1.0, 1.2), "mdot_flue_kg_s": math.nan}, ValueError, "mdot_flue_kg_s = nan is not finite"),
    ({}, {**balance(1.0, 1.2), "mdot_flue_kg_s": "1"}, TypeError, "mdot_flue_kg_s must be a real number, not str"),
    ({}, {**balance(1.0, 1.2), "combustion": {"actual_air": -1.0}}, ValueError, "actual_air = -1.0 <= 0"),
    ({}, balance(1.0, 1.2, t_flue=-300.0), ValueError, "flue_gas_temp = -300.0 <= -273.15 (absolute zero)"),
    ({}, balance(1.0, 1.2, t_flue=20.0), ValueError,
     "flue_gas_temp = 20.0 <= ambient_temp = 20.0: no flue heat to recover"),
    ({"ambient_temp": math.inf}, balance(1.0, 1.2), ValueError, "ambient_temp = inf is not finite"),
    ({"ambient_temp": None}, balance(1.0, 1.2), TypeError, "ambient_temp must be a real number, not NoneType"),
])
def test_recoveries_that_cannot_be_meant_are_refused(update, run, kind, message):
    inp = design(**update)
    with pytest.raises(kind) as err:
        FurnaceRecovery(inp, run_budget(design()) if run is None else run).run()
    assert type(err.value) is kind and str(err.value) == message


def test_the_recovery_keeps_what_it_was_given():
    inp, run = design(), {"anything": 1}
    rec = FurnaceRecovery(inp, run)
    assert rec._input is inp and rec._balance is run
