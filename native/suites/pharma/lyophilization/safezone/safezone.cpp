/*
 * Builds evenly spaced scan grids and finds where each line of a row-major field first fails;
 * first_unsafe reports the failing cell itself, robust_crossings the cell before it.
 */
#include "safezone.hpp"

#include <cmath>

namespace velanor::safezone {

// With lo 0, hi 1 and step 0.25 the quotient is just above 4, so ceil gives 5 and hi is counted.
double grid_count(double lo, double hi, double step) { return std::ceil((hi + 1e-9 * step - lo) / step); }

std::vector<double> grid_values(double lo, double step, std::size_t n) {
    std::vector<double> v(n);
    // Multiplying from lo keeps rounding error from accumulating along the grid.
    for (std::size_t k = 0; k < n; ++k) v[k] = lo + static_cast<double>(k) * step;
    return v;
}

std::vector<std::pair<std::size_t, std::size_t>> first_unsafe(const Mask& mask, bool along_rows) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const std::size_t lines = along_rows ? mask.rows : mask.cols;
    const std::size_t length = along_rows ? mask.cols : mask.rows;
    for (std::size_t a = 0; a < lines; ++a) {
        for (std::size_t u = 0; u < length; ++u) {
            const bool safe = along_rows ? mask.safe(a, u) : mask.safe(u, a);
            if (!safe) {
                // A later return to safe cells is ignored, as the scan stops here either way.
                if (u > 0) out.emplace_back(a, u);
                break;
            }
        }
    }
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> robust_crossings(const double* probability, std::size_t rows,
                                                                  std::size_t cols, double threshold) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = probability + i * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            // NaN compares false, so it does not end the scan.
            if (row[j] < threshold) {
                // The guard also keeps the unsigned j - 1 from wrapping.
                if (j > 0) out.emplace_back(i, j - 1);
                break;
            }
        }
    }
    return out;
}

}  // namespace velanor::safezone
