"""The shared sparse direct solver: multifrontal LU with threshold partial pivoting."""

import re
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.linalg import spsolve

from velanor._linalg import SparseLU, nested_dissection_order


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


def permuted(A, rng):
    """Rows and columns of A in random orders (a zero diagonal, as a rule)."""
    n = A.shape[0]
    return sp.csr_matrix(A)[rng.permutation(n)][:, rng.permutation(n)].tocsr()


def wide_band(n, width, rng):
    """Random entries on 2 * width + 1 diagonals: far from diagonally dominant."""
    offsets = list(range(-width, width + 1))
    return sp.diags([rng.normal(size=n - abs(k)) for k in offsets], offsets).tocsr()


def pivoting_cases():
    rng = np.random.default_rng(23)
    yield "swap pairs", sp.csr_matrix([[0.0, 1.0, 0, 0], [1.0, 0.0, 0, 0], [0, 0, 0, 2.0], [0, 0, 3.0, 1.0]])
    yield "permuted wide band", permuted(wide_band(400, 30, rng), rng)
    yield "wide band", wide_band(300, 12, rng)
    yield "permuted grid", permuted(sp.identity(180) - grid_laplacian(15, 12), rng)
    yield "random with a permutation", (
        sp.random(300, 300, density=0.02, random_state=rng, format="csr")
        + sp.csr_matrix((np.ones(300), (np.arange(300), rng.permutation(300))), shape=(300, 300))
    ).tocsr()
    # tridiagonal forms: small diagonal (rows exchanged), zero diagonal
    t = sp.diags([np.full(49, 3.0), np.full(50, 1e-3), np.full(49, 2.0)], [-1, 0, 1]).tocsr()
    yield "tridiagonal, small diagonal", t
    yield "tridiagonal, zero diagonal", sp.diags([np.full(49, 3.0), np.zeros(50), np.full(49, -2.0)], [-1, 0, 1]).tocsr()


CASES = list(cases())
PIVOTING = list(pivoting_cases())


def backward_error(A, x, b):
    """Normwise backward error of x: what a stable LU keeps near the unit roundoff."""
    return abs(A @ x - b).max() / (abs(A).sum(axis=1).max() * abs(x).max() + abs(b).max())


@pytest.mark.parametrize("name, A", CASES + PIVOTING, ids=[c[0] for c in CASES + PIVOTING])
def test_sparse_lu_solves(name, A):
    n = A.shape[0]
    b = np.random.default_rng(5).normal(size=n)
    lu = SparseLU(A)
    x = lu.solve(b)
    # threshold pivoting bounds the growth of each elimination step by 1 + 1/0.1
    assert backward_error(A, x, b) < 1e-12
    # every case has a condition number below 2e5: forward error <= cond * backward error
    expected = spsolve(A.tocsc(), b)
    np.testing.assert_allclose(x, expected, rtol=0, atol=1e-9 * abs(expected).max())
    perm = np.asarray(nested_dissection_order(A))
    np.testing.assert_array_equal(np.sort(perm), np.arange(n))


