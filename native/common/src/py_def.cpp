/*
 * Binds the arguments of Python calls to parameters declared as a line of Python signature text,
 * and gives bound functions a direct vectorcall entry. read_signature turns the line into a
 * Signature, and bind_array then fills one slot per parameter from positionals, keywords and
 * defaults, raising errors in Python's own wording. install_fast saves a function's vectorcall
 * pointer, records its FastCall in a process-wide table and puts fast_entry in the slot, which
 * looks that record up again at call time. C++ exceptions become Python errors in
 * set_error_of_current, which must run inside a catch handler.
 */
#include "velanor/py_def.hpp"

#include "velanor/errors.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace velanor::py {

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
    // Python's own joining: 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// With two names a and b missing from f, the text is "f() missing 2 required positional arguments:
// 'a' and 'b'".
[[noreturn]] void raise_missing(const Signature& sig, const std::vector<std::string>& names, const char* kind) {
    const std::size_t n = names.size();
    raise_type(sig.qualname + "() missing " + std::to_string(n) + " required " + kind + " argument" +
               (n == 1 ? "" : "s") + ": " + quoted_list(names));
}

// read_signature drops self or cls from params, and given does not count the receiver either, so
// both sides add it back as Python does. A method with two positional parameters, one of them with
// a default, called with three arguments gives "takes from 2 to 3 positional arguments but 4 were
// given".
[[noreturn]] void raise_too_many(const Signature& sig, std::size_t given) {
    const std::size_t self = sig.method ? 1 : 0;
    std::size_t required = 0;
    for (std::size_t i = 0; i < sig.positional; ++i)
        if (!sig.params[i].has_default) ++required;
    const std::size_t most = sig.positional + self, least = required + self;
    const std::string takes = least == most ? std::to_string(most)
                                            : "from " + std::to_string(least) + " to " + std::to_string(most);
    const std::size_t n = given + self;
    // The singular is used only for exactly one; a range such as "from 0 to 1" keeps the plural,
    // as in Python.
    raise_type(sig.qualname + "() takes " + takes + " positional argument" + (most == 1 && least == most ? "" : "s") +
               " but " + std::to_string(n) + (n == 1 ? " was" : " were") + " given");
}

}  // namespace

// Returns params.size() when no parameter has the name, so the result must be checked before it is
// used as an index.
std::size_t Signature::index(const char* want) const {
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].name == want) return i;
    return params.size();
}

void raise_unexpected_keyword(const Signature& sig, nb::handle keyword) {
    std::string accepted;
    for (const Param& p : sig.params) {
        // These kinds cannot be filled by keyword, so they are left out of the accepted names.
        if (p.kind == Param::Kind::PositionalOnly || p.kind == Param::Kind::VarPositional ||
            p.kind == Param::Kind::VarKeyword)
            continue;
        accepted += (accepted.empty() ? "" : ", ") + p.name;
    }
    // the keyword as the caller gave it (a lone surrogate or a NUL kept)
    raise_fmt(PyExc_TypeError, (sig.qualname + "() got an unexpected keyword argument '{}'; accepted: " +
                                (accepted.empty() ? std::string("none") : accepted))
                                   .c_str(),
              keyword);
}

// Gives the parameter a keyword fills, or params.size() for none. The names of *args and **kwargs
// count as none: f(args=1) does not fill *args, but may land in **kwargs.
std::size_t Signature::keyword_index(PyObject* key) const {
    const std::size_t n = params.size();
    // A call's keywords are interned names (as the caller's source wrote them), and so are the
    // parameter names: identity finds them.  A keyword made at run time (f(**{name: v}) with a built
    // name) is compared by text.
    for (std::size_t j = 0; j < n; ++j)
        if (params[j].name_py.ptr() == key) return j == var_positional || j == var_keyword ? n : j;
    // PyUnicode_Compare needs two str objects, so a key of another type stops here as unknown.
    if (!PyUnicode_Check(key)) return n;
    for (std::size_t j = 0; j < n; ++j) {
        if (j == var_positional || j == var_keyword) continue;
        const int cmp = PyUnicode_Compare(key, params[j].name_py.ptr());
        // -1 means both "sorts before" and "failed"; only the error indicator tells them apart.
        if (cmp == -1 && PyErr_Occurred()) throw nb::python_error();
        if (cmp == 0) return j;
    }
    return n;
}

