"""Calibration on the real process model: logger levels, sampling a run, the synthetic
observation generators, and round trips from known parameters back to themselves."""

import logging
import math
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.suites.pharma.lyophilization import calibration
from velanor.suites.pharma.lyophilization.calibration import (
    CalibrationData,
    calibrate,
    fit_lyo,
    synthetic_multivial_observations,
    synthetic_observations,
    synthetic_pressure_rise,
)
from velanor.suites.pharma.lyophilization.models import LyophilizationModel
from velanor.suites.pharma.lyophilization.riser import simulate_pressure_rise
from coarse_settings import COARSE_FIT

pytestmark = pytest.mark.filterwarnings("ignore:Fitting h_shelf and rp together:UserWarning")

TRUTH = {"h_shelf": 25.0, "rp": 2e-5}
H_RP = {"h_shelf": (1.0, 200.0), "rp": (1e-6, 1e-4)}
NO_PRIMARY = "Primary drying did not run; check the configuration (true_config)."


@pytest.fixture(scope="module")
def truth():
    return LyophilizationInput(h_shelf=TRUTH["h_shelf"], dried_layer_pore_radius=TRUTH["rp"])


@pytest.fixture(scope="module")
def coarse_truth_run(truth):
    return LyophilizationModel(truth.model_copy(update=COARSE_FIT)).run()


@pytest.fixture
def loud_loggers():
    """Both process-model loggers at DEBUG; their levels are put back afterwards."""
    loggers = [logging.getLogger(name) for name in calibration._SILENCED_LOGGERS]
    before = [lg.level for lg in loggers]
    for lg in loggers:
        lg.setLevel(logging.DEBUG)
    yield loggers
    for lg, level in zip(loggers, before):
        lg.setLevel(level)


@pytest.mark.parametrize("operation", [
    lambda cfg: synthetic_observations(cfg, n_points=3),
    lambda cfg: synthetic_multivial_observations(cfg, n_points=3, seed=1),
    lambda cfg: synthetic_pressure_rise(cfg),
    lambda cfg: calibration._run_model(cfg, [30.0], ["h_shelf"], CalibrationData([100.0], [0.0], [0.0])),
    lambda cfg: calibrate(CalibrationData([3000.0, 6000.0], [-38.0, -36.0], [1e-4, 9e-5]), cfg,
                          {"h_shelf": (10.0, 40.0)}),
], ids=["synthetic", "multivial", "pressure-rise", "run-model", "calibrate"])
def test_model_runs_leave_both_loggers_at_critical(loud_loggers, truth, operation):
    operation(truth)
    assert [lg.level for lg in loud_loggers] == [logging.CRITICAL, logging.CRITICAL]


def test_run_model_samples_the_run_held_at_its_ends(truth, coarse_truth_run):
    base = truth.model_copy(update=COARSE_FIT)
    r = coarse_truth_run
    t = np.array([-50.0, 0.5 * r.primary_drying_end_time, 1e9])
    T, m, result = calibration._run_model(base, np.array([TRUTH["h_shelf"]]), ["h_shelf"], CalibrationData(t, t, t))
    assert result == r
    np.testing.assert_array_equal(T, np.interp(t, r.time, r.T_front))
    np.testing.assert_array_equal(m, np.interp(t, r.time, r.sublimation_rate))
    assert (T[0], T[-1], m[-1]) == (r.T_front[0], r.T_front[-1], r.sublimation_rate[-1])


# ------------------------------------------------------------------ synthetic observations


@pytest.mark.parametrize("t_end, kwargs, times", [
    (10_000.0, {}, np.linspace(1500.0, 8500.0, 10)),
    (4.0, {}, np.linspace(1.0, 3.4, 10)),
    (10_000.0, {"n_points": 1}, [1500.0]),
    (10_000.0, {"n_points": 3.9, "t_start_fraction": 0, "t_end_fraction": 2}, [1.0, 10_000.5, 20_000.0]),
], ids=["defaults", "one-second-floor", "one-point", "truncated-count"])
def test_synthetic_observation_times_and_values(fake_model, t_end, kwargs, times):
    fake_model.t_end = t_end
    obs = synthetic_observations(LyophilizationInput(), **kwargs)
    np.testing.assert_allclose(obs.t, times, rtol=1e-15)
    T, m = fake_model.series(fake_model.inputs[0], np.clip(obs.t, 0.0, 10_000.0))
    np.testing.assert_allclose(obs.T_product_meas, T, rtol=1e-12)
    np.testing.assert_allclose(obs.sublimation_rate_meas, m, rtol=1e-12)
    assert (obs.riser, obs.vial_T_product, obs.vial_sublimation_rate) == (None, None, None)
    assert (fake_model.inputs[0].n_nodes, fake_model.inputs[0].dt_max) == tuple(COARSE_FIT.values())


