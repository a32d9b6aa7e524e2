"""Reading layouts from netlists: `from_yaml` and the .pic.yml cell factories."""

from __future__ import annotations

from lithomill.read import from_yaml_template
from lithomill.read.netlist_yaml import NetlistError, from_yaml

__all__ = ["NetlistError", "from_yaml", "from_yaml_template"]
