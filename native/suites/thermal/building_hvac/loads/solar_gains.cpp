/*
 * Arithmetic for window gains; add_gains accumulates into q, so the caller must set q to zero
 * before the first window.
 */
#include "solar_gains.hpp"

namespace velanor::building_loads {

double window_gain(double area, double shgc_corrected, double irradiance) { return (area * shgc_corrected) * irradiance; }

double zenith_angle(double altitude_deg) { return 90.0 - altitude_deg; }

void add_gains(double* q, const double* gain, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) q[i] = q[i] + gain[i];
}

}  // namespace velanor::building_loads
