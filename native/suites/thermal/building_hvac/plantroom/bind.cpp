// velanor.suites.thermal.building_hvac.plantroom: the annual HVAC
// electricity of a building split into fans, pumps and the thermal plant, for
// a variable-air-volume system ("vav") or a dedicated outdoor-air system
// ("doas"), from the full-year hourly load map of the load calculator.
//
// load_key_values (read at each model construction) and the two record
// classes are module attributes looked up at each use, as a Python module's
// globals are, so a caller may put others in their place.  The weather and
// envelope modules of the DOAS branch are imported when it runs.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "plantroom.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace pr = velanor::plantroom;

namespace {

// The record the module reads, as signatures show it.
const char* const kInputType = "velanor.suites.thermal.building_hvac.models.BuildingHVACInput";

// The first two paths are resolved while the module initialises, the weather and envelope paths
// each time _doas runs.
const char* const kLoader = "velanor.data.thermal_data_loader";
const char* const kModels = "velanor.suites.thermal.building_hvac.models";
const char* const kWeather = "velanor.core.weather_data";
const char* const kEnvelope = "velanor.core.building_envelope";
// The table and load keys are named once so that an error message quotes the very key that was
// read.
const char* const kTable = "hvac_design_conditions";
const char* const kCool = "hourly_cooling_load_kw";
const char* const kHeat = "hourly_heating_load_kw";
const char* const kPeak = "peak_cooling_load_kw";

// Hours of a week of the internal-load schedules.
constexpr std::size_t kWeekHours = 168;

// More hours than this (over a century) are refused before any is read.
constexpr Py_ssize_t kMaxHours = 1000000;

// The table keys the model reads, with the attribute each sets, in the order
// they are read.
struct TableKey {
    const char* key;
    const char* attr;
};
// Positions count as well as order: model_init picks entries 1, 2, 3, 4 and 6 by index for its
// sign check, while 0 (_supply_dt) and 5 (_hr_eff) have range tests of their own. A row inserted
// in the middle shifts those indices.
constexpr TableKey kTableKeys[] = {
    {"system_supply_dt_c", "_supply_dt"},     {"system_vav_sfp_w_m3s", "_vav_sfp"},
    {"system_doas_sfp_w_m3s", "_doas_sfp"},   {"system_fan_min_ratio", "_fan_min"},
    {"system_pump_w_per_kw", "_pump_w_kw"},   {"system_doas_hr_effectiveness", "_hr_eff"},
    {"system_hot_water_pump_w_per_kw", "_hw_pump_w_kw"},
};

// These names must match the fields declared for SystemComponentEnergy in the module initialiser,
// in the same order, because to_dict builds its map from this list.
const char* const kRecordFields[] = {"topology",         "fan_kwh",        "pump_kwh",        "reheat_delivered_kwh",
                                     "thermal_elec_kwh", "total_elec_kwh", "hr_effectiveness"};

bool is_mapping(nb::handle h) {
    static py::Lazy mapping_cache("collections.abc", "Mapping");
    nb::handle mapping = mapping_cache.get();
    // PyObject_IsInstance answers -1 with a Python error set when the check itself raises, so its
    // status goes through checked_status before the comparison with 1.
    return py::checked_status(PyObject_IsInstance(h.ptr(), mapping.ptr())) == 1;
}

// Reads the attribute at each use, so a value assigned to the model after construction takes
// effect in the next run.
double attr_float(nb::handle self, const char* name) { return py::float_of(py::attr(self, name)); }

// Filled by position: the cooling-side figure first, the hot-water figure second. Both are
// doubles, so a swap would still compile.
pr::PumpPower pump_power(nb::handle self) {
    return {attr_float(self, "_pump_w_kw"), attr_float(self, "_hw_pump_w_kw")};
}

// Whether every item of a list is a float itself (no subclass).
bool all_floats(PyObject* list) {
    // The unchecked list macros need a real list, which the caller establishes first with
    // PyList_CheckExact.
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyFloat_CheckExact(PyList_GET_ITEM(list, i))) return false;
    // An empty list ends here too and so takes the direct path, giving an empty vector.
    return true;
}

