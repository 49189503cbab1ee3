#include "batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "velanor/interp.hpp"
#include "velanor/interrupt.hpp"

namespace velanor::batch {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

void primary_window(const double* time, const double* X, const double* v, std::size_t n, const double* grid,
                    std::size_t m, double* out) {
    const double x_max = n == 0 ? kNaN : nan_max(X, n);
    std::vector<double> wt, wv;
    if (x_max > 0.0) {
        const double threshold = kWindowFraction * x_max;
        for (std::size_t i = 0; i < n; ++i)
            if (X[i] < threshold) {
                wt.push_back(time[i]);
                wv.push_back(v[i]);
            }
    }
    if (wt.empty()) {
        std::fill(out, out + m, kNaN);
        return;
    }
    for (std::size_t k = 0; k < m; ++k) out[k] = velanor::interp(grid[k], wt.data(), wv.data(), wt.size());
}

void weighted_percentile(const double* values, std::size_t rows, std::size_t cols, const double* w, double q,
                         double* out) {
    std::vector<std::size_t> order(cols);
    std::vector<double> sorted(cols), knots(cols);
    // NaN after every number; equal values keep their column order.
    auto before = [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
    for (std::size_t r = 0; r < rows; ++r) {
        if (r % kRowsPerCheck == 0) velanor::check_interrupt();
        const double* row = values + r * cols;
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return before(row[a], row[b]); });
        double cum = 0.0;
        for (std::size_t k = 0; k < cols; ++k) {
            sorted[k] = row[order[k]];
            cum += w[order[k]];
            knots[k] = cum;
        }
        for (std::size_t k = 0; k < cols; ++k) knots[k] /= cum;
        out[r] = velanor::interp(q, knots.data(), sorted.data(), cols);
    }
}

void add_zone_rate(const double* grid, std::size_t m, const double* time, const double* flux, std::size_t n,
                   double area, double vials, double* total) {
    for (std::size_t k = 0; k < m; ++k) total[k] += velanor::interp(grid[k], time, flux, n) * area * vials;
}

double max_abs_change(const double* a, const double* b, std::size_t n) {
    double out = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::fabs(a[i] - b[i]);
        if (std::isnan(d)) return kNaN;
        if (d > out) out = d;
    }
    return out;
}

double nan_max(const double* a, std::size_t n) {
    double out = a[0];
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return kNaN;
        if (a[i] > out) out = a[i];
    }
    return out;
}

}  // namespace velanor::batch
