// Vial-to-shelf heat-transfer coefficient Kv of a freeze-drying vial as a
// function of chamber pressure: solid contact, radiation and rarefied-gas
// conduction across the gap under the vial bottom, per unit of bottom area.
//
// Plain functions of numbers, so any module (the freeze-drying process model
// among them) can evaluate Kv without going through Python.  Units: Pa, m,
// °C at the interface (kelvin = °C + 273.15 inside), W/(m·K), W/(m²·K).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "velanor/errors.hpp"
#include "velanor/constants.hpp"

namespace velanor::vialshelf {

inline constexpr double K_B = 1.380649e-23;       // Boltzmann constant, J/K
inline constexpr double SIGMA = velanor::constants::kStefanBoltzmann;  // Stefan-Boltzmann constant, W/(m²·K⁴)
inline constexpr double T_REF = velanor::constants::kKelvin;           // kelvin offset and conductivity reference, K

enum class Gas { N2, Air, Ar, H2O, Unknown };

struct GasProperties {
    std::string_view key;
    double diameter;  // hard-sphere molecular diameter, m
    double k_ref;     // thermal conductivity at 273.15 K, W/(m·K)
};

// Hard-sphere (kinetic) diameters and thermal conductivities at 0 °C of the
// usual chamber gases, in the order of the module's tables.
inline constexpr std::array<GasProperties, 4> GASES = {{
    {"N2", 3.64e-10, 0.024},
    {"air", 3.7e-10, 0.0243},
    {"Ar", 3.5e-10, 0.0163},
    {"H2O", 2.65e-10, 0.016},
}};

// The gas of a table key (exact, case-sensitive match); Unknown otherwise.
Gas find_gas(std::string_view key);
const GasProperties& gas_properties(Gas gas);  // Unknown raises CheckFailed(Check::Gas)

// The validity checks of a Kv evaluation, in the order they run.
enum class Check {
    Pressure,
    PartPressure,  // the pressure of a single part (zero is its division by zero)
    Gap,
    ContactFraction,
    Accommodation,
    Gas,
    GlassConductivity,
    GlassThickness,
    EmissivityBottom,
    EmissivityShelf
};

// A failed check: an invalid value; `value` is the offending number (NaN for
// the gas, which is not a number).  what() is the rule ("Gap distance must
// be > 0 m"); the Python face adds the value as Python writes it and the
// unit of the check: "<rule>; got <value><unit>.".
const char* unit_of(Check c);
struct CheckFailed : ValueError {
    CheckFailed(Check c, double v);
    Check check;
    double value;
};

// The glass of the contact part: a conductivity must be finite and above
// zero; a thickness finite and not negative (zero is the contact part's
// division by zero).
bool glass_conductivity_ok(double k_glass);
bool glass_thickness_ok(double glass_thickness);

// The checks of the single parts, run before any arithmetic and worded as
// the total words its own: a negative pressure (zero and NaN pass to the
// formula), a gap not above zero, an accommodation outside (0, 1] other than
// zero (left to the division by zero), and the glass of the contact part
// (contact fraction, then conductivity, then thickness).
void check_part_pressure(double pressure);
void check_part_gap(double gap_distance);
void check_part_accommodation(double accommodation);
void check_contact(double contact_fraction, double k_glass, double glass_thickness);

// k_gas = k_ref (T/273.15)^0.8 (a temperature below absolute zero gives NaN).
double gas_thermal_conductivity(double temperature_C, Gas gas);
// Hard-sphere mean free path k_B T / (√2 π d² p), m; zero pressure raises
// ZeroDivisionError.
double mean_free_path(double pressure, double temperature_C, Gas gas);
// Kg = k_gas / (gap + 2 λ (2 − a) / a); a zero accommodation raises
// ZeroDivisionError.
double gas_conductance(double pressure, double gap_distance, double temperature_C, Gas gas, double accommodation);
// Kc = f k_glass / thickness; a zero thickness raises ZeroDivisionError.
double contact_conductance(double contact_fraction, double k_glass, double glass_thickness);
// Kr = 4 ε_eff σ T³ with ε_eff = 1 / (1/ε_b + 1/ε_s − 1); each emissivity
// must lie in (0, 1] (bottom checked first).
double radiation_conductance(double emissivity_bottom, double emissivity_shelf, double temperature_C);

// Everything of a Kv evaluation but the chamber pressure.
struct KvInputs {
    double contact_fraction;
    double gap_distance;  // m
    Gas gas;
    double emissivity_bottom;
    double emissivity_shelf;
    double T_shelf;        // °C
    double T_vial_bottom;  // °C
    double k_glass;          // W/(m·K)
    double glass_thickness;  // m
    double accommodation;
};

// A representative 20 mm tubing vial in nitrogen: the defaults of the Python
// face's vial_caloric_coefficient.  The process model takes its glass, gas and
// emissivities from here, and the contact fraction, the gap and the two
// temperatures from its own input record and state.
inline constexpr KvInputs kTubingVialInNitrogen = {
    .contact_fraction = 0.005,
    .gap_distance = 5e-4,
    .gas = Gas::N2,
    .emissivity_bottom = 0.9,
    .emissivity_shelf = 0.9,
    .T_shelf = -20.0,
    .T_vial_bottom = -25.0,
    .k_glass = 1.0,
    .glass_thickness = 0.001,
    .accommodation = 0.9,
};

struct KvParts {
    double contact = 0.0;
    double gas = 0.0;
    double radiation = 0.0;
    double total = 0.0;  // contact + gas + radiation, added in that order
};

// Kv at one chamber pressure, with its three parts evaluated at the mean of
// the shelf and vial-bottom temperatures.  Checks run first (pressure, gap,
// contact fraction, accommodation, gas, then the glass: a conductivity that
// is not finite and above zero, a thickness that is negative or not finite;
// a zero thickness is left to the division of the contact part), then the
// contact and gas parts, then the emissivity checks of the radiation part.
KvParts kv_parts(double P_chamber, const KvInputs& in);
inline double kv(double P_chamber, const KvInputs& in) { return kv_parts(P_chamber, in).total; }

// Kv at each of n pressures, in order; the first failing evaluation raises.
std::vector<double> kv_vs_pressure(const double* P, std::size_t n, const KvInputs& in);

}  // namespace velanor::vialshelf
