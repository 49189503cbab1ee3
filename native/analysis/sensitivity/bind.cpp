// velanor.analysis.sensitivity: global sensitivity engines over a box of
// model inputs.
//
// MorrisSensitivity ranks the inputs by Morris elementary effects on random
// one-at-a-time trajectories; SobolSensitivity estimates Sobol first-order
// and total indices by Saltelli's sampling (A and B from a scrambled Sobol'
// sequence) and Jansen's estimators, with bootstrap confidence half-widths.
// Both call the model once per sample, a fresh map of parameter name to
// value (float), in plan order, and take each answer as a real number.
//
// Random numbers: every draw comes from numpy.random.default_rng(seed), made
// anew by each analyze() call: first the plan (Morris: one rng.random(n)
// call; Sobol: the scramble of the Sobol' points, one rng.integers(0, 2**64,
// size=65 * 2k, dtype=uint64) call), then, for Sobol, one
// rng.integers(0, N, size=N) call per bootstrap resample.  So the plan
// depends only on the bounds (their order and values), the count and the
// seed: a fixed seed repeats it number for number, analyze() after
// analyze(); seed None draws fresh entropy from the operating system each
// time, as numpy does.  The numerics (plans, effects, estimators, bootstrap
// statistics) are in estimators.cpp, the Sobol' points in sobol_sequence.cpp.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "estimators.hpp"
#include "sobol_sequence.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace sa = velanor::sensitivity;

