// velanor.suites.thermal.building_hvac.compliance: pass or fail of one
// building design against the GB 50189-2015, ASHRAE 90.1-2022 and EU
// ecodesign (EN 14825) energy codes.
//
// BuildingCompliance(design_input, loads, energy) holds the design's climate
// zones (from the table "climate_zones" of velanor.config.standards) and its
// energy-use intensity; run(standards) tests each requested code against its
// versioned limit table and returns the verdicts with each table's provenance.
// The worst-element figures (_wall_u, _roof_u, _window_u, _shgc) are worked
// out on first use, that is only when a code that tests the envelope is
// evaluated, and then kept: a design without windows or walls has None there
// and its checks of that element read "not applicable".
//
// load_standard is imported into the module's namespace at import and looked
// up there at each call, so a caller may put another table source in its
// place; SeasonalPerformance is imported at each label lookup.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_class.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

const char* const kInputType = "velanor.suites.thermal.building_hvac.models.BuildingHVACInput";
const char* const kNotApplicable = "not applicable";

// canonical key -> display name, in the order the codes are listed
const char* const kStandards[][2] = {
    {"gb50189", "gb50189-2015"},
    {"ashrae_901", "ashrae90.1-2022"},
    {"eu_erp", "eu-erp-en14825"},
};

// energy classes of Regulation (EU) No 811/2013, best first
const char* const kLabels[] = {"A+++", "A++", "A+", "A", "B", "C", "D", "E", "F", "G"};

nb::object g_compliance_error;

// ---------------------------------------------------------------- argument kinds

void require_dict(nb::handle h, const char* name) {
    if (!PyDict_CheckExact(h.ptr())) py::raise_type(std::string(name) + " must be a dict, not " + py::kind_of(h));
}

void require_list_or_none(nb::handle h, const char* name) {
    if (!h.is_none() && !PyList_Check(h.ptr()))
        py::raise_type(std::string(name) + " must be a list or None, not " + py::kind_of(h));
}

void require_text(nb::handle h, const char* name) {
    if (!PyUnicode_Check(h.ptr())) py::raise_type(std::string(name) + " must be a str, not " + py::kind_of(h));
}

bool same_text(nb::handle a, const char* word) { return py::is_word(a, word); }

// ---------------------------------------------------------------- names

nb::str canonical(nb::handle name) {
    require_text(name, "name");
    nb::object supported = py::module_global("SUPPORTED_STANDARDS");
    // 1. a canonical key, returned unchanged
    if (py::truth(py::attr(supported, "__contains__")(name))) return nb::borrow<nb::str>(name);
    // 2. a display name (the reverse map, built now)
    nb::dict reverse;
    nb::list display;
    for (nb::handle key : supported) {
        nb::object shown = py::get_item(supported, key);
        reverse[shown] = key;
        display.append(shown);
    }
    if (py::truth(py::attr(reverse, "__contains__")(name))) return nb::str(py::get_item(reverse, name));
    // 3. unknown: the name as given, then the display names in table order
    nb::object listed = nb::str(", ").attr("join")(display);
    py::raise_fmt(g_compliance_error, "unknown standard '{}'; supported: {}", name, listed);
}

// ---------------------------------------------------------------- construction

// Steps 2 to 4 of the construction, on a record and maps already checked.
void compliance_setup(nb::handle self, nb::handle design_input, nb::handle loads, nb::handle energy) {
    // 2. the design and the two maps, held by reference
    self.attr("_input") = design_input;
    self.attr("_loads") = loads;
    self.attr("_energy") = energy;
    // 3. climate zones of the design's city ("cold" and "4A" for a city the table lacks)
    nb::object zones = py::module_global("load_standard")("climate_zones");
    nb::object cities = py::get_item(py::attr(zones, "data"), nb::str("cities"));
    nb::object entry = py::attr(cities, "get")(py::attr(design_input, "city"), nb::dict());
    nb::object gb = py::attr(entry, "get")("gb_zone", "cold");
    nb::object ashrae = py::attr(entry, "get")("ashrae_zone", "4A");
    self.attr("_gb_zone") = PyUnicode_Check(gb.ptr()) ? gb : nb::object(nb::str(gb));
    self.attr("_ashrae_zone") = PyUnicode_Check(ashrae.ptr()) ? ashrae : nb::object(nb::str(ashrae));
    // 4. energy-use intensity, kWh/m²
    self.attr("_eui") = py::float_of(py::get_item(energy, nb::str("eui_kwh_m2")));
}

