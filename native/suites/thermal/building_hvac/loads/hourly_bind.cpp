// The Python face of the full-year loads: BuildingLoads.run_hourly.
//
// The solar and internal gains and the outdoor-air flow are computed once
// and shared by both sides; the envelope conduction and the outdoor-air load
// at each set-point (all through the instance's own operations).  The two
// balance temperatures are read from _ENG at every call, after the
// components.  The year's loop and sums are hourly.cpp.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "checks.hpp"
#include "hourly.hpp"
#include "module.hpp"
#include "velanor/gil.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace velanor::building_loads {

namespace {

// A balance temperature of the design-conditions table, °C: float() of its
// value, not NaN (an infinite one leaves that side always or never on).
double balance_temperature(nb::handle table, const char* key) {
    // NaN has to be refused because both temperature comparisons in hourly_loads would be false
    // for it, and that side's loads would all come out as 0.0 with no error. An infinite value
    // passes: for finite outdoor temperatures, a cooling balance of +inf turns cooling off and
    // -inf leaves it to the sign of the gain.
    const double v = py::float_of(py::get_item(table, nb::str(key)));
    if (std::isnan(v)) py::raise_value(std::string(key) + " = nan is not a temperature");
    return v;
}

// Collects the components for the whole year as arrays of n values, hands their pointers to
// hourly_loads and turns the result into Python lists and floats. The length n comes from the
// temperature series, and the other components are held to it.
nb::dict run_hourly(nb::handle self, nb::handle dcv_h) {
    check_input(self);
    // Only real bools and None pass: the integer 1 is a TypeError rather than being taken as True.
    if (!dcv_h.is_none() && !PyBool_Check(dcv_h.ptr()))
        py::raise_type("dcv must be a bool or None, not " + py::kind_of(dcv_h));
    // An explicit True or False overrides the record's dcv_enabled for this call only; the record
    // is not written to.
    nb::object dcv = dcv_h.is_none() ? py::attr(py::attr(self, "_input"), "dcv_enabled") : nb::borrow(dcv_h);

    nb::object weather = py::attr(self, "_weather");
    nb::object t_obj = py::attr(weather, "temperature_series")();
    nb::object rh_obj = py::attr(weather, "humidity_series")();
    const py::ArrayView t_ext = series_arg(t_obj, "temperature_series()");
    const std::size_t n = t_ext.size;
    nb::int_ n_obj(static_cast<long long>(n));

    nb::object solar_obj = py::attr(self, "_solar_flux_year")();
    const py::ArrayView solar = hourly_result(solar_obj, "_solar_flux_year()", n);
    nb::object internal_obj = py::attr(self, "_internal_flux")(nb::arg("n_hours") = n_obj);
    const py::ArrayView internal = hourly_result(internal_obj, "_internal_flux()", n);
    // The flow does not depend on the set-point, so the one series goes into both ventilation
    // calls below.
    nb::object flow = py::attr(self, "_ventilation_flow_series")(n_obj, nb::arg("dcv") = dcv);

    nb::object t_cool = py::module_global("_T_COOL");
    nb::object t_heat = py::module_global("_T_HEAT");
    nb::object envelope = py::attr(self, "_envelope_flux");
    // The whole year goes in as one series and without the periodic argument that _day_loads
    // passes for its single repeating day.
    nb::object loss_cool_obj = envelope(t_ext.owner, t_cool);
    const py::ArrayView loss_cool = hourly_result(loss_cool_obj, "_envelope_flux()", n);
    nb::object loss_heat_obj = envelope(t_ext.owner, t_heat);
    const py::ArrayView loss_heat = hourly_result(loss_heat_obj, "_envelope_flux()", n);
    nb::object ventilation = py::attr(self, "_ventilation_flux");
    // Temperature, humidity and flow are the same in both ventilation calls; only the set-point
    // differs, which gives the year one cooling-side and one heating-side load series.
    nb::object vent_cool_obj = ventilation(t_ext.owner, rh_obj, t_cool, flow);
    const py::ArrayView vent_cool = hourly_result(vent_cool_obj, "_ventilation_flux()", n);
    nb::object vent_heat_obj = ventilation(t_ext.owner, rh_obj, t_heat, flow);
    const py::ArrayView vent_heat = hourly_result(vent_heat_obj, "_ventilation_flux()", n);
    // This view serves the output list at the end; the two ventilation calls were given the flow
    // object itself.
    const py::ArrayView flow_v = hourly_result(flow, "_ventilation_flow_series()", n);

    nb::object table = py::module_global("_ENG");
    // Holds borrowed pointers only. The arrays behind them belong to the local objects above,
    // which must stay in scope until hourly_loads has returned.
    HourlyInputs in{};
    in.cooling_balance_c = balance_temperature(table, "cooling_balance_temperature_c");
    in.heating_balance_c = balance_temperature(table, "heating_balance_temperature_c");
    in.n = n;
    in.t_ext = t_ext.data;
    in.solar = solar.data;
    in.internal = internal.data;
    in.loss_cool = loss_cool.data;
    in.loss_heat = loss_heat.data;
    in.vent_cool = vent_cool.data;
    in.vent_heat = vent_heat.data;
    // Sized to n up front because hourly_loads writes by index through the raw pointers.
    std::vector<double> cooling(n), heating(n);
    HourlyTotals totals{};
    {
        // While this object lives, no Python object may be touched, which is why the inputs were
        // reduced to plain pointers and doubles first. The loop calls check_interrupt at every
        // 24th hour, 365 times for 8760 hours, so a long run can still be stopped. The closing
        // brace ends the unlocked stretch before the dict is built.
        const velanor::GilRelease unlocked;  // plain numbers over the year
        totals = hourly_loads(in, cooling.data(), heating.data(), &velanor::check_interrupt);
    }

    nb::dict out;
    // The lists are already in kW, since hourly_loads divides by 1000 as it fills the arrays. Each
    // value stands for one hour, so their sum is directly the annual figure in kWh.
    out["hourly_cooling_load_kw"] = py::float_list(cooling.data(), n);
    out["hourly_heating_load_kw"] = py::float_list(heating.data(), n);
    out["annual_cooling_load_kwh"] = totals.annual_cooling_kwh;
    out["annual_heating_load_kwh"] = totals.annual_heating_kwh;
    out["peak_cooling_load_kw"] = totals.peak_cooling_kw;
    out["peak_heating_load_kw"] = totals.peak_heating_kw;
    out["ventilation_flow_m3_h"] = py::float_list(flow_v.data, n);
    out["annual_ventilation_load_kwh"] = totals.annual_ventilation_kwh;
    return out;
}

}  // namespace

