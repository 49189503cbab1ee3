"""Steady two-dimensional conduction through rectilinear cross-sections (velanor.core.conduction_2d)."""

import copy
import doctest
import math
import pickle
import re
import signal

import numpy as np
import pytest
import scipy.sparse.linalg as spla

from velanor.core import conduction_2d
from velanor.core.conduction_2d import SectionField, solve_section

MM = 1e-3


def side(start, end, T_air, **film):
    return {"start": start, "end": end, "T_air": T_air, **film}


# ---------------------------------------------------------------- the two validation cases of EN ISO 10211 (Annex C)


def square_series(x, y, a=2.0, top=20.0, terms=4001):
    """Analytical temperature in an a x a square, top edge at `top`, the other three at 0 (Fourier series)."""
    n = np.arange(1, terms, 2)
    # sinh(n pi y / a) / sinh(n pi), written with decaying exponentials
    ratio = np.exp(n * np.pi * (y / a - 1.0)) * -np.expm1(-2.0 * n * np.pi * y / a) / -np.expm1(-2.0 * n * np.pi)
    return 4.0 * top / np.pi * float(np.sum(np.sin(n * np.pi * x / a) * ratio / n))


def test_case_1_half_square_column_matches_the_analytical_series():
    # 1 m wide, 2 m high: top 20 °C, left and bottom 0 °C, right edge the column's plane of symmetry
    field = solve_section(
        [(0.0, 0.0, 1.0, 2.0, 1.0)],
        [side((0, 2), (1, 2), 20.0, R_s=0.0), side((0, 0), (0, 2), 0.0, R_s=0.0), side((0, 0), (1, 0), 0.0, R_s=0.0)])
    points = [(0.25 * i, 0.25 * j) for i in range(1, 5) for j in range(1, 8)]
    assert len(points) == 28
    errors = [abs(field.temperature(x, y) - square_series(x, y)) for x, y in points]
    assert max(errors) < 0.1  # the standard's acceptance: within 0.1 K of the series at every point
    # fixed surfaces: every heat flow the top lets in leaves through the other two
    assert field.heat_flows.sum() == pytest.approx(0.0, abs=1e-9 * field.heat_flows[0])


# Case 2: a metal-framed insulated panel, x across (0 .. 500 mm), z through (0 .. 47.5 mm).
PANEL = [(x0 * MM, z0 * MM, x1 * MM, z1 * MM, k) for x0, z0, x1, z1, k in [
    (0, 0, 500, 47.5, 0.029),   # insulation, everywhere the later parts leave it
    (0, 41.5, 500, 47.5, 1.15),  # concrete
    (0, 36.5, 15, 41.5, 0.12),  # wood
    (0, 0, 500, 1.5, 230.0),    # aluminium: bottom sheet, web, flange
    (0, 0, 1.5, 36.5, 230.0),
    (0, 35, 15, 36.5, 230.0),
]]
PANEL_SIDES = [side((0, 0), (0.5, 0), 20.0, R_s=0.11), side((0, 0.0475), (0.5, 0.0475), 0.0, R_s=0.06)]
# point: (x mm, z mm), the standard's reference °C, a well-converged solution °C
PANEL_POINTS = {
    "A": ((0, 47.5), 7.1, 7.06), "B": ((500, 47.5), 0.8, 0.76), "C": ((0, 41.5), 7.9, 7.90),
    "D": ((15, 41.5), 6.3, 6.27), "E": ((500, 41.5), 0.8, 0.83), "F": ((0, 36.5), 16.4, 16.40),
    "G": ((15, 36.5), 16.3, 16.33), "H": ((0, 0), 16.8, 16.77), "I": ((500, 0), 18.3, 18.33),
}


