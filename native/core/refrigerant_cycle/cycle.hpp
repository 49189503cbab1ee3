// Refrigerant properties from the Peng-Robinson equation of state and the
// single-stage vapour-compression cycle built on them.  Free of binding types.
//
// Equation of state: D.-Y. Peng and D. B. Robinson, "A new two-constant
// equation of state", Ind. Eng. Chem. Fundam. 15 (1976) 59-64:
//     P = R T / (v - b) - a alpha(T) / (v^2 + 2 b v - b^2)
//     a = 0.45724 R^2 Tc^2 / Pc,  b = 0.07780 R Tc / Pc,
//     alpha = [1 + kappa (1 - sqrt(T / Tc))]^2,
//     kappa = 0.37464 + 1.54226 omega - 0.26992 omega^2.
// Enthalpy and entropy are the ideal-gas values plus the departure functions
// of the same equation; the ideal-gas heat capacity is linear in T about
// 298.15 K.  A blend (R410A) is treated as the pseudo-pure fluid of its
// published pseudo-critical constants, which is sound for a near-azeotrope
// (temperature glide below 0.2 K).
//
// Property reference (IIR): saturated liquid at 0 °C has h = 200 kJ/kg and
// s = 1 kJ/(kg K).
#pragma once

#include <string>

namespace velanor::refrigerant_cycle {

// Constants of one refrigerant.
struct FluidData {
    std::string name;
    double molar_mass = 0.0;  // g/mol
    double t_crit = 0.0;      // K
    double p_crit = 0.0;      // Pa
    double omega = 0.0;       // acentric factor
    double cp0_298 = 0.0;     // ideal-gas heat capacity at 298.15 K, J/(mol K)
    double cp0_slope = 0.0;   // its slope, J/(mol K^2)
    double t_min = 0.0;       // lowest evaporating temperature accepted, K
};

// A state on one side of the saturation dome: molar volume, enthalpy and
// entropy per kg.
struct State {
    double T = 0.0;  // K
    double P = 0.0;  // Pa
    double h = 0.0;  // kJ/kg
    double s = 0.0;  // kJ/(kg K)
};

struct Saturation {
    double P = 0.0;       // Pa
    State liquid, vapour;
};

class Fluid {
public:
    explicit Fluid(const FluidData& data);

    const FluidData& data() const { return d_; }

    // Saturation pressure and the two saturated states at T (K), below the
    // critical temperature.  Throws velanor::ValueError when T is outside
    // (0.3 Tc, Tc) or the phase split cannot be found.
    Saturation saturation(double T) const;

    // The liquid (smallest volume) and vapour (largest volume) states at
    // (T, P).  Throws velanor::ValueError when the equation has no root of
    // that kind there.
    State liquid(double T, double P) const;
    State vapour(double T, double P) const;

    // The vapour temperature at pressure P whose entropy (kJ/(kg K)) or
    // enthalpy (kJ/kg) is the given one, searched from t_low up to
    // t_low + 400 K.  Throws velanor::ValueError when the value lies outside.
    double vapour_t_at_entropy(double P, double s, double t_low) const;
    double vapour_t_at_enthalpy(double P, double h, double t_low) const;

private:
    // Roots of the compressibility cubic at (T, P), ascending; n = their count.
    int roots(double T, double P, double z[3]) const;
    State state(double T, double P, double Z) const;
    double ln_phi(double T, double P, double Z) const;

