#include "velanor/py_values.hpp"

#include <string>

#include "velanor/py.hpp"

namespace velanor::py {

double round_to(double x, int ndigits) {
    // float.__round__ is Python's own correctly rounded decimal rounding.
    nb::object r = nb::float_(x).attr("__round__")(ndigits);
    return PyFloat_AS_DOUBLE(r.ptr());
}

namespace {

// The unpacking is done by the interpreter itself, so its rules and error
// texts are exactly those of the running Python version.
PyObject* unpacker() {
    static Lazy fn;
    return fn.get([] {
        const char* src = "def unpack_pair(value):\n    first, second = value\n    return first, second\n";
        nb::object code = nb::steal(Py_CompileString(src, "<velanor>", Py_file_input));
        if (!code.is_valid()) throw nb::python_error();
        nb::dict ns;
        ns["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
        nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
        if (!done.is_valid()) throw nb::python_error();
        return nb::object(ns["unpack_pair"]);
    }).ptr();
}

}  // namespace

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    nb::object pair = nb::borrow(unpacker())(value);
    return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle value, const std::string& name) {
    try {
        return unpack_pair(value);
    } catch (nb::python_error& e) {
        e.restore();
        raise_naming(name);
    }
}

nb::object revalidated(nb::handle record, const char* name) {
    static Lazy validated("velanor._args", "validated");
    return nb::borrow(validated.get())(record, name);
}

}  // namespace velanor::py
