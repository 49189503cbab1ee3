/*
 * Evaluates the vapour pressure of ice in closed form, without state.
 */
#include "ice.hpp"

#include <cmath>

#include "velanor/constants.hpp"

namespace velanor::phase_equilibrium {

double ice_saturation_pressure(double T_C) {
    const double T = T_C + constants::kKelvin;
    // At 0 °C the exponent is about 6.415, giving roughly 611 Pa.
    return std::exp(9.550426 - 5723.265 / T + 3.53068 * std::log(T) - 0.00728332 * T);
}

}  // namespace velanor::phase_equilibrium
