/*
 * Computes the specific resistance and turns it into R_p by one of three closed formulas, checking
 * no ranges itself.
 */
#include "resistance.hpp"

#include <algorithm>
#include <cmath>

#include "velanor/constants.hpp"
#include "velanor/errors.hpp"

namespace velanor::resistance {

double permeability_pressure(double pressure) { return std::max(pressure, 1.0); }

double specific_resistance(double temperature_C, double k_eff) {
    const double t_k = temperature_C + constants::kKelvinTriple;
    return py_div(kRVapour * t_k, k_eff);
}

double dried_layer_resistance(Model model, double s_r, double X, double L, double n, double factor,
                              double threshold) {
    // The linear model returns before X is divided by L.
    if (model == Model::Permeability) return s_r * X;
    const double fraction = X / L;
    double rp = s_r * L * std::pow(fraction, n);
    // A fraction equal to the threshold still follows the plain power law.
    if (model == Model::CollapseAware && fraction > threshold) rp *= factor;
    return rp;
}

}  // namespace velanor::resistance
