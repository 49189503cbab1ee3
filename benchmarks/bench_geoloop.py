"""Borefield sizing: velanor beside plain NumPy/SciPy.

The same method on both sides.  The cylinder-source G-factor below Fo 100 is
the Carslaw-Jaeger integral, which the SciPy form integrates with
integrate.quad (QUADPACK QAGS) over a Python integrand of scipy.special's
Bessel functions, and velanor with its own adaptive Gauss-Kronrod rule in
C++.  Workloads:

* G-factors of 40 Fourier numbers from 0.01 to 99 (a chart's worth);
* the three-pulse length of one building on a 150 mm bore (one of its three
  G-factors needs the integral), and a sweep of 200 buildings (peak loads and
  full-load hours varied);
* the peak-load sizing of one validated record (closed forms: the cost is
  the record and the call) beside the same formulas in Python with math,
  and the lengths it gives a published single-bore test against the band of
  independent sizing tools.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.integrate import quad
from scipy.special import j0, j1, y0, y1
from timing import best_of, report

from velanor.suites.thermal.heatpump import geoloop

REPEAT = 5
GAMMA = 0.5772156649015329
# two quadratures, each within 1.49e-8 of the same integral
G_RTOL = 3e-8
LENGTH_RTOL = 1e-7


def g_factor_scipy(fo: float) -> float:
    if fo >= 100.0:
        return (math.log(4.0 * fo) - GAMMA) / (4.0 * math.pi)

    def integrand(b):
        return (1.0 - math.exp(-b * b * fo)) * (y0(b) * j1(b) - j0(b) * y1(b)) / (b * b * (j1(b) ** 2 + y1(b) ** 2))

    value = quad(integrand, 1e-9, max(8.0 / math.sqrt(fo), 40.0), limit=1000)[0]
    return 2.0 / math.pi * value / (2.0 * math.pi)


def borefield_length_scipy(qlc_kw, qlh_kw, cop_c, cop_h, plfm, eflh_c_h, eflh_h_h, k, alpha, t_g, t_wi, t_wo, fsc,
                           rb, d_b, years=10, month_days=30.0, peak_hours=4.0):
    """The three-pulse lengths (cooling, heating) in m."""
    t_1 = years * 365.0
    t_f = t_1 + month_days + peak_hours / 24.0

    def fo(t):
        return 4.0 * alpha * t / d_b ** 2

    g_f, g_1, g_2 = g_factor_scipy(fo(t_f)), g_factor_scipy(fo(t_f - t_1)), g_factor_scipy(fo(peak_hours / 24.0))
    rga, rgm, rgst = (g_f - g_1) / k, (g_1 - g_2) / k, g_2 / k
    r = rb + rgm * plfm + rgst * fsc
    cap = max(qlc_kw, qlh_kw) * 1000.0
    q_a = (cap * (cop_h - 1) / cop_h * eflh_h_h - cap * (cop_c + 1) / cop_c * eflh_c_h) / 8760.0
    q_cond = -qlc_kw * 1000.0 * (cop_c + 1) / cop_c
    q_evap = qlh_kw * 1000.0 * (cop_h - 1) / cop_h
    l_c = max(-(q_a * rga + q_cond * r) / (0.5 * (t_wi + t_wo) - t_g), 0.0)
    l_h = max((q_a * rga + q_evap * r) / (t_g - 2.5), 0.0)
    return l_c, l_h


def peak_sizing_python(inp) -> tuple[float, float, int]:
    r_o, r_i = inp.pipe_d_out_m / 2, inp.pipe_d_in_m / 2
    r_b = (1 / (2 * math.pi * r_i * inp.fluid_h_w_m2k) / 2 + math.log(r_o / r_i) / (4 * math.pi * inp.pipe_k_w_mk)
           + math.log(inp.borehole_radius_m / (math.sqrt(2) * r_o)) / (2 * math.pi * inp.grout_k_w_mk))
    t_d, t_s = inp.design_pulse_days * 86400.0, inp.short_pulse_hours * 3600.0
    x = 4 * inp.ground_alpha_m2_s * t_d / inp.borehole_radius_m ** 2
    r_g = (math.log(x) - GAMMA) / (4 * math.pi * inp.ground_k_w_mk)
    r_sp = math.log(t_d / t_s) / (4 * math.pi * inp.ground_k_w_mk)
    # the peak superposed on the design pulse: f q over the design pulse, (1 - f) q over the short one
    l_c = 1000 * inp.peak_cooling_rejection_kw * (r_b + r_g - (1 - inp.running_fraction_cooling) * r_sp) / (
        inp.design_fluid_max_c - inp.ground_temp_c)
    l_h = 1000 * inp.peak_heating_extraction_kw * (r_b + r_g - (1 - inp.running_fraction_heating) * r_sp) / (
        inp.ground_temp_c - inp.design_fluid_min_c)
    length = max(l_c, l_h)
    return l_c, l_h, max(1, math.ceil(length / 100.0))


def main() -> None:
    print("== geoloop")
    fos = np.logspace(-2, math.log10(99.0), 40)
    t_v, g_v = best_of(lambda: [geoloop.g_factor(f) for f in fos], REPEAT)
    t_p, g_p = best_of(lambda: [g_factor_scipy(f) for f in fos], REPEAT)
    report("G-factor, 40 Fourier numbers 0.01-99", t_v, t_p)
    worst = max(abs(a - b) / b for a, b in zip(g_v, g_p))
    print(f"  largest relative difference {worst:.1e} (allowed {G_RTOL:.0e})")
    assert worst <= G_RTOL

    base = dict(qlc_kw=72.0, qlh_kw=47.0, cop_c=4.2, cop_h=4.4, plfm=0.28, eflh_c_h=760.0, eflh_h_h=245.0,
                k_ground_w_mk=2.4, alpha_m2_day=0.1, t_ground_c=15.0, t_wi_c=30.0, t_wo_c=35.0, fsc=1.04, rb=0.11,
                bore_diameter_m=0.15)

    def scipy_args(kw):
        return (kw["qlc_kw"], kw["qlh_kw"], kw["cop_c"], kw["cop_h"], kw["plfm"], kw["eflh_c_h"], kw["eflh_h_h"],
                kw["k_ground_w_mk"], kw["alpha_m2_day"], kw["t_ground_c"], kw["t_wi_c"], kw["t_wo_c"], kw["fsc"],
                kw["rb"], kw["bore_diameter_m"])

    t_v, out = best_of(lambda: geoloop.borefield_length(**base), REPEAT)
    t_p, (l_c, l_h) = best_of(lambda: borefield_length_scipy(*scipy_args(base)), REPEAT)
    report("three-pulse length, one building", t_v, t_p)
    print(f"  cooling {out['cooling_length_m']:.4f} m / {l_c:.4f} m, heating {out['heating_length_m']:.4f} m / "
          f"{l_h:.4f} m")
    assert out["cooling_length_m"] == pytest_approx(l_c) and out["heating_length_m"] == pytest_approx(l_h)

    rng = np.random.default_rng(7)
    sweep = [dict(base, qlc_kw=float(a), qlh_kw=float(b), eflh_c_h=float(c), eflh_h_h=float(d))
             for a, b, c, d in zip(rng.uniform(20, 200, 200), rng.uniform(20, 200, 200), rng.uniform(200, 1500, 200),
                                   rng.uniform(200, 1500, 200))]
    t_v, outs = best_of(lambda: [geoloop.borefield_length(**kw) for kw in sweep], REPEAT)
    t_p, refs = best_of(lambda: [borefield_length_scipy(*scipy_args(kw)) for kw in sweep], REPEAT)
    report("three-pulse length, 200 buildings", t_v, t_p)
    worst = max(abs(o["design_length_m"] - max(r)) / max(r) for o, r in zip(outs, refs))
    print(f"  largest relative difference of the design lengths {worst:.1e} (allowed {LENGTH_RTOL:.0e})")
    assert worst <= LENGTH_RTOL

    inp = geoloop.GeoloopInput(peak_cooling_rejection_kw=10.0, peak_heating_extraction_kw=8.0,
                               design_fluid_max_c=35.0, design_fluid_min_c=0.0)
    t_v, res = best_of(lambda: geoloop.geoloop_sizing(inp), REPEAT * 20)
    t_p, ref = best_of(lambda: peak_sizing_python(inp), REPEAT * 20)
    report("peak-load sizing, one record", t_v, t_p)
    print(f"  required {res.required_length_m:.6f} m / {max(ref[:2]):.6f} m, boreholes {res.number_of_boreholes} / "
          f"{ref[2]}")
    assert abs(res.required_length_m - max(ref[:2])) <= 1e-12 * max(ref[:2]) and res.number_of_boreholes == ref[2]
    published_lengths()


# A published single-bore test: k 1.8 W/(m K), rho c 2.0736 MJ/(m³ K), ground 17.5 °C, R_b 0.13 m K/W,
# 4.4 kW peaks over a 30-day pulse at low running fractions, mean fluid limits 36.326 / -1.326 °C.
# Independent sizing tools give 39-60 m for a 1-hour peak and 52-64 m for a 6-hour peak.
PUBLISHED = dict(ground_k_w_mk=1.8, ground_alpha_m2_s=1.8 / 2_073_600, ground_temp_c=17.5, borehole_radius_m=0.075,
                 borehole_resistance_m_kw=0.13, peak_cooling_rejection_kw=4.4279, peak_heating_extraction_kw=4.4271,
                 design_fluid_max_c=36.326, design_fluid_min_c=-1.326, running_fraction_cooling=0.1548,
                 running_fraction_heating=0.1536, design_pulse_days=30.0)
PUBLISHED_BANDS = {1.0: (39.0, 60.0), 6.0: (52.0, 64.0)}


def published_lengths() -> None:
    print("  published single-bore test, peak-load sizing:")
    print("    peak h   cooling m   heating m   required m   tools' band m")
    for hours in (1.0, 2.0, 6.0, 24.0):
        res = geoloop.geoloop_sizing(geoloop.GeoloopInput(**PUBLISHED, short_pulse_hours=hours))
        band = PUBLISHED_BANDS.get(hours)
        text = f"{band[0]:.0f}-{band[1]:.0f}" if band else "-"
        print(f"    {hours:6.0f}   {res.cooling_length_m:9.2f}   {res.heating_length_m:9.2f}   "
              f"{res.required_length_m:10.2f}   {text}")
        if band:
            assert band[0] <= res.required_length_m <= band[1]


def pytest_approx(x: float):
    """x within LENGTH_RTOL (equality with a relative tolerance, as the assertions read it)."""

    class _Approx:
        def __eq__(self, other):
            return abs(other - x) <= LENGTH_RTOL * abs(x)

    return _Approx()


if __name__ == "__main__":
    main()
