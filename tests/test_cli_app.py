"""velmora.cli.app (running commands, exit statuses, loading) and velmora.cli.watch's checks."""

import os
import sys

import pytest
import typer

from velmora.cli.app import load_commands, run
from velmora.cli.watch import validate_args

from conftest import run_velmora


@pytest.fixture
def application():
    app = typer.Typer(pretty_exceptions_enable=False, add_completion=False)

    @app.callback()
    def root():
        """Test application."""

    @app.command()
    def ok(name: str):
        print(f"hello {name}")

    @app.command()
    def fail(empty: bool = False):
        raise KeyError() if empty else ValueError("Path does not exist.")

    @app.command()
    def stop(code: int):
        raise typer.Exit(code)

    return app


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        (["ok", "you"], 0, "hello you\n", ""),
        (["fail"], 1, "", "Error: Path does not exist.\n"),
        (["fail", "--empty"], 1, "", "Error: KeyError\n"),
        (["stop", "0"], 0, "", ""),
        (["stop", "2"], 2, "", ""),
    ],
)
def test_exit_status_and_report(application, capsys, args, status, out, err):
    with pytest.raises(SystemExit) as stopped:
        run(application, args)
    assert stopped.value.code == status
    assert capsys.readouterr() == (out, err)


@pytest.mark.parametrize("args", [["ok"], ["nosuchcommand"], ["stop", "x"]])
def test_usage_errors_keep_status_2(application, capsys, args):
    with pytest.raises(SystemExit) as stopped:
        run(application, args)
    assert stopped.value.code == 2
    assert "Traceback" not in capsys.readouterr().err


def test_keyboard_interrupt_is_not_reported_as_an_error(application, capsys):
    @application.command()
    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(SystemExit) as stopped:
        run(application, ["interrupted"])
    assert stopped.value.code != 0 and "Error:" not in capsys.readouterr().err


def test_load_commands_skips_only_missing_modules(tmp_path, monkeypatch):
    (tmp_path / "velmora_cmd_ok.py").write_text("LOADED = True\n")
    (tmp_path / "velmora_cmd_broken.py").write_text("import velmora_cmd_dependency_missing\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ["velmora_cmd_ok", "velmora_cmd_broken"]:
        monkeypatch.delitem(sys.modules, name, raising=False)
    assert load_commands(["velmora_cmd_absent", "velmora_cmd_ok"]) == ["velmora_cmd_ok"]
    with pytest.raises(ModuleNotFoundError, match="velmora_cmd_dependency_missing"):
        load_commands(["velmora_cmd_ok", "velmora_cmd_broken"])


# Loaded at the interpreter's start (sitecustomize): an import hook that refuses one library and
# its submodules, as an installation without it would.
REFUSING_HOOK = """
import sys

class Refusing:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == {library!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)

sys.meta_path.insert(0, Refusing())
"""


@pytest.mark.parametrize("library", ["lithomill", "vexlay", "rheon", "gdstk"])
def test_without_a_layout_library_one_line_names_it_and_how_to_install_it(tmp_path, library):
    (tmp_path / "sitecustomize.py").write_text(REFUSING_HOOK.format(library=library))
    env = {**os.environ, "PYTHONPATH": str(tmp_path)}
    result = run_velmora("--help", cwd=tmp_path, env=env)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.count("\n") == 1, result.stderr
    assert result.stderr.startswith("Error: ") and f"'{library}'" in result.stderr
    assert "pip install" in result.stderr


class TestWatchArguments:
    def test_folder_file_and_pdk_name(self, tmp_path, monkeypatch):
        (tmp_path / "ring.pic.yml").write_text("")
        monkeypatch.chdir(tmp_path)
        assert validate_args(".", " Generic ") == (str(tmp_path), "generic")
        assert validate_args("ring.pic.yml", "g") == (str(tmp_path), "g")

    def test_missing_path(self, tmp_path):
        missing = os.path.join(str(tmp_path), "nope")
        with pytest.raises(ValueError, match=f"Path {missing} does not exist."):
            validate_args(missing, "generic")
