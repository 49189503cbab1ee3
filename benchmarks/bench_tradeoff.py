"""Building design trade-offs: velanor beside the same steps in plain Python.

The design run is a small stand-in (energy and peaks from the candidate's
U-values, SHGC and COP) in both forms, so what is timed is the module's own
work: copying records, the wall bisection and driving the Optuna study.
Workloads:

* the wall fit of the default office (four walls, bisection of one
  conductivity factor per wall to 1e-06 W/(m²·K)) against the same bisection
  written in Python with the same record copies;
* a 4 x 4 x 4 scan of wall U-value, SHGC and COP against the same loops in
  Python;
* the seeded least-energy search and the Pareto search of 30 trials each
  against the same Optuna studies driven from Python (most of the time is
  Optuna's sampler in both);
* with the real design run present, a two-point scan of it both ways.
"""

from __future__ import annotations

import itertools
import math
import sys
import types

import optuna
from timing import best_of, report

from velanor.suites.thermal.building_hvac import tradeoff as tr
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput, BuildingHVACResult

REPEAT = 5
U_TOL = 1e-06
SUMMARY_MODULE = "velanor.core.energy_carbon"


def stand_in_design(candidate):
    """Energy and peaks of a candidate from its envelope and COP (kWh, kW)."""
    ua = sum(w.u_value() * w.area for w in candidate.walls) + sum(w.u_value * w.area for w in candidate.windows)
    solar = sum(w.shgc * w.area for w in candidate.windows)
    energy = (60.0 * ua + 500.0 * solar) / candidate.system_cop
    cooling, heating = 0.03 * ua + 0.6 * solar, 0.05 * ua + 5.0 * candidate.system_cop ** 2
    return BuildingHVACResult(
        peak_cooling_load_kw=cooling, peak_heating_load_kw=heating, hourly_cooling_load=[0.0] * 24,
        hourly_heating_load=[0.0] * 24, load_breakdown={}, annual_cooling_energy_kwh=0.4 * energy,
        annual_heating_energy_kwh=0.6 * energy, annual_total_energy_kwh=energy,
        eui_kwh_m2=energy / candidate.floor_area_m2, recommended_chiller_capacity_kw=cooling,
        recommended_boiler_capacity_kw=heating, junction_psi_values=None, compliance={}, compliance_meta={})


def stand_in_summary(energy, demand):
    return {"annual_carbon_tonne": {"total_tonne": 0.000581 * energy},
            "annual_total_cost_yuan": 0.8 * energy + 400.0 * demand}


# ---------------------------------------------------------------- the same steps in Python

def py_set_wall_u(inp, target):
    walls = []
    for wall in inp.walls:
        lo, hi = 0.01, 100.0
        for _ in range(60):
            mid = (lo + hi) * 0.5
            scaled = wall.model_copy(update={"layers": [
                layer.model_copy(update={"k_w_mk": layer.k_w_mk * mid}) for layer in wall.layers]})
            u = scaled.u_value()
            if u > target:
                hi = mid
            else:
                lo = mid
            if abs(u - target) < U_TOL:
                break
        walls.append(scaled)
    return inp.model_copy(update={"walls": walls})


def py_candidate(inp, u, shgc, cop):
    inp = py_set_wall_u(inp, u)
    inp = inp.model_copy(update={"windows": [w.model_copy(update={"shgc": shgc}) for w in inp.windows]})
    return inp.model_copy(update={"system_cop": cop})


def py_scan(inp, vary, design):
    rows = []
    keys = list(vary)
    for combo in itertools.product(*(list(vary[k]) for k in keys)):
        cand = inp
        for key, value in zip(keys, combo):
            if key == "wall_u":
                cand = py_set_wall_u(cand, float(value))
            elif key == "window_shgc":
                cand = cand.model_copy(update={"windows": [w.model_copy(update={"shgc": float(value)})
                                                           for w in cand.windows]})
            else:
                cand = cand.model_copy(update={"system_cop": float(value)})
        r = design(cand)
        rows.append({**dict(zip(keys, combo)), "annual_total_energy_kwh": r.annual_total_energy_kwh,
                     "eui_kwh_m2": r.eui_kwh_m2, "peak_cooling_load_kw": r.peak_cooling_load_kw})
    return rows


def py_suggest(trial, base_u):
    return (trial.suggest_float("wall_u", min(base_u, 0.3), max(1.5 * base_u, 0.3)),
            trial.suggest_float("window_shgc", 0.2, 0.6), trial.suggest_float("system_cop", 2.5, 6.0))


