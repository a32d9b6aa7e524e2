"""The command amend-netlist and amending by request."""

import io
import json
import os
import re

import pytest
import typer.main
import yaml

import velmora.cli.amend_netlist as cli
import velmora.netlist
import velmora.shared
from velmora.cli.app import app

from conftest import recording_environment, run_velmora

NO_SCHEMA = "# yaml-language-server: $schema=...\n"
SCHEMA = "# yaml-language-server: $schema=file://"


@pytest.fixture
def printed(monkeypatch):
    """What the command hands to print_to_file."""
    calls = []
    monkeypatch.setattr(cli, "print_to_file", lambda outpath, text: calls.append((outpath, text)))
    return calls


@pytest.fixture
def calls(monkeypatch):
    """Every outside call of the command, recorded in order, with fakes for the PDK and pipeline."""
    log = []

    environment = recording_environment(log)

    class Pdk:
        def activate(self, *args):
            log.append(("activate", *args))

    real_validate_args = cli.validate_args

    def validate_args(*args, **kwargs):
        log.append(("validate_args", args, kwargs))
        return real_validate_args(*args, **kwargs)

    def amend(*args, **kwargs):
        log.append(("amend", args, kwargs))
        return {"amended": dict(args[1])}

    def get_netlist_schema(*args, **kwargs):
        log.append(("schema", args, kwargs))
        return {"title": "µ"}

    def replacing_file(*args, **kwargs):
        log.append(("replacing_file", args, kwargs))
        return velmora.shared.replacing_file(*args, **kwargs)

    monkeypatch.setattr(cli, "cli_environment", environment)
    monkeypatch.setattr(cli, "validate_args", validate_args)
    monkeypatch.setattr(cli, "import_pdk", lambda *a, **k: log.append(("import_pdk", a, k)) or Pdk())
    monkeypatch.setattr(cli, "register_cells", lambda *a, **k: log.append(("register_cells", a, k)))
    monkeypatch.setattr(cli, "_amend_netlist", amend)
    monkeypatch.setattr(cli, "get_netlist_schema", get_netlist_schema)
    monkeypatch.setattr(cli, "replacing_file", replacing_file)
    monkeypatch.setattr(cli, "print_to_file", lambda *a, **k: log.append(("print", a, k)))
    return log


def body_of(text):
    assert text.startswith(NO_SCHEMA) or text.startswith(SCHEMA)
    return yaml.safe_load(text.split("\n", 1)[1])


class TestValidateArgs:
    def test_normalises(self, project):
        picsdir, outpath, schemapath, pdk, cellname = cli.validate_args(
            "demo/butt_joint.pic.yml", "out/amended.yml", "s/schema.json", "  Generic "
        )
        assert picsdir == str(project)
        assert outpath == str(project.parent / "out" / "amended.yml")
        assert schemapath == str(project.parent / "s" / "schema.json")
        assert (pdk, cellname) == ("generic", "butt_joint")
        assert (project.parent / "out").is_dir() and (project.parent / "s").is_dir()

    @pytest.mark.parametrize(
        "outpath, expected",
        [("stdout", "stdout"), ("stderr", "stderr"), ("STDOUT", "{cwd}/STDOUT"), ("", "{cwd}")],
    )
    def test_outpath(self, project, outpath, expected):
        result = cli.validate_args("demo/butt_joint.pic.yml", outpath, "", "generic")
        assert result[1] == expected.format(cwd=os.getcwd())
        assert result[2] == ""

    def test_file_named_only_the_suffix_gives_the_empty_cell_name(self, project):
        (project / ".pic.yml").write_text("instances: {}\n")
        assert cli.validate_args("demo/.pic.yml", "stdout", None, "x")[4] == ""

    @pytest.mark.parametrize(
        "name, message",
        [
            ("missing.pic.yml", "Path 'missing.pic.yml' does not exist."),
            ("cell.PIC.YML", "Path is 'cell.PIC.YML' not a .pic.yml file."),
            ("folder.pic.yml", "Path is 'folder.pic.yml' not a .pic.yml file."),
        ],
    )
    def test_refused_paths(self, tmp_path, monkeypatch, name, message):
        monkeypatch.chdir(tmp_path)
        (tmp_path / "cell.PIC.YML").write_text("instances: {}\n")
        (tmp_path / "folder.pic.yml").mkdir()
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            cli.validate_args(name, "stdout", "", "generic")


