"""The building design records."""

import math
import pickle

import pydantic
import pytest

from velanor.core.building_envelope import Construction, Layer
from velanor.core.weather_data import load_city
from velanor.suites.thermal.building_hvac.models import (
    BUILDING_TO_VENTILATION_CATEGORY,
    BuildingHVACInput,
    BuildingHVACResult,
    FloorConstruction,
    MaterialLayer,
    RoofConstruction,
    ThermalBridge,
    WallConstruction,
    Window,
)
from velanor.suites.thermal.building_hvac.solar import _azimuth_deg

LAYERS = [{"thickness_m": 0.02, "k_w_mk": 0.93, "rho_kg_m3": 1800.0, "cp_j_kgk": 1050.0},
          {"thickness_m": 0.1, "k_w_mk": 0.04, "rho_kg_m3": 30.0, "cp_j_kgk": 1400.0}]
R_LAYERS = 0.02 / 0.93 + 0.1 / 0.04

RESULT = {
    "peak_cooling_load_kw": 42.0, "peak_heating_load_kw": 35.0,
    "hourly_cooling_load": [0.0] * 12 + [30.0] * 12, "hourly_heating_load": [35.0] * 8 + [0.0] * 16,
    "load_breakdown": {"envelope": 5.0, "solar": 12.0, "internal": 20.0, "ventilation": 5.0},
    "annual_cooling_energy_kwh": 21000.0, "annual_heating_energy_kwh": 18000.0,
    "annual_total_energy_kwh": 39000.0, "eui_kwh_m2": 78.0,
    "recommended_chiller_capacity_kw": 46.2, "recommended_boiler_capacity_kw": 38.5,
    "junction_psi_values": {"window_frame": 0.1}, "compliance": {"gb50189": {"wall_u_ok": True}},
    "compliance_meta": {"gb50189": {"version": "2015", "source": "GB 50189-2015", "reference": "Table 3.3.1"}},
}


def test_default_building_is_a_complete_office():
    b = BuildingHVACInput()
    assert (b.city, b.climate_scenario, b.building_type, b.schedule_template) == ("Beijing", "typical", "office",
                                                                                    "office")
    assert b.floor_area_m2 == 500.0 and b.roof.area == 500.0 and b.floor.area == 500.0
    assert [w.orientation for w in b.windows] == ["N", "E", "S", "W"]
    # facades of 25 m and 20 m, 3.5 m high: opaque wall plus window area
    assert sum(w.area for w in b.walls) + sum(w.area for w in b.windows) == pytest.approx(2 * (25 + 20) * 3.5)
    assert (b.lighting_power_density, b.equipment_power_density, b.occupancy_density) == (9.0, 15.0, 0.1)
    assert (b.fresh_air_rate, b.fresh_air_unit, b.ventilation_standard) == (30.0, "per_person", "ashrae_62_1")
    assert (b.system_type, b.standards, b.junctions, b.use_fem_junction) == ("vav", ["gb50189"], None, False)
    assert b.occupancy_category is None and BUILDING_TO_VENTILATION_CATEGORY[b.building_type] == "office"
    # insulated to the cold-zone limits of GB 50189-2015 (walls 0.50, roof 0.45, windows 2.7 W/(m²·K))
    assert max(w.u_value() for w in b.walls) < 0.5 and b.roof.u_value() < 0.45
    assert max(w.u_value for w in b.windows) < 2.7


def test_default_site_has_a_weather_year():
    b = BuildingHVACInput()
    weather = load_city(b.city, climate_scenario=b.climate_scenario)
    assert len(weather.temperature_series()) == 8760
    assert weather.climate_zones["lat"] == pytest.approx(39.9, abs=0.1)


def test_defaults_are_fresh_per_record():
    a, b = BuildingHVACInput(), BuildingHVACInput()
    a.walls[0].layers[0].k_w_mk = 5.0
    a.standards.append("eu_erp")
    assert b.walls[0].layers[0].k_w_mk == 0.93 and b.standards == ["gb50189"]
    assert a.walls[1].layers[0].k_w_mk == 0.93  # walls of one record share no layer either


@pytest.mark.parametrize("cls, rsi", [(WallConstruction, 0.13), (RoofConstruction, 0.10), (FloorConstruction, 0.17)])
def test_u_value_of_en_iso_6946(cls, rsi):
    element = cls(name="e", layers=LAYERS, area=10.0)
    assert element.u_value() == pytest.approx(1.0 / (rsi + R_LAYERS + 0.04), rel=1e-15)
    assert cls(name="bare", layers=[], area=1.0).u_value() == pytest.approx(1.0 / (rsi + 0.04), rel=1e-15)


def test_wall_u_value_equals_the_envelope_construction_of_its_layers():
    wall = BuildingHVACInput().walls[0]
    core = Construction(name=wall.name, layers=[Layer(l.thickness_m, l.k_w_mk, l.rho_kg_m3, l.cp_j_kgk)
                                                for l in wall.layers])
    assert wall.u_value() == pytest.approx(core.u_value(), rel=1e-15)


