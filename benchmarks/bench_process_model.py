"""Single-vial freeze-drying process model: runs per second.

velanor's LyophilizationModel at the coarse settings of the design-space and
sensitivity studies (n_nodes 12, dt_max 300 s) and at the record's defaults,
beside a plain SciPy form of quasi-steady primary drying alone (solve_ivp on
the front position, brentq on the front temperature at every evaluation).
"""

from __future__ import annotations

import math
import time

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import brentq

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.suites.pharma.lyophilization.models import LyophilizationModel


def scipy_primary_drying(inp: LyophilizationInput) -> float:
    A_p = math.pi / 4 * inp.vial_inner_diameter**2
    A_v = math.pi / 4 * inp.vial_outer_diameter**2
    L0, c = inp.fill_height, inp.solids_concentration
    rho_ice = (998.2 + 383 * c + 190 * c * c) * ((1 - c) - c * inp.initial_moisture)
    P = inp.chamber_pressure_profile[0][1]
    times, temps = zip(*inp.shelf_temperature_profile)
    kv = inp.h_shelf

    def rate(t, y):
        X = y[0]
        T_sh = float(np.interp(t / 60.0, times, temps))
        Rp = inp.rp_R0_m_per_s + inp.rp_A1_per_s * X

        def balance(T):
            q = (T_sh - T) / (1 / (kv * A_v / A_p) + (L0 - X) / inp.frozen_layer_thermal_conductivity)
            return q - inp.sublimation_enthalpy * max(PhaseEquilibrium.ice_saturation_pressure(T) - P, 0.0) / Rp

        T = brentq(balance, -100.0, T_sh + 1e-6)
        return [max(PhaseEquilibrium.ice_saturation_pressure(T) - P, 0.0) / Rp / rho_ice]

    def done(t, y):
        return y[0] - L0

    done.terminal = True
    sol = solve_ivp(rate, (0, 200 * 3600), [0.0], events=done, max_step=inp.dt_max)
    return float(sol.t_events[0][0])


def runs_per_second(fn, inp, seconds=2.0):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        fn(inp)
        n += 1
    return n / (time.perf_counter() - start)


def main() -> None:
    coarse = LyophilizationInput(n_nodes=12, dt_max=300.0)
    default = LyophilizationInput()
    empirical = LyophilizationInput(n_nodes=12, dt_max=300.0, rp_mode="empirical")

    def velanor_run(inp):
        return LyophilizationModel(inp).run()

    v_coarse = runs_per_second(velanor_run, coarse)
    v_default = runs_per_second(velanor_run, default)
    v_empirical = runs_per_second(velanor_run, empirical)
    s_primary = runs_per_second(scipy_primary_drying, empirical)
    print("process model, full cycle (freezing-free, primary and secondary drying, four safety checks)")
    print(f"  velanor coarse (n_nodes 12, dt_max 300 s)   {v_coarse:8.0f} runs/s")
    print(f"  velanor defaults (n_nodes 25, dt_max 60 s)  {v_default:8.0f} runs/s")
    print("primary drying only, empirical Rp, dt_max 300 s:")
    print(f"  scipy solve_ivp + brentq (primary only)     {s_primary:8.1f} runs/s")
    print(f"  velanor full cycle                          {v_empirical:8.0f} runs/s")
    print(f"  ratio                                       {v_empirical / s_primary:8.1f}x")
    print(f"a 20 x 20 design space at the coarse settings: {400 / v_coarse:.2f} s")


if __name__ == "__main__":
    main()
