// Transient one-dimensional conduction on a radial node grid: node 0 at the
// centre, node N-1 at the surface where one boundary condition acts.  The
// schemes here are plain C++; Python objects (material functions, ambient
// temperatures, progress callbacks) reach them as std::function values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "velanor/errors.hpp"
#include "velanor/linalg.hpp"
#include "velanor/sparse_lu.hpp"
#include "velanor/numeric.hpp"

namespace velanor::caloric {

enum class BcKind { Dirichlet, Neumann, Convection, Unknown };

// Values the schemes cannot use: a conductivity, heat capacity or density that
// is zero, negative or not finite, or a convection coefficient h <= 0 (a
// record changed after its checks ran).  Each is refused where the scheme
// meets it, after the checks of the surface row.  The message is the rule
// alone ("Thermal conductivity k must be finite and > 0"); the Python face
// adds `value` and the temperature `T` it was taken at (NaN: a constant).
enum class Refused { Conductivity, HeatCapacity, Density, ConvectionCoefficient };
struct RefusedValue : ValueError {
    RefusedValue(Refused what, double value, double T);
    Refused what;
    double value;
    double T;
};
// Raises RefusedValue unless v is finite and above zero.
void require_usable(Refused what, double v, double T);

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
    // Raises "Unknown BC type: {type}" (ValueError) unless the kind has a surface rule.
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
// With conductivity k at the surface and the ambient taken at time t.  A
// convection h <= 0 is refused (RefusedValue) after the ambient is read.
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

// Factorisation of (I - theta dt D) with the surface row replaced, the
// right-hand matrix I + (1 - theta) dt D, and the surface value; a time-varying
// ambient is taken at t.
struct ThetaFactor {
    linalg::Csr rhs_mat;
    linalg::MatVec rhs_op;  // rhs_mat in the form applied each step
    linalg::SparseLU lu;
    double bc_rhs = 0.0;
};
// k, rho and cp are refused (RefusedValue, in that order) once the surface row
// is built; T_props is the temperature they were taken at (NaN: constants).
ThetaFactor build_theta_factor(const Grid& g, double theta, double dt, double k, double rho, double cp,
                               const SurfaceCondition& bc, double t = 0.0, double T_props = std::nan(""));

// Theta scheme with a cached factorisation (constant material and condition).
History run_theta_constant(const Grid& g, const ThetaFactor& f, const double* T0, const TimeGrid& tg,
                           ProfileSink& sink);
// Theta scheme rebuilt every step with properties at the profile's mean.
History run_theta_general(const Grid& g, double theta, const double* T0, const TimeGrid& tg, double rho,
                          const PropsFn& props, const SurfaceCondition& bc, ProfileSink& sink);
// Forward-Euler scheme; the history holds the centre and surface columns.
History run_explicit(const Grid& g, const double* T0, const TimeGrid& tg, double rho, const PropsFn& props,
                     const SurfaceCondition& bc, ProfileSink& sink);

// ------------------------------------------------------------------ enthalpy step
//
// The energy balance rho dH/dt = div(k grad T) with k uniform along the radius
// (taken at the profile's mean at the start of each step) is integrated
// implicitly for the node enthalpies H (J/kg): dH/dt = (k/rho) A T_new, with
// T_new linearised about a temperature profile T_lin through the curve's
// effective heat capacity,
//     T_new = T_lin + (H_new - H(T_lin)) / c,   c = cp_eff(T_lin) + 1e-10,
// which is the very conversion that turns the new enthalpies back into
// temperatures.  The first linearisation is about the start of the step; when
// the converted profile moves away from it (a node crossing a latent step),
// the step is linearised again about the converted profile, with the chord
// slope between the two points as the heat capacity (a secant step), and
// re-solved from the same start enthalpies, until the two agree.  A converged
// step has H_new = H(T_new) at every node and conserves energy exactly.

// Enthalpy curve: fills H (n values, J/kg) from T (n values, °C).
using CurveFn = std::function<void(const double* T, std::size_t n, double* H)>;

// Half-width (K) of the central difference that gives cp_eff from the curve.
// Wide enough that a node next to a sharp latent step sees it, narrow against
// the sensible curvature of real enthalpy curves.
inline constexpr double CP_EFF_HALF_WIDTH_K = 0.5;
// Largest temperature change (K) one conversion may make at a node.
inline constexpr double MAX_DT_K = 50.0;
// A step's linearisation has converged when no node's converted temperature
// differs from it by more than this (K); at most this many passes per step.
inline constexpr double LINEARISATION_TOL_K = 1e-9;
inline constexpr int MAX_LINEARISATIONS = 100;

// Curve values at T and the divisor c of the conversion at every node.
struct Linearisation {
    std::vector<double> H_ref, divisor;
};
Linearisation linearise(const double* T, std::size_t N, const CurveFn& curve);

// The step's system for the new enthalpies: LHS (CSR) and RHS.
struct EnthalpySystem {
    linalg::Csr LHS;
    std::vector<double> RHS;
};
// What the surface row of a step needs from outside, evaluated once per step:
// the curve's enthalpy of a "dirichlet" surface temperature, or the ambient
// temperature of a "convection" surface at the start of the step.
struct SurfaceInput {
    double H_surface = 0.0;
    double T_inf = 0.0;
};
SurfaceInput surface_input(const SurfaceCondition& bc, double t, const CurveFn& curve);

// H: the enthalpies at the start of the step; T_lin, lin: the linearisation;
// k the conductivity; dt the step.
EnthalpySystem build_enthalpy_system(const Grid& g, const double* H, const double* T_lin, const Linearisation& lin,
                                     double k, double rho, const SurfaceCondition& bc, const SurfaceInput& surface,
                                     double dt);

// T_guess + (H - H_ref) / c node by node, each change limited to 50 K.
void enthalpy_to_temperature(const double* H, const Linearisation& lin, const double* T_guess, std::size_t N,
                             double* T_out);

// The energy balance of a run: the change of stored enthalpy of the nodes the
// balance governs (all but the surface node) against the heat conducted into
// them from the surface node, both per m3 of those nodes.
struct EnergyBalance {
    int max_linearisations = 0;    // most passes any step needed
    long long unconverged_steps = 0;
    bool available = false;  // false when the operator is not conservative
    double stored = 0.0;     // J/m3
    double heat_in = 0.0;    // J/m3
    double imbalance = 0.0;  // |stored - heat_in| / max(|stored|, |heat_in|)
};
inline constexpr double ENERGY_TOLERANCE = 1e-6;

History run_enthalpy(const Grid& g, const double* T0, const TimeGrid& tg, double rho,
                     const std::function<double(double)>& k_at, const SurfaceCondition& bc, const CurveFn& curve,
                     ProfileSink& sink, EnergyBalance& energy);

// Control-volume weights w (w^T A = 0, w > 0) of a conservative operator,
// proportional to the nodes' volumes; empty when A has none.
std::vector<double> volume_weights(const linalg::Csr& A);

}  // namespace velanor::caloric
