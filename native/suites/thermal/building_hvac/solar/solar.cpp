// Solar geometry (see solar.hpp).  The operations follow the order in which
// they are written in the documentation of the Python functions, so that a
// plain Python or NumPy transcription gives the same bits on the same libm.
#include "solar.hpp"

#include <cmath>

#include "velanor/constants.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/numeric.hpp"

namespace velanor::solar {

namespace {

using constants::kPi;
using constants::kTwoPi;

// Degrees <-> radians as Python's math.radians / math.degrees compute them.
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;
inline double rad(double deg) { return deg * kDegToRad; }
inline double deg(double rad) { return rad * kRadToDeg; }

// Limit to at most hi, then to at least lo; NaN passes through.
inline double clamp(double x, double lo, double hi) {
    if (x > hi) x = hi;
    if (x < lo) x = lo;
    return x;
}

// Cooper's declination: amplitude 23.45°, zero on day 81 (284 + 81 = 365).
constexpr double kDeclinationAmplitude = 23.45;
constexpr double kDayOffset = 284.0;
constexpr double kYearDays = 365.0;
// Hour angle: 15° per hour, zero at solar noon.
constexpr double kDegreesPerHour = 15.0;
constexpr double kNoon = 12.0;
// Below this cos(altitude) the sun stands at the zenith (or nadir): no azimuth.
constexpr double kZenithGuard = 1e-9;
// Fixed split of the global horizontal irradiance.
constexpr double kBeamShare = 0.7;
constexpr double kMinSinAltitude = 0.05;  // beam-normal divisor floor (altitude about 2.866°)
constexpr double kDiffuseShare = 0.3;
constexpr double kGroundReflectance = 0.2;
// Angle factor of the solar heat-gain coefficient.
constexpr double kShgcCoefficient = 0.6;
constexpr double kShgcExponent = 3.0;

}  // namespace

double declination_deg(double day) {
    return kDeclinationAmplitude * std::sin(kTwoPi * (kDayOffset + day) / kYearDays);
}

Position position(double lat, double day, double hour) {
    const double omega = (hour - kNoon) * kDegreesPerHour;
    const double phi = rad(lat);
    const double delta = rad(declination_deg(day));
    const double w = rad(omega);
    const double sin_alt =
        clamp(std::sin(phi) * std::sin(delta) + std::cos(phi) * std::cos(delta) * std::cos(w), -1.0, 1.0);
    const double alt = std::asin(sin_alt);
    const double cos_alt = std::cos(alt);
    if (cos_alt < kZenithGuard) return {deg(alt), 0.0};
    const double cos_az = clamp((std::sin(delta) - sin_alt * std::sin(phi)) / (cos_alt * std::cos(phi)), -1.0, 1.0);
    double az = deg(std::acos(cos_az));
    if (omega > 0.0) az = 360.0 - az;
    return {deg(alt), az};
}

namespace {

// Irradiance on the plane for a sun already placed (shared by the scalar and
// the year forms, so both give the same bits).
double plane_irradiance(const Position& sun, double az_surface, double tilt, double ghi) {
    if (sun.altitude_deg <= 0.0) return 0.0;
    const double g = py_max(ghi, 0.0);
    const double alt = rad(sun.altitude_deg);
    const double sin_alt = std::sin(alt);
    const double beam_normal = g / py_max(sin_alt, kMinSinAltitude) * kBeamShare;
    const double beta = rad(tilt);
    const double cos_beta = std::cos(beta);
    double cos_theta = sin_alt * cos_beta + std::cos(alt) * std::sin(beta) * std::cos(rad(sun.azimuth_deg - az_surface));
    cos_theta = py_max(cos_theta, 0.0);
    return beam_normal * cos_theta + (kDiffuseShare * g) * (1.0 + cos_beta) / 2.0 +
           (kGroundReflectance * g) * (1.0 - cos_beta) / 2.0;
}

}  // namespace

double tilted_irradiance(double lat, double day, double hour, double az_surface, double tilt, double ghi) {
    return plane_irradiance(position(lat, day, hour), az_surface, tilt, ghi);
}

double shgc_corrected(double shgc, double incidence_deg) {
    const double theta = rad(clamp(incidence_deg, 0.0, 90.0));
    const double f = std::cos(theta) * (1.0 + kShgcCoefficient * std::pow(std::sin(theta), kShgcExponent));
    return clamp(shgc * f, 0.0, 1.0);
}

namespace {

// Day of year and solar time of hour h of a series.
inline double day_of(std::size_t h) { return static_cast<double>(h / 24 + 1); }
inline double hour_of(std::size_t h) { return static_cast<double>(h % 24); }

}  // namespace

void position_year(double lat, std::size_t n_hours, double* altitude_deg, double* azimuth_deg) {
    for (std::size_t h = 0; h < n_hours; ++h) {
        if (h % 24 == 0) check_interrupt();
        const Position p = position(lat, day_of(h), hour_of(h));
        altitude_deg[h] = p.altitude_deg;
        azimuth_deg[h] = p.azimuth_deg;
    }
}

void tilted_irradiance_year(double lat, double az_surface, double tilt, const double* ghi, std::size_t n_hours,
                            double* out) {
    for (std::size_t h = 0; h < n_hours; ++h) {
        if (h % 24 == 0) check_interrupt();
        out[h] = plane_irradiance(position(lat, day_of(h), hour_of(h)), az_surface, tilt, ghi[h]);
    }
}

void window_gain_year(double lat, double az_surface, double tilt, double shgc, double area, const double* ghi,
                      std::size_t n_hours, double* out) {
    for (std::size_t h = 0; h < n_hours; ++h) {
        if (h % 24 == 0) check_interrupt();
        const Position sun = position(lat, day_of(h), hour_of(h));
        const double irr = plane_irradiance(sun, az_surface, tilt, ghi[h]);
        if (irr <= 0.0) {
            out[h] = 0.0;
            continue;
        }
        const double s = shgc_corrected(shgc, 90.0 - sun.altitude_deg);
        out[h] = (area * s) * irr;
    }
}

}  // namespace velanor::solar
