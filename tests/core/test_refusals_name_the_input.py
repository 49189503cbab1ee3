"""Values of the wrong kind reaching the shared conversions of the native modules: each refusal is a refusal kind
(ValueError, TypeError) whose message names the argument or field it came from."""

import math

import numpy as np
import pytest

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core.weather_data import load_city
from velanor.suites.pharma.lyophilization import chamber, endpoint, safezone, sensitivity, structure
from velanor.suites.thermal.furnace.combustion import run_combustion
from velanor.suites.thermal.furnace.models import FurnaceDesignInput

GRID = ((-20.0, -10.0, 10.0), (5.0, 15.0, 10.0))


@pytest.mark.parametrize("call, kind, message", [
    # seeds of numpy's generators
    (lambda: structure.nucleation_temperature_distribution(-10.0, 2.0, 5, seed=-1), ValueError,
     "seed must be >= 0 or None; got -1."),
    (lambda: structure.nucleation_temperature_distribution(-10.0, 2.0, 5, seed=math.inf), ValueError,
     "seed = inf is not a finite number: a seed is an integer >= 0 or None"),
    # flags, iterables and indices without the value asked for
    (lambda: safezone.compute_safezone(LyophilizationInput(), *GRID, coarse=np.ones(3)), ValueError,
     "coarse: The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()"),
    (lambda: sensitivity.lyo_sensitivity(LyophilizationInput(), targets=5), TypeError,
     "targets must be iterable, not int"),
    (lambda: safezone.boundary_from_mask(np.array([[True, False]]), axis=np.ones(2)), TypeError,
     "axis must be an integer, not numpy.ndarray"),
    # text, arrays, record fields and maps
    (lambda: load_city("\ud800"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed in city"),
    (lambda: chamber.ChamberModel().run_from_rates("abc", [1.0]), ValueError,
     "t_rates: could not convert string to float: 'abc'"),
    (lambda: run_combustion(FurnaceDesignInput().model_copy(update={"fuel_lhv": "high"})), ValueError,
     "fuel_lhv: could not convert string to float: 'high'"),
    (lambda: run_combustion(FurnaceDesignInput().model_copy(update={"fuel_composition": ["C"]})), TypeError,
     "fuel_composition must be a map, not list"),
])
def test_a_value_of_the_wrong_kind_is_refused_naming_its_argument_or_field(call, kind, message):
    with pytest.raises(kind) as err:
        call()
    assert str(err.value) == message


def test_an_object_read_as_a_record_that_lacks_a_field_is_a_type_error_naming_the_field():
    with pytest.raises(TypeError) as err:
        endpoint.ratio_endpoint(5)
    # the AttributeError that reading the field raised, too (its name and object kept)
    assert isinstance(err.value, AttributeError) and (err.value.name, err.value.obj) == ("t", 5)
    assert str(err.value) == "'int' object has no attribute 't'"
