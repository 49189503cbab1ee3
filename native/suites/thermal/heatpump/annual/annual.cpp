/*
 * Holds the formulas of the temperature bins as free functions on plain numbers, plus a running
 * energy sum that the caller feeds one bin at a time.
 */
#include "annual.hpp"

#include <algorithm>
#include <cmath>

#include "velanor/errors.hpp"
#include "velanor/numeric.hpp"

namespace velanor::heatpump_annual {

// NaN is let through by its own test, because std::max(0.0, NaN) gives 0.0 and would turn it into
// no load.
double clip01(double x) { return std::isnan(x) ? x : std::min(1.0, std::max(0.0, x)); }

double heating_load_fraction(double t, double balance, double design) {
    return clip01(py_div(balance - t, balance - design));
}

double cooling_load_fraction(double t, double balance, double design) {
    return clip01(py_div(t - balance, design - balance));
}

double heating_evaporating(double t, double slide) { return py_max(t - slide, kLowestEvaporating); }

double cooling_condensing(double t, double slide) { return py_min(t + slide, kHighestCondensing); }

bool heating_without_lift(double t_evap, double t_cond) { return t_evap >= t_cond - kLeastLift; }

bool cooling_without_lift(double t_evap, double t_cond) { return t_cond <= t_evap + kLeastLift; }

double defrost_penalty(double cop, double t, double t_min, double t_max, double fraction, double recovery) {
    // Both edges count as frost: a COP of 3 with fraction 0.1 and recovery 0.5 becomes 3 * 0.95 =
    // 2.85.
    if (t_min <= t && t <= t_max) return cop * (1.0 - fraction * (1.0 - recovery));
    return cop;
}

void BinEnergy::add(double hours, double load_fraction, double capacity_kw, double cop) {
    const double q = hours * load_fraction * capacity_kw;
    delivered += q;
    if (cop > 0.0) electric += q / cop;
}

}  // namespace velanor::heatpump_annual
