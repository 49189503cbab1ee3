"""Flue-gas heat recovery of a furnace design: combustion air preheated by the flue gas.

``FurnaceRecovery(design_input, balance).run()`` rates the exchanger of the
design input's ``heat_recovery_type`` on the design's heat budget by the
effectiveness-NTU method (Incropera et al., Fundamentals of Heat and Mass
Transfer, 7th ed., Wiley 2011, sec. 11.4, Table 11.3):

* hot stream: the flue gas, heat-capacity rate C_h = mdot_flue x cp_flue,
  entering at the furnace's flue-gas temperature;
* cold stream: the combustion air, C_c = mdot_fuel x actual_air x cp_air,
  entering at the ambient temperature;
* C_min, C_max the smaller and larger rate, C_r = C_min / C_max,
  NTU = UA / C_min from the "heat_recovery" table, and the effectiveness
  eps(NTU, C_r) of the exchanger's flow arrangement:
  counterflow   eps = (1 - exp(-NTU (1 - C_r))) / (1 - C_r exp(-NTU (1 - C_r))),
                (NTU / (1 + NTU) at C_r = 1);
  parallel flow eps = (1 - exp(-NTU (1 + C_r))) / (1 + C_r);
* recovered heat Q = eps C_min (T_flue - T_amb), kW.

The heat is reported as gained: the budget is not solved again with the
preheated air, so Q is a first estimate of the fuel power saved.  The specific
heats are those of the heat budget ("furnace_engineering" table); the mass
flows, the actual air and the flue-gas temperature come from the budget's run
map (``velanor.suites.thermal.furnace.budget.run_budget``).

Units: temperatures °C, powers kW, heat-capacity rates kW/K, mass flows kg/s.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from numbers import Real
from typing import Any

from velanor._args import as_float, record
from velanor.data.thermal_data_loader import load_key_values, load_thermal_table
from velanor.suites.thermal.furnace.models import FurnaceDesignInput

__all__ = ["FurnaceRecovery"]

_ENG = load_key_values("furnace_engineering")
_CP_FLUE = float(_ENG["furnace_cp_flue_kj_kgk"])
_CP_AIR = float(_ENG["furnace_cp_air_kj_kgk"])

_ARRANGEMENTS = ("counterflow", "parallel_flow")


def _exchangers() -> dict[str, tuple[str, float]]:
    """Recovery type -> (flow arrangement, NTU), in table order."""
    out = {}
    for row in load_thermal_table("heat_recovery"):
        arrangement, ntu = row["arrangement"], float(row["ntu"])
        if arrangement not in _ARRANGEMENTS or not (math.isfinite(ntu) and ntu > 0.0):
            raise ValueError(f"heat_recovery table: {row['recovery_type']!r} has arrangement {arrangement!r}, "
                             f"ntu {ntu!r}")
        out[row["recovery_type"]] = (arrangement, ntu)
    return out


_EXCHANGERS = _exchangers()


def _effectiveness(arrangement: str, ntu: float, cr: float) -> float:
    """Effectiveness of an exchanger of NTU transfer units at the capacity ratio cr (0 <= cr <= 1)."""
    if arrangement == "parallel_flow":
        return -math.expm1(-ntu * (1.0 + cr)) / (1.0 + cr)
    # counterflow, written with expm1 so that it stays exact as cr approaches 1
    x = ntu * (1.0 - cr)
    if x == 0.0:
        return ntu / (1.0 + ntu)
    return -math.expm1(-x) / ((1.0 - cr) - cr * math.expm1(-x))


def _number(value: object, name: str) -> float:
    """float(value) of a figure of the run map or the input, required finite."""
    if isinstance(value, (str, bytes)) or value is None:
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    x = as_float(value, name)
    if not math.isfinite(x):
        raise ValueError(f"{name} = {x!r} is not finite")
    return x


def _positive(value: object, name: str) -> float:
    x = _number(value, name)
    if x <= 0.0:
        raise ValueError(f"{name} = {x!r} <= 0")
    return x


def _temperature(value: object, name: str) -> float:
    x = _number(value, name)
    if x <= -273.15:
        raise ValueError(f"{name} = {x!r} <= -273.15 (absolute zero)")
    return x


class FurnaceRecovery:
    """Heat recovered from the flue gas of one furnace design into its combustion air.

    design_input: the FurnaceDesignInput (its ``heat_recovery_type`` and
    ``ambient_temp`` are read, never changed); balance: its heat budget's run
    map (``mdot_fuel_kg_s``, ``mdot_flue_kg_s``, ``flue_gas_temp`` and
    ``combustion`` -> ``actual_air`` are read).  Both are kept as given.
    """

    def __init__(self, design_input: FurnaceDesignInput, balance: Mapping[str, Any]) -> None:
        self._input = record(design_input, "design_input", FurnaceDesignInput, revalidate=False)
        self._balance = balance

    def run(self) -> dict[str, Any]:
        """The recovery figures, a new map (recomputed on each call).

        ``recovery_heat``                 heat recovered into the combustion air, kW
        ``recovery_type``                 the heat_recovery_type rated
        ``recovery_arrangement``          "counterflow" or "parallel_flow"
        ``recovery_ntu``                  number of transfer units UA / C_min
        ``recovery_capacity_ratio``       C_min / C_max
        ``recovery_effectiveness``        Q / (C_min (T_flue - T_amb))
        ``recovery_air_outlet_temp_c``    preheated combustion air, °C
        ``recovery_flue_outlet_temp_c``   flue gas leaving the exchanger, °C

        ValueError for a heat_recovery_type without a row in the "heat_recovery"
        table, for flows, air or temperatures that are not finite and in range,
        and for a flue gas not hotter than the ambient air (nothing to recover);
        TypeError for a balance that is not a mapping; a missing key of the run
        map is its KeyError.
        """
        record(self._input, "design_input", FurnaceDesignInput, revalidate=False)
        kind = self._input.heat_recovery_type
        if not isinstance(kind, str) or kind not in _EXCHANGERS:
            raise ValueError(f"heat_recovery_type = {kind!r} not supported ({', '.join(_EXCHANGERS)})")
        arrangement, ntu = _EXCHANGERS[kind]

        balance = self._balance
        if not isinstance(balance, Mapping):
            raise TypeError(f"balance must be a mapping, not {type(balance).__name__}")
        mdot_fuel = _positive(balance["mdot_fuel_kg_s"], "mdot_fuel_kg_s")
        mdot_flue = _positive(balance["mdot_flue_kg_s"], "mdot_flue_kg_s")
        air = _positive(balance["combustion"]["actual_air"], "actual_air")
        t_flue = _temperature(balance["flue_gas_temp"], "flue_gas_temp")
        ambient = self._input.ambient_temp
        if not isinstance(ambient, Real):
            raise TypeError(f"ambient_temp must be a real number, not {type(ambient).__name__}")
        t_amb = _temperature(ambient, "ambient_temp")
        if t_flue <= t_amb:
            raise ValueError(f"flue_gas_temp = {t_flue!r} <= ambient_temp = {t_amb!r}: no flue heat to recover")

        c_hot = mdot_flue * _CP_FLUE
        c_cold = mdot_fuel * air * _CP_AIR
        c_min, c_max = min(c_hot, c_cold), max(c_hot, c_cold)
        cr = c_min / c_max
        eps = _effectiveness(arrangement, ntu, cr)
        heat = eps * c_min * (t_flue - t_amb)
        return {
            "recovery_heat": heat,
            "recovery_type": kind,
            "recovery_arrangement": arrangement,
            "recovery_ntu": ntu,
            "recovery_capacity_ratio": cr,
            "recovery_effectiveness": eps,
            "recovery_air_outlet_temp_c": t_amb + heat / c_cold,
            "recovery_flue_outlet_temp_c": t_flue - heat / c_hot,
        }
