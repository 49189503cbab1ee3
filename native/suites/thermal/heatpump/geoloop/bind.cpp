// velanor.suites.thermal.heatpump.geoloop: sizing of vertical ground-source
// borefields.
//
// Two sizing methods share the module's thermal resistances:
//   geoloop_sizing(GeoloopInput)  the peak-load method (the form of GB 50366,
//                                 Appendix B, in SI units) on a validated record;
//   borefield_length(**kw)        the three-pulse method of the ASHRAE
//                                 Handbook (HVAC Applications, ch. Geothermal
//                                 Energy) on keyword arguments.
// The resistance functions are public too.  The numbers are computed in
// geoloop.cpp; this file converts arguments, runs the checks with their
// messages, builds the two pydantic records and reads the data tables.
//
// The module's functions call one another through the module namespace, as
// a Python module's globals are looked up at call time: geoloop_sizing calls
// borehole_resistance, ground_resistance_ils and short_pulse_resistance,
// borefield_length and ground_resistance_cs call g_factor, and g_factor calls
// _g_cs.  While a name still holds the module's own function the call stays
// in C++; a caller who puts another callable in its place gets it called
// (by position) instead.  The loader functions and the record classes are
// looked up the same way.
#include <nanobind/nanobind.h>

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "geoloop.hpp"
#include "velanor/constants.hpp"
#include "velanor/errors.hpp"
#include "velanor/names.hpp"
#include "velanor/numeric.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace gl = velanor::geoloop;

