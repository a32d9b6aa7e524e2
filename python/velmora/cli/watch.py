"""The watch command: rebuild a project's cells whenever their sources change."""

from __future__ import annotations

import ctypes
import dataclasses
import os
import sys
import threading
import time
from typing import TextIO

from watchdog.events import (
    EVENT_TYPE_DELETED,
    FileCreatedEvent,
    FileDeletedEvent,
    FileSystemEvent,
    FileSystemEventHandler,
    FileSystemMovedEvent,
)

# Loaded with the command, not once it watches: a Ctrl-C that lands in an import is wrapped
# (CPython 3.11 turns it into a RuntimeError of `__set_name__` in watchdog's own classes).
from watchdog.observers import Observer

from velmora.cli import signals
from velmora.cli.app import _describe, app, interrupted_statuses
from velmora.cli.signals import COMMAND_SIGNALS, DEADLINE, Policy, ending_status, handling_signals
from velmora.shared import QUENDO_PDK, YAML_SUFFIX, cli_environment, import_pdk

# The endings of the files whose events the watcher acts on.
SOURCE_SUFFIXES = (YAML_SUFFIX, ".py")

# The signals that end watching, and how often (in seconds) the main thread looks for one.
WATCH_SIGNALS = COMMAND_SIGNALS
SIGNAL_POLL = 0.1

# Ctrl-C is how watching ends: its exit status is 0, whenever it comes.
interrupted_statuses["watch"] = 0

# How long (in seconds) a rebuild stopped by a second request may take to unwind before watch
# ends without it.
UNWIND_TIMEOUT = 2.0

# The line that ends the log of a cell whose rebuild a stop cut short.
STOPPED_NOTE = "INTERRUPTED: watching stopped before this build ended."

# The second signal ends watch, its status deciding; should the main thread not get to end it
# (blocked writing to a console that nobody reads), the compiled side does, a second after the
# rebuild had its time to unwind.
WATCH_POLICY = Policy(
    dict.fromkeys(WATCH_SIGNALS, 2),
    lambda signum: ending_status(signum, interrupted_statuses["watch"]),
    lambda signum: STOPPED_NOTE,
    UNWIND_TIMEOUT + DEADLINE,
)


def validate_args(path: str, pdk: str) -> tuple[str, str]:
    """The project folder (absolute; a file stands for its folder) and the PDK name, normalised.

    The PDK name is lower-cased and stripped. A path that does not exist is a
    ValueError. The folder is not resolved: through a symbolic link it stays
    below the link, as make-pics takes it, so both build into the same folder.
    """
    path = os.path.abspath(path)
    if not os.path.exists(path):
        raise ValueError(f"Path {path} does not exist.")
    if os.path.isfile(path):
        path = os.path.dirname(path)
    return path, pdk.lower().strip()


def describe_failure(exc: BaseException) -> str:
    """One line that says what `exc` is about.

    An exception that is no ordinary error (SystemExit, for one) is named, as
    its text alone ("3" for sys.exit(3)) would say little; a text of several
    lines is joined into one; an exception whose text cannot be made is named.
    """
    name = type(exc).__name__
    try:
        text = _describe(exc)
    except Exception:  # noqa: BLE001  (an exception that cannot describe itself is still reported)
        return name
    if not isinstance(exc, Exception) and text != name:
        text = f"{name}: {text}"
    return " ".join(line.strip() for line in text.splitlines() if line.strip()) or name


def say(line: str, console: TextIO) -> None:
    """Print `line` on `console` at once. A console that is gone (a pipe whose reader has ended,
    a terminal that was closed) misses it, and nothing else changes: a stop still waits for the
    rebuild and ends with its own status, and watching goes on."""
    try:
        print(line, file=console, flush=True)
    except (OSError, ValueError):  # ValueError: a console stream closed under the command
        pass


class WatchedFolderGone(Exception):
    """The watched folder itself was deleted: no event can come any more."""


class WatchStopped(BaseException):
    """Raised in the observer's thread when a second Ctrl-C, SIGTERM or SIGHUP stops the event
    being handled where it stands.

    No `except Exception` catches it, so project code and the write in progress unwind through
    their clean-up (a GDS file being written is abandoned, the earlier one kept).
    """

    def __init__(self, *args: object) -> None:
        super().__init__(*(args or ("watching stopped",)))


