#include "solver.hpp"

#include <algorithm>
#include <cmath>

#include "ice.hpp"
#include "permeability.hpp"
#include "vialshelf.hpp"

#include "velanor/errors.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/constants.hpp"

namespace velanor::moving_boundary {

namespace {

constexpr double kTwoPi = velanor::constants::kTwoPi;
// Lowest front temperature the balance looks at (the ice vapour-pressure
// correlation holds above 110 K).
constexpr double kT_LOW = -160.0;

double kelvin(double T_C) { return T_C + KELVIN; }

// Hertz-Knudsen resistance of a subliming ice surface, m/s: the largest flux
// an ice surface can give at a vapour-pressure difference dp is
// dp sqrt(M / (2 pi R T)).
double surface_resistance(double T_C) { return std::sqrt(kTwoPi * R_GAS * kelvin(T_C) / M_WATER); }

// Radiation coefficient onto the top of the cake, W/(m² K), between the wall
// and a surface at T_C.
double radiation_coefficient(const Process& p, double T_C) {
    const double e = p.top_emissivity * p.radiation_scale;
    if (e == 0.0) return 0.0;
    const double Tw = kelvin(p.T_wall), Ts = kelvin(T_C);
    return e * SIGMA * (Tw * Tw + Ts * Ts) * (Tw + Ts);
}

// Conductances per product area from the shelf to the front (Kv in series
// with the frozen layer) and from the wall to the front (radiation in series
// with the dried layer), W/(m² K).
struct Conductances {
    double shelf = 0.0, top = 0.0;
};

Conductances conductances(const Process& p, double X, double kv, double h_rad) {
    Conductances g;
    const double kv_product = kv * p.area_shelf / p.area_product;
    const double frozen = std::max(p.fill_height - X, 0.0);
    g.shelf = kv_product > 0.0 ? 1.0 / (1.0 / kv_product + frozen / p.k_frozen) : 0.0;
    g.top = h_rad > 0.0 ? 1.0 / (1.0 / h_rad + X / p.k_dried) : 0.0;
    return g;
}

}  // namespace

NodeSplit node_split(int n_nodes) {
    NodeSplit s;
    s.n_dried = std::max(2, n_nodes / 2);
    s.n_frozen = std::max(1, n_nodes - s.n_dried);
    return s;
}

double kv_at(const Process& p, double P, double T_shelf, double T_bottom) {
    switch (p.kv_mode) {
        case KvMode::Constant:
            return p.h_shelf * p.kv_scale;
        case KvMode::Pressure:
            return (p.kv_KC + p.kv_KP * P / (1.0 + p.kv_KD * P)) * p.kv_scale;
        case KvMode::Physical: {
            // the vial's glass, gas and emissivities are the representative
            // vial's; the contact and the gap are the record's
            vialshelf::KvInputs in = vialshelf::kTubingVialInNitrogen;
            in.contact_fraction = p.contact_fraction;
            in.gap_distance = p.gap_distance;
            in.T_shelf = T_shelf;
            in.T_vial_bottom = T_bottom;
            // the gas conductance needs a pressure above zero
            return vialshelf::kv(std::max(P, 1e-3), in) * p.kv_scale;
        }
    }
    return 0.0;
}

double rp_at(const Process& p, double X, double T_front, double P, double p_w) {
    if (p.rp_mode == RpMode::Empirical) return p.rp_R0 + p.rp_A1 * X / (1.0 + p.rp_A2 * X);
    if (X <= 0.0) return 0.0;
    const double D = porous_media::effective_vapor_permeability(p.pore_radius, p.porosity, p.tortuosity, T_front, P, p_w);
    return (R_GAS / M_WATER) * kelvin(T_front) * X / D;
}

FrontState front_state(const Process& p, double X, double t, double T_guess) {
    FrontState s;
    s.P = p.chamber_pressure(t);
    const double T_sh = p.shelf.at(t);
    // Kv of the physical mode depends on the vial-bottom temperature: a second
    // pass uses the bottom temperature of the first.
    double T_bottom = T_guess;
    const int passes = p.kv_mode == KvMode::Physical ? 2 : 1;
    double T = T_guess;
    for (int pass = 0; pass < passes; ++pass) {
        s.kv = kv_at(p, s.P, T_sh, T_bottom);
        const double h_rad = radiation_coefficient(p, T);
        const Conductances g = conductances(p, X, s.kv, h_rad);
        if (g.shelf + g.top <= 0.0)
            throw RuntimeError("no heat reaches the product: the shelf-to-vial coefficient and the top radiation "
                               "are both zero");
        // F(T) = heat in - heat taken by sublimation; decreasing in T
        auto F = [&](double Tf, double& dF) {
            const double p_ice = phase_equilibrium::ice_saturation_pressure(Tf);
            const double heat = g.shelf * (T_sh - Tf) + g.top * (p.T_wall - Tf);
            dF = -(g.shelf + g.top);
            if (p_ice <= s.P) return heat;
            const double R = rp_at(p, X, Tf, s.P, p_ice) + surface_resistance(Tf);
            const double TK = kelvin(Tf);
            const double dp = p_ice * p.dH_sub * M_WATER / (R_GAS * TK * TK);  // Clausius-Clapeyron slope
            dF -= p.dH_sub * dp / R;
            return heat - p.dH_sub * (p_ice - s.P) / R;
        };
        double lo = kT_LOW, hi = std::max(T_sh, p.T_wall) + 1.0;
        double d = 0.0;
        T = std::clamp(T, lo, hi);
        for (int it = 0; it < 100; ++it) {
            const double f = F(T, d);
            if (f > 0.0) lo = T; else hi = T;
            if (f == 0.0) break;
            double next = T - f / d;
            if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);  // safeguard: bisect
            if (std::abs(next - T) <= 1e-10 * std::max(1.0, std::abs(T))) {
                T = next;
                break;
            }
            T = next;
        }
        const double p_ice = phase_equilibrium::ice_saturation_pressure(T);
        s.T_front = T;
        s.q_shelf = g.shelf * (T_sh - T);
        s.q_top = g.top * (p.T_wall - T);
        s.flux = p_ice > s.P ? (p_ice - s.P) / (rp_at(p, X, T, s.P, p_ice) + surface_resistance(T)) : 0.0;
        const double frozen = std::max(p.fill_height - X, 0.0);
        T_bottom = T + s.q_shelf * frozen / p.k_frozen;
        s.T_bottom = T_bottom;
        s.T_top = T + s.q_top * X / p.k_dried;
    }
    if (!std::isfinite(s.T_front) || !std::isfinite(s.flux))
        throw RuntimeError("the heat and mass balance of the sublimation front has no finite solution at t = " +
                           std::to_string(t) + " s");
    return s;
}

