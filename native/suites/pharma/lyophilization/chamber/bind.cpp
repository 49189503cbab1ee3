// velanor.suites.pharma.lyophilization.chamber: the chamber and condenser
// vapour balance of a freeze dryer.
//
// The Python face: ChamberModel as an ordinary Python class (plain,
// reassignable attributes; the saturation pressure, gas factor and effective
// capture coefficient derived from them on every use) whose methods are the
// C++ below, the ChamberTrajectory record, and trajectory_interp, which turns
// a trajectory into a picklable pressure function of time.  The ice
// saturation pressure at the condenser comes from the outside
// phase-equilibrium component, called on its class.
#include <nanobind/nanobind.h>

#include <limits>
#include <string>

#include "chamber.hpp"
#include "velanor/errors.hpp"
#include "velanor/interp.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/ode.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace ch = velanor::chamber;

namespace {

// Bound once at import, kept for the life of the process.
PyObject* g_phase_equilibrium = nullptr;
// The two classes below are created while the module is being initialised and held here as owned
// references. run_from_rates and trajectory_interp call them to build their results, so both must
// be set before either function can run.
PyObject* g_trajectory = nullptr;
PyObject* g_pressure_function = nullptr;

// Reads the attribute afresh on every use. Nothing derived is cached on the model, so a reassigned
// attribute takes effect at the next call, and a check made by the constructor says nothing about
// the value seen here.
double field(nb::handle self, const char* name) { return py::to_float(py::attr(self, name), name); }

// ------------------------------------------------------------------ derived quantities

double saturation_pressure(double T_C) {
    // This is a call into Python, which is why run_from_rates fetches the value once instead of
    // letting the integration ask for it at each step.
    return py::float_of(nb::borrow(g_phase_equilibrium).attr("ice_saturation_pressure")(T_C));
}

double p_sat_condenser(nb::handle self) { return saturation_pressure(field(self, "condenser_temperature")); }

// V_chamber, the divisor of the gas factor: a volume set to 0 after the
// model checked it is refused naming the field (still the division's
// ZeroDivisionError).
double chamber_volume(nb::handle self) {
    const double V = field(self, "V_chamber");
    // The test is on the product that is divided by, not on V alone, so a V tiny enough for the
    // product to underflow to zero is refused too. A negative or NaN volume passes here;
    // run_from_rates catches it later through the sign of the relaxation rate.
    if (V * ch::kMWater == 0.0)
        py::raise_zero_divisor("float division by zero: V_chamber = " + py::repr(V) +
                               " m³, the divisor of the gas factor R·(T_chamber + 273.16)/(V_chamber·M_water); "
                               "Chamber volume must be > 0 m³");
    return V;
}

// Serves the `_gas_factor` property and sets no lower limit on the temperature, so it can return
// zero or a negative value. The balance terms go through balance_gas_factor instead. T_chamber is
// read into a local first because C++ leaves the order of argument evaluation open; with two bad
// attributes, its error is the one raised.
double gas_factor(nb::handle self) {
    const double T = field(self, "T_chamber");
    return ch::gas_factor(T, chamber_volume(self));
}

// The batch size scales the coefficient only above 1000 vials: 3.5e-6 kg/(s·Pa) stays as it is for
// 400 vials and becomes 8.75e-6 for 2500. n_vials is read as a float here, so a fractional value
// assigned after construction is used without truncation.
double pumping_effective(nb::handle self) {
    const double coefficient = field(self, "condenser_pumping_coefficient");
    return ch::pumping_effective(coefficient, field(self, "n_vials"));
}

// The gas factor where the balance uses it: a chamber gas at or below
// absolute zero would turn the source and the capture negative.  (NaN
// passes, as in every check of this module.)
double balance_gas_factor(nb::handle self) {
    const double T = field(self, "T_chamber");
    // The limit itself is refused, since -273.16 °C gives a gas factor of 0 and the chamber would
    // no longer respond to vapour at all. This check comes before the volume is read, so a model
    // with both attributes bad reports the temperature.
    if (T + ch::kKelvin <= 0.0) py::raise_value("T_chamber must be > -273.16 °C; got " + py::repr(T) + ".");
    return ch::gas_factor(T, chamber_volume(self));
}

// A scalar argument that cannot be negative (a pressure, a rate, a load).
void check_nonnegative(double v, const char* name, const char* unit) {
    // NaN compares false and passes, so it travels on into the caller's result instead of raising.
    // -0.0 passes as well.
    if (v < 0.0) py::raise_fmt(PyExc_ValueError, "{} must be >= 0 {}; got {!r}.", name, unit, v);
}

// ------------------------------------------------------------------ constructor

void model_init(nb::handle self, nb::handle V_h, nb::handle n_h, nb::handle A_h, nb::handle Tc_h, nb::handle leak_h,
                nb::handle cap_h, nb::handle Tcond_h, nb::handle coef_h, nb::handle rtol_h, nb::handle atol_h) {
    // The work is done in three stages: convert every argument, check the values, then assign. An
    // exception in the first two leaves self untouched, so calling `__init__` again with a bad
    // value keeps the previous settings whole.
    const double V = py::to_float(V_h, "V_chamber");
    const long long n_vials = py::to_int(n_h, "n_vials");
    const double A = py::to_float(A_h, "A_vial");
    const double T_chamber = py::to_float(Tc_h, "T_chamber");
    const double leak = py::to_float(leak_h, "leak_rate");
    const double capacity = py::to_float(cap_h, "condenser_capacity");
    const double T_cond = py::to_float(Tcond_h, "condenser_temperature");
    const double coefficient = py::to_float(coef_h, "condenser_pumping_coefficient");
    const double rtol = py::to_float(rtol_h, "rtol");
    const double atol = py::to_float(atol_h, "atol");

    // Plain comparisons: NaN passes them.
    if (V <= 0.0) py::raise_value("Chamber volume must be > 0 m³; got " + py::repr(V) + ".");
    // n_vials has already been truncated toward zero, so 0.7 arrives here as 0 and is refused,
    // while 1.9 is accepted as 1.
    if (n_vials <= 0) py::raise_value("Vial count must be > 0; got " + std::to_string(n_vials) + ".");
    if (A <= 0.0) py::raise_value("Vial area must be > 0 m²; got " + py::repr(A) + ".");
    if (capacity <= 0.0) py::raise_value("Condenser capacity must be > 0 kg; got " + py::repr(capacity) + ".");
    if (coefficient <= 0.0)
        py::raise_value("Condenser pumping coefficient must be > 0 kg/(s·Pa); got " + py::repr(coefficient) + ".");
    if (leak < 0.0) py::raise_value("Leak rate must be >= 0 Pa/s; got " + py::repr(leak) + ".");
    // values in another unit (L for m³, K for °C), after the model's own checks
    velanor::plausible::check("dryer_chamber_volume_m3", "V_chamber", V);
    // The temperatures get no range check of the model's own here; absolute zero is tested where
    // the balance uses T_chamber. rtol and atol are stored as given and looked at when
    // run_from_rates starts.
    velanor::plausible::check("dryer_temperature_c", "T_chamber", T_chamber);
    velanor::plausible::check("dryer_temperature_c", "condenser_temperature", T_cond);

    // Names matter from here on: the methods look these attributes up by string through field(),
    // so a renamed attribute has to be changed in every reader as well as here.
    self.attr("V_chamber") = V;
    self.attr("n_vials") = n_vials;
    self.attr("A_vial") = A;
    self.attr("T_chamber") = T_chamber;
    self.attr("leak_rate") = leak;
    self.attr("condenser_capacity") = capacity;
    self.attr("condenser_temperature") = T_cond;
    self.attr("condenser_pumping_coefficient") = coefficient;
    self.attr("rtol") = rtol;
    self.attr("atol") = atol;
}

// ------------------------------------------------------------------ balance terms

// The terms of the balance at a chamber pressure P (Pa, >= 0) and a total
// sublimation rate (kg/s, >= 0), both checked by the callers.
double source_term(nb::handle self, double m) { return m * balance_gas_factor(self); }

double removal_term(nb::handle self, double P) {
    const double P_sat = p_sat_condenser(self);
    // The condenser only takes vapour away; below its saturation pressure the term is 0 rather
    // than negative, so captured ice never feeds the chamber. Returning here also skips the
    // volume, temperature and coefficient, so a bad value in one of those is not reported at such
    // a pressure. With P_sat = 1 Pa and P = 5 Pa the driving difference is 4 Pa.
    if (P_sat >= P) return 0.0;
    const double k = pumping_effective(self);
    return (P - P_sat) * k * balance_gas_factor(self);
}

double source_rate(nb::handle self, nb::handle m_h) {
    const double m = py::to_float(m_h, "m_dot_total");
    check_nonnegative(m, "m_dot_total", "kg/s");
    return source_term(self, m);
}

double removal_rate(nb::handle self, nb::handle P_h) {
    const double P = py::to_float(P_h, "P");
    check_nonnegative(P, "P", "Pa");
    return removal_term(self, P);
}

// Uses the same cut-off as removal_term but leaves out the gas factor, so the result is a mass
// rate and does not depend on chamber volume or temperature. Multiplying it by the gas factor
// gives removal_rate, and a change to the capture law has to be made in both places.
double removal_rate_kg_s(nb::handle self, nb::handle P_h) {
    const double P = py::to_float(P_h, "P");
    check_nonnegative(P, "P", "Pa");
    const double P_sat = p_sat_condenser(self);
    if (P_sat >= P) return 0.0;
    return (P - P_sat) * pumping_effective(self);
}

double pressure_rhs(nb::handle self, nb::handle t_h, nb::handle P_h, nb::handle m_h) {
    py::to_float(t_h, "t");  // takes no part in the value
    const double P = py::to_float(P_h, "P");
    const double m = py::to_float(m_h, "m_dot_total");
    check_nonnegative(P, "P", "Pa");
    check_nonnegative(m, "m_dot_total", "kg/s");
    // Source and leak are evaluated in separate statements before the removal, so the gas factor
    // is checked even when the pressure is too low for the condenser to act. A source of 3, a leak
    // of 0.5 and a removal of 2 give 1.5 Pa/s; the result is negative when removal wins.
    const double source = source_term(self, m);
    const double leak = field(self, "leak_rate");
    return source + leak - removal_term(self, P);
}

bool is_condenser_overloaded(nb::handle self, nb::handle ice_h, nb::handle P_h) {
    const double ice = py::to_float(ice_h, "ice_load");
    const double P = py::to_float(P_h, "P");
    check_nonnegative(ice, "ice_load", "kg");
    check_nonnegative(P, "P", "Pa");
    // Reaching the capacity exactly counts as overloaded: 50 kg on a 50 kg condenser is true. This
    // test comes first so that a full condenser is reported without the saturation pressure call.
    // A NaN load fails it and leaves the decision to the pressures.
    if (ice >= field(self, "condenser_capacity")) return true;
    return p_sat_condenser(self) >= P;
}

// ------------------------------------------------------------------ rates over time

double ice_load_from_rates(nb::handle, nb::handle t_h, nb::handle m_h) {
    // The model itself is not consulted: the integral depends on the two arrays alone. Times 0, 10
    // and 20 s with rates 0, 0.002 and 0.004 kg/s give 0.01 + 0.03 = 0.04 kg.
    const py::ArrayView t = py::as_array(t_h, "t_rates");
    const py::ArrayView m = py::as_array(m_h, "m_dot_total");
    if (t.ndim != 1 || m.ndim != 1) py::raise_value("t_rates and m_dot_total must be 1-D arrays.");
    if (t.size != m.size)
        py::raise_value("t_rates and m_dot_total must have the same length; got " + std::to_string(t.size) + " and " +
                        std::to_string(m.size) + ".");
    // A sublimation rate is never negative.  (The times need not ascend: a
    // backward pair counts negatively, as the trapezoid rule gives.)
    for (std::size_t i = 0; i < m.size; ++i) {
        // Keeps a scan over a very long array interruptible from Python without paying for the
        // check on every sample. It also runs at i = 0.
        if (i % ch::kSamplesPerCheck == 0) velanor::check_interrupt();
        if (m[i] < 0.0)
            py::raise_fmt(PyExc_ValueError, "m_dot_total must be >= 0 kg/s; got m_dot_total[{}] = {!r}.", i, m[i]);
    }
    return ch::water_output(t.data, m.data, t.size);
}

// Arguments are converted and checked first, then the model's attributes are read once into a
// Balance, and only then does the integration run on plain C++ values. The trajectory therefore
// reflects the attributes as they stood at the start. The cheap refusals come before the costly
// work, and the order of the checks decides which error a caller with several bad inputs sees.
nb::object run_from_rates(nb::handle self, nb::handle t_h, nb::handle m_h, nb::handle P0_h, nb::handle n_h) {
    const py::ArrayView t = py::as_array(t_h, "t_rates");
    const py::ArrayView m = py::as_array(m_h, "m_dot_rates");
    const std::optional<double> P0_given = py::to_opt_float(P0_h, "P0");
    const long long n_points = py::to_int(n_h, "n_points");

    if (t.ndim != 1 || m.ndim != 1) py::raise_value("t_rates and m_dot_rates must be 1-D arrays.");
    if (t.size != m.size)
        py::raise_value("t_rates and m_dot_rates must have the same length; got " + std::to_string(t.size) + " and " +
                        std::to_string(m.size) + ".");
    // At least two points are needed to make a span. Unlike ice_load_from_rates, the times must
    // then strictly ascend, because the rate is interpolated between neighbours and a repeated
    // time would leave an interval of zero length.
    if (t.size < 2) py::raise_value("t_rates must contain at least two points.");
    // "<= 0.0" and "< 0.0" let NaN through, as documented.
    for (std::size_t i = 1; i < t.size; ++i)
        if (t[i] - t[i - 1] <= 0.0) py::raise_value("t_rates must be strictly ascending.");
    for (std::size_t i = 0; i < m.size; ++i)
        if (m[i] < 0.0) py::raise_value("m_dot_rates must be non-negative.");
    // Both ends of the span are among the output times, so n points make n - 1 steps: 400 points
    // over 3990 s lie 10 s apart.
    if (n_points < 2) py::raise_value("n_points must be >= 2; got " + std::to_string(n_points) + ".");
    if (n_points > ch::kMaxPoints)
        py::raise_value("n_points must be <= " + std::to_string(ch::kMaxPoints) + "; got " + std::to_string(n_points) +
                        ".");
    // Narrowed after the range tests, so an oversized count is reported with the limit of this
    // method and not as an integer overflow.
    const int n_samples = py::narrow_int32(n_points, "n_points");
    // A given P0 may lie below the condenser saturation pressure; the condenser then removes
    // nothing until the chamber has risen past it.
    if (P0_given) check_nonnegative(*P0_given, "P0", "Pa");

    // The saturation pressure is fixed for the whole span: fetched once.
    ch::Balance b;
    b.P_sat = p_sat_condenser(self);
    // The 5 Pa margin starts the chamber above saturation, so the condenser is already capturing
    // at the first step: a P_sat of 1.1 Pa starts at 6.1 Pa.
    const double P0 = P0_given ? *P0_given : b.P_sat + 5.0;
    // A chamber at or below absolute zero, or a zero volume, is refused here with a message naming
    // the attribute, before the product test below could report it in more general terms.
    b.G = balance_gas_factor(self);
    b.k_eff = pumping_effective(self);
    b.leak = field(self, "leak_rate");
    // The chamber relaxes toward its steady pressure at the rate k_eff G.  A
    // rate far beyond any real chamber (a volume, temperature, batch or
    // capture coefficient in the wrong unit) leaves the implicit steps at the
    // rounding noise of the pressure, where they can no longer grow: refused
    // before anything is integrated.  Reassigned attributes that make it
    // negative are refused the same way, and so is a rate that is not a
    // number (a NaN volume, temperature or coefficient, which the model's
    // plain comparisons let through).
    const double relax = b.k_eff * b.G;
    // Written as a negated range so that NaN is refused: both comparisons are false for it,
    // whereas `relax <= 0.0 || relax > max` would let it through. The default model gives about
    // 0.96 1/s, so its pressure settles within a few seconds, far inside the limit.
    if (!(relax > 0.0 && relax <= ch::kMaxRelaxationRate))
        py::raise_fmt(PyExc_ValueError,
                      "The relaxation rate k_eff·G must be in (0, {}] 1/s; got {!r} 1/s from V_chamber = {!r} m³, "
                      "T_chamber = {!r} °C, n_vials = {!r} and condenser_pumping_coefficient = {!r} kg/(s·Pa).",
                      py::format(ch::kMaxRelaxationRate, "g"), relax, py::attr(self, "V_chamber"),
                      py::attr(self, "T_chamber"), py::attr(self, "n_vials"),
                      py::attr(self, "condenser_pumping_coefficient"));
    const double rtol = field(self, "rtol");
    const double atol = field(self, "atol");
    // An infinite absolute tolerance switches the error control off.
    if (atol == std::numeric_limits<double>::infinity())
        py::raise_value("atol must be finite; got " + py::repr(atol) + ".");
    // Only the warning is issued here; rtol is handed on to the integration unchanged. A NaN rtol
    // gives no warning, since the comparison is false.
    if (rtol < velanor::ode::kMinRtol)
        py::warn("At least one element of `rtol` is too small. Setting `rtol = np.maximum(rtol, " +
                 py::repr(velanor::ode::kMinRtol) + ")`.");

    ch::Trajectory traj;
    try {
        // The Balance, the sample arrays and the starting pressure are all this call needs, so it
        // does not go back to the Python model while it integrates.
        traj = ch::run_from_rates(b, t.data, m.data, t.size, P0, static_cast<std::size_t>(n_samples), rtol, atol);
    } catch (const ch::IntegrationFailed& e) {
        // Only a failed integration is turned into RuntimeError; other exceptions pass through
        // unchanged. The message gives both the time reached and the end of the span, and no
        // partial trajectory is returned.
        py::raise_runtime("Chamber pressure integration failed at t = " + py::repr(e.t) +
                          " s, before the end of the span at " + py::repr(t[t.size - 1]) + " s: " + e.reason);
    }
    // The arguments are positional and must keep the order in which the ChamberTrajectory fields
    // are declared below: t, P_chamber, ice_load, dPdt. The vectors are moved out, so traj must
    // not be read after this statement.
    return nb::borrow(g_trajectory)(py::to_array(std::move(traj.t)), py::to_array(std::move(traj.P)),
                                    py::to_array(std::move(traj.ice)), py::to_array(std::move(traj.dPdt)));
}

// ------------------------------------------------------------------ pressure function

void pressure_function_init(nb::handle self, nb::handle t_h, nb::handle P_h) {
    const py::ArrayView t = py::as_array(t_h, "t");
    const py::ArrayView P = py::as_array(P_h, "P_chamber");
    // Interpolation over times out of order would be meaningless.
    if (t.ndim == 1)
        for (std::size_t i = 1; i < t.size; ++i) {
            if (i % ch::kSamplesPerCheck == 0) velanor::check_interrupt();
            // Equal neighbours are accepted, and NaN passes the comparison. Arrays that are not
            // one-dimensional skip this loop and are refused at the first call instead.
            if (t[i] < t[i - 1])
                py::raise_value(py::fmt("traj.t must be non-decreasing; got t[{}] = {!r} s after {!r} s.", i, t[i],
                                        t[i - 1]));
        }
    // The converted arrays are kept as ordinary attributes, the whole state of the object, which
    // is what lets it be pickled. Nothing is stored when the order check above raises.
    self.attr("t") = t.owner;
    self.attr("P_chamber") = P.owner;
}

double pressure_function_call(nb::handle self, nb::handle t_h) {
    const double t_eval = py::to_float(t_h, "t_eval");
    // The attributes can be reassigned, so shape and length are checked again on every call. The
    // ordering of t is not, as that would cost a full scan for each evaluation; anyone replacing t
    // has to keep it non-decreasing.
    const py::ArrayView t = py::as_array(py::attr(self, "t"), "self.t");
    const py::ArrayView P = py::as_array(py::attr(self, "P_chamber"), "self.P_chamber");
    if (t.ndim != 1 || P.ndim != 1) py::raise_value("t and P_chamber must be 1-D arrays.");
    // Tested before the lengths are compared, so an empty array on either side raises IndexError
    // even when the other one holds values.
    if (t.size == 0 || P.size == 0) py::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    if (t.size != P.size)
        py::raise_value(py::fmt("fp and xp are not of the same length. (P_chamber: {} values, t: {})", P.size, t.size));
    // With samples 5 Pa at 0 s and 9 Pa at 10 s, t_eval = 2.5 gives 6 Pa and t_eval = 20 gives 9
    // Pa.
    return velanor::interp(t_eval, t.data, P.data, t.size);
}

// Any object with these two attributes will do, not just a ChamberTrajectory. The constructor
// checks the order of the times, so a bad trajectory is refused here rather than at the first
// evaluation.
nb::object trajectory_interp(nb::handle traj) {
    return nb::borrow(g_pressure_function)(py::attr(traj, "t"), py::attr(traj, "P_chamber"));
}

// Wraps the getter in Python's own property without a setter, so assigning to a derived quantity
// raises AttributeError, and each read computes it again from the current attributes.
nb::object property(nb::object getter) { return py::import_attr("builtins", "property")(getter); }

}  // namespace

