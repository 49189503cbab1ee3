// velanor._linalg: the shared sparse direct solvers of native/common, opened
// to Python so that their behaviour can be checked on their own (the modules
// use them from C++).  Matrices are SciPy sparse matrices or dense arrays.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "velanor/linalg.hpp"
#include "velanor/py.hpp"
#include "velanor/sparse_lu.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace linalg = velanor::linalg;

namespace {

std::vector<double> rhs_of(nb::handle b, std::int64_t n) {
    const py::ArrayView v = py::as_array(b, "b");
    if (static_cast<std::int64_t>(v.size) != n) py::raise_value(py::fmt("b must hold {} values", n));
    return v.vector();
}

std::string shape_text(const linalg::Csr& M) {
    return std::to_string(M.n_rows) + " x " + std::to_string(M.n_cols);
}

}  // namespace

VELANOR_NATIVE_MODULE(_linalg, m) {
    py::init_module(m);
    m.doc() = "Shared sparse direct solvers (nested-dissection multifrontal LU, band LU).";

    const char* const matrix_type = "scipy.sparse.sparray | scipy.sparse.spmatrix | numpy.typing.ArrayLike";
    static const std::string sig_order =
        std::string("def nested_dissection_order(A: ") + matrix_type + ") -> list[int]";
    static const std::string sig_dominant = std::string("def diagonally_dominant(A: ") + matrix_type + ") -> bool";
    static const std::string sig_solve = std::string("def direct_solve(A: ") + matrix_type +
                                         ", b: numpy.typing.ArrayLike) -> tuple[numpy.ndarray, bool]";
    static const std::string sig_init = std::string("def __init__(self, A: ") + matrix_type + ") -> None";
    static const std::string sig_factorize = std::string("def factorize(self, A: ") + matrix_type + ") -> None";

    m.def(
        "nested_dissection_order", [](nb::handle A) { return linalg::nested_dissection_order(py::to_csr(A, "A")); },
        nb::arg("A"), py::guarded(), nb::sig(sig_order.c_str()),
        "Fill-reducing order of the pattern of A + A^T: perm[new] = old.");
    m.def(
        "diagonally_dominant", [](nb::handle A) { return linalg::diagonally_dominant(py::to_csr(A, "A")); },
        nb::arg("A"), py::guarded(), nb::sig(sig_dominant.c_str()),
        "True when A is diagonally dominant by rows or by columns.");
    m.def(
        "direct_solve",
        [](nb::handle A, nb::handle b) {
            const linalg::Csr M = py::to_csr(A, "A");
            if (M.n_rows != M.n_cols) py::raise_value("A must be square, got " + shape_text(M));
            std::vector<double> x = rhs_of(b, M.n_rows);
            linalg::DirectSolver s;
            s.factorize(M);
            s.solve(x.data());
            return nb::make_tuple(py::to_array(std::move(x)), s.sparse());
        },
        nb::arg("A"), nb::arg("b"), py::guarded(), nb::sig(sig_solve.c_str()),
        "(x, sparse): the solution of A x = b and whether SparseLU (else BandLU) ran.");

    nb::class_<linalg::SparseLU>(m, "SparseLU", "Multifrontal LU without row exchanges, analysis kept for refactorisation.")
        .def(
            "__init__",
            [](linalg::SparseLU* s, nb::handle A) {
                const linalg::Csr M = py::to_csr(A, "A");
                if (M.n_rows != M.n_cols) py::raise_value("A must be square, got " + shape_text(M));
                new (s) linalg::SparseLU(M);
            },
            nb::arg("A"), py::guarded(), nb::sig(sig_init.c_str()),
            "Analyses the pattern of the square matrix A and factorises it.")
        .def(
            "factorize", [](linalg::SparseLU& s, nb::handle A) { s.factorize(py::to_csr(A, "A")); }, nb::arg("A"),
            py::guarded(), nb::sig(sig_factorize.c_str()),
            "Factorises A anew; A must have the analysed shape and pattern (ValueError otherwise).")
        .def(
            "solve",
            [](const linalg::SparseLU& s, nb::handle b) {
                std::vector<double> x = rhs_of(b, s.size());
                s.solve(x.data());
                return py::to_array(std::move(x));
            },
            nb::arg("b"), py::guarded(), nb::sig("def solve(self, b: numpy.typing.ArrayLike) -> numpy.ndarray"),
            "The solution x of A x = b for the factorised A.")
        .def_prop_ro("factor_nonzeros", &linalg::SparseLU::factor_nonzeros, py::guarded(),
                     "Entries stored for L and U together (the unit diagonal of L not counted).")
        .def_prop_ro("supernodes", &linalg::SparseLU::supernodes, py::guarded(), "Number of supernodes.");
}
