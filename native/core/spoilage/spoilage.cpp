#include "spoilage.hpp"

#include <cmath>

#include "velanor/constants.hpp"
#include "velanor/errors.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/quadrature.hpp"

namespace velanor::spoilage {

const double LN10 = std::log(10.0);

namespace {

// 10^x for the history loops: exp(x ln 10), with the rounding error of the
// product x ln 10 (its exact remainder by fma, plus x times the part of ln 10
// below the double) applied as a first-order correction.  Within one ulp of
// pow(10, x), exact for whole decades, and about a third cheaper.
inline double pow10(double x) {
    constexpr double LN10_HI = 2.302585092994046;         // ln 10 rounded to double
    constexpr double LN10_LO = -2.1707562233822494e-16;   // ln 10 - LN10_HI
    const double hi = x * LN10_HI;
    const double e = std::exp(hi);
    if (!(e > 0.0 && e < HUGE_VAL)) return e;  // 0, inf and NaN need no correction
    const double lo = std::fma(x, LN10_HI, -hi) + x * LN10_LO;
    return e + e * lo;
}

// Long histories stay answerable to Ctrl-C: one check per block of samples.
inline void at_sample(std::size_t i) {
    if (i % 65536 == 0) check_interrupt();
}

}  // namespace

void check_history(std::size_t n_T, std::size_t n_t) {
    if (n_T == 0) throw ValueError("At least one point is required along `axis`.");
    if (n_t != n_T) throw ValueError("If given, length of x along axis must be the same as y.");
}

double reference_rate(double D_ref) { return py_div(LN10, D_ref * 60.0); }

void inactivation_rates(const double* T, std::size_t n, double k_ref, double T_ref, double z, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        at_sample(i);
        out[i] = inactivation_rate(T[i], k_ref, T_ref, z);
    }
}

void d_values(const double* T, std::size_t n, double D_ref, double T_ref, double z, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        at_sample(i);
        out[i] = d_value(T[i], D_ref, T_ref, z);
    }
}

double log_reduction(const double* T, const double* t, std::size_t n, double k_ref, double T_ref, double z) {
    const double integral = trapezoid_running(
        n, [t](std::size_t i) { return t[i]; },
        [&](std::size_t i) {
            at_sample(i);
            return k_ref * pow10((T[i] - T_ref) / z);
        });
    return integral / LN10;
}

double survival_probability(double LR, double N0) { return 1.0 - std::exp(-N0 * std::pow(10.0, -LR)); }

double lethality(const double* T, const double* t, std::size_t n, double T_ref, double z) {
    return trapezoid_running(
        n, [t](std::size_t i) { return t[i] / 60.0; },
        [&](std::size_t i) {
            at_sample(i);
            return pow10((T[i] - T_ref) / z);
        });
}

QualityKinetics::QualityKinetics(double k, double T_ref_K, double Ea)
    : k_ref(k), Ea_over_R(Ea / R_GAS), inv_T_ref_K(py_div(1.0, T_ref_K)) {}

double QualityKinetics::rate(double T) const {
    const double T_K = T + constants::kKelvin;
    return k_ref * std::exp(Ea_over_R * (inv_T_ref_K - 1.0 / T_K));
}

void quality_rates(const QualityKinetics& q, const double* T, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        at_sample(i);
        out[i] = q.rate(T[i]);
    }
}

double retention(const QualityKinetics& q, const double* T, const double* t, std::size_t n) {
    const double integral =
        trapezoid_running(n, [t](std::size_t i) { return t[i]; }, [&](std::size_t i) {
            at_sample(i);
            return q.rate(T[i]);
        });
    return std::exp(-integral);
}

}  // namespace velanor::spoilage
