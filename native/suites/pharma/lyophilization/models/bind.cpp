// velanor.suites.pharma.lyophilization.models: the single-vial freeze-drying
// process model.
//
// LyophilizationModel(inp).run(pressure_fn=None) runs one cycle of the input
// record: the freezing step of its recipe (when it has one), then primary and
// secondary drying on the moving-boundary solver of velanor.core.moving_boundary,
// which evaluates the four process safety checks at every primary-drying
// step.  The record is only read; every run builds its own solver.
//
// The recipe sets the ice structure, and so the pores the drying sees: the
// record's dried_layer_pore_radius is the radius for ice nucleated as the
// default FreezeRecipe nucleates it, and a recipe scales it by the ratio of
// the ice-crystal sizes of the structure module,
//     r = r_record d(recipe) / d(default recipe),
// with the anneal's Ostwald ripening on top (see ripened_size).
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>
#include <utility>

#include "ripening.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

const char* const kModule = "velanor.suites.pharma.lyophilization.models";
const char* const kStructure = "velanor.suites.pharma.lyophilization.structure";
const char* const kFreezing = "velanor.suites.pharma.lyophilization.freezing";
const char* const kCrystallization = "velanor.suites.pharma.lyophilization.crystallization";
const char* const kSchemas = "velanor.config.pharma_schemas";
const char* const kCheckNames[] = {"collapse", "meltback", "condenser_overload", "choked_flow"};

// Longest freezing step the model runs (a week, far beyond any freezing
// recipe; the run's own max_cycle_time_h bounds it too) and the sampling step
// of the freezing trajectory, s.
constexpr double kFreezingHorizon = 7.0 * 24.0 * 3600.0;
constexpr double kFreezingStep = 10.0;

PyObject* g_logger = nullptr;

void model_init(nb::handle self, nb::handle inp) { self.attr("inp") = inp; }

// The recipe's holds and anneal rate as a run needs them.  The freezing
// module takes a negative hold as no hold and never looks at the anneal rate's
// sign; a run refuses both, as no recipe means them.
void check_recipe(nb::handle recipe) {
    const double hold = py::to_float(py::attr(recipe, "hold_min"), "hold_min");
    if (!(hold >= 0.0)) py::raise_value("freeze_recipe.hold_min must be >= 0 min; got " + py::repr(hold) + " min.");
    if (py::attr(recipe, "anneal_temperature_C").is_none()) return;
    const double anneal_hold = py::to_float(py::attr(recipe, "anneal_hold_min"), "anneal_hold_min");
    if (!(anneal_hold >= 0.0))
        py::raise_value("freeze_recipe.anneal_hold_min must be >= 0 min; got " + py::repr(anneal_hold) + " min.");
    const double rate = py::to_float(py::attr(recipe, "anneal_rate_C_per_min"), "anneal_rate_C_per_min");
    if (!(rate > 0.0))
        py::raise_value("freeze_recipe.anneal_rate_C_per_min must be > 0 °C/min with an anneal; got " +
                        py::repr(rate) + " °C/min.");
}

// The freezing step of the recipe: its trajectory record.  The step must end
// within the lower of a week and the run's max_cycle_time_h: the trajectory is
// sampled one step beyond that bound, and a phase that runs past it (a cooling
// rate too slow to reach the nucleation temperature, a hold of years) refuses
// the run instead of a freezing history cut short.  A step that ends within
// the bound is the same as on any longer horizon.
nb::object freezing_of(nb::handle inp, nb::handle recipe) {
    double bound = kFreezingHorizon;
    const double max_cycle_s = 3600.0 * py::to_float(py::attr(inp, "max_cycle_time_h"), "max_cycle_time_h");
    if (max_cycle_s > 0.0 && max_cycle_s < bound) bound = max_cycle_s;  // else the solver refuses it
    nb::object trajectory = py::import_attr(kFreezing, "freeze_trajectory")(
        recipe, py::attr(inp, "freezing_start_temperature"), bound + kFreezingStep, kFreezingStep,
        py::attr(inp, "solids_concentration"), py::attr(inp, "eutectic_temperature"));
    nb::object phases = py::attr(trajectory, "phases");
    const Py_ssize_t n = py::length(phases);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object phase = py::item(phases, i);
        if (py::to_float(py::item(phase, 2), "phase end") > bound)
            py::raise_fmt(PyExc_ValueError,
                          "the freezing step of freeze_recipe does not end within {} h (the lower of "
                          "max_cycle_time_h and 168 h): its phase '{}' runs beyond it; check the recipe's rates "
                          "and holds.",
                          bound / 3600.0, py::item(phase, 0));
    }
    return trajectory;
}

