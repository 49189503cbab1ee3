"""Annual HVAC energy of a building: the year's loads, the plant, the fans and the pumps.

``run_energy(design_input, loads)`` is the annual energy model of the design
run.  It takes the building definition and the design-day loads map of the
load calculator and gives the year's heating and cooling loads, the
electricity the plant, the fans and the pumps draw to meet them, and the
energy-use intensity:

- heating and cooling loads: the load calculator's full-year hourly run
  (``BuildingLoads(design_input).run_hourly()``: every hour of the weather
  year at the two set-points, with its balance-temperature deadband and the
  record's own outdoor-air mode);
- plant electricity: each load over the building's seasonal ``system_cop``
  (the plant that heats and cools, e.g. a reversible heat pump or a chiller
  and heat pump of that seasonal COP);
- fans and pumps: ``plantroom.system_annual_energy`` on the hourly loads of
  the year, with the design day's peak cooling load as the sizing peak of the
  VAV supply fan (the fan is sized at design conditions, so hours above the
  design peak run it at full flow);
- total = heating + cooling + fans + pumps; energy-use intensity = total /
  floor area.

``BuildingLoads`` and ``system_annual_energy`` are module attributes looked up
at each call, so a caller may put others in their place.
"""

from __future__ import annotations

import math
from collections.abc import Mapping

from velanor._args import real, record
from velanor.suites.thermal.building_hvac.loads import BuildingLoads
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput
from velanor.suites.thermal.building_hvac.plantroom import system_annual_energy

__all__ = ["run_energy"]


def _real(value: object, name: str) -> float:
    x = real(value, name)
    if not math.isfinite(x):
        raise ValueError(f"{name} = {x!r} is not finite")
    return x


def _positive(value: object, name: str) -> float:
    x = _real(value, name)
    if not x > 0.0:
        raise ValueError(f"{name} = {x!r} must be > 0")
    return x


def _amount(value: object, name: str) -> float:
    x = _real(value, name)
    if x < 0.0:
        raise ValueError(f"{name} = {x!r} < 0")
    return x


def run_energy(design_input, loads: Mapping) -> dict[str, float]:
    """Annual heating, cooling, fan and pump energy of a building (see the module documentation).

    design_input: a BuildingHVACInput (read here: system_cop (> 0) and
    floor_area_m2 (m², > 0); the full-year run and the plant split read what
    they need).  loads: the design-day loads map of run_loads (read:
    'peak_cooling_load_kw', kW, finite and >= 0).

    Returns a new dict:
      'annual_cooling_load_kwh', 'annual_heating_load_kwh'     heat moved in the year, kWh
      'annual_cooling_energy_kwh', 'annual_heating_energy_kwh' plant electricity (load / system_cop), kWh
      'fan_kwh', 'pump_kwh'                                    fan and pump electricity, kWh
      'annual_total_energy_kwh'                                heating + cooling + fans + pumps, kWh
      'eui_kwh_m2'                                             total / floor_area_m2, kWh/m²
      'scop_heating'                                           seasonal COP of the heating (system_cop)

    TypeError for a design_input that is no BuildingHVACInput, for loads that
    is not a mapping or figures of the wrong kind, KeyError for a missing
    key, ValueError for figures out of range and for a field of the record
    changed to a value its construction refuses (naming its path); errors of
    the load calculator and of the plant split pass unchanged.
    """
    if not isinstance(loads, Mapping):
        raise TypeError(f"loads must be a mapping (the design-day loads map), not {type(loads).__name__}")
    record(design_input, "design_input", BuildingHVACInput, revalidate=False)  # the load calculator checks it whole
    cop = _positive(design_input.system_cop, "system_cop")
    area = _positive(design_input.floor_area_m2, "floor_area_m2")
    peak_cooling = _amount(loads["peak_cooling_load_kw"], "loads['peak_cooling_load_kw']")

    year = BuildingLoads(design_input).run_hourly()
    cooling_load = _amount(year["annual_cooling_load_kwh"], "run_hourly()['annual_cooling_load_kwh']")
    heating_load = _amount(year["annual_heating_load_kwh"], "run_hourly()['annual_heating_load_kwh']")
    cooling_elec = cooling_load / cop
    heating_elec = heating_load / cop

    split = system_annual_energy(
        design_input,
        {
            "hourly_cooling_load_kw": year["hourly_cooling_load_kw"],
            "hourly_heating_load_kw": year["hourly_heating_load_kw"],
            "peak_cooling_load_kw": peak_cooling,
        },
        cooling_elec + heating_elec,
    )
    fan = float(split["fan_kwh"])
    pump = float(split["pump_kwh"])
    total = heating_elec + cooling_elec + fan + pump
    return {
        "annual_cooling_load_kwh": cooling_load,
        "annual_heating_load_kwh": heating_load,
        "annual_cooling_energy_kwh": cooling_elec,
        "annual_heating_energy_kwh": heating_elec,
        "fan_kwh": fan,
        "pump_kwh": pump,
        "annual_total_energy_kwh": total,
        "eui_kwh_m2": total / area,
        "scop_heating": cop,
    }
