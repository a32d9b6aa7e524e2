"""The command `velmora watch`: run as the console script, it keeps watching through failed events,
follows saves by rename and linked folders, ends with status 0 on Ctrl-C and 1 when watching stops;
a second Ctrl-C, SIGTERM or SIGHUP stops a rebuild that does not end."""

import ast
import contextlib
import functools
import itertools
import os
import queue
import shutil
import signal
import subprocess
import threading
import time

import gdstk
import pytest
from watchdog.events import (
    DirMovedEvent,
    FileDeletedEvent,
    FileModifiedEvent,
    FileMovedEvent,
    FileSystemEventHandler,
)

import velmora.cli.watch
from velmora.cli.watch import UNWIND_TIMEOUT, WatchedFolderGone, _ReportingHandler, describe_failure
from vexlay.gds import is_whole_gds

from build_fakes import (
    FORKING_CELL,
    LARGE_CELL,
    STRAIGHT_YAML,
    STUBBORN_HOLDS,
    end_children,
    write_looping_cell,
    write_module,
    write_stubborn_cell,
)
from conftest import (
    ClosingConsole,
    held_writes,
    hidden_temporaries,
    holding_writes,
    holds_ctrl_c,
    started_velmora,
    wait_while_running,
)

CELL_PY = """
    import lithomill as lm
    from lithomill.generic import straight


    @lm.cell
    def arm():
        return straight(length={length})
"""


