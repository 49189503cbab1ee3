"""Three-pulse borefield length (geoloop.borefield_length)."""

import math

import pytest
from scipy.integrate import quad
from scipy.special import j0, j1, y0, y1

from velanor._args import ZeroDivisorError
from velanor.suites.thermal.heatpump import geoloop
from velanor.suites.thermal.heatpump.geoloop import borefield_length

GAMMA = 0.5772156649015329
# a cooling-dominated building on a 20 mm bore (every Fourier number >= 100)
BASE = dict(qlc_kw=72.0, qlh_kw=47.0, cop_c=4.2, cop_h=4.4, plfm=0.28, eflh_c_h=760.0, eflh_h_h=245.0,
            k_ground_w_mk=2.4, alpha_m2_day=0.1, t_ground_c=15.0, t_wi_c=30.0, t_wo_c=35.0, fsc=1.04, rb=0.11,
            bore_diameter_m=0.02)
KEYS = ["cooling_length_m", "heating_length_m", "design_length_m", "qcond_kw", "qevap_kw", "qa_kw", "rga", "rgm",
        "rgst", "rb", "fsc", "plfm", "g_f", "g_1", "g_2", "fo_f", "fo_1", "fo_2"]


def length(**update):
    return borefield_length(**{**BASE, **update})


def reference_g(fo):
    """The G-factor independently: the line-source asymptote from Fo 100, below it the Carslaw-Jaeger
    cylinder integral with its four Bessel functions by SciPy's quad over the same limits."""
    if fo >= 100.0:
        return (math.log(4.0 * fo) - GAMMA) / (4.0 * math.pi)

    def integrand(b):
        return (1.0 - math.exp(-b * b * fo)) * (y0(b) * j1(b) - j0(b) * y1(b)) / (b * b * (j1(b) ** 2 + y1(b) ** 2))

    return quad(integrand, 1e-9, max(8.0 / math.sqrt(fo), 40.0), limit=1000)[0] / math.pi ** 2


def superposed_fluid_temperature(kw, length_m, mode):
    """Mean fluid temperature (°C) at the end of the design peak for a bore of length_m, by superposing the
    ground's step responses: the net annual load q_a from time 0, a step to the design-month load
    PLFm q_p after `years`, a step to the peak Fsc q_p for the last peak_hours, plus q_p through R_b.
    Loads in W, heat drawn from the ground positive (it cools the ground)."""
    years, month, peak = kw.get("years", 10), kw.get("month_days", 30.0), kw.get("peak_hours", 4.0)
    d_b = kw.get("bore_diameter_m") or geoloop._GSHP_ENG["gshp_bore_diameter_m"]
    r_b = kw.get("rb") or geoloop._GSHP_ENG["gshp_default_borehole_resistance_w_mk"]
    cap = kw.get("capacity_kw") or max(kw["qlc_kw"], kw["qlh_kw"])
    drawn = cap * 1000.0 * (1 - 1 / kw["cop_h"]) * kw["eflh_h_h"]  # Wh per year, load less compressor work
    rejected = cap * 1000.0 * (1 + 1 / kw["cop_c"]) * kw["eflh_c_h"]  # load plus compressor work
    q_a = (drawn - rejected) / 8760.0
    if mode == "cooling":
        q_p = -kw["qlc_kw"] * 1000.0 * (1 + 1 / kw["cop_c"])
    else:
        q_p = kw["qlh_kw"] * 1000.0 * (1 - 1 / kw["cop_h"])
    t_end = 365.0 * years + month + peak / 24.0

    def g_of(days):  # response to a unit step lasting `days`, Fo = 4 alpha t / d_b²
        return reference_g(4.0 * kw["alpha_m2_day"] * days / d_b ** 2)

    k = kw["k_ground_w_mk"]
    ground = (q_a * g_of(t_end) + (kw["plfm"] * q_p - q_a) * g_of(t_end - 365.0 * years)
              + (kw["fsc"] * q_p - kw["plfm"] * q_p) * g_of(peak / 24.0)) / k
    penalty = kw.get("tp_c") or 0.0  # added to both driving potentials
    t_ground = kw["t_ground_c"] - penalty if mode == "cooling" else kw["t_ground_c"] + penalty
    return t_ground - (ground + q_p * r_b) / length_m


def test_line_source_case_gives_every_figure():
    out = length()
    assert list(out) == KEYS
    assert all(type(v) is float for v in out.values())
    expected = dict(fo_f=3.6801667e6, fo_1=3.0166667e4, fo_2=166.667, g_f=1.267474, g_1=0.885186, g_2=0.471502,
                    rga=0.159287, rgm=0.172368, rgst=0.196459, qcond_kw=89.1429, qevap_kw=36.3182, qa_kw=-6.17782,
                    cooling_length_m=1.90317e3, heating_length_m=974.74, design_length_m=1.90317e3)
    for key, value in expected.items():
        assert out[key] == pytest.approx(value, rel=6e-6), key
    assert (out["rb"], out["fsc"], out["plfm"]) == (0.11, 1.04, 0.28)


