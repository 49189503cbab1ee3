"""Calibration: records, parameter application, the least-squares fit, the Laplace
posterior, fit_lyo and its JSON-ready map, on a linear stand-in of the process model."""

import dataclasses
import gc
import math
import pickle
import sys
import warnings
import weakref
from types import SimpleNamespace

import numpy as np
import pytest

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.suites.pharma.lyophilization import calibration
from velanor.suites.pharma.lyophilization.calibration import (
    BayesianCalibrationResult,
    CalibrationData,
    CalibrationFitResult,
    CalibrationResult,
    calibrate,
    calibrate_bayesian,
    fit_lyo,
)
from velanor.suites.pharma.lyophilization.riser import RiserCurve
from coarse_settings import COARSE_FIT

# Fitting h_shelf and rp without a pressure-rise curve warns; one test checks the warning.
pytestmark = pytest.mark.filterwarnings("ignore:Fitting h_shelf and rp together:UserWarning")

SUPPORTED = "['contact_fraction', 'desorption_A', 'desorption_Ea', 'gap_distance', 'h_shelf', 'rp']"
H = {"h_shelf": (1.0, 200.0)}
UNEQUAL = "Observation arrays must be non-empty and equal length"
H_RP = {"h_shelf": (1.0, 200.0), "rp": (1e-6, 1e-4)}
TIMES = np.linspace(1000.0, 9000.0, 9)
# A fixed pattern of temperature errors the linear model cannot follow.
WIGGLE = 0.3 * np.array([1.0, -1.0, 1.0, -1.0, 0.0, 1.0, -1.0, 1.0, -1.0])


def observations(model, h_shelf=30.0, rp=3e-5, wiggle=WIGGLE, **fields):
    T, m = model.series(SimpleNamespace(h_shelf=h_shelf, dried_layer_pore_radius=rp), TIMES)
    return CalibrationData(TIMES, T + wiggle, m, **fields)


def first_values(model, field):
    return [getattr(inp, field) for inp in model.inputs]


# ------------------------------------------------------------------ module and records


def test_public_names_and_constants():
    assert calibration.__all__ == (
        "CalibrationData", "CalibrationResult", "BayesianCalibrationResult", "CalibrationFitResult", "calibrate",
        "calibrate_bayesian", "fit_lyo", "synthetic_observations", "synthetic_pressure_rise",
        "synthetic_multivial_observations")
    assert calibration._SILENCED_LOGGERS == ("velanor.core.moving_boundary",
                                             "velanor.suites.pharma.lyophilization.models")
    assert list(calibration._PARAM_FIELDS.items()) == [
        ("h_shelf", "h_shelf"), ("rp", "dried_layer_pore_radius"), ("contact_fraction", "contact_fraction"),
        ("gap_distance", "gap_distance"), ("desorption_A", "desorption_A"), ("desorption_Ea", "desorption_Ea")]
    assert list(calibration._DEFAULT_DOMAIN.items()) == [
        ("h_shelf", (1.0, 200.0)), ("rp", (1e-06, 0.0001)), ("contact_fraction", (0.0001, 0.2)),
        ("gap_distance", (0.0001, 0.002)), ("desorption_A", (1000.0, 1e9)), ("desorption_Ea", (20000.0, 150000.0))]


@pytest.mark.parametrize("fn", [
    calibrate, calibrate_bayesian, fit_lyo, calibration.synthetic_observations, calibration.synthetic_pressure_rise,
    calibration.synthetic_multivial_observations, calibration._apply_params, calibration._run_model,
    CalibrationFitResult.to_dict,
])
def test_callables_show_their_signature(fn):
    signature = fn.__doc__.splitlines()[0]
    assert signature.startswith(fn.__name__ + "(") and "object" not in signature
    assert " -> " in signature and not signature.endswith("-> None")


@pytest.mark.parametrize("record, fields", [
    (CalibrationData, ["t", "T_product_meas", "sublimation_rate_meas", "riser", "vial_T_product",
                       "vial_sublimation_rate"]),
    (CalibrationResult, ["best_params", "residuals", "r2_T", "r2_m", "cov", "metadata"]),
    (BayesianCalibrationResult, ["posterior_samples", "credible_intervals", "best_params", "corr_matrix", "metadata"]),
    (CalibrationFitResult, ["best_params", "covariance", "stderr", "credible_intervals", "residual_norm", "r2_T",
                            "r2_m", "method", "posterior_samples", "metadata"]),
])
def test_record_fields_in_order(record, fields):
    assert [f.name for f in dataclasses.fields(record)] == fields


def test_record_defaults_and_fresh_maps():
    data = CalibrationData(np.zeros(2), np.zeros(2), np.zeros(2))
    assert (data.riser, data.vial_T_product, data.vial_sublimation_rate) == (None, None, None)
    a = CalibrationResult({}, np.zeros(0), 0.0, 0.0, np.zeros((0, 0)))
    b = CalibrationResult({}, np.zeros(0), 0.0, 0.0, np.zeros((0, 0)))
    assert a.metadata == {} and a.metadata is not b.metadata
    fit = CalibrationFitResult({}, np.zeros((0, 0)), {}, None, 0.0, 0.0, 0.0, "lsq")
    assert fit.posterior_samples is None and fit.metadata == {}


def _bump(array):
    array.flat[0] += 1.0


def _riser(n=30):
    return RiserCurve(np.arange(float(n)), np.linspace(5.0, 8.0, n), *[np.zeros(n)] * 3)


