"""The lithomill stand-in: components, netlist extraction, from_yaml, GDS, 3D, PDKs and cells."""

import importlib.util
import inspect
import math
import random
import re

import gdstk
import numpy as np
import pytest
import yaml

import lithomill as lm
import velmora.shared
from lithomill.generic import bend_euler, mmi1x2, straight, taper
from lithomill.geometry import transform_point, transform_points
from vexlay.conf import config

from conftest import DEMO


def two_straights(offset):
    """A cell whose two straights end `offset` um apart along x."""
    c = lm.Component("pair")
    c.add_ref(straight(length=10.0), "a")
    c.add_ref(straight(length=5.0), "b").move(10.0 + offset, 0.0)
    return c


def port_set(ports):
    return {p.name: (round(p.center[0], 6), round(p.center[1], 6), p.orientation) for p in ports}


class TestNetlistExtraction:
    @pytest.mark.parametrize(
        "offset, connected",
        [(0.0, True), (0.0009, True), (-0.0009, True), (0.002, False), (1.0, False)],
    )
    def test_ports_meet_within_one_nanometre(self, offset, connected):
        nets = two_straights(offset).get_netlist()["nets"]
        assert nets == ([{"p1": "a,o2", "p2": "b,o1"}] if connected else [])

    def test_three_ports_at_one_place(self):
        c = two_straights(0.0)
        c.add_ref(straight(length=3.0), "c").rotate(90).move(10.0, 0.0)
        nets = c.get_netlist(allow_multiple=True)["nets"]
        assert {frozenset(n.values()) for n in nets} == {
            frozenset({"a,o2", "b,o1"}),
            frozenset({"a,o2", "c,o1"}),
            frozenset({"b,o1", "c,o1"}),
        }
        with pytest.raises(ValueError, match="More than two ports meet"):
            c.get_netlist(allow_multiple=False)

    def test_hierarchical_ring_closes_its_loop(self):
        netlist = lm.get_component("ring").get_netlist()
        loop = {"bottom", "b1", "b2", "top", "b3", "b4"}
        ends = [ref for net in netlist["nets"] for ref in net.values()]
        # Every port of the loop's six parts meets exactly one other; the bus touches none.
        assert sorted(ends) == sorted(f"{name},{p}" for name in loop for p in ("o1", "o2"))
        assert netlist["ports"] == {"o1": "bus,o1", "o2": "bus,o2"}
        assert netlist["connections"] == {}
        assert netlist["instances"]["b1"]["component"] == "bend_euler"
        assert netlist["instances"]["bus"]["settings"]["length"] == 24.0

    def test_cell_without_instances(self):
        netlist = straight().get_netlist(allow_multiple=True)
        assert netlist["nets"] == [] and netlist["ports"] == {} and netlist["instances"] == {}

    def test_result_belongs_to_the_caller(self):
        c = two_straights(0.0)
        first = c.get_netlist()
        first.pop("nets")
        first["instances"]["a"]["settings"]["length"] = 99
        assert c.get_netlist()["nets"] and c.insts[0].parent.settings["length"] == 10.0


def all_pairs_netlist(component, allow_multiple):
    """Nets and exposed ports found by comparing every instance port with every other one."""
    refs = [(inst.name, port) for inst in component.insts for port in inst.ports]
    labels = [f"{name},{port.name}" for name, port in refs]

    def meet(a, b):
        return abs(a[0] - b[0]) <= 1e-3 + 1e-12 and abs(a[1] - b[1]) <= 1e-3 + 1e-12

    nets = []
    for i, (owner, port) in enumerate(refs):
        partners = [
            j for j, (other, p) in enumerate(refs) if other != owner and meet(port.center, p.center)
        ]
        if len(partners) > 1 and not allow_multiple:
            names = ", ".join(labels[k] for k in [i, *partners])
            raise ValueError(f"More than two ports meet at {port.center}: {names}")
        nets += [{"p1": labels[i], "p2": labels[j]} for j in partners if j > i]
    ports = {}
    for port in component.ports:
        at = [k for k, (_, p) in enumerate(refs) if meet(p.center, port.center)]
        if at:
            same_way = [k for k in at if refs[k][1].orientation == port.orientation]
            ports[port.name] = labels[(same_way or at)[0]]
    return nets, ports


