// velanor.core.caloric: transient one-dimensional conduction.
//
// The Python face: the records (BoundaryCondition, MaterialProperty,
// Solution), the module's error kind and logger, and CaloricSolver with its
// checks, Biot advisories, stability limit and dispatch to the schemes in
// caloric.cpp.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "caloric.hpp"
#include "velanor/errors.hpp"
#include "velanor/gil.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
using namespace velanor::caloric;
using velanor::TimeGrid;
using velanor::py::equals;

namespace {

// Module objects made once at import (kept for the life of the process).
PyObject* g_solution = nullptr;
// Raised by stability_check, and by nothing else here. The three pointers are filled during module
// init and hold a released reference, so the functions below borrow them without taking or
// dropping one.
PyObject* g_stability_error = nullptr;
PyObject* g_logger = nullptr;

// v <= 0 as Python compares: a value that cannot be compared with 0 is the
// comparison's own TypeError (or ValueError, for an array), naming the field.
bool le_zero(nb::handle v, const char* name) {
    // The zero is a Python int, so the comparison follows the value's own rules and an integer too
    // large for a float still compares exactly. A NaN gives false and passes this check; a run
    // refuses it later, when the scheme asks for a finite value.
    nb::object zero = nb::int_(0);
    const int r = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_LE);
    if (r < 0) py::raise_naming(name);
    return r == 1;
}

// ------------------------------------------------------------------ run bounds

// A run's size is checked (py::check_run_size) before anything is allocated.
TimeGrid run_grid(double t0, double tf, double dt, double per_point) {
    return py::bounded_time_grid(t0, tf, dt, per_point);
}

// Values a scheme stores per time point: the time, centre and surface, and a
// whole profile (theta and enthalpy schemes) or the centre and surface again
// (the explicit scheme's two-column history).
double full_history(std::int64_t N) { return static_cast<double>(N) + 3.0; }
// Time, centre and surface plus the two history columns make 5, where a whole-profile scheme on 51
// nodes needs 51 + 3 = 54. Against the documented bound of 1000000000 stored values, 5 per point
// allows 200000000 time points, so an explicit run meets the limit of 100000000 steps first.
constexpr double kExplicitHistory = 5.0;

// Runs a scheme (or one of its parts), wording a refused material value or
// convection coefficient (RefusedValue) as the records word their checks.
template <class F>
auto worded(F&& f) {
    // Only RefusedValue is translated. A Python error raised inside a material function, an
    // ambient function or the callback passes through unchanged, so the caller sees its own
    // exception.
    try {
        return f();
    } catch (const RefusedValue& e) {
        // the rule ("Thermal conductivity k must be finite and > 0"), then the value
        std::string msg = e.text() + ", got " + py::repr(e.value);
        // A NaN in e.T means the refused value was not tied to a temperature, as with a convection
        // coefficient. Otherwise a conductivity of -1.0 met at 20 degrees ends the message with
        // "got -1.0 at T = 20.0 °C", which tells the user where a material function went wrong.
        if (!std::isnan(e.T)) msg += " at T = " + py::repr(e.T) + " °C";
        py::raise_value(msg);
    }
}

// ------------------------------------------------------------------ records

void boundary_condition_check(nb::handle self) {
    // A record that is not convection leaves here unchecked, including one with an unknown type
    // text. For convection the ambient temperature is tested before h, so a record wrong in both
    // reports T_inf; h = 0 is refused as well as a negative one.
    nb::object type = py::attr(self, "type");
    if (!equals(type, "convection")) return;
    if (py::attr(self, "T_inf").is_none()) py::raise_value("Convection BC requires T_inf (ambient temperature).");
    nb::object value = py::attr(self, "value");
    if (le_zero(value, "value")) py::raise_value("Convection coefficient h must be > 0, got " + py::str(value));
}

// k and cp may be functions, so they are compared with zero only when they are plain numbers; what
// a function returns is checked when a scheme evaluates it. rho has no such exemption: a function
// given for rho fails in the comparison itself, with an error that names the field.
void material_check(nb::handle self) {
    nb::object k = py::attr(self, "k");
    if (py::is_real(k) && le_zero(k, "k")) py::raise_value("Thermal conductivity k must be > 0, got " + py::str(k));
    nb::object rho = py::attr(self, "rho");
    if (le_zero(rho, "rho")) py::raise_value("Density rho must be > 0, got " + py::str(rho));
    nb::object cp = py::attr(self, "cp");
    if (py::is_real(cp) && le_zero(cp, "cp")) py::raise_value("Specific heat cp must be > 0, got " + py::str(cp));
}

// T is handed on as it came, so a function given an array may answer with an array. A constant
// property is returned as it is, a single number even when T is an array.
nb::object property_at(nb::handle self, const char* name, nb::handle T) {
    nb::object p = py::attr(self, name);
    if (py::is_callable(p)) return p(T);
    return p;
}

// Works through Python's own arithmetic rather than on doubles, so T may be an array and integer
// inputs are multiplied exactly. The properties come through get_k and get_cp, which settle
// whether each is a number or a function. With k = 0.6, rho = 1000 and cp = 4200 the divisor is
// 4.2e6 and the result about 1.43e-7 m²/s.
nb::object thermal_diffusivity(nb::handle self, nb::handle T) {
    nb::object k = py::attr(self, "get_k")(T);
    nb::object cp = py::attr(self, "get_cp")(T);
    nb::object rho = py::attr(self, "rho");
    // an integer beyond a float set after the checks: the named refusal of the one that is
    auto refuse_beyond_float = [&](nb::handle product) {
        // The pending OverflowError has to go first, because the conversions below call into
        // Python again and raise an error of their own.
        PyErr_Clear();
        // The order decides which name the user reads: the first value that does not fit a float
        // is reported. The product comes last, for the case where both factors fit and their
        // product does not, such as integer rho and cp of 10**200 each, whose exact product
        // 10**400 cannot divide a float k.
        const std::pair<nb::handle, const char*> values[] = {{k, "k"}, {rho, "rho"}, {cp, "cp"}, {product, "rho * cp"}};
        for (const auto& [v, name] : values)
            if (v.is_valid() && py::is_real(v)) py::to_float(v, name);
        // Reached when every value converts on its own, so no single one can be blamed and the
        // message names the quotient.
        py::raise_value("the thermal diffusivity k / (rho·cp) is beyond the range of a float");
    };
    // Raw API calls are used so that an overflow can be told apart from other failures before
    // anything is thrown. The remaining errors, such as a TypeError from an unsuitable value, go
    // on through py::checked. When the multiplication itself fails there is no product, hence the
    // empty handle that the loop above skips.
    PyObject* product = PyNumber_Multiply(rho.ptr(), cp.ptr());
    if (!product && PyErr_ExceptionMatches(PyExc_OverflowError)) refuse_beyond_float(nb::handle());
    nb::object denom = py::checked(product);
    PyObject* alpha = PyNumber_TrueDivide(k.ptr(), denom.ptr());
    if (!alpha && PyErr_ExceptionMatches(PyExc_ZeroDivisionError)) {  // a rho or cp set to 0 after the checks
        PyErr_Clear();
        py::raise_zero_divisor(py::fmt("float division by zero: rho * cp = {!r} (rho = {!r}, cp = {!r}), the divisor "
                                       "of the thermal diffusivity k / (rho·cp)", denom, rho, cp));
    }
    if (!alpha && PyErr_ExceptionMatches(PyExc_OverflowError)) refuse_beyond_float(denom);
    return py::checked(alpha);
}