@pytest.mark.parametrize("make, change", [
    (lambda m: observations(m, vial_T_product=np.full((2, 9), -30.0)), lambda r: _bump(r.vial_T_product)),
    (lambda m: observations(m, riser=_riser()), lambda r: _bump(r.riser.P_chamber)),
    (lambda m: calibrate(observations(m), LyophilizationInput(), H_RP), lambda r: _bump(r.cov)),
    (lambda m: calibrate(observations(m), LyophilizationInput(), H_RP), lambda r: _bump(r.residuals)),
    (lambda m: calibrate_bayesian(observations(m), LyophilizationInput(), H_RP, n_samples=20, seed=1),
     lambda r: _bump(r.posterior_samples["rp"])),
    (lambda m: calibrate_bayesian(observations(m), LyophilizationInput(), H_RP, n_samples=20, seed=1),
     lambda r: _bump(r.corr_matrix)),
    (lambda m: fit_lyo(observations(m), LyophilizationInput(), params=("h_shelf", "rp"), method="bayesian",
                       n_samples=20, seed=1),
     lambda r: _bump(r.posterior_samples["h_shelf"])),
    (lambda m: fit_lyo(observations(m), LyophilizationInput()), lambda r: _bump(r.covariance)),
], ids=["data-vials", "data-riser", "lsq-cov", "lsq-residuals", "bayes-samples", "bayes-corr", "fit-bayes-samples",
        "fit-lsq-cov"])
def test_records_compare_arrays_by_value_after_a_pickle_round_trip(fake_model, make, change):
    a = make(fake_model)
    b = pickle.loads(pickle.dumps(a))
    assert type(b) is type(a)
    assert a == b and not (a != b)
    change(b)
    assert a != b and not (a == b)


# ------------------------------------------------------------------ parameter application


@pytest.mark.parametrize("params, names, changed", [
    ([], [], {}),
    ([2e-5], ["rp"], {"dried_layer_pore_radius": 2e-5}),
    ([2e-5], ["rp", "h_shelf"], {"dried_layer_pore_radius": 2e-5}),
    (np.array([2e-5, 50.0]), ["rp"], {"dried_layer_pore_radius": 2e-5}),
    ([10.0, 20.0], ["h_shelf", "h_shelf"], {"h_shelf": 20.0}),
    ([5, 0.1], ["h_shelf", "contact_fraction"], {"h_shelf": 5.0, "contact_fraction": 0.1}),
], ids=["empty", "one", "more-names", "more-values", "duplicate", "int-value"])
def test_apply_params_sets_fields_on_a_deep_copy(lyo_input, params, names, changed):
    before = lyo_input.model_copy(deep=True)
    out = calibration._apply_params(lyo_input, params, names)
    assert out is not lyo_input and out.freeze_recipe is not lyo_input.freeze_recipe
    assert out.model_dump() == {**before.model_dump(), **changed}
    assert all(type(getattr(out, f)) is float for f in changed)
    assert lyo_input == before


def test_apply_params_refusals(lyo_input):
    with pytest.raises(KeyError) as e:
        calibration._apply_params(lyo_input, [1.0, 2.0], ["h_shelf", "kv_scale"])
    assert e.value.args == ("kv_scale",)
    with pytest.raises(TypeError, match="names"):
        calibration._apply_params(lyo_input, [1.0], ("h_shelf",))


# ------------------------------------------------------------------ least squares: checks


@pytest.mark.parametrize("space, n_obs, message", [
    ({}, 9, "param_space must declare at least one parameter to fit."),
    ({"h_shelf": (1.0, 2.0), "kv_scale": (0.5, 2.0), "T_shelf": (0.0, 1.0)}, 9,
     f"Unknown calibration parameter(s) ['kv_scale', 'T_shelf']. Supported: {SUPPORTED}."),
    ({"h_shelf": (2.0, 1.0), "kv_scale": (0.5, 2.0)}, 8,
     f"Unknown calibration parameter(s) ['kv_scale']. Supported: {SUPPORTED}."),
    ({"h_shelf": (5.0, 5.0)}, 8, "Parameter 'h_shelf' bounds must satisfy lo < hi; got (5.0, 5.0)."),
    ({"rp": (1e-5, 2e-5), "h_shelf": (1, 0)}, 8, "Parameter 'h_shelf' bounds must satisfy lo < hi; got (1, 0)."),
    ({"h_shelf": (1.0, 200.0)}, 8, f"{UNEQUAL} (observations.t: 8, observations.T_product_meas: 8, "
                                   "observations.sublimation_rate_meas: 9 values)."),
    ({"h_shelf": (1.0, 200.0)}, 0, f"{UNEQUAL} (observations.t: 0, observations.T_product_meas: 0, "
                                   "observations.sublimation_rate_meas: 0 values)."),
], ids=["empty", "unknown", "unknown-first", "equal-bounds", "int-bounds", "lengths", "no-times"])
def test_calibrate_checks_in_order_before_any_run(fake_model, space, n_obs, message):
    obs = CalibrationData(np.arange(n_obs, dtype=float), np.zeros(n_obs), np.zeros(9))
    if n_obs == 0:
        obs = CalibrationData([], [], [])
    with pytest.raises(ValueError) as e:
        calibrate(obs, LyophilizationInput(), space)
    assert str(e.value) == message
    assert fake_model.inputs == []


@pytest.mark.parametrize("bounds, kind", [((1.0, 2.0, 3.0), ValueError), ((1.0,), ValueError), (5.0, TypeError)])
def test_bounds_that_are_not_pairs(fake_model, bounds, kind):
    with pytest.raises(kind, match="unpack"):
        calibrate(observations(fake_model), LyophilizationInput(), {"h_shelf": bounds})


@pytest.mark.parametrize("kwargs, name", [
    ({"param_space": None}, "param_space"), ({"param_space": [("h_shelf", (1.0, 2.0))]}, "param_space"),
    ({"x0": [("h_shelf", 3.0)]}, "x0"), ({"sigma_T": "1"}, "sigma_T"), ({"rtol": None}, "rtol"),
])
def test_calibrate_argument_kinds(fake_model, kwargs, name):
    args = {"observations": observations(fake_model), "base_config": LyophilizationInput(), "param_space": H}
    with pytest.raises(TypeError, match=name):
        calibrate(**{**args, **kwargs})
    assert fake_model.inputs == []


