/*
 * Runs one pressure balance in both directions. Forward, rise_per_flux supplies the factor that
 * Rise::rate multiplies by the flux, and simulate integrates that rate, then samples the curve.
 * Backward, fit_exponential smooths measured pressures and flux_from_slope solves the same balance
 * for the flux. Integration and fitting report failure through ok, so callers test it before
 * reading results.
 */
#include "riser.hpp"

#include <cmath>

#include "velanor/errors.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/levmar.hpp"
#include "velanor/numeric.hpp"
#include "velanor/ode.hpp"

namespace velanor::riser {

double rise_per_flux(double a_vial, long long n_vials, double T_chamber, double V_chamber) {
    const double t_ch_k = T_chamber + kKelvin;
    return py_div(a_vial * static_cast<double>(n_vials) * kRGas * t_ch_k, V_chamber * kMWater);
}

double Rise::flux(double P) const {
    // Python's max(a, b): a unless b is larger, so NaN passes through.
    double span = p_w0 - p0;
    if (1e-12 > span) span = 1e-12;
    double share = (p_w0 - P) / span;
    // With p0 = 10 and p_w0 = 110, P = 60 gives a share of 0.5 and P = 120 gives -0.1, raised to
    // 0. There is no upper cap: P below p0 gives more than m_dot0.
    if (0.0 > share) share = 0.0;
    return m_dot0 * share;
}

RiseCurve simulate(const Rise& rise, double t_window) {
    ode::RkOptions opt;
    opt.rtol = 1e-6;
    opt.atol = {1e-9};
    const ode::Rhs f = [&rise](double, const double* y, double* dydt) { dydt[0] = rise.rate(y[0]); };
    const ode::Solution sol = ode::solve_rk45(f, 0.0, {rise.p0}, t_window, opt);
    RiseCurve c;
    if (!sol.success) {
        c.t_reached = sol.t;
        c.failure = sol.message;
        return c;
    }
    c.ok = true;
    const double trunc_window = std::trunc(t_window);
    // Tested before the cast below, because converting an out-of-range double to size_t is
    // undefined.
    if (trunc_window > static_cast<double>(std::vector<double>().max_size()))
        throw ValueError("Maximum allowed size exceeded");
    const std::size_t n_out = trunc_window > 20.0 ? static_cast<std::size_t>(trunc_window) : 20;
    c.t = linspace(0.0, t_window, n_out);
    c.P.resize(n_out);
    c.dPdt.resize(n_out);
    c.m_dot.resize(n_out);
    for (std::size_t i = 0; i < n_out; ++i) {
        if (i % kSamplesPerCheck == 0) check_interrupt();
        sol.dense.eval(c.t[i], &c.P[i]);
        c.m_dot[i] = rise.flux(c.P[i]);
        // Same formula as Rise::rate, reusing the flux just computed; the two must change
        // together.
        c.dPdt[i] = c.m_dot[i] * rise.d_p0 + rise.leak;
    }
    return c;
}

namespace {

void exp_model(const double* t, std::size_t n, double p0, double p_w, double beta, double* out) {
    // The curve starts at p0 whatever the parameters, with initial slope beta (p_w - p0): 0.02 and
    // 100 Pa give 2 Pa/s.
    for (std::size_t i = 0; i < n; ++i) out[i] = p_w - (p_w - p0) * std::exp(-beta * t[i]);
}

}  // namespace

ExpFit fit_exponential(const double* t, const double* p, std::size_t n, double p0, double p_w_guess) {
    ExpFit fit;
    if (n == 0) return fit;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(t[i]) || !std::isfinite(p[i])) return fit;
    const levmar::Residuals residuals = [&](const double* x, double* r) {
        exp_model(t, n, p0, x[0], x[1], r);
        for (std::size_t i = 0; i < n; ++i) r[i] -= p[i];
    };
    levmar::LmdifOptions opt;
    opt.maxfev = kMaxFitEvaluations;
    const levmar::LmdifResult r = levmar::lmdif(residuals, n, {p_w_guess, kBetaStart}, opt);
    // MINPACK reports convergence as 1 to 4; 0 means improper input and 5 the evaluation limit.
    if (r.info < 1 || r.info > 4) return fit;
    fit.ok = true;
    fit.p_w = r.x[0];
    fit.beta = r.x[1];
    fit.p_pred.resize(n);
    exp_model(t, n, p0, fit.p_w, fit.beta, fit.p_pred.data());
    return fit;
}

double coefficient_of_determination(const double* p, const double* p_pred, std::size_t n) {
    std::vector<double> res(n), dev(n);
    const double m = mean(p, n);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = p[i] - p_pred[i];
        const double d = p[i] - m;
        res[i] = r * r;
        dev[i] = d * d;
    }
    const double ss_res = pairwise_sum(res.data(), n);
    const double ss_tot = pairwise_sum(dev.data(), n);
    // Negative when the fit is worse than the mean; a NaN ss_tot also gives 0.0.
    return ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
}

double flux_from_slope(double slope, double leak, double a_vial, double n_vials, double V_chamber, double T_chamber) {
    const double t_ch_k = T_chamber + kKelvin;
    const double m_dot = V_chamber * (slope - leak) * kMWater / (a_vial * n_vials * kRGas * t_ch_k);
    // A slope below the leak gives 0, while NaN fails the comparison and is returned.
    return 0.0 > m_dot ? 0.0 : m_dot;
}

}  // namespace velanor::riser
