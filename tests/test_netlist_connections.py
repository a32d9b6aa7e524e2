"""velmora.netlist: implicit connections of the built layout and hierarchical components."""

import re

import pytest

import velmora.netlist as netlist

from netlist_fakes import FakeLm


@pytest.fixture
def lm(monkeypatch):
    fake = FakeLm()
    monkeypatch.setattr(netlist, "lm", fake)
    return fake


@pytest.fixture
def merged(monkeypatch):
    """The pairs that the fake rheon merge returns, and the arguments it was given."""
    state = {"pairs": {}, "calls": []}

    def nets_to_connections(nets, connections):
        state["calls"].append((nets, connections))
        return dict(state["pairs"])

    monkeypatch.setattr(netlist, "_nets_to_connections", nets_to_connections)
    return state


def netlist_with(connections, instances=("a", "b")):
    return {
        "instances": {name: {"component": "wg"} for name in instances},
        "connections": dict(connections),
        "info": {"schematic": {"implicit_connections": {}}},
    }


def implicit(value):
    return value["info"]["schematic"]["implicit_connections"]


class TestConnectionStep:
    def test_the_layout_is_built_from_a_deep_copy(self, lm, merged):
        nets, declared = [{"p1": "a,o1", "p2": "b,o1"}], {"x,o1": "y,o1"}
        lm.yaml_cell.extracted = {"nets": nets, "connections": declared, "ports": {}}
        given = netlist_with({})
        assert netlist.amend_netlist_with_connection_info(given) is given
        (built,) = lm.from_yaml_calls
        assert built == given and built is not given
        assert built["instances"] is not given["instances"]
        assert merged["calls"] == [(nets, declared)]
        assert lm.yaml_cell.extracted == {"ports": {}, "connections": {}}

    def test_missing_nets_and_connections_default_to_empty(self, lm, merged):
        lm.yaml_cell.extracted = {"ports": {}}
        netlist.amend_netlist_with_connection_info({"anything": 1})
        assert merged["calls"] == [([], {})]

    def test_a_layout_without_connections_needs_no_instances(self, lm, merged):
        given = {"info": {"schematic": {"implicit_connections": {}}}}
        netlist.amend_netlist_with_connection_info(given)
        assert implicit(given) == {}

    @pytest.mark.parametrize(
        "declared, pair, recorded",
        [
            ({"a,o2": "b,o1"}, ("a,o2", "b,o1"), False),
            ({"a,o2": "b,o1"}, ("b,o1", "a,o2"), False),
            ({"a,o1": "b,o1"}, ("a,o2", "b,o1"), True),
            ({}, ("a,o1", "x,o1"), False),
            ({}, ("x,o1", "a,o1"), False),
            ({}, ("a,o1", "b,o1"), True),
        ],
    )
    def test_only_undeclared_pairs_of_known_instances(self, lm, merged, declared, pair, recorded):
        merged["pairs"] = dict([pair])
        given = netlist_with(declared)
        netlist.amend_netlist_with_connection_info(given)
        assert implicit(given) == (dict([pair]) if recorded else {})

    @pytest.mark.parametrize(
        "bad, message",
        [
            ("ab", "need more than 1 value to unpack"),
            ("a,b,c", "too many values to unpack (expected 2)"),
        ],
    )
    def test_a_reference_that_does_not_split_in_two(self, lm, merged, bad, message):
        merged["pairs"] = {"a,o1": "b,o1", bad: "b,o2"}
        given = netlist_with({})
        with pytest.raises(ValueError, match=re.escape(message)):
            netlist.amend_netlist_with_connection_info(given)
        assert implicit(given) == {"a,o1": "b,o1"}

    def test_the_block_is_needed_only_at_the_first_implicit_pair(self, lm, merged):
        merged["pairs"] = {"a,o1": "x,o1"}
        given = netlist_with({})
        del given["info"]
        assert netlist.amend_netlist_with_connection_info(given) is given
        merged["pairs"] = {"a,o1": "x,o1", "a,o2": "b,o2"}
        with pytest.raises(KeyError, match="info"):
            netlist.amend_netlist_with_connection_info(given)

    def test_references_must_be_text(self, lm, merged):
        merged["pairs"] = {"a,o1": 3}
        with pytest.raises(TypeError, match="Argument 'ip2' has incorrect type"):
            netlist.amend_netlist_with_connection_info(netlist_with({}))

    def test_a_failing_build_writes_nothing(self, lm, merged):
        def from_yaml(value):
            raise RuntimeError("cannot build")

        lm.read.from_yaml = from_yaml
        given = netlist_with({})
        with pytest.raises(RuntimeError, match="cannot build"):
            netlist.amend_netlist_with_connection_info(given)
        assert given == netlist_with({})


class TestImplicitConnection:
    @pytest.mark.parametrize(
        "args, name",
        [
            ((1, "a,o1", {}, {}), "ip1"),
            (("a,o1", None, {}, {}), "ip2"),
            (("a,o1", "b,o1", [], {}), "instances"),
            (("a,o1", "b,o1", {}, type("D", (dict,), {})()), "connections"),
        ],
    )
    def test_argument_types(self, args, name):
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            netlist._is_implicit_connection(*args)

    def test_a_missing_declaration_reads_as_empty_text(self):
        instances = {"a": {}, "b": {}}
        assert netlist._is_implicit_connection("a,o1", "b,o1", instances, {"a,o1": ""})
        assert not netlist._is_implicit_connection(
            ip1="a,o1", ip2="b,o1", instances=instances, connections={"b,o1": "a,o1"}
        )


@pytest.fixture
def hierarchical(monkeypatch):
    asked = []

    def is_hierarchical_pic(name):
        asked.append(name)
        return name in {"ring", "c10", "c2"}

    monkeypatch.setattr(netlist, "is_hierarchical_pic", is_hierarchical_pic)
    return asked


class TestHierarchyStep:
    def test_each_hierarchical_component_once_in_natural_order(self, hierarchical):
        given = {
            "instances": {"r1": "ring", "r2": {"component": "ring"}, "x": "c10", "y": "c2",
                          "w": "wg", "z": {"settings": {}}},
            "info": {"schematic": {"hierarchical": ["old"]}},
        }
        assert netlist.amend_netlist_with_hierarchy_info(given) is given
        assert given["info"]["schematic"]["hierarchical"] == ["c2", "c10", "ring"]
        assert hierarchical == ["ring", "ring", "c10", "c2", "wg", ""]

    def test_no_instances(self, hierarchical):
        given = {"instances": {}, "info": {"schematic": {"hierarchical": ["old"]}}}
        netlist.amend_netlist_with_hierarchy_info(given)
        assert given["info"]["schematic"]["hierarchical"] == []

    @pytest.mark.parametrize(
        "given, error, asked",
        [
            ({}, KeyError, []),
            ({"instances": None}, AttributeError, []),
            # the block is looked up only after every query
            ({"instances": {"a": "ring", "b": "wg"}, "info": {}}, KeyError, ["ring", "wg"]),
        ],
    )
    def test_failures(self, hierarchical, given, error, asked):
        with pytest.raises(error):
            netlist.amend_netlist_with_hierarchy_info(given)
        assert hierarchical == asked
