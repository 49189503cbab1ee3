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
#include <memory>
#include <string>

#include "velanor/errors.hpp"
#include "velanor/interp.hpp"
#include "velanor/py.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"
#include "velanor/constants.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

constexpr double kRGas = velanor::constants::kGasConstant;  // J/(mol K)
constexpr double kMWater = velanor::constants::kMolarMassWater;   // kg/mol
constexpr double kTwoPi = velanor::constants::kTwoPi;
constexpr double kKelvin = velanor::constants::kKelvinTriple;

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

double field(nb::handle formulation, const char* name) { return py::float_of(py::attr(formulation, name)); }

// Ice saturation pressure (Pa) from the outside phase-equilibrium component.
double saturation_pressure(nb::handle T) {
    return py::float_of(nb::borrow(g_phase_equilibrium).attr("ice_saturation_pressure")(T));
}

// The count of dried-layer nodes: truncated to an integer; a count below one
// would put the front outside the dried layer.
long long node_count(nb::handle n_h) {
    const long long n = py::to_int(n_h, "n_nodes_dried");
    if (n < 1) py::raise_value("Dried-layer node count must be >= 1; got " + std::to_string(n) + ".");
    return n;
}

// profile[i] as a float: the element at position i of an array or sequence,
// with the container's own error past its end.
double node(nb::handle profile, long long i) {
    nb::object index = nb::steal(PyLong_FromLongLong(i));
    nb::object v = nb::steal(PyObject_GetItem(profile.ptr(), index.ptr()));
    if (!v.is_valid()) throw nb::python_error();
    return py::float_of(v);
}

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
// list order) that holds the time.
double interp_profile(nb::handle profile, double t) {
    if (!PyList_Check(profile.ptr()))
        py::raise_type("profile must be a list of (time_min, value) pairs, not " + py::kind_of(profile));
    const Py_ssize_t n = PyList_GET_SIZE(profile.ptr());
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw nb::python_error();
    }
    // pairs are read afresh (new references, bounds checked): reading a
    // number may run code that changes the list
    auto pair = [profile](std::size_t i) { return py::item(profile, static_cast<Py_ssize_t>(i)); };
    return velanor::set_point_at(
        t / 60.0, static_cast<std::size_t>(n), [&](std::size_t i) { return profile_number(pair(i), 0); },
        [&](std::size_t i) { return profile_number(pair(i), 1); },
        [&](std::size_t i, double& time, double& value) { unpack_pair(pair(i), time, value); });
}

double interp_profile_py(nb::handle profile, nb::handle t_h) {
    const double t = py::to_float(t_h, "t");
    return interp_profile(profile, t);
}

double chamber_pressure_at(nb::handle formulation, nb::handle t_h) {
    const double t = py::to_float(t_h, "t");
    return interp_profile(py::attr(formulation, "chamber_pressure_profile"), t);
}

double shelf_temperature_at(nb::handle formulation, nb::handle t_h) {
    const double t = py::to_float(t_h, "t");
    return interp_profile(py::attr(formulation, "shelf_temperature_profile"), t);
}

// ------------------------------------------------------------------ flux limits

// Hertz-Knudsen maximum sublimation flux (kg/(m² s)) from ice at T_f °C:
// p_w sqrt(M / (2 pi R T)).  No limit exists at or below -273.16 °C.
double sonic_flux(double T_f) {
    const double p_w = saturation_pressure(nb::float_(T_f));
    const double T_K = T_f + kKelvin;
    const double q = velanor::py_div(kMWater, kTwoPi * kRGas * T_K);
    if (q < 0.0) py::raise_value("math domain error");
    return p_w * std::sqrt(q);
}

