// The Python face shared by every extension module: number text, error kinds,
// argument conversion, numpy arrays, data-class records, warnings, loggers and
// calls into Python collaborators.  Binding code (bind.cpp) uses these; the
// calculation code does not.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velanor/linalg.hpp"

namespace velanor::py {

namespace nb = nanobind;

// ---------------------------------------------------------------- module set-up

// Call first in every module body: installs the translation of the C++
// error kinds of velanor/errors.hpp into Python exceptions, and the exit hook
// below.
void init_module(nb::module_& m);

// Every extension module is declared with VELANOR_NATIVE_MODULE(name, m)
// { ... } in place of NB_MODULE.  The body runs when the module is imported, as a
// Python module's body does, and an error it raises (a data table the module
// reads at import is missing, a key is absent, a value is no number) is the
// error the import raises, with its own kind and message.  NB_MODULE alone
// would replace it with an ImportError that only chains it.
//
// The module is made by nanobind under an inner name; PyInit_<name> hands
// Python nanobind's module definition with its execution step wrapped (see
// detail::module_definition).  This needs nanobind's multi-phase
// initialisation (2.8 and later).
static_assert(NB_VERSION_MAJOR > 2 || (NB_VERSION_MAJOR == 2 && NB_VERSION_MINOR >= 8),
              "VELANOR_NATIVE_MODULE needs nanobind 2.8 or later (multi-phase module initialisation)");
namespace detail {
// Runs the module body; an error it raises is kept for the execution step
// to raise in place of nanobind's ImportError, then passed on.
void run_module_body(nb::module_& m, void (*body)(nb::module_&));
// The module definition returned by nanobind's PyInit function, its
// execution step wrapped so that the body's own error is the one raised.
PyObject* module_definition(PyObject* def) noexcept;
}  // namespace detail

#define VELANOR_NATIVE_MODULE(name, variable)                                                          \
    static void velanor_module_body_##name(::nanobind::module_&);                                     \
    NB_MODULE(velanor_native_##name, velanor_module_##name) {                                          \
        ::velanor::py::detail::run_module_body(velanor_module_##name, &velanor_module_body_##name);    \
    }                                                                                                  \
    extern "C" NB_EXPORT PyObject* PyInit_##name(void);                                               \
    extern "C" NB_EXPORT PyObject* PyInit_##name(void) {                                              \
        return ::velanor::py::detail::module_definition(PyInit_velanor_native_##name());              \
    }                                                                                                  \
    static void velanor_module_body_##name(::nanobind::module_& variable)

// ---------------------------------------------------------------- native calls and exit

// Guard of every bound callable (give it as py::guarded() among the extras
// of m.def, class_::def and py::method).  A daemon thread that is inside a
// native call when the interpreter exits would be torn down at its next
// Python call, and the unwinding would release Python objects without the
// GIL.  So the module's exit hook (run by atexit, before the interpreter
// stops its threads) waits, with the GIL released, until no guarded call is
// running: a running call stops at its next check_interrupt() with
// SystemExit (which a thread ends on quietly), and a new call from a
// thread other than the main one is refused the same way.  The wait is
// bounded: after kExitWaitSeconds the interpreter exits regardless.
struct Call {
    Call();
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};
using guarded = nb::call_guard<Call>;
inline constexpr double kExitWaitSeconds = 10.0;

// ---------------------------------------------------------------- number text

// repr() of a float exactly as Python prints it ("0.0", "1e-05", "1e+16", "inf").
std::string repr(double x);
// format(x, spec) done by Python's own float formatting ("{:.4f}" -> spec ".4f").
std::string format(double x, const char* spec);
// str() of any object, as UTF-8.  Text that cannot be written as UTF-8 (a
// lone surrogate such as "\ud800") raises Python's UnicodeEncodeError.
std::string str(nb::handle h);
// The UTF-8 text of a str object (NUL characters kept): a TypeError naming
// the argument when h is not a str, UnicodeEncodeError when it holds a lone
// surrogate (its reason ending "in <name>").
std::string text(nb::handle h, const char* name);
// A path argument as os.fspath gives it (str or bytes), checked as open()
// checks it, each refusal naming the argument: a value of another kind is a
// TypeError ("csv_path must be a str or os.PathLike, not int"), text that
// does not encode to the file system's bytes (a lone surrogate) a
// UnicodeEncodeError whose reason ends "in <name>", a NUL character a
// ValueError.  With bytes_ok false a bytes path is refused too.
nb::object fs_path(nb::handle path, const char* name, bool bytes_ok = true);
// True when h is a str equal to the ASCII word.
bool is_word(nb::handle h, const char* word);
// The name of an object's type as type errors show it (tp_name: "str", "NoneType").
std::string kind_of(nb::handle h);
// Python's str.format: tmpl.format(*args), with C++ numbers passed as Python
// floats/ints, so every number is written as Python writes it.
template <class... Ts>
std::string fmt(const char* tmpl, Ts&&... args) {
    nb::object out = nb::str(tmpl).attr("format")(std::forward<Ts>(args)...);
    return str(out);
}

// ---------------------------------------------------------------- errors

// The message is kept whole (NUL characters included).
[[noreturn]] void raise(nb::handle exc_type, const std::string& msg);
[[noreturn]] void raise_value(const std::string& msg);
[[noreturn]] void raise_runtime(const std::string& msg);
[[noreturn]] void raise_type(const std::string& msg);
// An error whose message is the given Python text object, passed as it is:
// a caller's text in it (a NUL, a lone surrogate from a path) stays whole.
[[noreturn]] void raise_text(nb::handle exc_type, nb::handle message);
// An error whose message is tmpl.format(*args), built as Python text (so it
// keeps the caller's text as given, and numbers as Python writes them).
template <class... Ts>
[[noreturn]] void raise_fmt(nb::handle exc_type, const char* tmpl, Ts&&... args) {
    raise_text(exc_type, nb::str(tmpl).attr("format")(std::forward<Ts>(args)...));
}
// The pending ValueError, TypeError or IndexError (a conversion or a lookup
// that failed) raised again, of the same kind, its message prefixed with
// "<name>: " so that it names the argument or field it came from, the
// original as its cause; a pending OverflowError (a number beyond the range
// of a float) the same way as a ValueError.  Any other pending error is
// raised unchanged.
[[noreturn]] void raise_naming(const std::string& name);
// KeyError whose only argument is the given object (as a dict lookup raises it).
[[noreturn]] void raise_key(nb::handle key);
[[noreturn]] void raise_zero_division();
// A value that the calculation divides by is zero (a field set to 0 after
// its record checked it, a step that leaves no step in a span):
// velanor._args.ZeroDivisorError, an invalid value (ValueError) whose message
// names the argument or field, and also the ZeroDivisionError that Python's
// own division raises there.
[[noreturn]] void raise_zero_divisor(const std::string& msg);
// Sets the pending Python error from a caught C++ exception: a Python error
// as it is, a velanor error kind (velanor/errors.hpp) as its Python kind with
// its whole message, any other exception as RuntimeError.  For entry points
// called straight from the C API, outside nanobind's own translation.
void set_error_of(std::exception_ptr p) noexcept;
// A module error kind: class <module>.<name>(base), made once at import and
// added to the module.  `base` is a built-in kind, e.g. PyExc_RuntimeError.
nb::object make_error(nb::module_& m, const char* name, PyObject* base, const char* doc = nullptr);

// ---------------------------------------------------------------- raw C-API results

// Every raw C-API call goes through one of these, so that a failed call
// raises its own Python error instead of handing NULL on.
// A new reference returned by a C-API call (NULL: throw the pending error).
nb::object checked(PyObject* result);
// The status of a C-API call that returns -1 on failure (throws then).
int checked_status(int status);
// seq[i] (PySequence_GetItem), obj[key] (PyObject_GetItem), len(obj).
nb::object item(nb::handle seq, Py_ssize_t i);
nb::object get_item(nb::handle obj, nb::handle key);
Py_ssize_t length(nb::handle obj);

// ---------------------------------------------------------------- arguments
//
// Every conversion of a Python value to a C++ one is declared here, by one
// rule: a parameter of a bound callable (named in its signature line)
// converts with to_*(h, name), whose TypeError names the argument (a
// callable declared with py::def converts its float, int, sequence and text
// parameters this way itself); a value read from a record, a map or a
// collaborator's result converts as Python's own float() and int() do
// (float_of, int_of), whose errors are Python's own kinds, naming the field
// where the call gives its name (float_of(value, name), float_map); a random
// seed with to_seed.

// True for int, float, bool, and numpy's real scalars (numbers.Real).
bool is_real(nb::handle h);
// True when h can be called.
bool is_callable(nb::handle h);
// A callable argument (a callback, a material function): anything that
// cannot be called (None too, unless none_ok) is a TypeError naming it
// ("callback must be callable or None, not int").
void require_callable(nb::handle h, const char* name, bool none_ok);
// A "float" parameter: any real number; anything else is a TypeError that
// names the argument.  A number beyond the range of a float (an integer of
// 309 digits or more) is a ValueError naming the argument and that range.
double to_float(nb::handle h, const char* name);
// The same, with None allowed.
std::optional<double> to_opt_float(nb::handle h, const char* name);
// An "int" parameter that truncates a float (4.9 -> 4), as int() does.  A
// value beyond 64 bits, an infinity or a NaN is a ValueError naming the
// argument and the range of a 64-bit integer.
long long to_int(nb::handle h, const char* name);
// The same for a count held in 32 bits (node, sample and step counts): a
// value above 2147483647 is a ValueError naming the argument, never wrapped.
int to_int32(nb::handle h, const char* name);
// v as a 32-bit count, with the same ValueError when it does not fit.
int narrow_int32(long long v, const char* name);
// An input record given as argument `name`, checked before a calculation
// reads it (by velanor._args.record, the one rule for records): anything
// that is not an instance of the class `record_type` (its dotted path, as
// signatures show it) is a TypeError naming the argument and the class; a
// validated record changed after it was made (model_copy(update=...), a
// nested record replaced) is validated again, a refusal being a ValueError
// that names each field by its path.  With revalidate false only the kind
// is checked (for a calculation that holds each field it reads to the
// record's rules itself).
void check_record(nb::handle value, const char* name, const char* record_type, bool revalidate = true);
// iter(h) of the argument `name`: an object that cannot be iterated is a
// TypeError naming the argument ("checks must be iterable, not int").
nb::object iterate(nb::handle h, const char* name);
// A sequence (list, tuple, array) of real numbers.
std::vector<double> to_float_list(nb::handle h, const char* name);
// Python truth value.
bool truth(nb::handle h);
// The truth value of the flag argument `name`: an object without one (a
// numpy array of several values) is refused naming the argument.
bool flag(nb::handle h, const char* name);
// A physical length, conductivity, diffusivity or time that is not zero but
// below the smallest normal float (2.2250738585072014e-308 in magnitude, a
// subnormal number) cannot be meant, and arithmetic on it underflows to 0:
// a ValueError naming the argument.  Zero passes (its own rule decides).
void refuse_subnormal(double v, const char* name);
// float(value) and int(value) as Python evaluates them, for values read from
// records and maps: numeric text converts too, and any failure is the
// conversion's own error (TypeError, ValueError, OverflowError).
double float_of(nb::handle value);
nb::object int_of(nb::handle value);
// float(value) of the field or map entry `name`: a value that does not
// convert is the conversion's own kind, its message naming the field
// ("fuel_lhv: could not convert string to float: 'abc'"); a number beyond the
// range of a float is the ValueError of to_float, naming the field.
double float_of(nb::handle value, const std::string& name);
// A map read from the field `name` as a new dict of its keys to float(value)
// in its own order: anything without items() is a TypeError naming the
// field, a value that does not convert names its entry ("name['C']").
nb::dict float_map(nb::handle map, const std::string& name);
// A seed for numpy.random.default_rng: None or an int as given; another real
// number truncated toward zero as int() does (2.7 -> 2); anything else is a
// TypeError naming the argument ("seed must be an integer or None, not str").
// A negative seed ("seed must be >= 0 or None; got -1.") and an infinity or
// a NaN are ValueErrors naming it.
nb::object to_seed(nb::handle h, const char* name = "seed");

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
// The same for the argument or field `name`: a value numpy cannot read as
// float64 numbers is refused naming it (raise_naming).
ArrayView as_array(nb::handle h, const std::string& name);

// New numpy float64 arrays whose memory C++ fills through *data.
nb::object empty_array(std::size_t n, double** data);
nb::object empty_array2(std::size_t rows, std::size_t cols, double** data);
// A numpy float64 array that takes over the vector's memory (no copy).
nb::object to_array(std::vector<double>&& v);
nb::object to_array2(std::vector<double>&& v, std::size_t rows, std::size_t cols);
// A Python list of the floats v[0 .. n).
nb::list float_list(const double* v, std::size_t n);
inline nb::list float_list(const std::vector<double>& v) { return float_list(v.data(), v.size()); }
// Pointer to the data of a float64 C-contiguous writeable numpy array
// (as made by empty_array); nullptr when the object is not one.
double* array_data(nb::handle arr, std::size_t expected_size);

// A matrix as CSR: any SciPy sparse matrix or array (converted with tocsr()),
// or anything numpy reads as a 2-D float array (explicit zeros dropped).
// The structure is checked before use (row pointers from 0, never falling,
// ending within the stored entries; every column index inside the matrix):
// a malformed matrix is a ValueError that starts with `name`.  Each row
// comes back with its columns ascending and duplicates summed, as SciPy
// reads them.
linalg::Csr to_csr(nb::handle matrix, const char* name = "matrix");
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

// Equality of field values as records compare them: numpy arrays by shape
// and values, maps by keys and values, lists and tuples item by item (so
// arrays nested in them compare by value too), anything else with ==.  NaN
// equals NaN (in float arrays and as floats), so a record equals its copy.
bool values_equal(nb::handle a, nb::handle b);

// Makes the record class <module>.<name> with Python's dataclasses: fields in
// order, by position or by name, defaults, repr, pickling by name.  Equality
// compares the fields in order with values_equal.  `ns`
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

// A C++ function bound as the method `name` of a Python class (self
// first), guarded (see Call) and named, so its errors say which it is.
template <class Func, class... Extra>
nb::object method(const char* name, Func&& f, const Extra&... extra) {
    return nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(), guarded(), extra...);
}

// A function as a static method of a Python class made with make_class or
// make_record (Python's staticmethod(f)).
nb::object static_method(nb::handle f);

// ---------------------------------------------------------------- garbage collection

// Cyclic garbage collection of a bound class whose C++ state holds Python
// objects (callbacks, geometry, records that may refer back to it): give
// nb::type_slots(py::gc_slots<T>()) to nb::class_.  T lists its objects with
//     template <class F> void for_each_object(F&& f) { f(member_a); f(member_b); }
// (each an nb::object).  The instance __dict__ (nb::dynamic_attr) is
// visited and cleared too.
namespace detail {
inline PyObject** instance_dict(PyObject* self) {
    const Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
    return offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset) : nullptr;
}
template <class T>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (PyObject** d = instance_dict(self)) Py_VISIT(*d);
    if (!nb::inst_ready(self)) return 0;
    int status = 0;
    nb::inst_ptr<T>(self)->for_each_object([&](nb::object& o) {
        if (status == 0 && o.is_valid()) status = visit(o.ptr(), arg);
    });
    return status;
}
template <class T>
int gc_clear(PyObject* self) {
    if (PyObject** d = instance_dict(self)) Py_CLEAR(*d);
    if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->for_each_object([](nb::object& o) { o.reset(); });
    return 0;
}
}  // namespace detail

