// Adaptive Gauss-Kronrod quadrature of a smooth function on a finite
// interval, free of binding types.
//
// The scheme is QUADPACK's QAG with the 21-point Kronrod rule (Piessens, de
// Doncker-Kapenga, Ueberhuber and Kahaner, "QUADPACK", Springer 1983,
// routines QK21 and QAGE): integrate [a, b] with the 10-point Gauss rule and
// its 21-point Kronrod extension, take QUADPACK's error estimate from their
// difference, then bisect the subinterval with the largest error estimate
// until the summed estimate meets max(epsabs, epsrel |I|) or the
// subinterval limit is reached.  It is the routine SciPy's integrate.quad
// runs for a finite interval, less the epsilon-algorithm extrapolation of
// QAGS, which only pays off for integrable end-point singularities; for a
// smooth integrand both return the integral within the requested tolerance.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velanor::quad {

struct GKResult {
    double value = 0.0;
    double abserr = 0.0;
    int intervals = 0;
    // false when the subinterval limit was reached, or a subinterval became
    // too short to split, before the tolerance was met (value is then the
    // best estimate, as QUADPACK returns it with ier = 1 or 3)
    bool converged = true;
};

namespace detail {

// Nodes of the 21-point Kronrod rule on [-1, 1] (the odd entries are the
// 10-point Gauss nodes) and the weights of both rules.
inline constexpr double kXgk[11] = {
    0.995657163025808080735527280689003, 0.973906528517171720077964012084452,
    0.930157491355708226001207180059508, 0.865063366688984510732096688423493,
    0.780817726586416897063717578345042, 0.679409568299024406234327365114874,
    0.562757134668604683339000099272694, 0.433395394129247190799265943165784,
    0.294392862701460198131126603103866, 0.148874338981631210884826001129720,
    0.000000000000000000000000000000000};
inline constexpr double kWgk[11] = {
    0.011694638867371874278064396062192, 0.032558162307964727478818972459390,
    0.054755896574351996031381300244580, 0.075039674810919952767043140916190,
    0.093125454583697605535065465083366, 0.109387158802297641899210590325805,
    0.123491976262065851077208929008760, 0.134709217311473325928054001771707,
    0.142775938577060080797094273138717, 0.147739104901338491374841515972068,
    0.149445554002916905664936468389821};
inline constexpr double kWg[5] = {0.066671344308688137593568809893332, 0.149451349150580593145776339657697,
                                  0.219086362515982043995534934228163, 0.269266719309996355091226921569469,
                                  0.295524224714752870173892994651338};

struct Segment {
    double a, b, value, err;
};

// QK21 on [a, b]: the Kronrod value and QUADPACK's error estimate.
template <class F>
Segment qk21(F& f, double a, double b) {
    constexpr double epmach = std::numeric_limits<double>::epsilon();
    constexpr double uflow = std::numeric_limits<double>::min();
    const double centr = 0.5 * (a + b);
    const double hlgth = 0.5 * (b - a);
    const double dhlgth = std::fabs(hlgth);

    double fv1[10], fv2[10];
    const double fc = f(centr);
    double resg = 0.0;
    double resk = kWgk[10] * fc;
    double resabs = std::fabs(resk);
    for (int j = 0; j < 5; ++j) {  // Gauss nodes
        const int jtw = 2 * j + 1;
        const double absc = hlgth * kXgk[jtw];
        const double f1 = f(centr - absc), f2 = f(centr + absc);
        fv1[jtw] = f1;
        fv2[jtw] = f2;
        resg += kWg[j] * (f1 + f2);
        resk += kWgk[jtw] * (f1 + f2);
        resabs += kWgk[jtw] * (std::fabs(f1) + std::fabs(f2));
    }
    for (int j = 0; j < 5; ++j) {  // Kronrod-only nodes
        const int jtwm1 = 2 * j;
        const double absc = hlgth * kXgk[jtwm1];
        const double f1 = f(centr - absc), f2 = f(centr + absc);
        fv1[jtwm1] = f1;
        fv2[jtwm1] = f2;
        resk += kWgk[jtwm1] * (f1 + f2);
        resabs += kWgk[jtwm1] * (std::fabs(f1) + std::fabs(f2));
    }
    const double reskh = resk * 0.5;
    double resasc = kWgk[10] * std::fabs(fc - reskh);
    for (int j = 0; j < 10; ++j) resasc += kWgk[j] * (std::fabs(fv1[j] - reskh) + std::fabs(fv2[j] - reskh));

    const double result = resk * hlgth;
    resabs *= dhlgth;
    resasc *= dhlgth;
    double abserr = std::fabs((resk - resg) * hlgth);
    if (resasc != 0.0 && abserr != 0.0) abserr = resasc * std::min(1.0, std::pow(200.0 * abserr / resasc, 1.5));
    if (resabs > uflow / (50.0 * epmach)) abserr = std::max(epmach * 50.0 * resabs, abserr);
    return {a, b, result, abserr};
}

}  // namespace detail

// The integral of f over [a, b] (a < b, both finite).  f is called with the
// abscissae only; its exceptions pass through.  At most `limit` subintervals.
template <class F>
GKResult integrate(F&& f, double a, double b, double epsabs, double epsrel, int limit) {
    constexpr double epmach = std::numeric_limits<double>::epsilon();
    constexpr double uflow = std::numeric_limits<double>::min();
    std::vector<detail::Segment> segments;
    segments.reserve(static_cast<std::size_t>(std::max(limit, 1)));
    segments.push_back(detail::qk21(f, a, b));

    GKResult out;
    double area = segments[0].value;
    double errsum = segments[0].err;
    out.intervals = 1;
    auto done = [&] { return errsum <= std::max(epsabs, epsrel * std::fabs(area)); };
    while (!done()) {
        if (out.intervals >= limit) {
            out.converged = false;
            break;
        }
        // the subinterval with the largest error estimate
        auto worst = std::max_element(segments.begin(), segments.end(),
                                      [](const detail::Segment& x, const detail::Segment& y) { return x.err < y.err; });
        const double a1 = worst->a, b2 = worst->b;
        const double mid = 0.5 * (a1 + b2);
        // too short to split further (QUADPACK's test for ier = 3)
        if (std::max(std::fabs(a1), std::fabs(b2)) <= (1.0 + 100.0 * epmach) * (std::fabs(mid) + 1000.0 * uflow)) {
            out.converged = false;
            break;
        }
        const detail::Segment left = detail::qk21(f, a1, mid);
        const detail::Segment right = detail::qk21(f, mid, b2);
        area += left.value + right.value - worst->value;
        errsum += left.err + right.err - worst->err;
        *worst = left;
        segments.push_back(right);
        ++out.intervals;
    }
    // the final sums formed afresh, free of the running updates' rounding
    double value = 0.0, err = 0.0;
    for (const auto& p : segments) {
        value += p.value;
        err += p.err;
    }
    out.value = value;
    out.abserr = err;
    return out;
}

}  // namespace velanor::quad