// Sublimation flux (kg/(m² s)) carried by the heat conducted through the
// dried layer at the front: |k_d (T_f - T_prev) / dx| / dH_s.
double conducted_flux(nb::handle formulation, nb::handle profile, double x, long long idx_front, double T_f) {
    const double dx = x / static_cast<double>(idx_front);
    const double k_d = field(formulation, "dried_layer_thermal_conductivity");
    const double T_prev = node(profile, idx_front - 1);
    const double q = velanor::py_div(k_d * (T_f - T_prev), dx);
    return velanor::py_div(std::fabs(q), field(formulation, "sublimation_enthalpy"));
}

// ------------------------------------------------------------------ checks

// What the four check functions of one build share.
struct Shared {
    nb::object formulation;
    long long idx_front = 0;
    double t_collapse = 0.0;

    double t_front(nb::handle profile) const { return node(profile, idx_front); }
};

bool collapse_check(const Shared& s, nb::handle profile, nb::handle x, nb::handle t) {
    py::to_float(x, "x");
    py::to_float(t, "t");
    return s.t_front(profile) < s.t_collapse;
}

bool meltback_check(const Shared& s, nb::handle profile, nb::handle x, nb::handle t) {
    py::to_float(x, "x");
    py::to_float(t, "t");
    const double T_f = s.t_front(profile);
    return T_f < field(s.formulation, "eutectic_temperature");
}

bool condenser_check(const Shared& s, nb::handle, nb::handle x, nb::handle t_h) {
    py::to_float(x, "x");
    const double t = py::to_float(t_h, "t");
    const double P_sat = saturation_pressure(py::attr(s.formulation, "condenser_temperature"));
    return P_sat < interp_profile(py::attr(s.formulation, "chamber_pressure_profile"), t);
}

bool choked_check(const Shared& s, nb::handle profile, nb::handle x_h, nb::handle t) {
    const double x = py::to_float(x_h, "x");
    py::to_float(t, "t");
    const double T_f = s.t_front(profile);
    const double limit = sonic_flux(T_f);
    if (x <= 0.0 || s.idx_front < 1) return true;
    return conducted_flux(s.formulation, profile, x, s.idx_front, T_f) < limit;
}

template <bool (*Check)(const Shared&, nb::handle, nb::handle, nb::handle)>
nb::object check_function(const std::shared_ptr<const Shared>& shared, const char* name) {
    return nb::cpp_function(
        [shared](nb::handle profile, nb::handle x, nb::handle t) { return Check(*shared, profile, x, t); },
        nb::name(name), nb::arg("profile").none(), nb::arg("x").none(), nb::arg("t").none());
}

nb::object make_check(const char* name, nb::object fn, nb::object severity, const char* tmpl) {
    return nb::borrow(g_safety_check)(nb::arg("name") = name, nb::arg("check_fn") = fn,
                                      nb::arg("severity") = severity, nb::arg("message_template") = tmpl);
}

nb::list build_lyo_safety_checks(nb::handle formulation, nb::handle n_h) {
    const long long n = node_count(n_h);
    auto shared = std::make_shared<Shared>();
    shared->formulation = nb::borrow(formulation);
    shared->idx_front = n - 1;
    shared->t_collapse = py::float_of(nb::borrow(g_effective_collapse)(formulation));
    std::shared_ptr<const Shared> s = shared;

    nb::list checks;
    checks.append(make_check("collapse", check_function<collapse_check>(s, "collapse_fn"), nb::str("error"),
                             kCollapseTemplate));
    checks.append(make_check("meltback", check_function<meltback_check>(s, "meltback_fn"), nb::str("error"),
                             kMeltbackTemplate));
    nb::object severity = py::attr(formulation, "condenser_overload_severity");
    checks.append(make_check("condenser_overload", check_function<condenser_check>(s, "condenser_fn"), severity,
                             kCondenserTemplate));
    checks.append(make_check("choked_flow", check_function<choked_check>(s, "choked_fn"), nb::str("warning"),
                             kChokedTemplate));
    return checks;
}

// ------------------------------------------------------------------ violations

