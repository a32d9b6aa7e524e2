"""Layout library: components with ports and instances, PDKs and netlists.

Importing it activates the built-in "generic" PDK.
"""

from __future__ import annotations

from lithomill import read
from lithomill.component import BBoxArray, Box, Component, Instance, Layout, Point, Port, Ports
from lithomill.cross_section import CrossSection, Section
from lithomill.generic import get_generic_pdk
from lithomill.pdk import (
    Pdk,
    cell,
    get_active_pdk,
    get_cells,
    get_component,
    get_cross_section,
    pdks,
)

get_generic_pdk().activate()

__all__ = [
    "BBoxArray",
    "Box",
    "Component",
    "CrossSection",
    "Instance",
    "Layout",
    "Pdk",
    "Point",
    "Port",
    "Ports",
    "Section",
    "cell",
    "get_active_pdk",
    "get_cells",
    "get_component",
    "get_cross_section",
    "get_generic_pdk",
    "pdks",
    "read",
]
