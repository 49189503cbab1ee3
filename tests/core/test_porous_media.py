"""Effective vapour permeability of a dried layer: Knudsen and molecular limits and the transition between them."""

import math
import re

import pytest

from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.core.porous_media import PorousMediaTransport

K_eff = PorousMediaTransport.effective_vapor_permeability
R, M = 8.314462618, 0.018015


def test_knudsen_limit_at_low_pressure():
    # Free-molecular flow in a 1 um pore: D_K = (2/3) r sqrt(8RT/(pi M)), scaled by eps/tau.
    r, eps, tau, T = 1e-6, 0.8, 1.5, -30.0
    D_K = 2.0 / 3.0 * r * math.sqrt(8 * R * (T + 273.15) / (math.pi * M))
    assert K_eff(r, eps, tau, T, 1e-6, 0.0) == pytest.approx(eps / tau * D_K, rel=1e-6)


def test_molecular_limit_is_the_diffusivity_of_water_vapour_in_air():
    # Wide pores at one atmosphere mean pressure: the binary diffusivity of
    # water vapour in air, 0.260 cm^2/s at 298.2 K (Cussler, Diffusion, table 5.1-1).
    D = K_eff(1.0, 0.5, 1.0, 25.05, 2 * 101325.0, 0.0) / 0.5
    assert D == pytest.approx(2.60e-5, rel=0.03)
    # and inversely proportional to the mean pressure (P + p_w) / 2
    assert K_eff(1.0, 0.5, 1.0, 25.0, 1000.0, 0.0) == pytest.approx(
        2 * K_eff(1.0, 0.5, 1.0, 25.0, 1000.0, 1000.0), rel=1e-3)


def test_transition_regime_lies_below_both_limits():
    r, eps, tau, T, P = 2e-5, 0.85, 2.0, -30.0, 10.0
    p_w = PhaseEquilibrium.ice_saturation_pressure(T)
    k = K_eff(r, eps, tau, T, P, p_w)
    knudsen_only = K_eff(r, eps, tau, T, 1e-9, 0.0)
    molecular_only = K_eff(1e3, eps, tau, T, P, p_w)
    assert 0.0 < k < min(knudsen_only, molecular_only)
    # series resistances: 1/k = 1/k_knudsen + 1/k_molecular
    assert 1.0 / k == pytest.approx(1.0 / knudsen_only + 1.0 / molecular_only, rel=1e-6)


def test_permeability_grows_with_pore_radius_and_falls_with_pressure():
    p_w = PhaseEquilibrium.ice_saturation_pressure(-25.0)
    by_radius = [K_eff(r, 0.85, 2.0, -25.0, 10.0, p_w) for r in (5e-6, 1e-5, 2e-5, 5e-5)]
    by_pressure = [K_eff(2e-5, 0.85, 2.0, -25.0, P, p_w) for P in (1.0, 10.0, 30.0, 100.0)]
    assert by_radius == sorted(by_radius) and len(set(by_radius)) == 4
    assert by_pressure == sorted(by_pressure, reverse=True) and len(set(by_pressure)) == 4


@pytest.mark.parametrize(
    "args, msg",
    [
        ((0.0, 0.85, 2.0, -30.0, 10.0, 38.0), "Pore radius must be > 0 m; got 0.0 m."),
        ((2e-5, 1.0, 2.0, -30.0, 10.0, 38.0), "Porosity must be in (0, 1); got 1.0."),
        ((2e-5, 0.0, 2.0, -30.0, 10.0, 38.0), "Porosity must be in (0, 1); got 0.0."),
        ((2e-5, 0.85, 0.5, -30.0, 10.0, 38.0), "Tortuosity must be >= 1; got 0.5."),
        ((2e-5, 0.85, math.inf, -30.0, 10.0, 38.0), "Tortuosity must be finite (no vapour passes an infinite one); got inf."),
        ((2e-5, 0.85, 2.0, -273.15, 10.0, 38.0), "Temperature T must be > -273.15 °C (absolute zero); got -273.15 °C."),
        ((2e-5, 0.85, 2.0, -30.0, 0.0, 38.0), "Pressure P must be finite and > 0 Pa; got 0.0 Pa."),
        ((2e-5, 0.85, 2.0, -30.0, math.inf, 38.0), "Pressure P must be finite and > 0 Pa; got inf Pa."),
        ((2e-5, 0.85, 2.0, -30.0, 10.0, -1.0), "Water-vapour pressure p_w must be finite and >= 0 Pa; got -1.0 Pa."),
        ((2e-5, 0.85, 2.0, -30.0, 10.0, math.inf), "Water-vapour pressure p_w must be finite and >= 0 Pa; got inf Pa."),
        ((math.nan, 0.85, 2.0, -30.0, 10.0, 38.0), "Pore radius must be > 0 m; got nan m."),
    ],
)
def test_invalid_arguments_are_refused(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        K_eff(*args)
