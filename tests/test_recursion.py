"""Runaway recursion through the compiled modules ends in RecursionError, never in a crash: in the
main thread and in a thread with a 1 MiB stack, with the recursion limit raised so that the count
of levels cannot end it before the stack runs low. Each case runs in a fresh interpreter, where a
crash ends only that process."""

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
