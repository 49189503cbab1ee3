"""Seasonal ratings of heat pumps from temperature bins: SCOP and the EU energy label, SEER and HSPF, IPLV.

The rules, each as its standard states it:

EN 14825:2018 (SCOP, heating and cooling)
    Each bin j carries its hours h_j, its part-load ratio pl_j (the share of
    the design load) and the unit's steady COP at its temperature.  The
    heating demand of the bin is P_j = Pdesignh x pl_j.  Its capacity ratio
    is CR_j = P_j / Pdh(T_j), the demand over the unit's declared capacity at
    the bin temperature (by default the design load at every temperature).
    Where the demand exceeds the declared capacity (CR_j > 1) the unit runs
    flat out and an electric back-up heater (COP 1) gives the rest.  A unit
    that modulates meets every demand down to its lowest output,
    r_min x Pdh(T_j), at its steady COP; below that it cycles at its lowest
    output, and only there the cycling loss applies, with the ratio of the
    demand to that output: COPbin_j = COP_j x CR' / (Cdh x CR' + 1 - Cdh),
    CR' = CR_j / r_min, with the degradation coefficient Cdh (0.9, the
    standard's default for air-to-water units).  A single-speed unit has
    r_min = 1, so it cycles at every part load.  COPs that already hold the
    part-load behaviour (a map over the output ratio, COPs declared at the
    part-load points) are taken as they are, without a second degradation.
    SCOP_on = sum h_j P_j / sum h_j (P_j - elbu_j) / COPbin_j + elbu_j;
    with the seasonal demand Q_H = sum h_j P_j and the energy of the
    thermostat-off, standby, crankcase-heater and off modes,
    SCOP = Q_H / (Q_H / SCOP_on + H_TO P_TO + H_SB P_SB + H_CK P_CK + H_OFF P_OFF).
    The hours of those modes are the standard's for the average heating
    season of a heat pump (179, 0, 3672, 3672 h; Regulation (EU) No 813/2013
    Annex III) and for the cooling season of a reversible unit (221, 2142,
    2672, 0 h; Regulation (EU) No 206/2012 Annex I); the cooling figure (SEER,
    here scop_c) follows the same steps with Cdc.  Q_H comes from the bins,
    so on the standard's reference bins it equals Pdesignh x H_HE.
Regulation (EU) No 811/2013 (energy label)
    Seasonal space heating energy efficiency eta_s = SCOP / CC x 100 - F(1)
    in %, with the conversion coefficient CC = 2.5 and F(1) = 3 % for the
    temperature controls (Annex VII); classes of Annex II Table 1 (space
    heaters other than low-temperature heat pumps): A+++ from 150, A++ 125,
    A+ 98, A 90, B 82, C 75, D 36, E 34, F 30, G below.
AHRI 210/240 (SEER and HSPF)
    Each bin's efficiency at its part load is COP_j x PLF_j with
    PLF_j = 1 - Cd (1 - X_j), X_j the bin's load fraction and Cd the cyclic
    degradation coefficient (0.25 by default); the seasonal figure is the
    bins' delivered energy over their electric energy, in Btu/(W h)
    (3.412142 Btu per W h).  The bins are the ones given (the site's climate)
    rather than the standard's climate region, and no resistance heat is
    added (the unit is taken as sized at the design load).
GB 50189-2015 (IPLV)
    IPLV = 1.2 % A + 32.8 % B + 39.7 % C + 26.3 % D, A to D the COPs at 100,
    75, 50 and 25 % load.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

from velanor._args import real as _real
from velanor._args import refuse_subnormal

__all__ = ["ScopResult", "SeasonalPerformance"]

# Off-mode hours (thermostat off, standby, crankcase heater, off), h.
_HEATING_OFF_HOURS = (179.0, 0.0, 3672.0, 3672.0)
_COOLING_OFF_HOURS = (221.0, 2142.0, 2672.0, 0.0)
# Off-mode powers of a small air-to-water unit (thermostat off, standby,
# crankcase heater, off), kW: typical declared values; an engineering choice.
_OFF_MODE_POWER_KW = (0.015, 0.010, 0.0, 0.010)
# Lowest output of a variable-speed air-to-water unit of some 4-16 kW as a
# share of its declared capacity: inverter compressors of such units turn
# down to about 25-40 % (manufacturers' data sheets); an engineering value,
# not read from one table.
_MIN_OUTPUT_RATIO = 0.3

# Regulation (EU) No 811/2013: conversion coefficient, temperature-control
# correction (%), and the class limits on eta_s (%), best first.
_CC = 2.5
_F1_PCT = 3.0
_LABELS = (("A+++", 150.0), ("A++", 125.0), ("A+", 98.0), ("A", 90.0), ("B", 82.0), ("C", 75.0), ("D", 36.0),
           ("E", 34.0), ("F", 30.0))

_BTU_PER_WH = 3.412142
_GB_IPLV_WEIGHTS = ((1.0, 0.012), (0.75, 0.328), (0.5, 0.397), (0.25, 0.263))




def _fraction(value: object, name: str, *, closed_top: bool = True) -> float:
    x = _real(value, name)
    if not (0.0 <= x <= 1.0) or (not closed_top and x == 1.0):
        raise ValueError(f"{name} = {x!r} outside [0, 1{']' if closed_top else ')'}")
    return x


def _bins(bins: object, name: str) -> list[tuple[float, float, float, float]]:
    """(t_out, hours, load fraction, COP) of the bins that carry load; each checked."""
    if not isinstance(bins, (list, tuple)):
        raise TypeError(f"{name} must be a list of bins, not {type(bins).__name__}")
    out = []
    for i, b in enumerate(bins):
        if not all(hasattr(b, field) for field in ("t_out", "hours", "load_fraction", "cop_at_bin")):
            raise TypeError(f"{name}[{i}] must be a bin (t_out, hours, load_fraction, cop_at_bin), "
                            f"not {type(b).__name__}")
        hours = _real(b.hours, f"{name}[{i}].hours")
        load = _real(b.load_fraction, f"{name}[{i}].load_fraction")
        if not (math.isfinite(hours) and hours >= 0.0):
            raise ValueError(f"{name}[{i}].hours = {hours!r} must be a finite number >= 0")
        if not (0.0 <= load <= 1.0):
            raise ValueError(f"{name}[{i}].load_fraction = {load!r} outside [0, 1]")
        if hours == 0.0 or load == 0.0:
            continue
        cop = _real(b.cop_at_bin, f"{name}[{i}].cop_at_bin")
        if not (math.isfinite(cop) and cop > 0.0):
            raise ValueError(f"{name}[{i}].cop_at_bin = {cop!r} must be a finite number > 0")
        refuse_subnormal(cop, f"{name}[{i}].cop_at_bin")  # a divisor of the bin's electric energy
        t_out = _real(b.t_out, f"{name}[{i}].t_out")
        if not math.isfinite(t_out):
            raise ValueError(f"{name}[{i}].t_out = {t_out!r} must be a finite number")
        out.append((t_out, hours, load, cop))
    return out


def _declared_kw(declared, t_out: float) -> float:
    """The unit's declared capacity (kW) at t_out from the caller's callable, checked."""
    kw = _real(declared(t_out), f"declared_capacity_kw({t_out!r})")
    if not (math.isfinite(kw) and kw > 0.0):
        raise ValueError(f"declared_capacity_kw({t_out!r}) = {kw!r} must be a finite number > 0")
    return kw


def _off_mode_kwh(hours: tuple[float, ...], powers: tuple[float, float, float, float]) -> float:
    return sum(h * p for h, p in zip(hours, powers))


@dataclass(frozen=True)
class ScopResult:
    """Seasonal figures of EN 14825 and the EU energy label.

    scop_on: heating SCOP of the active mode (bins only); scop_h: heating SCOP with the off modes
    (times controls_factor); seer_on and scop_c: the same for the cooling bins (SEER); None where
    the bins carry no load.  eta_s_pct: seasonal space heating energy efficiency, %; eu_energy_label:
    its class (Regulation (EU) No 811/2013).  heating_demand_kwh and cooling_demand_kwh: the
    seasonal demands Q_H and Q_C of the bins, kWh.
    """

    scop_on: float | None
    scop_h: float | None
    seer_on: float | None
    scop_c: float | None
    eta_s_pct: float | None
    eu_energy_label: str | None
    heating_demand_kwh: float
    cooling_demand_kwh: float


class SeasonalPerformance:
    """Seasonal rating rules (see the module documentation); every operation is called on the class."""

    @staticmethod
    def _season(bins: list[tuple[float, float, float, float]], capacity_kw: float, degradation: float,
                off_kwh: float, controls_factor: float, declared, min_output: float,
                part_load_cops: bool) -> tuple[float | None, float | None, float]:
        demand = 0.0
        energy = 0.0
        for t_out, hours, load, cop in bins:
            p = capacity_kw * load  # the bin's demand, kW
            if p == 0.0:  # a load fraction so small that the demand underflows: a bin without load
                continue
            declared_kw = capacity_kw if declared is None else _declared_kw(declared, t_out)
            ratio = p / declared_kw
            backup = max(p - declared_kw, 0.0)  # beyond the unit's capacity: the back-up heater at COP 1
            cop_bin = cop
            if not part_load_cops and ratio < min_output:
                cr = ratio / min_output  # cycling at the lowest output
                cop_bin = cop * cr / (degradation * cr + 1.0 - degradation)
            demand += hours * p
            energy += hours * ((p - backup) / cop_bin + backup)
        if demand == 0.0:
            return None, None, 0.0
        return demand / energy, controls_factor * demand / (energy + off_kwh), demand

    @staticmethod
    def scop(bins_heating: list, bins_cooling: list | None = None, *, design_capacity_kw: float,
             part_load_factor: float = 0.9, controls_factor: float = 1.0,
             off_mode_power_kw: tuple[float, float, float, float] = _OFF_MODE_POWER_KW,
             min_output_ratio: float = _MIN_OUTPUT_RATIO, declared_capacity_kw=None,
             part_load_cops: bool = False) -> ScopResult:
        """SCOP of heating (and SEER of cooling) bins by EN 14825, with the EU energy label.

        bins_heating, bins_cooling (None: no cooling season): lists of bins (t_out °C, hours h,
        load_fraction 0 to 1, cop_at_bin); a bin with hours or load 0 is passed over, the others
        need a finite COP > 0.  design_capacity_kw: design load of heating and cooling, kW (> 0).
        part_load_factor: the degradation coefficient Cdh (and Cdc), 0 to 1.  controls_factor:
        multiplies both seasonal figures (1.0: no correction; in (0, 1]).  off_mode_power_kw: the
        powers of the thermostat-off, standby, crankcase-heater and off modes, kW (>= 0).

        The unit: min_output_ratio, its lowest output as a share of its declared capacity (0.3 by
        default, a variable-speed unit; 1.0 a single-speed one), in (0, 1]; declared_capacity_kw,
        its capacity at a bin temperature, a callable of t_out (°C) giving kW (> 0), or None for the
        design load at every temperature.  The capacity ratio of a bin is its demand over that
        capacity; the cycling loss applies only where it is below min_output_ratio (the unit cannot
        modulate down to the demand), and a demand beyond the capacity is met by a back-up heater at
        COP 1.  part_load_cops: True when the bins' COPs already hold the part-load behaviour (a COP
        map over the output ratio, COPs declared at the part-load points): no cycling loss is added.
        """
        cap = _real(design_capacity_kw, "design_capacity_kw")
        if not (math.isfinite(cap) and cap > 0.0):
            raise ValueError(f"design_capacity_kw = {cap!r} must be a finite number > 0")
        refuse_subnormal(cap, "design_capacity_kw")  # the divisor of every bin's capacity ratio
        cd = _fraction(part_load_factor, "part_load_factor")
        cf = _real(controls_factor, "controls_factor")
        if not (0.0 < cf <= 1.0):
            raise ValueError(f"controls_factor = {cf!r} outside (0, 1]")
        if not isinstance(off_mode_power_kw, (list, tuple)) or len(off_mode_power_kw) != 4:
            raise TypeError("off_mode_power_kw must be a sequence of 4 powers (kW)")
        powers = tuple(_real(p, "off_mode_power_kw") for p in off_mode_power_kw)
        if not all(math.isfinite(p) and p >= 0.0 for p in powers):
            raise ValueError(f"off_mode_power_kw = {powers!r}: every power must be a finite number >= 0")
        r_min = _real(min_output_ratio, "min_output_ratio")
        if not (0.0 < r_min <= 1.0):
            raise ValueError(f"min_output_ratio = {r_min!r} outside (0, 1]")
        if declared_capacity_kw is not None and not callable(declared_capacity_kw):
            raise TypeError("declared_capacity_kw must be a callable of the bin temperature or None, not "
                            f"{type(declared_capacity_kw).__name__}")
        if not isinstance(part_load_cops, bool):
            raise TypeError(f"part_load_cops must be a bool, not {type(part_load_cops).__name__}")
        heat = _bins(bins_heating, "bins_heating")
        cool = [] if bins_cooling is None else _bins(bins_cooling, "bins_cooling")

        unit = (declared_capacity_kw, r_min, part_load_cops)
        scop_on, scop_h, q_h = SeasonalPerformance._season(
            heat, cap, cd, _off_mode_kwh(_HEATING_OFF_HOURS, powers), cf, *unit)
        seer_on, scop_c, q_c = SeasonalPerformance._season(
            cool, cap, cd, _off_mode_kwh(_COOLING_OFF_HOURS, powers), cf, *unit)
        eta = None if scop_h is None else scop_h / _CC * 100.0 - _F1_PCT
        label = None if scop_h is None else SeasonalPerformance.eu_energy_label(scop_h)
        return ScopResult(scop_on, scop_h, seer_on, scop_c, eta, label, q_h, q_c)

    @staticmethod
    def eu_energy_label(scop: float) -> str:
        """The energy class of Regulation (EU) No 811/2013 Annex II Table 1 for a heating SCOP (>= 0, finite).

        eta_s = SCOP / 2.5 x 100 - 3 (%): 'A+++' from 150, 'A++' from 125, 'A+' from 98, 'A' from 90,
        'B' from 82, 'C' from 75, 'D' from 36, 'E' from 34, 'F' from 30, else 'G'.
        """
        x = _real(scop, "scop")
        if not (math.isfinite(x) and x >= 0.0):
            raise ValueError(f"scop = {x!r} must be a finite number >= 0")
        eta = x / _CC * 100.0 - _F1_PCT
        for label, lowest in _LABELS:
            if eta >= lowest:
                return label
        return "G"

    @staticmethod
    def seer_hspf(bins_cooling: list, bins_heating: list,
                  cycling_loss_coefficient: float = 0.25) -> tuple[float | None, float | None]:
        """(SEER, HSPF) in Btu/(W h) by the AHRI 210/240 part-load rule on the given bins.

        Each is 3.412142 x sum h X / sum h X / (COP x PLF(X)) over the bins (lists of bins with
        hours h, load fraction X and cop_at_bin; bins with h or X of 0 passed over), PLF(X) =
        1 - Cd (1 - X), Cd = cycling_loss_coefficient in [0, 1); None for a season without load.
        """
        cd = _fraction(cycling_loss_coefficient, "cycling_loss_coefficient", closed_top=False)
        out = []
        for bins, name in ((bins_cooling, "bins_cooling"), (bins_heating, "bins_heating")):
            load = energy = 0.0
            for _, hours, x, cop in _bins(bins, name):
                load += hours * x
                energy += hours * x / (cop * (1.0 - cd * (1.0 - x)))
            out.append(None if load == 0.0 else _BTU_PER_WH * load / energy)
        return out[0], out[1]

    @staticmethod
    def ipvl(cop_at_part_load: dict, standard: str = "gb") -> float:
        """Integrated part-load value of the COPs at 100, 75, 50 and 25 % load.

        cop_at_part_load: a map of load ratio (1.0, 0.75, 0.5, 0.25; further keys ignored) to COP
        (finite, > 0).  standard 'gb': GB 50189-2015, 0.012 A + 0.328 B + 0.397 C + 0.263 D.
        """
        if not isinstance(standard, str):
            raise TypeError(f"standard must be a str, not {type(standard).__name__}")
        if standard != "gb":
            raise ValueError(f"standard = {standard!r} unknown; known: 'gb'")
        if not hasattr(cop_at_part_load, "items"):
            raise TypeError(f"cop_at_part_load must be a map, not {type(cop_at_part_load).__name__}")
        cops = {}
        for key, value in cop_at_part_load.items():
            cops[_real(key, "cop_at_part_load key")] = value
        total = 0.0
        for load, weight in _GB_IPLV_WEIGHTS:
            if load not in cops:
                raise KeyError(f"cop_at_part_load has no COP at load {load!r}")
            cop = _real(cops[load], f"cop_at_part_load[{load!r}]")
            if not (math.isfinite(cop) and cop > 0.0):
                raise ValueError(f"cop_at_part_load[{load!r}] = {cop!r} must be a finite number > 0")
            total += weight * cop
        return total
