// velanor.core.moving_boundary: the moving-boundary (sublimation front)
// solver of one freeze-drying vial, the record of a process safety check it
// evaluates, its logger, and the native checks of the process records of
// velanor.config.pharma_schemas (private _check_* functions).
//
// A SafetyCheck carries one check that the solver evaluates while it
// integrates primary drying: check_fn(profile, x, t) with the node
// temperatures in °C (dried-layer nodes first, so the front is the last
// dried-layer node), the front position x in m and the time t in s; a true
// result is safe, a false one a violation.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "solver.hpp"
#include "velanor/errors.hpp"
#include "velanor/constants.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

// The severities the package's checks use.  A SafetyCheck keeps any
// non-empty text as its severity: the condenser check carries whatever the
// input record gives.
const char* const kSeverities[] = {"info", "warning", "error", "critical"};

nb::object require_text(nb::handle self, const char* field) {
    nb::object v = py::attr(self, field);
    if (!PyUnicode_Check(v.ptr()))
        py::raise_type(std::string("SafetyCheck ") + field + " must be text; got " + py::kind_of(v) + ".");
    return v;
}

// The fields are kept as the caller gave them (no re-encoding, so any text,
// NUL characters and lone surrogates included, reads back unchanged).
void safety_check_post_init(nb::handle self) {
    require_text(self, "name");
    nb::object fn = py::attr(self, "check_fn");
    if (!py::is_callable(fn)) py::raise_type("SafetyCheck check_fn must be callable; got " + py::kind_of(fn) + ".");
    nb::object severity = require_text(self, "severity");
    if (PyUnicode_GetLength(severity.ptr()) == 0) py::raise_value("SafetyCheck severity must be non-empty text; got ''.");
    require_text(self, "message_template");
}

// ------------------------------------------------------------------ record checks
//
// The checks of the records of velanor.config.pharma_schemas.  pydantic runs
// a record's validators from inside its compiled core; a daemon thread that
// the interpreter stops at exit while it runs Python code there takes the
// process down with it (the thread's unwinding meets frames that cannot pass
// it on).  Checks written here run no Python code, so a thread building a
// record is only ever stopped outside that core.  The words are those the
// solver uses for a copy made without validation.

PyObject* g_asarray = nullptr;  // numpy.asarray
PyObject* g_float64 = nullptr;  // numpy.float64

std::string pair_text(double t, double v) { return "(" + py::repr(t) + ", " + py::repr(v) + ")"; }

// A validated set-point profile (a list of (float, float) tuples): at least
// one pair, times >= 0 min that never go back, then the values the field
// allows (chamber pressures >= 0 Pa, shelf temperatures above absolute zero).
nb::object check_profile(nb::handle field_h, nb::handle profile) {
    const std::string field = py::text(field_h, "field");
    const Py_ssize_t n = py::length(profile);
    if (n == 0) py::raise_value("a set-point profile needs at least one (time_min, value) pair");
    std::vector<double> t(static_cast<std::size_t>(n)), v(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object pair = py::item(profile, i);
        t[i] = py::to_float(py::item(pair, 0), "time_min");
        v[i] = py::to_float(py::item(pair, 1), "value");
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] < 0.0) py::raise_value(field + " times must be >= 0 min; got the pair " + pair_text(t[i], v[i]));
        if (i > 0 && t[i] < t[i - 1])
            py::raise_value(field + " times must not go back; got the pair " + pair_text(t[i], v[i]) + " after " +
                            pair_text(t[i - 1], v[i - 1]));
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (field == "chamber_pressure_profile" && v[i] < 0.0)
            py::raise_value("chamber pressures must be >= 0 Pa; got " + py::repr(v[i]) + " Pa at " + py::repr(t[i]) +
                            " min");
        if (field == "shelf_temperature_profile" && v[i] <= -velanor::constants::kKelvin)
            py::raise_value("shelf temperatures must be > -273.15 degC; got " + py::repr(v[i]) + " degC at " +
                            py::repr(t[i]) + " min");
    }
    return nb::borrow(profile);
}

