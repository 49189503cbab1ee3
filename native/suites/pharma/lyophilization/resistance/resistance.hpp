// Dried-layer mass-transfer resistance R_p of a freeze-dried cake (m/s, i.e.
// Pa m² s/kg) from its specific resistance R_v T / K_eff (1/s).
//
// Plain functions of numbers; the effective permeability K_eff comes from
// the property components, which the Python face calls.
#pragma once

#include "velanor/constants.hpp"

namespace velanor::resistance {

inline constexpr double kRVapour = velanor::constants::kGasConstantWaterVapour;  // J/(kg K)
// The collapse-aware model's defaults: the resistance rises threefold once
// more than 80 % of the cake has dried.
inline constexpr double kCollapseFactor = 3.0;
inline constexpr double kCollapseFraction = 0.8;

// The pressure the permeability is evaluated at: a chamber below 1 Pa is read
// as 1 Pa.
double permeability_pressure(double pressure);

// R_v T / K_eff in 1/s at the front temperature in °C; a zero K_eff is
// Python's division by zero.
double specific_resistance(double temperature_C, double k_eff);

enum class Model { Permeability, PowerLaw, CollapseAware };

// R_p of the dried thickness X of a cake of height L (m): s_r X
// (permeability), s_r L (X/L)^n (power law), or the power law times `factor`
// once X/L exceeds `threshold` (collapse aware).
double dried_layer_resistance(Model model, double s_r, double X, double L, double n, double factor,
                              double threshold);

}  // namespace velanor::resistance
