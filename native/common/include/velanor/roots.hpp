// Root finding of a scalar function on a bracket, free of binding types.
//
// brentq is Brent's method (R. P. Brent, "Algorithms for Minimization
// without Derivatives", Prentice-Hall, 1973, ch. 4) in the form SciPy's
// optimize.brentq implements it: inverse quadratic interpolation or the
// secant step when it is short enough, bisection otherwise, the same
// tolerance test |b - a| / 2 < (xtol + rtol |x|) / 2 and the same sequence of
// function evaluations, so the two return the same root, iteration count and
// evaluation count.
#pragma once

#include <functional>
#include <limits>

namespace velanor::roots {

struct BrentOptions {
    double xtol = 2e-12;
    double rtol = 4.0 * std::numeric_limits<double>::epsilon();
    int maxiter = 100;
};

enum class BrentStatus {
    Converged,
    // f(a) and f(b) have the same sign (SciPy: ValueError
    // "f(a) and f(b) must have different signs").
    SignError,
    // maxiter iterations without convergence (SciPy: RuntimeError
    // "Failed to converge after {maxiter} iterations."); root holds the last
    // iterate.
    NotConverged,
    // f returned NaN at nan_at; the search stopped there (SciPy: ValueError
    // "The function value at x={x} is NaN; solver cannot continue.").
    NanValue,
};

struct BrentResult {
    double root = 0.0;
    int iterations = 0;
    int function_calls = 0;
    BrentStatus status = BrentStatus::Converged;
    double nan_at = 0.0;
};

// A root of f in [a, b], f(a) and f(b) of opposite signs (or one of them
// zero, which is returned at once).  Exceptions thrown by f pass through.
BrentResult brentq(const std::function<double(double)>& f, double a, double b, const BrentOptions& options = {});

}  // namespace velanor::roots