def test_case_2_metal_framed_panel_heat_flow_and_point_temperatures():
    field = solve_section(PANEL, PANEL_SIDES)
    inflow, outflow = field.heat_flows
    assert inflow == pytest.approx(9.5, abs=0.1)
    assert inflow == pytest.approx(9.49, abs=0.02)
    assert outflow == pytest.approx(-inflow, rel=1e-9)  # conserved
    x, z, T = field.x, field.y, field.T
    for name, ((px, pz), reference, converged) in PANEL_POINTS.items():
        value = field.temperature(px * MM, pz * MM)
        assert abs(value - reference) <= 0.1, name
        assert abs(value - converged) <= 0.02, name
        # every point is a grid node (several lie where materials meet): its own value, not an average
        i, j = int(np.argmin(abs(x - px * MM))), int(np.argmin(abs(z - pz * MM)))
        assert (x[i], z[j]) == pytest.approx((px * MM, pz * MM), abs=1e-15)
        assert value == T[j, i], name


# ---------------------------------------------------------------- exactness, conservation, the grid

# The finite volumes are exact for a temperature linear within each material, and a symmetric section gives
# a symmetric system, so the checks below hold to rounding.  These systems have condition numbers of some
# 1e4 (the slab, the L, the ring): a direct solve is good to about eps x cond = 1e-12 relative, and 1e-9
# (1e-10 for the slab's flows) leaves room for any CPU's last bits.

@pytest.mark.parametrize("inner, outer", [
    ({"R_s": 0.13}, {"R_s": 0.04}),
    ({"h": 7.7}, {"h": 25.0}),
    ({"R_s": 0.0}, {"h": 10.0}),  # the inner surface held at the air temperature
    ({"R_s": 0.0}, {"R_s": 0.0}),
])
def test_a_layered_slab_is_the_one_dimensional_series_resistance(inner, outer):
    layers = [(0.012, 0.25), (0.2, 1.8), (0.1, 0.035), (0.02, 0.9)]  # thickness m, k
    rects, y = [], 0.0
    for t, k in layers:
        rects.append((0.0, y, 0.8, y + t, k))
        y += t
    field = solve_section(rects, [side((0.8, 0), (0, 0), 21.0, **inner), side((0, y), (0.8, y), -7.0, **outer)],
                          max_cell=0.05)
    r_film = lambda film: film.get("R_s", 1.0 / film["h"] if "h" in film else 0.0)
    R = r_film(inner) + sum(t / k for t, k in layers) + r_film(outer)
    q = 28.0 / R
    np.testing.assert_allclose(field.heat_flows, [0.8 * q, -0.8 * q], rtol=1e-10)
    # the temperature at each interface, anywhere along the slab
    T, y = 21.0 - q * r_film(inner), 0.0
    for t, k in layers:
        for xq in (0.0, 0.31, 0.8):
            assert field.temperature(xq, y) == pytest.approx(T, abs=1e-9)
        T, y = T - q * t / k, y + t
    # the surface nodes of a segment run from its start to its end
    xs, ys, Ts = field.surface(0)
    assert xs[0] == 0.8 and xs[-1] == 0.0 and np.all(np.diff(xs) < 0) and np.all(ys == 0.0)
    np.testing.assert_allclose(Ts, 21.0 - q * r_film(inner), atol=1e-9)


