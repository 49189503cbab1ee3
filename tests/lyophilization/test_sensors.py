"""Simulated process-analytical sensors: gauge readings, the ratio series, the probe and the suite."""

import dataclasses
import math
import re
from types import SimpleNamespace

import numpy as np
import pytest

from velanor.suites.pharma.lyophilization import sensors
from velanor.suites.pharma.lyophilization.sensors import (
    SimulatedPATResult,
    capacitance_reading,
    pirani_cm_ratio,
    pirani_reading,
    simulate_pat,
    wireless_probe_reading,
)

# sqrt(295 / 298.16): the Pirani reading of dry gas at 25 °C per Pa
DRY_25C = 0.9946867162762134


def run(P, m, t=None, T_bottom=None, T_front=None, end=100.0):
    """A run record with the five series the sensors read."""
    n = len(P)
    t = np.arange(n, dtype=float) * 10.0 if t is None else t
    return SimpleNamespace(
        time=t, chamber_pressure_actual=np.asarray(P, dtype=float), sublimation_rate=np.asarray(m, dtype=float),
        T_bottom=np.full(n, -30.0) if T_bottom is None else T_bottom,
        T_front=np.full(n, -35.0) if T_front is None else T_front, primary_drying_end_time=end)


def test_public_names_constants_and_record():
    assert sensors.__all__ == ("pirani_reading", "capacitance_reading", "pirani_cm_ratio", "wireless_probe_reading",
                               "simulate_pat", "SimulatedPATResult")
    assert (sensors._WATER_VAPOR_FACTOR, sensors._CALIBRATION_TEMPERATURE, sensors._M_DOT_HALF, sensors._P_MIN) == (
        1.3, 295.0, 5e-05, 1e-09)
    assert [f.name for f in dataclasses.fields(SimulatedPATResult)] == [
        "t", "P_pirani", "P_cm", "ratio", "T_probe", "T_interface_est", "metadata"]
    a = SimulatedPATResult(*[np.zeros(2)] * 6)
    b = SimulatedPATResult(*[np.zeros(2)] * 6)
    assert a.metadata == {} and a.metadata is not b.metadata and a == b


# ------------------------------------------------------------------ single readings


@pytest.mark.parametrize("args, expected", [
    ((10.0, 25.0), 12.930927311590775),        # pure water vapour
    ((10.0, 25.0, 0.0), 9.946867162762134),    # dry calibration gas
    ((10.0, 21.84, 0.0), 10.0),                # at the calibration temperature exactly
    ((10, 25, 1, 298.16), 13.0),               # integers accepted; no temperature correction
    ((0.0, 25.0), 0.0),
])
def test_pirani_reading(args, expected):
    v = pirani_reading(*args)
    assert type(v) is float and v == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("args, msg", [
    ((-1.0, -300.0, 2.0), "Total pressure must be >= 0 Pa; got -1.0."),   # pressure is checked first
    ((10.0, -300.0, 2.0), "Water-vapour fraction must be in [0, 1]; got 2.0."),
    ((10.0, 25.0, 1.0000001), "Water-vapour fraction must be in [0, 1]; got 1.0000001."),
    ((10.0, 25.0, math.nan), "Water-vapour fraction must be in [0, 1]; got nan."),
    ((10.0, -273.16, 1.0, 0.0), "Gas temperature must be > 0 K; got 0.0 K."),
    ((10.0, 25.0, 0.0, 0.0), "Calibration temperature must be > 0 K; got 0.0 K."),
])
def test_pirani_checks_in_order(args, msg):
    with pytest.raises(ValueError) as e:
        pirani_reading(*args)
    assert str(e.value) == msg


def test_capacitance_reading_and_argument_kinds():
    assert capacitance_reading(5) == 5.0 and type(capacitance_reading(5)) is float
    assert capacitance_reading(np.float32(2.5)) == 2.5
    with pytest.raises(ValueError, match=re.escape("Total pressure must be >= 0 Pa; got -0.5.")):
        capacitance_reading(-0.5)
    with pytest.raises(TypeError, match="p_total"):
        pirani_reading("10", 25.0)
    with pytest.raises(TypeError, match="t_calibration"):
        pirani_reading(10.0, 25.0, 1.0, None)


