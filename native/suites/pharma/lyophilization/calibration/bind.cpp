// velanor.suites.pharma.lyophilization.calibration: fitting parameters of the
// single-vial process model to observed product temperature, sublimation flux
// and, optionally, a pressure-rise curve.
//
// The Python face: the observation record and the three result records; the
// least-squares fit calibrate (SciPy's bounded trust-region-reflective
// least_squares driving the residual function written here); the Laplace
// posterior calibrate_bayesian; the unified entry fit_lyo with its JSON-ready
// map; and the synthetic observation generators.  Every model run works on
// its own deep copy of the caller's input record and a fresh model, and the
// process model's two loggers are raised to critical before each run (never
// restored).  The process model and the pressure-rise forward model are read
// from this module's attributes at each use.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calibration.hpp"
#include "../coarse.hpp"
#include "velanor/interp.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/numeric.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"
#include "velanor/stats.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace cal = velanor::calibration;

namespace {

// ------------------------------------------------------------------ constants

const char* const kLoggerNames[] = {"velanor.core.moving_boundary", "velanor.suites.pharma.lyophilization.models"};
// silence_loggers both compares with this level and sets it, so a logger that already stands at it
// is left alone.
constexpr int kCritical = 50;  // logging.CRITICAL

// Fit parameter -> input field it sets, and its default bounds (field units).
struct Param {
    // The key callers use in param_space, domain, x0 and params, and the key of _PARAM_FIELDS and
    // _DEFAULT_DOMAIN.
    const char* name;
    // The attribute written on a copy of the input record. It equals the name in every row but
    // one: "rp" sets dried_layer_pore_radius, which is why errors built from fields show that
    // longer name.
    const char* field;
    // Used by fit_lyo alone, for a requested name that the caller's domain leaves out; calibrate
    // and calibrate_bayesian take their bounds from param_space.
    double lo, hi;
};
// The module initialiser builds _PARAM_FIELDS, _DEFAULT_DOMAIN and the list in the
// unknown-parameter message from this table, so a new row makes a name fittable. Start values from
// the excipient table are the exception: fit_lyo handles h_shelf and rp by name.
const Param kParams[] = {
    {"h_shelf", "h_shelf", 1.0, 200.0},
    {"rp", "dried_layer_pore_radius", 1e-06, 0.0001},
    {"contact_fraction", "contact_fraction", 0.0001, 0.2},
    {"gap_distance", "gap_distance", 0.0001, 0.002},
    {"desorption_A", "desorption_A", 1000.0, 1e9},
    {"desorption_Ea", "desorption_Ea", 20000.0, 150000.0},
};

// Coarse process-model settings of fits and synthetic data.
using velanor::lyophilization::kCoarseNodes;
// The docstring of calibrate quotes the coarse settings as 12 nodes and 120 s, so that text has to
// follow a change of either constant.
constexpr double kCoarseDtMax = velanor::lyophilization::kCoarseFitDtMax;  // s
// Vials behind a simulated pressure-rise curve of the fit.
constexpr long long kRiserVials = 1000;
// Solver tolerances of the fit (xtol and ftol; gtol).
constexpr double kRtol = 1e-6;
// fit_lyo and bayesian_core fit with kRtol and this value, while calibrate takes both from its
// caller. The defaults written in calibrate's signature text repeat the two numbers and have to be
// kept in step by hand.
constexpr double kAtol = 1e-9;
// Rejection sampling of the posterior: rounds and smallest block.
constexpr int kMaxRounds = 200;
// Takes effect for requests below 64 samples, where four times the count would be smaller than
// 256.
constexpr long long kMinBlock = 256;
// Largest counts taken: posterior samples (a block of draws is four times
// as many rows), and observation times, vials and vial observations of the
// synthetic generators.  Far beyond any fit; they keep a mistyped count from
// asking for gigabytes.
constexpr long long kMaxSamples = 1'000'000;
// Applied to the vial count, to the time count and also to their product, since the per-vial
// arrays hold one number for each pair.
constexpr long long kMaxPoints = 10'000'000;
// Decimal places of the JSON-ready fit map.
constexpr int kDigits = 6;
// Used for the entries of the covariance matrix in fit_to_dict; the other numbers there take
// kDigits.
constexpr int kCovDigits = 8;

// Raised by ran_primary_end, which serves the synthetic generators; that is why the text speaks of
// true_config and not of base_config.
const char* const kNoPrimary = "Primary drying did not run; check the configuration (true_config).";
// Issued as a warning by fit_lyo, after which the fit goes ahead.
const char* const kPoorlyIdentified =
    "Fitting h_shelf and rp together without a Riser channel can be poorly identified (shelf heat transfer vs "
    "dried-layer resistance). Add a pressure-rise observation or fit them separately.";

// Bound once at import, kept for the life of the process.
PyObject* g_param_fields = nullptr;  // _PARAM_FIELDS
// The same dict object as the module attribute, as is the case for _PARAM_FIELDS. Changing an
// entry in place from Python therefore affects later fits, while rebinding the attribute on the
// module does not.
PyObject* g_default_domain = nullptr;  // _DEFAULT_DOMAIN
// The record types below are called with positional values, so the field order given to
// make_record and the argument order at each call must change together.
PyObject* g_data = nullptr;
PyObject* g_result = nullptr;
PyObject* g_bayes = nullptr;
PyObject* g_fit = nullptr;
// Filled once during module initialisation and read when check_known composes its message.
std::string g_supported;  // the sorted parameter names as a Python list


// ------------------------------------------------------------------ argument kinds

bool is_map(nb::handle h) {
    // A plain dict, the common case, is accepted without touching collections.abc.
    if (PyDict_Check(h.ptr())) return true;
    static py::Lazy mapping_cache("collections.abc", "Mapping");
    PyObject* mapping = mapping_cache.ptr();
    // The instance test can fail with a Python error and return -1, so the status is checked
    // before it is compared with 1.
    return py::checked_status(PyObject_IsInstance(h.ptr(), mapping)) == 1;
}

using Items = std::vector<std::pair<nb::object, nb::object>>;

// The (key, value) pairs of a map, in its order, read once: every later step
// of a call works on this one snapshot, so a map whose items change between
// reads cannot make the parameter count of two steps disagree.
Items items_of(nb::handle map) {
    nb::object items = py::checked(PyMapping_Items(map.ptr()));
    Items out;
    // Each pair takes its own references, so the snapshot stays valid after the temporary list of
    // items is gone.
    for (nb::handle item : items) out.emplace_back(nb::borrow(item[0]), nb::borrow(item[1]));
    return out;
}

// This is Python's "in": for a map it tests the keys, for a tuple such as params it compares the
// elements. fit_lyo relies on both meanings.
bool contains(nb::handle container, nb::handle key) {
    return py::checked_status(PySequence_Contains(container.ptr(), key.ptr())) == 1;
}

bool contains(nb::handle container, const char* key) { return contains(container, nb::str(key)); }

// format(value, "") as UTF-8: what "{}".format(value) writes (a lone
// surrogate in the text is Python's UnicodeEncodeError).
std::string plain(nb::handle value) {
    // Released from its owner and held as a raw pointer, so no destructor touches the interpreter
    // when static objects are torn down at exit.
    static PyObject* empty = nb::str("").release().ptr();
    return py::str(py::checked(PyObject_Format(value.ptr(), empty)));
}

// A count already read as an integer, refused when it exceeds `bound`
// (ValueError naming the argument and the bound).
long long bounded_count(long long n, const char* name, long long bound, const char* what) {
    // Tests the upper end alone: 1000000 passes a bound of 1000000 and 1000001 is refused. Callers
    // test the lower end themselves, before or after this call.
    if (n > bound)
        py::raise_value(std::string(name) + " = " + std::to_string(n) + " exceeds the largest " + what + ", " +
                        std::to_string(bound) + ".");
    return n;
}

// A count that must be at least one (an empty set of observations or vials
// gives no data), refused otherwise with a ValueError naming the argument.
void at_least_one(long long n, const char* name) {
    // Zero and negative counts are stopped here, which matters because the counts are later cast
    // to std::size_t, where -1 would become a huge size.
    if (n < 1) py::raise_value(std::string(name) + " must be >= 1; got " + std::to_string(n) + ".");
}

// Refusals of numbers that cannot be meant, each a ValueError naming the
// argument and the value as Python writes it.  NaN never passes.
void non_negative(double v, const char* name) {
    // Written as a negated comparison because every comparison with NaN is false. Infinity passes,
    // on purpose for the noise scales: dividing by it makes the channel's residuals zero.
    if (!(v >= 0.0)) py::raise_value(std::string(name) + " must be >= 0; got " + py::repr(v) + ".");
}
void finite_non_negative(double v, const char* name) {
    // Stricter than non_negative: infinity is refused too, because these values are multiplied
    // into times and temperatures, where it would give infinite or NaN observations.
    if (!(v >= 0.0 && std::isfinite(v)))
        py::raise_value(std::string(name) + " must be a finite number >= 0; got " + py::repr(v) + ".");
}
void finite_positive(double v, const char* name) {
    // Zero is refused along with infinity and NaN; used for the solver tolerances and the end
    // fraction of the observation window.
    if (!(v > 0.0 && std::isfinite(v)))
        py::raise_value(std::string(name) + " must be a finite number > 0; got " + py::repr(v) + ".");
}

// ------------------------------------------------------------------ parameters

// The input field a parameter sets; a KeyError naming it when it is none.
nb::object field_of(nb::handle name) {
    // The lookup returns a borrowed reference, or null both for a missing key and for a failure
    // such as an unhashable name. The error indicator tells the two apart, so a TypeError is not
    // reported as an unknown parameter.
    PyObject* f = PyDict_GetItemWithError(g_param_fields, name.ptr());
    if (!f) {
        if (PyErr_Occurred()) throw nb::python_error();
        py::raise_key(name);
    }
    // Takes a reference of its own, so the field name stays alive whatever later happens to the
    // dict.
    return nb::borrow(f);
}

// The unknown-parameter error when any name is not a fit parameter (all of
// them listed, in order, repeats kept).
void check_known(const std::vector<nb::object>& names) {
    // Collects the strangers before raising, so that one message reports them together:
    // ("h_shelf", "foo", "bar") yields ['foo', 'bar'].
    nb::list unknown;
    for (const nb::object& name : names)
        if (py::checked_status(PyDict_Contains(g_param_fields, name.ptr())) == 0) unknown.append(name);
    if (nb::len(unknown) > 0)
        py::raise_value("Unknown calibration parameter(s) " + py::str(unknown) + ". Supported: " + g_supported + ".");
}

// A bound pair unpacked as Python unpacks it, with lo < hi required.
std::pair<nb::object, nb::object> checked_bounds(nb::handle name, nb::handle bounds) {
    auto pair = py::unpack_pair(bounds);
    // The test runs on the caller's own objects with Python's >=, before any conversion to double,
    // and an error from the comparison is passed on. Equal bounds such as (5, 5) are refused,
    // since SciPy's bounded solver needs each lower bound strictly below its upper one.
    if (py::checked_status(PyObject_RichCompareBool(pair.first.ptr(), pair.second.ptr(), Py_GE)) == 1)
        py::raise_value("Parameter '" + plain(name) + "' bounds must satisfy lo < hi; got (" + plain(pair.first) +
                        ", " + plain(pair.second) + ").");
    return pair;
}

// ------------------------------------------------------------------ model runs

void silence_loggers() {
    static py::Lazy get_logger_cache("logging", "getLogger");
    PyObject* get_logger = get_logger_cache.ptr();
    for (const char* name : kLoggerNames) {
        nb::object logger = nb::borrow(get_logger)(name);
        // Setting a level also makes Python's logging drop its cached level checks, so repeated
        // runs of a fit skip the call. The test is repeated at each run because other code may
        // have lowered the level in between.
        if (!(py::attr(logger, "level").equal(nb::int_(kCritical)))) py::attr(logger, "setLevel")(kCritical);
    }
}

// The copy is deep so that a nested object reached through the copy is not shared with the
// caller's record.
nb::object deep_copy(nb::handle inp) { return py::attr(inp, "model_copy")(nb::arg("deep") = true); }

// A configuration argument: a LyophilizationInput (its fields are checked by the runs).
void check_config(nb::handle config, const char* name) {
    // Here the record's kind is checked and its contents are not. calibrate_core revalidates the
    // contents after the names and bounds, so an unknown parameter is reported ahead of a bad
    // field in the configuration.
    py::check_record(config, name, "velanor.config.pharma_schemas.LyophilizationInput", false);
}

void set_field(nb::handle inp, nb::handle field, nb::handle value) {
    // Goes through ordinary attribute assignment, so a refusal by the record itself surfaces as
    // its own Python error.
    py::checked_status(PyObject_SetAttr(inp.ptr(), field.ptr(), value.ptr()));
}

void set_coarse(nb::handle inp) {
    // Writes into the record it is given. Both callers, calibrate_core and coarse_run, pass a deep
    // copy they have just made; passing a caller's record would alter it.
    set_field(inp, nb::str("n_nodes"), nb::int_(kCoarseNodes));
    set_field(inp, nb::str("dt_max"), nb::float_(kCoarseDtMax));
}

// One run of a fresh process model on the given input.
nb::object run_once(nb::handle inp) {
    // Repeated at each run and not once at import, because the loggers' levels belong to the whole
    // process and may change between runs.
    silence_loggers();
    // Looking the class up by name at this point means a replacement set on the module, for
    // instance by a test, is used from the next run onwards.
    return py::module_attr("LyophilizationModel")(inp).attr("run")();
}

// A deep copy of base with fields[i] set to values[i].
nb::object apply_values(nb::handle base, const std::vector<nb::object>& fields, const double* values) {
    // Each evaluation starts again from base, so nothing a model run does to its input can leak
    // into the next evaluation. The array behind values must hold at least fields.size() numbers;
    // the callers compare the sizes first.
    nb::object copy = deep_copy(base);
    for (std::size_t i = 0; i < fields.size(); ++i) set_field(copy, fields[i], nb::float_(values[i]));
    return copy;
}

// The run's series `name` interpolated linearly on its time grid at each of
// the n times t, held at the end values (numpy.interp, with its errors).
std::vector<double> sample(nb::handle result, const py::ArrayView& time, const char* name, const double* t,
                           std::size_t n) {
    // The full name "result.T_front" or "result.sublimation_rate" is handed on so that a
    // conversion error says which series was at fault.
    const py::ArrayView fp = py::as_array(py::attr(result, name), std::string("result.") + name);
    // Must precede the interpolation, which needs at least one grid point to hold or interpolate.
    // An empty grid is reported in NumPy's words and ahead of the length comparison.
    if (time.size == 0) py::raise_value("array of sample points is empty");
    if (fp.size != time.size)
        py::raise_value(py::fmt("fp and xp are not of the same length. (result.{}: {} values, result.time: {})", name,
                                fp.size, time.size));
    std::vector<double> out(n);
    // With a grid of 0 and 10 s and values -40 and -30, a time of 5 s gives -35, and 12 s gives
    // -30, the end value. Observations later than the end of the run are thus compared with its
    // last state and do not raise.
    for (std::size_t i = 0; i < n; ++i) out[i] = velanor::interp(t[i], time.data, fp.data, time.size);
    return out;
}

// The two series at the same n times, in the order of those times.
struct Sampled {
    std::vector<double> T_front, m_dot;
};

Sampled sample_run(nb::handle result, const double* t, std::size_t n) {
    // The time grid is converted once and shared by both series, each of which is checked against
    // its length.
    const py::ArrayView time = py::as_array(py::attr(result, "time"), "result.time");
    Sampled s;
    s.T_front = sample(result, time, "T_front", t, n);
    s.m_dot = sample(result, time, "sublimation_rate", t, n);
    return s;
}

// _apply_params(base, params, names): names and values walked side by side
// up to the shorter of the two.
nb::object apply_params(nb::handle base, nb::handle params, nb::handle names) {
    // The type is enforced because a bare string would also iterate, one character at a time, and
    // fail later on a puzzling name.
    if (!PyList_Check(names.ptr())) py::raise_type("names must be a list, not " + py::kind_of(names));
    nb::object copy = deep_copy(base);
    // Iterators are used in place of indexing so that params may be an array, a list or a
    // generator.
    nb::object name_it = py::checked(PyObject_GetIter(names.ptr()));
    nb::object value_it = py::checked(PyObject_GetIter(params.ptr()));
    for (;;) {
        // A null from the iterator means either the end or an error. Both leave the loop, and the
        // check after it sorts them out.
        nb::object name = nb::steal(PyIter_Next(name_it.ptr()));
        if (!name.is_valid()) break;
        nb::object value = nb::steal(PyIter_Next(value_it.ptr()));
        // The name is fetched before the value, so when the names run out no surplus value is
        // consumed. Names h_shelf and rp with the single value 20.0 set h_shelf and leave rp as it
        // is in base.
        if (!value.is_valid()) break;
        nb::object field = field_of(name);
        // The value is turned into a double and back into a Python float, so NumPy scalars and
        // integers reach the record as plain floats.
        set_field(copy, field, nb::float_(py::float_of(value)));
    }
    // the end of either iteration, or its error
    if (PyErr_Occurred()) throw nb::python_error();
    return copy;
}

nb::object run_model(nb::handle base, nb::handle params, nb::handle names, nb::handle obs) {
    // Runs with whatever grid and time step base carries: unlike the fit, this path neither
    // applies the coarse settings nor revalidates the record.
    nb::object inp = apply_params(base, params, names);
    nb::object result = run_once(inp);
    // The view is a named local because it keeps the array alive while sample_run reads through
    // its raw pointer.
    const py::ArrayView t = py::as_array(py::attr(obs, "t"), "obs.t");
    Sampled s = sample_run(result, t.data, t.size);
    return nb::make_tuple(py::to_array(std::move(s.T_front)), py::to_array(std::move(s.m_dot)), result);
}

}  // namespace

