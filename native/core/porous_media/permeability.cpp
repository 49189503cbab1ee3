/*
 * Computes how readily water vapour passes a porous layer, combining pore-wall and molecular
 * diffusion and scaling the result by porosity over tortuosity.
 */
#include "permeability.hpp"

#include <cmath>

#include "velanor/constants.hpp"

namespace velanor::porous_media {

double knudsen_diffusivity(double pore_radius, double T_C) {
    const double T = T_C + constants::kKelvin;
    const double mean_speed = std::sqrt(8.0 * constants::kGasConstant * T / (constants::kPi * constants::kMolarMassWater));
    return 2.0 / 3.0 * pore_radius * mean_speed;
}

double molecular_diffusivity(double T_C, double P) {
    constexpr double D0 = 2.178e-5;     // m^2/s at 273.15 K and 101325 Pa
    constexpr double P0 = 101325.0;     // Pa
    constexpr double exponent = 1.81;
    const double T = T_C + constants::kKelvin;
    return D0 * std::pow(T / constants::kKelvin, exponent) * (P0 / P);
}

// Checks no ranges itself: temperature must lie above absolute zero, and pore radius, tortuosity
// and mean pressure must be positive.
double effective_vapor_permeability(double pore_radius, double porosity, double tortuosity, double T_C,
                                    double P, double p_w) {
    const double D_K = knudsen_diffusivity(pore_radius, T_C);
    const double D_m = molecular_diffusivity(T_C, 0.5 * (P + p_w));
    // The smaller diffusivity dominates: 2e-5 and 2e-5 give 1e-5, while 1e-5 and 9e-5 give 0.9e-5.
    const double D_pore = 1.0 / (1.0 / D_K + 1.0 / D_m);
    return porosity / tortuosity * D_pore;
}

}  // namespace velanor::porous_media