@pytest.mark.parametrize(
    "update",
    [
        # the data's 150 mm bore and borehole resistance: the peak pulse (Fo 2.96) needs the integral
        dict(rb=None, bore_diameter_m=None),
        # heating-dominated, with a penalty, other pulses, a given capacity and heating temperatures
        dict(qlc_kw=20.0, qlh_kw=60.0, eflh_c_h=300.0, eflh_h_h=2000.0, t_wh_c=-1.0, t_wh_out_c=3.0, tp_c=-1.5,
             years=20, month_days=31.0, peak_hours=6.0, capacity_kw=70.0, bore_diameter_m=0.13, rb=0.09,
             alpha_m2_day=0.06, k_ground_w_mk=1.6, t_ground_c=12.0),
        dict(plfm=1.0, fsc=1.1, tp_c=0.8, years=1, month_days=0.0, peak_hours=2.0, t_ground_c=8.0, t_wh_c=2.0),
    ],
)
def test_lengths_bring_the_superposed_fluid_temperature_to_the_design_mean(update):
    kw = {**BASE, **update}
    out = borefield_length(**kw)
    t_avg_c = 0.5 * (kw["t_wi_c"] + kw["t_wo_c"])
    t_avg_h = 0.5 * ((kw.get("t_wh_c") if kw.get("t_wh_c") is not None else 0.0)
                     + (kw.get("t_wh_out_c") if kw.get("t_wh_out_c") is not None else 5.0))
    # the G-factors agree to about 1e-8 relative (two quadratures to 1.49e-8)
    assert superposed_fluid_temperature(kw, out["cooling_length_m"], "cooling") == pytest.approx(t_avg_c, abs=1e-6)
    assert superposed_fluid_temperature(kw, out["heating_length_m"], "heating") == pytest.approx(t_avg_h, abs=1e-6)
    assert out["design_length_m"] == max(out["cooling_length_m"], out["heating_length_m"])


def test_data_defaults_of_borehole_resistance_and_bore_diameter():
    out = length(rb=None, bore_diameter_m=None)
    d_b = geoloop._GSHP_ENG["gshp_bore_diameter_m"]
    assert out["rb"] == geoloop._GSHP_ENG["gshp_default_borehole_resistance_w_mk"]
    assert out["fo_2"] == pytest.approx(4 * 0.1 * (4.0 / 24.0) / d_b ** 2, rel=1e-15)


def test_a_missing_data_key_fails_only_a_call_that_needs_it(monkeypatch):
    monkeypatch.setattr(geoloop, "_GSHP_ENG", {"gshp_bore_diameter_m": 0.15})
    assert length(rb=0.1)["rb"] == 0.1
    with pytest.raises(KeyError) as err:
        length(rb=None)
    assert err.value.args == ("gshp_default_borehole_resistance_w_mk",)


def test_g_factor_of_the_module_namespace_is_called_for_the_three_pulses(monkeypatch):
    calls = []
    monkeypatch.setattr(geoloop, "g_factor", lambda fo: calls.append(fo) or 1.0 + len(calls))
    out = length()
    assert calls == [out["fo_f"], out["fo_1"], out["fo_2"]]
    assert (out["g_f"], out["g_1"], out["g_2"]) == (2.0, 3.0, 4.0)


