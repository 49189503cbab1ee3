// velanor.suites.pharma.lyophilization.reference: the excipient reference
// table.
//
// The packaged excipient_properties.csv holds one row per excipient or
// formulation (critical temperatures and calibration start values).  Each
// load reads and parses the whole file anew (no cache) into a map from the
// normalised name to an immutable ExcipientEntry; lookups take a forgiving
// name.  The text work (CSV dialect, Unicode stripping and case mapping,
// number parsing) is Python's own, so the rules are exactly the host's.
#include <nanobind/nanobind.h>

#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

constexpr std::array<const char*, 4> kTiers = {"L1", "L2", "L3", "L4"};
constexpr std::array<const char*, 6> kNumberColumns = {"Tg_prime_C",       "collapse_T_C", "eutectic_T_C",
                                                       "kv_initial_W_m2K", "rp_initial_m", "rp_powerlaw_n"};

// Module objects made once at import.
PyObject* g_entry = nullptr;        // ExcipientEntry
PyObject* g_default_csv = nullptr;  // _DEFAULT_CSV
PyObject* g_valid_tiers = nullptr;  // _VALID_TIERS
// A trailing concentration tag ("_5pct", "_5_%", "_10_percent") of a
// normalised name, matched on the name read backwards: the longest tag that
// leaves a name, found in time linear in the name's length (written forwards,
// with a lazy name before the tag, the match takes time quadratic in a run of
// digits: seconds for a name of some thousand digits).  Group 1 is the name,
// backwards.
PyObject* g_concentration_tag = nullptr;

nb::str strip(nb::handle s) { return nb::str(py::attr(s, "strip")()); }

// An error whose message is tmpl.format(*args), built as Python text: names
// from the caller or the file (a NUL, a lone surrogate from a path) stay whole.
template <class... Ts>
nb::object message(const char* tmpl, Ts&&... args) {
    return nb::str(tmpl).attr("format")(std::forward<Ts>(args)...);
}

nb::str normalise(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) py::raise_type("name must be a str, not " + py::kind_of(name));
    nb::object key = strip(name).attr("lower")();
    key = py::attr(key, "replace")(" ", "_");
    key = py::attr(key, "replace")("-", "_");
    return nb::str(key);
}

// ------------------------------------------------------------------ ExcipientEntry

nb::dict entry_to_dict(nb::handle self) {
    nb::dict out;
    nb::dict fields = nb::cast<nb::dict>(py::attr(self, "__dataclass_fields__"));
    for (auto item : fields) out[item.first] = py::checked(PyObject_GetAttr(self.ptr(), item.first.ptr()));
    return out;
}

// ------------------------------------------------------------------ loading

// One parsed CSV file: the header's column positions and the data rows.
struct Columns {
    std::unordered_map<std::string, std::size_t> index;  // a repeated header name: its last column

    // The cell of a row under a column, or None when the header lacks the
    // column or the row is too short.
    nb::object cell(nb::handle row, const char* column) const {
        auto it = index.find(column);
        if (it == index.end()) return nb::none();
        const Py_ssize_t n = PyList_GET_SIZE(row.ptr());
        if (static_cast<Py_ssize_t>(it->second) >= n) return nb::none();
        return nb::borrow(PyList_GET_ITEM(row.ptr(), static_cast<Py_ssize_t>(it->second)));
    }
};

// The stripped text of a cell, empty for a missing one.
nb::str stripped(const nb::object& cell) { return cell.is_none() ? nb::str("") : strip(cell); }

// float(text) of a number cell: ValueError quoting the text, after the
// table file, the row's name and the column it stands in.
nb::object read_number(const nb::object& cell, nb::handle path, nb::handle name, const char* column) {
    nb::str text = stripped(cell);
    if (nb::len(text) == 0) return nb::none();
    PyObject* number = PyFloat_FromString(text.ptr());
    if (!number) {
        nb::python_error err;  // fetched: the name is made with Python calls
        if (!err.matches(PyExc_ValueError)) {
            err.restore();
            throw nb::python_error();
        }
        const std::string where = py::fmt("csv_path {!r}, row {!r}, column {}", py::str(path), name, column);
        err.restore();
        py::raise_naming(where);
    }
    return nb::steal(number);
}

