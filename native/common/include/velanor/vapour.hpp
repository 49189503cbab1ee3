// Water vapour over ice and its transport through a porous dried cake: the
// property formulas behind velanor.core.phase_equilibrium and
// velanor.core.porous_media, kept here so that native code (the freeze-drying
// process model among it) evaluates them without a round trip into Python.
//
// Temperatures are in degC and converted with 273.15 (the thermodynamic
// offset).  The functions check nothing: callers validate their arguments
// (the Python faces do, with their own messages).
#pragma once

#include "velanor/constants.hpp"

namespace velanor::vapour {

// Thermodynamic kelvin offset, K.
inline constexpr double kKelvin = velanor::constants::kKelvin;
// Molar gas constant, J/(mol K) (CODATA 2018, exact).
inline constexpr double kRGas = velanor::constants::kGasConstant;
// Molar mass of water, kg/mol.
inline constexpr double kMWater = velanor::constants::kMolarMassWater;

// Saturation vapour pressure of hexagonal ice, Pa, at T_C degC.
// Murphy, D. M. and Koop, T. (2005), Review of the vapour pressures of ice
// and supercooled water for atmospheric applications, Q. J. R. Meteorol. Soc.
// 131, 1539-1565, eq. (7): valid above 110 K, within 0.1 % of the
// Clausius-Clapeyron integration it was fitted to.
double ice_saturation_pressure(double T_C);

// Knudsen diffusivity of water vapour in a cylindrical pore of radius r (m)
// at T_C degC, m^2/s: D_K = (2/3) r sqrt(8 R T / (pi M)).
double knudsen_diffusivity(double pore_radius, double T_C);

// Binary (molecular) diffusivity of water vapour in air or nitrogen, m^2/s,
// at T_C degC and total gas pressure P (Pa):
// D = 2.178e-5 m^2/s (T / 273.15 K)^1.81 (101325 Pa / P).
// Massman, W. J. (1998), Atmospheric Environment 32, 1111-1127, table 2.
double molecular_diffusivity(double T_C, double P);

// Effective vapour permeability (effective diffusivity) of a dried layer,
// m^2/s, such that the flux through a layer of thickness X is
// K_eff (p_w - P) / (R_v T X).  Knudsen and molecular diffusion act in
// series (Bosanquet's interpolation across the transition regime,
// 1/D = 1/D_K + 1/D_m), the molecular term at the mean gas pressure of the
// layer, (P + p_w) / 2, and the pore network scales the pore diffusivity by
// porosity / tortuosity.
double effective_vapor_permeability(double pore_radius, double porosity, double tortuosity, double T_C,
                                    double P, double p_w);

}  // namespace velanor::vapour
