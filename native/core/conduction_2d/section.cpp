#include "section.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "velanor/gil.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/sparse_lu.hpp"

namespace velanor::conduction_2d {

namespace {

using Index = std::int64_t;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Grading: the wanted cell side at distance t from the nearest key line is
// s(t) = min(max_cell, min_cell + g t) with g = growth - 1 (a cell then
// exceeds the one before it by about the factor `growth`).  phi(d) is the
// integral of 1 / s over [0, d], the number of cells that distance takes;
// phi_inverse undoes it.
struct Grading {
    double hmin, hmax, g;
    double phi(double d) const {
        if (g <= 0.0) return d / hmin;
        const double dstar = (hmax - hmin) / g;
        if (d <= dstar) return std::log1p(g * d / hmin) / g;
        return std::log(hmax / hmin) / g + (d - dstar) / hmax;
    }
    double phi_inverse(double p) const {
        if (g <= 0.0) return p * hmin;
        const double pstar = std::log(hmax / hmin) / g;
        if (p <= pstar) return hmin * std::expm1(g * p) / g;
        return (hmax - hmin) / g + (p - pstar) * hmax;
    }
    // Cells between two key lines L apart: the integral over both halves,
    // rounded up, so that no cell exceeds the wanted side.
    double cells(double L) const { return std::max(1.0, std::ceil(2.0 * phi(0.5 * L) - 1e-9)); }
};

Grading grading_of(const AxisSpec& spec) {
    const double hmax = spec.max_cell, hmin = std::min(spec.min_cell, spec.max_cell);
    // growth 1 (or a min_cell equal to max_cell): uniform cells of min_cell
    const double g = (spec.growth > 1.0 && hmax > hmin) ? spec.growth - 1.0 : 0.0;
    return {hmin, hmax, g};
}

// The key coordinates sorted, with any two closer than a billionth of their
// span taken as one (coordinates meant to coincide but written differently,
// such as 0.1 + 0.2 and 0.3).
std::vector<double> merged_keys(std::vector<double> keys) {
    std::sort(keys.begin(), keys.end());
    if (keys.empty()) return keys;
    const double tol = 1e-9 * std::max(keys.back() - keys.front(), std::abs(keys.back()));
    std::vector<double> out{keys.front()};
    for (double v : keys)
        if (v - out.back() > tol) out.push_back(v);
    return out;
}

void add_keys(const std::vector<Rect>& rects, const std::vector<Segment>& segs, std::vector<double>& xs,
              std::vector<double>& ys) {
    for (const Rect& r : rects) {
        xs.insert(xs.end(), {r.x0, r.x1});
        ys.insert(ys.end(), {r.y0, r.y1});
    }
    for (const Segment& s : segs) {
        xs.insert(xs.end(), {s.x0, s.x1});
        ys.insert(ys.end(), {s.y0, s.y1});
    }
}

// Index of the grid line nearest to v.
Index nearest(const std::vector<double>& lines, double v) {
    const auto it = std::lower_bound(lines.begin(), lines.end(), v);
    Index i = it - lines.begin();
    if (i >= static_cast<Index>(lines.size())) return static_cast<Index>(lines.size()) - 1;
    if (i > 0 && v - lines[i - 1] < lines[i] - v) --i;
    return i;
}

// Union-find over the nodes, for the parts of the section.
struct Parts {
    std::vector<Index> up;
    explicit Parts(Index n) : up(static_cast<std::size_t>(n)) { std::iota(up.begin(), up.end(), Index{0}); }
    Index root(Index a) {
        while (up[a] != a) a = up[a] = up[up[a]];
        return a;
    }
    void join(Index a, Index b) { up[root(a)] = root(b); }
};

}  // namespace

std::vector<double> graded_axis(std::vector<double> keys, const AxisSpec& spec) {
    keys = merged_keys(std::move(keys));
    const Grading gr = grading_of(spec);
    std::vector<double> out;
    if (keys.empty()) return out;
    out.push_back(keys.front());
    for (std::size_t q = 0; q + 1 < keys.size(); ++q) {
        const double a = keys[q], b = keys[q + 1], L = b - a;
        const double total = 2.0 * gr.phi(0.5 * L);
        const auto n = static_cast<Index>(gr.cells(L));
        for (Index c = 1; c < n; ++c) {
            const double p = total * static_cast<double>(c) / static_cast<double>(n);
            out.push_back(p <= 0.5 * total ? a + gr.phi_inverse(p) : b - gr.phi_inverse(total - p));
        }
        out.push_back(b);
    }
    return out;
}

GridSize grid_size(const std::vector<Rect>& rects, const std::vector<Segment>& segs, const GridSpec& spec) {
    std::vector<double> xs, ys;
    add_keys(rects, segs, xs, ys);
    const std::vector<double> kx = merged_keys(std::move(xs)), ky = merged_keys(std::move(ys));
    const Grading gx = grading_of(spec.x), gy = grading_of(spec.y);
    // cells between neighbouring key lines, along each axis
    std::vector<double> cx, cy;
    for (std::size_t q = 0; q + 1 < kx.size(); ++q) cx.push_back(gx.cells(kx[q + 1] - kx[q]));
    for (std::size_t q = 0; q + 1 < ky.size(); ++q) cy.push_back(gy.cells(ky[q + 1] - ky[q]));
    const double lx = 1.0 + std::accumulate(cx.begin(), cx.end(), 0.0);
    const double ly = 1.0 + std::accumulate(cy.begin(), cy.end(), 0.0);
    // Cells inside the section: the blocks between key lines that a rectangle
    // covers (all of the bounding box when there are too many blocks to mark).
    double inside = (lx - 1.0) * (ly - 1.0);
    constexpr double kMostBlocks = 1e7;
    if (static_cast<double>(cx.size()) * static_cast<double>(cy.size()) <= kMostBlocks) {
        std::vector<char> covered(cx.size() * cy.size(), 0);
        for (const Rect& r : rects) {
            check_interrupt();
            const Index i0 = nearest(kx, r.x0), i1 = nearest(kx, r.x1), j0 = nearest(ky, r.y0), j1 = nearest(ky, r.y1);
            for (Index j = j0; j < j1; ++j)
                for (Index i = i0; i < i1; ++i) covered[static_cast<std::size_t>(j) * cx.size() + i] = 1;
        }
        inside = 0.0;
        for (std::size_t j = 0; j < cy.size(); ++j)
            for (std::size_t i = 0; i < cx.size(); ++i)
                if (covered[j * cx.size() + i]) inside += cx[i] * cy[j];
    }
    // Peak bytes, measured on square and strip grids of 0.1 to 1.4 million
    // nodes and on the junctions' graded grids, rounded up: some 60 per node
    // of the bounding grid (the maps of cells, nodes and boundary edges), and
    // per cell inside the section 1000 for the system and its ordering, and
    // the factor's fill, which grows with the log of the grid's narrower side
    // (nested dissection).
    const double per_cell = 1000.0 + 80.0 * std::log2(std::max(2.0, std::min(lx, ly)));
    constexpr double kLargest = 9e18;
    auto count = [](double v) { return v >= kLargest ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v); };
    return {count(lx), count(ly), count(lx * ly), 60.0 * lx * ly + per_cell * inside};
}

