// Layered-element conduction (see envelope.hpp).
#include "envelope.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include "velanor/linalg.hpp"
#include "velanor/sparse_lu.hpp"

namespace velanor::building_envelope {

double interior_resistance(HeatFlow flow) {
    switch (flow) {
        case HeatFlow::upward: return 0.10;
        case HeatFlow::downward: return 0.17;
        case HeatFlow::horizontal: break;
    }
    return 0.13;
}

bool heat_flow_named(std::string_view name, HeatFlow* flow) {
    if (name == "horizontal") *flow = HeatFlow::horizontal;
    else if (name == "upward") *flow = HeatFlow::upward;
    else if (name == "downward") *flow = HeatFlow::downward;
    else return false;
    return true;
}

double u_value(const std::vector<LayerData>& layers, HeatFlow flow) {
    double r = interior_resistance(flow);
    for (const LayerData& l : layers) r += l.thickness_m / l.k_w_mk;
    r += kRse;
    return 1.0 / r;
}

std::vector<int> discretize(const std::vector<LayerData>& layers) {
    std::vector<int> n;
    n.reserve(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const LayerData& l = layers[i];
        const bool face = i == 0 || i + 1 == layers.size();
        const double per_depth = face ? kFaceSublayersPerDepth : kInnerSublayersPerDepth;
        const double alpha = l.k_w_mk / (l.rho_kg_m3 * l.cp_j_kgk);
        const double ratio = std::ceil(per_depth * l.thickness_m / std::sqrt(alpha * kResolvedTime));
        int count = 1;
        if (ratio > static_cast<double>(kMaxSublayers)) count = kMaxSublayers;
        else if (ratio > 1.0) count = static_cast<int>(ratio);
        n.push_back(count);
    }
    return n;
}

std::size_t node_count(const std::vector<int>& sublayers) {
    std::size_t n = 1;
    for (int s : sublayers) n += static_cast<std::size_t>(s);
    return n;
}

namespace {

// Node capacities (J/(m²·K)) and the conductance from each node to the next
// (W/(m²·K)) of the finite volumes.
void finite_volumes(const std::vector<LayerData>& layers, const std::vector<int>& sublayers, std::size_t nodes,
                    std::vector<double>& cap, std::vector<double>& g) {
    cap.assign(nodes, 0.0);
    g.assign(nodes > 0 ? nodes - 1 : 0, 0.0);
    std::size_t j = 0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const LayerData& l = layers[i];
        const double dx = l.thickness_m / sublayers[i];
        const double c_half = 0.5 * l.rho_kg_m3 * l.cp_j_kgk * dx;
        for (int s = 0; s < sublayers[i]; ++s, ++j) {
            cap[j] += c_half;
            cap[j + 1] += c_half;
            g[j] = l.k_w_mk / dx;
        }
    }
}

// The tridiagonal matrix a C + K of the finite volumes: C the node
// capacities (diagonal), K the conductances (surface ones on the end nodes).
linalg::Csr system_matrix(const std::vector<double>& cap, const std::vector<double>& g, double a, double h_e,
                          double h_i) {
    const std::size_t n = cap.size();
    linalg::Csr m;
    m.n_rows = m.n_cols = static_cast<std::int64_t>(n);
    m.indptr.reserve(n + 1);
    m.indptr.push_back(0);
    for (std::size_t k = 0; k < n; ++k) {
        const double g_left = k == 0 ? h_e : g[k - 1];
        const double g_right = k + 1 == n ? h_i : g[k];
        if (k > 0) {
            m.indices.push_back(static_cast<std::int64_t>(k - 1));
            m.data.push_back(-g_left);
        }
        m.indices.push_back(static_cast<std::int64_t>(k));
        m.data.push_back(a * cap[k] + g_left + g_right);
        if (k + 1 < n) {
            m.indices.push_back(static_cast<std::int64_t>(k + 1));
            m.data.push_back(-g_right);
        }
        m.indptr.push_back(static_cast<std::int64_t>(m.indices.size()));
    }
    return m;
}

// What a step needs besides the temperatures: the node capacities, the
// sub-steps and the two factorised matrices C/h + K and 2C/h + K.  The
// response factors of an element take hundreds of steps of one element and
// one dt in a row, so the last plan of each thread is kept and reused while
// the layers, direction, sublayers and dt stay the same (exactly).
struct StepPlan {
    std::vector<LayerData> layers;
    HeatFlow flow = HeatFlow::horizontal;
    std::vector<int> sublayers;
    double dt = 0.0;
    std::vector<double> cap;
    int n_sub = 0;
    double h = 0.0;
    linalg::SparseLU full, half;
};

bool same_layers(const std::vector<LayerData>& a, const std::vector<LayerData>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].thickness_m != b[i].thickness_m || a[i].k_w_mk != b[i].k_w_mk || a[i].rho_kg_m3 != b[i].rho_kg_m3 ||
            a[i].cp_j_kgk != b[i].cp_j_kgk)
            return false;
    return true;
}

