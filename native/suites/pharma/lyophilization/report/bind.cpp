// velanor.suites.pharma.lyophilization.report: the electronic batch record of
// a freeze-drying run.
//
// build_batch_report takes a single-vial LyophilizationResult or a batch's
// BatchResult (told apart by type), optionally the input record and the map
// forms of a design-space scan, a calibration and an energy balance, and
// writes the record: Markdown as a UTF-8 file, or an HTML form handed to the
// template component velanor.compliance.report_template.ReportTemplate, which
// writes the PDF.  The record carries a UTC time stamp, a batch id and the
// first 16 hex digits of the SHA-256 of the input record's JSON text (of the
// result's metadata as JSON when no input record is given).
//
// The row builders (_process_params, _safety_status, _endpoint_table,
// _electronic_record) say what the record holds; _render_markdown and
// _render_html lay the rows out.  Values without a number format are written
// in one plain text form (texts as they are, floats as their shortest
// round-trip text, maps and lists in brackets with texts quoted).  User text
// never breaks the layout: a Markdown table cell has "|" escaped and line
// breaks turned into blanks, every other Markdown line has its line breaks
// turned into blanks, and the HTML form escapes everything it inserts.  The
// layout itself (escaping, tables, time stamps) is in text.cpp.
#include <nanobind/nanobind.h>

#include <array>
#include <cmath>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"
#include "velanor/files.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/numeric.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace rp = velanor::report;

namespace {

const char* const kModelName = "Velanor R7 lyophilization";
const char* const kTemplateModule = "velanor.compliance.report_template";
const char* const kTemplateId = "fda_113";
// The safety checks of the process model, in the order of the record's rows.
constexpr std::array<const char*, 4> kChecks = {"collapse", "meltback", "condenser_overload", "choked_flow"};
// The temperature-envelope plot written beside a Markdown batch record:
// 8 x 4.5 in at 100 dpi, 800 x 450 pixels.
const char* const kPlotName = "batch_temperature_envelope.png";
constexpr double kPlotWidthIn = 8.0;
constexpr double kPlotHeightIn = 4.5;
constexpr int kPlotDpi = 100;
const char* const kPlotLine = "- Reference plot: `batch_temperature_envelope.png`";
// Where the energy map names no currency, its cost is taken as priced by the
// package's energy balance, whose price table names this one.
const char* const kEnergyModule = "velanor.suites.pharma.lyophilization.energy";
// Deepest nesting of maps and lists written out (a map that holds itself
// would otherwise recurse without end).
constexpr int kMaxDepth = 100;

// Bound once at import, kept for the life of the process.
PyObject* g_batch_result = nullptr;  // batch.BatchResult
PyObject* g_mapping = nullptr;       // collections.abc.Mapping
PyObject* g_ndarray = nullptr;
PyObject* g_np_bool = nullptr;
PyObject* g_np_integer = nullptr;
PyObject* g_np_floating = nullptr;
PyObject* g_path = nullptr;  // pathlib.Path
PyObject* g_dumps = nullptr;  // json.dumps
PyObject* g_sha256 = nullptr;  // hashlib.sha256
PyObject* g_default = nullptr;  // this module's _default

using Row = std::vector<nb::object>;

bool is_instance(nb::handle obj, PyObject* cls) { return py::checked_status(PyObject_IsInstance(obj.ptr(), cls)) == 1; }

bool is_map(nb::handle h) { return PyDict_Check(h.ptr()) || is_instance(h, g_mapping); }

bool is_batch(nb::handle result) { return is_instance(result, g_batch_result); }

nb::str text_of(const std::string& s) { return nb::str(s.data(), s.size()); }

// ------------------------------------------------------------------ argument kinds

void require_map_or_none(nb::handle h, const char* name) {
    if (!h.is_none() && !is_map(h)) py::raise_type(std::string(name) + " must be a map or None, not " + py::kind_of(h));
}

// A text argument, written into the record as UTF-8: another kind is a
// TypeError, text with a lone surrogate a UnicodeEncodeError, both naming it.
void require_text(nb::handle h, const char* name) { (void)py::text(h, name); }

// A list or tuple (a sequence of known length that nothing can extend while
// it is read); `what` names it in the error.
void require_sequence(nb::handle h, const std::string& what) {
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr()))
        py::raise_type(what + " must be a list or tuple, not " + py::kind_of(h));
}

// ------------------------------------------------------------------ plain text form

std::string digits(nb::handle integer) {
    return py::str(py::checked(PyLong_Type.tp_repr(integer.ptr())));
}

void plain_into(std::string& out, nb::handle v, bool quoted, int depth);

void plain_items(std::string& out, nb::handle seq, const char* open, const char* close, bool one_tuple, int depth) {
    const nb::object items = py::checked(PySequence_Tuple(seq.ptr()));  // a snapshot
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    out += open;
    for (Py_ssize_t i = 0; i < n; ++i) {
        velanor::check_interrupt();
        if (i) out += ", ";
        plain_into(out, PyTuple_GET_ITEM(items.ptr(), i), true, depth + 1);
    }
    if (one_tuple && n == 1) out += ",";
    out += close;
}

void plain_into(std::string& out, nb::handle v, bool quoted, int depth) {
    PyObject* o = v.ptr();
    if (PyUnicode_Check(o)) {
        if (quoted) out += '\'';
        out += py::str(v);
        if (quoted) out += '\'';
        return;
    }
    if (o == Py_None) {
        out += "None";
        return;
    }
    if (PyBool_Check(o)) {
        out += o == Py_True ? "True" : "False";
        return;
    }
    if (PyFloat_Check(o)) {
        out += py::repr(PyFloat_AS_DOUBLE(o));
        return;
    }
    if (PyLong_Check(o)) {
        out += digits(v);
        return;
    }
    if (is_instance(v, g_np_bool)) {
        out += py::truth(v) ? "True" : "False";
        return;
    }
    if (is_instance(v, g_np_floating)) {
        out += py::repr(py::float_of(v));
        return;
    }
    if (is_instance(v, g_np_integer)) {
        out += digits(py::checked(PyNumber_Index(o)));
        return;
    }
    const bool container = PyList_Check(o) || PyTuple_Check(o) || is_map(v) || is_instance(v, g_ndarray);
    if (container && depth >= kMaxDepth)
        py::raise_value("a value of the record is nested more than " + std::to_string(kMaxDepth) +
                        " maps or lists deep (does a map or list hold itself?)");
    if (is_instance(v, g_ndarray)) {
        plain_into(out, py::attr(v, "tolist")(), quoted, depth + 1);
        return;
    }
    if (is_map(v)) {
        const nb::object items = py::checked(PyMapping_Items(o));
        const Py_ssize_t n = py::length(items);
        out += "{";
        for (Py_ssize_t i = 0; i < n; ++i) {
            velanor::check_interrupt();
            const nb::object kv = py::item(items, i);
            if (i) out += ", ";
            plain_into(out, py::item(kv, 0), true, depth + 1);
            out += ": ";
            plain_into(out, py::item(kv, 1), true, depth + 1);
        }
        out += "}";
        return;
    }
    if (PyList_Check(o)) return plain_items(out, v, "[", "]", false, depth);
    if (PyTuple_Check(o)) return plain_items(out, v, "(", ")", true, depth);
    out += py::str(v);
}

