/*
 * Joins the C++ library to the Python C API: it translates errors both ways, turns Python
 * arguments into numbers, arrays and sparse matrices and back, and builds the classes a module
 * exports. As a rule a failed Python call is passed on as nb::python_error, and a refused argument
 * as a Python exception that names it. init_module runs first, since the exit hook, module_attr
 * and module_global rest on the module and thread it stores. Native calls are counted by Call, and
 * check_interrupt is where a running calculation learns of a signal or of the interpreter's exit.
 * The caches and counters are shared by all threads and rely on the GIL.
 */
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

#include <pythread.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "velanor/errors.hpp"
#include "velanor/gil.hpp"
#include "velanor/interrupt.hpp"

namespace velanor::py {

namespace {

// The Python error of a C++ error kind, with its whole message.
void set_error(PyObject* kind, const velanor::Error& e) {
    const std::string& msg = e.text();
    // Decoded by length and with replacement, so a message that holds a NUL byte or invalid UTF-8
    // still arrives whole; a plain C string would end at the first NUL.
    PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
    if (!text) return;  // the decoding error is the pending error
    PyErr_SetObject(kind, text);
    Py_DECREF(text);
}

// Rethrows the exception to find its type. The base class velanor::Error comes last and turns a
// kind without a handler of its own into RuntimeError; an exception that is no velanor::Error
// leaves this function again, for the next translator to handle.
void translate(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const velanor::ValueError& e) {
        set_error(PyExc_ValueError, e);
    } catch (const velanor::RuntimeError& e) {
        set_error(PyExc_RuntimeError, e);
    } catch (const velanor::ZeroDivisionError& e) {
        set_error(PyExc_ZeroDivisionError, e);
    } catch (const velanor::ZeroDivisorError& e) {
        // The class lives in Python, so looking it up can fail; that failure then becomes the
        // pending error in place of e, and nothing is thrown out of the translator.
        try {
            nb::object kind = import_attr("velanor._args", "ZeroDivisorError");
            set_error(kind.ptr(), e);
        } catch (nb::python_error& err) {
            err.restore();
        }
    } catch (const velanor::TypeError& e) {
        set_error(PyExc_TypeError, e);
    } catch (const velanor::IndexError& e) {
        set_error(PyExc_IndexError, e);
    } catch (const velanor::Error& e) {
        set_error(PyExc_RuntimeError, e);
    }
}

// ---------------------------------------------------------------- native calls and exit
//
// Each extension module links its own copy of this library, so each has its
// own count and its own exit hook; a call that crosses modules is counted in
// each.  Counts change with the GIL held.

PyObject* g_this_module = nullptr;  // borrowed: a module lives as long as the process

// The number of live Call objects; the exit hook waits for it to fall to 0.
long g_active_calls = 0;
// Set by the exit hook and not cleared again: from then on refused_here turns away each thread but
// the main one.
bool g_exiting = false;
// The thread that ran init_module, which refused_here takes as the main one.
unsigned long g_main_thread = 0;

// The main thread stays admitted because it runs the remaining exit handlers, which may still call
// in. Read with the GIL held.
bool refused_here() { return g_exiting && PyThread_get_thread_ident() != g_main_thread; }

// SystemExit is used because the threading module ends a thread on it without printing a
// traceback.
[[noreturn]] void raise_exiting() {
    PyErr_SetString(PyExc_SystemExit, "the interpreter is exiting: the calculation was stopped");
    throw nb::python_error();
}

// Run by atexit: lets the daemon threads that are inside a native call
// leave it before the interpreter stops them.
void drain_native_calls() {
    // Must be set before the wait: it makes check_interrupt throw in the running calculations and
    // Call refuse new ones, and without it the count might not fall.
    g_exiting = true;
    // A calculation that does not reach check_interrupt would hold up the exit for good, so the
    // wait has an end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kExitWaitSeconds);
    while (g_active_calls > 0 && std::chrono::steady_clock::now() < deadline) {
        // The GIL is given up while sleeping, since the other threads need it to see the flag,
        // unwind and lower the count; if it were kept, the loop would run to its deadline.
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    // The interpreter never frees what a daemon thread still holds when it
    // is stopped: nanobind's report of those objects as leaks at exit would
    // be a false alarm, so it is turned off when such a thread is alive.
    nb::object threads = nb::module_::import_("threading").attr("enumerate")();
    // The thread running this hook is left out of the search, as it is not one that gets stopped
    // in the middle of a call.
    nb::object current = nb::module_::import_("threading").attr("current_thread")();
    for (nb::handle t : threads)
        if (!t.is(current) && truth(t.attr("daemon")) && truth(t.attr("is_alive")())) {
            nb::set_leak_warnings(false);
            break;
        }
}

}  // namespace

// The refusal comes before the count goes up: a constructor that throws runs no destructor, so the
// other order would leave the count one too high and make the exit hook wait in vain.
Call::Call() {
    if (refused_here()) raise_exiting();
    ++g_active_calls;
}

// Also runs while an exception unwinds the call, so a stopped calculation is counted out too. The
// GIL must be held again by then.
Call::~Call() { --g_active_calls; }

}  // namespace velanor::py

namespace velanor {

namespace {

// Needs the GIL. PyErr_CheckSignals runs the pending Python signal handlers, which happens in the
// main thread only; an exception raised by one, such as KeyboardInterrupt, is carried out through
// the calculation as nb::python_error.
void check_interrupt_held() {
    if (PyErr_CheckSignals() != 0) throw nanobind::python_error();
    if (py::refused_here()) py::raise_exiting();
}

// How often a calculation running without the GIL takes it to look for a
// signal or an exiting interpreter: rarely enough that threads working side
// by side do not queue for the lock at every step.
constexpr auto kUnlockedCheckInterval = std::chrono::milliseconds(20);

}  // namespace

// Called from inside calculations, with or without the GIL. With it each call checks; without it a
// thread checks at most once per interval, so calls at 0, 5, 19 and 20 ms check at 0 and 20.
void check_interrupt() {
    if (PyGILState_Check()) {
        check_interrupt_held();
        return;
    }
    // One time stamp for each thread, so the threads limit themselves without sharing a lock. It
    // starts at the clock's epoch, which normally lets a thread's first call check at once.
    thread_local std::chrono::steady_clock::time_point last{};
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kUnlockedCheckInterval) return;
    // Noted before the GIL is asked for, so the time spent waiting for the lock counts towards the
    // interval.
    last = now;
    // Held for this check only; the scope gives the GIL back when the check throws as well.
    nanobind::gil_scoped_acquire held;
    check_interrupt_held();
}

// PyEval_SaveThread may be called only with the GIL held. A release nested inside another finds it
// already gone and skips the call.
GilRelease::GilRelease() {
    if (PyGILState_Check()) state_ = PyEval_SaveThread();
}

// Takes the GIL back on every way out of the scope, exceptions included, so the code after it may
// touch Python objects again. It must run on the thread that made the object, whose state was
// saved.
GilRelease::~GilRelease() {
    if (state_) PyEval_RestoreThread(static_cast<PyThreadState*>(state_));
}

}  // namespace velanor

namespace velanor::py {

// Has to run in the main thread, because the calling thread is recorded as the one still admitted
// at exit. The module pointer is stored first, as module_attr and module_global read it.
void init_module(nb::module_& m) {
    g_this_module = m.ptr();
    nb::register_exception_translator(translate);
    g_main_thread = PyThread_get_thread_ident();
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&drain_native_calls, nb::name("_drain_native_calls")));
    install_signatures();
}

// ---------------------------------------------------------------- module import
//
// One module per library copy (see above), imported with the GIL held: one
// pending body error and one wrapped execution step each.

