/*
 * Turns gas and load temperatures into a radiant flux and its share of heat transfer, and
 * separately measures how zone temperatures spread and stray from a target. zone_uniformity needs
 * at least one temperature, since it dereferences the extremes before looking at n.
 */
#include "radiation.hpp"

#include <algorithm>
#include <cmath>

namespace velanor::furnace_budget {

double effective_emissivity(double eps_g, double eps_w) {
    // Emissivities 0.5 and 0.8 give 0.4 / (1.3 - 0.4) = 0.444.
    return eps_g * eps_w / ((eps_g + eps_w) - eps_g * eps_w);
}

GasRadiation gas_radiation(double sigma, double eps_eff, double t_gas_k, double t_load_k, double area_m2,
                           double h_conv) {
    GasRadiation r;
    r.flux = sigma * eps_eff * (std::pow(t_gas_k, 4) - std::pow(t_load_k, 4));
    r.power_kw = r.flux * area_m2 / 1000.0;
    const double dt = t_gas_k - t_load_k;
    // A load hotter than the gas keeps its negative flux, but h_rad is 0.
    r.h_rad = dt > 0.0 ? r.flux / dt : 0.0;
    const double h_sum = r.h_rad + h_conv;
    r.share = h_sum > 0.0 ? r.h_rad / h_sum * 100.0 : 0.0;
    return r;
}

Uniformity zone_uniformity(const std::vector<double>& ts, double target) {
    Uniformity u;
    const std::size_t n = ts.size();
    u.t_max = *std::max_element(ts.begin(), ts.end());
    u.t_min = *std::min_element(ts.begin(), ts.end());
    double sum = 0.0;
    for (double t : ts) sum += t;
    u.mean = sum / static_cast<double>(n);
    if (n > 1) {
        u.spread = u.t_max - u.t_min;
        double squares = 0.0;
        for (double t : ts) squares += (t - u.mean) * (t - u.mean);
        u.std_dev = std::sqrt(squares / static_cast<double>(n));
        // Zones at 1000 and 900 give 1 - 100 / 3800 = 0.974.
        u.index = 1.0 - u.spread / (2.0 * (u.t_max + u.t_min));
    }
    for (double t : ts) u.max_deviation = std::max(u.max_deviation, std::fabs(t - target));
    for (double t : ts) {
        // Negating the range makes a NaN count as outside the band.
        if (!(target - kZoneBand <= t && t <= target + kZoneBand)) {
            u.meets_band = false;
            break;
        }
    }
    return u;
}

}  // namespace velanor::furnace_budget
