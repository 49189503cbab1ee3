// velanor.core.psychrometrics: moist-air properties and comfort indices for
// the building suite (ASHRAE Handbook—Fundamentals 2017 ch. 1; EN ISO 7730).
// Scalar functions, cheap enough to be called once per hour of a year.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "psychrometrics.hpp"
#include "velanor/constants.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace ps = velanor::psychrometrics;

namespace {

// Turns a Python argument into a double and refuses NaN and infinities under the argument's name.
// The range tests in the callers depend on this: NaN compares false with any bound, so a test such
// as t < min || t > max would let it through to the formulas.
double finite_arg(nb::handle h, const char* name) {
    const double v = py::to_float(h, name);
    if (!std::isfinite(v)) py::raise_value(std::string(name) + " = " + py::repr(v) + " is not finite");
    return v;
}

// Adds the physical lower bound to finite_arg, for callers whose formula has no temperature range
// of its own. The comparison is strict, so absolute zero itself passes.
double temperature_arg(nb::handle h, const char* name) {
    const double t = finite_arg(h, name);
    if (t < -velanor::constants::kKelvin)
        py::raise_value(std::string(name) + " = " + py::repr(t) + " is below absolute zero (-273.15 °C)");
    return t;
}

// Both bounds are inclusive. The check has to happen here because saturation_pressure tests no
// range: it picks the ice or the liquid equation by the sign of t_c and would silently extrapolate
// beyond -100 or 200 °C.
double saturated_vapor_pressure(nb::handle t_c) {
    const double t = finite_arg(t_c, "t_c");
    if (t < ps::kSaturationMinC || t > ps::kSaturationMaxC)
        py::raise_value("t_c = " + py::repr(t) + " is outside -100 to 200 °C (range of the saturation equations)");
    return ps::saturation_pressure(t);
}

double mixing_ratio(nb::handle p_w_pa, nb::handle p_atm_pa) {
    const double pw = finite_arg(p_w_pa, "p_w_pa");
    const double p = finite_arg(p_atm_pa, "p_atm_pa");
    if (p <= 0.0) py::raise_value("p_atm_pa = " + py::repr(p) + " <= 0");
    if (pw < 0.0) py::raise_value("p_w_pa = " + py::repr(pw) + " < 0");
    if (pw >= p)
        py::raise_value("p_w_pa = " + py::repr(pw) + " >= p_atm_pa = " + py::repr(p) + " (no dry air left)");
    // Comes after the hard limits, so that an impossible pressure is reported by its specific
    // message first.
    velanor::plausible::check("air_pressure_pa", "p_atm_pa", p);  // kPa or hPa for Pa
    return ps::humidity_ratio(pw, p);
}

// The ratio w is kg per kg, not g per kg. At 20 °C and w = 0.01 the result is 20.12 + 0.01 x (2501
// + 37.2), about 45.5 kJ per kg dry air.
double enthalpy(nb::handle t_c, nb::handle w) {
    const double t = temperature_arg(t_c, "t_c");
    const double ratio = finite_arg(w, "w");
    if (ratio < 0.0) py::raise_value("w = " + py::repr(ratio) + " < 0");
    return ps::moist_air_enthalpy(t, ratio);
}

// Checks the arguments, runs the model, turns a failed solution into a ValueError and only then
// tests for mistaken units. The clothing temperature and the iteration count in the Comfort result
// are not passed on to Python.
nb::dict pmv_ppd(nb::handle t_air_c, nb::handle t_radiant_c, nb::handle air_speed_m_s, nb::handle rh, nb::handle met,
                 nb::handle clo) {
    const double ta = temperature_arg(t_air_c, "t_air_c");
    const double tr = temperature_arg(t_radiant_c, "t_radiant_c");
    const double v = finite_arg(air_speed_m_s, "air_speed_m_s");
    const double phi = finite_arg(rh, "rh");
    const double m = finite_arg(met, "met");
    const double c = finite_arg(clo, "clo");
    // The six conversions above come before these range tests, so a non-finite clo is reported
    // ahead of a negative air speed. A negative speed must stop here because the model takes its
    // square root, which would be NaN.
    if (v < 0.0) py::raise_value("air_speed_m_s = " + py::repr(v) + " < 0");
    // A humidity given as 50 is refused instead of being taken as fifty times saturation.
    if (phi < 0.0 || phi > 1.0)
        py::raise_value("rh = " + py::repr(phi) + " is outside 0 to 1 (a fraction, not a percentage)");
    if (m <= 0.0) py::raise_value("met = " + py::repr(m) + " <= 0");
    // Zero is a valid value, the unclothed body: the insulation terms of the iteration vanish and
    // the surface temperature follows from the metabolic rate alone, about 34.1 °C at 1 met.
    if (c < 0.0) py::raise_value("clo = " + py::repr(c) + " < 0");
    // The six arguments are plain doubles, so a swapped pair would compile without complaint; keep
    // the order of the declaration in psychrometrics.hpp.
    const ps::Comfort r = ps::pmv_ppd(ta, tr, v, phi, m, c);
    // Must be tested before the indices are read. When the iteration gives up, pmv and ppd still
    // hold their initial 0.0, which would look like perfect comfort with nobody dissatisfied. The
    // flag is also false when the iteration ends but the vote is not finite.
    if (!r.converged)
        py::raise_value("no clothing surface temperature found for t_air_c = " + py::repr(ta) + ", t_radiant_c = " +
                        py::repr(tr) + ", met = " + py::repr(m) + ", clo = " + py::repr(c) +
                        " (far outside the comfort model's range)");
    // values in another unit (K for °C, cm/s for m/s, W/m² for met), after
    // the model's own checks; refused only: the building records that feed
    // the loads warn about unusual ones
    velanor::plausible::check("indoor_temperature_c", "t_air_c", ta, false);
    velanor::plausible::check("indoor_temperature_c", "t_radiant_c", tr, false);
    velanor::plausible::check("indoor_air_speed_m_s", "air_speed_m_s", v, false);
    velanor::plausible::check("metabolic_rate_met", "met", m, false);
    nb::dict out;
    out["pmv"] = r.pmv;
    out["ppd"] = r.ppd;
    return out;
}

}  // namespace