namespace {

// Owned here: run_module_body allocates it, and exec_module deletes it after the import, whether
// that worked or not.
nb::python_error* g_body_error = nullptr;  // the body's own error, until the import raises it
// The execution step found in the module definition, saved by module_definition before exec_module
// takes its place.
int (*g_nanobind_exec)(PyObject*) = nullptr;

// Stands in for nanobind's execution step: runs it and, when it fails, raises the error kept by
// run_module_body, so the importer sees the body's own exception type. A failure with no kept
// error leaves the pending one as it is.
int exec_module(PyObject* m) {
    const int status = g_nanobind_exec(m);
    if (status != 0 && g_body_error) {
        PyErr_Clear();  // nanobind's ImportError, which only chains the body's error
        g_body_error->restore();
    }
    // Dropped on success and failure alike, so that a later import cannot raise an old error.
    delete g_body_error;
    g_body_error = nullptr;
    return status;
}

}  // namespace

namespace detail {

// Runs the module's body, and both keeps and throws its error: the throw makes nanobind's step
// fail, and the kept copy is what exec_module raises afterwards. An error kept earlier is deleted
// first.
void run_module_body(nb::module_& m, void (*body)(nb::module_&)) {
    try {
        body(m);
    } catch (nb::python_error& e) {
        delete g_body_error;
        g_body_error = new nb::python_error(e);
        throw;
    } catch (...) {
        // a C++ error kind as its Python kind (set_error_of), kept the same way
        set_error_of(std::current_exception());
        delete g_body_error;
        // The default constructor takes over the pending Python error that set_error_of has just
        // set. A copy is thrown, so the kept object stays owned by g_body_error.
        g_body_error = new nb::python_error();
        throw nb::python_error(*g_body_error);
    }
}

// Takes what a module's init function is about to return and swaps exec_module into its execution
// slot. A null, or an object that is no module definition, is handed back untouched.
PyObject* module_definition(PyObject* def) noexcept {
    if (!def || !PyObject_TypeCheck(def, &PyModuleDef_Type)) return def;
    auto* d = reinterpret_cast<PyModuleDef*>(def);
    for (PyModuleDef_Slot* s = d->m_slots; s && s->slot != 0; ++s) {
        // A slot already swapped is skipped. Without this test a second call would save
        // exec_module as the step to run, and exec_module would then call itself without end.
        if (s->slot != Py_mod_exec || s->value == reinterpret_cast<void*>(&exec_module)) continue;
        g_nanobind_exec = reinterpret_cast<int (*)(PyObject*)>(s->value);
        s->value = reinterpret_cast<void*>(&exec_module);
    }
    return def;
}

}  // namespace detail

// ---------------------------------------------------------------- number text

std::string repr(double x) {
    // Format 'r' gives the shortest text that reads back as the same double, and the flag keeps it
    // looking like a float: 3.0 gives "3.0", not "3". The buffer comes from Python's allocator, so
    // it must go back through PyMem_Free.
    char* s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw nb::python_error();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

// The same as Python's format(x, spec): 1234.5 with ".3g" gives "1.23e+03". A spec Python rejects
// raises Python's own error.
std::string format(double x, const char* spec) {
    nb::object v = nb::float_(x);
    nb::object f = nb::steal(PyObject_Format(v.ptr(), nb::str(spec).ptr()));
    if (!f.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(f);
}

namespace {

std::string utf8_of(nb::handle s) {
    Py_ssize_t size = 0;
    // The bytes belong to the str object, so they are copied out, by length to keep embedded NULs.
    // Text with lone surrogates has no UTF-8 form and fails here with UnicodeEncodeError.
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// A str, or an instance of a subclass, is read directly without calling its __str__; any other
// object goes through str() first.
std::string str(nb::handle h) {
    if (PyUnicode_Check(h.ptr())) return utf8_of(h);
    return utf8_of(checked(PyObject_Str(h.ptr())));
}

namespace {

// The pending UnicodeEncodeError of the text h raised again, its reason naming the argument.
[[noreturn]] void raise_encode_error_naming(nb::handle h, const char* name) {
    // An error of another kind, such as MemoryError, passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    // Takes the pending error out of the interpreter, so that the Python calls below run with none
    // set.
    nb::python_error original;
    Py_ssize_t start = 0, end = 0;
    PyUnicodeEncodeError_GetStart(original.value().ptr(), &start);
    PyUnicodeEncodeError_GetEnd(original.value().ptr(), &end);
    // For an argument called label, "surrogates not allowed" becomes "surrogates not allowed in
    // label".
    nb::object reason = nb::str("{} in {}").attr("format")(original.value().attr("reason"), nb::str(name));
    nb::object err = nb::borrow(PyExc_UnicodeEncodeError)(original.value().attr("encoding"), h, start, end, reason);
    PyException_SetCause(err.ptr(), nb::borrow(original.value()).release().ptr());  // steals the reference
    PyErr_SetObject(PyExc_UnicodeEncodeError, err.ptr());
    throw nb::python_error();
}

}  // namespace

// Strict where str is lenient: a value that is no str is refused, not converted, and text that
// cannot be encoded is reported under the argument's name.
std::string text(nb::handle h, const char* name) {
    if (!PyUnicode_Check(h.ptr())) raise_type(std::string(name) + " must be a str, not " + kind_of(h));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
    if (data) return std::string(data, static_cast<std::size_t>(size));
    raise_encode_error_naming(h, name);
}

// Gives the path as the str or bytes that os.fspath yields, after making sure that it can be
// encoded as a file name and holds no NUL. The encoded form serves the check only and is not
// returned.
nb::object fs_path(nb::handle path, const char* name, bool bytes_ok) {
    const bool is_text = PyUnicode_Check(path.ptr()), is_bytes = PyBytes_Check(path.ptr());
    // The method is looked up on the type, as os.fspath does, so an attribute set on a single
    // instance does not count.
    if (!is_text && !is_bytes && !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(path.ptr())), "__fspath__"))
        raise_type(std::string(name) + (bytes_ok ? " must be a str, bytes or os.PathLike, not "
                                                 : " must be a str or os.PathLike, not ") + kind_of(path));
    nb::object out = checked(PyOS_FSPath(path.ptr()));  // an error of the object's own __fspath__ passes through
    // Tested on the result, because an object's __fspath__ may return bytes as well; a plain bytes
    // argument passes the first test and is also refused here.
    if (!bytes_ok && PyBytes_Check(out.ptr()))
        raise_type(std::string(name) + " must be a str or os.PathLike, not bytes");
    nb::object encoded = out;
    if (PyUnicode_Check(out.ptr())) {
        PyObject* b = PyUnicode_EncodeFSDefault(out.ptr());
        if (!b) raise_encode_error_naming(out, name);
        encoded = nb::steal(b);
    }
    // The system's file calls end a name at the first NUL, so a name holding one would reach a
    // different file.
    if (std::memchr(PyBytes_AS_STRING(encoded.ptr()), '\0', static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()))))
        raise_fmt(PyExc_ValueError, "{} = {!r} holds a NUL character, which no file name can hold", name, out);
    return out;
}

// An exact match with an ASCII word; a value that is no str gives false and raises nothing.
bool is_word(nb::handle h, const char* word) {
    return PyUnicode_Check(h.ptr()) && PyUnicode_CompareWithASCIIString(h.ptr(), word) == 0;
}

