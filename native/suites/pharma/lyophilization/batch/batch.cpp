/*
 * Numeric kernels for batch calculations that work on raw arrays and write into buffers the caller
 * has sized. One resamples a curve using only the samples where a second quantity is low against
 * its peak, one takes weighted percentiles row by row, and others accumulate scaled fluxes and
 * reduce arrays to a single figure. NaN serves as the "no result" signal: the reductions return it
 * as soon as they meet it.
 */
#include "batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstddef>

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
    // False for NaN too, so empty input, a NaN in X or a peak not above zero leaves the window
    // empty and fills out with NaN.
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
    // Equal values keep their column order: the first knot of a run of equal
    // values is the cumulative share up to its first member, so the order
    // within the run moves the interpolation from the value below it.
    struct Entry {
        double value;
        std::size_t col;
    };
    std::vector<Entry> row(cols);
    std::vector<double> sorted(cols), knots(cols);
    for (std::size_t r = 0; r < rows; ++r) {
        if (r % kRowsPerCheck == 0) velanor::check_interrupt();
        const double* v = values + r * cols;
        // numbers first, NaN after every number, each in column order
        std::size_t n_numbers = 0;
        for (std::size_t k = 0; k < cols; ++k)
            if (!std::isnan(v[k])) row[n_numbers++] = {v[k], k};
        std::size_t next = n_numbers;
        for (std::size_t k = 0; k < cols; ++k)
            if (std::isnan(v[k])) row[next++] = {v[k], k};
        // NaN entries stay outside the sorted range because they would break the strict ordering
        // std::sort requires.
        std::sort(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n_numbers),
                  [](const Entry& a, const Entry& b) { return a.value < b.value || (a.value == b.value && a.col < b.col); });
        double cum = 0.0;
        for (std::size_t k = 0; k < cols; ++k) {
            sorted[k] = row[k].value;
            // NaN entries add their weight as well, so they take up the top of the share axis.
            cum += w[row[k].col];
            knots[k] = cum;
        }
        // Weights need not sum to 1: sorted weights 1, 1, 2 give knots 0.25, 0.5, 1, and q is a
        // fraction on that scale.
        for (std::size_t k = 0; k < cols; ++k) knots[k] /= cum;
        out[r] = velanor::interp(q, knots.data(), sorted.data(), cols);
    }
}

void add_zone_rate(const double* grid, std::size_t m, const double* time, const double* flux, std::size_t n,
                   double area, double vials, double* total) {
    // Adds to what total already holds, so repeated calls sum over zones.
    for (std::size_t k = 0; k < m; ++k) total[k] += velanor::interp(grid[k], time, flux, n) * area * vials;
}

double max_abs_change(const double* a, const double* b, std::size_t n) {
    double out = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::fabs(a[i] - b[i]);
        // A NaN would fail the comparison below and go unnoticed.
        if (std::isnan(d)) return kNaN;
        if (d > out) out = d;
    }
    return out;
}

// Reads a[0] first, so n must be at least 1.
double nan_max(const double* a, std::size_t n) {
    double out = a[0];
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return kNaN;
        if (a[i] > out) out = a[i];
    }
    return out;
}

}  // namespace velanor::batch
