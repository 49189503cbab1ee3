// Moist-air properties and comfort indices (see psychrometrics.hpp).
#include "psychrometrics.hpp"

#include <cmath>

#include "velanor/constants.hpp"

namespace velanor::psychrometrics {

double saturation_pressure(double t_c) {
    const double T = t_c + constants::kKelvin;
    if (t_c < 0.0) {
        // ASHRAE Fundamentals 2017, ch. 1, eq. 5 (over ice, -100 to 0 °C).
        constexpr double C1 = -5.6745359e+03, C2 = 6.3925247e+00, C3 = -9.6778430e-03, C4 = 6.2215701e-07,
                         C5 = 2.0747825e-09, C6 = -9.4840240e-13, C7 = 4.1635019e+00;
        return std::exp(C1 / T + C2 + C3 * T + C4 * T * T + C5 * T * T * T + C6 * T * T * T * T + C7 * std::log(T));
    }
    // Eq. 6 (over liquid water, 0 to 200 °C).
    constexpr double C8 = -5.8002206e+03, C9 = 1.3914993e+00, C10 = -4.8640239e-02, C11 = 4.1764768e-05,
                     C12 = -1.4452093e-08, C13 = 6.5459673e+00;
    return std::exp(C8 / T + C9 + C10 * T + C11 * T * T + C12 * T * T * T + C13 * std::log(T));
}

double humidity_ratio(double p_w, double p) {
    // 0.621945 = M_water / M_dry_air (ASHRAE Fundamentals 2017, ch. 1, eq. 20).
    return 0.621945 * p_w / (p - p_w);
}

double moist_air_enthalpy(double t_c, double w) {
    // Dry air 1.006 kJ/(kg·K); water vapour 2501 kJ/kg at 0 °C plus 1.86 kJ/(kg·K) (eq. 30).
    return 1.006 * t_c + w * (2501.0 + 1.86 * t_c);
}

Comfort pmv_ppd(double ta, double tr, double var, double rh, double met, double clo) {
    // EN ISO 7730:2005 equations (1) to (5); the standard writes 273 for the
    // kelvin offset and 3.96e-8 = 0.95 x 0.72 x 5.67e-8 for the radiative
    // exchange of a clothed body, and so does this code.
    constexpr double kOffset = 273.0;
    const double icl = 0.155 * clo;        // m²·K/W
    const double m = met * 58.15;          // W/m²
    const double mw = m;                   // no external work
    // Water vapour partial pressure, Pa (Annex D: 10 x RH% x exp(16.6536 - 4030.183 / (ta + 235)) ).
    const double pa = rh * 1000.0 * std::exp(16.6536 - 4030.183 / (ta + 235.0));
    const double fcl = icl <= 0.078 ? 1.0 + 1.29 * icl : 1.05 + 0.645 * icl;
    const double hc_forced = 12.1 * std::sqrt(var);
    const double taa = ta + kOffset;
    const double tra = tr + kOffset;

    // Clothing surface temperature (eq. 2) by the damped fixed point of Annex D,
    // in units of 100 K: xn = (p5 + p4 hc - p2 x^4) / (100 + p3 hc).
    const double p1 = icl * fcl;
    const double p2 = p1 * 3.96;
    const double p3 = p1 * 100.0;
    const double p4 = p1 * taa;
    const double p5 = 308.7 - 0.028 * mw + p2 * std::pow(tra / 100.0, 4.0);
    const double tcla = taa + (35.5 - ta) / (3.5 * icl + 0.1);
    double xn = tcla / 100.0;
    double xf = tcla / 50.0;
    double hc = hc_forced;
    Comfort out;
    constexpr double kTolerance = 0.00015;
    constexpr int kMaxIterations = 150;
    while (std::fabs(xn - xf) > kTolerance) {
        if (out.iterations >= kMaxIterations || !std::isfinite(xn)) return out;  // converged stays false
        xf = (xf + xn) / 2.0;
        const double hc_natural = 2.38 * std::pow(std::fabs(100.0 * xf - taa), 0.25);
        hc = hc_forced > hc_natural ? hc_forced : hc_natural;
        xn = (p5 + p4 * hc - p2 * std::pow(xf, 4.0)) / (100.0 + p3 * hc);
        ++out.iterations;
    }
    const double tcl = 100.0 * xn - kOffset;

    // Heat losses, W/m² (eq. 1): skin diffusion, sweating, latent and dry
    // respiration, radiation and convection.
    const double hl1 = 3.05e-3 * (5733.0 - 6.99 * mw - pa);
    const double hl2 = mw > 58.15 ? 0.42 * (mw - 58.15) : 0.0;
    const double hl3 = 1.7e-5 * m * (5867.0 - pa);
    const double hl4 = 0.0014 * m * (34.0 - ta);
    const double hl5 = 3.96 * fcl * (std::pow(xn, 4.0) - std::pow(tra / 100.0, 4.0));
    const double hl6 = fcl * hc * (tcl - ta);
    const double ts = 0.303 * std::exp(-0.036 * m) + 0.028;
    out.pmv = ts * (mw - hl1 - hl2 - hl3 - hl4 - hl5 - hl6);
    out.ppd = 100.0 - 95.0 * std::exp(-0.03353 * std::pow(out.pmv, 4.0) - 0.2179 * std::pow(out.pmv, 2.0));
    out.t_clothing_c = tcl;
    out.converged = std::isfinite(out.pmv);
    return out;
}

}  // namespace velanor::psychrometrics
