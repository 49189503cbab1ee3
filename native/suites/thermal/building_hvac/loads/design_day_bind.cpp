// The Python face of the design-day loads: BuildingLoads.run, _design_days
// and _day_loads, and the module's run_loads.
//
// A day's components come from the calculator's own operations, called
// through the instance (_envelope_flux, _solar_flux, _internal_flux,
// _design_ventilation_flow_m3_h, _ventilation_flux); the design days always
// use the fixed design flow, and the envelope takes the design day as a day
// that repeats (its periodic steady state: the walls' memory of the nights
// before is that of the same day).  run() adds the outdoor-air verdict and, when
// the record asks for it, the comfort check.  Nothing is caught: the first
// error of a step reaches the caller and no partial map is made.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>

#include "checks.hpp"
#include "design_day.hpp"
#include "module.hpp"
#include "solar_gains.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace velanor::building_loads {

namespace {

// The keys run() copies into 'load_breakdown'. Each must also be a key of the dict day_loads
// builds; 'net' is left out because it is the sum of these four.
const char* const kComponents[] = {"envelope", "solar", "internal", "ventilation"};

// Returns the cooling day first and the heating day second, the order in which run() unpacks the
// pair.
nb::tuple design_days_of(nb::handle self) {
    nb::object series = py::attr(py::attr(self, "_weather"), "temperature_series")();
    const py::ArrayView t = series_arg(series, "temperature_series()");
    // With fewer than 24 values design_days would count zero whole days, skip its loop and return
    // day 0 for both, so a short series has to stop here. A longer one may end in a partial day:
    // 8770 values make 365 days and the last 10 are not used.
    if (t.size < kHoursPerDay)
        py::raise_value("temperature_series() holds " + std::to_string(t.size) +
                        " values: no whole day of 24 hours to choose the design days from");
    const DesignDays d = design_days(t.data, t.size);
    return nb::make_tuple(d.cooling, d.heating);
}

// A new float64 array of the 24 values of day `day` of a series.
nb::object day_slice(const py::ArrayView& v, long long day) {
    double* out = nullptr;
    nb::object arr = py::empty_array(kHoursPerDay, &out);
    // The range is not checked here, so the day must already have passed check_day. Day 2 starts
    // at index 48 and its last value is at 71.
    const std::size_t first = static_cast<std::size_t>(day) * kHoursPerDay;
    for (std::size_t h = 0; h < kHoursPerDay; ++h) out[h] = v[first + h];
    return arr;
}

// Builds one day's loads in three stages: cut the day out of the weather series, ask the instance
// for each component at one set-point, then let net_gain combine them. Because the components are
// fetched through self, a subclass that replaces one of those operations changes the result here
// and in run().
nb::dict day_loads(nb::handle self, nb::handle day_h, nb::handle cooling_h) {
    const long long day = day_arg(day_h);
    const bool cooling = py::truth(cooling_h);
    nb::object weather = py::attr(self, "_weather");
    nb::object t_obj = py::attr(weather, "temperature_series")();
    nb::object rh_obj = py::attr(weather, "humidity_series")();
    const py::ArrayView t_all = series_arg(t_obj, "temperature_series()");
    const py::ArrayView rh_all = series_arg(rh_obj, "humidity_series()");
    // The same day offset is applied to both series, so unequal lengths could send the humidity
    // slice past the end of its data.
    if (rh_all.size != t_all.size)
        py::raise_value("humidity_series() holds " + std::to_string(rh_all.size) + " values, temperature_series() " +
                        std::to_string(t_all.size));
    // Must come before the slices, which index without a check. The limit counts whole days only:
    // 8760 values allow days 0 to 364, and a trailing partial day cannot be asked for.
    check_day(day, t_all.size / kHoursPerDay);
    nb::object t_ext = day_slice(t_all, day);
    nb::object rh = day_slice(rh_all, day);
    // One set-point object serves both the envelope and the ventilation call below, so the two
    // components refer to the same indoor temperature.
    nb::object t_int = py::module_global(cooling ? "_T_COOL" : "_T_HEAT");

    nb::object loss_obj = py::attr(self, "_envelope_flux")(t_ext, t_int, nb::arg("periodic") = true);
    // net_gain reads raw pointers for 24 hours, so each component goes through hourly_result with
    // the expected length before its data is used.
    const py::ArrayView loss = hourly_result(loss_obj, "_envelope_flux()", kHoursPerDay);
    nb::object solar_obj = py::attr(self, "_solar_flux")(day, cooling);
    const py::ArrayView solar = hourly_result(solar_obj, "_solar_flux()", kHoursPerDay);
    nb::object internal_obj = py::attr(self, "_internal_flux")();
    const py::ArrayView internal = hourly_result(internal_obj, "_internal_flux()", kHoursPerDay);
    const double flow_value =
        nonnegative_value(py::attr(self, "_design_ventilation_flow_m3_h")(), "_design_ventilation_flow_m3_h()");
    // The design flow is a single number, while _ventilation_flux is given an hourly flow series,
    // so the value is repeated for the 24 hours.
    double* flow_data = nullptr;
    nb::object flow = py::empty_array(kHoursPerDay, &flow_data);
    for (std::size_t h = 0; h < kHoursPerDay; ++h) flow_data[h] = flow_value;
    nb::object vent_obj = py::attr(self, "_ventilation_flux")(t_ext, rh, t_int, flow);
    const py::ArrayView vent = hourly_result(vent_obj, "_ventilation_flux()", kHoursPerDay);

    // The envelope needs an array of its own because its sign is turned: a conduction loss of 300
    // W is reported as a gain of -300 W. net_gain fills this array and the net one in the same
    // pass.
    double* envelope = nullptr;
    double* net = nullptr;
    nb::object envelope_arr = py::empty_array(kHoursPerDay, &envelope);
    nb::object net_arr = py::empty_array(kHoursPerDay, &net);
    net_gain(loss.data, solar.data, internal.data, vent.data, kHoursPerDay, envelope, net);
    nb::dict out;
    out["envelope"] = envelope_arr;
    // The solar, internal and ventilation entries are the objects behind the views, not copies
    // made here; only 'envelope' and 'net' are filled in this function.
    out["solar"] = solar.owner;
    out["internal"] = internal.owner;
    out["ventilation"] = vent.owner;
    out["net"] = net_arr;
    return out;
}

// Turns net gains in W into loads in kW. With sign 1.0 the positive hours are kept, with -1.0 the
// negative ones: under -1.0, -1500 W becomes 1.5 and 800 W becomes 0.0.
nb::list kw_list(const double* w, std::size_t n, double sign) {
    nb::list out;
    for (std::size_t h = 0; h < n; ++h) {
        const double v = sign * w[h];
        // The comparison also maps a -0.0, which sign -1.0 makes of a zero gain, to plain 0.0.
        out.append((v > 0.0 ? v : 0.0) / 1000.0);
    }
    return out;
}

// Runs in a fixed order: input check, design days, the loads of both days, then peaks and lists
// from their 'net' arrays. The days and loads are taken through the instance, so overridden
// _design_days or _day_loads are honoured.
nb::dict run(nb::handle self) {
    check_input(self);
    auto [cool_day, heat_day] = py::unpack_pair(py::attr(self, "_design_days")());
    nb::object cool = py::attr(self, "_day_loads")(cool_day, nb::arg("cooling") = true);
    nb::object heat = py::attr(self, "_day_loads")(heat_day, nb::arg("cooling") = false);
    // The dict came from a call through self and may be an override's, so its 'net' is put through
    // hourly_result again before day_peaks reads 24 values from the pointer.
    const py::ArrayView cool_net =
        hourly_result(py::get_item(cool, nb::str("net")), "the cooling day's 'net'", kHoursPerDay);
    const py::ArrayView heat_net =
        hourly_result(py::get_item(heat, nb::str("net")), "the heating day's 'net'", kHoursPerDay);
    const DayPeaks peaks = day_peaks(cool_net.data, heat_net.data, kHoursPerDay);
    nb::dict breakdown;
    // The components are all read at one hour, that of the largest net gain, not each at its own
    // maximum. When that gain is positive they add up to the cooling peak, apart from rounding.
    // When no hour is positive the peak is 0.0 but the breakdown still shows the hour: a largest
    // net of -200 W gives parts that sum to about -0.2 kW.
    for (const char* key : kComponents) {
        const py::ArrayView c =
            hourly_result(py::get_item(cool, nb::str(key)), std::string("the cooling day's '") + key + "'",
                          kHoursPerDay);
        breakdown[key] = c[peaks.peak_hour] / 1000.0;
    }
    nb::dict out;
    out["peak_cooling_load_kw"] = peaks.cooling_w / 1000.0;
    out["peak_heating_load_kw"] = peaks.heating_w / 1000.0;
    out["hourly_cooling_load"] = kw_list(cool_net.data, kHoursPerDay, 1.0);
    out["hourly_heating_load"] = kw_list(heat_net.data, kHoursPerDay, -1.0);
    out["load_breakdown"] = breakdown;
    // The day values went to _day_loads just as _design_days returned them; only the reported
    // index is converted to an int.
    out["cooling_design_day"] = py::int_of(cool_day);
    out["heating_design_day"] = py::int_of(heat_day);
    out["ventilation_compliance"] = py::attr(self, "ventilation_compliance")();
    // The key is present in both cases, with None when the check was not asked for, so callers can
    // read it without testing for it.
    if (py::truth(py::attr(py::attr(self, "_input"), "comfort_check")))
        out["thermal_comfort"] = py::attr(self, "thermal_comfort_check")();
    else
        out["thermal_comfort"] = nb::none();
    return out;
}

// Looks BuildingLoads up among the module's globals at the call, builds an instance from the input
// and returns what its run() returns.
nb::object run_loads(nb::handle design_input) {
    return py::module_global("BuildingLoads")(design_input).attr("run")();
}

}  // namespace

