"""Batch simulation: zone and layout records, the pattern builder, the vial-weighted
envelopes and the zone runs (serial and pooled) in the prescribed chamber mode."""

import dataclasses
import math
import pickle

import numpy as np
import pytest

from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput, LyophilizationResult
from velanor.suites.pharma.lyophilization import batch
from velanor.suites.pharma.lyophilization.batch import BatchLayout, BatchResult, VialZone, run_batch
from velanor.suites.pharma.lyophilization.chamber import ChamberTrajectory
from coarse_settings import COARSE

NAN = math.nan


def zone_result(time, X, T_front, T_bottom=None, end=None, secondary=0.0, collapse=False, meltback=False, flux=None):
    """A zone result with the given series (T_bottom defaults to T_front - 1)."""
    time = np.asarray(time, dtype=float)
    T_front = np.asarray(T_front, dtype=float)
    n = len(time)
    return LyophilizationResult(
        time=time, T_front=T_front, T_bottom=T_front - 1.0 if T_bottom is None else T_bottom, X_front=X,
        sublimation_rate=np.zeros(n) if flux is None else flux, chamber_pressure_actual=np.full(n, 10.0),
        residual_moisture_profile=np.zeros(n), primary_drying_end_time=time[-1] if end is None else end,
        secondary_drying_end_time=secondary, collapse_risk=collapse, meltback_risk=meltback)


def flat_result(T, end, collapse=False, meltback=False):
    """Primary drying at a constant temperature T (°C) that ends at `end` s."""
    t = np.linspace(0.0, end, 11)
    return zone_result(t, np.linspace(0.0, 4e-3, 11), np.full(11, T), end=end, secondary=end + 3600.0,
                       collapse=collapse, meltback=meltback)


def three_zones():
    return BatchLayout([VialZone("center", 325), VialZone("edge", 150, 1.3, 1.5), VialZone("corner", 25, 1.5, 2.0)],
                       0.65)


# ------------------------------------------------------------------ records


def test_public_names_constants_and_fields():
    assert batch.__all__ == ("VialZone", "BatchLayout", "BatchResult", "run_batch")
    assert (batch._CENTER, batch._EDGE, batch._CORNER) == ((1.0, 1.0, 15.0), (1.3, 1.5, 20.0), (1.5, 2.0, 25.0))
    assert [f.name for f in dataclasses.fields(VialZone)] == ["name", "n_vials", "kv_scale", "radiation_scale",
                                                             "T_wall_eff"]
    assert [f.name for f in dataclasses.fields(BatchLayout)] == ["zones", "shelf_area"]
    assert [f.name for f in dataclasses.fields(BatchResult)] == [
        "per_zone", "zone_names", "zone_vials", "t_agg", "T_product_p50", "T_product_p95", "T_product_p99",
        "T_bottom_p95", "primary_end_distribution", "secondary_end_distribution", "batch_max_T_p95",
        "batch_collapse_risk", "batch_meltback_risk", "metadata"]


def test_zone_defaults_and_forms():
    z = VialZone("a", 5)
    assert (z.kv_scale, z.radiation_scale, z.T_wall_eff) == (1.0, 1.0, 20.0)
    assert VialZone(name="a", n_vials=5, kv_scale=1.3, radiation_scale=1.5, T_wall_eff=-50.0) == \
        VialZone("a", 5, 1.3, 1.5, -50.0)
    # a count stays an integer (numpy's too); another real number stays a real
    assert type(VialZone("a", np.int64(7)).n_vials) is int
    assert VialZone("a", 5.0).n_vials == 5.0 and type(VialZone("a", 2.7).n_vials) is float
    # later assignments are not checked
    z.kv_scale = 0.0
    assert z.kv_scale == 0.0


