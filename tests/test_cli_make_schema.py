"""The command make-schema."""

import inspect
import json
import os
import re

import pytest
import typer.main
import yaml

import lithomill
import velmora.cli.make_schema as cli
import velmora.shared
from velmora.cli.app import app
from velmora.schema import get_netlist_schema

from conftest import recording_environment, recording_import_pdk, run_velmora


@pytest.fixture
def calls(monkeypatch):
    """Every outside call of the command, recorded in order, with fakes for the PDK and schema."""
    log = []

    environment = recording_environment(log)

    import_pdk = recording_import_pdk(log)

    def get_netlist_schema(netlist):
        log.append(("schema", netlist))
        return {"name": "µ", "tuple": (1, 2)}

    monkeypatch.setattr(cli, "cli_environment", environment)
    monkeypatch.setattr(cli, "import_pdk", import_pdk)
    monkeypatch.setattr(cli, "register_cells", lambda folder: log.append(("register_cells", folder)))
    monkeypatch.setattr(cli, "get_netlist_schema", get_netlist_schema)
    monkeypatch.setattr(cli, "print_to_file", lambda outpath, text: log.append(("print", outpath, text)))
    return log


class TestValidateArgs:
    def test_normalises(self, project):
        picsdir, outpath, pdk, cellname = cli.validate_args(
            "demo/butt_joint.pic.yml", "out/schema.json", "  GeNeric "
        )
        assert picsdir == str(project)
        assert outpath == str(project.parent / "out" / "schema.json")
        assert (project.parent / "out").is_dir()
        assert (pdk, cellname) == ("generic", "butt_joint")

    def test_relative_file_in_the_current_folder(self, project, monkeypatch):
        monkeypatch.chdir(project)
        assert cli.validate_args("ring_filter.pic.yml", "stdout", "x")[::3] == (
            str(project),
            "ring_filter",
        )

    @pytest.mark.parametrize(
        "outpath, expected",
        [("stdout", "stdout"), ("stderr", "stderr"), ("STDOUT", "{cwd}/STDOUT"), ("", "{cwd}")],
    )
    def test_outpath(self, project, outpath, expected):
        result = cli.validate_args("demo/butt_joint.pic.yml", outpath, "generic")
        assert result[1] == expected.format(cwd=os.getcwd())

    def test_file_named_only_the_suffix_gives_the_empty_cell_name(self, project):
        (project / ".pic.yml").write_text("instances: {}\n")
        assert cli.validate_args("demo/.pic.yml", "stdout", 3) == (str(project), "stdout", "3", "")

    @pytest.mark.parametrize(
        "name, message",
        [
            ("missing.pic.yml", "Path 'missing.pic.yml' does not exist."),
            ("demo", "Path is 'demo' not a .pic.yml file."),
            ("cell.PIC.YML", "Path is 'cell.PIC.YML' not a .pic.yml file."),
            ("cell.yml", "Path is 'cell.yml' not a .pic.yml file."),
            ("folder.pic.yml", "Path is 'folder.pic.yml' not a .pic.yml file."),
        ],
    )
    def test_refused_paths_create_no_folder(self, project, name, message):
        (project.parent / "cell.PIC.YML").write_text("instances: {}\n")
        (project.parent / "cell.yml").write_text("instances: {}\n")
        (project.parent / "folder.pic.yml").mkdir()
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            cli.validate_args(name, "out/schema.json", "generic")
        assert not (project.parent / "out").exists()