const StepPlan& plan_for(const std::vector<LayerData>& layers, HeatFlow flow, const std::vector<int>& sublayers,
                         std::size_t nodes, double dt) {
    thread_local StepPlan plan;
    thread_local bool valid = false;
    if (valid && plan.dt == dt && plan.flow == flow && plan.sublayers == sublayers && same_layers(plan.layers, layers))
        return plan;
    valid = false;
    std::vector<double> cap, g;
    finite_volumes(layers, sublayers, nodes, cap, g);
    const double h_i = 1.0 / interior_resistance(flow);
    plan.n_sub = static_cast<int>(std::clamp(std::ceil(dt / kMaxSubStep), 1.0, static_cast<double>(kMaxSubSteps)));
    plan.h = dt / plan.n_sub;
    plan.full = linalg::SparseLU(system_matrix(cap, g, 1.0 / plan.h, 1.0 / kRse, h_i));
    plan.half = linalg::SparseLU(system_matrix(cap, g, 2.0 / plan.h, 1.0 / kRse, h_i));
    plan.cap = std::move(cap);
    plan.layers = layers;
    plan.flow = flow;
    plan.sublayers = sublayers;
    plan.dt = dt;
    valid = true;
    return plan;
}

}  // namespace

double advance_cn(const std::vector<LayerData>& layers, HeatFlow flow, const std::vector<int>& sublayers, double* t,
                  std::size_t nodes, double t_in, double t_out, double dt) {
    const double h_e = 1.0 / kRse;
    const double h_i = 1.0 / interior_resistance(flow);
    // C dT/dt = b - K T with the air temperatures held: b carries the surface
    // conductances times the air temperatures.  Sub-steps of h: one backward
    // Euler step of h (T_1) and two of h/2 (T_2), then 2 T_2 - T_1.
    const StepPlan& plan = plan_for(layers, flow, sublayers, nodes, dt);
    const std::vector<double>& cap = plan.cap;
    std::vector<double> one(nodes), two(nodes);
    auto rhs = [&](std::vector<double>& out, const double* from, double a) {
        for (std::size_t k = 0; k < nodes; ++k) out[k] = a * cap[k] * from[k];
        out[0] += h_e * t_out;
        out[nodes - 1] += h_i * t_in;
    };
    for (int s = 0; s < plan.n_sub; ++s) {
        rhs(one, t, 1.0 / plan.h);
        plan.full.solve(one.data());
        rhs(two, t, 2.0 / plan.h);
        plan.half.solve(two.data());
        rhs(two, two.data(), 2.0 / plan.h);
        plan.half.solve(two.data());
        for (std::size_t k = 0; k < nodes; ++k) t[k] = 2.0 * two[k] - one[k];
    }
    return h_i * (t_in - t[nodes - 1]);
}

// ---------------------------------------------------------------- the whole response

