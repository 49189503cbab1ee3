"""Cycle optimiser and validation cases: velanor beside plain Python.

1. A short study: 40 trials of the cycle optimiser on the input record's
   defaults (TPE, seed 42, the collapse temperature as the limit), beside the
   same study written in Python (the objective making the deep copy, writing
   the four settings, running the process model and pruning hot or failed
   runs, on Optuna's study).
2. The two reference validation cases: run_validation_case beside check_case
   written in Python with numpy (nearest grid point, peak, front differences)
   and the two model runs.
Both sides run the same process model and the same seeded sampler, which
dominate; the ratio shows the cost of the rest.

Equal outputs.  The same seeded sampler fed the same objective values draws
the same settings, and the same settings give the same runs bit for bit: the
two studies must agree trial by trial exactly, and so must the two validation
reports.
"""

from __future__ import annotations

import logging

import numpy as np
import optuna

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.suites.pharma.lyophilization.models import LyophilizationModel
from velanor.suites.pharma.lyophilization.optimizer import LyophilizationOptimizer
from velanor.suites.pharma.lyophilization.validation import (
    orbek_2002_sucrose_case,
    run_validation_case,
    tasseni_2008_mannitol_case,
)
from timing import best_of, report

N_TRIALS = 40
SPACE = (("h_shelf", 15.0, 60.0), ("chamber_pressure", 5.0, 30.0), ("secondary_T", 10.0, 30.0),
         ("ramp_minutes", 300.0, 900.0))


def python_study(base, n_trials):
    limit = base.collapse_temperature

    def objective(trial):
        h, p, sec, ramp = (trial.suggest_float(name, lo, hi) for name, lo, hi in SPACE)
        inp = base.model_copy(deep=True)
        inp.h_shelf = h
        inp.chamber_pressure_profile = [(0.0, p)]
        inp.shelf_temperature_profile = [(t, T) for t, T in inp.shelf_temperature_profile if t <= ramp] + [
            (ramp, sec), (ramp + 1.0, sec)]
        try:
            r = LyophilizationModel(inp).run()
        except Exception as exc:
            raise optuna.TrialPruned() from exc
        if r.max_product_temperature > limit:
            raise optuna.TrialPruned()
        return float(r.total_cycle_time)

    study = optuna.create_study(direction="minimize", sampler=optuna.samplers.TPESampler(seed=42))
    study.optimize(objective, n_trials=n_trials)
    return study


def python_check_case(inp, ref):
    base = LyophilizationModel(inp).run()
    t_h = base.primary_drying_end_time / 3600.0
    idx = int(np.argmin(np.abs(base.time - base.primary_drying_end_time)))
    peak = float(np.max(base.T_front[: idx + 1]))
    fast_inp = inp.model_copy(deep=True)
    fast_inp.h_shelf = 1.5 * inp.h_shelf
    fast = LyophilizationModel(fast_inp).run()
    results = [
        {"test": "Primary drying time in literature band", "value_h": round(t_h, 2),
         "band_h": [ref["primary_drying_time_h_min"], ref["primary_drying_time_h_max"]],
         "passed": ref["primary_drying_time_h_min"] <= t_h <= ref["primary_drying_time_h_max"]},
        {"test": "Max product temperature below collapse", "value_C": round(peak, 2),
         "limit_C": ref["max_product_temperature_C"], "passed": peak < ref["max_product_temperature_C"]},
        {"test": "Sublimation front advances monotonically",
         "passed": bool(np.all(np.diff(base.X_front) >= -1e-12))},
        {"test": "Self-consistency: higher h_shelf shortens primary drying", "base_h": round(t_h, 2),
         "fast_h": round(fast.primary_drying_end_time / 3600.0, 2),
         "passed": fast.primary_drying_end_time < base.primary_drying_end_time},
    ]
    meta = {"case": inp.formulation_name, "baseline_primary_time_h": round(t_h, 3),
            "baseline_max_T_product_C": round(base.max_product_temperature, 3),
            "baseline_total_cycle_h": round(base.total_cycle_time / 3600.0, 3)}
    return {"all_pass": all(r["passed"] for r in results), "results": results, "metadata": meta}


def main():
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    for name in ("velanor.core.moving_boundary", "velanor.suites.pharma.lyophilization.models"):
        logging.getLogger(name).setLevel(logging.CRITICAL)

    base = LyophilizationInput()
    t_v, res = best_of(lambda: LyophilizationOptimizer(base, n_trials=N_TRIALS).run(), 3)
    t_p, study = best_of(lambda: python_study(base, N_TRIALS), 3)
    assert [(t.params, t.value, t.state) for t in res.study.trials] == [
        (t.params, t.value, t.state) for t in study.trials]
    assert res.best_value == study.best_value and res.best_params == study.best_params
    report(f"cycle optimiser, {N_TRIALS} trials", t_v, t_p)
    print(f"  shortest feasible cycle {res.best_value / 3600.0:.2f} h, {res.n_pruned} trials pruned")

    cases = {"orbek_2002_sucrose": orbek_2002_sucrose_case, "tasseni_2008_mannitol": tasseni_2008_mannitol_case}
    t_v, out = best_of(lambda: [run_validation_case(name) for name in cases], 5)
    t_p, ref = best_of(lambda: [python_check_case(*make()) for make in cases.values()], 5)
    for got, want, name in zip(out, ref, cases):
        assert got == {"case": name, **want}, (got, want)
    report("validation cases, both", t_v, t_p)
    print("  " + ", ".join(f"{o['case']}: {'PASS' if o['all_pass'] else 'FAIL'}" for o in out))


if __name__ == "__main__":
    main()
