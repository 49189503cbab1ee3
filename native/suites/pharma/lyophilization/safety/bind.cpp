// velanor.suites.pharma.lyophilization.safety: the four process safety checks
// of primary drying and the rendering of their violations.
//
// build_lyo_safety_checks makes, for one input record and one count of
// dried-layer nodes, the SafetyCheck records (velanor.core.moving_boundary)
// that the moving-boundary solver evaluates as check_fn(profile, x, t): the
// node temperatures in °C (dried-layer nodes first, so the sublimation front
// is node n_nodes_dried - 1), the front position x in m and the time t in s;
// a true result is safe.  The check functions are plain Python callables
// sharing the input record by reference.  format_violation turns a failed
// check into a LyoSafetyViolation with the physical quantities behind it.
// Conversion to kelvin adds 273.16.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "ice.hpp"
#include "velanor/errors.hpp"
#include "velanor/interp.hpp"
#include "safety.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"
#include "velanor/constants.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace sf = velanor::safety;

namespace {

constexpr double kRGas = velanor::constants::kGasConstant;  // J/(mol K)
constexpr double kMWater = velanor::constants::kMolarMassWater;   // kg/mol

const char* const kCollapseTemplate =
    "Collapse risk: T_product ({T_product:.1f}°C) > T_collapse ({T_collapse:.1f}°C) at t={t:.0f}s";
const char* const kMeltbackTemplate =
    "Meltback risk: T_front ({T_front:.1f}°C) >= T_eutectic ({T_eutectic:.1f}°C) at t={t:.0f}s";
const char* const kCondenserTemplate =
    "Condenser overload: P_sat(T_cond={T:.1f}°C)={P_lim:.1f} Pa >= P_chamber ({P:.1f} Pa) at t={t:.0f}s";
const char* const kChokedTemplate =
    "Sonic flow warning: m_dot ({m_dot:.2e} kg/(m²·s)) >= sonic limit ({m_dot_sonic:.2e} kg/(m²·s)) at t={t:.0f}s";

// Bound once at import, kept for the life of the process.
PyObject* g_phase_equilibrium = nullptr;
PyObject* g_safety_check = nullptr;
PyObject* g_effective_collapse = nullptr;
PyObject* g_violation = nullptr;

double field(nb::handle formulation, const char* name) {
    return py::float_of(py::attr(formulation, name), std::string("formulation.") + name);
}

// Ice saturation pressure (Pa) of the phase-equilibrium component at T °C:
// its calculation, called directly; a temperature it refuses (at or below
// absolute zero, NaN) goes to its Python face, which raises its own error.
double saturation_pressure(double T) {
    if (!(T > -velanor::constants::kKelvin))
        return py::float_of(nb::borrow(g_phase_equilibrium).attr("ice_saturation_pressure")(T));
    return velanor::phase_equilibrium::ice_saturation_pressure(T);
}
double saturation_pressure(nb::handle T) {
    if (PyFloat_CheckExact(T.ptr())) return saturation_pressure(PyFloat_AS_DOUBLE(T.ptr()));
    return py::float_of(nb::borrow(g_phase_equilibrium).attr("ice_saturation_pressure")(T));
}

// The largest count of dried-layer nodes accepted: far beyond any profile
// meant (the moving-boundary solver's whole grid holds at most ten thousand
// nodes), so that a count in the wrong unit is refused when the checks are
// built rather than at their first evaluation.
constexpr long long kMaxDriedNodes = 1'000'000;

// The count of dried-layer nodes: truncated to an integer; a count below one
// would put the front outside the dried layer.
long long node_count(nb::handle n_h) {
    const long long n = py::to_int(n_h, "n_nodes_dried");
    if (n < 1) py::raise_value("Dried-layer node count must be >= 1; got " + std::to_string(n) + ".");
    if (n > kMaxDriedNodes)
        py::raise_value("Dried-layer node count must be <= " + std::to_string(kMaxDriedNodes) + "; got " +
                        std::to_string(n) + ".");
    return n;
}

// profile[i] as a float: the element at position i of an array or sequence,
// with the container's own error past its end.
double node(nb::handle profile, long long i) {
    PyObject* v = PyObject_GetItem(profile.ptr(), nb::int_(i).ptr());
    if (!v) py::raise_naming("profile[" + std::to_string(i) + "]");  // a profile that cannot be indexed
    return py::float_of(nb::steal(v), "profile[" + std::to_string(i) + "]");
}

// The node temperatures a check reads: a Python sequence given to the check
// function, or the moving-boundary solver's own values (which hold every
// index the check reads, see native_check).
struct Nodes {
    nb::handle sequence;
    const double* values = nullptr;
    double operator[](long long i) const { return values ? values[i] : node(sequence, i); }
};

// ------------------------------------------------------------------ set-point profiles

double profile_number(nb::handle pair, Py_ssize_t k) {
    nb::object v = py::item(pair, k);
    if (!py::is_real(v)) py::raise_type("profile times and values must be real numbers, not " + py::kind_of(v));
    return py::float_of(v);
}

// t_a, v_a = pair: exactly two real numbers.
void unpack_pair(nb::handle pair, double& time, double& value) {
    auto [a, b] = py::unpack_pair(pair);
    for (nb::handle v : {nb::handle(a), nb::handle(b)})
        if (!py::is_real(v)) py::raise_type("profile times and values must be real numbers, not " + py::kind_of(v));
    time = py::float_of(a);
    value = py::float_of(b);
}

// The value of a list of (time in min, value) pairs at t (s): held at the
// first and last values outside their times, linear on the first segment (in
// list order) that holds the time.  A refusal of the profile (an empty one,
// a pair of other than two values) names it as `name`, keeping its kind.
double interp_profile(nb::handle profile, double t, const char* name) {
    if (!PyList_Check(profile.ptr()))
        py::raise_type(std::string(name) + " must be a list of (time_min, value) pairs, not " + py::kind_of(profile));
    const Py_ssize_t n = PyList_GET_SIZE(profile.ptr());
    if (n == 0) py::raise(PyExc_IndexError, std::string(name) + " is empty: list index out of range (no first pair)");
    // pairs are read afresh (new references, bounds checked): reading a
    // number may run code that changes the list
    auto pair = [profile](std::size_t i) { return py::item(profile, static_cast<Py_ssize_t>(i)); };
    try {
        return velanor::set_point_at(
            t / 60.0, static_cast<std::size_t>(n), [&](std::size_t i) { return profile_number(pair(i), 0); },
            [&](std::size_t i) { return profile_number(pair(i), 1); },
            [&](std::size_t i, double& time, double& value) { unpack_pair(pair(i), time, value); });
    } catch (nb::python_error& e) {
        e.restore();
        py::raise_naming(name);
    }
}

double interp_profile_py(nb::handle profile, nb::handle t_h) {
    const double t = py::to_float(t_h, "t");
    return interp_profile(profile, t, "profile");
}

double chamber_pressure_at(nb::handle formulation, nb::handle t_h) {
    const double t = py::to_float(t_h, "t");
    return interp_profile(py::attr(formulation, "chamber_pressure_profile"), t, "formulation.chamber_pressure_profile");
}

double shelf_temperature_at(nb::handle formulation, nb::handle t_h) {
    const double t = py::to_float(t_h, "t");
    return interp_profile(py::attr(formulation, "shelf_temperature_profile"), t, "formulation.shelf_temperature_profile");
}

// ------------------------------------------------------------------ flux limits

// Hertz-Knudsen maximum sublimation flux (kg/(m² s)) from ice at T_f °C:
// p_w sqrt(M / (2 pi R T)).  No limit exists at or below -273.16 °C.
double sonic_flux(double T_f) {
    const double p_w = saturation_pressure(T_f);
    const double factor = sf::hertz_knudsen_factor(T_f);
    if (std::isnan(factor) && !std::isnan(T_f)) py::raise_value("math domain error");
    return p_w * factor;
}

// Sublimation flux (kg/(m² s)) carried by the heat conducted through the
// dried layer at the front: |k_d (T_f - T_prev) / dx| / dH_s.
double conducted_flux(nb::handle formulation, const Nodes& profile, double x, long long idx_front, double T_f) {
    const double dx = x / static_cast<double>(idx_front);
    // k_d and T_prev are read before the product k_d (T_f - T_prev) is divided by dx
    const double k_d = field(formulation, "dried_layer_thermal_conductivity");
    const double T_prev = profile[idx_front - 1];
    if (dx == 0.0)  // a dried layer so thin that its node spacing underflows
        py::raise_zero_divisor("float division by zero: x = " + py::repr(x) + " m over " + std::to_string(idx_front) +
                               " node spacings leaves a spacing of 0.0 m, the divisor of the conducted flux");
    return sf::conducted_flux(k_d, T_f, T_prev, dx, field(formulation, "sublimation_enthalpy"));
}

// ------------------------------------------------------------------ checks

// One check function of a build: called as check_fn(profile, x, t), true
// when safe.  The four functions of a build hold the same input record (by
// reference, never copied), the same front index and, for the collapse
// check, the threshold fixed at the build.  A bound class rather than a
// closure, so that the collector sees the record it holds: a record that
// refers back to its checks is a cycle like any other.
enum class CheckKind { Collapse, Meltback, Condenser, Choked };

struct SafetyCheckFunction {
    CheckKind kind = CheckKind::Collapse;
    nb::object formulation;
    long long idx_front = 0;
    double t_collapse = 0.0;

