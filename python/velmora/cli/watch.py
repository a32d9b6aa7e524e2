"""The watch command: rebuild a project's cells whenever their sources change."""

from __future__ import annotations

import os

from velmora.cli.app import app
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
        observer.schedule(handler, folder, recursive=True)
        observer.start()
        try:
            while observer.is_alive():
                observer.join(timeout=1.0)
        except KeyboardInterrupt:
            pass  # Ctrl-C is how watching ends
        finally:
            observer.stop()
            observer.join()
