// velanor.core.refrigerant_cycle: the single-stage vapour-compression cycle
// of a named refrigerant, its limits and its global warming potential.
//
// The refrigerants are the rows of the thermal data table
// "refrigerant_properties", read once at import; cycle.hpp gives the
// property model (Peng-Robinson) and the cycle.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>
#include <vector>

#include "cycle.hpp"
#include "velanor/constants.hpp"
#include "velanor/errors.hpp"
#include "velanor/names.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace rc = velanor::refrigerant_cycle;

namespace {

// Serves both as the key given to the table loader and as the table name quoted in the error
// messages of table_number and read_table.
const char* const kTable = "refrigerant_properties";

// One row of the table: the property model the cycle is solved with, and two figures the cycle
// does not use, the GWP and the safety class, which gwp_check reports.
struct Entry {
    rc::Fluid fluid;
    double gwp;
    std::string safety_class;
};
// Filled by read_table and not changed afterwards. find and entry_of hand out pointers and
// references into this vector, so adding an entry later could leave them dangling.
std::vector<Entry>* g_fluids = nullptr;  // made at import, lives as long as the process
// Like g_result, a raw pointer that owns the reference released to it in the module
// initialisation. It is still null while read_table runs.
PyObject* g_error = nullptr;             // RefrigerantError
PyObject* g_result = nullptr;            // CycleResult

// Largest superheat accepted, K: the suction gas of any real cycle is far cooler.
constexpr double kMaxSuperheat = 50.0;
// Largest evaporator duty accepted, kW (10 GW): beyond any heat pump or
// chiller plant (the largest district heat pumps give some 100 MW).
constexpr double kMaxDuty = 1e7;
// EU limit on the GWP of the refrigerant of small single split air conditioners.
constexpr double kEuSplitLimit = 750.0;

// Reads a numeric column and requires lo <= v <= hi, in the unit of the table and before any
// conversion. The condition is written as a negated "inside" test so that NaN fails too: both
// comparisons are false, and the negation raises.
double table_number(nb::handle row, const std::string& name, const char* column, double lo, double hi) {
    const double v = py::float_of(py::get_item(row, nb::str(column)));
    if (!(v >= lo && v <= hi))
        py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: {}: {} = {!r} outside {} to {}", kTable, name,
                      column, v, lo, hi);
    return v;
}

// Builds g_fluids row by row and raises at the first bad one, so a faulty table makes the import
// fail instead of surfacing later in a calculation. The errors are plain ValueErrors because
// RefrigerantError does not exist yet at this point.
void read_table() {
    g_fluids = new std::vector<Entry>();
    // The table comes through the Python loader, which therefore has to be importable while this
    // module is itself being imported.
    nb::object rows = py::import_attr("velanor.data.thermal_data_loader", "load_thermal_table")(kTable);
    for (nb::handle row : rows) {
        rc::FluidData d;
        // Read before the other columns because their error messages quote it.
        d.name = py::str(py::get_item(row, nb::str("refrigerant")));
        // A repeated name is refused because find returns the first match, which would leave the
        // second row unreachable.
        for (const Entry& e : *g_fluids)
            if (e.fluid.data().name == d.name)
                py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: refrigerant {!r} appears twice", kTable,
                              d.name);
        d.molar_mass = table_number(row, d.name, "molar_mass_g_mol", 1.0, 1000.0);
        // The lower bound of 280 K lies above the highest t_min accepted below, 0 °C or 273.15 K.
        // An accepted row therefore has its lowest evaporating temperature, and the 0 °C reference
        // state of the enthalpies, below its critical point.
        d.t_crit = table_number(row, d.name, "t_crit_k", 280.0, 800.0);
        // The limits apply to the value in MPa; the factor then gives Pa, so 4.9 in the table is
        // stored as 4.9e6.
        d.p_crit = table_number(row, d.name, "p_crit_mpa", 0.5, 30.0) * 1e6;
        d.omega = table_number(row, d.name, "acentric", -0.5, 1.5);
        d.cp0_298 = table_number(row, d.name, "cp0_298_j_molk", 20.0, 500.0);
        d.cp0_slope = table_number(row, d.name, "cp0_slope_j_molk2", 0.0, 2.0);
        // Checked in °C and stored in kelvin: -50 in the table becomes 223.15. solve converts it
        // back for its comparison and message.
        d.t_min = table_number(row, d.name, "t_min_c", -150.0, 0.0) + velanor::constants::kKelvin;
        const double gwp = table_number(row, d.name, "gwp_ar4", 0.0, 50000.0);
        std::string cls = py::str(py::get_item(row, nb::str("safety_class")));
        try {
            // A velanor::Error thrown while the Fluid is built carries no hint of its origin, so
            // the handler adds the table and the refrigerant to its text.
            g_fluids->push_back(Entry{rc::Fluid(d), gwp, cls});
        } catch (const velanor::Error& e) {
            py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: {}: {}", kTable, d.name, e.text());
        }
    }
}

