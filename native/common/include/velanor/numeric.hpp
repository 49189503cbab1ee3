// Small numeric routines shared by the modules, free of binding types.
#pragma once

#include <cstddef>
#include <vector>

namespace velanor {

// Python's max(a, b) and min(a, b) of two floats: a unless b is strictly
// greater (smaller), so a NaN first value stays and a NaN second one is
// passed over.
inline double py_max(double a, double b) { return b > a ? b : a; }
inline double py_min(double a, double b) { return b < a ? b : a; }

// Sum of n values in the order and grouping numpy uses for float64 arrays
// (blocks of eight partial sums, halves recursively above 128 values), so a
// mean taken here equals numpy's to the last bit.
double pairwise_sum(const double* a, std::size_t n);

// numpy's mean of n values: pairwise_sum / n.
double mean(const double* a, std::size_t n);

// The fixed time grid of a stepping scheme: n_steps = ceil((tf - t0) / dt)
// with the quotient formed in double precision, the step actually taken
// (tf - t0) / n_steps, and the n_steps + 1 times from t0 to tf inclusive laid
// out exactly as numpy.linspace lays them out.  A zero dt raises
// ZeroDivisionError before anything is built.
struct TimeGrid {
    long long n_steps = 0;
    double dt = 0.0;
    std::vector<double> t;
};
TimeGrid make_time_grid(double t0, double tf, double dt);

// numpy.linspace(start, stop, num) with endpoint=True.
std::vector<double> linspace(double start, double stop, std::size_t num);

}  // namespace velanor
