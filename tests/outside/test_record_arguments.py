"""Input records given to the thermal suites' calculations: a record of the wrong kind is a TypeError naming the
argument and the record class, and a record changed after it was made to a value its construction refuses is
refused naming the field by its path."""

import math
import warnings

import pytest

from velanor.suites.thermal.building_hvac.compliance import run_compliance
from velanor.suites.thermal.building_hvac.design import hvac_design
from velanor.suites.thermal.building_hvac.energy import run_energy
from velanor.suites.thermal.building_hvac.junction import run_junction
from velanor.suites.thermal.building_hvac.loads import BuildingLoads, run_loads
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput
from velanor.suites.thermal.building_hvac.plantroom import system_annual_energy
from velanor.suites.thermal.building_hvac.tradeoff import optimize_design, scan_design
from velanor.suites.thermal.furnace.budget import furnace_design, run_budget
from velanor.suites.thermal.furnace.combustion import fuel_switching_assessment, run_combustion
from velanor.suites.thermal.furnace.models import FurnaceDesignInput
from velanor.suites.thermal.furnace.optimize import optimize_furnace
from velanor.suites.thermal.furnace.recovery import FurnaceRecovery
from velanor.suites.thermal.furnace.transient import run_transient_cycle
from velanor.suites.thermal.furnace.wall import wall_heat_loss
from velanor.suites.thermal.heatpump.annual import annual_simulation
from velanor.suites.thermal.heatpump.geoloop import GeoloopInput, geoloop_sizing
from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput

GEOLOOP = dict(peak_cooling_rejection_kw=10.0, peak_heating_extraction_kw=8.0, design_fluid_max_c=35.0,
               design_fluid_min_c=0.0)
ENERGY = {"eui_kwh_m2": 80.0}
FURNACE, BUILDING = "FurnaceDesignInput", "BuildingHVACInput"


@pytest.mark.parametrize("call, wrong, expected", [
    (run_budget, FurnaceDesignInput().model_dump(), FURNACE),
    (run_combustion, None, FURNACE),
    (wall_heat_loss, BuildingHVACInput(), FURNACE),
    (furnace_design, "furnace", FURNACE),
    (lambda r: fuel_switching_assessment(r, ["coal"]), HeatPumpDesignInput(), FURNACE),
    (lambda r: optimize_furnace(r, 1), {}, FURNACE),
    (lambda r: run_transient_cycle(r, batch_load_kg=2000.0, load_cp_kj_kgk=0.5, warmup_hours=1.0), None, FURNACE),
    (lambda r: FurnaceRecovery(r, {}), FurnaceDesignInput().model_dump(), FURNACE),
    (annual_simulation, FurnaceDesignInput(), "HeatPumpDesignInput"),
    (geoloop_sizing, GeoloopInput(**GEOLOOP).model_dump(), "GeoloopInput"),
    (hvac_design, FurnaceDesignInput(), BUILDING),
    (run_loads, "office", BUILDING),
    (BuildingLoads, HeatPumpDesignInput(), BUILDING),
    (run_junction, BuildingHVACInput().model_dump(), BUILDING),
    (lambda r: run_compliance(r, {}, ENERGY), FurnaceDesignInput(), BUILDING),
    (lambda r: run_energy(r, {"peak_cooling_load_kw": 40.0}), None, BUILDING),
    (lambda r: system_annual_energy(r, {}, 0.0), [], BUILDING),
    (lambda r: scan_design(r, {"system_cop": [3.0]}), FurnaceDesignInput(), BUILDING),
    (lambda r: optimize_design(r, n_trials=1), {}, BUILDING),
])
def test_a_record_of_the_wrong_kind_is_a_type_error_naming_the_argument_and_the_record(call, wrong, expected):
    with pytest.raises(TypeError) as err:
        call(wrong)
    name = "inp" if expected == "GeoloopInput" else "design_input"
    assert str(err.value) == f"{name} must be a {expected}, not {type(wrong).__name__}"


def _layer_k(record, k):
    """The record with the second layer of its first wall given conductivity k, unvalidated."""
    wall = record.walls[0]
    layers = list(wall.layers)
    layers[1] = layers[1].model_copy(update={"k_w_mk": k})
    return record.model_copy(update={"walls": [wall.model_copy(update={"layers": layers})] + record.walls[1:]})


def _window_tilt(record, tilt):
    windows = list(record.windows)
    windows[0] = windows[0].model_copy(update={"tilt_deg": tilt})
    return record.model_copy(update={"windows": windows})


def _wall_assigned(record, area):
    """The record whose first wall is replaced, in place, by one of the given area (a list item is never
    validated)."""
    record.walls[0] = record.walls[0].model_copy(update={"area": area})
    return record


REFUSES = "design_input holds a value its record refuses: "
ZERO_K = REFUSES + "walls[0].layers[1].k_w_mk = 0.0: Input should be greater than 0"


@pytest.mark.parametrize("change, call, message", [
    (lambda r: _layer_k(r, 0.0), lambda r: run_compliance(r, {}, ENERGY), ZERO_K),
    (lambda r: _layer_k(r, 0.0), lambda r: scan_design(r, {"system_cop": [3.0]}), ZERO_K),
    (lambda r: _layer_k(r, 0.0), hvac_design, ZERO_K),
    (lambda r: _window_tilt(r, math.nan), run_loads,
     REFUSES + "windows[0].tilt_deg = nan: Input should be a finite number"),
    (lambda r: _window_tilt(r, 200.0), lambda r: BuildingLoads(r).run_hourly(),
     REFUSES + "windows[0].tilt_deg = 200.0: Input should be less than or equal to 180"),
    (lambda r: _wall_assigned(r, -1.0), lambda r: BuildingLoads(r).dcv_ventilation_savings(),
     REFUSES + "walls[0].area = -1.0: Input should be greater than or equal to 0"),
    (lambda r: r.model_copy(update={"floor_area_m2": "big", "system_cop": math.inf}), run_junction,
     REFUSES + "floor_area_m2 = 'big': Input should be a valid number, unable to parse string as a number; "
     "system_cop = inf: Input should be a finite number"),
])
def test_a_field_changed_after_the_record_was_made_is_refused_naming_its_path(change, call, message):
    record = change(BuildingHVACInput())
    with pytest.raises(ValueError) as err:
        call(record)
    assert str(err.value) == message


def test_a_calculator_refuses_a_record_changed_after_it_was_built():
    record = BuildingHVACInput()
    loads = BuildingLoads(record)
    _wall_assigned(record, math.nan)
    for operation in (loads.run, loads.ventilation_compliance, loads.thermal_comfort_check):
        with pytest.raises(ValueError, match=r"^design_input holds a value its record refuses: walls\[0\]\.area = nan"):
            operation()


def test_a_record_checked_again_at_a_calculation_does_not_warn_again():
    layer = {"thickness_m": 0.1, "k_w_mk": 0.04, "rho_kg_m3": 1.0, "cp_j_kgk": 1400.0}  # an unusual density
    with pytest.warns(UserWarning, match="rho_kg_m3 = 1.0 kg/m³ is unusual"):
        record = BuildingHVACInput(walls=[{"name": "w", "layers": [layer], "area": 10.0}])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run_compliance(record, {}, ENERGY)
    assert [str(w.message) for w in caught] == []
