"""The amend pipeline on generated netlists: as shipped, and with its deep copies made by
Python's copy.deepcopy.

    python benchmarks/amend.py [sizes...]

Each netlist has N instances of a few cheap cells from a small fake layout library (so that the
pipeline's own work, not the layout library's, is measured), chained by connections, with
exposed ports, a route and half of the placements already present. `amend_netlist` runs on
each netlist twice: as shipped (plain data copied in C++), then with `velmora.netlist.deepcopy`
replaced by a plain Python function that calls `copy.deepcopy`. The results must be identical.
"""

import contextlib
import copy
import sys
import time
from types import SimpleNamespace

import velmora.netlist as netlist
import velmora.pdk as pdk

CELLS = ["wg", "bend", "mmi"]


class Port:
    def __init__(self, name, center):
        self.name = name
        self.center = center


class Cell:
    """A built cell: ports on its box, an extracted netlist, instances."""

    def __init__(self, name, ports=(), insts=(), box=((0, 0), (10, 4))):
        self.name = name
        self.ports = [Port(n, c) for n, c in ports]
        self.insts = list(insts)
        self.references = self.insts
        self.layers = [(1, 0)]
        (x0, y0), (x1, y1) = box
        self._box = SimpleNamespace(p1=SimpleNamespace(x=x0, y=y0), p2=SimpleNamespace(x=x1, y=y1))

    def port(self, name):
        return next(p for p in self.ports if p.name == name)

    def bbox(self):
        return self._box

    def layout(self):
        return SimpleNamespace(dbu=1)

    def get_netlist(self, allow_multiple=True):
        return {"ports": {p.name: None for p in self.ports}}


class Ports(list):
    def __getitem__(self, key):
        if isinstance(key, str):
            return next(p for p in self if p.name == key)
        return super().__getitem__(key)


class Library:
    """Builds cells by name; `read.from_yaml` builds the netlist's layout (here: nothing new)."""

    def __init__(self, size):
        leaf_ports = [("o1", (0, 2)), ("o2", (10, 2))]
        self.cells = {name: Cell(name, leaf_ports) for name in CELLS}
        for cell in self.cells.values():
            cell.ports = Ports(cell.ports)
        insts = [
            SimpleNamespace(name=f"i{k}", x=20 * k, y=10 * (k % 7),
                            ports=[Port("o1", (20 * k, 10 * (k % 7) + 2)),
                                   Port("o2", (20 * k + 10, 10 * (k % 7) + 2))])
            for k in range(size)
        ]
        self.cells["top"] = Cell("top", insts=insts)
        self.read = SimpleNamespace(from_yaml=lambda value: self.cells["wg"])

    def get_active_pdk(self):
        return SimpleNamespace(cells={name: None for name in CELLS})

    def get_component(self, name):
        return self.cells[name]


def generated_netlist(size):
    instances = {
        f"i{k}": {"component": CELLS[k % 3], "settings": {"length": 10 + k % 10,
                                                        "cross_section": "strip"}}
        for k in range(size)
    }
    connections = {f"i{k},o2": f"i{k + 1},o1" for k in range(0, size - 1, 2)}
    return {
        "instances": instances,
        "connections": connections,
        "routes": {"r1": {"links": {f"i{k},o2": f"i{k + 1},o1" for k in range(1, size - 1, 2)},
                          "settings": {"radius": 10}}},
        "ports": {"o1": "i0,o1", "o2": f"i{size - 1},o2"},
        "info": {"schematic": {"placements": {f"i{k}": {"x": k, "y": 0}
                                              for k in range(0, size, 2)}}},
        "name": "top",
    }


def python_deepcopy(value):
    return copy.deepcopy(value)


def timed_amend(value, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = netlist.amend_netlist("top", value)
        best = min(best, time.perf_counter() - start)
    return best, result


# Full collections of the cyclic garbage collector land in some runs and not in others, on both
# sides alike; the best of this many runs compares the pipelines without that noise.
REPEAT = 10


@contextlib.contextmanager
def run_with_library(library):
    """Runs the pipeline with `library` as its layout library, restoring the modules after."""
    saved = {name: getattr(netlist, name) for name in ("lm", "deepcopy", "_nets_to_connections")}
    saved_pdk_lm = pdk.lm
    netlist.lm = pdk.lm = library
    netlist._nets_to_connections = lambda nets, connections: dict(connections)
    for function in vars(pdk).values():
        if hasattr(function, "cache_clear"):
            function.cache_clear()
    try:
        yield
    finally:
        for name, original in saved.items():
            setattr(netlist, name, original)
        pdk.lm = saved_pdk_lm


def run(size, repeat=REPEAT):
    with run_with_library(Library(size)):
        value = generated_netlist(size)
        shipped_time, shipped = timed_amend(value, repeat)
        netlist.deepcopy = python_deepcopy
        python_time, python = timed_amend(value, repeat)
    identical = shipped == python and repr(shipped) == repr(python)
    return shipped_time, python_time, identical


def main(argv):
    sizes = [int(a) for a in argv[1:]] or [100, 1_000, 5_000]
    print(f"{'instances':>9}  {'shipped':>10}  {'deepcopy':>10}  {'speed-up':>8}  "
          f"{'us/instance':>11}  identical")
    ok = True
    for size in sizes:
        shipped, python, identical = run(size)
        ok &= identical
        print(f"{size:>9,}  {shipped * 1000:>8.1f}ms  {python * 1000:>8.1f}ms  "
              f"{python / shipped:>7.1f}x  {shipped / size * 1e6:>11.1f}  {identical}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
