"""Crystallinity of mannitol in the anneal hold and the effective collapse temperature."""

import math
import re
import warnings
from types import SimpleNamespace

import pytest

from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput
from velanor.suites.pharma.lyophilization import crystallization as cz
from velanor.suites.pharma.lyophilization.crystallization import (
    collapse_temperature_from_crystallinity,
    crystallinity_after_anneal,
    effective_collapse_temperature,
    mannitol_crystallization_fraction,
    rp_modifier_from_crystallinity,
)


def test_public_names_and_constants():
    assert cz.__all__ == ("mannitol_crystallization_fraction", "crystallinity_after_anneal",
                          "collapse_temperature_from_crystallinity", "rp_modifier_from_crystallinity",
                          "effective_collapse_temperature")
    assert (cz._R_GAS, cz._MANNITOL_A, cz._MANNITOL_EA, cz._MANNITOL_N) == (8.314462618, 1e14, 83000.0, 1.5)
    assert (cz._T_COLLAPSE_AMORPHOUS, cz._T_COLLAPSE_CRYSTALLINE) == (-35.0, 10.0)


# ------------------------------------------------------------------ JMAK kinetics


@pytest.mark.parametrize("T, t, X", [(-10.0, 120.0, 0.225404), (-10.0, 600.0, 0.942479), (0.0, 60.0, 0.515687),
                                     (-10, 120, 0.225404)])
def test_crystallization_fraction_values(T, t, X):
    assert mannitol_crystallization_fraction(T, t) == pytest.approx(X, abs=5e-7)


def test_rate_constant_at_minus_ten():
    # with n = 1, X = 1 - exp(-k t): k = 3.35466e-3 1/s at -10 degC
    X = mannitol_crystallization_fraction(-10.0, 1.0, n=1.0)
    assert -math.log1p(-X) == pytest.approx(3.35466e-3, rel=2e-6)


@pytest.mark.parametrize("T", [-60.0, -10.0, 25.0, 80.0])
def test_zero_time_gives_zero(T):
    assert mannitol_crystallization_fraction(T, 0.0) == 0.0


def test_fraction_is_clipped_and_grows_with_time():
    values = [mannitol_crystallization_fraction(-5.0, t) for t in (0.0, 30.0, 120.0, 600.0, 1e6)]
    assert values == sorted(values) and values[-1] == 1.0


