// Ice-crystal and pore size of a freeze-dried cake from the ice nucleation
// temperature and the cooling rate.  Deeper supercooling and faster cooling
// give smaller crystals:
//   d = D_ref (dT_ref / dT)^m (1 / max(rate, 0.1 °C/min))^0.15,
// and the pores the crystals leave have the radius 0.5 d (1 - solids fraction).
// Temperatures in °C, rates in °C/min, sizes in m.
#pragma once

namespace velanor::structure {

inline constexpr double kDRef = 6e-05;           // m, crystal size at dT_ref and 1 °C/min
inline constexpr double kDTRef = 5.0;            // °C, reference supercooling
inline constexpr double kMinSupercooling = 0.5;  // °C
inline constexpr double kRateFloor = 0.1;        // °C/min
inline constexpr double kRateExponent = 0.15;
inline constexpr double kPoreFactor = 0.5;
// Exponents m of the crystal-size correlations.
inline constexpr double kNakagawaExponent = 0.8;
inline constexpr double kPowerLawExponent = 1.0;

// Supercooling below the freezing point t_f, floored at kMinSupercooling.
double supercooling(double t_f, double T_nuc);
// Crystal size at the supercooling dT and the cooling rate, with the
// correlation's exponent m and its reference point (d_ref, dT_ref).
double crystal_size(double dT, double cool_rate, double m, double d_ref, double dT_ref);
// Pore radius left by crystals of size d in a cake of the given solids fraction.
double pore_radius(double d, double solids);
// A draw held within [lo, hi].
double clip(double v, double lo, double hi);

}  // namespace velanor::structure