namespace {

// make_class writes this path into both record classes as __module__, and geoloop_sizing hands the
// same path, spelled out with GeoloopInput, to check_record. A rename of the module has to reach
// both places.
const char* const kModuleName = "velanor.suites.thermal.heatpump.geoloop";
const char* const kLoader = "velanor.data.thermal_data_loader";
// Read twice at import. The copy in _ENG supplies the defaults of GeoloopInput, while the copy in
// _GSHP_ENG is looked up by borefield_length at call time for the borehole resistance and bore
// diameter.
const char* const kEngTable = "heat_pump_engineering";
const char* const kSoilTable = "ground_properties";

// The module's own functions, as bound at import (borrowed, kept alive by the
// module's namespace or by the references below).
struct Own {
    // Filled at the end of module set-up, once py::def has put the functions in the namespace.
    // They are compared by identity only, as call_own uses them to tell whether a name still holds
    // the module's own function.
    nb::object borehole_resistance, ground_resistance_ils, short_pulse_resistance, g_cs, g_factor;
    nb::object function_type;  // type(_pydantic_ignored_types): nanobind's function type
};
// Null until module set-up allocates it, and used without a null check, so nothing that goes
// through call_own or pydantic_ignored_types may run earlier. A plain pointer also means that no
// static destructor drops Python references after the interpreter has shut down.
Own* g_own = nullptr;

// The float returned by a callable that took the place of one of the
// module's functions (any real number; anything else is a TypeError).
double real_result(nb::handle value, const char* name) {
    // Tested before the conversion so that the TypeError can name the function whose place was
    // taken and the kind of value it returned.
    if (!py::is_real(value))
        py::raise_type(std::string(name) + "() returned " + py::kind_of(value) + ", not a real number");
    return py::float_of(value);
}

// Calls the module-namespace function `name` with positional float
// arguments: the C++ form while the name holds the module's own function.
template <class Native, class... A>
double call_own(const char* name, const nb::object& own, Native native, A... args) {
    // The name is looked up at every call and not cached, so a callable put in the namespace later
    // takes effect at once, also for calls made from inside other functions of the module.
    nb::object f = py::module_global(name);
    // Identity, not equality: a wrapper that merely forwards to the module's function still counts
    // as a different callable and is called through Python. The native form takes and returns
    // plain doubles, so this path needs neither boxing nor the check in real_result.
    if (f.is(own)) return native(args...);
    return real_result(f(args...), name);
}

// ---------------------------------------------------------------- resistances

// A value that a resistance divides by is 0: refused before the division by
// name and role, as the ZeroDivisionError of the division that is also a
// ValueError (velanor._args.ZeroDivisorError).
void refuse_zero_divisor(double v, const char* name, const char* role) {
    // The comparison is also true for -0.0, and repr keeps the sign in the message. NaN is not
    // equal to 0 and passes, so callers that must refuse NaN need a test of their own.
    if (v == 0.0)
        py::raise_zero_divisor("float division by zero: " + std::string(name) + " = " + py::repr(v) +
                               ", the divisor of " + role);
}

// The checks run from geometry to subnormal values, zero divisors and the logarithm, and this
// order decides which error a doubly wrong input gets. By the formula of the docstring, r_b =
// 0.055, d_out = 0.032, d_in = 0.026, k_pipe = 0.4, k_grout = 2 and h = 1000 give a film term of
// 0.006, a wall term of 0.041 and a grout term of 0.071, so about 0.118 m·K/W.
double borehole_resistance_d(double rb, double d_out, double d_in, double k_pipe, double k_grout, double h) {
    // Equality is refused too: with d_out = 0.032 a borehole radius of 0.016 fails, because the
    // pipe would fill the bore.
    if (rb <= d_out / 2.0) py::raise_value("pipe outer radius must be smaller than the borehole radius");
    // a pipe whose bore is not inside its wall has a negative wall resistance
    if (d_in >= d_out)
        py::raise_fmt(PyExc_ValueError, "pipe_d_in_m = {} must be smaller than pipe_d_out_m = {}", d_in, d_out);
    // Pairs each value with its public parameter name, so that one loop can report the argument as
    // the Python caller wrote it. The names must follow the signature string given to py::def.
    const std::pair<double, const char*> args[] = {{rb, "borehole_radius_m"}, {d_out, "pipe_d_out_m"},
                                                   {d_in, "pipe_d_in_m"},      {k_pipe, "pipe_k_w_mk"},
                                                   {k_grout, "grout_k_w_mk"},  {h, "fluid_h_w_m2k"}};
    for (const auto& [v, name] : args) py::refuse_subnormal(v, name);
    // Runs after the geometry tests, so d_in = 0 together with d_out = 0 is reported as a
    // ValueError about the diameters, while d_in = 0 with a positive d_out arrives here and
    // becomes the zero-divisor error.
    refuse_zero_divisor(d_in, "pipe_d_in_m", "the film term 1/(2π r_i h) and the wall term ln(r_o/r_i)");
    refuse_zero_divisor(h, "fluid_h_w_m2k", "the film term 1/(2π r_i h)");
    refuse_zero_divisor(k_pipe, "pipe_k_w_mk", "the wall term ln(r_o/r_i)/(4π k_pipe)");
    refuse_zero_divisor(k_grout, "grout_k_w_mk", "the grout term ln(r_b/(√2 r_o))/(2π k_grout)");
    // Needs d_in to be non-zero, which the checks above ensure. A negative bore such as d_in =
    // -0.026 with d_out = 0.032 passes d_in < d_out, but its ratio of about -1.23 is stopped here.
    // The negated comparison also catches a NaN ratio, which a plain <= 0 would let through.
    if (!(d_out / d_in > 0.0))  // the logarithm of the wall term is undefined
        py::raise_fmt(PyExc_ValueError, "math domain error: ln(pipe_d_out_m / pipe_d_in_m) with pipe_d_out_m = {}, "
                      "pipe_d_in_m = {}", d_out, d_in);
    // borehole_terms returns the separate terms as well; only their total leaves this function.
    return gl::borehole_terms(rb, d_out, d_in, k_pipe, k_grout, h).total;
}

// The arguments of the two ground resistances that no real ground has.
void refuse_subnormal_ground(double k, double alpha, double rb, double t) {
    // Shared by the line-source and the G-factor resistance. Both call it after the time_s test
    // and before the zero-divisor test, so the same bad argument brings the same error from either
    // function.
    py::refuse_subnormal(k, "ground_k_w_mk");
    py::refuse_subnormal(alpha, "ground_alpha_m2_s");
    py::refuse_subnormal(rb, "borehole_radius_m");
    py::refuse_subnormal(t, "time_s");
}

double ground_resistance_ils_d(double k, double alpha, double rb, double t) {
    if (t <= 0.0) py::raise_fmt(PyExc_ValueError, "time_s = {} <= 0", t);
    refuse_subnormal_ground(k, alpha, rb, t);
    // The radius is squared in the divisor of x, so this has to come before line_source_x is
    // called.
    refuse_zero_divisor(rb, "borehole_radius_m", "4αt/r_b²");
    const double x = gl::line_source_x(alpha, t, rb);
    // (ln x - gamma) is negative below e^gamma: the asymptote does not hold there
    if (x <= gl::kLineSourceMinX)
        py::raise_fmt(PyExc_ValueError,
                      "4αt/r_b² = {:.3f} < 1.781: line-source asymptotic form not valid; use a longer design pulse "
                      "(ground_alpha_m2_s = {}, time_s = {}, borehole_radius_m = {})",
                      x, alpha, t, rb);
    // Checked only after x, so a pulse that is too short is reported before a zero conductivity.
    refuse_zero_divisor(k, "ground_k_w_mk", "the line-source resistance (ln(4αt/r_b²) - γ)/(4π k)");
    return gl::line_source_resistance(x, k);
}

// Gives the difference between two line-source resistances that differ only in time, which is why
// radius and diffusivity cancel out. For k = 2, a design pulse of 30 days (2592000 s) and a short
// pulse of 4 h (14400 s), the ratio is 180 and ln 180 / (4π·2) is about 0.207 m·K/W.
double short_pulse_resistance_d(double k, double design_s, double short_s) {
    // Equal pulses are refused as well: their ratio of 1 has the logarithm 0, so there would be no
    // short peak to add.
    if (design_s <= short_s)
        py::raise_fmt(PyExc_ValueError, "design_pulse_s = {} must exceed short_pulse_s = {}", design_s, short_s);
    py::refuse_subnormal(k, "ground_k_w_mk");
    py::refuse_subnormal(short_s, "short_pulse_s");
    refuse_zero_divisor(short_s, "short_pulse_s", "the pulse ratio design_pulse_s / short_pulse_s");
    refuse_zero_divisor(k, "ground_k_w_mk", "ln(design_pulse_s / short_pulse_s)/(4π k)");
    // A positive design pulse with a negative short pulse passes the first test, since 100 exceeds
    // -10, but the ratio of -10 has no logarithm. Written as a negation so that a NaN ratio is
    // refused too. The zero check on short_s must come first because of the division.
    if (!(design_s / short_s > 0.0))  // the logarithm is undefined
        py::raise_fmt(PyExc_ValueError,
                      "math domain error: ln(design_pulse_s / short_pulse_s) with design_pulse_s = {}, "
                      "short_pulse_s = {}",
                      design_s, short_s);
    return gl::short_pulse_resistance(k, design_s, short_s);
}

// Holds the only fo <= 0 test on the way from g_factor: g_factor_d passes such values on
// unchecked, and its error for them is the one raised here.
double g_cs_d(double fo) {
    if (fo <= 0.0) py::raise_fmt(PyExc_ValueError, "Fourier number Fo = {} <= 0", fo);
    const gl::CylinderSource r = gl::g_cs(fo);
    // Missing the tolerance is a warning and not an error: the best estimate is still returned,
    // and the message carries the subinterval count and the error estimate for judging it.
    if (!r.converged)
        py::warn(py::fmt("cylinder-source integral at Fo = {} did not reach its tolerance after {} subintervals "
                         "(estimated error {})",
                         fo, r.intervals, r.abserr));
    return r.value;
}

// From fo = 100 on the closed form is used, which gives (ln 400 - 0.577) / (4π), about 0.431, at
// the limit itself. Zero, negative and NaN values fail the comparison and go on to _g_cs. A
// callable put in place of _g_cs is therefore consulted only when fo is not 100 or more.
double g_factor_d(double fo) {
    if (fo >= 100.0) return gl::g_line_source(fo);
    // _g_cs gives the cylinder function at the bore wall, and the division by 2π turns it into the
    // G of R_g = G/k, on the same scale as the line-source branch.
    return call_own("_g_cs", g_own->g_cs, g_cs_d, fo) / (2.0 * velanor::constants::kPi);
}

// Agrees with ground_resistance_ils_d once Fo reaches 100, since both then use the same asymptote:
// k = 2, α = 1e-6, r_b = 0.05 and t = 1e6 s give Fo = 400, G of about 0.541 and 0.271 m·K/W. Below
// that it still has a value where the line-source form refuses.
double ground_resistance_cs_d(double k, double alpha, double rb, double t) {
    if (t <= 0.0) py::raise_fmt(PyExc_ValueError, "time_s = {} <= 0", t);
    refuse_subnormal_ground(k, alpha, rb, t);
    refuse_zero_divisor(rb, "borehole_radius_m", "the Fourier number αt/r_b²");
    // line_source_x forms 4αt/d². With the diameter in place of the radius the factor 4 cancels
    // and leaves the Fourier number αt/r_b². Passing rb itself would give a number four times too
    // large.
    const double d_b = 2.0 * rb;
    const double fo = gl::line_source_x(alpha, t, d_b);
    // Tested here, ahead of g_factor, so that the message can name the three arguments behind Fo
    // and so that a callable put in place of g_factor is not handed a non-positive number.
    if (fo <= 0.0)
        py::raise_fmt(PyExc_ValueError,
                      "Fourier number Fo = {} <= 0 (ground_alpha_m2_s = {}, time_s = {}, borehole_radius_m = {})", fo,
                      alpha, t, rb);
    // Two lookups may follow: g_factor here and, for small Fourier numbers, _g_cs inside
    // g_factor_d. Replacing either one in the namespace changes this result.
    const double g = call_own("g_factor", g_own->g_factor, g_factor_d, fo);
    // Comes after the G-factor, so an error from g_factor is reported before a zero conductivity.
    refuse_zero_divisor(k, "ground_k_w_mk", "the ground resistance G/k");
    return velanor::py_div(g, k);
}

// The form that Python calls: it converts with the public parameter names for the error text and
// leaves the checks to the _d form. geoloop_sizing already holds doubles and goes straight to the
// _d form through call_own, so a new check belongs there and not here. The wrappers below follow
// the same split.
double borehole_resistance(nb::handle rb, nb::handle d_out, nb::handle d_in, nb::handle k_pipe, nb::handle k_grout,
                           nb::handle h) {
    return borehole_resistance_d(py::to_float(rb, "borehole_radius_m"), py::to_float(d_out, "pipe_d_out_m"),
                                 py::to_float(d_in, "pipe_d_in_m"), py::to_float(k_pipe, "pipe_k_w_mk"),
                                 py::to_float(k_grout, "grout_k_w_mk"), py::to_float(h, "fluid_h_w_m2k"));
}

double ground_resistance_ils(nb::handle k, nb::handle alpha, nb::handle rb, nb::handle t) {
    return ground_resistance_ils_d(py::to_float(k, "ground_k_w_mk"), py::to_float(alpha, "ground_alpha_m2_s"),
                                   py::to_float(rb, "borehole_radius_m"), py::to_float(t, "time_s"));
}

double short_pulse_resistance(nb::handle k, nb::handle design_s, nb::handle short_s) {
    return short_pulse_resistance_d(py::to_float(k, "ground_k_w_mk"), py::to_float(design_s, "design_pulse_s"),
                                    py::to_float(short_s, "short_pulse_s"));
}

double g_cs(nb::handle fo) { return g_cs_d(py::to_float(fo, "fo")); }

double g_factor(nb::handle fo) { return g_factor_d(py::to_float(fo, "fo")); }

double ground_resistance_cs(nb::handle k, nb::handle alpha, nb::handle rb, nb::handle t) {
    return ground_resistance_cs_d(py::to_float(k, "ground_k_w_mk"), py::to_float(alpha, "ground_alpha_m2_s"),
                                  py::to_float(rb, "borehole_radius_m"), py::to_float(t, "time_s"));
}

// ---------------------------------------------------------------- checks

void require_finite(double v, const char* name) {
    // The name becomes part of the format string and v fills the braces after it, so a name must
    // not contain braces itself. The temporary string lives until the end of the full expression,
    // which keeps the c_str pointer valid during the call.
    if (!std::isfinite(v)) py::raise_fmt(PyExc_ValueError, std::string(name).append(" = {} is not a finite number").c_str(), v);
}

// The record's rules, as its validators state them (value only).
nb::object check_positive(nb::handle value) {
    // None is let through because this rule is also attached to the two optional fields,
    // borehole_depth_m and borehole_resistance_m_kw.
    if (value.is_none()) return nb::borrow(value);
    const double v = py::to_float(value, "value");
    // NaN compares false here and is not refused by this test. In the record it is allow_inf_nan =
    // False that turns it away.
    if (v <= 0.0) py::raise_fmt(PyExc_ValueError, "value = {} must be > 0", v);
    // Hands back the object it was given and not the converted double, so the validator checks
    // without changing the value.
    return nb::borrow(value);
}

// Has no None case, as no optional field uses it. The borehole radius is held to this rule too, so
// a radius of 55, meant in millimetres, is refused while 0.055 m passes. The negated range also
// refuses NaN.
nb::object check_fraction(nb::handle value) {
    const double v = py::to_float(value, "value");
    if (!(0.0 < v && v <= 1.0)) py::raise_fmt(PyExc_ValueError, "value = {} outside (0, 1]", v);
    return nb::borrow(value);
}

// ---------------------------------------------------------------- peak-load sizing

// A field of the input record read by name, held to the record's own rule:
// a record changed without validation (assignment, model_copy(update=...),
// model_construct) is refused here, naming the field.  A subnormal length,
// conductivity, time or fraction is no real borefield; a temperature (Any)
// that small is 0 °C and passes.
enum class Rule { Any, Positive, Fraction };

// geoloop_sizing reads its numbers through here instead of relying on the record, because pydantic
// by default validates neither assignments nor default values. Conversion and the finite test come
// first, so the later comparisons never see NaN; for Positive, zero is refused before the
// subnormal test.
double field(nb::handle inp, const char* name, Rule rule) {
    const double v = py::to_float(py::attr(inp, name), name);
    require_finite(v, name);
    if (rule == Rule::Positive && !(v > 0.0))
        py::raise_fmt(PyExc_ValueError, std::string(name).append(" = {} must be > 0").c_str(), v);
    if (rule != Rule::Any) py::refuse_subnormal(v, name);
    if (rule == Rule::Fraction && !(0.0 < v && v <= 1.0))
        py::raise_fmt(PyExc_ValueError, std::string(name).append(" = {} outside (0, 1]").c_str(), v);
    return v;
}

// Only None counts as not given; a stored 0 goes on to the Positive rule and is refused. The value
// is then read a second time through field, which applies the conversion and the messages.
std::optional<double> opt_field(nb::handle inp, const char* name) {
    nb::object v = py::attr(inp, name);
    if (v.is_none()) return std::nullopt;
    return field(inp, name, Rule::Positive);
}

// A result of the sizing that is not finite comes from fields beyond any
// real borefield (a diffusivity in the wrong unit, a load of 1e308 kW): an
// invalid value naming the fields it was formed from.
void require_finite_result(double v, const char* what, nb::handle inp, std::initializer_list<const char*> fields,
                           const std::string& derived = "") {
    // Leaves before the text is built, so the ordinary case does no string work and does not read
    // the record again.
    if (std::isfinite(v)) return;
    std::string named;
    // Reads the fields anew and prints them as stored, not as converted. The derived text follows
    // after a semicolon, so a message ends in the form (a = 1, b = 2; R_b = ...).
    for (const char* f : fields)
        named += std::string(named.empty() ? "" : ", ") + f + " = " + py::str(py::attr(inp, f));
    if (!derived.empty()) named += "; " + derived;
    py::raise_value(std::string(what) + " = " + py::repr(v) +
                    " is not finite: the record lies beyond any real borefield (" + named + ")");
}

// Resistances come first, then the temperature differences, the two lengths and the count, and
// errors appear in that order. By the docstring's formula, P = 10 kW, R_b = 0.1, R_g = 0.27, R_sp
// = 0.2, f = 0.5 and a difference of 15 K give 10000 · (0.1 + 0.27 - 0.1) / 15 = 180 m, hence two
// boreholes of 100 m.
nb::object geoloop_sizing(nb::handle inp) {
    // the kind only: each field is held to the record's rules as it is read
    py::check_record(inp, "inp", "velanor.suites.thermal.heatpump.geoloop.GeoloopInput", false);
    // 1. borehole resistance: the override, or the annulus model
    double r_b;
    // With an override the pipe, grout and film fields are not read at all, so a bad value in them
    // goes unnoticed. The borehole radius is still needed below for the ground resistance.
    if (auto given = opt_field(inp, "borehole_resistance_m_kw")) {
        r_b = *given;
    } else {
        const double rb = field(inp, "borehole_radius_m", Rule::Fraction);
        const double d_out = field(inp, "pipe_d_out_m", Rule::Positive);
        const double d_in = field(inp, "pipe_d_in_m", Rule::Positive);
        const double k_pipe = field(inp, "pipe_k_w_mk", Rule::Positive);
        const double k_grout = field(inp, "grout_k_w_mk", Rule::Positive);
        const double h = field(inp, "fluid_h_w_m2k", Rule::Positive);
        r_b = call_own("borehole_resistance", g_own->borehole_resistance, borehole_resistance_d, rb, d_out, d_in,
                       k_pipe, k_grout, h);
        // Needed although the inputs are finite: extreme fields can overflow, and a callable put
        // in place of borehole_resistance may return infinity or NaN.
        require_finite_result(r_b, "borehole resistance R_b", inp,
                              {"borehole_radius_m", "pipe_d_out_m", "pipe_d_in_m", "pipe_k_w_mk", "grout_k_w_mk",
                               "fluid_h_w_m2k"});
    }
    // 2. pulses in s
    const double design_s = field(inp, "design_pulse_days", Rule::Positive) * 86400.0;
    // Both pulses go to seconds because the diffusivity is in m²/s; 4 h become 14400 s. That the
    // design pulse is the longer one is left to short_pulse_resistance, which refuses the pair
    // otherwise.
    const double short_s = field(inp, "short_pulse_hours", Rule::Positive) * 3600.0;
    // 3., 4. ground resistances of the design pulse and of the short peak
    const double k = field(inp, "ground_k_w_mk", Rule::Positive);
    const double alpha = field(inp, "ground_alpha_m2_s", Rule::Positive);
    const double radius = field(inp, "borehole_radius_m", Rule::Fraction);
    // Computed once and used for cooling and heating alike, since both modes share the design
    // pulse. The result record reports the same number in its two ground-resistance fields.
    const double r_g = call_own("ground_resistance_ils", g_own->ground_resistance_ils, ground_resistance_ils_d, k,
                                alpha, radius, design_s);
    const double r_sp =
        call_own("short_pulse_resistance", g_own->short_pulse_resistance, short_pulse_resistance_d, k, design_s, short_s);
    // Both finite tests come after both calls, so errors raised by the resistance functions
    // themselves are seen first.
    require_finite_result(r_g, "ground resistance R_g", inp,
                          {"ground_k_w_mk", "ground_alpha_m2_s", "borehole_radius_m", "design_pulse_days"});
    require_finite_result(r_sp, "short-pulse resistance R_sp", inp,
                          {"ground_k_w_mk", "design_pulse_days", "short_pulse_hours"});
    // 5. the fluid must be warmer than the ground in cooling, colder in heating
    const double t0 = field(inp, "ground_temp_c", Rule::Any);
    // Both differences are taken so that they are positive in a workable design: ground at 15 °C
    // with fluid limits of 30 and 5 °C gives 15 K for cooling and 10 K for heating.
    const double dt_c = field(inp, "design_fluid_max_c", Rule::Any) - t0;
    const double dt_h = t0 - field(inp, "design_fluid_min_c", Rule::Any);
    // Equality is refused as well, because the two differences are the divisors of the length
    // formulas.
    if (dt_c <= 0.0 || dt_h <= 0.0)
        py::raise_value("design fluid temperatures must bracket the ground temperature (t_max > T_0 > t_min)");
    // 6.-8. lengths; the longer governs, a tie goes to cooling
    const double l_c = gl::peak_length(field(inp, "peak_cooling_rejection_kw", Rule::Positive), r_b, r_g,
                                       field(inp, "running_fraction_cooling", Rule::Fraction), r_sp, dt_c);
    // Takes the same three resistances as cooling; only the load, the running fraction and the
    // temperature difference are its own.
    const double l_h = gl::peak_length(field(inp, "peak_heating_extraction_kw", Rule::Positive), r_b, r_g,
                                       field(inp, "running_fraction_heating", Rule::Fraction), r_sp, dt_h);
    // Handed to the finite checks as derived text, so that a length that overflows shows which
    // resistance was behind it.
    const std::string resistances =
        "R_b = " + py::repr(r_b) + ", R_g = " + py::repr(r_g) + ", R_sp = " + py::repr(r_sp) + " m·K/W";
    require_finite_result(l_c, "cooling_length_m", inp,
                          {"peak_cooling_rejection_kw", "running_fraction_cooling", "design_fluid_max_c",
                           "ground_temp_c"},
                          resistances);
    require_finite_result(l_h, "heating_length_m", inp,
                          {"peak_heating_extraction_kw", "running_fraction_heating", "design_fluid_min_c",
                           "ground_temp_c"},
                          resistances);
    const double length = velanor::py_max(l_c, l_h);
    // Uses >= to match the rule for ties: 180 m for both modes is reported as cooling. Both
    // lengths are known to be finite here, so the comparison cannot be upset by NaN.
    const char* mode = l_c >= l_h ? "cooling" : "heating";
    // 9., 10. depth and count
    const double depth = opt_field(inp, "borehole_depth_m").value_or(100.0);
    // a huge count stays an exact int
    const double up = std::ceil(velanor::py_div(length, depth));
    // Has to precede the conversion to int, since PyLong_FromDouble fails on infinity and NaN with
    // a message that says nothing about the record. A tiny depth under a long bore can overflow
    // the quotient even though both are finite.
    require_finite_result(up, "number_of_boreholes", inp, {"borehole_depth_m"},
                          "required_length_m = " + py::repr(length) + " m");
    // A length of 180 m over 100 m gives 1.8 and so 2; a ceiling below 1 still gives one borehole.
    // PyLong_FromDouble has no upper limit, whereas a cast to a C++ integer would be undefined for
    // a value outside its range.
    nb::object count = up < 1.0 ? nb::int_(1) : py::checked(PyLong_FromDouble(up));

    nb::dict kw;
    kw["borehole_resistance_m_kw"] = r_b;
    kw["ground_resistance_cooling_m_kw"] = r_g;
    kw["ground_resistance_heating_m_kw"] = r_g;
    kw["short_pulse_resistance_m_kw"] = r_sp;
    kw["cooling_length_m"] = l_c;
    kw["heating_length_m"] = l_h;
    kw["required_length_m"] = length;
    kw["governing_mode"] = mode;
    kw["borehole_depth_m"] = depth;
    kw["number_of_boreholes"] = count;
    // The class is looked up by name at call time and filled by keyword. GeoloopResult forbids
    // unknown fields and gives none of its own a default, so the keys above and the table in
    // make_result_record must be changed together.
    return py::module_global("GeoloopResult")(**kw);
}

// ---------------------------------------------------------------- three-pulse length

double eng_value(const char* key) {
    // Looks the table up at call time, so another mapping bound to _GSHP_ENG takes effect at the
    // next call. The defaults of GeoloopInput differ in this: they were copied when the class was
    // made.
    return py::float_of(py::get_item(py::module_global("_GSHP_ENG"), nb::str(key)));
}

// Works in days, because the diffusivity is in m²/day, unlike geoloop_sizing with its seconds. The
// order of checks is part of the behaviour: conversions, the method's limits, finite numbers,
// Fourier numbers, signs and hours, plausible units, and last the driving potentials.
nb::dict borefield_length(nb::handle qlc_h, nb::handle qlh_h, nb::handle cop_c_h, nb::handle cop_h_h,
                          nb::handle plfm_h, nb::handle eflh_c_hh, nb::handle eflh_h_hh, nb::handle k_h,
                          nb::handle alpha_h, nb::handle tg_h, nb::handle t_wi_h, nb::handle t_wo_h, nb::handle fsc_h,
                          nb::handle rb_h, nb::handle capacity_h, nb::handle t_wh_h, nb::handle t_wh_out_h,
                          nb::handle bore_h, nb::handle years_h, nb::handle month_h, nb::handle peak_h,
                          nb::handle tp_h) {
    // every argument converted on entry, before any check
    const double qlc = py::to_float(qlc_h, "qlc_kw");
    const double qlh = py::to_float(qlh_h, "qlh_kw");
    const double cop_c = py::to_float(cop_c_h, "cop_c");
    const double cop_h = py::to_float(cop_h_h, "cop_h");
    const double plfm = py::to_float(plfm_h, "plfm");
    const double eflh_c = py::to_float(eflh_c_hh, "eflh_c_h");
    const double eflh_h = py::to_float(eflh_h_hh, "eflh_h_h");
    const double k = py::to_float(k_h, "k_ground_w_mk");
    const double alpha = py::to_float(alpha_h, "alpha_m2_day");
    const double t_g = py::to_float(tg_h, "t_ground_c");
    const double t_wi = py::to_float(t_wi_h, "t_wi_c");
    const double t_wo = py::to_float(t_wo_h, "t_wo_c");
    const double fsc = py::to_float(fsc_h, "fsc");
    // The optional keeps None apart from 0: rb = 0 is a given value and is used as such, and only
    // None brings in the default.
    const std::optional<double> rb_given = py::to_opt_float(rb_h, "rb");
    const std::optional<double> capacity_given = py::to_opt_float(capacity_h, "capacity_kw");
    const std::optional<double> t_wh = py::to_opt_float(t_wh_h, "t_wh_c");
    const std::optional<double> t_wh_out = py::to_opt_float(t_wh_out_h, "t_wh_out_c");
    const std::optional<double> bore_given = py::to_opt_float(bore_h, "bore_diameter_m");
    const long long years = py::to_int(years_h, "years");
    const double month_days = py::to_float(month_h, "month_days");
    const double peak_hours = py::to_float(peak_h, "peak_hours");
    const std::optional<double> tp_given = py::to_opt_float(tp_h, "tp_c");

    // 1. the method's own checks, in order
    if (qlc <= 0.0 || qlh <= 0.0)
        py::raise_fmt(PyExc_ValueError, "block loads must be > 0: qlc_kw = {}, qlh_kw = {}", qlc, qlh);
    if (cop_c <= 1.0 || cop_h <= 1.0)
        py::raise_fmt(PyExc_ValueError, "COP must be > 1: cop_c = {}, cop_h = {}", cop_c, cop_h);
    // The negated range refuses NaN and infinity at once, so plfm is absent from the table of
    // finite checks below. The <= tests around it let NaN pass and depend on that table.
    if (!(0.0 < plfm && plfm <= 1.0)) py::raise_fmt(PyExc_ValueError, "PLFm = {} outside (0, 1]", plfm);
    if (k <= 0.0 || alpha <= 0.0) py::raise_value("ground conductivity / diffusivity must be > 0");
    if (fsc <= 0.0) py::raise_fmt(PyExc_ValueError, "Fsc = {} <= 0", fsc);
    // Without a capacity the larger block load stands in, so 50 kW of cooling and 40 kW of heating
    // give 50 kW. That is already positive, so the next test can only fail for a capacity the
    // caller gave.
    const double capacity = capacity_given ? *capacity_given : velanor::py_max(qlc, qlh);
    if (capacity <= 0.0) py::raise_value("capacity must be > 0");

    // no NaN or infinity reaches the arithmetic (it would come out as a
    // plausible length, 0 m above all)
    const std::pair<double, const char*> numbers[] = {
        {qlc, "qlc_kw"},       {qlh, "qlh_kw"},         {cop_c, "cop_c"},   {cop_h, "cop_h"},
        {eflh_c, "eflh_c_h"},  {eflh_h, "eflh_h_h"},    {k, "k_ground_w_mk"}, {alpha, "alpha_m2_day"},
        {t_g, "t_ground_c"},   {t_wi, "t_wi_c"},        {t_wo, "t_wo_c"},   {fsc, "fsc"},
        {capacity, "capacity_kw"}, {month_days, "month_days"}, {peak_hours, "peak_hours"}};
    // Runs after the method's own checks, so a negative infinity as a block load gets the
    // block-load message and not this one.
    for (const auto& [v, name] : numbers) require_finite(v, name);
    const std::pair<const std::optional<double>*, const char*> optionals[] = {
        {&rb_given, "rb"}, {&t_wh, "t_wh_c"}, {&t_wh_out, "t_wh_out_c"}, {&bore_given, "bore_diameter_m"},
        {&tp_given, "tp_c"}};
    // The table holds pointers to the optionals: the first star reaches the optional, the second
    // its number. Arguments left at None are skipped.
    for (const auto& [v, name] : optionals)
        if (*v) require_finite(**v, name);

    // 2. borehole resistance and bore diameter: given, or the data defaults
    const double r_b = rb_given ? *rb_given : eng_value("gshp_default_borehole_resistance_w_mk");
    // The table is consulted only for a value left at None, so a call that gives both rb and
    // bore_diameter_m does not touch _GSHP_ENG.
    const double d_b = bore_given ? *bore_given : eng_value("gshp_bore_diameter_m");

    // 3.-5. pulses in days, their Fourier numbers 4 alpha t / d_b^2 and G-factors
    const char* d_b_name = bore_given ? "bore_diameter_m" : "gshp_bore_diameter_m of heat_pump_engineering";
    // Must come before the Fourier numbers, which divide by the square of the diameter. The name
    // passed on tells whether the zero came from the caller or from the data table.
    refuse_zero_divisor(d_b, d_b_name, "the Fourier numbers 4αt/d_b²");
    py::refuse_subnormal(d_b, d_b_name);  // d_b² underflows to 0
    // Years count 365 days each. With the default pulses t_1 = 3650 days and t_f = 3650 + 30 +
    // 4/24 = 3680.17 days.
    const double t_1 = static_cast<double>(years) * 365.0;
    const double t_f = t_1 + month_days + peak_hours / 24.0;
    // The three times run from the start of the whole span, of the month and of the peak to the
    // common end. With α = 0.09 m²/day and d_b = 0.1 m, a day adds 36 to Fo, so the defaults give
    // about 132486, 1086 and 6: the first two use the line-source form, the peak the integral.
    const double fo_f = gl::line_source_x(alpha, t_f, d_b);
    // The difference is the month plus the peak, 30.17 days by default, and not the month alone.
    // With years = 0 it equals t_f, so G_f = G_1 and the annual resistance R_ga vanishes.
    const double fo_1 = gl::line_source_x(alpha, t_f - t_1, d_b);
    // A peak of zero hours gives Fo = 0 and is refused by the loop below. That is why peak_hours
    // has no sign test of its own, unlike years and month_days.
    const double fo_2 = gl::line_source_x(alpha, peak_hours / 24.0, d_b);
    // a pulse without a positive Fourier number: the cylinder-source message, naming the arguments
    for (const auto& [fo, pulse] : {std::pair<double, const char*>{fo_f, "whole"}, {fo_1, "monthly"}, {fo_2, "peak"}})
        if (fo <= 0.0)
            py::raise_fmt(PyExc_ValueError,
                          "Fourier number Fo = {} <= 0 of the {} pulse (alpha_m2_day = {}, bore diameter {} m, "
                          "years = {}, month_days = {}, peak_hours = {})",
                          fo, pulse, alpha, d_b, years, month_days, peak_hours);
    // Each call looks g_factor up again. The three values have to stay with their pulses, because
    // three_pulse takes differences of them.
    const double g_f = call_own("g_factor", g_own->g_factor, g_factor_d, fo_f);
    const double g_1 = call_own("g_factor", g_own->g_factor, g_factor_d, fo_1);
    const double g_2 = call_own("g_factor", g_own->g_factor, g_factor_d, fo_2);

    // pulses and data that cannot be meant (each G-factor above was still
    // formed, so a pulse without a positive Fourier number keeps its
    // G-factor message)
    if (years < 0) py::raise_fmt(PyExc_ValueError, "years = {} < 0", years);
    // Likewise, month_days = -1 with a peak of 48 h leaves a monthly pulse of one day and a
    // positive Fourier number, so the sign needs its own test.
    if (month_days < 0.0) py::raise_fmt(PyExc_ValueError, "month_days = {} < 0", month_days);
    if (eflh_c < 0.0 || eflh_c > 8760.0)
        py::raise_fmt(PyExc_ValueError, "eflh_c_h = {} outside [0, 8760] (hours in a year)", eflh_c);
    if (eflh_h < 0.0 || eflh_h > 8760.0)
        py::raise_fmt(PyExc_ValueError, "eflh_h_h = {} outside [0, 8760] (hours in a year)", eflh_h);
    // Zero is allowed: it stands for a bore without resistance of its own, and r_b is only added
    // and not divided by.
    if (r_b < 0.0) py::raise_fmt(PyExc_ValueError, "rb = {} < 0", r_b);
    // The diameter enters the Fourier numbers squared, so a negative one gives the same positive
    // values as its magnitude and has to be caught by sign.
    if (d_b < 0.0) py::raise_fmt(PyExc_ValueError, "bore_diameter_m = {} < 0", d_b);

    // values in another unit (m²/s for m²/day, mm for m, K for °C, W for kW,
    // hours for days ...), after the method's own checks
    namespace pl = velanor::plausible;
    pl::check("soil_diffusivity_m2_day", "alpha_m2_day", alpha);
    // Passes the optional as the caller gave it, not d_b, so a diameter taken from the data table
    // is not put through this check. capacity_given below is treated the same way; its fallback is
    // a block load that is checked on its own line.
    pl::check("bore_diameter_m", "bore_diameter_m", bore_given);
    pl::check("ground_temperature_c", "t_ground_c", t_g);
    pl::check("loop_fluid_temperature_c", "t_wi_c", t_wi);
    pl::check("loop_fluid_temperature_c", "t_wo_c", t_wo);
    pl::check("loop_fluid_temperature_c", "t_wh_c", t_wh);
    pl::check("loop_fluid_temperature_c", "t_wh_out_c", t_wh_out);
    pl::check("heat_pump_capacity_kw", "qlc_kw", qlc);
    pl::check("heat_pump_capacity_kw", "qlh_kw", qlh);
    pl::check("heat_pump_capacity_kw", "capacity_kw", capacity_given);
    pl::check("month_pulse_days", "month_days", month_days);
    pl::check("peak_pulse_h", "peak_hours", peak_hours);

    // The braces set every member to zero first, so a member added to the struct later starts at 0
    // and not at an indeterminate value.
    gl::ThreePulseInput in{};
    in.qlc_kw = qlc;
    in.qlh_kw = qlh;
    in.cop_c = cop_c;
    in.cop_h = cop_h;
    in.plfm = plfm;
    in.eflh_c_h = eflh_c;
    in.eflh_h_h = eflh_h;
    in.k_ground = k;
    in.t_ground = t_g;
    in.t_avg_c = 0.5 * (t_wi + t_wo);
    // Each missing heating temperature is filled in separately. With both left out the mean is 2.5
    // °C; with only t_wh_c = 4 it is (4 + 5) / 2 = 4.5 °C.
    in.t_avg_h = 0.5 * (t_wh.value_or(0.0) + t_wh_out.value_or(5.0));
    in.fsc = fsc;
    in.rb = r_b;
    in.capacity_kw = capacity;
    in.tp = tp_given.value_or(0.0);
    in.g_f = g_f;
    in.g_1 = g_1;
    in.g_2 = g_2;
    // The lengths in the result mean something only once both driving potentials have passed the
    // tests below, so nothing may be taken from r before that.
    const gl::ThreePulseResult r = gl::three_pulse(in);

    // 9., 12. the driving potentials: the cooling fluid must run warmer than
    // the ground (less the penalty), the heating fluid colder (plus it)
    if (std::fabs(r.d_c) < 1e-9)
        py::raise_fmt(PyExc_ValueError,
                      "cooling driving potential ≈ 0: check temperatures (t_wi_c = {}, t_wo_c = {}, t_ground_c = {}, "
                      "tp_c = {})",
                      t_wi, t_wo, t_g, in.tp);
    // Values near zero have been dealt with above, so this sees only clearly negative ones. For a
    // mean fluid temperature of 32.5 °C, ground at 15 °C and a penalty of 1 K, the potential is
    // 32.5 - 15 + 1 = 18.5 K and passes.
    if (r.d_c < 0.0)
        py::raise_fmt(PyExc_ValueError,
                      "cooling driving potential = {} <= 0: the mean cooling fluid temperature {} must be above "
                      "t_ground_c - tp_c = {}",
                      r.d_c, in.t_avg_c, t_g - in.tp);
    if (std::fabs(r.d_h) < 1e-9)
        py::raise_fmt(PyExc_ValueError,
                      "heating driving potential ≈ 0: check temperatures (mean heating fluid {}, t_ground_c = {}, "
                      "tp_c = {})",
                      in.t_avg_h, t_g, in.tp);
    // Mirrors the cooling test with the signs turned: ground at 15 °C, fluid at 2.5 °C and a
    // penalty of 1 K give 15 - 2.5 + 1 = 13.5 K. The penalty widens both potentials. Cooling is
    // tested first, so its error wins when both fail.
    if (r.d_h < 0.0)
        py::raise_fmt(PyExc_ValueError,
                      "heating driving potential = {} <= 0: the mean heating fluid temperature {} must be below "
                      "t_ground_c + tp_c = {}",
                      r.d_h, in.t_avg_h, t_g + in.tp);

    nb::dict out;
    // the keys made once (interned), not decoded at every call
    out[py::interned("cooling_length_m")] = r.cooling_length;
    out[py::interned("heating_length_m")] = r.heating_length;
    out[py::interned("design_length_m")] = velanor::py_max(r.cooling_length, r.heating_length);
    // Heat given to the ground is negative in the loads of the method, and the negative divisor
    // turns it positive: -60000 W becomes 60 kW. qa_kw below keeps its sign, since it tells which
    // way the yearly balance goes.
    out[py::interned("qcond_kw")] = r.q_cond / -1000.0;
    out[py::interned("qevap_kw")] = r.q_evap / 1000.0;
    out[py::interned("qa_kw")] = r.q_a / 1000.0;
    out[py::interned("rga")] = r.rga;
    out[py::interned("rgm")] = r.rgm;
    out[py::interned("rgst")] = r.rgst;
    out[py::interned("rb")] = r_b;
    out[py::interned("fsc")] = fsc;
    out[py::interned("plfm")] = plfm;
    out[py::interned("g_f")] = g_f;
    out[py::interned("g_1")] = g_1;
    out[py::interned("g_2")] = g_2;
    out[py::interned("fo_f")] = fo_f;
    out[py::interned("fo_1")] = fo_1;
    out[py::interned("fo_2")] = fo_2;
    return out;
}

// ---------------------------------------------------------------- soil table

nb::dict load_ground_properties(nb::handle soil_type) {
    // Refused up front, as the UTF-8 access and the name key below need a real str.
    if (!PyUnicode_Check(soil_type.ptr()))
        py::raise_type("soil_type must be a str, not " + py::kind_of(soil_type));
    // The loader is looked up in the module namespace and called each time, whereas GROUND_TYPES
    // keeps the names as they were at import.
    nb::object rows = py::module_global("load_thermal_table")(kSoilTable);
    // the first row of that name, else the first whose name matches without
    // regard to case, blanks, hyphens and underscores ("Sand saturated")
    // (a name that is no UTF-8 text, a lone surrogate in it, matches exactly or not at all)
    nb::object match;
    std::optional<std::string> wanted;
    // PyUnicode_AsUTF8 returns null with a Python exception set for text that cannot be encoded.
    // The exception is cleared on that branch, since a pending one would surface later at an
    // unrelated call.
    if (const char* utf8 = PyUnicode_AsUTF8(soil_type.ptr()))
        wanted = velanor::names::key(utf8);
    else
        PyErr_Clear();
    // One pass serves both kinds of match: an exact name ends the search, a loose one is only
    // remembered. An exact row further down therefore still wins over a loose one found earlier.
    for (nb::handle row : rows) {
        nb::object name = py::get_item(row, nb::str("soil_type"));
        const int equal = PyObject_RichCompareBool(name.ptr(), soil_type.ptr(), Py_EQ);
        // -1 means that the comparison itself raised; the pending Python exception is passed on
        // instead of being taken for unequal.
        if (equal < 0) throw nb::python_error();
        if (equal == 1) {
            match = nb::borrow(row);
            break;
        }
        // Once a loose match is held, later ones are skipped, so the first stands. Without a UTF-8
        // form of the argument, wanted is empty and only exact matches count.
        if (!match.is_valid() && wanted && PyUnicode_Check(name.ptr()) &&
            velanor::names::key(py::text(name, "soil_type")) == *wanted)
            match = nb::borrow(row);
    }
    if (match.is_valid()) {
        nb::handle row = match;
        nb::dict out;
        // The name comes from the row and not from the argument, so a request for 'Sand saturated'
        // returns 'sand_saturated'.
        out["soil_type"] = py::get_item(row, nb::str("soil_type"));
        out["k_w_mk"] = py::float_of(py::get_item(row, nb::str("k_w_mk")));
        out["k_range_w_mk"] = py::get_item(row, nb::str("k_range_w_mk"));
        out["rho_kg_m3"] = py::float_of(py::get_item(row, nb::str("rho_kg_m3")));
        out["diffusivity_m2_day"] = py::float_of(py::get_item(row, nb::str("diffusivity_m2_day")));
        // The only column read with a fallback: a row without a source gives an empty text, while
        // the other columns are fetched by key.
        out["source"] = py::attr(row, "get")("source", "");
        return out;
    }
    // Formatted by Python's own str.format, so a name that has no UTF-8 form can still be put into
    // the message.
    nb::object message = nb::str("soil_type '{}' not in ground_properties.csv").attr("format")(soil_type);
    py::raise_text(PyExc_KeyError, message);
}

// ---------------------------------------------------------------- records

nb::tuple pydantic_ignored_types() {
    // Pydantic objects to a class attribute without annotation unless its type is ignored, and it
    // does not know the type of nanobind's functions. That type is read from g_own, so it must be
    // stored before either record class is built.
    nb::object property = nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type));
    nb::object function = nb::module_::import_("types").attr("FunctionType");
    return nb::make_tuple(property, function, g_own->function_type);
}

