// The Python face shared by every extension module: number text, error kinds,
// argument conversion, numpy arrays, data-class records, warnings, loggers and
// calls into Python collaborators.  Binding code (bind.cpp) uses these; the
// calculation code does not.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velanor/linalg.hpp"

namespace velanor::py {

namespace nb = nanobind;

// ---------------------------------------------------------------- module set-up

// Call first in every NB_MODULE body: installs the translation of the C++
// error kinds of velanor/errors.hpp into Python exceptions.
void init_module(nb::module_& m);

// ---------------------------------------------------------------- number text

// repr() of a float exactly as Python prints it ("0.0", "1e-05", "1e+16", "inf").
std::string repr(double x);
// format(x, spec) done by Python's own float formatting ("{:.4f}" -> spec ".4f").
std::string format(double x, const char* spec);
// str() of any object.
std::string str(nb::handle h);
// The name of an object's type as type errors show it (tp_name: "str", "NoneType").
std::string kind_of(nb::handle h);
// Python's str.format: tmpl.format(*args), with C++ numbers passed as Python
// floats/ints, so every number is written as Python writes it.
template <class... Ts>
std::string fmt(const char* tmpl, Ts&&... args) {
    nb::object out = nb::str(tmpl).attr("format")(std::forward<Ts>(args)...);
    return nb::cast<std::string>(out);
}

// ---------------------------------------------------------------- errors

[[noreturn]] void raise(nb::handle exc_type, const std::string& msg);
[[noreturn]] void raise_value(const std::string& msg);
[[noreturn]] void raise_runtime(const std::string& msg);
[[noreturn]] void raise_type(const std::string& msg);
// KeyError whose only argument is the given object (as a dict lookup raises it).
[[noreturn]] void raise_key(nb::handle key);
[[noreturn]] void raise_zero_division();
// A module error kind: class <module>.<name>(base), made once at import and
// added to the module.  `base` is a built-in kind, e.g. PyExc_RuntimeError.
nb::object make_error(nb::module_& m, const char* name, PyObject* base, const char* doc = nullptr);

// ---------------------------------------------------------------- arguments

// True for int, float, bool, and numpy's real scalars (numbers.Real).
bool is_real(nb::handle h);
// True when h can be called.
bool is_callable(nb::handle h);
// A "float" parameter: any real number; anything else is a TypeError that
// names the argument.
double to_float(nb::handle h, const char* name);
// The same, with None allowed.
std::optional<double> to_opt_float(nb::handle h, const char* name);
// An "int" parameter that truncates a float (4.9 -> 4), as int() does.
long long to_int(nb::handle h, const char* name);
// A sequence (list, tuple, array) of real numbers.
std::vector<double> to_float_list(nb::handle h, const char* name);
// Python truth value.
bool truth(nb::handle h);

// ---------------------------------------------------------------- arrays

// A read-only view of a float64 array: the input converted once to a
// C-contiguous float64 numpy array (no copy when it already is one).
struct ArrayView {
    nb::object owner;
    const double* data = nullptr;
    std::size_t size = 0;
    std::size_t ndim = 0;
    std::size_t shape[2] = {0, 0};
    const double& operator[](std::size_t i) const { return data[i]; }
    std::vector<double> vector() const { return {data, data + size}; }
};
ArrayView as_array(nb::handle h);

// New numpy float64 arrays whose memory C++ fills through *data.
nb::object empty_array(std::size_t n, double** data);
nb::object empty_array2(std::size_t rows, std::size_t cols, double** data);
// A numpy float64 array that takes over the vector's memory (no copy).
nb::object to_array(std::vector<double>&& v);
nb::object to_array2(std::vector<double>&& v, std::size_t rows, std::size_t cols);
// Pointer to the data of a float64 C-contiguous writeable numpy array
// (as made by empty_array); nullptr when the object is not one.
double* array_data(nb::handle arr, std::size_t expected_size);

// A matrix as CSR: any SciPy sparse matrix or array (converted with tocsr()),
// or anything numpy reads as a 2-D float array (explicit zeros dropped).
linalg::Csr to_csr(nb::handle matrix);
// A scipy.sparse.csr_matrix holding a copy of the C++ matrix.
nb::object to_scipy_csr(const linalg::Csr& A);

// ---------------------------------------------------------------- records

// One field of a record: required, with a default value, or with a default
// factory called for each new record (e.g. dict, for a fresh map per record).
struct Field {
    enum class Kind { Required, Default, Factory };
    std::string name;
    Kind kind = Kind::Required;
    nb::object value;  // the default, or the factory
    std::string type = "typing.Any";
};
Field required(const char* name, const char* type = "typing.Any");
Field with_default(const char* name, nb::object value, const char* type = "typing.Any");
Field with_factory(const char* name, nb::object factory, const char* type = "typing.Any");

// Makes the record class <module>.<name> with Python's dataclasses: fields in
// order, by position or by name, defaults, repr, pickling by name.  Equality
// compares the fields in order and numpy arrays by shape and values.  `ns`
// holds extra class members (methods made with method(), properties,
// __post_init__ checks).  The class is added to the module.  A frozen record
// refuses assignment to its fields (dataclasses.FrozenInstanceError) and is
// hashable.
nb::object make_record(nb::module_& m, const char* name, const std::vector<Field>& fields,
                       nb::dict ns = nb::dict(), const char* doc = nullptr, bool frozen = false);

// A plain Python class <module>.<name> (no base, instance __dict__) whose
// members are given in `ns` (__init__ and methods made with method(),
// properties, constants); added to the module.  For classes that are not
// records: their instances pickle by their __dict__.
nb::object make_class(nb::module_& m, const char* name, nb::dict ns, const char* doc = nullptr);

// A C++ function bound as a method of a Python class (self first).
template <class Func, class... Extra>
nb::object method(Func&& f, const Extra&... extra) {
    return nb::cpp_function(std::forward<Func>(f), nb::is_method(), extra...);
}

// ---------------------------------------------------------------- warnings, logging

// Issues a warning attributed to the Python line that called into C++
// (stacklevel 1 is the caller's frame, as seen from native code).
void warn(const std::string& msg, PyObject* category = PyExc_UserWarning, int stacklevel = 1);
// logging.getLogger(name); with null_handler a logging.NullHandler is attached.
nb::object get_logger(const char* name, bool null_handler);

// ---------------------------------------------------------------- collaborators

// from <module> import <name>, done at each call (Python caches modules).
nb::object import_attr(const char* module, const char* name);
// getattr(obj, name), raising AttributeError as Python does.
nb::object attr(nb::handle obj, const char* name);

}  // namespace velanor::py
