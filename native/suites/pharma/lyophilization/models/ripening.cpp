/*
 * Grows a crystal size by the cube law in closed form, without time stepping.
 */
#include "ripening.hpp"

#include <cmath>

namespace velanor::models {

double ripened_size(double d0, double above, double hold_s) {
    // Negated so that a NaN also returns d0.
    if (!(above > 0.0) || !(hold_s > 0.0)) return d0;
    // Zero at above = 20, which leaves K at kRipeningRateRef.
    const double log10_shift = kWlfC1 * (above / (kWlfC2 + above) - kRipeningRefAbove / (kWlfC2 + kRipeningRefAbove));
    const double K = kRipeningRateRef * std::pow(10.0, log10_shift);
    return std::cbrt(d0 * d0 * d0 + K * hold_s);
}

}  // namespace velanor::models
