"""velmora.netlist: port sides of a cell and the port-info step."""

import re
from types import SimpleNamespace

import pytest

import velmora.netlist as netlist

from netlist_fakes import Cell, FakeLm, Instance


@pytest.fixture
def lm(monkeypatch):
    fake = FakeLm()
    monkeypatch.setattr(netlist, "lm", fake)
    return fake


def sides(lm, ports, box=((0, 0), (10, 10)), **kwargs):
    lm.cells["c"] = Cell("c", ports=ports, box=box, **kwargs)
    return netlist._get_ports("c")


class TestSides:
    @pytest.mark.parametrize(
        "center, side",
        [
            ((0, 5), "w"),
            ((10, 5), "e"),
            ((5, 10), "n"),
            ((5, 0), "s"),
            ((10, 10), "n"),
            ((0, 10), "n"),
            ((10, 0), "e"),
            ((0, 0), "s"),
            ((5, 5), "n"),
        ],
    )
    def test_nearest_edge_with_ties_n_e_s_w(self, lm, center, side):
        assert sides(lm, [("o1", center)]) == {"o1": side}

    @pytest.mark.parametrize(
        "center, side", [((95, 5), "e"), ((50, 15), "n"), ((50, 5), "n"), ((1, 4), "w")]
    )
    def test_distances_are_scaled_by_the_box(self, lm, center, side):
        assert sides(lm, [("o1", center)], box=((0, 0), (100, 10))) == {"o1": side}

    def test_corners_in_either_order_and_database_units(self, lm):
        ports = [("a", (0, 5)), ("b", (10, 5)), ("c", (5, 10)), ("d", (5, 0))]
        expected = {"a": "w", "b": "e", "c": "n", "d": "s"}
        assert sides(lm, ports, box=((10, 10), (0, 0))) == expected
        assert sides(lm, ports, box=((10000, 10000), (0, 0)), dbu=0.001) == expected

    def test_box_corners_are_read_in_order(self, lm):
        reads = []

        class Corner:
            def __init__(self, name, x, y):
                self.name, self._x, self._y = name, x, y

            @property
            def x(self):
                reads.append(self.name + ".x")
                return self._x

            @property
            def y(self):
                reads.append(self.name + ".y")
                return self._y

        cell = Cell("c", ports=[("o1", (0, 5))])
        cell.bbox = lambda: SimpleNamespace(p1=Corner("p1", 0, 0), p2=Corner("p2", 10, 10))
        lm.cells["c"] = cell
        assert netlist._get_ports("c") == {"o1": "w"}
        assert reads == ["p1.x", "p2.x", "p1.y", "p2.y"]

    def test_ports_in_natural_order_skipping_none(self, lm):
        result = sides(lm, [("o10", (10, 5)), None, ("o2", (0, 5)), ("o1", (5, 10))])
        assert list(result) == ["o1", "o2", "o10"]

    def test_a_flat_box(self, lm):
        assert sides(lm, [], box=((0, 0), (10, 0))) == {}
        with pytest.raises(ZeroDivisionError):
            sides(lm, [("o1", (5, 0))], box=((0, 0), (10, 0)))

    @pytest.mark.parametrize(
        "center, error, message",
        [
            ((1, 2, 3), TypeError, "orientation() takes exactly 2 positional arguments (3 given)"),
            ((1,), TypeError, "orientation() takes exactly 2 positional arguments (1 given)"),
            (5, TypeError, "must be an iterable, not int"),
            (map(int, [1, None]), TypeError, "int() argument must be"),
        ],
    )
    def test_a_center_that_is_not_a_pair(self, lm, center, error, message):
        with pytest.raises(error, match=re.escape(message)):
            sides(lm, [("o1", center)])


class TestPortLists:
    def test_netlist_ports_are_used_when_the_cell_has_no_more(self, lm):
        ports = [("o1", (0, 5)), ("o2", (10, 5))]
        extracted = {"ports": {"o2": None, "o1": None}}
        assert list(sides(lm, ports, extracted=extracted)) == ["o1", "o2"]
        # the netlist's names must resolve in the cell's ports
        with pytest.raises(KeyError, match="x"):
            sides(lm, ports, extracted={"ports": ["x", "o1"]})

    def test_the_cell_list_when_it_is_longer(self, lm):
        ports = [("o1", (0, 5)), ("o2", (10, 5)), ("o3", (5, 10))]
        assert list(sides(lm, ports, extracted={"ports": ["o1", "o2"]})) == ["o1", "o2", "o3"]

    def test_a_key_error_from_get_netlist_means_no_netlist(self, lm):
        result = sides(lm, [("o1", (0, 5))], extracted=KeyError("nets"))
        assert result == {"o1": "w"}

    def test_other_errors_of_get_netlist_propagate(self, lm):
        with pytest.raises(ValueError, match="broken"):
            sides(lm, [("o1", (0, 5))], extracted=ValueError("broken"))

    def test_a_netlist_without_ports(self, lm):
        with pytest.raises(KeyError, match="ports"):
            sides(lm, [("o1", (0, 5))], extracted={"nets": []})


