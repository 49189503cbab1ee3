#include "velanor/py_args.hpp"

#include "velanor/py.hpp"

namespace velanor::py {

bool equals(nb::handle a, const char* word) {
    const int r = PyObject_RichCompareBool(a.ptr(), nb::str(word).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

std::pair<double, double> time_span(nb::handle t_span) {
    if (PyUnicode_Check(t_span.ptr()) || !PySequence_Check(t_span.ptr()) || PySequence_Size(t_span.ptr()) != 2) {
        PyErr_Clear();
        raise_type("t_span must be a sequence of two numbers (t0, tf)");
    }
    const double t0 = to_float(nb::steal(PySequence_GetItem(t_span.ptr(), 0)), "t_span[0]");
    const double tf = to_float(nb::steal(PySequence_GetItem(t_span.ptr(), 1)), "t_span[1]");
    return {t0, tf};
}

double float_of(nb::handle value) {
    nb::object f = nb::steal(PyNumber_Float(value.ptr()));
    if (!f.is_valid()) throw nb::python_error();
    return PyFloat_AS_DOUBLE(f.ptr());
}

nb::object int_of(nb::handle value) {
    nb::object i = nb::steal(PyNumber_Long(value.ptr()));
    if (!i.is_valid()) throw nb::python_error();
    return i;
}

}  // namespace velanor::py
