"""velmora.netlist: icon outlines of the PDK's cells and their path texts."""

import math
import pathlib
from types import SimpleNamespace

import gdstk
import numpy as np
import pytest

import velmora.netlist as netlist

from conftest import run_isolated
from netlist_fakes import Cell, FakeLm, box_points, clear_netlist_caches, polygon

DEFAULT = [(0.25, 0.25), (0.75, 0.25), (0.75, 0.75), (0.25, 0.75)]
STRAIGHT = [(0.0, 0.40), (1.0, 0.40), (1.0, 0.60), (0.0, 0.60)]
TAPER = [(0.0, 0.40), (1.0, 0.1), (1.0, 0.9), (0.0, 0.60)]


class Pdk:
    """The active PDK as the icon outlines ask it: its cells, listed names and layer ranking."""

    def __init__(self, monkeypatch):
        self.lm = FakeLm()
        self.listed = []
        self.layers = [(1, 0), (2, 0)]
        monkeypatch.setattr(netlist, "lm", self.lm)
        monkeypatch.setattr(netlist, "is_pdk_pic", lambda name: name in self.listed)
        monkeypatch.setattr(netlist, "get_all_pics", lambda: list(self.listed))
        monkeypatch.setattr(netlist, "get_pdk_pics", lambda: list(self.listed))
        monkeypatch.setattr(netlist, "most_common_layers", lambda: list(self.layers))

    def add(self, name, polygons=(), box=((0, 0), (10, 10))):
        self.listed.append(name)
        self.lm.cells[name] = Cell(name, box=box, polygons=polygons)
        return self.lm.cells[name]


@pytest.fixture
def pdk(monkeypatch):
    clear_netlist_caches()
    yield Pdk(monkeypatch)
    clear_netlist_caches()


def square(x0, y0, x1, y1, layer=1):
    return polygon(box_points(x0, y0, x1, y1), layer=layer)


def rotated_to_start(outline, first):
    i = outline.index(first)
    return outline[i:] + outline[:i]


class TestFixedOutlines:
    @pytest.mark.parametrize(
        "name, expected",
        [
            ("straight", STRAIGHT),
            ("taper_straight", STRAIGHT),
            ("transition", TAPER),
            ("taper", TAPER),
            ("coupler_taper", TAPER),
            ("Straight", None),
        ],
    )
    def test_by_name_without_a_build(self, pdk, name, expected):
        pdk.listed.append(name)
        outline = netlist._get_icon_poly_cached(name)
        assert outline == (expected or DEFAULT)
        assert pdk.lm.built == ([] if expected else [name])

    @pytest.mark.parametrize("name", ["straight", "coupler", "anything"])
    def test_names_outside_the_pdk_get_the_square(self, pdk, name):
        assert netlist._get_icon_poly(name) == DEFAULT
        assert pdk.lm.built == []

    def test_outlines_are_lists_of_float_pairs(self, pdk):
        outline = netlist._get_icon_poly("x")
        assert type(outline) is list
        assert all(type(v) is tuple and list(map(type, v)) == [float, float] for v in outline)


