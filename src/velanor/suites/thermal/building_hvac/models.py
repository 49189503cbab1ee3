"""Validated records of a building HVAC design.

``BuildingHVACInput``
    One building treated as a single conditioned zone: its city and climate
    scenario (the weather year of ``velanor.core.weather_data``), opaque walls,
    roof and floor, windows, floor area, occupancy, internal loads and their
    schedule, outdoor-air settings, comfort inputs, air-side system, thermal
    bridges and the energy codes to test.  Every field has a default: the
    defaults describe a one-storey office of 25 m x 20 m x 3.5 m in Beijing
    whose lighting (9 W/m²), equipment (15 W/m²), occupancy (10 m² per
    person) and fresh air (30 m³/h per person) are those of the office in
    GB 50189-2015 Appendix B (as recalled, not checked line by line) and whose
    envelope meets that code's limits for the cold zone.
``WallConstruction``, ``RoofConstruction``, ``FloorConstruction``
    Opaque elements: a name, layers (``MaterialLayer``, exterior face first) and
    an area; ``u_value()`` is the EN ISO 6946:2017 transmittance
    U = 1 / (Rsi + sum(d / k) + Rse) with the standard's surface resistances
    (Table 7) by the direction of the heat flow, the class's ``heat_flow``:
    Rse = 0.04 m²·K/W everywhere, Rsi = 0.13 for walls ("horizontal"), 0.10
    for roofs ("upward") and 0.17 for floors ("downward"; the floor's ground
    face takes Rse = 0.04 too, its own resistance Rsi + Rf + Rse as EN ISO
    13370 counts it, the ground below being the loads' ground temperature).
    It is computed by ``velanor.core.building_envelope``'s ``Construction``,
    the same construction the load calculator conducts heat through, so an
    element has one U-value.
``Window``
    A glazed opening: orientation, tilt, solar heat-gain coefficient at normal
    incidence, area and U-value.
``ThermalBridge``
    A linear thermal bridge: its type (e.g. "window_frame", "balcony_slab",
    "beam_column"), geometry and materials for a two-dimensional calculation.
``BuildingHVACResult``
    The design of one building: peak and design-day loads, annual energy,
    recommended plant capacities, thermal-bridge psi values and energy-code
    verdicts.

``BUILDING_TO_VENTILATION_CATEGORY`` maps a building type to its ASHRAE 62.1
occupancy category (a category of ``velanor.core.ventilation``).

Units: lengths m, areas m², U-values W/(m²·K), conductivities W/(m·K),
densities kg/m³, specific heats J/(kg·K), temperatures °C, powers W/m² for
densities, kW and kWh for loads and energies, fresh air m³/h.

The input validates on construction and on field assignment (an invalid value
is a ``pydantic.ValidationError``, a ``ValueError``); the suite's operations
vary records only on copies made with ``model_copy(update=...)``, which stores
the new values unchecked.  Nothing these records run during validation is
Python code (constraints, literals and typed maps are checked by pydantic's
compiled core; defaults come from C callables), so a record can be built in a
daemon thread while the interpreter exits.
"""

from __future__ import annotations

import functools
import pickle
from typing import Annotated, Any, ClassVar, Literal

from pydantic import BaseModel, ConfigDict, Field, StringConstraints

from velanor._records import known_fields, name_in, plausible
from velanor.core.building_envelope import Construction, Layer

__all__ = [
    "BUILDING_TO_VENTILATION_CATEGORY",
    "BuildingHVACInput",
    "BuildingHVACResult",
    "FloorConstruction",
    "MaterialLayer",
    "RoofConstruction",
    "ThermalBridge",
    "WallConstruction",
    "Window",
]

# Building type -> ASHRAE 62.1-2022 occupancy category (Table 6-1) of its main
# spaces; a type absent from the map counts as an office.
BUILDING_TO_VENTILATION_CATEGORY: dict[str, str] = {
    "office": "office",
    "school": "classroom",
    "university": "lecture_classroom",
    "library": "library",
    "museum": "museum",
    "theatre": "auditorium",
    "retail": "retail",
    "mall": "mall_common",
    "supermarket": "supermarket",
    "restaurant": "restaurant",
    "hotel": "hotel_room",
    "gym": "health_club",
}

