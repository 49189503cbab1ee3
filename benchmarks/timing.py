"""Timing helpers shared by the benchmark scripts (run from this folder)."""

from __future__ import annotations

import math
import time


def best_of(fn, repeat):
    """The shortest of `repeat` timed calls of fn() (s), and the last result."""
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def report(label, t_v, t_p):
    """One line: velanor's time, the NumPy/SciPy form's time and their ratio."""
    print(f"{label:<46} velanor {t_v * 1e3:9.3f} ms   NumPy/SciPy {t_p * 1e3:9.3f} ms   ratio {t_p / t_v:7.1f}")
