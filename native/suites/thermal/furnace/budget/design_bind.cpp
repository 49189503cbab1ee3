// The Python face of the design assembly: furnace_design (public) and
// _saving_potential.
//
// furnace_design runs the budget (run_budget, read from the module's
// namespace at each call), lays its combustion and wall figures out as the
// flat fields of a FurnaceDesignResult, adds the saving measures and, when
// the input asks for heat recovery, the map of
// velanor.suites.thermal.furnace.recovery.FurnaceRecovery (imported only
// then, at each call) and its measure.  FurnaceDesignResult is bound in the
// module's namespace at import and read there at each call.
#include <nanobind/nanobind.h>

#include <string>

#include "checks.hpp"
#include "design.hpp"
#include "module.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace velanor::furnace_budget {

namespace {

// Used twice: for the import at registration and for the return type in furnace_design's
// signature.
const char* const kModelsModule = "velanor.suites.thermal.furnace.models";
const char* const kRecoveryModule = "velanor.suites.thermal.furnace.recovery";

nb::object entry(nb::handle map, const char* key) { return py::get_item(map, nb::str(key)); }

// A finite number of the run map, named by its place in it.
double run_value(nb::handle value, const std::string& where) { return finite(py::float_of(value), where); }

// Lays one saving out as the map callers see; saving_pct is a percentage, so 15.0 means 15 %.
nb::dict measure(nb::handle name, const Saving& s) {
    nb::dict d;
    d["measure"] = name;
    d["saving_kw"] = s.kw;
    d["saving_pct"] = s.pct;
    return d;
}

// Heat flows and air figures come from balance, while the ambient temperature and the excess-air
// ratio come from design_input. The two must therefore belong to the same run, or the savings mix
// two designs.
nb::list saving_potential(nb::handle design_input, nb::handle balance) {
    // Checked before the record, so when both arguments are wrong the error names balance.
    require_dict(balance, "balance");
    py::check_record(design_input, "design_input", kInputType, false);
    nb::object budget = entry(balance, "budget");
    const double q_fuel = run_value(entry(budget, "fuel_input"), "balance['budget']['fuel_input']");
    const double q_flue = run_value(entry(budget, "flue_gas"), "balance['budget']['flue_gas']");
    nb::object comb = entry(balance, "combustion");
    const double mdot_fuel = run_value(entry(balance, "mdot_fuel_kg_s"), "balance['mdot_fuel_kg_s']");
    const double air = run_value(entry(comb, "actual_air"), "balance['combustion']['actual_air']");
    const double air_th = run_value(entry(comb, "theoretical_air"), "balance['combustion']['theoretical_air']");
    const double t_amb =
        temperature_c(py::to_float(py::attr(design_input, "ambient_temp"), "ambient_temp"), "ambient_temp");

    // Both constants are looked up at each call, so rebinding them in the module takes effect on
    // the next one. For example, 0.05 kg/s of fuel with 15 kg/kg of air, a specific heat of 1.0
    // and a rise from 20 to 300 °C gives 210 kW. An ambient above the reference temperature gives
    // a negative figure, which reported_saving turns into 0.
    const double s_air = air_preheat_saving(mdot_fuel, air, py::float_of(py::module_global("_CP_AIR")),
                                            py::float_of(py::module_global("_PREHEAT_TEMP")), t_amb);
    const double alpha =
        finite(py::to_float(py::attr(design_input, "excess_air_ratio"), "excess_air_ratio"), "excess_air_ratio");
    const double s_oxy = oxygen_enrichment_saving(q_flue, alpha, air_th);
    // reported_saving divides without a check, and in C++ a zero divisor would give an infinity or
    // NaN instead of Python's exception. The test stands after the other reads, so a bad value
    // among them is reported first.
    if (q_fuel == 0.0)
        py::raise_zero_divisor("float division by zero: balance['budget']['fuel_input'] = 0.0 kW, the divisor of "
                               "the savings in %");

    nb::list out;
    // Each share is taken of the whole fuel input on its own; the second measure does not assume
    // that the first has been applied.
    out.append(measure(nb::str("combustion_air_preheat"), reported_saving(s_air, q_fuel)));
    out.append(measure(nb::str("oxygen_enrichment"), reported_saving(s_oxy, q_fuel)));
    return out;
}

// One run map feeds everything here: the first two measures, the flat fields and the heat
// recovery. The result stays a plain dict until the last step, so the recovery can still add to it
// before model_validate sees the whole.
nb::object furnace_design(nb::handle design_input) {
    py::check_record(design_input, "design_input", kInputType, false);
    // 1-2. the budget and the first two measures
    nb::object run = py::module_global("run_budget")(design_input);
    // The wall is an object read by attribute below, whereas the combustion and budget entries are
    // maps read by key.
    nb::object wall = entry(run, "wall");
    nb::object comb = entry(run, "combustion");
    nb::object hb = entry(run, "budget");
    // Runs before any field is laid out, so a run map that is not a dict, a non-finite figure or a
    // zero fuel input stops the design here, ahead of the recovery.
    nb::list measures = saving_potential(design_input, run);

    // 3. the flat fields, in the record's order
    nb::dict budget;
    // Copied entry by entry into a new dict, so later changes to the result do not reach the run
    // map, which is still to be handed to the recovery.
    for (nb::handle key : hb) budget[key] = py::float_of(py::get_item(hb, key));
    nb::list profile;
    for (nb::handle t : py::attr(wall, "temp_profile")) profile.append(py::float_of(t));
    nb::dict result;
    result["budget"] = budget;
    result["thermal_efficiency"] = py::float_of(entry(run, "thermal_efficiency"));
    result["budget_residual"] = py::float_of(entry(run, "budget_residual"));
    result["theoretical_air"] = py::float_of(entry(comb, "theoretical_air"));
    result["actual_air"] = py::float_of(entry(comb, "actual_air"));
    // Calling dict() on the composition makes a shallow copy, keeping the run's own map apart from
    // the result.
    result["flue_gas_composition"] = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))(
        entry(comb, "flue_gas_composition"));
    result["adiabatic_flame_temp"] = py::float_of(entry(comb, "adiabatic_flame_temp"));
    result["flue_gas_temp"] = py::float_of(entry(run, "flue_gas_temp"));
    result["fuel_input_kw"] = py::float_of(entry(run, "fuel_input_kw"));
    result["fuel_lhv_mj_kg"] = py::float_of(entry(comb, "fuel_lhv_mj_kg"));
    result["wall_outer_surface_temp"] = py::float_of(py::attr(wall, "outer_surface_temp"), "wall.outer_surface_temp");
    result["wall_heat_flux"] = py::float_of(py::attr(wall, "heat_flux"), "wall.heat_flux");
    result["wall_temp_profile"] = profile;
    result["wall_used_fem"] = nb::bool_(py::truth(py::attr(wall, "used_fem")));
    // The result holds this same list object, not a copy, so the heat-recovery measure appended
    // further down still reaches the record.
    result["energy_saving_potential"] = measures;

    // 4. heat recovery, when asked for
    if (py::truth(py::attr(design_input, "include_heat_recovery"))) {
        // The recovery gets the original design and the whole run map, not the flat result being
        // built.
        nb::object recovery = py::import_attr(kRecoveryModule, "FurnaceRecovery")(design_input, run).attr("run")();
        // Comes after the flat fields are set, so a recovery key with the same name as one of them
        // replaces it.
        py::attr(result, "update")(recovery);
        nb::object heat = entry(recovery, "recovery_heat");
        // None and 0 are falsy and become 0.0 without a conversion. NaN is truthy, so it goes on
        // to non_negative and is refused there, as are infinities and negative heat.
        const double q_rec = py::truth(heat) ? non_negative(py::float_of(heat), "recovery_heat") : 0.0;
        // Read afresh from the run map, which the recovery was given and could have changed, so
        // the earlier zero check in saving_potential is not relied on.
        const double q_fuel = py::float_of(entry(hb, "fuel_input"));
        if (q_fuel == 0.0)
            py::raise_zero_divisor("float division by zero: balance['budget']['fuel_input'] = 0.0 kW, the divisor "
                                   "of the heat recovery's saving in %");
        nb::dict m;
        m["measure"] = nb::str("heat_recovery_{}").attr("format")(py::attr(design_input, "heat_recovery_type"));
        m["saving_kw"] = q_rec;
        // For example, 120 kW recovered on a fuel input of 800 kW gives 15.0. No clipping is
        // needed, since q_rec is already at least 0.
        m["saving_pct"] = q_rec / q_fuel * 100.0;
        measures.append(m);
    }

    // 5. the validated record
    return py::module_global("FurnaceDesignResult").attr("model_validate")(result);
}

}  // namespace

