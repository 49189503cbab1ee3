"""Heat-pump design records (velanor.suites.thermal.heatpump.models)."""

import math
import pickle
import typing

import pydantic
import pytest

from velanor.core.refrigerant_cycle import REFRIGERANTS
from velanor.core.weather_data import CITIES
from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput, StandardName


def test_defaults_describe_a_heat_pump_the_models_know():
    d = HeatPumpDesignInput()
    assert d.refrigerant in REFRIGERANTS and d.city in CITIES and d.load_profile is None
    assert d.seasonal_standards == ["gb_iplv", "eu_erp", "us_ahri"]
    assert list(typing.get_args(StandardName)) == d.seasonal_standards
    assert d.evaporating_temp < d.condensing_temp
    assert (d.superheat, d.subcooling, d.isentropic_efficiency, d.cooling_capacity) == (5.0, 5.0, 0.7, 10.0)
    # a new list for every record
    d.seasonal_standards.append("x")
    assert HeatPumpDesignInput().seasonal_standards == ["gb_iplv", "eu_erp", "us_ahri"]


# an unknown rating name is warned of, and kept
@pytest.mark.filterwarnings(r"ignore:seasonal_standards = 'ashrae_901' is not a known:UserWarning")
def test_any_rating_name_is_kept_as_text_and_profiles_as_pairs():
    d = HeatPumpDesignInput(seasonal_standards=["eu_erp", "ashrae_901"], city=None,
                            load_profile=[[-5, 120], (10.5, 0.0)])
    assert d.seasonal_standards == ["eu_erp", "ashrae_901"]
    assert d.load_profile == [(-5.0, 120.0), (10.5, 0.0)]
    assert HeatPumpDesignInput.model_validate(d.model_dump(mode="json")) == d
    assert pickle.loads(pickle.dumps(d)) == d


@pytest.mark.parametrize("field, value", [
    ("cooling_capacity", 0.0), ("cooling_capacity", math.nan), ("isentropic_efficiency", 1.2),
    ("isentropic_efficiency", 0.0), ("superheat", -1.0), ("superheat", 80.0), ("subcooling", -0.5),
    ("condensing_temp", -300.0), ("evaporating_temp", math.inf), ("load_profile", [(5.0, -2.0)]),
    ("load_profile", [(5.0,)]), ("seasonal_standards", "eu_erp"), ("refrigerant", None), ("nominal_cop", 3.0),
])
def test_values_that_cannot_be_meant_are_refused(field, value):
    with pytest.raises(pydantic.ValidationError):
        HeatPumpDesignInput(**{field: value})
    d = HeatPumpDesignInput()
    if field in HeatPumpDesignInput.model_fields:
        with pytest.raises(pydantic.ValidationError):
            setattr(d, field, value)
