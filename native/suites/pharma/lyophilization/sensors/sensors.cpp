/*
 * Computes the simulated sensor signals sample by sample into buffers the caller owns, keeping no
 * state between calls. Sublimation fluxes first become water-vapour fractions, which feed the
 * Pirani series; that series divided by the manometer pressures gives the ratio. The probe lag is
 * independent of this chain and needs only times and temperatures.
 */
#include "sensors.hpp"

#include <cmath>

#include "velanor/interrupt.hpp"

namespace velanor::sensors {

PiraniFault pirani_fault(double p_total, double t_gas_c, double x_water, double t_calibration) {
    if (p_total < 0.0) return PiraniFault::Pressure;
    if (!(0.0 <= x_water && x_water <= 1.0)) return PiraniFault::Fraction;
    if (t_gas_c + kKelvin <= 0.0) return PiraniFault::GasTemperature;
    if (t_calibration <= 0.0) return PiraniFault::CalibrationTemperature;
    return PiraniFault::None;
}

double pirani_value(double p_total, double t_gas_c, double x_water, double t_calibration) {
    const double temp_corr = std::sqrt(t_calibration / (t_gas_c + kKelvin));
    // At 10 Pa, 25 °C gas, pure vapour and a 295 K calibration, the factors are about 0.9947 and
    // 1.3, so the gauge reads about 12.93 Pa.
    const double comp_corr = 1.0 + (kWaterVaporFactor - 1.0) * x_water;
    return (p_total * temp_corr) * comp_corr;
}

double water_vapor_fraction(double m, double m_dot_half) {
    // With m_dot_half = 5e-05, a flux of 5e-05 gives 0.5, -1e-05 gives -0.25 (clipped to 0) and
    // -1e-04 gives 2 (clipped to 1). Zero over zero is NaN, which passes both clips and is then
    // refused by pirani_fault as a Fraction fault.
    const double x = m / (m + m_dot_half);
    if (x < 0.0) return 0.0;
    if (x > 1.0) return 1.0;
    return x;
}

void water_vapor_fractions(const double* m, std::size_t n, double m_dot_half, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kSamplesPerCheck == 0) check_interrupt();
        out[i] = water_vapor_fraction(m[i], m_dot_half);
    }
}

SeriesFault pirani_series(const double* p_total, const double* x_water, std::size_t n, double t_gas_c,
                          double t_calibration, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kSamplesPerCheck == 0) check_interrupt();
        const PiraniFault f = pirani_fault(p_total[i], t_gas_c, x_water[i], t_calibration);
        if (f != PiraniFault::None) return {i, f};
        out[i] = pirani_value(p_total[i], t_gas_c, x_water[i], t_calibration);
    }
    return {};
}

void ratio(const double* pirani, const double* manometer, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kSamplesPerCheck == 0) check_interrupt();
        const double p = manometer[i];
        // NaN is tested first because p > kPMin is false for it, and the floor would otherwise
        // hide a missing pressure.
        const double floor = std::isnan(p) || p > kPMin ? p : kPMin;
        out[i] = pirani[i] / floor;
    }
}

void probe_lag(const double* t, const double* T, std::size_t n, double tau, double* out) {
    out[0] = T[0];
    for (std::size_t i = 1; i < n; ++i) {
        if (i % kSamplesPerCheck == 0) check_interrupt();
        const double step = t[i] - t[i - 1];
        // Python's max(tau, 0.01 step): tau unless the other is larger.
        const double tau_eff = 0.01 * step > tau ? 0.01 * step : tau;
        // With tau = 20 s, a 20 s step closes about 63% of the gap; the 0.01 step bound takes over
        // beyond 2000 s and keeps the exponent at -100 or above.
        const double alpha = step > 0.0 ? 1.0 - std::exp(-step / tau_eff) : 0.0;
        // Each reading builds on the previous one, so a NaN temperature carries into all later
        // readings.
        out[i] = out[i - 1] + alpha * (T[i] - out[i - 1]);
    }
}

}  // namespace velanor::sensors
