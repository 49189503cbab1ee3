// The arithmetic of a batch furnace's warm-up and soak (plain C++, no
// binding types).
//
// The warm-up is not integrated in time: the rise of the batch from its
// initial temperature to the operating temperature is cut into n equal
// steps, and each step is one quasi-steady heat budget at the step's mean
// furnace temperature whose useful load is the average power that heats the
// batch over the warm-up, m cp (T_op - T_init) / t_warmup.  The flue gas
// leaves at a temperature scaled linearly between ambient (furnace at
// ambient) and its design value (furnace at the operating temperature).
// The soak burns fuel at the steady rate of the design point.
//
// Energy closure of the warm-up: each step's budget pays the useful power,
// the wall, flue-gas and other losses out of its fuel input, so the warm-up
// fuel equals the heat stored in the batch plus the losses, up to rounding.
#pragma once

namespace velanor::furnace_transient {

// More warm-up steps than this cannot be meant (a step given in the wrong
// unit): each step costs a heat budget.
inline constexpr double kMaxSteps = 100000.0;

// The number of steps: warmup_hours / step_hours rounded to the nearest
// integer, halves to the even one, and at least 1.  The caller has checked
// that the quotient is a number no greater than kMaxSteps + 1, so the
// rounding stays in range.
long long step_count(double ratio);

// Temperature after i of n equal steps from t_init to t_op, °C.
double step_temperature(double t_init, double t_op, long long i, long long n);

// Flue-gas temperature, °C, of a furnace at t_furnace whose design point is
// t_op with the flue gas at t_ref, ambient t_amb: scaled linearly between
// ambient and t_ref when t_op > t_amb, else t_ref; never below t_amb + 1.
double step_flue_temp(double t_op, double t_amb, double t_ref, double t_furnace);

// Average power that heats a batch of mass_kg (kg) of cp (kJ/(kg K)) from
// t_init to t_op (°C) in hours (h), kW.
double heating_power_kw(double mass_kg, double cp, double t_init, double t_op, double hours);

// Sensible heat the batch takes up, kWh.
double product_heat_kwh(double mass_kg, double cp, double t_init, double t_op);

// |fuel - (product + losses)| / max(fuel, 1e-9), a fraction.
double closure_residual(double fuel_kwh, double product_kwh, double losses_kwh);

}  // namespace velanor::furnace_transient
