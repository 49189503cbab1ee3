// The two seeded Optuna searches over the wall U-value, the window SHGC and
// the system COP of a building: the least annual energy under an optional
// cap on the peak cooling load, and the Pareto front over annual energy,
// carbon and cost.
//
// Every trial builds its candidate from the base design (_make_candidate)
// and runs hvac_design on it (looked up in the module at each trial).  A
// design run that raises an ordinary exception scores 1e12 (three times for
// the Pareto search), so the sampler steers away from it; it is never
// reported as a result: the failed trials are left out of the best trial and
// of the front, each is reported by one UserWarning after the study, and a
// search in which no trial produced a design raises RuntimeError.  Optuna is
// imported when a search starts.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "front.hpp"
#include "module.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace py = velanor::py;

namespace velanor::hvac_tradeoff {

namespace {

const char* const kMinEnergy = "min_annual_energy";
const char* const kPareto = "pareto";
const char* const kParamNames[] = {"wall_u", "window_shgc", "system_cop"};

// The score of a trial whose design run failed (each objective of the Pareto search).
constexpr double kFailScore = 1e12;
// Peak-load penalty weights, times the ratio of the peak cooling load to the cap.
constexpr double kEnergyPenalty = 1e9, kCarbonPenalty = 1e6, kCostPenalty = 1e9;
// Search space of the SHGC and the COP; the wall range follows the base design.
constexpr double kShgcLow = 0.2, kShgcHigh = 0.6, kCopLow = 2.5, kCopHigh = 6.0;
constexpr double kWallUFloor = 0.3, kWallUSpan = 1.5;
// More trials than this cannot be meant: each is a whole design run.
constexpr long long kMaxTrials = 100000;

// ---------------------------------------------------------------- arguments

struct SearchArgs {
    std::optional<double> cap;  // kW
    long long n_trials = 0;
    long long seed = 0;
};

std::optional<double> to_cap(nb::handle h) {
    std::optional<double> cap = py::to_opt_float(h, "constraint_peak_load_kw");
    if (cap && !(*cap > 0.0)) py::raise_value("constraint_peak_load_kw = " + py::repr(*cap) + " <= 0");
    return cap;
}

SearchArgs search_args(nb::handle cap, nb::handle n_trials, nb::handle seed) {
    SearchArgs a;
    a.cap = to_cap(cap);
    a.n_trials = py::to_int(n_trials, "n_trials");
    a.seed = py::to_int(seed, "seed");
    if (a.n_trials < 0) py::raise_value("n_trials = " + std::to_string(a.n_trials) + " < 0");
    if (a.n_trials > kMaxTrials)
        py::raise_value("n_trials = " + std::to_string(a.n_trials) + " > " + std::to_string(kMaxTrials) +
                        " (each trial is a whole design run)");
    return a;
}

// ---------------------------------------------------------------- the steps of a trial

// The largest u_value() of the base design's walls, W/(m²·K).
double base_wall_u(nb::handle design_input) {
    bool any = false;
    double best = 0.0;
    for (nb::handle wall : py::attr(design_input, "walls")) {
        const double u = py::to_float(py::attr(wall, "u_value")(), "u_value()");
        if (!any || u > best) best = u;
        any = true;
    }
    if (!any) py::raise_value("design_input has no walls: the search varies the wall U-value and needs at least one");
    if (!std::isfinite(best) || !(best > 0.0))
        py::raise_value("the largest wall U-value of design_input = " + py::repr(best) +
                        " W/(m²·K) is not a finite number > 0");
    return best;
}

std::array<double, 3> suggest_params(nb::handle trial, double base_u) {
    // min(base_u, 0.3) and max(1.5 * base_u, 0.3), as Python's min and max pick
    const double low = kWallUFloor < base_u ? kWallUFloor : base_u;
    const double high = kWallUFloor > kWallUSpan * base_u ? kWallUFloor : kWallUSpan * base_u;
    nb::object suggest = py::attr(trial, "suggest_float");
    const double u = py::float_of(suggest(kParamNames[0], low, high));
    const double shgc = py::float_of(suggest(kParamNames[1], kShgcLow, kShgcHigh));
    const double cop = py::float_of(suggest(kParamNames[2], kCopLow, kCopHigh));
    return {u, shgc, cop};
}

double energy_penalty(nb::handle result, const std::optional<double>& cap, double energy) {
    if (!cap) return energy;
    const double peak = py::float_of(py::attr(result, "peak_cooling_load_kw"), "result.peak_cooling_load_kw");
    return peak > *cap ? energy + kEnergyPenalty * (peak / *cap) : energy;
}

Objectives pareto_objectives(nb::handle result, nb::handle design_input) {
    const double energy = py::float_of(py::attr(result, "annual_total_energy_kwh"), "result.annual_total_energy_kwh");
    const double cooling = py::float_of(py::attr(result, "peak_cooling_load_kw"), "result.peak_cooling_load_kw");
    const double heating = py::float_of(py::attr(result, "peak_heating_load_kw"), "result.peak_heating_load_kw");
    double cop = py::to_float(py::attr(design_input, "system_cop"), "system_cop");
    if (!std::isfinite(cop)) py::raise_value("system_cop = " + py::repr(cop) + " is not a finite number");
    if (1.0 > cop) cop = 1.0;  // a COP below 1 counts as 1
    const double demand = (heating > cooling ? heating : cooling) / cop;  // kW of electricity
    nb::object summary = py::import_attr(kCarbonModule, "carbon_cost_summary")(energy, demand);
    const double carbon = py::float_of(py::get_item(py::get_item(summary, nb::str("annual_carbon_tonne")),
                                                    nb::str("total_tonne")));
    const double cost = py::float_of(py::get_item(summary, nb::str("annual_total_cost_yuan")));
    return {energy, carbon, cost};
}

// ---------------------------------------------------------------- the study

// What the objective of one search sees and records.
struct Search {
    nb::object base;
    std::optional<double> cap;
    double base_u = 0.0;
    long long runs = 0;                // trials whose objective ran
    std::set<long long> failed;        // trials whose design run raised
    std::set<long long> succeeded;     // trials that returned a score of a design
    std::vector<nb::object> warnings;  // one message per failed trial, in trial order
};

// The candidate's design run, or none when it raised an ordinary exception
// (recorded as the trial's failure; an interrupt or an exit goes on).
nb::object guarded_design(Search& s, long long number, nb::handle candidate) {
    nb::object design = py::module_global("hvac_design");
    try {
        return design(candidate);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        s.failed.insert(number);
        nb::handle exc = e.value();
        s.warnings.push_back(
            nb::str("design run of trial {} failed ({}: {}); the trial is left out of the result")
                .attr("format")(number, py::attr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))),
                                                 "__name__"),
                                exc));
        return nb::none();
    }
}

