// Binding a callable from one declaration: its signature line.
//
// Each public callable declares its parameters once, as the line its stub
// shows:
//
//     py::def(m, "def gas_conductance(pressure: float, gap_distance: float, "
//                "gas: str = 'N2', accommodation: float = 0.9) -> float",
//             &gas_conductance, "Conductance in W/(m²·K) ...");
//
// That line is read once at import (velanor._signatures.parse) and gives:
//  - the names, kinds (positional, keyword-only, *args, **kwargs) and
//    defaults the arguments of every call are bound by, with Python's own
//    refusals; an unknown keyword names itself and the accepted ones;
//  - the signature nanobind shows in help(), __nb_signature__ and the stubs,
//    and that inspect.signature reads;
//  - the conversion of each argument, by the C++ type of the body's
//    parameter: double (a "float": any real number, a TypeError naming the
//    argument otherwise), std::optional<double> ("float | None"), long long
//    and int (an "int" that truncates a float; int holds a count of 32 bits),
//    std::vector<double> (a sequence of floats), std::string (a "str"), and
//    nb::handle / nb::object (passed as given, for a body that converts in
//    its own order).  Arguments convert in parameter order before the body
//    runs.  A C++ type that disagrees with the declared annotation stops the
//    import, so the two cannot drift apart.
//
// A method's line starts with `self` (a class method's with `cls`), which the body takes as its first
// parameter (the bound C++ object, or nb::handle); an `__init__` body takes
// the uninitialised object (T*) and constructs it in place.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "velanor/py.hpp"

namespace velanor::py {

namespace nb = nanobind;

// One declared parameter.
struct Param {
    enum class Kind { PositionalOnly, Positional, VarPositional, KeywordOnly, VarKeyword };
    std::string name;
    nb::object name_py;  // the name as an interned str (a call's keywords are matched by identity first)
    Kind kind = Kind::Positional;
    bool has_default = false;
    nb::object default_value;  // made once, from the declared literal
    std::string annotation;    // as declared ("float", "str | None", ...)
};

// The parameters of one callable, read from its line.
struct Signature {
    std::string name;      // the callable's name
    std::string qualname;  // as Python's messages show it ("VialCaloricModel.gas_conductance")
    std::string text;      // the declared line, as nanobind shows it
    bool method = false;   // the line starts with self
    std::vector<Param> params;  // after self
    std::size_t positional = 0;  // parameters that can be given by position (no *args)
    std::size_t var_positional = 0, var_keyword = 0;  // the *args and **kwargs parameters (params.size(): none)

