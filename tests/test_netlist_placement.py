"""velmora.netlist: schematic placements of instances and exposed ports."""

import re
from fractions import Fraction

import pytest

import velmora.netlist as netlist

from netlist_fakes import Cell, FakeLm, Instance


@pytest.fixture
def lm(monkeypatch):
    fake = FakeLm()
    monkeypatch.setattr(netlist, "lm", fake)
    return fake


def amended(instances, ports=None, sides=None, placements=None, port_placements=None):
    """A netlist as the reset and port-info steps leave it; every instance is of component c."""
    return {
        "instances": {name: {"component": "c"} for name in instances},
        "ports": dict(ports or {}),
        "info": {
            "schematic": {
                "component_ports": {"c": dict(sides or {})},
                "placements": dict(placements or {}),
                "port_placements": dict(port_placements or {}),
            }
        },
    }


def place(lm, given, insts, **kwargs):
    lm.cells["top"] = Cell("top", insts=insts)
    assert netlist.amend_netlist_with_placement_info("top", given, **kwargs) is given
    return given["info"]["schematic"]


class TestInstances:
    @pytest.mark.parametrize(
        "insts, expected",
        [
            (
                [Instance("a", 0, 0), Instance("b", 20, 10)],
                {"a": {"x": 100, "y": 500}, "b": {"x": 500, "y": 100}},
            ),
            (
                [Instance("a", 0, 0), Instance("b", 5, 0)],
                {"a": {"x": 100, "y": 100}, "b": {"x": 300, "y": 100}},
            ),
            (
                [Instance("a", 0, 0), Instance("b", 20, 10, ports=[("o1", (40, 10))])],
                {"a": {"x": 100, "y": 500}, "b": {"x": 300, "y": 100}},
            ),
            (
                [Instance("a_transformed_1", 0, 0), Instance("b_transformed", 20, 10)],
                {"a": {"x": 100, "y": 500}, "b": {"x": 500, "y": 100}},
            ),
            (  # an instance that the cell lacks sits at (10, -10) before scaling
                [Instance("a", 100, 50)],
                {"a": {"x": 500, "y": 100}, "missing": {"x": 100, "y": 500}},
            ),
        ],
    )
    def test_layout_positions_are_scaled_into_the_box(self, lm, insts, expected):
        block = place(lm, amended(expected), insts)
        assert block["placements"] == expected
        assert all(type(v) is int for entry in block["placements"].values() for v in entry.values())

    @pytest.mark.parametrize(
        "kwargs, expected", [({}, (200.0, 200.0)), ({"width": 401, "height": 399}, (200.0, 199.0))]
    )
    def test_a_single_instance_goes_to_the_centre(self, lm, kwargs, expected):
        block = place(lm, amended(["a"]), [Instance("a", 123, -77)], **kwargs)
        assert block["placements"] == {"a": {"x": expected[0], "y": expected[1]}}
        assert type(block["placements"]["a"]["x"]) is float

    def test_present_placements_stay(self, lm):
        old = {"x": 1, "y": 2}
        block = place(lm, amended(["a", "b"], placements={"a": old}),
                      [Instance("a", 0, 0), Instance("b", 20, 10)])
        assert block["placements"]["a"] is old
        assert block["placements"]["b"] == {"x": 500, "y": 100}

    @pytest.mark.parametrize(
        "kind", [int, float, Fraction, lambda v: v + 2**60, lambda v: v + 0.5]
    )
    def test_any_kind_of_number_places_alike(self, lm, kind):
        insts = [Instance("a", kind(0), kind(0), ports=[("o1", (kind(3), kind(7)))]),
                 Instance("b", kind(20), kind(10)), Instance("c", kind(7), kind(3))]
        block = place(lm, amended(["a", "b", "c"]), insts)
        assert block["placements"] == {"a": {"x": 100, "y": 500}, "b": {"x": 500, "y": 100},
                                       "c": {"x": 240, "y": 380}}

    @pytest.mark.parametrize(
        "origin, bad", [(0, float("nan")), (Fraction(0), float("nan")), (0, float("inf"))]
    )
    def test_coordinates_that_do_not_round(self, lm, origin, bad):
        insts = [Instance("a", origin, origin), Instance("b", bad, 0)]
        with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
            place(lm, amended(["a", "b"]), insts)

    def test_no_coordinate_is_compared_with_itself(self, lm):
        compared = []

        class Coordinate(float):
            def __lt__(self, other):
                compared.append((self, other))
                return float(self) < other

            def __gt__(self, other):
                compared.append((self, other))
                return float(self) > other

        block = place(lm, amended(["a"]), [Instance("a", Coordinate(3), Coordinate(4))])
        assert block["placements"] == {"a": {"x": 200.0, "y": 200.0}}
        assert compared == []

    def test_instance_positions_are_read_x_first(self, lm):
        reads = []

        class Recorded(Instance):
            def __getattribute__(self, name):
                if name in ("x", "y"):
                    reads.append(name)
                return super().__getattribute__(name)

        place(lm, amended(["a", "b"]), [Recorded("a", 0, 0), Recorded("b", 20, 10)])
        assert reads == ["x", "y", "x", "y"]

    def test_instance_names_must_be_text(self, lm):
        given = amended([])
        given["instances"] = {3: "c"}
        with pytest.raises(TypeError, match="Expected unicode, got int"):
            place(lm, given, [])

    @pytest.mark.parametrize(
        "center, message",
        [((1, 2, 3), "too many values to unpack (expected 2)"),
         ((1,), "need more than 1 value to unpack")],
    )
    def test_port_centres_must_be_pairs(self, lm, center, message):
        with pytest.raises(ValueError, match=re.escape(message)):
            place(lm, amended(["a"]), [Instance("a", ports=[("o1", center)])])


    def test_a_port_centre_is_negated_before_the_port_name_is_read(self, lm):
        class Nameless:
            center = (1, "y")

            @property
            def name(self):
                raise AssertionError("name read first")

        inst = Instance("a")
        inst.ports = [Nameless()]
        with pytest.raises(TypeError, match="bad operand type for unary -: 'str'"):
            place(lm, amended(["a"]), [inst])

