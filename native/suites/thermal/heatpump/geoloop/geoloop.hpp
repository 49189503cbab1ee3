// Vertical ground heat exchangers: borehole and ground thermal resistances,
// the cylindrical-source G-factor, and the arithmetic of the peak-load and
// three-pulse bore lengths.  Free of binding types; the argument checks with
// their messages live in bind.cpp.
//
// Units: conductivities W/(m K), diffusivity m²/s (m²/day in the three-pulse
// form), lengths m, film coefficient W/(m² K), times s (days in the
// three-pulse form), loads W, resistances per metre of bore m K/W.
//
// Arithmetic keeps Python's float rules where they differ from IEEE: a zero
// divisor throws ZeroDivisionError("float division by zero") and the
// logarithm of a number <= 0 throws ValueError("math domain error"), as
// math.log does; NaN passes through.
#pragma once

namespace velanor::geoloop {

// Euler's constant gamma.
inline constexpr double kEulerGamma = 0.5772156649015329;
// e^gamma: the infinite-line-source resistance (ln x - gamma) / (4 pi k) is
// zero at x = 4 alpha t / r_b^2 = e^gamma and negative below it.
inline constexpr double kLineSourceMinX = 1.7810724179901979;

// math.log(x): ValueError("math domain error") for x <= 0.
double py_log(double x);

// ---------------------------------------------------------------- borehole

// Thermal resistance of a borehole with one U-tube (two legs in parallel):
// inside film and pipe wall of one leg halved, and the grout as an annulus
// from one equivalent pipe of radius sqrt(2) r_o to the bore wall (an upper
// bound; the equivalent-diameter idea of Gu and O'Neal, 1998, with the
// Claesson-Hellstrom line-source shape factors giving lower values).  The
// three terms in m K/W and their sum taken in that order.
struct BoreholeTerms {
    double conv = 0.0;
    double wall = 0.0;
    double grout = 0.0;
    double total = 0.0;
};
BoreholeTerms borehole_terms(double borehole_radius_m, double pipe_d_out_m, double pipe_d_in_m,
                             double pipe_k_w_mk, double grout_k_w_mk, double fluid_h_w_m2k);

// ---------------------------------------------------------------- ground

// x = 4 alpha t / r_b^2, the argument of the line-source asymptote.
double line_source_x(double alpha, double time, double radius);
// Long-time infinite-line-source ground resistance (Ingersoll and Plass,
// 1948): (ln x - gamma) / (4 pi k), m K/W.
double line_source_resistance(double x, double k);
// Extra resistance of a short pulse over a long one in the line-source form:
// ln(t_long / t_short) / (4 pi k), m K/W.
double short_pulse_resistance(double k, double long_s, double short_s);

// ---------------------------------------------------------------- cylinder source

// Upper limit of the cylinder-source integral: max(8 / sqrt(Fo), 40).
double cylinder_upper_limit(double fo);

// The Carslaw-Jaeger constant-flux cylinder function at the cylinder's own
// surface (Carslaw and Jaeger, "Conduction of Heat in Solids", 2nd ed. 1959,
// sec. 13.7; Ingersoll, Zobel and Ingersoll, "Heat Conduction with
// Engineering, Geological, and Other Applications", 1954):
//   G_cs(Fo) = (2/pi) int_{1e-9}^{max(8/sqrt(Fo), 40)} (1 - e^(-b^2 Fo))
//              (Y0 J1 - J0 Y1) / (b^2 (J1^2 + Y1^2)) db,
// by adaptive Gauss-Kronrod quadrature (absolute and relative tolerance
// 1.49e-8, at most 1000 subintervals).  The surface temperature rise of a
// cylinder of radius r giving off q' W/m into ground of conductivity k is
// q' G_cs / (2 pi k) after the time Fo r^2 / alpha.  Fo > 0 (the caller
// checks); a NaN Fo gives NaN.
struct CylinderSource {
    double value = 0.0;
    double abserr = 0.0;
    int intervals = 0;
    bool converged = true;
};
CylinderSource g_cs(double fo);

// The G-factor of the ground resistance R_g = G / k (the dimensionless
// temperature response of the tabulated cylindrical-source method):
// the line-source asymptote (ln(4 Fo) - gamma) / (4 pi) from Fo = 100 on,
// G_cs(Fo) / (2 pi) below.
double g_line_source(double fo);

// ---------------------------------------------------------------- bore lengths

// Bore length for one peak load of the peak-load method, m.  The peak is
// superposed on the design pulse: the mean load f q acts over the whole
// design pulse (resistance R_g) and the excess (1 - f) q over the short
// pulse only (resistance R_g - R_sp), so
//   L = 1000 load_kw (R_b + R_g - (1 - f) R_sp) / dT.
// A shorter peak (larger R_sp) therefore needs a shorter bore, and f = 1
// (the peak lasting the whole design pulse) leaves R_b + R_g.
double peak_length(double load_kw, double rb, double rg, double running_fraction, double rsp, double dt);

// The three-pulse length (ASHRAE Handbook, HVAC Applications, ch. Geothermal
// Energy): loads in kW, temperatures in °C, k in W/(m K), Fourier numbers
// and G-factors as the caller formed them.  Heat drawn from the ground is
// positive.
struct ThreePulseInput {
    double qlc_kw, qlh_kw, cop_c, cop_h, plfm, eflh_c_h, eflh_h_h, k_ground;
    double t_ground, t_avg_c, t_avg_h, fsc, rb, capacity_kw, tp;
    double g_f, g_1, g_2;
};
struct ThreePulseResult {
    double rga, rgm, rgst, r_peak;   // m K/W
    double q_a, q_cond, q_evap;      // W, signed (drawn from the ground > 0)
    double d_c, d_h;                 // driving potentials, K
    double cooling_length, heating_length;  // m, clamped at 0 from below
};
ThreePulseResult three_pulse(const ThreePulseInput& in);

}  // namespace velanor::geoloop
