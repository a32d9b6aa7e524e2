"""Process-wide settings of the cell libraries."""

from __future__ import annotations


class Config:
    """Settings object; attributes are read at the moment they matter.

    cell_layout_cache: when true, a lithomill cell function called again with the
    same arguments reuses (a copy of) the layout it built before instead of
    running again. Tools that rebuild cells after their sources changed set it
    to false so that every build runs the cell's code anew.
    """

    def __init__(self) -> None:
        self.cell_layout_cache: bool = True

    def __repr__(self) -> str:
        return f"Config(cell_layout_cache={self.cell_layout_cache!r})"


config = Config()
