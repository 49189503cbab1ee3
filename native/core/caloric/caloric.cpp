/*
 * Marches a profile of N node temperatures, centre at index 0 and surface at N-1, through time by
 * a theta scheme, an explicit update or an iterated enthalpy balance. The runs share one frame:
 * record the starting profile, then per step take a buffer from the sink, fill it, record it,
 * announce it through after_step and read it as the next step's input. The matrix g.A supplies the
 * interior rows, and the surface condition supplies the last one. The implicit schemes write that
 * condition as a matrix row, while the explicit one evaluates it directly.
 */
#include "caloric.hpp"

#include <algorithm>
#include <cmath>

#include "velanor/errors.hpp"
#include "velanor/interrupt.hpp"

namespace velanor::caloric {

namespace {

const char* rule_of(Refused what) {
    switch (what) {
        case Refused::Conductivity: return "Thermal conductivity k must be finite and > 0";
        case Refused::HeatCapacity: return "Specific heat cp must be finite and > 0";
        case Refused::Density: return "Density rho must be finite and > 0";
        case Refused::ConvectionCoefficient: return "Convection coefficient h must be > 0";
    }
    return "invalid value";
}

// h as the record checks it: "<= 0" lets NaN through.
void require_positive_h(const SurfaceCondition& bc) {
    if (bc.value <= 0.0) throw RefusedValue(Refused::ConvectionCoefficient, bc.value, std::nan(""));
}

}  // namespace

// The message comes from the rule alone. The offending value and its temperature travel as fields,
// with NaN as the temperature where none applies, as for density.
RefusedValue::RefusedValue(Refused w, double v, double temperature)
    : ValueError(rule_of(w)), what(w), value(v), T(temperature) {}

// The isfinite test is needed beside v > 0 because +infinity would pass the comparison; NaN fails
// both.
void require_usable(Refused what, double v, double T) {
    if (!(std::isfinite(v) && v > 0.0)) throw RefusedValue(what, v, T);
}

// A set function takes precedence over the constant, so ambient_value is read only when ambient_fn
// is empty.
double SurfaceCondition::ambient(double t) const {
    if (!has_ambient) throw ValueError("Convection BC requires T_inf (ambient temperature)");
    return ambient_fn ? ambient_fn(t) : ambient_value;
}

void SurfaceCondition::require_known() const {
    if (kind == BcKind::Unknown) throw ValueError("Unknown BC type: " + type_text);
}

// Expresses the condition as T_s + off * T_inner = rhs, the form with_surface_row expects with its
// 1 on the diagonal. Dirichlet leaves off at its default, as the surface then does not depend on
// its neighbour.
SurfaceRow theta_surface_row(const SurfaceCondition& bc, double t, double k, double dr) {
    bc.require_known();
    SurfaceRow row;
    switch (bc.kind) {
        case BcKind::Dirichlet:
            row.rhs = bc.value;
            break;
        case BcKind::Neumann:
            row.off = -1.0;
            // Encodes T_s - T_inner = -q dr / k, so a positive value cools the surface. With q =
            // 100, dr = 0.01 and k = 2 the surface sits 0.5 below its neighbour.
            row.rhs = py_div(-bc.value * dr, k);
            break;
        case BcKind::Convection: {
            const double h = bc.value;
            const double coeff = py_div(k, dr);
            // The ambient is fetched before h is checked, so a condition lacking both reports the
            // missing ambient first.
            const double T_inf = bc.ambient(t);
            require_positive_h(bc);
            // Balance (k/dr)(T_inner - T_s) = h (T_s - T_inf), divided by k/dr + h. With k = 2, dr
            // = 0.01, h = 50 and T_inf = 300: off = -200/250 = -0.8 and rhs = 15000/250 = 60, so
            // T_inner = 400 gives T_s = 380.
            row.off = -py_div(coeff, coeff + h);
            row.rhs = py_div(h * T_inf, coeff + h);
            break;
        }
        case BcKind::Unknown:
            break;
    }
    return row;
}

// Solves the same surface relations as theta_surface_row, but for a neighbour temperature that is
// already known, so no matrix is involved. The convection result is the mean of T_inner and T_inf
// weighted by G and h.
double explicit_surface_temperature(const SurfaceCondition& bc, double T_inner, double t, double k_surface,
                                    double dr) {
    bc.require_known();
    switch (bc.kind) {
        case BcKind::Dirichlet:
            return bc.value;
        case BcKind::Neumann:
            return T_inner - py_div(bc.value * dr, k_surface);
        case BcKind::Convection: {
            const double T_inf = bc.ambient(t);
            require_positive_h(bc);
            const double G = py_div(k_surface, dr);
            return py_div(G * T_inner + bc.value * T_inf, G + bc.value);
        }
        case BcKind::Unknown:
            break;
    }
    return 0.0;
}

// Alternates between two buffers, so the pointer from the previous call stays readable while the
// new profile is written. It is overwritten by the call after that, so a profile needed for longer
// must be copied.
double* ProfileSink::next(std::size_t N) {
    which_ ^= 1;
    buf_[which_].resize(N);
    return buf_[which_].data();
}

namespace {

// Records time point j: centre, surface and, for a full history, the profile
// (appended: the history grows one row per time point, in order).
void record(History& h, std::size_t j, const double* T, std::size_t N) {
    h.center[j] = T[0];
    h.surface[j] = T[N - 1];
    if (h.full) h.rows.insert(h.rows.end(), T, T + N);
}

// Sizes centre and surface for the whole run up front, because record writes them by index without
// a bounds check; points must therefore be at least n_steps + 1. Time point 0 is the initial
// profile. Without a full history a row has two columns, centre and surface.
History start_history(const double* T0, std::size_t N, std::size_t points, bool full) {
    History h;
    h.center.assign(points, 0.0);
    h.surface.assign(points, 0.0);
    h.full = full;
    h.cols = full ? N : 2;
    h.rows.reserve(points * h.cols);
    record(h, 0, T0, N);
    return h;
}

// Two nodes are the minimum because the steps read node 1 and the surface's neighbour N-2.
void require_nodes(std::int64_t N) {
    if (N < 2) throw IndexError("index 1 is out of bounds for axis 0 with size " + std::to_string(N));
}

// I + s * alpha * A, as the sparse matrices of the scheme are formed.
linalg::Csr shifted(const linalg::Csr& A, double s, double alpha) {
    linalg::Csr D = A;
    for (auto& v : D.data) v *= alpha;
    return linalg::identity_plus(s, D);
}

// Replaces row N-1 of M by the surface row (1 on the diagonal, off next to it).
linalg::Csr with_surface_row(const linalg::Csr& M, double off) {
    linalg::Csr out;
    const std::int64_t N = M.n_rows, i = N - 1;
    out.n_rows = M.n_rows;
    out.n_cols = M.n_cols;
    out.indptr.assign(N + 1, 0);
    for (std::int64_t r = 0; r < i; ++r) {
        for (std::int64_t p = M.indptr[r]; p < M.indptr[r + 1]; ++p) {
            out.indices.push_back(M.indices[p]);
            out.data.push_back(M.data[p]);
        }
        out.indptr[r + 1] = static_cast<std::int64_t>(out.indices.size());
    }
    // A zero coefficient is left out of the sparsity pattern. Column i-1 goes in before the
    // diagonal, which keeps the column indices of this row ascending.
    if (i >= 1 && off != 0.0) {
        out.indices.push_back(i - 1);
        out.data.push_back(off);
    }
    out.indices.push_back(i);
    out.data.push_back(1.0);
    out.indptr[N] = static_cast<std::int64_t>(out.indices.size());
    return out;
}

}  // namespace

// Prepares (I - theta dt alpha A) T_new = (I + (1 - theta) dt alpha A) T, with the last row of the
// left side replaced by the surface condition. For theta = 0.5 and dt = 2 the factors on alpha A
// are -1 and +1. The condition is evaluated at t, so the caller decides which end of the step it
// represents.
ThetaFactor build_theta_factor(const Grid& g, double theta, double dt, double k, double rho, double cp,
                               const SurfaceCondition& bc, double t, double T_props) {
    // Evaluated ahead of the material checks, so an unknown condition or a missing ambient is
    // reported before an unusable k, rho or cp.
    const SurfaceRow row = theta_surface_row(bc, t, k, g.dr);
    require_usable(Refused::Conductivity, k, T_props);
    require_usable(Refused::Density, rho, std::nan(""));
    require_usable(Refused::HeatCapacity, cp, T_props);
    const double alpha = k / (rho * cp);
    ThetaFactor f;
    f.rhs_mat = shifted(g.A, (1.0 - theta) * dt, alpha);
    f.rhs_op = linalg::MatVec(f.rhs_mat);
    f.bc_rhs = row.rhs;
    f.lu = linalg::SparseLU(with_surface_row(shifted(g.A, -(theta * dt), alpha), row.off));
    return f;
}

namespace {

// One theta step from T into T_new, the centre then copied from node 1.
void theta_step(const ThetaFactor& f, const double* T, double* T_new, std::size_t N) {
    f.rhs_op.apply(T, T_new);
    // The product has just filled this entry with an interior-type value. It must be replaced
    // before the solve, since the last matrix row now states the surface condition.
    T_new[N - 1] = f.bc_rhs;
    f.lu.solve(T_new);
    // Enforces a zero gradient at the centre; the solved value of node 0 is discarded. This has to
    // follow the solve, which works in place on T_new.
    T_new[0] = T_new[1];
}

}  // namespace

// Reuses one factorisation for the whole run, which holds only if f was built with this grid and
// tg.dt. The surface right-hand side is frozen in f as well, so a time-varying ambient does not
// act here.
History run_theta_constant(const Grid& g, const ThetaFactor& f, const double* T0, const TimeGrid& tg,
                           ProfileSink& sink) {
    const std::size_t N = static_cast<std::size_t>(g.N);
    require_nodes(g.N);
    History h = start_history(T0, N, tg.t.size(), true);
    const double* T = T0;
    for (long long j = 0; j < tg.n_steps; ++j) {
        check_interrupt();
        double* T_new = sink.next(N);
        theta_step(f, T, T_new, N);
        record(h, static_cast<std::size_t>(j + 1), T_new, N);
        sink.after_step(tg.t[j] + tg.dt, T_new);
        T = T_new;
    }
    // T still points to the caller's T0 if no step ran, otherwise to the sink's latest buffer.
    h.final_profile = T;
    return h;
}

History run_theta_general(const Grid& g, double theta, const double* T0, const TimeGrid& tg, double rho,
                          const PropsFn& props, const SurfaceCondition& bc, ProfileSink& sink) {
    const std::size_t N = static_cast<std::size_t>(g.N);
    require_nodes(g.N);
    History h = start_history(T0, N, tg.t.size(), true);
    const double* T = T0;
    for (long long j = 0; j < tg.n_steps; ++j) {
        check_interrupt();
        const double t = tg.t[j];
        // One k and one cp serve the whole profile, taken at the mean temperature at the start of
        // the step. That keeps the step linear, at the price of a new factorisation per step.
        const double T_mean = mean(T, N);
        const auto [k, cp] = props(T_mean);
        // The ambient is taken at t + dt, the time the new surface value belongs to, while k and
        // cp lag at the start of the step.
        const ThetaFactor f = build_theta_factor(g, theta, tg.dt, k, rho, cp, bc, t + tg.dt, T_mean);
        double* T_new = sink.next(N);
        theta_step(f, T, T_new, N);
        record(h, static_cast<std::size_t>(j + 1), T_new, N);
        sink.after_step(t + tg.dt, T_new);
        T = T_new;
    }
    h.final_profile = T;
    return h;
}

History run_explicit(const Grid& g, const double* T0, const TimeGrid& tg, double rho, const PropsFn& props,
                     const SurfaceCondition& bc, ProfileSink& sink) {
    const std::size_t N = static_cast<std::size_t>(g.N);
    require_nodes(g.N);
    // Asks for no full history; the rows are filled with centre and surface pairs once the loop
    // has finished.
    History h = start_history(T0, N, tg.t.size(), false);
    const double* T = T0;
    for (long long j = 0; j < tg.n_steps; ++j) {
        check_interrupt();
        const double t = tg.t[j];
        const double T_mean = mean(T, N);
        const auto [k, cp] = props(T_mean);
        const double alpha = k / (rho * cp);
        double* T_new = sink.next(N);
        std::copy(T, T + N, T_new);
        for (std::size_t i = 1; i + 1 < N; ++i) {
            // Reads the old profile T, not T_new, so the result does not depend on the order in
            // which nodes are visited.
            const double lap = g.A.row_dot(static_cast<std::int64_t>(i), T);
            T_new[i] = T[i] + tg.dt * alpha * lap;
        }
        T_new[0] = T_new[1];
        T_new[N - 1] = explicit_surface_temperature(bc, T[N - 2], t + tg.dt, k, g.dr);
        // The arithmetic above has already used these values, but the checks come before record
        // and after_step, so a refused k, rho or cp leaves no entry in the history.
        require_usable(Refused::Conductivity, k, T_mean);
        require_usable(Refused::Density, rho, std::nan(""));
        require_usable(Refused::HeatCapacity, cp, T_mean);
        record(h, static_cast<std::size_t>(j + 1), T_new, N);
        sink.after_step(t + tg.dt, T_new);
        T = T_new;
    }
    for (std::size_t j = 0; j < h.center.size(); ++j) {
        h.rows.push_back(h.center[j]);
        h.rows.push_back(h.surface[j]);
    }
    h.final_profile = T;
    return h;
}

// ------------------------------------------------------------------ enthalpy step

Linearisation linearise(const double* T, std::size_t N, const CurveFn& curve) {
    Linearisation lin;
    lin.H_ref.assign(N, 0.0);
    lin.divisor.assign(N, 0.0);
    std::vector<double> shifted(N), up(N), down(N);
    curve(T, N, lin.H_ref.data());
    for (std::size_t i = 0; i < N; ++i) shifted[i] = T[i] + CP_EFF_HALF_WIDTH_K;
    curve(shifted.data(), N, up.data());
    for (std::size_t i = 0; i < N; ++i) shifted[i] = T[i] - CP_EFF_HALF_WIDTH_K;
    curve(shifted.data(), N, down.data());
    for (std::size_t i = 0; i < N; ++i) {
        double cp = (up[i] - down[i]) / (2.0 * CP_EFF_HALF_WIDTH_K);
        // The slope is divided by later, so a flat stretch must not give zero: up equal to down
        // yields cp = 0, replaced by 1, and a divisor of 1 + 1e-10.
        if (std::abs(cp) <= 1e-10) cp = 1.0;
        lin.divisor[i] = cp + 1e-10;
    }
    return lin;
}

// Evaluates what the surface needs once per step, so the passes of run_enthalpy all see the same
// ambient or pinned enthalpy. Neumann needs nothing from here.
SurfaceInput surface_input(const SurfaceCondition& bc, double t, const CurveFn& curve) {
    bc.require_known();
    SurfaceInput in;
    if (bc.kind == BcKind::Dirichlet) curve(&bc.value, 1, &in.H_surface);
    if (bc.kind == BcKind::Convection) {
        in.T_inf = bc.ambient(t);
        require_positive_h(bc);
    }
    return in;
}

// Builds one linear system for the new enthalpies. H is the enthalpy at the start of the step and
// stays the same between passes; T and lin describe the current linearisation point and change.
EnthalpySystem build_enthalpy_system(const Grid& g, const double* H, const double* T, const Linearisation& lin,
                                     double k, double rho, const SurfaceCondition& bc, const SurfaceInput& surface,
                                     double dt) {
    require_nodes(g.N);
    const std::int64_t N = g.N, s = N - 1, in = N - 2;
    const double* c = lin.divisor.data();
    const double* Href = lin.H_ref.data();
    const double kr = k / rho;
    EnthalpySystem sys;
    sys.RHS.assign(H, H + N);
    // offset of the linearised temperature: T_new = H_new / c + (T - H_ref / c)
    std::vector<double> offset(N);
    // Moves the constant part of the linearisation to one side. With T = 300, H_ref = 1000 and c =
    // 500 the offset is 298; a solved H_new of 1500 then means 3 + 298 = 301, the same as 300 +
    // 500/500.
    for (std::int64_t i = 0; i < N; ++i) offset[i] = T[i] - Href[i] / c[i];
    // rows of the balance: H_new - dt k/rho A (H_new / c) = H + dt k/rho A offset
    linalg::Csr M = g.A;
    for (std::int64_t i = 0; i < N; ++i)
        for (std::int64_t p = M.indptr[i]; p < M.indptr[i + 1]; ++p) M.data[p] = -(dt * kr) * M.data[p] / c[M.indices[p]];
    // Stops short of the surface node, whose right-hand side is set by the condition below.
    for (std::int64_t i = 0; i < s; ++i) sys.RHS[i] += dt * kr * g.A.row_dot(i, offset.data());
    linalg::Csr LHS = linalg::identity_plus(1.0, M);

    // the surface row, as an equation in the new enthalpies
    bc.require_known();
    double off = 0.0, rhs = 0.0;
    switch (bc.kind) {
        case BcKind::Dirichlet:
            // pinned to the curve's enthalpy of the surface temperature
            rhs = surface.H_surface;
            break;
        case BcKind::Neumann: {
            // T_s - T_inner = -q dr / k, scaled by c_s
            off = -c[s] / c[in];
            rhs = c[s] * (-py_div(bc.value * g.dr, k) - offset[s] + offset[in]);
            break;
        }
        case BcKind::Convection: {
            // (G + h) T_s - G T_inner = h T_inf at the start-of-step ambient, scaled by c_s / (G + h)
            const double h = bc.value;
            const double G = py_div(k, g.dr);
            const double T_inf = surface.T_inf;
            const double scale = py_div(c[s], G + h);
            off = -scale * G / c[in];
            rhs = scale * (h * T_inf - (G + h) * offset[s] + G * offset[in]);
            break;
        }
        case BcKind::Unknown:
            break;
    }
    sys.LHS = with_surface_row(LHS, off);
    sys.RHS[s] = rhs;
    return sys;
}

void enthalpy_to_temperature(const double* H, const Linearisation& lin, const double* T_guess, std::size_t N,
                             double* T_out) {
    for (std::size_t i = 0; i < N; ++i) {
        double dT = (H[i] - lin.H_ref[i]) / lin.divisor[i];
        // Limits how far one pass may move a node, keeping the sign. Without it a small divisor
        // could throw the next linearisation point far off the curve. A clamped temperature no
        // longer matches the solved enthalpy under the linearisation.
        if (std::abs(dT) > MAX_DT_K) dT = std::copysign(MAX_DT_K, dT);
        T_out[i] = T_guess[i] + dT;
    }
}

// Finds the weights for which the weighted sum of A T is zero for any T, relative to the centre
// node. For A = [[-2, 2], [1, -1]] they are 1 and 2. An empty result means no usable weights
// exist, and run_enthalpy then skips its energy balance.
std::vector<double> volume_weights(const linalg::Csr& A) {
    const std::int64_t N = A.n_rows;
    if (N < 2) return {};
    // solve A^T w = 0 with w_0 = 1: the transpose with its first row replaced
    linalg::Csr At;
    At.n_rows = At.n_cols = N;
    std::vector<std::vector<std::pair<std::int64_t, double>>> rows(N);
    for (std::int64_t i = 0; i < N; ++i)
        for (std::int64_t p = A.indptr[i]; p < A.indptr[i + 1]; ++p) rows[A.indices[p]].push_back({i, A.data[p]});
    // The equations of A^T w = 0 fix w only up to a factor, so the first gives way to w_0 = 1. The
    // column check at the end covers the equation dropped here.
    rows[0] = {{0, 1.0}};
    At.indptr.assign(N + 1, 0);
    for (std::int64_t i = 0; i < N; ++i) {
        std::sort(rows[i].begin(), rows[i].end());
        for (auto [j, v] : rows[i]) {
            At.indices.push_back(j);
            At.data.push_back(v);
        }
        At.indptr[i + 1] = static_cast<std::int64_t>(At.indices.size());
    }
    std::vector<double> w(N, 0.0);
    // w is first the right-hand side, 1 in row 0 and 0 elsewhere, and the solve overwrites it with
    // the weights.
    w[0] = 1.0;
    try {
        linalg::SparseLU lu(At);
        lu.solve(w.data());
    } catch (const RuntimeError&) {
        return {};
    }
    for (auto v : w)
        if (!(v > 0.0) || !std::isfinite(v)) return {};
    // conservative: w^T A vanishes on every column, to rounding
    std::vector<double> sum(N, 0.0), mag(N, 0.0);
    for (std::int64_t i = 0; i < N; ++i)
        for (std::int64_t p = A.indptr[i]; p < A.indptr[i + 1]; ++p) {
            sum[A.indices[p]] += w[i] * A.data[p];
            mag[A.indices[p]] += std::abs(w[i] * A.data[p]);
        }
    for (std::int64_t j = 0; j < N; ++j)
        if (std::abs(sum[j]) > 1e-9 * mag[j]) return {};
    return w;
}

// Carries enthalpy from step to step and derives temperature from it. Each step repeats linearise,
// solve and convert until the profile settles, then commits H and T together. The caller's energy
// record is reset before the first step.
History run_enthalpy(const Grid& g, const double* T0, const TimeGrid& tg, double rho,
                     const std::function<double(double)>& k_at, const SurfaceCondition& bc, const CurveFn& curve,
                     ProfileSink& sink, EnergyBalance& energy) {
    const std::size_t N = static_cast<std::size_t>(g.N);
    require_nodes(g.N);
    History h = start_history(T0, N, tg.t.size(), true);
    std::vector<double> H(N), H0(N);
    curve(T0, N, H.data());
    H0 = H;
    const std::vector<double> w = volume_weights(g.A);
    const std::size_t s = N - 1;
    double heat_in = 0.0;
    std::vector<double> AT(N);
    const double* T = T0;
    std::vector<double> T_lin(N), T_conv(N);
    energy = EnergyBalance{};
    for (long long j = 0; j < tg.n_steps; ++j) {
        check_interrupt();
        const double t = tg.t[j];
        const double T_mean = mean(T, N);
        const double k = k_at(T_mean);
        const SurfaceInput surface = surface_input(bc, t, curve);
        require_usable(Refused::Conductivity, k, T_mean);
        require_usable(Refused::Density, rho, std::nan(""));
        std::copy(T, T + N, T_lin.begin());
        std::vector<double> H_new;
        Linearisation lin = linearise(T_lin.data(), N, curve);
        std::vector<double> T_prev(N), H_prev(N);
        int pass = 0;
        bool converged = false;
        while (true) {
            if (++pass > 1) check_interrupt();  // each pass refactorises the step's system
            EnthalpySystem sys = build_enthalpy_system(g, H.data(), T_lin.data(), lin, k, rho, bc, surface, tg.dt);
            const linalg::SparseLU lu(sys.LHS);
            lu.solve(sys.RHS.data());
            H_new = std::move(sys.RHS);
            enthalpy_to_temperature(H_new.data(), lin, T_lin.data(), N, T_conv.data());
            double change = 0.0;
            for (std::size_t i = 0; i < N; ++i) change = std::max(change, std::abs(T_conv[i] - T_lin[i]));
            // The tolerance is relative to the centre temperature but never drops below
            // LINEARISATION_TOL_K itself, which keeps the test meaningful near zero.
            converged = change <= LINEARISATION_TOL_K * std::max(1.0, std::abs(T_conv[0]));
            // At the pass limit the last profile is accepted all the same; the step is only
            // counted in unconverged_steps.
            if (converged || pass == MAX_LINEARISATIONS) {
                T_lin.swap(T_conv);
                break;
            }
            // linearise again about the converted profile, along the chord from
            // the previous point (a secant step: no overshoot across a latent step)
            T_prev.swap(T_lin);
            H_prev.swap(lin.H_ref);
            T_lin.swap(T_conv);
            lin.H_ref.assign(N, 0.0);
            curve(T_lin.data(), N, lin.H_ref.data());
            for (std::size_t i = 0; i < N; ++i) {
                const double dT = T_lin[i] - T_prev[i];
                if (dT == 0.0) continue;  // this node kept its point: keep its slope
                double cp = (lin.H_ref[i] - H_prev[i]) / dT;
                if (std::abs(cp) <= 1e-10) cp = 1.0;
                lin.divisor[i] = cp + 1e-10;
            }
        }
        energy.max_linearisations = std::max(energy.max_linearisations, pass);
        if (!converged) ++energy.unconverged_steps;
        // H is replaced only now, since each pass has to restart from the enthalpy at the start of
        // the step. The solved values are kept rather than curve(T), so the stored heat follows
        // the balance that was solved.
        H.swap(H_new);
        double* T_new = sink.next(N);
        std::copy(T_lin.begin(), T_lin.end(), T_new);
        // The weighted rows of A T sum to zero, so the heat gained by the other nodes equals minus
        // the surface row's share. T_new must be the end-of-step profile, as in the implicit
        // balance.
        if (!w.empty()) heat_in += -tg.dt * k * w[s] * g.A.row_dot(static_cast<std::int64_t>(s), T_new);
        record(h, static_cast<std::size_t>(j + 1), T_new, N);
        sink.after_step(t + tg.dt, T_new);
        T = T_new;
    }
    h.final_profile = T;
    if (!w.empty()) {
        double stored = 0.0, volume = 0.0;
        // Leaves out the surface node, whose row states the boundary condition and not a heat
        // balance. The sum therefore matches heat_in to rounding as long as no accepted
        // temperature was clamped.
        for (std::size_t i = 0; i < s; ++i) {
            stored += rho * w[i] * (H[i] - H0[i]);
            volume += w[i];
        }
        energy.available = true;
        energy.stored = stored / volume;
        energy.heat_in = heat_in / volume;
        const double scale = std::max(std::abs(stored), std::abs(heat_in));
        // Relative to the larger of the two, so stored = 98 against heat_in = 100 gives 0.02. A
        // run with no heat exchanged has scale 0 and reports 0 instead of dividing by it.
        energy.imbalance = scale > 0.0 ? std::abs(stored - heat_in) / scale : 0.0;
    }
    return h;
}

}  // namespace velanor::caloric
