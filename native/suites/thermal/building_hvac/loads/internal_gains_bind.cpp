// The Python face of the internal gains: BuildingLoads._internal_flux.
//
// The envelope model's internal_loads(schedule_template, hour) gives the use
// fraction of each hour (its "lighting" entry / 10; the model's own weekly
// schedules are asked for one week, which repeats); the record's densities
// and floor area are read once per call.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

#include "checks.hpp"
#include "internal_gains.hpp"
#include "module.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

namespace velanor::building_loads {

namespace {

nb::object internal_flux(nb::handle self, nb::handle n_hours) {
    const std::size_t n = hours_arg(n_hours, "n_hours");
    nb::object inp = py::attr(self, "_input");
    InternalDensities d{};
    d.area_m2 = nonnegative_value(py::attr(inp, "floor_area_m2"), "floor_area_m2");
    nb::object schedule = py::attr(inp, "schedule_template");
    d.lighting_w_m2 = nonnegative_value(py::attr(inp, "lighting_power_density"), "lighting_power_density");
    d.equipment_w_m2 = nonnegative_value(py::attr(inp, "equipment_power_density"), "equipment_power_density");
    d.persons_m2 = nonnegative_value(py::attr(inp, "occupancy_density"), "occupancy_density");
    const std::vector<double> lighting = schedule_lightings(py::attr(self, "_env"), schedule, n);
    double* q = nullptr;
    nb::object out = py::empty_array(n, &q);
    for (std::size_t h = 0; h < n; ++h) q[h] = internal_gain(d, use_fraction(lighting[h]));
    return out;
}

}  // namespace

void register_internal_gains(nb::module_& /*m*/, nb::dict& methods) {
    methods["_internal_flux"] = py::declared_method(
        "BuildingLoads",
        "def _internal_flux(self, n_hours: int = 24) -> numpy.ndarray",
        &internal_flux,
        "Internal gains of the hours 0 .. n_hours - 1 of the schedule, W, a new float64 array:\n"
        "(lighting_power_density + equipment_power_density + 75 W x occupancy_density) x floor_area_m2\n"
        "x f, summed as (lighting + equipment) + people, with f = internal_loads(schedule_template,\n"
        "hour)['lighting'] / 10 of the envelope model (densities in W/m² and persons/m², area in m²).\n"
        "n_hours: an integer (another real number truncated toward zero), 0 to 876000 (a century),\n"
        "else ValueError; 24 by default (the design days), the weather year's length for the year.");
}

}  // namespace velanor::building_loads
