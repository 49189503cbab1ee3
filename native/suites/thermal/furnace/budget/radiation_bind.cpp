// The Python face of the radiation assessment and the zonal uniformity
// (module-level, outside __all__).
//
// radiation_assessment imports its radiation model (velanor.core.radiation_exchange:
// _SIGMA, mean_beam_length, flue_gas_pressure_length, gas_emissivity_wsgg) at
// each call, runs the budget only when no run map is given, and reads the
// convective coefficient from the module's _FUR_ENG table at each call.  The
// radiating gas is taken at the adiabatic flame temperature, so the figures are
// an upper bound of the gas radiation to the load.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>
#include <vector>

#include "checks.hpp"
#include "module.hpp"
#include "radiation.hpp"
#include "velanor/constants.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace velanor::furnace_budget {

namespace {

const char* const kRadiationModule = "velanor.core.radiation_exchange";

// Zones converted between interrupt checks.
constexpr std::size_t kZonesPerCheck = 1u << 16;

// Figures come from two sources: the combustion map supplies the flue gas and flame temperature,
// while the design input supplies the chamber, wall and load data. Argument types are checked and
// the model is imported first, so a wrong argument or a failed import raises before a budget is
// run. The result map is filled only after the main figures have passed their checks.
nb::dict radiation_assessment(nb::handle design_input, nb::handle balance_arg) {
    if (!balance_arg.is_none()) require_dict(balance_arg, "balance");
    py::check_record(design_input, "design_input", kInputType, false);

    // 1. the radiation model, imported at each call
    nb::object sigma_value = py::import_attr(kRadiationModule, "_SIGMA");
    nb::object mean_beam_length = py::import_attr(kRadiationModule, "mean_beam_length");
    nb::object pressure_length = py::import_attr(kRadiationModule, "flue_gas_pressure_length");
    nb::object emissivity = py::import_attr(kRadiationModule, "gas_emissivity_wsgg");

    // 2-3. the run map (the budget only when none is given) and its combustion figures
    nb::object balance =
        balance_arg.is_none() ? py::module_global("run_budget")(design_input) : nb::borrow(balance_arg);
    // Only the combustion part of the run map is read, and nothing here compares a given map with
    // design_input. A caller's balance therefore has to belong to the same design, or the gas side
    // and the chamber side describe different furnaces.
    nb::object comb = py::get_item(balance, nb::str("combustion"));
    nb::object flue = py::get_item(comb, nb::str("flue_gas_composition"));

    // 4-6. chamber, beam length (m) and partial-pressure path lengths
    const double volume = py::float_of(py::module_global("furnace_chamber_volume_m3")(design_input));
    // The area is checked before it reaches mean_beam_length, where it is the divisor of 3.6 V /
    // A. With V = 50 m³ and A = 90 m² the beam is 2.0 m. The volume has no check of its own here;
    // the check on the beam refuses a volume of 0, which gives a beam of 0.
    const double area = positive(py::to_float(py::attr(design_input, "wall_area_m2"), "wall_area_m2"), "wall_area_m2");
    const double beam = positive(py::float_of(mean_beam_length(volume, area)), "mean beam length");
    nb::object pl = pressure_length(flue, beam);

    // 7-8. gas (flame) and load temperatures, K
    const double t_gas =
        temperature_c(py::float_of(py::get_item(comb, nb::str("adiabatic_flame_temp"))), "adiabatic_flame_temp") +
        constants::kKelvin;
    // Both temperatures are range-checked in °C and then shifted to kelvin, because the
    // fourth-power law needs absolute values: 1200 °C becomes 1473.15 K.
    const double t_load = temperature_c(py::to_float(py::attr(design_input, "operating_temperature"),
                                                     "operating_temperature"),
                                        "operating_temperature") +
                          constants::kKelvin;

    // 9-11. emissivities
    const double eps_g =
        unit_interval(py::float_of(emissivity(t_gas, py::get_item(pl, nb::str("p_total_L")))), "gas emissivity");
    const double eps_w =
        unit_interval(py::to_float(py::attr(design_input, "inner_emissivity"), "inner_emissivity"), "inner_emissivity");
    // With both emissivities between 0 and 1 the divisor equals 1 - (1 - eps_g)(1 - eps_w), so it
    // vanishes only when both are 0. One zero alone is accepted and gives an effective emissivity
    // of 0, hence no flux.
    if ((eps_g + eps_w) - eps_g * eps_w == 0.0)
        py::raise_zero_divisor("float division by zero: gas emissivity = " + py::repr(eps_g) + ", inner_emissivity = " +
                               py::repr(eps_w) + ": the divisor of the effective emissivity ε_g + ε_w - ε_g·ε_w");
    // For example eps_g = 0.3 and eps_w = 0.8 give 0.24 / (1.1 - 0.24), about 0.279, which is
    // below either value.
    const double eps_eff = effective_emissivity(eps_g, eps_w);

    // 12-16. flux, power, coefficients and the radiative share
    const double sigma = positive(py::float_of(sigma_value), "_SIGMA");
    // Zero is allowed here: with h_conv = 0 and a positive h_rad the radiative share is 100 %, and
    // with both at 0 the share is defined as 0.
    const double h_conv = non_negative(
        py::float_of(py::get_item(py::module_global("_FUR_ENG"), nb::str("furnace_inner_h_conv_w_m2k"))),
        "furnace_inner_h_conv_w_m2k");
    // A load hotter than the gas is not refused: flux and power come out negative, while h_rad and
    // the share are 0.
    const GasRadiation r = gas_radiation(sigma, eps_eff, t_gas, t_load, area, h_conv);
    // Testing two figures covers the others: the area is positive, so an infinite or NaN flux
    // carries over to the power, and an infinite h_rad turns the share into infinity over
    // infinity, which is NaN.
    if (!std::isfinite(r.power_kw) || !std::isfinite(r.share))
        py::raise_value("radiation_kw = " + py::repr(r.power_kw) + " is not finite (gas " + py::repr(t_gas) +
                        " K, load " + py::repr(t_load) + " K, wall " + py::repr(area) + " m²)");

    nb::dict out;
    out["chamber_volume_m3"] = volume;
    out["mean_beam_length_m"] = beam;
    // The two partial path lengths are only reported; the emissivity above was taken from
    // p_total_L. A negative one still raises here, and the partly filled map is dropped.
    out["p_h2o_L"] = non_negative(py::float_of(py::get_item(pl, nb::str("p_h2o_L"))), "p_h2o_L");
    out["p_co2_L"] = non_negative(py::float_of(py::get_item(pl, nb::str("p_co2_L"))), "p_co2_L");
    out["gas_emissivity"] = eps_g;
    out["wall_emissivity"] = eps_w;
    out["effective_emissivity"] = eps_eff;
    out["radiation_flux_w_m2"] = r.flux;
    out["radiation_kw"] = r.power_kw;
    out["radiation_htc_w_m2k"] = r.h_rad;
    out["convection_htc_w_m2k"] = h_conv;
    // A percentage of the summed coefficients, not of a heat flow: h_rad = 150 and h_conv = 50
    // give 75.
    out["radiation_share_of_gas_caloric"] = r.share;
    out["gas_temperature_k"] = t_gas;
    out["load_temperature_k"] = t_load;
    return out;
}

// Validates and converts the zones in one pass, leaves the arithmetic to zone_uniformity, then
// refuses figures that have no meaning before packing them. The target is checked first, so a bad
// target is reported ahead of a bad list.
nb::dict zonal_uniformity(nb::handle zone_temperatures_c, nb::handle target_temperature_c) {
    const double target =
        temperature_c(py::to_float(target_temperature_c, "target_temperature_c"), "target_temperature_c");
    require_list(zone_temperatures_c, "zone_temperatures_c");
    const Py_ssize_t n = py::length(zone_temperatures_c);
    if (n == 0) py::raise_value("zone_temperatures_c must be non-empty");

    // the zones as floats (float() of each, which is the zone itself for a float; a zone's own
    // conversion error), in order, as numbers and as the new list of the result
    std::vector<double> ts;
    ts.reserve(static_cast<std::size_t>(n));
    nb::list zones;
    for (nb::handle zone : zone_temperatures_c) {
        // Each pass adds one zone, so the size doubles as the loop counter: the check runs at zone
        // 0, 65536, 131072 and so on.
        if (ts.size() % kZonesPerCheck == 0) velanor::check_interrupt();
        // Only an exact float is read directly; a subclass, an int or another object goes through
        // float_of, which may raise.
        const bool is_float = PyFloat_CheckExact(zone.ptr());
        const double t = is_float ? PyFloat_AS_DOUBLE(zone.ptr()) : py::float_of(zone);
        // The range is tested inline so that the indexed name is built only for a refused zone.
        // Keep this condition in step with temperature_c: its return value is unused, so a zone it
        // accepted would simply be added.
        if (!std::isfinite(t) || t <= -constants::kKelvin)
            temperature_c(t, "zone_temperatures_c[" + std::to_string(ts.size()) + "]");  // raises
        ts.push_back(t);
        // An exact float enters the result as the same object and anything else as a new float, in
        // a list separate from the caller's.
        zones.append(is_float ? nb::borrow(zone) : nb::object(nb::float_(t)));
    }

    // Zones of 900 and 860 with a target of 880 give mean 880, spread 40, standard deviation 20
    // and index 1 - 40 / 3520, about 0.989; the largest deviation of 20 lies within the band.
    const Uniformity u = zone_uniformity(ts, target);
    // Finite zones can still give infinite figures: the square of a deviation of 1e200 exceeds the
    // largest double.
    if (!std::isfinite(u.mean) || !std::isfinite(u.std_dev) || !std::isfinite(u.spread) ||
        !std::isfinite(u.max_deviation))
        py::raise_value("zone_temperatures_c: figures beyond the float range (mean = " + py::repr(u.mean) +
                        ", std = " + py::repr(u.std_dev) + ", spread = " + py::repr(u.spread) + ")");
    // The index in u is not valid until this test has passed. Zones of -20 and 10 sum to -10 and
    // are refused, while a single zone at -20 passes with index 1. The negated comparison would
    // refuse a NaN sum too.
    if (ts.size() > 1 && !(u.t_max + u.t_min > 0.0))
        py::raise_value("zone_temperatures_c: T_max + T_min = " + py::repr(u.t_max + u.t_min) +
                        " <= 0 °C: the uniformity index is undefined");

    nb::dict out;
    out["n_zones"] = nb::int_(ts.size());
    out["target_temperature_c"] = target;
    out["zone_temperatures_c"] = zones;
    out["max_temperature_c"] = u.t_max;
    out["min_temperature_c"] = u.t_min;
    out["mean_temperature_c"] = u.mean;
    out["spread_c"] = u.spread;
    out["std_c"] = u.std_dev;
    out["uniformity_index"] = u.index;
    out["max_deviation_from_target_c"] = u.max_deviation;
    out["meets_band"] = nb::bool_(u.meets_band);
    return out;
}

}  // namespace