// Adds the three method entries to the methods dict under their Python names, while run_loads is
// defined directly on the module. The text in each declaration is the Python signature, so it has
// to change together with the parameters of the C++ function it names.
void register_design_day(nb::module_& m, nb::dict& methods) {
    methods["run"] = py::declared_method(
        "BuildingLoads",
        "def run(self) -> dict[str, typing.Any]",
        &run,
        "Design-day loads, a new dict:\n"
        "  'peak_cooling_load_kw'    largest hourly cooling load of the cooling design day, kW (>= 0)\n"
        "  'peak_heating_load_kw'    largest hourly heating load of the heating design day, kW (>= 0)\n"
        "  'hourly_cooling_load'     24 floats, kW: the cooling day's net gain where positive, else 0.0\n"
        "  'hourly_heating_load'     24 floats, kW: minus the heating day's net gain where negative\n"
        "  'load_breakdown'          {'envelope', 'solar', 'internal', 'ventilation'}, kW: the cooling\n"
        "                            day's components at its first hour of largest net gain\n"
        "  'cooling_design_day'      day index (0-based) of the highest daily mean temperature\n"
        "  'heating_design_day'      day index of the lowest\n"
        "  'ventilation_compliance'  ventilation_compliance()\n"
        "  'thermal_comfort'         thermal_comfort_check() when the record's comfort_check, else None\n"
        "The cooling day is computed at _T_COOL, the heating day at _T_HEAT, both with the fixed design\n"
        "outdoor-air flow; net gain = envelope + solar + internal + ventilation (W, into the zone).");
    methods["_design_days"] = py::declared_method(
        "BuildingLoads",
        "def _design_days(self) -> tuple[int, int]",
        &design_days_of,
        "(cooling design day, heating design day): the 0-based indices of the whole days of the weather\n"
        "year with the highest and the lowest mean outdoor temperature (the earlier day on equal means;\n"
        "a trailing partial day is ignored).  ValueError when the year holds no whole day.");
    methods["_day_loads"] = py::declared_method(
        "BuildingLoads",
        "def _day_loads(self, day: int, cooling: bool) -> dict[str, numpy.ndarray]",
        &day_loads,
        "The hourly components of day index `day` (an integer; another real number truncated toward\n"
        "zero), W, a new dict of five float64 arrays of 24 values: 'envelope' (minus _envelope_flux of\n"
        "the day as a day that repeats, periodic=True),\n"
        "'solar', 'internal', 'ventilation' (at the fixed design flow) and 'net' (their sum), at the\n"
        "indoor set-point _T_COOL when `cooling` is true, else _T_HEAT.  IndexError for a day outside\n"
        "the weather year.");

    // The signature is put together at run time because the input's type name comes from
    // kInputType.
    const std::string sig = std::string("def run_loads(design_input: ") + kInputType + ") -> dict[str, typing.Any]";
    py::def(m,
            sig.c_str(),
            &run_loads,
            "BuildingLoads(design_input).run(): the design-day loads of the building (see BuildingLoads.run;\n"
            "loads in kW, day indices 0-based).");
}

}  // namespace velanor::building_loads
