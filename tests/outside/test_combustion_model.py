"""Combustion stoichiometry, flue gas, heating value and flame temperature beside public references."""

import collections.abc
import math

import pytest

from velanor.core import combustion_model as cm
from velanor.core.combustion_model import (
    actual_air,
    adiabatic_flame_temperature,
    flue_gas_composition,
    lhv_from_composition,
    stoichiometric_air,
)

METHANE = {"C": 0.749, "H": 0.251}
METHANE_HF = -4666.0  # kJ/kg
COAL = {"C": 0.8, "H": 0.05, "O": 0.05, "N": 0.01, "S": 0.01, "ash": 0.06, "moisture": 0.02}
AMMONIA = {"N": 0.8235, "H": 0.1765}
M = {"C": 12.011, "H": 1.008, "O": 15.999, "N": 14.007, "S": 32.06, "H2O": 18.015}
SPECIES = ["CO2", "H2O", "SO2", "N2", "O2", "CO", "H2"]


# ---------------------------------------------------------------- air


@pytest.mark.parametrize("comp, expected, source", [
    (METHANE, 17.2, "methane, combustion texts: 17.2 kg/kg"),
    ({"H": 1.0}, 34.3, "hydrogen: 34.3 kg/kg"),
    (AMMONIA, 6.05, "ammonia (the composition's 17.65 % H): 6.05 kg/kg"),
    # handbook rule A = 11.5 C + 34.5 (H - O/8) + 4.3 S (air 23.2 % O2 by mass)
    (COAL, 11.5 * 0.8 + 34.5 * (0.05 - 0.05 / 8) + 4.3 * 0.01, "coal by the handbook rule"),
])
def test_stoichiometric_air_matches_the_references(comp, expected, source):
    assert stoichiometric_air(comp) == pytest.approx(expected, rel=0.005), source


@pytest.mark.parametrize("alpha", [1.0, 1.1, 1.5, 3.0, 0.8])
def test_actual_air_is_the_excess_air_ratio_times_the_stoichiometric_air(alpha):
    assert actual_air(COAL, alpha) == pytest.approx(alpha * stoichiometric_air(COAL), rel=1e-15)


# ---------------------------------------------------------------- flue gas


def test_methane_with_ten_percent_excess_air_gives_the_textbook_flue_gas():
    """CH4 + 2.2 O2 + 8.30 (N2 + Ar): CO2 8.7 %, H2O 17.4 %, O2 1.7 %, N2 72.2 % by volume."""
    flue = flue_gas_composition(METHANE, 1.1)
    assert list(flue) == SPECIES
    assert flue["CO2"] == pytest.approx(0.0870, abs=5e-4)
    assert flue["H2O"] == pytest.approx(0.1738, abs=5e-4)
    assert flue["O2"] == pytest.approx(0.0174, abs=5e-4)
    assert flue["N2"] == pytest.approx(0.7218, abs=5e-4)
    assert flue["SO2"] == flue["CO"] == flue["H2"] == 0.0
    # dry basis, as an analyser reads it: 1.74 / (1 - 0.1738) = 2.1 % O2
    assert flue["O2"] / (1.0 - flue["H2O"]) == pytest.approx(0.0210, abs=3e-4)


