"""Validated records of the single-vial freeze-drying process model.

``FreezeRecipe``
    The freezing step: cooling to ice nucleation, an optional anneal, cooling
    to the final temperature and the final hold.
``LyophilizationInput``
    Formulation, vial, shelf and chamber set-points, heat- and mass-transfer
    parameters, chamber and condenser, and solver settings of one run.
``LyophilizationResult``
    One run: equal-length float64 arrays on one time grid, end times, peak
    product temperature, risk flags and a free-form ``metadata`` map.

Units are SI except where a field's name or description says otherwise:
temperatures in degC, set-point profile times and recipe holds in minutes,
recipe rates in degC/min.  A set-point profile is a list of
``(time in min, value)`` pairs (shelf temperature in degC, chamber pressure in
Pa); a pair may be given as a tuple or a two-element list and is stored as a
tuple.  Its times start at 0 min or later and never go back (two equal
consecutive times make a step).

The input and recipe records validate on construction and on every field
assignment, so a copy changed field by field stays valid; an invalid value is
a ``pydantic.ValidationError``, which is a ``ValueError``.  Callers vary a
record only on a deep copy (``model_copy(deep=True)``); ``model_dump(mode="json")``
and ``model_validate`` round-trip a record to an equal one, and the records
pickle.
"""

from __future__ import annotations

import functools
import math
from typing import Annotated, Any, Literal

import numpy as np
from pydantic import (
    AfterValidator,
    BaseModel,
    ConfigDict,
    Field,
    PlainSerializer,
    PlainValidator,
    model_validator,
)

from velanor._records import native as _native
from velanor._records import known_fields, plausible, plausible_pairs
from velanor.core import moving_boundary as _checks
from velanor.suites.pharma.lyophilization import reference as _reference

__all__ = ["FreezeRecipe", "LyophilizationInput", "LyophilizationResult", "Profile"]

# pydantic runs validators and default factories from inside its compiled
# core.  A daemon thread that the interpreter stops at exit while it runs
# Python code there takes the whole process down, so nothing these records
# run during validation is Python code: the checks are native functions (of
# velanor.core.moving_boundary, whose solver holds unvalidated copies to the
# same rules), and defaults and serialisers are C callables.

# Absolute zero in degC.
_ABSOLUTE_ZERO_C = -273.15


def _profile_rules(field: str) -> AfterValidator:
    """A profile of the field: at least one pair, times >= 0 min that never go back,
    then the field's own value rule (pressures >= 0 Pa, temperatures above absolute zero)."""
    return AfterValidator(functools.partial(_checks._check_profile, field))


# The quantities of the plausibility table the fields belong to.
_DRYER_T = plausible("dryer_temperature_c")
_PRODUCT_T = plausible("frozen_product_temperature_c")
_RAMP = plausible("shelf_ramp_rate_c_per_min")
_MINUTES = plausible("drying_time_min")
# A vial diameter: inner at most outer, then plausible as a vial diameter.
_DIAMETER = AfterValidator(_native(functools.partial(_checks._check_diameters, "vial_diameter_m"), "value", "info"))


def _pairs(*pairs: tuple[float, float]) -> functools.partial:
    """A default factory giving a new list of the pairs."""
    return functools.partial(list, pairs)


#: A set-point profile: a non-empty list of (time in min, value) pairs, times never going back.
Profile = Annotated[list[tuple[float, float]], _profile_rules("set-point profile")]


