"""Adiabatic flame temperature and flue gas: velanor beside plain NumPy/SciPy.

The same model in both: a fuel by its ultimate analysis burnt completely with
dry air (20.95 % O2, 0.93 % Ar, rest N2), products heated from 25 °C by the
NIST Shomate heat capacities until they hold the heating value plus the
preheated air's heat.  Two workloads:

* one design point (what a furnace design asks for): SciPy's brentq on a
  Python energy balance against one velanor call;
* a sweep of excess air and air preheat (1000 points): Newton's method
  vectorised over all points in NumPy against a loop of velanor calls;
* the flue gas of the sweep's excess-air ratios: whole arrays in NumPy
  against one velanor map per ratio (a loop of calls is slower here: the
  arithmetic is a few divisions, the cost is the call and the map).
"""

from __future__ import annotations

import numpy as np
from scipy.optimize import brentq
from timing import best_of, report

from velanor.core.combustion_model import adiabatic_flame_temperature, flue_gas_composition

REPEAT = 5
# brentq stops within 1e-9 K in velanor, 2e-12 K in SciPy, Newton within 1e-10 K
ABS_TOL_K = 1e-6

COAL = {"C": 0.8, "H": 0.05, "O": 0.05, "N": 0.01, "S": 0.01, "ash": 0.06, "moisture": 0.02}
MASS = {"C": 12.011, "H": 1.008, "O": 15.999, "N": 14.007, "S": 32.06, "H2O": 18.015}
X_O2, X_AR = 0.2095, 0.0093
X_N2 = 1.0 - X_O2 - X_AR
HF_WATER_LIQUID = -285.83  # kJ/mol
ASH_CP = 1.0  # kJ/(kg K)

# NIST Chemistry WebBook Shomate coefficients: (upper limit K, A, B, C, D, E, F, H)
SHOMATE = {
    "CO2": [(1200, 24.99735, 55.18696, -33.69137, 7.948387, -0.136638, -403.6075, -393.5224),
            (6000, 58.16639, 2.720074, -0.492289, 0.038844, -6.447293, -425.9186, -393.5224)],
    "H2O": [(1700, 30.09200, 6.832514, 6.793435, -2.534480, 0.082139, -250.8810, -241.8264),
            (6000, 41.96426, 8.622053, -1.499780, 0.098119, -11.15764, -272.1797, -241.8264)],
    "SO2": [(1200, 21.43049, 74.35094, -57.75217, 16.35534, 0.086731, -305.7688, -296.8422),
            (6000, 57.48188, 1.009328, -0.076290, 0.005174, -4.045401, -324.4140, -296.8422)],
    "N2": [(500, 28.98641, 1.853978, -9.647459, 16.63537, 0.000117, -8.671914, 0.0),
           (2000, 19.50583, 19.88705, -8.598535, 1.369784, 0.527601, -4.935202, 0.0),
           (6000, 35.51872, 1.128728, -0.196103, 0.014662, -4.553760, -18.97091, 0.0)],
    "O2": [(700, 31.32234, -20.23531, 57.86644, -36.50624, -0.007374, -8.903471, 0.0),
           (2000, 30.03235, 8.772972, -3.988133, 0.788313, -0.741599, -11.32468, 0.0),
           (6000, 20.91111, 10.72071, -2.020498, 0.146449, 9.245722, 5.337651, 0.0)],
    "Ar": [(6000, 20.78600, 2.825911e-7, -1.464191e-7, 1.092131e-8, -3.661371e-8, -6.197350, 0.0)],
}


def _coefficients(species: str, T: np.ndarray) -> np.ndarray:
    """The coefficient rows (A..H) of each temperature, shape (len(T), 7)."""
    ranges = SHOMATE[species]
    limits = np.array([r[0] for r in ranges[:-1]], dtype=float)
    table = np.array([r[1:] for r in ranges])
    return table[np.searchsorted(limits, T, side="left")]


def sensible(species: str, T):
    """H(T) - H(298.15 K), kJ/mol, and cp, kJ/(mol K), of an array of temperatures."""
    T = np.atleast_1d(np.asarray(T, dtype=float))
    A, B, C, D, E, F, H = _coefficients(species, T).T
    t = T / 1000.0
    h = A * t + B * t**2 / 2 + C * t**3 / 3 + D * t**4 / 4 - E / t + F - H
    cp = (A + B * t + C * t**2 + D * t**3 + E / t**2) / 1000.0
    return h, cp


def products(comp: dict, alpha: np.ndarray):
    """mol per kg of fuel of each product and of the air's O2 (lean combustion)."""
    c, h = 1000 * comp["C"] / MASS["C"], 1000 * comp["H"] / MASS["H"]
    o, n, s = 1000 * comp["O"] / MASS["O"], 1000 * comp["N"] / MASS["N"], 1000 * comp["S"] / MASS["S"]
    w = 1000 * comp["moisture"] / MASS["H2O"]
    o2_st = c + h / 4 + s - o / 2
    o2 = alpha * o2_st
    prod = {"CO2": np.full_like(alpha, c), "H2O": np.full_like(alpha, h / 2 + w), "SO2": np.full_like(alpha, s),
            "N2": n / 2 + o2 * X_N2 / X_O2, "O2": o2 - o2_st, "Ar": o2 * X_AR / X_O2}
    return prod, o2, w