class TestCommand:
    def test_calls_in_order_and_prints_after_the_context(self, project, calls, monkeypatch):
        def recording_open(*args, **kwargs):
            calls.append(("open", args, kwargs))
            return open(*args, **kwargs)

        monkeypatch.setattr(cli, "open", recording_open, raising=False)
        assert cli.make_schema("demo/butt_joint.pic.yml", pdk=" MyPDK ") is None
        netlist = yaml.safe_load((project / "butt_joint.pic.yml").read_text())
        assert calls == [
            "enter",
            ("import_pdk", "mypdk"),
            "activate",
            ("register_cells", str(project)),
            ("open", (str(project / "butt_joint.pic.yml"),), {}),
            ("schema", netlist),
            "exit",
            ("print", "stdout", '{"name": "\\u00b5", "tuple": [1, 2]}'),
        ]

    @pytest.mark.parametrize(
        "content, netlist",
        [("", None), ("- a\n- b\n", ["a", "b"]), ("pdk: other\nname: x\n", {"pdk": "other", "name": "x"})],
    )
    def test_netlist_is_used_as_loaded(self, project, calls, content, netlist):
        (project / "odd.pic.yml").write_text(content)
        cli.make_schema("demo/odd.pic.yml", "stderr")
        assert ("schema", netlist) in calls
        assert calls[-1][:2] == ("print", "stderr")

    @pytest.mark.parametrize(
        "path, error",
        [("demo/missing.pic.yml", ValueError), ("demo/cells.py", ValueError)],
    )
    def test_bad_path_fails_inside_the_context(self, project, calls, path, error):
        with pytest.raises(error):
            cli.make_schema(path, "out/schema.json")
        assert calls == ["enter", ("exit with", error.__name__)]
        assert not (project.parent / "out").exists()

    def test_rebound_outpath_must_stay_text(self, project, calls, monkeypatch):
        monkeypatch.setattr(cli, "validate_args", lambda *args: (str(project), b"out", "x", "y"))
        with pytest.raises(TypeError, match="^Expected unicode, got bytes$"):
            cli.make_schema("demo/butt_joint.pic.yml")
        assert calls == ["enter", ("exit with", "TypeError")]

    def test_failure_after_validation_keeps_the_output_folder(self, project):
        with pytest.raises(ValueError, match="Unknown PDK 'no_such_pdk'"):
            cli.make_schema("demo/butt_joint.pic.yml", "out/schema.json", "No_Such_PDK")
        assert (project.parent / "out").is_dir()
        assert not (project.parent / "out" / "schema.json").exists()

    @pytest.mark.parametrize("argument", ["path", "outpath", "pdk"])
    def test_exact_text_arguments(self, project, calls, argument):
        class Text(str):
            pass

        arguments = {"path": "demo/butt_joint.pic.yml", argument: Text("stdout")}
        with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type \\(expected str, got Text\\)$"):
            cli.make_schema(**arguments)
        assert calls == []

    def test_writes_the_schema_of_the_loaded_netlist_on_the_real_pdk(self, project):
        cli.make_schema("demo/ring_filter.pic.yml", "out/schema.json", " Generic ")
        text = (project.parent / "out" / "schema.json").read_text()
        # The cells of the project's folder are registered in the now active generic PDK.
        assert {"delay_arm", "ring_filter"} <= set(lithomill.get_active_pdk().cells)
        netlist = yaml.safe_load((project / "ring_filter.pic.yml").read_text())
        assert text.rstrip("\n") == json.dumps(get_netlist_schema(netlist))
        assert "pdk" not in netlist

    def test_signature_and_registration(self):
        parameters = inspect.signature(cli.make_schema).parameters
        assert [(p.name, p.default, p.annotation) for p in parameters.values()] == [
            ("path", inspect.Parameter.empty, "str"),
            ("outpath", "stdout", "str"),
            ("pdk", velmora.shared.QUENDO_PDK, "str"),
        ]
        assert cli.make_schema.__doc__ is None and cli.make_schema.__kwdefaults__ is None
        assert cli.validate_args.__annotations__ == {"return": "tuple[str, str, str, str]"}
        assert [i.callback for i in app.registered_commands].count(cli.make_schema) == 1
        assert typer.main.get_command(app).commands["make-schema"].help is None


class TestConsoleScript:
    def test_prints_the_schema(self, project):
        result = run_velmora("make-schema", "demo/butt_joint.pic.yml", cwd=project.parent)
        assert result.returncode == 0, result.stderr
        schema = json.loads(result.stdout)
        assert "straight" in schema["properties"]["instances"]["properties"]["first"]["anyOf"][0]["enum"]

    def test_bad_path_is_a_short_report(self, project):
        result = run_velmora("make-schema", "demo/cells.py", cwd=project.parent)
        assert result.returncode == 1
        assert result.stderr == "Error: Path is 'demo/cells.py' not a .pic.yml file.\n"
        assert result.stdout == ""


def test_module_binds_its_imports_then_its_functions():
    assert [name for name in vars(cli) if not name.startswith("__")] == [
        "json", "os", "yaml", "get_netlist_schema", "QUENDO_PDK", "cli_environment",
        "import_pdk", "print_to_file", "register_cells", "app", "make_schema", "validate_args",
    ]
    assert cli.get_netlist_schema is get_netlist_schema and cli.app is app
    assert cli.validate_args.__doc__ is None