// The inner diameter of a vial is at most its outer one; then the diameter is
// held to the plausibility bounds of `quantity` (velanor/plausible.hpp, as the
// records' plausible() validator holds a field), in one call: the outer
// diameter is validated at every construction.  info is pydantic's
// validation info: the field being validated and the fields validated before
// it (on construction the inner diameter comes first, alone; on assignment
// every other field is there).
PyObject* g_inner_name = nullptr;  // "vial_inner_diameter", interned
PyObject* g_outer_name = nullptr;  // "vial_outer_diameter", interned

nb::object check_diameters(nb::handle quantity, nb::handle value, nb::handle info) {
    nb::object field_name = py::attr(info, "field_name");
    const int cmp = PyUnicode_Compare(field_name.ptr(), g_inner_name);
    if (cmp == -1 && PyErr_Occurred()) throw nb::python_error();
    const bool inner_here = cmp == 0;
    const double here = py::to_float(value, inner_here ? "vial_inner_diameter" : "vial_outer_diameter");
    nb::object data = py::attr(info, "data");
    PyObject* other = inner_here ? g_outer_name : g_inner_name;
    PyObject* there_obj = PyDict_Check(data.ptr()) ? PyDict_GetItemWithError(data.ptr(), other) : nullptr;  // borrowed
    if (!there_obj && PyErr_Occurred()) throw nb::python_error();
    const bool there_given =
        there_obj || (!PyDict_Check(data.ptr()) && py::checked_status(PySequence_Contains(data.ptr(), other)) == 1);
    if (there_given) {
        nb::object there_held = there_obj ? nb::borrow(there_obj) : py::get_item(data, other);
        const double there = py::to_float(there_held, "diameter");
        const double inner = inner_here ? here : there, outer = inner_here ? there : here;
        if (inner > outer)
            py::raise_value("vial_inner_diameter must not exceed vial_outer_diameter; got " + py::repr(inner) +
                            " m > " + py::repr(outer) + " m.");
    }
    velanor::plausible::check(py::text(quantity, "quantity"), inner_here ? "vial_inner_diameter" : "vial_outer_diameter",
                              here);
    return nb::borrow(value);
}

// A result series: a one-dimensional float64 array (a float64 array is kept
// as it is, without a copy) on the result's one time grid.  info is pydantic's
// validation info: on construction each series after the time grid is held
// to it; on assignment of the time grid the series already there are.
constexpr const char* kSeries[] = {"T_front", "T_bottom", "X_front", "sublimation_rate",
                                   "chamber_pressure_actual", "residual_moisture_profile"};

void check_grid_length(const char* name, Py_ssize_t m, Py_ssize_t n) {
    if (m != n)
        py::raise_value(std::string(name) + " has " + std::to_string(m) + " values but time has " +
                        std::to_string(n) + ": the series share one time grid");
}

nb::object float64_series(nb::handle value, nb::handle info) {
    const std::string field = py::text(py::attr(info, "field_name"), "field_name");
    nb::dict kw;
    kw["dtype"] = nb::handle(g_float64);
    PyObject* converted = PyObject_Call(g_asarray, nb::make_tuple(value).ptr(), kw.ptr());
    if (!converted) py::raise_naming(field);  // numpy's own error, naming the series
    nb::object arr = nb::steal(converted);
    const long ndim = nb::cast<long>(py::attr(arr, "ndim"));
    if (ndim != 1)
        py::raise_value("expected a one-dimensional series; got an array of shape " +
                        py::str(nb::repr(py::attr(arr, "shape"))));
    nb::object data = py::attr(info, "data");
    const Py_ssize_t here = py::length(arr);
    auto length_of = [&](const char* name, Py_ssize_t& out) {
        nb::str key(name);
        const int has = PyDict_Contains(data.ptr(), key.ptr());
        if (has < 0) throw nb::python_error();
        if (has) out = py::length(py::get_item(data, key));
        return has == 1;
    };
    Py_ssize_t other = 0;
    if (field == "time") {
        for (const char* name : kSeries)
            if (length_of(name, other)) check_grid_length(name, other, here);
    } else if (length_of("time", other)) {
        check_grid_length(field.c_str(), here, other);
    }
    return arr;
}

// ------------------------------------------------------------------ solver

namespace mb = velanor::moving_boundary;