nb::object make_study(nb::handle optuna, long long seed, bool pareto) {
    nb::object sampler = py::attr(py::attr(optuna, "samplers"), "TPESampler")(nb::arg("seed") = seed);
    nb::object create = py::attr(optuna, "create_study");
    if (!pareto) return create(nb::arg("direction") = "minimize", nb::arg("sampler") = sampler);
    nb::list directions;
    for (int k = 0; k < 3; ++k) directions.append("minimize");
    return create(nb::arg("directions") = directions, nb::arg("sampler") = sampler);
}

void run_study(nb::handle study, nb::handle objective, long long n_trials, const Search& s) {
    py::attr(study, "optimize")(objective, nb::arg("n_trials") = n_trials, nb::arg("show_progress_bar") = false);
    for (const nb::object& message : s.warnings) py::warn_text(message);
}

[[noreturn]] void raise_no_design(const Search& s) {
    if (s.runs == 0) py::raise_runtime("no trial produced a design (the search ran no trial)");
    py::raise_runtime("no trial produced a design (" + std::to_string(s.failed.size()) + " of " +
                      std::to_string(s.runs) + " design runs failed)");
}

nb::list trials_of(nb::handle study) { return nb::list(py::attr(study, "get_trials")(nb::arg("deepcopy") = false)); }

long long number_of(nb::handle trial) { return py::to_int(py::attr(trial, "number"), "trial.number"); }

nb::dict params_of(nb::handle trial) {
    nb::object params = py::attr(trial, "params");
    nb::dict out;
    for (const char* name : kParamNames) out[name] = py::float_of(py::get_item(params, nb::str(name)));
    return out;
}

