"""Furnace wall and heat budget: velanor beside plain NumPy.

The same model in both: the wall's films and layers as series resistances
(flat, or per metre of a cylindrical shell with ln(r2/r1)/(2 pi k) per layer),
the inner film eps sigma T^3 + h_conv at the furnace temperature, and the
closed-form budget mdot = (useful + wall) / (LHV (1 - other) - (air + 1) cp
(T_flue - T_amb)).  Three workloads:

* one design's budget (what a furnace design asks for): run_budget against
  the same steps in Python, both calling the same combustion model;
* a sweep of 2000 insulation thicknesses of a flat wall: a loop of velanor
  wall calls on prepared inputs against one vectorised NumPy expression (the
  loop pays a record per call; NumPy wins here, as it should);
* a sweep of 2000 cylinder diameters, the same way;
* the excess air for a target dry flue O2: Brent's method in C++ against
  SciPy's brentq on the same Python residual, both calling the same
  combustion model;
* the gas-radiation assessment of one design from its run map, against the
  same steps in Python with the same radiation model;
* the uniformity figures of 100 000 zone temperatures given as a list,
  against NumPy (conversion of the list included);
* the design assembly of one design (budget, measures, heat recovery and the
  validated result record) against the same steps in Python.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.optimize import brentq
from timing import best_of, report

from velanor.core import combustion_model as cm
from velanor.core import radiation_exchange as rx
from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.furnace.budget import (
    excess_air_for_flue_o2,
    furnace_chamber_volume_m3,
    furnace_design,
    radiation_assessment,
    run_budget,
    zonal_uniformity,
)
from velanor.suites.thermal.furnace.models import FurnaceDesignInput, FurnaceDesignResult
from velanor.suites.thermal.furnace.recovery import FurnaceRecovery
from velanor.suites.thermal.furnace.wall import wall_heat_loss

REPEAT = 5
REL_TOL = 1e-12  # same formulas, different order of a few roundings
SIGMA = 5.670374419e-08
ENG = load_key_values("furnace_engineering")
H_CONV, CP_FLUE, OTHER = (ENG["furnace_inner_h_conv_w_m2k"], ENG["furnace_cp_flue_kj_kgk"],
                          ENG["furnace_other_loss_fraction"])
HF = {"natural_gas": -4666.0}
CP_AIR, PREHEAT = ENG["furnace_cp_air_kj_kgk"], ENG["furnace_air_preheat_ref_c"]


def python_budget(inp: FurnaceDesignInput) -> dict:
    """The budget of one design in plain Python (the same combustion model calls)."""
    comp = {k: float(v) for k, v in inp.fuel_composition.items()}
    hf = HF.get(inp.fuel_type, 0.0)
    lhv = cm.lhv_from_composition(comp, fuel_hf_kj_per_kg=hf)
    cm.stoichiometric_air(comp)
    air = cm.actual_air(comp, inp.excess_air_ratio)
    cm.flue_gas_composition(comp, inp.excess_air_ratio)
    cm.adiabatic_flame_temperature(comp, inp.excess_air_ratio, T_air=inp.ambient_temp, fuel_hf_kj_per_kg=hf)
    t_flue = 0.7 * inp.operating_temperature if inp.flue_gas_temp is None else inp.flue_gas_temp
    h_i = inp.inner_emissivity * SIGMA * (inp.operating_temperature + 273.15) ** 3 + H_CONV
    R = 1 / h_i + sum(l["thickness_m"] / l["k_W_mK"] for l in inp.wall_layers) + 1 / inp.outer_caloric_coeff
    q = (inp.operating_temperature - inp.ambient_temp) / R
    q_wall = q * inp.wall_area_m2 / 1000.0
    F = (air + 1.0) * CP_FLUE * (t_flue - inp.ambient_temp)
    N = lhv * 1000.0 * (1.0 - OTHER) - F
    mdot = (inp.useful_heat_load + q_wall) / N
    return {"fuel_input": mdot * lhv * 1000.0, "flue_gas": mdot * F, "wall_loss": q_wall}


def numpy_flat(insulation: np.ndarray, base: FurnaceDesignInput) -> np.ndarray:
    """Flux (W/m²) of the base wall with its last layer's thickness swept."""
    h_i = base.inner_emissivity * SIGMA * (base.operating_temperature + 273.15) ** 3 + H_CONV
    fixed = sum(l["thickness_m"] / l["k_W_mK"] for l in base.wall_layers[:-1])
    R = 1 / h_i + fixed + insulation / base.wall_layers[-1]["k_W_mK"] + 1 / base.outer_caloric_coeff
    return (base.operating_temperature - base.ambient_temp) / R


