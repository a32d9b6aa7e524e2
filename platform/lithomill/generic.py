"""The built-in "generic" PDK: a handful of parametric photonic cells.

Layers: WG (1, 0) waveguide core, SLAB (2, 0) partially etched slab, HEATER
(3, 0) metal heater. Every cell's optical ports are named o1, o2, ... and every
parameter has a default, so each cell builds when called without arguments.
"""

from __future__ import annotations

import math

import numpy as np

from lithomill.component import Component
from lithomill.cross_section import CrossSection, Section
from lithomill.pdk import Pdk, cell, get_cross_section, pdks

WG = (1, 0)
SLAB = (2, 0)
HEATER = (3, 0)

STRIP = CrossSection(sections=(Section(0.5, layer=WG, name="core"),), radius=10.0)


def xs_rib() -> CrossSection:
    """Rib waveguide: the core over a 6 um wide slab."""
    return CrossSection(
        sections=(Section(0.5, layer=WG, name="core"), Section(6.0, layer=SLAB, name="slab")),
        radius=20.0,
    )


def _band(points: np.ndarray, angles: np.ndarray, width: float, offset: float = 0.0) -> np.ndarray:
    """Polygon of a band of `width` along a centre line with known tangent angles (radians)."""
    normals = np.column_stack((-np.sin(angles), np.cos(angles)))
    centre = points + normals * offset
    left = centre + normals * (width / 2.0)
    right = centre - normals * (width / 2.0)
    return np.vstack((left, right[::-1]))


def _draw_path(
    c: Component, points: np.ndarray, angles: np.ndarray, xs: CrossSection, width: float
) -> None:
    for section in xs.with_width(width).sections:
        c.add_polygon(_band(points, angles, section.width, section.offset), layer=section.layer)


def _euler_90(radius: float, samples: int = 64) -> tuple[np.ndarray, np.ndarray]:
    """Centre line and tangent angles of a symmetric 90 degree Euler bend.

    Curvature grows linearly up to the middle and falls back symmetrically; the
    bend runs from (0, 0) heading east to (radius, radius) heading north.
    """
    s_mid = math.sqrt(math.pi / 2.0)  # arc length where theta = s**2 / 2 reaches 45 degrees
    s_fine = np.linspace(0.0, s_mid, 4001)
    theta_fine = s_fine**2 / 2.0
    step = np.diff(s_fine)
    x_fine = np.concatenate(
        ([0.0], np.cumsum(step * (np.cos(theta_fine[1:]) + np.cos(theta_fine[:-1])) / 2))
    )
    y_fine = np.concatenate(
        ([0.0], np.cumsum(step * (np.sin(theta_fine[1:]) + np.sin(theta_fine[:-1])) / 2))
    )
    pick = np.linspace(0, len(s_fine) - 1, samples).round().astype(int)
    half = np.column_stack((x_fine[pick], y_fine[pick]))
    half_angles = theta_fine[pick]
    # The second half mirrors the first about the line through the middle point
    # whose normal is the middle tangent (45 degrees), traversed backwards.
    normal = np.array([1.0, 1.0]) / math.sqrt(2.0)
    d = half[-1] @ normal
    mirrored = half - 2.0 * ((half @ normal) - d)[:, None] * normal
    points = np.vstack((half, mirrored[-2::-1]))
    angles = np.concatenate((half_angles, (math.pi / 2.0 - half_angles)[-2::-1]))
    end = mirrored[0][0]  # the bend ends at (end, end) before scaling
    points = points * (radius / end)
    points[-1] = (radius, radius)
    return points, angles


@cell
def straight(length: float = 10.0, width: float = 0.5, cross_section: str = "strip") -> Component:
    """A straight waveguide from (0, 0) to (length, 0)."""
    if length < 0:
        raise ValueError(f"length must not be negative, got {length}")
    xs = get_cross_section(cross_section)
    c = Component()
    if length > 0:
        points = np.array([[0.0, 0.0], [length, 0.0]])
        _draw_path(c, points, np.zeros(2), xs, width)
    c.add_port("o1", (0.0, 0.0), 180.0, width, xs.layer)
    c.add_port("o2", (length, 0.0), 0.0, width, xs.layer)
    return c


@cell
def bend_euler(radius: float = 10.0, width: float = 0.5, cross_section: str = "strip") -> Component:
    """A 90 degree Euler bend: o1 at (0, 0) facing west, o2 at (radius, radius) facing north."""
    if radius <= 0:
        raise ValueError(f"radius must be positive, got {radius}")
    xs = get_cross_section(cross_section)
    c = Component()
    points, angles = _euler_90(radius)
    _draw_path(c, points, angles, xs, width)
    c.add_port("o1", (0.0, 0.0), 180.0, width, xs.layer)
    c.add_port("o2", (radius, radius), 90.0, width, xs.layer)
    return c


