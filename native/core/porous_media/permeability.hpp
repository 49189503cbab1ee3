// Vapour transport through a porous dried cake: the formulas behind
// velanor.core.porous_media, in a small calculation library so that native
// code (the freeze-drying process model's moving-boundary solver among it)
// evaluates them without a round trip into Python.  Temperatures in degC,
// converted with the thermodynamic 273.15.  Checks nothing: callers validate
// their arguments.
#pragma once

namespace velanor::porous_media {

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

}  // namespace velanor::porous_media