// Mean ice-crystal size (m) that a recipe's nucleation leaves, by the
// structure module's relation, with the recipe read as that module reads it
// (freezing point: the recipe's or that of the solids; nucleation: the
// recipe's temperature or its supercooling below the freezing point).  A
// recipe without a cooling rate has no size (0).
double crystal_size(nb::handle recipe, nb::handle solids) {
    nb::object rate = py::attr(recipe, "cool_rate_C_per_min");
    if (rate.is_none()) return 0.0;
    nb::object fp = py::attr(recipe, "freeze_point_C");
    nb::object t_f = fp.is_none() ? py::import_attr(kFreezing, "freeze_point_from_solids")(solids) : fp;
    nb::object nuc = py::attr(recipe, "nucleation_temperature_C");
    const double T_nuc =
        nuc.is_none() ? py::to_float(t_f, "freeze_point_C") -
                            py::to_float(py::attr(recipe, "supercooling_delta_C"), "supercooling_delta_C")
                      : py::to_float(nuc, "nucleation_temperature_C");
    return py::to_float(
        py::import_attr(kStructure, "ice_crystal_size_from_nucleation")(T_nuc, rate, "nakagawa", solids, t_f),
        "ice_crystal_size_from_nucleation");
}

// The crystal size d0 (m) after the recipe's anneal hold (Ostwald ripening,
// ripening.cpp).
double ripened_size(double d0, nb::handle recipe, double Tg_prime) {
    nb::object T_anneal_obj = py::attr(recipe, "anneal_temperature_C");
    if (T_anneal_obj.is_none()) return d0;
    const double above = py::to_float(T_anneal_obj, "anneal_temperature_C") - Tg_prime;
    const double hold_s = 60.0 * py::to_float(py::attr(recipe, "anneal_hold_min"), "anneal_hold_min");
    return velanor::models::ripened_size(d0, above, hold_s);
}

// The factor by which the recipe scales the record's pore radius.
double pore_scale(nb::handle inp, nb::handle recipe) {
    nb::object solids = py::attr(inp, "solids_concentration");
    const double d = crystal_size(recipe, solids);
    if (!(d > 0.0)) return 1.0;
    const double d_default = crystal_size(py::import_attr(kSchemas, "FreezeRecipe")(), solids);
    double scale = ripened_size(d, recipe, py::to_float(py::attr(inp, "Tg_prime"), "Tg_prime")) / d_default;
    if (py::truth(py::attr(inp, "crystallizing_excipient"))) {
        nb::object X = py::import_attr(kCrystallization, "crystallinity_after_anneal")(recipe);
        scale *= py::to_float(py::import_attr(kCrystallization, "rp_modifier_from_crystallinity")(X),
                              "rp_modifier_from_crystallinity");
    }
    return scale;
}

// One run of the record.  validate: the record is validated first (a record
// changed after it was made is refused naming the field, before any step
// runs); a study that has just validated it runs it without.
nb::object run_record(nb::handle inp, nb::handle pressure_fn, bool validate) {
    if (validate) py::check_record(inp, "inp", "velanor.config.pharma_schemas.LyophilizationInput");
    nb::handle logger(g_logger);

    // freezing, and the pores its ice leaves
    double freezing_time = 0.0;
    nb::object freezing_meta = nb::none();
    nb::object drying_inp = nb::borrow(inp);
    double pore_radius = py::to_float(py::attr(inp, "dried_layer_pore_radius"), "dried_layer_pore_radius");
    nb::object recipe = py::attr(inp, "freeze_recipe");
    if (!recipe.is_none()) {
        check_recipe(recipe);
        nb::object trajectory = freezing_of(inp, recipe);
        nb::object phases = py::attr(trajectory, "phases");
        const Py_ssize_t n = py::length(phases);
        if (n > 0) freezing_time = py::to_float(py::item(py::item(phases, n - 1), 2), "phase end");
        freezing_meta = py::attr(trajectory, "metadata");
        const double scale = pore_scale(inp, recipe);
        if (scale != 1.0) {
            pore_radius *= scale;
            nb::dict update;
            update["dried_layer_pore_radius"] = pore_radius;
            // Knudsen flow through the pores: the resistance goes as 1 / radius
            update["rp_R0_m_per_s"] = py::to_float(py::attr(inp, "rp_R0_m_per_s"), "rp_R0_m_per_s") / scale;
            update["rp_A1_per_s"] = py::to_float(py::attr(inp, "rp_A1_per_s"), "rp_A1_per_s") / scale;
            drying_inp = py::attr(inp, "model_copy")(nb::arg("update") = update);
        }
    }

    // primary and secondary drying
    nb::object solver = py::import_attr("velanor.core.moving_boundary", "MovingBoundarySolver")(
        drying_inp, nb::arg("pressure_fn") = pressure_fn);
    // the record was validated above
    nb::object checks = py::import_attr("velanor.suites.pharma.lyophilization.safety", "_build_checks")(
        inp, py::attr(solver, "n_nodes_dried"));
    nb::object r = py::attr(solver, "solve_full")(checks);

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
    meta["dried_layer_pore_radius_m"] = pore_radius;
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
    nb::object result_cls = py::import_attr(kSchemas, "LyophilizationResult");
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
    if (!primary_complete && py::truth(py::attr(logger, "isEnabledFor")(30)))
        py::attr(logger, "warning")("%s: the ice was not all sublimed within max_cycle_time_h = %s h",
                               py::attr(inp, "formulation_name"), py::attr(inp, "max_cycle_time_h"));
    return result;
}

