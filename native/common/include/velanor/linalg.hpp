// Sparse matrices and direct solvers, free of binding types.
//
// Csr holds a matrix in compressed-sparse-row form (the form SciPy's CSR
// matrices use).  BandLU factorises a square matrix as a band: rows and
// columns are first put in reverse Cuthill-McKee order when that narrows the
// band, then Gaussian elimination with partial pivoting runs inside the band.
// For the tridiagonal and narrow-band operators of grid problems this is a
// linear-time factorisation and solve; for a full matrix it is plain dense LU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velanor::linalg {

struct Csr {
    std::int64_t n_rows = 0;
    std::int64_t n_cols = 0;
    std::vector<std::int64_t> indptr;   // n_rows + 1
    std::vector<std::int64_t> indices;  // column of each stored value
    std::vector<double> data;

    // y = A x (y has n_rows values, x has n_cols values; y may not alias x).
    void matvec(const double* x, double* y) const;
    // Row i of A applied to x.
    double row_dot(std::int64_t i, const double* x) const;
    // The N x N identity.
    static Csr identity(std::int64_t n);
};

// y = A x for a fixed matrix applied many times: kept as three diagonals when
// A is tridiagonal (the operators of 1-D grids), as CSR otherwise.
class MatVec {
public:
    MatVec() = default;
    explicit MatVec(const Csr& A);
    void apply(const double* x, double* y) const;

private:
    bool tridiagonal_ = false;
    Csr csr_;
    std::vector<double> lower_, diag_, upper_;
};

// A + s*B over the union of both patterns (same shape).
Csr add_scaled(const Csr& A, double s, const Csr& B);
// diag(d) * A.
Csr scale_rows(const Csr& A, const std::vector<double>& d);
// I + s*A for square A.
Csr identity_plus(double s, const Csr& A);

class BandLU {
public:
    BandLU() = default;
    // Factorises the square matrix A.  Throws velanor::RuntimeError
    // ("Factor is exactly singular") when a pivot is exactly zero.
    explicit BandLU(const Csr& A);
    // Solves A x = b in place (b has n values, overwritten with x).
    void solve(double* b) const;
    std::int64_t size() const { return n_; }
    std::int64_t lower_bandwidth() const { return kl_; }
    std::int64_t upper_bandwidth() const { return ku_; }

private:
    // Tridiagonal and diagonally dominant: elimination without pivoting
    // (the Thomas algorithm), with the multipliers and pivots kept.
    bool thomas_ = false;
    std::vector<double> t_lower_, t_upper_, t_inv_pivot_;
    bool try_thomas(const Csr& A);

    std::int64_t n_ = 0, kl_ = 0, ku_ = 0, width_ = 0;
    std::vector<double> ab_;             // row i holds columns i-kl .. i+kl+ku
    std::vector<std::int64_t> piv_;      // row swapped with row k at step k
    std::vector<std::int64_t> perm_;     // empty: natural order; else new -> old index
    mutable std::vector<double> work_;   // permuted right-hand side
    double& at(std::int64_t i, std::int64_t j) { return ab_[i * width_ + (j - i + kl_)]; }
    double at(std::int64_t i, std::int64_t j) const { return ab_[i * width_ + (j - i + kl_)]; }
    void solve_natural(double* b) const;
};

// Dense LU factorisation with partial pivoting of an n x n row-major matrix
// (the small systems of Newton iterations and normal equations).  An exactly
// zero pivot is kept: singular() then says so, and solving gives non-finite
// values.
class DenseLU {
public:
    DenseLU() = default;
    void factor(std::vector<double> a, std::size_t n);
    // Solves A x = b in place (n values).
    void solve(double* b) const;
    bool singular() const { return singular_; }
    std::size_t size() const { return n_; }
    // A^-1, row-major (meaningful only when not singular).
    std::vector<double> inverse() const;

private:
    std::size_t n_ = 0;
    std::vector<double> a_;
    std::vector<std::size_t> piv_;
    bool singular_ = false;
};

// Reverse Cuthill-McKee order of the symmetric pattern of A (+ A^T):
// perm[new] = old.
std::vector<std::int64_t> rcm_order(const Csr& A);

}  // namespace velanor::linalg
