"""Building a component from a netlist mapping (the content of a .pic.yml file).

Keys used: "name", "instances", "placements", "connections", "routes",
"ports" and "info"; any other key ("pdk", for one) is ignored. Instances are
built from the active PDK's cells.
"""

from __future__ import annotations

import itertools
import os
from collections import deque
from collections.abc import Mapping
from typing import Any

import yaml

from lithomill.component import Component, Instance, Port
from lithomill.geometry import normalize_angle
from lithomill.pdk import get_active_pdk

ROUTE_LAYER = (1, 0)
_unnamed = itertools.count(1)


# libyaml's parser, where PyYAML has it, reads a large netlist several times faster than the
# pure-Python one; both build the same values with the same safe constructor.
_SAFE_LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


def load_yaml(source: Any) -> Any:
    """The value of the YAML text or open text file `source`, read with the safe loader."""
    return yaml.load(source, Loader=_SAFE_LOADER)


class NetlistError(ValueError):
    """A netlist that cannot be built: a wrong entry, a missing instance, cell or port."""


def _mapping(netlist: Mapping[str, Any], key: str) -> Mapping[str, Any]:
    value = netlist.get(key)
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise NetlistError(f"Netlist entry {key!r} must be a mapping, got {type(value).__name__}")
    return value


def _split_ref(ref: object, instances: Mapping[str, Instance], where: str) -> tuple[Instance, str]:
    """The instance and port name of an "instance,port" reference, checked."""
    if not isinstance(ref, str) or ref.count(",") != 1:
        raise NetlistError(f"{where}: {ref!r} is not an 'instance,port' reference")
    inst_name, port_name = ref.split(",")
    if inst_name not in instances:
        raise NetlistError(f"{where}: {ref!r} names no instance of this netlist")
    inst = instances[inst_name]
    if port_name not in inst.parent.ports:
        raise NetlistError(
            f"{where}: {ref!r}: {inst.parent.name!r} has no port {port_name!r} "
            f"(ports: {inst.parent.ports.keys()})"
        )
    return inst, port_name


def _build_instance(name: str, entry: Any) -> Component:
    if isinstance(entry, str):
        component, settings = entry, {}
    elif isinstance(entry, Mapping):
        component = entry.get("component")
        settings = entry.get("settings") or {}
        if not isinstance(settings, Mapping):
            raise NetlistError(f"Instance {name!r}: settings must be a mapping")
    else:
        raise NetlistError(f"Instance {name!r} must be a cell name or a mapping with 'component'")
    if not isinstance(component, str) or not component:
        raise NetlistError(f"Instance {name!r} names no component")
    pdk = get_active_pdk()
    if component not in pdk.cells:
        raise NetlistError(
            f"Instance {name!r}: {component!r} is not a cell of the active PDK {pdk.name!r}"
        )
    built = pdk.cells[component](**settings)
    if not isinstance(built, Component):
        raise NetlistError(
            f"Instance {name!r}: cell {component!r} built {type(built).__name__}, not a component"
        )
    return built


def _number(inst: Instance, placement: Mapping[str, Any], key: str) -> float:
    value = placement.get(key)
    if value is None:
        return 0.0
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise NetlistError(f"Placement of {inst.name!r}: {key} must be a number, got {value!r}")
    return float(value)


def _place(inst: Instance, placement: Mapping[str, Any]) -> None:
    """Mirror (left-right), rotate, then put the origin (or the named port) at x, y."""
    unknown = set(placement) - {"x", "y", "dx", "dy", "rotation", "mirror", "port"}
    if unknown:
        raise NetlistError(f"Placement of {inst.name!r}: unknown keys {sorted(unknown)}")
    rotation = _number(inst, placement, "rotation")
    mirror = bool(placement.get("mirror", False))
    # A left-right mirror is an x reflection plus half a turn.
    inst.x_reflection = mirror
    inst.rotation = normalize_angle(rotation + (180.0 if mirror else 0.0))
    inst.origin = (0.0, 0.0)
    x, y = _number(inst, placement, "x"), _number(inst, placement, "y")
    anchor = placement.get("port")
    if anchor is not None:
        if anchor not in inst.parent.ports:
            raise NetlistError(f"Placement of {inst.name!r}: no port {anchor!r}")
        ax, ay = inst.ports[anchor].center
        x, y = x - ax, y - ay
    inst.origin = (x + _number(inst, placement, "dx"), y + _number(inst, placement, "dy"))


