"""Borehole and ground thermal resistances and the cylindrical-source G-factor (geoloop)."""

import math

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.special import j0, j1, y0, y1

from velanor._args import ZeroDivisorError
from velanor.suites.thermal.heatpump import geoloop

GAMMA = 0.5772156649015329
DAY = 86400.0
# borehole of 75 mm radius with a 32/26 mm pipe (k 0.42), grout 1.5 W/(m K), film 1000 W/(m² K)
BORE = (0.075, 0.032, 0.026, 0.42, 1.5, 1000.0)
SHORT = "line-source asymptotic form not valid; use a longer design pulse"


def scipy_g_factor(fo):
    """The cylinder-source G-factor below Fo 100 with SciPy: the Carslaw-Jaeger integrand with its four
    Bessel functions, integrated by quad over the same limits."""

    def integrand(b):
        return (1.0 - math.exp(-b * b * fo)) * (y0(b) * j1(b) - j0(b) * y1(b)) / (b * b * (j1(b) ** 2 + y1(b) ** 2))

    value = quad(integrand, 1e-9, max(8.0 / math.sqrt(fo), 40.0), limit=1000)[0]
    return 2.0 / math.pi * value / (2.0 * math.pi)


# ---------------------------------------------------------------- borehole resistance

@pytest.mark.parametrize(
    "args, expected",
    [
        (BORE, 0.006121 + 0.039341 + 0.127146),  # film + pipe wall + grout
        # each term alone: the other two made negligible by an infinite film coefficient or conductivity
        ((0.075, 0.032, 0.026, math.inf, math.inf, 1000.0), 0.006121),  # 1/(2 pi r_i h)/2
        ((0.075, 0.032, 0.026, 0.42, math.inf, math.inf), 0.039341),  # ln(r_o/r_i)/(4 pi k_pipe)
        ((0.075, 0.032, 0.026, math.inf, 1.5, math.inf), 0.127146),  # ln(r_b/(sqrt2 r_o))/(2 pi k_grout)
    ],
)
def test_borehole_resistance_is_film_wall_and_grout_annulus(args, expected):
    assert geoloop.borehole_resistance(*args) == pytest.approx(expected, abs=1.5e-6)


def test_borehole_resistance_takes_keywords_and_integers():
    names = ["borehole_radius_m", "pipe_d_out_m", "pipe_d_in_m", "pipe_k_w_mk", "grout_k_w_mk", "fluid_h_w_m2k"]
    assert geoloop.borehole_resistance(**dict(zip(names, BORE))) == geoloop.borehole_resistance(*BORE)
    assert geoloop.borehole_resistance(1, 0.032, 0.026, 1, 2, 1000) == geoloop.borehole_resistance(
        1.0, 0.032, 0.026, 1.0, 2.0, 1000.0)


@pytest.mark.parametrize(
    "change, kind, message",
    [
        ({0: 0.016}, ValueError, "pipe outer radius must be smaller than the borehole radius"),  # r_b = r_o
        ({0: 0.01}, ValueError, "pipe outer radius must be smaller than the borehole radius"),
        # both broken: the radius check comes first
        ({0: 0.01, 2: 0.04}, ValueError, "pipe outer radius must be smaller than the borehole radius"),
        ({2: 0.032}, ValueError, "pipe_d_in_m = 0.032 must be smaller than pipe_d_out_m = 0.032"),
        ({2: 0.04}, ValueError, "pipe_d_in_m = 0.04 must be smaller than pipe_d_out_m = 0.032"),
        # a zero divisor, named (a ZeroDivisorError: the division's ZeroDivisionError and a ValueError)
        ({2: 0.0}, ZeroDivisorError, "float division by zero: pipe_d_in_m = 0.0, the divisor of the film term "
                                     "1/(2π r_i h) and the wall term ln(r_o/r_i)"),
        ({5: 0.0}, ZeroDivisorError, "float division by zero: fluid_h_w_m2k = 0.0, the divisor of the film term "
                                     "1/(2π r_i h)"),
        ({3: 0.0}, ZeroDivisorError, "float division by zero: pipe_k_w_mk = 0.0, the divisor of the wall term "
                                     "ln(r_o/r_i)/(4π k_pipe)"),
        ({4: 0}, ZeroDivisorError, "float division by zero: grout_k_w_mk = 0.0, the divisor of the grout term "
                                   "ln(r_b/(√2 r_o))/(2π k_grout)"),
        ({2: -0.026}, ValueError,  # ln of a negative radius ratio
         "math domain error: ln(pipe_d_out_m / pipe_d_in_m) with pipe_d_out_m = 0.032, pipe_d_in_m = -0.026"),
        ({5: "1000"}, TypeError, "fluid_h_w_m2k must be a real number, not str"),
        ({0: None}, TypeError, "borehole_radius_m must be a real number, not NoneType"),
    ],
)
def test_borehole_resistance_refusals(change, kind, message):
    args = [change.get(i, v) for i, v in enumerate(BORE)]
    with pytest.raises(kind) as err:
        geoloop.borehole_resistance(*args)
    assert str(err.value) == message


