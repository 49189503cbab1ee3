// velanor.core.moving_boundary: the moving-boundary (sublimation front)
// solver of one freeze-drying vial, the record of a process safety check it
// evaluates, and its logger.
//
// A SafetyCheck carries one check that the solver evaluates while it
// integrates primary drying: check_fn(profile, x, t) with the node
// temperatures in °C (dried-layer nodes first, so the front is the last
// dried-layer node), the front position x in m and the time t in s; a true
// result is safe, a false one a violation.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>
#include <vector>

#include "solver.hpp"
#include "velanor/errors.hpp"
#include "velanor/constants.hpp"
#include "velanor/py.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

const char* const kSeverities[] = {"info", "warning", "error"};

void require_text(nb::handle self, const char* field) {
    nb::object v = py::attr(self, field);
    if (!PyUnicode_Check(v.ptr()))
        py::raise_type(std::string("SafetyCheck ") + field + " must be text; got " + py::kind_of(v) + ".");
}

void safety_check_post_init(nb::handle self) {
    require_text(self, "name");
    nb::object fn = py::attr(self, "check_fn");
    if (!py::is_callable(fn)) py::raise_type("SafetyCheck check_fn must be callable; got " + py::kind_of(fn) + ".");
    require_text(self, "severity");
    const std::string severity = nb::cast<std::string>(py::attr(self, "severity"));
    bool known = false;
    for (const char* s : kSeverities) known = known || severity == s;
    if (!known)
        py::raise_value("SafetyCheck severity must be one of 'info', 'warning', 'error'; got '" + severity + "'.");
    require_text(self, "message_template");
}

// ------------------------------------------------------------------ solver

namespace mb = velanor::moving_boundary;

PyObject* g_result = nullptr;
PyObject* g_logger = nullptr;

std::string text_field(nb::handle inp, const char* name) { return nb::cast<std::string>(nb::str(py::attr(inp, name))); }
double float_field(nb::handle inp, const char* name) { return py::to_float(py::attr(inp, name), name); }

// A set-point profile of (time in min, value) pairs, pairs given as tuples or
// two-element lists, in seconds.
mb::Profile profile_field(nb::handle inp, const char* name) {
    nb::object seq = py::attr(inp, name);
    mb::Profile prof;
    for (nb::handle pair : seq) {
        const Py_ssize_t n = PyObject_Length(pair.ptr());
        if (n != 2) py::raise_value(std::string(name) + " holds a point that is not a (time_min, value) pair");
        prof.t.push_back(60.0 * py::to_float(pair[0], name));
        prof.v.push_back(py::to_float(pair[1], name));
    }
    if (prof.t.empty()) py::raise_value(std::string(name) + " holds no point");
    return prof;
}

// The solver's inputs from a LyophilizationInput (read by attribute).
mb::Process process_of(nb::handle inp, nb::handle pressure_fn) {
    mb::Process p;
    const double d_in = float_field(inp, "vial_inner_diameter");
    const double d_out = float_field(inp, "vial_outer_diameter");
    const double pi = velanor::constants::kPi;
    p.area_product = pi * d_in * d_in / 4.0;
    p.area_shelf = pi * d_out * d_out / 4.0;
    nb::object fill = py::attr(inp, "fill_height");
    if (!fill.is_none()) {
        p.fill_height = py::to_float(fill, "fill_height");
    } else {
        nb::object volume = py::attr(inp, "fill_volume_m3");
        if (volume.is_none()) py::raise_value("fill_height or fill_volume_m3 must be given; got neither.");
        p.fill_height = py::to_float(volume, "fill_volume_m3") / p.area_product;
    }
    // ice per volume of frozen product: the solution's water less the bound
    // water that stays in the freeze-concentrate
    const double c = float_field(inp, "solids_concentration");
    nb::object rho_obj = py::attr(inp, "solution_density");
    const double rho_sol = rho_obj.is_none() ? 998.2 + 383.0 * c + 190.0 * c * c : py::to_float(rho_obj, "solution_density");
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

    p.shelf = profile_field(inp, "shelf_temperature_profile");
    p.pressure = profile_field(inp, "chamber_pressure_profile");
    if (!pressure_fn.is_none()) {
        nb::object fn = nb::borrow(pressure_fn);
        p.pressure_fn = [fn](double t) { return py::to_float(fn(t), "pressure_fn(t)"); };
    }
    p.dt_max = float_field(inp, "dt_max");
    p.t_max = 3600.0 * float_field(inp, "max_cycle_time_h");
    p.n_nodes = static_cast<int>(py::to_int(py::attr(inp, "n_nodes"), "n_nodes"));
    return p;
}