VELANOR_NATIVE_MODULE(psychrometrics, m) {
    py::init_module(m);
    m.doc() =
        "Moist-air properties and thermal comfort indices.\n\n"
        "saturated_vapor_pressure, mixing_ratio and enthalpy are the SI equations of the ASHRAE\n"
        "Handbook—Fundamentals (2017), chapter 1 (Psychrometrics): the Hyland-Wexler saturation\n"
        "pressure over ice below 0 °C and over liquid water above (eqs. 5 and 6), the humidity ratio\n"
        "0.621945 p_w / (p - p_w) (eq. 20) and the enthalpy 1.006 t + W (2501 + 1.86 t) (eq. 30).\n"
        "Pressures are in Pa; the default total pressure is the standard atmosphere, 101325 Pa.\n\n"
        "pmv_ppd gives Fanger's predicted mean vote and predicted percentage of dissatisfied by\n"
        "EN ISO 7730:2005 (equations 1 to 5, the clothing temperature solved as in its Annex D\n"
        "program).  The standard applies them for PMV between -2 and +2 with 0.8-4 met, 0-2 clo,\n"
        "air 10-30 °C, mean radiant 10-40 °C, air speed 0-1 m/s and vapour pressure 0-2700 Pa;\n"
        "outside that the numbers are computed but mean little.";
    // Repeats the names registered below; a function added there needs its name here as well.
    m.attr("__all__") = nb::make_tuple("saturated_vapor_pressure", "mixing_ratio", "enthalpy", "pmv_ppd");

    py::def(m,
            "def saturated_vapor_pressure(t_c: float) -> float",
            &saturated_vapor_pressure,
            "Saturation pressure of water vapour at the temperature t_c (°C, -100 to 200), Pa: over ice\n"
            "below 0 °C, over liquid water from 0 °C (ASHRAE Fundamentals 2017, ch. 1, eqs. 5 and 6).");
    // The default pressure exists only in this signature text, since the C++ function takes both
    // arguments as handles. It is written out rather than taken from kStandardPressurePa, so the
    // two have to be kept equal by hand.
    py::def(m,
            "def mixing_ratio(p_w_pa: float, p_atm_pa: float = 101325.0) -> float",
            &mixing_ratio,
            "Humidity ratio of moist air, kg water vapour per kg dry air, from the water-vapour partial\n"
            "pressure p_w_pa (Pa, 0 <= p_w_pa < p_atm_pa) at the total pressure p_atm_pa (Pa, default the\n"
            "standard atmosphere): 0.621945 p_w / (p - p_w) (ASHRAE Fundamentals 2017, ch. 1, eq. 20).");
    py::def(m,
            "def enthalpy(t_c: float, w: float) -> float",
            &enthalpy,
            "Specific enthalpy of moist air, kJ per kg dry air, at dry-bulb temperature t_c (°C) and\n"
            "humidity ratio w (kg/kg dry air, >= 0): 1.006 t + w (2501 + 1.86 t), zero for dry air at\n"
            "0 °C (ASHRAE Fundamentals 2017, ch. 1, eq. 30).");
    py::def(m,
            "def pmv_ppd(t_air_c: float, t_radiant_c: float, air_speed_m_s: float, rh: float, met: float, "
            "clo: float) -> dict[str, float]",
            &pmv_ppd,
            "Fanger's comfort indices by EN ISO 7730:2005: a new map {'pmv': predicted mean vote (-3 cold\n"
            "to +3 hot), 'ppd': predicted percentage of dissatisfied, %}.\n"
            "t_air_c, t_radiant_c: air and mean radiant temperature, °C; air_speed_m_s: relative air\n"
            "velocity, m/s (>= 0); rh: relative humidity as a fraction, 0 to 1 (the standard's tables\n"
            "give it in %: 50 % is 0.5); met: metabolic rate, met (> 0; 1 met = 58.15 W/m²); clo:\n"
            "clothing insulation, clo (>= 0; 1 clo = 0.155 m²·K/W).  No external work.  ValueError when\n"
            "an argument is not finite or out of its range, or when the clothing temperature has no\n"
            "solution (inputs far outside the model's range).");
}
