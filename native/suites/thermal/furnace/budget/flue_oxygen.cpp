/*
 * Computes the dry-basis oxygen percentage and the yearly savings of a trim as plain arithmetic,
 * leaving input checks to the caller.
 */
#include "flue_oxygen.hpp"

#include <algorithm>
#include <cmath>

namespace velanor::furnace_budget {

double dry_o2_pct(double co2, double n2, double o2) {
    const double dry = (co2 + n2) + o2;
    if (std::isfinite(dry)) return o2 / dry * 100.0;
    // finite amounts whose sum overflows: the same ratio on scaled amounts
    const double scale = std::max({co2, n2, o2});
    // Each quotient is at most 1, so nothing can overflow: three amounts of 1e308 give 1 / 3 x 100
    // = 33.3.
    return (o2 / scale) / ((co2 / scale + n2 / scale) + o2 / scale) * 100.0;
}

TrimSaving trim_saving(double fuel_before_kw, double fuel_after_kw, double hours, double price) {
    TrimSaving s;
    s.saving_kw = fuel_before_kw - fuel_after_kw;
    s.saving_pct = fuel_before_kw == 0.0 ? 0.0 : s.saving_kw / fuel_before_kw * 100.0;
    s.annual_kwh = s.saving_kw * hours;
    s.annual_yuan = s.annual_kwh * price;
    return s;
}

}  // namespace velanor::furnace_budget
