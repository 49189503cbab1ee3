"""Dried-layer resistance: the three models, their checks and the use of the property components."""

import math
import re

import pytest

from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.core.porous_media import PorousMediaTransport
from velanor.suites.pharma.lyophilization import resistance as rs
from velanor.suites.pharma.lyophilization.resistance import (
    dried_layer_resistance,
    specific_resistance_from_pore_radius,
)

CAKE = dict(pore_radius=2e-5, porosity=0.85, tortuosity=2.0, temperature=-30.0, pressure=10.0)
L = 0.01


def rp(X, **kw):
    args = {**CAKE, **kw}
    return dried_layer_resistance(X, L, **args)


def test_public_names_and_constants():
    assert rs.__all__ == ("specific_resistance_from_pore_radius", "dried_layer_resistance")
    assert (rs._R_GAS, rs._R_VAPOUR, rs._COLLAPSE_FACTOR, rs._COLLAPSE_FRACTION) == (8.314462618, 461.5, 3.0, 0.8)


def test_specific_resistance_uses_the_property_components():
    T, P = -25.0, 12.0
    p_w = PhaseEquilibrium.ice_saturation_pressure(T)
    k_eff = PorousMediaTransport.effective_vapor_permeability(2e-5, 0.85, 2.0, T, P, p_w)
    s_r = specific_resistance_from_pore_radius(2e-5, 0.85, 2.0, T, P)
    assert type(s_r) is float
    assert s_r == pytest.approx(461.5 * (T + 273.16) / k_eff, rel=1e-15)


@pytest.mark.parametrize("P", [0.0, 0.5, 1e-9])
def test_pressure_below_one_pascal_counts_as_one(P):
    assert specific_resistance_from_pore_radius(2e-5, 0.85, 2.0, -30.0, P) == \
        specific_resistance_from_pore_radius(2e-5, 0.85, 2.0, -30.0, 1.0)
    assert rp(0.004, pressure=P) == rp(0.004, pressure=1.0)


def test_resistance_of_a_sucrose_like_cake_is_of_the_measured_order():
    # Dried amorphous cakes at 1 cm show 1 to 30 cm^2 Torr h/g (4.8e4 Pa m^2 s/kg each).
    value = rp(L) / (1e-4 * 133.322 * 3600.0 / 1e-3)
    assert 1.0 < value < 30.0


def test_permeability_model_is_linear_in_the_dried_thickness():
    s_r = specific_resistance_from_pore_radius(*CAKE.values())
    for X in (1e-4, 0.003, L):
        assert rp(X) == pytest.approx(s_r * X, rel=1e-15)


@pytest.mark.parametrize("X", [1e-5, 0.0025, 0.005, 0.0099, L])
def test_power_law_with_unit_exponent_equals_the_permeability_model(X):
    assert rp(X, model="power_law") == pytest.approx(rp(X), rel=4e-16)


def test_power_law_meets_the_permeability_value_at_full_height():
    for n in (0.5, 1.7):
        assert rp(L, model="power_law", power_law_exponent=n) == pytest.approx(rp(L), rel=1e-15)
    assert rp(0.0025, model="power_law", power_law_exponent=0.5) == pytest.approx(rp(L) * 0.5, rel=1e-15)


def test_collapse_aware_jumps_past_the_threshold():
    at = 0.8 * L
    above = math.nextafter(at, 1.0)
    assert rp(at, model="collapse_aware") == rp(at, model="power_law")
    assert rp(above, model="collapse_aware") == pytest.approx(3.0 * rp(above, model="power_law"), rel=1e-15)
    # factor and threshold are used as given
    assert rp(0.002, model="collapse_aware", collapse_resistance_factor=0.5, collapse_threshold_fraction=0.0) == \
        pytest.approx(0.5 * rp(0.002, model="power_law"), rel=1e-15)
    assert rp(L, model="collapse_aware", collapse_threshold_fraction=1.0) == rp(L, model="power_law")
    # a threshold beyond either end applies the factor everywhere or nowhere
    assert rp(0.002, model="collapse_aware", collapse_threshold_fraction=-math.inf) == \
        pytest.approx(3.0 * rp(0.002, model="power_law"), rel=1e-15)
    assert rp(L, model="collapse_aware", collapse_threshold_fraction=math.inf) == rp(L, model="power_law")


