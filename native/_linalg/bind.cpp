// velanor._linalg: the shared sparse direct solvers of native/common, opened
// to Python so that their behaviour can be checked on their own (the modules
// use them from C++).  Matrices are SciPy sparse matrices or dense arrays.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <vector>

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

}  // namespace

NB_MODULE(_linalg, m) {
    py::init_module(m);
    m.doc() = "Shared sparse direct solvers (nested-dissection multifrontal LU, band LU).";

    m.def(
        "nested_dissection_order", [](nb::handle A) { return linalg::nested_dissection_order(py::to_csr(A)); },
        nb::arg("A"), "Fill-reducing order of the pattern of A + A^T: perm[new] = old.");
    m.def(
        "diagonally_dominant", [](nb::handle A) { return linalg::diagonally_dominant(py::to_csr(A)); }, nb::arg("A"),
        "True when A is diagonally dominant by rows or by columns.");
    m.def(
        "direct_solve",
        [](nb::handle A, nb::handle b) {
            const linalg::Csr M = py::to_csr(A);
            std::vector<double> x = rhs_of(b, M.n_rows);
            linalg::DirectSolver s;
            s.factorize(M);
            s.solve(x.data());
            return nb::make_tuple(py::to_array(std::move(x)), s.sparse());
        },
        nb::arg("A"), nb::arg("b"), "(x, sparse): the solution of A x = b and whether SparseLU (else BandLU) ran.");

    nb::class_<linalg::SparseLU>(m, "SparseLU", "Multifrontal LU without row exchanges, analysis kept for refactorisation.")
        .def("__init__", [](linalg::SparseLU* s, nb::handle A) { new (s) linalg::SparseLU(py::to_csr(A)); },
             nb::arg("A"))
        .def("factorize", [](linalg::SparseLU& s, nb::handle A) { s.factorize(py::to_csr(A)); }, nb::arg("A"))
        .def(
            "solve",
            [](const linalg::SparseLU& s, nb::handle b) {
                std::vector<double> x = rhs_of(b, s.size());
                s.solve(x.data());
                return py::to_array(std::move(x));
            },
            nb::arg("b"))
        .def_prop_ro("factor_nonzeros", &linalg::SparseLU::factor_nonzeros)
        .def_prop_ro("supernodes", &linalg::SparseLU::supernodes);
}