def assert_extraction_as_all_pairs(component):
    """get_netlist gives the nets (in order), exposed ports and errors of the plain check.

    Returns what the check found: {allow_multiple: (nets, ports) or the error text}.
    """
    found = {}
    for allow_multiple in (True, False):
        try:
            expected = all_pairs_netlist(component, allow_multiple)
        except ValueError as error:
            with pytest.raises(ValueError) as raised:
                component.get_netlist(allow_multiple=allow_multiple)
            assert str(raised.value) == str(error)
            found[allow_multiple] = str(error)
            continue
        netlist = component.get_netlist(allow_multiple=allow_multiple)
        assert (netlist["nets"], netlist["ports"]) == expected
        found[allow_multiple] = expected
    return found


# Offsets (um) of a port placed next to an earlier one: on it, within 1 nm, just beyond.
NEAR = [0.0, 0.0, 0.0, 0.0004, -0.0007, 0.00095, -0.00099, 0.00105, -0.0012, 0.003]


def random_layout(seed):
    """A small cell whose instances often put ports on, near or just beyond earlier ports."""
    rng = random.Random(seed)
    cells = [straight(length=5.0), bend_euler(radius=5.0), taper(), mmi1x2()]
    c = lm.Component(f"random_{seed}")
    spots = []
    for k in range(rng.randint(2, 16)):
        inst = c.add_ref(rng.choice(cells), f"i{k}")
        inst.x_reflection = rng.random() < 0.2
        inst.rotate(rng.choice([0, 90, 180, 270, 33.0]))
        if spots and rng.random() < 0.8:
            port = rng.choice(list(inst.ports))
            x, y = rng.choice(spots)
            inst.move(x + rng.choice(NEAR) - port.center[0], y + rng.choice(NEAR) - port.center[1])
        else:
            inst.move(rng.uniform(-40, 40), rng.uniform(-40, 40))
        spots += [p.center for p in inst.ports]
    for k, (x, y) in enumerate(rng.sample(spots, min(3, len(spots)))):
        c.add_port(f"e{k}", (x + rng.choice(NEAR), y), rng.choice([0, 90, 180, 270]))
    return c


def pair_across(boundary, axis, gap):
    """Two straights whose facing ends lie `gap` apart, on either side of `boundary`."""
    low, high = boundary - gap / 2, boundary + gap / 2
    a_end = (low if axis != "y" else 5.0, low if axis != "x" else 5.0)
    b_start = (high if axis != "y" else 5.0, high if axis != "x" else 5.0)
    c = lm.Component("pair")
    c.add_ref(straight(length=10.0), "a").move(a_end[0] - 10.0, a_end[1])
    c.add_ref(straight(length=5.0), "b").move(*b_start)
    c.add_port("e", b_start, 180.0)
    return c


class TestPortMatching:
    """Ports meet through a hash of their centres on the 1 nm grid: the same as all pairs."""

    @pytest.mark.parametrize("gap, meet", [(0.0009, True), (0.0011, False)])
    @pytest.mark.parametrize("axis", ["x", "y", "both"])
    # a grid line, half-way between two grid lines, the origin, a negative grid line
    @pytest.mark.parametrize("boundary", [10.0, 10.0005, 0.0, -37.042])
    def test_ports_across_a_grid_cell_boundary(self, boundary, axis, gap, meet):
        c = pair_across(boundary, axis, gap)
        a_end, b_start = c.insts[0].ports["o2"].center, c.insts[1].ports["o1"].center
        # Where they differ, the two ends lie in different cells of the grid, whether its cells
        # are taken between grid lines or around grid points.
        for lo, hi in zip(a_end, b_start, strict=True):
            cells = {math.floor(v / 0.001) for v in (lo, hi)}, {round(v / 0.001) for v in (lo, hi)}
            assert lo == hi or len(cells[0]) == 2 or len(cells[1]) == 2
        netlist = c.get_netlist(allow_multiple=False)
        assert netlist["nets"] == ([{"p1": "a,o2", "p2": "b,o1"}] if meet else [])
        # The exposed port sits on b's end; a's end, just as near, faces the other way.
        assert netlist["ports"] == {"e": "b,o1"}
        assert_extraction_as_all_pairs(c)

    def test_demo_cells(self, project, generic_pdk):
        cells = velmora.shared.register_cells(str(project))
        names = [path.name[: -len(".pic.yml")] for path in sorted(DEMO.glob("*.pic.yml"))]
        assert names and set(names) <= set(cells)
        for name in [*names, "ring"]:
            found = assert_extraction_as_all_pairs(lm.get_component(name))
            assert found[True][0], f"{name} has no nets"

    def test_random_layouts(self):
        outcomes = [assert_extraction_as_all_pairs(random_layout(seed)) for seed in range(80)]
        # The layouts cover crowded places, plain pairs and exposed ports.
        assert any(isinstance(found[False], str) for found in outcomes)
        assert any(not isinstance(found[False], str) and found[False][0] for found in outcomes)
        assert any(not isinstance(found[True], str) and found[True][1] for found in outcomes)

    def test_ports_far_out_or_not_finite(self):
        c = two_straights(0.0)
        c.add_ref(straight(), "nan").move(math.nan, 0.0)
        c.add_ref(straight(), "inf").move(math.inf, 0.0)
        c.add_ref(straight(), "inf2").move(math.inf, 0.0)
        # So far out, 10 um is below the spacing of floats: all four ends coincide.
        c.add_ref(straight(), "huge").move(1e305, 0.0)
        c.add_ref(straight(), "huge2").move(1e305, 0.0)
        c.add_port("e", (math.inf, 0.0))
        nets, ports = assert_extraction_as_all_pairs(c)[True]
        assert nets[0] == {"p1": "a,o2", "p2": "b,o1"} and len(nets) == 5 and ports == {}
        assert all(net["p1"].startswith("huge,") for net in nets[1:])


