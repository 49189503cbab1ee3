// Combustion of a fuel given by its ultimate analysis, free of binding types.
//
// The fuel is a mix of the elements C, H, O, N, S by mass plus ash (inert)
// and moisture (liquid water), per kg of fuel as fired.  It burns with dry
// air of 20.95 % O2, 0.93 % Ar and 78.12 % N2 by volume (the traces of CO2
// and the other noble gases counted with the nitrogen; molar mass 28.96
// g/mol).  Products:
//   * with at least the stoichiometric air (alpha >= 1): complete combustion,
//     CO2, H2O, SO2, N2 and the excess O2; no dissociation and no NOx;
//   * with less (alpha < 1): the sulphur still burns to SO2, and the carbon and
//     hydrogen share the remaining oxygen as CO2, CO, H2O and H2 in water-gas
//     shift equilibrium (CO + H2O = CO2 + H2) at kShiftTemperature, about where
//     the shift freezes as the gas cools; below the air that turns all carbon
//     into CO (soot would form) the fuel is refused.
// Fuel nitrogen leaves as N2.  Flue maps report the air's argon with the
// nitrogen (as flue analyses do), while heat capacities treat it as argon.
#pragma once

#include <array>

#include "thermo.hpp"

namespace velanor::combustion_model {

// Mass fractions of the fuel as fired, kg/kg.
struct Fuel {
    double C = 0.0, H = 0.0, O = 0.0, N = 0.0, S = 0.0, ash = 0.0, moisture = 0.0;
};

// Standard atomic weights (CIAAW, conventional values), g/mol.
inline constexpr double kMassC = 12.011, kMassH = 1.008, kMassO = 15.999, kMassN = 14.007, kMassS = 32.06;
inline constexpr double kMassWater = 2.0 * kMassH + kMassO;

// Dry air by volume.
inline constexpr double kAirO2 = 0.2095, kAirAr = 0.0093, kAirN2 = 1.0 - kAirO2 - kAirAr;

// Enthalpy of formation of liquid water, kJ/mol (CODATA Key Values for
// Thermodynamics, 1989): the fuel's moisture enters as liquid.
inline constexpr double kWaterLiquidHf = -285.83;

// Mean specific heat of ash, kJ/(kg K): the order of its main oxides SiO2 and
// Al2O3 between 298 and 2000 K (NIST-JANAF tables: about 0.75 at 298 K and
// 1.2-1.3 at 2000 K).
inline constexpr double kAshCp = 1.0;

// Temperature at which the water-gas shift of fuel-rich products is taken to
// be in equilibrium, K (an assumption of this model, not a measured value).
inline constexpr double kShiftTemperature = 1500.0;

// Fuel's reference temperature (the fuel enters at 25 °C), K.
inline constexpr double kTRef = 298.15;

// Products of one kg of fuel: mol per kg of fuel of each species, kg of ash.
struct Products {
    std::array<double, kSpeciesCount> n{};
    double ash_kg = 0.0;
    double& operator[](Species s) { return n[static_cast<int>(s)]; }
    double operator[](Species s) const { return n[static_cast<int>(s)]; }
    double total() const;
};

// Oxygen that burns one kg of fuel completely, mol O2 per kg (may be <= 0 for
// a "fuel" holding enough oxygen of its own).
double stoichiometric_oxygen(const Fuel& f);
// Air that burns one kg of fuel completely, kg/kg (meaningful when
// stoichiometric_oxygen(f) > 0).
double stoichiometric_air(const Fuel& f);
// Least excess-air ratio that turns all the carbon into at least CO.
double least_excess_air(const Fuel& f);
// Products of one kg of fuel at the excess-air ratio alpha.  The fuel must
// need oxygen and alpha be finite and not below least_excess_air (the
// callers check both with their own words; a ValueError otherwise).
Products products(const Fuel& f, double alpha);
// Lower heating value, MJ/kg: complete combustion to CO2, H2O vapour and SO2
// at 25 °C, the fuel's own enthalpy of formation hf (kJ/kg, of the fuel
// without its moisture) and its moisture evaporated.
double lower_heating_value(const Fuel& f, double hf_kj_per_kg);
// Adiabatic flame temperature, K, of one kg of fuel at 25 °C (enthalpy of
// formation hf, kJ/kg) burnt with alpha times the stoichiometric air at
// T_air_K, the products of products(); when it lies outside
// the heat-capacity data (kTMin to kTMax) the status says on which side.
struct FlameTemperature {
    enum class Status { Inside, Below, Above };
    double T_K;
    Status status;
};
FlameTemperature adiabatic_flame_temperature(const Fuel& f, double alpha, double T_air_K, double hf_kj_per_kg);
// Equilibrium constant of CO + H2O = CO2 + H2 at T_K.
double shift_constant(double T_K);

}  // namespace velanor::combustion_model