class Console:
    """The lines a running process writes to standard error, read as they come."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for line in stream:
            self.lines.put(line)

    def wait_for(self, predicate, poke=None, timeout=60):
        """The first new line that satisfies `predicate`; `poke` is called every two seconds meanwhile."""
        deadline = time.monotonic() + timeout
        next_poke = time.monotonic()
        while time.monotonic() < deadline:
            if poke is not None and time.monotonic() >= next_poke:
                poke()
                next_poke = time.monotonic() + 2
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            self.seen.append(line)
            if predicate(line):
                return line
        raise AssertionError(f"no such line within {timeout} s; seen: {''.join(self.seen)}")

    def text(self):
        """Every line read so far."""
        while not self.lines.empty():
            self.seen.append(self.lines.get())
        return "".join(self.seen)


def wait_until(condition, poke, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        poke()
        time.sleep(2)
    return condition()


class Watch:
    """A running `velmora watch`, its standard error and, once it has ended, its exit status."""

    def __init__(self, process, console):
        self.process = process
        self.console = console
        self.status = None


def inotify_watches(pid):
    """How many watches the inotify instances of process `pid` have (none once it has ended)."""
    watches = 0
    with contextlib.suppress(FileNotFoundError):  # ended
        for fd in os.scandir(f"/proc/{pid}/fdinfo"):
            with contextlib.suppress(OSError):  # closed meanwhile
                with open(fd.path) as info:
                    watches += info.read().count("inotify wd:")
    return watches


def wait_until_observing(process, folder):
    """Wait until the observer of the watch in `process` watches every folder of `folder`: its
    inotify instance has a watch for `folder` and each folder below it (not for a linked folder,
    which it does not follow). It starts after the watcher's last line: a change before then is
    missed, and a folder renamed while it adds its watches may never be seen again below its new
    name. The folders are counted once: the test changes none meanwhile."""
    folders = 1 + sum(
        not os.path.islink(os.path.join(root, name)) for root, names, _ in os.walk(folder) for name in names
    )
    wait_while_running(process, lambda: inotify_watches(process.pid) >= folders)


@contextlib.contextmanager
def watching(path, env=None):
    """`velmora watch <path>` in a subprocess (with the environment `env`), once its observer
    watches.

    On leaving, a process that still runs gets Ctrl-C (SIGINT); `status` is then its exit status.
    A test changes files again and again (a poke) until the effect it waits for shows: a slow
    rebuild may miss a change.
    """
    with started_velmora(
        "watch", str(path), env=env, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    ) as process:
        run = Watch(process, Console(process.stderr))
        try:
            run.console.wait_for(lambda line: "Watcher initialized." in line)
            wait_until_observing(process, path)
            yield run
        finally:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
            # The reader ends with the process, before the stream is closed under it.
            run.console.reader.join(timeout=30)
    run.status = process.returncode


def changing(project, relative="cells.py"):
    """A poke that saves the cell module `relative` of `project` with a new length each time."""
    lengths = itertools.count(6)
    return lambda: write_module(project, relative, CELL_PY.format(length=next(lengths)))


def still_watching(run):
    time.sleep(0.5)
    return run.process.poll() is None and "Traceback" not in run.console.text()


def test_a_failed_rebuild_is_reported_and_watching_goes_on(tmp_path):
    project = tmp_path / "proj"
    write_module(project, "cells.py", CELL_PY.format(length=5.0))
    build = tmp_path / "build"
    build.write_text("a file where the build folder belongs\n")
    change_the_cell = changing(project)
    with watching(project) as run:
        # The build folder is a file: the rebuild fails outside the cell's code.
        error = run.console.wait_for(lambda line: line.startswith("Error: "), poke=change_the_cell)
        assert str(build / "gds") in error
        assert still_watching(run)

        build.unlink()
        assert wait_until((build / "gds" / "arm.gds").exists, poke=change_the_cell)
        assert run.process.poll() is None
    assert run.status == 0


def test_a_failed_gds_write_is_reported_and_ends_the_cells_log(tmp_path):
    project = tmp_path / "proj"
    write_module(project, "cells.py", CELL_PY.format(length=5.0))
    gds = tmp_path / "build" / "gds" / "arm.gds"
    gds.mkdir(parents=True)  # a folder where the GDS file belongs
    with watching(project) as run:
        error = run.console.wait_for(lambda line: line.startswith("Error: "), poke=changing(project))
        message = f"Could not write the GDS file {str(gds)!r}: Is a directory"
        assert error == f"Error: {message}\n"
        assert still_watching(run)
    assert run.status == 0
    # Read once watching has ended: a rebuild still running would be rewriting the log.
    lines = (tmp_path / "build" / "log" / "arm.log").read_text().splitlines()
    assert lines[-1] == f"ERROR: {message}"
    assert "SUCCESS: Succesfully built 'arm.gds'." in lines[:-1]


def test_sys_exit_in_project_code_is_reported_and_a_later_change_rebuilt(tmp_path):
    project = tmp_path / "proj"
    write_module(project, "cells.py", CELL_PY.format(length=5.0))
    with watching(project) as run:
        error = run.console.wait_for(
            lambda line: line.startswith("Error: "),
            poke=lambda: write_module(project, "helper.py", "import sys\nsys.exit(3)\n"),
        )
        assert error == "Error: SystemExit: 3\n"
        assert still_watching(run)

        assert wait_until((tmp_path / "build" / "gds" / "arm.gds").exists, poke=changing(project))
    assert run.status == 0


def save_by_rename(project):
    """What `sed -i` and editors' safe writes do: a new file, renamed over the source."""
    temporary = write_module(project, "sedT3mp", CELL_PY.format(length=7.0))
    os.replace(temporary, project / "cells.py")


def rename_again(project, first, second):
    """Rename `first` to `second` in `project`; when it was renamed before, rename it back first.

    Each poke leaves the renamed path in place, so a slow rebuild of it is never undone by the
    next poke before it reads the moved file.
    """
    if (project / second).exists():
        (project / second).rename(project / first)
    (project / first).rename(project / second)


@pytest.mark.parametrize(
    "move, built, logged",
    [
        (save_by_rename, "arm.gds", "Created cells.py."),
        (
            functools.partial(rename_again, first="old.pic.yml", second="new.pic.yml"),
            "new.gds",
            "Deleted old.pic.yml.",
        ),
        # A folder renamed within the project: its files' cells build below its new name.
        (
            functools.partial(rename_again, first="sub", second="sub2"),
            "sub2/arm.gds",
            "Created sub2/cells.py.",
        ),
    ],
    ids=["save-by-rename", "renamed-cell", "renamed-folder"],
)
def test_a_move_is_a_deletion_then_a_creation(tmp_path, move, built, logged):
    project = tmp_path / "proj"
    write_module(project, "cells.py", CELL_PY.format(length=5.0))
    write_module(project, "sub/cells.py", CELL_PY.format(length=6.0))
    (project / "old.pic.yml").write_text(STRAIGHT_YAML)
    # Watching builds nothing before an event, so a GDS file shows that the move was handled.
    with watching(project) as run:
        assert wait_until((tmp_path / "build" / "gds" / built).exists, poke=lambda: move(project))
        assert still_watching(run)
    assert run.status == 0
    word, relative = logged.split(" ")
    assert f"{word} {project}/{relative}" in run.console.text()