// The plain text form of a value (a text as it is).
std::string plain(nb::handle v) {
    std::string out;
    plain_into(out, v, false, 0);
    return out;
}

// The quoted form (a text in single quotes), for naming map entries in messages.
std::string quoted(nb::handle v) {
    std::string out;
    plain_into(out, v, true, 0);
    return out;
}

// ------------------------------------------------------------------ numbers

// Positional text with exactly n decimals, correctly rounded (ties to even),
// "-" kept on a negative value that rounds to zero; nan, inf, -inf as such.
std::string fixed(double x, int n) {
    char* s = PyOS_double_to_string(x, 'f', n, 0, nullptr);
    if (!s) throw nb::python_error();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

double real_value(nb::handle v, const std::string& what) {
    if (!py::is_real(v)) py::raise_type(what + " must be a real number, not " + py::kind_of(v));
    return py::to_float(v, what.c_str());
}

double real_attr(nb::handle obj, const char* owner, const char* field) {
    return real_value(py::attr(obj, field), std::string(owner) + "." + field);
}

// ------------------------------------------------------------------ maps

// The entry `key` of a map, or nothing when the key is not in it.
std::optional<nb::object> entry(nb::handle map, const char* key) {
    nb::str k(key);
    if (py::checked_status(PySequence_Contains(map.ptr(), k.ptr())) != 1) return std::nullopt;
    return py::get_item(map, k);
}

// The plain text form of an entry, or `missing` when the key is absent.
std::string entry_text(nb::handle map, const char* key, const char* missing) {
    const auto v = entry(map, key);
    return v ? plain(*v) : std::string(missing);
}

nb::object metadata_of(nb::handle result, const std::string& what) {
    nb::object meta = py::attr(result, "metadata");
    if (!is_map(meta)) py::raise_type(what + ".metadata must be a map, not " + py::kind_of(meta));
    return meta;
}

// The largest value of an end-time map (s), as Python's max() picks it.
// An end time (s) in hours with 2 decimals, or "not reached" for a stage that
// did not finish (an end of 0 or less; a stage the run reports unfinished):
// the time a run stopped at is not the end of a stage.
std::string end_hours(double t, bool finished = true) {
    return finished && t > 0.0 ? fixed(t / 3600.0, 2) : std::string("not reached");
}

// Whether a run reports its secondary drying finished (a run that does not
// say counts as finished).
bool secondary_finished(nb::handle run) {
    nb::object meta = py::attr(run, "metadata");
    if (!is_map(meta)) return true;
    return py::truth(py::attr(meta, "get")("secondary_drying_complete", true));
}

double latest(nb::handle result, const char* field) {
    const std::string what = std::string("result.") + field;
    nb::object map = py::attr(result, field);
    if (!is_map(map)) py::raise_type(what + " must be a map of zone name to time, not " + py::kind_of(map));
    const nb::object values = py::checked(PyMapping_Values(map.ptr()));
    const Py_ssize_t n = py::length(values);
    if (n == 0) py::raise_value(what + " is empty: the batch has no zone end time to report.");
    double out = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double t = real_value(py::item(values, i), what + " value");
        out = i == 0 ? t : velanor::py_max(out, t);
    }
    return out;
}

// ------------------------------------------------------------------ results

// The zone results of a batch, a list or tuple.
nb::object zone_results(nb::handle result) {
    nb::object per_zone = py::attr(result, "per_zone");
    require_sequence(per_zone, "result.per_zone");
    return per_zone;
}

// Whether zone i's run (per_zone, in zone order) finished its secondary
// drying; a batch without per-zone runs counts as finished.
bool zone_secondary_finished(nb::handle result, Py_ssize_t i) {
    nb::object per_zone = py::attr(result, "per_zone");
    if (!PyList_Check(per_zone.ptr()) && !PyTuple_Check(per_zone.ptr())) return true;
    if (i >= py::length(per_zone)) return true;
    return secondary_finished(py::item(per_zone, i));
}

// Whether every zone finished its primary drying (primary) or its whole
// drying (secondary).
bool all_zones_finished(nb::handle result, bool primary) {
    nb::object ends = py::attr(result, "primary_end_distribution");
    if (!is_map(ends)) return true;
    const nb::object values = py::checked(PyMapping_Values(ends.ptr()));
    const Py_ssize_t n = py::length(values);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object v = py::item(values, i);
        if (!py::is_real(v) || !(py::to_float(v, "end") > 0.0)) return false;
        if (!primary && !zone_secondary_finished(result, i)) return false;
    }
    return true;
}

// The last value of a result's residual moisture (kg/kg).
double final_moisture(nb::handle result, const std::string& what) {
    const py::ArrayView m = py::as_array(py::attr(result, "residual_moisture_profile"),
            "result.residual_moisture_profile");
    if (m.ndim != 1)
        py::raise_value(what + ".residual_moisture_profile must be a 1-D series; got " + std::to_string(m.ndim) +
                        " dimensions.");
    if (m.size == 0) py::raise_value(what + ".residual_moisture_profile is empty: there is no final moisture to report.");
    return m[m.size - 1];
}

// A violation count as int() gives it (a fractional value truncated toward
// zero); a count that is no number is refused naming it.
nb::object count_of(nb::handle v, const std::string& what) {
    if (PyLong_CheckExact(v.ptr())) return nb::borrow(v);
    if (PyFloat_Check(v.ptr()) || is_instance(v, g_np_floating)) {
        const double d = py::float_of(v);
        if (!std::isfinite(d)) py::raise_fmt(PyExc_ValueError, "{} must be a finite count; got {}.", what, d);
    }
    try {
        return py::int_of(v);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError)) py::raise_type(what + " must be a count (a number), not " + py::kind_of(v));
        if (e.matches(PyExc_ValueError)) py::raise_fmt(PyExc_ValueError, "{} must be a count; got {!r}.", what, v);
        throw;
    }
}

// The violation counts of one single-vial result, in the order of kChecks;
// a missing summary or name counts 0.
std::array<nb::object, 4> summary_counts(nb::handle result, const std::string& what) {
    std::array<nb::object, 4> counts;
    for (auto& c : counts) c = nb::int_(0);
    const nb::object meta = metadata_of(result, what);
    const auto summary = entry(meta, "primary_safety_summary");
    if (!summary) return counts;
    const std::string where = what + ".metadata['primary_safety_summary']";
    if (!is_map(*summary)) py::raise_type(where + " must be a map, not " + py::kind_of(*summary));
    for (std::size_t i = 0; i < kChecks.size(); ++i)
        if (const auto v = entry(*summary, kChecks[i])) counts[i] = count_of(*v, where + "['" + kChecks[i] + "']");
    return counts;
}

// ------------------------------------------------------------------ row builders

Row label_row(const char* label, nb::object value) { return {nb::str(label), std::move(value)}; }
Row label_row(const char* label, const std::string& value) { return {nb::str(label), text_of(value)}; }

