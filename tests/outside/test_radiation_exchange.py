"""Gas radiation model: mean beam length, pressure path lengths and the grey-gas emissivity of H2O/CO2."""

import math

import numpy as np
import pytest

from velanor.core import radiation_exchange as rx
from velanor.core.combustion_model import flue_gas_composition
from velanor.core.radiation_exchange import flue_gas_pressure_length, gas_emissivity_wsgg, mean_beam_length
from velanor.data.thermal_data_loader import load_thermal_table
from velanor.suites.thermal.furnace import wall

METHANE = {"C": 0.749, "H": 0.251}


def fit(ratio):
    """The grey gases (k, b1..b4) of one partial-pressure ratio, read from the table."""
    rows = [r for r in load_thermal_table("wsgg_coefficients") if float(r["pw_pc_ratio"]) == ratio]
    return [(float(r["k_atm_m"]), [float(r[f"b{j}"]) for j in range(1, 5)]) for r in sorted(rows, key=lambda r: r["gas"])]


def test_stefan_boltzmann_constant_is_the_one_of_the_wall():
    assert rx._SIGMA == 5.670374419e-08 == wall._SIGMA


@pytest.mark.parametrize("volume, area, expected", [
    (8.0, 24.0, 0.6 * 2.0),                                  # cube of side 2 m: 0.6 a
    (math.pi * 27 / 6, math.pi * 9, 0.6 * 3.0),              # sphere of diameter 3 m: 0.6 D
    (math.pi * 0.25 * 10.0, math.pi * 10.0 + 2 * math.pi * 0.25, 3.6 * 2.5 / 10.5),  # cylinder, ends included
])
def test_mean_beam_length_is_hottels_3_6_v_over_a(volume, area, expected):
    value = mean_beam_length(volume, area)
    assert value == pytest.approx(expected, rel=1e-15) and type(value) is float


@pytest.mark.parametrize("call, kind, message", [
    (lambda: mean_beam_length(0.0, 1.0), ValueError, "volume_m3 = 0.0 is not a finite number > 0"),
    (lambda: mean_beam_length(1.0, -2), ValueError, "area_m2 = -2.0 is not a finite number > 0"),
    (lambda: mean_beam_length(math.nan, 1.0), ValueError, "volume_m3 = nan is not a finite number > 0"),
    (lambda: mean_beam_length(1.0, math.inf), ValueError, "area_m2 = inf is not a finite number > 0"),
    (lambda: mean_beam_length("1", 1.0), TypeError, "volume_m3 must be a real number, not str"),
    (lambda: mean_beam_length(1e308, 0.5), ValueError,
     "mean beam length = inf is not finite (volume_m3 = 1e+308, area_m2 = 0.5)"),
    (lambda: flue_gas_pressure_length({"H2O": 17.0}, 1.0), ValueError,
     "flue_composition['H2O'] = 17.0 outside [0, 1] (mole fractions)"),
    (lambda: flue_gas_pressure_length({"CO2": -0.1}, 1.0), ValueError,
     "flue_composition['CO2'] = -0.1 outside [0, 1] (mole fractions)"),
    (lambda: flue_gas_pressure_length({"CO2": math.nan}, 1.0), ValueError,
     "flue_composition['CO2'] = nan outside [0, 1] (mole fractions)"),
    (lambda: flue_gas_pressure_length([("H2O", 0.1)], 1.0), TypeError, "flue_composition must be a mapping, not list"),
    (lambda: flue_gas_pressure_length({}, 0.0), ValueError, "beam_length_m = 0.0 is not a finite number > 0"),
    (lambda: gas_emissivity_wsgg(0.0, 0.1), ValueError, "T_K = 0.0 is not a finite number > 0"),
    (lambda: gas_emissivity_wsgg(math.nan, 0.1), ValueError, "T_K = nan is not a finite number > 0"),
    (lambda: gas_emissivity_wsgg(1500.0, -0.1), ValueError, "p_total_L = -0.1 is not a finite number >= 0"),
    (lambda: gas_emissivity_wsgg(1500.0, math.inf), ValueError, "p_total_L = inf is not a finite number >= 0"),
    (lambda: gas_emissivity_wsgg(1500.0, None), TypeError, "p_total_L must be a real number, not NoneType"),
    (lambda: gas_emissivity_wsgg(1500.0, 0.1, 1.5), ValueError, "pw_pc_ratio = 1.5 not tabulated (1.0, 2.0)"),
])
def test_values_that_cannot_be_meant_are_refused(call, kind, message):
    with pytest.raises(kind) as err:
        call()
    assert type(err.value) is kind and str(err.value) == message


