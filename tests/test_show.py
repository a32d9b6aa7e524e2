"""velmora.show: classifying displayable objects and showing them in the viewer."""

import base64
import inspect
import io
import json
import os
import re
import sys
import types
import weakref

import altair as alt
import matplotlib.image
import matplotlib.pyplot as plt
import pandas as pd
import pytest
from bokeh.plotting import figure
from matplotlib.figure import Figure

import vexlay
from velmora import show

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TOKEN = re.compile(r"[0-9a-f]{16}")


@pytest.fixture(autouse=True)
def no_project_and_no_figures(monkeypatch):
    monkeypatch.delenv("QUENDO_PROJECT_DIR", raising=False)
    yield
    plt.close("all")


@pytest.fixture
def project(tmp_path, monkeypatch):
    monkeypatch.setenv("QUENDO_PROJECT_DIR", str(tmp_path))
    return tmp_path


@pytest.fixture
def register_cell(generic_pdk):
    """Adds a cell factory to a fresh active PDK for one test."""
    return lambda name, factory: generic_pdk.register_cells(**{name: factory})


def vcell(name="shown"):
    cell = vexlay.VCell(name)
    cell.add_polygon([(0, 0), (2, 0), (2, 1)], layer=(1, 0))
    return cell


def construct(obj):
    msg = show._construct_message(obj)
    return msg.mime, msg.content


def png_image(content):
    data = base64.b64decode(content, validate=True)
    assert data.startswith(PNG_SIGNATURE)
    return matplotlib.image.imread(io.BytesIO(data), format="png")


def vcells_folder(root):
    return root / "build" / "gds" / "vcells"


def assert_new_gds_file(path, root, cell_name=None):
    import gdstk

    assert os.path.isabs(path)
    assert os.path.dirname(path) == str(vcells_folder(root))
    assert TOKEN.fullmatch(os.path.basename(path).removesuffix(".gds"))
    assert path.endswith(".gds")
    cells = gdstk.read_gds(path).cells
    assert cells
    if cell_name is not None:
        assert [cell.name for cell in cells] == [cell_name]


class TestShowSendsOneMessage:
    def test_current_figure_without_argument(self, viewer):
        fig = plt.figure(figsize=(2, 1), dpi=50)
        plt.plot([0, 1], [1, 0])
        assert show.show() is None
        sent = json.loads(viewer.message())
        assert sent["mime"] == "png"
        image = png_image(sent["content"])
        assert image.shape == (50, 100, 4)
        assert image[0, 0, 3] == 0  # transparent background
        assert plt.fignum_exists(fig.number)

    def test_given_figure_not_the_current_one(self, viewer):
        plt.figure(figsize=(2, 1), dpi=50)
        fig = Figure(figsize=(1, 1), dpi=30)
        fig.add_subplot().plot([0, 1])
        show.show(obj=fig)
        sent = json.loads(viewer.message())
        assert sent["mime"] == "png"
        assert png_image(sent["content"]).shape == (30, 30, 4)

    def test_layout_cell(self, viewer, project):
        show.show(vcell("ring"))
        sent = json.loads(viewer.message())
        assert sent["mime"] == "gds"
        assert_new_gds_file(sent["content"], project, "ring")

    def test_netlist(self, viewer):
        netlist = {"instances": {}, "name": "top"}
        show.show(netlist)
        sent = json.loads(viewer.message())
        assert sent["mime"] == "netlist"
        assert json.loads(sent["content"])["name"] == "top"

    def test_failed_conversion_sends_nothing(self, viewer):
        with pytest.raises(KeyError, match="QUENDO_PROJECT_DIR"):
            show.show(vcell())
        viewer.assert_idle()

    def test_show_uses_the_module_send_message(self, monkeypatch):
        sent = []
        monkeypatch.setattr(show, "send_message", lambda msg: sent.append(msg) or "ignored")
        assert show.show("some text") is None
        assert [(msg.mime, msg.content) for msg in sent] == [("plain", "some text")]


