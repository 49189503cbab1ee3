"""Quarter-domain 2-D conduction: records, operator, far-face rows and stepping."""

import math
import re

import numpy as np
import pytest
import scipy.sparse as sp

from velanor.core.planar import BC2D, CaloricSolver2D, RectangularDomain, Solution2D

from bad_sequences import BadItems, BadLength, SpanError


def node_field(nx, ny):
    """Field whose value at grid point (i, j) is its node number j * nx + i."""
    i, j = np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij")
    return (j * nx + i).astype(float)


# ---------------------------------------------------------------- records


def test_domain_defaults_and_derived_values():
    d = RectangularDomain(0.1, 0.05)
    assert (d.nx, d.ny, d.n_nodes) == (50, 50, 2500)
    assert d.dx == pytest.approx(0.1 / 49) and d.dy == pytest.approx(0.05 / 49)
    # read from the fields at every access, not cached
    d.Lx = 0.2
    assert d.dx == pytest.approx(0.2 / 49)


def test_domain_grid_and_meshgrid_use_matrix_indexing():
    d = RectangularDomain(1.0, 2.0, 3, 5)
    x, y = d.grid()
    np.testing.assert_array_equal(x, [0.0, 0.5, 1.0])
    np.testing.assert_array_equal(y, [0.0, 0.5, 1.0, 1.5, 2.0])
    X, Y = d.meshgrid()
    assert X.shape == Y.shape == (3, 5)
    assert X[2][0] == 1.0 and Y[0][4] == 2.0
    np.testing.assert_array_equal(X, np.meshgrid(x, y, indexing="ij")[0])
    np.testing.assert_array_equal(Y, np.meshgrid(x, y, indexing="ij")[1])
    # the last grid value is exactly the length
    assert RectangularDomain(0.1, 0.3, 7, 11).grid()[1][-1] == 0.3


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, 1.0), "Lx and Ly must be positive."),
        ((1.0, -1.0), "Lx and Ly must be positive."),
        ((0.0, 1.0, 2, 2), "Lx and Ly must be positive."),  # the length check comes first
        ((1.0, 1.0, 2, 3), "nx and ny must be >= 3."),
        ((1.0, 1.0, 3, 2), "nx and ny must be >= 3."),
    ],
)
def test_domain_checks(args, message):
    with pytest.raises(ValueError, match=re.escape(message)) as e:
        RectangularDomain(*args)
    assert str(e.value) == message


def test_domain_argument_kinds():
    d = RectangularDomain(1, 2, nx=4.9, ny=np.int64(3))
    assert (d.Lx, d.Ly, d.nx, d.ny) == (1.0, 2.0, 4, 3)
    assert isinstance(d.Lx, float) and isinstance(d.nx, int)
    assert RectangularDomain(float("nan"), 1.0).nx == 50  # NaN is not <= 0
    with pytest.raises(TypeError, match="Lx"):
        RectangularDomain("1", 1.0)


def test_bc_and_solution_records():
    bc = BC2D()
    assert (bc.type_x, bc.type_y, bc.value_x, bc.value_y, bc.T_inf_x, bc.T_inf_y) == (
        "convection", "convection", 500.0, 500.0, None, None,
    )
    assert BC2D("dirichlet", value_y=3.0) == BC2D(type_x="dirichlet", type_y="convection", value_y=3.0)
    a = Solution2D(np.zeros(2), None, np.zeros((3, 3)), np.zeros(2), np.zeros(2), "implicit", 1)
    b = Solution2D(np.zeros(2), None, np.zeros((3, 3)), np.zeros(2), np.zeros(2), "implicit", 1)
    assert a == b and a.metadata == {}
    a.metadata["x"] = 1
    assert b.metadata == {}


# ---------------------------------------------------------------- operator


def test_operator_on_three_by_three_grid():
    s = CaloricSolver2D(RectangularDomain(1.0, 2.0, 3, 3))
    assert (s._nx, s._ny, s._dx, s._dy, s._N) == (3, 3, 0.5, 1.0, 9)
    expected = np.array(
        [
            [-10, 8, 0, 2, 0, 0, 0, 0, 0],
            [4, -10, 4, 0, 2, 0, 0, 0, 0],
            [0, 4, -6, 0, 0, 2, 0, 0, 0],
            [1, 0, 0, -10, 8, 0, 1, 0, 0],
            [0, 1, 0, 4, -10, 4, 0, 1, 0],
            [0, 0, 1, 0, 4, -6, 0, 0, 1],
            [0, 0, 0, 1, 0, 0, -9, 8, 0],
            [0, 0, 0, 0, 1, 0, 4, -9, 4],
            [0, 0, 0, 0, 0, 1, 0, 4, -5],
        ],
        dtype=float,
    )
    assert sp.isspmatrix_csr(s._A)
    np.testing.assert_array_equal(s._A.toarray(), expected)
    np.testing.assert_array_equal(s._build_laplacian_2d().toarray(), expected)


