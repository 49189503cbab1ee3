#include "velanor/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <queue>

#include "velanor/errors.hpp"

namespace velanor::linalg {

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
    for (std::int64_t i = 0; i <= n; ++i) I.indptr[i] = i;
    for (std::int64_t i = 0; i < n; ++i) I.indices[i] = i;
    return I;
}

MatVec::MatVec(const Csr& A) {
    const std::int64_t n = A.n_rows;
    bool tri = A.n_rows == A.n_cols;
    for (std::int64_t i = 0; tri && i < n; ++i)
        for (std::int64_t p = A.indptr[i]; p < A.indptr[i + 1]; ++p)
            if (A.indices[p] < i - 1 || A.indices[p] > i + 1) { tri = false; break; }
    if (!tri) {
        csr_ = A;
        return;
    }
    tridiagonal_ = true;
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
    if (n == 1) {
        y[0] = diag_[0] * x[0];
        return;
    }
    y[0] = diag_[0] * x[0] + upper_[0] * x[1];
    for (std::int64_t i = 1; i < n - 1; ++i) y[i] = lower_[i] * x[i - 1] + diag_[i] * x[i] + upper_[i] * x[i + 1];
    y[n - 1] = lower_[n - 1] * x[n - 2] + diag_[n - 1] * x[n - 1];
}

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

Csr identity_plus(double s, const Csr& A) {
    return add_scaled(Csr::identity(A.n_rows), s, A);
}

namespace {

std::int64_t bandwidth(const Csr& A, const std::vector<std::int64_t>* inv, std::int64_t& kl, std::int64_t& ku) {
    kl = ku = 0;
    for (std::int64_t i = 0; i < A.n_rows; ++i) {
        const std::int64_t ii = inv ? (*inv)[i] : i;
        for (std::int64_t p = A.indptr[i]; p < A.indptr[i + 1]; ++p) {
            if (A.data[p] == 0.0) continue;
            const std::int64_t jj = inv ? (*inv)[A.indices[p]] : A.indices[p];
            kl = std::max(kl, ii - jj);
            ku = std::max(ku, jj - ii);
        }
    }
    return kl + ku;
}

}  // namespace

std::vector<std::int64_t> rcm_order(const Csr& A) {
    const std::int64_t n = A.n_rows;
    std::vector<std::vector<std::int64_t>> adj(n);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t p = A.indptr[i]; p < A.indptr[i + 1]; ++p) {
            const auto j = A.indices[p];
            if (j != i && A.data[p] != 0.0) {
                adj[i].push_back(j);
                adj[j].push_back(i);
            }
        }
    std::vector<std::int64_t> degree(n);
    for (std::int64_t i = 0; i < n; ++i) {
        auto& a = adj[i];
        std::sort(a.begin(), a.end());
        a.erase(std::unique(a.begin(), a.end()), a.end());
        degree[i] = static_cast<std::int64_t>(a.size());
    }
    for (auto& a : adj)
        std::stable_sort(a.begin(), a.end(), [&](auto x, auto y) { return degree[x] < degree[y]; });
    std::vector<char> seen(n, 0);
    std::vector<std::int64_t> order;
    order.reserve(n);
    std::vector<std::int64_t> by_degree(n);
    std::iota(by_degree.begin(), by_degree.end(), 0);
    std::stable_sort(by_degree.begin(), by_degree.end(), [&](auto x, auto y) { return degree[x] < degree[y]; });
    for (auto start : by_degree) {
        if (seen[start]) continue;
        std::queue<std::int64_t> q;
        q.push(start);
        seen[start] = 1;
        while (!q.empty()) {
            const auto v = q.front();
            q.pop();
            order.push_back(v);
            for (auto w : adj[v])
                if (!seen[w]) { seen[w] = 1; q.push(w); }
        }
    }
    std::reverse(order.begin(), order.end());
    return order;
}

bool BandLU::try_thomas(const Csr& A) {
    const std::int64_t n = n_;
    if (n < 2) return false;
    std::vector<double> lo(n, 0.0), di(n, 0.0), up(n, 0.0);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t p = A.indptr[i]; p < A.indptr[i + 1]; ++p) {
            const auto j = A.indices[p];
            if (j < i - 1 || j > i + 1) return false;
            (j < i ? lo : j > i ? up : di)[i] += A.data[p];
        }
    // Row diagonal dominance keeps elimination without pivoting stable.
    for (std::int64_t i = 0; i < n; ++i)
        if (!(std::abs(di[i]) >= std::abs(lo[i]) + std::abs(up[i]))) return false;
    t_lower_ = std::move(lo);
    t_upper_.assign(n, 0.0);
    t_inv_pivot_.assign(n, 0.0);
    double prev_upper = 0.0;  // U[i-1, i] scaled by the pivot of row i-1
    for (std::int64_t i = 0; i < n; ++i) {
        const double pivot = di[i] - (i > 0 ? t_lower_[i] * prev_upper : 0.0);
        if (pivot == 0.0) throw RuntimeError("Factor is exactly singular");
        t_inv_pivot_[i] = 1.0 / pivot;
        t_upper_[i] = up[i] * t_inv_pivot_[i];
        prev_upper = t_upper_[i];
    }
    thomas_ = true;
    return true;
}

