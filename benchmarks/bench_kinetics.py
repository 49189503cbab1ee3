"""Lethality and quality retention over a long history: velanor beside plain NumPy.

A 1,000,000-sample retort history (irregular steps).  The NumPy form is the
same calculation written directly: the lethal rate 10**((T - 121.1) / 10) and
the Arrhenius rate as arrays, then the trapezoidal rule over the samples.
"""

from __future__ import annotations

import time

import numpy as np

from velanor.core.spoilage import R_GAS, QualityDegradation, compute_F0

N = 1_000_000
REPEAT = 5
K_REF, T_REF, EA = 1e-6, 100.0, 90_000.0


def numpy_F0(T: np.ndarray, t: np.ndarray) -> float:
    L = 10.0 ** ((T - 121.1) / 10.0)
    return float(np.trapezoid(L, t / 60.0))


def numpy_retention(T: np.ndarray, t: np.ndarray) -> float:
    k = K_REF * np.exp((EA / R_GAS) * (1.0 / (T_REF + 273.15) - 1.0 / (T + 273.15)))
    return float(np.exp(-np.trapezoid(k, t)))


def best_of(fn, *args):
    best, value = float("inf"), None
    for _ in range(REPEAT):
        start = time.perf_counter()
        value = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, value


def main() -> None:
    rng = np.random.default_rng(1)
    t = np.cumsum(rng.uniform(0.005, 0.015, N))  # about 10,000 s
    T = 20.0 + 101.1 * np.sin(np.pi * t / t[-1]) ** 0.5 + rng.normal(0.0, 0.2, N)
    quality = QualityDegradation(K_REF, T_REF, EA)

    rows = [
        ("F0", best_of(numpy_F0, T, t), best_of(compute_F0, T, t)),
        ("retention", best_of(numpy_retention, T, t), best_of(quality.retention, T, t)),
    ]
    print(f"spoilage kinetics, {N:,} samples (best of {REPEAT})")
    for name, (t_np, v_np), (t_vel, v_vel) in rows:
        print(f"  {name:10s} numpy {t_np * 1e3:8.2f} ms   velanor {t_vel * 1e3:8.2f} ms   "
              f"ratio {t_np / t_vel:5.1f}x   (values {v_np:.10g} / {v_vel:.10g})")


if __name__ == "__main__":
    main()