// ------------------------------------------------------------------ least squares

namespace velanor::calibration {

// The residual function of one least-squares fit: what every evaluation
// reads, held by the function object that SciPy calls.  It holds Python
// objects (the input copy, the observation arrays, the measured curve), so
// it takes part in cyclic garbage collection.
struct Residuals {
    // Evaluations copy this record and do not write to it, so it stays the fixed starting point
    // for the whole fit, including the final run in calibrate_core.
    nb::object base;  // deep copy of the caller's input, coarse when asked
    // Input field names in parameter order: entry i receives x[i]. The names, bounds and start
    // values in calibrate_core use the same index.
    std::vector<nb::object> fields;
    // Each view holds its array through its owner member, which is why the owners are what the
    // collector is shown.
    py::ArrayView t_obs, T_meas, m_meas;
    // Divisors of the temperature and flux residuals. calibrate_core replaces both defaults before
    // the solver sees the object.
    double sigma_T_eff = 1.0, sigma_m = 1.0;
    nb::object riser;  // measured pressure-rise curve or None

    // Lists the Python references for the garbage collector. A new member that holds a Python
    // object has to be added here and to intact, or a cycle through it could not be found and a
    // cleared object could pass for a usable one.
    template <class F>
    void for_each_object(F&& f) {
        f(base);
        for (nb::object& o : fields) f(o);
        f(t_obs.owner);
        f(T_meas.owner);
        f(m_meas.owner);
        f(riser);
    }

    // False once the collector has cleared the objects (the views then
    // point at released arrays).
    bool intact() const {
        // None counts as valid for riser: a fit without a pressure curve stores the None object,
        // while a cleared member holds no object at all.
        return base.is_valid() && riser.is_valid() && t_obs.owner.is_valid() && T_meas.owner.is_valid() &&
               m_meas.owner.is_valid() &&
               std::all_of(fields.begin(), fields.end(), [](const nb::object& o) { return o.is_valid(); });
    }

