"""Warm-up and soak cycle of a batch furnace (FurnaceTransientCycle, run_transient_cycle)."""

import math

import pytest

from velanor._args import ZeroDivisorError
from velanor.suites.thermal.furnace import transient
from velanor.suites.thermal.furnace.budget import FurnaceBudget, run_budget
from velanor.suites.thermal.furnace.models import FurnaceDesignInput
from velanor.suites.thermal.furnace.transient import FurnaceTransientCycle, run_transient_cycle

from furnace_inputs import design, no_warnings  # noqa: F401 (the fixture is used by pytestmark)

KEYS = ["phase", "warmup_hours", "soak_hours", "cooldown_hours", "warmup_fuel_kwh", "soak_fuel_kwh",
        "total_batch_fuel_kwh", "steady_fuel_kw", "peak_fuel_kw", "product_heat_kwh", "cooldown_recoverable_kwh",
        "temperature_series", "fuel_series", "warmup_energy_balance"]
BALANCE_KEYS = ["fuel_kwh", "product_heat_kwh", "wall_loss_kwh", "flue_loss_kwh", "other_loss_kwh",
                "closure_residual"]
BATCH = {"batch_load_kg": 4000.0, "load_cp_kj_kgk": 0.5, "warmup_hours": 1.0}
COAL = {"C": 0.8, "H": 0.05, "O": 0.05, "N": 0.01, "S": 0.01, "ash": 0.06, "moisture": 0.02}


pytestmark = pytest.mark.usefixtures("no_warnings")


@pytest.fixture
def budget_copies(monkeypatch):
    """Records the (operating_temperature, useful_heat_load, flue_gas_temp) of every copy the cycle balances."""
    seen = []

    def recording(copy):
        seen.append((copy.operating_temperature, copy.useful_heat_load, copy.flue_gas_temp))
        return FurnaceBudget(copy)

    monkeypatch.setattr(transient, "FurnaceBudget", recording)
    return seen


def hand_step_fuel(inp, t_mid, power):
    """Fuel input (kW) of one warm-up step by hand: the budget of a copy at t_mid with the flue gas scaled."""
    t_op, t_amb = inp.operating_temperature, inp.ambient_temp
    t_ref = 0.7 * t_op if inp.flue_gas_temp is None else inp.flue_gas_temp
    t_flue = t_amb + (t_ref - t_amb) * (t_mid - t_amb) / (t_op - t_amb) if t_op > t_amb else t_ref
    copy = inp.model_copy(update={"operating_temperature": t_mid, "useful_heat_load": power,
                                  "flue_gas_temp": max(t_flue, t_amb + 1.0)})
    return run_budget(copy)["budget"]["fuel_input"]


@pytest.mark.parametrize("update, batch", [
    ({}, BATCH),
    ({"flue_gas_temp": 450.0, "ambient_temp": 5.0}, {**BATCH, "step_hours": 0.1, "t_init": -10.0}),
    ({"wall_geometry": "cylindrical", "wall_diameter_m": 3.0, "wall_length_m": 6.0, "operating_temperature": 850.0},
     {"batch_load_kg": 12000, "load_cp_kj_kgk": 0.46, "warmup_hours": 3, "step_hours": 0.5}),
    ({"fuel_type": "coal", "fuel_composition": COAL, "excess_air_ratio": 1.3},
     {**BATCH, "warmup_hours": 2.5, "step_hours": 1.0}),
])
def test_each_warm_up_step_is_one_budget_and_the_warm_up_energy_closes(update, batch):
    inp = design(**update)
    out = run_transient_cycle(inp, **batch)
    assert list(out) == KEYS and list(out["warmup_energy_balance"]) == BALANCE_KEYS
    m, cp, hours = batch["batch_load_kg"], batch["load_cp_kj_kgk"], batch["warmup_hours"]
    n = max(1, round(hours / batch.get("step_hours", 0.25)))
    t0, t_op = batch.get("t_init", 20.0), inp.operating_temperature
    power = m * cp * (t_op - t0) / (hours * 3600.0)
    ends = [t0 + (t_op - t0) * (i + 1) / n for i in range(n)]
    mids = [((t0 + (t_op - t0) * i / n) + end) / 2.0 for i, end in enumerate(ends)]
    assert out["temperature_series"] == ends and ends[-1] == pytest.approx(t_op, rel=1e-15)
    assert out["fuel_series"] == [hand_step_fuel(inp, t, power) for t in mids]
    assert out["peak_fuel_kw"] == max(out["fuel_series"])
    assert out["product_heat_kwh"] == out["cooldown_recoverable_kwh"] == m * cp * (t_op - t0) / 3600.0

    # the fuel of the warm-up is the heat stored in the batch plus the losses (the budgets close exactly;
    # what is left is the rounding of a few sums of n terms)
    bal = out["warmup_energy_balance"]
    assert bal["fuel_kwh"] == out["warmup_fuel_kwh"] == sum(out["fuel_series"]) * (hours / n)
    losses = bal["wall_loss_kwh"] + bal["flue_loss_kwh"] + bal["other_loss_kwh"]
    assert bal["fuel_kwh"] == pytest.approx(bal["product_heat_kwh"] + losses, rel=1e-12)
    assert 0.0 <= bal["closure_residual"] < 1e-12
    assert min(bal["wall_loss_kwh"], bal["flue_loss_kwh"], bal["other_loss_kwh"]) > 0.0


