#include "velanor/sparse_lu.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "velanor/errors.hpp"

namespace velanor::linalg {

namespace {

using Index = std::int64_t;

// The adjacency of the symmetric pattern of A + A^T without the diagonal.
struct Graph {
    Index n = 0;
    std::vector<Index> ptr, adj;
    Index degree(Index v) const { return ptr[v + 1] - ptr[v]; }
};

Graph symmetric_graph(const Csr& A) {
    Graph g;
    g.n = A.n_rows;
    std::vector<Index> count(g.n + 1, 0);
    for (Index i = 0; i < g.n; ++i)
        for (Index p = A.indptr[i]; p < A.indptr[i + 1]; ++p) {
            const Index j = A.indices[p];
            if (j == i) continue;
            ++count[i + 1];
            ++count[j + 1];
        }
    std::vector<Index> ptr(g.n + 1, 0);
    for (Index i = 0; i < g.n; ++i) ptr[i + 1] = ptr[i] + count[i + 1];
    std::vector<Index> adj(static_cast<std::size_t>(ptr[g.n]));
    std::vector<Index> fill(ptr.begin(), ptr.end() - 1);
    for (Index i = 0; i < g.n; ++i)
        for (Index p = A.indptr[i]; p < A.indptr[i + 1]; ++p) {
            const Index j = A.indices[p];
            if (j == i) continue;
            adj[fill[i]++] = j;
            adj[fill[j]++] = i;
        }
    // sort and drop repeated neighbours
    g.ptr.assign(g.n + 1, 0);
    g.adj.reserve(adj.size());
    for (Index i = 0; i < g.n; ++i) {
        auto b = adj.begin() + ptr[i], e = adj.begin() + ptr[i + 1];
        std::sort(b, e);
        e = std::unique(b, e);
        g.adj.insert(g.adj.end(), b, e);
        g.ptr[i + 1] = static_cast<Index>(g.adj.size());
    }
    return g;
}

// Nested dissection by level-structure separators.
class Dissector {
public:
    explicit Dissector(const Graph& g) : g_(g), part_(g.n, 0), level_(g.n, -1) { order_.reserve(g.n); }

    std::vector<Index> run() {
        std::vector<Index> all(g_.n);
        std::iota(all.begin(), all.end(), 0);
        dissect(std::move(all), 0);
        return std::move(order_);
    }

private:
    // Parts at or below this size are numbered as they stand.
    static constexpr std::size_t kLeaf = 8;
    static constexpr Index kSeparator = -1;

    const Graph& g_;
    std::vector<Index> part_;   // part each node belongs to; kSeparator once numbered
    std::vector<Index> level_;  // scratch: BFS level, -1 unvisited
    std::vector<Index> order_;
    Index next_part_ = 0;

    Index subset_degree(Index v, Index id) const {
        Index d = 0;
        for (Index p = g_.ptr[v]; p < g_.ptr[v + 1]; ++p) d += part_[g_.adj[p]] == id;
        return d;
    }

    // Breadth-first levels from root within part id; returns the visit order,
    // with level_ set for the nodes reached.
    std::vector<Index> bfs(Index root, Index id, const std::vector<Index>& nodes) {
        for (Index v : nodes) level_[v] = -1;
        std::vector<Index> seen;
        seen.reserve(nodes.size());
        seen.push_back(root);
        level_[root] = 0;
        for (std::size_t head = 0; head < seen.size(); ++head) {
            const Index v = seen[head];
            for (Index p = g_.ptr[v]; p < g_.ptr[v + 1]; ++p) {
                const Index w = g_.adj[p];
                if (part_[w] == id && level_[w] < 0) {
                    level_[w] = level_[v] + 1;
                    seen.push_back(w);
                }
            }
        }
        return seen;
    }

