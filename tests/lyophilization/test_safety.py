"""Process safety checks of primary drying: the four checks, their verdicts, violation messages and set-point lookups."""

import dataclasses
import gc
import math
import re
import weakref
from types import SimpleNamespace

import numpy as np
import pytest

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core.moving_boundary import SafetyCheck
from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.suites.pharma.lyophilization import safety
from velanor.suites.pharma.lyophilization.crystallization import effective_collapse_temperature
from velanor.suites.pharma.lyophilization.safety import (
    LyoSafetyViolation,
    build_lyo_safety_checks,
    chamber_pressure_at,
    format_violation,
    shelf_temperature_at,
)

NAMES = ["collapse", "meltback", "condenser_overload", "choked_flow"]
TEMPLATES = [
    "Collapse risk: T_product ({T_product:.1f}°C) > T_collapse ({T_collapse:.1f}°C) at t={t:.0f}s",
    "Meltback risk: T_front ({T_front:.1f}°C) >= T_eutectic ({T_eutectic:.1f}°C) at t={t:.0f}s",
    "Condenser overload: P_sat(T_cond={T:.1f}°C)={P_lim:.1f} Pa >= P_chamber ({P:.1f} Pa) at t={t:.0f}s",
    "Sonic flow warning: m_dot ({m_dot:.2e} kg/(m²·s)) >= sonic limit ({m_dot_sonic:.2e} kg/(m²·s)) at t={t:.0f}s",
]
EVERY_FIELD = ("{T_product!r}|{T_collapse!r}|{T_front!r}|{T_eutectic!r}|{P!r}|{T!r}|{P_lim!r}|{t!r}|"
               "{m_dot!r}|{m_dot_sonic!r}")


def p_sat(T):
    return PhaseEquilibrium.ice_saturation_pressure(T)


def sonic_limit(T_f):
    """Hertz-Knudsen flux limit, formed in the documented order."""
    return p_sat(T_f) * math.sqrt(0.018015 / (6.283185307179586 * 8.314462618 * (T_f + 273.16)))


def conducted_flux(k_d, T_f, T_prev, x, idx_front, dH):
    return abs(k_d * (T_f - T_prev) / (x / idx_front)) / dH


def checks_by_name(inp, n):
    return {c.name: c for c in build_lyo_safety_checks(inp, n)}


def custom(template, name="custom", severity="info"):
    return SafetyCheck(name=name, check_fn=lambda profile, x, t: True, severity=severity, message_template=template)


@pytest.fixture
def inp():
    return LyophilizationInput()


def test_public_names_and_constants():
    assert safety.__all__ == ("build_lyo_safety_checks", "format_violation", "LyoSafetyViolation",
                              "chamber_pressure_at", "shelf_temperature_at")
    assert (safety._R_GAS, safety._M_WATER) == (8.314462618, 0.018015)
    assert [f.name for f in dataclasses.fields(LyoSafetyViolation)] == ["name", "severity", "t", "message"]


# ------------------------------------------------------------------ building


@pytest.mark.parametrize("severity", ["warning", "error", "info", "critical"])
def test_four_checks_in_order_with_severities_and_templates(severity):
    inp = LyophilizationInput(condenser_overload_severity=severity)
    checks = build_lyo_safety_checks(inp, 5)
    assert all(type(c) is SafetyCheck for c in checks)
    assert [c.name for c in checks] == NAMES
    assert [c.severity for c in checks] == ["error", "error", severity, "warning"]
    assert [c.message_template for c in checks] == TEMPLATES


@pytest.mark.parametrize("n, front_fails", [
    (3, True), (3.9, True), (np.float64(3.2), True),   # truncated: the front is node 2
    (4, False), (4.99, False),                         # the front is node 3
])
def test_node_count_is_truncated(inp, n, front_fails):
    profile = np.array([-50.0, -50.0, -10.0, -50.0, -10.0])
    assert checks_by_name(inp, n)["collapse"].check_fn(profile, 0.001, 0.0) is (not front_fails)
    v = format_violation(custom("{T_front!r}"), profile, 0.001, 0.0, inp, n)
    assert v.message == ("-10.0" if front_fails else "-50.0")