def test_the_soak_burns_at_the_steady_rate_of_the_design_point():
    inp = design()
    out = run_transient_cycle(inp, **{**BATCH, "batch_load_kg": 2000.0}, soak_hours=3.5)
    # the steady copy's flue temperature is 0.7 x 1000 °C scaled at the design point: the same up to rounding
    assert out["steady_fuel_kw"] == pytest.approx(run_budget(inp)["budget"]["fuel_input"], rel=1e-13)
    assert out["soak_fuel_kwh"] == out["steady_fuel_kw"] * 3.5
    assert out["total_batch_fuel_kwh"] == out["warmup_fuel_kwh"] + out["soak_fuel_kwh"]
    # the soak rate (full useful load) is above every warm-up step and is not the peak
    assert out["steady_fuel_kw"] > out["peak_fuel_kw"] == max(out["fuel_series"])


@pytest.mark.parametrize("soak, expected", [(None, 1.0), (0, 0.0), (0.0, 0.0), (3.5, 3.5), (2, 2.0)])
def test_only_none_selects_a_soak_as_long_as_the_warm_up(soak, expected):
    cycle = FurnaceTransientCycle(design(), **BATCH, soak_hours=soak)
    assert cycle._soak_hours == expected and type(cycle._soak_hours) is float
    out = cycle.run()
    assert out["soak_hours"] == expected and out["soak_fuel_kwh"] == out["steady_fuel_kw"] * expected


@pytest.mark.parametrize("warmup, step, n", [
    (1.0, 0.25, 4), (0.625, 0.25, 2), (0.875, 0.25, 4), (0.1, 0.25, 1),  # ratios 4, 2.5, 3.5, 0.4
    (1.0, 0.6, 2), (1.0, 2.0, 1), (1.0, -0.5, 1), (1.0, math.inf, 1), (1.0, 1e-5, 100000),
])
def test_the_step_count_rounds_half_to_even_and_is_at_least_one(warmup, step, n):
    cycle = FurnaceTransientCycle(design(), **{**BATCH, "warmup_hours": warmup, "step_hours": step, "t_init": 0.0})
    mids = []
    parts = {"budget": {"fuel_input": 2.0, "wall_loss": 0.5, "flue_gas": 0.25, "other": 0.25}}
    cycle._balance_at = lambda t, p: mids.append(t) or parts  # counts the budgets without running them
    out = cycle.run()
    assert len(mids) == n + 1 and mids[-1] == 1000.0  # n steps, then the design point
    assert len(out["temperature_series"]) == len(out["fuel_series"]) == n
    assert out["temperature_series"][0] == 1000.0 / n and out["temperature_series"][-1] == 1000.0
    assert out["warmup_fuel_kwh"] == pytest.approx(2.0 * warmup, rel=1e-12)


def test_warm_up_copies_scale_the_flue_gas_between_ambient_and_its_design_value(budget_copies):
    inp = design(ambient_temp=20.0, operating_temperature=1020.0, flue_gas_temp=520.0)
    run_transient_cycle(inp, **{**BATCH, "warmup_hours": 1.0, "t_init": 20.0}, step_hours=0.5)
    power = 4000.0 * 0.5 * 1000.0 / 3600.0
    assert budget_copies == [
        (270.0, power, 20.0 + 500.0 * 250.0 / 1000.0),  # step 1: mean 270 °C, a quarter of the rise
        (770.0, power, 20.0 + 500.0 * 750.0 / 1000.0),
        (1020.0, 500.0, 520.0),  # the steady design point with the input's own load
    ]
    assert all(type(v) is float for copy in budget_copies for v in copy)


