"""Annual temperature-bin simulation of a heat pump (velanor.suites.thermal.heatpump.annual)."""

import math
from types import SimpleNamespace as NS

import numpy as np
import pytest

from velanor.core import refrigerant_cycle
from velanor.core.hvac_system import HVACSystemModel
from velanor.core.refrigerant_cycle import RefrigerantError, VaporCompressionCycle
from velanor.core.weather_data import Bin, load_city
from velanor.data import thermal_data_loader as loader
from velanor.data.thermal_data_loader import load_key_values, load_thermal_table
from velanor.suites.thermal.heatpump import annual, ratings
from velanor.suites.thermal.heatpump.annual import AnnualSimulation, annual_simulation
from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput
from velanor.suites.thermal.heatpump.ratings import CopMap

PENALTY = 1.0 - annual._DEFROST_FRACTION * (1.0 - annual._DEFROST_RECOVERY)
ALWAYS_KEYS = ["gwp_check", "seasonal_cop", "annual_energy_kwh", "annual_delivered_kwh", "annual_hours",
               "skipped_bins"]


def design(**update):
    return HeatPumpDesignInput().model_copy(update=update)


def profile_design(pairs, **update):
    return design(city=None, load_profile=pairs, **update)


@pytest.fixture
def no_map(monkeypatch):
    """No packaged COP map: every bin COP comes from the cycle."""
    monkeypatch.setattr(ratings, "load_optional_table", lambda name: None)


@pytest.fixture
def small_map(monkeypatch):
    """A packaged map over -10 to 10 °C and part loads 0.5 to 1."""
    table = {(-10.0, 0.5): 2.2, (-10.0, 1.0): 2.0, (0.0, 0.5): 3.3, (0.0, 1.0): 3.0, (10.0, 0.5): 4.4,
             (10.0, 1.0): 4.0}
    rows = [{"t_out": t, "plr": p, "cop": c} for (t, p), c in table.items()]
    monkeypatch.setattr(ratings, "load_optional_table", lambda name: rows)


def steady(kw):
    """A cycle answer: COP 5 at 40 K of lift, falling with the lift; 1 kW of cooling unless Q_evap is given."""
    power = (kw["T_cond"] - kw["T_evap"]) / 200.0
    q = kw.get("Q_evap", 1.0)
    return NS(cooling_capacity_kw=q, heating_capacity_kw=q * (1 + power), compressor_power_kw=q * power,
              cop=1.0 / power)


def failing_bins(error):
    """A cycle answer that fails for every bin (the design-point solves, with or without Q_evap, still work)."""
    def answer(kw):
        if kw["T_cond"] == 45.0 and kw["T_evap"] == 7.0:
            return steady(kw)
        raise error
    return answer


class Cycle:
    """A stand-in for the vapour-compression cycle: records every solve and answers with `answer`."""

    calls = []
    answer = staticmethod(steady)

    def __init__(self, refrigerant):
        self.refrigerant = refrigerant

    def solve(self, **kw):
        Cycle.calls.append(kw)
        return Cycle.answer(kw)


@pytest.fixture
def cycle(monkeypatch, no_map):
    Cycle.calls = []
    monkeypatch.setattr(annual, "VaporCompressionCycle", Cycle)
    monkeypatch.setattr(Cycle, "answer", staticmethod(steady))
    return Cycle


# ---------------------------------------------------------------- set-up


def test_module_constants_come_from_the_engineering_tables():
    hp, hvac = load_key_values("heat_pump_engineering"), load_key_values("hvac_design_conditions")
    assert annual._HP_ENG == hp and annual._HVAC_COND == hvac
    expected = {"_DT_EVAP_SLIDE": hp["annual_dt_evap_slide_k"], "_DT_COND_SLIDE": hp["annual_dt_cond_slide_k"],
                "_BALANCE_T_HEAT": hvac["heating_balance_temperature_c"],
                "_DESIGN_T_HEAT": hp["annual_design_t_heat_c"],
                "_BALANCE_T_COOL": hvac["cooling_balance_temperature_c"],
                "_DESIGN_T_COOL": hp["annual_design_t_cool_c"], "_FROST_T_MIN": hp["defrost_frost_t_min_c"],
                "_FROST_T_MAX": hp["defrost_frost_t_max_c"], "_DEFROST_FRACTION": hp["defrost_fraction_per_hour"],
                "_DEFROST_RECOVERY": hp["defrost_recovery_ratio"]}
    for name, value in expected.items():
        assert getattr(annual, name) == value and type(getattr(annual, name)) is float
    assert annual._HEAT_EDGES == [-26.0 + 2.0 * i for i in range(23)] and annual._HEAT_EDGES[-1] == 18.0
    assert annual._COOL_EDGES == [20.0 + 2.0 * i for i in range(14)] and annual._COOL_EDGES[-1] == 46.0
    assert annual.__all__ == ("AnnualSimulation", "annual_simulation")


