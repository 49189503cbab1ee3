"""COP map of a heat pump (velanor.suites.thermal.heatpump.ratings)."""

import math
import pickle

import numpy as np
import pytest

from velanor.data.thermal_data_loader import load_thermal_table
from velanor.suites.thermal.heatpump import ratings
from velanor.suites.thermal.heatpump.ratings import CopMap, CopMapError

# A complete 3 x 2 table: COP at (t_out, plr).
TABLE = {(-10.0, 0.5): 2.2, (-10.0, 1.0): 2.0, (0.0, 0.5): 3.3, (0.0, 1.0): 3.0, (10.0, 0.5): 4.4, (10.0, 1.0): 4.0}


def rows_of(table, order=None):
    items = list(table.items())
    if order is not None:
        items = [items[i] for i in order]
    return [{"t_out": str(t), "plr": str(p), "cop": str(c), "source": "test"} for (t, p), c in items]


@pytest.mark.parametrize("order", [None, [5, 3, 1, 0, 2, 4], [2, 0, 4, 5, 1, 3]])
def test_rows_in_any_order_give_the_map_whose_nodes_are_exact(order):
    m = CopMap.from_rows(rows_of(TABLE, order))
    np.testing.assert_array_equal(m._t, [-10.0, 0.0, 10.0])
    np.testing.assert_array_equal(m._p, [0.5, 1.0])
    assert m._t.dtype == np.float64 and m._p.dtype == np.float64
    for (t, p), cop in TABLE.items():
        assert m.interp(t, p) == cop
        assert type(m.interp(t, p)) is float


def test_cell_centres_edges_and_points_off_the_grid():
    m = CopMap.from_rows(rows_of(TABLE))
    assert m.interp(-5.0, 0.75) == pytest.approx((2.2 + 2.0 + 3.3 + 3.0) / 4, rel=1e-15)
    assert m.interp(5.0, 0.75) == pytest.approx((3.3 + 3.0 + 4.4 + 4.0) / 4, rel=1e-15)
    # linear along an edge, exact at its ends
    assert m.interp(10.0, 0.75) == pytest.approx(4.2, rel=1e-15)
    assert m.interp(-2.5, 1.0) == pytest.approx(2.0 + 0.75 * 1.0, rel=1e-15)
    hair = 1e-9
    for t, p in [(-10.0 - hair, 0.75), (10.0 + hair, 0.75), (0.0, 0.5 - hair), (0.0, 1.0 + hair), (math.nan, 0.75),
                 (0.0, math.nan), (math.inf, 1.0)]:
        assert m.interp(t, p) is None


def test_a_nan_cop_blanks_only_the_cells_it_touches():
    m = CopMap([-10.0, 0.0, 10.0], [0.5, 1.0], [[2.2, 2.0], [3.3, 3.0], [4.4, math.nan]])
    # a point on the lower edge of a cell reads that cell: the node (0, 1) lies in the cell up to 10 °C
    assert m.interp(5.0, 0.75) is None and m.interp(10.0, 1.0) is None and m.interp(0.0, 1.0) is None
    assert m.interp(-5.0, 0.75) == pytest.approx(2.625, rel=1e-15)
    assert m.interp(-10.0, 1.0) == 2.0


def test_the_later_row_for_a_point_stands_and_equal_numbers_name_one_point():
    rows = rows_of(TABLE) + [{"t_out": "0", "plr": "1", "cop": "9.5"}]
    m = CopMap.from_rows(rows)
    np.testing.assert_array_equal(m._t, [-10.0, 0.0, 10.0])
    assert m.interp(0.0, 1.0) == 9.5
    assert m.interp(0.0, 0.5) == 3.3


@pytest.mark.parametrize("rows, message", [
    ([r for r in rows_of(TABLE) if r["t_out"] != "0.0" or r["plr"] != "0.5"], "COP map contains non-positive values"),
    (rows_of({**TABLE, (0.0, 0.5): 0.0}), "COP map contains non-positive values"),
    (rows_of({**TABLE, (0.0, 0.5): -1.0}), "COP map contains non-positive values"),
    (rows_of({(t, 1.0): 3.0 for t in range(8)}), "COP map needs at least a 2×2 grid"),
    (rows_of({(5.0, p / 10): 3.0 for p in range(1, 8)}), "COP map needs at least a 2×2 grid"),
    ([], "COP map needs at least a 2×2 grid"),
])
def test_malformed_tables_are_refused(rows, message):
    with pytest.raises(CopMapError) as err:
        CopMap.from_rows(rows)
    assert str(err.value) == message


