"""The furnace design records."""

import math
import pickle
import warnings

import pydantic
import pytest

from velanor.data.thermal_data_loader import load_thermal_table
from velanor.suites.thermal.furnace.combustion import _FUEL_COMPOSITIONS, run_combustion
from velanor.suites.thermal.furnace.models import FurnaceDesignInput, FurnaceDesignResult

# The fifteen keys the design assembly hands to FurnaceDesignResult.model_validate, in order.
RESULT = {
    "budget": {"fuel_input": 800.0, "useful": 500.0, "flue_gas": 230.0, "wall_loss": 30.0, "other": 40.0},
    "thermal_efficiency": 62.5,
    "budget_residual": 0.0,
    "theoretical_air": 17.2,
    "actual_air": 18.9,
    "flue_gas_composition": {"CO2": 0.087, "H2O": 0.174, "N2": 0.722, "O2": 0.017},
    "adiabatic_flame_temp": 1914.0,
    "flue_gas_temp": 700.0,
    "fuel_input_kw": 800.0,
    "fuel_lhv_mj_kg": 50.0,
    "wall_outer_surface_temp": 80.0,
    "wall_heat_flux": 600.0,
    "wall_temp_profile": [995.0, 887.0, 687.0, 80.0],
    "wall_used_fem": False,
    "energy_saving_potential": [{"measure": "combustion_air_preheat", "saving_kw": 40.0, "saving_pct": 5.0},
                                {"measure": "oxygen_enrichment", "saving_kw": 20.0, "saving_pct": 2.5}],
}


def test_default_design_is_a_natural_gas_furnace_that_burns():
    inp = FurnaceDesignInput()
    assert inp.fuel_type == "natural_gas" and inp.fuel_composition == _FUEL_COMPOSITIONS["natural_gas"]
    assert inp.fuel_lhv is None and inp.flue_gas_temp is None and inp.chamber_volume_m3 is None
    assert inp.wall_geometry == "flat" and not inp.use_fem_wall and not inp.include_heat_recovery
    comb = run_combustion(inp)
    assert comb["fuel_lhv_mj_kg"] == pytest.approx(50.0, abs=0.05)
    assert comb["actual_air"] == pytest.approx(1.1 * comb["theoretical_air"])
    # the default wall: series resistance of films and layers, about 0.6 kW/m² at 1000 °C
    R = 1.0 / (0.8 * 5.670374419e-08 * 1273.15**3 + 20.0) + sum(
        layer["thickness_m"] / layer["k_W_mK"] for layer in inp.wall_layers) + 1.0 / inp.outer_caloric_coeff
    q = (inp.operating_temperature - inp.ambient_temp) / R
    assert 400.0 < q < 800.0 and 50.0 < inp.ambient_temp + q / inp.outer_caloric_coeff < 100.0


def test_defaults_are_fresh_per_record():
    a, b = FurnaceDesignInput(), FurnaceDesignInput()
    a.fuel_composition["C"] = 0.5
    a.wall_layers[0]["thickness_m"] = 1.0
    assert b.fuel_composition["C"] == 0.749 and b.wall_layers[0]["thickness_m"] == 0.23
    assert FurnaceDesignInput().wall_layers[0]["thickness_m"] == 0.23


# ---------------------------------------------------------------- built-in fuels burn as themselves

# The reference flame temperatures of the built-in compositions (stoichiometric air at 25 °C), °C.
TAD_REF = {r["fuel_type"]: float(r["tad_ref_c"]) for r in load_thermal_table("combustion_coefficients")
           if r["tad_ref_c"]}
NOT_METHANE = {"C": 0.70, "H": 0.045, "O": 0.10, "N": 0.01, "S": 0.005, "ash": 0.09, "moisture": 0.05}


@pytest.mark.parametrize("name, fuel, lhv", [
    ("natural_gas", "natural_gas", 49.98),
    ("Hydrogen", "hydrogen", 119.95),
    ("ammonia", "ammonia", 18.46),
    ("COAL", "coal", 25.80),  # was burnt as the default methane without its heat of formation: 54.65 MJ/kg
    ("oil", "oil", 41.79),
])
def test_a_built_in_fuel_without_a_composition_burns_as_itself(name, fuel, lhv):
    inp = FurnaceDesignInput(fuel_type=name, excess_air_ratio=1.0, ambient_temp=25.0)
    assert inp.fuel_type == fuel and inp.fuel_composition_source == "built-in"
    assert inp.fuel_composition == _FUEL_COMPOSITIONS[fuel] and inp.fuel_composition is not _FUEL_COMPOSITIONS[fuel]
    comb = run_combustion(inp)
    assert comb["fuel_lhv_mj_kg"] == pytest.approx(lhv, abs=0.005)  # the heating values the table quotes
    assert comb["adiabatic_flame_temp"] == pytest.approx(TAD_REF[fuel], abs=0.06)  # the table rounds to 0.1 °C
    again = FurnaceDesignInput.model_validate(inp.model_dump())
    assert again == inp and again.fuel_composition_source == "built-in"


def test_a_given_composition_is_kept_as_a_custom_fuel():
    coal = FurnaceDesignInput(fuel_type="coal")
    custom = FurnaceDesignInput(fuel_type="coal", fuel_composition=NOT_METHANE)
    assert custom.fuel_composition == NOT_METHANE and custom.fuel_composition_source == "given"
    assert run_combustion(custom)["fuel_lhv_mj_kg"] != run_combustion(coal)["fuel_lhv_mj_kg"]
    # the built-in map given in full is the built-in fuel
    assert FurnaceDesignInput(fuel_type="oil", fuel_composition=_FUEL_COMPOSITIONS["oil"]).fuel_composition_source \
        == "built-in"
    # methane's composition named coal is coal of the caller's own
    assert FurnaceDesignInput(fuel_type="coal", fuel_composition=_FUEL_COMPOSITIONS["natural_gas"]) \
        .fuel_composition_source == "given"


