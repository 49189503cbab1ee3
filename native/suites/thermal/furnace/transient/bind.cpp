// velanor.suites.thermal.furnace.transient: the fuel of one batch of a batch
// furnace through a stepped warm-up and a soak.
//
// FurnaceTransientCycle keeps the design input and the batch figures; run()
// cuts the warm-up into equal steps (cycle.cpp), runs one quasi-steady heat
// budget per step on a copy of the input (_balance_at: the step's mean
// furnace temperature, the batch heating power as useful load, the flue gas
// scaled towards ambient), and one steady budget at the design point for
// the soak.  FurnaceBudget (from velanor.suites.thermal.furnace.budget) and
// FurnaceTransientCycle are looked up in the module's namespace at each
// call, and run() calls _balance_at through the object, so a caller may put
// others in their place.
#include <nanobind/nanobind.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cycle.hpp"
#include "velanor/constants.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/numeric.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace ft = velanor::furnace_transient;

namespace {

// The record the module reads, as signatures show it.
const char* const kInputType = "velanor.suites.thermal.furnace.models.FurnaceDesignInput";

const char* const kBudgetModule = "velanor.suites.thermal.furnace.budget";
const char* const kModelsModule = "velanor.suites.thermal.furnace.models";

// ---------------------------------------------------------------- value checks

double finite(double v, const char* name) {
    // NaN and both infinities stop here. The name goes into the message so that the caller can
    // tell which argument or field was bad.
    if (!std::isfinite(v)) py::raise_value(std::string(name) + " = " + py::repr(v) + " is not finite");
    return v;
}

// Finite and > 0, else ValueError "<name> = <v> <= 0<advice>".
double positive(double v, const char* name, const char* advice = "") {
    // The finite check has to come first: NaN compares false with everything, so v <= 0.0 alone
    // would let it through.
    finite(v, name);
    if (v <= 0.0) py::raise_value(std::string(name) + " = " + py::repr(v) + " <= 0" + advice);
    return v;
}

double non_negative(double v, const char* name) {
    finite(v, name);
    if (v < 0.0) py::raise_value(std::string(name) + " = " + py::repr(v) + " < 0");
    return v;
}

// Lower bound for temperatures in °C. The bound itself is refused as well, so a value that passes
// lies strictly above absolute zero.
double temperature(double v, const char* name) {
    finite(v, name);
    if (v <= -velanor::constants::kKelvin)
        py::raise_value(std::string(name) + " = " + py::repr(v) + " <= -273.15 (absolute zero)");
    return v;
}

// Reads one temperature field of the design input afresh on each call. The one name serves both as
// the attribute to fetch and as the label in error messages.
double field_temperature(nb::handle inp, const char* name) {
    return temperature(py::to_float(py::attr(inp, name), name), name);
}

// Reads back a number that cycle_init put on the object. The range checks are not repeated here,
// so run() works with whatever the attribute holds at that moment.
double stored(nb::handle self, const char* name) { return py::float_of(py::attr(self, name)); }

// ---------------------------------------------------------------- FurnaceTransientCycle

void cycle_init(nb::handle self, nb::handle design_input, nb::handle batch_load_kg, nb::handle load_cp_kj_kgk,
                nb::handle warmup_hours, nb::handle step_hours, nb::handle t_init, nb::handle soak_hours,
                nb::handle cooldown_hours) {
    // argument kinds first, then the values in order
    const double mass = py::to_float(batch_load_kg, "batch_load_kg");
    const double cp = py::to_float(load_cp_kj_kgk, "load_cp_kj_kgk");
    const double warmup = py::to_float(warmup_hours, "warmup_hours");
    // The step is only converted here. Its value is judged in run(), where zero, NaN and too fine
    // a division of the warm-up are refused.
    const double step = py::to_float(step_hours, "step_hours");
    const double t0 = py::to_float(t_init, "t_init");
    // The optional keeps None apart from 0.0, which mean different things: a soak of default
    // length and no soak at all.
    const std::optional<double> soak = py::to_opt_float(soak_hours, "soak_hours");
    // Since all conversions precede the range checks, batch_load_kg = -5 together with a text for
    // cooldown_hours is reported as the wrong kind of cooldown_hours, not as a negative mass.
    const double cooldown = py::to_float(cooldown_hours, "cooldown_hours");

    positive(mass, "batch_load_kg", ": set the batch mass");
    positive(cp, "load_cp_kj_kgk");
    // Zero must not get past this line, because run() divides by the warm-up time to get the
    // heating power.
    positive(warmup, "warmup_hours");
    temperature(t0, "t_init");
    if (soak) non_negative(*soak, "soak_hours");
    non_negative(cooldown, "cooldown_hours");
    // values in another unit (J for kJ, minutes for hours), after the cycle's own checks
    velanor::plausible::check("specific_heat_kj_kgk", "load_cp_kj_kgk", cp);
    velanor::plausible::check("furnace_stage_time_h", "warmup_hours", warmup);
    velanor::plausible::check("furnace_stage_time_h", "soak_hours", soak);
    velanor::plausible::check("furnace_stage_time_h", "cooldown_hours", cooldown);
    // The record is checked after the numbers, so a bad number is reported before a wrong
    // design_input. Nothing has been stored yet, so a failed check sets none of the attributes
    // below.
    py::check_record(design_input, "design_input", kInputType, false);

    // This keeps a reference, not a copy. run() and balance_at read the fields again on each call,
    // so a field changed in between affects the next result.
    self.attr("_input") = design_input;
    self.attr("_m") = mass;
    self.attr("_cp") = cp;
    self.attr("_warmup_hours") = warmup;
    self.attr("_step_hours") = step;
    self.attr("_t_init") = t0;
    // With a warm-up of 3 h, None is stored as 3.0 and an explicit 0 stays 0.0. Resolving it here
    // means that run() can read a plain number.
    self.attr("_soak_hours") = soak ? *soak : warmup;  // only None selects a soak as long as the warm-up
    self.attr("_cooldown_hours") = cooldown;
}

// Serves both phases of run(): the warm-up steps pass a mean step temperature and the batch
// heating power, while the soak passes the operating temperature and the design's own useful load.
nb::object balance_at(nb::handle self, nb::handle t_furnace_h, nb::handle useful_kw_h) {
    const double t_furnace = finite(py::to_float(t_furnace_h, "t_furnace"), "t_furnace");
    const double useful_kw = finite(py::to_float(useful_kw_h, "useful_kw"), "useful_kw");
    nb::object inp = py::attr(self, "_input");
    const double t_op = field_temperature(inp, "operating_temperature");
    const double t_amb = field_temperature(inp, "ambient_temp");
    nb::object given = py::attr(inp, "flue_gas_temp");
    // The fallback takes 0.7 of the Celsius figure, so an operating temperature of 1000 °C gives
    // 700 °C. None must be tested before the conversion, which expects a number.
    const double t_ref = given.is_none() ? 0.7 * t_op : field_temperature(inp, "flue_gas_temp");

    nb::dict update;
    update["operating_temperature"] = t_furnace;
    update["useful_heat_load"] = useful_kw;
    // With 1000 °C operating, 20 °C ambient and a 700 °C reference, a furnace at 510 °C gets 20 +
    // 680 x 490 / 980 = 360 °C. At the operating temperature the factor is 1, so the soak normally
    // sees the reference itself.
    update["flue_gas_temp"] = ft::step_flue_temp(t_op, t_amb, t_ref, t_furnace);
    // The changes go into a copy because each call takes its reference temperatures from _input.
    // Written in place, one step's temperature would become the next step's operating temperature
    // and spoil the scaling.
    nb::object copy = py::attr(inp, "model_copy")(nb::arg("update") = update);
    return py::module_global("FurnaceBudget")(copy).attr("run")();
}

// The parts of a budget's 'budget' map that the cycle reads, kW.
struct Parts {
    // All four are rates; run() turns them into energy by multiplying with a duration in hours.
    double fuel = 0.0, wall = 0.0, flue = 0.0, other = 0.0;
};

// The text in where ends up in the error message and tells a failed warm-up step from a failed
// design point.
Parts parts_of(nb::handle balance, const char* where) {
    nb::object b = py::get_item(balance, nb::str("budget"));
    Parts p;
    // Each key is paired with the address of its field in p, so a single loop can read, check and
    // store all four. A new part needs a field and an entry here.
    const std::pair<const char*, double*> keys[] = {
        {"fuel_input", &p.fuel}, {"wall_loss", &p.wall}, {"flue_gas", &p.flue}, {"other", &p.other}};
    for (const auto& [key, out] : keys) {
        *out = py::float_of(py::get_item(b, nb::str(key)));
        // Checking each part here names the key at fault. Otherwise one NaN would spread through
        // the sums in run() and show up only in the totals.
        if (!std::isfinite(*out))
            py::raise_value(std::string("budget ") + key + " = " + py::repr(*out) + " kW " + where + " is not finite");
    }
    return p;
}

// Reads the attributes and writes none, so a failure halfway leaves the object as it was and the
// cycle can be run again.
nb::dict run(nb::handle self) {
    // 1. the design point
    nb::object inp = py::attr(self, "_input");
    // _input is an ordinary attribute that may have been replaced since construction, so its kind
    // is checked again before the fields are read.
    py::check_record(inp, "design_input", kInputType, false);
    const double t_op = field_temperature(inp, "operating_temperature");
    const double mass = stored(self, "_m"), cp = stored(self, "_cp"), warmup = stored(self, "_warmup_hours");
    const double step = stored(self, "_step_hours"), t0 = stored(self, "_t_init");
    const double soak = stored(self, "_soak_hours"), cooldown = stored(self, "_cooldown_hours");
    // Equal temperatures pass: the rise is then zero, and so are the heating power and the product
    // heat.
    if (t0 > t_op)
        py::raise_value("t_init = " + py::repr(t0) + " > operating_temperature = " + py::repr(t_op) +
                        ": the warm-up heats the batch to the operating temperature");

    // 2. the steps
    if (step == 0.0)
        py::raise_zero_divisor("float division by zero: step_hours = " + py::repr(step) +
                               " (the warm-up is cut into warmup_hours / step_hours steps)");
    const double ratio = warmup / step;
    // NaN needs its own test because it would slip through the comparison below, which is false
    // for NaN, and reach the rounding to a whole count.
    if (std::isnan(ratio))
        py::raise_value("step_hours = " + py::repr(step) + ": the step count warmup_hours / step_hours is not a number");
    // The first comparison catches huge and infinite ratios before step_count has to turn them
    // into an integer. The second applies the exact limit after rounding: 100000.5 rounds to the
    // even 100000 and passes, 100000.6 becomes 100001 and is refused.
    if (ratio > ft::kMaxSteps + 1.0 || ft::step_count(ratio) > ft::kMaxSteps)
        py::raise_value("warm-up steps warmup_hours / step_hours = " + py::repr(ratio) + " > 100000 (step_hours = " +
                        py::repr(step) + " h, warmup_hours = " + py::repr(warmup) + " h)");
    // The count is at least 1, which the division below and fuel.front() further down rely on. A 1
    // h warm-up with a 4 h step has the ratio 0.25 and still gets one step.
    const long long n = ft::step_count(ratio);
    // The step is recomputed from the rounded count so that the steps fill the warm-up exactly.
    // For 1 h and a requested 0.3 h, the ratio 3.33 gives 3 steps of 0.333 h.
    const double dt = warmup / static_cast<double>(n);

    // 3. the power that heats the batch, kW
    const double p_w = ft::heating_power_kw(mass, cp, t0, t_op, warmup);
    // Finite inputs can still overflow when multiplied. Caught here, the error names the batch
    // figures; later it would appear as a bad useful_kw in balance_at.
    if (!std::isfinite(p_w))
        py::raise_value("batch heating power = " + py::repr(p_w) +
                        " kW is not finite (batch_load_kg x load_cp_kj_kgk x temperature rise / warmup_hours)");

    // 4-5. one quasi-steady budget per step
    nb::object balance_at_fn = py::attr(self, "_balance_at");
    // The batch takes up heat at the same rate throughout, so one Python float serves all steps.
    nb::object power = nb::float_(p_w);
    std::vector<double> temperatures, fuel;
    double wall = 0.0, flue = 0.0, other = 0.0;
    for (long long i = 0; i < n; ++i) {
        // Up to 100000 budgets may run, so a keyboard interrupt is looked for before each one.
        velanor::check_interrupt();
        // Step i runs from point i to point i + 1 of n. With equal rises from 20 to 920 °C in four
        // steps, the first ends at 245 °C and its budget is taken at 132.5 °C.
        const double t_end = ft::step_temperature(t0, t_op, i + 1, n);
        const double t_start = ft::step_temperature(t0, t_op, i, n);
        const double t_mid = (t_start + t_end) / 2.0;
        const Parts b = parts_of(balance_at_fn(nb::float_(t_mid), power), "of a warm-up step");
        // The series records the step's end temperature, whereas the fuel stored beside it was
        // found at the mean temperature.
        temperatures.push_back(t_end);
        fuel.push_back(b.fuel);
        wall += b.wall * dt;
        flue += b.flue * dt;
        other += b.other * dt;
    }

    // 6-7. warm-up fuel and the heat stored in the batch, kWh
    double fuel_sum = 0.0;
    for (double f : fuel) fuel_sum += f;
    const double e_w = fuel_sum * dt;
    // For 1000 kg, 0.5 kJ/(kg·K) and a rise of 900 K this is 450000 / 3600 = 125 kWh. Over a 2 h
    // warm-up that matches a heating power of 62.5 kW.
    const double q_p = ft::product_heat_kwh(mass, cp, t0, t_op);

    // 8. the soak at the steady rate of the design point
    const double useful = finite(py::to_float(py::attr(inp, "useful_heat_load"), "useful_heat_load"),
                                 "useful_heat_load");
    // This budget runs even when the soak is 0 h, because its fuel rate is reported as well. An
    // error at the design point therefore stops a cycle without a soak too.
    const double f_s = parts_of(balance_at_fn(nb::float_(t_op), nb::float_(useful)), "of the design point").fuel;
    const double e_s = f_s * soak;
    const double total = e_w + e_s;
    const std::pair<const char*, double> energies[] = {
        {"warmup_fuel_kwh", e_w}, {"soak_fuel_kwh", e_s}, {"total_batch_fuel_kwh", total}};
    // The parts come before the total, so the total is named only when both parts are finite and
    // their sum is not.
    for (const auto& [name, v] : energies)
        if (!std::isfinite(v))
            py::raise_value(std::string(name) + " = " + py::repr(v) + " is not finite (soak_hours = " + py::repr(soak) +
                            " h, warmup_hours = " + py::repr(warmup) + " h)");

    // 9. closure of the warm-up
    const double losses = wall + flue + other;
    // Covers the warm-up only. Fuel of 200 kWh against 125 kWh in the product and 70 kWh of losses
    // leaves 5 / 200 = 0.025.
    const double residual = ft::closure_residual(e_w, q_p, losses);

    // 10. the result
    double peak = fuel.front();
    // The peak is taken over the warm-up steps; a higher steady rate during the soak does not
    // raise it.
    for (double f : fuel) peak = velanor::py_max(peak, f);
    nb::dict balance;
    balance["fuel_kwh"] = e_w;
    balance["product_heat_kwh"] = q_p;
    balance["wall_loss_kwh"] = wall;
    balance["flue_loss_kwh"] = flue;
    balance["other_loss_kwh"] = other;
    balance["closure_residual"] = residual;
    nb::dict out;
    out["phase"] = "transient";
    out["warmup_hours"] = warmup;
    out["soak_hours"] = soak;
    out["cooldown_hours"] = cooldown;
    out["warmup_fuel_kwh"] = e_w;
    out["soak_fuel_kwh"] = e_s;
    out["total_batch_fuel_kwh"] = total;
    out["steady_fuel_kw"] = f_s;
    out["peak_fuel_kw"] = peak;
    out["product_heat_kwh"] = q_p;
    // The whole product heat is reported, whatever the value of cooldown_hours.
    out["cooldown_recoverable_kwh"] = q_p;
    // Both lists have one entry per step in the same order, so they can be paired by index.
    out["temperature_series"] = py::float_list(temperatures);
    out["fuel_series"] = py::float_list(fuel);
    out["warmup_energy_balance"] = balance;
    return out;
}

nb::object run_transient_cycle(nb::handle design_input, nb::handle batch_load_kg, nb::handle load_cp_kj_kgk,
                               nb::handle warmup_hours, nb::kwargs kwargs) {
    nb::dict kw;
    kw["batch_load_kg"] = batch_load_kg;
    kw["load_cp_kj_kgk"] = load_cp_kj_kgk;
    kw["warmup_hours"] = warmup_hours;
    // Python binds the three named arguments before it fills kwargs, so this loop cannot overwrite
    // them. Other names go on to the class, which accepts or refuses them.
    for (auto [key, value] : kwargs) kw[key] = value;
    nb::object cls = py::module_global("FurnaceTransientCycle");
    // The keywords are known only at run time, hence the direct call with a dict. The temporary
    // tuple lives until the end of the full expression, so its pointer holds during the call.
    nb::object cycle = py::checked(PyObject_Call(cls.ptr(), nb::make_tuple(design_input).ptr(), kw.ptr()));
    return py::attr(cycle, "run")();
}

// The defaults stand in this signature and not in cycle_init, so a default is changed here. The
// star makes everything after design_input keyword-only, which keeps the many plain numbers from
// being swapped.
const char* const kInitSig =
    "def __init__(self, design_input: velanor.suites.thermal.furnace.models.FurnaceDesignInput, *, "
    "batch_load_kg: float, load_cp_kj_kgk: float, warmup_hours: float, step_hours: float = 0.25, "
    "t_init: float = 20.0, soak_hours: float | None = None, cooldown_hours: float = 2.0) -> None";

}  // namespace

