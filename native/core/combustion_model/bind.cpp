// velanor.core.combustion_model: combustion stoichiometry, flue gas, heating
// value and adiabatic flame temperature of a fuel given by its ultimate
// analysis.
//
// The flame temperature is that of complete combustion WITHOUT dissociation
// (no CO, H2, OH, O, H or NO in lean products), with temperature-dependent
// heat capacities of every product: stoichiometric methane in air at 25 °C
// gives 2328 K, against 2325 K of the same model in the combustion texts and
// 2225 K of the equilibrium (dissociating) flame.  See combustion.hpp for the
// air, the products and the fuel-rich branch, and thermo.hpp for the property
// data.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "combustion.hpp"
#include "thermo.hpp"
#include "velanor/constants.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace cm = velanor::combustion_model;

namespace {

// Set once by the module body, before the first function is bound; read_fuel hands it to
// PyObject_IsInstance, which needs a non-null type object.
PyObject* g_mapping = nullptr;  // collections.abc.Mapping, kept for the life of the process

// Largest excess-air ratio accepted: beyond anything a burner, furnace or
// dryer runs (gas turbines run about 3 to 4).
constexpr double kMaxExcessAir = 100.0;
// Largest |heat of formation| accepted, kJ/kg: no fuel comes near (acetylene,
// among the most endothermic, +8.7 MJ/kg; water itself -13.4 MJ/kg).
constexpr double kMaxHf = 20000.0;

// Ties a key's text to the Fuel member it fills, through a pointer to member, so read_fuel needs
// one loop and no branch per element.
struct Constituent {
    const char* name;
    double cm::Fuel::*slot;
};
// A row's position doubles as its index in read_fuel's `seen` array. The unknown-key message and
// the shared docstring repeat these names by hand, so a new row means changing them too.
const Constituent kConstituents[] = {
    {"C", &cm::Fuel::C},     {"H", &cm::Fuel::H},     {"O", &cm::Fuel::O},
    {"N", &cm::Fuel::N},     {"S", &cm::Fuel::S},     {"ash", &cm::Fuel::ash},
    {"moisture", &cm::Fuel::moisture},
};
// Must equal the number of rows above: it bounds the key search and sizes `seen`. Too small hides
// the last rows, too large reads past the table.
constexpr int kConstituentCount = 7;

// The fuel of a composition map, checked: a mapping of known constituents to
// finite, non-negative mass fractions summing to 1 (within 0.01), that needs
// combustion air.
cm::Fuel read_fuel(nb::handle comp) {
    if (!py::checked_status(PyObject_IsInstance(comp.ptr(), g_mapping)))
        py::raise_type("fuel_composition must be a mapping of constituent to mass fraction (kg/kg), not " +
                       py::kind_of(comp));
    cm::Fuel f;
    // A custom mapping may yield a constituent more than once. Without these flags the second
    // value would replace the first in the fuel while `sum` counted both.
    bool seen[kConstituentCount] = {};
    double sum = 0.0;
    for (nb::handle key : comp) {
        int k = 0;
        while (k < kConstituentCount && !py::is_word(key, kConstituents[k].name)) ++k;
        if (k == kConstituentCount)
            py::raise_fmt(PyExc_ValueError,
                          "fuel_composition has an unknown constituent {!r}; known: C, H, O, N, S, ash, moisture", key);
        if (seen[k]) py::raise_fmt(PyExc_ValueError, "fuel_composition lists {!r} twice", key);
        seen[k] = true;
        const double x = py::float_of(py::get_item(comp, key), "fuel_composition[" + py::str(nb::repr(key)) + "]");
        // NaN has to be caught here, since it would pass the `x < 0.0` test that follows; the sum
        // would then fail without telling which constituent caused it.
        if (!std::isfinite(x)) py::raise_fmt(PyExc_ValueError, "fuel_composition[{!r}] = {} is not a finite number", key, x);
        // A negative share could hide in a correct total: C = 1.1 with O = -0.1 sums to 1.
        if (x < 0.0) py::raise_fmt(PyExc_ValueError, "fuel_composition[{!r}] = {} < 0", key, x);
        f.*(kConstituents[k].slot) = x;
        sum += x;
    }
    // Fractions are not rescaled: a total of 0.995 is accepted and used as it stands. An empty
    // mapping stops here with sum 0, and so does a sum that overflowed to infinity, because the
    // comparison is negated.
    if (!(std::fabs(sum - 1.0) <= 0.01))
        py::raise_fmt(PyExc_ValueError, "sum of fuel_composition = {} differs from 1 by more than 0.01", sum);
    // Besides rejecting pure ash or water (0 mol/kg), this guarantees the positive oxygen demand
    // that least_excess_air divides by and products insists on. C = 0.2 with O = 0.8 gives 16.65 -
    // 25.00 = -8.35 mol/kg and is refused.
    const double o2 = cm::stoichiometric_oxygen(f);
    if (!(o2 > 0.0))
        py::raise_fmt(PyExc_ValueError,
                      "fuel_composition needs no combustion air (stoichiometric oxygen = {} mol/kg <= 0): not a fuel",
                      o2);
    return f;
}

double read_alpha(nb::handle h, const cm::Fuel& f) {
    const double a = py::to_float(h, "excess_air_ratio");
    if (!std::isfinite(a)) py::raise_fmt(PyExc_ValueError, "excess_air_ratio = {} is not a finite number", a);
    // Not covered by the lower limit further down: for pure hydrogen a_min is 0, and for a fuel
    // rich in oxygen or moisture it can be negative, so a ratio of 0 would slip through there.
    if (!(a > 0.0)) py::raise_fmt(PyExc_ValueError, "excess_air_ratio = {} <= 0", a);
    if (a > kMaxExcessAir) py::raise_fmt(PyExc_ValueError, "excess_air_ratio = {} > {}", a, kMaxExcessAir);
    // Depends on the fuel, and the limit itself is accepted. Pure carbon gives 0.5 (one oxygen
    // atom per carbon instead of two), methane 0.25.
    const double a_min = cm::least_excess_air(f);
    if (a < a_min)
        py::raise_fmt(PyExc_ValueError,
                      "excess_air_ratio = {} < {:.4g}: too little air to turn the fuel's carbon into CO (soot "
                      "would form)",
                      a, a_min);
    return a;
}

// Both signs are valid, as a compound may form with release or uptake of heat, so the limit
// applies to the magnitude and includes +-20000 itself. NaN needs the separate finite test because
// it would pass the magnitude comparison.
double read_hf(nb::handle h) {
    const double hf = py::to_float(h, "fuel_hf_kj_per_kg");
    if (!std::isfinite(hf)) py::raise_fmt(PyExc_ValueError, "fuel_hf_kj_per_kg = {} is not a finite number", hf);
    if (std::fabs(hf) > kMaxHf)
        py::raise_fmt(PyExc_ValueError, "fuel_hf_kj_per_kg = {} outside -{} to {} kJ/kg (no fuel's heat of formation)",
                      hf, kMaxHf, kMaxHf);
    return hf;
}

double stoichiometric_air(nb::handle comp) { return cm::stoichiometric_air(read_fuel(comp)); }

// The fuel is read first, both because read_alpha needs it and so that a bad composition is
// reported before a bad ratio. Pure carbon at a ratio of 1.1 gives 1.1 x 11.51 = 12.66 kg/kg.
double actual_air(nb::handle comp, nb::handle alpha) {
    const cm::Fuel f = read_fuel(comp);
    return read_alpha(alpha, f) * cm::stoichiometric_air(f);
}

nb::dict flue_gas_composition(nb::handle comp, nb::handle alpha) {
    const cm::Fuel f = read_fuel(comp);
    const cm::Products p = cm::products(f, read_alpha(alpha, f));
    // The divisor counts gas moles only, ash left out. It includes argon, so the fractions sum to
    // 1 only because argon is added to N2 below. It is positive, since any accepted ratio brings
    // nitrogen with the air.
    const double total = p.total();
    using S = cm::Species;
    nb::dict out;
    out["CO2"] = p[S::CO2] / total;
    out["H2O"] = p[S::H2O] / total;
    out["SO2"] = p[S::SO2] / total;
    out["N2"] = (p[S::N2] + p[S::Ar]) / total;
    out["O2"] = p[S::O2] / total;
    out["CO"] = p[S::CO] / total;
    out["H2"] = p[S::H2] / total;
    return out;
}

double lhv_from_composition(nb::handle comp, nb::handle hf_h) {
    const cm::Fuel f = read_fuel(comp);
    const double lhv = cm::lower_heating_value(f, read_hf(hf_h));
    // Needing air does not imply giving heat: C = 0.05 with moisture = 0.95 releases about 1.64
    // MJ/kg from the carbon but spends about 2.32 on evaporation, so the result is negative. The
    // negated test refuses NaN as well.
    if (!(lhv > 0.0))
        py::raise_fmt(PyExc_ValueError, "lower heating value = {} MJ/kg <= 0: the fuel releases no heat", lhv);
    return lhv;
}

// Inputs are validated in the order fuel, ratio, air temperature, heat of formation, so with
// several bad arguments the first of these is reported. The balance is solved in kelvin; °C is
// used only for the argument, the messages and the result.
double adiabatic_flame_temperature(nb::handle comp, nb::handle alpha_h, nb::handle T_air_h, nb::handle hf_h) {
    const cm::Fuel f = read_fuel(comp);
    const double alpha = read_alpha(alpha_h, f);
    const double T_air = py::to_float(T_air_h, "T_air");
    // the heat-capacity data's range in °C, as written in the messages
    const double T_lo = -73.15, T_hi = 5726.85;
    // Checked in °C so that the limits in the message match the caller's unit. The pair has to
    // agree with kTMin and kTMax: -73.15 + 273.15 = 200 K, 5726.85 + 273.15 = 6000 K. NaN fails
    // the comparisons and is refused here.
    if (!(T_air >= T_lo && T_air <= T_hi))
        py::raise_fmt(PyExc_ValueError, "T_air = {} outside {} to {} °C (the heat-capacity data)", T_air, T_lo, T_hi);
    const double hf = read_hf(hf_h);
    const cm::FlameTemperature T = cm::adiabatic_flame_temperature(f, alpha, T_air + velanor::constants::kKelvin, hf);
    // Status comes before the value: outside the data T_K holds only the range limit, not a
    // solution of the energy balance.
    if (T.status == cm::FlameTemperature::Status::Below)
        py::raise_fmt(PyExc_ValueError,
                      "adiabatic flame temperature below {} °C, outside the heat-capacity data: the fuel releases "
                      "too little heat",
                      T_lo);
    if (T.status == cm::FlameTemperature::Status::Above)
        py::raise_fmt(PyExc_ValueError, "adiabatic flame temperature above {} °C, outside the heat-capacity data",
                      T_hi);
    return T.T_K - velanor::constants::kKelvin;
}

nb::tuple thermo(nb::handle species, nb::handle T_h) {
    const std::string name = py::text(species, "species");
    // Species are looked up by comparing names over the enum's values, which must therefore run
    // from 0 to kSpeciesCount - 1 without a gap. Products indexes its array the same way.
    int k = 0;
    while (k < static_cast<int>(cm::kSpeciesCount) && name != cm::species_name(static_cast<cm::Species>(k))) ++k;
    if (k == static_cast<int>(cm::kSpeciesCount))
        py::raise_fmt(PyExc_ValueError, "unknown species {!r}; known: CO2, H2O, SO2, N2, O2, Ar, CO, H2", species);
    const double T = py::to_float(T_h, "T_K");
    if (!(T >= cm::kTMin && T <= cm::kTMax))
        py::raise_fmt(PyExc_ValueError, "T_K = {} outside {} to {} K", T, cm::kTMin, cm::kTMax);
    const auto s = static_cast<cm::Species>(k);
    return nb::make_tuple(cm::heat_capacity(s, T), cm::sensible_enthalpy(s, T));
}

// Argument paragraphs shared by the docstrings.
#define VELANOR_COMPOSITION_DOC                                                                  \
    "fuel_composition maps each constituent of the fuel as fired to its mass fraction (kg/kg):\n" \
    "'C', 'H', 'O', 'N', 'S' (elements), 'ash' (inert) and 'moisture' (liquid water); missing\n" \
    "constituents count 0, values are read with float(), each must be finite and >= 0 and\n" \
    "together they sum to 1 within 0.01 (ValueError otherwise, also for an unknown key or a\n" \
    "fuel that needs no combustion air)."
// A macro, not a constant, because the docstrings are joined from adjacent string literals at
// compile time. The 100 is typed out here and does not follow kMaxExcessAir.
#define VELANOR_ALPHA_DOC                                                                         \
    "excess_air_ratio is actual over stoichiometric air (1.1 = 10 % excess air): finite, > 0,\n" \
    "at most 100, and not below the air that turns all the fuel's carbon into CO (soot)."

}  // namespace