template <class T>
PyType_Slot* gc_slots() {
    static PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(&detail::gc_traverse<T>)},
                                  {Py_tp_clear, reinterpret_cast<void*>(&detail::gc_clear<T>)},
                                  {0, nullptr}};
    return slots;
}

// ---------------------------------------------------------------- checks called from C++

// A check function that a solver calls at every step (a safety check of the
// moving-boundary solver, check_fn(profile, x, t), true when safe) may carry
// its C++ body, so that the solver calls that body directly: no Python call
// and no array per step.  The check's type holds it as the class attribute
// `_native_check`, a capsule made with native_check_capsule.  The body
// answers exactly as the Python call of the same object would with a float64
// array of the profile: 1 (true), 0 (false), or -1 with the Python error set.
using NativeCheck = int (*)(PyObject* self, const double* profile, std::size_t n, double x, double t) noexcept;
nb::object native_check_capsule(NativeCheck body);
// The C++ body of the check function `fn`, or nullptr when its type has none
// of its own (a subclass of such a type has none).
NativeCheck native_check_of(nb::handle fn);

// ---------------------------------------------------------------- warnings, logging

// Issues a warning attributed to the Python line that called into C++
// (stacklevel 1 is the caller's frame, as seen from native code).
// The message is kept whole (NUL characters included); warn_text takes it as
// Python text, so a caller's text in it stays as given.
void warn(const std::string& msg, PyObject* category = PyExc_UserWarning, int stacklevel = 1);
void warn_text(nb::handle message, PyObject* category = PyExc_UserWarning, int stacklevel = 1);
// The same, attributed to the first Python frame outside the record library
// (pydantic): for checks that run while a record validates, so that the
// warning points at the caller's line that built or changed the record.
// Nothing is warned while velanor._args.record validates a record again at a
// calculation's entry (the record warned when it was made).
void warn_from_caller(const std::string& msg, PyObject* category = PyExc_UserWarning);
// logging.getLogger(name); with null_handler a logging.NullHandler is attached.
nb::object get_logger(const char* name, bool null_handler);