class TestTracedOutlines:
    def test_the_best_ranked_layer_scaled_to_the_cell_box(self, pdk):
        pdk.add("mmi", [square(0, 0, 20, 20, layer=2), square(5, 2, 15, 8, layer=1),
                        square(0, 0, 20, 20, layer=9)], box=((0, 0), (20, 10)))
        outline = netlist._get_icon_poly("mmi")
        assert sorted(outline) == [(0.25, 0.2), (0.25, 0.8), (0.75, 0.2), (0.75, 0.8)]
        built = pdk.lm.cells["mmi"]
        assert pdk.lm.built == ["mmi"]
        assert not built.flattened  # the duplicate is flattened, never the built cell

    def test_only_the_first_polygon_of_the_union(self, pdk):
        pieces = [square(0, 0, 2, 2), square(6, 6, 10, 10)]
        pdk.add("pair", pieces)
        union = gdstk.boolean(pieces, [], operation="or")
        expected = [(x / 10, y / 10) for x, y in union[0].points]
        assert netlist._get_icon_poly("pair") == expected

    def test_a_polygon_layer_is_read_before_its_datatype(self, pdk, monkeypatch):
        reads = []

        class Recorded:
            @property
            def layer(self):
                reads.append("layer")
                return 1

            @property
            def datatype(self):
                reads.append("datatype")
                return 0

        monkeypatch.setattr(netlist, "gdstk", SimpleNamespace(boolean=lambda *a, **k: []))
        pdk.add("mmi", [Recorded(), Recorded()])
        assert netlist._get_icon_poly("mmi") == DEFAULT
        assert reads == ["layer", "datatype", "layer", "datatype"]

    def test_overlapping_polygons_are_merged(self, pdk):
        pdk.add("cross", [square(0, 4, 10, 6), square(4, 0, 6, 10)])
        assert len(netlist._get_icon_poly("cross")) == 12

    @pytest.mark.parametrize("polygons", [[], [square(0, 0, 5, 5, layer=7)]])
    def test_no_polygon_on_a_ranked_layer(self, pdk, polygons):
        pdk.add("odd", polygons)
        assert netlist._get_icon_poly("odd") == DEFAULT

    @pytest.mark.parametrize("rows, traced", [(2, False), (3, True), (100, True), (101, False)])
    def test_vertex_limits(self, pdk, monkeypatch, rows, traced):
        seen = []

        def rdp(*args, **kwargs):
            seen.append((args, kwargs))
            return np.column_stack([np.linspace(0, 10, rows), np.linspace(0, 10, rows)])

        monkeypatch.setattr(netlist, "_rdp", rdp)
        pdk.add("cell", [square(0, 0, 10, 10)])
        outline = netlist._get_icon_poly("cell")
        assert (outline != DEFAULT) is traced
        assert len(outline) == (rows if traced else 4)
        ((args, kwargs),) = seen
        assert len(args) == 1 and kwargs == {}

    @pytest.mark.parametrize("dtype", [np.float32, np.float64])
    def test_scaled_in_numpy_arithmetic_of_the_box_type(self, pdk, monkeypatch, dtype):
        box = np.array([(0.1, 0.3), (10.7, 9.9)], dtype=dtype)
        points = np.array([(0.1, 0.3), (3.3, 0.3), (10.7, 9.9)])
        monkeypatch.setattr(netlist, "_rdp", lambda poly: points)
        pdk.add("cell", [square(0, 0, 10, 10)]).bbox = box
        expected = [tuple(map(float, row)) for row in (points - box[0]) / (box[1] - box[0])]
        assert netlist._get_icon_poly("cell") == expected
        # A float32 box is subtracted in float32: its corners widened to doubles first give
        # other last digits.
        (x0, y0), (x1, y1) = box.tolist()
        widened = [((x - x0) / (x1 - x0), (y - y0) / (y1 - y0)) for x, y in points.tolist()]
        assert (expected == widened) is (dtype is np.float64)

    def test_a_zero_width_box_warns_as_numpy_does(self, pdk, monkeypatch):
        monkeypatch.setattr(netlist, "_rdp", lambda poly: np.array([(5.0, 0), (5.0, 4), (5.0, 8)]))
        pdk.add("flat", [square(0, 0, 10, 10)], box=((5.0, 0.0), (5.0, 8.0)))
        with pytest.warns(RuntimeWarning, match="invalid value encountered in divide"):
            outline = netlist._get_icon_poly_cached.__wrapped__("flat")
        assert all(math.isnan(x) for x, _ in outline) and [y for _, y in outline] == [0, 0.5, 1]
        with pytest.raises(RuntimeWarning, match="invalid value encountered in divide"):
            netlist._get_icon_poly("flat")  # warnings are errors here, as under -W error
        assert netlist._get_icon_poly_cached.cache_info().currsize == 0

    def test_a_coupler_is_halved_and_mirrored(self, pdk):
        pdk.add("coupler", [square(0, 0, 10, 10)])
        outline = netlist._get_icon_poly("coupler")
        assert len(outline) == 8
        upper, lower = outline[:4], outline[4:]
        assert [x for x, _ in upper] == [x for x, _ in lower]
        assert sorted({y for _, y in upper}) == [0.525, 1.025]
        assert sorted({round(y, 12) for _, y in lower}) == [-0.025, 0.475]
        assert [y > 0.5 for _, y in upper] == [True] * 4

    def test_a_coupler_without_simplified_rows_is_an_error(self):
        # A replaced _rdp whose shape promises rows that its scaled values lack.
        code = (
            "import velmora.netlist as netlist\n"
            "from netlist_fakes import Cell, FakeLm, box_points, polygon\n"
            "netlist.lm = FakeLm()\n"
            "netlist.lm.cells['coupler'] = Cell(polygons=[polygon(box_points(0, 0, 10, 10))])\n"
            "netlist.is_pdk_pic = lambda name: True\n"
            "netlist.most_common_layers = lambda: [(1, 0)]\n"
            "import numpy as np\n"
            "class Shaped(list):\n"
            "    shape = (5, 2)\n"
            "    def __sub__(self, other):\n"
            "        return np.zeros((0, 2))\n"
            "netlist._rdp = lambda points: Shaped()\n"
            "try:\n"
            "    netlist._get_icon_poly_cached('coupler')\n"
            "except ValueError as error:\n"
            "    print(error)\n"
        )
        with pytest.raises(ValueError) as builtin:
            min(())  # the running interpreter's text, which changed in 3.12
        assert run_isolated(code, cwd=pathlib.Path(__file__).parent) == (0, f"{builtin.value}\n")

    def test_a_failed_build_keeps_the_square_in_the_memo(self, pdk):
        pdk.listed.append("later")
        assert netlist._get_icon_poly("later") == DEFAULT
        pdk.lm.cells["later"] = Cell("later", polygons=[square(0, 0, 10, 10)])
        assert netlist._get_icon_poly("later") == DEFAULT
        assert netlist._get_icon_poly_cached.__wrapped__("later") != DEFAULT

    def test_other_failures_store_nothing(self, pdk, monkeypatch):
        pdk.add("cell", [square(0, 0, 10, 10)])

        def broken():
            raise RuntimeError("no ranking")

        monkeypatch.setattr(netlist, "most_common_layers", broken)
        with pytest.raises(RuntimeError, match="no ranking"):
            netlist._get_icon_poly("cell")
        assert netlist._get_icon_poly_cached.cache_info().currsize == 0


