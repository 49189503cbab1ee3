/*
 * Turns heats per kilogram of fuel into a steady furnace balance: the flue coefficient feeds the
 * denominator, and both go to close_budget, which fixes the fuel flow first and scales the other
 * powers from it.
 */
#include "heat_budget.hpp"

#include <cmath>

namespace velanor::furnace_budget {

double flue_coefficient(double actual_air, double cp_flue, double t_flue, double t_amb) {
    return (actual_air + 1.0) * cp_flue * (t_flue - t_amb);
}

double denominator(double lhv_kj, double other_fraction, double flue) {
    return lhv_kj * (1.0 - other_fraction) - flue;
}

Budget close_budget(double useful_kw, double wall_kw, double lhv_kj, double flue, double other_fraction, double n,
                    double actual_air) {
    Budget b;
    // LHV 50000, other 0.05 and flue 7500 leave n = 40000 kJ/kg; 1000 kW of demand then needs
    // 0.025 kg/s.
    b.mdot_fuel = (useful_kw + wall_kw) / n;
    b.fuel_input = b.mdot_fuel * lhv_kj;
    b.useful = useful_kw;
    b.flue_gas = b.mdot_fuel * flue;
    b.wall_loss = wall_kw;
    b.other = other_fraction * b.fuel_input;
    // closes algebraically: the residual is rounding, unless the parts cancel
    b.residual = std::fabs(b.fuel_input - (b.useful + b.flue_gas + b.wall_loss + b.other)) / b.fuel_input;
    b.efficiency = b.fuel_input > 0.0 ? b.useful / b.fuel_input * 100.0 : 0.0;
    b.mdot_flue = b.mdot_fuel * (actual_air + 1.0);
    return b;
}

}  // namespace velanor::furnace_budget