@pytest.mark.parametrize("comp", [METHANE, COAL, AMMONIA, {"H": 1.0}, {"C": 0.87, "H": 0.11, "O": 0.01, "S": 0.01}])
@pytest.mark.parametrize("alpha", [0.6, 0.95, 1.0, 1.3, 2.5])
def test_flue_gas_fractions_sum_to_one_and_conserve_the_elements(comp, alpha):
    flue = flue_gas_composition(comp, alpha)
    assert "H2O" in flue and all(v >= 0.0 for v in flue.values())
    assert math.fsum(flue.values()) == pytest.approx(1.0, abs=1e-14)
    # per kg of fuel: carbon, hydrogen, sulphur and oxygen atoms leave as they came
    c = comp.get("C", 0.0) / M["C"]
    h = comp.get("H", 0.0) / M["H"] + 2.0 * comp.get("moisture", 0.0) / M["H2O"]
    s = comp.get("S", 0.0) / M["S"]
    o2_st = c + comp.get("H", 0.0) / M["H"] / 4.0 + s - comp.get("O", 0.0) / M["O"] / 2.0
    o_in = 2.0 * alpha * o2_st + comp.get("O", 0.0) / M["O"] + comp.get("moisture", 0.0) / M["H2O"]
    n_in = comp.get("N", 0.0) / M["N"] + 2.0 * alpha * o2_st * 0.7905 / 0.2095  # air's N2 and Ar as one
    total = h / (2.0 * (flue["H2O"] + flue["H2"]))  # mol of flue gas per g of fuel
    assert (flue["CO2"] + flue["CO"]) * total == pytest.approx(c, rel=1e-12, abs=1e-15)
    assert flue["SO2"] * total == pytest.approx(s, rel=1e-12, abs=1e-15)
    o_out = 2 * flue["CO2"] + flue["CO"] + flue["H2O"] + 2 * flue["SO2"] + 2 * flue["O2"]
    assert o_out * total == pytest.approx(o_in, rel=1e-12)
    assert 2.0 * flue["N2"] * total == pytest.approx(n_in, rel=1e-12)


def _o2_per_carbon(comp):
    """Stoichiometric O2 per mol of carbon of a C-H fuel (2 for CH4; 1.998 for the 74.9 / 25.1 % split)."""
    c, h = comp["C"] / M["C"], comp["H"] / M["H"]
    return (c + h / 4.0) / c


@pytest.mark.parametrize("alpha", [1.0, 1.05, 1.2, 2.0])
def test_lean_flue_gas_carries_the_excess_oxygen(alpha):
    """The excess (alpha - 1) of the stoichiometric oxygen stays: O2 / CO2 = (alpha - 1) x O2 per carbon."""
    flue = flue_gas_composition(METHANE, alpha)
    assert _o2_per_carbon(METHANE) == pytest.approx(2.0, abs=2e-3)
    assert flue["O2"] / flue["CO2"] == pytest.approx((alpha - 1.0) * _o2_per_carbon(METHANE), abs=1e-12)
    assert flue["CO"] == flue["H2"] == 0.0


@pytest.mark.parametrize("alpha", [0.5, 0.8, 0.95])
def test_rich_products_follow_the_water_gas_shift_at_1500_k(alpha):
    """CO2 H2 / (CO H2O) = K(1500 K) = 0.39 (NIST-JANAF tables); no free oxygen is left."""
    flue = flue_gas_composition(METHANE, alpha)
    assert flue["O2"] == 0.0 and flue["CO"] > 0.0 and flue["H2"] > 0.0
    assert flue["CO2"] * flue["H2"] / (flue["CO"] * flue["H2O"]) == pytest.approx(0.387, abs=0.005)


def test_rich_products_join_the_lean_ones_at_the_stoichiometric_ratio():
    below, at = flue_gas_composition(METHANE, 1.0 - 1e-9), flue_gas_composition(METHANE, 1.0)
    assert below == pytest.approx(at, abs=1e-8)


# ---------------------------------------------------------------- heating value


@pytest.mark.parametrize("comp, hf, expected, tol, source", [
    (METHANE, METHANE_HF, 50.0, 0.05, "methane, 50.0 MJ/kg"),
    ({"H": 1.0}, 0.0, 120.0, 0.1, "hydrogen, 119.96 MJ/kg"),
    # the Part's ammonia holds 17.65 % H (NH3: 17.76 %), hence a little below 18.6 MJ/kg
    (AMMONIA, -2712.0, 18.46, 0.01, "ammonia of the built-in composition"),
    # Dulong: HHV = 33.8 C + 144.2 (H - O/8) + 9.4 S, less 2.442 (9 H + moisture)
    (COAL, 0.0, 33.8 * 0.8 + 144.2 * (0.05 - 0.05 / 8) + 9.4 * 0.01 - 2.442 * (9 * 0.05 + 0.02), 0.3,
     "coal by Dulong's formula"),
])
def test_heating_value_matches_the_references(comp, hf, expected, tol, source):
    assert lhv_from_composition(comp, fuel_hf_kj_per_kg=hf) == pytest.approx(expected, abs=tol), source