def test_rows_spanning_a_grid_far_larger_than_themselves_are_refused_without_building_it():
    rows = [{"t_out": i, "plr": i / 1e4, "cop": 3.0} for i in range(10_000)]  # a 10^8-point grid
    with pytest.raises(CopMapError, match="^COP map contains non-positive values$"):
        CopMap.from_rows(rows)


@pytest.mark.parametrize("row, kind, text", [
    ({"plr": "1", "cop": "3"}, KeyError, "'t_out'"),
    ({"t_out": "1", "cop": "3"}, KeyError, "'plr'"),
    ({"t_out": "1", "plr": "1"}, KeyError, "'cop'"),
    ({"t_out": "warm", "plr": "1", "cop": "3"}, ValueError, "rows[6]['t_out']: could not convert string to float: 'warm'"),
    ({"t_out": "nan", "plr": "1", "cop": "3"}, ValueError, "rows[6]: t_out = nan is not a finite number"),
    ({"t_out": "1", "plr": "inf", "cop": "3"}, ValueError, "rows[6]: plr = inf is not a finite number"),
    ({"t_out": None, "plr": "1", "cop": "3"}, TypeError, "rows[6]['t_out']: float() argument must be a string or a "
                                                         "real number, not 'NoneType'"),
])
def test_bad_rows_fail_with_the_lookup_or_number_error(row, kind, text):
    with pytest.raises(kind) as err:
        CopMap.from_rows(rows_of(TABLE) + [row])
    assert str(err.value) == text


def test_the_shape_message_shows_the_array_shape_first():
    with pytest.raises(CopMapError) as err:
        CopMap([1.0, 2.0, 3.0, 4.0], [0.2, 0.5, 1.0], np.ones((3, 4)))
    assert str(err.value) == "COP grid shape (3, 4) != (4, 3)"
    with pytest.raises(CopMapError) as err:
        CopMap([1.0, 2.0, 3.0], [0.5, 1.0], [3.0, 3.0, 3.0])
    assert str(err.value) == "COP grid shape (3,) != (3, 2)"


@pytest.mark.parametrize("args, message", [
    # the grid size is checked before the shape, the shape before the values
    (([1.0], [0.5, 1.0], np.zeros((5, 5))), "COP map needs at least a 2×2 grid"),
    (([1.0, 2.0], [0.5, 1.0], np.zeros((2, 3))), "COP grid shape (2, 3) != (2, 2)"),
    (([1.0, 2.0], [0.5, 1.0], [[1.0, 2.0], [3.0, 0.0]]), "COP map contains non-positive values"),
    (([1.0, 2.0], [0.5, 1.0], [[1.0, math.inf], [3.0, 0.0]]), "COP map contains non-positive values"),
    (([1.0, 2.0], [0.5, 1.0], [[1.0, math.inf], [3.0, 2.0]]), "COP map contains infinite values"),
])
def test_constructor_checks_in_order(args, message):
    with pytest.raises(CopMapError) as err:
        CopMap(*args)
    assert str(err.value) == message


def test_descending_axes_are_sorted_and_the_cops_move_with_them():
    cop = [[40.0, 41.0, 42.0], [30.0, 31.0, 32.0], [20.0, 21.0, 22.0]]  # cop[i][j] at (t[i], p[j])
    t, p = [10.0, 0.0, -10.0], [0.9, 0.6, 0.3]
    m = CopMap(t, p, np.array(cop))
    np.testing.assert_array_equal(m._t, [-10.0, 0.0, 10.0])
    np.testing.assert_array_equal(m._p, [0.3, 0.6, 0.9])
    for i, ti in enumerate(t):
        for j, pj in enumerate(p):
            assert m.interp(ti, pj) == cop[i][j]
    # the caller's array is not reordered in place
    assert cop[0] == [40.0, 41.0, 42.0]


