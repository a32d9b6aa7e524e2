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
import sys
from typing import TextIO

# The cell whose build (and GDS write) is in progress, once its log has been opened: (name, log
# path), else None.
building: tuple[str, str] | None = None
# The console stream on which a build command has written a cell's progress text and not yet
# its line end, else None.
open_line: TextIO | None = None

# How long (in seconds) `end_now` waits for the log, the console and the streams: a stream that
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
        _finish_within(FLUSH_TIMEOUT, note, building if cut is None else cut)
    finally:
        os._exit(status)


def _finish_within(timeout: float, note: str | None, cut: tuple[str, str] | None) -> None:
    """Note the cut build in its log, end the open console line and flush every standard
    stream, on a thread of its own, for `timeout` seconds at most.

    The thread is started without the threading module, whose locks the interrupted code
    may hold.
    """
    done = _thread.allocate_lock()
    done.acquire()

    def finish() -> None:
        try:
            _note_and_flush(note, cut)
        finally:
            done.release()

    try:
        _thread.start_new_thread(finish, ())
    except RuntimeError:  # the interpreter is finalizing: no new thread
        return
    done.acquire(timeout=timeout)


def _note_and_flush(note: str | None, cut: tuple[str, str] | None) -> None:
    # While a cell builds, the standard streams point at its log: what they hold comes first.
    _flush(sys.stdout, sys.stderr)
    if note is not None and cut is not None:
        try:
            with open(cut[1], "a") as log:
                log.write(note + "\n")
        except Exception:  # noqa: BLE001, S110  (a log that cannot take it, on a full disk, say)
            pass
    line = open_line
    if line is not None:
        try:
            line.write("\n")
        except Exception:  # noqa: BLE001, S110  (a closed or broken console has nothing to keep)
            pass
    _flush(line, sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__)


def _flush(*streams: TextIO | None) -> None:
    for stream in streams:
        if stream is None:
            continue
        try:
            stream.flush()
        except Exception:  # noqa: BLE001, S110  (a closed or broken stream has nothing to keep)
            pass
