/*
 * Finds a zero of a scalar function between two points of opposite sign with Brent's method,
 * falling back to bisection whenever a faster step looks unreliable. Sign errors, NaN values and
 * exhausted iterations come back as a status in the result, while an exception thrown by f itself
 * passes through to the caller.
 */
#include "velanor/roots.hpp"

#include <algorithm>
#include <cmath>

namespace velanor::roots {

namespace {

struct NanStop {
    double x;
};

}  // namespace

BrentResult brentq(const std::function<double(double)>& f, double a, double b, const BrentOptions& options) {
    BrentResult r;
    auto eval = [&](double x) {
        const double v = f(x);
        ++r.function_calls;
        if (std::isnan(v)) throw NanStop{x};
        return v;
    };
    const double xtol = options.xtol, rtol = options.rtol;
    try {
        double xpre = a, xcur = b;
        double xblk = 0.0, fblk = 0.0, spre = 0.0, scur = 0.0;
        double fpre = eval(xpre);
        double fcur = eval(xcur);
        // Zero endpoints must be handled before the sign test: with f(a) = 0.0 and f(b) = 3 the
        // sign bits agree, and a valid root would be rejected.
        if (fpre == 0.0) {
            r.root = xpre;
            return r;
        }
        if (fcur == 0.0) {
            r.root = xcur;
            return r;
        }
        if (std::signbit(fpre) == std::signbit(fcur)) {
            r.status = BrentStatus::SignError;
            return r;
        }
        for (int i = 0; i < options.maxiter; ++i) {
            ++r.iterations;
            // xblk is the end of the bracket opposite xcur. The first pass enters here, so the
            // initial zeros are never used as a point.
            if (fpre != 0.0 && fcur != 0.0 && std::signbit(fpre) != std::signbit(fcur)) {
                xblk = xpre;
                fblk = fpre;
                spre = scur = xcur - xpre;
            }
            // Keeps the smaller residual at xcur; xpre then equals xblk, which selects the secant
            // formula below.
            if (std::fabs(fblk) < std::fabs(fcur)) {
                xpre = xcur;
                xcur = xblk;
                xblk = xpre;
                fpre = fcur;
                fcur = fblk;
                fblk = fpre;
            }
            // With xtol = 1e-6 and rtol = 0, delta is 5e-7, so the search stops once the bracket
            // is narrower than 1e-6.
            const double delta = (xtol + rtol * std::fabs(xcur)) / 2;
            const double sbis = (xblk - xcur) / 2;
            if (fcur == 0.0 || std::fabs(sbis) < delta) {
                r.root = xcur;
                return r;
            }
            if (std::fabs(spre) > delta && std::fabs(fcur) < std::fabs(fpre)) {
                double stry;
                if (xpre == xblk) {
                    // interpolate
                    stry = -fcur * (xcur - xpre) / (fcur - fpre);
                } else {
                    // extrapolate
                    const double dpre = (fpre - fcur) / (xpre - xcur);
                    const double dblk = (fblk - fcur) / (xblk - xcur);
                    stry = -fcur * (fblk * dblk - fpre * dpre) / (dblk * dpre * (fblk - fpre));
                }
                // With spre = 0.4, sbis = 0.1 and negligible delta, the step must stay below 0.15
                // in a bracket 0.2 wide.
                if (2 * std::fabs(stry) < std::min(std::fabs(spre), 3 * std::fabs(sbis) - delta)) {
                    // good short step
                    spre = scur;
                    scur = stry;
                } else {
                    spre = sbis;
                    scur = sbis;
                }
            } else {
                spre = sbis;
                scur = sbis;
            }
            xpre = xcur;
            fpre = fcur;
            // Moves at least delta, towards xblk, so tiny steps cannot stall the search.
            if (std::fabs(scur) > delta) xcur += scur;
            else xcur += (sbis > 0 ? delta : -delta);
            fcur = eval(xcur);
        }
        r.root = xcur;
        r.status = BrentStatus::NotConverged;
    } catch (const NanStop& stop) {
        r.status = BrentStatus::NanValue;
        r.nan_at = stop.x;
        r.root = stop.x;
    }
    return r;
}

}  // namespace velanor::roots
