"""The 2-D conduction solver against series solutions of the heat equation.

Material: k = 0.5 W/(m K), rho = 1000 kg/m3, cp = 4000 J/(kg K); the body starts
at 20 degC and its far faces are brought to 100 degC (held there, or through a
convective film), an 80 K step.
"""

import numpy as np
import pytest
from scipy.optimize import brentq

from velanor.core.planar import BC2D, CaloricSolver2D, RectangularDomain

K, RHO, CP = 0.5, 1000.0, 4000.0
ALPHA = K / (RHO * CP)
T0, TS = 20.0, 100.0


def slab_held(x, L, t, terms=400):
    """Dimensionless excess temperature of a slab -L..L whose faces are held:
    (4/pi) sum (-1)^n/(2n+1) cos(l x) exp(-l^2 alpha t), l = (2n+1) pi / (2L)."""
    out = np.zeros_like(x)
    for n in range(terms):
        lam = (2 * n + 1) * np.pi / (2 * L)
        out += (-1) ** n / (2 * n + 1) * np.cos(lam * x) * np.exp(-lam * lam * ALPHA * t)
    return 4 / np.pi * out


def slab_convective(x, L, t, Bi, terms=60):
    """The same for a convective face: sum C_n exp(-z_n^2 Fo) cos(z_n x / L),
    z_n tan z_n = Bi, C_n = 4 sin z_n / (2 z_n + sin 2 z_n)."""
    out = np.zeros_like(x)
    for n in range(terms):
        z = brentq(lambda z: z * np.tan(z) - Bi, n * np.pi + 1e-12, n * np.pi + np.pi / 2 - 1e-12)
        C = 4 * np.sin(z) / (2 * z + np.sin(2 * z))
        out += C * np.exp(-z * z * ALPHA * t / L**2) * np.cos(z * x / L)
    return out


def held_start(nx, ny):
    """Uniform start with the held faces already at their temperature."""
    T = np.full((nx, ny), T0)
    T[-1, :] = TS
    T[:, -1] = TS
    return T


def errors_every(solver, T_init, bc, t_end, dt, every, exact):
    """Maximum |T - exact(t, T)| at every `every` seconds, through the callback."""
    errs = []

    def callback(t, F):
        if abs(t / every - round(t / every)) < 1e-9:
            errs.append(exact(t, F))

    solver.solve(T_init, bc, (0.0, t_end), dt, callback)
    return np.array(errs)


# ---------------------------------------------------------------- long thin domain = 1-D slab

# Lx = 10 mm, Ly = 100 mm: to t = 400 s (Fo_x = 0.5) heat from the y face reaches
# only about sqrt(alpha t) = 2 mm in, so near y = 0 the body is the slab -Lx..Lx.
# The held face is exact and the scheme second order (error 0.011 K at 41 nodes);
# the convective face row is a one-sided first-order flux balance (0.22 K at 81
# nodes, halving with the spacing).
@pytest.mark.parametrize(
    "kind, nx, dt, tol",
    [("held", 41, 0.5, 0.015), ("convective", 81, 1.0, 0.25)],
)
def test_long_thin_domain_is_the_slab(kind, nx, dt, tol):
    Lx, Ly, ny, h = 0.01, 0.1, 21, 50.0
    d = RectangularDomain(Lx, Ly, nx, ny)
    x, _ = d.grid()
    if kind == "held":
        bc, start = BC2D("dirichlet", "dirichlet", TS, TS), held_start(nx, ny)
        slab = lambda t: slab_held(x, Lx, t)
    else:
        bc, start = BC2D("convection", "convection", h, h, TS, TS), np.full((nx, ny), T0)
        slab = lambda t: slab_convective(x, Lx, t, Bi=h * Lx / K)
    solver = CaloricSolver2D(d, K, RHO, CP, "crank_nicolson")

    def err(t, F):
        exact = TS + (T0 - TS) * slab(t)
        # the centre line and a line a quarter of the way out agree with the slab
        return max(np.abs(F[:, 0] - exact).max(), np.abs(F[:, ny // 4] - exact).max())

    errs = errors_every(solver, start, bc, 400.0, dt, 50.0, err)
    assert len(errs) == 8
    assert errs.max() < tol


# ---------------------------------------------------------------- square: product of two slabs

# With both far faces held, separation of variables gives
# (T - Ts) / (T0 - Ts) = S(x; Lx) S(y; Ly), the product of two slab solutions.
# Square of 20 mm on 41 x 31 points (dx != dy), compared every 100 s to 400 s:
# Crank-Nicolson (dt = 1 s; 0.057 K at worst, at 100 s) within 0.08 K and implicit
# (dt = 0.5 s, first order in time; 0.095 K) within 0.12 K of the 80 K step.
@pytest.mark.parametrize("method, dt, tol", [("crank_nicolson", 1.0, 0.08), ("implicit", 0.5, 0.12)])
def test_square_with_held_faces_is_the_product_of_two_slabs(method, dt, tol):
    L = 0.02
    d = RectangularDomain(L, L, 41, 31)
    x, y = d.grid()
    solver = CaloricSolver2D(d, K, RHO, CP, method)
    exact = lambda t: TS + (T0 - TS) * np.outer(slab_held(x, L, t), slab_held(y, L, t))
    errs = errors_every(
        solver, held_start(41, 31), BC2D("dirichlet", "dirichlet", TS, TS), 400.0, dt, 100.0,
        lambda t, F: np.abs(F - exact(t)).max(),
    )
    assert len(errs) == 4 and errs.max() < tol


def test_crank_nicolson_is_second_order_in_space():
    # halving the spacing (dt small enough not to matter) cuts the error about four times
    L = 0.02

    def error(n):
        d = RectangularDomain(L, 1.5 * L, n, int(1.5 * (n - 1)) + 1)
        x, y = d.grid()
        sol = CaloricSolver2D(d, K, RHO, CP).solve(
            held_start(d.nx, d.ny), BC2D("dirichlet", "dirichlet", TS, TS), (0.0, 200.0), 1.0
        )
        exact = TS + (T0 - TS) * np.outer(slab_held(x, L, 200.0), slab_held(y, 1.5 * L, 200.0))
        return np.abs(sol.T_final - exact).max()

    ratio = error(21) / error(41)
    assert 3.5 < ratio < 4.5
