// Water vapour over ice: the formula behind velanor.core.phase_equilibrium,
// in a small calculation library so that native code (the freeze-drying
// process model's moving-boundary solver among it) evaluates it without a
// round trip into Python.  Temperatures in degC, converted with the
// thermodynamic 273.15.  Checks nothing: callers validate their arguments.
#pragma once

namespace velanor::phase_equilibrium {

// Saturation vapour pressure of hexagonal ice, Pa, at T_C degC.
// Murphy, D. M. and Koop, T. (2005), Review of the vapour pressures of ice
// and supercooled water for atmospheric applications, Q. J. R. Meteorol. Soc.
// 131, 1539-1565, eq. (7): valid above 110 K, within 0.1 % of the
// Clausius-Clapeyron integration it was fitted to.
double ice_saturation_pressure(double T_C);

}  // namespace velanor::phase_equilibrium
