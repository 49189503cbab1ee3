"""Carbon and cost summaries of a building's grid electricity (velanor.core.energy_carbon)."""

import pytest

import velanor.core.energy_carbon as energy_carbon
from velanor.core.energy_carbon import carbon_cost_summary
from velanor.data.thermal_data_loader import load_key_values, load_thermal_table


def test_shipped_factors_are_the_cited_figures():
    t = load_key_values("grid_electricity")
    # China's national grid average for 2022 (0.5703 t CO2/MWh), as the fuel table's electric row has it
    assert t["grid_co2_factor_kg_per_kwh"] == 0.5703
    electric = next(r for r in load_thermal_table("combustion_coefficients") if r["fuel_type"] == "electric")
    assert float(electric["co2_factor_kg_per_kwh"]) == t["grid_co2_factor_kg_per_kwh"]
    assert float(electric["price_yuan_per_kwh"]) == t["energy_tariff_yuan_per_kwh"]
    assert 20.0 <= t["demand_charge_yuan_per_kw_month"] <= 50.0  # the provincial two-part tariffs' range


@pytest.mark.parametrize(
    "energy, peak, tonne, energy_cost, demand_cost",
    [
        # 40 000 kWh x 0.5703 kg/kWh = 22.812 t; x 0.65 yuan/kWh = 26 000 yuan; 12 kW x 38 yuan x 12 months
        (40000.0, 12.0, 22.812, 26000.0, 5472.0),
        (0, 0, 0.0, 0.0, 0.0),
        (1, 0.5, 0.0005703, 0.65, 228.0),
    ],
)
def test_summary_of_energy_and_peak_demand(energy, peak, tonne, energy_cost, demand_cost):
    s = carbon_cost_summary(energy, peak)
    assert s["annual_carbon_tonne"] == {"grid_electricity_tonne": pytest.approx(tonne, rel=1e-14),
                                        "total_tonne": pytest.approx(tonne, rel=1e-14)}
    assert s["annual_energy_cost_yuan"] == pytest.approx(energy_cost, rel=1e-14)
    assert s["annual_demand_cost_yuan"] == pytest.approx(demand_cost, rel=1e-14)
    assert s["annual_total_cost_yuan"] == pytest.approx(energy_cost + demand_cost, rel=1e-14)
    assert (s["annual_energy_kwh"], s["peak_demand_kw"]) == (energy, peak)
    assert all(type(s[k]) is float for k in s if k != "annual_carbon_tonne")
    assert (s["co2_factor_kg_per_kwh"], s["energy_tariff_yuan_per_kwh"], s["demand_charge_yuan_per_kw_month"]) == (
        0.5703, 0.65, 38.0)


def test_factors_come_from_the_loader_looked_up_at_each_call(monkeypatch):
    names = []

    def loader(name):
        names.append(name)
        return {"grid_co2_factor_kg_per_kwh": 0.1, "energy_tariff_yuan_per_kwh": 1.0,
                "demand_charge_yuan_per_kw_month": 10.0}

    monkeypatch.setattr(energy_carbon, "load_key_values", loader)
    s = carbon_cost_summary(1000.0, 5.0)
    assert names == ["grid_electricity"]
    assert s["annual_carbon_tonne"]["total_tonne"] == pytest.approx(0.1)
    assert s["annual_total_cost_yuan"] == pytest.approx(1000.0 + 5.0 * 10.0 * 12)


@pytest.mark.parametrize(
    "energy, peak, kind, message",
    [
        ("1000", 1.0, TypeError, "annual_energy_kwh must be a real number, not str"),
        (True, 1.0, TypeError, "annual_energy_kwh must be a real number, not bool"),
        (1000.0, None, TypeError, "peak_demand_kw must be a real number, not NoneType"),
        (float("nan"), 1.0, ValueError, "annual_energy_kwh = nan is not finite"),
        (1000.0, float("inf"), ValueError, "peak_demand_kw = inf is not finite"),
        (-1.0, 1.0, ValueError, "annual_energy_kwh = -1.0 < 0"),
        (1.0, -0.5, ValueError, "peak_demand_kw = -0.5 < 0"),
    ],
)
def test_refuses_arguments(energy, peak, kind, message):
    with pytest.raises(kind) as err:
        carbon_cost_summary(energy, peak)
    assert str(err.value) == message