def test_operator_rows_sum_to_zero_and_are_exact_for_quadratics():
    d = RectangularDomain(0.3, 0.2, 7, 5)
    A = CaloricSolver2D(d)._A
    X, Y = d.meshgrid()
    to_nodes = lambda F: F.T.ravel()  # (nx, ny) field -> node order j * nx + i
    np.testing.assert_allclose(A @ np.ones(d.n_nodes), 0.0, atol=1e-9)
    # x^2 + 3 y^2 is even about both planes: the mirror and interior rows give 2 + 6
    lap = (A @ to_nodes(X**2 + 3 * Y**2)).reshape(d.ny, d.nx).T
    np.testing.assert_allclose(lap[:-1, :-1], 8.0, rtol=1e-9)


def test_solver_keeps_the_grid_it_read():
    d = RectangularDomain(1.0, 1.0, 5, 5)
    s = CaloricSolver2D(d)
    d.Lx = 2.0
    assert s._dx == 0.25 and s._domain is d and d.dx == 0.5
    d.nx = 2  # a grid the operator cannot be built on
    with pytest.raises(ValueError, match=re.escape("nx and ny must be >= 3.")):
        CaloricSolver2D(d)
    d.nx, d.Ly = 5, -1.0  # nor one of negative spacing (its face rows would be garbage)
    with pytest.raises(ValueError, match=re.escape("Lx and Ly must be positive.")):
        CaloricSolver2D(d)


# ---------------------------------------------------------------- far-face rows

# 3 x 3 grid, dx = 0.5, dy = 1.0: x face nodes 2, 5, 8; y face nodes 6, 7, 8; corner 8.
K_VALS = np.array([1.0, 1.0, 2.0, 1.0, 1.0, 4.0, 1.0, 1.0, 8.0])


def apply(bc, t=10.0, k=K_VALS):
    s = CaloricSolver2D(RectangularDomain(1.0, 2.0, 3, 3))
    lhs = sp.csr_matrix(np.full((9, 9), 7.0))
    rhs = np.full(9, -1.0)
    out_lhs, out_rhs = s._apply_bc(lhs, rhs, None, bc, t, k, None)  # T and dt are not read
    assert out_rhs is rhs  # changed in place
    return out_lhs.toarray(), out_rhs


def row(n, entries):
    r = np.zeros(9)
    for col, v in entries.items():
        r[col] = v
    return r


@pytest.mark.parametrize(
    "bc, rows",
    [
        (
            BC2D("dirichlet", "dirichlet", 20.0, 80.0),
            {2: ({2: 1.0}, 20.0), 5: ({5: 1.0}, 20.0), 6: ({6: 1.0}, 80.0), 7: ({7: 1.0}, 80.0), 8: ({8: 1.0}, 80.0)},
        ),
        (
            # x face: coeff = k / 0.5, row T - coeff/(coeff + h) T_inner = h T_inf / (coeff + h)
            # y face: neumann, T - T_inner = -q dy / k
            BC2D("convection", "neumann", 6.0, 3.0, 50.0, None),
            {
                2: ({1: -4 / 10, 2: 1.0}, 6 * 50 / 10),
                5: ({4: -8 / 14, 5: 1.0}, 6 * 50 / 14),
                6: ({3: -1.0, 6: 1.0}, -3.0),
                7: ({4: -1.0, 7: 1.0}, -3.0),
                8: ({5: -1.0, 8: 1.0}, -3.0 / 8),
            },
        ),
        (
            BC2D("neumann", "convection", 2.0, 1.0, None, lambda t: t + 5.0),
            {
                2: ({1: -1.0, 2: 1.0}, -2 * 0.5 / 2),
                5: ({4: -1.0, 5: 1.0}, -2 * 0.5 / 4),
                6: ({3: -1 / 2, 6: 1.0}, 15 / 2),
                7: ({4: -1 / 2, 7: 1.0}, 15 / 2),
                8: ({5: -8 / 9, 8: 1.0}, 15 / 9),
            },
        ),
    ],
    ids=["dirichlet", "convection-neumann", "neumann-convection(t)"],
)
def test_face_rows_per_type(bc, rows):
    lhs, rhs = apply(bc)
    for n in range(9):
        if n in rows:
            entries, value = rows[n]
            np.testing.assert_allclose(lhs[n], row(n, entries), rtol=1e-15, err_msg=f"row {n}")
            assert rhs[n] == pytest.approx(value, rel=1e-15), f"rhs {n}"
        else:  # rows of the other nodes are untouched
            np.testing.assert_array_equal(lhs[n], np.full(9, 7.0))
            assert rhs[n] == -1.0


