// Solar geometry (see solar.hpp).  The operations follow the order in which
// they are written in the documentation of the Python functions, so that a
// plain Python or NumPy transcription gives the same bits on the same libm.
#include "solar.hpp"

#include <cmath>
#include <vector>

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

namespace {

// The pieces of the spherical triangle that stay fixed over a site, a day or
// an hour of the day; the year forms compute each once and reuse it, which
// gives the same bits as computing it again.
struct Site {
    double sin_phi, cos_phi;
    explicit Site(double lat) : sin_phi(std::sin(rad(lat))), cos_phi(std::cos(rad(lat))) {}
};
struct Day {
    double sin_delta, cos_delta;
    explicit Day(double day) {
        const double delta = rad(declination_deg(day));
        sin_delta = std::sin(delta);
        cos_delta = std::cos(delta);
    }
};
struct HourAngle {
    double omega_deg, cos_w;
    explicit HourAngle(double hour) : omega_deg((hour - kNoon) * kDegreesPerHour), cos_w(std::cos(rad(omega_deg))) {}
};

Position position_at(const Site& site, const Day& d, const HourAngle& w) {
    const double sin_alt =
        clamp(site.sin_phi * d.sin_delta + site.cos_phi * d.cos_delta * w.cos_w, -1.0, 1.0);
    const double alt = std::asin(sin_alt);
    const double cos_alt = std::cos(alt);
    if (cos_alt < kZenithGuard) return {deg(alt), 0.0};
    const double cos_az = clamp((d.sin_delta - sin_alt * site.sin_phi) / (cos_alt * site.cos_phi), -1.0, 1.0);
    double az = deg(std::acos(cos_az));
    if (w.omega_deg > 0.0) az = 360.0 - az;
    return {deg(alt), az};
}

// A plane of given azimuth and tilt, with the trigonometry of its tilt.
struct Plane {
    double az_surface, cos_beta, sin_beta;
    Plane(double az, double tilt) : az_surface(az), cos_beta(std::cos(rad(tilt))), sin_beta(std::sin(rad(tilt))) {}
};

// Irradiance on the plane for a sun already placed.
double plane_irradiance(const Position& sun, const Plane& plane, double ghi) {
    if (sun.altitude_deg <= 0.0) return 0.0;
    const double g = py_max(ghi, 0.0);
    const double alt = rad(sun.altitude_deg);
    const double sin_alt = std::sin(alt);
    const double beam_normal = g / py_max(sin_alt, kMinSinAltitude) * kBeamShare;
    double cos_theta = sin_alt * plane.cos_beta +
                       std::cos(alt) * plane.sin_beta * std::cos(rad(sun.azimuth_deg - plane.az_surface));
    cos_theta = py_max(cos_theta, 0.0);
    return beam_normal * cos_theta + (kDiffuseShare * g) * (1.0 + plane.cos_beta) / 2.0 +
           (kGroundReflectance * g) * (1.0 - plane.cos_beta) / 2.0;
}

}  // namespace

Position position(double lat, double day, double hour) {
    return position_at(Site(lat), Day(day), HourAngle(hour));
}

double tilted_irradiance(double lat, double day, double hour, double az_surface, double tilt, double ghi) {
    return plane_irradiance(position(lat, day, hour), Plane(az_surface, tilt), ghi);
}

double shgc_corrected(double shgc, double incidence_deg) {
    const double theta = rad(clamp(incidence_deg, 0.0, 90.0));
    const double f = std::cos(theta) * (1.0 + kShgcCoefficient * std::pow(std::sin(theta), kShgcExponent));
    return clamp(shgc * f, 0.0, 1.0);
}

namespace {

// Runs f(h, sun) for the hours 0 .. n_hours - 1 of a series, hour h being day
// of year h / 24 + 1 at solar time h % 24.
template <class F>
void for_each_hour(double lat, std::size_t n_hours, F&& f) {
    const Site site(lat);
    std::vector<HourAngle> hours;
    hours.reserve(24);
    for (int i = 0; i < 24; ++i) hours.emplace_back(static_cast<double>(i));
    for (std::size_t start = 0; start < n_hours; start += 24) {
        check_interrupt();
        const Day day(static_cast<double>(start / 24 + 1));
        const std::size_t end = n_hours - start < 24 ? n_hours : start + 24;
        for (std::size_t h = start; h < end; ++h) f(h, position_at(site, day, hours[h - start]));
    }
}

}  // namespace

void position_year(double lat, std::size_t n_hours, double* altitude_deg, double* azimuth_deg) {
    for_each_hour(lat, n_hours, [&](std::size_t h, const Position& p) {
        altitude_deg[h] = p.altitude_deg;
        azimuth_deg[h] = p.azimuth_deg;
    });
}

void tilted_irradiance_year(double lat, double az_surface, double tilt, const double* ghi, std::size_t n_hours,
                            double* out) {
    const Plane plane(az_surface, tilt);
    for_each_hour(lat, n_hours, [&](std::size_t h, const Position& sun) { out[h] = plane_irradiance(sun, plane, ghi[h]); });
}

void window_gain_year(double lat, double az_surface, double tilt, double shgc, double area, const double* ghi,
                      std::size_t n_hours, double* out) {
    const Plane plane(az_surface, tilt);
    for_each_hour(lat, n_hours, [&](std::size_t h, const Position& sun) {
        const double irr = plane_irradiance(sun, plane, ghi[h]);
        out[h] = irr <= 0.0 ? 0.0 : (area * shgc_corrected(shgc, 90.0 - sun.altitude_deg)) * irr;
    });
}

}  // namespace velanor::solar
