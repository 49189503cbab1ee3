// Gas radiation to the load and the temperature uniformity of furnace zones
// (plain C++, no binding types).
#pragma once

#include <cstddef>
#include <vector>

namespace velanor::furnace_budget {

// Effective emissivity of a grey gas (eps_g) inside grey walls (eps_w) for the
// net exchange between gas and walls: eps_g eps_w / (eps_g + eps_w - eps_g eps_w)
// (the gas-enclosure exchange factor of a single-zone furnace, Hottel and
// Sarofim, Radiative Transfer, McGraw-Hill 1967, ch. 7; Incropera et al.,
// Fundamentals of Heat and Mass Transfer, 7th ed., sec. 13.5).  The caller
// checks that the denominator is not 0 (both emissivities 0).
double effective_emissivity(double eps_g, double eps_w);

struct GasRadiation {
    double flux = 0.0;      // W/m²: sigma eps_eff (Tg^4 - Tl^4)
    double power_kw = 0.0;  // kW over the wall area
    double h_rad = 0.0;     // W/(m² K): flux / (Tg - Tl), 0 unless Tg > Tl
    double share = 0.0;     // %: h_rad / (h_rad + h_conv), 0 when that sum is not > 0
};
// Radiation from gas at t_gas_k to the load at t_load_k (K) over area_m2 (m²),
// beside the convective coefficient h_conv (W/(m² K)).
GasRadiation gas_radiation(double sigma, double eps_eff, double t_gas_k, double t_load_k, double area_m2,
                           double h_conv);

// Temperature figures of furnace zones (°C).
struct Uniformity {
    double t_max = 0.0, t_min = 0.0, mean = 0.0;
    double spread = 0.0;    // t_max - t_min; 0 for one zone
    double std_dev = 0.0;   // population standard deviation (divided by n); 0 for one zone
    double index = 1.0;     // 1 - spread / (2 (t_max + t_min)); 1 for one zone
    double max_deviation = 0.0;  // largest |t - target|
    bool meets_band = true;      // every zone within target +- band (bounds included)
};
// Band half-width of the uniformity check, °C.
inline constexpr double kZoneBand = 25.0;
// The figures of ts (at least one zone).  With more than one zone the index
// is defined only for t_max + t_min > 0; the caller refuses the others.
Uniformity zone_uniformity(const std::vector<double>& ts, double target);

}  // namespace velanor::furnace_budget