nb::str read_tier(const nb::object& cell, nb::handle name) {
    if (cell.is_none() || nb::len(cell) == 0) return nb::str("L1");
    nb::str tier = nb::str(strip(cell).attr("upper")());
    for (const char* valid : kTiers)
        if (py::is_word(tier, valid)) return tier;
    py::raise_text(PyExc_ValueError, message("Excipient '{}' has invalid license_tier '{}'; expected one of {}.", name,
                                         tier, nb::borrow(g_valid_tiers)));
}

void parse_rows(nb::handle file, nb::handle path, nb::dict& table) {
    nb::object reader = py::import_attr("csv", "reader")(file);
    std::optional<Columns> columns;
    for (nb::handle row : reader) {
        velanor::check_interrupt();
        if (PyList_GET_SIZE(row.ptr()) == 0) continue;  // a completely empty line
        if (!columns) {
            columns.emplace();
            const Py_ssize_t n = PyList_GET_SIZE(row.ptr());
            for (Py_ssize_t i = 0; i < n; ++i)
                columns->index[py::text(PyList_GET_ITEM(row.ptr(), i), "header")] =
                    static_cast<std::size_t>(i);
            continue;
        }
        nb::str name = stripped(columns->cell(row, "name"));
        if (nb::len(name) == 0) continue;
        nb::str tier = read_tier(columns->cell(row, "license_tier"), name);
        std::array<nb::object, kNumberColumns.size()> numbers;
        for (std::size_t k = 0; k < kNumberColumns.size(); ++k)
            numbers[k] = read_number(columns->cell(row, kNumberColumns[k]), path, name, kNumberColumns[k]);
        nb::str source = stripped(columns->cell(row, "source"));
        table[normalise(name)] = nb::borrow(g_entry)(name, numbers[0], numbers[1], numbers[2], numbers[3], numbers[4],
                                                     numbers[5], source, tier);
    }
}

// The pending UnicodeDecodeError of reading the table file raised again with
// its reason naming csv_path (still a UnicodeDecodeError, a ValueError).
[[noreturn]] void raise_decode_error_naming(nb::handle path) {
    nb::python_error original;
    nb::object e = nb::borrow(original.value());
    nb::object reason = nb::str("{} (csv_path {!r} is not UTF-8 text)").attr("format")(e.attr("reason"), py::str(path));
    nb::object err = nb::borrow(PyExc_UnicodeDecodeError)(e.attr("encoding"), e.attr("object"), e.attr("start"),
                                                          e.attr("end"), reason);
    PyException_SetCause(err.ptr(), e.release().ptr());  // steals the reference
    PyErr_SetObject(PyExc_UnicodeDecodeError, err.ptr());
    throw nb::python_error();
}

nb::dict load_excipient_properties(nb::handle csv_path) {
    // a path that is no path (another kind, a lone surrogate, a NUL) is refused naming csv_path; the file
    // system's own errors (no such file, a folder) reach the caller unchanged
    nb::object path = csv_path.is_none() ? nb::borrow(g_default_csv)
                                         : py::import_attr("pathlib", "Path")(py::fs_path(csv_path, "csv_path", false));
    nb::object file = py::import_attr("io", "open")(path, "r", nb::arg("encoding") = "utf-8", nb::arg("newline") = "");
    nb::dict table;
    try {
        try {
            parse_rows(file, path, table);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
            e.restore();
            raise_decode_error_naming(path);
        }
    } catch (...) {
        try {
            py::attr(file, "close")();
        } catch (nb::python_error&) {
        }
        throw;
    }
    py::attr(file, "close")();
    if (nb::len(table) == 0) py::raise_text(PyExc_ValueError, message("No excipient entries found in {}.", path));
    return table;
}

