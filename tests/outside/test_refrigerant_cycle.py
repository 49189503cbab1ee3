"""Vapour-compression cycle, refrigerant limits and GWP (velanor.core.refrigerant_cycle)."""

import math
import pickle

import pytest

from velanor.core import refrigerant_cycle as rc
from velanor.core.refrigerant_cycle import CycleResult, RefrigerantError, VaporCompressionCycle, gwp_check
from velanor.data.thermal_data_loader import load_thermal_table

# Saturation pressure (kPa) and latent heat (kJ/kg) of the reference equations of state (NIST REFPROP /
# ASHRAE Handbook - Fundamentals ch. 30 tables; R410A at its bubble point).  Peng-Robinson reproduces
# saturation pressures of these fluids within about 1 % and latent heats within about 5 %.
SATURATION = [
    ("R134a", -10.0, 200.6, None), ("R134a", 0.0, 293.0, 198.6), ("R134a", 40.0, 1016.6, 163.0),
    ("R32", 0.0, 813.1, 315.3), ("R32", 40.0, 2478.0, None),
    ("R410A", 0.0, 798.7, 221.0), ("R410A", 40.0, 2420.0, None),
    ("R290", 0.0, 474.5, 374.6), ("R290", 40.0, 1369.0, None),
    ("R600a", 0.0, 156.9, None), ("R600a", 40.0, 531.0, None),
    ("R717", 0.0, 429.4, 1262.0), ("R717", 40.0, 1555.0, None),
    ("R744", -20.0, 1969.7, None), ("R744", 0.0, 3485.0, 230.9),
]


@pytest.mark.parametrize("fluid, t, p_kpa, latent", SATURATION)
def test_saturation_against_the_reference_equations(fluid, t, p_kpa, latent):
    p, h_liquid, h_vapour = VaporCompressionCycle(fluid)._saturation(t)
    assert p == pytest.approx(p_kpa, rel=0.015)
    if latent is not None:
        assert h_vapour - h_liquid == pytest.approx(latent, rel=0.05)
    if t == 0.0:
        assert h_liquid == pytest.approx(200.0, abs=1e-9)  # IIR reference


IDEAL = dict(eta_isentropic=1.0, built_in_volume_ratio=None, drive_efficiency=1.0, fixed_loss_ratio=0.0)


def test_a_textbook_cycle():
    # R134a ideal cycle between 0.14 and 0.8 MPa (saturation -18.77 and 31.31 °C): COP 3.97 for cooling and
    # 4.97 for heating (Cengel and Boles, Thermodynamics, Example 11-1, from the R134a tables).
    r = VaporCompressionCycle("R134a").solve(T_evap=-18.77, T_cond=31.31, **IDEAL)
    assert r.P_evap_kpa == pytest.approx(140.0, rel=0.015) and r.P_cond_kpa == pytest.approx(800.0, rel=0.015)
    assert r.cop == pytest.approx(3.97, rel=0.02)
    assert r.cop_heating == pytest.approx(r.cop + 1.0, rel=1e-12)


@pytest.mark.parametrize("fluid", ["R32", "R410A", "R134a", "R290", "R600a", "R717"])
@pytest.mark.parametrize("t_evap, t_cond", [(-25.0, 45.0), (-5.0, 35.0), (7.0, 50.0)])
def test_cycles_obey_the_first_and_second_laws(fluid, t_evap, t_cond):
    c = VaporCompressionCycle(fluid)
    r = c.solve(T_evap=t_evap, T_cond=t_cond, superheat=5.0, subcooling=3.0, eta_isentropic=0.7, Q_evap=8.0)
    assert isinstance(r, CycleResult) and r.refrigerant == fluid
    assert r.cooling_capacity_kw == 8.0
    assert r.heating_capacity_kw == pytest.approx(r.cooling_capacity_kw + r.compressor_power_kw, rel=1e-12)
    assert r.cop == pytest.approx(r.cooling_capacity_kw / r.compressor_power_kw, rel=1e-12)
    carnot = (t_evap + 273.15) / (t_cond - t_evap)
    assert 0.2 * carnot < r.cop < carnot
    assert r.T_discharge > t_cond and r.P_cond_kpa > r.P_evap_kpa
    # a better compressor and more subcooling each raise the COP; the duty only scales the flow
    assert c.solve(T_evap=t_evap, T_cond=t_cond, superheat=5.0, subcooling=3.0, eta_isentropic=0.9).cop > r.cop
    assert c.solve(T_evap=t_evap, T_cond=t_cond, superheat=5.0, subcooling=8.0, eta_isentropic=0.7).cop > r.cop
    one = c.solve(T_evap=t_evap, T_cond=t_cond, superheat=5.0, subcooling=3.0, eta_isentropic=0.7)
    assert one.cop == pytest.approx(r.cop, rel=1e-12) and r.mass_flow_kg_s == pytest.approx(8 * one.mass_flow_kg_s,
                                                                                             rel=1e-12)