def test_face_row_corner_cases():
    # (Lx, 0) takes the x-face row and (0, Ly) the y-face row, in place of their mirror rows
    lhs, _ = apply(BC2D("neumann", "dirichlet", 0.0, 1.0))
    np.testing.assert_array_equal(lhs[2], row(2, {1: -1.0, 2: 1.0}))
    np.testing.assert_array_equal(lhs[6], row(6, {6: 1.0}))
    # h = 0 makes the face follow its inner neighbour whatever the ambient
    lhs, rhs = apply(BC2D("convection", "convection", 0.0, 0.0, 1e6, -1e6))
    np.testing.assert_array_equal(lhs[5], row(5, {4: -1.0, 5: 1.0}))
    assert rhs[5] == 0.0
    # a zero conductivity: the neumann row divides by 1e-15; the convection row
    # with h = 0 follows floating-point division (NaN), without an error
    zero_k = np.zeros(9)
    _, rhs = apply(BC2D("neumann", "dirichlet", 3.0, 0.0), k=zero_k)
    assert rhs[2] == -3.0 * 0.5 / 1e-15
    with np.errstate(all="ignore"):
        lhs, rhs = apply(BC2D("convection", "dirichlet", 0.0, 0.0, 20.0), k=zero_k)
    assert math.isnan(lhs[2][1]) and math.isnan(rhs[2])


def test_ambient_function_is_called_once_per_face_node_with_the_same_time():
    calls = []
    f = lambda t: calls.append(t) or 30.0
    apply(BC2D("convection", "convection", 5.0, 5.0, f, f), t=12.5)
    assert calls == [12.5] * 6  # three x-face nodes, then three y-face nodes (the corner twice)


@pytest.mark.parametrize(
    "bc, message",
    [
        (BC2D(), "Convection BC requires T_inf (ambient temperature)"),
        (BC2D("convection", "radiation", 5.0, 1.0, None), "Convection BC requires T_inf (ambient temperature)"),
        (BC2D("dirichlet", "convection", 5.0, 1.0), "Convection BC requires T_inf (ambient temperature)"),
        (BC2D("Dirichlet", "dirichlet"), "Unknown BC type: Dirichlet"),
        (BC2D("neumann", "radiation", 0.0, 1.0), "Unknown BC type: radiation"),
        # a negative h would drive heat against the temperature difference
        (BC2D("convection", "dirichlet", -40.0, 0.0, 20.0),
         "value_x must be >= 0 for a convection face (h in W/(m²·K)), got -40.0"),
        (BC2D("neumann", "convection", 0.0, -1e3, None, lambda t: 80.0),
         "value_y must be >= 0 for a convection face (h in W/(m²·K)), got -1000.0"),
        # after the checks of the type and the ambient, face by face
        (BC2D("convection", "convection", -5.0, 1.0), "Convection BC requires T_inf (ambient temperature)"),
        (BC2D("convection", "radiation", -5.0, 1.0, 20.0),
         "value_x must be >= 0 for a convection face (h in W/(m²·K)), got -5.0"),
        (BC2D("radiation", "convection", 1.0, -5.0, None, 20.0), "Unknown BC type: radiation"),
    ],
)
def test_face_condition_errors(bc, message):
    with pytest.raises(ValueError) as e:
        apply(bc)
    assert str(e.value) == message
    # the same refusal stops a solve in its first step
    s = CaloricSolver2D(RectangularDomain(1.0, 1.0, 3, 3))
    with pytest.raises(ValueError) as e:
        s.solve(np.zeros((3, 3)), bc, (0.0, 1.0), 0.5)
    assert str(e.value) == message


# ---------------------------------------------------------------- stepping


