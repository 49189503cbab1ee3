"""The two-dimensional conduction component of wall cross-sections and thermal bridges (velanor.core.fem_thermal_2d)."""

import copy
import dataclasses
import doctest
import math
import pickle

import numpy as np
import pytest

from velanor.core import fem_thermal_2d
from velanor.core.fem_thermal_2d import JUNCTION_KINDS, Junction2D, Junction2DResult
from velanor.data.thermal_data_loader import load_key_values

H_I, H_O = 1 / 0.13, 1 / 0.04
TABLE = load_key_values("junction_psi_defaults")

# The junctions of the default office (the module docstring's table): block wall k 0.22 insulated outside with
# 80 mm EPS k 0.039, concrete k 2.3.
WALL = {"wall_thickness": 0.2, "insulation_thickness": 0.08}
WALL_K = {"wall": 0.22, "insulation": 0.039}
# name: geometry, materials, psi the docstring's table gives (W/(m·K)), the default used without the component
JUNCTIONS = {
    "window_frame": ({"kind": "window_frame", **WALL, "frame_width": 0.07, "frame_depth": 0.07, "frame_offset": 0.08,
                      "glazing_thickness": 0.024}, {**WALL_K, "frame": 0.13, "glazing": 0.0325},
                     0.049, TABLE["psi_window_frame"]),
    "balcony": ({"kind": "balcony", **WALL, "slab_thickness": 0.2, "balcony_depth": 1.5}, {**WALL_K, "concrete": 2.3},
                0.812, TABLE["psi_balcony_slab"]),
    "balcony with a thermal break": (
        {"kind": "balcony", **WALL, "slab_thickness": 0.2, "balcony_depth": 1.5},
        {**WALL_K, "concrete": 2.3, "thermal_break": 0.15}, 0.208, TABLE["psi_balcony_slab"]),
    "beam_column": ({"kind": "beam_column", **WALL, "column_width": 0.3, "column_depth": 0.2},
                    {**WALL_K, "concrete": 2.3}, 0.047, TABLE["psi_beam_column"]),
    "wall_corner": ({"kind": "wall_corner", **WALL}, WALL_K, -0.098, 0.1),
    "wall_floor": ({"kind": "wall_floor", **WALL, "slab_thickness": 0.2}, {**WALL_K, "concrete": 2.3}, 0.039, 0.1),
    "roof_wall": ({"kind": "roof_wall", **WALL, "slab_thickness": 0.12, "roof_insulation_thickness": 0.1},
                  {**WALL_K, "concrete": 1.74, "roof_insulation": 0.030}, -0.043, 0.1),
}


def u_value(*layers, h_i=H_I, h_o=H_O):
    return 1.0 / (1.0 / h_i + sum(t / k for t, k in layers) + 1.0 / h_o)


def furnace_map(thicknesses):
    return {"width": 1.0, "thickness": sum(thicknesses), "nx": 40, "ny": 40,
            "wall_layers": [{"thickness": t, "material": f"__layer_{i}__"} for i, t in enumerate(thicknesses)]}


def test_the_component_is_always_available():
    assert fem_thermal_2d.__all__ == ["Junction2D", "Junction2DResult", "JUNCTION_KINDS"]
    assert Junction2D.is_available() is True and Junction2D().is_available() is True
    assert JUNCTION_KINDS == ("wall_corner", "wall_floor", "balcony", "roof_wall", "window_frame", "beam_column")


# ---------------------------------------------------------------- the furnace wall's layered slab