class TestMemo:
    def test_one_list_per_name(self, pdk):
        pdk.add("cell", [square(0, 0, 10, 10)])
        first = netlist._get_icon_poly_cached("cell")
        assert netlist._get_icon_poly_cached("cell") is first
        assert netlist._get_icon_poly("cell") is first
        assert netlist._get_icon_poly_cached(name="cell") == first

    def test_names_outside_the_listing_bypass_the_memo(self, pdk):
        assert netlist._get_icon_poly("x") is not netlist._get_icon_poly("x")
        assert netlist._get_icon_poly_cached.cache_info().currsize == 0

    def test_name_must_be_text(self, pdk):
        for function in (netlist._get_icon_poly, netlist._get_icon_poly_cached):
            with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
                function(None)


class TestPathTexts:
    def test_every_pdk_cell_in_order(self, pdk):
        pdk.listed += ["taper", "straight", "unbuildable"]
        strings = netlist._get_icon_poly_strings()
        assert strings == {
            "taper": "M 0.0 60.0 L 100.0 90.0 L 100.0 10.0 L 0.0 40.0 Z",
            "straight": "M 0.0 60.0 L 100.0 60.0 L 100.0 40.0 L 0.0 40.0 Z",
            "unbuildable": "M 25.0 75.0 L 75.0 75.0 L 75.0 25.0 L 25.0 25.0 Z",
        }
        assert len(strings["unbuildable"]) == 49
        assert list(strings) == ["taper", "straight", "unbuildable"]
        pdk.listed.clear()
        assert netlist._get_icon_poly_strings() is strings

    def test_numbers_are_written_as_the_interpreter_writes_floats(self, pdk, monkeypatch):
        vertices = [(7e-07, 0.5), (1.1e-06, 0.5), (0.123456789, 1 / 3), (-2.5, 1e20), (3, 1)]
        monkeypatch.setattr(netlist, "_get_icon_polys", lambda: {"a": vertices})
        expected = "M 7e-05 50.0 L 0.00011 50.0 L 12.3456789 66.66666666666667 L -250.0 -1e+22 L 300.0 0.0 Z"
        assert netlist._get_icon_poly_strings() == {"a": expected}
        numbers = [repr(v) for x, y in vertices for v in (100 * float(x), 100 - 100 * float(y))]
        assert expected.replace("M ", "").replace("L ", "").split()[:-1] == numbers

    def test_a_failure_leaves_nothing_behind(self, pdk, monkeypatch):
        outlines = {"a": [(0, 0, 0)]}
        monkeypatch.setattr(netlist, "_get_icon_polys", lambda: outlines)
        with pytest.raises(ValueError, match="too many values to unpack"):
            netlist._get_icon_poly_strings()
        outlines["a"] = [(0, 0)]
        assert netlist._get_icon_poly_strings() == {"a": "M 0.0 100.0 Z"}
