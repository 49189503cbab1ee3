// The process-analytical instruments of a freeze dryer, simulated from a run:
// the Pirani (thermal-conductivity) gauge, whose reading depends on the gas
// temperature and on the share of water vapour in the chamber gas, the
// capacitance manometer, which reads the true pressure, their ratio, and a
// wireless product-temperature probe lagging behind the product as a
// first-order instrument.  Plain C++: the callers check the arguments and
// word the failures.
#pragma once

#include <cstddef>
#include "velanor/constants.hpp"

namespace velanor::sensors {

inline constexpr double kWaterVaporFactor = 1.3;        // Pirani sensitivity to water vapour / nitrogen
inline constexpr double kCalibrationTemperature = 295.0;  // K
inline constexpr double kMDotHalf = 5e-05;                // kg/(m^2 s): chamber gas half water vapour
inline constexpr double kPMin = 1e-09;                    // Pa: floor of the manometer in the ratio
inline constexpr double kKelvin = velanor::constants::kKelvinTriple;                 // degC -> K, as the freeze-drying models convert

// Sample loops look for Ctrl-C (and interpreter exit) once per this many
// samples.
inline constexpr std::size_t kSamplesPerCheck = 4096;

// The first check a Pirani reading fails, in the order they run.
enum class PiraniFault { None, Pressure, Fraction, GasTemperature, CalibrationTemperature };

// Checks of one reading: p_total >= 0, 0 <= x_water <= 1 (NaN fails),
// t_gas_c + 273.16 > 0, t_calibration > 0; a NaN pressure or temperature
// passes its check.
PiraniFault pirani_fault(double p_total, double t_gas_c, double x_water, double t_calibration);

// (p_total sqrt(t_calibration / T_gas)) (1 + 0.3 x_water), T_gas in K.
double pirani_value(double p_total, double t_gas_c, double x_water, double t_calibration);

// m / (m + m_dot_half) clipped to [0, 1]; NaN stays NaN.
double water_vapor_fraction(double m, double m_dot_half);
// The same for n fluxes, into out.
void water_vapor_fractions(const double* m, std::size_t n, double m_dot_half, double* out);

// The Pirani series of n samples into out: the readings in time order; on
// the first sample that fails a check, its index and fault (out is then
// filled up to that sample only).
struct SeriesFault {
    std::size_t index = 0;
    PiraniFault fault = PiraniFault::None;
};
SeriesFault pirani_series(const double* p_total, const double* x_water, std::size_t n, double t_gas_c,
                          double t_calibration, double* out);

// Pirani / max(manometer, 1e-9 Pa), element by element (NaN propagates).
void ratio(const double* pirani, const double* manometer, std::size_t n, double* out);

// The probe behind the true temperature: out[0] = T[0]; then over each step
// dt = t[i] - t[i-1] the reading moves toward T[i] by
// 1 - exp(-dt / max(tau, 0.01 dt)) (a zero step keeps it).  t must be
// non-decreasing (the caller checks); n >= 1.
void probe_lag(const double* t, const double* T, std::size_t n, double tau, double* out);

}  // namespace velanor::sensors
