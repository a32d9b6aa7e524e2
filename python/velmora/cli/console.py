"""The `velmora` console script.

Loading the application takes a while: typer, the command modules, and the libraries they
build with (numpy, scipy, the layout libraries). Some of these catch every exception around
their optional imports, so a Ctrl-C meanwhile would be lost, or would leave a library half
imported to fail with an error of its own. So Ctrl-C is held from the script's start until
the command modules are loaded, and then ends the command with its interrupted status, before
it does anything. This module imports nothing else before it holds Ctrl-C. From then on until
the process has ended, Ctrl-C, SIGTERM and SIGHUP are velmora's own (see
velmora.cli.signals).
"""

from __future__ import annotations

# The signal module's own core: `signal` itself loads enum and functools first, some 5 ms.
import _signal
import sys


def main() -> None:
    """Load the application and the command modules that the arguments need, run the command
    and exit with its status (this function never returns)."""
    args = sys.argv[1:]
    held: list[int] = []
    earlier = _signal.getsignal(_signal.SIGINT)
    # Only a Python handler (the interpreter's KeyboardInterrupt) is held; an ignored Ctrl-C
    # stays ignored.
    holding = callable(earlier)
    if holding:
        _signal.signal(_signal.SIGINT, lambda signum, frame: held.append(signum))
    try:
        from velmora.cli import app, signals

        app.start(args)
    except BaseException:
        if holding:
            _signal.signal(_signal.SIGINT, earlier)
        raise
    # From here until the process has ended, no signal meets its default action or raises into
    # the interpreter's exit: each ends the process at once, unless the command handles it.
    # This takes the place of the holding handler directly, so that no Ctrl-C falls between.
    interrupted = app.interrupted_status(args)
    signals.end_at_once_on_signals(interrupted, replaced={_signal.SIGINT: earlier})
    if held:
        signals.end_now(interrupted, multiprocessing_exit=True)
    app.run(app.app)
