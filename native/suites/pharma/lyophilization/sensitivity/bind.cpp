// velanor.suites.pharma.lyophilization.sensitivity: Morris and Sobol
// sensitivity of freeze-drying process targets (cycle time, peak product
// temperature, collapse) to five process parameters.
//
// Each target gets a model function of one sample (parameter name -> value):
// the sample written into a deep copy of the base input at coarse solver
// settings, one run of a fresh process model, the target read from its
// result.  The engines of velanor.analysis.sensitivity analyse that function.
// With parallel > 0 the evaluations of a target run in a process pool: a dry
// run of the engine against a recorder notes the samples it asks for (its
// plan depends only on the bounds, the count and the seed), the workers
// evaluate them, and the engine runs again against a model that answers from
// the collected values.  A study without a seed draws one up front, so the
// dry run and the replay share one plan and the study can be repeated.
//
// The engines, the process model and the input records are read from this
// module's attributes at each use.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "../coarse.hpp"
#include "../study_runs.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/pool.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

// ------------------------------------------------------------------ constants

// The parameters a study can vary, in the order a sample is applied, with
// their default ranges.  This table is the one list of them: the default of
// `parameters`, the supported names of the messages and the text of the
// docstrings are made from it.
enum class Applies { KvScale, PoreRadius, ChamberPressure, ShelfTemperature, NucleationTemperature };
struct Param {
    const char* name;
    double lo, hi;
    const char* unit;  // of the range ("" for a factor)
    const char* what;
    Applies applies;
};
const Param kParams[] = {
    {"kv_scale", 0.8, 1.2, "", "factor on Kv", Applies::KvScale},
    {"rp", 5e-6, 6e-5, " m", "dried-layer pore radius", Applies::PoreRadius},
    {"P_chamber", 5.0, 30.0, " Pa", "constant chamber pressure", Applies::ChamberPressure},
    {"T_shelf", -35.0, -10.0, " °C", "constant shelf temperature", Applies::ShelfTemperature},
    {"nucleation_T", -30.0, -10.0, " °C", "nucleation temperature of the freeze recipe",
     Applies::NucleationTemperature},
};
const char* const kTargets[] = {"cycle_time", "max_T_product", "collapse_probability"};
const char* const kMethods[] = {"morris", "sobol"};

// ['a', 'b']: the names sorted by code point, as Python's sorted() lists them.
template <class Range, class Name>
std::string sorted_names(const Range& items, Name name_of) {
    std::vector<std::string> names;
    for (const auto& item : items) names.emplace_back(name_of(item));
    std::sort(names.begin(), names.end());
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
    return out + "]";
}
const char* plain(const char* name) { return name; }
const char* param_name(const Param& p) { return p.name; }

// The names as a Python tuple literal: ('a', 'b').
std::string name_tuple() {
    std::string out = "(";
    for (std::size_t i = 0; i < std::size(kParams); ++i) out += (i ? ", '" : "'") + std::string(kParams[i].name) + "'";
    return out + ")";
}

// Each parameter with its range and meaning, one a line, for the
// docstrings: "  'rp' 5e-06 .. 6e-05 m (dried-layer pore radius)".
std::string param_ranges() {
    std::string out;
    for (std::size_t i = 0; i < std::size(kParams); ++i) {
        const Param& p = kParams[i];
        out += (i ? ",\n  '" : "\n  '") + std::string(p.name) + "' " + py::repr(p.lo) + " .. " + py::repr(p.hi) +
               p.unit + " (" + p.what + ")";
    }
    return out;
}

using velanor::lyophilization::kCoarseNodes;
constexpr double kCoarseDtMax = velanor::lyophilization::kCoarseStudyDtMax;  // s
// A shelf-temperature sample holds from 0 to this time, min.
constexpr double kShelfHoldMin = 7200.0;
// Cooling rate of a freeze recipe made for a nucleation sample, °C/min.
constexpr double kRecipeCoolRate = 1.0;
// Sobol base sample count when none is given.
constexpr long long kDefaultSobolSamples = 32;
// Largest study: process-model runs per target (weeks of runs on one core;
// far beyond any study) and worker processes.
constexpr long long kMaxRuns = 1'000'000;
constexpr long long kMaxWorkers = 1024;

PyObject* g_result = nullptr;  // LyoSensitivityResult


// ------------------------------------------------------------------ small helpers

bool contains(nb::handle container, nb::handle key) {
    return py::checked_status(PySequence_Contains(container.ptr(), key.ptr())) == 1;
}

void set_field(nb::handle obj, const char* field, nb::handle value) {
    py::checked_status(PyObject_SetAttrString(obj.ptr(), field, value.ptr()));
}