class FreezeRecipe(BaseModel):
    """The freezing recipe of a cycle.

    Cooling from the start temperature at ``cool_rate_C_per_min`` to the
    nucleation temperature (``nucleation_temperature_C``, or the freezing
    point minus ``supercooling_delta_C``), an optional anneal (ramp at
    ``anneal_rate_C_per_min`` to ``anneal_temperature_C``, held
    ``anneal_hold_min``), cooling to ``final_temperature_C`` and a final hold
    of ``hold_min``.  ``None`` in the optional fields means: not given (the
    freezing modules derive the value, or skip the anneal).

    Temperatures must lie above absolute zero.  The signs of rates and holds
    are left to the modules that use them, which refuse unusable values with
    their own messages (the process model refuses negative holds, an anneal
    rate of 0 or below with an anneal, and a freezing step that does not end
    within its max_cycle_time_h).
    """

    model_config = ConfigDict(extra="forbid", validate_assignment=True, allow_inf_nan=False)

    cool_rate_C_per_min: Annotated[float | None, _RAMP] = Field(
        default=1.0, description="Cooling rate of the shelf-controlled ramps, degC/min; None: not given."
    )
    freeze_point_C: Annotated[float | None, _PRODUCT_T] = Field(
        default=None, description="Equilibrium freezing point of the solution, degC; None: derived from the solids content.",
        gt=_ABSOLUTE_ZERO_C,
    )
    nucleation_temperature_C: Annotated[float | None, _PRODUCT_T] = Field(
        default=None, description="Ice nucleation temperature, degC; None: freezing point minus supercooling_delta_C.",
        gt=_ABSOLUTE_ZERO_C,
    )
    supercooling_delta_C: float = Field(
        default=10.0, ge=0.0, description="Supercooling below the freezing point at nucleation, degC (K), when no nucleation temperature is given."
    )
    anneal_temperature_C: Annotated[float | None, _PRODUCT_T] = Field(
        default=None, description="Annealing temperature, degC; None: no anneal.", gt=_ABSOLUTE_ZERO_C
    )
    anneal_rate_C_per_min: Annotated[float, _RAMP] = Field(default=0.5, description="Ramp rate to the annealing temperature, degC/min.")
    anneal_hold_min: Annotated[float, _MINUTES] = Field(default=120.0, description="Hold at the annealing temperature, min.")
    final_temperature_C: Annotated[float | None, _PRODUCT_T] = Field(
        default=None, description="Final freezing temperature, degC; None: derived from the eutectic and nucleation temperatures.",
        gt=_ABSOLUTE_ZERO_C,
    )
    hold_min: Annotated[float, _MINUTES] = Field(default=60.0, description="Final hold at the final temperature, min.")
    nucleation_method: str = Field(
        default="stochastic",
        description="How nucleation is brought about, as text: 'stochastic' (uncontrolled), or a controlled "
        "method such as 'ice_fog' or 'depressurization'.",
    )


# The excipient table as packaged, read once: the input record takes a table
# formulation's critical temperatures from it (a validator reads no file).
# What each formulation name gives is looked up once and kept beside it.
_EXCIPIENTS = _reference.load_excipient_properties()
_FILLS_BY_NAME: dict[str, tuple] = {}
_CRITICAL_DEFAULTS = {
    "formulation_name": "sucrose_5pct",
    "Tg_prime": -32.0,
    "collapse_temperature": -32.0,
    "eutectic_temperature": -21.0,
}
_CRITICAL_FIELDS = (("Tg_prime", "Tg_prime_C"), ("collapse_temperature", "collapse_T_C"),
                    ("eutectic_temperature", "eutectic_T_C"))
# What each default is, where the formulation does not give it.
_DEFAULT_SOURCES = {
    "Tg_prime": "record default (the excipient table's value for sucrose)",
    "collapse_temperature": "record default (the excipient table's value for sucrose)",
    "eutectic_temperature": "record default: the sodium chloride-water eutectic (-21.1 degC), kept as the "
    "meltback limit",
}


