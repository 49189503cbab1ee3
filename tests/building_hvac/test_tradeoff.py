"""Design variants, the design scan and the two design searches of a building (tradeoff).

The design run and the carbon and cost summary are replaced by small fakes whose figures follow
simple physics of the candidate record (energy rising with the envelope's U-values and SHGC and
falling with the COP), so every figure the module reports can be checked by hand.
"""

import collections
import itertools
import math
import sys
import types
import warnings

import pytest

from velanor.suites.thermal.building_hvac import models
from velanor.suites.thermal.building_hvac import tradeoff as tr
from velanor.suites.thermal.building_hvac.models import (
    BuildingHVACInput,
    BuildingHVACResult,
    MaterialLayer,
    WallConstruction,
)

U_TOL = 1e-06
LOW_FACTOR = 0.010000000000000085  # where the bisection ends when every step moves its upper end down
SUMMARY_MODULE = "velanor.core.energy_carbon"


# ---------------------------------------------------------------- records and fakes

def layer(thickness_m, k_w_mk):
    return MaterialLayer(thickness_m=thickness_m, k_w_mk=k_w_mk, rho_kg_m3=1000.0, cp_j_kgk=1000.0)


def wall(name, *layers, area=50.0):
    return WallConstruction(name=name, layers=list(layers), area=area)


def two_wall_building():
    """Two walls of different build-up: a three-layer insulated wall and a single brick leaf."""
    return BuildingHVACInput(walls=[
        wall("insulated", layer(0.02, 0.93), layer(0.08, 0.039), layer(0.2, 0.22)),
        wall("brick", layer(0.24, 0.81), area=30.0),
    ])


def building_with_wall_u(*u_values):
    """A building whose walls (one layer each, 0.1 m) have the given U-values, W/(m²·K)."""
    walls = [wall(f"w{i}", layer(0.1, 0.1 / (1.0 / u - 0.17))) for i, u in enumerate(u_values)]
    return BuildingHVACInput(walls=walls)


def snapshot(record):
    return record.model_dump()


def figures(candidate):
    """The fake design physics: conduction and solar gains over the COP, kWh and kW."""
    ua = sum(w.u_value() * w.area for w in candidate.walls) + sum(w.u_value * w.area for w in candidate.windows)
    solar = sum(w.shgc * w.area for w in candidate.windows)
    cop = candidate.system_cop
    energy = (60.0 * ua + 500.0 * solar) / cop
    return {
        "annual_total_energy_kwh": energy,
        "eui_kwh_m2": energy / candidate.floor_area_m2,
        "peak_cooling_load_kw": 0.03 * ua + 0.6 * solar,
        "peak_heating_load_kw": 0.05 * ua + 5.0 * cop * cop,  # a bigger machine for a higher COP
    }


def result_of(f):
    return BuildingHVACResult(
        peak_cooling_load_kw=f["peak_cooling_load_kw"], peak_heating_load_kw=f["peak_heating_load_kw"],
        hourly_cooling_load=[0.0] * 24, hourly_heating_load=[0.0] * 24, load_breakdown={},
        annual_cooling_energy_kwh=0.4 * f["annual_total_energy_kwh"],
        annual_heating_energy_kwh=0.6 * f["annual_total_energy_kwh"],
        annual_total_energy_kwh=f["annual_total_energy_kwh"], eui_kwh_m2=f["eui_kwh_m2"],
        recommended_chiller_capacity_kw=f["peak_cooling_load_kw"],
        recommended_boiler_capacity_kw=f["peak_heating_load_kw"],
        junction_psi_values=None, compliance={}, compliance_meta={},
    )


def summary_of(energy, demand):
    """The fake carbon and cost summary: carbon from energy, cost from energy and peak demand."""
    return {"annual_carbon_tonne": {"total_tonne": 0.000581 * energy, "grid_tonne": 0.0},
            "annual_total_cost_yuan": 0.8 * energy + 400.0 * demand}


@pytest.fixture
def runs(monkeypatch):
    """Swaps in the fake design run; lists every candidate it was given."""
    seen = []

    def fake_design(candidate):
        seen.append(candidate)
        return result_of(figures(candidate))

    monkeypatch.setattr(tr, "hvac_design", fake_design)
    return seen


@pytest.fixture
def summaries(monkeypatch):
    """Swaps in the fake carbon and cost summary; lists the (energy, demand) of every call."""
    calls = []
    module = types.ModuleType(SUMMARY_MODULE)

    def carbon_cost_summary(*args, **kwargs):
        assert not kwargs
        calls.append(args)
        return summary_of(*args)

    module.carbon_cost_summary = carbon_cost_summary
    monkeypatch.setitem(sys.modules, SUMMARY_MODULE, module)
    return calls


@pytest.fixture
def caught():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        yield seen


def factor_of(original, fitted):
    """The conductivity factor of each layer of a fitted wall."""
    return [b.k_w_mk / a.k_w_mk for a, b in zip(original.layers, fitted.layers)]


# ---------------------------------------------------------------- variants

