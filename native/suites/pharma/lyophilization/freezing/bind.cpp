// velanor.suites.pharma.lyophilization.freezing: the colligative freezing
// point of a formulation and the sampled product history of a FreezeRecipe.
//
// The recipe is read through its attributes on every call and never changed;
// the history is built in freezing.cpp.  Molar masses are in g/mol (sucrose,
// 342.3 g/mol, by default), so a 5 % sucrose fill freezes near -0.29 °C.
#include <nanobind/nanobind.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>

#include "freezing.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace fz = velanor::freezing;

namespace {

constexpr double kMinutes = 60.0;  // s per min, and (°C/min) / (°C/s)
constexpr double kDefaultSolids = 0.05;
constexpr double kDefaultEutectic = -21.0;

const char* const kRateMessage = "FreezeRecipe requires cool_rate_C_per_min > 0.";

// Set once, when the module is initialised, as a released (owned) reference that is never dropped
// here, so the class outlives every call. freeze_trajectory borrows it to build its result and
// does not change the count itself.
PyObject* g_trajectory = nullptr;  // FreezeTrajectory

// ------------------------------------------------------------------ checks

double freeze_point_checked(double x, double molar_mass) {
    // Both tests are written as a negated "in range" so that NaN, for which every comparison is
    // false, is refused too. The upper bound is exclusive because the molality divides by 1 - x.
    // With x = 0.05 and 342.3 g/mol the molality is 0.05 / 0.95 / 0.3423 = 0.154 mol/kg, which
    // times -1.86 gives about -0.29 °C.
    if (!(x > 0.0 && x < 1.0))
        py::raise_value("Solids concentration must be in (0, 1); got " + py::repr(x) + ".");
    if (!(molar_mass > 0.0)) py::raise_value("Molar mass must be > 0 g/mol; got " + py::repr(molar_mass) + ".");
    return fz::freeze_point(x, molar_mass);
}

// The recipe's cooling rate in °C/min, refused when missing or not positive
// (NaN included).
double checked_cool_rate(nb::handle recipe) {
    const std::optional<double> rate =
        py::to_opt_float(py::attr(recipe, "cool_rate_C_per_min"), "cool_rate_C_per_min");
    if (!rate || !(*rate > 0.0)) py::raise_value(kRateMessage);
    return *rate;
}

// Shared by freeze_trajectory and the Python-level _validate_recipe. The checks run in the order
// rate, anneal, nucleation, and the first failure raises. A temperature the recipe leaves as None
// is skipped. A NaN temperature passes the >= comparisons here; freeze_trajectory refuses it later
// through require_finite.
void validate_recipe(nb::handle recipe, double t_f, double t_start) {
    // Called only for its refusal; the rate itself is not needed here. freeze_trajectory has
    // already made this check, but the separate entry relies on it.
    checked_cool_rate(recipe);
    const std::string t_f_text = py::format(t_f, ".2f");
    nb::object anneal = py::attr(recipe, "anneal_temperature_C");
    // Equality is refused as well: at t_f = -0.29 an anneal at -0.29 fails and one at -15 passes.
    // The message prints the recipe's own object, not the converted double.
    if (!anneal.is_none() && py::to_float(anneal, "anneal_temperature_C") >= t_f)
        py::raise_value("Annealing temperature must be below the freezing point (" + t_f_text + " °C); got " +
                        py::str(anneal) + " °C.");
    nb::object nucleation = py::attr(recipe, "nucleation_temperature_C");
    // Without an explicit value there is nothing to compare; freeze_trajectory then derives the
    // nucleation temperature from the freezing point and the supercooling.
    if (nucleation.is_none()) return;
    const double t_nuc = py::to_float(nucleation, "nucleation_temperature_C");
    if (t_nuc >= t_f)
        py::raise_value("Nucleation temperature must be below the freezing point (" + t_f_text + " °C); got " +
                        py::str(nucleation) + " °C.");
    // A separate condition from the one above, since the product may start below its freezing
    // point: with t_f = -0.29 and t_start = -5, a nucleation at -3 passes the first test and fails
    // this one.
    if (t_nuc >= t_start)
        py::raise_value("Nucleation temperature must be below the initial product temperature (" +
                        py::format(t_start, ".2f") + " °C); got " + py::str(nucleation) + " °C.");
}

// A temperature or rate that steps the history: NaN or an infinity would give
// a history of NaN, or one that jumps to its target in one step.
void require_finite(double v, const char* name, const char* unit) {
    if (!std::isfinite(v)) py::raise_value(std::string(name) + " must be finite; got " + py::repr(v) + " " + unit + ".");
}

// int(minutes * 60.0 / dt) as Python computes it (truncated toward zero),
// clamped to the range of a 64-bit count: a hold never outlasts the horizon
// anyway.  A hold of NaN or infinite minutes is refused naming the recipe's
// field (int() itself would refuse it with a ValueError or OverflowError
// naming nothing).
long long hold_steps(double minutes, double dt, const char* field) {
    if (!std::isfinite(minutes))
        py::raise_value(std::string("recipe.") + field + " must be finite; got " + py::repr(minutes) + " min.");
    // dt must already be known to be positive, which freeze_trajectory checks first. A hold of 1
    // min at dt = 7 s gives 60 / 7 = 8.57, so 8 steps. Going through a Python integer keeps a huge
    // quotient exact, where a direct cast of an out-of-range double to long long would be
    // undefined.
    nb::object n = py::int_of(nb::float_(minutes * kMinutes / dt));
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    // -1 is both the error return and a possible count (-1 min at dt = 60 s), so only a pending
    // exception tells them apart. Overflow is reported through the flag without an exception and
    // is handled below.
    if (count == -1 && overflow == 0 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return 0;
    return count;
}

// ------------------------------------------------------------------ entries

double freeze_point_from_solids(nb::handle x, nb::handle molar_mass) {
    return freeze_point_checked(py::to_float(x, "solids_concentration"), py::to_float(molar_mass, "molar_mass"));
}

// Lets Python run the recipe checks alone, against a given freezing point and start temperature,
// without building a history.
void validate_recipe_entry(nb::handle recipe, nb::handle t_f, nb::handle t_start) {
    validate_recipe(recipe, py::to_float(t_f, "t_f"), py::to_float(t_start, "t_start"));
}

// Fills a Plan from the arguments and the recipe, runs it, and wraps the result in a
// FreezeTrajectory. The order matters: the step is checked before anything divides by it, the
// freezing point is settled before the recipe is validated against it, and the nucleation and
// anneal temperatures are set before the default final temperature is taken from them.
nb::object freeze_trajectory(nb::handle recipe, nb::handle T_start_h, nb::handle t_end_h, nb::handle dt_h,
                             nb::handle solids_h, nb::handle eutectic_h, nb::handle molar_mass_h) {
    fz::Plan p;
    p.T_start = py::to_float(T_start_h, "T_start");
    p.t_end = py::to_float(t_end_h, "t_end");
    p.dt = py::to_float(dt_h, "dt");
    const double solids = py::to_float(solids_h, "solids_concentration");
    p.eutectic = py::to_float(eutectic_h, "eutectic_temperature_C");
    const double molar_mass = py::to_float(molar_mass_h, "molar_mass");

    const double cool_rate = checked_cool_rate(recipe);
    if (!(p.dt > 0.0)) py::raise_value("Time step must be > 0 s; got " + py::repr(p.dt) + ".");
    if (!(p.t_end > 0.0)) py::raise_value("Trajectory horizon must be > 0 s; got " + py::repr(p.t_end) + ".");
    // An infinite horizon passes the test above but is caught here, and the negated form also
    // refuses a NaN quotient such as infinity over infinity. Two days at dt = 1 s are 172,800
    // steps and pass; at dt = 0.001 s they are 172.8 million, over the limit of 1e8.
    if (!(p.t_end / p.dt <= fz::kMaxSteps))
        py::raise_value("Trajectory horizon must span at most " + py::format(fz::kMaxSteps, ".0f") +
                        " time steps (t_end / dt); got t_end=" + py::repr(p.t_end) + " s, dt=" + py::repr(p.dt) +
                        " s.");

    nb::object freeze_point = py::attr(recipe, "freeze_point_C");
    // The recipe's own freezing point wins. solids and molar_mass are range-checked only when the
    // point has to be computed from them.
    p.t_f = freeze_point.is_none() ? freeze_point_checked(solids, molar_mass)
                                   : py::to_float(freeze_point, "freeze_point_C");
    validate_recipe(recipe, p.t_f, p.T_start);

    nb::object nucleation = py::attr(recipe, "nucleation_temperature_C");
    // The supercooling is read only when no nucleation temperature is given: a freezing point of
    // -0.29 °C with a supercooling of 10 nucleates at -10.29 °C.
    p.t_nuc = nucleation.is_none()
                  ? p.t_f - py::to_float(py::attr(recipe, "supercooling_delta_C"), "supercooling_delta_C")
                  : py::to_float(nucleation, "nucleation_temperature_C");
    // The plan works in seconds, like dt, so 0.5 °C/min becomes about 0.0083 °C/s.
    p.cool_rate = cool_rate / kMinutes;
    // Kept in °C/min beside the converted value so that the finiteness message below quotes the
    // number in the recipe's unit.
    const double anneal_rate = py::to_float(py::attr(recipe, "anneal_rate_C_per_min"), "anneal_rate_C_per_min");
    p.anneal_rate = anneal_rate / kMinutes;

    nb::object anneal = py::attr(recipe, "anneal_temperature_C");
    p.anneal_t = py::to_opt_float(anneal, "anneal_temperature_C");
    const std::optional<double> final_t =
        py::to_opt_float(py::attr(recipe, "final_temperature_C"), "final_temperature_C");
    // Needs t_nuc and anneal_t already set. With a eutectic of -21, nucleation at -10.29 and an
    // anneal at -15 the default is -26 °C, the eutectic less 5.
    p.final_t = final_t ? *final_t : fz::default_final_temperature(p.eutectic, p.t_nuc, p.anneal_t);
    if (p.anneal_t)
        p.anneal_steps =
            hold_steps(py::to_float(py::attr(recipe, "anneal_hold_min"), "anneal_hold_min"), p.dt, "anneal_hold_min");
    p.hold_steps = hold_steps(py::to_float(py::attr(recipe, "hold_min"), "hold_min"), p.dt, "hold_min");
    // Passed through to the metadata unchanged; it does not enter the plan.
    nb::object method = py::attr(recipe, "nucleation_method");

    // Done once all temperatures are settled, so derived values are covered too: a NaN
    // supercooling shows up here as a nucleation temperature that is not finite.
    require_finite(p.T_start, "Initial product temperature T_start", "°C");
    require_finite(p.eutectic, "eutectic_temperature_C", "°C");
    require_finite(p.t_f, "Freezing point", "°C");
    require_finite(p.t_nuc, "Nucleation temperature", "°C");
    // Without an anneal its rate has no effect, so it is not judged.
    if (p.anneal_t) {
        require_finite(*p.anneal_t, "Annealing temperature", "°C");
        require_finite(anneal_rate, "anneal_rate_C_per_min", "°C/min");
    }
    require_finite(p.final_t, "Final temperature", "°C");
    // temperatures in kelvin, after the trajectory's own checks (the recipe's
    // own fields are held to the same bounds by the recipe record)
    velanor::plausible::check("dryer_temperature_c", "T_start", p.T_start);
    velanor::plausible::check("frozen_product_temperature_c", "eutectic_temperature_C", p.eutectic);

    fz::Trajectory tr = fz::run(p);

    nb::list phases;
    for (const fz::Phase& ph : tr.phases) phases.append(nb::make_tuple(ph.name, ph.start, ph.end));
    nb::dict metadata;
    // A value given by the recipe is echoed as the very object read, so an int stays an int; a
    // derived one is stored as a float. The final temperature is a float in both cases.
    metadata["freeze_point_C"] = freeze_point.is_none() ? nb::object(nb::float_(p.t_f)) : freeze_point;
    metadata["nucleation_temperature_C"] = nucleation.is_none() ? nb::object(nb::float_(p.t_nuc)) : nucleation;
    metadata["nucleation_method"] = method;
    metadata["final_temperature_C"] = nb::float_(p.final_t);
    metadata["anneal_temperature_C"] = anneal;
    // The arguments are positional and must keep the field order of the record declared in the
    // module body. The three series are moved out, so tr's arrays must not be read after this.
    return nb::borrow(g_trajectory)(py::to_array(std::move(tr.t)), py::to_array(std::move(tr.T)),
                                    py::to_array(std::move(tr.frozen_fraction)), nb::float_(tr.nucleation_time),
                                    phases, metadata);
}

}  // namespace

VELANOR_NATIVE_MODULE(freezing, m) {
    py::init_module(m);
    m.doc() = "Freezing point of a formulation and the product history of a freezing recipe.";
    // _KF, _SUCROSE_MOLAR_MASS and _validate_recipe stay importable by name but are left out of a
    // star import.
    m.attr("__all__") = nb::make_tuple("FreezeRecipe", "FreezeTrajectory", "freeze_trajectory",
                                       "freeze_point_from_solids");
    m.attr("_KF") = fz::kKf;
    m.attr("_SUCROSE_MOLAR_MASS") = fz::kSucroseMolarMass;
    // Importing this module therefore imports the schemas module, and fails if that does.
    m.attr("FreezeRecipe") = py::import_attr("velanor.config.pharma_schemas", "FreezeRecipe");

    nb::object list = py::import_attr("builtins", "list");
    nb::object dict = py::import_attr("builtins", "dict");
    // phases and metadata get the list and dict types as factories instead of ready-made
    // instances, so that records need not share one mutable default.
    g_trajectory = py::make_record(m, "FreezeTrajectory",
                                   {py::required("t", "numpy.ndarray"), py::required("T_product", "numpy.ndarray"),
                                    py::required("frozen_fraction", "numpy.ndarray"),
                                    py::required("nucleation_time", "float"),
                                    py::with_factory("phases", list, "list[tuple[str, float, float]]"),
                                    py::with_factory("metadata", dict, "dict[str, typing.Any]")},
                                   nb::dict(),
                                   "Product history of the freezing step.\n\n"
                                   "t: sample times in s (from 0.0, strictly increasing); T_product: product\n"
                                   "temperature in °C; frozen_fraction: equilibrium ice fraction in [0, 1] (0\n"
                                   "before nucleation_time); nucleation_time: end of the cooling to nucleation,\n"
                                   "s; phases: (name, start s, end s) in the order they ran; metadata: the\n"
                                   "freezing point, nucleation, final and anneal temperatures used (°C) and\n"
                                   "the nucleation method.")
                       .release()
                       .ptr();

    // The default is literal text in the signature, so changing the C++ constant for sucrose does
    // not change it.
    py::def(m,
            "def freeze_point_from_solids(solids_concentration: float, molar_mass: float = 342.3) -> float",
            &freeze_point_from_solids,
            "Freezing point in °C of a solution with solids mass fraction solids_concentration\n"
            "in (0, 1) (kg solids per kg solution).\n\n"
            "Colligative law: -1.86 K kg/mol times the molality x / (1 - x) / M (mol per kg\n"
            "of water), with the solute's molar_mass M in g/mol (default: sucrose,\n"
            "342.3 g/mol).");
    py::def(m,
            "def _validate_recipe(recipe: velanor.config.pharma_schemas.FreezeRecipe, t_f: float, t_start: float) -> None",
            &validate_recipe_entry,
            "Refuse a recipe without a positive cooling rate (°C/min), or with an anneal or\n"
            "nucleation temperature at or above the freezing point t_f (°C), or a\n"
            "nucleation temperature at or above the start temperature t_start (°C).");
    // The parameters must stay in the order of the C++ function's handles. Their defaults are
    // again literal text, to be kept in step with those of freeze_point_from_solids.
    py::def(m,
            "def freeze_trajectory(recipe: velanor.config.pharma_schemas.FreezeRecipe, T_start: float, t_end: float, dt: float = 1.0, "
            "solids_concentration: float = 0.05, eutectic_temperature_C: float = -21.0, "
            "molar_mass: float = 342.3) -> FreezeTrajectory",
            &freeze_trajectory,
            "Product history of a FreezeRecipe from T_start (°C) over the horizon t_end (s)\n"
            "in steps of dt (s); t_end / dt may be at most 1e8 steps.\n\n"
            "Cooling at the recipe's rate (°C/min) to the nucleation temperature (the\n"
            "recipe's, or the freezing point minus its supercooling, °C), an optional\n"
            "anneal (ramp at the anneal rate, hold for anneal_hold_min), cooling to the\n"
            "final temperature (the recipe's, or the lowest of eutectic_temperature_C - 5,\n"
            "the nucleation and the anneal temperatures, °C) and the final hold of\n"
            "hold_min; the horizon may cut any phase.  The freezing point is the\n"
            "recipe's, or that of the solids mass fraction solids_concentration of a\n"
            "solute of molar_mass (g/mol).  The ice fraction rises linearly from 0 at the\n"
            "freezing point to 1 at eutectic_temperature_C (°C), from nucleation on.\n"
            "Returns a FreezeTrajectory (times in s, temperatures in °C).");
}