class TestCommand:
    def test_prints_sorted_yaml_behind_the_placeholder_line(self, project, printed):
        cli.amend_netlist("demo/butt_joint.pic.yml", pdk=" Generic ")
        ((outpath, text),) = printed
        assert outpath == "stdout" and text.startswith(NO_SCHEMA)
        netlist = body_of(text)
        assert list(netlist) == sorted(netlist)
        assert netlist["pdk"] == "generic"
        schematic = netlist["info"]["schematic"]
        assert schematic["implicit_connections"] in ({"first,o2": "second,o1"}, {"second,o1": "first,o2"})
        assert set(schematic["placements"]) == {"first", "second"}
        assert set(schematic["port_placements"]) == {"o1", "o2"}

    def test_schema_file_is_named_in_the_first_line(self, project, printed):
        cli.amend_netlist("demo/ring_filter.pic.yml", "stdout", "generic", False, "s/schema.json")
        schema_path = project.parent / "s" / "schema.json"
        ((_, text),) = printed
        assert text.startswith(f"{SCHEMA}{schema_path}\n")
        schema = json.loads(schema_path.read_text())
        assert isinstance(schema, dict)
        assert isinstance(body_of(text)["info"]["schematic"]["hierarchical"], list)

    @pytest.mark.parametrize(
        "stdin, schemapath", [(False, ""), (False, "s/schema.json"), (True, "")]
    )
    def test_calls_in_order_and_prints_after_the_context(
        self, project, calls, monkeypatch, stdin, schemapath
    ):
        piped = "instances:\n  a: {component: straight}\n"

        def recording_open(*args, **kwargs):
            calls.append(("open", args, kwargs))
            return io.StringIO(piped) if args == (0,) else open(*args, **kwargs)

        monkeypatch.setattr(cli, "open", recording_open, raising=False)
        path = "demo/butt_joint.pic.yml"
        assert cli.amend_netlist(path, "stderr", " MyPDK ", stdin, schemapath) is None
        source = project / "butt_joint.pic.yml"
        netlist = yaml.safe_load(piped if stdin else source.read_text())
        amended = {"amended": netlist, "pdk": "mypdk"}
        schema_file = project.parent / "s" / "schema.json"
        schema_calls = [
            ("schema", (amended,), {}),
            ("replacing_file", (str(schema_file),), {}),
        ]
        first_line = f"{SCHEMA}{schema_file}\n" if schemapath else NO_SCHEMA
        assert calls == [
            "enter",
            ("validate_args", (path, "stderr", schemapath, " MyPDK "), {}),
            ("import_pdk", ("mypdk",), {}),
            ("activate",),
            ("register_cells", (str(project),), {}),
            ("open", (0,) if stdin else (str(source),), {}),
            ("amend", ("butt_joint", netlist), {}),
            *(schema_calls if schemapath else []),
            "exit",
            ("print", ("stderr", first_line + yaml.safe_dump(amended)), {}),
        ]
        if schemapath:
            assert schema_file.read_text() == '{"title": "\\u00b5"}'
        else:
            assert not schema_file.parent.exists()

    def test_yaml_text_is_not_required_to_be_text(self, project, calls, monkeypatch):
        # The YAML text meets the comment line only after the schema file has been written.
        monkeypatch.setattr(cli.yaml, "safe_dump", lambda netlist: b"bytes")
        message = 'can only concatenate str (not "bytes") to str'
        with pytest.raises(TypeError, match=re.escape(message)):
            cli.amend_netlist("demo/butt_joint.pic.yml", schemapath="schema.json")
        assert (project.parent / "schema.json").read_text() == '{"title": "\\u00b5"}'
        assert calls[-1] == ("exit with", "TypeError")

    def test_outpath_file(self, project):
        cli.amend_netlist("demo/butt_joint.pic.yml", outpath="out/amended.yml")
        assert body_of((project.parent / "out" / "amended.yml").read_text())["pdk"] == "generic"

    @pytest.mark.parametrize(
        "content, error, message",
        [
            ("", ValueError, "Could not parse netlist yaml."),
            ("- a\n- b\n", ValueError, "Could not parse netlist yaml."),
            ("instances: [\n", yaml.YAMLError, None),
        ],
    )
    def test_bad_netlists(self, project, printed, content, error, message):
        (project / "bad.pic.yml").write_text(content)
        with pytest.raises(error) as raised:
            cli.amend_netlist("demo/bad.pic.yml")
        if message is not None:
            assert str(raised.value) == message
        assert printed == []

    @pytest.mark.parametrize("position", [1, 2])
    def test_rebound_paths_must_stay_text(self, project, printed, monkeypatch, position):
        validated = [str(project), "stdout", "", "generic", "butt_joint"]
        validated[position] = 3
        monkeypatch.setattr(cli, "validate_args", lambda *args: tuple(validated))
        with pytest.raises(TypeError, match="^Expected unicode, got int$"):
            cli.amend_netlist("demo/butt_joint.pic.yml")
        assert printed == []

    @pytest.mark.parametrize("argument", ["path", "outpath", "pdk", "schemapath"])
    def test_exact_text_arguments(self, project, printed, argument):
        arguments = {"path": "demo/butt_joint.pic.yml", argument: None}
        with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
            cli.amend_netlist(**arguments)

    def test_signature_has_a_stdin_flag(self):
        import inspect

        parameters = inspect.signature(cli.amend_netlist).parameters
        assert list(parameters) == ["path", "outpath", "pdk", "stdin", "schemapath"]
        assert parameters["stdin"].annotation == "bool" and parameters["stdin"].default is False
        assert parameters["pdk"].default == velmora.shared.QUENDO_PDK
        assert cli.amend_netlist.__doc__ is None
        assert [i.callback for i in app.registered_commands].count(cli.amend_netlist) == 1
        assert typer.main.get_command(app).commands["amend-netlist"].help is None