void compliance_init(nb::handle self, nb::handle design_input, nb::handle loads, nb::handle energy) {
    // 1. kinds of the two maps, before anything is stored or read
    require_dict(loads, "loads");
    require_dict(energy, "energy");
    py::check_record(design_input, "design_input", kInputType);
    compliance_setup(self, design_input, loads, energy);
}

// Attribute names read once per element, made once (interned, kept for the
// life of the process).
PyObject* g_name_u_value = nullptr;
PyObject* g_name_shgc = nullptr;

nb::object get(nb::handle obj, PyObject* name) { return py::checked(PyObject_GetAttr(obj.ptr(), name)); }

// The largest value (Python's max: the first of equal ones, NaN only where
// it comes first) of value_of(element) over a list of elements, or None
// when the list is None or empty.
template <class F>
nb::object worst(nb::handle elements, F&& value_of) {
    if (elements.is_none()) return nb::none();
    nb::object best;
    for (nb::handle element : elements) {
        velanor::check_interrupt();
        nb::object v = value_of(element);
        if (!best.is_valid() || py::checked_status(PyObject_RichCompareBool(v.ptr(), best.ptr(), Py_GT)) == 1)
            best = v;
    }
    return best.is_valid() ? best : nb::none();
}

nb::object wall_u(nb::handle self) {
    return worst(py::attr(py::attr(self, "_input"), "walls"),
                 [](nb::handle wall) { return nb::object(get(wall, g_name_u_value)()); });
}
nb::object window_u(nb::handle self) {
    return worst(py::attr(py::attr(self, "_input"), "windows"),
                 [](nb::handle window) { return get(window, g_name_u_value); });
}
nb::object window_shgc(nb::handle self) {
    return worst(py::attr(py::attr(self, "_input"), "windows"),
                 [](nb::handle window) { return get(window, g_name_shgc); });
}
nb::object roof_u(nb::handle self) { return get(py::attr(py::attr(self, "_input"), "roof"), g_name_u_value)(); }

// A worst-element figure as a read-only member: worked out on first read
// and kept in the instance's __dict__ under its own name, so the design's
// records are read only when a code that tests the envelope asks for it,
// and once.
template <nb::object (*Compute)(nb::handle)>
nb::object kept_figure(nb::handle self, const char* name) {
    nb::object members = py::attr(self, "__dict__");
    nb::str key(name);
    PyObject* held = PyDict_GetItemWithError(members.ptr(), key.ptr());  // borrowed
    if (held) return nb::borrow(held);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object value = Compute(self);
    py::checked_status(PyObject_SetItem(members.ptr(), key.ptr(), value.ptr()));
    return value;
}

template <nb::object (*Compute)(nb::handle)>
nb::object figure_property(const char* name, const char* sig, const char* doc) {
    nb::object getter = nb::cpp_function([name](nb::handle self) { return kept_figure<Compute>(self, name); },
                                         nb::name(name), nb::arg("self"), py::guarded(), nb::sig(sig), doc);
    return nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type))(getter, nb::none(), nb::none(), doc);
}

// ---------------------------------------------------------------- limit tests

nb::tuple limits(nb::handle, nb::handle table_name, nb::handle zone) {
    require_text(table_name, "table_name");
    require_text(zone, "zone");
    nb::object table = py::module_global("load_standard")(table_name);
    nb::object limit = py::get_item(py::get_item(py::attr(table, "data"), nb::str("zones")), zone);
    nb::dict meta;
    meta["version"] = py::attr(table, "version");
    meta["source"] = py::attr(table, "source");
    meta["reference"] = py::attr(table, "reference");
    return nb::make_tuple(limit, meta);
}

