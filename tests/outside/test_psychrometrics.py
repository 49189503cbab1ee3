"""Moist-air properties (ASHRAE Fundamentals ch. 1) and the PMV/PPD comfort indices (EN ISO 7730)."""

import math

import numpy as np
import pytest

from velanor.core.psychrometrics import enthalpy, mixing_ratio, pmv_ppd, saturated_vapor_pressure

# The Hyland-Wexler fits agree with the IAPWS formulations to about 0.02 %
# between -100 and 200 °C (ASHRAE Fundamentals 2017, ch. 1).
FIT_REL = 5e-4


@pytest.mark.parametrize("t_c, p_pa, what", [
    (0.01, 611.657, "triple point of water (IAPWS)"),
    (99.974, 101325.0, "normal boiling point (ITS-90)"),
])
def test_saturation_pressure_at_fixed_points(t_c, p_pa, what):
    assert saturated_vapor_pressure(t_c) == pytest.approx(p_pa, rel=FIT_REL), what


def test_saturation_pressure_is_over_ice_below_zero():
    # Clausius-Clapeyron: d ln p / dT = L / (R_v T²) with the heat of sublimation (2834 kJ/kg) below 0 °C and
    # of vaporisation (2501 kJ/kg) above; the two branches meet at 0 °C within the fits' accuracy.
    R_v = 8.314462618 / 0.018015
    for t, latent in ((-5.0, 2834e3), (5.0, 2490e3)):
        slope = (math.log(saturated_vapor_pressure(t + 0.01)) - math.log(saturated_vapor_pressure(t - 0.01))) / 0.02
        assert slope == pytest.approx(latent / (R_v * (t + 273.15) ** 2), rel=5e-3)
    assert saturated_vapor_pressure(-1e-9) == pytest.approx(saturated_vapor_pressure(0.0), rel=FIT_REL)
    assert saturated_vapor_pressure(-1e-9) < saturated_vapor_pressure(0.0)


def test_humidity_ratio_and_enthalpy_follow_the_ashrae_equations():
    p_ws = saturated_vapor_pressure(20.0)
    w = mixing_ratio(0.5 * p_ws)
    assert w == 0.621945 * (0.5 * p_ws) / (101325.0 - 0.5 * p_ws)
    assert w == pytest.approx(0.00726, abs=1e-5)  # 20 °C, 50 %: about 7.3 g per kg dry air
    assert mixing_ratio(0.0) == 0.0
    assert mixing_ratio(1000.0, 80000.0) == pytest.approx(0.621945 * 1000.0 / 79000.0, rel=1e-15)
    assert enthalpy(0.0, 0.0) == 0.0
    assert enthalpy(20.0, 0.0) == pytest.approx(20.12, rel=1e-15)
    assert enthalpy(20.0, w) == pytest.approx(1.006 * 20.0 + w * (2501.0 + 1.86 * 20.0), rel=1e-15)
    assert enthalpy(20.0, w) == pytest.approx(38.55, abs=0.01)


# EN ISO 7730:2005 Annex D, Table D.1: air and mean radiant temperature (°C), relative air velocity (m/s),
# relative humidity (%), metabolic rate (met), clothing (clo), PMV and PPD (%) as the standard prints them.
ISO_7730_TABLE_D1 = [
    (22.0, 22.0, 0.10, 60, 1.2, 0.5, -0.75, 17),
    (27.0, 27.0, 0.10, 60, 1.2, 0.5, 0.77, 17),
    (27.0, 27.0, 0.30, 60, 1.2, 0.5, 0.44, 9),
    (23.5, 25.5, 0.10, 60, 1.2, 0.5, -0.01, 5),
    (23.5, 25.5, 0.30, 60, 1.2, 0.5, -0.55, 11),
    (19.0, 19.0, 0.10, 40, 1.2, 1.0, -0.60, 13),
    (23.5, 23.5, 0.10, 40, 1.2, 1.0, 0.36, 8),
    (23.5, 23.5, 0.30, 40, 1.2, 1.0, 0.12, 5),
    (23.0, 21.0, 0.10, 40, 1.2, 1.0, 0.05, 5),
    (23.0, 21.0, 0.30, 40, 1.2, 1.0, -0.16, 6),
    (22.0, 22.0, 0.10, 60, 1.6, 0.5, 0.05, 5),
    (27.0, 27.0, 0.10, 60, 1.6, 0.5, 1.17, 34),
    (27.0, 27.0, 0.30, 60, 1.6, 0.5, 0.95, 24),
]


