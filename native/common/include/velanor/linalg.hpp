// Sparse matrices and small dense systems, free of binding types.
//
// Csr holds a matrix in compressed-sparse-row form (the form SciPy's CSR
// matrices use).  Sparse systems are solved by SparseLU (sparse_lu.hpp);
// DenseLU solves the small dense systems of Newton iterations.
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

}  // namespace velanor::linalg