    void dissect(std::vector<Index> nodes, Index id) {
        if (nodes.size() <= kLeaf) {
            for (Index v : nodes) part_[v] = kSeparator;
            order_.insert(order_.end(), nodes.begin(), nodes.end());
            return;
        }
        // The root of smallest degree; then the George-Liu search for a
        // pseudo-peripheral node: restart from the narrowest node of the last
        // level while the level structure grows deeper.
        Index root = nodes[0], best_degree = subset_degree(root, id);
        for (Index v : nodes) {
            const Index d = subset_degree(v, id);
            if (d < best_degree) { best_degree = d; root = v; }
        }
        std::vector<Index> seen = bfs(root, id, nodes);
        if (seen.size() < nodes.size()) {
            split_components(nodes, id);
            return;
        }
        for (int pass = 0; pass < 8; ++pass) {
            const Index depth = level_[seen.back()];
            Index cand = seen.back(), cand_degree = subset_degree(cand, id);
            for (auto it = seen.rbegin(); it != seen.rend() && level_[*it] == depth; ++it) {
                const Index d = subset_degree(*it, id);
                if (d < cand_degree) { cand_degree = d; cand = *it; }
            }
            std::vector<Index> again = bfs(cand, id, nodes);
            if (level_[again.back()] <= depth) {
                seen = bfs(root, id, nodes);
                break;
            }
            root = cand;
            seen = std::move(again);
        }
        const Index depth = level_[seen.back()];
        if (depth < 2) {  // no level separates anything: a near-clique
            for (Index v : nodes) part_[v] = kSeparator;
            order_.insert(order_.end(), seen.begin(), seen.end());
            return;
        }
        // The separator: the level where the count of nodes passes one half.
        std::vector<Index> width(depth + 1, 0);
        for (Index v : seen) ++width[level_[v]];
        Index sep = 1, below = width[0];
        while (sep < depth - 1 && 2 * (below + width[sep]) < static_cast<Index>(nodes.size())) below += width[sep++];

        const Index low = ++next_part_, high = ++next_part_;
        std::vector<Index> lower, upper, separator;
        for (Index v : seen) {
            const Index l = level_[v];
            if (l < sep) lower.push_back(v);
            else if (l > sep) upper.push_back(v);
        }
        for (Index v : seen) {
            if (level_[v] != sep) continue;
            // a separator node with no neighbour above the separator joins the lower side
            bool touches_upper = false;
            for (Index p = g_.ptr[v]; p < g_.ptr[v + 1] && !touches_upper; ++p) {
                const Index w = g_.adj[p];
                touches_upper = part_[w] == id && level_[w] == sep + 1;
            }
            (touches_upper ? separator : lower).push_back(v);
        }
        for (Index v : lower) part_[v] = low;
        for (Index v : upper) part_[v] = high;
        for (Index v : separator) part_[v] = kSeparator;
        dissect(std::move(lower), low);
        dissect(std::move(upper), high);
        order_.insert(order_.end(), separator.begin(), separator.end());
    }

