// velanor.suites.pharma.lyophilization.models: the single-vial freeze-drying
// process model.
//
// LyophilizationModel(inp).run(pressure_fn=None) runs one cycle of the input
// record: the freezing step of its recipe (when it has one), then primary and
// secondary drying on the moving-boundary solver of velanor.core.moving_boundary,
// which evaluates the four process safety checks at every primary-drying
// step.  The record is only read; every run builds its own solver.
#include <nanobind/nanobind.h>

#include <string>

#include "velanor/py.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

const char* const kModule = "velanor.suites.pharma.lyophilization.models";
const char* const kCheckNames[] = {"collapse", "meltback", "condenser_overload", "choked_flow"};

// Horizon and sampling step of the freezing trajectory, s.
constexpr double kFreezingHorizon = 7.0 * 24.0 * 3600.0;
constexpr double kFreezingStep = 10.0;

PyObject* g_logger = nullptr;

void model_init(nb::handle self, nb::handle inp) { self.attr("inp") = inp; }

// The freezing step of the recipe: its duration (s) and the map it reports.
nb::object freezing_of(nb::handle inp, nb::handle recipe) {
    nb::object trajectory = py::import_attr("velanor.suites.pharma.lyophilization.freezing", "freeze_trajectory")(
        recipe, py::attr(inp, "freezing_start_temperature"), kFreezingHorizon, kFreezingStep,
        py::attr(inp, "solids_concentration"), py::attr(inp, "eutectic_temperature"));
    return trajectory;
}

nb::object run(nb::handle self, nb::handle pressure_fn) {
    nb::object inp = py::attr(self, "inp");
    nb::handle logger(g_logger);

    // freezing
    double freezing_time = 0.0;
    nb::object freezing_meta = nb::none();
    nb::object recipe = py::attr(inp, "freeze_recipe");
    if (!recipe.is_none()) {
        nb::object trajectory = freezing_of(inp, recipe);
        nb::object phases = py::attr(trajectory, "phases");
        const Py_ssize_t n = PyObject_Length(phases.ptr());
        if (n > 0) freezing_time = py::to_float(phases[n - 1][2], "phase end");
        freezing_meta = py::attr(trajectory, "metadata");
    }

    // primary and secondary drying
    nb::object solver =
        py::import_attr("velanor.core.moving_boundary", "MovingBoundarySolver")(inp, nb::arg("pressure_fn") = pressure_fn);
    nb::object checks = py::import_attr("velanor.suites.pharma.lyophilization.safety", "build_lyo_safety_checks")(
        inp, py::attr(solver, "n_nodes_dried"));
    nb::object r = solver.attr("solve_full")(checks);

    // every check name has a count, 0 when the check never failed
    nb::dict counts = nb::cast<nb::dict>(py::attr(r, "safety_summary"));
    nb::dict summary;
    for (const char* name : kCheckNames) summary[name] = counts.contains(name) ? nb::object(counts[name]) : nb::int_(0);
    for (auto item : counts)
        if (!summary.contains(item.first)) summary[item.first] = item.second;

    const bool primary_complete = py::truth(py::attr(r, "primary_complete"));
    const double secondary_end = py::to_float(py::attr(r, "secondary_drying_end_time"), "secondary end");

    nb::dict meta;
    meta["primary_safety_summary"] = summary;
    meta["formulation"] = py::attr(inp, "formulation_name");
    meta["vial_cross_section_m2"] = py::attr(solver, "vial_cross_section_m2");
    meta["dried_layer_pore_radius_m"] = py::attr(inp, "dried_layer_pore_radius");
    meta["dried_layer_porosity"] = py::attr(inp, "dried_layer_porosity");
    meta["dried_layer_tortuosity"] = py::attr(inp, "dried_layer_tortuosity");
    meta["kv_mode"] = py::attr(inp, "kv_mode");
    meta["rp_mode"] = py::attr(inp, "rp_mode");
    meta["ice_mass_kg"] = py::attr(r, "ice_mass_kg");
    meta["primary_drying_complete"] = primary_complete;
    meta["secondary_drying_complete"] = py::attr(r, "secondary_complete");
    meta["freezing_time_s"] = freezing_time;
    if (!freezing_meta.is_none()) meta["freezing"] = freezing_meta;
    meta["pressure_source"] = pressure_fn.is_none() ? "profile" : "pressure_fn";

    auto count = [&](const char* name) { return nb::cast<long long>(summary[name]); };
    nb::object result_cls = py::import_attr("velanor.config.pharma_schemas", "LyophilizationResult");
    nb::object result = result_cls(
        nb::arg("time") = py::attr(r, "time"), nb::arg("T_front") = py::attr(r, "T_front"),
        nb::arg("T_bottom") = py::attr(r, "T_bottom"), nb::arg("X_front") = py::attr(r, "X_front"),
        nb::arg("sublimation_rate") = py::attr(r, "sublimation_rate"),
        nb::arg("chamber_pressure_actual") = py::attr(r, "chamber_pressure"),
        nb::arg("residual_moisture_profile") = py::attr(r, "residual_moisture"),
        nb::arg("primary_drying_end_time") = py::attr(r, "primary_drying_end_time"),
        nb::arg("secondary_drying_end_time") = secondary_end,
        nb::arg("total_cycle_time") = freezing_time + secondary_end,
        nb::arg("max_product_temperature") = py::attr(r, "max_front_temperature"),
        nb::arg("collapse_risk") = count("collapse") > 0, nb::arg("meltback_risk") = count("meltback") > 0,
        nb::arg("metadata") = meta);
    if (!primary_complete && py::truth(logger.attr("isEnabledFor")(30)))
        logger.attr("warning")("%s: the ice was not all sublimed within max_cycle_time_h = %s h",
                               py::attr(inp, "formulation_name"), py::attr(inp, "max_cycle_time_h"));
    return result;
}

}  // namespace

NB_MODULE(models, m) {
    py::init_module(m);
    m.doc() = "The single-vial freeze-drying process model.";
    m.attr("__all__") = nb::make_tuple("LyophilizationModel", "logger");
    nb::object logger = py::get_logger(kModule, false);
    m.attr("logger") = logger;
    g_logger = logger.release().ptr();

    nb::dict ns;
    ns["__init__"] = py::method("__init__", &model_init, nb::arg("inp"));
    ns["run"] = py::method("run", &run, nb::arg("pressure_fn").none() = nb::none(),
                           "Runs the cycle and returns a LyophilizationResult; pressure_fn(t) (Pa, t in s), when "
                           "given, sets the chamber pressure in place of the input's profile.");
    py::make_class(m, "LyophilizationModel", ns,
                   "Single-vial freeze-drying process model of one LyophilizationInput: freezing (from the "
                   "input's recipe), then primary drying by the quasi-steady heat and mass balance of the "
                   "sublimation front and secondary drying by Arrhenius desorption.");
}
