"""The command make-pics: arguments, collecting a project's cells, building them, exit statuses."""

import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys
import warnings

import pytest
import typer

import lithomill as lm
import velmora.shared
from velmora.cli import make_pics as cli
from velmora.cli.app import app

from build_fakes import STRAIGHT_YAML, FakeLm, FakePdk, cell, write_module
from conftest import run_velmora

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo"
DOC = (
    "Build GDS from pics directory.\n\n    Args:\n        path: path to pics directory.\n"
    "        pdk: process design kit.\n        on_error: what to do on error.\n    "
)


@pytest.fixture
def active_pdk_restored():
    previous = lm.get_active_pdk()
    yield
    previous.activate()


@pytest.fixture
def demo(tmp_path, monkeypatch, active_pdk_restored):
    """A copy of the demo project, with the current folder at its parent."""
    folder = tmp_path / "demo"
    shutil.copytree(DEMO, folder, ignore=shutil.ignore_patterns("__pycache__"))
    monkeypatch.chdir(tmp_path)
    return folder


@pytest.fixture
def empty_project(tmp_path, monkeypatch, active_pdk_restored):
    folder = tmp_path / "proj"
    folder.mkdir()
    monkeypatch.chdir(tmp_path)
    return folder


def make_pics(*args, **kwargs):
    """The command's exit status."""
    with pytest.raises(typer.Exit) as ended:
        cli.make_pics(*args, **kwargs)
    return ended.value.exit_code


def console_lines(capsys):
    return capsys.readouterr().out.splitlines()


