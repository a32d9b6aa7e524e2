"""Components: cells with ports and instances of other components.

Coordinates are in micrometres. A component owns polygons (gdstk polygons on
(layer, datatype) pairs), ports and instances; an instance places another
component with a reflection, rotation and origin (see lithomill.geometry).
"""

from __future__ import annotations

import copy
import math
import os
import warnings  # noqa: F401  (part of this module's interface: tools silence builds through it)
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, replace
from typing import Any

import gdstk
import numpy as np

from lithomill.geometry import normalize_angle, transform_angle, transform_point, transform_points
from vexlay import VCell
from vexlay.gds import structure_name

DBU = 0.001  # database unit in um: the 1 nm grid of the GDS files
PORT_LAYER = (1, 10)  # GDS layer of the text labels that mark ports in written files


@dataclass(frozen=True)
class Port:
    """An optical port: where a waveguide ends, and the direction it faces (degrees)."""

    name: str
    center: tuple[float, float]
    orientation: float = 0.0
    width: float = 0.5
    layer: tuple[int, int] = (1, 0)

    def __post_init__(self) -> None:
        if not isinstance(self.name, str):
            raise TypeError(f"A port name must be text, got {type(self.name).__name__}")
        x, y = self.center
        object.__setattr__(self, "center", (float(x), float(y)))
        object.__setattr__(self, "orientation", normalize_angle(self.orientation))
        object.__setattr__(self, "width", float(self.width))
        lay, dt = self.layer
        object.__setattr__(self, "layer", (int(lay), int(dt)))

    @property
    def x(self) -> float:
        return self.center[0]

    @property
    def y(self) -> float:
        return self.center[1]

    def copy(self, **changes: Any) -> Port:
        return replace(self, **changes)

    def transformed(self, origin: tuple[float, float], rotation: float, x_reflection: bool) -> Port:
        return replace(
            self,
            center=transform_point(self.center, origin, rotation, x_reflection),
            orientation=transform_angle(self.orientation, rotation, x_reflection),
        )


class Ports:
    """Ports in insertion order: iterating gives Port objects, `ports[name]` one port."""

    def __init__(self, ports: Iterable[Port] = (), owner: str = "") -> None:
        self._ports: dict[str, Port] = {}
        self._owner = owner
        for port in ports:
            self._ports[port.name] = port

    def __iter__(self) -> Iterator[Port]:
        return iter(list(self._ports.values()))

    def __len__(self) -> int:
        return len(self._ports)

    def __contains__(self, name: object) -> bool:
        return name in self._ports

    def __getitem__(self, name: str) -> Port:
        try:
            return self._ports[name]
        except KeyError:
            raise KeyError(
                f"{name!r} is not a port of {self._owner or 'this cell'}; "
                f"ports: {list(self._ports)}"
            ) from None

    def get(self, name: str, default: Port | None = None) -> Port | None:
        return self._ports.get(name, default)

    def keys(self) -> list[str]:
        return list(self._ports)

    def values(self) -> list[Port]:
        return list(self._ports.values())

    def items(self) -> list[tuple[str, Port]]:
        return list(self._ports.items())

    def _add(self, port: Port) -> None:
        if port.name in self._ports:
            raise ValueError(f"Port {port.name!r} already exists in {self._owner or 'this cell'}")
        self._ports[port.name] = port

    def __repr__(self) -> str:
        return f"Ports({list(self._ports)})"


@dataclass(frozen=True)
class Point:
    """A corner in database units."""

    x: int
    y: int


@dataclass(frozen=True)
class Box:
    """A bounding box in database units: p1 lower-left, p2 upper-right."""

    p1: Point
    p2: Point

    def width(self) -> int:
        return self.p2.x - self.p1.x

    def height(self) -> int:
        return self.p2.y - self.p1.y


@dataclass(frozen=True)
class Layout:
    """Layout facts of a component: the length of one database unit in um."""

    dbu: float = DBU