def numpy_flue(comp: dict, alpha: np.ndarray) -> dict:
    """Volume fractions of the flue gas at each excess-air ratio (the air's argon with the nitrogen)."""
    prod, _, _ = products(comp, alpha)
    total = sum(prod.values())
    return {"CO2": prod["CO2"] / total, "H2O": prod["H2O"] / total, "SO2": prod["SO2"] / total,
            "N2": (prod["N2"] + prod["Ar"]) / total, "O2": prod["O2"] / total}


def numpy_flame(comp: dict, alpha, T_air_c, hf: float) -> np.ndarray:
    """Flame temperature (°C) of every (alpha, T_air) pair by vectorised Newton iterations."""
    alpha = np.asarray(alpha, dtype=float)
    T_air = np.asarray(T_air_c, dtype=float) + 273.15
    prod, o2, w = products(comp, alpha)
    h_in = hf + w * HF_WATER_LIQUID + sum(
        x / X_O2 * o2 * sensible(sp, T_air)[0] for sp, x in (("O2", X_O2), ("N2", X_N2), ("Ar", X_AR)))
    hf_prod = sum(n * SHOMATE[sp][0][-1] for sp, n in prod.items())
    T = np.full_like(alpha, 2000.0)
    for _ in range(50):
        h, cp = hf_prod + comp["ash"] * ASH_CP * (T - 298.15), comp["ash"] * ASH_CP
        for sp, n in prod.items():
            dh, c = sensible(sp, T)
            h, cp = h + n * dh, cp + n * c
        step = (h - h_in) / cp
        T = T - step
        if np.max(np.abs(step)) < 1e-10:
            break
    return T - 273.15


def scipy_flame_point(comp: dict, alpha: float, T_air_c: float, hf: float) -> float:
    """One flame temperature (°C) by SciPy's brentq on the energy balance."""
    a = np.array([alpha])
    prod, o2, w = products(comp, a)
    T_air = T_air_c + 273.15
    h_in = hf + w * HF_WATER_LIQUID + sum(
        x / X_O2 * o2[0] * sensible(sp, T_air)[0][0] for sp, x in (("O2", X_O2), ("N2", X_N2), ("Ar", X_AR)))

    def excess(T):
        h = comp["ash"] * ASH_CP * (T - 298.15)
        for sp, n in prod.items():
            h += n[0] * (SHOMATE[sp][0][-1] + sensible(sp, T)[0][0])
        return h - h_in

    return brentq(excess, 200.0, 6000.0) - 273.15


def main() -> None:
    # one design point: coal with 20 % excess air preheated to 300 °C
    t_v, v = best_of(lambda: adiabatic_flame_temperature(COAL, 1.2, 300.0, 0.0), REPEAT * 20)
    t_p, p = best_of(lambda: scipy_flame_point(COAL, 1.2, 300.0, 0.0), REPEAT * 20)
    assert abs(v - p) < ABS_TOL_K, (v, p)
    report("flame temperature, one design point", t_v, t_p)
    print(f"  values {v:.9f} / {p:.9f} °C")

    # a sweep of 1000 points: excess air 1.0-2.0 by air preheat 0-600 °C
    alpha, T_air = (g.ravel() for g in np.meshgrid(np.linspace(1.0, 2.0, 40), np.linspace(0.0, 600.0, 25)))
    pairs = list(zip(alpha.tolist(), T_air.tolist()))
    t_v, v = best_of(lambda: np.array([adiabatic_flame_temperature(COAL, a, T, 0.0) for a, T in pairs]), REPEAT)
    t_p, p = best_of(lambda: numpy_flame(COAL, alpha, T_air, 0.0), REPEAT)
    assert np.max(np.abs(v - p)) < ABS_TOL_K, np.max(np.abs(v - p))
    report(f"flame temperature, sweep of {len(pairs)} points", t_v, t_p)
    print(f"  largest difference {np.max(np.abs(v - p)):.2e} K")

    # the flue gas of the sweep's excess-air ratios: one map per call against whole arrays
    t_v, flues = best_of(lambda: [flue_gas_composition(COAL, a) for a in alpha.tolist()], REPEAT)
    t_p, flue_np = best_of(lambda: numpy_flue(COAL, alpha), REPEAT)
    for key, values in flue_np.items():
        assert np.allclose([f[key] for f in flues], values, rtol=1e-12, atol=1e-15), key
    report(f"flue gas, {len(alpha)} excess-air ratios", t_v, t_p)


if __name__ == "__main__":
    main()
