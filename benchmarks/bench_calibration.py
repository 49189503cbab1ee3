"""Model calibration: velanor beside plain NumPy/SciPy.

1. A least-squares fit of h_shelf and the pore radius to noisy multi-vial
   observations (8 times, coarse model): calibrate beside the same fit written
   in Python (a residual function making the deep copy, running the process
   model and interpolating with numpy.interp, SciPy's least_squares, the
   covariance with numpy.linalg.inv).
2. The same fit with a measured pressure-rise curve as a third channel.
3. The Laplace posterior of that fit (500 samples): calibrate_bayesian beside
   the Python fit followed by numpy's multivariate normal draws, rejection,
   percentiles and corrcoef.
Both sides run the same process model, which dominates; the ratio shows the
cost of the rest.

Equal outputs.  Both sides make the same model runs with the same solver
settings, but their residuals may differ in the last bits (interpolation and
scaling are written apart), and SciPy's trust-region iterations can then stop
at slightly different points: each stops once its step falls below
xtol = 1e-6 of the parameters.  So the fitted parameters are compared to
10 xtol; the covariance, formed from a forward-difference Jacobian at those
points, to 1e-4 (a parameter shift of 1e-5 moves it by that order); r² to
1e-6 (it is stationary at the optimum).  The posterior samples are the same
normal draws shifted by the mean and scaled by the covariance's square root:
they agree to 1e-4, their correlations to 1e-4.
"""

from __future__ import annotations

import logging
import warnings

import numpy as np
from scipy.optimize import least_squares

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.suites.pharma.lyophilization.calibration import (
    calibrate,
    calibrate_bayesian,
    synthetic_multivial_observations,
    synthetic_pressure_rise,
)
from velanor.suites.pharma.lyophilization.models import LyophilizationModel
from velanor.suites.pharma.lyophilization.riser import simulate_pressure_rise
from timing import best_of, report

FIELDS = {"h_shelf": "h_shelf", "rp": "dried_layer_pore_radius"}
SPACE = {"h_shelf": (1.0, 200.0), "rp": (1e-6, 1e-4)}
XTOL = 1e-6
# Agreement of the two sides (see the module docstring for the reasons).
RTOL_PARAMS = 10 * XTOL
RTOL_COV = 1e-4
ATOL_R2 = 1e-6
RTOL_SAMPLES = 1e-4
ATOL_CORR = 1e-4


def python_calibrate(obs, base_config):
    names = list(SPACE)
    base = base_config.model_copy(deep=True)
    base.n_nodes, base.dt_max = 12, 120.0
    t, T_meas, m_meas = (np.asarray(a, dtype=float) for a in (obs.t, obs.T_product_meas, obs.sublimation_rate_meas))
    sigma_m = 0.2 * max(float(np.max(np.abs(m_meas))), 1e-12)
    sigma_T = 1.0
    if obs.vial_T_product is not None and np.shape(obs.vial_T_product)[0] > 1:
        sigma_T = float(np.sqrt(1.0 + np.mean(np.var(obs.vial_T_product, axis=0))))

    def run(x):
        inp = base.model_copy(deep=True)
        for name, value in zip(names, x):
            setattr(inp, FIELDS[name], float(value))
        for name in ("velanor.core.moving_boundary", "velanor.suites.pharma.lyophilization.models"):
            logging.getLogger(name).setLevel(logging.CRITICAL)
        r = LyophilizationModel(inp).run()
        return np.interp(t, r.time, r.T_front), np.interp(t, r.time, r.sublimation_rate), r

    def residuals(x):
        T, m, r = run(x)
        parts = [(T - T_meas) / sigma_T, (m - m_meas) / sigma_m]
        if obs.riser is not None:
            p_meas = obs.riser.P_chamber
            p_model = simulate_pressure_rise(r, t[-1], n_vials=1000).P_chamber
            n = min(len(p_meas), len(p_model))
            parts.append((p_model[:n] - p_meas[:n]) / max(float(np.max(p_meas) - np.min(p_meas)), 1e-6))
        return np.concatenate(parts)

    lo = np.array([b[0] for b in SPACE.values()])
    hi = np.array([b[1] for b in SPACE.values()])
    sol = least_squares(residuals, 0.5 * (lo + hi), bounds=(lo, hi), method="trf", xtol=XTOL, ftol=XTOL, gtol=1e-9)
    T, m, _ = run(sol.x)
    r2 = [1 - np.sum((a - b) ** 2) / np.sum((b - b.mean()) ** 2) for a, b in ((T, T_meas), (m, m_meas))]
    J = sol.jac
    cov = np.linalg.inv(J.T @ J) * np.sum(sol.fun ** 2) / (J.shape[0] - J.shape[1])
    return sol.x, cov, r2, sol.nfev