B_H, D_H = annual._BALANCE_T_HEAT, annual._DESIGN_T_HEAT
B_C, D_C = annual._BALANCE_T_COOL, annual._DESIGN_T_COOL


@pytest.mark.parametrize("line, t, fraction", [
    (annual._heating_load, D_H, 1.0), (annual._heating_load, D_H - 30.0, 1.0), (annual._heating_load, B_H, 0.0),
    (annual._heating_load, B_H + 20.0, 0.0), (annual._heating_load, (B_H + D_H) / 2, 0.5),
    (annual._heating_load, B_H - 0.25 * (B_H - D_H), 0.25),
    (annual._cooling_load, D_C, 1.0), (annual._cooling_load, D_C + 10.0, 1.0), (annual._cooling_load, B_C, 0.0),
    (annual._cooling_load, B_C - 30.0, 0.0), (annual._cooling_load, (B_C + D_C) / 2, 0.5),
])
def test_load_lines(line, t, fraction):
    assert line(t) == pytest.approx(fraction, abs=1e-15)
    assert type(line(t)) is float


def test_load_lines_of_nan_and_of_a_balance_at_the_design_temperature(monkeypatch):
    assert math.isnan(annual._heating_load(math.nan)) and math.isnan(annual._cooling_load(math.nan))
    monkeypatch.setattr(annual, "_DESIGN_T_HEAT", B_H)
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        annual._heating_load(0.0)


def test_construction_builds_the_cycle_the_part_load_model_and_the_map():
    inp = design(refrigerant="R290")
    sim = AnnualSimulation(inp)
    assert sim._input is inp
    assert isinstance(sim._cycle, VaporCompressionCycle) and sim._cycle.refrigerant == "R290"
    assert isinstance(sim._system, HVACSystemModel)
    assert (sim._system.system_type, sim._system.rated_cop, sim._system.cycling_loss_coefficient) == (
        "heat_pump", 3.5, annual._HP_ENG["annual_cycling_loss_coefficient"])
    assert sim._cop_map is None  # no map is packaged: the bin COPs follow the design record


def test_a_packaged_map_is_read_for_every_object(small_map):
    inp = design()
    sim = AnnualSimulation(inp)
    assert isinstance(sim._cop_map, CopMap) and sim._cop_map.interp(0.0, 1.0) == 3.0
    assert sim._cop_map is not AnnualSimulation(inp)._cop_map


def test_construction_fails_on_an_unknown_refrigerant_or_a_missing_key(monkeypatch):
    with pytest.raises(RefrigerantError, match="^unknown refrigerant 'R12'; known: R32, R410A, "):
        AnnualSimulation(design(refrigerant="R12"))
    monkeypatch.setattr(annual, "_HP_ENG", {})
    with pytest.raises(KeyError, match="annual_cycling_loss_coefficient"):
        AnnualSimulation(design())


def test_a_city_takes_precedence_over_a_load_profile(monkeypatch, cycle):
    calls = []
    hot = Bin(30.0, 10.0, 0.6)
    cold = Bin(-5.0, 100.0, 0.8)

    class Weather:
        def to_bin_table(self, edges, load_fraction_fn=None):
            calls.append(("to_bin_table", edges, load_fraction_fn))
            return [cold] if edges is annual._HEAT_EDGES else [hot]

    def fake_load_city(*args, **kw):
        calls.append(("load_city", args, kw))
        return Weather()

    monkeypatch.setattr(annual, "load_city", fake_load_city)
    heat, cool = AnnualSimulation(design(city="Athens", load_profile=[(0.0, 5.0)]))._build_bins()
    assert [c[:2] for c in calls] == [("load_city", ("Athens",)), ("to_bin_table", annual._HEAT_EDGES),
                                      ("to_bin_table", annual._COOL_EDGES)]
    # the load lines run to Athens' own design temperatures (2.0 and 36.5 °C), not the table's
    heating_line, cooling_line = calls[1][2], calls[2][2]
    assert [heating_line(t) for t in (2.0, 0.5 * (B_H + 2.0), B_H)] == [1.0, 0.5, 0.0]
    assert [cooling_line(t) for t in (B_C, 0.5 * (B_C + 36.5), 36.5)] == [0.0, 0.5, 1.0]
    assert [(b.t_out, b.hours, b.load_fraction) for b in heat] == [(-5.0, 100.0, 0.8)]
    assert [(b.t_out, b.hours, b.load_fraction) for b in cool] == [(30.0, 10.0, 0.6)]
    assert heat[0] is not cold and cold.cop_at_bin is None  # new records; the weather's bins are not changed
    # the COPs were asked at each bin's temperature and load
    assert [c["T_evap"] for c in cycle.calls] == [-5.0 - annual._DT_EVAP_SLIDE, 7.0]