void node_profile(const Process& p, const FrontState& s, double X, const NodeSplit& split, double* out) {
    (void)p;
    (void)X;
    const int nd = split.n_dried;
    for (int i = 0; i < nd; ++i) {
        const double w = nd > 1 ? static_cast<double>(i) / (nd - 1) : 1.0;
        out[i] = s.T_top + (s.T_front - s.T_top) * w;
    }
    for (int j = 1; j <= split.n_frozen; ++j)
        out[nd + j - 1] = s.T_front + (s.T_bottom - s.T_front) * static_cast<double>(j) / split.n_frozen;
}

namespace {

double desorption_rate(const Process& p, double T_C) {
    return p.desorption_A * std::exp(-p.desorption_Ea / (R_GAS * kelvin(T_C)));
}

// The dry cake at moisture c: the water-vapour flux that desorption gives off
// (per product area) and the product temperature of the heat balance, whose
// heat in pays for that desorption.
struct DryState {
    double T = 0.0, flux = 0.0;
};

DryState dry_state(const Process& p, double t, double c, double T_guess) {
    const double P = p.chamber_pressure(t);
    const double T_sh = p.shelf.at(t);
    DryState d;
    d.T = T_guess;
    for (int pass = 0; pass < 4; ++pass) {
        const double kv = kv_at(p, P, T_sh, d.T);
        const Conductances g = conductances(p, p.fill_height, kv, radiation_coefficient(p, d.T));
        if (g.shelf + g.top <= 0.0)
            throw RuntimeError("no heat reaches the product: the shelf-to-vial coefficient and the top radiation "
                               "are both zero");
        d.flux = desorption_rate(p, d.T) * c * p.solids_per_area;
        d.T = (g.shelf * T_sh + g.top * p.T_wall - p.dH_sub * d.flux) / (g.shelf + g.top);
    }
    d.flux = desorption_rate(p, d.T) * c * p.solids_per_area;
    return d;
}

}  // namespace

