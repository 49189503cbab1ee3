"""Numbers no float or 64-bit integer can hold, given to the native modules' real and integer parameters:
each is a ValueError that names the argument and the range it must lie in, never a bare OverflowError."""

import math
from fractions import Fraction

import pytest

from velanor.analysis.uncertainty import Distribution
from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core.building_envelope import EnvelopeModel
from velanor.core.psychrometrics import saturated_vapor_pressure
from velanor.suites.pharma.lyophilization.safezone import compute_safezone, robust_safezone
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput
from velanor.suites.thermal.building_hvac.solar import solar_position
from velanor.suites.thermal.building_hvac.tradeoff import optimize_design
from velanor.suites.thermal.furnace.models import FurnaceDesignInput
from velanor.suites.thermal.furnace.optimize import FurnaceOptimizer
from velanor.suites.thermal.heatpump.geoloop import borefield_length, g_factor

FLOAT_RANGE = "is beyond the range of a float (magnitude at most 1.7976931348623157e+308)"
INT_RANGE = "an integer from -9223372036854775808 to 9223372036854775807 is due"
GRID = ((-20.0, -10.0, 10.0), (5.0, 15.0, 10.0))
BOREFIELD = dict(qlc_kw=72.0, qlh_kw=47.0, cop_c=4.2, cop_h=4.4, plfm=0.28, eflh_c_h=760.0, eflh_h_h=245.0,
                 k_ground_w_mk=2.4, alpha_m2_day=0.1, t_ground_c=15.0, t_wi_c=30.0, t_wo_c=35.0, fsc=1.04, rb=0.11,
                 bore_diameter_m=0.15, month_days=30.0, peak_hours=4.0, tp_c=0.0)


@pytest.mark.parametrize("call, message", [
    (lambda: saturated_vapor_pressure(10**400), f"t_c (an integer of about 401 digits) {FLOAT_RANGE}"),
    (lambda: saturated_vapor_pressure(-(10**400)), f"t_c (a negative integer of about 401 digits) {FLOAT_RANGE}"),
    (lambda: g_factor(Fraction(10**400, 3)), f"fo (a Fraction) {FLOAT_RANGE}"),
    (lambda: solar_position(40.0, 172, 2**1100), f"hour (an integer of about 332 digits) {FLOAT_RANGE}"),
])
def test_a_real_number_beyond_a_float_is_refused_naming_the_argument(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message


COUNTS = [
    ("n_trials", lambda v: FurnaceOptimizer(FurnaceDesignInput()).optimize(n_trials=v)),
    ("seed", lambda v: FurnaceOptimizer(FurnaceDesignInput()).optimize(n_trials=1, seed=v)),
    ("seed", lambda v: optimize_design(BuildingHVACInput(), n_trials=1, seed=v)),
    ("parallel", lambda v: compute_safezone(LyophilizationInput(), *GRID, parallel=v)),
    ("n_mc", lambda v: robust_safezone(LyophilizationInput(), {"h_shelf": Distribution.normal(20.0, 2.0)}, v, *GRID)),
    ("years", lambda v: borefield_length(**BOREFIELD, years=v)),
    ("day", lambda v: solar_position(40.0, v, 12.0)),
    ("hour", lambda v: EnvelopeModel(None).internal_loads("office", v)),
]


@pytest.mark.parametrize("value, text", [
    (2**63, "= 9223372036854775808 is out of range"),
    (-(2**63) - 1, "= -9223372036854775809 is out of range"),
    (10**400, "(an integer of about 401 digits) is out of range"),
    (math.inf, "= inf is not a finite number"),
    (-math.inf, "= -inf is not a finite number"),
])
@pytest.mark.parametrize("name, call", COUNTS, ids=[f"{name}-{i}" for i, (name, _) in enumerate(COUNTS)])
def test_a_count_beyond_64_bits_or_infinite_is_refused_naming_the_argument(name, call, value, text):
    with pytest.raises(ValueError) as err:
        call(value)
    # the range is the 64-bit one where the module holds the count as an integer; a module that checks
    # for a finite number first says so alone
    assert str(err.value) in (f"{name} {text}: {INT_RANGE}", f"{name} {text}")
