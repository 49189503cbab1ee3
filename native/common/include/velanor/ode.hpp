// Initial-value problems y' = f(t, y): a variable-order, variable-step BDF
// integrator for stiff systems and an explicit Runge-Kutta 4(5) integrator
// for non-stiff ones, both with dense output, free of binding types.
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
// solve_rk45 is the Dormand-Prince 5(4) pair, J. R. Dormand and P. J. Prince,
// "A family of embedded Runge-Kutta formulae", J. Comput. Appl. Math. 6
// (1980) 19-26, in the form SciPy's solve_ivp(method="RK45") implements it:
// the fifth-order solution is propagated (local extrapolation), the error is
// estimated with the embedded fourth-order formula, the step size control is
// the same (safety 0.9, factors between 0.2 and 10, no growth right after a
// rejected step), and so are the initial step and the quartic dense output
// (Shampine, "Some Practical Runge-Kutta Formulas", Math. Comp. 46 (1986)
// 135-150).  The two agree to rounding in the order of summation.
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
    // Appends the Runge-Kutta polynomial of a step from the last breakpoint
    // to t: y = y_old + h Q p(x), x = (t - t_old) / h, p = (x, x^2, .., x^k),
    // with Q row-major n x k (k = terms).
    void append_rk(double t, double h, const double* y_old, const double* Q, int terms);

private:
    std::size_t n_ = 0;
    std::vector<double> ts_;
    std::vector<double> h_;
    std::vector<int> order_;           // BDF order, or the number of RK terms
    std::vector<unsigned char> rk_;    // 1 for a Runge-Kutta segment
    std::vector<std::size_t> offset_;  // first value of the segment's data in d_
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

struct RkOptions {
    // Relative tolerance, and absolute tolerance (one value for every
    // component or one per component): the local error estimate of each step
    // is kept within atol_i + rtol * max(|y_i|, |y_new_i|) in the
    // root-mean-square norm.  A negative atol is refused (ValueError
    // "`atol` must be positive."); a smaller rtol than kMinRtol is raised to it.
    double rtol = 1e-3;
    std::vector<double> atol = {1e-6};
    // Largest step; infinity means no limit.  Must be > 0.
    double max_step = std::numeric_limits<double>::infinity();
    // First step to try; 0 chooses it from the problem (as SciPy's
    // select_initial_step).
    double first_step = 0.0;
};

// Integrates y' = f(t, y), y(t0) = y0, from t0 to t_bound (either direction)
// with the explicit Runge-Kutta 4(5) method of Dormand and Prince.  Exceptions
// thrown by f pass through.  A step size that shrinks below the spacing of
// the numbers at t (a right-hand side that turns non-finite does this) ends
// the integration with success false and the message "Required step size is
// less than spacing between numbers."; a non-finite span or initial state
// ends it at t0 with "The integration span is not finite." or "The initial
// state is not finite.".  A zero span succeeds at once with a constant
// solution.
Solution solve_rk45(const Rhs& f, double t0, const std::vector<double>& y0, double t_bound,
                    const RkOptions& options);

}  // namespace velanor::ode