// design value <= limit as Python compares them; "not applicable" when the
// design has no element of the kind.  The limit is read and converted either
// way, so a broken table shows whatever the design.
nb::object at_most(nb::handle value, nb::handle limit_map, const char* key) {
    const double limit = py::float_of(py::get_item(limit_map, nb::str(key)));
    if (value.is_none()) return nb::str(kNotApplicable);
    nb::object lim = nb::float_(limit);
    return nb::bool_(py::checked_status(PyObject_RichCompareBool(value.ptr(), lim.ptr(), Py_LE)) == 1);
}

nb::tuple envelope_code(nb::handle self, const char* table_name, const char* zone_member) {
    nb::tuple found = limits(self, nb::str(table_name), py::attr(self, zone_member));
    nb::object limit = found[0], meta = found[1];
    nb::dict tests;
    tests["wall_u_ok"] = at_most(kept_figure<&wall_u>(self, "_wall_u"), limit, "wall_u_max");
    tests["roof_u_ok"] = at_most(kept_figure<&roof_u>(self, "_roof_u"), limit, "roof_u_max");
    tests["window_u_ok"] = at_most(kept_figure<&window_u>(self, "_window_u"), limit, "window_u_max");
    tests["window_shgc_ok"] = at_most(kept_figure<&window_shgc>(self, "_shgc"), limit, "window_shgc_max");
    tests["eui_ok"] = at_most(py::attr(self, "_eui"), limit, "eui_max_kwh_m2");
    return nb::make_tuple(tests, meta);
}

nb::tuple gb50189(nb::handle self) { return envelope_code(self, "gb50189_limits", "_gb_zone"); }
nb::tuple ashrae901(nb::handle self) { return envelope_code(self, "ashrae901_limits", "_ashrae_zone"); }

nb::object eu_label(nb::handle scop) {
    const double x = py::to_float(scop, "scop");
    nb::object sp = py::import_attr("velanor.core.seasonal_performance", "SeasonalPerformance");
    nb::object label = py::attr(sp, "eu_energy_label")(x);
    if (!label.is_none() && !PyUnicode_Check(label.ptr()))
        py::raise_type("SeasonalPerformance.eu_energy_label must return a str or None, not " + py::kind_of(label));
    return label;
}

bool label_at_least(nb::handle label, nb::handle threshold) {
    require_text(label, "label");
    require_text(threshold, "threshold");
    int at = -1, bar = -1;
    for (int i = 0; i < 10; ++i) {
        if (same_text(label, kLabels[i])) at = i;
        if (same_text(threshold, kLabels[i])) bar = i;
    }
    return at >= 0 && bar >= 0 && at <= bar;
}

nb::tuple eu_erp(nb::handle self) {
    // 1. the requirements (no zone)
    nb::object table = py::module_global("load_standard")("eu_erp");
    nb::object req = py::attr(table, "data");
    // 2. SCOP of the annual energy model, 0.0 when absent or false
    nb::object given = py::attr(self, "_energy").attr("get")("scop_heating");
    const double scop = py::truth(given) ? py::float_of(given) : 0.0;
    // 3. its energy class
    nb::object label = py::attr(self, "_eu_label")(scop);
    // 4. the tests
    nb::dict tests;
    tests["scop_ok"] = scop >= py::float_of(py::get_item(req, nb::str("scop_min")));  // NaN fails
    nb::object threshold = nb::str(py::get_item(req, nb::str("min_energy_label")));
    tests["label_ok"] = py::attr(self, "_label_at_least")(label, threshold);
    tests["eui_ok"] = at_most(py::attr(self, "_eui"), req, "annual_eui_max_kwh_m2");
    // 5. provenance, with the SCOP and class used
    nb::dict meta;
    meta["version"] = py::attr(table, "version");
    meta["source"] = py::attr(table, "source");
    meta["reference"] = py::attr(table, "reference");
    meta["scop_heating"] = scop;
    meta["energy_label"] = label;
    return nb::make_tuple(tests, meta);
}

