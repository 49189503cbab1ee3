// Sparse direct solution for large grid systems, free of binding types.
//
// SparseLU factorises a square sparse matrix as P A P^T = L U without row
// exchanges.  P is a fill-reducing nested-dissection order of the symmetric
// pattern of A + A^T; L and U share that pattern (the factor of a symmetric
// pattern), grouped into supernodes and computed by the multifrontal method:
// each supernode assembles a small dense front from the matrix entries and
// the update blocks of its children, eliminates its own columns and passes
// the rest up the elimination tree.  The analysis (ordering, tree, fronts,
// where every entry of A lands) depends on the pattern only, so a matrix
// whose values change while its pattern stays, as in time stepping, is
// refactorised without repeating it.
//
// Elimination without row exchanges is stable for matrices that are
// diagonally dominant by rows or by columns (growth of the entries is bounded
// by a factor of 2) and for symmetric positive definite ones; the implicit
// systems of conduction on a grid are of the first kind.  Other matrices
// belong to BandLU, which pivots; DirectSolver makes that choice.
//
// For the 5-point operator of a k x k grid, nested dissection keeps the
// factor at O(k^2 log k) entries and the work at O(k^3), against O(k^3) and
// O(k^4) for a band solver, whose band is about k wide.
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

// True when |a_ii| >= sum over j != i of |a_ij| for every row, or for every
// column (NaN entries make it false).
bool diagonally_dominant(const Csr& A);

class SparseLU {
public:
    SparseLU() = default;
    // analyse(A), then factorize(A).
    explicit SparseLU(const Csr& A);

    // The symbolic phase: ordering, elimination tree, supernodes and the
    // assembly maps, from the pattern of A alone.
    void analyse(const Csr& A);
    // The numeric phase for a matrix with the analysed pattern (ValueError
    // otherwise).  Throws velanor::RuntimeError("Factor is exactly singular")
    // when a pivot is exactly zero.
    void factorize(const Csr& A);
    // Solves A x = b in place (b has n values, overwritten with x).
    void solve(double* b) const;

    bool analysed() const { return analysed_; }
    // Same shape and same stored pattern as the analysed matrix.
    bool matches(const Csr& A) const;
    std::int64_t size() const { return n_; }
    // Entries stored for L and U together (the unit diagonal of L not counted).
    std::int64_t factor_nonzeros() const;
    std::int64_t supernodes() const { return static_cast<std::int64_t>(first_.size()) - 1; }

private:
    bool analysed_ = false;
    bool factored_ = false;
    std::int64_t n_ = 0;
    std::vector<std::int64_t> indptr_, indices_;  // the analysed pattern
    std::vector<std::int64_t> perm_;              // new -> old

    // Supernode s owns the columns first_[s] .. first_[s+1]-1; its front is
    // indexed by rows_[rows_ptr_[s] .. rows_ptr_[s+1]), its own columns first.
    std::vector<std::int64_t> first_, rows_ptr_, rows_;
    std::vector<std::int64_t> child_ptr_, children_;  // supernode children
    // Entry k of A is added at front offset entry_off_[k] of supernode
    // entry_snode_[k] (bucketed by supernode: entry_ptr_, entry_src_).
    std::vector<std::int64_t> entry_ptr_, entry_src_, entry_off_;
    // Position in the parent's front of each update row of a supernode.
    std::vector<std::int64_t> relind_ptr_, relind_;
    std::vector<std::int64_t> lu_ptr_;  // factor block of each supernode
    std::int64_t max_front_ = 0;

    // Numeric factor: per supernode the p x m block of U rows (unit-lower L11
    // below its diagonal) then the (m - p) x p block L21, row-major.
    std::vector<double> lu_;
    mutable std::vector<double> work_;
};

// A square system whose values change from one factorisation to the next:
// SparseLU, with its analysis kept while the pattern stays, when the matrix is
// diagonally dominant; BandLU (partial pivoting) otherwise.
class DirectSolver {
public:
    void factorize(const Csr& A);
    void solve(double* b) const;
    bool sparse() const { return use_sparse_; }

private:
    bool use_sparse_ = false;
    SparseLU sparse_;
    BandLU band_;
};

}  // namespace velanor::linalg
