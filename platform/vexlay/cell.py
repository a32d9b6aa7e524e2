"""VCell: a named set of polygons that can be written as a GDS file."""

from __future__ import annotations

import itertools
import os
from collections.abc import Iterable

import gdstk
import numpy as np

from vexlay.gds import structure_name, write_library

# GDS units: coordinates in micrometres on a 1 nm grid.
UNIT = 1e-6
PRECISION = 1e-9

_unnamed = itertools.count(1)


class VCell:
    """A cell of polygons, each on a (layer, datatype) pair."""

    def __init__(self, name: str | None = None) -> None:
        # An unnamed cell gets a placeholder that the tool building it may replace.
        self._auto_named = name is None
        if name is None:
            name = f"Unnamed_{next(_unnamed)}"
        self._name = _check_name(name)
        self._polygons: list[gdstk.Polygon] = []

    @property
    def name(self) -> str:
        return self._name

    @name.setter
    def name(self, value: str) -> None:
        self._name = _check_name(value)
        self._auto_named = False

    @property
    def polygons(self) -> list[gdstk.Polygon]:
        """The cell's own polygons (a new list holding the cell's polygon objects)."""
        return list(self._polygons)

    def add_polygon(self, points: Iterable, layer: tuple[int, int] = (1, 0)) -> gdstk.Polygon:
        """Add a polygon through `points` (at least three (x, y) pairs, in um)."""
        pts = np.asarray(points, dtype=float)
        if pts.ndim != 2 or pts.shape[1] != 2 or len(pts) < 3:
            raise ValueError(f"A polygon needs at least three (x, y) points, got shape {pts.shape}")
        lay, dt = _check_layer(layer)
        polygon = gdstk.Polygon(pts, layer=lay, datatype=dt)
        self._polygons.append(polygon)
        return polygon

    def _gdstk_cells(self) -> list[gdstk.Cell]:
        """The gdstk cells that make up this cell, the top cell last."""
        cell = gdstk.Cell(structure_name(self.name))
        for polygon in self._polygons:
            cell.add(polygon.copy())
        return [cell]

    def write(self, path: str | os.PathLike) -> str:
        """Write the cell as a GDS file at `path` and return the path.

        An existing file is replaced only by a whole new one: a write that fails
        raises an OSError naming the path and leaves the old file as it was.
        """
        library = gdstk.Library(unit=UNIT, precision=PRECISION)
        for cell in self._gdstk_cells():
            library.add(cell)
        return write_library(library, path)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r}, polygons={len(self._polygons)})"


def _check_name(value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"A cell name must be text, got {type(value).__name__}")
    return value


def _check_layer(layer: object) -> tuple[int, int]:
    try:
        lay, dt = layer  # type: ignore[misc]
        return int(lay), int(dt)
    except (TypeError, ValueError):
        raise ValueError(
            f"A layer is a (layer, datatype) pair of integers, got {layer!r}"
        ) from None
