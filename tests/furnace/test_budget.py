"""Steady heat budget of a furnace (FurnaceBudget, run_budget, furnace_chamber_volume_m3)."""

import math
import types

import pytest

from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.furnace import budget, combustion
from velanor.suites.thermal.furnace import wall as wall_module
from velanor.suites.thermal.furnace.budget import FurnaceBudget, furnace_chamber_volume_m3, run_budget
from velanor.suites.thermal.furnace.combustion import run_combustion
from velanor.suites.thermal.furnace.models import FurnaceDesignInput
from velanor.suites.thermal.furnace.wall import WallError, wall_heat_loss

from furnace_inputs import design, no_warnings  # noqa: F401 (the fixture is used by pytestmark)

TABLE = load_key_values("furnace_engineering")
KEYS = ["budget", "thermal_efficiency", "budget_residual", "fuel_input_kw", "fuel_lhv_mj_kg", "mdot_fuel_kg_s",
        "mdot_flue_kg_s", "flue_gas_temp", "wall", "combustion"]
PARTS = ["fuel_input", "useful", "flue_gas", "wall_loss", "other"]
DEMAND_ADVICE = " <= 0 (useful load + wall loss, kW): check furnace inputs (operating temp above ambient, useful load)"


pytestmark = pytest.mark.usefixtures("no_warnings")


def stub_wall(monkeypatch, heat_flux):
    """Puts a wall that returns the given flux (W/m²) in the budget's place."""

    class Wall:
        def __init__(self, design_input):
            self.design_input = design_input

        def run(self):
            return types.SimpleNamespace(heat_flux=heat_flux)

    monkeypatch.setattr(budget, "FurnaceWall", Wall)


def test_module_names_and_table_constants():
    assert budget.__all__ == ("FurnaceBudget", "run_budget", "furnace_design")
    assert budget._FUR_ENG == TABLE
    for name, key in (("_CP_FLUE", "furnace_cp_flue_kj_kgk"), ("_CP_AIR", "furnace_cp_air_kj_kgk"),
                      ("_OTHER_FRACTION", "furnace_other_loss_fraction"),
                      ("_PREHEAT_TEMP", "furnace_air_preheat_ref_c")):
        value = getattr(budget, name)
        assert value == TABLE[key] and type(value) is float
    assert budget.run_combustion is combustion.run_combustion
    assert budget.FurnaceWall is wall_module.FurnaceWall


@pytest.mark.parametrize("update", [
    {},
    {"wall_geometry": "cylindrical", "wall_diameter_m": 3.0, "wall_length_m": 6.0},
    {"fuel_type": "hydrogen", "fuel_composition": {"H": 1.0}, "excess_air_ratio": 1.3, "flue_gas_temp": 450.0},
    {"operating_temperature": 1250.0, "useful_heat_load": 80.0, "wall_area_m2": 200.0, "ambient_temp": -10.0},
])
def test_the_run_map_closes_the_budget_by_hand(update):
    inp = design(**update)
    out = FurnaceBudget(inp).run()
    assert list(out) == KEYS and list(out["budget"]) == PARTS
    comb, wall = run_combustion(inp), wall_heat_loss(inp)
    assert out["combustion"] == comb and out["wall"] == wall

    # hand calculation from the combustion and wall figures
    lhv_kj, air = comb["fuel_lhv_mj_kg"] * 1000.0, comb["actual_air"]
    t_flue = inp.flue_gas_temp if inp.flue_gas_temp is not None else 0.7 * inp.operating_temperature
    if inp.wall_geometry == "flat":
        q_wall = wall.heat_flux * inp.wall_area_m2 / 1000.0
    else:
        q_wall = wall.heat_flux * math.pi * inp.wall_diameter_m * (inp.wall_length_m or 1.0) / 1000.0
    flue_per_kg = (air + 1.0) * TABLE["furnace_cp_flue_kj_kgk"] * (t_flue - inp.ambient_temp)
    other = TABLE["furnace_other_loss_fraction"]
    mdot = (inp.useful_heat_load + q_wall) / (lhv_kj * (1.0 - other) - flue_per_kg)
    b = out["budget"]
    assert b["fuel_input"] == pytest.approx(mdot * lhv_kj, rel=1e-13)
    assert b["useful"] == inp.useful_heat_load
    assert b["flue_gas"] == pytest.approx(mdot * flue_per_kg, rel=1e-13)
    assert b["wall_loss"] == pytest.approx(q_wall, rel=1e-14)
    assert b["other"] == pytest.approx(other * mdot * lhv_kj, rel=1e-13)
    # the parts sum to the fuel input
    assert b["useful"] + b["flue_gas"] + b["wall_loss"] + b["other"] == pytest.approx(b["fuel_input"], rel=1e-14)
    assert 0.0 <= out["budget_residual"] < 1e-14
    assert out["fuel_input_kw"] == b["fuel_input"]
    assert out["thermal_efficiency"] == pytest.approx(100.0 * inp.useful_heat_load / b["fuel_input"], rel=1e-14)
    assert out["fuel_lhv_mj_kg"] == comb["fuel_lhv_mj_kg"]
    assert out["mdot_fuel_kg_s"] == pytest.approx(mdot, rel=1e-13)
    assert out["mdot_flue_kg_s"] / out["mdot_fuel_kg_s"] == pytest.approx(air + 1.0, rel=1e-15)
    assert out["flue_gas_temp"] == t_flue
    assert all(type(out[k]) is float for k in KEYS[1:8]) and all(type(v) is float for v in b.values())