@pytest.mark.parametrize("update, t_furnace, flue", [
    ({"flue_gas_temp": None, "operating_temperature": 1000.0}, 1000.0, 700.0),  # 0.7 x the design temperature
    ({"flue_gas_temp": None, "operating_temperature": 1000.0}, 500.0, 20.0 + 680.0 * 480.0 / 980.0),
    ({"flue_gas_temp": None, "operating_temperature": 1000.0}, 20.0, 21.0),  # never below ambient + 1
    ({"flue_gas_temp": 300.0, "operating_temperature": 15.0}, 500.0, 300.0),  # furnace not above ambient
    ({"flue_gas_temp": 10.0, "operating_temperature": 15.0}, 15.0, 21.0),
])
def test_the_balance_of_a_step_sets_temperature_load_and_flue_gas(budget_copies, update, t_furnace, flue):
    cycle = FurnaceTransientCycle(design(**update), **{**BATCH, "t_init": 0.0})
    out = cycle._balance_at(t_furnace, 123)
    assert budget_copies == [(t_furnace, 123.0, pytest.approx(flue, rel=1e-15))]
    assert list(out) == list(run_budget(design()))


def test_a_batch_at_the_operating_temperature_only_pays_the_losses():
    inp = design()
    out = run_transient_cycle(inp, **{**BATCH, "t_init": 1000.0})
    assert out["product_heat_kwh"] == 0.0 and out["temperature_series"] == [1000.0] * 4
    wall_only = hand_step_fuel(inp, 1000.0, 0.0)
    assert out["fuel_series"] == [wall_only] * 4
    assert out["warmup_energy_balance"]["closure_residual"] < 1e-12


def test_the_cool_down_is_only_reported_and_runs_recompute():
    inp = design()
    before = inp.model_dump()
    cycle = FurnaceTransientCycle(inp, **BATCH, cooldown_hours=7)
    first = cycle.run()
    assert first == cycle.run() and first is not cycle.run()
    other = run_transient_cycle(inp, **BATCH)
    assert first["cooldown_hours"] == 7.0 and other["cooldown_hours"] == 2.0
    assert {k: v for k, v in first.items() if k != "cooldown_hours"} == {
        k: v for k, v in other.items() if k != "cooldown_hours"}
    assert inp.model_dump() == before


def test_the_constructor_keeps_its_values_as_floats():
    inp = design()
    cycle = FurnaceTransientCycle(inp, batch_load_kg=10, load_cp_kj_kgk=1, warmup_hours=2, step_hours=1, t_init=0,
                                  soak_hours=3, cooldown_hours=0)
    assert cycle._input is inp
    values = [cycle._m, cycle._cp, cycle._warmup_hours, cycle._step_hours, cycle._t_init, cycle._soak_hours,
              cycle._cooldown_hours]
    assert values == [10.0, 1.0, 2.0, 1.0, 0.0, 3.0, 0.0] and all(type(v) is float for v in values)


@pytest.mark.parametrize("change, kind, message", [
    ({"batch_load_kg": 0}, ValueError, "batch_load_kg = 0.0 <= 0: set the batch mass"),
    ({"batch_load_kg": -5.0, "load_cp_kj_kgk": 0.0}, ValueError, "batch_load_kg = -5.0 <= 0: set the batch mass"),
    ({"batch_load_kg": math.nan}, ValueError, "batch_load_kg = nan is not finite"),
    ({"load_cp_kj_kgk": 0.0, "warmup_hours": 0.0}, ValueError, "load_cp_kj_kgk = 0.0 <= 0"),
    ({"load_cp_kj_kgk": math.inf}, ValueError, "load_cp_kj_kgk = inf is not finite"),
    ({"warmup_hours": -1}, ValueError, "warmup_hours = -1.0 <= 0"),
    ({"t_init": -273.15}, ValueError, "t_init = -273.15 <= -273.15 (absolute zero)"),
    ({"soak_hours": -0.5}, ValueError, "soak_hours = -0.5 < 0"),
    ({"soak_hours": math.nan}, ValueError, "soak_hours = nan is not finite"),
    ({"cooldown_hours": -1.0}, ValueError, "cooldown_hours = -1.0 < 0"),
    ({"batch_load_kg": "4000"}, TypeError, "batch_load_kg must be a real number, not str"),
    ({"warmup_hours": None}, TypeError, "warmup_hours must be a real number, not NoneType"),
    ({"soak_hours": "1"}, TypeError, "soak_hours must be a real number, not str"),
    ({"step_hours": None}, TypeError, "step_hours must be a real number, not NoneType"),
])
def test_the_constructor_refuses_values_that_cannot_be_meant(change, kind, message):
    with pytest.raises(kind) as err:
        FurnaceTransientCycle(design(), **{**BATCH, **change})
    assert str(err.value) == message