def test_moisture_costs_its_heat_of_vaporisation():
    """10 % water in place of 10 % of the fuel: 0.9 LHV less 0.1 kg x 2.442 MJ/kg."""
    wet = {"C": 0.749 * 0.9, "H": 0.251 * 0.9, "moisture": 0.1}
    assert lhv_from_composition(wet, 0.9 * METHANE_HF) == pytest.approx(
        0.9 * lhv_from_composition(METHANE, METHANE_HF) - 0.1 * 2.442, abs=2e-3)


# ---------------------------------------------------------------- flame temperature


def test_stoichiometric_methane_flame_is_that_of_complete_combustion_without_dissociation():
    """The model does not dissociate: 2325 K +- 30 K (the equilibrium flame is about 2225 K)."""
    T = adiabatic_flame_temperature(METHANE, 1.0, T_air=25.0, fuel_hf_kj_per_kg=METHANE_HF) + 273.15
    assert T == pytest.approx(2325.0, abs=30.0)


@pytest.mark.parametrize("lower, higher", [
    ((1.3, 25.0), (1.1, 25.0)),     # excess air dilutes the flame
    ((2.0, 25.0), (1.3, 25.0)),
    ((0.8, 25.0), (1.0, 25.0)),     # too little air leaves CO and H2 unburnt
    ((1.1, 25.0), (1.1, 400.0)),    # preheated air brings its heat
    ((1.1, -20.0), (1.1, 25.0)),
])
def test_flame_temperature_falls_with_dilution_and_rises_with_air_preheat(lower, higher):
    t = [adiabatic_flame_temperature(METHANE, a, T_air=T, fuel_hf_kj_per_kg=METHANE_HF) for a, T in (lower, higher)]
    assert t[0] < t[1]


def test_flame_heat_balance_closes_with_the_heating_value():
    """Products heated from 25 °C to the flame carry the heating value plus the preheated air's heat."""
    alpha, T_air = 1.2, 300.0
    T = adiabatic_flame_temperature(METHANE, alpha, T_air=T_air, fuel_hf_kj_per_kg=METHANE_HF) + 273.15
    flue = flue_gas_composition(METHANE, alpha)
    co2 = 1000.0 * 0.749 / M["C"]  # mol per kg of fuel
    n = {k: v / flue["CO2"] * co2 for k, v in flue.items()}
    o2_air = alpha * _o2_per_carbon(METHANE) * co2
    ar_air, n2_air = o2_air * 0.0093 / 0.2095, o2_air * 0.7812 / 0.2095
    n["N2"] -= ar_air  # the flue map reports the air's argon with the nitrogen

    def dh(species, T_K):
        return cm._thermo(species, T_K)[1]

    carried = sum(n[k] * dh(k, T) for k in ("CO2", "H2O", "N2", "O2")) + ar_air * dh("Ar", T)
    brought = o2_air * dh("O2", T_air + 273.15) + n2_air * dh("N2", T_air + 273.15) + ar_air * dh("Ar", T_air + 273.15)
    assert carried == pytest.approx(1000.0 * lhv_from_composition(METHANE, METHANE_HF) + brought, rel=1e-9)


# NIST-JANAF Thermochemical Tables (4th ed., 1998): cp in J/(mol K) and
# H(T) - H(298.15 K) in kJ/mol at 1000 K and 2000 K.
JANAF = [
    ("N2", 32.697, 21.463, 36.011, 56.137),
    ("O2", 34.870, 22.703, 37.741, 59.199),
    ("CO2", 54.308, 33.397, 60.350, 91.439),
    ("H2O", 41.268, 26.000, 51.180, 72.689),
    ("CO", 33.183, 21.686, 36.250, 56.739),
    ("H2", 30.205, 20.680, 34.280, 52.951),
]


