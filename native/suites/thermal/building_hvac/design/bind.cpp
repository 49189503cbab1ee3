// velanor.suites.thermal.building_hvac.design: the design run of one
// building.
//
// hvac_design(design_input, standards=None) runs the design-day loads, the
// annual energy, the thermal-bridge psi values and the energy-code checks,
// in this order, sizes the chiller and the boiler on the peak loads with the
// table's margin, and packs everything into a BuildingHVACResult.  The four
// steps, the result record and _ENG are module attributes bound at import
// and looked up at each call (as a Python module's globals are), so a caller
// may put others in their place.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

// The record the module reads, as signatures show it.
const char* const kInputType = "velanor.suites.thermal.building_hvac.models.BuildingHVACInput";

const char* const kLoader = "velanor.data.thermal_data_loader";
const char* const kModels = "velanor.suites.thermal.building_hvac.models";
const char* const kLoads = "velanor.suites.thermal.building_hvac.loads";
const char* const kEnergy = "velanor.suites.thermal.building_hvac.energy";
const char* const kJunction = "velanor.suites.thermal.building_hvac.junction";
const char* const kCompliance = "velanor.suites.thermal.building_hvac.compliance";
const char* const kTable = "hvac_design_conditions";

nb::object entry(nb::handle map, const char* key) { return py::get_item(map, nb::str(key)); }

// float() of a map entry, finite: a NaN or infinite figure from a step is
// refused by name rather than passed into the result.
double figure(nb::handle map, const char* map_name, const char* key) {
    const double x = py::float_of(entry(map, key));
    if (!std::isfinite(x)) py::raise_fmt(PyExc_ValueError, "{}[{!r}] = {!r} is not finite", map_name, key, x);
    return x;
}

// A peak load of the loads map, kW: finite and >= 0.
double peak(nb::handle loads, const char* key) {
    const double x = figure(loads, "loads", key);
    if (x < 0.0) py::raise_fmt(PyExc_ValueError, "loads[{!r}] = {!r} < 0", key, x);
    return x;
}

// The junction and compliance steps as imported, and their forms for a record already checked: hvac_design
// checks the record once, so where a step is still the one imported it is run without checking it again.
// Both are kept for the life of the process.
struct CheckedStep {
    PyObject* imported = nullptr;
    PyObject* on_checked = nullptr;
};
CheckedStep g_junction, g_compliance;

// The step of that name looked up now: the form for a checked record when it is still the one imported.
nb::object step(const char* name, const CheckedStep& s) {
    nb::object found = py::module_global(name);
    return found.ptr() == s.imported ? nb::borrow(s.on_checked) : found;
}

nb::object hvac_design(nb::handle design_input, nb::handle standards) {
    // 1. standards: None or a list, before any step runs
    if (!standards.is_none() && !PyList_Check(standards.ptr()))
        py::raise_type("standards must be a list or None, not " + py::kind_of(standards));
    py::check_record(design_input, "design_input", kInputType);

    // 2-5. the four steps, each looked up now, called by position
    nb::object loads = py::module_global("run_loads")(design_input);
    nb::object energy = py::module_global("run_energy")(design_input, loads);
    nb::object junction = step("run_junction", g_junction)(design_input);
    nb::object compliance = step("run_compliance", g_compliance)(design_input, loads, energy, standards);

    // 6. sizing on the design-day peaks
    const double peak_cooling = peak(loads, "peak_cooling_load_kw");
    const double peak_heating = peak(loads, "peak_heating_load_kw");
    const double margin = figure(py::module_global("_ENG"), "_ENG", "equipment_sizing_margin");
    if (!(margin > 0.0))
        py::raise_fmt(PyExc_ValueError, "_ENG['equipment_sizing_margin'] = {!r} must be > 0", margin);

    // 7. the result, fetched in the record's order
    nb::dict kw;
    kw["peak_cooling_load_kw"] = peak_cooling;
    kw["peak_heating_load_kw"] = peak_heating;
    kw["hourly_cooling_load"] = entry(loads, "hourly_cooling_load");
    kw["hourly_heating_load"] = entry(loads, "hourly_heating_load");
    kw["load_breakdown"] = entry(loads, "load_breakdown");
    for (const char* key :
         {"annual_cooling_energy_kwh", "annual_heating_energy_kwh", "annual_total_energy_kwh", "eui_kwh_m2"})
        kw[key] = figure(energy, "energy", key);
    kw["recommended_chiller_capacity_kw"] = peak_cooling * margin;
    kw["recommended_boiler_capacity_kw"] = peak_heating * margin;
    kw["junction_psi_values"] = py::attr(junction, "get")("junction_psi_values");
    kw["compliance"] = entry(compliance, "compliance");
    kw["compliance_meta"] = entry(compliance, "compliance_meta");
    nb::object result_type = py::module_global("BuildingHVACResult");
    return py::checked(PyObject_Call(result_type.ptr(), nb::tuple().ptr(), kw.ptr()));
}

}  // namespace

