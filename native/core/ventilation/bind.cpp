// velanor.core.ventilation: outdoor-air rates of ASHRAE Standard 62.1 for the
// building suite.  The breathing-zone requirement Vbz = Rp Pz + Ra Az
// (ASHRAE 62.1-2022, eq. 6-1) by occupancy category, the category's rates,
// and the people term of demand-controlled ventilation.
//
// The rates are read at import from the thermal table "ventilation_rates"
// into the module constant _RATES, which every call looks up anew (so a
// caller may put another table in its place).  The rate arithmetic is in
// ventilation.cpp.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "ventilation.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace vn = velanor::ventilation;

namespace {

// Module imported during initialisation for its load_thermal_table; kTable is passed to that
// loader and also names the table in the error for a bad rate.
const char* const kLoader = "velanor.data.thermal_data_loader";
const char* const kTable = "ventilation_rates";



// Converts a Python argument to a double that is finite and at least 0, with `name` used in the
// error messages. Finiteness is tested first because NaN compares false with everything and would
// pass the sign test; -inf is therefore reported as not finite rather than as negative. Zero is
// accepted, so an empty room or a zero area gives a zero term.
double finite_nonnegative(nb::handle h, const char* name) {
    const double v = py::to_float(h, name);
    if (!std::isfinite(v)) py::raise_value(std::string(name) + " = " + py::repr(v) + " is not finite");
    if (v < 0.0) py::raise_value(std::string(name) + " = " + py::repr(v) + " < 0");
    return v;
}

// The rates of a category from _RATES: a KeyError naming the known categories
// for one the table lacks.
nb::object category_entry(nb::handle category) {
    // The type is checked before the lookup, so a non-string such as a list gets a TypeError about
    // the category instead of a hashing error or a KeyError.
    if (!PyUnicode_Check(category.ptr())) py::raise_type("category must be a str, not " + py::kind_of(category));
    nb::object rates = py::module_global("_RATES");
    // Membership is tested before the item is fetched so that a missing category reaches the
    // KeyError below, which lists the alternatives, and not the mapping's own bare one.
    if (py::checked_status(PySequence_Contains(rates.ptr(), category.ptr())) == 1) return py::get_item(rates, category);
    // Joining a dict walks its keys, so the list follows the order in which rates_from inserted
    // the table rows.
    nb::object known = nb::str(", ").attr("join")(rates);
    py::raise_fmt(PyExc_KeyError, "no ASHRAE 62.1 occupancy category {!r}; known: {}", category, known);
}

// Copies the entry into a new dict, so a caller who edits the result leaves _RATES unchanged. The
// three numbers go through float_of again because _RATES may have been replaced by a table whose
// values are not floats.
nb::dict load_ventilation_standard(nb::handle category) {
    nb::object entry = category_entry(category);
    nb::dict out;
    out["standard"] = "ashrae_62_1";
    out["occupancy_category"] = category;
    out["description"] = py::get_item(entry, nb::str("description"));
    out["rp_l_s_person"] = py::float_of(py::get_item(entry, nb::str("rp_l_s_person")));
    out["ra_l_s_m2"] = py::float_of(py::get_item(entry, nb::str("ra_l_s_m2")));
    out["default_occupants_per_100m2"] = py::float_of(py::get_item(entry, nb::str("default_occupants_per_100m2")));
    out["source"] = py::get_item(entry, nb::str("source"));
    return out;
}

// Resolves the category before converting the numbers, so an unknown category is reported even
// when people or area_m2 is also invalid. For example, with rates 2.5 and 0.3, 10 people on 100 m²
// give 25 + 30 = 55 L/s, which is 198 m³/h.
nb::dict breathing_zone_outdoor_air(nb::handle category, nb::handle people, nb::handle area_m2) {
    nb::object entry = category_entry(category);
    const double pz = finite_nonnegative(people, "people");
    const double az = finite_nonnegative(area_m2, "area_m2");
    const double rp = py::float_of(py::get_item(entry, nb::str("rp_l_s_person")));
    const double ra = py::float_of(py::get_item(entry, nb::str("ra_l_s_m2")));
    const vn::BreathingZone z = vn::breathing_zone(rp, ra, pz, az);
    nb::dict out;
    out["occupancy_category"] = category;
    // The converted doubles are returned, not the caller's objects, so an integer argument comes
    // back as a float.
    out["people"] = pz;
    out["area_m2"] = az;
    out["rp_l_s_person"] = rp;
    out["ra_l_s_m2"] = ra;
    out["people_term_l_s"] = z.people_term;
    out["area_term_l_s"] = z.area_term;
    out["breathing_zone_flow_l_s"] = z.flow;
    out["breathing_zone_flow_m3_h"] = z.flow * vn::kLitresPerSecondToM3PerHour;
    return out;
}

// A negative people_present is allowed here, unlike the other two arguments, because
// vn::dcv_people_term counts it as 0. It must still be finite: NaN would slip through both
// clamping comparisons and become the result. At 2.5 L/s per person and a design of 8, 10 people
// present give 20 L/s and -3 give 0.
double dcv_people_term_l_s(nb::handle people_present, nb::handle design_people, nb::handle rp_l_s_person) {
    const double present = py::to_float(people_present, "people_present");
    if (!std::isfinite(present))
        py::raise_value("people_present = " + py::repr(present) + " is not finite");
    const double design = finite_nonnegative(design_people, "design_people");
    const double rp = finite_nonnegative(rp_l_s_person, "rp_l_s_person");
    return vn::dcv_people_term(rp, present, design);
}

// _RATES from the table rows: category -> {description, rp_l_s_person,
// ra_l_s_m2, default_occupants_per_100m2 (floats), source}.  A rate that is
// no finite number >= 0 fails the import.
nb::dict rates_from(nb::handle rows) {
    nb::dict rates;
    for (nb::handle row : rows) {
        nb::object category = py::get_item(row, nb::str("category"));
        nb::dict entry;
        entry["description"] = py::get_item(row, nb::str("description"));
        for (const char* key : {"rp_l_s_person", "ra_l_s_m2", "default_occupants_per_100m2"}) {
            const double v = py::float_of(py::get_item(row, nb::str(key)));
            // The explicit finiteness test is needed because NaN < 0.0 is false; a rate of exactly
            // 0 passes.
            if (!std::isfinite(v) || v < 0.0)
                py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: {} of {!r} = {!r} is not a number >= 0",
                              kTable, key, category, v);
            entry[key] = v;
        }
        entry["source"] = py::get_item(row, nb::str("source"));
        // The entry is stored only once all its fields have been read and checked. If two rows
        // share a category, the later one replaces the earlier.
        rates[category] = entry;
    }
    return rates;
}

}  // namespace