def dense_reference(solver, T_initial, bc, t_span, dt, theta):
    """The scheme step by step with dense NumPy algebra (face rows from _apply_bc)."""
    nx, ny, N = solver._nx, solver._ny, solver._N
    A = solver._A.toarray()
    t0, tf = t_span
    n_steps = math.ceil((tf - t0) / dt)
    h = (tf - t0) / n_steps
    grid = np.linspace(t0, tf, n_steps + 1)
    T = np.asarray(T_initial, float).reshape(nx, ny).T.ravel()
    I = np.eye(N)
    prop = lambda p: np.array([p(v) for v in T]) if callable(p) else np.full(N, float(p))
    for step in range(n_steps):
        k, cp = prop(solver._k), prop(solver._cp)
        D = (k / (solver._rho * cp))[:, None] * A
        lhs, rhs = sp.csr_matrix(I - theta * h * D), (I + (1 - theta) * h * D) @ T
        lhs, rhs = solver._apply_bc(lhs, rhs, T, bc, grid[step] + h, k, h)
        T = np.linalg.solve(lhs.toarray(), rhs)
    return T.reshape(ny, nx).T


# A conductivity that changes in jumps: the factorisation must follow it.
def stepped_k(T):
    return 0.4 if T < 45.0 else 0.9


@pytest.mark.parametrize("method, theta", [("implicit", 1.0), ("crank_nicolson", 0.5)])
@pytest.mark.parametrize(
    "k, cp",
    [(0.5, 3000.0), (lambda T: 0.3 + 0.004 * T, lambda T: 2000.0 + 5.0 * T), (stepped_k, 2500.0)],
    ids=["constant", "linear", "stepped"],
)
@pytest.mark.parametrize(
    "bc",
    [
        BC2D("convection", "neumann", 40.0, -2000.0, lambda t: 80.0 + t / 100.0),
        BC2D("dirichlet", "convection", 90.0, 15.0, None, 5.0),
    ],
    ids=["conv-neu", "dir-conv"],
)
def test_scheme_matches_dense_reference(method, theta, k, cp, bc):
    d = RectangularDomain(0.04, 0.03, 6, 4)
    s = CaloricSolver2D(d, k=k, rho=900.0, cp=cp, method=method)
    T0 = np.random.default_rng(7).uniform(0.0, 100.0, (6, 4))
    sol = s.solve(T0, bc, (0.0, 400.0), 37.0)
    ref = dense_reference(s, T0, bc, (0.0, 400.0), 37.0, theta)
    np.testing.assert_allclose(sol.T_final, ref, rtol=1e-11, atol=1e-10)
    assert sol.method == method and sol.n_steps == 11


@pytest.mark.parametrize(
    "t_span, dt, n_steps, times",
    [((0.0, 10.0), 3.0, 4, [0.0, 2.5, 5.0, 7.5, 10.0]), ((0, 3600), 7.0, 515, None)],
)
def test_time_grid(t_span, dt, n_steps, times):
    s = CaloricSolver2D(RectangularDomain(1.0, 1.0, 3, 3), method="implicit")
    seen = []
    sol = s.solve(np.zeros((3, 3)), BC2D("neumann", "neumann", 0.0, 0.0), t_span, dt, lambda t, F: seen.append(t))
    assert sol.n_steps == n_steps and len(sol.t) == len(sol.T_center) == len(sol.T_corner) == n_steps + 1
    step = (t_span[1] - t_span[0]) / n_steps
    assert step == pytest.approx(3600 / 515 if times is None else 2.5)
    if times is not None:
        np.testing.assert_array_equal(sol.t, times)
    # the callback gets the end time of each step: grid[k] + step
    assert seen == [t + step for t in sol.t[:-1]]


@pytest.mark.parametrize("t_span, dt", [((0.0, 10.0), 0.0), ((5.0, 5.0), 1.0)])
def test_division_by_zero(t_span, dt):
    s = CaloricSolver2D(RectangularDomain(1.0, 1.0, 3, 3))
    with pytest.raises(ZeroDivisionError, match="float division"):
        s.solve(np.zeros((3, 3)), BC2D(), t_span, dt)


@pytest.mark.parametrize(
    "t_span, dt, message",
    [
        ((0.0,), 1.0, "t_span must be a sequence of two numbers (t0, tf)"),
        ("ab", 1.0, "t_span must be a sequence of two numbers (t0, tf)"),
        ((0.0, "1"), 1.0, "t_span[1] must be a real number, not str"),
        ((0.0, 1.0), "1", "dt must be a real number, not str"),
    ],
)
def test_argument_kinds_of_solve(t_span, dt, message):
    s = CaloricSolver2D(RectangularDomain(1.0, 1.0, 3, 3))
    with pytest.raises(TypeError) as e:
        s.solve(np.zeros((3, 3)), BC2D(), t_span, dt)
    assert str(e.value) == message


