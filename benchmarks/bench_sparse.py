"""The shared sparse direct solver beside SciPy's splu, on 2-D conduction grids.

The system is the implicit conduction step of a k x k grid (5-point operator,
conductances varying from cell to cell, unsymmetric by the capacity scaling of
each row): A = I + dt * C^-1 K.  Each form analyses, factorises and solves once
(the work of a step whose properties changed); SciPy's splu runs with its
default column order.  A second table gives the same pattern with random
values, its rows and columns in two unrelated random orders: far from
dominant, rows must be exchanged and pivots delayed, and the pattern is far
from symmetric until the rows are matched to the columns.  That is the case
splu's column ordering is made for; ours orders the symmetric pattern.

The solver lives in the test-only module velanor._linalg: build it with
`make install` (the development installation), not from the published wheel.
"""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from timing import best_of, report

from velanor._linalg import SparseLU

SIZES = (100, 200, 300)
REPEAT = 5


def conduction_step(k: int, rng: np.random.Generator) -> sp.csr_matrix:
    n = k * k
    idx = np.arange(n).reshape(k, k)
    g_x = rng.uniform(0.5, 2.0, (k, k - 1))  # conductance between horizontal neighbours
    g_y = rng.uniform(0.5, 2.0, (k - 1, k))
    rows = np.concatenate([idx[:, :-1].ravel(), idx[:, 1:].ravel(), idx[:-1, :].ravel(), idx[1:, :].ravel()])
    cols = np.concatenate([idx[:, 1:].ravel(), idx[:, :-1].ravel(), idx[1:, :].ravel(), idx[:-1, :].ravel()])
    g = np.concatenate([g_x.ravel(), g_x.ravel(), g_y.ravel(), g_y.ravel()])
    K = sp.csr_matrix((-g, (rows, cols)), shape=(n, n))
    K = K - sp.diags(np.asarray(K.sum(axis=1)).ravel())
    capacity = rng.uniform(0.5, 4.0, n)
    return (sp.identity(n) + 0.8 * sp.diags(1.0 / capacity) @ K).tocsr()


def scrambled(A: sp.csr_matrix, rng: np.random.Generator) -> sp.csr_matrix:
    n = A.shape[0]
    B = A.copy()
    B.data = rng.normal(size=B.nnz)
    return B[rng.permutation(n)][:, rng.permutation(n)].tocsr()


def velanor_solve(A: sp.csr_matrix, b: np.ndarray) -> np.ndarray:
    return SparseLU(A).solve(b)


def scipy_solve(A: sp.csc_matrix, b: np.ndarray) -> np.ndarray:
    return spla.splu(A).solve(b)


def main() -> None:
    rng = np.random.default_rng(1)
    for label, scramble in (("conduction step", False), ("permuted, not dominant", True)):
        for k in SIZES:
            A = conduction_step(k, rng)
            if scramble:
                A = scrambled(A, rng)
            b = rng.normal(size=A.shape[0])
            A_csc = A.tocsc()
            t_v, x_v = best_of(lambda: velanor_solve(A, b), REPEAT)
            t_p, x_p = best_of(lambda: scipy_solve(A_csc, b), REPEAT)
            # a stable factorisation leaves a residual of a few units of roundoff of |A| |x| (some 1e-16 for
            # the conduction step, 1e-15 where pivots grow); 1e-10 only catches a wrong answer
            scale = abs(A).sum(axis=1).max() * abs(x_p).max()
            for x in (x_v, x_p):
                assert abs(A @ x - b).max() < 1e-10 * scale, "residual"
            report(f"{label}, {k} x {k} grid", t_v, t_p)


if __name__ == "__main__":
    main()
