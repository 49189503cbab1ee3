// velanor._inputs: the input checks every part of the package shares, opened
// to Python: the plausibility bounds of physical quantities (one table, in
// native/common, that the native modules apply to their keyword arguments)
// and the matching of names from fixed lists.  The pydantic records use the
// private validators below (native, so that validation runs no Python code);
// Python modules and tests use check, bounds, match and closest.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "velanor/names.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace plausible = velanor::plausible;
namespace names = velanor::names;

namespace {

const plausible::Quantity& row(nb::handle q) {
    // the key's UTF-8 text as Python holds it (no copy); a str that cannot be
    // written as UTF-8 is refused by py::text, naming the argument
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(q.ptr()) ? PyUnicode_AsUTF8AndSize(q.ptr(), &size) : nullptr;
    if (!text) {
        PyErr_Clear();
        py::text(q, "quantity");
    }
    const std::string_view key(text, static_cast<std::size_t>(size));
    if (const plausible::Quantity* r = plausible::find(key)) return *r;
    py::raise(PyExc_KeyError, "no plausibility bounds for the quantity '" + std::string(key) + "'");
}

nb::object check(nb::handle q, nb::handle field, nb::handle value) {
    const plausible::Quantity& r = row(q);
    if (value.is_none()) return nb::none();
    plausible::check(r.key, py::text(field, "field"), py::to_float(value, "value"));
    return nb::borrow(value);
}

nb::object number_or_none(double v) { return std::isnan(v) ? nb::none() : nb::object(nb::float_(v)); }
nb::object text_or_none(const char* s) { return s ? nb::object(nb::str(s)) : nb::none(); }

nb::list bounds() {
    nb::list out;
    for (const plausible::Quantity& r : plausible::table()) {
        nb::dict d;
        d["quantity"] = r.key;
        d["unit"] = r.unit;
        d["what"] = r.what;
        d["refuse_below"] = number_or_none(r.refuse_below);
        d["warn_below"] = number_or_none(r.warn_below);
        d["warn_above"] = number_or_none(r.warn_above);
        d["refuse_above"] = number_or_none(r.refuse_above);
        d["reason_below"] = text_or_none(r.reason_below);
        d["reason_above"] = text_or_none(r.reason_above);
        d["slip_below"] = text_or_none(r.slip_below);
        d["slip_above"] = text_or_none(r.slip_above);
        out.append(d);
    }
    return out;
}

std::string field_of(nb::handle info) { return py::text(py::attr(info, "field_name"), "field_name"); }

// Record validator: the field's value in the quantity (None passes).
nb::object record_field(nb::handle q, nb::handle value, nb::handle info) {
    const plausible::Quantity& r = row(q);
    if (value.is_none()) return nb::borrow(value);
    plausible::check(r.key, field_of(info), py::to_float(value, "value"));
    return nb::borrow(value);
}

// Record validator of a list of pairs (a set-point profile, a bin list): the
// first and second item of each pair in their quantities (None: not checked),
// named as field[i][0] and field[i][1].
nb::object record_pairs(nb::handle first, nb::handle second, nb::handle value, nb::handle info) {
    if (value.is_none()) return nb::borrow(value);
    const std::string field = field_of(info);
    const nb::handle quantities[2] = {first, second};
    for (int k = 0; k < 2; ++k) {
        if (quantities[k].is_none()) continue;
        const plausible::Quantity& r = row(quantities[k]);
        const Py_ssize_t n = py::length(value);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double v = py::to_float(py::item(py::item(value, i), k), "value");
            plausible::check(r.key, field + "[" + std::to_string(i) + "][" + std::to_string(k) + "]", v);
        }
    }
    return nb::borrow(value);
}

// The known names of a source: an iterable of str (a map gives its keys), or
// "module:attribute" read at each call (a map there gives its keys, and with
// ":items" its keys and then its values).
std::vector<std::string> known_names(nb::handle source) {
    if (!PyUnicode_Check(source.ptr())) return names::strings(source);
    const std::string text = py::text(source, "known");
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) py::raise_value("known as text is 'module:attribute', not '" + text + "'");
    std::string attr = text.substr(colon + 1);
    bool items = false;
    if (const std::size_t more = attr.find(':'); more != std::string::npos) {
        items = attr.substr(more + 1) == "items";
        attr = attr.substr(0, more);
    }
    nb::object known;
    try {
        known = py::import_attr(text.substr(0, colon).c_str(), attr.c_str());
    } catch (nb::python_error& e) {
        // a source that names no module or attribute is a value of known that cannot be meant
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        nb::object why = nb::str(e.value());
        py::raise_fmt(PyExc_ValueError, "known = {!r} names no module attribute: {}", source, why);
    }
    std::vector<std::string> out = names::strings(known);
    if (items)
        for (const std::string& v : names::strings(py::attr(known, "values")()))
            if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    return out;
}

