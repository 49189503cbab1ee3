"""Chamber vapour balance and safety checks: velanor beside plain NumPy/SciPy.

1. The chamber pressure over a 20-hour drying span from 2000 sampled batch
   sublimation rates: ChamberModel.run_from_rates beside the same balance
   integrated with SciPy's solve_ivp (method "BDF", same tolerances, dense
   output sampled on the same 400 times, dP/dt from the right-hand side).
2. The four safety checks evaluated as a moving-boundary solver calls them,
   once per step on a 25-node profile, beside the same checks written as
   plain Python closures.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.integrate import solve_ivp

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.suites.pharma.lyophilization.chamber import ChamberModel
from velanor.suites.pharma.lyophilization.safety import build_lyo_safety_checks
from timing import best_of, report

R, M = 8.314462618, 0.018015


def scipy_run(model: ChamberModel, t_rates, m_rates, n_points=400):
    P_sat = model.P_sat_condenser
    G = model._gas_factor
    k = model.condenser_pumping_effective
    leak = model.leak_rate

    def rhs(t, y):
        P = y[0]
        m = np.interp(t, t_rates, m_rates)
        cap = 0.0 if P_sat >= P else (P - P_sat) * k
        return [m * G + leak - cap * G, cap]

    sol = solve_ivp(rhs, (t_rates[0], t_rates[-1]), [P_sat + 5.0, 0.0], method="BDF", rtol=model.rtol,
                    atol=model.atol, dense_output=True)
    t = np.linspace(t_rates[0], t_rates[-1], n_points)
    P, ice = sol.sol(t)
    cap = np.where(P_sat >= P, 0.0, (P - P_sat) * k)
    return t, P, ice, np.interp(t, t_rates, m_rates) * G + leak - cap * G


def python_checks(inp: LyophilizationInput, n_dried: int):
    idx = n_dried - 1
    T_c = inp.collapse_temperature

    def pressure_at(t):
        profile = inp.chamber_pressure_profile
        return float(np.interp(t / 60.0, [p[0] for p in profile], [p[1] for p in profile]))

    def collapse(profile, x, t):
        return float(profile[idx]) < T_c

    def meltback(profile, x, t):
        return float(profile[idx]) < inp.eutectic_temperature

    def condenser(profile, x, t):
        return PhaseEquilibrium.ice_saturation_pressure(inp.condenser_temperature) < pressure_at(t)

    def choked(profile, x, t):
        T_f = float(profile[idx])
        p_w = PhaseEquilibrium.ice_saturation_pressure(T_f)
        sonic = p_w * math.sqrt(M / (2 * math.pi * R * (T_f + 273.16)))
        if x <= 0 or idx < 1:
            return True
        q = inp.dried_layer_thermal_conductivity * (T_f - float(profile[idx - 1])) / (x / idx)
        return abs(q) / inp.sublimation_enthalpy < sonic

    return [collapse, meltback, condenser, choked]


def main():
    model = ChamberModel()
    t_rates = np.linspace(0.0, 20 * 3600.0, 2000)
    m_rates = 1e-4 * (1.0 + 0.3 * np.sin(t_rates / 5000.0)) * np.exp(-t_rates / 50000.0)
    t_v, traj = best_of(lambda: model.run_from_rates(t_rates, m_rates), 5)
    t_p, (t, P, ice, dPdt) = best_of(lambda: scipy_run(model, t_rates, m_rates), 1)
    assert np.array_equal(traj.t, t)
    assert np.allclose(traj.P_chamber, P, rtol=1e-5) and np.allclose(traj.ice_load, ice, rtol=1e-5, atol=1e-8)
    report("run_from_rates, 20 h span, 400 samples", t_v, t_p)

    inp = LyophilizationInput()
    n_dried, steps = 12, 5000
    rng = np.random.default_rng(3)
    profiles = [np.sort(rng.uniform(-40.0, -25.0, 25)) for _ in range(steps)]
    xs = rng.uniform(0.0, 0.01, steps)
    ours = [c.check_fn for c in build_lyo_safety_checks(inp, n_dried)]
    theirs = python_checks(inp, n_dried)

    def evaluate(fns):
        return [[fn(p, x, 60.0 * i) for fn in fns] for i, (p, x) in enumerate(zip(profiles, xs))]

    t_v, v = best_of(lambda: evaluate(ours), 3)
    t_p, p = best_of(lambda: evaluate(theirs), 3)
    assert v == p
    report(f"4 safety checks x {steps} steps", t_v, t_p)


if __name__ == "__main__":
    main()