void register_radiation(nb::module_& m) {
    // The signature is joined at run time to include kInputType; the temporary string behind
    // c_str() lives until this call ends.
    py::def(m,
            (std::string("def radiation_assessment(design_input: ") + kInputType +
            ", balance: dict[str, typing.Any] | None = None) -> dict[str, float]")
            .c_str(),
            &radiation_assessment,
            "Gas radiation from the flame gases to the load, a new map of floats:\n"
            "  'chamber_volume_m3'      V, m³ (furnace_chamber_volume_m3)\n"
            "  'mean_beam_length_m'     L of the chamber, m (3.6 V / A, Hottel)\n"
            "  'p_h2o_L', 'p_co2_L'     partial-pressure path lengths of H2O and CO2, atm·m\n"
            "  'gas_emissivity'         eps_g of the flue gas (weighted sum of grey gases) at the gas temperature\n"
            "  'wall_emissivity'        the input's inner_emissivity\n"
            "  'effective_emissivity'   eps_g eps_w / (eps_g + eps_w - eps_g eps_w)\n"
            "  'radiation_flux_w_m2'    sigma eps_eff (Tg^4 - Tl^4), W/m²\n"
            "  'radiation_kw'           flux x wall_area_m2, kW\n"
            "  'radiation_htc_w_m2k'    flux / (Tg - Tl), W/(m²·K) (0.0 unless Tg > Tl)\n"
            "  'convection_htc_w_m2k'   the 'furnace_engineering' table's furnace_inner_h_conv_w_m2k, W/(m²·K)\n"
            "  'radiation_share_of_gas_caloric'  h_rad / (h_rad + h_conv), %\n"
            "  'gas_temperature_k'      Tg: the adiabatic flame temperature, K (an upper bound)\n"
            "  'load_temperature_k'     Tl: the operating temperature, K\n"
            "balance is the run map of run_budget(design_input) (a dict; only its 'combustion' figures are\n"
            "read); None runs the budget.  The model is velanor.core.radiation_exchange, imported at each\n"
            "call.  ValueError for temperatures, areas or emissivities that are not finite and in range;\n"
            "ZeroDivisionError when both emissivities are 0; errors of the budget and of the model pass.");
    py::def(m,
            "def zonal_uniformity(zone_temperatures_c: list[float], target_temperature_c: float) "
            "-> dict[str, typing.Any]",
            &zonal_uniformity,
            "Temperature uniformity of furnace zones (°C, one per zone in zone order), a new map:\n"
            "  'n_zones' (int), 'target_temperature_c', 'zone_temperatures_c' (the zones as floats, a new list),\n"
            "  'max_temperature_c', 'min_temperature_c', 'mean_temperature_c',\n"
            "  'spread_c'          max - min (0.0 for one zone)\n"
            "  'std_c'             population standard deviation, divided by n (0.0 for one zone)\n"
            "  'uniformity_index'  1 - spread / (2 (max + min)) on °C values, 1.0 for one zone\n"
            "  'max_deviation_from_target_c'  largest |zone - target|\n"
            "  'meets_band'        every zone within target +- 25.0 °C, bounds included (bool)\n"
            "zone_temperatures_c must be a list (TypeError otherwise), non-empty (ValueError), each zone\n"
            "float()-convertible, finite and above -273.15 °C, with figures inside the float range; with\n"
            "more than one zone ValueError when max + min <= 0 °C, where the index is undefined.");
}

}  // namespace velanor::furnace_budget