def test_initial_field_size_is_checked():
    s = CaloricSolver2D(RectangularDomain(1.0, 1.0, 3, 4))
    with pytest.raises(ValueError, match=re.escape("T_initial must hold nx * ny = 12 values.")):
        s.solve(np.zeros((3, 3)), BC2D("neumann", "neumann", 0.0, 0.0), (0.0, 1.0), 0.5)


# A conductivity so small that the interior stays put: a run of t seconds moves
# a value by at most alpha * t * (largest absolute row sum of the operator) *
# max|T|, here 2.4e-19 m²/s * 1 s * 80 / m² * 114 K < 1e-14 K, so the final
# field is the initial one with the face rows written over it.
FROZEN_K = 1e-12


def test_field_layout_round_trip():
    # any mix-up of (i, j) and node order moves a value by at least 1 K
    d = RectangularDomain(1.0, 1.0, 5, 3)
    T0 = node_field(5, 3) + 100.0
    s = CaloricSolver2D(d, k=FROZEN_K)
    bc = BC2D("dirichlet", "dirichlet", -1.0, -2.0)
    flat = s.solve(T0.ravel(), bc, (0.0, 1.0), 0.5)
    sol = s.solve(T0, bc, (0.0, 1.0), 0.5)
    np.testing.assert_array_equal(flat.T_final, sol.T_final)
    assert sol.T_final.shape == (5, 3)
    expected = T0.copy()
    expected[4, :] = -1.0
    expected[:, 2] = -2.0
    np.testing.assert_allclose(sol.T_final, expected, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(sol.T_final[4, :], [-1.0, -1.0, -2.0])  # face rows: exact
    assert sol.T_center[0] == T0[0, 0] and sol.T_corner[0] == T0[4, 2]
    assert sol.T_center[-1] == sol.T_final[0, 0] and sol.T_corner[-1] == sol.T_final[4, 2]
    assert sol.T_history is None and sol.metadata == {}


def test_mixed_dirichlet_faces_on_a_wide_grid():
    s = CaloricSolver2D(RectangularDomain(0.02, 0.01, 5, 3))
    sol = s.solve(np.full((5, 3), 50.0), BC2D("dirichlet", "dirichlet", 100.0, 0.0), (0.0, 60.0), 10.0)
    np.testing.assert_array_equal(sol.T_final[4, :2], 100.0)
    np.testing.assert_array_equal(sol.T_final[:, 2], 0.0)  # corner included


def test_properties_are_called_node_by_node_in_node_order():
    nx, ny = 4, 3
    k_calls, cp_calls = [], []
    k = lambda T: k_calls.append(("k", T)) or 0.5
    cp = lambda T: k_calls.append(("cp", T)) or 4000.0
    s = CaloricSolver2D(RectangularDomain(1.0, 1.0, nx, ny), k=k, cp=cp)
    s.solve(node_field(nx, ny), BC2D("neumann", "neumann", 0.0, 0.0), (0.0, 2.0), 1.0)
    N = nx * ny
    assert len(k_calls) == 2 * 2 * N  # k then cp, every node, every step
    assert k_calls[:N] == [("k", float(n)) for n in range(N)]
    assert [c[0] for c in k_calls[N : 2 * N]] == ["cp"] * N
    assert all(type(T) is float for _, T in k_calls)


def test_constant_property_function_gives_the_constant_result():
    d = RectangularDomain(0.05, 0.02, 9, 7)
    bc = BC2D("convection", "dirichlet", 25.0, 10.0, 200.0)
    T0 = np.random.default_rng(3).uniform(0.0, 50.0, (9, 7))
    a = CaloricSolver2D(d, k=0.7, cp=3500.0).solve(T0, bc, (0.0, 500.0), 20.0)
    b = CaloricSolver2D(d, k=lambda T: 0.7, cp=lambda T: 3500.0).solve(T0, bc, (0.0, 500.0), 20.0)
    np.testing.assert_array_equal(a.T_final, b.T_final)
    np.testing.assert_array_equal(a.T_center, b.T_center)


def test_insulated_uniform_field_stays_uniform():
    s = CaloricSolver2D(RectangularDomain(0.1, 0.2, 6, 8), method="implicit")
    T0 = np.full((6, 8), 37.0)
    sol = s.solve(T0, BC2D("neumann", "neumann", 0.0, 0.0), (0.0, 1e4), 100.0)
    np.testing.assert_allclose(sol.T_final, 37.0, rtol=1e-12)
    np.testing.assert_allclose([sol.T_center, sol.T_corner], 37.0, rtol=1e-12)
    np.testing.assert_array_equal(T0, 37.0)  # the input is not modified


@pytest.mark.parametrize("T_face", [600.0, -250.0])
def test_temperatures_are_not_clipped(T_face):
    # a furnace face and a cryogenic one: the field goes where the physics takes it
    s = CaloricSolver2D(RectangularDomain(0.01, 0.01, 5, 5), k=50.0, rho=7800.0, cp=500.0, method="implicit")
    sol = s.solve(np.full((5, 5), 20.0), BC2D("dirichlet", "dirichlet", T_face, T_face), (0.0, 2000.0), 50.0)
    np.testing.assert_array_equal(sol.T_final[4, :], T_face)
    np.testing.assert_array_equal(sol.T_final[:, 4], T_face)
    assert sol.T_center[-1] == pytest.approx(T_face, abs=1e-3)


# ---------------------------------------------------------------- callback view


def test_callback_sees_the_working_field():
    d = RectangularDomain(1.0, 1.0, 4, 3)
    # the interior keeps its values: over 3 s it moves by less than
    # 2.4e-19 m²/s * 3 s * 52 / m² * 42 K < 1e-14 K
    s = CaloricSolver2D(d, k=FROZEN_K, method="implicit")
    bc = BC2D("dirichlet", "dirichlet", 0.0, 0.0)
    calls = []

    def callback(t, F):
        calls.append(t)
        assert F.shape == (4, 3)
        if len(calls) == 1:
            assert F[1, 1] == pytest.approx(5.0, abs=1e-12)
            F[0, 0] = 42.0  # reaches the next steps, not the value stored for this step
        if len(calls) == 3:
            F[1, 0] = -7.0  # after the last step: reaches the final field only

    T0 = node_field(4, 3)
    sol = s.solve(T0, bc, (0.0, 3.0), 1.0, callback)
    assert calls == [1.0, 2.0, 3.0]
    np.testing.assert_allclose(sol.T_center, [0.0, 0.0, 42.0, 42.0], rtol=0, atol=1e-12)
    assert sol.T_final[0, 0] == pytest.approx(42.0, abs=1e-12) and sol.T_final[1, 0] == -7.0


def test_callback_fields_of_different_steps_do_not_share_storage():
    s = CaloricSolver2D(RectangularDomain(0.02, 0.02, 6, 6), method="crank_nicolson")
    views, copies = [], []
    s.solve(
        np.full((6, 6), 10.0),
        BC2D("dirichlet", "convection", 90.0, 30.0, None, 60.0),
        (0.0, 300.0),
        60.0,
        lambda t, F: (views.append(F), copies.append(F.copy())),
    )
    for v, c in zip(views, copies):
        np.testing.assert_array_equal(v, c)
    assert not np.array_equal(copies[0], copies[-1])


def test_a_solve_inside_a_callback_leaves_the_outer_run_alone():
    s = CaloricSolver2D(RectangularDomain(0.02, 0.03, 7, 5), method="implicit")
    bc = BC2D("convection", "dirichlet", 30.0, 90.0, 15.0)
    T0 = np.full((7, 5), 40.0)
    plain = s.solve(T0, bc, (0.0, 600.0), 60.0)
    inner = []
    other = BC2D("neumann", "neumann", 1e4, -1e4)
    nested = s.solve(T0, bc, (0.0, 600.0), 60.0, lambda t, F: inner.append(s.solve(F, other, (0.0, 10.0), 5.0)))
    np.testing.assert_array_equal(nested.T_final, plain.T_final)
    np.testing.assert_array_equal(nested.T_center, plain.T_center)
    assert len(inner) == 10


@pytest.mark.parametrize("where", ["k", "cp", "T_inf", "callback"])
def test_errors_of_caller_functions_pass_through(where):
    class Boom(Exception):
        pass

    def boom(*args):
        raise Boom(where)

    kw = {"k": 0.5, "cp": 4000.0}
    bc = BC2D("convection", "neumann", 10.0, 0.0, 20.0)
    callback = None
    if where in kw:
        kw[where] = boom
    elif where == "T_inf":
        bc.T_inf_x = boom
    else:
        callback = boom
    s = CaloricSolver2D(RectangularDomain(1.0, 1.0, 3, 3), **kw)
    with pytest.raises(Boom, match=where):
        s.solve(np.zeros((3, 3)), bc, (0.0, 2.0), 1.0, callback)


# ---------------------------------------------------------------- method


def test_unknown_method_is_refused():
    message = "Unknown method 'explicit'; supported: implicit, crank_nicolson."
    d = RectangularDomain(1.0, 1.0, 3, 3)
    with pytest.raises(ValueError) as e:
        CaloricSolver2D(d, method="explicit")
    assert str(e.value) == message
    s = CaloricSolver2D(d)
    assert s.method == "crank_nicolson"
    with pytest.raises(ValueError) as e:
        s.method = "explicit"
    assert str(e.value) == message
    assert s.method == "crank_nicolson"
    s.method = "implicit"
    sol = s.solve(np.zeros((3, 3)), BC2D("neumann", "neumann", 0.0, 0.0), (0.0, 1.0), 1.0)
    assert sol.method == "implicit"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"k": 0}, "Thermal conductivity k must be finite and > 0, got 0.0"),
        ({"k": -10, "rho": -1}, "Thermal conductivity k must be finite and > 0, got -10.0"),
        ({"k": math.nan}, "Thermal conductivity k must be finite and > 0, got nan"),
        ({"k": -math.inf}, "Thermal conductivity k must be finite and > 0, got -inf"),
        ({"rho": 0, "cp": 0}, "Density rho must be finite and > 0, got 0.0"),
        ({"rho": -1, "k": lambda T: -1.0}, "Density rho must be finite and > 0, got -1.0"),
        ({"rho": math.inf}, "Density rho must be finite and > 0, got inf"),
        ({"cp": -1}, "Specific heat cp must be finite and > 0, got -1.0"),
        ({"cp": math.nan}, "Specific heat cp must be finite and > 0, got nan"),
    ],
)
def test_material_constants_are_refused_when_built(kwargs, message):
    with pytest.raises(ValueError) as e:
        CaloricSolver2D(RectangularDomain(0.04, 0.03, 6, 4), **kwargs)
    assert type(e.value) is ValueError and str(e.value) == message