TINY = "is too small to be real: a value that is not 0 must be at least 2.2250738585072014e-308 in magnitude"


@pytest.mark.parametrize("fn, args, message", [
    # a subnormal diameter or conductivity would underflow to a zero divisor
    (geoloop.borehole_resistance, (0.075, 0.032, 5e-324, 0.42, 1.5, 1000), f"pipe_d_in_m = 5e-324 {TINY}"),
    (geoloop.borehole_resistance, (0.075, 0.032, 0.026, -1e-310, 1.5, 1000), f"pipe_k_w_mk = -1e-310 {TINY}"),
    (geoloop.borehole_resistance, (0.075, 0.032, 0.026, 0.42, 2e-308, 1000), f"grout_k_w_mk = 2e-308 {TINY}"),
    (geoloop.borehole_resistance, (0.075, 0.032, 0.026, 0.42, 1.5, 1e-320), f"fluid_h_w_m2k = 1e-320 {TINY}"),
    (geoloop.ground_resistance_ils, (2.0, 1e-6, 5e-324, DAY), f"borehole_radius_m = 5e-324 {TINY}"),
    (geoloop.ground_resistance_ils, (1e-320, 1e-6, 0.075, DAY), f"ground_k_w_mk = 1e-320 {TINY}"),
    (geoloop.ground_resistance_cs, (2.0, 5e-324, 0.075, DAY), f"ground_alpha_m2_s = 5e-324 {TINY}"),
    (geoloop.short_pulse_resistance, (5e-324, DAY, 3600.0), f"ground_k_w_mk = 5e-324 {TINY}"),
])
def test_subnormal_lengths_and_conductivities_are_refused_naming_them(fn, args, message):
    with pytest.raises(ValueError) as err:
        fn(*args)
    assert str(err.value) == message


# ---------------------------------------------------------------- line source and short pulse

def test_line_source_resistance_of_a_month():
    # x = 4 alpha t / r_b² = 1843.2 for 30 days
    value = geoloop.ground_resistance_ils(2.0, 1e-6, 0.075, 30 * DAY)
    assert value == pytest.approx((math.log(1843.2) - GAMMA) / (4 * math.pi * 2.0), rel=1e-14)
    assert value == pytest.approx(0.27622, abs=5e-6)


