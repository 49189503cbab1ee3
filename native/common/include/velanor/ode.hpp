// Initial-value problems y' = f(t, y): a variable-order, variable-step BDF
// integrator for stiff systems, with dense output, free of binding types.
//
// solve_bdf follows the quasi-constant step-size formulation of the numerical
// differentiation formulas (NDF) of orders 1 to 5 by Shampine and Reichelt,
// "The MATLAB ODE Suite", SIAM J. Sci. Comput. 18 (1997) 1-22, in the form
// SciPy's solve_ivp(method="BDF") implements it: the same predictor, Newton
// iteration (at most 4 iterations, reusing the LU factorisation of
// I - h/alpha_k J until the step size or order changes and the Jacobian until
// Newton fails to converge), error estimate, step-size and order selection,
// initial step and dense output.  The two agree within the tolerances; they
// are not bit-identical.
//
// Each accepted step keeps its interpolating polynomial, so the solution can
// be evaluated anywhere between the start and the point reached (DenseSolution).
// A failed integration is reported (success false, message, the time reached),
// never hidden: the dense solution then covers only the part that was reached.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace velanor::ode {

// Right-hand side: writes dy/dt (n values) at time t for the state y (n values).
using Rhs = std::function<void(double t, const double* y, double* dydt)>;

// Jacobian df/dy at (t, y), written row-major: J[i * n + j] = d f_i / d y_j.
using Jacobian = std::function<void(double t, const double* y, double* J)>;

// Smallest relative tolerance honoured: a smaller rtol is raised to this
// (100 machine epsilons), as SciPy does (it warns; callers may do the same).
inline constexpr double kMinRtol = 100.0 * std::numeric_limits<double>::epsilon();

struct BdfOptions {
    // Relative tolerance, and absolute tolerance: one value for every
    // component or one per component.  The local error of each step is kept
    // within atol_i + rtol * |y_i| in the root-mean-square norm.  A negative
    // atol is refused (ValueError "`atol` must be positive.").
    double rtol = 1e-3;
    std::vector<double> atol = {1e-6};
    // Largest step; infinity means no limit.  Must be > 0.
    double max_step = std::numeric_limits<double>::infinity();
    // First step to try; 0 chooses it from the problem (Hairer, Norsett and
    // Wanner's algorithm, as SciPy's select_initial_step).
    double first_step = 0.0;
};

// The continuous solution: one interpolating polynomial per accepted step.
class DenseSolution {
public:
    std::size_t dimension() const { return n_; }
    std::size_t segments() const { return order_.size(); }
    // The times at the ends of the steps, first the start time.
    const std::vector<double>& breakpoints() const { return ts_; }

    // y(t), n values written to y.  Times outside the covered span are
    // extrapolated with the first or last polynomial (the caller decides
    // whether that is meaningful).  At a breakpoint the polynomial of the
    // step that ends there is used.  Requires at least one segment.
    void eval(double t, double* y) const;
    std::vector<double> operator()(double t) const;

    // Building (used by the integrators).
    void reset(std::size_t n) {
        *this = DenseSolution();
        n_ = n;
    }
    void start(double t0) { ts_.assign(1, t0); }
    // Appends the BDF polynomial of a step that ended at t, with step h
    // (signed) and the first order + 1 rows of the difference array D.
    void append_bdf(double t, double h, int order, const double* D);

private:
    std::size_t n_ = 0;
    std::vector<double> ts_;
    std::vector<double> h_;
    std::vector<int> order_;
    std::vector<std::size_t> offset_;  // first value of the segment's D rows in d_
    std::vector<double> d_;
};

struct Solution {
    bool success = false;
    // Why the integration stopped early (empty on success).
    std::string message;
    // Where the integration stopped: the end of the span on success.
    double t = 0.0;
    std::vector<double> y;
    DenseSolution dense;
    std::size_t n_steps = 0;  // accepted steps
    std::size_t nfev = 0;     // right-hand-side evaluations
    std::size_t njev = 0;     // Jacobian evaluations
    std::size_t nlu = 0;      // LU factorisations
};

// Integrates y' = f(t, y), y(t0) = y0, from t0 to t_bound (either direction)
// with the variable-order BDF method.  Without a Jacobian it is formed by
// forward differences.  Exceptions thrown by f or jac pass through.  A
// right-hand side that turns non-finite makes the steps shrink until they
// are smaller than the spacing of the numbers at t, which ends the
// integration with success false and the message "Required step size is
// less than spacing between numbers."; a non-finite t0 or t_bound ends it at
// t0 with "The integration span is not finite.".  A zero span succeeds at
// once with a constant solution.
Solution solve_bdf(const Rhs& f, double t0, const std::vector<double>& y0, double t_bound,
                   const BdfOptions& options, const Jacobian& jac = Jacobian());

}  // namespace velanor::ode