// out must hold params.size() empty slots, because a valid slot is read as already filled. args
// excludes the receiver and, with kwnames, holds the keyword values straight after the given
// positionals. On return every slot is filled; otherwise the call throws.
void Signature::bind_array(PyObject* const* args, std::size_t given, PyObject* kwnames, PyObject* kwargs,
                           nb::object* out) const {
    // Keywords come as the names of a vectorcall (their values after the
    // positional arguments) or as a dict, never both.
    const std::size_t n = params.size();
    // var_positional == n means the line has no *args to take the surplus.
    if (given > positional && var_positional == n) raise_too_many(*this, given);
    for (std::size_t i = 0; i < positional && i < given; ++i) out[i] = nb::borrow(args[i]);
    if (var_positional < n) {
        // With two positional parameters, five arguments leave a tuple of three and one argument
        // leaves an empty tuple. Without the min, given - from would wrap below zero in the second
        // case.
        const std::size_t from = std::min(given, positional);
        nb::object surplus = checked(PyTuple_New(static_cast<Py_ssize_t>(given - from)));
        for (std::size_t i = from; i < given; ++i)
            PyTuple_SET_ITEM(surplus.ptr(), static_cast<Py_ssize_t>(i - from), Py_NewRef(args[i]));
        out[var_positional] = std::move(surplus);
    }
    nb::object rest;  // the **kwargs dict, made only for a line that has one
    if (var_keyword < n) rest = nb::dict();
    const Py_ssize_t n_names = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const bool from_dict = kwargs && PyDict_GET_SIZE(kwargs) > 0;
    if (n_names > 0 || from_dict) {
        // Gathered during the loop and raised after it, so that one error can name them all.
        std::vector<std::string> positional_only_named;
        auto take = [&](PyObject* key, PyObject* value) {
            const std::size_t i = keyword_index(key);
            // With a **kwargs, a positional-only name is free for use as a keyword: for f(a, /,
            // **kw), the call f(1, a=2) gives a = 1 and kw = {'a': 2}.
            if (i < n && params[i].kind == Param::Kind::PositionalOnly) {
                if (rest.is_valid()) checked_status(PyDict_SetItem(rest.ptr(), key, value));
                else positional_only_named.push_back(params[i].name);
                return;
            }
            if (i == n) {
                if (rest.is_valid()) {
                    checked_status(PyDict_SetItem(rest.ptr(), key, value));
                    return;
                }
                raise_unexpected_keyword(*this, key);
            }
            // The slot may have been filled by a positional argument or by an earlier keyword.
            if (out[i].is_valid()) raise_type(qualname + "() got multiple values for argument '" + params[i].name + "'");
            out[i] = nb::borrow(value);
        };
        if (from_dict) {
            PyObject *key = nullptr, *value = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(kwargs, &pos, &key, &value)) take(key, value);
        } else {
            // With two positionals, the value of the first keyword is args[2].
            for (Py_ssize_t j = 0; j < n_names; ++j) take(PyTuple_GET_ITEM(kwnames, j), args[given + j]);
        }
        if (!positional_only_named.empty()) {
            std::string names;
            for (const auto& s : positional_only_named) names += (names.empty() ? "" : ", ") + s;
            raise_type(qualname + "() got some positional-only arguments passed as keyword arguments: '" + names +
                       "'");
        }
    }
    // Stored before the search for missing arguments, so an empty **kwargs is a filled slot there.
    if (rest.is_valid()) out[var_keyword] = rest;
    bool missing_any = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (out[i].is_valid()) continue;
        // The default is one object shared by all calls, as in Python, so a change made to a
        // mutable default stays.
        if (params[i].has_default) out[i] = params[i].default_value;
        else missing_any = true;
    }
    if (!missing_any) return;
    // The names are collected in a second pass, so a call that binds well builds no strings.
    std::vector<std::string> missing, missing_kw;
    for (std::size_t i = 0; i < n; ++i) {
        if (out[i].is_valid()) continue;
        (params[i].kind == Param::Kind::KeywordOnly ? missing_kw : missing).push_back(params[i].name);
    }
    // Missing positionals are reported first, as Python does. If there are none, missing_kw cannot
    // be empty, since missing_any was set.
    if (!missing.empty()) raise_missing(*this, missing, "positional");
    raise_missing(*this, missing_kw, "keyword-only");
}