    double t_front(const Nodes& profile) const { return profile[idx_front]; }

    template <class F>
    void for_each_object(F&& f) {
        f(formulation);
    }
};

const char* function_name(CheckKind kind) {
    switch (kind) {
        case CheckKind::Collapse: return "collapse_fn";
        case CheckKind::Meltback: return "meltback_fn";
        case CheckKind::Condenser: return "condenser_fn";
        default: return "choked_fn";
    }
}

bool collapse_check(const SafetyCheckFunction& s, const Nodes& profile) { return s.t_front(profile) < s.t_collapse; }

bool meltback_check(const SafetyCheckFunction& s, const Nodes& profile) {
    const double T_f = s.t_front(profile);
    return T_f < field(s.formulation, "eutectic_temperature");
}

bool condenser_check(const SafetyCheckFunction& s, double t) {
    const double P_sat = saturation_pressure(py::attr(s.formulation, "condenser_temperature"));
    return P_sat < interp_profile(py::attr(s.formulation, "chamber_pressure_profile"), t,
                                  "formulation.chamber_pressure_profile");
}

bool choked_check(const SafetyCheckFunction& s, const Nodes& profile, double x) {
    const double T_f = s.t_front(profile);
    const double limit = sonic_flux(T_f);
    if (x <= 0.0 || s.idx_front < 1) return true;
    return conducted_flux(s.formulation, profile, x, s.idx_front, T_f) < limit;
}

bool evaluate(const SafetyCheckFunction& s, const Nodes& profile, double x, double t) {
    if (!s.formulation.is_valid())
        py::raise(PyExc_ReferenceError, "the input record of this safety check has been collected");
    switch (s.kind) {
        case CheckKind::Collapse: return collapse_check(s, profile);
        case CheckKind::Meltback: return meltback_check(s, profile);
        case CheckKind::Condenser: return condenser_check(s, t);
        default: return choked_check(s, profile, x);
    }
}

// Every check type-checks all three arguments, used or not.
bool call_check(const SafetyCheckFunction& s, nb::handle profile, nb::handle x_h, nb::handle t_h) {
    const double x = py::to_float(x_h, "x");
    const double t = py::to_float(t_h, "t");
    return evaluate(s, Nodes{profile}, x, t);
}

// The check as the moving-boundary solver calls it at every step (the
// profile's n values, the front position and the time as numbers): the same
// verdict as the Python call with an array of the profile.  A profile too
// short for the front index goes through such an array, so that its refusal
// is the array's own; an instance that was never initialised (made by
// __new__ alone) holds no check and is called through Python, which refuses
// it as it refuses its call.
int native_check(PyObject* self, const double* profile, std::size_t n, double x, double t) noexcept {
    try {
        if (!nb::inst_ready(self)) {
            nb::object array = py::to_array(std::vector<double>(profile, profile + n));
            return py::truth(nb::handle(self)(array, x, t)) ? 1 : 0;
        }
        const SafetyCheckFunction& s = *nb::inst_ptr<SafetyCheckFunction>(self);
        if (s.idx_front >= static_cast<long long>(n)) {
            nb::object array = py::to_array(std::vector<double>(profile, profile + n));
            return evaluate(s, Nodes{array}, x, t) ? 1 : 0;
        }
        return evaluate(s, Nodes{nb::handle(), profile}, x, t) ? 1 : 0;
    } catch (...) {
        py::set_error_of(std::current_exception());
        return -1;
    }
}

nb::object make_check(const char* name, const SafetyCheckFunction& fn, nb::object severity, const char* tmpl) {
    return nb::borrow(g_safety_check)(nb::arg("name") = name, nb::arg("check_fn") = nb::cast(fn),
                                      nb::arg("severity") = severity, nb::arg("message_template") = tmpl);
}

// The checks of a record its caller has validated (the process model, at
// the entry of its run).
nb::list build_checks(nb::handle formulation, nb::handle n_h) {
    const long long n = node_count(n_h);
    SafetyCheckFunction fn;
    fn.formulation = nb::borrow(formulation);
    fn.idx_front = n - 1;
    fn.t_collapse = py::float_of(nb::borrow(g_effective_collapse)(formulation));

    nb::list checks;
    fn.kind = CheckKind::Collapse;
    checks.append(make_check("collapse", fn, nb::str("error"), kCollapseTemplate));
    fn.kind = CheckKind::Meltback;
    checks.append(make_check("meltback", fn, nb::str("error"), kMeltbackTemplate));
    nb::object severity = py::attr(formulation, "condenser_overload_severity");
    fn.kind = CheckKind::Condenser;
    checks.append(make_check("condenser_overload", fn, severity, kCondenserTemplate));
    fn.kind = CheckKind::Choked;
    checks.append(make_check("choked_flow", fn, nb::str("warning"), kChokedTemplate));
    return checks;
}

nb::list build_lyo_safety_checks(nb::handle formulation, nb::handle n_h) {
    node_count(n_h);  // the count is refused before the record is read
    py::check_record(formulation, "formulation", "velanor.config.pharma_schemas.LyophilizationInput");
    return build_checks(formulation, n_h);
}

// ------------------------------------------------------------------ violations

// template.format(**fields); a missing field, a malformed template or a
// format specification that does not suit the value leaves the template as
// it is.  Other errors (a positional field, a template that is no text)
// reach the caller, naming check.message_template.
nb::object render(nb::handle tmpl, nb::dict fields) {
    nb::object format = py::member(tmpl, "format", "check.message_template");
    try {
        return format(**fields);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_KeyError) || e.matches(PyExc_ValueError)) return nb::borrow(tmpl);
        e.restore();
        py::raise_naming("check.message_template");
    }
}

