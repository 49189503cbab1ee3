/*
 * Closed-form savings in kW, left signed by the two estimates and clipped only in reported_saving.
 */
#include "design.hpp"

#include <algorithm>

namespace velanor::furnace_budget {

double air_preheat_saving(double mdot_fuel_kg_s, double actual_air, double cp_air, double t_preheat_c,
                          double t_amb_c) {
    return mdot_fuel_kg_s * actual_air * cp_air * (t_preheat_c - t_amb_c);
}

double oxygen_enrichment_saving(double flue_loss_kw, double alpha, double theoretical_air) {
    // With alpha 1.2 and 10 kg/kg theoretical air, the ratio is 12/13, saving about 7.7 % of the
    // flue loss; alpha below 1.0 gives a negative saving.
    const double alpha_new = std::max(alpha - 0.1, 1.0);
    const double ratio = (1.0 + alpha_new * theoretical_air) / (1.0 + alpha * theoretical_air);
    return flue_loss_kw * (1.0 - ratio);
}

Saving reported_saving(double raw_kw, double fuel_input_kw) {
    const double kw = std::max(raw_kw, 0.0);
    return {kw, kw / fuel_input_kw * 100.0};
}

}  // namespace velanor::furnace_budget
