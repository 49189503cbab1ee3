"""Two-dimensional steady conduction through wall cross-sections and thermal bridges (Junction2D).

:class:`Junction2D` builds the cross-section of a furnace wall or of a building
junction from a few named dimensions and the conductivities of its materials,
solves steady conduction through it with :func:`velanor.core.conduction_2d.solve_section`
(finite volumes on a graded grid, validated on the two two-dimensional cases of
EN ISO 10211 Annex C, so a method of class A in that standard's terms) and
returns the heat flow, the thermal coupling coefficient L_2D, the linear thermal
transmittance psi and the inner surface temperature factor f_Rsi.  The component
is part of velanor and always available.

psi follows EN ISO 10211: psi = L_2D - sum(U_j * l_j), with the U-values of the
flanking elements computed from the same layers and surface films as the
two-dimensional model (so a junction without a bridging effect gives psi = 0), the
lengths l_j taken on EXTERNAL dimensions (measured on the outside of the
building, as EN ISO 13789 and the external-dimension defaults of EN ISO 14683
count them), and the cut-off planes at least 1 m from the junction.

Geometries (``geometry_params["kind"]``; the name is matched without regard to
case, blanks, hyphens and underscores).  Lengths are in m; conductivities, given in
``materials`` by the names below, in W/(m·K).  Every building wall is a
structural layer ``wall_thickness`` thick (material "wall") insulated on the
outside by ``insulation_thickness`` (material "insulation").  Optional for every
junction: ``flank_length`` (default 1.0, 1 to 10 m), how far each flanking
element runs beyond the junction before its cut-off plane; ``max_cell`` and
``min_cell``, the grid (default 0.02 and max_cell / 10, at most 1 m).

What cannot be meant is refused before anything is built, with a ValueError
naming the field: each dimension is held to the plausibility bounds of its kind
(``velanor._inputs.bounds()``: walls, slabs, columns, insulation and a window's
frame_offset 5 mm to 3 m (the offset may also be 0), window frames and glazing
3 mm to 1 m, balconies 0.05 to 10 m, so a dimension given in mm is refused as
such), conductivities to 0.001 to 5000
W/(m·K), film coefficients to 1 to 1e6 W/(m²·K), the air temperatures to those
of rooms and outdoor air (of a furnace and its surroundings for the furnace
wall's map), and a grid whose solution would take more than 2 GB to the memory
bound of :func:`velanor.core.conduction_2d.solve_section`.

``"wall_corner"`` (also "external_corner")
    Two walls meeting at an outside corner, the insulation running round it.
    Flanking: both walls, each measured from the outside corner to its cut-off
    ``flank_length`` beyond the inside face of the other wall.
``"wall_floor"`` (also "intermediate_floor")
    A concrete floor slab ``slab_thickness`` thick (material "concrete") resting
    in the structural layer, the insulation running past it; heated rooms above
    and below.  Flanking: the wall over the whole model height.
``"balcony"`` (also "balcony_slab")
    The floor slab running through the insulation into a balcony
    ``balcony_depth`` deep; with a material "thermal_break" the slab is
    replaced by it within the insulation layer (an insulated balcony connector).
    Flanking: the wall over the whole model height (the balcony has outside air
    on both faces).
``"roof_wall"``
    A flat roof: a concrete slab ``slab_thickness`` thick resting on the wall,
    insulated on top by ``roof_insulation_thickness`` (material
    "roof_insulation", default the wall's "insulation"), the wall insulation
    running up to it.  Flanking: the wall up to the top of the roof, and the roof
    from the outside face of the wall.
``"window_frame"``
    The reveal of a window: a frame ``frame_width`` wide (in the plane of the
    window) and ``frame_depth`` deep (material "frame"), its outer face
    ``frame_offset`` behind the outer face of the wall, holding a glazing panel
    ``glazing_thickness`` thick (material "glazing", the equivalent conductivity
    of the glazing unit) in the middle of its depth, ``glazing_length`` long
    (default 0.19, the panel length of EN ISO 10077-2).  Flanking: the wall from
    the opening edge, and the window itself, whose coupling coefficient is
    computed on the same model without the wall.
``"beam_column"``
    A concrete column ``column_width`` wide replacing the structural layer to a
    depth ``column_depth`` from the inside face (a depth above
    ``wall_thickness`` takes the place of insulation).  Flanking: the wall over
    the whole model width.

The furnace wall's map (keys "width", "thickness", "nx", "ny", "wall_layers",
no "kind") is a flat layered slab, inner face first, 1 m of it solved on a grid
of at least nx cells across and ny cells through the wall; its materials come as
a list of {"name": ..., "k": ...} maps.  Materials may always be given either
as that list or as a map of name to conductivity.

Computed psi of the junctions of velanor's default office (200 mm aerated
concrete block wall k 0.22 insulated outside with 80 mm EPS k 0.039; 200 mm
concrete floor and balcony slabs k 2.3, the balcony 1.5 m deep; a 120 mm roof
slab k 1.74 under 100 mm XPS k 0.030; a wood frame 70 x 70 mm k 0.13 set
against the block behind the insulation, holding a 24 mm glazing unit of
equivalent k 0.0325 (U about 1.1 W/(m²·K)); a 300 mm wide concrete column
k 2.3 in place of the block; R_si 0.13, R_se 0.04 m²·K/W; default grid), in
W/(m·K) on external dimensions, beside the default that the building junctions
use without this component (the EN ISO 14683 values of the table
"junction_psi_defaults", 0.1 for a type the table has no row for):

====================================  ========  =========================
junction                              computed  default without it
====================================  ========  =========================
window_frame                             0.049  0.10
balcony, slab through the insulation     0.812  0.95 (balcony_slab)
balcony with a thermal break k 0.15      0.208  0.95 (balcony_slab)
beam_column                              0.047  0.30
wall_corner                             -0.098  0.1 (no row; EN ISO 14683
                                                C1, external corner: -0.05)
wall_floor                               0.039  0.1 (no row; EN ISO 14683
                                                IF1: 0.00)
roof_wall                               -0.043  0.1 (no row)
====================================  ========  =========================

The EN ISO 14683 figures for C1 and IF1 are quoted from memory and were not
checked against the standard.  The intermediate floor comes out above IF1's
0.00 because the concrete slab bridges the low-conductivity block behind the
insulation; with a concrete wall (k 2.3, 100 mm of insulation k 0.035) it gives
0.001.  Halving the cells changes each of these by less than 1 %.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from velanor import _inputs
from velanor._args import real
from velanor.core.conduction_2d import SectionField, solve_section

__all__ = ["Junction2D", "Junction2DResult", "JUNCTION_KINDS"]

# EN ISO 6946 surface resistances for horizontal heat flow, m²·K/W
_R_SI = 0.13
_R_SE = 0.04
# EN ISO 10211: cut-off planes at least this far from the junction, m
_MIN_FLANK = 1.0
# EN ISO 10077-2: the glazing panel shown beside a frame, m
_GLAZING_LENGTH = 0.19
# Default grid of the junctions, m
_MAX_CELL = 0.02
_REFINEMENT = 10.0
# The plausibility bounds of the package (velanor._inputs), by quantity
_BOUNDS = {row["quantity"]: row for row in _inputs.bounds()}
# The dimensions of the building junctions, each with the quantity that bounds it
_ELEMENT = "building_element_thickness_m"
_WINDOW = "window_dimension_m"
_ABSOLUTE_ZERO = -273.15

JUNCTION_KINDS = ("wall_corner", "wall_floor", "balcony", "roof_wall", "window_frame", "beam_column")
_ALIASES = {"external_corner": "wall_corner", "intermediate_floor": "wall_floor", "balcony_slab": "balcony"}


@dataclasses.dataclass(frozen=True)
class Junction2DResult:
    """The two-dimensional solution of one cross-section.

    psi: linear thermal transmittance, W/(m·K) (external dimensions).
    heat_flux_2d: the magnitude of the heat-flux density integrated over the cross-section, W/m² x m²,
        negative when heat flows into the inside air (its mean over the section is heat_flux_2d / area;
        for the furnace wall's slab, area = width x thickness, and that mean is the wall's flux).
    L_2D: thermal coupling coefficient, W/(m·K): heat_flow / (T_indoor - T_outdoor).
    T_si_min: the lowest inner surface temperature, °C.
    f_Rsi: temperature factor (T_si_min - T_outdoor) / (T_indoor - T_outdoor).
    heat_flow: heat flow from the inside air into the section, W per metre of junction.
    flanking: (name, U in W/(m²·K), length in m) of each flanking element, in psi's sum.
    kind: the geometry solved ("layered_wall" for the furnace map).
    cells: grid cells of the solution.
    """

    psi: float
    heat_flux_2d: float
    L_2D: float
    T_si_min: float
    f_Rsi: float
    heat_flow: float
    flanking: tuple[tuple[str, float, float], ...]
    kind: str
    cells: int


@dataclasses.dataclass
class _Model:
    """A cross-section ready to solve: rectangles, inner and outer surfaces, flanking elements.

    window: for the window reveal, the window alone, solved after the junction; its coupling
    coefficient per metre of span is the U of the flanking element "window", window_span long.
    """

    rectangles: list[tuple[float, float, float, float, float]]
    inner: list[tuple[tuple[float, float], tuple[float, float]]]
    outer: list[tuple[tuple[float, float], tuple[float, float]]]
    flanking: list[tuple[str, float, float]]
    max_cell: float | tuple[float, float]
    min_cell: float | tuple[float, float]
    kind: str
    window: _Model | None = None
    window_span: float = 0.0


class _Params:
    """Reads geometry_params and materials, each value checked with its field named in the message."""

    def __init__(self, geometry: Mapping[str, Any], materials: Mapping[str, float], allowed: Sequence[str],
                 known_materials: Sequence[str]):
        self.geometry = geometry
        self.materials = materials
        _only_known(geometry, "geometry_params", allowed, "a dimension of this geometry")
        _only_known(materials, "materials", known_materials, "a material of this geometry")

    def length(self, key: str, quantity: str, default: float | None = None, *, zero: bool = False) -> float:
        """The dimension `key` in m, held to the plausibility bounds of `quantity` (0 passes where zero is true)."""
        if key not in self.geometry:
            if default is None:
                raise ValueError(f"geometry_params[{key!r}] is missing (a length in m)")
            return default
        field = f"geometry_params[{key!r}]"
        value = _number(self.geometry[key], field)
        if not (value > 0.0 or (zero and value == 0.0)):
            bound = ">= 0" if zero else "> 0"
            raise ValueError(f"{field} = {value!r} must be {bound} (a length in m)")
        if value > 0.0:
            _refuse_implausible(quantity, field, value)
        return value

    def k(self, name: str) -> float:
        if name not in self.materials:
            raise ValueError(f"materials[{name!r}] is missing (a conductivity in W/(m·K))")
        return _conductivity(self.materials[name], f"materials[{name!r}]")

    def has(self, name: str) -> bool:
        return name in self.materials

    def grid(self) -> tuple[float, float]:
        max_cell = self.length("max_cell", "junction_grid_cell_m", _MAX_CELL)
        min_cell = self.length("min_cell", "junction_grid_cell_m", max_cell / _REFINEMENT)
        if min_cell > max_cell:
            raise ValueError(f"geometry_params['min_cell'] = {min_cell!r} exceeds max_cell = {max_cell!r}")
        return max_cell, min_cell

    def flank(self) -> float:
        flank = self.length("flank_length", "flank_length_m", _MIN_FLANK)
        if flank < _MIN_FLANK:
            raise ValueError(f"geometry_params['flank_length'] = {flank!r} is below 1 m: EN ISO 10211 puts the "
                             "cut-off planes at least 1 m from the junction")
        return flank


def _only_known(given: Mapping[str, Any], field: str, known: Sequence[str], what: str) -> None:
    """Refuses a key of `given` outside `known` (a misspelt dimension or material would go unused)."""
    for key in given:
        if key not in known:
            raise ValueError(f"{field}[{key!r}] is not {what} (known: {', '.join(known)})")


def _number(value: Any, name: str) -> float:
    """A finite real number; a numpy array of no dimension (np.array(0.2)) is one too."""
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value.item()
    x = real(value, name)
    if not math.isfinite(x):
        raise ValueError(f"{name} = {x!r} is not finite")
    return x


def _refuse_implausible(quantity: str, field: str, value: float) -> None:
    """Refuses a value beyond the refusal bounds of the quantity, in the words of the shared table (a value in
    the warning band passes: the records that hold these values have warned about it)."""
    row = _BOUNDS[quantity]
    below, above = row["refuse_below"], row["refuse_above"]
    if (below is not None and value < below) or (above is not None and value > above):
        _inputs.check(quantity, field, value)


def _conductivity(value: Any, name: str) -> float:
    k = _number(value, name)
    if not k > 0.0:
        raise ValueError(f"{name} = {k!r} must be > 0 (a conductivity in W/(m·K))")
    _refuse_implausible("thermal_conductivity_w_mk", name, k)
    return k


def _temperature(value: Any, name: str, quantity: str) -> float:
    """An air temperature in °C: above absolute zero and within the plausibility bounds of the quantity."""
    t = _number(value, name)
    if t <= _ABSOLUTE_ZERO:
        raise ValueError(f"{name} = {t!r} <= -273.15 (absolute zero)")
    _refuse_implausible(quantity, name, t)
    return t



def _materials_map(materials: Any) -> dict[str, Any]:
    """materials as a map of name to conductivity: given so, or as a list of {"name", "k"} maps."""
    if isinstance(materials, Mapping):
        return dict(materials)
    if isinstance(materials, (str, bytes)) or not isinstance(materials, Sequence):
        raise TypeError(f"materials must be a dict of name to conductivity or a list of maps, "
                        f"not {type(materials).__name__}")
    out: dict[str, Any] = {}
    given: dict[str, int] = {}
    for i, entry in enumerate(materials):
        if not isinstance(entry, Mapping) or "name" not in entry or "k" not in entry:
            raise ValueError(f"materials[{i}] must be a map with 'name' and 'k'")
        name = str(entry["name"])
        if name in given:
            raise ValueError(f"materials[{i}]['name'] = {name!r} repeats materials[{given[name]}]: each material "
                             "is given once")
        given[name] = i
        out[name] = entry["k"]
    return out


def _u_value(layers: Sequence[tuple[float, float]], h_inner: float, h_outer: float) -> float:
    """1 / (R_si + sum(d / k) + R_se) of a flat element, W/(m²·K)."""
    return 1.0 / (1.0 / h_inner + sum(d / k for d, k in layers) + 1.0 / h_outer)


_WALL_KEYS = ("kind", "wall_thickness", "insulation_thickness", "flank_length", "max_cell", "min_cell")
_WALL_MATERIALS = ("wall", "insulation")


class _Wall:
    """The insulated wall shared by the building junctions: insulation outside, then the structural layer."""

    def __init__(self, p: _Params, h_inner: float, h_outer: float):
        self.t_w = p.length("wall_thickness", _ELEMENT)
        self.t_i = p.length("insulation_thickness", _ELEMENT)
        self.k_w = p.k("wall")
        self.k_i = p.k("insulation")
        self.d = self.t_i + self.t_w
        self.U = _u_value([(self.t_w, self.k_w), (self.t_i, self.k_i)], h_inner, h_outer)


def _corner(p: _Params, h_i: float, h_o: float) -> _Model:
    w, flank = _Wall(p, h_i, h_o), p.flank()
    d, t_i = w.d, w.t_i
    l = d + flank  # each leg, from the outside corner to a cut-off flank_length beyond the other wall
    rects = [(0.0, 0.0, l, d, w.k_w), (0.0, 0.0, d, l, w.k_w), (0.0, 0.0, l, t_i, w.k_i), (0.0, 0.0, t_i, l, w.k_i)]
    outer = [((0.0, 0.0), (l, 0.0)), ((0.0, 0.0), (0.0, l))]
    inner = [((d, d), (l, d)), ((d, d), (d, l))]
    return _Model(rects, inner, outer, [("wall", w.U, l), ("wall", w.U, l)], *p.grid(), "wall_corner")


def _floor(p: _Params, h_i: float, h_o: float, balcony: bool) -> _Model:
    w, l = _Wall(p, h_i, h_o), p.flank()
    d, t_i = w.d, w.t_i
    t_s, k_c = p.length("slab_thickness", _ELEMENT), p.k("concrete")
    half = 0.5 * t_s + l  # the model spans -half .. half, the slab's mid-plane at 0
    s = 0.5 * t_s
    depth = p.length("balcony_depth", "balcony_depth_m") if balcony else 0.0
    rects = [(0.0, -half, d, half, w.k_w), (0.0, -half, t_i, half, w.k_i),
             (-depth if balcony else t_i, -s, d + l, s, k_c)]
    if balcony and p.has("thermal_break"):
        rects.append((0.0, -s, t_i, s, p.k("thermal_break")))
    if balcony:
        outer = [((0.0, s), (0.0, half)), ((0.0, -half), (0.0, -s)),
                 ((-depth, s), (0.0, s)), ((-depth, -s), (0.0, -s)), ((-depth, -s), (-depth, s))]
    else:
        outer = [((0.0, -half), (0.0, half))]
    inner = [((d, s), (d, half)), ((d, -half), (d, -s)), ((d, s), (d + l, s)), ((d, -s), (d + l, -s))]
    kind = "balcony" if balcony else "wall_floor"
    return _Model(rects, inner, outer, [("wall", w.U, 2.0 * half)], *p.grid(), kind)


def _roof(p: _Params, h_i: float, h_o: float) -> _Model:
    w, l = _Wall(p, h_i, h_o), p.flank()
    d, t_i = w.d, w.t_i
    t_s, k_c = p.length("slab_thickness", _ELEMENT), p.k("concrete")
    t_r = p.length("roof_insulation_thickness", _ELEMENT)
    k_r = p.k("roof_insulation") if p.has("roof_insulation") else w.k_i
    top, slab_top, slab_bottom = 0.0, -t_r, -t_r - t_s
    bottom, end = slab_bottom - l, d + l
    rects = [(t_i, bottom, d, slab_bottom, w.k_w), (t_i, slab_bottom, end, slab_top, k_c), (0.0, slab_top, end, top, k_r),
             (0.0, bottom, t_i, slab_top, w.k_i)]
    outer = [((0.0, bottom), (0.0, top)), ((0.0, top), (end, top))]
    inner = [((d, bottom), (d, slab_bottom)), ((d, slab_bottom), (end, slab_bottom))]
    U_roof = _u_value([(t_s, k_c), (t_r, k_r)], h_i, h_o)
    return _Model(rects, inner, outer, [("wall", w.U, top - bottom), ("roof", U_roof, end)], *p.grid(), "roof_wall")


def _column(p: _Params, h_i: float, h_o: float) -> _Model:
    w, l = _Wall(p, h_i, h_o), p.flank()
    d, t_i = w.d, w.t_i
    b, depth, k_c = p.length("column_width", _ELEMENT), p.length("column_depth", _ELEMENT), p.k("concrete")
    if depth > d:
        raise ValueError(f"geometry_params['column_depth'] = {depth!r} exceeds the wall's whole thickness {d!r}")
    half = 0.5 * b + l
    rects = [(0.0, -half, d, half, w.k_w), (0.0, -half, t_i, half, w.k_i), (d - depth, -0.5 * b, d, 0.5 * b, k_c)]
    return _Model(rects, [((d, -half), (d, half))], [((0.0, -half), (0.0, half))], [("wall", w.U, 2.0 * half)],
                  *p.grid(), "beam_column")


_Rect = tuple[float, float, float, float, float]
_Side = tuple[tuple[float, float], tuple[float, float]]


def _window_parts(p: _Params, d: float) -> tuple[list[_Rect], list[_Side], list[_Side], float, float, float]:
    """The frame and glazing of a window at the opening edge y = 0, the wall (x from 0 outside to d) at y > 0."""
    b_f, d_f = p.length("frame_width", _WINDOW), p.length("frame_depth", _WINDOW)
    x_f = p.length("frame_offset", _ELEMENT, zero=True)
    d_g, l_g = p.length("glazing_thickness", _WINDOW), p.length("glazing_length", _WINDOW, _GLAZING_LENGTH)
    k_f, k_g = p.k("frame"), p.k("glazing")
    if x_f + d_f > d:
        raise ValueError(f"geometry_params['frame_offset'] + frame_depth = {x_f + d_f!r} exceeds the wall's "
                         f"whole thickness {d!r}")
    if d_g > d_f:
        raise ValueError(f"geometry_params['glazing_thickness'] = {d_g!r} exceeds frame_depth = {d_f!r}")
    x_g = x_f + 0.5 * (d_f - d_g)
    y_g = -b_f - l_g
    rects = [(x_f, -b_f, x_f + d_f, 0.0, k_f), (x_g, y_g, x_g + d_g, -b_f, k_g)]
    outer = [((x_f, -b_f), (x_f, 0.0)), ((x_g, y_g), (x_g, -b_f)), ((x_f, -b_f), (x_g, -b_f))]
    inner = [((x_f + d_f, -b_f), (x_f + d_f, 0.0)), ((x_g + d_g, y_g), (x_g + d_g, -b_f)),
             ((x_g + d_g, -b_f), (x_f + d_f, -b_f))]
    return rects, inner, outer, x_f, x_f + d_f, b_f + l_g


def _nonzero(segments: list[_Side]) -> list[_Side]:
    return [(a, b) for a, b in segments if a != b]


def _window(p: _Params, h_i: float, h_o: float) -> _Model:
    w, l = _Wall(p, h_i, h_o), p.flank()
    d, t_i = w.d, w.t_i
    rects, inner, outer, x_out, x_in, span = _window_parts(p, d)
    max_cell, min_cell = p.grid()
    # the window alone, its edge against the wall adiabatic: its coupling coefficient gives the window's U
    # (solved after the junction, whose larger grid is checked against the memory bound first)
    alone = _Model(rects, _nonzero(inner), _nonzero(outer), [], max_cell, min_cell, "window")
    wall = [(0.0, 0.0, d, l, w.k_w), (0.0, 0.0, t_i, l, w.k_i)]
    outer = outer + [((0.0, 0.0), (0.0, l)), ((0.0, 0.0), (x_out, 0.0))]
    inner = inner + [((d, 0.0), (d, l)), ((x_in, 0.0), (d, 0.0))]
    return _Model(wall + rects, _nonzero(inner), _nonzero(outer), [("wall", w.U, l)], max_cell, min_cell,
                  "window_frame", alone, span)


def _layered(geometry: Mapping[str, Any], materials: Mapping[str, Any], h_i: float, h_o: float) -> _Model:
    allowed = ("width", "thickness", "nx", "ny", "wall_layers")
    _only_known(geometry, "geometry_params", allowed, "a dimension of a layered wall")
    for key in allowed:
        if key not in geometry:
            raise ValueError(f"geometry_params[{key!r}] is missing")
    width = _number(geometry["width"], "geometry_params['width']")
    if not width > 0.0:
        raise ValueError(f"geometry_params['width'] = {width!r} must be > 0 (m)")
    counts = []
    for key in ("nx", "ny"):
        value = geometry[key]
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 1 <= value <= 10_000:
            raise ValueError(f"geometry_params[{key!r}] = {value!r} must be a whole number of cells from 1 to 10000")
        counts.append(int(value))
    layers = geometry["wall_layers"]
    if not isinstance(layers, Sequence) or isinstance(layers, (str, bytes)) or not layers:
        raise ValueError("geometry_params['wall_layers'] must be a non-empty list of layers")
    rects, y, resistances = [], 0.0, []
    for i, layer in enumerate(layers):
        name = f"geometry_params['wall_layers'][{i}]"
        if not isinstance(layer, Mapping) or "thickness" not in layer or "material" not in layer:
            raise ValueError(f"{name} must be a map with 'thickness' and 'material'")
        t = _number(layer["thickness"], f"{name}['thickness']")
        if not t > 0.0:
            raise ValueError(f"{name}['thickness'] = {t!r} must be > 0 (m)")
        _refuse_implausible("layer_thickness_m", f"{name}['thickness']", t)
        material = layer["material"]
        if material not in materials:
            raise ValueError(f"{name}['material'] = {material!r} is not among the materials")
        k = _conductivity(materials[material], f"materials[{material!r}]")
        rects.append((0.0, y, width, y + t, k))
        resistances.append((t, k))
        y += t
    thickness = _number(geometry["thickness"], "geometry_params['thickness']")
    if not thickness > 0.0 or abs(thickness - y) > 1e-9 * max(thickness, y):
        raise ValueError(f"geometry_params['thickness'] = {thickness!r} must be the layers' total {y!r} (> 0 m)")
    cells = (width / counts[0], y / counts[1])
    return _Model(rects, [((0.0, 0.0), (width, 0.0))], [((0.0, y), (width, y))],
                  [("wall", _u_value(resistances, h_i, h_o), width)], cells,
                  (cells[0] / _REFINEMENT, cells[1] / _REFINEMENT), "layered_wall")


_KEYS = {
    "wall_corner": (_WALL_KEYS, _WALL_MATERIALS),
    "wall_floor": (_WALL_KEYS + ("slab_thickness",), _WALL_MATERIALS + ("concrete",)),
    "balcony": (_WALL_KEYS + ("slab_thickness", "balcony_depth"), _WALL_MATERIALS + ("concrete", "thermal_break")),
    "roof_wall": (_WALL_KEYS + ("slab_thickness", "roof_insulation_thickness"),
                  _WALL_MATERIALS + ("concrete", "roof_insulation")),
    "window_frame": (_WALL_KEYS + ("frame_width", "frame_depth", "frame_offset", "glazing_thickness",
                                   "glazing_length"), _WALL_MATERIALS + ("frame", "glazing")),
    "beam_column": (_WALL_KEYS + ("column_width", "column_depth"), _WALL_MATERIALS + ("concrete",)),
}


def _is_layered(geometry: Mapping[str, Any]) -> bool:
    """Whether the map is the furnace wall's layered slab (no "kind", and "wall_layers")."""
    return "kind" not in geometry and "wall_layers" in geometry


