// The Python face of the fuel-switching study: fuel_switching_assessment and
// _fuel_reference_table (module-level, outside __all__).
//
// Each fuel is re-balanced on a copy of the design input that carries the
// fuel's built-in composition (and no given heating value, so the fuel's own
// composition sets it); electric heating is priced as a loss-free resistance
// heater supplying the useful heat and the wall loss of the design as it is.
// Emission factors and prices come from the "combustion_coefficients" table,
// read afresh at each call.  run_budget is imported from the budget module
// inside the call (that module imports this one at its own import);
// run_combustion, _FUEL_COMPOSITIONS and _fuel_reference_table are looked up
// in this module's namespace at each call.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "switching.hpp"
#include "velanor/constants.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace velanor::furnace_combustion {

namespace {

const char* const kLoaderModule = "velanor.data.thermal_data_loader";
const char* const kBudgetModule = "velanor.suites.thermal.furnace.budget";
const char* const kTable = "combustion_coefficients";
const char* const kInputType = "velanor.suites.thermal.furnace.models.FurnaceDesignInput";

// More scenarios than this in one study cannot be meant (there are six
// kinds of heating to compare); each costs a heat budget.
constexpr Py_ssize_t kMaxAlternatives = 1000;
// Operating hours beyond a leap year cannot be meant.
constexpr double kHoursPerLeapYear = 8784.0;

// ---------------------------------------------------------------- the reference table

enum class Rule { Positive, NonNegative, AboveAbsoluteZero };

// A number cell of a table row: float(cell), or `empty` when the cell is
// false (an empty text, a missing value).  A number that cannot be meant is
// a ValueError naming the table, the column and the fuel.
nb::object number_cell(nb::handle row, nb::handle fuel, const char* column, nb::handle empty, Rule rule) {
    nb::object cell = py::get_item(row, nb::str(column));
    if (!py::truth(cell)) return nb::borrow(empty);
    const double v = py::float_of(cell);
    bool ok = std::isfinite(v);
    const char* wanted = "";
    switch (rule) {
        case Rule::Positive:
            ok = ok && v > 0.0;
            wanted = "> 0";
            break;
        case Rule::NonNegative:
            ok = ok && v >= 0.0;
            wanted = ">= 0";
            break;
        case Rule::AboveAbsoluteZero:
            ok = ok && v > -constants::kKelvin;
            wanted = "> -273.15";
            break;
    }
    if (!ok)
        py::raise_fmt(PyExc_ValueError, "{} = {!r} for fuel {!r} in table '{}' is not a finite number {}", column,
                      nb::float_(v), fuel, kTable, wanted);
    return nb::float_(v);
}

nb::dict fuel_reference_table() {
    nb::object rows = py::import_attr(kLoaderModule, "load_thermal_table")(kTable);
    nb::dict table;
    nb::object none = nb::none(), zero = nb::float_(0.0);
    for (nb::handle row : rows) {
        nb::object fuel = py::get_item(row, nb::str("fuel_type"));
        nb::dict entry;
        entry["lhv_mj_kg"] = number_cell(row, fuel, "lhv_mj_kg", none, Rule::Positive);
        entry["co2_factor_kg_per_kwh"] = number_cell(row, fuel, "co2_factor_kg_per_kwh", zero, Rule::NonNegative);
        entry["price_yuan_per_kwh"] = number_cell(row, fuel, "price_yuan_per_kwh", zero, Rule::NonNegative);
        entry["tad_ref_c"] = number_cell(row, fuel, "tad_ref_c", none, Rule::AboveAbsoluteZero);
        entry["source"] = py::attr(row, "get")("source", "");
        table[fuel] = entry;  // a later row replaces the entry; the fuel keeps its place
    }
    return table;
}

// ---------------------------------------------------------------- the study

double annual_hours(nb::handle design_input) {
    const double h = py::to_float(py::attr(design_input, "annual_operating_hours"), "annual_operating_hours");
    if (!std::isfinite(h)) py::raise_value("annual_operating_hours = " + py::repr(h) + " is not finite");
    if (h < 0.0) py::raise_value("annual_operating_hours = " + py::repr(h) + " < 0");
    if (h > kHoursPerLeapYear)
        py::raise_value("annual_operating_hours = " + py::repr(h) + " > 8784 (the hours of a leap year)");
    return h;
}

double number(nb::handle map, const char* key) { return py::float_of(py::get_item(map, nb::str(key))); }

struct Scenario {
    nb::dict map;
    double cost = 0.0;
    bool current = false;
};

// The scenario map of one fuel (lhv None for electricity) at input_kw over
// `hours`, priced by its table entry.
Scenario scenario(nb::handle fuel, bool is_current, nb::handle lhv, double input_kw, double hours, nb::handle entry) {
    const double factor = number(entry, "co2_factor_kg_per_kwh");
    const double price = number(entry, "price_yuan_per_kwh");
    if (!std::isfinite(input_kw))
        py::raise_fmt(PyExc_ValueError, "fuel_input_kw = {!r} for fuel {!r} is not finite", nb::float_(input_kw),
                      fuel);
    const AnnualFigures f = annual_figures(input_kw, hours, factor, price);
    const std::pair<const char*, double> figures[] = {
        {"annual_energy_kwh", f.energy_kwh}, {"annual_co2_tonne", f.co2_tonne}, {"annual_cost_yuan", f.cost_yuan}};
    for (const auto& [name, v] : figures)
        if (!std::isfinite(v))
            py::raise_fmt(PyExc_ValueError, "{} = {!r} for fuel {!r} is not finite (beyond the float range)", name,
                          nb::float_(v), fuel);

    Scenario s;
    s.map["fuel"] = fuel;
    s.map["is_current"] = nb::bool_(is_current);
    s.map["lhv_mj_kg"] = lhv;
    s.map["fuel_input_kw"] = input_kw;
    s.map["annual_energy_kwh"] = f.energy_kwh;
    s.map["co2_factor_kg_per_kwh"] = factor;
    s.map["annual_co2_tonne"] = f.co2_tonne;
    s.map["price_yuan_per_kwh"] = price;
    s.map["annual_cost_yuan"] = f.cost_yuan;
    s.map["source"] = py::get_item(entry, nb::str("source"));
    s.cost = f.cost_yuan;
    s.current = is_current;
    return s;
}

bool is_electric(nb::handle name) { return py::equals(name, "electric"); }

nb::dict fuel_switching_assessment(nb::handle design_input, nb::handle alternatives) {
    py::check_record(design_input, "design_input", kInputType, false);
    if (!alternatives.is_none() && !PyList_CheckExact(alternatives.ptr()))
        py::raise_type("alternatives must be a list or None, not " + py::kind_of(alternatives));
    if (!alternatives.is_none() && PyList_GET_SIZE(alternatives.ptr()) > kMaxAlternatives)
        py::raise_value("alternatives holds " + std::to_string(PyList_GET_SIZE(alternatives.ptr())) +
                        " names > " + std::to_string(kMaxAlternatives) + " (far beyond the fuels to compare)");

    // 1. the budget, the reference table and the current fuel
    nb::object run_budget = py::import_attr(kBudgetModule, "run_budget");
    nb::object table = py::module_global("_fuel_reference_table")();
    nb::object current = py::attr(design_input, "fuel_type");
    nb::object compositions = py::module_global("_FUEL_COMPOSITIONS");

    // 2. the names: as given (a snapshot of the list), or electricity and the
    //    table's fuels that have a built-in composition, in table order
    std::vector<nb::object> names;
    if (alternatives.is_none()) {
        for (nb::handle fuel : table)
            if (is_electric(fuel) || py::checked_status(PySequence_Contains(compositions.ptr(), fuel.ptr())) == 1)
                names.push_back(nb::borrow(fuel));
    } else {
        for (nb::handle name : alternatives) names.push_back(nb::borrow(name));
    }

    // 3. the operating hours
    const double hours = annual_hours(design_input);

    // 4. one scenario per name, in order
    std::vector<Scenario> scenarios;
    for (const nb::object& name : names) {
        velanor::check_interrupt();
        if (is_electric(name)) {
            nb::object entry = py::get_item(table, nb::str("electric"));
            nb::object parts = py::get_item(run_budget(design_input), nb::str("budget"));
            const double power = number(parts, "useful") + number(parts, "wall_loss");
            scenarios.push_back(scenario(name, false, nb::none(), power, hours, entry));
            continue;
        }
        nb::object composition = py::attr(compositions, "get")(name);
        if (composition.is_none()) py::raise_fmt(PyExc_ValueError, "no composition defined for fuel '{}'", name);
        nb::object entry = py::get_item(table, name);  // a fuel without a price is refused, never free
        nb::dict update;
        update["fuel_type"] = name;
        update["fuel_composition"] = composition;
        update["fuel_lhv"] = nb::none();  // the heating value of this fuel's own composition
        nb::object copy = py::attr(design_input, "model_copy")(nb::arg("update") = update);
        nb::object lhv = nb::float_(number(py::module_global("run_combustion")(copy), "fuel_lhv_mj_kg"));
        const double input_kw = number(py::get_item(run_budget(copy), nb::str("budget")), "fuel_input");
        const bool is_current =
            py::checked_status(PyObject_RichCompareBool(name.ptr(), current.ptr(), Py_EQ)) == 1;
        scenarios.push_back(scenario(name, is_current, lhv, input_kw, hours, entry));
    }

    // 5. cheapest first; equal costs keep the order of the names
    std::vector<double> costs;
    for (const Scenario& s : scenarios) costs.push_back(s.cost);
    const std::vector<std::size_t> order = cheapest_first(costs);
    nb::list sorted;
    for (std::size_t i : order) sorted.append(scenarios[i].map);

    // 6. the base: the first current scenario, else the cheapest
    if (order.empty())
        py::raise(PyExc_IndexError,
                  "alternatives = [] leaves no scenario to take as the base: list index out of range");
    std::size_t base = order.front();
    for (std::size_t i : order)
        if (scenarios[i].current) {
            base = i;
            break;
        }

    nb::dict out;
    out["scenarios"] = sorted;
    out["current_fuel"] = current;
    out["current_annual_co2_tonne"] = number(scenarios[base].map, "annual_co2_tonne");
    out["current_annual_cost_yuan"] = number(scenarios[base].map, "annual_cost_yuan");
    return out;
}

}  // namespace

