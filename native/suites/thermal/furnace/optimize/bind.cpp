// velanor.suites.thermal.furnace.optimize: the search of a furnace design's
// excess-air ratio and heat recovery for the best effective efficiency.
//
// FurnaceOptimizer.optimize runs one seeded single-objective Optuna study
// (tree-structured Parzen estimator, maximised): each trial copies the
// design input with a suggested excess-air ratio in [1.05, 1.3] and a
// choice of air-preheater recovery, and scores the copy's design
// (furnace_design) by its effective efficiency, the thermal efficiency plus
// the recovered heat as a share of the fuel input.  A start design that lies
// in the search space is the study's first trial, so the best design found is
// never worse than the start.  Optuna is imported inside optimize only;
// furnace_design and FurnaceOptimizer are looked up in the module's
// namespace at each call, so a caller may put others in their place.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

// The record the module reads, as signatures show it.
const char* const kInputType = "velanor.suites.thermal.furnace.models.FurnaceDesignInput";

const char* const kBudgetModule = "velanor.suites.thermal.furnace.budget";
const char* const kModelsModule = "velanor.suites.thermal.furnace.models";
const char* const kObjective = "max_efficiency";
const char* const kRecoveryType = "air_preheater";

// The search range of the excess-air ratio.
constexpr double kAlphaLow = 1.05, kAlphaHigh = 1.3;
// The score of a trial whose design failed.
constexpr double kFailedScore = -1e9;
// More trials than this cannot be meant for a search of two settings.
constexpr long long kMaxTrials = 100000;

// Effective efficiency of a candidate, %: its design's thermal efficiency
// plus recovery_heat / fuel_input_kw x 100 when heat recovery ran.
double score(nb::handle candidate) {
    nb::object result = py::module_global("furnace_design")(candidate);
    double eta = py::float_of(py::attr(result, "thermal_efficiency"), "result.thermal_efficiency");
    nb::object heat = py::attr(result, "recovery_heat");
    if (!heat.is_none()) {
        const double q = py::float_of(heat);
        const double fuel = py::float_of(py::attr(result, "fuel_input_kw"), "result.fuel_input_kw");
        if (fuel == 0.0)
            py::raise_zero_divisor("float division by zero: result.fuel_input_kw = 0.0, the divisor of the recovered "
                                   "share recovery_heat / fuel_input_kw");
        eta += q / fuel * 100.0;
    }
    if (!std::isfinite(eta)) py::raise_value("effective efficiency = " + py::repr(eta) + " % is not finite");
    return eta;
}

nb::object copy_with(nb::handle design, nb::dict update) {
    return py::attr(design, "model_copy")(nb::arg("update") = update);
}

// One trial: the suggested candidate's score, or kFailedScore when scoring
// it fails with an ordinary exception (an interrupt or an exit goes on).
double trial_score(nb::handle base, nb::handle trial) {
    velanor::check_interrupt();
    nb::object alpha = py::attr(trial, "suggest_float")("excess_air_ratio", kAlphaLow, kAlphaHigh);
    nb::list choices;
    choices.append(nb::bool_(false));
    choices.append(nb::bool_(true));
    nb::object recovery = py::attr(trial, "suggest_categorical")("include_heat_recovery", choices);
    nb::dict update;
    update["excess_air_ratio"] = alpha;
    update["include_heat_recovery"] = recovery;
    nb::object candidate = copy_with(base, update);
    if (py::truth(py::attr(candidate, "include_heat_recovery"))) {
        nb::dict kind;
        kind["heat_recovery_type"] = kRecoveryType;
        candidate = copy_with(candidate, kind);
    }
    try {
        return score(candidate);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return kFailedScore;
    }
}

// Queues the start design as the first trial when it lies in the search
// space: a real excess-air ratio within the range, and no heat recovery or
// the air preheater.
void enqueue_start(nb::handle study, nb::handle base) {
    nb::object alpha = py::attr(base, "excess_air_ratio");
    nb::object recovery = py::attr(base, "include_heat_recovery");
    if (!py::is_real(alpha) || !PyBool_Check(recovery.ptr())) return;
    const double a = py::float_of(alpha, "excess_air_ratio");
    if (!(a >= kAlphaLow && a <= kAlphaHigh)) return;
    const bool with_recovery = recovery.ptr() == Py_True;
    if (with_recovery && !py::is_word(py::attr(base, "heat_recovery_type"), kRecoveryType)) return;
    nb::dict params;
    params["excess_air_ratio"] = a;
    params["include_heat_recovery"] = nb::bool_(with_recovery);
    py::attr(study, "enqueue_trial")(params);
}

void optimizer_init(nb::handle self, nb::handle design_input) {
    py::check_record(design_input, "design_input", kInputType, false);
    self.attr("_input") = design_input;
}