// args must be a tuple or a null handle, as its size and items are read unchecked; kwargs may be a
// dict, None or a null handle. The items are borrowed from the tuple, which has to live through
// the call.
void Signature::bind_into(nb::handle args, nb::handle kwargs, nb::object* out) const {
    const Py_ssize_t n_args = args.is_valid() ? PyTuple_GET_SIZE(args.ptr()) : 0;
    PyObject* const* items = n_args > 0 ? &PyTuple_GET_ITEM(args.ptr(), 0) : nullptr;
    PyObject* dict = kwargs.is_valid() && !kwargs.is_none() ? kwargs.ptr() : nullptr;
    bind_array(items, static_cast<std::size_t>(n_args), nullptr, dict, out);
}

std::vector<nb::object> Signature::bind(nb::handle args, nb::handle kwargs) const {
    std::vector<nb::object> out(params.size());
    bind_into(args, kwargs, out.data());
    return out;
}

// The parser returns the name and a list of (name, kind, has default, default, annotation) tuples.
// owner may be null; otherwise it is put before the name, as in "Owner.f".
std::shared_ptr<const Signature> read_signature(const char* text, const char* owner) {
    // kept for the life of the process (never released at exit)
    static Lazy parse_cache("velanor._signatures", "parse");
    nb::handle parse = parse_cache.get();
    auto sig = std::make_shared<Signature>();
    sig->text = text;
    nb::tuple got = nb::borrow<nb::tuple>(parse(nb::str(text)));
    sig->name = nb::cast<std::string>(got[0]);
    sig->qualname = owner ? std::string(owner) + "." + sig->name : sig->name;
    nb::list params = nb::borrow<nb::list>(got[1]);
    bool first = true;
    for (nb::handle item : params) {
        nb::tuple t = nb::borrow<nb::tuple>(item);
        Param p;
        p.name = nb::cast<std::string>(t[0]);
        // The parser's kind numbers have to match the values of Param::Kind.
        p.kind = static_cast<Param::Kind>(nb::cast<int>(t[1]));
        p.has_default = nb::cast<bool>(t[2]);
        if (p.has_default) p.default_value = nb::borrow(t[3]);
        p.annotation = nb::cast<std::string>(t[4]);
        p.name_py = nb::borrow(t[0]);
        // PyUnicode_InternInPlace may swap the pointer for the interned string and handles the
        // reference itself, so ownership is released before it and taken back after. keyword_index
        // relies on the interning for its identity test.
        PyObject* interned = p.name_py.release().ptr();
        PyUnicode_InternInPlace(&interned);
        p.name_py = nb::steal(interned);
        // Only the first parameter can be the receiver. It is left out of params, so index 0 is
        // the first argument after it.
        if (first && (p.name == "self" || p.name == "cls")) {
            sig->method = true;
            first = false;
            continue;
        }
        first = false;
        sig->params.push_back(std::move(p));
    }
    // params.size() stands for "not present". For f(a, /, b, *args, c=1, **kw) the loop below
    // finds two positional parameters, var_positional = 2 and var_keyword = 4.
    sig->var_positional = sig->var_keyword = sig->params.size();
    for (std::size_t i = 0; i < sig->params.size(); ++i) {
        const Param::Kind kind = sig->params[i].kind;
        if (kind == Param::Kind::PositionalOnly || kind == Param::Kind::Positional) ++sig->positional;
        if (kind == Param::Kind::VarPositional) sig->var_positional = i;
        if (kind == Param::Kind::VarKeyword) sig->var_keyword = i;
    }
    return sig;
}