namespace {

// Largest run an engine takes: model evaluations, and sample values handed
// to the model (evaluations times parameters).  Far beyond any study (a
// million-sample Sobol analysis of nine inputs stays inside); they keep a
// mistyped count from asking for gigabytes of plan or hours of calls.
constexpr long long kMaxEvaluations = 10'000'000;
constexpr long long kMaxSampleValues = 100'000'000;
// Bootstrap resamples behind each Sobol half-width.
constexpr long long kResamples = 1000;

// These four are set once while the module is set up and hold one reference each that is never
// given back. Static nb::object variables would be destroyed at process exit, when the interpreter
// may already be gone.
PyObject* g_default_rng = nullptr;  // numpy.random.default_rng
PyObject* g_uint64 = nullptr;       // numpy.uint64
PyObject* g_morris_result = nullptr;
PyObject* g_sobol_result = nullptr;

// A plain dict is recognised at once; other types count when they are registered or derived as
// collections.abc.Mapping. A list of pairs is therefore refused even though it holds the same
// data.
bool is_map(nb::handle h) {
    if (PyDict_Check(h.ptr())) return true;
    static py::Lazy mapping_cache("collections.abc", "Mapping");
    PyObject* mapping = mapping_cache.ptr();
    // PyObject_IsInstance answers -1 with an error set when the check itself fails, so its status
    // goes through checked_status before it is compared with 1.
    return py::checked_status(PyObject_IsInstance(h.ptr(), mapping)) == 1;
}

// ------------------------------------------------------------------ inputs

// The parameter box: names in the order of the bounds map, and their ranges.
struct Box {
    // names[i], lo[i] and hi[i] belong to the same parameter; read_bounds appends to all three
    // together, and the index i is also the coordinate of the unit points.
    nb::list names;
    std::vector<double> lo, hi;
    // Counted from lo and not from names, so it stays usable when the collector has cleared the
    // list.
    std::size_t size() const { return lo.size(); }
};

// Returns a complete box or throws; nothing of a partly read map reaches an engine.
Box read_bounds(nb::handle bounds) {
    if (!is_map(bounds))
        py::raise_type("bounds must be a map of parameter name to (lower, upper), not " + py::kind_of(bounds));
    // PyMapping_Items gives a list of its own, so the engine keeps the bounds as they were at
    // construction, whatever later happens to the caller's map.
    nb::object items = py::checked(PyMapping_Items(bounds.ptr()));
    Box box;
    for (nb::handle item : items) {
        nb::object name = py::item(item, 0);
        if (!PyUnicode_Check(name.ptr()))
            py::raise_type("bounds keys must be parameter names (str), not " + py::kind_of(name));
        auto [lo_h, hi_h] = py::unpack_pair(py::item(item, 1));
        // Checked here and not left to to_float, so that the message can name the parameter and
        // show both ends of its range.
        if (!py::is_real(lo_h) || !py::is_real(hi_h))
            py::raise_fmt(PyExc_TypeError, "bounds of {!r} must be two real numbers (lower, upper); got ({!r}, {!r}).",
                          name, lo_h, hi_h);
        const double lo = py::to_float(lo_h, "lower bound");
        const double hi = py::to_float(hi_h, "upper bound");
        // Written as the negation of what is wanted, so NaN fails as well. A range of no width
        // such as (2.0, 2.0) is refused, as its parameter could not move.
        if (!(std::isfinite(lo) && std::isfinite(hi) && lo < hi))
            py::raise_fmt(PyExc_ValueError, "bounds of {!r} must be finite with lower < upper; got ({!r}, {!r}).", name,
                          lo, hi);
        box.names.append(name);
        box.lo.push_back(lo);
        box.hi.push_back(hi);
    }
    // An empty map has to stop here: read_count divides by the number of parameters.
    if (box.size() == 0) py::raise_value("bounds must name at least one parameter.");
    return box;
}

// Holds a counted reference. Just callability is checked; a model with the wrong signature or
// result shows at its first call in analyze().
nb::object read_model(nb::handle model) {
    if (!py::is_callable(model)) py::raise_type("model must be callable, not " + py::kind_of(model));
    return nb::borrow(model);
}

nb::object read_seed(nb::handle seed_h) {
    nb::object seed = py::to_seed(seed_h, "seed");
    // The comparison is made on Python integers, so a seed wider than 64 bits is judged correctly.
    // None skips it and is passed on to numpy as it is.
    if (!seed.is_none() && py::checked_status(PyObject_RichCompareBool(seed.ptr(), nb::int_(0).ptr(), Py_LT)) == 1)
        py::raise_fmt(PyExc_ValueError, "seed must be >= 0 or None; got {}.", seed);
    return seed;
}

// A count of trajectories or samples: at least `least`, and small enough that
// `per` evaluations each, of k parameters, stay inside the largest run.
long long read_count(nb::handle h, const char* name, long long least, long long per, std::size_t k) {
    // The lower limit is tested before the upper one, so zero or a negative count gets the message
    // about the minimum.
    const long long n = py::to_int(h, name);
    if (n < least) py::raise_value(std::string(name) + " must be >= " + std::to_string(least) + "; got " +
                                   std::to_string(n) + ".");
    const long long kk = static_cast<long long>(k);
    // The limits are divided instead of multiplying n, which could overflow for a huge count.
    // Morris with k = 3 has per = 4: min(2500000, 8333333) gives 2500000. Sobol with k = 20 has
    // per = 22: min(454545, 227272) gives 227272. When per * k exceeds the value limit, most is 0
    // and no count passes.
    const long long most = std::min(kMaxEvaluations / per, kMaxSampleValues / (per * kk));
    if (n > most)
        py::raise_value(std::string(name) + " must be at most " + std::to_string(most) + " for " + std::to_string(k) +
                        " parameter(s) (a run is limited to " + std::to_string(kMaxEvaluations) +
                        " model evaluations and " + std::to_string(kMaxSampleValues) + " sample values); got " +
                        std::to_string(n) + ".");
    return n;
}

// ------------------------------------------------------------------ evaluation

// One model call at the unit point x: a fresh map name -> value, each value
// (1 - x) lower + x upper (the ends exactly at x = 0 and x = 1).
double evaluate(nb::handle model, const Box& box, const std::vector<double>& x) {
    // Asked before each call of the model, so an interrupt can end a long run between two samples.
    velanor::check_interrupt();
    // A new dict per call means that a model may keep or change its sample without altering the
    // next one or one stored earlier.
    nb::dict sample;
    // The weighted form never computes upper - lower, which could overflow: for (-1e308, 1e308)
    // and x = 0.5 it gives -5e307 + 5e307 = 0.
    for (std::size_t i = 0; i < box.size(); ++i)
        sample[box.names[i]] = nb::float_((1.0 - x[i]) * box.lo[i] + x[i] * box.hi[i]);
    // An exception of the model passes through analyze() unchanged. The results gathered so far
    // are locals and are lost; the engine itself is not altered and can run again.
    nb::object out = model(sample);
    if (!py::is_real(out))
        py::raise_fmt(PyExc_TypeError, "the model must return a real number; got {} for the sample {!r}.",
                      nb::str(py::kind_of(out).c_str()), sample);
    const double v = py::to_float(out, "the model's result");
    // One NaN or infinity would spread through the sums behind the estimates, so the run stops at
    // the sample that caused it and shows that sample.
    if (!std::isfinite(v))
        py::raise_fmt(PyExc_ValueError, "the model returned {!r} for the sample {!r}; it must return a finite number.",
                      v, sample);
    return v;
}

// Called once per analyze(). Both engines take all their draws from the one generator it returns,
// so the order of those draws is part of what a fixed seed repeats.
nb::object make_rng(nb::handle seed) { return nb::borrow(g_default_rng)(seed); }

// rng.random(n) as a float64 view.
py::ArrayView uniforms(nb::handle rng, std::size_t n) {
    py::ArrayView u = py::as_array(py::attr(rng, "random")(nb::int_(n)));
    // The plan reads these numbers through a bare pointer, so a short array must be caught here.
    if (u.size != n) py::raise_runtime("numpy's random() returned " + std::to_string(u.size) + " values for " +
                                       std::to_string(n));
    return u;
}

// Indices ordered by value, largest first; NaN after every number; equal
// values keep their order.
std::vector<std::size_t> by_value_descending(const std::vector<double>& v) {
    // Sorts indices and leaves v as it is, so the caller can look up both the name and the value.
    // For {1, NaN, 3, 1} the result is 2, 0, 3, 1.
    std::vector<std::size_t> order(v.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&v](std::size_t a, std::size_t b) {
        // With a plain > a NaN would compare as equal to every number, which is no valid ordering
        // for a sort. Here a number goes before NaN, and two NaNs count as equal.
        if (std::isnan(v[b])) return !std::isnan(v[a]);
        return v[a] > v[b];
    });
    return order;
}

