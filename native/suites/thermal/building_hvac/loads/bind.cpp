// velanor.suites.thermal.building_hvac.loads: heating and cooling loads of
// one building treated as a single thermal zone.
//
// At import the module binds its collaborators in its namespace (numpy as
// np, the envelope core, the psychrometric and ventilation functions, the
// weather loader, the table loader and the building records), sets its
// public names, and reads the design-conditions table "hvac_design_conditions"
// into _ENG with the four constants taken from it (_T_COOL, _T_HEAT, _RH_IN,
// _T_GROUND; a missing key or a value that is no number fails the import).
// Then each group of operations registers its module-level helpers and its
// methods (module.hpp), and the class BuildingLoads is made with its methods
// in the order of kMethodOrder.
#include <nanobind/nanobind.h>

#include <string>

#include "module.hpp"
#include "velanor/py.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace bl = velanor::building_loads;

namespace {

// The methods of BuildingLoads in the order the class defines them.
const char* const kMethodOrder[] = {
    "__init__",
    "run",
    "run_hourly",
    "_design_days",
    "_day_loads",
    "_envelope_flux",
    "_response_series",
    "_ctf_flux",
    "_solar_flux",
    "_solar_flux_year",
    "_internal_flux",
    "_building_category",
    "_design_ventilation_flow_m3_h",
    "_dcv_flow_series",
    "_ventilation_flow_series",
    "ventilation_compliance",
    "_ventilation_annual_kwh",
    "dcv_ventilation_savings",
    "thermal_comfort_check",
    "_ventilation_flux",
};

struct Import {
    const char* module;
    const char* name;
};

const Import kImports[] = {
    {"velanor.core.building_envelope", "Construction"},
    {"velanor.core.building_envelope", "EnvelopeModel"},
    {"velanor.core.building_envelope", "Layer"},
    {"velanor.core.psychrometrics", "enthalpy"},
    {"velanor.core.psychrometrics", "mixing_ratio"},
    {"velanor.core.psychrometrics", "pmv_ppd"},
    {"velanor.core.psychrometrics", "saturated_vapor_pressure"},
    {"velanor.core.ventilation", "breathing_zone_outdoor_air"},
    {"velanor.core.ventilation", "dcv_people_term_l_s"},
    {"velanor.core.ventilation", "load_ventilation_standard"},
    {"velanor.core.weather_data", "load_city"},
    {"velanor.data.thermal_data_loader", "load_key_values"},
    {"velanor.suites.thermal.building_hvac.models", "BUILDING_TO_VENTILATION_CATEGORY"},
    {"velanor.suites.thermal.building_hvac.models", "BuildingHVACInput"},
    {"velanor.suites.thermal.building_hvac.models", "FloorConstruction"},
    {"velanor.suites.thermal.building_hvac.models", "RoofConstruction"},
    {"velanor.suites.thermal.building_hvac.models", "WallConstruction"},
};

}  // namespace

VELANOR_NATIVE_MODULE(loads, m) {
    py::init_module(m);
    m.doc() =
        "Heating and cooling loads of one building treated as a single thermal zone.\n\n"
        "BuildingLoads(design_input) holds a BuildingHVACInput, the weather year of its city and climate\n"
        "scenario (velanor.core.weather_data.load_city) and an EnvelopeModel on that year.  Its\n"
        "components, all hourly in W and positive when heat enters the zone (the envelope conduction\n"
        "operation alone returns a loss, positive when heat leaves):\n"
        "- envelope conduction: walls and roof by their whole response (the response-factor method of\n"
        "  the ASHRAE Handbook - Fundamentals, Mitalas and Stephenson: the hourly temperatures linear\n"
        "  between the hours, every lag until the wall's response has died out), closed on each\n"
        "  element's U-value (surface resistances by its direction of heat flow), a design day taken as\n"
        "  a day that repeats; windows steady-state; the floor steady-state against the ground\n"
        "  temperature;\n"
        "- window solar gains from the global horizontal irradiance (velanor.suites.thermal.\n"
        "  building_hvac.solar), the SHGC corrected at the solar zenith angle;\n"
        "- internal gains of people (75 W each), lighting and equipment, scaled by the schedule's use\n"
        "  fraction (its 'lighting' entry / 10);\n"
        "- outdoor air: the ASHRAE 62.1 breathing-zone flow or the user's rate (m³/h), fixed or\n"
        "  demand-controlled.\n\n"
        "Design conditions (table 'hvac_design_conditions', read at import): _T_COOL and _T_HEAT the\n"
        "indoor set-points (°C), _RH_IN the indoor relative humidity (%), _T_GROUND the ground\n"
        "temperature under the floor (°C); _RHO_AIR = 1.2 kg/m³ the density of outdoor air.\n\n"
        "Runs: run() (and run_loads(design_input)) gives the design-day loads: peak cooling and heating\n"
        "loads (kW) of the hottest and the coldest day of the weather year, their 24-hour profiles, the\n"
        "breakdown of the cooling peak, the ASHRAE 62.1 outdoor-air verdict and the Fanger PMV/PPD\n"
        "comfort check; run_hourly() the loads of every hour of the year (kW) with a balance-temperature\n"
        "deadband, their annual sums (kWh) and peaks; dcv_ventilation_savings() the annual outdoor-air\n"
        "load with fixed and with demand-controlled ventilation.";

    // Collaborators, bound by name: every operation reads them from here.
    m.attr("np") = nb::module_::import_("numpy");
    for (const Import& imp : kImports) m.attr(imp.name) = py::import_attr(imp.module, imp.name);

    m.attr("__all__") = nb::make_tuple("BuildingLoads", "run_loads");

    // Design conditions, read once at import.
    m.attr("_RHO_AIR") = 1.2;
    nb::object table = py::module_global("load_key_values")("hvac_design_conditions");
    m.attr("_ENG") = table;
    m.attr("_T_COOL") = py::float_of(py::get_item(table, nb::str("indoor_cooling_setpoint_c")));
    m.attr("_T_HEAT") = py::float_of(py::get_item(table, nb::str("indoor_heating_setpoint_c")));
    m.attr("_RH_IN") = py::float_of(py::get_item(table, nb::str("indoor_relative_humidity_pct")));
    m.attr("_T_GROUND") = py::float_of(py::get_item(table, nb::str("ground_temperature_c")));

    nb::dict methods;
    bl::register_setup(m, methods);
    bl::register_envelope(m, methods);
    bl::register_solar_gains(m, methods);
    bl::register_internal_gains(m, methods);
    bl::register_outdoor_air(m, methods);
    bl::register_ventilation_load(m, methods);
    bl::register_design_day(m, methods);
    bl::register_hourly(m, methods);
    bl::register_verdicts(m, methods);

    nb::dict ns;
    for (const char* name : kMethodOrder)
        if (methods.contains(name)) ns[name] = methods[name];
    for (auto [name, fn] : methods)
        if (!ns.contains(name)) ns[name] = fn;
    py::make_class(m, "BuildingLoads", ns, "Peak-load and 24 h-profile calculator.");
}