def test_an_l_shaped_section_is_symmetric_and_conserves_heat():
    # an outside corner of two equal legs, insulated outside; symmetric about the diagonal x = y
    rects = [(0, 0, 1.2, 0.3, 0.8), (0, 0, 0.3, 1.2, 0.8), (0, 0, 1.2, 0.1, 0.04), (0, 0, 0.1, 1.2, 0.04)]
    sides = [side((0, 0), (1.2, 0), -5.0, R_s=0.04), side((0, 0), (0, 1.2), -5.0, R_s=0.04),
             side((0.3, 0.3), (1.2, 0.3), 20.0, R_s=0.13), side((0.3, 0.3), (0.3, 1.2), 20.0, R_s=0.13)]
    field = solve_section(rects, sides, max_cell=0.04)
    flows = field.heat_flows
    assert flows[0] == pytest.approx(flows[1], rel=1e-9) and flows[2] == pytest.approx(flows[3], rel=1e-9)
    assert flows.sum() == pytest.approx(0.0, abs=1e-9 * flows[2])
    for a, b in [(0.05, 0.7), (0.3, 0.9), (0.2, 0.25), (0.1, 0.1)]:
        assert field.temperature(a, b) == pytest.approx(field.temperature(b, a), abs=1e-9)
    # the cells outside the L are not part of the section
    with pytest.raises(ValueError, match=re.escape("the point (x, y) = (0.6, 0.6) lies outside the cross-section")):
        field.temperature(0.6, 0.6)
    assert np.isnan(field.T[-1, -1]) and field.k[-1, -1] == 0.0
    # later rectangles hold where they overlap
    assert field.k[0, 0] == 0.04 and field.k[np.searchsorted(field.y, 0.2), np.searchsorted(field.x, 0.6)] == 0.8


def test_the_grid_passes_through_every_edge_and_grades_away_from_it():
    field = solve_section([(0, 0, 1.0, 0.3, 1.0), (0.35, 0.3, 0.4, 0.32, 50.0)],
                          [side((0, 0), (1, 0), 0.0, h=10.0), side((0, 0.3), (0.35, 0.3), 1.0, h=10.0)],
                          max_cell=0.05, min_cell=0.002, growth=1.3)
    for lines, keys in ((field.x, [0, 0.35, 0.4, 1.0]), (field.y, [0, 0.3, 0.32])):
        for key in keys:
            assert np.min(abs(lines - key)) < 1e-15
        steps = np.diff(lines)
        assert np.all(steps <= 0.05 * (1 + 1e-12))
        # cells grow from about min_cell at each line of the geometry, by at most about the factor growth
        assert np.all(steps[1:] / steps[:-1] < 1.3 * 1.05) and np.all(steps[:-1] / steps[1:] < 1.3 * 1.05)
    # the cell beside a line of the geometry: min_cell, grown by at most one step of the grading
    at_key = np.diff(field.x)[np.searchsorted(field.x, 0.35)]
    assert 0.002 <= at_key <= 0.002 * 1.3
    assert field.cells == np.count_nonzero(field.k)


def test_the_system_solved_is_the_one_it_reports():
    field = solve_section(PANEL, PANEL_SIDES, max_cell=0.02)
    A, b, nodes = field.system()
    assert A.shape == (len(b), len(b)) and (A - A.T).count_nonzero() == 0
    t = spla.spsolve(A.tocsc(), b)
    # aluminium beside insulation: a condition number near 3e6, and two direct solvers agree to about 1e-12
    np.testing.assert_allclose(field.T.flat[nodes.astype(int)], t, rtol=1e-10)


def test_separate_parts_and_holes_are_solved_each_on_its_own():
    # a square frame around a hole, and beside it a separate block
    rects = [(0, 0, 1, 0.4, 1.0), (0, 0.6, 1, 1, 1.0), (0, 0, 0.4, 1, 1.0), (0.6, 0, 1, 1, 1.0), (2, 0, 3, 1, 2.0)]
    ring = solve_section(rects, [
        side((0, 0), (1, 0), 10.0, R_s=0.0), side((0, 1), (1, 1), 0.0, R_s=0.0),
        side((2, 0), (3, 0), 10.0, R_s=0.0), side((2, 1), (3, 1), 0.0, R_s=0.0)], max_cell=0.05)
    assert ring.heat_flows[2] == pytest.approx(2.0 * 10.0, rel=1e-9)  # the block: k * dT * width / height
    assert ring.temperature(2.5, 0.5) == pytest.approx(5.0, abs=1e-9)
    # the frame is symmetric about x = 0.5, and heat flows round the hole
    assert ring.heat_flows[0] == pytest.approx(-ring.heat_flows[1], rel=1e-9) and 0 < ring.heat_flows[0] < 10.0
    assert ring.temperature(0.2, 0.5) == pytest.approx(ring.temperature(0.8, 0.5), abs=1e-9)
    with pytest.raises(ValueError, match=re.escape("the point (x, y) = (0.5, 0.5) lies outside the cross-section")):
        ring.temperature(0.5, 0.5)