PyObject* g_result = nullptr;
PyObject* g_logger = nullptr;

std::string text_field(nb::handle inp, const char* name) { return py::text(py::attr(inp, name), name); }
// A number of the record: finite (the record refuses NaN and infinities; a
// copy made without validation is held to that here).
double finite(nb::handle value, const char* name) {
    const double v = py::to_float(value, name);
    if (!std::isfinite(v)) py::raise_value(std::string(name) + " must be finite; got " + py::repr(v) + ".");
    return v;
}
double float_field(nb::handle inp, const char* name) { return finite(py::attr(inp, name), name); }
std::string repr_of(nb::handle h) { return py::str(nb::repr(h)); }

// A set-point profile of (time in min, value) pairs, pairs given as tuples or
// two-element lists, in seconds.  The record refuses times that are negative
// or go back; a copy made without validation is held to the same rule here,
// with the same words.
mb::Profile profile_field(nb::handle inp, const char* name, bool pressure) {
    nb::object seq = py::attr(inp, name);
    mb::Profile prof;
    const std::string field(name);
    nb::object previous;
    for (nb::handle pair : py::iterate(seq, ("inp." + field).c_str())) {
        if (PyUnicode_Check(pair.ptr()) || !PySequence_Check(pair.ptr()) || py::length(pair) != 2)
            py::raise_value(field + " holds a point that is not a (time_min, value) pair; got " + repr_of(pair));
        const double t_min = py::to_float(py::item(pair, 0), name);
        const double v = py::to_float(py::item(pair, 1), name);
        if (!std::isfinite(t_min) || !std::isfinite(v))
            py::raise_value(field + " values must be finite; got the pair " + repr_of(pair));
        if (t_min < 0.0) py::raise_value(field + " times must be >= 0 min; got the pair " + repr_of(pair));
        if (!prof.t.empty() && 60.0 * t_min < prof.t.back())
            py::raise_value(field + " times must not go back; got the pair " + repr_of(pair) + " after " +
                            repr_of(previous));
        if (pressure && v < 0.0)
            py::raise_value("chamber pressures must be >= 0 Pa; got " + py::repr(v) + " Pa at " + py::repr(t_min) +
                            " min");
        prof.t.push_back(60.0 * t_min);
        prof.v.push_back(v);
        previous = nb::borrow(pair);
    }
    if (prof.t.empty()) py::raise_value(field + " holds no point");
    return prof;
}

// Node counts beyond this are spaced below a micrometre over a fill of a few
// mm, finer than the pores of the cake the model describes.
constexpr long long kMaxNodes = 10000;