// The eutectic row: the temperature, or, for a formulation that has no
// eutectic of its own (an input record whose formulation_eutectic is None:
// its eutectic_temperature is the record default, which serves only as the
// meltback limit), "none" with that limit.
std::string eutectic_text(nb::handle input) {
    const std::string limit = fixed(real_attr(input, "input_data", "eutectic_temperature"), 1);
    PyObject* own = PyObject_GetAttrString(input.ptr(), "formulation_eutectic");
    if (!own) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return limit;
    }
    if (nb::steal(own).is_none()) return "none (meltback limit " + limit + ": the record default, not the formulation's)";
    return limit;
}

std::vector<Row> process_params(nb::handle result, nb::handle input) {
    std::vector<Row> rows;
    if (!input.is_none()) {
        rows.push_back(label_row("Formulation", py::attr(input, "formulation_name")));
        rows.push_back(label_row("Vial inner diameter (mm)",
                                 fixed(real_attr(input, "input_data", "vial_inner_diameter") * 1000.0, 1)));
        const nb::object fill = py::attr(input, "fill_height");
        rows.push_back(label_row(
            "Fill height (mm)", fill.is_none() ? std::string("n/a")
                                               : fixed(real_value(fill, "input_data.fill_height") * 1000.0, 2)));
        rows.push_back(label_row("Collapse temperature (°C)",
                                 fixed(real_attr(input, "input_data", "collapse_temperature"), 1)));
        rows.push_back(label_row("Eutectic temperature (°C)", eutectic_text(input)));
        const nb::object profile = py::attr(input, "chamber_pressure_profile");
        const Py_ssize_t points = PyObject_Length(profile.ptr());
        if (points < 0) py::raise_naming("input_data.chamber_pressure_profile");
        if (points == 0)
            py::raise_value("input_data.chamber_pressure_profile is empty: there is no chamber pressure set-point to report.");
        const double p = real_value(py::item(py::item(profile, 0), 1), "input_data.chamber_pressure_profile[0][1]");
        rows.push_back(label_row("Chamber pressure setpoint (Pa)", fixed(p, 1)));
        rows.push_back(label_row("Chamber mode", plain(py::attr(input, "chamber_mode"))));
        rows.push_back(label_row("Condenser temperature (°C)",
                                 fixed(real_attr(input, "input_data", "condenser_temperature"), 1)));
    } else {
        rows.push_back(label_row("Formulation", entry_text(metadata_of(result, "result"), "formulation", "")));
    }
    if (is_batch(result)) {
        rows.push_back(label_row("Batch size (vials)", entry_text(metadata_of(result, "result"), "n_total_vials", "")));
        rows.push_back(label_row("Primary drying end (h)", end_hours(latest(result, "primary_end_distribution"),
                                                                     all_zones_finished(result, true))));
        rows.push_back(label_row("Secondary drying end (h)", end_hours(latest(result, "secondary_end_distribution"),
                                                                       all_zones_finished(result, false))));
        rows.push_back(label_row("Batch P95 max product temperature (°C)",
                                 fixed(real_attr(result, "result", "batch_max_T_p95"), 2)));
    } else {
        const double primary = real_attr(result, "result", "primary_drying_end_time");
        rows.push_back(label_row("Primary drying end (h)", end_hours(primary)));
        rows.push_back(label_row("Secondary drying end (h)",
                                 end_hours(real_attr(result, "result", "secondary_drying_end_time"),
                                           primary > 0.0 && secondary_finished(result))));
        rows.push_back(
            label_row("Total cycle time (h)", fixed(real_attr(result, "result", "total_cycle_time") / 3600.0, 2)));
        rows.push_back(label_row("Max product temperature (°C)",
                                 fixed(real_attr(result, "result", "max_product_temperature"), 2)));
    }
    return rows;
}

// One row per safety check: (name, "PASS" or "FAIL", count).  A batch sums
// each check's count over its zone results and fails the collapse and
// meltback rows whenever its own flag is set, whatever the counts.
std::vector<Row> safety_status(nb::handle result) {
    std::array<nb::object, 4> counts;
    std::array<bool, 4> flagged = {false, false, false, false};
    if (is_batch(result)) {
        for (auto& c : counts) c = nb::int_(0);
        const nb::object per_zone = zone_results(result);
        const Py_ssize_t n = py::length(per_zone);
        for (Py_ssize_t z = 0; z < n; ++z) {
            velanor::check_interrupt();
            const auto zone = summary_counts(py::item(per_zone, z), "result.per_zone[" + std::to_string(z) + "]");
            for (std::size_t i = 0; i < counts.size(); ++i)
                counts[i] = py::checked(PyNumber_Add(counts[i].ptr(), zone[i].ptr()));
        }
        flagged[0] = py::truth(py::attr(result, "batch_collapse_risk"));
        flagged[1] = py::truth(py::attr(result, "batch_meltback_risk"));
    } else {
        counts = summary_counts(result, "result");
    }
    const nb::object zero = nb::int_(0);
    std::vector<Row> rows;
    for (std::size_t i = 0; i < kChecks.size(); ++i) {
        const bool clean = py::checked_status(PyObject_RichCompareBool(counts[i].ptr(), zero.ptr(), Py_EQ)) == 1;
        rows.push_back({nb::str(kChecks[i]), nb::str(clean && !flagged[i] ? "PASS" : "FAIL"), text_of(digits(counts[i]))});
    }
    return rows;
}

std::vector<Row> endpoint_table(nb::handle result) {
    std::vector<Row> rows;
    if (!is_batch(result)) {
        const double primary = real_attr(result, "result", "primary_drying_end_time");
        rows.push_back({nb::str("single-vial"), text_of(end_hours(primary)),
                        text_of(end_hours(real_attr(result, "result", "secondary_drying_end_time"),
                                          primary > 0.0 && secondary_finished(result)))});
        return rows;
    }
    const nb::object names = py::attr(result, "zone_names");
    require_sequence(names, "result.zone_names");
    const nb::object primary = py::attr(result, "primary_end_distribution");
    const nb::object secondary = py::attr(result, "secondary_end_distribution");
    const Py_ssize_t n = py::length(names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        velanor::check_interrupt();
        nb::object name = py::item(names, i);
        const double tp = real_value(py::get_item(primary, name), "result.primary_end_distribution value");
        const double ts = real_value(py::get_item(secondary, name), "result.secondary_end_distribution value");
        const bool dry = tp > 0.0 && zone_secondary_finished(result, i);
        rows.push_back({name, text_of(end_hours(tp)), text_of(end_hours(ts, dry))});
    }
    return rows;
}

std::vector<Row> electronic_record(nb::handle batch_id, nb::handle timestamp, nb::handle params_hash,
                                   nb::handle result, nb::handle op, nb::handle signoff) {
    require_text(batch_id, "batch_id");
    require_text(timestamp, "timestamp");
    require_text(params_hash, "params_hash");
    require_text(op, "operator");
    require_text(signoff, "signoff");
    double T = 0.0, M = 0.0;
    if (is_batch(result)) {
        T = real_attr(result, "result", "batch_max_T_p95");
        const nb::object per_zone = zone_results(result);
        if (py::length(per_zone) == 0) py::raise_value("result.per_zone is empty: there is no zone result to report.");
        M = final_moisture(py::item(per_zone, 0), "result.per_zone[0]");
    } else {
        T = real_attr(result, "result", "max_product_temperature");
        M = final_moisture(result, "result");
    }
    std::vector<Row> rows;
    rows.push_back(label_row("batch_id", nb::borrow(batch_id)));
    rows.push_back(label_row("timestamp", nb::borrow(timestamp)));
    rows.push_back(label_row("cycle_parameters_hash", nb::borrow(params_hash)));
    rows.push_back(label_row("product_temperatures", "max P95 " + fixed(T, 2) + " °C"));
    rows.push_back(label_row("residuals", "final residual moisture " + fixed(M, 4) + " kg/kg"));
    rows.push_back(label_row("operator", nb::borrow(op)));
    rows.push_back(label_row("signoff", nb::borrow(signoff)));
    return rows;
}

