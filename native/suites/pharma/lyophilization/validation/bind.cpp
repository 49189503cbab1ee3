// velanor.suites.pharma.lyophilization.validation: the reference validation
// cases of the single-vial process model.
//
// Two literature cases (a 5 % sucrose and a mannitol formulation), each an
// input record and a map of acceptance values; check_case runs the model on a
// case and applies four checks: the primary-drying time lies in the
// literature band, the product (front) temperature stays below the collapse
// limit during primary drying, the sublimation front never moves back, and a
// higher shelf heat-transfer coefficient shortens primary drying.
// run_validation_case runs a case by its name for the command line.
//
// The process model is read from this module's attribute LyophilizationModel
// at every run.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

// These names serve twice: as the formulation_name of the record and as the word
// run_validation_case looks for. Its error text and the docstrings spell them out again, so a
// rename has to reach those too.
const char* const kSucrose = "orbek_2002_sucrose";
const char* const kMannitol = "tasseni_2008_mannitol";
// Keys of the reference map. make_case writes them and the checks read them back, so a map that a
// caller builds for check_case needs the same three.
const char* const kTimeMin = "primary_drying_time_h_min";
const char* const kTimeMax = "primary_drying_time_h_max";
const char* const kTempMax = "max_product_temperature_C";
// A step back of the front up to this much (m) still counts as advancing.
constexpr double kFrontTolerance = 1e-12;
// The faster run of the self-consistency check: h_shelf times this.
constexpr double kFasterShelf = 1.5;

// Bound once at import, kept for the life of the process.
PyObject* g_report = nullptr;  // ValidationReport


// ------------------------------------------------------------------ the cases

struct Case {
    const char* name;
    // All three in °C and passed on to the input record; no check reads them from here.
    double eutectic, Tg_prime, collapse;
    // make_case turns each row into one tuple of the shelf profile. The array holds exactly three
    // rows, so a case with fewer would get extra (0, 0) points.
    double shelf[3][2];  // (min, °C)
    double h_shelf;      // W/(m² K)
    double band_min, band_max;  // h
    // Goes into the reference map, while collapse goes into the record. Both cases give the two
    // the same value, but changing one does not change the other.
    double limit;               // °C
};

// Values follow the field order of Case. sucrose_case and mannitol_case pick their rows by
// position, so a new case belongs at the end.
const Case kCases[] = {
    {kSucrose, -21.0, -32.0, -32.0, {{0.0, -40.0}, {600.0, -20.0}, {1200.0, 20.0}}, 30.0, 6.0, 16.0, -32.0},
    {kMannitol, -1.5, -30.0, -2.0, {{0.0, -35.0}, {600.0, -10.0}, {1200.0, 20.0}}, 25.0, 4.0, 12.0, -2.0},
};

// Builds a new record and a new map at each call, so a caller may change what it gets without
// touching kCases or a later call.
nb::object make_case(const Case& c) {
    nb::list shelf;
    for (const auto& p : c.shelf) shelf.append(nb::make_tuple(p[0], p[1]));
    nb::list pressure;
    // A single point at time 0: both cases are given the same chamber pressure of 10 Pa.
    pressure.append(nb::make_tuple(0.0, 10.0));
    nb::object inp = py::module_attr("LyophilizationInput")(
        nb::arg("formulation_name") = c.name, nb::arg("solids_concentration") = 0.05,
        nb::arg("eutectic_temperature") = c.eutectic, nb::arg("Tg_prime") = c.Tg_prime,
        nb::arg("collapse_temperature") = c.collapse, nb::arg("shelf_temperature_profile") = shelf,
        nb::arg("chamber_pressure_profile") = pressure, nb::arg("kv_mode") = "constant",
        nb::arg("h_shelf") = c.h_shelf);
    nb::dict ref;
    ref[kTimeMin] = c.band_min;
    ref[kTimeMax] = c.band_max;
    ref[kTempMax] = c.limit;
    // The order, record first and map second, is relied on by run_validation_case, which takes the
    // items by position.
    return nb::make_tuple(inp, ref);
}

