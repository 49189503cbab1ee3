#include "endpoint.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velanor/interrupt.hpp"
#include "velanor/numeric.hpp"
#include "velanor/stats.hpp"

namespace velanor::endpoint {

namespace {

// The scans below run over blocks of kSamplesPerCheck samples, looking for
// Ctrl-C before each.  Their kernels use SSE2 (every x86-64 processor has
// it), two samples per instruction; elsewhere the same loops run scalar.

// How many of p[0..n) are above thr (a NaN is not).
std::size_t count_above(const double* p, std::size_t n, double thr) {
    std::size_t i = 0, count = 0;
#if defined(__SSE2__)
    const __m128d th = _mm_set1_pd(thr);
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    // An ordered compare: all ones (-1) where above, so subtracting counts.
    for (; i + 4 <= n; i += 4) {
        acc0 = _mm_sub_epi64(acc0, _mm_castpd_si128(_mm_cmpgt_pd(_mm_loadu_pd(p + i), th)));
        acc1 = _mm_sub_epi64(acc1, _mm_castpd_si128(_mm_cmpgt_pd(_mm_loadu_pd(p + i + 2), th)));
    }
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(acc0, acc1));
    count = static_cast<std::size_t>(lanes[0] + lanes[1]);
#endif
    for (; i < n; ++i) count += p[i] > thr;
    return count;
}

// How many i in [1, n) have p[i] < p[i - 1] (NaN never does).
std::size_t count_falls(const double* p, std::size_t n) {
    std::size_t i = 1, count = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (; i + 2 <= n; i += 2)
        acc = _mm_sub_epi64(acc, _mm_castpd_si128(_mm_cmplt_pd(_mm_loadu_pd(p + i), _mm_loadu_pd(p + i - 1))));
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    count = static_cast<std::size_t>(lanes[0] + lanes[1]);
#endif
    for (; i < n; ++i) count += p[i] < p[i - 1];
    return count;
}

// Running maximum of p[0..n) into m (the larger value unless equal: m
// stays), and whether any value is NaN.
void max_and_nan(const double* p, std::size_t n, double& m, bool& nan) {
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128d mx = _mm_set1_pd(m), unordered = _mm_setzero_pd();
    for (; i + 2 <= n; i += 2) {
        const __m128d v = _mm_loadu_pd(p + i);
        unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(v, v));
        mx = _mm_max_pd(v, mx);  // v > mx ? v : mx
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, mx);
    m = lanes[1] > lanes[0] ? lanes[1] : lanes[0];
    nan = nan || _mm_movemask_pd(unordered) != 0;
#endif
    for (; i < n; ++i) {
        nan = nan || p[i] != p[i];
        m = p[i] > m ? p[i] : m;
    }
}

}  // namespace

Exceedance exceedance(const double* a, std::size_t n, double thr) {
    Exceedance e;
    for (std::size_t start = 0; start < n; start += kSamplesPerCheck) {
        check_interrupt();
        e.count += count_above(a + start, std::min(kSamplesPerCheck, n - start), thr);
    }
    // The last exceedance, found from the end.
    if (e.count > 0) {
        e.last = n - 1;
        for (std::size_t seen = 0; !(a[e.last] > thr); ++seen, --e.last)
            if (seen % kSamplesPerCheck == 0) check_interrupt();
    }
    return e;
}

double nan_max(const double* a, std::size_t n) {
    double m = a[0];
    bool nan = false;
    for (std::size_t start = 0; start < n; start += kSamplesPerCheck) {
        check_interrupt();
        max_and_nan(a + start, std::min(kSamplesPerCheck, n - start), m, nan);
    }
    return nan ? std::numeric_limits<double>::quiet_NaN() : m;
}

std::optional<std::size_t> first_fall(const double* t, std::size_t n) {
    // Blocks overlap by one sample, so that every pair is seen once.
    for (std::size_t start = 0; start + 1 < n; start += kSamplesPerCheck) {
        check_interrupt();
        const std::size_t len = std::min(kSamplesPerCheck + 1, n - start);
        if (count_falls(t + start, len) == 0) continue;
        for (std::size_t i = 1;; ++i)
            if (t[start + i] < t[start + i - 1]) return start + i;
    }
    return std::nullopt;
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