def test_a_linked_folder_is_watched_and_builds_beside_the_link(tmp_path):
    project = tmp_path / "real" / "proj"
    write_module(project, "sub/cells.py", CELL_PY.format(length=5.0))
    link = tmp_path / "links" / "proj"
    link.parent.mkdir()
    link.symlink_to(project, target_is_directory=True)
    with watching(link) as run:
        # The build folder is the one make-pics uses for the same path: beside the link.
        assert wait_until(
            (tmp_path / "links" / "build" / "gds" / "sub" / "arm.gds").exists,
            poke=changing(project, "sub/cells.py"),
        )
    assert run.status == 0
    assert f"Modified {link / 'sub' / 'cells.py'}." in run.console.text()
    assert not (tmp_path / "real" / "build").exists()


def delete_the_folder(project):
    shutil.rmtree(project)


def interrupt_in_project_code(project):
    write_module(project, "stop.py", "raise KeyboardInterrupt\n")


@pytest.mark.parametrize(
    "stop, reason",
    [
        (delete_the_folder, "the folder '{project}' was deleted"),
        # Not the user's Ctrl-C, which only the main thread gets: the observer's thread ends.
        (interrupt_in_project_code, "KeyboardInterrupt"),
    ],
    ids=["folder-deleted", "keyboard-interrupt-in-an-event"],
)
def test_watching_that_stops_is_an_error(tmp_path, stop, reason):
    project = tmp_path / "proj"
    write_module(project, "cells.py", CELL_PY.format(length=5.0))
    with watching(project) as run:
        # A rebuild shows that the observer runs before `stop` acts, once.
        assert wait_until((tmp_path / "build" / "gds" / "arm.gds").exists, poke=changing(project))
        stop(project)
        line = run.console.wait_for(lambda line: line.startswith("Error: Watching"))
        assert run.process.wait(timeout=30) == 1
    assert line == f"Error: Watching stopped: {reason.format(project=project)}\n"
    assert run.status == 1
    assert "Traceback" not in run.console.text()


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("during", ["build", "write"])
def test_a_signal_during_a_rebuild_ends_watching_once_the_rebuild_is_done(tmp_path, during, signum):
    project = tmp_path / "proj"
    write_module(project, "big.py", LARGE_CELL)
    gds = tmp_path / "build" / "gds" / "big.gds"
    # The GDS write holds a second, so that the signal surely comes while it is in progress.
    with watching(project, holding_writes(tmp_path / "hold", 1)) as run:
        # The rebuild of the cell (about a second) starts once the change is logged.
        run.console.wait_for(
            lambda line: "Modified" in line, poke=lambda: write_module(project, "big.py", LARGE_CELL)
        )
        if during == "write":
            wait_while_running(run.process, lambda: held_writes(tmp_path / "hold"))
            assert held_writes(tmp_path / "hold")[0] == "big.gds"
        run.process.send_signal(signum)
        run.process.wait(timeout=30)
    assert run.status == (0 if signum == signal.SIGINT else 128 + signum)
    assert hidden_temporaries(tmp_path) == []
    assert is_whole_gds(gds) and gdstk.read_gds(str(gds)).cells[0].name == "big"
    assert "Error" not in run.console.text()


# A project module that leaves a mark when its import starts, then takes seconds to import.
SLOW_IMPORT = """
    import pathlib
    import time

    pathlib.Path(__file__).with_name("importing").touch()
    time.sleep(5)
"""


@pytest.mark.parametrize("moment", ["start-up", "registration"])
def test_ctrl_c_before_watching_begins_ends_it_as_later(tmp_path, moment):
    project = tmp_path / "proj"
    write_module(project, "slow.py", SLOW_IMPORT)
    with started_velmora(
        "watch", str(project), timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    ) as process:
        if moment == "start-up":
            time.sleep(0.2)  # while the command modules load, once the interpreter has started
            wait_while_running(process, lambda: holds_ctrl_c(process))
        else:
            wait_while_running(process, (project / "importing").exists)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
    assert process.returncode == 0
    assert "Traceback" not in err and "Watcher initialized." not in err