@pytest.mark.parametrize(
    "kwargs, msg",
    [
        ({"T": -10.0, "t": 60.0, "A": 0.0}, "A, Ea, n must all be > 0; got A=0.0, Ea=83000.0, n=1.5."),
        ({"T": -10.0, "t": 60.0, "Ea": -1}, "A, Ea, n must all be > 0; got A=100000000000000.0, Ea=-1.0, n=1.5."),
        ({"T": -10.0, "t": -5.0, "n": 0.0}, "A, Ea, n must all be > 0; got A=100000000000000.0, Ea=83000.0, n=0.0."),
        ({"T": -10.0, "t": -5}, "Time must be >= 0 s; got -5.0."),
        # at or below absolute zero the rate constant is undefined: refused, not turned into 0 or 1
        ({"T": -273.16, "t": 60.0}, "Temperature T must be > -273.16 °C; got -273.16."),
        ({"T": -400.0, "t": 0.0}, "Temperature T must be > -273.16 °C; got -400.0."),
        ({"T": -400.0, "t": -1.0}, "Time must be >= 0 s; got -1.0."),
        # NaN lies in none of the ranges: refused, not carried into a NaN crystallinity
        ({"T": -10.0, "t": 60.0, "A": math.nan}, "A, Ea, n must all be > 0; got A=nan, Ea=83000.0, n=1.5."),
        ({"T": -10.0, "t": 60.0, "n": math.nan}, "A, Ea, n must all be > 0; got A=100000000000000.0, Ea=83000.0, n=nan."),
        ({"T": -10.0, "t": math.nan}, "Time must be >= 0 s; got nan."),
        ({"T": math.nan, "t": 60.0}, "Temperature T must be > -273.16 °C; got nan."),
        # an Avrami exponent far from any mechanism's, or an infinite constant, gives 0 or 1 (or NaN)
        # for any hold: refused after the checks above
        ({"T": -10.0, "t": 120.0, "n": math.inf}, "Avrami exponent n must be in [0.1, 10]; got n=inf."),
        ({"T": -10.0, "t": 120.0, "n": 1e-9}, "Avrami exponent n must be in [0.1, 10]; got n=1e-09."),
        ({"T": -10.0, "t": 120.0, "n": 10**12}, "Avrami exponent n must be in [0.1, 10]; got n=1000000000000.0."),
        ({"T": -10.0, "t": 120.0, "n": 10.5}, "Avrami exponent n must be in [0.1, 10]; got n=10.5."),
        ({"T": -10.0, "t": 0.0, "A": math.inf}, "A and Ea must be finite; got A=inf, Ea=83000.0."),
        ({"T": -10.0, "t": 120.0, "Ea": math.inf}, "A and Ea must be finite; got A=100000000000000.0, Ea=inf."),
        ({"T": -10.0, "t": -1.0, "n": math.inf}, "Time must be >= 0 s; got -1.0."),
        ({"T": -400.0, "t": 1.0, "A": math.inf}, "Temperature T must be > -273.16 °C; got -400.0."),
    ],
)
def test_fraction_checks(kwargs, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        mannitol_crystallization_fraction(**kwargs)


@pytest.mark.parametrize("n", [0.1, 10])
def test_avrami_exponents_at_the_ends_of_the_range_are_used(n):
    k = 1e14 * math.exp(-83000.0 / (8.314462618 * 263.16))
    assert mannitol_crystallization_fraction(-10.0, 120.0, n=n) == pytest.approx(1.0 - math.exp(-(k * 120.0) ** n),
                                                                                rel=1e-12)


def test_just_above_absolute_zero_nothing_crystallizes():
    assert mannitol_crystallization_fraction(-273.15, 3600.0) == 0.0


def test_type_errors_name_the_argument():
    with pytest.raises(TypeError, match="T must be a real number"):
        mannitol_crystallization_fraction("-10", 60.0)
    with pytest.raises(TypeError, match="X_cryst must be a real number"):
        effective_collapse_temperature(LyophilizationInput(), "0.5")


# ------------------------------------------------------------------ anneal


@pytest.mark.parametrize(
    "recipe, X",
    [
        (None, 0.0),
        (FreezeRecipe(anneal_temperature_C=None, anneal_hold_min=600.0), 0.0),
        (FreezeRecipe(anneal_temperature_C=-10.0, anneal_hold_min=0.0), 0.0),
        (FreezeRecipe(anneal_temperature_C=-10.0, anneal_hold_min=2.0), 0.225404),
        (FreezeRecipe(anneal_temperature_C=-10.0, anneal_hold_min=10.0), 0.942479),
    ],
)
def test_crystallinity_after_anneal(recipe, X):
    assert crystallinity_after_anneal(recipe) == pytest.approx(X, abs=5e-7)


def test_anneal_passes_its_constants_and_errors_on():
    recipe = FreezeRecipe(anneal_temperature_C=-10.0, anneal_hold_min=-10.0)
    with pytest.raises(ValueError, match=re.escape("Time must be >= 0 s; got -600.0.")):
        crystallinity_after_anneal(recipe)
    with pytest.raises(ValueError, match=re.escape("A, Ea, n must all be > 0")):
        crystallinity_after_anneal(FreezeRecipe(anneal_temperature_C=-10.0), n=0.0)
    with pytest.raises(ValueError, match=re.escape("Avrami exponent n must be in [0.1, 10]; got n=inf.")):
        crystallinity_after_anneal(FreezeRecipe(anneal_temperature_C=-10.0, anneal_hold_min=2.0), n=math.inf)
    # without an anneal the constants are not used, and not looked at
    assert crystallinity_after_anneal(FreezeRecipe(), n=math.inf) == crystallinity_after_anneal(None, A=-1.0) == 0.0
    # any record with the two attributes serves
    cold = SimpleNamespace(anneal_temperature_C=-300.0, anneal_hold_min=10.0)
    with pytest.raises(ValueError, match=re.escape("Temperature T must be > -273.16 °C; got -300.0.")):
        crystallinity_after_anneal(cold)


# ------------------------------------------------------------------ collapse and pores


@pytest.mark.parametrize("X, T", [(0.0, -35.0), (1.0, 10.0), (0.5, -12.5), (0, -35.0)])
def test_collapse_temperature_is_linear_in_crystallinity(X, T):
    assert collapse_temperature_from_crystallinity(X) == pytest.approx(T, abs=1e-12)


@pytest.mark.parametrize("X, m", [(0.0, 1.0), (0.4, 1.2), (1.0, 1.5)])
def test_pore_radius_multiplier(X, m):
    assert rp_modifier_from_crystallinity(X) == pytest.approx(m, abs=1e-15)


@pytest.mark.parametrize("fn", [collapse_temperature_from_crystallinity, rp_modifier_from_crystallinity])
@pytest.mark.parametrize("X, shown", [(1.5, "1.5"), (-0.1, "-0.1"), (math.nan, "nan")])
def test_crystallinity_outside_the_unit_interval_is_refused(fn, X, shown):
    with pytest.raises(ValueError, match=re.escape(f"X_cryst must be in [0, 1]; got {shown}.")):
        fn(X)


@pytest.mark.parametrize(
    "args, msg",
    [
        ((0.5, math.nan), "T_collapse_amorphous must be finite; got nan °C."),
        ((0.0, -math.inf), "T_collapse_amorphous must be finite; got -inf °C."),
        ((1.0, -35.0, math.inf), "T_collapse_crystalline must be finite; got inf °C."),
        # the crystallinity is checked first
        ((1.5, math.nan), "X_cryst must be in [0, 1]; got 1.5."),
    ],
)
def test_collapse_temperatures_must_be_finite(args, msg):
    with pytest.raises(ValueError) as err:
        collapse_temperature_from_crystallinity(*args)
    assert str(err.value) == msg


# ------------------------------------------------------------------ effective collapse temperature


def crystallizing(collapse=-30.0, recipe=None):
    return LyophilizationInput(crystallizing_excipient=True, collapse_temperature=collapse, freeze_recipe=recipe)


@pytest.mark.parametrize(
    "inp, X_cryst, T",
    [
        (crystallizing(), None, -30.0),
        (crystallizing(recipe=FreezeRecipe(anneal_temperature_C=None)), None, -30.0),
        (crystallizing(), 0.5, -10.0),
        (crystallizing(), 1.0, 10.0),
        (crystallizing(recipe=FreezeRecipe(anneal_temperature_C=-10.0, anneal_hold_min=10.0)), 0.0, -30.0),
        (crystallizing(recipe=FreezeRecipe(anneal_temperature_C=-10.0, anneal_hold_min=2.0)), None,
         -30.0 + 0.2254038790 * 40.0),
        (crystallizing(collapse=20.0), 0.5, 15.0),
        (LyophilizationInput(collapse_temperature=-32.0), None, -32.0),
        (LyophilizationInput(collapse_temperature=-32.0), 5.0, -32.0),
    ],
)
def test_effective_collapse_temperature(inp, X_cryst, T):
    value = effective_collapse_temperature(inp, X_cryst)
    assert type(value) is float and value == pytest.approx(T, abs=1e-9)


def test_effective_collapse_temperature_reads_the_record_without_changing_it(lyo_input):
    before = lyo_input.model_dump_json()
    assert effective_collapse_temperature(lyo_input) == pytest.approx(-30.0 + 0.2254038790 * 40.0, abs=1e-9)
    assert lyo_input.model_dump_json() == before
    with pytest.raises(ValueError, match=re.escape("X_cryst must be in [0, 1]; got 2.0.")):
        effective_collapse_temperature(lyo_input, X_cryst=2)


def test_an_unusual_collapse_temperature_is_warned_about_once_by_its_record():
    unusual = ("T_collapse_amorphous = 30.0 °C is unusual: above 20 °C (the freezing, collapse, eutectic and "
               "glass-transition temperatures of aqueous products lie below about +10 °C); the unit is °C")
    with pytest.warns(UserWarning, match="^collapse_temperature = 30.0 °C is unusual"):
        inp = crystallizing(collapse=30.0)
    # the record's value is not warned about again (nor under a name the caller never gave) at each use
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert effective_collapse_temperature(inp, 0.5) == pytest.approx(20.0, abs=1e-12)
    with pytest.warns(UserWarning) as given:
        assert collapse_temperature_from_crystallinity(0.5, 30.0) == pytest.approx(20.0, abs=1e-12)
    assert [str(w.message) for w in given] == [unusual]