// The type's name as its C structure holds it: plain for a class written in Python, often with its
// module for one from an extension, as in "numpy.ndarray".
std::string kind_of(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// ---------------------------------------------------------------- errors

void raise(nb::handle exc_type, const std::string& msg) {
    // Decoded by length and with replacement, for the same reason as in set_error.
    PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
    if (!text) throw nb::python_error();
    PyErr_SetObject(exc_type.ptr(), text);
    Py_DECREF(text);
    throw nb::python_error();
}
// Passes on a message that is already a Python object, so text that has no UTF-8 form survives.
void raise_text(nb::handle exc_type, nb::handle message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw nb::python_error();
}
void raise_value(const std::string& msg) { raise(PyExc_ValueError, msg); }
void raise_runtime(const std::string& msg) { raise(PyExc_RuntimeError, msg); }
void raise_type(const std::string& msg) { raise(PyExc_TypeError, msg); }
void raise_key(nb::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}
// For code that must report failure by the pending error and may not throw. nb::python_error is
// caught before std::exception, its base, since that handler would flatten a Python exception to a
// RuntimeError with its text.
void set_error_of(std::exception_ptr p) noexcept {
    try {
        std::rethrow_exception(p);
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const velanor::Error&) {
        translate(p, nullptr);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void raise_zero_division() { raise(PyExc_ZeroDivisionError, "float division by zero"); }

void raise_zero_divisor(const std::string& msg) {
    // Looked up in velanor._args, as translate does, so Python code catches one and the same class
    // whichever way the error was raised.
    nb::object kind = import_attr("velanor._args", "ZeroDivisorError");
    raise(kind, msg);
}

// Needs a pending Python error, and raises it again with the name in front: for "x[3]",
// ValueError("bad") becomes ValueError("x[3]: bad"), with the original as its cause. Kinds outside
// the four tested here are passed on unchanged.
void raise_naming(const std::string& name) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_IndexError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
        throw nb::python_error();
    // a number beyond the range of a float (numpy's conversion of an integer of 309 digits): an invalid value
    const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
    nb::python_error original;
    nb::object message =
        nb::str("{}: {}").attr("format")(nb::str(name.data(), name.size()), nb::str(original.value()));
    // the original's own class where it is made from a message alone (a module's error kind), else the
    // built-in kind (UnicodeEncodeError, pydantic's ValidationError are made from other parts)
    nb::handle kind = reinterpret_cast<PyObject*>(Py_TYPE(original.value().ptr()));
    bool same_text = false;
    // A trial instance, thrown away again. The class is kept only if str() of the instance gives
    // back exactly the message; a constructor that wants more arguments or rewrites its text fails
    // the test.
    if (PyObject* again = PyObject_CallOneArg(kind.ptr(), message.ptr())) {
        PyObject* text = PyObject_Str(again);
        same_text = text && PyObject_RichCompareBool(text, message.ptr(), Py_EQ) == 1;
        Py_XDECREF(text);
        Py_DECREF(again);
    }
    // Removes whatever error the trial left, so that the raise below starts with none pending.
    PyErr_Clear();
    // An overflow counts as an invalid value whatever the trial said. The fallback tests
    // ValueError first, so a class derived from both ValueError and TypeError becomes ValueError;
    // TypeError is what remains.
    if (overflow) kind = PyExc_ValueError;
    else if (!same_text)
        kind = PyErr_GivenExceptionMatches(original.value().ptr(), PyExc_ValueError)   ? PyExc_ValueError
               : PyErr_GivenExceptionMatches(original.value().ptr(), PyExc_IndexError) ? PyExc_IndexError
                                                                                        : PyExc_TypeError;
    raise_from(kind, message, original.value());
}

nb::object make_error(nb::module_& m, const char* name, PyObject* base, const char* doc) {
    const std::string module_name = nb::cast<std::string>(m.attr("__name__"));
    // PyErr_NewExceptionWithDoc needs the dotted form and takes the part before the last dot as
    // the class's __module__.
    const std::string full = module_name + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, base, nullptr);
    if (!cls) throw nb::python_error();
    nb::object out = nb::steal(cls);
    m.attr(name) = out;
    return out;
}

// ---------------------------------------------------------------- raw C-API results

nb::object checked(PyObject* result) {
    // Takes over a new reference, or throws the error behind a null. A borrowed reference must not
    // be passed in, as it would be released once too often.
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// For calls that return -1 on failure. Both tests are needed where -1 can also be a proper result;
// other values go back to the caller, who compares them with 1.
int checked_status(int status) {
    if (status == -1 && PyErr_Occurred()) throw nb::python_error();
    return status;
}

nb::object item(nb::handle seq, Py_ssize_t i) { return checked(PySequence_GetItem(seq.ptr(), i)); }

nb::object get_item(nb::handle obj, nb::handle key) { return checked(PyObject_GetItem(obj.ptr(), key.ptr())); }

Py_ssize_t length(nb::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// ---------------------------------------------------------------- arguments

bool is_real(nb::handle h) {
    PyObject* o = h.ptr();
    // The common kinds are settled without a Python call. bool is a subclass of int and so counts
    // as a real number.
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    // Types registered with numbers.Real pass as well, such as Fraction or numpy's float32;
    // Decimal is not registered there and is refused.
    static Lazy real_cache("numbers", "Real");
    PyObject* real = real_cache.ptr();
    const int r = PyObject_IsInstance(o, real);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_callable(nb::handle h) { return PyCallable_Check(h.ptr()) == 1; }

void require_callable(nb::handle h, const char* name, bool none_ok) {
    if (is_callable(h) || (none_ok && h.is_none())) return;
    raise_type(std::string(name) + (none_ok ? " must be callable or None, not " : " must be callable, not ") +
               kind_of(h));
}

namespace {

// "name = value" of a number in a refusal; an integer of many digits by its
// size ("name (an integer of about 401 digits)"), never by its digits.
std::string named_value(const char* name, nb::handle h) {
    // A number that is no int is described by its type alone.
    if (!PyLong_Check(h.ptr())) return std::string(name) + " (a " + kind_of(h) + ")";
    nb::object bits_obj = checked(PyObject_CallMethod(h.ptr(), "bit_length", nullptr));
    const long long bits = PyLong_AsLongLong(bits_obj.ptr());
    if (bits == -1 && PyErr_Occurred()) throw nb::python_error();
    // Up to 128 bits an integer has at most 39 digits and is written out. Python refuses to
    // convert very long integers to text, so str() could itself fail for a larger one.
    if (bits <= 128) return std::string(name) + " = " + str(h);
    const bool negative = checked_status(PyObject_RichCompareBool(h.ptr(), nb::int_(0).ptr(), Py_LT)) == 1;
    // The bit length times log10(2), rounded down, plus 1: 10**400 has 1329 bits, 1329 * 0.30103
    // is about 400.07, so 401 digits. The estimate can be one too high, as for 2**129, which has
    // 39 digits and gives 40; hence "about".
    const auto digits = static_cast<long long>(static_cast<double>(bits) * std::log10(2.0)) + 1;
    return std::string(name) + " (" + (negative ? "a negative integer" : "an integer") + " of about " +
           std::to_string(digits) + " digits)";
}

// The OverflowError of float() of an integer (or a fraction) beyond the
// largest float, set as the current error: a ValueError naming the value.
[[noreturn]] void raise_beyond_float(const char* name, nb::handle h) {
    // The OverflowError is dropped first, because named_value and repr call into Python and must
    // not run with an error pending.
    PyErr_Clear();
    raise_value(named_value(name, h) + " is beyond the range of a float (magnitude at most " +
                repr(std::numeric_limits<double>::max()) + ")");
}

}  // namespace

// Accepts real numbers only: text such as "3" is refused, although Python's float() would take it.
// An exact float is read at once, without the type tests.
double to_float(nb::handle h, const char* name) {
    PyObject* o = h.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (is_real(h)) {
        const double v = PyFloat_AsDouble(o);
        // -1.0 is both a proper value and the failure mark, so only a pending error tells them
        // apart.
        if (v == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
            raise_beyond_float(name, h);
        }
        return v;
    }
    raise_type(std::string(name) + " must be a real number, not " + kind_of(h));
}

std::optional<double> to_opt_float(nb::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    return to_float(h, name);
}

namespace {

std::string int64_range() {
    return "an integer from " + std::to_string(std::numeric_limits<long long>::min()) + " to " +
           std::to_string(std::numeric_limits<long long>::max()) + " is due";
}

// An integer too large for 64 bits is reported through the overflow flag, with -1 returned and no
// Python error pending, so the two failures need separate tests.
long long long_value(nb::handle i, const char* name) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0) raise_value(named_value(name, i) + " is out of range: " + int64_range());
    return v;
}

}  // namespace

// A real number that is no int is cut towards zero as int() does: 2.9 gives 2 and -2.9 gives -2.
// Infinities and NaN have no integer value and are refused by name.
long long to_int(nb::handle h, const char* name) {
    PyObject* o = h.ptr();
    if (PyLong_Check(o)) return long_value(h, name);
    if (is_real(h)) {
        PyObject* i = PyNumber_Long(o);
        // int() of an infinity (OverflowError) or of a NaN (ValueError)
        if (!i && (PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_ValueError))) {
            PyErr_Clear();
            raise_value(std::string(name) + " = " + str(h) + " is not a finite number: " + int64_range());
        }
        // checked throws an error of any other kind that the conversion left pending.
        return long_value(checked(i), name);
    }
    raise_type(std::string(name) + " must be an integer, not " + kind_of(h));
}

// The limits are written in long long, so neither overflows: 2147483647 passes and 2147483648 is
// refused, and at the other end -2147483648 passes.
int narrow_int32(long long v, const char* name) {
    constexpr long long hi = std::numeric_limits<int>::max();
    if (v > hi || v < -hi - 1)
        raise_value(std::string(name) + " = " + std::to_string(v) + " does not fit a 32-bit count (at most " +
                    std::to_string(hi) + ")");
    return static_cast<int>(v);
}

int to_int32(nb::handle h, const char* name) { return narrow_int32(to_int(h, name), name); }

nb::object iterate(nb::handle h, const char* name) {
    PyObject* it = PyObject_GetIter(h.ptr());
    if (it) return nb::steal(it);
    // Only a TypeError is reworded as "not iterable"; another error raised by the object's
    // __iter__ is its own and passes through.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise_type(std::string(name) + " must be iterable, not " + kind_of(h));
}

// record_type is a dotted path, split at its last dot: "a.b.C" means class C of module a.b. The
// check itself is done by velanor._args.record, which raises if it refuses the value.
void check_record(nb::handle value, const char* name, const char* record_type, bool revalidate) {
    const std::string path(record_type);
    const std::size_t dot = path.rfind('.');
    nb::object cls = import_attr(path.substr(0, dot).c_str(), path.substr(dot + 1).c_str());
    import_attr("velanor._args", "record")(value, name, cls, revalidate);
}

nb::list float_list(const double* v, std::size_t n) {
    nb::list out;
    for (std::size_t i = 0; i < n; ++i) out.append(v[i]);
    return out;
}

std::vector<double> to_float_list(nb::handle h, const char* name) {
    // Text and bytes are sequences too, so they are ruled out by type before their items are
    // looked at.
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        raise_type(std::string(name) + " must be a sequence of real numbers, not " + kind_of(h));
    std::vector<double> out;
    const Py_ssize_t n = PySequence_Size(h.ptr());
    if (n < 0) throw nb::python_error();
    // a sequence may claim any length: reserve only what is surely cheap
    out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 1 << 16)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // an item the sequence cannot give (one that claims more items than it holds): its own error, named
        PyObject* x = PySequence_GetItem(h.ptr(), i);
        // The length was read once, so a sequence that gives fewer items than it claimed ends
        // here, with an error naming the position, as in "values[3]".
        if (!x) raise_naming(std::string(name) + "[" + std::to_string(i) + "]");
        out.push_back(to_float(nb::steal(x), name));
    }
    return out;
}