def test_neither_city_nor_profile_is_refused():
    with pytest.raises(ValueError, match="^annual simulation requires city or load_profile$"):
        AnnualSimulation(design(city=None, load_profile=None))._build_bins()


def test_profile_bins(cycle):
    pairs = [(5.0, 100.0), (-12.0, 0.0), (30.0, 8.0), (-3.0, -4.0), (5.0, 50.0), (-20.0, 7.0)]
    sim = AnnualSimulation(profile_design(pairs))
    bins = sim._bins_from_profile()
    assert [(b.t_out, b.hours, b.load_fraction, b.cop_at_bin) for b in bins] == [
        (5.0, 100.0, annual._heating_load(5.0), None), (30.0, 8.0, 0.0, None),
        (5.0, 50.0, annual._heating_load(5.0), None), (-20.0, 7.0, 1.0, None)]
    heat, cool = sim._build_bins()
    assert len(heat) == 4 and cool == [] and all(b.cop_at_bin is not None for b in heat)


def test_an_empty_profile_gives_no_bins(cycle):
    assert AnnualSimulation(profile_design([]))._build_bins() == ([], [])


@pytest.mark.parametrize("pairs, kind, text", [
    ([(5.0,)], IndexError, "tuple index out of range"),
    ([("warm", 10.0)], ValueError, "could not convert string to float: 'warm'"),
    ([(5.0, 10.0), (math.nan, 10.0)], ValueError, "load_profile[1] = (nan, 10.0): the outdoor temperature (°C) and "
                                                  "the hours must be finite numbers"),
    ([(5.0, math.inf)], ValueError, "load_profile[0] = (5.0, inf): the outdoor temperature (°C) and the hours must "
                                    "be finite numbers"),
])
def test_profile_pairs_that_cannot_be_read(cycle, pairs, kind, text):
    with pytest.raises(kind) as err:
        AnnualSimulation(profile_design(pairs))._bins_from_profile()
    assert str(err.value) == text


def test_bins_without_a_cop_are_left_out_and_the_skip_count_restarts(cycle):
    def failing_below_zero(kw):
        if kw["T_evap"] < -15.0:
            raise RefrigerantError("too cold")
        return steady(kw)

    cycle.answer = staticmethod(failing_below_zero)
    sim = AnnualSimulation(profile_design([(-5.0, 10.0), (-15.0, 20.0), (0.0, 30.0), (-30.0, 5.0)]))
    heat, _ = sim._build_bins()
    assert [b.t_out for b in heat] == [-5.0, 0.0] and sim._skipped == 2
    cycle.answer = staticmethod(steady)
    sim._build_bins()
    assert sim._skipped == 0


def test_design_heating_capacity_is_the_condenser_duty_at_the_design_point():
    inp = design(refrigerant="R410A", evaporating_temp=5.0, condensing_temp=48.0, cooling_capacity=12.5)
    expected = VaporCompressionCycle("R410A").solve(T_evap=5.0, T_cond=48.0, superheat=inp.superheat,
                                                    subcooling=inp.subcooling,
                                                    eta_isentropic=inp.isentropic_efficiency, Q_evap=12.5)
    got = AnnualSimulation(inp)._design_heating_capacity_kw()
    assert got == expected.heating_capacity_kw
    assert got == pytest.approx(12.5 + expected.compressor_power_kw, rel=1e-12)


def test_design_capacity_lets_the_cycle_errors_through():
    # the cycle's own error, naming the fields of the design it came from
    with pytest.raises(RefrigerantError, match=r"^the design cycle of design_input \(evaporating_temp = 7\.0, "
                       r"condensing_temp = 45\.0, cooling_capacity = 10\.0\): T_cond = 45.0 °C > 27.98 °C: R744 "
                       "condenses only up to 3 K"):
        AnnualSimulation(design(refrigerant="R744"))._design_heating_capacity_kw()


# ---------------------------------------------------------------- bin COPs


@pytest.mark.parametrize("t, penalised", [
    (annual._FROST_T_MIN, True), (annual._FROST_T_MAX, True), (0.0, True),
    (annual._FROST_T_MIN - 1e-9, False), (annual._FROST_T_MAX + 1e-9, False), (-20.0, False), (12.0, False),
])
def test_defrost_penalty_inside_the_frost_band(no_map, t, penalised):
    sim = AnnualSimulation(design())
    assert sim._apply_defrost_penalty(3.2, t) == (3.2 * PENALTY if penalised else 3.2)


def test_map_cops_heating_penalised_in_the_frost_band_cooling_as_given(small_map):
    sim = AnnualSimulation(design())
    assert sim._heating_cop(0.0, 1.0) == 3.0 * PENALTY
    assert sim._heating_cop(10.0, 0.5) == 4.4  # above the frost band
    assert sim._heating_cop(-10.0) == 2.0  # plr defaults to full load
    assert sim._cooling_cop(0.0, 1.0) == 3.0 and sim._cooling_cop(-5.0, 0.75) == pytest.approx(2.625, rel=1e-15)
    assert sim._skipped == 0


