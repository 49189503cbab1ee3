"""Energy-code compliance and thermal-bridge psi values: velanor beside the same steps in plain Python.

Both sides read the same energy-code tables through velanor.config.standards
(a JSON file per table, read on every call, as the design run does) and the
same design record.  Workloads:

* the three codes (GB 50189, ASHRAE 90.1, EU ecodesign) for the default
  office, the checker built and run once per design, as in a design run;
* the same for a building of 200 walls and 400 windows (the worst-element
  reduction over many records);
* the three codes again with the tables held in memory on both sides (the
  module's load_standard swapped for a lookup), the checker's own work;
* the psi values of 300 thermal bridges from the default table.

There is no array arithmetic to vectorise here: the work is reading records
and tables and building maps, so the baseline is the plain Python a good
programmer would write for it.
"""

from __future__ import annotations

from timing import best_of, report

from velanor.config.standards import load_standard
from velanor.suites.thermal.building_hvac import compliance
from velanor.core.seasonal_performance import SeasonalPerformance
from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.building_hvac.compliance import run_compliance
from velanor.suites.thermal.building_hvac.junction import run_junction
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput, ThermalBridge

REPEAT = 50
CODES = ["gb50189", "ashrae_901", "eu_erp"]
LABELS = ["A+++", "A++", "A+", "A", "B", "C", "D", "E", "F", "G"]
ENERGY = {"eui_kwh_m2": 92.5, "scop_heating": 3.1}


def python_compliance(design, energy, codes):
    """The compliance map of the same rules, in plain Python."""
    cities = load_standard("climate_zones").data["cities"]
    entry = cities.get(design.city, {})
    zones = {"gb50189": str(entry.get("gb_zone", "cold")), "ashrae_901": str(entry.get("ashrae_zone", "4A"))}
    eui = float(energy["eui_kwh_m2"])
    wall = max((w.u_value() for w in design.walls), default=None)
    window = max((w.u_value for w in design.windows), default=None)
    shgc = max((w.shgc for w in design.windows), default=None)
    roof = design.roof.u_value()
    figures = [("wall_u_ok", wall, "wall_u_max"), ("roof_u_ok", roof, "roof_u_max"),
               ("window_u_ok", window, "window_u_max"), ("window_shgc_ok", shgc, "window_shgc_max"),
               ("eui_ok", eui, "eui_max_kwh_m2")]
    verdicts, provenance = {}, {}
    for code in codes:
        if code == "eu_erp":
            table = load_standard("eu_erp")
            req = table.data
            scop = float(energy.get("scop_heating") or 0.0)
            label = SeasonalPerformance.eu_energy_label(scop)
            threshold = str(req["min_energy_label"])
            verdicts[code] = {"scop_ok": scop >= float(req["scop_min"]),
                              "label_ok": LABELS.index(label) <= LABELS.index(threshold),
                              "eui_ok": eui <= float(req["annual_eui_max_kwh_m2"])}
            provenance[code] = {"version": table.version, "source": table.source, "reference": table.reference,
                                "scop_heating": scop, "energy_label": label}
            continue
        table = load_standard("gb50189_limits" if code == "gb50189" else "ashrae901_limits")
        limits = table.data["zones"][zones[code]]
        verdicts[code] = {test: "not applicable" if value is None else value <= float(limits[key])
                          for test, value, key in figures}
        provenance[code] = {"version": table.version, "source": table.source, "reference": table.reference}
    return {"compliance": verdicts, "compliance_meta": provenance}


def python_junction(design, defaults):
    psi = {}
    for bridge in design.junctions or []:
        psi[bridge.type] = defaults.get(bridge.type, 0.1)
    return {"junction_psi_values": psi, "used_fem": False}


def large_building():
    base = BuildingHVACInput()
    walls = [base.walls[i % 4].model_copy(update={"area": 1.0 + i}) for i in range(200)]
    windows = [base.windows[i % 4].model_copy(update={"u_value": 1.5 + (i % 17) / 10, "shgc": 0.3 + (i % 5) / 20})
               for i in range(400)]
    return base.model_copy(update={"walls": walls, "windows": windows})


def main():
    print(__doc__.splitlines()[0])
    for label, design in (("three codes, default office", BuildingHVACInput()),
                          ("three codes, 200 walls and 400 windows", large_building())):
        t_v, got = best_of(lambda: run_compliance(design, {}, ENERGY, CODES), REPEAT)
        t_p, want = best_of(lambda: python_compliance(design, ENERGY, CODES), REPEAT)
        assert got == want, (got, want)
        report(label, t_v, t_p)

    held = {name: load_standard(name) for name in ("climate_zones", "gb50189_limits", "ashrae901_limits", "eu_erp")}
    global load_standard
    compliance.load_standard = load_standard = held.__getitem__
    design = BuildingHVACInput()
    t_v, got = best_of(lambda: run_compliance(design, {}, ENERGY, CODES), REPEAT * 20)
    t_p, want = best_of(lambda: python_compliance(design, ENERGY, CODES), REPEAT * 20)
    assert got == want
    report("three codes, tables in memory", t_v, t_p)

    kinds = ["window_frame", "balcony_slab", "beam_column", "parapet"]
    bridges = BuildingHVACInput(junctions=[ThermalBridge(type=f"{kinds[i % 4]}_{i % 50}") for i in range(300)])
    table = load_key_values("junction_psi_defaults")
    defaults = {"window_frame": table["psi_window_frame"], "balcony_slab": table["psi_balcony_slab"],
                "beam_column": table["psi_beam_column"]}
    t_v, got = best_of(lambda: run_junction(bridges), REPEAT)
    t_p, want = best_of(lambda: python_junction(bridges, defaults), REPEAT)
    assert got == want
    report("psi values of 300 bridges", t_v, t_p)


if __name__ == "__main__":
    main()
