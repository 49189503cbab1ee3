"""Names from fixed lists: matched without regard to case, blanks, hyphens and underscores and stored in their
known spelling; an unknown name refused with the list and the closest one, or, where the run lets it through,
warned about once."""

import warnings

import pydantic
import pytest

from velanor import _inputs
from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core.refrigerant_cycle import VaporCompressionCycle
from velanor.core.weather_data import load_city
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput
from velanor.suites.thermal.furnace.budget import furnace_design
from velanor.suites.thermal.furnace.combustion import run_combustion
from velanor.suites.thermal.furnace.models import FurnaceDesignInput
from velanor.suites.thermal.heatpump.geoloop import load_ground_properties
from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput

CITIES = "Beijing, Shanghai, Harbin, Guangzhou, Kunming, Strasbourg, Helsinki, Athens, Chicago, Phoenix, Miami, Denver"


def quiet(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return call()


# ---------------------------------------------------------------- variants accepted

ACCEPTED = [
    (FurnaceDesignInput, "fuel_type", "natural gas", "natural_gas"),
    (FurnaceDesignInput, "fuel_type", "Natural_Gas", "natural_gas"),
    (FurnaceDesignInput, "fuel_type", "NATURAL-GAS", "natural_gas"),
    (FurnaceDesignInput, "fuel_type", " Hydrogen ", "hydrogen"),
    (FurnaceDesignInput, "heat_recovery_type", "Air Preheater", "air_preheater"),
    (BuildingHVACInput, "city", "beijing", "Beijing"),
    (BuildingHVACInput, "city", "PHOENIX", "Phoenix"),
    (BuildingHVACInput, "climate_scenario", "SSP245-2050", "ssp245_2050"),
    (BuildingHVACInput, "building_type", "Hotel", "hotel"),
    (BuildingHVACInput, "schedule_template", "Residential", "residential"),
    (BuildingHVACInput, "occupancy_category", "Hotel Room", "hotel_room"),
    (BuildingHVACInput, "system_type", "VAV", "vav"),
    (BuildingHVACInput, "standards", ["GB50189", "ASHRAE 90.1-2022", "eu erp"],
     ["gb50189", "ashrae90.1-2022", "eu_erp"]),
    (HeatPumpDesignInput, "refrigerant", "r-410a", "R410A"),
    (HeatPumpDesignInput, "refrigerant", "r134A", "R134a"),
    (HeatPumpDesignInput, "city", "HARBIN", "Harbin"),
    (HeatPumpDesignInput, "seasonal_standards", ["EU-ERP", "gb iplv"], ["eu_erp", "gb_iplv"]),
]


@pytest.mark.parametrize("record, field, given, stored", ACCEPTED)
def test_name_variants_are_stored_in_their_known_spelling(record, field, given, stored):
    assert getattr(quiet(lambda: record(**{field: given})), field) == stored
    changed = quiet(record)
    setattr(changed, field, given)
    assert getattr(changed, field) == stored


def test_a_fuel_variant_gets_the_tabulated_heat_of_formation():
    reference = furnace_design(FurnaceDesignInput())
    for variant in ("natural gas", "Natural_Gas"):
        assert furnace_design(quiet(lambda: FurnaceDesignInput(fuel_type=variant))) == reference
    # a copy made without validation matches the table the same way
    copy = FurnaceDesignInput().model_copy(update={"fuel_type": "Natural Gas"})
    assert run_combustion(copy) == run_combustion(FurnaceDesignInput())


@pytest.mark.parametrize("call, expected", [
    (lambda: VaporCompressionCycle("r-32").refrigerant, "R32"),
    (lambda: load_city("shang hai").city, "Shanghai"),
    (lambda: load_ground_properties("Sand Saturated")["soil_type"], "sand_saturated"),
])
def test_the_modules_match_names_the_same_way(call, expected):
    assert call() == expected


# ---------------------------------------------------------------- unknown names refused

REFUSED = [
    (BuildingHVACInput, "city", "Bejing",
     f"city = 'Bejing' is not a known city of the weather data ({CITIES}); closest: 'Beijing'"),
    (HeatPumpDesignInput, "city", "Pekin",
     f"city = 'Pekin' is not a known city of the weather data ({CITIES}); closest: 'Beijing'"),
    (BuildingHVACInput, "climate_scenario", "rcp85",
     "climate_scenario = 'rcp85' is not a known climate scenario of the weather data (typical, ssp245_2050, "
     "ssp585_2050); closest: 'typical'"),
    (BuildingHVACInput, "schedule_template", "ofice",
     "schedule_template = 'ofice' is not a known internal-load schedule (office, school, retail, restaurant, hotel, "
     "residential); closest: 'office'"),
    (BuildingHVACInput, "system_type", "fan coil",
     "system_type = 'fan coil' is not a known air-side system (vav, doas); closest: 'vav'"),
    (BuildingHVACInput, "standards", ["gb5189"],
     "standards = 'gb5189' is not a known energy code (gb50189, ashrae_901, eu_erp, gb50189-2015, ashrae90.1-2022, "
     "eu-erp-en14825); closest: 'gb50189'"),
    (HeatPumpDesignInput, "refrigerant", "R-22",
     "refrigerant = 'R-22' is not a known refrigerant of the cycle model (R32, R410A, R134a, R290, R600a, R717, "
     "R744); closest: 'R32'"),
    (FurnaceDesignInput, "heat_recovery_type", "regenerator",
     "heat_recovery_type = 'regenerator' is not a known heat-recovery type (air_preheater, recuperator); "
     "closest: 'recuperator'"),
]


@pytest.mark.parametrize("record, field, given, message", REFUSED)
def test_unknown_names_are_refused_with_the_list_and_the_closest(record, field, given, message):
    with pytest.raises(pydantic.ValidationError) as err:
        record(**{field: given})
    assert err.value.errors()[0]["msg"] == "Value error, " + message
    existing = record()
    with pytest.raises(pydantic.ValidationError):
        setattr(existing, field, given)  # on assignment as well; the record keeps its value
    assert getattr(existing, field) == getattr(record(), field)


# ---------------------------------------------------------------- unknown names the runs let through


def custom_fuel(**fields):
    """A furnace of a fuel of the caller's own: its composition given (methane's here)."""
    return FurnaceDesignInput(fuel_composition={"C": 0.749, "H": 0.251}, **fields)


@pytest.mark.parametrize("record, field, given, message", [
    (custom_fuel, "fuel_type", "natrual_gas",
     "fuel_type = 'natrual_gas' is not a known built-in fuel (natural_gas, hydrogen, ammonia, coal, oil, biomass); "
     "closest: 'natural_gas'; it is taken as a custom fuel of the given composition, without a tabulated heat of "
     "formation"),
    (BuildingHVACInput, "building_type", "warehouse",
     "building_type = 'warehouse' is not a known building type (office, school, university, library, museum, "
     "theatre, retail, mall, supermarket, restaurant, hotel, gym); closest: 'school'; it counts as an office"),
    (HeatPumpDesignInput, "seasonal_standards", ["seer"],
     "seasonal_standards = 'seer' is not a known seasonal rating (gb_iplv, eu_erp, us_ahri); closest: 'eu_erp'; "
     "the annual simulation ignores it"),
])
def test_unknown_names_let_through_warn_once_at_the_callers_line(record, field, given, message):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = getattr(record(**{field: given}), field)
    assert value == given
    assert [(w.category, str(w.message), w.filename) for w in caught] == [(UserWarning, message, __file__)]


def test_a_custom_fuel_keeps_working_from_its_composition():
    with pytest.warns(UserWarning, match="closest: 'natural_gas'"):
        custom = custom_fuel(fuel_type="natrual_gas")
    # without the tabulated heat of formation of natural gas the figures differ, as for any custom fuel
    assert furnace_design(custom).fuel_lhv_mj_kg != furnace_design(FurnaceDesignInput()).fuel_lhv_mj_kg


# ---------------------------------------------------------------- the shared helper


@pytest.mark.parametrize("name, known, expected", [
    ("Natural Gas", ["natural_gas", "hydrogen"], "natural_gas"),
    ("r-410A", ["R32", "R410A"], "R410A"),
    ("GB 50189-2015", "velanor.suites.thermal.building_hvac.compliance:SUPPORTED_STANDARDS:items", "gb50189-2015"),
    ("denver", "velanor.core.weather_data:CITIES", "Denver"),
])
def test_match_gives_the_known_spelling(name, known, expected):
    assert _inputs.match(name, known) == expected


def test_match_and_closest_on_unknown_names():
    assert _inputs.closest("natrual gas", ["hydrogen", "natural_gas"]) == "natural_gas"
    # a name written short is matched to the name it abbreviates, not to a short name as many edits away
    fields = ["city", "evaporating_temp", "condensing_temp", "cooling_capacity"]
    assert [_inputs.closest(n, fields) for n in ("evap_temp", "cond_temp", "capacity", "sity")] == [
        "evaporating_temp", "condensing_temp", "cooling_capacity", "city"]
    with pytest.raises(ValueError, match=r"^fuel = 'x' is not a known fuel \(a, b\); closest: 'a'$"):
        _inputs.match("x", ["a", "b"], field="fuel", what="fuel")
    with pytest.warns(UserWarning, match=r"^fuel = 'x' is not a known fuel \(a\); closest: 'a'; kept$"):
        assert _inputs.match("x", ["a"], field="fuel", what="fuel", unknown="warn", consequence="kept") == "x"
    with pytest.raises(TypeError):
        _inputs.match(3, ["a"])


@pytest.mark.parametrize("record, given, meant", [
    # one slip (a letter wrong or extra, two letters swapped) from a field whose letters also lie, in order, inside
    # a longer field
    (LyophilizationInput, "n_nodse", "n_nodes"),
    (LyophilizationInput, "dried_layer_torosity", "dried_layer_porosity"),
    (BuildingHVACInput, "cite", "city"),
    (BuildingHVACInput, "flooe", "floor"),
    # names written short
    (HeatPumpDesignInput, "evap_temp", "evaporating_temp"),
    (HeatPumpDesignInput, "capacity", "cooling_capacity"),
])
def test_the_closest_field_of_a_slip_is_the_field_one_slip_away(record, given, meant):
    assert _inputs.closest(given, list(record.model_fields)) == meant