// The solver's inputs from a LyophilizationInput (read by attribute).
mb::Process process_of(nb::handle inp) {
    mb::Process p{};
    const double d_in = float_field(inp, "vial_inner_diameter");
    const double d_out = float_field(inp, "vial_outer_diameter");
    // The record refuses these; a copy made without validation is held to the
    // same rules here, with the same words.
    if (!(d_in > 0.0)) py::raise_value("vial_inner_diameter must be > 0 m; got " + py::repr(d_in) + " m.");
    if (!(d_in <= d_out))
        py::raise_value("vial_inner_diameter must not exceed vial_outer_diameter; got " + py::repr(d_in) + " m > " +
                        py::repr(d_out) + " m.");
    const double pi = velanor::constants::kPi;
    p.area_product = pi * d_in * d_in / 4.0;
    p.area_shelf = pi * d_out * d_out / 4.0;
    nb::object fill = py::attr(inp, "fill_height");
    if (!fill.is_none()) {
        p.fill_height = finite(fill, "fill_height");
    } else {
        nb::object volume = py::attr(inp, "fill_volume_m3");
        if (volume.is_none()) py::raise_value("fill_height or fill_volume_m3 must be given; got neither.");
        p.fill_height = finite(volume, "fill_volume_m3") / p.area_product;
    }
    // ice per volume of frozen product: the solution's water less the bound
    // water that stays in the freeze-concentrate
    const double c = float_field(inp, "solids_concentration");
    nb::object rho_obj = py::attr(inp, "solution_density");
    const double rho_sol = rho_obj.is_none() ? 998.2 + 383.0 * c + 190.0 * c * c : finite(rho_obj, "solution_density");
    p.initial_moisture = float_field(inp, "initial_moisture");
    p.target_moisture = float_field(inp, "target_moisture");
    p.ice_density = rho_sol * ((1.0 - c) - c * p.initial_moisture);
    p.solids_per_area = rho_sol * c * p.fill_height;
    if (!(p.ice_density > 0.0))
        py::raise_value("the fill holds no ice: the bound water (initial_moisture x solids) is all of its water.");
    p.k_frozen = float_field(inp, "frozen_layer_thermal_conductivity");
    p.k_dried = float_field(inp, "dried_layer_thermal_conductivity");
    p.dH_sub = float_field(inp, "sublimation_enthalpy");

    const std::string kv_mode = text_field(inp, "kv_mode");
    if (kv_mode == "constant") p.kv_mode = mb::KvMode::Constant;
    else if (kv_mode == "pressure") p.kv_mode = mb::KvMode::Pressure;
    else if (kv_mode == "physical") p.kv_mode = mb::KvMode::Physical;
    else py::raise_value("kv_mode must be one of 'constant', 'pressure', 'physical'; got '" + kv_mode + "'.");
    p.kv_scale = float_field(inp, "kv_scale");
    p.h_shelf = float_field(inp, "h_shelf");
    p.kv_KC = float_field(inp, "kv_KC_W_m2K");
    p.kv_KP = float_field(inp, "kv_KP_W_m2K_Pa");
    p.kv_KD = float_field(inp, "kv_KD_per_Pa");
    p.contact_fraction = float_field(inp, "contact_fraction");
    p.gap_distance = float_field(inp, "gap_distance");
    p.top_emissivity = float_field(inp, "top_radiation_emissivity");
    p.radiation_scale = float_field(inp, "radiation_scale");
    p.T_wall = float_field(inp, "T_wall");

    const std::string rp_mode = text_field(inp, "rp_mode");
    if (rp_mode == "pore") p.rp_mode = mb::RpMode::Pore;
    else if (rp_mode == "empirical") p.rp_mode = mb::RpMode::Empirical;
    else py::raise_value("rp_mode must be one of 'pore', 'empirical'; got '" + rp_mode + "'.");
    p.pore_radius = float_field(inp, "dried_layer_pore_radius");
    p.porosity = float_field(inp, "dried_layer_porosity");
    p.tortuosity = float_field(inp, "dried_layer_tortuosity");
    p.rp_R0 = float_field(inp, "rp_R0_m_per_s");
    p.rp_A1 = float_field(inp, "rp_A1_per_s");
    p.rp_A2 = float_field(inp, "rp_A2_per_m");
    p.desorption_A = float_field(inp, "desorption_A");
    p.desorption_Ea = float_field(inp, "desorption_Ea");

    p.shelf = profile_field(inp, "shelf_temperature_profile", false);
    p.pressure = profile_field(inp, "chamber_pressure_profile", true);
    p.dt_max = float_field(inp, "dt_max");
    const double hours = float_field(inp, "max_cycle_time_h");
    if (!(p.dt_max > 0.0)) py::raise_value("dt_max must be > 0 s; got " + py::repr(p.dt_max) + " s.");
    if (!(hours > 0.0)) py::raise_value("max_cycle_time_h must be > 0 h; got " + py::repr(hours) + " h.");
    p.t_max = 3600.0 * hours;
    // Primary and secondary drying together take at most t_max / dt_max full
    // steps (plus the shortened last step of each).
    const double steps = std::ceil(p.t_max / p.dt_max);
    if (!(steps <= static_cast<double>(mb::kMaxSteps)))
        py::raise_value("max_cycle_time_h = " + py::repr(hours) + " h with dt_max = " + py::repr(p.dt_max) +
                        " s allows " + py::repr(steps) + " steps; a run takes at most " +
                        std::to_string(mb::kMaxSteps) +
                        " (max_cycle_time_h x 3600 / dt_max): raise dt_max or lower max_cycle_time_h.");
    const long long n_nodes = py::to_int(py::attr(inp, "n_nodes"), "n_nodes");
    if (n_nodes < 4 || n_nodes > kMaxNodes)
        py::raise_value("n_nodes must be in [4, " + std::to_string(kMaxNodes) + "]; got " + std::to_string(n_nodes) +
                        ".");
    p.n_nodes = static_cast<int>(n_nodes);
    return p;
}

