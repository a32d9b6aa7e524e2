"""Memory of the project watcher over many saves of one source file.

    python benchmarks/watch_memory.py [saves]        (default: 4000)

A temporary project holds a Python module of ten cells and a `.pic.yml` cell. For each of the
two sources a fresh child process constructs a `PicsWatcher` on the project, hands it a
modification event for that file once per save (every save collects the file's cells again
and rebuilds them to GDS), and reports at checkpoints, counted from the state after a warm-up
of 50 saves:

- rss: growth of the process's resident memory (kB), as the saves left it;
- garbage: the unreachable objects (reference cycles, such as a replaced module and its
  functions) that a full collection then finds and frees;
- after gc: the resident memory growth after that collection;
- objects and modules: growth of the objects the garbage collector tracks and of
  `sys.modules`, after the collection;
- alive: how many module objects of the saved Python file exist then (1: every replaced
  module was freed).

Logging goes to a file, as a watcher's console would take it. A Python object that each save
kept would show as steadily growing objects (or alive modules); growth of the resident memory
that levels off is memory that the allocator keeps for reuse, and garbage is what waits for
the collector's next full pass.
"""

import os
import subprocess
import sys
import tempfile
import textwrap

CELLS_PY = "import lithomill as lm\nfrom lithomill.generic import straight\n" + "".join(
    f"\n\n@lm.cell\ndef c{i}():\n    return straight(length={i + 1})\n" for i in range(10)
)
CELL_YAML = "instances:\n  s:\n    component: straight\n"

CHILD = textwrap.dedent("""
    import gc, os, sys, types
    from loguru import logger
    from watchdog.events import FileModifiedEvent
    from velmora.watcher import PicsWatcher

    folder, source, saves = sys.argv[1], sys.argv[2], int(sys.argv[3])
    logger.remove()
    logger.add(os.path.join(os.path.dirname(folder), "watch.log"))
    watcher = PicsWatcher(folder)
    event = FileModifiedEvent(os.path.join(folder, source))
    module_name = os.path.basename(folder) + "." + source[: -len(".py")]
    is_module = source.endswith(".py")

    def rss():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS"))

    def alive():
        if not is_module:
            return "-"
        return sum(
            1 for o in gc.get_objects()
            if isinstance(o, types.ModuleType) and o.__name__ == module_name
        )

    for _ in range(50):
        watcher.on_modified(event)
    gc.collect()
    base = (rss(), len(gc.get_objects()), len(sys.modules))
    done = 0
    for checkpoint in sorted({saves // 8, saves // 4, saves // 2, saves}):
        while done < checkpoint:
            watcher.on_modified(event)
            done += 1
        grown = rss() - base[0]
        garbage = gc.collect()
        objects = len(gc.get_objects()) - base[1]
        modules = len(sys.modules) - base[2]
        print(done, grown, garbage, rss() - base[0], objects, modules, alive(), flush=True)
""")


def run_child(project, source, saves):
    """The child's checkpoint rows; it writes into a file, so a long output cannot stall it."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        status = subprocess.run(
            [sys.executable, "-c", CHILD, project, source, str(saves)],
            stdout=out,
            stderr=err,
            timeout=3600,
        ).returncode
        out.seek(0)
        err.seek(0)
        if status != 0:
            raise SystemExit(f"child for {source} failed with status {status}:\n{err.read()}")
        return [line.split() for line in out.read().splitlines()]


def main():
    saves = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    with tempfile.TemporaryDirectory() as root:
        project = os.path.join(root, "pics")
        os.mkdir(project)
        with open(os.path.join(project, "cells.py"), "w") as file:
            file.write(CELLS_PY)
        with open(os.path.join(project, "arm.pic.yml"), "w") as file:
            file.write(CELL_YAML)
        columns = ["saves", "rss kB", "garbage", "after gc kB", "objects", "modules", "alive"]
        print(f"{'source':<12}" + "".join(f"{name:>12}" for name in columns))
        for source in ("cells.py", "arm.pic.yml"):
            for row in run_child(project, source, saves):
                print(f"{source:<12}" + "".join(f"{value:>12}" for value in row))

if __name__ == "__main__":
    main()
