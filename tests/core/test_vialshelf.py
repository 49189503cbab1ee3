"""Vial-to-shelf heat-transfer coefficient Kv(P) and its three parts."""

import math
import re

import numpy as np
import pytest

import velanor.core.vialshelf as vialshelf
from velanor.core.vialshelf import VialCaloricModel as V

SIGMA = 5.670374419e-08
K_B = 1.380649e-23
GASES = {  # diameter (m), conductivity at 0 °C (W/(m K))
    "N2": (3.64e-10, 0.024),
    "air": (3.7e-10, 0.0243),
    "Ar": (3.5e-10, 0.0163),
    "H2O": (2.65e-10, 0.016),
}
ATM = 101325.0


def reference_kv(P, contact_fraction=0.005, gap_distance=5e-4, gas="N2", emissivity_bottom=0.9,
                 emissivity_shelf=0.9, T_shelf=-20.0, T_vial_bottom=-25.0, k_glass=1.0, glass_thickness=0.001,
                 accommodation=0.9):
    """Kv written out independently from the physical formulas."""
    d, k_ref = GASES[gas]
    T = (T_shelf + T_vial_bottom) / 2 + 273.15
    mfp = K_B * T / (math.sqrt(2) * math.pi * d**2 * P)
    k_gas = k_ref * (T / 273.15) ** 0.8
    kg = k_gas / (gap_distance + 2 * mfp * (2 - accommodation) / accommodation)
    eps = 1 / (1 / emissivity_bottom + 1 / emissivity_shelf - 1)
    return contact_fraction * k_glass / glass_thickness + kg + 4 * eps * SIGMA * T**3


def test_module_surface():
    assert vialshelf.__all__ == ["VialCaloricModel"]
    assert (vialshelf._K_B, vialshelf._SIGMA, vialshelf._T_REF) == (K_B, SIGMA, 273.15)
    assert list(vialshelf._GAS_DIAMETER) == ["N2", "air", "Ar", "H2O"]
    assert vialshelf._GAS_DIAMETER == {g: v[0] for g, v in GASES.items()}
    assert vialshelf._K_GAS_REF == {g: v[1] for g, v in GASES.items()}
    # static: the same from the class and from an instance
    assert V().mean_free_path(1.0, 0.0) == V.mean_free_path(1.0, 0.0)


def test_parts_with_defaults():
    t_mean = -22.5
    assert V.contact_conductance(0.005) == 5.0
    assert V.radiation_conductance(0.9, 0.9, t_mean) == pytest.approx(2.92230, rel=1e-5)
    assert V.gas_thermal_conductivity(t_mean) == pytest.approx(0.0224050, rel=1e-5)
    assert V.gas_thermal_conductivity(0.0, "N2") == 0.024
    assert V.mean_free_path(1.0, 0.0, "N2") == pytest.approx(6.40644e-3, rel=1e-5)
    # both emissivities 1: a black-body exchange 4 sigma T^3
    assert V.radiation_conductance(1.0, 1.0, t_mean) == pytest.approx(4 * SIGMA * 250.65**3, rel=1e-14)
    assert V.radiation_conductance(1.0, 1.0, t_mean) == pytest.approx(3.57170, rel=1e-5)
    # the total is the sum of the public parts, all at the mean temperature
    total = V.vial_caloric_coefficient(13.0)
    parts = V.contact_conductance(0.005) + V.gas_conductance(13.0, 5e-4, t_mean) + V.radiation_conductance(
        0.9, 0.9, t_mean
    )
    assert total == pytest.approx(parts, rel=1e-15)


@pytest.mark.parametrize(
    "P, kwargs, expected",
    [
        (13.0, {}, 21.8783),
        (133.0, {}, 44.7697),
        (ATM, {}, 52.7195),
        (13.0, {"gas": "air"}, 22.3728),
        (13.0, {"gas": "Ar"}, 16.8965),
        (13.0, {"gas": "H2O"}, 13.6992),
        (13.0, {"contact_fraction": 0}, 16.8783),
        (13.0, {"contact_fraction": 1}, 21.8783 - 5.0 + 1000.0),
    ],
)
def test_kv_reference_values(P, kwargs, expected):
    assert V.vial_caloric_coefficient(P, **kwargs) == pytest.approx(expected, abs=1e-4)


