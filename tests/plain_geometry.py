"""Plain-Python stand-ins for the shapely calls of velmora.netlist's port sides and of lithomill's
3D view, for the programs of the exit tests.

shapely runs GEOS without the interpreter lock, and a daemon thread inside such a call while
CPython 3.11 to 3.13 finalize can crash any program, one of plain Python functions too. With
these in shapely's place an exit test fails only for a fault of velmora's own frames.
"""

import math
import types

import numpy as np


class Point:
    """`shapely.geometry.Point((x, y))`."""

    def __init__(self, coordinates):
        self.x, self.y = (float(value) for value in coordinates)


class LineString:
    """`shapely.geometry.LineString(coordinates=[a, b])`: a segment and its distance to a point."""

    def __init__(self, coordinates):
        (self.ax, self.ay), (self.bx, self.by) = (
            tuple(float(value) for value in corner) for corner in coordinates
        )

    def distance(self, point):
        dx, dy = self.bx - self.ax, self.by - self.ay
        squared = dx * dx + dy * dy
        along = 0.0
        if squared > 0:
            along = ((point.x - self.ax) * dx + (point.y - self.ay) * dy) / squared
            along = min(1.0, max(0.0, along))
        return math.hypot(point.x - self.ax - along * dx, point.y - self.ay - along * dy)


def fan_triangles(corners):
    """Closed triangles fanned out from the first corner: those of a convex polygon, and for any
    other shape triangles over the same corners, enough for a view that nobody looks at."""
    first = corners[0]
    return [[first, corners[i], corners[i + 1], first] for i in range(1, len(corners) - 1)]


def coordinates(triangles):
    return np.array([corner for triangle in triangles for corner in triangle], dtype=float)


def use_plain_geometry():
    """Put the stand-ins in shapely's place in velmora.netlist and lithomill.render3d."""
    import lithomill.render3d
    import velmora.netlist

    velmora.netlist.sg = types.SimpleNamespace(Point=Point, LineString=LineString)
    lithomill.render3d.shapely = types.SimpleNamespace(
        Polygon=lambda points: [(float(x), float(y)) for x, y in points],
        make_valid=lambda polygon: polygon,
        constrained_delaunay_triangles=fan_triangles,
        get_parts=lambda triangles: triangles,
        get_coordinates=coordinates,
    )
