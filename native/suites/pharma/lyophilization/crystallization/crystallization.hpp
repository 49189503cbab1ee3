// Crystallinity of a crystallizing excipient (mannitol by default) and its
// effect on the cake: isothermal JMAK (Avrami) kinetics, the collapse
// temperature linear in the crystalline fraction, and the widening of the
// pores.  Temperatures in °C (kelvin = °C + 273.16 inside), times in s.
#pragma once

#include "velanor/constants.hpp"

namespace velanor::crystallization {

inline constexpr double kRGas = constants::kGasConstant;  // J/(mol K)
// Mannitol's crystallization kinetics and the collapse temperatures of its
// amorphous and fully crystalline cakes.
inline constexpr double kMannitolA = 1e14;            // 1/s
inline constexpr double kMannitolEa = 83000.0;        // J/mol
inline constexpr double kMannitolN = 1.5;             // Avrami exponent
inline constexpr double kCollapseAmorphous = -35.0;   // °C
inline constexpr double kCollapseCrystalline = 10.0;  // °C
inline constexpr double kKelvin = constants::kKelvinTriple;
// Range of Avrami exponents accepted (dimensionless): wide around the 0.5 to 4
// of the known mechanisms, to leave room for fitted values.
inline constexpr double kAvramiMin = 0.1;
inline constexpr double kAvramiMax = 10.0;

// X = 1 - exp(-(k t)^n), k = A exp(-Ea / (R T)), clipped to [0, 1].
double jmak_fraction(double T_C, double t_s, double A, double Ea, double n);

// The collapse temperature at the crystalline fraction X, linear from the
// amorphous value (X = 0) to the crystalline one (X = 1).
double collapse_temperature(double X, double T_amorphous, double T_crystalline);

// The multiplier of the dried-layer pore radius at the crystalline fraction X:
// the pores widen by up to half.
double rp_modifier(double X);

}  // namespace velanor::crystallization