class TestFromYaml:
    @pytest.mark.parametrize(
        "rotation, mirror, o1, o2",
        [
            (0, False, (5, 3, 180), (15, 3, 0)),
            (90, False, (5, 3, 270), (5, 13, 90)),
            (180, False, (5, 3, 0), (-5, 3, 180)),
            (270, False, (5, 3, 90), (5, -7, 270)),
            (0, True, (5, 3, 0), (-5, 3, 180)),
            (90, True, (5, 3, 90), (5, -7, 270)),
        ],
    )
    def test_placement_mirrors_then_rotates_then_moves(self, generic_pdk, rotation, mirror, o1, o2):
        c = lm.read.from_yaml(
            {
                "instances": {"s": {"component": "straight", "settings": {"length": 10}}},
                "placements": {"s": {"x": 5, "y": 3, "rotation": rotation, "mirror": mirror}},
                "ports": {"in": "s,o1", "out": "s,o2"},
            }
        )
        assert port_set(c.ports) == {"in": o1, "out": o2}

    def test_connections_snap_ports_face_to_face(self, generic_pdk):
        c = lm.read.from_yaml(
            {
                "instances": {"b": "bend_euler", "a": "straight", "t": "taper"},
                "placements": {"a": {"x": 100, "y": 50, "rotation": 90}},
                "connections": {"a,o2": "b,o1", "b,o2": "t,o1"},
            }
        )
        a, b, t = (c.insts[i].ports for i in (1, 0, 2))
        # The placed instance stays put although it is declared second.
        assert a["o1"].center == (100.0, 50.0)
        for left, right in [(a["o2"], b["o1"]), (b["o2"], t["o1"])]:
            assert right.center == pytest.approx(left.center, abs=1e-9)
            assert (left.orientation - right.orientation) % 360 == 180

    def test_each_group_keeps_its_first_placed_instance_in_instance_order(self, generic_pdk):
        c = lm.read.from_yaml(
            {
                "instances": {k: "straight" for k in ["u", "v", "w", "x", "y", "z"]},
                "placements": {"y": {"x": 90}, "z": {"x": 70}, "w": {"x": 50}, "v": {"x": 30}},
                # Two groups; breadth-first from their first instances, each meets a
                # placed instance other than the first placed one in instance order.
                "connections": {"u,o2": "v,o1", "x,o1": "z,o2", "z,o1": "y,o2", "y,o1": "w,o2"},
            }
        )
        origins = {inst.name: inst.origin[0] for inst in c.insts}
        assert origins == {"u": 20.0, "v": 30.0, "w": 50.0, "y": 60.0, "z": 70.0, "x": 80.0}

    def test_unconnected_group_keeps_first_instance_at_origin(self, generic_pdk):
        c = lm.read.from_yaml(
            {"instances": {"x": "straight", "y": "straight"}, "connections": {"y,o1": "x,o2"}}
        )
        assert c.insts[0].origin == (0.0, 0.0)
        assert c.insts[1].ports["o1"].center == (10.0, 0.0)

    def test_placed_ports_make_an_undeclared_connection(self, generic_pdk):
        netlist = {
            "instances": {"first": "straight", "second": "straight"},
            "placements": {"second": {"x": 10}},
            "connections": {},
        }
        assert lm.read.from_yaml(netlist).get_netlist()["nets"] == [
            {"p1": "first,o2", "p2": "second,o1"}
        ]

    def test_keeps_names_info_and_leaves_its_argument_alone(self, generic_pdk):
        netlist = {
            "pdk": "generic",
            "instances": {"s": {"component": "straight", "settings": {"length": 3}}},
            "placements": {"s": {"x": 1}},
            "ports": {"o1": "s,o1"},
            "info": {"schematic": {"placements": {}}},
            "anything": [1, 2],
        }
        before = yaml.safe_dump(netlist)
        c = lm.read.from_yaml(netlist, name="cellname")
        assert c.name == "cellname" and c.info == {"schematic": {"placements": {}}}
        assert [i.name for i in c.insts] == ["s"]
        assert yaml.safe_dump(netlist) == before

    def test_route_between_facing_ports_is_drawn(self, generic_pdk):
        c = lm.read.from_yaml(
            {
                "instances": {"a": "straight", "b": "straight"},
                "placements": {"b": {"x": 30}},
                "routes": {"r": {"links": {"a,o2": "b,o1"}}},
            }
        )
        (route,) = c.polygons
        assert route.bounding_box() == ((10.0, -0.25), (30.0, 0.25))

    @pytest.mark.parametrize(
        "netlist, message",
        [
            (
                {"instances": {"a": "nosuchcell"}},
                "'nosuchcell' is not a cell of the active PDK 'generic'",
            ),
            ({"instances": {"a": {"settings": {}}}}, "Instance 'a' names no component"),
            (
                {"instances": {"a": "straight"}, "connections": {"a.o1": "a,o2"}},
                "'a.o1' is not an 'instance,port'",
            ),
            (
                {"instances": {"a": "straight", "b": "straight"}, "connections": {"a,o9": "b,o1"}},
                "has no port 'o9'",
            ),
            (
                {"instances": {"a": "straight"}, "ports": {"p": "zz,o1"}},
                "'zz,o1' names no instance",
            ),
            (
                {"instances": {"a": "straight"}, "placements": {"q": {"x": 1}}},
                "'q' names no instance",
            ),
            (
                {"instances": {"a": "straight"}, "placements": {"a": {"x": "b,o1"}}},
                "x must be a number",
            ),
            ([1, 2], "A netlist must be a mapping"),
        ],
    )
    def test_bad_netlists_are_reported(self, generic_pdk, netlist, message):
        with pytest.raises(ValueError, match=re.escape(message)):
            lm.read.from_yaml(netlist)

    def test_template_reads_its_file_at_every_call(self, generic_pdk, tmp_path):
        path = tmp_path / "two.pic.yml"
        path.write_text("instances:\n  s: straight\nports:\n  o1: s,o1\n")
        factory = lm.read.from_yaml_template.cell_from_yaml_template(str(path), "two")
        factory.__name__ = "renamed"
        assert (factory().name, factory().ports.keys()) == ("two", ["o1"])
        path.write_text("instances:\n  s: straight\nports:\n  o1: s,o1\n  o2: s,o2\n")
        assert factory().ports.keys() == ["o1", "o2"]


