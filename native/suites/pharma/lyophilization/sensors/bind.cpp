// velanor.suites.pharma.lyophilization.sensors: simulated process-analytical
// sensors of a freeze dryer.
//
// The Python face: the single Pirani and manometer readings, the ratio series
// of a run, the wireless probe, and simulate_pat, which bundles them into a
// SimulatedPATResult.  The run (a LyophilizationResult) is read by attribute;
// its series that already are float64 arrays are used without a copy, so the
// record's t, P_cm and T_interface_est share their memory with the run.  The
// probe's measurement noise is drawn with numpy's default generator, so a
// seeded reading equals numpy's draws added to the lagged signal.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "sensors.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_values.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace ss = velanor::sensors;

namespace {

PyObject* g_pat_result = nullptr;

// ------------------------------------------------------------------ arguments


// A series of the run: a float64 array (the run's own when it is one).
py::ArrayView series(nb::handle result, const char* name) {
    return py::as_array(py::attr(result, name), std::string("result.") + name);
}

// The run's series are one time grid: one dimension, one length.
void same_grid(const py::ArrayView& v, const char* name, const py::ArrayView& ref, const char* ref_name) {
    if (v.ndim != 1)
        py::raise_value(std::string(name) + " must be a one-dimensional series; got shape " +
                        py::str(v.owner.attr("shape")) + ".");
    if (ref.ndim == 1 && v.size != ref.size)
        py::raise_value(py::fmt("{} has {} samples but {} has {}: the series of a run share one time grid.", name,
                                v.size, ref_name, ref.size));
}

// ------------------------------------------------------------------ readings

[[noreturn]] void raise_total_pressure(double p) {
    py::raise_value("Total pressure must be >= 0 Pa; got " + py::repr(p) + ".");
}

[[noreturn]] void raise_pirani(ss::PiraniFault fault, double p, double t_gas_c, double x, double t_cal) {
    switch (fault) {
        case ss::PiraniFault::Pressure:
            raise_total_pressure(p);
        case ss::PiraniFault::Fraction:
            py::raise_value("Water-vapour fraction must be in [0, 1]; got " + py::repr(x) + ".");
        case ss::PiraniFault::GasTemperature:
            py::raise_value("Gas temperature must be > 0 K; got " + py::repr(t_gas_c + ss::kKelvin) + " K.");
        default:
            py::raise_value("Calibration temperature must be > 0 K; got " + py::repr(t_cal) + " K.");
    }
}

// The gas temperature (°C) and the gauge's calibration temperature (K), each
// in the other's unit most likely when beyond its bounds; after the
// readings' own checks.
void check_gauge_temperatures(double t_gas_c, double t_cal) {
    velanor::plausible::check("dryer_temperature_c", "t_gas_c", t_gas_c);
    velanor::plausible::check("gauge_calibration_temperature_k", "t_calibration", t_cal);
}

double pirani_reading(nb::handle p_h, nb::handle tg_h, nb::handle x_h, nb::handle tc_h) {
    const double p = py::to_float(p_h, "p_total");
    const double t_gas_c = py::to_float(tg_h, "t_gas_c");
    const double x = py::to_float(x_h, "x_water");
    const double t_cal = py::to_float(tc_h, "t_calibration");
    const ss::PiraniFault fault = ss::pirani_fault(p, t_gas_c, x, t_cal);
    if (fault != ss::PiraniFault::None) raise_pirani(fault, p, t_gas_c, x, t_cal);
    check_gauge_temperatures(t_gas_c, t_cal);
    return ss::pirani_value(p, t_gas_c, x, t_cal);
}

double capacitance_reading(nb::handle p_h) {
    const double p = py::to_float(p_h, "p_total");
    if (p < 0.0) raise_total_pressure(p);
    return p;
}

nb::object water_vapor_fraction(nb::handle m_h, nb::handle half_h) {
    const double half = py::to_float(half_h, "m_dot_half");
    if (py::is_real(m_h)) return nb::float_(ss::water_vapor_fraction(py::to_float(m_h, "sublimation_rate"), half));
    const py::ArrayView m = py::as_array(m_h, "sublimation_rate");
    double* out = nullptr;
    nb::object arr = py::empty_array(m.size, &out);
    ss::water_vapor_fractions(m.data, m.size, half, out);
    if (m.ndim == 1) return arr;
    return py::attr(arr, "reshape")(m.owner.attr("shape"));
}

// The flux at which the chamber gas is half water vapour: a negative one
// would turn every fraction to 0 or 1.  (Zero is kept: a zero flux then has
// no fraction, and the reading fails on it.)  Checked after the readings'
// own checks.
void check_m_dot_half(double half) {
    if (half < 0.0) py::raise_value("m_dot_half must be >= 0 kg/(m²·s); got " + py::repr(half) + ".");
}

// The Pirani series of a run's pressures and fluxes and the ratio to the
// manometer (the pressures themselves); both arrays of the run's length.
std::pair<nb::object, nb::object> pirani_and_ratio(const py::ArrayView& p_cm, const py::ArrayView& m, double t_gas_c,
                                                   double half, double t_cal) {
    std::vector<double> x(m.size);
    ss::water_vapor_fractions(m.data, m.size, half, x.data());
    std::vector<double> pirani(p_cm.size);
    const ss::SeriesFault f = ss::pirani_series(p_cm.data, x.data(), p_cm.size, t_gas_c, t_cal, pirani.data());
    if (f.fault != ss::PiraniFault::None) raise_pirani(f.fault, p_cm[f.index], t_gas_c, x[f.index], t_cal);
    std::vector<double> r(p_cm.size);
    ss::ratio(pirani.data(), p_cm.data, p_cm.size, r.data());
    return {py::to_array(std::move(pirani)), py::to_array(std::move(r))};
}

nb::object pirani_cm_ratio(nb::handle result, nb::handle tg_h, nb::handle half_h, nb::handle tc_h) {
    const double t_gas_c = py::to_float(tg_h, "t_gas_c");
    const double half = py::to_float(half_h, "m_dot_half");
    const double t_cal = py::to_float(tc_h, "t_calibration");
    const py::ArrayView p_cm = series(result, "chamber_pressure_actual");
    const py::ArrayView m = series(result, "sublimation_rate");
    same_grid(p_cm, "chamber_pressure_actual", p_cm, "chamber_pressure_actual");
    same_grid(m, "sublimation_rate", p_cm, "chamber_pressure_actual");
    auto series_and_ratio = pirani_and_ratio(p_cm, m, t_gas_c, half, t_cal);
    check_m_dot_half(half);
    if (p_cm.size > 0) check_gauge_temperatures(t_gas_c, t_cal);  // a run of no samples checks nothing
    return series_and_ratio.second;
}

// ------------------------------------------------------------------ probe

// The probe's inputs once checked: the time grid and the true temperatures.
struct ProbeInput {
    py::ArrayView t, T;
};

ProbeInput check_probe(nb::handle t_h, nb::handle T_h, double tau, double noise) {
    if (tau <= 0.0) py::raise_value("Probe time constant must be > 0 s; got " + py::repr(tau) + ".");
    if (noise < 0.0) py::raise_value("Noise std must be >= 0 °C; got " + py::repr(noise) + ".");
    ProbeInput in{py::as_array(t_h, "t"), py::as_array(T_h, "t_product")};
    const py::ArrayView& t = in.t;
    const py::ArrayView& T = in.T;
    // One-dimensional series only: the lag runs along one time axis.
    if (t.ndim != 1 || T.ndim != 1 || t.size != T.size || t.size == 0)
        py::raise_value("t and t_product must be non-empty equal-length arrays; got " + py::str(t.owner.attr("shape")) +
                        " vs " + py::str(T.owner.attr("shape")) + ".");
    std::size_t first_nan = std::isnan(t[0]) ? 0 : t.size;
    for (std::size_t i = 1; i < t.size; ++i) {
        if (i % ss::kSamplesPerCheck == 0) velanor::check_interrupt();
        if (t[i] - t[i - 1] < 0.0) py::raise_value("Time grid must be non-decreasing.");
        if (first_nan == t.size && std::isnan(t[i])) first_nan = i;
    }
    // A NaN noise would add no noise at all, and a NaN time would hold the
    // reading over its steps: neither can be meant.
    if (std::isnan(noise)) py::raise_value("Noise std must be >= 0 °C; got nan.");
    if (first_nan < t.size)
        py::raise_fmt(PyExc_ValueError, "Time grid must hold numbers; got t[{}] = nan.", first_nan);
    return in;
}

nb::object probe_reading(const ProbeInput& in, double tau, double noise, nb::handle seed) {
    const py::ArrayView& t = in.t;
    double* out = nullptr;
    nb::object probe = py::empty_array(t.size, &out);
    ss::probe_lag(t.data, in.T.data, t.size, tau, out);
    if (noise > 0.0) {
        // Measurement noise, added after the whole lag.
        // Looked up once, kept for the life of the process.
        static py::Lazy default_rng_cache("numpy.random", "default_rng");
        PyObject* default_rng = default_rng_cache.ptr();
        nb::object draws = nb::borrow(default_rng)(seed).attr("normal")(0.0, noise, nb::make_tuple(t.size));
        const py::ArrayView d = py::as_array(draws);
        for (std::size_t i = 0; i < t.size; ++i) out[i] += d[i];
    }
    return probe;
}

nb::object wireless_probe_reading(nb::handle t_h, nb::handle T_h, nb::handle tau_h, nb::handle noise_h,
                                  nb::handle seed_h) {
    const double tau = py::to_float(tau_h, "tau_probe");
    const double noise = py::to_float(noise_h, "noise");
    nb::object seed = py::to_seed(seed_h);
    return probe_reading(check_probe(t_h, T_h, tau, noise), tau, noise, seed);
}

// ------------------------------------------------------------------ the suite

nb::object simulate_pat(nb::handle result, nb::handle tg_h, nb::handle tau_h, nb::handle noise_h, nb::handle seed_h,
                        nb::handle half_h) {
    const double t_gas_c = py::to_float(tg_h, "t_gas_c");
    const double tau = py::to_float(tau_h, "tau_probe");
    const double noise = py::to_float(noise_h, "noise");
    nb::object seed = py::to_seed(seed_h);
    const double half = py::to_float(half_h, "m_dot_half");

    const py::ArrayView t = series(result, "time");
    const py::ArrayView p_cm = series(result, "chamber_pressure_actual");
    const py::ArrayView m = series(result, "sublimation_rate");
    same_grid(t, "time", t, "time");
    same_grid(p_cm, "chamber_pressure_actual", t, "time");
    same_grid(m, "sublimation_rate", t, "time");
    auto [pirani, ratio] = pirani_and_ratio(p_cm, m, t_gas_c, half, ss::kCalibrationTemperature);
    const ProbeInput probe_in = check_probe(t.owner, py::attr(result, "T_bottom"), tau, noise);
    check_m_dot_half(half);
    if (p_cm.size > 0) check_gauge_temperatures(t_gas_c, ss::kCalibrationTemperature);
    nb::object probe = probe_reading(probe_in, tau, noise, seed);
    const py::ArrayView front = series(result, "T_front");
    same_grid(front, "T_front", t, "time");

    nb::dict meta;
    meta["t_gas_C"] = t_gas_c;
    meta["tau_probe_s"] = tau;
    meta["noise_C"] = noise;
    meta["seed"] = seed;
    meta["m_dot_half_kg_m2s"] = half;
    meta["primary_drying_end_time_s"] = py::float_of(py::attr(result, "primary_drying_end_time"),
            "result.primary_drying_end_time");
    return nb::borrow(g_pat_result)(t.owner, pirani, p_cm.owner, ratio, probe, front.owner, meta);
}

}  // namespace