def test_the_default_furnace_is_plausible():
    # natural gas at 1000 °C, flue at 700 °C, no recovery: a bit below 60 % efficient
    out = run_budget(FurnaceDesignInput())
    assert out["flue_gas_temp"] == 700.0
    assert 55.0 < out["thermal_efficiency"] < 62.0
    assert out["budget"]["flue_gas"] > out["budget"]["wall_loss"] > 0.0


@pytest.mark.parametrize("flue, used", [(None, 700.0), (0, 0.0), (0.0, 0.0), (650, 650.0)])
def test_only_none_selects_the_default_flue_temperature(flue, used):
    out = run_budget(design(flue_gas_temp=flue))
    assert out["flue_gas_temp"] == used and type(out["flue_gas_temp"]) is float
    assert FurnaceBudget(design(flue_gas_temp=flue))._flue_gas_temp() == used


@pytest.mark.parametrize("length, metres", [(None, 1.0), (0, 1.0), (6, 6.0)])
def test_a_cylinder_loses_its_flux_over_the_outer_area(length, metres):
    inp = design(wall_geometry="cylindrical", wall_diameter_m=2.5, wall_length_m=length)
    out = run_budget(inp)
    assert out["budget"]["wall_loss"] == pytest.approx(
        out["wall"].heat_flux * math.pi * 2.5 * metres / 1000.0, rel=1e-15)
    assert FurnaceBudget(inp)._cyl_wall_loss_kw(out["wall"]) == out["budget"]["wall_loss"]


def test_combustion_then_wall_once_per_run_on_the_kept_input(monkeypatch):
    calls = []
    real_wall = budget.FurnaceWall

    def fake_combustion(design_input):
        calls.append(("combustion", design_input))
        return run_combustion(design_input)

    class Wall:
        def __init__(self, design_input):
            calls.append(("wall", design_input))
            self.inner = real_wall(design_input)

        def run(self):
            return self.inner.run()

    monkeypatch.setattr(budget, "run_combustion", fake_combustion)
    monkeypatch.setattr(budget, "FurnaceWall", Wall)
    inp = FurnaceDesignInput()
    calc = FurnaceBudget(inp)
    assert calc._input is inp and calls == []
    first = calc.run()
    assert calls == [("combustion", inp), ("wall", inp)]
    inp.useful_heat_load = 250.0  # nothing cached
    assert calc.run()["budget"]["fuel_input"] < first["budget"]["fuel_input"]
    assert len(calls) == 4 and run_budget(inp) == calc.run()


# ---------------------------------------------------------------- refusals


