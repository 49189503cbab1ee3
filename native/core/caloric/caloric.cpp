#include "caloric.hpp"

#include <algorithm>

#include "velanor/errors.hpp"

namespace velanor::caloric {

double SurfaceCondition::ambient(double t) const {
    if (!has_ambient) throw ValueError("Convection BC requires T_inf (ambient temperature)");
    return ambient_fn ? ambient_fn(t) : ambient_value;
}

void SurfaceCondition::require_known() const {
    if (kind == BcKind::Unknown) throw ValueError("Unknown BC type: " + type_text);
}

SurfaceRow theta_surface_row(const SurfaceCondition& bc, double t, double k, double dr) {
    bc.require_known();
    SurfaceRow row;
    switch (bc.kind) {
        case BcKind::Dirichlet:
            row.rhs = bc.value;
            break;
        case BcKind::Neumann:
            row.off = -1.0;
            row.rhs = py_div(-bc.value * dr, k);
            break;
        case BcKind::Convection: {
            const double h = bc.value;
            const double coeff = py_div(k, dr);
            const double T_inf = bc.ambient(t);
            row.off = -py_div(coeff, coeff + h);
            row.rhs = py_div(h * T_inf, coeff + h);
            break;
        }
        case BcKind::Unknown:
            break;
    }
    return row;
}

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
            const double G = py_div(k_surface, dr);
            return py_div(G * T_inner + bc.value * T_inf, G + bc.value);
        }
        case BcKind::Unknown:
            break;
    }
    return 0.0;
}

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

ThetaFactor build_theta_factor(const Grid& g, double theta, double dt, double k, double rho, double cp,
                               const SurfaceCondition& bc) {
    const double alpha = k / (rho * cp);
    ThetaFactor f;
    f.rhs_mat = shifted(g.A, (1.0 - theta) * dt, alpha);
    f.rhs_op = linalg::MatVec(f.rhs_mat);
    const SurfaceRow row = theta_surface_row(bc, 0.0, k, g.dr);
    f.bc_rhs = row.rhs;
    f.lu = linalg::BandLU(with_surface_row(shifted(g.A, -(theta * dt), alpha), row.off));
    return f;
}

History run_theta_constant(const Grid& g, const ThetaFactor& f, const double* T0, const TimeGrid& tg,
                           ProfileSink& sink) {
    const std::size_t N = static_cast<std::size_t>(g.N);
    require_nodes(g.N);
    History h = start_history(T0, N, tg.t.size(), true);
    const double* T = T0;
    for (long long j = 0; j < tg.n_steps; ++j) {
        double* T_new = sink.next(N);
        f.rhs_op.apply(T, T_new);
        T_new[N - 1] = f.bc_rhs;
        f.lu.solve(T_new);
        T_new[0] = T_new[1];
        record(h, static_cast<std::size_t>(j + 1), T_new, N);
        sink.after_step(tg.t[j] + tg.dt, T_new);
        T = T_new;
    }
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
        const double t = tg.t[j];
        const auto [k, cp] = props(mean(T, N));
        const double alpha = k / (rho * cp);
        const SurfaceRow row = theta_surface_row(bc, t + tg.dt, k, g.dr);
        const linalg::BandLU lu(with_surface_row(shifted(g.A, -(theta * tg.dt), alpha), row.off));
        double* T_new = sink.next(N);
        shifted(g.A, (1.0 - theta) * tg.dt, alpha).matvec(T, T_new);
        T_new[N - 1] = row.rhs;
        lu.solve(T_new);
        T_new[0] = T_new[1];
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
    History h = start_history(T0, N, tg.t.size(), false);
    const double* T = T0;
    for (long long j = 0; j < tg.n_steps; ++j) {
        const double t = tg.t[j];
        const auto [k, cp] = props(mean(T, N));
        const double alpha = k / (rho * cp);
        double* T_new = sink.next(N);
        std::copy(T, T + N, T_new);
        for (std::size_t i = 1; i + 1 < N; ++i) {
            const double lap = g.A.row_dot(static_cast<std::int64_t>(i), T);
            T_new[i] = T[i] + tg.dt * alpha * lap;
        }
        T_new[0] = T_new[1];
        T_new[N - 1] = explicit_surface_temperature(bc, T[N - 2], t + tg.dt, k, g.dr);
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

}  // namespace velanor::caloric