    // The result is n temperature residuals, then n flux residuals, then the pressure residuals if
    // there is a curve. It needs at least one observation, because the last time and the first
    // residual are read without a test; calibrate_core refuses empty arrays beforehand.
    std::vector<double> operator()(const double* x) const {
        nb::object result = run_once(apply_values(base, fields, x));
        const std::size_t n = t_obs.size;
        const Sampled s = sample_run(result, t_obs.data, n);
        std::vector<double> r;
        r.reserve(2 * n);
        // Each entry is (model - measured) / scale: a model temperature of -29 °C against a
        // measured -30 °C with a scale of 2 °C adds 0.5. Dividing by the scales is what lets
        // temperature, flux and pressure share one sum of squares.
        append_scaled(s.T_front.data(), T_meas.data, n, sigma_T_eff, r);
        append_scaled(s.m_dot.data(), m_meas.data, n, sigma_m, r);
        if (!riser.is_none()) {
            // The simulated test starts at the last observation time; the two
            // curves are paired sample by sample.
            nb::object curve =
                py::module_attr("simulate_pressure_rise")(result, t_obs[n - 1], nb::arg("n_vials") = kRiserVials);
            // Converted at each evaluation from the curve object kept in riser; the named views
            // keep the arrays alive until the residuals are written.
            const py::ArrayView p_meas = py::as_array(py::attr(riser, "P_chamber"), "riser.P_chamber");
            const py::ArrayView p_model = py::as_array(py::attr(curve, "P_chamber"), "curve.P_chamber");
            if (p_meas.size == 0)
                py::raise_value("zero-size array to reduction operation maximum which has no identity");
            // Taken from the measured curve alone, so the weight of this channel does not shift as
            // the solver changes the parameters.
            const double sigma_p = pressure_scale(p_meas.data, p_meas.size);
            // Pairing by position assumes that both curves are sampled at the same spacing from
            // the start of the test. A surplus tail is ignored: 60 measured and 50 simulated
            // values give 50 residuals.
            append_scaled(p_model.data, p_meas.data, std::min(p_meas.size, p_model.size), sigma_p, r);
        }
        // The solver cannot step from residuals whose sum of squares is not a
        // number (SciPy would fail naming nothing): the run of base_config or
        // the observations hold values that are not finite or far beyond any
        // real range.
        // The residual named is the first NaN, else the largest in magnitude.
        double cost = 0.0;
        // Index 0 is a valid start because there are at least two residuals, one temperature and
        // one flux value.
        std::size_t worst = 0;
        for (std::size_t i = 0; i < r.size(); ++i) {
            // A NaN or an infinity in one residual carries through the sum, and so does overflow:
            // a finite residual of 1e200 squares to infinity. One test of the sum after the loop
            // therefore covers the three cases.
            cost += r[i] * r[i];
            // Once a NaN has been found the index stays put, so the message names the first one.
            // For residuals 1, NaN, 5, NaN it ends at 1. The loop still runs on to complete the
            // sum.
            if (std::isnan(r[worst])) continue;
            if (std::isnan(r[i]) || std::fabs(r[i]) > std::fabs(r[worst])) worst = i;
        }
        if (!std::isfinite(cost)) {
            std::string at;
            // Lists the trial point by input field, for example "h_shelf = 20.0,
            // dried_layer_pore_radius = 1e-05", so the failing run can be repeated by setting
            // those fields on the input record.
            for (std::size_t j = 0; j < fields.size(); ++j)
                at += (j ? ", " : "") + py::str(fields[j]) + " = " + py::repr(x[j]);
            py::raise_value("the residuals of base_config with " + at + " cannot be fitted: their sum of squares is " +
                            py::repr(cost) + " (residual " + std::to_string(worst) + " is " + py::repr(r[worst]) +
                            "); the model run or the observations hold values that are not finite or far out of range");
        }
        return r;
    }
};

}  // namespace velanor::calibration

