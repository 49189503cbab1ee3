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
* a sweep of 2000 cylinder diameters, the same way.
"""

from __future__ import annotations

import math

import numpy as np
from timing import best_of, report

from velanor.core import combustion_model as cm
from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.furnace.budget import run_budget
from velanor.suites.thermal.furnace.models import FurnaceDesignInput
from velanor.suites.thermal.furnace.wall import wall_heat_loss

REPEAT = 5
REL_TOL = 1e-12  # same formulas, different order of a few roundings
SIGMA = 5.670374419e-08
ENG = load_key_values("furnace_engineering")
H_CONV, CP_FLUE, OTHER = (ENG["furnace_inner_h_conv_w_m2k"], ENG["furnace_cp_flue_kj_kgk"],
                          ENG["furnace_other_loss_fraction"])
HF = {"natural_gas": -4666.0}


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


if __name__ == "__main__":
    main()
