"""Energy balance of one freeze-drying cycle.

``batch_energy(result, inp, n_vials=1)`` turns a finished run of the
single-vial process model (its ``LyophilizationResult`` and the
``LyophilizationInput`` it ran) into the electrical energy the dryer spends on
it, as an ``EnergyReport``.  The input record holds no vial count: by default
the report is the energy of one vial; a batch passes its vial total and every
entry scales with it (the dryer is taken as sized to its load).

The balance, per vial:

Water
    The fill (``fill_height``, or ``fill_volume_m3`` over the vial's inner
    cross-section; density ``solution_density`` or the record's sucrose
    correlation 998.2 + 383 c + 190 c² kg/m³) holds the solids, the bound
    water ``initial_moisture`` per kg of solids, and the rest of its water as
    ice.  Primary drying sublimes the ice behind the front (the largest
    ``X_front`` over the fill height); secondary drying desorbs the solids'
    moisture from the first to the last value of
    ``residual_moisture_profile``.

Heat taken by the product
    Sublimation and desorption both take ``sublimation_enthalpy`` per kg of
    vapour, as the process model's own heat balance does.  Part of that heat
    comes from the chamber walls by radiation onto the top of the cake (the
    process model's radiation term: effective emissivity
    ``top_radiation_emissivity`` x ``radiation_scale``, wall at ``T_wall``,
    through the dried layer of conductivity
    ``dried_layer_thermal_conductivity``, integrated over the run's time grid
    by the trapezoid rule); the shelf supplies the rest.  The shelf heat is
    made by electric heating of the shelf fluid (efficiency 1).  When the walls
    supply more than the product takes, the surplus is removed by the shelf
    and counted as shelf cooling.

Freezing
    When the input has a freeze recipe (the run then includes freezing), the
    shelf removes the sensible heat of the liquid fill from
    ``freezing_start_temperature`` to its freezing point, the heat of fusion
    of the ice and the sensible heat of the frozen fill down to the product
    temperature at which drying starts.

Refrigeration
    The condenser removes the desublimation heat of all vapour
    (``sublimation_enthalpy`` per kg).  Each refrigeration duty costs its heat
    divided by a coefficient of performance: the Carnot COP between the
    evaporating temperature (the cold surface, the condenser or the coldest
    shelf set-point, less a 5 K approach) and heat rejection at 35 °C, times a
    second-law efficiency of 0.35, at most 10.

Vacuum pump
    The pump runs over the whole drying time (the run's time grid) at a share
    of 1.5 W per vial.

Left out: the sensible heat of the vial glass, of the dried product during
drying and of the dryer's own steel and shelf fluid, standby losses of the
refrigeration, and the sensible heat of the vapour reaching the condenser.

Sources of the constants are noted beside them; the equipment figures are
estimates of a pilot-scale dryer and say so.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
from typing import Any

import numpy as np

from velanor._args import MissingFieldError, field, named, number, record
from velanor.config.pharma_schemas import LyophilizationInput

__all__ = ["EnergyReport", "batch_energy"]

# ---------------------------------------------------------------- constants

#: J per kWh.
_J_PER_KWH = 3.6e6
#: degC -> K (thermodynamic offset; the process model's radiation uses it too).
_KELVIN = 273.15
#: Stefan-Boltzmann constant, W/(m^2 K^4) (CODATA 2018).
_SIGMA = 5.670374419e-08

#: Enthalpy of melting of ice Ih at 0 degC, J/kg (333.55 kJ/kg; IAPWS, Feistel
#: and Wagner, J. Phys. Chem. Ref. Data 35 (2006) 1021).
_LATENT_FUSION = 333.55e3
#: Specific heat of liquid water near 20 degC, J/(kg K) (4.18 kJ/(kg K), IAPWS-95).
_CP_WATER = 4.18e3
#: Specific heat of ice Ih near -20 degC, J/(kg K) (about 1.95 to 2.05 kJ/(kg K)
#: between -30 and -10 degC; Feistel and Wagner 2006).
_CP_ICE = 2.0e3
#: Specific heat of the dry solids (sugars near 0 degC, about 1.2 kJ/(kg K));
#: an estimate, not checked against a table.
_CP_SOLIDS = 1.2e3

#: Second-law efficiency of the refrigeration units (actual COP over the
#: Carnot COP); an estimate of the order of small vapour-compression units at
#: low evaporating temperatures, not checked against a table.
_ETA_REFRIGERATION = 0.35
#: Heat-rejection (condensing) temperature of the refrigeration, degC; a
#: design estimate for water- or air-cooled units.
_T_REJECT_C = 35.0
#: Temperature difference between a cooled surface and the refrigerant
#: evaporating behind it, K; an estimate.
_APPROACH_K = 5.0
#: Upper bound of the coefficient of performance (a cooling duty close to the
#: heat-rejection temperature).
_COP_MAX = 10.0
#: Efficiency of the electric shelf heating (resistance heating of the fluid).
_HEATER_EFFICIENCY = 1.0
#: Vacuum-pump power per vial, W: a 1.5 kW rotary-vane pump serving a
#: 1000-vial pilot dryer; an estimate.
_PUMP_POWER_PER_VIAL_W = 1.5
#: Electricity price per kWh, in _CURRENCY; an estimate of the order of
#: industrial tariffs in the euro area, not checked against a table.
_PRICE_PER_KWH = 0.15
#: Currency of the price table (ISO 4217 code).
_CURRENCY = "EUR"
#: CO2 emitted per kWh of electricity, kg/kWh; an estimate of the order of a
#: grid average.
_CO2_KG_PER_KWH = 0.4

#: Largest vial count taken (no dryer holds more).
_MAX_VIALS = 1_000_000_000


# ---------------------------------------------------------------- report


@dataclasses.dataclass
class EnergyReport:
    """Electrical energy of one freeze-drying cycle (the vials it was asked for).

    E_total_kWh: the sum of the four energies below, kWh.
    E_shelf_heating_kWh: electric shelf heating, kWh.
    E_shelf_cooling_kWh: refrigeration of the shelves (freezing, and heat the
        walls bring beyond what the product takes), kWh of electricity.
    E_vacuum_pump_kWh: vacuum pump over the drying time, kWh.
    E_condenser_kWh: condenser refrigeration, kWh of electricity.
    cost_per_batch: electricity cost of the total, in currency
        (0.15 EUR per kWh).
    co2_kg: CO2 emitted for the total, kg (0.4 kg per kWh).
    currency: currency of cost_per_batch (ISO 4217 code of the price table).
    """

    E_total_kWh: float
    E_shelf_heating_kWh: float
    E_shelf_cooling_kWh: float
    E_vacuum_pump_kWh: float
    E_condenser_kWh: float
    cost_per_batch: float
    co2_kg: float
    currency: str = _CURRENCY

    def to_dict(self) -> dict[str, float | str]:
        """The report as a map: the entries above, in order, the seven figures as floats (units as in
        the record) and the currency as text."""
        return {
            f.name: getattr(self, f.name) if f.name == "currency" else number(getattr(self, f.name), f.name)
            for f in dataclasses.fields(self)
        }


# ---------------------------------------------------------------- helpers


def _series(result: Any, name: str) -> np.ndarray:
    try:
        arr = np.asarray(field(result, name), dtype=np.float64)
    except (TypeError, ValueError) as err:
        if isinstance(err, MissingFieldError):
            raise
        raise named(err, f"result.{name}") from err
    if arr.ndim != 1:
        raise ValueError(f"result.{name} must be a one-dimensional series; got shape {arr.shape}.")
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"result.{name} holds values that are not finite.")
    return arr


def _cop(T_cold_C: float) -> float:
    """COP of a refrigeration duty whose cold surface is at T_cold_C (degC)."""
    T_evap = T_cold_C - _APPROACH_K + _KELVIN
    T_hot = _T_REJECT_C + _KELVIN
    if T_evap >= T_hot:
        return _COP_MAX
    return min(_ETA_REFRIGERATION * T_evap / (T_hot - T_evap), _COP_MAX)


def _trapezoid(y: np.ndarray, t: np.ndarray) -> float:
    if len(t) < 2:
        return 0.0
    return float(np.sum(0.5 * (y[1:] + y[:-1]) * np.diff(t)))


def _vial_count(n_vials: Any) -> int:
    if isinstance(n_vials, bool) or not isinstance(n_vials, numbers.Integral):
        raise TypeError(f"n_vials must be an integer, not {type(n_vials).__name__}")
    n = int(n_vials)
    if n < 1 or n > _MAX_VIALS:
        raise ValueError(f"n_vials must be >= 1 and <= {_MAX_VIALS}; got {n}.")
    return n


# ---------------------------------------------------------------- balance


def batch_energy(result: Any, inp: LyophilizationInput, n_vials: int = 1) -> EnergyReport:
    """Electrical energy of a finished cycle, for n_vials vials (kWh, cost, kg CO2).

    result: the LyophilizationResult of the run (time in s, T_front in degC,
        X_front in m, residual_moisture_profile in kg/kg, end times in s).
    inp: the LyophilizationInput that ran (vial, fill, enthalpy, radiation,
        condenser and shelf set-points, freeze recipe).
    n_vials: vials of the batch, an integer in 1 .. 1e9 (default 1: the
        energy of one vial).

    See the module's description for the balance and its sources.  A result
    without a finished primary drying (primary_drying_end_time <= 0 s), with
    an empty or falling time grid or with non-finite values is refused with a
    ValueError.
    """
    record(inp, "inp", LyophilizationInput)
    n = _vial_count(n_vials)

    t = _series(result, "time")
    T_front = _series(result, "T_front")
    X_front = _series(result, "X_front")
    moisture = _series(result, "residual_moisture_profile")
    for name, arr in (("T_front", T_front), ("X_front", X_front), ("residual_moisture_profile", moisture)):
        if len(arr) != len(t):
            raise ValueError(f"result.{name} has {len(arr)} values but result.time has {len(t)}.")
    if len(t) == 0:
        raise ValueError("result holds no run: its time grid is empty.")
    if np.any(np.diff(t) < 0.0):
        raise ValueError("result.time must be ascending.")
    t_primary = number(field(result, "primary_drying_end_time"), "result.primary_drying_end_time")
    if not t_primary > 0.0:
        raise ValueError(
            f"batch_energy needs a finished primary drying; got primary_drying_end_time = {t_primary!r} s."
        )

    # ------------------------------------------------------------ water of one vial
    area = math.pi * inp.vial_inner_diameter**2 / 4.0
    if inp.fill_height is not None:
        height = inp.fill_height
    elif inp.fill_volume_m3 is not None:
        height = inp.fill_volume_m3 / area
    else:
        raise ValueError("inp needs a fill_height or a fill_volume_m3.")
    c = inp.solids_concentration
    rho = inp.solution_density if inp.solution_density is not None else 998.2 + 383.0 * c + 190.0 * c * c
    m_fill = rho * area * height
    m_solids = c * m_fill
    m_bound = inp.initial_moisture * m_solids
    m_ice = max(m_fill - m_solids - m_bound, 0.0)
    sublimed = m_ice * min(max(float(np.max(X_front)) / height, 0.0), 1.0)
    desorbed = m_solids * max(float(moisture[0] - moisture[-1]), 0.0)
    vapour = sublimed + desorbed

    # ------------------------------------------------------------ heat of drying
    dH = inp.sublimation_enthalpy
    Q_latent = vapour * dH
    emissivity = inp.top_radiation_emissivity * inp.radiation_scale
    if emissivity > 0.0:
        Tw, Tp = inp.T_wall + _KELVIN, T_front + _KELVIN
        h_rad = emissivity * _SIGMA * (Tw * Tw + Tp * Tp) * (Tw + Tp)
        g_top = 1.0 / (1.0 / h_rad + X_front / inp.dried_layer_thermal_conductivity)
        Q_walls = _trapezoid(g_top * (inp.T_wall - T_front), t) * area
    else:
        Q_walls = 0.0
    Q_shelf = Q_latent - Q_walls
    Q_heating = max(Q_shelf, 0.0)
    Q_shelf_cold = max(-Q_shelf, 0.0)

    # ------------------------------------------------------------ freezing
    if inp.freeze_recipe is not None:
        recipe = inp.freeze_recipe
        if recipe.freeze_point_C is not None:
            T_fp = recipe.freeze_point_C
        else:
            from velanor.suites.pharma.lyophilization.freezing import freeze_point_from_solids

            T_fp = float(freeze_point_from_solids(c))
        T_start = inp.freezing_start_temperature
        T_dry = float(T_front[0])
        liquid = ((m_fill - m_solids) * _CP_WATER + m_solids * _CP_SOLIDS) * max(T_start - T_fp, 0.0)
        frozen = (m_ice * _CP_ICE + m_bound * _CP_WATER + m_solids * _CP_SOLIDS) * max(T_fp - T_dry, 0.0)
        Q_shelf_cold += liquid + m_ice * _LATENT_FUSION + frozen

    # ------------------------------------------------------------ electricity
    T_shelf_min = min(float(T) for _, T in inp.shelf_temperature_profile)
    E_heating = Q_heating / _HEATER_EFFICIENCY
    E_cooling = Q_shelf_cold / _cop(T_shelf_min) if Q_shelf_cold > 0.0 else 0.0
    E_condenser = vapour * dH / _cop(inp.condenser_temperature)
    E_pump = _PUMP_POWER_PER_VIAL_W * float(t[-1] - t[0])

    scale = n / _J_PER_KWH
    heating, cooling, pump, condenser = (E * scale for E in (E_heating, E_cooling, E_pump, E_condenser))
    total = heating + cooling + pump + condenser
    return EnergyReport(
        E_total_kWh=total,
        E_shelf_heating_kWh=heating,
        E_shelf_cooling_kWh=cooling,
        E_vacuum_pump_kWh=pump,
        E_condenser_kWh=condenser,
        cost_per_batch=total * _PRICE_PER_KWH,
        co2_kg=total * _CO2_KG_PER_KWH,
    )
