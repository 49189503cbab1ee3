// Sparse direct solution of square systems, free of binding types.
//
// SparseLU is the one sparse direct solver of the package.  It factorises
// P_r A P_c = L U by the multifrontal method with threshold partial
// pivoting:
//
// - Analysis (from the pattern alone): when the diagonal has holes, rows
//   matched to columns first (a maximum transversal), so that the rows of a
//   system written in another order than its unknowns come back to their
//   unknowns; then a fill-reducing nested-dissection order of the symmetric
//   pattern of A + A^T, its elimination tree in
//   postorder, fundamental supernodes, and where every entry of A and every
//   update row of a supernode lands in a front.
// - Factorisation: each supernode assembles a dense front from the entries of
//   A and the contribution blocks of its children and eliminates its fully
//   summed columns.  Each row is first scaled by a power of two that brings
//   its largest entry into [0.5, 1) (exact: it rounds nothing).  A pivot is
//   taken from the fully summed rows when its magnitude is at least
//   kPivotThreshold times the largest entry of its column in the front (the diagonal entry is preferred when it passes);
//   a column with no acceptable pivot is delayed: its row and column are
//   passed to the parent's front, where more rows are fully summed.  At the
//   root of the tree every row is fully summed, so a column that still finds
//   no pivot there means the matrix is singular.
//
// For matrices diagonally dominant by columns, and for most conduction
// operators, the diagonal always passes and no row is exchanged.  For the
// 5-point operator of a k x k grid, nested dissection keeps the factor at
// O(k^2 log k) entries and the work at O(k^3).
//
// A tridiagonal pattern (the operators of 1-D grids) skips the analysis: it is
// eliminated in place with the same threshold rule (one row exchange with the
// row below at most, as LAPACK's gttrf does), in linear time.
//
// The analysis is kept while the pattern stays, so a matrix whose values
// change, as in time stepping, is refactorised without repeating it.  The
// numeric phases touch no Python object and solve() writes no member: a
// factor may be solved from several threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "velanor/linalg.hpp"

namespace velanor::linalg {

// Nested-dissection order of the symmetric pattern of A + A^T (every stored
// entry counts, explicit zeros included): perm[new] = old.  Each connected
// part is split by a level of a breadth-first level structure rooted at a
// pseudo-peripheral node (the level that halves the part), the two sides are
// ordered recursively and the separator is numbered after them.
std::vector<std::int64_t> nested_dissection_order(const Csr& A);

class SparseLU {
public:
    // A pivot must be at least this fraction of the largest entry of its
    // column among the rows still to be eliminated.
    static constexpr double kPivotThreshold = 0.1;

    SparseLU() = default;
    // analyse(A), then factorize(A).
    explicit SparseLU(const Csr& A);

    // The symbolic phase from the pattern of the square matrix A (ValueError
    // when it is not square).
    void analyse(const Csr& A);
    // The numeric phase for a matrix with the analysed pattern (ValueError
    // otherwise).  Throws velanor::RuntimeError("Factor is exactly singular")
    // when some column has no nonzero pivot left.
    void factorize(const Csr& A);
    // Solves A x = b in place (b has n values, overwritten with x).
    void solve(double* b) const;

    bool analysed() const { return analysed_; }
    bool factored() const { return factored_; }
    // Same shape and same stored pattern as the analysed matrix.
    bool matches(const Csr& A) const;
    std::int64_t size() const { return n_; }
    // Entries stored for L and U together (the unit diagonal of L not counted).
    std::int64_t factor_nonzeros() const;
    // Supernodes of the analysis (0 for the tridiagonal form).
    std::int64_t supernodes() const { return tridiagonal_ ? 0 : static_cast<std::int64_t>(first_.size()) - 1; }
    // Of the last factorisation: pivots taken from another row than the
    // diagonal one, and columns delayed to a parent's front (each time).
    std::int64_t row_exchanges() const { return row_exchanges_; }
    std::int64_t delayed_pivots() const { return delayed_; }

private:
    bool analysed_ = false;
    bool factored_ = false;
    std::int64_t n_ = 0;
    std::vector<std::int64_t> indptr_, indices_;  // the analysed pattern
    std::int64_t row_exchanges_ = 0, delayed_ = 0;
    std::vector<double> row_scale_;  // power of two per row (original order)

    // Tridiagonal form: sub-, main and super-diagonal, the second
    // super-diagonal filled by row exchanges, and the exchanges themselves.
    bool tridiagonal_ = false;
    std::vector<double> dl_, d_, du_, du2_;
    std::vector<char> swapped_;
    void factorize_tridiagonal(const Csr& A);
    void solve_tridiagonal(double* b) const;

    // Multifrontal form.  perm_[new] = old, for rows and columns alike before
    // any exchange; "slot" below means a position in that order.
    std::vector<std::int64_t> perm_;
    std::vector<std::int64_t> slot_row_;  // the row of A at each slot (rows may be matched to columns first)
    // Supernode s owns the columns first_[s] .. first_[s+1]-1; its static
    // front is indexed by rows_[rows_ptr_[s] .. rows_ptr_[s+1]), own columns
    // first.
    std::vector<std::int64_t> first_, rows_ptr_, rows_;
    std::vector<std::int64_t> parent_;                // supernode parent, -1 at a root
    void amalgamate(const std::vector<std::int64_t>& column_parent);
    std::vector<std::int64_t> child_ptr_, children_;  // supernode children
    // Entry k of A is added at (entry_row_[k], entry_col_[k]) of the static
    // front of its supernode (bucketed by supernode: entry_ptr_, entry_src_).
    std::vector<std::int64_t> entry_ptr_, entry_src_;
    std::vector<std::int32_t> entry_row_, entry_col_;
    // Position in the parent's static front of each update row of a supernode.
    std::vector<std::int64_t> relind_ptr_, relind_;

    // Numeric factor.  Front s has front_size_[s] rows and columns and
    // pivots_[s] pivots; its row slots are front_rows_ and its column slots
    // front_cols_ (from front_ptr_[s]), pivots first.  Its block of lu_ (from
    // lu_ptr_[s]) holds the pivots_ x front_size_ rows of U (unit-lower L11
    // below its diagonal), then the (front_size_ - pivots_) x pivots_ block L21,
    // row-major.
    std::vector<std::int64_t> front_size_, pivots_, front_ptr_, front_rows_, front_cols_, lu_ptr_;
    std::vector<double> lu_;
    std::int64_t max_front_ = 0;
};

// A square system whose values change from one factorisation to the next:
// SparseLU, analysed again only when the pattern changes.
class DirectSolver {
public:
    void factorize(const Csr& A);
    void solve(double* b) const { lu_.solve(b); }
    const SparseLU& factor() const { return lu_; }

private:
    SparseLU lu_;
};

}  // namespace velanor::linalg