def test_water_vapor_fraction_keeps_the_shape():
    np.testing.assert_array_equal(sensors._water_vapor_fraction(np.array([0.0, 5e-05, 1.5e-4]), 5e-05),
                                  [0.0, 0.5, 0.75])
    grid = sensors._water_vapor_fraction(np.array([[0.0, 5e-05], [1.5e-4, -1e-5]]), 5e-05)
    assert grid.shape == (2, 2)
    np.testing.assert_array_equal(grid, [[0.0, 0.5], [0.75, 0.0]])   # clipped below at 0
    assert sensors._water_vapor_fraction(5e-05, 5e-05) == 0.5
    assert math.isnan(sensors._water_vapor_fraction(0.0, 0.0))          # m_dot_half is not checked


# ------------------------------------------------------------------ ratio series


def test_ratio_series_values():
    r = pirani_cm_ratio(run([10.0, 10.0, 0.0, 8.0], [0.0, 5e-05, 5e-05, 1.0]))
    assert r.dtype == np.float64
    assert r[0] == DRY_25C                                       # below 1 without vapour
    assert r[1] == pytest.approx(DRY_25C * 1.15, rel=1e-15)      # half water vapour, about 1.1439
    assert r[2] == 0.0                                           # zero pressure over the 1e-9 Pa floor
    assert r[3] == pytest.approx(DRY_25C * (1 + 0.3 * 1.0 / (1.0 + 5e-05)), rel=1e-15)
    hot = pirani_cm_ratio(run([10.0], [0.0]), t_gas_c=21.84, t_calibration=295.0)
    assert hot[0] == 1.0


@pytest.mark.parametrize("P, m, kwargs, msg", [
    ([10.0, -1.0, -2.0], [0.0, 0.0, math.nan], {}, "Total pressure must be >= 0 Pa; got -1.0."),
    ([10.0, 10.0], [0.0, math.nan], {}, "Water-vapour fraction must be in [0, 1]; got nan."),
    ([10.0, 10.0], [1e-5, 0.0], {"m_dot_half": 0.0}, "Water-vapour fraction must be in [0, 1]; got nan."),
    ([-1.0, 10.0], [0.0, 0.0], {"t_gas_c": -300.0}, "Total pressure must be >= 0 Pa; got -1.0."),
    ([10.0], [0.0], {"t_gas_c": -300.0, "t_calibration": 0.0}, "Gas temperature must be > 0 K; got -26.839999999999975 K."),
    # a negative half-vapour flux would clip every fraction to 0 or 1; refused after the readings' checks
    ([10.0, 10.0], [1e-5, 0.0], {"m_dot_half": -1.0}, "m_dot_half must be >= 0 kg/(m²·s); got -1.0."),
    ([10.0], [0.0], {"m_dot_half": -math.inf}, "m_dot_half must be >= 0 kg/(m²·s); got -inf."),
    ([10.0, -1.0], [0.0, 0.0], {"m_dot_half": -1.0}, "Total pressure must be >= 0 Pa; got -1.0."),
])
def test_ratio_series_checks_sample_by_sample(P, m, kwargs, msg):
    with pytest.raises(ValueError) as e:
        pirani_cm_ratio(run(P, m), **kwargs)
    assert str(e.value) == msg


def test_ratio_series_of_no_samples_checks_nothing():
    r = pirani_cm_ratio(run([], []), t_gas_c=-400.0, t_calibration=-1.0)
    assert r.shape == (0,) and r.dtype == np.float64


@pytest.mark.parametrize("P, m, msg", [
    ([10.0, 10.0, 10.0], [0.0, 0.0],
     "sublimation_rate has 2 samples but chamber_pressure_actual has 3: the series of a run share one time grid."),
    ([10.0], [0.0, 0.0],
     "sublimation_rate has 2 samples but chamber_pressure_actual has 1: the series of a run share one time grid."),
    (np.full((2, 2), 10.0), np.zeros((2, 2)), "chamber_pressure_actual must be a one-dimensional series; got shape (2, 2)."),
])
def test_ratio_series_refuses_series_off_one_grid(P, m, msg):
    with pytest.raises(ValueError) as e:
        pirani_cm_ratio(SimpleNamespace(chamber_pressure_actual=P, sublimation_rate=m))
    assert str(e.value) == msg


# ------------------------------------------------------------------ probe


