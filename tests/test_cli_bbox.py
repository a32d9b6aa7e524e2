"""The command bbox."""

import contextlib
import inspect

import gdstk
import pytest

import velmora.cli.bbox as cli
from velmora.cli.app import app

from conftest import recording_environment, run_velmora


@pytest.fixture
def calls(monkeypatch):
    """The context's entry and exit and the arguments handed to velmora.bbox.bbox, in order."""
    log = []

    environment = recording_environment(log)

    monkeypatch.setattr(cli, "cli_environment", environment)
    monkeypatch.setattr(cli, "_bbox", lambda *args: log.append(args) or "ignored result")
    return log


@pytest.fixture
def gds_file(tmp_path):
    """A GDS file with one top cell: two rectangles on (1, 0) and a port label."""
    library = gdstk.Library()
    cell = library.new_cell("chip")
    cell.add(gdstk.rectangle((0, 0), (10, 2)), gdstk.rectangle((4, -3), (6, 8)))
    cell.add(gdstk.Label("o1", (0, 1)))
    path = tmp_path / "chip.gds"
    library.write_gds(str(path))
    return path


def only_cell(path):
    (cell,) = gdstk.read_gds(str(path)).cells
    return cell


class TestCommand:
    def test_defaults_are_handed_on_and_success_follows_the_context(self, calls, capsys):
        assert cli.bbox("in.gds") is None
        assert calls == ["enter", ("in.gds", "", (), (99, 0), False), "exit"]
        assert capsys.readouterr().out == "success.\n"

    @pytest.mark.parametrize("ignore_ports", [1, "no", None, [0]])
    def test_ignore_ports_is_handed_on_unchanged(self, calls, ignore_ports):
        cli.bbox("in.gds", "out.gds", (1, 2, 3), ignore_ports)
        assert calls[1] == ("in.gds", "out.gds", (), (1, 2, 3), ignore_ports)
        assert calls[1][4] is ignore_ports

    @pytest.mark.parametrize(
        "arguments, message",
        [
            ({"bbox_layer": [99, 0]}, "Argument 'bbox_layer' has incorrect type (expected tuple, got list)"),
            ({"outpath": None}, "Argument 'outpath' has incorrect type (expected str, got NoneType)"),
            ({"path": b"in.gds"}, "Argument 'path' has incorrect type (expected str, got bytes)"),
        ],
    )
    def test_wrong_types_fail_before_the_context(self, calls, capsys, arguments, message):
        with pytest.raises(TypeError) as raised:
            cli.bbox(**{"path": "in.gds", **arguments})
        assert str(raised.value) == message
        assert calls == [] and capsys.readouterr().out == ""

    def test_failure_passes_through_the_context_and_prints_nothing(self, monkeypatch, capsys):
        seen = []

        @contextlib.contextmanager
        def environment():
            try:
                yield
            except OSError as exc:
                seen.append(exc)
                raise

        monkeypatch.setattr(cli, "cli_environment", environment)
        with pytest.raises(FileNotFoundError, match="No such file or directory: 'missing.gds'$"):
            cli.bbox("missing.gds")
        assert len(seen) == 1 and capsys.readouterr().out == ""

    def test_success_is_printed_when_the_context_swallows_the_failure(self, monkeypatch, capsys):
        monkeypatch.setattr(cli, "cli_environment", lambda: contextlib.suppress(ValueError))
        monkeypatch.setattr(cli, "_bbox", lambda *args: int("x"))
        cli.bbox("in.gds")
        assert capsys.readouterr().out == "success.\n"

    def test_writes_the_abstract_of_a_real_file(self, gds_file, capsys):
        cli.bbox(str(gds_file))
        assert capsys.readouterr().out == "success.\n"
        cell = only_cell(gds_file.with_name("chip-bbox.gds"))
        ((box_layer, box),) = [((p.layer, p.datatype), p.bounding_box()) for p in cell.polygons]
        assert box_layer == (99, 0) and box == ((0, -3), (10, 8))
        assert [label.text for label in cell.labels] == ["o1"]

    def test_signature_and_registration(self):
        parameters = inspect.signature(cli.bbox).parameters
        assert [(p.name, p.default, p.annotation) for p in parameters.values()] == [
            ("path", inspect.Parameter.empty, "str"),
            ("outpath", "", "str"),
            ("bbox_layer", (99, 0), "tuple[int, int]"),
            ("ignore_ports", False, "bool"),
        ]
        assert cli.bbox.__doc__ is None
        assert [i.callback for i in app.registered_commands].count(cli.bbox) == 1


class TestConsoleScript:
    def test_box_layer_and_ignored_ports(self, gds_file):
        out = gds_file.with_name("abstract.gds")
        result = run_velmora(
            "bbox", gds_file.name, "--outpath", out.name, "--bbox-layer", "7", "3", "--ignore-ports",
            cwd=gds_file.parent,
        )
        assert (result.returncode, result.stdout) == (0, "success.\n"), result.stderr
        cell = only_cell(out)
        assert [(p.layer, p.datatype) for p in cell.polygons] == [(7, 3)]
        assert cell.labels == []

    def test_output_in_a_new_folder(self, gds_file):
        result = run_velmora("bbox", gds_file.name, "--outpath", "new/abstract.gds", cwd=gds_file.parent)
        assert (result.returncode, result.stdout) == (0, "success.\n"), result.stderr
        assert [label.text for label in only_cell(gds_file.parent / "new" / "abstract.gds").labels] == ["o1"]

    def test_layer_outside_the_gds_range_is_a_short_report(self, gds_file):
        result = run_velmora("bbox", gds_file.name, "--bbox-layer", "70000", "0", cwd=gds_file.parent)
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == (
            "Error: bbox_layer must have a layer and a datatype from 0 to 65535 (the GDS range), "
            "got (70000, 0)\n"
        )
        assert sorted(p.name for p in gds_file.parent.iterdir()) == ["chip.gds"]

    @pytest.mark.parametrize(
        "name, make, message",
        [
            ("missing.gds", None, "[Errno 2] No such file or directory: 'missing.gds'"),
            ("folder.gds", lambda path: path.mkdir(), "[Errno 21] Is a directory: 'folder.gds'"),
            (
                "broken.gds",
                lambda path: path.write_bytes(b"not a gds file"),
                "broken.gds: not a GDS file, or cut short (no ENDLIB record at its end)",
            ),
            (
                "cut.gds",
                lambda path: path.write_bytes(path.with_name("chip.gds").read_bytes()[:-40]),
                "cut.gds: not a GDS file, or cut short (no ENDLIB record at its end)",
            ),
        ],
    )
    def test_unreadable_input_is_one_error_line_naming_it(self, gds_file, name, make, message):
        if make is not None:
            make(gds_file.parent / name)
        result = run_velmora("bbox", name, cwd=gds_file.parent)
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == f"Error: {message}\n"