@pytest.mark.parametrize("gas", list(GASES))
@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"contact_fraction": 0.02, "gap_distance": 2e-4, "accommodation": 0.5},
        {"emissivity_bottom": 0.3, "emissivity_shelf": 1.0, "T_shelf": 10, "T_vial_bottom": -40},
        {"k_glass": 1.2, "glass_thickness": 0.0015, "accommodation": 1.0},
    ],
)
def test_kv_matches_the_physical_formulas(gas, kwargs):
    for P in (0.5, 13.0, 133.0, 2000.0, ATM):
        assert V.vial_caloric_coefficient(P, gas=gas, **kwargs) == pytest.approx(
            reference_kv(P, gas=gas, **kwargs), rel=1e-13
        )


def test_kv_rises_with_pressure_between_its_limits():
    P = np.logspace(-4, 7, 200)
    kv = V.kv_vs_pressure(P)
    assert np.all(np.diff(kv) > 0)
    contact_radiation = 5.0 + V.radiation_conductance(0.9, 0.9, -22.5)
    assert contact_radiation == pytest.approx(7.9223, abs=1e-4)
    # free-molecular limit: the gas part vanishes with the pressure
    assert V.vial_caloric_coefficient(1e-6) == pytest.approx(contact_radiation, rel=1e-6)
    assert np.all(kv > contact_radiation)
    # continuum limit: the gas conducts across the bare gap
    continuum = contact_radiation + V.gas_thermal_conductivity(-22.5) / 5e-4
    assert continuum == pytest.approx(52.7322, abs=1e-4)
    assert np.all(kv < continuum)
    assert V.vial_caloric_coefficient(1e12) == pytest.approx(continuum, rel=1e-9)


def test_gas_conductance_limits_and_accommodation():
    k = V.gas_thermal_conductivity(-10.0, "Ar")
    assert V.gas_conductance(1e12, 1e-4, -10.0, "Ar") == pytest.approx(k / 1e-4, rel=1e-8)
    # a perfect accommodation conducts better than a poor one at low pressure
    assert V.gas_conductance(5.0, 1e-4, -10.0, "Ar", 1.0) > V.gas_conductance(5.0, 1e-4, -10.0, "Ar", 0.3)


# ---------------------------------------------------------------- checks