@pytest.mark.parametrize("kwargs, message", [
    ({"sigma_T": -1}, "sigma_T must be >= 0; got -1.0."),
    ({"sigma_T": -math.inf}, "sigma_T must be >= 0; got -inf."),
    ({"sigma_T": math.nan}, "sigma_T must be >= 0; got nan."),
    ({"sigma_m_rel": -0.2}, "sigma_m_rel must be >= 0; got -0.2."),
    ({"sigma_m_rel": math.nan}, "sigma_m_rel must be >= 0; got nan."),
    ({"rtol": 0}, "rtol must be a finite number > 0; got 0.0."),
    ({"rtol": -1e-6}, "rtol must be a finite number > 0; got -1e-06."),
    ({"rtol": math.nan}, "rtol must be a finite number > 0; got nan."),
    ({"rtol": math.inf}, "rtol must be a finite number > 0; got inf."),
    ({"atol": 0.0}, "atol must be a finite number > 0; got 0.0."),
    ({"atol": -10}, "atol must be a finite number > 0; got -10.0."),
    ({"atol": math.nan}, "atol must be a finite number > 0; got nan."),
    ({"sigma_T": -1, "rtol": 0}, "sigma_T must be >= 0; got -1.0."),
])
def test_calibrate_refuses_scales_and_tolerances_that_cannot_be_meant(fake_model, kwargs, message):
    with pytest.raises(ValueError) as e:
        calibrate(observations(fake_model), LyophilizationInput(), H, **kwargs)
    assert str(e.value) == message
    assert fake_model.inputs == []


def test_scale_refusals_come_after_the_observation_check(fake_model):
    obs = CalibrationData(TIMES, np.zeros(9), np.zeros(8))
    with pytest.raises(ValueError, match=rf"^{UNEQUAL} \(observations\.t: 9, "):
        calibrate(obs, LyophilizationInput(), H, sigma_T=-1.0, rtol=0.0)


@pytest.mark.parametrize("call", [
    lambda obs: calibrate_bayesian(obs, LyophilizationInput(), H, n_samples=10, sigma_T=-2.0),
    lambda obs: fit_lyo(obs, LyophilizationInput(), sigma_T=-2.0),
    lambda obs: fit_lyo(obs, LyophilizationInput(), method="bayesian", n_samples=10, sigma_T=-2.0),
], ids=["bayesian", "fit_lyo-lsq", "fit_lyo-bayesian"])
def test_scale_refusals_reach_every_road_to_the_fit(fake_model, call):
    with pytest.raises(ValueError, match=r"^sigma_T must be >= 0; got -2\.0\.$"):
        call(observations(fake_model))
    assert fake_model.inputs == []


def test_edge_scales_that_stay_accepted(fake_model):
    # zero: the spread between vials alone sets the temperature scale
    vials = [[-30.0, -32.0], [-28.0, -30.0]]
    res = calibrate(observations(fake_model, vial_T_product=vials), LyophilizationInput(), H, sigma_T=0.0)
    assert res.metadata["sigma_T_eff_C"] == 1.0
    # infinite: the temperature channel carries no weight
    res = calibrate(observations(fake_model), LyophilizationInput(), H, sigma_T=math.inf)
    np.testing.assert_array_equal(res.residuals[:9], np.zeros(9))
    assert res.best_params["h_shelf"] == pytest.approx(30.0, rel=1e-4)


# ------------------------------------------------------------------ least squares: the fit


def test_start_point_from_midpoints_or_clipped_start_values(fake_model):
    obs = observations(fake_model)
    calibrate(obs, LyophilizationInput(), H)
    assert fake_model.inputs[0].h_shelf == 100.5
    fake_model.inputs.clear()
    calibrate(obs, LyophilizationInput(), H, x0={"h_shelf": 500.0, "rp": 1.0})
    # the solver keeps its start strictly inside the bounds
    assert fake_model.inputs[0].h_shelf == pytest.approx(200.0, rel=1e-9)
    assert fake_model.inputs[0].dried_layer_pore_radius == 3e-5


@pytest.mark.parametrize("coarse, expected", [(True, tuple(COARSE_FIT.values())), (False, (25, 60.0)), (0, (25, 60.0))])
def test_coarse_settings_reach_every_run(fake_model, coarse, expected):
    base = LyophilizationInput()
    before = base.model_copy(deep=True)
    calibrate(observations(fake_model), base, H, coarse=coarse)
    assert len(fake_model.inputs) > 2
    assert {(inp.n_nodes, inp.dt_max) for inp in fake_model.inputs} == {expected}
    assert base == before


def test_fit_of_the_linear_model(fake_model):
    obs = observations(fake_model, h_shelf=30.0, rp=2e-5)
    res = calibrate(obs, LyophilizationInput(), H_RP)
    assert list(res.best_params) == ["h_shelf", "rp"]
    assert all(type(v) is float for v in res.best_params.values())
    assert res.best_params["h_shelf"] == pytest.approx(30.0, abs=1.0)
    assert res.best_params["rp"] == pytest.approx(2e-5, rel=0.02)
    # the residuals are the normalised misfits at the optimum
    T, m = fake_model.series(SimpleNamespace(h_shelf=res.best_params["h_shelf"],
                                             dried_layer_pore_radius=res.best_params["rp"]), TIMES)
    sigma_m = 0.2 * np.max(np.abs(obs.sublimation_rate_meas))
    np.testing.assert_allclose(res.residuals, np.concatenate([T - obs.T_product_meas,
                                                              (m - obs.sublimation_rate_meas) / sigma_m]), atol=1e-6)
    ss = lambda a: float(np.sum(a ** 2))  # noqa: E731
    assert res.r2_T == pytest.approx(1 - ss(T - obs.T_product_meas) / ss(obs.T_product_meas - obs.T_product_meas.mean()))
    # (JᵀJ)⁻¹ σ² of the exact Jacobian of the normalised residuals
    J = np.column_stack([np.concatenate([0.1 * np.ones(9), 1e-6 * (1 - 0.5 * TIMES / 1e4) / sigma_m]),
                         np.concatenate([TIMES / 1000.0 * 1e5, np.zeros(9)])])
    expected = np.linalg.inv(J.T @ J) * ss(res.residuals) / (18 - 2)
    np.testing.assert_allclose(res.cov, expected, rtol=1e-3)
    assert res.metadata == {"n_evals": res.metadata["n_evals"], "success": True, "sigma_T_C": 1.0,
                            "sigma_T_eff_C": 1.0, "sigma_m_rel": 0.2, "n_parameters": 2}
    assert type(res.metadata["n_evals"]) is int and res.metadata["n_evals"] >= 1