// ---------------------------------------------------------------- collaborators

// This module's own attribute `name`, read at call time: the names a module
// imports or defines at load and looks up at each use, so that tests and
// callers can put another object in their place.  module_attr fails as
// getattr does (AttributeError); module_global as a global of the module's
// code would (NameError "name '...' is not defined").  The module is the one
// init_module was called with.
nb::object module_attr(const char* name);
nb::object module_global(const char* name);

// from <module> import <name>, done at each call (Python caches modules):
// a name the module lacks is Python's ImportError "cannot import name ...".
nb::object import_attr(const char* module, const char* name);

// A Python object looked up on first use and kept for the life of the
// process: the function-local cache of a collaborator, written
//     static py::Lazy asarray("numpy", "asarray");   ...   asarray.get()
// (or with a maker: `static py::Lazy fn;  fn.get([] { return ...; })`).
// A C++ function-local static initialised by a Python call holds the
// compiler's initialisation lock while the call runs, and Python code may
// hand the GIL to another thread meanwhile: a second thread that reaches the
// same static then waits for that lock while holding the GIL, and both
// threads stop for good.  A Lazy is constant-initialised (no lock): two
// threads may both look the object up, and the first result is kept.
class Lazy {
public:
    constexpr Lazy() = default;
    constexpr Lazy(const char* module, const char* name) : module_(module), name_(name) {}
    nb::handle get() {
        if (PyObject* p = ptr_.load(std::memory_order_acquire)) return p;
        return keep(import_attr(module_, name_));
    }
    template <class F>
    nb::handle get(F&& make) {
        if (PyObject* p = ptr_.load(std::memory_order_acquire)) return p;
        return keep(nb::object(make()));
    }
    PyObject* ptr() { return get().ptr(); }

private:
    nb::handle keep(nb::object made) {
        PyObject* expected = nullptr;
        if (ptr_.compare_exchange_strong(expected, made.ptr(), std::memory_order_acq_rel)) return made.release();
        return expected;  // another thread was first
    }
    const char* module_ = nullptr;
    const char* name_ = nullptr;
    std::atomic<PyObject*> ptr_{nullptr};
};
// raise exc_type(message) from cause (no cause when it is None or invalid).
[[noreturn]] void raise_from(nb::handle exc_type, nb::handle message, nb::handle cause);
// getattr(obj, name), raising AttributeError as Python does.
nb::object attr(nb::handle obj, const char* name);
// The text as an interned str, made once per text (a name read or written
// at every call: an attribute, a map key, `out[py::interned("x")] = v`).
nb::object interned(const char* text);
// The member `name` of the argument `arg`, an object read by its members
// (a material, a geometry): as attr(), an object that lacks it being the
// MissingFieldError (TypeError and AttributeError) whose message names the
// argument: "material: 'NoneType' object has no attribute 'get_k'".
nb::object member(nb::handle obj, const char* name, const char* arg);

}  // namespace velanor::py
