"""Every field of every pydantic record of the package says what it is, and a number says its unit."""

import importlib
import inspect
import pkgutil
import re

import pydantic
import pytest

import velanor

# A unit, or words saying that a number has none.
UNIT = re.compile(
    r"°C|degC|\bK\b|\bm\b|\bmm\b|m²|m\^2|m³|m\^3|\bkg\b|\bs\b|\bh\b|\bmin\b|\bdays?\b|\bday\]|\bPa\b|\bW\b|\bkW\b|"
    r"\bkWh\b|\bJ\b|\bMJ\b|\bmol\b|yuan|%|\bmet\b|\bclo\b|persons|degrees|dimensionless|\[-\]|fraction|\bratio\b|"
    r"multiplier|\bcount\b|\b1/|W/|J/|kg/|m/s|/m\b"
)


def package_records():
    found = set()
    for info in pkgutil.walk_packages(velanor.__path__, "velanor."):
        if info.name.endswith("__main__"):
            continue
        module = importlib.import_module(info.name)
        for obj in vars(module).values():
            if inspect.isclass(obj) and issubclass(obj, pydantic.BaseModel) and obj.__module__.startswith("velanor."):
                found.add(obj)
    return sorted(found, key=lambda c: f"{c.__module__}.{c.__qualname__}")


RECORDS = package_records()


def test_the_records_are_found():
    names = {c.__name__ for c in RECORDS}
    assert {"LyophilizationInput", "FreezeRecipe", "LyophilizationResult", "GeoloopInput", "GeoloopResult",
            "FurnaceDesignInput", "FurnaceDesignResult", "HeatPumpDesignInput", "BuildingHVACInput",
            "BuildingHVACResult", "MaterialLayer", "WallConstruction", "RoofConstruction", "FloorConstruction",
            "Window", "ThermalBridge"} <= names


def is_number(annotation):
    text = repr(annotation)
    return any(word in text for word in ("float", "int", "ndarray")) and text != "<class 'bool'>"


@pytest.mark.parametrize("record", RECORDS, ids=lambda c: c.__qualname__)
def test_every_field_is_described_and_a_number_names_its_unit(record):
    for name, field in record.model_fields.items():
        assert field.description, f"{record.__qualname__}.{name} has no description"
        if is_number(field.annotation):
            assert UNIT.search(field.description), f"{record.__qualname__}.{name}: {field.description!r}"