    void split_components(const std::vector<Index>& nodes, Index id) {
        std::vector<std::vector<Index>> parts;
        std::vector<Index> ids;
        for (Index v : nodes) level_[v] = -1;
        for (Index start : nodes) {
            if (part_[start] != id) continue;
            const Index comp = ++next_part_;
            std::vector<Index> members{start};
            part_[start] = comp;
            for (std::size_t head = 0; head < members.size(); ++head) {
                const Index v = members[head];
                for (Index p = g_.ptr[v]; p < g_.ptr[v + 1]; ++p) {
                    const Index w = g_.adj[p];
                    if (part_[w] == id) {
                        part_[w] = comp;
                        members.push_back(w);
                    }
                }
            }
            parts.push_back(std::move(members));
            ids.push_back(comp);
        }
        for (std::size_t k = 0; k < parts.size(); ++k) dissect(std::move(parts[k]), ids[k]);
    }
};

// Elimination tree of the symmetric pattern under the order perm (Liu's
// algorithm with path compression): parent[k] = -1 at a root.
std::vector<Index> elimination_tree(const Graph& g, const std::vector<Index>& perm, const std::vector<Index>& inv) {
    const Index n = g.n;
    std::vector<Index> parent(n, -1), ancestor(n, -1);
    for (Index k = 0; k < n; ++k) {
        const Index v = perm[k];
        for (Index p = g.ptr[v]; p < g.ptr[v + 1]; ++p) {
            Index r = inv[g.adj[p]];
            if (r >= k) continue;
            while (ancestor[r] != -1 && ancestor[r] != k) {
                const Index next = ancestor[r];
                ancestor[r] = k;
                r = next;
            }
            if (ancestor[r] == -1) {
                ancestor[r] = k;
                parent[r] = k;
            }
        }
    }
    return parent;
}

// Postorder of a forest given by parent pointers (children in index order).
std::vector<Index> postorder(const std::vector<Index>& parent) {
    const Index n = static_cast<Index>(parent.size());
    std::vector<Index> head(n, -1), next(n, -1);
    for (Index j = n - 1; j >= 0; --j)
        if (parent[j] >= 0) {
            next[j] = head[parent[j]];
            head[parent[j]] = j;
        }
    std::vector<Index> post;
    post.reserve(n);
    std::vector<Index> stack;
    for (Index root = 0; root < n; ++root) {
        if (parent[root] != -1) continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const Index v = stack.back();
            if (head[v] != -1) {
                const Index c = head[v];
                head[v] = next[c];
                stack.push_back(c);
            } else {
                stack.pop_back();
                post.push_back(v);
            }
        }
    }
    return post;
}

std::vector<Index> inverse(const std::vector<Index>& perm) {
    std::vector<Index> inv(perm.size());
    for (std::size_t k = 0; k < perm.size(); ++k) inv[perm[k]] = static_cast<Index>(k);
    return inv;
}

}  // namespace

std::vector<std::int64_t> nested_dissection_order(const Csr& A) {
    if (A.n_rows != A.n_cols) throw ValueError("matrix must be square");
    const Graph g = symmetric_graph(A);
    return Dissector(g).run();
}

bool diagonally_dominant(const Csr& A) {
    if (A.n_rows != A.n_cols) return false;
    const Index n = A.n_rows;
    std::vector<double> diag(n, 0.0), row_off(n, 0.0), col_off(n, 0.0);
    for (Index i = 0; i < n; ++i)
        for (Index p = A.indptr[i]; p < A.indptr[i + 1]; ++p) {
            const Index j = A.indices[p];
            const double a = std::abs(A.data[p]);
            if (j == i) {
                diag[i] += A.data[p];
            } else {
                row_off[i] += a;
                col_off[j] += a;
            }
        }
    bool by_rows = true, by_cols = true;
    for (Index i = 0; i < n; ++i) {
        const double d = std::abs(diag[i]);
        by_rows = by_rows && d >= row_off[i];
        by_cols = by_cols && d >= col_off[i];
    }
    return by_rows || by_cols;
}

SparseLU::SparseLU(const Csr& A) {
    analyse(A);
    factorize(A);
}

bool SparseLU::matches(const Csr& A) const {
    return analysed_ && A.n_rows == n_ && A.n_cols == n_ && A.indptr == indptr_ && A.indices == indices_;
}

std::int64_t SparseLU::factor_nonzeros() const {
    Index total = 0;
    for (std::size_t s = 0; s + 1 < first_.size(); ++s) {
        const Index p = first_[s + 1] - first_[s];
        const Index m = rows_ptr_[s + 1] - rows_ptr_[s];
        total += p * p + 2 * p * (m - p);  // the dense diagonal block and both off-diagonal blocks
    }
    return total - n_;
}