class TestInterface:
    def test_registered_command_with_its_help_text(self):
        assert cli.make_pics.__doc__ == DOC
        assert any(command.callback is cli.make_pics for command in app.registered_commands)
        parameters = inspect.signature(cli.make_pics).parameters
        assert [(p.name, p.annotation, p.default) for p in parameters.values()] == [
            ("path", "str", inspect.Parameter.empty),
            ("pdk", "str", velmora.shared.QUENDO_PDK),
            ("on_error", "str", "continue"),
        ]

    def test_module_functions(self):
        for function in (cli._validate_make_pics_args, cli.get_yaml_cells, cli.get_python_cells):
            assert function.__module__ == "velmora.cli.make_pics" and function.__doc__ is None
        assert list(inspect.signature(cli.get_yaml_cells).parameters) == ["folder", "paths"]
        assert cli.get_yaml_cells.__defaults__ == (None,)
        assert cli._validate_make_pics_args.__annotations__ == {
            "path": "str",
            "pdk": "str",
            "on_error": "str",
        }

    @pytest.mark.parametrize(
        "arguments, name",
        [
            ((None, "generic", "stop"), "path"),
            (("x", b"generic", "stop"), "pdk"),
            ((type("Text", (str,), {})("x"), "generic", 1), "path"),
            (("x", "generic", None), "on_error"),
        ],
    )
    @pytest.mark.parametrize("function", ["make_pics", "_validate_make_pics_args"])
    def test_arguments_must_be_exact_text(self, function, arguments, name):
        with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type \\(expected str, got "):
            getattr(cli, function)(*arguments)


class TestValidateArgs:
    @pytest.mark.parametrize(
        "path, pdk, on_error, expected",
        [
            ("demo", " GeNeric ", " Stop ", ("{demo}", "generic", "stop")),
            ("demo/butt_joint.pic.yml", "x", "CONTINUE\n", ("{demo}", "x", "continue")),
            ("{demo}/cells.py", "", "stop", ("{demo}", "", "stop")),
            (".", "generic", "continue", ("{cwd}", "generic", "continue")),
        ],
    )
    def test_normalises(self, demo, path, pdk, on_error, expected):
        paths = {"demo": str(demo), "cwd": os.getcwd()}
        result = cli._validate_make_pics_args(path.format(**paths), pdk, on_error)
        assert result == (expected[0].format(**paths), *expected[1:])

    @pytest.mark.parametrize(
        "path, on_error, message",
        [
            ("demo", "error", "on_error should be 'continue' or 'stop'. Got: error."),
            ("missing", " Halt ", "on_error should be 'continue' or 'stop'. Got: halt."),
            ("missing", "stop", "Path does not exist."),
        ],
    )
    def test_refused(self, demo, path, on_error, message):
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            cli._validate_make_pics_args(path, "generic", on_error)

    def test_refused_before_anything_is_created(self, demo):
        with pytest.raises(ValueError):
            cli.make_pics("demo", on_error="error")
        assert not (demo.parent / "build").exists()


class TestCollectingCells:
    def test_yaml_cells_by_source_file(self, demo):
        table = cli.get_yaml_cells(str(demo))
        assert list(table) == velmora.shared.get_yaml_paths(str(demo))
        for path, cells in table.items():
            (factory,) = cells
            assert factory.__name__ == pathlib.Path(path).name[: -len(".pic.yml")]
        (only,) = cli.get_yaml_cells(str(demo), paths=["ring_filter.pic.yml"]).values()
        assert only[0].__name__ == "ring_filter"

    def test_python_cells_by_derived_module_path(self, demo):
        write_module(demo, "sub/rings.py", "import lithomill as lm\n\n@lm.cell\ndef ring_b():\n    pass\n\n@lm.cell\ndef ring_a():\n    pass\n")
        table = cli.get_python_cells("demo")
        assert {path: [c.__name__ for c in cells] for path, cells in table.items()} == {
            str(demo / "cells.py"): ["delay_arm", "grating_stub"],
            str(demo / "sub" / "rings.py"): ["ring_b", "ring_a"],
        }

    def test_cell_of_the_project_package_itself_belongs_to_its_init_file(self, monkeypatch):
        def top(): ...

        def nested(): ...

        top.__module__, nested.__module__ = "proj", "proj.a.b"
        monkeypatch.setattr(cli, "import_python_modules", lambda folder: ["modules of " + folder])
        fake_lm = FakeLm(FakePdk())
        fake_lm.get_cells = lambda modules: {"top": top, "nested": nested}
        monkeypatch.setattr(cli, "lm", fake_lm)
        assert cli.get_python_cells("/w/proj") == {
            "/w/proj/__init__.py": [top],
            "/w/proj/a/b.py": [nested],
        }


class TestBuildingTheDemo:
    def test_every_cell_is_built_with_its_tag(self, demo, capsys):
        assert make_pics("demo/butt_joint.pic.yml", " Generic ") == 0
        gds = demo.parent / "build" / "gds"
        expected = [
            ("picyml", "butt_joint"),
            ("picyml", "heated_arm"),
            ("picyml", "ring_filter"),
            ("picyml", "splitter_chain"),
            ("python", "delay_arm"),
            ("python", "grating_stub"),
        ]
        assert console_lines(capsys) == [
            f"[{tag}] {name}... SUCCESS. -> {gds / (name + '.gds')}" for tag, name in expected
        ]
        for _, name in expected:
            assert (gds / f"{name}.gds").stat().st_size > 0
            log = (demo.parent / "build" / "log" / f"{name}.log").read_text()
            assert log.endswith(f"SUCCESS: Succesfully built '{name}.gds'.\n")
        assert lm.get_active_pdk().name == "generic"
        assert "delay_arm" in lm.get_active_pdk().cells

    def test_project_without_cells(self, empty_project, capsys):
        assert make_pics("proj") == 0
        assert capsys.readouterr() == ("", "")
        assert sorted(os.listdir(empty_project.parent / "build")) == ["gds", "log"]

    def test_sources_in_sub_folders_mirror_into_the_trees(self, empty_project, capsys):
        write_module(empty_project, "a/b/deep.pic.yml", STRAIGHT_YAML)
        write_module(empty_project, "sub/rings.py", "import lithomill as lm\nfrom lithomill.generic import ring\n\n@lm.cell\ndef my_ring():\n    return ring()\n")
        assert make_pics("proj") == 0
        build = empty_project.parent / "build"
        assert (build / "gds" / "a" / "b" / "deep.gds").is_file()
        assert (build / "log" / "a" / "b" / "deep.log").is_file()
        assert (build / "gds" / "sub" / "my_ring.gds").is_file()
        assert (build / "log" / "sub" / "my_ring.log").is_file()

    def test_python_cell_replaces_a_yaml_cell_of_its_name_in_its_place(self, empty_project, capsys):
        for name in ("a_first", "shared_name", "z_last"):
            write_module(empty_project, f"{name}.pic.yml", STRAIGHT_YAML)
        write_module(empty_project, "sub/cells.py", "import lithomill as lm\nfrom lithomill.generic import straight\n\n@lm.cell\ndef shared_name():\n    return straight(length=7.0)\n")
        assert make_pics("proj") == 0
        gds = empty_project.parent / "build" / "gds"
        assert console_lines(capsys) == [
            f"[picyml] a_first... SUCCESS. -> {gds / 'a_first.gds'}",
            f"[python] shared_name... SUCCESS. -> {gds / 'sub' / 'shared_name.gds'}",
            f"[picyml] z_last... SUCCESS. -> {gds / 'z_last.gds'}",
        ]
        assert not (gds / "shared_name.gds").exists()

    def test_warnings_are_silenced_while_collecting_but_not_while_building(
        self, empty_project, capsys
    ):
        # The test run turns every warning into an error: one at import would end the command.
        write_module(empty_project, "cells.py", """
            import warnings
            import lithomill as lm
            from lithomill.generic import straight

            warnings.warn("deprecated at import", DeprecationWarning)

            @lm.cell
            def warns():
                warnings.warn("warned while building")
                return straight()
        """)
        filters = list(warnings.filters)
        assert make_pics("proj") == 0
        assert warnings.filters == filters
        assert console_lines(capsys) == ["[python] warns... FAILED."]
        log = (empty_project.parent / "build" / "log" / "warns.log").read_text()
        assert log.endswith("UserWarning: warned while building\n")


class TestOutcomes:
    """The build loop over fake tables and a fake layout library."""

    @pytest.fixture
    def fakes(self, empty_project, monkeypatch):
        pdk = FakePdk()
        fake_lm = FakeLm(pdk)
        calls = pdk.calls
        tables = {"yaml": {}, "python": {}}
        monkeypatch.setattr(cli, "lm", fake_lm)
        monkeypatch.setattr(cli, "import_pdk", lambda name: calls.append(("import_pdk", name)) or pdk)
        for kind in tables:
            monkeypatch.setattr(
                cli,
                f"get_{kind}_cells",
                lambda folder, kind=kind: calls.append((kind, folder)) or tables[kind],
            )

        def add(kind, source, *cells):
            tables[kind].setdefault(str(empty_project / source), []).extend(cells)

        return add, fake_lm, calls, empty_project

    def test_call_order_and_one_registration(self, fakes):
        add, fake_lm, calls, project = fakes
        add("yaml", "b.pic.yml", cell("b"))
        add("python", "m.py", cell("m1"), cell("m2"))
        add("yaml", "a.pic.yml", cell("a"))
        assert make_pics("proj", "  FAKE ") == 0
        assert calls == [
            ("import_pdk", "fake"),
            ("activate",),
            ("yaml", str(project)),
            ("python", str(project)),
            ("register_cells", ["b", "a", "m1", "m2"]),
        ]
        assert fake_lm.built == ["b", "a", "m1", "m2"]

    def test_failures_with_continue(self, fakes, capsys):
        add, fake_lm, _, project = fakes
        add("python", "m.py", cell("ok1"), cell("bad1", error=ValueError("x")))
        add("python", "n.py", cell("bad2", error=RuntimeError("y")), cell("ok2"))
        assert make_pics("proj") == 0
        gds = project.parent / "build" / "gds"
        assert console_lines(capsys) == [
            f"[python] ok1... SUCCESS. -> {gds / 'ok1.gds'}",
            "[python] bad1... FAILED.",
            "[python] bad2... FAILED.",
            f"[python] ok2... SUCCESS. -> {gds / 'ok2.gds'}",
        ]

    def test_stop_at_the_first_failure(self, fakes, capsys):
        add, fake_lm, _, project = fakes
        add("yaml", "a.pic.yml", cell("a"))
        add("yaml", "b.pic.yml", cell("b", error=ValueError("b is broken")))
        add("yaml", "c.pic.yml", cell("c"))
        assert make_pics("proj", on_error=" Stop ") == 1
        out, err = capsys.readouterr()
        assert out.splitlines()[-1] == "[picyml] b... FAILED."
        assert err == "b is broken\n"
        assert fake_lm.built == ["a", "b"]
        assert not (project.parent / "build" / "log" / "c.log").exists()

    @pytest.mark.parametrize("on_error", ["continue", "stop"])
    def test_no_component_ends_at_once(self, fakes, capsys, on_error):
        add, fake_lm, _, project = fakes
        add("yaml", "a.pic.yml", cell("a", result=None))
        add("yaml", "b.pic.yml", cell("b"))
        log_b = project.parent / "build" / "log" / "b.log"
        log_b.parent.mkdir(parents=True)
        log_b.write_text("old")
        assert make_pics("proj", on_error=on_error) == 2
        assert capsys.readouterr() == ("[picyml] a... FAILED.\n", "")
        assert fake_lm.built == ["a"]
        assert log_b.read_text() == "old"

    def test_source_outside_the_project_folder_keeps_its_dotted_path(self, fakes, capsys):
        add, _, _, project = fakes
        add("yaml", "../beside/x.pic.yml", cell("x"))
        assert make_pics("proj") == 0
        build = project.parent / "build"
        gds = os.path.join(build, "gds", "..", "beside", "x.gds")
        assert console_lines(capsys) == [f"[picyml] x... SUCCESS. -> {gds}"]
        assert (build / "beside" / "x.gds").read_text() == "x"
        assert (build / "beside" / "x.log").read_text().startswith("building x\n")

    def test_cell_folder_that_cannot_be_made_ends_the_run_before_its_line(self, fakes, capsys):
        add, fake_lm, _, project = fakes
        add("yaml", "a.pic.yml", cell("a"))
        add("python", "sub/m.py", cell("b"), cell("c"))
        build = project.parent / "build"
        (build / "gds").mkdir(parents=True)
        (build / "gds" / "sub").write_text("in the way")
        with pytest.raises(FileExistsError):
            make_pics("proj")
        assert capsys.readouterr().out == f"[picyml] a... SUCCESS. -> {build / 'gds' / 'a.gds'}\n"
        assert fake_lm.built == ["a"]
        assert not (build / "log" / "sub").exists()  # the GDS folder is made first

    def test_set_up_failure_passes_with_warning_filters_restored(self, fakes):
        add, fake_lm, calls, project = fakes
        filters = list(warnings.filters)
        add("yaml", "a.pic.yml", "not a cell")
        with pytest.raises(AttributeError):
            make_pics("proj")
        assert warnings.filters == filters
        assert sorted(os.listdir(project.parent / "build")) == ["gds", "log"]


CELL_SOURCES = {
    "a_good": "@lm.cell\ndef a_good():\n    return straight()\n",
    "b_broken": "@lm.cell\ndef b_broken():\n    raise ValueError('b_broken is broken')\n",
    "c_empty": "@lm.cell\ndef c_empty():\n    return None\n",
    "d_good": "@lm.cell\ndef d_good():\n    return straight(length=2.0)\n",
}


def project_of(folder, names):
    header = "import lithomill as lm\nfrom lithomill.generic import straight\n\n"
    write_module(folder, "cells.py", header + "\n".join(CELL_SOURCES[name] for name in names))


class TestConsoleScript:
    @pytest.mark.parametrize(
        "cells, on_error, status, last_line, err",
        [
            (["a_good", "d_good"], "continue", 0, "[python] d_good... SUCCESS. -> ", ""),
            (["a_good", "b_broken", "d_good"], "continue", 0, "[python] d_good... SUCCESS. -> ", ""),
            (["a_good", "b_broken", "d_good"], "STOP", 1, "[python] b_broken... FAILED.", "b_broken is broken\n"),
            (["a_good", "c_empty", "d_good"], "stop", 2, "[python] c_empty... FAILED.", ""),
        ],
    )
    def test_exit_status(self, tmp_path, cells, on_error, status, last_line, err):
        project_of(tmp_path / "proj", cells)
        result = run_velmora("make-pics", "proj", "--on-error", on_error, cwd=tmp_path)
        assert result.returncode == status, result.stderr
        assert result.stdout.splitlines()[-1].startswith(last_line)
        assert result.stderr == err

    @pytest.mark.parametrize(
        "console",
        [
            # A desktop locale such as en_US.UTF-8: strict UTF-8 standard output. Set through
            # PYTHONIOENCODING, as a machine need not have that locale.
            {"LC_ALL": "C.UTF-8", "PYTHONIOENCODING": "utf-8:strict"},
            {"LC_ALL": "C.UTF-8"},
        ],
        ids=["strict-utf-8", "C.UTF-8"],
    )
    def test_names_that_are_not_utf_8_are_built_and_shown_as_they_are(self, tmp_path, console):
        # A folder and a cell named in Latin-1, as unpacked from an old archive.
        cells = [(b"Entw\xfcrfe", b"arm"), (b"", b"\xffcell")]
        for folder, name in cells:
            source = os.path.join(os.fsencode(tmp_path), b"proj", folder, name + b".pic.yml")
            os.makedirs(os.path.dirname(source), exist_ok=True)
            pathlib.Path(os.fsdecode(source)).write_text(STRAIGHT_YAML)
        settings = ("LANG", "LC_", "PYTHONIOENCODING", "PYTHONUTF8")
        env = {k: v for k, v in os.environ.items() if not k.startswith(settings)} | console
        result = run_velmora("make-pics", "proj", cwd=tmp_path, env=env)
        assert (result.returncode, result.stderr) == (0, "")
        build = os.path.join(os.fsencode(tmp_path), b"build")
        for folder, name in cells:
            gds = os.path.join(build, b"gds", folder, name + b".gds")
            assert os.path.getsize(gds) > 0
            line = f"[picyml] {os.fsdecode(name)}... SUCCESS. -> {os.fsdecode(gds)}"
            assert line in result.stdout.splitlines()
            with open(os.path.join(build, b"log", folder, name + b".log"), "rb") as log:
                assert b"SUCCESS: Succesfully built '%s.gds'." % name in log.read().splitlines()

    def test_bad_error_mode_is_a_short_report(self, tmp_path):
        result = run_velmora("make-pics", ".", "--on-error", "error", cwd=tmp_path)
        assert result.returncode == 1
        assert result.stderr == "Error: on_error should be 'continue' or 'stop'. Got: error.\n"

    def test_help_shows_the_documentation(self, tmp_path):
        result = run_velmora("make-pics", "--help", cwd=tmp_path)
        assert result.returncode == 0
        assert "Build GDS from pics directory." in result.stdout
        assert "--on-error" in result.stdout and "--pdk" in result.stdout


@pytest.mark.parametrize(
    "setting, outcome",
    [
        ("3", "TypeError: Expected unicode, got int"),
        ("None", "TypeError: Argument 'pdk' has incorrect type (expected str, got NoneType)"),
        ("'Generic'", "Exit: 0"),
    ],
)
def test_default_pdk_is_taken_when_the_module_loads(tmp_path, setting, outcome):
    code = (
        f"import velmora.shared as s; s.QUENDO_PDK = {setting}\n"
        "try:\n"
        "    import velmora.cli.make_pics as m\n"
        "    s.QUENDO_PDK = 'changed later'\n"
        "    m.make_pics('.')\n"
        "except BaseException as e:\n"
        "    print(f'{type(e).__name__}: {e}' if not hasattr(e, 'exit_code') else f'Exit: {e.exit_code}')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert result.stdout.strip() == outcome, result.stderr