class TestAmendByRequest:
    def test_body_wins_over_the_file(self, project):
        body = "instances:\n  only:\n    component: straight\n"
        text = cli._amend_netlist_post("demo/butt_joint.pic.yml", body, "out/x.yml", "", "generic")
        assert text.startswith(NO_SCHEMA)
        assert list(body_of(text)["instances"]) == ["only"]
        assert (project.parent / "out").is_dir() and not (project.parent / "out" / "x.yml").exists()

    def test_empty_body_reads_the_file(self, project):
        text = cli._amend_netlist_post("demo/butt_joint.pic.yml", "", "stdout", "", "generic")
        assert list(body_of(text)["instances"]) == ["first", "second"]

    @pytest.mark.parametrize("body", ["", "instances: {a: {component: straight}}\n"])
    def test_calls_in_order_without_a_context(self, project, calls, monkeypatch, body):
        def recording_open(*args, **kwargs):
            calls.append(("open", args, kwargs))
            return open(*args, **kwargs)

        monkeypatch.setattr(cli, "open", recording_open, raising=False)
        path = "demo/butt_joint.pic.yml"
        text = cli._amend_netlist_post(path, body, "out/x.yml", "schema.json", " MyPDK ")
        source = project / "butt_joint.pic.yml"
        netlist = yaml.safe_load(body or source.read_text())
        amended = {"amended": netlist, "pdk": "mypdk"}
        schema_file = project.parent / "schema.json"
        assert calls == [
            ("validate_args", (path, "out/x.yml", "schema.json", " MyPDK "), {}),
            ("import_pdk", ("mypdk",), {}),
            ("activate",),
            ("register_cells", (str(project),), {}),
            *([] if body else [("open", (str(source),), {})]),
            ("amend", ("butt_joint", netlist), {}),
            ("schema", (amended,), {}),
            ("replacing_file", (str(schema_file),), {}),
        ]
        assert text == f"{SCHEMA}{schema_file}\n" + yaml.safe_dump(amended)
        assert not (project.parent / "out" / "x.yml").exists()

    def test_white_space_body_is_no_netlist(self, project):
        with pytest.raises(ValueError, match="^Could not parse netlist yaml.$"):
            cli._amend_netlist_post("demo/butt_joint.pic.yml", "  \n", "stdout", "", "generic")

    def test_every_argument_is_exact_text(self):
        with pytest.raises(TypeError, match="^Argument 'body' has incorrect type"):
            cli._amend_netlist_post("x.pic.yml", None, "stdout", "", "generic")
        with pytest.raises(TypeError, match=re.escape("takes exactly 5 positional arguments (4 given)")):
            cli._amend_netlist_post("x.pic.yml", "", "stdout", "")


