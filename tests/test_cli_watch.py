"""The command `velmora watch`, run as the console script: it keeps watching after a failed event."""

import pathlib
import queue
import signal
import subprocess
import sys
import threading
import time

from build_fakes import write_module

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


def wait_until(condition, poke, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        poke()
        time.sleep(2)
    return condition()


def test_a_failed_rebuild_is_reported_and_watching_goes_on(tmp_path):
    project = tmp_path / "proj"
    write_module(project, "cells.py", CELL_PY.format(length=5.0))
    build = tmp_path / "build"
    build.write_text("a file where the build folder belongs\n")
    script = pathlib.Path(sys.executable).with_name("velmora")
    with subprocess.Popen(
        [str(script), "watch", str(project)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    ) as process:
        console = Console(process.stderr)
        try:
            watch_through_a_failure(console, process, project, build)
        finally:
            process.send_signal(signal.SIGINT)
            status = process.wait(timeout=30)
            console.reader.join(timeout=10)
    assert status == 0


def watch_through_a_failure(console, process, project, build):
    def change_the_cell():
        write_module(project, "cells.py", CELL_PY.format(length=next(lengths)))

    lengths = iter(range(6, 1000))
    console.wait_for(lambda line: "Watcher initialized." in line)
    # The build folder is a file: the rebuild fails outside the cell's code. The observer starts
    # after the watcher's last line, so the cell is changed again until the error shows.
    error = console.wait_for(lambda line: line.startswith("Error: "), poke=change_the_cell)
    assert str(build / "gds") in error
    time.sleep(0.5)
    assert process.poll() is None
    assert "Traceback" not in "".join(console.seen)

    build.unlink()
    assert wait_until((build / "gds" / "arm.gds").exists, poke=change_the_cell)
    assert process.poll() is None
