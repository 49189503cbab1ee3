"""Single-vial freeze-drying process model: primary drying, velanor beside SciPy.

Both sides integrate the same quasi-steady model of primary drying: at every
instant the heat from the shelf (Kv over the vial bottom in series with the
frozen layer) sublimes ice at the front, dH (p_ice(T_f) - P) / (Rp(X) + Rs(T_f)),
which fixes the front temperature T_f; the front moves by the ice removed,
dX/dt = flux / rho_ice.  Rp is the dried-layer resistance (Knudsen and
molecular diffusion through the pores, or the empirical R0 + A1 X / (1 + A2 X)),
Rs the Hertz-Knudsen resistance of the ice surface, p_ice the Murphy-Koop
vapour pressure of ice.  The inputs switch off what the SciPy form leaves out:
no top radiation (radiation_scale 0) and no secondary drying (the cake starts
at its target moisture), so velanor's MovingBoundarySolver.solve_full() does
exactly this work.

velanor: fixed RK4 steps of dt_max with a safeguarded Newton solve of the
front balance, in C++.  SciPy: solve_ivp (RK45, rtol 1e-8) with a terminal
event at the cake height and brentq on the front balance at every evaluation.

Checked: the end of primary drying and the front temperature along velanor's
time grid (SciPy's dense output, the balance solved there).  Tolerance: RK4
with 60 s steps on a front that moves over hours has a truncation error near
(60 s / 1 h)^4 ~ 1e-7 of the drying time, SciPy's is held by rtol 1e-8; the
shelf ramp's kink at 60 min lies on a step boundary for velanor and is met by
step-size control in SciPy.  End times must agree to 1e-5 relative and front
temperatures to 1e-3 K.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import brentq
from timing import best_of, report

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core.moving_boundary import MovingBoundarySolver

R_GAS = 8.314462618  # J/(mol K)
M_WATER = 0.018015  # kg/mol
KELVIN = 273.15


def p_ice(T_C):
    """Murphy-Koop vapour pressure of ice, Pa."""
    T = T_C + KELVIN
    return math.exp(9.550426 - 5723.265 / T + 3.53068 * math.log(T) - 0.00728332 * T)


def rp_of(inp, X, T_C, P, p_w):
    """Dried-layer resistance, m/s (Pa m^2 s/kg)."""
    if inp.rp_mode == "empirical":
        return inp.rp_R0_m_per_s + inp.rp_A1_per_s * X / (1.0 + inp.rp_A2_per_m * X)
    if X <= 0.0:
        return 0.0
    T = T_C + KELVIN
    D_K = 2.0 / 3.0 * inp.dried_layer_pore_radius * math.sqrt(8.0 * R_GAS * T / (math.pi * M_WATER))
    D_m = 2.178e-5 * (T / KELVIN) ** 1.81 * (101325.0 / (0.5 * (P + p_w)))
    D = inp.dried_layer_porosity / inp.dried_layer_tortuosity / (1.0 / D_K + 1.0 / D_m)
    return R_GAS / M_WATER * T * X / D


def scipy_primary_drying(inp):
    """End of primary drying (s) and the front temperature as a function of time."""
    A_p = math.pi / 4 * inp.vial_inner_diameter**2
    A_v = math.pi / 4 * inp.vial_outer_diameter**2
    L, c = inp.fill_height, inp.solids_concentration
    rho_ice = (998.2 + 383.0 * c + 190.0 * c * c) * ((1.0 - c) - c * inp.initial_moisture)
    P = inp.chamber_pressure_profile[0][1]
    times, temps = (np.array(v) * s for v, s in zip(zip(*inp.shelf_temperature_profile), (60.0, 1.0)))
    if inp.kv_mode == "pressure":
        kv = inp.kv_KC_W_m2K + inp.kv_KP_W_m2K_Pa * P / (1.0 + inp.kv_KD_per_Pa * P)
    else:
        kv = inp.h_shelf
    kv *= inp.kv_scale * A_v / A_p  # per product area

    def front(X, t):
        T_sh = float(np.interp(t, times, temps))
        g = 1.0 / (1.0 / kv + max(L - X, 0.0) / inp.frozen_layer_thermal_conductivity)

        def balance(T):
            p_w = p_ice(T)
            heat = g * (T_sh - T)
            if p_w <= P:
                return heat
            Rs = math.sqrt(2.0 * math.pi * R_GAS * (T + KELVIN) / M_WATER)
            return heat - inp.sublimation_enthalpy * (p_w - P) / (rp_of(inp, X, T, P, p_w) + Rs)

        T = brentq(balance, -160.0, T_sh + 1.0, xtol=1e-12)
        p_w = p_ice(T)
        Rs = math.sqrt(2.0 * math.pi * R_GAS * (T + KELVIN) / M_WATER)
        flux = max(p_w - P, 0.0) / (rp_of(inp, X, T, P, p_w) + Rs)
        return T, flux

    def dried(t, y):
        return y[0] - L

    dried.terminal = True
    sol = solve_ivp(lambda t, y: [front(min(y[0], L), t)[1] / rho_ice], (0.0, inp.max_cycle_time_h * 3600.0),
                    [0.0], events=dried, rtol=1e-8, atol=1e-12, dense_output=True)
    t_end = float(sol.t_events[0][0])
    return t_end, lambda t: np.array([front(min(float(sol.sol(s)[0]), L), s)[0] for s in t])


CASES = {
    "pore Rp, constant Kv, 4 mm, dt_max 60 s": LyophilizationInput(
        radiation_scale=0.0, initial_moisture=0.01, target_moisture=0.01),
    "empirical Rp, Kv(P), 8 mm, dt_max 60 s": LyophilizationInput(
        kv_mode="pressure", rp_mode="empirical", radiation_scale=0.0, fill_height=0.008, initial_moisture=0.01,
        target_moisture=0.01, chamber_pressure_profile=[(0.0, 13.3)],
        shelf_temperature_profile=[(0.0, -40.0), (120.0, -15.0), (3000.0, -15.0)]),
}


def main() -> None:
    print("primary drying of one vial (the same quasi-steady model on both sides)")
    for label, inp in CASES.items():
        t_v, r = best_of(lambda: MovingBoundarySolver(inp).solve_full(), 20)
        t_p, (t_end, T_front_at) = best_of(lambda: scipy_primary_drying(inp), 3)
        assert r.primary_complete and r.secondary_drying_end_time == r.primary_drying_end_time
        rel = abs(r.primary_drying_end_time - t_end) / t_end
        assert rel < 1e-5, rel
        inside = r.time < r.primary_drying_end_time
        dT = np.max(np.abs(r.T_front[inside] - T_front_at(r.time[inside])))
        assert dT < 1e-3, dT
        report(label, t_v, t_p)
        print(f"{'':<46} end of primary drying {r.primary_drying_end_time / 3600:.4f} h vs {t_end / 3600:.4f} h "
              f"(relative {rel:.1e}), front temperature within {dT:.1e} K")


if __name__ == "__main__":
    main()
