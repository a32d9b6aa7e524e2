"""The command make-pdk: arguments, the build folder, every registry cell built, exit statuses."""

import inspect
import os
import re
import subprocess
import sys
import textwrap
import warnings

import pytest
import typer

import lithomill as lm
import lithomill.component
import velmora.shared
from velmora.cli import make_pdk as cli
from velmora.cli.app import app

import conftest
from build_fakes import FakeLm, FakePdk, cell

DOC = (
    "Build GDS from pics directory.\n\n    Args:\n        path: path to build directory.\n"
    "        pdk: process design kit.\n        on_error: what to do on error.\n    "
)
GENERIC_CELLS = list(lm.get_generic_pdk().cells)


@pytest.fixture
def out(tmp_path, monkeypatch):
    """An existing build folder; the current folder is its parent, the active PDK comes back."""
    previous = lm.get_active_pdk()
    folder = tmp_path / "out"
    folder.mkdir()
    monkeypatch.chdir(tmp_path)
    yield folder
    previous.activate()


@pytest.fixture
def fake(out, monkeypatch):
    """Fake cells for make-pdk: fake(*cells) gives the PDK that import_pdk then returns."""
    state = {}

    def use(*cells):
        pdk = FakePdk(cells)
        state["lm"] = FakeLm(pdk)
        state["imported"] = []
        monkeypatch.setattr(cli, "lm", state["lm"])
        monkeypatch.setattr(cli, "import_pdk", lambda name: state["imported"].append(name) or pdk)
        state["lm"].imported = state["imported"]
        return state["lm"]

    return use


def make_pdk(*args, **kwargs):
    """The command's exit status."""
    with pytest.raises(typer.Exit) as ended:
        cli.make_pdk(*args, **kwargs)
    return ended.value.exit_code


class TestInterface:
    def test_registered_command_with_its_help_text(self):
        assert cli.make_pdk.__doc__ == DOC
        assert any(command.callback is cli.make_pdk for command in app.registered_commands)
        parameters = inspect.signature(cli.make_pdk).parameters
        assert [(p.name, p.annotation, p.default) for p in parameters.values()] == [
            ("path", inspect.Parameter.empty, inspect.Parameter.empty),
            ("pdk", "str", velmora.shared.QUENDO_PDK),
            ("on_error", "str", "continue"),
        ]
        assert cli._validate_make_pdk_args.__doc__ is None
        assert cli._validate_make_pdk_args.__defaults__ is None

    def test_warnings_object_of_the_layout_library(self):
        assert cli.warnings is lithomill.component.warnings

    @pytest.mark.parametrize(
        "arguments, name",
        [(("out", None, "stop"), "pdk"), (("out", "generic", b"stop"), "on_error")],
    )
    def test_text_arguments_must_be_exact_text(self, out, arguments, name):
        with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
            cli.make_pdk(*arguments)
        assert os.listdir(out) == []

    def test_path_is_checked_by_the_validator(self, out):
        with pytest.raises(TypeError, match="^Argument 'path' has incorrect type \\(expected str, got PosixPath\\)$"):
            cli.make_pdk(out)
        assert os.listdir(out) == []


class TestValidateArgs:
    @pytest.mark.parametrize(
        "path, pdk, on_error, expected",
        [
            ("out", " GeNeric ", " STOP ", ("{out}", "generic", "stop")),
            ("{out}", "x", "\tcontinue", ("{out}", "x", "continue")),
            (".", "", "Continue", ("{cwd}", "", "continue")),
        ],
    )
    def test_normalises(self, out, path, pdk, on_error, expected):
        paths = {"out": str(out), "cwd": os.getcwd()}
        result = cli._validate_make_pdk_args(path.format(**paths), pdk, on_error)
        assert result == (expected[0].format(**paths), *expected[1:])

    @pytest.mark.parametrize(
        "path, on_error, message",
        [
            ("out", "error", "on_error should be 'continue' or 'stop'. Got: error."),
            ("missing", "HALT ", "on_error should be 'continue' or 'stop'. Got: halt."),
            ("missing", "stop", "Given build path is not a directory"),
            ("a_file", "stop", "Given build path is not a directory"),
        ],
    )
    def test_refused(self, out, fake, path, on_error, message):
        (out.parent / "a_file").write_text("")
        lm_used = fake(cell("c"))
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            cli.make_pdk(path, on_error=on_error)
        assert sorted(os.listdir(out.parent)) == ["a_file", "out"] and os.listdir(out) == []
        assert lm_used.imported == [] and lm_used.built == []