namespace {

using cal::Residuals;

// residuals(x): the residual vector (float64) of the parameter vector x.
nb::object call_residuals(Residuals& f, nb::handle x_h) {
    // The solver calls back here for each evaluation, so this is where a keyboard interrupt can
    // end a long fit between two model runs.
    velanor::check_interrupt();
    // Python code may still hold the function object after the collector has cleared it;
    // evaluating it then would read through empty references and stale array pointers.
    if (!f.intact()) py::raise_runtime("this residual function was cleared by the garbage collector");
    const py::ArrayView x = py::as_array(x_h, "x");
    // The evaluation reads one value per field from the raw pointer without a size of its own, so
    // a short vector has to be stopped here.
    if (x.size != f.fields.size())
        py::raise_value("x must hold " + std::to_string(f.fields.size()) + " parameter values; got " +
                        std::to_string(x.size) + ".");
    return py::to_array(f(x.data));
}

// The fit shared by calibrate, calibrate_bayesian and fit_lyo. The names in space must be
// distinct, which holds because its items come from a map. The argument checks below come ahead of
// the solver call, so a refused argument costs no model run.
nb::object calibrate_core(nb::handle observations, nb::handle base_config, const Items& space, double sigma_T,
                          double sigma_m_rel, double rtol, double atol, bool coarse, nb::handle x0) {
    if (space.empty()) py::raise_value("param_space must declare at least one parameter to fit.");
    std::vector<nb::object> names;
    for (const auto& kv : space) names.push_back(kv.first);
    // Comes before the bounds, so a misspelt name is reported as unknown even when its bounds are
    // wrong as well.
    check_known(names);
    std::vector<std::pair<nb::object, nb::object>> bounds;
    // Keeps the Python objects of each pair; they become doubles further down, where an error can
    // name the exact entry.
    for (const auto& kv : space) bounds.push_back(checked_bounds(kv.first, kv.second));

    // The residual object is moved into a Python object first and filled afterwards, because that
    // Python object is what SciPy calls.
    nb::object fun = nb::cast(Residuals{}, nb::rv_policy::move);
    // A reference into the object owned by fun, not a copy: what is assigned through it is what
    // the solver evaluates, and it is valid for as long as fun lives.
    Residuals& fit = nb::cast<Residuals&>(fun);
    py::revalidated(base_config, "base_config");  // a record changed without validation is refused before any run
    fit.base = deep_copy(base_config);
    // Changes the private copy, so the caller's record keeps its own grid and time step. The final
    // run for r² starts from the same copy and so uses the same settings as the fit.
    if (coarse) set_coarse(fit.base);
    fit.t_obs = py::as_array(py::attr(observations, "t"), "observations.t");
    fit.T_meas = py::as_array(py::attr(observations, "T_product_meas"), "observations.T_product_meas");
    fit.m_meas = py::as_array(py::attr(observations, "sublimation_rate_meas"), "observations.sublimation_rate_meas");
    const std::size_t N = fit.t_obs.size;
    // Besides mismatched data this rules out N = 0, on which the residual function depends when it
    // reads the last observation time.
    if (N == 0 || fit.T_meas.size != N || fit.m_meas.size != N)
        py::raise_value("Observation arrays must be non-empty and equal length (observations.t: " + std::to_string(N) +
                        ", observations.T_product_meas: " + std::to_string(fit.T_meas.size) +
                        ", observations.sublimation_rate_meas: " + std::to_string(fit.m_meas.size) + " values).");
    // A negative noise scale only flips the sign of its residuals; a
    // tolerance that is zero, negative or NaN silently disables its stopping
    // test and an infinite one stops the solver at its first step: none can
    // be meant.  A zero scale stays the solver's affair (non-finite residuals
    // without a spread between vials); an infinite one drops its channel.
    non_negative(sigma_T, "sigma_T");
    non_negative(sigma_m_rel, "sigma_m_rel");
    finite_positive(rtol, "rtol");
    finite_positive(atol, "atol");

    // Noise scales: the flux relative to its largest value, the temperature
    // widened by the spread between vials when there are several.
    fit.sigma_m = cal::flux_scale(fit.m_meas.data, N, sigma_m_rel);
    // The plain value stands when there is no per-vial data or a single vial, since one row has no
    // spread between vials.
    fit.sigma_T_eff = sigma_T;
    nb::object vial = py::attr(observations, "vial_T_product");
    if (!vial.is_none()) {
        const py::ArrayView v = py::as_array(vial, "observations.vial_T_product");
        // The dimension test comes first because a zero-dimensional array has no shape[0] to read.
        // Rows are vials, so the column count is size / rows: 80 values in 8 rows give 10 times.
        if (v.ndim >= 1 && v.shape[0] > 1)
            fit.sigma_T_eff = cal::temperature_scale(sigma_T, v.data, v.shape[0], v.size / v.shape[0]);
    }
    fit.riser = py::attr(observations, "riser");
    // Pushed in the order of names, which keeps fields, bounds, start values and the solver's
    // vector aligned by index.
    for (const nb::object& name : names) fit.fields.push_back(field_of(name));

    // Start at the mid-points, or at the given start values, inside the bounds.
    const std::size_t k = names.size();
    std::vector<double> lo(k), hi(k), p0(k);
    for (std::size_t i = 0; i < k; ++i) {
        // The label gives errors such as one about param_space['h_shelf'][0], so the caller can
        // see which entry was not a number.
        lo[i] = py::float_of(bounds[i].first, py::fmt("param_space[{!r}][0]", names[i]));
        hi[i] = py::float_of(bounds[i].second, py::fmt("param_space[{!r}][1]", names[i]));
        // For the default h_shelf bounds of 1 and 200 this starts at 100.5.
        p0[i] = 0.5 * (lo[i] + hi[i]);
    }
    // Start values may be partial: a parameter missing from x0 keeps its mid-point, and keys of x0
    // that are not being fitted are ignored.
    if (!x0.is_none())
        for (std::size_t i = 0; i < k; ++i)
            if (contains(x0, names[i])) p0[i] = py::float_of(py::get_item(x0, names[i]), py::fmt("x0[{!r}]", names[i]));
    for (std::size_t i = 0; i < k; ++i) {
        // SciPy refuses a start outside the bounds, so it is moved to the nearest one: with bounds
        // 1 to 200 a start of 250 becomes 200.
        if (p0[i] < lo[i]) p0[i] = lo[i];
        if (p0[i] > hi[i]) p0[i] = hi[i];
    }

    static py::Lazy least_squares_cache("scipy.optimize", "least_squares");
    PyObject* least_squares = least_squares_cache.ptr();
    // rtol sets two stopping tests, on the step and on the cost, while atol goes to the gradient
    // test. No Jacobian is given, so SciPy estimates it by finite differences, which costs about
    // one more model run per parameter for each Jacobian. The vectors p0, lo and hi are moved away
    // here and must not be read afterwards.
    nb::object sol = nb::borrow(least_squares)(
        fun, py::to_array(std::move(p0)),
        nb::arg("bounds") = nb::make_tuple(py::to_array(std::move(lo)), py::to_array(std::move(hi))),
        nb::arg("method") = "trf", nb::arg("xtol") = rtol, nb::arg("ftol") = rtol, nb::arg("gtol") = atol);

    // Goodness of fit of the final parameters, on the raw differences.
    const py::ArrayView x = py::as_array(py::attr(sol, "x"), "sol.x");
    // The next line reads k values through the raw pointer, so the length is confirmed first.
    if (x.size != k) py::raise_runtime("least_squares returned " + std::to_string(x.size) + " values for " +
                                       std::to_string(k) + " parameters");
    // One more model run at the solution, because the residual function returns scaled differences
    // and drops the series. r² then ignores the noise scales, so a channel left out of the fit by
    // an infinite scale still gets a meaningful r².
    const Sampled s = sample_run(run_once(apply_values(fit.base, fit.fields, x.data)), fit.t_obs.data, N);
    const double r2_T = cal::r_squared(s.T_front.data(), fit.T_meas.data, N);
    const double r2_m = cal::r_squared(s.m_dot.data(), fit.m_meas.data, N);

    // Covariance (JᵀJ)⁻¹ σ²: NaN when it is undetermined.
    const py::ArrayView f = py::as_array(py::attr(sol, "fun"), "sol.fun");
    nb::object jac = py::attr(sol, "jac");
    std::vector<double> cov;
    // A solution without a Jacobian gets the same NaN marking as an undetermined fit, so
    // bayesian_core handles both through its one finiteness test.
    if (jac.is_none()) {
        cov.assign(k * k, std::nan(""));
    } else {
        // Read as a dense matrix with one row per residual and one column per parameter; the size
        // test protects the raw access in covariance.
        const py::ArrayView J = py::as_array(jac);
        if (J.size != f.size * k)
            py::raise_runtime("least_squares returned a Jacobian of " + std::to_string(J.size) + " entries for " +
                              std::to_string(f.size) + " residuals and " + std::to_string(k) + " parameters");
        cov = cal::covariance(J.data, f.size, k, f.data);
    }

    nb::dict best;
    // Keyed by the caller's own name objects, in the order of param_space, which is also the row
    // and column order of the covariance.
    for (std::size_t i = 0; i < k; ++i) best[names[i]] = x[i];
    nb::dict meta;
    // SciPy's own count. For this method it leaves out the runs spent on finite-difference
    // Jacobians, and it does not contain the extra run for r² either, so the number of model runs
    // is higher.
    meta["n_evals"] = py::int_of(py::attr(sol, "nfev"));
    meta["success"] = nb::bool_(py::truth(py::attr(sol, "success")));
    meta["sigma_T_C"] = sigma_T;
    // Differs from sigma_T_C when per-vial temperatures were given and their spread widened the
    // scale; with both stored, the weighting can be reconstructed.
    meta["sigma_T_eff_C"] = fit.sigma_T_eff;
    meta["sigma_m_rel"] = sigma_m_rel;
    meta["n_parameters"] = k;
    // Positional, in the order best_params, residuals, r2_T, r2_m, cov, metadata. The residuals
    // are the solver's final vector, still divided by the noise scales.
    return nb::borrow(g_result)(best, f.owner, r2_T, r2_m, py::to_array2(std::move(cov), k, k), meta);
}

nb::object calibrate(nb::handle observations, nb::handle base_config, nb::handle param_space, nb::handle sigma_T_h,
                     nb::handle sigma_m_h, nb::handle rtol_h, nb::handle atol_h, nb::handle coarse_h, nb::handle x0) {
    // Tested before anything is read from the map, so a list of pairs is a TypeError and not a
    // failure halfway through.
    if (!is_map(param_space)) py::raise_type("param_space must be a map, not " + py::kind_of(param_space));
    check_config(base_config, "base_config");
    const double sigma_T = py::to_float(sigma_T_h, "sigma_T");
    const double sigma_m_rel = py::to_float(sigma_m_h, "sigma_m_rel");
    const double rtol = py::to_float(rtol_h, "rtol");
    const double atol = py::to_float(atol_h, "atol");
    const bool coarse = py::flag(coarse_h, "coarse");
    if (!x0.is_none() && !is_map(x0)) py::raise_type("x0 must be a map or None, not " + py::kind_of(x0));
    // The map is read at this point, once, after the scalar arguments have converted; x0 is passed
    // on as it is and looked up by name.
    return calibrate_core(observations, base_config, items_of(param_space), sigma_T, sigma_m_rel, rtol, atol, coarse,
                          x0);
}

// ------------------------------------------------------------------ Laplace posterior

nb::object bayesian_core(nb::handle observations, nb::handle base_config, nb::handle param_space,
                         long long n_samples, nb::handle seed, double sigma_T, double sigma_m_rel, bool coarse) {
    // The count is tested before the least-squares fit, so a bad value is refused without a single
    // model run.
    if (n_samples <= 0) py::raise_value("n_samples must be > 0; got " + std::to_string(n_samples) + ".");
    // The limit bounds the memory of one block: 1000000 samples of six parameters draw 4000000
    // rows of six doubles, about 192 MB.
    bounded_count(n_samples, "n_samples", kMaxSamples, "number of posterior samples");
    // The same snapshot feeds the fit and the truncation bounds below, so the two cannot differ.
    const Items space = items_of(param_space);
    if (space.empty()) py::raise_value("param_space must declare at least one parameter.");
    // Given no start values, so this fit begins at the bound mid-points. Its optimum becomes the
    // mean of the normal distribution and its covariance the spread.
    nb::object ls = calibrate_core(observations, base_config, space, sigma_T, sigma_m_rel, kRtol, kAtol, coarse,
                                   nb::none());

    const std::size_t k = space.size();
    nb::list names;
    std::vector<double> mean(k), lo(k), hi(k);
    nb::object best = py::attr(ls, "best_params");
    for (std::size_t i = 0; i < k; ++i) {
        names.append(space[i].first);
        // Looked up by name and not by position, so the mean stays aligned with the bounds
        // whatever order the result map has.
        mean[i] = py::float_of(py::get_item(best, space[i].first));
        auto pair = py::unpack_pair(space[i].second);
        lo[i] = py::float_of(pair.first, py::fmt("param_space[{!r}][0]", space[i].first));
        hi[i] = py::float_of(pair.second, py::fmt("param_space[{!r}][1]", space[i].first));
    }
    // Taken as an owned vector because it may be overwritten below without touching the result
    // record.
    std::vector<double> cov = py::as_array(py::attr(ls, "cov"), "ls.cov").vector();
    if (cov.size() != k * k) py::raise_runtime("the least-squares covariance does not match the parameters");
    // One entry that is not finite discards the whole matrix: keeping the rest would mix usable
    // and unusable rows, and the sampler needs a complete covariance.
    if (!std::all_of(cov.begin(), cov.end(), [](double v) { return std::isfinite(v); })) {
        // An undetermined fit: a quarter of each bound width, uncorrelated.
        cov.assign(k * k, 0.0);
        for (std::size_t i = 0; i < k; ++i) {
            // For bounds 1 and 200 the deviation is 0.25 × 199 = 49.75 and the variance 2475.0625.
            // The bounds are strictly ordered, so the variance is positive.
            const double sd = 0.25 * (hi[i] - lo[i]);
            cov[i * k + i] = sd * sd;
        }
    }

    // Rejection sampling of the normal posterior truncated to the bounds.
    static py::Lazy default_rng_cache("numpy.random", "default_rng");
    PyObject* default_rng = default_rng_cache.ptr();
    // The method is bound to one generator used in all rounds, so later blocks continue its stream
    // instead of repeating the first. A fixed seed reproduces the samples as long as the block
    // size stays the same.
    nb::object draw = nb::borrow(default_rng)(seed).attr("multivariate_normal");
    nb::object mean_arr = py::to_array(std::vector<double>(mean));
    nb::object cov_arr = py::to_array2(std::move(cov), k, k);
    // 500 samples draw blocks of 2000 rows; 10 samples would give 40 and are raised to 256. Since
    // the block size follows n_samples, it also decides how many random numbers a round consumes.
    const long long block = std::max(4 * n_samples, kMinBlock);
    const std::size_t wanted = static_cast<std::size_t>(n_samples);
    std::vector<double> kept;
    std::size_t n_kept = 0;
    // The limit ends the loop when the optimum lies where hardly a draw falls within the bounds;
    // without it such a case might not finish.
    for (int round = 0; round < kMaxRounds; ++round) {
        velanor::check_interrupt();
        const py::ArrayView d = py::as_array(draw(mean_arr, cov_arr, nb::arg("size") = block));
        const std::size_t rows = d.size / k;
        // Whole rows are kept or dropped. Clipping single coordinates would pile samples up on the
        // bounds and distort the correlations.
        for (std::size_t r : cal::rows_in_bounds(d.data, rows, k, lo.data(), hi.data()))
            kept.insert(kept.end(), d.data + r * k, d.data + (r + 1) * k);
        n_kept = kept.size() / k;
        if (n_kept >= wanted) break;
    }
    // An error is raised when not one row was accepted, because the percentiles and correlations
    // below need data.
    if (n_kept == 0) py::raise_runtime("Rejection sampling produced no in-bounds posterior samples.");
    // When the rounds end early for lack of accepted rows, the posterior holds the n that were
    // found, while the metadata records the number requested.
    const std::size_t n = std::min(n_kept, wanted);
    // Drops the surplus of the last block. Rows stay in drawing order, so the first n are kept
    // without favouring any value.
    kept.resize(n * k);

    nb::dict posterior, intervals;
    for (std::size_t j = 0; j < k; ++j) {
        // Samples are stored row by row, so a parameter's values lie k apart and are gathered into
        // a contiguous column.
        std::vector<double> column(n);
        for (std::size_t i = 0; i < n; ++i) column[i] = kept[i * k + j];
        const double q_lo = velanor::stats::percentile(column, 2.5);
        const double q_hi = velanor::stats::percentile(column, 97.5);
        // The column is moved into its array here, so both percentiles have to be computed before
        // this line.
        posterior[names[j]] = py::to_array(std::move(column));
        intervals[names[j]] = nb::make_tuple(q_lo, q_hi);
    }
    // One parameter has a correlation of 1 with itself by definition, so the column routine is
    // left for two or more.
    std::vector<double> corr = k == 1 ? std::vector<double>{1.0} : cal::column_correlation(kept.data(), n, k);

    nb::dict meta;
    meta["method"] = "laplace";
    meta["n_samples"] = n_samples;
    // The seed as given, None included; a result drawn with None cannot be redrawn from its
    // metadata.
    meta["seed"] = seed;
    meta["n_evals"] = py::get_item(py::attr(ls, "metadata"), nb::str("n_evals"));
    meta["r2_T"] = py::attr(ls, "r2_T");
    meta["r2_m"] = py::attr(ls, "r2_m");
    meta["names"] = names;
    return nb::borrow(g_bayes)(posterior, intervals, best, py::to_array2(std::move(corr), k, k), meta);
}

nb::object calibrate_bayesian(nb::handle observations, nb::handle base_config, nb::handle param_space,
                              nb::handle n_samples_h, nb::handle seed_h, nb::handle sigma_T_h, nb::handle sigma_m_h,
                              nb::handle coarse_h) {
    if (!is_map(param_space)) py::raise_type("param_space must be a map, not " + py::kind_of(param_space));
    check_config(base_config, "base_config");
    // The scalars are converted here with their names for error messages; their ranges are checked
    // in the core, which fit_lyo enters directly.
    const long long n_samples = py::to_int(n_samples_h, "n_samples");
    nb::object seed = py::to_seed(seed_h);
    const double sigma_T = py::to_float(sigma_T_h, "sigma_T");
    const double sigma_m_rel = py::to_float(sigma_m_h, "sigma_m_rel");
    const bool coarse = py::flag(coarse_h, "coarse");
    return bayesian_core(observations, base_config, param_space, n_samples, seed, sigma_T, sigma_m_rel, coarse);
}

// ------------------------------------------------------------------ unified entry

// √max(c, 0) with Python's max: a NaN variance gives a NaN error.
double stderr_of(double c) { return std::sqrt(0.0 > c ? 0.0 : c); }

// Reads the diagonal of a row-major k × k matrix: for two parameters these are entries 0 and 3.
// The names must be in the order of the matrix rows. A variance of 4 gives 2, and a slightly
// negative one from rounding gives 0.
nb::dict stderr_map(const nb::list& names, const std::vector<double>& cov) {
    const std::size_t k = nb::len(names);
    nb::dict out;
    for (std::size_t i = 0; i < k; ++i) out[names[i]] = stderr_of(cov[i * k + i]);
    return out;
}

// Works in stages: convert the arguments, build the parameter space, look up start values, then
// run one of the two cores and repack its result. Either way the caller gets the same record type,
// with None in the places a method does not fill.
nb::object fit_lyo(nb::handle observations, nb::handle base_config, nb::handle params, nb::handle domain,
                   nb::handle from_excipient, nb::handle method, nb::handle n_samples_h, nb::handle seed_h,
                   nb::handle sigma_T_h, nb::handle sigma_m_h, nb::handle coarse_h) {
    // Requiring a tuple catches the slip of passing 'rp' in place of ('rp',), which would
    // otherwise be walked letter by letter.
    if (!PyTuple_Check(params.ptr())) py::raise_type("params must be a tuple, not " + py::kind_of(params));
    check_config(base_config, "base_config");
    if (!domain.is_none() && !is_map(domain)) py::raise_type("domain must be a map or None, not " + py::kind_of(domain));
    if (!from_excipient.is_none() && !PyUnicode_Check(from_excipient.ptr()))
        py::raise_type("from_excipient must be a string or None, not " + py::kind_of(from_excipient));
    if (!PyUnicode_Check(method.ptr())) py::raise_type("method must be a string, not " + py::kind_of(method));
    // Converted for both methods, so a wrong type is refused even with 'lsq'; the range is tested
    // in bayesian_core and so applies to 'bayesian'.
    const long long n_samples = py::to_int(n_samples_h, "n_samples");
    nb::object seed = py::to_seed(seed_h);
    const double sigma_T = py::to_float(sigma_T_h, "sigma_T");
    const double sigma_m_rel = py::to_float(sigma_m_h, "sigma_m_rel");
    const bool coarse = py::flag(coarse_h, "coarse");

    if (nb::len(params) == 0) py::raise_value("params must declare at least one parameter to fit.");
    std::vector<nb::object> requested;
    for (nb::handle name : params) requested.push_back(nb::borrow(name));
    // After this the lookups in the default domain below are expected to succeed, since both dicts
    // are built from the same table.
    check_known(requested);
    const bool bayesian = py::is_word(method, "bayesian");
    if (!bayesian && !py::is_word(method, "lsq"))
        py::raise_value("Unknown method '" + py::text(method, "method") + "'; supported: lsq, bayesian.");

    // The parameter space: each name once, at its first position, with the
    // caller's bounds where given.
    nb::dict space;
    // ("rp", "h_shelf", "rp") becomes the space rp, h_shelf. That order carries through to the
    // rows of the covariance matrix.
    for (const nb::object& name : requested) {
        if (space.contains(name)) continue;
        // Names in domain that were not requested are ignored, so one domain map can serve several
        // fits.
        const bool given = !domain.is_none() && contains(domain, name);
        space[name] = given ? py::get_item(domain, name) : py::get_item(nb::handle(g_default_domain), name);
    }
    nb::list names;
    nb::dict domain_used;
    for (auto kv : space) {
        // calibrate_core checks the bounds again, but checking them here reports a bad pair before
        // the excipient lookup and the warning.
        auto pair = checked_bounds(kv.first, kv.second);
        names.append(kv.first);
        // A new list of two values for the metadata, in the [lo, hi] form a JSON writer accepts.
        nb::list b;
        b.append(pair.first);
        b.append(pair.second);
        domain_used[kv.first] = b;
    }

    // Start values from the excipient table.
    nb::dict x0;
    if (!from_excipient.is_none()) {
        // Imported at this point, so the reference table is loaded when an excipient is named and
        // not for other fits.
        nb::object lookup = py::import_attr("velanor.suites.pharma.lyophilization.reference", "lookup_excipient");
        nb::object entry = lookup(from_excipient, nb::arg("strict") = true);
        nb::object kv = py::attr(entry, "kv_initial_W_m2K");
        // A table value is used when the parameter was requested and the entry has one. Otherwise
        // the parameter stays out of x0 and the fit starts it at its mid-point.
        if (contains(params, "h_shelf") && !kv.is_none()) x0["h_shelf"] = py::float_of(kv);
        nb::object rp = py::attr(entry, "rp_initial_m");
        if (contains(params, "rp") && !rp.is_none()) x0["rp"] = py::float_of(rp);
    }
    // The test comes before the fit, so the caller sees the warning ahead of the long computation.
    if (contains(params, "h_shelf") && contains(params, "rp") && py::attr(observations, "riser").is_none())
        py::warn(kPoorlyIdentified);

    const std::size_t k = nb::len(names);
    nb::dict meta;
    meta["params"] = names;
    meta["domain"] = domain_used;
    meta["from_excipient"] = from_excipient;

    if (bayesian) {
        nb::object res = bayesian_core(observations, base_config, space, n_samples, seed, sigma_T, sigma_m_rel, coarse);
        nb::object posterior = py::attr(res, "posterior_samples");
        std::vector<py::ArrayView> columns;
        // The views in columns keep the sample arrays alive while they are copied below.
        for (nb::handle name : names) columns.push_back(py::as_array(py::get_item(posterior, name)));
        // columns has at least one element because an empty params was refused above.
        const std::size_t N = columns[0].size;
        for (const py::ArrayView& c : columns)
            if (c.size != N) py::raise_runtime("the posterior samples of the parameters differ in number");
        // Turns separate columns into rows: columns (a0, a1) and (b0, b1) become a0, b0, a1, b1,
        // the layout the covariance routine is given.
        std::vector<double> samples(N * k);
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t i = 0; i < N; ++i) samples[i * k + j] = columns[j][i];
        // Here the covariance and standard errors come from the truncated samples and not from the
        // least-squares matrix, so they also reflect the bounds and exist when that matrix is
        // undetermined.
        std::vector<double> cov = k == 1 ? std::vector<double>{cal::population_variance(samples.data(), N)}
                                         : cal::column_covariance(samples.data(), N, k);
        nb::object res_meta = py::attr(res, "metadata");
        meta["n_samples"] = py::attr(res_meta, "get")("n_samples", n_samples);
        meta["seed"] = seed;
        nb::dict best, intervals;
        // Copied into new dicts, so the returned record does not share these maps with the
        // intermediate result.
        for (auto kv : items_of(py::attr(res, "best_params"))) best[kv.first] = kv.second;
        for (auto kv : items_of(py::attr(res, "credible_intervals"))) intervals[kv.first] = kv.second;
        // Has to come before the record is built, because the covariance vector is moved into its
        // array there. The least-squares branch keeps the same order.
        nb::dict err = stderr_map(names, cov);
        nb::object get = py::attr(res_meta, "get");
        // The residual norm is a fixed 0.0 for this method and says nothing about the quality of
        // the fit; the two r² values are those of the underlying least-squares optimum.
        return nb::borrow(g_fit)(best, py::to_array2(std::move(cov), k, k), err, intervals, 0.0, get("r2_T", 0.0),
                                 get("r2_m", 0.0), "bayesian", posterior, meta);
    }

