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
        PyErr_Clear();  // a len() that fails counts as not two numbers
        raise_type("t_span must be a sequence of two numbers (t0, tf)");
    }
    const double t0 = to_float(item(t_span, 0), "t_span[0]");
    const double tf = to_float(item(t_span, 1), "t_span[1]");
    return {t0, tf};
}

double float_of(nb::handle value) { return PyFloat_AS_DOUBLE(checked(PyNumber_Float(value.ptr())).ptr()); }

nb::object int_of(nb::handle value) { return checked(PyNumber_Long(value.ptr())); }

}  // namespace velanor::py
