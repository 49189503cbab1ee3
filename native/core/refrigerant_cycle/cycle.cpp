/*
 * Finds the volume roots of a cubic equation of state, turns them into enthalpy and entropy, and
 * chains such states into a refrigeration cycle. Temperature and pressure go through the root
 * finder; the chosen root then feeds the fugacity and property formulas, and the saturation solver
 * and single-phase lookups are built on these. A fluid's coefficients and reference offsets are
 * set at construction and only read afterwards. The cycle solver takes both saturation pressures
 * first, then suction and condenser exit, then ideal and real discharge, since each step uses the
 * earlier ones.
 */
#include "cycle.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "velanor/constants.hpp"
#include "velanor/errors.hpp"
#include "velanor/roots.hpp"

namespace velanor::refrigerant_cycle {

namespace {

constexpr double kR = constants::kGasConstant;  // J/(mol K)
constexpr double kT0 = 298.15;                  // K, ideal-gas reference temperature
constexpr double kP0 = 101325.0;                // Pa, ideal-gas reference pressure
const double kSqrt2 = std::sqrt(2.0);
// Volume over co-volume at the critical point of the equation (v_c / b =
// 0.3074 / 0.0778): a single root below it is a liquid, above it a vapour.
constexpr double kCriticalVolumeRatio = 3.95;

// Real roots of z^3 + c2 z^2 + c1 z + c0 = 0, ascending; returns their count
// (1 or 3).  Each is polished by Newton steps.
int cubic_roots(double c2, double c1, double c0, double z[3]) {
    // Substituting z = x - c2/3 removes the square term and leaves x^3 + p x + q. For z^3 - 6z^2 +
    // 11z - 6 this gives p = -1, q = 0 and a negative disc, so the cosine branch yields 3, 2, 1,
    // sorted to 1, 2, 3.
    const double p = c1 - c2 * c2 / 3.0;
    const double q = 2.0 * c2 * c2 * c2 / 27.0 - c2 * c1 / 3.0 + c0;
    const double disc = q * q / 4.0 + p * p * p / 27.0;
    int n;
    if (disc > 0.0) {
        const double sq = std::sqrt(disc);
        z[0] = std::cbrt(-q / 2.0 + sq) + std::cbrt(-q / 2.0 - sq) - c2 / 3.0;
        n = 1;
    } else {
        const double r = 2.0 * std::sqrt(-p / 3.0);
        // disc <= 0 forces p <= 0, so the root above is real. r is zero only for a triple root,
        // where the division would be 0/0. The clamp below stops rounding from pushing acos out of
        // its domain.
        double arg = r > 0.0 ? 3.0 * q / (p * r) : 0.0;
        arg = std::clamp(arg, -1.0, 1.0);
        const double phi = std::acos(arg) / 3.0;
        for (int k = 0; k < 3; ++k) z[k] = r * std::cos(phi - constants::kTwoPi * k / 3.0) - c2 / 3.0;
        std::sort(z, z + 3);
        n = 3;
    }
    for (int k = 0; k < n; ++k) {
        for (int it = 0; it < 3; ++it) {
            const double x = z[k];
            const double f = ((x + c2) * x + c1) * x + c0;
            const double df = (3.0 * x + 2.0 * c2) * x + c1;
            // The slope vanishes at a repeated root, where a Newton step would divide by zero; the
            // closed-form value is then kept.
            if (df == 0.0) break;
            const double nx = x - f / df;
            if (!std::isfinite(nx)) break;
            z[k] = nx;
        }
    }
    return n;
}

}  // namespace

// The order matters: saturation() needs a_, b_ and kappa_, and it runs while both offsets are
// still zero, so the reference state holds raw values. The offsets then shift the liquid at 0 °C
// to 200 and 1. Construction throws if that temperature has no saturation state.
Fluid::Fluid(const FluidData& data) : d_(data) {
    a_ = 0.45724 * kR * kR * d_.t_crit * d_.t_crit / d_.p_crit;
    b_ = 0.07780 * kR * d_.t_crit / d_.p_crit;
    kappa_ = 0.37464 + 1.54226 * d_.omega - 0.26992 * d_.omega * d_.omega;
    const Saturation ref = saturation(constants::kKelvin);
    h_offset_ = 200.0 - ref.liquid.h;
    s_offset_ = 1.0 - ref.liquid.s;
}

int Fluid::roots(double T, double P, double z[3]) const {
    const double sq = 1.0 + kappa_ * (1.0 - std::sqrt(T / d_.t_crit));
    const double A = a_ * sq * sq * P / (kR * kR * T * T);
    const double B = b_ * P / (kR * T);
    double all[3];
    const int n = cubic_roots(-(1.0 - B), A - 3.0 * B * B - 2.0 * B, -(A * B - B * B - B * B * B), all);
    int m = 0;
    // Z > B means the molar volume exceeds the co-volume, and it keeps log(Z - B) defined in
    // ln_phi() and state(). Order is preserved, so callers take the first root as liquid and the
    // last as vapour; a middle root is not a stable phase.
    for (int k = 0; k < n; ++k)
        if (std::isfinite(all[k]) && all[k] > B) z[m++] = all[k];
    return m;
}

double Fluid::ln_phi(double T, double P, double Z) const {
    const double sq = 1.0 + kappa_ * (1.0 - std::sqrt(T / d_.t_crit));
    const double A = a_ * sq * sq * P / (kR * kR * T * T);
    const double B = b_ * P / (kR * T);
    const double L = std::log((Z + (1.0 + kSqrt2) * B) / (Z + (1.0 - kSqrt2) * B));
    return Z - 1.0 - std::log(Z - B) - A / (2.0 * kSqrt2 * B) * L;
}

State Fluid::state(double T, double P, double Z) const {
    const double sq = 1.0 + kappa_ * (1.0 - std::sqrt(T / d_.t_crit));
    const double aalpha = a_ * sq * sq;
    // Temperature derivative of a alpha(T), needed by both departure terms; it must change
    // together with the alpha expression above.
    const double daalpha = -a_ * kappa_ * sq / std::sqrt(T * d_.t_crit);
    const double B = b_ * P / (kR * T);
    const double L = std::log((Z + (1.0 + kSqrt2) * B) / (Z + (1.0 - kSqrt2) * B));
    const double h_dep = kR * T * (Z - 1.0) + (T * daalpha - aalpha) / (2.0 * kSqrt2 * b_) * L;
    const double s_dep = kR * std::log(Z - B) + daalpha / (2.0 * kSqrt2 * b_) * L;
    const double dT = T - kT0;
    const double h_ig = d_.cp0_298 * dT + 0.5 * d_.cp0_slope * dT * dT;
    // Integral of cp/T for the linear heat capacity, less the pressure term.
    const double s_ig = (d_.cp0_298 - d_.cp0_slope * kT0) * std::log(T / kT0) + d_.cp0_slope * dT -
                        kR * std::log(P / kP0);
    State st;
    st.T = T;
    st.P = P;
    // Molar values are in J/mol and the molar mass in g/mol, so the quotient is J/g, which equals
    // kJ/kg without a further factor.
    st.h = (h_ig + h_dep) / d_.molar_mass + h_offset_;
    st.s = (s_ig + s_dep) / d_.molar_mass + s_offset_;
    return st;
}

Saturation Fluid::saturation(double T) const {
    // Written as a negated range so that a NaN temperature is rejected too.
    if (!(T > 0.3 * d_.t_crit && T < d_.t_crit))
        throw ValueError(d_.name + ": no saturation state at " + std::to_string(T) + " K");
    // Start from Wilson's correlation, then Newton on ln P for equal
    // fugacities: d(ln phi_L - ln phi_V)/d ln P = Z_L - Z_V.
    double lnP = std::log(d_.p_crit) + 5.373 * (1.0 + d_.omega) * (1.0 - d_.t_crit / T);
    for (int it = 0; it < 200; ++it) {
        const double P = std::exp(lnP);
        double z[3];
        const int n = roots(T, P, z);
        if (n >= 2) {
            const double zl = z[0], zv = z[n - 1];
            const double f = ln_phi(T, P, zl) - ln_phi(T, P, zv);
            // Newton's step is -f / (Z_L - Z_V), hence the swapped difference. A positive f,
            // liquid fugacity above vapour fugacity, raises the pressure.
            double step = f / (zv - zl);
            if (std::fabs(step) < 1e-13 || std::fabs(f) < 1e-14) {
                Saturation s;
                s.P = P;
                s.liquid = state(T, P, zl);
                s.vapour = state(T, P, zv);
                return s;
            }
            // Limits one iteration to a pressure factor of about 1.65, so a poor start cannot
            // throw the search far outside the region with two phases.
            step = std::clamp(step, -0.5, 0.5);
            lnP += step;
        } else if (n == 1) {
            // Z / B equals v / b, so the ratio can be compared directly with the critical one.
            // Each 0.2 move in ln P changes the pressure by roughly 20 % until both phases appear.
            const double B = b_ * P / (kR * T);
            // one root: a liquid means the pressure is above the vapour's
            // limit of stability, a vapour that it is below the liquid's
            lnP += (z[0] / B < kCriticalVolumeRatio) ? -0.2 : 0.2;
        } else {
            lnP -= 0.2;
        }
    }
    throw ValueError(d_.name + ": the saturation state at " + std::to_string(T) + " K was not found");
}

State Fluid::liquid(double T, double P) const {
    double z[3];
    const int n = roots(T, P, z);
    const double B = b_ * P / (kR * T);
    if (n == 0 || z[0] / B >= kCriticalVolumeRatio)
        throw ValueError(d_.name + ": no liquid at " + std::to_string(T) + " K and " + std::to_string(P) + " Pa");
    return state(T, P, z[0]);
}

State Fluid::vapour(double T, double P) const {
    double z[3];
    const int n = roots(T, P, z);
    const double B = b_ * P / (kR * T);
    // Above the critical temperature there is no phase split, so even a dense root is accepted as
    // vapour; below it, a root under the critical volume is a liquid.
    if (n == 0 || (z[n - 1] / B < kCriticalVolumeRatio && T < d_.t_crit))
        throw ValueError(d_.name + ": no vapour at " + std::to_string(T) + " K and " + std::to_string(P) + " Pa");
    return state(T, P, z[n - 1]);
}

namespace {

// Solves for the temperature at which the vapour entropy or enthalpy meets the target. Every trial
// calls vapour(), so t_low must itself have a vapour root at P, otherwise that call throws.
double vapour_search(const Fluid& f, double P, double target, double t_low, bool entropy) {
    auto g = [&](double T) {
        const State s = f.vapour(T, P);
        return (entropy ? s.s : s.h) - target;
    };
    const double t_high = t_low + 400.0;
    const double g_low = g(t_low), g_high = g(t_high);
    // An exact hit at the lower end is returned first, because the strict sign test below would
    // reject it. That test guarantees the bracket Brent's method needs and also refuses NaN.
    if (g_low == 0.0) return t_low;
    if (!(g_low < 0.0 && g_high > 0.0))
        throw ValueError(f.data().name + ": no vapour state at " + std::to_string(P) +
                         " Pa with the requested " + (entropy ? "entropy" : "enthalpy"));
    roots::BrentOptions opt;
    opt.xtol = 1e-10;
    const roots::BrentResult r = roots::brentq(g, t_low, t_high, opt);
    if (r.status != roots::BrentStatus::Converged)
        throw ValueError(f.data().name + ": the vapour state search did not converge");
    return r.root;
}

}  // namespace

double Fluid::vapour_t_at_entropy(double P, double s, double t_low) const {
    return vapour_search(*this, P, s, t_low, true);
}

double Fluid::vapour_t_at_enthalpy(double P, double h, double t_low) const {
    return vapour_search(*this, P, h, t_low, false);
}

double built_in_ratio_efficiency(double pr, double m, double v_i) {
    // Cases without a usable exponent or built-in ratio count as perfectly matched. Excluding m =
    // 0 and m = 1 also protects the divisions by m and 1 - m below.
    if (v_i <= 0.0 || !(pr > 1.0) || !(m > 0.0 && m < 1.0)) return 1.0;
    const double pr_i = std::pow(v_i, 1.0 / (1.0 - m));  // v_i^k
    // expm1 gives pr^m - 1 without losing digits when m is small. With v_i = 2.2, m = 0.1 and pr =
    // 4, pr_i is about 2.40, the ideal work term 1.487 and the internal one 0.916 + 0.727 = 1.642,
    // so the efficiency is about 0.905.
    const double isentropic = std::expm1(m * std::log(pr)) / m;
    const double internal = std::expm1(m * std::log(pr_i)) / m + (pr - pr_i) / v_i;
    return std::min(1.0, isentropic / internal);
}

CycleOutput solve_cycle(const Fluid& fluid, const CycleInput& in) {
    const double Te = in.T_evap + constants::kKelvin;
    const double Tc = in.T_cond + constants::kKelvin;
    const Saturation evap = fluid.saturation(Te);
    const Saturation cond = fluid.saturation(Tc);

    // Without superheat the saturated vapour is reused directly, so no second root selection is
    // made on the saturation line; subcooling is treated likewise.
    const State s1 = in.superheat > 0.0 ? fluid.vapour(Te + in.superheat, evap.P) : evap.vapour;
    const State s3 = in.subcooling > 0.0 ? fluid.liquid(Tc - in.subcooling, cond.P) : cond.liquid;

    // isentropic discharge: superheated vapour, or wet when the suction
    // entropy lies below the saturated vapour's at the condensing pressure
    double h2s, T2s = Tc;
    if (s1.s <= cond.vapour.s) {
        // Vapour fraction from the entropy balance; enthalpy mixes in the same proportion, and T2s
        // stays at the condensing temperature.
        const double x = (s1.s - cond.liquid.s) / (cond.vapour.s - cond.liquid.s);
        h2s = cond.liquid.h + x * (cond.vapour.h - cond.liquid.h);
    } else {
        T2s = fluid.vapour_t_at_entropy(cond.P, s1.s, Tc);
        h2s = fluid.vapour(T2s, cond.P).h;
    }
    const CompressorData& c = in.compressor;
    const double pr = cond.P / evap.P;
    // effective exponent (k - 1)/k of the isentropic compression
    const double m = T2s > s1.T && pr > 1.0 ? std::log(T2s / s1.T) / std::log(pr) : 0.0;
    const double shaft = (h2s - s1.h) / (c.eta_isentropic * built_in_ratio_efficiency(pr, m, c.built_in_volume_ratio));
    // With 30 kJ/kg of isentropic work, a combined efficiency of 0.7 x 0.905, drive 0.9, fixed
    // loss 0.04 and 150 kJ/kg of evaporator effect, the rise is 47.4 / 0.9 + 6, about 58.6 kJ/kg.
    const double h2 = s1.h + shaft / c.drive_efficiency + c.fixed_loss_ratio * (s1.h - s3.h);

    CycleOutput out;
    out.P_evap = evap.P / 1000.0;
    out.P_cond = cond.P / 1000.0;
    // Discharge at or below the saturated vapour enthalpy is wet, so it sits at the condensing
    // temperature; the search covers only superheated vapour.
    out.T_discharge =
        (h2 <= cond.vapour.h ? Tc : fluid.vapour_t_at_enthalpy(cond.P, h2, Tc)) - constants::kKelvin;
    const double q_evap = s1.h - s3.h;
    const double work = h2 - s1.h;
    // The negated comparisons also catch NaN, and they keep the divisions by q_evap and work below
    // away from zero.
    if (!(q_evap > 0.0) || !(work > 0.0))
        throw ValueError(fluid.data().name + ": the cycle has no refrigerating effect");
    out.h1 = s1.h;
    out.h2 = h2;
    out.h3 = s3.h;
    out.mass_flow = in.Q_evap / q_evap;
    out.cooling_kw = in.Q_evap;
    out.power_kw = out.mass_flow * work;
    // h2 - h3 is the sum of q_evap and work, so heating equals cooling plus power, and the heating
    // COP is the cooling COP plus one.
    out.heating_kw = out.mass_flow * (h2 - s3.h);
    out.cop_cooling = q_evap / work;
    out.cop_heating = (h2 - s3.h) / work;
    return out;
}

}  // namespace velanor::refrigerant_cycle