_CONFIG = ConfigDict(extra="forbid", validate_assignment=True, allow_inf_nan=False)
_POSITIVE = Annotated[float, Field(gt=0.0)]
_NON_NEGATIVE = Annotated[float, Field(ge=0.0)]
# A surface orientation given as text: a compass letter or a number in degrees.
_ORIENTATION_TEXT = Annotated[
    str, StringConstraints(pattern=r"^(?:[NESW]|\s*[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?\s*)$")
]


# Names from fixed lists, matched without regard to case, blanks and hyphens
# and stored in their known spelling.  The lists of the weather data, the
# envelope's schedules, the ventilation categories and the energy codes are
# read when a record is validated (the compliance module reads this one's
# records).  A building type outside the map counts as an office, and the
# loads give an unknown occupancy category a verdict of its own, so those two
# are warned about, not refused.
_CITY = name_in("velanor.core.weather_data:CITIES", "city of the weather data")
_SCENARIO = name_in("velanor.core.weather_data:CLIMATE_SCENARIOS", "climate scenario of the weather data")
_BUILDING_TYPE = name_in(BUILDING_TO_VENTILATION_CATEGORY, "building type", unknown="warn",
                         consequence="it counts as an office")
_SCHEDULE = name_in("velanor.core.building_envelope:_SCHEDULES", "internal-load schedule")
_CATEGORY = name_in(
    "velanor.core.ventilation:_RATES", "ASHRAE 62.1 occupancy category", unknown="warn", blank_ok=True,
    consequence="it has no rates of the standard: its design flow cannot be found, and its ventilation verdict "
    "is no pass",
)
_SYSTEM = name_in(("vav", "doas"), "air-side system")
_STANDARD = name_in("velanor.suites.thermal.building_hvac.compliance:SUPPORTED_STANDARDS:items", "energy code")


def _fresh(value: object) -> functools.partial:
    """A default factory giving a new deep copy of value on each call (a C callable: pickle's loads)."""
    return functools.partial(pickle.loads, pickle.dumps(value))


class MaterialLayer(BaseModel):
    """One homogeneous layer of an opaque element: thickness (m), conductivity (W/(m·K)), density (kg/m³), specific heat (J/(kg·K)); each finite and > 0."""

    model_config = _CONFIG

    thickness_m: Annotated[_POSITIVE, plausible("layer_thickness_m")] = Field(
        description="Thickness of the layer, m."
    )
    k_w_mk: _POSITIVE = Field(description="Thermal conductivity of the layer's material, W/(m·K).")
    rho_kg_m3: Annotated[_POSITIVE, plausible("density_kg_m3")] = Field(
        description="Density of the layer's material, kg/m³."
    )
    cp_j_kgk: Annotated[_POSITIVE, plausible("specific_heat_j_kgk")] = Field(
        description="Specific heat capacity of the layer's material, J/(kg·K)."
    )


class _LayeredElement(BaseModel):
    """An opaque element: name, layers from the exterior face inwards, area (m²)."""

    model_config = _CONFIG

    # Direction of the heat flow through the element, which sets its interior surface resistance
    # (EN ISO 6946:2017 Table 7): "horizontal", "upward" or "downward".
    heat_flow: ClassVar[str] = "horizontal"

    name: str = Field(description="Name of the element (free text).")
    layers: list[MaterialLayer] = Field(
        description="Homogeneous layers from the exterior (or ground) face inwards: thickness m, conductivity "
        "W/(m·K), density kg/m³, specific heat J/(kg·K)."
    )
    area: _NON_NEGATIVE = Field(description="Opaque area of the element, m².")

    def u_value(self) -> float:
        """Thermal transmittance, W/(m²·K): 1 / (Rsi + sum(thickness_m / k_w_mk) + Rse) (EN ISO 6946:2017).

        Rse = 0.04 and Rsi by the class's heat_flow (0.13 horizontal, 0.10 upward, 0.17 downward), m²·K/W,
        computed by the core construction of velanor.core.building_envelope that the loads use.  It rises
        with every layer conductivity; an element without layers has the two surface resistances alone.
        """
        layers = [Layer(x.thickness_m, x.k_w_mk, x.rho_kg_m3, x.cp_j_kgk) for x in self.layers]
        return Construction(name=self.name, layers=layers, heat_flow=self.heat_flow).u_value()


class WallConstruction(_LayeredElement):
    """An external wall: name, layers (exterior face first), opaque area (m²); u_value() with Rsi 0.13, Rse 0.04 m²·K/W."""

    heat_flow: ClassVar[str] = "horizontal"


