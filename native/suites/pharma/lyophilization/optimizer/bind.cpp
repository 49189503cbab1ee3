// velanor.suites.pharma.lyophilization.optimizer: the cycle optimiser.
//
// LyophilizationOptimizer runs a seeded single-objective Optuna study (TPE,
// seed 42) over four cycle settings: the shelf-to-vial coefficient, the
// chamber pressure, the secondary-drying shelf temperature and the time of the
// ramp to it.  Each trial writes them onto a deep copy of the caller's
// baseline record, runs the single-vial process model once and scores the
// cycle (total cycle time in s, or the energy of one vial in kWh), or prunes
// the trial: a run that fails (logged once on the module logger) or whose
// peak product temperature is above the limit (silently).
//
// The limit comes from a small constraint grammar: "max_T_product <
// collapse_T" (the input's collapse temperature) or "max_T_product < <value>"
// with an optional degC or °C unit; only finite limits are taken.
//
// The process model is read from this module's attribute LyophilizationModel
// at every trial, and the energy layer is bound by name when a trial is
// scored by energy.
#include <nanobind/nanobind.h>

#include <cmath>
#include <memory>
#include <string>

#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

const char* const kLoggerName = "velanor.suites.pharma.lyophilization.optimizer";
const char* const kDefaultConstraint = "max_T_product < collapse_T";
const char* const kPrefix = "max_T_product < ";
const char* const kMinCycleTime = "min_cycle_time";
const char* const kMinEnergy = "min_energy";
const char* const kEnergyModule = "velanor.suites.pharma.lyophilization.energy";

// The decision space: name, low and high (linear, continuous), drawn in
// this order in every trial.
struct Param {
    const char* name;
    double low, high;
};
const Param kSpace[] = {
    {"h_shelf", 15.0, 60.0},             // W/(m² K)
    {"chamber_pressure", 5.0, 30.0},     // Pa
    {"secondary_T", 10.0, 30.0},         // °C
    {"ramp_minutes", 300.0, 900.0},      // min
};
// The second appended shelf point lies this long after the ramp time, min.
constexpr double kHoldStep = 1.0;
constexpr int kSeed = 42;
// Most trials a study takes: far beyond any meant study (the default is 200,
// each trial a full process-model run).
constexpr long long kMaxTrials = 100000;

// Bound once at import, kept for the life of the process.
PyObject* g_error = nullptr;   // OptimizationError
PyObject* g_result = nullptr;  // OptimizationResult
PyObject* g_logger = nullptr;


// Raises exc_type(message) with `cause` attached as its __cause__ (as
// `raise ... from cause` does); no cause when it is None.
nb::object fmt_text(const char* tmpl, nb::handle a) { return nb::str(tmpl).attr("format")(a); }

// ------------------------------------------------------------------ constraint grammar

[[noreturn]] void invalid_constraint(nb::handle constraint, nb::handle cause) {
    py::raise_from(PyExc_ValueError,
               fmt_text("Invalid constraint '{}'. Supported syntax: 'max_T_product < collapse_T' or "
                        "'max_T_product < <value>degC'.",
                        constraint),
               cause);
}

// The product-temperature limit (°C) of a constraint, or None.
nb::object parse_constraint(nb::handle constraint) {
    if (constraint.is_none()) return nb::none();
    if (!PyUnicode_Check(constraint.ptr()))
        py::raise_type("constraint must be a str or None, not " + py::kind_of(constraint));
    nb::object text = py::attr(constraint, "strip")();
    if (text.equal(nb::str(kDefaultConstraint))) return nb::none();
    if (!py::truth(py::attr(text, "startswith")(kPrefix))) invalid_constraint(constraint, nb::none());
    nb::object value = py::item(py::attr(text, "rpartition")("<"), 2).attr("strip")();
    value = py::attr(value, "replace")("°C", "").attr("replace")("degC", "");
    PyObject* limit = PyFloat_FromString(value.ptr());
    if (!limit) {
        nb::python_error reading;
        invalid_constraint(constraint, reading.value());
    }
    nb::object out = nb::steal(limit);
    const double x = PyFloat_AS_DOUBLE(limit);
    if (!std::isfinite(x)) {
        nb::object why = nb::borrow(PyExc_ValueError)(
            fmt_text("the limit must be a finite temperature in degC; got {}", out));
        invalid_constraint(constraint, why);
    }
    return out;
}

