"""Freezing step and cake structure: velanor beside the same calculations written with NumPy.

1. The freezing history of a full recipe (cooling, anneal, cooling, final
   hold) at 1 s steps: freeze_trajectory beside the same piecewise-linear
   history built phase by phase with NumPy arrays.
2. The pore radius of 50 000 vials from their nucleation temperatures:
   pore_radius_from_nucleation (a scalar function) called per vial beside the
   correlation evaluated once on the whole array.
3. The per-zone pore radii of a seeded batch of 2000 zones:
   structure_linked_batch beside one vector draw from the same generator (the
   same stream as one scalar draw per zone) and the vectorised correlation.

Run from this folder: python bench_freezing.py
"""

from __future__ import annotations

import math
from types import SimpleNamespace

import numpy as np

from timing import best_of, report
from velanor.config.pharma_schemas import FreezeRecipe
from velanor.suites.pharma.lyophilization.freezing import freeze_trajectory
from velanor.suites.pharma.lyophilization.structure import pore_radius_from_nucleation, structure_linked_batch

KF, M_SUCROSE = 1.86, 342.3  # K kg/mol, g/mol
HORIZON_TOL = 1e-9  # s


def np_freeze_point(x, molar_mass=M_SUCROSE):
    return -KF * (x / (1.0 - x) / (molar_mass * 1e-3))


def np_trajectory(recipe, T_start, t_end, dt=1.0, solids=0.05, eutectic=-21.0):
    """The freezing history with every phase laid out as one array (no per-sample loop)."""
    t_f = recipe.freeze_point_C if recipe.freeze_point_C is not None else np_freeze_point(solids)
    t_nuc = recipe.nucleation_temperature_C
    if t_nuc is None:
        t_nuc = t_f - recipe.supercooling_delta_C
    cool, anneal_rate = recipe.cool_rate_C_per_min / 60.0, recipe.anneal_rate_C_per_min / 60.0
    anneal = recipe.anneal_temperature_C
    final = recipe.final_temperature_C
    if final is None:
        final = min(eutectic - 5.0, t_nuc) if anneal is None else min(eutectic - 5.0, t_nuc, anneal)

    t_parts, T_parts = [np.array([0.0])], [np.array([T_start])]
    state = {"t": 0.0, "T": T_start}

    def steps_left():
        # steps before the horizon: each step starts at t < t_end - 1e-9
        return max(0, math.ceil((t_end - HORIZON_TOL - state["t"]) / dt))

    def extend(t, T):
        if t.size:
            t_parts.append(t)
            T_parts.append(T)
            state["t"], state["T"] = float(t[-1]), float(T[-1])

    def ramp(target, rate):
        if not state["T"] > target:
            return
        k = np.arange(1.0, min(math.ceil((state["T"] - target) / (rate * dt)), steps_left()) + 1.0)
        extend(np.minimum(state["t"] + k * dt, t_end), np.maximum(target, state["T"] - k * (rate * dt)))

    def hold(n):
        k = np.arange(1.0, min(max(n, 0), steps_left()) + 1.0)
        extend(np.minimum(state["t"] + k * dt, t_end), np.full(k.size, state["T"]))

    phases = []
    ramp(t_nuc, cool)
    t_n = state["t"]
    phases += [("cool_to_nucleation", 0.0, t_n), ("nucleation", t_n, t_n)]
    if anneal is not None:
        s = state["t"]
        ramp(anneal, anneal_rate)
        phases.append(("ramp_to_anneal", s, state["t"]))
        s = state["t"]
        hold(int(recipe.anneal_hold_min * 60.0 / dt))
        phases.append(("anneal_hold", s, state["t"]))
    s = state["t"]
    ramp(final, cool)
    phases.append(("cool_to_final", s, state["t"]))
    s = state["t"]
    hold(int(recipe.hold_min * 60.0 / dt))
    phases.append(("final_hold", s, state["t"]))

    t, T = np.concatenate(t_parts), np.concatenate(T_parts)
    frac = np.where(t >= t_n, np.clip((t_f - T) / max(t_f - eutectic, 1e-9), 0.0, 1.0), 0.0)
    return t, T, frac, phases