namespace detail {

// The receiver is not in params, so n_cpp must not count it.
void check_arity(const Signature& sig, std::size_t n_cpp) {
    if (n_cpp != sig.params.size())
        raise_runtime("binding of " + sig.qualname + ": the line declares " + std::to_string(sig.params.size()) +
                      " parameters, the body takes " + std::to_string(n_cpp));
}

// i is used only when the fit fails, and must then be a valid index into params.
void check_fit(const Signature& sig, std::size_t i, bool fits) {
    if (!fits)
        raise_runtime("binding of " + sig.qualname + ": parameter '" + sig.params[i].name + "' is declared '" +
                      sig.params[i].annotation + "', which its C++ type does not convert");
}

}  // namespace detail

void raise_kind(const Param& p, const char* kind, nb::handle given) {
    raise_type(p.name + " must be a " + kind + ", not " + kind_of(given));
}

// Stricter than Python's truth test: 1, 0 and None are refused. True and False are singletons, so
// identity is enough, and NumPy's scalar is matched under both names it has had.
bool Convert<bool>::from(const nb::object& h, const Param& p) {
    if (h.ptr() == Py_True) return true;
    if (h.ptr() == Py_False) return false;
    if (kind_of(h) == "numpy.bool" || kind_of(h) == "numpy.bool_") return truth(h);
    raise_kind(p, "bool", h);
}

// ---------------------------------------------------------------- direct calls

namespace detail {

namespace {

// The direct entries of this module's declared callables, by function
// object (nanobind's functions live as long as the process): open
// addressing, written at import, read at every call, with the GIL held.
std::vector<std::pair<PyObject*, const FastCall*>> g_fast(64);
// Counts distinct functions; replacing the entry of a known one leaves it unchanged.
std::size_t g_fast_count = 0;

// size must be a power of two for the mask to work, which 64 and its doublings are. Aligned
// pointers share their low bits, so the slot comes from the upper half of the product.
std::size_t fast_slot(PyObject* fn, std::size_t size) {
    return static_cast<std::size_t>((reinterpret_cast<std::uint64_t>(fn) * 0x9E3779B97F4A7C15ull) >> 32) &
           (size - 1);
}

// The table stays at most half full, so a probe always meets an empty slot and ends. At size 64,
// 32 entries fit, and the next insertion doubles it to 128.
void fast_put(PyObject* fn, const FastCall* call) {
    if (2 * (g_fast_count + 1) > g_fast.size()) {
        std::vector<std::pair<PyObject*, const FastCall*>> grown(2 * g_fast.size());
        for (const auto& e : g_fast)
            if (e.first) {
                // The slot depends on the table size, so each entry is placed anew.
                std::size_t i = fast_slot(e.first, grown.size());
                while (grown[i].first) i = (i + 1) & (grown.size() - 1);
                grown[i] = e;
            }
        g_fast.swap(grown);
    }
    std::size_t i = fast_slot(fn, g_fast.size());
    while (g_fast[i].first && g_fast[i].first != fn) i = (i + 1) & (g_fast.size() - 1);
    if (!g_fast[i].first) ++g_fast_count;
    g_fast[i] = {fn, call};
}

// Entries are never removed, so the first empty slot proves that fn is absent.
const FastCall* fast_get(PyObject* fn) {
    std::size_t i = fast_slot(fn, g_fast.size());
    while (g_fast[i].first) {
        if (g_fast[i].first == fn) return g_fast[i].second;
        i = (i + 1) & (g_fast.size() - 1);
    }
    return nullptr;
}

// Returns the address of the pointer inside the object, so that install_fast can replace it. An
// offset of zero or less means the type has no such slot.
vectorcallfunc* vectorcall_of(PyObject* fn) {
    const Py_ssize_t offset = Py_TYPE(fn)->tp_vectorcall_offset;
    if (offset <= 0) return nullptr;
    return reinterpret_cast<vectorcallfunc*>(reinterpret_cast<char*>(fn) + offset);
}

// The lookup is not tested for null because install_fast makes the table entry before it sets the
// slot. The body gets the raw nargsf besides the count, since it also carries the offset flag.
// Being noexcept, this ends the process if a C++ exception leaves the body.
PyObject* fast_entry(PyObject* fn, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    const FastCall* call = fast_get(fn);
    return call->body(*call, fn, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), nargsf, kwnames);
}

}  // namespace