nb::object sucrose_case() { return make_case(kCases[0]); }
nb::object mannitol_case() { return make_case(kCases[1]); }

// ------------------------------------------------------------------ arguments

void require_map(nb::handle h, const char* name) {
    // Plain dicts and their subclasses pass here, without the import and the slower abstract-class
    // test below.
    if (PyDict_Check(h.ptr())) return;
    static py::Lazy mapping_cache("collections.abc", "Mapping");
    PyObject* mapping = mapping_cache.ptr();
    if (py::checked_status(PyObject_IsInstance(h.ptr(), mapping)) != 1)
        py::raise_type(std::string(name) + " must be a map, not " + py::kind_of(h));
}

// The class is looked up on the module at each call, so a record is tested against whatever
// LyophilizationInput the module holds then, the same one make_case builds from.
void require_input(nb::handle inp) {
    if (py::checked_status(PyObject_IsInstance(inp.ptr(), py::module_attr("LyophilizationInput").ptr())) != 1)
        py::raise_type("inp must be a LyophilizationInput, not " + py::kind_of(inp));
    py::revalidated(inp, "inp");  // a record changed without validation is refused before any run
}

// Compares as Python does, so the reference may hold ints or other Python numbers and not just
// floats. A NaN on either side gives false, which makes the check fail.
bool less_equal(nb::handle a, nb::handle b) {
    return py::checked_status(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE)) == 1;
}

bool less(nb::handle a, nb::handle b) {
    return py::checked_status(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT)) == 1;
}

// Builds a new model for each run, so the baseline and the faster run of check_case do not share a
// model object.
nb::object run_model(nb::handle inp) { return py::module_attr("LyophilizationModel")(inp).attr("run")(); }

// ------------------------------------------------------------------ checks

