"""Freezing step and cake structure: velanor beside the same calculations in plain Python and NumPy.

The freezing trajectory of a full recipe (cooling, anneal, cooling, hold) at
1 s steps, the pore radius of single vials as the structure studies call it,
and the per-zone pore radii of a seeded batch, each on the same inputs.
"""

from __future__ import annotations

import time
from types import SimpleNamespace

import numpy as np

from velanor.config.pharma_schemas import FreezeRecipe
from velanor.suites.pharma.lyophilization.freezing import freeze_trajectory
from velanor.suites.pharma.lyophilization.structure import pore_radius_from_nucleation, structure_linked_batch

KF, M_SUCROSE = 1.86, 342.3


def py_freeze_point(x, M=M_SUCROSE):
    return -KF * (x / (1.0 - x) / (M / 1000.0))


def py_trajectory(recipe, T_start, t_end, dt=1.0, solids=0.05, eut=-21.0):
    t_f = recipe.freeze_point_C if recipe.freeze_point_C is not None else py_freeze_point(solids)
    t_nuc = recipe.nucleation_temperature_C
    if t_nuc is None:
        t_nuc = t_f - recipe.supercooling_delta_C
    cool, anneal_rate = recipe.cool_rate_C_per_min / 60.0, recipe.anneal_rate_C_per_min / 60.0
    anneal = recipe.anneal_temperature_C
    final = recipe.final_temperature_C
    if final is None:
        final = min(eut - 5.0, t_nuc) if anneal is None else min(eut - 5.0, t_nuc, anneal)
    t, T = 0.0, T_start
    ts, Ts, phases = [t], [T], []

    def ramp(target, rate):
        nonlocal t, T
        while T > target and t < t_end - 1e-9:
            T = max(target, T - rate * dt)
            t = min(t + dt, t_end)
            ts.append(t)
            Ts.append(T)

    def hold(n):
        nonlocal t
        for _ in range(n):
            if t >= t_end - 1e-9:
                return
            t = min(t + dt, t_end)
            ts.append(t)
            Ts.append(T)

    ramp(t_nuc, cool)
    t_n = t
    phases += [("cool_to_nucleation", 0.0, t), ("nucleation", t, t)]
    if anneal is not None:
        s = t
        ramp(anneal, anneal_rate)
        phases.append(("ramp_to_anneal", s, t))
        s = t
        hold(int(recipe.anneal_hold_min * 60.0 / dt))
        phases.append(("anneal_hold", s, t))
    s = t
    ramp(final, cool)
    phases.append(("cool_to_final", s, t))
    s = t
    hold(int(recipe.hold_min * 60.0 / dt))
    phases.append(("final_hold", s, t))
    t_arr, T_arr = np.array(ts), np.array(Ts)
    frac = np.zeros_like(t_arr)
    after = t_arr >= t_n
    frac[after] = np.clip((t_f - T_arr[after]) / max(t_f - eut, 1e-9), 0.0, 1.0)
    return t_arr, T_arr, frac, phases


def py_pore(T_nuc, solids, model="nakagawa", rate=1.0, t_f=None):
    if rate <= 0:
        raise ValueError("bad rate")
    t_f = py_freeze_point(solids) if t_f is None else t_f
    if T_nuc >= t_f:
        raise ValueError("bad nucleation")
    m = {"nakagawa": 0.8, "power_law": 1.0}[model]
    d = 6e-05 * (5.0 / max(t_f - T_nuc, 0.5)) ** m * (1.0 / max(rate, 0.1)) ** 0.15
    return 0.5 * d * (1.0 - solids)


def py_batch(layout, recipe, solids, sigma=3.0, seed=None):
    t_f = recipe.freeze_point_C if recipe.freeze_point_C is not None else py_freeze_point(solids)
    mean = recipe.nucleation_temperature_C
    if mean is None:
        mean = t_f - recipe.supercooling_delta_C
    names = [z.name for z in layout.zones]
    rng = np.random.default_rng(seed)
    out = {}
    for name in names:
        T = min(max(float(rng.normal(mean, sigma)), mean - 4 * sigma), t_f - 0.5)
        out[name] = py_pore(T, solids, "nakagawa", recipe.cool_rate_C_per_min or 1.0, t_f)
    return out


def timed(fn, repeat):
    t0 = time.perf_counter()
    for _ in range(repeat):
        out = fn()
    return (time.perf_counter() - t0) / repeat, out


def report(label, t_v, t_p):
    print(f"{label:<30} velanor {t_v * 1e3:8.2f} ms   plain Python/NumPy {t_p * 1e3:8.2f} ms   ratio {t_p / t_v:6.1f}")


def main():
    recipe = FreezeRecipe(cool_rate_C_per_min=0.5, nucleation_temperature_C=-8.0, anneal_temperature_C=-15.0,
                          anneal_hold_min=120.0, final_temperature_C=-45.0, hold_min=120.0)
    t_v, ours = timed(lambda: freeze_trajectory(recipe, 20.0, 6 * 3600.0), 20)
    t_p, theirs = timed(lambda: py_trajectory(recipe, 20.0, 6 * 3600.0), 20)
    assert np.array_equal(ours.t, theirs[0]) and np.array_equal(ours.T_product, theirs[1])
    assert np.array_equal(ours.frozen_fraction, theirs[2]) and ours.phases == theirs[3]
    report(f"freeze_trajectory ({ours.t.size} samples)", t_v, t_p)

    temps = [float(T) for T in np.random.default_rng(2).uniform(-25.0, -1.0, 50_000)]
    t_v, ours = timed(lambda: [pore_radius_from_nucleation(T, 0.05) for T in temps], 1)
    t_p, theirs = timed(lambda: [py_pore(T, 0.05) for T in temps], 1)
    assert np.allclose(ours, theirs, rtol=1e-14, atol=0.0)
    report("pore_radius_from_nucleation", t_v, t_p)

    layout = SimpleNamespace(zones=[SimpleNamespace(name=f"zone{i}") for i in range(200)])
    batch_recipe = FreezeRecipe(supercooling_delta_C=6.0)
    t_v, ours = timed(lambda: structure_linked_batch(layout, batch_recipe, 0.05, seed=7), 50)
    t_p, theirs = timed(lambda: py_batch(layout, batch_recipe, 0.05, seed=7), 50)
    assert list(ours) == list(theirs) and np.allclose(list(ours.values()), list(theirs.values()), rtol=1e-14)
    report("structure_linked_batch (200)", t_v, t_p)


if __name__ == "__main__":
    main()
