// Transient one-dimensional conduction on a radial node grid: node 0 at the
// centre, node N-1 at the surface where one boundary condition acts.  The
// schemes here are plain C++; Python objects (material functions, ambient
// temperatures, progress callbacks) reach them as std::function values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "velanor/linalg.hpp"
#include "velanor/numeric.hpp"

namespace velanor::caloric {

enum class BcKind { Dirichlet, Neumann, Convection, Unknown };

// The surface condition as the schemes use it.
struct SurfaceCondition {
    BcKind kind = BcKind::Unknown;
    std::string type_text;  // the condition's type as text, for messages
    double value = 0.0;     // surface temperature, outgoing heat flux, or h
    bool has_ambient = false;
    double ambient_value = 0.0;
    std::function<double(double)> ambient_fn;  // set when T_inf is a function of time

    // T_inf at time t; raises "Convection BC requires T_inf (ambient
    // temperature)" when the condition has none.
    double ambient(double t) const;
    // Raises "Unknown BC type: {type}" unless the kind has a surface rule.
    void require_known() const;
};

// The grid the solver keeps: node count, spacing and the Laplacian.
struct Grid {
    std::int64_t N = 0;
    double dr = 0.0;
    linalg::Csr A;
};

// The surface row of an implicit system: T_s + off * T_(N-2) = rhs.
struct SurfaceRow {
    double off = 0.0;
    double rhs = 0.0;
};
// With conductivity k at the surface and the ambient taken at time t.
SurfaceRow theta_surface_row(const SurfaceCondition& bc, double t, double k, double dr);
// The explicit scheme's surface temperature from the inner neighbour.
double explicit_surface_temperature(const SurfaceCondition& bc, double T_inner, double t,
                                    double k_surface, double dr);

// Where each new profile lives and what happens after each step.  The default
// keeps two internal buffers and does nothing after a step; the Python face
// hands out a fresh numpy array per step and calls the user's callback with it.
class ProfileSink {
public:
    virtual ~ProfileSink() = default;
    virtual double* next(std::size_t N);
    virtual void after_step(double /*t_end*/, double* /*T*/) {}

private:
    std::vector<double> buf_[2];
    int which_ = 0;
};

// What a run records: one value per time point at the centre and surface,
// and a history of `history_cols` values per time point.
struct History {
    std::vector<double> center, surface, rows;
    std::size_t cols = 0;
    bool full = false;  // rows hold whole profiles (else centre and surface)
    const double* final_profile = nullptr;  // owned by the sink
};

// Material at the mean temperature of the profile: returns (k, cp).
using PropsFn = std::function<std::pair<double, double>(double)>;

// Constant-path factorisation of (I - theta dt D) with the surface row
// replaced, the right-hand matrix I + (1 - theta) dt D, and the surface value.
struct ThetaFactor {
    linalg::Csr rhs_mat;
    linalg::MatVec rhs_op;  // rhs_mat in the form applied each step
    linalg::BandLU lu;
    double bc_rhs = 0.0;
};
ThetaFactor build_theta_factor(const Grid& g, double theta, double dt, double k, double rho, double cp,
                               const SurfaceCondition& bc);

// Theta scheme with a cached factorisation (constant material and condition).
History run_theta_constant(const Grid& g, const ThetaFactor& f, const double* T0, const TimeGrid& tg,
                           ProfileSink& sink);
// Theta scheme rebuilt every step with properties at the profile's mean.
History run_theta_general(const Grid& g, double theta, const double* T0, const TimeGrid& tg, double rho,
                          const PropsFn& props, const SurfaceCondition& bc, ProfileSink& sink);
// Forward-Euler scheme; the history holds the centre and surface columns.
History run_explicit(const Grid& g, const double* T0, const TimeGrid& tg, double rho, const PropsFn& props,
                     const SurfaceCondition& bc, ProfileSink& sink);

}  // namespace velanor::caloric
