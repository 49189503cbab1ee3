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
    t, P, m, T = r.time, r.chamber_pressure_actual, r.sublimation_rate, r.T_bottom
    # the same checks, vectorised
    if len(P) != len(t) or len(m) != len(t) or len(T) != len(t) or len(r.T_front) != len(t):
        raise ValueError("the series of a run share one time grid")
    x = np.clip(m / (m + 5e-05), 0.0, 1.0)
    if np.any(P < 0.0) or np.any(np.isnan(x)):
        raise ValueError("bad pressure or flux")
    if np.any(np.diff(t) < 0.0):
        raise ValueError("Time grid must be non-decreasing.")
    pirani = (P * math.sqrt(295.0 / (25.0 + 273.16))) * (1.0 + (1.3 - 1.0) * x)
    # the lag is a recurrence with a step-dependent gain: a loop
    probe = np.empty_like(T)
    probe[0] = T[0]
    for i in range(1, len(t)):
        step = t[i] - t[i - 1]
        alpha = 1.0 - math.exp(-step / max(20.0, 0.01 * step)) if step > 0 else 0.0
        probe[i] = probe[i - 1] + alpha * (T[i] - probe[i - 1])
    probe += np.random.default_rng(seed).normal(0.0, 0.1, probe.shape)
    return pirani, pirani / np.maximum(P, 1e-9), probe


def scipy_rise(ctx, t_window=30.0):
    span = max(ctx["p_w0"] - ctx["P0"], 1e-12)

    def rhs(t, y):
        return np.array([ctx["m_dot0"] * max((ctx["p_w0"] - y[0]) / span, 0.0) * ctx["d_p0"] + ctx["leak_rate"]])

    sol = solve_ivp(rhs, (0.0, t_window), [ctx["P0"]], method="RK45", rtol=1e-6, atol=1e-9, dense_output=True)
    t = np.linspace(0.0, t_window, max(20, int(t_window)))
    P = sol.sol(t)[0]
    m_dot = ctx["m_dot0"] * np.maximum((ctx["p_w0"] - P) / span, 0.0)
    return P, m_dot, m_dot * ctx["d_p0"] + ctx["leak_rate"], np.full(t.size, ctx["T_front0"])


def scipy_invert(curve):
    ctx, p, t = curve.context, curve.P_chamber, curve.t
    n = max(3, int(0.3 * len(p)))
    p0 = ctx["P0"]
    popt, _ = curve_fit(lambda x, p_w, b: p_w - (p_w - p0) * np.exp(-b * x), t[:n], p[:n],
                        p0=[ice(ctx["T_front0"]), 1.0], maxfev=10000)
    p_w, beta = popt
    p_pred = p_w - (p_w - p0) * np.exp(-beta * t[:n])
    r2 = 1.0 - np.sum((p[:n] - p_pred) ** 2) / np.sum((p[:n] - p[:n].mean()) ** 2)
    slope = beta * (p_w - p0)
    m_dot = max(ctx["V_chamber"] * (slope - ctx.get("leak_rate", 0.0)) * 0.018015
                / (ctx["A_vial"] * ctx["n_vials"] * 8.314462618 * (ctx["T_chamber"] + 273.16)), 0.0)
    lo, hi = max(ctx["T_front0"] - 20.0, -80.0), min(ctx["T_front0"] + 10.0, 0.0)
    T = brentq(lambda T: ice(T) - p_w, lo, hi)
    k = permeability(ctx["pore_radius"], ctx["porosity"], ctx["tortuosity"], T, max(p0, 1.0), ice(T))
    return T, 461.5 * (T + 273.16) * ctx["X"] / k, m_dot, r2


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
    t_p, (pirani, ratio, probe) = best_of(lambda: numpy_pat(long_run, 11), 3)
    # the same operations in the same order (sqrt is exact, exp the same C library's): a few ulp
    assert np.allclose(pat.P_pirani, pirani, rtol=1e-14, atol=0)
    assert np.allclose(pat.ratio, ratio, rtol=1e-14, atol=0)
    assert np.allclose(pat.T_probe, probe, rtol=0, atol=1e-12)
    report(f"simulate_pat, {n} samples", t_v, t_p)

    run = LyophilizationModel(LyophilizationInput(n_nodes=12, dt_max=300.0)).run()
    t_start = 0.5 * run.primary_drying_end_time
    t_v, curve = best_of(lambda: simulate_pressure_rise(run, t_start), 200)
    t_p, (P, m_dot, dPdt, T_est) = best_of(lambda: scipy_rise(curve.context), 20)
    # the same method, tolerances and step control: the same steps, the stage sums rounded in
    # another order (SciPy's through BLAS), a few ulp of pressures of some 10 Pa
    assert np.allclose(curve.P_chamber, P, rtol=0, atol=1e-12)
    assert np.allclose(curve.sublimation_rate, m_dot, rtol=1e-9, atol=0)
    assert np.allclose(curve.dPdt, dPdt, rtol=1e-9, atol=0) and np.array_equal(curve.T_interface_est, T_est)
    report("simulate_pressure_rise, 30 s window", t_v, t_p)

    t_v, mtm = best_of(lambda: invert_pressure_rise(curve), 200)
    t_p, (T, Rp, m_dot, r2) = best_of(lambda: scipy_invert(curve), 20)
    # both fits stop at MINPACK's xtol (1.49e-8, relative); the plateau's share of the slope is
    # magnified by p_w / (p_w - P0); the temperature moves by the plateau's share over dln p/dT;
    # R², at the optimum, moves only to second order in the parameters
    xtol = 1.49012e-8
    p_w, p0 = curve.context["p_w0"], curve.context["P0"]
    assert abs(mtm.T_interface - T) <= xtol / 0.08 and math.isclose(mtm.Rp, Rp, rel_tol=10 * xtol)
    assert math.isclose(mtm.m_dot, m_dot, rel_tol=xtol * (1.0 + p_w / (p_w - p0)))
    assert abs(mtm.confidence - r2) <= 1e-9
    report("invert_pressure_rise", t_v, t_p)

    for r in (run, long_run):
        still = simulate_pat(r, noise=0.0)

        def ours():
            return detect_primary_end(still, method="fusion").t_end_est, detect_secondary_end(still).t_end_est

        t_v, v = best_of(ours, 20)
        t_p, p = best_of(lambda: numpy_endpoints(still), 20)
        # times picked from the record and their weighted mean (summed in another order): a few ulp
        assert math.isclose(v[0], p[0], rel_tol=1e-15) and v[1] == p[1]
        report(f"fused primary + secondary end, {len(r.time)} samples", t_v, t_p)


if __name__ == "__main__":
    main()
