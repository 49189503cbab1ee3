"""The 1-D conduction solver: its checks, advisories, dispatch and the theta scheme."""

import logging
import math

import numpy as np
import pytest
import scipy.sparse as sp

from velanor.core.caloric import BoundaryCondition, CaloricSolver, MaterialProperty, StabilityError
from velanor.core.geometry import Geometry

from bad_sequences import BadItems, BadLength, SpanError

WATER = MaterialProperty(0.6, 1000.0, 4180.0)


@pytest.fixture
def slab():
    return Geometry("slab", L=0.01, n_nodes=11)


def solver_for(geo, mat=WATER, method="crank_nicolson"):
    return CaloricSolver(geo, mat, method=method)


DIRICHLET = BoundaryCondition("dirichlet", 80.0)


# ------------------------------------------------------------------ front checks


@pytest.mark.parametrize(
    "T0_len, t_span, dt, kind, message",
    [
        (11, (5, 5), 1.0, ValueError, "t_span must have tf > t0, got (5.0, 5.0)"),
        (11, (10, 0), 0, ValueError, "t_span must have tf > t0, got (10.0, 0.0)"),  # the span is checked first
        (11, (0, 10), 0, ValueError, "dt must be > 0, got 0.0"),
        (11, (0, 10), -1.5, ValueError, "dt must be > 0, got -1.5"),
        (9, (0, 10), 1.0, ValueError, "T_initial length (9) must match n_nodes (11)"),
    ],
)
@pytest.mark.parametrize("method", ["implicit", "crank_nicolson", "explicit", "euler"])
def test_front_checks_in_order(slab, method, T0_len, t_span, dt, kind, message):
    s = solver_for(slab, method=method)
    with pytest.raises(kind) as e:
        s.solve(np.zeros(T0_len), DIRICHLET, t_span, dt)
    assert str(e.value) == message


@pytest.mark.parametrize("t_span, dt", [((0, 1, 2), 1.0), ("ab", 1.0), (5.0, 1.0), ((0, "1"), 1.0), ((0, 1), "1")])
def test_front_type_errors(slab, t_span, dt):
    with pytest.raises(TypeError):
        solver_for(slab).solve(np.zeros(11), DIRICHLET, t_span, dt)


def test_unknown_method_is_missing_key_after_checks_and_advisory(slab, caplog):
    s = solver_for(slab, method="euler")  # accepted at construction
    caplog.set_level(logging.INFO, logger="velanor.core.caloric")
    with pytest.raises(KeyError) as e:
        s.solve(np.zeros(11), BoundaryCondition("convection", 1.0, 20.0), (0, 10), 1.0)
    assert e.value.args == ("euler",)
    assert s._warned_biot_low and len(caplog.records) == 1


def test_geometry_read_once_and_members(slab):
    s = solver_for(slab)
    assert (s._N, s._dr) == (11, pytest.approx(0.001))
    assert s.geometry is slab and s.material is WATER and s.method == "crank_nicolson"
    assert s.adaptive_dt is False and s._theta_cache == {}
    assert sp.issparse(s._I) and (s._I != sp.identity(11)).nnz == 0
    np.testing.assert_allclose(s._r, slab.radial_grid())
    slab.n_nodes = 99  # later changes of the geometry do not reach the solver
    assert s._N == 11


class Duck:
    """A geometry by its members only, with a dense Laplacian."""

    def __init__(self, L=0.01, N=11):
        self._g = Geometry("slab", L, N)
        self.n_nodes, self.L, self.n = N, L, 0

    def node_spacing(self):
        return self._g.node_spacing()

    def radial_grid(self):
        return self._g.radial_grid()

    def laplacian_matrix(self):
        return self._g.laplacian_matrix().toarray()


def test_duck_geometry_with_dense_laplacian(slab):
    T0 = np.full(11, 20.0)
    a = solver_for(Duck()).solve(T0, DIRICHLET, (0, 100), 5.0)
    b = solver_for(slab).solve(T0, DIRICHLET, (0, 100), 5.0)
    np.testing.assert_allclose(a.T_final, b.T_final, rtol=1e-13)


def test_geometry_missing_member():
    class NoL(Duck):
        def __getattribute__(self, name):
            if name == "L":
                raise AttributeError(name)
            return object.__getattribute__(self, name)

    s = solver_for(NoL())  # L is read only when an advisory needs it
    s.solve(np.zeros(11), DIRICHLET, (0, 1), 1.0)
    with pytest.raises(AttributeError):
        s.solve(np.zeros(11), BoundaryCondition("convection", 5.0, 1.0), (0, 1), 1.0)
    with pytest.raises(AttributeError):
        CaloricSolver(object(), WATER)