@pytest.mark.parametrize("fluid", ["R32", "R410A", "R290"])
@pytest.mark.parametrize("t_out", [-25.0, -20.0, -15.0, -10.0, -5.0, 0.0, 5.0, 10.0, 15.0, 20.0])
def test_the_default_compressor_follows_air_source_field_data(air_source_cop, fluid, t_out):
    # evaporating 8 K below the outdoor air, condensing 5 K above a 35 °C flow, the compressor of a
    # small unit (isentropic efficiency 0.7 and the default losses)
    r = VaporCompressionCycle(fluid).solve(T_evap=t_out - 8.0, T_cond=40.0, superheat=5.0, subcooling=5.0,
                                           eta_isentropic=0.7)
    assert r.heating_capacity_kw / r.compressor_power_kw == pytest.approx(air_source_cop(t_out), rel=0.10)


@pytest.mark.parametrize("fluid, t_evap, t_cond, v_i", [
    ("R32", -30.0, 40.0, 2.2), ("R32", 10.0, 35.0, 2.2), ("R32", -5.0, 45.0, 3.5), ("R290", -20.0, 50.0, 1.8),
    ("R134a", 0.0, 30.0, 4.0),
])
def test_a_built_in_volume_ratio_loses_by_under_and_over_compression(fluid, t_evap, t_cond, v_i):
    c = VaporCompressionCycle(fluid)
    kw = dict(T_evap=t_evap, T_cond=t_cond, superheat=5.0, subcooling=2.0)
    ideal = c.solve(**kw, **IDEAL)
    fixed = c.solve(**kw, **{**IDEAL, "built_in_volume_ratio": v_i})
    # isentropic compression to the built-in pressure ratio v_i^k, then discharge at constant volume
    # (Winandy et al., Appl. Therm. Eng. 22 (2002) 107), k from the isentropic end state of the ideal cycle
    pr = ideal.P_cond_kpa / ideal.P_evap_kpa
    m = math.log((ideal.T_discharge + 273.15) / (t_evap + 5.0 + 273.15)) / math.log(pr)
    pr_i = v_i ** (1.0 / (1.0 - m))
    eta_vi = ((pr ** m - 1) / m) / ((pr_i ** m - 1) / m + (pr - pr_i) / v_i)
    assert ideal.compressor_power_kw / fixed.compressor_power_kw == pytest.approx(eta_vi, rel=1e-9)
    assert eta_vi < 1.0
    # at the built-in pressure ratio itself nothing is lost
    assert ideal.compressor_power_kw == pytest.approx(
        c.solve(**kw, **{**IDEAL, "built_in_volume_ratio": pr ** (1.0 - m)}).compressor_power_kw, rel=1e-12)


def test_drive_and_fixed_losses_add_to_the_electric_input():
    c = VaporCompressionCycle("R32")
    kw = dict(T_evap=-7.0, T_cond=45.0, superheat=5.0, subcooling=3.0, Q_evap=6.0)
    shaft = c.solve(**kw, **{**IDEAL, "eta_isentropic": 0.7, "built_in_volume_ratio": 2.5})
    real = c.solve(**kw, eta_isentropic=0.7, built_in_volume_ratio=2.5, drive_efficiency=0.85,
                   fixed_loss_ratio=0.05)
    assert real.compressor_power_kw == pytest.approx(shaft.compressor_power_kw / 0.85 + 0.05 * 6.0, rel=1e-12)
    # the whole input reaches the refrigerant (a hermetic compressor): hotter discharge, heating = cooling + power
    assert real.heating_capacity_kw == pytest.approx(6.0 + real.compressor_power_kw, rel=1e-12)
    assert real.T_discharge > shaft.T_discharge
    # the defaults are those of the signature
    assert c.solve(**kw, eta_isentropic=0.7) == c.solve(**kw, eta_isentropic=0.7, built_in_volume_ratio=2.2,
                                                        drive_efficiency=0.9, fixed_loss_ratio=0.04)


def test_a_carbon_dioxide_cycle_below_its_critical_point():
    r = VaporCompressionCycle("R744").solve(T_evap=-30.0, T_cond=20.0, eta_isentropic=0.75)
    assert r.P_cond_kpa == pytest.approx(5729.0, rel=0.015)  # saturation at 20 °C
    assert 0.0 < r.cop < 243.15 / 50.0