class RoofConstruction(_LayeredElement):
    """The roof: name, layers (exterior face first), area (m²); u_value() with Rsi 0.10 (upward heat flow), Rse 0.04 m²·K/W."""

    heat_flow: ClassVar[str] = "upward"


class FloorConstruction(_LayeredElement):
    """The ground floor: name, layers (ground side first), area (m²); u_value() with Rsi 0.17 (downward heat flow) and Rse 0.04 m²·K/W at the ground face."""

    heat_flow: ClassVar[str] = "downward"


class Window(BaseModel):
    """A glazed opening.

    orientation: direction its outward normal faces, a compass letter "N",
    "E", "S", "W", a number written as text, or a number, in degrees clockwise
    from north; tilt_deg: degrees from the horizontal (90 vertical, 0 a
    skylight facing up); shgc: solar heat-gain coefficient at normal incidence
    (0 to 1); area: glazed area, m²; u_value: thermal transmittance of the
    window, W/(m²·K) (a field, not a method).
    """

    model_config = _CONFIG

    orientation: float | _ORIENTATION_TEXT = Field(
        description="Direction the outward normal faces, degrees clockwise from north: a number, a number "
        "written as text, or a compass letter 'N', 'E', 'S', 'W'."
    )
    tilt_deg: float = Field(
        default=90.0, ge=0.0, le=180.0, description="Tilt from the horizontal, degrees (90 vertical, 0 facing up)."
    )
    shgc: float = Field(
        ge=0.0, le=1.0, description="Solar heat-gain coefficient at normal incidence, dimensionless (0 to 1)."
    )
    area: _NON_NEGATIVE = Field(description="Glazed area, m².")
    u_value: _POSITIVE = Field(description="Thermal transmittance of the window, W/(m²·K).")


class ThermalBridge(BaseModel):
    """A linear thermal bridge: type (e.g. "window_frame", "balcony_slab", "beam_column"), geometry_params and materials for a two-dimensional psi calculation.

    geometry_params: the junction's "kind" (e.g. "balcony", "wall_corner", "wall_floor", "roof_wall",
    "window_frame", "beam_column") and its named dimensions in m; materials: conductivities in
    W/(m·K) by material name ("wall", "insulation", "concrete", ...).  The forms of each kind are
    those of velanor.core.fem_thermal_2d.
    """

    model_config = _CONFIG

    type: str = Field(description="Kind of bridge, text: e.g. 'window_frame', 'balcony_slab', 'beam_column'.")
    geometry_params: dict[str, float | str] = Field(
        default_factory=dict,
        description="Geometry of the two-dimensional model: the junction's 'kind' (text) and its named dimensions, "
        "m.",
    )
    materials: dict[str, Any] = Field(
        default_factory=dict,
        description="Materials of the two-dimensional model: conductivities by material name, W/(m·K).",
    )


# ---------------------------------------------------------------- the default office
# Materials (thickness m, k W/(m·K), rho kg/m³, cp J/(kg·K)): typical values of the material tables of
# GB 50176-2016 (as recalled, not checked line by line).
def _layer(thickness_m: float, k: float, rho: float, cp: float) -> dict[str, float]:
    return {"thickness_m": thickness_m, "k_w_mk": k, "rho_kg_m3": rho, "cp_j_kgk": cp}