def test_off_the_map_the_cycle_rates_the_bin(monkeypatch, small_map):
    Cycle.calls = []
    monkeypatch.setattr(annual, "VaporCompressionCycle", Cycle)
    sim = AnnualSimulation(design())
    assert sim._cop_map is not None
    cop = sim._heating_cop(12.0, 1.0)
    assert Cycle.calls == [{"T_evap": 12.0 - annual._DT_EVAP_SLIDE, "T_cond": 45.0, "superheat": 5.0,
                            "subcooling": 5.0, "eta_isentropic": 0.7}]
    assert cop == pytest.approx(1.0 + 200.0 / (45.0 - 4.0), rel=1e-14)  # no defrost at 12 °C
    sim._cooling_cop(5.0, 0.2)  # inside the temperatures, below the part loads
    assert Cycle.calls[-1]["T_cond"] == 5.0 + annual._DT_COND_SLIDE and Cycle.calls[-1]["T_evap"] == 7.0


@pytest.mark.parametrize("method, t_out, key, value", [
    ("_heating_cop", -45.0, "T_evap", -40.0),
    ("_heating_cop", -31.0, "T_evap", -39.0),
    ("_heating_cop", 0.0, "T_cond", 45.0),
    ("_cooling_cop", 65.0, "T_cond", 70.0),
    ("_cooling_cop", 57.0, "T_cond", 69.0),
    ("_cooling_cop", 30.0, "T_evap", 7.0),
])
def test_sliding_temperatures_and_their_limits(cycle, method, t_out, key, value):
    getattr(AnnualSimulation(design()), method)(t_out, 1.0)
    assert cycle.calls[-1][key] == value


def test_heating_cop_from_the_cycle_is_heating_over_power_with_defrost(cycle):
    sim = AnnualSimulation(design())
    power = (45.0 - (-2.0 - annual._DT_EVAP_SLIDE)) / 200.0
    assert sim._heating_cop(-2.0, 0.3) == (1.0 + power) / power * PENALTY
    power = (45.0 - (25.0 - annual._DT_EVAP_SLIDE)) / 200.0
    assert sim._heating_cop(25.0, 0.3) == (1.0 + power) / power


@pytest.mark.parametrize("method, t_out", [
    ("_heating_cop", 45.0 - 1.0 + annual._DT_EVAP_SLIDE),  # t_evap = T_cond - 1
    ("_heating_cop", 80.0),
    ("_cooling_cop", 7.0 + 1.0 - annual._DT_COND_SLIDE),  # t_cond = T_evap + 1
    ("_cooling_cop", -30.0),
])
def test_bins_without_lift_are_dropped_uncounted(cycle, method, t_out):
    sim = AnnualSimulation(design())
    assert getattr(sim, method)(t_out) is None
    assert sim._skipped == 0 and cycle.calls == []


@pytest.mark.parametrize("error", [RefrigerantError("no"), ValueError("no")])
@pytest.mark.parametrize("method", ["_heating_cop", "_cooling_cop"])
def test_a_failed_solution_is_dropped_and_counted(cycle, error, method):
    def fail(kw):
        raise error

    cycle.answer = staticmethod(fail)
    sim = AnnualSimulation(design())
    assert getattr(sim, method)(0.0, 1.0) is None and getattr(sim, method)(10.0) is None
    assert sim._skipped == 2


def test_other_errors_of_the_cycle_reach_the_caller(cycle):
    def fail(kw):
        raise RuntimeError("compressor model broke")

    cycle.answer = staticmethod(fail)
    with pytest.raises(RuntimeError, match="^compressor model broke$"):
        AnnualSimulation(design())._heating_cop(0.0)


def test_no_compressor_power_drops_a_heating_bin_but_not_a_cooling_bin(cycle):
    cycle.answer = staticmethod(lambda kw: NS(heating_capacity_kw=1.0, cooling_capacity_kw=1.0,
                                              compressor_power_kw=0.0, cop=4.5))
    sim = AnnualSimulation(design())
    assert sim._heating_cop(0.0) is None and sim._skipped == 1
    assert sim._cooling_cop(30.0) == 4.5 and sim._skipped == 1


# ---------------------------------------------------------------- energies and the run


