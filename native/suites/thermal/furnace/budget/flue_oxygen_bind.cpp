// The Python face of the flue-oxygen operations: flue_o2_dry_pct,
// excess_air_for_flue_o2 and o2_trim_assessment (module-level, outside
// __all__).
//
// The inversion imports flue_gas_composition from velanor.core.combustion_model
// at each call (a caller may put another in its place there) and finds the
// excess-air ratio in [1, 3] by Brent's method (velanor/roots.hpp, SciPy's
// brentq step for step) with xtol 1e-8.  An invalid-value error met while
// solving (the target not bracketed, a flue map without dry species, a
// refusal of the composition function) is reported as one ValueError naming
// the target, with the error met as its cause.  The trim runs the budget
// (run_budget, read from the module's namespace at each call) before and
// after on a copy of the design input with the new ratio.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "checks.hpp"
#include "flue_oxygen.hpp"
#include "module.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"
#include "velanor/roots.hpp"

namespace velanor::furnace_budget {

namespace {

const char* const kCompositionModule = "velanor.core.combustion_model";

// The bracket of the excess-air ratio and the solver's absolute tolerance.
constexpr double kAlphaLow = 1.0, kAlphaHigh = 3.0, kAlphaXtol = 1e-8;

// Operating hours beyond a leap year cannot be meant.
constexpr double kHoursPerLeapYear = 8784.0;

// The amount of one species in a flue map: 0.0 when the key is missing,
// float(value) otherwise (its own conversion error), finite and >= 0.
double flue_amount(nb::dict flue, const char* species) {
    nb::str key(species);
    if (!flue.contains(key)) return 0.0;
    const double v = py::float_of(flue[key], std::string("flue_composition['") + species + "']");
    // Every comparison with NaN is false, so the sign test alone would let NaN through; isfinite
    // stops it, and both infinities.
    if (!std::isfinite(v) || v < 0.0)
        py::raise_value(std::string("flue_composition['") + species + "'] = " + py::repr(v) +
                        " is not a finite number >= 0");
    return v;
}

// Serves as the Python function, as the inner part of the solver's residual and as the source of
// the trim's 'before' reading. A ValueError raised here is wrapped by unsolvable only in the
// second case.
double flue_o2_dry_pct(nb::handle flue_composition) {
    require_dict(flue_composition, "flue_composition");
    nb::dict flue = nb::borrow<nb::dict>(flue_composition);
    const double co2 = flue_amount(flue, "CO2");
    const double n2 = flue_amount(flue, "N2");
    const double o2 = flue_amount(flue, "O2");
    // The amounts are finite and non-negative by now, so only an all-zero sample fails here; it
    // would otherwise divide 0 by 0. A sum that overflows to infinity passes, and dry_o2_pct then
    // takes its scaled branch.
    if (!(co2 + n2 + o2 > 0.0)) py::raise_value("flue composition has no dry-gas species");
    return dry_o2_pct(co2, n2, o2);
}

// Being noreturn, it lets the catch block and the switch cases below end without a return or
// break. The range in the text is written out by hand and has to follow kAlphaLow and kAlphaHigh
// if they change.
[[noreturn]] void unsolvable(double target, nb::handle cause) {
    py::raise_from(PyExc_ValueError,
               nb::str(("cannot solve excess air for O2 = " + py::repr(target) +
                        " vol% (alpha range [1, 3]): check fuel composition")
                           .c_str()),
               cause);
}

// Evaluates the composition function at trial ratios until the dry reading meets the target. That
// function is imported before the target's range is tested, so a failing import is reported ahead
// of an out-of-range target.
double excess_air_for_flue_o2(nb::handle fuel_composition, nb::handle target_o2_dry_pct) {
    require_dict(fuel_composition, "fuel_composition");
    const double t = py::to_float(target_o2_dry_pct, "target_o2_dry_pct");
    nb::object composition = py::import_attr(kCompositionModule, "flue_gas_composition");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well; 0 and 21 themselves are also refused.
    if (!(t > 0.0 && t < 21.0)) py::raise_value("target O2 = " + py::repr(t) + " outside (0, 21) vol%");

    // Reading minus target: for a target of 3, a reading of 0 gives -3 and a reading of 10 gives
    // 7, the change of sign that the bracket needs.
    auto residual = [&](double alpha) -> double {
        velanor::check_interrupt();
        return flue_o2_dry_pct(composition(fuel_composition, nb::float_(alpha))) - t;
    };
    roots::BrentOptions options;
    options.xtol = kAlphaXtol;
    roots::BrentResult r;
    try {
        r = roots::brentq(residual, kAlphaLow, kAlphaHigh, options);
    } catch (nb::python_error& e) {
        // Subclasses of ValueError match too. Anything else, such as the TypeError for a
        // composition that is not a dict, goes on unchanged so that it is not mistaken for an
        // unreachable target.
        if (!e.matches(PyExc_ValueError)) throw;
        unsolvable(t, e.value());
    }
    // The solver reports these failures by status, so the two cases after Converged build the
    // ValueError that serves as the cause. The caller then sees one error shape whether the solver
    // or the composition function failed.
    switch (r.status) {
        case roots::BrentStatus::Converged:
            return r.root;
        case roots::BrentStatus::SignError:
            unsolvable(t, nb::borrow(PyExc_ValueError)("f(a) and f(b) must have different signs"));
        case roots::BrentStatus::NanValue:
            unsolvable(t, nb::borrow(PyExc_ValueError)(nb::str(
                              ("The function value at x=" + py::repr(r.nan_at) + " is NaN; solver cannot continue.")
                                  .c_str())));
        // Running out of iterations is a RuntimeError, since it does not show that the target lies
        // out of reach.
        default:
            py::raise_runtime("Failed to converge after " + std::to_string(r.iterations) + " iterations.");
    }
}

double number(nb::handle value) { return py::float_of(value); }

// Works from target to new ratio to the two budgets and reads hours and price last, so a bad price
// is reported only after both budgets have run.
nb::dict o2_trim_assessment(nb::handle design_input, nb::handle target_o2_dry_pct) {
    const double t = py::to_float(target_o2_dry_pct, "target_o2_dry_pct");
    py::check_record(design_input, "design_input", kInputType, false);

    // the fuel as a new map of floats, in the input's order
    nb::dict fuel;
    for (auto [key, value] : py::float_map(py::attr(design_input, "fuel_composition"), "fuel_composition"))
        fuel[key] = value;

    const double alpha_new = excess_air_for_flue_o2(fuel, nb::float_(t));
    // The finite check matters for the comparison that follows: a NaN ratio would make it false
    // and slip through as a valid trim.
    const double alpha_cur = finite(py::to_float(py::attr(design_input, "excess_air_ratio"), "excess_air_ratio"),
                                    "excess_air_ratio");
    // Equality is refused too, as it would save nothing. The message rounds to three decimals, so
    // 1.2004 against 1.2001 reads as 1.200 >= 1.200.
    if (alpha_new >= alpha_cur)
        py::raise_value("target O2 " + py::format(t, ".1f") + " vol% implies alpha " + py::format(alpha_new, ".3f") +
                        " >= current " + py::format(alpha_cur, ".3f") + ": trim only reduces excess air");

    // Fetched once and used for both runs, so the two budgets come from the same function even if
    // the global is replaced in between.
    nb::object run_budget = py::module_global("run_budget");
    nb::object base = run_budget(design_input);
    nb::dict update;
    update["excess_air_ratio"] = alpha_new;
    // Only the ratio differs between the runs. The rule for the flue-gas temperature stays as it
    // was, so the saving reflects the changed combustion and not a cooler flue.
    nb::object trim = run_budget(py::attr(design_input, "model_copy")(nb::arg("update") = update));

    const nb::str budget_key("budget"), fuel_key("fuel_input"), eff_key("thermal_efficiency");
    const double q_base = number(py::get_item(py::get_item(base, budget_key), fuel_key));
    const double q_trim = number(py::get_item(py::get_item(trim, budget_key), fuel_key));
    const double eta_base = number(py::get_item(base, eff_key));
    const double eta_trim = number(py::get_item(trim, eff_key));
    const double hours = non_negative(
        py::to_float(py::attr(design_input, "annual_operating_hours"), "annual_operating_hours"),
        "annual_operating_hours");
    if (hours > kHoursPerLeapYear)
        py::raise_value("annual_operating_hours = " + py::repr(hours) + " > 8784 (the hours of a leap year)");
    const double price = non_negative(py::to_float(py::attr(design_input, "fuel_price"), "fuel_price"), "fuel_price");
    // With 1000 kW before, 950 kW after, 8000 hours and a price of 0.3 this gives 50 kW, 5 %,
    // 400000 kWh and 120000 yuan a year.
    const TrimSaving s = trim_saving(q_base, q_trim, hours, price);
    // One test covers the whole chain, because an infinite or NaN energy stays non-finite when
    // multiplied by the price, even by 0, where infinity x 0 is NaN.
    if (!std::isfinite(s.annual_yuan))
        py::raise_value("annual_saving_yuan = " + py::repr(s.annual_yuan) + " is not finite (fuel_price = " +
                        py::repr(price) + ")");

    nb::dict out;
    out["o2_before_dry_pct"] =
        flue_o2_dry_pct(py::get_item(py::get_item(base, nb::str("combustion")), nb::str("flue_gas_composition")));
    // The requested target is reported, not a reading recomputed at alpha_new, so the two can
    // differ by what the solver's tolerance leaves.
    out["o2_after_dry_pct"] = t;
    out["alpha_before"] = alpha_cur;
    out["alpha_after"] = alpha_new;
    out["efficiency_before_pct"] = eta_base;
    out["efficiency_after_pct"] = eta_trim;
    // A difference in percentage points: 50 % to 52 % gives 2, not 4.
    out["efficiency_gain_pct"] = eta_trim - eta_base;
    out["fuel_input_before_kw"] = q_base;
    out["fuel_input_after_kw"] = q_trim;
    out["fuel_saving_kw"] = s.saving_kw;
    out["fuel_saving_pct"] = s.saving_pct;
    out["annual_saving_kwh"] = s.annual_kwh;
    out["annual_saving_yuan"] = s.annual_yuan;
    return out;
}

}  // namespace

void register_flue_oxygen(nb::module_& m) {
    py::def(m,
            "def flue_o2_dry_pct(flue_composition: dict[str, float]) -> float",
            &flue_o2_dry_pct,
            "Oxygen of the dry flue gas, vol% (what an O2 analyser reads): O2 / (CO2 + N2 + O2) x 100.\n\n"
            "flue_composition is a dict of species to amount, in any one unit (mole or volume fractions,\n"
            "percentages); only 'CO2', 'N2' and 'O2' are read, a missing one counting 0.0, so water vapour\n"
            "and other species are left out.  The amounts are float()-converted and must be finite and\n"
            ">= 0 (ValueError naming the species); ValueError 'flue composition has no dry-gas species'\n"
            "when the three sum to 0.  Anything but a dict is a TypeError.");
    py::def(m,
            "def excess_air_for_flue_o2(fuel_composition: dict[str, float], target_o2_dry_pct: float) "
            "-> float",
            &excess_air_for_flue_o2,
            "Excess-air ratio alpha (actual over stoichiometric air, in [1, 3]) at which the dry flue O2\n"
            "equals target_o2_dry_pct (vol%, dry basis).\n\n"
            "The root of flue_o2_dry_pct(flue_gas_composition(fuel_composition, alpha)) - target by Brent's\n"
            "method on [1, 3] with an absolute tolerance of 1e-8; flue_gas_composition is that of\n"
            "velanor.core.combustion_model, imported at each call.  fuel_composition is a dict of element\n"
            "mass fractions (kg/kg: 'C', 'H', 'O', 'N', 'S', 'ash', 'moisture'), passed on unread.\n"
            "ValueError 'target O2 = <t> outside (0, 21) vol%' unless 0 < target < 21; ValueError\n"
            "'cannot solve excess air for O2 = <t> vol% (alpha range [1, 3]): check fuel composition',\n"
            "with the error met as its cause, when the target is not reached within [1, 3] or the\n"
            "composition is refused.  Anything but a dict is a TypeError.");
    py::def(m,
            (std::string("def o2_trim_assessment(design_input: ") + kInputType +
            ", target_o2_dry_pct: float) -> dict[str, float]")
            .c_str(),
            &o2_trim_assessment,
            "O2 trim: lowering the excess air of the design to the ratio that gives target_o2_dry_pct\n"
            "(vol%, dry), with the heat budget before and after.  A new map of floats:\n"
            "  'o2_before_dry_pct'      dry flue O2 of the design as it is, vol%\n"
            "  'o2_after_dry_pct'       the target, vol%\n"
            "  'alpha_before', 'alpha_after'  excess-air ratios\n"
            "  'efficiency_before_pct', 'efficiency_after_pct', 'efficiency_gain_pct'  thermal efficiency, %\n"
            "  'fuel_input_before_kw', 'fuel_input_after_kw'  fuel input, kW\n"
            "  'fuel_saving_kw'         before - after, kW\n"
            "  'fuel_saving_pct'        of the fuel input before, % (0.0 when that is 0)\n"
            "  'annual_saving_kwh'      saving x annual_operating_hours, kWh per year\n"
            "  'annual_saving_yuan'     that x fuel_price (yuan per kWh), yuan per year\n"
            "The ratio comes from excess_air_for_flue_o2 (its errors pass); ValueError 'target O2 <t> vol%\n"
            "implies alpha <new> >= current <alpha>: trim only reduces excess air' when it is not below the\n"
            "design's.  The budget runs on the input and on a copy (model_copy) with the new ratio; the\n"
            "input is not changed.  annual_operating_hours must lie within 0 to 8784 (a leap year) and\n"
            "fuel_price be finite and >= 0, with an annual saving inside the float range (ValueError).");
}

}  // namespace velanor::furnace_budget
