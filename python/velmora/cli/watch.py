"""The watch command: rebuild a project's cells whenever their sources change."""

from __future__ import annotations

import os
import sys

from watchdog.events import FileSystemEvent, FileSystemEventHandler

from velmora.cli.app import _describe, app
from velmora.shared import QUENDO_PDK, cli_environment, import_pdk


def validate_args(path: str, pdk: str) -> tuple[str, str]:
    """The project folder (absolute; a file stands for its folder) and the PDK name, normalised.

    The PDK name is lower-cased and stripped. A path that does not exist is a
    ValueError.
    """
    path = os.path.abspath(path)
    if not os.path.exists(path):
        raise ValueError(f"Path {path} does not exist.")
    if os.path.isfile(path):
        path = os.path.dirname(path)
    return path, pdk.lower().strip()


class _ReportingHandler(FileSystemEventHandler):
    """Hands every event to `handler`; a failed event is reported and watching goes on.

    The observer's thread ends on the first exception a handler raises, and the
    command would then stop watching without a word. A failure outside a cell's
    own code (the build folder is a file, a log path is a folder, the disk is
    full) is reported as the line "Error: <message>" on standard error instead.
    """

    def __init__(self, handler: FileSystemEventHandler) -> None:
        super().__init__()
        self.handler = handler

    def dispatch(self, event: FileSystemEvent) -> None:
        try:
            self.handler.dispatch(event)
        except Exception as exc:  # noqa: BLE001  (any failed event is reported, the next one handled)
            print(f"Error: {_describe(exc)}", file=sys.stderr, flush=True)


@app.command()
def watch(path: str, pdk: str = QUENDO_PDK) -> None:
    """Watch a pics folder and rebuild the GDS files of every changed cell.

    Args:
        path: path to the pics folder (or a file in it).
        pdk: process design kit.
    """
    with cli_environment():
        folder, pdk_name = validate_args(path, pdk)
        import_pdk(pdk_name).activate()
        from watchdog.observers import Observer

        from velmora.watcher import PicsWatcher  # compiled module: loaded only when watching

        handler = PicsWatcher(folder)
        observer = Observer()
        observer.schedule(_ReportingHandler(handler), folder, recursive=True)
        observer.start()
        try:
            while observer.is_alive():
                observer.join(timeout=1.0)
        except KeyboardInterrupt:
            pass  # Ctrl-C is how watching ends
        finally:
            observer.stop()
            observer.join()