def check_same_fit(res, ref):
    """calibrate's result against the Python fit's (x, cov, r2, nfev)."""
    x, cov, r2, _ = ref
    np.testing.assert_allclose([res.best_params[name] for name in SPACE], x, rtol=RTOL_PARAMS)
    np.testing.assert_allclose(res.cov, cov, rtol=RTOL_COV)
    np.testing.assert_allclose([res.r2_T, res.r2_m], r2, rtol=0, atol=ATOL_R2)


def python_bayesian(obs, base_config, n_samples, seed):
    x, cov, _, _ = python_calibrate(obs, base_config)
    lo = np.array([b[0] for b in SPACE.values()])
    hi = np.array([b[1] for b in SPACE.values()])
    rng = np.random.default_rng(seed)
    kept = []
    for _ in range(200):
        d = rng.multivariate_normal(x, cov, size=max(4 * n_samples, 256))
        sel = d[np.all((d >= lo) & (d <= hi), axis=1)]
        if len(sel):
            kept.append(sel)
        if sum(len(k) for k in kept) >= n_samples:
            break
    samples = np.vstack(kept)[:n_samples]
    intervals = [(np.percentile(c, 2.5), np.percentile(c, 97.5)) for c in samples.T]
    return samples, intervals, np.corrcoef(samples.T)


def main():
    warnings.simplefilter("ignore")
    truth = LyophilizationInput(h_shelf=25.0, dried_layer_pore_radius=2e-5)
    base = LyophilizationInput()
    obs = synthetic_multivial_observations(truth, n_points=8, seed=1)

    t_v, res = best_of(lambda: calibrate(obs, base, SPACE), 5)
    t_p, ref = best_of(lambda: python_calibrate(obs, base), 5)
    check_same_fit(res, ref)
    report(f"calibrate, 2 parameters, {res.metadata['n_evals']}/{ref[3]} evaluations", t_v, t_p)

    obs.riser = synthetic_pressure_rise(truth, t_start=obs.t[-1])
    t_v, res = best_of(lambda: calibrate(obs, base, SPACE), 5)
    t_p, ref = best_of(lambda: python_calibrate(obs, base), 5)
    check_same_fit(res, ref)
    report(f"calibrate + pressure rise, {res.metadata['n_evals']}/{ref[3]} evaluations", t_v, t_p)

    obs.riser = None
    t_v, post = best_of(lambda: calibrate_bayesian(obs, base, SPACE, n_samples=500, seed=3), 5)
    t_p, (samples, intervals, corr) = best_of(lambda: python_bayesian(obs, base, 500, 3), 5)
    assert all(len(post.posterior_samples[name]) == 500 for name in SPACE) and samples.shape == (500, 2)
    np.testing.assert_allclose(np.column_stack([post.posterior_samples[name] for name in SPACE]), samples,
                               rtol=RTOL_SAMPLES)
    np.testing.assert_allclose([post.credible_intervals[name] for name in SPACE], intervals, rtol=RTOL_SAMPLES)
    np.testing.assert_allclose(post.corr_matrix, corr, rtol=0, atol=ATOL_CORR)
    report("calibrate_bayesian, 500 samples", t_v, t_p)


if __name__ == "__main__":
    main()