// An object's truth test may run Python code and fail, as it does for a numpy array of several
// elements; that error is thrown, not read as true or false.
bool truth(nb::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The same test as truth, with a failure reported under the argument's name.
bool flag(nb::handle h, const char* name) {
    const int r = PyObject_IsTrue(h.ptr());
    if (r < 0) raise_naming(name);
    return r == 1;
}

// Refuses nonzero values smaller in magnitude than the least normal double, about 2.2e-308, so
// 5e-324 is refused. Zero, infinities and NaN pass.
void refuse_subnormal(double v, const char* name) {
    if (std::fpclassify(v) != FP_SUBNORMAL) return;
    raise_value(std::string(name) + " = " + repr(v) + " is too small to be real: a value that is not 0 must be at " +
                "least " + repr(std::numeric_limits<double>::min()) + " in magnitude");
}

// Converts as Python's float() does, so text such as "1.5" is accepted here, unlike in to_float.
double float_of(nb::handle value) { return PyFloat_AS_DOUBLE(checked(PyNumber_Float(value.ptr())).ptr()); }

double float_of(nb::handle value, const std::string& name) {
    PyObject* f = PyNumber_Float(value.ptr());
    // Tested before raise_naming, which would also give a ValueError but without describing the
    // value or the limit.
    if (!f && PyErr_ExceptionMatches(PyExc_OverflowError)) raise_beyond_float(name.c_str(), value);
    if (!f) raise_naming(name);
    const double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

nb::dict float_map(nb::handle map, const std::string& name) {
    // Lists and text answer PyMapping_Check as well, since they can be subscripted, so the other
    // two tests rule them out.
    if (!PyMapping_Check(map.ptr()) || PyUnicode_Check(map.ptr()) || PySequence_Check(map.ptr()))
        raise_type(name + " must be a map, not " + kind_of(map));
    nb::dict out;
    nb::object items = attr(map, "items")();
    for (nb::handle pair : items) {
        nb::object key = item(pair, 0);
        // Fills a new dict and leaves the given map unchanged. A bad value is reported with its
        // key, as in "limits['a']".
        out[key] = nb::float_(float_of(item(pair, 1), name + "[" + str(nb::repr(key)) + "]"));
    }
    return out;
}

// Converts as int() does, so text such as "12" is accepted here, unlike in to_int; the result
// stays a Python integer of any size.
nb::object int_of(nb::handle value) { return checked(PyNumber_Long(value.ptr())); }

// Gives back None or a Python integer, not a C++ one, so a seed beyond 64 bits keeps all its
// digits.
nb::object to_seed(nb::handle h, const char* name) {
    if (h.is_none()) return nb::borrow(h);
    nb::object i;
    if (PyLong_Check(h.ptr())) {
        i = nb::borrow(h);
    } else if (is_real(h)) {
        i = nb::steal(PyNumber_Long(h.ptr()));
        // A failed conversion gives an empty object with its error still pending, and that error
        // decides which of the two refusals follows.
        if (!i.is_valid()) {
            // int() of an infinity or a NaN
            if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_ValueError))
                throw nb::python_error();
            PyErr_Clear();
            raise_value(std::string(name) + " = " + str(h) +
                        " is not a finite number: a seed is an integer >= 0 or None");
        }
    } else {
        raise_type(std::string(name) + " must be an integer or None, not " + Py_TYPE(h.ptr())->tp_name);
    }
    if (checked_status(PyObject_RichCompareBool(i.ptr(), nb::int_(0).ptr(), Py_LT)) == 1)
        raise_value(std::string(name) + " must be >= 0 or None; got " + str(i) + ".");
    return i;
}

// ---------------------------------------------------------------- arrays

ArrayView as_array(nb::handle h, const std::string& name) {
    try {
        return as_array(h);
    } catch (nb::python_error& e) {
        // raise_naming works on the interpreter's pending error, so the caught one is put back
        // first.
        e.restore();
        raise_naming(name);
    }
}

