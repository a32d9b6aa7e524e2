"""Cross-sections: the layered profile of a waveguide."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import dataclass, replace
from typing import Any


@dataclass(frozen=True)
class Section:
    """One band of a cross-section: `width` um wide, centred `offset` um off the axis."""

    width: float
    offset: float = 0.0
    layer: tuple[int, int] = (1, 0)
    name: str = "core"

    def __post_init__(self) -> None:
        object.__setattr__(self, "width", float(self.width))
        object.__setattr__(self, "offset", float(self.offset))
        lay, dt = self.layer
        object.__setattr__(self, "layer", (int(lay), int(dt)))


def _section(value: Section | Mapping[str, Any]) -> Section:
    if isinstance(value, Section):
        return value
    if isinstance(value, Mapping):
        return Section(**value)
    raise TypeError(f"A section is a Section or a mapping, got {type(value).__name__}")


class CrossSection:
    """A waveguide profile: sections (the first is the core) and a default bend radius.

    Two cross-sections are equal when their sections are. Built from keywords:
    `sections` (Sections or mappings), or just `width` and `layer` for a single
    core; `width` with `sections` sets the core width and widens the other
    sections by the same amount.
    """

    def __init__(
        self,
        sections: Iterable[Section | Mapping[str, Any]] | None = None,
        width: float | None = None,
        layer: tuple[int, int] = (1, 0),
        radius: float = 10.0,
    ) -> None:
        if sections is None:
            parts = (Section(0.5 if width is None else width, layer=layer),)
        else:
            parts = tuple(_section(s) for s in sections)
            if not parts:
                raise ValueError("A cross-section needs at least one section")
            if width is not None:
                parts = _widened(parts, float(width))
        self.sections: tuple[Section, ...] = parts
        self.radius = float(radius)

    @property
    def width(self) -> float:
        return self.sections[0].width

    @property
    def layer(self) -> tuple[int, int]:
        return self.sections[0].layer

    def with_width(self, width: float) -> CrossSection:
        """The same profile with a core of `width`; other sections keep their margins."""
        return CrossSection(sections=_widened(self.sections, float(width)), radius=self.radius)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, CrossSection):
            return NotImplemented
        return self.sections == other.sections

    def __hash__(self) -> int:
        return hash(self.sections)

    def __repr__(self) -> str:
        return f"CrossSection(sections={self.sections!r}, radius={self.radius!r})"


def _widened(sections: tuple[Section, ...], width: float) -> tuple[Section, ...]:
    delta = width - sections[0].width
    return tuple(replace(s, width=s.width + delta) for s in sections)
