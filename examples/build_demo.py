"""Build every cell of a project to GDS with the generic PDK.

Usage: python examples/build_demo.py PROJECT

Each cell (of the project's .pic.yml files and Python modules) is built and
written to <parent of PROJECT>/build/gds/<cell>.gds, with one line per cell.
The exit status is 1 when any cell fails, else 0.
"""

from __future__ import annotations

import os
import sys

from velmora.shared import import_pdk, register_cells


def build(project: str) -> int:
    project = os.path.abspath(project)
    if not os.path.isdir(project):
        print(f"Error: {project} is not a folder", file=sys.stderr)
        return 1
    import_pdk("generic").activate()
    cells = register_cells(project)
    out_dir = os.path.join(os.path.dirname(project), "build", "gds")
    os.makedirs(out_dir, exist_ok=True)
    failures = 0
    for name, factory in cells.items():
        gds_path = os.path.join(out_dir, f"{name}.gds")
        try:
            component = factory()
            component.write_gds(gds_path)
        except Exception as exc:  # noqa: BLE001  (report the cell and go on with the next one)
            failures += 1
            print(f"[failed] {name}: {type(exc).__name__}: {exc}")
        else:
            print(f"[built]  {name} -> {gds_path}")
    print(f"{len(cells) - failures} of {len(cells)} cells built")
    return 1 if failures else 0


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    return build(argv[0])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
