"""The `velmora` command-line application.

Command modules register their commands on `app` when they are imported;
`main()` imports them all and runs the application.
"""

from __future__ import annotations

import gc
import importlib
import sys
from collections.abc import Sequence
from typing import NoReturn

import typer

from velmora.encoding import tolerate

app = typer.Typer(
    name="velmora",
    help="Build, inspect and watch photonic circuit projects.",
    pretty_exceptions_enable=False,
    add_completion=False,
    no_args_is_help=True,
)

# Modules whose import registers a command on `app`, in the order of the help text.
COMMAND_MODULES = (
    "velmora.cli.make_pics",
    "velmora.cli.make_pdk",
    "velmora.cli.amend_netlist",
    "velmora.cli.make_schema",
    "velmora.cli.render_3d",
    "velmora.cli.bbox",
    "velmora.cli.watch",
)


@app.callback()
def _velmora() -> None:
    """Build, inspect and watch photonic circuit projects."""
    # A callback keeps the commands as sub-commands even when only one is installed.


def load_commands(modules: Sequence[str] = COMMAND_MODULES) -> list[str]:
    """Import the command modules and return the names of those that are installed.

    A module that is not installed is skipped; any other import failure
    (including a module that is present but misses one of its own imports)
    propagates.
    """
    loaded = []
    for name in modules:
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if exc.name != name:
                raise
            continue
        loaded.append(name)
    return loaded


def _describe(exc: BaseException) -> str:
    return str(exc) or type(exc).__name__


def run(application: typer.Typer, args: Sequence[str] | None = None) -> NoReturn:
    """Run `application` on `args` (default: the process arguments) and exit.

    The exit status is the command's own (typer.Exit codes included) and 0 on
    success; usage errors keep their usual report and status 2; any other
    failure ends with status 1 and the line "Error: <message>" on standard error.
    """
    command = typer.main.get_command(application)
    try:
        command.main(
            args=None if args is None else list(args), prog_name="velmora", standalone_mode=True
        )
    except Exception as exc:  # noqa: BLE001  (any failure of a command ends as a short report)
        print(f"Error: {_describe(exc)}", file=sys.stderr)
        sys.exit(1)
    sys.exit(0)


# Full collections of the cyclic garbage collector are allowed once per this many collections
# of the middle generation (the interpreter's default is 10).
FULL_COLLECTION_THRESHOLD = 100


def tune_garbage_collector() -> None:
    """Make the cyclic garbage collector's full collections rare in a command's process.

    A command builds and drops large trees of plain containers (a netlist of many thousand
    instances, its YAML nodes, its copies) that hold no cycles. With the default thresholds
    each such tree triggers full collections that walk every live object again, so their
    cost grows much faster than the netlist's size. The objects made while loading the
    application are frozen, so that no collection walks them again, and full collections
    wait for ten times as many younger ones.
    """
    gc.freeze()
    young, middle, _ = gc.get_threshold()
    gc.set_threshold(young, middle, FULL_COLLECTION_THRESHOLD)


# The libraries the commands lay out and write cells with, and how a user installs each: the
# stand-ins come from the folder platform/ of velmora's source, never from the package registry.
LAYOUT_LIBRARIES = {
    "lithomill": "pip install ./platform (in velmora's source folder)",
    "vexlay": "pip install ./platform (in velmora's source folder)",
    "rheon": "pip install ./platform (in velmora's source folder)",
    "gdstk": "pip install gdstk",
}


def missing_layout_library(exc: ModuleNotFoundError) -> str | None:
    """The report for a layout library that cannot be imported; None for any other module."""
    library = (exc.name or "").partition(".")[0]
    if library not in LAYOUT_LIBRARIES:
        return None
    return (
        f"velmora needs the layout library {library!r}, which cannot be imported ({exc}); "
        f"install it with: {LAYOUT_LIBRARIES[library]}"
    )


def main() -> NoReturn:
    """Entry point of the `velmora` console script."""
    # Paths and cell names that are not valid in the console's encoding are written as the
    # bytes they stand for, or escaped, instead of ending the command.
    tolerate(sys.stdout)
    tolerate(sys.stderr)
    try:
        load_commands()
    except ModuleNotFoundError as exc:
        report = missing_layout_library(exc)
        if report is None:
            raise
        print(f"Error: {report}", file=sys.stderr)
        sys.exit(1)
    tune_garbage_collector()
    run(app)


if __name__ == "__main__":
    # Run the app of the module as imported by name: the command modules register on that one.
    importlib.import_module("velmora.cli.app").main()
