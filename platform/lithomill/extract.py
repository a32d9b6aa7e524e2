"""Netlist extraction: which instance ports meet, and which ports a component exposes.

Two ports of different instances are connected when their centres coincide
within TOLERANCE; this is how a layout reveals connections that its source
never declared.
"""

from __future__ import annotations

import copy
import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from lithomill.component import DBU
from lithomill.geometry import normalize_angle

if TYPE_CHECKING:
    from lithomill.component import Component, Instance, Port

TOLERANCE = 1e-3  # um: 1 nm, the database grid
_REACH = TOLERANCE + 1e-12  # two centres meet when neither coordinate differs by more
# Widens the cells looked at, so that rounding in (x - reach) / DBU never leaves out a cell
# that holds a centre within reach.
_MARGIN = 1e-9
# Beyond this size, neighbouring floats lie much farther apart than the reach, so only equal
# coordinates meet, and x / DBU could overflow: such a coordinate is its own cell.
_HUGE = 1e300


def _cell(v: float) -> float | int:
    return v if abs(v) > _HUGE else math.floor(v / DBU)


def _cells_near(v: float) -> Sequence[float | int]:
    if abs(v) > _HUGE:
        return (v,)
    low = math.floor((v - _REACH - _MARGIN) / DBU)
    return range(low, math.floor((v + _REACH + _MARGIN) / DBU) + 1)


class _Grid:
    """Port centres hashed by the database-grid cell they fall in.

    A centre within reach of a point lies in the point's cell or a neighbouring one, so a
    lookup reads a few cells instead of every centre: matching n ports costs O(n), not O(n^2).
    """

    def __init__(self, centers: list[tuple[float, float]]) -> None:
        self.centers = centers
        self._cells: dict[tuple[float | int, float | int], list[int]] = {}
        for k, (x, y) in enumerate(centers):
            # A centre that is not finite meets nothing, not even a centre equal to it.
            if math.isfinite(x) and math.isfinite(y):
                self._cells.setdefault((_cell(x), _cell(y)), []).append(k)

    def near(self, center: tuple[float, float]) -> list[int]:
        """The indices of the centres within reach of `center`, in ascending order."""
        x, y = center
        if not (math.isfinite(x) and math.isfinite(y)):
            return []
        cells, centers = self._cells, self.centers
        found = [
            k
            for cx in _cells_near(x)
            for cy in _cells_near(y)
            for k in cells.get((cx, cy), ())
            if abs(centers[k][0] - x) <= _REACH and abs(centers[k][1] - y) <= _REACH
        ]
        found.sort()
        return found


def _placement(inst: Instance) -> dict[str, Any]:
    # A mirror (left-right) is an x reflection plus half a turn; report it the way
    # netlist placements state it: mirror first, then the rotation.
    rotation = normalize_angle(inst.rotation - 180.0) if inst.x_reflection else inst.rotation
    return {"x": inst.x, "y": inst.y, "rotation": rotation, "mirror": inst.x_reflection}


def extract_netlist(component: Component, allow_multiple: bool = True) -> dict[str, Any]:
    """The netlist of `component`'s first level.

    Keys: "name"; "instances" (instance name -> {"component", "settings"});
    "placements" (instance name -> {"x", "y", "rotation", "mirror"});
    "connections" (always empty: connections are reported as nets); "nets"
    (list of {"p1": "inst,port", "p2": "inst,port"}, one per pair of meeting
    ports, in instance and port order); "ports" (exposed port name ->
    "inst,port" of the instance port at the same place). With
    allow_multiple false, a place where more than two ports meet is an error.
    """
    instances: dict[str, Any] = {}
    placements: dict[str, Any] = {}
    refs: list[tuple[str, Port]] = []
    for inst in component.insts:
        child = inst.parent
        instances[inst.name] = {
            "component": child.function_name or child.name,
            "settings": copy.deepcopy(child.settings),
        }
        placements[inst.name] = _placement(inst)
        refs.extend((inst.name, port) for port in inst.ports)

    nets: list[dict[str, str]] = []
    ports: dict[str, str] = {}
    if refs:
        grid = _Grid([(float(port.center[0]), float(port.center[1])) for _, port in refs])
        owners = [name for name, _ in refs]
        labels = [f"{name},{port.name}" for name, port in refs]
        for i, center in enumerate(grid.centers):
            partners = [j for j in grid.near(center) if owners[j] != owners[i]]
            if len(partners) > 1 and not allow_multiple:
                names = ", ".join(labels[k] for k in [i, *partners])
                raise ValueError(f"More than two ports meet at {refs[i][1].center}: {names}")
            nets.extend({"p1": labels[i], "p2": labels[j]} for j in partners if j > i)

        for port in component.ports:
            at = grid.near((float(port.center[0]), float(port.center[1])))
            if at:
                same_way = [k for k in at if refs[k][1].orientation == port.orientation]
                ports[port.name] = labels[(same_way or at)[0]]

    return {
        "name": component.name,
        "instances": instances,
        "placements": placements,
        "connections": {},
        "nets": nets,
        "ports": ports,
    }
