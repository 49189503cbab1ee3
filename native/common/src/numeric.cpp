/*
 * Floating-point helpers that follow numpy and Python arithmetic closely: a sum whose rounding
 * error grows slowly, evenly spaced points, and a time grid built on them. The order of the
 * additions and multiplications determines the last bits of the results, so regrouping them
 * changes the output.
 */
#include "velanor/numeric.hpp"

#include <cmath>

#include "velanor/errors.hpp"

namespace velanor {

double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        // numpy starts from -0.0 so that a sum of negative zeros stays -0.0
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = a[k];
        std::size_t i = 8;
        // Eight running sums take the full blocks and the rest is added singly: n = 20 handles
        // indices 8 to 15 here and 16 to 19 below.
        for (; i < n - (n % 8); i += 8) {
            for (int k = 0; k < 8; ++k) r[k] += a[i + k];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    // The split is rounded down to a multiple of 8, so n = 200 becomes 96 and 104.
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

double mean(const double* a, std::size_t n) {
    return pairwise_sum(a, n) / static_cast<double>(n);
}

std::vector<double> linspace(double start, double stop, std::size_t num) {
    std::vector<double> out(num);
    if (num == 0) return out;
    if (num == 1) {
        out[0] = start;
        return out;
    }
    const double div = static_cast<double>(num - 1);
    const double delta = stop - start;
    const double step = delta / div;
    // A tiny span can underflow to zero when divided by div; dividing i first keeps the
    // intermediate points distinct where they can be.
    if (step == 0.0) {
        for (std::size_t i = 0; i < num; ++i) out[i] = (static_cast<double>(i) / div) * delta + start;
    } else {
        for (std::size_t i = 0; i < num; ++i) out[i] = static_cast<double>(i) * step + start;
    }
    // Rounding in the last product could miss stop, so it is stored exactly.
    out[num - 1] = stop;
    return out;
}

TimeGrid make_time_grid(double t0, double tf, double dt) {
    TimeGrid g;
    const double q = py_div(tf - t0, dt);
    // Rounding up means the actual step never exceeds the requested one for a forward span: 0 to
    // 10 with dt = 3 gives 4 steps of 2.5 and 5 grid points.
    const double steps = std::ceil(q);
    // Must come before the cast, which is undefined for a NaN or infinite value.
    if (!std::isfinite(steps)) throw ValueError("cannot convert float to integer: the step count is not finite");
    if (steps < 0.0) throw ValueError("the time span holds no step: tf must be greater than t0");
    g.n_steps = static_cast<long long>(steps);
    g.dt = py_div(tf - t0, static_cast<double>(g.n_steps));
    g.t = linspace(t0, tf, static_cast<std::size_t>(g.n_steps + 1));
    return g;
}

}  // namespace velanor