def _model(geometry: Mapping[str, Any], materials: Mapping[str, Any], h_i: float, h_o: float) -> _Model:
    if "kind" not in geometry:
        if _is_layered(geometry):
            return _layered(geometry, materials, h_i, h_o)
        raise ValueError(f"geometry_params['kind'] is missing: one of {', '.join(JUNCTION_KINDS)}")
    text = geometry["kind"]
    if not isinstance(text, str):
        raise ValueError(f"geometry_params['kind'] = {text!r} must be a junction name: {', '.join(JUNCTION_KINDS)}")
    try:
        name = _inputs.match(text, JUNCTION_KINDS + tuple(_ALIASES), field="geometry_params['kind']")
    except ValueError:
        raise ValueError(f"geometry_params['kind'] = {text!r} is not a junction this component builds: "
                         f"{', '.join(JUNCTION_KINDS)}") from None
    kind = _ALIASES.get(name, name)
    keys, names = _KEYS[kind]
    p = _Params(geometry, materials, keys, names)
    if kind == "wall_corner":
        return _corner(p, h_i, h_o)
    if kind in ("wall_floor", "balcony"):
        return _floor(p, h_i, h_o, kind == "balcony")
    if kind == "roof_wall":
        return _roof(p, h_i, h_o)
    if kind == "beam_column":
        return _column(p, h_i, h_o)
    return _window(p, h_i, h_o)


