/*
 * Evaluates the JMAK fraction and the linear laws for collapse temperature and pore widening, with
 * no argument checks of its own.
 */
#include "crystallization.hpp"

#include <algorithm>
#include <cmath>

namespace velanor::crystallization {

double jmak_fraction(double T_C, double t_s, double A, double Ea, double n) {
    const double k = A * std::exp(-Ea / (kRGas * (T_C + kKelvin)));
    const double X = 1.0 - std::exp(-std::pow(k * t_s, n));
    // A NaN X passes through both bounds unchanged.
    return std::min(std::max(X, 0.0), 1.0);
}

double collapse_temperature(double X, double T_amorphous, double T_crystalline) {
    return T_amorphous + X * (T_crystalline - T_amorphous);
}

double rp_modifier(double X) { return 1.0 + 0.5 * X; }

}  // namespace velanor::crystallization
