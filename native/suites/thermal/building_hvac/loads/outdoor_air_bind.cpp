// The Python face of the outdoor-air flows: BuildingLoads._building_category,
// _design_ventilation_flow_m3_h, _dcv_flow_series and
// _ventilation_flow_series.
//
// The ASHRAE 62.1 figures come from the module's breathing_zone_outdoor_air,
// load_ventilation_standard and dcv_people_term_l_s, the occupancy category
// of a building type from BUILDING_TO_VENTILATION_CATEGORY ("office" for a
// type it lacks), the hourly occupancy from the envelope model's schedule
// (one week of it, repeated, while the envelope model and the people term
// are those of their modules: both depend on the hour of the week alone).
// The effective category is the record's occupancy_category when it is
// truthy, else self._building_category().  Nothing is cached: each call reads
// the record and calls the collaborators anew; their errors (a category the
// standard does not know among them) pass unchanged.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <vector>
#include <string>

#include "checks.hpp"
#include "internal_gains.hpp"
#include "module.hpp"
#include "outdoor_air.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace velanor::building_loads {

namespace {

// Decides for both the design flow and the hourly series whether rates come from the standard or
// from the record; any other value of the field means the user's rate.
bool standard_rates(nb::handle inp) { return py::equals(py::attr(inp, "ventilation_standard"), "ashrae_62_1"); }

// Looks the type up through the table's get with a default, so an unlisted type yields a category
// instead of a KeyError; a table put in its place must offer the same get.
nb::object building_category(nb::handle self) {
    nb::object type = py::attr(py::attr(self, "_input"), "building_type");
    return py::attr(py::module_global("BUILDING_TO_VENTILATION_CATEGORY"), "get")(type, "office");
}

// An empty or None category counts as not given. The fallback is called on the instance, so an
// override of _building_category takes effect here.
nb::object effective_category(nb::handle self, nb::handle inp) {
    nb::object given = py::attr(inp, "occupancy_category");
    if (py::truth(given)) return given;
    return py::attr(self, "_building_category")();
}

// Gives one flow for the whole building at design occupancy, with no schedule involved. For a user
// rate of 30 m³/h per person, a density of 0.1 and 200 m², people is 20 and the flow 600 m³/h.
double design_flow(nb::handle self) {
    nb::object inp = py::attr(self, "_input");
    const double area = nonnegative_value(py::attr(inp, "floor_area_m2"), "floor_area_m2");
    // This branch returns before fresh_air_rate and fresh_air_unit are read, so their values
    // cannot affect or fail a standard-based flow.
    if (standard_rates(inp)) {
        const double people = nonnegative_value(py::attr(inp, "occupancy_density"), "occupancy_density") * area;
        nb::object category = effective_category(self, inp);
        nb::object req = py::module_global("breathing_zone_outdoor_air")(category, people, area);
        // The entry is already in m³/h, so it is returned without the 3.6 factor that dcv_flow
        // applies.
        return nonnegative_value(py::get_item(req, nb::str("breathing_zone_flow_m3_h")), "breathing_zone_flow_m3_h");
    }
    const double people = nonnegative_value(py::attr(inp, "occupancy_density"), "occupancy_density") * area;
    const bool per_person = py::equals(py::attr(inp, "fresh_air_unit"), "per_person");
    const double rate = nonnegative_value(py::attr(inp, "fresh_air_rate"), "fresh_air_rate");
    return user_design_flow(rate, per_person, people, area);
}

// Splits the flow into a people term, reset each hour to the occupants present, and a constant
// area term. The rates are settled once before the loop; only the lighting value changes from hour
// to hour.
nb::object dcv_flow_series(nb::handle self, nb::handle n_hours) {
    const std::size_t n = hours_arg(n_hours, "n_hours");
    nb::object inp = py::attr(self, "_input");
    const double area = nonnegative_value(py::attr(inp, "floor_area_m2"), "floor_area_m2");
    const double design_people = nonnegative_value(py::attr(inp, "occupancy_density"), "occupancy_density") * area;
    // Both start at zero because a user rate fills just one of them, leaving the other term
    // without effect.
    double rp = 0.0, ra = 0.0;
    if (standard_rates(inp)) {
        nb::object category = effective_category(self, inp);
        nb::object rates = py::module_global("load_ventilation_standard")(category);
        rp = nonnegative_value(py::get_item(rates, nb::str("rp_l_s_person")), "rp_l_s_person");
        ra = nonnegative_value(py::get_item(rates, nb::str("ra_l_s_m2")), "ra_l_s_m2");
    } else {
        nb::object unit = py::attr(inp, "fresh_air_unit");
        const double rate = nonnegative_value(py::attr(inp, "fresh_air_rate"), "fresh_air_rate");
        // dcv_flow works in L/s and multiplies by 3.6 at the end, so the user's m³/h rate is
        // divided by it first: 36 m³/h per person becomes an rp of 10 L/s.
        if (py::equals(unit, "per_person")) rp = rate / kM3hPerLs;
        else if (py::equals(unit, "per_area")) ra = rate / kM3hPerLs;
    }
    nb::object schedule = py::attr(inp, "schedule_template");
    bool weekly = false;
    const std::vector<double> lighting = schedule_lightings(py::attr(self, "_env"), schedule, n, &weekly);
    nb::object people_term = py::module_global("dcv_people_term_l_s");
    // the ventilation module's own people term depends on its arguments alone: over a weekly schedule the
    // flows of the first week repeat
    static py::Lazy own_term("velanor.core.ventilation", "dcv_people_term_l_s");
    // The shortcut needs both conditions: a people term put in by a caller may give a different
    // result on each call, so it is called for every hour. For n = 8760 the shortcut computes 168
    // hours; for n = 24 it computes just those 24.
    const std::size_t computed = weekly && people_term.ptr() == own_term.ptr() ? std::min(n, kHoursPerWeek) : n;
    nb::float_ design(design_people), rp_obj(rp);
    double* q = nullptr;
    nb::object out = py::empty_array(n, &q);
    for (std::size_t h = 0; h < computed; ++h) {
        // Each pass calls back into Python and n may be very large, so interrupts are checked
        // every hour.
        check_interrupt();
        const double present = occupants_present(design_people, lighting[h]);
        const double term = real_value(people_term(present, design, rp_obj), "dcv_people_term_l_s");
        // With a people term of 25 L/s, ra 0.3 and 200 m², this gives (25 + 60) x 3.6 = 306 m³/h.
        q[h] = dcv_flow(term, ra, area);
    }
    // Runs only when computed is a full week, so the index cannot fall below zero. The order must
    // ascend: hour 168 copies hour 0, and hour 336 then copies the value just written at 168.
    for (std::size_t h = computed; h < n; ++h) q[h] = q[h - kHoursPerWeek];
    return out;
}

// Checks n_hours before choosing a branch, so a bad count is refused in both modes. Both flows are
// obtained through the instance, which lets a subclass replace either one.
nb::object ventilation_flow_series(nb::handle self, nb::handle n_hours, nb::handle dcv) {
    const std::size_t n = hours_arg(n_hours, "n_hours");
    if (py::truth(dcv)) return py::attr(self, "_dcv_flow_series")(n_hours);
    // Asked for once, before the array is made, so its errors surface even when n is 0.
    const double flow = real_value(py::attr(self, "_design_ventilation_flow_m3_h")(), "_design_ventilation_flow_m3_h()");
    double* q = nullptr;
    nb::object out = py::empty_array(n, &q);
    for (std::size_t h = 0; h < n; ++h) q[h] = flow;
    return out;
}

}  // namespace

