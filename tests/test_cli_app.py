"""velmora.cli.app (running commands, exit statuses, loading) and velmora.cli.watch's checks."""

import os
import re
import signal
import subprocess
import sys
import threading

import pytest
import typer

from velmora.cli.app import load_commands, run
from velmora.cli.signals import ENDING_SIGNALS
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
    # 130 whichever status typer's release gives Ctrl-C itself.
    assert stopped.value.code == 130 and "Error:" not in capsys.readouterr().err


# A program that runs the command "signalled", whose body is `body`, through run(); `setup` runs
# before velmora is imported.
SIGNALLED = """
import os, signal, sys, time
{setup}
import typer
from velmora.cli.app import run

app = typer.Typer(pretty_exceptions_enable=False, add_completion=False)

@app.callback()
def root():
    pass

@app.command()
def signalled():
{body}

run(app, ["signalled"])
"""

CATCHING_EVERYTHING = """
    try:
        os.kill(os.getpid(), SIGNUM)
        time.sleep(10)
    except BaseException:
        print("caught")
    print("went on")
"""

# The signal comes while the command forks, and acts inside the parent's at-fork hook, where
# Python drops the exceptions it raises.
WHILE_FORKING = (
    "os.register_at_fork(before=lambda: os.kill(os.getpid(), SIGNUM))",
    """
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    time.sleep(10)
    print("went on")
""",
)


# The signal is pending, blocked by every thread (numpy's too, made with the mask of the thread
# that imports it): it is taken before the fork, and the child, which would otherwise live on,
# is never forked.
FORKING_WITH_THE_SIGNAL_BLOCKED = (
    "signal.pthread_sigmask(signal.SIG_BLOCK, {SIGNUM})",
    """
    os.kill(os.getpid(), SIGNUM)
    if os.fork() == 0:
        time.sleep(3)
        print("the child lived on", flush=True)
        os._exit(0)
    print("went on")
""",
)


# The main thread blocks the signal and loops in Python; a thread that it started before, and that
# does not block the signal, takes it and sets the deadline, which ends the command. (A thread
# started later has the main thread's mask: only other libraries' threads, numpy's when it has
# them, would take the signal then.)
BLOCKED_ON_THE_MAIN_THREAD = """
    import threading
    blocked = threading.Event()
    threading.Thread(target=lambda: (blocked.wait(), os.kill(os.getpid(), SIGNUM))).start()
    signal.pthread_sigmask(signal.SIG_BLOCK, {SIGNUM})
    blocked.set()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        pass
    print("went on")
"""


@pytest.mark.parametrize("signum", ENDING_SIGNALS, ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize(
    "setup, body, status, out",
    [
        # The process ends at once: the code's handlers of every exception never see it.
        ("", CATCHING_EVERYTHING, "ended", ""),
        (*WHILE_FORKING, "ended", ""),
        (*FORKING_WITH_THE_SIGNAL_BLOCKED, "ended", ""),
        ("", BLOCKED_ON_THE_MAIN_THREAD, "ended", ""),
        # As under nohup: the command goes on.
        ("signal.signal(SIGNUM, signal.SIG_IGN)", CATCHING_EVERYTHING.replace("10", "0.05"), 0, "went on\n"),
    ],
    ids=["caught", "forking", "forking-with-the-signal-blocked", "blocked-on-the-main-thread", "ignored"],
)
def test_sigterm_and_sighup_end_a_command_at_once_with_128_plus_the_signal(setup, body, status, out, signum):
    program = SIGNALLED.format(setup=setup, body=body).replace("SIGNUM", f"signal.{signum.name}")
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (128 + signum if status == "ended" else status, out, "")


def test_a_ctrl_c_that_python_drops_comes_again():
    # The first Ctrl-C acts inside a weakref callback, where Python only reports the
    # KeyboardInterrupt: it comes again in the command's own code.
    body = """
    import weakref
    class Holder:
        pass
    holder = Holder()
    ref = weakref.ref(holder, lambda ref: os.kill(os.getpid(), signal.SIGINT))
    try:
        del holder
        time.sleep(10)
        print("went on")
    except KeyboardInterrupt:
        print("interrupted")
        raise
"""
    program = SIGNALLED.format(setup="", body=body)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (130, "interrupted\n", "")


def test_a_second_ctrl_c_ends_a_command_that_swallows_the_first():
    body = """
    for _ in range(2):
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(10)
        except KeyboardInterrupt:
            print("swallowed")
    print("went on")
"""
    program = SIGNALLED.format(setup="", body=body)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (130, "swallowed\n", "")


def test_a_command_run_on_another_thread_keeps_the_signal_handlers(application, capsys):
    # Only the main thread may set handlers; a user's program may run a command on another.
    application.command("quiet")(lambda: print("ran"))
    before = {signum: signal.getsignal(signum) for signum in ENDING_SIGNALS}
    codes = []

    def command_thread():
        try:
            run(application, ["quiet"])
        except SystemExit as stopped:
            codes.append(stopped.code)

    thread = threading.Thread(target=command_thread)
    thread.start()
    thread.join()
    assert (codes, capsys.readouterr().out) == ([0], "ran\n")
    assert {signum: signal.getsignal(signum) for signum in ENDING_SIGNALS} == before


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


# The console script's entry point, which prints the names of the modules loaded at its exit on
# a last line of standard error.
CONSOLE = """
import atexit, sys
atexit.register(lambda: print(*sys.modules, file=sys.stderr))
sys.argv = ["velmora", *{args!r}]
from velmora.cli.console import main
main()
"""
# The application run with every command module loaded beforehand, render-3d's included.
FULLY_LOADED = """
import sys
from velmora.cli import app
app.load_commands()
sys.argv = ["velmora", *{args!r}]
app.run(app.app)
"""


@pytest.mark.parametrize("args, status", [(["--help"], 0), ([], 2)], ids=["--help", "no arguments"])
def test_the_list_of_commands_loads_no_3d_library(tmp_path, args, status):
    listed, full = (
        subprocess.run(
            [sys.executable, "-c", program.format(args=args)],
            capture_output=True, text=True, cwd=tmp_path, timeout=300,
        )
        for program in (CONSOLE, FULLY_LOADED)
    )
    loaded = set(listed.stderr.splitlines()[-1].split())
    assert {"velmora.cli.make_pics", "velmora.cli.bbox", "velmora.cli.watch"} <= loaded
    assert not {"trimesh", "velmora.cli.render_3d"} & loaded
    assert (listed.returncode, listed.stdout) == (status, full.stdout), full.stderr
    assert re.search(r"render-3d +Visualize a 3D component\.", listed.stdout)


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