def port_rows(lm, ports, sides, **kwargs):
    block = place(lm, amended(["a", "b"], ports, sides),
                  [Instance("a", 0, 0), Instance("b", 20, 10)], **kwargs)
    return block["port_placements"]


class TestPorts:
    @pytest.mark.parametrize(
        "count, xs",
        [
            (1, [200]),
            (3, [67, 200, 333]),
            (16, [12, 38, 62, 88, 112, 138, 162, 188, 212, 238, 262, 288, 312, 338, 362, 388]),
        ],
    )
    def test_north_row(self, lm, count, xs):
        ports = {f"p{i}": f"a,o{i}" for i in range(count)}
        sides = {f"o{i}": "n" for i in range(count)}
        rows = port_rows(lm, ports, sides)
        assert [rows[p]["x"] for p in ports] == xs
        assert {rows[p]["y"] for p in ports} == {50}

    def test_the_four_rows(self, lm):
        ports = {"e1": "a,oe", "s1": "a,os", "w1": "a,ow", "u1": "a,unknown", "x1": "b,ox",
                 "e2": "b,oe"}
        sides = {"oe": "e", "os": "s", "ow": "w", "ox": "diagonal"}
        rows = port_rows(lm, ports, sides)
        assert rows == {
            "e1": {"x": 550.0, "y": 67},
            "s1": {"x": 200, "y": 550.0},
            "w1": {"x": 50, "y": 100},
            "u1": {"x": 550.0, "y": 200},
            "x1": {"x": 50, "y": 300},
            "e2": {"x": 550.0, "y": 333},
        }
        assert type(rows["e1"]["x"]) is float and type(rows["s1"]["y"]) is float

    def test_rows_follow_width_and_height(self, lm):
        rows = port_rows(lm, {"p": "a,o1", "q": "a,o2"}, {"o1": "s", "o2": "w"},
                         width=100, height=60)
        assert rows == {"p": {"x": 50, "y": 210.0}, "q": {"x": 50, "y": 30}}

    def test_each_side_list_asks_every_port_anew(self, lm, monkeypatch):
        asked = []

        def orientation(amended_netlist, port):
            asked.append((amended_netlist, port))
            return {"p": "n", "q": None}[port]

        monkeypatch.setattr(netlist, "_get_orientation", orientation)
        given = amended(["a", "b"], {"p": "a,o1", "q": "a,o2"})
        lm.cells["top"] = Cell("top", insts=[Instance("a", 0, 0), Instance("b", 20, 10)])
        netlist.amend_netlist_with_placement_info("top", given)
        assert [port for _, port in asked] == ["p", "q"] * 4
        assert all(n is given for n, _ in asked)
        rows = given["info"]["schematic"]["port_placements"]
        assert rows == {"p": {"x": 200, "y": 50}, "q": {"x": 50, "y": 200}}

    def test_a_new_port_takes_its_slot_among_all_ports_of_its_side(self, lm):
        old = {"x": 1, "y": 1}
        ports = {"p1": "a,o1", "p2": "a,o1", "p3": "a,o1"}
        block = place(lm, amended(["a", "b"], ports, {"o1": "n"},
                                  port_placements={"p1": old, "p3": {"x": 200, "y": 50}}),
                      [Instance("a", 0, 0), Instance("b", 20, 10)])
        assert block["port_placements"]["p1"] is old
        assert block["port_placements"]["p2"] == {"x": 200, "y": 50}

    def test_a_port_named_like_an_instance_takes_its_place(self, lm):
        block = place(lm, amended(["a", "b"], {"b": "a,o1"}, {"o1": "n"}),
                      [Instance("a", 0, 0), Instance("b", 20, 10)])
        assert block["placements"]["b"] == {"x": 200, "y": 50}
        assert block["placements"]["b"] is block["port_placements"]["b"]

    @pytest.mark.parametrize(
        "reference, error, message",
        [
            ("a", ValueError, "need more than 1 value to unpack"),
            ("a,o1,x", ValueError, "too many values to unpack (expected 2)"),
            ("zz,o1", KeyError, "zz"),
        ],
    )
    def test_bad_references(self, lm, reference, error, message):
        with pytest.raises(error, match=re.escape(message)):
            port_rows(lm, {"p": reference}, {})


