/*
 * Sparse compressed-row products and sums, a matrix-vector product that takes a shortcut for
 * tridiagonal matrices, and a dense LU solver with partial pivoting. In the sparse type, row i
 * owns the entries from indptr[i] up to indptr[i + 1] in indices and data. The sparse helpers
 * return new matrices and leave their arguments alone. The LU object must be factored before it
 * can solve, and it keeps the factors and row swaps for repeated right-hand sides.
 */
#include "velanor/linalg.hpp"

#include <algorithm>
#include <cmath>

#include "velanor/errors.hpp"

namespace velanor::linalg {

// Needs y and x to be separate arrays, because y[i] is written while later rows still read x.
void Csr::matvec(const double* x, double* y) const {
    for (std::int64_t i = 0; i < n_rows; ++i) {
        double s = 0.0;
        for (std::int64_t p = indptr[i]; p < indptr[i + 1]; ++p) s += data[p] * x[indices[p]];
        y[i] = s;
    }
}

double Csr::row_dot(std::int64_t i, const double* x) const {
    double s = 0.0;
    for (std::int64_t p = indptr[i]; p < indptr[i + 1]; ++p) s += data[p] * x[indices[p]];
    return s;
}

Csr Csr::identity(std::int64_t n) {
    Csr I;
    I.n_rows = I.n_cols = n;
    I.indptr.resize(n + 1);
    I.indices.resize(n);
    I.data.assign(n, 1.0);
    // Runs to n inclusive, as the last entry closes the last row: n = 3 gives 0, 1, 2, 3.
    for (std::int64_t i = 0; i <= n; ++i) I.indptr[i] = i;
    for (std::int64_t i = 0; i < n; ++i) I.indices[i] = i;
    return I;
}

MatVec::MatVec(const Csr& A) {
    const std::int64_t n = A.n_rows;
    bool tri = A.n_rows == A.n_cols;
    // A single entry more than one column off the diagonal ends the scan, since tri is also tested
    // by the outer loop.
    for (std::int64_t i = 0; tri && i < n; ++i)
        for (std::int64_t p = A.indptr[i]; p < A.indptr[i + 1]; ++p)
            if (A.indices[p] < i - 1 || A.indices[p] > i + 1) { tri = false; break; }
    if (!tri) {
        csr_ = A;
        return;
    }
    tridiagonal_ = true;
    // Bands are indexed by row, so lower_[i] multiplies x[i - 1] and upper_[i] multiplies x[i +
    // 1]. Positions without an entry stay zero, and repeated entries add up.
    lower_.assign(n, 0.0);
    diag_.assign(n, 0.0);
    upper_.assign(n, 0.0);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t p = A.indptr[i]; p < A.indptr[i + 1]; ++p) {
            const auto j = A.indices[p];
            (j < i ? lower_ : j > i ? upper_ : diag_)[i] += A.data[p];
        }
}

void MatVec::apply(const double* x, double* y) const {
    if (!tridiagonal_) {
        csr_.matvec(x, y);
        return;
    }
    const std::int64_t n = static_cast<std::int64_t>(diag_.size());
    // A single row has no neighbour, and the first-row formula below would read x[1].
    if (n == 1) {
        y[0] = diag_[0] * x[0];
        return;
    }
    y[0] = diag_[0] * x[0] + upper_[0] * x[1];
    for (std::int64_t i = 1; i < n - 1; ++i) y[i] = lower_[i] * x[i - 1] + diag_[i] * x[i] + upper_[i] * x[i + 1];
    y[n - 1] = lower_[n - 1] * x[n - 2] + diag_[n - 1] * x[n - 1];
}