    FluidData d_;
    double a_ = 0.0, b_ = 0.0, kappa_ = 0.0;
    double h_offset_ = 0.0, s_offset_ = 0.0;  // kJ/kg and kJ/(kg K) of the IIR reference
};

// The compressor: a hermetic positive-displacement machine whose shell
// passes no heat, so its whole electric input reaches the refrigerant.
// Per kg of refrigerant, with w_s = h2s - h1 the isentropic work:
//   shaft work  w = w_s / (eta_isentropic eta_vi(PR)),
//   electric    e = w / drive_efficiency + fixed_loss_ratio q_evap,
// and the discharge enthalpy h2 = h1 + e.
// eta_vi is the efficiency of a fixed built-in volume ratio v_i at the
// pressure ratio PR of the cycle (Winandy, Saavedra and Lebrun, "Experimental
// analysis and simplified modelling of a hermetic scroll refrigeration
// compressor", Applied Thermal Engineering 22 (2002) 107-120): the gas is
// compressed isentropically to the built-in pressure ratio PR_i = v_i^k, then
// pushed out against the discharge pressure at constant volume (under-
// compression when PR > PR_i, over-compression when PR < PR_i):
//   eta_vi = [(PR^m - 1)/m] / [(PR_i^m - 1)/m + (PR - PR_i)/v_i],
// m = (k - 1)/k, 1 at PR = PR_i and below 1 on either side.  The exponent is
// the effective one of the real isentropic compression, m = ln(T2s/T1)/ln PR.
// The fixed loss (friction, the motor's no-load loss, the drive's own
// consumption) is the same for every pressure ratio, so its share of the
// input grows as the lift falls.
struct CompressorData {
    double eta_isentropic = 1.0;      // of the compression itself at its built-in pressure ratio
    double built_in_volume_ratio = 0.0;  // v_i; 0: the machine matches every pressure ratio
    double drive_efficiency = 1.0;    // motor and inverter, shaft over electric power
    double fixed_loss_ratio = 0.0;    // kW of constant loss per kW of evaporator duty
};

// Default compressor of solve(): a variable-speed hermetic scroll of a small
// air-to-water heat pump.  Built-in volume ratio 2.2, in the range 2.2-2.7 of
// air-conditioning scroll compressors (Winandy et al. 2002 identify 2.2 for
// theirs); motor and inverter 0.90 (permanent-magnet motor about 0.93 times
// inverter about 0.97); fixed loss 0.04 kW per kW of evaporator duty (Winandy
// et al. 2002: a constant electromechanical loss of some 0.3-0.5 kW on a
// compressor of about 10 kW of cooling).  With the isentropic efficiency 0.7
// these give, evaporating 8 K below the outdoor air and condensing at 40 °C
// (5 K above a 35 °C flow), heating COPs within 5 % of the air-source
// field-data fit COP = 6.81 - 0.121 dT + 0.000630 dT² (dT = 35 °C - outdoor
// air, 15-60 K; Staffell et al., Energy Environ. Sci. 5 (2012) 9291) for R32
// and R410A, within 10 % for R290.  Engineering values, not read from one
// table.
inline constexpr double kDefaultBuiltInVolumeRatio = 2.2;
inline constexpr double kDefaultDriveEfficiency = 0.9;
inline constexpr double kDefaultFixedLossRatio = 0.04;

// Efficiency of a built-in volume ratio v_i at pressure ratio pr with the
// exponent m = (k - 1)/k (see CompressorData); 1 for v_i = 0.
double built_in_ratio_efficiency(double pr, double m, double v_i);

// One solution of the cycle.
struct CycleInput {
    double T_evap = 0.0;        // °C, evaporating (dew) temperature
    double T_cond = 0.0;        // °C, condensing temperature
    double superheat = 0.0;     // K at the evaporator exit
    double subcooling = 0.0;    // K at the condenser exit
    CompressorData compressor;
    double Q_evap = 1.0;        // kW
};

struct CycleOutput {
    double P_evap = 0.0, P_cond = 0.0;  // kPa
    double T_discharge = 0.0;           // °C
    double mass_flow = 0.0;             // kg/s
    double cooling_kw = 0.0, heating_kw = 0.0, power_kw = 0.0;
    double cop_cooling = 0.0, cop_heating = 0.0;
    double h1 = 0.0, h2 = 0.0, h3 = 0.0;  // kJ/kg: suction, discharge, condenser exit (= evaporator inlet)
};

// Margin kept below the critical temperature for condensation, K.
inline constexpr double kCondensingMarginK = 3.0;

// The cycle: 1 suction vapour at P_evap, T_evap + superheat; 2 discharge at
// P_cond after the compressor (CompressorData); 3 liquid at P_cond, T_cond -
// subcooling; 4 = 3 after the isenthalpic valve.  Mass flow from the
// evaporator duty; compressor power the electric input, so heating = cooling
// + power.  The limits are checked by the caller (binding).
CycleOutput solve_cycle(const Fluid& fluid, const CycleInput& in);

}  // namespace velanor::refrigerant_cycle
