"""Seasonal ratings (velanor.core.seasonal_performance) and the part-load model (velanor.core.hvac_system)."""

import math
import types

import numpy as np
import pytest

from velanor.core.hvac_system import HVACSystemModel
from velanor.core.seasonal_performance import ScopResult, SeasonalPerformance as SP
from velanor.core.weather_data import Bin

# EN 14825:2018 reference heating season "average" (Tdesignh = -10 °C): bin temperatures Tj (°C) and hours hj.
AVERAGE = list(zip(range(-10, 16), [1, 25, 23, 24, 27, 68, 91, 89, 165, 173, 240, 280, 320, 357, 356, 303, 330, 326,
                                    348, 335, 315, 215, 169, 151, 105, 74]))
# Declared COPs of a 35 °C air-to-water unit at the standard's rating points A (-7), B (+2), C (+7), D (+12 °C).
DECLARED = [(-7.0, 2.8), (2.0, 3.5), (7.0, 4.4), (12.0, 5.2)]


def declared_cop(t):
    """Linear between the rating points, extended along the end segments beyond them."""
    xs, ys = zip(*DECLARED)
    k = min(max(np.searchsorted(xs, t) - 1, 0), len(xs) - 2)
    return ys[k] + (ys[k + 1] - ys[k]) * (t - xs[k]) / (xs[k + 1] - xs[k])


def average_season_bins():
    return [Bin(float(t), float(h), (16.0 - t) / 26.0, declared_cop(t)) for t, h in AVERAGE]


def test_scop_of_the_average_season_by_the_en14825_bin_method():
    p_design = 8.0  # kW
    res = SP.scop(average_season_bins(), design_capacity_kw=p_design)
    # the standard's method: heating demand; a unit of the design capacity that modulates down to 30 %
    # of it, cycling (Cdh = 0.9) only below; active-mode SCOP
    q = e = 0.0
    for t, h in AVERAGE:
        pl = (16.0 - t) / 26.0
        cr = pl / 0.3
        cop_bin = declared_cop(t) * (cr / (0.9 * cr + 0.1) if cr < 1.0 else 1.0)
        q += h * p_design * pl
        e += h * p_design * pl / cop_bin
    assert res.heating_demand_kwh == pytest.approx(q, rel=1e-14)
    assert res.heating_demand_kwh / p_design == pytest.approx(2066.0, abs=0.5)  # the standard's H_HE
    assert res.scop_on == pytest.approx(q / e, rel=1e-14)
    off = 179 * 0.015 + 0 * 0.010 + 3672 * 0.0 + 3672 * 0.010  # kWh of the off modes at the default powers
    assert res.scop_h == pytest.approx(q / (q / res.scop_on + off), rel=1e-14)
    assert res.eta_s_pct == pytest.approx(res.scop_h / 2.5 * 100 - 3, rel=1e-14)
    assert 125.0 <= res.eta_s_pct < 150.0 and res.eu_energy_label == "A++"
    assert (res.seer_on, res.scop_c, res.cooling_demand_kwh) == (None, None, 0.0)


def test_a_single_speed_unit_cycles_at_every_part_load_and_part_load_cops_are_not_degraded_again():
    bins = average_season_bins()
    w = [h * (16 - t) / 26 for t, h in AVERAGE]
    single = SP.scop(bins, design_capacity_kw=8.0, min_output_ratio=1.0)
    assert single.scop_on == pytest.approx(sum(w) / sum(
        wi / (declared_cop(t) * pl / (0.9 * pl + 0.1)) for wi, (t, _), pl in zip(w, AVERAGE, (b.load_fraction for b
                                                                                             in bins))), rel=1e-14)
    harmonic = sum(w) / sum(wi / declared_cop(t) for wi, (t, _) in zip(w, AVERAGE))
    assert SP.scop(bins, design_capacity_kw=8.0, part_load_cops=True).scop_on == pytest.approx(harmonic, rel=1e-14)
    assert single.scop_on < SP.scop(bins, design_capacity_kw=8.0).scop_on < harmonic