// ---------------------------------------------------------------- the run

// The run on a checker whose record is checked, `standards` a list or None.
nb::dict run_checked(nb::handle self, nb::handle standards) {
    // 1. the requested names: the argument, or the design's own list
    const bool given = !standards.is_none() && py::length(standards) > 0;
    nb::object requested =
        given ? nb::borrow(standards) : nb::object(nb::list(py::attr(py::attr(self, "_input"), "standards")));
    // 2. every name resolved before any table is read (a name that is no text named by its place)
    std::vector<nb::str> keys;
    for (nb::handle name : requested) {
        try {
            keys.push_back(canonical(name));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            const std::string where =
                (given ? "standards[" : "design_input.standards[") + std::to_string(keys.size()) + "]";
            e.restore();
            py::raise_naming(where);
        }
    }
    // 3. one code after another, in request order
    nb::dict verdicts, provenance;
    for (const nb::str& key : keys) {
        velanor::check_interrupt();
        const char* method = same_text(key, "gb50189")      ? "_gb50189"
                             : same_text(key, "ashrae_901") ? "_ashrae901"
                                                            : "_eu_erp";
        auto [tests, meta] = py::unpack_pair(self.attr(method)());
        verdicts[key] = tests;
        provenance[key] = meta;
    }
    nb::dict out;
    out["compliance"] = verdicts;
    out["compliance_meta"] = provenance;
    return out;
}

nb::dict run(nb::handle self, nb::handle standards) {
    require_list_or_none(standards, "standards");
    py::check_record(py::attr(self, "_input"), "design_input", kInputType);
    return run_checked(self, standards);
}

// The class made at import, and its own __init__ and run: run_compliance builds its checker without running
// __init__ (the record is checked once, by run_compliance or by its caller) while the module's BuildingCompliance is
// that class and its __init__ and run its own; a class, __init__ or run put in their place is called.
PyObject* g_class = nullptr;
PyObject* g_init = nullptr;
PyObject* g_run = nullptr;

// BuildingCompliance(design_input, loads, energy).run(standards), the record checked when `check` is true.
nb::dict run_compliance_with(nb::handle design_input, nb::handle loads, nb::handle energy, nb::handle standards,
                             bool check) {
    require_dict(loads, "loads");
    require_dict(energy, "energy");
    require_list_or_none(standards, "standards");
    nb::object cls = py::module_global("BuildingCompliance");
    if (!py::class_as_made(cls, g_class, {{"__init__", g_init}, {"run", g_run}})) {
        nb::object checker = cls(design_input, loads, energy);
        return nb::cast<nb::dict>(py::attr(checker, "run")(standards));
    }
    if (check) py::check_record(design_input, "design_input", kInputType);
    nb::object checker = py::checked(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(g_class),
                                                              nb::tuple().ptr(), nullptr));
    compliance_setup(checker, design_input, loads, energy);
    return run_checked(checker, standards);
}

nb::dict run_compliance(nb::handle design_input, nb::handle loads, nb::handle energy, nb::handle standards) {
    return run_compliance_with(design_input, loads, energy, standards, true);
}

nb::dict run_on_checked(nb::handle design_input, nb::handle loads, nb::handle energy, nb::handle standards) {
    return run_compliance_with(design_input, loads, energy, standards, false);
}

// ---------------------------------------------------------------- class members

nb::dict supported_standards() {
    nb::dict d;
    for (const auto& s : kStandards) d[s[0]] = s[1];
    return d;
}

}  // namespace

