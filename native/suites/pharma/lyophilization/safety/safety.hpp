// Flux limits of the freeze-drying safety checks: the Hertz-Knudsen maximum
// sublimation flux from ice and the flux that the heat conducted through the
// dried layer can sublime.  Temperatures in °C, fluxes in kg/(m² s).
#pragma once

namespace velanor::safety {

// sqrt(M / (2 pi R T)) at T_f °C, in s/m: the Hertz-Knudsen flux is the ice
// vapour pressure (Pa) times it.  No limit exists at or below -273.16 °C:
// NaN there (the caller refuses it as Python's math domain error).
double hertz_knudsen_factor(double T_f);

// |k_d (T_f - T_prev) / dx| / dH_s: the sublimation flux of the heat conducted
// through the last dried cell (k_d in W/(m K), dx in m, dH_s in J/kg); a zero
// dx or dH_s is Python's division by zero.
double conducted_flux(double k_d, double T_f, double T_prev, double dx, double dH_s);

}  // namespace velanor::safety
