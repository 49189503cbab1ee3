// Whether a class is still as its module made it: a short path that calls
// the C++ bodies of a class's methods directly (or relies on what they do)
// is taken only while the class is the one made and the attributes it relies
// on are still the ones made in the class's own __dict__; a class, or a
// method put in place on it, is called through Python.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace velanor::py {

namespace nb = nanobind;

// One attribute of a class's __dict__ as the module made it.
struct MadeAttribute {
    const char* name;
    PyObject* value;
};

// cls is `made` and each of `attributes` is still the value made.
inline bool class_as_made(nb::handle cls, PyObject* made, std::initializer_list<MadeAttribute> attributes) {
    if (cls.ptr() != made) return false;
    PyObject* d = reinterpret_cast<PyTypeObject*>(made)->tp_dict;
    for (const MadeAttribute& a : attributes)
        if (PyDict_GetItemString(d, a.name) != a.value) return false;  // borrowed (or none)
    return true;
}

}  // namespace velanor::py