class TestGdsRoundTrip:
    def areas_by_layer(self, polygons):
        found = {}
        for p in polygons:
            found.setdefault((p.layer, p.datatype), []).append(p.area())
        return {key: sorted(areas) for key, areas in found.items()}

    @pytest.mark.parametrize("placement", [{"x": 3, "y": -2}, {"rotation": 90, "mirror": True}])
    def test_written_file_reads_back_with_the_same_geometry(self, generic_pdk, tmp_path, placement):
        c = lm.read.from_yaml(
            {
                "instances": {"r": "ring", "s": "straight"},
                "placements": {"r": placement},
                "connections": {"r,o2": "s,o1"},
                "ports": {"o1": "r,o1", "o2": "s,o2"},
            },
            name="top",
        )
        path = tmp_path / "top.gds"
        c.write_gds(str(path))
        (top,) = gdstk.read_gds(str(path)).top_level()
        assert top.name == "top"
        assert np.allclose(top.bounding_box(), c.bbox, atol=1e-6)
        written = self.areas_by_layer(top.get_polygons())
        built = self.areas_by_layer(c.dup().flatten().polygons)
        assert written.keys() == built.keys()
        for layer, areas in built.items():  # the file holds the vertices on the 1 nm grid
            assert written[layer] == pytest.approx(areas, rel=1e-3)
        labels = {lab.text: lab.origin for lab in top.labels}
        assert labels.keys() == {"o1", "o2"}
        for port in c.ports:
            assert labels[port.name] == pytest.approx(port.center, abs=1e-6)

    def test_distinct_cells_of_one_name_get_distinct_gds_names(self, tmp_path):
        c = lm.Component("top")
        c.add_ref(straight(length=1.0)).parent.name = "same"
        c.add_ref(straight(length=2.0)).parent.name = "same"
        path = tmp_path / "top.gds"
        c.write_gds(path)
        assert sorted(cell.name for cell in gdstk.read_gds(str(path)).cells) == [
            "same",
            "same$1",
            "top",
        ]


