/*
 * Plain closed-form formulas for a furnace warm-up cut into equal steps, with no state and no
 * checks of their own, so callers must pass nonzero n and hours.
 */
#include "cycle.hpp"

#include <cmath>

#include "velanor/numeric.hpp"

namespace velanor::furnace_transient {

long long step_count(double ratio) {
    // nearbyint in the default rounding mode rounds halves to even, as Python's round() does
    const double n = std::nearbyint(ratio);
    return n < 1.0 ? 1 : static_cast<long long>(n);
}

double step_temperature(double t_init, double t_op, long long i, long long n) {
    return t_init + (t_op - t_init) * static_cast<double>(i) / static_cast<double>(n);
}

double step_flue_temp(double t_op, double t_amb, double t_ref, double t_furnace) {
    // With ambient 20, operating 1200 and design flue gas 800, a furnace at 610 gives 20 + 780 *
    // 590 / 1180 = 410. The test on t_op keeps the divisor above zero.
    const double t = t_op > t_amb ? t_amb + (t_ref - t_amb) * (t_furnace - t_amb) / (t_op - t_amb) : t_ref;
    return py_max(t, t_amb + 1.0);
}

double heating_power_kw(double mass_kg, double cp, double t_init, double t_op, double hours) {
    return mass_kg * cp * (t_op - t_init) / (hours * 3600.0);
}

double product_heat_kwh(double mass_kg, double cp, double t_init, double t_op) {
    return mass_kg * cp * (t_op - t_init) / 3600.0;
}

double closure_residual(double fuel_kwh, double product_kwh, double losses_kwh) {
    return std::fabs(fuel_kwh - (product_kwh + losses_kwh)) / py_max(fuel_kwh, 1e-9);
}

}  // namespace velanor::furnace_transient