@pytest.mark.parametrize("kwargs, message", [
    (dict(n_vials=0), "Zone 'a' must contain > 0 vials; got 0."),
    (dict(n_vials=-3), "Zone 'a' must contain > 0 vials; got -3."),
    (dict(n_vials=NAN), "Zone 'a' must contain > 0 vials; got nan."),
    (dict(n_vials=-0.5), "Zone 'a' must contain > 0 vials; got -0.5."),
    (dict(n_vials=5, kv_scale=0.0), "Zone 'a' kv_scale must be > 0; got 0.0."),
    (dict(n_vials=5, kv_scale=NAN), "Zone 'a' kv_scale must be > 0; got nan."),
    (dict(n_vials=5, kv_scale=math.inf), "Zone 'a' kv_scale must be > 0; got inf."),
    (dict(n_vials=5, radiation_scale=-1), "Zone 'a' radiation_scale must be > 0; got -1.0."),
    (dict(n_vials=5, radiation_scale=NAN), "Zone 'a' radiation_scale must be > 0; got nan."),
    (dict(n_vials=5, radiation_scale=-math.inf), "Zone 'a' radiation_scale must be > 0; got -inf."),
    # the checks run in order: count, kv_scale, radiation_scale
    (dict(n_vials=0, kv_scale=0.0, radiation_scale=0.0), "Zone 'a' must contain > 0 vials; got 0."),
    (dict(n_vials=1, kv_scale=-1.0, radiation_scale=0.0), "Zone 'a' kv_scale must be > 0; got -1.0."),
])
def test_zone_checks(kwargs, message):
    with pytest.raises(ValueError) as info:
        VialZone("a", **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("args, message", [
    ((5, 1), "VialZone name must be a str, not int"),
    (("a", "5"), "Zone 'a' n_vials must be a number, not str"),
    (("a", None), "Zone 'a' n_vials must be a number, not NoneType"),
    (("a", 5, "1"), "kv_scale must be a real number, not str"),
    (("a", 5, 1.0, None), "radiation_scale must be a real number, not NoneType"),
    (("a", 5, 1.0, 1.0, "20"), "T_wall_eff must be a real number, not str"),
])
def test_zone_field_kinds(args, message):
    with pytest.raises(TypeError) as info:
        VialZone(*args)
    assert str(info.value) == message


def test_zone_names_are_kept_whole_in_messages():
    with pytest.raises(ValueError) as info:
        VialZone("x\x00y\ud800", 0)
    assert str(info.value) == "Zone 'x\x00y\ud800' must contain > 0 vials; got 0."


@pytest.mark.parametrize("zones, area, exc, message", [
    ([], 1.0, ValueError, "BatchLayout requires at least one vial zone (empty zones list)."),
    ([], -1.0, ValueError, "BatchLayout requires at least one vial zone (empty zones list)."),
    (["a", "b", "a"], 1.0, ValueError, "Zone names must be unique; got ['a', 'b', 'a']."),
    (["a", "a"], NAN, ValueError, "Zone names must be unique; got ['a', 'a']."),
    (["a"], 0.0, ValueError, "Shelf area must be > 0 m²; got 0.0."),
    (["a"], -2, ValueError, "Shelf area must be > 0 m²; got -2.0."),
    (["a"], NAN, ValueError, "Shelf area must be > 0 m²; got nan."),
    (["a"], math.inf, ValueError, "Shelf area must be > 0 m²; got inf."),
    (["a"], "1", TypeError, "shelf_area must be a real number, not str"),
    (None, 1.0, TypeError, "BatchLayout zones must be a list of VialZone, not NoneType"),
])
def test_layout_checks(zones, area, exc, message):
    if zones is not None:
        zones = [VialZone(name, 1) for name in zones]
    with pytest.raises(exc) as info:
        BatchLayout(zones, area)
    assert str(info.value) == message


def test_total_vials_follow_the_current_zones():
    layout = BatchLayout([VialZone("a", 3), VialZone("b", 4)], 0.1)
    assert layout.n_total_vials == 7 and type(layout.n_total_vials) is int
    layout.zones.append(VialZone("c", 2.5))
    assert layout.n_total_vials == 9.5
    layout.zones[0].n_vials = 10
    assert layout.n_total_vials == 16.5
    with pytest.raises(AttributeError):
        layout.n_total_vials = 3


# ------------------------------------------------------------------ pattern builder


@pytest.mark.parametrize("args, counts", [
    ((100, 5, 0.03), (325, 150, 25)),
    ((50, 1, 0.03), (33, 15, 2)),          # 2.5 corner vials: 2 (tie to even)
    ((15, 1, 0.03), (10, 4, 1)),           # 4.5 edge vials: 4
    ((100.9, 5.7, 0.03), (325, 150, 25)),  # counts truncated toward zero
    ((7, 2, 0.02, 0.25, 0.25), (6, 4, 4)),  # 3.5 of each: 4 (tie to even)
    ((2, 10, 0.02, 0.15, 0.05), (16, 3, 1)),
])
def test_pattern_counts(args, counts):
    layout = BatchLayout.from_vial_pattern(*args)
    assert [(z.name, z.n_vials) for z in layout.zones] == list(zip(("center", "edge", "corner"), counts))
    assert all(type(z.n_vials) is int for z in layout.zones)
    assert layout.n_total_vials == sum(counts)


def test_pattern_zone_conditions_and_area():
    layout = BatchLayout.from_vial_pattern(100, 5, 0.03)
    assert [(z.kv_scale, z.radiation_scale, z.T_wall_eff) for z in layout.zones] == [
        (1.0, 1.0, 15.0), (1.3, 1.5, 20.0), (1.5, 2.0, 25.0)]
    pitch = 0.03 * 1.2
    assert layout.shelf_area == 500 * (pitch * pitch)
    assert layout.shelf_area == pytest.approx(0.648, rel=1e-15)

    class Shelf(BatchLayout):
        pass

    assert type(Shelf.from_vial_pattern(100, 5, 0.03)) is Shelf


@pytest.mark.parametrize("args, exc, message", [
    ((10, 1, 0.03), ValueError, "Zone 'corner' must contain > 0 vials; got 0."),
    ((1, 1, 0.03), ValueError, "Zone 'edge' must contain > 0 vials; got 0."),
    ((2, 1, 0.03, 0.75, 0.2), ValueError,
     "Center zone would be empty; reduce edge/corner fractions (center = 2 - 2 - 0)."),
    ((0, 5, 0.03, 2.0), ValueError, "Total vial count must be > 0; got 0 x 5."),
    ((-3, 5, 0.03), ValueError, "Total vial count must be > 0; got -3 x 5."),
    ((0.9, 5, 0.03), ValueError, "Total vial count must be > 0; got 0 x 5."),
    ((10, 1, 0.03, 0.6, 0.4), ValueError, "edge_fraction + corner_fraction must be < 1; got 0.6 + 0.4."),
    ((10, 1, -1.0, 1, 0.05), ValueError, "edge_fraction must be in [0, 1); got 1.0."),
    ((10, 1, 0.03, NAN), ValueError, "edge_fraction must be in [0, 1); got nan."),
    ((10, 1, -1.0, 0.3, -0.1), ValueError, "corner_fraction must be in [0, 1); got -0.1."),
    ((10, 1, 0, 0.3, 0.05), ValueError, "Vial diameter must be > 0 m; got 0.0."),
    ((10, 1, NAN), ValueError, "Vial diameter must be > 0 m; got nan."),
    ((10, 1, math.inf), ValueError, "Vial diameter must be > 0 m; got inf."),
    ((100, 5, 1e200), ValueError, "Shelf area must be > 0 m²; got inf."),
    ((NAN, 5, 0.03), ValueError, "n_vials_per_shelf must be a finite number; got nan."),
    ((100, -math.inf, 0.03), ValueError, "n_shelves must be a finite number; got -inf."),
    (("100", 5, 0.03), TypeError, "n_vials_per_shelf must be an integer, not str"),
    ((100, None, 0.03), TypeError, "n_shelves must be an integer, not NoneType"),
    ((100, 5, "0.03"), TypeError, "d_vial must be a real number, not str"),
    ((100, 5, 0.03, None), TypeError, "edge_fraction must be a real number, not NoneType"),
])
def test_pattern_checks(args, exc, message):
    with pytest.raises(exc) as info:
        BatchLayout.from_vial_pattern(*args)
    assert str(info.value) == message


def test_records_pickle_and_the_structure_module_reads_the_zones():
    from velanor.suites.pharma.lyophilization.structure import structure_linked_batch

    layout = BatchLayout.from_vial_pattern(100, 5, 0.03)
    assert pickle.loads(pickle.dumps(layout)) == layout
    radii = structure_linked_batch(layout, FreezeRecipe(), 0.05, seed=1)
    assert list(radii) == ["center", "edge", "corner"]
    assert all(r > 0.0 for r in radii.values())


# ------------------------------------------------------------------ weighted percentiles


def reference_percentile(values, weights, q):
    """The convention in plain NumPy: sorted values at their cumulative weight shares."""
    values = np.atleast_2d(np.asarray(values, dtype=float))
    weights = np.asarray(weights, dtype=float)
    out = []
    for row in values:
        order = np.argsort(row, kind="stable")
        out.append(np.interp(q, np.cumsum(weights[order]) / np.sum(weights), row[order]))
    return np.array(out)


@pytest.mark.parametrize("values, weights, expected", [
    ([[-30.0, -28.0, -25.0]], [325, 150, 25], [-30.0, -28.0, -25.6]),
    ([[-25.0, -30.0, -28.0]], [25, 325, 150], [-30.0, -28.0, -25.6]),   # any column order
    ([[10.0, 20.0]], [1, 1], [10.0, 19.0, 19.8]),
    ([[-31.5]], [7], [-31.5, -31.5, -31.5]),
    ([[5.0, 5.0, 9.0, 5.0]], [1, 2, 1, 4], [5.0, 7.4, 8.68]),           # equal values: knots 1/8, 3/8, 7/8, 1
    ([[2.0, 5.0, 5.0]], [1, 1, 10], [5.0, 5.0, 5.0]),
    ([[-30.0, NAN, -25.0]], [325, 150, 25], [-30.0, NAN, NAN]),         # NaN sorts last: q above 0.7 is NaN
    ([[NAN, NAN]], [1, 1], [NAN, NAN, NAN]),
])
def test_weighted_percentile_convention(values, weights, expected):
    got = [batch._weighted_percentile(values, weights, q)[0] for q in (0.5, 0.95, 0.99)]
    np.testing.assert_allclose(got, expected, rtol=1e-14, atol=1e-12)
    ref = [reference_percentile(values, weights, q)[0] for q in (0.5, 0.95, 0.99)]
    np.testing.assert_allclose(got, ref, rtol=1e-14, atol=1e-12)


def test_weighted_percentile_rows_against_numpy():
    rng = np.random.default_rng(3)
    values = np.round(rng.normal(-30.0, 2.0, size=(40, 5)), 1)  # rounding makes ties
    values[3, 2] = NAN
    weights = rng.integers(1, 400, size=5)
    for q in (0.0, 0.3, 0.5, 0.95, 0.99, 1.0):
        # the same interpolation formula on the same knots (the weights summed in the same
        # order); only numpy's sum of the total may differ from the last cumulative sum
        np.testing.assert_allclose(batch._weighted_percentile(values, weights, q),
                                   reference_percentile(values, weights, q), rtol=1e-14, atol=1e-12)
    # equal values keep their column (layout) order, which places the knot of the first one:
    # knots 1/12, 2/12, 1 against 1/12, 11/12, 1
    assert batch._weighted_percentile([[3.0, 5.0, 5.0]], [1, 1, 10], 0.125)[0] == pytest.approx(4.0, rel=1e-15)
    assert batch._weighted_percentile([[3.0, 5.0, 5.0]], [1, 10, 1], 0.125)[0] == pytest.approx(3.1, rel=1e-15)
    # at a knot the value of that knot: -28.0 sits at 0.65 + 0.3 = 0.95
    assert batch._weighted_percentile([[-30.0, -28.0, -25.0]], [0.65, 0.3, 0.05], 0.95)[0] == -28.0


@pytest.mark.parametrize("values, weights, q, message", [
    ([[1.0, 2.0]], [1, 1], 95, "q must be a fraction in [0, 1]; got 95.0."),
    ([[1.0, 2.0]], [1, 1], NAN, "q must be a fraction in [0, 1]; got nan."),
    ([[1.0, 2.0]], [1, 1, 1], 0.5, "weights must hold one weight per column of values; got 3 for 2 columns."),
    ([[1.0, 2.0]], [1, 0], 0.5, "weights must be finite and > 0; got weights[1] = 0.0."),
    ([[1.0, 2.0]], [NAN, 1], 0.5, "weights must be finite and > 0; got weights[0] = nan."),
    ([1.0, 2.0], [1, 1], 0.5, "values must be a 2-D array (grid times x zones); got 1 dimensions."),
    (np.empty((3, 0)), [], 0.5, "values must have at least one column (zone)."),
])
def test_weighted_percentile_checks(values, weights, q, message):
    with pytest.raises(ValueError) as info:
        batch._weighted_percentile(values, weights, q)
    assert str(info.value) == message


# ------------------------------------------------------------------ window and aggregation


def test_primary_window():
    # the front reaches its final 4 mm at t = 6 s and rests there
    t = np.arange(11.0)
    X = np.minimum(t, 6.0) * (4e-3 / 6.0)
    T = -40.0 + 2.0 * t
    res = zone_result(t, X, T)
    grid = np.array([-1.0, 0.0, 2.5, 5.0, 5.5, 8.0, 20.0])
    # window: t = 0..5 (X at 6 s is the maximum, not below 99.9 % of it)
    np.testing.assert_array_equal(batch._primary_window(res, grid, "T_front"),
                                  [-40.0, -40.0, -35.0, -30.0, -30.0, -30.0, -30.0])
    np.testing.assert_array_equal(batch._primary_window(res, grid, "T_bottom"),
                                  [-41.0, -41.0, -36.0, -31.0, -31.0, -31.0, -31.0])


@pytest.mark.parametrize("X", [
    [],                      # no samples
    [0.0, 0.0, 0.0],         # the front never moved
    [-1e-3, -2e-3, -3e-3],   # nothing above 0
    [4e-3, 4e-3, 4e-3],      # no sample below 99.9 % of the maximum
])
def test_primary_window_without_primary_drying(X):
    n = len(X)
    res = zone_result(np.arange(float(n)), np.asarray(X, dtype=float), np.full(n, -30.0), end=0.0)
    assert np.isnan(batch._primary_window(res, np.linspace(0.0, 10.0, 5), "T_front")).all()


def test_primary_window_of_one_sample_and_out_of_order_times():
    res = zone_result([0.0, 1.0, 2.0], [0.0, 4e-3, 4e-3], [-33.0, -20.0, -10.0])
    np.testing.assert_array_equal(batch._primary_window(res, [0.0, 1.0, 5.0], "T_front"), [-33.0] * 3)
    bad = zone_result([0.0, 2.0, 1.0], [0.0, 1e-3, 4e-3], [-33.0, -20.0, -10.0])
    with pytest.raises(ValueError, match=r"^res\.time must be ascending; got t\[2\] = 1\.0 s after 2\.0 s\.$"):
        batch._primary_window(bad, [0.0], "T_front")


def test_assemble_statistics_and_percentiles():
    layout = three_zones()
    per_zone = [flat_result(-30.0, 43200.0), flat_result(-28.0, 36000.0, collapse=True), flat_result(-25.0, 40000.0)]
    r = batch._assemble(layout, per_zone)
    assert r.per_zone is per_zone
    assert (r.zone_names, r.zone_vials) == (["center", "edge", "corner"], [325, 150, 25])
    np.testing.assert_array_equal(r.t_agg, np.linspace(0.0, 43200.0, 400))
    assert r.t_agg[1] == pytest.approx(43200.0 / 399, rel=1e-15)
    # every zone holds its constant temperature over the whole grid
    np.testing.assert_array_equal(r.T_product_p50, np.full(400, -30.0))
    np.testing.assert_array_equal(r.T_product_p95, np.full(400, -28.0))
    np.testing.assert_allclose(r.T_product_p99, -25.6, rtol=1e-15)
    np.testing.assert_array_equal(r.T_bottom_p95, np.full(400, -29.0))
    assert r.primary_end_distribution == {"center": 43200.0, "edge": 36000.0, "corner": 40000.0}
    assert list(r.secondary_end_distribution) == ["center", "edge", "corner"]
    assert r.secondary_end_distribution["edge"] == 39600.0
    assert (r.batch_max_T_p95, r.batch_collapse_risk, r.batch_meltback_risk) == (-28.0, True, False)
    assert list(r.metadata) == ["n_total_vials", "shelf_area_m2", "primary_end_min_s", "primary_end_max_s",
                                "primary_end_span_h", "batch_max_T_p50_C", "batch_max_T_p95_C", "batch_max_T_p99_C"]
    assert r.metadata["n_total_vials"] == 500 and r.metadata["shelf_area_m2"] == 0.65
    assert (r.metadata["primary_end_min_s"], r.metadata["primary_end_max_s"], r.metadata["primary_end_span_h"]) == (
        36000.0, 43200.0, 2.0)
    assert r.metadata["batch_max_T_p95_C"] == -28.0
    assert r.metadata["batch_max_T_p99_C"] == pytest.approx(-25.6, rel=1e-15)


def test_assemble_with_a_chamber_trajectory_and_a_zone_without_primary_drying():
    layout = three_zones()
    dry = zone_result([0.0, 1.0], [0.0, 0.0], [-20.0, -20.0], end=0.0, meltback=True)
    traj = ChamberTrajectory(np.array([0.0, 1.0, 2.0]), np.array([10.0, 12.5, 9.0]), np.array([0.0, 0.1, 0.3]),
                             np.zeros(3))
    r = batch._assemble(layout, [flat_result(-30.0, 36000.0), flat_result(-28.0, 30000.0), dry], traj)
    # the corner column is NaN and sorts last: the 95th percentile sits on the edge knot, the 99th is NaN
    np.testing.assert_array_equal(r.T_product_p95, np.full(400, -28.0))
    assert np.isnan(r.T_product_p99).all() and math.isnan(r.metadata["batch_max_T_p99_C"])
    assert r.batch_meltback_risk and not r.batch_collapse_risk
    assert list(r.metadata)[8:] == ["chamber_mode", "chamber_max_pressure_Pa", "condenser_ice_load_kg"]
    assert (r.metadata["chamber_mode"], r.metadata["chamber_max_pressure_Pa"], r.metadata["condenser_ice_load_kg"]) \
        == ("closed_loop", 12.5, 0.3)


def test_assemble_edge_cases():
    # one zone: the envelope is that zone's window, and the span is 0
    early = zone_result([0.0, 100.0, 200.0, 300.0], [0.0, 2e-3, 4e-3, 4e-3], [-35.0, -33.0, -31.0, -20.0], end=250.0)
    r = batch._assemble(BatchLayout([VialZone("only", 12)], 0.01), [early])
    window = batch._primary_window(early, r.t_agg, "T_front")
    for p in (r.T_product_p50, r.T_product_p95, r.T_product_p99):
        np.testing.assert_array_equal(p, window)
    assert r.metadata["primary_end_span_h"] == 0.0
    # the zone stopped drying at 100 s and is held at -33 °C to the end of the grid
    assert r.T_product_p50[-1] == -33.0 and r.t_agg[-1] == 250.0
    # no zone ran primary drying: the grid is 400 zeros
    none = zone_result([0.0, 1.0], [0.0, 0.0], [-20.0, -20.0], end=0.0)
    r = batch._assemble(BatchLayout([VialZone("a", 1), VialZone("b", 1)], 0.01), [none, none])
    np.testing.assert_array_equal(r.t_agg, np.zeros(400))
    assert np.isnan(r.batch_max_T_p95)


@pytest.mark.parametrize("per_zone, message", [
    ([flat_result(-30.0, 100.0)], "per_zone must hold one result per zone; got 1 results for 3 zones."),
    ([flat_result(-30.0, 100.0), zone_result([0.0, 1.0], [0.0, 1e-3], [-30.0, -30.0], end=math.inf),
      flat_result(-30.0, 100.0)], "Zone 'edge' primary_drying_end_time must be finite; got inf s."),
])
def test_assemble_refuses_what_cannot_be_meant(per_zone, message):
    with pytest.raises(ValueError) as info:
        batch._assemble(three_zones(), per_zone)
    assert str(info.value) == message


# ------------------------------------------------------------------ zone runs


class FakeModel:
    """A stand-in for the process model: records the input of every run; runs raise
    `error` for the zone input whose kv_scale is `fail_kv`."""

    runs = []
    fail_kv = None
    error = RuntimeError("zone run failed")

    def __init__(self, inp):
        self.inp = inp

    def run(self, pressure_fn=None):
        FakeModel.runs.append(self.inp)
        if self.inp.kv_scale == FakeModel.fail_kv:
            raise FakeModel.error
        return flat_result(-30.0 + self.inp.kv_scale, 30000.0 / self.inp.kv_scale)


@pytest.fixture
def fake_model(monkeypatch):
    FakeModel.runs = []
    FakeModel.fail_kv = None
    monkeypatch.setattr(batch, "LyophilizationModel", FakeModel)
    return FakeModel


@pytest.mark.parametrize("mode, exc, message", [
    ("Prescribed", ValueError, "Unknown chamber_mode 'Prescribed'. Supported: prescribed, closed_loop."),
    ("closed-loop", ValueError, "Unknown chamber_mode 'closed-loop'. Supported: prescribed, closed_loop."),
    ("CLOSED_LOOP", ValueError, "Unknown chamber_mode 'CLOSED_LOOP'. Supported: prescribed, closed_loop."),
    ("", ValueError, "Unknown chamber_mode ''. Supported: prescribed, closed_loop."),
    (None, TypeError, "chamber_mode must be a str, not NoneType"),
    (b"prescribed", TypeError, "chamber_mode must be a str, not bytes"),
])
def test_unknown_chamber_modes_stop_before_anything_runs(fake_model, mode, exc, message):
    calls = []
    with pytest.raises(exc) as info:
        run_batch(three_zones(), LyophilizationInput(), progress=lambda *a: calls.append(a), chamber_mode=mode)
    assert str(info.value) == message
    assert calls == [] and fake_model.runs == []


@pytest.mark.parametrize("kwargs, message", [
    (dict(layout="zones"), "layout must be a BatchLayout, not str"),
    (dict(layout=None), "layout must be a BatchLayout, not NoneType"),
    (dict(base_input={"kv_scale": 1.0}), "base_input must be a LyophilizationInput, not dict"),
    (dict(progress=5), "progress must be a callable taking (fraction, label), or None, not int"),
])
def test_argument_kinds(fake_model, kwargs, message):
    args = dict(layout=three_zones(), base_input=LyophilizationInput()) | kwargs
    with pytest.raises(TypeError) as info:
        run_batch(**args)
    assert str(info.value) == message
    assert fake_model.runs == []


def test_zone_fields_changed_after_building_are_checked_before_the_runs(fake_model):
    layout = three_zones()
    layout.zones[1].n_vials = math.nan
    with pytest.raises(ValueError, match=r"^Zone 'edge' must contain > 0 vials; got nan\.$"):
        run_batch(layout, LyophilizationInput())
    layout.zones[1].n_vials = 150
    layout.zones[2].kv_scale = math.nan  # the input record refuses it
    with pytest.raises(ValueError, match="kv_scale"):
        run_batch(layout, LyophilizationInput())


def test_too_many_zones_are_refused_up_front(fake_model):
    layout = BatchLayout([VialZone(str(i), 1) for i in range(10001)], 1.0)
    with pytest.raises(ValueError) as info:
        run_batch(layout, LyophilizationInput())
    assert str(info.value) == "layout.zones must hold at most 10000 zones; got 10001."
    assert fake_model.runs == []


def test_zone_inputs_are_independent_copies(fake_model, lyo_input):
    base = lyo_input.model_copy(update={"kv_scale": 2.0, "radiation_scale": 1.0, "T_wall": 15.0})
    before = base.model_copy(deep=True)
    layout = BatchLayout([VialZone("center", 5, 2.0, 1.0, 15.0), VialZone("edge", 3, 1.3, 1.5, 20.0)], 0.01)
    progress = []
    r = run_batch(layout, base, progress=lambda f, label: progress.append((f, label, len(fake_model.runs))),
                  chamber=object())
    # two reports, the second after every zone run
    assert progress == [(0.0, "batch", 0), (1.0, "complete", 2)]
    assert base == before
    same, edge = fake_model.runs
    assert same == base                     # a zone with the baseline's values gives the baseline
    assert (edge.kv_scale, edge.radiation_scale, edge.T_wall) == (1.3, 1.5, 20.0)  # replaced, not multiplied
    assert edge.model_copy(update={"kv_scale": 2.0, "radiation_scale": 1.0, "T_wall": 15.0}) == base
    records = [base, same, edge]
    for a in range(3):
        for b in range(a + 1, 3):
            assert records[a].freeze_recipe is not records[b].freeze_recipe
            assert records[a].shelf_temperature_profile is not records[b].shelf_temperature_profile
    # prescribed: a chamber is not looked at, and no chamber keys appear
    assert len(r.metadata) == 8
    assert r.per_zone == [flat_result(-28.0, 15000.0), flat_result(-28.7, 30000.0 / 1.3)]


@pytest.mark.parametrize("parallel", [False, True])
def test_a_failing_zone_run_reaches_the_caller(fake_model, parallel):
    FakeModel.fail_kv = 1.3
    with pytest.raises(RuntimeError, match="^zone run failed$"):
        run_batch(three_zones(), LyophilizationInput(), parallel=parallel)
    if not parallel:
        # serially the later zones are not run
        assert [inp.kv_scale for inp in fake_model.runs] == [1.0, 1.3]


def test_a_failing_progress_callback_reaches_the_caller(fake_model):
    def progress(fraction, label):
        if label == "complete":
            raise KeyError(label)

    with pytest.raises(KeyError, match="complete"):
        run_batch(three_zones(), LyophilizationInput(), progress=progress)
    assert len(fake_model.runs) == 3


def test_pooled_batch_equals_serial_on_the_real_model():
    layout = BatchLayout.from_vial_pattern(100, 5, 0.03)
    inp = LyophilizationInput(**COARSE)
    serial = run_batch(layout, inp)
    pooled = run_batch(layout, inp, parallel=1)
    assert pooled == serial
    assert [r.metadata["dried_layer_pore_radius_m"] for r in pooled.per_zone] == [3e-5] * 3
    assert pickle.loads(pickle.dumps(serial)) == serial
    one = BatchLayout([VialZone("solo", 10)], 0.02)
    assert run_batch(one, inp, parallel=True) == run_batch(one, inp)


def test_a_batch_of_short_zone_runs_starts_no_pool(pools, monkeypatch):
    monkeypatch.setattr(batch, "_POOL_START_SECONDS", None)  # the estimate of a real pool's start
    layout = BatchLayout.from_vial_pattern(100, 5, 0.03)
    inp = LyophilizationInput()
    assert run_batch(layout, inp, parallel=True) == run_batch(layout, inp)
    assert pools == []


def test_edge_zones_dry_sooner_and_warmer_on_the_real_model():
    layout = BatchLayout.from_vial_pattern(100, 5, 0.03)
    r = run_batch(layout, LyophilizationInput(**COARSE))
    ends = r.primary_end_distribution
    assert ends["corner"] < ends["edge"] < ends["center"]
    peaks = [res.max_product_temperature for res in r.per_zone]
    assert peaks[0] < peaks[1] < peaks[2]
    # the envelope lies within the zones and is ordered
    assert np.all(r.T_product_p50 <= r.T_product_p95) and np.all(r.T_product_p95 <= r.T_product_p99)
    assert r.batch_max_T_p95 == np.max(r.T_product_p95) == r.metadata["batch_max_T_p95_C"]
    assert r.t_agg[-1] == ends["center"]