def test_bin_energies():
    sim = AnnualSimulation(design(cooling_capacity=8.0))
    heat = [Bin(-5.0, 100.0, 0.8, 2.5), Bin(10.0, 50.0, 0.2, 0.0), Bin(16.0, 300.0, 0.0, 4.0)]
    delivered, electric = sim._bin_energy(heat, 12.0)
    assert delivered == pytest.approx(100 * 0.8 * 12 + 50 * 0.2 * 12, rel=1e-15)
    assert electric == pytest.approx(100 * 0.8 * 12 / 2.5, rel=1e-15)
    cool = [Bin(30.0, 200.0, 0.5, 4.0)]
    assert sim._bin_energy_cooling(cool) == pytest.approx((800.0, 200.0), rel=1e-15)
    assert sim._bin_energy([], 12.0) == (0.0, 0.0) and sim._bin_energy_cooling([]) == (0.0, 0.0)
    with pytest.raises(TypeError, match="^bins must be a list, not tuple$"):
        sim._bin_energy(tuple(heat), 12.0)


def test_only_the_always_present_keys_without_ratings(cycle):
    for standards in ([], ["ashrae_901", "GB_IPLV", "eu-erp"], ("gb_iplv_2015",)):
        out = annual_simulation(profile_design([(0.0, 100.0)], seasonal_standards=standards))
        assert list(out) == ALWAYS_KEYS
        assert type(out["skipped_bins"]) is int


def test_a_single_rating_name_in_place_of_a_collection_is_refused(cycle):
    with pytest.raises(TypeError, match="^seasonal_standards must be a collection of rating names, not str$"):
        annual_simulation(profile_design([(0.0, 100.0)], seasonal_standards="eu_erp"))


class Ratings:
    """A stand-in for SeasonalPerformance: records its calls, answers with markers."""

    calls = []

    @staticmethod
    def ipvl(cops, standard=None):
        Ratings.calls.append(("ipvl", (cops,), {"standard": standard}))
        return 4.25

    @staticmethod
    def scop(*args, **kw):
        Ratings.calls.append(("scop", args, kw))
        return NS(scop_h="scop_h", scop_c=None, eu_energy_label="A+")

    @staticmethod
    def seer_hspf(*args, **kw):
        Ratings.calls.append(("seer_hspf", args, kw))
        return ["seer", "hspf"]


@pytest.fixture
def ratings_stub(monkeypatch):
    Ratings.calls = []
    monkeypatch.setattr(annual, "SeasonalPerformance", Ratings)
    return Ratings


def test_ratings_run_in_a_fixed_order_with_their_call_forms(cycle, ratings_stub):
    inp = profile_design([(0.0, 100.0), (-8.0, 50.0)], seasonal_standards=["us_ahri", "eu_erp", "gb_iplv",
                                                                            "us_ahri", "other"])
    sim = AnnualSimulation(inp)
    out = sim.run()
    assert list(out) == ["gwp_check", "iplv", "scop_heating", "scop_cooling", "eu_energy_label", "seer", "hspf"] + \
        ALWAYS_KEYS[1:]
    assert [c[0] for c in ratings_stub.calls] == ["ipvl", "scop", "seer_hspf"]
    _, (cops,), kw = ratings_stub.calls[0]
    assert list(cops) == [1.0, 0.75, 0.5, 0.25] and kw == {"standard": "gb"}
    _, args, kw = ratings_stub.calls[1]
    assert len(args) == 1 and [b.t_out for b in args[0]] == [0.0, -8.0]
    assert kw == {"bins_cooling": None, "design_capacity_kw": sim._design_heating_capacity_kw(),
                  "part_load_factor": 0.9, "controls_factor": 1.0}
    _, args, kw = ratings_stub.calls[2]
    assert args[0] == [] and [b.t_out for b in args[1]] == [0.0, -8.0] and kw == {}
    # the outside values are stored as they come
    assert (out["iplv"], out["scop_heating"], out["scop_cooling"], out["eu_energy_label"], out["seer"],
            out["hspf"]) == (4.25, "scop_h", None, "A+", "seer", "hspf")


def test_the_integrated_part_load_value_uses_the_part_load_factor(ratings_stub):
    sim = AnnualSimulation(design())
    sim._ipvl()
    (_, (cops,), _), = ratings_stub.calls
    res = sim._cycle.solve(T_evap=7.0, T_cond=45.0, superheat=5.0, subcooling=5.0, eta_isentropic=0.7)
    full = res.cooling_capacity_kw / res.compressor_power_kw
    cd = annual._HP_ENG["annual_cycling_loss_coefficient"]
    for plr, cop in cops.items():
        assert cop == pytest.approx(full * (1.0 - cd * (1.0 - plr)), rel=1e-14)


def test_iplv_of_a_design_point_the_cycle_cannot_solve_reaches_the_caller():
    sim = AnnualSimulation(design(refrigerant="R744", condensing_temp=25.0, evaporating_temp=26.0))
    with pytest.raises(RefrigerantError, match=r"^the design cycle of design_input \(evaporating_temp = 26\.0, "
                       r"condensing_temp = 25\.0\): T_evap = 26.0 °C >= T_cond = 25.0 °C"):
        sim._ipvl()


