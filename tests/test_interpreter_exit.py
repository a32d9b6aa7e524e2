"""A program ends as the same program of plain Python functions would: a daemon thread inside a
call of a compiled module neither crashes the exit nor holds it up, whatever it is doing, and the
program ends with its own status.

The first table runs each compiled function again and again on a daemon thread while the main
thread returns in the middle of a call; every call runs Python code beneath it, where the
interpreter may switch threads and end the daemon thread there. The second table holds programs
as users write them, whose daemon threads hold a lock, wait for a pool, never return, or import a
module for the first time while the program is exiting. Each case ends ten programs in fresh
processes, all at once, so that the exits land at many points of the calls.

shapely runs GEOS without the interpreter lock, and a daemon thread inside it while CPython 3.11
to 3.13 finalize can crash a program of plain Python functions too: the first table's programs put
plain-Python geometry in its place (plain_geometry), so that only velmora's frames decide a case.
The second table's programs reach no shapely call.
"""

import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
DEMO = TESTS.parent / "examples" / "demo"
EXITS = 10  # programs ended for each case


def exit_all_at_once(codes, tmp_path, added_files=None):
    """Runs each program of `codes` in a fresh interpreter, all at once, and checks that every one
    ends with status 0 and no fatal error; returns their standard outputs.

    Each runs in a folder of its own with a copy of the demo project ("pics", and `{pics}` in a
    program is its absolute path) that holds `added_files` (name: text) too. Output goes to
    files, so that no full pipe holds up a thread of a program.
    """
    with contextlib.ExitStack() as stack:
        runs = []
        for index, code in enumerate(codes):
            folder = tmp_path / f"exit{index}"
            shutil.copytree(DEMO, folder / "pics")
            for name, text in (added_files or {}).items():
                (folder / "pics" / name).write_text(text)
            out = stack.enter_context(open(tmp_path / f"exit{index}.out", "w+"))
            err = stack.enter_context(open(tmp_path / f"exit{index}.err", "w+"))
            code = code.replace("{pics}", str(folder / "pics"))
            process = subprocess.Popen(
                [sys.executable, "-c", code], cwd=folder, stdout=out, stderr=err
            )
            stack.callback(end, process)
            runs.append((process, out, err))
        outputs = []
        for index, (process, out, err) in enumerate(runs):
            process.wait(timeout=300)
            out.seek(0)
            err.seek(0)
            stderr = err.read()
            assert process.returncode == 0, f"program {index}: {stderr[-3000:]}"
            assert "FATAL" not in stderr and "Fatal Python error" not in stderr, index
            outputs.append(out.read())
        return outputs


def end(process):
    """Kills a program that is still running (a check failed before it was waited for)."""
    process.kill()
    process.wait()