nb::object format_violation(nb::handle check, nb::handle profile, nb::handle x_h, nb::handle t_h,
                            nb::handle formulation, nb::handle n_h) {
    const double x = py::to_float(x_h, "x");
    const double t = py::to_float(t_h, "t");
    const long long idx_front = node_count(n_h) - 1;
    py::check_record(formulation, "formulation", "velanor.config.pharma_schemas.LyophilizationInput");

    const double T_f = node(profile, idx_front);
    const double P =
        interp_profile(py::attr(formulation, "chamber_pressure_profile"), t, "formulation.chamber_pressure_profile");
    nb::object T_cond = py::attr(formulation, "condenser_temperature");
    const double P_lim = saturation_pressure(T_cond);

    nb::dict fields;
    fields["T_product"] = T_f;
    fields["T_collapse"] = py::float_of(nb::borrow(g_effective_collapse)(formulation));
    fields["T_front"] = T_f;
    fields["T_eutectic"] = py::attr(formulation, "eutectic_temperature");
    fields["P"] = P;
    fields["T"] = T_cond;
    fields["P_lim"] = P_lim;
    fields["t"] = t;
    fields["m_dot"] =
        (x <= 0.0 || idx_front < 1) ? 0.0 : conducted_flux(formulation, Nodes{profile}, x, idx_front, T_f);
    fields["m_dot_sonic"] = sonic_flux(T_f);

    nb::object message = render(py::attr(check, "message_template"), fields);
    return nb::borrow(g_violation)(py::attr(check, "name"), py::attr(check, "severity"), t, message);
}

}  // namespace

