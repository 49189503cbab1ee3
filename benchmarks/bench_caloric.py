"""Constant-property Crank-Nicolson conduction: velanor beside plain SciPy.

100 nodes, 50,000 steps, a convective surface.  The SciPy form is the same
scheme written directly: the system factorised once with splu, then per step
one sparse product, one LU solve and the step's profile stored in a
preallocated history (velanor's Solution holds every profile too).
"""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from timing import best_of, report

from velanor.core.caloric import BoundaryCondition, CaloricSolver, MaterialProperty
from velanor.core.geometry import Geometry

N, STEPS = 100, 50_000
K, RHO, CP = 0.5, 1000.0, 4000.0
H, T_INF = 50.0, 80.0
T0, TF = 0.0, 5000.0
# Two LU solvers round differently; the scheme is stable, so the difference
# grows at most by one rounding (~1e-14 K of an 80 K field) per step:
# 50,000 steps stay far below 1e-8 K.
TOL_K = 1e-8


def scipy_crank_nicolson(geo: Geometry, T_init: np.ndarray) -> np.ndarray:
    theta = 0.5
    dt = (TF - T0) / STEPS
    dr = geo.node_spacing()
    alpha = K / (RHO * CP)
    A = geo.laplacian_matrix().tocsr()
    I = sp.identity(N, format="csr")
    D = alpha * A
    rhs_mat = (I + (1 - theta) * dt * D).tocsr()
    lhs = (I - theta * dt * D).tolil()
    i = N - 1
    lhs[i, :] = 0.0
    coeff = K / dr
    lhs[i, i] = 1.0
    lhs[i, i - 1] = -coeff / (coeff + H)
    bc_rhs = H * T_INF / (coeff + H)
    lu = spla.splu(lhs.tocsc())
    history = np.empty((STEPS + 1, N))
    history[0] = T = T_init.copy()
    for j in range(STEPS):
        rhs = rhs_mat @ T
        rhs[i] = bc_rhs
        T = lu.solve(rhs)
        T[0] = T[1]
        history[j + 1] = T
    return history


def main() -> None:
    geo = Geometry("slab", L=0.02, n_nodes=N)
    T_init = np.full(N, 20.0)
    bc = BoundaryCondition("convection", H, T_INF)
    material = MaterialProperty(K, RHO, CP)

    # a fresh solver per run: the factorisation is part of the work timed
    t_v, sol = best_of(lambda: CaloricSolver(geo, material).solve(T_init, bc, (T0, TF), (TF - T0) / STEPS), 5)
    t_p, history = best_of(lambda: scipy_crank_nicolson(geo, T_init), 3)
    assert sol.n_steps == STEPS
    err = float(np.max(np.abs(sol.T_history - history)))
    assert err < TOL_K, err
    report(f"caloric Crank-Nicolson, {N} nodes, {STEPS} steps", t_v, t_p)
    print(f"  largest difference of the histories {err:.1e} K (allowed {TOL_K:.0e} K)")


if __name__ == "__main__":
    main()
