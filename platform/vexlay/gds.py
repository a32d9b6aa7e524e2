"""Writing GDS files that are whole or not written at all.

gdstk's `Library.write_gds` returns normally when its writes fail (a full disk, a
file-size limit), leaving a cut-off file. Every GDS file of vexlay is therefore
written to a temporary file, checked record by record, and only then moved over
its target (see vexlay.files).
"""

from __future__ import annotations

import os
import struct

import gdstk

from vexlay.files import replacing

# Polygons up to this many vertices are written whole (gdstk's default, 199,
# would cut smooth bends into pieces); current GDS readers accept 8191.
MAX_POINTS = 8190

# The reason given for a cut-off file: gdstk reports no failed write of its own.
_CUT_SHORT = "the file came out cut short (is the disk full, or a file-size limit set?)"
# The record that ends every GDS stream: length 4, record type ENDLIB (0x04), no data.
_ENDLIB = b"\x00\x04\x04\x00"


def structure_name(name: str) -> str:
    """The name under which a cell called `name` is stored in a GDS file.

    gdstk stores names as UTF-8 and refuses text that has no UTF-8 form. A cell named
    after a file whose name is not valid UTF-8 carries each undecodable byte as a lone
    surrogate (the file system's surrogateescape): such bytes are stored backslash-escaped
    ("\\xff"), as is any other lone surrogate. Any other name is stored as it is.
    """
    try:
        return name.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    except UnicodeEncodeError:  # a lone surrogate that stands for no byte
        return name.encode("utf-8", "backslashreplace").decode("utf-8")


def write_library(library: gdstk.Library, path: str | os.PathLike) -> str:
    """Write `library` as the GDS file `path`, replacing it only with a whole file.

    Returns the path as text. When the file cannot be written whole, an OSError
    that names `path` is raised and whatever stood at `path` is left as it was.
    """
    path = os.fspath(path)
    with replacing(path, "GDS file") as temporary:
        library.write_gds(temporary, max_points=MAX_POINTS)
        if not is_whole_gds(temporary):
            raise OSError(_CUT_SHORT)
    return path


def is_whole_gds(path: str | os.PathLike) -> bool:
    """Whether the file at `path` is a whole GDS stream; an error opening or reading it raises.

    Whole means: the records, each led by its two-byte length, follow one another
    up to the exact end of the file, and the last of them is ENDLIB. A file cut
    anywhere fails this, since ENDLIB occurs nowhere but at the end.
    """
    with open(path, "rb") as file:
        data = file.read()
    end, position, last = len(data), 0, -1
    read_length = struct.Struct(">H").unpack_from
    while position + 4 <= end:
        (length,) = read_length(data, position)
        if length < 4:
            break
        last, position = position, position + length
    return position == end and last >= 0 and data[last : last + 4] == _ENDLIB
