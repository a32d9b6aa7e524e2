"""velmora.models: the records sent to the viewer and to the simulation service."""

import json

import pytest
from pydantic import RootModel, ValidationError

from velmora.models import Message, ShowMessage, SimulationConfig, SimulationData


class OtherNetlist(RootModel[dict]):
    """A netlist record of the caller's own class."""


def config(**changes):
    values = {
        "pdk": "generic",
        "wl0": 1.5,
        "wl1": 1.6,
        "nwl": 11,
        "op": "none",
        "port_in": "",
        "settings": {"length": 2},
    }
    return SimulationConfig(**{**values, **changes})


@pytest.mark.parametrize(
    "netlist", [OtherNetlist({"mzi": {"instances": {}}}), {"mzi": {"instances": {}}}]
)
def test_simulation_request_dumps_to_a_json_body(netlist):
    body = SimulationData(netlist=netlist, config=config()).model_dump()
    assert body == {
        "netlist": {"mzi": {"instances": {}}},
        "config": {
            "pdk": "generic",
            "wl0": 1.5,
            "wl1": 1.6,
            "nwl": 11,
            "op": "none",
            "port_in": "",
            "settings": {"length": 2},
        },
    }
    assert json.loads(json.dumps(body)) == body


@pytest.mark.parametrize("changes", [{"nwl": 1.5}, {"pdk": None}, {"extra": 1}])
def test_simulation_config_is_checked(changes):
    with pytest.raises(ValidationError):
        config(**changes)


def test_show_message():
    message = ShowMessage(mime="gds", content="/w/a.gds")
    assert isinstance(message, Message)
    assert json.loads(message.model_dump_json()) == {"mime": "gds", "content": "/w/a.gds"}
    with pytest.raises(ValidationError):
        ShowMessage(mime="gds", content=None)
