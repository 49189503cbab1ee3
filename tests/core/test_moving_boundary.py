"""The safety-check record and the logger of the moving-boundary solver."""

import dataclasses
import logging
import re
import typing

import pytest

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core import moving_boundary
from velanor.core.moving_boundary import SafetyCheck
from velanor.suites.pharma.lyophilization.safety import build_lyo_safety_checks


def below(profile, x, t):
    return profile[-1] < -30.0


def test_record_keeps_the_fields_unchanged_and_calls_the_check():
    tmpl = "Collapse risk: T_product ({T_product:.1f}°C) at t={t:.0f}s"
    check = SafetyCheck(name="collapse", check_fn=below, severity="error", message_template=tmpl)
    assert (check.name, check.severity, check.message_template) == ("collapse", "error", tmpl)
    assert check.check_fn([-40.0, -35.0], 0.001, 10.0) is True
    assert check.check_fn([-40.0, -20.0], 0.001, 10.0) is False
    assert [f.name for f in dataclasses.fields(SafetyCheck)] == ["name", "check_fn", "severity", "message_template"]
    assert SafetyCheck("meltback", below) == SafetyCheck("meltback", below, "error", "")


@pytest.mark.parametrize(
    "name, severity",
    [("c", "critical"), ("c", "fatal"), ("c", "Warnung"), ("nul\x00name", "sev\x00erity"), ("\ud800", "\udfff")],
)
def test_any_non_empty_text_is_kept_as_it_is(name, severity):
    check = SafetyCheck(name=name, check_fn=below, severity=severity, message_template="t=\x00{t}")
    assert (check.name, check.severity, check.message_template) == (name, severity, "t=\x00{t}")


@pytest.mark.parametrize(
    "kwargs, kind, msg",
    [
        ({"name": 1, "check_fn": below}, TypeError, "SafetyCheck name must be text; got int."),
        ({"name": "c", "check_fn": 3.0}, TypeError, "SafetyCheck check_fn must be callable; got float."),
        ({"name": "c", "check_fn": below, "severity": ""}, ValueError, "SafetyCheck severity must be non-empty text; got ''."),
        ({"name": "c", "check_fn": below, "severity": None}, TypeError, "SafetyCheck severity must be text; got NoneType."),
        ({"name": "c", "check_fn": below, "severity": b"error"}, TypeError, "SafetyCheck severity must be text; got bytes."),
        ({"name": "c", "check_fn": below, "message_template": None}, TypeError,
         "SafetyCheck message_template must be text; got NoneType."),
    ],
)
def test_invalid_records_are_refused(kwargs, kind, msg):
    with pytest.raises(kind, match=f"^{re.escape(msg)}$"):
        SafetyCheck(**kwargs)


def test_severities_cover_what_the_input_record_offers():
    offered = typing.get_args(LyophilizationInput.model_fields["condenser_overload_severity"].annotation)
    assert moving_boundary.SEVERITIES == ("info", "warning", "error", "critical")
    assert set(offered) == set(moving_boundary.SEVERITIES)
    # the condenser check carries the record's severity, "critical" included
    checks = build_lyo_safety_checks(LyophilizationInput(condenser_overload_severity="critical"), 6)
    assert [c.severity for c in checks] == ["error", "error", "critical", "warning"]


def test_logger_is_the_module_logger():
    assert moving_boundary.logger is logging.getLogger("velanor.core.moving_boundary")