def test_the_docstring_example_runs_as_shown():
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner()
    for test in finder.find(solve_section, "solve_section", globs={}):
        runner.run(test)
    assert runner.summarize(verbose=False) == doctest.TestResults(failed=0, attempted=6)


def test_module_surface_and_result_form():
    assert conduction_2d.__all__ == ("solve_section", "SectionField")
    field = solve_section([(0, 0, 1, 1, 1.0)], [side((0, 0), (1, 0), 1.0, h=1.0)], max_cell=0.5, min_cell=0.5)
    assert isinstance(field, SectionField)
    assert repr(field) == f"SectionField(nx=3, ny=3, cells=4, heat_flows=[{float(field.heat_flows[0])!r}])"
    assert field.T.shape == (3, 3) and field.k.shape == (2, 2)
    # one air temperature all round: the whole section at it, no heat flowing
    np.testing.assert_allclose(field.T, 1.0, rtol=1e-15)
    assert abs(field.heat_flows[0]) < 1e-14


# ---------------------------------------------------------------- what cannot be solved

SQUARE = [(0.0, 0.0, 1.0, 1.0, 1.0)]
BOTTOM = side((0, 0), (1, 0), 20.0, R_s=0.13)


@pytest.mark.parametrize("rectangles, boundaries, kwargs, kind, message", [
    ([], [BOTTOM], {}, ValueError, "rectangles is empty: the cross-section needs at least one rectangle"),
    ("rect", [BOTTOM], {}, TypeError, "rectangles must be a sequence, not str"),
    ([(0, 0, 1, 1)], [BOTTOM], {}, ValueError, "rectangles[0] must be (x0, y0, x1, y1, k), not 4 values"),
    ([(0, 0, 1, 1, "k")], [BOTTOM], {}, TypeError, "rectangles[0] must be a real number, not str"),
    ([(1, 0, 0, 1, 1.0)], [BOTTOM], {}, ValueError,
     "rectangles[0] = (1, 0, 0, 1, 1.0): a rectangle (x0, y0, x1, y1, k) needs x0 < x1 and y0 < y1"),
    ([(0, 0, 1, 1, 0.0)], [BOTTOM], {}, ValueError, "rectangles[0]: k = 0.0 must be > 0 (a conductivity in W/(m·K))"),
    ([(0, 0, math.inf, 1, 1.0)], [BOTTOM], {}, ValueError,
     "rectangles[0] = (0, 0, inf, 1, 1.0) holds a value that is not finite"),
    (SQUARE, {"start": (0, 0)}, {}, TypeError, "boundaries must be a sequence, not dict"),
    (SQUARE, [[(0, 0), (1, 0), 20.0, 0.13]], {}, TypeError,
     "boundaries[0] must be a dict with start, end, T_air and R_s or h, not list"),
    (SQUARE, [{**BOTTOM, "R_si": 0.13}], {}, ValueError,
     "boundaries[0]: unknown key 'R_si' (the keys are start, end, T_air, and R_s or h)"),
    (SQUARE, [{"start": (0, 0), "end": (1, 0), "R_s": 0.1}], {}, ValueError, "boundaries[0] lacks 'T_air'"),
    (SQUARE, [{**BOTTOM, "h": 7.7}], {}, ValueError,
     "boundaries[0] must give exactly one of 'R_s' (surface resistance, m²·K/W) and 'h' (film coefficient, W/(m²·K))"),
    (SQUARE, [side((0, 0), (1, 0), 20.0, h=0.0)], {}, ValueError,
     "boundaries[0]['h'] = 0.0 must be > 0 (a film coefficient in W/(m²·K); leave a side out to make it adiabatic)"),
    (SQUARE, [side((0, 0), (1, 0), 20.0, R_s=-0.1)], {}, ValueError,
     "boundaries[0]['R_s'] = -0.1 < 0 (a surface resistance in m²·K/W)"),
    (SQUARE, [side((0, 0), (1, 0), math.nan, R_s=0.1)], {}, ValueError, "boundaries[0]['T_air'] = nan is not finite"),
    (SQUARE, [side((0, 0), (1, 1), 20.0, R_s=0.1)], {}, ValueError,
     "boundaries[0] from (0.0, 0.0) to (1.0, 1.0) is not parallel to an axis"),
    (SQUARE, [side((0, 0), (0, 0), 20.0, R_s=0.1)], {}, ValueError, "boundaries[0] from (0.0, 0.0) to itself has no length"),
    (SQUARE, [side((0, 0), (1, 0, 2), 20.0, R_s=0.1)], {}, ValueError,
     "boundaries[0]['end'] must be a point (x, y), not 3 values"),
    # a segment through the middle of the section, or beyond its outline
    (SQUARE, [side((0, 0.5), (1, 0.5), 20.0, R_s=0.1)], {}, ValueError,
     "boundaries[0] does not lie on the outline of the cross-section from (0.0, 0.5) to (1.0, 0.5)"),
    (SQUARE, [side((0, 0), (2, 0), 20.0, R_s=0.1)], {}, ValueError,
     "boundaries[0] does not lie on the outline of the cross-section from (1.0, 0.0) to (2.0, 0.0)"),
    (SQUARE, [BOTTOM, side((0.75, 0), (0.5, 0), 0.0, R_s=0.04)], {}, ValueError,
     "boundaries[0] and boundaries[1] overlap from (0.5, 0.0) to (0.75, 0.0)"),
    # adiabatic all round: no temperature to find
    (SQUARE + [(2, 0, 3, 1, 1.0)], [BOTTOM], {"max_cell": 0.5, "min_cell": 0.5}, ValueError,
     "the part of the cross-section at (2.0, 0.0) touches no boundary segment: adiabatic all round, its temperature "
     "is undetermined (give it one in boundaries)"),
    # the memory the solution would take, estimated before anything is built
    (SQUARE, [BOTTOM], {"max_cell": 1e-4, "min_cell": 1e-4}, ValueError,
     "max_cell = 0.0001 and min_cell = 0.0001 give a grid of 100020001 nodes (10001 by 10001), whose solution "
     "would take about 212 GB of memory, above the bound of 2 GB: take larger cells"),
    (SQUARE, [BOTTOM], {"max_cell": 0.00095, "min_cell": 0.00095}, ValueError,
     "max_cell = 0.00095 and min_cell = 0.00095 give a grid of 1110916 nodes (1054 by 1054), whose solution "
     "would take about 2.1 GB of memory, above the bound of 2 GB: take larger cells"),
    (SQUARE, [BOTTOM], {"max_cell": 0.1, "min_cell": 0.2}, ValueError, "min_cell = 0.2 exceeds max_cell = 0.1"),
    (SQUARE, [BOTTOM], {"max_cell": (0.1, 0.05), "min_cell": 0.06}, ValueError,
     "min_cell = 0.06 exceeds max_cell = (0.1, 0.05)"),
    (SQUARE, [BOTTOM], {"max_cell": 0.0}, ValueError, "max_cell = 0.0 must be finite and > 0 (m)"),
    (SQUARE, [BOTTOM], {"max_cell": (0.1, -1)}, ValueError, "max_cell[1] = -1.0 must be finite and > 0 (m)"),
    (SQUARE, [BOTTOM], {"max_cell": "fine"}, TypeError, "max_cell must be a sequence of real numbers, not str"),
    (SQUARE, [BOTTOM], {"growth": 3.0}, ValueError,
     "growth = 3.0 outside [1, 2] (the ratio of neighbouring cell sides)"),
    # values no material, film or air has
    ([(0, 0, 1, 0.5, 1e300), (0, 0.5, 1, 1, 0.04)], [BOTTOM], {}, ValueError,
     "rectangles[0]: k = 1e+300 W/(m·K) is above 5000 W/(m·K), beyond any real thermal conductivity (silver "
     "conducts 430 W/(m·K), diamond, the best conductor, about 2000); the unit is W/(m·K), was it given in "
     "mW/(m·K)?"),
    ([(0, 0, 1, 0.5, 2.0), (0, 0.5, 1, 1, 1e-12)], [BOTTOM], {}, ValueError,
     "rectangles[1]: k = 1e-12 W/(m·K) is below 0.001 W/(m·K), beyond any real thermal conductivity (vacuum "
     "insulation panels, the best insulation, have about 0.002 to 0.008 W/(m·K)); the unit is W/(m·K)"),
    (SQUARE, [side((0, 0), (1, 0), 20.0, h=1e300)], {}, ValueError,
     "boundaries[0]['h'] = 1e+300 W/(m²·K) is above 1000000 W/(m²·K), beyond any real surface film coefficient "
     "(boiling and condensing water, the highest film coefficients, give about 1e4 to 1e5 W/(m²·K)); the unit is "
     "W/(m²·K)"),
    (SQUARE, [side((0, 0), (1, 0), 20.0, R_s=1e-8)], {}, ValueError,
     "1 / boundaries[0]['R_s'] = 100000000.0 W/(m²·K) is above 1000000 W/(m²·K), beyond any real surface film "
     "coefficient (boiling and condensing water, the highest film coefficients, give about 1e4 to 1e5 W/(m²·K)); "
     "the unit is W/(m²·K)"),
    (SQUARE, [side((0, 0), (1, 0), -300.0, R_s=0.13)], {}, ValueError,
     "boundaries[0]['T_air'] = -300.0 <= -273.15 (absolute zero)"),
    (SQUARE, [side((0, 0), (1, 0), 1e308, R_s=0.13)], {}, ValueError,
     "boundaries[0]['T_air'] = 1e+308 °C is above 2000 °C, beyond any real furnace temperature (fuel-fired, "
     "refractory-lined furnaces run at most at about 1800 °C); the unit is °C, was it given in K?"),
])
def test_sections_that_cannot_be_solved_are_refused_naming_the_input(rectangles, boundaries, kwargs, kind, message):
    with pytest.raises(kind) as err:
        solve_section(rectangles, boundaries, **kwargs)
    assert str(err.value) == message


