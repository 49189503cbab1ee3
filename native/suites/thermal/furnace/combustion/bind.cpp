// velanor.suites.thermal.furnace.combustion: the combustion figures of one
// furnace design.
//
// FurnaceCombustion(design_input).run() hands the design's fuel to
// velanor.core.combustion_model and packs its answers: theoretical and actual
// air, flue-gas composition, adiabatic flame temperature and heating value.
// The model's five functions are imported into this module's namespace when
// it is imported, and, like the two fuel tables, looked up there at each run
// (as a Python module's globals are), so a caller may put others in their
// place.
//
// The fuel-switching study (fuel_switching_assessment, switching_bind.cpp)
// compares the built-in fuels and electric heating for one furnace duty.
#include <nanobind/nanobind.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "velanor/names.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace velanor::furnace_combustion {
// fuel_switching_assessment and _fuel_reference_table (switching_bind.cpp)
void register_fuel_switching(nb::module_& m);
}  // namespace velanor::furnace_combustion

namespace {

// The record the module reads, as signatures show it.
const char* const kInputType = "velanor.suites.thermal.furnace.models.FurnaceDesignInput";

const char* const kModel = "velanor.core.combustion_model";
const char* const kModelNames[] = {"lhv_from_composition", "stoichiometric_air", "actual_air", "flue_gas_composition",
                                   "adiabatic_flame_temperature"};


// A record whose fuel_type names one built-in fuel but whose composition is
// another built-in fuel's (a copy made with model_copy(update={"fuel_type":
// ...}) keeps the composition of the record it copied, unvalidated) would
// burn as that other fuel: said, as the run goes on with the composition the
// record holds.
void warn_other_fuels_composition(nb::handle fuel, nb::handle composition) {
    nb::object table = py::module_global("_FUEL_COMPOSITIONS");
    if (!PyUnicode_Check(fuel.ptr()) || !PyDict_Check(table.ptr())) return;
    PyObject* own = PyDict_GetItemWithError(table.ptr(), fuel.ptr());
    if (!own) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    if (py::checked_status(PyObject_RichCompareBool(composition.ptr(), own, Py_EQ)) == 1) return;
    for (auto [other, built_in] : nb::borrow<nb::dict>(table)) {
        if (other.equal(fuel)) continue;
        if (py::checked_status(PyObject_RichCompareBool(composition.ptr(), built_in.ptr(), Py_EQ)) == 1) {
            py::warn_from_caller(py::fmt(
                "fuel_type = {!r} but fuel_composition is the built-in composition of {}: the fuel burns as {} "
                "(a copy made with model_copy(update=...) keeps the composition of the record it copied); assign "
                "fuel_type, or give fuel_composition, to burn {}",
                fuel, other, other, fuel));
            return;
        }
    }
}

void combustion_init(nb::handle self, nb::handle design_input) {
    py::check_record(design_input, "design_input", kInputType, false);
    self.attr("_input") = design_input;
}

nb::dict run(nb::handle self) {
    nb::object inp = py::attr(self, "_input");
    py::check_record(inp, "design_input", kInputType, false);

    // 1. the composition as floats, in the input's order (None: AttributeError naming 'items')
    nb::dict comp = py::float_map(py::attr(inp, "fuel_composition"), "fuel_composition");

    // 2. the fuel's heat of formation, 0.0 for a fuel the table lacks; a name
    // the record did not validate ("Natural Gas" in a copy) matches the table
    // as the record would match it
    nb::object table = py::module_global("_FUEL_HF");
    nb::object fuel = py::attr(inp, "fuel_type");
    if (PyUnicode_Check(fuel.ptr()) && py::checked_status(PySequence_Contains(table.ptr(), fuel.ptr())) == 0) {
        const std::vector<std::string> known = velanor::names::strings(table);
        const std::ptrdiff_t i = velanor::names::find(py::text(fuel, "fuel_type"), known);
        if (i >= 0) fuel = nb::str(known[static_cast<std::size_t>(i)].c_str());
    }
    nb::object hf = py::attr(table, "get")(fuel, 0.0);
    warn_other_fuels_composition(fuel, py::attr(inp, "fuel_composition"));

    // 3. heating value: a given one takes precedence over the composition
    nb::object lhv_given = py::attr(inp, "fuel_lhv");
    double lhv;
    if (!lhv_given.is_none()) {
        lhv = py::float_of(lhv_given, "fuel_lhv");
        if (!std::isfinite(lhv) || !(lhv > 0.0))
            py::raise_fmt(PyExc_ValueError, "fuel_lhv = {} must be a finite number > 0 (MJ/kg)", lhv);
    } else {
        lhv = py::float_of(py::module_global("lhv_from_composition")(comp, nb::arg("fuel_hf_kj_per_kg") = hf));
    }

    // 4. air
    nb::object alpha = py::attr(inp, "excess_air_ratio");
    const double theoretical = py::float_of(py::module_global("stoichiometric_air")(comp));
    const double actual = py::float_of(py::module_global("actual_air")(comp, alpha));

    // 5. flue gas, copied into a new map of floats
    nb::dict flue;
    nb::object flue_items = py::attr(py::module_global("flue_gas_composition")(comp, alpha), "items")();
    for (nb::handle pair : flue_items) {
        auto [key, value] = py::unpack_pair(pair);
        flue[key] = nb::float_(py::float_of(value));
    }

    // 6. flame temperature with the ambient air as combustion air
    const double tad = py::float_of(py::module_global("adiabatic_flame_temperature")(
        comp, alpha, nb::arg("T_air") = py::attr(inp, "ambient_temp"), nb::arg("fuel_hf_kj_per_kg") = hf));

    nb::dict out;
    out["theoretical_air"] = theoretical;
    out["actual_air"] = actual;
    out["flue_gas_composition"] = flue;
    out["adiabatic_flame_temp"] = tad;
    out["fuel_lhv_mj_kg"] = lhv;
    return out;
}

nb::dict run_combustion(nb::handle design_input) {
    return nb::cast<nb::dict>(py::module_global("FurnaceCombustion")(design_input).attr("run")());
}

// The heats of formation of the built-in fuels, kJ/kg: methane -74.87 kJ/mol
// / 16.043 g/mol and ammonia -46.19 kJ/mol / 17.031 g/mol; hydrogen is an
// element (0); coal, oil and biomass are taken as mixes of their elements (0).
nb::dict fuel_hf() {
    nb::dict d;
    d["natural_gas"] = -4666.0;
    d["hydrogen"] = 0.0;
    d["ammonia"] = -2712.0;
    d["coal"] = 0.0;
    d["oil"] = 0.0;
    d["biomass"] = 0.0;
    return d;
}

nb::dict composition(std::initializer_list<std::pair<const char*, double>> items) {
    nb::dict d;
    for (const auto& [k, v] : items) d[k] = v;
    return d;
}

// Ultimate analyses of the built-in fuels (kg/kg as fired): methane for
// natural gas, the pure gases, a bituminous coal and a residual fuel oil.
// The coal is the one the table "combustion_coefficients" describes (IPCC
// 2006 other bituminous coal): its carbon, 0.666 kg/kg, is the IPCC CO2
// factor 94.6 t/TJ times its net calorific value 25.8 MJ/kg times 12/44,
// and its hydrogen, oxygen, ash and moisture give it that calorific value
// (25.80 MJ/kg from the composition).
nb::dict fuel_compositions() {
    nb::dict d;
    d["natural_gas"] = composition(
        {{"C", 0.749}, {"H", 0.251}, {"O", 0.0}, {"N", 0.0}, {"S", 0.0}, {"ash", 0.0}, {"moisture", 0.0}});
    d["hydrogen"] = composition({{"H", 1.0}});
    d["ammonia"] = composition({{"N", 0.8235}, {"H", 0.1765}});
    d["coal"] = composition(
        {{"C", 0.666}, {"H", 0.034}, {"O", 0.075}, {"N", 0.014}, {"S", 0.01}, {"ash", 0.121}, {"moisture", 0.08}});
    d["oil"] = composition({{"C", 0.87}, {"H", 0.11}, {"O", 0.01}, {"S", 0.01}, {"ash", 0.0}, {"moisture", 0.0}});
    return d;
}

// ---------------------------------------------------------------- the fuel of a design record

// The constituents of a composition, as messages name them.
const char* const kConstituents = "'C', 'H', 'O', 'N', 'S', 'ash' and 'moisture'";

// The key of _FUEL_COMPOSITIONS that a fuel name stands for (matched without
// regard to case, blanks, hyphens and underscores), or None.
nb::object built_in_fuel(nb::handle table, nb::handle fuel) {
    if (!PyUnicode_Check(fuel.ptr())) return nb::none();
    if (PyDict_Check(table.ptr()) && PyDict_GetItemWithError(table.ptr(), fuel.ptr())) return nb::borrow(fuel);
    if (PyErr_Occurred()) throw nb::python_error();
    const std::vector<std::string> known = velanor::names::strings(table);
    const std::ptrdiff_t i = velanor::names::find(py::text(fuel, "fuel_type"), known);
    return i < 0 ? nb::none() : nb::object(nb::str(known[static_cast<std::size_t>(i)].c_str()));
}

// Whether a composition is one of the built-in ones (the record took it, the
// caller gave no other).
bool is_built_in(nb::handle table, nb::handle composition) {
    for (nb::handle key : table)
        if (py::checked_status(PyObject_RichCompareBool(composition.ptr(), py::get_item(table, key).ptr(), Py_EQ)) == 1)
            return true;
    return false;
}

// Before-validator of FurnaceDesignInput: a record built without a
// fuel_composition takes the built-in composition of its fuel_type (a new
// copy), so coal burns as coal and not as the default natural gas; a
// composition the caller gives is kept (a custom fuel).  A fuel type without
// a built-in composition (biomass, a name of the caller's own) needs one: a
// ValueError.  When fuel_type is assigned, a built-in composition follows the
// new fuel and a given one is kept.  default_fuel: the field's default; cls:
// the record class (pydantic calls a model validator as a class method).
nb::object fill_fuel_composition(nb::handle default_fuel, nb::handle /*cls*/, nb::handle data, nb::handle info) {
    if (!PyDict_Check(data.ptr())) return nb::borrow(data);
    const nb::str comp_key("fuel_composition"), type_key("fuel_type");
    nb::object table = py::module_global("_FUEL_COMPOSITIONS");
    nb::object field = py::attr(info, "field_name");
    if (!field.is_none()) {  // an assignment: data holds every field, the assigned one new
        if (!field.equal(type_key) ||
            !is_built_in(table, py::attr(data, "get")(comp_key)))
            return nb::borrow(data);
    } else if (py::checked_status(PyDict_Contains(data.ptr(), comp_key.ptr())) == 1) {
        return nb::borrow(data);
    }
    nb::object fuel = py::attr(data, "get")(type_key, default_fuel);
    if (!PyUnicode_Check(fuel.ptr())) return nb::borrow(data);  // the field's own check refuses it
    nb::object name = built_in_fuel(table, fuel);
    if (name.is_none()) {
        const std::vector<std::string> with_composition = velanor::names::strings(table);
        std::string known;
        for (const std::string& k : with_composition) known += (known.empty() ? "" : ", ") + k;
        // a name of no built-in fuel at all: the nearest one with a composition, as a hint
        std::string hint;
        if (velanor::names::find(py::text(fuel, "fuel_type"), velanor::names::strings(py::module_global("_FUEL_HF"))) < 0)
            hint = py::fmt("; closest: {!r}",
                           with_composition[velanor::names::closest(py::text(fuel, "fuel_type"), with_composition)]);
        py::raise_fmt(PyExc_ValueError, "fuel_type = {!r} has no built-in composition (fuels with one: {}{}): give "
                      "fuel_composition, the fuel's mass fractions (kg/kg) of {}", fuel, known, hint, kConstituents);
    }
    nb::dict out = nb::steal<nb::dict>(py::checked(PyDict_Copy(data.ptr())).release());
    out[comp_key] = py::checked(PyDict_Copy(py::get_item(table, name).ptr()));
    return out;
}

}  // namespace