@pytest.mark.parametrize("dr", [0.0, -0.001, math.nan, math.inf])
def test_geometry_spacing_must_be_a_length(dr):
    class BadSpacing(Duck):
        def node_spacing(self):
            return dr

    with pytest.raises(ValueError) as e:
        CaloricSolver(BadSpacing(), WATER)
    assert str(e.value) == f"node_spacing() must be a finite length > 0 in m, got {dr!r}"


# ------------------------------------------------------------------ Biot advisories

LOW = "Biot number = 0.010 < 0.1: lumped capacitance assumption may be sufficient; consider a simpler model."
HIGH = (
    "Biot number = 500.0 > 40: surface temperature will closely follow the medium temperature; "
    "internal resistance dominates."
)


@pytest.mark.parametrize(
    "L, k, h, level, message",
    [
        (0.001, 1.0, 10.0, logging.INFO, LOW),
        (0.05, 0.5, 5000.0, logging.WARNING, HIGH),
    ],
)
def test_biot_advisory_once_per_solver(L, k, h, level, message, caplog):
    caplog.set_level(logging.INFO, logger="velanor.core.caloric")
    geo = Geometry("slab", L=L, n_nodes=11)
    mat = MaterialProperty(k, 1000.0, 4000.0)
    bc = BoundaryCondition("convection", h, 20.0)
    s = CaloricSolver(geo, mat)
    s.solve(np.zeros(11), bc, (0, 1), 0.5)
    s.solve(np.zeros(11), bc, (0, 1), 0.5)
    CaloricSolver(geo, mat).solve(np.zeros(11), bc, (0, 1), 0.5)
    records = [r for r in caplog.records if r.name == "velanor.core.caloric"]
    assert [(r.levelno, r.getMessage()) for r in records] == [(level, message)] * 2


@pytest.mark.parametrize(
    "bc",
    [
        BoundaryCondition("convection", 100.0, 20.0),  # Bi exactly 0.1
        BoundaryCondition("convection", 40000.0, 20.0),  # Bi exactly 40
        BoundaryCondition("dirichlet", 1e6),
        BoundaryCondition("neumann", 1e-9),
    ],
)
def test_no_advisory(bc, caplog):
    caplog.set_level(logging.INFO, logger="velanor.core.caloric")
    s = CaloricSolver(Geometry("slab", L=0.001, n_nodes=11), MaterialProperty(1.0, 1000.0, 4000.0))
    s.solve(np.zeros(11), bc, (0, 1), 0.5)
    assert caplog.records == []


def test_biot_uses_centre_initial_temperature(caplog):
    caplog.set_level(logging.INFO, logger="velanor.core.caloric")
    seen = []

    def k(T):
        seen.append(T)
        return 1.0

    s = CaloricSolver(Geometry("slab", L=0.001, n_nodes=5), MaterialProperty(k, 1000.0, 4000.0))
    s.solve(np.array([7.0, 1.0, 2.0, 3.0, 4.0]), BoundaryCondition("convection", 10.0, 0.0), (0, 1), 1.0)
    assert seen[0] == 7.0 and isinstance(seen[0], float)
    assert caplog.records[0].getMessage() == LOW


# ------------------------------------------------------------------ stability limit

CFL = (
    "CFL condition violated: Fo = 0.5100 > 0.5 (α = 1.00e-07 m²/s, Δr = 1.00e-03 m, Δt = 5.10 s). "
    "Use an implicit method or reduce dt below 5.000 s."
)


@pytest.mark.parametrize(
    "shape, dt, message",
    [
        ("slab", 5.0, None),  # Fo exactly at the limit passes
        ("slab", 5.1, CFL),
        ("cylinder", 2.5, None),
        ("sphere", 3.0, "Fo = 0.3000 > 0.25"),
    ],
)
def test_stability_limit(shape, dt, message):
    geo = Geometry(shape, L=0.01, n_nodes=11)
    s = CaloricSolver(geo, MaterialProperty(0.5, 1000.0, 5000.0), method="explicit")
    if message is None:
        s.solve(np.zeros(11), DIRICHLET, (0, 10), dt)
        return
    with pytest.raises(StabilityError) as e:
        s.solve(np.zeros(11), DIRICHLET, (0, 10), dt)
    assert message in str(e.value)
    assert isinstance(e.value, RuntimeError)


@pytest.mark.parametrize("method", ["implicit", "crank_nicolson"])
def test_implicit_methods_take_any_step(slab, method):
    sol = solver_for(slab, MaterialProperty(0.5, 1000.0, 5000.0), method).solve(np.zeros(11), DIRICHLET, (0, 1e4), 1e4)
    assert sol.n_steps == 1


# ------------------------------------------------------------------ time grid and histories


