// velanor.suites.thermal.building_hvac.junction: the linear thermal
// transmittance (psi) of every thermal-bridge type of a building design.
//
// BuildingJunction(design_input).run() gives each bridge of the design its
// default psi of EN ISO 14683 (the table "junction_psi_defaults", read at
// import into _ENG and _DEFAULT_PSI), or, when the design asks for it, the
// psi that the two-dimensional conduction component Junction2D of
// velanor.core.fem_thermal_2d computes from the bridge's geometry and
// materials (the default again, with a warning, for a geometry it refuses).  The component is
// imported at each use, never at import, so the module works without it as
// long as no design asks for it; _DEFAULT_PSI is looked up in the module's
// namespace at each run, so a caller may put another map in its place.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_class.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

const char* const kComponentModule = "velanor.core.fem_thermal_2d";
const char* const kInputType = "velanor.suites.thermal.building_hvac.models.BuildingHVACInput";
// psi of a bridge type that _DEFAULT_PSI does not hold, W/(m·K)
constexpr double kFallbackPsi = 0.1;
// "type", made once (interned, kept for the life of the process)
PyObject* g_name_type = nullptr;

// The default psi of a bridge type: its entry of the map (the float of it),
// or 0.1 W/(m·K) for a type the map does not hold.
nb::object default_psi(nb::handle defaults, nb::handle type) {
    if (PyDict_CheckExact(defaults.ptr())) {
        PyObject* held = PyDict_GetItemWithError(defaults.ptr(), type.ptr());  // borrowed
        if (!held && PyErr_Occurred()) throw nb::python_error();
        if (!held) return nb::float_(kFallbackPsi);
        if (PyFloat_CheckExact(held)) return nb::borrow(held);
        return nb::float_(py::float_of(held));
    }
    return nb::float_(py::float_of(py::attr(defaults, "get")(type, kFallbackPsi)));
}

struct Psi {
    nb::object value;  // a float, W/(m·K)
    bool from_fem;     // the two-dimensional calculation gave it (no fallback)
};

// The psi of one bridge of the given type: the default unless fem is true,
// else the component's, falling back to the default with a warning when the
// calculation fails.  `defaults` is the module's _DEFAULT_PSI, read by the caller.
Psi bridge_psi(nb::handle bridge, nb::handle type, bool fem, nb::handle defaults) {
    if (!fem) return {default_psi(defaults, type), false};
    nb::object junction = py::import_attr(kComponentModule, "Junction2D");  // not guarded
    try {
        nb::object calc = junction();
        nb::object geometry = py::attr(bridge, "geometry_params");
        nb::object materials = py::attr(bridge, "materials");
        nb::object solved = py::attr(calc, "compute_psi_value")(geometry, materials, nb::arg("use_fem") = true);
        const double psi = py::float_of(py::attr(solved, "psi"), "solved.psi");
        // a psi may be negative (external dimensions), never NaN or infinite
        if (!std::isfinite(psi)) py::raise_value("psi = " + py::repr(psi) + " is not finite");
        return {nb::float_(psi), true};
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interruption or exit request goes on
        nb::object message =
            nb::str("FEM Psi failed for '{!s}' ({!s}); using EN ISO 14683 default").attr("format")(type, e.value());
        py::warn_text(message);
    }
    return {default_psi(defaults, type), false};
}

nb::object fem_available() { return py::import_attr(kComponentModule, "Junction2D").attr("is_available")(); }

void junction_init(nb::handle self, nb::handle design_input) {
    py::check_record(design_input, "design_input", kInputType);
    self.attr("_input") = design_input;
}

// The psi values of the design held by a checker (its record already checked).
nb::dict run_checked(nb::handle self) {
    nb::object inp = py::attr(self, "_input");
    nb::object junctions = py::attr(inp, "junctions");
    const bool wanted = py::truth(py::attr(inp, "use_fem_junction"));
    nb::object fem = wanted ? nb::object(py::attr(self, "_fem_available")()) : nb::object(nb::bool_(false));
    if (wanted && !py::truth(fem))
        py::warn("use_fem_junction=true but the two-dimensional conduction component Junction2D is unavailable: "
                 "using EN ISO 14683 default Psi values");

    nb::dict psi_values;
    bool used_fem = false;
    if (py::truth(junctions)) {
        const bool two_d = py::truth(fem);
        nb::object defaults = py::module_global("_DEFAULT_PSI");
        for (nb::handle bridge : junctions) {
            velanor::check_interrupt();
            nb::object type = py::checked(PyObject_GetAttr(bridge.ptr(), g_name_type));
            const Psi psi = bridge_psi(bridge, type, two_d, defaults);
            // a repeated type keeps its place, last value wins
            py::checked_status(PyDict_SetItem(psi_values.ptr(), type.ptr(), psi.value.ptr()));
            used_fem = used_fem || psi.from_fem;
        }
    }
    nb::dict out;
    out["junction_psi_values"] = psi_values;
    out["used_fem"] = used_fem;
    return out;
}

nb::dict run(nb::handle self) {
    py::check_record(py::attr(self, "_input"), "design_input", kInputType);
    return run_checked(self);
}

// The class made at import, and its own __init__ and run: run_junction builds its checker without running
// __init__ (the record is checked once, by run_junction or by its caller) while the module's BuildingJunction is
// that class and its __init__ and run its own; a class, __init__ or run put in their place is called.
PyObject* g_class = nullptr;
PyObject* g_init = nullptr;
PyObject* g_run = nullptr;