// ------------------------------------------------------------------ solver

struct CaloricSolverState {
    // The method stays a Python object because it can be assigned from Python at any time; it is
    // not examined until solve. Geometry and material have no setter, so they stay those given at
    // construction.
    nb::object geo, mat, method;
    bool adaptive_dt = false;
    // Node count and spacing are read once at construction and copied into grid, which is what the
    // schemes receive. A geometry changed afterwards does not alter a solver already built.
    std::int64_t N = 0;
    double dr = 0.0;
    nb::object r, A, I;
    // One flag per Biot message, so a solver used for many runs logs each message once. Both can
    // be written from Python, and setting one back to false lets its message appear again.
    bool warned_high = false, warned_low = false;
    // Maps the parameters of a constant-coefficient run to its (RHS_mat, factorisation, bc_rhs)
    // triple. Repeated runs with the same parameters skip the factorisation; entries are added by
    // solve_theta, and no code here removes them.
    nb::dict theta_cache;
    Grid grid;

    // The Python objects held (geometry and material may refer back to the solver).
    template <class F>
    void for_each_object(F&& f) {
        // The garbage collector's slots see the solver's references through this list. A new
        // member that holds a Python object must be added here, or a cycle passing through it
        // could not be found and freed. The cast is needed because theta_cache is a dict and the
        // array holds pointers to plain objects.
        for (nb::object* o : {&geo, &mat, &method, &r, &A, &I, static_cast<nb::object*>(&theta_cache)}) f(*o);
    }
};

// The boundary-condition record as the schemes read it.
SurfaceCondition surface_of(nb::handle bc) {
    // The plain numbers are copied out once, so a callback that edits the record in the middle of
    // a run does not change that run. A type that matches none of the three names leaves kind at
    // the default of SurfaceCondition, with type_text still holding what was given.
    SurfaceCondition s;
    nb::object type = py::attr(bc, "type");
    s.type_text = PyUnicode_Check(type.ptr()) ? py::text(type, "bc.type") : py::str(type);
    if (equals(type, "dirichlet")) s.kind = BcKind::Dirichlet;
    else if (equals(type, "neumann")) s.kind = BcKind::Neumann;
    else if (equals(type, "convection")) s.kind = BcKind::Convection;
    // Converted whatever the type is, so a value that is not a number stops the run here, before
    // the first step.
    s.value = py::to_float(py::attr(bc, "value"), "value");
    nb::object T_inf = py::attr(bc, "T_inf");
    if (!T_inf.is_none()) {
        s.has_ambient = true;
        // A number becomes ambient_value and the function member stays unset; anything else sets
        // ambient_fn and leaves the number at its default. solve_theta makes the same distinction
        // when it decides whether the surface is constant.
        if (py::is_real(T_inf)) {
            s.ambient_value = py::to_float(T_inf, "T_inf");
        } else {
            // a function of time; anything else fails with a type error where it is used
            const bool callable = py::is_callable(T_inf);
            // The lambda owns a reference to T_inf, so the function lives as long as the
            // condition, even if the record is given another one meanwhile. It calls into Python,
            // so whoever evaluates it must hold the interpreter lock.
            s.ambient_fn = [T_inf, callable](double t) {
                return py::to_float(callable ? T_inf(t) : T_inf, "T_inf");
            };
        }
    }
    return s;
}

// Hands each new profile to Python as a fresh numpy array and calls the
// progress callback with it: the callback sees the working profile itself,
// and whatever it changes in it is what the next step starts from.
class CallbackSink : public ProfileSink {
public:
    // The sink holds its own reference to the callback for the length of the run.
    explicit CallbackSink(nb::handle cb) : cb_(nb::borrow(cb)) {}
    double* next(std::size_t N) override {
        double* p = nullptr;
        // The array handed out last is kept for one more round, so a pointer to the previous
        // profile stays valid while the new one is filled. After the third call the sink holds
        // arrays two and three, and the first is freed unless the callback kept it.
        previous_ = std::move(current_);
        current_ = py::empty_array(N, &p);
        return p;
    }
    // The raw pointer is not needed, since current_ is the array behind it. The callback's return
    // value is dropped, and an exception it raises ends the run.
    void after_step(double t_end, double*) override { cb_(t_end, current_); }
    nb::object current() const { return current_; }

private:
    nb::object cb_, current_, previous_;
};

// Shared by checked_run and start_profile, so both word the mismatch alike.
[[noreturn]] void raise_length(std::int64_t len, std::int64_t n_nodes) {
    py::raise_value(py::fmt("T_initial length ({}) must match n_nodes ({})", len, n_nodes));
}

// A copy of the start profile, checked against the node count.
std::vector<double> start_profile(const CaloricSolverState& s, nb::handle T0) {
    // Checked here again although checked_run has compared len(): the private step methods come in
    // without that check, and len() sees just the first dimension. An array of N rows and 3
    // columns passes there and is refused here for its two dimensions.
    py::ArrayView v = py::as_array(T0);
    if (v.ndim != 1)
        py::raise_value("T_initial must be a one-dimensional array of n_nodes (" + std::to_string(s.N) +
                        ") temperatures, got " + std::to_string(v.ndim) + " dimensions");
    if (static_cast<std::int64_t>(v.size) != s.N)
        raise_length(static_cast<std::int64_t>(v.size), s.N);
    // The run works from this copy, so the caller's array is not written to and the data stays put
    // even while the interpreter lock is released.
    return v.vector();
}

// Two Python calls per temperature asked for, so the function needs the interpreter lock. The
// material is captured as a borrowed handle: the solver's own reference must outlive the returned
// function, which therefore should not be kept beyond the run.
PropsFn material_props(nb::handle mat) {
    return [mat](double T) {
        nb::object Tm = nb::float_(T);
        const double k = py::to_float(py::member(mat, "get_k", "material")(Tm), "k");
        const double cp = py::to_float(py::member(mat, "get_cp", "material")(Tm), "cp");
        return std::pair<double, double>(k, cp);
    };
}