class LyophilizationInput(BaseModel):
    """Input of one single-vial freeze-drying run.

    Every field has a default: the defaults describe a 5 % w/w sucrose
    solution filled 4 mm high (about 1.5 mL) in a 10R tubing vial, dried at
    -25 degC shelf and 10 Pa.
    """

    model_config = ConfigDict(extra="forbid", validate_assignment=True, allow_inf_nan=False)

    # a table formulation's critical temperatures, where the caller gives none
    # (a class method, as pydantic calls a model validator; the native check ignores the class)
    _from_excipient_table = model_validator(mode="before")(
        classmethod(_native(functools.partial(_reference._fill_critical_temperatures, _EXCIPIENTS,
                                              _CRITICAL_DEFAULTS, _FILLS_BY_NAME), "cls", "data"))
    )

    # ------------------------------------------------------------ formulation
    formulation_name: str = Field(
        default=_CRITICAL_DEFAULTS["formulation_name"],
        description="Name of the formulation (free text).  Where it names an entry of the excipient table "
        "(velanor.suites.pharma.lyophilization.reference; case, blanks and hyphens aside, and a trailing "
        "concentration such as '_5pct' dropped: the default 'sucrose_5pct' is sucrose), Tg_prime, "
        "collapse_temperature and eutectic_temperature not given take the table's values; "
        "critical_temperature_sources says where each value comes from.",
    )
    solids_concentration: Annotated[float, plausible("solids_fraction")] = Field(
        default=0.05, gt=0.0, lt=1.0, description="Solids mass fraction of the fill, kg/kg."
    )
    Tg_prime: Annotated[float, _PRODUCT_T] = Field(
        default=_CRITICAL_DEFAULTS["Tg_prime"],
        description="Glass transition of the maximally freeze-concentrated solute Tg', degC (default: sucrose's, "
        "from the excipient table).",
        gt=_ABSOLUTE_ZERO_C,
    )
    eutectic_temperature: Annotated[float, _PRODUCT_T] = Field(
        default=_CRITICAL_DEFAULTS["eutectic_temperature"],
        description="Eutectic temperature of the frozen product, degC: the meltback limit of the safety checks.  "
        "The default -21.0 degC is not the default formulation's (amorphous sucrose has no eutectic): it is the "
        "sodium chloride-water eutectic (-21.1 degC), kept as the meltback limit; formulation_eutectic is None "
        "while the value is that default for a formulation without a eutectic.",
        gt=_ABSOLUTE_ZERO_C,
    )
    collapse_temperature: Annotated[float, _PRODUCT_T] = Field(
        default=_CRITICAL_DEFAULTS["collapse_temperature"],
        description="Collapse temperature of the (amorphous) dried cake, degC (default: sucrose's, from the "
        "excipient table).",
        gt=_ABSOLUTE_ZERO_C,
    )
    crystallizing_excipient: bool = Field(
        default=False, description="True when the bulking agent crystallizes (the collapse limit then follows its crystallinity)."
    )
    freeze_recipe: FreezeRecipe | None = Field(
        default=None,
        description="Freezing recipe; None: the run starts from the frozen product.  The recipe sets the ice "
        "structure and so the dried-layer pores: the pore radius used is dried_layer_pore_radius x d(recipe) / "
        "d(default), d the ice-crystal size of the structure module, d = D_ref (dT_ref / dT)^0.8 "
        "(1 / max(cool rate, 0.1 degC/min))^0.15 with dT the supercooling at nucleation, and d(default) that of "
        "the default FreezeRecipe (supercooling_delta_C below the freezing point at its cooling rate).  An "
        "anneal above Tg_prime coarsens the ice by Ostwald ripening during the hold, d^3 = d0^3 + K t, with "
        "K = 1.4e-16 m^3/s at Tg_prime + 20 K following the WLF shift (C1 = 17.44, C2 = 51.6 K) of the "
        "freeze-concentrate's mobility; with a crystallizing_excipient the pores widen further by the "
        "crystallization module's factor for the crystallinity reached in the anneal.  Colder nucleation: finer "
        "pores, a higher resistance, slower drying.  In 'empirical' rp_mode the resistance R0 + A1 L is "
        "divided by the same radius ratio (Knudsen flow: resistance proportional to 1 / radius).",
    )
    freezing_start_temperature: Annotated[float, _DRYER_T] = Field(
        default=20.0, description="Product temperature when the freezing recipe starts, degC.", gt=_ABSOLUTE_ZERO_C
    )

    # ------------------------------------------------------------ set-points
    shelf_temperature_profile: Annotated[
        list[tuple[float, float]],
        _profile_rules("shelf_temperature_profile"),
        plausible_pairs("drying_time_min", "dryer_temperature_c"),
    ] = Field(
        default_factory=_pairs((0.0, -40.0), (60.0, -25.0), (1800.0, -25.0), (1920.0, 25.0), (2520.0, 25.0)),
        description="Shelf temperature set-points: (time in min, temperature in degC) pairs, read by linear interpolation.",
    )
    chamber_pressure_profile: Annotated[
        list[tuple[float, float]],
        _profile_rules("chamber_pressure_profile"),
        plausible_pairs("drying_time_min", "chamber_pressure_pa"),
    ] = Field(
        default_factory=_pairs((0.0, 10.0)),
        description="Chamber pressure set-points: (time in min, pressure in Pa) pairs, read by linear interpolation.",
    )

    # ------------------------------------------------------------ heat transfer
    kv_mode: Literal["constant", "pressure", "physical"] = Field(
        default="constant",
        description="Vial heat-transfer model: 'constant' (Kv = h_shelf), 'pressure' "
        "(Kv = KC + KP P / (1 + KD P)) or 'physical' (contact, gas-gap and radiation conductances from "
        "contact_fraction and gap_distance); kv_scale multiplies every mode.",
    )
    h_shelf: Annotated[float, plausible("shelf_heat_transfer_w_m2k")] = Field(default=20.0, gt=0.0, description="Shelf-to-vial heat-transfer coefficient Kv of the 'constant' mode, W/(m^2 K) of shelf-contact area.")
    # Pressure-dependent Kv of a 10R tubing vial: KC = 2.75e-4 cal/(s cm^2 K),
    # KP = 8.93e-4 cal/(s cm^2 K Torr), KD = 0.46 1/Torr, the form and order of
    # magnitude of the coefficients measured by Pikal, Roy and Shah, J. Pharm.
    # Sci. 73 (1984) 1224, converted to SI.
    kv_KC_W_m2K: float = Field(default=11.51, ge=0.0, description="Contact and radiation part KC of Kv ('pressure' mode), W/(m^2 K).")
    kv_KP_W_m2K_Pa: float = Field(default=0.2804, ge=0.0, description="Gas-conduction coefficient KP of Kv ('pressure' mode), W/(m^2 K Pa).")
    kv_KD_per_Pa: float = Field(default=3.45e-3, ge=0.0, description="Gas-conduction saturation coefficient KD of Kv ('pressure' mode), 1/Pa.")
    kv_scale: float = Field(default=1.0, gt=0.0, description="Multiplier on the shelf-to-vial conductance Kv (1 = nominal), dimensionless.")
    contact_fraction: float = Field(
        default=0.02, gt=0.0, le=1.0, description="Fraction of the vial-bottom area in solid contact with the shelf, dimensionless."
    )
    gap_distance: Annotated[float, plausible("vial_gap_m")] = Field(default=4e-4, gt=0.0, description="Effective gap between vial bottom and shelf, m.")
    radiation_scale: float = Field(
        default=1.0, ge=0.0, description="Multiplier on the top radiation coefficient (1 = nominal), dimensionless."
    )
    T_wall: Annotated[float, _DRYER_T] = Field(default=20.0, description="Effective chamber-wall temperature seen by the vial top, degC.", gt=_ABSOLUTE_ZERO_C)
    top_radiation_emissivity: float = Field(
        default=0.05, ge=0.0, le=1.0,
        description="Nominal effective emissivity (emissivity times view factor) of the radiation from the warm "
        "surroundings onto the top of the cake, dimensionless; radiation_scale multiplies it.",
    )

    # ------------------------------------------------------------ vial and cake
    # On construction the inner diameter is checked first, alone, and the outer
    # one (always validated) against it; on assignment each against the
    # other's current value, so a failed assignment changes nothing.  The same
    # native check then holds each to the plausibility bounds of a vial
    # diameter (one call, as the outer diameter is validated at every
    # construction).
    vial_inner_diameter: Annotated[float, _DIAMETER] = Field(
        default=0.0216, gt=0.0, description="Inner diameter of the vial (product area), m; at most vial_outer_diameter."
    )
    vial_outer_diameter: Annotated[float, _DIAMETER] = Field(
        default=0.024, gt=0.0, validate_default=True,
        description="Outer diameter of the vial bottom (shelf-contact area, the basis of Kv), m; at least "
        "vial_inner_diameter.",
    )
    fill_height: Annotated[float | None, plausible("fill_depth_m")] = Field(
        default=0.004, gt=0.0, description="Fill (frozen cake) height, m; None: taken from fill_volume_m3."
    )
    fill_volume_m3: float | None = Field(
        default=None, gt=0.0, description="Fill volume, m^3; used when fill_height is None (height = volume / inner cross-section)."
    )
    solution_density: float | None = Field(
        default=None, gt=0.0,
        description="Density of the filled solution, kg/m^3; None: that of an aqueous sugar solution at the "
        "solids concentration, 998.2 + 383 c + 190 c^2 (sucrose at 20 degC).",
    )
    frozen_layer_thermal_conductivity: float = Field(
        default=2.0, gt=0.0, description="Thermal conductivity of the frozen product, W/(m K) (ice: about 2.3 at -20 degC)."
    )
    rp_mode: Literal["pore", "empirical"] = Field(
        default="pore",
        description="Dried-layer resistance model: 'pore' (Knudsen and molecular diffusion through pores of "
        "dried_layer_pore_radius, porosity and tortuosity) or 'empirical' (Rp = R0 + A1 L / (1 + A2 L)).",
    )
    dried_layer_pore_radius: Annotated[float, plausible("pore_radius_m")] = Field(
        default=3e-5,
        gt=0.0,
        description="Mean pore radius of the dried layer, m, for ice nucleated as the default FreezeRecipe does "
        "(or for the run as it is when freeze_recipe is None); a freeze_recipe scales it (see freeze_recipe).  "
        "A result's metadata 'dried_layer_pore_radius_m' is the radius the run used.",
    )
    # Empirical resistance of a 5 % sucrose cake, R0 = 1.4 cm^2 Torr h/g and
    # A1 = 16 cm Torr h/g (1 cm^2 Torr h/g = 47995.9 m/s).
    rp_R0_m_per_s: float = Field(default=6.72e4, ge=0.0, description="Resistance R0 of the empty (zero-thickness) dried layer ('empirical' mode), m/s (Pa m^2 s/kg).")
    rp_A1_per_s: float = Field(default=7.68e7, ge=0.0, description="Resistance per dried-layer thickness A1 ('empirical' mode), 1/s (m/s per m).")
    rp_A2_per_m: float = Field(default=0.0, ge=0.0, description="Saturation coefficient A2 of the resistance ('empirical' mode), 1/m.")
    dried_layer_porosity: float = Field(default=0.85, gt=0.0, lt=1.0, description="Void fraction of the dried layer, dimensionless.")
    dried_layer_tortuosity: float = Field(default=2.0, ge=1.0, description="Pore tortuosity of the dried layer, dimensionless (>= 1).")
    dried_layer_thermal_conductivity: float = Field(
        default=0.05, gt=0.0, description="Thermal conductivity of the dried layer, W/(m K)."
    )
    sublimation_enthalpy: Annotated[float, plausible("sublimation_enthalpy_j_kg")] = Field(default=2.84e6, gt=0.0, description="Sublimation enthalpy of ice, J/kg.")
    desorption_A: float = Field(
        default=1e4, gt=0.0, description="Pre-exponential factor of the secondary-drying desorption rate, 1/s."
    )
    desorption_Ea: Annotated[float, plausible("activation_energy_j_mol")] = Field(
        default=45000.0, gt=0.0, description="Activation energy of the secondary-drying desorption rate, J/mol."
    )
    initial_moisture: float = Field(
        default=0.2, ge=0.0, description="Bound (unfrozen) water left in the cake when its ice is gone, kg water per kg solids."
    )
    target_moisture: float = Field(
        default=0.01, gt=0.0, description="Residual moisture at which secondary drying ends, kg water per kg solids."
    )

    # ------------------------------------------------------------ chamber and condenser
    chamber_mode: Literal["prescribed", "closed_loop"] = Field(
        default="prescribed",
        description="'prescribed': the chamber follows its pressure profile; 'closed_loop': the pressure follows the chamber vapour balance.",
    )
    chamber_volume: Annotated[float, plausible("dryer_chamber_volume_m3")] = Field(default=0.5, gt=0.0, description="Gas volume of the drying chamber, m^3.")
    chamber_temperature: Annotated[float, _DRYER_T] = Field(default=25.0, description="Chamber gas temperature, degC.", gt=_ABSOLUTE_ZERO_C)
    leak_rate: float = Field(default=0.0, ge=0.0, description="Chamber leak (or gas bleed) rate, Pa/s.")
    condenser_temperature: Annotated[float, _DRYER_T] = Field(default=-60.0, description="Condenser surface temperature, degC.", gt=_ABSOLUTE_ZERO_C)
    condenser_capacity_kg: float = Field(default=50.0, gt=0.0, description="Ice load at which the condenser counts as overloaded, kg.")
    condenser_pumping_coefficient: float = Field(
        default=3.5e-6, gt=0.0, description="Linear vapour capture coefficient of the condenser at 1000 vials, kg/(s Pa)."
    )
    condenser_overload_severity: Literal["info", "warning", "error", "critical"] = Field(
        default="warning", description="Severity given to the condenser-overload safety check: 'info', 'warning', 'error' or 'critical'."
    )

    # ------------------------------------------------------------ solver
    # 10,000 nodes over a fill of a few mm are spaced below a micrometre, finer
    # than the pores of the cake the continuum model describes.
    n_nodes: int = Field(
        default=25, ge=4, le=10_000,
        description="Number of nodes of the moving-boundary grid (dried and frozen layers), a count, 4 to 10,000.",
    )
    dt_max: float = Field(
        default=60.0, gt=0.0,
        description="Largest time step of the process-model integration, s.  A run refuses more than 2,000,000 "
        "steps: max_cycle_time_h x 3600 / dt_max must not exceed that.",
    )
    max_cycle_time_h: Annotated[float, plausible("drying_cycle_time_h")] = Field(
        default=200.0, gt=0.0,
        description="The run stops here when the product is not dry by then, h; max_cycle_time_h x 3600 / dt_max "
        "must not exceed 2,000,000 steps.",
    )


    @property
    def critical_temperature_sources(self) -> dict[str, str]:
        """Where Tg_prime, collapse_temperature and eutectic_temperature come from, by field: "excipient
        table (<entry>)" when the value is the table's for the formulation; the record default and what
        it is (the default eutectic is sodium chloride's, kept as the meltback limit) when the field was
        not given, or holds the default for a table formulation that has no value of its own (as after a
        JSON round trip); otherwise "given", with the table's value beside it where the table has one."""
        entry = _reference._formulation_entry(_EXCIPIENTS, self.formulation_name)
        sources = {}
        for field, column in _CRITICAL_FIELDS:
            value = getattr(self, field)
            table = None if entry is None else getattr(entry, column)
            default = value == _CRITICAL_DEFAULTS[field] and (
                field not in self.model_fields_set or (entry is not None and table is None))
            if table is not None and table == value:
                sources[field] = f"excipient table ({entry.name})"
            elif not default:
                sources[field] = "given" if entry is None else (
                    f"given (the excipient table lists none for {entry.name})" if table is None
                    else f"given (the excipient table has {table!r} degC for {entry.name})")
            else:
                note = "" if entry is None or table is not None else f"; {entry.name} itself has none"
                sources[field] = _DEFAULT_SOURCES[field] + note
        return sources

    @property
    def formulation_eutectic(self) -> float | None:
        """The formulation's own eutectic temperature, degC: eutectic_temperature when the caller gave it or
        the excipient table has it for the formulation; None when it is the record default (the formulation
        has no eutectic of its own; the default still serves as the meltback limit)."""
        source = self.critical_temperature_sources["eutectic_temperature"]
        return None if source.startswith("record default") else self.eutectic_temperature


