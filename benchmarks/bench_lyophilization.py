"""Cake-physics property calls: velanor beside the same formulas evaluated with NumPy arrays.

The freeze-drying models call these one value at a time; a NumPy programmer
with many values evaluates each formula once on whole arrays.  On the same
100 000 inputs:
1. the vapour pressure of ice (PhaseEquilibrium.ice_saturation_pressure);
2. the dried-layer resistance by the permeability model (dried_layer_resistance,
   which calls the vapour-pressure and permeability components);
3. the JMAK crystallinity of mannitol (mannitol_crystallization_fraction).

Run from this folder: python bench_lyophilization.py
"""

from __future__ import annotations

import numpy as np

from timing import best_of, report
from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.suites.pharma.lyophilization.crystallization import mannitol_crystallization_fraction
from velanor.suites.pharma.lyophilization.resistance import dried_layer_resistance

R, M, RV = 8.314462618, 0.018015, 461.5  # J/(mol K), kg/mol, J/(kg K)


def np_ice(T):
    """Vapour pressure of ice in Pa (T in degC, converted with 273.15)."""
    Tk = T + 273.15
    return np.exp(9.550426 - 5723.265 / Tk + 3.53068 * np.log(Tk) - 0.00728332 * Tk)


def np_permeability(r, eps, tau, T, P, p_w):
    """Knudsen and molecular diffusion in series in the pores, m^2/s."""
    Tk = T + 273.15
    d_k = 2.0 / 3.0 * r * np.sqrt(8.0 * R * Tk / (np.pi * M))
    d_m = 2.178e-5 * (Tk / 273.15) ** 1.81 * (101325.0 / (0.5 * (P + p_w)))
    return eps / tau / (1.0 / d_k + 1.0 / d_m)


def np_resistance(X, L, r, eps, tau, T, P):
    """R_p in m/s of the permeability model, with the range checks of the velanor call."""
    if np.any(L <= 0) or np.any(~((X > 0) & (X <= L))) or np.any(r <= 0) or np.any(~((eps > 0) & (eps < 1))) \
            or np.any(tau < 1):
        raise ValueError("input outside the accepted ranges")
    k = np_permeability(r, eps, tau, T, np.maximum(P, 1.0), np_ice(T))
    return RV * (T + 273.16) / k * X


def np_fraction(T, t, A=1e14, Ea=83000.0, n=1.5):
    if np.any(t < 0) or np.any(T <= -273.16):
        raise ValueError("negative time or a temperature at or below absolute zero")
    k = A * np.exp(-Ea / (R * (T + 273.16)))
    return np.clip(1.0 - np.exp(-((k * t) ** n)), 0.0, 1.0)


def compare(label, ours, theirs, rtol, atol=0.0):
    t_v, v = best_of(ours, 3)
    t_p, p = best_of(theirs, 3)
    np.testing.assert_allclose(v, p, rtol=rtol, atol=atol, err_msg=label)
    report(label, t_v, t_p)


def main():
    rng = np.random.default_rng(1)
    n = 100_000
    # exp, log and pow of the C library against NumPy's (SIMD on AVX-512 builds) differ in the last bits;
    # a handful of such operations in a row stays within 1e-13, well above a few units in the last place.
    rtol = 1e-13

    T = rng.uniform(-60.0, 0.0, n)
    T_list = T.tolist()
    compare("ice_saturation_pressure (100000 calls)",
            lambda: [PhaseEquilibrium.ice_saturation_pressure(x) for x in T_list], lambda: np_ice(T), rtol)

    X, r = rng.uniform(1e-4, 0.01, n), rng.uniform(5e-6, 5e-5, n)
    T, P = rng.uniform(-45.0, -15.0, n), rng.uniform(0.5, 30.0, n)
    L, eps, tau = np.full(n, 0.01), np.full(n, 0.85), np.full(n, 2.0)
    cakes = list(zip(X.tolist(), L.tolist(), r.tolist(), eps.tolist(), tau.tolist(), T.tolist(), P.tolist()))
    compare("dried_layer_resistance (100000 calls)", lambda: [dried_layer_resistance(*c) for c in cakes],
            lambda: np_resistance(X, L, r, eps, tau, T, P), rtol)

    T, t = rng.uniform(-20.0, 0.0, n), rng.uniform(0.0, 3600.0, n)
    holds = list(zip(T.tolist(), t.tolist()))
    # X = 1 - exp(-y) keeps only the absolute precision of exp(-y) near 1 when X is small: a few units in the
    # last place of 1.0
    compare("mannitol_crystallization_fraction (100000)", lambda: [mannitol_crystallization_fraction(*h) for h in holds],
            lambda: np_fraction(T, t), rtol, atol=1e-15)


if __name__ == "__main__":
    main()