def test_the_capacity_ratio_is_the_demand_over_the_declared_capacity_at_the_bin_temperature():
    # an air-source unit whose capacity rises 3 % per K from 6 kW at -10 °C; design load 8 kW
    def capacity(t):
        return 6.0 * (1.0 + 0.03 * (t + 10.0))

    bins = [Bin(-10.0, 100.0, 1.0, 2.5), Bin(2.0, 300.0, 26.0 / 52.0 + 0.04, 3.5), Bin(12.0, 500.0, 0.1, 5.0)]
    res = SP.scop(bins, design_capacity_kw=8.0, declared_capacity_kw=capacity, off_mode_power_kw=(0, 0, 0, 0))
    e = 0.0
    q = 0.0
    for b in bins:
        p = 8.0 * b.load_fraction
        cap = capacity(b.t_out)
        backup = max(p - cap, 0.0)  # -10 °C: 2 kW beyond the unit, electric back-up at COP 1
        cr = p / cap / 0.3  # 12 °C: 0.8 kW on a 7.0 kW unit, below its 2.1 kW lowest output
        cop = b.cop_at_bin * (cr / (0.9 * cr + 0.1) if cr < 1.0 else 1.0)
        q += b.hours * p
        e += b.hours * ((p - backup) / cop + backup)
    assert res.scop_h == pytest.approx(q / e, rel=1e-14) and res.heating_demand_kwh == pytest.approx(q, rel=1e-15)


@pytest.mark.parametrize("kw, kind, text", [
    ({"min_output_ratio": 0.0}, ValueError, "min_output_ratio = 0.0 outside (0, 1]"),
    ({"min_output_ratio": 1.5}, ValueError, "min_output_ratio = 1.5 outside (0, 1]"),
    ({"declared_capacity_kw": 8.0}, TypeError, "declared_capacity_kw must be a callable of the bin temperature or "
                                               "None, not float"),
    ({"declared_capacity_kw": lambda t: 0.0}, ValueError, "declared_capacity_kw(-5.0) = 0.0 must be a finite number "
                                                          "> 0"),
    ({"part_load_cops": 1}, TypeError, "part_load_cops must be a bool, not int"),
])
def test_the_unit_description_is_checked(kw, kind, text):
    with pytest.raises(kind) as err:
        SP.scop([Bin(-5.0, 100.0, 0.8, 2.5)], design_capacity_kw=5.0, **kw)
    assert str(err.value) == text


def test_off_modes_degradation_and_controls():
    bins = average_season_bins()
    base = SP.scop(bins, design_capacity_kw=8.0)
    no_off = SP.scop(bins, design_capacity_kw=8.0, off_mode_power_kw=(0.0, 0.0, 0.0, 0.0))
    assert no_off.scop_h == pytest.approx(no_off.scop_on, rel=1e-15) and base.scop_h < no_off.scop_h
    # Cdh = 1: no cycling loss, the SCOP is the demand-weighted harmonic mean of the declared COPs
    plain = SP.scop(bins, design_capacity_kw=8.0, part_load_factor=1.0)
    w = [h * (16 - t) / 26 for t, h in AVERAGE]
    assert plain.scop_on == pytest.approx(sum(w) / sum(wi / declared_cop(t) for wi, (t, _) in zip(w, AVERAGE)),
                                          rel=1e-14)
    assert plain.scop_on > base.scop_on
    # the controls factor scales both seasonal figures
    cooling = [Bin(30.0, 300.0, 0.7, 4.0), Bin(24.0, 500.0, 0.4, 5.0)]
    full = SP.scop(bins, cooling, design_capacity_kw=8.0)
    scaled = SP.scop(bins, cooling, design_capacity_kw=8.0, controls_factor=0.95)
    assert scaled.scop_h == pytest.approx(0.95 * full.scop_h, rel=1e-15)
    assert scaled.scop_c == pytest.approx(0.95 * full.scop_c, rel=1e-15)
    assert full.cooling_demand_kwh == pytest.approx((300 * 0.7 + 500 * 0.4) * 8.0, rel=1e-15)


def test_bins_without_load_are_passed_over():
    bins = [Bin(-5.0, 100.0, 0.8, 2.5), Bin(16.0, 400.0, 0.0, None), Bin(3.0, 0.0, 0.5, None)]
    assert SP.scop(bins, design_capacity_kw=5.0).scop_on == SP.scop(bins[:1], design_capacity_kw=5.0).scop_on
    empty = SP.scop([], design_capacity_kw=5.0)
    assert (empty.scop_on, empty.scop_h, empty.eta_s_pct, empty.eu_energy_label) == (None, None, None, None)