// Builds the Solution record from a finished run.
nb::object make_solution(const TimeGrid& tg, History&& h, nb::object T_final, nb::handle label) {
    // The row count comes from the time grid and the column count from the history: N for whole
    // profiles, 2 for the explicit scheme.
    const std::size_t points = tg.t.size();
    const std::size_t cols = h.cols;
    // The time points are copied because the grid is const here, while the history's buffers are
    // moved into their arrays. T_final must therefore be taken from the history before this
    // function is called.
    nb::object t = py::to_array(std::vector<double>(tg.t));
    nb::object history = py::to_array2(std::move(h.rows), points, cols);
    nb::object center = py::to_array(std::move(h.center));
    nb::object surface = py::to_array(std::move(h.surface));
    // The arguments are positional and must keep the order of the fields declared for Solution in
    // the module init. convergence_info is left out, so its factory gives this record a fresh
    // empty dict.
    return nb::borrow(g_solution)(t, history, T_final, center, surface, label, tg.n_steps);
}

// Runs a scheme with the right sink and returns its Solution.
template <class Scheme>
nb::object run_scheme(const CaloricSolverState& s, nb::handle callback, const TimeGrid& tg, nb::handle label, Scheme&& scheme) {
    const std::size_t N = static_cast<std::size_t>(s.N);
    // The callback decides who owns the profiles. Without one the plain sink is used and no Python
    // object is needed during the steps; with one, each profile lives in a numpy array that Python
    // code can hold and change.
    if (callback.is_none()) {
        ProfileSink sink;
        History h = scheme(sink);
        // final_profile is a pointer and not a copy, so the values are taken while both the sink
        // and the history are still alive, before the history is moved away.
        nb::object T_final = py::to_array(std::vector<double>(h.final_profile, h.final_profile + N));
        return make_solution(tg, std::move(h), T_final, label);
    }
    CallbackSink sink(callback);
    History h = scheme(sink);
    // Here T_final is the very array last given to the callback, so what the callback wrote after
    // the last step shows in it.
    return make_solution(tg, std::move(h), sink.current(), label);
}

// The factorisation of a cache entry (RHS_mat, factorisation, bc_rhs); an
// entry the caller replaced with anything else is a TypeError.
const ThetaFactor& factor_of(nb::handle entry) {
    // The cache is a dict that Python code can reach and edit, so the entry's shape and the type
    // of its middle item are checked before the cast. The reference returned points into that
    // item: the caller must keep the entry alive for as long as it is used.
    if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 3) {
        nb::handle f = PyTuple_GET_ITEM(entry.ptr(), 1);
        if (nb::isinstance<ThetaFactor>(f)) return nb::cast<const ThetaFactor&>(f);
    }
    py::raise_type("_theta_cache entries must be the (RHS_mat, factorisation, bc_rhs) triples the solver made, not " +
                   py::kind_of(entry));
}

// Runs both implicit schemes: theta = 1 is backward Euler and 0.5 Crank-Nicolson. With constant
// material and surface one factorisation serves every step and is cached; otherwise the general
// stepper receives functions and evaluates properties and ambient as it goes. The size of the run
// is checked before the profile is copied or the material read.
nb::object solve_theta(CaloricSolverState& s, nb::handle T0, nb::handle bc, double t0, double tf, double dt, double theta,
                       nb::handle label, nb::handle callback) {
    return worded([&] {
        const TimeGrid tg = run_grid(t0, tf, dt, full_history(s.N));
        const std::vector<double> T = start_profile(s, T0);
        const double rho = py::to_float(py::member(s.mat, "rho", "material"), "rho");
        // Looks at the k and cp attributes themselves, because get_k and get_cp are callable in
        // either case and would not tell a constant from a function.
        const bool const_mat = !py::is_callable(py::member(s.mat, "k", "material")) &&
                               !py::is_callable(py::member(s.mat, "cp", "material"));
        nb::object value = py::attr(bc, "value");
        nb::object T_inf = py::attr(bc, "T_inf");
        // An absent ambient counts as constant, which lets fixed-temperature and fixed-flux
        // surfaces take the cached path too.
        const bool bc_constant = py::is_real(value) && (T_inf.is_none() || py::is_real(T_inf));
        const SurfaceCondition cond = surface_of(bc);

        if (const_mat && bc_constant) {
            // The temperature is arbitrary: both properties are known to be plain numbers here, so
            // the getters of MaterialProperty return them whatever they are given.
            const double k = py::to_float(py::member(s.mat, "get_k", "material")(0.0), "k");
            const double cp = py::to_float(py::member(s.mat, "get_cp", "material")(0.0), "cp");
            // The key holds the material values too: an entry is valid only for
            // the material it was factorised with.
            nb::object key = nb::make_tuple(theta, tg.dt, py::attr(bc, "type"), cond.value,
                                            T_inf.is_none() ? nb::none() : nb::cast(cond.ambient_value), k, rho, cp);
            nb::object entry;
            // The key carries tg.dt, the step actually taken, and not the one requested. A span of
            // 100 s with dt = 30 takes ceil(100 / 30) = 4 steps of 25 s, so it finds the entry of
            // an earlier run with dt = 25.
            if (s.theta_cache.contains(key)) {
                entry = s.theta_cache[key];
            } else {
                ThetaFactor f = build_theta_factor(s.grid, theta, tg.dt, k, rho, cp, cond);
                nb::object rhs = py::to_scipy_csr(f.rhs_mat);
                // Read before f is moved into its Python wrapper on the next line, after which f
                // should not be relied on. The matrix and this value are stored for inspection
                // from Python; the steps use the factorisation alone.
                const double bc_rhs = f.bc_rhs;
                entry = nb::make_tuple(rhs, nb::cast(std::move(f)), bc_rhs);
                s.theta_cache[key] = entry;
            }
            // The reference stays valid through the local entry, which holds the triple even if a
            // callback or another thread empties the cache during the run.
            const ThetaFactor& f = factor_of(entry);
            return run_scheme(s, callback, tg, label, [&](ProfileSink& sink) {
                // constant material and surface and no callback: the steps touch no Python object
                std::optional<velanor::GilRelease> unlocked;
                // Released only without a callback, because a CallbackSink creates arrays and
                // calls Python at each step. The lock is taken back when the lambda returns,
                // before run_scheme turns the history into numpy arrays.
                if (callback.is_none()) unlocked.emplace();
                return run_theta_constant(s.grid, f, T.data(), tg, sink);
            });
        }
        // The general path keeps the interpreter lock throughout, since the material or the
        // ambient may be a Python function called from inside the steps.
        const PropsFn props = material_props(s.mat);
        return run_scheme(s, callback, tg, label, [&](ProfileSink& sink) {
            return run_theta_general(s.grid, theta, T.data(), tg, rho, props, cond, sink);
        });
    });
}