class BBoxArray(np.ndarray):
    """[[xmin, ymin], [xmax, ymax]] in um that is also callable.

    `component.bbox` reads as this array; `component.bbox()` gives the Box in
    database units. Rows, slices and arithmetic results are plain arrays.
    """

    _dbu: float

    def __new__(cls, corners: Any, dbu: float = DBU) -> BBoxArray:  # noqa: PYI034
        obj = np.asarray(corners, dtype=float).reshape(2, 2).copy().view(cls)
        obj._dbu = dbu
        return obj

    def __array_finalize__(self, obj: Any) -> None:
        self._dbu = getattr(obj, "_dbu", DBU)

    def __array_wrap__(self, array: Any, context: Any = None, return_scalar: bool = False) -> Any:
        result = np.asarray(array).view(np.ndarray)
        return result[()] if return_scalar else result

    def __getitem__(self, key: Any) -> Any:
        value = super().__getitem__(key)
        return value.view(np.ndarray) if isinstance(value, np.ndarray) else value

    def __call__(self) -> Box:
        (x0, y0), (x1, y1) = np.asarray(self).tolist()
        dbu = self._dbu
        return Box(Point(round(x0 / dbu), round(y0 / dbu)), Point(round(x1 / dbu), round(y1 / dbu)))


class Instance:
    """A placement of a component (its `parent`) inside another component."""

    def __init__(
        self,
        component: Component,
        name: str,
        origin: tuple[float, float] = (0.0, 0.0),
        rotation: float = 0.0,
        x_reflection: bool = False,
    ) -> None:
        self.parent = component
        self._holder: Component | None = None  # the component whose name index lists this one
        self._name = name
        self.origin = (float(origin[0]), float(origin[1]))
        self.rotation = normalize_angle(rotation)
        self.x_reflection = bool(x_reflection)

    @property
    def name(self) -> str:
        return self._name

    @name.setter
    def name(self, value: str) -> None:
        # A renamed instance keeps its holder's index of instance names up to date.
        if self._holder is not None:
            self._holder._inst_names.discard(self._name)
            self._holder._inst_names.add(value)
            self._holder._auto_suffix.clear()  # the old name may be free for numbering again
        self._name = value

    @property
    def x(self) -> float:
        return self.origin[0]

    @x.setter
    def x(self, value: float) -> None:
        self.origin = (float(value), self.origin[1])

    @property
    def y(self) -> float:
        return self.origin[1]

    @y.setter
    def y(self, value: float) -> None:
        self.origin = (self.origin[0], float(value))

    @property
    def ports(self) -> Ports:
        """The placed component's ports in the coordinates of the component that holds it."""
        return Ports(
            (
                p.transformed(self.origin, self.rotation, self.x_reflection)
                for p in self.parent.ports
            ),
            owner=f"instance {self.name!r}",
        )

    def move(self, dx: float = 0.0, dy: float = 0.0) -> Instance:
        self.origin = (self.origin[0] + float(dx), self.origin[1] + float(dy))
        return self

    def rotate(self, angle: float, center: tuple[float, float] = (0.0, 0.0)) -> Instance:
        """Rotate the placed instance by `angle` degrees about `center` (parent coordinates)."""
        rel = (self.origin[0] - center[0], self.origin[1] - center[1])
        self.origin = transform_point(rel, center, angle, False)
        self.rotation = normalize_angle(self.rotation + angle)
        return self

    def connect(self, port: str, destination: Port) -> Instance:
        """Move and rotate this instance so its port `port` meets `destination`, facing it.

        The instance's reflection is kept; its rotation and origin are replaced.
        """
        local = self.parent.ports[port]
        facing = transform_angle(local.orientation, 0.0, self.x_reflection)
        self.rotation = normalize_angle(destination.orientation + 180.0 - facing)
        self.origin = (0.0, 0.0)
        moved = local.transformed(self.origin, self.rotation, self.x_reflection)
        self.origin = (
            destination.center[0] - moved.center[0],
            destination.center[1] - moved.center[1],
        )
        return self

    def _flat_polygons(self, memo: dict[int, list]) -> list[tuple[np.ndarray, int, int]]:
        return [
            (transform_points(points, self.origin, self.rotation, self.x_reflection), lay, dt)
            for points, lay, dt in self.parent._flat_polygons(memo)
        ]

    def __repr__(self) -> str:
        return (
            f"Instance({self.name!r}, component={self.parent.name!r}, origin={self.origin}, "
            f"rotation={self.rotation}, x_reflection={self.x_reflection})"
        )