// ------------------------------------------------------------------ lookup

nb::object lookup_excipient(nb::handle name, nb::handle table_h, nb::handle strict) {
    if (!PyUnicode_Check(name.ptr())) py::raise_type("name must be a str, not " + py::kind_of(name));
    nb::object table;
    if (table_h.is_none()) {
        table = load_excipient_properties(nb::none());
    } else {
        static py::Lazy mapping_cache("collections.abc", "Mapping");
        PyObject* mapping = mapping_cache.ptr();
        if (py::checked_status(PyObject_IsInstance(table_h.ptr(), mapping)) != 1)
            py::raise_type("table must be a mapping or None, not " + py::kind_of(table_h));
        table = nb::borrow(table_h);
    }
    nb::object entry = py::attr(table, "get")(normalise(name));
    if (entry.is_none() && py::truth(strict)) {
        nb::object keys = py::checked(PySequence_List(table.ptr()));
        py::checked_status(PyList_Sort(keys.ptr()));
        const std::size_t n = nb::len(keys);
        nb::object first = py::checked(PySequence_GetSlice(keys.ptr(), 0, 12));
        nb::object msg = message("Unknown excipient '{}'. Available: {!r}{}.", name, first, n > 12 ? " ..." : "");
        py::raise_key(msg);
    }
    return entry;
}

// ------------------------------------------------------------------ formulations of the records

// The entry a formulation name stands for: that of its normalised name, or,
// failing that, of the name without a trailing concentration tag
// ("sucrose_5pct", "Sucrose 5 %", "trehalose-10-percent": sucrose,
// trehalose); None when neither is in the table.
nb::object formulation_entry(nb::handle table, nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return nb::none();
    nb::str key = normalise(name);
    nb::object entry = py::attr(table, "get")(key);
    if (!entry.is_none()) return entry;
    const nb::slice backwards(nb::none(), nb::none(), nb::int_(-1));
    nb::object found = nb::handle(g_concentration_tag).attr("match")(py::get_item(key, backwards));
    if (found.is_none()) return nb::none();
    return py::attr(table, "get")(py::get_item(py::attr(found, "group")(1), backwards));
}

// The record fields that the excipient table gives, with their columns.
constexpr std::array<std::pair<const char*, const char*>, 3> kCriticalTemperatures = {
    {{"Tg_prime", "Tg_prime_C"}, {"collapse_temperature", "collapse_T_C"}, {"eutectic_temperature", "eutectic_T_C"}}};
// Their names, and the formulation's, as str made at import.
std::array<PyObject*, 3> g_critical_fields = {};
PyObject* g_formulation_name = nullptr;

// The critical temperatures a formulation gives a record: (field, value) for
// each that its table entry holds and that differs from the field's default,
// as a tuple (empty when the name is no entry).
nb::tuple formulation_fills(nb::handle table, nb::handle defaults, nb::handle name) {
    nb::object entry = formulation_entry(table, name);
    nb::list fills;
    if (!entry.is_none())
        for (const auto& [field, column] : kCriticalTemperatures) {
            nb::str f(field);
            nb::object v = py::attr(entry, column);
            if (v.is_none() || py::checked_status(PyObject_RichCompareBool(v.ptr(), py::get_item(defaults, f).ptr(),
                                                                            Py_EQ)) == 1)
                continue;
            fills.append(nb::make_tuple(f, v));
        }
    return nb::tuple(fills);
}

// Names whose fills the cache of a record class holds at most (a formulation
// name is the caller's text: the cache is emptied when full).
constexpr Py_ssize_t kMaxCachedNames = 256;

