// Ostwald ripening of the ice while an anneal holds the product above Tg':
// small crystals melt into large ones through the mobile freeze-concentrate,
// and the mean size grows by the cube law of diffusion-limited coarsening
// (Lifshitz-Slyozov-Wagner), d³ = d0³ + K t.  K follows the mobility of the
// freeze-concentrate, which rises above Tg' by the WLF shift with the
// universal constants (Williams, Landel and Ferry, J. Am. Chem. Soc. 77
// (1955) 3701).  Its level, 1.4e-16 m³/s at Tg' + 20 K, is an estimate, not a
// measured value: it makes a two-hour anneal of a 5 % sucrose fill at -15 °C
// (Tg' + 17 K) about double the mean crystal size, the order of the pore
// growth and faster primary drying reported for annealed amorphous fills
// (Searles, Carpenter and Randolph, J. Pharm. Sci. 90 (2001) 872).
#pragma once

namespace velanor::models {

inline constexpr double kRipeningRateRef = 1.4e-16;  // m³/s at Tg' + kRipeningRefAbove
inline constexpr double kRipeningRefAbove = 20.0;    // K
inline constexpr double kWlfC1 = 17.44;
inline constexpr double kWlfC2 = 51.6;  // K

// The mean crystal size (m) after holding `hold_s` seconds `above` kelvin
// above Tg', from d0 (m).  A glassy freeze-concentrate (not above Tg') or no
// hold leaves d0 as it is.
double ripened_size(double d0, double above, double hold_s);

}  // namespace velanor::models
