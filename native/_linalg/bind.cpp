// velanor._linalg: the shared solvers of native/common, opened to Python so
// that their behaviour can be checked on their own (the modules use them from
// C++).  A test-only module: it is built for the test installation and left
// out of the published wheel.  Matrices are SciPy sparse matrices or dense
// arrays.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "velanor/bessel.hpp"
#include "velanor/linalg.hpp"
#include "velanor/py.hpp"
#include "velanor/sparse_lu.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace linalg = velanor::linalg;

namespace {

std::vector<double> rhs_of(nb::handle b, std::int64_t n) {
    const py::ArrayView v = py::as_array(b);
    if (static_cast<std::int64_t>(v.size) != n) py::raise_value(py::fmt("b must hold {} values", n));
    return v.vector();
}

linalg::Csr square_csr(nb::handle A) {
    linalg::Csr M = py::to_csr(A, "A");
    if (M.n_rows != M.n_cols)
        py::raise_value("A must be square, got " + std::to_string(M.n_rows) + " x " + std::to_string(M.n_cols));
    return M;
}

}  // namespace

NB_MODULE(_linalg, m) {
    py::init_module(m);
    m.doc() = "Shared solvers of the native core, for tests (multifrontal sparse LU with threshold pivoting).";

    const char* const matrix_type = "scipy.sparse.sparray | scipy.sparse.spmatrix | numpy.typing.ArrayLike";
    static const std::string sig_order =
        std::string("def nested_dissection_order(A: ") + matrix_type + ") -> list[int]";
    static const std::string sig_init = std::string("def __init__(self, A: ") + matrix_type + ") -> None";
    static const std::string sig_factorize = std::string("def factorize(self, A: ") + matrix_type + ") -> None";

    m.def(
        "nested_dissection_order", [](nb::handle A) { return linalg::nested_dissection_order(square_csr(A)); },
        nb::arg("A"), py::guarded(), nb::sig(sig_order.c_str()),
        "Fill-reducing order of the pattern of A + A^T: perm[new] = old.");

    // Bessel functions, element-wise over an array of arguments.
    const auto bessel = [&m](const char* name, double (*f)(double), const char* doc) {
        m.def(
            name,
            [f](nb::handle x) {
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

    nb::class_<linalg::SparseLU>(m, "SparseLU",
                                 "Multifrontal LU with threshold partial pivoting, analysis kept for refactorisation.")
        .def(
            "__init__",
            [](linalg::SparseLU* s, nb::handle A) {
                const linalg::Csr M = square_csr(A);
                linalg::SparseLU lu;
                {
                    nb::gil_scoped_release unlocked;
                    lu.analyse(M);
                    lu.factorize(M);
                }
                new (s) linalg::SparseLU(std::move(lu));
            },
            nb::arg("A"), py::guarded(), nb::sig(sig_init.c_str()),
            "Analyses the pattern of the square matrix A and factorises it.")
        .def(
            "factorize",
            [](linalg::SparseLU& s, nb::handle A) {
                const linalg::Csr M = py::to_csr(A, "A");
                nb::gil_scoped_release unlocked;
                s.factorize(M);
            },
            nb::arg("A"), py::guarded(), nb::sig(sig_factorize.c_str()),
            "Factorises A anew; A must have the analysed shape and pattern (ValueError otherwise).")
        .def(
            "solve",
            [](const linalg::SparseLU& s, nb::handle b) {
                std::vector<double> x = rhs_of(b, s.size());
                {
                    nb::gil_scoped_release unlocked;
                    s.solve(x.data());
                }
                return py::to_array(std::move(x));
            },
            nb::arg("b"), py::guarded(), nb::sig("def solve(self, b: numpy.typing.ArrayLike) -> numpy.ndarray"),
            "The solution x of A x = b for the factorised A.")
        .def_prop_ro("factor_nonzeros", &linalg::SparseLU::factor_nonzeros, py::guarded(),
                     "Entries stored for L and U together (the unit diagonal of L not counted).")
        .def_prop_ro("supernodes", &linalg::SparseLU::supernodes, py::guarded(),
                     "Number of supernodes (0 for a tridiagonal matrix).")
        .def_prop_ro("row_exchanges", &linalg::SparseLU::row_exchanges, py::guarded(),
                     "Pivots of the last factorisation taken from another row than the diagonal one.")
        .def_prop_ro("delayed_pivots", &linalg::SparseLU::delayed_pivots, py::guarded(),
                     "Columns the last factorisation passed on to a parent front (each time).");
}
