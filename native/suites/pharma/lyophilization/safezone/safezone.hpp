// Design-space arithmetic: scan grids, boundaries of safe masks and of
// probability fields, feasible fractions.  Free of binding types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velanor::safezone {

// Share of robust runs a point needs: below it (strictly) a point is not robust.
inline constexpr double kRobustProbability = 0.95;

// The number of values of the scan grid lo, lo + step, ... up to hi, with hi
// itself included when it lies on the step pattern within 1e-9 of a step:
// ceil((hi + 1e-9 step - lo) / step), as a double (it may be NaN, infinite,
// zero or negative for unusable ranges; the caller refuses those).
double grid_count(double lo, double hi, double step);

// The first n grid values lo + k step, k = 0 .. n - 1.
std::vector<double> grid_values(double lo, double step, std::size_t n);

// A row-major mask of rows x cols cells, nonzero = safe.
struct Mask {
    const std::uint8_t* cells = nullptr;
    std::size_t rows = 0, cols = 0;
    bool safe(std::size_t r, std::size_t c) const { return cells[r * cols + c] != 0; }
};

// For each line (a row when along_rows, else a column), in line order, the
// index u of its first unsafe cell, listed only when the line has one and it
// is not the first cell (u >= 1): pairs (line, u).
std::vector<std::pair<std::size_t, std::size_t>> first_unsafe(const Mask& mask, bool along_rows);

// For each row of a rows x cols probability field (row-major), in row order,
// the index of the last column before the first value strictly below
// `threshold`, listed only when the row has such a value and it is not the
// first column: pairs (row, crossing - 1).
std::vector<std::pair<std::size_t, std::size_t>> robust_crossings(const double* probability, std::size_t rows,
                                                                  std::size_t cols, double threshold);

}  // namespace velanor::safezone