@pytest.mark.parametrize("target", [0.2, 0.5, 1.7])
def test_each_wall_reaches_the_target_with_its_own_uniform_factor(caught, target):
    base = two_wall_building()
    before = snapshot(base)
    out = tr._set_wall_u(base, target)
    assert type(out) is BuildingHVACInput and out is not base
    factors = []
    for original, fitted in zip(base.walls, out.walls):
        assert abs(fitted.u_value() - target) < U_TOL
        f = factor_of(original, fitted)
        assert max(f) == pytest.approx(min(f), rel=1e-15)  # one factor for all layers of a wall
        assert 0.01 <= f[0] <= 100.0
        assert [(a.thickness_m, a.rho_kg_m3, a.cp_j_kgk) for a in original.layers] == \
               [(b.thickness_m, b.rho_kg_m3, b.cp_j_kgk) for b in fitted.layers]
        assert (fitted.name, fitted.area) == (original.name, original.area)
        factors.append(f[0])
    assert factors[0] != pytest.approx(factors[1], rel=1e-3)  # different build-ups, different factors
    assert out.windows is base.windows and out.roof is base.roof  # the rest is shared, not copied
    assert snapshot(base) == before
    assert caught == []


def test_a_wall_already_at_its_target_is_refitted_close_to_factor_one(caught):
    base = two_wall_building()
    u = base.walls[1].u_value()
    fitted = tr._set_wall_u(base, u).walls[1]
    assert abs(fitted.u_value() - u) < U_TOL
    assert factor_of(base.walls[1], fitted)[0] == pytest.approx(1.0, abs=1e-5)
    assert caught == []


@pytest.mark.parametrize("target, factor, side", [
    (0.0, LOW_FACTOR, 1),     # below what the lowest factor gives: U stays above the target
    (-1.0, LOW_FACTOR, 1),
    (0.001, LOW_FACTOR, 1),
    (50.0, 100.0, -1),        # above what factor 100 gives: U stays below
])
def test_a_target_out_of_reach_ends_at_the_bracket_and_warns_per_wall(caught, target, factor, side):
    base = two_wall_building()
    out = tr._set_wall_u(base, target)
    for original, fitted in zip(base.walls, out.walls):
        assert [b.k_w_mk for b in fitted.layers] == [a.k_w_mk * factor for a in original.layers]
        assert (fitted.u_value() - target) * side > 1e-3
    assert [w.category for w in caught] == [UserWarning, UserWarning]
    for i, w in enumerate(caught):
        fitted_u = out.walls[i].u_value()
        assert str(w.message) == (
            f"wall {i}: U-value {fitted_u!r} W/(m²·K) at the conductivity factor {factor!r} misses the target "
            f"{float(target)!r} by {abs(fitted_u - target)!r} (tolerance 1e-06; the factor is bracketed by 0.01 "
            "and 100.0)")
        assert w.filename == __file__  # attributed to the caller's line


def test_a_wall_without_layers_keeps_none_and_warns_unless_already_there(caught):
    bare = wall("bare")
    base = BuildingHVACInput(walls=[bare])
    u_bare = 1.0 / (0.13 + 0.04)
    assert tr._set_wall_u(base, u_bare).walls[0].layers == [] and caught == []
    out = tr._set_wall_u(base, 2.0)
    assert out.walls[0].layers == [] and out.walls[0].u_value() == pytest.approx(u_bare)
    assert len(caught) == 1 and str(caught[0].message).startswith("wall 0: U-value 5.88235294117647")


@pytest.mark.parametrize("operation, field, value, stored", [
    (tr._set_shgc, "shgc", 0.3, 0.3),
    (tr._set_shgc, "shgc", 1, 1.0),
    (tr._set_shgc, "shgc", 1.4, 1.4),   # no range check
    (tr._set_cop, "system_cop", 4, 4.0),
    (tr._set_cop, "system_cop", -2.5, -2.5),
    (tr._set_cop, "system_cop", True, 1.0),
])
def test_window_and_system_variants_store_floats_on_copies(operation, field, value, stored):
    base = BuildingHVACInput()
    before = snapshot(base)
    out = operation(base, value)
    if field == "shgc":
        assert [w.shgc for w in out.windows] == [stored] * len(base.windows)
        assert all(type(w.shgc) is float for w in out.windows)
        assert [w.model_dump(exclude={"shgc"}) for w in out.windows] == \
               [w.model_dump(exclude={"shgc"}) for w in base.windows]
        assert out.walls is base.walls
    else:
        assert out.system_cop == stored and type(out.system_cop) is float
        assert out.windows is base.windows
    assert snapshot(base) == before


def test_an_empty_envelope_gives_empty_lists():
    base = BuildingHVACInput(walls=[], windows=[])
    assert tr._set_wall_u(base, 0.4).walls == []
    assert tr._set_shgc(base, 0.4).windows == []
    assert tr._make_candidate(base, 0.4, 0.3, 3).system_cop == 3.0


def test_a_candidate_applies_the_three_variants_in_turn():
    base = two_wall_building()
    before = snapshot(base)
    out = tr._make_candidate(base, 0.45, 0.25, 5)
    expected = tr._set_cop(tr._set_shgc(tr._set_wall_u(base, 0.45), 0.25), 5)
    assert out == expected
    assert all(abs(w.u_value() - 0.45) < U_TOL for w in out.walls)
    assert {w.shgc for w in out.windows} == {0.25} and out.system_cop == 5.0
    assert snapshot(base) == before


