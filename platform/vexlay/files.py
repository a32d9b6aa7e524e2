"""Replacing a file only with a whole new one.

A file is written beside its target under a temporary name and moved over the
target once it is complete, so a write that fails (a full disk, a file-size
limit, an error while the content is made) leaves whatever stood at the target
as it was.

The temporary files of the writes in progress, in every thread, are known to the process: a
process that ends at once (a command's handler of SIGTERM, say, which ends it without unwinding
the code that writes) removes them with `remove_unfinished` first.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import shutil
import signal
import stat
import tempfile
import threading
from collections.abc import Iterator
from typing import Protocol

# The temporary files and folders of the writes in progress. The lock is held while one is made
# or moved over its target, so that `remove_unfinished` never misses one that is being made.
_unfinished: set[str] = set()
_unfinished_lock = threading.RLock()


class Observer(Protocol):
    """Told of every temporary file (or folder) of a write, with the registry's lock held: a
    process that must tidy up without running Python (a signal's deadline) keeps its own copy."""

    def unfinished(self, path: str) -> None:
        """`path` is about to be made."""

    def finished(self, path: str, target: str | None) -> None:
        """`path` is gone: moved over `target` (its real path), or removed (None)."""


_observers: list[Observer] = []

# The signals that commonly end a program: while a thread moves a finished file over its
# target, they wait, so that a handler never sees the file moved but not yet told of.
_HELD_SIGNALS = frozenset({signal.SIGINT, signal.SIGTERM, signal.SIGHUP})


def observe(observer: Observer) -> None:
    """Tell `observer` of every temporary file from now on (once, however often it is given)."""
    with _unfinished_lock:
        if not any(known is observer for known in _observers):
            _observers.append(observer)
# How long (in seconds) `remove_unfinished` waits for a write in another thread to make or move
# its temporary file.
_REMOVAL_WAIT = 1.0


@contextlib.contextmanager
def replacing(path: str | os.PathLike, what: str = "file") -> Iterator[str]:
    """A temporary path to fill in the `with` block; its content then replaces `path`.

    For a regular file (or a missing one) the temporary file lies in the target's
    folder; it is created as a plain new file would be (permission bits 0o666
    less the umask), takes the mode of an existing target, and replaces it in
    one step (`os.replace`). A symbolic link is followed, so the file it points
    at is replaced and the link stays. Any other target (a device, a FIFO) is
    opened and written directly once the temporary file is complete.

    Any exception of the block or of the replacement removes the temporary file
    and passes on, also one that a signal's handler raises (even just after the
    temporary file was made); an OSError passes on as an OSError (with the same
    errno) whose message names `path` and `what` is written there.
    """
    path = os.fspath(path)
    try:
        target = os.path.realpath(path)
        status = _status(target)
        if status is not None and not stat.S_ISREG(status.st_mode):
            with tempfile.TemporaryDirectory(prefix="vexlay-") as folder, _registered(folder):
                temporary = os.path.join(folder, "content")
                yield temporary
                _copy(temporary, target)
            return
        # The name is chosen first and the file made inside the `try`, so that an exception
        # raised just after the file was made (by a signal's handler, as `os.open` returns)
        # still removes it.
        temporary = _hidden_name_beside(target)
        try:
            _create_new(temporary)
            yield temporary
            if status is not None:
                os.chmod(temporary, stat.S_IMODE(status.st_mode))
            with _unfinished_lock, _signals_held():
                os.replace(temporary, target)
                _finish(temporary, target)
        except _NameTaken:
            raise  # the file at the name is someone else's
        except BaseException:
            # A plain `try`, not contextlib.suppress: no Python call, where the handler of
            # a further signal could run, comes before the removal. A registered file that is
            # gone was moved over the target, by an exception raised in this thread just after.
            moved = False
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                moved = True
            except OSError:
                pass
            _finish(temporary, target if moved else None)
            raise
    except OSError as exc:
        error = OSError(f"Could not write the {what} {path!r}: {exc.strerror or exc}")
        error.errno = exc.errno
        raise error from exc


def _finish(path: str, target: str | None) -> None:
    """`path` leaves the unfinished ones, and the observers hear of it once."""
    with _unfinished_lock:
        if path not in _unfinished:
            return
        _unfinished.discard(path)
        for observer in _observers:
            observer.finished(path, target)


def _start(path: str) -> None:
    """`path` joins the unfinished ones, then the observers are told; the caller holds the lock.
    An interrupt on the way leaves `path` among them, for the caller's `_finish`."""
    _unfinished.add(path)
    for observer in _observers:
        observer.unfinished(path)


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """The block runs with _HELD_SIGNALS waiting in this thread; handlers that are due run first."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, ())  # runs the handlers that are due
    try:
        signal.pthread_sigmask(signal.SIG_BLOCK, _HELD_SIGNALS)
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


class _NameTaken(FileExistsError):
    """The temporary name was found taken when the file was made: that file is not ours."""


def _status(path: str) -> os.stat_result | None:
    try:
        return os.stat(path)
    except FileNotFoundError:
        return None


def _hidden_name_beside(target: str) -> str:
    """A hidden random name in the folder of `target`: `.<name>.<16 hex digits>~`.

    Nobody else knows the name, so a file found there is the one that `_create_new` made,
    unless it reported the name taken.
    """
    folder = os.path.dirname(target)
    return os.path.join(folder, f".{os.path.basename(target)[:40]}.{secrets.token_hex(8)}~")


def _create_new(path: str) -> None:
    """An empty new file at `path`, among the unfinished ones; _NameTaken when something is
    there already."""
    # The name is registered before the file is made: a removal in between finds nothing there,
    # while one just after the file was made must find its name. An interrupt that comes once
    # the name is registered, before the file is made, takes the name back: a registered name
    # whose file is gone counts as moved over the target (see `replacing`). O_EXCL never takes
    # over an existing file; mode 0o666 lets the umask decide, as for any new file.
    with _unfinished_lock:
        try:
            _start(path)
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except BaseException as exc:
            _finish(path, None)
            if isinstance(exc, FileExistsError):
                raise _NameTaken(exc.errno, exc.strerror, path) from None
            raise
    os.close(descriptor)


@contextlib.contextmanager
def _registered(folder: str) -> Iterator[None]:
    """`folder` among the unfinished ones for the `with` block."""
    with _unfinished_lock:
        _start(folder)
    try:
        yield
    finally:
        _finish(folder, None)


def remove_unfinished() -> None:
    """Remove the temporary files (and folders) of every write in progress, in any thread.

    For a process that is about to end at once, without unwinding the code that writes: their
    own clean-up will not run. The lock stays held, so that no write of another thread makes
    a new temporary file or moves one over its target before the process has ended; a write
    that holds it for longer than a second is not waited for.
    """
    _unfinished_lock.acquire(timeout=_REMOVAL_WAIT)
    for path in list(_unfinished):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
            continue
        try:
            os.unlink(path)
        except OSError:
            pass


def _copy(source: str, target: str) -> None:
    """Write the bytes of `source` to `target` with Python's file I/O, whose write errors raise."""
    with open(source, "rb") as data, open(target, "wb") as out:
        while chunk := data.read(1 << 20):
            out.write(chunk)
