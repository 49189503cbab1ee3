// Layered-element conduction (see envelope.hpp).
#include "envelope.hpp"

#include <cmath>

namespace velanor::building_envelope {

namespace {

// Reference step of the discretisation rule, s.
constexpr double kReferenceStep = 300.0;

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
    for (const LayerData& l : layers) {
        const double alpha = l.k_w_mk / (l.rho_kg_m3 * l.cp_j_kgk);
        const double ratio = std::ceil(l.thickness_m / std::sqrt(alpha * kReferenceStep));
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

double advance_cn(const std::vector<LayerData>& layers, const std::vector<int>& sublayers, double* t,
                  std::size_t nodes, double t_in, double t_out, double dt) {
    const double h_e = 1.0 / kRse;
    const double h_i = 1.0 / kRsi;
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
    // Tridiagonal system: lower[j] T'[j-1] + diag[j] T'[j] + upper[j] T'[j+1] = rhs[j].
    std::vector<double> lower(nodes, 0.0), diag(nodes, 0.0), upper(nodes, 0.0), rhs(nodes, 0.0);
    for (std::size_t k = 0; k < nodes; ++k) {
        const double theta = cap[k] > 0.0 ? 0.5 : 1.0;
        const double c_dt = cap[k] / dt;
        const double g_left = k == 0 ? h_e : g[k - 1];
        const double g_right = k + 1 == nodes ? h_i : g[k];
        const double t_left = k == 0 ? t_out : t[k - 1];
        const double t_right = k + 1 == nodes ? t_in : t[k + 1];
        diag[k] = c_dt + theta * (g_left + g_right);
        double r = c_dt * t[k] + (1.0 - theta) * (g_left * (t_left - t[k]) + g_right * (t_right - t[k]));
        if (k == 0) r += theta * h_e * t_out;
        else lower[k] = -theta * g_left;
        if (k + 1 == nodes) r += theta * h_i * t_in;
        else upper[k] = -theta * g_right;
        rhs[k] = r;
    }
    // Thomas algorithm (the matrix is diagonally dominant: no pivoting needed).
    for (std::size_t k = 1; k < nodes; ++k) {
        const double w = lower[k] / diag[k - 1];
        diag[k] -= w * upper[k - 1];
        rhs[k] -= w * rhs[k - 1];
    }
    t[nodes - 1] = rhs[nodes - 1] / diag[nodes - 1];
    for (std::size_t k = nodes - 1; k-- > 0;) t[k] = (rhs[k] - upper[k] * t[k + 1]) / diag[k];
    return h_i * (t_in - t[nodes - 1]);
}

}  // namespace velanor::building_envelope