@pytest.mark.parametrize("vials, sigma_eff", [
    ([[-30.0, -32.0], [-28.0, -30.0]], math.sqrt(2.0)),  # variance 1.0 at both times; columns need not be N
    (np.array([[-30.0, -31.0, -33.0], [-28.0, -31.0, -30.0], [-29.0, -31.0, -30.0]]), math.sqrt(1.0 + 8.0 / 9.0)),
    (None, 1.0),
    (np.full((1, 9), -30.0), 1.0),
])
def test_spread_between_vials_widens_the_temperature_scale(fake_model, vials, sigma_eff):
    res = calibrate(observations(fake_model, vial_T_product=vials), LyophilizationInput(), H)
    assert res.metadata["sigma_T_C"] == 1.0
    assert res.metadata["sigma_T_eff_C"] == pytest.approx(sigma_eff)


def test_zero_flux_uses_the_floor_of_the_flux_scale(fake_model):
    obs = observations(fake_model)
    obs.sublimation_rate_meas = np.zeros(9)
    res = calibrate(obs, LyophilizationInput(), H, sigma_m_rel=0.5)
    _, m = fake_model.series(SimpleNamespace(h_shelf=res.best_params["h_shelf"], dried_layer_pore_radius=3e-5), TIMES)
    np.testing.assert_allclose(res.residuals[9:], m / (0.5 * 1e-12))


def test_flat_temperatures_give_zero_r2(fake_model):
    obs = observations(fake_model)
    obs.T_product_meas = np.full(9, -35.0)
    assert calibrate(obs, LyophilizationInput(), H).r2_T == 0.0


@pytest.fixture
def fake_rise(monkeypatch):
    """simulate_pressure_rise replaced by a 30-point curve 0, 1, ..., 29 Pa; calls recorded."""
    calls = []

    def rise(result, t_start, **kwargs):
        calls.append((t_start, kwargs))
        return SimpleNamespace(P_chamber=np.arange(30.0))

    monkeypatch.setattr(calibration, "simulate_pressure_rise", rise)
    return calls


@pytest.mark.parametrize("p_meas, sigma_p", [
    (np.arange(30.0) + 1.0, 29.0),
    (np.linspace(0.0, 2.0, 12), 2.0),
    (np.full(12, 5.0), 1e-6),
], ids=["30-points", "12-points", "flat"])
def test_pressure_rise_block_paired_by_position(fake_model, fake_rise, p_meas, sigma_p):
    riser = RiserCurve(np.arange(len(p_meas), dtype=float), p_meas, *[np.zeros(len(p_meas))] * 3)
    res = calibrate(observations(fake_model, riser=riser), LyophilizationInput(), H)
    n = len(p_meas)
    assert len(res.residuals) == 18 + n
    np.testing.assert_allclose(res.residuals[18:], (np.arange(n) - p_meas) / sigma_p)
    assert all(call == (9000.0, {"n_vials": 1000}) and type(call[0]) is float for call in fake_rise)
    assert len(fake_rise) == len(fake_model.inputs) - 1  # every evaluation but the goodness-of-fit run


def test_empty_measured_pressure_curve_fails_the_first_evaluation(fake_model, fake_rise):
    riser = RiserCurve(np.zeros(0), np.zeros(0), np.zeros(0), np.zeros(0), np.zeros(0))
    with pytest.raises(ValueError, match="zero-size array"):
        calibrate(observations(fake_model, riser=riser), LyophilizationInput(), H)
    assert len(fake_model.inputs) == 1


@pytest.mark.parametrize("n_times, space", [(1, H_RP), (2, {**H_RP, "gap_distance": (1e-4, 2e-3)})],
                         ids=["2-residuals-2-parameters", "4-residuals-3-parameters"])
def test_undetermined_fit_has_nan_covariance(fake_model, n_times, space):
    obs = observations(fake_model)
    obs = CalibrationData(obs.t[:n_times], obs.T_product_meas[:n_times], obs.sublimation_rate_meas[:n_times])
    res = calibrate(obs, LyophilizationInput(), space)
    assert len(res.residuals) == 2 * n_times
    assert res.cov.shape == (len(space), len(space)) and np.isnan(res.cov).all()


def test_parameter_without_effect_makes_the_covariance_nan(fake_model):
    # the stand-in never reads gap_distance: a zero Jacobian column
    res = calibrate(observations(fake_model), LyophilizationInput(), {**H, "gap_distance": (1e-4, 2e-3)})
    assert res.best_params["gap_distance"] == pytest.approx(1.05e-3)
    assert np.isnan(res.cov).all()


class Curve:
    """A measured pressure-rise curve that can hold a reference back to the fit."""

    def __init__(self, p):
        self.P_chamber = p


def test_reference_cycle_through_the_residual_function_is_collected(fake_model, monkeypatch):
    measured = Curve(np.arange(30.0) + 1.0)

    def rise(result, t_start, **kwargs):
        # the residual function SciPy is calling, stored on the measured curve it reads
        frame = sys._getframe(1)
        while not isinstance(frame.f_locals.get("fun"), calibration._ResidualFunction):
            frame = frame.f_back
        measured.fun = frame.f_locals["fun"]
        return SimpleNamespace(P_chamber=np.arange(30.0))

    monkeypatch.setattr(calibration, "simulate_pressure_rise", rise)
    calibrate(observations(fake_model, riser=measured), LyophilizationInput(), H)
    assert isinstance(measured.fun, calibration._ResidualFunction)
    collected = weakref.finalize(measured, lambda: None)
    del measured, rise
    gc.collect()
    assert not collected.alive


