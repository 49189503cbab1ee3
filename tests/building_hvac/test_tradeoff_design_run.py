"""The design scan and the searches on the real design run (small grids, few trials)."""

import pytest

from velanor.suites.thermal.building_hvac import tradeoff as tr
from velanor.suites.thermal.building_hvac.design import hvac_design
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput

FIELDS = ("annual_total_energy_kwh", "eui_kwh_m2", "peak_cooling_load_kw")


@pytest.fixture(scope="module")
def base():
    return BuildingHVACInput()


def test_the_module_runs_the_design_pipeline():
    assert tr.hvac_design is hvac_design


def test_a_scan_of_shgc_and_cop_gives_the_design_run_of_each_point(base):
    before = base.model_dump()
    rows = tr.scan_design(base, {"window_shgc": [0.25, 0.55], "system_cop": [3.0, 5.0]})
    assert [(r["window_shgc"], r["system_cop"]) for r in rows] == [(0.25, 3.0), (0.25, 5.0), (0.55, 3.0), (0.55, 5.0)]
    for row in rows:
        result = hvac_design(tr._set_cop(tr._set_shgc(base, row["window_shgc"]), row["system_cop"]))
        assert [row[f] for f in FIELDS] == [getattr(result, f) for f in FIELDS]
        assert row["eui_kwh_m2"] == pytest.approx(row["annual_total_energy_kwh"] / base.floor_area_m2, rel=1e-12)
    low_sun, high_sun = rows[:2], rows[2:]
    for pair in (low_sun, high_sun):  # a better plant needs less energy for the same loads
        assert pair[1]["annual_total_energy_kwh"] < pair[0]["annual_total_energy_kwh"]
        assert pair[1]["peak_cooling_load_kw"] == pair[0]["peak_cooling_load_kw"]
    assert high_sun[0]["peak_cooling_load_kw"] > low_sun[0]["peak_cooling_load_kw"]  # more solar gain
    assert base.model_dump() == before


def test_better_insulated_walls_need_less_energy(base):
    rows = tr.scan_design(base, {"wall_u": [0.2, 1.2]})
    assert rows[0]["annual_total_energy_kwh"] < rows[1]["annual_total_energy_kwh"]


@pytest.mark.parametrize("objective", ["min_annual_energy", "pareto"])
def test_a_short_search_reports_what_the_design_run_gives_for_its_parameters(base, objective):
    before = base.model_dump()
    out = tr.optimize_design(base, objective, n_trials=3, seed=5)
    assert tr.optimize_design(base, objective, n_trials=3, seed=5) == out
    rows = [out] if objective == "min_annual_energy" else out["front"]
    assert rows
    for row in rows:
        p = row["best_params"] if objective == "min_annual_energy" else row["params"]
        candidate = tr._make_candidate(base, p["wall_u"], p["window_shgc"], p["system_cop"])
        result = hvac_design(candidate)
        if objective == "min_annual_energy":
            assert row["best_annual_energy_kwh"] == result.annual_total_energy_kwh
        else:
            assert (row["annual_energy_kwh"], row["annual_carbon_tonne"], row["annual_cost_yuan"]) == \
                   tr._pareto_objectives(result, candidate)
            assert row["annual_carbon_tonne"] > 0.0 and row["annual_cost_yuan"] > 0.0
    if objective == "pareto":
        vectors = [(r["annual_energy_kwh"], r["annual_carbon_tonne"], r["annual_cost_yuan"]) for r in rows]
        for v in vectors:
            assert not any(all(a <= b for a, b in zip(o, v)) and o != v for o in vectors)
        assert out["n_pareto"] == len(rows) and out["n_trials"] == 3
    assert base.model_dump() == before