// Exact, case-sensitive search in table order; null when the name is not there. The tolerant
// matching of designations is left to cycle_init.
const Entry* find(const std::string& name) {
    for (const Entry& e : *g_fluids)
        if (e.fluid.data().name == name) return &e;
    return nullptr;
}

// The names in table order for the error messages; rows R32 and R410A give "R32, R410A".
std::string known_names() {
    std::string s;
    for (const Entry& e : *g_fluids) s += (s.empty() ? "" : ", ") + e.fluid.data().name;
    return s;
}

// The refrigerant of a cycle object (its attribute `refrigerant`).
const Entry& entry_of(nb::handle self) {
    // The name is looked up again on each call instead of being cached in the object, so assigning
    // another refrigerant to the attribute in Python takes effect at the next solve. The lookup is
    // exact, which works because cycle_init stores the table's spelling.
    nb::object name_h = py::attr(self, "refrigerant");
    const Entry* e = find(py::text(name_h, "refrigerant"));
    // The attribute can be overwritten from Python, so an unknown name is possible here even after
    // a successful construction.
    if (!e)
        py::raise_fmt(nb::handle(g_error), "unknown refrigerant {!r}; known: {}", name_h, known_names());
    return *e;
}

// The refrigerant by its designation, matched without regard to case, blanks
// and hyphens ("r-410a" is R410A) and kept in the known spelling.
void cycle_init(nb::handle self, nb::handle refrigerant) {
    const std::string name = py::text(refrigerant, "refrigerant");
    // An exact match needs no normalising, and the caller's own string object becomes the
    // attribute.
    if (find(name)) {
        self.attr("refrigerant") = refrigerant;
        return;
    }
    std::vector<std::string> known;
    // Built in the order of g_fluids, so the index returned by names::find refers to this list and
    // gives the table's spelling of the name.
    for (const Entry& e : *g_fluids) known.push_back(e.fluid.data().name);
    const std::ptrdiff_t i = velanor::names::find(name, known);
    // A negative index means no match. It has to be tested before the cast below, which would turn
    // it into a huge unsigned index.
    if (i < 0) py::raise_fmt(nb::handle(g_error), "unknown refrigerant {!r}; known: {}", refrigerant, known_names());
    self.attr("refrigerant") = nb::str(known[static_cast<std::size_t>(i)].c_str());
}

// The range tests in solve rely on this. A NaN superheat, for instance, is neither < 0 nor > 50
// and would pass both of its tests.
double finite(nb::handle h, const char* name) {
    const double v = py::to_float(h, name);
    if (!std::isfinite(v)) py::raise_fmt(PyExc_ValueError, "{} = {!r} is not a finite number", name, v);
    return v;
}

// Largest built-in volume ratio accepted: positive-displacement refrigerant
// compressors are built with some 1.5-5 (twin screws up to about 5.8).
constexpr double kMaxVolumeRatio = 10.0;