// Views any array-like as row-ordered float64. numpy copies only when the type or layout differs,
// so the view may share the caller's memory, and a later change there shows through it.
ArrayView as_array(nb::handle h) {
    static Lazy asarray_cache("numpy", "asarray");
    PyObject* asarray = asarray_cache.ptr();
    static Lazy float64_cache("numpy", "float64");
    PyObject* float64 = float64_cache.ptr();
    ArrayView v;
    v.owner = nb::borrow(asarray)(h, nb::arg("dtype") = nb::borrow(float64), nb::arg("order") = "C");
    Py_buffer buf;
    if (PyObject_GetBuffer(v.owner.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
        throw nb::python_error();
    // The pointer outlives the buffer's release because v.owner holds the array; it is good only
    // as long as that owner is kept.
    v.data = static_cast<const double*>(buf.buf);
    // buf.len counts bytes: a 2 by 3 array has 48, which gives 6 values.
    v.size = static_cast<std::size_t>(buf.len / static_cast<Py_ssize_t>(sizeof(double)));
    v.ndim = static_cast<std::size_t>(buf.ndim);
    // Only the first two extents are stored, while ndim holds the true count, so a caller must
    // test ndim before it relies on shape.
    for (int k = 0; k < buf.ndim && k < 2; ++k) v.shape[k] = static_cast<std::size_t>(buf.shape[k]);
    PyBuffer_Release(&buf);
    return v;
}

namespace {

// A numpy array that takes over the vector's memory.
template <class T>
nb::object owned_array(std::vector<T>&& v, std::size_t ndim, const std::size_t* shape) {
    // The vector moves to the heap without copying its values. The capsule owns it and deletes it
    // when the last array that refers to it is gone.
    auto* p = new std::vector<T>(std::move(v));
    if (p->empty()) p->reserve(1);  // a valid data pointer even for no values
    nb::capsule owner(p, [](void* q) noexcept { delete static_cast<std::vector<T>*>(q); });
    nb::ndarray<nb::numpy, T> arr(p->data(), ndim, shape, owner);
    // The reference policy keeps nanobind from copying the values, and the owner passed above
    // keeps them alive.
    return nb::cast(arr, nb::rv_policy::reference);
}

}  // namespace

nb::object to_array(std::vector<double>&& v) {
    // The size is read before the vector is moved away, which leaves it empty.
    const std::size_t shape[1] = {v.size()};
    return owned_array(std::move(v), 1, shape);
}

// The vector must hold rows * cols values, row by row, since the shape is laid over its memory as
// it stands.
nb::object to_array2(std::vector<double>&& v, std::size_t rows, std::size_t cols) {
    const std::size_t shape[2] = {rows, cols};
    return owned_array(std::move(v), 2, shape);
}

// Gives a zero-filled array and, through data, the address to write its values to. Moving a vector
// hands on the same heap block, so for n above 0 the address taken before the move is still the
// array's, and it is good while the array lives.
nb::object empty_array(std::size_t n, double** data) {
    std::vector<double> v(n, 0.0);
    *data = v.data();
    return to_array(std::move(v));
}

nb::object empty_array2(std::size_t rows, std::size_t cols, double** data) {
    std::vector<double> v(rows * cols, 0.0);
    *data = v.data();
    return to_array2(std::move(v), rows, cols);
}

// Gives the address of an existing output array, or null when it cannot be written in place: it
// must be writable, contiguous in row order, made of doubles and of exactly the expected size, 48
// bytes for 6 values. A mismatch is an answer here, so no Python error is left pending.
double* array_data(nb::handle arr, std::size_t expected_size) {
    Py_buffer buf;
    if (PyObject_GetBuffer(arr.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    double* out = nullptr;
    if (buf.format && std::string(buf.format) == "d" &&
        static_cast<std::size_t>(buf.len) == expected_size * sizeof(double))
        out = static_cast<double*>(buf.buf);
    PyBuffer_Release(&buf);
    return out;
}

namespace {

// The indices are copied out as 64-bit integers, whatever width the matrix used, so canonical_csr
// may cut and rebuild them without touching the caller's matrix.
std::vector<std::int64_t> int_vector(nb::handle h) {
    static Lazy asarray_cache("numpy", "asarray");
    PyObject* asarray = asarray_cache.ptr();
    static Lazy int64_cache("numpy", "int64");
    PyObject* int64 = int64_cache.ptr();
    nb::object a = nb::borrow(asarray)(h, nb::arg("dtype") = nb::borrow(int64), nb::arg("order") = "C");
    Py_buffer buf;
    if (PyObject_GetBuffer(a.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) throw nb::python_error();
    const auto* d = static_cast<const std::int64_t*>(buf.buf);
    std::vector<std::int64_t> out(d, d + buf.len / static_cast<Py_ssize_t>(sizeof(std::int64_t)));
    PyBuffer_Release(&buf);
    return out;
}

}  // namespace

namespace {

[[noreturn]] void malformed(const char* name, const std::string& what) {
    raise_value(std::string(name) + " is not a valid sparse matrix: " + what);
}

// Checks the CSR arrays as read from Python and puts every row in canonical
// form (columns ascending, duplicates summed).
void canonical_csr(linalg::Csr& A, const char* name) {
    // The order of the checks matters, since each one makes the next reads valid: the length of
    // indptr before its elements, its rise before its last value is taken as a count, that count
    // before the arrays are cut, and the column indices last.
    const auto n = A.n_rows;
    if (n < 0 || A.n_cols < 0) malformed(name, "its shape is negative");
    if (static_cast<std::int64_t>(A.indptr.size()) != n + 1)
        malformed(name, "indptr holds " + std::to_string(A.indptr.size()) + " values for " + std::to_string(n) +
                            " rows (needs " + std::to_string(n + 1) + ")");
    if (A.indptr[0] != 0) malformed(name, "indptr[0] is " + std::to_string(A.indptr[0]) + ", not 0");
    for (std::int64_t i = 0; i < n; ++i)
        if (A.indptr[i + 1] < A.indptr[i]) malformed(name, "indptr falls at row " + std::to_string(i));
    // indptr starts at 0 and does not fall, so its last value is both the number of entries and
    // the largest offset used below.
    const std::int64_t nnz = A.indptr[n];
    // The shorter of the two arrays decides: with 5 indices and 4 values, an indptr ending at 5 is
    // refused.
    const auto stored = static_cast<std::int64_t>(std::min(A.indices.size(), A.data.size()));
    if (nnz > stored)
        malformed(name, "indptr ends at " + std::to_string(nnz) + " but only " + std::to_string(stored) +
                            " entries are stored (indices " + std::to_string(A.indices.size()) + ", data " +
                            std::to_string(A.data.size()) + ")");
    // The arrays may be longer than indptr says; the spare tail is cut off and not checked.
    A.indices.resize(static_cast<std::size_t>(nnz));
    A.data.resize(static_cast<std::size_t>(nnz));
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t k = A.indptr[i]; k < A.indptr[i + 1]; ++k)
            if (A.indices[k] < 0 || A.indices[k] >= A.n_cols)
                malformed(name, "column index " + std::to_string(A.indices[k]) + " in row " + std::to_string(i) +
                                    " lies outside 0.." + std::to_string(A.n_cols - 1));
    // canonical rows
    std::vector<std::pair<std::int64_t, double>> row;
    std::vector<std::int64_t> indptr(static_cast<std::size_t>(n + 1), 0), indices;
    std::vector<double> data;
    indices.reserve(A.indices.size());
    data.reserve(A.data.size());
    for (std::int64_t i = 0; i < n; ++i) {
        row.clear();
        for (std::int64_t k = A.indptr[i]; k < A.indptr[i + 1]; ++k) row.emplace_back(A.indices[k], A.data[k]);
        // A stable sort keeps duplicates in their stored order, so they are summed in that order
        // and the rounding is reproducible.
        std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [j, v] : row) {
            // The middle test confines the merging to the current row: indptr[i] is where the row
            // starts in the output, so a row beginning with the column that ended the row before
            // still gets its own entry. Within a row, (2, 1.0), (0, 5.0), (2, 3.0) becomes (0,
            // 5.0), (2, 4.0). A sum of 0 stays stored.
            if (!indices.empty() && static_cast<std::int64_t>(indices.size()) > indptr[i] && indices.back() == j)
                data.back() += v;
            else {
                indices.push_back(j);
                data.push_back(v);
            }
        }
        // Closes row i and gives the next turn its starting offset.
        indptr[i + 1] = static_cast<std::int64_t>(indices.size());
    }
    A.indptr = std::move(indptr);
    A.indices = std::move(indices);
    A.data = std::move(data);
}

std::int64_t shape_value(nb::handle v, const char* name) {
    // numpy's integers are not Python ints, but is_real admits them and to_int converts them.
    if (!PyLong_Check(v.ptr()) && !is_real(v)) malformed(name, "its shape is not a pair of integers");
    return to_int(v, "shape");
}

}  // namespace

// Accepts a scipy sparse matrix of any format or a dense array-like. The sparse branch takes its
// arrays from outside and must pass canonical_csr; the dense branch builds rows that are already
// in that form.
linalg::Csr to_csr(nb::handle matrix, const char* name) {
    static Lazy issparse_cache("scipy.sparse", "issparse");
    PyObject* issparse = issparse_cache.ptr();
    linalg::Csr A;
    if (truth(nb::borrow(issparse)(matrix))) {
        nb::object csr = attr(matrix, "tocsr")();
        nb::object shape = attr(csr, "shape");
        if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != 2)
            malformed(name, "its shape is not a pair of integers");
        A.n_rows = shape_value(PyTuple_GET_ITEM(shape.ptr(), 0), name);
        A.n_cols = shape_value(PyTuple_GET_ITEM(shape.ptr(), 1), name);
        A.indptr = int_vector(attr(csr, "indptr"));
        A.indices = int_vector(attr(csr, "indices"));
        ArrayView data = as_array(attr(csr, "data"));
        // Checked before the values are flattened to a vector, as the entries are matched with the
        // indices by position alone.
        if (data.ndim != 1) malformed(name, "its data is not one-dimensional");
        A.data = data.vector();
        canonical_csr(A, name);
        return A;
    }
    ArrayView d = as_array(matrix);
    if (d.ndim != 2) raise_value(std::string(name) + " must be a two-dimensional matrix");
    A.n_rows = static_cast<std::int64_t>(d.shape[0]);
    A.n_cols = static_cast<std::int64_t>(d.shape[1]);
    A.indptr.assign(A.n_rows + 1, 0);
    for (std::int64_t i = 0; i < A.n_rows; ++i) {
        for (std::int64_t j = 0; j < A.n_cols; ++j) {
            // Rows lie one after another: in a 2 by 3 matrix, element (1, 2) is at 1 * 3 + 2 = 5.
            const double v = d.data[i * A.n_cols + j];
            // Both 0.0 and -0.0 are left out, while a NaN differs from 0 and is kept. [[0, 5], [7,
            // 0]] gives indptr 0, 1, 2, indices 1, 0 and data 5, 7; the sweep by columns leaves
            // each row ascending and free of duplicates.
            if (v != 0.0) {
                A.indices.push_back(j);
                A.data.push_back(v);
            }
        }
        A.indptr[i + 1] = static_cast<std::int64_t>(A.indices.size());
    }
    return A;
}

nb::object to_scipy_csr(const linalg::Csr& A) {
    static Lazy csr_matrix_cache("scipy.sparse", "csr_matrix");
    PyObject* csr_matrix = csr_matrix_cache.ptr();
    const std::size_t np1[1] = {A.indptr.size()};
    const std::size_t nnz[1] = {A.indices.size()};
    // The three arrays are copies, so the scipy matrix owns its memory and A stays usable.
    nb::object ip = owned_array(std::vector<std::int64_t>(A.indptr), 1, np1);
    nb::object ix = owned_array(std::vector<std::int64_t>(A.indices), 1, nnz);
    nb::object data = to_array(std::vector<double>(A.data));
    // scipy expects the order data, indices, indptr. The shape is given outright, because scipy
    // would otherwise infer the column count from the largest index and lose empty columns at the
    // end.
    return nb::borrow(csr_matrix)(nb::make_tuple(data, ix, ip),
                                  nb::arg("shape") = nb::make_tuple(A.n_rows, A.n_cols));
}

// ---------------------------------------------------------------- records

Field required(const char* name, const char* type) {
    // The value is only a filler here: make_record reads it for the other two kinds alone.
    return Field{name, Field::Kind::Required, nb::none(), type};
}
Field with_default(const char* name, nb::object value, const char* type) {
    return Field{name, Field::Kind::Default, std::move(value), type};
}
// dataclasses calls the factory for each new instance, so a mutable default such as a list is not
// shared between records.
Field with_factory(const char* name, nb::object factory, const char* type) {
    return Field{name, Field::Kind::Factory, std::move(factory), type};
}

namespace {

bool is_ndarray(nb::handle h) {
    static Lazy ndarray_cache("numpy", "ndarray");
    PyObject* ndarray = ndarray_cache.ptr();
    return checked_status(PyObject_IsInstance(h.ptr(), ndarray)) == 1;
}

}  // namespace

// Equality for record fields: arrays by their values, two NaN floats as equal, dicts, lists and
// tuples item by item under the same rules, and anything else by ==. An error raised by a
// comparison is thrown.
bool values_equal(nb::handle a, nb::handle b) {
    static Lazy array_equal_cache("numpy", "array_equal");
    PyObject* array_equal = array_equal_cache.ptr();
    static Lazy asarray_cache("numpy", "asarray");
    PyObject* asarray = asarray_cache.ptr();
    if (is_ndarray(a) || is_ndarray(b)) {
        // NaN equals NaN where the values are inexact numbers; other kinds
        // (bool, int, text, object arrays) compare plainly.
        nb::object x = nb::borrow(asarray)(a), y = nb::borrow(asarray)(b);
        // "f" and "c" are numpy's kind codes for real and complex floating types. The NaN-aware
        // comparison calls isnan, which does not work on text or object arrays, so both sides must
        // be of these kinds.
        const bool inexact = is_word(attr(attr(x, "dtype"), "kind"), "f") || is_word(attr(attr(x, "dtype"), "kind"), "c");
        const bool inexact_y = is_word(attr(attr(y, "dtype"), "kind"), "f") || is_word(attr(attr(y, "dtype"), "kind"), "c");
        if (inexact && inexact_y) return truth(nb::borrow(array_equal)(x, y, nb::arg("equal_nan") = true));
        return truth(nb::borrow(array_equal)(x, y));
    }
    PyObject* x = a.ptr();
    PyObject* y = b.ptr();
    if (PyFloat_Check(x) && PyFloat_Check(y) && std::isnan(PyFloat_AS_DOUBLE(x)) && std::isnan(PyFloat_AS_DOUBLE(y)))
        return true;
    if (PyDict_Check(x) && PyDict_Check(y)) {
        // With equal sizes, finding each key of x in y proves that the key sets are the same, so y
        // needs no pass of its own.
        if (PyDict_Size(x) != PyDict_Size(y)) return false;
        // the items are held while compared: an element comparison may run Python code
        nb::object items = checked(PyDict_Items(x));
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
            PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
            PyObject* key = PyTuple_GET_ITEM(kv, 0);
            PyObject* value = PyTuple_GET_ITEM(kv, 1);
            PyObject* other = PyDict_GetItemWithError(y, key);
            if (!other) {
                if (PyErr_Occurred()) throw nb::python_error();
                return false;
            }
            // The lookup returned a borrowed reference; it is held because the comparison may run
            // Python code that removes the entry from y.
            nb::object held = nb::borrow(other);
            if (!values_equal(value, held)) return false;
        }
        return true;
    }
    // Both must be lists or both tuples; a mixed pair goes on to the plain comparison below.
    if ((PyList_Check(x) && PyList_Check(y)) || (PyTuple_Check(x) && PyTuple_Check(y))) {
        const Py_ssize_t n = length(a);
        if (length(b) != n) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!values_equal(item(a, i), item(b, i))) return false;
        return true;
    }
    return checked_status(PyObject_RichCompareBool(x, y, Py_EQ)) == 1;
}