@pytest.mark.parametrize("fuel", [METHANE, {"H": 1.0}])
def test_pressure_path_lengths_are_mole_fraction_times_1_atm_times_l(fuel):
    flue = flue_gas_composition(fuel, 1.1)
    out = flue_gas_pressure_length(flue, 2.5)
    assert list(out) == ["p_h2o_L", "p_co2_L", "p_total_L"]
    assert out["p_h2o_L"] == pytest.approx(flue["H2O"] * 2.5, rel=1e-15)
    assert out["p_co2_L"] == pytest.approx(flue.get("CO2", 0.0) * 2.5, rel=1e-15)
    assert out["p_total_L"] == out["p_h2o_L"] + out["p_co2_L"]
    # natural gas burns to about two H2O per CO2, the ratio of the default fit
    if "C" in fuel:
        assert out["p_h2o_L"] / out["p_co2_L"] == pytest.approx(2.0, rel=0.01)
    else:
        assert out["p_co2_L"] == 0.0


@pytest.mark.parametrize("ratio", [1.0, 2.0])
@pytest.mark.parametrize("t_k, pl", [(600.0, 0.05), (1500.0, 0.1), (1500.0, 1.0), (2200.0, 0.5), (2400.0, 10.0)])
def test_emissivity_is_the_weighted_sum_of_the_tabulated_grey_gases(ratio, t_k, pl):
    expected = sum((b[0] + b[1] * t_k + b[2] * t_k**2 + b[3] * t_k**3) * (1.0 - math.exp(-k * pl))
                   for k, b in fit(ratio))
    value = gas_emissivity_wsgg(t_k, pl, ratio)
    assert value == pytest.approx(expected, rel=1e-12) and type(value) is float


@pytest.mark.parametrize("ratio", [1.0, 2.0])
def test_grey_gas_weights_are_physical_over_the_range_of_the_fit(ratio):
    # every weight positive and the clear gas keeping a positive share, 600 to 2400 K
    t = np.linspace(600.0, 2400.0, 181)
    weights = np.array([b[0] + b[1] * t + b[2] * t**2 + b[3] * t**3 for _, b in fit(ratio)])
    assert (weights > 0.0).all() and (weights.sum(axis=0) < 1.0).all()
    # so the emissivity rises with the path length towards the grey limit, which is below 1
    for temperature in (800.0, 1600.0, 2300.0):
        eps = [gas_emissivity_wsgg(temperature, pl, ratio) for pl in np.geomspace(1e-3, 10.0, 41)]
        assert all(0.0 < a < b < 1.0 for a, b in zip(eps, eps[1:]))
        limit = float(weights[:, np.argmin(abs(t - temperature))].sum())
        assert gas_emissivity_wsgg(temperature, 1e6, ratio) == pytest.approx(limit, rel=1e-12)


def test_a_thin_gas_emits_in_proportion_to_its_path_length():
    # eps -> pL x sum(a_i k_i) as pL -> 0; the next term is of order (k pL)^2 / 2, below 1e-7 relative here
    slope = sum((b[0] + b[1] * 1500.0 + b[2] * 1500.0**2 + b[3] * 1500.0**3) * k for k, b in fit(2.0))
    assert gas_emissivity_wsgg(1500.0, 1e-9) == pytest.approx(slope * 1e-9, rel=1e-6)
    assert gas_emissivity_wsgg(1500.0, 0.0) == 0.0


@pytest.mark.parametrize("t_out, t_edge", [(300.0, 600.0), (1e-3, 600.0), (3000.0, 2400.0), (1e6, 2400.0)])
def test_outside_the_fit_the_weights_of_the_nearest_end_are_used(t_out, t_edge):
    assert gas_emissivity_wsgg(t_out, 0.3) == gas_emissivity_wsgg(t_edge, 0.3)


def test_the_default_fit_is_the_natural_gas_one():
    assert gas_emissivity_wsgg(1800.0, 0.4) == gas_emissivity_wsgg(1800.0, 0.4, 2.0) != gas_emissivity_wsgg(
        1800.0, 0.4, 1)