    // An empty map of start values is passed as None, which lets the fit start from the
    // mid-points.
    nb::object ls = calibrate_core(observations, base_config, items_of(space), sigma_T, sigma_m_rel, kRtol, kAtol,
                                   coarse, nb::len(x0) > 0 ? nb::handle(x0) : nb::none());
    std::vector<double> cov = py::as_array(py::attr(ls, "cov"), "ls.cov").vector();
    // stderr_map indexes the diagonal without a range test, so the size is confirmed first.
    if (cov.size() != k * k) py::raise_runtime("the least-squares covariance does not match the parameters");
    const std::vector<double> r = py::as_array(py::attr(ls, "residuals"), "ls.residuals").vector();
    std::vector<double> sq(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) sq[i] = r[i] * r[i];
    // The square root of the sum of squares: residuals 3 and 4 give 5. Pairwise summation keeps
    // the rounding error small for long residual vectors.
    const double residual_norm = std::sqrt(velanor::pairwise_sum(sq.data(), sq.size()));
    nb::object ls_meta = py::attr(ls, "metadata");
    meta["n_evals"] = py::attr(ls_meta, "get")("n_evals");
    meta["success"] = py::attr(ls_meta, "get")("success");
    meta["sigma_T_eff_C"] = py::attr(ls_meta, "get")("sigma_T_eff_C");
    nb::dict best;
    for (auto kv : items_of(py::attr(ls, "best_params"))) best[kv.first] = kv.second;
    nb::dict err = stderr_map(names, cov);
    // Credible intervals and posterior samples are None for this method, which is how fit_to_dict
    // and callers can tell the two kinds of result apart.
    return nb::borrow(g_fit)(best, py::to_array2(std::move(cov), k, k), err, nb::none(), residual_norm,
                             py::attr(ls, "r2_T"), py::attr(ls, "r2_m"), "lsq", nb::none(), meta);
}

