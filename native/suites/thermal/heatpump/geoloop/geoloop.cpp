#include "geoloop.hpp"

#include <cmath>
#include <limits>

#include "velanor/bessel.hpp"
#include "velanor/gauss_kronrod.hpp"
#include "velanor/constants.hpp"
#include "velanor/errors.hpp"
#include "velanor/numeric.hpp"

namespace velanor::geoloop {

using constants::kPi;

double py_log(double x) {
    if (x <= 0.0) throw ValueError("math domain error");
    return std::log(x);
}

BoreholeTerms borehole_terms(double borehole_radius_m, double pipe_d_out_m, double pipe_d_in_m,
                             double pipe_k_w_mk, double grout_k_w_mk, double fluid_h_w_m2k) {
    const double r_o = pipe_d_out_m / 2.0;
    const double r_i = pipe_d_in_m / 2.0;
    BoreholeTerms t;
    t.conv = py_div(1.0, 2.0 * kPi * r_i * fluid_h_w_m2k) / 2.0;
    t.wall = py_div(py_log(py_div(r_o, r_i)), 4.0 * kPi * pipe_k_w_mk);
    t.grout = py_div(py_log(py_div(borehole_radius_m, std::sqrt(2.0) * r_o)), 2.0 * kPi * grout_k_w_mk);
    t.total = t.conv + t.wall + t.grout;
    return t;
}

double line_source_x(double alpha, double time, double radius) {
    return py_div(4.0 * alpha * time, radius * radius);
}

double line_source_resistance(double x, double k) { return py_div(py_log(x) - kEulerGamma, 4.0 * kPi * k); }

double short_pulse_resistance(double k, double long_s, double short_s) {
    return py_div(py_log(py_div(long_s, short_s)), 4.0 * kPi * k);
}

double cylinder_upper_limit(double fo) { return py_max(8.0 / std::sqrt(fo), 40.0); }

namespace {

// b (J1(b)^2 + Y1(b)^2), which tends to 2/pi for large b.  Below b = 20 from
// the Bessel functions; above, from the asymptotic expansion of the modulus
// (Abramowitz and Stegun 9.2.28, mu = 4 nu^2 = 4):
//   M1^2 = 2/(pi b) [1 + sum_k (1 3 ... (2k-1))/(2 4 ... 2k)
//                         prod_{j<=k} (mu - (2j-1)^2) / (2b)^(2k)],
// whose terms fall below 1e-17 of the sum within 12 terms at b >= 20 (the
// smallest term there is near e^-40), where it matches the Bessel functions
// to the last bit or two.
double scaled_modulus(double b) {
    if (b < 20.0) {
        const double j1 = bessel::j1(b);
        const double y1 = bessel::y1(b);
        return b * (j1 * j1 + y1 * y1);
    }
    const double z2 = 4.0 * b * b;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 30; ++k) {
        const double odd = 2.0 * k - 1.0;
        term *= odd / (2.0 * k) * (4.0 - odd * odd) / z2;
        sum += term;
        if (std::fabs(term) < 1e-17 * std::fabs(sum)) break;
    }
    return 2.0 / kPi * sum;
}

}  // namespace

CylinderSource g_cs(double fo) {
    CylinderSource out;
    if (std::isnan(fo)) {
        out.value = std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    const double sqrt_fo = std::sqrt(fo);
    // By the Wronskian J1 Y0 - J0 Y1 = 2/(pi b) (Abramowitz and Stegun
    // 9.1.16) the integrand is (1 - e^(-b^2 Fo)) 2 / (pi b^3 (J1^2 + Y1^2)):
    // two Bessel functions instead of four, and no cancellation in the
    // numerator.  1 - e^(-s) is formed by expm1, exact for small s.
    auto integrand = [sqrt_fo](double b) {
        const double s = b * sqrt_fo;
        const double rise = -std::expm1(-(s * s));
        return rise * (2.0 / kPi) / (b * b * scaled_modulus(b));
    };
    const auto r = quad::integrate(integrand, 1e-9, cylinder_upper_limit(fo), 1.49e-8, 1.49e-8, 1000);
    out.value = 2.0 / kPi * r.value;
    out.abserr = 2.0 / kPi * r.abserr;
    out.intervals = r.intervals;
    out.converged = r.converged;
    return out;
}

double g_line_source(double fo) { return (py_log(4.0 * fo) - kEulerGamma) / (4.0 * kPi); }

double peak_length(double load_kw, double rb, double rg, double running_fraction, double rsp, double dt) {
    return py_div(1000.0 * load_kw * (rb + rg - (1.0 - running_fraction) * rsp), dt);
}

ThreePulseResult three_pulse(const ThreePulseInput& in) {
    ThreePulseResult r;
    const double k = in.k_ground;
    r.rga = py_div(in.g_f - in.g_1, k);
    r.rgm = py_div(in.g_1 - in.g_2, k);
    r.rgst = py_div(in.g_2, k);
    r.r_peak = in.rb + r.rgm * in.plfm + r.rgst * in.fsc;

    r.d_c = in.t_avg_c - in.t_ground + in.tp;
    r.d_h = in.t_ground - in.t_avg_h + in.tp;

    // yearly heat drawn in heating (load less compressor work) minus heat
    // rejected in cooling (load plus compressor work), spread over 8760 h
    const double c_w = in.capacity_kw * 1000.0;
    r.q_a = (c_w * (in.cop_h - 1.0) / in.cop_h * in.eflh_h_h - c_w * (in.cop_c + 1.0) / in.cop_c * in.eflh_c_h) /
            8760.0;
    r.q_cond = -in.qlc_kw * 1000.0 * (in.cop_c + 1.0) / in.cop_c;
    r.q_evap = in.qlh_kw * 1000.0 * (in.cop_h - 1.0) / in.cop_h;

    // Python's max(x, 0.0): x unless 0.0 is greater (a NaN stays)
    r.cooling_length = py_max(-(r.q_a * r.rga + r.q_cond * r.r_peak) / r.d_c, 0.0);
    r.heating_length = py_max((r.q_a * r.rga + r.q_evap * r.r_peak) / r.d_h, 0.0);
    return r;
}

}  // namespace velanor::geoloop