@pytest.mark.parametrize(
    "k, cp, message",
    [
        (lambda T: -1.0, 3000.0, "Thermal conductivity k must be finite and > 0, got -1.0 at T = 20.0 °C"),
        (lambda T: math.nan, 3000.0, "Thermal conductivity k must be finite and > 0, got nan at T = 20.0 °C"),
        (0.5, lambda T: 0.0, "Specific heat cp must be finite and > 0, got 0.0 at T = 20.0 °C"),
        (0.5, lambda T: math.inf, "Specific heat cp must be finite and > 0, got inf at T = 20.0 °C"),
        # every conductivity of a step comes before its heat capacities
        (lambda T: -2.0, lambda T: -3.0, "Thermal conductivity k must be finite and > 0, got -2.0 at T = 20.0 °C"),
        # bad at one node only: the corner, the last node asked
        (lambda T: 0.5 if T < 21.0 else -0.5, 3000.0,
         "Thermal conductivity k must be finite and > 0, got -0.5 at T = 21.25 °C"),
    ],
)
def test_material_function_values_are_refused(k, cp, message):
    s = CaloricSolver2D(RectangularDomain(0.04, 0.03, 6, 4), k, 900.0, cp, "implicit")
    T0 = np.full((6, 4), 20.0)
    T0[5, 3] = 21.25
    with pytest.raises(ValueError) as e:
        s.solve(T0, BC2D("convection", "neumann", 40.0, 0.0, 80.0), (0.0, 400.0), 37.0)
    assert str(e.value) == message