bool is_one_of(nb::handle h, const char* const* words, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (py::is_word(h, words[i])) return true;
    return false;
}

// The items of a sequence argument of names, read once; a str (a single name
// where a tuple of names is due) is refused.
std::vector<nb::object> names_of(nb::handle h, const char* name) {
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()))
        py::raise_type(std::string(name) + " must be a tuple of names, not " + py::kind_of(h));
    std::vector<nb::object> out;
    nb::object it = py::iterate(h, name);
    for (;;) {
        nb::object x = nb::steal(PyIter_Next(it.ptr()));
        if (!x.is_valid()) break;
        out.push_back(std::move(x));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// ['a', 'b']: each item's str() in single quotes, as Python text (a caller's
// odd text stays whole).
nb::object quoted_list(const std::vector<nb::object>& items) {
    nb::list parts;
    nb::str quoted("'{}'");
    for (const nb::object& x : items) parts.append(py::attr(quoted, "format")(x));
    return nb::str("[{}]").attr("format")(nb::str(", ").attr("join")(parts));
}

// ------------------------------------------------------------------ samples and targets

// A deep copy of base at coarse settings with the sample applied.
nb::object apply_parameters(nb::handle base, nb::handle params) {
    nb::object copy = py::attr(base, "model_copy")(nb::arg("deep") = true);
    set_field(copy, "n_nodes", nb::int_(kCoarseNodes));
    set_field(copy, "dt_max", nb::float_(kCoarseDtMax));
    for (const Param& p : kParams) {
        nb::str key(p.name);
        if (!contains(params, key)) continue;
        const double v = py::float_of(py::get_item(params, key));
        if (p.applies == Applies::KvScale) {
            set_field(copy, "kv_scale", nb::float_(v));
        } else if (p.applies == Applies::PoreRadius) {
            set_field(copy, "dried_layer_pore_radius", nb::float_(v));
        } else if (p.applies == Applies::ChamberPressure) {
            nb::list profile;
            profile.append(nb::make_tuple(0.0, v));
            set_field(copy, "chamber_pressure_profile", profile);
        } else if (p.applies == Applies::ShelfTemperature) {
            nb::list profile;
            profile.append(nb::make_tuple(0.0, v));
            profile.append(nb::make_tuple(kShelfHoldMin, v));
            set_field(copy, "shelf_temperature_profile", profile);
        } else {  // the nucleation temperature
            nb::object recipe = py::attr(copy, "freeze_recipe");
            if (recipe.is_none()) {
                set_field(copy, "freeze_recipe",
                          py::module_attr("FreezeRecipe")(nb::arg("nucleation_temperature_C") = v,
                                                      nb::arg("cool_rate_C_per_min") = kRecipeCoolRate));
            } else {
                set_field(recipe, "nucleation_temperature_C", nb::float_(v));
            }
        }
    }
    return copy;
}

// True when the run dried the product: primary drying ended and, where the
// result says so, secondary drying reached its target moisture.
bool finished(nb::handle result) {
    if (!(py::float_of(py::attr(result, "primary_drying_end_time"),
            "result.primary_drying_end_time") > 0.0)) return false;
    nb::object done = py::attr(result, "metadata").attr("get")("secondary_drying_complete", true);
    return py::truth(done);
}

double target_value(nb::handle result, nb::handle target) {
    if (py::is_word(target, "cycle_time")) {
        // The total time of a run that never finished is the run's time
        // limit, not a cycle: it still enters the study (the indices then
        // speak of the limit), and the caller is told.
        if (!finished(result))
            py::warn("cycle_time: a run did not finish drying within max_cycle_time_h; its cycle_time is the run's "
                     "time limit, so the cycle_time indices are unreliable: narrow the parameter bounds or raise "
                     "max_cycle_time_h.");
        return py::float_of(py::attr(result, "total_cycle_time"), "result.total_cycle_time");
    }
    if (py::is_word(target, "max_T_product")) return py::float_of(py::attr(result, "max_product_temperature"),
            "result.max_product_temperature");
    if (py::is_word(target, "collapse_probability")) return py::truth(py::attr(result, "collapse_risk")) ? 1.0 : 0.0;
    py::raise_fmt(PyExc_ValueError, "Unknown target '{}'.", target);
}

// One evaluation: a fresh process model on the sampled copy of base
// (validated: base was validated by the study or its worker).
double evaluate(nb::handle base, nb::handle target, nb::handle params, bool validated) {
    velanor::check_interrupt();
    nb::object inp = apply_parameters(base, params);
    nb::object result = velanor::lyophilization::run_model(inp, validated);
    return target_value(result, target);
}

// ------------------------------------------------------------------ models

// The serial model: one process-model run per call, nothing cached.
// validated: base was validated by the study that made the model.
void serial_init(nb::handle self, nb::handle base, nb::handle target, bool validated) {
    set_field(self, "base", base);
    set_field(self, "target", target);
    set_field(self, "validated", validated ? Py_True : Py_False);
}

double serial_call(nb::handle self, nb::handle params) {
    return evaluate(py::attr(self, "base"), py::attr(self, "target"), params,
                    py::truth(py::attr(self, "validated")));
}

nb::object build_model(nb::handle base, nb::handle target) { return py::module_attr("_SerialModel")(base, target); }

// The recorder of a dry run: notes a copy of every sample and answers 0.0.
void recorder_init(nb::handle self) { set_field(self, "points", nb::list()); }

double recorder_call(nb::handle self, nb::handle params) {
    nb::object copy = py::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), params.ptr()));
    py::checked_status(PyList_Append(py::attr(self, "points").ptr(), copy.ptr()));
    return 0.0;
}