// A search's state on the base design (its wall range read once, before the study).
std::shared_ptr<Search> new_search(nb::handle design_input, const SearchArgs& a) {
    auto s = std::make_shared<Search>();
    s->base = nb::borrow(design_input);
    s->cap = a.cap;
    s->base_u = base_wall_u(design_input);
    return s;
}

// One trial's candidate and its design run (none when the run failed).
struct TrialRun {
    long long number;
    nb::object candidate;
    nb::object result;
};

TrialRun run_trial(Search& s, nb::handle trial) {
    velanor::check_interrupt();
    TrialRun t;
    t.number = number_of(trial);
    ++s.runs;
    const auto [u, shgc, cop] = suggest_params(trial, s.base_u);
    t.candidate = make_candidate(s.base, u, shgc, cop);
    t.result = guarded_design(s, t.number, t.candidate);
    return t;
}

nb::dict optimize_single(nb::handle design_input, const SearchArgs& a) {
    nb::object optuna = nb::module_::import_("optuna");
    auto s = new_search(design_input, a);

    nb::object evaluate = nb::cpp_function(
        [s](nb::handle trial) -> double {
            const auto [number, candidate, result] = run_trial(*s, trial);
            if (result.is_none()) return kFailScore;
            const double score =
                energy_penalty(result, s->cap, py::float_of(py::attr(result, "annual_total_energy_kwh"),
                        "result.annual_total_energy_kwh"));
            if (!std::isnan(score)) s->succeeded.insert(number);
            return score;
        },
        nb::name("evaluate"), py::guarded());

    nb::object study = make_study(optuna, a.seed, false);
    run_study(study, evaluate, a.n_trials, *s);
    if (s->succeeded.empty()) raise_no_design(*s);

    // The study's best, unless that is a failed trial (a cap so far below the
    // peaks that every penalised design scores above the failure score): then
    // the first trial of least score among those that produced a design.
    nb::object best = py::attr(study, "best_trial");
    if (s->failed.count(number_of(best))) {
        best = nb::none();
        double best_score = 0.0;
        for (nb::handle t : trials_of(study)) {
            if (!s->succeeded.count(number_of(t))) continue;
            const double v = py::float_of(py::attr(t, "value"), "t.value");
            if (best.is_none() || v < best_score) best = nb::borrow(t), best_score = v;
        }
    }
    nb::dict out;
    out["best_annual_energy_kwh"] = py::float_of(py::attr(best, "value"), "best.value");
    out["best_params"] = params_of(best);
    out["n_trials"] = number_of(best);
    return out;
}

nb::dict optimize_pareto(nb::handle design_input, const SearchArgs& a) {
    nb::object optuna = nb::module_::import_("optuna");
    auto s = new_search(design_input, a);

    nb::object evaluate = nb::cpp_function(
        [s](nb::handle trial) -> nb::tuple {
            const auto [number, candidate, result] = run_trial(*s, trial);
            if (result.is_none()) return nb::make_tuple(kFailScore, kFailScore, kFailScore);
            // carbon and cost with the candidate's own COP
            Objectives v = pareto_objectives(result, candidate);
            if (s->cap) {
                const double peak = py::float_of(py::attr(result, "peak_cooling_load_kw"),
                        "result.peak_cooling_load_kw");
                if (peak > *s->cap) {
                    const double factor = peak / *s->cap;
                    v[0] += kEnergyPenalty * factor;
                    v[1] += kCarbonPenalty * factor;
                    v[2] += kCostPenalty * factor;
                }
            }
            if (!std::isnan(v[0]) && !std::isnan(v[1]) && !std::isnan(v[2])) s->succeeded.insert(number);
            return nb::make_tuple(v[0], v[1], v[2]);
        },
        nb::name("evaluate"), py::guarded());

    nb::object study = make_study(optuna, a.seed, true);
    run_study(study, evaluate, a.n_trials, *s);
    if (s->runs > 0 && s->succeeded.empty()) raise_no_design(*s);

    // The non-dominated trials among those that produced a design, in the
    // study's order, then ordered by annual energy (stable).
    std::vector<nb::object> trials;
    std::vector<Objectives> values;
    for (nb::handle t : trials_of(study)) {
        if (!s->succeeded.count(number_of(t))) continue;
        nb::object vals = py::attr(t, "values");
        trials.push_back(nb::borrow(t));
        values.push_back({py::float_of(py::item(vals, 0)), py::float_of(py::item(vals, 1)),
                          py::float_of(py::item(vals, 2))});
    }
    std::vector<std::size_t> front = non_dominated(values);
    std::stable_sort(front.begin(), front.end(),
                     [&](std::size_t i, std::size_t j) { return values[i][0] < values[j][0]; });
    nb::list rows;
    for (std::size_t i : front) {
        nb::dict row;
        row["params"] = params_of(trials[i]);
        row["annual_energy_kwh"] = values[i][0];
        row["annual_carbon_tonne"] = values[i][1];
        row["annual_cost_yuan"] = values[i][2];
        rows.append(row);
    }
    nb::dict out;
    out["front"] = rows;
    out["n_pareto"] = static_cast<long long>(front.size());
    out["n_trials"] = a.n_trials;
    return out;
}

