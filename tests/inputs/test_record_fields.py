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


FORBIDDING = [r for r in RECORDS if r.model_config.get("extra") == "forbid"]


def misspelt(name):
    """name with its last two letters swapped: the typing slip of a keyword."""
    return name[:-2] + name[-1] + name[-2]


def test_the_records_that_refuse_unknown_fields_are_found():
    assert {"LyophilizationInput", "HeatPumpDesignInput", "GeoloopInput", "FurnaceDesignInput", "BuildingHVACInput",
            "ThermalBridge"} <= {c.__name__ for c in FORBIDDING}


@pytest.mark.parametrize("record", FORBIDDING, ids=lambda c: c.__qualname__)
@pytest.mark.parametrize("how", ["init", "model_validate"])
def test_an_unknown_field_is_refused_naming_the_closest_field_and_every_field(record, how):
    fields = list(record.model_fields)
    meant = max(fields, key=len)
    given = misspelt(meant)
    with pytest.raises(pydantic.ValidationError) as err:
        record(**{given: 1.0}) if how == "init" else record.model_validate({given: 1.0})
    (unknown,) = [e for e in err.value.errors() if e["type"] == "extra_forbidden"]
    assert unknown["loc"] == (given,) and unknown["input"] == 1.0
    assert unknown["msg"] == (f"Extra inputs are not permitted: {record.__name__} has no field {given!r}; closest: "
                              f"{meant!r}; its fields: {', '.join(fields)}")


def test_an_unknown_field_of_a_nested_record_names_that_records_fields():
    from velanor.suites.thermal.building_hvac.models import BuildingHVACInput

    walls = [w.model_dump() for w in BuildingHVACInput().walls]
    walls[0]["layers"][0]["k_w_mK"] = walls[0]["layers"][0].pop("k_w_mk")
    with pytest.raises(pydantic.ValidationError) as err:
        BuildingHVACInput(walls=walls)
    by_type = {e["type"]: e for e in err.value.errors()}
    assert by_type["missing"]["loc"] == ("walls", 0, "layers", 0, "k_w_mk")  # the record library's own errors stay
    assert by_type["extra_forbidden"]["loc"] == ("walls", 0, "layers", 0, "k_w_mK")
    assert by_type["extra_forbidden"]["msg"].startswith(
        "Extra inputs are not permitted: MaterialLayer has no field 'k_w_mK'; closest: 'k_w_mk'; its fields: "
        "thickness_m, k_w_mk, ")


def test_the_example_of_a_heat_pump_record():
    from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput

    with pytest.raises(ValueError, match=r"HeatPumpDesignInput has no field 'T_evaporator'; closest: "
                                         r"'evaporating_temp'; its fields: refrigerant, city, "):
        HeatPumpDesignInput(T_evaporator=7.0)


@pytest.mark.parametrize("record", FORBIDDING, ids=lambda c: c.__qualname__)
def test_the_records_own_call_refusals_and_signatures_stay_the_record_librarys(record):
    # the hook that names unknown fields is no new name in a refusal of the call itself
    with pytest.raises(TypeError, match=r"^BaseModel\.__init__\(\) takes 1 positional argument but 2 were given$"):
        record(1.0)
    with pytest.raises(TypeError,
                       match=r"^BaseModel\.model_validate\(\) missing 1 required positional argument: 'obj'$"):
        record.model_validate()
    assert inspect.signature(record.model_validate) == inspect.signature(pydantic.BaseModel.model_validate)
    assert inspect.signature(record.__init__) == inspect.signature(pydantic.BaseModel.__init__)


def test_a_subclass_with_its_own_error_kinds_keeps_them_beside_an_unknown_field():
    from pydantic_core import PydanticCustomError

    from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput

    class Checked(HeatPumpDesignInput):
        """A caller's record that holds the superheat to its own plant's limit, with an error kind of its own."""

        @pydantic.field_validator("superheat")
        @classmethod
        def _plant_limit(cls, value: float) -> float:
            if value > 10.0:
                raise PydanticCustomError("superheat_above_plant", "superheat {value} K is above the plant's 10 K",
                                          {"value": value})
            return value

    with pytest.raises(pydantic.ValidationError) as err:
        Checked(superheat=20.0, T_evaporator=7.0)
    own, unknown = err.value.errors(include_url=False)
    assert own == {"type": "superheat_above_plant", "loc": ("superheat",), "input": 20.0, "ctx": {"value": 20.0},
                   "msg": "superheat 20.0 K is above the plant's 10 K"}
    assert unknown["msg"].startswith("Extra inputs are not permitted: Checked has no field 'T_evaporator'; closest: "
                                     "'evaporating_temp'; its fields: refrigerant, ")