@pytest.mark.parametrize("fuel, closest", [("biomass", ""), ("natrual gas", "; closest: 'natural_gas'")])
def test_a_fuel_without_a_built_in_composition_needs_one(fuel, closest):
    with pytest.raises(pydantic.ValidationError) as err:
        FurnaceDesignInput(fuel_type=fuel)
    assert err.value.errors()[0]["msg"] == (
        f"Value error, fuel_type = {fuel!r} has no built-in composition (fuels with one: natural_gas, hydrogen, "
        f"ammonia, coal, oil{closest}): give fuel_composition, the fuel's mass fractions (kg/kg) of 'C', 'H', "
        "'O', 'N', 'S', 'ash' and 'moisture'")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a name of no built-in fuel is warned about
        given = FurnaceDesignInput(fuel_type=fuel, fuel_composition=NOT_METHANE)
    assert given.fuel_composition == NOT_METHANE and given.fuel_composition_source == "given"


def test_an_assigned_fuel_type_takes_its_built_in_composition_and_a_given_one_stays():
    inp = FurnaceDesignInput()
    inp.fuel_type = "coal"
    assert inp.fuel_composition == _FUEL_COMPOSITIONS["coal"]
    with pytest.raises(pydantic.ValidationError, match="fuel_type = 'biomass' has no built-in composition"):
        inp.fuel_type = "biomass"
    assert inp.fuel_type == "coal" and inp.fuel_composition == _FUEL_COMPOSITIONS["coal"]
    custom = FurnaceDesignInput(fuel_type="coal", fuel_composition=NOT_METHANE)
    custom.fuel_type = "biomass"
    assert custom.fuel_type == "biomass" and custom.fuel_composition == NOT_METHANE
    inp.fuel_composition = NOT_METHANE
    assert inp.fuel_type == "coal" and inp.fuel_composition_source == "given"


@pytest.mark.parametrize("field, value", [
    ("excess_air_ratio", 0.0),
    ("excess_air_ratio", 101.0),
    ("excess_air_ratio", math.nan),
    ("fuel_lhv", 0.0),
    ("fuel_composition", {"C": -0.1, "H": 1.1}),
    ("fuel_composition", None),
    ("ambient_temp", -300.0),
    ("operating_temperature", math.inf),
    ("useful_heat_load", -5.0),
    ("wall_layers", [{"thickness_m": 0.0, "k_W_mK": 1.0}]),
    ("wall_layers", [{"thickness_m": 0.1, "k_W_mK": -1.0}]),
    ("wall_layers", [{"thickness_m": 0.1}]),
    ("wall_geometry", "sphere"),
    ("wall_area_m2", 0.0),
    ("wall_diameter_m", -1.0),
    ("inner_emissivity", 1.5),
    ("outer_caloric_coeff", 0.0),
    ("annual_operating_hours", 9000.0),
    ("fuel_price", -0.1),
    ("no_such_field", 1.0),
])
def test_a_value_that_cannot_be_meant_is_refused(field, value):
    with pytest.raises(pydantic.ValidationError) as err:
        FurnaceDesignInput(**{field: value})
    assert err.value.errors()[0]["loc"][0] == field
    with pytest.raises(pydantic.ValidationError):
        setattr(FurnaceDesignInput(), field, value)


def test_copies_with_an_update_map_share_untouched_fields_and_keep_the_original():
    inp = FurnaceDesignInput()
    copy = inp.model_copy(update={"excess_air_ratio": 1.3, "include_heat_recovery": True})
    assert copy.excess_air_ratio == 1.3 and copy.include_heat_recovery and copy.heat_recovery_type == "air_preheater"
    assert inp.excess_air_ratio == 1.1 and not inp.include_heat_recovery
    assert copy.wall_layers is inp.wall_layers
    assert pickle.loads(pickle.dumps(copy)) == copy


def test_a_layer_keeps_further_keys():
    inp = FurnaceDesignInput(wall_layers=[{"thickness_m": 0.2, "k_W_mK": 1, "material": "firebrick"}])
    assert inp.wall_layers == [{"thickness_m": 0.2, "k_W_mK": 1.0, "material": "firebrick"}]


def test_result_is_built_from_the_assembly_map_and_keeps_the_recovery_keys():
    plain = FurnaceDesignResult.model_validate(RESULT)
    assert plain.recovery_heat is None and plain.thermal_efficiency == 62.5 and plain.fuel_input_kw == 800.0
    assert list(plain.model_dump())[:15] == list(RESULT)
    recovered = FurnaceDesignResult.model_validate(
        {**RESULT, "recovery_heat": 55.0, "preheat_air_temp_c": 310.0, "recovery_type": "air_preheater"})
    assert recovered.recovery_heat == 55.0
    assert recovered.preheat_air_temp_c == 310.0 and recovered.recovery_type == "air_preheater"
    assert FurnaceDesignResult.model_validate({**RESULT, "recovery_heat": None}).recovery_heat is None


@pytest.mark.parametrize("missing", ["budget", "thermal_efficiency", "wall_temp_profile", "energy_saving_potential"])
def test_result_requires_every_assembly_key(missing):
    with pytest.raises(pydantic.ValidationError):
        FurnaceDesignResult.model_validate({k: v for k, v in RESULT.items() if k != missing})