# Each setup runs in a copy of the demo project's folder ("pics") and defines `call()`.
CALLS = {
    "pdk.get_default_params": """
        from velmora import pdk
        call = lambda: pdk.get_default_params("ring")
        """,
    "netlist.amend_netlist of 400 placed instances": """
        import velmora.netlist as netlist
        instances = {f"s{i}": {"component": "straight", "settings": {"length": 10}}
                     for i in range(400)}
        placements = {f"s{i}": {"x": 20 * i, "y": 0} for i in range(400)}
        given = {"instances": instances, "placements": placements}
        call = lambda: netlist.amend_netlist("top", given)
        """,
    "netlist._rdp of 200,000 points": """
        import velmora.netlist as netlist
        points = [(float(i), float(i * 7919 % 13)) for i in range(200_000)]
        call = lambda: netlist._rdp(points, 0.5)
        """,
    "show.show of a project cell": """
        import types
        import velmora.communication as communication
        from velmora import show
        from velmora.shared import register_cells
        os.environ["QUENDO_PROJECT_DIR"] = os.getcwd()
        register_cells("pics")
        connection = types.SimpleNamespace(send=lambda message: None, close=lambda: None)
        communication.websocket = types.SimpleNamespace(
            create_connection=lambda *args, **kwargs: connection)
        call = lambda: show.show("ring_filter")
        """,
    "communication.send_message": """
        import types
        import velmora.communication as communication
        from velmora.models import ShowMessage
        message = ShowMessage(mime="plain", content="x" * 100_000)
        connection = types.SimpleNamespace(send=lambda text: len(text), close=lambda: None)
        communication.websocket = types.SimpleNamespace(
            create_connection=lambda *args, **kwargs: connection)
        call = lambda: communication.send_message(message)
        """,
    "_simulate circuit function on a closed port": """
        import types
        import velmora._simulate as simulate
        netlist = types.SimpleNamespace(root={"instances": {}})
        # jax's own compiled frames end the process when the interpreter ends a thread inside
        # them, as they do in a program of Python functions; numpy does the grid's checks here.
        import numpy
        simulate.jnp = numpy
        # pydantic runs the request record's Python validator inside its own compiled frames,
        # which abort or crash when the interpreter ends the thread there, in a program of
        # Python functions too; a plain record stands in.
        class SimulationData:
            def __init__(self, netlist, config):
                self.netlist, self.config = netlist, config

            def model_dump(self):
                return {"netlist": self.netlist.root, "config": self.config.model_dump()}

        simulate.SimulationData = SimulationData
        call = simulate._circuit_df(netlist, "generic", "http://127.0.0.1:9")
        """,
    "watcher.PicsWatcher rebuilding a cell": """
        from watchdog.events import FileModifiedEvent
        from velmora.watcher import PicsWatcher
        watcher = PicsWatcher("pics")
        event = FileModifiedEvent(os.path.abspath("pics/ring_filter.pic.yml"))
        call = lambda: watcher.on_modified(event)
        """,
    "make_pics.make_pics": """
        from velmora.cli.make_pics import make_pics
        call = lambda: make_pics("pics")
        """,
    "make_pdk.make_pdk": """
        from velmora.cli.make_pdk import make_pdk
        os.mkdir("pdk_build")
        call = lambda: make_pdk("pdk_build")
        """,
    "amend_netlist._amend_netlist_post": """
        from velmora.cli.amend_netlist import _amend_netlist_post
        call = lambda: _amend_netlist_post("pics/ring_filter.pic.yml", "", "stdout", "", "generic")
        """,
    "make_schema.make_schema": """
        from velmora.cli.make_schema import make_schema
        call = lambda: make_schema("pics/ring_filter.pic.yml", outpath="schema.json")
        """,
    "tree._tree": """
        from velmora.cli.tree import _tree
        call = lambda: _tree("pics")
        """,
    "render_3d.render_3d": """
        import types
        from velmora.cli.render_3d import render_3d
        # The page goes to a sink that is no io file: the write of a page holds the file's own
        # lock long enough that the exit may find it taken, which ends a program of Python
        # functions too with a fatal error.
        sys.stdout = types.SimpleNamespace(write=len, flush=lambda: None)
        call = lambda: render_3d("pics/ring_filter.pic.yml")
        """,
    "bbox.bbox": """
        import lithomill
        from velmora.cli.bbox import bbox
        lithomill.get_component("ring").write_gds("ring.gds")
        call = lambda: bbox("ring.gds", outpath="ring_box.gds")
        """,
}

PRELUDE = f"""
import os
import sys
import threading
import time
sys.path.insert(0, {str(TESTS)!r})
import plain_geometry
plain_geometry.use_plain_geometry()
import lithomill
lithomill.get_generic_pdk().activate()
"""

# A failing call (an exit status of a command, a refused connection) is called again all the same.
RUN = """
started = threading.Event()

def again_and_again():
    while True:
        started.set()
        try:
            call()
        except Exception:
            pass

threading.Thread(target=again_and_again, daemon=True).start()
started.wait()
time.sleep({delay})
"""


# The main thread returns this long after the first call began, in one program or another.
DELAYS = [round(0.05 + 0.04 * index, 2) for index in range(EXITS)]


@pytest.mark.parametrize("setup", CALLS.values(), ids=CALLS.keys())
def test_exit_during_a_compiled_call_on_a_daemon_thread(setup, tmp_path):
    program = PRELUDE + textwrap.dedent(setup)
    exit_all_at_once([program + RUN.format(delay=delay) for delay in DELAYS], tmp_path)


def test_the_plain_geometry_gives_shapelys_port_sides_and_3d_views(generic_pdk, monkeypatch):
    # So the first table's calls do their whole work on it rather than fail early.
    from plain_geometry import use_plain_geometry

    import lithomill
    import lithomill.render3d
    import velmora.netlist as netlist

    def answers():
        return [
            (name, netlist._get_ports(name), lithomill.get_component(name).to_3d().bounds.tolist())
            for name in sorted(generic_pdk.cells)
        ]

    by_shapely = answers()
    monkeypatch.setattr(netlist, "sg", netlist.sg)
    monkeypatch.setattr(lithomill.render3d, "shapely", lithomill.render3d.shapely)
    use_plain_geometry()
    assert answers() == by_shapely