void SparseLU::analyse(const Csr& A) {
    if (A.n_rows != A.n_cols) throw ValueError("matrix must be square");
    analysed_ = factored_ = false;
    n_ = A.n_rows;
    indptr_ = A.indptr;
    indices_ = A.indices;
    const Index n = n_;
    const Graph g = symmetric_graph(A);

    // Ordering, then a postorder of its elimination tree (same fill, and the
    // chains of the tree become runs of consecutive columns).
    std::vector<Index> perm = Dissector(g).run();
    {
        const std::vector<Index> parent0 = elimination_tree(g, perm, inverse(perm));
        const std::vector<Index> post = postorder(parent0);
        std::vector<Index> p2(n);
        for (Index k = 0; k < n; ++k) p2[k] = perm[post[k]];
        perm.swap(p2);
    }
    const std::vector<Index> inv = inverse(perm);
    const std::vector<Index> parent = elimination_tree(g, perm, inv);

    // Row structure below the diagonal of every column of L: the column's own
    // entries and its children's structures.
    std::vector<Index> child_head(n, -1), child_next(n, -1), n_children(n, 0);
    for (Index j = n - 1; j >= 0; --j)
        if (parent[j] >= 0) {
            child_next[j] = child_head[parent[j]];
            child_head[parent[j]] = j;
            ++n_children[parent[j]];
        }
    std::vector<std::vector<Index>> structure(n);
    std::vector<Index> mark(n, -1);
    for (Index j = 0; j < n; ++j) {
        std::vector<Index>& s = structure[j];
        mark[j] = j;
        const Index v = perm[j];
        for (Index p = g.ptr[v]; p < g.ptr[v + 1]; ++p) {
            const Index i = inv[g.adj[p]];
            if (i > j && mark[i] != j) { mark[i] = j; s.push_back(i); }
        }
        for (Index c = child_head[j]; c != -1; c = child_next[c]) {
            for (Index i : structure[c])
                if (mark[i] != j) { mark[i] = j; s.push_back(i); }
        }
        std::sort(s.begin(), s.end());
    }

    // Fundamental supernodes: column j joins j - 1 when it is j - 1's parent,
    // its only child, and its structure is that of j - 1 less j itself.
    first_.clear();
    for (Index j = 0; j < n; ++j) {
        const bool joins = j > 0 && parent[j - 1] == j && n_children[j] == 1 &&
                           structure[j - 1].size() == structure[j].size() + 1;
        if (!joins) first_.push_back(j);
    }
    first_.push_back(n);
    const Index ns = static_cast<Index>(first_.size()) - 1;
    std::vector<Index> snode_of(n);
    for (Index s = 0; s < ns; ++s)
        for (Index j = first_[s]; j < first_[s + 1]; ++j) snode_of[j] = s;

    rows_ptr_.assign(ns + 1, 0);
    rows_.clear();
    max_front_ = 0;
    std::vector<Index> sparent(ns, -1);
    for (Index s = 0; s < ns; ++s) {
        const Index f = first_[s], l = first_[s + 1] - 1;
        for (Index j = f; j <= l; ++j) rows_.push_back(j);
        rows_.insert(rows_.end(), structure[l].begin(), structure[l].end());
        rows_ptr_[s + 1] = static_cast<Index>(rows_.size());
        max_front_ = std::max(max_front_, rows_ptr_[s + 1] - rows_ptr_[s]);
        if (parent[l] >= 0) sparent[s] = snode_of[parent[l]];
        std::vector<Index>().swap(structure[f]);
    }
    structure.clear();
    structure.shrink_to_fit();

    child_ptr_.assign(ns + 1, 0);
    for (Index s = 0; s < ns; ++s)
        if (sparent[s] >= 0) ++child_ptr_[sparent[s] + 1];
    for (Index s = 0; s < ns; ++s) child_ptr_[s + 1] += child_ptr_[s];
    children_.assign(child_ptr_[ns], 0);
    {
        std::vector<Index> fill(child_ptr_.begin(), child_ptr_.end() - 1);
        for (Index s = 0; s < ns; ++s)
            if (sparent[s] >= 0) children_[fill[sparent[s]]++] = s;
    }

    // Position of a row within a supernode's front.
    auto position = [&](Index s, Index row) -> Index {
        const Index f = first_[s], p = first_[s + 1] - f;
        if (row < f + p) return row - f;
        const auto b = rows_.begin() + rows_ptr_[s] + p, e = rows_.begin() + rows_ptr_[s + 1];
        const auto it = std::lower_bound(b, e, row);
        if (it == e || *it != row) throw RuntimeError("sparse factor analysis: row missing from its front");
        return p + (it - b);
    };

    // Where each stored entry of A is assembled: the front of the supernode
    // holding the smaller of its row and column.
    const Index nnz = A.indptr[n];
    std::vector<Index> entry_snode(nnz), entry_off(nnz);
    entry_ptr_.assign(ns + 1, 0);
    for (Index r = 0; r < n; ++r)
        for (Index p = A.indptr[r]; p < A.indptr[r + 1]; ++p) {
            const Index R = inv[r], C = inv[A.indices[p]];
            const Index s = snode_of[std::min(R, C)];
            const Index m = rows_ptr_[s + 1] - rows_ptr_[s];
            entry_snode[p] = s;
            entry_off[p] = position(s, R) * m + position(s, C);
            ++entry_ptr_[s + 1];
        }
    for (Index s = 0; s < ns; ++s) entry_ptr_[s + 1] += entry_ptr_[s];
    entry_src_.assign(nnz, 0);
    entry_off_.assign(nnz, 0);
    {
        std::vector<Index> fill(entry_ptr_.begin(), entry_ptr_.end() - 1);
        for (Index p = 0; p < nnz; ++p) {
            const Index k = fill[entry_snode[p]]++;
            entry_src_[k] = p;
            entry_off_[k] = entry_off[p];
        }
    }

    // Where each update row of a supernode lands in its parent's front.
    relind_ptr_.assign(ns + 1, 0);
    relind_.clear();
    for (Index s = 0; s < ns; ++s) {
        const Index p = first_[s + 1] - first_[s];
        if (sparent[s] >= 0)
            for (Index k = rows_ptr_[s] + p; k < rows_ptr_[s + 1]; ++k) relind_.push_back(position(sparent[s], rows_[k]));
        relind_ptr_[s + 1] = static_cast<Index>(relind_.size());
    }

    lu_ptr_.assign(ns + 1, 0);
    for (Index s = 0; s < ns; ++s) {
        const Index p = first_[s + 1] - first_[s];
        const Index m = rows_ptr_[s + 1] - rows_ptr_[s];
        lu_ptr_[s + 1] = lu_ptr_[s] + p * m + (m - p) * p;
    }
    perm_ = perm;
    work_.assign(n, 0.0);
    analysed_ = true;
}

