"""Radiation of hot combustion gases in a furnace chamber.

``mean_beam_length(volume_m3, area_m2)``
    L = 3.6 V / A, m: the mean beam length of a gas body radiating to its
    whole bounding surface, 0.9 times the optically thin limit 4 V / A
    (Hottel's rule: H. C. Hottel and A. F. Sarofim, Radiative Transfer,
    McGraw-Hill 1967, ch. 6; Incropera et al., Fundamentals of Heat and Mass
    Transfer, 7th ed., Wiley 2011, sec. 13.5).
``flue_gas_pressure_length(flue_composition, beam_length_m)``
    The partial-pressure path lengths p L of the radiating species, atm·m:
    water vapour and carbon dioxide, each its mole fraction times the total
    pressure (1 atm, a furnace near atmospheric pressure) times L, and their
    sum.
``gas_emissivity_wsgg(T_K, p_total_L, pw_pc_ratio=2.0)``
    Total emissivity of the H2O/CO2 mixture by the weighted sum of grey gases
    (Hottel and Sarofim 1967, ch. 8): eps = sum_i a_i(T) (1 - exp(-k_i p L))
    over three grey gases, a clear gas (k = 0) taking the remaining weight,
    with the weights a_i(T) = b_i1 + b_i2 T + b_i3 T² + b_i4 T³ and the
    absorption coefficients k_i (1/(atm·m)) of T. F. Smith, Z. F. Shen and
    J. N. Friedman, J. Heat Transfer 104 (1982) 602-608, for the
    partial-pressure ratios p_H2O / p_CO2 of 1 (oil flames) and 2
    (natural-gas flames), from the "wsgg_coefficients" table.  The fits hold
    from 600 to 2400 K and for p L of 0.001 to 10 atm·m; beyond the
    temperature range the weights of the nearest end are used.

``_SIGMA`` is the Stefan-Boltzmann constant, W/(m²·K⁴) (CODATA 2018).
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from numbers import Real

from velanor._args import as_float
from velanor.data.thermal_data_loader import load_thermal_table

__all__ = ["flue_gas_pressure_length", "gas_emissivity_wsgg", "mean_beam_length"]

_SIGMA = 5.670374419e-08
# Hottel's coefficient of the mean beam length of a whole enclosure, L = 3.6 V / A.
_BEAM_COEFFICIENT = 3.6
# Total pressure of the furnace gas, atm.
_P_TOTAL_ATM = 1.0
# Temperature range of the grey-gas weights, K.
_T_MIN_K = 600.0
_T_MAX_K = 2400.0


def _coefficients() -> dict[float, tuple[tuple[float, tuple[float, float, float, float]], ...]]:
    """The grey gases of each partial-pressure ratio: (k in 1/(atm·m), (b1, b2, b3, b4)), in gas order."""
    fits: dict[float, list[tuple[int, float, tuple[float, float, float, float]]]] = {}
    for row in load_thermal_table("wsgg_coefficients"):
        b = (float(row["b1"]), float(row["b2"]), float(row["b3"]), float(row["b4"]))
        fits.setdefault(float(row["pw_pc_ratio"]), []).append((int(row["gas"]), float(row["k_atm_m"]), b))
    return {ratio: tuple((k, b) for _, k, b in sorted(gases)) for ratio, gases in fits.items()}


_WSGG = _coefficients()


def _real(value: object, name: str) -> float:
    """A float argument: any real number; anything else is a TypeError naming the argument."""
    if not isinstance(value, Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return as_float(value, name)


def _positive(value: object, name: str) -> float:
    x = _real(value, name)
    if not math.isfinite(x) or x <= 0.0:
        raise ValueError(f"{name} = {x!r} is not a finite number > 0")
    return x


def mean_beam_length(volume_m3: float, area_m2: float) -> float:
    """Mean beam length of a gas body radiating to its whole bounding surface, m: 3.6 V / A (Hottel).

    volume_m3: gas volume V, m³; area_m2: bounding surface A, m².  Both must be
    finite and > 0 and give a finite length (ValueError), real numbers
    (TypeError otherwise).
    """
    v = _positive(volume_m3, "volume_m3")
    a = _positive(area_m2, "area_m2")
    length = _BEAM_COEFFICIENT * v / a
    if not math.isfinite(length):
        raise ValueError(f"mean beam length = {length!r} is not finite (volume_m3 = {v!r}, area_m2 = {a!r})")
    return length


def _fraction(flue: Mapping, species: str) -> float:
    x = float(flue.get(species, 0.0))
    if not 0.0 <= x <= 1.0:
        raise ValueError(f"flue_composition[{species!r}] = {x!r} outside [0, 1] (mole fractions)")
    return x


def flue_gas_pressure_length(flue_composition: Mapping[str, float], beam_length_m: float) -> dict[str, float]:
    """Partial-pressure path lengths of the radiating flue gases, atm·m, as a new map.

    flue_composition: a mapping of species to mole (volume) fraction of the
    wet flue gas, as velanor.core.combustion_model.flue_gas_composition gives
    it; "H2O" and "CO2" are read (float() of each, a missing one 0.0, each
    within [0, 1], else ValueError).  beam_length_m: the mean beam length L, m
    (finite, > 0).  The gas is at 1 atm.  Keys: "p_h2o_L" (x_H2O p L),
    "p_co2_L" (x_CO2 p L) and "p_total_L", their sum.
    """
    if not isinstance(flue_composition, Mapping):
        raise TypeError(f"flue_composition must be a mapping, not {type(flue_composition).__name__}")
    length = _positive(beam_length_m, "beam_length_m")
    p_h2o_l = _fraction(flue_composition, "H2O") * _P_TOTAL_ATM * length
    p_co2_l = _fraction(flue_composition, "CO2") * _P_TOTAL_ATM * length
    return {"p_h2o_L": p_h2o_l, "p_co2_L": p_co2_l, "p_total_L": p_h2o_l + p_co2_l}


def gas_emissivity_wsgg(T_K: float, p_total_L: float, pw_pc_ratio: float = 2.0) -> float:
    """Total emissivity of a water-vapour / carbon-dioxide mixture at T_K (K) over the path p_total_L (atm·m).

    Weighted sum of grey gases with the coefficients of Smith, Shen and
    Friedman (1982): sum_i a_i(T) (1 - exp(-k_i p_total_L)) over three grey
    gases.  pw_pc_ratio: p_H2O / p_CO2 of the fit, 1.0 (oil) or 2.0 (natural
    gas, the default); other values are a ValueError.  T_K must be finite and
    > 0, the weights being taken at 600 K below and at 2400 K above the range
    of the fit; p_total_L must be finite and >= 0 (0 gives 0.0).  Real numbers
    only (TypeError otherwise).
    """
    t = _positive(T_K, "T_K")
    pl = _real(p_total_L, "p_total_L")
    if not math.isfinite(pl) or pl < 0.0:
        raise ValueError(f"p_total_L = {pl!r} is not a finite number >= 0")
    ratio = _real(pw_pc_ratio, "pw_pc_ratio")
    gases = _WSGG.get(ratio)
    if gases is None:
        raise ValueError(f"pw_pc_ratio = {ratio!r} not tabulated ({', '.join(map(repr, _WSGG))})")
    t = min(max(t, _T_MIN_K), _T_MAX_K)
    eps = 0.0
    for k, (b1, b2, b3, b4) in gases:
        weight = ((b4 * t + b3) * t + b2) * t + b1
        eps += weight * -math.expm1(-k * pl)
    return eps
