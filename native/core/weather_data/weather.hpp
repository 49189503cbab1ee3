// A deterministic typical year of hourly weather built from a site's monthly
// normals.  Free of binding types.
//
// Hour h of the year (0 = 1 January 00:00) lies in day h / 24 at solar time
// h mod 24; the year has 365 days (8760 hours).  What is built:
//
// Irradiance.  Clear-sky global horizontal irradiance by Haurwitz's model,
// G = 1098 cos(z) exp(-0.057 / cos(z)) W/m² (B. Haurwitz, J. Meteorol. 2
// (1945) 154; R. Perez et al. compare it in Solar Energy 2002), with the
// solar zenith z from Cooper's declination (P. I. Cooper, Solar Energy 12
// (1969) 333) and the hour angle of the solar time; the value of hour h is
// the mean over solar times h - 0.5 to h + 0.5.  Each day gets a clearness
// factor f_d = k_m + a_m r_d, where k_m scales the month's clear-sky total to
// its normal, r_d a fixed-seed draw in [-1, 1] weighted to mean zero over the
// month and a_m keeps f_d within [0.05, 1]: every month's total equals its
// normal and no hour exceeds its clear-sky value (while k_m <= 1).
//
// Temperature.  The daily climatological mean and range are interpolated
// linearly between mid-month points and corrected until each month's mean
// equals its normal.  A day-to-day anomaly a_d = sigma_m g(z_d) is added,
// z_d a fixed-seed AR(1) sequence of unit variance (lag-one correlation
// 0.7, as daily mean temperature anomalies show), g a split-normal shape:
// g(z) = (1 + k) z below zero and z / (1 + k) above, k = 0.5 c_m (c_m = 1 in
// the coldest month, 0 in the warmest: winter anomalies have a longer cold
// tail, and no draw is blown up), and sigma_m between the winter and summer
// values by c_m; the anomaly is made to average zero over each month.  The
// day's values sit at its noon and are interpolated linearly between
// noons; the diurnal course is ASHRAE's fraction of the
// daily range (ASHRAE Handbook - Fundamentals 2017, ch. 14 Table 6: minimum
// at 05:00, maximum at 14:00-15:00) with the day's range scaled by
// 0.6 + 0.4 f_d / k_m (a cloudy day swings less).  Every month's hourly
// values are finally shifted to its normal mean.  The winter and summer
// sigma are calibrated (Brent's method) so that 35 hours of the year lie below
// the heating design temperature and 35 above the cooling one (the 99.6 %
// and 0.4 % design dry-bulb temperatures); the diurnal amplitude is then
// corrected (three passes) so that each month's mean daily range, maximum
// less minimum of the day's hours with the day-to-day changes included,
// equals its normal.
//
// Bounds of the extremes.  A typical year has its coldest day inside the
// three coldest months of the normals, that day's mean at most 5 K and its
// coldest hour at most 10 K below the heating design temperature; its
// hottest day inside the three warmest months, that day's mean not above
// the cooling design temperature and its hottest hour at most 5 K above it.
// A spell that breaks one of these (the draws of its day and the three days
// on each side) is mirrored (z -> -z: a cold spell outside the coldest
// months becomes a warm one) when it lies in the wrong season, or damped
// (z -> 0.7 z) when it reaches too far or was mirrored before, and the year
// is built again with newly calibrated spreads, until it holds (at most 60
// times).
//
// Humidity.  The day's vapour pressure follows 0.6 K of dew point per K of
// its temperature anomaly; relative humidity over water by the Magnus form
// e_s = 6.1094 exp(17.625 T / (T + 243.04)) hPa (O. A. Alduchov and R. E.
// Eskridge, J. Appl. Meteorol. 35 (1996) 601), capped at 100 %, each month
// scaled (Brent's method) so its mean equals the normal.
//
// A climate scenario adds a uniform warming to every hour; relative humidity
// and irradiance are kept.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace velanor::weather_data {

inline constexpr int kDays = 365;
inline constexpr int kHours = 8760;

struct Normals {
    double latitude = 0.0;                 // degrees north
    std::array<double, 12> t_mean{};       // °C
    std::array<double, 12> t_range{};      // K, mean daily maximum less minimum
    std::array<double, 12> rh{};           // %
    std::array<double, 12> ghi{};          // kWh/(m² day)
    double t_heat_design = 0.0;            // °C, 99.6 % dry-bulb
    double t_cool_design = 0.0;            // °C, 0.4 % dry-bulb
    std::uint64_t seed = 0;
};

struct Year {
    std::vector<double> temperature;  // °C
    std::vector<double> humidity;     // %
    std::vector<double> ghi;          // W/m²
    double sigma_winter = 0.0, sigma_summer = 0.0;  // K, the calibrated day-to-day spreads
};

// The month (0-11) of a day of the year (0-364) and the first day of a month.
int month_of_day(int day);
int first_day_of_month(int month);
int days_in_month(int month);

// The typical year of a site, warmed by delta_t (K).
Year typical_year(const Normals& n, double delta_t);

// The FNV-1a 64-bit hash of a text (the seed of a city's draws).
std::uint64_t fnv1a(const char* data, std::size_t size);

}  // namespace velanor::weather_data
