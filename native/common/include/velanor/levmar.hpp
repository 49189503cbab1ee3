// Unconstrained nonlinear least squares by the Levenberg-Marquardt method,
// free of binding types.
//
// lmdif is MINPACK's lmdif (J. J. More, B. S. Garbow and K. E. Hillstrom,
// "User Guide for MINPACK-1", Argonne National Laboratory ANL-80-74, 1980;
// J. J. More, "The Levenberg-Marquardt algorithm: implementation and
// theory", Lecture Notes in Mathematics 630 (1978) 105-116): a trust-region
// Levenberg-Marquardt iteration on a forward-difference Jacobian, with
// column-pivoted QR factorisation, the variables scaled by the column norms
// of the Jacobian.  It is the routine behind SciPy's optimize.leastsq and
// curve_fit(method="lm"); with the same options the sequence of trial points
// is the same.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace velanor::levmar {

// Residuals at the parameters x (n values), written to fvec (m values).
using Residuals = std::function<void(const double* x, double* fvec)>;

struct LmdifOptions {
    // Relative reduction of the sum of squares and relative change of the
    // parameters below which the iteration has converged; gtol: the cosine
    // between the residuals and the Jacobian's columns (0 switches the test off).
    double ftol = 1.49012e-8;
    double xtol = 1.49012e-8;
    double gtol = 0.0;
    // Largest number of residual evaluations (those of the finite
    // differences included); 0 means 200 (n + 1).
    int maxfev = 0;
    // Relative error of the residuals, setting the finite-difference step
    // sqrt(max(epsfcn, machine epsilon)) |x_j|; 0 means machine epsilon.
    double epsfcn = 0.0;
    // Initial trust-region radius as a multiple of the scaled norm of x0.
    double factor = 100.0;
};

struct LmdifResult {
    std::vector<double> x;     // the last accepted parameters
    std::vector<double> fvec;  // the residuals there
    // MINPACK's info: 0 improper input (n = 0, m < n, negative tolerances,
    // maxfev or factor not positive); 1 the relative reduction of the sum of
    // squares is at most ftol; 2 the relative change of x is at most xtol;
    // 3 both; 4 the gradient test (gtol) holds; 5 maxfev evaluations reached;
    // 6, 7, 8 ftol, xtol or gtol too small for any further progress.  1 to 4
    // count as converged.
    int info = 0;
    int nfev = 0;
};

// Minimises the sum of squares of the m residuals of f from x0.  Exceptions
// thrown by f pass through.
LmdifResult lmdif(const Residuals& f, std::size_t m, std::vector<double> x0, const LmdifOptions& options = {});

}  // namespace velanor::levmar
