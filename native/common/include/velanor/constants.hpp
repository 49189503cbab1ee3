// Physical constants shared by every module, by name.
//
// Two kelvin offsets are in use on purpose: the core and thermal modules
// convert with the thermodynamic 273.15; the freeze-drying suite's chamber,
// sensor, safety, crystallization, resistance and pressure-rise models add
// 273.16 (the triple point of water), and their published numbers depend on
// it.  Each module names the one it uses.
#pragma once

namespace velanor::constants {

// Molar gas constant, J/(mol K) (CODATA 2018, exact).
inline constexpr double kGasConstant = 8.314462618;
// degC -> K, thermodynamic offset.
inline constexpr double kKelvin = 273.15;
// degC -> K as the freeze-drying suite converts (triple point of water).
inline constexpr double kKelvinTriple = 273.16;
// Molar mass of water, kg/mol.
inline constexpr double kMolarMassWater = 0.018015;
// Specific gas constant of water vapour, J/(kg K): kGasConstant /
// kMolarMassWater (461.53) rounded as the freeze-drying models use it.
inline constexpr double kGasConstantWaterVapour = 461.5;
// Stefan-Boltzmann constant, W/(m² K⁴) (CODATA 2018).
inline constexpr double kStefanBoltzmann = 5.670374419e-08;
// pi and 2 pi.
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

}  // namespace velanor::constants