nb::object run(nb::handle self, nb::handle pressure_fn) { return run_record(py::attr(self, "inp"), pressure_fn, true); }

// LyophilizationModel as this module made it, and its own __init__ and run
// (strong references, kept for the life of the process).
PyObject* g_model_class = nullptr;
PyObject* g_model_init = nullptr;
PyObject* g_model_run = nullptr;

// Whether `model` is this module's class with the __init__ and run it was
// made with (not replaced on the class, as a test double patched onto it).
bool own_model(nb::handle model) {
    if (!model.is(g_model_class)) return false;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(g_model_class)->tp_dict;
    for (auto [name, own] : {std::pair{"__init__", g_model_init}, std::pair{"run", g_model_run}}) {
        PyObject* held = PyDict_GetItemWithError(dict, py::interned(name).ptr());  // borrowed
        if (!held && PyErr_Occurred()) throw nb::python_error();
        if (held != own) return false;
    }
    return true;
}

// model(inp).run() for a record its caller has just validated, `model` being
// what the caller holds under the name LyophilizationModel: this module's
// model runs the record without validating it again; anything else in its
// place is built and run as given.
nb::object run_validated(nb::handle model, nb::handle inp) {
    if (own_model(model)) return run_record(inp, nb::none(), false);
    return model(inp).attr("run")();
}

}  // namespace

VELANOR_NATIVE_MODULE(models, m) {
    py::init_module(m);
    m.doc() = "The single-vial freeze-drying process model.";
    m.attr("__all__") = nb::make_tuple("LyophilizationModel", "logger");
    nb::object logger = py::get_logger(kModule, false);
    m.attr("logger") = logger;
    g_logger = logger.release().ptr();

    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "LyophilizationModel",
        "def __init__(self, inp: velanor.config.pharma_schemas.LyophilizationInput) -> None",
        &model_init,
        "A model of one input record (kept as the attribute inp and only read).");
    ns["run"] = py::declared_method(
        "LyophilizationModel",
        "def run(self, pressure_fn: collections.abc.Callable[[float], float] | None = None) "
        "-> velanor.config.pharma_schemas.LyophilizationResult",
        &run,
        "Runs the cycle and returns a LyophilizationResult (time in s, temperatures in °C, front\n"
        "position in m, sublimation flux in kg/(m² s), pressure in Pa).\n\n"
        "pressure_fn(t), when given, returns the chamber pressure in Pa at the time t in s in place\n"
        "of the input's profile; a negative, NaN or infinite value stops the run with a ValueError.\n"
        "The input's freeze_recipe, when given, runs first (its time counts in total_cycle_time) and\n"
        "scales the dried-layer pore radius (see the input's freeze_recipe field); the radius used is\n"
        "metadata['dried_layer_pore_radius_m'].  Refused with a ValueError: a run longer than\n"
        "2,000,000 steps (max_cycle_time_h x 3600 / dt_max); a recipe with a negative hold_min or\n"
        "anneal_hold_min (min) or, with an anneal, an anneal_rate_C_per_min of 0 or below; a freezing\n"
        "step that does not end within max_cycle_time_h or 168 h, whichever is lower.");
    py::def(m,
            "def _run_validated(model: collections.abc.Callable[..., typing.Any], "
            "inp: velanor.config.pharma_schemas.LyophilizationInput) -> typing.Any",
            &run_validated,
            "model(inp).run() for a record its caller has just validated (the studies' coarse copies of a\n"
            "record validated at their entry), model being the caller's LyophilizationModel: this\n"
            "module's class, with its own __init__ and run, does not validate the record again; anything\n"
            "else is built and run as given.");
    nb::object cls = py::make_class(m, "LyophilizationModel", ns,
                                    "Single-vial freeze-drying process model of one LyophilizationInput: freezing "
                                    "(from the input's recipe), then primary drying by the quasi-steady heat and "
                                    "mass balance of the sublimation front and secondary drying by Arrhenius "
                                    "desorption.");
    g_model_init = py::get_item(cls.attr("__dict__"), nb::str("__init__")).release().ptr();
    g_model_run = py::get_item(cls.attr("__dict__"), nb::str("run")).release().ptr();
    g_model_class = cls.release().ptr();
}