// Always evaluates k and cp through the material's getters, with no separate constant path and no
// cache, as an explicit step has no system to factorise. The stability limit is not tested here:
// solve does that before it dispatches.
nb::object solve_explicit(CaloricSolverState& s, nb::handle T0, nb::handle bc, double t0, double tf, double dt,
                          nb::handle callback) {
    return worded([&] {
        const TimeGrid tg = run_grid(t0, tf, dt, kExplicitHistory);
        const std::vector<double> T = start_profile(s, T0);
        const double rho = py::to_float(py::member(s.mat, "rho", "material"), "rho");
        const SurfaceCondition cond = surface_of(bc);
        const PropsFn props = material_props(s.mat);
        return run_scheme(s, callback, tg, nb::str("explicit"), [&](ProfileSink& sink) {
            return run_explicit(s.grid, T.data(), tg, rho, props, cond, sink);
        });
    });
}

// Replaces the last row of an assembled system by the surface condition, so the solution satisfies
// T[N-1] + off * T[N-2] = rhs. The matrix is copied and the caller's stays as it was, but RHS is
// changed in place and returned as the second item of the pair. The unnamed parameters are
// accepted and ignored.
nb::object apply_bc_theta(CaloricSolverState& s, nb::handle LHS, nb::handle RHS, nb::handle, nb::handle bc, double t,
                          double k_surface, nb::handle, nb::handle) {
    return worded([&] {
        const std::int64_t i = s.N - 1;
        nb::object lil = LHS.attr("tolil")(nb::arg("copy") = true);
        // The whole row is cleared first, so no coupling left from the Laplacian remains beside
        // the one or two entries set below. For 5 nodes that leaves (4, 4) = 1 and, where the
        // condition involves the neighbour, (4, 3) = off. The list-of-lists format is used because
        // rewriting entries in a compressed matrix is costly.
        py::attr(lil, "__setitem__")(nb::make_tuple(i, nb::slice(nb::none(), nb::none(), nb::none())), 0.0);
        RHS.attr("__setitem__")(i, 0.0);
        const SurfaceCondition cond = surface_of(bc);
        const SurfaceRow row = theta_surface_row(cond, t, k_surface, s.dr);
        py::attr(lil, "__setitem__")(nb::make_tuple(i, i), 1.0);
        if (row.off != 0.0) py::attr(lil, "__setitem__")(nb::make_tuple(i, i - 1), row.off);
        RHS.attr("__setitem__")(i, row.rhs);
        return nb::make_tuple(py::attr(lil, "tocsr")(), nb::borrow(RHS));
    });
}

// Returns the surface temperature and leaves storing it to the caller; T is only read.
double apply_bc_explicit(CaloricSolverState& s, nb::handle T, nb::handle bc, double t, double k_surface) {
    return worded([&] {
        py::ArrayView v = py::as_array(T);
        // The surface value depends on its inner neighbour alone, so that is the index checked,
        // against the length of the array and not the node count. On 51 nodes an array of 50
        // values is enough; a grid of one node gives -1 and is refused.
        const std::int64_t inner = s.N - 2;
        if (inner < 0 || static_cast<std::size_t>(inner) >= v.size)
            throw velanor::IndexError("index " + std::to_string(inner) + " is out of bounds for axis 0 with size " +
                                      std::to_string(v.size));
        const SurfaceCondition cond = surface_of(bc);
        return explicit_surface_temperature(cond, v[static_cast<std::size_t>(inner)], t, k_surface, s.dr);
    });
}

// Writes log messages and does not change or stop a run for a large or small Biot number. The
// material is asked for k at the first node's start temperature, so a conductivity that depends on
// temperature is judged at that one point.
void biot_advisory(CaloricSolverState& s, nb::handle T_initial, nb::handle bc) {
    nb::object value = py::attr(bc, "value");
    if (!py::is_real(value) || !equals(py::attr(bc, "type"), "convection")) return;
    nb::object first = py::item(T_initial, 0);
    const double T0 = py::to_float(first, "T_initial[0]");
    const double k = py::to_float(py::member(s.mat, "get_k", "material")(T0), "k");
    const double L = py::to_float(py::attr(s.geo, "L"), "L");
    // a conductivity set to 0 after the material checked it
    if (k == 0.0)
        py::raise_zero_divisor("float division by zero: material.k = " + py::repr(k) + " at T_initial[0] = " +
                               py::repr(T0) + " °C, the divisor of the Biot number h·L/k");
    // With h = 10, L = 0.05 and k = 0.5 the number is 1 and nothing is logged. Raising k to 50
    // gives 0.01 and the lumped-model hint; keeping k = 0.5 with h = 2000 gives 200 and the
    // warning.
    const double Bi = py::to_float(value, "value") * L / k;
    nb::handle logger(g_logger);
    if (Bi < 0.1 && !s.warned_low) {
        // Set before the logger is called, so a handler that raises does not cause the same
        // message on the next run.
        s.warned_low = true;
        py::attr(logger, "info")(
            "Biot number = %.3f < 0.1: lumped capacitance assumption may be sufficient; consider a simpler model.", Bi);
    } else if (Bi > 40 && !s.warned_high) {
        s.warned_high = true;
        py::attr(logger, "warning")(
            "Biot number = %.1f > 40: surface temperature will closely follow the medium temperature; internal "
            "resistance dominates.",
            Bi);
    }
}

// Compares the Fourier number alpha * dt / dr² with the limit of the geometry. It tests the
// requested dt, and the run's equal steps are no longer than that, so a dt that passes covers the
// step really taken.
void stability_check(CaloricSolverState& s, nb::handle T_initial, double dt) {
    py::ArrayView v = py::as_array(T_initial);
    // One diffusivity, at the mean of the start profile, stands for the whole grid; it is not
    // evaluated node by node or again during the run.
    const double T_mean = velanor::mean(v.data, v.size);
    const double alpha = py::to_float(py::member(s.mat, "thermal_diffusivity", "material")(T_mean), "alpha");
    const double dr2 = s.dr * s.dr;
    const double Fo = velanor::py_div(alpha * dt, dr2);
    // n = 0 marks the slab, and any other n takes the smaller limit. With alpha = 1e-5, dr = 0.005
    // and dt = 1 the number is 1e-5 / 2.5e-5 = 0.4: accepted for a slab, refused otherwise with
    // the advice to go below 0.25 * 2.5e-5 / 1e-5 = 0.625 s.
    const bool slab =
        py::checked_status(PyObject_RichCompareBool(py::attr(s.geo, "n").ptr(), nb::int_(0).ptr(), Py_EQ)) == 1;
    const double Fo_max = slab ? 0.5 : 0.25;
    if (Fo > Fo_max) {
        py::raise(g_stability_error,
                  py::fmt("CFL condition violated: Fo = {:.4f} > {} (α = {:.2e} m²/s, Δr = {:.2e} m, Δt = {:.2f} s). "
                          "Use an implicit method or reduce dt below {:.3f} s.",
                          Fo, Fo_max, alpha, s.dr, dt, velanor::py_div(Fo_max * dr2, alpha)));
    }
}

