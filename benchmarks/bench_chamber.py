"""Chamber vapour balance and safety checks: velanor beside plain NumPy/SciPy.

1. The chamber pressure over a 20-hour drying span from 2000 sampled batch
   sublimation rates: ChamberModel.run_from_rates beside the same balance
   integrated with SciPy's solve_ivp (method "BDF" with the analytic Jacobian,
   same tolerances, dense output sampled on the same 400 times, dP/dt from the
   right-hand side).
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
from velanor.suites.pharma.lyophilization.crystallization import effective_collapse_temperature
from velanor.suites.pharma.lyophilization.safety import build_lyo_safety_checks
from timing import best_of, report

R, M = 8.314462618, 0.018015


def scipy_run(model: ChamberModel, t_rates, m_rates, n_points=400):
    """The balance as a SciPy user writes it: BDF with the analytic Jacobian, dense output."""
    P_sat = model.P_sat_condenser
    G = model._gas_factor
    k = model.condenser_pumping_effective
    leak = model.leak_rate

    def rhs(t, y):
        P = y[0]
        m = np.interp(t, t_rates, m_rates)
        cap = 0.0 if P_sat >= P else (P - P_sat) * k
        return [m * G + leak - cap * G, cap]

    def jac(t, y):
        capturing = not P_sat >= y[0]
        return [[-k * G if capturing else 0.0, 0.0], [k if capturing else 0.0, 0.0]]

    sol = solve_ivp(rhs, (t_rates[0], t_rates[-1]), [P_sat + 5.0, 0.0], method="BDF", rtol=model.rtol,
                    atol=model.atol, jac=jac, dense_output=True)
    t = np.linspace(t_rates[0], t_rates[-1], n_points)
    P, ice = sol.sol(t)
    cap = np.where(P_sat >= P, 0.0, (P - P_sat) * k)
    return t, P, ice, np.interp(t, t_rates, m_rates) * G + leak - cap * G


def python_checks(inp: LyophilizationInput, n_dried: int):
    idx = n_dried - 1
    T_c = effective_collapse_temperature(inp)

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
    t_p, (t, P, ice, dPdt) = best_of(lambda: scipy_run(model, t_rates, m_rates), 3)
    # Two BDF integrators at rtol 1e-6 step differently.  The pressure, a stable relaxation,
    # agrees within a few local tolerances (10 rtol); dP/dt, the right-hand side at the sampled
    # pressure, within k_eff G times that; the captured ice is a running integral that adds up
    # the errors of its steps: within 100 rtol of the load.
    P_tol = 10 * (model.rtol * P + model.atol)
    assert np.array_equal(traj.t, t)
    assert np.all(np.abs(traj.P_chamber - P) <= P_tol)
    assert np.all(np.abs(traj.dPdt - dPdt) <= model.condenser_pumping_effective * model._gas_factor * P_tol)
    assert np.allclose(traj.ice_load, ice, rtol=0.0, atol=100 * model.rtol * ice[-1])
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