Section solve(const std::vector<Rect>& rects, const std::vector<Segment>& segs, const GridSpec& spec) {
    using Kind = SectionError::Kind;
    if (rects.empty()) throw SectionError(Kind::NoRectangle, -1, -1, 0, 0, 0, 0, 0, "the cross-section has no rectangle");
    const GridSize size = grid_size(rects, segs, spec);
    if (!(size.bytes <= kMaxBytes))
        throw SectionError(Kind::TooLarge, -1, -1, size.bytes, 0, 0, 0, size.nodes, "the grid is too large");

    Section s;
    {
        std::vector<double> xs, ys;
        add_keys(rects, segs, xs, ys);
        s.x = graded_axis(std::move(xs), spec.x);
        s.y = graded_axis(std::move(ys), spec.y);
    }
    const Index nx = s.nx(), ny = s.ny(), cx = nx - 1, cy = ny - 1;
    const auto& x = s.x;
    const auto& y = s.y;

    // cell materials, later rectangles over earlier ones
    s.k.assign(static_cast<std::size_t>(cx * cy), 0.0);
    for (const Rect& r : rects) {
        const Index i0 = nearest(x, r.x0), i1 = nearest(x, r.x1), j0 = nearest(y, r.y0), j1 = nearest(y, r.y1);
        for (Index j = j0; j < j1; ++j) {
            check_interrupt();
            for (Index i = i0; i < i1; ++i) s.k[j * cx + i] = r.k;
        }
    }
    auto cell = [&](Index i, Index j) { return (i < 0 || j < 0 || i >= cx || j >= cy) ? 0.0 : s.k[j * cx + i]; };
    for (double kc : s.k) s.cells += kc > 0.0;
    auto node = [nx](Index i, Index j) { return j * nx + i; };

    // Boundary edges and the segment on each: horizontal edge (i, j) joins
    // nodes (i, j) and (i+1, j); vertical edge (i, j) joins (i, j) and (i, j+1).
    auto h_boundary = [&](Index i, Index j) { return (cell(i, j - 1) > 0.0) != (cell(i, j) > 0.0); };
    auto v_boundary = [&](Index i, Index j) { return (cell(i - 1, j) > 0.0) != (cell(i, j) > 0.0); };
    std::vector<Index> h_seg(static_cast<std::size_t>(cx * ny), -1), v_seg(static_cast<std::size_t>(nx * cy), -1);
    s.surface.resize(segs.size());
    // Edge e of a segment's run is bad when it is not on the outline (the
    // segment's owner -1) or already taken; the error reports the whole bad
    // stretch, which begins and ends at lines of the geometry.
    auto refuse = [&](const std::vector<double>& lines, Index hi, Index e, Index sq, auto&& owner_of,
                      auto&& at) {
        const Index first_owner = owner_of(e);
        Index end = e;
        while (end + 1 < hi && owner_of(end + 1) == first_owner) ++end;
        const auto [ax, ay] = at(lines[e]);
        const auto [bx, by] = at(lines[end + 1]);
        if (first_owner == -2) throw SectionError(Kind::OffOutline, sq, -1, ax, ay, bx, by, 0, "segment off the outline");
        throw SectionError(Kind::Overlap, first_owner, sq, ax, ay, bx, by, 0, "segments overlap");
    };
    for (std::size_t q = 0; q < segs.size(); ++q) {
        const Segment& g = segs[q];
        const Index sq = static_cast<Index>(q);
        std::vector<Index>& surf = s.surface[q];
        const bool horizontal = g.y0 == g.y1;
        const std::vector<double>& along = horizontal ? x : y;
        const Index line = horizontal ? nearest(y, g.y0) : nearest(x, g.x0);
        const Index a = horizontal ? nearest(x, g.x0) : nearest(y, g.y0);
        const Index b = horizontal ? nearest(x, g.x1) : nearest(y, g.y1);
        const Index lo = std::min(a, b), hi = std::max(a, b);
        if (lo == hi) throw SectionError(Kind::OffOutline, sq, -1, g.x0, g.y0, g.x1, g.y1, 0, "segment off the outline");
        // owner of edge e along the segment: -2 off the outline, -1 free, else the segment holding it
        auto slot = [&](Index e) -> Index& { return horizontal ? h_seg[line * cx + e] : v_seg[e * nx + line]; };
        auto owner_of = [&](Index e) -> Index {
            const bool on = horizontal ? h_boundary(e, line) : v_boundary(line, e);
            return on ? slot(e) : Index{-2};
        };
        auto at = [&](double v) { return horizontal ? std::pair{v, y[line]} : std::pair{x[line], v}; };
        for (Index e = lo; e < hi; ++e)
            if (owner_of(e) != -1) refuse(along, hi, e, sq, owner_of, at);
        for (Index e = lo; e < hi; ++e) slot(e) = sq;
        for (Index p = a;; p += (b > a ? 1 : -1)) {
            surf.push_back(horizontal ? node(p, line) : node(line, p));
            if (p == b) break;
        }
    }

    // The boundary half-edges at a node: each is (segment, length / 2).
    struct HalfEdge {
        Index seg;
        double half;
    };
    auto half_edges = [&](Index i, Index j, HalfEdge out[4]) {
        int n = 0;
        if (i > 0 && h_seg[j * cx + i - 1] >= 0) out[n++] = {h_seg[j * cx + i - 1], 0.5 * (x[i] - x[i - 1])};
        if (i < cx && h_seg[j * cx + i] >= 0) out[n++] = {h_seg[j * cx + i], 0.5 * (x[i + 1] - x[i])};
        if (j > 0 && v_seg[(j - 1) * nx + i] >= 0) out[n++] = {v_seg[(j - 1) * nx + i], 0.5 * (y[j] - y[j - 1])};
        if (j < cy && v_seg[j * nx + i] >= 0) out[n++] = {v_seg[j * nx + i], 0.5 * (y[j + 1] - y[j])};
        return n;
    };
    // Conductances to the right and upper neighbour, W/(m·K) per metre of depth.
    auto g_right = [&](Index i, Index j) {
        if (i >= cx) return 0.0;
        const double below = j > 0 ? cell(i, j - 1) * (y[j] - y[j - 1]) : 0.0;
        const double above = j < cy ? cell(i, j) * (y[j + 1] - y[j]) : 0.0;
        return 0.5 * (below + above) / (x[i + 1] - x[i]);
    };
    auto g_up = [&](Index i, Index j) {
        if (j >= cy) return 0.0;
        const double left = i > 0 ? cell(i - 1, j) * (x[i] - x[i - 1]) : 0.0;
        const double right = i < cx ? cell(i, j) * (x[i + 1] - x[i]) : 0.0;
        return 0.5 * (left + right) / (y[j + 1] - y[j]);
    };

    // Nodes held at a fixed temperature: the mean of the fixed segments that
    // meet there, weighted by their half-edges (a corner between two fixed
    // sides of different temperature takes the mean of both).
    const Index N = nx * ny;
    std::vector<char> active(static_cast<std::size_t>(N), 0), fixed(static_cast<std::size_t>(N), 0), held(static_cast<std::size_t>(N), 0);
    s.T.assign(static_cast<std::size_t>(N), kNaN);
    std::vector<double> fixed_weight(static_cast<std::size_t>(N), 0.0);
    for (Index j = 0; j < ny; ++j) {
        check_interrupt();
        for (Index i = 0; i < nx; ++i) {
            const Index n = node(i, j);
            active[n] = cell(i - 1, j - 1) > 0.0 || cell(i, j - 1) > 0.0 || cell(i - 1, j) > 0.0 || cell(i, j) > 0.0;
            HalfEdge he[4];
            const int m = half_edges(i, j, he);
            double w = 0.0, wt = 0.0;
            for (int e = 0; e < m; ++e) {
                held[n] = 1;
                if (!segs[he[e].seg].fixed) continue;
                w += he[e].half;
                wt += he[e].half * segs[he[e].seg].T_air;
            }
            if (w > 0.0) {
                fixed[n] = 1;
                fixed_weight[n] = w;
                s.T[n] = wt / w;
            }
        }
    }

    // Every part of the section must touch a segment, or its temperature is undetermined.
    {
        Parts parts(N);
        for (Index j = 0; j < ny; ++j) {
            check_interrupt();
            for (Index i = 0; i < nx; ++i) {
                if (g_right(i, j) > 0.0) parts.join(node(i, j), node(i + 1, j));
                if (g_up(i, j) > 0.0) parts.join(node(i, j), node(i, j + 1));
            }
        }
        std::vector<char> anchored(static_cast<std::size_t>(N), 0);
        for (Index n = 0; n < N; ++n)
            if (active[n] && held[n]) anchored[parts.root(n)] = 1;
        for (Index j = 0; j < ny; ++j) {
            check_interrupt();
            for (Index i = 0; i < nx; ++i) {
                const Index n = node(i, j);
                if (active[n] && !anchored[parts.root(n)])
                    throw SectionError(Kind::Floating, -1, -1, x[i], y[j], 0, 0, 0, "a part touches no segment");
            }
        }
    }

    // Numbering of the unknowns, in node order (so each row's columns come sorted).
    std::vector<Index> number(static_cast<std::size_t>(N), -1);
    for (Index n = 0; n < N; ++n)
        if (active[n] && !fixed[n]) {
            number[n] = static_cast<Index>(s.unknowns.size());
            s.unknowns.push_back(n);
        }
    const Index U = static_cast<Index>(s.unknowns.size());
    linalg::Csr& A = s.A;
    A.n_rows = A.n_cols = U;
    A.indptr.assign(static_cast<std::size_t>(U) + 1, 0);
    A.indices.reserve(static_cast<std::size_t>(5 * U));
    A.data.reserve(static_cast<std::size_t>(5 * U));
    s.b.assign(static_cast<std::size_t>(U), 0.0);
    for (Index u = 0; u < U; ++u) {
        if (u % nx == 0) check_interrupt();
        const Index n = s.unknowns[u], i = n % nx, j = n / nx;
        const struct {
            Index nb;
            double g;
        } links[4] = {{j > 0 ? node(i, j - 1) : -1, j > 0 ? g_up(i, j - 1) : 0.0},
                      {i > 0 ? node(i - 1, j) : -1, i > 0 ? g_right(i - 1, j) : 0.0},
                      {i < cx ? node(i + 1, j) : -1, g_right(i, j)},
                      {j < cy ? node(i, j + 1) : -1, g_up(i, j)}};
        double diag = 0.0, rhs = 0.0;
        HalfEdge he[4];
        const int m = half_edges(i, j, he);
        for (int e = 0; e < m; ++e) {
            const Segment& g = segs[he[e].seg];
            diag += g.h * he[e].half;
            rhs += g.h * he[e].half * g.T_air;
        }
        auto put = [&](Index col, double v) {
            A.indices.push_back(col);
            A.data.push_back(v);
        };
        for (int l = 0; l < 2; ++l) {  // neighbours numbered before this node
            if (links[l].g <= 0.0) continue;
            diag += links[l].g;
            if (fixed[links[l].nb]) rhs += links[l].g * s.T[links[l].nb];
            else put(number[links[l].nb], -links[l].g);
        }
        const std::size_t diag_at = A.data.size();
        put(u, 0.0);
        for (int l = 2; l < 4; ++l) {
            if (links[l].g <= 0.0) continue;
            diag += links[l].g;
            if (fixed[links[l].nb]) rhs += links[l].g * s.T[links[l].nb];
            else put(number[links[l].nb], -links[l].g);
        }
        A.data[diag_at] = diag;
        A.indptr[u + 1] = static_cast<Index>(A.indices.size());
        s.b[u] = rhs;
    }
    // Heat flows: through a surface coefficient on each half-edge; at a fixed
    // node, the heat the node passes into the section, shared among its fixed
    // half-edges by length.  Returns the balance: the sum of the flows, the
    // sum of their magnitudes, and the roundoff the flows carry (a thousand
    // ulps of every term that makes them).  The flows balance when their sum
    // is within kBalanceTolerance of their magnitudes, or when no heat flows
    // at all (every air temperature the same): flows of roundoff alone.
    struct Balance {
        double sum = 0.0, magnitude = 0.0, roundoff = 0.0;
        bool holds() const { return std::abs(sum) <= kBalanceTolerance * magnitude || magnitude <= roundoff; }
    };
    auto heat_flows = [&]() {
        s.flow.assign(segs.size(), 0.0);
        double terms = 0.0;
        for (Index j = 0; j < ny; ++j) {
            check_interrupt();
            for (Index i = 0; i < nx; ++i) {
                const Index n = node(i, j);
                HalfEdge he[4];
                const int m = half_edges(i, j, he);
                if (m == 0) continue;
                double robin_in = 0.0;
                for (int e = 0; e < m; ++e) {
                    const Segment& g = segs[he[e].seg];
                    if (g.fixed) continue;
                    const double q = g.h * he[e].half * (g.T_air - s.T[n]);
                    s.flow[he[e].seg] += q;
                    robin_in += q;
                    terms += g.h * he[e].half * (std::abs(g.T_air) + std::abs(s.T[n]));
                }
                if (!fixed[n]) continue;
                double out = 0.0;  // conduction away from the node
                auto pass = [&](double g, Index nb) {
                    if (g <= 0.0) return;
                    out += g * (s.T[n] - s.T[nb]);
                    terms += g * (std::abs(s.T[n]) + std::abs(s.T[nb]));
                };
                if (i < cx) pass(g_right(i, j), node(i + 1, j));
                if (i > 0) pass(g_right(i - 1, j), node(i - 1, j));
                if (j < cy) pass(g_up(i, j), node(i, j + 1));
                if (j > 0) pass(g_up(i, j - 1), node(i, j - 1));
                const double reaction = out - robin_in;
                for (int e = 0; e < m; ++e)
                    if (segs[he[e].seg].fixed) s.flow[he[e].seg] += reaction * he[e].half / fixed_weight[n];
            }
        }
        Balance b;
        for (double q : s.flow) {
            b.sum += q;
            b.magnitude += std::abs(q);
        }
        b.roundoff = 1e3 * std::numeric_limits<double>::epsilon() * terms;
        // conductances beyond the range of a double leave no number in the solution
        bool finite = std::isfinite(b.magnitude);
        for (Index u : s.unknowns) finite = finite && std::isfinite(s.T[u]);
        if (!finite) throw SectionError(Kind::NotFinite, -1, -1, 0, 0, 0, 0, 0, "the solution is not finite");
        return b;
    };

    Balance balance;
    if (U > 0) {
        std::vector<double> t = s.b;
        const GilRelease unlocked;  // the factorisation and solve touch no Python object
        linalg::SparseLU lu(A);
        lu.solve(t.data());
        for (Index u = 0; u < U; ++u) s.T[s.unknowns[u]] = t[u];
        balance = heat_flows();
        // A solution that does not balance is refined with the same factor:
        // the residual of the system solved for a correction, a few times.
        constexpr int kRefinements = 3;
        std::vector<double> r;
        for (int pass = 0; pass < kRefinements && !balance.holds(); ++pass) {
            r.resize(static_cast<std::size_t>(U));
            A.matvec(t.data(), r.data());
            for (Index u = 0; u < U; ++u) r[u] = s.b[u] - r[u];
            lu.solve(r.data());
            for (Index u = 0; u < U; ++u) t[u] += r[u];
            for (Index u = 0; u < U; ++u) s.T[s.unknowns[u]] = t[u];
            balance = heat_flows();
        }
    } else {
        balance = heat_flows();
    }
    if (!balance.holds())
        throw SectionError(Kind::Unbalanced, -1, -1, balance.sum, balance.magnitude, 0, 0, 0, "the flows do not balance");
    return s;
}