@cell
def taper(
    length: float = 10.0, width1: float = 0.5, width2: float = 1.0, cross_section: str = "strip"
) -> Component:
    """A linear taper from width1 at (0, 0) to width2 at (length, 0)."""
    if length <= 0:
        raise ValueError(f"length must be positive, got {length}")
    xs = get_cross_section(cross_section)
    c = Component()
    for section in xs.sections:
        margin = section.width - xs.width
        h1, h2, off = (width1 + margin) / 2.0, (width2 + margin) / 2.0, section.offset
        c.add_polygon(
            [(0.0, off - h1), (length, off - h2), (length, off + h2), (0.0, off + h1)],
            layer=section.layer,
        )
    c.add_port("o1", (0.0, 0.0), 180.0, width1, xs.layer)
    c.add_port("o2", (length, 0.0), 0.0, width2, xs.layer)
    return c


def _mmi(
    inputs: int,
    width: float,
    width_taper: float,
    length_taper: float,
    length_mmi: float,
    width_mmi: float,
    gap_mmi: float,
    cross_section: str,
) -> Component:
    """A multimode interference body with tapered access waveguides.

    One input sits on the axis; two inputs or outputs sit at +-(width_taper + gap_mmi) / 2.
    """
    xs = get_cross_section(cross_section)
    offset = (width_taper + gap_mmi) / 2.0
    if offset + width_taper / 2.0 > width_mmi / 2.0:
        raise ValueError("The access tapers do not fit on the MMI: make width_mmi larger")
    c = Component()
    x_in, x_out = -length_taper, length_mmi + length_taper

    def access(x0: float, x1: float, y: float, w0: float, w1: float) -> None:
        c.add_polygon(
            [(x0, y - w0 / 2), (x1, y - w1 / 2), (x1, y + w1 / 2), (x0, y + w0 / 2)], layer=xs.layer
        )

    c.add_polygon(
        [
            (0.0, -width_mmi / 2),
            (length_mmi, -width_mmi / 2),
            (length_mmi, width_mmi / 2),
            (0.0, width_mmi / 2),
        ],
        layer=xs.layer,
    )
    ins = [0.0] if inputs == 1 else [-offset, offset]
    for y in ins:
        access(x_in, 0.0, y, width, width_taper)
    for y in (offset, -offset):
        access(length_mmi, x_out, y, width_taper, width)
    # Slab region around the body, and the cross-section's outer sections around everything.
    c.add_polygon(
        [
            (0.0, -width_mmi / 2 - 1),
            (length_mmi, -width_mmi / 2 - 1),
            (length_mmi, width_mmi / 2 + 1),
            (0.0, width_mmi / 2 + 1),
        ],
        layer=SLAB,
    )
    for section in xs.sections[1:]:
        half = width_mmi / 2 + (section.width - xs.width) / 2
        c.add_polygon(
            [(x_in, -half), (x_out, -half), (x_out, half), (x_in, half)], layer=section.layer
        )

    names = iter(f"o{k}" for k in range(1, 5))
    for y in ins:
        c.add_port(next(names), (x_in, y), 180.0, width, xs.layer)
    for y in (offset, -offset):
        c.add_port(next(names), (x_out, y), 0.0, width, xs.layer)
    return c


@cell
def mmi1x2(
    width: float = 0.5,
    width_taper: float = 1.0,
    length_taper: float = 10.0,
    length_mmi: float = 5.5,
    width_mmi: float = 2.5,
    gap_mmi: float = 0.25,
    cross_section: str = "strip",
) -> Component:
    """1x2 splitter: o1 input (west), o2 upper and o3 lower output (east)."""
    return _mmi(1, width, width_taper, length_taper, length_mmi, width_mmi, gap_mmi, cross_section)


@cell
def mmi2x2(
    width: float = 0.5,
    width_taper: float = 1.0,
    length_taper: float = 10.0,
    length_mmi: float = 5.5,
    width_mmi: float = 2.5,
    gap_mmi: float = 0.25,
    cross_section: str = "strip",
) -> Component:
    """2x2 coupler: o1 lower and o2 upper input (west), o3 upper and o4 lower output (east)."""
    return _mmi(2, width, width_taper, length_taper, length_mmi, width_mmi, gap_mmi, cross_section)