// ------------------------------------------------------------------ Morris

// What both engines hold: the model, its input box and the seed; the
// collector may clear them, after which the engine refuses to run.
struct EngineState {
    // A strong reference to a callable that may itself refer to the engine, for example a bound
    // method of the object that stores it. Such a cycle can be freed just through the collector.
    nb::object model;
    Box box;
    nb::object seed;

    // The one list of Python references that the collector's slots work from. A new nb::object
    // member has to be added here, or a cycle through it is never freed.
    template <class F>
    void for_each_object(F&& f) {
        f(model);
        f(box.names);
        f(seed);
    }
    // A seed of None is still a valid object, so an engine without a seed counts as intact;
    // is_valid() is false for a null pointer, as clearing leaves it.
    bool intact() const { return model.is_valid() && box.names.is_valid() && seed.is_valid(); }
};

struct MorrisEngine : EngineState {
    // The number of trajectories; each costs k + 1 model calls.
    long long r = 0;
};

// Everything is read into a local engine, and self, still raw memory, is constructed in the last
// step. A refused argument therefore leaves no object to destroy.
void morris_init(MorrisEngine* self, nb::handle model, nb::handle bounds, nb::handle n_trajectories,
                 nb::handle seed) {
    MorrisEngine e;
    e.model = read_model(model);
    e.box = read_bounds(bounds);
    // The count's limit depends on k, so the bounds have to be read before it. This also settles
    // which error is reported when several arguments are wrong.
    const std::size_t k = e.box.size();
    // A trajectory is a start point and one step per parameter: k = 3 gives 4 calls each, so the
    // default 10 trajectories make 40.
    e.r = read_count(n_trajectories, "n_trajectories", 1, static_cast<long long>(k) + 1, k);
    e.seed = read_seed(seed);
    new (self) MorrisEngine(std::move(e));
}