def test_seer_hspf_must_give_two_items(cycle, monkeypatch):
    class Three(Ratings):
        @staticmethod
        def seer_hspf(*args):
            return 1.0, 2.0, 3.0

    monkeypatch.setattr(annual, "SeasonalPerformance", Three)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        annual_simulation(profile_design([(0.0, 10.0)], seasonal_standards=["us_ahri"]))


def test_the_gwp_check_is_imported_on_each_call(monkeypatch, cycle):
    sim = AnnualSimulation(profile_design([(0.0, 10.0)], seasonal_standards=[]))
    assert sim._gwp() == refrigerant_cycle.gwp_check("R32")
    monkeypatch.setattr(refrigerant_cycle, "gwp_check", lambda name: None)
    assert sim.run()["gwp_check"] is None
    monkeypatch.setattr(refrigerant_cycle, "gwp_check", lambda name: [("gwp", 675.0)])
    with pytest.raises(TypeError, match="^gwp_check must return a map or None, not list$"):
        sim._gwp()


def test_without_cooling_bins_the_scop_gets_none_and_cooling_adds_nothing(cycle):
    inp = profile_design([(0.0, 100.0), (-8.0, 50.0)], seasonal_standards=["eu_erp"])
    sim = AnnualSimulation(inp)
    out = sim.run()
    heat, _ = sim._build_bins()
    delivered, electric = sim._bin_energy(heat, sim._design_heating_capacity_kw())
    assert out["annual_delivered_kwh"] == delivered and out["annual_energy_kwh"] == electric
    assert out["seasonal_cop"] == delivered / electric
    assert out["scop_cooling"] is None and out["annual_hours"] == 150.0


def test_when_no_bin_is_kept_the_sums_are_zero(cycle):
    cycle.answer = staticmethod(failing_bins(RefrigerantError("no")))
    sim = AnnualSimulation(profile_design([(0.0, 100.0), (-8.0, 50.0), (60.0, 3.0)], seasonal_standards=[]))
    out = sim.run()
    assert out["seasonal_cop"] is None
    assert (out["annual_energy_kwh"], out["annual_delivered_kwh"], out["annual_hours"]) == (0.0, 0.0, 0.0)
    assert out["skipped_bins"] == 2  # the 60 °C pair has no lift: dropped, not counted
    assert sim.run()["skipped_bins"] == 2  # each run counts afresh


def test_annual_simulation_is_a_run_of_a_new_object():
    inp = design(city="Strasbourg")
    assert annual_simulation(inp) == AnnualSimulation(inp).run()


@pytest.mark.parametrize("city", ["Harbin", "Beijing", "Strasbourg", "Athens"])
def test_a_year_in_a_city_adds_up(city):
    inp = design(city=city, seasonal_standards=["eu_erp"])
    sim = AnnualSimulation(inp)
    out = sim.run()
    heat, cool = sim._build_bins()
    t = load_city(city).temperature_series()
    # every hour at or below 18 °C is a heating hour (the coldest bin takes the colder ones), every hour at
    # or above 20 °C a cooling hour
    in_bins = np.count_nonzero(t <= 18.0) + np.count_nonzero(t >= 20.0)
    assert out["annual_hours"] == in_bins and out["skipped_bins"] == 0
    cops = [b.cop_at_bin for b in heat + cool if b.load_fraction > 0.0]
    assert min(cops) < out["seasonal_cop"] < max(cops)
    assert out["annual_delivered_kwh"] / out["annual_energy_kwh"] == out["seasonal_cop"]
    assert out["eu_energy_label"] in ("A+++", "A++", "A+", "A", "B", "C", "D", "E", "F", "G")


def test_a_colder_climate_needs_more_heat_at_a_lower_seasonal_cop():
    runs = {c: annual_simulation(profile_design([(b.t_out, b.hours) for b in load_city(c).to_bin_table(
        annual._HEAT_EDGES)], seasonal_standards=[])) for c in ("Harbin", "Strasbourg", "Athens")}
    delivered = [runs[c]["annual_delivered_kwh"] for c in ("Harbin", "Strasbourg", "Athens")]
    cop = [runs[c]["seasonal_cop"] for c in ("Harbin", "Strasbourg", "Athens")]
    assert delivered[0] > delivered[1] > delivered[2]
    assert cop[0] < cop[1] < cop[2]


# EN 14825:2018 reference heating season "average": bin temperatures Tj (°C) and hours hj.
EN14825_AVERAGE = list(zip(range(-10, 16), [1, 25, 23, 24, 27, 68, 91, 89, 165, 173, 240, 280, 320, 357, 356, 303,
                                            330, 326, 348, 335, 315, 215, 169, 151, 105, 74]))