// One hourly load sequence of the map, kW: finite and >= 0 in every hour.
std::vector<double> hourly(nb::handle loads, const char* key) {
    // The lookup goes through the mapping itself, so a missing key raises whatever the mapping
    // raises, a KeyError for a dict.
    nb::object v = py::get_item(loads, nb::str(key));
    PyObject* o = v.ptr();
    // Text and bytes satisfy the sequence protocol, so they are named explicitly; sets and
    // generators already fail PySequence_Check.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o))
        py::raise_fmt(PyExc_TypeError, "hourly_loads[{!r}] must be a sequence of numbers, not {}", key,
                      py::kind_of(v));
    const Py_ssize_t n = py::length(v);
    // A year of 8760 hours fits about 114 times into the limit, which also keeps each vector to 8
    // MB of doubles.
    if (n > kMaxHours)
        py::raise_fmt(PyExc_ValueError, "hourly_loads[{!r}] holds {} hours; at most {} (over a century) are simulated",
                      key, n, kMaxHours);
    std::vector<double> out;
    if (PyList_CheckExact(o) && all_floats(o)) {
        // the load calculator's own form, a list of floats: read as they are (numpy would give the same values)
        out.resize(static_cast<std::size_t>(n));
        // PyFloat_AS_DOUBLE checks nothing and relies on all_floats. That scan runs no Python
        // code, so the list still has the n items measured above.
        for (Py_ssize_t h = 0; h < n; ++h) out[static_cast<std::size_t>(h)] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(o, h));
    } else if (PyList_Check(o) || PyTuple_Check(o) || PyObject_CheckBuffer(o)) {
        py::ArrayView a = py::as_array(v);
        // Catches nested lists and two-dimensional arrays, which have a length and would otherwise
        // pass as a series of hours.
        if (a.ndim != 1)
            py::raise_fmt(PyExc_ValueError, "hourly_loads[{!r}] must be one-dimensional, not {}-dimensional", key,
                          a.ndim);
        out = a.vector();
    } else {
        // Left for sequences that are neither list, tuple nor buffer, a range for example.
        out = py::to_float_list(v, key);
    }
    // Whichever branch filled the vector, its values are checked here. The finite test precedes
    // the sign test because NaN < 0 is false and would slip past the latter alone.
    for (std::size_t h = 0; h < out.size(); ++h) {
        if (!std::isfinite(out[h]))
            py::raise_fmt(PyExc_ValueError, "hourly_loads[{!r}][{}] = {!r} is not finite", key, h, out[h]);
        if (out[h] < 0.0) py::raise_fmt(PyExc_ValueError, "hourly_loads[{!r}][{}] = {!r} < 0", key, h, out[h]);
    }
    return out;
}

void require_heating_hours(const std::vector<double>& cool, const std::vector<double>& heat) {
    // The cooling series sets the number of hours, so heating must cover at least that many: 8760
    // cooling hours with 8759 heating hours raise IndexError, while a longer heating series is
    // accepted.
    if (heat.size() < cool.size())
        py::raise_fmt(PyExc_IndexError, "hourly_loads[{!r}] holds {} hours, fewer than the {} of {!r}", kHeat,
                      heat.size(), cool.size(), kCool);
}

// A non-negative finite number read from the design input.
double input_amount(nb::handle inp, const char* field) {
    const double x = py::to_float(py::attr(inp, field), field);
    // Tested before the sign for the same reason as the hourly values: NaN does not compare below
    // zero. Zero itself is accepted.
    if (!std::isfinite(x)) py::raise_fmt(PyExc_ValueError, "{} = {!r} is not finite", field, x);
    if (x < 0.0) py::raise_fmt(PyExc_ValueError, "{} = {!r} < 0", field, x);
    return x;
}

