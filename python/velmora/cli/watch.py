"""The watch command: rebuild a project's cells whenever their sources change."""

from __future__ import annotations

import dataclasses
import os
import signal
import sys

from watchdog.events import (
    EVENT_TYPE_DELETED,
    FileCreatedEvent,
    FileDeletedEvent,
    FileSystemEvent,
    FileSystemEventHandler,
    FileSystemMovedEvent,
)

from velmora.cli.app import (
    ENDING_SIGNALS,
    SignalExit,
    _describe,
    app,
    handling_signals,
    interrupted_statuses,
)
from velmora.shared import QUENDO_PDK, YAML_SUFFIX, cli_environment, import_pdk

# The endings of the files whose events the watcher acts on.
SOURCE_SUFFIXES = (YAML_SUFFIX, ".py")

# The signals that end watching, and how often (in seconds) the main thread looks for one.
WATCH_SIGNALS = (signal.SIGINT, *ENDING_SIGNALS)
SIGNAL_POLL = 0.1

# Ctrl-C is how watching ends: its exit status is 0, whenever it comes.
interrupted_statuses["watch"] = 0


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


class WatchedFolderGone(Exception):
    """The watched folder itself was deleted: no event can come any more."""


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
    standard error instead, and the next event is handled. Only KeyboardInterrupt
    passes, and the deletion of the watched folder ends watching.
    """

    def __init__(self, handler: FileSystemEventHandler, folder: str, watched: str) -> None:
        super().__init__()
        self.handler = handler
        self.folder = folder
        self.watched = watched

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

    @staticmethod
    def _report_failure(handle, event: FileSystemEvent) -> None:
        try:
            handle(event)
        except KeyboardInterrupt:
            raise
        except BaseException as exc:  # noqa: BLE001  (any failed event is reported, the next one handled)
            print(f"Error: {describe_failure(exc)}", file=sys.stderr, flush=True)


def observe_until_interrupted(handler: FileSystemEventHandler, folder: str) -> None:
    """Run an observer that hands the events below `folder` to `handler`, until Ctrl-C,
    SIGTERM or SIGHUP.

    While the observer runs, these signals are only recorded: the main thread looks for one
    in short steps, then stops the observer and waits until its thread has ended, so an event
    being handled (a rebuild and its GDS write) is finished. A signal that raised inside
    `join` could leave that thread running while the interpreter ends: after Ctrl-C
    interrupts `join(timeout=...)`, CPython 3.11's next `join()` returns at once.

    Ctrl-C then ends watching normally; SIGTERM and SIGHUP raise SignalExit, which ends the
    command as it ends the others. If the observer's thread ends for any other reason, a
    RuntimeError says why, once the observer is stopped.
    """
    from watchdog.observers import Observer

    ended: list[BaseException] = []

    class RecordingObserver(Observer):
        """An observer whose thread keeps the exception that ended it, for the caller to report."""

        def run(self) -> None:
            try:
                super().run()
            except BaseException as exc:  # noqa: BLE001  (reported by the thread that waits)
                ended.append(exc)

    received: list[int] = []
    observer = RecordingObserver()
    observer.schedule(handler, folder, recursive=True)
    with handling_signals(WATCH_SIGNALS, lambda signum, frame: received.append(signum)):
        observer.start()
        try:
            while not received and observer.is_alive():
                observer.join(timeout=SIGNAL_POLL)
        finally:
            observer.stop()
            observer.join()
    if received:
        if received[0] == signal.SIGINT:
            return  # Ctrl-C is how watching ends
        raise SignalExit(received[0])
    if not ended:
        raise RuntimeError("Watching stopped: the observer ended")
    raise RuntimeError(f"Watching stopped: {describe_failure(ended[0])}") from ended[0]


@app.command()
def watch(path: str, pdk: str = QUENDO_PDK) -> None:
    """Watch a pics folder and rebuild the GDS files of every changed cell.

    Args:
        path: path to the pics folder (or a file in it).
        pdk: process design kit.
    """
    with cli_environment():
        folder, pdk_name = validate_args(path, pdk)
        try:
            import_pdk(pdk_name).activate()
            from velmora.watcher import PicsWatcher  # compiled module: loaded only when watching

            watched = os.path.realpath(folder)
            handler = _ReportingHandler(PicsWatcher(folder), folder, watched)
            observe_until_interrupted(handler, watched)
        except KeyboardInterrupt:
            pass  # Ctrl-C before watching begins (while the cells are registered) ends it as later