def py_single(inp, n_trials, seed):
    base_u = max(w.u_value() for w in inp.walls)

    def evaluate(trial):
        r = stand_in_design(py_candidate(inp, *py_suggest(trial, base_u)))
        return float(r.annual_total_energy_kwh)

    study = optuna.create_study(direction="minimize", sampler=optuna.samplers.TPESampler(seed=seed))
    study.optimize(evaluate, n_trials=n_trials, show_progress_bar=False)
    best = study.best_trial
    return {"best_annual_energy_kwh": float(best.value), "best_params": dict(best.params), "n_trials": best.number}


def py_pareto(inp, n_trials, seed):
    base_u = max(w.u_value() for w in inp.walls)

    def evaluate(trial):
        cand = py_candidate(inp, *py_suggest(trial, base_u))
        r = stand_in_design(cand)
        e = float(r.annual_total_energy_kwh)
        demand = max(r.peak_cooling_load_kw, r.peak_heating_load_kw) / max(cand.system_cop, 1.0)
        s = stand_in_summary(e, demand)
        return e, float(s["annual_carbon_tonne"]["total_tonne"]), float(s["annual_total_cost_yuan"])

    study = optuna.create_study(directions=["minimize"] * 3, sampler=optuna.samplers.TPESampler(seed=seed))
    study.optimize(evaluate, n_trials=n_trials, show_progress_bar=False)
    front = [{"params": dict(t.params), "annual_energy_kwh": t.values[0], "annual_carbon_tonne": t.values[1],
              "annual_cost_yuan": t.values[2]} for t in study.best_trials]
    front.sort(key=lambda row: row["annual_energy_kwh"])
    return {"front": front, "n_pareto": len(front), "n_trials": n_trials}


def main():
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    tr.hvac_design = stand_in_design
    summary = types.ModuleType(SUMMARY_MODULE)
    summary.carbon_cost_summary = stand_in_summary
    real_summary = sys.modules.get(SUMMARY_MODULE)
    sys.modules[SUMMARY_MODULE] = summary
    base = BuildingHVACInput()

    t_v, v = best_of(lambda: tr._set_wall_u(base, 0.45), REPEAT * 4)
    t_p, p = best_of(lambda: py_set_wall_u(base, 0.45), REPEAT * 4)
    assert v == p
    report(f"wall fit, {len(base.walls)} walls", t_v, t_p)

    vary = {"wall_u": [0.25, 0.4, 0.6, 0.9], "window_shgc": [0.25, 0.35, 0.45, 0.55],
            "system_cop": [2.5, 3.5, 4.5, 5.5]}
    t_v, v = best_of(lambda: tr.scan_design(base, vary), REPEAT)
    t_p, p = best_of(lambda: py_scan(base, vary, stand_in_design), REPEAT)
    assert v == p
    report("scan, 4 x 4 x 4 points (stand-in design)", t_v, t_p)

    t_v, v = best_of(lambda: tr.optimize_design(base, n_trials=30, seed=42), REPEAT)
    t_p, p = best_of(lambda: py_single(base, 30, 42), REPEAT)
    assert v == p, (v, p)
    report("least-energy search, 30 trials (Optuna TPE)", t_v, t_p)

    t_v, v = best_of(lambda: tr.optimize_design(base, "pareto", n_trials=30, seed=42), REPEAT)
    t_p, p = best_of(lambda: py_pareto(base, 30, 42), REPEAT)
    assert v == p, (v, p)
    report(f"Pareto search, 30 trials, {v['n_pareto']} on the front", t_v, t_p)

    if real_summary is not None:
        sys.modules[SUMMARY_MODULE] = real_summary
    else:
        del sys.modules[SUMMARY_MODULE]
    try:
        from velanor.suites.thermal.building_hvac.design import hvac_design
    except ImportError:
        print("  (the design run is not built: its scan is left out)")
        return
    tr.hvac_design = hvac_design
    vary = {"system_cop": [3.0, 4.5]}
    t_v, v = best_of(lambda: tr.scan_design(base, vary), REPEAT)
    t_p, p = best_of(lambda: py_scan(base, vary, hvac_design), REPEAT)
    assert all(math.isclose(a[k], b[k], rel_tol=1e-12) for a, b in zip(v, p) for k in a)
    report("scan, 2 points (the design run itself)", t_v, t_p)


if __name__ == "__main__":
    main()