class TestComponent:
    def test_bbox_reads_as_array_and_calls_as_database_box(self):
        c = lm.get_component("ring")
        box, dbu = c.bbox(), c.layout().dbu
        assert np.allclose(
            [[box.p1.x * dbu, box.p1.y * dbu], [box.p2.x * dbu, box.p2.y * dbu]], c.bbox, atol=dbu
        )
        corners = c.bbox
        size = corners[1] - corners[0]
        assert type(size) is np.ndarray and not callable(size)
        assert np.allclose(size, [24.5, 21.95])

    def test_dup_is_deep_and_flatten_keeps_the_geometry(self):
        ring = lm.get_component("ring")
        copy = ring.dup()
        assert copy.flatten() is copy and copy.insts == [] and not copy.references
        assert ring.references and len(ring.insts) == 7
        assert np.allclose(copy.bbox, ring.bbox)
        assert len(copy.polygons) == 8
        assert copy.layers == ring.layers == [(3, 0), (1, 0)]

    def test_ports_lookup(self):
        c = straight()
        assert [p.name for p in c.ports] == ["o1", "o2"] and len(c.ports) == 2
        assert c.ports["o2"].center == (10.0, 0.0)
        with pytest.raises(KeyError, match="'o3' is not a port"):
            c.ports["o3"]

    def test_instance_ports_follow_moves(self):
        c = lm.Component()
        inst = c << straight()
        inst.move(1, 2).rotate(90)
        assert port_set(inst.ports) == {"o1": (-2, 1, 270), "o2": (-2, 11, 90)}
        assert (inst.x, inst.y) == (-2.0, 1.0) and inst.parent.name == "straight"

    def test_instance_names_through_renames_copies_and_flattening(self):
        c, s = lm.Component("names"), straight()
        first = c.add_ref(s)
        assert [c.add_ref(s).name for _ in range(2)] == ["straight_2", "straight_3"]
        first.name = "renamed"
        c.add_ref(s, "straight_5")
        # The number that the rename freed is used again; then the free numbers in turn.
        assert [c.add_ref(s).name for _ in range(3)] == ["straight_1", "straight_4", "straight_6"]
        copy = c.dup()
        copy.insts[0].name = "again"
        for cell, taken, free in [(c, "renamed", "again"), (copy, "again", "renamed")]:
            with pytest.raises(ValueError, match=f"Instance '{taken}' already exists"):
                cell.add_ref(s, taken)
            assert cell.add_ref(s, free).name == free
        c.flatten()
        assert [c.add_ref(s).name, c.add_ref(s, "renamed").name] == ["straight_1", "renamed"]

    @pytest.mark.parametrize("rotation", [0.0, 90.0, 180.0, 270.0, 33.0, -121.7])
    @pytest.mark.parametrize("x_reflection", [False, True])
    def test_one_point_moves_as_in_an_array(self, rotation, x_reflection):
        points = [(0.1, -7.3), (1e-9, 2.5e4), (-3.0, 0.0), (12.345678, 9.87654321)]
        origin = (4.2, -0.7)
        moved = transform_points(np.array(points), origin, rotation, x_reflection).tolist()
        assert [transform_point(p, origin, rotation, x_reflection) for p in points] == [
            tuple(p) for p in moved
        ]

    def test_placing_a_component_inside_itself_is_refused(self):
        outer, inner = lm.Component("outer"), lm.Component("inner")
        outer << inner
        with pytest.raises(ValueError, match="cycle"):
            inner << outer

    def test_to_3d_extrudes_each_layer(self):
        scene = lm.get_component("straight_heater").to_3d()
        meshes = {name: mesh for name, mesh in scene.geometry.items()}
        assert set(meshes) == {"layer_1_0", "layer_3_0"}
        assert all(mesh.is_watertight for mesh in meshes.values())
        assert meshes["layer_1_0"].volume == pytest.approx(30 * 0.5 * 0.22)
        assert meshes["layer_3_0"].bounds[0][2] == pytest.approx(1.2)


