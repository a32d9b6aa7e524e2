"""Cell factories made from .pic.yml files."""

from __future__ import annotations

import os
from collections.abc import Callable

from lithomill.component import Component
from lithomill.read.netlist_yaml import from_yaml, load_yaml


def cell_from_yaml_template(path: str | os.PathLike, name: str) -> Callable[[], Component]:
    """A zero-argument factory that reads the .pic.yml file at `path` and builds it.

    The file is read at every call, so the factory always builds the file's
    current content; the component is named `name`.
    """
    path = os.path.abspath(os.fspath(path))

    def factory() -> Component:
        with open(path, encoding="utf-8") as file:
            netlist = load_yaml(file)
        component = from_yaml(netlist, name=name)
        component.function_name = name
        return component

    factory.__name__ = name
    factory.__qualname__ = name
    factory.__doc__ = f"Cell {name!r} built from {path}."
    factory.__module__ = __name__
    return factory