// template.format(**fields); a missing field, a malformed template or a
// format specification that does not suit the value leaves the template as
// it is.  Other errors (a positional field) reach the caller.
nb::object render(nb::handle tmpl, nb::dict fields) {
    nb::object format = py::attr(tmpl, "format");
    nb::object empty = nb::steal(PyTuple_New(0));
    PyObject* out = PyObject_Call(format.ptr(), empty.ptr(), fields.ptr());
    if (out) return nb::steal(out);
    if (PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return nb::borrow(tmpl);
    }
    throw nb::python_error();
}

nb::object format_violation(nb::handle check, nb::handle profile, nb::handle x_h, nb::handle t_h,
                            nb::handle formulation, nb::handle n_h) {
    const double x = py::to_float(x_h, "x");
    const double t = py::to_float(t_h, "t");
    const long long idx_front = node_count(n_h) - 1;

    const double T_f = node(profile, idx_front);
    const double P = interp_profile(py::attr(formulation, "chamber_pressure_profile"), t);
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
    fields["m_dot"] = (x <= 0.0 || idx_front < 1) ? 0.0 : conducted_flux(formulation, profile, x, idx_front, T_f);
    fields["m_dot_sonic"] = sonic_flux(T_f);

    nb::object message = render(py::attr(check, "message_template"), fields);
    return nb::borrow(g_violation)(py::attr(check, "name"), py::attr(check, "severity"), t, message);
}

}  // namespace

NB_MODULE(safety, m) {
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

    m.def("build_lyo_safety_checks", &build_lyo_safety_checks, nb::arg("formulation").none(),
          nb::arg("n_nodes_dried").none(),
          "The four safety checks of primary drying for an input record, in this order:\n\n"
          "\"collapse\" (error): front temperature < effective collapse temperature (fixed here);\n"
          "\"meltback\" (error): front temperature < eutectic_temperature;\n"
          "\"condenser_overload\" (the input's condenser_overload_severity): ice saturation pressure at\n"
          "condenser_temperature < chamber pressure set-point at t;\n"
          "\"choked_flow\" (warning): the sublimation flux conducted through the dried layer at the\n"
          "front < the Hertz-Knudsen sonic limit (passes while x <= 0 or with one dried node).\n\n"
          "The front is node n_nodes_dried - 1 of the profile (n_nodes_dried >= 1).  Each check is\n"
          "called as check_fn(profile, x, t) and returns True when safe.");
    m.def("format_violation", &format_violation, nb::arg("check").none(), nb::arg("profile").none(),
          nb::arg("x").none(), nb::arg("t").none(), nb::arg("formulation").none(), nb::arg("n_nodes_dried").none(),
          "Renders a failed check into a LyoSafetyViolation: the check's message_template with the\n"
          "fields T_product, T_collapse, T_front, T_eutectic, P, T, P_lim, t, m_dot and m_dot_sonic;\n"
          "a template naming another field, or malformed, is kept as it is.");
    g_violation = py::make_record(m, "LyoSafetyViolation",
                                  {py::required("name", "str"), py::required("severity", "str"),
                                   py::required("t", "float"), py::required("message", "str")},
                                  nb::dict(), "A violated safety check: name, severity, time t (s) and message.")
                      .release()
                      .ptr();
    m.def("chamber_pressure_at", &chamber_pressure_at, nb::arg("formulation").none(), nb::arg("t").none(),
          "Chamber pressure set-point (Pa) of the input's chamber_pressure_profile at t (s).");
    m.def("shelf_temperature_at", &shelf_temperature_at, nb::arg("formulation").none(), nb::arg("t").none(),
          "Shelf temperature set-point (°C) of the input's shelf_temperature_profile at t (s).");
    m.def("_interp_profile", &interp_profile_py, nb::arg("profile").none(), nb::arg("t").none(),
          "Value of a list of (time in min, value) pairs at t (s).");
}
