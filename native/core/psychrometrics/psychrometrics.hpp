// Moist-air properties (ASHRAE Handbook—Fundamentals 2017, chapter 1
// "Psychrometrics", SI equations) and Fanger's comfort indices PMV/PPD
// (EN ISO 7730:2005, clause 4 and Annex D).  Plain numerics, free of binding
// types; the binding checks the ranges before calling.
#pragma once

namespace velanor::psychrometrics {

// Standard atmosphere at sea level, Pa (ASHRAE Fundamentals ch. 1, eq. 3 at Z = 0).
inline constexpr double kStandardPressurePa = 101325.0;
// Range of the Hyland-Wexler saturation equations, °C (over ice below 0 °C,
// over liquid water from 0 °C).
inline constexpr double kSaturationMinC = -100.0;
inline constexpr double kSaturationMaxC = 200.0;

// Saturation pressure of water vapour, Pa, at t_c in °C: over ice for
// t_c < 0 (eq. 5), over liquid water for t_c >= 0 (eq. 6).
double saturation_pressure(double t_c);

// Humidity ratio, kg water per kg dry air, of moist air at total pressure p
// (Pa) holding water vapour at partial pressure p_w (Pa): 0.621945 p_w / (p - p_w) (eq. 20).
double humidity_ratio(double p_w, double p);

// Specific enthalpy of moist air, kJ per kg dry air: 1.006 t + W (2501 + 1.86 t) (eq. 30).
double moist_air_enthalpy(double t_c, double w);

struct Comfort {
    double pmv = 0.0;  // predicted mean vote
    double ppd = 0.0;  // predicted percentage of dissatisfied, %
    double t_clothing_c = 0.0;
    int iterations = 0;
    bool converged = false;
};

// PMV and PPD of ISO 7730 for air temperature ta and mean radiant temperature
// tr (°C), relative air velocity var (m/s), relative humidity rh as a
// fraction (0-1), metabolic rate met (met, 1 met = 58.15 W/m²) and clothing
// insulation clo (clo, 1 clo = 0.155 m²·K/W), no external work.  The water
// vapour pressure is the standard's own fit over liquid water.  The clothing
// surface temperature is found by the damped fixed-point iteration of the
// standard's Annex D program (tolerance 1.5e-4 in T/100, at most 150 steps);
// `converged` is false when that failed.
Comfort pmv_ppd(double ta, double tr, double var, double rh, double met, double clo);

}  // namespace velanor::psychrometrics
