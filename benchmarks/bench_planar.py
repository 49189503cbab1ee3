"""Quarter-domain 2-D conduction, Crank-Nicolson: velanor beside plain SciPy.

100 x 100 nodes, 1,000 steps, convective far faces, constant properties.  The
SciPy form is the same scheme written directly: the operator, the step
matrices and the face rows built once, the system factorised once with splu,
then per step one sparse product and one LU solve, with the centre and corner
stored as velanor stores them.  That is the fair comparison, printed first.

For reference the SciPy form is also timed refactorising the system in every
step (one spsolve per step), the way the scheme is written when the
properties may change with temperature; velanor refactorises only when the
system's values change, so that second ratio is not a like-for-like one.
"""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from timing import best_of, report

from velanor.core.planar import BC2D, CaloricSolver2D, RectangularDomain

NX = NY = 100
STEPS = 1_000
L = 0.05
K, RHO, CP = 0.5, 1000.0, 4180.0
H, T_INF = 50.0, 80.0
TF = 1000.0
# Two LU solvers round differently; the scheme is stable, so the difference
# grows at most by one rounding (~1e-14 K of an 80 K field) per step.
TOL_K = 1e-9


def laplacian(nx: int, ny: int, dx: float, dy: float) -> sp.csr_matrix:
    """Mirror rows on x = 0 and y = 0, one-sided rows on the far faces."""

    def one_d(n: int, h: float) -> sp.csr_matrix:
        main = np.full(n, -2.0 / h**2)
        upper = np.full(n - 1, 1.0 / h**2)
        lower = np.full(n - 1, 1.0 / h**2)
        upper[0] = 2.0 / h**2  # mirror row at the symmetry plane
        main[-1] = -1.0 / h**2  # one-sided row at the far face
        return sp.diags([lower, main, upper], [-1, 0, 1], format="csr")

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


def scipy_steps(T: np.ndarray, system, solve) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    lhs, rhs_mat, nodes, values = system
    center, corner = np.empty(STEPS + 1), np.empty(STEPS + 1)
    center[0], corner[0] = T[0], T[-1]
    for j in range(STEPS):
        rhs = rhs_mat @ T
        rhs[nodes] = values
        T = solve(rhs)
        center[j + 1], corner[j + 1] = T[0], T[-1]
    return T, center, corner


def scipy_splu_once(T0: np.ndarray, dx: float, dy: float):
    system = scipy_system(dx, dy)
    return scipy_steps(T0, system, spla.splu(system[0].tocsc()).solve)


def scipy_spsolve_every_step(T0: np.ndarray, dx: float, dy: float):
    system = scipy_system(dx, dy)
    return scipy_steps(T0, system, lambda rhs: spla.spsolve(system[0], rhs))


def check(sol, ref) -> float:
    T, center, corner = ref
    err = max(
        float(np.max(np.abs(sol.T_final - T.reshape(NY, NX).T))),
        float(np.max(np.abs(sol.T_center - center))),
        float(np.max(np.abs(sol.T_corner - corner))),
    )
    assert err < TOL_K, err
    return err


def main() -> None:
    domain = RectangularDomain(L, L, NX, NY)
    T_init = np.full((NX, NY), 20.0)
    bc = BC2D("convection", "convection", H, H, T_INF, T_INF)
    T0_nodes = T_init.T.ravel()
    dx, dy = domain.dx, domain.dy

    # a fresh solver per run: building the operator and factorising are part of the work
    t_v, sol = best_of(lambda: CaloricSolver2D(domain, K, RHO, CP, "crank_nicolson").solve(T_init, bc, (0.0, TF), TF / STEPS), 3)
    label = f"planar Crank-Nicolson, {NX}x{NY} nodes, {STEPS} steps"

    t_p, ref = best_of(lambda: scipy_splu_once(T0_nodes, dx, dy), 3)
    err = check(sol, ref)
    report(label + ", SciPy factorised once", t_v, t_p)
    print(f"  largest difference {err:.1e} K (allowed {TOL_K:.0e} K)")

    t_s, ref = best_of(lambda: scipy_spsolve_every_step(T0_nodes, dx, dy), 1)
    check(sol, ref)
    report("  (SciPy refactorising every step: not like for like)", t_v, t_s)


if __name__ == "__main__":
    main()
