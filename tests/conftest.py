import contextlib
import errno
import importlib.util
import os
import pathlib
import queue
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.server import serve

os.environ.setdefault("MPLBACKEND", "Agg")
# numpy's BLAS runs on one thread in every process the tests start: the tests already run one
# worker per processor, and a process that imports numpy otherwise starts a BLAS thread for each
# processor, which takes about a second of processor time from the others.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo"


class FakeComponent:
    """A built cell as the PDK queries see it."""

    def __init__(self, layers=(), references=(), netlist_error=None):
        self.layers = list(layers)
        self.references = list(references)
        self._netlist_error = netlist_error

    def get_netlist(self, allow_multiple=False):
        assert allow_multiple is True
        if self._netlist_error is not None:
            raise self._netlist_error
        return {"nets": [], "connections": {}, "ports": {}}


class FakePdk:
    def __init__(self, cells=None, cross_sections=None):
        self.cells = dict(cells or {})
        self.cross_sections = dict(cross_sections or {})
        self.name = "fake"


class FakeCrossSection:
    def __init__(self, **settings):
        self.sections = settings.get("sections", ())
        self.settings = settings

    def __format__(self, spec):
        return f"FakeCrossSection({self.settings})"


class FakeLm:
    """Stands in for the layout library: an active PDK and builds by name, with a call log."""

    CrossSection = FakeCrossSection

    def __init__(self, cells=None, cross_sections=None):
        self.pdk = FakePdk(cells, cross_sections)
        self.built = []

    def get_active_pdk(self):
        return self.pdk

    def get_component(self, name):
        self.built.append(name)
        return self.pdk.cells[name]()


@pytest.fixture
def fake_lm(monkeypatch):
    """velmora.pdk on a fake layout library, with empty memo caches."""
    from velmora import pdk

    lm = FakeLm()
    monkeypatch.setattr(pdk, "lm", lm)
    clear_caches(pdk)
    yield lm
    clear_caches(pdk)