@pytest.mark.parametrize(
    "t0, tf, dt, n_steps",
    [(0.0, 10.0, 3.0, 4), (0.0, 10.0, 2.5, 4), (0.1, 0.4, 0.1, 4), (2.0, 3.0, 5.0, 1)],
)
@pytest.mark.parametrize("method", ["implicit", "crank_nicolson", "explicit"])
def test_time_grid(slab, method, t0, tf, dt, n_steps):
    s = solver_for(slab, MaterialProperty(0.5, 1000.0, 5e6), method)
    sol = s.solve(np.zeros(11), DIRICHLET, (t0, tf), dt)
    assert sol.n_steps == n_steps and sol.method == method
    np.testing.assert_array_equal(sol.t, np.linspace(t0, tf, n_steps + 1))
    assert len(sol.T_center) == len(sol.T_surface) == n_steps + 1
    assert sol.convergence_info == {}


@pytest.mark.parametrize("method", ["implicit", "crank_nicolson"])
def test_history_rows_are_profiles(slab, method):
    T0 = np.linspace(5.0, 25.0, 11)
    profiles = []
    sol = solver_for(slab, method=method).solve(T0, DIRICHLET, (0, 60), 10.0, lambda t, T: profiles.append(T.copy()))
    assert sol.T_history.shape == (7, 11)
    np.testing.assert_array_equal(sol.T_history[0], T0)
    np.testing.assert_array_equal(sol.T_history[1:], np.array(profiles))
    np.testing.assert_array_equal(sol.T_history[-1], sol.T_final)
    np.testing.assert_array_equal(sol.T_history[:, 0], sol.T_center)
    np.testing.assert_array_equal(sol.T_history[:, -1], sol.T_surface)
    # the centre starts from the given value, then follows node 1
    assert sol.T_center[0] == 5.0
    np.testing.assert_array_equal(sol.T_history[1:, 0], sol.T_history[1:, 1])


# ------------------------------------------------------------------ surface rows

K, DR = 0.6, 0.001


@pytest.mark.parametrize("path", ["constant", "general"])
@pytest.mark.parametrize(
    "bc, check",
    [
        (BoundaryCondition("dirichlet", -40.0), lambda T: T[-1] + 40.0),
        (BoundaryCondition("neumann", 0.0), lambda T: T[-1] - T[-2]),
        # a positive flux leaves the surface colder than its neighbour by q dr / k
        (BoundaryCondition("neumann", 500.0), lambda T: T[-2] - T[-1] - 500.0 * DR / K),
        # surface balance: k/dr (T_s - T_inner) = h (T_inf - T_s)
        (BoundaryCondition("convection", 250.0, 90.0), lambda T: K / DR * (T[-1] - T[-2]) - 250.0 * (90.0 - T[-1])),
    ],
)
def test_surface_rows(slab, bc, check, path):
    mat = WATER if path == "constant" else MaterialProperty(lambda T: K, 1000.0, 4180.0)
    profiles = []
    solver_for(slab, mat).solve(np.full(11, 20.0), bc, (0, 50), 10.0, lambda t, T: profiles.append(T.copy()))
    assert len(profiles) == 5
    for T in profiles:
        assert check(T) == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("word", ["symmetry", "robin"])
@pytest.mark.parametrize("mat", [WATER, MaterialProperty(lambda T: 0.6, 1000.0, 4180.0)])
def test_unknown_surface_type(slab, word, mat):
    s = solver_for(slab, mat)
    calls = []
    with pytest.raises(ValueError) as e:
        s.solve(np.zeros(11), BoundaryCondition(word, 1.0), (0, 10), 1.0, lambda t, T: calls.append(t))
    assert str(e.value) == f"Unknown BC type: {word}"
    assert calls == [] and s._theta_cache == {}


def test_convection_without_ambient_in_a_step(slab):
    bc = BoundaryCondition("convection", 10.0, 20.0)
    bc.T_inf = None  # changed after the record's own check
    for mat in (WATER, MaterialProperty(lambda T: 0.6, 1000.0, 4180.0)):
        with pytest.raises(ValueError) as e:
            solver_for(slab, mat).solve(np.zeros(11), bc, (0, 10), 1.0)
        assert str(e.value) == "Convection BC requires T_inf (ambient temperature)"