// The map keys must stay equal to the names this file looks up on the instance, such as
// _dcv_flow_series and _building_category, or those calls fail at run time.
void register_outdoor_air(nb::module_& /*m*/, nb::dict& methods) {
    methods["_building_category"] = py::declared_method(
        "BuildingLoads",
        "def _building_category(self) -> str",
        &building_category,
        "The ASHRAE 62.1 occupancy category of the record's building_type:\n"
        "BUILDING_TO_VENTILATION_CATEGORY.get(building_type, 'office').");
    methods["_design_ventilation_flow_m3_h"] = py::declared_method(
        "BuildingLoads",
        "def _design_ventilation_flow_m3_h(self) -> float",
        &design_flow,
        "Design outdoor-air flow, m³/h.  With ventilation_standard 'ashrae_62_1': the\n"
        "'breathing_zone_flow_m3_h' of breathing_zone_outdoor_air(category, occupancy_density x\n"
        "floor_area_m2, floor_area_m2), category = occupancy_category when truthy, else\n"
        "_building_category() (KeyError for a category the standard does not know).  Otherwise the\n"
        "user's rate: fresh_air_rate x occupants for fresh_air_unit 'per_person', fresh_air_rate x\n"
        "floor_area_m2 for any other unit.  ValueError for a field below 0 or not finite.");
    methods["_dcv_flow_series"] = py::declared_method(
        "BuildingLoads",
        "def _dcv_flow_series(self, n_hours: int) -> numpy.ndarray",
        &dcv_flow_series,
        "Demand-controlled outdoor-air flow of the hours 0 .. n_hours - 1, m³/h, a new float64 array:\n"
        "(dcv_people_term_l_s(present, design, rp) + ra x floor_area_m2) x 3.6, with design =\n"
        "occupancy_density x floor_area_m2 occupants, present = design x internal_loads(\n"
        "schedule_template, h)['lighting'] / 10, and the rates rp (L/s per person) and ra (L/s per m²)\n"
        "of load_ventilation_standard(category) for 'ashrae_62_1', else fresh_air_rate / 3.6 as rp\n"
        "('per_person') or as ra ('per_area').  n_hours: an integer, 0 to 876000 (ValueError beyond).");
    methods["_ventilation_flow_series"] = py::declared_method(
        "BuildingLoads",
        "def _ventilation_flow_series(self, n_hours: int, dcv: bool) -> numpy.ndarray",
        &ventilation_flow_series,
        "Hourly outdoor-air flow of n_hours hours, m³/h: _dcv_flow_series(n_hours) when dcv is true,\n"
        "else n_hours copies of _design_ventilation_flow_m3_h() (a new float64 array).");
}

}  // namespace velanor::building_loads