// The sample's (name, value) pairs sorted by name, as a tuple.
nb::object eval_key(nb::handle params) {
    nb::object items = py::checked(PyMapping_Items(params.ptr()));
    py::checked_status(PyList_Sort(items.ptr()));
    return py::checked(PyList_AsTuple(items.ptr()));
}

// {'kv_scale': 0.9, 'rp': 2e-05}: the sample's entries in its order, each
// value as the shortest text that reads back as the same float.
nb::object sample_text(nb::handle params) {
    nb::object items = py::checked(PyMapping_Items(params.ptr()));
    nb::list parts;
    nb::str entry("'{}': {!r}");
    for (nb::handle item : items)
        parts.append(py::attr(entry, "format")(py::item(item, 0), nb::float_(py::float_of(py::item(item, 1)))));
    return nb::str("{{{}}}").attr("format")(nb::str(", ").attr("join")(parts));
}

// The replay model: answers each sample from the cache of pooled results.
void cache_init(nb::handle self, nb::handle values) { set_field(self, "_values", values); }

nb::object cache_call(nb::handle self, nb::handle params) {
    nb::object key = eval_key(params);
    nb::object values = py::attr(self, "_values");
    if (PyDict_Check(values.ptr())) {
        PyObject* v = PyDict_GetItemWithError(values.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    } else {
        PyObject* v = PyObject_GetItem(values.ptr(), key.ptr());
        if (v) return nb::steal(v);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
    nb::object msg = nb::str("Parallel replay cache miss for params {}; the parallel evaluation plan diverged from "
                             "the serial one.")
                         .attr("format")(sample_text(params));
    py::raise_key(msg);
}

// ------------------------------------------------------------------ one target

nb::object make_engine(nb::handle method, nb::handle model, nb::handle bounds, nb::handle count,
                       nb::handle n_trajectories, nb::handle seed) {
    if (py::is_word(method, "morris"))
        return py::module_attr("MorrisSensitivity")(model, bounds, nb::arg("n_trajectories") = n_trajectories,
                                                nb::arg("seed") = seed);
    return py::module_attr("SobolSensitivity")(model, bounds, nb::arg("n_samples") = count, nb::arg("seed") = seed);
}

nb::object sample_count(nb::handle n_samples) {
    return n_samples.is_none() ? nb::object(nb::int_(kDefaultSobolSamples)) : nb::borrow(n_samples);
}

double clamp01(double x) {
    if (std::isnan(x)) return x;
    return std::min(std::max(x, 0.0), 1.0);
}

nb::object analyze_target(nb::handle model, nb::handle parameters, nb::handle bounds, nb::handle method,
                          nb::handle n_samples, nb::handle n_trajectories, nb::handle seed, nb::handle target) {
    nb::dict meta;
    meta["parameters"] = py::checked(PySequence_List(parameters.ptr()));
    nb::dict bounds_meta;
    nb::object items = py::checked(PyMapping_Items(bounds.ptr()));
    for (nb::handle item : items) {
        auto [lo, hi] = py::unpack_pair(py::item(item, 1));
        nb::list pair;
        pair.append(lo);
        pair.append(hi);
        bounds_meta[py::item(item, 0)] = pair;
    }
    meta["bounds"] = bounds_meta;

    if (py::is_word(method, "morris")) {
        nb::object res = make_engine(method, model, bounds, nb::none(), n_trajectories, seed).attr("analyze")();
        nb::list rankings;
        for (nb::handle entry : py::attr(res, "rankings")) {
            auto [name, importance] = py::unpack_pair(entry);
            rankings.append(nb::make_tuple(name, importance));
        }
        nb::object mu_star = py::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                                             py::attr(res, "mu_star").ptr()));
        nb::object sigma = py::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                                           py::attr(res, "sigma").ptr()));
        nb::object n_eval = py::int_of(py::attr(res, "n_evaluations"));
        meta["n_trajectories"] = n_trajectories;
        meta["seed"] = seed;
        return nb::borrow(g_result)(target, "morris", rankings, nb::arg("mu_star") = mu_star,
                                    nb::arg("sigma") = sigma, nb::arg("n_evaluations") = n_eval,
                                    nb::arg("metadata") = meta);
    }

    nb::object count = sample_count(n_samples);
    nb::object res = make_engine(method, model, bounds, count, n_trajectories, seed).attr("analyze")();
    // Means clamped to [0, 1] (NaN stays NaN), half-widths as given.
    auto clamped = [](nb::handle indices) {
        nb::dict out;
        nb::object pairs = py::checked(PyMapping_Items(indices.ptr()));
        for (nb::handle item : pairs) {
            nb::object pair = py::item(item, 1);
            const double mean = clamp01(py::float_of(py::item(pair, 0)));
            const double half = py::float_of(py::item(pair, 1));
            out[py::item(item, 0)] = nb::make_tuple(mean, half);
        }
        return out;
    };
    nb::dict S1 = clamped(py::attr(res, "S1"));
    nb::dict ST = clamped(py::attr(res, "ST"));
    nb::object n_eval = py::int_of(py::attr(res, "n_evaluations"));

    // Ranked by the clamped total-effect mean, largest first; the sort is
    // stable (equal means keep the engine's order) and puts NaN last.
    std::vector<std::pair<nb::object, double>> entries;
    for (auto item : ST) entries.emplace_back(nb::borrow(item.first), py::float_of(py::item(item.second, 0)));
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        if (std::isnan(b.second)) return !std::isnan(a.second);
        return a.second > b.second;
    });
    nb::list rankings;
    for (const auto& e : entries) rankings.append(nb::make_tuple(e.first, e.second));
    meta["n_samples"] = count;
    meta["seed"] = seed;
    return nb::borrow(g_result)(target, "sobol", rankings, nb::arg("S1") = S1, nb::arg("ST") = ST,
                                nb::arg("n_evaluations") = n_eval, nb::arg("metadata") = meta);
}

