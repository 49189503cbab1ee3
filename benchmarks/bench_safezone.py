"""Design space: velanor beside plain Python/NumPy.

1. A 20 x 20 design-space scan (shelf -40 to -2 degC by 2, pressure 1.5 to 30 Pa
   by 1.5) at the coarse model settings, serially: compute_safezone beside the
   same scan written in Python (a deep copy per point, the point's profiles and
   coarse settings, the process model's loggers silenced and restored around
   each run, the four violation counts, masks and boundaries with NumPy).
2. The same scan in a pool of 2 worker processes (the input record sent as its
   JSON-mode map, one task per point): compute_safezone(parallel=2) beside a
   ProcessPoolExecutor running the Python point function.
3. A robust scan of 5 x 5 points x 8 Monte-Carlo runs with two uncertain
   fields, serially.
4. The default robust design space (21 x 6 points x 100 runs = 12,600 runs,
   two uncertain fields) serially and with 2 and 4 worker processes, side by
   side: the pooled result must equal the serial one bit for bit; the ratios
   are the pool's speed-ups (the runs go to the workers in blocks).  The
   machine's processors and load are printed with them: other work on the
   machine takes from the workers.
Both sides run the same process model, which dominates; the ratio shows the
cost of the rest.

Equal outputs: both sides make the same model runs on equal records and read
the same integer counts, so masks, boundaries and probabilities are compared
exactly.

The seconds of each velanor scan are printed on their own line too.
"""

from __future__ import annotations

import logging
import math
import os
from concurrent.futures import ProcessPoolExecutor

import numpy as np

from timing import best_of, report
from velanor.analysis.uncertainty import Distribution
from velanor.config.pharma_schemas import LyophilizationInput
from velanor.suites.pharma.lyophilization.models import LyophilizationModel
from velanor.suites.pharma.lyophilization.safezone import compute_safezone, robust_safezone

LOGGERS = ("velanor.core.moving_boundary", "velanor.suites.pharma.lyophilization.models")
CHECKS = ("collapse", "meltback", "condenser_overload", "choked_flow")
T_RANGE = (-40.0, -2.0, 2.0)
P_RANGE = (1.5, 30.0, 1.5)


def grid(lo, hi, step):
    n = math.ceil((hi + 1e-9 * step - lo) / step)
    return lo + np.arange(n) * step


def python_point(base, t_shelf, p_chamber, overrides=None):
    inp = base.model_copy(deep=True)
    for name, value in (overrides or {}).items():
        setattr(inp, name, float(value))
    inp.shelf_temperature_profile = [(0.0, t_shelf), (3000.0, t_shelf), (3001.0, 20.0)]
    inp.chamber_pressure_profile = [(0.0, p_chamber)]
    inp.n_nodes, inp.dt_max = 12, 300.0
    model = LyophilizationModel(inp)
    loggers = [logging.getLogger(n) for n in LOGGERS]
    levels = [lg.level for lg in loggers]
    for lg in loggers:
        lg.setLevel(logging.CRITICAL)
    try:
        result = model.run()
    finally:
        for lg, level in zip(loggers, levels):
            lg.setLevel(level)
    summary = result.metadata.get("primary_safety_summary", {})
    return [int(summary.get(name, 0)) for name in CHECKS]


def python_worker(base_dict, t_shelf, p_chamber):
    return python_point(LyophilizationInput.model_validate(base_dict), t_shelf, p_chamber)


def boundary(safe, T, P):
    out = []
    for i, row in enumerate(safe):
        unsafe = np.flatnonzero(~row)
        if unsafe.size and unsafe[0] > 0:
            out.append((float(T[i]), float(P[unsafe[0] - 1])))
    return out


def python_scan(base, workers=0):
    T, P = grid(*T_RANGE), grid(*P_RANGE)
    points = [(float(t), float(p)) for t in T for p in P]
    if workers:
        data = base.model_dump(mode="json")
        with ProcessPoolExecutor(max_workers=workers) as pool:
            futures = [pool.submit(python_worker, data, t, p) for t, p in points]
            counts = [f.result() for f in futures]
    else:
        counts = [python_point(base, t, p) for t, p in points]
    safe = np.array(counts).reshape(len(T), len(P), 4) == 0
    return safe.all(axis=2), [boundary(safe[:, :, k], T, P) for k in range(4)]