def test_failed_model_run_propagates(fake_model):
    fake_model.error = RuntimeError("solver broke")
    with pytest.raises(RuntimeError, match="^solver broke$"):
        calibrate(observations(fake_model), LyophilizationInput(), H)


# Residuals 0-8 are the temperatures, 9-17 the fluxes; the fit starts at the bound midpoint h_shelf = 100.5.
@pytest.mark.parametrize("series, index, value, cost, named", [
    # a NaN measurement: its own residual is named, not a finite one after it
    ("T_product_meas", 0, math.nan, "nan", "residual 0 is nan"),
    # an infinite flux makes the flux scale infinite: its residual is inf/inf
    ("sublimation_rate_meas", 3, math.inf, "nan", "residual 12 is nan"),
    # finite residuals whose squares overflow: the largest is named
    ("T_product_meas", 4, -1e300, "inf", "residual 4 is 1e+300"),
])
def test_residuals_that_cannot_be_fitted_name_the_bad_one(fake_model, series, index, value, cost, named):
    obs = observations(fake_model)
    getattr(obs, series)[index] = value
    message = (f"the residuals of base_config with h_shelf = 100.5 cannot be fitted: their sum of squares is {cost} "
               f"({named}); the model run or the observations hold values that are not finite or far out of range")
    with pytest.raises(ValueError) as err:
        calibrate(obs, LyophilizationInput(), H)
    assert str(err.value) == message


# ------------------------------------------------------------------ Laplace posterior


@pytest.mark.parametrize("n_samples, space, message", [
    (0, H, "n_samples must be > 0; got 0."),
    (-3, H, "n_samples must be > 0; got -3."),
    (0, {}, "n_samples must be > 0; got 0."),
    (0.5, H, "n_samples must be > 0; got 0."),
    (10, {}, "param_space must declare at least one parameter."),
    (10, {"h_shelf": (2.0, 1.0)}, "Parameter 'h_shelf' bounds must satisfy lo < hi; got (2.0, 1.0)."),
])
def test_bayesian_checks_before_any_run(fake_model, n_samples, space, message):
    with pytest.raises(ValueError) as e:
        calibrate_bayesian(observations(fake_model), LyophilizationInput(), space, n_samples=n_samples)
    assert str(e.value) == message
    assert fake_model.inputs == []


@pytest.mark.parametrize("kwargs, name", [({"param_space": None}, "param_space"), ({"n_samples": "5"}, "n_samples"),
                                          ({"seed": "1"}, "seed"), ({"sigma_m_rel": None}, "sigma_m_rel")])
def test_bayesian_argument_kinds(fake_model, kwargs, name):
    args = {"observations": observations(fake_model), "base_config": LyophilizationInput(), "param_space": H}
    with pytest.raises(TypeError, match=name):
        calibrate_bayesian(**{**args, **kwargs})


def numpy_posterior(ls_mean, cov, lo, hi, seed, n, block=256):
    """The first n in-bounds rows of numpy's own draws."""
    draws = np.random.default_rng(seed).multivariate_normal(ls_mean, cov, size=block)
    keep = np.all((draws >= lo) & (draws <= hi), axis=1)
    return draws[keep][:n]


def test_posterior_is_the_first_in_bounds_draws(fake_model):
    obs = observations(fake_model, rp=2e-5)
    ls = calibrate(obs, LyophilizationInput(), H_RP)
    res = calibrate_bayesian(obs, LyophilizationInput(), H_RP, n_samples=10, seed=7)
    mean = [ls.best_params["h_shelf"], ls.best_params["rp"]]
    expected = numpy_posterior(mean, ls.cov, [1.0, 1e-6], [200.0, 1e-4], 7, 10)
    np.testing.assert_array_equal(np.column_stack([res.posterior_samples["h_shelf"], res.posterior_samples["rp"]]),
                                  expected)
    assert res.best_params == ls.best_params
    for i, name in enumerate(["h_shelf", "rp"]):
        lo, hi = res.credible_intervals[name]
        assert (lo, hi) == (np.percentile(expected[:, i], 2.5), np.percentile(expected[:, i], 97.5))
        assert type(lo) is float and type(hi) is float
    np.testing.assert_allclose(res.corr_matrix, np.corrcoef(expected.T), rtol=1e-12)
    assert res.metadata == {"method": "laplace", "n_samples": 10, "seed": 7, "n_evals": ls.metadata["n_evals"],
                            "r2_T": ls.r2_T, "r2_m": ls.r2_m, "names": ["h_shelf", "rp"]}


def test_undetermined_covariance_falls_back_to_a_quarter_of_the_bounds(fake_model):
    space = {"gap_distance": (1e-4, 2e-3)}
    res = calibrate_bayesian(observations(fake_model), LyophilizationInput(), space, n_samples=10, seed=3)
    sd = 0.25 * (2e-3 - 1e-4)
    expected = numpy_posterior([1.05e-3], [[sd ** 2]], [1e-4], [2e-3], 3, 10)
    np.testing.assert_array_equal(res.posterior_samples["gap_distance"], expected[:, 0])
    assert res.corr_matrix.tolist() == [[1.0]]


def test_too_few_observations_give_the_fallback_posterior_not_a_point(fake_model):
    obs = observations(fake_model)
    one = CalibrationData(obs.t[:1], obs.T_product_meas[:1], obs.sublimation_rate_meas[:1])
    ls = calibrate(one, LyophilizationInput(), H_RP)
    res = calibrate_bayesian(one, LyophilizationInput(), H_RP, n_samples=10, seed=9)
    cov = np.diag([(0.25 * (200.0 - 1.0)) ** 2, (0.25 * (1e-4 - 1e-6)) ** 2])
    mean = [ls.best_params["h_shelf"], ls.best_params["rp"]]
    expected = numpy_posterior(mean, cov, [1.0, 1e-6], [200.0, 1e-4], 9, 10)
    np.testing.assert_array_equal(res.posterior_samples["rp"], expected[:, 1])
    assert np.ptp(res.posterior_samples["h_shelf"]) > 10.0