@pytest.mark.parametrize("call, message", [
    (lambda: tr._make_candidate(None, "0.4", 0.3, 3.0), "wall_u must be a real number, not str"),
    (lambda: tr._make_candidate(None, 0.4, None, 3.0), "shgc must be a real number, not NoneType"),
    (lambda: tr._make_candidate(None, 0.4, 0.3, [3.0]), "cop must be a real number, not list"),
    (lambda: tr._set_wall_u(None, "0.4"), "target_u must be a real number, not str"),
    (lambda: tr._set_shgc(None, 1j), "shgc must be a real number, not complex"),
    (lambda: tr._set_cop(None, "4"), "cop must be a real number, not str"),
])
def test_numbers_are_converted_before_the_record_is_touched(call, message):
    # the record is None: reaching it would be an AttributeError
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_errors_of_the_records_pass_unchanged():
    base = BuildingHVACInput()
    odd = base.model_copy(update={"walls": [base.walls[0].model_copy(update={"layers": [object()]})]})
    with pytest.raises(AttributeError, match="k_w_mk"):
        tr._set_wall_u(odd, 0.4)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        tr._set_shgc(base.model_copy(update={"windows": 3}), 0.4)


# ---------------------------------------------------------------- the scan

def expected_row(candidate, **point):
    f = figures(candidate)
    return {**point, "annual_total_energy_kwh": f["annual_total_energy_kwh"], "eui_kwh_m2": f["eui_kwh_m2"],
            "peak_cooling_load_kw": f["peak_cooling_load_kw"]}


@pytest.mark.parametrize("vary, order", [
    ({"wall_u": [0.3, 0.5], "system_cop": [3.0, 4.0]}, [(0.3, 3.0), (0.3, 4.0), (0.5, 3.0), (0.5, 4.0)]),
    ({"system_cop": [3.0, 4.0], "wall_u": [0.3, 0.5]}, [(3.0, 0.3), (3.0, 0.5), (4.0, 0.3), (4.0, 0.5)]),
    ({"window_shgc": (0.2, 0.4, 0.6)}, [(0.2,), (0.4,), (0.6,)]),
    ({"system_cop": [2.5], "window_shgc": [0.3, 0.5], "wall_u": [0.4, 0.8]},
     [(2.5, 0.3, 0.4), (2.5, 0.3, 0.8), (2.5, 0.5, 0.4), (2.5, 0.5, 0.8)]),
])
def test_the_scan_runs_the_grid_in_order_with_the_first_key_slowest(runs, vary, order):
    base = two_wall_building()
    before = snapshot(base)
    rows = tr.scan_design(base, vary)
    keys = list(vary)
    assert [tuple(row[k] for k in keys) for row in rows] == order
    assert len(runs) == len(order)
    for row, candidate, point in zip(rows, runs, order):
        values = dict(zip(keys, point))
        assert list(row) == keys + ["annual_total_energy_kwh", "eui_kwh_m2", "peak_cooling_load_kw"]
        assert row == expected_row(candidate, **values)
        # every point starts from the base: what is not varied is the base's own
        want_u = [values["wall_u"]] * 2 if "wall_u" in values else [w.u_value() for w in base.walls]
        assert [w.u_value() for w in candidate.walls] == pytest.approx(want_u, abs=U_TOL)
        assert {w.shgc for w in candidate.windows} == {values.get("window_shgc", 0.45)}
        assert candidate.system_cop == values.get("system_cop", base.system_cop)
    assert snapshot(base) == before


def test_an_empty_scan_map_runs_the_base_design_once(runs):
    base = BuildingHVACInput()
    assert tr.scan_design(base, {}) == [expected_row(base)]
    assert runs[0] is base


def test_scan_values_are_kept_as_given_and_run_as_floats(runs):
    rows = tr.scan_design(BuildingHVACInput(), {"system_cop": [4, "3.5"], "window_shgc": [True]})
    assert [(row["system_cop"], row["window_shgc"]) for row in rows] == [(4, True), ("3.5", True)]
    assert type(rows[0]["system_cop"]) is int
    assert [(c.system_cop, type(c.system_cop), c.windows[0].shgc) for c in runs] == \
           [(4.0, float, 1.0), (3.5, float, 1.0)]


@pytest.mark.parametrize("vary", [
    {"wall_u": [0.3, 0.4], "system_cop": []},
    {"roof_u": [], "wall_u": [0.3]},  # no point, so the unknown key goes unreported
])
def test_an_empty_value_list_gives_no_rows_and_no_design_run(runs, vary):
    assert tr.scan_design(BuildingHVACInput(), vary) == []
    assert runs == []


