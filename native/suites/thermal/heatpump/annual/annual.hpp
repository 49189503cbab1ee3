// The temperature-bin arithmetic of a heat pump's year: the load lines, the
// evaporating and condensing temperatures that slide with the outdoor
// temperature, the defrost penalty and the energy of the bins.  Temperatures
// in °C, capacities in kW, energies in kWh (hours times kW).
#pragma once

#include <cstddef>

namespace velanor::heatpump_annual {

// Fixed values of the bin COPs.
inline constexpr double kLowestEvaporating = -40.0;  // °C, the heating slide's floor
inline constexpr double kHighestCondensing = 70.0;   // °C, the cooling slide's ceiling
inline constexpr double kLeastLift = 1.0;            // K between condensing and evaporating
// The part loads of the IPLV rating, in its order.
inline constexpr double kIplvLoads[4] = {1.0, 0.75, 0.5, 0.25};

// clip(x, 0, 1) as numpy clips: NaN stays NaN.
double clip01(double x);

// The share of the design load at the outdoor temperature t: 0 at the balance
// temperature, 1 at the design temperature, linear between and clipped (a
// zero span is Python's division by zero).
double heating_load_fraction(double t, double balance, double design);
double cooling_load_fraction(double t, double balance, double design);

// The evaporating temperature of a heating bin (t less the slide, no lower
// than kLowestEvaporating) and the condensing temperature of a cooling bin (t
// plus the slide, no higher than kHighestCondensing).
double heating_evaporating(double t, double slide);
double cooling_condensing(double t, double slide);
// Whether a bin's cycle lacks the least lift between its evaporating and
// condensing temperatures (NaN does not count as lacking it).
bool heating_without_lift(double t_evap, double t_cond);
bool cooling_without_lift(double t_evap, double t_cond);

// The COP inside the frost band [t_min, t_max] less the defrost share
// (fraction x (1 - recovery)); unchanged outside it.
double defrost_penalty(double cop, double t, double t_min, double t_max, double fraction, double recovery);

// One bin: outdoor temperature °C, hours h and part-load fraction.
struct BinRow {
    double t_out = 0.0, hours = 0.0, load_fraction = 0.0;
};

// Delivered and electric energy summed over bins (hours x load fraction x
// capacity, over the bin's COP where it is above zero).
struct BinEnergy {
    double delivered = 0.0;
    double electric = 0.0;
    void add(double hours, double load_fraction, double capacity_kw, double cop);
};

}  // namespace velanor::heatpump_annual