// ------------------------------------------------------------------ parallel replay

nb::object collect_evaluation_points(nb::handle bounds, nb::handle method, nb::handle n_samples,
                                     nb::handle n_trajectories, nb::handle seed) {
    nb::object recorder = py::module_attr("_RecordingModel")();
    make_engine(method, recorder, bounds, n_samples, n_trajectories, seed).attr("analyze")();
    return py::attr(recorder, "points");
}

// The worker of the pool: one evaluation from the job's three parts.
nb::object worker_evaluate(nb::tuple args) {
    if (args.size() != 3)
        py::raise_type("_worker_evaluate() takes 3 arguments (base_dict, target, params); " +
                       std::to_string(args.size()) + " given");
    nb::object inp = py::module_attr("LyophilizationInput").attr("model_validate")(args[0]);
    return nb::float_(evaluate(inp, args[1], args[2], true));
}

// The replay model of one target: the plan evaluated in the call's pool, its
// results cached by sample.
nb::object pooled_model(nb::handle base_config, nb::handle target, nb::handle bounds, nb::handle method,
                        nb::handle n_samples, nb::handle n_trajectories, nb::handle seed, py::Pool& pool) {
    nb::object plan = collect_evaluation_points(bounds, method, sample_count(n_samples), n_trajectories, seed);
    nb::object base_dict = py::attr(base_config, "model_dump")(nb::arg("mode") = "json");
    std::vector<nb::object> jobs;
    nb::object samples = py::checked(PySequence_List(plan.ptr()));
    for (nb::handle sample : samples) jobs.push_back(nb::make_tuple(base_dict, target, sample));
    nb::list results = pool.map(py::module_attr("_worker_evaluate"), jobs);
    nb::dict cache;
    for (std::size_t i = 0; i < jobs.size(); ++i) cache[eval_key(samples[i])] = results[i];
    return py::module_attr("_CacheModel")(cache);
}

// ------------------------------------------------------------------ the study