// The order of the steps matters: load_thermal_table must be a module attribute before
// module_global looks it up, and _RATES is built from its result. An exception from the loader or
// from rates_from leaves the import failed, so the functions never run without a table.
VELANOR_NATIVE_MODULE(ventilation, m) {
    py::init_module(m);
    m.doc() =
        "Outdoor-air ventilation rates of ASHRAE Standard 62.1-2022 (ventilation rate procedure).\n\n"
        "Each occupancy category has a people rate Rp (L/s per person) and an area rate Ra (L/s per\n"
        "m² of floor) from the standard's Table 6-1, held in the thermal table 'ventilation_rates'\n"
        "(read at import into _RATES: category -> rates and source).  The breathing-zone outdoor\n"
        "air is Vbz = Rp Pz + Ra Az (eq. 6-1) for Pz people on Az m²; flows are given in L/s and, for\n"
        "the total, in m³/h (x 3.6).  The zone air-distribution effectiveness and system efficiency\n"
        "are not applied.  Demand-controlled ventilation resets the people term to the occupants\n"
        "present (section 6.2.6.1), never above the design population.";
    m.attr("__all__") =
        nb::make_tuple("breathing_zone_outdoor_air", "dcv_people_term_l_s", "load_ventilation_standard");
    m.attr("load_thermal_table") = py::import_attr(kLoader, "load_thermal_table");
    m.attr("_RATES") = rates_from(py::module_global("load_thermal_table")(kTable));

    py::def(m,
            "def load_ventilation_standard(category: str) -> dict[str, typing.Any]",
            &load_ventilation_standard,
            "The ASHRAE 62.1 rates of an occupancy category (e.g. 'office', 'classroom', 'retail'), a new\n"
            "map: 'standard' ('ashrae_62_1'), 'occupancy_category', 'description', 'rp_l_s_person'\n"
            "(L/s per person), 'ra_l_s_m2' (L/s per m²), 'default_occupants_per_100m2' (persons per\n"
            "100 m²), 'source'.  KeyError naming the known categories for another one.");
    // The bound function takes Python handles, not doubles, so conversion happens in its body,
    // where errors can name the parameter.
    py::def(m,
            "def breathing_zone_outdoor_air(category: str, people: float, area_m2: float) "
            "-> dict[str, typing.Any]",
            &breathing_zone_outdoor_air,
            "The breathing-zone outdoor-air requirement Vbz = Rp x people + Ra x area_m2 (ASHRAE\n"
            "62.1-2022 eq. 6-1) for people persons (>= 0) on area_m2 m² (>= 0) of the category: a new\n"
            "map 'occupancy_category', 'people', 'area_m2', 'rp_l_s_person', 'ra_l_s_m2',\n"
            "'people_term_l_s', 'area_term_l_s', 'breathing_zone_flow_l_s' (L/s) and\n"
            "'breathing_zone_flow_m3_h' (m³/h).  KeyError for an unknown category.");
    py::def(m,
            "def dcv_people_term_l_s(people_present: float, design_people: float, rp_l_s_person: float) "
            "-> float",
            &dcv_people_term_l_s,
            "People term of demand-controlled ventilation, L/s: rp_l_s_person (L/s per person, >= 0) times\n"
            "the occupants present, counted between 0 and design_people (>= 0), so the term never\n"
            "exceeds the design term Rp x design_people (ASHRAE 62.1-2022, 6.2.6.1).");
}