VELANOR_NATIVE_MODULE(sensors, m) {
    py::init_module(m);
    m.doc() = "Simulated process-analytical sensors of a freeze dryer: Pirani gauge, capacitance manometer, their "
              "ratio and a wireless product-temperature probe.";
    m.attr("__all__") = nb::make_tuple("pirani_reading", "capacitance_reading", "pirani_cm_ratio",
                                       "wireless_probe_reading", "simulate_pat", "SimulatedPATResult");
    m.attr("_WATER_VAPOR_FACTOR") = ss::kWaterVaporFactor;
    m.attr("_CALIBRATION_TEMPERATURE") = ss::kCalibrationTemperature;
    m.attr("_M_DOT_HALF") = ss::kMDotHalf;
    m.attr("_P_MIN") = ss::kPMin;

    py::def(m,
            "def pirani_reading(p_total: float, t_gas_c: float, x_water: float = 1.0, "
            "t_calibration: float = 295.0) -> float",
            &pirani_reading,
            "Pirani-gauge reading (Pa) of the true total pressure p_total (Pa, >= 0) in gas at t_gas_c\n"
            "(°C) with water-vapour mole fraction x_water (0 to 1), the gauge calibrated in nitrogen at\n"
            "t_calibration (K): p_total sqrt(t_calibration / T_gas) (1 + 0.3 x_water), T_gas =\n"
            "t_gas_c + 273.16 K.");
    py::def(m,
            "def capacitance_reading(p_total: float) -> float",
            &capacitance_reading,
            "Capacitance-manometer reading (Pa): the true total pressure p_total (Pa, >= 0), independent\n"
            "of the gas.");
    py::def(m,
            "def _water_vapor_fraction(sublimation_rate: numpy.typing.ArrayLike | float, m_dot_half: float) "
            "-> numpy.ndarray | float",
            &water_vapor_fraction,
            "Water-vapour fraction of the chamber gas, m / (m + m_dot_half) clipped to [0, 1], element by\n"
            "element for sublimation fluxes m (kg/(m²·s)), m_dot_half in kg/(m²·s); a float for a number,\n"
            "an array of the same shape for an array.");
    py::def(m,
            "def pirani_cm_ratio(result: velanor.config.pharma_schemas.LyophilizationResult, t_gas_c: float = 25.0, "
            "m_dot_half: float = 5e-05, t_calibration: float = 295.0) -> numpy.ndarray",
            &pirani_cm_ratio,
            "Pirani-to-manometer ratio over a run: the Pirani reading of each chamber-pressure sample (Pa)\n"
            "in gas at t_gas_c (°C) with the water-vapour fraction of its sublimation flux (kg/(m²·s);\n"
            "half water vapour at m_dot_half, >= 0), the gauge calibrated at t_calibration (K), divided by the\n"
            "pressure (floored at 1e-9 Pa).  The run's pressure and flux series must be one-dimensional\n"
            "and of one length.");
    // The probe's settings, taken by wireless_probe_reading and passed on by simulate_pat.
    const std::string probe_params = "tau_probe: float = 20.0, noise: float = 0.1, seed: int | None = None";
    py::def(m,
            ("def wireless_probe_reading(t: numpy.typing.ArrayLike, t_product: numpy.typing.ArrayLike, " + probe_params +
             ") -> numpy.ndarray")
                .c_str(),
            &wireless_probe_reading,
            "Wireless-probe readings (°C): the true temperatures t_product (°C) on the non-decreasing time\n"
            "grid t (s, no NaN) seen through a first-order lag of time constant tau_probe (s, > 0), plus Gaussian\n"
            "measurement noise of standard deviation noise (°C, >= 0; none when 0) drawn by\n"
            "numpy.random.default_rng(seed).");
    py::def(m,
            ("def simulate_pat(result: velanor.config.pharma_schemas.LyophilizationResult, t_gas_c: float = 25.0, " +
             probe_params + ", m_dot_half: float = 5e-05) -> SimulatedPATResult")
                .c_str(),
            &simulate_pat,
            "The sensor suite over a run: Pirani and manometer pressures (Pa) and their ratio with the\n"
            "chamber gas at t_gas_c (°C), the probe (°C) at the vial bottom with time constant tau_probe\n"
            "(s) and noise (°C) drawn from seed, and the interface temperature (°C, the run's front\n"
            "temperature), as a SimulatedPATResult; m_dot_half in kg/(m²·s), >= 0.  The run's series\n"
            "must share one time grid, non-decreasing and without NaN.");

    g_pat_result =
        py::make_record(m, "SimulatedPATResult",
                        {py::required("t", "numpy.ndarray"), py::required("P_pirani", "numpy.ndarray"),
                         py::required("P_cm", "numpy.ndarray"), py::required("ratio", "numpy.ndarray"),
                         py::required("T_probe", "numpy.ndarray"), py::required("T_interface_est", "numpy.ndarray"),
                         py::with_factory("metadata", nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)), "dict")},
                        nb::dict(),
                        "One simulated set of process-analytical signals on a run's time grid: t (s), P_pirani and "
                        "P_cm (Pa), ratio, T_probe and T_interface_est (°C), and the sensor settings in metadata.")
            .release()
            .ptr();
}
