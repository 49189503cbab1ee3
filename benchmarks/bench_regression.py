"""The main jobs of the package, timed so that a slowdown is seen.

Each line is one public call with default inputs, best of several runs:

    BuildingLoads(BuildingHVACInput()).run() and .run_hourly() (the calculator built once),
    hvac_design(BuildingHVACInput()), annual_simulation(HeatPumpDesignInput()),
    lyo_sensitivity(LyophilizationInput(), method="morris", n_trajectories=4, seed=s), serial, mean of seeds 1-3,
    LyophilizationModel(LyophilizationInput()).run(), compute_safezone(LyophilizationInput()) serial,
    LyophilizationInput(), and the three-pulse borefield_length of the method's worked example.

Where a plain NumPy/SciPy form of the same work exists in the other benchmarks (the year of hourly loads,
the annual bins, the three-pulse length), it is timed beside velanor and both answers are checked equal.

    python bench_regression.py                       this build (compute_safezone only when named: it takes seconds)
    python bench_regression.py loads annual          only the jobs named
    python bench_regression.py --against DIR [jobs]  this build beside another installed in DIR (e.g. with
                                                     pip install --no-deps --no-build-isolation --target DIR <checkout>),
                                                     in one run, each in its own process pinned to its own core

Run from this folder (the transcriptions are imported from the other benchmark scripts).
"""

from __future__ import annotations

import argparse
import json
import logging
import math
import os
import statistics
import subprocess
import sys
import time
import warnings

JOBS = ("run", "run_hourly", "design", "morris", "annual", "model", "safezone", "input", "borefield")
LABELS = {
    "run": "BuildingLoads(...).run()",
    "run_hourly": "BuildingLoads(...).run_hourly()",
    "design": "hvac_design(BuildingHVACInput())",
    "morris": "lyo_sensitivity Morris r=4, seeds 1-3 (mean)",
    "annual": "annual_simulation(HeatPumpDesignInput())",
    "model": "LyophilizationModel(...).run()",
    "safezone": "compute_safezone(LyophilizationInput())",
    "input": "LyophilizationInput()",
    "borefield": "borefield_length(...) (worked example)",
}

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


def velanor_times(names):
    """{job: seconds} of this build."""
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

    calculator = BuildingLoads(BuildingHVACInput()) if {"run", "run_hourly"} & set(names) else None
    jobs = {
        "run": lambda: best(calculator.run, 7),
        "run_hourly": lambda: best(calculator.run_hourly, 7),
        "design": lambda: best(lambda: hvac_design(BuildingHVACInput()), 5),
        "morris": lambda: statistics.mean(
            best(lambda: lyo_sensitivity(LyophilizationInput(), method="morris", n_trajectories=4, seed=s), 3)
            for s in (1, 2, 3)),
        "annual": lambda: best(lambda: annual_simulation(HeatPumpDesignInput()), 7),
        "model": lambda: best(lambda: LyophilizationModel(LyophilizationInput()).run(), 7),
        "safezone": lambda: best(lambda: compute_safezone(LyophilizationInput()), 1),
        "input": lambda: best(LyophilizationInput, 7, 2000),
        "borefield": lambda: best(lambda: borefield_length(**BOREFIELD), 7, 2000),
    }
    return {name: jobs[name]() for name in names}


