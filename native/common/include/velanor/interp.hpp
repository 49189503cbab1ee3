// One-dimensional linear interpolation of sampled data, free of binding types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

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

// The value of a set-point profile, n >= 1 (time, value) pairs in list
// order, at time t: the first value at or before the first time, the last
// value at or after the last time, otherwise linear on the first segment (in
// list order) whose ends hold t, the segment length taken as at least 1e-12
// (a step); past every segment, the last value.  The pairs are read through
// the accessors, only as far as the lookup needs them, so a caller reading
// them from Python objects keeps its own rules and errors:
// time_of(i) and value_of(i) read one number of pair i (used for the first
// and last pairs), pair_of(i, time, value) reads both of pair i.
template <class TimeOf, class ValueOf, class PairOf>
double set_point_at(double t, std::size_t n, TimeOf&& time_of, ValueOf&& value_of, PairOf&& pair_of) {
    if (t <= time_of(0)) return value_of(0);
    if (t >= time_of(n - 1)) return value_of(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        double t_a, v_a, t_b, v_b;
        pair_of(i, t_a, v_a);
        pair_of(i + 1, t_b, v_b);
        if (t_a <= t && t <= t_b) {
            const double span = t_b - t_a;
            const double frac = (t - t_a) / (1e-12 > span ? 1e-12 : span);
            return v_a + frac * (v_b - v_a);
        }
    }
    return value_of(n - 1);
}

// A set-point profile held in C++: times and values, read by set_point_at.
struct SetPoints {
    std::vector<double> t, v;
    double at(double time) const {
        return set_point_at(
            time, t.size(), [this](std::size_t i) { return t[i]; }, [this](std::size_t i) { return v[i]; },
            [this](std::size_t i, double& ti, double& vi) {
                ti = t[i];
                vi = v[i];
            });
    }
};

}  // namespace velanor