SCHEMES = {
    "implicit": lambda s, T0, bc, cb: s._solve_implicit(T0, bc, 0.0, 10.0, 1.0, cb),
    "crank_nicolson": lambda s, T0, bc, cb: s._solve_crank_nicolson(T0, bc, 0.0, 10.0, 1.0, cb),
    "explicit": lambda s, T0, bc, cb: s._solve_explicit(T0, bc, 0.0, 10.0, 1.0, cb),
    "phase_change": lambda s, T0, bc, cb: s.solve_with_phase_change(T0, bc, (0.0, 10.0), 1.0, lambda T: 4180.0 * T, cb),
}


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize(
    "k, cp, message",
    [
        (lambda T: -1.0, 4180.0, "Thermal conductivity k must be finite and > 0, got -1.0 at T = 20.0 °C"),
        (lambda T: math.nan, 4180.0, "Thermal conductivity k must be finite and > 0, got nan at T = 20.0 °C"),
        (lambda T: math.inf, 4180.0, "Thermal conductivity k must be finite and > 0, got inf at T = 20.0 °C"),
        (0.6, lambda T: -4180.0, "Specific heat cp must be finite and > 0, got -4180.0 at T = 20.0 °C"),
    ],
)
def test_material_function_values_are_refused(slab, scheme, k, cp, message):
    # the value at the profile's mean temperature (20 °C), before the step is taken
    s = solver_for(slab, MaterialProperty(k, 1000.0, cp))
    calls = []
    run = lambda: SCHEMES[scheme](s, np.linspace(15.0, 25.0, 11), DIRICHLET, lambda t, T: calls.append(t))
    if scheme == "phase_change" and "cp" in message:
        assert run().n_steps == 10  # the enthalpy step takes its heat capacity from the curve alone
        return
    with pytest.raises(ValueError) as e:
        run()
    assert type(e.value) is ValueError and str(e.value) == message
    assert calls == [] and s._theta_cache == {}


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize(
    "change, message",
    [
        # records changed after their own checks ran, or a NaN they let through
        (lambda mat, bc: setattr(mat, "rho", 0.0), "Density rho must be finite and > 0, got 0.0"),
        (lambda mat, bc: setattr(mat, "rho", -1000.0), "Density rho must be finite and > 0, got -1000.0"),
        (lambda mat, bc: setattr(bc, "value", -3.0), "Convection coefficient h must be > 0, got -3.0"),
        (lambda mat, bc: setattr(bc, "value", 0), "Convection coefficient h must be > 0, got 0.0"),
    ],
)
def test_changed_records_are_refused_in_the_step(slab, scheme, change, message):
    mat = MaterialProperty(0.6, 1000.0, 4180.0)
    bc = BoundaryCondition("convection", 10.0, 50.0)
    change(mat, bc)
    with pytest.raises(ValueError) as e:
        SCHEMES[scheme](solver_for(slab, mat), np.full(11, 20.0), bc, None)
    assert str(e.value) == message


@pytest.mark.parametrize("method", ["implicit", "explicit"])
def test_constant_material_nan_passes_the_record_not_the_run(slab, method):
    mat = MaterialProperty(math.nan, 1000.0, 4180.0)
    with pytest.raises(ValueError) as e:
        solver_for(slab, mat, method).solve(np.full(11, 20.0), DIRICHLET, (0, 10), 1.0)
    # the constant path names no temperature; the explicit scheme asks at the profile's mean
    tail = "" if method == "implicit" else " at T = 20.0 °C"
    assert str(e.value) == "Thermal conductivity k must be finite and > 0, got nan" + tail


@pytest.mark.parametrize("scheme", SCHEMES)
def test_surface_row_errors_come_before_refused_values(slab, scheme):
    bad = MaterialProperty(lambda T: -1.0, 1000.0, 4180.0)
    s = solver_for(slab, bad)
    with pytest.raises(ValueError, match="^Unknown BC type: symmetry$"):
        SCHEMES[scheme](s, np.full(11, 20.0), BoundaryCondition("symmetry", 1.0), None)
    bc = BoundaryCondition("convection", 10.0, 20.0)
    bc.T_inf, bc.value = None, -1.0
    with pytest.raises(ValueError, match=r"^Convection BC requires T_inf \(ambient temperature\)$"):
        SCHEMES[scheme](s, np.full(11, 20.0), bc, None)


def test_apply_bc_theta(slab):
    s = solver_for(slab)
    LHS = sp.identity(11, format="csr") * 3.0
    RHS = np.arange(11.0)
    bc = BoundaryCondition("convection", 200.0, 50.0)
    out, rhs = s._apply_bc_theta(LHS, RHS, np.zeros(11), bc, 0.0, 0.5, 1.0, 0.5)
    coeff = 0.5 / 0.001
    assert sp.isspmatrix_csr(out) and rhs is RHS
    np.testing.assert_allclose(out.toarray()[-1, -3:], [0.0, -coeff / (coeff + 200.0), 1.0])
    assert RHS[-1] == pytest.approx(200.0 * 50.0 / (coeff + 200.0))
    assert LHS[10, 10] == 3.0  # the matrix passed in is not changed
    with pytest.raises(ValueError, match="^Unknown BC type: symmetry$"):
        s._apply_bc_theta(LHS, RHS, None, BoundaryCondition("symmetry", 0.0), 0.0, 0.5, 1.0, 0.5)


