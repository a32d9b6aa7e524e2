"""Placement transforms: optional reflection about the x axis, rotation, translation.

This is the order GDS references use, so an instance maps to a GDS reference
one to one. Rotations by multiples of 90 degrees use exact matrices, so ports
that should meet land on identical coordinates.
"""

from __future__ import annotations

import math

import numpy as np

_EXACT = {0: (1.0, 0.0), 90: (0.0, 1.0), 180: (-1.0, 0.0), 270: (0.0, -1.0)}


def normalize_angle(angle: float) -> float:
    """The angle in degrees within [0, 360), with float noise at whole degrees removed."""
    a = float(angle) % 360.0
    nearest = round(a)
    if abs(a - nearest) < 1e-9:
        a = float(nearest % 360)
    return a


def cos_sin(angle: float) -> tuple[float, float]:
    a = normalize_angle(angle)
    if a in _EXACT:
        return _EXACT[int(a)]
    r = math.radians(a)
    return math.cos(r), math.sin(r)


def transform_points(
    points: np.ndarray, origin: tuple[float, float], rotation: float, x_reflection: bool
) -> np.ndarray:
    """Map (n, 2) points from a cell's frame into its parent's frame."""
    pts = np.array(points, dtype=float, copy=True).reshape(-1, 2)
    if x_reflection:
        pts[:, 1] = -pts[:, 1]
    c, s = cos_sin(rotation)
    x = pts[:, 0] * c - pts[:, 1] * s
    y = pts[:, 0] * s + pts[:, 1] * c
    return np.column_stack((x + origin[0], y + origin[1]))


def transform_point(
    point: tuple[float, float], origin: tuple[float, float], rotation: float, x_reflection: bool
) -> tuple[float, float]:
    # The arithmetic of transform_points on one point, without the cost of arrays.
    x, y = float(point[0]), float(point[1])
    if x_reflection:
        y = -y
    c, s = cos_sin(rotation)
    return x * c - y * s + float(origin[0]), x * s + y * c + float(origin[1])


def transform_angle(angle: float, rotation: float, x_reflection: bool) -> float:
    """Map a direction (degrees) from a cell's frame into its parent's frame."""
    a = -float(angle) if x_reflection else float(angle)
    return normalize_angle(a + rotation)