class TestPdkAndCells:
    @pytest.mark.parametrize(
        "name, error, message",
        [
            ("nosuchcell", ValueError, "'nosuchcell' is not a cell of the active PDK"),
            ("", ValueError, "No cell name given"),
            (None, TypeError, "must be text"),
        ],
    )
    def test_get_component_errors(self, generic_pdk, name, error, message):
        with pytest.raises(error, match=message):
            lm.get_component(name)

    def test_register_and_activate(self, generic_pdk):
        generic_pdk.register_cells(twin=lambda: straight(length=2.0))
        assert lm.get_component("twin").ports["o2"].center == (2.0, 0.0)
        other = lm.Pdk("other")
        other.activate()
        assert lm.get_active_pdk() is other
        with pytest.raises(ValueError, match="PDK 'other'"):
            lm.get_component("twin")

    def test_every_generic_cell_builds_with_numbered_ports(self):
        generic = lm.get_generic_pdk()
        assert {"straight", "bend_euler", "taper", "mmi1x2", "mmi2x2", "coupler", "ring"} <= set(
            generic.cells
        )
        for name, factory in generic.cells.items():
            c = factory()
            assert [p.name for p in c.ports] == [f"o{k}" for k in range(1, len(c.ports) + 1)], name
            assert c.polygons or c.insts, name

    def test_get_cells_takes_the_cells_a_module_defines(self, tmp_path):
        def load(name, source):
            path = tmp_path / f"{name}.py"
            path.write_text(source)
            spec = importlib.util.spec_from_file_location(name, path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module

        first = load(
            "velmora_cells_first",
            "import lithomill as lm\n"
            "from lithomill.generic import straight\n"
            "@lm.cell\n"
            "def one(length: float = 2.0):\n    return straight(length=length)\n"
            "def helper():\n    return None\n",
        )
        second = load(
            "velmora_cells_second",
            "import lithomill as lm\n@lm.cell\ndef two():\n    return lm.Component()\n",
        )
        # The imported generic cell and the plain function are no cells of the module.
        assert list(lm.get_cells(first)) == ["one"]
        cells = lm.get_cells([first, second])
        assert list(cells) == ["one", "two"]
        assert cells["one"].__module__ == "velmora_cells_first"
        assert str(inspect.signature(cells["one"])) == "(length: float = 2.0)"

    def test_cell_names_and_settings(self):
        default, longer = straight(), straight(length=20.0)
        assert default.name == "straight" and longer.name.startswith("straight_")
        assert longer.name != straight(width=0.6).name
        assert longer.settings == {"length": 20.0, "width": 0.5, "cross_section": "strip"}
        assert longer.function_name == "straight"

    @pytest.mark.parametrize("cache", [True, False])
    def test_layout_cache_hands_out_copies(self, monkeypatch, cache):
        monkeypatch.setattr(config, "cell_layout_cache", cache)
        calls = []

        @lm.cell
        def counted(length: float = 1.0):
            calls.append(length)
            return straight(length=length)

        first = counted()
        first.add_polygon([(0, 0), (1, 0), (1, 1)])
        second = counted()
        assert len(second.polygons) == 1 and second is not first
        assert len(calls) == (1 if cache else 2)

    def test_cross_sections(self, generic_pdk):
        rib = generic_pdk.cross_sections["rib"]()
        assert lm.CrossSection(sections=[s.__dict__ for s in rib.sections]) == rib
        assert rib != generic_pdk.cross_sections["strip"]
        assert isinstance(generic_pdk.cross_sections["strip"], lm.CrossSection)
        assert straight(cross_section="rib").layers == [(1, 0), (2, 0)]
        assert bend_euler(cross_section={"sections": [{"width": 0.5, "layer": (5, 0)}]}).layers == [
            (5, 0)
        ]
        with pytest.raises(ValueError, match="Unknown cross-section 'nope'"):
            straight(cross_section="nope")