def wrapped_interrupt(name):
    # As CPython 3.11 reports a Ctrl-C that lands in `__set_name__` while a module makes a class.
    try:
        raise KeyboardInterrupt
    except KeyboardInterrupt as exc:
        raise RuntimeError("Error calling __set_name__ on 'Field' instance 'callbacks' in 'Watch'") from exc


def failing_import(name):
    raise RuntimeError("no such PDK")


# Ctrl-C while watching starts ends watch as at any other moment, however the interpreter
# reports it; any other failure stays one.
@pytest.mark.parametrize("import_pdk, raised", [(wrapped_interrupt, None), (failing_import, RuntimeError)])
def test_ctrl_c_while_watching_starts_ends_watch(tmp_path, monkeypatch, import_pdk, raised):
    monkeypatch.setattr(velmora.cli.watch, "import_pdk", import_pdk)
    with pytest.raises(raised) if raised else contextlib.nullcontext():
        velmora.cli.watch.watch(str(tmp_path), "generic")


EARLIER = b"the earlier file\n"

# How long watch may take to end once the second signal is sent: a rebuild that does not unwind
# is waited for UNWIND_TIMEOUT seconds, and a loaded machine may take some more.
PROMPTLY = UNWIND_TIMEOUT + 2

STUCK_CELL = """
    import time

    import lithomill as lm


    @lm.cell
    def stuck():
        print("started")
        {body}
"""


def stuck_cell(body):
    return lambda project: write_module(project, "stuck.py", STUCK_CELL.format(body=body))


def large_cell(project):
    write_module(project, "big.py", LARGE_CELL)


def stubborn_cell(hold):
    return lambda project: write_stubborn_cell(project, hold)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"])
@pytest.mark.parametrize(
    "save, cell, second_when",
    [
        # Project code that runs Python is stopped where it stands.
        (stuck_cell("while True:\n            pass"), "stuck", "log"),
        # A call of compiled code that does not return: watch ends without it.
        (stuck_cell("time.sleep(3600)"), "stuck", "log"),
        # The GDS write in progress is abandoned through its clean-up.
        (large_cell, "big", "temporary"),
        # Code that forks, leaves helper processes running, catches every exception or blocks.
        *((stubborn_cell(hold), "stubborn", "started") for hold in STUBBORN_HOLDS),
    ],
    ids=["looping", "sleeping", "writing", *STUBBORN_HOLDS],
)
def test_a_second_signal_stops_the_rebuild_in_progress(tmp_path, save, cell, second_when, signum):
    project = tmp_path / "proj"
    write_module(project, "cells.py", CELL_PY.format(length=5.0))
    gds = tmp_path / "build" / "gds"
    gds.mkdir(parents=True)
    for name in ("arm", cell):
        (gds / f"{name}.gds").write_bytes(EARLIER)
    log = tmp_path / "build" / "log" / f"{cell}.log"
    # A GDS write holds until the second signal comes.
    with watching(project, holding_writes(tmp_path / "hold", 60)) as run:
        try:
            run.console.wait_for(lambda line: f"{project}{os.sep}" in line, poke=lambda: save(project))
            # The log is made when the cell's build starts.
            wait_while_running(run.process, log.exists)
            run.process.send_signal(signum)
            run.console.wait_for(lambda line: f"Waiting for the rebuild of '{cell}'" in line)
            if second_when == "temporary":
                wait_while_running(run.process, lambda: held_writes(tmp_path / "hold"))
                assert held_writes(tmp_path / "hold")[0] == f"{cell}.gds"
            elif second_when == "started":
                wait_while_running(run.process, (project / "started").exists)
            else:
                time.sleep(0.5)
            assert run.process.poll() is None  # the first signal waits for the rebuild
            run.process.send_signal(signum)
            # The rebuild unwinds, or is left after two seconds.
            run.process.wait(timeout=PROMPTLY)
        finally:
            end_children(project)
    assert run.status == (0 if signum == signal.SIGINT else 128 + signum)
    assert "Traceback" not in run.console.text()
    assert hidden_temporaries(tmp_path) == []
    assert {path.name: path.read_bytes() for path in gds.iterdir()} == {"arm.gds": EARLIER, f"{cell}.gds": EARLIER}
    assert log.read_text().endswith("\nINTERRUPTED: watching stopped before this build ended.\n")