void SparseLU::factorize(const Csr& A) {
    if (!matches(A)) throw ValueError("matrix pattern differs from the analysed one");
    factored_ = false;
    const Index ns = static_cast<Index>(first_.size()) - 1;
    lu_.assign(static_cast<std::size_t>(lu_ptr_[ns]), 0.0);
    std::vector<double> front(static_cast<std::size_t>(max_front_ * max_front_));
    std::vector<std::vector<double>> update(ns);
    for (Index s = 0; s < ns; ++s) {
        const Index p = first_[s + 1] - first_[s];
        const Index m = rows_ptr_[s + 1] - rows_ptr_[s];
        double* F = front.data();
        std::fill(F, F + m * m, 0.0);
        for (Index k = entry_ptr_[s]; k < entry_ptr_[s + 1]; ++k) F[entry_off_[k]] += A.data[entry_src_[k]];
        // extend-add the children's update blocks
        for (Index q = child_ptr_[s]; q < child_ptr_[s + 1]; ++q) {
            const Index c = children_[q];
            const Index mc = relind_ptr_[c + 1] - relind_ptr_[c];
            const Index* rel = relind_.data() + relind_ptr_[c];
            const double* C = update[c].data();
            for (Index a = 0; a < mc; ++a) {
                double* Fr = F + rel[a] * m;
                const double* Cr = C + a * mc;
                for (Index b = 0; b < mc; ++b) Fr[rel[b]] += Cr[b];
            }
            std::vector<double>().swap(update[c]);
        }
        // eliminate the supernode's own columns (no row exchanges)
        for (Index k = 0; k < p; ++k) {
            const double* Fk = F + k * m;
            const double pivot = Fk[k];
            if (pivot == 0.0) throw RuntimeError("Factor is exactly singular");
            const double inv_pivot = 1.0 / pivot;
            for (Index i = k + 1; i < m; ++i) {
                double* Fi = F + i * m;
                if (Fi[k] == 0.0) continue;
                const double l = Fi[k] * inv_pivot;
                Fi[k] = l;
                for (Index j = k + 1; j < m; ++j) Fi[j] -= l * Fk[j];
            }
        }
        double* out = lu_.data() + lu_ptr_[s];
        std::copy(F, F + p * m, out);
        out += p * m;
        for (Index i = p; i < m; ++i) std::copy(F + i * m, F + i * m + p, out + (i - p) * p);
        if (m > p) {
            std::vector<double>& U = update[s];
            U.resize(static_cast<std::size_t>((m - p) * (m - p)));
            for (Index i = p; i < m; ++i) std::copy(F + i * m + p, F + i * m + m, U.data() + (i - p) * (m - p));
        }
    }
    factored_ = true;
}