double temperature_at(const Section& s, double xq, double yq) {
    const Index nx = s.nx(), ny = s.ny(), cx = nx - 1, cy = ny - 1;
    if (nx < 2 || ny < 2 || !std::isfinite(xq) || !std::isfinite(yq)) return kNaN;
    const double tx = 1e-12 * std::max(s.x.back() - s.x.front(), 1.0);
    const double ty = 1e-12 * std::max(s.y.back() - s.y.front(), 1.0);
    const Index ci = std::upper_bound(s.x.begin(), s.x.end(), xq) - s.x.begin() - 1;
    const Index cj = std::upper_bound(s.y.begin(), s.y.end(), yq) - s.y.begin() - 1;
    for (Index j = cj - 1; j <= cj + 1; ++j) {
        if (j < 0 || j >= cy || yq < s.y[j] - ty || yq > s.y[j + 1] + ty) continue;
        for (Index i = ci - 1; i <= ci + 1; ++i) {
            if (i < 0 || i >= cx || xq < s.x[i] - tx || xq > s.x[i + 1] + tx) continue;
            if (!(s.k[j * cx + i] > 0.0)) continue;
            const double u = std::clamp((xq - s.x[i]) / (s.x[i + 1] - s.x[i]), 0.0, 1.0);
            const double v = std::clamp((yq - s.y[j]) / (s.y[j + 1] - s.y[j]), 0.0, 1.0);
            const double* T = s.T.data();
            const Index n = j * nx + i;
            return (1 - u) * (1 - v) * T[n] + u * (1 - v) * T[n + 1] + (1 - u) * v * T[n + nx] + u * v * T[n + nx + 1];
        }
    }
    return kNaN;
}

}  // namespace velanor::conduction_2d
