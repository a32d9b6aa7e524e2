"""The viewer tests need 127.0.0.1:7777 to themselves: when something listens there, a run that
includes them ends before its first test with one message naming the port, and a run that
leaves them out goes on."""

import pathlib
import subprocess
import sys

import pytest

from conftest import VIEWER_PORT_TAKEN

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.parametrize(
    "selection, returncode, messages, summary",
    [
        ((), pytest.ExitCode.INTERRUPTED, 1, "no tests ran"),
        (("-m", "not viewer"), pytest.ExitCode.OK, 0, "deselected"),
        (("-n", "2"), pytest.ExitCode.INTERRUPTED, 1, "no tests ran"),
        (("-n", "2", "-m", "not viewer"), pytest.ExitCode.OK, 0, "passed"),
    ],
    ids=["one-after-another", "left-out", "side-by-side", "side-by-side-left-out"],
)
def test_a_listener_that_never_answers_stops_the_viewer_tests_at_once(
    viewer_port, selection, returncode, messages, summary
):
    # viewer_port listens and accepts nothing: a client would wait for its answer for good.
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
    command += ["tests/test_communication.py", *selection]
    done = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=120)
    output = done.stdout + done.stderr
    assert done.returncode == returncode, output
    assert output.count(VIEWER_PORT_TAKEN) == messages
    assert summary in output.splitlines()[-1]
