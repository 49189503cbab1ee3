#include "velanor/sparse_lu.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "velanor/errors.hpp"
#include "velanor/interrupt.hpp"

namespace velanor::linalg {

namespace {

using Index = std::int64_t;

// A large system stays answerable to Ctrl-C: each phase counts its work
// (about one unit per step of an inner loop) and looks for an interrupt
// after every kWorkPerCheck units, a millisecond or so of work.  A small
// system never looks; check_interrupt() itself takes the interpreter's lock
// at most every 20 ms.
class Pacer {
public:
    void add(Index work) {
        done_ += work;
        if (done_ < kWorkPerCheck) return;
        done_ = 0;
        check_interrupt();
    }

private:
    static constexpr Index kWorkPerCheck = Index{1} << 20;
    Index done_ = 0;
};

// The adjacency of the symmetric pattern of A + A^T without the diagonal.
struct Graph {
    Index n = 0;
    std::vector<Index> ptr, adj;
    Index degree(Index v) const { return ptr[v + 1] - ptr[v]; }
};

Graph symmetric_graph(const Csr& A) {
    Pacer pacer;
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
        pacer.add(4 * (ptr[i + 1] - ptr[i]) + 1);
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
    Pacer pacer_;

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
        pacer_.add(static_cast<Index>(nodes.size()));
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
        pacer_.add(static_cast<Index>(nodes.size()));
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
                // no deeper: as deep as the last (it reaches back to it), so keep it
                root = cand;
                seen = std::move(again);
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
    Pacer pacer;
    for (Index k = 0; k < n; ++k) {
        const Index v = perm[k];
        pacer.add(g.degree(v) + 1);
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

SparseLU::SparseLU(const Csr& A) {
    analyse(A);
    factorize(A);
}

bool SparseLU::matches(const Csr& A) const {
    return analysed_ && A.n_rows == n_ && A.n_cols == n_ && A.indptr == indptr_ && A.indices == indices_;
}

std::int64_t SparseLU::factor_nonzeros() const {
    if (!factored_) return 0;
    if (tridiagonal_) {
        Index fill = 0;
        for (char s : swapped_) fill += s;
        return n_ == 0 ? 0 : 3 * n_ - 2 + fill;
    }
    Index total = 0;
    for (std::size_t s = 0; s < front_size_.size(); ++s) {
        const Index m = front_size_[s], p = pivots_[s];
        total += p * m + (m - p) * p;  // rows of U (with L11) and the block L21
    }
    return total - n_;
}

namespace {

// A power of two per row that brings the row's largest magnitude into
// [0.5, 1): pivots are chosen on the rows so scaled, and scaling by powers of
// two rounds nothing.  A row of zeros or with a non-finite entry keeps 1.
std::vector<double> row_scales(const Csr& A) {
    std::vector<double> scale(static_cast<std::size_t>(A.n_rows), 1.0);
    for (Index i = 0; i < A.n_rows; ++i) {
        double big = 0.0;
        for (Index p = A.indptr[i]; p < A.indptr[i + 1]; ++p) big = std::max(big, std::abs(A.data[p]));
        if (big > 0.0 && std::isfinite(big)) {
            int e = 0;
            std::frexp(big, &e);
            scale[i] = std::ldexp(1.0, -e);
        }
    }
    return scale;
}

bool full_diagonal(const Csr& A) {
    for (Index i = 0; i < A.n_rows; ++i) {
        bool found = false;
        for (Index p = A.indptr[i]; p < A.indptr[i + 1] && !found; ++p) found = A.indices[p] == i;
        if (!found) return false;
    }
    return true;
}

// A maximum transversal of the pattern (Duff's MC21 search: a cheap
// assignment, then depth-first augmenting paths, each row's entries tried
// largest first so that large entries tend to land on the diagonal):
// match[c] is a row with a stored entry in column c.  Placing row match[c] at position c gives a
// zero-free diagonal (when the matrix is not structurally singular; the
// columns left unmatched then get the rows left over), and the symmetric
// pattern of the matrix so permuted stays close to the operator's own
// neighbourhoods when the rows of a grid system came in another order.
std::vector<Index> max_transversal(const Csr& A) {
    const Index n = A.n_rows;
    std::vector<Index> match(n, -1), row_col(n, -1), seen(n, -1), cheap(A.indptr.begin(), A.indptr.end() - 1), next(n);
    std::vector<Index> stack_rows, stack_cols;
    // the stored entries of each row by decreasing magnitude (NaN last)
    std::vector<Index> col(A.indices.size());
    Pacer pacer;
    for (Index r = 0; r < n; ++r) {
        pacer.add(4 * (A.indptr[r + 1] - A.indptr[r]) + 1);
        std::vector<Index> k(static_cast<std::size_t>(A.indptr[r + 1] - A.indptr[r]));
        std::iota(k.begin(), k.end(), A.indptr[r]);
        std::stable_sort(k.begin(), k.end(), [&](Index a, Index b) {
            const double x = std::abs(A.data[a]), y = std::abs(A.data[b]);
            return x > y || (y != y && x == x);
        });
        for (std::size_t q = 0; q < k.size(); ++q) col[A.indptr[r] + static_cast<Index>(q)] = A.indices[k[q]];
    }
    for (Index r = 0; r < n; ++r) {
        // cheap assignment: a free column in the row
        for (; cheap[r] < A.indptr[r + 1]; ++cheap[r]) {
            const Index c = col[cheap[r]];
            if (match[c] == -1) {
                match[c] = r;
                row_col[r] = c;
                break;
            }
        }
        if (row_col[r] != -1) continue;
        // depth-first search for an augmenting path from r
        stack_rows.assign(1, r);
        stack_cols.clear();
        next[r] = A.indptr[r];
        while (!stack_rows.empty()) {
            pacer.add(1);
            const Index row = stack_rows.back();
            if (next[row] == A.indptr[row + 1]) {
                stack_rows.pop_back();
                if (!stack_cols.empty()) stack_cols.pop_back();
                continue;
            }
            const Index c = col[next[row]++];
            if (seen[c] == r) continue;
            seen[c] = r;
            if (match[c] == -1) {
                // augment: each row on the path takes the column that led on from it
                match[c] = row;
                row_col[row] = c;
                for (std::size_t l = stack_cols.size(); l-- > 0;) {
                    match[stack_cols[l]] = stack_rows[l];
                    row_col[stack_rows[l]] = stack_cols[l];
                }
                break;
            }
            stack_cols.push_back(c);
            stack_rows.push_back(match[c]);
            next[match[c]] = A.indptr[match[c]];
        }
    }
    // structurally singular: the free columns take the free rows
    Index free_row = 0;
    for (Index c = 0; c < n; ++c) {
        if (match[c] != -1) continue;
        while (row_col[free_row] != -1) ++free_row;
        match[c] = free_row;
        row_col[free_row] = c;
    }
    return match;
}

bool tridiagonal_pattern(const Csr& A) {
    for (Index i = 0; i < A.n_rows; ++i)
        for (Index p = A.indptr[i]; p < A.indptr[i + 1]; ++p)
            if (A.indices[p] < i - 1 || A.indices[p] > i + 1) return false;
    return true;
}

}  // namespace

void SparseLU::amalgamate(const std::vector<std::int64_t>& parent) {
    // Relaxed supernodes: a supernode whose columns end just before those of
    // its parent joins it when the merged one stays small or the zeros it
    // stores explicitly stay a small part of it.  Fewer, larger fronts do
    // their work in longer dense loops.
    struct Node {
        Index first, last, zeros;
        std::vector<Index> update;  // rows below the columns, sorted
        Index entries() const {
            const Index p = last - first + 1;
            return p * (p + 1) / 2 + p * static_cast<Index>(update.size());
        }
    };
    const auto accept = [](Index cols, double zero_share) {
        return cols <= 4 || (cols <= 16 && zero_share < 0.5) || (cols <= 48 && zero_share < 0.1) || zero_share < 0.05;
    };
    std::vector<Node> kept;
    const Index ns = static_cast<Index>(first_.size()) - 1;
    Pacer pacer;
    for (Index s = 0; s < ns; ++s) {
        const Index p = first_[s + 1] - first_[s];
        pacer.add(rows_ptr_[s + 1] - rows_ptr_[s]);
        Node cur{first_[s], first_[s + 1] - 1, 0,
                 std::vector<Index>(rows_.begin() + rows_ptr_[s] + p, rows_.begin() + rows_ptr_[s + 1])};
        while (!kept.empty()) {
            const Node& c = kept.back();
            const Index up = parent[c.last];
            if (c.last + 1 != cur.first || up < cur.first || up > cur.last) break;
            Node merged{c.first, cur.last, 0, cur.update};
            const Index total = merged.entries();
            merged.zeros = c.zeros + cur.zeros + (total - c.entries() - cur.entries());
            if (!accept(merged.last - merged.first + 1, static_cast<double>(merged.zeros) / static_cast<double>(total)))
                break;
            cur = std::move(merged);
            kept.pop_back();
        }
        kept.push_back(std::move(cur));
    }
    first_.clear();
    rows_.clear();
    rows_ptr_.assign(1, 0);
    for (const Node& v : kept) {
        first_.push_back(v.first);
        for (Index j = v.first; j <= v.last; ++j) rows_.push_back(j);
        rows_.insert(rows_.end(), v.update.begin(), v.update.end());
        rows_ptr_.push_back(static_cast<Index>(rows_.size()));
    }
    first_.push_back(n_);
}

void SparseLU::analyse(const Csr& A) {
    if (A.n_rows != A.n_cols) throw ValueError("matrix must be square");
    analysed_ = factored_ = false;
    n_ = A.n_rows;
    indptr_ = A.indptr;
    indices_ = A.indices;
    tridiagonal_ = tridiagonal_pattern(A);
    if (tridiagonal_) {
        analysed_ = true;
        return;
    }
    const Index n = n_;
    // Rows are first matched to columns when the diagonal has holes (rows in
    // another order than the unknowns, say): the analysis then works on the
    // matrix with row match[c] at position c.
    std::vector<Index> match, row_position(n);
    std::iota(row_position.begin(), row_position.end(), 0);
    Graph g;
    if (full_diagonal(A)) {
        g = symmetric_graph(A);
    } else {
        match = max_transversal(A);
        Csr M;
        M.n_rows = M.n_cols = n;
        M.indptr.assign(n + 1, 0);
        for (Index c = 0; c < n; ++c) {
            const Index r = match[c];
            row_position[r] = c;
            M.indices.insert(M.indices.end(), A.indices.begin() + A.indptr[r], A.indices.begin() + A.indptr[r + 1]);
            M.indptr[c + 1] = static_cast<Index>(M.indices.size());
        }
        g = symmetric_graph(M);
    }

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

    // Fundamental supernodes and their row structures, column by column.
    // The structure of column j (its rows below the diagonal) is its own
    // entries and its children's structures less j.  Column j joins the
    // supernode of j - 1 when it is j - 1's parent, its only child, and adds
    // no row of its own to the structure of j - 1: then the two structures
    // agree but for j, and only the supernode's current set is kept.  A
    // supernode's structure is that of its last column.
    std::vector<Index> n_children(n, 0);
    for (Index j = 0; j < n; ++j)
        if (parent[j] >= 0) ++n_children[parent[j]];
    std::vector<Index> child_head(n, -1), child_next(n, -1);
    for (Index j = n - 1; j >= 0; --j)
        if (parent[j] >= 0) {
            child_next[j] = child_head[parent[j]];
            child_head[parent[j]] = j;
        }
    first_.clear();
    rows_.clear();
    rows_ptr_.assign(1, 0);
    std::vector<Index> snode_of(n, -1), mark(n, -1), current;
    Index ns = 0;
    const auto close = [&](Index last) {  // the supernode ending at column `last`
        const Index f = first_.back();
        for (Index j = f; j <= last; ++j) rows_.push_back(j);
        const std::size_t at = rows_.size();
        for (Index i : current)
            if (i > last) rows_.push_back(i);
        std::sort(rows_.begin() + static_cast<std::ptrdiff_t>(at), rows_.end());
        rows_ptr_.push_back(static_cast<Index>(rows_.size()));
    };
    Pacer pacer;
    for (Index j = 0; j < n; ++j) {
        const Index v = perm[j];
        pacer.add(g.degree(v) + static_cast<Index>(current.size()) + 1);
        bool joins = j > 0 && parent[j - 1] == j && n_children[j] == 1;
        for (Index p = g.ptr[v]; joins && p < g.ptr[v + 1]; ++p) {
            const Index i = inv[g.adj[p]];
            joins = i < j || mark[i] == ns - 1;
        }
        if (!joins) {
            if (j > 0) close(j - 1);
            first_.push_back(j);
            ++ns;
            const Index id = ns - 1;
            current.clear();
            for (Index p = g.ptr[v]; p < g.ptr[v + 1]; ++p) {
                const Index i = inv[g.adj[p]];
                if (i > j && mark[i] != id) { mark[i] = id; current.push_back(i); }
            }
            for (Index c = child_head[j]; c != -1; c = child_next[c]) {
                const Index sc = snode_of[c];  // c ends its supernode
                for (Index k = rows_ptr_[sc] + (first_[sc + 1] - first_[sc]); k < rows_ptr_[sc + 1]; ++k) {
                    const Index i = rows_[k];
                    if (i > j && mark[i] != id) { mark[i] = id; current.push_back(i); }
                }
            }
        }
        snode_of[j] = ns - 1;
    }
    if (n > 0) close(n - 1);
    first_.push_back(n);
    amalgamate(parent);
    ns = static_cast<Index>(first_.size()) - 1;
    for (Index s = 0; s < ns; ++s)
        for (Index j = first_[s]; j < first_[s + 1]; ++j) snode_of[j] = s;
    parent_.assign(ns, -1);
    for (Index s = 0; s < ns; ++s) {
        const Index l = first_[s + 1] - 1;
        if (parent[l] >= 0) parent_[s] = snode_of[parent[l]];
    }

    child_ptr_.assign(ns + 1, 0);
    for (Index s = 0; s < ns; ++s)
        if (parent_[s] >= 0) ++child_ptr_[parent_[s] + 1];
    for (Index s = 0; s < ns; ++s) child_ptr_[s + 1] += child_ptr_[s];
    children_.assign(child_ptr_[ns], 0);
    {
        std::vector<Index> fill(child_ptr_.begin(), child_ptr_.end() - 1);
        for (Index s = 0; s < ns; ++s)
            if (parent_[s] >= 0) children_[fill[parent_[s]]++] = s;
    }

    // Position of a row within a supernode's static front.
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
    std::vector<Index> entry_snode(nnz);
    std::vector<std::int32_t> entry_row(nnz), entry_col(nnz);
    entry_ptr_.assign(ns + 1, 0);
    for (Index r = 0; r < n; ++r) {
        pacer.add(8 * (A.indptr[r + 1] - A.indptr[r]) + 1);
        for (Index p = A.indptr[r]; p < A.indptr[r + 1]; ++p) {
            const Index R = inv[row_position[r]], C = inv[A.indices[p]];
            const Index s = snode_of[std::min(R, C)];
            entry_snode[p] = s;
            entry_row[p] = static_cast<std::int32_t>(position(s, R));
            entry_col[p] = static_cast<std::int32_t>(position(s, C));
            ++entry_ptr_[s + 1];
        }
    }
    for (Index s = 0; s < ns; ++s) entry_ptr_[s + 1] += entry_ptr_[s];
    entry_src_.assign(nnz, 0);
    entry_row_.assign(nnz, 0);
    entry_col_.assign(nnz, 0);
    {
        std::vector<Index> fill(entry_ptr_.begin(), entry_ptr_.end() - 1);
        for (Index p = 0; p < nnz; ++p) {
            const Index k = fill[entry_snode[p]]++;
            entry_src_[k] = p;
            entry_row_[k] = entry_row[p];
            entry_col_[k] = entry_col[p];
        }
    }

    // Where each update row of a supernode lands in its parent's static front.
    relind_ptr_.assign(ns + 1, 0);
    relind_.clear();
    for (Index s = 0; s < ns; ++s) {
        const Index p = first_[s + 1] - first_[s];
        pacer.add(8 * (rows_ptr_[s + 1] - rows_ptr_[s]));
        if (parent_[s] >= 0)
            for (Index k = rows_ptr_[s] + p; k < rows_ptr_[s + 1]; ++k) relind_.push_back(position(parent_[s], rows_[k]));
        relind_ptr_[s + 1] = static_cast<Index>(relind_.size());
    }
    // the row of A at each slot
    slot_row_.resize(n);
    for (Index k = 0; k < n; ++k) slot_row_[k] = match.empty() ? perm[k] : match[perm[k]];
    perm_ = perm;
    analysed_ = true;
}

namespace {

// The rows below the pivots, columns past the fully summed ones:
// F[i][j] -= sum over k < np of F[i][k] F[k][j], for i >= np, j >= f (a
// block product, four rows at a time so each row of U is read once for four).
void schur_update(double* F, Index m, Index np, Index f, Pacer& pacer) {
    if (np == 0 || f == m) return;
    const Index width = m - f;
    Index i = np;
    for (; i + 4 <= m; i += 4) {
        pacer.add(np * width);
        double* C0 = F + i * m + f;
        double* C1 = C0 + m;
        double* C2 = C1 + m;
        double* C3 = C2 + m;
        const double* L0 = F + i * m;
        const double* L1 = L0 + m;
        const double* L2 = L1 + m;
        const double* L3 = L2 + m;
        for (Index k = 0; k < np; ++k) {
            const double l0 = L0[k], l1 = L1[k], l2 = L2[k], l3 = L3[k];
            if (l0 == 0.0 && l1 == 0.0 && l2 == 0.0 && l3 == 0.0) continue;
            const double* Uk = F + k * m + f;
            for (Index j = 0; j < width; ++j) {
                const double u = Uk[j];
                C0[j] -= l0 * u;
                C1[j] -= l1 * u;
                C2[j] -= l2 * u;
                C3[j] -= l3 * u;
            }
        }
    }
    for (; i < m; ++i) {
        double* Ci = F + i * m + f;
        const double* Li = F + i * m;
        for (Index k = 0; k < np; ++k) {
            const double l = Li[k];
            if (l == 0.0) continue;
            const double* Uk = F + k * m + f;
            for (Index j = 0; j < width; ++j) Ci[j] -= l * Uk[j];
        }
    }
}

}  // namespace

void SparseLU::factorize(const Csr& A) {
    if (!matches(A)) throw ValueError("matrix pattern differs from the analysed one");
    factored_ = false;
    row_exchanges_ = delayed_ = 0;
    row_scale_ = row_scales(A);
    if (tridiagonal_) {
        factorize_tridiagonal(A);
        factored_ = true;
        return;
    }
    const Index ns = static_cast<Index>(first_.size()) - 1;
    front_size_.assign(ns, 0);
    pivots_.assign(ns, 0);
    front_ptr_.assign(ns + 1, 0);
    lu_ptr_.assign(ns + 1, 0);
    front_rows_.clear();
    front_cols_.clear();
    front_rows_.reserve(rows_.size());
    front_cols_.reserve(rows_.size());
    lu_.clear();
    max_front_ = 0;

    // What a supernode passes to its parent: the rows and columns it could
    // not eliminate (slots), then its update rows (those of the static
    // front), and the dense block over both.
    struct Contribution {
        Index delayed = 0;
        std::vector<Index> rows, cols;
        std::vector<double> block;
    };
    std::vector<Contribution> contrib(ns);
    std::vector<double> value(A.data.size());
    for (Index i = 0; i < n_; ++i)
        for (Index q = A.indptr[i]; q < A.indptr[i + 1]; ++q) value[q] = A.data[q] * row_scale_[i];
    std::vector<double> front;
    std::vector<Index> where;
    Pacer pacer;

    for (Index s = 0; s < ns; ++s) {
        const Index p = first_[s + 1] - first_[s];
        const Index ms = rows_ptr_[s + 1] - rows_ptr_[s];
        Index d = 0;
        for (Index q = child_ptr_[s]; q < child_ptr_[s + 1]; ++q) d += contrib[children_[q]].delayed;
        // Front layout: own columns, columns delayed by the children, update rows.
        const Index m = ms + d, f = p + d;
        max_front_ = std::max(max_front_, m);
        const Index base = static_cast<Index>(front_rows_.size());
        front_ptr_[s] = base;
        front_size_[s] = m;
        front_rows_.resize(base + m);
        front_cols_.resize(base + m);
        Index* R = front_rows_.data() + base;
        Index* C = front_cols_.data() + base;
        for (Index k = 0; k < p; ++k) R[k] = C[k] = first_[s] + k;
        {
            Index q = p;
            for (Index c = child_ptr_[s]; c < child_ptr_[s + 1]; ++c) {
                const Contribution& K = contrib[children_[c]];
                for (Index a = 0; a < K.delayed; ++a, ++q) {
                    R[q] = K.rows[a];
                    C[q] = K.cols[a];
                }
            }
        }
        for (Index k = p; k < ms; ++k) R[k + d] = C[k + d] = rows_[rows_ptr_[s] + k];
        const auto at = [p, d](Index pos) { return pos < p ? pos : pos + d; };

        if (static_cast<Index>(front.size()) < m * m) front.resize(static_cast<std::size_t>(m * m));
        double* F = front.data();
        pacer.add(m * m);
        std::fill(F, F + m * m, 0.0);
        for (Index k = entry_ptr_[s]; k < entry_ptr_[s + 1]; ++k)
            F[at(entry_row_[k]) * m + at(entry_col_[k])] += value[entry_src_[k]];
        // extend-add the children's contribution blocks
        Index next_delayed = p;
        for (Index q = child_ptr_[s]; q < child_ptr_[s + 1]; ++q) {
            const Index c = children_[q];
            Contribution& K = contrib[c];
            const Index dc = K.delayed;
            const Index mc = dc + relind_ptr_[c + 1] - relind_ptr_[c];
            where.resize(mc);
            for (Index a = 0; a < dc; ++a) where[a] = next_delayed + a;
            for (Index a = dc; a < mc; ++a) where[a] = at(relind_[relind_ptr_[c] + a - dc]);
            next_delayed += dc;
            const double* B = K.block.data();
            for (Index a = 0; a < mc; ++a) {
                double* Fr = F + where[a] * m;
                const double* Br = B + a * mc;
                for (Index b = 0; b < mc; ++b) Fr[where[b]] += Br[b];
            }
            K = Contribution();
        }

        // Eliminate the fully summed columns 0 .. f-1 with threshold pivoting.
        Index t = 0;
        while (t < f) {
            pacer.add((m - t) * (f - t) + t * (m - f));
            Index col = -1, row = -1;
            for (Index k = t; k < f && col < 0; ++k) {
                double colmax = 0.0;
                bool nan = false;
                for (Index i = t; i < m; ++i) {
                    const double v = std::abs(F[i * m + k]);
                    if (v > colmax) colmax = v;
                    else if (v != v) nan = true;
                }
                if (nan) {
                    // no magnitude to compare: eliminate as it stands, the
                    // NaN reaching the solution as plain elimination would
                    col = row = k;
                } else if (colmax == 0.0) {
                    continue;
                } else if (std::abs(F[k * m + k]) >= kPivotThreshold * colmax) {
                    col = row = k;
                } else {
                    double best = 0.0;
                    Index arg = -1;
                    for (Index i = t; i < f; ++i) {
                        const double v = std::abs(F[i * m + k]);
                        if (v > best) { best = v; arg = i; }
                    }
                    if (best >= kPivotThreshold * colmax) {
                        col = k;
                        row = arg;
                    }
                }
            }
            if (col < 0) break;
            if (col != t) {
                for (Index i = 0; i < m; ++i) std::swap(F[i * m + t], F[i * m + col]);
                std::swap(C[t], C[col]);
            }
            if (row != col) ++row_exchanges_;
            if (row != t) {
                std::swap_ranges(F + t * m, F + t * m + m, F + row * m);
                std::swap(R[t], R[row]);
            }
            // The pivot row's columns past the fully summed ones take the
            // updates of the earlier pivots now (the rest of the front gets
            // them in one block product below).
            double* Ft = F + t * m;
            for (Index k = 0; k < t; ++k) {
                const double l = Ft[k];
                if (l == 0.0) continue;
                const double* Fk = F + k * m;
                for (Index j = f; j < m; ++j) Ft[j] -= l * Fk[j];
            }
            const double inv_pivot = 1.0 / Ft[t];
            for (Index i = t + 1; i < m; ++i) {
                double* Fi = F + i * m;
                if (Fi[t] == 0.0) continue;
                const double l = Fi[t] * inv_pivot;
                Fi[t] = l;
                for (Index j = t + 1; j < f; ++j) Fi[j] -= l * Ft[j];
            }
            ++t;
        }
        schur_update(F, m, t, f, pacer);
        const Index npiv = t, dl = f - npiv;
        if (dl > 0 && parent_[s] < 0) throw RuntimeError("Factor is exactly singular");
        delayed_ += dl;
        pivots_[s] = npiv;
        lu_ptr_[s] = static_cast<Index>(lu_.size());
        lu_.insert(lu_.end(), F, F + npiv * m);
        for (Index i = npiv; i < m; ++i) lu_.insert(lu_.end(), F + i * m, F + i * m + npiv);
        if (m > npiv) {
            Contribution& K = contrib[s];
            K.delayed = dl;
            K.rows.assign(R + npiv, R + f);
            K.cols.assign(C + npiv, C + f);
            const Index mu = m - npiv;
            K.block.resize(static_cast<std::size_t>(mu * mu));
            for (Index i = 0; i < mu; ++i)
                std::copy(F + (npiv + i) * m + npiv, F + (npiv + i) * m + m, K.block.data() + i * mu);
        }
    }
    front_ptr_[ns] = static_cast<Index>(front_rows_.size());
    lu_ptr_[ns] = static_cast<Index>(lu_.size());
    factored_ = true;
}

void SparseLU::factorize_tridiagonal(const Csr& A) {
    const Index n = n_;
    const std::size_t off = n > 0 ? static_cast<std::size_t>(n - 1) : 0;
    dl_.assign(off, 0.0);
    d_.assign(n, 0.0);
    du_.assign(off, 0.0);
    du2_.assign(n > 1 ? static_cast<std::size_t>(n - 2) : 0, 0.0);
    swapped_.assign(off, 0);
    for (Index i = 0; i < n; ++i)
        for (Index p = A.indptr[i]; p < A.indptr[i + 1]; ++p) {
            const Index j = A.indices[p];
            (j < i ? dl_[j] : j > i ? du_[i] : d_[i]) += A.data[p] * row_scale_[i];
        }
    for (Index i = 0; i + 1 < n; ++i) {
        const double a = std::abs(d_[i]), b = std::abs(dl_[i]);
        if (b == 0.0 || a >= kPivotThreshold * b) {
            if (d_[i] == 0.0) throw RuntimeError("Factor is exactly singular");
            const double fact = dl_[i] / d_[i];
            dl_[i] = fact;
            d_[i + 1] -= fact * du_[i];
        } else {
            // the row below holds the pivot: exchange the two rows
            const double fact = d_[i] / dl_[i];
            d_[i] = dl_[i];
            dl_[i] = fact;
            const double temp = du_[i];
            du_[i] = d_[i + 1];
            d_[i + 1] = temp - fact * d_[i + 1];
            if (i + 2 < n) {
                du2_[i] = du_[i + 1];
                du_[i + 1] = -fact * du_[i + 1];
            }
            swapped_[i] = 1;
            ++row_exchanges_;
        }
    }
    if (n > 0 && d_[n - 1] == 0.0) throw RuntimeError("Factor is exactly singular");
}

void SparseLU::solve_tridiagonal(double* b) const {
    const Index n = n_;
    if (n == 0) return;
    for (Index i = 0; i < n; ++i) b[i] *= row_scale_[i];
    for (Index i = 0; i + 1 < n; ++i) {
        if (!swapped_[i]) {
            b[i + 1] -= dl_[i] * b[i];
        } else {
            const double temp = b[i];
            b[i] = b[i + 1];
            b[i + 1] = temp - dl_[i] * b[i];
        }
    }
    b[n - 1] /= d_[n - 1];
    if (n > 1) b[n - 2] = (b[n - 2] - du_[n - 2] * b[n - 1]) / d_[n - 2];
    for (Index i = n - 3; i >= 0; --i) b[i] = (b[i] - du_[i] * b[i + 1] - du2_[i] * b[i + 2]) / d_[i];
}

void SparseLU::solve(double* b) const {
    if (!factored_) throw RuntimeError("SparseLU::solve called before factorize");
    if (tridiagonal_) {
        solve_tridiagonal(b);
        return;
    }
    const Index n = n_;
    const Index ns = static_cast<Index>(front_size_.size());
    // w: right-hand side by row slot; x: solution by column slot.
    std::vector<double> w(n), x(n), y(static_cast<std::size_t>(max_front_));
    for (Index k = 0; k < n; ++k) w[k] = b[slot_row_[k]] * row_scale_[slot_row_[k]];
    // forward: L y = P_r b
    for (Index s = 0; s < ns; ++s) {
        const Index m = front_size_[s], np = pivots_[s];
        const Index* R = front_rows_.data() + front_ptr_[s];
        const double* U = lu_.data() + lu_ptr_[s];
        const double* L21 = U + np * m;
        for (Index k = 0; k < np; ++k) y[k] = w[R[k]];
        for (Index i = 1; i < np; ++i) {
            const double* Ui = U + i * m;
            double acc = y[i];
            for (Index k = 0; k < i; ++k) acc -= Ui[k] * y[k];
            y[i] = acc;
        }
        for (Index k = 0; k < np; ++k) w[R[k]] = y[k];
        for (Index r = 0; r < m - np; ++r) {
            const double* Lr = L21 + r * np;
            double acc = 0.0;
            for (Index k = 0; k < np; ++k) acc += Lr[k] * y[k];
            w[R[np + r]] -= acc;
        }
    }
    // backward: U z = y
    for (Index s = ns - 1; s >= 0; --s) {
        const Index m = front_size_[s], np = pivots_[s];
        const Index* R = front_rows_.data() + front_ptr_[s];
        const Index* C = front_cols_.data() + front_ptr_[s];
        const double* U = lu_.data() + lu_ptr_[s];
        for (Index c = np; c < m; ++c) y[c] = x[C[c]];
        for (Index k = np - 1; k >= 0; --k) {
            const double* Uk = U + k * m;
            double acc = w[R[k]];
            for (Index c = k + 1; c < m; ++c) acc -= Uk[c] * y[c];
            y[k] = acc / Uk[k];
        }
        for (Index k = 0; k < np; ++k) x[C[k]] = y[k];
    }
    for (Index k = 0; k < n; ++k) b[perm_[k]] = x[k];
}

void DirectSolver::factorize(const Csr& A) {
    if (!lu_.matches(A)) lu_.analyse(A);
    lu_.factorize(A);
}

}  // namespace velanor::linalg