nb::object morris_analyze(MorrisEngine& e) {
    // Checked before any member is used, because calling a cleared model would follow a null
    // pointer.
    if (!e.intact()) py::raise_runtime("this engine was cleared by the garbage collector");
    const std::size_t r = static_cast<std::size_t>(e.r), k = e.box.size();
    nb::object rng = make_rng(e.seed);
    // All draws are taken in a single call, 3k per trajectory: 90 numbers for r = 10 and k = 3.
    // Splitting or reordering the call would have to keep the plan of a given seed. u holds the
    // memory that morris_plan reads.
    const py::ArrayView u = uniforms(rng, r * sa::morris_draws_per_trajectory(k));
    const sa::MorrisPlan plan = sa::morris_plan(r, k, u.data);

    // Filled in the order of the walk, trajectory by trajectory with k + 1 outputs each.
    // morris_measures gets just a pointer and relies on that layout.
    std::vector<double> y;
    y.reserve(r * (k + 1));
    // Working space for the current point, reused over all trajectories; evaluate reads it before
    // the walk moves on.
    std::vector<double> x;
    // The walk produces the points and the callback evaluates each at once, so the model sees them
    // in plan order and the points need not be stored.
    for (std::size_t t = 0; t < r; ++t)
        sa::morris_walk(plan, t, x, [&](const std::vector<double>& point) { y.push_back(evaluate(e.model, e.box, point)); });
    const sa::MorrisMeasures m = sa::morris_measures(plan, y.data());

    nb::list rankings;
    // Pairs in order of size, while the two maps below follow the order of the bounds. With one
    // trajectory sigma is NaN, yet the ranking is unaffected because it uses mu_star.
    for (std::size_t i : by_value_descending(m.mu_star)) rankings.append(nb::make_tuple(e.box.names[i], m.mu_star[i]));
    nb::dict mu_star, sigma;
    for (std::size_t i = 0; i < k; ++i) {
        mu_star[e.box.names[i]] = m.mu_star[i];
        sigma[e.box.names[i]] = m.sigma[i];
    }
    // The arguments are positional and must keep the field order given to make_record for
    // MorrisResult. y.size() is the number of calls made, r * (k + 1).
    return nb::borrow(g_morris_result)(rankings, mu_star, sigma, nb::int_(y.size()));
}

// ------------------------------------------------------------------ Sobol

struct SobolEngine : EngineState {
    // The number of base rows, a power of two of at least 2; each row costs k + 2 model calls.
    long long N = 0;
};

// Follows the same pattern as morris_init: a local engine first, construction in self last.
void sobol_init(SobolEngine* self, nb::handle model, nb::handle bounds, nb::handle n_samples, nb::handle seed) {
    SobolEngine e;
    e.model = read_model(model);
    e.box = read_bounds(bounds);
    const std::size_t k = e.box.size();
    // The minimum of 2 is needed besides the test below, as 1 is a power of two as well and a
    // single row has no variance.
    e.N = read_count(n_samples, "n_samples", 2, static_cast<long long>(sa::sobol_block(k)), k);
    // A power of two has exactly one bit set. 1024 passes; 1000 = 512 + 256 + 128 + 64 + 32 + 8
    // has six and is refused, with bit_ceil naming 1024. Both functions take unsigned types, and
    // read_count has already excluded negative and huge values.
    if (std::popcount(static_cast<unsigned long long>(e.N)) != 1)
        py::raise_value("n_samples must be a power of two (a Sobol' sample is balanced in blocks of 2^m); got " +
                        std::to_string(e.N) + "; the next power of two is " +
                        std::to_string(std::bit_ceil(static_cast<unsigned long long>(e.N))) + ".");
    e.seed = read_seed(seed);
    new (self) SobolEngine(std::move(e));
}