// CalibrationFitResult.to_dict(): the JSON-ready map.
double rounded(nb::handle v, int digits) { return py::round_to(py::float_of(v), digits); }
// The same for a field, a failed conversion naming it.
double rounded(nb::handle v, int digits, const char* field) { return py::round_to(py::float_of(v, field), digits); }

// name -> value rounded; a field that is no map fails on its missing items().
nb::dict rounded_map(nb::handle map) {
    nb::dict out;
    for (nb::handle kv : py::attr(map, "items")()) out[kv[0]] = rounded(kv[1], kDigits);
    return out;
}

// Rebuilds the record from plain dicts, lists and floats, because NumPy arrays and NumPy scalars
// are not accepted by Python's JSON writer.
nb::object fit_to_dict(nb::handle self) {
    nb::dict out;
    out["method"] = py::attr(self, "method");
    out["best_params"] = rounded_map(py::attr(self, "best_params"));
    out["stderr"] = rounded_map(py::attr(self, "stderr"));
    nb::object ci = py::attr(self, "credible_intervals");
    // None is kept as None, JSON's null, so a least-squares result still has the key.
    if (ci.is_none()) {
        out["credible_intervals"] = nb::none();
    } else {
        nb::dict intervals;
        for (nb::handle kv : py::attr(ci, "items")()) {
            // Each interval must unpack into exactly two values; it leaves as a list because JSON
            // has no tuple.
            auto pair = py::unpack_pair(kv[1]);
            nb::list b;
            b.append(rounded(pair.first, kDigits));
            b.append(rounded(pair.second, kDigits));
            intervals[kv[0]] = b;
        }
        out["credible_intervals"] = intervals;
    }
    nb::list rows;
    // Iterates over rows and then over values, so it needs a two-dimensional array. fit_lyo builds
    // a k × k matrix even for a single parameter, which gives [[v]].
    for (nb::handle row : py::attr(self, "covariance")) {
        nb::list values;
        for (nb::handle v : row) values.append(rounded(v, kCovDigits));
        rows.append(values);
    }
    out["covariance"] = rows;
    out["residual_norm"] = rounded(py::attr(self, "residual_norm"), kDigits, "residual_norm");
    out["r2_T"] = rounded(py::attr(self, "r2_T"), kDigits, "r2_T");
    out["r2_m"] = rounded(py::attr(self, "r2_m"), kDigits, "r2_m");
    // Passed through without conversion or copy: a change to it in the returned map also shows in
    // the record, and whether it can be written as JSON depends on what it holds.
    out["metadata"] = py::attr(self, "metadata");
    return out;
}

// ------------------------------------------------------------------ synthetic observations

// One coarse run of a deep copy of the configuration.
nb::object coarse_run(nb::handle true_config) {
    // its kind, then validated anew: a record changed without validation is refused before the run
    py::check_record(true_config, "true_config", "velanor.config.pharma_schemas.LyophilizationInput");
    // The generators use the same coarse grid and time step as a fit with coarse set, so the data
    // and the fitted model share one discretisation.
    nb::object inp = deep_copy(true_config);
    set_coarse(inp);
    return run_once(inp);
}

double primary_end(nb::handle result) {
    return py::float_of(py::attr(result, "primary_drying_end_time"), "result.primary_drying_end_time");
}

// The end of primary drying, which must have run.
double ran_primary_end(nb::handle result) {
    const double t_end = primary_end(result);
    // A missing drying phase shows as an end time of zero or less. Going on would put every
    // observation time, being a fraction of that end, at or before the start.
    if (t_end <= 0.0) py::raise_value(kNoPrimary);
    return t_end;
}

// numpy.linspace(a, b, n) of a count already checked to be >= 1.
std::vector<double> even_times(double a, double b, long long n) {
    // A count of one returns just the start a, as numpy.linspace does, so b plays no part then.
    return velanor::linspace(a, b, static_cast<std::size_t>(n));
}

nb::object synthetic_observations(nb::handle true_config, nb::handle n_points_h, nb::handle start_h,
                                  nb::handle end_h) {
    const long long n_points = py::to_int(n_points_h, "n_points");
    const double start_fraction = py::to_float(start_h, "t_start_fraction");
    const double end_fraction = py::to_float(end_h, "t_end_fraction");
    // These checks stand ahead of the model run, which is by far the costliest step here.
    at_least_one(n_points, "n_points");
    bounded_count(n_points, "n_points", kMaxPoints, "number of observation times");
    // The window (fractions of the end of primary drying) starts no earlier
    // than the cycle and runs forwards.
    finite_non_negative(start_fraction, "t_start_fraction");
    finite_positive(end_fraction, "t_end_fraction");
    // Equal fractions are allowed and place the observations at one and the same time.
    if (start_fraction > end_fraction)
        py::raise_value("t_start_fraction must not exceed t_end_fraction; got " + py::repr(start_fraction) + " and " +
                        py::repr(end_fraction) + ".");
    nb::object result = coarse_run(true_config);
    const double t_end = ran_primary_end(result);
    const double a = start_fraction * t_end;
    // With primary drying ending at 36000 s the default fractions give 5400 s to 30600 s. If it
    // ended at 5 s, a start fraction of 0.1 would give 0.5 s and be raised to 1 s.
    const double t_first = 1.0 > a ? 1.0 : a, t_last = end_fraction * t_end;
    // The 1 s floor of the start can still turn a very short window round.
    if (n_points > 1 && t_first > t_last)
        py::raise_value("The observation window from " + py::repr(t_first) + " s to " + py::repr(t_last) +
                        " s runs backwards (it starts no earlier than 1 s; primary drying ends at " + py::repr(t_end) +
                        " s): raise t_end_fraction.");
    std::vector<double> t = even_times(t_first, t_last, n_points);
    // Sampling has to come before the record is built, because t is moved into its array there.
    Sampled s = sample_run(result, t.data(), t.size());
    return nb::borrow(g_data)(py::to_array(std::move(t)), py::to_array(std::move(s.T_front)),
                              py::to_array(std::move(s.m_dot)));
}

