// Order statistics and moments of samples, value for value as numpy gives
// them, free of binding types.
#pragma once

#include <cstddef>
#include <vector>

namespace velanor::stats {

// numpy.percentile(a, q) with the default "linear" method (Hyndman and Fan's
// type 7): the values sorted, the virtual index (n - 1) q / 100 split into
// its floor i and fraction g, and a[i] + (a[i+1] - a[i]) g formed as numpy
// forms it (from the upper value when g >= 0.5).  Any NaN among the values
// gives NaN.  Requires n >= 1; q in [0, 100] (the caller checks).
double percentile(std::vector<double> values, double q);

// numpy.std(a) (population deviation, divisor n): the pairwise-summed mean,
// the squared deviations summed pairwise, divided by n, square root.
// Requires n >= 1.
double pstd(const double* a, std::size_t n);

}  // namespace velanor::stats