class TestBuilds:
    def test_every_generic_cell_in_registry_order(self, out, capsys):
        assert make_pdk("out", " Generic ") == 0
        gds = out / "gds" / "pdk"
        assert capsys.readouterr().out.splitlines() == [
            f"[ pdk  ] {name}... SUCCESS. -> {gds / (name + '.gds')}" for name in GENERIC_CELLS
        ]
        assert sorted(os.listdir(gds)) == sorted(f"{name}.gds" for name in GENERIC_CELLS)
        assert sorted(os.listdir(out / "log" / "pdk")) == sorted(f"{n}.log" for n in GENERIC_CELLS)
        assert lm.get_active_pdk().name == "generic"

    def test_second_run_into_the_same_folder_rewrites_the_logs(self, out, capsys):
        assert make_pdk(str(out)) == 0
        log = out / "log" / "pdk" / "straight.log"
        log.write_text("stale\n")
        assert make_pdk(str(out)) == 0
        assert log.read_text() == "SUCCESS: Succesfully built 'straight.gds'.\n"

    def test_empty_registry(self, out, fake, capsys):
        fake()
        assert make_pdk("out", "Some PDK ") == 0
        assert capsys.readouterr() == ("", "")
        assert os.listdir(out / "gds") == ["pdk"] and os.listdir(out / "log") == ["pdk"]

    def test_pdk_name_is_normalised_and_folders_come_first(self, out, monkeypatch):
        def failing_import(name):
            assert (out / "gds" / "pdk").is_dir() and (out / "log" / "pdk").is_dir()
            raise ModuleNotFoundError(f"no PDK {name!r}")

        monkeypatch.setattr(cli, "import_pdk", failing_import)
        filters = list(warnings.filters)
        with pytest.raises(ModuleNotFoundError, match="^no PDK 'my pdk'$"):
            cli.make_pdk("out", "  My PDK\n")
        assert warnings.filters == filters

    def test_warnings_are_silenced_while_importing_but_not_while_building(
        self, out, fake, monkeypatch, capsys
    ):
        # The test run turns every warning into an error: one at import would end the command.
        def warns():
            warnings.warn("warned while building", stacklevel=1)

        warns.__name__ = "warns"
        lm_used = fake(warns)
        monkeypatch.setattr(cli, "import_pdk", lambda name: warnings.warn("old PDK", stacklevel=1) or lm_used.pdk)
        filters = list(warnings.filters)
        assert make_pdk("out") == 0
        assert warnings.filters == filters
        assert capsys.readouterr().out == "[ pdk  ] warns... FAILED.\n"
        log = (out / "log" / "pdk" / "warns.log").read_text()
        assert log.endswith("UserWarning: warned while building\n")

    def test_second_cell_fails_and_the_run_goes_on(self, out, fake, capsys):
        lm_used = fake(cell("one"), cell("two", error=ValueError("two broke")), cell("three"))
        assert make_pdk("out") == 0
        gds = out / "gds" / "pdk"
        assert capsys.readouterr() == (
            f"[ pdk  ] one... SUCCESS. -> {gds / 'one.gds'}\n"
            "[ pdk  ] two... FAILED.\n"
            f"[ pdk  ] three... SUCCESS. -> {gds / 'three.gds'}\n",
            "",
        )
        assert lm_used.built == ["one", "two", "three"]

    def test_stop_at_the_second_cell(self, out, fake, capsys):
        lm_used = fake(cell("one"), cell("two", error=ValueError("two broke")), cell("three"))
        (out / "log" / "pdk").mkdir(parents=True)
        (out / "log" / "pdk" / "three.log").write_text("untouched")
        assert make_pdk("out", on_error=" Stop ") == 1
        out_text, err_text = capsys.readouterr()
        assert out_text.splitlines()[1:] == ["[ pdk  ] two... FAILED."]
        assert err_text == "two broke\n"
        assert lm_used.built == ["one", "two"]
        assert (out / "log" / "pdk" / "three.log").read_text() == "untouched"

    def test_no_component_ends_with_status_2(self, out, fake, capsys):
        lm_used = fake(cell("one", result=None), cell("two"))
        assert make_pdk("out") == 2
        assert capsys.readouterr().out == "[ pdk  ] one... FAILED.\n"
        assert lm_used.built == ["one"]
        assert os.listdir(out / "gds" / "pdk") == []

    @pytest.mark.parametrize(
        "first, error, console, log",
        [
            (
                cell("one", write_error=OSError("disk full")),
                OSError,
                "[ pdk  ] one... SUCCESS. -> {gds}\n",
                "building one\nstderr of one\nSUCCESS: Succesfully built 'one.gds'.\n"
                "writing one\nstderr while writing one\nERROR: disk full\n",
            ),
            (
                cell("one", error=KeyboardInterrupt()),
                KeyboardInterrupt,
                # The interrupt ends the console line, so that what follows starts on a line of its own.
                "[ pdk  ] one... \n",
                "building one\nstderr of one\n",
            ),
        ],
    )
    def test_unguarded_failure_leaves_without_a_status(self, out, fake, capsys, first, error, console, log):
        lm_used = fake(first, cell("two"))
        streams = (sys.stdout, sys.stderr)
        with pytest.raises(error):
            cli.make_pdk("out")
        assert (sys.stdout, sys.stderr) == streams
        assert capsys.readouterr() == (console.format(gds=out / "gds" / "pdk" / "one.gds"), "")
        assert (out / "log" / "pdk" / "one.log").read_text() == log
        assert lm_used.built == ["one"] and os.listdir(out / "gds" / "pdk") == []

    def test_interrupt_during_the_success_report_ends_the_line(self, out, fake, capsys, monkeypatch):
        fake(cell("one"))

        def print_until_the_path(*args, **kwargs):
            if args and str(args[0]).endswith(".gds"):
                raise KeyboardInterrupt
            print(*args, **kwargs)

        monkeypatch.setattr(cli, "print", print_until_the_path, raising=False)
        with pytest.raises(KeyboardInterrupt):
            cli.make_pdk("out")
        assert capsys.readouterr() == ("[ pdk  ] one... SUCCESS. -> \n", "")

    def test_cell_name_that_is_not_text(self, out, fake, capsys):
        factory = cell("7")
        lm_used = fake()
        lm_used.pdk.cells = {7: factory}
        assert make_pdk("out") == 0
        assert capsys.readouterr().out == f"[ pdk  ] 7... SUCCESS. -> {out / 'gds' / 'pdk' / '7.gds'}\n"
        assert lm_used.built == [7]
        assert "SUCCESS: Succesfully built '7.gds'." in (out / "log" / "pdk" / "7.log").read_text()