namespace {

// Field-by-field equality.
nb::object record_eq(nb::handle self, nb::handle other) {
    // called on the class with an object that is no record: not this equality's to decide
    if (!Py_IS_TYPE(other.ptr(), Py_TYPE(self.ptr())) ||
        PyObject_HasAttrString(self.ptr(), "__dataclass_fields__") != 1)
        return nb::borrow(Py_NotImplemented);
    // Both objects have exactly the same type, so the fields of one are those of the other.
    // NotImplemented, returned above, lets Python try the other operand's comparison; here the
    // walk stops at the first field that differs.
    nb::dict fields = nb::cast<nb::dict>(self.attr("__dataclass_fields__"));
    for (auto item : fields) {
        nb::object a = checked(PyObject_GetAttr(self.ptr(), item.first.ptr()));
        nb::object b = checked(PyObject_GetAttr(other.ptr(), item.first.ptr()));
        if (!values_equal(a, b)) return nb::bool_(false);
    }
    return nb::bool_(true);
}

}  // namespace

// Builds a dataclass from the field list through dataclasses.make_dataclass and binds it in the
// module. ns is the caller's own dict, and the entries added below stay in it.
nb::object make_record(nb::module_& m, const char* name, const std::vector<Field>& fields, nb::dict ns,
                       const char* doc, bool frozen) {
    nb::module_ dc = nb::module_::import_("dataclasses");
    nb::list spec;
    for (const auto& f : fields) {
        switch (f.kind) {
            case Field::Kind::Required:
                spec.append(nb::make_tuple(f.name, f.type));
                break;
            case Field::Kind::Default:
                spec.append(nb::make_tuple(f.name, f.type, dc.attr("field")(nb::arg("default") = f.value)));
                break;
            case Field::Kind::Factory:
                spec.append(nb::make_tuple(f.name, f.type, dc.attr("field")(nb::arg("default_factory") = f.value)));
                break;
        }
    }
    // dataclasses keeps an __eq__ found in the namespace. The one it would generate compares the
    // fields with ==, which gives no single truth value for arrays, so record_eq is put in unless
    // the caller brings another.
    if (!ns.contains("__eq__"))
        ns["__eq__"] = method("__eq__", &record_eq, nb::arg("other"), nb::sig("def __eq__(self, other: object) -> bool"),
                              "Field-by-field equality (arrays by value, NaN equal to NaN).");
    if (doc) ns["__doc__"] = doc;
    const nb::object module_name = m.attr("__name__");
    ns["__module__"] = module_name;
    nb::object cls = dc.attr("make_dataclass")(name, spec, nb::arg("namespace") = ns, nb::arg("frozen") = frozen);
    // Written again after the class is made, since make_dataclass may set the module itself.
    // Pickle finds a class by its module and qualified name, so both must match the place where it
    // is bound.
    cls.attr("__module__") = module_name;
    cls.attr("__qualname__") = name;
    m.attr(name) = cls;
    return cls;
}