def python_robust(base, fields, n_mc, T_range, P_range, seed):
    T, P = grid(*T_range), grid(*P_range)
    u = np.random.default_rng(seed).random((len(T), len(P), n_mc, len(fields)))
    samples = {name: dist.ppf(u[..., q]) for q, (name, dist) in enumerate(fields.items())}
    prob = np.zeros((len(T), len(P)))
    for i, t in enumerate(T):
        for j, p in enumerate(P):
            safe = 0
            for m in range(n_mc):
                over = {name: s[i, j, m] for name, s in samples.items()}
                safe += not any(python_point(base, float(t), float(p), over))
            prob[i, j] = safe / n_mc
    return prob


def same_scan(result, ref):
    feasible, (collapse, meltback, condenser, choked) = ref
    assert np.array_equal(result.feasible, feasible)
    assert result.collapse_boundary == collapse and result.meltback_boundary == meltback
    assert result.condenser_boundary == condenser and result.choked_boundary == choked


def pool_speedups(label, run, same, workers=(2, 4), repeat=2):
    """The call serially and with each worker count, side by side: seconds and speed-ups."""
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"{label}: {cpus} processors, load average {os.getloadavg()[0]:.1f} before")
    t_serial, serial = best_of(lambda: run(0), repeat)
    print(f"  serial     {t_serial:8.2f} s")
    for n in workers:
        t_n, pooled = best_of(lambda: run(n), repeat)
        same(pooled, serial)
        print(f"  {n} workers  {t_n:8.2f} s   speed-up {t_serial / t_n:5.2f}")


def main():
    base = LyophilizationInput()

    t_v, res = best_of(lambda: compute_safezone(base, T_RANGE, P_RANGE), 3)
    t_p, ref = best_of(lambda: python_scan(base), 3)
    same_scan(res, ref)
    n = res.metadata["n_runs"]
    print(f"compute_safezone {res.metadata['n_T']} x {res.metadata['n_P']}, serial: {t_v:.3f} s "
          f"({1e3 * t_v / n:.2f} ms per point, feasible fraction {res.feasible_fraction:.3f})")
    report("compute_safezone 20 x 20, serial", t_v, t_p)

    t_v, pooled = best_of(lambda: compute_safezone(base, T_RANGE, P_RANGE, parallel=2), 3)
    t_p, ref = best_of(lambda: python_scan(base, workers=2), 3)
    same_scan(pooled, ref)
    print(f"compute_safezone {res.metadata['n_T']} x {res.metadata['n_P']}, 2 workers: {t_v:.3f} s")
    report("compute_safezone 20 x 20, 2 workers", t_v, t_p)

    fields = {"h_shelf": Distribution.normal(20.0, 3.0), "collapse_temperature": Distribution.uniform(-34.0, -30.0)}
    args = (fields, 8, (-35.0, -15.0, 5.0), (5.0, 25.0, 5.0))
    t_v, rob = best_of(lambda: robust_safezone(base, *args, seed=11), 3)
    t_p, prob = best_of(lambda: python_robust(base, *args, seed=11), 3)
    assert np.array_equal(rob.feasible_probability, prob)
    print(f"robust_safezone 5 x 5 x 8, serial: {t_v:.3f} s")
    report("robust_safezone 5 x 5 x 8 runs, serial", t_v, t_p)

    def same_robust(pooled, serial):
        assert np.array_equal(pooled.feasible_probability, serial.feasible_probability)
        assert pooled.robust_boundary == serial.robust_boundary and pooled.metadata["n_runs"] == 12600

    pool_speedups("robust_safezone, default ranges, 12600 runs",
                  lambda n: robust_safezone(base, fields, seed=11, parallel=n), same_robust)


if __name__ == "__main__":
    main()