def numpy_cylinder(diameters: np.ndarray, base: FurnaceDesignInput) -> np.ndarray:
    """Flux per m² of outer surface (W/m²) of the base stack as cylinders of the given outer diameters."""
    h_i = base.inner_emissivity * SIGMA * (base.operating_temperature + 273.15) ** 3 + H_CONV
    t = np.array([l["thickness_m"] for l in base.wall_layers])
    k = np.array([l["k_W_mK"] for l in base.wall_layers])
    r_out = diameters / 2
    r_in = r_out - t.sum()
    edges = r_in[:, None] + np.concatenate(([0.0], np.cumsum(t)))[None, :]
    R = (1 / (h_i * 2 * math.pi * r_in) + np.sum(np.log(edges[:, 1:] / edges[:, :-1]) / (2 * math.pi * k), axis=1)
         + 1 / (base.outer_caloric_coeff * 2 * math.pi * r_out))
    return (base.operating_temperature - base.ambient_temp) / R / (2 * math.pi * r_out)


def python_excess_air(fuel: dict, target: float) -> float:
    """The excess-air ratio at a dry flue O2 (vol%) by SciPy's brentq on [1, 3]."""

    def residual(alpha):
        flue = cm.flue_gas_composition(fuel, alpha)
        co2, n2, o2 = float(flue.get("CO2", 0.0)), float(flue.get("N2", 0.0)), float(flue.get("O2", 0.0))
        return o2 / (co2 + n2 + o2) * 100.0 - target

    return float(brentq(residual, 1.0, 3.0, xtol=1e-8))


def python_radiation(inp: FurnaceDesignInput, run: dict) -> dict:
    """The gas-radiation figures of one design from its run map."""
    comb = run["combustion"]
    volume = furnace_chamber_volume_m3(inp)
    beam = rx.mean_beam_length(volume, inp.wall_area_m2)
    pl = rx.flue_gas_pressure_length(comb["flue_gas_composition"], beam)
    t_gas, t_load = comb["adiabatic_flame_temp"] + 273.15, inp.operating_temperature + 273.15
    eps_g = rx.gas_emissivity_wsgg(t_gas, pl["p_total_L"])
    eps_w = inp.inner_emissivity
    eps = eps_g * eps_w / (eps_g + eps_w - eps_g * eps_w)
    q = rx._SIGMA * eps * (t_gas**4 - t_load**4)
    h_rad = q / (t_gas - t_load) if t_gas > t_load else 0.0
    return {"radiation_flux_w_m2": q, "radiation_kw": q * inp.wall_area_m2 / 1000.0, "radiation_htc_w_m2k": h_rad,
            "radiation_share_of_gas_caloric": h_rad / (h_rad + H_CONV) * 100.0}


def numpy_zones(zones: list, target: float) -> dict:
    """The uniformity figures of a list of zone temperatures with NumPy."""
    t = np.asarray(zones, dtype=float)
    t_max, t_min = t.max(), t.min()
    return {"mean_temperature_c": t.mean(), "std_c": t.std(), "uniformity_index": 1 - (t_max - t_min) / (
        2 * (t_max + t_min)), "max_deviation_from_target_c": np.abs(t - target).max(),
        "meets_band": bool((np.abs(t - target) <= 25.0).all())}


def python_design(inp: FurnaceDesignInput) -> FurnaceDesignResult:
    """The design assembly in Python: budget, the two measures, recovery and the result record."""
    run = run_budget(inp)
    comb, wall, hb = run["combustion"], run["wall"], run["budget"]
    q_fuel = hb["fuel_input"]
    s_air = max(run["mdot_fuel_kg_s"] * comb["actual_air"] * CP_AIR * (PREHEAT - inp.ambient_temp), 0.0)
    alpha, a_th = inp.excess_air_ratio, comb["theoretical_air"]
    s_oxy = max(hb["flue_gas"] * (1 - (1 + max(alpha - 0.1, 1.0) * a_th) / (1 + alpha * a_th)), 0.0)
    measures = [{"measure": "combustion_air_preheat", "saving_kw": s_air, "saving_pct": s_air / q_fuel * 100},
                {"measure": "oxygen_enrichment", "saving_kw": s_oxy, "saving_pct": s_oxy / q_fuel * 100}]
    result = {"budget": {k: float(v) for k, v in hb.items()}, "thermal_efficiency": run["thermal_efficiency"],
              "budget_residual": run["budget_residual"], "theoretical_air": a_th, "actual_air": comb["actual_air"],
              "flue_gas_composition": dict(comb["flue_gas_composition"]),
              "adiabatic_flame_temp": comb["adiabatic_flame_temp"], "flue_gas_temp": run["flue_gas_temp"],
              "fuel_input_kw": run["fuel_input_kw"], "fuel_lhv_mj_kg": comb["fuel_lhv_mj_kg"],
              "wall_outer_surface_temp": wall.outer_surface_temp, "wall_heat_flux": wall.heat_flux,
              "wall_temp_profile": [float(t) for t in wall.temp_profile], "wall_used_fem": bool(wall.used_fem),
              "energy_saving_potential": measures}
    if inp.include_heat_recovery:
        rec = FurnaceRecovery(inp, run).run()
        result.update(rec)
        q_rec = float(rec["recovery_heat"] or 0.0)
        measures.append({"measure": f"heat_recovery_{inp.heat_recovery_type}", "saving_kw": q_rec,
                         "saving_pct": q_rec / q_fuel * 100})
    return FurnaceDesignResult.model_validate(result)


