"""Python cells of the demo project."""

from __future__ import annotations

import lithomill as lm
from lithomill.generic import bend_euler, straight, straight_heater


@lm.cell
def delay_arm(delta_length: float = 10.0, radius: float = 5.0, width: float = 0.5) -> lm.Component:
    """A U-shaped detour whose straight legs add `delta_length` to the path, heated on top."""
    c = lm.Component()
    bend = bend_euler(radius=radius, width=width)
    leg = straight(length=delta_length / 2, width=width)
    up = c.add_ref(leg, "up").rotate(90)
    # Entering a bend through o2 turns right: up, across, down.
    b1 = c.add_ref(bend, "b1").connect("o2", up.ports["o2"])
    top = c.add_ref(straight_heater(length=2 * radius, width=width), "top").connect(
        "o1", b1.ports["o1"]
    )
    b2 = c.add_ref(bend, "b2").connect("o2", top.ports["o2"])
    down = c.add_ref(leg, "down").connect("o1", b2.ports["o1"])
    c.add_port("o1", port=up.ports["o1"])
    c.add_port("o2", port=down.ports["o2"])
    return c


@lm.cell
def grating_stub(length: float = 12.0, width: float = 0.5, period: float = 0.6) -> lm.Component:
    """A waveguide that ends in a row of teeth (a grating coupler sketch)."""
    c = lm.Component()
    c.add_polygon(
        [(0, -width / 2), (2.0, -width / 2), (2.0, width / 2), (0, width / 2)], layer=(1, 0)
    )
    x = 2.0
    while x + period / 2 <= length:
        c.add_polygon(
            [(x, -3.0), (x + period / 2, -3.0), (x + period / 2, 3.0), (x, 3.0)], layer=(1, 0)
        )
        x += period
    c.add_polygon(
        [(1.0, -4.0), (length + 1.0, -4.0), (length + 1.0, 4.0), (1.0, 4.0)], layer=(2, 0)
    )
    c.add_port("o1", (0.0, 0.0), 180.0, width)
    return c