// As the staticmethod decorator: a function put in a class namespace this way is called without
// the instance.
nb::object static_method(nb::handle f) {
    return nb::borrow(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(f);
}

nb::object make_class(nb::module_& m, const char* name, nb::dict ns, const char* doc) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    // Calls type(name, (), ns) as a class statement does, so the namespace must be complete before
    // this line.
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(name, nb::make_tuple(), ns);
    m.attr(name) = cls;
    return cls;
}

// ---------------------------------------------------------------- warnings, logging

void warn_text(nb::handle message, PyObject* category, int stacklevel) {
    // warnings.warn called from native code: with no Python frame of its own
    // in between, stacklevel 1 is the Python line that called in.
    static Lazy warn_fn_cache("warnings", "warn");
    PyObject* warn_fn = warn_fn_cache.ptr();
    // Under a filter that turns warnings into errors this call raises, and the error is thrown on
    // to the caller.
    nb::borrow(warn_fn)(message, nb::borrow(category), stacklevel);
}

void warn(const std::string& msg, PyObject* category, int stacklevel) {
    // PyErr_WarnEx takes a C string and would cut the message at a NUL, so such a message goes
    // through warn_text as a Python str.
    if (msg.find('\0') == std::string::npos) {
        // A nonzero result means that a filter turned the warning into an exception, which is now
        // pending.
        if (PyErr_WarnEx(category, msg.c_str(), stacklevel) != 0) throw nb::python_error();
        return;
    }
    warn_text(checked(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace")), category,
              stacklevel);
}

// Walks outwards from the innermost Python frame to find the line the warning should point at.
// With two pydantic frames, one of velanor._records and then a user's script, the level goes from
// 1 to 4 and the script's line is reported.
void warn_from_caller(const std::string& msg, PyObject* category) {
    // stacklevel 1 is the innermost Python frame; each frame of the record
    // library in between (its BaseModel.__init__, __setattr__ ...) is one more,
    // and so is each of velanor._records (the records' __init__ and
    // model_validate that name unknown fields).
    // No warning while velanor._args validates a record again (the record
    // warned when it was made, and would warn at every calculation).
    int level = 1;
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    // Holds a strong reference to the frame being looked at; it is replaced only after the next
    // frame has been fetched from it.
    nb::object held = frame ? nb::borrow(reinterpret_cast<PyObject*>(frame)) : nb::object();
    while (frame) {
        nb::object globals = checked(PyFrame_GetGlobals(frame));
        PyObject* name = PyDict_GetItemString(globals.ptr(), "__name__");  // borrowed
        const char* text = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        if (!text) PyErr_Clear();
        // a record validated again at a calculation's entry (velanor._args.record) warned when it was made
        if (text && std::string_view(text) == "velanor._args") return;
        // The first eight letters are compared, so submodules such as pydantic.main and the
        // pydantic_core package match too. A frame without a readable module name ends the walk.
        if (!text || (std::string_view(text).substr(0, 8) != "pydantic" && std::string_view(text) != "velanor._records"))
            break;
        ++level;
        PyFrameObject* back = PyFrame_GetBack(frame);  // a new reference, or NULL
        held = back ? nb::steal(reinterpret_cast<PyObject*>(back)) : nb::object();
        frame = back;
    }
    warn(msg, category, level);
}

nb::object get_logger(const char* name, bool null_handler) {
    nb::module_ logging = nb::module_::import_("logging");
    nb::object logger = logging.attr("getLogger")(name);
    // With a NullHandler attached, the logging module does not fall back to printing warnings on
    // stderr when the application has set up no logging.
    if (null_handler) logger.attr("addHandler")(logging.attr("NullHandler")());
    return logger;
}

// ---------------------------------------------------------------- collaborators

nb::object import_attr(const char* module, const char* name) {
    // as `from module import name` does: the module as already loaded when
    // it is, and ImportError (not AttributeError) for a name it lacks
    nb::str module_name(module);
    PyObject* loaded = PyImport_GetModule(module_name.ptr());  // a new reference, or NULL
    if (!loaded && PyErr_Occurred()) throw nb::python_error();
    nb::object mod = loaded ? nb::steal(loaded) : nb::object(nb::module_::import_(module));
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    // An error of another kind, raised while the attribute was computed, is not a missing name and
    // passes through.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // Modules built into the interpreter have no __file__; the message then says "unknown
    // location", as Python's own does.
    PyObject* file = PyObject_GetAttrString(mod.ptr(), "__file__");
    if (!file) PyErr_Clear();
    nb::object path = file ? nb::steal(file) : nb::none();
    nb::object message = nb::str("cannot import name {!r} from {!r} ({})")
                             .attr("format")(nb::str(name), module_name,
                                             path.is_none() ? nb::object(nb::str("unknown location")) : path);
    // The error's name and path describe the module, not the missing name, as the import statement
    // sets them.
    nb::object error = nb::borrow(PyExc_ImportError)(message, nb::arg("name") = module_name, nb::arg("path") = path);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw nb::python_error();
}

// The same as "raise exc_type(message) from cause". The class must accept a message alone, which
// raise_naming makes sure of before it calls this; an empty or None cause is left out.
void raise_from(nb::handle exc_type, nb::handle message, nb::handle cause) {
    nb::object exc = nb::borrow(exc_type)(message);
    if (cause.is_valid() && !cause.is_none())
        PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());  // steals the reference
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw nb::python_error();
}

