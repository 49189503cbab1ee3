// One-dimensional linear interpolation of sampled data, free of binding types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velanor {

// numpy.interp(x, xp, fp) at one point, value for value: xp ascending, n >= 1
// samples; held at fp[0] left of xp[0] and at fp[n-1] right of xp[n-1]; a
// sample time gives its own value (the last of equal times); NaN x gives NaN.
// Between samples j and j+1 the value is slope * (x - xp[j]) + fp[j] with
// slope = (fp[j+1] - fp[j]) / (xp[j+1] - xp[j]), formed as numpy forms it
// (including its retry from the right end when the left form is NaN).
inline double interp(double x, const double* xp, const double* fp, std::size_t n) {
    if (std::isnan(x)) return x;
    if (n == 1) return fp[0];
    if (x > xp[n - 1]) return fp[n - 1];
    if (x < xp[0]) return fp[0];
    // The last sample at or before x.
    const std::size_t j = static_cast<std::size_t>(std::upper_bound(xp, xp + n, x) - xp) - 1;
    if (j == n - 1) return fp[j];
    if (xp[j] == x) return fp[j];
    const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
    double r = slope * (x - xp[j]) + fp[j];
    if (std::isnan(r)) {
        r = slope * (x - xp[j + 1]) + fp[j + 1];
        if (std::isnan(r) && fp[j] == fp[j + 1]) r = fp[j];
    }
    return r;
}

}  // namespace velanor