_RENDER = _layer(0.02, 0.93, 1800.0, 1050.0)  # cement mortar
_PLASTER = _layer(0.02, 0.87, 1700.0, 1050.0)  # lime-cement mortar
# Render, 80 mm expanded polystyrene, 200 mm autoclaved aerated concrete block, plaster: U = 0.32 W/(m²·K).
_WALL_LAYERS = [_RENDER, _layer(0.08, 0.039, 20.0, 1380.0), _layer(0.2, 0.22, 700.0, 1050.0), _PLASTER]
# 40 mm concrete topping, 100 mm extruded polystyrene, 120 mm reinforced concrete slab: U = 0.28 W/(m²·K).
_ROOF_LAYERS = [_layer(0.04, 1.51, 2300.0, 920.0), _layer(0.1, 0.030, 35.0, 1380.0), _layer(0.12, 1.74, 2500.0, 920.0)]
# 100 mm concrete base, 50 mm extruded polystyrene, 40 mm screed: U = 0.51 W/(m²·K).
_FLOOR_LAYERS = [_layer(0.1, 1.74, 2500.0, 920.0), _layer(0.05, 0.030, 35.0, 1380.0), _layer(0.04, 0.93, 1800.0, 1050.0)]
# Facades 25 m (north, south) and 20 m (east, west) long, 3.5 m high; window-to-wall ratio 0.3 south, 0.2 elsewhere.
_WALLS = [
    {"name": "north wall", "layers": _WALL_LAYERS, "area": 70.0},
    {"name": "east wall", "layers": _WALL_LAYERS, "area": 56.0},
    {"name": "south wall", "layers": _WALL_LAYERS, "area": 61.25},
    {"name": "west wall", "layers": _WALL_LAYERS, "area": 56.0},
]
# Double low-e glazing: U 2.2 W/(m²·K), SHGC 0.45 (within the GB 50189-2015 limits for the cold zone).
_WINDOWS = [
    {"orientation": "N", "tilt_deg": 90.0, "shgc": 0.45, "area": 17.5, "u_value": 2.2},
    {"orientation": "E", "tilt_deg": 90.0, "shgc": 0.45, "area": 14.0, "u_value": 2.2},
    {"orientation": "S", "tilt_deg": 90.0, "shgc": 0.45, "area": 26.25, "u_value": 2.2},
    {"orientation": "W", "tilt_deg": 90.0, "shgc": 0.45, "area": 14.0, "u_value": 2.2},
]
_ROOF = {"name": "flat roof", "layers": _ROOF_LAYERS, "area": 500.0}
_FLOOR = {"name": "slab on ground", "layers": _FLOOR_LAYERS, "area": 500.0}


class BuildingHVACInput(BaseModel):
    """Design input of one building as a single conditioned zone (see the field descriptions for units)."""

    model_config = _CONFIG

    # ------------------------------------------------------------ site
    city: Annotated[str, _CITY] = Field(
        default="Beijing", description="City of the weather year (one of velanor.core.weather_data.CITIES, matched without "
        "regard to case, blanks and hyphens; another name is refused) and of the energy codes' climate zones."
    )
    climate_scenario: Annotated[str, _SCENARIO] = Field(
        default="typical", description="Climate scenario of the weather year (one of velanor.core.weather_data."
        "CLIMATE_SCENARIOS, matched as the city is), passed to the weather data."
    )

    # ------------------------------------------------------------ envelope
    walls: list[WallConstruction] = Field(
        default_factory=_fresh(_WALLS), validate_default=True,
        description="Opaque external walls (layers exterior first, opaque area m²).",
    )
    windows: list[Window] = Field(
        default_factory=_fresh(_WINDOWS), validate_default=True, description="Windows (orientation, tilt, SHGC, m², U)."
    )
    roof: RoofConstruction = Field(
        default_factory=_fresh(_ROOF), validate_default=True, description="The roof (layers exterior first, m²)."
    )
    floor: FloorConstruction = Field(
        default_factory=_fresh(_FLOOR), validate_default=True,
        description="The ground floor (layers ground side first, m²); it exchanges heat with the ground.",
    )
    floor_area_m2: float = Field(default=500.0, gt=0.0, description="Conditioned floor area, m².")

    # ------------------------------------------------------------ use and internal loads
    building_type: Annotated[str, _BUILDING_TYPE] = Field(
        default="office", description="Building type: a key of BUILDING_TO_VENTILATION_CATEGORY, matched without regard to "
        "case, blanks and hyphens (others count as an office, with a warning)."
    )
    schedule_template: Annotated[str, _SCHEDULE] = Field(
        default="office",
        description="Internal-load schedule of velanor.core.building_envelope: 'office', 'school', 'retail', "
        "'restaurant', 'hotel' or 'residential' (matched as the city is; another name is refused).",
    )
    lighting_power_density: float = Field(default=9.0, ge=0.0, description="Installed lighting power, W/m².")
    equipment_power_density: float = Field(default=15.0, ge=0.0, description="Equipment power at full use, W/m².")
    occupancy_density: Annotated[float, plausible("occupancy_density_per_m2")] = Field(
        default=0.1, ge=0.0, description="Design occupancy, persons per m²."
    )

    # ------------------------------------------------------------ outdoor air
    occupancy_category: Annotated[str | None, _CATEGORY] = Field(
        default=None, description="ASHRAE 62.1 occupancy category of velanor.core.ventilation (matched as the city is; "
        "another name is kept, with a warning); None or '' for the building type's category."
    )
    ventilation_standard: str = Field(
        default="ashrae_62_1",
        description="'ashrae_62_1': the standard's breathing-zone rates; any other value: the user rate below.",
    )
    fresh_air_rate: float = Field(default=30.0, ge=0.0, description="User outdoor-air rate, m³/h per person or per m².")
    fresh_air_unit: Literal["per_person", "per_area"] = Field(
        default="per_person", description="What fresh_air_rate is counted per: 'per_person' or 'per_area' (m² of floor)."
    )
    dcv_enabled: bool = Field(default=False, description="Demand-controlled ventilation in the annual run.")

    # ------------------------------------------------------------ comfort
    comfort_check: bool = Field(default=True, description="Add the PMV/PPD comfort check to the design-day result.")
    comfort_air_speed: Annotated[float, plausible("indoor_air_speed_m_s")] = Field(
        default=0.1, ge=0.0, description="Relative air speed at the occupants, m/s."
    )
    comfort_met: Annotated[float, plausible("metabolic_rate_met")] = Field(
        default=1.2, gt=0.0, description="Metabolic rate, met (1.2: sedentary office work)."
    )
    comfort_clo: float = Field(default=0.7, ge=0.0, description="Clothing insulation, clo.")

    # ------------------------------------------------------------ system, bridges, codes
    system_type: Annotated[str, _SYSTEM] = Field(
        default="vav", description="Air-side system: 'vav' (variable air volume) or 'doas' (matched without regard to case)."
    )
    system_cop: Annotated[float, plausible("plant_cop")] = Field(
        default=3.5, gt=0.0, description="Seasonal coefficient of performance of the plant, dimensionless."
    )
    junctions: list[ThermalBridge] | None = Field(default=None, description="Linear thermal bridges, or None.")
    use_fem_junction: bool = Field(default=False, description="Ask for two-dimensional psi values of the thermal bridges.")
    standards: list[Annotated[str, _STANDARD]] = Field(
        default_factory=_fresh(["gb50189"]),
        description="Energy codes to test: 'gb50189', 'ashrae_901', 'eu_erp' or their display names, matched "
        "without regard to case, blanks and hyphens (another name is refused).",
    )