// n_trajectories as the checks read it: a real number compared with 1 as
// given (2.5 passes, 0.5 fails).
void check_trajectories(nb::handle n) {
    if (!py::is_real(n)) py::raise_type("n_trajectories must be an integer, not " + py::kind_of(n));
    if (py::checked_status(PyObject_RichCompareBool(n.ptr(), nb::int_(1).ptr(), Py_LT)) == 1)
        py::raise_fmt(PyExc_ValueError, "n_trajectories must be >= 1; got {}.", n);
}

// The process-model runs per target stay within kMaxRuns.
void check_runs(const char* name, long long count, long long per, std::size_t k) {
    const long long most = kMaxRuns / per;
    if (count > most)
        py::raise_value(std::string(name) + " must be at most " + std::to_string(most) + " for " + std::to_string(k) +
                        " parameter(s) (a study is limited to " + std::to_string(kMaxRuns) +
                        " process-model runs per target); got " + std::to_string(count) + ".");
}

nb::list lyo_sensitivity(nb::handle base_config, nb::handle targets_h, nb::handle parameters_h, nb::handle method,
                         nb::handle n_samples, nb::handle n_trajectories, nb::handle seed_h, nb::handle parallel_h) {
    // 1. method
    if (!is_one_of(method, kMethods, 2))
        py::raise_fmt(PyExc_ValueError, "Unknown method '{}'; supported: {}.", method,
                      sorted_names(kMethods, plain));
    // 2. targets
    const std::vector<nb::object> targets = names_of(targets_h, "targets");
    std::vector<nb::object> bad;
    for (const nb::object& t : targets)
        if (!is_one_of(t, kTargets, 3)) bad.push_back(t);
    if (!bad.empty())
        py::raise_fmt(PyExc_ValueError, "Unknown target(s) {}. Supported: {}.", quoted_list(bad),
                      sorted_names(kTargets, plain));
    // 3. parameters
    const std::vector<nb::object> parameters = names_of(parameters_h, "parameters");
    for (const nb::object& p : parameters) {
        bool known = false;
        for (const Param& q : kParams) known = known || py::is_word(p, q.name);
        if (!known) bad.push_back(p);
    }
    if (!bad.empty())
        py::raise_fmt(PyExc_ValueError, "Unknown parameter(s) {}. Supported: {}.", quoted_list(bad),
                      sorted_names(kParams, param_name));
    // 4.
    if (parameters.empty()) py::raise_value("parameters must be non-empty.");
    // 5.
    check_trajectories(n_trajectories);
    // 6.
    const long long parallel = py::to_int(parallel_h, "parallel");
    if (parallel < 0) py::raise_value("parallel must be >= 0; got " + std::to_string(parallel) + ".");

    // The bounds map: each name once, at its first position.
    nb::dict bounds;
    for (const nb::object& p : parameters)
        for (const Param& q : kParams)
            if (py::is_word(p, q.name) && !bounds.contains(q.name)) bounds[q.name] = nb::make_tuple(q.lo, q.hi);
    const std::size_t k = bounds.size();

    // Sizes a study can mean.
    const bool morris = py::is_word(method, "morris");
    if (morris) check_runs("n_trajectories", py::to_int(n_trajectories, "n_trajectories"), k + 1, k);
    else check_runs("n_samples", n_samples.is_none() ? kDefaultSobolSamples : py::to_int(n_samples, "n_samples"),
                    k + 2, k);
    if (parallel > kMaxWorkers)
        py::raise_value("parallel must be at most " + std::to_string(kMaxWorkers) + " worker processes; got " +
                        std::to_string(parallel) + ".");
    if (py::checked_status(PyObject_IsInstance(base_config.ptr(), py::module_attr("LyophilizationInput").ptr())) != 1)
        py::raise_type("base_config must be a LyophilizationInput, not " + py::kind_of(base_config));
    // validated once here: a record changed without validation fails alike serially and pooled
    const nb::object base = py::revalidated(base_config, "base_config");

    // One seed for the whole call: drawn here when none is given, so that a
    // dry run and its replay ask for the same samples.
    nb::object seed = nb::borrow(seed_h);
    if (seed.is_none()) seed = py::attr(py::import_attr("numpy.random", "SeedSequence")(), "entropy");

    // The names as passed (repeats kept), read once above.
    nb::list parameter_list;
    for (const nb::object& p : parameters) parameter_list.append(p);
    nb::object passed = nb::tuple(parameter_list);

    // One pool for every target of the call: its workers start once.
    py::Pool pool(parallel);
    nb::list out;
    for (const nb::object& target : targets) {
        velanor::check_interrupt();
        nb::object model = parallel == 0 ? py::module_attr("_SerialModel")(base, target, nb::arg("validated") = true)
                                         : pooled_model(base, target, bounds, method, n_samples,
                                                        n_trajectories, seed, pool);
        nb::object result = analyze_target(model, passed, bounds, method, n_samples, n_trajectories, seed, target);
        if (parallel > 0) nb::cast<nb::dict>(py::attr(result, "metadata"))["parallel"] = nb::int_(parallel);
        out.append(result);
    }
    return out;
}