// Adds run_hourly to the shared methods dict; the module argument is unnamed because nothing is
// defined on the module itself here. The None default in the signature text is what selects the
// record's dcv_enabled in run_hourly.
void register_hourly(nb::module_& /*m*/, nb::dict& methods) {
    methods["run_hourly"] = py::declared_method(
        "BuildingLoads",
        "def run_hourly(self, dcv: bool | None = None) -> dict[str, typing.Any]",
        &run_hourly,
        "Loads of every hour of the weather year, a new dict:\n"
        "  'hourly_cooling_load_kw'      N floats, kW: the cooling-side net gain (envelope and outdoor air\n"
        "                                at _T_COOL) where positive, in hours at or above the cooling\n"
        "                                balance temperature; else 0.0\n"
        "  'hourly_heating_load_kw'      N floats, kW: minus the heating-side net gain (at _T_HEAT) where\n"
        "                                negative, in hours at or below the heating balance temperature\n"
        "  'annual_cooling_load_kwh'     sum of the hourly cooling loads, kWh\n"
        "  'annual_heating_load_kwh'     sum of the hourly heating loads, kWh\n"
        "  'peak_cooling_load_kw'        largest hourly cooling load, kW (0.0 when none)\n"
        "  'peak_heating_load_kw'        largest hourly heating load, kW\n"
        "  'ventilation_flow_m3_h'       N floats, the hourly outdoor-air flow, m³/h\n"
        "  'annual_ventilation_load_kwh' outdoor-air load of the year (every hour, no deadband), kWh\n"
        "dcv: True for demand-controlled outdoor air, False for the fixed design flow, None (default)\n"
        "for the record's dcv_enabled; any other value is a TypeError.  The balance temperatures are the\n"
        "keys 'cooling_balance_temperature_c' and 'heating_balance_temperature_c' of _ENG, read at each\n"
        "call (KeyError when one is missing, after the components are computed).");
}

}  // namespace velanor::building_loads