class TestFallbacks:
    def test_no_instances_key_leaves_the_netlist_alone(self, lm):
        given = {"connections": {}}
        assert netlist.amend_netlist_with_placement_info("top", given) == {"connections": {}}
        assert lm.built == []

    def test_an_unbuildable_cell_only_creates_the_containers(self, lm):
        given = {"instances": {"a": "c"}, "ports": {"p": "a,o1"}}
        assert netlist.amend_netlist_with_placement_info("nothing", given) is given
        assert given == {"instances": {"a": "c"}, "ports": {"p": "a,o1"},
                         "info": {"schematic": {}}}

    def test_empty_instances_of_a_buildable_cell(self, lm):
        lm.cells["top"] = Cell("top")
        given = {"instances": {}}
        with pytest.raises(ValueError) as builtin:
            min(())  # the running interpreter's text, which changed in 3.12
        with pytest.raises(ValueError, match=f"^{re.escape(str(builtin.value))}$"):
            netlist.amend_netlist_with_placement_info("top", given)
        assert given == {"instances": {}, "ports": {}, "info": {"schematic": {}}}

    def test_a_block_without_placements(self, lm):
        given = amended(["a"])
        del given["info"]["schematic"]["placements"]
        with pytest.raises(KeyError, match="placements"):
            place(lm, given, [Instance("a")])

    def test_name_must_be_text(self, lm):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            netlist.amend_netlist_with_placement_info(None, {})


class TestOrientation:
    def test_recorded_side_or_east(self):
        given = amended(["a"], {"p": "a,o1", "q": "a,o9"}, {"o1": "s"})
        assert netlist._get_orientation(given, "p") == "s"
        assert netlist._get_orientation(amended_netlist=given, port="q") == "e"
        given["instances"]["a"] = "other"
        assert netlist._get_orientation(given, "p") == "e"

    def test_the_component_name_comes_from_the_instance_entry(self, monkeypatch):
        entries = []
        monkeypatch.setattr(netlist, "_get_component_name",
                            lambda *args, **kwargs: entries.append((args, kwargs)) or "d")
        given = amended(["a"], {"p": "a,o1"})
        given["info"]["schematic"]["component_ports"]["d"] = {"o1": "n"}
        assert netlist._get_orientation(given, "p") == "n"
        assert entries == [((given["instances"]["a"],), {})]

    def test_missing_block(self):
        with pytest.raises(KeyError, match="info"):
            netlist._get_orientation({"ports": {"p": "a,o1"}, "instances": {"a": "c"}}, "p")
