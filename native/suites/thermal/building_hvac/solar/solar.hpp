// Solar geometry of the building suite: sun position from latitude, day of
// year and solar time; irradiance on a tilted, oriented plane from the global
// horizontal irradiance alone; the angular correction of a window's solar
// heat-gain coefficient.  Plain numerics, free of binding types.
//
// Angles cross this interface in degrees; azimuths run clockwise from north
// (N 0, E 90, S 180, W 270); the hour is local apparent solar time (12.0 is
// solar noon); irradiance is W/m².
#pragma once

#include <cstddef>

namespace velanor::solar {

struct Position {
    double altitude_deg;  // above the horizon, negative below it
    double azimuth_deg;   // clockwise from north
};

// Declination of the sun, degrees, by Cooper's formula (period 365 days).
double declination_deg(double day);

// Sun altitude and azimuth at latitude `lat` (degrees north), day of year
// `day` (1 = 1 January, passed as a float holding an integer) and solar time
// `hour`.  Within 1e-9 of the zenith (cos(altitude) < 1e-9) the azimuth is
// 0.0.  NaN in any input gives NaN out.
Position position(double lat, double day, double hour);

// Total irradiance (W/m²) on a plane of azimuth `az_surface` (degrees from
// north, the direction its outward normal faces) and tilt `tilt` (degrees
// from horizontal) when the horizontal receives `ghi`: 70 % of GHI as beam,
// 30 % as isotropic sky diffuse, ground reflectance 0.2.  0.0 when the sun is
// at or below the horizon.
double tilted_irradiance(double lat, double day, double hour, double az_surface, double tilt, double ghi);

// The solar heat-gain coefficient at incidence angle `incidence_deg`:
// shgc * cos(t) * (1 + 0.6 sin³(t)), t clamped to [0°, 90°], the product
// clamped to [0, 1].
double shgc_corrected(double shgc, double incidence_deg);

// Whole-year forms: hour h (0-based) of the series is day of year h / 24 + 1
// (integer division) at solar time h mod 24, exactly as the scalar functions
// evaluate those arguments, so every element equals the scalar result.
void position_year(double lat, std::size_t n_hours, double* altitude_deg, double* azimuth_deg);
void tilted_irradiance_year(double lat, double az_surface, double tilt, const double* ghi, std::size_t n_hours,
                            double* out);
// Solar gain of one window (W): area * shgc_corrected(shgc, 90 - altitude) *
// irradiance in hours whose irradiance is above 0 (NaN included), else 0.0.
void window_gain_year(double lat, double az_surface, double tilt, double shgc, double area, const double* ghi,
                      std::size_t n_hours, double* out);

}  // namespace velanor::solar
