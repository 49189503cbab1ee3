#include "velanor/bessel.hpp"

#include <cmath>
#include <limits>

#include "velanor/constants.hpp"

namespace velanor::bessel {

namespace {

constexpr double kPi = constants::kPi;
constexpr double kEulerGamma = 0.57721566490153286061;
constexpr double kSeriesLimit = 2.0;
constexpr double kAsymptoticFrom = 20.0;

struct Pair {
    double j, y;
};

// Ascending series, 0 < x <= 2: terms (x^2/4)^k / (k! (k+n)!) only fall.
Pair series(double x, int order) {
    const double q = -0.25 * x * x;  // -(x/2)^2
    const double log_term = std::log(0.5 * x) + kEulerGamma;
    double term = 1.0;  // (-x^2/4)^k / (k! (k+n)!), times (x/2)^n for n = 1
    if (order == 1) term = 0.5 * x;
    double j = term, s = 0.0;
    // H_k and H_k + H_{k+1} (harmonic numbers), as psi(k+1) + gamma
    double h = 0.0;
    if (order == 1) s = term * 1.0;  // k = 0: H_0 + H_1 = 1
    for (int k = 1; k < 40; ++k) {
        term *= q / (static_cast<double>(k) * (k + order));
        h += 1.0 / k;
        j += term;
        const double weight = order == 0 ? h : 2.0 * h + 1.0 / (k + 1);
        s += weight * term;
        if (std::fabs(term) < 1e-18 * std::fabs(j)) break;
    }
    if (order == 0) return {j, 2.0 / kPi * (log_term * j - s)};
    // Y1 = -2/(pi x) + (2/pi)(ln(x/2) + gamma) J1 - (1/pi) sum (H_k + H_{k+1}) t_k
    return {j, -2.0 / (kPi * x) + 2.0 / kPi * log_term * j - s / kPi};
}

// Miller's backward recurrence, 2 < x < 20: all four values at once.
struct Four {
    double j0, j1, y0, y1;
};

Four miller(double x) {
    constexpr int kTop = 100;  // even; J_100(x) < 1e-70 for x < 20
    double j[kTop + 2];
    j[kTop + 1] = 0.0;
    j[kTop] = 1e-30;  // unnormalised; the values grow by < 1e90 down to j_0
    for (int n = kTop; n >= 1; --n) j[n - 1] = 2.0 * n / x * j[n] - j[n + 1];
    double norm = j[0], s0 = 0.0, s1 = 0.0;
    for (int k = 1; 2 * k <= kTop; ++k) {
        const double sign = (k % 2 == 0) ? 1.0 : -1.0;
        norm += 2.0 * j[2 * k];
        s0 += sign * j[2 * k] / k;
        s1 += sign * (j[2 * k - 1] - j[2 * k + 1]) / k;
    }
    const double J0 = j[0] / norm, J1 = j[1] / norm;
    const double log_term = std::log(0.5 * x) + kEulerGamma;
    // Neumann: Y0 = (2/pi) (ln(x/2) + gamma) J0 - (4/pi) sum (-1)^k J_2k / k;
    // its derivative gives Y1 = -Y0'.
    const double Y0 = 2.0 / kPi * log_term * J0 - 4.0 / kPi * (s0 / norm);
    const double Y1 = 2.0 / kPi * (log_term * J1 - J0 / x) + 2.0 / kPi * (s1 / norm);
    return {J0, J1, Y0, Y1};
}

// Hankel's expansions, x >= 20: P and Q of order 0 or 1.
Pair asymptotic(double x, int order) {
    const double mu = 4.0 * order * order;
    double a = 1.0, P = 1.0, Q = 0.0, last = 1.0;
    const double inv8x = 1.0 / (8.0 * x);
    for (int k = 1; k < 60; ++k) {
        const double odd = 2.0 * k - 1.0;
        const double next = a * (mu - odd * odd) * inv8x / k;  // a_k / x^k
        if (std::fabs(next) > last) break;  // the series turned: stop at its smallest term
        a = next;
        last = std::fabs(a);
        // k odd: into Q with sign (-1)^((k-1)/2); k even: into P with sign (-1)^(k/2)
        if (k % 2 == 1) Q += ((k / 2) % 2 == 0 ? a : -a);
        else P += ((k / 2) % 2 == 0 ? a : -a);
        if (last < 1e-18) break;
    }
    // cos and sin of x - (2 order + 1) pi / 4 without forming the phase
    const double c = std::cos(x), s = std::sin(x);
    const double r = std::sqrt(0.5);
    const double cos_chi = order == 0 ? r * (c + s) : r * (s - c);
    const double sin_chi = order == 0 ? r * (s - c) : -r * (s + c);
    const double amp = std::sqrt(2.0 / (kPi * x));
    return {amp * (P * cos_chi - Q * sin_chi), amp * (P * sin_chi + Q * cos_chi)};
}

Pair both(double x, int order) {
    if (x <= kSeriesLimit) return series(x, order);
    if (x < kAsymptoticFrom) {
        const Four f = miller(x);
        return order == 0 ? Pair{f.j0, f.y0} : Pair{f.j1, f.y1};
    }
    if (std::isinf(x)) return {0.0, 0.0};
    return asymptotic(x, order);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

double j0(double x) {
    if (std::isnan(x)) return x;
    x = std::fabs(x);
    if (x == 0.0) return 1.0;
    return both(x, 0).j;
}

double j1(double x) {
    if (std::isnan(x)) return x;
    if (x == 0.0) return x;
    const double v = both(std::fabs(x), 1).j;
    return x < 0.0 ? -v : v;
}

double y0(double x) {
    if (std::isnan(x)) return x;
    if (x < 0.0) return kNaN;
    if (x == 0.0) return -kInf;
    return both(x, 0).y;
}

double y1(double x) {
    if (std::isnan(x)) return x;
    if (x < 0.0) return kNaN;
    if (x == 0.0) return -kInf;
    return both(x, 1).y;
}

}  // namespace velanor::bessel