@pytest.mark.parametrize(
    "args, kind, message",
    [
        ((2.0, 1e-6, 0.075, 0.0), ValueError, "time_s = 0.0 <= 0"),
        ((2.0, 1e-6, 0.0, -5.0), ValueError, "time_s = -5.0 <= 0"),  # before the zero radius is met
        # x = 1 exactly and just below e^gamma: the asymptote would give R_g <= 0
        ((2.0, 1e-6, 0.075, 0.075 ** 2 / 4e-6), ValueError,
         f"4αt/r_b² = 1.000 < 1.781: {SHORT} (ground_alpha_m2_s = 1e-06, time_s = {0.075 ** 2 / 4e-6!r}, "
         "borehole_radius_m = 0.075)"),
        ((2.0, 1e-6, 0.075, 1.78 * 0.075 ** 2 / 4e-6), ValueError,
         f"4αt/r_b² = 1.780 < 1.781: {SHORT} (ground_alpha_m2_s = 1e-06, time_s = {1.78 * 0.075 ** 2 / 4e-6!r}, "
         "borehole_radius_m = 0.075)"),
        ((2.0, -1e-6, 0.075, DAY), ValueError,
         f"4αt/r_b² = -61.440 < 1.781: {SHORT} (ground_alpha_m2_s = -1e-06, time_s = 86400.0, "
         "borehole_radius_m = 0.075)"),
        ((2.0, 1e-6, 0.0, DAY), ZeroDivisorError, "float division by zero: borehole_radius_m = 0.0, the divisor of "
                                                  "4αt/r_b²"),
        ((0.0, 1e-6, 0.075, DAY), ZeroDivisorError, "float division by zero: ground_k_w_mk = 0.0, the divisor of the "
                                                    "line-source resistance (ln(4αt/r_b²) - γ)/(4π k)"),
        ((2.0, 1e-6, 0.075, "1"), TypeError, "time_s must be a real number, not str"),
    ],
)
def test_line_source_refusals(args, kind, message):
    with pytest.raises(kind) as err:
        geoloop.ground_resistance_ils(*args)
    assert str(err.value) == message


def test_line_source_is_positive_just_above_e_gamma():
    t = 1.7811 * 0.075 ** 2 / 4e-6
    assert 0.0 < geoloop.ground_resistance_ils(2.0, 1e-6, 0.075, t) < 1e-5


def test_short_pulse_resistance_is_the_line_source_difference():
    value = geoloop.short_pulse_resistance(2.0, 30 * DAY, 6 * 3600.0)
    assert value == pytest.approx(0.19049, abs=5e-6)
    difference = (geoloop.ground_resistance_ils(2.0, 1e-6, 0.075, 30 * DAY)
                  - geoloop.ground_resistance_ils(2.0, 1e-6, 0.075, 6 * 3600.0))
    assert value == pytest.approx(difference, rel=1e-13)


@pytest.mark.parametrize(
    "args, kind, message",
    [
        ((2.0, 21600.0, 21600.0), ValueError, "design_pulse_s = 21600.0 must exceed short_pulse_s = 21600.0"),
        ((2.0, 3600, 21600.0), ValueError, "design_pulse_s = 3600.0 must exceed short_pulse_s = 21600.0"),
        ((2.0, DAY, 0.0), ZeroDivisorError, "float division by zero: short_pulse_s = 0.0, the divisor of the pulse "
                                            "ratio design_pulse_s / short_pulse_s"),
        ((2.0, DAY, -1.0), ValueError,
         "math domain error: ln(design_pulse_s / short_pulse_s) with design_pulse_s = 86400.0, short_pulse_s = -1.0"),
        ((0.0, DAY, 3600.0), ZeroDivisorError, "float division by zero: ground_k_w_mk = 0.0, the divisor of "
                                               "ln(design_pulse_s / short_pulse_s)/(4π k)"),
    ],
)
def test_short_pulse_refusals(args, kind, message):
    with pytest.raises(kind) as err:
        geoloop.short_pulse_resistance(*args)
    assert str(err.value) == message


# ---------------------------------------------------------------- G-factor

@pytest.mark.parametrize(
    "fo, expected, tol",
    [
        # from Fo = 100 on: the line-source asymptote (ln 4Fo - gamma)/(4 pi), no integral
        (100.0, (math.log(400.0) - GAMMA) / (4 * math.pi), 1e-15),
        (772.0, (math.log(3088.0) - GAMMA) / (4 * math.pi), 1e-15),
        (9.42e4, 0.9758, 5e-5),
        # below: the integral, continuous with the asymptote to about 1e-4
        (99.999, 0.43083, 5e-6),
        # handbook chart values
        (4.28, 0.205, 5e-4),
        (28.8, 0.336, 5e-4),
    ],
)
def test_g_factor_values(fo, expected, tol):
    assert geoloop.g_factor(fo) == pytest.approx(expected, abs=tol)


