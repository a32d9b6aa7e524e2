"""Replacing a file only with a whole new one.

A file is written beside its target under a temporary name and moved over the
target once it is complete, so a write that fails (a full disk, a file-size
limit, an error while the content is made) leaves whatever stood at the target
as it was.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import stat
import tempfile
from collections.abc import Iterator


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
            with tempfile.TemporaryDirectory(prefix="vexlay-") as folder:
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
            os.replace(temporary, target)
        except _NameTaken:
            raise  # the file at the name is someone else's
        except BaseException:
            # A plain `try`, not contextlib.suppress: no Python call, where the handler of
            # a further signal could run, comes before the removal.
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise
    except OSError as exc:
        error = OSError(f"Could not write the {what} {path!r}: {exc.strerror or exc}")
        error.errno = exc.errno
        raise error from exc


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
    """An empty new file at `path`; _NameTaken when something is there already."""
    # O_EXCL never takes over an existing file; mode 0o666 lets the umask decide, as for any
    # new file.
    try:
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except FileExistsError as exc:
        raise _NameTaken(exc.errno, exc.strerror, path) from None
    os.close(descriptor)


def _copy(source: str, target: str) -> None:
    """Write the bytes of `source` to `target` with Python's file I/O, whose write errors raise."""
    with open(source, "rb") as data, open(target, "wb") as out:
        while chunk := data.read(1 << 20):
            out.write(chunk)