def test_a_denominator_at_or_below_zero_stops_the_run(monkeypatch):
    inp = design(flue_gas_temp=2200.0)
    comb = run_combustion(inp)
    n = comb["fuel_lhv_mj_kg"] * 1000.0 * (1.0 - TABLE["furnace_other_loss_fraction"]) - (
        comb["actual_air"] + 1.0) * TABLE["furnace_cp_flue_kj_kgk"] * (2200.0 - 20.0)
    assert n < 0.0
    with pytest.raises(ValueError) as err:
        run_budget(inp)
    assert str(err.value) == (f"heat balance infeasible: flue + other losses exceed fuel LHV (denominator = {n:.1f} "
                              "kJ/kg). Check flue temp / excess air.")
    # exactly 0.0 stops it too: no flue loss and every kJ counted as other losses
    monkeypatch.setattr(budget, "_OTHER_FRACTION", 1.0)
    with pytest.raises(ValueError, match=r"\(denominator = 0\.0 kJ/kg\)"):
        run_budget(design(flue_gas_temp=20.0))


@pytest.mark.parametrize("update", [
    {"operating_temperature": 5.0, "useful_heat_load": 0.0},          # colder than its surroundings
    {"operating_temperature": 15.0, "useful_heat_load": 0.1},         # the wall gains more than the load takes
    {"operating_temperature": 20.0, "useful_heat_load": 0.0},         # nothing to heat: demand 0.0
])
def test_a_demand_at_or_below_zero_is_refused(update):
    inp = design(**update)
    demand = inp.useful_heat_load + wall_heat_loss(inp).heat_flux * inp.wall_area_m2 / 1000.0
    assert demand <= 0.0
    with pytest.raises(ValueError) as err:
        run_budget(inp)
    assert str(err.value) == f"heat demand = {demand!r}" + DEMAND_ADVICE


def test_a_furnace_that_only_holds_its_temperature_burns_for_the_wall():
    out = run_budget(design(useful_heat_load=0.0))
    assert out["thermal_efficiency"] == 0.0 and out["budget"]["fuel_input"] > out["budget"]["wall_loss"] > 0.0


@pytest.mark.parametrize("geometry", ["sphere", "Cylindrical", None, "flat\x00", "\ud800"])
def test_a_geometry_the_budget_cannot_weigh_is_refused(geometry):
    with pytest.raises(ValueError) as err:
        run_budget(design(wall_geometry=geometry, wall_diameter_m=3.0))
    assert str(err.value) == f"wall_geometry = {geometry!r} not supported (flat, cylindrical)"


@pytest.mark.parametrize("update, kind, message", [
    ({"useful_heat_load": -5}, ValueError, "useful_heat_load = -5.0 < 0"),
    ({"useful_heat_load": math.inf}, ValueError, "useful_heat_load = inf is not finite"),
    ({"useful_heat_load": None}, TypeError, "useful_heat_load must be a real number, not NoneType"),
    ({"flue_gas_temp": math.nan}, ValueError, "flue_gas_temp = nan is not finite"),
    ({"flue_gas_temp": -300.0}, ValueError, "flue_gas_temp = -300.0 <= -273.15 (absolute zero)"),
    ({"operating_temperature": math.nan}, ValueError, "operating_temperature = nan is not finite"),
    ({"wall_area_m2": 0.0}, ValueError, "wall_area_m2 = 0.0 <= 0"),
    ({"wall_area_m2": -60}, ValueError, "wall_area_m2 = -60.0 <= 0"),
    # errors of the collaborators pass unchanged
    ({"outer_caloric_coeff": 0.0}, WallError, "outer_caloric_coeff = 0.0 <= 0"),
    ({"wall_geometry": "cylindrical", "wall_diameter_m": 0.5}, WallError,
     "cylindrical wall: wall_diameter_m too small for the layer stack"),
    ({"excess_air_ratio": 0.0}, ValueError, "excess_air_ratio = 0.0 <= 0"),
    ({"fuel_composition": None}, TypeError, "fuel_composition must be a map, not NoneType"),
])
def test_budgets_that_cannot_be_meant_are_refused(update, kind, message):
    with pytest.raises(kind) as err:
        run_budget(design(**update))
    assert type(err.value) is kind and str(err.value) == message