class _ReportingHandler(FileSystemEventHandler):
    """Hands the events below the real folder `watched` to `handler`, as paths below `folder`.

    `folder` is the folder the watcher was made with, `watched` what it resolves
    to (they differ when `folder` is or lies below a symbolic link): the
    observer watches the real folder, the watcher sees paths below its own.

    A save by rename (how many editors and tools write a file) and a renamed
    file arrive as a move: the watcher gets the deletion of the old path, then
    the creation of the new one, each when it names a cell source below the
    folder. A moved folder is passed over, as the files below it come as moves
    of their own.

    The observer's thread ends on the first exception a handler raises, and the
    command would then stop watching. Any failure of an event, SystemExit of
    project code included, is reported as the line "Error: <message>" on
    standard error instead, and the next event is handled. Only KeyboardInterrupt and
    WatchStopped pass, and the deletion of the watched folder ends watching.
    """

    def __init__(self, handler: FileSystemEventHandler, folder: str, watched: str) -> None:
        super().__init__()
        self.handler = handler
        self.folder = folder
        self.watched = watched
        # The path of the event being handled, None between events.
        self.source: str | None = None

    def in_progress(self) -> str | None:
        """What the event being handled does, for the console; None between events."""
        source = self.source
        if source is None:
            return None
        building = signals.building  # the cell whose rebuild is in progress
        if building is not None:
            return f"the rebuild of {building.name!r}"
        return f"the handling of {source}"

    def dispatch(self, event: FileSystemEvent) -> None:
        if event.event_type == EVENT_TYPE_DELETED and event.src_path == self.watched:
            raise WatchedFolderGone(f"the folder {self.folder!r} was deleted")
        if not isinstance(event, FileSystemMovedEvent):
            path = self._local(event.src_path)
            if path is not None:
                local = dataclasses.replace(event, src_path=path)
                self._report_failure(self.handler.dispatch, local)
        elif not event.is_directory:
            source, destination = self._local(event.src_path), self._local(event.dest_path)
            if source is not None and source.endswith(SOURCE_SUFFIXES):
                self._report_failure(self.handler.on_deleted, FileDeletedEvent(source))
            if destination is not None and destination.endswith(SOURCE_SUFFIXES):
                self._report_failure(self.handler.on_created, FileCreatedEvent(destination))

    def _local(self, path: str) -> str | None:
        """`path` as the same path below the watcher's folder; None unless below the watched one.

        A move into or out of the watched folder has one path outside it, which the
        watcher must not see.
        """
        if path == self.watched or path.startswith(self.watched + os.sep):
            return self.folder + path[len(self.watched) :]
        return None

    def _report_failure(self, handle, event: FileSystemEvent) -> None:
        self.source = event.src_path
        try:
            handle(event)
        except (WatchStopped, KeyboardInterrupt):
            raise
        except BaseException as exc:  # noqa: BLE001  (any failed event is reported, the next one handled)
            say(f"Error: {describe_failure(exc)}", sys.stderr)
        finally:
            self.source = None


def observe_until_interrupted(handler: _ReportingHandler, folder: str) -> None:
    """Run an observer that hands the events below `folder` to `handler`, until Ctrl-C,
    SIGTERM or SIGHUP, which end the process.

    While the observer runs, these signals are only recorded: the main thread looks for one
    in short steps, then stops the observer and waits until its thread has ended, so an event
    being handled (a rebuild and its GDS write) is finished; the console says what it waits
    for. A second signal meanwhile stops that event at once (see `stop_observer`). A signal
    that raised inside `join` could leave that thread running while the interpreter ends:
    after Ctrl-C interrupts `join(timeout=...)`, CPython 3.11's next `join()` returns at once.

    Then the process ends at once (see velmora.cli.signals), its handlers still in place, so that
    no further signal meets the default action, and without waiting for the helper processes
    that project code left running: with status 0 for Ctrl-C, 128 + the signal's number for
    the others. The second signal decides it when there was one; a third changes nothing. If
    the observer's thread ends for any other reason, a RuntimeError says why, once the
    observer is stopped.
    """
    ended: list[BaseException] = []

    class RecordingObserver(Observer):
        """An observer whose thread keeps the exception that ended it, for the caller to report."""

        def run(self) -> None:
            try:
                super().run()
            except BaseException as exc:  # noqa: BLE001  (reported by the thread that waits)
                ended.append(exc)

    received: list[int] = []
    console = sys.stderr  # a rebuild points sys.stderr at the cell's log while it runs
    observer = RecordingObserver()

    def record(signum: int, frame: object) -> None:
        received.append(signum)

    with handling_signals(WATCH_SIGNALS, record, WATCH_POLICY):
        # Scheduled once the signals are only recorded: the schedule starts a thread of
        # watchdog's, and a KeyboardInterrupt raised while a thread starts can come out of the
        # threading module as a RuntimeError of its locks.
        observer.schedule(handler, folder, recursive=True)
        observer.start()
        try:
            while not received and observer.is_alive():
                observer.join(timeout=SIGNAL_POLL)
        finally:
            cut = stop_observer(observer, handler, received, console)
        if received:
            status = exit_status(received)
            signals.end_now(
                status,
                None if cut is None else STOPPED_NOTE,
                cut,
                multiprocessing_exit=status == interrupted_statuses["watch"],
            )
    if not ended:
        raise RuntimeError("Watching stopped: the observer ended")
    raise RuntimeError(f"Watching stopped: {describe_failure(ended[0])}") from ended[0]