// ------------------------------------------------------------------ settings

bool is_objective(nb::handle objective) { return py::is_word(objective, kMinCycleTime) || py::is_word(objective, kMinEnergy); }

void check_objective(nb::handle objective) {
    if (!is_objective(objective))
        py::raise_text(PyExc_ValueError,
                       fmt_text("Unknown objective '{}'. Supported: ['min_cycle_time', 'min_energy'].", objective));
}

// n_trials as given: an int unchanged, another real number truncated toward
// zero; a TypeError for anything else.
nb::object trials_of(nb::handle n_trials) {
    if (PyLong_Check(n_trials.ptr())) return nb::borrow(n_trials);
    if (!py::is_real(n_trials)) py::raise_type("n_trials must be an integer, not " + py::kind_of(n_trials));
    const double x = py::to_float(n_trials, "n_trials");
    if (!std::isfinite(x)) py::raise_value("n_trials must be a finite number of trials; got " + py::repr(x) + ".");
    return py::int_of(n_trials);
}

// The number of trials of a study, refused outside 1 .. kMaxTrials.
long long checked_trials(nb::handle n) {
    auto out_of_range = [&] {
        py::raise_text(PyExc_ValueError,
                       nb::str("n_trials must lie between 1 and {}; got {}.").attr("format")(kMaxTrials, n));
    };
    if (!PyLong_Check(n.ptr())) py::raise_type("n_trials must be an integer, not " + py::kind_of(n));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < 1 || v > kMaxTrials) out_of_range();
    return v;
}

void optimizer_init(nb::handle self, nb::handle base_config, nb::handle objective, nb::handle constraint,
                    nb::handle n_trials, nb::handle rtol, nb::handle atol) {
    // argument kinds
    if (py::checked_status(PyObject_IsInstance(base_config.ptr(), py::module_attr("LyophilizationInput").ptr())) != 1)
        py::raise_type("base_config must be a LyophilizationInput, not " + py::kind_of(base_config));
    if (!constraint.is_none() && !PyUnicode_Check(constraint.ptr()))
        py::raise_type("constraint must be a str or None, not " + py::kind_of(constraint));
    nb::object n = trials_of(n_trials);
    const double rtol_v = py::to_float(rtol, "rtol");
    const double atol_v = py::to_float(atol, "atol");
    // values
    check_objective(objective);
    checked_trials(n);
    self.attr("base") = base_config;
    self.attr("objective") = objective;
    self.attr("constraint") = constraint;
    self.attr("n_trials") = n;
    self.attr("rtol") = rtol_v;
    self.attr("atol") = atol_v;
    self.attr("_max_t_product") = parse_constraint(constraint);
}

// ------------------------------------------------------------------ one trial

[[noreturn]] void pruned(nb::handle message, nb::handle cause) {
    py::raise_from(py::module_attr("TrialPruned"), message, cause);
}

// Logs a failed run and prunes its trial with the failure as the cause.
[[noreturn]] void fail_trial(nb::handle error) {
    nb::handle(g_logger).attr("warning")("Trial failed: %s", error);
    py::raise_from(py::module_attr("TrialPruned"), fmt_text("run failed: {}", error), error);
}