// Goes through model_dump on the instance, so a subclass that overrides it changes to_dict as
// well. The cast fails if that yields something other than a dict.
nb::dict to_dict(nb::handle self) { return nb::cast<nb::dict>(py::attr(self, "model_dump")()); }

// A native check as an after-validator of pydantic: wrapped in a partial
// that carries the signature pydantic reads (a native function shows it
// none), so the validator takes the value only.
nb::object after_validator(nb::handle check) {
    // A partial accepts new attributes, so the signature can be attached to it and the native
    // function stays untouched.
    nb::object partial = nb::module_::import_("functools").attr("partial")(check);
    nb::object inspect = nb::module_::import_("inspect");
    // One positional-only parameter tells pydantic that the check takes no second argument; by the
    // signature it decides whether to pass its validation info along.
    nb::object param = py::attr(inspect, "Parameter")("value", py::attr(inspect, "Parameter").attr("POSITIONAL_ONLY"));
    nb::list params;
    params.append(param);
    partial.attr("__signature__") = py::attr(inspect, "Signature")(params);
    return nb::module_::import_("pydantic").attr("AfterValidator")(partial);
}

// One row of the table in make_input_record. eng_key is used only with EngDefault and value only
// with Value; the other kinds ignore them, which is why their rows carry nullptr and 0.
struct FieldSpec {
    const char* name;
    const char* eng_key;  // default from the engineering table, or nullptr
    const char* description;
    // Chooses the default only. Whether None is accepted is set apart from it by optional:
    // borehole_depth_m has the default 100 and still takes None.
    enum { Required, EngDefault, Value, NoneDefault } kind;
    double value;
    bool optional;
    enum { Plain, Positive, Fraction } rule;
    const char* quantity = nullptr;  // plausibility bounds checked after the rule (velanor._inputs), or none
};