def run_velmora(*args, cwd):
    """The console script with `cwd`, which holds the test's PDK module, on the import path."""
    return conftest.run_velmora(*args, cwd=cwd, env=dict(os.environ, PYTHONPATH=str(cwd)))


BROKEN_PDK = """
    import lithomill as lm
    from lithomill.generic import straight


    def a_good():
        return straight()


    def b_broken():
        raise ValueError("b_broken is broken")


    def c_empty():
        return None


    PDK = lm.Pdk("broken", cells={"a_good": a_good, "b_broken": b_broken, "c_empty": c_empty})
"""


class TestConsoleScript:
    @pytest.mark.parametrize(
        "on_error, status, stdout_lines, stderr",
        [
            ("continue", 2, ["a_good... SUCCESS.", "b_broken... FAILED.", "c_empty... FAILED."], ""),
            ("stop", 1, ["a_good... SUCCESS.", "b_broken... FAILED."], "b_broken is broken\n"),
        ],
    )
    def test_exit_status(self, tmp_path, on_error, status, stdout_lines, stderr):
        (tmp_path / "brokenpdk.py").write_text(textwrap.dedent(BROKEN_PDK))
        (tmp_path / "out").mkdir()
        result = run_velmora("make-pdk", "out", "--pdk", "brokenpdk", "--on-error", on_error, cwd=tmp_path)
        assert result.returncode == status, result.stderr
        lines = result.stdout.splitlines()
        assert len(lines) == len(stdout_lines)
        for line, start in zip(lines, stdout_lines, strict=True):
            assert line.startswith("[ pdk  ] " + start)
        assert result.stderr == stderr

    def test_generic_pdk_builds_with_status_0(self, tmp_path):
        (tmp_path / "out").mkdir()
        result = run_velmora("make-pdk", "out", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert len(result.stdout.splitlines()) == len(GENERIC_CELLS)

    def test_missing_build_folder(self, tmp_path):
        result = run_velmora("make-pdk", "nowhere", cwd=tmp_path)
        assert result.returncode == 1
        assert result.stderr == "Error: Given build path is not a directory\n"
        assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "code, outcome",
    [
        (
            "import velmora.shared as s; s.QUENDO_PDK = 1.5\nimport velmora.cli.make_pdk",
            "TypeError: Expected unicode, got float",
        ),
        (
            "import velmora.shared as s; s.QUENDO_PDK = None\nimport velmora.cli.make_pdk as m\nm.make_pdk('missing')",
            "TypeError: Argument 'pdk' has incorrect type (expected str, got NoneType)",
        ),
        (
            "import lithomill.component as c; del c.warnings\nimport velmora.cli.make_pdk",
            "ImportError: cannot import name 'warnings' from 'lithomill.component'",
        ),
    ],
)
def test_loading(tmp_path, code, outcome):
    wrapped = "try:\n" + textwrap.indent(code, "    ") + "\nexcept Exception as e:\n    print(f'{type(e).__name__}: {e}')\n"
    result = subprocess.run([sys.executable, "-c", wrapped], capture_output=True, text=True, cwd=tmp_path)
    assert result.stdout.strip().startswith(outcome), result.stderr