@pytest.mark.parametrize(
    "P, kwargs, message",
    [
        (0, {}, "Chamber pressure must be > 0 Pa; got 0.0 Pa."),
        (-5e-05, {}, "Chamber pressure must be > 0 Pa; got -5e-05 Pa."),
        (0.0, {"emissivity_bottom": 0.0, "gas": "He"}, "Chamber pressure must be > 0 Pa; got 0.0 Pa."),
        (13, {"gap_distance": 0, "contact_fraction": 2}, "Gap distance must be > 0 m; got 0.0 m."),
        (13, {"gap_distance": -1e16}, "Gap distance must be > 0 m; got -1e+16 m."),
        (13, {"contact_fraction": 1.0000001, "accommodation": 0}, "Contact fraction must be in [0, 1]; got 1.0000001."),
        (13, {"contact_fraction": -0.1}, "Contact fraction must be in [0, 1]; got -0.1."),
        (13, {"contact_fraction": math.nan}, "Contact fraction must be in [0, 1]; got nan."),
        (13, {"accommodation": 0, "gas": "He"}, "Accommodation coefficient must be in (0, 1]; got 0.0."),
        (13, {"accommodation": 1.5}, "Accommodation coefficient must be in (0, 1]; got 1.5."),
        (13, {"accommodation": math.nan}, "Accommodation coefficient must be in (0, 1]; got nan."),
        (13, {"gas": "He", "emissivity_bottom": 0}, "Unknown gas 'He'. Supported: ['Ar', 'H2O', 'N2', 'air']."),
        (13, {"gas": "n2"}, "Unknown gas 'n2'. Supported: ['Ar', 'H2O', 'N2', 'air']."),
        (13, {"gas": 2}, "Unknown gas '2'. Supported: ['Ar', 'H2O', 'N2', 'air']."),
        # text is compared and shown as Python does: past a NUL, with a lone surrogate
        (13, {"gas": "N2\0"}, "Unknown gas 'N2\0'. Supported: ['Ar', 'H2O', 'N2', 'air']."),
        (13, {"gas": "\ud800"}, "Unknown gas '\ud800'. Supported: ['Ar', 'H2O', 'N2', 'air']."),
        # the glass after the five checks above, before any part is computed
        (13, {"k_glass": 0, "gas": "He"}, "Unknown gas 'He'. Supported: ['Ar', 'H2O', 'N2', 'air']."),
        (13, {"k_glass": 0, "emissivity_bottom": 0}, "Glass conductivity must be finite and > 0 W/(m·K); got 0.0 W/(m·K)."),
        (13, {"k_glass": -10}, "Glass conductivity must be finite and > 0 W/(m·K); got -10.0 W/(m·K)."),
        (13, {"k_glass": math.nan}, "Glass conductivity must be finite and > 0 W/(m·K); got nan W/(m·K)."),
        (13, {"k_glass": math.inf}, "Glass conductivity must be finite and > 0 W/(m·K); got inf W/(m·K)."),
        (13, {"k_glass": -1, "glass_thickness": -1},
         "Glass conductivity must be finite and > 0 W/(m·K); got -1.0 W/(m·K)."),
        (13, {"glass_thickness": -1, "emissivity_bottom": 0}, "Glass thickness must be finite and > 0 m; got -1.0 m."),
        (13, {"glass_thickness": -math.inf}, "Glass thickness must be finite and > 0 m; got -inf m."),
        (13, {"glass_thickness": math.nan}, "Glass thickness must be finite and > 0 m; got nan m."),
        (13, {"emissivity_bottom": 0, "emissivity_shelf": 2}, "Bottom emissivity must be in (0, 1]; got 0.0."),
        (13, {"emissivity_bottom": math.nan}, "Bottom emissivity must be in (0, 1]; got nan."),
        (13, {"emissivity_shelf": 1.01}, "Shelf emissivity must be in (0, 1]; got 1.01."),
        (13, {"emissivity_shelf": -0.0}, "Shelf emissivity must be in (0, 1]; got -0.0."),
    ],
)
def test_total_checks_in_order(P, kwargs, message):
    with pytest.raises(ValueError) as e:
        V.vial_caloric_coefficient(P, **kwargs)
    assert type(e.value) is ValueError and str(e.value) == message


def test_nan_pressure_and_gap_pass_the_checks():
    assert math.isnan(V.vial_caloric_coefficient(math.nan))
    assert math.isnan(V.vial_caloric_coefficient(13.0, gap_distance=math.nan))
    # temperatures are not checked; below absolute zero the gas conductivity
    # has no real value and comes out NaN
    assert V.vial_caloric_coefficient(13.0, T_shelf=500.0, T_vial_bottom=300.0) > 0
    assert math.isnan(V.gas_thermal_conductivity(-300.0))
    assert math.isnan(V.vial_caloric_coefficient(13.0, T_shelf=-300.0, T_vial_bottom=-300.0))