def test_seeded_posterior_repeats_and_stays_within_bounds(fake_model):
    obs, base = observations(fake_model, rp=2e-5), LyophilizationInput()
    a, b = (calibrate_bayesian(obs, base, H_RP, n_samples=300, seed=11) for _ in range(2))
    c = calibrate_bayesian(obs, base, H_RP, n_samples=300, seed=12)
    for name in H_RP:
        np.testing.assert_array_equal(a.posterior_samples[name], b.posterior_samples[name])
        assert not np.array_equal(a.posterior_samples[name], c.posterior_samples[name])
        lo, hi = H_RP[name]
        assert len(a.posterior_samples[name]) == 300
        assert ((a.posterior_samples[name] >= lo) & (a.posterior_samples[name] <= hi)).all()
    assert a.credible_intervals == b.credible_intervals
    np.testing.assert_array_equal(a.corr_matrix, b.corr_matrix)


def test_truncated_sample_count_and_unseeded_metadata(fake_model):
    res = calibrate_bayesian(observations(fake_model), LyophilizationInput(), H, n_samples=12.9)
    assert len(res.posterior_samples["h_shelf"]) == 12
    assert res.metadata["n_samples"] == 12 and res.metadata["seed"] is None


@pytest.mark.parametrize("width, kept", [(3e-5, 4), (6e-5, 6)])
def test_posterior_with_little_mass_in_bounds_keeps_what_it_found(fake_model, width, kept):
    # a box far narrower than the posterior: 200 blocks of 256 draws keep only a few
    res = calibrate_bayesian(observations(fake_model), LyophilizationInput(), {"h_shelf": (30.0, 30.0 + width)},
                             n_samples=10, seed=4)
    assert len(res.posterior_samples["h_shelf"]) == kept
    assert res.metadata["n_samples"] == 10


def test_posterior_without_mass_in_bounds_fails(fake_model):
    with pytest.raises(RuntimeError) as e:
        calibrate_bayesian(observations(fake_model), LyophilizationInput(), {"h_shelf": (30.0, 30.0 + 1e-9)},
                           n_samples=10, seed=4)
    assert str(e.value) == "Rejection sampling produced no in-bounds posterior samples."


# ------------------------------------------------------------------ fit_lyo


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"params": (), "method": "mcmc"}, ValueError, "params must declare at least one parameter to fit."),
    ({"params": ("h_shelf", "Kv"), "method": "mcmc"}, ValueError,
     f"Unknown calibration parameter(s) ['Kv']. Supported: {SUPPORTED}."),
    ({"params": ("Kv", "h_shelf", "Kv")}, ValueError,
     f"Unknown calibration parameter(s) ['Kv', 'Kv']. Supported: {SUPPORTED}."),
    ({"method": "LSQ"}, ValueError, "Unknown method 'LSQ'; supported: lsq, bayesian."),
    ({"method": "lsq", "domain": {"h_shelf": (50.0, 10.0)}, "from_excipient": "unobtainium"}, ValueError,
     "Parameter 'h_shelf' bounds must satisfy lo < hi; got (50.0, 10.0)."),
    ({"params": ("rp", "h_shelf"), "domain": {"h_shelf": (1, 2, 3)}}, ValueError,
     "too many values to unpack (expected 2)"),
    ({"domain": {"h_shelf": 7}}, TypeError, "cannot unpack non-iterable int object"),
    ({"from_excipient": "unobtainium", "method": "bayesian", "n_samples": 0}, KeyError, None),
    ({"method": "bayesian", "n_samples": 0}, ValueError, "n_samples must be > 0; got 0."),
], ids=["empty-params", "unknown-param", "repeats-kept", "method-case", "bounds", "triple", "not-iterable",
        "excipient", "n_samples"])
def test_fit_lyo_checks_in_order_before_any_run(fake_model, kwargs, kind, message):
    with pytest.raises(kind) as e:
        fit_lyo(observations(fake_model), LyophilizationInput(), **kwargs)
    if message is not None:
        assert str(e.value) == message
    else:
        assert "Unknown excipient 'unobtainium'" in str(e.value)
    assert fake_model.inputs == []


@pytest.mark.parametrize("kwargs, name", [
    ({"params": ["h_shelf"]}, "params"), ({"domain": [("h_shelf", (1.0, 2.0))]}, "domain"),
    ({"from_excipient": 3}, "from_excipient"), ({"method": None}, "method"), ({"n_samples": "9"}, "n_samples"),
    ({"seed": [1]}, "seed"), ({"sigma_T": "1"}, "sigma_T"),
])
def test_fit_lyo_argument_kinds(fake_model, kwargs, name):
    with pytest.raises(TypeError, match=name):
        fit_lyo(observations(fake_model), LyophilizationInput(), **kwargs)


class FormatsAs:
    """A bound that compares as larger than anything and formats as the given text."""

    def __init__(self, text):
        self.text = text

    def __ge__(self, other):
        return True

    def __format__(self, spec):
        return self.text


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"method": "lsq\x00bayesian"}, ValueError, "Unknown method 'lsq\x00bayesian'; supported: lsq, bayesian."),
    ({"method": "\ud800"}, UnicodeEncodeError, None),
    ({"params": ("h\x00shelf",)}, ValueError,
     f"Unknown calibration parameter(s) ['h\\x00shelf']. Supported: {SUPPORTED}."),
    ({"params": ("\ud800",)}, ValueError, f"Unknown calibration parameter(s) ['\\ud800']. Supported: {SUPPORTED}."),
    ({"domain": {"h_shelf": (FormatsAs("5\x00x"), 1.0)}}, ValueError,
     "Parameter 'h_shelf' bounds must satisfy lo < hi; got (5\x00x, 1.0)."),
    ({"domain": {"h_shelf": (FormatsAs("\ud800"), 1.0)}}, UnicodeEncodeError, None),
], ids=["method-nul", "method-surrogate", "param-nul", "param-surrogate", "bound-nul", "bound-surrogate"])
def test_text_in_messages_is_kept_whole_or_refused_as_unencodable(fake_model, kwargs, kind, message):
    with pytest.raises(kind) as e:
        fit_lyo(observations(fake_model), LyophilizationInput(), **kwargs)
    if message is not None:
        assert str(e.value) == message
    assert fake_model.inputs == []


