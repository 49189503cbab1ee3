#include "endpoint.hpp"

#include <algorithm>
#include <cmath>

#include "velanor/numeric.hpp"
#include "velanor/stats.hpp"

namespace velanor::endpoint {

Exceedance exceedance(const double* a, std::size_t n, double thr) {
    Exceedance e;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] > thr) {
            ++e.count;
            e.last = i;
        }
    return e;
}

double nan_max(const double* a, std::size_t n) {
    double m = a[0];
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i])) return a[i];
        if (a[i] > m) m = a[i];
    }
    return m;
}

std::size_t search_left(const double* t, std::size_t n, double x) {
    // numpy's ordering of floats: NaN after every number.
    auto before = [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); };
    return static_cast<std::size_t>(std::lower_bound(t, t + n, x, before) - t);
}

std::optional<std::size_t> first_above(const double* a, std::size_t n, std::size_t from, double thr) {
    for (std::size_t i = from; i < n; ++i)
        if (a[i] > thr) return i;
    return std::nullopt;
}

Confirmation confirm(const double* t, std::size_t nt, const double* signal, std::size_t ns, double t_candidate,
                     double rise) {
    const std::size_t anchor = search_left(t, nt, t_candidate);
    const std::size_t head = std::min(anchor + 1, ns);
    Confirmation c;
    c.plateau = stats::percentile(std::vector<double>(signal, signal + head), kPlateauPercentile);
    c.index = first_above(signal, ns, anchor, c.plateau + rise);
    return c;
}

Fusion fuse(const std::vector<double>& times, const std::vector<double>& confidences) {
    const std::size_t n = times.size();
    std::vector<double> w(n), wt(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Python's max(confidence, 1e-9): the confidence unless the floor is larger.
        w[i] = kWeightFloor > confidences[i] ? kWeightFloor : confidences[i];
        wt[i] = w[i] * times[i];
    }
    Fusion f;
    f.t = pairwise_sum(wt.data(), n) / pairwise_sum(w.data(), n);
    f.confidence = nan_max(w.data(), n);
    f.spread = n >= 2 ? stats::pstd(times.data(), n) : 0.0;
    return f;
}

}  // namespace velanor::endpoint
