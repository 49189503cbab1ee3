"""Annual site energy of a building: the year's loads, the plant, the fans and pumps, lighting and equipment.

``run_energy(design_input, loads)`` is the annual energy model of the design
run.  It takes the building definition and the design-day loads map of the
load calculator and gives the year's heating and cooling loads, the
electricity the plant, the fans and the pumps draw to meet them, the
electricity of the lighting and the equipment, and the energy-use intensity
of the whole building's site energy:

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
- lighting and equipment: their power densities (W/m²) times the floor area
  times the hourly use fraction of the internal-gain schedule the loads use
  (the load calculator's envelope model: ``internal_loads(schedule_template,
  hour)["lighting"] / 10``), summed over the hours of the year (the
  model's own schedules are weekly, so one week is asked for and repeated); the same
  electricity is the internal gain the loads already carry;
- total = the six end uses, heating + cooling + fans + pumps + lighting +
  equipment; energy-use intensity = total / floor area.  Domestic hot water,
  lifts, cooking and other process loads are not modelled.

``BuildingLoads`` and ``system_annual_energy`` are module attributes looked up
at each call, so a caller may put others in their place.
"""

from __future__ import annotations

import math
from collections.abc import Mapping

import numpy as np

from velanor._args import real, record, refuse_subnormal
from velanor.core.building_envelope import _schedules_weekly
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
    if type(value) is float and 0.0 <= value < math.inf:  # the common case, checked at once
        return value
    x = _real(value, name)
    if x < 0.0:
        raise ValueError(f"{name} = {x!r} < 0")
    return x


# The schedule's "lighting" value at full use (10 W/m² of a reference installation), as the loads read it.
_FULL_USE_LIGHTING_W_M2 = 10.0
# The internal-load schedules are weekly (a weekday and a weekend profile, day 0 of the weather year a Monday):
# hour h of the year has the use of hour h mod 168 of its first week.
_WEEK_HOURS = 168


def _use_hours(calculator, schedule_template, n_hours: int) -> float:
    """The year's full-use hours of the internal-gain schedule: the sum of the hourly use fractions.

    The envelope model's own schedule is asked for the hours of one week (internal_loads, each answer checked);
    the year repeats that week, and its "lighting" values are summed hour by hour in the order of the year, as a
    loop over every hour would sum them, then divided by the full-use value.  Another internal_loads (a model
    of another class, or one replaced) is asked for every hour.
    """
    env = calculator._env
    internal_loads = env.internal_loads
    asked = min(n_hours, _WEEK_HOURS) if _schedules_weekly(env) else n_hours
    week = np.array([_amount(internal_loads(schedule_template, hour)["lighting"], "internal_loads()['lighting']")
                     for hour in range(asked)], dtype=float)
    if n_hours == 0:
        return 0.0
    # cumsum adds in order (no pairwise reduction), so its last value is the plain running sum
    return float(np.cumsum(np.resize(week, n_hours))[-1]) / _FULL_USE_LIGHTING_W_M2


def run_energy(design_input, loads: Mapping) -> dict[str, float]:
    """Annual site energy of a building by end use (see the module documentation).

    design_input: a BuildingHVACInput (read here: system_cop (> 0),
    floor_area_m2 (m², > 0), lighting_power_density and
    equipment_power_density (W/m², >= 0) and schedule_template; the full-year
    run and the plant split read what they need).  loads: the design-day
    loads map of run_loads (read: 'peak_cooling_load_kw', kW, finite and
    >= 0).

    Returns a new dict:
      'annual_cooling_load_kwh', 'annual_heating_load_kwh'     heat moved in the year, kWh
      'annual_cooling_energy_kwh', 'annual_heating_energy_kwh' plant electricity (load / system_cop), kWh
      'fan_kwh', 'pump_kwh'                                    fan and pump electricity, kWh
      'lighting_kwh', 'equipment_kwh'                          lighting and equipment electricity, kWh
      'annual_total_energy_kwh'                                the six end uses summed, kWh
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
    # the divisors of the plant electricity and of the intensity: a subnormal one overflows them
    cop = refuse_subnormal(_positive(design_input.system_cop, "system_cop"), "system_cop")
    area = refuse_subnormal(_positive(design_input.floor_area_m2, "floor_area_m2"), "floor_area_m2")
    peak_cooling = _amount(loads["peak_cooling_load_kw"], "loads['peak_cooling_load_kw']")
    lighting_density = _amount(design_input.lighting_power_density, "lighting_power_density")
    equipment_density = _amount(design_input.equipment_power_density, "equipment_power_density")

    calculator = BuildingLoads(design_input)
    year = calculator.run_hourly()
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
    use_hours = _use_hours(calculator, design_input.schedule_template, len(year["hourly_cooling_load_kw"]))
    lighting = lighting_density * area * use_hours / 1000.0
    equipment = equipment_density * area * use_hours / 1000.0
    total = heating_elec + cooling_elec + fan + pump + lighting + equipment
    return {
        "annual_cooling_load_kwh": cooling_load,
        "annual_heating_load_kwh": heating_load,
        "annual_cooling_energy_kwh": cooling_elec,
        "annual_heating_energy_kwh": heating_elec,
        "fan_kwh": fan,
        "pump_kwh": pump,
        "lighting_kwh": lighting,
        "equipment_kwh": equipment,
        "annual_total_energy_kwh": total,
        "eui_kwh_m2": total / area,
        "scop_heating": cop,
    }