@pytest.fixture
def generic_pdk():
    """A fresh PDK with the generic cells, active for one test; then the previous one again."""
    import lithomill

    previous = lithomill.get_active_pdk()
    fresh = lithomill.get_generic_pdk()
    fresh.activate()
    yield fresh
    previous.activate()


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A copy of the demo project, with the current folder at its parent and fresh caches.

    The active PDK and the module search path are restored afterwards.
    """
    import lithomill
    import velmora.pdk

    folder = tmp_path / "demo"
    shutil.copytree(DEMO, folder, ignore=shutil.ignore_patterns("__pycache__"))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    previous = lithomill.get_active_pdk()
    clear_caches(velmora.pdk)
    yield folder
    clear_caches(velmora.pdk)
    previous.activate()


# The `velmora` console script of this environment.
VELMORA = pathlib.Path(sys.executable).with_name("velmora")

# Runs the rest of its arguments with files limited to argv[1] bytes. CPython ignores SIGXFSZ,
# so a write beyond the limit fails with EFBIG, as a write to a full disk fails with ENOSPC.
_LIMITED = (
    "import os, resource, sys; limit = int(sys.argv[1]); "
    "resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)); os.execv(sys.argv[2], sys.argv[2:])"
)


def run_velmora(*args, cwd, stdin=None, env=None, limit=None, timeout=300):
    """The `velmora` console script, run in a subprocess that may take up to `timeout` seconds;
    with `limit`, the files it writes may hold at most that many bytes. Bytes of its output that
    are not valid text (names that are not valid UTF-8) come as lone surrogates (surrogateescape)."""
    argv = [str(VELMORA), *args]
    if limit is not None:
        argv = [sys.executable, "-c", _LIMITED, str(limit), *argv]
    return subprocess.run(
        argv, cwd=cwd, input=stdin, capture_output=True, text=True, errors="surrogateescape",
        env=env, timeout=timeout,
    )


@contextlib.contextmanager
def started_velmora(*args, cwd=None, env=None, timeout=300, **streams):
    """The `velmora` console script started in a subprocess (text streams as `streams` say) for
    the `with` block, which may act on it meanwhile. On leaving, the process may take up to
    `timeout` more seconds to end; then it is killed and the time-out raised."""
    with subprocess.Popen(
        [str(VELMORA), *args], cwd=cwd, env=env, text=True, **streams
    ) as process:
        try:
            yield process
        finally:
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()  # leaving the Popen block would wait for it without a bound
                raise


def wait_while_running(process, condition, timeout=60):
    """Polls `condition()` every millisecond until it holds; fails when `process` ends first or
    `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, f"not within {timeout} s"
        time.sleep(0.001)


def holds_ctrl_c(process):
    """Whether the velmora console script of `process` holds Ctrl-C by now: it does from its first
    line, before it loads velmora's command line with its compiled signal module. (Earlier, while
    the interpreter starts, a Ctrl-C meets the default action or Python's KeyboardInterrupt.)"""
    try:
        maps = pathlib.Path(f"/proc/{process.pid}/maps").read_text()
    except OSError:  # ended
        return False
    return "/velmora/cli/_signals." in maps


# Loaded at a velmora process's start (sitecustomize): each file write holds, once its new content
# is complete and before it replaces the target, for VELMORA_TEST_WRITE_HOLD seconds, so that a
# test sees its temporary file however loaded the machine is; with VELMORA_TEST_WRITE_HOLD
# "compiled", it holds for hours in one call of compiled code, where Python runs no handler. Every
# module that has bound `replacing` by then (vexlay.gds, for GDS files) gets the holding one too.
# Each hold, as it begins, appends its target's file name to the file VELMORA_TEST_WRITE_HELD.
# With VELMORA_TEST_WRITE_HOLD_STEP, the hold goes in steps of that many seconds, each with Ctrl-C
# held back, as a write in compiled code notices it only once the call returns.
HOLDING_WRITES = """
import contextlib, os, signal, sys, time
import vexlay.files

_replacing = vexlay.files.replacing

@contextlib.contextmanager
def holding(path, *args, **kwargs):
    with _replacing(path, *args, **kwargs) as temporary:
        yield temporary
        with open(os.environ["VELMORA_TEST_WRITE_HELD"], "a") as held:
            held.write(os.path.basename(os.fspath(path)) + "\\n")
        if os.environ["VELMORA_TEST_WRITE_HOLD"] == "compiled":
            sum(range(10**12))
        # Short sleeps: an exception raised in the thread (watch's stop) gets through at once.
        step = os.environ.get("VELMORA_TEST_WRITE_HOLD_STEP")
        deadline = time.monotonic() + float(os.environ["VELMORA_TEST_WRITE_HOLD"])
        while time.monotonic() < deadline:
            if step is None:
                time.sleep(0.01)
                continue
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            time.sleep(float(step))
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

for module in list(sys.modules.values()):
    if getattr(module, "replacing", None) is _replacing:
        module.replacing = holding
"""


def holding_writes(folder, seconds, env=None, step=None):
    """The environment `env` (default: this process's) for a velmora process whose file writes
    each hold `seconds` (or "compiled") with their temporary file in place, in steps of `step`
    seconds that Ctrl-C cannot cut, if given (see HOLDING_WRITES); `folder` takes the start-up
    module and the list of held writes (see `held_writes`)."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "sitecustomize.py").write_text(HOLDING_WRITES)
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(folder), env.get("PYTHONPATH")]))
    env["VELMORA_TEST_WRITE_HOLD"] = str(seconds)
    env["VELMORA_TEST_WRITE_HELD"] = str(folder / "held")
    if step is not None:
        env["VELMORA_TEST_WRITE_HOLD_STEP"] = str(step)
    return env


def held_writes(folder):
    """The file names of the writes that have begun to hold so far, in a velmora process whose
    environment `holding_writes(folder, …)` made."""
    held = folder / "held"
    return held.read_text().splitlines() if held.exists() else []


class ClosingConsole:
    """A console for a command that the test can take away: a pipe ("pipe") or a terminal
    ("pty"). `command_end` is what the command writes to; `close` ends the test's side, as a
    pipe's reader that ends or a terminal window that is closed does, after which every write
    of the command fails (EPIPE, EIO)."""

    def __init__(self, kind):
        self.ours, self.command_end = os.openpty() if kind == "pty" else os.pipe()
        self.text = ""

    def started(self):
        """The command has started with its copy of `command_end`: this process's goes."""
        os.close(self.command_end)

    def read_until(self, text, poke=None, timeout=60):
        """Read what the command writes until it shows `text`; `poke` is called every two seconds
        meanwhile."""
        deadline = time.monotonic() + timeout
        next_poke = time.monotonic()
        while text not in self.text:
            assert time.monotonic() < deadline, f"no {text!r} within {timeout} s: {self.text}"
            if poke is not None and time.monotonic() >= next_poke:
                poke()
                next_poke = time.monotonic() + 2
            if select.select([self.ours], [], [], 0.1)[0]:
                self.text += os.read(self.ours, 65536).decode(errors="replace")

    def close(self):
        os.close(self.ours)


def hidden_temporaries(folder):
    """The hidden temporary files (`.<name>.<random>~`) of unfinished writes below `folder`."""
    return [path for path in pathlib.Path(folder).rglob(".*~") if path.is_file()]


def run_isolated(code, cwd=None):
    """Runs `code` in a fresh interpreter (in `cwd`, which is also on its import path), where a
    crash ends only that process; returns (returncode, stdout)."""
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, cwd=cwd, timeout=120
    )
    assert "Fatal Python error" not in result.stderr, result.stderr
    return result.returncode, result.stdout


def load_benchmark(name):
    """The script benchmarks/<name>.py as a module, for its generators and reference versions."""
    path = pathlib.Path(__file__).parents[1] / "benchmarks" / f"{name}.py"
    spec = importlib.util.spec_from_file_location(f"{name}_benchmark", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def ticker_share(call, *args):
    """The share of a ticker in the CPU time that it and this thread take while `call(*args)`
    runs on this thread. The ticker is a second thread that runs Python bytecode all along, with
    no sleep, so it uses every turn with the interpreter lock that it gets, and takes CPU time
    only then: a thread that waits, for the lock or for a processor, takes none. So the share
    follows how the call lets go of the lock, and hardly how busy the machine is: when other
    processes crowd the processors, both threads wait for them alike, and neither one's CPU
    time grows meanwhile. A call that holds the lock leaves the ticker next to nothing; one that
    lets it go now and then, about the part of the call during which the ticker then holds it;
    one that runs without it, about half, as the two threads run side by side."""
    phase, marks = [0], {}

    def spin():
        # Reads its CPU time when it first sees each phase: 1 once the call starts, 2 once it has
        # returned. The ticker sees a change at its next turn with the lock, at most a loop
        # later, and takes no CPU time before that turn, so it reads the time of the change.
        seen = 0
        while seen < 2:
            if phase[0] != seen:
                now = time.thread_time()
                for passed in range(seen + 1, phase[0] + 1):
                    marks[passed] = now
                seen = phase[0]

    ticker = threading.Thread(target=spin)
    ticker.start()
    start = time.thread_time()
    phase[0] = 1
    try:
        call(*args)
    finally:
        phase[0] = 2
        ours = time.thread_time() - start
        ticker.join()
    theirs = marks[2] - marks[1]
    return theirs / (theirs + ours)


def ticker_shares(call, *args, enough):
    """ticker_share of `call(*args)`, round by round, until a round reaches `enough` or three
    have run. The processors can still be shared out unevenly between the two threads for a
    while, so a round that falls short gets two more chances; a call that holds the interpreter
    lock leaves the ticker next to nothing in every round."""
    shares = []
    for _ in range(3):
        shares.append(ticker_share(call, *args))
        if shares[-1] >= enough:
            break
    return shares


def clear_caches(module):
    for value in vars(module).values():
        if hasattr(value, "cache_clear"):
            value.cache_clear()


class Viewer:
    """A WebSocket server on the viewer's port that records what each connection delivered."""

    def __init__(self):
        self.connections = queue.Queue()

    def handle(self, connection):
        received = []
        try:
            received.extend(connection)
        except ConnectionClosed:
            pass
        self.connections.put((received, connection.close_code))

    def next_connection(self, timeout=10):
        """The messages and the close code of the next connection that ended."""
        return self.connections.get(timeout=timeout)

    def message(self):
        """The one text message of the one connection that ended, checked as such."""
        received, close_code = self.next_connection()
        assert close_code == 1000
        assert len(received) == 1 and isinstance(received[0], str)
        self.assert_idle()
        return received[0]

    def assert_idle(self):
        with pytest.raises(queue.Empty):
            self.connections.get(timeout=0.2)


VIEWER_ADDRESS = ("127.0.0.1", 7777)
VIEWER_PORT_TAKEN = (
    "127.0.0.1:7777 is taken (a viewer running?): the viewer tests need it free; "
    "stop what listens there, or leave them out with -m 'not viewer'"
)


def listen_on_viewer_port():
    """A socket listening on the viewer's address; None when something else holds the port."""
    try:
        return socket.create_server(VIEWER_ADDRESS)
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            return None
        raise


def pytest_configure(config):
    config.addinivalue_line("markers", "viewer: needs 127.0.0.1:7777 to itself")
    # Run in the background of a script, the tests inherit an ignored Ctrl-C, which every
    # velmora process they start would keep: the tests of Ctrl-C need the usual one.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.hookimpl(tryfirst=True)  # before -m picks the tests to run
def pytest_collection_modifyitems(config, items):
    for item in items:
        if "viewer_port" in getattr(item, "fixturenames", ()):
            item.add_marker("viewer")
            # Run side by side (pytest -n), the viewer tests share one worker: one port.
            item.add_marker(pytest.mark.xdist_group("viewer"))


def pytest_collection_finish(session):
    """Ends the run before any test when the viewer tests that are to run find their port
    taken: a listener that never answers would hold each of them for as long as the WebSocket
    library waits, and a running viewer would take their messages. Run side by side, the run
    checks once the first worker has collected (see pytest_xdist_make_scheduler)."""
    if session.config.option.collectonly or hasattr(session.config, "workerinput"):
        return
    if any(item.get_closest_marker("viewer") for item in session.items):
        check_viewer_port()


def check_viewer_port():
    sock = listen_on_viewer_port()
    if sock is None:
        pytest.exit(VIEWER_PORT_TAKEN)
    sock.close()


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    """Run side by side, the scheduler that keeps the viewer tests on one worker, which checks
    their port before it hands out the first test: no worker holds the port yet."""
    from xdist.scheduler import LoadGroupScheduling

    if config.getvalue("dist") != "loadgroup":
        return None

    class ViewerPortChecking(LoadGroupScheduling):
        checked = False

        def add_node_collection(self, node, collection, group_names=None):
            if not self.checked and "viewer" in (group_names or ()):
                self.checked = True
                check_viewer_port()
            super().add_node_collection(node, collection, group_names)

    return ViewerPortChecking(config, log)


@pytest.fixture
def viewer_port():
    """A socket listening on the viewer's address for one test. It answers nothing unless the
    test serves on it; closed, it leaves the port free, so that connections are refused."""
    sock = listen_on_viewer_port()
    if sock is None:
        pytest.fail(VIEWER_PORT_TAKEN, pytrace=False)
    with sock:
        yield sock


@pytest.fixture
def viewer(viewer_port):
    """A real viewer server on 127.0.0.1:7777 for the length of one test."""
    recorder = Viewer()
    server = serve(recorder.handle, sock=viewer_port, max_size=None, compression=None)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield recorder
    server.shutdown()
    thread.join(timeout=10)


def recording_environment(log):
    """A stand-in for cli_environment that records its entry and exit in `log`, and the name of
    an error of the body that it passes on."""

    @contextlib.contextmanager
    def environment():
        log.append("enter")
        try:
            yield "unused"
        except BaseException as exc:
            log.append(("exit with", type(exc).__name__))
            raise
        log.append("exit")

    return environment


def recording_import_pdk(log):
    """A stand-in for import_pdk that records the name asked for and the PDK's activation."""

    class Pdk:
        def activate(self):
            log.append("activate")

    def import_pdk(name):
        log.append(("import_pdk", name))
        return Pdk()

    return import_pdk
