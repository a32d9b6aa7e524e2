"""The `velmora` command-line application.

Command modules register their commands on `app` when they are imported;
`start()` imports those that a command line needs, and the console script
(velmora.cli.console) then runs the application.
"""

from __future__ import annotations

import _thread
import contextlib
import gc
import importlib
import importlib.util
import os
import signal
import sys
import threading
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import NoReturn

import typer

from velmora.cli._signals import route_to_main_thread
from velmora.encoding import tolerate
from velmora.ending import end_now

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


# Signals that end a command at once: a service manager's stop, a closed terminal.
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)
# Every signal whose handling a command takes over.
COMMAND_SIGNALS = (signal.SIGINT, *ENDING_SIGNALS)


def ending_status(signum: int, interrupted: int) -> int:
    """The exit status of a command that `signum` ends: `interrupted`, the command's own status
    for Ctrl-C, or 128 + the signal's number for the others."""
    return interrupted if signum == signal.SIGINT else 128 + signum


def interrupted_note(signum: int) -> str:
    """The line that ends the log of a cell whose build `signum` cut short."""
    return f"INTERRUPTED: the build was stopped by {signal.Signals(signum).name}."


# What each open `handling_signals` block replaced, outermost first: a forked child puts it back.
_replaced: list[dict[int, object]] = []
# The signal mask of each thread that is forking, while the signals of those blocks are blocked.
_masks_before_fork: dict[int, set[int]] = {}


def _block_before_fork() -> None:
    """Before a fork inside `handling_signals` blocks: their signals wait until the handlers fit.

    The child starts with the parent's handlers, and a signal that reached them before the
    interpreter has set the child up would be dropped: blocked, it waits in the kernel.
    """
    signums = {signum for previous in _replaced for signum in previous}
    if signums:
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, signums)
        _masks_before_fork[threading.get_ident()] = mask


def _unblock_after_fork() -> None:
    """In the parent after a fork: the signals blocked for it act again."""
    mask = _masks_before_fork.pop(threading.get_ident(), None)
    if mask is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def _restore_in_child() -> None:
    """In a process forked inside `handling_signals` blocks: the handlers from before them all.

    A helper process that project code forks (multiprocessing's fork context) must end on
    SIGTERM as any process does, not raise the command's exceptions. The signals stay blocked
    while the handlers change, so one that arrives meanwhile acts under the restored handler.
    """
    before = _masks_before_fork.pop(threading.get_ident(), None)
    _masks_before_fork.clear()
    replaced = _replaced[:]
    _replaced.clear()
    signums = {signum for previous in replaced for signum in previous}
    if not signums and before is None:
        return
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, signums)
    try:
        for previous in reversed(replaced):
            for signum, earlier in previous.items():
                signal.signal(signum, earlier)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask if before is None else before)


os.register_at_fork(
    before=_block_before_fork,
    after_in_parent=_unblock_after_fork,
    after_in_child=_restore_in_child,
)


def _handle(
    signums: Sequence[int],
    handler: Callable[[int, object], None],
    replaced: Mapping[int, object] | None = None,
) -> dict[int, object]:
    """Let `handler` handle each of `signums` that the process does not ignore, in the main
    thread only; return the handlers it replaced, which `_replaced` also lists from now on.
    Such a signal that another thread takes is sent on to the main thread, so that a system
    call that the main thread waits in is interrupted and the handler runs at once.

    `replaced` names the handler to count as replaced for a signal whose current one is a
    stand-in of the caller's. A process forked from now on gets the replaced handlers back;
    should a signal reach it before that, it is handled as they would, not by `handler`.
    """
    owner = os.getpid()

    def handle(signum: int, frame: object) -> None:
        if os.getpid() != owner:
            _restore_in_child()
            signal.raise_signal(signum)
            return
        handler(signum, frame)

    previous: dict[int, object] = {}
    _replaced.append(previous)
    if threading.current_thread() is not threading.main_thread():
        return previous
    for signum in signums:
        earlier = (replaced or {}).get(signum, signal.getsignal(signum))
        if earlier != signal.SIG_IGN:
            previous[signum] = signal.SIG_DFL if earlier is None else earlier
            signal.signal(signum, handle)
            route_to_main_thread(signum)
    return previous