@pytest.mark.parametrize("args, kw, kind, text", [
    (([],), {"design_capacity_kw": 0.0}, ValueError, "design_capacity_kw = 0.0 must be a finite number > 0"),
    (([],), {"design_capacity_kw": 5.0, "part_load_factor": 1.5}, ValueError, "part_load_factor = 1.5 outside [0, 1]"),
    (([],), {"design_capacity_kw": 5.0, "controls_factor": 0.0}, ValueError, "controls_factor = 0.0 outside (0, 1]"),
    (((),), {"design_capacity_kw": "5"}, TypeError, "design_capacity_kw must be a real number, not str"),
    (({},), {"design_capacity_kw": 5.0}, TypeError, "bins_heating must be a list of bins, not dict"),
    (([Bin(0.0, 10.0, 0.5, 0.0)],), {"design_capacity_kw": 5.0}, ValueError,
     "bins_heating[0].cop_at_bin = 0.0 must be a finite number > 0"),
    (([Bin(0.0, 10.0, 0.5, None)],), {"design_capacity_kw": 5.0}, TypeError,
     "bins_heating[0].cop_at_bin must be a real number, not NoneType"),
    (([], [Bin(0.0, -1.0, 0.5, 3.0)]), {"design_capacity_kw": 5.0}, ValueError,
     "bins_cooling[0].hours = -1.0 must be a finite number >= 0"),
    (([Bin(0.0, 1.0, 1.5, 3.0)],), {"design_capacity_kw": 5.0}, ValueError,
     "bins_heating[0].load_fraction = 1.5 outside [0, 1]"),
    # a bin-like object without the bin temperature the capacity ratio is read at
    (([types.SimpleNamespace(hours=10.0, load_fraction=0.5, cop_at_bin=3.0)],), {"design_capacity_kw": 5.0},
     TypeError, "bins_heating[0] must be a bin (t_out, hours, load_fraction, cop_at_bin), not SimpleNamespace"),
    (([],), {"design_capacity_kw": 5.0, "off_mode_power_kw": (0.0, -0.01, 0.0, 0.0)}, ValueError,
     "off_mode_power_kw = (0.0, -0.01, 0.0, 0.0): every power must be a finite number >= 0"),
])
def test_scop_refuses_what_cannot_be_meant(args, kw, kind, text):
    with pytest.raises(kind) as err:
        SP.scop(*args, **kw)
    assert str(err.value) == text


@pytest.mark.parametrize("scop, label", [
    (4.5, "A+++"), (3.83, "A+++"), (3.82, "A++"), (3.21, "A++"), (3.19, "A+"), (2.53, "A+"), (2.52, "A"),
    (2.33, "A"), (2.32, "B"), (2.13, "B"), (2.12, "C"), (1.96, "C"), (1.94, "D"), (0.98, "D"), (0.97, "E"),
    (0.93, "E"), (0.92, "F"), (0.83, "F"), (0.82, "G"), (0.0, "G"), (2, "C"),
])
def test_energy_labels_of_regulation_811_2013(scop, label):
    # eta_s = SCOP / 2.5 x 100 - 3 %; classes from 150, 125, 98, 90, 82, 75, 36, 34, 30 %
    assert SP.eu_energy_label(scop) == label


@pytest.mark.parametrize("scop, kind, text", [
    (math.nan, ValueError, "scop = nan must be a finite number >= 0"),
    (-0.1, ValueError, "scop = -0.1 must be a finite number >= 0"),
    (math.inf, ValueError, "scop = inf must be a finite number >= 0"),
    ("3", TypeError, "scop must be a real number, not str"),
])
def test_energy_label_of_no_number(scop, kind, text):
    with pytest.raises(kind) as err:
        SP.eu_energy_label(scop)
    assert str(err.value) == text


def test_seer_and_hspf_by_the_ahri_part_load_factor():
    cooling = [Bin(30.0, 100.0, 0.5, 4.0), Bin(40.0, 20.0, 1.0, 3.0)]
    heating = [Bin(-5.0, 300.0, 0.8, 2.5), Bin(15.0, 500.0, 0.0, 4.0)]
    seer, hspf = SP.seer_hspf(cooling, heating)
    load = 100 * 0.5 + 20 * 1.0
    energy = 100 * 0.5 / (4.0 * (1 - 0.25 * 0.5)) + 20 / 3.0
    assert seer == pytest.approx(3.412142 * load / energy, rel=1e-15)
    assert hspf == pytest.approx(3.412142 * 2.5 * (1 - 0.25 * 0.2), rel=1e-15)
    assert SP.seer_hspf([], heating) == (None, hspf)
    assert SP.seer_hspf(cooling, heating, cycling_loss_coefficient=0.0)[0] == pytest.approx(
        3.412142 * load / (50 / 4.0 + 20 / 3.0), rel=1e-15)
    with pytest.raises(ValueError, match=r"^cycling_loss_coefficient = 1.0 outside \[0, 1\)$"):
        SP.seer_hspf(cooling, heating, cycling_loss_coefficient=1.0)