nb::list rows_to_python(const std::vector<Row>& rows) {
    nb::list out;
    for (const Row& r : rows) {
        nb::object t = py::checked(PyTuple_New(static_cast<Py_ssize_t>(r.size())));
        for (std::size_t i = 0; i < r.size(); ++i) PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), r[i].inc_ref().ptr());
        out.append(t);
    }
    return out;
}

// The rows in plain text form, for the layouts.
std::vector<rp::Cells> cells_of(const std::vector<Row>& rows) {
    std::vector<rp::Cells> out;
    out.reserve(rows.size());
    for (const Row& r : rows) {
        rp::Cells c;
        for (const nb::object& v : r) c.push_back(plain(v));
        out.push_back(std::move(c));
    }
    return out;
}

// ------------------------------------------------------------------ hash and JSON

nb::object default_value(nb::handle o) {
    if (is_instance(o, g_np_bool)) return nb::bool_(py::truth(o));
    if (is_instance(o, g_np_integer)) return py::checked(PyNumber_Index(o.ptr()));
    if (is_instance(o, g_np_floating)) return nb::float_(py::float_of(o));
    if (is_instance(o, g_ndarray)) return py::attr(o, "tolist")();
    return text_of(plain(o));
}

nb::object json_dumps(nb::handle obj) {
    return nb::borrow(g_dumps)(obj, nb::arg("ensure_ascii") = false, nb::arg("default") = nb::handle(g_default));
}

std::string cycle_parameters_hash(nb::handle input, nb::handle result) {
    std::string text;
    if (!input.is_none()) {
        // an object that is no record, or a record whose text does not serialise (a field set to a lone
        // surrogate after construction), is refused naming input_data
        nb::object dump = py::member(input, "model_dump_json", "input_data");
        PyObject* json = PyObject_CallNoArgs(dump.ptr());
        if (!json) py::raise_naming("input_data");
        text = py::text(nb::steal(json), "input_data.model_dump_json()");
    } else
        text = py::str(json_dumps(py::attr(result, "metadata")));
    const nb::object digest = nb::borrow(g_sha256)(nb::bytes(text.data(), text.size())).attr("hexdigest")();
    return py::str(digest).substr(0, 16);
}

// ------------------------------------------------------------------ renderers

struct Texts {
    std::string batch_id, timestamp, params_hash;
};

// The argument checks shared by both renderers, in parameter order.
Texts check_render_args(nb::handle safezone, nb::handle calibration, nb::handle energy, nb::handle batch_id,
                        nb::handle timestamp, nb::handle params_hash, nb::handle op, nb::handle signoff) {
    require_map_or_none(safezone, "safezone");
    require_map_or_none(calibration, "calibration");
    require_map_or_none(energy, "energy");
    require_text(batch_id, "batch_id");
    require_text(timestamp, "timestamp");
    require_text(params_hash, "params_hash");
    require_text(op, "operator");
    require_text(signoff, "signoff");
    return {py::str(batch_id), py::str(timestamp), py::str(params_hash)};
}

// A map entry of the calibration's channel or reference maps, itself a map.
nb::object inner_map(nb::handle value, const std::string& what) {
    if (!is_map(value)) py::raise_type(what + " must be a map, not " + py::kind_of(value));
    return nb::borrow(value);
}

// (name, value) pairs of a map, in its order.
std::vector<std::pair<nb::object, nb::object>> map_items(nb::handle map, const std::string& what) {
    if (!is_map(map)) py::raise_type(what + " must be a map, not " + py::kind_of(map));
    const nb::object items = py::checked(PyMapping_Items(map.ptr()));
    std::vector<std::pair<nb::object, nb::object>> out;
    const Py_ssize_t n = py::length(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const nb::object kv = py::item(items, i);
        out.emplace_back(py::item(kv, 0), py::item(kv, 1));
    }
    return out;
}

// The first present entry of `keys`, in plain text form, or "—".
std::string first_entry(nb::handle map, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (const auto v = entry(map, k)) return plain(*v);
    return "—";
}

void calibration_lines(std::vector<std::string>& lines, nb::handle cal) {
    lines.push_back("## 6. Calibration summary");
    lines.push_back("- Best parameters: `" + rp::one_line(entry_text(cal, "best_params", "{}")) + "`");
    lines.push_back("- R² (T): " + rp::one_line(entry_text(cal, "r2_T", "n/a")) +
                    " | R² (m_dot): " + rp::one_line(entry_text(cal, "r2_m", "n/a")));
    if (const auto se = entry(cal, "stderr"); se && py::truth(*se))
        lines.push_back("- Std err: `" + rp::one_line(plain(*se)) + "`");
    if (const auto ch = entry(cal, "channels"); ch && py::truth(*ch)) {
        std::vector<rp::Cells> rows;
        for (const auto& [name, value] : map_items(*ch, "calibration['channels']")) {
            velanor::check_interrupt();
            const nb::object m = inner_map(value, "calibration['channels'][" + quoted(name) + "]");
            rows.push_back({plain(name), entry_text(m, "rmse", "n/a"), entry_text(m, "mae", "n/a"),
                            entry_text(m, "r2", "—")});
        }
        lines.push_back(rp::md_table({"Channel", "RMSE", "MAE", "R²"}, rows));
    }
    if (const auto ref = entry(cal, "reference_comparison"); ref && py::truth(*ref)) {
        lines.push_back("- Reference comparison (excipient table):");
        for (const auto& [name, value] : map_items(*ref, "calibration['reference_comparison']")) {
            velanor::check_interrupt();
            const nb::object m = inner_map(value, "calibration['reference_comparison'][" + quoted(name) + "]");
            const std::string est = first_entry(m, {"estimated_W_m2K", "estimated_m", "reference_C"});
            const std::string refv = first_entry(m, {"reference_W_m2K", "reference_m", "reference_C"});
            lines.push_back(rp::one_line("  - " + plain(name) + ": est=" + est + " ref=" + refv +
                                         " Δ=" + entry_text(m, "delta", "—") + " (" + entry_text(m, "source", "") +
                                         ")"));
        }
    }
    lines.push_back("");
}

// ------------------------------------------------------------------ energy figures
//
// The energy balance rests on estimated equipment figures (refrigeration
// efficiency, pump power, tariff) good to a few percent, so its energies and
// CO2 mass are written with three significant digits (whole units kept:
// 1234.5 kWh is 1234, rounded as Python's format rounds the exact binary
// value, a tie to the even digit) and its cost in the currency of its price
// table with three significant digits and at least whole cents.  An entry
// that is not a number is written in its plain text form.

bool is_number(nb::handle v) { return !PyBool_Check(v.ptr()) && py::is_real(v); }