// ---------------------------------------------------------------- Python faces

nb::dict optimize_design(nb::handle design_input, nb::handle objective, nb::handle cap, nb::handle n_trials,
                         nb::handle seed) {
    const SearchArgs a = search_args(cap, n_trials, seed);
    if (!PyUnicode_Check(objective.ptr())) py::raise_type("objective must be a str, not " + py::kind_of(objective));
    py::check_record(design_input, "design_input", kInputType);
    if (py::is_word(objective, kMinEnergy)) return optimize_single(design_input, a);
    if (py::is_word(objective, kPareto)) return optimize_pareto(design_input, a);
    py::raise_fmt(PyExc_ValueError, "unknown objective '{}' (supported: min_annual_energy, pareto)", objective);
}

nb::dict optimize_single_py(nb::handle design_input, nb::handle cap, nb::handle n_trials, nb::handle seed) {
    return optimize_single(design_input, search_args(cap, n_trials, seed));
}

nb::dict optimize_pareto_py(nb::handle design_input, nb::handle cap, nb::handle n_trials, nb::handle seed) {
    return optimize_pareto(design_input, search_args(cap, n_trials, seed));
}

nb::tuple suggest_params_py(nb::handle trial, nb::handle base_u) {
    const auto [u, shgc, cop] = suggest_params(trial, py::to_float(base_u, "base_wall_u"));
    return nb::make_tuple(u, shgc, cop);
}

double energy_penalty_py(nb::handle result, nb::handle cap, nb::handle energy) {
    const std::optional<double> c = to_cap(cap);
    return energy_penalty(result, c, py::to_float(energy, "energy"));
}

nb::tuple pareto_objectives_py(nb::handle result, nb::handle design_input) {
    const Objectives v = pareto_objectives(result, design_input);
    return nb::make_tuple(v[0], v[1], v[2]);
}

}  // namespace