def main() -> None:
    base = FurnaceDesignInput()

    t_v, v = best_of(lambda: run_budget(base), REPEAT * 40)
    t_p, p = best_of(lambda: python_budget(base), REPEAT * 40)
    for key in p:
        assert math.isclose(v["budget"][key], p[key], rel_tol=REL_TOL), (key, v["budget"][key], p[key])
    report("heat budget, one design", t_v, t_p)
    print(f"  fuel input {v['budget']['fuel_input']:.6f} / {p['fuel_input']:.6f} kW")

    insulation = np.linspace(0.02, 0.4, 2000)
    layers = [dict(layer) for layer in base.wall_layers]
    inputs = [base.model_copy(update={"wall_layers": layers[:-1] + [{**layers[-1], "thickness_m": float(x)}]})
              for x in insulation]
    t_v, v = best_of(lambda: np.array([wall_heat_loss(inp).heat_flux for inp in inputs]), REPEAT)
    t_p, p = best_of(lambda: numpy_flat(insulation, base), REPEAT)
    np.testing.assert_allclose(v, p, rtol=REL_TOL)
    report(f"flat wall, {len(insulation)} insulation thicknesses", t_v, t_p)

    diameters = np.linspace(1.0, 20.0, 2000)
    inputs = [base.model_copy(update={"wall_geometry": "cylindrical", "wall_diameter_m": float(d)})
              for d in diameters]
    t_v, v = best_of(lambda: np.array([wall_heat_loss(inp).heat_flux for inp in inputs]), REPEAT)
    t_p, p = best_of(lambda: numpy_cylinder(diameters, base), REPEAT)
    np.testing.assert_allclose(v, p, rtol=REL_TOL)
    report(f"cylindrical wall, {len(diameters)} diameters", t_v, t_p)

    fuel = {k: float(v) for k, v in base.fuel_composition.items()}
    t_v, v = best_of(lambda: excess_air_for_flue_o2(fuel, 3.0), REPEAT * 40)
    t_p, p = best_of(lambda: python_excess_air(fuel, 3.0), REPEAT * 40)
    assert abs(v - p) <= 2e-8, (v, p)  # both within xtol = 1e-8 of the root
    report("excess air for 3 % dry O2 (Brent)", t_v, t_p)

    run = run_budget(base)
    t_v, v = best_of(lambda: radiation_assessment(base, run), REPEAT * 40)
    t_p, p = best_of(lambda: python_radiation(base, run), REPEAT * 40)
    for key in p:
        assert math.isclose(v[key], p[key], rel_tol=REL_TOL), (key, v[key], p[key])
    report("gas radiation, one design from its run map", t_v, t_p)

    zones = np.random.default_rng(7).normal(1000.0, 8.0, 100_000).tolist()
    t_v, v = best_of(lambda: zonal_uniformity(zones, 1000.0), REPEAT)
    t_p, p = best_of(lambda: numpy_zones(zones, 1000.0), REPEAT)
    for key in p:
        # the sums and squares of 1e5 values, summed in different orders
        assert math.isclose(v[key], p[key], rel_tol=1e-9), (key, v[key], p[key])
    report(f"zone uniformity, {len(zones)} zones in a list", t_v, t_p)

    design = base.model_copy(update={"include_heat_recovery": True})
    t_v, v = best_of(lambda: furnace_design(design), REPEAT * 40)
    t_p, p = best_of(lambda: python_design(design), REPEAT * 40)
    assert v.recovery_heat == p.recovery_heat and v.budget == p.budget
    for a, b in zip(v.energy_saving_potential, p.energy_saving_potential):
        assert a["measure"] == b["measure"] and math.isclose(a["saving_kw"], b["saving_kw"], rel_tol=REL_TOL)
    report("design assembly with heat recovery", t_v, t_p)


if __name__ == "__main__":
    main()