def test_a_lumped_resistance_beyond_a_surface_is_no_film_coefficient_and_passes():
    # an unheated space beyond the surface taken into R_s: 1 / R_s below any real film coefficient
    field = solve_section(SQUARE, [side((0, 0), (1, 0), 20.0, R_s=2.5), side((0, 1), (1, 1), 0.0, R_s=0.0)],
                          max_cell=0.1)
    assert field.heat_flows[0] == pytest.approx(20.0 / (2.5 + 1.0), rel=1e-12)


def test_a_solution_whose_heat_flows_do_not_balance_is_refused():
    # a thread of diamond-like conductor 0.1 mm wide through a vacuum panel, a 1e6 film on one face, 1 µm cells
    # beside 10 mm ones: the system's conditioning leaves the flows unbalanced by some 5e-5 of their size,
    # fifty times the tolerance, however often the solve is refined
    rects = [(0, 0, 1, 1, 1e-3), (0.5, 0, 0.5001, 1, 5000.0)]
    sides = [side((0, 0), (1, 0), 20.0, h=1e6), side((0, 1), (1, 1), 0.0, h=1.0)]
    with pytest.raises(ValueError) as err:
        solve_section(rects, sides, max_cell=0.01, min_cell=1e-6)
    assert re.fullmatch(
        r"the heat flows through the boundary segments sum to \S+ W/m where they must balance \(their magnitudes "
        r"add up to 0\.35\d* W/m\): the conductivities, from 0\.001 to 5000\.0 W/\(m·K\), and the film "
        r"coefficients, from 1\.0 to 1000000\.0 W/\(m²·K\), are too far apart for an accurate solution",
        str(err.value)), str(err.value)


