/*
 * Two independent, stateless formulas whose divisions go through py_div, so that a zero divisor
 * follows Python's rule instead of giving an infinity.
 */
#include "safety.hpp"

#include <cmath>
#include <limits>

#include "velanor/constants.hpp"
#include "velanor/errors.hpp"

namespace velanor::safety {

double hertz_knudsen_factor(double T_f) {
    const double T_K = T_f + constants::kKelvinTriple;
    const double q = py_div(constants::kMolarMassWater, constants::kTwoPi * constants::kGasConstant * T_K);
    // q takes the sign of T_K, so a negative q means a temperature below absolute zero.
    if (q < 0.0) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(q);
}

double conducted_flux(double k_d, double T_f, double T_prev, double dx, double dH_s) {
    const double q = py_div(k_d * (T_f - T_prev), dx);
    // fabs covers only the conducted heat: swapping T_f and T_prev changes nothing, but a negative
    // dH_s still gives a negative flux.
    return py_div(std::fabs(q), dH_s);
}

}  // namespace velanor::safety
