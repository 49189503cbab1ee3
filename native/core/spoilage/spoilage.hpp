// Thermal-process kinetics over a sampled temperature history: first-order
// D/z inactivation of microorganisms, the lethality integrals (F0,
// pasteurisation units, cook value) and Arrhenius quality degradation.
//
// Temperatures in °C (kelvin = °C + 273.15 in the Arrhenius law), times in s,
// rate constants in 1/s, D-values and lethalities in minutes.  Every history
// integral is the trapezoidal rule over the samples in the order given.
#pragma once

#include <cmath>
#include <cstddef>
#include "velanor/constants.hpp"

namespace velanor::spoilage {

inline constexpr double R_GAS = velanor::constants::kGasConstant;  // gas constant, J/(mol·K)
extern const double LN10;                     // ln 10, computed once at load

// Rejects a temperature history and time sequence the trapezoidal rule cannot
// integrate: no sample at all, or lengths that differ (ValueError).
void check_history(std::size_t n_T, std::size_t n_t);

// ---------------------------------------------------------------- D/z model

// The rate constant at the reference temperature, LN10 / (D_ref * 60), 1/s.
double reference_rate(double D_ref);
// k_ref * 10^((T - T_ref) / z), 1/s.
inline double inactivation_rate(double T, double k_ref, double T_ref, double z) {
    return k_ref * std::pow(10.0, (T - T_ref) / z);
}
// D_ref * 10^((T_ref - T) / z), min.
inline double d_value(double T, double D_ref, double T_ref, double z) {
    return D_ref * std::pow(10.0, (T_ref - T) / z);
}
void inactivation_rates(const double* T, std::size_t n, double k_ref, double T_ref, double z, double* out);
void d_values(const double* T, std::size_t n, double D_ref, double T_ref, double z, double* out);

// log10(N0/N) after the history: the integral of the rate over t (s) / LN10.
double log_reduction(const double* T, const double* t, std::size_t n, double k_ref, double T_ref, double z);
// Probability that at least one of N0 organisms survives a log reduction LR.
double survival_probability(double LR, double N0);

// Lethality in minutes: the integral over t/60 of 10^((T - T_ref) / z).
double lethality(const double* T, const double* t, std::size_t n, double T_ref, double z);

// ---------------------------------------------------------------- Arrhenius quality loss

// k(T) = k_ref exp((Ea / R) (1/T_ref_K - 1/T_K)) with the constant parts
// formed once; a reference temperature of 0 K raises ZeroDivisionError.
struct QualityKinetics {
    double k_ref = 0.0;
    double Ea_over_R = 0.0;
    double inv_T_ref_K = 0.0;
    QualityKinetics(double k_ref, double T_ref_K, double Ea);
    double rate(double T) const;
};
void quality_rates(const QualityKinetics& q, const double* T, std::size_t n, double* out);
// The remaining fraction exp(-integral of k over t (s)).
double retention(const QualityKinetics& q, const double* T, const double* t, std::size_t n);

}  // namespace velanor::spoilage