nb::dict optimize(nb::handle self, nb::handle objective, nb::handle n_trials_h, nb::handle seed_h) {
    // 1-2. argument kinds, then values (before Optuna is imported)
    if (!PyUnicode_Check(objective.ptr())) py::raise_type("objective must be a str, not " + py::kind_of(objective));
    const long long n_trials = py::to_int(n_trials_h, "n_trials");
    const long long seed = py::to_int(seed_h, "seed");
    if (!py::is_word(objective, kObjective))
        py::raise_fmt(PyExc_ValueError, "unknown objective '{}' (only max_efficiency)", objective);
    if (n_trials < 0) py::raise_value("n_trials = " + std::to_string(n_trials) + " < 0");
    if (n_trials > kMaxTrials)
        py::raise_value("n_trials = " + std::to_string(n_trials) + " > " + std::to_string(kMaxTrials) +
                        " (far beyond a search of two settings)");

    // 3. Optuna and the start design
    nb::object optuna = nb::module_::import_("optuna");
    nb::object base = py::attr(self, "_input");
    py::check_record(base, "design_input", kInputType, false);

    // 5-6. the seeded study, one trial after another
    nb::object sampler = py::attr(py::attr(optuna, "samplers"), "TPESampler")(nb::arg("seed") = seed);
    nb::object study =
        py::attr(optuna, "create_study")(nb::arg("direction") = "maximize", nb::arg("sampler") = sampler);
    enqueue_start(study, base);
    nb::object objective_fn = nb::cpp_function(
        [base](nb::handle trial) -> double { return trial_score(base, trial); }, nb::name("objective_fn"),
        py::guarded());
    py::attr(study, "optimize")(objective_fn, nb::arg("n_trials") = n_trials, nb::arg("show_progress_bar") = false);

    // 7-8. the best candidate and its design (not guarded)
    nb::object best_params = py::attr(study, "best_params");
    const bool with_recovery = py::truth(py::get_item(best_params, nb::str("include_heat_recovery")));
    nb::dict update;
    update["excess_air_ratio"] = py::float_of(py::get_item(best_params, nb::str("excess_air_ratio")));
    update["include_heat_recovery"] = nb::bool_(with_recovery);
    update["heat_recovery_type"] = with_recovery ? nb::object(nb::str(kRecoveryType)) : nb::none();
    nb::object best_result = py::module_global("furnace_design")(copy_with(base, update));

    // 9. the result, with the start design's own score (not guarded)
    nb::dict out;
    out["best_efficiency_pct"] = py::float_of(py::attr(study, "best_value"), "study.best_value");
    out["base_efficiency_pct"] = score(base);
    out["best_params"] = best_params;
    out["n_trials"] = py::attr(py::attr(study, "best_trial"), "number");
    out["best_result"] = best_result;
    return out;
}

nb::object optimize_furnace(nb::handle design_input, nb::handle n_trials) {
    nb::object optimizer = py::module_global("FurnaceOptimizer")(design_input);
    return py::attr(optimizer, "optimize")(nb::arg("n_trials") = n_trials);
}

}  // namespace

VELANOR_NATIVE_MODULE(optimize, m) {
    py::init_module(m);
    m.doc() =
        "Furnace design search: the excess-air ratio (1.05 to 1.3) and air-preheater heat recovery of a\n"
        "furnace design that give the highest effective efficiency (%), by a seeded Optuna study\n"
        "(tree-structured Parzen estimator).";
    m.attr("__all__") = nb::make_tuple("FurnaceOptimizer", "optimize_furnace");
    m.attr("furnace_design") = py::import_attr(kBudgetModule, "furnace_design");
    m.attr("FurnaceDesignInput") = py::import_attr(kModelsModule, "FurnaceDesignInput");

    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "FurnaceOptimizer",
        "def __init__(self, design_input: velanor.suites.thermal.furnace.models.FurnaceDesignInput) -> None",
        &optimizer_init,
        "Keeps the design input as _input (never changed).");
    ns["optimize"] = py::declared_method(
        "FurnaceOptimizer",
        "def optimize(self, objective: str = 'max_efficiency', n_trials: int = 100, seed: int = 42) "
        "-> dict[str, typing.Any]",
        &optimize,
        "Searches the excess-air ratio (1.05 to 1.3) and heat recovery (none, or an air preheater) of\n"
        "the design for the highest effective efficiency: thermal efficiency plus recovery_heat /\n"
        "fuel_input_kw x 100, in %.  One Optuna study (TPESampler(seed=seed), maximised) of n_trials\n"
        "trials run one after another; each trial scores furnace_design of a copy of the input, and a\n"
        "trial whose design fails scores -1e9.  A start design inside the search space (ratio within\n"
        "1.05 to 1.3, no recovery or the air preheater) is the first trial, so the best is never below\n"
        "it.  Returns a new map:\n"
        "  'best_efficiency_pct'  the best trial's effective efficiency, %\n"
        "  'base_efficiency_pct'  the effective efficiency of the input as given, %\n"
        "  'best_params'          {'excess_air_ratio': float, 'include_heat_recovery': bool}\n"
        "  'n_trials'             the best trial's number (its zero-based index in the study)\n"
        "  'best_result'          the FurnaceDesignResult of the best settings\n"
        "The same input, n_trials and seed give the same result.  TypeError for an objective that is\n"
        "not a str or counts that are not integers (floats truncate); ValueError \"unknown objective\n"
        "'<objective>' (only max_efficiency)\" and for n_trials outside 0 to 100000; with 0 trials\n"
        "Optuna's ValueError for a study without a completed trial.  Errors of the best design and\n"
        "of the start's score pass unchanged.");
    py::make_class(m, "FurnaceOptimizer", ns,
                   "Design search of one FurnaceDesignInput over excess air and heat recovery.");

    py::def(m,
            "def optimize_furnace(design_input: velanor.suites.thermal.furnace.models.FurnaceDesignInput, "
            "n_trials: int = 100) -> dict[str, typing.Any]",
            &optimize_furnace,
            "FurnaceOptimizer(design_input).optimize(n_trials=n_trials): the search with the objective\n"
            "'max_efficiency' and seed 42 (efficiencies in %; see FurnaceOptimizer.optimize).");
}