@pytest.mark.parametrize("t, p, kind, text", [
    ([1.0, 1.0], [0.5, 1.0], ValueError, "t_outs holds 1.0 more than once: the grid temperatures must be distinct"),
    ([1.0, 2.0], [1.0, 0.5, 1.0], ValueError, "plrs holds 1.0 more than once: the grid part-load ratios must be "
                                              "distinct"),
    ([1.0, math.nan], [0.5, 1.0], ValueError, "t_outs holds nan: the grid axes must be finite numbers"),
    ([1.0, math.inf], [0.5, 1.0], ValueError, "t_outs holds inf: the grid temperatures must be finite numbers"),
    ((1.0, 2.0), [0.5, 1.0], TypeError, "t_outs must be a list, not tuple"),
    ([1.0, 2.0], np.array([0.5, 1.0]), TypeError, "plrs must be a list, not numpy.ndarray"),
    ([1.0, "2"], [0.5, 1.0], TypeError, "t_outs[1] must be a real number, not str"),
])
def test_axes_that_cannot_make_a_grid_are_refused(t, p, kind, text):
    with pytest.raises(kind) as err:
        CopMap(t, p, np.full((len(t), len(p)), 3.0))
    assert str(err.value) == text
    assert kind is TypeError or not isinstance(err.value, CopMapError)


def test_interp_arguments_are_numbers():
    m = CopMap.from_rows(rows_of(TABLE))
    assert m.interp(np.float32(0.0), 1) == 3.0
    with pytest.raises(TypeError, match="^t_out must be a real number, not str$"):
        m.interp("0", 1.0)
    with pytest.raises(TypeError, match="^plr must be a real number, not NoneType$"):
        m.interp(0.0, None)
    with pytest.raises(TypeError, match="^rows must be a list, not tuple$"):
        CopMap.from_rows(tuple(rows_of(TABLE)))


def test_the_interpolator_reads_points_like_scipys_and_pickles():
    m = CopMap.from_rows(rows_of(TABLE))
    out = m._interp(np.array([[0.0, 1.0], [5.0, 0.75], [20.0, 1.0]]))
    assert out.shape == (3,) and out[0] == 3.0 and math.isnan(out[2])
    assert m._interp((0.0, 0.5)).shape == () and float(m._interp((0.0, 0.5))) == 3.3
    t, p = m._interp.grid
    np.testing.assert_array_equal(t, m._t)
    np.testing.assert_array_equal(m._interp.values, [[2.2, 2.0], [3.3, 3.0], [4.4, 4.0]])
    copy = pickle.loads(pickle.dumps(m))
    assert copy.interp(5.0, 0.75) == m.interp(5.0, 0.75)
    np.testing.assert_array_equal(copy._t, m._t)


def test_from_packaged_reads_the_packaged_table_anew_on_every_call(monkeypatch):
    assert CopMap.from_packaged() is None  # the package ships no map
    rows = load_thermal_table("cop_map_example")
    monkeypatch.setattr(ratings, "load_optional_table", lambda name: rows if name == "cop_map" else None)
    m = CopMap.from_packaged()
    for row in rows:
        assert m.interp(float(row["t_out"]), float(row["plr"])) == float(row["cop"])
    calls = []

    def loader(name):
        calls.append(name)
        return rows_of(TABLE)

    monkeypatch.setattr(ratings, "load_optional_table", loader)
    assert CopMap.from_packaged().interp(0.0, 1.0) == 3.0
    CopMap.from_packaged()
    assert calls == ["cop_map", "cop_map"]


@pytest.mark.parametrize("served", [None, []])
def test_from_packaged_is_none_without_rows(monkeypatch, served):
    monkeypatch.setattr(ratings, "load_optional_table", lambda name: served)
    assert CopMap.from_packaged() is None


@pytest.mark.parametrize("served, kind", [
    (rows_of({(0.0, 1.0): 3.0, (1.0, 1.0): 3.0}), CopMapError),
    ([{"t_out": "1", "plr": "1"}], KeyError),
    ([{"t_out": "x", "plr": "1", "cop": "3"}], ValueError),
])
def test_from_packaged_raises_for_a_malformed_table(monkeypatch, served, kind):
    monkeypatch.setattr(ratings, "load_optional_table", lambda name: served)
    with pytest.raises(kind):
        CopMap.from_packaged()


def test_names_and_descriptions():
    assert issubclass(CopMapError, ValueError)
    assert CopMapError.__doc__ == "Raised for malformed COP map data."
    assert CopMap.__doc__ == "Regular-grid COP surface over (outdoor temperature, part-load ratio)."
    assert not hasattr(ratings, "__all__")