@pytest.mark.parametrize("layers, T_i, T_e, h_i, h_o", [
    ([(0.23, 1.3), (0.1, 0.1)], 1000.0, 20.0, 150.0, 10.0),
    ([(0.25, 1.2), (0.002, 5.0), (0.15, 0.2)], 900.0, 15.0, 113.6, 12.0),  # a thin layer between two thick ones
    ([(0.012, 45.0)], 300.0, 25.0, 80.0, 8.0),  # a thin steel shell: the grid follows nx and ny along each side
    ([(0.3, 0.9)], 5.0, 30.0, 20.0, 10.0),  # colder inside: the flux reverses
])
def test_a_layered_slab_equals_the_one_dimensional_wall(layers, T_i, T_e, h_i, h_o):
    geometry = furnace_map([t for t, _ in layers])
    materials = [{"name": f"__layer_{i}__", "k": k} for i, (_, k) in enumerate(layers)]
    r = Junction2D().compute_psi_value(geometry, materials, T_indoor=T_i, T_outdoor=T_e, h_inner=h_i, h_outer=h_o,
                                       use_fem=True)
    U = u_value(*layers, h_i=h_i, h_o=h_o)
    q = U * (T_i - T_e)
    thickness = geometry["thickness"]
    # the furnace wall reads heat_flux_2d / (width x thickness) as its flux: within 0.1 % (here to rounding)
    assert r.heat_flux_2d / (1.0 * thickness) == pytest.approx(q, rel=1e-9)
    assert r.heat_flow == pytest.approx(q, rel=1e-9) and r.L_2D == pytest.approx(U, rel=1e-9)
    assert r.psi == pytest.approx(0.0, abs=1e-9 * U)
    assert r.T_si_min == pytest.approx(T_i - q / h_i, abs=1e-9 * abs(T_i))
    assert r.f_Rsi == pytest.approx((r.T_si_min - T_e) / (T_i - T_e), rel=1e-12)
    assert r.flanking == (("wall", pytest.approx(U, rel=1e-12), 1.0),) and r.kind == "layered_wall"


# ---------------------------------------------------------------- the building junctions


@pytest.mark.parametrize("name", list(JUNCTIONS))
def test_psi_of_each_junction_type_lies_below_the_default(name):
    geometry, materials, documented, default = JUNCTIONS[name]
    r = Junction2D().compute_psi_value(geometry, materials, use_fem=True)
    assert r.psi == pytest.approx(documented, abs=5e-4)  # the table of the module's docstring
    assert r.psi < default
    assert r.psi == pytest.approx(r.L_2D - sum(U * l for _, U, l in r.flanking), abs=1e-12)
    assert r.f_Rsi == pytest.approx((r.T_si_min - 0.0) / 20.0, rel=1e-12) and 0.5 < r.f_Rsi < 1.0
    assert r.heat_flow == pytest.approx(20.0 * r.L_2D, rel=1e-12) and r.heat_flux_2d > 0.0


@pytest.mark.parametrize("name", list(JUNCTIONS))
def test_halving_the_cells_changes_psi_by_less_than_one_percent(name):
    geometry, materials, _, _ = JUNCTIONS[name]
    psi = [Junction2D().compute_psi_value({**geometry, "max_cell": cell}, materials).psi for cell in (0.02, 0.01)]
    assert abs(psi[1] - psi[0]) < 0.01 * abs(psi[1])


@pytest.mark.parametrize("name, update, flanking", [
    # external dimensions: each wall of a corner from the outside corner, cut off 1 m beyond the other wall
    ("wall_corner", {}, [("wall", 1.28), ("wall", 1.28)]),
    # the wall over the whole height: 1 m above and below the slab, and the slab
    ("wall_floor", {}, [("wall", 2.2)]),
    ("wall_floor", {"flank_length": 1.5}, [("wall", 3.2)]),
    # the wall up to the top of the roof, the roof from the wall's outside face
    ("roof_wall", {}, [("wall", 1.0 + 0.12 + 0.1), ("roof", 0.28 + 1.0)]),
    # the wall from the opening edge, the frame and 0.19 m of glazing
    ("window_frame", {}, [("wall", 1.0), ("window", 0.07 + 0.19)]),
    ("beam_column", {}, [("wall", 2.3)]),
])
def test_flanking_elements_are_measured_on_external_dimensions(name, update, flanking):
    geometry, materials, _, _ = JUNCTIONS[name]
    r = Junction2D().compute_psi_value({**geometry, **update, "max_cell": 0.04}, materials, use_fem=True)
    assert [(n, pytest.approx(l, rel=1e-12)) for n, _, l in r.flanking] == flanking
    assert r.flanking[0][1] == pytest.approx(u_value((0.2, 0.22), (0.08, 0.039)), rel=1e-12)
    if name == "roof_wall":
        assert r.flanking[1][1] == pytest.approx(u_value((0.12, 1.74), (0.1, 0.03)), rel=1e-12)