// ------------------------------------------------------------------ result map

// Each value read from a field is named by its place in the record
// ("mu_star['rp']", "rankings[0]") when it cannot be read as the record holds it.
nb::object rounded(nb::handle v, const std::string& name) {
    return nb::float_(py::round_to(py::float_of(v, name), 6));
}

// The items of the map field `name` (a field set to anything without items()
// is refused naming it).
nb::object map_items(nb::handle map, const char* name) { return py::member(map, "items", name)(); }

std::string entry_name(const char* field, nb::handle key) { return py::fmt("{}[{!r}]", field, key); }

nb::object rounded_map(nb::handle map, const char* name) {
    if (map.is_none()) return nb::none();
    nb::dict out;
    for (nb::handle item : py::iterate(map_items(map, name), name))
        out[py::item(item, 0)] = rounded(py::item(item, 1), entry_name(name, py::item(item, 0)));
    return out;
}

nb::object rounded_pairs(nb::handle map, const char* name) {
    if (map.is_none()) return nb::none();
    nb::dict out;
    for (nb::handle item : py::iterate(map_items(map, name), name)) {
        const std::string entry = entry_name(name, py::item(item, 0));
        nb::object pair = py::item(item, 1);
        const auto mean_width = py::unpack_pair(pair, entry);
        nb::list l;
        l.append(rounded(mean_width.first, entry + "[0]"));
        l.append(rounded(mean_width.second, entry + "[1]"));
        out[py::item(item, 0)] = l;
    }
    return out;
}

nb::dict result_to_dict(nb::handle self) {
    nb::dict d;
    d["target"] = py::attr(self, "target");
    d["method"] = py::attr(self, "method");
    nb::list ranking;
    std::size_t i = 0;
    for (nb::handle entry : py::iterate(py::attr(self, "rankings"), "rankings")) {
        const std::string place = "rankings[" + std::to_string(i++) + "]";
        const auto pair = py::unpack_pair(entry, place);
        nb::dict r;
        r["parameter"] = pair.first;
        r["importance"] = rounded(pair.second, place + "[1]");
        ranking.append(r);
    }
    d["ranking"] = ranking;
    d["mu_star"] = rounded_map(py::attr(self, "mu_star"), "mu_star");
    d["sigma"] = rounded_map(py::attr(self, "sigma"), "sigma");
    d["S1"] = rounded_pairs(py::attr(self, "S1"), "S1");
    d["ST"] = rounded_pairs(py::attr(self, "ST"), "ST");
    d["n_evaluations"] = py::attr(self, "n_evaluations");
    d["metadata"] = py::attr(self, "metadata");
    return d;
}

nb::object dict_type() { return nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)); }

}  // namespace

