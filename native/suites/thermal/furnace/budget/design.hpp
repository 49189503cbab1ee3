// Energy-saving measures of a furnace design (plain C++, no binding types).
//
// Both are first estimates of the fuel power a measure saves, from the heat
// budget (kW, temperatures °C):
//  * combustion-air preheat: the sensible heat the combustion air would bring
//    back when preheated from ambient to a reference preheat temperature,
//    mdot_fuel x air x cp_air x (T_preheat - T_amb);
//  * oxygen enrichment: burning with 0.1 less excess-air ratio (not below
//    stoichiometric), the flue-gas mass per kg of fuel, 1 + alpha x air_th,
//    shrinks and the flue loss with it in proportion.
#pragma once

namespace velanor::furnace_budget {

// Raw (unclipped) savings, kW.
double air_preheat_saving(double mdot_fuel_kg_s, double actual_air, double cp_air, double t_preheat_c,
                          double t_amb_c);
double oxygen_enrichment_saving(double flue_loss_kw, double alpha, double theoretical_air);

// A measure as reported: the saving clipped at 0 (kW) and its share of the
// fuel input (%); the caller checks the fuel input is not 0.
struct Saving {
    double kw = 0.0;
    double pct = 0.0;
};
Saving reported_saving(double raw_kw, double fuel_input_kw);

}  // namespace velanor::furnace_budget
