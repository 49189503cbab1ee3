#include "endpoint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velanor/interrupt.hpp"
#include "velanor/numeric.hpp"
#include "velanor/stats.hpp"

namespace velanor::endpoint {

Exceedance exceedance(const double* a, std::size_t n, double thr) {
    // Four independent counters keep the scan free of a dependency chain;
    // the last exceedance is found from the end.
    std::size_t c[4] = {0, 0, 0, 0};
    for (std::size_t start = 0; start < n; start += kSamplesPerCheck) {
        check_interrupt();
        const std::size_t end = std::min(n, start + kSamplesPerCheck);
        std::size_t i = start;
        for (; i + 4 <= end; i += 4)
            for (std::size_t k = 0; k < 4; ++k) c[k] += a[i + k] > thr;
        for (; i < end; ++i) c[0] += a[i] > thr;
    }
    Exceedance e;
    e.count = c[0] + c[1] + c[2] + c[3];
    if (e.count > 0) {
        e.last = n - 1;
        for (std::size_t seen = 0; !(a[e.last] > thr); ++seen, --e.last)
            if (seen % kSamplesPerCheck == 0) check_interrupt();
    }
    return e;
}

double nan_max(const double* a, std::size_t n) {
    double m[4] = {a[0], a[0], a[0], a[0]};
    bool nan = false;
    for (std::size_t start = 0; start < n; start += kSamplesPerCheck) {
        check_interrupt();
        const std::size_t end = std::min(n, start + kSamplesPerCheck);
        std::size_t i = start;
        for (; i + 4 <= end; i += 4)
            for (std::size_t k = 0; k < 4; ++k) {
                const double v = a[i + k];
                nan |= v != v;
                m[k] = v > m[k] ? v : m[k];
            }
        for (; i < end; ++i) {
            nan |= a[i] != a[i];
            m[0] = a[i] > m[0] ? a[i] : m[0];
        }
    }
    if (nan) return std::numeric_limits<double>::quiet_NaN();
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

std::size_t search_left(const double* t, std::size_t n, double x) {
    // numpy's ordering of floats: NaN after every number.
    auto before = [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); };
    return static_cast<std::size_t>(std::lower_bound(t, t + n, x, before) - t);
}

std::optional<std::size_t> first_above(const double* a, std::size_t n, std::size_t from, double thr) {
    for (std::size_t i = from; i < n; ++i) {
        if ((i - from) % kSamplesPerCheck == 0) check_interrupt();
        if (a[i] > thr) return i;
    }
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
