// Full-year hourly loads (plain C++, no binding types).
//
// Each hour has a cooling-side net gain (envelope and outdoor air at the
// cooling set-point) and a heating-side one (at the heating set-point); the
// solar and internal gains are the same on both sides.  A balance-temperature
// deadband (the bin method's, ASHRAE Handbook - Fundamentals, ch. "Energy
// Estimating and Modeling Methods") lets an hour carry a cooling load only
// when its outdoor temperature is at least the cooling balance temperature,
// and a heating load only when it is at most the heating one.
#pragma once

#include <cstddef>

namespace velanor::building_loads {

struct HourlyInputs {
    std::size_t n;
    const double* t_ext;        // °C
    const double* solar;        // W
    const double* internal;     // W
    const double* loss_cool;    // conduction loss at the cooling set-point, W
    const double* loss_heat;    // at the heating set-point, W
    const double* vent_cool;    // outdoor-air load at the cooling set-point, W
    const double* vent_heat;    // at the heating set-point, W
    double cooling_balance_c;
    double heating_balance_c;
};

struct HourlyTotals {
    double annual_cooling_kwh;      // sum of the hourly cooling loads (kW x 1 h)
    double annual_heating_kwh;
    double peak_cooling_kw;         // 0.0 when no hour has a load
    double peak_heating_kw;
    double annual_ventilation_kwh;  // cooling-side outdoor air where positive + heating-side where negative
};

// Fills cooling_kw and heating_kw (n values each, kW, >= 0) and returns the
// totals.  `interrupt` is called once per day of hours.
HourlyTotals hourly_loads(const HourlyInputs& in, double* cooling_kw, double* heating_kw, void (*interrupt)());

}  // namespace velanor::building_loads
