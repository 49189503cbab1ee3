"""The building design run of the command line's demo: one office in a shipped city, printed."""

from __future__ import annotations

__all__ = ["demo_building"]

_STANDARDS = ["gb50189", "ashrae_901", "eu_erp"]


def _verdict(value: object) -> str:
    if value is True:
        return "pass"
    if value is False:
        return "FAIL"
    return str(value)


def demo_building(city: str = "Beijing") -> None:
    """Runs hvac_design on the default office (500 m², VAV, COP 3.5) in `city` against the three energy codes and
    prints its peak loads (kW), plant capacities (kW), annual site energy (kWh, kWh/m²: heating, cooling, and the
    fans, pumps, lighting and equipment together) and code verdicts."""
    from velanor.suites.thermal.building_hvac.design import hvac_design
    from velanor.suites.thermal.building_hvac.models import BuildingHVACInput

    inp = BuildingHVACInput(city=city)
    r = hvac_design(inp, list(_STANDARDS))
    other = r.annual_total_energy_kwh - r.annual_heating_energy_kwh - r.annual_cooling_energy_kwh
    print(f"Building design: office of {inp.floor_area_m2:.0f} m² in {inp.city}, {inp.system_type.upper()} system, "
          f"COP {inp.system_cop}")
    chiller, boiler = r.recommended_chiller_capacity_kw, r.recommended_boiler_capacity_kw
    print(f"  {'peak cooling load':<33}{r.peak_cooling_load_kw:9.1f} kW   (chiller {chiller:.1f} kW)")
    print(f"  {'peak heating load':<33}{r.peak_heating_load_kw:9.1f} kW   (boiler {boiler:.1f} kW)")
    print(f"  {'annual cooling energy':<33}{r.annual_cooling_energy_kwh:9.0f} kWh")
    print(f"  {'annual heating energy':<33}{r.annual_heating_energy_kwh:9.0f} kWh")
    print(f"  {'fans, pumps, lighting, equipment':<33}{other:9.0f} kWh")
    print(f"  {'annual site energy':<33}{r.annual_total_energy_kwh:9.0f} kWh  ({r.eui_kwh_m2:.1f} kWh/m²)")
    for standard, checks in r.compliance.items():
        listed = ", ".join(f"{name} {_verdict(ok)}" for name, ok in checks.items())
        print(f"  {standard + ':':<33}{listed}")