def test_a_junction_without_a_bridge_has_no_psi_and_psi_does_not_depend_on_the_temperatures():
    # a column of the wall's own material is no bridge at all
    geometry = JUNCTIONS["beam_column"][0]
    plain = Junction2D().compute_psi_value(geometry, {**WALL_K, "concrete": 0.22})
    assert plain.psi == pytest.approx(0.0, abs=1e-9)
    # a linear problem: the same psi and f_Rsi for any pair of air temperatures
    geometry, materials, _, _ = JUNCTIONS["balcony"]
    geometry = {**geometry, "max_cell": 0.04}
    base = Junction2D().compute_psi_value(geometry, materials)
    other = Junction2D().compute_psi_value(geometry, materials, T_indoor=-3.0, T_outdoor=35.0)
    assert other.psi == pytest.approx(base.psi, rel=1e-9) and other.L_2D == pytest.approx(base.L_2D, rel=1e-9)
    assert other.heat_flow == pytest.approx(-38.0 / 20.0 * base.heat_flow, rel=1e-9)
    # colder inside than out: every inner surface lies above the inside air
    assert other.T_si_min > -3.0


def test_names_are_matched_without_regard_to_case_blanks_and_hyphens_and_materials_take_either_form():
    geometry, materials, _, _ = JUNCTIONS["balcony"]
    geometry = {**geometry, "max_cell": 0.04}
    base = Junction2D().compute_psi_value(geometry, materials)
    for kind in ("Balcony-Slab", " balcony slab ", "BALCONY", "BalconySlab", "balcony__slab"):
        listed = [{"name": n, "k": k} for n, k in materials.items()]
        assert Junction2D().compute_psi_value({**geometry, "kind": kind}, listed).psi == base.psi
    corner = Junction2D().compute_psi_value({**JUNCTIONS["wall_corner"][0], "kind": "external corner"}, WALL_K)
    assert corner.kind == "wall_corner"