VELANOR_NATIVE_MODULE(safety, m) {
    py::init_module(m);
    m.doc() = "Process safety checks of primary drying (collapse, meltback, condenser overload, choked flow) and "
              "their violation messages.";
    m.attr("__all__") = nb::make_tuple("build_lyo_safety_checks", "format_violation", "LyoSafetyViolation",
                                       "chamber_pressure_at", "shelf_temperature_at");
    m.attr("_R_GAS") = kRGas;
    m.attr("_M_WATER") = kMWater;

    g_phase_equilibrium = py::import_attr("velanor.core.phase_equilibrium", "PhaseEquilibrium").release().ptr();
    g_safety_check = py::import_attr("velanor.core.moving_boundary", "SafetyCheck").release().ptr();
    g_effective_collapse =
        py::import_attr("velanor.suites.pharma.lyophilization.crystallization", "effective_collapse_temperature")
            .release()
            .ptr();

    auto cls_LyoSafetyCheckFunction = nb::class_<SafetyCheckFunction>(m, "_LyoSafetyCheckFunction",
                                                                      nb::type_slots(py::gc_slots<SafetyCheckFunction>()),
                                                                      "One safety check of a build_lyo_safety_checks list: called as\n"
                                                                      "check_fn(profile, x, t) with the node temperatures (°C, dried-layer nodes\n"
                                                                      "first), the front position x (m) and the time t (s); True when safe.");
    py::def_method(cls_LyoSafetyCheckFunction,
                   "def __call__(self, profile: collections.abc.Sequence[float], x: float, t: float) -> bool",
                   &call_check,
                   "The verdict at the node temperatures profile (°C), front position x (m) and time t (s):\n"
                   "True when safe, False when violated.");
    cls_LyoSafetyCheckFunction.attr("_native_check") = py::native_check_capsule(&native_check);
    py::def_method(cls_LyoSafetyCheckFunction,
                   "def __repr__(self) -> str",
                   [](const SafetyCheckFunction& s) { return std::string("<safety check ") + function_name(s.kind) + ">"; });

    py::def(m,
            "def build_lyo_safety_checks(formulation: velanor.config.pharma_schemas.LyophilizationInput, n_nodes_dried: int) "
            "-> list[velanor.core.moving_boundary.SafetyCheck]",
            &build_lyo_safety_checks,
            "The four safety checks of primary drying for an input record, in this order:\n\n"
            "\"collapse\" (error): front temperature < effective collapse temperature (°C, fixed here);\n"
            "\"meltback\" (error): front temperature < eutectic_temperature (°C);\n"
            "\"condenser_overload\" (the input's condenser_overload_severity, as given): ice saturation\n"
            "pressure at condenser_temperature < chamber pressure set-point at t (Pa);\n"
            "\"choked_flow\" (warning): the sublimation flux conducted through the dried layer at the\n"
            "front < the Hertz-Knudsen sonic limit (kg/(m²·s); passes while x <= 0 or with one dried node).\n\n"
            "The front is node n_nodes_dried - 1 of the profile (n_nodes_dried from 1 to 1000000; a float\n"
            "is truncated toward zero).  Each check is called as check_fn(profile, x, t) with the node\n"
            "temperatures (°C), the front position x (m) and the time t (s), and returns True when safe.");
    py::def(m,
            "def _build_checks(formulation: velanor.config.pharma_schemas.LyophilizationInput, n_nodes_dried: int) "
            "-> list[velanor.core.moving_boundary.SafetyCheck]",
            &build_checks,
            "build_lyo_safety_checks for a record that its caller has just validated (the process model's\n"
            "run): the record is not validated again.");
    py::def(m,
            "def format_violation(check: velanor.core.moving_boundary.SafetyCheck, profile: collections.abc.Sequence[float], x: float, t: float, "
            "formulation: velanor.config.pharma_schemas.LyophilizationInput, n_nodes_dried: int) -> LyoSafetyViolation",
            &format_violation,
            "Renders a failed check, evaluated at the node temperatures profile (°C), front position x (m)\n"
            "and time t (s), into a LyoSafetyViolation: the check's message_template with the fields\n"
            "T_product, T_collapse, T_front, T_eutectic, T (°C), P, P_lim (Pa), t (s), m_dot and\n"
            "m_dot_sonic (kg/(m²·s)); a template naming another field, or malformed, is kept as it is.\n"
            "The front is node n_nodes_dried - 1 of the profile (n_nodes_dried from 1 to 1000000).");
    g_violation = py::make_record(m, "LyoSafetyViolation",
                                  {py::required("name", "str"), py::required("severity", "str"),
                                   py::required("t", "float"), py::required("message", "str")},
                                  nb::dict(),
                                  "A violated safety check: name, severity, time t (s) and the rendered message.")
                      .release()
                      .ptr();
    py::def(m,
            "def chamber_pressure_at(formulation: velanor.config.pharma_schemas.LyophilizationInput, t: float) -> float",
            &chamber_pressure_at,
            "Chamber pressure set-point (Pa) of the input's chamber_pressure_profile ((min, Pa) pairs)\n"
            "at t (s).");
    py::def(m,
            "def shelf_temperature_at(formulation: velanor.config.pharma_schemas.LyophilizationInput, t: float) -> float",
            &shelf_temperature_at,
            "Shelf temperature set-point (°C) of the input's shelf_temperature_profile ((min, °C) pairs)\n"
            "at t (s).");
    py::def(m,
            "def _interp_profile(profile: list[tuple[float, float]], t: float) -> float",
            &interp_profile_py,
            "Value of a list of (time in min, value) pairs at t (s): held at the first and last values\n"
            "outside their times, linear on the first segment (in list order) that holds the time.");
}
