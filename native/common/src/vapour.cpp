/*
 * Gives the saturation pressure over ice and the diffusivity of water vapour in a pore, each from
 * a temperature in °C that is first shifted to kelvin. effective_vapor_permeability combines the
 * Knudsen and molecular diffusivities and scales the result by porosity over tortuosity.
 */
#include "velanor/vapour.hpp"

#include <cmath>
#include <numbers>

namespace velanor::vapour {

double ice_saturation_pressure(double T_C) {
    const double T = T_C + kKelvin;
    return std::exp(9.550426 - 5723.265 / T + 3.53068 * std::log(T) - 0.00728332 * T);
}

double knudsen_diffusivity(double pore_radius, double T_C) {
    const double T = T_C + kKelvin;
    const double mean_speed = std::sqrt(8.0 * kRGas * T / (std::numbers::pi * kMWater));
    return 2.0 / 3.0 * pore_radius * mean_speed;
}

double molecular_diffusivity(double T_C, double P) {
    constexpr double D0 = 2.178e-5;     // m^2/s at 273.15 K and 101325 Pa
    constexpr double P0 = 101325.0;     // Pa
    constexpr double exponent = 1.81;
    const double T = T_C + kKelvin;
    return D0 * std::pow(T / kKelvin, exponent) * (P0 / P);
}

double effective_vapor_permeability(double pore_radius, double porosity, double tortuosity, double T_C,
                                    double P, double p_w) {
    const double D_K = knudsen_diffusivity(pore_radius, T_C);
    const double D_m = molecular_diffusivity(T_C, 0.5 * (P + p_w));
    // The two mechanisms act as resistances in series, so the smaller diffusivity governs: 1 and 3
    // combine to 0.75.
    const double D_pore = 1.0 / (1.0 / D_K + 1.0 / D_m);
    return porosity / tortuosity * D_pore;
}

}  // namespace velanor::vapour
