"""PDKs, the active PDK, building cells by name, and the @cell decorator."""

from __future__ import annotations

import functools
import hashlib
import inspect
import types
from collections import OrderedDict
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from lithomill.component import Component
from lithomill.cross_section import CrossSection
from vexlay.conf import config

CELL_MARK = "__lithomill_cell__"  # attribute set on functions made with @cell
CACHE_SIZE = 128  # layouts kept per cell function while config.cell_layout_cache is true


class Pdk:
    """A process design kit: named cell factories and cross-sections.

    `cells` maps a cell name to a factory that builds the cell when called
    without arguments; `cross_sections` maps a name to a CrossSection or to a
    zero-argument factory of one. `layer_stack` maps (layer, datatype) to
    (z bottom, thickness) in um for 3D views.
    """

    def __init__(
        self,
        name: str,
        cells: Mapping[str, Callable[..., Any]] | None = None,
        cross_sections: Mapping[str, Any] | None = None,
        layers: Mapping[str, tuple[int, int]] | None = None,
        layer_stack: Mapping[tuple[int, int], tuple[float, float]] | None = None,
    ) -> None:
        self.name = name
        self.cells: dict[str, Callable[..., Any]] = dict(cells or {})
        self.cross_sections: dict[str, Any] = dict(cross_sections or {})
        self.layers: dict[str, tuple[int, int]] = dict(layers or {})
        self.layer_stack: dict[tuple[int, int], tuple[float, float]] = dict(layer_stack or {})

    def register_cells(self, **cells: Callable[..., Any]) -> None:
        """Add or replace cells by name."""
        for name, factory in cells.items():
            if not callable(factory):
                raise TypeError(f"Cell {name!r} must be callable, got {type(factory).__name__}")
        self.cells.update(cells)

    def activate(self) -> None:
        """Make this the active PDK, from which get_component builds."""
        global _active_pdk
        _active_pdk = self

    def __repr__(self) -> str:
        cross_sections = list(self.cross_sections)
        return f"Pdk(name={self.name!r}, cells={len(self.cells)}, cross_sections={cross_sections})"


_active_pdk: Pdk | None = None
pdks: dict[str, Callable[[], Pdk]] = {}  # built-in PDKs by name: each call makes a new object


def get_active_pdk() -> Pdk:
    if _active_pdk is None:
        raise RuntimeError("No PDK is active; call activate() on a PDK first")
    return _active_pdk


def get_component(name: str | Component, **settings: Any) -> Any:
    """Build the cell registered as `name` in the active PDK (a component passes through)."""
    if isinstance(name, Component):
        return name
    if not isinstance(name, str):
        raise TypeError(f"A cell name must be text, got {type(name).__name__}")
    if not name:
        raise ValueError("No cell name given (the empty text)")
    pdk = get_active_pdk()
    try:
        factory = pdk.cells[name]
    except KeyError:
        raise ValueError(f"{name!r} is not a cell of the active PDK {pdk.name!r}") from None
    return factory(**settings)


def get_cross_section(value: Any) -> CrossSection:
    """Resolve a cross-section given as a name, a CrossSection, a mapping or a factory.

    Names are looked up in the active PDK first, then in the built-in PDKs, so
    the generic cells keep working under a PDK that lacks their cross-sections.
    """
    if isinstance(value, CrossSection):
        return value
    if isinstance(value, Mapping):
        return CrossSection(**value)
    if isinstance(value, str):
        for pdk in (get_active_pdk(), *(make() for make in pdks.values())):
            if value in pdk.cross_sections:
                return get_cross_section(pdk.cross_sections[value])
        raise ValueError(f"Unknown cross-section {value!r}")
    if callable(value):
        return get_cross_section(value())
    raise TypeError(f"Not a cross-section: {value!r}")


def cell(func: Callable[..., Any]) -> Callable[..., Any]:
    """Mark `func` as a cell function and name and label the components it returns.

    A component the function leaves unnamed is named after the function, with a
    short digest of the non-default arguments appended; `function_name` and
    `settings` (all arguments with defaults filled in) record how it was built.
    While vexlay's config.cell_layout_cache is true, a call with the same
    (hashable) arguments under the same active PDK gets a copy of the earlier
    layout instead of running the function again.
    """
    signature = inspect.signature(func)
    cache: OrderedDict[Any, Component] = OrderedDict()

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        key = None
        if config.cell_layout_cache:
            # The PDK object itself (not its id, which a later PDK could reuse) is part of the key.
            key = (_active_pdk, args, tuple(sorted(kwargs.items())))
            try:
                hash(key)
            except TypeError:
                key = None
            else:
                if key in cache:
                    cache.move_to_end(key)
                    return cache[key].dup()
        component = func(*args, **kwargs)
        if isinstance(component, Component):
            _label(component, func, signature, args, kwargs)
            if key is not None:
                cache[key] = component
                if len(cache) > CACHE_SIZE:
                    cache.popitem(last=False)
                return component.dup()
        return component

    setattr(wrapper, CELL_MARK, True)
    return wrapper


def _label(
    component: Component,
    func: Callable[..., Any],
    signature: inspect.Signature,
    args: tuple[Any, ...],
    kwargs: dict[str, Any],
) -> None:
    bound = signature.bind(*args, **kwargs)
    bound.apply_defaults()
    settings: dict[str, Any] = {}
    changed: dict[str, Any] = {}
    for name, value in bound.arguments.items():
        param = signature.parameters[name]
        if param.kind is param.VAR_KEYWORD:
            settings.update(value)
            changed.update(value)
            continue
        settings[name] = value
        if param.kind is param.VAR_POSITIONAL:
            if value:
                changed[name] = value
        elif param.default is param.empty or _differs(value, param.default):
            changed[name] = value
    component.settings = settings
    if component.function_name is None:
        component.function_name = func.__name__
    if component._auto_named:
        digest = ""
        if changed:
            text = repr(sorted(changed.items(), key=lambda item: item[0]))
            digest = "_" + hashlib.md5(text.encode()).hexdigest()[:8]
        component.name = func.__name__ + digest


def _differs(value: Any, default: Any) -> bool:
    try:
        return bool(value != default)
    except Exception:  # noqa: BLE001  (values without a plain truth for !=, such as arrays)
        return True


def get_cells(
    modules: types.ModuleType | Iterable[types.ModuleType],
) -> dict[str, Callable[..., Any]]:
    """Cell functions (marked with @cell) defined in one module or in several.

    Functions imported from elsewhere are skipped: a cell belongs to the module
    that defines it. Keys are the functions' names, in module order and then
    definition order; a later module's cell of the same name replaces an earlier
    one in its place.
    """
    if isinstance(modules, types.ModuleType):
        modules = [modules]
    cells: dict[str, Callable[..., Any]] = {}
    for module in modules:
        for obj in vars(module).values():
            if (
                callable(obj)
                and getattr(obj, CELL_MARK, False) is True
                and getattr(obj, "__module__", None) == module.__name__
            ):
                cells[obj.__name__] = obj
    return cells
