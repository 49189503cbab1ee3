// The outdoor-air load (plain C++, no binding types): the sensible plus
// latent load of the outdoor air brought to the indoor state, from the
// difference of the moist-air enthalpies (kJ per kg of dry air),
// q = m x (h_out - h_in) x 1000 W with the mass flow m = flow (m³/h) / 3600
// x rho (kg/s), positive when the outdoor air brings heat into the zone.
// The annual energy of a flow series adds, over every hour, the cooling-side
// load where positive and minus the heating-side load where negative, in kWh.
#pragma once

#include <cstddef>

namespace velanor::building_loads {

// Mass flow of dry air, kg/s, of a flow in m³/h at density rho (kg/m³).
double mass_flow(double flow_m3_h, double rho);

// Load of one hour, W.
double ventilation_load(double mass_flow_kg_s, double h_out, double h_in);

// Sum of max(v[i], 0) (sign +1) or of max(-v[i], 0) (sign -1) over n values,
// compensated (Neumaier), so a year's sum is the exact sum to rounding.
double positive_part_sum(const double* v, std::size_t n, int sign);

// Sum of n values, compensated (Neumaier).
double compensated_sum(const double* v, std::size_t n);

}  // namespace velanor::building_loads
