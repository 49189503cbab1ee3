"""Validated records of a furnace design.

``FurnaceDesignInput``
    Fuel, burner, furnace temperatures and duty, wall construction, operating
    hours and price, and the heat-recovery choice of one furnace.  Every field
    has a default: the defaults describe a natural-gas fired chamber furnace at
    1000 °C delivering 500 kW to its load through 60 m² of three-layer
    refractory wall.
``FurnaceDesignResult``
    The design of one furnace: heat budget, combustion figures, wall figures
    and energy-saving measures, plus whatever the heat-recovery calculation
    reports.

Units are the suite's engineering units: temperatures in °C, powers in kW,
heating values in MJ/kg, air in kg per kg of fuel, lengths in m, wall fluxes in
W/m².  The input validates on construction and on field assignment (an invalid
value is a ``pydantic.ValidationError``, a ``ValueError``); the furnace
operations vary it only on copies made with ``model_copy(update=...)``, which
stores the new values unchecked, so the operations check what they use.

Nothing these records run during validation is Python code (constraints,
literals and typed maps are checked by pydantic's compiled core; defaults come
from C callables), so a record can be built in a daemon thread while the
interpreter exits.
"""

from __future__ import annotations

import functools
import pickle
from typing import Annotated, Literal

from pydantic import BaseModel, ConfigDict, Field, model_validator
from typing_extensions import TypedDict

from velanor._records import known_fields, name_in, native, plausible
from velanor.suites.thermal.furnace import combustion as _combustion

__all__ = ["FurnaceDesignInput", "FurnaceDesignResult", "SavingMeasure", "WallLayer"]

# Absolute zero in °C.
_ABSOLUTE_ZERO_C = -273.15


_POSITIVE = Annotated[float, Field(gt=0.0)]


class WallLayer(TypedDict):
    """One layer of a furnace wall, inner (hot) face first: thickness in m and thermal conductivity in W/(m·K).

    Both must be finite and above 0; further keys (a material name, say) are
    kept and not read.
    """

    __pydantic_config__ = ConfigDict(extra="allow", allow_inf_nan=False)  # type: ignore[misc]

    thickness_m: Annotated[float, Field(gt=0.0), plausible("layer_thickness_m")]
    k_W_mK: _POSITIVE


class SavingMeasure(TypedDict):
    """One energy-saving measure of a design: its name, the fuel power it saves (kW) and that share of the fuel input (%)."""

    measure: str
    saving_kw: float
    saving_pct: float


def _fresh(value: object) -> functools.partial:
    """A default factory giving a new deep copy of value on each call (a C callable: pickle's loads)."""
    return functools.partial(pickle.loads, pickle.dumps(value))


# The default fuel; its composition, like every built-in one, is the combustion module's.
_DEFAULT_FUEL = "natural_gas"

# Dense fireclay brick (k about 1.3 W/(m·K) near 900 °C), insulating firebrick
# (about 0.35 W/(m·K) near 800 °C) and calcium-silicate board (about 0.1
# W/(m·K) near 400 °C): at 1000 °C inside and 20 °C outside the stack loses
# about 0.6 kW/m², the board sees below 700 °C and the casing about 80 °C.
_WALL = [
    {"thickness_m": 0.23, "k_W_mK": 1.3},
    {"thickness_m": 0.115, "k_W_mK": 0.35},
    {"thickness_m": 0.1, "k_W_mK": 0.1},
]

# The built-in fuels are the combustion module's table, the recovery kinds the
# heat-recovery module's (both read when a record is validated: the combustion
# module reads this one's records).
_FUEL_NAME = name_in(
    "velanor.suites.thermal.furnace.combustion:_FUEL_HF", "built-in fuel", unknown="warn",
    consequence="it is taken as a custom fuel of the given composition, without a tabulated heat of formation",
)
_RECOVERY_NAME = name_in("velanor.suites.thermal.furnace.recovery:_EXCHANGERS", "heat-recovery type")