// Does what a class statement does: it calls the metaclass of BaseModel with name, bases and
// namespace. Pydantic collects the fields during that call, so annotations and configuration must
// already be in ns. The dict is shared with the caller, whose ns is filled in here too.
nb::object make_class(const char* name, const char* doc, nb::dict annotations, nb::dict ns, nb::handle config) {
    nb::object base = nb::module_::import_("pydantic").attr("BaseModel");
    // Set by hand because no class statement does it here. Pickling finds a class again by its
    // module and qualified name, so the two must lead to the attribute set on the module.
    ns["__module__"] = kModuleName;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    ns["__annotations__"] = annotations;
    ns["model_config"] = config;
    nb::object meta = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
    return meta(name, nb::make_tuple(base), ns);
}

// An unknown field is refused naming the closest field and the record's fields, as every record of the
// package refuses it (velanor._records.known_fields).
void known_fields(nb::handle record) { py::import_attr("velanor._records", "known_fields")(record); }

// Turns the table below into annotations and Field defaults, both keyed by field name. The order
// of the rows is the field order of the record. The checks arrive as Python objects, since
// pydantic has to call them.
nb::object make_input_record(nb::handle eng, nb::handle positive_check, nb::handle fraction_check) {
    nb::object pyd = nb::module_::import_("pydantic");
    nb::object typing = nb::module_::import_("typing");
    nb::object Field = py::attr(pyd, "Field");
    nb::object float_type = nb::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type));
    nb::object opt_float = py::attr(typing, "Optional")[float_type];
    nb::object positive = after_validator(positive_check);
    nb::object fraction = after_validator(fraction_check);
    nb::object plausible = py::import_attr("velanor._records", "plausible");

    using F = FieldSpec;
    const FieldSpec fields[] = {
        {"ground_k_w_mk", "ground_k_w_mk", "Soil conductivity [W/mK]", F::EngDefault, 0, false, F::Positive},
        {"ground_alpha_m2_s", "ground_alpha_m2_s", "Soil diffusivity [m²/s]", F::EngDefault, 0, false, F::Positive,
         "soil_diffusivity_m2_s"},
        {"ground_temp_c", "ground_temp_c", "Undisturbed ground temperature [°C]", F::EngDefault, 0, false, F::Plain,
         "ground_temperature_c"},
        {"borehole_radius_m", "borehole_radius_m", "Borehole radius [m]", F::EngDefault, 0, false, F::Fraction,
         "bore_radius_m"},
        {"pipe_d_out_m", "borehole_pipe_d_out_m", "Pipe outer diameter [m]", F::EngDefault, 0, false, F::Positive,
         "loop_pipe_diameter_m"},
        {"pipe_d_in_m", "borehole_pipe_d_in_m", "Pipe inner diameter [m]", F::EngDefault, 0, false, F::Positive,
         "loop_pipe_diameter_m"},
        {"pipe_k_w_mk", "borehole_pipe_k_w_mk", "Pipe wall conductivity [W/mK] (HDPE)", F::EngDefault, 0, false,
         F::Positive},
        {"grout_k_w_mk", "borehole_grout_k_w_mk", "Grout conductivity [W/mK] (bentonite)", F::EngDefault, 0, false,
         F::Positive},
        {"fluid_h_w_m2k", "borehole_fluid_h_w_m2k", "Inside film coefficient [W/m²K]", F::EngDefault, 0, false,
         F::Positive, "film_coefficient_w_m2k"},
        {"design_pulse_days", "borehole_design_pulse_days", "Long-term ground-response pulse [day]", F::EngDefault, 0,
         false, F::Positive},
        {"short_pulse_hours", "borehole_short_pulse_hours", "Short-circuit (peak) pulse [h]", F::EngDefault, 0, false,
         F::Positive, "peak_pulse_h"},
        {"peak_cooling_rejection_kw", nullptr, "Peak heat rejection to ground incl. compressor [kW], > 0",
         F::Required, 0, false, F::Positive, "heat_pump_capacity_kw"},
        {"peak_heating_extraction_kw", nullptr, "Peak heat extraction from ground [kW], > 0", F::Required, 0, false,
         F::Positive, "heat_pump_capacity_kw"},
        {"design_fluid_max_c", nullptr, "Design max average fluid temp, cooling [°C]", F::Required, 0, false,
         F::Plain, "loop_fluid_temperature_c"},
        {"design_fluid_min_c", nullptr, "Design min average fluid temp, heating [°C]", F::Required, 0, false,
         F::Plain, "loop_fluid_temperature_c"},
        {"running_fraction_cooling", nullptr, "Cooling running fraction of the peak [-], (0, 1]", F::Value, 0.5,
         false, F::Fraction},
        {"running_fraction_heating", nullptr, "Heating running fraction of the peak [-], (0, 1]", F::Value, 0.5,
         false, F::Fraction},
        {"borehole_depth_m", nullptr, "Per-borehole depth guess [m], > 0", F::Value, 100.0, true, F::Positive,
         "borehole_depth_m"},
        {"borehole_resistance_m_kw", nullptr,
         "Override R_b [m·K/W] (e.g. from a validated tool); defaults to the annulus model", F::NoneDefault, 0, true,
         F::Positive},
    };

    nb::object annotated = py::attr(typing, "Annotated");
    nb::dict annotations, ns;
    for (const FieldSpec& f : fields) {
        nb::object type = f.optional ? opt_float : float_type;
        // The annotations are nested from the inside out, and pydantic runs them in that order:
        // the float conversion, then the rule, then the plausible range. A negative diameter thus
        // gets the plain 'must be > 0' message and not one about units.
        if (f.rule == F::Positive) type = annotated[nb::make_tuple(type, positive)];
        if (f.rule == F::Fraction) type = annotated[nb::make_tuple(type, fraction)];
        if (f.quantity) type = annotated[nb::make_tuple(type, plausible(f.quantity))];
        annotations[f.name] = type;
        switch (f.kind) {
            // A Field without a default makes the argument mandatory.
            case F::Required: ns[f.name] = Field(nb::arg("description") = f.description); break;
            case F::EngDefault:
                // The default is turned into a float and fixed when the class is made; later
                // changes to the table in _ENG do not reach it.
                ns[f.name] = Field(py::float_of(py::get_item(eng, nb::str(f.eng_key))),
                                   nb::arg("description") = f.description);
                break;
            case F::Value: ns[f.name] = Field(f.value, nb::arg("description") = f.description); break;
            // None is kept as the stored value and means no override; geoloop_sizing then computes
            // the borehole resistance itself.
            case F::NoneDefault: ns[f.name] = Field(nb::none(), nb::arg("description") = f.description); break;
        }
    }
    // the validators under the names they are known by (value only)
    ns["_positive"] = py::static_method(positive_check);
    // Static, so that a call through an instance passes the value alone and not the record in
    // front of it.
    ns["_radius_fraction"] = py::static_method(fraction_check);
    // Unknown names are refused, which stops a mistyped optional field from silently leaving its
    // default in force. Infinity and NaN are refused during validation, before the rules attached
    // to the fields run.
    nb::object config = py::attr(pyd, "ConfigDict")(nb::arg("extra") = "forbid", nb::arg("allow_inf_nan") = false,
                                               nb::arg("ignored_types") = pydantic_ignored_types());
    nb::object cls = make_class("GeoloopInput", "Vertical borefield design inputs (SI).", annotations, ns, config);
    known_fields(cls);
    return cls;
}