    // The index of a parameter by name (params.size() when none).
    std::size_t index(const char* name) const;
    // The bound arguments of one call: one handle per parameter (its default
    // where the caller left it out); a *args parameter gets the surplus
    // positional tuple, a **kwargs one the dict of the other keywords.
    // `args` holds the positional arguments after self.  A call Python would
    // refuse raises Python's TypeError, an unknown keyword with the list of
    // accepted ones.  bind_into writes out[0 .. params.size()).
    void bind_into(nb::handle args, nb::handle kwargs, nb::object* out) const;
    std::vector<nb::object> bind(nb::handle args, nb::handle kwargs) const;
    // The same from a vectorcall: `given` positional arguments args[0 ..
    // given), then the values of the keywords named by the tuple kwnames (or
    // the keywords of the dict kwargs).
    void bind_array(PyObject* const* args, std::size_t given, PyObject* kwnames, PyObject* kwargs,
                    nb::object* out) const;

private:
    // The parameter a keyword names, by identity of the interned name and
    // then by text (params.size() when none; *args and **kwargs take no keyword).
    std::size_t keyword_index(PyObject* key) const;
};

// Reads a declared line; `owner` (a class name, or nullptr) prefixes the
// qualified name of a method.  A malformed line raises at import.
std::shared_ptr<const Signature> read_signature(const char* text, const char* owner = nullptr);

// The refusal of an unknown keyword, as Python words it, with the accepted
// ones: "<qualname>() got an unexpected keyword argument 'x'; accepted: a, b".
[[noreturn]] void raise_unexpected_keyword(const Signature& sig, nb::handle keyword);

// Installs inspect.signature support for every native callable (called once
// per module at import).
void install_signatures();

// ---------------------------------------------------------------- conversion by C++ type

template <class T, class = void>
struct Convert;  // no conversion for this type: a compile error names it

template <>
struct Convert<nb::handle> {
    static bool fits(const std::string&) { return true; }
    static nb::handle from(const nb::object& h, const Param&) { return h; }
};
template <>
struct Convert<nb::object> {
    static bool fits(const std::string&) { return true; }
    static nb::object from(const nb::object& h, const Param&) { return h; }
};
template <>
struct Convert<double> {
    static bool fits(const std::string& a) { return a == "float"; }
    static double from(const nb::object& h, const Param& p) { return to_float(h, p.name.c_str()); }
};
template <>
struct Convert<std::optional<double>> {
    static bool fits(const std::string& a) { return a == "float | None" || a == "typing.Optional[float]"; }
    static std::optional<double> from(const nb::object& h, const Param& p) {
        return to_opt_float(h, p.name.c_str());
    }
};
template <>
struct Convert<long long> {
    static bool fits(const std::string& a) { return a == "int"; }
    static long long from(const nb::object& h, const Param& p) { return to_int(h, p.name.c_str()); }
};
template <>
struct Convert<int> {
    static bool fits(const std::string& a) { return a == "int"; }
    static int from(const nb::object& h, const Param& p) { return to_int32(h, p.name.c_str()); }
};
template <>
struct Convert<std::vector<double>> {
    static bool fits(const std::string& a) {
        return a == "collections.abc.Sequence[float]" || a == "numpy.typing.ArrayLike" ||
               a == "collections.abc.Sequence[float] | numpy.ndarray";
    }
    static std::vector<double> from(const nb::object& h, const Param& p) {
        return to_float_list(h, p.name.c_str());
    }
};
template <>
struct Convert<std::string> {
    static bool fits(const std::string& a) { return a == "str"; }
    static std::string from(const nb::object& h, const Param& p) { return text(h, p.name.c_str()); }
};
template <>
struct Convert<nb::args> {
    static bool fits(const std::string&) { return true; }
    static nb::args from(const nb::object& h, const Param&) { return nb::borrow<nb::args>(h); }
};
template <>
struct Convert<nb::kwargs> {
    static bool fits(const std::string&) { return true; }
    static nb::kwargs from(const nb::object& h, const Param&) { return nb::borrow<nb::kwargs>(h); }
};
// A Python container of one exact kind (a subclass passes), as nanobind's own
// casters take it; anything else is a TypeError naming the argument.
[[noreturn]] void raise_kind(const Param& p, const char* kind, nb::handle given);
template <class T, int (*Check)(PyObject*), const char* (*Kind)()>
struct ConvertKind {
    static bool fits(const std::string&) { return true; }
    static T from(const nb::object& h, const Param& p) {
        if (!Check(h.ptr())) raise_kind(p, Kind(), h);
        return nb::borrow<T>(h);
    }
};
inline int is_dict(PyObject* o) { return PyDict_Check(o); }
inline int is_tuple(PyObject* o) { return PyTuple_Check(o); }
inline int is_list(PyObject* o) { return PyList_Check(o); }
inline const char* dict_kind() { return "dict"; }
inline const char* tuple_kind() { return "tuple"; }
inline const char* list_kind() { return "list"; }
template <>
struct Convert<nb::dict> : ConvertKind<nb::dict, is_dict, dict_kind> {};
template <>
struct Convert<nb::tuple> : ConvertKind<nb::tuple, is_tuple, tuple_kind> {};
template <>
struct Convert<nb::list> : ConvertKind<nb::list, is_list, list_kind> {};
// A "bool": True or False (numpy's bool too), as nanobind's caster takes it.
template <>
struct Convert<bool> {
    static bool fits(const std::string& a) { return a == "bool"; }
    static bool from(const nb::object& h, const Param& p);
};

namespace detail {

template <class T>
using bare = std::remove_cvref_t<T>;

// The parameter types of a function pointer or a lambda.
template <class F>
struct traits : traits<decltype(&F::operator())> {};
template <class R, class... A>
struct traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <class R, class C, class... A>
struct traits<R (C::*)(A...) const> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <class R, class C, class... A>
struct traits<R (C::*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};

// The body's declared parameters against the line: same count, and each
// C++ type fits its annotation.
void check_arity(const Signature& sig, std::size_t n_cpp);
void check_fit(const Signature& sig, std::size_t i, bool fits);

template <class Args, std::size_t Offset, std::size_t... I>
void check_types(const Signature& sig, std::index_sequence<I...>) {
    check_arity(sig, sizeof...(I));
    (check_fit(sig, I,
               Convert<bare<std::tuple_element_t<I + Offset, Args>>>::fits(sig.params[I].annotation)),
     ...);
}

// The body called with the converted arguments (self first when given);
// braced initialisation converts them in parameter order.
template <class F, class Args, std::size_t Offset, class... Self, std::size_t... I>
decltype(auto) call(const F& f, const Signature& sig, const nb::object* bound, std::index_sequence<I...>,
                    Self&&... self) {
    using Tup = std::tuple<Self&&..., bare<std::tuple_element_t<I + Offset, Args>>...>;
    Tup converted{std::forward<Self>(self)...,
                  Convert<bare<std::tuple_element_t<I + Offset, Args>>>::from(bound[I], sig.params[I])...};
    return std::apply(f, std::move(converted));
}

}  // namespace detail

// ---------------------------------------------------------------- direct calls
//
// A declared callable is registered with nanobind as (args, kwargs), which
// gives it nanobind's function object: its signature in help() and the
// stubs, its docstring, its place in a class.  A call does not go through
// nanobind's dispatch, though, which would first pack the arguments into a
// tuple and a dict: the function object's vectorcall slot is pointed at a
// direct entry that binds the caller's arguments where they stand, by the
// same rules (Signature::bind_array), then converts and calls the body.  A
// method whose self is a bound C++ object, and an __init__ that constructs
// one, keep nanobind's dispatch.
namespace detail {

struct FastCall;
using FastBody = PyObject* (*)(const FastCall& call, PyObject* fn, PyObject* const* args, std::size_t nargs,
                               std::size_t nargsf, PyObject* kwnames) noexcept;
struct FastCall {
    FastBody body = nullptr;
    std::shared_ptr<const Signature> sig;
    const void* f = nullptr;             // the body's callable (kept for the life of the process)
    vectorcallfunc original = nullptr;  // nanobind's own entry
};

// Points the vectorcall slot of the function object `fn` at the direct entry
// of `call` (kept for the life of the process).
void install_fast(nb::handle fn, const FastCall* call);
// Sets the Python error of the C++ exception being handled, as nanobind's
// dispatch translates it.
void set_error_of_current() noexcept;

template <class R>
PyObject* to_python(R&& result) {
    if constexpr (std::is_same_v<bare<R>, nb::handle>) return Py_XNewRef(result.ptr());
    else if constexpr (std::is_base_of_v<nb::handle, bare<R>>) return nb::object(std::forward<R>(result)).release().ptr();
    else return nb::cast(std::forward<R>(result), nb::rv_policy::automatic).release().ptr();
}

template <class Self>
Self self_of(PyObject* self) {
    if constexpr (std::is_same_v<bare<Self>, nb::object>) return nb::borrow(self);
    else return nb::handle(self);
}

template <class F, class Args, std::size_t Offset, class... Self>
PyObject* run_fast(const FastCall& call, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
                   Self&&... self) {
    constexpr std::size_t n = std::tuple_size_v<Args> - Offset;
    std::array<nb::object, n> bound;
    call.sig->bind_array(args, nargs, kwnames, nullptr, bound.data());
    const F& f = *static_cast<const F*>(call.f);
    using Ret = decltype(detail::call<F, Args, Offset>(f, *call.sig, bound.data(), std::make_index_sequence<n>(),
                                                       std::forward<Self>(self)...));
    if constexpr (std::is_void_v<Ret>) {
        detail::call<F, Args, Offset>(f, *call.sig, bound.data(), std::make_index_sequence<n>(),
                                      std::forward<Self>(self)...);
        return Py_NewRef(Py_None);
    } else {
        return to_python(detail::call<F, Args, Offset>(f, *call.sig, bound.data(), std::make_index_sequence<n>(),
                                                       std::forward<Self>(self)...));
    }
}

template <class F>
PyObject* fast_free(const FastCall& call, PyObject*, PyObject* const* args, std::size_t nargs, std::size_t,
                    PyObject* kwnames) noexcept {
    using Args = typename traits<std::decay_t<F>>::args;
    try {
        Call guard;
        return run_fast<F, Args, 0>(call, args, nargs, kwnames);
    } catch (...) {
        set_error_of_current();
        return nullptr;
    }
}

// A method whose self is taken as a Python object: self is the first
// argument (a call without one goes to nanobind's entry, which refuses it).
template <class F>
PyObject* fast_method(const FastCall& call, PyObject* fn, PyObject* const* args, std::size_t nargs,
                      std::size_t nargsf, PyObject* kwnames) noexcept {
    if (nargs == 0) return call.original(fn, args, nargsf, kwnames);
    using Args = typename traits<std::decay_t<F>>::args;
    using Self = std::tuple_element_t<0, Args>;
    try {
        Call guard;
        return run_fast<F, Args, 1>(call, args + 1, nargs - 1, kwnames, self_of<Self>(args[0]));
    } catch (...) {
        set_error_of_current();
        return nullptr;
    }
}

// A method body takes self as a Python object (nb::handle or nb::object).
template <class F>
constexpr bool self_is_object() {
    using Args = typename traits<std::decay_t<F>>::args;
    if constexpr (std::tuple_size_v<Args> == 0) {
        return false;
    } else {
        using Self = bare<std::tuple_element_t<0, Args>>;
        return std::is_same_v<Self, nb::handle> || std::is_same_v<Self, nb::object>;
    }
}

template <class F>
const FastCall* make_fast(std::shared_ptr<const Signature> sig, const F& f, FastBody body) {
    auto* call = new FastCall();  // kept for the life of the process, as the function object is
    call->body = body;
    call->sig = std::move(sig);
    call->f = new F(f);
    return call;
}
template <class F>
const FastCall* make_fast_free(std::shared_ptr<const Signature> sig, const F& f) {
    return make_fast(std::move(sig), f, &fast_free<F>);
}
// nullptr for a method whose self is a bound C++ object (nanobind's dispatch casts it).
template <class F>
const FastCall* make_fast_method(std::shared_ptr<const Signature> sig, const F& f) {
    if constexpr (self_is_object<F>()) return make_fast(std::move(sig), f, &fast_method<F>);
    else return nullptr;
}

}  // namespace detail

// The wrapper of a free function (or a static method): (args, kwargs).
template <class F>
auto free_wrapper(std::shared_ptr<const Signature> sig, F f) {
    using T = detail::traits<std::decay_t<F>>;
    using Args = typename T::args;
    constexpr std::size_t n = std::tuple_size_v<Args>;
    detail::check_types<Args, 0>(*sig, std::make_index_sequence<n>());
    return [sig = std::move(sig), f = std::move(f)](nb::args args, nb::kwargs kwargs) -> typename T::ret {
        std::array<nb::object, n> bound;  // on the stack: a call allocates nothing of its own
        sig->bind_into(args, kwargs, bound.data());
        return detail::call<F, Args, 0>(f, *sig, bound.data(), std::make_index_sequence<n>());
    };
}

// The wrapper of a method whose body takes self first (as Self).
template <class F>
auto method_wrapper(std::shared_ptr<const Signature> sig, F f) {
    using T = detail::traits<std::decay_t<F>>;
    using Args = typename T::args;
    using Self = std::tuple_element_t<0, Args>;
    constexpr std::size_t n = std::tuple_size_v<Args> - 1;
    detail::check_types<Args, 1>(*sig, std::make_index_sequence<n>());
    return [sig = std::move(sig), f = std::move(f)](Self self, nb::args args, nb::kwargs kwargs) -> typename T::ret {
        std::array<nb::object, n> bound;
        sig->bind_into(args, kwargs, bound.data());
        return detail::call<F, Args, 1>(f, *sig, bound.data(), std::make_index_sequence<n>(),
                                        std::forward<Self>(self));
    };
}

// A line read for one registration: its parameters, and the name and
// signature text nanobind is given (kept alive by the caller's statement).
struct Declared {
    std::shared_ptr<const Signature> sig;
    std::string name, text;
    Declared(const char* line, const char* owner)
        : sig(read_signature(line, owner)), name(sig->name), text(sig->text) {}
    template <class C>
    Declared(const char* line, C& cls) : Declared(line, nb::cast<std::string>(cls.attr("__name__")).c_str()) {}
};

// m.def for a module function declared by its line.
template <class F, class... Extra>
void def(nb::module_& m, const char* line, F&& f, const Extra&... extra) {
    const Declared d(line, nullptr);
    const detail::FastCall* fast = detail::make_fast_free<std::decay_t<F>>(d.sig, f);
    m.def(d.name.c_str(), free_wrapper(d.sig, std::forward<F>(f)), nb::sig(d.text.c_str()), guarded(), extra...);
    detail::install_fast(m.attr(d.name.c_str()), fast);
}

// A static method of a bound class, declared by its line.
template <class C, class F, class... Extra>
void def_static(C& cls, const char* line, F&& f, const Extra&... extra) {
    const Declared d(line, cls);
    const detail::FastCall* fast = detail::make_fast_free<std::decay_t<F>>(d.sig, f);
    cls.def_static(d.name.c_str(), free_wrapper(d.sig, std::forward<F>(f)), nb::sig(d.text.c_str()), guarded(),
                   extra...);
    detail::install_fast(cls.attr(d.name.c_str()), fast);
}

// A method of a bound class (self first), declared by its line.
template <class C, class F, class... Extra>
void def_method(C& cls, const char* line, F&& f, const Extra&... extra) {
    const Declared d(line, cls);
    const detail::FastCall* fast = detail::make_fast_method<std::decay_t<F>>(d.sig, f);
    cls.def(d.name.c_str(), method_wrapper(d.sig, std::forward<F>(f)), nb::sig(d.text.c_str()), guarded(), extra...);
    if (fast) detail::install_fast(cls.attr(d.name.c_str()), fast);
}

// A method of a class made with make_class or make_record (py::method),
// declared by its line; `owner` is the class name for messages.
template <class F, class... Extra>
nb::object declared_method(const char* owner, const char* line, F&& f, const Extra&... extra) {
    const Declared d(line, owner);
    const detail::FastCall* fast = detail::make_fast_method<std::decay_t<F>>(d.sig, f);
    nb::object fn = method(d.name.c_str(), method_wrapper(d.sig, std::forward<F>(f)), nb::sig(d.text.c_str()), extra...);
    if (fast) detail::install_fast(fn, fast);
    return fn;
}

// A function object declared by its line (a static method of a class made
// with make_class: give it to py::static_method); `owner` names the class.
template <class F, class... Extra>
nb::object declared_function(const char* owner, const char* line, F&& f, const Extra&... extra) {
    const Declared d(line, owner);
    const detail::FastCall* fast = detail::make_fast_free<std::decay_t<F>>(d.sig, f);
    nb::object fn = nb::cpp_function(free_wrapper(d.sig, std::forward<F>(f)), nb::name(d.name.c_str()),
                                     nb::sig(d.text.c_str()), guarded(), extra...);
    detail::install_fast(fn, fast);
    return fn;
}

}  // namespace velanor::py