class FurnaceDesignInput(BaseModel):
    """Design input of one fuel-fired furnace (temperatures °C, powers kW; see the field descriptions)."""

    model_config = ConfigDict(extra="forbid", validate_assignment=True, allow_inf_nan=False)

    # a built-in fuel's composition where the caller gives none (a class method, as pydantic calls a
    # model validator; the native check ignores the class)
    _built_in_composition = model_validator(mode="before")(
        classmethod(native(functools.partial(_combustion._fill_fuel_composition, _DEFAULT_FUEL),
                           "cls", "data", "info"))
    )

    # ------------------------------------------------------------ fuel and burner
    fuel_type: Annotated[str, _FUEL_NAME] = Field(
        default=_DEFAULT_FUEL,
        description="Fuel name: 'natural_gas', 'hydrogen', 'ammonia', 'coal', 'oil' or 'biomass' for the built-in "
        "data, matched without regard to case, blanks and hyphens ('Natural Gas' is natural_gas) and stored "
        "in that spelling; any other name is taken as a custom fuel of the given composition without a "
        "tabulated heat of formation, with a warning naming the closest built-in fuel. Without a "
        "fuel_composition the record takes the fuel's built-in composition (all but 'biomass' have one).",
    )
    fuel_composition: dict[str, Annotated[float, Field(ge=0.0)]] = Field(
        default_factory=_fresh(_combustion._FUEL_COMPOSITIONS[_DEFAULT_FUEL]),
        description="Ultimate analysis of the fuel as fired: mass fraction (kg/kg) of each constituent 'C', 'H', "
        "'O', 'N', 'S', 'ash', 'moisture'; the fractions sum to 1. Not given: the built-in composition of "
        "fuel_type (natural gas: methane; a fuel type without one, such as 'biomass' or a custom name, is "
        "refused without a composition); given: kept as it is, a custom fuel. fuel_composition_source says "
        "which applies.",
    )
    fuel_lhv: Annotated[float | None, plausible("heating_value_mj_kg")] = Field(
        default=None, gt=0.0, description="Lower heating value, MJ/kg; None: computed from the composition."
    )
    excess_air_ratio: Annotated[float, plausible("excess_air_ratio")] = Field(
        default=1.1, gt=0.0, le=100.0,
        description="Excess-air ratio alpha, actual over stoichiometric combustion air, dimensionless (1.1 = 10 % "
        "excess air).",
    )
    ambient_temp: Annotated[float, plausible("outdoor_temperature_c")] = Field(
        default=20.0, description="Ambient and combustion-air temperature, °C.", gt=_ABSOLUTE_ZERO_C
    )

    # ------------------------------------------------------------ furnace duty
    operating_temperature: Annotated[float, plausible("furnace_temperature_c")] = Field(
        default=1000.0, description="Furnace (gas) temperature, °C.", gt=_ABSOLUTE_ZERO_C
    )
    flue_gas_temp: Annotated[float | None, plausible("furnace_temperature_c")] = Field(
        default=None, description="Flue-gas exit temperature, °C; None: 0.7 x operating_temperature.", gt=_ABSOLUTE_ZERO_C
    )
    useful_heat_load: Annotated[float, plausible("furnace_duty_kw")] = Field(default=500.0, gt=0.0, description="Heat delivered to the load, kW.")

    # ------------------------------------------------------------ wall and chamber
    wall_layers: list[WallLayer] = Field(
        default_factory=_fresh(_WALL),
        description="Wall layers from the inner (hot) face outwards, each a map with 'thickness_m' (m) and "
        "'k_W_mK' (W/(m·K)). Default: 230 mm dense firebrick, 115 mm insulating firebrick, 100 mm "
        "calcium-silicate board.",
    )
    wall_geometry: Literal["flat", "cylindrical"] = Field(
        default="flat", description="'flat': a flat stack over wall_area_m2; 'cylindrical': a cylindrical shell."
    )
    wall_area_m2: float = Field(default=60.0, gt=0.0, description="Wall (loss) area, m².")
    wall_diameter_m: Annotated[float | None, plausible("shell_diameter_m")] = Field(
        default=None, gt=0.0, description="Outer diameter of a cylindrical shell, m; None for a flat wall."
    )
    wall_length_m: Annotated[float | None, plausible("shell_length_m")] = Field(
        default=None, gt=0.0, description="Length of a cylindrical shell, m; None: 1 m."
    )
    chamber_volume_m3: float | None = Field(
        default=None, gt=0.0, description="Furnace chamber volume, m³; None: (wall_area_m2 / 6)^1.5, a cube."
    )
    inner_emissivity: float = Field(
        default=0.8, gt=0.0, le=1.0, description="Emissivity of the inner wall surface, dimensionless (refractory about 0.8)."
    )
    outer_caloric_coeff: Annotated[float, plausible("film_coefficient_w_m2k")] = Field(
        default=10.0, gt=0.0,
        description="Outer surface film coefficient, convection plus radiation to the surroundings, W/(m²·K).",
    )
    use_fem_wall: bool = Field(default=False, description="Ask for the two-dimensional wall analysis.")

    # ------------------------------------------------------------ operation and economics
    annual_operating_hours: float = Field(
        default=6000.0, ge=0.0, le=8784.0, description="Operating hours per year, h (at most a leap year, 8784 h)."
    )
    fuel_price: Annotated[float, plausible("fuel_price_per_kwh")] = Field(
        default=0.40, ge=0.0, description="Fuel price, yuan per kWh of fuel input."
    )
    include_heat_recovery: bool = Field(default=False, description="Fit heat recovery on the flue gas.")
    heat_recovery_type: Annotated[str | None, _RECOVERY_NAME] = Field(
        default="air_preheater",
        description="Kind of heat recovery when include_heat_recovery is set: a recovery_type of the "
        "'heat_recovery' table (e.g. 'air_preheater'), matched without regard to case, blanks and hyphens; "
        "None: none named.",
    )

    @property
    def fuel_composition_source(self) -> str:
        """Where fuel_composition comes from: "built-in" when it is the built-in composition of fuel_type
        (which the record takes when none is given), "given" when it is another, the caller's own (a
        custom fuel)."""
        built_in = _combustion._FUEL_COMPOSITIONS.get(self.fuel_type)
        return "built-in" if built_in is not None and self.fuel_composition == built_in else "given"