using IndexArray = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using WordArray = nb::ndarray<const std::uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The points of the first `dims` dimensions of the Sobol' sequence, scrambled
// by random words of rng (one integers() call), or plain without rng: n
// points, row-major.
std::vector<double> sobol_points(nb::handle rng, std::size_t n, std::size_t dims) {
    // Row j takes entries j * dims to j * dims + dims - 1; n = 0 gives an empty vector.
    std::vector<double> out(n * dims);
    // A null pointer in place of the words asks SobolPoints for the plain sequence.
    if (rng.is_none()) {
        sa::SobolPoints(dims, nullptr).fill(n, out.data());
        return out;
    }
    // Each dimension has its own words. With 65 per dimension, as analyze() documents, a model of
    // k = 3 uses 6 dimensions and 390 words.
    const std::size_t count = dims * sa::kScrambleWordsPerDimension;
    // 2**64 does not fit a 64-bit C integer, so it is made as a Python integer. numpy excludes the
    // upper end, and with this one every 64-bit word can occur.
    nb::object two_64 = py::checked(PyNumber_Lshift(nb::int_(1).ptr(), nb::int_(64).ptr()));
    nb::object words_obj = py::attr(rng, "integers")(0, two_64, nb::arg("size") = nb::int_(count),
                                                     nb::arg("dtype") = nb::handle(g_uint64));
    // words points into the memory of words_obj or of a converted array, and both live until fill
    // has used them.
    WordArray words = nb::cast<WordArray>(words_obj);
    // SobolPoints receives a bare pointer and would read past the end of a shorter array.
    if (words.shape(0) != count) py::raise_runtime("numpy's integers() returned the wrong number of random words");
    sa::SobolPoints(dims, words.data()).fill(n, out.data());
    return out;
}

nb::object sobol_analyze(SobolEngine& e) {
    if (!e.intact()) py::raise_runtime("this engine was cleared by the garbage collector");
    // w is the number of model outputs per base row, the stride of y.
    const std::size_t N = static_cast<std::size_t>(e.N), k = e.box.size(), w = sa::sobol_block(k);
    // The same generator gives first the scramble and then the bootstrap indices. An extra draw
    // between them would change the half-widths of a fixed seed, though not the estimates.
    nb::object rng = make_rng(e.seed);
    // Point j of the scrambled Sobol' sequence in 2k dimensions: A_j (its
    // first k coordinates), then B_j (the last k).
    const std::vector<double> u = sobol_points(rng, N, 2 * k);

    // Row j holds the outputs for A_j, then A_j with parameter 1, 2, ... k taken from B_j, then
    // B_j. For k = 2 that is w = 4 values; jansen_indices relies on this layout.
    std::vector<double> y(N * w);
    std::vector<double> x(k);
    for (std::size_t j = 0; j < N; ++j) {
        // A row of u has 2k entries. With k = 3, row 1 starts at entry 6, so a points there and b
        // to entry 9.
        const double* a = u.data() + j * 2 * k;
        const double* b = a + k;
        double* yj = y.data() + j * w;
        x.assign(a, a + k);
        yj[0] = evaluate(e.model, e.box, x);
        for (std::size_t i = 0; i < k; ++i) {
            // One coordinate is exchanged and put back after the call; without that the next point
            // would differ from A_j in two parameters. For a = (0.1, 0.2) and b = (0.7, 0.9) the
            // model sees (0.7, 0.2) and then (0.1, 0.9).
            x[i] = b[i];
            yj[1 + i] = evaluate(e.model, e.box, x);
            x[i] = a[i];
        }
        x.assign(b, b + k);
        yj[k + 1] = evaluate(e.model, e.box, x);
    }
    // The null pointer stands for the rows as they are; the bootstrap below passes row indices in
    // its place.
    const sa::SobolIndices est = sa::jansen_indices(y.data(), N, k, nullptr);

    // Bootstrap: the same estimators on rows resampled with replacement.
    std::vector<double> boot1(kResamples * k), bootT(kResamples * k);
    // Looked up once for all the resamples.
    nb::object integers = py::attr(rng, "integers");
    // Resampling works on the stored outputs, so it adds no model calls however expensive the
    // model is.
    for (long long b = 0; b < kResamples; ++b) {
        velanor::check_interrupt();
        // numpy excludes the upper end, so the indices run from 0 to N - 1, each a row of y.
        nb::object idx_obj = integers(0, nb::int_(N), nb::arg("size") = nb::int_(N));
        IndexArray idx = nb::cast<IndexArray>(idx_obj);
        if (idx.shape(0) != N) py::raise_runtime("numpy's integers() returned an index array of the wrong length");
        // Whole rows are resampled, so the k + 2 outputs of a row stay together; the estimators
        // compare outputs within one row.
        const sa::SobolIndices s = sa::jansen_indices(y.data(), N, k, idx.data());
        // Resample b fills row b, from entry b * k on. Column i then holds the resampled values of
        // parameter i, which bootstrap_half_widths takes with the two dimensions.
        std::copy(s.S1.begin(), s.S1.end(), boot1.begin() + b * k);
        std::copy(s.ST.begin(), s.ST.end(), bootT.begin() + b * k);
    }
    // Each half-width is 1.96 standard deviations of a column: a spread of 0.01 gives 0.0196.
    const std::vector<double> hw1 = sa::bootstrap_half_widths(boot1, kResamples, k);
    const std::vector<double> hwT = sa::bootstrap_half_widths(bootT, kResamples, k);

    nb::dict S1, ST;
    for (std::size_t i = 0; i < k; ++i) {
        // The estimate comes from the full sample, not from the mean of the resamples; the
        // bootstrap supplies just the half-width.
        S1[e.box.names[i]] = nb::make_tuple(est.S1[i], hw1[i]);
        ST[e.box.names[i]] = nb::make_tuple(est.ST[i], hwT[i]);
    }
    // Positional again, in the field order of SobolResult. For N = 1024 and k = 3 the count is
    // 5120.
    return nb::borrow(g_sobol_result)(S1, ST, nb::int_(y.size()));
}

