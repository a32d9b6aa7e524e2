"""The longest pause that a thread ticking every millisecond sees while each step of the amend
pipeline runs on a generated netlist (see amend.py), against the interpreter's switch interval.

    python benchmarks/pauses.py [sizes...]

A step that holds the interpreter lock throughout shows a pause as long as the step; one that
lets go of it at the switch interval shows pauses of about that interval.
"""

import copy
import sys
import threading
import time

from amend import Library, generated_netlist, run_with_library

import velmora.netlist as netlist

STEPS = [
    ("deep copy (good netlist)", lambda value: netlist._update_good_netlist({}, value)),
    ("reset", netlist.reset_netlist_schematic_info),
    ("port info", netlist.amend_netlist_with_port_info),
    ("connection info", netlist.amend_netlist_with_connection_info),
    ("hierarchy info", netlist.amend_netlist_with_hierarchy_info),
    ("placement info", lambda value: netlist.amend_netlist_with_placement_info("top", value)),
    ("amend_netlist", lambda value: netlist.amend_netlist("top", value)),
]


def longest_pause(step, value):
    """The call's duration and the longest gap between ticks of another thread during it."""
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.01)
    start = time.perf_counter()
    step(value)
    end = time.perf_counter()
    time.sleep(0.01)
    stop.set()
    ticker.join()
    during = [t for t in ticks if t >= start - 0.002] + [end + 0.002]
    inside = [b - a for a, b in zip(during, during[1:], strict=False) if a <= end]
    return end - start, max(inside)


def prepared(size):
    value = generated_netlist(size)
    value = netlist.ensure_netlist_order(copy.deepcopy(value))
    netlist.reset_netlist_schematic_info(value)
    return value


def main(argv):
    sizes = [int(a) for a in argv[1:]] or [5_000, 20_000]
    print(f"switch interval {sys.getswitchinterval() * 1000:.1f}ms")
    print(f"{'instances':>9}  {'step':<26}  {'took':>8}  {'longest pause':>13}")
    for size in sizes:
        with run_with_library(Library(size)):
            for name, step in STEPS:
                value = prepared(size)
                took, pause = min(longest_pause(step, value) for _ in range(3))
                print(f"{size:>9,}  {name:<26}  {took * 1000:>6.1f}ms  {pause * 1000:>11.1f}ms")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
