// Layered-element conduction (see envelope.hpp).
#include "envelope.hpp"

#include <algorithm>
#include <cmath>

#include "velanor/linalg.hpp"
#include "velanor/sparse_lu.hpp"

namespace velanor::building_envelope {

namespace {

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

}  // namespace

double u_value(const std::vector<LayerData>& layers) {
    double r = kRsi;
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

// What a step needs besides the temperatures: the node capacities, the
// sub-steps and the two factorised matrices C/h + K and 2C/h + K.  The
// response factors of an element take hundreds of steps of one element and
// one dt in a row, so the last plan of each thread is kept and reused while
// the layers, sublayers and dt stay the same (exactly).
struct StepPlan {
    std::vector<LayerData> layers;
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

const StepPlan& plan_for(const std::vector<LayerData>& layers, const std::vector<int>& sublayers, std::size_t nodes,
                         double dt) {
    thread_local StepPlan plan;
    thread_local bool valid = false;
    if (valid && plan.dt == dt && plan.sublayers == sublayers && same_layers(plan.layers, layers)) return plan;
    valid = false;
    // Node capacities (J/(m²·K)) and the conductance from each node to the
    // next (W/(m²·K)).
    std::vector<double> cap(nodes, 0.0), g(nodes > 0 ? nodes - 1 : 0, 0.0);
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
    plan.n_sub = static_cast<int>(std::clamp(std::ceil(dt / kMaxSubStep), 1.0, static_cast<double>(kMaxSubSteps)));
    plan.h = dt / plan.n_sub;
    plan.full = linalg::SparseLU(system_matrix(cap, g, 1.0 / plan.h, 1.0 / kRse, 1.0 / kRsi));
    plan.half = linalg::SparseLU(system_matrix(cap, g, 2.0 / plan.h, 1.0 / kRse, 1.0 / kRsi));
    plan.cap = std::move(cap);
    plan.layers = layers;
    plan.sublayers = sublayers;
    plan.dt = dt;
    valid = true;
    return plan;
}

}  // namespace

double advance_cn(const std::vector<LayerData>& layers, const std::vector<int>& sublayers, double* t,
                  std::size_t nodes, double t_in, double t_out, double dt) {
    const double h_e = 1.0 / kRse;
    const double h_i = 1.0 / kRsi;
    // C dT/dt = b - K T with the air temperatures held: b carries the surface
    // conductances times the air temperatures.  Sub-steps of h: one backward
    // Euler step of h (T_1) and two of h/2 (T_2), then 2 T_2 - T_1.
    const StepPlan& plan = plan_for(layers, sublayers, nodes, dt);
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

}  // namespace velanor::building_envelope
