"""Runaway recursion through the compiled modules ends in RecursionError, never in a crash: in the
main thread and in a thread with a 1 MiB stack, with the recursion limit raised so that the count
of levels cannot end it before the stack runs low. Ordinary calls in threads with the smallest
stacks give their result or RecursionError, never a crash. Each case runs in a fresh interpreter,
where a crash ends only that process."""

import pathlib
import textwrap

import pytest

from conftest import run_isolated

RUNAWAYS = {
    "show of a PDK cell that builds its own name": """
        import lithomill
        from velmora import show
        pdk = lithomill.get_generic_pdk()
        pdk.activate()
        pdk.register_cells(loop=lambda: "loop")
        runaway = lambda: show.show("loop")
        """,
    "deep copy of deeply nested lists": """
        import velmora.netlist as netlist
        deep = []
        for _ in range(1_000_000):
            deep = [deep]
        runaway = lambda: netlist._update_good_netlist(deep, None)
        """,
    "cross-section replacement of a mapping that holds itself": """
        import velmora.netlist as netlist
        endless = {}
        endless["k"] = endless
        runaway = lambda: netlist._replace_cross_sections_recursive(endless)
        """,
    "cell tree pruning of a list that holds itself": """
        import velmora.cli.tree as tree
        endless = []
        endless.append(endless)
        runaway = lambda: tree._remove_empty_defaults(endless, none_str="-")
        """,
    "compiled function that calls itself through a Python function": """
        import velmora.netlist as netlist
        compiled = netlist._replace_cross_sections_recursive
        netlist._replace_cross_sections_recursive = lambda value: compiled({"k": value})
        runaway = lambda: compiled({"k": 0})
        """,
    "PDK queries that call each other": """
        import lithomill
        from velmora import pdk
        lithomill.get_generic_pdk().activate()
        pdk.get_custom_pics = pdk.get_all_pics
        runaway = pdk.get_all_pics
        """,
}

RUN = """
import sys
import threading

sys.setrecursionlimit(1_000_000)

def run():
    try:
        runaway()
    except RecursionError as error:
        print("RecursionError:", str(error).startswith("maximum recursion depth exceeded"))

if {in_thread}:
    threading.stack_size(1 << 20)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
"""


@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "1 MiB thread"])
@pytest.mark.parametrize("setup", RUNAWAYS.values(), ids=RUNAWAYS.keys())
def test_runaway_recursion_ends_in_recursion_error(setup, in_thread):
    code = textwrap.dedent(setup) + RUN.format(in_thread=in_thread)
    assert run_isolated(code) == (0, "RecursionError: True\n")


DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo"

AMEND = f"""
import lithomill
import yaml
import velmora.netlist as netlist
lithomill.get_generic_pdk().activate()
given = yaml.safe_load(open({str(DEMO / "butt_joint.pic.yml")!r}))

def call():
    return sorted(netlist.amend_netlist("butt_joint", given)["instances"])
"""

# The message travels through the compiled send_message to a stand-in connection, so the test
# needs no viewer and reaches none that runs on this machine.
SHOW = f"""
import types
import lithomill
import velmora.communication as communication
from velmora import show
from velmora.shared import register_cells
os.environ["QUENDO_PROJECT_DIR"] = os.getcwd()
lithomill.get_generic_pdk().activate()
register_cells({str(DEMO)!r})
sent = []
connection = types.SimpleNamespace(send=sent.append, close=lambda: None)
communication.websocket = types.SimpleNamespace(create_connection=lambda *a, **k: connection)

def call():
    show.show("ring_filter")
    return [json.loads(message)["mime"] for message in sent]
"""

# Runs in the main thread: the observer's threads are the ones with the small stack. The
# rebuild's outcome is its last log line; an error that left the handler ends its thread.
WATCHER = f"""
import shutil
import lithomill
from loguru import logger
from watchdog.observers import Observer
from velmora.watcher import PicsWatcher
lithomill.get_generic_pdk().activate()
shutil.copytree({str(DEMO)!r}, "pics")
watcher = PicsWatcher("pics")
failures = []
finished = threading.Event()
threading.excepthook = lambda hook_args: (failures.append(hook_args.exc_value), finished.set())
logger.add(lambda message: finished.set(),
           filter=lambda record: record["message"].startswith(("SUCCESS. ->", "FAILED")))

def call():
    observer = Observer()
    observer.schedule(watcher, "pics", recursive=True)
    observer.start()
    shutil.copy("pics/heated_arm.pic.yml", "pics/fresh.pic.yml")
    finished.wait(timeout=60)
    observer.stop()
    observer.join()
    if failures:
        raise failures[0]
    # A rebuild that failed has its error in its log.
    for line in open("build/log/fresh.log"):
        if line.startswith("RecursionError: "):
            raise RecursionError(line.removeprefix("RecursionError: ").strip())
    return os.path.getsize("build/gds/fresh.gds") > 0
"""

SMALL_STACK_RUN = """
threading.stack_size({stack_size})
outcome = []

def run():
    try:
        outcome.append(repr(call()))
    except RecursionError as error:
        outcome.append(f"RecursionError: {{error}}")

if {in_thread}:
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
print(outcome[0])
"""


@pytest.mark.parametrize("stack_size", [32 * 1024, 64 * 1024], ids=["32 KiB", "64 KiB"])
@pytest.mark.parametrize(
    "setup, result, in_thread",
    [
        pytest.param(AMEND, "['first', 'second']", True, id="amend_netlist of two instances"),
        pytest.param(SHOW, "['gds']", True, id="show's message for a demo cell"),
        pytest.param(WATCHER, "True", False, id="PicsWatcher under an observer"),
    ],
)
def test_ordinary_calls_in_a_small_thread_give_a_result_or_recursion_error(
    setup, result, in_thread, stack_size, tmp_path
):
    code = "import json, os, threading\n" + setup + SMALL_STACK_RUN.format(
        stack_size=stack_size, in_thread=in_thread
    )
    returncode, printed = run_isolated(code, cwd=tmp_path)
    assert returncode == 0
    assert printed == result + "\n" or printed.startswith(
        "RecursionError: maximum recursion depth exceeded"
    )