void register_search(nb::module_& m) {
    const std::string input = kInputType, result = kResultType;
    const std::string search_args_sig = "constraint_peak_load_kw: float | None, n_trials: int, seed: int";

    py::def(m,
            ("def optimize_design(design_input: " + input +
            ", objective: str = 'min_annual_energy', constraint_peak_load_kw: float | None = None, "
            "n_trials: int = 100, seed: int = 42) -> dict[str, typing.Any]")
            .c_str(),
            &optimize_design,
            "Searches the wall U-value (W/(m²·K)), window SHGC and system COP of a building with a seeded\n"
            "Optuna study (TPESampler(seed=seed)) of n_trials trials run one after another.  Each trial\n"
            "suggests wall_u in [min(U, 0.3), max(1.5 U, 0.3)] (U the largest u_value() of the base\n"
            "walls), window_shgc in [0.2, 0.6] and system_cop in [2.5, 6.0], and runs hvac_design on\n"
            "_make_candidate(design_input, wall_u, window_shgc, system_cop).\n\n"
            "objective 'min_annual_energy': least annual energy (kWh); a trial whose peak cooling load\n"
            "exceeds constraint_peak_load_kw (kW) adds 1e9 x peak / cap.  Returns a new map:\n"
            "  'best_annual_energy_kwh'  the best trial's score, kWh (penalty included)\n"
            "  'best_params'             {'wall_u': float, 'window_shgc': float, 'system_cop': float}\n"
            "  'n_trials'                the best trial's number (its zero-based index in the study)\n"
            "objective 'pareto': least annual energy (kWh), carbon (t) and cost (yuan) at once, carbon\n"
            "and cost from velanor.core.energy_carbon.carbon_cost_summary(energy, peak electrical\n"
            "demand = max(peak cooling, peak heating) / max(candidate's COP, 1)); over the cap the\n"
            "three gain 1e9, 1e6 and 1e9 x peak / cap.  Returns a new map:\n"
            "  'front'     rows {'params': {...}, 'annual_energy_kwh', 'annual_carbon_tonne',\n"
            "              'annual_cost_yuan'} of the non-dominated trials, by annual energy (stable)\n"
            "  'n_pareto'  the number of rows\n"
            "  'n_trials'  the requested trial count\n\n"
            "A trial whose design run raises an ordinary exception scores 1e12 (per objective) and is\n"
            "left out of the best trial and of the front; each such trial gives one UserWarning after\n"
            "the study.  RuntimeError when no trial produced a design (a Pareto search of 0 trials\n"
            "returns an empty front).  The same input, cap, n_trials and seed give the same result; the\n"
            "input is not changed.  TypeError for a cap that is not a real number or None, counts that\n"
            "are not integers (floats truncate) or an objective that is not a str; ValueError \"unknown\n"
            "objective '<objective>' (supported: min_annual_energy, pareto)\", \"constraint_peak_load_kw\n"
            "= <cap> <= 0\" for a cap <= 0 or NaN, n_trials outside 0 to 100000, and a base design\n"
            "without walls.  Optuna is imported when the search starts.");
    py::def(m,
            ("def _optimize_single(design_input: " + input + ", " + search_args_sig +
            ") -> dict[str, typing.Any]")
            .c_str(),
            &optimize_single_py,
            "optimize_design with the objective 'min_annual_energy' (energies in kWh, cap in kW).");
    py::def(m,
            ("def _optimize_pareto(design_input: " + input + ", " + search_args_sig +
            ") -> dict[str, typing.Any]")
            .c_str(),
            &optimize_pareto_py,
            "optimize_design with the objective 'pareto' (energy kWh, carbon t, cost yuan, cap kW).");
    py::def(m,
            "def _suggest_params(trial: optuna.trial.Trial, base_wall_u: float) -> tuple[float, float, float]",
            &suggest_params_py,
            "(wall_u, window_shgc, system_cop) asked of the trial in this order with suggest_float:\n"
            "wall_u in [min(base_wall_u, 0.3), max(1.5 x base_wall_u, 0.3)] W/(m²·K), window_shgc in\n"
            "[0.2, 0.6], system_cop in [2.5, 6.0].");
    py::def(m,
            ("def _energy_penalty(result: " + result +
            ", constraint_peak_load_kw: float | None, energy: float) -> float")
            .c_str(),
            &energy_penalty_py,
            "The annual energy energy (kWh) plus 1e9 x peak / cap when the result's peak_cooling_load_kw\n"
            "exceeds the cap constraint_peak_load_kw (kW); energy itself without a cap (the result is\n"
            "not read then) or within it.  ValueError \"constraint_peak_load_kw = <cap> <= 0\" for a cap\n"
            "<= 0 or NaN.");
    py::def(m,
            ("def _pareto_objectives(result: " + result + ", design_input: " + input +
            ") -> tuple[float, float, float]")
            .c_str(),
            &pareto_objectives_py,
            "(annual energy kWh, annual carbon t, annual cost yuan) of a design result: carbon and cost\n"
            "from velanor.core.energy_carbon.carbon_cost_summary(energy, demand) (imported at each call;\n"
            "entries ['annual_carbon_tonne']['total_tonne'] and ['annual_total_cost_yuan']), with the\n"
            "peak electrical demand = max(peak cooling, peak heating) / max(design_input.system_cop, 1)\n"
            "in kW.  ValueError for a system_cop that is not finite.");
}

}  // namespace velanor::hvac_tradeoff