# A cell that writes to the console's standard error without end: once nobody reads it, the pipe
# is full and every write to it blocks, watch's own too.
FLOODING = 'os.write(2, b"x" * 4096)'


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_second_signal_ends_watch_whose_console_nobody_reads(tmp_path, signum):
    project = tmp_path / "proj"
    project.mkdir()
    log = tmp_path / "build" / "log" / "flooding.log"
    with started_velmora(
        "watch", str(project), timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    ) as process:
        assert wait_until((project / "started").exists, poke=lambda: write_looping_cell(project, "flooding", FLOODING))
        process.send_signal(signum)
        time.sleep(0.5)  # watch says what it waits for, and blocks there
        assert process.poll() is None
        process.send_signal(signum)
        process.wait(timeout=PROMPTLY + 1)
    assert process.returncode == (0 if signum == signal.SIGINT else 128 + signum)
    assert log.read_text() == "started\nINTERRUPTED: watching stopped before this build ended.\n"
    assert hidden_temporaries(tmp_path) == []


# The console that watch writes to (standard output and error both) is gone once watching has
# begun: the pipe's reader ended (with the same Ctrl-C, as `velmora watch proj 2>&1 | tee` ends), or
# the terminal window was closed (SIGHUP, then EIO on every write).
GONE_CONSOLES = pytest.mark.parametrize(
    "console, signum",
    [("pipe", signal.SIGINT), ("pipe", signal.SIGTERM), ("pty", signal.SIGHUP)],
    ids=["pipe-closed-ctrl-c", "pipe-closed-sigterm", "terminal-closed"],
)


@contextlib.contextmanager
def watching_on(console, project, env=None):
    """`velmora watch <project>` writing to a ClosingConsole of the kind `console`, once its
    observer watches: the process and the console."""
    closing = ClosingConsole(console)
    with started_velmora(
        "watch", str(project), env=env, timeout=30, stdout=closing.command_end, stderr=closing.command_end
    ) as process:
        closing.started()
        closing.read_until("Watcher initialized.")
        wait_until_observing(process, project)
        yield process, closing


# A console that is gone changes nothing but what reaches it: the first signal lets the rebuild
# finish, its GDS file written whole, and nothing of watch's own lands in the cell's log.
@GONE_CONSOLES
def test_a_signal_whose_console_is_gone_lets_the_rebuild_finish(tmp_path, console, signum):
    project = tmp_path / "proj"
    write_module(project, "big.py", LARGE_CELL)
    gds = tmp_path / "build" / "gds" / "big.gds"
    # The GDS write holds a second, so that the signal surely comes while it is in progress.
    with watching_on(console, project, holding_writes(tmp_path / "hold", 1)) as (process, closing):
        closing.read_until("Modified", poke=lambda: write_module(project, "big.py", LARGE_CELL))
        wait_while_running(process, lambda: held_writes(tmp_path / "hold"))
        assert held_writes(tmp_path / "hold")[0] == "big.gds"
        closing.close()
        process.send_signal(signum)
        process.wait(timeout=30)
    assert process.returncode == (0 if signum == signal.SIGINT else 128 + signum)
    assert hidden_temporaries(tmp_path) == []
    assert is_whole_gds(gds) and gdstk.read_gds(str(gds)).cells[0].name == "big"
    assert (tmp_path / "build" / "log" / "big.log").read_text() == "SUCCESS: Succesfully built 'big.gds'.\n"


# The second signal, once the console is gone, still stops a rebuild that catches everything.
@GONE_CONSOLES
def test_a_second_signal_whose_console_is_gone_stops_the_rebuild_with_its_note(tmp_path, console, signum):
    project = tmp_path / "proj"
    project.mkdir()
    log = tmp_path / "build" / "log" / "stubborn.log"
    with watching_on(console, project) as (process, closing):
        closing.read_until(f"{project}{os.sep}", poke=lambda: write_stubborn_cell(project, "catching"))
        wait_while_running(process, (project / "started").exists)
        process.send_signal(signum)
        closing.read_until("Waiting for the rebuild of 'stubborn'")
        closing.close()
        process.send_signal(signum)
        process.wait(timeout=PROMPTLY)
    assert process.returncode == (0 if signum == signal.SIGINT else 128 + signum)
    assert log.read_text() == "started\nINTERRUPTED: watching stopped before this build ended.\n"
    assert hidden_temporaries(tmp_path) == []


