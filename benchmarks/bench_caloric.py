"""Constant-property Crank-Nicolson conduction: velanor beside plain SciPy.

100 nodes, 50,000 steps, a convective surface.  The SciPy form is the same
scheme written directly: the system factorised once with splu, then per step
one sparse product and one LU solve.
"""

from __future__ import annotations

import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

from velanor.core.caloric import BoundaryCondition, CaloricSolver, MaterialProperty
from velanor.core.geometry import Geometry

N, STEPS = 100, 50_000
K, RHO, CP = 0.5, 1000.0, 4000.0
H, T_INF = 50.0, 80.0
T0, TF = 0.0, 5000.0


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
    T = T_init.copy()
    for _ in range(STEPS):
        rhs = rhs_mat @ T
        rhs[i] = bc_rhs
        T = lu.solve(rhs)
        T[0] = T[1]
    return T


def main() -> None:
    geo = Geometry("slab", L=0.02, n_nodes=N)
    T_init = np.full(N, 20.0)
    bc = BoundaryCondition("convection", H, T_INF)

    start = time.perf_counter()
    ref = scipy_crank_nicolson(geo, T_init)
    t_scipy = time.perf_counter() - start

    solver = CaloricSolver(geo, MaterialProperty(K, RHO, CP), method="crank_nicolson")
    start = time.perf_counter()
    sol = solver.solve(T_init, bc, (T0, TF), (TF - T0) / STEPS)
    t_velanor = time.perf_counter() - start

    err = float(np.max(np.abs(sol.T_final - ref)))
    print(f"caloric Crank-Nicolson, {N} nodes, {sol.n_steps} steps (max difference {err:.2e} K)")
    print(f"  scipy   {t_scipy:8.3f} s")
    print(f"  velanor {t_velanor:8.3f} s")
    print(f"  ratio   {t_scipy / t_velanor:8.1f}x")


if __name__ == "__main__":
    main()