nb::object synthetic_multivial_observations(nb::handle true_config, nb::handle n_vials_h, nb::handle n_points_h,
                                            nb::handle noise_h, nb::handle seed_h) {
    const long long n_vials = py::to_int(n_vials_h, "n_vials");
    const long long n_points = py::to_int(n_points_h, "n_points");
    const double noise = py::to_float(noise_h, "noise_C");
    nb::object seed = py::to_seed(seed_h);
    static py::Lazy default_rng_cache("numpy.random", "default_rng");
    PyObject* default_rng = default_rng_cache.ptr();
    // The generator is created before the counts are checked, so a seed NumPy refuses is reported
    // first.
    nb::object rng = nb::borrow(default_rng)(seed);
    at_least_one(n_vials, "n_vials");
    bounded_count(n_vials, "n_vials", kMaxPoints, "number of vials");
    at_least_one(n_points, "n_points");
    bounded_count(n_points, "n_points", kMaxPoints, "number of observation times");
    // Both factors are at most 10000000 by now, so the product is at most 1e14 and cannot overflow
    // a long long. 10000 vials at 1000 times just pass; one more vial is refused.
    bounded_count(n_vials * n_points, "n_vials × n_points", kMaxPoints, "number of vial observations");
    finite_non_negative(noise, "noise_C");

    nb::object result = coarse_run(true_config);
    const double t_end = ran_primary_end(result);
    // The window is fixed at these two fractions, with neither the 1 s floor nor the ordering test
    // of synthetic_observations, because 0.2 is below 0.85 for any positive end time.
    std::vector<double> t = even_times(0.2 * t_end, 0.85 * t_end, n_points);
    Sampled s = sample_run(result, t.data(), t.size());

    // One row of noise per vial over all times, drawn in one call.
    const py::ArrayView z = py::as_array(py::attr(rng, "standard_normal")(nb::make_tuple(n_vials, n_points)));
    const std::size_t rows = static_cast<std::size_t>(n_vials), cols = t.size();
    // The loops below index z by rows and columns without further tests, so its size must match
    // exactly.
    if (z.size != rows * cols) py::raise_runtime("standard_normal drew " + std::to_string(z.size) + " values for " +
                                                 std::to_string(rows * cols) + " vial observations");
    // One row per vial and one column per time, the layout calibrate_core expects when it reads
    // the vial count from shape[0]. T_mean starts at zero because it collects sums first.
    std::vector<double> vial_T(rows * cols), vial_m(rows * cols), T_mean(cols, 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
        velanor::check_interrupt();
        for (std::size_t j = 0; j < cols; ++j) {
            // A front temperature of -35 °C with noise 1.0 and a draw of 0.5 gives -34.5 °C. With
            // zero noise the vials are identical.
            vial_T[i * cols + j] = s.T_front[j] + noise * z[i * cols + j];
            // The flux carries no noise, so its rows are equal to one another and to the measured
            // flux of the record.
            vial_m[i * cols + j] = s.m_dot[j];
            T_mean[j] += vial_T[i * cols + j];
        }
    }
    // At least one vial is guaranteed by the check above, so the division is defined. Averaging
    // leaves noise of about noise_C / √n_vials in the measurement.
    for (double& v : T_mean) v /= static_cast<double>(rows);
    // None fills the riser slot so that the per-vial arrays land in the fields after it.
    // calibrate_core later reads the temperature rows and widens its scale by their spread.
    return nb::borrow(g_data)(py::to_array(std::move(t)), py::to_array(std::move(T_mean)),
                              py::to_array(std::move(s.m_dot)), nb::none(), py::to_array2(std::move(vial_T), rows, cols),
                              py::to_array2(std::move(vial_m), rows, cols));
}

nb::object synthetic_pressure_rise(nb::handle true_config, nb::handle t_start_h, nb::handle t_window_h,
                                   nb::handle n_vials_h) {
    // An optional and not a sentinel number, so an explicit 0.0 is kept as a start time while None
    // selects half the drying time.
    const std::optional<double> t_start = py::to_opt_float(t_start_h, "t_start");
    const double t_window = py::to_float(t_window_h, "t_window");
    const long long n_vials = py::to_int(n_vials_h, "n_vials");
    nb::object result = coarse_run(true_config);
    // A run without primary drying has no product state to isolate.
    const double t_end = ran_primary_end(result);
    return py::module_attr("simulate_pressure_rise")(result, t_start ? *t_start : 0.5 * t_end,
                                                 nb::arg("t_window") = t_window, nb::arg("n_vials") = n_vials);
}

// Used as the factory of the metadata fields: calling dict for each new record gives it a map of
// its own, where one shared default would be changed through all of them.
nb::object dict_type() { return nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)); }

}  // namespace