// Only the pointer to call is kept, so it must live as long as the function. fn should not have a
// direct entry yet, because original takes whatever the slot holds.
void install_fast(nb::handle fn, const FastCall* call) {
    PyObject* f = fn.ptr();
    vectorcallfunc* slot = vectorcall_of(f);
    // only a function object that Python calls through its vectorcall slot
    // (nanobind's own) takes a direct entry; anything else keeps its dispatch
    if (!slot || !*slot || !PyType_HasFeature(Py_TYPE(f), Py_TPFLAGS_HAVE_VECTORCALL)) return;
    // Saved before the slot is overwritten, which is the last moment the function's own dispatch
    // can be read from it.
    const_cast<FastCall*>(call)->original = *slot;
    fast_put(f, call);
    *slot = reinterpret_cast<vectorcallfunc>(&fast_entry);
}

namespace {

// The Python kind of a standard exception, as nanobind's default translator
// gives it.
PyObject* standard_kind(const std::exception& e) {
    // None of the tested types derives from another, so their order is free. Others, such as a
    // plain std::runtime_error, end as RuntimeError.
    if (dynamic_cast<const std::bad_alloc*>(&e)) return PyExc_MemoryError;
    if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
    if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
    if (dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
        dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
        return PyExc_ValueError;
    return PyExc_RuntimeError;
}

}  // namespace

void set_error_of_current() noexcept {
    // As nanobind's dispatch translates an exception that leaves a bound
    // function: its built-in kinds, a Python error as it is, then the
    // translators (velanor's error kinds, the standard exceptions).
    try {
        // Rethrows the exception being handled to sort it by type; with none active, this would
        // terminate the process. The handler for nanobind's builtin_exception must stay ahead of
        // the std::exception one, which would catch it too.
        throw;
    } catch (nb::builtin_exception& e) {
        // Kinds without a case below keep RuntimeError.
        PyObject* kind = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: kind = PyExc_StopIteration; break;
            case nb::exception_type::index_error: kind = PyExc_IndexError; break;
            case nb::exception_type::key_error: kind = PyExc_KeyError; break;
            case nb::exception_type::value_error: kind = PyExc_ValueError; break;
            case nb::exception_type::type_error: kind = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: kind = PyExc_BufferError; break;
            case nb::exception_type::import_error: kind = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: kind = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(kind, e.what());
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const velanor::Error&) {
        set_error_of(std::current_exception());
    } catch (const std::exception& e) {
        PyErr_SetString(standard_kind(e), e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "a bound function raised an exception that could not be translated");
    }
}

}  // namespace detail

void install_signatures() {
    // nanobind's function types are immutable to Python code; the property
    // that inspect.signature reads is put in their dictionaries once (the
    // types are shared by every module of the process).
    static bool done = false;
    if (done) return;
    done = true;
    nb::object getter = import_attr("velanor._signatures", "signature_of");
    // A property computes the signature from the function it is read on, so one object serves
    // every callable.
    nb::object prop = import_attr("builtins", "property")(getter);
    // the three kinds of nanobind callable: function, method, bound method
    nb::object function = nb::cpp_function([] {});
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    // Any object will do as the instance, since only the type of the result is wanted.
    nb::object bound = checked(Py_TYPE(method.ptr())->tp_descr_get(method.ptr(), function.ptr(), nullptr));
    PyTypeObject* types[3] = {Py_TYPE(function.ptr()), Py_TYPE(method.ptr()), Py_TYPE(bound.ptr())};
    for (PyTypeObject* t : types) {
        if (!t) continue;
        PyObject* d = t->tp_dict;
        // Another module of the process may have put it there already; the first one stays.
        if (PyDict_GetItemString(d, "__signature__")) continue;
        checked_status(PyDict_SetItemString(d, "__signature__", prop.ptr()));
        // Writing to tp_dict directly bypasses the type's attribute cache, which has to be told or
        // lookups could miss the new entry.
        PyType_Modified(t);
    }
}

}  // namespace velanor::py
