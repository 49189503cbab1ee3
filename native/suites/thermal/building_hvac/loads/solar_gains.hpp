// Window solar gains: the bookkeeping of hours and the gain of one window in
// one hour (plain C++, no binding types).
//
// Hour h of a weather year (0 = the first hour of 1 January) lies in day
// index h / 24 at solar time h mod 24, the start of the hour; the solar
// functions take the day of year, the day index plus one.  A window's gain is
// (area x corrected SHGC) x irradiance on its plane, W, in hours whose
// irradiance is above 0; the corrected SHGC is taken at the solar zenith
// angle, 90° minus the sun's altitude, whatever the window's tilt and
// orientation (these enter through the irradiance alone).
#pragma once

#include <cstddef>

namespace velanor::building_loads {

inline constexpr std::size_t kHoursPerDay = 24;
// Latitude of a weather year whose climate_zones has no "lat", degrees north.
inline constexpr double kDefaultLatitude = 39.9;

// Gain of one window in one hour, W: (area x shgc_corrected) x irradiance.
double window_gain(double area, double shgc_corrected, double irradiance);

// Angle at which the SHGC is corrected, degrees: the zenith angle 90 - altitude.
double zenith_angle(double altitude_deg);

// q[i] += gain[i] for i < n: the windows' gains of an hour are added in the
// windows' order.
void add_gains(double* q, const double* gain, std::size_t n);

}  // namespace velanor::building_loads
