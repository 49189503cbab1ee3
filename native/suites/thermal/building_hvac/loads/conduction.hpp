// Conduction through the building envelope by response factors (plain C++,
// no binding types).
//
// A layered element gets two hourly series from its unit responses: Y, the
// interior-surface heat flux (W/m², positive from the zone into the element)
// after a one-hour unit pulse of the exterior air, and Z, the same flux
// while the interior air is held one kelvin above the exterior air from the
// start.  Sample j is the flux at the end of the first 300 s sub-step of
// hour j.  The series are closed on the element's steady U-value by putting
// the whole residual into their last entry, so sum(Y) = -U and sum(Z) = +U;
// a constant exterior and interior temperature then give exactly
// U (T_int - T_ext).  The conduction heat loss of an hour is the
// superposition q(h) = sum_j Y_j T_ext(h - j) + T_int sum(Z) (the
// response-factor method, ASHRAE Handbook, Fundamentals, ch. "Nonresidential
// Cooling and Heating Load Calculations"; Mitalas and Stephenson 1967), the
// hours before the series taken at its first temperature.
//
// The envelope sum does not use those 12-hour series: it takes each element's
// whole response (envelope.hpp, element_response: the hourly temperatures
// linear between the hours, every lag until the response has died out, the
// last mode's geometric tail) and applies it either to a series with its own
// history rule (the hours before it at its first temperature) or to one
// period of a series that repeats (a design day).
#pragma once

#include <cstddef>
#include <vector>

#include "envelope.hpp"

namespace velanor::building_loads {

// Sub-step of the response generation, s, and sub-steps per hour.
inline constexpr double kSubStep = 300.0;
inline constexpr int kStepsPerHour = 12;
// Response-factor terms by default (lags 0 to 12 h) and at most (a year of
// hourly lags: no element's response lasts longer).
inline constexpr int kDefaultTerms = 12;
inline constexpr long long kMaxTerms = 8760;

// Sum of the values in their order.
double series_sum(const double* v, std::size_t n);

// Closes a series on its steady sum: v[last] += target - sum(v).  Empty
// series are left as they are.
void close_series(std::vector<double>& v, double target);

// Conduction heat loss per m² (W/m²) for each hour of t_ext (°C), n values,
// with the interior at t_int (°C): out[h] = sum_j y[j] t_ext[max(h - j, 0)]
// + t_int z_sum.  `interrupt` is called once per hour.
void ctf_flux(const double* y, std::size_t n_terms, double z_sum, const double* t_ext, std::size_t n, double t_int,
              double* out, void (*interrupt)());

// Adds area x (conduction heat loss per m² of an element, W/m²) for each
// hour of t_ext (°C, n values) to q (W), by the element's whole response r,
// with the interior at t_int (°C): area x (sum_j y_j T(h - j) + U t_int),
// the series of all lags.  periodic false: the hours before t_ext at
// t_ext[0]; periodic true: t_ext is one period of a series that repeats
// (T(h - j) = t_ext[(h - j) mod n]), the periodic steady state.
// `interrupt` is called once a day (every 24 hours).
void add_response_flux(const building_envelope::ElementResponse& r, double area, const double* t_ext, std::size_t n,
                       double t_int, bool periodic, double* q, void (*interrupt)());

}  // namespace velanor::building_loads
