// The steady heat budget of a fuel-fired furnace in closed form (plain C++,
// no binding types).
//
// Per kg of fuel the lower heating value LHV (kJ/kg) pays the other losses,
// a fixed fraction of the fuel input, and the sensible heat the flue gas
// carries out above ambient, F = (air + 1) cp_flue (T_flue - T_amb); what is
// left, N = LHV (1 - other) - F, covers the useful load and the wall loss
// (the direct-method furnace heat balance, e.g. Trinks et al., Industrial
// Furnaces, 6th ed., Wiley 2004, ch. 3 "available heat").  So the fuel flow
// is (useful + wall) / N.
#pragma once

namespace velanor::furnace_budget {

// Flue-gas heat per kg of fuel, kJ/kg: (actual_air + 1) * cp_flue * (t_flue - t_amb),
// actual_air in kg/kg fuel, cp_flue in kJ/(kg K), temperatures in °C.
double flue_coefficient(double actual_air, double cp_flue, double t_flue, double t_amb);

// Heat per kg of fuel left for the load and the wall, kJ/kg.
double denominator(double lhv_kj, double other_fraction, double flue);

struct Budget {
    double fuel_input = 0.0;  // kW
    double useful = 0.0;      // kW
    double flue_gas = 0.0;    // kW
    double wall_loss = 0.0;   // kW
    double other = 0.0;       // kW
    double efficiency = 0.0;  // %: useful / fuel_input
    double residual = 0.0;    // |fuel_input - sum of the parts| / fuel_input
    double mdot_fuel = 0.0;   // kg/s
    double mdot_flue = 0.0;   // kg/s: the fuel plus its air
};

// The budget of a useful load and a wall loss (kW) for the heat per kg of
// fuel n = denominator(...) (the caller has checked n > 0 and a demand
// useful + wall > 0).
Budget close_budget(double useful_kw, double wall_kw, double lhv_kj, double flue, double other_fraction, double n,
                    double actual_air);

}  // namespace velanor::furnace_budget
