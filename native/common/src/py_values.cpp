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

nb::object revalidated(nb::handle record) {
    nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(record.ptr())));
    // records of the schema layer are pydantic models (imported by the caller's
    // record module already, so the look-up is cheap)
    static Lazy base_model("pydantic", "BaseModel");
    if (checked_status(PyObject_IsInstance(record.ptr(), base_model.ptr())) != 1) return nb::borrow(record);
    // the dump warns of a value of the wrong kind; the validation then names it
    nb::object dumped = attr(record, "model_dump")(nb::arg("warnings") = false);
    return attr(cls, "model_validate")(dumped);
}

}  // namespace velanor::py