def test_generators_refuse_a_run_without_primary_drying():
    cfg = LyophilizationInput(max_cycle_time_h=0.5)  # the ice outlasts the cycle
    for make in (synthetic_observations, synthetic_multivial_observations, synthetic_pressure_rise,
                 lambda c: synthetic_pressure_rise(c, t_start=600.0)):
        with pytest.raises(ValueError) as e:
            make(cfg)
        assert str(e.value) == NO_PRIMARY


def test_multivial_observations(truth, coarse_truth_run):
    obs = synthetic_multivial_observations(truth, seed=42)
    t_end = coarse_truth_run.primary_drying_end_time
    np.testing.assert_allclose(obs.t, np.linspace(0.2 * t_end, 0.85 * t_end, 10), rtol=1e-15)
    clean_T = np.interp(obs.t, coarse_truth_run.time, coarse_truth_run.T_front)
    clean_m = np.interp(obs.t, coarse_truth_run.time, coarse_truth_run.sublimation_rate)
    noise = np.random.default_rng(42).standard_normal((8, 10))
    np.testing.assert_allclose(obs.vial_T_product, clean_T + 1.0 * noise, rtol=1e-14)
    np.testing.assert_allclose(obs.T_product_meas, obs.vial_T_product.mean(axis=0), rtol=1e-14)
    np.testing.assert_array_equal(obs.sublimation_rate_meas, clean_m)
    np.testing.assert_array_equal(obs.vial_sublimation_rate, np.tile(clean_m, (8, 1)))
    assert obs.riser is None


def test_multivial_seeds_and_zero_noise(truth):
    a, b = (synthetic_multivial_observations(truth, 3, 4, 0.5, 7) for _ in range(2))
    c = synthetic_multivial_observations(truth, 3, 4, 0.5, 8)
    for field in ("t", "T_product_meas", "sublimation_rate_meas", "vial_T_product", "vial_sublimation_rate"):
        np.testing.assert_array_equal(getattr(a, field), getattr(b, field))
    assert not np.array_equal(a.vial_T_product, c.vial_T_product)
    np.testing.assert_array_equal(a.vial_sublimation_rate, c.vial_sublimation_rate)
    quiet = synthetic_multivial_observations(truth, n_vials=5.7, n_points=3, noise_C=0, seed=None)
    assert quiet.vial_T_product.shape == (5, 3)
    np.testing.assert_allclose(quiet.vial_T_product, np.tile(quiet.T_product_meas, (5, 1)), rtol=1e-15)


def test_pressure_rise_from_the_coarse_run(truth, coarse_truth_run):
    t_end = coarse_truth_run.primary_drying_end_time
    curve = synthetic_pressure_rise(truth)
    assert curve.context["t_start"] == 0.5 * t_end
    expected = simulate_pressure_rise(coarse_truth_run, 0.5 * t_end)
    np.testing.assert_array_equal(curve.P_chamber, expected.P_chamber)
    given = synthetic_pressure_rise(truth, 3600, t_window=12, n_vials=500.9)
    assert type(given.context["t_start"]) is float and given.context["t_start"] == 3600.0
    assert (given.context["t_window"], given.context["n_vials"], len(given.t)) == (12.0, 500, 20)


@pytest.mark.parametrize("make, name", [
    (lambda c: synthetic_observations(c, n_points="10"), "n_points"),
    (lambda c: synthetic_observations(c, t_end_fraction=None), "t_end_fraction"),
    (lambda c: synthetic_multivial_observations(c, n_vials=None), "n_vials"),
    (lambda c: synthetic_multivial_observations(c, seed="7"), "seed"),
    (lambda c: synthetic_pressure_rise(c, t_start="600"), "t_start"),
    (lambda c: synthetic_pressure_rise(c, n_vials=[1]), "n_vials"),
])
def test_generator_argument_kinds_before_any_run(fake_model, make, name):
    with pytest.raises(TypeError, match=name):
        make(LyophilizationInput())
    assert fake_model.inputs == []


@pytest.mark.parametrize("make, message", [
    (lambda c: synthetic_observations(c, n_points=2**32 + 12),
     "n_points = 4294967308 exceeds the largest number of observation times, 10000000."),
    (lambda c: synthetic_multivial_observations(c, n_points=10**12),
     "n_points = 1000000000000 exceeds the largest number of observation times, 10000000."),
    (lambda c: synthetic_multivial_observations(c, n_vials=10**12, n_points=0),
     "n_vials = 1000000000000 exceeds the largest number of vials, 10000000."),
    (lambda c: synthetic_multivial_observations(c, n_vials=10_000, n_points=1001),
     "n_vials × n_points = 10010000 exceeds the largest number of vial observations, 10000000."),
], ids=["points", "multivial-points", "vials", "vial-observations"])
def test_generators_refuse_absurd_counts_before_any_run(fake_model, make, message):
    with pytest.raises(ValueError) as e:
        make(LyophilizationInput())
    assert str(e.value) == message
    assert fake_model.inputs == []


