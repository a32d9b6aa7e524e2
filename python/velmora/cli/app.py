"""The `velmora` command-line application.

Command modules register their commands on `app` when they are imported;
`start()` imports those that a command line needs, and the console script
(velmora.cli.console) then runs the application.
"""

from __future__ import annotations

import gc
import importlib
import importlib.util
import signal
import sys
from collections.abc import Sequence
from typing import NoReturn

import typer

from velmora.cli.signals import command_handling, end_now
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

# Command modules that the console script loads only to run their own command: render-3d's
# viewer libraries take longer to import than all the other commands. Each maps to its command's
# name and the first line of its help, which the list of commands shows without loading it.
ON_DEMAND = {"velmora.cli.render_3d": ("render-3d", "Visualize a 3D component.")}

# The exit status of a command that Ctrl-C ends, 128 + SIGINT, unless its module names another
# here (watch, which Ctrl-C ends as a matter of course).
INTERRUPTED = 128 + signal.SIGINT
interrupted_statuses: dict[str, int] = {}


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


def named_command(args: Sequence[str]) -> str | None:
    """The command that `args` name, or None when they ask for the application's own help."""
    if args and not args[0].startswith("-"):
        return args[0]
    return None


def command_modules(args: Sequence[str]) -> tuple[str, ...]:
    """The command modules to load for `args`: all but those that another command does not need."""
    name = named_command(args)
    if name is None:
        return COMMAND_MODULES
    return tuple(
        module
        for module in COMMAND_MODULES
        if module not in ON_DEMAND or ON_DEMAND[module][0] == name
    )


def lists_commands_only(args: Sequence[str]) -> bool:
    """Whether `args` ask for the list of commands alone: none at all, or the application's
    `--help` first, which shows the list before any other argument is read."""
    return not args or args[0] == "--help"


def load_command_list() -> None:
    """Register every installed command for the list of commands, in its order; an on-demand
    command whose module is not loaded yet is registered by its name and the first line of its
    help alone, its module left unloaded. The list ends the process, so these stand-ins never
    run."""
    for module in COMMAND_MODULES:
        if module not in ON_DEMAND or module in sys.modules:
            load_commands([module])
        elif importlib.util.find_spec(module) is not None:
            command, short_help = ON_DEMAND[module]
            app.command(name=command, help=short_help)(_listed_only)


def _listed_only() -> None:
    raise RuntimeError("a command listed by `velmora --help` alone cannot run")


def interrupted_status(args: Sequence[str]) -> int:
    """The exit status for Ctrl-C during the command that `args` name."""
    return interrupted_statuses.get(named_command(args) or "", INTERRUPTED)


def _describe(exc: BaseException) -> str:
    return str(exc) or type(exc).__name__


def run(application: typer.Typer, args: Sequence[str] | None = None) -> NoReturn:
    """Run `application` on `args` (default: the process arguments) and exit.

    The exit status is the command's own (typer.Exit codes included) and 0 on
    success; usage errors keep their usual report and status 2; any other
    failure ends with status 1 and the line "Error: <message>" on standard error.
    SIGTERM and SIGHUP end the process at once, whatever the command's code does, with
    status 128 + the signal's number. Ctrl-C ends the command with the command's interrupted
    status (130 unless the command says otherwise), without a report; a second Ctrl-C ends
    the process at once with that status. A process that got a signal does not run the
    interpreter's exit once the command has ended: it ends at once, so that nothing waits for
    what project code left running and no further signal meets its default action.
    """
    named = sys.argv[1:] if args is None else args  # what the command line names, for Ctrl-C
    interrupted = interrupted_status(named)
    with command_handling(interrupted) as received:
        try:
            command = typer.main.get_command(application)
            try:
                command.main(
                    args=None if args is None else list(args),
                    prog_name="velmora",
                    standalone_mode=True,
                )
            except Exception as exc:  # noqa: BLE001  (any failure of a command ends as a short report)
                print(f"Error: {_describe(exc)}", file=sys.stderr)
                sys.exit(1)
            sys.exit(0)
        except KeyboardInterrupt:  # outside the command, before typer sees it
            status = interrupted
        except SystemExit as end:
            if _ended_by_interrupt(end):
                status = interrupted
            elif received and (end.code is None or isinstance(end.code, int)):
                status = end.code or 0
            else:
                raise
        if received:
            end_now(status, multiprocessing_exit=True)
        sys.exit(status)


# The exceptions with which typer ends a command (click's own in typer's older releases).
_COMMAND_LINE_ENDINGS = (typer.Exit, typer.Abort)


def _ended_by_interrupt(end: SystemExit) -> bool:
    """Whether `end` is typer's or click's own ending of a command that Ctrl-C interrupted.

    They turn the KeyboardInterrupt into an exit whose status depends on their release (130,
    or 1 after "Aborted!"); the command's own status for Ctrl-C replaces it. A
    KeyboardInterrupt that a command reports as a failure of its own stays that failure.
    """
    handled = end.__context__
    if not isinstance(handled, _COMMAND_LINE_ENDINGS):
        return False
    return isinstance(handled.__cause__ or handled.__context__, KeyboardInterrupt)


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


def start(args: Sequence[str]) -> None:
    """Ready the process for the command that `args` name: its command modules loaded.

    A layout library that cannot be imported ends the process with one line that says how to
    install it (status 1).
    """
    # Paths and cell names that are not valid in the console's encoding are written as the
    # bytes they stand for, or escaped, instead of ending the command.
    tolerate(sys.stdout)
    tolerate(sys.stderr)
    try:
        if lists_commands_only(args):
            load_command_list()
        else:
            load_commands(command_modules(args))
    except ModuleNotFoundError as exc:
        report = missing_layout_library(exc)
        if report is None:
            raise
        print(f"Error: {report}", file=sys.stderr)
        sys.exit(1)
    tune_garbage_collector()


def main() -> NoReturn:
    """Entry point of the `velmora` console script (see velmora.cli.console)."""
    from velmora.cli.console import main as console_main

    console_main()


if __name__ == "__main__":
    # Run the app of the module as imported by name: the command modules register on that one.
    importlib.import_module("velmora.cli.app").main()
