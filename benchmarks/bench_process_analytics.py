"""Process analytics (sensors, pressure-rise test, endpoints): velanor beside plain NumPy/SciPy.

1. The sensor suite over a long process run (20 000 samples, seeded probe
   noise): simulate_pat beside the same readings written with NumPy (the
   per-sample Pirani loop and the probe lag in Python, numpy's generator for
   the noise).
2. The pressure-rise test of a process run: simulate_pressure_rise beside the
   same rise integrated with SciPy's solve_ivp (RK45, same tolerances, dense
   output on the same grid).
3. Its inversion: invert_pressure_rise beside SciPy's curve_fit (Levenberg-
   Marquardt) and brentq with the same property services.
4. Fused primary-drying endpoint and secondary end on the suite's signals:
   detect_primary_end("fusion") and detect_secondary_end beside NumPy.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import brentq, curve_fit

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.core.porous_media import PorousMediaTransport
from velanor.suites.pharma.lyophilization.endpoint import detect_primary_end, detect_secondary_end
from velanor.suites.pharma.lyophilization.models import LyophilizationModel
from velanor.suites.pharma.lyophilization.riser import invert_pressure_rise, simulate_pressure_rise
from velanor.suites.pharma.lyophilization.sensors import simulate_pat
from timing import best_of, report

ice = PhaseEquilibrium.ice_saturation_pressure
permeability = PorousMediaTransport.effective_vapor_permeability


def numpy_pat(r, seed):
    t, P, m = r.time, r.chamber_pressure_actual, r.sublimation_rate
    x = np.clip(m / (m + 5e-05), 0.0, 1.0)
    pirani = (P * math.sqrt(295.0 / (25.0 + 273.16))) * (1.0 + (1.3 - 1.0) * x)
    probe = np.empty_like(r.T_bottom)
    probe[0] = r.T_bottom[0]
    for i in range(1, len(t)):
        step = t[i] - t[i - 1]
        alpha = 1.0 - math.exp(-step / max(20.0, 0.01 * step)) if step > 0 else 0.0
        probe[i] = probe[i - 1] + alpha * (r.T_bottom[i] - probe[i - 1])
    probe += np.random.default_rng(seed).normal(0.0, 0.1, probe.shape)
    return pirani, pirani / np.maximum(P, 1e-9), probe


def scipy_rise(ctx, t_window=30.0):
    span = max(ctx["p_w0"] - ctx["P0"], 1e-12)

    def rhs(t, y):
        return np.array([ctx["m_dot0"] * max((ctx["p_w0"] - y[0]) / span, 0.0) * ctx["d_p0"] + ctx["leak_rate"]])

    sol = solve_ivp(rhs, (0.0, t_window), [ctx["P0"]], method="RK45", rtol=1e-6, atol=1e-9, dense_output=True)
    t = np.linspace(0.0, t_window, max(20, int(t_window)))
    return sol.sol(t)[0]


def scipy_invert(curve):
    ctx, p, t = curve.context, curve.P_chamber, curve.t
    n = max(3, int(0.3 * len(p)))
    p0 = ctx["P0"]
    popt, _ = curve_fit(lambda x, p_w, b: p_w - (p_w - p0) * np.exp(-b * x), t[:n], p[:n],
                        p0=[ice(ctx["T_front0"]), 1.0], maxfev=10000)
    lo, hi = max(ctx["T_front0"] - 20.0, -80.0), min(ctx["T_front0"] + 10.0, 0.0)
    T = brentq(lambda T: ice(T) - popt[0], lo, hi)
    k = permeability(ctx["pore_radius"], ctx["porosity"], ctx["tortuosity"], T, max(p0, 1.0), ice(T))
    return T, 461.5 * (T + 273.16) * ctx["X"] / k


def numpy_endpoints(pat):
    t, ratio = pat.t, pat.ratio
    idx = np.nonzero(ratio > 1.05)[0]
    t_ratio = t[idx[-1]]
    ends = [t_ratio]
    for signal in (pat.T_probe, pat.T_interface_est):
        i = int(np.searchsorted(t, t_ratio, side="left"))
        thr = np.percentile(signal[: i + 1], 10) + 5.0
        above = np.nonzero(signal[i:] > thr)[0]
        ends.append(t[i + above[0]] if above.size else t_ratio)
    w = np.array([0.9, 0.7, 0.7])
    fused = float(np.sum(w * np.array(ends)) / np.sum(w))
    last = np.nonzero(ratio > 1.01)[0][-1]
    return fused, float(t[last + 1])


def main():
    long_run = LyophilizationModel(LyophilizationInput(n_nodes=12, dt_max=6.0)).run()
    n = len(long_run.time)
    t_v, pat = best_of(lambda: simulate_pat(long_run, seed=11), 5)
    t_p, (pirani, ratio, probe) = best_of(lambda: numpy_pat(long_run, 11), 2)
    assert np.allclose(pat.P_pirani, pirani, rtol=1e-14) and np.allclose(pat.ratio, ratio, rtol=1e-14)
    assert np.allclose(pat.T_probe, probe, rtol=0, atol=1e-12)
    report(f"simulate_pat, {n} samples", t_v, t_p)

    run = LyophilizationModel(LyophilizationInput(n_nodes=12, dt_max=300.0)).run()
    t_start = 0.5 * run.primary_drying_end_time
    t_v, curve = best_of(lambda: simulate_pressure_rise(run, t_start), 200)
    t_p, P = best_of(lambda: scipy_rise(curve.context), 20)
    assert np.allclose(curve.P_chamber, P, rtol=0, atol=1e-12)
    report("simulate_pressure_rise, 30 s window", t_v, t_p)

    t_v, mtm = best_of(lambda: invert_pressure_rise(curve), 200)
    t_p, (T, Rp) = best_of(lambda: scipy_invert(curve), 20)
    assert math.isclose(mtm.T_interface, T, rel_tol=1e-12) and math.isclose(mtm.Rp, Rp, rel_tol=1e-12)
    report("invert_pressure_rise", t_v, t_p)

    for r in (run, long_run):
        still = simulate_pat(r, noise=0.0)

        def ours():
            return detect_primary_end(still, method="fusion").t_end_est, detect_secondary_end(still).t_end_est

        t_v, v = best_of(ours, 20)
        t_p, p = best_of(lambda: numpy_endpoints(still), 20)
        assert math.isclose(v[0], p[0], rel_tol=1e-15) and v[1] == p[1]
        report(f"fused primary + secondary end, {len(r.time)} samples", t_v, t_p)

if __name__ == "__main__":
    main()