namespace {

constexpr double kHour = 3600.0;  // s
// The modes other than the slowest are followed until what is left of them
// is below this fraction of U.
constexpr double kOtherModesLeft = 1e-9;
// The modes' steady shares must add up to U within this fraction of it.
constexpr double kModesResolved = 1e-6;

// Eigenvalues of the symmetric tridiagonal matrix (diagonal d, off-diagonal e:
// e[i] joins i and i + 1) by the implicit QL method with Wilkinson's shift
// (Bowdler, Martin, Reinsch and Wilkinson, Numer. Math. 11 (1968) 293), with
// the first and the last component of each normalised eigenvector (the two
// rows of the eigenvector matrix that the rotations carry along).  On return
// d holds the eigenvalues, first[m] and last[m] the components of vector m.
void tridiagonal_eigen(std::vector<double>& d, std::vector<double> e, std::vector<double>& first,
                       std::vector<double>& last) {
    const int n = static_cast<int>(d.size());
    first.assign(d.size(), 0.0);
    last.assign(d.size(), 0.0);
    first[0] = 1.0;
    last[d.size() - 1] = 1.0;
    e.resize(d.size(), 0.0);
    if (n > 0) e[static_cast<std::size_t>(n - 1)] = 0.0;
    for (int l = 0; l < n; ++l) {
        int iterations = 0;
        int m = l;
        for (;;) {
            for (m = l; m < n - 1; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                if (std::fabs(e[m]) <= std::numeric_limits<double>::epsilon() * dd) break;
            }
            if (m == l) break;
            if (++iterations > 60) throw std::runtime_error("element modes: the QL iteration does not converge");
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
            double s = 1.0, c = 1.0, p = 0.0;
            int i = m - 1;
            bool underflow = false;
            for (; i >= l; --i) {
                double f = s * e[i];
                const double b = c * e[i];
                r = std::hypot(f, g);
                e[i + 1] = r;
                if (r == 0.0) {
                    d[i + 1] -= p;
                    e[m] = 0.0;
                    underflow = true;
                    break;
                }
                s = f / r;
                c = g / r;
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
                for (std::vector<double>* row : {&first, &last}) {
                    std::vector<double>& z = *row;
                    f = z[i + 1];
                    z[i + 1] = s * z[i] + c * f;
                    z[i] = c * z[i] - s * f;
                }
            }
            if (underflow) continue;
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
}

// One mode of the element's exterior-to-interior response: the interior flux
// after a triangular pulse is -sum over modes of (share / lambda) x g_j(lambda).
struct Mode {
    double lambda;  // 1/s
    double share;   // h_i h_e x (interior and exterior components), 1/s x W/(m²·K)
};

std::shared_ptr<ElementResponse> compute_response(const std::vector<LayerData>& layers, HeatFlow flow) {
    auto out = std::make_shared<ElementResponse>();
    out->u = u_value(layers, flow);
    if (layers.empty()) {  // the two films alone: no heat capacity, no lag
        out->y = {-out->u};
        return out;
    }
    const std::vector<int> sublayers = discretize(layers);
    const std::size_t n = node_count(sublayers);
    std::vector<double> cap, g;
    finite_volumes(layers, sublayers, n, cap, g);
    const double h_e = 1.0 / kRse;
    const double h_i = 1.0 / interior_resistance(flow);
    // C T' = b - K T in x = C^(1/2) T: x' = C^(-1/2) b - S x, S = C^(-1/2) K C^(-1/2)
    // symmetric tridiagonal; the exterior air enters node 0 through h_e and the
    // interior flux is h_i (T_in - T_last).
    std::vector<double> scale(n), diag(n), off(n > 0 ? n - 1 : 0);
    for (std::size_t k = 0; k < n; ++k) scale[k] = 1.0 / std::sqrt(cap[k]);
    for (std::size_t k = 0; k < n; ++k) {
        const double g_left = k == 0 ? h_e : g[k - 1];
        const double g_right = k + 1 == n ? h_i : g[k];
        diag[k] = (g_left + g_right) * scale[k] * scale[k];
        if (k + 1 < n) off[k] = -g[k] * scale[k] * scale[k + 1];
    }
    std::vector<double> first, last;
    tridiagonal_eigen(diag, off, first, last);
    std::vector<Mode> modes(n);
    for (std::size_t m = 0; m < n; ++m)
        modes[m] = {diag[m], h_i * h_e * scale[0] * scale[n - 1] * first[m] * last[m]};
    std::sort(modes.begin(), modes.end(), [](const Mode& a, const Mode& b) { return a.lambda < b.lambda; });

    // y_0 = -sum (share/lambda) (x + expm1(-x)) / x and, for j >= 1,
    // y_j = -sum c r^(j-1), c = (share/lambda) expm1(-x)^2 / x, r = exp(-x),
    // x = lambda x 1 h: the flux at hour j of the pulse's rise from hour -1
    // to 0 and fall to hour 1, each mode summing to share/lambda (so the
    // whole series to -U).
    std::vector<double> c(n), r(n), power(n, 1.0);
    double y0 = 0.0;
    // the modes' steady shares add up to U where the modes are resolved
    double steady = 0.0;
    bool resolved = true;
    for (std::size_t m = 0; m < n; ++m) {
        resolved = resolved && modes[m].lambda > 0.0;
        steady += modes[m].share / modes[m].lambda;
    }
    resolved = resolved && std::fabs(steady - out->u) <= kModesResolved * out->u;
    for (std::size_t m = 0; m < n; ++m) {
        const double x = modes[m].lambda * kHour;
        const double weight = modes[m].share / modes[m].lambda;
        const double em1 = std::expm1(-x);
        y0 -= weight * (x + em1) / x;
        c[m] = weight * em1 * em1 / x;
        r[m] = std::exp(-x);
    }
    out->y.push_back(y0);
    // what is left of the other modes beyond lag j: sum |c| r^j / (1 - r)
    auto others_left = [&](void) {
        double left = 0.0;
        for (std::size_t m = 1; m < n; ++m)
            if (r[m] > 0.0) left += std::fabs(c[m]) * power[m] / (1.0 - r[m]);
        return left;
    };
    const double u = out->u;
    while (out->y.size() <= kMaxResponseTerms) {
        double yj = 0.0;
        for (std::size_t m = 0; m < n; ++m) {
            yj -= c[m] * power[m];
            power[m] *= r[m];
        }
        out->y.push_back(yj);
        if (others_left() <= kOtherModesLeft * u) break;
    }
    const double rest = -u - std::accumulate(out->y.begin(), out->y.end(), 0.0);
    const double ratio = r[0];
    if (n > 0 && ratio > 0.0 && ratio < 1.0 && std::fabs(c[0]) * power[0] > 0.0) {
        out->tail_ratio = ratio;
        out->tail_first = rest * (1.0 - ratio);
    } else {
        out->y.back() += rest;
    }
    out->resolved = resolved && std::isfinite(out->u) && std::isfinite(out->tail_first) &&
                    std::isfinite(out->tail_ratio) &&
                    std::all_of(out->y.begin(), out->y.end(), [](double v) { return std::isfinite(v); });
    return out;
}

struct ResponseKey {
    std::vector<LayerData> layers;
    HeatFlow flow;
    bool operator<(const ResponseKey& o) const {
        if (flow != o.flow) return flow < o.flow;
        if (layers.size() != o.layers.size()) return layers.size() < o.layers.size();
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const LayerData& a = layers[i];
            const LayerData& b = o.layers[i];
            const auto ta = std::tie(a.thickness_m, a.k_w_mk, a.rho_kg_m3, a.cp_j_kgk);
            const auto tb = std::tie(b.thickness_m, b.k_w_mk, b.rho_kg_m3, b.cp_j_kgk);
            if (ta != tb) return ta < tb;
        }
        return false;
    }
};

}  // namespace

std::shared_ptr<const ElementResponse> element_response(const std::vector<LayerData>& layers, HeatFlow flow) {
    static std::mutex lock;
    static std::map<ResponseKey, std::shared_ptr<const ElementResponse>> kept;
    static std::deque<ResponseKey> order;  // oldest first
    ResponseKey key{layers, flow};
    {
        const std::lock_guard<std::mutex> hold(lock);
        auto it = kept.find(key);
        if (it != kept.end()) return it->second;
    }
    std::shared_ptr<const ElementResponse> response = compute_response(layers, flow);
    const std::lock_guard<std::mutex> hold(lock);
    auto [it, added] = kept.emplace(key, response);
    if (added) {
        order.push_back(std::move(key));
        if (order.size() > kResponsesKept) {
            kept.erase(order.front());
            order.pop_front();
        }
    }
    return it->second;
}

}  // namespace velanor::building_envelope
