/*
 * Integrates the vapour balance of the chamber over sampled sublimation rates and returns
 * pressure, captured ice and pressure slope on an even time grid. gas_factor and pumping_effective
 * give values in the units of Balance's G and k_eff. run_from_rates takes a filled Balance,
 * interpolates the rates for the BDF solver, then reads the samples from the solver's dense
 * output. water_output integrates such rate samples on its own, without the solver.
 */
#include "chamber.hpp"

#include "velanor/interp.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/numeric.hpp"
#include "velanor/ode.hpp"

namespace velanor::chamber {

double gas_factor(double T_chamber, double V_chamber) {
    return py_div(kRGas * (T_chamber + kKelvin), V_chamber * kMWater);
}

double pumping_effective(double coefficient, double n_vials) {
    // 500 vials give a scale of 0.5 and leave the coefficient unchanged; 3000 vials triple it.
    const double scale = n_vials / 1000.0;
    // max(scale, 1.0) as Python takes it: a NaN scale is kept.
    return coefficient * (1.0 > scale ? 1.0 : scale);
}

double water_output(const double* t, const double* m_dot, std::size_t n) {
    // Must come before n - 1, which would wrap around for n = 0.
    if (n < 2) return 0.0;
    std::vector<double> terms(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (i % kSamplesPerCheck == 0) check_interrupt();
        terms[i] = (t[i + 1] - t[i]) * (m_dot[i + 1] + m_dot[i]) / 2.0;
    }
    return pairwise_sum(terms.data(), terms.size());
}

Trajectory run_from_rates(const Balance& b, const double* t, const double* m_dot, std::size_t n, double P0,
                          std::size_t n_points, double rtol, double atol) {
    auto rate = [&](double time) { return interp(time, t, m_dot, n); };
    // State (P, ice): the captured ice never feeds back into the pressure.
    const ode::Rhs f = [&](double time, const double* y, double* dydt) {
        dydt[0] = b.rhs(y[0], rate(time));
        dydt[1] = b.capture(y[0]);
    };
    const ode::Jacobian jac = [&](double, const double* y, double* J) {
        // Negates the test of Balance::removal, so a NaN pressure takes the same branch in both. J
        // is filled row by row: J[2] is the ice rate by pressure.
        const bool capturing = !(b.P_sat >= y[0]);
        J[0] = capturing ? -b.k_eff * b.G : 0.0;
        J[1] = 0.0;
        J[2] = capturing ? b.k_eff : 0.0;
        J[3] = 0.0;
    };
    ode::BdfOptions opt;
    opt.rtol = rtol;
    opt.atol = {atol};
    const ode::Solution sol = ode::solve_bdf(f, t[0], {P0, 0.0}, t[n - 1], opt, jac);
    if (!sol.success) throw IntegrationFailed(sol.t, sol.message);

    Trajectory out;
    out.t = linspace(t[0], t[n - 1], n_points);
    out.P.resize(n_points);
    out.ice.resize(n_points);
    out.dPdt.resize(n_points);
    double y[2];
    for (std::size_t i = 0; i < n_points; ++i) {
        if (i % kSamplesPerCheck == 0) check_interrupt();
        sol.dense.eval(out.t[i], y);
        out.P[i] = y[0];
        out.ice[i] = y[1];
        out.dPdt[i] = b.rhs(y[0], rate(out.t[i]));
    }
    return out;
}

}  // namespace velanor::chamber