@pytest.mark.parametrize("species, cp1000, dh1000, cp2000, dh2000", JANAF)
def test_heat_capacities_reproduce_the_janaf_tables(species, cp1000, dh1000, cp2000, dh2000):
    """The NIST fits reproduce the tables within 0.2 %."""
    for T, cp, dh in ((1000.0, cp1000, dh1000), (2000.0, cp2000, dh2000)):
        got_cp, got_dh = cm._thermo(species, T)
        assert got_cp == pytest.approx(cp, rel=2e-3)
        assert got_dh == pytest.approx(dh, rel=2e-3)
    assert cm._thermo(species, 298.15)[1] == pytest.approx(0.0, abs=5e-3)


def test_argon_is_a_monatomic_gas():
    for T in (300.0, 1500.0, 4000.0):
        cp, dh = cm._thermo("Ar", T)
        assert cp == pytest.approx(2.5 * 8.314462618, rel=1e-5)
        # the fit's constant F is given to 6 decimals (kJ/mol)
        assert dh == pytest.approx(2.5 * 8.314462618 * (T - 298.15) / 1000.0, rel=1e-5, abs=1e-5)


# ---------------------------------------------------------------- refusals


class _RaisingIter(collections.abc.Mapping):
    def __iter__(self):
        raise RuntimeError("iter broke")

    def __len__(self):
        return 1

    def __getitem__(self, key):
        return 1.0


class _EndlessCarbon(collections.abc.Mapping):
    """A mapping whose keys never end (every one 'C')."""

    def __iter__(self):
        while True:
            yield "C"

    def __len__(self):
        return 1

    def __getitem__(self, key):
        return 1.0


class _BadFloat:
    def __float__(self):
        raise ArithmeticError("no float")


@pytest.mark.parametrize("comp, kind, message", [
    (None, TypeError, "fuel_composition must be a mapping of constituent to mass fraction (kg/kg), not NoneType"),
    ([("C", 1.0)], TypeError, "fuel_composition must be a mapping of constituent to mass fraction (kg/kg), not list"),
    ({"CH4": 1.0}, ValueError, "fuel_composition has an unknown constituent 'CH4'; known: C, H, O, N, S, ash, moisture"),
    ({"c": 1.0}, ValueError, "fuel_composition has an unknown constituent 'c'; known: C, H, O, N, S, ash, moisture"),
    ({"\ud800": 1.0}, ValueError,
     "fuel_composition has an unknown constituent '\\ud800'; known: C, H, O, N, S, ash, moisture"),
    ({"C\x00": 1.0}, ValueError,
     "fuel_composition has an unknown constituent 'C\\x00'; known: C, H, O, N, S, ash, moisture"),
    ({1: 1.0}, ValueError, "fuel_composition has an unknown constituent 1; known: C, H, O, N, S, ash, moisture"),
    ({"C": -0.1, "H": 1.1}, ValueError, "fuel_composition['C'] = -0.1 < 0"),
    ({"C": math.nan}, ValueError, "fuel_composition['C'] = nan is not a finite number"),
    ({"C": math.inf}, ValueError, "fuel_composition['C'] = inf is not a finite number"),
    ({"C": 0.5}, ValueError, "sum of fuel_composition = 0.5 differs from 1 by more than 0.01"),
    ({"C": 75.0, "H": 25.0}, ValueError, "sum of fuel_composition = 100.0 differs from 1 by more than 0.01"),
    ({"ash": 1.0}, ValueError,
     "fuel_composition needs no combustion air (stoichiometric oxygen = 0.0 mol/kg <= 0): not a fuel"),
    ({"C": "abc"}, ValueError, "fuel_composition['C']: could not convert string to float: 'abc'"),
    ({"C": _BadFloat()}, ArithmeticError, "no float"),
    (_RaisingIter(), RuntimeError, "iter broke"),
    (_EndlessCarbon(), ValueError, "fuel_composition lists 'C' twice"),
])
@pytest.mark.parametrize("fn", [
    lambda c: stoichiometric_air(c),
    lambda c: actual_air(c, 1.1),
    lambda c: flue_gas_composition(c, 1.1),
    lambda c: lhv_from_composition(c),
    lambda c: adiabatic_flame_temperature(c, 1.1),
])
def test_a_composition_that_is_no_fuel_is_refused(fn, comp, kind, message):
    with pytest.raises(kind) as err:
        fn(comp)
    assert str(err.value) == message


