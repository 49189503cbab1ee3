// The Python face of the outdoor-air load: _w_from_rh (module level) and the
// methods _ventilation_flux, _ventilation_annual_kwh and
// dcv_ventilation_savings of BuildingLoads.
//
// The moist-air properties come from the module's saturated_vapor_pressure,
// mixing_ratio and enthalpy (velanor.core.psychrometrics: ASHRAE Handbook -
// Fundamentals, ch. 1), the humidity ratio of each hour from the module's
// _w_from_rh.  While _w_from_rh is this module's own function the hourly
// loop computes it here directly (the same two calls), once per call looking
// up the psychrometric functions; a _w_from_rh put in its place is called
// for every hour.  While the psychrometric functions are those of
// velanor.core.psychrometrics, each hour's values inside their ranges are
// computed by the same C++ they run (the same numbers, without a call
// through Python); a value outside their ranges, or a function put in their
// place, goes through the call, and so meets its check.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "checks.hpp"
#include "module.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "psychrometrics.hpp"
#include "velanor/constants.hpp"
#include "ventilation_load.hpp"

namespace velanor::building_loads {

namespace ps = velanor::psychrometrics;

namespace {

PyObject* g_w_from_rh = nullptr;  // this module's own _w_from_rh (kept for the process)

const char* const kPsychrometrics = "velanor.core.psychrometrics";

// The psychrometric functions of the module's namespace, read once per call,
// and whether each is velanor.core.psychrometrics' own.
struct MoistAir {
    nb::object svp, mr, enthalpy;
    bool own_svp = false, own_mr = false, own_enthalpy = false;
    MoistAir()
        : svp(py::module_global("saturated_vapor_pressure")),
          mr(py::module_global("mixing_ratio")),
          enthalpy(py::module_global("enthalpy")) {
        static py::Lazy svp_own(kPsychrometrics, "saturated_vapor_pressure");
        static py::Lazy mr_own(kPsychrometrics, "mixing_ratio");
        static py::Lazy enthalpy_own(kPsychrometrics, "enthalpy");
        own_svp = svp.ptr() == svp_own.ptr();
        own_mr = mr.ptr() == mr_own.ptr();
        own_enthalpy = enthalpy.ptr() == enthalpy_own.ptr();
    }
    // saturated_vapor_pressure(t), Pa
    double saturation(double t) const {
        if (own_svp && t >= ps::kSaturationMinC && t <= ps::kSaturationMaxC) return ps::saturation_pressure(t);
        return real_value(svp(t), "saturated_vapor_pressure");
    }
    // mixing_ratio(p_w) at the standard atmosphere, kg/kg
    double ratio(double p_w) const {
        if (own_mr && p_w >= 0.0 && p_w < ps::kStandardPressurePa) return ps::humidity_ratio(p_w, ps::kStandardPressurePa);
        return py::float_of(mr(p_w));
    }
    // enthalpy(t, w), kJ/kg
    double specific_enthalpy(double t, double w) const {
        if (own_enthalpy && t >= -constants::kKelvin && w >= 0.0 && std::isfinite(w))
            return ps::moist_air_enthalpy(t, w);
        return real_value(enthalpy(t, w), "enthalpy");
    }
};

// p_w = rh / 100 x p_ws(t); the humidity ratio mixing_ratio(p_w) as a float.
double humidity_ratio(const MoistAir& air, double t_db, double rh_pct) {
    const double p_ws = air.saturation(t_db);
    const double p_w = (rh_pct / 100.0) * p_ws;
    return air.ratio(p_w);
}

double w_from_rh(nb::handle t_db, nb::handle rh_pct) {
    const double t = py::to_float(t_db, "t_db");
    const double rh = py::to_float(rh_pct, "rh_pct");
    return humidity_ratio(MoistAir(), t, rh);
}

// The module's _w_from_rh at call time: computed here while it is this
// module's own, else called.
struct HumidityRatio {
    nb::object fn;
    const MoistAir& air;
    bool own = false;
    explicit HumidityRatio(const MoistAir& a) : fn(py::module_global("_w_from_rh")), air(a) {
        own = fn.ptr() == g_w_from_rh;
    }
    double operator()(double t, double rh) const {
        if (own) return humidity_ratio(air, t, rh);
        return real_value(fn(t, rh), "_w_from_rh");
    }
};

nb::object ventilation_flux(nb::handle self, nb::handle t_ext, nb::handle rh, nb::handle t_int, nb::handle flow_m3_h) {
    (void)self;
    const py::ArrayView t = series_arg(t_ext, "t_ext");
    const py::ArrayView r = series_arg(rh, "rh");
    const double ti = finite_arg(t_int, "t_int");
    const py::ArrayView flow = series_arg(flow_m3_h, "flow_m3_h");
    const std::size_t n = t.size;
    if (r.size != n)
        py::raise_value("rh holds " + std::to_string(r.size) + " values for the " + std::to_string(n) +
                        " hours of t_ext");
    if (flow.size != n)
        py::raise_value("flow_m3_h holds " + std::to_string(flow.size) + " values for the " + std::to_string(n) +
                        " hours of t_ext");
    for (std::size_t i = 0; i < n; ++i) {
        if (r[i] < 0.0 || r[i] > 100.0)
            py::raise_value("rh[" + std::to_string(i) + "] = " + py::repr(r[i]) + " is outside 0 to 100 %");
        if (flow[i] < 0.0) py::raise_value("flow_m3_h[" + std::to_string(i) + "] = " + py::repr(flow[i]) + " < 0");
    }
    const double rho = real_value(py::module_global("_RHO_AIR"), "_RHO_AIR");
    const double rh_in = real_value(py::module_global("_RH_IN"), "_RH_IN");
    const MoistAir air;
    const HumidityRatio w_of(air);
    const double h_in = air.specific_enthalpy(ti, w_of(ti, rh_in));
    double* q = nullptr;
    nb::object out = py::empty_array(n, &q);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 24 == 0) check_interrupt();
        const double w_out = w_of(t[i], r[i]);
        const double h_out = air.specific_enthalpy(t[i], w_out);
        q[i] = ventilation_load(mass_flow(flow[i], rho), h_out, h_in);
    }
    return out;
}