// BuildingJunction(design_input).run(), the record checked when `check` is true.
nb::dict run_junction_with(nb::handle design_input, bool check) {
    nb::object cls = py::module_global("BuildingJunction");
    if (!py::class_as_made(cls, g_class, {{"__init__", g_init}, {"run", g_run}}))
        return nb::cast<nb::dict>(cls(design_input).attr("run")());
    if (check) py::check_record(design_input, "design_input", kInputType);
    nb::object self = py::checked(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(g_class),
                                                           nb::tuple().ptr(), nullptr));
    self.attr("_input") = design_input;
    return run_checked(self);
}

nb::dict run_junction(nb::handle design_input) { return run_junction_with(design_input, true); }

nb::dict run_on_checked(nb::handle design_input) { return run_junction_with(design_input, false); }

}  // namespace

VELANOR_NATIVE_MODULE(junction, m) {
    py::init_module(m);
    g_name_type = py::checked(PyUnicode_InternFromString("type")).release().ptr();
    m.doc() =
        "Linear thermal transmittances psi (W/(m·K)) of the thermal bridges of a building design.\n\n"
        "A bridge's psi is the default value of EN ISO 14683 for its type held in the table\n"
        "'junction_psi_defaults' (_DEFAULT_PSI; 0.1 W/(m·K) for a type the table lacks), or, when the\n"
        "design sets use_fem_junction, the psi that the two-dimensional conduction component\n"
        "velanor.core.fem_thermal_2d.Junction2D computes from the bridge's geometry_params and materials\n"
        "(EN ISO 10211, external dimensions); a geometry the component refuses falls back to the\n"
        "default with a UserWarning.";
    m.attr("__all__") = nb::make_tuple("BuildingJunction", "run_junction");

    nb::object load_key_values = py::import_attr("velanor.data.thermal_data_loader", "load_key_values");
    m.attr("load_key_values") = load_key_values;
    m.attr("BuildingHVACInput") = py::import_attr("velanor.suites.thermal.building_hvac.models", "BuildingHVACInput");
    nb::object eng = load_key_values("junction_psi_defaults");
    m.attr("_ENG") = eng;
    nb::dict defaults;
    defaults["window_frame"] = py::float_of(py::get_item(eng, nb::str("psi_window_frame")));
    defaults["balcony_slab"] = py::float_of(py::get_item(eng, nb::str("psi_balcony_slab")));
    defaults["beam_column"] = py::float_of(py::get_item(eng, nb::str("psi_beam_column")));
    m.attr("_DEFAULT_PSI") = defaults;

    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "BuildingJunction",
        (std::string("def __init__(self, design_input: ") + kInputType + ") -> None").c_str(),
        &junction_init,
        "Keeps the design input as _input (not copied).  TypeError for a design_input that is no\n"
        "BuildingHVACInput; a field changed after the record was made to a value its construction refuses\n"
        "is a ValueError naming the field path, here and again as run starts.");
    ns["run"] = py::declared_method(
        "BuildingJunction",
        "def run(self) -> dict[str, typing.Any]",
        &run,
        "The psi values of the design's thermal bridges, a new map:\n"
        "  'junction_psi_values'  map of bridge type to psi, W/(m·K) (float), one entry per distinct\n"
        "                         type in the order each first occurs in junctions; a later bridge of\n"
        "                         the same type replaces the value (every bridge is evaluated)\n"
        "  'used_fem'             True when at least one psi came from the two-dimensional\n"
        "                         calculation, else False\n"
        "junctions None or empty: no bridge.  With use_fem_junction the component is asked\n"
        "(_fem_available); a component that answers false gets one UserWarning and every psi is\n"
        "the default.  A bridge whose calculation fails (or gives a psi that is not finite) gets its\n"
        "default with a UserWarning \"FEM Psi failed for '<type>' (<error>); using EN ISO 14683\n"
        "default\".  A component module that cannot be imported and a bridge without 'type' are\n"
        "errors for the caller.");
    ns["_bridge_psi"] = py::declared_method(
        "BuildingJunction",
        "def _bridge_psi(self, bridge: velanor.suites.thermal.building_hvac.models.ThermalBridge, "
        "fem: bool) -> float",
        [](nb::handle, nb::handle bridge, nb::handle fem) {
            nb::object default_psi = py::module_global("_DEFAULT_PSI");
            return bridge_psi(bridge, py::attr(bridge, "type"), py::truth(fem), default_psi).value;
        },
        "The psi of one bridge, W/(m·K): _DEFAULT_PSI of its type (0.1 when absent) unless fem is true;\n"
        "otherwise Junction2D().compute_psi_value(geometry_params, materials, use_fem=True).psi, or,\n"
        "when that fails, the default with a UserWarning.");
    ns["_fem_available"] = py::static_method(py::declared_function(
        "BuildingJunction", "def _fem_available() -> bool", &fem_available,
        "Junction2D.is_available() of velanor.core.fem_thermal_2d, imported now, answer unchanged."));
    g_init = nb::object(ns["__init__"]).release().ptr();
    g_run = nb::object(ns["run"]).release().ptr();
    g_class = py::make_class(m, "BuildingJunction", ns,
                             "Thermal-bridge psi values of one BuildingHVACInput: run() recomputes them on each call.")
                  .release()
                  .ptr();

    py::def(m,
            (std::string("def run_junction(design_input: ") + kInputType + ") -> dict[str, typing.Any]").c_str(),
            &run_junction,
            "BuildingJunction(design_input).run(): {'junction_psi_values': type -> psi in W/(m·K),\n"
            "'used_fem': bool}.");
    py::def(m,
            (std::string("def _run_on_checked(design_input: ") + kInputType + ") -> dict[str, typing.Any]").c_str(),
            &run_on_checked,
            "run_junction(design_input) for a record its caller has just checked (hvac_design): the same\n"
            "map, without checking the record again.");
}