class BuildingHVACResult(BaseModel):
    """Design result of one building.

    Loads in kW (the 24 design-day values of each hourly list, the breakdown of
    the cooling peak by component), energies in kWh, energy-use intensity in
    kWh/m², plant capacities in kW, psi values in W/(m·K) by bridge type (None
    when the junction step gave none), energy-code verdicts by standard and
    test, and each standard's provenance.
    """

    model_config = ConfigDict(extra="forbid")

    peak_cooling_load_kw: float = Field(description="Peak cooling load of the design day, kW.")
    peak_heating_load_kw: float = Field(description="Peak heating load of the design day, kW.")
    hourly_cooling_load: list[float] = Field(description="Cooling load of each of the 24 design-day hours, kW.")
    hourly_heating_load: list[float] = Field(description="Heating load of each of the 24 design-day hours, kW.")
    load_breakdown: dict[str, float] = Field(
        description="The cooling peak by component (envelope, solar, internal, ventilation ...), kW."
    )
    annual_cooling_energy_kwh: float = Field(description="Plant electricity for the cooling of the year, kWh.")
    annual_heating_energy_kwh: float = Field(description="Plant electricity for the heating of the year, kWh.")
    annual_total_energy_kwh: float = Field(
        description="Site energy of the year, kWh: heating, cooling, fans, pumps, lighting and equipment."
    )
    eui_kwh_m2: float = Field(
        description="Energy-use intensity: the year's site energy per conditioned floor area, kWh/m²."
    )
    recommended_chiller_capacity_kw: float = Field(description="Recommended chiller capacity, kW.")
    recommended_boiler_capacity_kw: float = Field(description="Recommended boiler capacity, kW.")
    junction_psi_values: dict[str, float] | None = Field(
        description="Linear thermal transmittance psi of each thermal-bridge type, W/(m·K); None when the junction "
        "step gave none."
    )
    compliance: dict[str, dict[str, bool | Literal["not applicable"]]] = Field(
        description="Energy-code verdicts, dimensionless flags: standard -> test -> passed (True/False) or "
        "'not applicable'."
    )
    compliance_meta: dict[str, dict[str, Any]] = Field(
        description="Provenance of each standard tested, text: its table's version, source and reference."
    )


known_fields(MaterialLayer, _LayeredElement, WallConstruction, RoofConstruction, FloorConstruction, Window, ThermalBridge,
             BuildingHVACInput, BuildingHVACResult)