def test_the_result_is_a_frozen_record_and_the_docstring_examples_run():
    r = Junction2D().compute_psi_value(*JUNCTIONS["wall_corner"][:2])
    assert isinstance(r, Junction2DResult)
    assert [f.name for f in dataclasses.fields(r)] == [
        "psi", "heat_flux_2d", "L_2D", "T_si_min", "f_Rsi", "heat_flow", "flanking", "kind", "cells"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.psi = 0.0
    assert doctest.testmod(fem_thermal_2d).failed == 0


# ---------------------------------------------------------------- geometries that cannot be built

CORNER = JUNCTIONS["wall_corner"][0]
WINDOW, WINDOW_K = JUNCTIONS["window_frame"][:2]
FURNACE = furnace_map([0.2, 0.1])
FURNACE_K = [{"name": "__layer_0__", "k": 1.3}, {"name": "__layer_1__", "k": 0.1}]


@pytest.mark.parametrize("geometry, materials, message", [
    ({"width": 1.0, "thickness": 0.3}, {"concrete": 1.74},
     "geometry_params['kind'] is missing: one of wall_corner, wall_floor, balcony, roof_wall, window_frame, beam_column"),
    ({**CORNER, "kind": "parapet"}, WALL_K,
     "geometry_params['kind'] = 'parapet' is not a junction this component builds: wall_corner, wall_floor, balcony, "
     "roof_wall, window_frame, beam_column"),
    ({**CORNER, "kind": 3.0}, WALL_K, "geometry_params['kind'] = 3.0 must be a junction name: wall_corner, wall_floor, "
     "balcony, roof_wall, window_frame, beam_column"),
    ({"kind": "wall_corner", "wall_thickness": 0.2}, WALL_K,
     "geometry_params['insulation_thickness'] is missing (a length in m)"),
    ({**CORNER, "wall_thickness": -0.2}, WALL_K, "geometry_params['wall_thickness'] = -0.2 must be > 0 (a length in m)"),
    ({**CORNER, "wall_thickness": math.inf}, WALL_K, "geometry_params['wall_thickness'] = inf is not finite"),
    ({**CORNER, "slab_thickness": 0.2}, WALL_K,
     "geometry_params['slab_thickness'] is not a dimension of this geometry (known: kind, wall_thickness, "
     "insulation_thickness, flank_length, max_cell, min_cell)"),
    (CORNER, {"wall": 0.22}, "materials['insulation'] is missing (a conductivity in W/(m·K))"),
    (CORNER, {**WALL_K, "wall": 0.0}, "materials['wall'] = 0.0 must be > 0 (a conductivity in W/(m·K))"),
    (CORNER, {**WALL_K, "steel": 50.0}, "materials['steel'] is not a material of this geometry (known: wall, insulation)"),
    ({**CORNER, "flank_length": 0.5}, WALL_K, "geometry_params['flank_length'] = 0.5 is below 1 m: EN ISO 10211 puts "
     "the cut-off planes at least 1 m from the junction"),
    ({**CORNER, "max_cell": 0.01, "min_cell": 0.02}, WALL_K, "geometry_params['min_cell'] = 0.02 exceeds max_cell = 0.01"),
    ({**JUNCTIONS["beam_column"][0], "column_depth": 0.5}, {**WALL_K, "concrete": 2.3},
     "geometry_params['column_depth'] = 0.5 exceeds the wall's whole thickness 0.28"),
    ({**WINDOW, "frame_offset": 0.25}, WINDOW_K,
     "geometry_params['frame_offset'] + frame_depth = 0.32 exceeds the wall's whole thickness 0.28"),
    ({**WINDOW, "glazing_thickness": 0.09}, WINDOW_K,
     "geometry_params['glazing_thickness'] = 0.09 exceeds frame_depth = 0.07"),
    ({**FURNACE, "wall_layers": []}, FURNACE_K, "geometry_params['wall_layers'] must be a non-empty list of layers"),
    ({**FURNACE, "thickness": 0.4}, FURNACE_K,
     "geometry_params['thickness'] = 0.4 must be the layers' total 0.30000000000000004 (> 0 m)"),
    ({**FURNACE, "nx": 0}, FURNACE_K, "geometry_params['nx'] = 0 must be a whole number of cells from 1 to 10000"),
    (FURNACE, FURNACE_K[:1], "geometry_params['wall_layers'][1]['material'] = '__layer_1__' is not among the materials"),
    (FURNACE, [{"name": "__layer_0__"}], "materials[0] must be a map with 'name' and 'k'"),
    # a layer of no thickness: the furnace wall's record refuses it, and so does the component
    (furnace_map([0.2, 0.0, 0.1]), FURNACE_K + [{"name": "__layer_2__", "k": 0.1}],
     "geometry_params['wall_layers'][1]['thickness'] = 0.0 must be > 0 (m)"),
    # a material given twice in list form: the later one no longer silently replaces the earlier
    (FURNACE, FURNACE_K + [{"name": "__layer_0__", "k": 45.0}],
     "materials[2]['name'] = '__layer_0__' repeats materials[0]: each material is given once"),
    # an uninsulated wall is not one of the junctions built (every wall is insulated outside)
    ({**CORNER, "insulation_thickness": 0.0}, WALL_K,
     "geometry_params['insulation_thickness'] = 0.0 must be > 0 (a length in m)"),
])
def test_a_geometry_that_cannot_be_built_is_an_invalid_value_naming_the_field(geometry, materials, message):
    with pytest.raises(ValueError) as err:
        Junction2D().compute_psi_value(geometry, materials, use_fem=True)
    assert str(err.value) == message


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"T_indoor": 20.0, "T_outdoor": 20}, ValueError, "T_indoor = T_outdoor = 20.0: psi needs a temperature difference"),
    ({"T_indoor": "warm"}, TypeError, "T_indoor must be a real number, not str"),
    ({"h_inner": 0.0}, ValueError, "h_inner = 0.0 must be > 0 (a film coefficient in W/(m²·K))"),
    ({"h_outer": math.nan}, ValueError, "h_outer = nan is not finite"),
    ({"use_fem": False}, ValueError, "use_fem=False: Junction2D only computes; the tabulated defaults are the caller's"),
])
def test_arguments_that_cannot_be_meant_are_refused(kwargs, kind, message):
    with pytest.raises(kind) as err:
        Junction2D().compute_psi_value(CORNER, WALL_K, **kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("call", [
    lambda: Junction2D(1),
    lambda: Junction2D().compute_psi_value(CORNER),
    lambda: Junction2D().compute_psi_value(CORNER, WALL_K, 1000.0),
    lambda: Junction2D().compute_psi_value(CORNER, WALL_K, T_inside=1000.0),
    lambda: Junction2D().compute_psi_value([CORNER], WALL_K),
    lambda: Junction2D().compute_psi_value(CORNER, "wall"),
])
def test_a_call_outside_the_interface_is_a_type_error(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- what cannot be meant, refused before anything is built

FLOOR, FLOOR_K = JUNCTIONS["wall_floor"][:2]
MM = "; the unit is m, was it given in mm?"
ELEMENT = ("beyond any real wall, floor, roof or column dimension (walls, floor slabs, columns and their insulation "
           "are well under 2 m thick)" + MM)
THIN = ("beyond any real wall, floor, roof or column dimension (insulation boards are at least about 10 mm thick, "
        "walls and floor slabs about 100 mm); the unit is m")
HIGH_K = (" W/(m·K) is above 5000 W/(m·K), beyond any real thermal conductivity (silver conducts 430 W/(m·K), "
          "diamond, the best conductor, about 2000); the unit is W/(m·K), was it given in mW/(m·K)?")


def beyond(key, value, bound, why):
    """The refusal of geometry_params[key] = value (m) beyond the bound."""
    return f"geometry_params[{key!r}] = {value} m is {bound}, {why}"


WINDOW_SIZE = ("beyond any real window frame or glazing dimension (window frames are about 50 to 150 mm wide and deep, "
               "glazing units 4 to 60 mm thick)" + MM)
BALCONY = "beyond any real balcony depth (a balcony or canopy projects some 0.5 to 3 m from the wall)"
FLANK = ("beyond any real flanking element length (EN ISO 10211 cuts the flanking elements off 1 m, or three times "
         "their thickness, from the junction)" + MM)
CELL = ("beyond any real grid cell of a junction model (junction models take cells of about 1 to 50 mm (EN ISO 10211: "
        "halving them changes the result by under 1 %))" + MM)
MEMORY = "give a grid of {} nodes ({}), whose solution would take about {} GB of memory, above the bound of 2 GB: take " \
         "larger cells"


@pytest.mark.parametrize("name, update, message", [
    # one dimension in mm among the others in m
    ("wall_floor", {"slab_thickness": 200.0}, beyond("slab_thickness", 200.0, "above 3 m", ELEMENT)),
    ("beam_column", {"column_width": 300}, beyond("column_width", 300.0, "above 3 m", ELEMENT)),
    ("roof_wall", {"roof_insulation_thickness": 100}, beyond("roof_insulation_thickness", 100.0, "above 3 m", ELEMENT)),
    ("window_frame", {"frame_depth": 70.0}, beyond("frame_depth", 70.0, "above 1 m", WINDOW_SIZE)),
    ("balcony", {"balcony_depth": 1500.0}, beyond("balcony_depth", 1500.0, "above 10 m", BALCONY + MM)),
    # the whole wall in mm: named before any grid is sized
    ("wall_corner", {"wall_thickness": 200, "insulation_thickness": 80},
     beyond("wall_thickness", 200.0, "above 3 m", ELEMENT)),
    ("wall_corner", {"wall_thickness": 1e300}, beyond("wall_thickness", 1e300, "above 3 m", ELEMENT)),
    # a dimension too small for any building part
    ("wall_floor", {"slab_thickness": 1e-9}, beyond("slab_thickness", 1e-9, "below 0.005 m", THIN)),
    ("balcony", {"balcony_depth": 1e-9}, beyond("balcony_depth", 1e-9, "below 0.05 m", BALCONY + "; the unit is m")),
    ("window_frame", {"frame_offset": 1e-9}, beyond("frame_offset", 1e-9, "below 0.005 m", THIN)),
    # the model's extent and grid
    ("window_frame", {"flank_length": 1000}, beyond("flank_length", 1000.0, "above 10 m", FLANK)),
    ("wall_corner", {"max_cell": 20.0}, beyond("max_cell", 20.0, "above 1 m", CELL)),
    ("window_frame", {"max_cell": 1e-4},
     "max_cell = 0.0001 and min_cell = 1e-05 " + MEMORY.format(36369896, "2876 by 12646", 59)),
    ("wall_floor", {"max_cell": 0.00045},
     "max_cell = 0.00045 and min_cell = 4.4999999999999996e-05 " + MEMORY.format(14254326, "2889 by 4934", 9)),
])
def test_a_dimension_that_cannot_be_meant_is_refused_naming_it(name, update, message):
    geometry, materials, _, _ = JUNCTIONS[name]
    with pytest.raises(ValueError) as err:
        Junction2D().compute_psi_value({**geometry, **update}, materials)
    assert str(err.value) == message


FILM_HIGH = ("beyond any real surface film coefficient (boiling and condensing water, the highest film coefficients, "
             "give about 1e4 to 1e5 W/(m²·K)); the unit is W/(m²·K)")
FILM_LOW = ("beyond any real surface film coefficient (still air with radiation gives at least about 5 W/(m²·K) on a "
            "surface); the unit is W/(m²·K), was it given in kW/(m²·K)?")


@pytest.mark.parametrize("geometry, materials, kwargs, kind, message", [
    # conductivities no material has
    (FLOOR, {**FLOOR_K, "concrete": 1e300}, {}, ValueError, f"materials['concrete'] = 1e+300{HIGH_K}"),
    (CORNER, {"wall": 1e12, "insulation": 1e-12}, {}, ValueError, f"materials['wall'] = 1000000000000.0{HIGH_K}"),
    (CORNER, {"wall": 0.22, "insulation": 1e-12}, {}, ValueError,
     "materials['insulation'] = 1e-12 W/(m·K) is below 0.001 W/(m·K), beyond any real thermal conductivity (vacuum "
     "insulation panels, the best insulation, have about 0.002 to 0.008 W/(m·K)); the unit is W/(m·K)"),
    (FURNACE, [FURNACE_K[0], {"name": "__layer_1__", "k": 45000.0}], {}, ValueError,
     f"materials['__layer_1__'] = 45000.0{HIGH_K}"),
    # a furnace layer in mm
    ({**FURNACE, "thickness": 230.1, "wall_layers": [{"thickness": 230.0, "material": "__layer_0__"},
                                                      {"thickness": 0.1, "material": "__layer_1__"}]}, FURNACE_K, {},
     ValueError, "geometry_params['wall_layers'][0]['thickness'] = 230.0 m is above 3 m, beyond any real layer "
     "thickness (single layers of walls, roofs, floors and furnace linings are well under 1 m thick); the unit is m, "
     "was it given in mm?"),
    # film coefficients and air temperatures no surface or air has
    (CORNER, WALL_K, {"h_inner": 1e300}, ValueError, f"h_inner = 1e+300 W/(m²·K) is above 1000000 W/(m²·K), {FILM_HIGH}"),
    (CORNER, WALL_K, {"h_outer": 0.04}, ValueError, f"h_outer = 0.04 W/(m²·K) is below 1 W/(m²·K), {FILM_LOW}"),
    (CORNER, WALL_K, {"T_indoor": 1e308}, ValueError,
     "T_indoor = 1e+308 °C is above 70 °C, beyond any real indoor temperature (occupied rooms are kept at about 16 "
     "to 30 °C; the comfort model of ISO 7730 takes 10 to 40 °C); the unit is °C, was it given in K?"),
    (CORNER, WALL_K, {"T_indoor": -300}, ValueError, "T_indoor = -300.0 <= -273.15 (absolute zero)"),
    (CORNER, WALL_K, {"T_outdoor": 273.15}, ValueError,
     "T_outdoor = 273.15 °C is above 70 °C, beyond any real outdoor air temperature (the hottest air measured on "
     "Earth was 56.7 °C); the unit is °C, was it given in K?"),
    # the furnace wall's map: the inside is a furnace
    (FURNACE, FURNACE_K, {"T_indoor": 2500.0}, ValueError,
     "T_indoor = 2500.0 °C is above 2000 °C, beyond any real furnace temperature (fuel-fired, refractory-lined "
     "furnaces run at most at about 1800 °C); the unit is °C, was it given in K?"),
    (CORNER, WALL_K, {"use_fem": "yes"}, TypeError, "use_fem must be True or False, not str"),
])
def test_a_value_no_wall_material_surface_or_air_has_is_refused(geometry, materials, kwargs, kind, message):
    with pytest.raises(kind) as err:
        Junction2D().compute_psi_value(geometry, materials, **kwargs)
    assert str(err.value) == message


def test_the_furnace_map_takes_furnace_temperatures_and_numbers_may_be_arrays_of_no_dimension():
    hot = Junction2D().compute_psi_value(FURNACE, FURNACE_K, T_indoor=1200.0, T_outdoor=20.0, h_inner=150.0,
                                         h_outer=10.0)
    assert hot.heat_flow == pytest.approx(1180.0 * u_value((0.2, 1.3), (0.1, 0.1), h_i=150.0, h_o=10.0), rel=1e-9)
    geometry, materials, _, _ = JUNCTIONS["balcony"]
    geometry = {**geometry, "max_cell": 0.04}
    plain = Junction2D().compute_psi_value(geometry, materials, T_indoor=21.0)
    arrays = Junction2D().compute_psi_value({k: np.array(v) if isinstance(v, float) else v for k, v in
                                             geometry.items()}, {k: np.array(v) for k, v in materials.items()},
                                            T_indoor=np.array(21.0), h_inner=np.float64(H_I))
    assert arrays == plain


def test_results_pickle_and_copy():
    r = Junction2D().compute_psi_value(*JUNCTIONS["wall_corner"][:2])
    for again in (pickle.loads(pickle.dumps(r)), copy.deepcopy(r), copy.copy(r)):
        assert again == r and type(again) is Junction2DResult