@pytest.mark.parametrize("vary, kind, message", [
    ({"roof_u": [0.2]}, ValueError, "unknown scan parameter 'roof_u' (supported: wall_u, window_shgc, system_cop)"),
    ({"wall_u": [0.3], "Wall_U": [0.2]}, ValueError,
     "unknown scan parameter 'Wall_U' (supported: wall_u, window_shgc, system_cop)"),
    ({7: [0.2]}, ValueError, "unknown scan parameter '7' (supported: wall_u, window_shgc, system_cop)"),
    ({"roof\x00": [0.2]}, ValueError, "unknown scan parameter 'roof\x00' (supported: wall_u, window_shgc, system_cop)"),
    # the keys before an unknown one are applied first
    ({"wall_u": ["thin"], "roof_u": [0.2]}, ValueError, "could not convert string to float: 'thin'"),
    ({"roof_u": [0.2], "wall_u": ["thin"]}, ValueError,
     "unknown scan parameter 'roof_u' (supported: wall_u, window_shgc, system_cop)"),
    ({"system_cop": [None]}, TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
    (None, TypeError, "vary must be a dict, not NoneType"),
    ([("wall_u", [0.3])], TypeError, "vary must be a dict, not list"),
    (collections.OrderedDict(wall_u=[0.3]), TypeError, "vary must be a dict, not collections.OrderedDict"),
    (collections.defaultdict(list, wall_u=[0.3]), TypeError, "vary must be a dict, not collections.defaultdict"),
    ({"wall_u": 0.3}, TypeError, "vary['wall_u'] must be a sequence of values, not float"),
    ({"wall_u": itertools.count()}, ValueError, "vary['wall_u'] holds more than 100000 values (one design run each)"),
    ({"wall_u": range(1000), "system_cop": range(1000)}, ValueError,
     "vary gives more than 100000 grid points (one design run each)"),
])
def test_scan_refusals_come_before_any_design_run(runs, vary, kind, message):
    with pytest.raises(kind) as err:
        tr.scan_design(BuildingHVACInput(), vary)
    assert str(err.value) == message
    assert runs == []


def test_every_value_list_is_read_before_the_first_point(runs):
    def failing():
        yield 3.0
        raise LookupError("no more values")

    with pytest.raises(LookupError, match="^no more values$"):
        tr.scan_design(BuildingHVACInput(), {"wall_u": [0.3], "system_cop": failing()})
    assert runs == []
    rows = tr.scan_design(BuildingHVACInput(), {"system_cop": (c for c in [3.0, 4.0]), "window_shgc": [0.3]})
    assert [row["system_cop"] for row in rows] == [3.0, 4.0]


def test_a_wall_target_out_of_reach_in_a_scan_warns_at_the_callers_line(runs, caught):
    rows = tr.scan_design(two_wall_building(), {"wall_u": [0.5, 80.0]})
    assert len(rows) == 2
    assert [str(w.message)[:7] for w in caught] == ["wall 0:", "wall 1:"]
    assert all("misses the target 80.0 by" in str(w.message) and w.filename == __file__ for w in caught)


def test_points_of_one_wall_target_get_the_same_fit_on_records_of_their_own(runs, caught):
    """The wall fit of a wall_u value serves every point of that value: each point's record equals the one the
    variant operations make for it, holds its own list of walls, and an unreachable target warns at each point."""
    base = two_wall_building()
    tr.scan_design(base, {"system_cop": [3.0, 4.0], "wall_u": [0.5, 80.0]})
    in_scan = [str(w.message)[:7] for w in caught]
    assert in_scan == ["wall 0:", "wall 1:"] * 2
    expected = [tr._set_wall_u(tr._set_cop(base, cop), u) for cop in (3.0, 4.0) for u in (0.5, 80.0)]
    assert [snapshot(c) for c in runs] == [snapshot(e) for e in expected]
    assert runs[0].walls == runs[2].walls and runs[0].walls is not runs[2].walls


def test_a_failing_design_run_ends_the_scan(monkeypatch):
    seen = []

    def design(candidate):
        seen.append(candidate.system_cop)
        if len(seen) == 2:
            raise ArithmeticError("no design")
        return result_of(figures(candidate))

    monkeypatch.setattr(tr, "hvac_design", design)
    with pytest.raises(ArithmeticError, match="^no design$"):
        tr.scan_design(BuildingHVACInput(), {"system_cop": [3.0, 4.0, 5.0]})
    assert seen == [3.0, 4.0]


# ---------------------------------------------------------------- the steps of a search

class RecordingTrial:
    """A trial that answers every suggestion with the middle of its range."""

    def __init__(self):
        self.asked = []

    def suggest_float(self, *args, **kwargs):
        assert not kwargs
        self.asked.append(args)
        return (args[1] + args[2]) / 2


@pytest.mark.parametrize("base_u, low, high", [
    (1.0, 0.3, 1.5),
    (0.25, 0.25, 0.375),
    (0.1, 0.1, 0.3),
    (0.3, 0.3, 0.44999999999999996),
])
def test_suggestions_span_the_wall_range_from_the_base_u(base_u, low, high):
    trial = RecordingTrial()
    out = tr._suggest_params(trial, base_u)
    assert trial.asked == [("wall_u", low, high), ("window_shgc", 0.2, 0.6), ("system_cop", 2.5, 6.0)]
    assert out == ((low + high) / 2, 0.4, 4.25)


@pytest.mark.parametrize("cap, peak, energy, expected", [
    (None, 500.0, 1234.5, 1234.5),
    (100.0, 120.0, 1000.0, 1000.0 + 1.2e9),
    (100, 150.0, 1000.0, 1000.0 + 1.5e9),
    (100.0, 100.0, 1000.0, 1000.0),   # a peak equal to the cap is within it
    (100.0, 40.0, 1000.0, 1000.0),
    (math.inf, 1e9, 7.0, 7.0),
])
def test_the_energy_penalty_grows_with_the_ratio_of_peak_to_cap(cap, peak, energy, expected):
    result = types.SimpleNamespace(peak_cooling_load_kw=peak)
    assert tr._energy_penalty(result, cap, energy) == pytest.approx(expected, rel=1e-15)
    assert tr._energy_penalty(None, None, 3) == 3.0  # without a cap the result is not read


@pytest.mark.parametrize("cooling, heating, cop, demand", [
    (80.0, 120.0, 3.0, 40.0),
    (80.0, 120.0, 0.5, 120.0),   # a COP below 1 counts as 1
    (150, 90, 2, 75.0),
    (150.0, 90.0, 1.0, 150.0),
])
def test_carbon_and_cost_come_from_the_peak_electrical_demand(summaries, cooling, heating, cop, demand):
    result = types.SimpleNamespace(annual_total_energy_kwh=2.0e5, peak_cooling_load_kw=cooling,
                                   peak_heating_load_kw=heating)
    record = BuildingHVACInput().model_copy(update={"system_cop": cop})
    out = tr._pareto_objectives(result, record)
    assert summaries == [(2.0e5, demand)] and all(type(a) is float for a in summaries[0])
    expected = summary_of(2.0e5, demand)
    assert out == (2.0e5, expected["annual_carbon_tonne"]["total_tonne"], expected["annual_total_cost_yuan"])
    assert all(type(v) is float for v in out)


@pytest.mark.parametrize("summary, kind, message", [
    ({"annual_carbon_tonne": {}, "annual_total_cost_yuan": 1.0}, KeyError, "'total_tonne'"),
    ({"annual_carbon_tonne": {"total_tonne": 1.0}}, KeyError, "'annual_total_cost_yuan'"),
    ({"annual_carbon_tonne": {"total_tonne": "x"}, "annual_total_cost_yuan": 1.0}, ValueError,
     "could not convert string to float: 'x'"),
])
def test_a_summary_without_its_entries_fails(monkeypatch, summary, kind, message):
    module = types.ModuleType(SUMMARY_MODULE)
    module.carbon_cost_summary = lambda energy, demand: summary
    monkeypatch.setitem(sys.modules, SUMMARY_MODULE, module)
    result = types.SimpleNamespace(annual_total_energy_kwh=1.0, peak_cooling_load_kw=1.0, peak_heating_load_kw=1.0)
    with pytest.raises(kind) as err:
        tr._pareto_objectives(result, BuildingHVACInput())
    assert str(err.value) == message


@pytest.mark.parametrize("cop, kind, message", [
    (math.nan, ValueError, "system_cop = nan is not a finite number"),
    (math.inf, ValueError, "system_cop = inf is not a finite number"),
    ("3", TypeError, "system_cop must be a real number, not str"),
])
def test_a_cop_that_gives_no_demand_is_refused(summaries, cop, kind, message):
    result = types.SimpleNamespace(annual_total_energy_kwh=1.0, peak_cooling_load_kw=1.0, peak_heating_load_kw=1.0)
    with pytest.raises(kind) as err:
        tr._pareto_objectives(result, BuildingHVACInput().model_copy(update={"system_cop": cop}))
    assert str(err.value) == message and summaries == []


# ---------------------------------------------------------------- the searches

def dominated(v, others):
    return any(all(a <= b for a, b in zip(o, v)) and any(a < b for a, b in zip(o, v)) for o in others)


def trial_vector(candidate, cap=None):
    f = figures(candidate)
    demand = max(f["peak_cooling_load_kw"], f["peak_heating_load_kw"]) / max(candidate.system_cop, 1.0)
    s = summary_of(f["annual_total_energy_kwh"], demand)
    v = [f["annual_total_energy_kwh"], s["annual_carbon_tonne"]["total_tonne"], s["annual_total_cost_yuan"]]
    if cap is not None and f["peak_cooling_load_kw"] > cap:
        ratio = f["peak_cooling_load_kw"] / cap
        v = [v[0] + 1e9 * ratio, v[1] + 1e6 * ratio, v[2] + 1e9 * ratio]
    return v


def front_vectors(out):
    """The objective values of the front rows, flattened row after row."""
    return [v for r in out["front"] for v in (r["annual_energy_kwh"], r["annual_carbon_tonne"], r["annual_cost_yuan"])]


def flat(vectors):
    return [v for vector in vectors for v in vector]


def params_of(candidate):
    return (max(w.u_value() for w in candidate.walls), candidate.windows[0].shgc, candidate.system_cop)


def assert_params(params, candidate):
    assert list(params) == ["wall_u", "window_shgc", "system_cop"]
    assert all(type(v) is float for v in params.values())
    u, shgc, cop = params_of(candidate)
    assert params["wall_u"] == pytest.approx(u, abs=U_TOL)
    assert (params["window_shgc"], params["system_cop"]) == (shgc, cop)


def test_the_least_energy_search_reports_its_best_trial(runs, caught):
    base = building_with_wall_u(0.8, 1.0)
    out = tr.optimize_design(base, n_trials=12, seed=3)
    assert list(out) == ["best_annual_energy_kwh", "best_params", "n_trials"]
    assert len(runs) == 12
    energies = [figures(c)["annual_total_energy_kwh"] for c in runs]
    best = energies.index(min(energies))
    assert out["n_trials"] == best and type(out["n_trials"]) is int
    assert out["best_annual_energy_kwh"] == min(energies)
    assert_params(out["best_params"], runs[best])
    for c in runs:  # the wall range follows the largest base U-value: [0.3, 1.5]
        u, shgc, cop = params_of(c)
        assert 0.3 - U_TOL <= u <= 1.5 + U_TOL and 0.2 <= shgc <= 0.6 and 2.5 <= cop <= 6.0
    assert max(params_of(c)[0] for c in runs) > 1.0
    assert caught == []


def test_a_capped_search_prefers_designs_within_the_cap(runs):
    base = BuildingHVACInput()
    tr.optimize_design(base, n_trials=15, seed=4)
    peaks = [figures(c)["peak_cooling_load_kw"] for c in runs]
    cap = sorted(peaks)[len(peaks) // 2]  # the median peak of an uncapped search
    runs.clear()
    out = tr.optimize_design(base, constraint_peak_load_kw=cap, n_trials=15, seed=4)
    scores = [figures(c)["annual_total_energy_kwh"] + (1e9 * figures(c)["peak_cooling_load_kw"] / cap
                                                       if figures(c)["peak_cooling_load_kw"] > cap else 0.0)
              for c in runs]
    assert out["best_annual_energy_kwh"] == pytest.approx(min(scores), rel=1e-15)
    assert out["best_annual_energy_kwh"] < 1e9  # a design within the cap won
    assert figures(runs[out["n_trials"]])["peak_cooling_load_kw"] <= cap
    assert any(s > 1e9 for s in scores)


def test_the_pareto_search_returns_every_non_dominated_trial_by_energy(runs, summaries, caught):
    base = BuildingHVACInput()
    out = tr.optimize_design(base, "pareto", n_trials=16, seed=7)
    assert list(out) == ["front", "n_pareto", "n_trials"]
    assert out["n_trials"] == 16 and out["n_pareto"] == len(out["front"]) >= 2
    vectors = [trial_vector(c) for c in runs]
    on_front = [i for i, v in enumerate(vectors) if not dominated(v, vectors)]
    rows = out["front"]
    assert [r["annual_energy_kwh"] for r in rows] == sorted(r["annual_energy_kwh"] for r in rows)
    by_energy = sorted(on_front, key=lambda i: vectors[i][0])
    assert front_vectors(out) == pytest.approx(flat(vectors[i] for i in by_energy), rel=1e-12)
    for row, i in zip(rows, by_energy):
        assert list(row) == ["params", "annual_energy_kwh", "annual_carbon_tonne", "annual_cost_yuan"]
        assert_params(row["params"], runs[i])
    # carbon and cost with each candidate's own COP
    assert len(summaries) == 16
    for (energy, demand), c in zip(summaries, runs):
        f = figures(c)
        assert energy == f["annual_total_energy_kwh"]
        assert demand == pytest.approx(max(f["peak_cooling_load_kw"], f["peak_heating_load_kw"]) / c.system_cop,
                                       rel=1e-15)
    assert len({c.system_cop for c in runs}) == 16
    assert caught == []


def test_a_capped_pareto_search_penalises_the_three_objectives(runs, summaries):
    base = BuildingHVACInput()
    cap = 0.5 * figures(base)["peak_cooling_load_kw"]
    out = tr.optimize_design(base, "pareto", constraint_peak_load_kw=cap, n_trials=8, seed=2)
    vectors = [trial_vector(c, cap) for c in runs]
    assert any(v[0] > 1e9 for v in vectors)
    expected = sorted((v for v in vectors if not dominated(v, vectors)), key=lambda v: v[0])
    assert front_vectors(out) == pytest.approx(flat(expected), rel=1e-12)


def test_trials_of_equal_figures_all_stay_on_the_front_in_trial_order(monkeypatch):
    seen = []
    fixed = result_of(figures(BuildingHVACInput()))

    def same_for_all(candidate):
        seen.append(candidate)
        return fixed

    module = types.ModuleType(SUMMARY_MODULE)
    module.carbon_cost_summary = lambda energy, demand: summary_of(energy, 10.0)  # blind to the COP
    monkeypatch.setitem(sys.modules, SUMMARY_MODULE, module)
    monkeypatch.setattr(tr, "hvac_design", same_for_all)
    out = tr._optimize_pareto(BuildingHVACInput(), None, 5, 9)
    assert out["n_pareto"] == 5  # equal vectors: none dominates another
    for row, candidate in zip(out["front"], seen):  # equal energies keep the study's order
        assert_params(row["params"], candidate)


@pytest.mark.parametrize("objective", ["min_annual_energy", "pareto"])
def test_a_seeded_search_is_reproducible_and_leaves_the_base_unchanged(runs, summaries, objective):
    base = BuildingHVACInput()
    before = snapshot(base)
    first = tr.optimize_design(base, objective, None, 6, 11)
    first_runs = [params_of(c) for c in runs]
    runs.clear()
    again = tr.optimize_design(design_input=base, objective=objective, n_trials=6, seed=11)
    assert again == first and [params_of(c) for c in runs] == first_runs
    assert snapshot(base) == before and all(c is not base for c in runs)
    runs.clear()
    other = tr.optimize_design(base, objective, None, 6, 12)
    assert [params_of(c) for c in runs] != first_runs and other != first


def test_the_private_searches_equal_the_public_one(runs, summaries):
    base = BuildingHVACInput()
    assert tr._optimize_single(base, 500, 4.9, 5) == tr.optimize_design(base, "min_annual_energy", 500.0, 4, 5)
    assert tr._optimize_pareto(base, None, 4, 5) == tr.optimize_design(base, "pareto", None, 4, 5)


# ---------------------------------------------------------------- failed design runs

def failing_when(predicate, seen):
    def design(candidate):
        seen.append(candidate)
        if predicate(candidate):
            raise ValueError("too sunny")
        return result_of(figures(candidate))
    return design


def failure_warnings(numbers):
    return [f"design run of trial {n} failed (ValueError: too sunny); the trial is left out of the result"
            for n in numbers]


@pytest.mark.parametrize("objective", ["min_annual_energy", "pareto"])
def test_failed_design_runs_are_warned_and_never_reported(monkeypatch, summaries, caught, objective):
    seen = []
    monkeypatch.setattr(tr, "hvac_design", failing_when(lambda c: c.windows[0].shgc > 0.4, seen))
    out = tr.optimize_design(BuildingHVACInput(), objective, n_trials=14, seed=1)
    failed = [i for i, c in enumerate(seen) if c.windows[0].shgc > 0.4]
    assert 0 < len(failed) < 14
    assert [str(w.message) for w in caught] == failure_warnings(failed)
    assert all(w.category is UserWarning and w.filename == __file__ for w in caught)
    if objective == "pareto":
        assert out["front"] and all(r["params"]["window_shgc"] <= 0.4 for r in out["front"])
        assert all(r["annual_energy_kwh"] < 1e12 for r in out["front"])
        assert len(summaries) == 14 - len(failed)  # the summary is asked only of designs
    else:
        assert out["best_params"]["window_shgc"] <= 0.4 and out["n_trials"] not in failed


@pytest.mark.parametrize("objective", ["min_annual_energy", "pareto"])
def test_a_search_in_which_every_design_run_fails_raises(monkeypatch, summaries, caught, objective):
    seen = []
    monkeypatch.setattr(tr, "hvac_design", failing_when(lambda c: True, seen))
    with pytest.raises(RuntimeError) as err:
        tr.optimize_design(BuildingHVACInput(), objective, n_trials=4, seed=1)
    assert str(err.value) == "no trial produced a design (4 of 4 design runs failed)"
    assert len(seen) == 4
    assert [str(w.message) for w in caught] == failure_warnings(range(4))


@pytest.mark.parametrize("objective", ["min_annual_energy", "pareto"])
def test_designs_scoring_above_the_failure_score_still_beat_failed_runs(monkeypatch, summaries, caught, objective):
    # a cap so far below every peak that each penalised design scores above 1e12
    seen = []
    monkeypatch.setattr(tr, "hvac_design", failing_when(lambda c: c.system_cop > 4.0, seen))
    cap = 1e-9
    out = tr.optimize_design(BuildingHVACInput(), objective, constraint_peak_load_kw=cap, n_trials=10, seed=3)
    good = [c for c in seen if c.system_cop <= 4.0]
    assert good and len(good) < len(seen)
    vectors = [trial_vector(c, cap) for c in good]
    assert min(v[0] for v in vectors) > 1e12
    if objective == "pareto":
        expected = sorted((v for v in vectors if not dominated(v, vectors)), key=lambda v: v[0])
        assert front_vectors(out) == pytest.approx(flat(expected), rel=1e-12)
    else:
        best = min(range(len(good)), key=lambda i: vectors[i][0])
        assert out["best_annual_energy_kwh"] == pytest.approx(vectors[best][0], rel=1e-15)
        assert seen.index(good[best]) == out["n_trials"]
        assert_params(out["best_params"], good[best])


def test_only_ordinary_exceptions_of_a_design_run_are_caught(monkeypatch):
    class Stop(BaseException):
        pass

    def stopping(candidate):
        raise Stop()

    monkeypatch.setattr(tr, "hvac_design", stopping)
    with pytest.raises(Stop):
        tr.optimize_design(BuildingHVACInput(), n_trials=3)


@pytest.mark.parametrize("objective, broken, kind, message", [
    ("pareto", "summary", ZeroDivisionError, "no tariff"),
    ("min_annual_energy", "result", AttributeError, "annual_total_energy_kwh"),
    ("pareto", "result", AttributeError, "annual_total_energy_kwh"),
])
def test_errors_outside_the_design_run_end_the_search(monkeypatch, runs, objective, broken, kind, message):
    if broken == "summary":
        module = types.ModuleType(SUMMARY_MODULE)

        def carbon_cost_summary(energy, demand):
            raise ZeroDivisionError("no tariff")

        module.carbon_cost_summary = carbon_cost_summary
        monkeypatch.setitem(sys.modules, SUMMARY_MODULE, module)
    else:
        monkeypatch.setattr(tr, "hvac_design", lambda candidate: types.SimpleNamespace())
    with pytest.raises(kind, match=message):
        tr.optimize_design(BuildingHVACInput(), objective, n_trials=3)


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("kwargs, kind, message", [
    ({"objective": "MIN_ANNUAL_ENERGY"}, ValueError,
     "unknown objective 'MIN_ANNUAL_ENERGY' (supported: min_annual_energy, pareto)"),
    ({"objective": "pareto\x00"}, ValueError, "unknown objective 'pareto\x00' (supported: min_annual_energy, pareto)"),
    ({"objective": 1}, TypeError, "objective must be a str, not int"),
    ({"constraint_peak_load_kw": "100"}, TypeError, "constraint_peak_load_kw must be a real number, not str"),
    ({"constraint_peak_load_kw": 0}, ValueError, "constraint_peak_load_kw = 0.0 <= 0"),
    ({"constraint_peak_load_kw": -5}, ValueError, "constraint_peak_load_kw = -5.0 <= 0"),
    ({"constraint_peak_load_kw": -0.0, "objective": "pareto"}, ValueError, "constraint_peak_load_kw = -0.0 <= 0"),
    ({"constraint_peak_load_kw": math.nan}, ValueError, "constraint_peak_load_kw = nan <= 0"),
    ({"n_trials": "5"}, TypeError, "n_trials must be an integer, not str"),
    ({"n_trials": None}, TypeError, "n_trials must be an integer, not NoneType"),
    ({"seed": 1.5j}, TypeError, "seed must be an integer, not complex"),
    ({"n_trials": -1}, ValueError, "n_trials = -1 < 0"),
    ({"n_trials": 10**6}, ValueError, "n_trials = 1000000 > 100000 (each trial is a whole design run)"),
    ({"n_trials": 10**30}, ValueError, None),
    ({"n_trials": 2, "seed": -1}, ValueError, "Seed must be between 0 and 2**32 - 1"),  # the sampler's own
    ({"n_trials": 0}, RuntimeError, "no trial produced a design (the search ran no trial)"),
])
def test_arguments_that_cannot_be_meant_are_refused_before_any_design(runs, kwargs, kind, message):
    with pytest.raises(kind) as err:
        tr.optimize_design(BuildingHVACInput(), **kwargs)
    if message is not None:
        assert str(err.value) == message
    assert runs == []


@pytest.mark.parametrize("search", [tr._optimize_single, tr._optimize_pareto])
def test_the_private_searches_refuse_a_cap_at_or_below_zero(runs, search):
    with pytest.raises(ValueError, match=r"^constraint_peak_load_kw = -1\.0 <= 0$"):
        search(BuildingHVACInput(), -1, 3, 42)
    with pytest.raises(ValueError, match=r"^constraint_peak_load_kw = 0\.0 <= 0$"):
        tr._energy_penalty(types.SimpleNamespace(peak_cooling_load_kw=5.0), 0, 1.0)
    assert runs == []


def test_a_pareto_search_of_no_trial_has_an_empty_front(runs):
    assert tr.optimize_design(BuildingHVACInput(), "pareto", n_trials=0) == {"front": [], "n_pareto": 0, "n_trials": 0}


@pytest.mark.parametrize("objective", ["min_annual_energy", "pareto"])
def test_a_base_without_usable_walls_is_refused_before_the_study(runs, objective):
    with pytest.raises(ValueError) as err:
        tr.optimize_design(BuildingHVACInput(walls=[]), objective, n_trials=3)
    assert str(err.value) == "design_input has no walls: the search varies the wall U-value and needs at least one"
    odd = BuildingHVACInput(walls=[wall("w", layer(0.1, 0.1).model_copy(update={"k_w_mk": math.nan}))])
    with pytest.raises(ValueError) as err:
        tr.optimize_design(odd, objective, n_trials=3)
    # a layer changed after it was made is refused by the record's own rule, naming its path
    assert str(err.value) == ("design_input holds a value its record refuses: walls[0].layers[0].k_w_mk = nan: "
                              "Input should be a finite number")
    assert runs == []


def test_counts_truncate_like_int(runs):
    out = tr.optimize_design(BuildingHVACInput(), n_trials=2.9, seed=7.8)
    assert len(runs) == 2
    assert out == tr.optimize_design(BuildingHVACInput(), n_trials=2, seed=7)


def test_without_optuna_only_the_searches_fail(monkeypatch, runs):
    monkeypatch.setitem(sys.modules, "optuna", None)  # as if it were not installed
    with pytest.raises(ValueError, match="^unknown objective 'fastest' "):
        tr.optimize_design(BuildingHVACInput(), "fastest")
    for objective in ("min_annual_energy", "pareto"):
        with pytest.raises(ModuleNotFoundError):
            tr.optimize_design(BuildingHVACInput(), objective, n_trials=2)
    assert runs == []
    assert len(tr.scan_design(BuildingHVACInput(), {"system_cop": [3.0]})) == 1


# ---------------------------------------------------------------- the module's face

def test_the_names_and_signatures():
    assert tr.__all__ == ["scan_design", "optimize_design"]
    assert tr.BuildingHVACInput is models.BuildingHVACInput
    assert tr._U_TOL == 1e-06
    returns = {
        "scan_design": "list[dict[str, typing.Any]]",
        "optimize_design": "dict[str, typing.Any]",
        "_set_wall_u": "velanor.suites.thermal.building_hvac.models.BuildingHVACInput",
        "_make_candidate": "velanor.suites.thermal.building_hvac.models.BuildingHVACInput",
        "_suggest_params": "tuple[float, float, float]",
        "_energy_penalty": "float",
        "_pareto_objectives": "tuple[float, float, float]",
        "_optimize_pareto": "dict[str, typing.Any]",
    }
    for name, ret in returns.items():
        signature = getattr(tr, name).__doc__.splitlines()[0]
        assert signature.startswith(name + "(") and ": object" not in signature
        assert signature.endswith(" -> " + ret)
    assert ("objective: str = 'min_annual_energy', constraint_peak_load_kw: float | None = None, "
            "n_trials: int = 100, seed: int = 42" in tr.optimize_design.__doc__.splitlines()[0])