@pytest.mark.parametrize("call, kind, message", [
    (lambda obs: calibrate_bayesian(obs, LyophilizationInput(), H, n_samples=2**32 + 12), ValueError,
     "n_samples = 4294967308 exceeds the largest number of posterior samples, 1000000."),
    (lambda obs: calibrate_bayesian(obs, LyophilizationInput(), H, n_samples=1_000_001), ValueError,
     "n_samples = 1000001 exceeds the largest number of posterior samples, 1000000."),
    (lambda obs: fit_lyo(obs, LyophilizationInput(), method="bayesian", n_samples=10**12), ValueError,
     "n_samples = 1000000000000 exceeds the largest number of posterior samples, 1000000."),
    (lambda obs: calibrate_bayesian(obs, LyophilizationInput(), H, n_samples=10**30), ValueError,
     "n_samples = 1000000000000000000000000000000 is out of range: an integer from -9223372036854775808 to 9223372036854775807 is due"),
], ids=["2**32+12", "one-past", "fit_lyo", "beyond-64-bits"])
def test_absurd_sample_counts_are_refused_before_any_run(fake_model, call, kind, message):
    with pytest.raises(kind) as e:
        call(observations(fake_model))
    assert str(e.value) == message
    assert fake_model.inputs == []


def test_fit_lyo_takes_two_positional_arguments(fake_model):
    with pytest.raises(TypeError):
        fit_lyo(observations(fake_model), LyophilizationInput(), ("h_shelf",))


def test_fit_lyo_defaults_fit_h_shelf_in_the_default_domain(fake_model):
    obs = observations(fake_model)
    fit = fit_lyo(obs, LyophilizationInput(), domain={"rp": (1.0, 0.5), "kv_scale": None})
    assert fake_model.inputs[0].h_shelf == 100.5
    ls = calibrate(obs, LyophilizationInput(), H)
    assert fit.method == "lsq" and fit.best_params == ls.best_params
    assert fit.credible_intervals is None and fit.posterior_samples is None
    np.testing.assert_array_equal(fit.covariance, ls.cov)
    assert fit.stderr == {"h_shelf": math.sqrt(ls.cov[0, 0])}
    assert fit.residual_norm == pytest.approx(float(np.linalg.norm(ls.residuals)), rel=1e-14)
    assert (fit.r2_T, fit.r2_m) == (ls.r2_T, ls.r2_m)
    assert fit.metadata == {"params": ["h_shelf"], "domain": {"h_shelf": [1.0, 200.0]}, "from_excipient": None,
                            "n_evals": ls.metadata["n_evals"], "success": True, "sigma_T_eff_C": 1.0}


def test_fit_lyo_parameter_order_and_domain(fake_model):
    fit = fit_lyo(observations(fake_model, rp=2e-5), LyophilizationInput(), params=("rp", "h_shelf", "rp"),
                  domain={"h_shelf": (10, 60)})
    assert fit.metadata["params"] == ["rp", "h_shelf"] and list(fit.best_params) == ["rp", "h_shelf"]
    assert fit.metadata["domain"] == {"rp": [1e-06, 0.0001], "h_shelf": [10, 60]}
    assert (fake_model.inputs[0].dried_layer_pore_radius, fake_model.inputs[0].h_shelf) == (5.05e-05, 35.0)


def test_fit_lyo_nan_covariance_gives_nan_standard_errors(fake_model):
    fit = fit_lyo(observations(fake_model), LyophilizationInput(), params=("h_shelf", "gap_distance"))
    assert math.isnan(fit.stderr["h_shelf"]) and math.isnan(fit.stderr["gap_distance"])


@pytest.mark.parametrize("method, first_h_shelf", [("lsq", 20.0), ("bayesian", 100.5)])
def test_excipient_start_values_reach_the_least_squares_fit_only(fake_model, method, first_h_shelf):
    fit = fit_lyo(observations(fake_model), LyophilizationInput(), from_excipient=" Sucrose ", method=method,
                  n_samples=20, seed=1)
    assert fake_model.inputs[0].h_shelf == first_h_shelf
    assert fit.metadata["from_excipient"] == " Sucrose "


def test_excipient_entry_without_start_values_seeds_nothing(fake_model, monkeypatch):
    from velanor.suites.pharma.lyophilization import reference

    looked_up = []

    def lookup(name, **kwargs):
        looked_up.append((name, kwargs))
        return SimpleNamespace(kv_initial_W_m2K=None, rp_initial_m=4e-5)

    monkeypatch.setattr(reference, "lookup_excipient", lookup)
    fit_lyo(observations(fake_model), LyophilizationInput(), params=("h_shelf", "rp"), from_excipient="x",
            domain={"rp": (1e-6, 1e-4)}, sigma_T=2)
    assert looked_up == [("x", {"strict": True})]
    assert (fake_model.inputs[0].h_shelf, fake_model.inputs[0].dried_layer_pore_radius) == (100.5, 4e-5)


@pytest.mark.parametrize("params, with_riser, warned", [
    (("h_shelf", "rp"), False, True), (("rp", "h_shelf"), True, False), (("rp",), False, False),
])
def test_poorly_identified_pair_warns_at_the_callers_line(fake_model, fake_rise, params, with_riser, warned):
    riser = RiserCurve(np.arange(30.0), np.arange(30.0), *[np.zeros(30)] * 3) if with_riser else None
    obs = observations(fake_model, riser=riser)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fit_lyo(obs, LyophilizationInput(), params=params)
    mine = [w for w in caught if w.category is UserWarning]
    assert len(mine) == int(warned)
    if warned:
        assert str(mine[0].message) == (
            "Fitting h_shelf and rp together without a Riser channel can be poorly identified (shelf heat transfer "
            "vs dried-layer resistance). Add a pressure-rise observation or fit them separately.")
        assert mine[0].filename == __file__


