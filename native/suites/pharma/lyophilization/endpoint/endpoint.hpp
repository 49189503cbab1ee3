// Drying-endpoint criteria on process-analytical signals: where the
// Pirani/manometer ratio last exceeds a margin, where a temperature signal
// first rises a threshold above its primary-drying plateau, and the
// confidence-weighted fusion of several end times.  Plain C++ on arrays; the
// callers word the failures.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace velanor::endpoint {

inline constexpr double kRatioEps = 0.05;         // default margin of the primary ratio criterion
inline constexpr double kRiseThresholdC = 5.0;    // default confirming rise, degC
inline constexpr double kConfidenceRatio = 0.9;
inline constexpr double kConfidenceTemperature = 0.7;
inline constexpr double kConfidencePressureRise = 0.7;
inline constexpr double kSecondaryEps = 0.01;
inline constexpr double kSecondaryConfidence = 0.8;
inline constexpr double kPlateauPercentile = 10.0;
inline constexpr double kWeightFloor = 1e-9;

// Scans look for Ctrl-C (and interpreter exit) once per this many samples
// (a multiple of four, the width of the unrolled scans).
inline constexpr std::size_t kSamplesPerCheck = 4096;

// Samples of a above thr (strictly; NaN never is): how many, and the last one.
struct Exceedance {
    std::size_t count = 0;
    std::size_t last = 0;
};
Exceedance exceedance(const double* a, std::size_t n, double thr);

// numpy's max: the largest value, NaN when any value is NaN; n >= 1.
double nan_max(const double* a, std::size_t n);

// The first index i with t[i] < t[i - 1], if any (NaN never falls).
std::optional<std::size_t> first_fall(const double* t, std::size_t n);

// numpy.searchsorted(t, x, side="left") for ascending t: the number of
// elements ordered before x, NaN ordered after every number.
std::size_t search_left(const double* t, std::size_t n, double x);

// The first index at or after `from` where a[i] > thr, if any.
std::optional<std::size_t> first_above(const double* a, std::size_t n, std::size_t from, double thr);

// The temperature confirmation of a candidate end: the anchor index
// i = search_left(t, t_candidate); the plateau, the 10th percentile of
// signal[0 .. i] (as far as the signal reaches; ns >= 1); the first index
// at or after the anchor where the signal exceeds plateau + rise.  index is
// empty when the signal never does.
struct Confirmation {
    double plateau = 0.0;
    std::optional<std::size_t> index;
};
Confirmation confirm(const double* t, std::size_t nt, const double* signal, std::size_t ns, double t_candidate,
                     double rise);

// Confidence-weighted mean of end times, each weight max(confidence, 1e-9)
// (NaN passes unchanged); the largest weight; the population deviation of
// the times (0 for one time).  n >= 1.
struct Fusion {
    double t = 0.0;
    double confidence = 0.0;
    double spread = 0.0;
};
Fusion fuse(const std::vector<double>& times, const std::vector<double>& confidences);

}  // namespace velanor::endpoint