def rebuild_ending(project, run):
    """Wait until a rebuild of the cell of `project` has built it and writes its GDS file."""
    run.console.wait_for(lambda line: "SUCCESS. -> " in line, poke=changing(project))


@pytest.mark.parametrize("moment", ["idle", "rebuild-ending"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_two_signals_close_together_end_watch_with_its_status(tmp_path, moment, signum):
    # 15 runs for each moment, the second signal 0 to 140 ms after the first: whenever it comes
    # (before the first has been seen, while watch stops or while the process ends), it never
    # meets the signal's default action and never changes the status.
    for run_number, delay in enumerate(k / 100 for k in range(15)):
        project = tmp_path / str(run_number) / "proj"
        write_module(project, "cells.py", CELL_PY.format(length=5.0))
        with watching(project) as run:
            if moment == "rebuild-ending":
                rebuild_ending(project, run)
            run.process.send_signal(signum)
            time.sleep(delay)
            if run.process.poll() is None:
                run.process.send_signal(signum)
            run.process.wait(timeout=30)
        assert run.status == (0 if signum == signal.SIGINT else 128 + signum), (moment, delay, run.console.text())
        assert "Traceback" not in run.console.text()


@pytest.mark.parametrize(
    "signals, status",
    [
        ((signal.SIGINT, signal.SIGINT, signal.SIGTERM), 0),
        ((signal.SIGTERM, signal.SIGTERM, signal.SIGINT), 128 + signal.SIGTERM),
        ((signal.SIGINT, signal.SIGHUP, signal.SIGTERM), 128 + signal.SIGHUP),
    ],
    ids=["INT-INT-TERM", "TERM-TERM-INT", "INT-HUP-TERM"],
)
def test_the_second_signal_decides_the_status(tmp_path, signals, status):
    project = tmp_path / "proj"
    project.mkdir()
    with watching(project) as run:
        try:
            run.console.wait_for(
                lambda line: f"{project}{os.sep}" in line, poke=lambda: write_stubborn_cell(project, "catching")
            )
            wait_while_running(run.process, (project / "started").exists)
            run.process.send_signal(signals[0])
            run.console.wait_for(lambda line: "Waiting for the rebuild of 'stubborn'" in line)
            # The cell does not let the second signal's stop through: watch waits two seconds for
            # it, and the third signal comes meanwhile.
            for signum in signals[1:]:
                run.process.send_signal(signum)
                time.sleep(0.5)
            run.process.wait(timeout=PROMPTLY)
        finally:
            end_children(project)
    assert run.status == status


EXITING_CELL = """
    import sys

    import lithomill as lm


    @lm.cell
    def exiter():
        sys.exit(3)
"""


def test_a_stop_names_only_a_rebuild_in_progress(tmp_path):
    project = tmp_path / "proj"
    project.mkdir()
    log = tmp_path / "build" / "log" / "exiter.log"
    with watching(project) as run:
        run.console.wait_for(
            lambda line: line == "Error: SystemExit: 3\n",
            poke=lambda: write_module(project, "exiter.py", EXITING_CELL),
        )
        logged = log.read_text()
        # The handling of this file imports it, which takes seconds and rebuilds nothing.
        write_module(project, "slow.py", SLOW_IMPORT)
        wait_while_running(run.process, (project / "importing").exists)
        run.process.send_signal(signal.SIGTERM)
        waiting = run.console.wait_for(lambda line: line.startswith("Waiting for"))
        run.process.send_signal(signal.SIGTERM)
        run.process.wait(timeout=PROMPTLY)
    assert run.status == 128 + signal.SIGTERM
    assert waiting.startswith(f"Waiting for the handling of {project / 'slow.py'} to finish")
    assert log.read_text() == logged


def test_a_helper_process_that_a_rebuilt_cell_forks_ends_on_sigterm(tmp_path):
    project = tmp_path / "proj"
    project.mkdir()
    with watching(project) as run:
        assert wait_until(
            (project / "exitcodes").exists, poke=lambda: write_module(project, "forking.py", FORKING_CELL)
        )
        assert ast.literal_eval((project / "exitcodes").read_text()) == [-signal.SIGTERM] * 5
    assert run.status == 0


class Recorder(FileSystemEventHandler):
    """A watcher stand-in that records the events its handlers get and raises what it is given."""

    def __init__(self, failures=None):
        self.calls = []
        self.failures = failures or {}

    def _record(self, kind, event):
        self.calls.append((kind, event.src_path))
        if kind in self.failures:
            raise self.failures[kind]

    def on_created(self, event):
        self._record("created", event)

    def on_modified(self, event):
        self._record("modified", event)

    def on_deleted(self, event):
        self._record("deleted", event)


@pytest.mark.parametrize(
    "event, calls",
    [
        (FileMovedEvent("/real/sedT3mp", "/real/cells.py"), [("created", "/link/cells.py")]),
        (
            FileMovedEvent("/real/a.pic.yml", "/real/sub/b.pic.yml"),
            [("deleted", "/link/a.pic.yml"), ("created", "/link/sub/b.pic.yml")],
        ),
        (FileMovedEvent("/real/cells.py", "/real/cells.py~"), [("deleted", "/link/cells.py")]),
        (FileMovedEvent("/real/notes.txt", "/real/todo.txt"), []),
        # The files of a moved folder come as moves of their own.
        (DirMovedEvent("/real/a.py", "/real/b.py"), []),
        (FileModifiedEvent("/real/cells.py"), [("modified", "/link/cells.py")]),
        (FileModifiedEvent("/realm/cells.py"), []),
        (FileMovedEvent("/elsewhere/a.py", "/real/a.py"), [("created", "/link/a.py")]),
        (FileMovedEvent("/real/a.py", "/elsewhere/a.py"), [("deleted", "/link/a.py")]),
        (FileDeletedEvent("/real/cells.py"), [("deleted", "/link/cells.py")]),
    ],
)
def test_events_reach_the_watcher_as_paths_below_its_folder(event, calls):
    recorder = Recorder()
    _ReportingHandler(recorder, "/link", "/real").dispatch(event)
    assert recorder.calls == calls


def test_each_half_of_a_move_is_reported_on_its_own(capsys):
    recorder = Recorder({"deleted": SystemExit("no")})
    _ReportingHandler(recorder, "/p", "/p").dispatch(FileMovedEvent("/p/a.py", "/p/b.py"))
    assert recorder.calls == [("deleted", "/p/a.py"), ("created", "/p/b.py")]
    assert capsys.readouterr().err == "Error: SystemExit: no\n"


@pytest.mark.parametrize(
    "event, failures, raised",
    [
        (FileMovedEvent("/p/a.py", "/p/b.py"), {"created": KeyboardInterrupt()}, KeyboardInterrupt),
        (FileModifiedEvent("/p/a.py"), {"modified": KeyboardInterrupt()}, KeyboardInterrupt),
        (FileDeletedEvent("/p"), {}, WatchedFolderGone),
    ],
)
def test_what_ends_the_observer_passes(event, failures, raised, capsys):
    with pytest.raises(raised):
        _ReportingHandler(Recorder(failures), "/p", "/p").dispatch(event)
    assert capsys.readouterr().err == ""


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    "exc, line",
    [
        (SystemExit(3), "SystemExit: 3"),
        (SystemExit(), "SystemExit"),
        (SystemExit("bye"), "SystemExit: bye"),
        (KeyboardInterrupt(), "KeyboardInterrupt"),
        (OSError(28, "No space left on device"), "[Errno 28] No space left on device"),
        (ValueError("parsing\n  in 'a.pic.yml', line 3\n"), "parsing in 'a.pic.yml', line 3"),
        (KeyError(), "KeyError"),
        (ValueError(" \n "), "ValueError"),
        (Unprintable(), "Unprintable"),
    ],
)
def test_a_failure_is_described_in_one_line(exc, line):
    assert describe_failure(exc) == line