BandLU::BandLU(const Csr& A) : n_(A.n_rows) {
    if (A.n_rows != A.n_cols) throw ValueError("matrix must be square");
    if (try_thomas(A)) return;
    std::int64_t kl = 0, ku = 0;
    const std::int64_t natural = bandwidth(A, nullptr, kl, ku);
    std::vector<std::int64_t> inv;
    if (natural > 4 && n_ > 8) {
        auto order = rcm_order(A);
        std::vector<std::int64_t> inv_try(n_);
        for (std::int64_t k = 0; k < n_; ++k) inv_try[order[k]] = k;
        std::int64_t kl2 = 0, ku2 = 0;
        if (bandwidth(A, &inv_try, kl2, ku2) < natural) {
            perm_ = std::move(order);
            inv = std::move(inv_try);
            kl = kl2;
            ku = ku2;
        }
    }
    kl_ = kl;
    ku_ = ku;
    width_ = 2 * kl_ + ku_ + 1;
    ab_.assign(static_cast<std::size_t>(n_ * width_), 0.0);
    for (std::int64_t i = 0; i < n_; ++i) {
        const std::int64_t ii = perm_.empty() ? i : inv[i];
        for (std::int64_t p = A.indptr[i]; p < A.indptr[i + 1]; ++p) {
            if (A.data[p] == 0.0) continue;
            const std::int64_t jj = perm_.empty() ? A.indices[p] : inv[A.indices[p]];
            at(ii, jj) += A.data[p];
        }
    }
    piv_.resize(n_);
    for (std::int64_t k = 0; k < n_; ++k) {
        const std::int64_t last_row = std::min(n_ - 1, k + kl_);
        const std::int64_t last_col = std::min(n_ - 1, k + kl_ + ku_);
        std::int64_t p = k;
        double best = std::abs(at(k, k));
        for (std::int64_t i = k + 1; i <= last_row; ++i) {
            const double v = std::abs(at(i, k));
            if (v > best) { best = v; p = i; }
        }
        piv_[k] = p;
        if (best == 0.0) throw RuntimeError("Factor is exactly singular");
        if (p != k)
            for (std::int64_t j = k; j <= last_col; ++j) std::swap(at(k, j), at(p, j));
        const double inv_pivot = 1.0 / at(k, k);
        for (std::int64_t i = k + 1; i <= last_row; ++i) {
            double& lik = at(i, k);
            if (lik == 0.0) continue;
            lik *= inv_pivot;
            const double l = lik;
            double* ri = &at(i, k + 1);
            const double* rk = &at(k, k + 1);
            const std::int64_t m = last_col - k;
            for (std::int64_t j = 0; j < m; ++j) ri[j] -= l * rk[j];
        }
    }
    if (!perm_.empty()) work_.resize(n_);
}

void BandLU::solve_natural(double* b) const {
    // forward: apply the row swaps and the unit lower factor
    for (std::int64_t k = 0; k < n_; ++k) {
        const std::int64_t p = piv_[k];
        if (p != k) std::swap(b[k], b[p]);
        const double bk = b[k];
        if (bk == 0.0) continue;
        const std::int64_t last_row = std::min(n_ - 1, k + kl_);
        for (std::int64_t i = k + 1; i <= last_row; ++i) b[i] -= at(i, k) * bk;
    }
    // backward: the upper factor, band kl + ku wide
    for (std::int64_t k = n_ - 1; k >= 0; --k) {
        const std::int64_t last_col = std::min(n_ - 1, k + kl_ + ku_);
        double s = b[k];
        const double* rk = ab_.data() + k * width_ + kl_;  // rk[d] is column k + d
        for (std::int64_t d = 1; d <= last_col - k; ++d) s -= rk[d] * b[k + d];
        b[k] = s / rk[0];
    }
}

void BandLU::solve(double* b) const {
    if (thomas_) {
        const std::int64_t n = n_;
        b[0] *= t_inv_pivot_[0];
        for (std::int64_t i = 1; i < n; ++i) b[i] = (b[i] - t_lower_[i] * b[i - 1]) * t_inv_pivot_[i];
        for (std::int64_t i = n - 2; i >= 0; --i) b[i] -= t_upper_[i] * b[i + 1];
        return;
    }
    if (perm_.empty()) {
        solve_natural(b);
        return;
    }
    for (std::int64_t k = 0; k < n_; ++k) work_[k] = b[perm_[k]];
    solve_natural(work_.data());
    for (std::int64_t k = 0; k < n_; ++k) b[perm_[k]] = work_[k];
}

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
        if (p != k)
            for (std::size_t j = 0; j < n; ++j) std::swap(a_[k * n + j], a_[p * n + j]);
        const double pivot = a_[k * n + k];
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