def test_numeric_text_in_a_composition_reads_as_float():
    assert stoichiometric_air({"C": "0.749", "H": "0.251"}) == stoichiometric_air(METHANE)


@pytest.mark.parametrize("alpha, kind, message", [
    ("1.1", TypeError, "excess_air_ratio must be a real number, not str"),
    (None, TypeError, "excess_air_ratio must be a real number, not NoneType"),
    (0.0, ValueError, "excess_air_ratio = 0.0 <= 0"),
    (-1.0, ValueError, "excess_air_ratio = -1.0 <= 0"),
    (math.nan, ValueError, "excess_air_ratio = nan is not a finite number"),
    (math.inf, ValueError, "excess_air_ratio = inf is not a finite number"),
    (1000.0, ValueError, "excess_air_ratio = 1000.0 > 100.0"),
    # methane: 0.25 of the stoichiometric oxygen turns its carbon into CO (plus the hydrogen's share)
    (0.2, ValueError, "excess_air_ratio = 0.2 < 0.2502: too little air to turn the fuel's carbon into CO "
                      "(soot would form)"),
])
@pytest.mark.parametrize("fn", [actual_air, flue_gas_composition, adiabatic_flame_temperature])
def test_an_excess_air_ratio_that_cannot_be_meant_is_refused(fn, alpha, kind, message):
    with pytest.raises(kind) as err:
        fn(METHANE, alpha)
    assert str(err.value) == message


@pytest.mark.parametrize("kwargs, message", [
    ({"T_air": -300.0}, "T_air = -300.0 outside -73.15 to 5726.85 °C (the heat-capacity data)"),
    ({"T_air": math.nan}, "T_air = nan outside -73.15 to 5726.85 °C (the heat-capacity data)"),
    ({"T_air": 5000.0}, "adiabatic flame temperature above 5726.85 °C, outside the heat-capacity data"),
    ({"fuel_hf_kj_per_kg": math.inf}, "fuel_hf_kj_per_kg = inf is not a finite number"),
    ({"fuel_hf_kj_per_kg": 1e9},
     "fuel_hf_kj_per_kg = 1000000000.0 outside -20000.0 to 20000.0 kJ/kg (no fuel's heat of formation)"),
])
def test_flame_temperature_refuses_air_and_heats_outside_its_data(kwargs, message):
    with pytest.raises(ValueError) as err:
        adiabatic_flame_temperature(METHANE, 1.0, **kwargs)
    assert str(err.value) == message


def test_a_fuel_that_releases_no_heat_is_refused():
    with pytest.raises(ValueError, match=r"^lower heating value = -2\.09\d* MJ/kg <= 0: the fuel releases no heat$"):
        lhv_from_composition({"C": 0.01, "moisture": 0.99})
    with pytest.raises(ValueError) as err:
        adiabatic_flame_temperature({"C": 0.01, "moisture": 0.99}, 1.0)
    assert str(err.value) == ("adiabatic flame temperature below -73.15 °C, outside the heat-capacity data: "
                              "the fuel releases too little heat")


def test_public_callables_show_their_signatures():
    for fn in (stoichiometric_air, actual_air, flue_gas_composition, lhv_from_composition,
               adiabatic_flame_temperature, cm._thermo):
        signature = fn.__doc__.splitlines()[0]
        assert signature.startswith(fn.__name__ + "(") and "object" not in signature
        assert " -> float" in signature or " -> dict[str, float]" in signature or " -> tuple" in signature