@pytest.mark.parametrize("ta, tr, var, rh_pct, met, clo, pmv, ppd", ISO_7730_TABLE_D1)
def test_pmv_ppd_against_the_iso_7730_table(ta, tr, var, rh_pct, met, clo, pmv, ppd):
    # relative humidity as a fraction; the table prints PMV to 0.01 and PPD to 1 %, from an iteration that
    # stops within 1.5e-4 in T/100: PMV within 0.01, PPD within 1
    out = pmv_ppd(ta, tr, var, rh_pct / 100.0, met, clo)
    assert list(out) == ["pmv", "ppd"]
    assert out["pmv"] == pytest.approx(pmv, abs=0.01)
    assert out["ppd"] == pytest.approx(ppd, abs=1.0)


def test_ppd_is_fangers_function_of_pmv():
    out = pmv_ppd(25.0, 25.0, 0.1, 0.5, 1.2, 0.5)
    v = out["pmv"]
    assert out["ppd"] == pytest.approx(100.0 - 95.0 * math.exp(-0.03353 * v**4 - 0.2179 * v**2), rel=1e-14)
    # neutral: the minimum of 5 % dissatisfied
    assert min(pmv_ppd(t, t, 0.1, 0.5, 1.2, 0.5)["ppd"] for t in np.arange(24.0, 28.0, 0.05)) == pytest.approx(
        5.0, abs=0.01)


def test_pmv_rises_with_warmth_activity_and_clothing_and_falls_with_air_speed():
    base = pmv_ppd(24.0, 24.0, 0.1, 0.5, 1.2, 0.7)["pmv"]
    assert pmv_ppd(25.0, 24.0, 0.1, 0.5, 1.2, 0.7)["pmv"] > base
    assert pmv_ppd(24.0, 25.0, 0.1, 0.5, 1.2, 0.7)["pmv"] > base
    assert pmv_ppd(24.0, 24.0, 0.1, 0.7, 1.2, 0.7)["pmv"] > base
    assert pmv_ppd(24.0, 24.0, 0.1, 0.5, 1.6, 0.7)["pmv"] > base
    assert pmv_ppd(24.0, 24.0, 0.1, 0.5, 1.2, 1.0)["pmv"] > base
    assert pmv_ppd(24.0, 24.0, 0.5, 0.5, 1.2, 0.7)["pmv"] < base


@pytest.mark.parametrize("call, kind, message", [
    (lambda: saturated_vapor_pressure(-100.5), ValueError,
     "t_c = -100.5 is outside -100 to 200 °C (range of the saturation equations)"),
    (lambda: saturated_vapor_pressure(250.0), ValueError, "t_c = 250.0 is outside -100 to 200 °C"),
    (lambda: saturated_vapor_pressure(math.nan), ValueError, "t_c = nan is not finite"),
    (lambda: saturated_vapor_pressure("20"), TypeError, "t_c must be a real number, not str"),
    (lambda: mixing_ratio(-1.0), ValueError, "p_w_pa = -1.0 < 0"),
    (lambda: mixing_ratio(101325.0), ValueError, "p_w_pa = 101325.0 >= p_atm_pa = 101325.0 (no dry air left)"),
    (lambda: mixing_ratio(100.0, 0.0), ValueError, "p_atm_pa = 0.0 <= 0"),
    (lambda: mixing_ratio(math.inf), ValueError, "p_w_pa = inf is not finite"),
    (lambda: enthalpy(20.0, -0.001), ValueError, "w = -0.001 < 0"),
    (lambda: enthalpy(-300.0, 0.0), ValueError, "t_c = -300.0 is below absolute zero (-273.15 °C)"),
    (lambda: enthalpy(None, 0.0), TypeError, "t_c must be a real number, not NoneType"),
    (lambda: pmv_ppd(24.0, 24.0, 0.1, 50.0, 1.2, 0.5), ValueError,
     "rh = 50.0 is outside 0 to 1 (a fraction, not a percentage)"),
    (lambda: pmv_ppd(24.0, 24.0, -0.1, 0.5, 1.2, 0.5), ValueError, "air_speed_m_s = -0.1 < 0"),
    (lambda: pmv_ppd(24.0, 24.0, 0.1, 0.5, 0.0, 0.5), ValueError, "met = 0.0 <= 0"),
    (lambda: pmv_ppd(24.0, 24.0, 0.1, 0.5, 1.2, -1.0), ValueError, "clo = -1.0 < 0"),
    (lambda: pmv_ppd(24.0, math.nan, 0.1, 0.5, 1.2, 0.5), ValueError, "t_radiant_c = nan is not finite"),
    (lambda: pmv_ppd(24.0, 24.0, 0.1, 0.5, 1.2, "0.5"), TypeError, "clo must be a real number, not str"),
])
def test_values_that_cannot_be_meant_are_refused(call, kind, message):
    with pytest.raises(kind) as err:
        call()
    assert str(err.value).startswith(message)


def test_pmv_far_outside_the_model_is_refused_not_invented():
    with pytest.raises(ValueError, match="no clothing surface temperature found for t_air_c = 1e\\+200"):
        pmv_ppd(1e200, 24.0, 0.1, 0.5, 1.2, 0.5)
