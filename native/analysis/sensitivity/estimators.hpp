// Global sensitivity measures of a model y = f(x) over a box of inputs:
// Morris elementary effects on one-at-a-time trajectories, and Sobol
// first-order and total indices by Saltelli's sampling with Jansen's
// estimators and bootstrap confidence half-widths.  Plain C++: the random
// numbers come in as arrays (drawn by the caller), the model outputs come in
// as arrays in plan order, and the measures go out as vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velanor::sensitivity {

// ---------------------------------------------------------------- Morris

// The Morris design (Morris, Technometrics 33 (1991) 161): p = 4 levels
// {0, 1/3, 2/3, 1} of the unit interval and a jump of Δ = p / (2 (p - 1)) = 2/3
// (two levels).  A trajectory starts at a base point whose every coordinate
// lies on a level from which the jump stays inside the interval, and moves
// one factor at a time, in a random order and a random direction, by ±Δ:
// k + 1 points, each factor changed exactly once.
inline constexpr int kMorrisLevels = 4;
inline constexpr int kMorrisJumpLevels = kMorrisLevels / 2;  // Δ in levels
inline constexpr double kMorrisDelta = 2.0 / 3.0;

// Uniform draws in [0, 1) that one trajectory of k factors takes.
inline std::size_t morris_draws_per_trajectory(std::size_t k) { return 3 * k; }

struct MorrisPlan {
    std::size_t r = 0, k = 0;
    // Per trajectory t (index t k + i): the level (0 .. 3, in thirds) of
    // factor i at the first point.
    std::vector<int> start_level;
    // For step s of trajectory t (index t k + s): the factor that moves
    // between points s and s + 1, and its direction (+1 up, -1 down).
    std::vector<std::size_t> factor;
    std::vector<int> direction;
};

// The plan of r trajectories of k factors from r 3k uniform draws u (row t:
// k draws choosing each base level, 0 or 1/3 (u < 0.5: 0), k draws choosing
// each direction (u < 0.5: up), and k draws whose ascending order is the
// order in which the factors move (equal draws keep factor order)).  A factor
// that moves down starts two levels higher, so every point lies on the grid.
MorrisPlan morris_plan(std::size_t r, std::size_t k, const double* u);

// Walks trajectory t of a plan: visit(x) for each of its k + 1 points in
// order, x the k unit coordinates (exact multiples of 1/3).
template <class Visit>
void morris_walk(const MorrisPlan& plan, std::size_t t, std::vector<double>& x, Visit&& visit) {
    const std::size_t k = plan.k;
    x.resize(k);
    const int* level = plan.start_level.data() + t * k;
    for (std::size_t i = 0; i < k; ++i) x[i] = level[i] / 3.0;
    visit(x);
    std::vector<int> now(level, level + k);
    for (std::size_t s = 0; s < k; ++s) {
        const std::size_t f = plan.factor[t * k + s];
        now[f] += plan.direction[t * k + s] * kMorrisJumpLevels;
        x[f] = now[f] / 3.0;
        visit(x);
    }
}

struct MorrisMeasures {
    // Per factor: μ* = mean |EE| (Campolongo, Cariboni and Saltelli, Environ.
    // Model. Softw. 22 (2007) 1509) and σ = sample standard deviation of EE
    // (divisor r - 1; NaN for one trajectory), EE = (y after - y before) / Δ
    // signed by the direction, the change measured on the unit interval.
    std::vector<double> mu_star, sigma;
};

// The measures of a plan from its outputs y (r (k + 1) values, plan order).
MorrisMeasures morris_measures(const MorrisPlan& plan, const double* y);

// ---------------------------------------------------------------- Sobol

// Saltelli's scheme (Saltelli et al., Comput. Phys. Commun. 181 (2010) 259):
// two independent sample matrices A and B (N rows, k columns) and, for each
// factor i, the matrix AB_i: A with column i taken from B.  Row j of the plan
// is evaluated as the block A_j, AB_1j, ..., AB_kj, B_j: N (k + 2) outputs,
// block after block.
inline std::size_t sobol_block(std::size_t k) { return k + 2; }

struct SobolIndices {
    std::vector<double> S1, ST;
};

// Jansen's estimators (Jansen, Comput. Phys. Commun. 117 (1999) 35, in the
// form of Saltelli et al. 2010, table 2): with V the variance (divisor 2N) of
// the 2N outputs of A and B,
//     S1_i = (V - 1/(2N) Σ_j (f(B)_j - f(AB_i)_j)²) / V,
//     ST_i = 1/(2N) Σ_j (f(A)_j - f(AB_i)_j)² / V.
// `rows` selects the N rows used (a bootstrap resample, indices in [0, N),
// repeats allowed); nullptr takes rows 0 .. N - 1.  A zero variance gives NaN
// (the indices are undefined when the output does not vary).
SobolIndices jansen_indices(const double* y, std::size_t N, std::size_t k, const std::int64_t* rows);

// The two-sided 95 % normal quantile by which a bootstrap standard deviation
// becomes a confidence half-width.
inline constexpr double kZ95 = 1.959963984540054;

// Confidence half-widths from bootstrap replicates: values holds R rows of
// k estimates (row-major).  Per column, kZ95 times the sample standard
// deviation (divisor n - 1) of its n finite values (a resample whose outputs
// do not vary has no index and is left out); NaN with fewer than two.
std::vector<double> bootstrap_half_widths(const std::vector<double>& values, std::size_t R, std::size_t k);

}  // namespace velanor::sensitivity
