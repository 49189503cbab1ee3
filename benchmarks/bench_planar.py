"""Quarter-domain 2-D conduction, Crank-Nicolson: velanor beside plain SciPy.

100 x 100 nodes, 1,000 steps, convective far faces, constant properties.  The
SciPy form is the same scheme written directly: the operator, the step matrices
and the face rows built once, then per step one sparse product and one
spsolve.  For reference it is also timed with the system factorised once by
splu and reused (the best SciPy can do with this system).
"""

from __future__ import annotations

import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

from velanor.core.planar import BC2D, CaloricSolver2D, RectangularDomain

NX = NY = 100
STEPS = 1_000
L = 0.05
K, RHO, CP = 0.5, 1000.0, 4180.0
H, T_INF = 50.0, 80.0
TF = 1000.0


def laplacian(nx: int, ny: int, dx: float, dy: float) -> sp.csr_matrix:
    """Mirror rows on x = 0 and y = 0, one-sided rows on the far faces."""

    def one_d(n: int, h: float) -> sp.lil_matrix:
        T = sp.lil_matrix((n, n))
        T[0, 0], T[0, 1] = -2.0 / h**2, 2.0 / h**2
        for i in range(1, n - 1):
            T[i, i - 1], T[i, i], T[i, i + 1] = 1.0 / h**2, -2.0 / h**2, 1.0 / h**2
        T[n - 1, n - 1], T[n - 1, n - 2] = -1.0 / h**2, 1.0 / h**2
        return T.tocsr()

    # node j * nx + i: x runs fastest
    return (sp.kron(sp.identity(ny), one_d(nx, dx)) + sp.kron(one_d(ny, dy), sp.identity(nx))).tocsr()


def scipy_system(dx: float, dy: float):
    N = NX * NY
    dt = TF / STEPS
    alpha = K / (RHO * CP)
    D = alpha * laplacian(NX, NY, dx, dy)
    I = sp.identity(N, format="csr")
    rhs_mat = (I + 0.5 * dt * D).tocsr()
    lhs = (I - 0.5 * dt * D).tolil()
    face_rhs = {}
    for n, back, h in [(j * NX + NX - 1, 1, dx) for j in range(NY)] + [((NY - 1) * NX + i, NX, dy) for i in range(NX)]:
        coeff = K / h
        lhs[n, :] = 0.0
        lhs[n, n] = 1.0
        lhs[n, n - back] = -coeff / (coeff + H)
        face_rhs[n] = H * T_INF / (coeff + H)
    nodes = np.array(list(face_rhs))
    return lhs.tocsr(), rhs_mat, nodes, np.array([face_rhs[n] for n in nodes])


def scipy_spsolve(T: np.ndarray, system) -> np.ndarray:
    lhs, rhs_mat, nodes, values = system
    for _ in range(STEPS):
        rhs = rhs_mat @ T
        rhs[nodes] = values
        T = spla.spsolve(lhs, rhs)
    return T


def scipy_splu(T: np.ndarray, system) -> np.ndarray:
    lhs, rhs_mat, nodes, values = system
    lu = spla.splu(lhs.tocsc())
    for _ in range(STEPS):
        rhs = rhs_mat @ T
        rhs[nodes] = values
        T = lu.solve(rhs)
    return T


def main() -> None:
    domain = RectangularDomain(L, L, NX, NY)
    T_init = np.full((NX, NY), 20.0)
    bc = BC2D("convection", "convection", H, H, T_INF, T_INF)
    system = scipy_system(domain.dx, domain.dy)
    T0_nodes = T_init.T.ravel()

    start = time.perf_counter()
    ref = scipy_spsolve(T0_nodes, system)
    t_spsolve = time.perf_counter() - start

    start = time.perf_counter()
    scipy_splu(T0_nodes, system)
    t_splu = time.perf_counter() - start

    solver = CaloricSolver2D(domain, K, RHO, CP, "crank_nicolson")
    start = time.perf_counter()
    sol = solver.solve(T_init, bc, (0.0, TF), TF / STEPS)
    t_velanor = time.perf_counter() - start

    err = float(np.max(np.abs(sol.T_final - ref.reshape(NY, NX).T)))
    print(f"planar Crank-Nicolson, {NX}x{NY} nodes, {sol.n_steps} steps (max difference {err:.2e} K)")
    print(f"  scipy spsolve per step  {t_spsolve:8.3f} s")
    print(f"  scipy splu once         {t_splu:8.3f} s")
    print(f"  velanor                 {t_velanor:8.3f} s")
    print(f"  ratio (spsolve)         {t_spsolve / t_velanor:8.1f}x")
    print(f"  ratio (splu once)       {t_splu / t_velanor:8.1f}x")


if __name__ == "__main__":
    main()