VELANOR_NATIVE_MODULE(sensitivity, m) {
    py::init_module(m);
    m.doc() = "Morris and Sobol sensitivity of freeze-drying process targets to process parameters, serial or\n"
              "with the evaluations spread over worker processes.";
    m.attr("__all__") = nb::make_tuple("LyoSensitivityResult", "lyo_sensitivity");

    // Collaborators, read from these attributes at each use.
    m.attr("LyophilizationInput") = py::import_attr("velanor.config.pharma_schemas", "LyophilizationInput");
    m.attr("FreezeRecipe") = py::import_attr("velanor.config.pharma_schemas", "FreezeRecipe");
    m.attr("LyophilizationModel") = py::import_attr("velanor.suites.pharma.lyophilization.models",
                                                    "LyophilizationModel");
    m.attr("MorrisSensitivity") = py::import_attr("velanor.analysis.sensitivity", "MorrisSensitivity");
    m.attr("SobolSensitivity") = py::import_attr("velanor.analysis.sensitivity", "SobolSensitivity");

    // Module constants.
    nb::list names;
    nb::dict default_bounds;
    for (const Param& p : kParams) {
        names.append(p.name);
        default_bounds[p.name] = nb::make_tuple(p.lo, p.hi);
    }
    m.attr("_DEFAULT_PARAMETERS") = nb::tuple(names);
    m.attr("_DEFAULT_PARAM_BOUNDS") = default_bounds;
    nb::set targets, methods;
    for (const char* t : kTargets) targets.add(nb::str(t));
    for (const char* w : kMethods) methods.add(nb::str(w));
    m.attr("_VALID_TARGETS") = targets;
    m.attr("_VALID_METHODS") = methods;

    // ---------------------------------------------------------------- result record
    nb::dict ns;
    ns["to_dict"] = py::declared_method(
        "LyoSensitivityResult",
        "def to_dict(self) -> dict[str, typing.Any]",
        &result_to_dict,
        "The result as a JSON-ready map: target, method, ranking (a list of maps with\n"
        "'parameter' and 'importance'), mu_star, sigma, S1 and ST (each pair as a list\n"
        "[mean, half-width]), every number rounded to 6 decimal places; n_evaluations and\n"
        "metadata as stored (metadata is the record's own map).  Units as in the record.");
    g_result =
        py::make_record(m, "LyoSensitivityResult",
                        {py::required("target", "str"), py::required("method", "str"),
                         py::required("rankings", "list[tuple[str, float]]"),
                         py::with_default("mu_star", nb::none(), "dict[str, float] | None"),
                         py::with_default("sigma", nb::none(), "dict[str, float] | None"),
                         py::with_default("S1", nb::none(), "dict[str, tuple[float, float]] | None"),
                         py::with_default("ST", nb::none(), "dict[str, tuple[float, float]] | None"),
                         py::with_default("n_evaluations", nb::int_(0), "int"),
                         py::with_factory("metadata", dict_type(), "dict[str, typing.Any]")},
                        ns,
                        "Sensitivity of one process target.\n\n"
                        "target: 'cycle_time' (s), 'max_T_product' (°C) or 'collapse_probability' (0 or 1 per run).\n"
                        "method: 'morris' or 'sobol'.\n"
                        "rankings: (parameter, importance) pairs, most important first: Morris mu_star (target\n"
                        "unit per whole parameter range) or the Sobol total index clamped to [0, 1].\n"
                        "mu_star, sigma: Morris mean absolute elementary effect and standard deviation of the\n"
                        "effects (target unit per whole parameter range), or None.\n"
                        "S1, ST: Sobol first-order and total indices as (mean clamped to [0, 1], 95 % half-width),\n"
                        "dimensionless, or None.\n"
                        "n_evaluations: model evaluations the engine made.\n"
                        "metadata: parameters (as passed), bounds (name -> [lower, upper] in the parameter's unit),\n"
                        "n_trajectories (Morris) or n_samples (Sobol), seed (the one used: drawn when none was\n"
                        "given), and parallel (worker count) when the study ran in worker processes.")
            .release()
            .ptr();

    // ---------------------------------------------------------------- private models
    nb::dict serial;
    serial["__init__"] = py::declared_method(
        "_SerialModel",
        "def __init__(self, base: velanor.config.pharma_schemas.LyophilizationInput, target: str, "
        "validated: bool = False) -> None",
        &serial_init,
        "validated: base was validated by the study that makes the model (its runs do not validate\n"
        "their copies again).");
    serial["__call__"] = py::declared_method(
        "_SerialModel",
        "def __call__(self, params: dict[str, float]) -> float",
        &serial_call,
        "One coarse process-model run of the sample applied to base; the target's value.");
    py::make_class(m, "_SerialModel", serial, "The serial model of one base input and target.");

    nb::dict recorder;
    recorder["__init__"] = py::declared_method(
        "_RecordingModel",
        "def __init__(self) -> None",
        &recorder_init);
    recorder["__call__"] = py::declared_method(
        "_RecordingModel",
        "def __call__(self, params: dict[str, float]) -> float",
        &recorder_call,
        "Appends a copy of the sample to points and returns 0.0.");
    py::make_class(m, "_RecordingModel", recorder, "The recorder of a dry run: points lists every sample asked for.");

    nb::dict cache;
    cache["__init__"] = py::declared_method(
        "_CacheModel",
        "def __init__(self, values: dict[tuple, float]) -> None",
        &cache_init);
    cache["__call__"] = py::declared_method(
        "_CacheModel",
        "def __call__(self, params: dict[str, float]) -> float",
        &cache_call,
        "The cached value of the sample (KeyError when the plan never held it).");
    py::make_class(m, "_CacheModel", cache, "The replay model: answers every sample from the pooled results.");

    // ---------------------------------------------------------------- private functions
    const std::string apply_doc =
        "A deep copy of base with " + std::to_string(kCoarseNodes) + " nodes, dt_max " + py::repr(kCoarseDtMax) +
        " s and the sample applied, each parameter\nas lyo_sensitivity varies it (ranges):" + param_ranges() +
        ".\nT_shelf holds from 0 to " + py::repr(kShelfHoldMin) + " min; for nucleation_T a recipe cooling at " +
        py::repr(kRecipeCoolRate) + " °C/min is made\nwhen the input has none.";
    py::def(m,
            "def _apply_parameters(base: velanor.config.pharma_schemas.LyophilizationInput, params: collections.abc.Mapping[str, float]) "
            "-> velanor.config.pharma_schemas.LyophilizationInput",
            &apply_parameters, apply_doc.c_str());
    py::def(m,
            "def _target_value(result: velanor.config.pharma_schemas.LyophilizationResult, target: str) -> float",
            &target_value,
            "The target's number of one run: total cycle time (s), peak product temperature (°C), or 1.0/0.0\n"
            "for collapse risk.");
    py::def(m,
            "def _build_model(base: velanor.config.pharma_schemas.LyophilizationInput, target: str) -> _SerialModel",
            &build_model,
            "The serial model of base and target.");
    py::def(m,
            "def _analyze_target(model: collections.abc.Callable[[dict[str, float]], float], "
            "parameters: tuple[str, ...], bounds: dict[str, tuple[float, float]], method: str, "
            "n_samples: int | None, n_trajectories: int, seed: int | None, target: str) "
            "-> LyoSensitivityResult",
            &analyze_target,
            "Runs the engine of method on model and packs its result for target.");
    py::def(m,
            "def _eval_key(params: collections.abc.Mapping[str, float]) -> tuple[tuple[str, float], ...]",
            &eval_key,
            "The sample's (name, value) pairs sorted by name.");
    py::def(m,
            "def _collect_evaluation_points(bounds: dict[str, tuple[float, float]], method: str, "
            "n_samples: int, n_trajectories: int, seed: int | None) -> list[dict[str, float]]",
            &collect_evaluation_points,
            "The samples the engine asks for, in order (a dry run against a recorder).");
    py::def_worker<&worker_evaluate>(m, "_worker_evaluate",
                                     "_worker_evaluate(base_dict, target, params) -> float\n\n"
                                     "One evaluation in a worker process: the input rebuilt from its JSON-mode map,\n"
                                     "the sample applied, one process-model run, the target's number.");

    // ---------------------------------------------------------------- the study
    const std::string study_line =
        "def lyo_sensitivity(base_config: LyophilizationInput, targets: tuple[str, ...] = ('cycle_time',), "
        "parameters: tuple[str, ...] = " + name_tuple() + ", "
        "method: str = 'morris', n_samples: int | None = None, n_trajectories: int = 10, "
        "seed: int | None = None, parallel: int = 0) -> list[LyoSensitivityResult]";
    const std::string study_doc =
        "Ranks the parameters by their influence on each target, one LyoSensitivityResult per target.\n\n"
        "targets: 'cycle_time' (total cycle time, s), 'max_T_product' (peak product temperature, °C),\n"
        "'collapse_probability' (collapse risk of a run, 1.0 or 0.0).\n"
        "parameters, with their ranges:" + param_ranges() + ".\n"
        "Each evaluation is one process-model run of a deep copy of base_config at " + std::to_string(kCoarseNodes) +
        " nodes and\ndt_max " + py::repr(kCoarseDtMax) + " s with the sample applied; base_config is never changed.\n"
            "method 'morris': n_trajectories trajectories (k + 1 runs each); 'sobol': n_samples base samples\n"
            "of a scrambled Sobol' sequence (a power of two, None: 32; k + 2 runs each).  A study is limited\n"
            "to 1,000,000 runs per target.\n"
            "seed: handed to the engines; None draws one (numpy.random.SeedSequence().entropy) for the whole\n"
            "call, recorded in each result's metadata['seed'].\n"
            "parallel: 0 runs serially; n > 0 evaluates each target's plan in a pool of up to n worker\n"
            "processes (at most 1024) and gives the serial result, with metadata['parallel'] = n.  One\n"
            "pool serves every target of the call; the runs go to the workers in blocks, and their\n"
            "warnings are issued here in run order, as the serial study issues them.  No pool is started\n"
            "where it cannot help: with n = 1, on a machine with one processor, or when the runs are too\n"
            "short to pay for starting one (the first run is made and timed here); no more workers than\n"
            "processors or runs.  base_config is validated anew first.  Scripts that use it guard their\n"
            "entry point with\n"
            "if __name__ == '__main__': (spawn and forkserver pools re-import the main module).";
    py::def(m, study_line.c_str(), &lyo_sensitivity, study_doc.c_str());
}
