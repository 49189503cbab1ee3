/*
 * Steps the temperatures of a rectangular grid forward in time with one sparse linear solve per
 * step. run_theta takes an operator such as build_laplacian returns, scales each row by that
 * node's diffusivity and forms a left-hand and a right-hand matrix from it. The equations of the
 * two far faces come from face_rows instead, and a StateSink supplies the memory for each new
 * state. The order in which face_rows lists its rows is shared knowledge: run_theta finds the
 * corner's duplicate by index.
 */
#include "planar.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "velanor/errors.hpp"
#include "velanor/gil.hpp"
#include "velanor/interrupt.hpp"

namespace velanor::planar {

linalg::Csr build_laplacian(const Grid& g) {
    const std::int64_t nx = g.nx, ny = g.ny, N = g.N;
    const double dx2 = g.dx * g.dx, dy2 = g.dy * g.dy;
    linalg::Csr A;
    A.n_rows = A.n_cols = N;
    A.indptr.assign(N + 1, 0);
    A.indices.reserve(5 * N);
    A.data.reserve(5 * N);
    std::vector<std::pair<std::int64_t, double>> row;
    for (std::int64_t j = 0; j < ny; ++j) {
        for (std::int64_t i = 0; i < nx; ++i) {
            const std::int64_t n = j * nx + i;
            row.clear();
            // x part: mirror plane, far face, interior
            if (i == 0) {
                const double c = 2.0 / dx2;
                row.insert(row.end(), {{n, -c}, {n + 1, c}});
            } else if (i == nx - 1) {
                const double c = 1.0 / dx2;
                row.insert(row.end(), {{n, -c}, {n - 1, c}});
            } else {
                const double c = 1.0 / dx2;
                row.insert(row.end(), {{n - 1, c}, {n, -2.0 * c}, {n + 1, c}});
            }
            // y part
            if (j == 0) {
                const double c = 2.0 / dy2;
                row.insert(row.end(), {{n, -c}, {n + nx, c}});
            } else if (j == ny - 1) {
                const double c = 1.0 / dy2;
                row.insert(row.end(), {{n, -c}, {n - nx, c}});
            } else {
                const double c = 1.0 / dy2;
                row.insert(row.end(), {{n - nx, c}, {n, -2.0 * c}, {n + nx, c}});
            }
            // sorted by column, entries sharing a column summed in the order appended
            std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [col, v] : row) {
                // The first test limits merging to the current row and keeps back() off an empty
                // vector at the very first entry. On a 3 x 3 grid node 4 appends columns 3, 4, 5,
                // 1, 4, 7, which end up as 1, 3, 4, 5, 7 with both diagonal parts summed.
                if (static_cast<std::int64_t>(A.indices.size()) > A.indptr[n] && A.indices.back() == col) {
                    A.data.back() += v;
                } else {
                    A.indices.push_back(col);
                    A.data.push_back(v);
                }
            }
            A.indptr[n + 1] = static_cast<std::int64_t>(A.indices.size());
        }
    }
    return A;
}