class TestPlotsAndCharts:
    def test_charts_become_their_html_page(self):
        data = pd.DataFrame({"x": [1, 2, 3], "y": [3, 1, 2]})
        chart = alt.Chart(data).mark_line().encode(x="x", y="y")
        for shown in (chart, chart + chart.mark_point()):
            assert construct(shown) == ("html", shown.to_html())

    def test_bokeh_figure_becomes_a_standalone_page(self):
        plot = figure(title="ring response")
        plot.line([1, 2, 3], [0.1, 0.5, 0.2])
        mime, content = construct(plot)
        assert mime == "html"
        assert content.startswith("<!DOCTYPE html>") and "ring response" in content

    def test_figure_is_rendered_as_png_and_left_open(self):
        fig = plt.figure(figsize=(1, 2), dpi=20)
        buffer = show._plt_to_png()
        assert isinstance(buffer, io.BytesIO) and buffer.tell() == 0
        assert buffer.getvalue().startswith(PNG_SIGNATURE)
        assert matplotlib.image.imread(buffer, format="png").shape == (40, 20, 4)
        assert plt.fignum_exists(fig.number)

    def test_figure_is_saved_once_transparent_as_png(self, monkeypatch):
        class Recording:
            def __init__(self):
                self.calls = []

            def savefig(self, *args, **kwargs):
                args[0].write(b"png bytes")
                self.calls.append((args, kwargs))

        fig = Recording()
        buffer = show._plt_to_png(fig)
        assert buffer.tell() == 0 and buffer.read() == b"png bytes"
        assert fig.calls == [((buffer,), {"transparent": True, "format": "png"})]
        monkeypatch.setattr(show, "plt", type("Pyplot", (), {"gcf": staticmethod(Recording)}))
        assert show._plt_to_png().getvalue() == b"png bytes"

    def test_no_current_figure_is_an_assertion_error(self, monkeypatch):
        monkeypatch.setattr(show, "plt", type("Pyplot", (), {"gcf": staticmethod(lambda: None)}))
        with pytest.raises(AssertionError) as raised:
            show._plt_to_png()
        assert raised.value.args == ()


