"""The command render-3d."""

import inspect
import types

import pytest

import velmora.cli.render_3d as cli
import velmora.shared
import velmora.watcher
from velmora.cli.app import app

from conftest import recording_environment, recording_import_pdk, run_velmora

ARGS = (
    "\n\n    Args:\n"
    "        path: Path to the pics directory or the pic file.\n"
    "        name: Name of the cell.\n"
    "        pdk: Path to the PDK.\n"
    "    "
)


@pytest.fixture
def layout(tmp_path, monkeypatch):
    """A folder `cells` with odd file names, beside a folder named like a cell file."""
    cells = tmp_path / "cells"
    cells.mkdir()
    for name in ("ring.pic.yml", "RING.PIC.YML", ".pic.yml", "lib.py"):
        (cells / name).write_text("")
    (tmp_path / "box.pic.yml").mkdir()
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def calls(monkeypatch):
    """Every outside call of the command, recorded in order, with a fake layout library."""
    log = []

    environment = recording_environment(log)

    class Component:
        def to_3d(self):
            log.append("to_3d")
            return "scene"

    import_pdk = recording_import_pdk(log)

    def get_component(name):
        log.append(("get_component", name))
        return Component()

    def scene_to_html(scene):
        log.append(("scene_to_html", scene))
        return " \n<html>page</html>\n\n"

    monkeypatch.setattr(cli, "cli_environment", environment)
    monkeypatch.setattr(cli, "import_pdk", import_pdk)
    monkeypatch.setattr(cli, "register_cells", lambda folder: log.append(("register_cells", folder)))
    monkeypatch.setattr(cli, "lm", types.SimpleNamespace(get_component=get_component))
    viewer = types.SimpleNamespace(scene_to_html=scene_to_html)
    monkeypatch.setattr(cli, "trimesh", types.SimpleNamespace(viewer=viewer))
    return log


class TestValidateArgs:
    @pytest.mark.parametrize(
        "path, name, folder, cell",
        [
            ("  cells/ring.pic.yml ", "", "cells", "ring"),
            ("cells/ring.pic.yml", " other ", "cells", "other"),
            ("cells/ring.pic.yml", " \t ", "cells", "ring"),
            ("cells/.pic.yml", "", "cells", ""),
            ("cells/RING.PIC.YML", "", "cells", ""),
            ("cells/lib.py", "", "cells", ""),
            ("cells/", "", "cells", ""),
            ("box.pic.yml", "", "box.pic.yml", "box"),
            ("", "", "", ""),
            ("  ", "x", "", "x"),
        ],
    )
    def test_folder_and_cell_name(self, layout, path, name, folder, cell):
        expected_folder = str(layout / folder) if folder else str(layout)
        assert cli.validate_args(path, name, "generic") == (expected_folder, cell, "generic")

    def test_pdk_is_lower_cased_then_stripped(self, layout):
        assert cli.validate_args("cells", "", " MyPDK ")[2] == "mypdk"

    def test_missing_path_is_reported_absolute(self, layout):
        with pytest.raises(ValueError) as raised:
            cli.validate_args("nope", "", "generic")
        assert str(raised.value) == f"Path {layout / 'nope'} does not exist."

    @pytest.mark.parametrize("argument", ["path", "name", "pdk"])
    def test_every_argument_is_exact_text(self, argument):
        arguments = {"path": ".", "name": "", "pdk": "generic", argument: None}
        with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
            cli.validate_args(**arguments)


class TestCommand:
    def test_calls_in_order_and_prints_the_stripped_page(self, layout, calls, capsys):
        assert cli.render_3d(" cells/ring.pic.yml ", pdk=" Generic") is None
        assert calls == [
            "enter",
            ("import_pdk", "generic"),
            "activate",
            ("register_cells", str(layout / "cells")),
            ("get_component", "ring"),
            "to_3d",
            ("scene_to_html", "scene"),
            "exit",
        ]
        assert capsys.readouterr().out == "<html>page</html>\n"
        assert (layout / "build").is_dir() and list((layout / "build").iterdir()) == []

    def test_existing_build_folder_and_empty_name(self, layout, calls, capsys):
        (layout / "build").mkdir()
        cli.render_3d("cells")
        assert ("get_component", "") in calls

    def test_missing_path_creates_nothing_and_prints_nothing(self, layout, calls, capsys):
        with pytest.raises(ValueError, match="does not exist.$"):
            cli.render_3d("nope")
        assert calls == ["enter", ("exit with", "ValueError")]
        assert not (layout / "build").exists() and capsys.readouterr().out == ""

    @pytest.mark.parametrize("argument", ["path", "name", "pdk"])
    def test_wrong_type_fails_before_the_context(self, calls, argument):
        arguments = {"path": "cells", argument: 1}
        with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
            cli.render_3d(**arguments)
        assert calls == []

    def test_prints_the_page_of_a_real_cell(self, project, capsys):
        cli.render_3d("demo/heated_arm.pic.yml")
        page = capsys.readouterr().out
        assert page.startswith("<!DOCTYPE html>") and page.endswith("</html>\n")
        assert (project.parent / "build").is_dir()

    def test_help_signature_and_registration(self):
        assert cli.render_3d.__doc__ == "Visualize a 3D component." + ARGS
        assert cli.validate_args.__doc__ == "Validate the arguments for the render_3d function." + ARGS
        assert cli.render_3d.__defaults__ == ("", velmora.shared.QUENDO_PDK)
        assert cli.render_3d.__kwdefaults__ is None
        assert cli.render_3d.__annotations__ == {"path": "str", "name": "str", "pdk": "str"}
        assert inspect.signature(cli.validate_args).return_annotation == "tuple[str, str, str]"
        assert cli.register_cells is velmora.watcher.register_cells
        assert [i.callback for i in app.registered_commands].count(cli.render_3d) == 1


class TestConsoleScript:
    def test_prints_the_page(self, project):
        result = run_velmora("render-3d", "demo", "--name", "delay_arm", cwd=project.parent)
        assert result.returncode == 0, result.stderr
        assert result.stdout.startswith("<!DOCTYPE html>") and result.stdout.endswith("</html>\n")

    @pytest.mark.parametrize(
        "args, message",
        [
            (["nope"], "Error: Path {cwd}/nope does not exist.\n"),
            (["demo"], "Error: No cell name given (the empty text)\n"),
        ],
    )
    def test_failures_are_short_reports(self, project, args, message):
        result = run_velmora("render-3d", *args, cwd=project.parent)
        assert result.returncode == 1 and result.stdout == ""
        assert result.stderr == message.format(cwd=project.parent)