def test_zero_step_direct_call_is_division_by_zero(slab):
    with pytest.raises(ZeroDivisionError):
        solver_for(slab)._solve_theta(np.zeros(11), DIRICHLET, 0.0, 1.0, 0.0, 0.5, "x", None)


# ------------------------------------------------------------------ factorisation cache


def test_cache_reuse_and_keys(slab):
    s = solver_for(slab)
    T0 = np.zeros(11)
    s.solve(T0, DIRICHLET, (0, 10), 1.0)
    assert len(s._theta_cache) == 1
    s.solve(T0 + 5.0, DIRICHLET, (0, 10), 1.0)
    assert len(s._theta_cache) == 1  # same theta, step and condition
    s.method = "implicit"
    s.solve(T0, DIRICHLET, (0, 10), 1.0)
    assert len(s._theta_cache) == 2
    s.solve(T0, DIRICHLET, (0, 20), 3.0)  # another step
    assert len(s._theta_cache) == 3
    s.solve(T0, BoundaryCondition("dirichlet", 81.0), (0, 10), 1.0)
    assert len(s._theta_cache) == 4
    # a backward-Euler entry's right-hand matrix is the identity
    key = next(k for k in s._theta_cache if k[0] == 1.0)
    rhs_mat, _, bc_rhs = s._theta_cache[key]
    assert (rhs_mat != sp.identity(11)).nnz == 0 and bc_rhs == 80.0


def test_cache_entry_is_tied_to_material(slab):
    T0 = np.zeros(11)
    s = solver_for(slab)
    s.solve(T0, DIRICHLET, (0, 100), 1.0)
    s.material.k = 6.0  # ten times the conductivity
    changed = s.solve(T0, DIRICHLET, (0, 100), 1.0)
    fresh = solver_for(slab, MaterialProperty(6.0, 1000.0, 4180.0)).solve(T0, DIRICHLET, (0, 100), 1.0)
    np.testing.assert_array_equal(changed.T_final, fresh.T_final)
    assert len(s._theta_cache) == 2
    s.material.k = 0.6


@pytest.mark.parametrize("junk", ["junk", (1, 2, 3), (1,), None])
def test_cache_entry_replaced_by_the_caller_is_a_type_error(slab, junk):
    s = solver_for(slab)
    s.solve(np.zeros(11), DIRICHLET, (0, 10), 1.0)
    (key,) = s._theta_cache
    s._theta_cache[key] = junk
    with pytest.raises(TypeError) as e:
        s.solve(np.zeros(11), DIRICHLET, (0, 10), 1.0)
    assert str(e.value) == (
        "_theta_cache entries must be the (RHS_mat, factorisation, bc_rhs) triples the solver made, "
        f"not {type(junk).__name__}"
    )


@pytest.mark.parametrize(
    "mat, bc",
    [
        (MaterialProperty(lambda T: 0.6, 1000.0, 4180.0), DIRICHLET),
        (MaterialProperty(0.6, 1000.0, lambda T: 4180.0), DIRICHLET),
        (WATER, BoundaryCondition("convection", 100.0, lambda t: 80.0)),
    ],
)
def test_general_path_leaves_cache_and_matches_constant_path(slab, mat, bc):
    T0 = np.linspace(0, 10, 11)
    s = solver_for(slab, mat)
    general = s.solve(T0, bc, (0, 100), 2.0)
    assert s._theta_cache == {}
    const_bc = BoundaryCondition(bc.type, bc.value, None if bc.T_inf is None else 80.0)
    constant = solver_for(slab).solve(T0, const_bc, (0, 100), 2.0)
    np.testing.assert_allclose(general.T_history, constant.T_history, rtol=1e-12, atol=1e-12)


def test_general_path_calls(slab):
    ks, cps, ambient = [], [], []
    mat = MaterialProperty(lambda T: ks.append(T) or 0.6, 1000.0, lambda T: cps.append(T) or 4180.0)
    bc = BoundaryCondition("convection", 100.0, lambda t: ambient.append(t) or 80.0)
    T0 = np.linspace(0, 10, 11)
    sol = solver_for(slab, mat, "implicit").solve(T0, bc, (1.0, 11.0), 3.0)
    assert ambient == pytest.approx([3.5, 6.0, 8.5, 11.0])  # end of each step
    # one property call each per step, at the profile's mean (Biot advisory first)
    assert len(ks) == 1 + 4 and len(cps) == 4
    assert ks[1] == pytest.approx(5.0) and cps[0] == pytest.approx(5.0)
    assert ks[2] == pytest.approx(np.mean(sol.T_history[1]), rel=1e-15)


# ------------------------------------------------------------------ callbacks