namespace {

// The rows of one face: nodes first + k * stride (k = 0 .. count-1), inner
// neighbour node - back, spacing h.
void one_face(const FaceCondition& f, std::int64_t first, std::int64_t stride, std::int64_t count, std::int64_t back,
              double h_grid, const double* k, double t, std::vector<FaceRow>& rows) {
    if (f.kind == FaceKind::Unknown) throw ValueError("Unknown BC type: " + f.type_text);
    if (f.kind == FaceKind::Convection && !f.has_ambient)
        throw ValueError("Convection BC requires T_inf (ambient temperature)");
    if (!f.value_error.empty()) throw ValueError(f.value_error);
    for (std::int64_t c = 0; c < count; ++c) {
        FaceRow r;
        r.node = first + c * stride;
        r.inner = r.node - back;
        const double k_s = k[r.node];
        switch (f.kind) {
            case FaceKind::Dirichlet:
                r.rhs = f.value;
                break;
            case FaceKind::Convection: {
                const double h = f.value;
                const double T_inf = f.ambient_fn ? f.ambient_fn(t) : f.ambient_value;
                const double coeff = k_s / h_grid;
                r.has_off = true;
                // Balances conduction from the inner node with convection: coeff (T_inner - T) = h
                // (T - T_inf). With k = 2, spacing 0.1 and h = 5, coeff is 20, so off = -0.8, and
                // T_inf = 100 gives rhs = 20.
                r.off = -coeff / (coeff + h);
                r.rhs = h * T_inf / (coeff + h);
                break;
            }
            case FaceKind::Neumann: {
                // a conductivity below 1e-15 W/(m K) is floored there (NaN passes)
                const double k_floor = 1e-15 > k_s ? 1e-15 : k_s;
                r.has_off = true;
                r.off = -1.0;
                // The flux is positive outwards, so the face is cooler than its inner node: a flux
                // of 100 with spacing 0.01 and k = 0.5 gives T - T_inner = -2.
                r.rhs = (-f.value * h_grid) / k_floor;
                break;
            }
            case FaceKind::Unknown:
                break;
        }
        rows.push_back(r);
    }
}

// Compares bytes, not values: an unchanged NaN counts as equal, while 0.0 and -0.0 count as
// different and merely cost another factorisation.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

// With nx = 4 and ny = 3 the x face yields nodes 3, 7, 11 and the y face 8, 9, 10, 11, so rows[2]
// and rows[6] both describe the corner. If a face is rejected, the exception can leave rows partly
// filled; the next call clears it.
void face_rows(const Grid& g, const FaceCondition& x_face, const FaceCondition& y_face, const double* k, double t,
               std::vector<FaceRow>& rows) {
    rows.clear();
    rows.reserve(static_cast<std::size_t>(g.nx + g.ny));
    one_face(x_face, g.nx - 1, g.nx, g.ny, 1, g.dx, k, t, rows);
    one_face(y_face, (g.ny - 1) * g.nx, 1, g.nx, g.nx, g.dy, k, t, rows);
}

// Switches buffers before handing one out, so the state returned by the previous call stays intact
// while the new one is computed from it. It is overwritten by the call after that.
double* StateSink::next(std::size_t N) {
    which_ ^= 1;
    buf_[which_].resize(N);
    return buf_[which_].data();
}

// tg.t needs n_steps + 1 entries, since the history is sized by it and written at step + 1. With
// no steps, final_state is T0 itself.
History run_theta(const Grid& g, const linalg::Csr& A, double theta, const double* T0, const TimeGrid& tg,
                  const Material& mat, const FaceReader& read_faces, linalg::DirectSolver& solver,
                  StateSink& sink) {
    const std::int64_t N = g.N;
    const std::size_t Nu = static_cast<std::size_t>(N);
    const std::int64_t corner_x_row = g.ny - 1;  // the corner's x-face row, superseded by its y-face row

    // The left-hand matrix keeps one pattern for the whole run: the
    // operator's rows, and (inner, node) for every far-face row.
    std::vector<char> on_face(Nu, 0);
    for (std::int64_t j = 0; j < g.ny; ++j) on_face[j * g.nx + g.nx - 1] = 1;
    for (std::int64_t i = 0; i < g.nx; ++i) on_face[(g.ny - 1) * g.nx + i] = 1;
    linalg::Csr lhs;
    lhs.n_rows = lhs.n_cols = N;
    lhs.indptr.assign(Nu + 1, 0);
    std::vector<std::int64_t> face_inner_pos(Nu, -1), face_diag_pos(Nu, -1);
    for (std::int64_t n = 0; n < N; ++n) {
        if (on_face[n]) {
            // The corner takes the first branch, matching its y-face row. Either neighbour has a
            // smaller number than n, so pushing it first keeps the columns sorted.
            const std::int64_t inner = n >= (g.ny - 1) * g.nx ? n - g.nx : n - 1;
            face_inner_pos[n] = static_cast<std::int64_t>(lhs.indices.size());
            lhs.indices.push_back(inner);
            face_diag_pos[n] = static_cast<std::int64_t>(lhs.indices.size());
            lhs.indices.push_back(n);
        } else {
            for (std::int64_t p = A.indptr[n]; p < A.indptr[n + 1]; ++p) lhs.indices.push_back(A.indices[p]);
        }
        lhs.indptr[n + 1] = static_cast<std::int64_t>(lhs.indices.size());
    }
    lhs.data.assign(lhs.indices.size(), 0.0);
    linalg::Csr rhs_mat = A;
    const double c_lhs = theta * tg.dt, c_rhs = (1.0 - theta) * tg.dt;

    std::vector<double> k(Nu, mat.k), cp(Nu, mat.cp), alpha(Nu), alpha_prev, off, off_prev;
    std::vector<FaceRow> rows;
    FaceCondition x_face, y_face;

    History h;
    h.center.assign(tg.t.size(), 0.0);
    h.corner.assign(tg.t.size(), 0.0);
    h.center[0] = T0[0];
    h.corner[0] = T0[N - 1];
    const double* T = T0;
    for (long long step = 0; step < tg.n_steps; ++step) {
        check_interrupt();
        const double t_end = tg.t[step] + tg.dt;
        // Using the state at the start of the step keeps the system linear, so one solve suffices
        // without iteration.
        if (mat.k_fn)
            for (std::size_t n = 0; n < Nu; ++n) k[n] = mat.k_fn(T[n]);
        if (mat.cp_fn)
            for (std::size_t n = 0; n < Nu; ++n) cp[n] = mat.cp_fn(T[n]);
        read_faces(x_face, y_face);
        face_rows(g, x_face, y_face, k.data(), t_end, rows);

        double* T_new = sink.next(Nu);  // a callback's sink makes a numpy array here

        // The rest of the step works on plain numbers: other Python threads run meanwhile.
        {
            // The callbacks for properties and ambient temperatures have all run by now; nothing
            // inside this block may call one.
            GilRelease unlocked;
            for (std::size_t n = 0; n < Nu; ++n) alpha[n] = k[n] / (mat.rho * cp[n]);
            off.resize(rows.size());
            for (std::size_t r = 0; r < rows.size(); ++r) off[r] = rows[r].off;

            bool refactor = false;
            if (step == 0 || !same_bits(alpha, alpha_prev)) {
                for (std::int64_t n = 0; n < N; ++n) {
                    const double a = alpha[n];
                    for (std::int64_t p = A.indptr[n]; p < A.indptr[n + 1]; ++p) {
                        const double d = a * A.data[p];
                        const bool diag = A.indices[p] == n;
                        // For theta = 0.5, dt = 0.1, a = 1 and a diagonal of -4 with four
                        // neighbours of 1, the right-hand row holds 0.8 and 0.05, the left-hand
                        // row 1.2 and -0.05. Both sum to 1, so a uniform state stays uniform.
                        rhs_mat.data[p] = diag ? 1.0 + c_rhs * d : c_rhs * d;
                        // Rows off the faces copy the operator's columns in order, so the same
                        // offset within the row finds the same column. Face rows have just two
                        // slots, filled further down.
                        if (!on_face[n]) lhs.data[lhs.indptr[n] + (p - A.indptr[n])] = diag ? 1.0 - c_lhs * d : -(c_lhs * d);
                    }
                }
                alpha_prev = alpha;
                refactor = true;
            }
            if (step == 0 || !same_bits(off, off_prev)) {
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    // The corner has a single pair of slots, and its inner column is the y-face
                    // neighbour, so the x-face coefficient has no place there.
                    if (static_cast<std::int64_t>(r) == corner_x_row) continue;
                    // A Dirichlet row stores its 0 explicitly, which lets a face change kind
                    // between steps without altering the pattern.
                    lhs.data[face_inner_pos[rows[r].node]] = rows[r].off;
                    lhs.data[face_diag_pos[rows[r].node]] = 1.0;
                }
                off_prev = off;
                refactor = true;
            }
            // Changes in face temperature, flux or ambient temperature reach only the right-hand
            // side, so the existing factors still serve.
            if (refactor) solver.factorize(lhs);

            // T and T_new must be different buffers, because each row reads neighbours from the
            // old state. T_new holds the right-hand side until solve replaces it with the
            // solution.
            rhs_mat.matvec(T, T_new);
            for (const FaceRow& r : rows) T_new[r.node] = r.rhs;  // in order: the corner ends with its y-face value
            solver.solve(T_new);
            h.center[step + 1] = T_new[0];
            h.corner[step + 1] = T_new[N - 1];
        }
        sink.after_step(t_end);
        T = T_new;
    }
    h.final_state = T;
    return h;
}

}  // namespace velanor::planar
