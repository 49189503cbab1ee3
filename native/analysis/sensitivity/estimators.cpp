/*
 * Turns caller-supplied uniform draws into a Morris design and reduces model outputs to
 * sensitivity measures. For Morris, morris_plan fixes start levels, move order and directions, and
 * morris_measures expects the outputs in the order in which morris_walk visits that plan's points.
 * For Sobol, jansen_indices reads blocks of k + 2 outputs, and estimates from resampled rows can
 * be stacked as the rows bootstrap_half_widths takes. The raw pointers carry no length, so the
 * arrays must match r, k and N.
 */
#include "estimators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velanor::sensitivity {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// ---------------------------------------------------------------- Morris

MorrisPlan morris_plan(std::size_t r, std::size_t k, const double* u) {
    MorrisPlan plan;
    plan.r = r;
    plan.k = k;
    plan.start_level.resize(r * k);
    plan.factor.resize(r * k);
    plan.direction.resize(r * k);
    std::vector<int> dir(k);
    std::vector<std::size_t> order(k);
    for (std::size_t t = 0; t < r; ++t) {
        const double* ut = u + t * morris_draws_per_trajectory(k);
        int* level = plan.start_level.data() + t * k;
        for (std::size_t i = 0; i < k; ++i) {
            const int base = ut[i] < 0.5 ? 0 : 1;
            dir[i] = ut[k + i] < 0.5 ? 1 : -1;
            // Base draw 0.7 and direction draw 0.8 give base 1 and direction -1, so the factor
            // starts at level 3 and later drops to 1.
            level[i] = dir[i] > 0 ? base : base + kMorrisJumpLevels;
        }
        std::iota(order.begin(), order.end(), std::size_t{0});
        const double* keys = ut + 2 * k;
        // Sorts factor indices by their draws: keys 0.9, 0.1, 0.5 give the order 1, 2, 0.
        std::stable_sort(order.begin(), order.end(), [keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        for (std::size_t s = 0; s < k; ++s) {
            plan.factor[t * k + s] = order[s];
            // dir is indexed by factor but plan.direction by step, hence the lookup through order.
            plan.direction[t * k + s] = dir[order[s]];
        }
    }
    return plan;
}

MorrisMeasures morris_measures(const MorrisPlan& plan, const double* y) {
    const std::size_t r = plan.r, k = plan.k;
    // ee[i * r + t]: the elementary effect of factor i on trajectory t.
    std::vector<double> ee(k * r);
    for (std::size_t t = 0; t < r; ++t) {
        const double* yt = y + t * (k + 1);
        for (std::size_t s = 0; s < k; ++s) {
            const std::size_t f = plan.factor[t * k + s];
            // The direction cancels the sign of the step: a downward move taking y from 5 to 3
            // gives -1 * (3 - 5) / (2/3) = 3. Each factor moves once per trajectory, so every slot
            // is written once.
            ee[f * r + t] = plan.direction[t * k + s] * (yt[s + 1] - yt[s]) / kMorrisDelta;
        }
    }
    MorrisMeasures m;
    m.mu_star.resize(k);
    m.sigma.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
        const double* e = ee.data() + i * r;
        double sum = 0.0, sum_abs = 0.0;
        for (std::size_t t = 0; t < r; ++t) {
            sum += e[t];
            // Absolute values keep opposite effects from cancelling: 3 and -3 give mu_star 3
            // although their mean is 0.
            sum_abs += std::fabs(e[t]);
        }
        m.mu_star[i] = sum_abs / static_cast<double>(r);
        if (r < 2) {
            m.sigma[i] = kNaN;
            continue;
        }
        const double mean = sum / static_cast<double>(r);
        double ss = 0.0;
        for (std::size_t t = 0; t < r; ++t) ss += (e[t] - mean) * (e[t] - mean);
        m.sigma[i] = std::sqrt(ss / static_cast<double>(r - 1));
    }
    return m;
}

// ---------------------------------------------------------------- Sobol

SobolIndices jansen_indices(const double* y, std::size_t N, std::size_t k, const std::int64_t* rows) {
    const std::size_t w = sobol_block(k);
    // Resampling picks whole blocks, so A, B and AB_i outputs stay paired within a row.
    auto row = [&](std::size_t j) { return y + w * (rows ? static_cast<std::size_t>(rows[j]) : j); };
    // Variance of the A and B outputs by two passes (mean first).
    double sum = 0.0;
    for (std::size_t j = 0; j < N; ++j) {
        const double* b = row(j);
        sum += b[0] + b[k + 1];
    }
    const double n2 = 2.0 * static_cast<double>(N);
    const double mean = sum / n2;
    double ss = 0.0;
    std::vector<double> d1(k, 0.0), dT(k, 0.0);
    for (std::size_t j = 0; j < N; ++j) {
        const double* b = row(j);
        const double fA = b[0], fB = b[k + 1];
        ss += (fA - mean) * (fA - mean) + (fB - mean) * (fB - mean);
        for (std::size_t i = 0; i < k; ++i) {
            const double fABi = b[1 + i];
            // B and AB_i share column i, so an output depending on factor i alone adds nothing
            // here and S1 becomes 1.
            d1[i] += (fB - fABi) * (fB - fABi);
            dT[i] += (fA - fABi) * (fA - fABi);
        }
    }
    const double V = ss / n2;
    SobolIndices s;
    s.S1.resize(k);
    s.ST.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
        // 0 / 0 is NaN: no index when the output does not vary.
        s.S1[i] = (V - d1[i] / n2) / V;
        // A sum of squares keeps ST from going negative, whereas S1 does so once d1[i] / n2
        // exceeds V.
        s.ST[i] = (dT[i] / n2) / V;
    }
    return s;
}

std::vector<double> bootstrap_half_widths(const std::vector<double>& values, std::size_t R, std::size_t k) {
    std::vector<double> hw(k, kNaN);
    for (std::size_t i = 0; i < k; ++i) {
        double sum = 0.0;
        std::size_t n = 0;
        for (std::size_t b = 0; b < R; ++b) {
            const double v = values[b * k + i];
            if (std::isfinite(v)) {
                sum += v;
                ++n;
            }
        }
        // The column keeps its initial NaN. With 0.2, NaN and 0.4, n is 2 and the half-width about
        // 0.277.
        if (n < 2) continue;
        const double mean = sum / static_cast<double>(n);
        double ss = 0.0;
        for (std::size_t b = 0; b < R; ++b) {
            const double v = values[b * k + i];
            // Must apply the same filter as the first pass, or ss would not match mean and n.
            if (std::isfinite(v)) ss += (v - mean) * (v - mean);
        }
        hw[i] = kZ95 * std::sqrt(ss / static_cast<double>(n - 1));
    }
    return hw;
}

}  // namespace velanor::sensitivity