@pytest.mark.parametrize("fo", [2.0, 4.28, 10.0, 28.8, 60.0, 99.999])
def test_g_factor_matches_the_published_cylinder_source_correlation(fo):
    # Bernier, ASHRAE Transactions 107(1), 2001: G(Fo, p = 1) = 10^(-0.89129 + 0.36081 X - 0.05508 X²
    # + 3.59617e-3 X³), X = log10 Fo, a fit of the Ingersoll cylinder-source solution; the G-factor
    # matches the handbook chart within 2 %.
    x = math.log10(fo)
    published = 10 ** (-0.89129 + 0.36081 * x - 0.05508 * x * x + 3.59617e-3 * x ** 3)
    assert geoloop.g_factor(fo) == pytest.approx(published, rel=0.02)


@pytest.mark.parametrize("fo", np.logspace(-3, math.log10(99.999), 7))
def test_g_factor_integral_agrees_with_scipy_quad(fo):
    # both quadratures stop within the absolute and relative tolerance 1.49e-8 of the same integral
    assert geoloop.g_factor(fo) == pytest.approx(scipy_g_factor(fo), rel=3e-8, abs=3e-9)
    assert geoloop._g_cs(fo) == pytest.approx(2 * math.pi * geoloop.g_factor(fo), rel=1e-15)


@pytest.mark.parametrize("fn", [geoloop.g_factor, geoloop._g_cs])
@pytest.mark.parametrize("fo, text", [(0.0, "0.0"), (-1.0, "-1.0"), (-0, "0.0")])
def test_g_factor_refuses_non_positive_fourier_numbers(fn, fo, text):
    with pytest.raises(ValueError) as err:
        fn(fo)
    assert str(err.value) == f"Fourier number Fo = {text} <= 0"


def test_g_factor_of_nan_is_nan_and_of_text_a_type_error():
    assert math.isnan(geoloop.g_factor(math.nan))
    with pytest.raises(TypeError, match="^fo must be a real number, not str$"):
        geoloop.g_factor("4.0")


def test_g_factor_calls_the_cylinder_function_of_the_module_namespace(monkeypatch):
    calls = []
    monkeypatch.setattr(geoloop, "_g_cs", lambda fo: calls.append(fo) or 2 * math.pi)
    assert geoloop.g_factor(5.0) == 1.0
    assert geoloop.g_factor(150.0) == pytest.approx((math.log(600.0) - GAMMA) / (4 * math.pi), rel=1e-15)  # no call
    assert calls == [5.0]


# ---------------------------------------------------------------- ground resistance from the G-factor

def test_ground_resistance_cs_equals_the_line_source_from_fo_100():
    # Fo = alpha t / r_b² = 460.8 for a month
    args = (2.0, 1e-6, 0.075, 30 * DAY)
    assert geoloop.ground_resistance_cs(*args) == pytest.approx(geoloop.ground_resistance_ils(*args), rel=1e-14)
    assert geoloop.ground_resistance_cs(*args) == pytest.approx(0.27622, abs=5e-6)


def test_ground_resistance_cs_below_fo_100_is_the_g_factor_over_k():
    # a 6 h pulse: Fo = 1e-6 * 21600 / 0.075² = 3.84
    assert geoloop.ground_resistance_cs(2.0, 1e-6, 0.075, 21600.0) == pytest.approx(
        geoloop.g_factor(3.84) / 2.0, rel=1e-12)


@pytest.mark.parametrize(
    "args, kind, message",
    [
        ((2.0, 1e-6, 0.075, 0.0), ValueError, "time_s = 0.0 <= 0"),
        ((2.0, -1e-6, 0.075, 3600.0), ValueError,
         "Fourier number Fo = -0.64 <= 0 (ground_alpha_m2_s = -1e-06, time_s = 3600.0, borehole_radius_m = 0.075)"),
        ((2.0, 1e-6, 0.0, 3600.0), ZeroDivisorError, "float division by zero: borehole_radius_m = 0.0, the divisor "
                                                     "of the Fourier number αt/r_b²"),
        ((0.0, 1e-6, 0.075, 3600.0), ZeroDivisorError, "float division by zero: ground_k_w_mk = 0.0, the divisor of "
                                                       "the ground resistance G/k"),
    ],
)
def test_ground_resistance_cs_refusals(args, kind, message):
    with pytest.raises(kind) as err:
        geoloop.ground_resistance_cs(*args)
    assert str(err.value) == message