def test_iplv_with_the_gb_50189_weights():
    assert SP.ipvl({1.0: 3.0, 0.75: 3.5, 0.5: 4.0, 0.25: 4.5}) == pytest.approx(
        0.012 * 3.0 + 0.328 * 3.5 + 0.397 * 4.0 + 0.263 * 4.5, rel=1e-15)
    assert SP.ipvl({0.25: 4.0, 1: 4.0, 0.5: 4.0, 0.75: 4.0, 0.1: 9.0}, standard="gb") == pytest.approx(4.0,
                                                                                                      rel=1e-15)


@pytest.mark.parametrize("cops, kw, kind, text", [
    ({1.0: 3.0, 0.75: 3.5, 0.5: 4.0}, {}, KeyError, "'cop_at_part_load has no COP at load 0.25'"),
    ({1.0: 3.0, 0.75: 3.5, 0.5: 4.0, 0.25: 0.0}, {}, ValueError,
     "cop_at_part_load[0.25] = 0.0 must be a finite number > 0"),
    ({1.0: 3.0, 0.75: 3.5, 0.5: 4.0, 0.25: 4.5}, {"standard": "ahri"}, ValueError, "standard = 'ahri' unknown; "
                                                                                    "known: 'gb'"),
    ([3.0, 3.5, 4.0, 4.5], {}, TypeError, "cop_at_part_load must be a map, not list"),
])
def test_iplv_refuses_incomplete_maps(cops, kw, kind, text):
    with pytest.raises(kind) as err:
        SP.ipvl(cops, **kw)
    assert str(err.value) == text


@pytest.mark.parametrize("plr, factor", [(1.0, 1.0), (0.5, 0.5 / 0.875), (0.25, 0.25 / 0.8125), (0.0, 0.0)])
def test_part_load_factor_is_the_power_fraction_of_an_on_off_unit(plr, factor):
    model = HVACSystemModel(system_type="heat_pump", rated_cop=3.5, cycling_loss_coefficient=0.25)
    assert model.part_load_factor(plr) == pytest.approx(factor, rel=1e-15)
    if plr > 0:  # the COP at part load is the AHRI 210/240 PLF times the rated COP
        assert 3.5 * plr / model.part_load_factor(plr) == pytest.approx(3.5 * (1 - 0.25 * (1 - plr)), rel=1e-15)


@pytest.mark.parametrize("kw, call, kind, text", [
    ({"rated_cop": 0.0}, None, ValueError, "rated_cop = 0.0 must be a finite number > 0"),
    ({"cycling_loss_coefficient": 1.0}, None, ValueError, "cycling_loss_coefficient = 1.0 outside [0, 1)"),
    ({"system_type": 3}, None, TypeError, "system_type must be a str, not int"),
    ({}, 1.5, ValueError, "plr = 1.5 outside [0, 1]"),
    ({}, math.nan, ValueError, "plr = nan outside [0, 1]"),
    ({}, "0.5", TypeError, "plr must be a real number, not str"),
])
def test_part_load_model_refuses_what_cannot_be_meant(kw, call, kind, text):
    with pytest.raises(kind) as err:
        HVACSystemModel(**kw).part_load_factor(call)
    assert str(err.value) == text


@pytest.mark.parametrize("cd", [math.nan, -0.5, 1.0, 1e30])
def test_a_coefficient_changed_after_construction_is_checked_where_it_is_used(cd):
    model = HVACSystemModel()
    model.cycling_loss_coefficient = cd
    with pytest.raises(ValueError, match=r"^cycling_loss_coefficient = .* outside \[0, 1\)$"):
        model.part_load_factor(0.5)


def test_scop_result_is_a_frozen_record():
    res = SP.scop(average_season_bins(), design_capacity_kw=8.0)
    assert isinstance(res, ScopResult)
    with pytest.raises(AttributeError):
        res.scop_h = 9.0