// Returns A + s B for matrices of equal shape. Row i gathers both operands in acc, then writes its
// columns in ascending order with duplicates merged. Entries that cancel to zero stay in the
// pattern.
Csr add_scaled(const Csr& A, double s, const Csr& B) {
    Csr C;
    C.n_rows = A.n_rows;
    C.n_cols = A.n_cols;
    C.indptr.assign(A.n_rows + 1, 0);
    std::vector<std::int64_t> mark(A.n_cols, -1);
    std::vector<double> acc(A.n_cols, 0.0);
    std::vector<std::int64_t> cols;
    for (std::int64_t i = 0; i < A.n_rows; ++i) {
        cols.clear();
        for (std::int64_t p = A.indptr[i]; p < A.indptr[i + 1]; ++p) {
            const auto j = A.indices[p];
            // mark[j] == i means column j was already met in this row, so acc is reset on first
            // use and needs no clearing between rows. Starting at -1 keeps row 0 from matching.
            if (mark[j] != i) { mark[j] = i; acc[j] = 0.0; cols.push_back(j); }
            acc[j] += A.data[p];
        }
        for (std::int64_t p = B.indptr[i]; p < B.indptr[i + 1]; ++p) {
            const auto j = B.indices[p];
            if (mark[j] != i) { mark[j] = i; acc[j] = 0.0; cols.push_back(j); }
            acc[j] += s * B.data[p];
        }
        std::sort(cols.begin(), cols.end());
        for (auto j : cols) {
            C.indices.push_back(j);
            C.data.push_back(acc[j]);
        }
        C.indptr[i + 1] = static_cast<std::int64_t>(C.indices.size());
    }
    return C;
}

Csr scale_rows(const Csr& A, const std::vector<double>& d) {
    Csr C = A;
    for (std::int64_t i = 0; i < A.n_rows; ++i)
        for (std::int64_t p = A.indptr[i]; p < A.indptr[i + 1]; ++p) C.data[p] *= d[i];
    return C;
}

// The identity contributes a stored diagonal entry in each row, even where A has none. A must be
// square.
Csr identity_plus(double s, const Csr& A) {
    return add_scaled(Csr::identity(A.n_rows), s, A);
}

// Overwrites the row-major copy with U on and above the diagonal and the multipliers of L below
// it; L's unit diagonal is not stored.
void DenseLU::factor(std::vector<double> a, std::size_t n) {
    n_ = n;
    a_ = std::move(a);
    piv_.resize(n);
    singular_ = false;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double best = std::fabs(a_[k * n + k]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const double v = std::fabs(a_[i * n + k]);
            if (v > best) {
                best = v;
                p = i;
            }
        }
        piv_[k] = p;
        // Swapping whole rows moves the earlier multipliers too, which lets solve apply all swaps
        // to b before substituting.
        if (p != k)
            for (std::size_t j = 0; j < n; ++j) std::swap(a_[k * n + j], a_[p * n + j]);
        const double pivot = a_[k * n + k];
        // The largest candidate is zero, so nothing is left to eliminate in this column.
        if (pivot == 0.0) {
            singular_ = true;
            continue;
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            const double l = a_[i * n + k] / pivot;
            a_[i * n + k] = l;
            if (l != 0.0)
                for (std::size_t j = k + 1; j < n; ++j) a_[i * n + j] -= l * a_[k * n + j];
        }
    }
}

// Replaces b by the solution: swaps, forward substitution with L, then back substitution with U.
// The division needs nonzero pivots.
void DenseLU::solve(double* b) const {
    const std::size_t n = n_;
    for (std::size_t k = 0; k < n; ++k)
        if (piv_[k] != k) std::swap(b[k], b[piv_[k]]);
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) b[i] -= a_[i * n + j] * b[j];
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = i + 1; j < n; ++j) b[i] -= a_[i * n + j] * b[j];
        b[i] /= a_[i * n + i];
    }
}

std::vector<double> DenseLU::inverse() const {
    const std::size_t n = n_;
    std::vector<double> inv(n * n, 0.0), col(n);
    for (std::size_t c = 0; c < n; ++c) {
        std::fill(col.begin(), col.end(), 0.0);
        col[c] = 1.0;
        solve(col.data());
        for (std::size_t r = 0; r < n; ++r) inv[r * n + c] = col[r];
    }
    return inv;
}

}  // namespace velanor::linalg