@pytest.mark.parametrize("make, message", [
    (lambda c: synthetic_observations(c, n_points=0), "n_points must be >= 1; got 0."),
    (lambda c: synthetic_observations(c, n_points=1e-9), "n_points must be >= 1; got 0."),
    (lambda c: synthetic_observations(c, n_points=-3), "n_points must be >= 1; got -3."),
    (lambda c: synthetic_observations(c, t_start_fraction=-0.1),
     "t_start_fraction must be a finite number >= 0; got -0.1."),
    (lambda c: synthetic_observations(c, t_start_fraction=math.nan),
     "t_start_fraction must be a finite number >= 0; got nan."),
    (lambda c: synthetic_observations(c, t_start_fraction=math.inf, t_end_fraction=math.inf),
     "t_start_fraction must be a finite number >= 0; got inf."),
    (lambda c: synthetic_observations(c, t_end_fraction=0), "t_end_fraction must be a finite number > 0; got 0.0."),
    (lambda c: synthetic_observations(c, t_end_fraction=-math.inf),
     "t_end_fraction must be a finite number > 0; got -inf."),
    (lambda c: synthetic_observations(c, t_start_fraction=10**12),
     "t_start_fraction must not exceed t_end_fraction; got 1000000000000.0 and 0.85."),
    (lambda c: synthetic_multivial_observations(c, n_vials=0), "n_vials must be >= 1; got 0."),
    (lambda c: synthetic_multivial_observations(c, n_vials=1e-9), "n_vials must be >= 1; got 0."),
    (lambda c: synthetic_multivial_observations(c, n_points=0), "n_points must be >= 1; got 0."),
    (lambda c: synthetic_multivial_observations(c, noise_C=-1), "noise_C must be a finite number >= 0; got -1.0."),
    (lambda c: synthetic_multivial_observations(c, noise_C=math.nan), "noise_C must be a finite number >= 0; got nan."),
    (lambda c: synthetic_multivial_observations(c, noise_C=math.inf), "noise_C must be a finite number >= 0; got inf."),
], ids=["points-0", "points-truncated-to-0", "points-negative", "start-negative", "start-nan", "start-inf",
        "end-0", "end-minus-inf", "window-backwards", "vials-0", "vials-truncated-to-0", "multivial-points-0",
        "noise-negative", "noise-nan", "noise-inf"])
def test_generators_refuse_what_cannot_be_meant_before_any_run(fake_model, make, message):
    with pytest.raises(ValueError) as e:
        make(LyophilizationInput())
    assert str(e.value) == message
    assert fake_model.inputs == []


def test_window_turned_round_by_the_one_second_floor(fake_model):
    fake_model.t_end = 1.5  # the window 0.225 .. 0.75 s starts at the 1 s floor, past its end
    with pytest.raises(ValueError) as e:
        synthetic_observations(LyophilizationInput(), t_end_fraction=0.5)
    assert str(e.value) == ("The observation window from 1.0 s to 0.75 s runs backwards (it starts no earlier than "
                            "1 s; primary drying ends at 1.5 s): raise t_end_fraction.")
    # a single time has no direction
    np.testing.assert_array_equal(synthetic_observations(LyophilizationInput(), n_points=1, t_end_fraction=0.5).t,
                                  [1.0])


def test_negative_seed_fails_before_the_run(fake_model):
    with pytest.raises(ValueError):
        synthetic_multivial_observations(LyophilizationInput(), seed=-1)
    assert fake_model.inputs == []


def test_generators_leave_the_configuration_unchanged(lyo_input):
    before = lyo_input.model_copy(deep=True)
    synthetic_observations(lyo_input, n_points=2)
    synthetic_multivial_observations(lyo_input, n_points=2, seed=0)
    synthetic_pressure_rise(lyo_input)
    assert lyo_input == before and (lyo_input.n_nodes, lyo_input.dt_max) == (25, 60.0)


