"""Cake-physics property calls: velanor beside the same formulas in plain Python.

Scalar calls as the freeze-drying models make them: the ice vapour pressure,
the dried-layer resistance (which calls the vapour-pressure and permeability
components) and the JMAK crystallinity, each on the same inputs.
"""

from __future__ import annotations

import math
import time

import numpy as np

from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.suites.pharma.lyophilization.crystallization import mannitol_crystallization_fraction
from velanor.suites.pharma.lyophilization.resistance import dried_layer_resistance

R, M, RV = 8.314462618, 0.018015, 461.5


def py_ice(T):
    T = T + 273.15
    return math.exp(9.550426 - 5723.265 / T + 3.53068 * math.log(T) - 0.00728332 * T)


def py_permeability(r, eps, tau, T, P, p_w):
    Tk = T + 273.15
    d_k = 2.0 / 3.0 * r * math.sqrt(8.0 * R * Tk / (math.pi * M))
    d_m = 2.178e-5 * (Tk / 273.15) ** 1.81 * (101325.0 / (0.5 * (P + p_w)))
    return eps / tau / (1.0 / d_k + 1.0 / d_m)


def py_resistance(X, L, r, eps, tau, T, P):
    if L <= 0 or not (0 < X <= L) or r <= 0 or not (0 < eps < 1) or tau < 1:
        raise ValueError("bad input")
    k = py_permeability(r, eps, tau, T, max(P, 1.0), py_ice(T))
    return RV * (T + 273.16) / k * X


def py_fraction(T, t, A=1e14, Ea=83000.0, n=1.5):
    if A <= 0 or Ea <= 0 or n <= 0 or t < 0 or T <= -273.16:
        raise ValueError("bad input")
    k = A * math.exp(-Ea / (R * (T + 273.16)))
    return min(max(1.0 - math.exp(-((k * t) ** n)), 0.0), 1.0)


def timed(fn, args):
    t0 = time.perf_counter()
    out = [fn(*a) for a in args]
    return time.perf_counter() - t0, out


def compare(label, ours, theirs, args):
    t_v, v = timed(ours, args)
    t_p, p = timed(theirs, args)
    assert np.allclose(v, p, rtol=1e-12, atol=0.0), label
    print(f"{label:<32} velanor {t_v * 1e3:8.1f} ms   plain Python {t_p * 1e3:8.1f} ms   ratio {t_p / t_v:5.2f}")


def main():
    rng = np.random.default_rng(1)
    n = 100_000
    temps = [(float(T),) for T in rng.uniform(-60.0, 0.0, n)]
    compare("ice_saturation_pressure", PhaseEquilibrium.ice_saturation_pressure, py_ice, temps)
    cakes = [(float(x), 0.01, float(r), 0.85, 2.0, float(T), float(P))
             for x, r, T, P in zip(rng.uniform(1e-4, 0.01, n), rng.uniform(5e-6, 5e-5, n),
                                   rng.uniform(-45.0, -15.0, n), rng.uniform(0.5, 30.0, n))]
    compare("dried_layer_resistance", dried_layer_resistance, py_resistance, cakes)
    holds = [(float(T), float(t)) for T, t in zip(rng.uniform(-20.0, 0.0, n), rng.uniform(0.0, 3600.0, n))]
    compare("mannitol_crystallization_fraction", mannitol_crystallization_fraction, py_fraction, holds)


if __name__ == "__main__":
    main()