void SparseLU::solve(double* b) const {
    if (!factored_) throw RuntimeError("SparseLU::solve called before factorize");
    const Index n = n_;
    const Index ns = static_cast<Index>(first_.size()) - 1;
    double* x = work_.data();
    for (Index k = 0; k < n; ++k) x[k] = b[perm_[k]];
    // forward: L y = P b
    for (Index s = 0; s < ns; ++s) {
        const Index f = first_[s], p = first_[s + 1] - f;
        const Index m = rows_ptr_[s + 1] - rows_ptr_[s];
        const double* U = lu_.data() + lu_ptr_[s];
        const double* L21 = U + p * m;
        const Index* rows = rows_.data() + rows_ptr_[s];
        double* xs = x + f;
        for (Index i = 1; i < p; ++i) {
            const double* Ui = U + i * m;
            double acc = xs[i];
            for (Index k = 0; k < i; ++k) acc -= Ui[k] * xs[k];
            xs[i] = acc;
        }
        for (Index r = 0; r < m - p; ++r) {
            const double* Lr = L21 + r * p;
            double acc = 0.0;
            for (Index k = 0; k < p; ++k) acc += Lr[k] * xs[k];
            x[rows[p + r]] -= acc;
        }
    }
    // backward: U z = y
    for (Index s = ns - 1; s >= 0; --s) {
        const Index f = first_[s], p = first_[s + 1] - f;
        const Index m = rows_ptr_[s + 1] - rows_ptr_[s];
        const double* U = lu_.data() + lu_ptr_[s];
        const Index* rows = rows_.data() + rows_ptr_[s];
        double* xs = x + f;
        for (Index k = p - 1; k >= 0; --k) {
            const double* Uk = U + k * m;
            double acc = xs[k];
            for (Index c = p; c < m; ++c) acc -= Uk[c] * x[rows[c]];
            for (Index c = k + 1; c < p; ++c) acc -= Uk[c] * xs[c];
            xs[k] = acc / Uk[k];
        }
    }
    for (Index k = 0; k < n; ++k) b[perm_[k]] = x[k];
}

void DirectSolver::factorize(const Csr& A) {
    use_sparse_ = diagonally_dominant(A);
    if (use_sparse_) {
        if (!sparse_.matches(A)) sparse_.analyse(A);
        sparse_.factorize(A);
    } else {
        band_ = BandLU(A);
    }
}

void DirectSolver::solve(double* b) const {
    if (use_sparse_) sparse_.solve(b);
    else band_.solve(b);
}

}  // namespace velanor::linalg
