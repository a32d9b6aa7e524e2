"""Lower-level cell library: a named cell of polygons that writes itself as GDS.

lithomill's components are VCells; this layer knows nothing of ports, instances
or PDKs, only geometry and the GDS file format (through gdstk).
"""

from __future__ import annotations

from vexlay import conf
from vexlay.cell import VCell

__all__ = ["VCell", "conf"]
