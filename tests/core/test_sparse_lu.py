"""The shared sparse direct solvers (nested-dissection multifrontal LU, band LU)."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

from velanor._linalg import SparseLU, diagonally_dominant, direct_solve, nested_dissection_order


def grid_laplacian(*shape):
    """5-point (7-point in 3-D) Laplacian of a grid with unit spacing, Neumann ends."""
    ops = []
    for n in shape:
        T = sp.diags([np.ones(n - 1), -2 * np.ones(n), np.ones(n - 1)], [-1, 0, 1]).tolil()
        T[0, 0] = T[n - 1, n - 1] = -1.0
        ops.append(T.tocsr())
    total = None
    for k, T in enumerate(ops):
        term = T
        for m, other in enumerate(ops):
            if m < k:
                term = sp.kron(sp.identity(other.shape[0]), term)
            elif m > k:
                term = sp.kron(term, sp.identity(other.shape[0]))
        total = term if total is None else total + term
    return total.tocsr()


def dominant(A, rng):
    """An unsymmetric matrix with A's pattern, diagonally dominant by rows."""
    A = sp.csr_matrix(A, dtype=float, copy=True)
    A.data = rng.uniform(-1.0, 1.0, A.nnz)
    off = abs(A - sp.diags(A.diagonal())).sum(axis=1).A1
    return (A - sp.diags(A.diagonal()) + sp.diags(off + rng.uniform(0.1, 1.0, A.shape[0]))).tocsr()


def random_pattern(n, density, rng):
    return sp.random(n, n, density=density, random_state=rng, format="csr") + sp.identity(n)


def cases():
    rng = np.random.default_rng(11)
    yield "1x1", sp.csr_matrix([[4.0]])
    yield "2x2", sp.csr_matrix([[3.0, -1.0], [2.0, 5.0]])
    yield "dense 12x12", dominant(np.ones((12, 12)), rng)
    yield "grid 30x20", dominant(grid_laplacian(30, 20), rng)
    yield "grid 8x8x8", dominant(grid_laplacian(8, 8, 8), rng)
    yield "random 300", dominant(random_pattern(300, 0.01, rng), rng)
    # three grids not joined to each other, and an isolated node
    blocks = sp.block_diag([grid_laplacian(9, 7), grid_laplacian(15), sp.identity(1), grid_laplacian(6, 6)])
    yield "disconnected", dominant(blocks, rng)
    # one node coupled to all others: a dense row and column
    arrow = sp.lil_matrix(np.eye(200))
    arrow[0, :] = 1.0
    arrow[:, 0] = 1.0
    yield "arrowhead", dominant(arrow.tocsr(), rng)
    # unsymmetric pattern: entries only above the diagonal in some rows
    yield "unsymmetric pattern", dominant(sp.triu(random_pattern(150, 0.03, rng)).tocsr() + sp.identity(150), rng)


CASES = list(cases())


@pytest.mark.parametrize("name, A", CASES, ids=[c[0] for c in CASES])
def test_sparse_lu_solves(name, A):
    n = A.shape[0]
    b = np.random.default_rng(5).normal(size=n)
    lu = SparseLU(A)
    x = lu.solve(b)
    np.testing.assert_allclose(A @ x, b, rtol=0, atol=1e-12 * max(1.0, abs(b).max()))
    np.testing.assert_allclose(x, np.linalg.solve(A.toarray(), b), rtol=1e-10, atol=1e-12)
    perm = np.asarray(nested_dissection_order(A))
    np.testing.assert_array_equal(np.sort(perm), np.arange(n))
    assert lu.supernodes >= 1


def test_refactorisation_with_new_values_keeps_the_pattern():
    rng = np.random.default_rng(2)
    A = dominant(grid_laplacian(12, 9), rng)
    B = A.copy()
    B.data = rng.uniform(-1.0, 1.0, B.nnz)
    B = dominant(B, rng)
    lu = SparseLU(A)
    b = rng.normal(size=A.shape[0])
    lu.factorize(B)
    np.testing.assert_allclose(B @ lu.solve(b), b, atol=1e-12)
    # stored zeros are part of the pattern
    C = B.copy()
    C.data[C.indices != np.repeat(np.arange(C.shape[0]), np.diff(C.indptr))] = 0.0
    lu.factorize(C)
    np.testing.assert_allclose(lu.solve(b), b / C.diagonal(), rtol=1e-14)
    with pytest.raises(ValueError, match="pattern"):
        lu.factorize(dominant(grid_laplacian(9, 12), rng))


def test_zero_pivot_is_reported():
    with pytest.raises(RuntimeError, match=re.escape("Factor is exactly singular")):
        SparseLU(sp.csr_matrix([[1.0, 1.0], [1.0, 1.0]]))


def test_nested_dissection_keeps_the_factor_small():
    # a 60 x 60 grid: the band of the natural order holds about 2 * 60 entries a row
    # (432,000); the dissected factor about 115,000
    A = dominant(grid_laplacian(60, 60), np.random.default_rng(4))
    n = A.shape[0]
    lu = SparseLU(A)
    assert lu.factor_nonzeros < 0.4 * (2 * 60 * n)


@pytest.mark.parametrize(
    "A, rows_or_cols",
    [
        ([[2.0, -1.0], [-1.0, 1.0]], True),  # weak dominance counts
        ([[3.0, 2.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.5, 1.0]], True),  # by rows only
        ([[1.0, 2.0], [2.0, 1.0]], False),
        ([[1.0, 2.0], [0.0, 4.0]], True),  # by columns only
        ([[np.nan, 0.0], [0.0, 1.0]], False),
    ],
)
def test_diagonal_dominance(A, rows_or_cols):
    assert diagonally_dominant(sp.csr_matrix(A)) is rows_or_cols


def test_direct_solve_pivots_when_the_matrix_is_not_dominant():
    rng = np.random.default_rng(8)
    b = rng.normal(size=4)
    P = sp.csr_matrix(np.array([[0.0, 1.0, 0, 0], [1.0, 0.0, 0, 0], [0, 0, 0, 2.0], [0, 0, 3.0, 1.0]]))
    x, used_sparse = direct_solve(P, b)
    assert not used_sparse
    np.testing.assert_allclose(P @ x, b, atol=1e-14)
    A = dominant(grid_laplacian(10, 10), rng)
    b = rng.normal(size=100)
    x, used_sparse = direct_solve(A, b)
    assert used_sparse
    np.testing.assert_allclose(A @ x, b, atol=1e-12)