def test_poorly_identified_pair_as_an_error_stops_before_any_run(fake_model):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="Riser channel"):
            fit_lyo(observations(fake_model), LyophilizationInput(), params=("h_shelf", "rp"))
    assert fake_model.inputs == []


def test_fit_lyo_bayesian_two_parameters(fake_model):
    obs = observations(fake_model, rp=2e-5)
    fit = fit_lyo(obs, LyophilizationInput(), params=("h_shelf", "rp"), domain={"rp": (1e-6, 1e-4)},
                  method="bayesian", n_samples=200, seed=5)
    res = calibrate_bayesian(obs, LyophilizationInput(), H_RP, n_samples=200, seed=5)
    samples = np.column_stack([res.posterior_samples["h_shelf"], res.posterior_samples["rp"]])
    np.testing.assert_allclose(fit.covariance, np.cov(samples.T), rtol=1e-10)
    assert fit.stderr["rp"] == pytest.approx(float(np.std(samples[:, 1], ddof=1)), rel=1e-10)
    assert fit.residual_norm == 0.0 and fit.method == "bayesian"
    assert fit.credible_intervals == res.credible_intervals and fit.best_params == res.best_params
    np.testing.assert_array_equal(fit.posterior_samples["h_shelf"], samples[:, 0])
    assert (fit.r2_T, fit.r2_m) == (res.metadata["r2_T"], res.metadata["r2_m"])
    assert fit.metadata == {"params": ["h_shelf", "rp"], "domain": {"h_shelf": [1.0, 200.0], "rp": [1e-6, 1e-4]},
                            "from_excipient": None, "n_samples": 200, "seed": 5}


@pytest.mark.parametrize("params, n_samples", [(("h_shelf",), 50), (("h_shelf", "rp"), 1)])
def test_fit_lyo_bayesian_covariance_divisors(fake_model, params, n_samples):
    fit = fit_lyo(observations(fake_model), LyophilizationInput(), params=params, method="bayesian",
                  n_samples=n_samples, seed=2)
    if len(params) == 1:
        s = fit.posterior_samples["h_shelf"]
        assert fit.covariance[0, 0] == pytest.approx(float(np.var(s)), rel=1e-12)
        assert fit.stderr["h_shelf"] == pytest.approx(float(np.std(s)), rel=1e-12)
    else:
        assert np.isnan(fit.covariance).all() and all(math.isnan(v) for v in fit.stderr.values())


@pytest.mark.parametrize("n_samples", [0, 2**32 + 12])
def test_fit_lyo_lsq_ignores_the_sample_count(fake_model, n_samples):
    assert fit_lyo(observations(fake_model), LyophilizationInput(), n_samples=n_samples).method == "lsq"


# ------------------------------------------------------------------ the JSON-ready map


def fit_result(**changes):
    fields = dict(best_params={"h_shelf": 12.3456789}, covariance=np.array([[1.234567891e-05]]),
                  stderr={"h_shelf": 0.00351364}, credible_intervals=None, residual_norm=2.0, r2_T=0.5, r2_m=0.25,
                  method="lsq", posterior_samples={"h_shelf": np.zeros(3)}, metadata={"n_evals": 4})
    fields.update(changes)
    return CalibrationFitResult(**fields)


@pytest.mark.parametrize("value, rounded6, rounded8", [
    (12.3456789, 12.345679, 12.3456789),
    (1.234567891e-05, 1.2e-05, 1.235e-05),
    (0.0078125, 0.007812, 0.0078125),  # 1/128: an exact tie at 6 places goes to the even digit
    (0.0234375, 0.023438, 0.0234375),
    (0.001953125, 0.001953, 0.00195312),  # 1/512: an exact tie at 8 places
    (0.005859375, 0.005859, 0.00585938),
    (2.675, 2.675, 2.675),
    (-1e-9, -0.0, -0.0),
    (np.float64(2.5e-07), 0.0, 2.5e-07),
    (7, 7.0, 7.0),
    (math.inf, math.inf, math.inf),
])
def test_to_dict_rounding(value, rounded6, rounded8):
    d = fit_result(best_params={"p": value}, stderr={"p": value}, covariance=[[value]], residual_norm=value,
                   r2_T=value, r2_m=value).to_dict()
    for got in (d["best_params"]["p"], d["stderr"]["p"], d["residual_norm"], d["r2_T"], d["r2_m"]):
        assert type(got) is float and got == rounded6 and math.copysign(1, got) == math.copysign(1, rounded6)
    assert type(d["covariance"][0][0]) is float and d["covariance"][0][0] == rounded8


def test_to_dict_nan_passes_through():
    d = fit_result(stderr={"h_shelf": math.nan}, covariance=np.full((1, 1), math.nan)).to_dict()
    assert math.isnan(d["stderr"]["h_shelf"]) and math.isnan(d["covariance"][0][0])


def test_to_dict_layout():
    fit = fit_result(credible_intervals={"h_shelf": (np.float64(10.12345678), 14)},
                     best_params={"h_shelf": 12.3456789, "rp": 2.00000049e-5},
                     covariance=np.array([[1.0, 2.000000004e-9], [2.000000004e-9, 3.0]]))
    d = fit.to_dict()
    assert list(d) == ["method", "best_params", "stderr", "credible_intervals", "covariance", "residual_norm",
                       "r2_T", "r2_m", "metadata"]
    assert d["best_params"] == {"h_shelf": 12.345679, "rp": 2e-05}
    assert d["credible_intervals"] == {"h_shelf": [10.123457, 14.0]}
    assert d["covariance"] == [[1.0, 0.0], [0.0, 3.0]]
    assert d["metadata"] is fit.metadata
    assert fit.to_dict() is not d and fit.best_params == {"h_shelf": 12.3456789, "rp": 2.00000049e-5}
    assert fit_result().to_dict()["credible_intervals"] is None


def test_to_dict_needs_maps():
    with pytest.raises(AttributeError, match="items"):
        fit_result(best_params=None).to_dict()
