"""Independent 2-D conduction runs in Python threads: one after another, then side by side.

The 2-D solver releases the GIL while it steps (the sparse factorisation,
the products and the solves), so threads run on separate cores.  Four
independent quarter-domain runs (100 x 100 nodes, Crank-Nicolson, convective
far faces, each its own ambient temperature) are timed one after another and
then in four threads, and their results must be equal bit for bit.  The
ratio printed is serial time over threaded time (4 at best, on 4 free cores).
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np
from timing import best_of

from velanor.core.planar import BC2D, CaloricSolver2D, RectangularDomain

RUNS = 4
NX = NY = 100
STEPS = 400
L = 0.05
K, RHO, CP = 0.5, 1000.0, 4180.0
H = 50.0
TF = 400.0


def run(t_inf: float) -> np.ndarray:
    domain = RectangularDomain(L, L, NX, NY)
    bc = BC2D("convection", "convection", H, H, t_inf, t_inf)
    sol = CaloricSolver2D(domain, K, RHO, CP, "crank_nicolson").solve(np.full((NY, NX), 20.0), bc, (0.0, TF), TF / STEPS)
    return sol.T_final


def main() -> None:
    ambients = [60.0 + 10.0 * i for i in range(RUNS)]
    t_serial, serial = best_of(lambda: [run(t) for t in ambients], 3)
    with ThreadPoolExecutor(RUNS) as pool:
        t_threads, threaded = best_of(lambda: list(pool.map(run, ambients)), 3)
    for a, b in zip(serial, threaded):
        assert np.array_equal(a, b), "threaded result differs"
    print(f"{RUNS} 2-D runs ({NX} x {NY} nodes, {STEPS} steps each)   one after another {t_serial * 1e3:8.1f} ms   "
          f"{RUNS} threads {t_threads * 1e3:8.1f} ms   ratio {t_serial / t_threads:5.2f}")


if __name__ == "__main__":
    main()