// x with `sig` significant digits and at least `min_decimals` decimals.
std::string significant(double x, int sig, int min_decimals) {
    if (!std::isfinite(x)) return py::repr(x);
    if (x == 0.0) return fixed(0.0, std::max(min_decimals, 1));
    // the exponent of the value as rounded to `sig` digits (9.996 -> 10.0)
    char* g = PyOS_double_to_string(x, 'e', sig - 1, 0, nullptr);
    if (!g) throw nb::python_error();
    const double rounded = PyOS_string_to_double(g, nullptr, nullptr);
    PyMem_Free(g);
    if (rounded == -1.0 && PyErr_Occurred()) throw nb::python_error();
    const int e = static_cast<int>(std::floor(std::log10(std::fabs(rounded))));
    return fixed(x, std::max(min_decimals, sig - 1 - e));
}

// An energy map entry as the record writes it: a number with three
// significant digits, anything else in plain text form, "n/a" when missing.
std::string energy_figure(nb::handle energy, const char* key) {
    const auto v = entry(energy, key);
    if (!v) return "n/a";
    if (!is_number(*v)) return rp::one_line(plain(*v));
    return significant(py::to_float(*v, key), 3, 0);
}

// The currency of the energy map's cost: its "currency" entry, else that of
// the package's price table.
std::string currency_of(nb::handle energy) {
    if (const auto c = entry(energy, "currency")) return rp::one_line(plain(*c));
    return py::text(py::import_attr(kEnergyModule, "_CURRENCY"), "energy._CURRENCY");
}

// "4.38 EUR" (the cost with its currency), or the entry's plain text form.
std::string cost_figure(nb::handle energy) {
    const auto v = entry(energy, "cost_per_batch");
    if (!v) return "n/a";
    if (!is_number(*v)) return rp::one_line(plain(*v));
    return significant(py::to_float(*v, "cost_per_batch"), 3, 2) + " " + currency_of(energy);
}

void energy_lines(std::vector<std::string>& lines, nb::handle energy) {
    struct Line {
        const char *open, *key, *close;
    };
    static const Line kLines[] = {
        {"- Total energy: **", "E_total_kWh", " kWh**"},
        {"  - Shelf heating: ", "E_shelf_heating_kWh", " kWh"},
        {"  - Shelf cooling: ", "E_shelf_cooling_kWh", " kWh"},
        {"  - Vacuum pump: ", "E_vacuum_pump_kWh", " kWh"},
        {"  - Condenser: ", "E_condenser_kWh", " kWh"},
    };
    lines.push_back("## 7. Energy & cost");
    for (const Line& l : kLines) lines.push_back(std::string(l.open) + energy_figure(energy, l.key) + l.close);
    lines.push_back("- Cost per batch: **" + cost_figure(energy) + "**");
    lines.push_back("- CO2: " + energy_figure(energy, "co2_kg") + " kg");
    lines.push_back("");
}

std::string render_markdown(nb::handle result, nb::handle input, nb::handle safezone, nb::handle calibration,
                            nb::handle energy, nb::handle batch_id, nb::handle timestamp, nb::handle params_hash,
                            nb::handle op, nb::handle signoff) {
    const Texts t = check_render_args(safezone, calibration, energy, batch_id, timestamp, params_hash, op, signoff);
    const bool batch = is_batch(result);
    std::vector<std::string> lines;
    lines.push_back("# Lyophilization Batch Record — " + rp::one_line(t.batch_id));
    lines.push_back("");
    lines.push_back("**Generated**: " + rp::one_line(t.timestamp) + "  ");
    lines.push_back(std::string("**Model**: ") + kModelName + "  ");
    lines.push_back("");

    lines.push_back("## 1. Process parameters");
    lines.push_back(rp::md_table({"Parameter", "Value"}, cells_of(process_params(result, input))));
    lines.push_back("");

    lines.push_back("## 2. Safety status");
    lines.push_back(rp::md_table({"Constraint", "Status", "Count"}, cells_of(safety_status(result))));
    lines.push_back("");

    lines.push_back("## 3. Batch temperature envelope");
    if (batch) {
        lines.push_back("- Batch P95 max product temperature: **" +
                        fixed(real_attr(result, "result", "batch_max_T_p95"), 2) + " °C**");
        const nb::object span = py::get_item(metadata_of(result, "result"), nb::str("primary_end_span_h"));
        lines.push_back("- Primary-end span: **" +
                        fixed(real_value(span, "result.metadata['primary_end_span_h']"), 2) + " h**");
        lines.push_back(kPlotLine);
    } else {
        lines.push_back("- Max product temperature: **" +
                        fixed(real_attr(result, "result", "max_product_temperature"), 2) + " °C**");
    }
    lines.push_back("");

    lines.push_back("## 4. P95 / endpoint distribution");
    lines.push_back(rp::md_table({"Zone", "Primary end (h)", "Secondary end (h)"}, cells_of(endpoint_table(result))));
    lines.push_back("");

    if (!safezone.is_none()) {
        lines.push_back("## 5. Design space");
        lines.push_back("- Feasible fraction: **" + rp::one_line(entry_text(safezone, "feasible_fraction", "n/a")) + "**");
        Py_ssize_t points = 0;
        if (const auto b = entry(safezone, "collapse_boundary")) {
            points = PyObject_Length(b->ptr());
            if (points < 0) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
                PyErr_Clear();
                py::raise_type("safezone['collapse_boundary'] must be a list of points, not " + py::kind_of(*b));
            }
        }
        lines.push_back("- Collapse boundary points: " + std::to_string(points));
        lines.push_back("");
    }
    if (!calibration.is_none()) calibration_lines(lines, calibration);
    if (!energy.is_none()) energy_lines(lines, energy);

    lines.push_back(std::string("## ") + (energy.is_none() ? "7" : "8") + ". Electronic batch record");
    lines.push_back(rp::md_table({"Field", "Value"},
                                 cells_of(electronic_record(batch_id, timestamp, params_hash, result, op, signoff))));
    lines.push_back("");
    return rp::join_lines(lines);
}

