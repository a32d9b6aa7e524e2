"""velmora: a design environment for photonic integrated circuits.

The package's compiled modules (velmora.pdk, velmora.netlist, velmora.show,
...) are imported on demand, by name; importing the package loads none of them.
"""

from __future__ import annotations


def __getattr__(name: str) -> str:
    # The version is looked up on first use: reading the installed metadata takes some 70 ms,
    # which every import of the package would pay, the `velmora` command's first import (before
    # it can hold Ctrl-C) included.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib.metadata import PackageNotFoundError, version

    try:
        found = version("velmora")
    except PackageNotFoundError:  # running from a source tree
        found = "0+unknown"
    globals()["__version__"] = found
    return found
