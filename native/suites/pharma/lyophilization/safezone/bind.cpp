// velanor.suites.pharma.lyophilization.safezone: the freeze-drying design
// space.
//
// compute_safezone runs the single-vial process model once per point of a
// shelf-temperature by chamber-pressure grid (a constant shelf temperature
// held 3000 min, then 20 °C; a constant chamber pressure), judges each point
// by the violation counts of the four safety checks in the result's
// "primary_safety_summary", and returns the safe masks' boundaries and the
// feasibility mask.  robust_safezone runs every point n_mc times with input
// fields drawn from the caller's distributions and returns the probability
// of feasibility.  Both run serially or in a process pool of `parallel`
// workers, which are handed the input record as its JSON-mode map; every
// draw is made before any run, and results are placed in submission order,
// so a pooled scan equals the serial one.
//
// Every run works on a deep copy of the caller's record and a fresh model;
// the process model's two loggers are raised to critical for the run and
// restored after it, also when it fails.  The process model and the input
// record class are read from this module's attributes at each use.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "safezone.hpp"
#include "../coarse.hpp"
#include "../study_runs.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/pool.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace sz = velanor::safezone;

namespace {

// ------------------------------------------------------------------ constants

const char* const kLoggerNames[] = {"velanor.core.moving_boundary", "velanor.suites.pharma.lyophilization.models"};
constexpr int kCritical = 50;  // logging.CRITICAL
// The safety checks read from a run's violation summary, in the order of
// every count map, mask and metadata list.
const char* const kConstraints[] = {"collapse", "meltback", "condenser_overload", "choked_flow"};
constexpr std::size_t kNChecks = 4;
// The shelf holds the point's temperature this long (min), then reaches
// kFinalShelf one minute later and stays there.
constexpr double kHoldMin = 3000.0;
constexpr double kFinalShelf = 20.0;  // °C
// Coarse process-model settings of design-space runs.
using velanor::lyophilization::kCoarseNodes;
constexpr double kCoarseDtMax = velanor::lyophilization::kCoarseStudyDtMax;  // s
// Largest scans taken: model runs per scan (about 20 min serially at the
// coarse settings, far beyond any design space) and uniform draws of a
// robust scan (runs x fields; 160 MB of float64).
constexpr double kMaxRuns = 1'000'000;
constexpr double kMaxDraws = 20'000'000;

const char* const kUnknownParameter = "Unknown robust parameter '{}'.";
const char* const kNoPpf = "Distribution for '{}' must expose ppf (use velanor.analysis.uncertainty.Distribution).";

// Bound once at import, kept for the life of the process.
PyObject* g_result = nullptr;         // SafezoneResult
PyObject* g_robust_result = nullptr;  // RobustSafezoneResult


// ------------------------------------------------------------------ argument kinds

bool is_map(nb::handle h) {
    if (PyDict_Check(h.ptr())) return true;
    static py::Lazy mapping_cache("collections.abc", "Mapping");
    PyObject* mapping = mapping_cache.ptr();
    return py::checked_status(PyObject_IsInstance(h.ptr(), mapping)) == 1;
}

void check_map(nb::handle h, const char* name) {
    if (!is_map(h)) py::raise_type(std::string(name) + " must be a map, not " + py::kind_of(h));
}

// The input record: an instance of this module's LyophilizationInput.
void check_base(nb::handle base, const char* name = "base") {
    nb::object cls = py::module_attr("LyophilizationInput");
    if (py::checked_status(PyObject_IsInstance(base.ptr(), cls.ptr())) != 1)
        py::raise_type(std::string(name) + " must be a LyophilizationInput, not " + py::kind_of(base));
}

using Items = std::vector<std::pair<nb::object, nb::object>>;

// The (key, value) pairs of a map, in its order, read once.
Items items_of(nb::handle map) {
    nb::object items = py::checked(PyMapping_Items(map.ptr()));
    Items out;
    for (nb::handle item : items) {
        auto pair = py::unpack_pair(item);
        out.emplace_back(std::move(pair.first), std::move(pair.second));
    }
    return out;
}

struct Range {
    double lo, hi, step;
    bool finite() const { return std::isfinite(lo) && std::isfinite(hi) && std::isfinite(step); }
};

// (lo, hi, step): any sequence of exactly three real numbers.
Range to_range(nb::handle h, const char* name) {
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        py::raise_type(std::string(name) + " must be a sequence of three numbers (lo, hi, step), not " +
                       py::kind_of(h));
    const Py_ssize_t n = py::length(h);
    if (n != 3)
        py::raise_type(std::string(name) + " must be a sequence of three numbers (lo, hi, step); got " +
                       std::to_string(n) + " values");
    return {py::to_float(py::item(h, 0), name), py::to_float(py::item(h, 1), name),
            py::to_float(py::item(h, 2), name)};
}

// A count as text: its digits while it is a whole number a double holds
// exactly, else as Python writes the float.
std::string count_text(double n) {
    if (std::isfinite(n) && std::fabs(n) < 9.0e15) return std::to_string(static_cast<long long>(n));
    return py::repr(n);
}

// Scan ranges that cannot be meant: non-finite numbers, and grids whose runs
// exceed the largest scan.  Returns the grid sizes.
std::pair<std::size_t, std::size_t> grid_sizes(const Range& T, const Range& P, double runs_per_point) {
    if (!T.finite() || !P.finite())
        py::raise_value("Scan ranges must be finite numbers; got T (" + py::repr(T.lo) + "," + py::repr(T.hi) + "," +
                        py::repr(T.step) + "), P (" + py::repr(P.lo) + "," + py::repr(P.hi) + "," +
                        py::repr(P.step) + ").");
    const double n_T = sz::grid_count(T.lo, T.hi, T.step);
    const double n_P = sz::grid_count(P.lo, P.hi, P.step);
    const double runs = n_T * n_P * runs_per_point;
    if (!(runs <= kMaxRuns))
        py::raise_value("T_shelf_range and P_range give " + count_text(n_T) + " x " + count_text(n_P) +
                        " grid points, " + count_text(runs) + " model runs; a scan makes at most " +
                        count_text(kMaxRuns) + ".");
    // ends in another unit (kelvin for °C, kPa for Pa), with the bounds the
    // input record holds its set-points to
    velanor::plausible::check("dryer_temperature_c", "T_shelf_range[0]", T.lo);
    velanor::plausible::check("dryer_temperature_c", "T_shelf_range[1]", T.hi);
    velanor::plausible::check("chamber_pressure_pa", "P_range[0]", P.lo);
    velanor::plausible::check("chamber_pressure_pa", "P_range[1]", P.hi);
    return {static_cast<std::size_t>(n_T), static_cast<std::size_t>(n_P)};
}

// ------------------------------------------------------------------ arrays

nb::object bool_array2(const std::vector<std::uint8_t>& cells, std::size_t rows, std::size_t cols) {
    auto* p = new bool[rows * cols > 0 ? rows * cols : 1];
    for (std::size_t k = 0; k < rows * cols; ++k) p[k] = cells[k] != 0;
    nb::capsule owner(p, [](void* q) noexcept { delete[] static_cast<bool*>(q); });
    const std::size_t shape[2] = {rows, cols};
    nb::ndarray<nb::numpy, bool> arr(p, 2, shape, owner);
    return nb::cast(arr, nb::rv_policy::reference);
}

// ------------------------------------------------------------------ logger silencing
//
// The process model's two loggers are at critical while any run of this
// module is under way, in any thread of the process.  One process-wide count
// of the runs under way, kept under a lock: the first run to start records
// the levels the loggers have of their own (an unset level included) and
// raises both to critical, the last to end puts the recorded levels back.  So
// scans running side by side in threads leave the levels as they found them
// (a save and restore per run would race: a run that starts while another is
// under way would record critical as the level to put back).
//
// The lock is taken with the GIL released (setLevel may release the GIL
// while it waits for the logging module's own lock, and a thread holding the
// GIL must never wait for this lock).  A child process made by fork starts
// with no run under way: its lock is made anew and its loggers get their
// recorded levels back.

struct Silencer {
    std::mutex lock;
    long active = 0;
    nb::object loggers[2];
    nb::object levels[2];
};
Silencer* g_silencer = nullptr;  // made at import, kept for the life of the process

class Locked {
public:
    Locked() {
        if (!g_silencer->lock.try_lock()) {
            nb::gil_scoped_release released;
            g_silencer->lock.lock();
        }
    }
    ~Locked() { g_silencer->lock.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

nb::object get_logger(const char* name) {
    static py::Lazy fn_cache("logging", "getLogger");
    PyObject* fn = fn_cache.ptr();
    return nb::borrow(fn)(name);
}

// Sets the loggers back to their recorded levels, in order; the first error
// is raised after both have been tried.
void put_back_levels(int n) {
    std::exception_ptr first;
    for (int i = 0; i < n; ++i) {
        try {
            g_silencer->loggers[i].attr("setLevel")(g_silencer->levels[i]);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// One more run under way: the first records the loggers' own levels and
// raises both to critical (when that fails part-way, the recorded levels are
// put back and the error raised, and no run counts as under way).
void silence_begin() {
    Locked held;
    Silencer& s = *g_silencer;
    if (s.active == 0) {
        int recorded = 0;
        try {
            for (int i = 0; i < 2; ++i) {
                s.loggers[i] = get_logger(kLoggerNames[i]);
                s.levels[i] = py::attr(s.loggers[i], "level");
                recorded = i + 1;
            }
            for (int i = 0; i < 2; ++i) s.loggers[i].attr("setLevel")(kCritical);
        } catch (...) {
            try {
                put_back_levels(recorded);
            } catch (...) {  // the first error is the one the caller sees
            }
            throw;
        }
    }
    ++s.active;
}

// One run fewer under way: the last puts the recorded levels back.
void silence_end() {
    Locked held;
    Silencer& s = *g_silencer;
    if (s.active <= 0) return;
    if (--s.active == 0) put_back_levels(2);
}

// silence_end, when an error is already on its way to the caller: that error wins.
void silence_end_quietly() {
    try {
        silence_end();
    } catch (...) {
    }
}

// In a child made by fork: no run is under way there.
void silencer_after_fork() {
    Silencer& s = *g_silencer;
    new (&s.lock) std::mutex();  // the parent's lock may have been held by a thread the child lacks
    if (s.active > 0) {
        s.active = 0;
        put_back_levels(2);
    }
}

// f() with the two loggers at critical.
template <class F>
nb::object silenced(F&& f) {
    silence_begin();
    nb::object out;
    try {
        out = f();
    } catch (...) {
        silence_end_quietly();
        throw;
    }
    silence_end();
    return out;
}

// _silence_logging(): the same as a context manager; each instance counts
// once, from its entry to its exit.
void silence_init(nb::handle self) { self.attr("_entered") = false; }

nb::object silence_enter(nb::handle self) {
    if (!py::truth(py::attr(self, "_entered"))) {
        silence_begin();
        self.attr("_entered") = true;
    }
    return nb::borrow(self);
}

bool silence_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    if (py::truth(py::attr(self, "_entered"))) {
        self.attr("_entered") = false;
        silence_end();
    }
    return false;
}

// ------------------------------------------------------------------ one run

nb::object deep_copy(nb::handle inp) { return py::attr(inp, "model_copy")(nb::arg("deep") = true); }

void set_field(nb::handle inp, const char* name, nb::handle value) {
    py::checked_status(PyObject_SetAttrString(inp.ptr(), name, value.ptr()));
}

// The four counts of a run's "primary_safety_summary" (a missing summary is
// empty, a missing name 0), each as int() of the value.
nb::dict counts_of(nb::handle result) {
    static py::Lazy key_cache;
    PyObject* key = key_cache.get([] { return nb::str("primary_safety_summary"); }).ptr();
    nb::object meta = py::attr(result, "metadata");
    nb::object summary;
    if (PyDict_Check(meta.ptr())) {
        PyObject* s = PyDict_GetItemWithError(meta.ptr(), key);
        if (!s && PyErr_Occurred()) throw nb::python_error();
        summary = s ? nb::borrow(s) : nb::dict();
    } else {
        summary = py::attr(meta, "get")(nb::handle(key), nb::dict());
    }
    const bool plain = PyDict_Check(summary.ptr());
    nb::dict counts;
    for (const char* name : kConstraints) {
        nb::object value;
        if (plain) {
            PyObject* v = PyDict_GetItemWithError(summary.ptr(), nb::str(name).ptr());
            if (!v && PyErr_Occurred()) throw nb::python_error();
            value = v ? nb::borrow(v) : nb::object(nb::int_(0));
        } else {
            value = py::attr(summary, "get")(name, 0);
        }
        counts[name] = py::int_of(value);
    }
    return counts;
}

// Steps 2 to 8 of a point on the copy: the point's profiles, the coarse
// settings, a fresh model, one silenced run, the counts.  validated: the
// copy's base was validated by the scan or its worker.
nb::dict run_point(nb::handle copy, double t_shelf, double p_chamber, bool coarse, bool validated) {
    nb::list shelf;
    shelf.append(nb::make_tuple(0.0, t_shelf));
    shelf.append(nb::make_tuple(kHoldMin, t_shelf));
    shelf.append(nb::make_tuple(kHoldMin + 1.0, kFinalShelf));
    set_field(copy, "shelf_temperature_profile", shelf);
    nb::list pressure;
    pressure.append(nb::make_tuple(0.0, p_chamber));
    set_field(copy, "chamber_pressure_profile", pressure);
    if (coarse) {
        set_field(copy, "n_nodes", nb::int_(kCoarseNodes));
        set_field(copy, "dt_max", nb::float_(kCoarseDtMax));
    }
    nb::object result = silenced([&] { return velanor::lyophilization::run_model(copy, validated); });
    return counts_of(result);
}

// The overrides set on the copy, in order: every name must be a field of
// the record; the record validates each value.
void apply_overrides(nb::handle copy, const Items& overrides) {
    nb::object fields = py::attr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(copy.ptr()))), "model_fields");
    for (const auto& [name, value] : overrides) {
        if (py::checked_status(PySequence_Contains(fields.ptr(), name.ptr())) != 1)
            py::raise_fmt(PyExc_ValueError, kUnknownParameter, name);
        py::checked_status(PyObject_SetAttr(copy.ptr(), name.ptr(), nb::float_(py::float_of(value)).ptr()));
    }
}

nb::dict evaluate_point(nb::handle base, double t_shelf, double p_chamber, bool coarse, bool validated) {
    return run_point(deep_copy(base), t_shelf, p_chamber, coarse, validated);
}

nb::dict evaluate_overrides(nb::handle base, double t_shelf, double p_chamber, bool coarse, const Items& overrides,
                            bool validated) {
    nb::object copy = deep_copy(base);
    apply_overrides(copy, overrides);
    return run_point(copy, t_shelf, p_chamber, coarse, validated);
}

bool all_safe(nb::handle counts) {
    for (const char* name : kConstraints)
        if (py::truth(py::get_item(counts, nb::str(name)))) return false;
    return true;
}

// ------------------------------------------------------------------ private faces

// validated: base comes from a worker's map, just validated.
nb::dict evaluate_point_of(nb::handle base, nb::handle t_shelf, nb::handle p_chamber, nb::handle coarse,
                           bool validated) {
    check_base(base);
    return evaluate_point(base, py::to_float(t_shelf, "t_shelf"), py::to_float(p_chamber, "p_chamber"),
                          py::flag(coarse, "coarse"), validated);
}

nb::dict evaluate_overrides_of(nb::handle base, nb::handle t_shelf, nb::handle p_chamber, nb::handle coarse,
                               nb::handle overrides, bool validated) {
    check_base(base);
    const double t = py::to_float(t_shelf, "t_shelf");
    const double p = py::to_float(p_chamber, "p_chamber");
    const bool c = py::flag(coarse, "coarse");
    check_map(overrides, "overrides");
    return evaluate_overrides(base, t, p, c, items_of(overrides), validated);
}

nb::dict evaluate_point_py(nb::handle base, nb::handle t_shelf, nb::handle p_chamber, nb::handle coarse) {
    return evaluate_point_of(base, t_shelf, p_chamber, coarse, false);
}

nb::dict evaluate_overrides_py(nb::handle base, nb::handle t_shelf, nb::handle p_chamber, nb::handle coarse,
                               nb::handle overrides) {
    return evaluate_overrides_of(base, t_shelf, p_chamber, coarse, overrides, false);
}

nb::object validated(nb::handle base_dict) {
    check_map(base_dict, "base_dict");
    return py::module_attr("LyophilizationInput").attr("model_validate")(base_dict);
}

void check_arity(nb::tuple args, Py_ssize_t n, const char* name, const char* params) {
    if (nb::len(args) != static_cast<std::size_t>(n))
        py::raise_type(std::string(name) + "() takes " + std::to_string(n) + " positional arguments (" + params +
                       "); got " + std::to_string(nb::len(args)));
}

nb::object worker_safezone_point(nb::tuple args) {
    check_arity(args, 4, "_worker_safezone_point", "base_dict, t_shelf, p_chamber, coarse");
    nb::object base = validated(args[0]);
    return evaluate_point_of(base, args[1], args[2], args[3], true);
}

nb::object worker_robust_point(nb::tuple args) {
    check_arity(args, 5, "_worker_robust_point", "base_dict, t_shelf, p_chamber, coarse, overrides");
    nb::object base = validated(args[0]);
    return evaluate_overrides_of(base, args[1], args[2], args[3], args[4], true);
}

nb::object grid_values_py(nb::handle lo_h, nb::handle hi_h, nb::handle step_h) {
    const double lo = py::to_float(lo_h, "lo"), hi = py::to_float(hi_h, "hi"), step = py::to_float(step_h, "step");
    if (step == 0.0) py::raise_zero_division();
    const double n = sz::grid_count(lo, hi, step);
    if (std::isnan(n) || !std::isfinite(lo) || !std::isfinite(step))
        py::raise_value("grid values need finite numbers; got lo " + py::repr(lo) + ", hi " + py::repr(hi) +
                        ", step " + py::repr(step));
    if (n > kMaxRuns)
        py::raise_value("the grid from " + py::repr(lo) + " to " + py::repr(hi) + " in steps of " + py::repr(step) +
                        " has " + count_text(n) + " values; at most " + count_text(kMaxRuns) + " are taken");
    return py::to_array(sz::grid_values(lo, step, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// ------------------------------------------------------------------ masks and boundaries

// The share of True cells of a mask (numpy's mean); a value numpy cannot
// average is numpy's own refusal, naming the argument.
double fraction_of(nb::handle feasible) {
    static py::Lazy asarray_cache("numpy", "asarray");
    PyObject* asarray = asarray_cache.ptr();
    try {
        nb::object arr = nb::borrow(asarray)(feasible);
        if (py::to_int(py::attr(arr, "size"), "feasible.size") == 0) return 0.0;
        return py::float_of(py::attr(arr, "mean")());
    } catch (nb::python_error& e) {
        e.restore();
        py::raise_naming("feasible");
    }
}

double result_feasible_fraction(nb::handle feasible) { return fraction_of(feasible); }

nb::list boundary_from_mask(nb::handle safe, nb::handle axis) {
    static py::Lazy asarray_cache("numpy", "asarray");
    PyObject* asarray = asarray_cache.ptr();
    static py::Lazy contiguous_cache("numpy", "ascontiguousarray");
    PyObject* contiguous = contiguous_cache.ptr();
    if (!PyIndex_Check(axis.ptr())) py::raise_type("axis must be an integer, not " + py::kind_of(axis));
    // operator.index(axis): an array of several values has none
    nb::object index = nb::steal(PyNumber_Index(axis.ptr()));
    if (!index.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        py::raise_type("axis must be an integer, not " + py::kind_of(axis));
    }
    const bool along_rows =
        py::checked_status(PyObject_RichCompareBool(index.ptr(), nb::int_(1).ptr(), Py_EQ)) == 1;
    nb::object arr = nb::borrow(asarray)(safe);
    nb::object dtype = py::attr(arr, "dtype");
    if (!py::is_word(py::attr(dtype, "kind"), "b"))
        py::raise_type("safe must be a boolean mask, not an array of " + py::str(dtype));
    const long long ndim = py::to_int(py::attr(arr, "ndim"), "safe.ndim");
    if (ndim != 2)
        py::raise_value("safe must be a two-dimensional mask; got an array of shape " +
                        py::str(py::attr(arr, "shape")));
    arr = nb::borrow(contiguous)(arr);
    Py_buffer buf;
    if (PyObject_GetBuffer(arr.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND) != 0)
        throw nb::python_error();
    sz::Mask mask{static_cast<const std::uint8_t*>(buf.buf), static_cast<std::size_t>(buf.shape[0]),
                  static_cast<std::size_t>(buf.shape[1])};
    auto pairs = sz::first_unsafe(mask, along_rows);
    PyBuffer_Release(&buf);
    nb::list out;
    for (const auto& [line, u] : pairs)
        out.append(nb::make_tuple(static_cast<double>(line), static_cast<double>(u) - 0.5));
    return out;
}

// Boundary of one safe mask in grid values: (T_grid[a], P_grid[u - 1]), the
// last safe pressure before the row's first unsafe one.
nb::list grid_boundary(const std::vector<std::uint8_t>& cells, const std::vector<double>& T,
                       const std::vector<double>& P) {
    sz::Mask mask{cells.data(), T.size(), P.size()};
    nb::list out;
    for (const auto& [a, u] : sz::first_unsafe(mask, true)) out.append(nb::make_tuple(T[a], P[u - 1]));
    return out;
}

// ------------------------------------------------------------------ the scans

std::vector<nb::object> constraint_names() {
    std::vector<nb::object> out;
    for (const char* name : kConstraints) out.emplace_back(nb::str(name));
    return out;
}

nb::object compute_safezone(nb::handle base, nb::handle T_shelf_range, nb::handle P_range, nb::handle coarse_h,
                            nb::handle parallel_h) {
    check_base(base);
    const Range T = to_range(T_shelf_range, "T_shelf_range");
    const Range P = to_range(P_range, "P_range");
    const bool coarse = py::flag(coarse_h, "coarse");
    const long long parallel = py::to_int(parallel_h, "parallel");

    if (T.step <= 0.0 || P.step <= 0.0)
        py::raise_value("Scan steps must be > 0; got T step " + py::repr(T.step) + ", P step " + py::repr(P.step) +
                        ".");
    if (T.lo >= T.hi || P.lo >= P.hi)
        py::raise_value("Scan ranges must satisfy hi > lo; got T (" + py::repr(T.lo) + "," + py::repr(T.hi) +
                        "), P (" + py::repr(P.lo) + "," + py::repr(P.hi) + ").");
    if (parallel < 0) py::raise_value("parallel must be >= 0; got " + std::to_string(parallel) + ".");
    const auto [n_T, n_P] = grid_sizes(T, P, 1.0);
    py::check_workers(parallel, "parallel");
    // validated once here: a record changed without validation fails alike serially and pooled
    const nb::object record = py::revalidated(base, "base");

    const std::vector<double> T_grid = sz::grid_values(T.lo, T.step, n_T);
    const std::vector<double> P_grid = sz::grid_values(P.lo, P.step, n_P);
    const std::size_t n = n_T * n_P;

    // the count map of every point, temperature major
    std::vector<nb::object> counts;
    counts.reserve(n);
    if (parallel == 0) {
        for (std::size_t i = 0; i < n_T; ++i)
            for (std::size_t j = 0; j < n_P; ++j) {
                velanor::check_interrupt();
                counts.push_back(evaluate_point(record, T_grid[i], P_grid[j], coarse, true));
            }
    } else {
        nb::object base_dict = py::attr(record, "model_dump")(nb::arg("mode") = "json");
        std::vector<nb::object> tasks;
        tasks.reserve(n);
        for (std::size_t i = 0; i < n_T; ++i)
            for (std::size_t j = 0; j < n_P; ++j)
                tasks.push_back(nb::make_tuple(base_dict, T_grid[i], P_grid[j], nb::bool_(coarse)));
        nb::list results = py::run_pool(py::module_attr("_worker_safezone_point"), tasks, static_cast<long>(parallel));
        for (nb::handle r : results) counts.push_back(nb::borrow(r));
    }

    // safe masks, one per check, and the feasibility mask
    std::vector<std::vector<std::uint8_t>> safe(kNChecks, std::vector<std::uint8_t>(n, 0));
    std::vector<std::uint8_t> feasible(n, 0);
    std::size_t n_feasible = 0;
    const std::vector<nb::object> names = constraint_names();
    for (std::size_t k = 0; k < n; ++k) {
        bool all = true;
        for (std::size_t c = 0; c < kNChecks; ++c) {
            const bool ok = !py::truth(py::get_item(counts[k], names[c]));
            safe[c][k] = ok;
            all = all && ok;
        }
        feasible[k] = all;
        n_feasible += all;
    }
    const double fraction = n > 0 ? static_cast<double>(n_feasible) / static_cast<double>(n) : 0.0;

    nb::list constraints;
    for (const nb::object& name : names) constraints.append(name);
    nb::dict meta;
    meta["n_T"] = n_T;
    meta["n_P"] = n_P;
    meta["n_runs"] = n;
    meta["coarse"] = coarse;
    meta["constraints"] = constraints;
    meta["feasible_fraction"] = py::round_to(fraction, 4);
    meta["formulation"] = py::attr(base, "formulation_name");
    meta["parallel"] = parallel;

    return nb::borrow(g_result)(
        nb::arg("T_grid") = py::to_array(std::vector<double>(T_grid)),
        nb::arg("P_grid") = py::to_array(std::vector<double>(P_grid)),
        nb::arg("feasible") = bool_array2(feasible, n_T, n_P),
        nb::arg("collapse_boundary") = grid_boundary(safe[0], T_grid, P_grid),
        nb::arg("meltback_boundary") = grid_boundary(safe[1], T_grid, P_grid),
        nb::arg("choked_boundary") = grid_boundary(safe[3], T_grid, P_grid),
        nb::arg("condenser_boundary") = grid_boundary(safe[2], T_grid, P_grid), nb::arg("metadata") = meta);
}

nb::object robust_safezone(nb::handle base, nb::handle distributions, nb::handle n_mc_h, nb::handle T_shelf_range,
                           nb::handle P_range, nb::handle coarse_h, nb::handle seed_h, nb::handle parallel_h) {
    static py::Lazy default_rng_cache("numpy.random", "default_rng");
    PyObject* default_rng = default_rng_cache.ptr();
    check_base(base);
    check_map(distributions, "parameter_distributions");
    const Items fields = items_of(distributions);
    const long long n_mc = py::to_int(n_mc_h, "n_mc");
    const Range T = to_range(T_shelf_range, "T_shelf_range");
    const Range P = to_range(P_range, "P_range");
    const bool coarse = py::flag(coarse_h, "coarse");
    nb::object seed = py::to_seed(seed_h, "seed");
    const long long parallel = py::to_int(parallel_h, "parallel");

    if (n_mc <= 0) py::raise_value("n_mc must be > 0; got " + std::to_string(n_mc) + ".");
    if (fields.empty()) py::raise_value("parameter_distributions must declare at least one field.");
    if (T.step <= 0.0 || P.step <= 0.0 || T.hi <= T.lo || P.hi <= P.lo)
        py::raise_value("Scan ranges must satisfy lo < hi with positive steps.");
    if (parallel < 0) py::raise_value("parallel must be >= 0; got " + std::to_string(parallel) + ".");
    if (static_cast<double>(n_mc) > kMaxRuns)
        py::raise_value("n_mc = " + std::to_string(n_mc) + " exceeds the largest scan, " + count_text(kMaxRuns) +
                        " model runs.");
    const auto [n_T, n_P] = grid_sizes(T, P, static_cast<double>(n_mc));
    const std::size_t k = fields.size();
    const std::size_t per_point = static_cast<std::size_t>(n_mc);
    const std::size_t n_runs = n_T * n_P * per_point;
    if (static_cast<double>(n_runs) * static_cast<double>(k) > kMaxDraws)
        py::raise_value("parameter_distributions declares " + std::to_string(k) + " fields for " +
                        std::to_string(n_runs) + " model runs, " + count_text(double(n_runs) * double(k)) +
                        " draws; a robust scan draws at most " + count_text(kMaxDraws) + ".");
    py::check_workers(parallel, "parallel");
    const nb::object record = py::revalidated(base, "base");

    const std::vector<double> T_grid = sz::grid_values(T.lo, T.step, n_T);
    const std::vector<double> P_grid = sz::grid_values(P.lo, P.step, n_P);

    // one uniform block for the whole scan, then one ppf call per field
    nb::object rng = nb::borrow(default_rng)(seed);
    nb::object block = py::attr(rng, "random")(nb::make_tuple(n_T, n_P, per_point, k));
    const nb::object shape = nb::make_tuple(n_T, n_P, per_point);
    std::vector<py::ArrayView> samples;
    samples.reserve(k);
    for (std::size_t q = 0; q < k; ++q) {
        const auto& [name, dist] = fields[q];
        PyObject* ppf_raw = PyObject_GetAttrString(dist.ptr(), "ppf");
        if (!ppf_raw) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            py::raise_fmt(PyExc_ValueError, kNoPpf, name);
        }
        nb::object ppf = nb::steal(ppf_raw);
        nb::object part = py::get_item(block, nb::make_tuple(nb::ellipsis(), q));
        py::ArrayView values = py::as_array(ppf(part), py::fmt("parameter_distributions[{!r}].ppf(u)", name));
        const bool same_shape = values.ndim == 3 && values.size == n_runs &&
                                py::values_equal(py::attr(values.owner, "shape"), shape);
        if (!same_shape)
            py::raise_fmt(PyExc_ValueError,
                          "The ppf of the distribution for '{}' returned values of shape {} for uniforms of "
                          "shape {}; it must return one value per uniform, in the same shape.",
                          name, py::attr(values.owner, "shape"), shape);
        samples.push_back(std::move(values));
    }

    // the override map of run (i, j, m)
    auto overrides_of = [&](std::size_t flat) {
        Items out;
        out.reserve(k);
        for (std::size_t q = 0; q < k; ++q) out.emplace_back(fields[q].first, nb::float_(samples[q][flat]));
        return out;
    };

    std::vector<std::size_t> n_safe(n_T * n_P, 0);
    if (parallel == 0) {
        std::size_t flat = 0;
        for (std::size_t i = 0; i < n_T; ++i)
            for (std::size_t j = 0; j < n_P; ++j)
                for (std::size_t m = 0; m < per_point; ++m, ++flat) {
                    velanor::check_interrupt();
                    n_safe[i * n_P + j] += all_safe(evaluate_overrides(record, T_grid[i], P_grid[j], coarse,
                                                                       overrides_of(flat), true));
                }
    } else {
        nb::object base_dict = py::attr(record, "model_dump")(nb::arg("mode") = "json");
        std::vector<nb::object> tasks;
        tasks.reserve(n_runs);
        std::size_t flat = 0;
        for (std::size_t i = 0; i < n_T; ++i)
            for (std::size_t j = 0; j < n_P; ++j)
                for (std::size_t m = 0; m < per_point; ++m, ++flat) {
                    nb::dict overrides;
                    for (auto& [name, value] : overrides_of(flat)) overrides[name] = value;
                    tasks.push_back(nb::make_tuple(base_dict, T_grid[i], P_grid[j], nb::bool_(coarse), overrides));
                }
        py::run_pool(py::module_attr("_worker_robust_point"), tasks, static_cast<long>(parallel),
                     [&](std::size_t r, nb::handle counts) { n_safe[r / per_point] += all_safe(counts); });
    }

    std::vector<double> probability(n_T * n_P);
    for (std::size_t p = 0; p < probability.size(); ++p)
        probability[p] = static_cast<double>(n_safe[p]) / static_cast<double>(n_mc);
    nb::list boundary;
    for (const auto& [i, j] : sz::robust_crossings(probability.data(), n_T, n_P, sz::kRobustProbability))
        boundary.append(nb::make_tuple(T_grid[i], P_grid[j]));

    nb::list field_names;
    for (const auto& f : fields) field_names.append(f.first);
    nb::dict meta;
    meta["n_runs"] = n_runs;
    meta["n_mc"] = n_mc;
    meta["seed"] = seed;
    meta["coarse"] = coarse;
    meta["robust_threshold"] = sz::kRobustProbability;
    meta["parameter_fields"] = field_names;
    meta["formulation"] = py::attr(base, "formulation_name");
    meta["parallel"] = parallel;

    return nb::borrow(g_robust_result)(
        nb::arg("T_grid") = py::to_array(std::vector<double>(T_grid)),
        nb::arg("P_grid") = py::to_array(std::vector<double>(P_grid)),
        nb::arg("feasible_probability") = py::to_array2(std::move(probability), n_T, n_P),
        nb::arg("robust_boundary") = boundary, nb::arg("metadata") = meta);
}

// ------------------------------------------------------------------ map forms

// [first, last] of a grid, as floats.
nb::list range_of(nb::handle self, const char* name) {
    nb::object grid = py::attr(self, name);
    const Py_ssize_t n = py::length(grid);
    if (n == 0)
        py::raise_value(std::string(name) + " has no values: its map form needs a first and a last value.");
    nb::list out;
    out.append(py::float_of(py::item(grid, 0)));
    out.append(py::float_of(py::item(grid, n - 1)));
    return out;
}

double feasible_fraction(nb::handle self) { return fraction_of(py::attr(self, "feasible")); }

nb::dict safezone_to_dict(nb::handle self) {
    nb::dict out;
    out["n_T"] = py::length(py::attr(self, "T_grid"));
    out["n_P"] = py::length(py::attr(self, "P_grid"));
    out["feasible_fraction"] = py::round_to(py::float_of(py::attr(self, "feasible_fraction"),
            "self.feasible_fraction"), 4);
    out["T_range_C"] = range_of(self, "T_grid");
    out["P_range_Pa"] = range_of(self, "P_grid");
    for (const char* name : {"collapse_boundary", "meltback_boundary", "choked_boundary", "condenser_boundary"})
        out[name] = py::attr(self, name);
    out["metadata"] = py::attr(self, "metadata");
    return out;
}

nb::dict robust_to_dict(nb::handle self) {
    nb::dict out;
    out["n_T"] = py::length(py::attr(self, "T_grid"));
    out["n_P"] = py::length(py::attr(self, "P_grid"));
    out["robust_threshold"] = sz::kRobustProbability;
    out["T_range_C"] = range_of(self, "T_grid");
    out["P_range_Pa"] = range_of(self, "P_grid");
    out["robust_boundary"] = py::attr(self, "robust_boundary");
    out["metadata"] = py::attr(self, "metadata");
    return out;
}

nb::object builtin(const char* name) { return py::import_attr("builtins", name); }

}  // namespace

VELANOR_NATIVE_MODULE(safezone, m) {
    py::init_module(m);
    m.doc() =
        "The freeze-drying design space: safe constant shelf-temperature and chamber-pressure settings against the "
        "four process safety checks (compute_safezone), and their probability of feasibility under uncertain "
        "input fields (robust_safezone); serial or in a process pool.";
    m.attr("__all__") =
        nb::make_tuple("SafezoneResult", "RobustSafezoneResult", "boundary_from_mask", "compute_safezone",
                       "robust_safezone");

    // Collaborators, bound by name: the runs read them from here.
    m.attr("LyophilizationInput") = py::import_attr("velanor.config.pharma_schemas", "LyophilizationInput");
    m.attr("LyophilizationModel") =
        py::import_attr("velanor.suites.pharma.lyophilization.models", "LyophilizationModel");

    m.attr("_SILENCED_LOGGERS") = nb::make_tuple(kLoggerNames[0], kLoggerNames[1]);
    m.attr("_CONSTRAINT_NAMES") = nb::make_tuple(kConstraints[0], kConstraints[1], kConstraints[2], kConstraints[3]);
    m.attr("_ROBUST_PROBABILITY") = sz::kRobustProbability;

    // ---------------------------------------------------------------- records
    nb::object property = builtin("property");
    nb::dict ns;
    ns["feasible_fraction"] = property(py::declared_method(
        "SafezoneResult",
        "def feasible_fraction(self) -> float",
        &feasible_fraction,
        "Share of feasible points (0 to 1): the mean of feasible, 0.0 when it has no cells."));
    ns["to_dict"] = py::declared_method(
        "SafezoneResult",
        "def to_dict(self) -> dict[str, typing.Any]",
        &safezone_to_dict,
        "The scan as a JSON-ready map: n_T, n_P, feasible_fraction (rounded to 4 decimal places),\n"
        "T_range_C [first, last] (°C), P_range_Pa [first, last] (Pa), the four boundary lists and the\n"
        "metadata map (the record's own objects).  The grids and the mask are left out.");
    g_result =
        py::make_record(
            m, "SafezoneResult",
            {py::required("T_grid", "numpy.ndarray"), py::required("P_grid", "numpy.ndarray"),
             py::required("feasible", "numpy.ndarray"),
             py::with_factory("collapse_boundary", builtin("list"), "list[tuple[float, float]]"),
             py::with_factory("meltback_boundary", builtin("list"), "list[tuple[float, float]]"),
             py::with_factory("choked_boundary", builtin("list"), "list[tuple[float, float]]"),
             py::with_factory("condenser_boundary", builtin("list"), "list[tuple[float, float]]"),
             py::with_factory("metadata", builtin("dict"), "dict[str, typing.Any]")},
            ns,
            "A design-space scan (compute_safezone).\n\n"
            "T_grid: shelf temperatures (°C), the first axis.\n"
            "P_grid: chamber pressures (Pa), the second axis.\n"
            "feasible: boolean mask of shape (len(T_grid), len(P_grid)), True where the point violated none of\n"
            "the four safety checks.\n"
            "collapse_boundary, meltback_boundary, choked_boundary, condenser_boundary: per shelf temperature\n"
            "whose row turns unsafe for that check above its lowest pressure, the point (shelf temperature °C,\n"
            "last safe pressure Pa), in increasing temperature order.\n"
            "metadata: n_T, n_P, n_runs, coarse, constraints, feasible_fraction (rounded to 4 places),\n"
            "formulation, parallel.")
            .release()
            .ptr();
    nb::dict robust_ns;
    robust_ns["to_dict"] = py::declared_method(
        "RobustSafezoneResult",
        "def to_dict(self) -> dict[str, typing.Any]",
        &robust_to_dict,
        "The robust scan as a JSON-ready map: n_T, n_P, robust_threshold (0.95), T_range_C [first, last]\n"
        "(°C), P_range_Pa [first, last] (Pa), robust_boundary and metadata (the record's own objects).\n"
        "The probability field is left out.");
    g_robust_result =
        py::make_record(
            m, "RobustSafezoneResult",
            {py::required("T_grid", "numpy.ndarray"), py::required("P_grid", "numpy.ndarray"),
             py::required("feasible_probability", "numpy.ndarray"),
             py::with_factory("robust_boundary", builtin("list"), "list[tuple[float, float]]"),
             py::with_factory("metadata", builtin("dict"), "dict[str, typing.Any]")},
            robust_ns,
            "A robust design-space scan (robust_safezone).\n\n"
            "T_grid: shelf temperatures (°C), the first axis.\n"
            "P_grid: chamber pressures (Pa), the second axis.\n"
            "feasible_probability: float64 array of shape (len(T_grid), len(P_grid)), the share (0 to 1) of a\n"
            "point's Monte-Carlo runs that violated none of the four safety checks.\n"
            "robust_boundary: per shelf temperature whose probability first drops below 0.95 above its lowest\n"
            "pressure, the point (shelf temperature °C, last pressure before the drop Pa), in increasing\n"
            "temperature order.\n"
            "metadata: n_runs, n_mc, seed, coarse, robust_threshold, parameter_fields, formulation, parallel.")
            .release()
            .ptr();

    // ---------------------------------------------------------------- logger silencing
    nb::dict silence_ns;
    silence_ns["__init__"] = py::declared_method(
        "_silence_logging",
        "def __init__(self) -> None",
        &silence_init,
        "A guard; nothing happens before the block is entered.");
    silence_ns["__enter__"] =
        py::declared_method(
            "_silence_logging",
            "def __enter__(self) -> _silence_logging",
            &silence_enter,
            "Counts the block as a run under way: the first records the own levels of the process model's two "
            "loggers and raises both to critical.");
    silence_ns["__exit__"] = py::declared_method(
        "_silence_logging",
        "def __exit__(self, exc_type: type | None, exc: BaseException | None, tb: types.TracebackType | None) -> bool",
        &silence_exit,
        "Ends the block's count: the last one under way sets both loggers back to their recorded levels; an "
        "error of the block goes on (returns False).");
    py::make_class(m, "_silence_logging", silence_ns,
                   "with _silence_logging(): the process model's two loggers at critical inside the block, their "
                   "own earlier levels (an unset level included) restored on leaving it, also by an error.  Blocks "
                   "and scans in several threads share one count: the levels go back when the last one ends.");
    g_silencer = new Silencer();
    py::import_attr("os", "register_at_fork")(
        nb::arg("after_in_child") = nb::cpp_function([] { silencer_after_fork(); }, nb::name("_silencer_after_fork")));

    // ---------------------------------------------------------------- functions
    py::def(m,
            "def _grid_values(lo: float, hi: float, step: float) -> numpy.ndarray",
            &grid_values_py,
            "lo + k step for k = 0 .. n - 1, n = ceil((hi + 1e-9 step - lo) / step): the scan grid from lo up\n"
            "to hi inclusive (float64 array, the unit of the arguments).");
    py::def(m,
            "def _evaluate_point(base: velanor.config.pharma_schemas.LyophilizationInput, t_shelf: float, "
            "p_chamber: float, coarse: bool) -> dict[str, int]",
            &evaluate_point_py,
            "One design-space run on a deep copy of base: the shelf at t_shelf (°C) for 3000 min, then 20 °C;\n"
            "the chamber at p_chamber (Pa); 12 nodes and dt_max 300 s when coarse.  Returns the violation count\n"
            "of each of the four safety checks.");
    py::def(m,
            "def _evaluate_point_overrides(base: velanor.config.pharma_schemas.LyophilizationInput, "
            "t_shelf: float, p_chamber: float, coarse: bool, overrides: collections.abc.Mapping[str, float]) "
            "-> dict[str, int]",
            &evaluate_overrides_py,
            "_evaluate_point with the fields of overrides (name -> value in the field's unit) set on the copy\n"
            "first, each through the record's validation; the point's profiles and coarse settings win.");
    py::def(m,
            "def result_feasible_fraction(feasible: numpy.typing.ArrayLike) -> float",
            &result_feasible_fraction,
            "Share of True cells of a boolean mask (0 to 1); 0.0 for a mask without cells.");
    py::def(m,
            "def boundary_from_mask(safe: numpy.typing.ArrayLike, axis: int = 1) -> list[tuple[float, float]]",
            &boundary_from_mask,
            "Boundary of a two-dimensional boolean safe mask (True = safe), in grid indices: for each line\n"
            "(each row read along the columns when axis is 1, else each column read down the rows), in line\n"
            "order, whose first unsafe cell u is not its first cell, the pair (line index, u - 0.5), half-way\n"
            "between the last safe and the first unsafe cell.");
    py::def(m,
            "def compute_safezone(base: velanor.config.pharma_schemas.LyophilizationInput, "
            "T_shelf_range: collections.abc.Sequence[float] = (-40.0, 0.0, 0.5), "
            "P_range: collections.abc.Sequence[float] = (5.0, 30.0, 0.5), coarse: bool = True, "
            "parallel: int = 0) -> SafezoneResult",
            &compute_safezone,
            "Scans constant shelf temperatures T_shelf_range = (lo, hi, step) in °C by constant chamber\n"
            "pressures P_range = (lo, hi, step) in Pa (each grid from lo up to hi inclusive).  Every point is\n"
            "one process-model run of a deep copy of base with the shelf held at the point's temperature for\n"
            "3000 min, then 20 °C, the chamber at its pressure, and (coarse) 12 nodes and dt_max 300 s; it is\n"
            "feasible when the run violated none of the safety checks collapse, meltback, condenser_overload\n"
            "and choked_flow.\n"
            "parallel: up to that many worker processes (0: serially here); a pooled scan returns exactly\n"
            "the serial one, and issues the runs' warnings here in run order.  The runs go to the workers\n"
            "in blocks of consecutive points.  No pool is started where it cannot help: with parallel = 1,\n"
            "on a machine with one processor, or when the runs are too short to pay for starting one (the\n"
            "first run is made and timed here); no more workers than processors or runs.  A scan makes at most\n"
            "1000000 runs, with at most 1024 workers.  base is validated anew first (a record changed\n"
            "without validation is a ValueError naming the field by its path) and never changed.");
    py::def(m,
            "def robust_safezone(base: velanor.config.pharma_schemas.LyophilizationInput, "
            "parameter_distributions: collections.abc.Mapping[str, velanor.analysis.uncertainty.Distribution], "
            "n_mc: int = 100, T_shelf_range: collections.abc.Sequence[float] = (-40.0, 0.0, 2.0), "
            "P_range: collections.abc.Sequence[float] = (5.0, 30.0, 5.0), coarse: bool = True, "
            "seed: int | None = None, parallel: int = 0) -> RobustSafezoneResult",
            &robust_safezone,
            "Probability of feasibility of every point of the shelf-temperature (°C) by chamber-pressure (Pa)\n"
            "grid, as in compute_safezone, under uncertain input fields: each point is run n_mc times, each run\n"
            "with the fields of parameter_distributions (field name -> any object with a vectorised ppf, e.g.\n"
            "a velanor.analysis.uncertainty.Distribution, in the field's unit) set to their own draws.  All\n"
            "draws come first, from numpy.random.default_rng(seed): one uniform block, one ppf call per field.\n"
            "The robust boundary marks, per shelf temperature, the last pressure before the probability first\n"
            "drops below 0.95.\n"
            "parallel: up to that many worker processes (0: serially here); a pooled scan returns exactly\n"
            "the serial one, and issues the runs' warnings here in run order.  The runs go to the workers\n"
            "in blocks of consecutive points.  No pool is started where it cannot help: with parallel = 1,\n"
            "on a machine with one processor, or when the runs are too short to pay for starting one (the\n"
            "first run is made and timed here); no more workers than processors or runs.  At most 1000000\n"
            "runs and 20000000 draws (runs x fields), with at most 1024 workers.  base is validated anew\n"
            "first and never changed.");
    py::def_worker<&worker_safezone_point>(
        m, "_worker_safezone_point",
        "_worker_safezone_point(base_dict, t_shelf, p_chamber, coarse)\n--\n\n"
        "Pool worker: _evaluate_point of the input record validated from its JSON-mode map base_dict.");
    py::def_worker<&worker_robust_point>(
        m, "_worker_robust_point",
        "_worker_robust_point(base_dict, t_shelf, p_chamber, coarse, overrides)\n--\n\n"
        "Pool worker: _evaluate_point_overrides of the input record validated from its JSON-mode map base_dict.");
}
