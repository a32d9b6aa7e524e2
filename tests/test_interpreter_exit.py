"""A program may end while a daemon thread is inside a call of a compiled module: it ends with its
own status, as it would with Python functions, never with a crash. Each case runs in a fresh
interpreter whose daemon thread calls the compiled function again and again; the main thread
returns once the first call has started and a little time has passed, so that the interpreter
exits in the middle of a call. Every call here runs Python code beneath it (the layout library,
the standard library, a replaced global), where the interpreter may switch threads."""

import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo"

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
        from velmora.cli.render_3d import render_3d
        sys.stdout = open(os.devnull, "w")
        call = lambda: render_3d("pics/ring_filter.pic.yml")
        """,
    "bbox.bbox": """
        import lithomill
        from velmora.cli.bbox import bbox
        lithomill.get_component("ring").write_gds("ring.gds")
        call = lambda: bbox("ring.gds", outpath="ring_box.gds")
        """,
}

PRELUDE = """
import os
import sys
import threading
import time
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


@pytest.mark.parametrize("delay", [0.05, 0.4])
@pytest.mark.parametrize("setup", CALLS.values(), ids=CALLS.keys())
def test_exit_during_a_compiled_call_on_a_daemon_thread(setup, delay, tmp_path):
    shutil.copytree(DEMO, tmp_path / "pics")
    code = PRELUDE + textwrap.dedent(setup) + RUN.format(delay=delay)
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=120
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert "FATAL" not in result.stderr and "Fatal Python error" not in result.stderr
