"""The node grids and Laplacians of the geometry stand-in."""

import numpy as np
import pytest
import scipy.sparse as sp

from velanor.core.geometry import Geometry


@pytest.mark.parametrize("shape, n", [("slab", 0), ("cylinder", 1), ("sphere", 2), (1, 1)])
def test_members(shape, n):
    geo = Geometry(shape, L=0.02, n_nodes=11)
    assert geo.n == n and geo.L == 0.02 and geo.n_nodes == 11
    assert geo.node_spacing() == pytest.approx(0.002)
    np.testing.assert_allclose(geo.radial_grid(), np.linspace(0, 0.02, 11))
    A = geo.laplacian_matrix()
    assert sp.isspmatrix_csr(A) and A.shape == (11, 11)
    # symmetric centre row: 2 (n + 1) (T1 - T0) / dr^2
    dr2 = 0.002**2
    assert A[0, 0] == pytest.approx(-2 * (n + 1) / dr2) and A[0, 1] == pytest.approx(2 * (n + 1) / dr2)


@pytest.mark.parametrize("shape", ["slab", "cylinder", "sphere"])
def test_laplacian_is_exact_for_r_squared(shape):
    # T = r^2 has Laplacian 2 (n + 1) in every shape; the finite-volume stencil
    # reproduces it at the centre and at every interior node.
    geo = Geometry(shape, L=1.0, n_nodes=21)
    r = geo.radial_grid()
    lap = geo.laplacian_matrix() @ (r**2)
    np.testing.assert_allclose(lap[:-1], 2 * (geo.n + 1), rtol=1e-12)


@pytest.mark.parametrize(
    "kwargs, kind, message",
    [
        ({"shape": "torus"}, ValueError, "shape must be one of slab, cylinder, sphere; got 'torus'"),
        ({"shape": 3}, ValueError, "shape must be one of slab, cylinder, sphere (or 0, 1, 2); got 3"),
        ({"L": 0.0}, ValueError, "L must be a positive length in m; got 0.0"),
        ({"L": float("nan")}, ValueError, "L must be a positive length in m; got nan"),
        ({"n_nodes": 2}, ValueError, "n_nodes must be at least 3; got 2"),
        ({"n_nodes": 5.0}, TypeError, "n_nodes must be an integer; got float"),
        # refused before any array is made
        ({"n_nodes": 2**32 + 12}, ValueError, "n_nodes must be at most 10000000; got 4294967308"),
        ({"n_nodes": 10**30}, ValueError, f"n_nodes must be at most 10000000; got {10**30}"),
    ],
)
def test_bad_input(kwargs, kind, message):
    with pytest.raises(kind) as e:
        Geometry(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "member, value, kind, message",
    [
        # checked whenever set: a grid changed after construction must still be one that can be made
        ("n_nodes", 2**32 + 12, ValueError, "n_nodes must be at most 10000000; got 4294967308"),
        ("n_nodes", 2, ValueError, "n_nodes must be at least 3; got 2"),
        ("n_nodes", 11.0, TypeError, "n_nodes must be an integer; got float"),
        ("L", -0.01, ValueError, "L must be a positive length in m; got -0.01"),
        ("L", float("inf"), ValueError, "L must be a positive length in m; got inf"),
        ("n", 3, ValueError, "n must be the shape index 0 (slab), 1 (cylinder) or 2 (sphere); got 3"),
        ("n", "slab", ValueError, "n must be the shape index 0 (slab), 1 (cylinder) or 2 (sphere); got 'slab'"),
    ],
)
def test_members_are_checked_when_changed(member, value, kind, message):
    geo = Geometry("slab", L=0.01, n_nodes=11)
    with pytest.raises(kind) as e:
        setattr(geo, member, value)
    assert str(e.value) == message
    assert (geo.n, geo.L, geo.n_nodes) == (0, 0.01, 11)  # unchanged


def test_changed_members_reach_the_grid():
    geo = Geometry("slab", L=0.01, n_nodes=11)
    geo.n_nodes, geo.L, geo.n = 21, 0.02, 2
    assert geo.node_spacing() == pytest.approx(0.001) and geo.shape == "sphere"
    assert geo.radial_grid().shape == (21,) and geo.laplacian_matrix().shape == (21, 21)
    assert repr(geo) == "Geometry(shape='sphere', L=0.02, n_nodes=21)"