@pytest.mark.parametrize("method", ["implicit", "crank_nicolson"])
def test_callback_times_and_aliasing(slab, method):
    seen = []

    def cb(t, T):
        seen.append((t, T, T.copy()))
        T[5] = 1000.0  # what the callback writes is what the next step starts from

    sol = solver_for(slab, method=method).solve(np.zeros(11), DIRICHLET, (0, 10), 3.0, cb)
    assert [t for t, _, _ in seen] == [2.5, 5.0, 7.5, 10.0]
    assert seen[-1][1] is sol.T_final
    # centre and surface were recorded before the callback ran
    assert all(sol.T_history[j + 1, 5] == seen[j][2][5] for j in range(4))
    assert sol.T_final[5] == 1000.0
    # the next step started from the edited profile
    ref = solver_for(slab, method=method)
    T = seen[0][2].copy()
    T[5] = 1000.0
    step2 = ref._solve_theta(T, DIRICHLET, 2.5, 5.0, 2.5, 1.0 if method == "implicit" else 0.5, method, None)
    np.testing.assert_allclose(seen[1][2], step2.T_final, rtol=1e-13)


def test_callback_error_passes_through(slab):
    def cb(t, T):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="^stop here$"):
        solver_for(slab).solve(np.zeros(11), DIRICHLET, (0, 10), 1.0, cb)


def test_caller_profile_unchanged_and_adaptive_flag_inert(slab):
    T0 = np.linspace(0, 10, 11)
    keep = T0.copy()
    a = CaloricSolver(slab, WATER, adaptive_dt=True).solve(T0, DIRICHLET, (0, 30), 1.0)
    b = CaloricSolver(slab, WATER, adaptive_dt=False).solve(T0, DIRICHLET, (0, 30), 1.0)
    np.testing.assert_array_equal(T0, keep)
    np.testing.assert_array_equal(a.T_history, b.T_history)


# ------------------------------------------------------------------ physics


def slab_series(x, L, alpha, t, terms=200):
    """Fraction of the way from the initial to the surface temperature still to go, slab."""
    out = np.zeros_like(x)
    for n in range(terms):
        lam = (2 * n + 1) * math.pi / (2 * L)
        out += 4 * (-1) ** n / ((2 * n + 1) * math.pi) * np.cos(lam * x) * math.exp(-lam**2 * alpha * t)
    return out


def sphere_series(r, R, alpha, t, terms=200):
    out = np.zeros_like(r)
    rr = np.where(r == 0, 1e-300, r)
    for n in range(1, terms + 1):
        lam = n * math.pi / R
        shape = np.where(r == 0, 1.0, np.sin(lam * rr) / (lam * rr))
        out += 2 * (-1) ** (n + 1) * shape * math.exp(-lam**2 * alpha * t)
    return out


@pytest.mark.parametrize("method, tol", [("crank_nicolson", 0.05), ("implicit", 0.15)])
@pytest.mark.parametrize("shape, series", [("slab", slab_series), ("sphere", sphere_series)])
def test_fixed_surface_temperature_against_series(method, tol, shape, series):
    # 2 cm water-like body at 20 °C, surface held at 80 °C; compare at Fo = 0.1, 0.3, 0.6
    L, Ti, Ts = 0.01, 20.0, 80.0
    alpha = WATER.thermal_diffusivity(0.0)
    geo = Geometry(shape, L=L, n_nodes=81)
    times = [0.1 * L**2 / alpha, 0.3 * L**2 / alpha, 0.6 * L**2 / alpha]
    s = solver_for(geo, method=method)
    r = geo.radial_grid()
    for t in times:
        sol = s.solve(np.full(81, Ti), BoundaryCondition("dirichlet", Ts), (0, t), t / 400)
        exact = Ts + (Ti - Ts) * series(r, L, alpha, t)
        # within tol K anywhere (60 K temperature step)
        assert np.max(np.abs(sol.T_final - exact)) < tol


# ------------------------------------------------------------------ malformed arguments