@pytest.mark.parametrize("name, A", CASES, ids=[c[0] for c in CASES])
def test_diagonally_dominant_systems_solve_to_the_roundoff(name, A):
    # diagonal dominance keeps every pivot on the diagonal with no growth and the condition number small,
    # so the residual and the dense solution hold to a few units of roundoff
    b = np.random.default_rng(5).normal(size=A.shape[0])
    x = SparseLU(A).solve(b)
    np.testing.assert_allclose(A @ x, b, rtol=0, atol=1e-12 * max(1.0, abs(b).max()))
    np.testing.assert_allclose(x, np.linalg.solve(A.toarray(), b), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("shape", [(200,), (30, 20), (8, 8, 8)])
def test_conduction_operators_keep_the_diagonal_pivots(shape):
    # I - L for a grid Laplacian L: symmetric and diagonally dominant, so each
    # diagonal entry stays the largest of its column in every Schur
    # complement; the rows' power-of-two scales differ by less than the
    # threshold's factor of 10 (diagonals between 2 and 7), so no row is
    # exchanged and no column delayed
    A = sp.identity(int(np.prod(shape))) - grid_laplacian(*shape)
    lu = SparseLU(A)
    assert (lu.row_exchanges, lu.delayed_pivots) == (0, 0)


def test_zero_diagonal_delays_pivots_to_the_parent_front():
    rng = np.random.default_rng(3)
    A = permuted(wide_band(200, 10, rng), rng)
    lu = SparseLU(A)
    assert lu.supernodes > 1
    assert lu.delayed_pivots > 0 and lu.row_exchanges > 0
    b = rng.normal(size=200)
    assert backward_error(A, lu.solve(b), b) < 1e-12


def test_rows_in_another_order_are_matched_to_their_unknowns():
    # a grid system whose rows (or rows and columns) come in random orders has
    # holes on its diagonal; rows matched to columns largest entry first find
    # the diagonal of this operator again (the largest entry of each row), so
    # the factor is the ordered one's and no pivot moves (unmatched, the
    # symmetric pattern would be a random graph and fill in wholly)
    rng = np.random.default_rng(7)
    A = (sp.identity(900) - grid_laplacian(30, 30)).tocsr()
    ordered = SparseLU(A).factor_nonzeros
    b = rng.normal(size=900)
    for shuffled in (A[rng.permutation(900)].tocsr(), permuted(A, rng)):
        lu = SparseLU(shuffled)
        assert lu.factor_nonzeros < 1.25 * ordered
        assert (lu.row_exchanges, lu.delayed_pivots) == (0, 0)
        # no growth, no exchange: the backward error stays at a few units of roundoff (eps / 2 = 1.1e-16)
        assert backward_error(shuffled, lu.solve(b), b) < 1e-15


def test_one_factor_solved_from_several_threads():
    rng = np.random.default_rng(9)
    A = dominant(grid_laplacian(40, 40), rng)
    lu = SparseLU(A)
    rhs = [rng.normal(size=A.shape[0]) for _ in range(8)]
    alone = [lu.solve(b) for b in rhs]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lu.solve, rhs))
    for x, y in zip(alone, together):
        np.testing.assert_array_equal(x, y)


def test_solves_beside_a_refactorisation_see_a_whole_factor():
    # one thread refactorises the same object with A and B in turn while others
    # solve with it: every solution is the one of A's factor or of B's, never
    # of a factor half rewritten (nor an error from one caught unfactored)
    rng = np.random.default_rng(12)
    L = grid_laplacian(40, 40)
    A = (5.0 * sp.identity(1600) - L).tocsr()
    B = (9.0 * sp.identity(1600) - L).tocsr()
    b = rng.normal(size=1600)
    lu = SparseLU(B)
    x_b = lu.solve(b)
    lu.factorize(A)
    x_a = lu.solve(b)
    done = threading.Event()

    def solve_until_done():
        seen = []
        while not done.is_set():
            seen.append(lu.solve(b))
        return seen

    with ThreadPoolExecutor(3) as pool:
        solvers = [pool.submit(solve_until_done) for _ in range(3)]
        try:
            for k in range(100):
                lu.factorize(B if k % 2 == 0 else A)
        finally:
            done.set()
        solutions = [x for f in solvers for x in f.result()]
    # the same factor code on the same matrix gives the same bits
    for x in solutions:
        assert np.array_equal(x, x_a) or np.array_equal(x, x_b)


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


def singular_cases():
    yield "equal rows", sp.csr_matrix([[1.0, 1.0], [1.0, 1.0]])
    yield "zero", sp.csr_matrix([[0.0]])
    yield "tridiagonal of rank 2", sp.csr_matrix([[1.0, 2.0, 0.0], [2.0, 4.0, 0.0], [0.0, 1.0, 0.0]])
    grid = (grid_laplacian(12, 12) - 5 * sp.identity(144)).tolil()
    grid[:, 60] = 0.0
    yield "grid with a zero column", grid.tocsr()


SINGULAR = list(singular_cases())


@pytest.mark.parametrize("name, A", SINGULAR, ids=[c[0] for c in SINGULAR])
def test_singular_matrices_are_refused(name, A):
    with pytest.raises(RuntimeError, match=re.escape("Factor is exactly singular")):
        SparseLU(A)


def test_nested_dissection_keeps_the_factor_small():
    # a 60 x 60 grid: the band of the natural order holds about 2 * 60 entries a row
    # (432,000); the dissected factor, small supernodes merged, about 165,000
    A = dominant(grid_laplacian(60, 60), np.random.default_rng(4))
    n = A.shape[0]
    lu = SparseLU(A)
    assert lu.factor_nonzeros < 0.4 * (2 * 60 * n)