VELANOR_NATIVE_MODULE(combustion, m) {
    py::init_module(m);
    m.doc() =
        "Combustion figures of a furnace design: theoretical and actual air (kg/kg fuel), flue-gas\n"
        "composition (volume fractions), adiabatic flame temperature (°C) and lower heating value\n"
        "(MJ/kg), computed by velanor.core.combustion_model (complete combustion without\n"
        "dissociation; see its documentation).\n\n"
        "fuel_switching_assessment (outside __all__) compares the built-in fuels and electric heating\n"
        "for one furnace duty by annual energy (kWh), CO2 (t) and cost (yuan).";
    m.attr("__all__") = nb::make_tuple("FurnaceCombustion", "run_combustion");
    for (const char* name : kModelNames) m.attr(name) = py::import_attr(kModel, name);
    m.attr("_FUEL_HF") = fuel_hf();
    m.attr("_FUEL_COMPOSITIONS") = fuel_compositions();

    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "FurnaceCombustion",
        "def __init__(self, design_input: velanor.suites.thermal.furnace.models.FurnaceDesignInput) -> None",
        &combustion_init,
        "Keeps the design input as _input (not copied).  TypeError for a design_input that is no\n"
        "FurnaceDesignInput; its fields are checked as run reads them.");
    ns["run"] = py::declared_method(
        "FurnaceCombustion",
        "def run(self) -> dict[str, typing.Any]",
        &run,
        "The combustion figures of the design input, a new map:\n"
        "  'theoretical_air'       stoichiometric air, kg per kg of fuel\n"
        "  'actual_air'            air at the input's excess_air_ratio, kg per kg of fuel\n"
        "  'flue_gas_composition'  new map of flue species to volume fraction (floats)\n"
        "  'adiabatic_flame_temp'  flame temperature with combustion air at ambient_temp, °C\n"
        "  'fuel_lhv_mj_kg'        the input's fuel_lhv when given (finite, > 0, else ValueError),\n"
        "                          otherwise the heating value of the composition, MJ/kg\n"
        "The composition is passed as floats; the fuel's heat of formation is _FUEL_HF[fuel_type]\n"
        "(0.0 for other fuel types).  Errors of the combustion model pass unchanged.");
    py::make_class(m, "FurnaceCombustion", ns,
                   "Combustion calculation of one FurnaceDesignInput: run() recomputes its figures on each call.");

    py::def(m,
            "def run_combustion(design_input: velanor.suites.thermal.furnace.models.FurnaceDesignInput) "
            "-> dict[str, typing.Any]",
            &run_combustion,
            "FurnaceCombustion(design_input).run(): the combustion figures of the design (air in kg/kg fuel,\n"
            "flue volume fractions, flame temperature in °C, heating value in MJ/kg).");

    py::def(m,
            "def _fill_fuel_composition(default_fuel: str, cls: type, data: typing.Any, "
            "info: pydantic_core.core_schema.ValidationInfo) -> typing.Any",
            &fill_fuel_composition,
            "Before-validator of FurnaceDesignInput: a record given no fuel_composition takes the built-in\n"
            "composition of its fuel_type (default_fuel when none is given; a new copy of\n"
            "_FUEL_COMPOSITIONS[fuel], the name matched without regard to case, blanks, hyphens and\n"
            "underscores); a given composition is kept (a custom fuel).  A fuel type without a built-in\n"
            "composition needs one given: ValueError.  On assignment of fuel_type a built-in composition\n"
            "follows the new fuel (a given one is kept).  A new map, or data unchanged.");

    velanor::furnace_combustion::register_fuel_switching(m);
}
