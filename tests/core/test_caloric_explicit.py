"""The explicit scheme of the 1-D conduction solver."""

import numpy as np
import pytest

from velanor.core.caloric import BoundaryCondition, CaloricSolver, MaterialProperty
from velanor.core.geometry import Geometry

MAT = MaterialProperty(0.5, 1000.0, 5000.0)  # alpha = 1e-7 m2/s


@pytest.fixture
def slab():
    return Geometry("slab", L=0.01, n_nodes=11)  # dr = 1 mm, Fo limit at dt = 5 s


def explicit(geo, mat=MAT):
    return CaloricSolver(geo, mat, method="explicit")


def test_two_steps_by_hand():
    # three nodes, dr = 1 mm, Fo = 0.25 per step: node 1 gets
    # step 1: 10 + 0.25 (0 - 20 + 20) = 10;  step 2: 10 + 0.25 (10 - 20 + 30) = 15
    geo = Geometry("slab", L=0.002, n_nodes=3)
    sol = explicit(geo).solve(np.array([0.0, 10.0, 20.0]), BoundaryCondition("dirichlet", 30.0), (0, 5), 2.5)
    np.testing.assert_allclose(sol.T_center, [0.0, 10.0, 15.0], rtol=1e-14)
    np.testing.assert_allclose(sol.T_surface, [20.0, 30.0, 30.0])
    np.testing.assert_allclose(sol.T_final, [15.0, 15.0, 30.0], rtol=1e-14)
    np.testing.assert_array_equal(sol.T_history, np.column_stack([sol.T_center, sol.T_surface]))
    assert sol.method == "explicit" and sol.n_steps == 2 and sol.convergence_info == {}


@pytest.mark.parametrize(
    "bc, surface",
    [
        (BoundaryCondition("dirichlet", -40.0), lambda T_old: -40.0),
        # the surface follows node N-2 as it was at the start of the step
        (BoundaryCondition("neumann", 0.0), lambda T_old: T_old[-2]),
        (BoundaryCondition("neumann", 300.0), lambda T_old: T_old[-2] - 300.0 * 0.001 / 0.5),
        (
            BoundaryCondition("convection", 250.0, 90.0),
            lambda T_old: (500.0 * T_old[-2] + 250.0 * 90.0) / (500.0 + 250.0),
        ),
    ],
)
def test_surface_rules(slab, bc, surface):
    T0 = np.linspace(0.0, 20.0, 11)
    profiles = [T0.copy()]
    explicit(slab).solve(T0, bc, (0, 20), 4.0, lambda t, T: profiles.append(T.copy()))
    for old, new in zip(profiles[:-1], profiles[1:]):
        assert new[-1] == pytest.approx(surface(old), rel=1e-14)
        assert new[0] == new[1]  # the centre takes node 1's new value


def test_callable_ambient_and_callback_times(slab):
    calls, times = [], []
    bc = BoundaryCondition("convection", 50.0, lambda t: calls.append(t) or 20.0)
    last = []

    def cb(t, T):
        times.append(t)
        last[:] = [T]

    sol = explicit(slab).solve(np.zeros(11), bc, (1.0, 11.0), 3.0, cb)
    assert calls == pytest.approx([3.5, 6.0, 8.5, 11.0]) and times == calls
    assert sol.T_final is last[0]


def test_callback_profile_feeds_next_step(slab):
    def cb(t, T):
        T[3] = 100.0

    with_edit = explicit(slab).solve(np.zeros(11), BoundaryCondition("dirichlet", 0.0), (0, 8), 4.0, cb)
    # by hand: after step 1 node 3 is 100 (all else 0); step 2 spreads it with Fo = 0.4
    assert with_edit.T_final[2] == pytest.approx(40.0) and with_edit.T_final[4] == pytest.approx(40.0)
    assert with_edit.T_final[3] == 100.0  # set again by the second callback


@pytest.mark.parametrize(
    "bc, message",
    [
        (BoundaryCondition("symmetry", 0.0), "Unknown BC type: symmetry"),
        (BoundaryCondition("convection", 5.0, 1.0), "Convection BC requires T_inf (ambient temperature)"),
    ],
)
def test_surface_errors_come_before_any_callback(slab, bc, message):
    if bc.type == "convection":
        bc.T_inf = None
    calls = []
    with pytest.raises(ValueError) as e:
        explicit(slab).solve(np.zeros(11), bc, (0, 10), 1.0, lambda t, T: calls.append(t))
    assert str(e.value) == message and calls == []


def test_properties_follow_the_mean_once_per_step(slab):
    ks, cps = [], []
    mat = MaterialProperty(lambda T: ks.append(T) or 0.5, 1000.0, lambda T: cps.append(T) or 5000.0)
    T0 = np.linspace(0, 10, 11)
    profiles = []
    explicit(slab, mat).solve(T0, BoundaryCondition("dirichlet", 5.0), (0, 9), 3.0, lambda t, T: profiles.append(T.copy()))
    # the stability check evaluates the material once before the steps
    assert len(ks) == 1 + 3 and len(cps) == 1 + 3
    assert ks[1] == pytest.approx(5.0) and cps[1] == pytest.approx(5.0)
    assert ks[2] == pytest.approx(np.mean(profiles[0]), rel=1e-15)


# The schemes share their spatial operator and differ by the time stepping and
# by how each treats the centre node (copied from node 1 after every step), a
# first-order effect that weighs more in a cylinder or a sphere.
@pytest.mark.parametrize("shape, tol", [("slab", 0.1), ("cylinder", 0.3), ("sphere", 0.3)])
def test_agrees_with_crank_nicolson(shape, tol):
    geo = Geometry(shape, L=0.01, n_nodes=41)
    mat = MaterialProperty(0.6, 1000.0, 4180.0)
    T0 = np.full(41, 20.0)
    bc = BoundaryCondition("convection", 300.0, 80.0)
    dt = 0.2 * geo.node_spacing() ** 2 / mat.thermal_diffusivity(0.0)
    ex = CaloricSolver(geo, mat, "explicit").solve(T0, bc, (0, 300), dt)
    cn = CaloricSolver(geo, mat, "crank_nicolson").solve(T0, bc, (0, 300), dt)
    # of a 60 K change
    assert np.max(np.abs(ex.T_final - cn.T_final)) < tol
    assert np.max(np.abs(ex.T_center - cn.T_center)) < tol


def test_direct_call_zero_step_and_surface_rule(slab):
    s = explicit(slab)
    with pytest.raises(ZeroDivisionError):
        s._solve_explicit(np.zeros(11), BoundaryCondition("dirichlet", 0.0), 0.0, 1.0, 0.0, None)
    T = np.linspace(0, 10, 11)
    assert s._apply_bc_explicit(T, BoundaryCondition("neumann", 2.0), 0.0, 0.5) == pytest.approx(9.0 - 0.004)
    assert s._apply_bc_explicit(T, BoundaryCondition("convection", 500.0, lambda t: t), 30.0, 0.5) == pytest.approx(
        (500.0 * 9.0 + 500.0 * 30.0) / 1000.0
    )
