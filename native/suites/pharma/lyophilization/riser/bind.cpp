// velanor.suites.pharma.lyophilization.riser: the pressure-rise test of
// primary drying, simulated from a process run and inverted
// (manometric temperature measurement).
//
// The Python face: the RiserCurve and MTMResult records, the forward model
// simulate_pressure_rise (product state read from a LyophilizationResult at
// the isolation time, the rise integrated with the Runge-Kutta 4(5) method in
// riser.cpp), the inversion invert_pressure_rise (early-rise fit, flux from
// the initial slope, interface temperature by Brent's method, resistance) and
// invert_from_synthetic, which runs both.  The ice vapour pressure and the
// dried-layer permeability come from the outside property components, called
// on their classes.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>
#include <utility>

#include "riser.hpp"
#include "velanor/errors.hpp"
#include "velanor/interp.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/roots.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace rs = velanor::riser;

namespace {

// Bound once at import, kept for the life of the process.
PyObject* g_curve = nullptr;
PyObject* g_mtm = nullptr;
PyObject* g_phase_equilibrium = nullptr;
PyObject* g_porous_media = nullptr;

// ------------------------------------------------------------------ outside services

nb::object ice_pressure(double T_C) {
    // The borrowed handle takes and drops its own reference, leaving the one held by the global
    // untouched. The result stays a Python object, so simulate can store it in the context just as
    // the component returned it.
    return nb::borrow(g_phase_equilibrium).attr("ice_saturation_pressure")(T_C);
}

// The pressure is passed on as given; invert applies the 1 Pa floor before calling.
double permeability(double rp, double eps, double tau, double T_C, double P, double p_w) {
    return py::float_of(nb::borrow(g_porous_media).attr("effective_vapor_permeability")(rp, eps, tau, T_C, P, p_w));
}

// ------------------------------------------------------------------ the run at isolation

// numpy.interp of the run's series `name` against its time at t; 0.0 for an
// empty series.
double interp_of(nb::handle result, nb::handle name, double t) {
    const std::string field = py::str(name);
    const py::ArrayView fp = py::as_array(py::attr(result, field.c_str()), "result." + field);
    // Returning here means that an empty series never has its time axis read, so the length and
    // order checks below do not apply to it.
    if (fp.size == 0) return 0.0;
    const py::ArrayView xp = py::as_array(py::attr(result, "time"), "result.time");
    if (xp.ndim != 1 || fp.ndim != 1) py::raise_value("The run's time and series must be one-dimensional arrays.");
    if (xp.size != fp.size)
        py::raise_value(py::fmt("fp and xp are not of the same length. (result.{}: {} values, result.time: {})", field,
                                fp.size, xp.size));
    // Interpolation over times out of order would be meaningless.
    for (std::size_t i = 1; i < xp.size; ++i) {
        // A long series would otherwise block an interrupt until the scan ends; polling once per
        // kSamplesPerCheck samples keeps the cost low.
        if (i % rs::kSamplesPerCheck == 0) velanor::check_interrupt();
        // Equal neighbouring times pass; only a step backwards is refused.
        if (xp[i] < xp[i - 1])
            py::raise_value(py::fmt("result.time must be non-decreasing; got time[{}] = {!r} s after {!r} s.", i,
                                    xp[i], xp[i - 1]));
    }
    return velanor::interp(t, xp.data, fp.data, xp.size);
}

double interp_named(nb::handle result, const char* name, double t) { return interp_of(result, nb::str(name), t); }

double interp_py(nb::handle result, nb::handle name, nb::handle t_h) {
    return interp_of(result, name, py::to_float(t_h, "t"));
}

double metadata_value(nb::handle result, const char* key, double fallback) {
    nb::object metadata = py::attr(result, "metadata");
    // PyMapping_Check also accepts lists and other subscriptable objects, so the sequence test
    // rules those out. A dict or a dict subclass passes both tests; any other Python class that
    // defines __getitem__ counts as a sequence and is refused.
    if (!PyMapping_Check(metadata.ptr()) || PySequence_Check(metadata.ptr()))
        py::raise_type("result.metadata must be a map, not " + py::kind_of(metadata));
    // The fallback is handed to the map's own get, so it applies to an absent key and does not
    // replace a stored value.
    return py::float_of(py::attr(metadata, "get")(key, fallback), std::string("result.metadata['") + key + "']");
}

// Collects what the inversion needs to know about the run, all taken at the same instant. The cake
// properties come from the metadata with defaults, the product state from the interpolated series.
// simulate adds the test's settings to this dict afterwards.
nb::dict result_context(nb::handle result, double t_start) {
    const double x = interp_named(result, "X_front", t_start);
    nb::dict ctx;
    ctx["A_vial"] = metadata_value(result, "vial_cross_section_m2", 3.66e-4);
    // The thickness ends up in the divisor of invert's flux residual, so a front that has not
    // moved yet is raised to 1e-9 m. A NaN thickness fails the comparison and is kept as NaN.
    ctx["X"] = 1e-9 > x ? 1e-9 : x;
    ctx["pore_radius"] = metadata_value(result, "dried_layer_pore_radius_m", 2e-5);
    ctx["porosity"] = metadata_value(result, "dried_layer_porosity", 0.85);
    ctx["tortuosity"] = metadata_value(result, "dried_layer_tortuosity", 2.0);
    ctx["P0"] = interp_named(result, "chamber_pressure_actual", t_start);
    ctx["T_front0"] = interp_named(result, "T_front", t_start);
    ctx["m_dot0"] = interp_named(result, "sublimation_rate", t_start);
    ctx["t_start"] = t_start;
    return ctx;
}

nb::dict result_context_py(nb::handle result, nb::handle t_h) {
    return result_context(result, py::to_float(t_h, "t_start"));
}

// ------------------------------------------------------------------ forward model

struct RiseArgs {
    // In order: s, s, m³, °C and Pa/s.
    double t_start, t_window, V_chamber, T_chamber, leak_rate;
    long long n_vials;
};

// Converts the six arguments first and tests ranges afterwards, so an argument of the wrong type
// is reported before any value that is out of range. The range tests stop at the first one that
// fails.
RiseArgs rise_args(nb::handle t_start, nb::handle t_window, nb::handle V, nb::handle T, nb::handle leak,
                   nb::handle n) {
    RiseArgs a;
    a.t_start = py::to_float(t_start, "t_start");
    a.t_window = py::to_float(t_window, "t_window");
    a.V_chamber = py::to_float(V, "V_chamber");
    a.T_chamber = py::to_float(T, "T_chamber");
    a.leak_rate = py::to_float(leak, "leak_rate");
    a.n_vials = py::to_int(n, "n_vials");
    // Plain comparisons: NaN passes them (a NaN window then fails in the integrator).
    if (a.t_window <= 0.0) py::raise_value("Pressure-rise window must be > 0 s; got " + py::repr(a.t_window) + " s.");
    if (a.V_chamber <= 0.0) py::raise_value("Chamber volume must be > 0 m³; got " + py::repr(a.V_chamber) + " m³.");
    py::refuse_subnormal(a.V_chamber, "V_chamber");  // the divisor of the pressure rise per unit flux
    if (a.n_vials <= 0) py::raise_value("Vial count must be > 0; got " + std::to_string(a.n_vials) + ".");
    if (a.leak_rate < 0.0) py::raise_value("Leak rate must be >= 0 Pa/s; got " + py::repr(a.leak_rate) + ".");
    // One output sample per second of the window: refuse what no test means
    // before anything is integrated or allocated.
    if (a.t_window > rs::kMaxWindow)
        py::raise_value("t_window must be <= " + py::repr(rs::kMaxWindow) +
                        " s (one output sample per second); got " + py::repr(a.t_window) + " s.");
    // A chamber gas at or below absolute zero would make the rise per unit
    // flux zero or negative: a flat or falling "rise".
    if (a.T_chamber + rs::kKelvin <= 0.0)
        py::raise_value("Chamber temperature must be > -273.16 °C; got " + py::repr(a.T_chamber) + " °C.");
    // values in another unit (L for m³, K for °C), after the test's own checks
    velanor::plausible::check("dryer_chamber_volume_m3", "V_chamber", a.V_chamber);
    velanor::plausible::check("dryer_temperature_c", "T_chamber", a.T_chamber);
    return a;
}

// Runs the forward model in three stages: the product state at isolation is read into ctx, the
// rise is integrated from it, and the settings are added to ctx so that the curve carries
// everything invert reads. The vapour pressure is evaluated once, at the front temperature of
// isolation, and stays fixed during the rise.
nb::object simulate(nb::handle result, const RiseArgs& a) {
    nb::dict ctx = result_context(result, a.t_start);
    rs::Rise rise;
    const double a_vial = py::float_of(ctx["A_vial"]);
    rise.p0 = py::float_of(ctx["P0"]);
    rise.m_dot0 = py::float_of(ctx["m_dot0"]);
    const double t_front0 = py::float_of(ctx["T_front0"]);
    // Held both as an object and as a number: the object goes into the context, the number into
    // the integration.
    nb::object p_w0 = ice_pressure(t_front0);
    rise.p_w0 = py::float_of(p_w0);
    // The pressure rate in Pa/s caused by one unit of flux; multiplied by the flux and added to
    // the leak it gives dP/dt.
    rise.d_p0 = rs::rise_per_flux(a_vial, a.n_vials, a.T_chamber, a.V_chamber);
    rise.leak = a.leak_rate;

    // A failed integration raises with the time it reached, so no partial curve gets out.
    rs::RiseCurve c = rs::simulate(rise, a.t_window);
    if (!c.ok)
        py::raise_runtime("Pressure-rise integration failed at t = " + py::repr(c.t_reached) + " s of the " +
                          py::repr(a.t_window) + " s window: " + c.failure);
    // These seven keys join the nine from result_context. invert insists on V_chamber, T_chamber
    // and n_vials, reads p_w0 and leak_rate with a fallback, and does not use d_p0 or t_window.
    ctx["p_w0"] = p_w0;
    ctx["d_p0"] = rise.d_p0;
    ctx["V_chamber"] = a.V_chamber;
    ctx["T_chamber"] = a.T_chamber;
    ctx["leak_rate"] = a.leak_rate;
    ctx["n_vials"] = a.n_vials;
    ctx["t_window"] = a.t_window;
    // Has to be sized before the next statement moves c.t away. Every sample holds the same value
    // because the model keeps the front temperature constant.
    std::vector<double> T_interface(c.t.size(), t_front0);
    // The arguments are positional and must follow the field order given to make_record for
    // RiserCurve; the first five are all arrays, so a swap would be easy to miss.
    return nb::borrow(g_curve)(py::to_array(std::move(c.t)), py::to_array(std::move(c.P)),
                               py::to_array(std::move(c.dPdt)), py::to_array(std::move(c.m_dot)),
                               py::to_array(std::move(T_interface)), ctx);
}

nb::object simulate_pressure_rise(nb::handle result, nb::handle t_start, nb::handle t_window, nb::handle V,
                                  nb::handle T, nb::handle leak, nb::handle n) {
    return simulate(result, rise_args(t_start, t_window, V, T, leak, n));
}

// ------------------------------------------------------------------ inversion

// A required context entry (a missing one is the map's KeyError).
nb::object entry(nb::handle ctx, const char* key) { return py::get_item(ctx, nb::str(key)); }

double context_float(nb::handle ctx, const char* key) { return py::float_of(entry(ctx, key)); }

// Brent's root in [lo, hi], its failures raised as SciPy's brentq raises them.
double brent_root(const std::function<double(double)>& f, double lo, double hi) {
    // Both callers test for a sign change first, so SignError is a second line of defence here.
    // Each case either returns or raises, and none runs on into the next.
    const velanor::roots::BrentResult r = velanor::roots::brentq(f, lo, hi);
    switch (r.status) {
        case velanor::roots::BrentStatus::Converged:
            return r.root;
        case velanor::roots::BrentStatus::SignError:
            py::raise_value("f(a) and f(b) must have different signs");
        case velanor::roots::BrentStatus::NanValue:
            py::raise_value("The function value at x=" + py::repr(r.nan_at) + " is NaN; solver cannot continue.");
        default:
            py::raise_runtime("Failed to converge after " + std::to_string(r.iterations) + " iterations.");
    }
}

// Inverts any object with context, P_chamber and t, whether simulated or measured. The early
// samples give a slope and a plateau pressure; the slope gives the flux, the plateau gives the
// interface temperature, and the resistance is evaluated at that temperature. The flux influences
// the temperature only when the plateau finds no root in the bracket.
nb::object invert(nb::handle curve, double linear_fraction) {
    nb::object ctx = py::attr(curve, "context");
    if (!PyMapping_Check(ctx.ptr()) || PySequence_Check(ctx.ptr()))
        py::raise_type("curve.context must be a map, not " + py::kind_of(ctx));
    const py::ArrayView p = py::as_array(py::attr(curve, "P_chamber"), "curve.P_chamber");
    const py::ArrayView t = py::as_array(py::attr(curve, "t"), "curve.t");

    // n_lin = max(3, int(linear_fraction * len(p))), with int()'s own errors (no infinity or NaN reaches it).
    if (!std::isfinite(linear_fraction))
        py::raise_value("linear_fraction = " + py::repr(linear_fraction) + " is not a finite number");
    // Truncates as Python's int does: with a fraction of 0.3, 25 samples give 7.5 and so 7 points,
    // while 5 samples give 1.5, so 1, which the minimum then lifts to 3. The count stays a Python
    // integer, so a huge fraction cannot overflow it.
    nb::object n_int = py::int_of(nb::float_(linear_fraction * static_cast<double>(p.size)));
    nb::object n_lin = nb::int_(static_cast<long long>(rs::kMinEarlyPoints));
    if (n_int > n_lin) n_lin = n_int;
    auto window_of = [&](std::size_t size) {
        // The comparison comes before the cast, so only a count no larger than the array is
        // converted to size_t.
        return n_lin > nb::int_(size) ? size : nb::cast<std::size_t>(n_lin);
    };
    // The two windows differ only when the arrays have different lengths and at least one is
    // shorter than n_lin.
    const std::size_t np_ = window_of(p.size), nt = window_of(t.size);

    const double p0 = context_float(ctx, "P0");
    // Serves twice: as the starting value for the plateau in the exponential fit, and as the
    // fallback plateau when the quadratic is used and the context has no p_w0.
    const double p_w_guess = py::float_of(ice_pressure(context_float(ctx, "T_front0")));

    // Times since the isolation never go back: a curve whose times do is
    // not a pressure-rise curve, and its fit would be meaningless.
    if (t.ndim == 1)
        for (std::size_t i = 1; i < t.size; ++i) {
            // Polls for an interrupt during the scan, as interp_of does.
            if (i % rs::kSamplesPerCheck == 0) velanor::check_interrupt();
            if (t[i] < t[i - 1])
                py::raise_value(py::fmt("curve.t must be non-decreasing; got t[{}] = {!r} s after {!r} s.", i, t[i],
                                        t[i - 1]));
        }

    // The early rise: the exponential approach to the plateau, or a
    // quadratic where that fit gives nothing.
    if (np_ == 1 && nt == 1)
        py::raise_type("Improper input: func input vector length N=2 must not exceed func output vector length M=1");
    rs::ExpFit fit;
    // The exponential fit needs one pressure per time, so it is tried only when both windows have
    // the same length.
    if (np_ == nt) fit = rs::fit_exponential(t.data, p.data, np_, p0, p_w_guess);
    double p_w_fit, slope;
    std::vector<double> p_pred;
    if (fit.ok) {
        p_w_fit = fit.p_w;
        // The derivative at t = 0 of an exponential approach from p0 to p_w. With beta = 0.05 1/s,
        // p_w = 40 Pa and p0 = 10 Pa the slope is 1.5 Pa/s.
        slope = fit.beta * (fit.p_w - p0);
        p_pred = std::move(fit.p_pred);
    } else {
        // Copies only the window's samples into new arrays, so the curve's own data is left alone
        // and later samples do not influence the quadratic.
        nb::object tt = py::to_array(std::vector<double>(t.data, t.data + nt));
        nb::object pp = py::to_array(std::vector<double>(p.data, p.data + np_));
        nb::object coeffs = py::import_attr("numpy", "polyfit")(tt, pp, 2);
        // polyfit returns the highest power first, so of the three coefficients index 1 is the
        // linear one, which is the slope at t = 0.
        slope = py::float_of(coeffs[1]);
        p_pred = py::as_array(py::import_attr("numpy", "polyval")(coeffs, tt)).vector();
        // A quadratic has no plateau to offer, so the vapour pressure saved by the simulation
        // stands in, or else the estimate at the front temperature.
        p_w_fit = py::float_of(py::attr(ctx, "get")("p_w0", p_w_guess));
    }
    // Reads np_ predictions. The quadratic branch produces nt of them, but polyfit raises on
    // unequal lengths, so the two counts agree by the time this line runs.
    const double confidence = rs::coefficient_of_determination(p.data, p_pred.data(), np_);

    // Flux from the slope, the leak's share removed.
    const double a_vial = context_float(ctx, "A_vial");
    const double n_vials = py::float_of(py::int_of(entry(ctx, "n_vials")));
    const double V_chamber = context_float(ctx, "V_chamber");
    const double T_chamber = context_float(ctx, "T_chamber");
    // A context without leak_rate counts as a chamber with no leak.
    const double leak = py::float_of(py::attr(ctx, "get")("leak_rate", 0.0));
    const double m_dot = rs::flux_from_slope(slope, leak, a_vial, n_vials, V_chamber, T_chamber);

    const double x = context_float(ctx, "X");
    const double p0_perm = context_float(ctx, "P0");
    const double rp = context_float(ctx, "pore_radius");
    const double eps = context_float(ctx, "porosity");
    const double tau = context_float(ctx, "tortuosity");
    const double t_front0 = context_float(ctx, "T_front0");
    // The 1 Pa floor applies only to the pressure given to the permeability; the driving force p_w
    // - P0 uses the unfloored value. A chamber at 0.5 Pa is evaluated at 1 Pa for the former and
    // at 0.5 Pa for the latter.
    const double P_perm = 1.0 > p0_perm ? 1.0 : p0_perm;

    // Python's max/min: the first argument unless the second is beyond it.
    const double t_lo = -80.0 > t_front0 - 20.0 ? -80.0 : t_front0 - 20.0;
    // The search spans 20 °C below to 10 °C above the front, cut at -80 and 0 °C: a front at -35
    // gives [-55, -25], one at -5 gives [-25, 0] and one at -70 gives [-80, -60].
    const double t_hi = 0.0 < t_front0 + 10.0 ? 0.0 : t_front0 + 10.0;

    // The interface temperature: where the ice vapour pressure equals the
    // fitted plateau; else where the dried layer passes the inverted flux;
    // else the front temperature at isolation.
    auto sat_residual = [&](double T) { return py::float_of(ice_pressure(T)) - p_w_fit; };
    // The flux the layer would pass with its front at T, minus the flux inverted from the slope.
    // It is positive where the layer would pass more than was found. Both the vapour pressure and
    // the permeability are recomputed for each trial temperature.
    auto flux_residual = [&](double T) {
        const double p_w = py::float_of(ice_pressure(T));
        const double k_eff = permeability(rp, eps, tau, T, P_perm, p_w);
        // The vapour constant takes an absolute temperature, hence the shift by kKelvin.
        return velanor::py_div(k_eff * (p_w - p0_perm), rs::kRWater * (T + rs::kKelvin) * x) - m_dot;
    };
    double t_int;
    // A negative product means the residual changes sign over the bracket, which Brent's method
    // requires. The test is strict, so a residual of exactly zero at an end, or a NaN, moves on to
    // the next criterion. The flux residual is evaluated only if this test fails, which spares its
    // calls into the property components.
    if (sat_residual(t_lo) * sat_residual(t_hi) < 0.0) t_int = brent_root(sat_residual, t_lo, t_hi);
    else if (flux_residual(t_lo) * flux_residual(t_hi) < 0.0) t_int = brent_root(flux_residual, t_lo, t_hi);
    else t_int = t_front0;

    // Evaluated again at the chosen temperature, so the resistance belongs to the reported
    // T_interface whichever of the three routes supplied it.
    const double p_w_int = py::float_of(ice_pressure(t_int));
    const double k_eff_int = permeability(rp, eps, tau, t_int, P_perm, p_w_int);
    const double rp_val = velanor::py_div(rs::kRWater * (t_int + rs::kKelvin) * x, k_eff_int);

    nb::dict meta;
    // This is the requested count before window_of caps it, so it can exceed the number of samples
    // actually fitted.
    meta["n_linear_points"] = n_lin;
    meta["slope_Pa_s"] = slope;
    // Positional again, in the field order of MTMResult; the first four are plain floats, so their
    // order matters.
    return nb::borrow(g_mtm)(t_int, rp_val, m_dot, confidence, meta);
}

nb::object invert_pressure_rise(nb::handle curve, nb::handle fraction) {
    return invert(curve, py::to_float(fraction, "linear_fraction"));
}

nb::object invert_from_synthetic(nb::handle result, nb::handle t_start, nb::handle t_window, nb::handle V,
                                 nb::handle T, nb::handle leak, nb::handle n) {
    // The inversion gets the finished record and reads it by attribute, the same route a curve
    // passed in by a caller takes. Both records are returned, so the estimate can be compared with
    // the curve behind it.
    nb::object curve = simulate(result, rise_args(t_start, t_window, V, T, leak, n));
    nb::object mtm = invert(curve, rs::kLinearFraction);
    return nb::make_tuple(mtm, curve);
}

// The dict type itself acts as the factory for the records' last field. It belongs to the
// interpreter, hence the borrowed reference.
nb::object dict_type() { return nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)); }

}  // namespace