@pytest.mark.parametrize("operation", [
    lambda cfg: synthetic_observations(cfg),
    lambda cfg: synthetic_multivial_observations(cfg, seed=1),
    lambda cfg: synthetic_pressure_rise(cfg),
    lambda cfg: calibrate(CalibrationData([3000.0], [-38.0], [1e-4]), cfg, {"h_shelf": (10.0, 40.0)}),
    lambda cfg: calibrate(CalibrationData([3000.0], [-38.0], [1e-4]), cfg, {"h_shelf": (10.0, 40.0)}, coarse=False),
    lambda cfg: fit_lyo(CalibrationData([3000.0], [-38.0], [1e-4]), cfg, method="bayesian", n_samples=5),
], ids=["synthetic", "multivial", "pressure-rise", "calibrate", "calibrate-fine", "fit_lyo-bayesian"])
def test_a_cycle_too_long_to_step_is_refused_by_the_first_model_run(operation):
    # a shelf too cold to dry at this pressure: the run would step through the whole cycle, of a length
    # the record itself refuses (so it comes as a record changed without validation)
    cfg = LyophilizationInput(chamber_pressure_profile=[(0.0, 200.0)], shelf_temperature_profile=[(0.0, -30.0)])
    cfg = cfg.model_copy(update={"max_cycle_time_h": 1e12})
    with pytest.raises(ValueError, match="max_cycle_time_h"):
        operation(cfg)


# ------------------------------------------------------------------ round trips


def test_fit_from_the_truth_stops_at_once(truth):
    obs = synthetic_observations(truth, n_points=5)
    res = calibrate(obs, truth, H_RP, x0=dict(TRUTH))
    assert res.metadata["n_evals"] == 1 and res.metadata["success"] is True
    assert res.best_params == TRUTH
    assert (res.r2_T, res.r2_m) == (1.0, 1.0)
    np.testing.assert_array_equal(res.residuals, np.zeros(10))


def test_noise_free_observations_are_fitted_back_within_one_percent(truth):
    fit = fit_lyo(synthetic_observations(truth, n_points=6), LyophilizationInput(), params=("h_shelf", "rp"))
    assert fit.metadata["success"] is True
    for name, value in TRUTH.items():
        assert fit.best_params[name] == pytest.approx(value, rel=0.01)
    assert fit.r2_T > 0.9999 and fit.r2_m > 0.9999


def test_pressure_rise_channel_round_trip(truth):
    obs = synthetic_observations(truth, n_points=4)
    obs.riser = synthetic_pressure_rise(truth, t_start=obs.t[-1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fit = fit_lyo(obs, LyophilizationInput(), params=("h_shelf", "rp"))
    res = calibrate(obs, LyophilizationInput(), H_RP)
    assert len(res.residuals) == 2 * 4 + 30
    for name, value in TRUTH.items():
        assert fit.best_params[name] == pytest.approx(value, rel=0.01)


@pytest.mark.parametrize("seed", [1, 6])
def test_noisy_observations_are_fitted_back_within_two_standard_errors(truth, seed):
    obs = synthetic_multivial_observations(truth, n_points=8, noise_C=1.0, seed=seed)
    fit = fit_lyo(obs, LyophilizationInput(), params=("h_shelf", "rp"))
    assert fit.metadata["sigma_T_eff_C"] > 1.0
    for name, value in TRUTH.items():
        assert 0.0 < fit.stderr[name] < 0.05 * value
        assert abs(fit.best_params[name] - value) <= 2.0 * fit.stderr[name]
    bayes = fit_lyo(obs, LyophilizationInput(), params=("h_shelf", "rp"), method="bayesian", seed=seed)
    for name, value in TRUTH.items():
        lo, hi = bayes.credible_intervals[name]
        assert lo <= value <= hi
        assert bayes.stderr[name] == pytest.approx(fit.stderr[name], rel=0.2)
    assert fit.to_dict()["best_params"] == {name: round(v, 6) for name, v in fit.best_params.items()}


# ------------------------------------------------------------------ exit


def test_fit_running_in_a_daemon_thread_lets_the_interpreter_exit():
    script = textwrap.dedent("""
        import threading

        from velanor.config.pharma_schemas import LyophilizationInput
        from velanor.suites.pharma.lyophilization import calibration

        truth = LyophilizationInput(h_shelf=25.0, dried_layer_pore_radius=2e-5)
        obs = calibration.synthetic_observations(truth, n_points=5)
        running = threading.Event()
        model = calibration.LyophilizationModel

        def flagged_model(inp):
            running.set()
            return model(inp)

        calibration.LyophilizationModel = flagged_model

        def fit_forever():
            while True:
                calibration.fit_lyo(obs, LyophilizationInput(), method="bayesian", n_samples=50)

        threading.Thread(target=fit_forever, daemon=True).start()
        running.wait()
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "Critical nanobind error" not in done.stderr
    assert "leaked" not in done.stderr