// Index of the grid time nearest to t (the earliest on a tie); a NaN
// difference wins, as numpy's argmin lets it.
std::size_t nearest_index(const double* time, std::size_t n, double t) {
    // Needs n of at least 1, because time[0] is read unconditionally; check_product_temperature
    // refuses an empty grid first.
    std::size_t best = 0;
    double best_d = std::abs(time[0] - t);
    if (std::isnan(best_d)) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const double d = std::abs(time[i] - t);
        if (std::isnan(d)) return i;
        // Strictly less, so that the earlier point stays on a tie: for times 0, 60, 120 and t = 90
        // the distances are 90, 30, 30 and the result is index 1.
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

// Largest of the first n values; NaN when any of them is NaN.
double peak(const double* v, std::size_t n) {
    // Reads v[0] before the loop, so n must be at least 1; the caller passes an index plus one.
    double m = v[0];
    for (std::size_t i = 0; i < n; ++i) {
        // A NaN is never greater than m, so without this test it would be skipped and the
        // temperature check could pass on a broken series. Returned as the peak, it fails that
        // check.
        if (std::isnan(v[i])) return v[i];
        if (v[i] > m) m = v[i];
    }
    return m;
}

// True when no value falls below its predecessor by more than tol.
bool advances(const double* x, std::size_t n, double tol) {
    // The condition is written as a negated >=, so a NaN step counts as a failure. With a
    // tolerance of 1e-12 a step of -5e-13 passes and one of -2e-12 does not. A series of zero or
    // one value has no step and passes.
    for (std::size_t i = 1; i < n; ++i)
        if (!(x[i] - x[i - 1] >= -tol)) return false;
    return true;
}

nb::dict check_primary_time(nb::handle result, nb::handle ref) {
    require_map(ref, "ref");
    // The model gives the time in seconds, the band is in hours: 36000 s becomes 10 h.
    const double t_h = py::float_of(py::attr(result, "primary_drying_end_time"),
            "result.primary_drying_end_time") / 3600.0;
    nb::object lo = py::get_item(ref, nb::str(kTimeMin));
    nb::object hi = py::get_item(ref, nb::str(kTimeMax));
    // The band test uses this unrounded time, not the rounded figure reported as value_h. A run of
    // 16.004 h shows as 16.0 and still fails a band that ends at 16.
    const nb::object t = nb::float_(t_h);
    nb::dict out;
    out["test"] = "Primary drying time in literature band";
    out["value_h"] = py::round_to(t_h, 2);
    nb::list band;
    band.append(lo);
    band.append(hi);
    out["band_h"] = band;
    out["passed"] = less_equal(lo, t) && less_equal(t, hi);
    return out;
}

nb::dict check_product_temperature(nb::handle result, nb::handle ref) {
    require_map(ref, "ref");
    const py::ArrayView time = py::as_array(py::attr(result, "time"), "result.time");
    const py::ArrayView T = py::as_array(py::attr(result, "T_front"), "result.T_front");
    // The helpers walk the data as flat series by one index, so the shape is settled before any
    // size is compared.
    if (time.ndim != 1 || T.ndim != 1) py::raise_value("result.time and result.T_front must be 1-D series.");
    if (time.size == 0) py::raise_value("result.time is empty: the run has no time grid.");
    // The index found in the time grid is used on T_front, so equal lengths are what keep that
    // read inside the array.
    if (T.size != time.size)
        py::raise_value("result.T_front has " + std::to_string(T.size) + " values but result.time has " +
                        std::to_string(time.size) + ".");
    const double t_end = py::float_of(py::attr(result, "primary_drying_end_time"), "result.primary_drying_end_time");
    // primary_drying_end_time is compared directly with the grid, so both must be in the same
    // unit. An end time between two grid points takes the nearer one, which may lie just after the
    // end.
    const std::size_t idx = nearest_index(time.data, time.size, t_end);
    // The count is idx + 1 so that the nearest point itself is included. Later samples are left
    // out, since the limit applies to primary drying only and the shelf keeps warming afterwards.
    const double T_max = peak(T.data, idx + 1);
    nb::object limit = py::get_item(ref, nb::str(kTempMax));
    nb::dict out;
    out["test"] = "Max product temperature below collapse";
    out["value_C"] = py::round_to(T_max, 2);
    out["limit_C"] = limit;
    // Strict and on the unrounded peak: against a limit of -32, a peak of exactly -32 fails, while
    // -32.004 passes although value_C shows -32.0.
    out["passed"] = less(nb::float_(T_max), limit);
    return out;
}

// Needs no reference map, because the front is compared only with itself, over the whole run and
// not just primary drying.
nb::dict check_front(nb::handle result) {
    const py::ArrayView X = py::as_array(py::attr(result, "X_front"), "result.X_front");
    if (X.ndim != 1) py::raise_value("result.X_front must be a 1-D series.");
    nb::dict out;
    out["test"] = "Sublimation front advances monotonically";
    out["passed"] = advances(X.data, X.size, kFrontTolerance);
    return out;
}

nb::object check_case(nb::handle inp, nb::handle reference) {
    // Both arguments are checked before the first run, so a wrong kind of argument costs no model
    // time. A missing key shows only later, when a check reads it.
    require_input(inp);
    require_map(reference, "reference");
    // One baseline run feeds the first three checks and the metadata; only the fourth check needs
    // a second run.
    nb::object base = run_model(inp);
    nb::dict c1 = check_primary_time(base, reference);
    nb::dict c2 = check_product_temperature(base, reference);
    nb::dict c3 = check_front(base);

    // Read again from the run because the first check hands back only a rounded figure in hours.
    const double t_base = py::float_of(py::attr(base, "primary_drying_end_time"), "base.primary_drying_end_time");
    // A deep copy, so that the new h_shelf and anything the second run does to nested values stay
    // out of the caller's record.
    nb::object fast_inp = py::attr(inp, "model_copy")(nb::arg("deep") = true);
    // The factor is applied to the original value: 30 becomes 45 for the sucrose case and 25
    // becomes 37.5 for the mannitol case.
    fast_inp.attr("h_shelf") = kFasterShelf * py::float_of(py::attr(inp, "h_shelf"), "inp.h_shelf");
    nb::object fast = run_model(fast_inp);
    const double t_fast = py::float_of(py::attr(fast, "primary_drying_end_time"), "fast.primary_drying_end_time");
    nb::dict c4;
    c4["test"] = "Self-consistency: higher h_shelf shortens primary drying";
    c4["base_h"] = py::round_to(t_base / 3600.0, 2);
    c4["fast_h"] = py::round_to(t_fast / 3600.0, 2);
    // Compares the unrounded seconds, so base_h and fast_h can show the same figure and the check
    // still pass. Equal times fail, and so does a NaN.
    c4["passed"] = t_fast < t_base;

    nb::list results;
    bool all_pass = true;
    // This order is the order of the report's results. A failed check does not end the loop, so
    // the report lists all four maps either way.
    for (nb::dict c : {c1, c2, c3, c4}) {
        results.append(c);
        all_pass = all_pass && py::truth(c["passed"]);
    }
    nb::dict meta;
    meta["case"] = py::attr(inp, "formulation_name");
    meta["baseline_primary_time_h"] = py::round_to(t_base / 3600.0, 3);
    // This is the model's own maximum, not the peak worked out by check_product_temperature, so it
    // need not equal that check's value_C.
    meta["baseline_max_T_product_C"] = py::round_to(py::float_of(py::attr(base, "max_product_temperature"),
            "base.max_product_temperature"), 3);
    meta["baseline_total_cycle_h"] = py::round_to(py::float_of(py::attr(base, "total_cycle_time"),
            "base.total_cycle_time") / 3600.0, 3);
    // g_report is set while the module is imported, before this can be called. Borrowing takes a
    // reference of its own and leaves the permanent one in place.
    return nb::borrow(g_report)(nb::arg("all_pass") = all_pass, nb::arg("results") = results,
                                nb::arg("metadata") = meta);
}

nb::dict run_validation_case(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) py::raise_type("case must be a str, not " + py::kind_of(name));
    // The loop runs on after a match, which is harmless as the case names differ and at most one
    // row fits.
    const Case* chosen = nullptr;
    for (const Case& c : kCases)
        if (py::is_word(name, c.name)) chosen = &c;
    if (!chosen)
        py::raise_fmt(PyExc_ValueError,
                      "Unknown lyophilization validation case '{}'. Expected: orbek_2002_sucrose, "
                      "tasseni_2008_mannitol.",
                      name);
    // Held in a local so that the record and the map stay alive while check_case runs on them.
    nb::object made = make_case(*chosen);
    nb::object report = check_case(py::item(made, 0), py::item(made, 1));
    // Spreads the report into a plain dict, with the name the caller gave placed in front.
    nb::dict out;
    out["case"] = name;
    out["all_pass"] = py::attr(report, "all_pass");
    out["results"] = py::attr(report, "results");
    out["metadata"] = py::attr(report, "metadata");
    return out;
}