class TestUnbuildable:
    def test_no_parent_gives_an_empty_map(self, lm):
        assert netlist._get_ports("missing") == {}

    def test_the_first_matching_cell_of_the_parent(self, lm):
        mmi_a = Cell("mmi_a", ports=[("o1", (0, 5))])
        mmi_b = Cell("mmi_b", ports=[("o1", (10, 5))])
        other = Cell("wg", ports=[("o1", (5, 10))])
        insts = [Instance("i0", parent=other), Instance("i1", parent=mmi_a),
                 Instance("i2", parent=mmi_b)]
        lm.cells["top"] = Cell("top", insts=insts)
        assert netlist._get_ports("mmi", "top") == {"o1": "w"}
        assert netlist._get_ports(child="mmi", parent="top") == {"o1": "w"}

    def test_every_instance_of_the_parent_is_looked_at(self, lm):
        class Unplaced:
            @property
            def parent(self):
                raise RuntimeError("no placed cell")

        mmi = Cell("mmi_a", ports=[("o1", (0, 5))])
        lm.cells["top"] = Cell("top", insts=[Instance("i0", parent=mmi), Unplaced()])
        with pytest.raises(RuntimeError, match="no placed cell"):
            netlist._get_ports("mmi", "top")

    def test_no_matching_instance(self, lm):
        lm.cells["top"] = Cell("top", insts=[Instance("i0", parent=Cell("wg"))])
        with pytest.raises(IndexError) as raised:
            netlist._get_ports("mmi", "top")
        # The parent is searched while the child's failed build is being handled.
        assert type(raised.value.__context__) is KeyError
        assert raised.value.__context__.args == ("mmi",)

    def test_an_unbuildable_parent(self, lm):
        assert netlist._get_ports("mmi", "nothing") == {}
        assert lm.built == ["mmi", "nothing"]

    def test_child_must_be_text(self, lm):
        with pytest.raises(TypeError, match="Argument 'child' has incorrect type"):
            netlist._get_ports(None)


class TestComponentName:
    @pytest.mark.parametrize(
        "entry, args, expected",
        [
            ("mmi", (), "mmi"),
            ({"component": "wg", "settings": {}}, (), "wg"),
            ({"settings": {}}, (), ""),
            ({"settings": {}}, ("fallback",), "fallback"),
            ({"component": None}, (), None),
        ],
    )
    def test_name_of_an_entry(self, entry, args, expected):
        assert netlist._get_component_name(entry, *args) == expected

    @pytest.mark.parametrize("value, kind", [(3, "int"), ({}, "dict"), ([], "list")])
    def test_a_component_that_is_not_text(self, value, kind):
        with pytest.raises(TypeError, match=f"Expected unicode, got {kind}"):
            netlist._get_component_name({"component": value})

    def test_entries_without_get(self):
        with pytest.raises(AttributeError):
            netlist._get_component_name(None)


class TestPortInfoStep:
    def test_each_component_once_in_natural_order(self, lm, monkeypatch):
        asked = []
        monkeypatch.setattr(netlist, "_get_ports", lambda name: asked.append(name) or {"n": name})
        given = {
            "instances": {"a": "wg10", "b": {"component": "wg2"}, "c": "wg10",
                          "d": {"settings": {}}},
            "info": {"schematic": {"component_ports": {"old": {}}}},
        }
        assert netlist.amend_netlist_with_port_info(given) is given
        assert asked == ["", "wg2", "wg10"]
        ports = given["info"]["schematic"]["component_ports"]
        assert list(ports) == ["old", "", "wg2", "wg10"]
        assert ports["wg2"] == {"n": "wg2"}

    def test_unbuildable_components_get_empty_maps(self, lm):
        lm.cells["mmi"] = Cell("mmi", ports=[("o1", (0, 5))])
        given = {"instances": {"a": "mmi", "b": {"component": "mmi"}, "c": {"settings": {}}},
                 "info": {"schematic": {"component_ports": {}}}}
        netlist.amend_netlist_with_port_info(given)
        assert given["info"]["schematic"]["component_ports"] == {"": {}, "mmi": {"o1": "w"}}

    def test_empty_instances_need_no_block(self, lm):
        given = {"instances": {}}
        assert netlist.amend_netlist_with_port_info(given) == {"instances": {}}

    @pytest.mark.parametrize(
        "given, error, built",
        [
            ({}, KeyError, []),
            # the missing block is found only once the first component is classified
            ({"instances": {"a": "mmi"}}, KeyError, ["mmi"]),
            ({"instances": {"a": None}}, AttributeError, []),
            ({"instances": {"a": {"component": None}}}, TypeError, []),
        ],
    )
    def test_failures(self, lm, given, error, built):
        with pytest.raises(error):
            netlist.amend_netlist_with_port_info(given)
        assert lm.built == built