VELANOR_NATIVE_MODULE(compliance, m) {
    py::init_module(m);
    g_name_u_value = py::checked(PyUnicode_InternFromString("u_value")).release().ptr();
    g_name_shgc = py::checked(PyUnicode_InternFromString("shgc")).release().ptr();
    m.doc() =
        "Energy-code compliance of a building design: GB 50189-2015 (China), ANSI/ASHRAE/IES 90.1-2022\n"
        "and the EU ecodesign and labelling rules for heat pumps with seasonal ratings to EN 14825.\n\n"
        "Each code's limits come from its versioned table of velanor.config.standards.load_standard\n"
        "(U-values in W/(m²·K), SHGC without unit, energy-use intensity in kWh/(m²·yr), SCOP without\n"
        "unit); the worst wall, roof and window of the design stand for the envelope (no area\n"
        "weighting).  run_compliance(design_input, loads, energy, standards) returns\n"
        "{'compliance': code -> test -> verdict, 'compliance_meta': code -> provenance}.";
    m.attr("__all__") = nb::make_tuple("BuildingCompliance", "run_compliance", "SUPPORTED_STANDARDS");
    m.attr("load_standard") = py::import_attr("velanor.config.standards", "load_standard");
    m.attr("BuildingHVACInput") = py::import_attr("velanor.suites.thermal.building_hvac.models", "BuildingHVACInput");
    m.attr("SUPPORTED_STANDARDS") = supported_standards();
    g_compliance_error = py::make_error(m, "ComplianceError", PyExc_ValueError,
                                        "A standard name that is neither a canonical key nor a display name of "
                                        "SUPPORTED_STANDARDS (a ValueError).");

    py::def(m,
            "def _canonical(name: str) -> str",
            &canonical,
            "The canonical key of the standard a name gives: a key of SUPPORTED_STANDARDS unchanged, or\n"
            "the key of a display name; matched exactly (case, spaces and punctuation).  Any other text\n"
            "is a ComplianceError \"unknown standard '<name>'; supported: gb50189-2015, ashrae90.1-2022,\n"
            "eu-erp-en14825\"; a name that is not a str a TypeError.");

    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "BuildingCompliance",
        (std::string("def __init__(self, design_input: ") + kInputType +
        ", loads: dict[str, typing.Any], energy: dict[str, typing.Any]) -> None")
        .c_str(),
        &compliance_init,
        "The checker of one design.  loads: the design-day loads map (a dict; not read); energy: the\n"
        "annual energy map (a dict) with 'eui_kwh_m2' (kWh/m²) and optionally 'scop_heating'.  A map\n"
        "that is not a plain dict is a TypeError naming it (loads first).  Sets _input, _loads,\n"
        "_energy (held, not copied), _gb_zone and _ashrae_zone (the city's zones of the table\n"
        "'climate_zones'; 'cold' and '4A' when absent) and _eui (float, kWh/m²).");
    ns["_wall_u"] = figure_property<&wall_u>(
        "_wall_u", "def _wall_u(self) -> float | None",
        "Largest u_value() of the walls, W/(m²·K); None without walls.  Worked out on first read, then kept.");
    ns["_window_u"] = figure_property<&window_u>(
        "_window_u", "def _window_u(self) -> float | None",
        "Largest u_value of the windows, W/(m²·K); None without windows.  Worked out on first read, then kept.");
    ns["_shgc"] = figure_property<&window_shgc>(
        "_shgc", "def _shgc(self) -> float | None",
        "Largest shgc of the windows (-); None without windows.  Worked out on first read, then kept.");
    ns["_roof_u"] = figure_property<&roof_u>(
        "_roof_u", "def _roof_u(self) -> float",
        "roof.u_value() of the design, W/(m²·K).  Worked out on first read, then kept.");
    ns["run"] = py::declared_method(
        "BuildingCompliance",
        "def run(self, standards: list[str] | None = None) -> dict[str, dict[str, dict[str, typing.Any]]]",
        &run,
        "Tests the design against each requested code.  standards: canonical keys or display names of\n"
        "SUPPORTED_STANDARDS (a list); None or [] takes the design's own 'standards'.  Every name is\n"
        "resolved first (ComplianceError for an unknown one, before any table is read).  Returns\n"
        "{'compliance': {key: {test: verdict}}, 'compliance_meta': {key: provenance}}, codes in the\n"
        "order of first request:\n"
        "  gb50189, ashrae_901: wall_u_ok, roof_u_ok, window_u_ok, window_shgc_ok, eui_ok (design value\n"
        "      <= the limit of the city's zone; \"not applicable\" for windows or walls the design lacks);\n"
        "      provenance version, source, reference\n"
        "  eu_erp: scop_ok (SCOP >= scop_min), label_ok (class at least min_energy_label), eui_ok\n"
        "      (eui <= annual_eui_max_kwh_m2); provenance version, source, reference, scop_heating\n"
        "      (float), energy_label.\n"
        "Errors of the tables, the records and SeasonalPerformance pass unchanged.");
    ns["_limits"] = py::declared_method(
        "BuildingCompliance",
        "def _limits(self, table_name: str, zone: str) -> tuple[dict[str, typing.Any], dict[str, typing.Any]]",
        &limits,
        "(the zone's limit map of the table, {'version', 'source', 'reference'} of the table).");
    ns["_gb50189"] = py::declared_method(
        "BuildingCompliance",
        "def _gb50189(self) -> tuple[dict[str, bool | str], dict[str, typing.Any]]",
        &gb50189,
        "(tests, provenance) of GB 50189-2015 in the city's GB zone.");
    ns["_ashrae901"] = py::declared_method(
        "BuildingCompliance",
        "def _ashrae901(self) -> tuple[dict[str, bool | str], dict[str, typing.Any]]",
        &ashrae901,
        "(tests, provenance) of ASHRAE 90.1-2022 in the city's ASHRAE zone.");
    ns["_eu_erp"] = py::declared_method(
        "BuildingCompliance",
        "def _eu_erp(self) -> tuple[dict[str, bool], dict[str, typing.Any]]",
        &eu_erp,
        "(tests, provenance) of the EU ecodesign and labelling rules (EN 14825 SCOP).");
    ns["_eu_label"] = py::static_method(py::declared_function(
        "BuildingCompliance", "def _eu_label(scop: float) -> str | None", &eu_label,
        "SeasonalPerformance.eu_energy_label(float(scop)) of velanor.core.seasonal_performance, imported\n"
        "now; a result that is neither a str nor None is a TypeError."));
    ns["_label_at_least"] = py::static_method(py::declared_function(
        "BuildingCompliance", "def _label_at_least(label: str, threshold: str) -> bool", &label_at_least,
        "Whether an energy class is as good as the threshold class or better (A+++ best, G worst);\n"
        "False when either is not one of the ten classes."));
    g_init = nb::object(ns["__init__"]).release().ptr();
    g_run = nb::object(ns["run"]).release().ptr();
    g_class = py::make_class(m, "BuildingCompliance", ns,
                             "Energy-code checker of one BuildingHVACInput with its annual energy map; run() tests it.")
                  .release()
                  .ptr();

    py::def(m,
            (std::string("def run_compliance(design_input: ") + kInputType +
            ", loads: dict[str, typing.Any], energy: dict[str, typing.Any], standards: list[str] | None = "
            "None) -> dict[str, dict[str, dict[str, typing.Any]]]")
            .c_str(),
            &run_compliance,
            "BuildingCompliance(design_input, loads, energy).run(standards): the verdicts and provenance\n"
            "of each requested energy code (see BuildingCompliance.run).  loads and energy must be dicts\n"
            "and standards a list or None (TypeError naming the argument, checked in that order first).");
    py::def(m,
            (std::string("def _run_on_checked(design_input: ") + kInputType +
            ", loads: dict[str, typing.Any], energy: dict[str, typing.Any], standards: list[str] | None = "
            "None) -> dict[str, dict[str, dict[str, typing.Any]]]")
            .c_str(),
            &run_on_checked,
            "run_compliance(design_input, loads, energy, standards) for a record its caller has just\n"
            "checked (hvac_design): the same map, without checking the record again.");
}