@pytest.mark.parametrize("t, T, expected", [
    ([0.0, 20.0], [-40.0, -20.0], [-40.0, -27.35758882342885]),                # alpha = 1 - 1/e
    ([0.0, 20.0, 20.0, 40.0], [-40.0, -20.0, -10.0, -10.0],
     [-40.0, -27.35758882342885, -27.35758882342885, -16.38550007644668]),      # a repeated time keeps the reading
    ([0.0, 10000.0], [-40.0, -20.0], [-40.0, -20.0]),                           # a long step reaches the true value
    ([5.0], [-33.0], [-33.0]),                                                  # one sample: the true value
    ([0.0, 1.0, 2.0], [0, 0, 0], [0.0, 0.0, 0.0]),
])
def test_probe_lag(t, T, expected):
    out = wireless_probe_reading(t, T, tau_probe=20.0, noise=0.0)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected, rtol=1e-15, atol=0)


@pytest.mark.parametrize("t, T, kwargs, msg", [
    ([0.0, 10.0, 5.0], [1.0, 2.0], {"tau_probe": 0, "noise": -1.0}, "Probe time constant must be > 0 s; got 0.0."),
    ([0.0, 10.0, 5.0], [1.0, 2.0], {"noise": -1.0}, "Noise std must be >= 0 °C; got -1.0."),
    ([0.0, 10.0, 5.0], [1.0, 2.0], {}, "t and t_product must be non-empty equal-length arrays; got (3,) vs (2,)."),
    ([], [], {}, "t and t_product must be non-empty equal-length arrays; got (0,) vs (0,)."),
    ([[0.0, 1.0]], [[1.0, 2.0]], {}, "t and t_product must be non-empty equal-length arrays; got (1, 2) vs (1, 2)."),
    ([0.0, 10.0, 5.0], [1.0, 2.0, 3.0], {}, "Time grid must be non-decreasing."),
    # a NaN noise would add none, a NaN time would hold the reading: refused after the checks above
    ([0.0, 10.0], [1.0, 2.0], {"noise": math.nan}, "Noise std must be >= 0 °C; got nan."),
    ([0.0, 10.0, 5.0], [1.0, 2.0, 3.0], {"noise": math.nan}, "Time grid must be non-decreasing."),
    ([0.0, math.nan, 20.0], [1.0, 2.0, 3.0], {"noise": 0.0}, "Time grid must hold numbers; got t[1] = nan."),
    ([math.nan, 0.0, 10.0, 5.0], [1.0, 2.0, 3.0, 4.0], {}, "Time grid must be non-decreasing."),
])
def test_probe_checks_in_order(t, T, kwargs, msg):
    with pytest.raises(ValueError) as e:
        wireless_probe_reading(t, T, **kwargs)
    assert str(e.value) == msg


@pytest.mark.parametrize("seed, numpy_seed", [(0, 0), (7, 7), (7.9, 7), (np.int64(12), 12), (2**70, 2**70), (True, 1)])
def test_probe_noise_is_numpys_stream(seed, numpy_seed):
    t = np.linspace(0.0, 600.0, 31)
    T = np.linspace(-40.0, -20.0, 31)
    lagged = wireless_probe_reading(t, T, 20.0, 0.0)
    noisy = wireless_probe_reading(t, T, 20.0, 0.25, seed)
    np.testing.assert_array_equal(noisy, lagged + np.random.default_rng(numpy_seed).normal(0.0, 0.25, 31))
    np.testing.assert_array_equal(noisy, wireless_probe_reading(t, T, 20.0, 0.25, seed))


def test_probe_noise_seeding():
    t, T = np.arange(5.0), np.zeros(5)
    a = wireless_probe_reading(t, T, noise=0.1)
    b = wireless_probe_reading(t, T, noise=0.1)
    assert not np.array_equal(a, b)                               # no seed: a new stream each call
    np.testing.assert_array_equal(wireless_probe_reading(t, T, noise=0.0, seed=1),
                                  wireless_probe_reading(t, T, noise=0.0, seed=2))
    one = wireless_probe_reading([0.0], [-30.0], noise=0.5, seed=3)
    assert one[0] == -30.0 + np.random.default_rng(3).normal(0.0, 0.5, 1)[0]
    with pytest.raises(TypeError, match="seed"):
        wireless_probe_reading(t, T, seed="1")


# ------------------------------------------------------------------ the suite


