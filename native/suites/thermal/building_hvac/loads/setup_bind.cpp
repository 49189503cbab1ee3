// The Python face of the calculator's set-up: BuildingLoads.__init__.
//
// The constructor keeps the record by reference, loads the weather year of
// its city and climate scenario with the module's load_city and builds the
// module's EnvelopeModel on it; it checks nothing itself, and the errors of
// both collaborators pass unchanged.
#include <nanobind/nanobind.h>

#include <string>

#include "module.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

namespace velanor::building_loads {

namespace {

void loads_init(nb::handle self, nb::handle design_input) {
    py::check_record(design_input, "design_input", kInputType);
    self.attr("_input") = design_input;
    nb::object city = py::attr(design_input, "city");
    nb::object scenario = py::attr(design_input, "climate_scenario");
    nb::object weather = py::module_global("load_city")(city, nb::arg("climate_scenario") = scenario);
    self.attr("_weather") = weather;
    self.attr("_env") = py::module_global("EnvelopeModel")(weather);
}

}  // namespace

void check_input(nb::handle self) {
    py::check_record(py::attr(self, "_input"), "design_input", kInputType);
}

void register_setup(nb::module_& /*m*/, nb::dict& methods) {
    const std::string sig = std::string("def __init__(self, design_input: ") + kInputType + ") -> None";
    methods["__init__"] = py::declared_method(
        "BuildingLoads", sig.c_str(), &loads_init,
        "The load calculator of one building: keeps design_input as _input (by reference, never\n"
        "changed; its fields are read when an operation needs them), _weather = load_city(city,\n"
        "climate_scenario=climate_scenario) of the record (hourly temperature °C, relative humidity %\n"
        "and global horizontal irradiance W/m²) and _env = EnvelopeModel(_weather).  Errors of the\n"
        "weather loader and the envelope model pass unchanged.  TypeError for a design_input that is\n"
        "no BuildingHVACInput; a field changed after the record was made to a value its construction\n"
        "refuses is a ValueError naming the field path, here and again as each public operation (run,\n"
        "run_hourly, ventilation_compliance, dcv_ventilation_savings, thermal_comfort_check) starts.");
}

}  // namespace velanor::building_loads