void register_fuel_switching(nb::module_& m) {
    py::def(m,
            "def _fuel_reference_table() -> dict[str, dict[str, typing.Any]]",
            &fuel_reference_table,
            "The 'combustion_coefficients' table, read afresh: fuel type -> {'lhv_mj_kg' (MJ/kg or None),\n"
            "'co2_factor_kg_per_kwh' (kg CO2 per kWh of input, 0.0 when empty), 'price_yuan_per_kwh'\n"
            "(yuan per kWh of input, 0.0 when empty), 'tad_ref_c' (°C or None), 'source' (text)}, in table\n"
            "order (a later row of the same fuel replaces the entry).  A row without one of the columns is\n"
            "a KeyError; a number that is not finite, or out of range (a heating value <= 0, a factor or\n"
            "price < 0, a temperature at or below absolute zero), a ValueError naming the fuel.");
    py::def(m,
            (std::string("def fuel_switching_assessment(design_input: ") + kInputType +
            ", alternatives: list[str] | None = None) -> dict[str, typing.Any]")
            .c_str(),
            &fuel_switching_assessment,
            "Fuels and electric heating compared for the furnace duty of design_input by annual energy,\n"
            "CO2 and cost.\n\n"
            "alternatives: fuel types to assess, in order (None: 'electric' and the fuels of the\n"
            "'combustion_coefficients' table that have a built-in composition, in table order).  A fuel is\n"
            "re-balanced (run_budget) on a copy of the input with its built-in composition\n"
            "(_FUEL_COMPOSITIONS) and its heating value from that composition; 'electric' is a loss-free\n"
            "resistance heater supplying the useful heat plus the wall loss of the input's own budget.\n"
            "Returns a new map:\n"
            "  'scenarios'                 scenario maps, cheapest first (a stable sort): 'fuel',\n"
            "                              'is_current', 'lhv_mj_kg' (MJ/kg; None for electricity),\n"
            "                              'fuel_input_kw' (kW), 'annual_energy_kwh' (kWh/year),\n"
            "                              'co2_factor_kg_per_kwh', 'annual_co2_tonne' (t/year),\n"
            "                              'price_yuan_per_kwh', 'annual_cost_yuan' (yuan/year), 'source'\n"
            "  'current_fuel'              the input's fuel_type\n"
            "  'current_annual_co2_tonne'  of the first scenario of the current fuel (else the cheapest)\n"
            "  'current_annual_cost_yuan'  likewise\n"
            "ValueError \"no composition defined for fuel '<name>'\" for a fuel without a built-in\n"
            "composition; KeyError for a fuel (or 'electric') without a row in the table; IndexError for\n"
            "an empty list; TypeError for alternatives that are neither a list nor None; ValueError for\n"
            "more than 1000 names and for annual_operating_hours outside 0 to 8784 h.  Errors of the\n"
            "combustion and the budget pass unchanged; the input is never changed.");
}

}  // namespace velanor::furnace_combustion