def stop_observer(
    observer: threading.Thread, handler: _ReportingHandler, received: list[int], console: TextIO
) -> signals.Build | None:
    """Stop `observer` and wait until its thread has ended, with the event it handles finished;
    return the cell whose rebuild a second signal cut short, if any.

    `received` holds the signals recorded so far and grows as more come. When one came while
    an event is being handled, `console` says what watching waits for. A second one stops
    that event where it stands: WatchStopped is raised in the observer's thread, which is
    waited for UNWIND_TIMEOUT at most (project code in a long call of compiled code, such as
    time.sleep, or code that catches every exception, does not come back).
    """
    # The observer's stop waits for the event being handled; the main thread must stay free
    # to see a second signal meanwhile.
    stopper = threading.Thread(target=observer.stop, name="velmora-watch-stop", daemon=True)
    stopper.start()
    if received and observer.is_alive():
        busy = handler.in_progress()
        if busy is not None:
            say(f"Waiting for {busy} to finish; press Ctrl-C again to stop it now.", console)
    while _wait_for(observer, stopper, SIGNAL_POLL):
        if len(received) < 2:
            continue
        busy = handler.in_progress()
        cut = signals.building
        if busy is not None and observer.ident is not None:
            _raise_in_thread(observer.ident, WatchStopped)
        if _wait_for(observer, stopper, UNWIND_TIMEOUT):
            what = busy or "the observer"
            say(f"Ending without waiting for {what}, which does not stop.", console)
        return cut
    return None


def _wait_for(observer: threading.Thread, stopper: threading.Thread, timeout: float) -> bool:
    """Wait up to `timeout` seconds for both threads to end; whether one still runs."""
    deadline = time.monotonic() + timeout
    for thread in (observer, stopper):
        thread.join(timeout=max(0.0, deadline - time.monotonic()))
    return observer.is_alive() or stopper.is_alive()


def _raise_in_thread(ident: int, kind: type[BaseException]) -> None:
    """Raise `kind` in the thread `ident` as soon as it runs Python code again."""
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(ident), ctypes.py_object(kind))


def exit_status(received: list[int]) -> int:
    """The exit status of watch ended by the signals `received`: the second decides, or the
    first when no other came."""
    return ending_status(received[:2][-1], interrupted_statuses["watch"])


@app.command()
def watch(path: str, pdk: str = QUENDO_PDK) -> None:
    """Watch a pics folder and rebuild the GDS files of every changed cell.

    Args:
        path: path to the pics folder (or a file in it).
        pdk: process design kit.
    """
    with cli_environment():
        folder, pdk_name = validate_args(path, pdk)
        # Ctrl-C before watching begins (while the cells are registered) ends it as later.
        try:
            try:
                import_pdk(pdk_name).activate()
                # A compiled module: loaded only when watching.
                from velmora.watcher import PicsWatcher

                watched = os.path.realpath(folder)
                handler = _ReportingHandler(PicsWatcher(folder), folder, watched)
            except RuntimeError as exc:
                # A Ctrl-C that the interpreter wrapped (in a class made while a module loads).
                if isinstance(exc.__cause__, KeyboardInterrupt):
                    raise exc.__cause__ from None
                raise
            observe_until_interrupted(handler, watched)
        except KeyboardInterrupt:
            pass
