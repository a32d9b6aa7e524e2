"""Records that velmora sends: viewer messages and simulation requests."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, RootModel, field_validator


class Message(BaseModel):
    """A message for the viewer; `model_dump_json()` gives the text that is sent."""

    model_config = ConfigDict(extra="forbid")


class ShowMessage(Message):
    """Something to show: `content` (text) of the kind `mime` ("gds", "netlist", "png", ...)."""

    mime: str
    content: str


class CircuitNetlist(RootModel[dict[str, Any]]):
    """A circuit netlist for the simulation service; the first key of `root` names the circuit."""


class SimulationConfig(BaseModel):
    """What to simulate: the PDK, the wavelength grid (first, last, count) and the output form."""

    model_config = ConfigDict(extra="forbid")

    pdk: str
    wl0: float
    wl1: float
    nwl: int
    op: str
    port_in: str
    settings: dict[str, Any]


class SimulationData(BaseModel):
    """One simulation request: the circuit netlist and its configuration."""

    model_config = ConfigDict(extra="forbid")

    netlist: CircuitNetlist
    config: SimulationConfig

    @field_validator("netlist", mode="before")
    @classmethod
    def _take_root(cls, value: Any) -> Any:
        # Any record with a `root` mapping stands for its netlist, whichever class it is.
        if not isinstance(value, CircuitNetlist) and hasattr(value, "root"):
            return value.root
        return value
