"""Netlist extraction: which instance ports meet, and which ports a component exposes.

Two ports of different instances are connected when their centres coincide
within TOLERANCE; this is how a layout reveals connections that its source
never declared.
"""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING, Any

import numpy as np

from lithomill.geometry import normalize_angle

if TYPE_CHECKING:
    from lithomill.component import Component, Instance, Port

TOLERANCE = 1e-3  # um: 1 nm, the database grid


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
        centers = np.array([port.center for _, port in refs], dtype=float)
        owners = [name for name, _ in refs]
        labels = [f"{name},{port.name}" for name, port in refs]
        close = (np.abs(centers[:, None, :] - centers[None, :, :]) <= TOLERANCE + 1e-12).all(-1)
        for i in range(len(refs)):
            partners = [int(j) for j in np.flatnonzero(close[i]) if owners[j] != owners[i]]
            if len(partners) > 1 and not allow_multiple:
                names = ", ".join(labels[k] for k in [i, *partners])
                raise ValueError(f"More than two ports meet at {refs[i][1].center}: {names}")
            nets.extend({"p1": labels[i], "p2": labels[j]} for j in partners if j > i)

        for port in component.ports:
            at = np.flatnonzero(
                (np.abs(centers - np.asarray(port.center)) <= TOLERANCE + 1e-12).all(-1)
            )
            if len(at):
                same_way = [k for k in at if refs[k][1].orientation == port.orientation]
                ports[port.name] = labels[int((same_way or list(at))[0])]

    return {
        "name": component.name,
        "instances": instances,
        "placements": placements,
        "connections": {},
        "nets": nets,
        "ports": ports,
    }
