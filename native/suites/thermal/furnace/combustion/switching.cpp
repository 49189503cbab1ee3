/*
 * Turns a steady input power into yearly energy, CO2 and cost, and ranks scenarios by cost through
 * indices, so the caller's own list stays in place.
 */
#include "switching.hpp"

#include <algorithm>
#include <numeric>

namespace velanor::furnace_combustion {

AnnualFigures annual_figures(double input_kw, double hours, double co2_factor, double price) {
    AnnualFigures f;
    f.energy_kwh = input_kw * hours;
    // 1000 kW over 2000 h at 0.2 kg/kWh gives 400 t.
    f.co2_tonne = f.energy_kwh / 1000.0 * co2_factor;
    f.cost_yuan = f.energy_kwh * price;
    return f;
}

std::vector<std::size_t> cheapest_first(const std::vector<double>& costs) {
    std::vector<std::size_t> order(costs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return costs[a] < costs[b]; });
    return order;
}

}  // namespace velanor::furnace_combustion
