// velanor._linalg: the shared solvers of native/common, opened to Python so
// that their behaviour can be checked on their own (the modules use them from
// C++).  A test-only module: it is built for the test installation and left
// out of the published wheel.  Matrices are SciPy sparse matrices or dense
// arrays.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "velanor/bessel.hpp"
#include "velanor/levmar.hpp"
#include "velanor/ode.hpp"
#include "velanor/pool.hpp"
#include "velanor/roots.hpp"
#include "velanor/linalg.hpp"
#include "velanor/py.hpp"
#include "velanor/sparse_lu.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace linalg = velanor::linalg;

namespace {

// Gives the caller a vector of its own, because SparseLU::solve overwrites the right-hand side
// with the solution; the caller's b keeps its values.
std::vector<double> rhs_of(nb::handle b, std::int64_t n) {
    const py::ArrayView v = py::as_array(b, "b");
    // The length is checked here because solve receives a bare pointer and cannot tell how many
    // values stand behind it.
    if (static_cast<std::int64_t>(v.size) != n) py::raise_value(py::fmt("b must hold {} values", n));
    return v.vector();
}

// For the places where a pattern is analysed for the first time. SparseLU.factorize takes
// py::to_csr directly, since there the matrix is held against the analysed shape.
linalg::Csr square_csr(nb::handle A) {
    linalg::Csr M = py::to_csr(A, "A");
    if (M.n_rows != M.n_cols)
        py::raise_value("A must be square, got " + std::to_string(M.n_rows) + " x " + std::to_string(M.n_cols));
    return M;
}

// Values a Python callable returned, exactly n of them.
void copy_values(nb::handle out, double* dst, std::size_t n, const char* what) {
    // The view must stay alive until the copy is done, as it may be what keeps a freshly converted
    // array in memory.
    const py::ArrayView v = py::as_array(out);
    // dst has room for exactly n values: more would be written past its end, fewer would leave old
    // numbers in the solver's buffer. With n = 2 a list of three gives "fun gave 3 values, not 2",
    // and the exception ends the solver's run.
    if (v.size != n) py::raise_value(py::fmt("{} gave {} values, not {}", what, v.size, n));
    std::copy(v.data, v.data + n, dst);
}

// The result of an integration as a dict, with the dense solution evaluated at t_eval.
nb::dict ode_result(const velanor::ode::Solution& sol, nb::handle t_eval) {
    // A run that failed is reported through success and message in the same dict, not raised, so a
    // test can look at the counters and the last state of a failed run too.
    nb::dict out;
    out["success"] = sol.success;
    out["message"] = sol.message;
    out["t"] = sol.t;
    // sol is const and its vectors cannot be moved from, so y and the breakpoints are copied into
    // the arrays handed to Python.
    out["y"] = py::to_array(std::vector<double>(sol.y));
    out["n_steps"] = sol.n_steps;
    out["nfev"] = sol.nfev;
    out["njev"] = sol.njev;
    out["nlu"] = sol.nlu;
    out["breakpoints"] = py::to_array(std::vector<double>(sol.dense.breakpoints()));
    const std::vector<double> ts = py::as_array(t_eval).vector();
    // y_eval is row-major, one row of n state values per time. With n = 2 and three times ys holds
    // 6 values, and the row of time 1 fills entries 2 and 3.
    const std::size_t n = sol.y.size();
    std::vector<double> ys(ts.size() * n);
    // Without a segment there is no dense solution to evaluate; y_eval then keeps its full shape
    // and the zeros that the vector was made with.
    if (sol.dense.segments() > 0)
        for (std::size_t k = 0; k < ts.size(); ++k) sol.dense.eval(ts[k], ys.data() + k * n);
    out["y_eval"] = py::to_array2(std::move(ys), ts.size(), n);
    return out;
}

// The returned function captures fun as a borrowed handle, which holds no reference. It may be
// used just while the binding that received fun is running, as solve_bdf and solve_rk45 do;
// keeping it longer needs an nb::object.
velanor::ode::Rhs rhs_of_callable(nb::handle fun, std::size_t n) {
    return [fun, n](double t, const double* y, double* dydt) {
        // y is copied into a new array at each call, so a callable that stores or alters its
        // argument does not touch the integrator's state. The bindings keep the GIL during the
        // integration, which this call into Python needs.
        nb::object out = fun(t, py::to_array(std::vector<double>(y, y + n)));
        copy_values(out, dydt, n, "fun");
    };
}

// Gives the outcome as text for brentq's result tuple, so that a sign error or a NaN reaches the
// test as a status and not as an exception.
const char* brent_status(velanor::roots::BrentStatus s) {
    switch (s) {
        case velanor::roots::BrentStatus::Converged: return "converged";
        case velanor::roots::BrentStatus::SignError: return "sign error";
        case velanor::roots::BrentStatus::NotConverged: return "not converged";
        case velanor::roots::BrentStatus::NanValue: return "nan value";
    }
    // Reached just by a value outside the four enumerators; each of those returns inside the
    // switch.
    return "";
}

// The pool's test worker: x * x for a real x; a negative x is a ValueError
// naming it, as a model's refusal would be.
nb::object pool_square(nb::tuple args) {
    // args is the argument tuple of one job, made by pool_squares with a single entry. The
    // conversion runs in the worker, so a value that is no number fails there, not while the jobs
    // are collected.
    const double x = py::to_float(args[0], "x");
    // NaN is not below zero and passes, giving NaN; -0.0 passes too and gives 0.0.
    if (x < 0.0) py::raise_value("negative: " + py::repr(x));
    return nb::float_(x * x);
}

// A factor that Python threads share: solves run side by side without the
// GIL, and a new factorisation (also without the GIL) waits for them and they
// for it, so that no solve reads a factor that is being rewritten.  The lock
// is taken with the GIL released, so a thread waiting for it never holds the
// GIL that the thread holding it needs.
struct SharedSparseLU {
    // Written by __init__ and factorize, read by solve and the figures. Every use of its numbers
    // after construction has to hold lock, shared for reading and exclusive for writing.
    linalg::SparseLU lu;
    // Mutable, so that solve and read_factor can lock a const object. A shared_mutex can be
    // neither copied nor moved, which makes the whole struct immovable and shapes how __init__
    // builds it.
    mutable std::shared_mutex lock;
};

// A figure of the last factorisation, read under the lock.
template <std::int64_t (linalg::SparseLU::*Figure)() const>
std::int64_t read_factor(const SharedSparseLU& s) {
    // The order of these two locals matters twice: the GIL is given up before the wait for the
    // lock, and on return the lock, made last, is freed before the GIL is taken back. The figure
    // is a plain integer, so no Python object is touched in between.
    nb::gil_scoped_release unlocked;
    const std::shared_lock<std::shared_mutex> reading(s.lock);
    return (s.lu.*Figure)();
}

}  // namespace