VELANOR_NATIVE_MODULE(design, m) {
    py::init_module(m);
    m.doc() =
        "The design run of one building: hvac_design runs the design-day loads, the annual energy,\n"
        "the thermal-bridge psi values and the energy-code checks, sizes the chiller and the boiler\n"
        "(peak load x the table's equipment_sizing_margin, kW) and returns a BuildingHVACResult.";
    nb::list names;
    names.append("hvac_design");
    m.attr("__all__") = names;
    m.attr("load_key_values") = py::import_attr(kLoader, "load_key_values");
    m.attr("run_compliance") = py::import_attr(kCompliance, "run_compliance");
    g_compliance = {py::module_global("run_compliance").release().ptr(),
                    py::import_attr(kCompliance, "_run_on_checked").release().ptr()};
    m.attr("run_energy") = py::import_attr(kEnergy, "run_energy");
    m.attr("run_loads") = py::import_attr(kLoads, "run_loads");
    m.attr("BuildingHVACInput") = py::import_attr(kModels, "BuildingHVACInput");
    m.attr("BuildingHVACResult") = py::import_attr(kModels, "BuildingHVACResult");
    m.attr("run_junction") = py::import_attr(kJunction, "run_junction");
    g_junction = {py::module_global("run_junction").release().ptr(),
                  py::import_attr(kJunction, "_run_on_checked").release().ptr()};
    m.attr("_ENG") = py::module_global("load_key_values")(kTable);

    py::def(m,
            (std::string("def hvac_design(design_input: ") + kModels +
            ".BuildingHVACInput, standards: list[str] | None = None) -> " + kModels + ".BuildingHVACResult")
            .c_str(),
            &hvac_design,
            "The design of one building as a BuildingHVACResult.\n\n"
            "design_input: a BuildingHVACInput, handed unchanged to the four steps (never written).\n"
            "standards: None or a list of energy-code names (keys or display names), handed to the\n"
            "compliance step as given; None (or []) means the record's own standards.  TypeError for\n"
            "another kind, before any step runs.\n\n"
            "Steps, in order, each the module attribute of that name at call time: loads =\n"
            "run_loads(design_input) (the design-day map), energy = run_energy(design_input, loads),\n"
            "junction = run_junction(design_input), compliance = run_compliance(design_input, loads,\n"
            "energy, standards).  Their errors pass unchanged and stop the run.\n\n"
            "Result: the peak cooling and heating loads (kW) and the design-day profiles and breakdown\n"
            "of the loads map; the annual cooling, heating and total energy (kWh) and the energy-use\n"
            "intensity (kWh/m²) of the energy map; recommended chiller and boiler capacities = the\n"
            "peaks x _ENG['equipment_sizing_margin'] (kW); the junction map's 'junction_psi_values'\n"
            "(W/(m·K) by bridge type; None when absent); the compliance map's 'compliance' and\n"
            "'compliance_meta'.  Figures convert with float() and must be finite (ValueError naming\n"
            "the map and key), the peaks >= 0 and the margin > 0; a missing key is a KeyError naming it.");
}
