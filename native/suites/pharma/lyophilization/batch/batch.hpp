// Batch arithmetic of a freeze-drying batch of vial zones: the primary-drying
// window of one zone put onto a common grid, vial-weighted percentiles over
// the zones, and the batch sublimation rate that loads the shared chamber.
// Plain C++: the binding reads the zone results and hands the arrays over.
#pragma once

#include <cstddef>
#include <vector>

namespace velanor::batch {

// Points of the aggregation grid over primary drying.
inline constexpr std::size_t kGridPoints = 400;
// A sample belongs to primary drying while the dried layer is below this
// fraction of its final thickness.
inline constexpr double kWindowFraction = 0.999;

// Shared-chamber iteration: most passes, points of the grid on which each
// pass sums the sublimation, convergence threshold on the largest pressure
// change (Pa), relaxation weight, and points of the final ice-load grid.
inline constexpr int kMaxPasses = 12;
inline constexpr std::size_t kPassPoints = 200;
inline constexpr double kConvergencePa = 0.5;
inline constexpr double kRelaxation = 0.5;
inline constexpr std::size_t kIceGridPoints = 400;

// Rows of a percentile matrix between two interrupt checks.
inline constexpr std::size_t kRowsPerCheck = 1024;

// The primary-drying part of one zone's field v (n samples on `time`, the
// dried-layer thickness X) on the m grid times: the samples whose X is below
// kWindowFraction of its maximum, interpolated linearly (numpy.interp) and
// held at the first and last window values outside the window.  No window
// (no samples, a maximum that is not above 0 or NaN, no sample below the
// threshold) gives NaN everywhere.  `time` must be ascending.
void primary_window(const double* time, const double* X, const double* v, std::size_t n, const double* grid,
                    std::size_t m, double* out);

// Vial-weighted percentile at level q (a fraction) of every row of the
// rows x cols matrix `values` (row-major), the column weights w > 0: the
// row's values sorted ascending (NaN last; equal values in column order) at the
// knots cumsum(w) / total,
// interpolated at q as numpy.interp does (q at or below the first knot gives
// the smallest value; an interpolation touching a NaN gives NaN).
void weighted_percentile(const double* values, std::size_t rows, std::size_t cols, const double* w, double q,
                         double* out);

// Adds one zone's share of the batch sublimation rate (kg/s) at the m grid
// times: its flux (kg/(m² s), n samples on `time`, numpy.interp, held at the
// ends) times the vial cross-section (m²) times its vial count.
void add_zone_rate(const double* grid, std::size_t m, const double* time, const double* flux, std::size_t n,
                   double area, double vials, double* total);

// The largest |a[i] - b[i]|; NaN when any difference is NaN.
double max_abs_change(const double* a, const double* b, std::size_t n);

// numpy's max of n >= 1 values: NaN when any value is NaN.
double nan_max(const double* a, std::size_t n);

}  // namespace velanor::batch