nb::object objective_fn(nb::handle self, nb::handle trial) {
    velanor::check_interrupt();
    nb::object drawn[4];
    for (int i = 0; i < 4; ++i)
        drawn[i] = py::attr(trial, "suggest_float")(kSpace[i].name, kSpace[i].low, kSpace[i].high);
    const nb::object& h_shelf = drawn[0];
    const nb::object& pressure = drawn[1];
    const nb::object& secondary_T = drawn[2];
    const double ramp = py::float_of(drawn[3]);

    nb::object copy = py::attr(self, "base").attr("model_copy")(nb::arg("deep") = true);
    copy.attr("h_shelf") = h_shelf;
    nb::list pressure_profile;
    pressure_profile.append(nb::make_tuple(0.0, pressure));
    copy.attr("chamber_pressure_profile") = pressure_profile;
    nb::list shelf;
    for (nb::handle point : py::attr(copy, "shelf_temperature_profile")) {
        auto [time, temperature] = py::unpack_pair(point);
        if (py::checked_status(PyObject_RichCompareBool(time.ptr(), nb::float_(ramp).ptr(), Py_LE)) == 1)
            shelf.append(nb::make_tuple(time, temperature));
    }
    shelf.append(nb::make_tuple(ramp, secondary_T));
    shelf.append(nb::make_tuple(ramp + kHoldStep, secondary_T));
    copy.attr("shelf_temperature_profile") = shelf;

    nb::object result;
    try {
        result = py::module_attr("LyophilizationModel")(copy).attr("run")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt or an exit request goes on
        fail_trial(nb::borrow(e.value()));
    }

    // A run whose ice was not all sublimed has no cycle to score: its total
    // time would be the run's time limit, a plausible number for a cycle that
    // never finished.  It counts as a failed run.
    if (!(py::float_of(py::attr(result, "primary_drying_end_time"), "result.primary_drying_end_time") > 0.0)) {
        nb::object why = nb::borrow(PyExc_ValueError)(
            fmt_text("primary drying did not finish within max_cycle_time_h = {} h", py::attr(copy, "max_cycle_time_h")));
        fail_trial(why);
    }
    const double peak = py::float_of(py::attr(result, "max_product_temperature"), "result.max_product_temperature");
    if (!std::isfinite(peak)) {
        nb::object why = nb::borrow(PyExc_ValueError)(
            fmt_text("the run's peak product temperature is not finite: {} degC", nb::float_(peak)));
        fail_trial(why);
    }
    nb::object limit_obj = py::attr(self, "_max_t_product");
    const double limit = limit_obj.is_none()
                             ? py::float_of(py::attr(copy, "collapse_temperature"), "copy.collapse_temperature")
                             : py::float_of(limit_obj);
    if (peak > limit)
        pruned(fmt_text("peak product temperature {} degC above the limit", nb::float_(peak)), nb::none());

    const double cycle = py::float_of(py::attr(result, "total_cycle_time"), "result.total_cycle_time");
    py::attr(trial, "set_user_attr")("total_cycle_time_s", cycle);
    if (py::is_word(py::attr(self, "objective"), kMinEnergy)) {
        nb::object batch_energy = py::import_attr(kEnergyModule, "batch_energy");
        return nb::float_(py::float_of(py::attr(batch_energy(result, copy), "E_total_kWh")));
    }
    return nb::float_(cycle);
}

// ------------------------------------------------------------------ the study

// What one study learns of its failed runs, outside the study's own record.
struct Failures {
    long long count = 0;
    nb::object last;  // the last failure, or invalid
};