VELANOR_NATIVE_MODULE(transient, m) {
    py::init_module(m);
    m.doc() =
        "Warm-up and soak cycle of a batch furnace: the fuel of one batch (kWh) heated from t_init to the\n"
        "operating temperature (°C) in a stepped warm-up of quasi-steady heat budgets, then held for a\n"
        "soak at the steady fuel rate of the design point (kW), with the energy closure of the warm-up.";
    m.attr("__all__") = nb::make_tuple("FurnaceTransientCycle", "run_transient_cycle");
    // The import happens while this module loads, so the budget module must be importable by then.
    // balance_at finds the class under exactly this name.
    m.attr("FurnaceBudget") = py::import_attr(kBudgetModule, "FurnaceBudget");
    m.attr("FurnaceDesignInput") = py::import_attr(kModelsModule, "FurnaceDesignInput");

    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "FurnaceTransientCycle",
        kInitSig,
        &cycle_init,
        "One batch of the furnace design_input (kept as _input, never changed):\n"
        "  batch_load_kg   batch mass, kg (finite, > 0)\n"
        "  load_cp_kj_kgk  specific heat of the batch, kJ/(kg·K) (finite, > 0)\n"
        "  warmup_hours    warm-up duration, h (finite, > 0)\n"
        "  step_hours      requested warm-up step, h (the step count is warmup_hours / step_hours\n"
        "                  rounded half to even, at least 1 and at most 100000; 0 is a\n"
        "                  ZeroDivisionError in run())\n"
        "  t_init          initial batch temperature, °C (above absolute zero)\n"
        "  soak_hours      soak duration, h (finite, >= 0; None: as long as the warm-up, 0: no soak)\n"
        "  cooldown_hours  cool-down duration, h (finite, >= 0; reported only)\n"
        "ValueError for the first value out of range, in this order: \"batch_load_kg = <v> <= 0: set\n"
        "the batch mass\", \"load_cp_kj_kgk = <v> <= 0\", \"warmup_hours = <v> <= 0\", then t_init,\n"
        "soak_hours and cooldown_hours; TypeError for an argument that is not a real number.");
    ns["run"] = py::declared_method(
        "FurnaceTransientCycle",
        "def run(self) -> dict[str, typing.Any]",
        &run,
        "The batch cycle, a new map (energies kWh, powers kW, temperatures °C, durations h):\n"
        "  'phase' ('transient'), 'warmup_hours', 'soak_hours', 'cooldown_hours'\n"
        "  'warmup_fuel_kwh'           fuel of the warm-up steps, sum of fuel_series x step\n"
        "  'soak_fuel_kwh'             steady_fuel_kw x soak_hours\n"
        "  'total_batch_fuel_kwh'      warm-up plus soak\n"
        "  'steady_fuel_kw'            fuel input of the budget at the design point\n"
        "  'peak_fuel_kw'              largest fuel input of the warm-up steps\n"
        "  'product_heat_kwh'          sensible heat taken up by the batch, m cp (T_op - t_init) / 3600\n"
        "  'cooldown_recoverable_kwh'  the same heat, recoverable during the cool-down\n"
        "  'temperature_series'        step-end temperatures, one per step, the last at T_op\n"
        "  'fuel_series'               fuel input of each step, kW\n"
        "  'warmup_energy_balance'     {'fuel_kwh', 'product_heat_kwh', 'wall_loss_kwh', 'flue_loss_kwh',\n"
        "                              'other_loss_kwh' (kWh), 'closure_residual' (|fuel - (product +\n"
        "                              losses)| / fuel, a fraction)}\n"
        "Each warm-up step is the heat budget (_balance_at) at the step's mean temperature with the\n"
        "batch heating power m cp (T_op - t_init) / (warmup_hours x 3600) as useful load.  ValueError\n"
        "for t_init above the operating temperature and for more than 100000 steps; errors and\n"
        "warnings of the budget pass unchanged.");
    // run() fetches the method from the object by this name, so the two must be renamed together.
    ns["_balance_at"] = py::declared_method(
        "FurnaceTransientCycle",
        "def _balance_at(self, t_furnace: float, useful_kw: float) -> dict[str, typing.Any]",
        &balance_at,
        "The run map of FurnaceBudget on a copy of the input at furnace temperature t_furnace (°C) and\n"
        "useful load useful_kw (kW), with the flue gas at ambient + (T_ref - ambient) x (t_furnace -\n"
        "ambient) / (operating_temperature - ambient) (T_ref: the input's flue_gas_temp, else 0.7 x\n"
        "operating_temperature; T_ref itself when the furnace is not above ambient), at least ambient +\n"
        "1 °C.");
    // ns is filled before the class is made from it. run_transient_cycle looks the class up under
    // the name given here.
    py::make_class(m, "FurnaceTransientCycle", ns,
                   "Warm-up and soak of one batch of a furnace design: run() recomputes the cycle on each call.");

    // Options left out of kwargs are not filled in here, so they take the defaults of the class,
    // such as a step of 0.25 h.
    py::def(m,
            "def run_transient_cycle(design_input: velanor.suites.thermal.furnace.models.FurnaceDesignInput, "
            "*, batch_load_kg: float, load_cp_kj_kgk: float, warmup_hours: float, **kwargs) "
            "-> dict[str, typing.Any]",
            &run_transient_cycle,
            "FurnaceTransientCycle(design_input, batch_load_kg=..., load_cp_kj_kgk=..., warmup_hours=...,\n"
            "**kwargs).run(): the fuel of one batch (kWh) through the warm-up and the soak.  kwargs may be\n"
            "step_hours (h), t_init (°C), soak_hours (h) and cooldown_hours (h); batch mass in kg,\n"
            "specific heat in kJ/(kg·K), warm-up in h.");
}
