"""SIGTERM and SIGHUP end every command as Ctrl-C does: the write in progress is abandoned, its
hidden temporary file removed and the earlier file left as it was, and the exit status is
128 + the signal's number. Ctrl-C ends a command with 130 from its first moment, and helper
processes that project code forks end on SIGTERM as any process does."""

import ast
import contextlib
import ctypes
import functools
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import time

import gdstk
import pytest
import yaml

from build_fakes import (
    FORKING_CELL,
    LARGE_CELL,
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
    run_velmora,
    started_velmora,
    wait_while_running,
)

EARLIER = b"the earlier file\n"
# A name of some 230 characters for each of the many cells of the netlist project.
LONG_NAME = "{:03}_" + "a_cell_whose_long_name_makes_every_instance_schema_long_" * 4


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """Inputs whose outputs take long to write, only read by the tests.

    nets/big.pic.yml: a cell of 800 straights in a folder of 250 long-named cells; its
    schema, which names every cell for each instance, is some 45 MB of JSON. chip.gds: a
    layout of 200,000 labels, which bbox copies into its abstract.
    """
    folder = tmp_path_factory.mktemp("large")
    nets = folder / "nets"
    nets.mkdir()
    netlist = {
        "instances": {f"s{k}": {"component": "straight"} for k in range(800)},
        "placements": {f"s{k}": {"x": 0, "y": 5 * k} for k in range(800)},
    }
    (nets / "big.pic.yml").write_text(yaml.safe_dump(netlist))
    for k in range(250):
        (nets / f"{LONG_NAME.format(k)}.pic.yml").write_text("instances:\n  s: straight\n")
    library = gdstk.Library()
    chip = library.new_cell("chip")
    chip.add(gdstk.rectangle((0, 0), (1000, 200)))
    chip.add(*(gdstk.Label(f"p{k}", (k % 1000, k // 1000)) for k in range(200_000)))
    library.write_gds(str(folder / "chip.gds"))
    return folder


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize(
    "args, held, earlier, printed",
    [
        (
            ["make-pics", "proj"],
            "big.gds",
            ["build/gds/big.gds"],
            "[python] big... SUCCESS. -> {cwd}/build/gds/big.gds\n",
        ),
        (
            ["make-pdk", "out", "--pdk", "large_pdk"],
            "big.gds",
            ["out/gds/pdk/big.gds"],
            "[ pdk  ] big... SUCCESS. -> {cwd}/out/gds/pdk/big.gds\n",
        ),
        # The schema is written first, then the amended netlist.
        (
            ["amend-netlist", "{large}/nets/big.pic.yml", "--outpath", "amended.yml", "--schemapath", "schema.json"],
            "schema.json",
            ["amended.yml", "schema.json"],
            "",
        ),
        (
            ["make-schema", "{large}/nets/big.pic.yml", "--outpath", "schema.json"],
            "schema.json",
            ["schema.json"],
            "",
        ),
        (
            ["bbox", "{large}/chip.gds", "--outpath", "out.gds"],
            "out.gds",
            ["out.gds"],
            "",
        ),
        # It writes no file: the signal comes once it has made its build folder.
        (["render-3d", "proj", "--name", "big"], None, [], ""),
    ],
    ids=["make-pics", "make-pdk", "amend-netlist", "make-schema", "bbox", "render-3d"],
)
def test_signal_abandons_the_write_and_keeps_the_earlier_file(tmp_path, large, args, held, earlier, printed, signum):
    write_module(tmp_path / "proj", "big.py", LARGE_CELL)
    write_module(tmp_path / "pdks", "large_pdk.py", LARGE_CELL)
    for relative in earlier:
        (tmp_path / relative).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / relative).write_bytes(EARLIER)
    (tmp_path / "out").mkdir(exist_ok=True)
    # Each write holds until the signal comes: `held` is the first.
    env = holding_writes(tmp_path / "hold", 60, dict(os.environ, PYTHONPATH=str(tmp_path / "pdks")))
    argv = [arg.format(large=large) for arg in args]
    with started_velmora(
        *argv, cwd=tmp_path, env=env, timeout=60, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    ) as process:
        if held is None:
            wait_while_running(process, (tmp_path / "build").exists)
        else:
            wait_while_running(process, lambda: held_writes(tmp_path / "hold"))
            assert held_writes(tmp_path / "hold") == [held]
        process.send_signal(signum)
        out, err = process.communicate(timeout=60)
    assert (process.returncode, out, err) == (128 + signum, printed.format(cwd=tmp_path), "")
    assert hidden_temporaries(tmp_path) == []
    assert {relative: (tmp_path / relative).read_bytes() for relative in earlier} == dict.fromkeys(earlier, EARLIER)


def ending_status(signum):
    return 130 if signum == signal.SIGINT else 128 + signum


MAKE_PICS = (["make-pics", "proj"], "build/{}")
MAKE_PDK = (["make-pdk", "out", "--pdk", "large_pdk"], "out/{}/pdk")


# Every write holds until the signal comes, so the signal cuts the write of the cell's GDS file:
# the earlier file stays, and the log, whose success line is written, ends with the note.
@pytest.mark.parametrize(
    "command, console, signums",
    [
        (MAKE_PICS, None, [signal.SIGINT]),
        (MAKE_PICS, None, [signal.SIGINT, signal.SIGINT]),
        (MAKE_PDK, None, [signal.SIGINT]),
        (MAKE_PDK, None, [signal.SIGINT, signal.SIGINT]),
        # A console that is gone (the pipe's reader ended, the terminal window closed) changes
        # nothing but what reaches it.
        (MAKE_PICS, "pipe", [signal.SIGINT]),
        (MAKE_PICS, "pipe", [signal.SIGTERM]),
        (MAKE_PICS, "pty", [signal.SIGHUP]),
    ],
    ids=[
        "make-pics-ctrl-c", "make-pics-two-ctrl-c", "make-pdk-ctrl-c", "make-pdk-two-ctrl-c",
        "pipe-closed-ctrl-c", "pipe-closed-sigterm", "terminal-closed",
    ],
)
def test_a_stop_during_a_gds_write_leaves_a_log_that_says_so(tmp_path, command, console, signums):
    args, folder = command
    write_module(tmp_path / "proj", "big.py", LARGE_CELL)
    write_module(tmp_path / "pdks", "large_pdk.py", LARGE_CELL)
    (tmp_path / "out").mkdir()
    gds = tmp_path / folder.format("gds") / "big.gds"
    gds.parent.mkdir(parents=True)
    gds.write_bytes(EARLIER)
    env = holding_writes(tmp_path / "hold", 60, dict(os.environ, PYTHONPATH=str(tmp_path / "pdks")))
    closing = ClosingConsole(console) if console else None
    with contextlib.ExitStack() as streams:
        out = closing.command_end if closing else streams.enter_context(open(tmp_path / "console", "w"))
        with started_velmora(*args, cwd=tmp_path, env=env, timeout=60, stdout=out, stderr=out) as process:
            if closing:
                closing.started()
            wait_while_running(process, lambda: held_writes(tmp_path / "hold"))
            assert held_writes(tmp_path / "hold") == ["big.gds"]
            if closing:
                closing.close()
            for k, signum in enumerate(signums):
                time.sleep(0.3 * k)
                if process.poll() is None:
                    process.send_signal(signum)
            process.wait(timeout=PROMPTLY)
    log = tmp_path / folder.format("log") / "big.log"
    assert process.returncode == ending_status(signums[-1])
    assert log.read_text() == "SUCCESS: Succesfully built 'big.gds'.\n" + interrupted_line(signums[-1])
    assert hidden_temporaries(tmp_path) == [] and gds.read_bytes() == EARLIER


# A cell built after the stubborn one, in a module that comes later.
AFTER_CELL = """
    import lithomill as lm
    from lithomill.generic import straight


    @lm.cell
    def z_after():
        return straight(length=1.0)
"""

# How long a command may take to end once the signal is sent.
PROMPTLY = 3


def how_make_pics_ended(process, folder):
    """The status of the make-pics `process` run in `folder`, what it printed to the files "out"
    and "err" there, and the log of its cell `stubborn`."""
    return (
        process.returncode,
        (folder / "out").read_text(),
        (folder / "err").read_text(),
        (folder / "build" / "log" / "stubborn.log").read_text(),
    )


def waits_for_a_child(pid):
    """Whether the main thread of process `pid` waits in the kernel for a child process."""
    return pathlib.Path(f"/proc/{pid}/wchan").read_text() == "do_wait"


def has_started(process, project, hold):
    """Whether the stubborn cell of `project` has started, and a blocking one waits for its child
    by now: a signal that came before the wait began would be heard only when the wait ends, in
    any Python program, and leave the command to its deadline."""
    blocking = hold.startswith("blocking")
    return (project / "started").exists() and (not blocking or waits_for_a_child(process.pid))


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("hold", list(STUBBORN_HOLDS))
def test_a_signal_ends_make_pics_at_once_whatever_the_cell_does(tmp_path, hold, signum):
    # The forking cell is stopped again and again, the signal some milliseconds later each time,
    # so that it comes at every moment of a fork.
    for run, delay in enumerate([k / 100 for k in range(20)] if hold == "forking" else [0]):
        folder = tmp_path / str(run)
        project = folder / "proj"
        write_stubborn_cell(project, hold)
        write_module(project, "z_after.py", AFTER_CELL)
        gds = folder / "build" / "gds"
        gds.mkdir(parents=True)
        for name in ("stubborn", "z_after"):
            (gds / f"{name}.gds").write_bytes(EARLIER)
        # Files, not pipes: the helper processes that outlive the command keep its streams.
        with open(folder / "out", "w") as out, open(folder / "err", "w") as err:
            with started_velmora("make-pics", "proj", cwd=folder, timeout=60, stdout=out, stderr=err) as process:
                try:
                    wait_while_running(process, functools.partial(has_started, process, project, hold))
                    time.sleep(delay)
                    process.send_signal(signum)
                    process.wait(timeout=PROMPTLY)
                finally:
                    end_children(project)
        logged = f"started\nINTERRUPTED: the build was stopped by {signum.name}.\n"
        assert how_make_pics_ended(process, folder) == (128 + signum, "[python] stubborn... \n", "", logged), f"run {run}"
        assert hidden_temporaries(folder) == []
        assert {path.name: path.read_bytes() for path in gds.iterdir()} == {"stubborn.gds": EARLIER, "z_after.gds": EARLIER}


def ended_or_swallowed(process, project):
    """Whether `process` has ended or the catching cell of `project` swallowed an exception."""
    return process.poll() is not None or (project / "swallowed").exists()


# The first Ctrl-C unwinds the cell (its helper process is not waited for), or the cell swallows
# it and the second ends the command at once; the catching cell says which came about.
@pytest.mark.parametrize("hold", ["fork-child", "catching"], ids=["helper-left-running", "first-swallowed"])
def test_ctrl_c_ends_make_pics_with_130_whatever_the_cell_does(tmp_path, hold):
    project = tmp_path / "proj"
    write_stubborn_cell(project, hold)
    with open(tmp_path / "out", "w") as out, open(tmp_path / "err", "w") as err:
        with started_velmora("make-pics", "proj", cwd=tmp_path, timeout=60, stdout=out, stderr=err) as process:
            try:
                wait_while_running(process, (project / "started").exists)
                process.send_signal(signal.SIGINT)
                if hold == "catching":
                    deadline = time.monotonic() + 60
                    while not ended_or_swallowed(process, project) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    if process.poll() is None:
                        process.send_signal(signal.SIGINT)
                process.wait(timeout=PROMPTLY)
            finally:
                end_children(project)
    swallowed = (project / "swallowed").exists()
    logged = "started\n" + (interrupted_line(signal.SIGINT) if swallowed else "")
    assert process.returncode == 130
    assert ((tmp_path / "out").read_text(), (tmp_path / "err").read_text()) == ("[python] stubborn... \n", "")
    assert (tmp_path / "build" / "log" / "stubborn.log").read_text() == logged


def signal_another_thread(pid, signum):
    """Send `signum` to a thread of process `pid` that is not its main thread, as the kernel
    does with a signal for the process while the main thread blocks it."""
    thread = min(int(task) for task in os.listdir(f"/proc/{pid}/task") if int(task) != pid)
    if ctypes.CDLL(None, use_errno=True).tgkill(pid, thread, signum) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


# Python runs signal handlers on the main thread alone; another thread that takes a signal only
# marks it, and a main thread waiting in a system call would not hear of it until the call ends.
@pytest.mark.parametrize(
    "signum, logged",
    [
        (signal.SIGTERM, "started\nINTERRUPTED: the build was stopped by SIGTERM.\n"),
        (signal.SIGHUP, "started\nINTERRUPTED: the build was stopped by SIGHUP.\n"),
        (signal.SIGINT, "started\n"),
    ],
    ids=["SIGTERM", "SIGHUP", "SIGINT"],
)
def test_a_signal_that_another_thread_takes_ends_make_pics_at_once(tmp_path, signum, logged):
    project = tmp_path / "proj"
    write_stubborn_cell(project, "blocking-beside-a-thread")
    with open(tmp_path / "out", "w") as out, open(tmp_path / "err", "w") as err:
        with started_velmora("make-pics", "proj", cwd=tmp_path, timeout=60, stdout=out, stderr=err) as process:
            wait_while_running(process, lambda: has_started(process, project, "blocking-beside-a-thread"))
            signal_another_thread(process.pid, signum)
            process.wait(timeout=PROMPTLY)
    assert how_make_pics_ended(process, tmp_path) == (128 + signum, "[python] stubborn... \n", "", logged)


def test_a_helper_process_that_a_cell_forks_ends_on_sigterm(tmp_path):
    write_module(tmp_path / "proj", "forking.py", FORKING_CELL)
    result = run_velmora("make-pics", "proj", cwd=tmp_path, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    assert ast.literal_eval((tmp_path / "proj" / "exitcodes").read_text()) == [-signal.SIGTERM] * 5


# Forty cells of some 50 ms each: the builds run from about half a second after the start
# (once the command modules are loaded) for two seconds.
SLOW_CELLS = "import time\nimport lithomill as lm\nfrom lithomill.generic import straight\n" + "".join(
    f"\n@lm.cell\ndef cell_{k:02}():\n    time.sleep(0.05)\n    return straight(length=1.0)\n"
    for k in range(40)
)


# Early on, Ctrl-C comes while the command modules load (once the interpreter's own start, when
# no handler is set yet, is over, however loaded the machine); later, while a cell builds, its
# progress text on the console still without a line end.
@pytest.mark.parametrize("delay", [0.2, 0.3, 0.5, 0.7])
def test_ctrl_c_ends_a_command_with_130_from_its_start(tmp_path, delay):
    write_module(tmp_path / "proj", "cells.py", SLOW_CELLS)
    with started_velmora(
        "make-pics", "proj", cwd=tmp_path, timeout=30, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    ) as process:
        time.sleep(delay)
        wait_while_running(process, lambda: holds_ctrl_c(process))
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    assert process.returncode == 130, (out, err)
    assert "Traceback" not in err and err.count("\n") <= 1, err
    assert out == "" or out.endswith("\n")
    assert len(out.splitlines()) < 40


COMMAND_SIGNALS = "{signal.SIGTERM, signal.SIGINT, signal.SIGHUP}"
# A project module whose cell, built before the held one, sets the command's handlers back the
# way signal.signal does, without going through it.
SETTING_BACK_CELL = f"""
    import _signal, signal
    import lithomill as lm
    from lithomill.generic import straight


    @lm.cell
    def a_setting_back():
        for signum in {COMMAND_SIGNALS}:
            _signal.signal(signum, _signal.getsignal(signum))
        return straight(length=1.0)
"""

# Each of the command's signals gets a handler of asyncio's loop, which takes it away again.
TAKING_AWAY = (
    "import asyncio, signal; loop = asyncio.new_event_loop(); "
    f"[(loop.add_signal_handler(s, print), loop.remove_signal_handler(s)) for s in {COMMAND_SIGNALS}]; "
    "loop.close()"
)

# Main threads that Python cannot run a handler on for good.
# held: (setup, step, a module built before), the cell running `step` again and again once it
# said it started.
HELD_CALLS = {
    # Some 7 s a call with one BLAS thread (the command's environment asks for one).
    "numpy": ("matrix = np.random.default_rng(0).random((2500, 2500))", "np.linalg.svd(matrix)", None),
    # The interpreter lock held throughout, for hours.
    "holding-the-lock": ("pass", "sum(range(10**12))", None),
    # The signals blocked on the main thread; another thread takes them.
    "blocking-the-signals": (
        "import signal, threading, time; threading.Thread(target=time.sleep, args=(60,), daemon=True).start(); "
        f"signal.pthread_sigmask(signal.SIG_BLOCK, {COMMAND_SIGNALS})",
        "time.sleep(20)",
        None,
    ),
    # The command's handlers saved and set back, as libraries do around a call of theirs.
    "handlers-set-back": (
        f"import signal; [signal.signal(s, signal.getsignal(s)) for s in {COMMAND_SIGNALS}]",
        "sum(range(10**12))",
        None,
    ),
    "handlers-set-back-by-an-earlier-cell": ("pass", "sum(range(10**12))", SETTING_BACK_CELL),
    # A handler of the cell's own for each signal, taken away again as asyncio's loop does it
    # (which sets the signal's default).
    "handlers-taken-away": (TAKING_AWAY, "sum(range(10**12))", None),
    # More writes in progress than a fixed table would hold.
    "forty-writes-open": (
        "import contextlib, vexlay.files; writes = contextlib.ExitStack(); "
        "[writes.enter_context(vexlay.files.replacing(pathlib.Path(__file__).with_name(f'out{k}'))) for k in range(40)]",
        "sum(range(10**12))",
        None,
    ),
}

# How long a command may take to end when Python cannot run its handler: the deadline's second,
# and some more for a loaded machine.
WITHOUT_PYTHON = 2.5


@pytest.mark.parametrize(
    "signums, status",
    [
        ([signal.SIGTERM], 128 + signal.SIGTERM),
        ([signal.SIGHUP], 128 + signal.SIGHUP),
        ([signal.SIGINT, signal.SIGINT], 130),
    ],
    ids=["SIGTERM", "SIGHUP", "two-ctrl-c"],
)
@pytest.mark.parametrize("call", list(HELD_CALLS))
def test_a_stop_signal_ends_make_pics_held_in_compiled_code(tmp_path, call, signums, status):
    project = tmp_path / "proj"
    setup, step, earlier_module = HELD_CALLS[call]
    write_looping_cell(project, "held", step, setup)
    if earlier_module is not None:
        write_module(project, "a_setting_back.py", earlier_module)
    gds = tmp_path / "build" / "gds"
    gds.mkdir(parents=True)
    (gds / "held.gds").write_bytes(EARLIER)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    with open(tmp_path / "err", "w") as err:
        with started_velmora(
            "make-pics", "proj", cwd=tmp_path, env=env, timeout=60, stdout=subprocess.DEVNULL, stderr=err
        ) as process:
            wait_while_running(process, (project / "started").exists)
            time.sleep(0.5)  # into the call
            for signum in signums:
                process.send_signal(signum)
                time.sleep(0.2)
            process.wait(timeout=WITHOUT_PYTHON)
    note = f"INTERRUPTED: the build was stopped by {signums[-1].name}.\n"
    assert (process.returncode, (tmp_path / "err").read_text()) == (status, "")
    assert (tmp_path / "build" / "log" / "held.log").read_text() == "started\n" + note
    assert hidden_temporaries(tmp_path) == [] and (project / "started").exists()
    assert (gds / "held.gds").read_bytes() == EARLIER


@pytest.mark.parametrize("taken_away", [False, True], ids=["", "handlers-taken-away"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_stop_signal_abandons_a_write_held_in_compiled_code(tmp_path, signum, taken_away):
    # The project's module may take the handlers away while it is collected.
    write_module(tmp_path / "proj", "big.py", LARGE_CELL + ("\n    " + TAKING_AWAY if taken_away else ""))
    gds = tmp_path / "build" / "gds"
    gds.mkdir(parents=True)
    (gds / "big.gds").write_bytes(EARLIER)
    env = holding_writes(tmp_path / "hold", "compiled")
    with started_velmora(
        "make-pics", "proj", cwd=tmp_path, env=env, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    ) as process:
        wait_while_running(process, lambda: held_writes(tmp_path / "hold"))
        assert held_writes(tmp_path / "hold") == ["big.gds"]
        process.send_signal(signum)
        process.wait(timeout=WITHOUT_PYTHON)
    assert process.returncode == 128 + signum
    assert hidden_temporaries(tmp_path) == [] and (gds / "big.gds").read_bytes() == EARLIER
    log = (tmp_path / "build" / "log" / "big.log").read_text()
    assert log.startswith("SUCCESS: Succesfully built 'big.gds'.\n") and log.endswith(interrupted_line(signum))


# The start of a project module whose `task(k)` leaves a file "task<k>" beside the module and
# sleeps SECONDS, which the rest of the module sets.
TASK_MODULE = """
    import concurrent.futures
    import multiprocessing
    import pathlib
    import time

    import lithomill as lm

    HERE = pathlib.Path(__file__).parent


    def task(k):
        (HERE / ("task" + str(k))).touch()
        time.sleep(SECONDS)
"""

# A project module whose cell maps three tasks of a minute over a pool of three `method`
# processes.
POOL_CELL = TASK_MODULE + """
    SECONDS = 60


    @lm.cell
    def pooled():
        with multiprocessing.get_context({method!r}).Pool(3) as pool:
            pool.map(task, range(3), chunksize=1)
"""


def tasks_running(project):
    """Whether every worker of the pooled cell of `project` runs its task."""
    return all((project / f"task{k}").exists() for k in range(3))


def stat_fields(pid):
    """The fields of /proc's stat of process `pid` after its name (its state first), or none
    once it has gone."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:  # ended meanwhile
        return []
    return stat.rpartition(")")[2].split()


def processes_of_group(group):
    """The pids of the processes of the process group `group`, zombies aside."""
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            fields = stat_fields(entry.name)
            if fields and fields[0] != "Z" and int(fields[2]) == group:
                pids.append(int(entry.name))
    return pids


def left_in_group(group, within):
    """The processes of the process group `group` still there after `within` seconds at most. Once
    its leader has ended, a group that is empty stays so: nobody is left to start a process in it."""
    deadline = time.monotonic() + within
    while (left := processes_of_group(group)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return left


@contextlib.contextmanager
def make_pics_in_own_group(folder, env=None, console=subprocess.DEVNULL):
    """`velmora make-pics proj` run in `folder` as the leader of a process group of its own,
    its standard streams both `console`: the process and its group, after which no process of
    the group is left."""
    with started_velmora(
        "make-pics", "proj", cwd=folder, env=env, timeout=30, start_new_session=True,
        stdout=console, stderr=console,
    ) as process:
        try:
            yield process, process.pid
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)


# Thirty runs in three batches, which run side by side.
@pytest.mark.parametrize("batch", range(3))
def test_no_process_is_forked_once_the_command_ends(tmp_path, batch):
    # The group's signal ends the pool's workers too, and the pool's own thread forks new ones
    # while the command ends; none may outlive it.
    project = tmp_path / "proj"
    write_module(project, "pooled.py", POOL_CELL.format(method="fork"))
    for run in range(10):
        for task in project.glob("task*"):
            task.unlink()
        with make_pics_in_own_group(tmp_path) as (process, group):
            wait_while_running(process, lambda: tasks_running(project))
            time.sleep((run + batch * 10) / 300)
            os.killpg(group, signal.SIGTERM)
            process.wait(timeout=PROMPTLY)
            left = left_in_group(group, 3)
        assert (process.returncode, left) == (128 + signal.SIGTERM, []), f"run {run}"


# A project module whose cell starts a thread that starts processes of 30 s again and again
# (`starter`), runs `setup`, says it started and runs `step` again and again.
STARTING_CELL = """
import os
import pathlib
import signal
import subprocess
import threading
import time

import numpy as np
import lithomill as lm


def forks():
    while True:
        if os.fork() == 0:
            time.sleep(30)
            os._exit(0)
        time.sleep(0.005)


def spawns():
    while True:
        subprocess.Popen(["sleep", "30"])
        time.sleep(0.02)


@lm.cell
def starting():
    threading.Thread(target={starter}, daemon=True).start()
    {setup}
    pathlib.Path(__file__).with_name("started").touch()
    while True:
        {step}
"""


# The signal to the group reaches every process started before it; one started after would
# outlive the command unless the command starts none once it is ending. subprocess blocks every
# signal in the spawning thread while it spawns: a spawn under way while the signal waits for a
# thread to take it (the main thread not yet scheduled, on a loaded machine) is not told of it,
# as in plain Python; the thread takes the signal at once after it, and starts no other.
@pytest.mark.parametrize(
    "starter, setup, step, under_way",
    [
        # The main thread blocks the signals: the forking thread takes them, between forks or
        # during one.
        ("forks", f"signal.pthread_sigmask(signal.SIG_BLOCK, {COMMAND_SIGNALS})", "time.sleep(1)", 0),
        # Python runs no handler until the call returns, a second later.
        ("spawns", "matrix = np.random.default_rng(0).random((1500, 1500))", "np.linalg.svd(matrix)", 1),
    ],
    ids=["forking-beside-a-blocking-main-thread", "spawning-beside-a-long-call"],
)
def test_nothing_started_once_the_command_ends_outlives_it(tmp_path, starter, setup, step, under_way):
    project = tmp_path / "proj"
    write_module(project, "starting.py", STARTING_CELL.format(starter=starter, setup=setup, step=step))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    for run in range(3):
        (project / "started").unlink(missing_ok=True)
        with make_pics_in_own_group(tmp_path, env) as (process, group):
            wait_while_running(process, (project / "started").exists)
            time.sleep(0.3 + run / 10)
            os.killpg(group, signal.SIGTERM)
            process.wait(timeout=WITHOUT_PYTHON)
            left = left_in_group(group, 3)
        assert (process.returncode, len(left) <= under_way) == (128 + signal.SIGTERM, True), f"run {run}: {left}"


@pytest.mark.parametrize("to_group", [False, True], ids=["command", "group"])
@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_ctrl_c_leaves_no_semaphore_of_a_pool_to_the_resource_tracker(tmp_path, method, to_group):
    project = tmp_path / "proj"
    write_module(project, "pooled.py", POOL_CELL.format(method=method))
    with make_pics_in_own_group(tmp_path, console=subprocess.PIPE) as (process, group):
        wait_while_running(process, lambda: tasks_running(project))
        if to_group:
            os.killpg(group, signal.SIGINT)
        else:
            process.send_signal(signal.SIGINT)
        # The pool's own clean-up can hang (its workers restarted meanwhile hold its queue's
        # lock): a second Ctrl-C then ends the command at once, as a user would.
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(timeout=10)
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
        # The tracker, which outlives the command, writes to the same stream: read to its end.
        out, err = process.communicate(timeout=30)
    assert process.returncode == 130
    assert "resource_tracker" not in err, err
    if not to_group:  # workers that get Ctrl-C themselves report it, as in any Python program
        assert err == ""


# A module of many small cells, each a straight of its own length: the command builds and writes
# some two thousand cells a second, so a signal comes at any step of a cell's build and write.
def tiny_cells(count):
    return "import lithomill as lm\nfrom lithomill.generic import straight\n" + "".join(
        f"\n@lm.cell\ndef cell_{k:04}():\n    return straight(length={1 + k / 1000})\n" for k in range(count)
    )


def read_logs(build, signum):
    """The cells of the logs in `build` that a build cut short, and those whose log does not
    tell the truth: each must end with its success line and have its GDS file in place, or end
    with one INTERRUPTED line of `signum` and have none (the build folder starts empty). A
    first Ctrl-C that cuts the build before the success line leaves the log empty (the cells
    print nothing)."""
    cut, untrue = [], {}
    note = interrupted_line(signum)
    for log in (build / "log").rglob("*.log"):
        text, name = log.read_text(), log.stem
        gds = build / "gds" / log.parent.relative_to(build / "log") / f"{name}.gds"
        if "INTERRUPTED" in text or (signum == signal.SIGINT and text == ""):
            cut.append(name)
            if not text.endswith(note if text else "") or text.count("INTERRUPTED") > 1 or gds.exists():
                untrue[name] = text
        elif not (text.endswith(f"SUCCESS: Succesfully built '{name}.gds'.\n") and gds.exists()):
            untrue[name] = text
    return cut, untrue


def interrupted_line(signum):
    return f"INTERRUPTED: the build was stopped by {signal.Signals(signum).name}.\n"


@pytest.mark.parametrize(
    "signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=["SIGTERM", "SIGHUP", "SIGINT"]
)
@pytest.mark.parametrize(
    "args, build",
    [(["make-pics", "proj"], "build"), (["make-pdk", "out", "--pdk", "tiny_pdk"], "out")],
    ids=["make-pics", "make-pdk"],
)
def test_the_logs_of_a_cut_build_tell_the_truth(tmp_path, args, build, signum):
    cells = tiny_cells(3000)
    write_module(tmp_path / "src" / "proj", "cells.py", cells)
    write_module(tmp_path / "pdks", "tiny_pdk.py", cells + "\nimport sys\n\nPDK = lm.Pdk('tiny', cells=lm.get_cells(sys.modules[__name__]))\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "pdks"))
    moments = random.Random(f"{args[0]}-{signum}")
    for run in range(30):
        folder = tmp_path / str(run)
        shutil.copytree(tmp_path / "src", folder)
        (folder / "out").mkdir()
        with open(folder / "console", "w") as console:
            with started_velmora(*args, cwd=folder, env=env, timeout=60, stdout=console) as process:
                logs = folder / build / "log"
                wait_while_running(process, lambda: any(logs.rglob("*.log")))  # noqa: B023
                time.sleep(moments.uniform(0, 0.3))
                process.send_signal(signum)
                process.wait(timeout=PROMPTLY)
        cut, untrue = read_logs(folder / build, signum)
        # Status 0 when the signal came after the last cell.
        assert (process.returncode in (0, ending_status(signum)), untrue) == (True, {}), f"run {run}"
        assert len(cut) <= 1 and hidden_temporaries(folder) == []
        # A console line that the signal cut, its progress text perhaps not yet written (a blank
        # line): its cell's log says so, or has not been started (a first Ctrl-C raises in the
        # command's own code there).
        last = (folder / "console").read_text().splitlines()[-1]
        if not last.endswith(".gds"):
            name = last.partition("] ")[2].partition("...")[0]
            unlogged = signum == signal.SIGINT and not cut and not any(logs.rglob(f"{name}.log"))
            assert (len(cut) == 1 and name in ("", cut[0])) or unlogged, f"run {run}: {last}"


# A thread of the cell prints into the log every 2 ms while the main thread loops in Python.
TICKING = (
    "import threading, time; threading.Thread(target=lambda: [(print('tick', flush=True), "
    "time.sleep(0.002)) for _ in iter(int, 1)], daemon=True).start()"
)


@pytest.mark.parametrize("console", ["devnull", "unread-pipe"])
def test_the_note_is_the_whole_last_line_of_a_log_that_a_thread_writes(tmp_path, console):
    project = tmp_path / "proj"
    write_looping_cell(project, "ticking", "sum(range(1000))", TICKING)
    log = tmp_path / "build" / "log" / "ticking.log"
    stdout = subprocess.DEVNULL if console == "devnull" else subprocess.PIPE
    for run in range(20):
        (project / "started").unlink(missing_ok=True)
        with started_velmora(
            "make-pics", "proj", cwd=tmp_path, timeout=30, stdout=stdout, stderr=subprocess.DEVNULL
        ) as process:
            wait_while_running(process, (project / "started").exists)
            time.sleep(0.05 + run / 100)
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=PROMPTLY)
        lines = log.read_text().split("\n")
        assert process.returncode == 128 + signal.SIGTERM, f"run {run}"
        assert lines[-2:] == [interrupted_line(signal.SIGTERM)[:-1], ""], f"run {run}: {lines[-3:]}"
        assert set(lines[:-2]) <= {"started", "tick"}, f"run {run}"


# The deadline's own signal, from anyone else: what it would do without velmora.
DEADLINE_SIGNAL = signal.SIGRTMIN + 5


def test_the_deadline_signal_from_anyone_else_ends_make_pics_by_that_signal(tmp_path):
    project = tmp_path / "proj"
    write_looping_cell(project, "looping", "time.sleep(0.01)", "import time")
    with started_velmora(
        "make-pics", "proj", cwd=tmp_path, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    ) as process:
        wait_while_running(process, (project / "started").exists)
        process.send_signal(DEADLINE_SIGNAL)
        process.wait(timeout=PROMPTLY)
    assert process.returncode == -DEADLINE_SIGNAL


# After a handling in the program's own process, and in a child forked during one, the deadline
# signal does what it did before: the default action, or the program's own handler.
DEADLINE_SIGNAL_AFTERWARDS = """
import os, signal, sys
{before}
from velmora.cli.signals import command_handling

with command_handling(130):
    child = os.fork()
    if child == 0:
        os.kill(os.getpid(), signal.SIGRTMIN + 5)
        os._exit(0)
    print(os.waitpid(child, 0)[1] & 0x7F == signal.SIGRTMIN + 5 {child_ends}, flush=True)
os.kill(os.getpid(), signal.SIGRTMIN + 5)
print("went on", flush=True)
"""


@pytest.mark.parametrize(
    "before, child_ends, returncode, out",
    [
        ("", "", -DEADLINE_SIGNAL, "True\n"),
        ("signal.signal(signal.SIGRTMIN + 5, lambda *_: print('handled', flush=True))", "or True",
         0, "handled\nTrue\nhandled\nwent on\n"),
    ],
    ids=["default", "own-handler"],
)
def test_the_deadline_signal_is_as_before_after_a_handling_and_in_a_forked_child(before, child_ends, returncode, out):
    program = DEADLINE_SIGNAL_AFTERWARDS.format(before=before, child_ends=child_ends)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (returncode, out, "")


# The cell shows its progress without a line end, then holds on: in Python, or in one call of
# compiled code, so that the deadline ends the command.
@pytest.mark.parametrize(
    "step", ["time.sleep(3600)", "sum(range(10**12))"], ids=["python-ending", "deadline"]
)
def test_the_note_starts_a_line_of_its_own(tmp_path, step):
    project = tmp_path / "proj"
    write_looping_cell(project, "progress", f'print("\\rprogress 50%", end="", flush=True); {step}', "import time")
    log = tmp_path / "build" / "log" / "progress.log"
    with started_velmora(
        "make-pics", "proj", cwd=tmp_path, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    ) as process:
        wait_while_running(process, lambda: log.exists() and log.read_bytes().endswith(b"progress 50%"))
        time.sleep(0.3)  # into the step's call
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=WITHOUT_PYTHON)
    log = log.read_bytes().decode()
    assert (process.returncode, log) == (128 + signal.SIGTERM, "started\n\rprogress 50%\n" + interrupted_line(signal.SIGTERM))


# A project module whose cell leaves a daemonic helper process and a process pool whose two
# workers run tasks of two seconds, then holds on.
HELPERS_CELL = TASK_MODULE + """
    SECONDS = 2


    @lm.cell
    def helped():
        context = multiprocessing.get_context({method!r})
        context.Process(target=time.sleep, args=(60,), daemon=True).start()
        pool = concurrent.futures.ProcessPoolExecutor(2, mp_context=context)
        for k in range(20):
            pool.submit(task, k)
        while True:
            time.sleep(0.01)
"""


# Ctrl-C to the command's process alone (an editor's stop button): the interpreter's exit would
# terminate the daemonic helper and stop the pool's workers, and so does the command's end.
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_ctrl_c_to_the_command_alone_leaves_none_of_its_helpers(tmp_path, method):
    project = tmp_path / "proj"
    write_module(project, "helped.py", HELPERS_CELL.format(method=method))
    with make_pics_in_own_group(tmp_path) as (process, group):
        wait_while_running(process, lambda: all((project / f"task{k}").exists() for k in range(2)))
        process.send_signal(signal.SIGINT)
        process.wait(timeout=PROMPTLY)
        left = left_in_group(group, 10)
    assert (process.returncode, left) == (130, [])


def stopped_with_ctrl_c(process, group, to_group):
    """Ctrl-C to the process group `group` of make-pics `process` (`to_group`), or to the process
    alone: the processes of the group still there once it has ended (5 s at most)."""
    if to_group:
        os.killpg(group, signal.SIGINT)
    else:
        process.send_signal(signal.SIGINT)
    process.wait(timeout=PROMPTLY)
    return left_in_group(group, 5)


# A project module whose cell maps `tasks` tasks over a process pool of `workers` workers of its
# module's, never shut down: each task builds a variant of a straight and writes it into
# build/variants.
VARIANTS_CELL = """
    import concurrent.futures
    import multiprocessing
    import pathlib

    import lithomill as lm
    from lithomill.generic import straight

    VARIANTS = pathlib.Path(__file__).parents[1] / "build" / "variants"
    POOL = concurrent.futures.ProcessPoolExecutor({workers}, mp_context=multiprocessing.get_context("fork"))


    def variant(k):
        VARIANTS.mkdir(parents=True, exist_ok=True)
        straight(length=1.0 + k).write_gds(str(VARIANTS / f"v{{k}}.gds"))


    @lm.cell
    def variants():
        list(POOL.map(variant, range({tasks})))
        return straight(length=1.0)
"""


# Ctrl-C while the pool's workers write: the workers unwind their writes, whether the command's
# ending interrupts them or the group's Ctrl-C has reached them already, none of them starts
# another task, and none is left. Each write holds, and notices Ctrl-C only every 0.2 s, as one
# in compiled code would. Interrupted, they report nothing in the cell's log: their pool takes
# the KeyboardInterrupt. (The group's Ctrl-C, which reaches every worker, is left as in plain
# Python where the pool itself acts before the command's ending: a worker that it ends while it
# waits for work can make the pool terminate the others, and workers may take tasks queued
# meanwhile. So its row has no worker waiting and no task queued.)
@pytest.mark.parametrize(
    "to_group, workers, tasks",
    [(False, 2, 2), (False, 4, 2), (False, 2, 6), (True, 2, 2)],
    ids=["command-all-writing", "command-two-waiting", "command-tasks-queued", "group-all-writing"],
)
def test_ctrl_c_lets_the_writes_of_a_pool_unwind(tmp_path, to_group, workers, tasks):
    write_module(tmp_path / "proj", "variants.py", VARIANTS_CELL.format(workers=workers, tasks=tasks))
    env = holding_writes(tmp_path / "hold", 60, step=0.2)
    with make_pics_in_own_group(tmp_path, env) as (process, group):
        wait_while_running(process, lambda: len(held_writes(tmp_path / "hold")) == 2)
        assert sorted(held_writes(tmp_path / "hold")) == ["v0.gds", "v1.gds"]
        left = stopped_with_ctrl_c(process, group, to_group)
    assert (process.returncode, left, hidden_temporaries(tmp_path)) == (130, [], [])
    assert sorted(held_writes(tmp_path / "hold")) == ["v0.gds", "v1.gds"]
    if not to_group and workers <= tasks:  # a worker that waits may be slow to take its word
        assert (tmp_path / "build" / "log" / "variants.log").read_text() == ""


# A project module whose cell has the two workers of its module's process pool run one short
# task, says it started, then holds on: the workers wait for work.
WAITING_POOL_CELL = TASK_MODULE + """
    SECONDS = 0
    POOL = concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("fork"))


    @lm.cell
    def waiting():
        POOL.submit(task, 0).result()
        (HERE / "started").touch()
        while True:
            time.sleep(0.01)
"""


# Workers that wait for work end on their pool's own word, as at the end of a Python program:
# none is interrupted, so none reports a KeyboardInterrupt in the cell's log.
def test_ctrl_c_ends_the_waiting_workers_of_a_pool_quietly(tmp_path):
    project = tmp_path / "proj"
    write_module(project, "waiting.py", WAITING_POOL_CELL)
    with make_pics_in_own_group(tmp_path) as (process, group):
        wait_while_running(process, (project / "started").exists)
        left = stopped_with_ctrl_c(process, group, to_group=False)
    assert (process.returncode, left) == (130, [])
    assert (tmp_path / "build" / "log" / "waiting.log").read_text() == ""


# A project module whose cell has the two workers of its module's process pool run one short
# task, stops them (as a loaded machine may leave a worker unscheduled), shuts the pool down
# without waiting, so that the pool's own thread gives them its word to end, says it started
# once the word is sent, then holds on. The file "workers" beside it lists their pids.
TOLD_POOL_CELL = TASK_MODULE + """
    import os
    import signal

    SECONDS = 0
    POOL = concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("fork"))


    def state(pid):
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]


    @lm.cell
    def told():
        POOL.submit(task, 0).result()
        workers = [worker.pid for worker in POOL._processes.values()]
        for pid in workers:
            os.kill(pid, signal.SIGSTOP)
        while any(state(pid) != "T" for pid in workers):
            time.sleep(0.01)
        queue = POOL._call_queue
        POOL.shutdown(wait=False)
        while not queue._closed:  # the pool's thread closes it once its word is sent
            time.sleep(0.01)
        (HERE / "workers").write_text(" ".join(map(str, workers)))
        (HERE / "started").touch()
        while True:
            time.sleep(0.01)
"""


def process_state(pid):
    """The state of process `pid` as /proc shows it ("T": stopped, "S": asleep), "" once gone."""
    return (stat_fields(pid) or [""])[0]


def pending_signals(pid):
    """The signals pending for process `pid`."""
    pending = 0
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, value = line.partition(":")
        if name in ("SigPnd", "ShdPnd"):
            pending |= int(value, 16)
    return {signal.Signals(number) for number in range(1, 32) if pending >> (number - 1) & 1}


# Workers that have their pool's own word to end and have not taken it yet are not interrupted:
# the word ends them, or they are terminated when the second is up.
def test_ctrl_c_interrupts_no_worker_that_its_pool_told_to_end(tmp_path):
    project = tmp_path / "proj"
    write_module(project, "told.py", TOLD_POOL_CELL)
    with make_pics_in_own_group(tmp_path) as (process, _):
        wait_while_running(process, (project / "started").exists)
        workers = [int(pid) for pid in (project / "workers").read_text().split()]
        assert [process_state(pid) for pid in workers] == ["T", "T"]
        process.send_signal(signal.SIGINT)
        process.wait(timeout=PROMPTLY)
        pending = [pending_signals(pid) for pid in workers]
    assert process.returncode == 130
    assert pending == [{signal.SIGTERM}, {signal.SIGTERM}]


# A project module whose cell leaves a daemonic helper process that, once Ctrl-C interrupts
# it, takes a moment to clean up, and says so with the file "cleaned" beside the module.
CLEANING_HELPER_CELL = TASK_MODULE + """
    SECONDS = 60


    def helper():
        try:
            task(0)
        except KeyboardInterrupt:
            time.sleep(0.2)
            (HERE / "cleaned").touch()


    @lm.cell
    def helped():
        multiprocessing.get_context("fork").Process(target=helper, daemon=True).start()
        while True:
            time.sleep(0.01)
"""


def helper_sleeps(process, project):
    """Whether the one helper process of make-pics `process` sleeps in its task of `project`:
    once the task has begun, the sleep is the only call that the helper waits in (state S)."""
    if not (project / "task0").exists():
        return False
    helpers = [pid for pid in processes_of_group(process.pid) if pid != process.pid]
    return len(helpers) == 1 and process_state(helpers[0]) == "S"


# The helper's clean-up runs whole: the command's ending interrupts it once, or not at all when
# the group's Ctrl-C has reached it already. Ctrl-C comes once the helper sleeps: one that came
# just as it went into the sleep would be heard only when the sleep ends, in any Python program.
@pytest.mark.parametrize("to_group", [False, True], ids=["command", "group"])
def test_ctrl_c_lets_a_helper_clean_up(tmp_path, to_group):
    project = tmp_path / "proj"
    write_module(project, "helped.py", CLEANING_HELPER_CELL)
    with make_pics_in_own_group(tmp_path) as (process, group):
        wait_while_running(process, lambda: helper_sleeps(process, project))
        left = stopped_with_ctrl_c(process, group, to_group)
    assert (process.returncode, left, (project / "cleaned").exists()) == (130, [], True)


# A forked helper holds a Ctrl-C pending (blocked) until the program tells it to take it: the
# ending, looking whether Ctrl-C has reached the helper, must see it whichever of its looks the
# helper takes the Ctrl-C at. The program makes it take the Ctrl-C just after the ending has read
# the note that the helper's handler leaves ("note"), or just before the ending reads the helper's
# pending signals ("pending"), and prints what the ending concluded.
TAKEN_WHILE_LOOKED_AT = """
import os, pathlib, signal, sys, time
from velmora.cli import _signals, signals

signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
told, tell = os.pipe()
helper = os.fork()
if helper == 0:
    os.read(told, 1)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        time.sleep(60)
    except KeyboardInterrupt:
        os._exit(0)
    os._exit(1)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
os.kill(helper, signal.SIGINT)
while "ShdPnd:\t0000000000000002" not in pathlib.Path(f"/proc/{helper}/status").read_text():
    time.sleep(0.001)
noted = _signals.interrupted_already

def take():
    os.write(tell, b"x")
    while not noted(helper):
        time.sleep(0.001)

def noted_then_taken(pid):
    was = noted(pid)
    take()
    return was

def taken_then_opened(path, *args):
    take()
    return open(path, *args)

if sys.argv[1] == "note":
    _signals.interrupted_already = noted_then_taken
else:
    signals.open = taken_then_opened  # the ending opens only the helper's status
reached = signals._interrupted_already(helper)
os.write(tell, b"x")  # if the ending did not look where the helper was to take it
print(reached, os.waitpid(helper, 0)[1], flush=True)
"""


@pytest.mark.parametrize("taken_at", ["note", "pending"])
def test_a_ctrl_c_that_a_helper_takes_while_the_ending_looks_counts(taken_at):
    done = subprocess.run(
        [sys.executable, "-c", TAKEN_WHILE_LOOKED_AT, taken_at],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "True 0\n", "")