VELANOR_NATIVE_MODULE(chamber, m) {
    py::init_module(m);
    m.doc() = "Chamber and condenser vapour balance of a freeze dryer: pressure trajectory from sublimation rates, "
              "condenser ice load and overload.";
    m.attr("__all__") = nb::make_tuple("ChamberModel", "ChamberTrajectory", "trajectory_interp");
    m.attr("_R_GAS") = ch::kRGas;
    m.attr("_M_WATER") = ch::kMWater;

    // release() gives up ownership without dropping the reference, so the class stays alive in the
    // global after this temporary is gone. The import runs when this module loads, so a failure
    // there makes the whole module fail to import.
    g_phase_equilibrium = py::import_attr("velanor.core.phase_equilibrium", "PhaseEquilibrium").release().ptr();

    {
        nb::dict ns;
        // The signature text and the C++ parameter list are kept in step by hand: model_init takes
        // its ten handles in the order written here, and the defaults exist only in this string. A
        // parameter added to one has to be added to the other at the same position.
        ns["__init__"] = py::declared_method(
            "ChamberModel",
            "def __init__(self, V_chamber: float = 0.5, n_vials: int = 1000, A_vial: float = 0.000366, "
            "T_chamber: float = 25.0, leak_rate: float = 0.0, condenser_capacity: float = 50.0, "
            "condenser_temperature: float = -60.0, condenser_pumping_coefficient: float = 3.5e-06, "
            "rtol: float = 1e-06, atol: float = 1e-09) -> None",
            &model_init,
            "V_chamber: chamber gas volume (m³, > 0); n_vials: batch size (vials, > 0; a float is\n"
            "truncated toward zero); A_vial: vial cross-section (m², > 0); T_chamber: chamber gas\n"
            "temperature (°C); leak_rate: constant pressure source (Pa/s, >= 0); condenser_capacity: ice\n"
            "load at which the condenser is overloaded (kg, > 0); condenser_temperature: condenser\n"
            "surface temperature (°C); condenser_pumping_coefficient: capture coefficient at 1000 vials\n"
            "(kg/(s·Pa), > 0); rtol, atol: tolerances of the pressure integration.");
        // This and the next two entries are properties, so Python reads them without parentheses;
        // the entries after them are ordinary methods.
        ns["P_sat_condenser"] = property(py::declared_method(
            "ChamberModel",
            "def P_sat_condenser(self) -> float",
            &p_sat_condenser,
            "Ice saturation pressure at the condenser temperature, Pa."));
        ns["_gas_factor"] = property(py::declared_method(
            "ChamberModel",
            "def _gas_factor(self) -> float",
            &gas_factor,
            "Pressure rise per kilogram of vapour, Pa/kg: R (T_chamber + 273.16) / (V_chamber M_water)."));
        ns["condenser_pumping_effective"] = property(py::declared_method(
            "ChamberModel",
            "def condenser_pumping_effective(self) -> float",
            &pumping_effective,
            "Capture coefficient of the batch, kg/(s·Pa): the coefficient times max(n_vials / 1000, 1)."));
        ns["source_rate"] = py::declared_method(
            "ChamberModel",
            "def source_rate(self, m_dot_total: float) -> float",
            &source_rate,
            "Pressure rate (Pa/s) of a total sublimation rate m_dot_total (kg/s, >= 0).");
        ns["removal_rate"] = py::declared_method(
            "ChamberModel",
            "def removal_rate(self, P: float) -> float",
            &removal_rate,
            "Condenser pressure removal (Pa/s) at chamber pressure P (Pa, >= 0); 0.0 at "
            "or below the condenser saturation pressure.");
        ns["removal_rate_kg_s"] = py::declared_method(
            "ChamberModel",
            "def removal_rate_kg_s(self, P: float) -> float",
            &removal_rate_kg_s,
            "Condenser vapour capture (kg/s) at chamber pressure P (Pa, >= 0);\n"
            "0.0 at or below the condenser saturation pressure.");
        ns["pressure_rhs"] = py::declared_method(
            "ChamberModel",
            "def pressure_rhs(self, t: float, P: float, m_dot_total: float) -> float",
            &pressure_rhs,
            "dP/dt (Pa/s) at time t (s, not used), chamber pressure P (Pa, >= 0)\n"
            "and total sublimation rate m_dot_total (kg/s, >= 0): source + leak -\n"
            "condenser removal.");
        ns["is_condenser_overloaded"] = py::declared_method(
            "ChamberModel",
            "def is_condenser_overloaded(self, ice_load: float, P: float) -> bool",
            &is_condenser_overloaded,
            "True when the ice load (kg, >= 0) reaches the capacity, or when the condenser saturation pressure is at "
            "or above the chamber pressure P (Pa, >= 0).");
        ns["ice_load_from_rates"] = py::declared_method(
            "ChamberModel",
            "def ice_load_from_rates(self, t_rates: numpy.typing.ArrayLike, "
            "m_dot_total: numpy.typing.ArrayLike) -> float",
            &ice_load_from_rates,
            "Water output of the batch (kg): trapezoidal integral of the total rates m_dot_total\n"
            "(kg/s, >= 0) over the times t_rates (s), both one-dimensional and of one length; 0.0 for\n"
            "fewer than two samples.");
        ns["run_from_rates"] = py::declared_method(
            "ChamberModel",
            "def run_from_rates(self, t_rates: numpy.typing.ArrayLike, m_dot_rates: numpy.typing.ArrayLike, "
            "P0: float | None = None, n_points: int = 400) -> ChamberTrajectory",
            &run_from_rates,
            "Chamber pressure (Pa), captured ice (kg) and dP/dt (Pa/s) on n_points even times over the\n"
            "span of t_rates (s, strictly ascending), as a ChamberTrajectory.\n\n"
            "The balance is integrated from (P0, 0 kg) at the first time (P0 in Pa, >= 0; None: condenser\n"
            "saturation pressure + 5 Pa) with a variable-order BDF method at the model's rtol and atol\n"
            "(atol finite), the total sublimation rate m_dot_rates (kg/s, >= 0) interpolated linearly\n"
            "between the samples.  n_points: 2 to 10000000 (a float is truncated toward zero).  The\n"
            "chamber must relax at 0 < k_eff·G <= 1e15 1/s (T_chamber above -273.16 °C).  A failed\n"
            "integration raises RuntimeError naming the time it reached.");
        py::make_class(m, "ChamberModel", ns,
                       "The drying chamber as one well-mixed vapour volume with a condenser.\n\n"
                       "ChamberModel(V_chamber=0.5, n_vials=1000, A_vial=3.66e-4, T_chamber=25.0, leak_rate=0.0,\n"
                       "condenser_capacity=50.0, condenser_temperature=-60.0, condenser_pumping_coefficient=3.5e-6,\n"
                       "rtol=1e-6, atol=1e-9): V_chamber (m³), n_vials, A_vial (m²), T_chamber (°C), leak_rate\n"
                       "(Pa/s), condenser_capacity (kg), condenser_temperature (°C),\n"
                       "condenser_pumping_coefficient (kg/(s·Pa) at 1000 vials), rtol and atol of the\n"
                       "pressure integration.  The attributes are plain and may be reassigned.");
    }

    // The field order here fixes the positional arguments used by run_from_rates. All four fields
    // are required, so a record cannot be built with one left out.
    g_trajectory = py::make_record(m, "ChamberTrajectory",
                                   {py::required("t", "numpy.ndarray"), py::required("P_chamber", "numpy.ndarray"),
                                    py::required("ice_load", "numpy.ndarray"), py::required("dPdt", "numpy.ndarray")},
                                   nb::dict(),
                                   "Chamber trajectory: t (s), P_chamber (Pa), ice_load (kg captured since the start, "
                                   "cumulative) and dPdt (Pa/s).")
                       .release()
                       .ptr();

    {
        nb::dict ns;
        ns["__init__"] = py::declared_method(
            "_TrajectoryPressure",
            "def __init__(self, t: numpy.typing.ArrayLike, "
            "P_chamber: numpy.typing.ArrayLike) -> None",
            &pressure_function_init,
            "Keeps the sample times t (s) and pressures P_chamber (Pa) as float64 arrays.");
        ns["__call__"] = py::declared_method(
            "_TrajectoryPressure",
            "def __call__(self, t_eval: float) -> float",
            &pressure_function_call,
            "Chamber pressure (Pa) at t_eval (s), linear between samples, held at the ends.");
        // Left out of `__all__` but still given a name in the module. Pickle finds a class by its
        // module and name, so renaming it would stop earlier pickled pressure functions from
        // loading.
        g_pressure_function =
            py::make_class(m, "_TrajectoryPressure", ns,
                           "Chamber pressure as a function of time, from the t (s) and P_chamber (Pa) arrays of a "
                           "trajectory.")
                .release()
                .ptr();
    }

    py::def(m,
            "def trajectory_interp(traj: ChamberTrajectory) -> collections.abc.Callable[[float], float]",
            &trajectory_interp,
            "Pressure function of time of a trajectory (any record with t in s and P_chamber in Pa):\n"
            "p(t_eval) gives the chamber pressure (Pa) at t_eval (s), linear between the samples and held\n"
            "at the first and last pressures outside the span.");
}
