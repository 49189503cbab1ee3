// The pressure-rise test of primary drying: with the chamber isolated from
// the condenser, the vapour the batch keeps subliming accumulates in the
// chamber and the pressure rises toward the ice vapour pressure at the
// sublimation interface.  The forward model integrates that rise; the
// inversion fits the early rise and reads the flux, the interface
// temperature and the dried-layer resistance back from it.  Plain C++: the
// property services arrive as numbers or callbacks, the callers word the
// failures.
#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include "velanor/constants.hpp"

namespace velanor::riser {

inline constexpr double kRGas = velanor::constants::kGasConstant;  // J/(mol K)
inline constexpr double kMWater = velanor::constants::kMolarMassWater;   // kg/mol
inline constexpr double kKelvin = velanor::constants::kKelvinTriple;     // degC -> K, as the freeze-drying models convert
inline constexpr double kRWater = velanor::constants::kGasConstantWaterVapour;  // J/(kg K)
inline constexpr double kLinearFraction = 0.3;
inline constexpr std::size_t kMinEarlyPoints = 3;
inline constexpr double kBetaStart = 1.0;  // 1/s
inline constexpr int kMaxFitEvaluations = 10000;
// The longest isolation window accepted, s: one output sample per second,
// far beyond any test meant (a pressure-rise test lasts seconds to minutes).
inline constexpr double kMaxWindow = 1e6;
// Sample loops look for Ctrl-C (and interpreter exit) once per this many
// samples.
inline constexpr std::size_t kSamplesPerCheck = 4096;

// Pressure-rise rate of the closed chamber per unit sublimation flux,
// Pa m^2/kg: a_vial n_vials R (T_chamber + 273.16) / (V_chamber M_water).
// A zero product V M is a ZeroDivisionError.
double rise_per_flux(double a_vial, long long n_vials, double T_chamber, double V_chamber);

// The state at isolation and the test settings.
struct Rise {
    double p0 = 0.0;      // chamber pressure at isolation, Pa
    double p_w0 = 0.0;    // ice vapour pressure at the interface, Pa
    double m_dot0 = 0.0;  // flux at isolation, kg/(m^2 s)
    double d_p0 = 0.0;    // pressure rise per unit flux, Pa m^2/kg
    double leak = 0.0;    // Pa/s

    // The flux at chamber pressure P: falls linearly from m_dot0 at p0 to 0
    // at p_w0 and stays 0 above (the denominator floored at 1e-12 Pa).
    double flux(double P) const;
    double rate(double P) const { return flux(P) * d_p0 + leak; }
};

// The curve, or, when the integrator stopped before the end of the window,
// no samples, ok false, the time reached and the integrator's reason.
struct RiseCurve {
    bool ok = false;
    double t_reached = 0.0;
    std::string failure;
    std::vector<double> t, P, dPdt, m_dot;
};

// P(t) from P(0) = p0 over [0, t_window] by the Dormand-Prince Runge-Kutta
// 4(5) method (rtol 1e-6, atol 1e-9), read from its continuous solution at
// max(20, trunc(t_window)) even times, the flux and rate recomputed at each.
// A window that is not finite fails to integrate; one of more samples than
// an array can hold is a ValueError ("Maximum allowed size exceeded", as
// numpy words it).
RiseCurve simulate(const Rise& rise, double t_window);

// Fit of p_w - (p_w - p0) exp(-beta t) to the early samples by MINPACK's
// Levenberg-Marquardt (forward-difference Jacobian, at most 10000
// evaluations) from (p_w_guess, 1.0).  ok is false where the fit gives no
// parameters: a window with a non-finite value, an empty window, or no
// convergence.
struct ExpFit {
    bool ok = false;
    double p_w = 0.0, beta = 0.0;
    std::vector<double> p_pred;
};
ExpFit fit_exponential(const double* t, const double* p, std::size_t n, double p0, double p_w_guess);

// 1 - SS_res / SS_tot of a fit over n samples (sums pairwise, as numpy
// sums), 0.0 when the samples do not vary.
double coefficient_of_determination(const double* p, const double* p_pred, std::size_t n);

// Flux from the initial slope, kg/(m^2 s), never negative:
// V (slope - leak) M / (a_vial n_vials R (T_chamber + 273.16)).
double flux_from_slope(double slope, double leak, double a_vial, double n_vials, double V_chamber, double T_chamber);

}  // namespace velanor::riser
