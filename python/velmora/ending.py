"""Ending the process at once, the way a signal's handler must: nothing of the project's code
runs any more, and nothing is waited for.

A command ended by SIGTERM or SIGHUP (or by a second Ctrl-C) does not unwind through the
project's code, which could catch the exception, wait for its helper processes or block in a
call that never returns. `end_now` tidies up instead and ends the process with `os._exit`, as
git's signal handler removes its temporary and lock files and then ends: the temporary files of
the writes in progress are removed (the earlier files stay as they were), the log of the cell
being built gets a line that says so, the console line that a build command opened gets its
line end, and what the process wrote is flushed.

The build protocol of the compiled modules keeps `building` and `open_line` up to date.
"""

from __future__ import annotations

import _thread
import os
import stat
import sys
from collections.abc import Callable
from typing import TextIO

# The cell whose build (and GDS write) is in progress, once its log has been opened: (name, log
# path), else None.
building: tuple[str, str] | None = None
# The console stream on which a build command has written a cell's progress text and not yet
# its line end, else None.
open_line: TextIO | None = None

# How long (in seconds) `end_now` waits for the streams that are no regular files: one that
# blocks (a pipe that nobody reads, a stream that a stuck thread holds) must not keep the
# process from ending.
FLUSH_TIMEOUT = 1.0

_ending = False


def end_now(status: int, note: str | None = None, cut: tuple[str, str] | None = None) -> None:
    """End the process with `status` at once, with the work in progress tidied up.

    `note` is the line that ends the log of the cell whose build is cut: `cut` (name, log
    path), by default the one in progress. It never returns, but when called again while
    the process is ending (by the handler of a further signal): that call returns at once,
    and the first one decides the status.
    """
    global _ending
    if _ending:
        return None
    _ending = True
    try:
        files = sys.modules.get("vexlay.files")  # no write can be in progress without it
        if files is not None:
            files.remove_unfinished()
        line = open_line
        streams = list({id(s): s for s in (line, *_standard_streams()) if s is not None}.values())
        # Regular files (the cell's log, a console sent to a file) cannot block for long: this
        # thread writes them, the log's buffered text before its note. One that this thread was
        # interrupted writing refuses at once (a reentrant call), and the rest goes on.
        regular = [stream for stream in streams if _is_regular_file(stream)]
        _end_line_and_flush(line, regular)
        _note_in_log(note, building if cut is None else cut)
        # Any other stream (a pipe that nobody reads, a terminal) could block: another thread
        # writes it, for FLUSH_TIMEOUT seconds at most.
        others = [stream for stream in streams if not any(stream is r for r in regular)]
        if others:
            _within(FLUSH_TIMEOUT, lambda: _end_line_and_flush(line, others))
    finally:
        os._exit(status)


def _standard_streams() -> tuple[TextIO | None, ...]:
    return (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__)


def _is_regular_file(stream: TextIO) -> bool:
    try:
        return stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except Exception:  # noqa: BLE001  (a stream without a file of its own)
        return False


def _end_line_and_flush(line: TextIO | None, streams: list[TextIO]) -> None:
    """End the open console `line` if it is one of `streams`, then flush them all."""
    for stream in streams:
        try:
            if stream is line:
                stream.write("\n")
            stream.flush()
        except Exception:  # noqa: BLE001, S110  (a closed or broken stream has nothing to keep)
            pass


def _note_in_log(note: str | None, cut: tuple[str, str] | None) -> None:
    """End the log of the cut build with `note`."""
    if note is None or cut is None:
        return
    try:
        with open(cut[1], "a") as log:
            log.write(note + "\n")
    except Exception:  # noqa: BLE001, S110  (a log that cannot take it, on a full disk, say)
        pass


def _within(timeout: float, work: Callable[[], None]) -> None:
    """Run `work` on a thread of its own and wait `timeout` seconds at most for it.

    The thread is started without the threading module, whose locks the interrupted code
    may hold.
    """
    done = _thread.allocate_lock()
    done.acquire()

    def run() -> None:
        try:
            work()
        finally:
            done.release()

    try:
        _thread.start_new_thread(run, ())
    except RuntimeError:  # the interpreter is finalizing: no new thread
        return
    done.acquire(timeout=timeout)