nb::object run_study(nb::handle self, nb::handle show_progress) {
    const bool progress = py::flag(show_progress, "show_progress");
    nb::object objective = py::attr(self, "objective");
    check_objective(objective);
    nb::object constraint = py::attr(self, "constraint");
    nb::object n_obj = py::attr(self, "n_trials");
    const long long n_trials = checked_trials(n_obj);
    const bool by_energy = py::is_word(objective, kMinEnergy);
    // the record validated once before the first trial (a trial would only
    // prune a record changed without validation, trial after trial); a base
    // replaced by another object is refused naming the attribute
    py::check_record(py::attr(self, "base"), "base", "velanor.config.pharma_schemas.LyophilizationInput");

    nb::module_ optuna = nb::module_::import_("optuna");
    nb::object sampler = py::attr(optuna, "samplers").attr("TPESampler")(nb::arg("seed") = kSeed);
    nb::object study =
        py::attr(optuna, "create_study")(nb::arg("direction") = "minimize", nb::arg("sampler") = sampler);

    auto failures = std::make_shared<Failures>();
    nb::object owner = nb::borrow(self);
    nb::object trial_pruned = py::module_attr("TrialPruned");
    nb::object func = nb::cpp_function(
        [failures, owner, trial_pruned](nb::handle trial) -> nb::object {
            try {
                return py::attr(owner, "_objective")(trial);
            } catch (nb::python_error& e) {
                if (e.matches(trial_pruned)) {
                    nb::object cause = nb::steal(PyException_GetCause(e.value().ptr()));
                    if (cause.is_valid() && !cause.is_none()) {
                        ++failures->count;
                        failures->last = cause;
                    }
                }
                throw;
            }
        },
        nb::name("objective"), py::guarded());
    py::attr(study, "optimize")(func, nb::arg("n_trials") = n_trials, nb::arg("show_progress_bar") = progress);

    nb::object states = py::attr(optuna, "trial").attr("TrialState");
    nb::object pruned_state = py::attr(states, "PRUNED"), complete_state = py::attr(states, "COMPLETE");
    long long n_pruned = 0, n_complete = 0;
    for (nb::handle t : py::attr(study, "trials")) {
        nb::object state = py::attr(t, "state");
        if (state.equal(pruned_state)) ++n_pruned;
        if (state.equal(complete_state)) ++n_complete;
    }
    nb::object best_trial = n_complete > 0 ? py::attr(study, "best_trial") : nb::none();
    if (best_trial.is_none() || py::attr(best_trial, "value").is_none()) {
        if (failures->count == n_trials)
            py::raise_from(nb::handle(g_error),
                       nb::str(("All " + std::to_string(n_trials) + " trials failed with an error.").c_str()),
                       failures->last.is_valid() ? nb::handle(failures->last) : nb::handle(Py_None));
        py::raise_from(nb::handle(g_error),
                   nb::str("No feasible trial found in {} trials \u2014 relax the constraint '{}' or widen the "
                           "decision space.")
                       .attr("format")(n_trials, constraint),
                   nb::none());
    }

    const double best = py::float_of(py::attr(study, "best_value"), "study.best_value");
    nb::dict meta;
    meta["objective"] = objective;
    meta["constraint"] = constraint;
    meta["n_trials"] = n_trials;
    meta["n_pruned"] = n_pruned;
    meta["best_value"] = py::round_to(best, 4);
    meta["best_value_units"] = by_energy ? "kWh" : "s";
    if (by_energy) {
        nb::object attrs = py::attr(best_trial, "user_attrs");
        nb::object cycle = py::attr(attrs, "get")("total_cycle_time_s");
        meta["best_cycle_time_h"] =
            cycle.is_none() ? nb::object(nb::none()) : nb::object(nb::float_(py::round_to(py::float_of(cycle) / 3600.0, 2)));
    } else {
        meta["best_cycle_time_h"] = py::round_to(best / 3600.0, 2);
    }
    meta["n_failed"] = failures->count;
    return nb::borrow(g_result)(nb::arg("best_params") = py::attr(study, "best_params"),
                                nb::arg("best_value") = best, nb::arg("study") = study,
                                nb::arg("n_trials") = n_trials, nb::arg("n_pruned") = n_pruned,
                                nb::arg("metadata") = meta);
}

nb::object dict_type() { return nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)); }

}  // namespace