class TestLayoutCells:
    def test_each_show_writes_a_new_file(self, project):
        cell = vcell("twice")
        first, second = construct(cell), construct(cell)
        assert first[0] == second[0] == "gds"
        assert first[1] != second[1]
        for _, path in (first, second):
            assert_new_gds_file(path, project, "twice")

    def test_subclass_and_existing_folder(self, project):
        class Derived(vexlay.VCell):
            pass

        vcells_folder(project).mkdir(parents=True)
        cell = Derived("derived")
        cell.add_polygon([(0, 0), (1, 0), (0, 1)])
        mime, path = construct(cell)
        assert mime == "gds"
        assert_new_gds_file(path, project, "derived")

    def test_calls_that_place_the_file(self, monkeypatch):
        calls = []

        class Cell(vexlay.VCell):
            def write(self, *args, **kwargs):
                calls.append(("write", args, kwargs))

        def recorder(name, result):
            return lambda *args, **kwargs: calls.append((name, args, kwargs)) or result

        path = types.SimpleNamespace(
            join=recorder("join", "joined"), abspath=recorder("abspath", "/abs/x.gds")
        )
        fake_os = types.SimpleNamespace(
            environ={"QUENDO_PROJECT_DIR": "proj"}, path=path, makedirs=recorder("makedirs", None)
        )
        monkeypatch.setattr(show, "os", fake_os)
        monkeypatch.setattr(show, "secrets", types.SimpleNamespace(token_hex=recorder("hex", "x")))
        assert construct(Cell("c")) == ("gds", "/abs/x.gds")
        assert calls == [
            ("join", ("proj", "build", "gds", "vcells"), {}),
            ("makedirs", ("joined",), {"exist_ok": True}),
            ("hex", (8,), {}),
            ("join", ("joined", "x.gds"), {}),
            ("abspath", ("joined",), {}),
            ("write", ("/abs/x.gds",), {}),
        ]

    def test_relative_project_folder_counts_from_the_working_folder(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        monkeypatch.setenv("QUENDO_PROJECT_DIR", "proj")
        mime, path = construct(vcell())
        assert mime == "gds"
        assert_new_gds_file(path, tmp_path / "proj", "shown")

    def test_missing_project_folder_is_a_key_error_before_any_folder(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        with pytest.raises(KeyError) as raised:
            construct(vcell())
        assert raised.value.args == ("QUENDO_PROJECT_DIR",)
        assert list(tmp_path.iterdir()) == []


class TestNetlists:
    def test_caller_mapping_is_merged_and_json_is_amended(self):
        netlist = {
            "instances": {"a": "mmi1x2", "b": "straight", "c": "straight"},
            "nets": [{"p1": "a,o2", "p2": "b,o1"}],
            "connections": {"b,o2": "c,o1"},
            "ports": {"in": "a,o1"},
            "extra": 1,
        }
        instances = dict(netlist["instances"])
        mime, content = construct(netlist)
        merged = {"b,o2": "c,o1", "a,o2": "b,o1"}
        assert netlist == {
            "instances": instances, "ports": {"in": "a,o1"}, "extra": 1, "connections": merged
        }  # fmt: skip
        assert list(netlist)[-1] == "connections"
        sent = json.loads(content)
        assert mime == "netlist"
        assert content == json.dumps(sent, separators=(",", ":"), ensure_ascii=False)
        assert list(sent) == [
            "pdk", "instances", "connections", "routes", "ports", "placements", "info", "extra",
            "name",
        ]  # fmt: skip
        assert sent["connections"] == merged
        assert set(sent["info"]["schematic"]["component_ports"]) == {"mmi1x2", "straight"}
        assert TOKEN.fullmatch(sent["name"])
        assert "name" not in netlist

    def test_amend_contract(self, monkeypatch):
        calls = []

        def merge(nets, connections):
            calls.append(("merge", nets, connections))
            return {"merged": "yes"}

        def amend(*args, **kwargs):
            calls.append(("amend", args, kwargs))
            return {"x": 1, "name": "stale", "y": 2}

        monkeypatch.setattr(show, "_nets_to_connections", merge)
        monkeypatch.setattr(show, "amend_netlist", amend)
        netlist = {"name": "top", "instances": {"a": "straight"}}
        mime, content = construct(netlist)
        assert (mime, content) == ("netlist", '{"x":1,"name":"top","y":2}')
        assert calls == [("merge", [], {}), ("amend", ("top", netlist), {})]
        merged = {"merged": "yes"}
        assert netlist == {"name": "top", "instances": {"a": "straight"}, "connections": merged}

    def test_subclass_is_a_netlist_and_plain_mapping_is_not(self, monkeypatch):
        class Netlist(dict):
            pass

        monkeypatch.setattr(show, "amend_netlist", lambda name, netlist: {"name": None})
        assert construct(Netlist(instances={}, name="n"))[0] == "netlist"
        plain = {"nets": [], "connections": {}}
        assert construct(plain) == ("dict", '{"nets":[],"connections":{}}')
        assert plain == {"nets": [], "connections": {}}

    def test_name_none_fails_after_the_merge(self):
        netlist = {"instances": {}, "name": None, "nets": [], "connections": {"a,o1": "b,o1"}}
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            construct(netlist)
        assert netlist == {"instances": {}, "name": None, "connections": {"a,o1": "b,o1"}}

    def test_failed_merge_leaves_nets_and_connections_removed(self, monkeypatch):
        def merge(nets, connections):
            raise ValueError("port used twice")

        monkeypatch.setattr(show, "_nets_to_connections", merge)
        netlist = {"instances": {}, "nets": [], "connections": {}}
        with pytest.raises(ValueError, match="port used twice"):
            construct(netlist)
        assert netlist == {"instances": {}}


class TestFilePaths:
    @pytest.fixture
    def files(self, tmp_path):
        contents = {
            "plot.png": PNG_SIGNATURE + b"\x00rest",
            "plot.PNG": PNG_SIGNATURE + b"\x00rest",
            "page.html": b"just text",
            "data.yaml": b"just text",
            "data.yml": b"just text",
            "data.json": b"just text",
            "notes.txt": b"a: 1\nb: 2\n",
        }
        for name, data in contents.items():
            (tmp_path / name).write_bytes(data)
        return tmp_path

    @pytest.mark.parametrize(
        "name, expected",
        [
            ("plot.png", ("png", base64.b64encode(PNG_SIGNATURE + b"\x00rest").decode())),
            ("plot.PNG", ("base64", base64.b64encode(PNG_SIGNATURE + b"\x00rest").decode())),
            ("page.html", ("html", "just text")),
            ("data.yaml", ("yaml", "just text")),
            ("data.yml", ("yaml", "just text")),
            ("data.json", ("json", "just text")),
            ("notes.txt", ("yaml", "a: 1\nb: 2\n")),
        ],
    )
    @pytest.mark.parametrize("as_path", [False, True])
    def test_kind_by_suffix(self, files, name, expected, as_path):
        path = files / name
        assert construct(path if as_path else str(path)) == expected

    def test_opened_files_are_released_before_sending(self, files, monkeypatch):
        opened, alive_at_send = [], []

        def recording_open(*args):
            file = open(*args)  # noqa: SIM115 (its release is what the test checks)
            opened.append((os.path.basename(file.name), file.mode, weakref.ref(file)))
            return file

        monkeypatch.setattr(show, "open", recording_open, raising=False)
        monkeypatch.setattr(
            show, "send_message", lambda msg: alive_at_send.extend(f for *_, f in opened if f())
        )
        for name in ("plot.png", "page.html", "data.yaml", "data.json", "notes.txt"):
            show.show(str(files / name))
        assert [entry[:2] for entry in opened] == [
            ("plot.png", "rb"),
            ("page.html", "r"),
            ("data.yaml", "r"),
            ("data.json", "r"),
            ("notes.txt", "rb"),
        ]
        assert alive_at_send == []

    @pytest.mark.parametrize("failure", ["undecodable", "refused"])
    def test_opened_file_is_closed_when_validation_fails(self, files, monkeypatch, failure):
        opened = []

        def recording_open(*args):
            file = open(*args)  # noqa: SIM115 (the command's release is what the test checks)
            opened.append(file)
            return file

        def refusing(obj, mime=None):  # its frame, in the traceback, holds the stream
            raise ValueError("refused")

        monkeypatch.setattr(show, "open", recording_open, raising=False)
        if failure == "refused":
            monkeypatch.setattr(show, "_validate_into_message", refusing)
        (files / "data.json").write_bytes(b"\xff{\n}")
        with pytest.raises(ValueError) as raised:
            show._construct_message(str(files / "data.json"))
        assert raised.traceback and [file.closed for file in opened] == [True]

    def test_opened_file_is_handed_on_as_a_stream(self, files, monkeypatch):
        handed = []
        monkeypatch.setattr(
            show, "_validate_into_message", lambda *args, **kwargs: handed.append((args, kwargs))
        )
        assert show._construct_message(str(files / "page.html")) is None
        [((stream,), kwargs)] = handed
        assert kwargs == {"mime": "html"}
        with stream:  # still open: nothing but its holder here closes it
            assert (stream.mode, stream.read()) == ("r", "just text")

    @pytest.mark.parametrize("suffix", [".gds", ".oas"])
    def test_layout_files_are_sent_by_absolute_path_unopened(self, tmp_path, monkeypatch, suffix):
        monkeypatch.chdir(tmp_path)
        monkeypatch.setattr(show, "open", None, raising=False)
        (tmp_path / f"chip{suffix}").write_bytes(b"\x00")
        assert construct(f"chip{suffix}") == ("gds", str(tmp_path / f"chip{suffix}"))
        missing = tmp_path / "sub" / f"missing{suffix}"
        assert construct(missing) == ("gds", str(missing))

    def test_missing_path_objects(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            construct(tmp_path / "missing.png")
        assert construct(tmp_path / "missing.txt") == ("plain", str(tmp_path / "missing.txt"))

    def test_file_wins_over_a_pdk_cell_of_the_same_name(self, tmp_path, monkeypatch, register_cell):
        monkeypatch.chdir(tmp_path)
        (tmp_path / "samename").write_text("from the file")
        register_cell("samename", lambda: pytest.fail("the cell must not be built"))
        assert construct("samename") == ("plain", "from the file")


class TestPdkCellNames:
    def test_cell_is_built_with_defaults_and_shown_again(self, project, register_cell):
        built = []

        def factory(*args, **kwargs):
            built.append((args, kwargs))
            return vcell("from_pdk")

        register_cell("my_cell", factory)
        assert show._is_pdk_cell_name("my_cell") is True
        mime, path = construct("my_cell")
        assert mime == "gds" and built == [((), {})]
        assert_new_gds_file(path, project, "from_pdk")

    def test_cell_of_the_active_pdk(self, project, generic_pdk):
        assert isinstance(generic_pdk.cells["mmi1x2"](), vexlay.VCell)
        mime, path = construct("mmi1x2")
        assert mime == "gds"
        assert_new_gds_file(path, project)

    def test_built_cell_needs_the_project_folder(self, register_cell):
        register_cell("my_cell", lambda: vcell())
        with pytest.raises(KeyError, match="QUENDO_PROJECT_DIR"):
            show.show("my_cell")

    def test_built_object_of_another_kind(self, register_cell):
        register_cell("figure_cell", lambda: {"a": 1})
        assert construct("figure_cell") == ("dict", '{"a":1}')

    def test_names_are_texts_in_the_registry(self, register_cell):
        class Name(str):
            pass

        register_cell("registered", lambda: "built")
        assert show._is_pdk_cell_name(Name("registered")) is True
        assert show._is_pdk_cell_name("not registered") is False
        assert show._is_pdk_cell_name(42) is False
        assert construct("not registered") == ("plain", "not registered")

    def test_cell_that_builds_its_own_name_ends_in_recursion_error(self, register_cell):
        register_cell("loop", lambda: "loop")
        with pytest.raises(RecursionError):
            show.show("loop")

    def test_layout_library_is_imported_for_every_object(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "lithomill", None)
        for obj in (42, "text", b"bytes"):
            with pytest.raises(ImportError):
                show._is_pdk_cell_name(obj)
        with pytest.raises(ImportError):
            construct(42)

    def test_anything_else_goes_to_validation(self):
        with pytest.raises(RuntimeError, match=r"^Could not parse given object 42 as string\.$"):
            construct(42)
        assert construct(b"\x00\x01") == ("base64", "AAE=")


def test_module_interface():
    names = [name for name in vars(show) if not name.startswith("__")]
    assert names == [
        "base64", "io", "os", "pathlib", "secrets", "IO", "Any", "cast", "alt", "vx", "plt",
        "orjson", "yaml", "file_html", "figure", "Figure", "_nets_to_connections",
        "send_message", "Message", "ShowMessage", "amend_netlist",
        "show", "_construct_message", "_is_pdk_cell_name", "_plt_to_png",
        "_validate_into_message", "_validate_into_string", "_is_buffer", "_is_file_path",
        "_is_binary", "_is_base64", "_is_yaml", "_is_json", "_is_html",
    ]  # fmt: skip
    import velmora.communication
    import velmora.netlist

    assert show.send_message is velmora.communication.send_message
    assert show.amend_netlist is velmora.netlist.amend_netlist
    assert show.vx is vexlay and show.plt is plt and show.Figure is Figure
    signatures = {
        "show": "(obj: 'Any' = None) -> 'None'",
        "_construct_message": "(obj: 'Any' = None) -> 'Message'",
        "_is_pdk_cell_name": "(obj: 'Any')",
        "_plt_to_png": "(fig: 'Figure | None' = None)",
        "_validate_into_message": "(obj: 'Any', mime=None) -> 'Message'",
        "_validate_into_string": "(obj: 'IO | str | bytes') -> 'str'",
        "_is_buffer": "(obj: 'Any')",
        "_is_file_path": "(obj: 'Any')",
        "_is_binary": "(bts: 'bytes')",
        "_is_base64": "(obj: 'str')",
        "_is_yaml": "(obj: 'str')",
        "_is_json": "(obj: 'str')",
        "_is_html": "(obj: 'str')",
    }
    for name, signature in signatures.items():
        assert str(inspect.signature(getattr(show, name))) == signature
    assert show.show.__doc__ == "Show an object in the browser."
    assert show._construct_message.__doc__ == "Construct a message from an object."
    with pytest.raises(TypeError) as raised:
        show.show(1, 2)
    assert str(raised.value) == "show() takes at most 1 positional argument (2 given)"