// Called last while the budget module is being set up, when the table constants that
// saving_potential looks up are already in place.
void register_design(nb::module_& m) {
    // furnace_design finds the class under this name in the module's namespace, so the binding
    // must exist before the first call. The models module is imported here, while budget itself is
    // still loading.
    m.attr("FurnaceDesignResult") = py::import_attr(kModelsModule, "FurnaceDesignResult");

    // The annotation is built from kInputType, the same name that check_record is given, so the
    // signature and the check agree on the record type.
    py::def(m,
            (std::string("def _saving_potential(design_input: ") + kInputType +
            ", balance: dict[str, typing.Any]) -> list[dict[str, typing.Any]]")
            .c_str(),
            &saving_potential,
            "The first two saving measures of a design from its run map (balance, a dict: run_budget's):\n"
            "  'combustion_air_preheat'  mdot_fuel x actual_air x _CP_AIR x (_PREHEAT_TEMP - ambient_temp)\n"
            "  'oxygen_enrichment'       flue_gas x (1 - (1 + alpha' air_th) / (1 + alpha air_th)),\n"
            "                            alpha' = max(excess_air_ratio - 0.1, 1.0)\n"
            "each a map {'measure', 'saving_kw' (kW, clipped at 0), 'saving_pct' (% of the fuel input)}.\n"
            "ValueError for values that are not finite; ZeroDivisionError for a fuel input of 0.");
    // Registered with the same kInputType as above; the result type is spelled from kModelsModule,
    // so it follows the module the class is imported from.
    py::def(m,
            (std::string("def furnace_design(design_input: ") + kInputType + ") -> " + kModelsModule +
            ".FurnaceDesignResult")
            .c_str(),
            &furnace_design,
            "The design of one furnace as a FurnaceDesignResult: the heat budget (kW), thermal efficiency\n"
            "(%), closure residual, combustion figures (air kg/kg fuel, flue volume fractions, flame and\n"
            "flue temperatures °C, fuel input kW, heating value MJ/kg), wall figures (outer surface °C,\n"
            "flux W/m², profile °C, whether the 2-D analysis ran) and the energy-saving measures\n"
            "(combustion-air preheat, oxygen enrichment; see _saving_potential).\n\n"
            "With include_heat_recovery set, velanor.suites.thermal.furnace.recovery.FurnaceRecovery\n"
            "(design_input, run map).run() adds its keys to the result (recovery_heat, kW, among them)\n"
            "and a third measure 'heat_recovery_<heat_recovery_type>' saving recovery_heat (None or 0:\n"
            "0.0; otherwise finite and >= 0).  Errors of the budget, the recovery and the record's\n"
            "validation pass unchanged.");
}

}  // namespace velanor::furnace_budget
