// What the source files of velanor.suites.thermal.building_hvac.loads share.
//
// The module is built from every .cpp file of this folder (CMakeLists.txt
// globs it).  Each group of operations of the load calculator lives in its
// own files: <group>.hpp/.cpp for the arithmetic (plain C++, no binding
// types) and <group>_bind.cpp for its Python face, which defines the group's
// module-level helpers on the module and puts the group's methods of
// BuildingLoads into the method map through one register_* function.
// bind.cpp calls every register_* function and then makes the class, its
// methods in the order kMethodOrder (bind.cpp) gives; a method that is not
// listed there follows the listed ones.  A new group adds its files,
// declares its register_* function below and calls it from bind.cpp.
//
// The collaborators the module imports (load_city, EnvelopeModel,
// Construction, Layer, the psychrometric and ventilation functions,
// BUILDING_TO_VENTILATION_CATEGORY, load_key_values) and the constants made at
// import (_RHO_AIR, _ENG, _T_COOL, _T_HEAT, _RH_IN, _T_GROUND) are bound in
// the module's namespace and read at each call with py::module_global, as a
// Python module's globals are, so a caller may put others in their place.
// The solar functions are imported from their module inside each call that
// uses them.  The calculator's operations call one another through the
// instance (self._envelope_flux(...)), so an instance or subclass may
// replace any of them.
#pragma once

#include <nanobind/nanobind.h>

namespace velanor::building_loads {

namespace nb = nanobind;

// The Python type of the building record, as signatures show it.
inline constexpr const char* kInputType = "velanor.suites.thermal.building_hvac.models.BuildingHVACInput";
// The calculator's record checked as each public operation starts: a
// BuildingHVACInput whose fields its construction would accept
// (py::check_record), so a field changed after it was made is refused naming
// its path before any load is computed.  Construction checks it the same way.
void check_input(nb::handle self);

// The module of the solar functions the solar-gain operations import.
inline constexpr const char* kSolarModule = "velanor.suites.thermal.building_hvac.solar";

// Set-up: __init__ (the record, its weather year and envelope model).
void register_setup(nb::module_& m, nb::dict& methods);
// Envelope conduction: _to_core_construction (module level), _envelope_flux,
// _response_series, _ctf_flux.
void register_envelope(nb::module_& m, nb::dict& methods);
// Window solar gains: _solar_flux, _solar_flux_year.
void register_solar_gains(nb::module_& m, nb::dict& methods);
// Internal gains: _internal_flux.
void register_internal_gains(nb::module_& m, nb::dict& methods);
// Outdoor air: _building_category, _design_ventilation_flow_m3_h,
// _dcv_flow_series, _ventilation_flow_series.
void register_outdoor_air(nb::module_& m, nb::dict& methods);
// Outdoor-air load: _w_from_rh (module level), _ventilation_flux,
// _ventilation_annual_kwh, dcv_ventilation_savings.
void register_ventilation_load(nb::module_& m, nb::dict& methods);
// Design days: run_loads (module level), run, _design_days, _day_loads.
void register_design_day(nb::module_& m, nb::dict& methods);
// Full year: run_hourly.
void register_hourly(nb::module_& m, nb::dict& methods);
// Checks: ventilation_compliance, thermal_comfort_check.
void register_verdicts(nb::module_& m, nb::dict& methods);

}  // namespace velanor::building_loads
