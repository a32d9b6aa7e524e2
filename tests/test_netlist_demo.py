"""velmora.netlist end to end: the generic PDK and the demo project's cells."""

import copy
import pathlib

import pytest
import yaml

import lithomill as lm
import velmora.netlist as netlist
import velmora.pdk as pdk
from velmora.shared import import_pdk, register_cells

from netlist_fakes import clear_netlist_caches

DEMO = pathlib.Path(__file__).parents[1] / "examples" / "demo"


def clear_caches():
    clear_netlist_caches()
    for value in vars(pdk).values():
        if hasattr(value, "cache_clear"):
            value.cache_clear()


@pytest.fixture
def generic():
    """The generic PDK, its own cells listed as PDK cells, then the demo project registered."""
    previous = lm.get_active_pdk()
    clear_caches()
    active = import_pdk("generic")
    active.activate()
    pdk.get_pdk_pics()  # the PDK's own cells; the project's cells come after
    register_cells(str(DEMO))
    yield active
    clear_caches()
    previous.activate()


def demo_netlist(name):
    return yaml.safe_load((DEMO / f"{name}.pic.yml").read_text())


def block(amended):
    return amended["info"]["schematic"]


class TestAmendDemo:
    def test_an_implicit_connection_is_found(self, generic):
        amended = netlist.amend_netlist("butt_joint", demo_netlist("butt_joint"))
        assert block(amended)["implicit_connections"] == {"first,o2": "second,o1"}
        assert block(amended)["component_ports"] == {"straight": {"o1": "w", "o2": "e"}}

    def test_a_hierarchical_component_is_listed(self, generic):
        amended = netlist.amend_netlist("heated_arm", demo_netlist("heated_arm"))
        assert block(amended)["hierarchical"] == ["delay_arm"]
        amended = netlist.amend_netlist("ring_filter", demo_netlist("ring_filter"))
        assert block(amended)["hierarchical"] == []

    def test_placements_for_instances_and_exposed_ports(self, generic):
        given = demo_netlist("splitter_chain")
        amended = netlist.amend_netlist("splitter_chain", given)
        assert list(amended)[:7] == ["pdk", "instances", "connections", "routes", "ports",
                                     "placements", "info"]
        assert list(amended)[7:] == ["name"]
        schematic = block(amended)
        assert list(schematic["placements"]) == list(given["instances"])
        assert list(schematic["port_placements"]) == list(given["ports"])
        for entry in schematic["placements"].values():
            assert 100 <= entry["x"] <= 500 and 100 <= entry["y"] <= 500
        assert schematic["port_placements"]["in"] == {"x": 50, "y": 200}
        assert schematic["port_placements"]["out_top"]["x"] == 550.0
        assert schematic["component_ports"]["mmi1x2"] == {"o1": "w", "o2": "e", "o3": "e"}

    def test_placements_are_kept_across_amends(self, generic):
        first = netlist.amend_netlist("splitter_chain", demo_netlist("splitter_chain"))
        placed = copy.deepcopy(block(first)["placements"])
        block(first)["placements"]["split"] = {"x": 1, "y": 2}
        first["instances"]["extra"] = {"component": "straight"}
        first["ports"]["spare"] = "extra,o2"
        second = netlist.amend_netlist("splitter_chain", first)
        assert block(second)["placements"]["split"] == {"x": 1, "y": 2}
        assert block(second)["placements"]["arm"] == placed["arm"]
        assert "extra" in block(second)["placements"]
        assert block(second)["port_placements"]["spare"] == {"x": 550.0, "y": 333}
        third = netlist.amend_netlist("splitter_chain", second)
        assert third == second

    def test_the_argument_is_left_unchanged(self, generic):
        given = demo_netlist("ring_filter")
        before = copy.deepcopy(given)
        amended = netlist.amend_netlist("ring_filter", given)
        assert given == before
        assert amended["instances"] is not given["instances"]
        assert amended["instances"]["resonator"]["settings"] is not (
            given["instances"]["resonator"]["settings"]
        )

    def test_the_argument_is_left_unchanged_when_a_step_fails(self, generic):
        given = demo_netlist("butt_joint")
        given["instances"]["third"] = {"component": "no_such_cell", "settings": {}}
        given["info"] = {"schematic": {"hierarchical": ["old"]}}
        before = copy.deepcopy(given)
        with pytest.raises(lm.read.netlist_yaml.NetlistError, match="no_such_cell"):
            netlist.amend_netlist("butt_joint", given)
        assert given == before

    def test_a_wrapped_cell_amends(self, generic):
        wrapped = netlist.wrap_component_in_netlist("mmi2x2")
        assert wrapped["ports"] == {f"o{i}": f"mmi2x2,o{i}" for i in range(1, 5)}
        amended = netlist.amend_netlist("mmi2x2", wrapped)
        assert block(amended)["placements"] == {"mmi2x2": {"x": 200.0, "y": 200.0}}
        assert block(amended)["component_ports"]["mmi2x2"] == {
            "o1": "w", "o2": "w", "o3": "e", "o4": "e"
        }

    def test_cross_sections_become_registered_names(self, generic):
        instances = {"a": {"settings": {"cross_section": generic.cross_sections["rib"]()}},
                     "b": {"settings": {"cross_section": "strip"}}}
        netlist._replace_cross_sections_recursive(instances)
        assert instances == {"a": {"settings": {"cross_section": "rib"}},
                             "b": {"settings": {"cross_section": "strip"}}}


class TestIconsOfTheGenericPdk:
    @pytest.mark.parametrize("name", ["bend_euler", "mmi1x2", "mmi2x2", "ring"])
    def test_a_traced_outline_lies_in_the_unit_square(self, generic, name):
        outline = netlist._get_icon_poly(name)
        assert 3 <= len(outline) <= 100
        assert outline != [(0.25, 0.25), (0.75, 0.25), (0.75, 0.75), (0.25, 0.75)]
        assert all(-1e-9 <= v <= 1 + 1e-9 for vertex in outline for v in vertex)

    def test_the_coupler_gets_two_mirrored_halves(self, generic):
        outline = netlist._get_icon_poly("coupler")
        half = len(outline) // 2
        upper, lower = outline[:half], outline[half:]
        assert len(outline) % 2 == 0 and half >= 3
        assert [x for x, _ in upper] == [x for x, _ in lower]
        assert all(abs((y1 - 0.5) + (y2 - 0.5)) < 1e-12 for (_, y1), (_, y2) in zip(upper, lower, strict=True))
        assert min(y for _, y in upper) == pytest.approx(0.525)

    def test_path_texts_of_every_pdk_cell(self, generic):
        strings = netlist._get_icon_poly_strings()
        assert list(strings) == pdk.get_pdk_pics()
        assert strings["straight"] == "M 0.0 60.0 L 100.0 60.0 L 100.0 40.0 L 0.0 40.0 Z"
        assert all(text.startswith("M ") and text.endswith(" Z") for text in strings.values())
        assert netlist._get_icon_poly_strings() is strings