nb::object component_record(const char* topology, const pr::FanPump& fp, double reheat, double thermal,
                            double hr_eff) {
    // Fields are passed by keyword, so a class put in place of SystemComponentEnergy must accept
    // these seven names.
    nb::dict kw;
    kw["topology"] = topology;
    kw["fan_kwh"] = fp.fan_kwh;
    kw["pump_kwh"] = fp.pump_kwh;
    kw["reheat_delivered_kwh"] = reheat;
    kw["thermal_elec_kwh"] = thermal;
    // The total is formed here so that it agrees with its parts. Reheat stays out because it is
    // heat, not electricity: 1200 fan, 800 pump and 5000 thermal make 7000 kWh whatever the
    // reheat.
    kw["total_elec_kwh"] = fp.fan_kwh + fp.pump_kwh + thermal;
    kw["hr_effectiveness"] = hr_eff;
    nb::object cls = py::module_global("SystemComponentEnergy");
    // PyObject_Call returns a new reference, or null with an error set; checked handles both
    // outcomes.
    return py::checked(PyObject_Call(cls.ptr(), nb::tuple().ptr(), kw.ptr()));
}

// ---------------------------------------------------------------- SystemComponentEnergy

nb::dict record_to_dict(nb::handle self) {
    nb::dict out;
    // The map is new but its values are the record's own objects.
    for (const char* name : kRecordFields) out[name] = py::attr(self, name);
    return out;
}

// ---------------------------------------------------------------- HVACSystemEnergyModel

void model_init(nb::handle self, nb::handle design_input, nb::handle hourly_loads, nb::handle thermal_elec_kwh) {
    if (!is_mapping(hourly_loads))
        py::raise_type("hourly_loads must be a mapping (a dict of hourly loads), not " + py::kind_of(hourly_loads));
    py::check_record(design_input, "design_input", kInputType, false);
    self.attr("_input") = design_input;
    // The mapping is held by reference and its series are not looked at yet. A change made to it
    // before run is therefore seen by the split, and a bad load is reported only then.
    self.attr("_loads") = hourly_loads;
    // Converted and checked before it is stored, so _thermal_elec is a finite, non-negative float
    // from the start.
    const double thermal = py::to_float(thermal_elec_kwh, "thermal_elec_kwh");
    if (!std::isfinite(thermal)) py::raise_fmt(PyExc_ValueError, "thermal_elec_kwh = {!r} is not finite", thermal);
    if (thermal < 0.0) py::raise_fmt(PyExc_ValueError, "thermal_elec_kwh = {!r} < 0", thermal);
    self.attr("_thermal_elec") = thermal;

    // One table read serves all seven keys, and the numbers are kept on the model, so later
    // changes to the table do not reach an existing model.
    nb::object table = py::module_global("load_key_values")(kTable);
    for (const TableKey& k : kTableKeys) {
        const double v = py::float_of(py::get_item(table, nb::str(k.key)));
        // Rules out NaN first, which lets the range tests below rely on plain comparisons.
        if (!std::isfinite(v)) py::raise_fmt(PyExc_ValueError, "{}[{!r}] = {!r} is not finite", kTable, k.key, v);
        self.attr(k.attr) = v;
    }
    // values that would turn the split into negative or meaningless energies
    const double dt = attr_float(self, "_supply_dt");
    // Zero is refused as well as negative values because the supply air flow is divided by this
    // difference.
    if (!(dt > 0.0)) py::raise_fmt(PyExc_ValueError, "{}['system_supply_dt_c'] = {!r} must be > 0", kTable, dt);
    // Zero is allowed for these five: a fan or pump power of zero simply contributes no energy,
    // and a minimum flow ratio of zero sets no floor.
    for (const TableKey& k : {kTableKeys[1], kTableKeys[2], kTableKeys[3], kTableKeys[4], kTableKeys[6]}) {
        const double v = attr_float(self, k.attr);
        if (v < 0.0) py::raise_fmt(PyExc_ValueError, "{}[{!r}] = {!r} < 0", kTable, k.key, v);
    }
    const double hr = attr_float(self, "_hr_eff");
    // Both ends are valid. The figure enters no energy sum in this file; _doas only copies it into
    // its record.
    if (!(hr >= 0.0 && hr <= 1.0))
        py::raise_fmt(PyExc_ValueError, "{}['system_doas_hr_effectiveness'] = {!r} outside [0, 1]", kTable, hr);
}

