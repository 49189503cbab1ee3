#include "module.hpp"

#include <string>

#include "velanor/py.hpp"

namespace velanor::furnace_budget {

namespace {
PyObject* g_globals = nullptr;  // borrowed: the module lives as long as the process
}  // namespace

void set_module(nb::module_& m) { g_globals = PyModule_GetDict(m.ptr()); }

nb::object global(const char* name) {
    PyObject* v = PyDict_GetItemString(g_globals, name);
    if (!v) py::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return nb::borrow(v);
}

}  // namespace velanor::furnace_budget