// The order matters: the parameter tables come before the record types, and both before the
// functions, which read them through the global pointers. Once the module is importable, the
// pointers have been set.
VELANOR_NATIVE_MODULE(calibration, m) {
    py::init_module(m);
    m.doc() = "Calibration of the single-vial freeze-drying process model: bounded weighted least squares and a "
              "Laplace-approximation posterior of model parameters fitted to observed product temperature, "
              "sublimation flux and an optional pressure-rise curve, and synthetic observations.";
    m.attr("__all__") = nb::make_tuple("CalibrationData", "CalibrationResult", "BayesianCalibrationResult",
                                       "CalibrationFitResult", "calibrate", "calibrate_bayesian", "fit_lyo",
                                       "synthetic_observations", "synthetic_pressure_rise",
                                       "synthetic_multivial_observations");

    // Collaborators, bound by name: the model runs read them from here.
    m.attr("LyophilizationInput") = py::import_attr("velanor.config.pharma_schemas", "LyophilizationInput");
    m.attr("LyophilizationResult") = py::import_attr("velanor.config.pharma_schemas", "LyophilizationResult");
    // run_once fetches this attribute by name, so renaming it here without changing that call
    // breaks every model run.
    m.attr("LyophilizationModel") = py::import_attr("velanor.suites.pharma.lyophilization.models", "LyophilizationModel");
    m.attr("RiserCurve") = py::import_attr("velanor.suites.pharma.lyophilization.riser", "RiserCurve");
    m.attr("simulate_pressure_rise") =
        py::import_attr("velanor.suites.pharma.lyophilization.riser", "simulate_pressure_rise");

    // Built from the same array that silence_loggers walks, though changing this tuple from Python
    // does not alter which loggers are silenced.
    m.attr("_SILENCED_LOGGERS") = nb::make_tuple(kLoggerNames[0], kLoggerNames[1]);
    nb::dict fields, domain;
    nb::list sorted_names;
    for (const Param& p : kParams) {
        fields[p.name] = p.field;
        domain[p.name] = nb::make_tuple(p.lo, p.hi);
        sorted_names.append(p.name);
    }
    // Sorted before it is turned into text, so the message lists the names alphabetically and not
    // in table order.
    sorted_names.sort();
    g_supported = py::str(sorted_names);
    m.attr("_PARAM_FIELDS") = fields;
    m.attr("_DEFAULT_DOMAIN") = domain;
    // Released after the module attribute was set, so the pointer owns a reference of its own and
    // stays valid even if the attribute is deleted.
    g_param_fields = fields.release().ptr();
    g_default_domain = domain.release().ptr();

    // ---------------------------------------------------------------- records
    g_data = py::make_record(
                 m, "CalibrationData",
                 {py::required("t", "numpy.ndarray"), py::required("T_product_meas", "numpy.ndarray"),
                  py::required("sublimation_rate_meas", "numpy.ndarray"),
                  py::with_default("riser", nb::none(), "RiserCurve | None"),
                  py::with_default("vial_T_product", nb::none(), "numpy.ndarray | None"),
                  py::with_default("vial_sublimation_rate", nb::none(), "numpy.ndarray | None")},
                 nb::dict(),
                 "Observations for calibration.\n\n"
                 "t: observation times (s), one-dimensional.\n"
                 "T_product_meas: measured product (front) temperature at each time (°C).\n"
                 "sublimation_rate_meas: measured sublimation flux at each time (kg/(m²·s)).\n"
                 "riser: a pressure-rise curve (RiserCurve; its P_chamber in Pa) taken at the last time, or None.\n"
                 "vial_T_product: per-vial product temperatures (°C), one row per vial, one column per time, or "
                 "None.\n"
                 "vial_sublimation_rate: per-vial sublimation fluxes (kg/(m²·s)), the same layout, or None.")
                 .release()
                 .ptr();
    // The first five fields are required and metadata has a factory, so the call in calibrate_core
    // must supply at least those five in this order.
    g_result = py::make_record(
                   m, "CalibrationResult",
                   {py::required("best_params", "dict[str, float]"), py::required("residuals", "numpy.ndarray"),
                    py::required("r2_T", "float"), py::required("r2_m", "float"),
                    py::required("cov", "numpy.ndarray"),
                    py::with_factory("metadata", dict_type(), "dict[str, typing.Any]")},
                   nb::dict(),
                   "Least-squares calibration (calibrate).\n\n"
                   "best_params: fitted value of each parameter, in the units of the input field it sets\n"
                   "(h_shelf W/(m²·K), rp m, gap_distance m, contact_fraction 1, desorption_A and desorption_Ea\n"
                   "those of the process input).\n"
                   "residuals: final normalised residuals (dimensionless): temperature, flux, then pressure rise.\n"
                   "r2_T, r2_m: coefficients of determination of the temperature and flux channels (1).\n"
                   "cov: parameter covariance, one row and column per parameter (products of the parameter "
                   "units).\n"
                   "metadata: n_evals, success, sigma_T_C (°C), sigma_T_eff_C (°C), sigma_m_rel (1), "
                   "n_parameters.")
                   .release()
                   .ptr();
    // bayesian_core fills these fields by position: samples, intervals, best point, correlations,
    // metadata.
    g_bayes = py::make_record(
                  m, "BayesianCalibrationResult",
                  {py::required("posterior_samples", "dict[str, numpy.ndarray]"),
                   py::required("credible_intervals", "dict[str, tuple[float, float]]"),
                   py::required("best_params", "dict[str, float]"), py::required("corr_matrix", "numpy.ndarray"),
                   py::with_factory("metadata", dict_type(), "dict[str, typing.Any]")},
                  nb::dict(),
                  "Laplace-approximation posterior (calibrate_bayesian).\n\n"
                  "posterior_samples: samples of each parameter within its bounds (parameter units).\n"
                  "credible_intervals: 95 % credible interval (2.5th, 97.5th percentile) of each parameter.\n"
                  "best_params: the least-squares (maximum a posteriori) point.\n"
                  "corr_matrix: correlation matrix of the parameters (1).\n"
                  "metadata: method, n_samples, seed, n_evals, r2_T, r2_m, names.")
                  .release()
                  .ptr();
    // The method has to be in this namespace before make_record is called with it, since the
    // namespace is handed over together with the fields.
    nb::dict fit_ns;
    fit_ns["to_dict"] = py::declared_method(
        "CalibrationFitResult",
        "def to_dict(self) -> dict[str, typing.Any]",
        &fit_to_dict,
        "The fit as a JSON-ready map: method, best_params, stderr, credible_intervals\n"
        "(lists [lo, hi]), covariance (a list of rows), residual_norm, r2_T, r2_m, each\n"
        "number a float rounded to 6 decimal places, the covariance to 8; metadata as\n"
        "it is; the posterior samples left out.  Units as in the record.");
    // Both branches of fit_lyo call this type with ten positional values. A field added in the
    // middle would shift the later ones in both calls.
    g_fit = py::make_record(
                m, "CalibrationFitResult",
                {py::required("best_params", "dict[str, float]"), py::required("covariance", "numpy.ndarray"),
                 py::required("stderr", "dict[str, float]"),
                 py::required("credible_intervals", "dict[str, tuple[float, float]] | None"),
                 py::required("residual_norm", "float"), py::required("r2_T", "float"),
                 py::required("r2_m", "float"), py::required("method", "str"),
                 py::with_default("posterior_samples", nb::none(), "dict[str, numpy.ndarray] | None"),
                 py::with_factory("metadata", dict_type(), "dict[str, typing.Any]")},
                fit_ns,
                "Result of fit_lyo.\n\n"
                "best_params: fitted values (units of the input fields they set: h_shelf W/(m²·K), rp m, ...).\n"
                "covariance: parameter covariance (products of the parameter units).\n"
                "stderr: standard error of each parameter (parameter units).\n"
                "credible_intervals: 95 % credible intervals (method 'bayesian'), or None.\n"
                "residual_norm: Euclidean norm of the normalised residuals (method 'lsq'; 0.0 for 'bayesian').\n"
                "r2_T, r2_m: coefficients of determination of the temperature and flux channels (1).\n"
                "method: 'lsq' or 'bayesian'.\n"
                "posterior_samples: the posterior samples ('bayesian'), or None.\n"
                "metadata: params, domain, from_excipient and the fit's diagnostics.")
                .release()
                .ptr();

    // ---------------------------------------------------------------- residual function
    auto cls_ResidualFunction = nb::class_<Residuals>(m, "_ResidualFunction", nb::type_slots(py::gc_slots<Residuals>()),
                                                      "The residual function of one least-squares fit, made by calibrate and called by SciPy.");
    // Defining __call__ is what lets SciPy use the object like a function. The class has no
    // constructor here, so instances come from calibrate_core.
    py::def_method(cls_ResidualFunction,
                   "def __call__(self, x: numpy.typing.ArrayLike) -> numpy.ndarray",
                   &call_residuals,
                   "The normalised residuals (dimensionless float64 array) of the parameter vector x (parameter\n"
                   "units, one value per fitted parameter): (model - measured) / scale of the front temperature, the\n"
                   "flux and, with a measured curve, the chamber pressure.");

    // ---------------------------------------------------------------- functions
    py::def(m,
            "def _silence_loggers() -> None",
            &silence_loggers,
            "Sets the process model's two loggers to critical (not restored).");
    // Python access to the same override step that run_model uses; the fit itself sets fields from
    // doubles through apply_values.
    py::def(m,
            "def _apply_params(base: velanor.config.pharma_schemas.LyophilizationInput, params: collections.abc.Iterable[float], "
            "names: list[str]) -> velanor.config.pharma_schemas.LyophilizationInput",
            &apply_params,
            "A deep copy of the input record base with the field of each parameter of the list names set to\n"
            "the matching value of params as a float (field units; pairs up to the shorter of the two; a later\n"
            "repeat wins).");
    py::def(m,
            "def _run_model(base: velanor.config.pharma_schemas.LyophilizationInput, params: collections.abc.Iterable[float], "
            "names: list[str], obs: CalibrationData) -> tuple[numpy.ndarray, numpy.ndarray, "
            "velanor.config.pharma_schemas.LyophilizationResult]",
            &run_model,
            "One process-model run of _apply_params(base, params, names): (front temperature in °C, sublimation\n"
            "flux in kg/(m²·s), the run's result), the two series interpolated at the times obs.t (s), held at\n"
            "the run's end values.");
    // The signature text carries the defaults of the arguments, so rtol and atol here have to
    // agree with kRtol and kAtol if fit_lyo and calibrate are to stop alike.
    py::def(m,
            "def calibrate(observations: CalibrationData, base_config: velanor.config.pharma_schemas.LyophilizationInput, "
            "param_space: collections.abc.Mapping[str, tuple[float, float]], sigma_T: float = 1.0, "
            "sigma_m_rel: float = 0.2, rtol: float = 1e-06, atol: float = 1e-09, coarse: bool = True, "
            "x0: collections.abc.Mapping[str, float] | None = None) -> CalibrationResult",
            &calibrate,
            "Bounded weighted least-squares fit of the parameters of param_space (name -> (lo, hi), in the\n"
            "units of the input field each sets) to the observations.  Residuals (model - measured) / scale:\n"
            "the front temperature (scale sigma_T in °C, widened by the spread between vials), the flux (scale\n"
            "sigma_m_rel, a fraction, times the largest measured flux) and, with a measured pressure-rise curve,\n"
            "the chamber pressure (Pa) of the test simulated at the last observation time (scale: the measured\n"
            "range).  SciPy's trust-region-reflective least_squares (xtol = ftol = rtol, gtol = atol) from the\n"
            "bound mid-points or the start values x0 (name -> value), clipped into the bounds; coarse model\n"
            "settings (12 nodes, dt_max 120 s) when coarse.  Returns a CalibrationResult with r², the covariance\n"
            "(JᵀJ)⁻¹σ² (NaN when undetermined) and diagnostics.  sigma_T and sigma_m_rel must be >= 0 (infinite:\n"
            "the channel is left out of the fit), rtol and atol finite and > 0; anything else is a ValueError.");
    // The posterior's settings, taken by calibrate_bayesian and passed on by fit_lyo.
    const std::string bayes_params =
        "n_samples: int = 500, seed: int | None = None, sigma_T: float = 1.0, sigma_m_rel: float = 0.2, "
        "coarse: bool = True";
    // Joins the shared defaults into the signature, so the settings of this function and fit_lyo
    // cannot drift apart.
    py::def(m,
            ("def calibrate_bayesian(observations: CalibrationData, "
             "base_config: velanor.config.pharma_schemas.LyophilizationInput, "
             "param_space: collections.abc.Mapping[str, tuple[float, float]], " + bayes_params +
             ") -> BayesianCalibrationResult")
                .c_str(),
            &calibrate_bayesian,
            "Laplace-approximation posterior: the least-squares optimum and covariance of calibrate (a quarter\n"
            "of each bound width, uncorrelated, when the covariance is undetermined) as a normal distribution\n"
            "truncated to the bounds (parameter units), sampled by rejection with numpy.random.default_rng(seed)\n"
            "(at most 200 blocks of max(4 n_samples, 256) draws); 95 % credible intervals and correlations of\n"
            "the samples.  sigma_T in °C, sigma_m_rel a fraction of the largest measured flux, both >= 0.\n"
            "n_samples must lie in 1 .. 1000000.");
    // The bare * makes what follows keyword-only, so options can be added or reordered without
    // breaking callers. The default params fits h_shelf alone.
    py::def(m,
            ("def fit_lyo(observations: CalibrationData, base_config: velanor.config.pharma_schemas.LyophilizationInput, *, "
             "params: tuple[str, ...] = ('h_shelf',), "
             "domain: collections.abc.Mapping[str, tuple[float, float]] | None = None, "
             "from_excipient: str | None = None, method: str = 'lsq', " + bayes_params + ") -> CalibrationFitResult")
                .c_str(),
            &fit_lyo,
            "Fits the parameters named in params by method 'lsq' (calibrate) or 'bayesian'\n"
            "(calibrate_bayesian, n_samples posterior samples drawn with seed), within the bounds of domain\n"
            "(name -> (lo, hi), parameter units) or the default domain, the least-squares fit starting from the\n"
            "excipient table's values when from_excipient names an entry.  sigma_T in °C, sigma_m_rel a fraction\n"
            "of the largest measured flux, both >= 0.  n_samples (1 .. 1000000) is read by 'bayesian' only.\n"
            "Returns a CalibrationFitResult with covariance and standard errors.");
    py::def(m,
            "def synthetic_observations(true_config: velanor.config.pharma_schemas.LyophilizationInput, n_points: int = 10, "
            "t_start_fraction: float = 0.15, t_end_fraction: float = 0.85) -> CalibrationData",
            &synthetic_observations,
            "Noise-free observations of one coarse run of true_config: front temperature (°C) and sublimation\n"
            "flux (kg/(m²·s)) at n_points (1 .. 10000000) even times (s) from max(t_start_fraction t_end, 1 s)\n"
            "to t_end_fraction t_end, t_end the end of primary drying (s).  The fractions are finite, with\n"
            "0 <= t_start_fraction <= t_end_fraction and t_end_fraction > 0; the window must not run backwards.");
    py::def(m,
            "def synthetic_pressure_rise(true_config: velanor.config.pharma_schemas.LyophilizationInput, t_start: float | None = None, "
            "t_window: float = 30.0, n_vials: int = 1000) -> RiserCurve",
            &synthetic_pressure_rise,
            "The pressure-rise curve of one coarse run of true_config, the chamber isolated at t_start (s;\n"
            "None: half the primary-drying time) for t_window (s) with n_vials vials.");
    // The defaults give 8 × 10 = 80 vial temperatures, enough rows for calibrate to estimate a
    // spread between vials.
    py::def(m,
            "def synthetic_multivial_observations(true_config: velanor.config.pharma_schemas.LyophilizationInput, n_vials: int = 8, "
            "n_points: int = 10, noise_C: float = 1.0, seed: int | None = None) -> CalibrationData",
            &synthetic_multivial_observations,
            "Observations of n_vials vials of one coarse run of true_config at n_points even times (s) from 0.2\n"
            "to 0.85 of the primary-drying time: each vial's front temperature (°C) with Gaussian noise of\n"
            "standard deviation noise_C (°C) drawn by numpy.random.default_rng(seed), their mean as the\n"
            "measurement, and the noise-free flux (kg/(m²·s)).  n_vials and n_points are at least 1, and they\n"
            "and their product at most 10000000; noise_C is a finite number >= 0.");
}