VELANOR_NATIVE_MODULE(combustion_model, m) {
    py::init_module(m);
    m.doc() =
        "Combustion of a fuel given by its ultimate analysis: stoichiometric and actual air, flue-gas\n"
        "composition, lower heating value and adiabatic flame temperature.\n\n"
        "Air is dry: 20.95 % O2, 0.93 % Ar, 78.12 % N2 by volume (molar mass 28.96 g/mol).  With at\n"
        "least the stoichiometric air the fuel burns completely to CO2, H2O, SO2 and N2 plus the excess\n"
        "O2; with less (excess_air_ratio < 1) the sulphur burns to SO2 and carbon and hydrogen share\n"
        "the remaining oxygen as CO2, CO, H2O and H2 in water-gas shift equilibrium at 1500 K.\n\n"
        "The flame temperature is that of complete combustion WITHOUT dissociation, with the\n"
        "temperature-dependent heat capacities of every product (Shomate equations of the NIST\n"
        "Chemistry WebBook, fitted to the NIST-JANAF tables): stoichiometric methane in air at\n"
        "25 °C gives 2328 K (2055 °C); the equilibrium flame, with dissociation, is about 2225 K.";
    m.attr("__all__") = nb::make_tuple("actual_air", "adiabatic_flame_temperature", "flue_gas_composition",
                                       "lhv_from_composition", "stoichiometric_air");
    // release() gives up ownership without dropping the reference, so no destructor touches the
    // object at process exit, possibly after the interpreter is gone. An exception here ends the
    // import before any function is bound.
    g_mapping = nb::object(nb::module_::import_("collections.abc").attr("Mapping")).release().ptr();

    py::def(m,
            "def stoichiometric_air(fuel_composition: collections.abc.Mapping[str, float]) -> float",
            &stoichiometric_air,
            "Air that burns one kg of fuel completely, kg of dry air per kg of fuel.\n\n" VELANOR_COMPOSITION_DOC);
    py::def(m,
            "def actual_air(fuel_composition: collections.abc.Mapping[str, float], excess_air_ratio: float) "
            "-> float",
            &actual_air,
            "Combustion air at the excess-air ratio, kg of dry air per kg of fuel: excess_air_ratio x\n"
            "stoichiometric_air(fuel_composition).\n\n" VELANOR_COMPOSITION_DOC "\n" VELANOR_ALPHA_DOC);
    py::def(m,
            "def flue_gas_composition(fuel_composition: collections.abc.Mapping[str, float], "
            "excess_air_ratio: float) -> dict[str, float]",
            &flue_gas_composition,
            "Flue gas (wet) as a new map of species to volume (mole) fraction, summing to 1: 'CO2', 'H2O',\n"
            "'SO2', 'N2' (with the air's argon, as flue analyses report it), 'O2', 'CO', 'H2'.  CO and H2\n"
            "are 0 with at least the stoichiometric air, O2 is 0 below it.\n\n" VELANOR_COMPOSITION_DOC "\n" VELANOR_ALPHA_DOC);
    py::def(m,
            "def lhv_from_composition(fuel_composition: collections.abc.Mapping[str, float], "
            "fuel_hf_kj_per_kg: float = 0.0) -> float",
            &lhv_from_composition,
            "Lower heating value of the fuel, MJ/kg: the heat of complete combustion at 25 °C to CO2,\n"
            "water vapour and SO2, from the standard enthalpies of formation of the products and the\n"
            "fuel's own fuel_hf_kj_per_kg (kJ per kg of fuel, its moisture excluded; 0 treats the fuel\n"
            "as a mix of its elements, which is exact for hydrogen and close for coals and oils, whose\n"
            "heats of formation are small).  The moisture is evaporated (44.0 kJ/mol).  Methane\n"
            "(-4666 kJ/kg) gives 49.98 MJ/kg, hydrogen 119.95 MJ/kg.  fuel_hf_kj_per_kg must be finite\n"
            "and within +-20000 kJ/kg; a heating value <= 0 is refused (ValueError).\n\n" VELANOR_COMPOSITION_DOC);
    // The defaults of T_air and fuel_hf_kj_per_kg stand only in this signature text; the C++
    // function has none. Its four parameters share one type, so a swapped order between text and
    // function would still compile.
    py::def(m,
            "def adiabatic_flame_temperature(fuel_composition: collections.abc.Mapping[str, float], "
            "excess_air_ratio: float, T_air: float = 25.0, fuel_hf_kj_per_kg: float = 0.0) -> float",
            &adiabatic_flame_temperature,
            "Adiabatic flame temperature, °C, of the fuel at 25 °C burnt with the air at T_air (°C).\n\n"
            "Complete combustion WITHOUT dissociation (the products of flue_gas_composition), energy\n"
            "balance with the temperature-dependent heat capacities of every product (NIST Shomate\n"
            "equations) and of ash (1.0 kJ/(kg K)); the fuel's moisture enters as liquid water and\n"
            "fuel_hf_kj_per_kg (kJ/kg) is its enthalpy of formation, as for lhv_from_composition.\n"
            "Stoichiometric methane (-4666 kJ/kg) in air at 25 °C gives 2055 °C (2328 K); with\n"
            "dissociation the flame would be about 100 K cooler.  T_air must lie within -73.15 to\n"
            "5726.85 °C and the flame within the same range (the heat-capacity data), else ValueError.\n\n" VELANOR_COMPOSITION_DOC "\n" VELANOR_ALPHA_DOC);
    py::def(m,
            "def _thermo(species: str, T_K: float) -> tuple[float, float]",
            &thermo,
            "Ideal-gas heat capacity, J/(mol K), and sensible enthalpy H(T) - H(298.15 K), kJ/mol, of a\n"
            "species ('CO2', 'H2O', 'SO2', 'N2', 'O2', 'Ar', 'CO', 'H2') at T_K (200 to 6000 K) as this\n"
            "module's energy balances use them.");
}