names::Unknown unknown_kind(nb::handle unknown) {
    const std::string u = py::text(unknown, "unknown");
    if (u == "refuse") return names::Unknown::Refuse;
    if (u == "warn") return names::Unknown::Warn;
    py::raise_value("unknown must be 'refuse' or 'warn', not '" + u + "'");
}

nb::object match(nb::handle name, nb::handle known, nb::handle field, nb::handle what, nb::handle unknown,
                 nb::handle consequence) {
    return names::match(name, known_names(known), py::text(field, "field"), py::text(what, "what"),
                        unknown_kind(unknown), py::text(consequence, "consequence"));
}

nb::str closest(nb::handle name, nb::handle known) {
    const std::vector<std::string> k = known_names(known);
    if (k.empty()) py::raise_value("closest() needs at least one known name");
    const std::string& best = k[names::closest(py::text(name, "name"), k)];
    return nb::str(best.c_str(), best.size());
}

// Record validator of a name from a fixed list: its known spelling, or the
// refusal or warning of names::match.  None passes; so does the empty text
// when blank_ok is true (a field where '' means "not given").
nb::object record_name(nb::handle source, nb::handle what, nb::handle unknown, nb::handle consequence,
                       nb::handle blank_ok, nb::handle value, nb::handle info) {
    if (value.is_none()) return nb::borrow(value);
    if (py::truth(blank_ok) && PyUnicode_Check(value.ptr()) && nb::len(value) == 0) return nb::borrow(value);
    return names::match(value, known_names(source), field_of(info), py::text(what, "what"), unknown_kind(unknown),
                        py::text(consequence, "consequence"));
}

}  // namespace

VELANOR_NATIVE_MODULE(_inputs, m) {
    py::init_module(m);
    m.doc() =
        "Input checks shared by the package: plausibility bounds of physical quantities (a value that can\n"
        "only be a unit slip is refused, an unusual one warned about) and names matched from fixed lists\n"
        "without regard to case, blanks, hyphens and underscores.";
    py::def(m,
            "def check(quantity: str, field: str, value: float | None) -> float | None",
            &check,
            "The value, after its plausibility check as the quantity's bounds (bounds()) hold it:\n"
            "ValueError naming the field, the value, the unit, the bound, its reason and the likely\n"
            "unit slip when it lies beyond a refusal bound; a UserWarning saying the same beyond a\n"
            "warning bound.  None and NaN pass.  KeyError for an unknown quantity.");
    py::def(m,
            "def bounds() -> list[dict[str, typing.Any]]",
            &bounds,
            "The plausibility table, a new list of maps, one per quantity: 'quantity', 'unit', 'what',\n"
            "'refuse_below', 'warn_below', 'warn_above', 'refuse_above' (in the unit; None: open),\n"
            "'reason_below', 'reason_above' (the physics behind the bounds) and 'slip_below',\n"
            "'slip_above' (the likely unit slip, or None).");
    py::def(m,
            "def match(name: str, known: collections.abc.Iterable[str] | str, *, field: str = 'name', "
            "what: str = 'name', unknown: str = 'refuse', consequence: str = '') -> str",
            &match,
            "The known spelling of name: the entry of known that it matches without regard to case,\n"
            "blanks, hyphens and underscores.  A name that matches none is a ValueError (unknown\n"
            "'refuse') or a UserWarning (unknown 'warn', the name then returned as given) naming the\n"
            "field, the name, the known names, the closest one and the consequence.  known: names, a\n"
            "map (its keys), or 'module:attribute' read at each call.");
    py::def(m,
            "def closest(name: str, known: collections.abc.Iterable[str] | str) -> str",
            &closest,
            "The known name nearest to name (fewest single-character edits, compared without regard\n"
            "to case, blanks, hyphens and underscores; a tie goes to the earlier one).");
    py::def(m,
            "def _record_field(quantity: str, value: float | None, info: pydantic_core.core_schema."
            "ValidationInfo) -> float | None",
            &record_field,
            "Record validator: check() of the field pydantic validates (info.field_name).");
    py::def(m,
            "def _record_pairs(first: str | None, second: str | None, value: list[tuple[float, float]] | None, "
            "info: pydantic_core.core_schema.ValidationInfo) -> list[tuple[float, float]] | None",
            &record_pairs,
            "Record validator of a list of pairs: item 0 of every pair in the quantity first, item 1\n"
            "in second (None: not checked), each named field[i][k].");
    py::def(m,
            "def _record_name(source: collections.abc.Iterable[str] | str, what: str, unknown: str, "
            "consequence: str, blank_ok: bool, value: str | None, info: pydantic_core.core_schema."
            "ValidationInfo) -> str | None",
            &record_name,
            "Record validator of a name from a fixed list: match() of the field's value.");
}