def test_u_value_rises_with_every_layer_conductivity():
    wall = BuildingHVACInput().walls[0]
    for i, layer in enumerate(wall.layers):
        layers = list(wall.layers)
        layers[i] = layer.model_copy(update={"k_w_mk": layer.k_w_mk * 1.1})
        assert wall.model_copy(update={"layers": layers}).u_value() > wall.u_value()


def test_copies_with_an_update_store_values_unchecked_and_share_the_rest():
    b = BuildingHVACInput()
    c = b.model_copy(update={"system_cop": -1.0, "windows": []})
    assert c.system_cop == -1.0 and c.windows == [] and c.walls is b.walls
    assert b.system_cop == 3.5 and len(b.windows) == 4
    assert b == BuildingHVACInput()
    assert pickle.loads(pickle.dumps(b)) == b


@pytest.mark.parametrize("field, value", [
    ("floor_area_m2", 0.0),
    ("floor_area_m2", math.inf),
    ("occupancy_density", -0.1),
    ("lighting_power_density", math.nan),
    ("fresh_air_unit", "per_hour"),
    ("comfort_met", 0.0),
    ("comfort_clo", -0.5),
    ("system_cop", 0.0),
    ("walls", [{"name": "w", "layers": [{"thickness_m": 0.0, "k_w_mk": 1.0, "rho_kg_m3": 1.0, "cp_j_kgk": 1.0}],
                "area": 1.0}]),
    ("walls", [{"name": "w", "layers": [], "area": -1.0}]),
    ("windows", [{"orientation": "SE", "shgc": 0.5, "area": 1.0, "u_value": 2.0}]),
    ("windows", [{"orientation": "S", "shgc": 1.5, "area": 1.0, "u_value": 2.0}]),
    ("windows", [{"orientation": "S", "shgc": 0.5, "area": 1.0, "u_value": 0.0}]),
    ("windows", [{"orientation": "S", "tilt_deg": 200.0, "shgc": 0.5, "area": 1.0, "u_value": 2.0}]),
    ("roof", None),
    ("junctions", [{"geometry_params": {}}]),
    ("standards", "gb50189"),
    ("no_such_field", 1.0),
])
# a layer of 1 kg/m³ is unusual (warned) before its zero thickness is refused
@pytest.mark.filterwarnings(r"ignore:rho_kg_m3 = 1\.0 kg/m³ is unusual:UserWarning")
def test_a_value_that_cannot_be_meant_is_refused(field, value):
    with pytest.raises(pydantic.ValidationError) as err:
        BuildingHVACInput(**{field: value})
    assert field in str(err.value)
    with pytest.raises(pydantic.ValidationError):
        setattr(BuildingHVACInput(), field, value)  # assignment is validated too


@pytest.mark.parametrize("orientation", ["N", "E", "S", "W", "135", " -90 ", "+22.5", "1e2", 180, 180.0, -45.5])
def test_window_orientations_are_what_the_solar_model_reads(orientation):
    w = Window(orientation=orientation, shgc=0.4, area=2.0, u_value=1.8)
    assert w.orientation == orientation and w.tilt_deg == 90.0
    if isinstance(orientation, str):
        _azimuth_deg(orientation)  # readable as a surface azimuth


@pytest.mark.parametrize("orientation", ["SE", "s", "", "nan", "inf", "north", None, math.nan])
def test_window_orientations_the_solar_model_cannot_read_are_refused(orientation):
    with pytest.raises(pydantic.ValidationError):
        Window(orientation=orientation, shgc=0.4, area=2.0, u_value=1.8)


def test_layers_and_bridges():
    layer = MaterialLayer(**LAYERS[0])
    assert layer.model_dump() == LAYERS[0]
    bridge = ThermalBridge(type="balcony_slab", geometry_params={"slab_thickness_m": 0.2})
    assert (bridge.type, bridge.materials) == ("balcony_slab", {})
    b = BuildingHVACInput(junctions=[bridge, {"type": "window_frame"}])
    assert [j.type for j in b.junctions] == ["balcony_slab", "window_frame"]


def test_result_record_takes_exactly_its_fourteen_fields():
    r = BuildingHVACResult(**RESULT)
    assert list(BuildingHVACResult.model_fields) == list(RESULT)
    assert r.model_dump() == RESULT
    assert BuildingHVACResult(**{**RESULT, "junction_psi_values": None}).junction_psi_values is None
    assert BuildingHVACResult(**{**RESULT, "peak_cooling_load_kw": 42}).peak_cooling_load_kw == 42.0
    with pytest.raises(pydantic.ValidationError, match="extra"):
        BuildingHVACResult(**RESULT, used_fem=False)
    # A check that could not be made (no windows, no walls) is neither a pass nor a fail.
    na = {"gb50189": {"wall_u_ok": True, "window_u_ok": "not applicable"}}
    assert BuildingHVACResult(**{**RESULT, "compliance": na}).compliance == na
    with pytest.raises(pydantic.ValidationError, match="compliance"):
        BuildingHVACResult(**{**RESULT, "compliance": {"gb50189": {"window_u_ok": "n/a"}}})
    with pytest.raises(pydantic.ValidationError, match="eui_kwh_m2"):
        BuildingHVACResult(**{k: v for k, v in RESULT.items() if k != "eui_kwh_m2"})