def _solve(model: _Model, T_i: float, T_e: float, h_i: float, h_o: float) -> tuple[SectionField, int]:
    boundaries = [{"start": a, "end": b, "T_air": T_i, "h": h_i} for a, b in model.inner]
    boundaries += [{"start": a, "end": b, "T_air": T_e, "h": h_o} for a, b in model.outer]
    field = solve_section(model.rectangles, boundaries, max_cell=model.max_cell, min_cell=model.min_cell)
    return field, len(model.inner)


def _inner_flow(field: SectionField, n_inner: int) -> float:
    return float(np.sum(field.heat_flows[:n_inner]))


def _flux_integral(field: SectionField) -> float:
    """The magnitude of the heat-flux density integrated over the section, from each cell's gradient."""
    x, y, T, k = field.x, field.y, field.T, field.k
    inside = k > 0.0
    dx, dy = np.diff(x)[None, :], np.diff(y)[:, None]
    T = np.where(np.isnan(T), 0.0, T)
    gx = (T[:-1, 1:] - T[:-1, :-1] + T[1:, 1:] - T[1:, :-1]) / (2.0 * dx)
    gy = (T[1:, :-1] - T[:-1, :-1] + T[1:, 1:] - T[:-1, 1:]) / (2.0 * dy)
    q = np.where(inside, k * np.hypot(gx, gy), 0.0)
    return float(np.sum(q * dx * dy))