// The argument checks of a run, in order, then the bounds of the run's size
// (`per_point` values stored per time point); returns (t0, tf, dt).
std::tuple<double, double, double> checked_run(const CaloricSolverState& s, nb::handle T_initial, nb::handle t_span,
                                               nb::handle dt_obj, double per_point) {
    // The order of the tests fixes which error a call with several wrong arguments reports: the
    // span, the step, the profile's length, then the size of the run.
    const auto [t0, tf] = py::time_span(t_span);
    const double dt = py::to_float(dt_obj, "dt");
    if (tf <= t0) py::raise_value(py::fmt("t_span must have tf > t0, got ({}, {})", t0, tf));
    if (dt <= 0) py::raise_value(py::fmt("dt must be > 0, got {}", dt));
    // Uses len(), which needs no conversion to an array, so a profile of the wrong length is
    // refused cheaply. Its number of dimensions is looked at later, in start_profile.
    const Py_ssize_t len = py::length(T_initial);
    if (len != s.N) raise_length(len, s.N);
    py::check_run_size(t0, tf, dt, per_point);
    return {t0, tf, dt};
}

nb::object solve(CaloricSolverState& s, nb::handle T_initial, nb::handle bc, nb::handle t_span, nb::handle dt_obj,
                 nb::handle callback) {
    // (the method's text alone: no caller code runs before the argument checks)
    const double per_point = py::is_word(s.method, "explicit") ? kExplicitHistory : full_history(s.N);
    // From here on, t0, tf and dt are plain doubles with tf > t0 and dt > 0 tested. per_point must
    // match what the chosen scheme stores, or the bound would be checked for the wrong amount of
    // memory.
    const auto [t0, tf, dt] = checked_run(s, T_initial, t_span, dt_obj, per_point);
    // The last argument says whether None is accepted: it is for the callback, and it is not for
    // the enthalpy curve further down.
    py::require_callable(callback, "callback", true);
    // Comes after the argument checks, so a refused call logs nothing and leaves the once-only
    // flags untouched.
    biot_advisory(s, T_initial, bc);
    if (equals(s.method, "explicit")) stability_check(s, T_initial, dt);

    // Dispatch by the method's name; an unknown name is a missing key.
    static const int EXPLICIT = 0, IMPLICIT = 1, CRANK_NICOLSON = 2;
    // A Python dict gives the lookup Python's own rules for hashing and equality, and an unknown
    // name becomes a KeyError. That error comes after the argument checks and the Biot advisory,
    // since the method is not validated earlier.
    nb::dict schemes;
    schemes["explicit"] = EXPLICIT;
    schemes["implicit"] = IMPLICIT;
    schemes["crank_nicolson"] = CRANK_NICOLSON;
    // Returns a borrowed reference, or null in two cases: the key is absent, or hashing or
    // comparing it raised. The test of PyErr_Occurred separates them, so an unhashable method
    // keeps its own TypeError.
    PyObject* found = PyDict_GetItemWithError(schemes.ptr(), s.method.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        py::raise_key(s.method);
    }
    switch (nb::cast<int>(nb::handle(found))) {
        case EXPLICIT:
            return solve_explicit(s, T_initial, bc, t0, tf, dt, callback);
        case IMPLICIT:
            return solve_theta(s, T_initial, bc, t0, tf, dt, 1.0, nb::str("implicit"), callback);
        // Stands for Crank-Nicolson: the dict holds three values and the other two have their own
        // case.
        default:
            return solve_theta(s, T_initial, bc, t0, tf, dt, 0.5, nb::str("crank_nicolson"), callback);
    }
}

// ------------------------------------------------------------------ enthalpy step

// The caller's enthalpy curve: a float64 array of temperatures in, one
// enthalpy per temperature out.
CurveFn curve_of(nb::handle H_T_curve) {
    // The curve gets a fresh array each time, so a function that works in place cannot alter the
    // scheme's temperatures. Only a borrowed handle is captured, so the returned function must not
    // outlive the call that received H_T_curve.
    return [H_T_curve](const double* T, std::size_t n, double* H) {
        nb::object out = H_T_curve(py::to_array(std::vector<double>(T, T + n)));
        py::ArrayView v = py::as_array(out, "H_T_curve(T)");
        if (v.size != n)
            py::raise_value(py::fmt("H_T_curve must return one enthalpy per temperature: {} temperatures gave {} values",
                                    n, v.size));
        // Copied into the scheme's buffer because the array returned by the curve is released when
        // this call ends.
        std::copy(v.data, v.data + n, H);
    };
}

// The counterpart of material_props for the enthalpy scheme, which takes its heat capacity from
// the curve and does not ask for cp. It also borrows the material and calls Python.
std::function<double(double)> conductivity_of(nb::handle mat) {
    return [mat](double T) { return py::to_float(py::member(mat, "get_k", "material")(T), "k"); };
}