ENTRIES = {
    "solve": lambda s, T0, bc, span, dt: s.solve(T0, bc, span, dt),
    "phase_change": lambda s, T0, bc, span, dt: s.solve_with_phase_change(T0, bc, span, dt, lambda T: 4180.0 * T),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize(
    "t_span, kind, message",
    [
        (BadItems(), SpanError, "no item"),  # the caller's own error passes through
        (BadLength(), SpanError, "no length"),
        ((0.0, 1.0, 2.0), TypeError, "t_span must be a sequence of two numbers (t0, tf)"),
        ([1.0], TypeError, "t_span must be a sequence of two numbers (t0, tf)"),
    ],
)
def test_malformed_time_span(slab, entry, t_span, kind, message):
    with pytest.raises(kind) as e:
        ENTRIES[entry](solver_for(slab), np.zeros(11), DIRICHLET, t_span, 1.0)
    assert str(e.value) == message


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("T0", [np.zeros((11, 1)), [[20.0]] * 11, np.zeros((11, 3))])
def test_profile_must_be_one_dimensional(slab, entry, T0):
    # len() is right, the shape is not
    with pytest.raises(ValueError) as e:
        ENTRIES[entry](solver_for(slab), T0, DIRICHLET, (0, 10), 1.0)
    assert str(e.value) == "T_initial must be a one-dimensional array of n_nodes (11) temperatures, got 2 dimensions"


class MatrixGeometry(Geometry):
    """The slab geometry whose Laplacian is edited before the solver reads it."""

    def __init__(self, edit, n_nodes=6):
        super().__init__("slab", 0.01, n_nodes)
        self.edit = edit

    def laplacian_matrix(self):
        A = super().laplacian_matrix()
        self.edit(A)
        return A


def set_attr(name, fn):
    return lambda A: setattr(A, name, fn(getattr(A, name)))


BAD = "laplacian_matrix() is not a valid sparse matrix: "


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda A: A.indices.__setitem__(0, 6), "column index 6 in row 0 lies outside 0..5"),
        (lambda A: A.indices.__setitem__(3, -1), "column index -1 in row 1 lies outside 0..5"),
        (set_attr("indptr", lambda p: p[:-1]), "indptr holds 6 values for 6 rows (needs 7)"),
        (set_attr("indptr", lambda p: p + np.arange(7)), "indptr ends at 22 but only 16 entries are stored (indices 16, data 16)"),
        (set_attr("indices", lambda i: i[:-2]), "indptr ends at 16 but only 14 entries are stored (indices 14, data 16)"),
        (set_attr("data", lambda d: d[:-1]), "indptr ends at 16 but only 15 entries are stored (indices 16, data 15)"),
        (set_attr("indptr", lambda p: p[::-1].copy()), "indptr[0] is 16, not 0"),
    ],
)
def test_malformed_laplacian_is_refused_at_construction(edit, message):
    # the solver reads the matrix once, when it is built: neither solve nor
    # solve_with_phase_change ever sees a malformed one
    with pytest.raises(ValueError) as e:
        CaloricSolver(MatrixGeometry(edit), WATER)
    assert str(e.value) == BAD + message


def scrambled(A):
    """Each row's entries in reverse order, the diagonal split into two equal halves."""
    rows, cols, vals = [], [], []
    for i in range(A.shape[0]):
        lo, hi = A.indptr[i], A.indptr[i + 1]
        for k in range(hi - 1, lo - 1, -1):
            j, v = A.indices[k], A.data[k]
            parts = [v / 2, v / 2] if i == j else [v]  # halves of a float add back exactly
            rows += [i] * len(parts)
            cols += [j] * len(parts)
            vals += parts
    indptr = np.searchsorted(rows, np.arange(A.shape[0] + 1))
    return sp.csr_matrix((np.array(vals), np.array(cols), indptr), shape=A.shape)


class ScrambledGeometry(Geometry):
    def laplacian_matrix(self):
        A = scrambled(super().laplacian_matrix())
        assert not A.has_canonical_format
        return A


@pytest.mark.parametrize("method", ["implicit", "crank_nicolson", "explicit", "phase_change"])
def test_unsorted_duplicate_columns_read_as_their_canonical_form(method):
    T0 = np.linspace(20.0, 30.0, 11)
    bc = BoundaryCondition("convection", 50.0, 80.0)
    mat = MaterialProperty(0.6, 1000.0, 4.18e6)  # slow enough for the explicit limit
    runs = []
    for geo in (Geometry("sphere", 0.01, 11), ScrambledGeometry("sphere", 0.01, 11)):
        s = CaloricSolver(geo, mat, method="implicit" if method == "phase_change" else method)
        if method == "phase_change":
            runs.append(s.solve_with_phase_change(T0, bc, (0, 100), 5.0, lambda T: 4.18e6 * T))
        else:
            runs.append(s.solve(T0, bc, (0, 100), 5.0))
    np.testing.assert_array_equal(runs[0].T_history, runs[1].T_history)


# ------------------------------------------------------------------ sizes of a run and of a grid


STEPS_1E15 = (
    "t_span (0.0, 1000000000000.0) with dt = 0.001 asks for 1000000000000000 steps; "
    "a run takes at most 100000000 steps"
)
# within the step bound, but 11 nodes + 3 values at 90 million time points
HISTORY_9E7 = (
    "t_span (0.0, 90000000.0) with dt = 1.0 asks for 90000000 steps storing 14 values each "
    "(1260000014 in all); a run stores at most 1000000000 values"
)