// _sobol_points(n, dims): the plain sequence, for checks against the table.
nb::object plain_sobol_points(nb::handle n_h, nb::handle dims_h) {
    const long long n = py::to_int(n_h, "n");
    const long long dims = py::to_int(dims_h, "dims");
    // The two ranges are checked before the product is formed: at most 10000000 * 10000 = 1e11,
    // which long long holds. n = 0 is allowed and gives an array without rows.
    if (n < 0 || n > kMaxEvaluations) py::raise_value("n must be 0 to " + std::to_string(kMaxEvaluations));
    if (dims < 1 || dims > 10000) py::raise_value("dims must be 1 to 10000");
    if (n * dims > kMaxSampleValues) py::raise_value("n x dims must be at most " + std::to_string(kMaxSampleValues));
    std::vector<double> u = sobol_points(nb::none(), static_cast<std::size_t>(n), static_cast<std::size_t>(dims));
    return py::to_array2(std::move(u), static_cast<std::size_t>(n), static_cast<std::size_t>(dims));
}

// Takes the same range of dims as plain_sobol_points, checked before the conversion to an unsigned
// size would turn a negative number into a huge one.
nb::list sobol_polynomials(nb::handle dims_h) {
    const long long dims = py::to_int(dims_h, "dims");
    if (dims < 1 || dims > 10000) py::raise_value("dims must be 1 to 10000");
    nb::list out;
    for (const sa::SobolPolynomial& p : sa::sobol_polynomials(static_cast<std::size_t>(dims)))
        out.append(nb::make_tuple(p.degree, static_cast<long long>(p.a)));
    return out;
}

}  // namespace

