#include "freezing.hpp"

#include <utility>

#include "velanor/interrupt.hpp"
#include "velanor/numeric.hpp"

namespace velanor::freezing {

namespace {

constexpr double kHorizonTol = 1e-9;  // s; also the floor of the freezing range
constexpr double kEutecticMargin = 5.0;
// A step costs a few nanoseconds: Ctrl-C and interpreter exit are looked for
// once every this many steps.
constexpr unsigned kInterruptEvery = 4096;

// The sample lists and the clock of one history.
struct Builder {
    const Plan& p;
    double t = 0.0;
    double T = 0.0;
    Trajectory out;
    unsigned steps = 0;

    void append() {
        out.t.push_back(t);
        out.T.push_back(T);
        if (++steps % kInterruptEvery == 0) check_interrupt();
    }

    // Cool toward the target at the rate; the last step is clipped to the
    // target, and the horizon may end the ramp first.
    void ramp(double target, double rate) {
        while (T > target && t < p.t_end - kHorizonTol) {
            T = py_max(target, T - rate * p.dt);
            t = py_min(t + p.dt, p.t_end);
            append();
        }
    }

    void hold(long long n) {
        for (long long i = 0; i < n; ++i) {
            if (t >= p.t_end - kHorizonTol) return;
            t = py_min(t + p.dt, p.t_end);
            append();
        }
    }

    void phase(const char* name, double start) { out.phases.push_back({name, start, t}); }
};

}  // namespace

double freeze_point(double x, double molar_mass_g_per_mol) {
    const double molality = x / (1.0 - x) / (molar_mass_g_per_mol * 1e-3);
    return -kKf * molality;
}

double default_final_temperature(double eutectic, double t_nuc, std::optional<double> anneal_t) {
    double final_t = py_min(eutectic - kEutecticMargin, t_nuc);
    if (anneal_t) final_t = py_min(final_t, *anneal_t);
    return final_t;
}

Trajectory run(const Plan& p) {
    Builder b{p, 0.0, p.T_start, {}, 0};
    b.append();

    b.ramp(p.t_nuc, p.cool_rate);
    const double t_nucleation = b.t;
    b.out.nucleation_time = t_nucleation;
    b.phase("cool_to_nucleation", 0.0);
    b.phase("nucleation", t_nucleation);

    if (p.anneal_t) {
        double start = b.t;
        b.ramp(*p.anneal_t, p.anneal_rate);
        b.phase("ramp_to_anneal", start);
        start = b.t;
        b.hold(p.anneal_steps);
        b.phase("anneal_hold", start);
    }
    double start = b.t;
    b.ramp(p.final_t, p.cool_rate);
    b.phase("cool_to_final", start);
    start = b.t;
    b.hold(p.hold_steps);
    b.phase("final_hold", start);

    // Equilibrium ice fraction, linear in temperature from the freezing point
    // (0) to the eutectic temperature (1), from nucleation on.
    Trajectory& out = b.out;
    const double range = py_max(p.t_f - p.eutectic, kHorizonTol);
    out.frozen_fraction.assign(out.t.size(), 0.0);
    for (std::size_t i = 0; i < out.t.size(); ++i) {
        if (!(out.t[i] >= t_nucleation)) continue;
        double f = (p.t_f - out.T[i]) / range;
        if (f < 0.0) f = 0.0;
        if (f > 1.0) f = 1.0;
        out.frozen_fraction[i] = f;
    }
    return std::move(b.out);
}

}  // namespace velanor::freezing