@pytest.mark.parametrize(
    "update, kind, message",
    [
        ({"qlh_kw": 0.0}, ValueError, "block loads must be > 0: qlc_kw = 72.0, qlh_kw = 0.0"),
        ({"cop_c": 1.0}, ValueError, "COP must be > 1: cop_c = 1.0, cop_h = 4.4"),
        ({"cop_h": 0.5, "plfm": 0.0}, ValueError, "COP must be > 1: cop_c = 4.2, cop_h = 0.5"),
        ({"plfm": 0.0}, ValueError, "PLFm = 0.0 outside (0, 1]"),
        ({"plfm": math.nan}, ValueError, "PLFm = nan outside (0, 1]"),
        ({"plfm": 1.2, "fsc": 0.0}, ValueError, "PLFm = 1.2 outside (0, 1]"),
        ({"alpha_m2_day": 0.0}, ValueError, "ground conductivity / diffusivity must be > 0"),
        ({"fsc": -1}, ValueError, "Fsc = -1.0 <= 0"),
        ({"capacity_kw": 0.0, "fsc": 0.0}, ValueError, "Fsc = 0.0 <= 0"),  # capacity is checked last
        ({"capacity_kw": -5.0}, ValueError, "capacity must be > 0"),
        # the unchecked pulses fail through g_factor
        ({"peak_hours": 0.0}, ValueError, "Fourier number Fo = 0.0 <= 0 of the peak pulse (alpha_m2_day = 0.1, "
                                          "bore diameter 0.02 m, years = 10, month_days = 30.0, peak_hours = 0.0)"),
        ({"month_days": -1.0, "peak_hours": 12.0}, ValueError,
         "Fourier number Fo = -500.0 <= 0 of the monthly pulse (alpha_m2_day = 0.1, bore diameter 0.02 m, "
         "years = 10, month_days = -1.0, peak_hours = 12.0)"),
        ({"bore_diameter_m": 0.0}, ZeroDivisorError,
         "float division by zero: bore_diameter_m = 0.0, the divisor of the Fourier numbers 4αt/d_b²"),
        # numbers that cannot be meant
        ({"t_wo_c": math.inf}, ValueError, "t_wo_c = inf is not a finite number"),
        ({"tp_c": math.nan}, ValueError, "tp_c = nan is not a finite number"),
        ({"qlc_kw": math.nan}, ValueError, "qlc_kw = nan is not a finite number"),
        ({"years": -1, "month_days": 400.0}, ValueError, "years = -1 < 0"),
        ({"month_days": -0.1}, ValueError, "month_days = -0.1 < 0"),
        ({"eflh_h_h": 9000.0}, ValueError, "eflh_h_h = 9000.0 outside [0, 8760] (hours in a year)"),
        ({"eflh_c_h": -1.0}, ValueError, "eflh_c_h = -1.0 outside [0, 8760] (hours in a year)"),
        ({"rb": -0.1}, ValueError, "rb = -0.1 < 0"),
        ({"bore_diameter_m": -0.15}, ValueError, "bore_diameter_m = -0.15 < 0"),
        # kinds, before any check
        ({"qlh_kw": "47", "qlc_kw": 0.0}, TypeError, "qlh_kw must be a real number, not str"),
        ({"years": "10"}, TypeError, "years must be an integer, not str"),
        ({"years": math.nan}, ValueError,
         "years = nan is not a finite number: an integer from -9223372036854775808 to 9223372036854775807 is due"),
    ],
)
def test_refusals_in_order(update, kind, message):
    with pytest.raises(kind) as err:
        length(**update)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "update, message",
    [
        ({"t_wi_c": 14.0, "t_wo_c": 16.0}, "cooling driving potential ≈ 0: check temperatures (t_wi_c = 14.0, "
                                           "t_wo_c = 16.0, t_ground_c = 15.0, tp_c = 0.0)"),
        ({"t_wi_c": 13.0, "t_wo_c": 15.0, "tp_c": 1.0},
         "cooling driving potential ≈ 0: check temperatures (t_wi_c = 13.0, t_wo_c = 15.0, t_ground_c = 15.0, "
         "tp_c = 1.0)"),
        ({"t_ground_c": 2.5}, "heating driving potential ≈ 0: check temperatures (mean heating fluid 2.5, "
                              "t_ground_c = 2.5, tp_c = 0.0)"),
        # a cooling fluid colder than the ground, or a heating fluid warmer, cannot be meant: no length
        # of bore brings it there
        ({"t_wi_c": 10.0, "t_wo_c": 12.0},
         "cooling driving potential = -4.0 <= 0: the mean cooling fluid temperature 11.0 must be above "
         "t_ground_c - tp_c = 15.0"),
        ({"t_wi_c": 15.0, "t_wo_c": 16.0, "tp_c": -2.0},
         "cooling driving potential = -1.5 <= 0: the mean cooling fluid temperature 15.5 must be above "
         "t_ground_c - tp_c = 17.0"),
        ({"t_wh_c": 14.0, "t_wh_out_c": 20.0},
         "heating driving potential = -2.0 <= 0: the mean heating fluid temperature 17.0 must be below "
         "t_ground_c + tp_c = 15.0"),
        # the cooling potential is reported first
        ({"t_wi_c": 10.0, "t_wo_c": 10.0, "t_wh_c": 30.0},
         "cooling driving potential = -5.0 <= 0: the mean cooling fluid temperature 10.0 must be above "
         "t_ground_c - tp_c = 15.0"),
    ],
)
def test_driving_potentials_must_be_positive(update, message):
    with pytest.raises(ValueError) as err:
        length(**update)
    assert str(err.value) == message


def test_a_negative_raw_length_is_zero():
    # the net heat drawn over the years (5000 full-load hours of heating) cools the ground more than
    # a small cooling peak warms it
    out = length(qlc_kw=2.0, qlh_kw=60.0, eflh_c_h=100.0, eflh_h_h=5000.0)
    assert out["qa_kw"] > 0.0
    assert out["cooling_length_m"] == 0.0
    assert out["design_length_m"] == out["heating_length_m"] > 0.0


def test_pulse_lengths():
    # no annual pulse: the span is the month plus the peak, so G_1 = G_f
    out = length(years=0)
    assert out["g_1"] == out["g_f"] and out["rga"] == 0.0
    # years truncates toward zero
    assert length(years=2.9) == length(years=2)
    assert length(years=True)["fo_f"] == length(years=1)["fo_f"]
    with pytest.raises(ValueError, match="^years = 1180591620717411303424 is out of range"):
        length(years=2 ** 70)


def test_keyword_only_and_required():
    with pytest.raises(TypeError):
        borefield_length(72.0, **{k: v for k, v in BASE.items() if k != "qlc_kw"})
    with pytest.raises(TypeError):
        borefield_length(**{k: v for k, v in BASE.items() if k != "fsc"})
    with pytest.raises(TypeError):
        borefield_length(**BASE, month=30.0)