# ---------------------------------------------------------------- result


#: A one-dimensional float64 series (a float64 array is kept as it is, without a
#: copy) on the result's one time grid; written as a list of numbers in JSON.
Series = Annotated[
    np.ndarray,
    PlainValidator(_native(_checks._float64_series, "value", "info")),
    PlainSerializer(np.ndarray.tolist, return_type=list[float], when_used="json"),
]

#: Default factory of a series: a new empty float64 array.
_empty = functools.partial(np.empty, 0, dtype=np.float64)


def _same(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(a, b, equal_nan=True)
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


class LyophilizationResult(BaseModel):
    """The result of one single-vial freeze-drying run.

    The seven series share one time grid (equal length).  A record made
    without arguments stands for a run that did not happen: empty series,
    zero end times (``primary_drying_end_time`` <= 0 means primary drying did
    not run) and NaN for the peak product temperature.

    Equality compares the series by value (NaN equal to NaN), so a record
    equals its JSON round trip; NaN and infinities are written to JSON text as
    the constants NaN and Infinity.
    """

    model_config = ConfigDict(extra="forbid", validate_assignment=True, ser_json_inf_nan="constants")

    # Defaults are validated too: a series left out is held to the time grid.
    time: Series = Field(default_factory=_empty, validate_default=True, description="Time grid of the run, s, ascending.")
    T_front: Series = Field(
        default_factory=_empty, validate_default=True, description="Product temperature at the sublimation front, degC."
    )
    T_bottom: Series = Field(
        default_factory=_empty, validate_default=True, description="Product temperature at the vial bottom, degC."
    )
    X_front: Series = Field(
        default_factory=_empty, validate_default=True,
        description="Dried-layer thickness (sublimation-front position from the top), m.",
    )
    sublimation_rate: Series = Field(
        default_factory=_empty, validate_default=True, description="Sublimation flux per vial cross-section, kg/(m^2 s)."
    )
    chamber_pressure_actual: Series = Field(
        default_factory=_empty, validate_default=True, description="Chamber pressure, Pa."
    )
    residual_moisture_profile: Series = Field(
        default_factory=_empty, validate_default=True,
        description="Residual moisture of the cake, kg water per kg solids; the last value is the final moisture.",
    )
    primary_drying_end_time: float = Field(
        default=0.0, description="End of primary drying (all ice sublimed), s; 0 or less when primary drying did not run."
    )
    secondary_drying_end_time: float = Field(default=0.0, description="End of secondary drying, s.")
    total_cycle_time: float = Field(default=0.0, ge=0.0, description="Length of the whole cycle, s.")
    max_product_temperature: float = Field(
        default=math.nan, description="Highest product (front) temperature of the run, degC; NaN when no run."
    )
    collapse_risk: bool = Field(default=False, description="True when the product temperature reached the collapse limit.")
    meltback_risk: bool = Field(default=False, description="True when the front temperature reached the eutectic temperature.")
    metadata: dict[str, Any] = Field(
        default_factory=dict,
        description="Free-form map: 'primary_safety_summary' (check name -> violation count), 'formulation', "
        "'vial_cross_section_m2' (m^2), 'dried_layer_pore_radius_m' (m), 'dried_layer_porosity', "
        "'dried_layer_tortuosity', ...",
    )

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return all(_same(getattr(self, k), getattr(other, k)) for k in type(self).model_fields)

    __hash__ = None  # mutable record


known_fields(FreezeRecipe, LyophilizationInput, LyophilizationResult)