def test_constructor_arguments():
    d = RectangularDomain(1.0, 1.0, 3, 3)
    k = lambda T: 1.0
    s = CaloricSolver2D(d, k, 800, 2000.0, "implicit")
    assert s._domain is d and s._k is k and s._cp == 2000.0 and s._rho == 800.0
    assert isinstance(s._rho, float)
    with pytest.raises(TypeError, match="rho"):
        CaloricSolver2D(d, rho="dense")


# ---------------------------------------------------------------- malformed arguments and sizes


@pytest.mark.parametrize(
    "t_span, kind, message",
    [
        (BadItems(), SpanError, "no item"),  # the caller's own error passes through
        (BadLength(), SpanError, "no length"),
        ((0.0, 1.0, 2.0), TypeError, "t_span must be a sequence of two numbers (t0, tf)"),
    ],
)
def test_malformed_time_span(t_span, kind, message):
    s = CaloricSolver2D(RectangularDomain(1.0, 1.0, 3, 3))
    with pytest.raises(kind) as e:
        s.solve(np.zeros((3, 3)), BC2D("neumann", "neumann", 0.0, 0.0), t_span, 1.0)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "t_span, dt, message",
    [
        ((0.0, 1e12), 1e-3, "t_span (0.0, 1000000000000.0) with dt = 0.001 asks for 1000000000000000 steps; "
                            "a run takes at most 100000000 steps"),
        ((0.0, 1.0), 5e-324, "t_span (0.0, 1.0) with dt = 5e-324 asks for inf steps; "
                             "a run takes at most 100000000 steps"),
    ],
)
def test_absurd_runs_are_refused_up_front(t_span, dt, message):
    calls = []
    s = CaloricSolver2D(RectangularDomain(1.0, 1.0, 3, 3), k=lambda T: calls.append(T) or 0.5)
    with pytest.raises(ValueError) as e:
        s.solve(np.zeros((3, 3)), BC2D("neumann", "neumann", 0.0, 0.0), t_span, dt)
    assert str(e.value) == message
    assert calls == []


