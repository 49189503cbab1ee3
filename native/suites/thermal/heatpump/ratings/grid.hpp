// Bilinear reading of a surface tabulated on a regular grid, free of
// binding types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace velanor::heatpump_ratings {

// Values over the grid (t x p), t and p strictly ascending with at least two
// entries each; values[i * p.size() + j] belongs to (t[i], p[j]).
struct RegularGrid {
    std::vector<double> t, p, values;

    double value(std::size_t i, std::size_t j) const { return values[i * p.size() + j]; }

    // The bilinear value at (x, y); NaN outside the grid (its edges are
    // inside) and for a NaN coordinate.  On each axis the cell [a_k, a_k+1]
    // holding the coordinate (the last cell for the upper edge) and the
    // weight w = (x - a_k) / (a_k+1 - a_k); the four corners weighted
    // (1 - wt)(1 - wp), wt(1 - wp), (1 - wt) wp, wt wp, summed in this order,
    // so a grid node gives its own value.
    double at(double x, double y) const {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (!(x >= t.front() && x <= t.back() && y >= p.front() && y <= p.back())) return nan;
        const std::size_t k = cell(t, x), l = cell(p, y);
        const double wt = (x - t[k]) / (t[k + 1] - t[k]);
        const double wp = (y - p[l]) / (p[l + 1] - p[l]);
        return (1.0 - wt) * (1.0 - wp) * value(k, l) + wt * (1.0 - wp) * value(k + 1, l) +
               (1.0 - wt) * wp * value(k, l + 1) + wt * wp * value(k + 1, l + 1);
    }

private:
    static std::size_t cell(const std::vector<double>& a, double x) {
        const std::size_t k = static_cast<std::size_t>(std::upper_bound(a.begin(), a.end(), x) - a.begin());
        return std::min(k == 0 ? 0 : k - 1, a.size() - 2);
    }
};

}  // namespace velanor::heatpump_ratings