VELANOR_NATIVE_MODULE(optimizer, m) {
    py::init_module(m);
    m.doc() = "Cycle optimiser of the freeze-drying process: a seeded Optuna study (TPE) of shelf heat transfer, "
              "chamber pressure, secondary-drying shelf temperature and ramp time for the shortest or "
              "least-energy cycle whose peak product temperature stays below a limit.";
    m.attr("__all__") = nb::make_tuple("LyophilizationOptimizer", "OptimizationResult", "OptimizationError");

    // Collaborators, bound by name: every trial reads the model from here.
    m.attr("LyophilizationInput") = py::import_attr("velanor.config.pharma_schemas", "LyophilizationInput");
    m.attr("LyophilizationModel") = py::import_attr("velanor.suites.pharma.lyophilization.models", "LyophilizationModel");
    m.attr("TrialPruned") = py::import_attr("optuna", "TrialPruned");
    nb::object logger = py::get_logger(kLoggerName, false);
    m.attr("logger") = logger;
    g_logger = logger.release().ptr();

    g_error = py::make_error(m, "OptimizationError", PyExc_RuntimeError,
                             "Raised when optimization fails (e.g. all trials infeasible).")
                  .release()
                  .ptr();

    g_result = py::make_record(
                   m, "OptimizationResult",
                   {py::required("best_params", "dict[str, float]"), py::required("best_value", "float | None"),
                    py::with_default("study", nb::none(), "optuna.study.Study | None"),
                    py::with_default("n_trials", nb::int_(0), "int"),
                    py::with_default("n_pruned", nb::int_(0), "int"),
                    py::with_factory("metadata", dict_type(), "dict[str, typing.Any]")},
                   nb::dict(),
                   "Container for optimization results.\n\n"
                   "best_params: the best trial's settings: h_shelf (W/(m²·K)), chamber_pressure (Pa),\n"
                   "secondary_T (°C), ramp_minutes (min).\n"
                   "best_value: the best objective value: total cycle time in s (min_cycle_time) or energy of\n"
                   "one vial in kWh (min_energy).\n"
                   "study: the finished Optuna study with all its trials.\n"
                   "n_trials: the configured number of trials.\n"
                   "n_pruned: trials pruned, for a failed run or a peak above the limit.\n"
                   "metadata: objective, constraint, n_trials, n_pruned, best_value (rounded to 4 decimals),\n"
                   "best_value_units ('s' or 'kWh'), best_cycle_time_h (the best trial's total cycle time in h,\n"
                   "2 decimals), n_failed (trials whose run failed).")
                   .release()
                   .ptr();

    nb::dict ns;
    ns["_VALID_OBJECTIVES"] = nb::frozenset(nb::make_tuple(kMinCycleTime, kMinEnergy));
    ns["__init__"] = py::declared_method(
        "LyophilizationOptimizer",
        "def __init__(self, base_config: velanor.config.pharma_schemas.LyophilizationInput, "
        "objective: str = 'min_cycle_time', constraint: str | None = 'max_T_product < collapse_T', "
        "n_trials: int = 200, rtol: float = 1e-06, atol: float = 1e-09) -> None",
        &optimizer_init,
        "An optimiser of the baseline record base_config (kept as base, never changed).\n\n"
        "objective: 'min_cycle_time' (total cycle time, s) or 'min_energy' (energy of one vial, kWh,\n"
        "from velanor.suites.pharma.lyophilization.energy.batch_energy).\n"
        "constraint: the peak product-temperature limit: 'max_T_product < collapse_T' (the input's\n"
        "collapse_temperature, °C; also None) or 'max_T_product < <value>' with an optional 'degC' or\n"
        "'°C' after the finite value in °C; anything else is a ValueError.\n"
        "n_trials: trials per study, 1 .. 100000 (a float is truncated).\n"
        "rtol, atol: stored only.");
    ns["_parse_constraint"] = py::static_method(py::declared_function(
        "LyophilizationOptimizer", "def _parse_constraint(constraint: str | None) -> float | None", &parse_constraint,
        "The product-temperature limit (°C) of a constraint text, or None for the input's collapse\n"
        "temperature."));
    ns["_objective"] = py::declared_method(
        "LyophilizationOptimizer",
        "def _objective(self, trial: optuna.trial.Trial) -> float",
        &objective_fn,
        "One trial: draws h_shelf (W/(m²·K)), chamber_pressure (Pa), secondary_T (°C) and ramp_minutes\n"
        "(min), runs the process model on a deep copy of base with them, and returns the total cycle time\n"
        "(s) or the energy of one vial (kWh); raises optuna.TrialPruned for a failed run (logged) or a\n"
        "peak product temperature above the limit.");
    ns["run"] = py::declared_method(
        "LyophilizationOptimizer",
        "def run(self, show_progress: bool = False) -> OptimizationResult",
        &run_study,
        "Runs a new study of n_trials trials (TPE sampler, seed 42, minimised) and returns its\n"
        "OptimizationResult (best_value in s or kWh).  Raises OptimizationError when no trial is\n"
        "feasible, chaining the last run's error when every trial failed with one.  show_progress\n"
        "shows Optuna's progress bar.");
    py::make_class(m, "LyophilizationOptimizer", ns,
                   "Searches the shortest (or least-energy) freeze-drying cycle whose peak product temperature "
                   "stays below a limit, by a seeded Optuna study over shelf heat transfer, chamber pressure, "
                   "secondary-drying shelf temperature and ramp time.");
}