class Component(VCell):
    """A cell with ports and instances of other components."""

    def __init__(self, name: str | None = None) -> None:
        super().__init__(name)
        self._ports = Ports(owner=f"component {self.name!r}")
        self._insts: list[Instance] = []
        self._inst_names: set[str] = set()  # the names of _insts, so a new name is checked at once
        self._auto_suffix: dict[str, int] = {}  # base name -> first number that may still be free
        self.settings: dict[str, Any] = {}
        self.info: dict[str, Any] = {}
        self.function_name: str | None = None

    # --- ports -----------------------------------------------------------------
    @property
    def ports(self) -> Ports:
        self._ports._owner = f"component {self.name!r}"
        return self._ports

    def add_port(
        self,
        name: str,
        center: tuple[float, float] | None = None,
        orientation: float = 0.0,
        width: float = 0.5,
        layer: tuple[int, int] = (1, 0),
        port: Port | None = None,
    ) -> Port:
        """Add a port; with `port`, copy that port's geometry under `name`."""
        if port is not None:
            new = port.copy(name=name)
        elif center is None:
            raise ValueError(f"Port {name!r} needs a center")
        else:
            new = Port(name, center, orientation, width, layer)
        self._ports._add(new)
        return new

    # --- instances -------------------------------------------------------------
    @property
    def insts(self) -> list[Instance]:
        return list(self._insts)

    @property
    def references(self) -> list[Instance]:
        return list(self._insts)

    def add_ref(self, component: Component, name: str | None = None) -> Instance:
        """Place `component` at the origin and return the new instance."""
        if not isinstance(component, Component):
            raise TypeError(f"Only components can be placed, got {type(component).__name__}")
        if component is self or self._is_inside(component):
            raise ValueError(f"Placing {component.name!r} in {self.name!r} would make a cycle")
        taken = self._inst_names
        if name is None:
            # Names are only ever added, so the first free number of a base name never goes
            # down: the search starts where the last one stopped.
            base = component.name
            k = self._auto_suffix.get(base, 1)
            while f"{base}_{k}" in taken:
                k += 1
            self._auto_suffix[base] = k + 1
            name = f"{base}_{k}"
        elif not isinstance(name, str):
            raise TypeError(f"An instance name must be text, got {type(name).__name__}")
        elif name in taken:
            raise ValueError(f"Instance {name!r} already exists in {self.name!r}")
        inst = Instance(component, name)
        self._hold(inst)
        return inst

    def _hold(self, inst: Instance) -> None:
        inst._holder = self
        self._inst_names.add(inst.name)
        self._insts.append(inst)

    def __lshift__(self, component: Component) -> Instance:
        return self.add_ref(component)

    def _is_inside(self, other: Component) -> bool:
        """True when self occurs somewhere in other's hierarchy."""
        stack, seen = [other], set()
        while stack:
            comp = stack.pop()
            if id(comp) in seen:
                continue
            seen.add(id(comp))
            for inst in comp._insts:
                if inst.parent is self:
                    return True
                stack.append(inst.parent)
        return False

    # --- geometry --------------------------------------------------------------
    def _flat_polygons(self, memo: dict[int, list]) -> list[tuple[np.ndarray, int, int]]:
        """Every polygon of the hierarchy in this component's frame: (points, layer, datatype)."""
        key = id(self)
        if key not in memo:
            flat = [(p.points, p.layer, p.datatype) for p in self._polygons]
            for inst in self._insts:
                flat.extend(inst._flat_polygons(memo))
            memo[key] = flat
        return memo[key]

    @property
    def layers(self) -> list[tuple[int, int]]:
        """(layer, datatype) pairs of own and children's polygons, in first-seen order."""
        seen: dict[tuple[int, int], None] = {}
        for p in self._polygons:
            seen.setdefault((p.layer, p.datatype), None)
        for inst in self._insts:
            for key in inst.parent.layers:
                seen.setdefault(key, None)
        return list(seen)

    @property
    def bbox(self) -> BBoxArray:
        flat = self._flat_polygons({})
        if not flat:
            return BBoxArray([[0.0, 0.0], [0.0, 0.0]])
        pts = np.vstack([points for points, _, _ in flat])
        return BBoxArray([pts.min(axis=0), pts.max(axis=0)])

    def layout(self) -> Layout:
        return Layout()

    def dup(self) -> Component:
        """A deep copy: polygons, ports, instances and the components they place."""
        return self._dup({})

    def _dup(self, memo: dict[int, Component]) -> Component:
        if id(self) in memo:
            return memo[id(self)]
        new = type(self).__new__(type(self))
        memo[id(self)] = new
        new.__dict__.update(self.__dict__)
        new._polygons = [p.copy() for p in self._polygons]
        new._ports = Ports(self._ports, owner=self._ports._owner)
        new._insts, new._inst_names, new._auto_suffix = [], set(), dict(self._auto_suffix)
        for i in self._insts:
            new._hold(Instance(i.parent._dup(memo), i.name, i.origin, i.rotation, i.x_reflection))
        new.settings = copy.deepcopy(self.settings)
        new.info = copy.deepcopy(self.info)
        return new

    def flatten(self) -> Component:
        """Replace the instances by their polygons, in this component's frame; returns self."""
        flat = self._flat_polygons({})
        self._polygons = [gdstk.Polygon(points, layer=lay, datatype=dt) for points, lay, dt in flat]
        for inst in self._insts:
            inst._holder = None
        self._insts, self._inst_names, self._auto_suffix = [], set(), {}
        return self

    # --- connectivity ----------------------------------------------------------
    def get_netlist(self, allow_multiple: bool = True) -> dict[str, Any]:
        from lithomill.extract import extract_netlist

        return extract_netlist(self, allow_multiple=allow_multiple)

    # --- output ----------------------------------------------------------------
    def _gdstk_cells(self) -> list[gdstk.Cell]:
        """One gdstk cell per distinct component of the hierarchy, children first.

        Distinct components that share a name get "$1", "$2", ... appended so the
        file stays valid; the top cell keeps its own name. Names are stored as
        `vexlay.gds.structure_name` gives them.
        """
        names: dict[int, str] = {id(self): structure_name(self.name)}
        used = set(names.values())
        # Base name -> the first suffix that may still be free. Names are only ever added to
        # `used`, so each base's search goes on where its last one stopped (copies of one
        # component share a name: numbering them from 1 each time would be quadratic).
        next_suffix: dict[str, int] = {}
        order: list[Component] = []

        def visit(comp: Component) -> None:
            for inst in comp._insts:
                child = inst.parent
                if id(child) in names:
                    continue
                base = structure_name(child.name)
                k = next_suffix.get(base, 0)
                name = f"{base}${k}" if k else base
                while name in used:
                    k += 1
                    name = f"{base}${k}"
                next_suffix[base] = k + 1
                used.add(name)
                names[id(child)] = name
                visit(child)
                order.append(child)

        visit(self)
        order.append(self)
        cells: dict[int, gdstk.Cell] = {}
        for comp in order:
            cell = gdstk.Cell(names[id(comp)])
            for polygon in comp._polygons:
                cell.add(polygon.copy())
            for port in comp._ports:
                cell.add(
                    gdstk.Label(port.name, port.center, layer=PORT_LAYER[0], texttype=PORT_LAYER[1])
                )
            for inst in comp._insts:
                cell.add(
                    gdstk.Reference(
                        cells[id(inst.parent)],
                        origin=inst.origin,
                        rotation=math.radians(inst.rotation),
                        x_reflection=inst.x_reflection,
                    )
                )
            cells[id(comp)] = cell
        return [cells[id(c)] for c in order]

    def write_gds(self, path: str | os.PathLike) -> str:
        """Write the component and its hierarchy as a GDS file; ports become text labels."""
        return self.write(path)

    def to_3d(self) -> Any:
        """A trimesh Scene of the flattened layout, each layer extruded by its thickness."""
        from lithomill.render3d import component_to_scene

        return component_to_scene(self)

    def __repr__(self) -> str:
        return (
            f"Component(name={self.name!r}, ports={self._ports.keys()}, "
            f"insts={len(self._insts)}, polygons={len(self._polygons)})"
        )
