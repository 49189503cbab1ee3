"""The enthalpy phase-change step of the 1-D conduction solver."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from scipy.optimize import brentq

from velanor.core.caloric import BoundaryCondition, CaloricSolver, MaterialProperty
from velanor.core.geometry import Geometry

WATER = MaterialProperty(0.6, 1000.0, 4180.0)


def linear(T):
    return 4180.0 * np.asarray(T)


@pytest.fixture
def slab():
    return Geometry("slab", L=0.01, n_nodes=21)


def test_fixed_fields_and_callback(slab):
    seen = []
    sol = CaloricSolver(slab, WATER, method="explicit").solve_with_phase_change(
        np.full(21, 20.0), BoundaryCondition("dirichlet", 60.0), (0, 10), 3.0, linear, lambda t, T: seen.append((t, T))
    )
    assert sol.method == "enthalpy_implicit" and sol.n_steps == 4
    np.testing.assert_array_equal(sol.t, [0, 2.5, 5, 7.5, 10])
    assert [t for t, _ in seen] == [2.5, 5.0, 7.5, 10.0]
    assert seen[-1][1] is sol.T_final
    assert sol.T_history.shape == (5, 21)
    np.testing.assert_array_equal(sol.T_history[0], 20.0)
    np.testing.assert_array_equal(sol.T_history[1:], np.array([T for _, T in seen]))
    np.testing.assert_array_equal(sol.T_history[:, 0], sol.T_center)
    info = sol.convergence_info
    assert info["energy_conserved"] is True and info["energy_imbalance"] < 1e-9
    assert info["energy_tolerance"] == 1e-6 and info["unconverged_steps"] == 0


@pytest.mark.parametrize(
    "t_span, dt, n, message",
    [
        ((5, 5), 1.0, 21, "t_span must have tf > t0, got (5.0, 5.0)"),
        ((0, 5), 0, 21, "dt must be > 0, got 0.0"),
        ((0, 5), 1.0, 20, "T_initial length (20) must match n_nodes (21)"),
    ],
)
def test_input_checks(slab, t_span, dt, n, message):
    with pytest.raises(ValueError) as e:
        CaloricSolver(slab, WATER).solve_with_phase_change(np.zeros(n), BoundaryCondition("dirichlet", 0.0), t_span, dt, linear)
    assert str(e.value) == message


def test_dirichlet_row_and_curve_calls(slab):
    s = CaloricSolver(slab, WATER)
    calls = []

    def curve(T):
        calls.append(len(T))
        return 2000.0 * T + 1e5

    s.solve_with_phase_change(np.zeros(21), BoundaryCondition("dirichlet", -5.0), (0, 40), 10.0, curve)
    # the surface enthalpy is asked once per step, with a one-element array
    assert calls.count(1) == 4 and set(calls) == {1, 21}
    LHS, RHS = s._build_enthalpy_system(curve(np.zeros(21)), np.zeros(21), BoundaryCondition("dirichlet", -5.0), 0.0, 10.0, curve)
    assert sp.isspmatrix_csr(LHS)
    np.testing.assert_array_equal(LHS.toarray()[-1], np.eye(21)[-1])
    assert RHS[-1] == 2000.0 * -5.0 + 1e5


@pytest.mark.parametrize(
    "bc",
    [
        BoundaryCondition("convection", 200.0, 80.0),
        BoundaryCondition("neumann", -5000.0),
        BoundaryCondition("dirichlet", 50.0),
    ],
)
def test_linear_curve_is_the_implicit_scheme(bc):
    # On H = cp T the step is backward Euler on the same grid and surface rule;
    # it keeps the centre as a row of the system, where the theta scheme copies
    # node 1 into it after every step (a first-order difference near the centre).
    N, dt = 81, 5.0
    slab = Geometry("slab", L=0.01, n_nodes=N)
    T0 = np.full(N, 20.0)
    s = CaloricSolver(slab, WATER, method="implicit")
    enth = s.solve_with_phase_change(T0, bc, (0, 600), dt, linear)
    theta = s.solve(T0, bc, (0, 600), dt)
    assert np.max(np.abs(enth.T_final - theta.T_final)) < 0.1  # of a 30 to 60 K change
    # the same backward-Euler step written out, centre row kept
    alpha, dr = WATER.thermal_diffusivity(0.0), slab.node_spacing()
    M = (sp.identity(N) - dt * alpha * slab.laplacian_matrix()).tolil()
    M[N - 1, :] = 0.0
    M[N - 1, N - 1] = 1.0
    coeff = 0.6 / dr
    if bc.type == "convection":
        M[N - 1, N - 2], rhs_s = -coeff / (coeff + 200.0), 200.0 * 80.0 / (coeff + 200.0)
    elif bc.type == "neumann":
        M[N - 1, N - 2], rhs_s = -1.0, 5000.0 * dr / 0.6
    else:
        rhs_s = 50.0
    lu = spla.splu(M.tocsc())
    T = T0.copy()
    for _ in range(120):
        rhs = T.copy()
        rhs[-1] = rhs_s
        T = lu.solve(rhs)
    np.testing.assert_allclose(enth.T_final, T, atol=1e-9)


def test_enthalpy_to_temperature():
    curve = lambda T: 2000.0 * np.asarray(T)  # noqa: E731
    T = CaloricSolver._enthalpy_to_temperature(np.array([0.0, 20000.0, 400000.0, -1e6]), curve, np.zeros(4))
    np.testing.assert_allclose(T, [0.0, 10.0, 50.0, -50.0], rtol=1e-12)  # a step is limited to 50 K
    flat = lambda T: np.full(len(T), 7.0)  # noqa: E731 -- no heat capacity: 1 J/(kg K) is used
    T = CaloricSolver._enthalpy_to_temperature(np.array([9.0, 7.0]), flat, np.array([1.0, 2.0]))
    np.testing.assert_allclose(T, [3.0, 2.0], rtol=1e-9)


def test_unknown_surface_and_missing_ambient(slab):
    s = CaloricSolver(slab, WATER)
    calls = []
    for bc, message in [
        (BoundaryCondition("symmetry", 0.0), "Unknown BC type: symmetry"),
        (BoundaryCondition("convection", 5.0, 1.0), "Convection BC requires T_inf (ambient temperature)"),
    ]:
        if bc.type == "convection":
            bc.T_inf = None
        with pytest.raises(ValueError) as e:
            s.solve_with_phase_change(np.zeros(21), bc, (0, 10), 1.0, linear, lambda t, T: calls.append(t))
        assert str(e.value) == message
    assert calls == []


def test_ambient_taken_at_step_start(slab):
    times = []
    bc = BoundaryCondition("convection", 100.0, lambda t: times.append(t) or 40.0)
    CaloricSolver(slab, WATER).solve_with_phase_change(np.zeros(21), bc, (1.0, 11.0), 3.0, linear)
    assert times == pytest.approx([1.0, 3.5, 6.0, 8.5])


def test_non_conservative_operator_is_not_claimed():
    class Leaky:
        n_nodes, L, n = 11, 0.01, 0

        def node_spacing(self):
            return 0.001

        def radial_grid(self):
            return np.linspace(0, 0.01, 11)

        def laplacian_matrix(self):
            return -np.eye(11) * 1e6  # a sink at every node: no heat balance exists

    sol = CaloricSolver(Leaky(), WATER).solve_with_phase_change(
        np.full(11, 10.0), BoundaryCondition("dirichlet", 10.0), (0, 1), 0.5, linear
    )
    assert sol.convergence_info["energy_conserved"] is False
    assert math.isnan(sol.convergence_info["energy_imbalance"])


# ------------------------------------------------------------------ freezing front

CP, LATENT, K, RHO = 2000.0, 334000.0, 1.0, 1000.0
T_MELT, T_LIQUID, T_SURFACE, HALF = 0.0, 5.0, -10.0, 0.25


def water_like(T):
    """Sensible heat cp (T - Tm) plus the latent heat released over Tm +- 0.25 K."""
    T = np.asarray(T)
    return CP * (T - T_MELT) + LATENT * np.clip((T - (T_MELT - HALF)) / (2 * HALF), 0.0, 1.0)


def neumann_depth(t):
    """Front depth of the two-phase Neumann solution (equal properties in both phases)."""
    alpha = K / (RHO * CP)
    st, nu = CP * (T_MELT - T_SURFACE) / LATENT, CP * (T_LIQUID - T_MELT) / LATENT

    def f(lam):
        return (
            math.exp(-(lam**2)) / math.erf(lam)
            - nu / st * math.exp(-(lam**2)) / math.erfc(lam)
            - lam * math.sqrt(math.pi) / st
        )

    lam = brentq(f, 1e-6, 2.0)
    return 2.0 * lam * math.sqrt(alpha * t)


def test_freezing_front_follows_neumann_solution():
    # a 10 cm slab of liquid at 5 °C, its surface held at -10 °C: the frozen
    # layer grows as sqrt(t); the slab is thick enough to act semi-infinite
    L, N = 0.1, 401
    geo = Geometry("slab", L=L, n_nodes=N)
    s = CaloricSolver(geo, MaterialProperty(K, RHO, CP))
    sol = s.solve_with_phase_change(np.full(N, T_LIQUID), BoundaryCondition("dirichlet", T_SURFACE), (0, 7200), 10.0, water_like)
    depth = L - geo.radial_grid()
    for j in (180, 360, 720):
        T = sol.T_history[j]
        i = np.where(T < T_MELT)[0].min()  # innermost frozen node
        front = depth[i] + (depth[i - 1] - depth[i]) * (T_MELT - T[i]) / (T[i - 1] - T[i])
        # within 1.5 % of the analytical depth (about 1 to 2 cm here)
        assert front == pytest.approx(neumann_depth(sol.t[j]), rel=0.015)
    assert sol.convergence_info["energy_conserved"] is True
    assert sol.convergence_info["unconverged_steps"] == 0
