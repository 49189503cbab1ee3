"""The main jobs of the package, timed in this interpreter (best of several runs).

Run it with the build to measure first on the path, e.g. beside an older build installed with
`pip install --no-deps --no-build-isolation --target DIR <checkout>`:

    PYTHONPATH=DIR taskset -c 2 .venv/bin/python benchmarks/main_jobs.py loads design
    taskset -c 3 .venv/bin/python benchmarks/main_jobs.py loads design

With no arguments every job runs; name jobs to run only those (the design-space scan, `safezone`, takes
seconds and runs only when named).
"""

from __future__ import annotations

import logging
import math
import statistics
import sys
import time
import warnings

JOBS = ("loads", "design", "morris", "annual", "model", "input", "borefield", "safezone")

# The three-pulse sizing of the method's worked example.
BOREFIELD = dict(qlc_kw=72.0, qlh_kw=47.0, cop_c=4.2, cop_h=4.4, plfm=0.28, eflh_c_h=760.0, eflh_h_h=245.0,
                 k_ground_w_mk=2.4, alpha_m2_day=0.1, t_ground_c=15.0, t_wi_c=30.0, t_wo_c=35.0, fsc=1.04,
                 rb=0.11, bore_diameter_m=0.02)


def best(fn, repeat, inner=1):
    """The shortest mean time of `inner` calls of fn() over `repeat` rounds (s)."""
    out = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        out = min(out, (time.perf_counter() - t0) / inner)
    return out


def main(names):
    from velanor.config.pharma_schemas import LyophilizationInput
    from velanor.suites.pharma.lyophilization.models import LyophilizationModel
    from velanor.suites.pharma.lyophilization.safezone import compute_safezone
    from velanor.suites.pharma.lyophilization.sensitivity import lyo_sensitivity
    from velanor.suites.thermal.building_hvac.design import hvac_design
    from velanor.suites.thermal.building_hvac.loads import BuildingLoads
    from velanor.suites.thermal.building_hvac.models import BuildingHVACInput
    from velanor.suites.thermal.heatpump.annual import annual_simulation
    from velanor.suites.thermal.heatpump.geoloop import borefield_length
    from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput

    rows = []
    if "loads" in names:
        c = BuildingLoads(BuildingHVACInput())
        rows.append(("BuildingLoads(...).run()", best(c.run, 7)))
        rows.append(("BuildingLoads(...).run_hourly()", best(c.run_hourly, 7)))
    if "design" in names:
        rows.append(("hvac_design(BuildingHVACInput())", best(lambda: hvac_design(BuildingHVACInput()), 5)))
    if "morris" in names:
        rows.append(("lyo_sensitivity, Morris, 4 trajectories, seeds 1-3", statistics.mean(
            best(lambda: lyo_sensitivity(LyophilizationInput(), method="morris", n_trajectories=4, seed=s), 3)
            for s in (1, 2, 3))))
    if "annual" in names:
        rows.append(("annual_simulation(HeatPumpDesignInput())", best(lambda: annual_simulation(HeatPumpDesignInput()), 7)))
    if "model" in names:
        rows.append(("LyophilizationModel(LyophilizationInput()).run()",
                     best(lambda: LyophilizationModel(LyophilizationInput()).run(), 7)))
    if "input" in names:
        rows.append(("LyophilizationInput()", best(LyophilizationInput, 7, 2000)))
    if "borefield" in names:
        rows.append(("borefield_length(...)", best(lambda: borefield_length(**BOREFIELD), 7, 2000)))
    if "safezone" in names:
        rows.append(("compute_safezone(LyophilizationInput())", best(lambda: compute_safezone(LyophilizationInput()), 1)))
    for name, t in rows:
        shown = f"{t * 1e6:10.2f} us" if t < 1e-3 else f"{t * 1e3:10.2f} ms" if t < 1.0 else f"{t:10.3f} s"
        print(f"{name:<52} {shown}")


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    asked = sys.argv[1:] or [j for j in JOBS if j != "safezone"]
    unknown = [a for a in asked if a not in JOBS]
    if unknown:
        sys.exit(f"unknown job(s) {unknown}; known: {', '.join(JOBS)}")
    main(set(asked))
