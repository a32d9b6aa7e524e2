"""velmora.schema: the JSON schema of a netlist under the active PDK."""

import json
from pathlib import Path

import pytest
import yaml

import lithomill as lm
from velmora.schema import get_netlist_schema

jsonschema = pytest.importorskip("jsonschema")

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"


@pytest.fixture
def pdk():
    """A fresh PDK: the generic cells and two named for natural order, active for one test."""
    previous = lm.get_active_pdk()
    fresh = lm.get_generic_pdk()
    fresh.register_cells(c10=fresh.cells["straight"], c2=fresh.cells["taper"])
    fresh.activate()
    yield fresh
    previous.activate()


def errors(schema, netlist):
    """Every message, those of the alternatives inside anyOf included."""
    found, pending = [], list(jsonschema.Draft7Validator(schema).iter_errors(netlist))
    while pending:
        error = pending.pop()
        found.append(error.message)
        pending.extend(error.context)
    return found


def test_component_enum_is_the_pdk_cells_in_natural_order(pdk):
    schema = get_netlist_schema({})
    names = schema["definitions"]["instance"]["properties"]["component"]["enum"]
    assert names[:2] == ["bend_euler", "c2"] and names.index("c2") < names.index("c10")
    assert set(names) == set(pdk.cells)
    jsonschema.Draft7Validator.check_schema(schema)
    json.loads(json.dumps(schema))


@pytest.mark.parametrize("netlist", [None, [1, 2], "text", {"instances": None}])
def test_any_input_gives_a_schema(pdk, netlist):
    assert json.dumps(get_netlist_schema(netlist))


@pytest.mark.parametrize("path", sorted(DEMO.glob("*.pic.yml")), ids=lambda p: p.name)
def test_demo_netlists_are_valid(pdk, path):
    netlist = yaml.safe_load(path.read_text())
    netlist["instances"] = {
        k: v
        for k, v in netlist["instances"].items()
        if (v if isinstance(v, str) else v["component"]) in pdk.cells
    }
    assert errors(get_netlist_schema(netlist), netlist) == []


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda n: n["instances"]["s"].update(component="nosuchcell"), "is not valid"),
        (lambda n: n["instances"]["s"]["settings"].update(lenght=3), "Additional properties"),
        (
            lambda n: n["instances"]["s"]["settings"].update(length="long"),
            "is not of type 'number'",
        ),
        (lambda n: n["instances"]["s"]["settings"].update(cross_section="nope"), "is not valid"),
        (lambda n: n["connections"].update({"s,o1": "t"}), "does not match"),
        (lambda n: n["placements"]["s"].update(rotate=90), "Additional properties"),
    ],
)
def test_mistakes_are_caught(pdk, change, message):
    netlist = {
        "instances": {
            "s": {"component": "straight", "settings": {"length": 2, "cross_section": "rib"}},
            "t": "taper",
        },
        "connections": {"s,o2": "t,o1"},
        "placements": {"s": {"x": 0, "y": 1.5, "mirror": True}},
        "ports": {"o1": "s,o1"},
    }
    assert errors(get_netlist_schema(netlist), netlist) == []
    change(netlist)
    found = errors(get_netlist_schema(netlist), netlist)
    assert found and any(message in text for text in found), found