nb::object model_vav(nb::handle self) {
    nb::object loads = py::attr(self, "_loads");
    const std::vector<double> cool = hourly(loads, kCool);
    const std::vector<double> heat = hourly(loads, kHeat);
    // Only this branch needs the peak, so a map without it can still be used for _doas.
    const double peak_given = py::float_of(py::get_item(loads, nb::str(kPeak)));
    if (!std::isfinite(peak_given))
        py::raise_fmt(PyExc_ValueError, "hourly_loads[{!r}] = {!r} is not finite", kPeak, peak_given);

    // A peak of 120.6 kW at a 10 K difference gives 120600 / (1.206 x 1000 x 10) = 10 m³/s.
    const double q_supply = pr::vav_supply_flow_m3_s(peak_given, py::float_of(py::module_global("_RHO_CP")),
                                                     py::float_of(py::module_global("_W_PER_KW")),
                                                     attr_float(self, "_supply_dt"));
    // SFP is in watts per m³/s, hence the division: 10 m³/s at 1500 gives 15 kW at full flow.
    const double p_fan_full = q_supply * attr_float(self, "_vav_sfp") / 1000.0;
    // Must come before vav_energy, which is given both series together.
    require_heating_hours(cool, heat);
    // The hourly part-load ratio and the full fan power both start from peak_given, so they
    // describe the same design point.
    const pr::FanPump fp = pr::vav_energy(cool, heat, pr::vav_sizing_peak_kw(peak_given), p_fan_full,
                                          attr_float(self, "_fan_min"), pump_power(self));
    double reheat = 0.0;
    // Each entry is a mean power over one hour, so adding kW gives kWh: 2 kW in three hours is 6.
    for (double q : heat) reheat += q;
    return component_record("vav", fp, reheat, attr_float(self, "_thermal_elec"), 0.0);
}