// Before-validator of the freeze-drying input record: where the formulation
// is an entry of the excipient table, a critical temperature the caller did
// not give takes the table's value (when the table has one and it is not the
// field's default already), so that the record's temperatures agree with the
// table.  defaults: the fields' defaults, "formulation_name" among them;
// cache: a dict beside the table (read once, never changed) that keeps the
// fills of each name looked up; cls: the record class (pydantic calls a model
// validator as a class method).  A map that holds all three temperatures (an
// assignment validates the whole record's map) is passed on as it is.
nb::object fill_critical_temperatures(nb::handle table, nb::handle defaults, nb::handle cache, nb::handle /*cls*/,
                                      nb::handle data) {
    if (!PyDict_Check(data.ptr())) return nb::borrow(data);
    bool all_given = true;
    for (PyObject* field : g_critical_fields) {
        const int has = PyDict_Contains(data.ptr(), field);
        if (has < 0) throw nb::python_error();
        all_given = all_given && has == 1;
    }
    if (all_given) return nb::borrow(data);
    PyObject* given = PyDict_GetItemWithError(data.ptr(), g_formulation_name);  // borrowed
    if (!given && PyErr_Occurred()) throw nb::python_error();
    nb::object name = given ? nb::borrow(given) : py::get_item(defaults, nb::str("formulation_name"));
    if (!PyUnicode_Check(name.ptr())) return nb::borrow(data);  // no entry; the field's own check refuses it
    if (!PyDict_Check(cache.ptr())) py::raise_type("cache must be a dict, not " + py::kind_of(cache));
    PyObject* held = PyDict_GetItemWithError(cache.ptr(), name.ptr());  // borrowed
    if (!held && PyErr_Occurred()) throw nb::python_error();
    nb::object fills;
    if (held) {
        fills = nb::borrow(held);
    } else {
        fills = formulation_fills(table, defaults, name);
        if (PyDict_GET_SIZE(cache.ptr()) >= kMaxCachedNames) PyDict_Clear(cache.ptr());
        py::checked_status(PyDict_SetItem(cache.ptr(), name.ptr(), fills.ptr()));
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(fills.ptr());
    if (n == 0) return nb::borrow(data);
    nb::dict out = nb::steal<nb::dict>(py::checked(PyDict_Copy(data.ptr())).release());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* fill = PyTuple_GET_ITEM(fills.ptr(), i);
        PyObject* field = PyTuple_GET_ITEM(fill, 0);
        if (py::checked_status(PyDict_Contains(out.ptr(), field)) == 1) continue;
        py::checked_status(PyDict_SetItem(out.ptr(), field, PyTuple_GET_ITEM(fill, 1)));
    }
    return out;
}

}  // namespace