@pytest.mark.parametrize("change, update, kind, message", [
    # a ZeroDivisorError: the ZeroDivisionError of the division, and a ValueError naming the step
    ({"step_hours": 0.0}, {}, ZeroDivisorError,
     "float division by zero: step_hours = 0.0 (the warm-up is cut into warmup_hours / step_hours steps)"),
    ({"step_hours": math.nan}, {}, ValueError,
     "step_hours = nan: the step count warmup_hours / step_hours is not a number"),
    ({"step_hours": 0.5**20}, {}, ValueError, "warm-up steps warmup_hours / step_hours = 1048576.0 > 100000 "
     "(step_hours = 9.5367431640625e-07 h, warmup_hours = 1.0 h)"),
    ({"warmup_hours": 150.0, "step_hours": 0.001}, {}, ValueError,
     "warm-up steps warmup_hours / step_hours = 150000.0 > 100000 (step_hours = 0.001 h, warmup_hours = 150.0 h)"),
    ({"t_init": 1200.0}, {}, ValueError,
     "t_init = 1200.0 > operating_temperature = 1000.0: the warm-up heats the batch to the operating temperature"),
    ({"batch_load_kg": 1e308, "load_cp_kj_kgk": 10.0}, {}, ValueError,
     "batch heating power = inf kW is not finite (batch_load_kg x load_cp_kj_kgk x temperature rise / warmup_hours)"),
    ({}, {"operating_temperature": math.nan}, ValueError, "operating_temperature = nan is not finite"),
    ({}, {"ambient_temp": "20"}, TypeError, "ambient_temp must be a real number, not str"),
])
def test_run_refuses_cycles_that_cannot_be_meant(budget_copies, change, update, kind, message):
    cycle = FurnaceTransientCycle(design(**update), **{**BATCH, **change})
    with pytest.raises(kind) as err:
        cycle.run()
    assert str(err.value) == message
    assert budget_copies == []  # refused before any budget ran


def test_budget_errors_pass_unchanged():
    inp = design(flue_gas_temp=50000.0)  # the first step's flue gas already eats the heating value
    with pytest.raises(ValueError) as expected:
        hand_step_fuel(inp, 142.5, 4000.0 * 0.5 * 980.0 / 3600.0)
    assert str(expected.value).startswith("heat balance infeasible")
    with pytest.raises(ValueError) as err:
        run_transient_cycle(inp, **BATCH)
    assert str(err.value) == str(expected.value)


def test_run_transient_cycle_passes_its_keywords_on():
    inp = design()
    assert run_transient_cycle(inp, **BATCH, step_hours=0.5, t_init=100.0, soak_hours=0.0, cooldown_hours=1.0) == (
        FurnaceTransientCycle(inp, **BATCH, step_hours=0.5, t_init=100.0, soak_hours=0.0, cooldown_hours=1.0).run())
    with pytest.raises(TypeError):
        run_transient_cycle(inp, **BATCH, step=0.5)
    with pytest.raises(TypeError):
        FurnaceTransientCycle(inp, 4000.0, 0.5, 1.0)  # the batch figures are keyword-only


def test_the_names_and_signatures():
    assert transient.__all__ == ("FurnaceTransientCycle", "run_transient_cycle")
    assert transient.FurnaceDesignInput is FurnaceDesignInput
    for fn, returns in ((run_transient_cycle, "dict[str, typing.Any]"), (FurnaceTransientCycle.run, "dict[str, typing.Any]"),
                        (FurnaceTransientCycle._balance_at, "dict[str, typing.Any]"),
                        (FurnaceTransientCycle.__init__, "None")):
        signature = fn.__doc__.splitlines()[0]
        assert signature.startswith(fn.__name__ + "(") and "object" not in signature
        assert signature.endswith(" -> " + returns)
    assert "*, batch_load_kg: float" in FurnaceTransientCycle.__init__.__doc__.splitlines()[0]