VELANOR_NATIVE_MODULE(sensitivity, m) {
    py::init_module(m);
    m.doc() =
        "Global sensitivity engines: Morris elementary effects and Sobol indices (Saltelli sampling,\n"
        "Jansen estimators, bootstrap half-widths) of a model over a box of inputs.  Random draws come\n"
        "from numpy.random.default_rng(seed), anew at each analyze(): a fixed seed repeats the plan\n"
        "exactly, None draws fresh entropy.";
    // The two functions with a leading underscore stay out of the public names but can still be
    // reached as attributes.
    m.attr("__all__") = nb::make_tuple("MorrisSensitivity", "SobolSensitivity", "MorrisResult", "SobolResult");
    // Imported while the module is set up, so a missing numpy fails the import and not the first
    // analyze(). release() hands the reference to the global without lowering its count.
    g_default_rng = py::import_attr("numpy.random", "default_rng").release().ptr();
    g_uint64 = py::import_attr("numpy", "uint64").release().ptr();

    // morris_analyze fills these fields by position; a change of their order or number has to be
    // made in both places.
    g_morris_result =
        py::make_record(m, "MorrisResult",
                        {py::required("rankings", "list[tuple[str, float]]"),
                         py::required("mu_star", "dict[str, float]"), py::required("sigma", "dict[str, float]"),
                         py::required("n_evaluations", "int")},
                        nb::dict(),
                        "Morris screening of a model (MorrisSensitivity.analyze).\n\n"
                        "Elementary effects are measured on the unit interval of each parameter's range: an\n"
                        "effect is the change of the model output per whole range (unit: that of the output).\n"
                        "rankings: (name, mu_star) pairs, largest first; equal values keep the bounds order.\n"
                        "mu_star: mean absolute elementary effect of each parameter (output unit).\n"
                        "sigma: sample standard deviation of the elementary effects (output unit; NaN with one\n"
                        "trajectory).\n"
                        "n_evaluations: model calls made, n_trajectories (k + 1) for k parameters.")
            .release()
            .ptr();
    // The same bond exists with the call at the end of sobol_analyze.
    g_sobol_result =
        py::make_record(m, "SobolResult",
                        {py::required("S1", "dict[str, tuple[float, float]]"),
                         py::required("ST", "dict[str, tuple[float, float]]"),
                         py::required("n_evaluations", "int")},
                        nb::dict(),
                        "Sobol indices of a model (SobolSensitivity.analyze), dimensionless.\n\n"
                        "S1: first-order index of each parameter as (estimate, half-width of its 95 % bootstrap\n"
                        "confidence interval), in the bounds order.\n"
                        "ST: total-effect index, likewise.\n"
                        "Estimates are not clipped to [0, 1]: sampling error can put one slightly outside.  A\n"
                        "model output that does not vary has no index (NaN).\n"
                        "n_evaluations: model calls made, n_samples (k + 2) for k parameters.")
            .release()
            .ptr();

    // Shared by the docstrings of both constructors, since both read their bounds, model and seed
    // through the same functions.
    static const char* const bounds_doc =
        "bounds maps each parameter name (str) to its range (lower, upper), finite with lower < upper,\n"
        "in the parameter's own unit; its order is the order of the parameters everywhere.  The model is\n"
        "called with one fresh map name -> float per sample and must return a finite real number; its\n"
        "errors pass through.  seed: an integer >= 0 or None (numpy.random.default_rng).";
    // Static, so that the pointer from c_str() stays valid after the module has been set up. The
    // limits in the text repeat kMaxEvaluations and kMaxSampleValues and have to be changed with
    // them.
    static const std::string morris_init_doc =
        std::string("Checks and keeps the model, the bounds, the trajectory count (an integer >= 1;\n"
                    "a float is truncated) and the seed.  ") +
        bounds_doc +
        "\nA run is limited to 10,000,000 model evaluations and 100,000,000 sample values (evaluations\n"
        "times parameters); a larger n_trajectories is refused with a ValueError.";
    static const std::string sobol_init_doc =
        std::string("Checks and keeps the model, the bounds, the base sample count N (an integer >= 2;\n"
                    "a float is truncated) and the seed.  N must be a power of two: the Sobol' points are\n"
                    "balanced in blocks of 2^m, so another count is refused with a ValueError that names the\n"
                    "next power of two (rounding a study's count silently would change its plan).  ") +
        bounds_doc +
        "\nA run is limited to 10,000,000 model evaluations and 100,000,000 sample values (evaluations\n"
        "times parameters); a larger n_samples is refused with a ValueError.";

    // gc_slots ties the type to the cyclic collector through the engine's for_each_object; without
    // it a model that refers back to its engine would keep both alive for good.
    auto cls_MorrisSensitivity = nb::class_<MorrisEngine>(m, "MorrisSensitivity", nb::type_slots(py::gc_slots<MorrisEngine>()),
                                                          nb::is_weak_referenceable(),
                                                          "Morris elementary-effects screening: 4 levels, a jump of 2/3 of each range, and\n"
                                                          "n_trajectories random trajectories of k + 1 points, one parameter moving at a time\n"
                                                          "(Morris 1991), ranked by mu_star, the mean absolute effect (Campolongo, Cariboni and\n"
                                                          "Saltelli 2007).");
    // The default of 10 trajectories stands in this signature text; morris_init has none of its
    // own.
    py::def_method(cls_MorrisSensitivity,
                   "def __init__(self, model: collections.abc.Callable[[dict[str, float]], float], "
                   "bounds: collections.abc.Mapping[str, tuple[float, float]], n_trajectories: int = 10, "
                   "seed: int | None = None) -> None",
                   &morris_init,
                   morris_init_doc.c_str());
    py::def_method(cls_MorrisSensitivity,
                   "def analyze(self) -> MorrisResult",
                   &morris_analyze,
                   "Draws the plan (numpy.random.default_rng(seed).random(n_trajectories * 3k)), evaluates its\n"
                   "trajectories point by point in order, and returns a MorrisResult: mu_star and sigma of each\n"
                   "parameter in the output's unit per whole range, and the ranking by mu_star.");

    auto cls_SobolSensitivity = nb::class_<SobolEngine>(m, "SobolSensitivity", nb::type_slots(py::gc_slots<SobolEngine>()),
                            nb::is_weak_referenceable(),
                            "Sobol variance-based indices: Saltelli's sampling (matrices A, B and A with one\n"
                            "column from B; A and B the two halves of a scrambled Sobol' sequence in 2k\n"
                            "dimensions) with Jansen's first-order and total-effect estimators (Saltelli et\n"
                            "al. 2010), and 95 % confidence half-widths from 1000 bootstrap resamples.");
    // The default of 1024 is itself a power of two, as sobol_init demands; a new default must be
    // one too.
    py::def_method(cls_SobolSensitivity,
                   "def __init__(self, model: collections.abc.Callable[[dict[str, float]], float], "
                   "bounds: collections.abc.Mapping[str, tuple[float, float]], n_samples: int = 1024, "
                   "seed: int | None = None) -> None",
                   &sobol_init,
                   sobol_init_doc.c_str());
    py::def_method(cls_SobolSensitivity,
                   "def analyze(self) -> SobolResult",
                   &sobol_analyze,
                   "Takes A and B from the first N points of the Sobol' sequence in 2k dimensions (direction\n"
                   "numbers of Joe and Kuo 2008, new-joe-kuo-6.21201, for the first 40), scrambled by\n"
                   "Matoušek's random linear matrix scramble and digital shift with the words of\n"
                   "rng.integers(0, 2**64, size=65 * 2k, dtype=numpy.uint64), rng =\n"
                   "numpy.random.default_rng(seed): point j holds A_j (its first k coordinates) and B_j (the\n"
                   "last k), mapped onto the ranges.  Evaluates for each j the block A_j, A_j with parameter 1\n"
                   "from B_j, ..., with parameter k from B_j, then B_j (N (k + 2) calls), and returns a\n"
                   "SobolResult of Jansen's estimates with bootstrap half-widths (each of 1000 resamples drawn\n"
                   "as rng.integers(0, N, size=N) after the plan; 1.96 standard deviations of the resampled\n"
                   "estimates, resamples without output variance left out).  On the Ishigami function the\n"
                   "largest index error is some 0.002 at N = 2^12 and 0.0001 at N = 2^16 (means over seeds),\n"
                   "where independent uniform draws give 0.03 and 0.006.");
    py::def(m,
            "def _sobol_points(n: int, dims: int) -> numpy.ndarray",
            &plain_sobol_points,
            "The first n points of the plain (unscrambled) Sobol' sequence in dims dimensions, an (n, dims)\n"
            "float64 array in [0, 1), in Gray-code order (the sequence SobolSensitivity scrambles).");
    py::def(m,
            "def _sobol_polynomials(dims: int) -> list[tuple[int, int]]",
            &sobol_polynomials,
            "(degree s, inner coefficients a) of the primitive polynomial of each of the first dims\n"
            "dimensions (dimension 1: (0, 0)); a holds a_1 .. a_(s-1), a_1 the highest bit.");
}