VELANOR_NATIVE_MODULE(riser, m) {
    py::init_module(m);
    m.doc() = "The pressure-rise test of primary drying: forward simulation from a process run and its inversion "
              "into interface temperature, sublimation flux and dried-layer resistance.";
    m.attr("__all__") =
        nb::make_tuple("RiserCurve", "MTMResult", "simulate_pressure_rise", "invert_pressure_rise", "invert_from_synthetic");
    m.attr("_R_GAS") = rs::kRGas;
    m.attr("_M_WATER") = rs::kMWater;
    // The signature of invert_pressure_rise spells its default out as 0.3, so a change to this
    // constant has to be repeated there; invert_from_synthetic uses the constant directly.
    m.attr("_LINEAR_FRACTION") = rs::kLinearFraction;

    // release gives the reference to the raw pointer, and nothing drops it later. ice_pressure and
    // permeability use these pointers without a null test, so both must be set before any bound
    // function can run; a failed import raises here.
    g_phase_equilibrium = py::import_attr("velanor.core.phase_equilibrium", "PhaseEquilibrium").release().ptr();
    g_porous_media = py::import_attr("velanor.core.porous_media", "PorousMediaTransport").release().ptr();

    // simulate fills this record by position, so reordering the fields means changing that call as
    // well.
    g_curve = py::make_record(m, "RiserCurve",
                              {py::required("t", "numpy.ndarray"), py::required("P_chamber", "numpy.ndarray"),
                               py::required("dPdt", "numpy.ndarray"), py::required("sublimation_rate", "numpy.ndarray"),
                               py::required("T_interface_est", "numpy.ndarray"),
                               py::with_factory("context", dict_type(), "dict")},
                              nb::dict(),
                              "One pressure-rise test: t (s since isolation), P_chamber (Pa), dPdt (Pa/s), "
                              "sublimation_rate (kg/(m²·s) per vial cross-section), T_interface_est (°C), and the "
                              "context the inversion reads (SI units, temperatures in °C).")
                  .release()
                  .ptr();
    // invert fills this record by position, under the same constraint.
    g_mtm = py::make_record(m, "MTMResult",
                            {py::required("T_interface", "float"), py::required("Rp", "float"),
                             py::required("m_dot", "float"), py::required("confidence", "float"),
                             py::with_factory("metadata", dict_type(), "dict")},
                            nb::dict(),
                            "Inversion of a pressure-rise test: T_interface (°C), Rp (Pa·m²·s/kg), m_dot "
                            "(kg/(m²·s)), confidence (R² of the early-rise fit) and metadata (n_linear_points, "
                            "slope_Pa_s in Pa/s).")
                .release()
                .ptr();

    // The test's parameters, shared by the simulation and the inversion of a
    // synthetic test.
    const std::string rise_params =
        "result: velanor.config.pharma_schemas.LyophilizationResult, t_start: float, t_window: float = 30.0, "
        "V_chamber: float = 0.5, T_chamber: float = 25.0, leak_rate: float = 0.0, n_vials: int = 1000";
    // The joined signature is a temporary string that lives until this call ends.
    py::def(m,
            ("def simulate_pressure_rise(" + rise_params + ") -> RiserCurve").c_str(),
            &simulate_pressure_rise,
            "Pressure-rise test of a run isolated at t_start (s) for t_window (s, > 0, at most 1e6):\n"
            "chamber volume V_chamber (m³) at T_chamber (°C, > -273.16), leak_rate (Pa/s), n_vials\n"
            "vials.  The flux at isolation (kg/(m²·s)) falls linearly with the pressure to zero at the ice\n"
            "vapour pressure of the front; dP/dt = flux d_p0 + leak (Pa/s), integrated by the\n"
            "Runge-Kutta 4(5) method (rtol 1e-6, atol 1e-9) and sampled at max(20, int(t_window)) even times.  A failed\n"
            "integration raises RuntimeError.");
    py::def(m,
            "def invert_pressure_rise(curve: RiserCurve, linear_fraction: float = 0.3) -> MTMResult",
            &invert_pressure_rise,
            "Manometric-temperature-measurement inversion of a pressure-rise curve (t in s, never falling,\n"
            "P_chamber in Pa, context as simulate_pressure_rise writes it): the early rise (the first\n"
            "max(3, int(linear_fraction n)) samples) fitted by an exponential approach to a plateau\n"
            "(Levenberg-Marquardt; a quadratic when that fails), the flux (kg/(m²·s)) from its initial\n"
            "slope (Pa/s), the interface temperature (°C) by Brent's method and the dried-layer\n"
            "resistance (Pa·m²·s/kg) there.");
    py::def(m,
            ("def invert_from_synthetic(" + rise_params + ") -> tuple[MTMResult, RiserCurve]").c_str(),
            &invert_from_synthetic,
            "simulate_pressure_rise followed by invert_pressure_rise (arguments and units as\n"
            "simulate_pressure_rise): (MTMResult, RiserCurve).");
    py::def(m,
            "def _interp(result: velanor.config.pharma_schemas.LyophilizationResult, name: str, t: float) -> float",
            &interp_py,
            "The run's series `name` interpolated linearly against its time at t (s), held at the ends;\n"
            "0.0 for an empty series.");
    // These nine keys alone are not enough for invert, which also requires V_chamber, T_chamber
    // and n_vials.
    py::def(m,
            "def _result_context(result: velanor.config.pharma_schemas.LyophilizationResult, t_start: float) -> dict[str, float]",
            &result_context_py,
            "The product state and cake properties of a run at t_start (s): the first nine context keys\n"
            "(SI units, temperatures in °C).");
}
