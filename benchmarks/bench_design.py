"""Plant component energy and the building design run: velanor beside plain NumPy.

Three workloads on one office (500 m², the shipped design conditions):

* the VAV split of a year of hourly loads (8760 hours): fan power by the cube
  of the part-load ratio, pumps by the larger load, reheat the heating sum;
  NumPy does it as whole-array operations;
* the DOAS split of the same year: the occupied hours come from the envelope
  model's schedule (velanor asks it for one week, which the year repeats;
  the NumPy form asks it for every hour), the rest is arrays;
* the whole design run hvac_design (design-day loads, annual energy, psi
  values, energy codes, packing) beside the same four steps called from
  Python and packed into the result record;
* the same design run with the load calculator's two runs (the design day
  and the year) answered from a store, in both forms: the part of the design
  run outside the loads (annual energy model, plant split, psi values, energy
  codes, packing), which the loads' own speed does not move.  The loads part
  is printed as the difference.

Both forms sum the same terms in different orders: they agree to a few ulps
of the annual sums (rel 1e-12).
"""

from __future__ import annotations

import numpy as np
from timing import best_of, report

from velanor.core.building_envelope import EnvelopeModel
from velanor.core.weather_data import load_city
from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput, BuildingHVACResult
from velanor.suites.thermal.building_hvac.plantroom import system_annual_energy

REPEAT = 7
REL_TOL = 1e-12


def pump_numpy(t, cool, heat):
    """Pump kWh: each hour's larger load at the chilled-water figure when cooling governs, the hot-water one else."""
    heat = heat[: cool.size]
    w = np.where(cool >= heat, cool * t["system_pump_w_per_kw"], heat * t["system_hot_water_pump_w_per_kw"])
    return float((w / 1000.0).sum())


def vav_numpy(cool, heat, peak):
    t = load_key_values("hvac_design_conditions")  # read per model, as the split reads it
    peak = max(peak, 1.0)
    p_full = peak * 1000.0 / (1.206 * 1000.0 * t["system_supply_dt_c"]) * t["system_vav_sfp_w_m3s"] / 1000.0
    active = np.maximum(cool, heat[: cool.size])
    ratio = np.maximum(np.minimum(active / peak, 1.0), t["system_fan_min_ratio"])
    return float((p_full * ratio ** 3).sum()), pump_numpy(t, cool, heat)


def doas_numpy(inp, cool, heat):
    t = load_key_values("hvac_design_conditions")
    area = inp.floor_area_m2
    flow = inp.fresh_air_rate * (inp.occupancy_density * area if inp.fresh_air_unit == "per_person" else area)
    p_full = flow / 3600.0 * t["system_doas_sfp_w_m3s"] / 1000.0
    env = EnvelopeModel(load_city(inp.city))
    occupied = np.array([env.internal_loads(inp.schedule_template, h)["lighting"] / 10.0 > 0.0
                         for h in range(cool.size)])
    return float(p_full * occupied.sum()), pump_numpy(t, cool, heat)


def design_python(inp, run_loads=None):
    from velanor.suites.thermal.building_hvac.compliance import run_compliance
    from velanor.suites.thermal.building_hvac.energy import run_energy
    from velanor.suites.thermal.building_hvac.junction import run_junction

    if run_loads is None:
        from velanor.suites.thermal.building_hvac.loads import run_loads
    loads = run_loads(inp)
    energy = run_energy(inp, loads)
    junction = run_junction(inp)
    compliance = run_compliance(inp, loads, energy, None)
    margin = float(load_key_values("hvac_design_conditions")["equipment_sizing_margin"])
    return BuildingHVACResult(
        peak_cooling_load_kw=float(loads["peak_cooling_load_kw"]),
        peak_heating_load_kw=float(loads["peak_heating_load_kw"]),
        hourly_cooling_load=loads["hourly_cooling_load"], hourly_heating_load=loads["hourly_heating_load"],
        load_breakdown=loads["load_breakdown"],
        annual_cooling_energy_kwh=float(energy["annual_cooling_energy_kwh"]),
        annual_heating_energy_kwh=float(energy["annual_heating_energy_kwh"]),
        annual_total_energy_kwh=float(energy["annual_total_energy_kwh"]), eui_kwh_m2=float(energy["eui_kwh_m2"]),
        recommended_chiller_capacity_kw=float(loads["peak_cooling_load_kw"]) * margin,
        recommended_boiler_capacity_kw=float(loads["peak_heating_load_kw"]) * margin,
        junction_psi_values=junction.get("junction_psi_values"), compliance=compliance["compliance"],
        compliance_meta=compliance["compliance_meta"])


def check(label, got, want):
    for g, w in zip(got, want):
        assert abs(g - w) <= REL_TOL * max(abs(w), 1.0), (label, got, want)


def main():
    rng = np.random.default_rng(3)
    cool = np.clip(rng.normal(10.0, 12.0, 8760), 0.0, None)
    heat = np.where(cool > 0.0, 0.0, np.clip(rng.normal(15.0, 10.0, 8760), 0.0, None))
    loads = {"hourly_cooling_load_kw": cool, "hourly_heating_load_kw": heat, "peak_cooling_load_kw": 45.0}
    vav = BuildingHVACInput()
    doas = vav.model_copy(update={"system_type": "doas"})

    t_v, d = best_of(lambda: system_annual_energy(vav, loads, 0.0), REPEAT)
    t_p, ref = best_of(lambda: vav_numpy(cool, heat, 45.0), REPEAT)
    check("vav", (d["fan_kwh"], d["pump_kwh"]), ref)
    report("VAV split of 8760 hours", t_v, t_p)

    t_v, d = best_of(lambda: system_annual_energy(doas, loads, 0.0), REPEAT)
    t_p, ref = best_of(lambda: doas_numpy(doas, cool, heat), REPEAT)
    check("doas", (d["fan_kwh"], d["pump_kwh"]), ref)
    report("DOAS split of 8760 hours", t_v, t_p)

    try:
        from velanor.suites.thermal.building_hvac.design import hvac_design

        t_v, r = best_of(lambda: hvac_design(vav), 3)
    except (ImportError, NotImplementedError) as exc:
        print(f"design run not timed: {type(exc).__name__}: {exc}")
        return
    t_p, ref = best_of(lambda: design_python(vav), 3)
    assert r == ref
    report("Design run of the default office", t_v, t_p)
    t_whole = t_v

    # the loads answered from a store: the design module's run_loads and the energy model's BuildingLoads (whose
    # full-year run it calls) are module attributes, looked up at each call
    from velanor.suites.thermal.building_hvac import design, energy

    day = design.run_loads(vav)
    calculator = energy.BuildingLoads(vav)
    year = calculator.run_hourly()

    class StoredYear:
        """The load calculator of vav with its full-year run answered from the store."""

        def __init__(self, design_input):
            self._env = calculator._env

        def run_hourly(self):
            return year

    real = design.run_loads, energy.BuildingLoads
    design.run_loads, energy.BuildingLoads = (lambda design_input: day), StoredYear
    try:
        t_v, r = best_of(lambda: hvac_design(vav), REPEAT * 3)
        t_p, ref = best_of(lambda: design_python(vav, lambda design_input: day), REPEAT * 3)
    finally:
        design.run_loads, energy.BuildingLoads = real
    assert r == ref
    report("  the part outside the loads", t_v, t_p)
    print(f"  the loads part (whole run - outside part)     velanor {(t_whole - t_v) * 1e3:9.3f} ms")


if __name__ == "__main__":
    main()