class FurnaceDesignResult(BaseModel):
    """Design result of one furnace.

    Powers in kW, efficiency in %, temperatures in °C, air in kg per kg of fuel,
    heating value in MJ/kg, wall flux in W/m².  Every key of the heat-recovery
    calculation's map is kept as a further field; ``recovery_heat`` (kW) is
    None when no recovery ran.
    """

    model_config = ConfigDict(extra="allow")

    budget: dict[str, float] = Field(
        description="Heat budget, kW: 'fuel_input', 'useful', 'flue_gas', 'wall_loss', 'other'."
    )
    thermal_efficiency: float = Field(description="Useful heat over fuel input, %.")
    budget_residual: float = Field(description="Closure residual of the heat budget, a fraction of the fuel input.")
    theoretical_air: float = Field(description="Stoichiometric combustion air, kg per kg of fuel.")
    actual_air: float = Field(description="Combustion air at the design excess-air ratio, kg per kg of fuel.")
    flue_gas_composition: dict[str, float] = Field(description="Flue-gas species and their volume fractions.")
    adiabatic_flame_temp: float = Field(description="Adiabatic flame temperature, °C.")
    flue_gas_temp: float = Field(description="Flue-gas exit temperature, °C.")
    fuel_input_kw: float = Field(description="Fuel input (lower heating value basis), kW.")
    fuel_lhv_mj_kg: float = Field(description="Lower heating value of the fuel, MJ/kg.")
    wall_outer_surface_temp: float = Field(description="Outer wall surface temperature, °C.")
    wall_heat_flux: float = Field(description="Heat flux through the wall, W/m².")
    wall_temp_profile: list[float] = Field(description="Temperatures through the wall, inner side first, °C.")
    wall_used_fem: bool = Field(description="True when the two-dimensional wall analysis produced the wall figures.")
    energy_saving_potential: list[SavingMeasure] = Field(
        description="Energy-saving measures: name, saving in kW and in % of the fuel input."
    )
    recovery_heat: float | None = Field(default=None, description="Heat gained by heat recovery, kW; None: no recovery ran.")


known_fields(FurnaceDesignInput)