// All fields are without defaults, so a result cannot be built with one missing. The numbers carry
// no rule of their own: geoloop_sizing has tested the computed values for being finite before it
// fills the record.
nb::object make_result_record() {
    nb::object pyd = nb::module_::import_("pydantic");
    nb::object Field = py::attr(pyd, "Field");
    nb::object float_type = nb::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type));
    nb::object str_type = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    nb::object int_type = nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
    const std::pair<const char*, const char*> fields[] = {
        {"borehole_resistance_m_kw", "Borehole resistance R_b used: the override or the annulus model [m·K/W]"},
        {"ground_resistance_cooling_m_kw", "Ground resistance R_g of the design pulse, cooling [m·K/W]"},
        {"ground_resistance_heating_m_kw", "Ground resistance R_g of the design pulse, heating [m·K/W]"},
        {"short_pulse_resistance_m_kw", "Extra resistance R_sp of the short peak pulse [m·K/W]"},
        {"cooling_length_m", "Total bore length for the peak cooling load [m]"},
        {"heating_length_m", "Total bore length for the peak heating load [m]"},
        {"required_length_m", "Total bore length required, the larger of the two [m]"},
        {"governing_mode", "'cooling' or 'heating': the mode that needs the longer bore"},
        {"borehole_depth_m", "Depth per borehole used for the count [m]"},
        {"number_of_boreholes", "Boreholes needed, a count: the required length over the depth, rounded up, at least 1"},
    };
    nb::dict annotations, ns;
    for (const auto& [name, description] : fields) {
        const std::string n(name);
        // The two exceptions are chosen by name and everything else is a float. A new field that
        // is text or a count has to be added to this choice.
        annotations[name] = n == "governing_mode" ? str_type : n == "number_of_boreholes" ? int_type : float_type;
        ns[name] = Field(nb::arg("description") = description);
    }
    nb::object config =
        py::attr(pyd, "ConfigDict")(nb::arg("extra") = "forbid", nb::arg("ignored_types") = pydantic_ignored_types());
    nb::object cls = make_class("GeoloopResult", "Borefield sizing output.", annotations, ns, config);
    known_fields(cls);
    // Attached after the class exists, so it is not part of the namespace that pydantic examines
    // for fields.
    cls.attr("to_dict") =
        py::declared_method("GeoloopResult", "def to_dict(self) -> dict[str, typing.Any]", &to_dict,
                   "The ten fields as a new map in field order, values as stored (not rounded): model_dump().");
    return cls;
}

}  // namespace