// Looked up at each call, so a value replaced in the module from Python takes effect at once.
nb::object module_attr(const char* name) { return attr(g_this_module, name); }

// Reads a field as attr does, and puts the argument's name in front when the field is missing:
// "arg: 'dict' object has no attribute 'rate'". Other errors pass through unchanged.
nb::object member(nb::handle obj, const char* name, const char* arg) {
    try {
        return attr(obj, name);
    } catch (nb::python_error& e) {
        nb::object kind = import_attr("velanor._args", "MissingFieldError");
        if (!e.matches(kind)) throw;
        nb::object named = kind(nb::str("{}: {}").attr("format")(nb::str(arg), nb::str(e.value())));
        // The new error does not take over these attributes from the first, so they are set again.
        named.attr("name") = name;
        named.attr("obj") = obj;
        PyException_SetCause(named.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(kind.ptr(), named.ptr());
        throw nb::python_error();
    }
}

nb::object module_global(const char* name) {
    // Gives a borrowed reference and tells an absent name from a failed lookup. Only the module's
    // own dictionary is read, so built-in names are not found here.
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(g_this_module), interned(name).ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    }
    return nb::borrow(v);
}

namespace {

// The attribute names C++ reads by their C text, each decoded once into an
// interned str: a slot per text pointer (the literals of the sources), its
// text compared again at each use, since a pointer to a built string may come
// back holding another name.  With the GIL held; a caller holds its own
// reference to the name it was given.
struct NameSlot {
    const char* text = nullptr;
    PyObject* name = nullptr;     // a strong reference (never released at exit)
    const char* held = nullptr;   // the name's UTF-8 text (Python's own copy, alive as the name is)
    std::size_t size = 0;
};
constexpr int kNameSlotBits = 10;
// 1024 slots with one name each: two texts that fall into the same slot push each other out, which
// costs a new decoding but does not give a wrong name.
NameSlot g_names[1 << kNameSlotBits];

}  // namespace

// Returns the interned str for a C text, from its slot when the same address still holds the same
// text. Needs the GIL, as the table has no lock of its own.
nb::object interned(const char* text) {
    // Fibonacci hashing of the address: literals a few bytes apart land in different slots
    const std::uint64_t at = reinterpret_cast<std::uintptr_t>(text);
    // The top 10 bits of the 64-bit product give a slot from 0 to 1023.
    NameSlot& slot = g_names[(at * 0x9E3779B97F4A7C15ull) >> (64 - kNameSlotBits)];
    // The test for the closing NUL rules out a longer text with the same start: with "data" held,
    // "database" matches on four bytes, but its next one is "b". It is read only after the bytes
    // before it matched, so it lies within the text.
    if (slot.text == text && std::strncmp(slot.held, text, slot.size) == 0 && text[slot.size] == '\0')
        return nb::borrow(slot.name);
    // The new name is made in full before the slot is touched, so a failure leaves the old entry
    // whole.
    nb::object made = checked(PyUnicode_InternFromString(text));
    Py_ssize_t size = 0;
    const char* held = PyUnicode_AsUTF8AndSize(made.ptr(), &size);
    if (!held) throw nb::python_error();
    Py_XDECREF(slot.name);
    slot.text = text;
    // The slot gets a reference of its own, and made keeps the one that is returned.
    slot.name = nb::object(made).release().ptr();
    slot.held = held;
    slot.size = static_cast<std::size_t>(size);
    return made;
}

namespace {
// A capsule stores the pointer to its name without copying the text, so the name must live as long
// as the capsule does.
const char* const kNativeCheckCapsule = "velanor.native_check";
}  // namespace

nb::object native_check_capsule(NativeCheck body) {
    // The capsule carries a function's address, which needs no freeing, hence no destructor.
    return checked(PyCapsule_New(reinterpret_cast<void*>(body), kNativeCheckCapsule, nullptr));
}

// Finds the C++ function behind a Python callable, if its type offers one. Null is the normal
// answer for other callables and leaves no error pending; only a failed lookup throws.
NativeCheck native_check_of(nb::handle fn) {
    // the type's own dictionary only: a subclass (which may call otherwise) is called through Python
    PyObject* own = Py_TYPE(fn.ptr())->tp_dict;
    if (!own) return nullptr;
    PyObject* capsule = PyDict_GetItemWithError(own, interned("_native_check").ptr());  // borrowed
    if (!capsule) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nullptr;
    }
    // Another kind of object, or a capsule of another name, stored under this key is ignored, so
    // its pointer is not read as a function of the wrong type.
    if (!PyCapsule_IsValid(capsule, kNativeCheckCapsule)) return nullptr;
    return reinterpret_cast<NativeCheck>(PyCapsule_GetPointer(capsule, kNativeCheckCapsule));
}

// Reads an attribute through the cached name. An object that lacks it gives MissingFieldError, so
// that a wrong argument is told apart from a fault inside one of its properties.
nb::object attr(nb::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), interned(name).ptr());
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    // The object lacks the field itself (not an AttributeError raised inside a property of it): it is not of
    // the kind the calculation reads, so velanor._args.MissingFieldError, a TypeError and an AttributeError.
    nb::python_error missing;
    nb::object err = nb::borrow(missing.value());
    // An AttributeError may carry the name that was looked for; where it has none, the message has
    // to decide.
    PyObject* err_name = PyObject_GetAttrString(err.ptr(), "name");
    if (!err_name) PyErr_Clear();
    nb::object given = err_name ? nb::steal(err_name) : nb::none();
    const std::string text = str(err);
    const std::string tail = std::string("attribute '") + name + "'";
    // With a name given, it must equal the one asked for; without one, the message must end in it.
    // Asking for rate, "'dict' object has no attribute 'rate'" counts as missing, while an error
    // about 'speed' raised inside a property does not.
    const bool own = given.is_none() ? text.size() >= tail.size() && text.compare(text.size() - tail.size(),
                                                                                   tail.size(), tail) == 0
                                     : PyUnicode_Check(given.ptr()) && str(given) == name;
    if (!own) {
        // The original error goes back unchanged, with its traceback, and is thrown from there.
        missing.restore();
        throw nb::python_error();
    }
    // import_attr does not read through this function, so a failure to find the class cannot lead
    // back here.
    nb::object kind = import_attr("velanor._args", "MissingFieldError");
    nb::object replaced = kind(nb::str(text.data(), text.size()));
    replaced.attr("name") = name;
    replaced.attr("obj") = obj;
    PyException_SetCause(replaced.ptr(), err.release().ptr());
    PyErr_SetObject(kind.ptr(), replaced.ptr());
    throw nb::python_error();
}

}  // namespace velanor::py

