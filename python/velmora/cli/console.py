"""The `velmora` console script.

Loading the application takes a while: typer, the command modules, and the libraries they
build with (numpy, scipy, the layout libraries). Some of these catch every exception around
their optional imports, so a Ctrl-C meanwhile would be lost, or would leave a library half
imported to fail with an error of its own. So Ctrl-C is held from the script's start until
the command modules are loaded, and then ends the command with its interrupted status, before
it does anything. This module imports nothing else before it holds Ctrl-C.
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
        from velmora.cli import app

        app.start(args)
    finally:
        if holding:
            _signal.signal(_signal.SIGINT, earlier)
    if held:
        sys.exit(app.interrupted_status(args))
    app.run(app.app)