// Follows the same path as the other runs, with the enthalpy stepper in place of the solver's
// method, which is not read. Whole profiles are stored, so the size is checked with full_history.
// Neither the Biot advisory nor the stability test is called on this path.
nb::object solve_with_phase_change(CaloricSolverState& s, nb::handle T_initial, nb::handle bc, nb::handle t_span,
                                   nb::handle dt_obj, nb::handle H_T_curve, nb::handle callback) {
    return worded([&] {
        const auto [t0, tf, dt] = checked_run(s, T_initial, t_span, dt_obj, full_history(s.N));
        py::require_callable(H_T_curve, "H_T_curve", false);
        py::require_callable(callback, "callback", true);
        const TimeGrid tg = run_grid(t0, tf, dt, full_history(s.N));
        const std::vector<double> T = start_profile(s, T_initial);
        const double rho = py::to_float(py::member(s.mat, "rho", "material"), "rho");
        const SurfaceCondition cond = surface_of(bc);
        const CurveFn curve = curve_of(H_T_curve);
        const auto k_at = conductivity_of(s.mat);
        // Filled by run_enthalpy through the reference captured below and read after the run, so
        // it has to outlive the scheme's lambda.
        EnergyBalance energy;
        nb::object sol = run_scheme(s, callback, tg, nb::str("enthalpy_implicit"), [&](ProfileSink& sink) {
            return run_enthalpy(s.grid, T.data(), tg, rho, k_at, cond, curve, sink, energy);
        });
        nb::dict info;
        // The stored energy and heat input appear just when a balance was made. Code that reads
        // convergence_info must not expect those two keys when energy_imbalance is NaN; the
        // tolerance and the two linearisation counts are present either way.
        if (energy.available) {
            // The comparison is written so that a NaN imbalance counts as not conserved.
            info["energy_conserved"] = energy.imbalance <= ENERGY_TOLERANCE;
            info["energy_imbalance"] = energy.imbalance;
            info["energy_stored_J_m3"] = energy.stored;
            info["heat_in_J_m3"] = energy.heat_in;
        } else {
            // the operator has no control volumes to balance: nothing can be claimed
            info["energy_conserved"] = false;
            info["energy_imbalance"] = std::nan("");
        }
        info["energy_tolerance"] = ENERGY_TOLERANCE;
        info["max_linearisations"] = energy.max_linearisations;
        info["unconverged_steps"] = energy.unconverged_steps;
        // Replaces the empty dict that the record's factory supplied, as make_solution has no
        // argument for diagnostics.
        sol.attr("convergence_info") = info;
        return sol;
    });
}

// Assembles the linear system of a single step and returns it unsolved, as a sparse matrix and its
// right-hand side. H and T are both needed: the enthalpies are the state, and the temperatures are
// the point the curve is linearised about.
nb::object build_enthalpy_system_py(CaloricSolverState& s, nb::handle H, nb::handle T, nb::handle bc, double t, double dt,
                                    nb::handle H_T_curve) {
    return worded([&] {
        py::ArrayView Hv = py::as_array(H), Tv = py::as_array(T);
        const std::size_t N = static_cast<std::size_t>(s.N);
        if (Hv.size != N || Tv.size != N)
            py::raise_value(py::fmt("H and T must hold n_nodes ({}) values, got {} and {}", N, Hv.size, Tv.size));
        const double rho = py::to_float(py::member(s.mat, "rho", "material"), "rho");
        // One conductivity, at the mean of the given temperatures, is used for the whole matrix.
        const double k = conductivity_of(s.mat)(velanor::mean(Tv.data, N));
        const CurveFn curve = curve_of(H_T_curve);
        const Linearisation lin = linearise(Tv.data, N, curve);
        const SurfaceCondition cond = surface_of(bc);
        const SurfaceInput surface = surface_input(cond, t, curve);
        EnthalpySystem sys = build_enthalpy_system(s.grid, Hv.data, Tv.data, lin, k, rho, cond, surface, dt);
        return nb::make_tuple(py::to_scipy_csr(sys.LHS), py::to_array(std::move(sys.RHS)));
    });
}

// Inverts the curve by a single linearisation about T_guess. The curve itself is not passed to the
// inversion, so it is not evaluated again there, and how close the result comes depends on the
// guess. No solver state is used, which is why it is bound as a static method.
nb::object enthalpy_to_temperature_py(nb::handle H, nb::handle H_T_curve, nb::handle T_guess) {
    py::ArrayView Hv = py::as_array(H), Tv = py::as_array(T_guess);
    if (Hv.size != Tv.size)
        py::raise_value(py::fmt("H and T_guess must have the same length, got {} and {}", Hv.size, Tv.size));
    const Linearisation lin = linearise(Tv.data, Tv.size, curve_of(H_T_curve));
    std::vector<double> out(Tv.size);
    enthalpy_to_temperature(Hv.data, lin, Tv.data, Tv.size, out.data());
    return py::to_array(std::move(out));
}

// Built whole before it is placed in the instance: a construction that fails
// part way releases what it had read (nanobind never destroys an instance
// whose __init__ raised).
void init_solver(CaloricSolverState* self, nb::handle geometry, nb::handle material, nb::handle method,
                 nb::handle adaptive_dt) {
    CaloricSolverState s;
    s.geo = nb::borrow(geometry);
    s.mat = nb::borrow(material);
    s.method = nb::borrow(method);
    s.adaptive_dt = py::flag(adaptive_dt, "adaptive_dt");
    // The count is the reference for the shape checks here and for the length of the profiles in
    // later runs.
    s.N = py::to_int32(py::attr(geometry, "n_nodes"), "n_nodes");
    s.dr = py::to_float(py::attr(geometry, "node_spacing")(), "node_spacing()");
    s.r = py::attr(geometry, "radial_grid")();
    s.A = py::attr(geometry, "laplacian_matrix")();
    s.grid.N = s.N;
    s.grid.dr = s.dr;
    s.grid.A = py::to_csr(s.A, "laplacian_matrix()");
    // The schemes take N and the matrix together from grid, so a matrix of another shape would
    // have them index rows that do not exist. Checking here makes the construction fail instead of
    // a later run.
    if (s.grid.A.n_rows != s.N || s.grid.A.n_cols != s.N)
        py::raise_value(py::fmt("laplacian_matrix() must be {0} x {0} for {0} nodes, got {1} x {2}", s.N,
                                s.grid.A.n_rows, s.grid.A.n_cols));
    // Written as a negated condition so that NaN is refused too, since a plain test for dr <= 0
    // would let it through.
    if (!(std::isfinite(s.dr) && s.dr > 0))
        py::raise_value(py::fmt("node_spacing() must be a finite length > 0 in m, got {}", s.dr));
    // Kept for the _I attribute; the schemes work from grid and do not read it.
    s.I = py::to_scipy_csr(velanor::linalg::Csr::identity(s.N));
    // The instance's memory is raw when __init__ is entered, so the finished state is constructed
    // in place there instead of being assigned to it.
    new (self) CaloricSolverState(std::move(s));
}

}  // namespace

