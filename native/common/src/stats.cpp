/*
 * Percentiles by linear interpolation between neighbouring order statistics, and the standard
 * deviation with divisor n, from two calls of pairwise_sum. percentile takes its values by copy,
 * so its reordering never reaches the caller.
 */
#include "velanor/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velanor/numeric.hpp"

namespace velanor::stats {

double percentile(std::vector<double> values, double q) {
    const std::size_t n = values.size();
    for (double v : values)
        if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
    const double virtual_index = static_cast<double>(n - 1) * (q / 100.0);
    // Only the two order statistics around the virtual index are needed:
    // selected in linear time, as numpy partitions rather than sorts.
    if (virtual_index >= static_cast<double>(n - 1)) return *std::max_element(values.begin(), values.end());
    if (virtual_index < 0.0) return *std::min_element(values.begin(), values.end());
    const double below = std::floor(virtual_index);
    const auto i = static_cast<std::ptrdiff_t>(below);
    std::nth_element(values.begin(), values.begin() + i, values.end());
    const double a = values[static_cast<std::size_t>(i)];
    // After nth_element nothing behind position i is smaller than a, so the least of that tail is
    // the next order statistic; i is at most n - 2 here, so the tail has an element. {10, 20, 30,
    // 40} with q = 25 gives index 0.75 and 20 - 10 * 0.25 = 17.5.
    const double b = *std::min_element(values.begin() + i + 1, values.end());
    const double gamma = virtual_index - below;
    const double diff = b - a;
    return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

double pstd(const double* a, std::size_t n) {
    const double m = pairwise_sum(a, n) / static_cast<double>(n);
    std::vector<double> sq(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = a[i] - m;
        sq[i] = d * d;
    }
    return std::sqrt(pairwise_sum(sq.data(), n) / static_cast<double>(n));
}

}  // namespace velanor::stats