def test_simulate_pat_on_a_process_run(coarse_run):
    r = coarse_run
    pat = simulate_pat(r, noise=0.2, seed=5)
    assert isinstance(pat, SimulatedPATResult)
    # float64 series of the run are used as they are
    assert pat.t is r.time and pat.P_cm is r.chamber_pressure_actual and pat.T_interface_est is r.T_front
    np.testing.assert_array_equal(pat.ratio, pirani_cm_ratio(r))
    x = sensors._water_vapor_fraction(r.sublimation_rate, 5e-05)
    np.testing.assert_array_equal(pat.P_pirani, [pirani_reading(p, 25.0, xi) for p, xi in zip(r.chamber_pressure_actual, x)])
    np.testing.assert_array_equal(pat.T_probe, wireless_probe_reading(r.time, r.T_bottom, 20.0, 0.2, 5))
    assert pat.metadata == {"t_gas_C": 25.0, "tau_probe_s": 20.0, "noise_C": 0.2, "seed": 5,
                            "m_dot_half_kg_m2s": 5e-05, "primary_drying_end_time_s": r.primary_drying_end_time}
    assert list(pat.metadata) == ["t_gas_C", "tau_probe_s", "noise_C", "seed", "m_dot_half_kg_m2s",
                                  "primary_drying_end_time_s"]


def test_simulate_pat_of_lists_and_integer_settings():
    pat = simulate_pat(run([10.0, 10.0], [0.0, 5e-05], t=[0, 10], T_bottom=[-40, -30], T_front=[-41, -31], end=3),
                       t_gas_c=25, tau_probe=10, noise=0, seed=None)
    assert pat.t.dtype == np.float64 and pat.T_interface_est.tolist() == [-41.0, -31.0]
    np.testing.assert_array_equal(pat.ratio, [DRY_25C, DRY_25C * 1.15])
    meta = pat.metadata
    assert meta["seed"] is None and type(meta["primary_drying_end_time_s"]) is float
    assert type(meta["t_gas_C"]) is float and type(meta["noise_C"]) is float


@pytest.mark.parametrize("record, kwargs, exc, msg", [
    # the Pirani readings come before the probe's checks
    (run([10.0, -1.0], [0.0, 0.0]), {"tau_probe": 0.0}, ValueError, "Total pressure must be >= 0 Pa; got -1.0."),
    (run([], [], t=np.array([]), T_bottom=np.array([]), T_front=np.array([])), {}, ValueError,
     "t and t_product must be non-empty equal-length arrays; got (0,) vs (0,)."),
    (run([10.0, 10.0], [0.0, 0.0], T_bottom=np.zeros(3)), {}, ValueError,
     "t and t_product must be non-empty equal-length arrays; got (2,) vs (3,)."),
    (run([10.0, 10.0], [0.0]), {}, ValueError,
     "sublimation_rate has 1 samples but time has 2: the series of a run share one time grid."),
    (run([10.0, 10.0, 10.0], [0.0, 0.0, 0.0], t=np.arange(2.0)), {}, ValueError,
     "chamber_pressure_actual has 3 samples but time has 2: the series of a run share one time grid."),
    (run([10.0, 10.0], [0.0, 0.0], T_front=np.zeros(1)), {}, ValueError,
     "T_front has 1 samples but time has 2: the series of a run share one time grid."),
    (run([10.0], [0.0]), {"seed": "x"}, TypeError, "seed must be an integer or None, not str"),
    # the half-vapour flux is refused after the readings' and the probe's own checks
    (run([10.0, 10.0], [1e-5, 0.0]), {"m_dot_half": -1e-5}, ValueError,
     "m_dot_half must be >= 0 kg/(m²·s); got -1e-05."),
    (run([10.0, -1.0], [0.0, 0.0]), {"m_dot_half": -1e-5}, ValueError, "Total pressure must be >= 0 Pa; got -1.0."),
    (run([10.0, 10.0], [0.0, 0.0]), {"m_dot_half": -1e-5, "tau_probe": 0.0}, ValueError,
     "Probe time constant must be > 0 s; got 0.0."),
    (run([10.0, 10.0], [0.0, 0.0], t=np.array([0.0, np.nan])), {}, ValueError,
     "Time grid must hold numbers; got t[1] = nan."),
    (run([10.0, 10.0], [0.0, 0.0]), {"noise": math.nan}, ValueError, "Noise std must be >= 0 °C; got nan."),
])
def test_simulate_pat_failures(record, kwargs, exc, msg):
    with pytest.raises(exc) as e:
        simulate_pat(record, **kwargs)
    assert str(e.value) == msg