VELANOR_NATIVE_MODULE(caloric, m) {
    py::init_module(m);
    m.doc() = "Transient one-dimensional conduction in a slab, cylinder or sphere.";

    // The geometry contract: importing the module needs it.
    m.attr("Geometry") = py::import_attr("velanor.core.geometry", "Geometry");

    nb::object literal = py::import_attr("typing", "Literal");
    m.attr("Method") = literal[nb::make_tuple("explicit", "implicit", "crank_nicolson")];
    m.attr("BCType") = literal[nb::make_tuple("dirichlet", "neumann", "convection", "symmetry")];

    // release() gives up the owning wrapper, so the reference held by the global is not dropped
    // when this function returns. The logger and the Solution record are kept the same way.
    g_stability_error = py::make_error(m, "StabilityError", PyExc_RuntimeError,
                                       "An explicit time step breaks the stability limit.")
                            .release()
                            .ptr();
    nb::object logger = py::get_logger("velanor.core.caloric", true);
    m.attr("logger") = logger;
    g_logger = logger.release().ptr();

    {
        nb::dict ns;
        ns["__post_init__"] = py::declared_method(
            "BoundaryCondition",
            "def __post_init__(self) -> None",
            &boundary_condition_check,
            "Runs the record's checks (convection needs T_inf and h > 0).");
        py::make_record(m, "BoundaryCondition",
                        {py::required("type", "BCType"), py::required("value", "float"),
                         py::with_default("T_inf", nb::none(), "float | collections.abc.Callable[[float], float] | None")},
                        ns,
                        "The boundary condition at the outer surface (node N-1, r = R).\n\n"
                        "type: 'dirichlet', 'neumann' or 'convection' (the schemes have no row for 'symmetry').\n"
                        "value: 'dirichlet' the surface temperature in °C; 'neumann' the surface heat flux in\n"
                        "W/m² (positive draws heat out); 'convection' the heat-transfer coefficient h in W/(m²·K).\n"
                        "T_inf: the ambient temperature in °C for 'convection', a number or a function of the\n"
                        "time in s; None otherwise.");
    }
    {
        nb::dict ns;
        ns["__post_init__"] = py::declared_method(
            "MaterialProperty",
            "def __post_init__(self) -> None",
            &material_check,
            "Runs the record's checks (k, rho and cp > 0 where they are numbers).");
        ns["get_k"] = py::declared_method(
            "MaterialProperty",
            "def get_k(self, T: float | numpy.ndarray) -> float | numpy.ndarray",
            [](nb::handle self, nb::handle T) { return property_at(self, "k", T); },
            "Thermal conductivity in W/(m·K) at the temperature T in °C: k(T) when k is a function, else k itself.");
        ns["get_cp"] = py::declared_method(
            "MaterialProperty",
            "def get_cp(self, T: float | numpy.ndarray) -> float | numpy.ndarray",
            [](nb::handle self, nb::handle T) { return property_at(self, "cp", T); },
            "Specific heat in J/(kg·K) at the temperature T in °C: cp(T) when cp is a function, else cp itself.");
        ns["thermal_diffusivity"] = py::declared_method(
            "MaterialProperty",
            "def thermal_diffusivity(self, T: float | numpy.ndarray) -> float | numpy.ndarray",
            &thermal_diffusivity,
            "Thermal diffusivity k / (rho cp) in m²/s at the temperature T in °C.");
        py::make_record(m, "MaterialProperty",
                        {py::required("k", "float | collections.abc.Callable[[float], float]"), py::required("rho", "float"),
                         py::required("cp", "float | collections.abc.Callable[[float], float]")},
                        ns,
                        "Material of the whole domain: k in W/(m·K) and cp in J/(kg·K), each a number or a\n"
                        "function of the temperature in °C; rho in kg/m³.");
    }
    // The order of the required fields is the order make_solution passes its arguments in; change
    // both together. The factory gives each Solution its own dict, so diagnostics written to one
    // do not show up in another.
    g_solution = py::make_record(m, "Solution",
                                 {py::required("t", "numpy.ndarray"), py::required("T_history", "numpy.ndarray"),
                                  py::required("T_final", "numpy.ndarray"), py::required("T_center", "numpy.ndarray"),
                                  py::required("T_surface", "numpy.ndarray"), py::required("method", "str"),
                                  py::required("n_steps", "int"),
                                  py::with_factory("convergence_info", py::import_attr("builtins", "dict"), "dict")},
                                 nb::dict(),
                                 "Result of a conduction run.\n\n"
                                 "t: the n_steps + 1 time points in s.  T_history: one row per time point, °C\n"
                                 "(whole profiles; the explicit scheme keeps the centre and surface columns).\n"
                                 "T_final: the profile at the end, °C.  T_center, T_surface: nodes 0 and N-1 at\n"
                                 "every time point, °C.  method: the scheme's label.  n_steps: the steps taken.\n"
                                 "convergence_info: diagnostics of the enthalpy step (empty otherwise).")
                     .release()
                     .ptr();

    // Registered so that solve_theta can wrap a factorisation for its cache and factor_of can
    // recognise it. No constructor is bound, so Python code can hold one but not make one.
    nb::class_<ThetaFactor>(m, "_ThetaFactorisation", "LU factorisation of one theta-scheme system.");

    const char* const solver_doc =
        "Transient conduction solver on a geometry's node grid.\n\n"
        "A run integrates at most 100000000 steps and stores at most 1000000000 values (time points\n"
        "times the values kept per point); a t_span and dt asking for more are refused with a\n"
        "ValueError that names them.";
    const char* const run_args =
        "T_initial: the node temperatures in °C, one per node (node 0 the centre, N-1 the surface).\n"
        "bc: the BoundaryCondition at the surface.  t_span: (t0, tf) in s.  dt: the requested step\n"
        "in s; the run takes ceil((tf - t0) / dt) equal steps, never longer than dt.\n"
        "callback(t, T), when given, is called after every step with the time (s) and the working\n"
        "profile (°C); what it writes there is what the next step starts from.\n"
        "The material's k, rho and cp (the enthalpy step reads k and rho only; a function's values\n"
        "as the steps ask for them) must be finite and above zero, and a convection h above zero,\n"
        "also when a record was changed after its checks: a ValueError names the value (and the\n"
        "temperature it was taken at).";
    // Static, so the pointer handed over with c_str() at the registration below remains valid
    // after the module init returns.
    static const std::string solve_doc =
        std::string("Integrates from t_span[0] to t_span[1] (s) with the solver's method and returns\n"
                    "a Solution (temperatures in °C).\n\n") +
        run_args;
    static const std::string phase_change_doc =
        std::string("Integrates the node enthalpies (J/kg) from t_span[0] to t_span[1] (s) by implicit\n"
                    "steps, whatever the solver's method, and returns a Solution labelled\n"
                    "'enthalpy_implicit' whose convergence_info holds the run's energy balance.\n\n"
                    "H_T_curve maps an array of temperatures (°C) to the specific enthalpies (J/kg).\n") +
        run_args;
    // The collector's slots walk for_each_object, which matters because attributes can be added
    // freely and may refer back to the solver. Changing the method needs no clearing of the cache,
    // since theta is part of each key.
    auto cls_CaloricSolver = nb::class_<CaloricSolverState>(m, "CaloricSolver", nb::dynamic_attr(),
                                                            nb::type_slots(py::gc_slots<CaloricSolverState>()), solver_doc)
        .def_prop_ro("geometry", [](CaloricSolverState& s) { return s.geo; }, py::guarded(),
                     nb::sig("def geometry(self) -> Geometry"), "The geometry given at construction.")
        .def_prop_ro("material", [](CaloricSolverState& s) { return s.mat; }, py::guarded(),
                     nb::sig("def material(self) -> MaterialProperty"), "The material given at construction.")
        .def_rw("method", &CaloricSolverState::method, py::guarded(),
                nb::for_getter(nb::sig("def method(self) -> str")),
                nb::for_setter(nb::sig("def method(self, value: str, /) -> None")),
                "The scheme the next solve uses: 'explicit', 'implicit' or 'crank_nicolson'.")
        .def_prop_rw("adaptive_dt", [](CaloricSolverState& s) { return s.adaptive_dt; },
                     [](CaloricSolverState& s, nb::handle v) { s.adaptive_dt = py::flag(v, "adaptive_dt"); },
                     py::guarded(),
                     nb::for_setter(nb::sig("def adaptive_dt(self, value: bool, /) -> None")),
                     "Kept as given (as a bool); no scheme reads it.")
        .def_ro("_geo", &CaloricSolverState::geo, py::guarded())
        .def_ro("_mat", &CaloricSolverState::mat, py::guarded())
        .def_ro("_N", &CaloricSolverState::N, py::guarded())
        .def_ro("_dr", &CaloricSolverState::dr, py::guarded())
        .def_ro("_r", &CaloricSolverState::r, py::guarded())
        .def_ro("_A", &CaloricSolverState::A, py::guarded())
        .def_ro("_I", &CaloricSolverState::I, py::guarded())
        .def_rw("_warned_biot_high", &CaloricSolverState::warned_high, py::guarded())
        .def_rw("_warned_biot_low", &CaloricSolverState::warned_low, py::guarded())
        .def_ro("_theta_cache", &CaloricSolverState::theta_cache, py::guarded());
    // The private steps behind solve (kept so their behaviour can be observed).
    const std::string run_params = "T0: numpy.typing.ArrayLike, bc: BoundaryCondition, t0: float, tf: float, dt: float";
    const std::string callback = "callback: collections.abc.Callable[[float, numpy.ndarray], None] | None";
    // The private steps start directly at the scheme functions, without the checks, Biot advisory
    // and stability test of solve. Bounds of the run's size and the profile's shape are still
    // checked, as the scheme functions do that themselves.
    py::def_method(cls_CaloricSolver, ("def _solve_implicit(self, " + run_params + ", " + callback + ") -> Solution").c_str(),
                   [](CaloricSolverState& s, nb::handle T0, nb::handle bc, double t0, double tf, double dt,
                      nb::handle cb) { return solve_theta(s, T0, bc, t0, tf, dt, 1.0, nb::str("implicit"), cb); });
    py::def_method(cls_CaloricSolver,
                   ("def _solve_crank_nicolson(self, " + run_params + ", " + callback + ") -> Solution").c_str(),
                   [](CaloricSolverState& s, nb::handle T0, nb::handle bc, double t0, double tf, double dt,
                      nb::handle cb) { return solve_theta(s, T0, bc, t0, tf, dt, 0.5, nb::str("crank_nicolson"), cb); });
    // Takes theta and the label freely. Theta is part of the cache key and the label is not, so
    // two runs that differ just in their label share one factorisation.
    py::def_method(cls_CaloricSolver,
                   ("def _solve_theta(self, " + run_params + ", theta: float, label: str, " + callback + ") -> Solution")
                       .c_str(),
                   &solve_theta);
    py::def_method(cls_CaloricSolver,
                   "def _apply_bc_theta(self, LHS: typing.Any, RHS: numpy.ndarray, T: numpy.ndarray | None, "
                   "bc: BoundaryCondition, t: float, k_surface: float, dt: float | None, theta: float | None) "
                   "-> typing.Any",
                   &apply_bc_theta);
    py::def_method(cls_CaloricSolver, ("def _solve_explicit(self, " + run_params + ", " + callback + ") -> Solution").c_str(),
                   &solve_explicit);
    py::def_method(cls_CaloricSolver,
                   "def _apply_bc_explicit(self, T: numpy.ndarray, bc: BoundaryCondition, t: float, k_surface: float) "
                   "-> float",
                   &apply_bc_explicit);
    py::def_method(cls_CaloricSolver,
                   "def _build_enthalpy_system(self, H: numpy.typing.ArrayLike, T: numpy.typing.ArrayLike, "
                   "bc: BoundaryCondition, t: float, dt: float, "
                   "H_T_curve: collections.abc.Callable[[numpy.ndarray], numpy.typing.ArrayLike]) -> typing.Any",
                   &build_enthalpy_system_py);
    py::def_static(cls_CaloricSolver,
                   "def _enthalpy_to_temperature(H: numpy.typing.ArrayLike, "
                   "H_T_curve: collections.abc.Callable[[numpy.ndarray], numpy.typing.ArrayLike], "
                   "T_guess: numpy.typing.ArrayLike) -> numpy.ndarray",
                   &enthalpy_to_temperature_py);
    // init_solver receives the unconstructed instance, so it is the place that must leave a
    // complete state there or raise.
    py::def_method(cls_CaloricSolver,
                   "def __init__(self, geometry: Geometry, material: MaterialProperty, "
                   "method: Method = 'crank_nicolson', adaptive_dt: bool = False) -> None",
                   &init_solver,
                   "Reads the geometry's node count, spacing (m), node positions (m) and Laplacian (1/m²)\n"
                   "once.  method: 'explicit', 'implicit' or 'crank_nicolson' (checked at solve).\n"
                   "adaptive_dt is kept and not used: every scheme steps with a fixed step.  A node count\n"
                   "beyond 32 bits is refused with a ValueError.");
    py::def_method(cls_CaloricSolver,
                   "def solve(self, T_initial: numpy.typing.ArrayLike, bc: BoundaryCondition, "
                   "t_span: tuple[float, float], dt: float, "
                   "callback: collections.abc.Callable[[float, numpy.ndarray], None] | None = None) -> Solution",
                   &solve,
                   solve_doc.c_str());
    py::def_method(cls_CaloricSolver,
                   "def solve_with_phase_change(self, T_initial: numpy.typing.ArrayLike, bc: BoundaryCondition, "
                   "t_span: tuple[float, float], dt: float, "
                   "H_T_curve: collections.abc.Callable[[numpy.ndarray], numpy.typing.ArrayLike], "
                   "callback: collections.abc.Callable[[float, numpy.ndarray], None] | None = None) -> Solution",
                   &solve_with_phase_change,
                   phase_change_doc.c_str());
}
