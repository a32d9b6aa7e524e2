"""The lithomill stand-in: components, netlist extraction, from_yaml, GDS, 3D, PDKs and cells."""

import importlib.util
import inspect
import re

import gdstk
import numpy as np
import pytest
import yaml

import lithomill as lm
from lithomill.generic import bend_euler, straight
from vexlay.conf import config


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