class Junction2D:
    """Steady two-dimensional conduction through one wall cross-section or thermal bridge.

    Build it with no arguments and call :meth:`compute_psi_value` with the geometry and the
    materials (the module's docstring lists the geometries).  Always available.
    """

    @staticmethod
    def is_available() -> bool:
        """Whether the component can run: always True (it is part of velanor)."""
        return True

    def compute_psi_value(
        self,
        geometry_params: Mapping[str, Any],
        materials: Mapping[str, Any] | Sequence[Mapping[str, Any]],
        *,
        T_indoor: float = 20.0,
        T_outdoor: float = 0.0,
        h_inner: float = 1.0 / _R_SI,
        h_outer: float = 1.0 / _R_SE,
        use_fem: bool = True,
    ) -> Junction2DResult:
        """Solve one cross-section and return its Junction2DResult.

        geometry_params: the cross-section, a map with "kind" and the named dimensions in m of that
            kind, or the furnace wall's layered map ("width", "thickness", "nx", "ny", "wall_layers").
        materials: the conductivities in W/(m·K), a map of name to value or a list of
            {"name": ..., "k": ...} maps.
        T_indoor, T_outdoor: the air temperatures on the inner and outer side, °C (they must differ):
            a room's and the outdoor air's (a furnace's and its surroundings' for the furnace map).
        h_inner, h_outer: the surface film coefficients on those sides, W/(m²·K) (defaults: the
            EN ISO 6946 surface resistances 0.13 and 0.04 m²·K/W; EN ISO 13788 asks for 0.25 inside
            when f_Rsi is judged against condensation and mould).
        use_fem: must be True: the component computes (the tabulated defaults are its callers').

        A geometry that cannot be built (a missing or unknown dimension or material, a material
        given twice, a length or conductivity that is not above zero or beyond the plausibility
        bounds of its kind, parts that do not fit together, flanking elements shorter than 1 m, a
        grid too large for the memory bound) is a ValueError naming the field, and so is a
        temperature or film coefficient that cannot be meant; a number may also be a numpy array
        of no dimension.  The result is finite in every field, or the call is refused.

        Example, an outside corner of a 200 mm block wall insulated with 80 mm of EPS:

        >>> from velanor.core.fem_thermal_2d import Junction2D
        >>> geometry = {"kind": "wall_corner", "wall_thickness": 0.2, "insulation_thickness": 0.08}
        >>> r = Junction2D().compute_psi_value(geometry, {"wall": 0.22, "insulation": 0.039})
        >>> round(r.psi, 3), round(r.f_Rsi, 2)
        (-0.098, 0.88)
        """
        if not isinstance(geometry_params, Mapping):
            raise TypeError(f"geometry_params must be a dict, not {type(geometry_params).__name__}")
        mats = _materials_map(materials)
        # the inside of a furnace for the furnace wall's map, of a room for a building junction
        inside = "furnace_temperature_c" if _is_layered(geometry_params) else "indoor_temperature_c"
        T_i = _temperature(T_indoor, "T_indoor", inside)
        T_e = _temperature(T_outdoor, "T_outdoor", "outdoor_temperature_c")
        h_i = _number(h_inner, "h_inner")
        h_o = _number(h_outer, "h_outer")
        for name, h in (("h_inner", h_i), ("h_outer", h_o)):
            if not h > 0.0:
                raise ValueError(f"{name} = {h!r} must be > 0 (a film coefficient in W/(m²·K))")
            _refuse_implausible("film_coefficient_w_m2k", name, h)
        if T_i == T_e:
            raise ValueError(f"T_indoor = T_outdoor = {T_i!r}: psi needs a temperature difference")
        if not isinstance(use_fem, (bool, np.bool_)):
            raise TypeError(f"use_fem must be True or False, not {type(use_fem).__name__}")
        if not use_fem:
            raise ValueError("use_fem=False: Junction2D only computes; the tabulated defaults are the caller's")
        model = _model(geometry_params, mats, h_i, h_o)
        field, n_inner = _solve(model, T_i, T_e, h_i, h_o)
        if model.window is not None:
            alone, n_alone = _solve(model.window, T_i, T_e, h_i, h_o)
            L_window = _inner_flow(alone, n_alone) / (T_i - T_e)
            model.flanking.append(("window", L_window / model.window_span, model.window_span))
        flow = _inner_flow(field, n_inner)
        L_2D = flow / (T_i - T_e)
        psi = L_2D - sum(U * l for _, U, l in model.flanking)
        T_si = min(float(np.min(field.surface(i)[2])) for i in range(n_inner))
        result = Junction2DResult(
            psi=psi,
            heat_flux_2d=math.copysign(_flux_integral(field), flow),
            L_2D=L_2D,
            T_si_min=T_si,
            f_Rsi=(T_si - T_e) / (T_i - T_e),
            heat_flow=flow,
            flanking=tuple((name, float(U), float(l)) for name, U, l in model.flanking),
            kind=model.kind,
            cells=int(field.cells),
        )
        numbers = [result.psi, result.heat_flux_2d, result.L_2D, result.T_si_min, result.f_Rsi, result.heat_flow]
        if not all(math.isfinite(x) for x in numbers + [x for _, U, l in result.flanking for x in (U, l)]):
            raise ValueError(f"the solution of this cross-section is not finite: {result!r}")
        return result