@pytest.mark.parametrize("kw, kind, text", [
    ({"T_evap": -75.0}, RefrigerantError, "T_evap = -75.0 °C < -70.0 °C, the lowest evaporating temperature of R32"),
    ({"T_cond": 76.0}, RefrigerantError, "T_cond = 76.0 °C > 75.11 °C: R32 condenses only up to 3 K below its "
                                         "critical temperature 78.11 °C"),
    ({"T_evap": 45.0}, RefrigerantError, "T_evap = 45.0 °C >= T_cond = 45.0 °C: the cycle pumps no heat"),
    ({"subcooling": 51.0}, ValueError, "subcooling = 51.0 K > T_cond - T_evap = 50.0 K"),
    ({"superheat": -1.0}, ValueError, "superheat = -1.0 < 0"),
    ({"superheat": 60.0}, ValueError, "superheat = 60.0 > 50.0 K"),
    ({"subcooling": -0.5}, ValueError, "subcooling = -0.5 < 0"),
    ({"eta_isentropic": 0.0}, ValueError, "eta_isentropic = 0.0 outside (0, 1]"),
    ({"eta_isentropic": 1.2}, ValueError, "eta_isentropic = 1.2 outside (0, 1]"),
    ({"Q_evap": 0.0}, ValueError, "Q_evap = 0.0 <= 0"),
    ({"Q_evap": 1e30}, ValueError, "Q_evap = 1e+30 > 10000000.0 kW"),
    ({"built_in_volume_ratio": 1.0}, ValueError, "built_in_volume_ratio = 1.0 outside (1, 10.0]"),
    ({"built_in_volume_ratio": 12}, ValueError, "built_in_volume_ratio = 12.0 outside (1, 10.0]"),
    ({"drive_efficiency": 0.0}, ValueError, "drive_efficiency = 0.0 outside (0, 1]"),
    ({"drive_efficiency": 1.05}, ValueError, "drive_efficiency = 1.05 outside (0, 1]"),
    ({"fixed_loss_ratio": -0.01}, ValueError, "fixed_loss_ratio = -0.01 outside [0, 1)"),
    ({"fixed_loss_ratio": 1.0}, ValueError, "fixed_loss_ratio = 1.0 outside [0, 1)"),
    ({"drive_efficiency": None}, TypeError, "drive_efficiency must be a real number, not NoneType"),
    ({"T_cond": math.nan}, ValueError, "T_cond = nan is not a finite number"),
    ({"Q_evap": math.inf}, ValueError, "Q_evap = inf is not a finite number"),
    ({"T_evap": "5"}, TypeError, "T_evap must be a real number, not str"),
])
def test_limits_and_bad_arguments(kw, kind, text):
    args = {"T_evap": -5.0, "T_cond": 45.0, **kw}
    with pytest.raises(kind) as err:
        VaporCompressionCycle("R32").solve(**args)
    assert str(err.value) == text
    assert (kind is RefrigerantError) == isinstance(err.value, RefrigerantError)


def test_refrigerant_names():
    assert rc.REFRIGERANTS == tuple(r["refrigerant"] for r in load_thermal_table("refrigerant_properties"))
    assert issubclass(RefrigerantError, ValueError)
    with pytest.raises(RefrigerantError) as err:
        VaporCompressionCycle("R12")
    assert str(err.value) == "unknown refrigerant 'R12'; known: R32, R410A, R134a, R290, R600a, R717, R744"
    with pytest.raises(TypeError, match="^refrigerant must be a str, not NoneType$"):
        VaporCompressionCycle(None)
    c = VaporCompressionCycle("R290")
    assert pickle.loads(pickle.dumps(c)).solve(T_evap=0.0, T_cond=40.0) == c.solve(T_evap=0.0, T_cond=40.0)
    with pytest.raises(TypeError):
        c.solve(0.0, 40.0)  # keywords only


@pytest.mark.parametrize("name, gwp, safety, ok", [
    ("R32", 675.0, "A2L", True), ("R410A", 2088.0, "A1", False), ("R134a", 1430.0, "A1", False),
    ("R290", 3.0, "A3", True), ("R717", 0.0, "B2L", True), ("R744", 1.0, "A1", True),
])
def test_gwp_check(name, gwp, safety, ok):
    assert gwp_check(name) == {"refrigerant": name, "gwp": gwp,
                               "gwp_basis": "IPCC AR4, 100 years, as listed by Regulation (EU) No 517/2014",
                               "safety_class": safety, "eu_split_limit_gwp": 750.0, "eu_split_ok": ok}


def test_gwp_check_of_unknown_names():
    assert gwp_check("R12") is None and gwp_check("") is None
    with pytest.raises(TypeError, match="^refrigerant must be a str, not float$"):
        gwp_check(32.0)