// Borrowed because the built-in dict type is not ours to release; it serves as the factory for the
// metadata field.
nb::object dict_type() { return nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)); }

}  // namespace

VELANOR_NATIVE_MODULE(validation, m) {
    py::init_module(m);
    m.doc() = "Reference validation cases of the single-vial freeze-drying process model: a 5 % sucrose and a "
              "mannitol formulation, each checked for its primary-drying time, peak product temperature, "
              "front monotony and shelf heat-transfer self-consistency.";
    m.attr("__all__") = nb::make_tuple("orbek_2002_sucrose_case", "tasseni_2008_mannitol_case", "check_case",
                                       "run_validation_case", "ValidationReport");

    // make_case, require_input and run_model look these two up on the module by name, so the
    // attribute names must stay as they are.
    m.attr("LyophilizationInput") = py::import_attr("velanor.config.pharma_schemas", "LyophilizationInput");
    m.attr("LyophilizationModel") = py::import_attr("velanor.suites.pharma.lyophilization.models", "LyophilizationModel");
    // Same order as the rows of kCases.
    m.attr("_CASE_NAMES") = nb::make_tuple(kSucrose, kMannitol);

    // The reference is released into g_report and never given back, so the class outlives even a
    // deletion of the module's attribute.
    g_report = py::make_record(
                   m, "ValidationReport",
                   {py::required("all_pass", "bool"), py::required("results", "list[dict[str, typing.Any]]"),
                    py::with_factory("metadata", dict_type(), "dict[str, typing.Any]")},
                   nb::dict(),
                   "Result of running a validation case.\n\n"
                   "all_pass: True when every check passed.\n"
                   "results: one map per check, in order: 'test' (its title), its figures and 'passed':\n"
                   "  value_h (primary-drying time, h, 2 decimals) and band_h ([min, max] h);\n"
                   "  value_C (peak front temperature during primary drying, °C, 2 decimals) and limit_C (°C);\n"
                   "  (front monotony: 'passed' alone);\n"
                   "  base_h and fast_h (primary-drying time at h_shelf and 1.5 h_shelf, h, 2 decimals).\n"
                   "metadata: case (the formulation name), baseline_primary_time_h (h), "
                   "baseline_max_T_product_C (°C),\nbaseline_total_cycle_h (h), each to 3 decimals.")
                   .release()
                   .ptr();

// Shared ending of the two case docstrings, joined to each by literal concatenation and undefined
// again right after its last use.
#define VELANOR_CASE_DOC                                                                                     \
    "A new (input record, reference map) pair: the LyophilizationInput of the case (nine fields set, the\n" \
    "rest defaulted) and the map primary_drying_time_h_min, primary_drying_time_h_max (the accepted\n"     \
    "primary-drying band, h, ends included) and max_product_temperature_C (the limit the peak front\n"    \
    "temperature must stay strictly below, °C)."
    py::def(m,
            "def orbek_2002_sucrose_case() -> tuple[velanor.config.pharma_schemas.LyophilizationInput, "
            "dict[str, float]]",
            &sucrose_case,
            "The 5 % sucrose case (h_shelf 30 W/(m²·K), 10 Pa; band 6 .. 16 h, limit -32 °C).\n\n" VELANOR_CASE_DOC);
    py::def(m,
            "def tasseni_2008_mannitol_case() -> tuple[velanor.config.pharma_schemas.LyophilizationInput, "
            "dict[str, float]]",
            &mannitol_case,
            "The mannitol case (h_shelf 25 W/(m²·K), 10 Pa; band 4 .. 12 h, limit -2 °C).\n\n" VELANOR_CASE_DOC);
#undef VELANOR_CASE_DOC
    py::def(m,
            "def check_case(inp: velanor.config.pharma_schemas.LyophilizationInput, "
            "reference: collections.abc.Mapping[str, float]) -> ValidationReport",
            &check_case,
            "Runs the process model on inp (only read) and on a deep copy with 1.5 times its h_shelf, and\n"
            "checks: primary-drying time (h) within [primary_drying_time_h_min, primary_drying_time_h_max];\n"
            "the peak front temperature (°C) up to the grid point nearest the end of primary drying strictly\n"
            "below max_product_temperature_C; the front (m) never stepping back by more than 1e-12 m; the\n"
            "faster run ending primary drying strictly earlier.  A missing reference key is a KeyError.");
    py::def(m,
            "def run_validation_case(case: str) -> dict[str, typing.Any]",
            &run_validation_case,
            "Runs the case named 'orbek_2002_sucrose' or 'tasseni_2008_mannitol' through check_case and\n"
            "returns {'case', 'all_pass', 'results', 'metadata'} (units as in ValidationReport).");
    // This check and the next can be called directly on a finished result without running the
    // model, which is why each tests its reference map itself instead of relying on check_case.
    py::def(m,
            "def _check_primary_time(result: velanor.config.pharma_schemas.LyophilizationResult, "
            "ref: collections.abc.Mapping[str, float]) -> dict[str, typing.Any]",
            &check_primary_time,
            "The primary-drying time check (h) of a run against a reference map.");
    py::def(m,
            "def _check_product_temperature(result: velanor.config.pharma_schemas.LyophilizationResult, "
            "ref: collections.abc.Mapping[str, float]) -> dict[str, typing.Any]",
            &check_product_temperature,
            "The peak front-temperature check (°C) of a run against a reference map.");
}