def test_scop_on_the_en14825_average_season_by_the_standards_bin_method():
    # The standard's table: 4910 h whose part loads (16 - Tj) / 26 add up to its 2066 equivalent hours.
    assert sum(h for _, h in EN14825_AVERAGE) == 4910
    assert sum(h * (16 - t) / 26 for t, h in EN14825_AVERAGE) == pytest.approx(2066, abs=0.5)
    inp = profile_design([(float(t), float(h)) for t, h in EN14825_AVERAGE], seasonal_standards=["eu_erp"])
    sim = AnnualSimulation(inp)
    out = sim.run()
    # the standard's method, step by step, with this design's load line and COPs
    p_design = sim._design_heating_capacity_kw()
    q = e = 0.0
    cop_bins = []
    for t, h in EN14825_AVERAGE:
        pl = min(1.0, max(0.0, (B_H - t) / (B_H - D_H)))
        if pl == 0.0:
            continue
        cop = sim._heating_cop(float(t), pl)  # the cycle's steady COP
        cr = pl / 0.3  # the unit modulates down to 30 % of the design load and cycles below (Cdh = 0.9)
        cop_bin = cop * (cr / (0.9 * cr + 0.1) if cr < 1.0 else 1.0)
        cop_bins.append(cop_bin)
        q += h * p_design * pl
        e += h * p_design * pl / cop_bin
    scop_on = q / e
    off_kwh = 179 * 0.015 + 0 * 0.010 + 3672 * 0.0 + 3672 * 0.010  # thermostat-off, standby, crankcase, off
    assert out["scop_heating"] == pytest.approx(q / (q / scop_on + off_kwh), rel=1e-12)
    assert min(cop_bins) < scop_on < max(cop_bins)


# ---------------------------------------------------------------- the COPs follow the design record


def without_defrost(cop, t_out):
    return cop / PENALTY if annual._FROST_T_MIN <= t_out <= annual._FROST_T_MAX else cop


@pytest.mark.parametrize("t_out", [-25.0, -20.0, -15.0, -10.0, -5.0, 0.0, 5.0, 10.0, 15.0, 20.0])
def test_condensing_5_k_above_a_35_c_flow_the_cop_follows_air_source_field_data(air_source_cop, t_out):
    sim = AnnualSimulation(design(condensing_temp=40.0))
    assert without_defrost(sim._heating_cop(t_out, 1.0), t_out) == pytest.approx(air_source_cop(t_out), rel=0.10)


RECORDS = [{}, {"condensing_temp": 55.0}, {"refrigerant": "R290", "isentropic_efficiency": 0.5},
           {"refrigerant": "R410A"}, {"refrigerant": "R290"}]


def test_every_bin_cop_follows_the_design_record():
    bins = {i: AnnualSimulation(design(city="Harbin", **u))._build_bins()[0][:4] for i, u in enumerate(RECORDS)}
    for i, update in enumerate(RECORDS):
        cycle = VaporCompressionCycle(update.get("refrigerant", "R32"))
        for b in bins[i]:
            r = cycle.solve(T_evap=b.t_out - annual._DT_EVAP_SLIDE, T_cond=update.get("condensing_temp", 45.0),
                            superheat=5.0, subcooling=5.0, eta_isentropic=update.get("isentropic_efficiency", 0.7))
            assert b.cop_at_bin == pytest.approx(r.heating_capacity_kw / r.compressor_power_kw, rel=1e-14)
    # the same bins, five records, five different COPs in every bin
    for k in range(4):
        cops = [bins[i][k].cop_at_bin for i in bins]
        assert min(abs(a - b) / a for a in cops for b in cops if a is not b) > 0.005, cops


@pytest.mark.parametrize("city", ["Beijing", "Harbin", "Athens"])
def test_no_cop_jumps_between_neighbouring_bins(city):
    heat, _ = AnnualSimulation(design(city=city))._build_bins()
    steady = [without_defrost(b.cop_at_bin, b.t_out) for b in heat]
    steps = [b / a for a, b in zip(steady, steady[1:])]
    assert all(heat[i + 1].t_out - heat[i].t_out == 2.0 for i in range(len(steps)))
    # Beside the frost band's defrost loss (the engineering table's 5 %, divided out here), 2 K warmer
    # gives a little more COP each time (the lift falls): never a jump, never a kink
    assert all(1.0 < s < 1.05 for s in steps), steps
    assert all(abs(b - a) < 0.005 for a, b in zip(steps, steps[1:])), steps


def test_the_warmer_reference_climate_rates_the_same_unit_higher():
    scop = {c: annual_simulation(design(city=c, seasonal_standards=["eu_erp"]))["scop_heating"]
            for c in ("Athens", "Strasbourg", "Helsinki")}  # EN 14825's warmer, average and colder climates
    assert scop["Athens"] > scop["Strasbourg"] > scop["Helsinki"]


