"""3D view of a component: each layer's polygons extruded into a trimesh Scene."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import shapely

if TYPE_CHECKING:
    import trimesh

    from lithomill.component import Component

DEFAULT_LEVEL = (0.0, 0.1)  # (z bottom, thickness) in um of a layer the PDK does not list
_PALETTE = [
    (31, 119, 180, 255),
    (255, 127, 14, 255),
    (44, 160, 44, 255),
    (214, 39, 40, 255),
    (148, 103, 189, 255),
    (140, 86, 75, 255),
]


def _triangulate(points: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (n, 2) and counter-clockwise faces (m, 3) covering one polygon."""
    polygon = shapely.make_valid(shapely.Polygon(points))
    triangles = shapely.get_parts(shapely.constrained_delaunay_triangles(polygon))
    if len(triangles) == 0:
        return np.zeros((0, 2)), np.zeros((0, 3), dtype=np.int64)
    corners = shapely.get_coordinates(triangles).reshape(-1, 4, 2)[:, :3]
    vertices, inverse = np.unique(corners.reshape(-1, 2), axis=0, return_inverse=True)
    faces = inverse.reshape(-1, 3)
    a, b, c = (vertices[faces[:, k]] for k in range(3))
    cross = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])
    faces[cross < 0] = faces[cross < 0][:, ::-1]
    return vertices, faces[cross != 0]


def component_to_scene(component: Component) -> trimesh.Scene:
    import trimesh

    from lithomill.pdk import get_active_pdk

    stack = getattr(get_active_pdk(), "layer_stack", {}) or {}
    by_layer: dict[tuple[int, int], list[trimesh.Trimesh]] = {}
    for points, layer, datatype in component._flat_polygons({}):
        key = (layer, datatype)
        zmin, thickness = stack.get(key, DEFAULT_LEVEL)
        vertices, faces = _triangulate(points)
        if len(faces) == 0:
            continue
        mesh = trimesh.creation.extrude_triangulation(vertices, faces, height=thickness)
        mesh.apply_translation((0.0, 0.0, zmin))
        by_layer.setdefault(key, []).append(mesh)

    scene = trimesh.Scene()
    for index, (key, meshes) in enumerate(by_layer.items()):
        mesh = trimesh.util.concatenate(meshes)
        mesh.visual.face_colors = _PALETTE[index % len(_PALETTE)]
        scene.add_geometry(mesh, geom_name=f"layer_{key[0]}_{key[1]}")
    return scene