@pytest.mark.parametrize(
    "X, L_, kw, msg",
    [
        (0.005, 0.0, {}, "Total height L must be > 0 m; got 0.0 m."),
        (-1.0, -0.01, {}, "Total height L must be > 0 m; got -0.01 m."),
        (0.0, 0.01, {}, "Dried thickness X must be in (0, 0.01] m; got 0.0 m."),
        (0.010000001, 0.01, {}, "Dried thickness X must be in (0, 0.01] m; got 0.010000001 m."),
        (0.005, 0.01, {"porosity": 1.0},
         "Require pore_radius>0, porosity in (0,1), tortuosity>=1; got r_p=2e-05, eps=1.0, tau=2.0."),
        (0.005, 0.01, {"porosity": 0},
         "Require pore_radius>0, porosity in (0,1), tortuosity>=1; got r_p=2e-05, eps=0.0, tau=2.0."),
        (0.005, 0.01, {"pore_radius": 0.0},
         "Require pore_radius>0, porosity in (0,1), tortuosity>=1; got r_p=0.0, eps=0.85, tau=2.0."),
        (0.005, 0.01, {"tortuosity": 0.999},
         "Require pore_radius>0, porosity in (0,1), tortuosity>=1; got r_p=2e-05, eps=0.85, tau=0.999."),
        (0.005, 0.01, {"power_law_exponent": 0.0}, "Power-law exponent must be > 0; got 0.0."),
        (0.005, 0.01, {"model": "power_law", "power_law_exponent": -1}, "Power-law exponent must be > 0; got -1.0."),
        (0.005, 0.01, {"model": "Permeability"},
         "Unknown resistance model 'Permeability'. Expected: permeability, power_law, collapse_aware."),
        (0.005, 0.01, {"model": "power-law"},
         "Unknown resistance model 'power-law'. Expected: permeability, power_law, collapse_aware."),
        # the caller's model name is quoted whole
        (0.005, 0.01, {"model": "power\x00law"},
         "Unknown resistance model 'power\x00law'. Expected: permeability, power_law, collapse_aware."),
        (0.005, 0.01, {"model": "\ud800"},
         "Unknown resistance model '\ud800'. Expected: permeability, power_law, collapse_aware."),
        # NaN lies in none of the ranges
        (0.005, math.nan, {}, "Total height L must be > 0 m; got nan m."),
        (math.nan, 0.01, {}, "Dried thickness X must be in (0, 0.01] m; got nan m."),
        (0.005, 0.01, {"pore_radius": math.nan},
         "Require pore_radius>0, porosity in (0,1), tortuosity>=1; got r_p=nan, eps=0.85, tau=2.0."),
        (0.005, 0.01, {"tortuosity": math.nan},
         "Require pore_radius>0, porosity in (0,1), tortuosity>=1; got r_p=2e-05, eps=0.85, tau=nan."),
        (0.005, 0.01, {"power_law_exponent": math.nan}, "Power-law exponent must be > 0; got nan."),
        # then the pressure, the factor and the threshold, whatever the model, before the property components
        (0.005, 0.01, {"pressure": -1}, "Chamber pressure must be >= 0 Pa; got -1.0 Pa."),
        (0.005, 0.01, {"power_law_exponent": 0.0, "pressure": -1.0}, "Power-law exponent must be > 0; got 0.0."),
        (0.005, 0.01, {"pressure": -math.inf, "collapse_resistance_factor": 0.0},
         "Chamber pressure must be >= 0 Pa; got -inf Pa."),
        (0.005, 0.01, {"collapse_resistance_factor": 0},
         "Collapse resistance factor must be finite and > 0; got 0.0."),
        (0.005, 0.01, {"model": "collapse_aware", "collapse_resistance_factor": -1.0},
         "Collapse resistance factor must be finite and > 0; got -1.0."),
        (0.005, 0.01, {"model": "power_law", "collapse_resistance_factor": math.nan},
         "Collapse resistance factor must be finite and > 0; got nan."),
        (0.005, 0.01, {"collapse_resistance_factor": math.inf},
         "Collapse resistance factor must be finite and > 0; got inf."),
        (0.005, 0.01, {"collapse_resistance_factor": -1.0, "collapse_threshold_fraction": math.nan},
         "Collapse resistance factor must be finite and > 0; got -1.0."),
        (0.005, 0.01, {"model": "collapse_aware", "collapse_threshold_fraction": math.nan},
         "Collapse threshold fraction must be a number; got nan."),
        (0.005, 0.01, {"collapse_threshold_fraction": math.nan, "temperature": -300.0, "model": "nonsense"},
         "Collapse threshold fraction must be a number; got nan."),
    ],
)
def test_checks_in_order(X, L_, kw, msg):
    with pytest.raises(ValueError) as err:
        dried_layer_resistance(X, L_, **{**CAKE, **kw})
    assert str(err.value) == msg


def test_tortuosity_of_one_and_full_thickness_are_accepted():
    assert rp(L, tortuosity=1.0) > 0.0


def test_property_errors_come_before_an_unknown_model():
    with pytest.raises(ValueError, match=re.escape("Temperature T must be > -273.15 °C")):
        rp(0.005, temperature=-300.0, model="nonsense")


@pytest.mark.parametrize("P, text", [(-1e-9, "-1e-09"), (-10, "-10.0"), (-math.inf, "-inf"), (math.nan, "nan")])
def test_a_negative_chamber_pressure_is_refused(P, text):
    # below 1 Pa down to 0 counts as 1 Pa; below 0 there is no chamber
    msg = f"Chamber pressure must be >= 0 Pa; got {text} Pa."
    with pytest.raises(ValueError) as err:
        specific_resistance_from_pore_radius(2e-5, 0.85, 2.0, -30.0, P)
    assert str(err.value) == msg


def test_specific_resistance_validates_nothing_itself():
    # the property component refuses the porosity, in its own words
    with pytest.raises(ValueError, match=re.escape("Porosity must be in (0, 1); got 1.5.")):
        specific_resistance_from_pore_radius(2e-5, 1.5, 2.0, -30.0, 10.0)


def test_arguments_are_numbers():
    with pytest.raises(TypeError, match="pressure must be a real number"):
        specific_resistance_from_pore_radius(2e-5, 0.85, 2.0, -30.0, "10")
    with pytest.raises(TypeError, match="X must be a real number, not NoneType"):
        dried_layer_resistance(None, L, *CAKE.values())
    with pytest.raises(TypeError):
        dried_layer_resistance(0.005, L, *CAKE.values(), "permeability", 1.0, 3.0, 0.8, 1.0)