@pytest.mark.parametrize(
    "entry, method, t_span, dt, message",
    [
        ("solve", "implicit", (0, 1e12), 1e-3, STEPS_1E15),
        ("solve", "explicit", (0.0, 1e300), 1e-300,
         "t_span (0.0, 1e+300) with dt = 1e-300 asks for inf steps; a run takes at most 100000000 steps"),
        ("solve", "crank_nicolson", (0, 9e7), 1.0, HISTORY_9E7),
        ("phase_change", "implicit", (0, 1e12), 1e-3, STEPS_1E15),
        ("phase_change", "explicit", (0, 9e7), 1.0, HISTORY_9E7),  # always whole profiles
    ],
)
def test_absurd_runs_are_refused_up_front(slab, entry, method, t_span, dt, message):
    calls = []
    s = solver_for(slab, MaterialProperty(lambda T: calls.append(T) or 0.6, 1000.0, 4.18e12), method)
    with pytest.raises(ValueError) as e:
        ENTRIES[entry](s, np.zeros(11), DIRICHLET, t_span, dt)
    assert str(e.value) == message
    assert calls == []  # refused before the material is asked anything


def test_explicit_history_is_two_columns_wide_for_the_bound(slab):
    # 90 million explicit steps store 5 values per time point: within the bound,
    # so the refusal that comes is the stability limit's (Fo = 1.4)
    s = solver_for(slab, MaterialProperty(0.6, 1000.0, 4180.0), "explicit")
    with pytest.raises(StabilityError):
        s.solve(np.zeros(11), DIRICHLET, (0, 9e8), 10.0)


def test_direct_scheme_calls_are_bounded_too(slab):
    s = solver_for(slab)
    with pytest.raises(ValueError, match="asks for 1000000000000000 steps"):
        s._solve_theta(np.zeros(11), DIRICHLET, 0.0, 1e12, 1e-3, 1.0, "implicit", None)
    with pytest.raises(ValueError, match="asks for 1000000000000000 steps"):
        s._solve_explicit(np.zeros(11), DIRICHLET, 0.0, 1e12, 1e-3, None)


@pytest.mark.parametrize(
    "n_nodes, kind, message",
    [
        (2**32 + 12, ValueError, "n_nodes = 4294967308 does not fit a 32-bit count (at most 2147483647)"),
        (-(2**40), ValueError, "n_nodes = -1099511627776 does not fit a 32-bit count (at most 2147483647)"),
        (10**30, ValueError, f"n_nodes = {10**30} is out of range: an integer from -9223372036854775808 to 9223372036854775807 is due"),
        (10**12 + 0.5, ValueError, "n_nodes = 1000000000000 does not fit a 32-bit count (at most 2147483647)"),
        ("11", TypeError, "n_nodes must be an integer, not str"),
    ],
)
def test_node_count_is_refused_before_the_grid_is_read(n_nodes, kind, message):
    geo = Duck()
    geo.n_nodes = n_nodes
    geo.laplacian_matrix = lambda: pytest.fail("the Laplacian was read")
    with pytest.raises(kind) as e:
        CaloricSolver(geo, WATER)
    assert str(e.value) == message


# ------------------------------------------------------------------ text arguments


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("mat", [WATER, MaterialProperty(lambda T: 0.6, 1000.0, 4180.0)], ids=["constant", "general"])
@pytest.mark.parametrize("method", ["implicit", "explicit"])
def test_surface_type_text(slab, entry, mat, method):
    s = solver_for(slab, MaterialProperty(mat.k, 1000.0, 4.18e6), method)
    with pytest.raises(ValueError) as e:
        ENTRIES[entry](s, np.zeros(11), BoundaryCondition("sym\0metry", 0.0), (0, 10), 1.0)
    assert str(e.value) == "Unknown BC type: sym\0metry"  # whole, past the NUL
    with pytest.raises(UnicodeEncodeError):
        ENTRIES[entry](s, np.zeros(11), BoundaryCondition("\ud800", 0.0), (0, 10), 1.0)


def test_surface_type_text_of_direct_calls(slab):
    s = solver_for(slab)
    bc = BoundaryCondition("a\0b", 0.0)
    for call in (
        lambda: s._apply_bc_theta(sp.identity(11, format="csr"), np.zeros(11), None, bc, 0.0, 0.6, 1.0, 1.0),
        lambda: s._apply_bc_explicit(np.zeros(11), bc, 0.0, 0.6),
        lambda: s._build_enthalpy_system(np.zeros(11), np.zeros(11), bc, 0.0, 1.0, lambda T: 4180.0 * T),
    ):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "Unknown BC type: a\0b"


@pytest.mark.parametrize("method", ["\ud800", "eu\0ler"])
def test_unknown_method_text_is_the_missing_key(slab, method):
    with pytest.raises(KeyError) as e:
        solver_for(slab, method=method).solve(np.zeros(11), DIRICHLET, (0, 1), 1.0)
    assert e.value.args == (method,)
