// Calibration of the freeze-drying process model: the arithmetic of the
// weighted least-squares residuals, the goodness of fit, the covariance of
// the fitted parameters and the statistics of the Laplace posterior.  Free
// of binding types; bind.cpp runs the model and the solver.
#pragma once

#include <cstddef>
#include <vector>

namespace velanor::calibration {

// Floors of the largest measured flux behind the flux scale (kg/(m²·s)) and
// of the pressure-rise scale (Pa): a flat channel still gets a finite weight.
inline constexpr double kFluxScaleFloor = 1e-12;
inline constexpr double kPressureScaleFloor = 1e-6;

// Flux noise scale sigma_m_rel * max(M, 1e-12), M the largest |m| (NaN when
// any m is NaN, and then the scale is NaN: the comparison with the floor
// keeps the first value as Python's max does).  n >= 1.
double flux_scale(const double* m, std::size_t n, double sigma_m_rel);

// Temperature noise scale widened by the spread between vials:
// sqrt(sigma_T² + V), V the mean over the `cols` columns of the population
// variance (divisor `rows`) down each column of the row-major rows × cols
// array.  rows >= 1, cols >= 1.
double temperature_scale(double sigma_T, const double* vial, std::size_t rows, std::size_t cols);

// Pressure-rise scale max(max(p) - min(p), 1e-6) (NaN when any p is NaN).
// n >= 1.
double pressure_scale(const double* p, std::size_t n);

// Appends (model[i] - meas[i]) / scale for i < n to out.
void append_scaled(const double* model, const double* meas, std::size_t n, double scale, std::vector<double>& out);

// Coefficient of determination 1 - SS_res / SS_tot of the model against the
// measurements; 0.0 when SS_tot is not > 0 (flat or NaN measurements).
double r_squared(const double* model, const double* meas, std::size_t n);

// Covariance of the fitted parameters from the row-major m × n Jacobian and
// the m final residuals: (JᵀJ)⁻¹ · SSR / (m - n).  Every entry is NaN
// (undetermined) when m <= n or when JᵀJ is exactly singular.
std::vector<double> covariance(const double* J, std::size_t m, std::size_t n, const double* f);

// Inverse of the row-major n × n matrix A by LU with partial pivoting; false
// (A exactly singular: a zero pivot) leaves inv unspecified.
bool invert(std::vector<double> A, std::size_t n, std::vector<double>& inv);

// Indices of the rows of the row-major rows × k block whose every entry lies
// in [lo_j, hi_j] (both ends included; NaN never does).
std::vector<std::size_t> rows_in_bounds(const double* block, std::size_t rows, std::size_t k, const double* lo,
                                        const double* hi);

// Population variance (divisor n) of n values, as numpy.var.
double population_variance(const double* a, std::size_t n);

// Covariance matrix (k × k, row-major) of the k columns of the row-major
// n × k sample matrix, divisor n - 1 as numpy.cov (NaN when n == 1).
std::vector<double> column_covariance(const double* samples, std::size_t n, std::size_t k);

// Pearson correlation matrix of the k columns (numpy.corrcoef of the
// transposed sample matrix): the covariance over the outer product of the
// standard deviations, clipped to [-1, 1]; NaN where a column has no spread.
std::vector<double> column_correlation(const double* samples, std::size_t n, std::size_t k);

}  // namespace velanor::calibration