// Solves one operating point in four stages: convert the arguments, check them on their own, check
// them against the limits of the refrigerant, then run solve_cycle and copy its output into a
// CycleResult. The order decides which error a caller sees when several inputs are wrong.
nb::object solve(nb::handle self, nb::handle T_evap_h, nb::handle T_cond_h, nb::handle superheat_h,
                 nb::handle subcooling_h, nb::handle eta_h, nb::handle Q_evap_h, nb::handle vi_h,
                 nb::handle drive_h, nb::handle loss_h) {
    // Resolved first, so an unknown refrigerant is reported before any bad argument. Both
    // references point into g_fluids.
    const Entry& e = entry_of(self);
    const rc::FluidData& d = e.fluid.data();
    rc::CycleInput in;
    in.T_evap = finite(T_evap_h, "T_evap");
    in.T_cond = finite(T_cond_h, "T_cond");
    in.superheat = finite(superheat_h, "superheat");
    in.subcooling = finite(subcooling_h, "subcooling");
    // A reference, not a copy: the assignments through comp fill the compressor data inside the
    // input that solve_cycle receives.
    rc::CompressorData& comp = in.compressor;
    comp.eta_isentropic = finite(eta_h, "eta_isentropic");
    in.Q_evap = finite(Q_evap_h, "Q_evap");
    // None becomes 0.0, a value outside the accepted range (1, 10], to stand for a compressor
    // without a fixed built-in ratio.
    comp.built_in_volume_ratio = vi_h.is_none() ? 0.0 : finite(vi_h, "built_in_volume_ratio");
    comp.drive_efficiency = finite(drive_h, "drive_efficiency");
    comp.fixed_loss_ratio = finite(loss_h, "fixed_loss_ratio");
    if (in.superheat < 0.0) py::raise_fmt(PyExc_ValueError, "superheat = {!r} < 0", in.superheat);
    if (in.superheat > kMaxSuperheat)
        py::raise_fmt(PyExc_ValueError, "superheat = {!r} > {!r} K", in.superheat, kMaxSuperheat);
    if (in.subcooling < 0.0) py::raise_fmt(PyExc_ValueError, "subcooling = {!r} < 0", in.subcooling);
    // Zero is excluded because the isentropic work is divided by this efficiency; 1 is the ideal
    // compression.
    if (!(comp.eta_isentropic > 0.0 && comp.eta_isentropic <= 1.0))
        py::raise_fmt(PyExc_ValueError, "eta_isentropic = {!r} outside (0, 1]", comp.eta_isentropic);
    if (!(in.Q_evap > 0.0)) py::raise_fmt(PyExc_ValueError, "Q_evap = {!r} <= 0", in.Q_evap);
    if (in.Q_evap > kMaxDuty) py::raise_fmt(PyExc_ValueError, "Q_evap = {!r} > {!r} kW", in.Q_evap, kMaxDuty);
    // Tests the handle, not the number, for None. An explicit 0.0 from the caller is thus refused
    // instead of being mistaken for the None case.
    if (!vi_h.is_none() && !(comp.built_in_volume_ratio > 1.0 && comp.built_in_volume_ratio <= kMaxVolumeRatio))
        py::raise_fmt(PyExc_ValueError, "built_in_volume_ratio = {!r} outside (1, {!r}]", comp.built_in_volume_ratio,
                      kMaxVolumeRatio);
    if (!(comp.drive_efficiency > 0.0 && comp.drive_efficiency <= 1.0))
        py::raise_fmt(PyExc_ValueError, "drive_efficiency = {!r} outside (0, 1]", comp.drive_efficiency);
    if (!(comp.fixed_loss_ratio >= 0.0 && comp.fixed_loss_ratio < 1.0))
        py::raise_fmt(PyExc_ValueError, "fixed_loss_ratio = {!r} outside [0, 1)", comp.fixed_loss_ratio);

    // From here on the limits belong to the refrigerant or to the cycle as a whole, and most
    // violations raise RefrigerantError. It derives from ValueError, so a caller catching
    // ValueError gets both kinds.
    nb::handle err(g_error);
    const double K = velanor::constants::kKelvin;
    // The fluid data are in kelvin, the arguments in °C. The limits are converted once so that
    // comparisons and messages use the caller's unit.
    const double t_min = d.t_min - K;
    const double t_crit = d.t_crit - K;
    // Keeps the condensing state clear of the critical point, where liquid and vapour become
    // indistinguishable. With the 3 K named in the docstring of solve, a critical temperature of
    // 78 °C allows condensing up to 75 °C.
    const double t_cond_max = t_crit - rc::kCondensingMarginK;
    if (in.T_evap < t_min)
        py::raise_fmt(err, "T_evap = {!r} °C < {!r} °C, the lowest evaporating temperature of {}", in.T_evap, t_min,
                      d.name);
    if (in.T_cond > t_cond_max)
        py::raise_fmt(err,
                      "T_cond = {!r} °C > {:.2f} °C: {} condenses only up to {:g} K below its critical "
                      "temperature {:.2f} °C",
                      in.T_cond, t_cond_max, d.name, rc::kCondensingMarginK, t_crit);
    // Together with the check above this also bounds T_evap from above, since it must lie below a
    // T_cond that is itself below the critical temperature. No separate upper limit is needed.
    if (in.T_evap >= in.T_cond)
        py::raise_fmt(err, "T_evap = {!r} °C >= T_cond = {!r} °C: the cycle pumps no heat", in.T_evap, in.T_cond);
    // Relies on T_cond > T_evap from the previous check, so the span is positive. Equality is
    // allowed: with T_evap = 0, T_cond = 40 and subcooling = 40 the liquid leaves the condenser at
    // 0 °C, the evaporating temperature.
    if (in.subcooling > in.T_cond - in.T_evap)
        py::raise_fmt(PyExc_ValueError, "subcooling = {!r} K > T_cond - T_evap = {!r} K", in.subcooling,
                      in.T_cond - in.T_evap);
    // kelvin for °C, after the cycle's own limits; refused only (the design
    // records that feed the cycle warn about unusual values)
    velanor::plausible::check("evaporating_temperature_c", "T_evap", in.T_evap, false);
    velanor::plausible::check("condensing_temperature_c", "T_cond", in.T_cond, false);

    // Declared outside the try block because the result is read after it. The handler raises, so
    // the code below runs only with a completed solution.
    rc::CycleOutput out;
    try {
        out = rc::solve_cycle(e.fluid, in);
    } catch (const velanor::Error& ex) {
        // the state search names no argument: the cycle's inputs that led there
        py::raise(err, ex.text() + py::fmt(" (T_evap = {}, T_cond = {}, superheat = {}, subcooling = {}, "
                                           "eta_isentropic = {}, drive_efficiency = {})",
                                           in.T_evap, in.T_cond, in.superheat, in.subcooling,
                                           in.compressor.eta_isentropic, in.compressor.drive_efficiency));
    }
    // The keys must be the field names given to make_record in the module initialisation. The
    // twelve fields are declared as required there, so one added in that list has to be set here
    // too.
    nb::dict kw;
    kw["refrigerant"] = nb::str(d.name.c_str());
    kw["T_evap"] = in.T_evap;
    kw["T_cond"] = in.T_cond;
    // Copied without conversion: CycleOutput has to hold the pressures in kPa already, unlike the
    // Saturation struct, whose pressure is in Pa.
    kw["P_evap_kpa"] = out.P_evap;
    kw["P_cond_kpa"] = out.P_cond;
    kw["T_discharge"] = out.T_discharge;
    kw["mass_flow_kg_s"] = out.mass_flow;
    kw["cooling_capacity_kw"] = out.cooling_kw;
    kw["heating_capacity_kw"] = out.heating_kw;
    kw["compressor_power_kw"] = out.power_kw;
    // Since heating = cooling + power, the two coefficients differ by exactly 1 apart from
    // rounding. For 1 kW of cooling and 0.25 kW of power, cop is 4 and cop_heating is 1.25 / 0.25
    // = 5.
    kw["cop"] = out.cop_cooling;
    kw["cop_heating"] = out.cop_heating;
    // Borrowing takes a temporary reference for the call and leaves the one held by g_result
    // untouched.
    return nb::borrow(g_result)(**kw);
}