VELANOR_NATIVE_MODULE(_linalg, m) {
    py::init_module(m);
    m.doc() = "Shared solvers of the native core, for tests (multifrontal sparse LU with threshold pivoting).";

    const char* const matrix_type = "scipy.sparse.sparray | scipy.sparse.spmatrix | numpy.typing.ArrayLike";
    // The three signatures share matrix_type, so the accepted kinds of matrix are spelled once.
    static const std::string sig_order =
        std::string("def nested_dissection_order(A: ") + matrix_type + ") -> list[int]";
    static const std::string sig_init = std::string("def __init__(self, A: ") + matrix_type + ") -> None";
    static const std::string sig_factorize = std::string("def factorize(self, A: ") + matrix_type + ") -> None";

    // The vector returned becomes a Python list through nanobind/stl/vector.h; without that
    // include the conversion fails. A result of [2, 0, 1] means that old row 2 comes first in the
    // new order.
    m.def(
        "nested_dissection_order", [](nb::handle A) { return linalg::nested_dissection_order(square_csr(A)); },
        nb::arg("A"), py::guarded(), nb::sig(sig_order.c_str()),
        "Fill-reducing order of the pattern of A + A^T: perm[new] = old.");

    // Bessel functions, element-wise over an array of arguments.
    const auto bessel = [&m](const char* name, double (*f)(double), const char* doc) {
        // The outer lambda uses m by reference, which is fine while the module is being set up.
        // The inner one outlives that and therefore captures the function pointer f by value.
        m.def(
            name,
            [f](nb::handle x) {
                // vector() gives a copy that is overwritten element by element and then moved into
                // the result, so the caller's array is not changed.
                std::vector<double> v = py::as_array(x).vector();
                for (double& e : v) e = f(e);
                return py::to_array(std::move(v));
            },
            nb::arg("x"), py::guarded(),
            nb::sig((std::string("def ") + name + "(x: numpy.typing.ArrayLike) -> numpy.ndarray").c_str()), doc);
    };
    bessel("bessel_j0", &velanor::bessel::j0, "J0(x), element-wise.");
    bessel("bessel_j1", &velanor::bessel::j1, "J1(x), element-wise.");
    bessel("bessel_y0", &velanor::bessel::y0, "Y0(x), element-wise.");
    bessel("bessel_y1", &velanor::bessel::y1, "Y1(x), element-wise.");

    // ---------------------------------------------------------------- initial-value problems
    m.def(
        "solve_bdf",
        [](nb::handle fun, double t0, nb::handle y0, double t_bound, double rtol, nb::handle atol, double max_step,
           double first_step, nb::handle jac, nb::handle t_eval) {
            // The length of y0 fixes n, and with it how many values fun (n) and jac (n * n) must
            // return at each call.
            const std::vector<double> y = py::as_array(y0).vector();
            const std::size_t n = y.size();
            velanor::ode::BdfOptions opt;
            opt.rtol = rtol;
            // The default is a plain number and an array is accepted as well; both arrive as a
            // vector. Its length is not compared with n at this point.
            opt.atol = py::as_array(atol).vector();
            opt.max_step = max_step;
            opt.first_step = first_step;
            // Stays as default-constructed when jac is None, and the solver then forms the
            // Jacobian by finite differences.
            velanor::ode::Jacobian J;
            if (!jac.is_none())
                J = [jac, n](double t, const double* yy, double* out) {
                    // out is row-major: entry i * n + j is the derivative of component i of fun by
                    // y[j]. For n = 2, [[a, b], [c, d]] is copied as a, b, c, d; a transposed
                    // matrix has the right size and is not noticed.
                    copy_values(jac(t, py::to_array(std::vector<double>(yy, yy + n))), out, n * n, "jac");
                };
            // The whole run happens inside this statement, so the borrowed handles in the two
            // callbacks are used while the arguments are still alive.
            return ode_result(velanor::ode::solve_bdf(rhs_of_callable(fun, n), t0, y, t_bound, opt, J), t_eval);
        },
        nb::arg("fun"), nb::arg("t0"), nb::arg("y0"), nb::arg("t_bound"), nb::arg("rtol") = 1e-3,
        nb::arg("atol") = 1e-6, nb::arg("max_step") = std::numeric_limits<double>::infinity(),
        nb::arg("first_step") = 0.0, nb::arg("jac") = nb::none(), nb::arg("t_eval") = nb::make_tuple(), py::guarded(),
        nb::sig("def solve_bdf(fun: typing.Callable[[float, numpy.ndarray], numpy.typing.ArrayLike], t0: float, "
                "y0: numpy.typing.ArrayLike, t_bound: float, rtol: float = 1e-3, atol: numpy.typing.ArrayLike = 1e-6, "
                "max_step: float = float('inf'), first_step: float = 0.0, "
                "jac: typing.Callable[[float, numpy.ndarray], numpy.typing.ArrayLike] | None = None, "
                "t_eval: numpy.typing.ArrayLike = ()) -> dict[str, typing.Any]"),
        "The BDF integrator on y' = fun(t, y) (jac: row-major df/dy, or None for finite differences): a dict\n"
        "of success, message, t, y, n_steps, nfev, njev, nlu, breakpoints and y_eval (the dense solution at t_eval).");
    m.def(
        "solve_rk45",
        [](nb::handle fun, double t0, nb::handle y0, double t_bound, double rtol, nb::handle atol, double max_step,
           double first_step, nb::handle t_eval) {
            // The same steps as solve_bdf without a Jacobian, since an explicit method solves no
            // linear system; njev and nlu are in the dict all the same, as both share ode_result.
            const std::vector<double> y = py::as_array(y0).vector();
            velanor::ode::RkOptions opt;
            opt.rtol = rtol;
            opt.atol = py::as_array(atol).vector();
            opt.max_step = max_step;
            opt.first_step = first_step;
            return ode_result(velanor::ode::solve_rk45(rhs_of_callable(fun, y.size()), t0, y, t_bound, opt), t_eval);
        },
        nb::arg("fun"), nb::arg("t0"), nb::arg("y0"), nb::arg("t_bound"), nb::arg("rtol") = 1e-3,
        nb::arg("atol") = 1e-6, nb::arg("max_step") = std::numeric_limits<double>::infinity(),
        nb::arg("first_step") = 0.0, nb::arg("t_eval") = nb::make_tuple(), py::guarded(),
        nb::sig("def solve_rk45(fun: typing.Callable[[float, numpy.ndarray], numpy.typing.ArrayLike], t0: float, "
                "y0: numpy.typing.ArrayLike, t_bound: float, rtol: float = 1e-3, atol: numpy.typing.ArrayLike = 1e-6, "
                "max_step: float = float('inf'), first_step: float = 0.0, t_eval: numpy.typing.ArrayLike = ()) "
                "-> dict[str, typing.Any]"),
        "The Dormand-Prince 5(4) integrator on y' = fun(t, y): a dict as solve_bdf gives.");

    // ---------------------------------------------------------------- roots and least squares
    m.def(
        "brentq",
        [](nb::handle f, double a, double b, double xtol, double rtol, int maxiter) {
            velanor::roots::BrentOptions opt;
            opt.xtol = xtol;
            opt.rtol = rtol;
            opt.maxiter = maxiter;
            // to_float turns the callable's answer into a double and names it "f(x)" in its error.
            // An exception raised by f itself leaves through brentq to the caller.
            const auto r = velanor::roots::brentq([f](double x) { return py::to_float(f(x), "f(x)"); }, a, b, opt);
            // The root is returned whatever the status, so a caller has to read the fourth entry
            // before using the first.
            return nb::make_tuple(r.root, r.iterations, r.function_calls, brent_status(r.status), r.nan_at);
        },
        nb::arg("f"), nb::arg("a"), nb::arg("b"), nb::arg("xtol") = 2e-12,
        nb::arg("rtol") = 4.0 * std::numeric_limits<double>::epsilon(), nb::arg("maxiter") = 100, py::guarded(),
        nb::sig("def brentq(f: typing.Callable[[float], float], a: float, b: float, xtol: float = 2e-12, "
                "rtol: float = 8.881784197001252e-16, maxiter: int = 100) -> tuple[float, int, int, str, float]"),
        "Brent's root of f on [a, b]: (root, iterations, function_calls, status, nan_at).");
    m.def(
        "lmdif",
        [](nb::handle fun, std::size_t m_res, nb::handle x0, double ftol, double xtol, double gtol, int maxfev,
           double epsfcn, double factor) {
            std::vector<double> x = py::as_array(x0).vector();
            // Read before x is moved into lmdif below; afterwards x.size() would no longer be the
            // number of parameters.
            const std::size_t n = x.size();
            velanor::levmar::LmdifOptions opt;
            opt.ftol = ftol;
            opt.xtol = xtol;
            opt.gtol = gtol;
            opt.maxfev = maxfev;
            opt.epsfcn = epsfcn;
            opt.factor = factor;
            const auto r = velanor::levmar::lmdif(
                [fun, n, m_res](const double* p, double* out) {
                    // Each trial point goes out as a new array, and exactly m_res residuals must
                    // come back. The count comes from the argument m, not from a first call of
                    // fun.
                    copy_values(fun(py::to_array(std::vector<double>(p, p + n))), out, m_res, "fun");
                },
                m_res, std::move(x), opt);
            return nb::make_tuple(py::to_array(std::vector<double>(r.x)), py::to_array(std::vector<double>(r.fvec)),
                                  r.info, r.nfev);
        },
        nb::arg("fun"), nb::arg("m"), nb::arg("x0"), nb::arg("ftol") = 1.49012e-8, nb::arg("xtol") = 1.49012e-8,
        nb::arg("gtol") = 0.0, nb::arg("maxfev") = 0, nb::arg("epsfcn") = 0.0, nb::arg("factor") = 100.0,
        py::guarded(),
        nb::sig("def lmdif(fun: typing.Callable[[numpy.ndarray], numpy.typing.ArrayLike], m: int, "
                "x0: numpy.typing.ArrayLike, ftol: float = 1.49012e-08, xtol: float = 1.49012e-08, gtol: float = 0.0, "
                "maxfev: int = 0, epsfcn: float = 0.0, factor: float = 100.0) "
                "-> tuple[numpy.ndarray, numpy.ndarray, int, int]"),
        "MINPACK's Levenberg-Marquardt on m residuals of fun: (x, fvec, info, nfev).");

    // ---------------------------------------------------------------- the process pool
    py::def_worker<&pool_square>(m, "_pool_square", "_pool_square(x)\n--\n\nx * x; ValueError for x < 0.");
    m.def(
        "pool_squares",
        [m](nb::handle values, long long workers) {
            // Checked before the values are iterated and before the count is narrowed from long
            // long to long for run_pool.
            py::check_workers(workers, "workers");
            std::vector<nb::object> args;
            // One tuple per job, because pool_square reads its number from args[0]. The values are
            // passed on unchecked.
            for (nb::handle v : values) args.push_back(nb::make_tuple(v));
            // Filled by the callback with the index of each result as it is handed over, which
            // lets a test compare that order with the order of the values. The callback holds it
            // by reference, so it has to outlive run_pool.
            std::vector<std::size_t> order;
            nb::list out = py::run_pool(m.attr("_pool_square"), args, static_cast<long>(workers),
                                        [&order](std::size_t i, nb::handle) { order.push_back(i); });
            return nb::make_tuple(out, order);
        },
        nb::arg("values"), nb::arg("workers"), py::guarded(),
        nb::sig("def pool_squares(values: typing.Iterable[float], workers: int) -> tuple[list[float], list[int]]"),
        "The squares of the values through the shared pool helper (workers 0: in this process), and the\n"
        "order in which the results were handed over.");

    nb::class_<SharedSparseLU>(m, "SparseLU",
                               "Multifrontal LU with threshold partial pivoting, analysis kept for refactorisation.")
        .def(
            "__init__",
            [](SharedSparseLU* s, nb::handle A) {
                // s is raw memory at this point. Everything that may throw works on locals first,
                // so a matrix that is refused leaves no half-built object behind.
                const linalg::Csr M = square_csr(A);
                linalg::SparseLU lu;
                {
                    // A has been read into M while the GIL was held; from here on just C++ locals
                    // are used. analyse must come first, as factorize works on the structure it
                    // prepares.
                    nb::gil_scoped_release unlocked;
                    lu.analyse(M);
                    lu.factorize(M);
                }
                // Made empty in place and then given the finished factor, because the mutex rules
                // out moving a whole SharedSparseLU. No lock is needed: no other thread knows the
                // object yet.
                new (s) SharedSparseLU();
                s->lu = std::move(lu);
            },
            nb::arg("A"), py::guarded(), nb::sig(sig_init.c_str()),
            "Analyses the pattern of the square matrix A and factorises it.")
        .def(
            "factorize",
            [](SharedSparseLU& s, nb::handle A) {
                // Reading A needs the GIL, so the conversion stands before the release. It also
                // keeps the time under the exclusive lock down to the factorisation itself.
                const linalg::Csr M = py::to_csr(A, "A");
                nb::gil_scoped_release unlocked;
                const std::unique_lock<std::shared_mutex> writing(s.lock);
                // If this throws, unwinding frees the lock and then takes the GIL back, so the
                // error becomes a Python exception with the GIL held.
                s.lu.factorize(M);
            },
            nb::arg("A"), py::guarded(), nb::sig(sig_factorize.c_str()),
            "Factorises A anew; A must have the analysed shape and pattern (ValueError otherwise).")
        .def(
            "solve",
            [](const SharedSparseLU& s, nb::handle b) {
                // x starts as a copy of b and holds the solution after solve.
                std::vector<double> x = rhs_of(b, s.lu.size());  // the size is the analysed one, never changed
                {
                    // The inner block ends both guards before the result array is built, which
                    // needs the GIL. Solves take the lock shared and so do not wait for one
                    // another.
                    nb::gil_scoped_release unlocked;
                    const std::shared_lock<std::shared_mutex> reading(s.lock);
                    s.lu.solve(x.data());
                }
                return py::to_array(std::move(x));
            },
            nb::arg("b"), py::guarded(), nb::sig("def solve(self, b: numpy.typing.ArrayLike) -> numpy.ndarray"),
            "The solution x of A x = b for the factorised A.")
        .def_prop_ro("factor_nonzeros", read_factor<&linalg::SparseLU::factor_nonzeros>, py::guarded(),
                     "Entries stored for L and U together (the unit diagonal of L not counted).")
        .def_prop_ro("supernodes", read_factor<&linalg::SparseLU::supernodes>, py::guarded(),
                     "Number of supernodes (0 for a tridiagonal matrix).")
        .def_prop_ro("row_exchanges", read_factor<&linalg::SparseLU::row_exchanges>, py::guarded(),
                     "Pivots of the last factorisation taken from another row than the diagonal one.")
        .def_prop_ro("delayed_pivots", read_factor<&linalg::SparseLU::delayed_pivots>, py::guarded(),
                     "Columns the last factorisation passed on to a parent front (each time).");
}