// The order matters: functions first, then the references in g_own, the loader functions, and last
// the record classes and tables, which need all of these. A failure while a table is read makes
// the import itself fail.
VELANOR_NATIVE_MODULE(geoloop, m) {
    py::init_module(m);
    m.doc() =
        "Sizing of vertical ground-source borefields (single U-tube boreholes).\n\n"
        "Thermal resistances per metre of bore (m·K/W): the borehole (borehole_resistance), the ground by the\n"
        "infinite line source (ground_resistance_ils) and by the cylindrical-source G-factor\n"
        "(g_factor, ground_resistance_cs), and the extra resistance of a short peak pulse\n"
        "(short_pulse_resistance).  Two sizing methods: geoloop_sizing (peak loads, the form of GB 50366\n"
        "Appendix B in SI units) on a validated GeoloopInput, and borefield_length (the three-pulse method\n"
        "of the ASHRAE Handbook, HVAC Applications, ch. Geothermal Energy) on keyword arguments.\n"
        "Soil and rock properties: load_ground_properties and GROUND_TYPES (table ground_properties).";
    g_own = new Own();  // lives as long as the process, like the module

    py::def(m,
            "def borehole_resistance(borehole_radius_m: float, pipe_d_out_m: float, pipe_d_in_m: float, "
            "pipe_k_w_mk: float, grout_k_w_mk: float, fluid_h_w_m2k: float) -> float",
            &borehole_resistance,
            "Thermal resistance R_b of a borehole with one U-tube, m·K/W per metre of bore.\n\n"
            "borehole_radius_m (m), pipe outer and inner diameters (m), pipe and grout conductivities\n"
            "(W/(m·K)), inside film coefficient (W/(m²·K)).  The two legs act in parallel (film and wall\n"
            "terms halved); the grout is an annulus from one equivalent pipe of radius √2·r_o to the bore:\n"
            "  R_b = 1/(2π r_i h)/2 + ln(r_o/r_i)/(4π k_pipe) + ln(r_b/(√2 r_o))/(2π k_grout),\n"
            "an upper bound on the real resistance.  ValueError when the pipe outer radius is not below\n"
            "the borehole radius, or the inner diameter not below the outer one; a zero divisor is\n"
            "ZeroDivisionError, the logarithm of a ratio <= 0 ValueError('math domain error').");
    py::def(m,
            "def ground_resistance_ils(ground_k_w_mk: float, ground_alpha_m2_s: float, "
            "borehole_radius_m: float, time_s: float) -> float",
            &ground_resistance_ils,
            "Long-time ground resistance of the infinite line source, m·K/W per metre of bore:\n"
            "  R_g = (ln x - γ)/(4π k),  x = 4αt/r_b²\n"
            "(k in W/(m·K), α in m²/s, r_b in m, t in s).  Refused (ValueError): time_s <= 0, and\n"
            "x <= e^γ ≈ 1.781, where the asymptote no longer holds (it would give R_g <= 0).");
    py::def(m,
            "def short_pulse_resistance(ground_k_w_mk: float, design_pulse_s: float, short_pulse_s: float) "
            "-> float",
            &short_pulse_resistance,
            "Extra ground resistance of a short peak pulse over the design pulse, m·K/W per metre:\n"
            "ln(design_pulse_s/short_pulse_s)/(4π k) (line-source form, independent of the bore radius;\n"
            "k in W/(m·K), pulses in s).  ValueError unless design_pulse_s > short_pulse_s.");
    // Registered under its underscore name because g_factor_d looks up "_g_cs" by that very text;
    // the two must stay the same.
    py::def(m,
            "def _g_cs(fo: float) -> float",
            &g_cs,
            "Carslaw-Jaeger constant-flux cylinder function at the surface (dimensionless) of Fourier\n"
            "number fo = αt/r², by adaptive quadrature.  ValueError for fo <= 0.");
    py::def(m,
            "def g_factor(fo: float) -> float",
            &g_factor,
            "G-factor of the cylindrical-source solution (dimensionless), fo = αt/r_b² = 4αt/d_b²:\n"
            "ground resistance R_g = G/k.  From fo = 100 on the line-source asymptote\n"
            "(ln(4 fo) - γ)/(4π); below, the Carslaw-Jaeger integral over 2π, by adaptive Gauss-Kronrod\n"
            "quadrature (tolerances 1.49e-8).  ValueError 'Fourier number Fo = ... <= 0' for fo <= 0;\n"
            "a NaN fo gives NaN.");
    py::def(m,
            "def ground_resistance_cs(ground_k_w_mk: float, ground_alpha_m2_s: float, "
            "borehole_radius_m: float, time_s: float) -> float",
            &ground_resistance_cs,
            "Ground resistance from the G-factor, m·K/W per metre: g_factor(αt/r_b²)/k (k in W/(m·K),\n"
            "α in m²/s, r_b in m, t in s).  ValueError for time_s <= 0, and through g_factor for a\n"
            "non-positive Fourier number.");
    py::def(m,
            "def _pydantic_ignored_types() -> tuple[type, type, type]",
            &pydantic_ignored_types,
            "The types the records ignore as fields: property, Python functions and this module's functions.");
    // Registered as Python functions although they are internal, because after_validator and
    // static_method need callable Python objects, which set-up takes from the module further down.
    py::def(m,
            "def _check_positive(value: float | None) -> float | None",
            &check_positive,
            "Record rule: None, or a value > 0 ('value = ... must be > 0' otherwise); returns the value.");
    py::def(m,
            "def _check_fraction(value: float) -> float",
            &check_fraction,
            "Record rule: 0 < value <= 1 ('value = ... outside (0, 1]' otherwise); returns the value.");
    py::def(m,
            "def load_ground_properties(soil_type: str) -> dict[str, typing.Any]",
            &load_ground_properties,
            "Properties of one soil or rock type of the table ground_properties (read on every call),\n"
            "a new map: 'soil_type' (the table's name), 'k_w_mk' (conductivity, W/(m·K)), 'k_range_w_mk'\n"
            "(the usual range, text as stored), 'rho_kg_m3' (density, kg/m³), 'diffusivity_m2_day'\n"
            "(m²/day), 'source' (citation, '' when the row has none).  The first row whose soil_type\n"
            "equals the argument, else the first that matches it without regard to case, blanks,\n"
            "hyphens and underscores ('Sand saturated' is sand_saturated); KeyError \"soil_type '...'\n"
            "not in ground_properties.csv\" when none does; TypeError for a non-str argument.");
    py::def(m,
            "def geoloop_sizing(inp: GeoloopInput) -> GeoloopResult",
            &geoloop_sizing,
            "Peak-load sizing of a vertical borefield (the form of GB 50366 Appendix B, SI units).\n\n"
            "  L_c = 1000 P_c (R_b + R_g - (1 - f_c) R_sp) / (t_max - T_0)\n"
            "  L_h = 1000 P_h (R_b + R_g - (1 - f_h) R_sp) / (T_0 - t_min)\n"
            "with the peak loads P in kW, R_b the override or borehole_resistance(...), R_g =\n"
            "ground_resistance_ils(...) of the design pulse (days x 86400 s), R_sp =\n"
            "short_pulse_resistance(...) of the short pulse (hours x 3600 s), f the running fractions.\n"
            "The peak is superposed on the design pulse: the mean load f P over the design pulse and\n"
            "the excess (1 - f) P over the short pulse, whose own resistance is R_g - R_sp; a shorter\n"
            "peak needs a shorter bore.\n"
            "Lengths in m; the longer governs (a tie: cooling); boreholes = max(1, ceil(L / depth)),\n"
            "depth 100 m when none is given.  ValueError when the design fluid temperatures do not\n"
            "bracket the ground temperature, and for any field that breaks the record's own rules\n"
            "(a record changed without validation); the resistance functions' errors pass unchanged.");
    // The star makes every argument keyword-only, which keeps 22 numbers of mixed units from being
    // swapped by position. The defaults of 10 years, 30 days and 4 hours stand only in this text;
    // the C++ function has none.
    py::def(m,
            "def borefield_length(*, qlc_kw: float, qlh_kw: float, cop_c: float, cop_h: float, plfm: float, "
            "eflh_c_h: float, eflh_h_h: float, k_ground_w_mk: float, alpha_m2_day: float, t_ground_c: float, "
            "t_wi_c: float, t_wo_c: float, fsc: float, rb: float | None = None, "
            "capacity_kw: float | None = None, t_wh_c: float | None = None, t_wh_out_c: float | None = None, "
            "bore_diameter_m: float | None = None, years: int = 10, month_days: float = 30.0, "
            "peak_hours: float = 4.0, tp_c: float | None = None) -> dict[str, float]",
            &borefield_length,
            "Total bore length of a vertical borefield by the three-pulse method (ASHRAE Handbook, HVAC\n"
            "Applications, ch. Geothermal Energy), for cooling and for heating.\n\n"
            "Block loads qlc_kw, qlh_kw (kW, > 0) with their COPs (> 1); plfm the design month's part-load\n"
            "factor (0, 1]; eflh_c_h, eflh_h_h the equivalent full-load hours per year of the capacity\n"
            "(capacity_kw, or the larger block load), in [0, 8760]; ground conductivity k (W/(m·K)),\n"
            "diffusivity alpha (m²/day, not m²/s) and temperature t_ground_c (°C); the mean fluid\n"
            "temperatures (°C) of the cooling design (t_wi_c + t_wo_c)/2 and of the heating design\n"
            "(t_wh_c + t_wh_out_c)/2 (None: 0 °C and 5 °C); fsc the short-circuit heat-loss factor;\n"
            "rb the borehole resistance (m·K/W) and bore_diameter_m (m), both from table\n"
            "heat_pump_engineering when None; pulses of `years` years (integer, truncated), month_days\n"
            "days and peak_hours hours; tp_c a temperature penalty (K) added to both driving potentials\n"
            "(None: 0).\n\n"
            "  L_c = -(q_a R_ga + q_cond R)/(t_avg_c - t_g + t_p),  L_h = (q_a R_ga + q_evap R)/(t_g - t_avg_h + t_p)\n"
            "  R = R_b + R_gm PLFm + R_gst Fsc,  R_ga = (G_f - G_1)/k, R_gm = (G_1 - G_2)/k, R_gst = G_2/k\n"
            "with the G-factors of Fo = 4 alpha t / d_b² for t = the whole span, the month plus the peak,\n"
            "and the peak; loads in W, heat drawn from the ground positive.  A length that comes out\n"
            "negative is 0.0.  Returns a new map of floats: 'cooling_length_m', 'heating_length_m',\n"
            "'design_length_m' (m), 'qcond_kw' (positive), 'qevap_kw', 'qa_kw' (signed) (kW), 'rga', 'rgm',\n"
            "'rgst', 'rb' (m·K/W), 'fsc', 'plfm', 'g_f', 'g_1', 'g_2', 'fo_f', 'fo_1', 'fo_2'.\n\n"
            "ValueError: the method's checks (block loads, COP, PLFm, ground, Fsc, capacity), any\n"
            "non-finite number, a negative years, month_days, rb or bore diameter, full-load hours\n"
            "outside [0, 8760], a pulse with a Fourier number <= 0 (g_factor's message), and a driving\n"
            "potential that is about 0 or negative (the cooling fluid must run warmer than the ground,\n"
            "the heating fluid colder).  A zero bore diameter is ZeroDivisionError.");

    // Taken from the module after registration so that they are the very objects a later lookup
    // returns. A reference left empty would match nothing, and calls through that name would go by
    // way of Python even with nothing replaced.
    Own& own = *g_own;
    own.borehole_resistance = m.attr("borehole_resistance");
    own.ground_resistance_ils = m.attr("ground_resistance_ils");
    own.short_pulse_resistance = m.attr("short_pulse_resistance");
    own.g_cs = m.attr("_g_cs");
    own.g_factor = m.attr("g_factor");
    // Any function registered above would do, as only its type is wanted. It must be stored before
    // the records are made, since their configuration reads it.
    own.function_type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(m.attr("_pydantic_ignored_types").ptr())));

    // set-up, in the order the tables are read
    m.attr("load_key_values") = py::import_attr(kLoader, "load_key_values");
    m.attr("load_thermal_table") = py::import_attr(kLoader, "load_thermal_table");
    // Leaves out the underscore names and the two loader functions; these can still be reached as
    // attributes, where the module's own lookups find them.
    m.attr("__all__") = nb::make_tuple("GeoloopInput", "GeoloopResult", "GROUND_TYPES", "load_ground_properties",
                                       "borehole_resistance", "ground_resistance_ils", "short_pulse_resistance",
                                       "g_factor", "ground_resistance_cs", "borefield_length", "geoloop_sizing");
    m.attr("_EULER_GAMMA") = gl::kEulerGamma;
    nb::object eng = m.attr("load_key_values")(kEngTable);
    m.attr("_ENG") = eng;
    // Needs the registered checks and the function type in g_own, both set above. The name is also
    // the one that check_record is given for the argument of geoloop_sizing.
    m.attr("GeoloopInput") = make_input_record(eng, m.attr("_check_positive"), m.attr("_check_fraction"));
    m.attr("GeoloopResult") = make_result_record();
    nb::list names;
    nb::object rows = m.attr("load_thermal_table")(kSoilTable);
    for (nb::handle row : rows) names.append(py::get_item(row, nb::str("soil_type")));
    // A sorted tuple taken once at import, so it cannot be altered in place. The names are
    // appended as read, so a soil type that stood in two rows would appear twice.
    m.attr("GROUND_TYPES") = nb::tuple(nb::module_::import_("builtins").attr("sorted")(names));
    // Bound apart from _ENG: binding another table to _ENG affects neither borefield_length, which
    // looks up this name, nor the record defaults, which are already copied.
    m.attr("_GSHP_ENG") = m.attr("load_key_values")(kEngTable);
}
