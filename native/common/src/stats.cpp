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
    std::sort(values.begin(), values.end());
    const double virtual_index = static_cast<double>(n - 1) * (q / 100.0);
    if (virtual_index >= static_cast<double>(n - 1)) return values[n - 1];
    if (virtual_index < 0.0) return values[0];
    const double below = std::floor(virtual_index);
    const std::size_t i = static_cast<std::size_t>(below);
    const double gamma = virtual_index - below;
    const double a = values[i], b = values[i + 1];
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
