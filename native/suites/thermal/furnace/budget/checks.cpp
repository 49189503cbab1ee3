/*
 * Guards that hand back the value they were given or leave by a Python exception, so a caller can
 * wrap one around a conversion within a single expression. The temperature and sign checks run
 * finite first, so NaN and infinities get that message before any comparison is made. The import
 * and raise helpers at the end work on the interpreter's error indicator directly: they set it and
 * throw nb::python_error, which carries it back to Python.
 */
#include "checks.hpp"

#include <cmath>

#include "velanor/constants.hpp"
#include "velanor/py.hpp"

namespace velanor::furnace_budget {

void require_dict(nb::handle h, const char* name) {
    if (!PyDict_CheckExact(h.ptr())) py::raise_type(std::string(name) + " must be a dict, not " + py::kind_of(h));
}

void require_list(nb::handle h, const char* name) {
    if (!PyList_CheckExact(h.ptr())) py::raise_type(std::string(name) + " must be a list, not " + py::kind_of(h));
}

double finite(double v, const std::string& name) {
    if (!std::isfinite(v)) py::raise_value(name + " = " + py::repr(v) + " is not finite");
    return v;
}

double temperature_c(double v, const std::string& name) {
    finite(v, name);
    if (v <= -constants::kKelvin) py::raise_value(name + " = " + py::repr(v) + " <= -273.15 (absolute zero)");
    return v;
}

double non_negative(double v, const std::string& name) {
    finite(v, name);
    if (v < 0.0) py::raise_value(name + " = " + py::repr(v) + " < 0");
    return v;
}

double positive(double v, const std::string& name) {
    finite(v, name);
    if (v <= 0.0) py::raise_value(name + " = " + py::repr(v) + " <= 0");
    return v;
}

double unit_interval(double v, const std::string& name) {
    // Written as a negated conjunction so that NaN, for which both comparisons are false, is
    // refused here without a call to finite.
    if (!(v >= 0.0 && v <= 1.0)) py::raise_value(name + " = " + py::repr(v) + " outside [0, 1]");
    return v;
}

nb::object import_name(const char* module, const char* name) {
    nb::str module_name(module);
    PyObject* loaded = PyImport_GetModule(module_name.ptr());  // a new reference, or NULL
    // NULL with no error set only means the module is not loaded yet; a pending error has to be
    // raised before the import below runs.
    if (!loaded && PyErr_Occurred()) throw nb::python_error();
    nb::object mod = loaded ? nb::steal(loaded) : nb::object(nb::module_::import_(module));
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    // Only a missing attribute turns into ImportError; whatever else the lookup raises passes
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    PyObject* file = PyObject_GetAttrString(mod.ptr(), "__file__");
    // A module may have no __file__; the error left by that lookup must be cleared before further
    // Python calls are made.
    if (!file) PyErr_Clear();
    nb::object path = file ? nb::steal(file) : nb::none();
    nb::object message = nb::str("cannot import name {!r} from {!r} ({})")
                             .attr("format")(nb::str(name), module_name,
                                             path.is_none() ? nb::object(nb::str("unknown location")) : path);
    nb::object error = nb::borrow(PyExc_ImportError)(message, nb::arg("name") = module_name, nb::arg("path") = path);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw nb::python_error();
}

void raise_from(nb::handle exc_type, nb::handle message, nb::handle cause) {
    nb::object exc = nb::borrow(exc_type)(message);
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());  // steals the reference
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw nb::python_error();
}

}  // namespace velanor::furnace_budget
