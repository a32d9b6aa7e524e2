"""Writing paths and cell names that the output's encoding cannot hold.

A file name that is not valid UTF-8 (made on another system, unpacked from an old archive)
reaches Python as text in which each undecodable byte is a lone surrogate from U+DC80 to
U+DCFF (the file system's "surrogateescape"); a cell named after such a file carries them
too. A strict stream fails on them. The error handler `ERRORS`, registered when this module
loads, writes each of those surrogates back as the byte it stands for, so the name shows as
it is on disk, and backslash-escapes any other character the encoding lacks. It never fails
on text: the console script's standard streams, the build logs and the files the commands
write use it.
"""

from __future__ import annotations

import codecs
from typing import TypeVar

# The name of the error handler, for `errors=` of `open`, `encode` and `reconfigure`.
ERRORS = "velmora.names"

_SURROGATE_BYTES = range(0xDC80, 0xDD00)

_Stream = TypeVar("_Stream")


def _write_bytes_or_escape(error: UnicodeError) -> tuple[str | bytes, int]:
    """Replaces the first character that cannot be encoded; the codec calls again for the rest."""
    if not isinstance(error, UnicodeEncodeError):
        raise error
    char = error.object[error.start]
    if ord(char) in _SURROGATE_BYTES:
        return bytes([ord(char) - 0xDC00]), error.start + 1
    return char.encode("ascii", "backslashreplace").decode("ascii"), error.start + 1


codecs.register_error(ERRORS, _write_bytes_or_escape)


def tolerate(stream: _Stream) -> _Stream:
    """Makes the text stream `stream` write with `ERRORS`, and returns it.

    A stream that cannot change its error handler (no `reconfigure`, such as a
    stand-in object, or None when the process has no such stream) is left as it is.
    """
    reconfigure = getattr(stream, "reconfigure", None)
    if reconfigure is not None:
        reconfigure(errors=ERRORS)
    return stream