Run solve_full(const Process& p, const StepObserver& observe) {
    if (!(p.fill_height > 0.0)) throw ValueError("the fill height must be > 0 m");
    if (!(p.dt_max > 0.0)) throw ValueError("dt_max must be > 0 s");
    if (!(std::ceil(p.t_max / p.dt_max) <= static_cast<double>(kMaxSteps)))
        throw ValueError("a run takes at most " + std::to_string(kMaxSteps) + " steps of dt_max");
    Run run;
    const NodeSplit split = node_split(p.n_nodes);
    std::vector<double> profile(static_cast<std::size_t>(split.n_dried + split.n_frozen));
    const double L = p.fill_height;
    run.ice_mass = p.ice_density * L * p.area_product;

    auto record = [&](double t, const FrontState& s, double X, double moisture) {
        run.time.push_back(t);
        run.T_front.push_back(s.T_front);
        run.T_bottom.push_back(s.T_bottom);
        run.X_front.push_back(X);
        run.flux.push_back(s.flux);
        run.pressure.push_back(s.P);
        run.moisture.push_back(moisture);
    };
    auto observe_state = [&](const FrontState& s, double X, double t) {
        if (!observe) return;
        node_profile(p, s, X, split, profile.data());
        observe(profile.data(), profile.size(), X, t);
    };

    // ---------------------------------------------------------------- primary drying
    double t = 0.0, X = 0.0;
    FrontState s = front_state(p, X, t, p.shelf.at(0.0));
    run.max_T_primary = s.T_front;
    record(t, s, X, p.initial_moisture);
    observe_state(s, X, t);
    const double rho = p.ice_density;
    // dX/dt at (X, t), with the front temperature carried as the next guess
    auto rate = [&](double Xs, double ts, double& T_guess) {
        const FrontState st = front_state(p, std::min(Xs, L), ts, T_guess);
        T_guess = st.T_front;
        return st.flux / rho;
    };
    while (t < p.t_max) {
        velanor::check_interrupt();
        double dt = std::min(p.dt_max, p.t_max - t);
        double Tg = s.T_front;
        const double k1 = s.flux / rho;
        auto rk4 = [&](double h) {
            double T2 = Tg;
            const double k2 = rate(X + 0.5 * h * k1, t + 0.5 * h, T2);
            double T3 = T2;
            const double k3 = rate(X + 0.5 * h * k2, t + 0.5 * h, T3);
            double T4 = T3;
            const double k4 = rate(X + h * k3, t + h, T4);
            return X + h * (k1 + 2.0 * k2 + 2.0 * k3 + k4) / 6.0;
        };
        double X_new = rk4(dt);
        bool done = false;
        if (X_new >= L) {
            // shorten the step so that it ends where the last ice goes
            for (int it = 0; it < 8 && std::abs(X_new - L) > 1e-12 * L; ++it) {
                const double slope = (X_new - X) / dt;
                if (!(slope > 0.0)) break;
                dt = std::min(dt, (L - X) / slope);
                X_new = rk4(dt);
            }
            X_new = L;
            done = true;
        }
        if (X_new < X) X_new = X;  // the front never moves back
        t += dt;
        X = X_new;
        s = front_state(p, X, t, s.T_front);
        if (done) {
            s.flux = 0.0;  // no ice left
        }
        run.max_T_primary = std::max(run.max_T_primary, s.T_front);
        record(t, s, X, p.initial_moisture);
        observe_state(s, X, t);
        if (done) {
            run.primary_complete = true;
            run.primary_end = t;
            break;
        }
    }
    run.sublimed_mass = X * rho * p.area_product;

    // ---------------------------------------------------------------- secondary drying
    if (run.primary_complete) {
        double c = p.initial_moisture;
        double T = run.T_front.back();
        if (c <= p.target_moisture) run.secondary_complete = true;
        while (!run.secondary_complete && t < p.t_max) {
            velanor::check_interrupt();
            const double dt = std::min(p.dt_max, p.t_max - t);
            const DryState mid = dry_state(p, t + 0.5 * dt, c, T);
            const double k = desorption_rate(p, mid.T);
            double c_new = c * std::exp(-k * dt);
            double step = dt;
            if (c_new <= p.target_moisture && k > 0.0) {
                step = std::log(c / p.target_moisture) / k;
                c_new = p.target_moisture;
                run.secondary_complete = true;
            }
            t += step;
            c = c_new;
            const DryState d = dry_state(p, t, c, mid.T);
            T = d.T;
            FrontState rec;
            rec.T_front = rec.T_bottom = rec.T_top = d.T;
            rec.flux = d.flux;
            rec.P = p.chamber_pressure(t);
            record(t, rec, L, c);
        }
        run.secondary_end = t;
    } else {
        run.secondary_end = t;
    }
    return run;
}

}  // namespace velanor::moving_boundary