def np_pore(T_nuc, solids, rate=1.0, t_f=None, m=0.8):
    """The crystal-size correlation on arrays of nucleation temperatures (nakagawa: m = 0.8)."""
    t_f = np_freeze_point(solids) if t_f is None else t_f
    if np.any(T_nuc >= t_f) or rate <= 0.0:
        raise ValueError("nucleation at or above the freezing point, or a cooling rate <= 0")
    d = 6e-05 * (5.0 / np.maximum(t_f - T_nuc, 0.5)) ** m * (1.0 / max(rate, 0.1)) ** 0.15
    return 0.5 * d * (1.0 - solids)


def np_batch(names, recipe, solids, sigma=3.0, seed=None):
    t_f = recipe.freeze_point_C if recipe.freeze_point_C is not None else np_freeze_point(solids)
    mean = recipe.nucleation_temperature_C
    if mean is None:
        mean = t_f - recipe.supercooling_delta_C
    draws = np.random.default_rng(seed).normal(mean, sigma, len(names))
    T = np.minimum(np.maximum(draws, mean - 4.0 * sigma), t_f - 0.5)
    return dict(zip(names, np_pore(T, solids, recipe.cool_rate_C_per_min or 1.0, t_f).tolist()))


def main():
    # 1. A six-hour freezing step: 0.5 degC/min to -8.13 degC, an anneal at -15.2 degC held 2 h, cooling to
    # -45.33 degC and a 2 h final hold.  Every ramp ends between two steps (3375.6, 848.4 and 3615.6 steps), so
    # that the rounding of the step-by-step and the array form cannot move its end by one step.
    recipe = FreezeRecipe(cool_rate_C_per_min=0.5, nucleation_temperature_C=-8.13, anneal_temperature_C=-15.2,
                          anneal_hold_min=120.0, final_temperature_C=-45.33, hold_min=120.0)
    t_v, ours = best_of(lambda: freeze_trajectory(recipe, 20.0, 6 * 3600.0), 20)
    t_p, (t, T, frac, phases) = best_of(lambda: np_trajectory(recipe, 20.0, 6 * 3600.0), 20)
    assert ours.t.shape == t.shape and [p[0] for p in ours.phases] == [p[0] for p in phases]
    np.testing.assert_array_equal(ours.t, t)  # whole seconds: both forms are exact
    # velanor lowers T step by step; the array form computes T0 - k*rate*dt.  Over n steps the two differ by
    # about n rounding errors of |T| <= 45 degC: 21600 * 45 * 2.2e-16 = 2e-10 degC.
    np.testing.assert_allclose(ours.T_product, T, rtol=0.0, atol=1e-9)
    np.testing.assert_allclose(ours.frozen_fraction, frac, rtol=0.0, atol=1e-9)
    np.testing.assert_array_equal(np.array([p[1:] for p in ours.phases]), np.array([p[1:] for p in phases]))
    report(f"freeze_trajectory ({ours.t.size} samples)", t_v, t_p)

    # 2. Pore radii of single vials (the scalar function, once per vial).
    temps = np.random.default_rng(2).uniform(-25.0, -1.0, 50_000)
    values = temps.tolist()
    t_v, ours = best_of(lambda: [pore_radius_from_nucleation(T, 0.05) for T in values], 3)
    t_p, theirs = best_of(lambda: np_pore(temps, 0.05), 3)
    # pow() of the C library against NumPy's (SIMD on AVX-512 builds): a few units in the last place
    np.testing.assert_allclose(ours, theirs, rtol=1e-13, atol=0.0)
    report("pore_radius_from_nucleation (50000 vials)", t_v, t_p)

    # 3. A seeded batch of 2000 zones.
    names = [f"zone{i}" for i in range(2000)]
    layout = SimpleNamespace(zones=[SimpleNamespace(name=n) for n in names])
    batch_recipe = FreezeRecipe(supercooling_delta_C=6.0)
    t_v, ours = best_of(lambda: structure_linked_batch(layout, batch_recipe, 0.05, seed=7), 10)
    t_p, theirs = best_of(lambda: np_batch(names, batch_recipe, 0.05, seed=7), 10)
    assert list(ours) == list(theirs)
    np.testing.assert_allclose(list(ours.values()), list(theirs.values()), rtol=1e-13, atol=0.0)
    report("structure_linked_batch (2000 zones)", t_v, t_p)


if __name__ == "__main__":
    main()