@contextlib.contextmanager
def handling_signals(
    signums: Sequence[int], handler: Callable[[int, object], None]
) -> Iterator[None]:
    """`handler` handles each of `signums` in the `with` block, their earlier handlers afterwards.

    A signal that the process ignores stays ignored: started under nohup, a command must
    outlive the terminal's SIGHUP. Only the main thread may set handlers: a command run on
    another thread (from a program of the user's) leaves them as they are. A process forked
    in the block gets the earlier handlers back; should a signal reach it before that, it is
    handled as the earlier handlers would, not by `handler`.
    """
    previous = _handle(signums, handler)
    try:
        yield
    finally:
        for signum, earlier in previous.items():
            signal.signal(signum, earlier)
        for index in range(len(_replaced) - 1, -1, -1):
            if _replaced[index] is previous:
                del _replaced[index]
                break


def _ending_on_signals(interrupted: int, received: list[int]) -> Callable[[int, object], None]:
    """A command's handler of its signals, which records each in `received`: SIGTERM and SIGHUP
    end the process at once (see velmora.ending), with 128 + the signal's number; the first
    Ctrl-C raises KeyboardInterrupt, as Python's own handler does, and a further one ends the
    process at once, with the command's `interrupted` status.

    Ending at once cannot be caught, lost where Python drops exceptions (an at-fork hook, an
    exit function, `__del__`) or held up by the project's code or its helper processes.
    """

    def handler(signum: int, frame: object) -> None:
        first = not received
        received.append(signum)
        if signum == signal.SIGINT and first:
            raise _Interrupt
        end_now(ending_status(signum, interrupted), interrupted_note(signum))

    return handler


class _Interrupt(KeyboardInterrupt):
    """The KeyboardInterrupt of a command's first Ctrl-C."""


@contextlib.contextmanager
def _redelivering_dropped_interrupts(received: list[int]) -> Iterator[None]:
    """In the `with` block, a first Ctrl-C whose KeyboardInterrupt Python drops (raised in a
    weakref callback, `__del__` or an at-fork hook, where it is only reported) is not lost, and
    not reported: it counts as not received and comes again, at the main thread's next step.
    """
    previous = sys.unraisablehook
    main = threading.get_ident()

    def hook(unraisable: object) -> None:
        if isinstance(getattr(unraisable, "exc_value", None), _Interrupt) and received:
            received.remove(signal.SIGINT)
            # A signal, which also interrupts a system call that the main thread may have gone
            # into meanwhile; sent from another thread: in this one, the handler would run at
            # once, inside this hook.
            _thread.start_new_thread(signal.pthread_kill, (main, signal.SIGINT))
            return
        previous(unraisable)

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    sys.unraisablehook = hook
    try:
        yield
    finally:
        sys.unraisablehook = previous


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
    received: list[int] = []
    with (
        handling_signals(COMMAND_SIGNALS, _ending_on_signals(interrupted, received)),
        _redelivering_dropped_interrupts(received),
    ):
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
            end_now(status)
        sys.exit(status)


def end_at_once_on_signals(
    args: Sequence[str], replaced: Mapping[int, object] | None = None
) -> None:
    """From now on until the process has ended, Ctrl-C, SIGTERM and SIGHUP end it at once (see
    velmora.ending), with the status that each gives the command that `args` name, unless a
    command handles them meanwhile (`run`); ignored ones stay ignored. `replaced` as for
    `_handle`.

    For the console script, around its command: the interpreter's exit runs exit functions
    that may wait (multiprocessing's joins the helper processes that project code left
    running), and a signal meanwhile must end the process, not raise into them or meet the
    default action.
    """
    interrupted = interrupted_status(args)
    _handle(
        COMMAND_SIGNALS,
        lambda signum, frame: end_now(ending_status(signum, interrupted), interrupted_note(signum)),
        replaced,
    )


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
