// Quadrature over sampled data, free of binding types.
#pragma once

#include <cstddef>

namespace velanor {

// The integral of y over x by the trapezoidal rule, formed as the last value
// of SciPy's cumulative_trapezoid(y, x, initial=0): the terms
// (x_i - x_(i-1)) * (y_i + y_(i-1)) / 2 summed one after another in the given
// order (unsorted samples, backward steps counting negative).  One sample, or
// none, integrates to 0.  x and y are callables giving sample i, so abscissae
// and integrand can be formed on the fly without storing them.
template <class X, class Y>
double trapezoid_running(std::size_t n, X&& x, Y&& y) {
    if (n < 2) return 0.0;
    double x_prev = x(std::size_t{0});
    double y_prev = y(std::size_t{0});
    // The running sum starts from the first term (not from 0.0 + term), so
    // even the sign of a zero matches.
    double acc = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        const double x_i = x(i);
        const double y_i = y(i);
        const double term = (x_i - x_prev) * (y_i + y_prev) / 2.0;
        if (i == 1) acc = term;
        else acc += term;
        x_prev = x_i;
        y_prev = y_i;
    }
    return acc;
}

}  // namespace velanor
