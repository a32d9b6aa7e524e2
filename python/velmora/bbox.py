"""Bounding-box abstracts of GDS files: the outline of a layout without its inside."""

from __future__ import annotations

import os
from collections.abc import Iterable

import gdstk

from vexlay.gds import is_whole_gds, write_library

# A GDS file stores layers and datatypes as 16-bit numbers.
_GDS_NUMBERS = range(0, 65536)


def _layer_pair(value: object, what: str) -> tuple[int, int]:
    try:
        layer, datatype = value  # type: ignore[misc]
        pair = int(layer), int(datatype)
    except (TypeError, ValueError):
        raise ValueError(
            f"{what} must be a (layer, datatype) pair of integers, got {value!r}"
        ) from None
    if not all(number in _GDS_NUMBERS for number in pair):
        raise ValueError(
            f"{what} must have a layer and a datatype from 0 to 65535 (the GDS range), "
            f"got {value!r}"
        )
    return pair


def bbox(
    path: str | os.PathLike,
    outpath: str | os.PathLike = "",
    layers_to_keep: Iterable[tuple[int, int]] = (),
    bbox_layer: tuple[int, int] = (99, 0),
    ignore_ports: bool = False,
) -> str:
    """Write the bounding-box abstract of the GDS file at `path` and return its path.

    The result holds one cell, named like the input's top cell: a rectangle
    covering the top cell's bounding box on `bbox_layer`, the (flattened)
    polygons of the layers in `layers_to_keep`, and the top cell's text
    labels (the port labels) unless `ignore_ports`. It is written to `outpath`
    (its folder is created when missing), or beside the input as
    "<stem>-bbox.gds" when `outpath` is empty; a file there is replaced only by
    a whole new one (see vexlay.gds.write_library). Layers and datatypes must lie in
    the GDS range 0-65535; others are refused before anything is read or written.
    """
    path = os.fspath(path)
    bbox_key = _layer_pair(bbox_layer, "bbox_layer")
    keep = [_layer_pair(layer, "Each of layers_to_keep") for layer in layers_to_keep]
    # Checked first, so that a missing, unreadable or cut-off file is one error naming it
    # (gdstk would print its own complaint and raise an error that does not).
    if not is_whole_gds(path):
        raise ValueError(f"{path}: not a GDS file, or cut short (no ENDLIB record at its end)")
    library = gdstk.read_gds(path)
    tops = library.top_level()
    if len(tops) != 1:
        names = ", ".join(cell.name for cell in tops) or "none"
        raise ValueError(f"{path}: expected exactly one top cell, found {len(tops)} ({names})")
    top = tops[0]
    box = top.bounding_box()
    if box is None:
        raise ValueError(f"{path}: the top cell {top.name!r} is empty")

    cell = gdstk.Cell(top.name)
    cell.add(gdstk.rectangle(box[0], box[1], layer=bbox_key[0], datatype=bbox_key[1]))
    for layer, datatype in keep:
        cell.add(*top.get_polygons(layer=layer, datatype=datatype))
    if not ignore_ports:
        cell.add(*(label.copy() for label in top.labels))

    outpath = os.fspath(outpath)
    if not outpath:
        stem, _ = os.path.splitext(path)
        outpath = f"{stem}-bbox.gds"
    os.makedirs(os.path.dirname(os.path.abspath(outpath)), exist_ok=True)
    result = gdstk.Library(library.name, unit=library.unit, precision=library.precision)
    result.add(cell)
    return write_library(result, outpath)