double ventilation_annual_kwh(nb::handle self, nb::handle dcv) {
    nb::object weather = py::attr(self, "_weather");
    nb::object t = py::attr(weather, "temperature_series")();
    nb::object rh = py::attr(weather, "humidity_series")();
    const Py_ssize_t n = py::length(t);
    nb::object flow = py::attr(self, "_ventilation_flow_series")(n, dcv);
    nb::object flux = py::attr(self, "_ventilation_flux");
    const std::size_t hours = static_cast<std::size_t>(n);
    nb::object cool_obj = flux(t, rh, py::module_global("_T_COOL"), flow);
    const py::ArrayView cool = hourly_result(cool_obj, "_ventilation_flux()", hours);
    nb::object heat_obj = flux(t, rh, py::module_global("_T_HEAT"), flow);
    const py::ArrayView heat = hourly_result(heat_obj, "_ventilation_flux()", hours);
    return positive_part_sum(cool.data, hours, +1) / 1000.0 + positive_part_sum(heat.data, hours, -1) / 1000.0;
}

nb::dict dcv_ventilation_savings(nb::handle self) {
    check_input(self);
    nb::object annual = py::attr(self, "_ventilation_annual_kwh");
    const double fixed = real_value(annual(false), "_ventilation_annual_kwh(False)");
    const double dcv = real_value(annual(true), "_ventilation_annual_kwh(True)");
    const double reduction = fixed - dcv;
    nb::dict out;
    out["fixed_ventilation_kwh"] = fixed;
    out["dcv_ventilation_kwh"] = dcv;
    out["reduction_kwh"] = reduction;
    out["reduction_pct"] = fixed > 0.0 ? reduction / fixed * 100.0 : 0.0;
    out["dcv_enabled"] = py::attr(py::attr(self, "_input"), "dcv_enabled");
    return out;
}

}  // namespace

void register_ventilation_load(nb::module_& m, nb::dict& methods) {
    py::def(m,
            "def _w_from_rh(t_db: float, rh_pct: float) -> float",
            &w_from_rh,
            "Humidity ratio of moist air, kg of water per kg of dry air, at dry-bulb t_db (°C) and relative\n"
            "humidity rh_pct (%): mixing_ratio(rh_pct / 100 x saturated_vapor_pressure(t_db)) (ASHRAE\n"
            "Handbook - Fundamentals, ch. 1, at the standard atmosphere).  The psychrometric functions are\n"
            "the module's; their errors pass unchanged.");
    g_w_from_rh = py::module_global("_w_from_rh").release().ptr();

    methods["_ventilation_flux"] = py::declared_method(
        "BuildingLoads",
        "def _ventilation_flux(self, t_ext: numpy.typing.ArrayLike, rh: numpy.typing.ArrayLike, "
        "t_int: float, flow_m3_h: numpy.typing.ArrayLike) -> numpy.ndarray",
        &ventilation_flux,
        "Hourly outdoor-air load, W, a new float64 array of len(t_ext) values, positive when the outdoor\n"
        "air brings heat into the zone (sensible and latent): flow_m3_h / 3600 x _RHO_AIR (kg/s) x\n"
        "(h_out - h_in) x 1000, h the moist-air enthalpy (kJ/kg dry air) of the outdoor air (t_ext °C,\n"
        "rh %) and of the indoor air at t_int (°C) and _RH_IN.  The three arrays are one-dimensional, of\n"
        "equal length, finite; rh within 0 to 100, flows >= 0 (ValueError naming the value otherwise).");
    methods["_ventilation_annual_kwh"] = py::declared_method(
        "BuildingLoads",
        "def _ventilation_annual_kwh(self, dcv: bool) -> float",
        &ventilation_annual_kwh,
        "Annual outdoor-air load of the weather year, kWh: the sum over every hour of the load at _T_COOL\n"
        "where positive plus the sum of minus the load at _T_HEAT where negative, divided by 1000, with\n"
        "the flow _ventilation_flow_series(hours, dcv) (demand-controlled when dcv is true, else the\n"
        "fixed design flow).  No balance-temperature deadband applies.");
    methods["dcv_ventilation_savings"] = py::declared_method(
        "BuildingLoads",
        "def dcv_ventilation_savings(self) -> dict[str, typing.Any]",
        &dcv_ventilation_savings,
        "Fixed against demand-controlled ventilation over the weather year, a new map:\n"
        "'fixed_ventilation_kwh' and 'dcv_ventilation_kwh' (the annual outdoor-air loads, kWh),\n"
        "'reduction_kwh' (fixed - demand-controlled, kWh), 'reduction_pct' (% of the fixed load; 0.0\n"
        "when that is not above 0) and 'dcv_enabled' (the record's flag, which changes nothing here).");
}

}  // namespace velanor::building_loads