std::string render_html(nb::handle result, nb::handle input, nb::handle safezone, nb::handle calibration,
                        nb::handle energy, nb::handle batch_id, nb::handle timestamp, nb::handle params_hash,
                        nb::handle op, nb::handle signoff) {
    const Texts t = check_render_args(safezone, calibration, energy, batch_id, timestamp, params_hash, op, signoff);
    const auto esc = [](const std::string& s) { return rp::html_escape(s); };
    std::string out = "<html><body>";
    out += "<h1>Lyophilization Batch Record — " + esc(t.batch_id) + "</h1>";
    out += "<p><b>Generated</b>: " + esc(t.timestamp) + "<br/><b>Model</b>: " + esc(kModelName) + "</p>";
    out += "<h2>1. Process parameters</h2>";
    out += rp::html_table({"Parameter", "Value"}, cells_of(process_params(result, input)));
    out += "<h2>2. Safety status</h2>";
    out += rp::html_table({"Constraint", "Status", "Count"}, cells_of(safety_status(result)));
    out += "<h2>3. Batch temperature envelope</h2>";
    if (is_batch(result)) {
        const nb::object span = py::get_item(metadata_of(result, "result"), nb::str("primary_end_span_h"));
        out += "<p>Batch P95 max product temperature: <b>" +
               esc(fixed(real_attr(result, "result", "batch_max_T_p95"), 2)) +
               " °C</b>&#160;|&#160; Primary-end span: <b>" +
               esc(fixed(real_value(span, "result.metadata['primary_end_span_h']"), 2)) + " h</b></p>";
    } else {
        out += "<p>Max product temperature: <b>" + esc(fixed(real_attr(result, "result", "max_product_temperature"), 2)) +
               " °C</b></p>";
    }
    out += "<h2>4. P95 / endpoint distribution</h2>";
    out += rp::html_table({"Zone", "Primary end (h)", "Secondary end (h)"}, cells_of(endpoint_table(result)));
    if (!safezone.is_none())
        out += "<h2>5. Design space</h2><p>Feasible fraction: <b>" +
               esc(entry_text(safezone, "feasible_fraction", "n/a")) + "</b></p>";
    if (!calibration.is_none())
        out += "<h2>6. Calibration summary</h2><p>Best parameters: <code>" +
               esc(entry_text(calibration, "best_params", "{}")) + "</code></p>";
    if (!energy.is_none())
        out += "<h2>7. Energy &amp; cost</h2><p>Total energy: <b>" + esc(energy_figure(energy, "E_total_kWh")) +
               " kWh</b> | Cost: <b>" + esc(cost_figure(energy)) + "</b> | CO2: " +
               esc(energy_figure(energy, "co2_kg")) + " kg</p>";
    out += std::string("<h2>") + (energy.is_none() ? "7" : "8") + ". Electronic batch record</h2>";
    out += rp::html_table({"Field", "Value"},
                          cells_of(electronic_record(batch_id, timestamp, params_hash, result, op, signoff)));
    out += "</body></html>";
    return out;
}

// ------------------------------------------------------------------ tables from Python

std::pair<rp::Cells, std::vector<rp::Cells>> table_args(nb::handle headers, nb::handle rows) {
    if (!PyList_Check(headers.ptr())) py::raise_type("headers must be a list of texts, not " + py::kind_of(headers));
    rp::Cells h;
    const Py_ssize_t nh = py::length(headers);
    for (Py_ssize_t i = 0; i < nh; ++i) h.push_back(py::text(py::item(headers, i), "each of headers"));
    require_sequence(rows, "rows");
    std::vector<rp::Cells> body;
    const Py_ssize_t n = py::length(rows);
    for (Py_ssize_t i = 0; i < n; ++i) {
        velanor::check_interrupt();
        const nb::object row = py::item(rows, i);
        require_sequence(row, "each row of rows");
        rp::Cells cells;
        const Py_ssize_t m = py::length(row);
        for (Py_ssize_t j = 0; j < m; ++j) cells.push_back(plain(py::item(row, j)));
        body.push_back(std::move(cells));
    }
    return {std::move(h), std::move(body)};
}

nb::str md_table_py(nb::handle headers, nb::handle rows) {
    auto [h, body] = table_args(headers, rows);
    return text_of(rp::md_table(h, body));
}

nb::str html_table_py(nb::handle headers, nb::handle rows) {
    auto [h, body] = table_args(headers, rows);
    return text_of(rp::html_table(h, body));
}

// ------------------------------------------------------------------ envelope plot

// The PNG of a batch's temperature envelope against time (h): the
// vial-weighted front-temperature band P50 to P99 with its P50 and P95 lines,
// the bottom-temperature P95, and the input's collapse temperature as a
// line.  Drawn on a figure of its own with matplotlib's Agg canvas (no
// pyplot, no change of the global backend).
nb::bytes envelope_png(nb::handle result, nb::handle input) {
    static py::Lazy asarray_cache("numpy", "asarray");
    PyObject* asarray = asarray_cache.ptr();
    nb::object figure_cls = py::import_attr("matplotlib.figure", "Figure");
    nb::object canvas_cls = py::import_attr("matplotlib.backends.backend_agg", "FigureCanvasAgg");
    auto series = [&](const char* name) {
        return nb::borrow(asarray)(py::attr(result, name), nb::arg("dtype") = "float64");
    };
    nb::object hours = py::checked(PyNumber_TrueDivide(series("t_agg").ptr(), nb::float_(3600.0).ptr()));
    nb::object p50 = series("T_product_p50"), p95 = series("T_product_p95"), p99 = series("T_product_p99");

    nb::object fig = figure_cls(nb::arg("figsize") = nb::make_tuple(kPlotWidthIn, kPlotHeightIn),
                                nb::arg("dpi") = kPlotDpi);
    canvas_cls(fig);
    nb::object ax = fig.attr("add_subplot")();
    ax.attr("fill_between")(hours, p50, p99, nb::arg("color") = "#d62728", nb::arg("alpha") = 0.15,
                            nb::arg("linewidth") = 0.0, nb::arg("label") = "front P50–P99");
    ax.attr("plot")(hours, p50, nb::arg("color") = "#ff7f0e", nb::arg("linewidth") = 1.0,
                    nb::arg("label") = "front P50");
    ax.attr("plot")(hours, p95, nb::arg("color") = "#d62728", nb::arg("linewidth") = 1.6,
                    nb::arg("label") = "front P95");
    ax.attr("plot")(hours, series("T_bottom_p95"), nb::arg("color") = "#1f77b4", nb::arg("linewidth") = 1.2,
                    nb::arg("linestyle") = "--", nb::arg("label") = "bottom P95");
    std::string title = "Batch temperature envelope (vial-weighted)";
    if (!input.is_none()) {
        const double collapse = py::to_float(py::attr(input, "collapse_temperature"), "collapse_temperature");
        ax.attr("axhline")(collapse, nb::arg("color") = "black", nb::arg("linestyle") = ":",
                           nb::arg("linewidth") = 1.2, nb::arg("label") = "collapse " + fixed(collapse, 1) + " °C");
    } else {
        title += ", collapse temperature not given";
    }
    ax.attr("set_xlabel")("Time (h)");
    ax.attr("set_ylabel")("Temperature (°C)");
    ax.attr("set_title")(title);
    ax.attr("grid")(true, nb::arg("alpha") = 0.3);
    ax.attr("legend")(nb::arg("loc") = "best", nb::arg("fontsize") = "small");
    fig.attr("tight_layout")();
    nb::object buffer = py::import_attr("io", "BytesIO")();
    nb::dict meta;
    meta["Software"] = nb::none();  // the same picture gives the same bytes
    fig.attr("savefig")(buffer, nb::arg("format") = "png", nb::arg("dpi") = kPlotDpi, nb::arg("metadata") = meta);
    return nb::bytes(buffer.attr("getvalue")());
}

// Draws and writes the plot beside the record; "" when it was written, else
// the reason it was not (the record then says so).
std::string write_envelope_plot(nb::handle result, nb::handle input, nb::handle record_path) {
    nb::object plot_path = py::checked(PyNumber_TrueDivide(py::attr(record_path, "parent").ptr(),
                                                           nb::str(kPlotName).ptr()));
    if (py::truth(plot_path.attr("__eq__")(record_path))) return "the record itself has that name";
    try {
        nb::bytes png = envelope_png(result, input);
        py::write_file(plot_path, std::string_view(png.c_str(), png.size()));
        return "";
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt or an exit request goes on
        if (e.matches(PyExc_ImportError)) return "matplotlib is not installed";
        return py::str(py::attr(e.type(), "__name__")) + ": " + py::str(e.value());
    }
}

