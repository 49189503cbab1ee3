/*
 * Solves one-dimensional steady heat flow by adding resistances in series, dividing the overall
 * temperature difference by their sum and walking the resulting flow back through the layers for
 * the temperatures. Both solvers follow that path and keep no state between calls; the flat one
 * works per square metre, the cylindrical one per metre of length. Layers must run from the hot
 * face outwards, since each temperature, and in the cylinder each radius, starts from the one
 * before.
 */
#include "wall.hpp"

#include <algorithm>
#include <cmath>

#include "velanor/constants.hpp"
#include "velanor/errors.hpp"

namespace velanor::furnace_wall {

using constants::kKelvin;
using constants::kPi;

double inner_combined_h(double t_c, double emissivity, double sigma, double h_conv) {
    return emissivity * sigma * std::pow(t_c + kKelvin, 3.0) + h_conv;
}

double flat_resistance(std::span<const Layer> layers) {
    double total = 0.0;
    for (const Layer& l : layers) total += py_div(l.thickness, l.k);
    return total;
}

double cyl_resistance(std::span<const Layer> layers, double r_inner) {
    double r = r_inner, total = 0.0;
    for (const Layer& l : layers) {
        const double r_next = r + l.thickness;
        total += py_div(std::log(r_next / r), 2.0 * kPi * l.k);
        r = r_next;
    }
    return total;
}

std::vector<double> flat_profile(std::span<const Layer> layers, double t_start, double q) {
    std::vector<double> out;
    out.reserve(layers.size() + 1);
    double t = t_start;
    out.push_back(t);
    for (const Layer& l : layers) {
        t -= q * py_div(l.thickness, l.k);
        out.push_back(t);
    }
    return out;
}

double total_thickness(std::span<const Layer> layers) {
    double s = 0.0;
    for (const Layer& l : layers) s += l.thickness;
    return s;
}

Solution solve_flat(std::span<const Layer> layers, double t_inner, double t_amb, double h_i, double h_o) {
    const double r_cond = flat_resistance(layers);
    const double r_total = py_div(1.0, h_i) + r_cond + py_div(1.0, h_o);
    const double q = py_div(t_inner - t_amb, r_total);
    Solution s;
    s.inner_surface_temp = t_inner - q / h_i;
    s.profile = flat_profile(layers, s.inner_surface_temp, q);
    // Reckoned from the ambient side, yet it meets the last profile entry up to rounding: 1000 and
    // 20 °C, both films 10 and one layer of 0.2 m with k = 1 give q = 980 / 0.4 = 2450, so 1000 -
    // 245 - 490 and 20 + 245 are both 265.
    s.outer_surface_temp = t_amb + q / h_o;
    s.heat_flux = q;
    return s;
}

Solution solve_cylindrical(std::span<const Layer> layers, double t_inner, double t_amb, double h_i, double h_o,
                           double d_outer, double length) {
    const double sum_t = total_thickness(layers);
    const double r_in = (d_outer - 2.0 * sum_t) / 2.0;
    const double r_cond = cyl_resistance(layers, r_in);
    const double r_out = r_in + sum_t;
    const double r_total = py_div(1.0, h_i * 2.0 * kPi * r_in) + r_cond + py_div(1.0, h_o * 2.0 * kPi * r_out);
    const double q_len = py_div(t_inner - t_amb, r_total);  // W per metre of length
    const double area_out = 2.0 * kPi * r_out * length;
    Solution s;
    // Length cancels out here unless the area falls below the floor, which keeps a zero length
    // from dividing by zero.
    s.heat_flux = q_len * length / std::max(area_out, 1e-12);
    s.outer_surface_temp = t_amb + q_len / (h_o * 2.0 * kPi * r_out);
    s.profile.reserve(layers.size() + 2);
    s.profile.push_back(t_inner);
    double t = t_inner - q_len / (h_i * 2.0 * kPi * r_in);
    double r = r_in;
    for (const Layer& l : layers) {
        const double r_next = r + l.thickness;
        t -= q_len * std::log(r_next / r) / (2.0 * kPi * l.k);
        s.profile.push_back(t);
        r = r_next;
    }
    s.profile.push_back(s.outer_surface_temp);
    s.inner_surface_temp = t_inner;
    return s;
}

}  // namespace velanor::furnace_wall