@cell
def coupler(
    gap: float = 0.236,
    length: float = 20.0,
    dy: float = 4.0,
    dx: float = 10.0,
    width: float = 0.5,
    cross_section: str = "strip",
) -> Component:
    """Directional coupler: two arms that approach to `gap` over `length`.

    o1 lower and o2 upper on the west, o3 upper and o4 lower on the east.
    """
    if dx <= 0 or length < 0 or gap <= 0:
        raise ValueError("coupler needs dx > 0, length >= 0 and gap > 0")
    xs = get_cross_section(cross_section)
    y_in = (gap + width) / 2.0
    y_out = y_in + dy
    t = np.linspace(0.0, 1.0, 40)
    bend_y = dy * (1.0 - np.cos(np.pi * t)) / 2.0
    bend_slope = np.arctan(dy * np.pi / (2.0 * dx) * np.sin(np.pi * t))
    xs_in, xs_out = t * dx, dx + length + t * dx
    x = np.concatenate((xs_in, xs_out))
    y = np.concatenate((y_out - bend_y, y_in + bend_y))
    angles = np.concatenate((-bend_slope, bend_slope))
    upper = np.column_stack((x, y))
    c = Component()
    _draw_path(c, upper, angles, xs, width)
    _draw_path(c, upper * [1.0, -1.0], -angles, xs, width)
    x_end = 2.0 * dx + length
    c.add_port("o1", (0.0, -y_out), 180.0, width, xs.layer)
    c.add_port("o2", (0.0, y_out), 180.0, width, xs.layer)
    c.add_port("o3", (x_end, y_out), 0.0, width, xs.layer)
    c.add_port("o4", (x_end, -y_out), 0.0, width, xs.layer)
    return c


@cell
def straight_heater(
    length: float = 30.0,
    width: float = 0.5,
    heater_width: float = 2.5,
    cross_section: str = "strip",
) -> Component:
    """A straight waveguide under a metal heater of the same length."""
    c = Component()
    wg = c.add_ref(straight(length=length, width=width, cross_section=cross_section), "wg")
    c.add_polygon(
        [
            (0.0, -heater_width / 2),
            (length, -heater_width / 2),
            (length, heater_width / 2),
            (0.0, heater_width / 2),
        ],
        layer=HEATER,
    )
    c.add_port("o1", port=wg.ports["o1"])
    c.add_port("o2", port=wg.ports["o2"])
    return c


@cell
def ring(
    radius: float = 10.0,
    gap: float = 0.2,
    width: float = 0.5,
    length_x: float = 4.0,
    heater_width: float = 2.0,
    cross_section: str = "strip",
) -> Component:
    """A racetrack ring above a bus waveguide, with a heater over its top straight.

    Built from other cells: the bus, two straights and four Euler bends placed
    port to port. o1 and o2 are the bus ends (west, east).
    """
    c = Component()
    bend = bend_euler(radius=radius, width=width, cross_section=cross_section)
    side = straight(length=length_x, width=width, cross_section=cross_section)
    bus = c.add_ref(
        straight(length=length_x + 2 * radius, width=width, cross_section=cross_section), "bus"
    )
    bus.move(-radius, 0.0)
    bottom = c.add_ref(side, "bottom").move(0.0, gap + width)
    b1 = c.add_ref(bend, "b1").connect("o1", bottom.ports["o2"])
    b2 = c.add_ref(bend, "b2").connect("o1", b1.ports["o2"])
    top = c.add_ref(side, "top").connect("o1", b2.ports["o2"])
    b3 = c.add_ref(bend, "b3").connect("o1", top.ports["o2"])
    c.add_ref(bend, "b4").connect("o1", b3.ports["o2"])
    y_top = gap + width + 2 * radius
    x0, x1 = -radius / 2, length_x + radius / 2
    c.add_polygon(
        [
            (x0, y_top - heater_width / 2),
            (x1, y_top - heater_width / 2),
            (x1, y_top + heater_width / 2),
            (x0, y_top + heater_width / 2),
        ],
        layer=HEATER,
    )
    c.add_port("o1", port=bus.ports["o1"])
    c.add_port("o2", port=bus.ports["o2"])
    return c


CELLS = {
    "bend_euler": bend_euler,
    "coupler": coupler,
    "mmi1x2": mmi1x2,
    "mmi2x2": mmi2x2,
    "ring": ring,
    "straight": straight,
    "straight_heater": straight_heater,
    "taper": taper,
}

CROSS_SECTIONS = {"strip": STRIP, "rib": xs_rib}
LAYERS = {"WG": WG, "SLAB": SLAB, "HEATER": HEATER}
LAYER_STACK = {WG: (0.0, 0.22), SLAB: (0.0, 0.09), HEATER: (1.2, 0.2)}


def get_generic_pdk() -> Pdk:
    """A new generic PDK object: the generic cells and cross-sections in registries of its own.

    Cells registered into one such object (a project's, say) stay out of every other.
    """
    return Pdk(
        name="generic",
        cells=CELLS,
        cross_sections=CROSS_SECTIONS,
        layers=LAYERS,
        layer_stack=LAYER_STACK,
    )


pdks["generic"] = get_generic_pdk