// ------------------------------------------------------------------ entry point

nb::object to_path(nb::handle p) { return nb::borrow(g_path)(py::fs_path(p, "path", false)); }

nb::object build_batch_report(nb::handle result, nb::handle path_h, nb::handle format, nb::handle input,
                              nb::handle safezone, nb::handle calibration, nb::handle energy, nb::handle batch_id,
                              nb::handle op, nb::handle signoff) {
    require_text(format, "format");
    require_map_or_none(safezone, "safezone");
    require_map_or_none(calibration, "calibration");
    require_map_or_none(energy, "energy");
    if (!batch_id.is_none() && !PyUnicode_Check(batch_id.ptr()))
        py::raise_type("batch_id must be a str or None, not " + py::kind_of(batch_id));
    if (!batch_id.is_none()) require_text(batch_id, "batch_id");
    require_text(op, "operator");
    require_text(signoff, "signoff");

    nb::object path = to_path(path_h);
    // "markdown" is the command line's name of the format, taken here too
    const bool markdown = py::is_word(format, "md") || py::is_word(format, "markdown");
    if (!markdown && !py::is_word(format, "pdf"))
        py::raise_fmt(PyExc_ValueError, "Unknown report format '{}'. Supported: md, pdf.", format);
    nb::object folder = py::attr(path, "parent");
    if (!py::truth(py::attr(folder, "is_dir")()))
        py::raise_fmt(PyExc_ValueError, "Output directory does not exist: {} — create it first.", folder);

    const rp::Stamp stamp = rp::utc_stamp(rp::utc_now_seconds());
    const nb::str timestamp = text_of(stamp.timestamp);
    const nb::object id = batch_id.is_none() ? nb::object(text_of(stamp.batch_id)) : nb::borrow(batch_id);
    const nb::str hash = text_of(cycle_parameters_hash(input, result));

    if (markdown) {
        // The record text is complete before anything is written; then the
        // plot, then the record, which says when the plot could not be written.
        std::string text =
            render_markdown(result, input, safezone, calibration, energy, id, timestamp, hash, op, signoff);
        if (is_batch(result)) {
            const std::string why_not = write_envelope_plot(result, input, path);
            if (!why_not.empty()) {
                const std::size_t at = text.find(std::string("\n") + kPlotLine + "\n");
                if (at != std::string::npos)
                    text.replace(at + 1, std::string(kPlotLine).size(),
                                 std::string(kPlotLine) + " could not be written (" + rp::one_line(why_not) + ")");
            }
        }
        py::write_file(path, text);
    } else {
        const std::string html = render_html(result, input, safezone, calibration, energy, id, timestamp, hash, op, signoff);
        nb::object tmpl = py::import_attr(kTemplateModule, "ReportTemplate")(kTemplateId);
        py::attr(tmpl, "to_pdf")(text_of(html), path);
    }
    return path;
}

// ------------------------------------------------------------------ bindings of the private helpers

nb::list process_params_py(nb::handle result, nb::handle input) { return rows_to_python(process_params(result, input)); }
nb::list safety_status_py(nb::handle result) { return rows_to_python(safety_status(result)); }
nb::list endpoint_table_py(nb::handle result) { return rows_to_python(endpoint_table(result)); }
nb::list electronic_record_py(nb::handle batch_id, nb::handle timestamp, nb::handle params_hash, nb::handle result,
                              nb::handle op, nb::handle signoff) {
    return rows_to_python(electronic_record(batch_id, timestamp, params_hash, result, op, signoff));
}
nb::str hash_py(nb::handle input, nb::handle result) { return text_of(cycle_parameters_hash(input, result)); }
nb::str markdown_py(nb::handle result, nb::handle input, nb::handle sz, nb::handle cal, nb::handle en, nb::handle id,
                    nb::handle ts, nb::handle hash, nb::handle op, nb::handle so) {
    return text_of(render_markdown(result, input, sz, cal, en, id, ts, hash, op, so));
}
nb::str html_py(nb::handle result, nb::handle input, nb::handle sz, nb::handle cal, nb::handle en, nb::handle id,
                nb::handle ts, nb::handle hash, nb::handle op, nb::handle so) {
    return text_of(render_html(result, input, sz, cal, en, id, ts, hash, op, so));
}

PyObject* cached(const char* module, const char* name) { return py::import_attr(module, name).release().ptr(); }

}  // namespace

