/*
 * Stateless closed-form helpers: a supercooling gives a crystal size, and that size a pore radius.
 */
#include "structure.hpp"

#include <cmath>

#include "velanor/numeric.hpp"

namespace velanor::structure {

double supercooling(double t_f, double T_nuc) { return py_max(t_f - T_nuc, kMinSupercooling); }

double crystal_size(double dT, double cool_rate, double m, double d_ref, double dT_ref) {
    // dT must be above zero here, as only the rate is floored: 0.02 counts as 0.1.
    return d_ref * std::pow(dT_ref / dT, m) * std::pow(1.0 / py_max(cool_rate, kRateFloor), kRateExponent);
}

double pore_radius(double d, double solids) { return kPoreFactor * d * (1.0 - solids); }

double clip(double v, double lo, double hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

}  // namespace velanor::structure
