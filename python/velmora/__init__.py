"""velmora: a design environment for photonic integrated circuits.

The package's compiled modules (velmora.pdk, velmora.netlist, velmora.show,
...) are imported on demand, by name; importing the package loads none of them.
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("velmora")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"