VELANOR_NATIVE_MODULE(report, m) {
    py::init_module(m);
    m.doc() = "The electronic batch record of a freeze-drying run: Markdown, or PDF through the report template.";
    m.attr("__all__") = nb::make_tuple("build_batch_report");
    m.attr("_MODEL_NAME") = kModelName;

    nb::object batch_result = py::import_attr("velanor.suites.pharma.lyophilization.batch", "BatchResult");
    m.attr("BatchResult") = batch_result;
    g_batch_result = batch_result.release().ptr();
    g_mapping = cached("collections.abc", "Mapping");
    g_ndarray = cached("numpy", "ndarray");
    g_np_bool = cached("numpy", "bool_");
    g_np_integer = cached("numpy", "integer");
    g_np_floating = cached("numpy", "floating");
    g_path = cached("pathlib", "Path");
    g_dumps = cached("json", "dumps");
    g_sha256 = cached("hashlib", "sha256");

    const char* const result_type =
        "velanor.config.pharma_schemas.LyophilizationResult | velanor.suites.pharma.lyophilization.batch.BatchResult";
    const std::string sig_rows_result = std::string("(result: ") + result_type;

    py::def(m,
            "def _default(o: object) -> typing.Any",
            &default_value,
            "The JSON writer's converter of values it cannot write itself: a numpy integer, float or\n"
            "boolean scalar gives the equal Python number, a numpy array its nested lists, anything\n"
            "else its plain text form (a str).");
    g_default = py::attr(m, "_default").release().ptr();

    py::def(m,
            "def json_dumps(obj: object) -> str",
            [](nb::handle obj) { return json_dumps(obj); },
            "The one-line JSON text of obj, as the record hashes it: \", \" and \": \" separators, map\n"
            "entries in their own order, text written as itself (not as \\u escapes) with the control\n"
            "characters escaped, floats in their shortest round-trip form (NaN, Infinity, -Infinity),\n"
            "numpy scalars and arrays as plain numbers and nested lists, any other value as its plain\n"
            "text form in quotes.");
    py::def(m,
            ("def _cycle_parameters_hash(input_data: velanor.config.pharma_schemas.LyophilizationInput | None, "
            "result: " + std::string(result_type) + ") -> str").c_str(),
            &hash_py,
            "The record's cycle-parameters hash: the first 16 lower-case hex digits of the SHA-256 of the\n"
            "UTF-8 JSON text of input_data (model_dump_json()), or of json_dumps(result.metadata) when\n"
            "input_data is None.");
    py::def(m,
            ("def _process_params" + sig_rows_result +
            ", input_data: velanor.config.pharma_schemas.LyophilizationInput | None) -> list[tuple[str, typing.Any]]")
            .c_str(),
            &process_params_py,
            "The process-parameter rows (label, value): with input_data its formulation (as stored), vial\n"
            "inner diameter (mm, 1 decimal), fill height (mm, 2 decimals; n/a when unknown), collapse and\n"
            "eutectic temperatures (°C, 1 decimal), first chamber-pressure set-point (Pa, 1 decimal),\n"
            "chamber mode and condenser temperature (°C, 1 decimal); without it the result metadata's\n"
            "formulation.  Then for a BatchResult the batch size (vials), latest primary and secondary\n"
            "drying ends (h) and the P95 peak product temperature (°C); for a single-vial result its\n"
            "primary and secondary drying ends, total cycle time (h) and peak product temperature (°C),\n"
            "all with 2 decimals.");
    py::def(m,
            ("def _safety_status" + sig_rows_result + ") -> list[tuple[str, str, str]]").c_str(),
            &safety_status_py,
            "The four safety rows (check, 'PASS' or 'FAIL', violation count) for collapse, meltback,\n"
            "condenser_overload and choked_flow, from the result metadata's primary_safety_summary (a\n"
            "count truncated to an integer; missing counts 0).  A BatchResult sums each count over its\n"
            "zone results, and its collapse and meltback rows fail whenever batch_collapse_risk or\n"
            "batch_meltback_risk is set.");
    py::def(m,
            ("def _endpoint_table" + sig_rows_result + ") -> list[tuple[typing.Any, str, str]]").c_str(),
            &endpoint_table_py,
            "The endpoint rows (zone, primary end in h, secondary end in h, 2 decimals): one per zone name\n"
            "of a BatchResult, in zone order; one 'single-vial' row otherwise.");
    py::def(m,
            ("def _electronic_record(batch_id: str, timestamp: str, params_hash: str, result: " +
            std::string(result_type) + ", operator: str, signoff: str) -> list[tuple[str, str]]")
            .c_str(),
            &electronic_record_py,
            "The seven electronic-record rows: batch_id, timestamp, cycle_parameters_hash, the peak\n"
            "product temperature ('max P95 T °C', 2 decimals: the batch P95 peak or the single vial's\n"
            "peak), the final residual moisture ('final residual moisture M kg/kg', 4 decimals, of the\n"
            "first zone for a batch), operator and signoff.");
    py::def(m,
            "def _md_table(headers: list[str], rows: collections.abc.Sequence[collections.abc.Sequence[object]]) "
            "-> str",
            &md_table_py,
            "A Markdown pipe table (no line feed after the last line); cells in plain text form, with\n"
            "'|' written '\\|' and line breaks as blanks.");
    py::def(m,
            "def _html_table(headers: list[str], rows: collections.abc.Sequence[collections.abc.Sequence[object]]) "
            "-> str",
            &html_table_py,
            "An HTML table without attributes or line breaks; headers and cells (in plain text form)\n"
            "HTML-escaped.");
    const std::string render_sig = std::string("(result: ") + result_type +
                                   ", input_data: velanor.config.pharma_schemas.LyophilizationInput | None, "
                                   "safezone: collections.abc.Mapping[str, typing.Any] | None, "
                                   "calibration: collections.abc.Mapping[str, typing.Any] | None, "
                                   "energy: collections.abc.Mapping[str, typing.Any] | None, batch_id: str, "
                                   "timestamp: str, params_hash: str, operator: str, signoff: str) -> str";
    py::def(m,
            ("def _render_markdown" + render_sig).c_str(),
            &markdown_py,
            "The Markdown record text (lines joined by line feeds, ending with one): title, sections\n"
            "1 to 4, the design-space (5), calibration (6) and energy (7) sections for each map given,\n"
            "and the electronic record (7, or 8 with an energy map).");
    py::def(m,
            ("def _render_html" + render_sig).c_str(),
            &html_py,
            "The HTML record text handed to the report template for the PDF: the sections of the\n"
            "Markdown record with fewer details, every inserted value HTML-escaped.");

    py::def(m,
            ("def build_batch_report(result: " + std::string(result_type) +
            ", path: str | os.PathLike[str], format: str = 'md', "
            "input_data: velanor.config.pharma_schemas.LyophilizationInput | None = None, "
            "safezone: collections.abc.Mapping[str, typing.Any] | None = None, "
            "calibration: collections.abc.Mapping[str, typing.Any] | None = None, "
            "energy: collections.abc.Mapping[str, typing.Any] | None = None, batch_id: str | None = None, "
            "operator: str = '', signoff: str = '') -> pathlib.Path")
            .c_str(),
            &build_batch_report,
            "Writes the electronic batch record of result (a single-vial LyophilizationResult or a\n"
            "BatchResult) to path and returns path as a pathlib.Path.\n\n"
            "format: 'md' (also 'markdown': Markdown, written as UTF-8) or 'pdf' (an HTML form rendered\n"
            "by velanor.compliance.report_template.ReportTemplate('fda_113')); the file name's extension\n"
            "plays no part.  The folder holding path must exist (it is never created); an existing\n"
            "file is replaced atomically (a temporary file beside it, fsync'ed and renamed over it), so\n"
            "a failed write leaves the previous record byte for byte as it was.  A Markdown record of a\n"
            "BatchResult gets its temperature-envelope plot, batch_temperature_envelope.png (800 x 450\n"
            "pixels: the vial-weighted front-temperature P50, P95 and P50 to P99 band, the bottom P95\n"
            "and the collapse temperature against time in h), written beside it the same way; when the\n"
            "plot cannot be made or written the record says so and why.\n"
            "input_data: the LyophilizationInput that ran: its process parameters are listed and its\n"
            "JSON text is hashed; without it the result's metadata is hashed.\n"
            "safezone, calibration, energy: the map forms of a design-space scan\n"
            "(SafezoneResult.to_dict()), a calibration (CalibrationFitResult.to_dict()) and an energy\n"
            "report (EnergyReport.to_dict(), kWh, cost, kg CO2), each adding its section when given.\n"
            "Energies and CO2 are written with three significant digits and the cost with at least two\n"
            "decimals and the map's 'currency' (that of the package's price table when missing).\n"
            "batch_id: the record's id; None gives 'B' and the UTC time stamp's digits (BYYYYmmddHHMMSS).\n"
            "operator, signoff: written into the electronic-record table.\n\n"
            "The record holds the process parameters (temperatures °C, pressure Pa, lengths mm, times h),\n"
            "the four safety checks (a batch sums its zones' violation counts and fails collapse or\n"
            "meltback whenever its risk flag is set), the product-temperature envelope (°C), the\n"
            "drying ends per zone (h), the optional sections, and the electronic record: batch id, UTC\n"
            "time stamp (YYYY-mm-ddTHH:MM:SSZ), the cycle-parameters hash (16 hex digits of SHA-256),\n"
            "peak product temperature, final residual moisture (kg/kg), operator and sign-off.  In\n"
            "Markdown, '|' in a table cell is written '\\|' and line breaks in any value become blanks;\n"
            "the HTML form escapes every value it inserts.\n\n"
            "Raises TypeError for an argument of the wrong kind, ValueError for another format or a\n"
            "missing folder (all before anything is built); errors reading the result or the maps\n"
            "reach the caller and nothing is written; an error writing the record (OSError) leaves the\n"
            "previous file as it was.");
}