# ---------------------------------------------------------------- a city's own design temperatures

# (99.6 % heating, 0.4 % cooling dry-bulb) of every city, °C
CITY_DESIGN = {r["city"]: (float(r["heating_design_c"]), float(r["cooling_design_c"]))
               for r in load_thermal_table("weather_cities")}


@pytest.mark.parametrize("city", sorted(CITY_DESIGN))
def test_a_citys_bins_are_loaded_to_its_own_design_temperatures(city):
    heat, cool = AnnualSimulation(design(city=city))._build_bins()
    t_heat, t_cool = CITY_DESIGN[city]
    assert [b.load_fraction for b in heat] == [min(1.0, max(0.0, (B_H - b.t_out) / (B_H - t_heat))) for b in heat]
    assert [b.load_fraction for b in cool] == [min(1.0, max(0.0, (b.t_out - B_C) / (t_cool - B_C))) for b in cool]
    # the end bins are at full load and hold every colder (hotter) hour: no hour of the load is lost,
    # Harbin's below -26 °C included
    t = load_city(city).temperature_series()
    assert sum(b.hours for b in heat) == np.count_nonzero(t <= 18.0)
    assert sum(b.hours for b in cool) == np.count_nonzero(t >= 20.0)
    assert heat[0].load_fraction == 1.0 and cool[-1].load_fraction == 1.0


def test_mild_climates_rate_above_cold_ones():
    scop = {c: annual_simulation(design(city=c, seasonal_standards=["eu_erp"]))["scop_heating"] for c in CITY_DESIGN}
    assert min(scop["Miami"], scop["Guangzhou"]) > max(scop["Beijing"], scop["Chicago"])
    assert scop["Athens"] > scop["Helsinki"]
    assert min(scop, key=scop.get) == "Harbin"


def test_a_citys_bins_are_reused_and_follow_the_balance_temperatures(monkeypatch):
    first = annual_simulation(design(city="Miami"))
    calls = []

    def counted(city):
        calls.append(city)
        return load_city(city)

    # another load_city is called at every run, and the answers stay those of the first run
    monkeypatch.setattr(annual, "load_city", counted)
    assert [annual_simulation(design(city="Miami")) for _ in range(2)] == [first, first]
    assert calls == ["Miami", "Miami"]
    monkeypatch.setattr(annual, "load_city", load_city)
    assert annual_simulation(design(city="Miami")) == first
    # another balance temperature gives other bins, and one at the design temperature no load line
    monkeypatch.setattr(annual, "_BALANCE_T_HEAT", 12.0)
    heat, _ = AnnualSimulation(design(city="Miami"))._build_bins()
    assert [b.load_fraction for b in heat] == [min(1.0, max(0.0, (12.0 - b.t_out) / 3.0)) for b in heat]
    monkeypatch.setattr(annual, "_BALANCE_T_HEAT", 9.0)
    with pytest.raises(ValueError, match=r"^city 'Miami': heating design temperature 9\.0 °C is not below the "
                                         r"heating balance temperature 9\.0 °C$"):
        annual_simulation(design(city="Miami"))


def test_a_citys_bins_follow_its_tables_as_they_are_now(tmp_path, monkeypatch):
    # the city's normals and design temperatures changed on disk after a first run: the next run rates the year
    # the tables now give, as a run that bins that year afresh (a load_city of its own) does
    first = annual_simulation(design(city="Beijing", seasonal_standards=["eu_erp"]))
    for table in loader._FOLDER.glob("*.csv"):
        text = table.read_text(encoding="utf-8")
        if table.stem == "weather_monthly_normals":  # Beijing 3 K warmer in January
            text = text.replace("\nBeijing,1,-3.1,", "\nBeijing,1,-0.1,")
        elif table.stem == "weather_cities":  # and a heating design temperature of -9 °C
            lines = text.splitlines(keepends=True)
            header = next(line for line in lines if not line.startswith("#")).rstrip("\n").split(",")
            column = header.index("heating_design_c")
            lines = [",".join(cells[:column] + ["-9.0"] + cells[column + 1:]) if cells[0] == "Beijing" else line
                     for line in lines for cells in [line.split(",")]]
            text = "".join(lines)
        (tmp_path / table.name).write_text(text, encoding="utf-8")
    monkeypatch.setattr(loader, "_FOLDER", tmp_path)
    assert [r["heating_design_c"] for r in load_thermal_table("weather_cities") if r["city"] == "Beijing"] == ["-9.0"]
    now = annual_simulation(design(city="Beijing", seasonal_standards=["eu_erp"]))
    monkeypatch.setattr(annual, "load_city", lambda city: load_city(city))
    afresh = annual_simulation(design(city="Beijing", seasonal_standards=["eu_erp"]))
    assert now == afresh and now["scop_heating"] != first["scop_heating"]