struct MovingBoundaryState {
    mb::Process process;
    mb::NodeSplit split;
};

void solver_init(MovingBoundaryState* self, nb::handle inp, nb::handle pressure_fn) {
    new (self) MovingBoundaryState();
    self->process = process_of(inp, pressure_fn);
    self->split = mb::node_split(self->process.n_nodes);
}

// Evaluates every check at every primary-drying step; counts violations by
// name and logs the first violation of each check (info level: the counts
// are the report).
nb::object solve_full(MovingBoundaryState& self, nb::handle checks_in) {
    struct Check {
        nb::object fn;
        std::string name;
        nb::object name_obj, severity;
        long long count = 0;
    };
    std::vector<Check> checks;
    for (nb::handle c : checks_in) {
        Check k;
        k.fn = py::attr(c, "check_fn");
        k.name_obj = py::attr(c, "name");
        k.name = py::str(k.name_obj);
        k.severity = py::attr(c, "severity");
        checks.push_back(std::move(k));
    }
    nb::handle logger(g_logger);
    const std::size_t n = static_cast<std::size_t>(self.split.n_dried + self.split.n_frozen);
    mb::StepObserver observe;
    if (!checks.empty()) {
        observe = [&](const double* profile, std::size_t size, double X, double t) {
            nb::object arr = py::to_array(std::vector<double>(profile, profile + size));
            for (Check& k : checks) {
                if (py::truth(k.fn(arr, X, t))) continue;
                if (k.count++ == 0)
                    logger.attr("info")("Safety check '%s' (%s) violated at t = %.0f s, front at %.3g m",
                                           k.name_obj, k.severity, t, X);
            }
        };
    }
    (void)n;
    const mb::Run run = mb::solve_full(self.process, observe);
    nb::dict summary;
    for (const Check& k : checks) {
        nb::object prev = summary.contains(k.name_obj) ? nb::object(summary[k.name_obj]) : nb::object(nb::int_(0));
        summary[k.name_obj] = nb::int_(nb::cast<long long>(prev) + k.count);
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

NB_MODULE(moving_boundary, m) {
    py::init_module(m);
    m.doc() = "Moving-boundary solver of one freeze-drying vial, its safety-check record and its logger.";
    m.attr("__all__") = nb::make_tuple("MovingBoundarySolver", "MovingBoundaryResult", "SafetyCheck", "SEVERITIES",
                                       "logger");
    m.attr("SEVERITIES") = nb::make_tuple(kSeverities[0], kSeverities[1], kSeverities[2]);
    nb::object logger = py::get_logger("velanor.core.moving_boundary", false);
    m.attr("logger") = logger;
    g_logger = logger.release().ptr();

    nb::object dict = py::import_attr("builtins", "dict");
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

    nb::class_<MovingBoundaryState>(m, "MovingBoundarySolver",
                       "Quasi-steady moving-boundary model of one vial, built from a LyophilizationInput; "
                       "pressure_fn(t) (Pa), when given, replaces the chamber-pressure profile.")
        .def("__init__", &solver_init, nb::arg("inp"), nb::arg("pressure_fn").none() = nb::none())
        .def_prop_ro("n_nodes_dried", [](const MovingBoundaryState& s) { return s.split.n_dried; },
                     "Dried-layer nodes of the profile the safety checks see (the front is the last).")
        .def_prop_ro("n_nodes_frozen", [](const MovingBoundaryState& s) { return s.split.n_frozen; })
        .def_prop_ro("vial_cross_section_m2", [](const MovingBoundaryState& s) { return s.process.area_product; })
        .def("solve_full", &solve_full, nb::arg("checks") = nb::tuple(),
             "Integrates primary and secondary drying, evaluating each SafetyCheck at every primary-drying "
             "step; returns a MovingBoundaryResult.");

    nb::dict ns;
    ns["__post_init__"] = py::method("__post_init__", &safety_check_post_init);
    py::make_record(m, "SafetyCheck",
                    {py::required("name", "str"), py::required("check_fn", "Callable[..., bool]"),
                     py::with_default("severity", nb::str("error"), "str"),
                     py::with_default("message_template", nb::str(""), "str")},
                    ns,
                    "One safety check of primary drying.\n\n"
                    "name: the check's name (the key of its violation count in a result's\n"
                    "\"primary_safety_summary\"); check_fn(profile, x, t): true when safe, with\n"
                    "profile the node temperatures in °C (dried-layer nodes first), x the\n"
                    "front position in m and t the time in s; severity: \"info\", \"warning\"\n"
                    "or \"error\"; message_template: the violation message with named fields\n"
                    "for str.format.");
}