def transcription_times(names):
    """{job: seconds} of the NumPy/SciPy forms that exist, each checked against velanor's answer."""
    import numpy as np

    out = {}
    if "run_hourly" in names:
        from bench_loads import hourly_numpy
        from velanor.suites.thermal.building_hvac.loads import BuildingLoads
        from velanor.suites.thermal.building_hvac.models import BuildingHVACInput

        record = BuildingHVACInput()
        calculator = BuildingLoads(record)
        year = calculator.run_hourly()
        ref = hourly_numpy(record, calculator._weather)
        for key, value in ref.items():
            np.testing.assert_allclose(year[key], value, rtol=1e-9, atol=1e-9 * max(1.0, np.abs(value).max()))
        out["run_hourly"] = best(lambda: hourly_numpy(record, calculator._weather), 3)
    if "annual" in names:
        from bench_heatpump import city_data, load_key_values, load_thermal_table, numpy_annual, pr_fluid
        from velanor.core.weather_data import load_city
        from velanor.suites.thermal.heatpump.annual import annual_simulation
        from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput

        inp = HeatPumpDesignInput(seasonal_standards=[])
        _, site = city_data(inp.city)
        temp = load_city(inp.city).temperature_series()
        hp, cond = load_key_values("heat_pump_engineering"), load_key_values("hvac_design_conditions")
        row = next(r for r in load_thermal_table("refrigerant_properties") if r["refrigerant"] == inp.refrigerant)
        cop = pr_fluid(row)
        got = annual_simulation(inp)
        ref = numpy_annual(temp, site, cop, hp, cond)
        assert np.allclose((got["annual_delivered_kwh"], got["annual_energy_kwh"], got["seasonal_cop"]), ref,
                           rtol=1e-8), (got, ref)
        out["annual"] = best(lambda: numpy_annual(temp, site, cop, hp, cond), 7)
    if "borefield" in names:
        from bench_geoloop import borefield_length_scipy
        from velanor.suites.thermal.heatpump.geoloop import borefield_length

        args = [BOREFIELD[k] for k in ("qlc_kw", "qlh_kw", "cop_c", "cop_h", "plfm", "eflh_c_h", "eflh_h_h",
                                       "k_ground_w_mk", "alpha_m2_day", "t_ground_c", "t_wi_c", "t_wo_c", "fsc",
                                       "rb", "bore_diameter_m")]
        got = borefield_length(**BOREFIELD)
        l_c, l_h = borefield_length_scipy(*args)
        assert math.isclose(got["cooling_length_m"], l_c, rel_tol=1e-6), (got, l_c)
        assert math.isclose(got["heating_length_m"], l_h, rel_tol=1e-6), (got, l_h)
        out["borefield"] = best(lambda: borefield_length_scipy(*args), 7, 200)
    return out


def shown(t):
    if t is None:
        return f"{'-':>10}   "
    return f"{t * 1e6:10.2f} us" if t < 1e-3 else f"{t * 1e3:10.2f} ms" if t < 1.0 else f"{t:10.3f} s "


def worker(names, with_transcriptions):
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    times = {"velanor": velanor_times(names)}
    if with_transcriptions:
        times["numpy"] = transcription_times(names)
    json.dump(times, sys.stdout)


def pinned(core, env, args):
    """This script as a worker process on one core, started now."""
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", *args]
    return subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True,
                            preexec_fn=lambda: os.sched_setaffinity(0, {core}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("jobs", nargs="*", choices=[[], *JOBS], metavar="job", help=", ".join(JOBS))
    parser.add_argument("--against", metavar="DIR", help="another build, installed in DIR, timed beside this one")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--no-numpy", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    names = opts.jobs or [j for j in JOBS if j != "safezone"]
    if opts.worker:
        worker(names, not opts.no_numpy)
        return
    cores = sorted(os.sched_getaffinity(0))
    here = dict(os.environ)
    procs = {"new": pinned(cores[-1], here, names)}
    if opts.against:
        there = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(opts.against), os.getcwd()]))
        procs["old"] = pinned(cores[-2] if len(cores) > 1 else cores[0], there, [*names, "--no-numpy"])
    results = {}
    for key, proc in procs.items():
        text, _ = proc.communicate()
        if proc.returncode:
            sys.exit(f"the {key} build's run failed (status {proc.returncode})")
        results[key] = json.loads(text)
    new, numpy = results["new"]["velanor"], results["new"].get("numpy", {})
    old = results["old"]["velanor"] if "old" in results else {}
    head = f"{'job':<46} " + (f"{'other build':>13} " if old else "") + f"{'velanor':>13} " + \
        ("  ratio " if old else "") + f"{'NumPy/SciPy':>13}"
    print(head)
    for name in names:
        line = f"{LABELS[name]:<46} "
        if old:
            line += shown(old[name]) + " "
        line += shown(new[name]) + " "
        if old:
            line += f"{old[name] / new[name]:7.2f} "
        line += shown(numpy.get(name))
        print(line)


if __name__ == "__main__":
    main()
