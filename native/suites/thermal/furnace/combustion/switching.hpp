// The annual figures of a fuel-switching scenario and their ranking (plain
// C++, no binding types).
//
// A scenario burns fuel (or draws electricity) at a steady input P (kW) for
// H hours a year: its annual energy is E = P H (kWh), its CO2 E / 1000 times
// the emission factor (kg CO2 per kWh of input, so tonnes), and its cost E
// times the price (yuan per kWh of input).
#pragma once

#include <cstddef>
#include <vector>

namespace velanor::furnace_combustion {

struct AnnualFigures {
    double energy_kwh = 0.0;  // kWh per year
    double co2_tonne = 0.0;   // t CO2 per year
    double cost_yuan = 0.0;   // yuan per year
};

// The annual figures of an input of input_kw (kW) over hours (h per year) at
// co2_factor (kg/kWh) and price (yuan/kWh).
AnnualFigures annual_figures(double input_kw, double hours, double co2_factor, double price);

// The indices of costs in ascending order of cost; equal costs keep their
// order (a stable sort).
std::vector<std::size_t> cheapest_first(const std::vector<double>& costs);

}  // namespace velanor::furnace_combustion