// Tests only that T is finite. A temperature the property model refuses with a velanor::Error
// comes out as RefrigerantError with the model's own text.
nb::tuple saturation(nb::handle self, nb::handle T_h) {
    const Entry& e = entry_of(self);
    const double T = finite(T_h, "T");
    try {
        // The model works in kelvin and Pa, hence the offset here and the division by 1000 in the
        // tuple: 800000 Pa is returned as 800 kPa. The enthalpies are passed on as they are.
        const rc::Saturation s = e.fluid.saturation(T + velanor::constants::kKelvin);
        return nb::make_tuple(s.P / 1000.0, s.liquid.h, s.vapour.h);
    } catch (const velanor::Error& ex) {
        py::raise(nb::handle(g_error), ex.text());
    }
}

// Takes the exact table spelling, unlike the constructor of the cycle: "r-410a" gives None here
// although VaporCompressionCycle accepts it as R410A.
nb::object gwp_check(nb::handle refrigerant) {
    const std::string name = py::text(refrigerant, "refrigerant");
    const Entry* e = find(name);
    // An unknown name is an ordinary answer here, not an error, so callers must test for None
    // before reading the map.
    if (!e) return nb::none();
    nb::dict out;
    out["refrigerant"] = nb::str(name.c_str());
    out["gwp"] = e->gwp;
    out["gwp_basis"] = "IPCC AR4, 100 years, as listed by Regulation (EU) No 517/2014";
    out["safety_class"] = nb::str(e->safety_class.c_str());
    out["eu_split_limit_gwp"] = kEuSplitLimit;
    // Strictly below the limit: 749 passes, 750 does not. Only the GWP is compared; the
    // refrigerant charge, on which the rule also depends, is not considered.
    out["eu_split_ok"] = e->gwp < kEuSplitLimit;
    return out;
}

