"""S-parameter circuit library (the part velmora uses).

SDict is the S-parameter dictionary: (input port, output port) -> complex array
over the wavelength points.
"""

from __future__ import annotations

from typing import Any

from rheon import netlist

SDict = dict[tuple[str, str], Any]

__all__ = ["SDict", "netlist"]
