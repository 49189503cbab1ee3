"""Validated records of a heat-pump design.

``HeatPumpDesignInput``
    Refrigerant and cycle design point, rated cooling capacity, where the
    year's loads come from (a city's typical weather year or a load profile)
    and the seasonal ratings asked for.  Every field has a default: the
    defaults describe a 10 kW reversible air-to-water heat pump on R32 in
    Beijing, rated by all three standards.
``StandardName``
    The rating names the annual simulation knows: "gb_iplv" (integrated
    part-load value with the GB 50189 weights), "eu_erp" (SCOP to EN 14825 and
    the energy label of Regulation (EU) No 811/2013) and "us_ahri" (SEER and
    HSPF to AHRI 210/240).  ``seasonal_standards`` holds plain text: a name
    outside these three is kept and ignored by the simulation.

Units: temperatures in °C, temperature differences in K, capacities in kW,
hours in h.  The input validates on construction and on field assignment (an
invalid value is a ``pydantic.ValidationError``, a ``ValueError``); callers
vary it only on copies made with ``model_copy(update=...)``, which stores the
new values unchecked, so the simulation checks what it uses.

Nothing these records run during validation is Python code (constraints and
typed containers are checked by pydantic's compiled core; defaults come from C
callables), so a record can be built in a daemon thread while the interpreter
exits.
"""

from __future__ import annotations

import functools
import pickle
from typing import Annotated, Literal, get_args

from pydantic import BaseModel, ConfigDict, Field

from velanor._records import known_fields, name_in, plausible, plausible_pairs

__all__ = ["HeatPumpDesignInput", "StandardName"]

StandardName = Literal["gb_iplv", "eu_erp", "us_ahri"]

# Absolute zero in °C.
_ABSOLUTE_ZERO_C = -273.15


def _fresh(value: object) -> functools.partial:
    """A default factory giving a new deep copy of value on each call (a C callable: pickle's loads)."""
    return functools.partial(pickle.loads, pickle.dumps(value))


# (outdoor temperature °C, hours h): the hours may be 0 (an empty bin).
_ProfilePair = tuple[float, Annotated[float, Field(ge=0.0)]]

# Names from the fixed lists of the cycle model, the weather data and the
# seasonal ratings (the first two read when a record is validated).
_REFRIGERANT = name_in("velanor.core.refrigerant_cycle:REFRIGERANTS", "refrigerant of the cycle model")
_CITY = name_in("velanor.core.weather_data:CITIES", "city of the weather data")
_RATING = name_in(get_args(StandardName), "seasonal rating", unknown="warn",
                  consequence="the annual simulation ignores it")


class HeatPumpDesignInput(BaseModel):
    """Design input of one heat pump (temperatures °C, differences K, capacities kW; see the field descriptions)."""

    model_config = ConfigDict(extra="forbid", validate_assignment=True, allow_inf_nan=False)

    refrigerant: Annotated[str, _REFRIGERANT] = Field(
        default="R32",
        description="Working fluid, an ASHRAE 34 designation of velanor.core.refrigerant_cycle.REFRIGERANTS "
        "('R32', 'R410A', 'R134a', 'R290', 'R600a', 'R717', 'R744'), matched without regard to case, blanks and "
        "hyphens ('r-410a' is R410A); another name is refused.",
    )
    city: Annotated[str | None, _CITY] = Field(
        default="Beijing",
        description="City whose typical weather year (velanor.core.weather_data.CITIES, matched without regard to "
        "case, blanks and hyphens; another name is refused) gives the heating and cooling bins; None: the load "
        "profile gives the heating bins.",
    )
    load_profile: Annotated[
        list[_ProfilePair] | None, plausible_pairs("outdoor_temperature_c", "bin_hours_h")
    ] = Field(
        default=None,
        description="Heating bins as (outdoor temperature °C, hours h) pairs, used when city is None.",
    )
    seasonal_standards: list[Annotated[str, _RATING]] = Field(
        default_factory=_fresh(["gb_iplv", "eu_erp", "us_ahri"]),
        description="Seasonal ratings to compute: 'gb_iplv', 'eu_erp', 'us_ahri', matched without regard to case, "
        "blanks and hyphens (other names are kept and ignored by the simulation, with a warning).",
    )
    evaporating_temp: Annotated[float, plausible("evaporating_temperature_c")] = Field(
        default=7.0, description="Design evaporating temperature, °C (cooling rating point).", gt=_ABSOLUTE_ZERO_C
    )
    condensing_temp: Annotated[float, plausible("condensing_temperature_c")] = Field(
        default=45.0, description="Design condensing temperature, °C (heating supply near 40 °C).", gt=_ABSOLUTE_ZERO_C
    )
    superheat: float = Field(default=5.0, ge=0.0, le=50.0, description="Evaporator exit superheat, K.")
    subcooling: float = Field(default=5.0, ge=0.0, description="Condenser exit subcooling, K.")
    isentropic_efficiency: float = Field(
        default=0.7, gt=0.0, le=1.0,
        description="Isentropic efficiency of the compressor at its built-in pressure ratio, dimensionless (0 to 1); "
        "the refrigerant cycle adds the under- and over-compression, drive and fixed losses.",
    )
    cooling_capacity: Annotated[float, plausible("rated_heat_pump_capacity_kw")] = Field(default=10.0, gt=0.0, description="Rated cooling (evaporator) capacity, kW.")


known_fields(HeatPumpDesignInput)