def _connect(
    order: list[str],
    instances: Mapping[str, Instance],
    connections: Mapping[str, Any],
    placed: set[str],
) -> None:
    """Snap connected instances port to port, group by group.

    Each group keeps one instance where the placements put it: the first in
    instance order that has a placement, else the group's first instance. The
    others follow breadth-first, each turned to face the port it meets; a
    connection that closes a loop is not enforced.
    """
    links: dict[str, list[tuple[str, str, str]]] = {name: [] for name in order}
    for left, right in connections.items():
        a, pa = _split_ref(left, instances, "connections")
        b, pb = _split_ref(right, instances, "connections")
        if a is b:
            raise NetlistError(f"connections: {left!r} -> {right!r} joins an instance to itself")
        links[a.name].append((pa, b.name, pb))
        links[b.name].append((pb, a.name, pa))

    position = {name: k for k, name in enumerate(order)}
    done: set[str] = set()
    for start in order:
        if start in done or not links[start]:
            continue
        queue = deque([start])
        seen = {start}
        while queue:
            name = queue.popleft()
            for _, other, _ in links[name]:
                if other not in seen:
                    seen.add(other)
                    queue.append(other)
        root = min((n for n in seen if n in placed), key=position.__getitem__, default=start)
        fixed, queue = {root}, deque([root])
        while queue:
            name = queue.popleft()
            for port, other, other_port in links[name]:
                if other in fixed:
                    continue
                instances[other].connect(other_port, instances[name].ports[port])
                fixed.add(other)
                queue.append(other)
        done |= seen


def _route(c: Component, start: Port, end: Port) -> None:
    """Draw a straight waveguide between two facing ports on one axis; other links stay undrawn."""
    (x0, y0), (x1, y1) = start.center, end.center
    width = start.width
    facing = normalize_angle(start.orientation - end.orientation) == 180.0
    if not facing or (x0, y0) == (x1, y1):
        return
    if (
        start.orientation in (0.0, 180.0)
        and abs(y0 - y1) < 1e-9
        and (x1 - x0) * (1 if start.orientation == 0.0 else -1) > 0
    ):
        lo, hi = sorted((x0, x1))
        c.add_polygon(
            [
                (lo, y0 - width / 2),
                (hi, y0 - width / 2),
                (hi, y0 + width / 2),
                (lo, y0 + width / 2),
            ],
            ROUTE_LAYER,
        )
    elif (
        start.orientation in (90.0, 270.0)
        and abs(x0 - x1) < 1e-9
        and (y1 - y0) * (1 if start.orientation == 90.0 else -1) > 0
    ):
        lo, hi = sorted((y0, y1))
        c.add_polygon(
            [
                (x0 - width / 2, lo),
                (x0 + width / 2, lo),
                (x0 + width / 2, hi),
                (x0 - width / 2, hi),
            ],
            ROUTE_LAYER,
        )


def from_yaml(netlist: Any, name: str | None = None) -> Component:
    """Build the component that `netlist` describes.

    `netlist` is a mapping, YAML text, or the path of a YAML file; the mapping
    is not changed. Instances: name -> {"component", "settings"} or a bare cell
    name. Placements: name -> {"x", "y", "dx", "dy", "rotation" (degrees),
    "mirror" (left-right, before the rotation), "port" (place that port at x, y
    instead of the origin)}. Connections: "a,o1": "b,o2" moves and turns b so
    its port o2 meets a,o1 facing it. Routes: name -> {"links": {"a,o1":
    "b,o2"}}; a link between facing ports on one axis becomes a straight
    waveguide. Ports: exposed name -> "inst,port". Info is copied.
    """
    if isinstance(netlist, (str, os.PathLike)):
        text = os.fspath(netlist)
        if "\n" not in text and os.path.isfile(text):
            with open(text, encoding="utf-8") as file:
                text = file.read()
        netlist = load_yaml(text)
    if netlist is None:
        netlist = {}
    if not isinstance(netlist, Mapping):
        raise NetlistError(f"A netlist must be a mapping, got {type(netlist).__name__}")

    if name is None:
        name = netlist.get("name") or f"from_yaml_{next(_unnamed)}"
    c = Component(str(name))

    instances: dict[str, Instance] = {}
    for inst_name, entry in _mapping(netlist, "instances").items():
        instances[str(inst_name)] = c.add_ref(
            _build_instance(str(inst_name), entry), str(inst_name)
        )

    placements = _mapping(netlist, "placements")
    for inst_name, placement in placements.items():
        if inst_name not in instances:
            raise NetlistError(f"placements: {inst_name!r} names no instance of this netlist")
        _place(instances[inst_name], placement or {})

    _connect(list(instances), instances, _mapping(netlist, "connections"), set(placements))

    for route_name, route in _mapping(netlist, "routes").items():
        links = route.get("links") if isinstance(route, Mapping) else None
        if not isinstance(links, Mapping):
            raise NetlistError(f"routes: {route_name!r} needs a 'links' mapping")
        for left, right in links.items():
            a, pa = _split_ref(left, instances, f"routes.{route_name}")
            b, pb = _split_ref(right, instances, f"routes.{route_name}")
            _route(c, a.ports[pa], b.ports[pb])

    for port_name, ref in _mapping(netlist, "ports").items():
        inst, inst_port = _split_ref(ref, instances, "ports")
        c.add_port(str(port_name), port=inst.ports[inst_port])

    c.info = dict(_mapping(netlist, "info"))
    return c
