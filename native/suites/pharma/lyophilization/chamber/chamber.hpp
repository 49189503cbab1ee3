// The drying chamber of a freeze dryer as one well-mixed volume of water
// vapour: the sublimation of the batch and a constant leak raise its
// pressure, the condenser captures vapour in proportion to the excess of the
// chamber pressure over the ice saturation pressure at its surface.  Plain
// C++: the saturation pressure arrives as a number.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "velanor/errors.hpp"
#include "velanor/constants.hpp"

namespace velanor::chamber {

inline constexpr double kRGas = velanor::constants::kGasConstant;  // J/(mol K)
inline constexpr double kMWater = velanor::constants::kMolarMassWater;   // kg/mol
inline constexpr double kKelvin = velanor::constants::kKelvinTriple;     // degC -> K, as the freeze-drying models convert

// The largest output sample count run_from_rates accepts: far beyond any
// trajectory meant (the default is 400), small enough to allocate.
inline constexpr long long kMaxPoints = 10'000'000;

// The fastest relaxation of the chamber pressure toward its steady value,
// k_eff G, that run_from_rates integrates, 1/s: a relaxation time of a
// femtosecond, far beyond any real chamber (the default relaxes in about a
// second, a batch of 10^12 vials in about a nanosecond).
inline constexpr double kMaxRelaxationRate = 1e15;

// Long sample loops look for Ctrl-C (and interpreter exit) once per this
// many samples.
inline constexpr std::size_t kSamplesPerCheck = 4096;

// Pressure rise per kilogram of vapour in the chamber, Pa/kg:
// R (T + 273.16) / (V M).  A zero volume is a ZeroDivisionError.
double gas_factor(double T_chamber, double V_chamber);

// Condenser capture coefficient of the batch, kg/(s Pa): the coefficient at
// 1000 vials, scaled up in proportion to larger batches, never down.
double pumping_effective(double coefficient, double n_vials);

// The vapour balance at one fixed set of chamber constants.
struct Balance {
    double P_sat = 0.0;  // ice saturation pressure at the condenser, Pa
    double G = 0.0;      // gas factor, Pa/kg
    double k_eff = 0.0;  // capture coefficient, kg/(s Pa)
    double leak = 0.0;   // Pa/s

    double source(double m_dot) const { return m_dot * G; }
    // The condenser takes nothing while the chamber pressure does not exceed
    // its saturation pressure.
    double removal(double P) const { return P_sat >= P ? 0.0 : (P - P_sat) * k_eff * G; }
    double capture(double P) const { return P_sat >= P ? 0.0 : (P - P_sat) * k_eff; }
    double rhs(double P, double m_dot) const { return source(m_dot) + leak - removal(P); }
};

// Trapezoidal integral of the rates over the times, summed as numpy's
// trapezoid sums (pairwise); fewer than two samples give 0.0.
double water_output(const double* t, const double* m_dot, std::size_t n);

struct Trajectory {
    std::vector<double> t, P, ice, dPdt;
};

// The integrator stopped before the end of the span.
struct IntegrationFailed : RuntimeError {
    IntegrationFailed(double t_reached, std::string why)
        : RuntimeError("chamber pressure integration failed"), t(t_reached), reason(std::move(why)) {}
    double t;
    std::string reason;
};

// Chamber pressure and captured ice from (P0, 0) at t[0] to t[n-1] under the
// total sublimation rate given by linear interpolation of the samples (held
// at the end values), integrated with the BDF method at the given
// tolerances, sampled at n_points even times with the right-hand side at
// each sample.  t ascending, n >= 2, 2 <= n_points <= kMaxPoints (the
// caller checks).
Trajectory run_from_rates(const Balance& b, const double* t, const double* m_dot, std::size_t n, double P0,
                          std::size_t n_points, double rtol, double atol);

}  // namespace velanor::chamber
