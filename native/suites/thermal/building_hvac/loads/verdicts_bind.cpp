// The Python face of the two checks: BuildingLoads.ventilation_compliance
// and BuildingLoads.thermal_comfort_check.
//
// The requirement is always ASHRAE 62.1's (the module's
// breathing_zone_outdoor_air), whatever ventilation standard the record
// selects, against the design flow the building provides.  A category the
// standard does not know (the KeyError of that lookup, and only that) makes
// a three-key verdict that is not compliant: a check that could not be made
// does not pass.  The comfort check is Fanger's PMV/PPD (the module's
// pmv_ppd) at each indoor set-point with the air and mean radiant
// temperatures equal.
#include <nanobind/nanobind.h>

#include <string>

#include "checks.hpp"
#include "module.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "verdicts.hpp"

namespace velanor::building_loads {

namespace {

nb::dict ventilation_compliance(nb::handle self) {
    check_input(self);
    nb::object inp = py::attr(self, "_input");
    const double area = nonnegative_value(py::attr(inp, "floor_area_m2"), "floor_area_m2");
    // Density is per square metre, so 0.1 over 200 m² makes 20 people; the result is not rounded
    // to whole persons.
    const double people = nonnegative_value(py::attr(inp, "occupancy_density"), "occupancy_density") * area;
    nb::object given = py::attr(inp, "occupancy_category");
    // A falsy category, None for instance, falls back to the building's own, and
    // _building_category() is called only then.
    nb::object category = py::truth(given) ? given : py::attr(self, "_building_category")();
    nb::object req;
    // The try holds only the lookup and its call. A KeyError from reading a field of req further
    // down therefore escapes to the caller instead of being taken for an unknown category.
    try {
        req = py::module_global("breathing_zone_outdoor_air")(category, people, area);
    } catch (nb::python_error& e) {
        // The bare throw passes any other Python error on unchanged.
        if (!e.matches(PyExc_KeyError)) throw;
        // This early result has no people, required or margin entries, so a caller must look at
        // 'compliant' before reading those. The design flow is not asked for on this path.
        nb::dict out;
        out["standard"] = py::attr(inp, "ventilation_standard");
        out["compliant"] = false;
        out["note"] = nb::str("no ASHRAE 62.1 category for '{}'").attr("format")(category);
        return out;
    }
    const double provided =
        nonnegative_value(py::attr(self, "_design_ventilation_flow_m3_h")(), "_design_ventilation_flow_m3_h()");
    // Kept as an object beside its double: the double serves the margin and the comparison, while
    // the caller gets the value just as the requirement returned it.
    nb::object required_obj = py::get_item(req, nb::str("breathing_zone_flow_m3_h"));
    const double required = nonnegative_value(required_obj, "breathing_zone_flow_m3_h");
    nb::dict out;
    out["standard"] = py::attr(inp, "ventilation_standard");
    out["occupancy_category"] = py::get_item(req, nb::str("occupancy_category"));
    out["people"] = people;
    out["people_term_l_s"] = py::get_item(req, nb::str("people_term_l_s"));
    out["area_term_l_s"] = py::get_item(req, nb::str("area_term_l_s"));
    out["required_m3_h"] = required_obj;
    out["provided_m3_h"] = provided;
    // With 450 provided and 360 required the margin is 25.0. With nothing required it is 0.0, the
    // same figure as an exact match.
    out["margin_pct"] = margin_pct(provided, required);
    // Decided on the flows themselves and not on the margin, so equality passes and a requirement
    // of zero is met by a flow of zero.
    out["compliant"] = provided >= required;
    return out;
}

nb::dict thermal_comfort_check(nb::handle self) {
    check_input(self);
    nb::object inp = py::attr(self, "_input");
    // _RH_IN is a percentage, but pmv_ppd is handed a fraction: 50 becomes 0.5.
    const double rh = real_value(py::module_global("_RH_IN"), "_RH_IN") / 100.0;
    // Speed, activity and clothing stay Python objects: pmv_ppd receives them as the record holds
    // them, and the same objects are reported in the result.
    nb::object v = py::attr(inp, "comfort_air_speed");
    nb::object met = py::attr(inp, "comfort_met");
    nb::object clo = py::attr(inp, "comfort_clo");
    nb::object pmv_ppd = py::module_global("pmv_ppd");
    nb::object t_cool = py::module_global("_T_COOL");
    nb::object t_heat = py::module_global("_T_HEAT");
    // The set-point fills both the air and the radiant argument. Order matters, since these are
    // all plain numbers: air, radiant, speed, humidity, met, clo. Both calls share one clothing
    // and activity level, so only the temperature differs between them.
    nb::object cool = pmv_ppd(t_cool, t_cool, v, rh, met, clo);
    nb::object heat = pmv_ppd(t_heat, t_heat, v, rh, met, clo);
    nb::object cool_pmv = py::get_item(cool, nb::str("pmv"));
    nb::object cool_ppd = py::get_item(cool, nb::str("ppd"));
    nb::object heat_pmv = py::get_item(heat, nb::str("pmv"));
    nb::object heat_ppd = py::get_item(heat, nb::str("ppd"));
    // Both votes must lie in the band: 0.3 when cooling and -0.6 when heating gives false. The
    // heating vote is converted only if the cooling vote has passed. The ppd values take no part
    // in the verdict.
    const bool within = within_comfort_band(real_value(cool_pmv, "pmv at the cooling set-point")) &&
                        within_comfort_band(real_value(heat_pmv, "pmv at the heating set-point"));
    nb::dict out;
    out["model"] = "fanger_pmv";
    out["standard"] = "ashrae_55";
    out["met"] = met;
    out["clo"] = clo;
    out["air_speed_m_s"] = v;
    out["cooling_setpoint_pmv"] = cool_pmv;
    out["cooling_setpoint_ppd"] = cool_ppd;
    out["heating_setpoint_pmv"] = heat_pmv;
    out["heating_setpoint_ppd"] = heat_ppd;
    out["within_ashrae_55"] = within;
    return out;
}

}  // namespace

// Entries go into the caller's map and nothing is set on the module. The bound functions find
// their data through self and the module's globals when they are called.
void register_verdicts(nb::module_& /*m*/, nb::dict& methods) {
    methods["ventilation_compliance"] = py::declared_method(
        "BuildingLoads",
        "def ventilation_compliance(self) -> dict[str, typing.Any]",
        &ventilation_compliance,
        "ASHRAE 62.1 verdict on the building's outdoor air, a new dict:\n"
        "  'standard'            the record's ventilation_standard\n"
        "  'occupancy_category'  the category of the requirement (occupancy_category when truthy, else\n"
        "                        _building_category())\n"
        "  'people'              design occupants, occupancy_density x floor_area_m2\n"
        "  'people_term_l_s'     Rp x people, L/s\n"
        "  'area_term_l_s'       Ra x floor_area_m2, L/s\n"
        "  'required_m3_h'       breathing-zone outdoor air required, m³/h\n"
        "  'provided_m3_h'       _design_ventilation_flow_m3_h(), m³/h\n"
        "  'margin_pct'          (provided / required - 1) x 100, % (0.0 when nothing is required)\n"
        "  'compliant'           provided >= required\n"
        "For a category the standard does not know: {'standard', 'compliant': False, 'note': \"no ASHRAE\n"
        "62.1 category for '<category>'\"} (the check could not be made).");
    methods["thermal_comfort_check"] = py::declared_method(
        "BuildingLoads",
        "def thermal_comfort_check(self) -> dict[str, typing.Any]",
        &thermal_comfort_check,
        "Fanger's comfort indices (pmv_ppd, EN ISO 7730) at the indoor set-points, air and mean radiant\n"
        "temperature equal, relative humidity _RH_IN, with the record's comfort_air_speed (m/s),\n"
        "comfort_met (met) and comfort_clo (clo), a new dict: 'model' ('fanger_pmv'), 'standard'\n"
        "('ashrae_55'), 'met', 'clo', 'air_speed_m_s', 'cooling_setpoint_pmv', 'cooling_setpoint_ppd'\n"
        "(%), 'heating_setpoint_pmv', 'heating_setpoint_ppd' (%), and 'within_ashrae_55': both votes\n"
        "within -0.5 to +0.5, bounds included.");
}

}  // namespace velanor::building_loads
