"""The furnace design records."""

import math
import pickle

import pydantic
import pytest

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