@pytest.mark.parametrize(
    "call, message",
    [
        # the parts refuse what the total refuses, in the total's words; the gas
        # lookup comes first (a missing key, see below)
        (lambda: V.mean_free_path(-1, 0.0), "Pressure must be > 0 Pa; got -1.0 Pa."),
        (lambda: V.mean_free_path(-math.inf, 0.0), "Pressure must be > 0 Pa; got -inf Pa."),
        (lambda: V.gas_conductance(-10, 5e-4, -22.5), "Pressure must be > 0 Pa; got -10.0 Pa."),
        (lambda: V.gas_conductance(-10, 0, -22.5, "N2", 0), "Pressure must be > 0 Pa; got -10.0 Pa."),
        (lambda: V.gas_conductance(13.0, 0, -22.5), "Gap distance must be > 0 m; got 0.0 m."),
        (lambda: V.gas_conductance(13.0, -1, -22.5, "N2", 5), "Gap distance must be > 0 m; got -1.0 m."),
        (lambda: V.gas_conductance(13.0, 5e-4, -22.5, "N2", -1), "Accommodation coefficient must be in (0, 1]; got -1.0."),
        (lambda: V.gas_conductance(13.0, 5e-4, -22.5, "N2", 1e12),
         "Accommodation coefficient must be in (0, 1]; got 1000000000000.0."),
        (lambda: V.gas_conductance(13.0, 5e-4, -22.5, "N2", math.nan),
         "Accommodation coefficient must be in (0, 1]; got nan."),
        (lambda: V.contact_conductance(-1, k_glass=-1), "Contact fraction must be in [0, 1]; got -1.0."),
        (lambda: V.contact_conductance(2**32 + 12), "Contact fraction must be in [0, 1]; got 4294967308.0."),
        (lambda: V.contact_conductance(math.inf), "Contact fraction must be in [0, 1]; got inf."),
        (lambda: V.contact_conductance(0.005, k_glass=0),
         "Glass conductivity must be finite and > 0 W/(m·K); got 0.0 W/(m·K)."),
        (lambda: V.contact_conductance(0.005, -1, -1), "Glass conductivity must be finite and > 0 W/(m·K); got -1.0 W/(m·K)."),
        (lambda: V.contact_conductance(0.005, glass_thickness=-10), "Glass thickness must be finite and > 0 m; got -10.0 m."),
        (lambda: V.contact_conductance(0.005, glass_thickness=math.inf), "Glass thickness must be finite and > 0 m; got inf m."),
    ],
)
def test_part_checks(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert type(e.value) is ValueError and str(e.value) == message


def test_parts_accept_their_whole_ranges():
    assert V.contact_conductance(0.0) == 0.0 and V.contact_conductance(1.0) == 1000.0
    assert V.gas_conductance(13.0, 5e-4, -22.5, "N2", 1.0) > 0
    # a NaN pressure or gap gives NaN, as in the total
    assert math.isnan(V.mean_free_path(math.nan, 0.0))
    assert math.isnan(V.gas_conductance(13.0, math.nan, -22.5))


def test_unguarded_zero_divisors():
    # the glass thickness is not checked: the contact part divides by it,
    # before the radiation part looks at the emissivities
    for call in (
        lambda: V.contact_conductance(0.1, 1.0, 0.0),
        lambda: V.vial_caloric_coefficient(13.0, glass_thickness=0, emissivity_bottom=0),
        lambda: V.mean_free_path(0.0, -20.0),
        lambda: V.gas_conductance(13.0, 5e-4, -20.0, "N2", 0.0),
        lambda: V.gas_conductance(0.0, 5e-4, -20.0, "N2", 0.0),
    ):
        with pytest.raises(ZeroDivisionError, match="float division"):
            call()


@pytest.mark.parametrize(
    "call",
    [
        lambda gas: V.gas_thermal_conductivity(0.0, gas),
        lambda gas: V.mean_free_path(0.0, 0.0, gas),  # the lookup comes before the division
        lambda gas: V.gas_conductance(13.0, 5e-4, 0.0, gas, 0.0),
    ],
)
@pytest.mark.parametrize("gas", ["He", "n2", "AIR", "N2\0", "\ud800"])
def test_unknown_gas_in_a_part_is_a_missing_key(call, gas):
    with pytest.raises(KeyError) as e:
        call(gas)
    assert e.value.args == (gas,)


def test_radiation_checks_bottom_first():
    with pytest.raises(ValueError, match=re.escape("Bottom emissivity must be in (0, 1]; got 1.5.")):
        V.radiation_conductance(1.5, 0.0, 20.0)
    with pytest.raises(ValueError, match=re.escape("Shelf emissivity must be in (0, 1]; got 0.0.")):
        V.radiation_conductance(1.0, 0, 20.0)


@pytest.mark.parametrize(
    "call",
    [
        lambda: V.vial_caloric_coefficient("13"),
        lambda: V.vial_caloric_coefficient(13.0, gap_distance="5e-4"),
        lambda: V.contact_conductance(None),
        lambda: V.mean_free_path(1.0, [0.0]),
    ],
)
def test_numbers_must_be_real(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- pressure series

def test_kv_vs_pressure_values_and_forms():
    expected = [V.vial_caloric_coefficient(p, gas="Ar") for p in (13, 133)]
    out = V.kv_vs_pressure([13, 133], gas="Ar")
    assert out.dtype == np.float64 and out.shape == (2,)
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_allclose(out, [16.8965, 32.5902], atol=1e-4)
    # any iterable, in order
    for P in ((13, 133), np.array([13.0, 133.0]), np.array([13, 133], dtype=np.int32), iter([13, 133])):
        np.testing.assert_array_equal(V.kv_vs_pressure(P, gas="Ar"), expected)
    np.testing.assert_array_equal(V.kv_vs_pressure(P_list=[133, 13], gas="Ar"), expected[::-1])
    one = V.kv_vs_pressure([13.0])
    assert one.shape == (1,) and one[0] == V.vial_caloric_coefficient(13.0)
    # every keyword reaches every evaluation
    kw = dict(contact_fraction=0.01, gap_distance=3e-4, emissivity_bottom=0.8, emissivity_shelf=0.7, T_shelf=0,
              T_vial_bottom=-10, k_glass=1.1, glass_thickness=0.0012, accommodation=0.8, gas="air")
    np.testing.assert_array_equal(V.kv_vs_pressure([5, 50], **kw),
                                  [V.vial_caloric_coefficient(5, **kw), V.vial_caloric_coefficient(50, **kw)])


def test_kv_vs_pressure_empty():
    for P in ([], (), np.array([])):
        out = V.kv_vs_pressure(P, nonsense=1, P_chamber=3)  # nothing evaluated, nothing examined
        assert out.dtype == np.float64 and out.shape == (0,)


KV_ACCEPTED = ("; accepted: P_chamber, contact_fraction, gap_distance, gas, emissivity_bottom, emissivity_shelf, "
               "T_shelf, T_vial_bottom, k_glass, glass_thickness, accommodation")


@pytest.mark.parametrize(
    "P, kwargs, kind, message",
    [
        ([13, 0, -1], {}, ValueError, "Chamber pressure must be > 0 Pa; got 0.0 Pa."),
        ([13, 133], {"gas": "He"}, ValueError, "Unknown gas 'He'. Supported: ['Ar', 'H2O', 'N2', 'air']."),
        ([13], {"glass_thickness": 0}, ZeroDivisionError,
         "float division by zero: glass_thickness = 0.0 m, the divisor of the contact conductance f·k_glass/glass_thickness"),
        ([13], {"P_chamber": 13},
         TypeError, "VialCaloricModel.vial_caloric_coefficient() got multiple values for argument 'P_chamber'"),
        ([13], {"pressure": 13},
         TypeError, "VialCaloricModel.vial_caloric_coefficient() got an unexpected keyword argument 'pressure'" + KV_ACCEPTED),
        ([13], {"gas\0": "N2"},
         TypeError, "VialCaloricModel.vial_caloric_coefficient() got an unexpected keyword argument 'gas\0'" + KV_ACCEPTED),
        ([13], {"\ud800": 1},
         TypeError, "VialCaloricModel.vial_caloric_coefficient() got an unexpected keyword argument '\ud800'" + KV_ACCEPTED),
        # a failing evaluation is reported before a later value that does not convert
        ([-1, "x"], {}, ValueError, "Chamber pressure must be > 0 Pa; got -1.0 Pa."),
    ],
)
def test_kv_vs_pressure_failures(P, kwargs, kind, message):
    with pytest.raises(kind) as e:
        V.kv_vs_pressure(P, **kwargs)
    assert str(e.value) == message


def test_kv_vs_pressure_rejects_text_values():
    with pytest.raises(TypeError):
        V.kv_vs_pressure([13, "133"])
    with pytest.raises(TypeError):
        V.kv_vs_pressure(13.0)
    with pytest.raises(TypeError):  # rows are not pressures
        V.kv_vs_pressure(np.full((2, 2), 13.0))