@pytest.mark.parametrize("figures, message", [
    ({"fuel_lhv_mj_kg": math.nan, "actual_air": 18.0}, "combustion fuel_lhv_mj_kg = nan is not a finite number > 0.0"),
    ({"fuel_lhv_mj_kg": 0.0, "actual_air": 18.0}, "combustion fuel_lhv_mj_kg = 0.0 is not a finite number > 0.0"),
    ({"fuel_lhv_mj_kg": 50.0, "actual_air": -1.0}, "combustion actual_air = -1.0 is not a finite number >= 0.0"),
])
def test_unusable_combustion_figures_are_refused(monkeypatch, figures, message):
    monkeypatch.setattr(budget, "run_combustion", lambda design_input: figures)
    with pytest.raises(ValueError) as err:
        run_budget(FurnaceDesignInput())
    assert str(err.value) == message


def test_a_wall_flux_that_is_not_a_number_is_refused(monkeypatch):
    stub_wall(monkeypatch, math.nan)
    with pytest.raises(ValueError, match=r"^wall heat_flux = nan is not finite$"):
        run_budget(FurnaceDesignInput())


def test_a_closure_lost_to_cancellation_warns_at_the_caller(monkeypatch):
    # A wall that gains almost exactly the useful load: the parts cancel to a demand of 256 kW,
    # and adding a flue loss of about 130 kW to 2**60 rounds to a multiple of 256, so the sum of
    # the parts misses the fuel input by far more than 1 %.
    monkeypatch.setattr(budget, "run_combustion", lambda design_input: {"fuel_lhv_mj_kg": 50.0, "actual_air": 19.0})
    stub_wall(monkeypatch, -(2.0**60 - 256.0))
    inp = design(useful_heat_load=2.0**60, wall_area_m2=1000.0)
    with pytest.warns(UserWarning) as record:
        out = run_budget(inp)
    b = out["budget"]
    r = abs(b["fuel_input"] - (b["useful"] + b["flue_gas"] + b["wall_loss"] + b["other"])) / b["fuel_input"]
    assert r > 0.01 and out["budget_residual"] == r
    assert [str(w.message) for w in record] == [
        f"heat-balance closure residual = {r:.3f} (> 1%): check furnace inputs (operating temp, wall layers, "
        "useful load)"]
    assert record[0].filename == __file__


# ---------------------------------------------------------------- chamber volume


@pytest.mark.parametrize("volume, area, expected", [(None, 6.0, 1.0), (None, 24, 8.0), (2.5, 60.0, 2.5), (3, -1.0, 3.0)])
def test_chamber_volume_is_given_or_a_cube_of_the_wall_area(volume, area, expected):
    v = furnace_chamber_volume_m3(design(chamber_volume_m3=volume, wall_area_m2=area))
    assert v == expected and type(v) is float


@pytest.mark.parametrize("update, message", [
    ({"chamber_volume_m3": 0.0}, "chamber_volume_m3 = 0.0 <= 0"),
    ({"chamber_volume_m3": math.nan}, "chamber_volume_m3 = nan is not finite"),
    ({"wall_area_m2": -6.0}, "wall_area_m2 = -6.0 <= 0"),
])
def test_a_chamber_that_cannot_be_meant_is_refused(update, message):
    with pytest.raises(ValueError) as err:
        furnace_chamber_volume_m3(design(**update))
    assert str(err.value) == message


def test_callables_show_their_signatures():
    for fn, returns in ((run_budget, "dict[str, typing.Any]"), (FurnaceBudget.run, "dict[str, typing.Any]"),
                        (FurnaceBudget.__init__, "None"), (furnace_chamber_volume_m3, "float"),
                        (FurnaceBudget._flue_gas_temp, "float"), (FurnaceBudget._wall_area, "float"),
                        (FurnaceBudget._cyl_wall_loss_kw, "float")):
        signature = fn.__doc__.splitlines()[0]
        assert signature.startswith(fn.__name__ + "(") and "object" not in signature
        assert signature.endswith(" -> " + returns)
