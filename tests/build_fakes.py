"""Fakes for the build commands and the watcher: a PDK whose cells print, fail or build nothing,
and components whose GDS write prints or fails."""

import os
import pathlib
import signal
import sys
import textwrap


class FakeComponent:
    """A built cell whose GDS file is a text file holding its name."""

    def __init__(self, name, write_error=None):
        self.name = name
        self.write_error = write_error

    def write_gds(self, path):
        print(f"writing {self.name}")
        print(f"stderr while writing {self.name}", file=sys.stderr)
        if self.write_error is not None:
            raise self.write_error
        pathlib.Path(path).write_text(self.name)


def cell(name, *, error=None, result="component", write_error=None):
    """A cell factory that prints to both streams, then raises `error` or returns its result."""

    def factory():
        print(f"building {name}")
        print(f"stderr of {name}", file=sys.stderr)
        if error is not None:
            raise error
        return FakeComponent(name, write_error) if result == "component" else result

    factory.__name__ = name
    return factory


class FakePdk:
    def __init__(self, cells=(), name="fake"):
        self.name = name
        self.cells = {factory.__name__: factory for factory in cells}
        self.calls = []

    def activate(self):
        self.calls.append(("activate",))

    def register_cells(self, **cells):
        self.calls.append(("register_cells", list(cells)))
        self.cells.update(cells)


class FakeLm:
    """Builds by name from one fake PDK and records what it was asked to build."""

    def __init__(self, pdk):
        self.pdk = pdk
        self.built = []

    def get_active_pdk(self):
        return self.pdk

    def get_component(self, *args, **kwargs):
        assert not kwargs and len(args) == 1
        self.built.append(args[0])
        return self.pdk.cells[args[0]]()


def write_module(folder, relative, source):
    """Write a Python module of a project (dedented), making its folders."""
    path = pathlib.Path(folder, relative)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(source))
    return path


STRAIGHT_YAML = "instances:\n  s:\n    component: straight\n"


# A project module that leaves a file "<its name>.imported" beside itself when its code runs, and
# whose cell would take the place of the generic PDK's taper.
MARKING_MODULE = """
    import pathlib

    import lithomill as lm
    from lithomill.generic import straight

    pathlib.Path(__file__).with_suffix(".imported").touch()


    @lm.cell
    def taper():
        return straight(length=99.0)
"""


# A project module whose cell `big`, also offered as the PDK `PDK` for make-pdk, is a layout of
# 200,000 squares: it builds in about a second, and its GDS file (13 MB) takes some 0.3 s to
# write and check, long enough for a test to act while the write is in progress.
LARGE_CELL = """
    import lithomill as lm


    @lm.cell
    def big():
        c = lm.Component()
        for k in range(200_000):
            x, y = 2 * (k % 500), 2 * (k // 500)
            c.add_polygon([(x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1)])
        return c


    PDK = lm.Pdk("large", cells={"big": big})
"""



# A project module whose cell starts helper processes with multiprocessing's fork context,
# stops each with terminate() (SIGTERM) and writes their exit codes to "exitcodes" beside itself.
# A helper that is not stopped within 10 s is killed, so its code shows as -9.
FORKING_CELL = """
    import multiprocessing
    import pathlib
    import time

    import lithomill as lm
    from lithomill.generic import straight


    def helper():
        while True:
            time.sleep(0.01)


    @lm.cell
    def forking():
        codes = []
        for _ in range(5):
            child = multiprocessing.get_context("fork").Process(target=helper)
            child.start()
            child.terminate()
            child.join(timeout=10)
            if child.exitcode is None:
                child.kill()
                child.join()
            codes.append(child.exitcode)
        pathlib.Path(__file__).with_name("exitcodes").write_text(repr(codes))
        return straight(length=1.0)
"""


# A project module whose cell `stubborn` never ends, holding on as real cells can (`hold`): it
# prints "started" into its log, writes the pids of the helper processes it leaves running to the
# file "children" beside itself (for the test to end them) and then leaves the file "started"
# there. A helper writes nothing to the console: only the command itself holds its streams.
STUBBORN_CELL = """
import multiprocessing
import os
import pathlib
import subprocess
import threading
import time

import lithomill as lm

HERE = pathlib.Path(__file__).parent


def started(*children):
    (HERE / "children").write_text(" ".join(str(child.pid) for child in children))
    (HERE / "started").touch()


def quiet_sleep(seconds):
    for descriptor in (1, 2):
        os.dup2(os.open(os.devnull, os.O_WRONLY), descriptor)
    time.sleep(seconds)


def start(method, seconds):
    child = multiprocessing.get_context(method).Process(target=quiet_sleep, args=(seconds,))
    child.start()
    return child


@lm.cell
def stubborn():
    print("started")
{hold}
"""

STUBBORN_HOLDS = {
    # Helper processes forked one after another: a signal comes at any moment of a fork.
    "forking": """
    started()
    while True:
        start("fork", 0).join()
""",
    # A helper process that lives on, which multiprocessing's exit function would wait for.
    "fork-child": """
    started(start("fork", 60))
    while True:
        time.sleep(0.01)
""",
    "spawn-child": """
    started(start("spawn", 60))
    while True:
        time.sleep(0.01)
""",
    # Code that catches everything, the exceptions of signals and watch's stop included, and says
    # so with the file "swallowed" (one raised between two tries is not caught).
    "catching": """
    started()
    while True:
        try:
            time.sleep(0.01)
        except BaseException:
            (HERE / "swallowed").touch()
""",
    # A call that blocks in the kernel: the wait for a child process, spawned before the cell
    # says it started (a child started once the command is ending ends at once).
    "blocking": """
    child = subprocess.Popen(["sleep", "20"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started(child)
    child.wait()
""",
    # The same beside a thread of the cell's own, which can take a signal sent to the process.
    "blocking-beside-a-thread": """
    threading.Thread(target=time.sleep, args=(60,), daemon=True).start()
    child = subprocess.Popen(["sleep", "20"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started(child)
    child.wait()
""",
}


def write_stubborn_cell(project, hold):
    """The module stubborn.py of `project`, whose cell holds on as STUBBORN_HOLDS[hold] says."""
    path = pathlib.Path(project, "stubborn.py")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(STUBBORN_CELL.format(hold=STUBBORN_HOLDS[hold]))
    return path


# A project module whose cell `name` runs `setup`, prints "started" into its log, leaves the file
# "started" beside itself and then runs `step` again and again (each one line of code).
LOOPING_CELL = """
import os
import pathlib

import numpy as np
import lithomill as lm


@lm.cell
def {name}():
    {setup}
    print("started", flush=True)
    pathlib.Path(__file__).with_name("started").touch()
    while True:
        {step}
"""


def write_looping_cell(project, name, step, setup="pass"):
    """The module `<name>.py` of `project`, whose cell `name` loops over `step` (see LOOPING_CELL)."""
    return write_module(project, f"{name}.py", LOOPING_CELL.format(name=name, step=step, setup=setup))


def end_children(project):
    """Kill the helper processes that the stubborn cell of `project` left running."""
    children = pathlib.Path(project, "children")
    if not children.exists():
        return
    for pid in children.read_text().split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
