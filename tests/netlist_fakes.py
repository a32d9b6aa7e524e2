"""A small fake layout library for velmora.netlist: cells with ports, instances, boxes,
extracted netlists and polygons, built by name with a log of what was built."""

from types import SimpleNamespace

import gdstk
import numpy as np

import velmora.netlist as netlist


class Port:
    def __init__(self, name, center):
        self.name = name
        self.center = center


class Ports(list):
    """Iterates the ports; `ports[name]` looks one up by name."""

    def __getitem__(self, key):
        if isinstance(key, str):
            for port in self:
                if port is not None and port.name == key:
                    return port
            raise KeyError(key)
        return super().__getitem__(key)


class Instance:
    def __init__(self, name, x=0, y=0, ports=(), parent=None):
        self.name = name
        self.x = x
        self.y = y
        self.ports = Ports(Port(n, c) for n, c in ports)
        self.parent = parent


class BBox(list):
    """The box read as [[xmin, ymin], [xmax, ymax]] and, called, as corners p1 and p2."""

    def __init__(self, p1, p2):
        super().__init__([list(p1), list(p2)])

    def __call__(self):
        (x0, y0), (x1, y1) = self
        return SimpleNamespace(p1=SimpleNamespace(x=x0, y=y0), p2=SimpleNamespace(x=x1, y=y1))


class Cell:
    """A built cell. `extracted` is what get_netlist returns (or raises, when an exception)."""

    def __init__(self, name="cell", ports=(), box=((0, 0), (10, 10)), insts=(), extracted=None,
                 polygons=(), dbu=1):
        self.name = name
        self.ports = Ports(p if p is None else Port(*p) for p in ports)
        self.bbox = BBox(*box)
        self.insts = list(insts)
        self.extracted = {} if extracted is None else extracted
        self.polygons = list(polygons)
        self._dbu = dbu
        self.flattened = False

    def layout(self):
        return SimpleNamespace(dbu=self._dbu)

    def get_netlist(self, allow_multiple=False):
        assert allow_multiple is True
        if isinstance(self.extracted, Exception):
            raise self.extracted
        return self.extracted

    def dup(self):
        copy = Cell(self.name, box=(self.bbox[0], self.bbox[1]), polygons=self.polygons)
        copy.duplicate_of = self
        return copy

    def flatten(self):
        self.flattened = True


def polygon(points, layer=1, datatype=0):
    return gdstk.Polygon(points, layer=layer, datatype=datatype)


class FakeLm:
    """Builds registered cells by name; a name that is not registered fails with KeyError."""

    def __init__(self, cells=None):
        self.cells = dict(cells or {})
        self.built = []
        self.read = SimpleNamespace(from_yaml=self.from_yaml)
        self.yaml_cell = Cell()
        self.from_yaml_calls = []

    def get_component(self, name):
        self.built.append(name)
        cell = self.cells[name]
        return cell() if callable(cell) else cell

    def from_yaml(self, netlist):
        self.from_yaml_calls.append(netlist)
        return self.yaml_cell

    def Component(self):
        return Wrapper()


class Wrapper:
    """lm.Component(): `wrapper << cell` places one instance of the cell."""

    def __init__(self):
        self.insts = []
        self.name = None

    def __lshift__(self, cell):
        self.insts.append(Instance(cell.name, ports=[(p.name, p.center) for p in cell.ports]))
        return self.insts[-1]


def clear_netlist_caches():
    for value in vars(netlist).values():
        if hasattr(value, "cache_clear"):
            value.cache_clear()


def box_points(x0, y0, x1, y1):
    return np.array([(x0, y0), (x1, y0), (x1, y1), (x0, y1)], dtype=float)
