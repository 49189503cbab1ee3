// Ideal-gas properties of the combustion species, free of binding types.
//
// Heat capacity, enthalpy and entropy from the Shomate equations of the NIST
// Chemistry WebBook (NIST Standard Reference Database 69, "Gas phase
// thermochemistry data", coefficients fitted by NIST to the JANAF tables,
// M. W. Chase, NIST-JANAF Thermochemical Tables, 4th ed., J. Phys. Chem. Ref.
// Data Monograph 9, 1998).  With t = T / 1000 K:
//     cp = A + B t + C t² + D t³ + E / t²                        J/(mol K)
//     H(T) - H(298.15) = A t + B t²/2 + C t³/3 + D t⁴/4 - E/t + F - H   kJ/mol
//     S = A ln t + B t + C t²/2 + D t³/3 - E/(2 t²) + G          J/(mol K)
// where the coefficient H is the standard enthalpy of formation at 298.15 K.
// The fits cover 298 (N2, O2: 100) to 6000 K, water vapour from 500 K; below
// their lower limits they are extrapolated (water vapour down to 298 K agrees
// with the JANAF table within 0.01 kJ/mol).
#pragma once

#include <array>
#include <cstddef>

namespace velanor::combustion_model {

enum class Species : int { CO2 = 0, H2O, SO2, N2, O2, Ar, CO, H2 };
inline constexpr std::size_t kSpeciesCount = 8;

// Species name as written in flue maps ("CO2", "H2O", ...).
const char* species_name(Species s);
// Molar mass, g/mol (CIAAW standard atomic weights, conventional values).
double molar_mass(Species s);
// Standard enthalpy of formation at 298.15 K, kJ/mol.
double formation_enthalpy(Species s);
// Isobaric heat capacity, J/(mol K).
double heat_capacity(Species s, double T_K);
// Sensible enthalpy H(T) - H(298.15 K), kJ/mol.
double sensible_enthalpy(Species s, double T_K);
// Absolute entropy at 1 bar, J/(mol K).
double entropy(Species s, double T_K);
// Standard Gibbs energy G = H - T S on the formation-enthalpy scale, kJ/mol.
double gibbs(Species s, double T_K);

// Range of temperatures the heat-capacity data cover, K.
inline constexpr double kTMin = 200.0;
inline constexpr double kTMax = 6000.0;

}  // namespace velanor::combustion_model