@pytest.mark.parametrize("n, msg", [
    # below one, the front would be read from the far end of the frozen layer
    (0, "Dried-layer node count must be >= 1; got 0."),
    (-1, "Dried-layer node count must be >= 1; got -1."),
    (0.99, "Dried-layer node count must be >= 1; got 0."),
    (-2.5, "Dried-layer node count must be >= 1; got -2."),
    # far beyond any profile: refused when the checks are built, not at their first evaluation
    (1_000_001, "Dried-layer node count must be <= 1000000; got 1000001."),
    (2**32 + 12, "Dried-layer node count must be <= 1000000; got 4294967308."),
    (1e12, "Dried-layer node count must be <= 1000000; got 1000000000000."),
])
def test_node_count_out_of_range_is_refused(inp, n, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        build_lyo_safety_checks(inp, n)
    with pytest.raises(ValueError, match=re.escape(msg)):
        format_violation(custom("x"), [-30.0, -30.0], 0.001, 0.0, inp, n)


def test_largest_node_count_is_accepted(inp):
    checks = checks_by_name(inp, 1_000_000)
    profile = np.full(1_000_000, -50.0)
    profile[-1] = -10.0
    assert checks["collapse"].check_fn(profile, 0.001, 0.0) is False   # the front is the last node
    with pytest.raises(IndexError):
        checks["meltback"].check_fn(profile[:-1], 0.001, 0.0)


def test_node_count_type_error(inp):
    with pytest.raises(TypeError, match="^n_nodes_dried must be"):
        build_lyo_safety_checks(inp, "5")
    with pytest.raises(TypeError, match="^n_nodes_dried must be"):
        format_violation(custom("x"), [-30.0], 0.0, 0.0, inp, None)


def test_part_of_the_record_is_fixed_at_build_the_rest_read_each_time(inp):
    checks = checks_by_name(inp, 2)
    profile = [-40.0, -31.0]
    assert checks["collapse"].check_fn(profile, 0.0, 0.0) is False        # -31 vs -32
    inp.collapse_temperature = -20.0
    inp.eutectic_temperature = -35.0
    inp.condenser_overload_severity = "error"
    assert checks["collapse"].check_fn(profile, 0.0, 0.0) is False        # threshold kept from the build
    assert checks["meltback"].check_fn(profile, 0.0, 0.0) is False        # eutectic read anew
    assert checks["condenser_overload"].severity == "warning"
    # the renderer reads everything anew
    v = format_violation(checks["collapse"], profile, 0.0, 0.0, inp, 2)
    assert v.message == "Collapse risk: T_product (-31.0°C) > T_collapse (-20.0°C) at t=0s"


def test_collapse_threshold_follows_the_crystallinity(lyo_input):
    T_c = effective_collapse_temperature(lyo_input)
    assert T_c != lyo_input.collapse_temperature
    check = checks_by_name(lyo_input, 1)["collapse"]
    assert check.check_fn([T_c], 0.0, 0.0) is False
    assert check.check_fn([np.nextafter(T_c, -np.inf)], 0.0, 0.0) is True


# ------------------------------------------------------------------ verdicts


def choked_case():
    """An input and a state where the conducted flux equals the sonic limit exactly."""
    T_f, T_prev, n = -25.0, -35.0, 3
    limit = sonic_limit(T_f)
    # a front close enough to the top that ice's own sublimation enthalpy meets the limit
    x = 2 * 0.05 * (T_f - T_prev) / (2.84e6 * limit)
    q = abs(0.05 * (T_f - T_prev) / (x / 2))
    dH = q / limit
    for _ in range(200):
        if q / dH == limit:
            break
        dH = np.nextafter(dH, math.inf if q / dH > limit else -math.inf)
    assert q / dH == limit
    return LyophilizationInput(sublimation_enthalpy=float(dH)), [-40.0, T_prev, T_f, -45.0], x, n


def case_at_equality(name, safe_side):
    """(input, profile, x, n) with the check's two sides equal, or just on the safe side."""
    nudge = (lambda v: np.nextafter(v, -np.inf)) if safe_side else (lambda v: v)
    if name == "collapse":
        return LyophilizationInput(), [-40.0, nudge(-32.0)], 0.001, 2
    if name == "meltback":
        return LyophilizationInput(eutectic_temperature=-28.0), [-40.0, nudge(-28.0)], 0.001, 2
    if name == "condenser_overload":
        P = p_sat(-60.0)
        P = np.nextafter(P, np.inf) if safe_side else P
        return LyophilizationInput(chamber_pressure_profile=[(0.0, float(P))]), [-40.0, -30.0], 0.001, 2
    inp, profile, x, n = choked_case()
    if safe_side:
        inp.sublimation_enthalpy = float(np.nextafter(inp.sublimation_enthalpy, np.inf))
    return inp, profile, x, n


@pytest.mark.parametrize("name", NAMES)
def test_verdict_at_equality_fails_and_just_inside_passes(name):
    for safe_side in (False, True):
        inp, profile, x, n = case_at_equality(name, safe_side)
        check = checks_by_name(inp, n)[name]
        assert check.check_fn(profile, x, 600.0) is safe_side
        assert check.check_fn(profile=np.asarray(profile), x=x, t=600) is safe_side


def test_nan_front_fails_collapse_and_meltback(inp):
    checks = checks_by_name(inp, 2)
    for name in ("collapse", "meltback"):
        assert checks[name].check_fn([-40.0, math.nan], 0.001, 0.0) is False


def test_condenser_check_reads_the_pressure_set_point_at_t():
    inp = LyophilizationInput(chamber_pressure_profile=[(0.0, 0.5), (10.0, 20.0)])
    check = checks_by_name(inp, 1)["condenser_overload"]
    assert check.check_fn([-30.0], 0.0, 0.0) is False      # 0.5 Pa below P_sat(-60 °C)
    assert check.check_fn([-30.0], 0.0, 600.0) is True     # 20 Pa
    inp.condenser_temperature = -10.0                       # P_sat about 260 Pa
    assert check.check_fn([-30.0], 0.0, 600.0) is False


@pytest.mark.parametrize("x", [0.0, -0.001, -math.inf])
def test_choked_flow_passes_at_x_not_above_zero(inp, x):
    check = checks_by_name(inp, 3)["choked_flow"]
    # a gradient far above the sonic limit over a thin dried layer
    assert check.check_fn([-40.0, -60.0, 10.0], x, 0.0) is True
    assert check.check_fn([-40.0, -60.0, 10.0], 1e-9, 0.0) is False
    # the front is still looked up first
    with pytest.raises(IndexError):
        check.check_fn([-40.0, -60.0], x, 0.0)


def test_choked_flow_with_one_dried_node(inp):
    check = checks_by_name(inp, 1)["choked_flow"]
    for x in (1e-9, 1e-3, 1.0):
        assert check.check_fn([10.0, -200.0], x, 0.0) is True
    # its front lookup and saturation pressure still run
    with pytest.raises(IndexError):
        check.check_fn([], 1e-3, 0.0)
    with pytest.raises(ValueError, match="Temperature T must be > -273.15"):
        check.check_fn([math.nan], 1e-3, 0.0)


def test_choked_flow_flux_is_symmetric_and_errors_without_flux():
    inp = LyophilizationInput()
    cold_front = [-50.0, -20.0, -30.0]
    warm_front = [-50.0, -30.0, -20.0]   # T_f and T_prev swapped
    m_cold = float(format_violation(custom("{m_dot!r}"), cold_front, 0.003, 0.0, inp, 3).message)
    m_warm = float(format_violation(custom("{m_dot!r}"), warm_front, 0.003, 0.0, inp, 3).message)
    assert m_cold == m_warm == conducted_flux(0.05, -30.0, -20.0, 0.003, 2, 2.84e6)
    assert m_cold == pytest.approx(0.05 * 10.0 / 0.0015 / 2.84e6, rel=1e-15)
    # a record made without validation is refused naming the field
    no_enthalpy = LyophilizationInput().model_copy(update={"sublimation_enthalpy": 0.0})
    with pytest.raises(ValueError, match=r"^formulation holds a value its record refuses: sublimation_enthalpy = 0\.0: "):
        checks_by_name(no_enthalpy, 3)


def test_choked_flow_reads_the_conductivity_before_dividing_by_an_underflowing_node_spacing():
    # 5e-324 m over two node spacings leaves a spacing of 0.0 m: the product k_d (T_f - T_prev) is formed, its
    # conductivity read, before it is divided by that spacing
    inp = LyophilizationInput()
    check = checks_by_name(inp, 3)["choked_flow"]
    with pytest.raises(ZeroDivisionError, match=r"^float division by zero: x = 5e-324 m over 2 node spacings"):
        check.check_fn([-40.0, -30.0, -20.0], 5e-324, 0.0)
    object.__setattr__(inp, "dried_layer_thermal_conductivity", "abc")  # set past the record's check
    with pytest.raises(ValueError) as err:
        check.check_fn([-40.0, -30.0, -20.0], 5e-324, 0.0)
    assert not isinstance(err.value, ZeroDivisionError)
    assert str(err.value) == "formulation.dried_layer_thermal_conductivity: could not convert string to float: 'abc'"


@pytest.mark.parametrize("name", NAMES)
def test_check_functions_type_check_all_three_arguments(inp, name):
    fn = checks_by_name(inp, 2)[name].check_fn
    with pytest.raises(TypeError, match="^x must be a real number"):
        fn([-40.0, -30.0], "0.001", 0.0)
    with pytest.raises(TypeError, match="^t must be a real number"):
        fn([-40.0, -30.0], 0.001, None)


@pytest.mark.parametrize("name", ["collapse", "meltback", "choked_flow"])
def test_short_profile_is_an_index_error(inp, name):
    with pytest.raises(IndexError):
        checks_by_name(inp, 4)[name].check_fn(np.array([-40.0, -35.0, -30.0]), 0.0, 0.0)


class Formulation:
    """A stand-in input record with what building the checks reads."""

    crystallizing_excipient = False
    collapse_temperature = -32.0
    eutectic_temperature = -21.0
    condenser_overload_severity = "warning"


@pytest.mark.parametrize("severity", ["info", "critical"])
def test_condenser_severity_is_carried_as_given(severity):
    inp = LyophilizationInput(condenser_overload_severity=severity)
    assert build_lyo_safety_checks(inp, 3)[2].severity == severity


def test_a_stand_in_for_the_record_is_refused_naming_it():
    with pytest.raises(TypeError, match="^formulation must be a LyophilizationInput, not Formulation$"):
        build_lyo_safety_checks(Formulation(), 3)


def test_a_record_that_holds_its_checks_is_collected():
    # the checks keep the record by reference; a record that keeps its checks is a cycle
    inp = LyophilizationInput(collapse_temperature=-32.0, eutectic_temperature=-21.0)
    object.__setattr__(inp, "checks", build_lyo_safety_checks(inp, 3))
    assert inp.checks[1].check_fn([-40.0, -30.0, -20.0], 0.0, 0.0) is False   # above the eutectic
    ref = weakref.ref(inp)
    del inp
    gc.collect()
    assert ref() is None


class Unreadable:
    def __getitem__(self, i):
        raise RuntimeError("sensor offline")


@pytest.mark.parametrize("profile, exc, match", [
    (Unreadable(), RuntimeError, "sensor offline"),        # the container's own error passes through
    ([-40.0, None], TypeError, "NoneType"),
    ([-40.0, "warm"], ValueError, "could not convert string to float"),
    (5.0, TypeError, "not subscriptable"),
])
@pytest.mark.parametrize("name", ["collapse", "meltback", "choked_flow"])
def test_unreadable_profiles(inp, name, profile, exc, match):
    with pytest.raises(exc, match=match):
        checks_by_name(inp, 2)[name].check_fn(profile, 0.001, 0.0)
    with pytest.raises(exc, match=match):
        format_violation(custom("x"), profile, 0.001, 0.0, inp, 2)


# ------------------------------------------------------------------ violations


@pytest.mark.parametrize("name, profile, x, t, message", [
    ("collapse", [-40.0, -32.0], 0.001, 1234.5,
     "Collapse risk: T_product (-32.0°C) > T_collapse (-32.0°C) at t=1234s"),
    ("meltback", [-40.0, -20.96], 0.001, 1235.5,
     "Meltback risk: T_front (-21.0°C) >= T_eutectic (-21.0°C) at t=1236s"),
    ("condenser_overload", [-40.0, -30.0], 0.001, 600,
     "Condenser overload: P_sat(T_cond=-60.0°C)=1.1 Pa >= P_chamber (10.0 Pa) at t=600s"),
    ("choked_flow", [-40.0, -30.0], 0.0, 59.9,
     "Sonic flow warning: m_dot (0.00e+00 kg/(m²·s)) >= sonic limit ({:.2e} kg/(m²·s)) at t=60s".format(
         sonic_limit(-30.0))),
    ("choked_flow", [-40.0, -30.0], 0.002, 3600.0,
     "Sonic flow warning: m_dot (8.80e-05 kg/(m²·s)) >= sonic limit (4.53e-02 kg/(m²·s)) at t=3600s"),
])
def test_rendered_messages(inp, name, profile, x, t, message):
    check = checks_by_name(inp, 2)[name]
    v = format_violation(check, profile, x, t, inp, 2)
    assert v == LyoSafetyViolation(name, check.severity, float(t), message)
    assert type(v.t) is float


def test_every_field_of_the_map(lyo_input):
    profile = np.array([-45.0, -38.0, -33.5, -50.0])
    v = format_violation(custom(EVERY_FIELD), profile, 0.0025, 1500.0, lyo_input, 3)
    expected = [-33.5, effective_collapse_temperature(lyo_input), -33.5, lyo_input.eutectic_temperature,
                chamber_pressure_at(lyo_input, 1500.0), lyo_input.condenser_temperature, p_sat(-60.0), 1500.0,
                conducted_flux(0.05, -33.5, -38.0, 0.0025, 2, 2.84e6), sonic_limit(-33.5)]
    assert [float(s) for s in v.message.split("|")] == expected
    assert v.name == "custom" and v.severity == "info"


@pytest.mark.parametrize("template", [
    "Collapse at {T_product:.1f} with {unknown_field}",   # a field outside the map
    "Unclosed {T_product",                               # malformed
    "Stray } brace {t:.0f}",
    "Integer spec {t:d}",                                # a spec that does not suit a float
])
def test_template_problems_leave_the_template_as_is(inp, template):
    v = format_violation(custom(template, name="anything", severity="error"), [-40.0, -30.0], 0.001, 10.0, inp, 2)
    assert v == LyoSafetyViolation("anything", "error", 10.0, template)


def test_template_text_is_kept_whole(inp):
    # NUL characters and lone surrogates pass through the rendering unchanged
    check = SimpleNamespace(name="n\x00ame", severity="w\x00arn", message_template="a\x00b {t:.0f}s \ud800")
    v = format_violation(check, [-40.0, -30.0], 0.0, 12.0, inp, 2)
    assert v == LyoSafetyViolation("n\x00ame", "w\x00arn", 12.0, "a\x00b 12s \ud800")
    # a template that is not text cannot be rendered: the error reaches the caller
    not_text = SimpleNamespace(name="custom", severity="info", message_template=b"{t}")
    with pytest.raises(AttributeError, match="format"):
        format_violation(not_text, [-40.0, -30.0], 0.0, 12.0, inp, 2)


@pytest.mark.parametrize("template", ["{} at {t}", "{0:.1f}"])
def test_positional_fields_reach_the_caller(inp, template):
    with pytest.raises(IndexError):
        format_violation(custom(template), [-40.0, -30.0], 0.001, 10.0, inp, 2)


def test_rendering_errors_reach_the_caller(inp):
    with pytest.raises(IndexError):
        format_violation(custom("x"), [-40.0], 0.001, 10.0, inp, 2)
    with pytest.raises(TypeError, match="^t must be"):
        format_violation(custom("x"), [-40.0, -30.0], 0.001, "10", inp, 2)


# ------------------------------------------------------------------ set-point profiles

PLAIN = [(0, -40.0), (60, -20.0)]
STEP = [(0, 5.0), (10, 5.0), (10, 20.0), (30, 20.0)]
ZIGZAG = [(0.0, 0.0), (60.0, 60.0), (30.0, 100.0), (90.0, 10.0)]
FALLING = [(60.0, 1.0), (0.0, 2.0)]


@pytest.mark.parametrize("profile, t, value", [
    (PLAIN, 1800.0, -30.0), (PLAIN, 0.0, -40.0), (PLAIN, -60.0, -40.0), (PLAIN, 3600.0, -20.0),
    (PLAIN, 7200, -20.0), (PLAIN, 900.0, -35.0),
    ([(15.0, 7.5)], -1e9, 7.5), ([(15.0, 7.5)], 900.0, 7.5), ([(15.0, 7.5)], 1e9, 7.5),
    (STEP, 600.0, 5.0),        # the first segment that holds 10 min wins
    (STEP, 1200.0, 20.0), (STEP, 300.0, 5.0),
    (ZIGZAG, 45 * 60.0, 45.0), (ZIGZAG, 75 * 60.0, 32.5),   # scanned in list order
    (FALLING, 1800.0, 1.0), (FALLING, 3600.0, 1.0), (FALLING, 3601.0, 2.0),
    (ZIGZAG, math.nan, 10.0),  # no segment holds NaN: the last value
    ([(0, 1), (10, 3)], 300, 2.0),
])
def test_profile_reader(profile, t, value):
    got = safety._interp_profile(profile, t)
    assert type(got) is float and got == pytest.approx(value, rel=1e-15)


def test_profile_reader_failures():
    with pytest.raises(TypeError, match="^profile must be a list"):
        safety._interp_profile(tuple(PLAIN), 10.0)
    with pytest.raises(IndexError):
        safety._interp_profile([], 10.0)
    with pytest.raises(TypeError, match="^t must be"):
        safety._interp_profile(PLAIN, "10")
    bad = [(0, 1.0), (10, 2.0, 9.0), (20, 3.0)]
    assert safety._interp_profile(bad, 0.0) == 1.0          # the scan is not reached
    with pytest.raises(ValueError, match="too many values to unpack"):
        safety._interp_profile(bad, 300.0)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        safety._interp_profile([(0, 1.0), (10,), (20, 3.0)], 300.0)


def test_set_point_lookups_read_their_profiles(lyo_input):
    assert chamber_pressure_at(lyo_input, 300 * 60.0) == 10.0     # (0, 8) .. (600, 12)
    assert shelf_temperature_at(lyo_input, 30 * 60.0) == -30.0    # (0, -40) .. (60, -20)
    assert shelf_temperature_at(lyo_input, 1e7) == 20.0


# ------------------------------------------------------------------ checks evaluated by the solver

def through_python(check):
    """The same check, its function called through Python (no C++ body the solver can call)."""
    return SafetyCheck(name=check.name, check_fn=lambda profile, x, t, f=check.check_fn: f(profile, x, t),
                       severity=check.severity, message_template=check.message_template)


def heat_the_front(profile, x, t):
    """A check that raises every node to 50 degC in the array it is handed, and passes."""
    profile[:] = 50.0
    return True


# A warm cycle that crosses the collapse and meltback limits and overloads a warm condenser.
WARM = dict(shelf_temperature_profile=[(0.0, 0.0)], chamber_pressure_profile=[(0.0, 20.0)], condenser_temperature=-15.0,
            n_nodes=12, dt_max=300.0)


@pytest.mark.parametrize("first", [None, heat_the_front])
def test_the_solver_calls_the_package_checks_as_python_would(first):
    # the solver calls the package's check functions directly; the verdicts, and so the counts and the run,
    # are those of calling them through Python, also after a Python check changed the step's array
    from velanor.core.moving_boundary import MovingBoundarySolver

    inp = LyophilizationInput(**WARM)
    solver = MovingBoundarySolver(inp)
    checks = build_lyo_safety_checks(inp, solver.n_nodes_dried)
    lead = [] if first is None else [SafetyCheck(name="heater", check_fn=first)]
    direct = solver.solve_full(lead + checks)
    called = MovingBoundarySolver(inp).solve_full(lead + [through_python(c) for c in checks])
    assert direct.safety_summary == called.safety_summary
    assert direct.safety_summary["collapse"] > 0 and direct.safety_summary["condenser_overload"] > 0
    if first is not None:  # every step failed both on the heated array
        assert direct.safety_summary["collapse"] == direct.safety_summary["meltback"]
    for field in ("time", "T_front", "T_bottom", "X_front", "sublimation_rate"):
        np.testing.assert_array_equal(getattr(direct, field), getattr(called, field))


def test_checks_built_for_more_nodes_than_the_solver_has_fail_alike():
    from velanor.core.moving_boundary import MovingBoundarySolver

    inp = LyophilizationInput(**WARM)
    solver = MovingBoundarySolver(inp)
    n = solver.n_nodes_dried + solver.n_nodes_frozen + 1
    [collapse] = [c for c in build_lyo_safety_checks(inp, n) if c.name == "collapse"]
    with pytest.raises(IndexError) as direct:
        solver.solve_full([collapse])
    with pytest.raises(IndexError) as called:
        MovingBoundarySolver(inp).solve_full([through_python(collapse)])
    assert str(direct.value) == str(called.value) and str(direct.value).startswith(f"profile[{n - 1}]: ")


def fold_the_profile(profile, x, t):
    """A check that folds the array it is handed into two rows, and passes."""
    profile.shape = (2, -1)
    return True


def reinterpret_the_profile(profile, x, t):
    """A check that reads the array it is handed as 64-bit integers from then on, and passes."""
    profile.dtype = np.int64
    return True


def outcome(checks):
    from velanor.core.moving_boundary import MovingBoundarySolver

    try:
        return MovingBoundarySolver(LyophilizationInput(**WARM)).solve_full(checks).safety_summary
    except Exception as err:  # noqa: BLE001 - the error itself is what is compared
        return type(err), str(err)


@pytest.mark.parametrize("first, kind, start", [
    # every later check reads the front as the folded array's row: past its two rows
    (fold_the_profile, IndexError, "profile[{front}]: index {front} is out of bounds for axis 0 with size 2"),
    # every later check reads an integer of some 1e18: the choked-flow check's saturation pressure refuses it
    (reinterpret_the_profile, ValueError, "Temperature T must be > -273.15 °C (absolute zero); got -"),
])
def test_checks_after_a_python_check_read_the_array_as_that_check_left_it(first, kind, start):
    from velanor.core.moving_boundary import MovingBoundarySolver

    inp = LyophilizationInput(**WARM)
    front = MovingBoundarySolver(inp).n_nodes_dried - 1
    checks = build_lyo_safety_checks(inp, front + 1)
    lead = [SafetyCheck(name="reshaper", check_fn=first)]
    direct, called = outcome(lead + checks), outcome(lead + [through_python(c) for c in checks])
    assert direct == called
    assert direct[0] is kind and direct[1].startswith(start.format(front=front))


def test_an_uninitialised_check_function_is_refused_by_the_solver_as_by_its_call():
    # made by __new__ alone, it holds no check: the solver refuses it as calling it does
    blank = safety._LyoSafetyCheckFunction.__new__(safety._LyoSafetyCheckFunction)
    with pytest.warns(RuntimeWarning, match="uninitialized instance"):
        called = outcome([through_python(SafetyCheck(name="blank", check_fn=blank))])
    with pytest.warns(RuntimeWarning, match="uninitialized instance"):
        direct = outcome([SafetyCheck(name="blank", check_fn=blank)])
    assert direct == called and direct[0] is TypeError and "incompatible function arguments" in direct[1]
