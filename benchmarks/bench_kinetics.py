"""Lethality and quality retention over a long history: velanor beside plain NumPy.

A 1,000,000-sample retort history (irregular steps).  The NumPy form is the
same calculation written directly: the lethal rate 10**((T - 121.1) / 10) and
the Arrhenius rate as arrays, then the trapezoidal rule over the samples.
"""

from __future__ import annotations

import math

import numpy as np
from timing import best_of, report

from velanor.core.spoilage import R_GAS, QualityDegradation, compute_F0

N = 1_000_000
REPEAT = 5
K_REF, T_REF, EA = 1e-6, 100.0, 90_000.0
# velanor sums the trapezoids one after another, NumPy pairwise: over 10^6
# positive terms the two sums may differ by up to n * eps (about 1e-10), and
# each power or exponential by a few ulps.
REL_TOL = 1e-9


def numpy_F0(T: np.ndarray, t: np.ndarray) -> float:
    L = 10.0 ** ((T - 121.1) / 10.0)
    return float(np.trapezoid(L, t / 60.0))


def numpy_retention(T: np.ndarray, t: np.ndarray) -> float:
    k = K_REF * np.exp((EA / R_GAS) * (1.0 / (T_REF + 273.15) - 1.0 / (T + 273.15)))
    return float(np.exp(-np.trapezoid(k, t)))


def main() -> None:
    rng = np.random.default_rng(1)
    t = np.cumsum(rng.uniform(0.005, 0.015, N))  # about 10,000 s
    T = 20.0 + 101.1 * np.sin(np.pi * t / t[-1]) ** 0.5 + rng.normal(0.0, 0.2, N)
    quality = QualityDegradation(K_REF, T_REF, EA)

    for name, ours, theirs in [
        ("F0", lambda: compute_F0(T, t), lambda: numpy_F0(T, t)),
        ("retention", lambda: quality.retention(T, t), lambda: numpy_retention(T, t)),
    ]:
        t_v, v = best_of(ours, REPEAT)
        t_p, p = best_of(theirs, REPEAT)
        assert math.isclose(v, p, rel_tol=REL_TOL), (name, v, p)
        report(f"spoilage {name}, {N:,} samples", t_v, t_p)
        print(f"  values {v:.12g} / {p:.12g}")


if __name__ == "__main__":
    main()