struct MovingBoundaryState {
    mb::Process process;
    mb::NodeSplit split;
    nb::object pressure_fn;  // the caller's chamber-pressure function, or None

    template <class F>
    void for_each_object(F&& f) {
        f(pressure_fn);
    }
};

// pressure_fn(t) as the solver reads it: a finite pressure >= 0 Pa, as the
// record's own pressure profile must hold.
double call_pressure_fn(const MovingBoundaryState& self, double t) {
    if (!self.pressure_fn.is_valid()) py::raise_runtime("pressure_fn was cleared by the garbage collector");
    nb::object v = self.pressure_fn(t);
    const double P = py::to_float(v, "pressure_fn(t)");
    if (!(std::isfinite(P) && P >= 0.0))
        py::raise_value("pressure_fn returned " + py::repr(P) + " Pa at t = " + py::repr(t) +
                        " s; a chamber pressure must be finite and >= 0 Pa.");
    return P;
}

void solver_init(MovingBoundaryState* self, nb::handle inp, nb::handle pressure_fn) {
    new (self) MovingBoundaryState();
    if (!pressure_fn.is_none() && !py::is_callable(pressure_fn))
        py::raise_type("pressure_fn must be callable or None; got " + py::kind_of(pressure_fn) + ".");
    self->process = process_of(inp);
    self->split = mb::node_split(self->process.n_nodes);
    if (!pressure_fn.is_none()) {
        self->pressure_fn = nb::borrow(pressure_fn);
        // The function stays a member (seen by the garbage collector); the
        // solver reaches it through the state, whose address is fixed.
        self->process.pressure_fn = [self](double t) { return call_pressure_fn(*self, t); };
    }
}

// Evaluates every check at every primary-drying step; counts violations by
// name and logs the first violation of each check at warning level.
nb::object solve_full(MovingBoundaryState& self, nb::handle checks_in) {
    struct Check {
        nb::object fn, name, severity;
        py::NativeCheck native = nullptr;  // the function's C++ body, when it has one
        long long count = 0;
    };
    std::vector<Check> checks;
    for (nb::handle c : py::iterate(checks_in, "checks")) {
        Check k;
        k.fn = py::attr(c, "check_fn");
        k.name = py::attr(c, "name");
        k.severity = py::attr(c, "severity");
        k.native = py::native_check_of(k.fn);
        checks.push_back(std::move(k));
    }
    nb::handle logger(g_logger);
    mb::StepObserver observe;
    if (!checks.empty()) {
        observe = [&](const double* profile, std::size_t size, double X, double t) {
            // The array of the step's profile is made for the first check
            // called through Python, and every later check of the step is
            // handed it as that call left it: a Python check may have changed
            // its values, its shape or its type, so a check with a C++ body is
            // called directly only before the array exists (on the numbers the
            // array would hold), and through Python after.
            nb::object arr;
            for (Check& k : checks) {
                bool safe;
                if (k.native && !arr.is_valid()) {
                    const int verdict = k.native(k.fn.ptr(), profile, size, X, t);
                    if (verdict < 0) throw nb::python_error();
                    safe = verdict == 1;
                } else {
                    if (!arr.is_valid()) {
                        double* data = nullptr;
                        arr = py::empty_array(size, &data);
                        std::copy(profile, profile + size, data);
                    }
                    safe = py::truth(k.fn(arr, X, t));
                }
                if (safe) continue;
                if (k.count++ == 0 && py::truth(py::attr(logger, "isEnabledFor")(30)))
                    py::attr(logger, "warning")("Safety check '%s' (%s) violated at t = %.0f s, front at %.3g m",
                                                k.name, k.severity, t, X);
            }
        };
    }
    const mb::Run run = mb::solve_full(self.process, observe);
    nb::dict summary;
    for (const Check& k : checks) {
        const long long prev = summary.contains(k.name) ? nb::cast<long long>(summary[k.name]) : 0;
        summary[k.name] = nb::int_(prev + k.count);
    }
    nb::dict out;
    out["time"] = py::to_array(std::vector<double>(run.time));
    out["T_front"] = py::to_array(std::vector<double>(run.T_front));
    out["T_bottom"] = py::to_array(std::vector<double>(run.T_bottom));
    out["X_front"] = py::to_array(std::vector<double>(run.X_front));
    out["sublimation_rate"] = py::to_array(std::vector<double>(run.flux));
    out["chamber_pressure"] = py::to_array(std::vector<double>(run.pressure));
    out["residual_moisture"] = py::to_array(std::vector<double>(run.moisture));
    return nb::borrow(g_result)(
        nb::arg("time") = out["time"], nb::arg("T_front") = out["T_front"], nb::arg("T_bottom") = out["T_bottom"],
        nb::arg("X_front") = out["X_front"], nb::arg("sublimation_rate") = out["sublimation_rate"],
        nb::arg("chamber_pressure") = out["chamber_pressure"], nb::arg("residual_moisture") = out["residual_moisture"],
        nb::arg("primary_drying_end_time") = run.primary_end, nb::arg("secondary_drying_end_time") = run.secondary_end,
        nb::arg("primary_complete") = run.primary_complete, nb::arg("secondary_complete") = run.secondary_complete,
        nb::arg("max_front_temperature") = run.max_T_primary, nb::arg("ice_mass_kg") = run.ice_mass,
        nb::arg("safety_summary") = summary);
}

}  // namespace

