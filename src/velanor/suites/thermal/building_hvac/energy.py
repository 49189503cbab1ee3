"""Annual HVAC energy of a building from its design-day loads.

``run_energy(design_input, loads)`` is the annual energy model of the design
run: it takes the building definition and the design-day loads map of the
load calculator and gives the year's heating and cooling loads, the
electricity the plant, the fans and the pumps draw to meet them, and the
energy-use intensity.

Heating and cooling loads: the degree-hour method (ASHRAE Handbook -
Fundamentals, 2021, ch. 19 Energy Estimating and Modeling Methods, degree-day
and bin methods).  Each hour's load is taken proportional to the difference
between the outdoor temperature and the building's balance temperature:
heating below the heating balance temperature, cooling above the cooling one,
none in between (the deadband of the full-year hourly run, with the same two
balance temperatures of the table "hvac_design_conditions").  The load per
kelvin of each side comes from its design day: the design-day load of the
hours inside the side's band, kWh, over the degree-hours of those hours, K·h
(0 when the design day has no such hour).  Times the year's degree-hours, it
gives the annual load; times each hour's degree difference, the hourly load.

Electricity: heating and cooling are met by the plant at the building's
seasonal ``system_cop`` (load / COP each), and the fans and pumps of its
air-side system are split out by ``plantroom.system_annual_energy`` from the
hourly loads of the year (peak cooling load of the design day as the VAV fan's
sizing peak).  The total is heating + cooling + fans + pumps.

``load_city``, ``load_key_values`` and ``system_annual_energy`` are module
attributes looked up at each call, so a caller may put others in their place.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Mapping
from numbers import Real

import numpy as np

from velanor.core.weather_data import load_city
from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.building_hvac.plantroom import system_annual_energy

__all__ = ["run_energy"]

_TABLE = "hvac_design_conditions"


def _real(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    x = float(value)
    if not math.isfinite(x):
        raise ValueError(f"{name} = {x!r} is not finite")
    return x


def _positive(value: object, name: str) -> float:
    x = _real(value, name)
    if not x > 0.0:
        raise ValueError(f"{name} = {x!r} must be > 0")
    return x


def _day(loads: Mapping, key: str, n_days: int) -> int:
    value = loads[key]
    if isinstance(value, bool):
        raise TypeError(f"loads[{key!r}] must be an int (a day index), not bool")
    try:
        day = operator.index(value)
    except TypeError:
        raise TypeError(f"loads[{key!r}] must be an int (a day index), not {type(value).__name__}") from None
    if not 0 <= day < n_days:
        raise ValueError(f"loads[{key!r}] = {day} outside the {n_days} days of the weather year")
    return day


def _profile(loads: Mapping, key: str) -> np.ndarray:
    """The 24 design-day loads of the map, kW, finite and >= 0."""
    values = np.asarray(loads[key], dtype=float)
    if values.shape != (24,):
        raise ValueError(f"loads[{key!r}] must hold 24 hourly loads, not an array of shape {values.shape}")
    for h, q in enumerate(values):
        if not math.isfinite(q):
            raise ValueError(f"loads[{key!r}][{h}] = {float(q)!r} is not finite")
        if q < 0.0:
            raise ValueError(f"loads[{key!r}][{h}] = {float(q)!r} < 0")
    return values


def _per_kelvin(load_kw: np.ndarray, degrees: np.ndarray) -> float:
    """kW per K of one design day: its load over its degree-hours, both over the hours in the band."""
    in_band = degrees >= 0.0
    degree_hours = float(degrees[in_band].sum())
    return float(load_kw[in_band].sum()) / degree_hours if degree_hours > 0.0 else 0.0


def run_energy(design_input, loads: Mapping) -> dict[str, float]:
    """Annual heating, cooling, fan and pump energy of a building (see the module documentation).

    design_input: a BuildingHVACInput (read: city, climate_scenario,
    system_cop (> 0), floor_area_m2 (m², > 0), and what the plant split reads:
    system_type and, for 'doas', the outdoor-air fields and the schedule).
    loads: the design-day loads map of run_loads (read: 'cooling_design_day',
    'heating_design_day' (day indices), 'hourly_cooling_load',
    'hourly_heating_load' (24 loads each, kW, finite and >= 0) and
    'peak_cooling_load_kw' (kW)).

    Returns a new dict:
      'annual_cooling_load_kwh', 'annual_heating_load_kwh'   heat moved, kWh
      'annual_cooling_energy_kwh', 'annual_heating_energy_kwh'  plant electricity (load / system_cop), kWh
      'fan_kwh', 'pump_kwh'                                  fan and pump electricity, kWh
      'annual_total_energy_kwh'                              heating + cooling + fans + pumps, kWh
      'eui_kwh_m2'                                           total / floor_area_m2, kWh/m²
      'scop_heating'                                         the seasonal COP of the heating (system_cop)

    TypeError for loads that is not a mapping or values of the wrong kind,
    KeyError for a missing key, ValueError for values out of range; errors of
    the weather data and of the plant split pass unchanged.
    """
    if not isinstance(loads, Mapping):
        raise TypeError(f"loads must be a mapping (the design-day loads map), not {type(loads).__name__}")
    cop = _positive(design_input.system_cop, "system_cop")
    area = _positive(design_input.floor_area_m2, "floor_area_m2")

    table = load_key_values(_TABLE)
    t_cool = _real(table["cooling_balance_temperature_c"], "cooling_balance_temperature_c")
    t_heat = _real(table["heating_balance_temperature_c"], "heating_balance_temperature_c")

    weather = load_city(design_input.city, climate_scenario=design_input.climate_scenario)
    t_out = np.asarray(weather.temperature_series(), dtype=float)
    if t_out.ndim != 1 or t_out.size < 24 or not np.isfinite(t_out).all():
        raise ValueError("the weather year must give at least 24 finite hourly temperatures")
    n_days = t_out.size // 24

    cooling_day = _day(loads, "cooling_design_day", n_days)
    heating_day = _day(loads, "heating_design_day", n_days)
    cooling_profile = _profile(loads, "hourly_cooling_load")
    heating_profile = _profile(loads, "hourly_heating_load")
    peak_cooling = _real(loads["peak_cooling_load_kw"], "loads['peak_cooling_load_kw']")

    # Degrees into each band, hour by hour (negative outside the band).
    cool_degrees = t_out - t_cool
    heat_degrees = t_heat - t_out
    day_c = slice(24 * cooling_day, 24 * cooling_day + 24)
    day_h = slice(24 * heating_day, 24 * heating_day + 24)
    k_cool = _per_kelvin(cooling_profile, cool_degrees[day_c])
    k_heat = _per_kelvin(heating_profile, heat_degrees[day_h])

    hourly_cooling = k_cool * np.maximum(cool_degrees, 0.0)
    hourly_heating = k_heat * np.maximum(heat_degrees, 0.0)
    cooling_load = float(hourly_cooling.sum())
    heating_load = float(hourly_heating.sum())
    cooling_elec = cooling_load / cop
    heating_elec = heating_load / cop

    split = system_annual_energy(
        design_input,
        {
            "hourly_cooling_load_kw": hourly_cooling,
            "hourly_heating_load_kw": hourly_heating,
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