nb::object model_doas(nb::handle self) {
    nb::object loads = py::attr(self, "_loads");
    const std::vector<double> cool = hourly(loads, kCool);
    const std::vector<double> heat = hourly(loads, kHeat);

    // outdoor-air flow at the user rate and the fan drawn at it
    nb::object inp = py::attr(self, "_input");
    const double area = input_amount(inp, "floor_area_m2");
    // input_amount returns only finite, non-negative numbers, so the headcount cannot be negative.
    const double occupancy = input_amount(inp, "occupancy_density") * area;
    const bool per_person = py::equals(py::attr(inp, "fresh_air_unit"), "per_person");
    const double rate = input_amount(inp, "fresh_air_rate");
    // Any unit other than 'per_person' is taken as per square metre. For 200 m² and 20 people, 36
    // m³/h per person and 3.6 m³/h per m² both give 720 m³/h.
    const double flow_m3_h = per_person ? rate * occupancy : rate * area;
    // Hourly flow to m³/s, then watts to kW: 720 m³/h is 0.2 m³/s, and an SFP of 1500 makes 0.3
    // kW.
    const double p_fan_full = flow_m3_h / 3600.0 * attr_float(self, "_doas_sfp") / 1000.0;

    // occupied hours of the schedule
    nb::object weather = py::import_attr(kWeather, "load_city")(py::attr(inp, "city"));
    nb::object envelope = py::import_attr(kEnvelope, "EnvelopeModel")(weather);
    // Placed after the weather and envelope are built, so an error from either, such as one for
    // the city, is raised before a length mismatch.
    require_heating_hours(cool, heat);
    // the envelope model's own schedules are weekly (a weekday and a weekend profile, day 0 a Monday): the
    // hours of one week are asked for, and hour h of the year is occupied as hour h mod 168 is; another
    // internal_loads is asked for every hour
    std::vector<char> occupied(cool.size(), 0);
    // With no cooling hours there is nothing to mark, so neither the schedule nor internal_loads
    // is read.
    if (!cool.empty()) {
        nb::object schedule = py::attr(inp, "schedule_template");
        nb::object internal_loads = py::attr(envelope, "internal_loads");
        nb::str lighting("lighting");
        const bool weekly = py::truth(py::import_attr(kEnvelope, "_schedules_weekly")(envelope));
        // The minimum covers runs shorter than a week: 24 hours ask for 24 answers and not 168. A
        // non-weekly envelope is asked for the full length, which leaves the copying loop below
        // nothing to do.
        const std::size_t week = weekly ? std::min(cool.size(), kWeekHours) : cool.size();
        for (std::size_t h = 0; h < week; ++h) {
            // Checked at each hour because a non-weekly envelope may mean a Python call for every
            // hour of a long series.
            velanor::check_interrupt();
            nb::object answer = internal_loads(schedule, nb::int_(h));
            const double f = py::float_of(py::get_item(answer, lighting)) / 10.0;
            // Without this test a NaN would compare as not above zero and silently mark the hour
            // unoccupied. The message multiplies by ten again to show the value at the scale it
            // was answered in.
            if (!std::isfinite(f))
                py::raise_fmt(PyExc_ValueError, "internal_loads({!r}, {})['lighting'] = {!r} is not finite", schedule,
                              h, f * 10.0);
            // Only the sign counts: any positive lighting value marks the whole hour occupied,
            // with no partial fan operation.
            occupied[h] = f > 0.0;
        }
        // Must run upwards, since later weeks copy from hours this loop has already filled: hour
        // 168 takes hour 0, and hour 336 takes hour 168.
        for (std::size_t h = week; h < cool.size(); ++h) occupied[h] = occupied[h - week];
    }
    // occupied has one flag per cooling hour. It governs the fan alone; the pumps follow the loads
    // in every hour.
    const pr::FanPump fp = pr::doas_energy(cool, heat, occupied, p_fan_full, pump_power(self));
    return component_record("doas", fp, 0.0, attr_float(self, "_thermal_elec"), attr_float(self, "_hr_eff"));
}

nb::object model_run(nb::handle self) {
    // Checked again because _input can be reassigned after construction.
    py::check_record(py::attr(self, "_input"), "design_input", kInputType, false);
    nb::object system_type = py::attr(py::attr(self, "_input"), "system_type");
    // The method is looked up on the object, so a subclass that overrides _vav or _doas has its
    // own version called.
    if (py::equals(system_type, "vav")) return py::attr(self, "_vav")();
    if (py::equals(system_type, "doas")) return py::attr(self, "_doas")();
    py::raise_fmt(PyExc_ValueError, "system_type '{}' has no component model; use 'vav' or 'doas'", system_type);
}

nb::object system_annual_energy(nb::handle design_input, nb::handle hourly_loads, nb::handle thermal_elec_kwh) {
    // The class comes from the module's namespace at call time, so a replacement is used here as
    // well; it needs a run method whose result has to_dict.
    nb::object model = py::module_global("HVACSystemEnergyModel")(design_input, hourly_loads, thermal_elec_kwh);
    return py::attr(model, "run")().attr("to_dict")();
}

// Shared by the docstrings of the constructor and system_annual_energy, so their account of the
// loads stays the same.
const char* const kLoadsDoc =
    "hourly_loads: the full-year load map of BuildingLoads.run_hourly (a mapping): 'hourly_cooling_load_kw'\n"
    "and 'hourly_heating_load_kw' (sequences of kW, finite and >= 0, one per hour; the cooling\n"
    "sequence sets the hours simulated, at most 1000000; the heating one holds at least as many) and,\n"
    "for 'vav', 'peak_cooling_load_kw' (kW).  thermal_elec_kwh: the thermal plant's annual\n"
    "electricity, kWh (a real number, finite and >= 0), passed through and added to the total.";

}  // namespace