VELANOR_NATIVE_MODULE(moving_boundary, m) {
    py::init_module(m);
    m.doc() = "Moving-boundary solver of one freeze-drying vial, its safety-check record and its logger.";
    m.attr("__all__") = nb::make_tuple("MovingBoundarySolver", "MovingBoundaryResult", "SafetyCheck", "SEVERITIES",
                                       "logger");
    m.attr("SEVERITIES") = nb::make_tuple(kSeverities[0], kSeverities[1], kSeverities[2], kSeverities[3]);
    nb::object logger = py::get_logger("velanor.core.moving_boundary", false);
    m.attr("logger") = logger;
    g_logger = logger.release().ptr();

    nb::object dict = py::import_attr("builtins", "dict");
    g_inner_name = py::checked(PyUnicode_InternFromString("vial_inner_diameter")).release().ptr();
    g_outer_name = py::checked(PyUnicode_InternFromString("vial_outer_diameter")).release().ptr();
    g_asarray = py::import_attr("numpy", "asarray").release().ptr();
    g_float64 = py::import_attr("numpy", "float64").release().ptr();
    py::def(m,
            "def _check_profile(field: str, profile: list[tuple[float, float]]) -> list[tuple[float, float]]",
            &check_profile);
    py::def(m,
            "def _check_diameters(quantity: str, value: float, info: pydantic_core.core_schema.ValidationInfo) "
            "-> float",
            &check_diameters);
    py::def(m,
            "def _float64_series(value: numpy.typing.ArrayLike, info: pydantic_core.core_schema.ValidationInfo) "
            "-> numpy.ndarray",
            &float64_series);
    g_result = py::make_record(
                   m, "MovingBoundaryResult",
                   {py::required("time", "numpy.ndarray"), py::required("T_front", "numpy.ndarray"),
                    py::required("T_bottom", "numpy.ndarray"), py::required("X_front", "numpy.ndarray"),
                    py::required("sublimation_rate", "numpy.ndarray"), py::required("chamber_pressure", "numpy.ndarray"),
                    py::required("residual_moisture", "numpy.ndarray"), py::required("primary_drying_end_time", "float"),
                    py::required("secondary_drying_end_time", "float"), py::required("primary_complete", "bool"),
                    py::required("secondary_complete", "bool"), py::required("max_front_temperature", "float"),
                    py::required("ice_mass_kg", "float"), py::with_factory("safety_summary", dict, "dict")},
                   nb::dict(),
                   "One integrated cycle: series on one time grid (s): front and bottom temperatures (°C), "
                   "dried-layer thickness (m), sublimation flux per product area (kg/(m² s)), chamber pressure "
                   "(Pa) and bound-water moisture (kg/kg); end times (s; primary_drying_end_time is 0 when the "
                   "ice was not all sublimed), the highest front temperature of primary drying (°C), the ice "
                   "mass of the vial (kg) and the violation count of each safety check by name.")
                   .release()
                   .ptr();

    auto cls_MovingBoundarySolver = nb::class_<MovingBoundaryState>(m, "MovingBoundarySolver", nb::type_slots(py::gc_slots<MovingBoundaryState>()),
                                                                    "Quasi-steady moving-boundary model of one freeze-drying vial, built from a "
                                                                    "LyophilizationInput.")
        .def_prop_ro("n_nodes_dried", [](const MovingBoundaryState& s) { return s.split.n_dried; },
                     "Dried-layer nodes of the profile the safety checks see (the front is the last).")
        .def_prop_ro("n_nodes_frozen", [](const MovingBoundaryState& s) { return s.split.n_frozen; },
                     "Frozen-layer nodes of the profile the safety checks see (after the dried-layer nodes).")
        .def_prop_ro("vial_cross_section_m2", [](const MovingBoundaryState& s) { return s.process.area_product; },
                     "Inner cross-section of the vial (the sublimation area), m².");
    py::def_method(cls_MovingBoundarySolver,
                   "def __init__(self, inp: velanor.config.pharma_schemas.LyophilizationInput, "
                   "pressure_fn: collections.abc.Callable[[float], float] | None = None) -> None",
                   &solver_init,
                   "Reads the input record once (its fields by attribute: vial, fill, heat- and mass-transfer\n"
                   "parameters, the set-point profiles in (min, °C) and (min, Pa) pairs, dt_max in s and\n"
                   "max_cycle_time_h in h).  pressure_fn(t), when given, returns the chamber pressure in Pa at\n"
                   "the time t in s in place of the chamber-pressure profile; a value that is negative, NaN or\n"
                   "infinite stops the run with a ValueError, and its own exceptions pass through unchanged.\n"
                   "Refuses (ValueError) profile times that are negative or go back, a vial inner diameter\n"
                   "larger than its outer one, n_nodes outside [4, 10000], and a run of more than\n"
                   "2,000,000 steps (max_cycle_time_h x 3600 / dt_max).");
    py::def_method(cls_MovingBoundarySolver,
                   "def solve_full(self, checks: collections.abc.Iterable[velanor.core.moving_boundary.SafetyCheck] = ()) -> MovingBoundaryResult",
                   &solve_full,
                   "Integrates primary and secondary drying from t = 0 s to the end of secondary drying or\n"
                   "max_cycle_time_h, in steps of at most dt_max s, and returns a MovingBoundaryResult (times\n"
                   "in s, temperatures in °C, front position in m, flux in kg/(m² s), pressure in Pa).  Each\n"
                   "SafetyCheck is evaluated at every primary-drying step as check_fn(profile, x, t) (node\n"
                   "temperatures in °C, front position in m, time in s); its violations are counted by name in\n"
                   "safety_summary and the first one of each check is logged at warning level.  Ctrl-C stops\n"
                   "the run with KeyboardInterrupt.");

    nb::dict ns;
    ns["__post_init__"] = py::method("__post_init__", &safety_check_post_init);
    py::make_record(m, "SafetyCheck",
                    {py::required("name", "str"), py::required("check_fn", "collections.abc.Callable[..., bool]"),
                     py::with_default("severity", nb::str("error"), "str"),
                     py::with_default("message_template", nb::str(""), "str")},
                    ns,
                    "One safety check of primary drying.\n\n"
                    "name: the check's name (the key of its violation count in a result's\n"
                    "\"primary_safety_summary\"); check_fn(profile, x, t): true when safe, with\n"
                    "profile the node temperatures in °C (dried-layer nodes first), x the\n"
                    "front position in m and t the time in s; severity: any non-empty text\n"
                    "(the package's checks use those of SEVERITIES: \"info\", \"warning\",\n"
                    "\"error\", \"critical\"); message_template: the violation message with\n"
                    "named fields for str.format.  The three texts are kept as given.");
}
