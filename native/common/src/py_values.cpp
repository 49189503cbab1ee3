#include "velanor/py_values.hpp"

#include <string>

#include "velanor/py.hpp"

namespace velanor::py {

nb::object to_seed(nb::handle h, const char* name) {
    if (h.is_none()) return nb::borrow(h);
    nb::object i;
    if (PyLong_Check(h.ptr())) {
        i = nb::borrow(h);
    } else if (is_real(h)) {
        i = nb::steal(PyNumber_Long(h.ptr()));
        if (!i.is_valid()) {
            // int() of an infinity or a NaN
            if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_ValueError))
                throw nb::python_error();
            PyErr_Clear();
            raise_value(std::string(name) + " = " + str(h) + " is not a finite number: a seed is an integer >= 0 or None");
        }
    } else {
        raise_type(std::string(name) + " must be an integer or None, not " + Py_TYPE(h.ptr())->tp_name);
    }
    if (checked_status(PyObject_RichCompareBool(i.ptr(), nb::int_(0).ptr(), Py_LT)) == 1)
        raise_value(std::string(name) + " must be >= 0 or None; got " + str(i) + ".");
    return i;
}

double round_to(double x, int ndigits) {
    // float.__round__ is Python's own correctly rounded decimal rounding.
    nb::object r = nb::float_(x).attr("__round__")(ndigits);
    return PyFloat_AS_DOUBLE(r.ptr());
}

namespace {

// The unpacking is done by the interpreter itself, so its rules and error
// texts are exactly those of the running Python version.
PyObject* unpacker() {
    static PyObject* fn = [] {
        const char* src = "def unpack_pair(value):\n    first, second = value\n    return first, second\n";
        nb::object code = nb::steal(Py_CompileString(src, "<velanor>", Py_file_input));
        if (!code.is_valid()) throw nb::python_error();
        nb::dict ns;
        ns["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
        nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
        if (!done.is_valid()) throw nb::python_error();
        return nb::object(ns["unpack_pair"]).release().ptr();
    }();
    return fn;
}

}  // namespace

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    nb::object pair = nb::borrow(unpacker())(value);
    return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
}

}  // namespace velanor::py