class TestConsoleScript:
    def test_prints_the_amended_netlist(self, project):
        result = run_velmora("amend-netlist", "demo/butt_joint.pic.yml", cwd=project.parent)
        assert result.returncode == 0, result.stderr
        assert body_of(result.stdout)["pdk"] == "generic"

    def test_stdin_and_schema_and_outpath(self, project):
        netlist = "instances:\n  a:\n    component: straight\n"
        result = run_velmora(
            "amend-netlist", "demo/butt_joint.pic.yml", "--stdin", "--schemapath", "schema.json",
            "--outpath", "amended.yml", cwd=project.parent, stdin=netlist,
        )
        assert result.returncode == 0, result.stderr
        text = (project.parent / "amended.yml").read_text()
        assert text.startswith(f"{SCHEMA}{project.parent / 'schema.json'}\n")
        assert list(body_of(text)["instances"]) == ["a"]
        json.loads((project.parent / "schema.json").read_text())

    @pytest.mark.parametrize(
        "folder, named",
        [("schemas\udcfc", "schemas%FC"), ("schemas é", "schemas é")],
        ids=["byte that is not UTF-8", "space and é"],
    )
    def test_schema_path_in_the_comment_line_of_a_netlist_that_every_command_reads(
        self, project, folder, named
    ):
        cwd = project.parent
        result = run_velmora(
            "amend-netlist", "demo/ring_filter.pic.yml", "--outpath", "demo/ring_filter.pic.yml",
            "--schemapath", f"{folder}/a.json", cwd=cwd,
        )
        assert result.returncode == 0, result.stderr
        text = (project / "ring_filter.pic.yml").read_bytes().decode("utf-8")
        assert text.startswith(f"{SCHEMA}{cwd}/{named}/a.json\n")
        json.loads((cwd / folder / "a.json").read_text())
        for command in (
            ["make-pics", "demo", "--on-error", "stop"],
            ["amend-netlist", "demo/ring_filter.pic.yml"],
            ["make-schema", "demo/ring_filter.pic.yml", "--outpath", "schema.json"],
        ):
            result = run_velmora(*command, cwd=cwd)
            assert result.returncode == 0, (command, result.stderr)

    @pytest.mark.parametrize(
        "path, message",
        [
            ("nowhere.pic.yml", "Path 'nowhere.pic.yml' does not exist."),
            ("demo/cells.py", "Path is 'demo/cells.py' not a .pic.yml file."),
        ],
    )
    def test_bad_input_is_a_short_report(self, project, path, message):
        result = run_velmora("amend-netlist", path, cwd=project.parent)
        assert result.returncode != 0
        assert message in result.stderr
        assert "Traceback" not in result.stderr


def test_module_binds_its_imports_then_its_functions():
    assert [name for name in vars(cli) if not name.startswith("__")] == [
        "json", "os", "yaml", "_amend_netlist", "get_netlist_schema", "QUENDO_PDK",
        "cli_environment", "import_pdk", "print_to_file", "register_cells", "replacing_file", "app",
        "amend_netlist", "validate_args", "_amend_netlist_post",
    ]
    assert cli._amend_netlist is velmora.netlist.amend_netlist
    assert cli.validate_args.__annotations__ == {"return": "tuple[str, str, str, str, str]"}
    assert cli._amend_netlist_post.__annotations__ == {
        **dict.fromkeys(["path", "body", "outpath", "schemapath", "pdk"], "str"),
        "return": "str",
    }
    assert cli.validate_args.__doc__ is None and cli._amend_netlist_post.__doc__ is None