# Programs that end at once with status 0 when their velmora calls are plain Python functions.
# Each runs in a copy of the demo project's folder ("pics"); `{pics}` is its absolute path.
PROGRAMS = {
    # logging.shutdown, registered when logging is imported, takes each handler's lock at exit.
    "logging handler that converts records into viewer messages": """
        import logging, threading, time

        class ViewerHandler(logging.Handler):
            def emit(self, record):
                _construct_message(self.format(record) * 200)

        logging.getLogger().addHandler(ViewerHandler())
        from velmora.show import _construct_message

        def log_forever():
            while True:
                logging.getLogger().warning("a record of the daemon thread")

        threading.Thread(target=log_forever, daemon=True).start()
        time.sleep(0.3)
        """,
    # The program's own exit function, registered before the first velmora import, takes a lock
    # that the daemon thread holds around its compiled calls.
    "exit function that takes the daemon thread's lock": """
        import atexit, threading, time
        lock = threading.Lock()
        results = []

        @atexit.register
        def flush():
            with lock:
                print("results flushed", flush=True)

        import lithomill
        from velmora import pdk
        lithomill.get_generic_pdk().activate()

        def query_forever():
            while True:
                with lock:
                    results.append(pdk.get_default_params("ring"))

        threading.Thread(target=query_forever, daemon=True).start()
        time.sleep(0.3)
        """,
    # The build's cell waits for pool threads that call compiled code themselves.
    "daemon build of a cell that queries the PDK on a thread pool": """
        import threading, time
        import velmora.cli.make_pics
        threading.Thread(target=build_forever, daemon=True).start()
        time.sleep(1.0)
        """,
    "daemon build of a cell that never returns": """
        import pathlib, threading, time
        pathlib.Path("{pics}/forever.py").write_text(
            "import lithomill as lm\\n@lm.cell\\ndef forever():\\n    while True:\\n        pass\\n")
        from velmora.cli.make_pics import make_pics
        threading.Thread(target=make_pics, args=("{pics}",), daemon=True).start()
        time.sleep(1.0)
        """,
    # The first velmora import happens while the exit functions run.
    "daemon build started by an exit function": """
        import atexit, threading, time

        def export_at_exit():
            import velmora.cli.make_pics
            threading.Thread(target=build_forever, daemon=True).start()
            time.sleep(0.5)

        atexit.register(export_at_exit)
        """,
    "daemon thread whose first import comes once the exit begins": """
        import atexit, threading, time
        exiting = threading.Event()

        def simplify_forever():
            exiting.wait()
            import velmora.netlist as netlist
            points = [(float(i), float(i * 7919 % 13)) for i in range(20_000)]
            while True:
                netlist._rdp(points, 0.5)

        threading.Thread(target=simplify_forever, daemon=True).start()
        atexit.register(lambda: (exiting.set(), time.sleep(0.5)))
        """,
    # A viewer that accepts the connection and never answers.
    "daemon thread stuck sending to the viewer": """
        import socket, threading, types
        import websocket
        import velmora.communication as communication
        from velmora.models import ShowMessage

        server = socket.create_server(("127.0.0.1", 0))
        address = "ws://127.0.0.1:%d" % server.getsockname()[1]
        communication.websocket = types.SimpleNamespace(
            create_connection=lambda url, **options: websocket.create_connection(address))
        message = ShowMessage(mime="plain", content="x")
        threading.Thread(target=communication.send_message, args=(message,), daemon=True).start()
        connection, _ = server.accept()
        """,
}

# Given to every program: builds the project again and again, whatever each build ends with.
BUILD_FOREVER = """
def build_forever():
    from velmora.cli.make_pics import make_pics
    while True:
        try:
            make_pics("{pics}")
        except (Exception, SystemExit):
            pass
"""

POOLED_CELL = """
from multiprocessing.pool import ThreadPool

import lithomill as lm
from velmora import pdk


@lm.cell
def pooled():
    with ThreadPool(4) as pool:
        for _ in range(20):
            pool.map(pdk.get_default_params, ["straight", "bend_euler", "ring", "mmi1x2"] * 5)
    return lm.get_component("straight")
"""


@pytest.mark.parametrize("program", PROGRAMS.values(), ids=PROGRAMS.keys())
def test_daemon_threads_never_hold_up_the_exit(program, tmp_path):
    code = BUILD_FOREVER + textwrap.dedent(program)
    outputs = exit_all_at_once([code] * EXITS, tmp_path, {"pooled.py": POOLED_CELL})
    if "results flushed" in program:
        assert outputs == ["results flushed\n"] * EXITS


# Runs `import velmora.netlist` in a subinterpreter and prints what it raised.
SUBINTERPRETER = """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
interpreter = interpreters.create()
interpreters.run_string(interpreter, {code!r})
"""
IMPORT = """
try:
    import velmora.netlist
except ImportError as exc:
    print("ImportError:", exc, flush=True)
else:
    print("imported", flush=True)
"""


def test_a_subinterpreter_import_is_an_import_error():
    result = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER.format(code=IMPORT)], capture_output=True,
        text=True, timeout=60, env={**os.environ, "PYTHONWARNINGS": "ignore"},
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == (
        "ImportError: module velmora.netlist does not support loading in subinterpreters\n"
    )
