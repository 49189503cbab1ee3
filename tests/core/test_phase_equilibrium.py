"""Vapour pressure over ice (Murphy and Koop 2005) against published values."""

import math
import re

import pytest

from velanor.core.phase_equilibrium import PhaseEquilibrium


# Sublimation pressure of ice from the IAPWS R14-08(2011) release (Wagner,
# Riethmann, Feistel and Harvey, J. Phys. Chem. Ref. Data 40, 043103), the
# reference the Murphy-Koop correlation is checked against; the triple point
# is 611.657 Pa at 273.16 K.
@pytest.mark.parametrize(
    "T_C, p_ref",
    [(-40.0, 12.8412), (-20.0, 103.239), (0.0, 611.153), (0.01, 611.657), (-60.0, 1.0813)],
)
def test_ice_saturation_pressure_matches_published_values(T_C, p_ref):
    assert PhaseEquilibrium.ice_saturation_pressure(T_C) == pytest.approx(p_ref, rel=5e-4)


def test_ice_saturation_pressure_is_a_float_rising_with_temperature():
    values = [PhaseEquilibrium.ice_saturation_pressure(T) for T in range(-80, 1, 5)]
    assert all(type(v) is float for v in values)
    assert all(b > a for a, b in zip(values, values[1:]))
    # integers and numpy scalars are temperatures too
    np = pytest.importorskip("numpy")
    assert PhaseEquilibrium.ice_saturation_pressure(np.float32(-20)) == PhaseEquilibrium.ice_saturation_pressure(-20)


def test_clausius_clapeyron_slope_gives_the_sublimation_enthalpy():
    # d ln p / dT = L_s / (R_v T^2); L_s of ice near -20 degC is 2.836e6 J/kg
    T, h = -20.0, 1e-3
    dlnp = (math.log(PhaseEquilibrium.ice_saturation_pressure(T + h))
            - math.log(PhaseEquilibrium.ice_saturation_pressure(T - h))) / (2 * h)
    L_s = dlnp * 461.52 * (T + 273.15) ** 2
    assert L_s == pytest.approx(2.836e6, rel=2e-3)


@pytest.mark.parametrize("T_C, shown", [(-273.15, "-273.15"), (-300.0, "-300.0"), (math.nan, "nan")])
def test_temperature_at_or_below_absolute_zero_is_refused(T_C, shown):
    msg = f"Temperature T must be > -273.15 °C (absolute zero); got {shown} °C."
    with pytest.raises(ValueError, match=re.escape(msg)):
        PhaseEquilibrium.ice_saturation_pressure(T_C)


def test_text_is_a_type_error_naming_the_argument():
    with pytest.raises(TypeError, match="T must be a real number"):
        PhaseEquilibrium.ice_saturation_pressure("-20")