VELANOR_NATIVE_MODULE(reference, m) {
    py::init_module(m);
    m.doc() = "Reference data of freeze-drying excipients and formulations (the packaged excipient table).";
    m.attr("__all__") = nb::make_tuple("ExcipientEntry", "load_excipient_properties", "lookup_excipient");

    // <package root>/data/excipient_properties.csv, the package root being the
    // folder of the top-level package (three folders above this module).
    nb::object root = py::import_attr("pathlib", "Path")(py::attr(nb::module_::import_("velanor"), "__file__"))
                          .attr("parent");
    nb::object default_csv = py::attr(root, "joinpath")("data", "excipient_properties.csv");
    m.attr("_DEFAULT_CSV") = default_csv;
    g_default_csv = default_csv.release().ptr();
    nb::object tiers = nb::make_tuple(kTiers[0], kTiers[1], kTiers[2], kTiers[3]);
    m.attr("_VALID_TIERS") = tiers;
    g_valid_tiers = tiers.release().ptr();
    for (std::size_t i = 0; i < kCriticalTemperatures.size(); ++i)
        g_critical_fields[i] = py::checked(PyUnicode_InternFromString(kCriticalTemperatures[i].first)).release().ptr();
    g_formulation_name = py::checked(PyUnicode_InternFromString("formulation_name")).release().ptr();
    g_concentration_tag =
        py::import_attr("re", "compile")(R"((?:tcp|%|tnecrep)_*(?:[0-9]+\.)?[0-9]+_*([^\n]+)\Z)").release().ptr();

    nb::dict ns;
    ns["to_dict"] = py::declared_method(
        "ExcipientEntry",
        "def to_dict(self) -> dict[str, str | float | None]",
        &entry_to_dict,
        "The nine fields by name, in field order, with their values as stored\n"
        "(temperatures in °C, kv_initial_W_m2K in W/(m² K), rp_initial_m in m).");
    g_entry = py::make_record(m, "ExcipientEntry",
                              {py::required("name", "str"),
                               py::with_default("Tg_prime_C", nb::none(), "float | None"),
                               py::with_default("collapse_T_C", nb::none(), "float | None"),
                               py::with_default("eutectic_T_C", nb::none(), "float | None"),
                               py::with_default("kv_initial_W_m2K", nb::none(), "float | None"),
                               py::with_default("rp_initial_m", nb::none(), "float | None"),
                               py::with_default("rp_powerlaw_n", nb::none(), "float | None"),
                               py::with_default("source", nb::str(""), "str"),
                               py::with_default("license_tier", nb::str("L1"), "str")},
                              ns,
                              "One excipient or formulation of the reference table (immutable).\n\n"
                              "Tg_prime_C: glass transition of the freeze concentrate, °C; collapse_T_C:\n"
                              "collapse temperature, °C; eutectic_T_C: eutectic temperature, °C;\n"
                              "kv_initial_W_m2K: start value of the vial heat-transfer coefficient,\n"
                              "W/(m² K); rp_initial_m: start value of the dried-layer pore radius, m;\n"
                              "rp_powerlaw_n: power-law exponent of the dried-layer resistance; source:\n"
                              "where the values come from; license_tier: data-provenance tier L1..L4.",
                              true)
                  .release()
                  .ptr();

    py::def(m,
            "def _normalise(name: str) -> str",
            &normalise,
            "Lookup key of a name: stripped, lower-cased, blanks and hyphens made underscores.");
    py::def(m,
            "def _formulation_entry(table: collections.abc.Mapping[str, ExcipientEntry], name: str) "
            "-> ExcipientEntry | None",
            &formulation_entry,
            "The entry a formulation name stands for: that of its normalised name, or of the name\n"
            "without a trailing concentration tag ('sucrose_5pct' is sucrose); None otherwise.");
    py::def(m,
            "def _fill_critical_temperatures(table: collections.abc.Mapping[str, ExcipientEntry], "
            "defaults: collections.abc.Mapping[str, typing.Any], cache: dict[str, tuple], cls: type, "
            "data: typing.Any) -> typing.Any",
            &fill_critical_temperatures,
            "Before-validator of the freeze-drying input: where its formulation is a table entry, the\n"
            "Tg_prime, collapse_temperature and eutectic_temperature not given take the entry's values\n"
            "(those it has and that differ from the defaults); a new map, or data unchanged.  cache:\n"
            "a dict kept beside the table (which must not change), holding what each name gives.");
    py::def(m,
            "def load_excipient_properties(csv_path: str | os.PathLike[str] | None = None) "
            "-> dict[str, ExcipientEntry]",
            &load_excipient_properties,
            "Read an excipient table (the packaged one when csv_path is None) into a new map\n"
            "from normalised name to ExcipientEntry (temperatures in °C, kv_initial_W_m2K in\n"
            "W/(m² K), rp_initial_m in m).  The file is read anew on every call.");
    py::def(m,
            "def lookup_excipient(name: str, *, table: collections.abc.Mapping[str, ExcipientEntry] | None = None, "
            "strict: bool = False) -> ExcipientEntry | None",
            &lookup_excipient,
            "The ExcipientEntry of a name (normalised), or None; with strict true a missing\n"
            "name raises KeyError listing the available names.  Without a table the packaged\n"
            "table is read anew.");
}