VELANOR_NATIVE_MODULE(plantroom, m) {
    py::init_module(m);
    m.doc() =
        "Plant component energy of a building: the annual HVAC electricity split into fans, pumps and\n"
        "the thermal plant (kWh) from the full-year hourly loads (kW).\n\n"
        "'vav' (variable air volume): the supply fan is sized for the cooling peak (at least 1 kW) at\n"
        "the supply-air temperature difference, q = peak x _W_PER_KW / (_RHO_CP x 1000 x dT) m³/s, and\n"
        "draws q x SFP at full flow; each hour it runs at the part-load ratio (capped at 1, at least\n"
        "the minimum flow ratio) and draws the full power times the cube of that ratio (fan affinity\n"
        "law).  'doas' (dedicated outdoor air): the fan moves the user outdoor-air rate at its SFP in\n"
        "every occupied hour of the internal-load schedule.  Pumps draw, per kW of the hour's larger\n"
        "load, system_pump_w_per_kw watts (chilled and condenser water) when cooling is the larger and\n"
        "system_hot_water_pump_w_per_kw watts when heating is, in both.  Supply-air temperature\n"
        "difference, SFPs (W per m³/s), minimum flow ratio, pump powers and the DOAS heat-recovery\n"
        "effectiveness (reported only) come from the table 'hvac_design_conditions'.";
    m.attr("__all__") = nb::make_tuple("HVACSystemEnergyModel", "SystemComponentEnergy");
    // Must be a module attribute because model_init looks it up by this name. The import happens
    // here, so a loader that cannot be imported stops this module from loading.
    m.attr("load_key_values") = py::import_attr(kLoader, "load_key_values");
    m.attr("BuildingHVACInput") = py::import_attr(kModels, "BuildingHVACInput");
    // _vav reads both constants at each run, so assigning new values to them changes the fan
    // sizing of existing models too.
    m.attr("_RHO_CP") = 1.206;
    m.attr("_W_PER_KW") = 1000.0;

    {
        nb::dict ns;
        ns["to_dict"] = py::declared_method(
            "SystemComponentEnergy",
            "def to_dict(self) -> dict[str, typing.Any]",
            &record_to_dict,
            "A new map of the seven fields by name, in field order, values unchanged.");
        // Field order here is also the positional order of the constructor. hr_effectiveness comes
        // last because a field with a default cannot precede required ones.
        py::make_record(m, "SystemComponentEnergy",
                        {py::required("topology", "str"), py::required("fan_kwh", "float"),
                         py::required("pump_kwh", "float"), py::required("reheat_delivered_kwh", "float"),
                         py::required("thermal_elec_kwh", "float"), py::required("total_elec_kwh", "float"),
                         py::with_default("hr_effectiveness", nb::float_(0.0), "float")},
                        ns,
                        "The annual HVAC electricity of one air-side system split by component (an immutable\n"
                        "record).\n\n"
                        "topology: 'vav' or 'doas'.  fan_kwh, pump_kwh: fan and pump electricity, kWh.\n"
                        "reheat_delivered_kwh: heat delivered for reheat, kWh (not electricity): the summed\n"
                        "hourly heating load for 'vav', 0.0 for 'doas'.  thermal_elec_kwh: the thermal plant's\n"
                        "electricity, kWh, as given.  total_elec_kwh: fan_kwh + pump_kwh + thermal_elec_kwh, kWh.\n"
                        "hr_effectiveness: heat-recovery effectiveness reported with a 'doas' split (fraction),\n"
                        "0.0 otherwise.",
                        /*frozen=*/true);
    }
    {
        // Held in a named string because the pointer from c_str() below refers to its storage.
        const std::string input_sig = std::string("def __init__(self, design_input: ") + kModels +
                                      ".BuildingHVACInput, hourly_loads: collections.abc.Mapping[str, typing.Any], "
                                      "thermal_elec_kwh: float) -> None";
        nb::dict ns;
        ns["__init__"] = py::declared_method(
            "HVACSystemEnergyModel",
            input_sig.c_str(),
            &model_init,
            (std::string("The component model of one building (design_input, read when run: system_type and,\n"
            "for 'doas', floor_area_m2, occupancy_density, fresh_air_unit, fresh_air_rate, city and\n"
            "schedule_template).\n") +
            kLoadsDoc +
            "\nReads the table 'hvac_design_conditions' (through the module's load_key_values) into\n"
            "_supply_dt (K, > 0), _vav_sfp and _doas_sfp (W per m³/s, >= 0), _fan_min (fraction, >= 0),\n"
            "_pump_w_kw (W per kW of cooling load, >= 0), _hr_eff (fraction, 0 to 1) and _hw_pump_w_kw\n"
            "(W per kW of heating load, >= 0).  TypeError for\n"
            "hourly_loads that is not a mapping (before anything is stored) or thermal_elec_kwh that is\n"
            "no real number; KeyError for a missing table key; ValueError for values out of range.")
            .c_str());
        ns["run"] = py::declared_method(
            "HVACSystemEnergyModel",
            "def run(self) -> SystemComponentEnergy",
            &model_run,
            "The split for the input's system_type: _vav() for 'vav', _doas() for 'doas' (exact\n"
            "text); ValueError \"system_type '<type>' has no component model; use 'vav' or\n"
            "'doas'\" otherwise, before any load is read.");
        // The leading underscore is part of the contract: model_run finds this method and _doas by
        // these exact names.
        ns["_vav"] = py::declared_method(
            "HVACSystemEnergyModel",
            "def _vav(self) -> SystemComponentEnergy",
            &model_vav,
            "The variable-air-volume split (topology 'vav'): fan and pump kWh over the hours\n"
            "of hourly_cooling_load_kw, reheat the sum of hourly_heating_load_kw (kWh).");
        ns["_doas"] = py::declared_method(
            "HVACSystemEnergyModel",
            "def _doas(self) -> SystemComponentEnergy",
            &model_doas,
            "The dedicated-outdoor-air split (topology 'doas'): the fan at the user outdoor-air rate\n"
            "(fresh_air_rate m³/h per person when fresh_air_unit is 'per_person', else per m² of floor)\n"
            "in each hour whose internal_loads(schedule_template, h)['lighting'] is > 0, on the\n"
            "EnvelopeModel of load_city(city) (its own schedules are weekly: the hours of the first week\n"
            "are asked for, and each later hour repeats its hour of that week); pumps in every hour; reheat\n"
            "0.0; hr_effectiveness from the table.  The weather year is loaded even for no hours.");
        py::make_class(m, "HVACSystemEnergyModel", ns,
                       "Fan, pump and total electricity (kWh) of a building's air-side system from its full-\n"
                       "year hourly loads (kW) and the thermal plant's electricity (kWh).");
    }

    // A shortcut that builds a new model on each call, so the design table is read again every
    // time.
    py::def(m,
            (std::string("def system_annual_energy(design_input: ") + kModels +
            ".BuildingHVACInput, hourly_loads: collections.abc.Mapping[str, typing.Any], "
            "thermal_elec_kwh: float) -> dict[str, typing.Any]")
            .c_str(),
            &system_annual_energy,
            (std::string("HVACSystemEnergyModel(design_input, hourly_loads, thermal_elec_kwh).run().to_dict():\n"
            "a map 'topology', 'fan_kwh', 'pump_kwh', 'reheat_delivered_kwh', 'thermal_elec_kwh',\n"
            "'total_elec_kwh' (kWh) and 'hr_effectiveness' (fraction).\n") +
            kLoadsDoc)
            .c_str());
}
