/*
 * Holds the arithmetic around a weighted least-squares fit of the freeze-drying model and leaves
 * the solving to the caller. A channel's noise scale is worked out first and divides model minus
 * measurement into one shared residual vector; the final residuals and the Jacobian then give the
 * parameter covariance by inverting JᵀJ. A second group works on a row-major sample matrix,
 * picking the rows within bounds and measuring how its columns spread and vary together. Nothing
 * is kept between calls, and a covariance that cannot be determined comes back as NaN.
 */
#include "calibration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velanor/linalg.hpp"
#include "velanor/numeric.hpp"

namespace velanor::calibration {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


// numpy's max / min of an array: NaN as soon as one value is NaN.
double array_max(const double* a, std::size_t n) {
    // Seeding from a[0] needs n >= 1. The NaN test has to come before the comparison: `a[i] > v`
    // is false for NaN, so {1, NaN, 3} would otherwise give 3.
    double v = a[0];
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return a[i];
        if (a[i] > v) v = a[i];
    }
    return v;
}
double array_min(const double* a, std::size_t n) {
    double v = a[0];
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return a[i];
        if (a[i] < v) v = a[i];
    }
    return v;
}

}  // namespace

double flux_scale(const double* m, std::size_t n, double sigma_m_rel) {
    std::vector<double> a(m, m + n);
    for (double& v : a) v = std::fabs(v);
    // With every m zero and sigma_m_rel = 0.02 the scale is 2e-14 instead of 0, which
    // append_scaled can still divide by.
    return sigma_m_rel * py_max(array_max(a.data(), n), kFluxScaleFloor);
}

double temperature_scale(double sigma_T, const double* vial, std::size_t rows, std::size_t cols) {
    std::vector<double> column(rows), variances(cols);
    for (std::size_t j = 0; j < cols; ++j) {
        for (std::size_t i = 0; i < rows; ++i) column[i] = vial[i * cols + j];
        variances[j] = population_variance(column.data(), rows);
    }
    // Variances add, so the root comes last: sigma_T = 0.3 and a mean vial variance of 0.16 give
    // sqrt(0.09 + 0.16) = 0.5.
    return std::sqrt(sigma_T * sigma_T + mean(variances.data(), cols));
}

double pressure_scale(const double* p, std::size_t n) {
    return py_max(array_max(p, n) - array_min(p, n), kPressureScaleFloor);
}

void append_scaled(const double* model, const double* meas, std::size_t n, double scale, std::vector<double>& out) {
    for (std::size_t i = 0; i < n; ++i) out.push_back((model[i] - meas[i]) / scale);
}

double r_squared(const double* model, const double* meas, std::size_t n) {
    std::vector<double> sq(n);
    for (std::size_t i = 0; i < n; ++i) sq[i] = (model[i] - meas[i]) * (model[i] - meas[i]);
    const double ss_res = pairwise_sum(sq.data(), n);
    const double m = mean(meas, n);
    for (std::size_t i = 0; i < n; ++i) sq[i] = (meas[i] - m) * (meas[i] - m);
    const double ss_tot = pairwise_sum(sq.data(), n);
    // A model that fits worse than the plain mean goes negative: SS_res = 6 and SS_tot = 4 give
    // -0.5.
    return ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
}

bool invert(std::vector<double> A, std::size_t n, std::vector<double>& inv) {
    linalg::DenseLU lu;
    lu.factor(std::move(A), n);
    if (lu.singular()) return false;
    inv = lu.inverse();
    return true;
}

std::vector<double> covariance(const double* J, std::size_t m, std::size_t n, const double* f) {
    std::vector<double> undetermined(n * n, kNaN);
    // The subtraction m - n below is unsigned: m = 3 and n = 4 would wrap to a huge count, and m
    // == n would divide by zero, so both cases leave here.
    if (m <= n) return undetermined;
    std::vector<double> sq(m);
    for (std::size_t i = 0; i < m; ++i) sq[i] = f[i] * f[i];
    const double sigma2 = pairwise_sum(sq.data(), m) / static_cast<double>(m - n);
    std::vector<double> JtJ(n * n, 0.0);
    // JᵀJ is symmetric, so only b >= a is summed and each value is written to both halves.
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a; b < n; ++b) {
            double s = 0.0;
            for (std::size_t i = 0; i < m; ++i) s += J[i * n + a] * J[i * n + b];
            JtJ[a * n + b] = JtJ[b * n + a] = s;
        }
    std::vector<double> inv;
    if (!invert(std::move(JtJ), n, inv)) return undetermined;
    for (double& v : inv) v *= sigma2;
    return inv;
}

std::vector<std::size_t> rows_in_bounds(const double* block, std::size_t rows, std::size_t k, const double* lo,
                                        const double* hi) {
    std::vector<std::size_t> kept;
    for (std::size_t r = 0; r < rows; ++r) {
        bool inside = true;
        for (std::size_t j = 0; j < k && inside; ++j) {
            const double x = block[r * k + j];
            inside = lo[j] <= x && x <= hi[j];
        }
        if (inside) kept.push_back(r);
    }
    return kept;
}

double population_variance(const double* a, std::size_t n) {
    const double m = mean(a, n);
    std::vector<double> sq(n);
    for (std::size_t i = 0; i < n; ++i) sq[i] = (a[i] - m) * (a[i] - m);
    return pairwise_sum(sq.data(), n) / static_cast<double>(n);
}

std::vector<double> column_covariance(const double* samples, std::size_t n, std::size_t k) {
    // Columns copied out contiguous, centred on their means.
    std::vector<double> cols(k * n);
    for (std::size_t j = 0; j < k; ++j) {
        double* c = cols.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) c[i] = samples[i * k + j];
        const double m = mean(c, n);
        for (std::size_t i = 0; i < n; ++i) c[i] -= m;
    }
    // Converted to double before subtracting. For n = 1 the divisor is 0.0 and the centred columns
    // are all zero, which gives 0 / 0 = NaN.
    const double dof = static_cast<double>(n) - 1.0;
    std::vector<double> cov(k * k);
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = a; b < k; ++b) {
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i) s += cols[a * n + i] * cols[b * n + i];
            cov[a * k + b] = cov[b * k + a] = s / dof;
        }
    return cov;
}

std::vector<double> column_correlation(const double* samples, std::size_t n, std::size_t k) {
    std::vector<double> c = column_covariance(samples, n, k);
    std::vector<double> sd(k);
    for (std::size_t j = 0; j < k; ++j) sd[j] = std::sqrt(c[j * k + j]);
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b) {
            double& v = c[a * k + b];
            // A column without spread gives 0 / 0 = NaN, and both clip tests are false for NaN, so
            // it stays. Rounding can push a perfect correlation to 1.0000000000000002, which the
            // clip brings back to 1.
            v = v / sd[a] / sd[b];
            if (v < -1.0) v = -1.0;
            if (v > 1.0) v = 1.0;
        }
    return c;
}

}  // namespace velanor::calibration