// Collected in a list and returned as a tuple, so Python code cannot alter the sequence published
// as REFRIGERANTS. The order is that of the table.
nb::tuple refrigerant_names() {
    nb::list names;
    for (const Entry& e : *g_fluids) names.append(nb::str(e.fluid.data().name.c_str()));
    return nb::tuple(names);
}

}  // namespace

VELANOR_NATIVE_MODULE(refrigerant_cycle, m) {
    py::init_module(m);
    m.doc() =
        "The single-stage vapour-compression cycle of a named refrigerant, its limits and its GWP.\n\n"
        "Properties from the Peng-Robinson equation of state (Peng and Robinson 1976) with the critical\n"
        "constants, acentric factor and ideal-gas heat capacity of the table 'refrigerant_properties'\n"
        "(R410A as the pseudo-pure fluid of its pseudo-critical point); enthalpy and entropy are the\n"
        "ideal-gas values plus the equation's departure functions, referred to the IIR state (saturated\n"
        "liquid at 0 °C: 200 kJ/kg, 1 kJ/(kg K)).  Saturation pressures come within about 1 % and latent\n"
        "heats within about 5 % of the reference equations of state.\n\n"
        "REFRIGERANTS lists the refrigerants; RefrigerantError (a ValueError) is raised for an unknown\n"
        "refrigerant and for states beyond its limits.";
    m.attr("__all__") = nb::make_tuple("CycleResult", "REFRIGERANTS", "RefrigerantError", "VaporCompressionCycle",
                                       "gwp_check");
    // Has to come before REFRIGERANTS is set at the end, because refrigerant_names walks the
    // vector created here.
    read_table();
    // release() gives up the wrapper's ownership, so the reference stays with the global for the
    // life of the process. Without it the pointer could dangle once the temporary object is
    // destroyed.
    g_error = py::make_error(m, "RefrigerantError", PyExc_ValueError,
                             "A refrigerant that is not known, or a cycle beyond the refrigerant's limits.")
                  .release()
                  .ptr();
    // The field names are the keyword arguments solve uses to build its result, so renaming one
    // means changing both places.
    g_result = py::make_record(
                   m, "CycleResult",
                   {py::required("refrigerant", "str"), py::required("T_evap", "float"),
                    py::required("T_cond", "float"), py::required("P_evap_kpa", "float"),
                    py::required("P_cond_kpa", "float"), py::required("T_discharge", "float"),
                    py::required("mass_flow_kg_s", "float"), py::required("cooling_capacity_kw", "float"),
                    py::required("heating_capacity_kw", "float"), py::required("compressor_power_kw", "float"),
                    py::required("cop", "float"), py::required("cop_heating", "float")},
                   nb::dict(),
                   "One solution of the vapour-compression cycle (a record).\n\n"
                   "refrigerant: its name.  T_evap, T_cond: evaporating and condensing (saturation) temperatures,\n"
                   "°C.  P_evap_kpa, P_cond_kpa: the saturation pressures, kPa.  T_discharge: compressor discharge\n"
                   "temperature, °C.  mass_flow_kg_s: refrigerant flow, kg/s.  cooling_capacity_kw (the evaporator\n"
                   "duty), heating_capacity_kw (the condenser duty) and compressor_power_kw: kW; heating =\n"
                   "cooling + power.  cop: cooling COP (EER), cooling over power; cop_heating: heating over power.")
                   .release()
                   .ptr();

    // Collects the methods of the class; it has to be complete before make_class receives it
    // below.
    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "VaporCompressionCycle",
        "def __init__(self, refrigerant: str) -> None",
        &cycle_init,
        "The cycle of a refrigerant of REFRIGERANTS, matched without regard to case, blanks and\n"
        "hyphens ('r-410a' is R410A; RefrigerantError naming the known ones otherwise; TypeError\n"
        "when not a str), kept in its known spelling as the attribute `refrigerant`.");
    // The defaults exist only in this signature text, as the C++ function receives nine handles
    // besides self. They describe a real compressor, so a call that leaves them out does not give
    // the ideal cycle. The limits quoted in the docstring repeat kMaxSuperheat, kMaxDuty,
    // kMaxVolumeRatio and kCondensingMarginK and have to be changed along with them.
    ns["solve"] = py::declared_method(
        "VaporCompressionCycle",
        "def solve(self, *, T_evap: float, T_cond: float, superheat: float = 0.0, subcooling: float = 0.0, "
        "eta_isentropic: float = 1.0, Q_evap: float = 1.0, built_in_volume_ratio: float | None = 2.2, "
        "drive_efficiency: float = 0.9, fixed_loss_ratio: float = 0.04) -> CycleResult",
        &solve,
        "Solves the cycle: suction vapour at the evaporating pressure, superheated by `superheat` (K);\n"
        "compression to the condensing pressure in a hermetic compressor; liquid leaving the condenser\n"
        "subcooled by `subcooling` (K); isenthalpic expansion.  T_evap and T_cond: saturation\n"
        "temperatures, °C.  Q_evap: evaporator duty, kW (1.0: the figures per kW of cooling).\n\n"
        "The compressor (its shell passes no heat: the whole electric input reaches the refrigerant,\n"
        "so heating = cooling + power), per kg of refrigerant with w_s = h2s - h1:\n"
        "  shaft work     w_s / (eta_isentropic x eta_vi)\n"
        "  electric input shaft work / drive_efficiency + fixed_loss_ratio x (h1 - h3)\n"
        "eta_isentropic is the efficiency of the compression itself at the compressor's built-in\n"
        "pressure ratio; eta_vi (1 there) the loss of under- or over-compression of a fixed built-in\n"
        "volume ratio v_i = built_in_volume_ratio at the cycle's pressure ratio PR (Winandy, Saavedra\n"
        "and Lebrun, Applied Thermal Engineering 22 (2002) 107-120): isentropic compression to the\n"
        "built-in pressure ratio PR_i = v_i^k, then discharge at constant volume,\n"
        "eta_vi = [(PR^m - 1)/m] / [(PR_i^m - 1)/m + (PR - PR_i)/v_i], with m = (k-1)/k =\n"
        "ln(T2s/T1)/ln PR of the isentropic compression; None: the compressor matches every pressure\n"
        "ratio.  drive_efficiency: motor and inverter.  fixed_loss_ratio: a constant loss (friction, the\n"
        "motor's no-load loss, the drive's consumption) in kW per kW of evaporator duty, whose share of\n"
        "the input grows as the lift falls.  The defaults (2.2, 0.9, 0.04) describe the variable-speed\n"
        "scroll of a small air-to-water heat pump: with eta_isentropic 0.7, evaporating 8 K below the\n"
        "outdoor air and condensing at 40 °C they give heating COPs within 5 % of an air-source\n"
        "field-data fit for 35 °C flow (Staffell et al., Energy Environ. Sci. 5 (2012) 9291) over\n"
        "15-60 K of lift for R32.  The ideal cycle of a textbook: eta_isentropic=1.0,\n"
        "built_in_volume_ratio=None, drive_efficiency=1.0, fixed_loss_ratio=0.0.\n\n"
        "Every argument must be a finite real number (TypeError / ValueError); superheat 0 to 50 K,\n"
        "subcooling 0 to T_cond - T_evap, eta_isentropic and drive_efficiency in (0, 1], Q_evap > 0\n"
        "and at most 1e7 kW, built_in_volume_ratio in (1, 10] or None, fixed_loss_ratio in [0, 1)\n"
        "(ValueError).\n"
        "RefrigerantError: T_evap below the refrigerant's lowest evaporating temperature, T_cond above\n"
        "3 K below its critical temperature (no subcritical cycle), or T_evap >= T_cond.");
    // The leading underscore marks the method as internal by Python convention. It exposes the
    // saturation states of the property model without solving a cycle.
    ns["_saturation"] = py::declared_method(
        "VaporCompressionCycle",
        "def _saturation(self, T: float) -> tuple[float, float, float]",
        &saturation,
        "Saturation at T (°C): pressure (kPa), saturated liquid and vapour enthalpies (kJ/kg, IIR reference).");
    py::make_class(m, "VaporCompressionCycle", ns,
                   "Single-stage vapour-compression cycle of one refrigerant (see the module documentation).");

    // A module function rather than a method, so the climate figures can be had without
    // constructing a cycle.
    py::def(m,
            "def gwp_check(refrigerant: str) -> dict[str, typing.Any] | None",
            &gwp_check,
            "The climate figures of a refrigerant of REFRIGERANTS, a new map: 'refrigerant' (its name), 'gwp'\n"
            "(100-year global warming potential of IPCC AR4, as Regulation (EU) No 517/2014 lists it, kg CO2\n"
            "per kg), 'gwp_basis' (that text), 'safety_class' (ASHRAE 34), 'eu_split_limit_gwp' (750: from\n"
            "1 January 2025 Regulation (EU) No 517/2014 Annex III bans single split air conditioners with\n"
            "less than 3 kg of a fluorinated refrigerant of GWP 750 or more) and 'eu_split_ok' (gwp below\n"
            "it).  None for a name that is not in REFRIGERANTS; TypeError for one that is not a str.");
    // A snapshot taken once at import, which suffices because the table is not read again.
    m.attr("REFRIGERANTS") = refrigerant_names();
}