@pytest.mark.parametrize(
    "nx, ny, kind, message",
    [
        (2**32 + 12, 3, ValueError, "nx = 4294967308 does not fit a 32-bit count (at most 2147483647)"),
        (3, 10**12, ValueError, "ny = 1000000000000 does not fit a 32-bit count (at most 2147483647)"),
        (10**30, 3, ValueError, f"nx = {10**30} is out of range: an integer from -9223372036854775808 to 9223372036854775807 is due"),
        # each count fits, the grid does not
        (5000, 4000, ValueError, "n_nodes = 20000000 (nx = 5000, ny = 4000) exceeds the solver's bound of "
                                 "10000000 nodes"),
    ],
)
def test_huge_grids_are_refused(nx, ny, kind, message):
    d = RectangularDomain(1.0, 1.0, 3, 3)
    d.nx, d.ny = nx, ny  # the record takes any integer; the solver reads it
    with pytest.raises(kind) as e:
        CaloricSolver2D(d)
    assert str(e.value) == message


def test_node_count_of_any_domain_is_exact():
    assert RectangularDomain(1.0, 1.0, 2**62, 2**62).n_nodes == 2**124


def test_grid_of_a_huge_domain_is_refused():
    with pytest.raises(ValueError) as e:
        RectangularDomain(1.0, 1.0, 2**32 + 12, 3).grid()
    assert str(e.value) == "nx = 4294967308 does not fit a 32-bit count (at most 2147483647)"


def test_method_and_face_type_text_is_kept_whole():
    s = CaloricSolver2D(RectangularDomain(1.0, 1.0, 3, 3))
    with pytest.raises(ValueError) as e:
        s.method = "a\0b"
    assert str(e.value) == "Unknown method 'a\0b'; supported: implicit, crank_nicolson."
    for call in (
        lambda: s.solve(np.zeros((3, 3)), BC2D("neumann", "a\0b", 0.0, 0.0), (0.0, 1.0), 1.0),
        lambda: s._apply_bc(sp.identity(9, format="csr"), np.zeros(9), None, BC2D("a\0b", "neumann"), 0.0, np.ones(9), None),
    ):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "Unknown BC type: a\0b"  # past the NUL


def test_lone_surrogate_in_method_or_face_type():
    d = RectangularDomain(1.0, 1.0, 3, 3)
    with pytest.raises(ValueError) as e:  # a method like any other unknown one, shown as given
        CaloricSolver2D(d, method="\ud800")
    assert str(e.value) == "Unknown method '\ud800'; supported: implicit, crank_nicolson."
    for bc, field in ((BC2D("\ud800", "neumann", 0.0, 0.0), "bc.type_x"), (BC2D("neumann", "\ud800"), "bc.type_y")):
        with pytest.raises(UnicodeEncodeError, match=f"surrogates not allowed in {field}$"):
            CaloricSolver2D(d).solve(np.zeros((3, 3)), bc, (0.0, 1.0), 1.0)


def test_runs_in_threads_equal_runs_one_after_another():
    # the steps run without the GIL: several threads at once, each with its own solver
    from concurrent.futures import ThreadPoolExecutor

    def run(t_inf):
        s = CaloricSolver2D(RectangularDomain(0.02, 0.01, 24, 12), k=0.5, rho=1000.0, cp=4180.0, method="crank_nicolson")
        bc = BC2D("convection", "convection", 40.0, 25.0, t_inf, t_inf - 10.0)
        return s.solve(np.full((12, 24), 20.0), bc, (0.0, 600.0), 10.0).T_final

    ambients = [50.0, 60.0, 70.0, 80.0, 90.0, 100.0]
    alone = [run(t) for t in ambients]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(run, ambients))
    for a, b in zip(alone, together):
        np.testing.assert_array_equal(a, b)
