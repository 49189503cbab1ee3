"""Carbon and cost summaries of a building's annual electricity.

``carbon_cost_summary(annual_energy_kwh, peak_demand_kw)`` turns the annual
electricity drawn from the grid and the peak electrical demand into the
annual CO2 emission and the annual electricity bill:

- carbon: the energy times the grid's average emission factor (location-based
  scope 2 accounting of the GHG Protocol Scope 2 Guidance, 2015), in tonnes;
- cost: a two-part tariff, the energy charge per kWh on the annual energy
  plus the demand charge per kW of the month's maximum demand, the peak
  demand taken as each month's maximum (12 months), in yuan.

The emission factor and the two tariff figures are read from the thermal
data table "grid_electricity" (through ``load_key_values``, looked up in this
module at each call), where each carries its source.
"""

from __future__ import annotations

import math

from velanor._args import real
from velanor.data.thermal_data_loader import load_key_values

__all__ = ["carbon_cost_summary"]

_TABLE = "grid_electricity"
_MONTHS = 12


def _amount(value: object, name: str) -> float:
    """A finite real number >= 0 (bool refused), as a float; TypeError or ValueError naming the argument."""
    x = real(value, name)
    if not math.isfinite(x):
        raise ValueError(f"{name} = {x!r} is not finite")
    if x < 0.0:
        raise ValueError(f"{name} = {x!r} < 0")
    return x


def carbon_cost_summary(annual_energy_kwh: float, peak_demand_kw: float) -> dict[str, object]:
    """Annual CO2 (tonnes) and electricity cost (yuan) of a building's grid electricity.

    annual_energy_kwh: electricity drawn in the year, kWh; peak_demand_kw:
    the largest electrical demand, kW, charged in each of the 12 months.  Both
    real numbers, finite and >= 0 (TypeError or ValueError naming the
    argument otherwise).

    Returns a new map:
      'annual_energy_kwh', 'peak_demand_kw'   the two arguments as floats
      'annual_carbon_tonne'                   {'grid_electricity_tonne': energy x factor / 1000,
                                               'total_tonne': their sum} (t CO2)
      'annual_energy_cost_yuan'               energy x energy tariff
      'annual_demand_cost_yuan'               peak x demand charge x 12
      'annual_total_cost_yuan'                the two charges together
      'co2_factor_kg_per_kwh', 'energy_tariff_yuan_per_kwh', 'demand_charge_yuan_per_kw_month'
                                              the table's figures used
    """
    energy = _amount(annual_energy_kwh, "annual_energy_kwh")
    peak = _amount(peak_demand_kw, "peak_demand_kw")
    table = load_key_values(_TABLE)
    factor = float(table["grid_co2_factor_kg_per_kwh"])
    tariff = float(table["energy_tariff_yuan_per_kwh"])
    demand = float(table["demand_charge_yuan_per_kw_month"])

    grid_tonne = energy * factor / 1000.0
    energy_cost = energy * tariff
    demand_cost = peak * demand * _MONTHS
    return {
        "annual_energy_kwh": energy,
        "peak_demand_kw": peak,
        "annual_carbon_tonne": {"grid_electricity_tonne": grid_tonne, "total_tonne": grid_tonne},
        "annual_energy_cost_yuan": energy_cost,
        "annual_demand_cost_yuan": demand_cost,
        "annual_total_cost_yuan": energy_cost + demand_cost,
        "co2_factor_kg_per_kwh": factor,
        "energy_tariff_yuan_per_kwh": tariff,
        "demand_charge_yuan_per_kw_month": demand,
    }