def test_a_number_may_be_a_numpy_array_of_no_dimension():
    walls = [(0.0, 0.0, 1.0, 0.2, 2.0), (0.0, 0.2, 1.0, 0.3, 0.04)]
    plain = solve_section(walls, [side((0, 0), (1, 0), 20.0, R_s=0.13), side((0, 0.3), (1, 0.3), 0.0, h=25.0)],
                          max_cell=0.05, growth=1.3)
    arrays = solve_section(walls, [side((0, 0), (1, 0), np.array(20.0), R_s=np.array(0.13)),
                                   side((0, 0.3), (1, 0.3), np.float64(0.0), h=np.array(25.0))],
                           max_cell=np.array(0.05), growth=np.array(1.3))
    np.testing.assert_array_equal(arrays.T, plain.T)
    np.testing.assert_array_equal(arrays.heat_flows, plain.heat_flows)
    with pytest.raises(ValueError, match=re.escape("max_cell must be a length in m or a pair of lengths (along x, "
                                                   "along y), not 3 values")):
        solve_section(walls, [BOTTOM], max_cell=np.array([0.1, 0.1, 0.1]))


@pytest.mark.parametrize("how", [lambda f: pickle.loads(pickle.dumps(f)), copy.deepcopy, copy.copy])
def test_a_solved_section_pickles_and_copies_with_all_it_answers(how):
    field = solve_section(PANEL, PANEL_SIDES, max_cell=0.02)
    again = how(field)
    assert type(again) is SectionField and again is not field and repr(again) == repr(field)
    for name in ("x", "y", "T", "k", "heat_flows"):
        np.testing.assert_array_equal(getattr(again, name), getattr(field, name))
    assert again.cells == field.cells and again.temperature(0.0, 0.0475) == field.temperature(0.0, 0.0475)
    for i in range(2):
        for a, b in zip(again.surface(i), field.surface(i)):
            np.testing.assert_array_equal(a, b)
    (A1, b1, n1), (A2, b2, n2) = again.system(), field.system()
    assert (A1 != A2).nnz == 0
    np.testing.assert_array_equal(b1, b2)
    np.testing.assert_array_equal(n1, n2)


def test_a_damaged_pickled_state_is_refused():
    state = solve_section(SQUARE, [BOTTOM], max_cell=0.5).__getstate__()
    blank = SectionField.__new__(SectionField)
    with pytest.raises(ValueError, match="SectionField state does not hold a solved section"):
        blank.__setstate__(state[:3] + (state[3][:-8],) + state[4:])  # one temperature short
    with pytest.raises(ValueError, match="SectionField state must hold 13 items"):
        blank.__setstate__(state[:12])


class Stop(Exception):
    pass


def test_a_long_solve_answers_an_interrupt():
    # some 800 000 nodes take seconds to assemble, order and factorise on any machine; the handler's own
    # exception comes out of the solve (as KeyboardInterrupt does for Ctrl-C), not a result after it
    def stop(signum, frame):
        raise Stop()

    previous = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Stop):
            solve_section([(0.0, 0.0, 1.0, 1.0, 1.0)], [side((0, 0), (1, 0), 20.0, h=8.0),
                                                         side((0, 1), (1, 1), 0.0, h=8.0)], max_cell=0.0011,
                          min_cell=0.0011)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
