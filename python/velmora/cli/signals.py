"""How a signal ends a velmora command.

- SIGTERM and SIGHUP end a command at once, with 128 + the signal's number. Ctrl-C raises
  KeyboardInterrupt in the command, which ends with its interrupted status (130); a further
  Ctrl-C ends it at once. watch waits for the rebuild in progress on its first signal and ends
  at once on the second.
- Ending at once (`end_now`) runs none of the project's code: the temporary files of the writes
  in progress are removed, the log of the cell being built ends with a note, the console line
  gets its line end, the streams are flushed (a pipe nobody reads for a second at most), and
  the process ends. Nothing waits for the project's code, its helper processes or exit
  functions.
- Whichever thread the kernel gives a signal to counts it at once, and the signal reaches the
  main thread, where Python runs the handler. When the main thread cannot run Python in time (a
  long compiled call, a write to a pipe that nobody reads, signals that it blocks, a wait that
  it went into just as the signal came, which Python hears of only when the wait ends), the
  compiled side (velmora.cli._signals) acts on a deadline: a second after an ending signal
  (watch: after its two-second wait for the rebuild), it removes the temporary files, writes
  the note and ends the process with the same status.
- The note is the cut log's last line, whole and on a line of its own: the log's own
  descriptor writes to /dev/null from then on, whatever other threads print. No log says
  SUCCESS for a GDS file that was not written: a write that Ctrl-C's KeyboardInterrupt cuts
  ends its log with the note too.
- Once the command is ending, no process is started, from any thread: `os.fork` waits for the
  end, a spawn fails, and a child forked anyway (subprocess's) ends at once. A process forked
  before gets the handlers it had before velmora. After Ctrl-C, multiprocessing's helpers that
  would never end without this process end as at the interpreter's exit, each first
  interrupted (unless Ctrl-C has reached it already), so that its own clean-up runs: only one
  still running when the second is up is terminated.
- A cell that sets a handler of its own for these signals keeps it; one that sets velmora's
  back (saved and restored), or sets the signal's default (taking its own handler away), gets
  velmora's handling back with it.
"""

from __future__ import annotations

import _thread
import contextlib
import dataclasses
import os
import select
import signal
import stat
import sys
import threading
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import TextIO

from velmora.cli import _signals

# Signals that end a command at once: a service manager's stop, a closed terminal.
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)
# Every signal whose handling a command takes over.
COMMAND_SIGNALS = (signal.SIGINT, *ENDING_SIGNALS)

# How long (in seconds) Python has to end the process once a signal has decided it, before the
# compiled side ends it without Python.
DEADLINE = 1.0
# How long (in seconds) `end_now` waits for the streams that are no regular files and for
# multiprocessing's resource tracker: one that blocks (a pipe that nobody reads, a stream that a
# stuck thread holds) must not keep the process from ending.
FLUSH_TIMEOUT = 1.0


def ending_status(signum: int, interrupted: int) -> int:
    """The exit status of a command that `signum` ends: `interrupted`, the command's own status
    for Ctrl-C, or 128 + the signal's number for the others."""
    return interrupted if signum == signal.SIGINT else 128 + signum


def interrupted_note(signum: int) -> str:
    """The line that ends the log of a cell whose build `signum` cut short."""
    return f"INTERRUPTED: the build was stopped by {signal.Signals(signum).name}."


# ---- What an ending tidies up -------------------------------------------------------------


@dataclasses.dataclass
class Build:
    """A cell whose build is in progress: from before its log is truncated (`opened` from then
    on) until its GDS file has been moved into place (`written`), or the build is over."""

    name: str
    log: str
    opened: bool = False
    descriptor: int | None = None  # the file descriptor the build writes its log through
    target: str | None = None  # the real path of its GDS file, once the write has begun
    written: bool = False


# The cell whose build (and GDS write) is in progress, else None. The compiled build protocol
# keeps it up to date through the functions below.
building: Build | None = None
# The console stream on which a build command has written a cell's progress text and not yet
# its line end, else None.
open_line: TextIO | None = None


def cell_started(name: str, log: str) -> None:
    """The build of cell `name`, whose log is `log`, begins (again, when it is the one in
    progress: nothing changes)."""
    global building
    _route_again()
    if building is not None and building.name is name and building.log is log:
        return
    building = Build(name, log)
    _signals.mirror_building(_file_system_path(log))


def log_opened(log: object) -> None:
    """The build in progress has opened its log as the file `log` (truncated it, the first
    time): a note goes in after what it wrote, until `log_closed`."""
    if building is not None:
        building.opened = True
        building.descriptor = _descriptor(log)
        _signals.mirror_log(-1 if building.descriptor is None else building.descriptor)


def log_closed() -> None:
    """The build in progress closes its log file."""
    if building is not None:
        building.descriptor = None
        _signals.mirror_log(-1)


def _descriptor(file: object) -> int | None:
    """The file descriptor of `file`, None for a stream without one."""
    try:
        descriptor = file.fileno()  # type: ignore[attr-defined]
    except Exception:  # noqa: BLE001  (a stream without a file of its own)
        return None
    return descriptor if isinstance(descriptor, int) else None


def writing(gds: str) -> None:
    """The build in progress writes its GDS file `gds`."""
    if building is not None:
        try:
            building.target = os.path.realpath(gds)
        except (TypeError, ValueError):  # no path: the write fails with its own error
            building.target = None


def interrupted_after_success() -> None:
    """Ctrl-C's KeyboardInterrupt cut the build in progress once its log said SUCCESS: unless
    its GDS file is in place already, the log ends with the note of a build that SIGINT
    stopped, as a stop that ends the process at once would end it."""
    with _command_signals_held():  # a further signal's ending would note the same log
        cut = building
        if cut is None or cut.written:
            return
        _note_in_log(interrupted_note(signal.SIGINT), cut)
        cell_done()


@contextlib.contextmanager
def _command_signals_held() -> Iterator[None]:
    """The block runs with the command's signals waiting in this thread (their handlers that are
    due run first); on the main thread they come right after it."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, ())
    try:
        signal.pthread_sigmask(signal.SIG_BLOCK, COMMAND_SIGNALS)
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def _file_system_path(path: str) -> bytes | None:
    """`path` as the bytes that name the file, None for what is no path."""
    try:
        return os.fsencode(path)
    except (TypeError, ValueError):
        return None


def cell_done() -> None:
    """No build is in progress any more: its log is complete."""
    global building
    if building is not None:
        building = None
        _signals.mirror_building(None)


class _Mirror:
    """Keeps the compiled side's copy of the temporary files of vexlay's writes, and ends the
    build in progress once its GDS file has been moved into place."""

    def unfinished(self, path: str) -> None:
        _signals.mirror_temporary(os.fsencode(path), True)

    def finished(self, path: str, target: str | None) -> None:
        _signals.mirror_temporary(os.fsencode(path), False)
        build = building
        if target is not None and build is not None and build.target == target:
            build.written = True
            cell_done()


_mirror = _Mirror()


def _observe_writes() -> None:
    """Let the compiled side know vexlay's temporary files, when vexlay is there."""
    try:
        import vexlay.files
    except ImportError:
        return
    vexlay.files.observe(_mirror)


# ---- Ending at once -------------------------------------------------------------------------

_ending = False


def end_now(
    status: int,
    note: str | None = None,
    cut: Build | None = None,
    *,
    multiprocessing_exit: bool = False,
) -> None:
    """End the process with `status` at once, with the work in progress tidied up.

    `note` is the line that ends the log of the cell whose build is cut: `cut`, by default the
    one in progress; none once its GDS file is in place. `multiprocessing_exit` (after Ctrl-C)
    does for multiprocessing's helper processes and named semaphores what the interpreter's exit
    does (see `_multiprocessing_exit`). It never returns, but when called again while the
    process is ending (by the handler of a further signal): that call returns at once, and the
    first one decides the status.
    """
    global _ending
    if _ending:
        return None
    _ending = True
    try:
        _signals.begin_ending(int(status))
        files = sys.modules.get("vexlay.files")  # no write can be in progress without it
        if files is not None:
            files.remove_unfinished()
        line = open_line
        streams = list({id(s): s for s in (line, *_standard_streams()) if s is not None}.values())
        # Regular files (the cell's log, a console sent to a file) cannot block for long: this
        # thread writes them, the log's buffered text before its note. One that this thread was
        # interrupted writing refuses at once (a reentrant call), and the rest goes on.
        regular = [stream for stream in streams if _is_regular_file(stream)]
        _end_line_and_flush(line, regular)
        if _signals.claim_note():
            _note_in_log(note, building if cut is None else cut)
        # Any other stream (a pipe that nobody reads, a terminal) could block: another thread
        # writes it, for FLUSH_TIMEOUT seconds at most.
        others = [stream for stream in streams if not any(stream is r for r in regular)]
        if others:
            _within(FLUSH_TIMEOUT, lambda: _end_line_and_flush(line, others))
        if multiprocessing_exit:
            until = time.monotonic() + HELPERS_WAIT
            _within(FLUSH_TIMEOUT, lambda: _multiprocessing_exit(until))
            # Whatever held that thread up (a loaded machine), no helper outlives the command.
            _terminate_helpers_left()
    finally:
        os._exit(status)


def _standard_streams() -> tuple[TextIO | None, ...]:
    return (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__)


def _is_regular_file(stream: TextIO) -> bool:
    try:
        return stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except Exception:  # noqa: BLE001  (a stream without a file of its own)
        return False


def _end_line_and_flush(line: TextIO | None, streams: list[TextIO]) -> None:
    """End the open console `line` if it is one of `streams`, then flush them all."""
    for stream in streams:
        try:
            if stream is line:
                stream.write("\n")
            stream.flush()
        except Exception:  # noqa: BLE001, S110  (a closed or broken stream has nothing to keep)
            pass


def _note_in_log(note: str | None, cut: Build | None) -> None:
    """End the log of the cut build with `note`, as its last line (see _signals.note_in_log);
    a log that the build has not truncated yet starts afresh with it, as the build would have
    started it. A log that cannot take it (on a full disk, say) goes without."""
    if note is None or cut is None or cut.written:
        return
    log = _file_system_path(cut.log)
    if log is not None:
        _signals.note_in_log(log, cut.opened, cut.descriptor, note)


def _multiprocessing_exit(until: float) -> None:
    """What the interpreter's exit does for multiprocessing, without waiting for anything: the
    helper processes that would otherwise never end are ended, and the named semaphores
    released. The exit terminates the daemonic ones, and the workers of a process pool
    executor end once the pool's thread, which ends with this process, tells them to: both are
    ended here by the monotonic time `until` (see `_end_helpers`). Any other helper process
    ends on its own, as the exit waits for it to."""
    _end_helpers(until)
    _release_semaphores()


# How long (in seconds, within FLUSH_TIMEOUT) the helpers that `_end_helpers` interrupts have to
# end before they are terminated.
HELPERS_WAIT = 0.8
# How long (in seconds) the workers of a pool that wait for work have to take the pool's word to
# end, before the others, which run a task, are interrupted: one that has not ended by then is
# interrupted too.
IDLE_WAIT = 0.2


def _end_helpers(until: float) -> None:
    """End the daemonic helper processes and the workers of the process pools by the monotonic
    time `until`: each that runs is interrupted first, as a terminal's Ctrl-C would interrupt
    it, so that its `with` and `finally` blocks remove what it was writing; one still running
    at `until` is terminated. One that Ctrl-C has reached already is unwinding, and is not
    interrupted again: that could cut its clean-up short. A pool's workers that wait for work
    get the pool's own word to end instead."""
    workers, idle = _stop_pools(until)
    daemonic = _by_sentinel(_daemonic_helpers())
    _interrupt(daemonic)
    running = _by_sentinel(workers)
    # With no task running, none of the workers needs an interrupt: each has the pool's word,
    # and one that has not taken it by `until` (not yet scheduled, on a loaded machine) is
    # terminated.
    busy = len(running) > idle
    _wait_for(running, idle, min(until, time.monotonic() + IDLE_WAIT) if busy else until)
    if busy:
        _interrupt(running)
    running.update(daemonic)
    _wait_for(running, len(running), until)
    _terminate_running(running)


def _terminate_helpers_left() -> None:
    """Terminate each helper that `_end_helpers` ends and that is still running."""
    helpers = _daemonic_helpers()
    for thread in _pool_threads():
        helpers += _pool_workers(thread)
    _terminate_running(_by_sentinel(helpers))


def _terminate_running(helpers: dict) -> None:
    """Terminate those of `helpers` (by sentinel) that have not ended."""
    ended = set(_ended(list(helpers), 0))
    for sentinel, helper in helpers.items():
        if sentinel not in ended:
            _send(helper.pid, signal.SIGTERM)


def _daemonic_helpers() -> list:
    """The daemonic helper processes of this process that run."""
    process = sys.modules.get("multiprocessing.process")
    if process is None:
        return []
    # Another thread that starts or reaps a helper changes these meanwhile: tried again.
    return _retried(lambda: [child for child in process.active_children() if child.daemon])


def _by_sentinel(helpers: list) -> dict:
    """The started ones of `helpers` by their sentinels (see `_ended`)."""
    return {helper.sentinel: helper for helper in helpers if helper.pid is not None}


def _interrupt(helpers: dict) -> None:
    for helper in helpers.values():
        if not _interrupted_already(helper.pid):
            _send(helper.pid, signal.SIGINT)


def _wait_for(running: dict, count: int, until: float) -> None:
    """Wait until `count` of the `running` helpers (by sentinel) have ended, or the monotonic
    time `until`; those that end leave `running`."""
    ended = 0
    while ended < count and (left := until - time.monotonic()) > 0:
        for sentinel in _ended(list(running), left):
            del running[sentinel]
            ended += 1


def _stop_pools(until: float) -> tuple[list, int]:
    """Stop the process pool executors of this process; their workers, and how many of them
    wait for work.

    A pool hands out no further work: what it has not handed out yet is cancelled, and a
    worker that has finished its task (interrupted) takes no other from the pool's queue
    (whose read lock this thread keeps once the queue holds any); each worker that waits for
    work gets the pool's word to end (None), and once no task is running the pool's thread
    tells the others. The workers are then left to this process alone: a worker that an
    interrupt ends while it waits for work must not make the pool's thread terminate the
    others, which may still be unwinding."""
    workers, idle = [], 0
    for thread in _pool_threads():
        executor = thread.executor_reference()
        if executor is not None:
            try:
                executor.shutdown(wait=False, cancel_futures=True)
            except Exception:  # noqa: BLE001, S110  (one that cannot be told is only interrupted)
                pass
        queue = thread.call_queue
        if thread.pending_work_items:  # else the queue holds no task, only the pool's word
            _hold_queue(queue, until)
        pool = _leave_to_the_ending(thread)
        waiting = max(0, len(pool) - _tasks_running(thread))
        for _ in range(waiting):
            try:
                queue.put_nowait(None)
            except Exception:  # noqa: BLE001  (full or closed: its own word, or its tasks, come first)
                break
        idle += waiting
        workers += pool
    return workers, idle


def _pool_threads() -> list:
    """The threads that manage the process pool executors of this process."""
    pools = sys.modules.get("concurrent.futures.process")
    threads = getattr(pools, "_threads_wakeups", {})
    return _retried(lambda: list(threads))


def _leave_to_the_ending(thread: object) -> list:
    """The workers of the pool that `thread` manages, from now on ended by the command's ending
    alone: the thread, which terminates them all once one of them has ended without a word (a
    worker that Ctrl-C ends while it waits for work), would cut the clean-up of the others
    short."""
    workers = _pool_workers(thread)
    for worker in workers:
        worker.terminate = worker.kill = _left_to_the_ending
    return workers


def _pool_workers(thread: object) -> list:
    """The worker processes of the pool that `thread` manages."""
    return _retried(lambda: list(thread.processes.values()))  # type: ignore[attr-defined]


def _left_to_the_ending() -> None:
    """A pool worker's terminate() and kill() once the ending has taken it over."""


def _tasks_running(thread: object) -> int:
    """How many tasks the workers of the pool that `thread` manages run: those handed to the
    workers and not done, less those still in the pool's queue. A result not yet read counts as
    a task still running."""
    items = _retried(lambda: list(thread.pending_work_items.values()))  # type: ignore[attr-defined]
    # Never below none: the queue may hold the pool's word, which is no task.
    return max(0, sum(item.future.running() for item in items) - _queued(thread.call_queue))  # type: ignore[attr-defined]


def _queued(queue: object) -> int:
    """How many items of multiprocessing's `queue` no reader has taken yet."""
    return queue._maxsize - queue._sem.get_value()  # type: ignore[attr-defined]


def _hold_queue(queue: object, until: float) -> None:
    """Keep the read lock of a pool's call `queue` while it holds work not taken yet, so that
    no worker takes any more. A worker that waits for work holds the lock meanwhile, but only
    while the queue is empty: then there is nothing to hold back."""
    try:
        while _queued(queue) > 0 and time.monotonic() < until:
            if queue._rlock.acquire(block=False):  # type: ignore[attr-defined]
                return
            time.sleep(0.001)
    except Exception:  # noqa: BLE001, S110  (a queue of another make is not held)
        pass


def _interrupted_already(pid: int) -> bool:
    """Whether Ctrl-C has reached the helper process `pid` already: it noted that it took one
    (a forked helper), one is pending there, or the terminal sent the command's Ctrl-C to the
    process group that the helper shares with it.

    The pending one is looked for first: a Ctrl-C that the helper takes meanwhile is noted
    (its handler's first step) by the time the note is read, whereas one taken between a read
    of the note and a look for it pending would be seen by neither."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                name, _, value = line.partition(":")
                if name in ("SigPnd", "ShdPnd") and int(value, 16) >> (signal.SIGINT - 1) & 1:
                    return True
        if _signals.interrupted_already(pid):
            return True
        return _signals.interrupted_by_terminal() and os.getpgid(pid) == os.getpgrp()
    except (OSError, ValueError):  # ended meanwhile
        return False


def _ended(sentinels: list[int], timeout: float) -> list[int]:
    """Those of the helpers' `sentinels` (descriptors that become readable once the helper has
    ended) that are ready within `timeout` seconds."""
    poll = select.poll()
    for sentinel in sentinels:
        poll.register(sentinel, select.POLLIN)
    return [sentinel for sentinel, _ in poll.poll(max(0, round(timeout * 1000)))]


def _retried(listing: Callable[[], list]) -> list:
    """What `listing` returns, tried again while a collection it walks changes under it; empty
    when it keeps changing."""
    for _ in range(3):
        try:
            return listing()
        except RuntimeError:  # "changed size during iteration"
            continue
    return []


def _send(pid: int, signum: int) -> None:
    try:
        os.kill(pid, signum)
    except OSError:  # ended meanwhile
        pass


def _release_semaphores() -> None:
    """Release the named semaphores of multiprocessing's spawn and forkserver contexts, as
    their finalizers do at the interpreter's exit: otherwise their resource tracker, which
    outlives the process, warns of leaked ones."""
    util = sys.modules.get("multiprocessing.util")
    synchronize = sys.modules.get("multiprocessing.synchronize")
    if util is None or synchronize is None:
        return
    for finalizer in list(getattr(util, "_finalizer_registry", {}).values()):
        if getattr(finalizer, "_callback", None) is synchronize.SemLock._cleanup:
            try:
                finalizer()
            except Exception:  # noqa: BLE001, S110  (one that cannot be released is left to the tracker)
                pass


def _within(timeout: float, work: Callable[[], None]) -> None:
    """Run `work` on a thread of its own and wait `timeout` seconds at most for it.

    The thread is started without the threading module, whose locks the interrupted code
    may hold.
    """
    done = _thread.allocate_lock()
    done.acquire()

    def run() -> None:
        try:
            work()
        finally:
            done.release()

    try:
        _thread.start_new_thread(run, ())
    except RuntimeError:  # the interpreter is finalizing: no new thread
        return
    done.acquire(timeout=timeout)


# ---- Forks ---------------------------------------------------------------------------------

@dataclasses.dataclass(eq=False)
class _Handling:
    """An open handling: velmora's `handler` of its signals, and the handlers it `replaced`,
    which a forked child puts back."""

    handler: Callable[[int, object], None]
    replaced: dict[int, object]


# The open handlings, outermost first.
_handlings: list[_Handling] = []
# How often (in seconds) a thread that would fork while the process ends looks again.
_FORK_WAIT = 0.05


def _handled_signals() -> set[int]:
    """The signals that the open handlings handle."""
    return {signum for handling in _handlings for signum in handling.replaced}


def _wait_before_fork() -> None:
    """Before a fork: none once the process is ending (the thread waits for the end, and on the
    main thread a handler that is due runs meanwhile).

    A command's signal that is pending for the process is taken before the fork goes on, so
    that the child knows whether the process is ending: the kernel restarts a fork for one that
    the forking thread does not block, and one that it blocks is let in here."""
    signums = _handled_signals()
    if signums:
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, ())
        waiting = signal.sigpending() & signums & mask
        if waiting:
            try:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, waiting)  # its handler may raise here
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    while _signals.is_ending():
        time.sleep(_FORK_WAIT)


def _restore_in_child() -> None:
    """In a forked process: the handlers from before every handling.

    A helper process that project code forks (multiprocessing's fork context) must end on
    SIGTERM as any process does, not raise the command's exceptions. A signal that reached it
    before is raised again once the handlers are back, and acts under them.
    """
    global building, open_line, _ending
    building, open_line, _ending = None, None, False
    # Each signal goes straight to its handler from before the outermost handling: one of an
    # inner handling's, set on the way, would meet a signal that comes meanwhile.
    earliest: dict[int, object] = {}
    for handling in _handlings:
        for signum, earlier in handling.replaced.items():
            earliest.setdefault(signum, earlier)
    _handlings.clear()
    _stop_routing_again()
    for signum, earlier in earliest.items():
        signal.signal(signum, earlier)
    # Before the signals that came meanwhile: a Ctrl-C among them has reached this process too.
    _signals.note_interrupts()
    _signals.redeliver_in_child()


os.register_at_fork(before=_wait_before_fork, after_in_child=_restore_in_child)


# ---- Handlers set back ---------------------------------------------------------------------

# signal.signal as the standard library has it.
_plain_signal = signal.signal


def _setting_handler(signalnum: int, handler: object) -> object:
    """signal.signal while a handling is in force.

    Code that saves a handler and sets it back (as libraries do around a call) sets Python's
    own low-level handler again: velmora's handler set back this way is routed again, so that
    its handling stays whole. Code that takes a handler of its own away sets the signal's
    default (asyncio's `remove_signal_handler`): a signal that a handling handles goes back to
    that handling instead, as it was before the code's own handler took it over."""
    if _is_default(signalnum, handler):
        handler = _own_handler(signalnum) or handler
    return _set_handler(signalnum, handler)


def _set_handler(signalnum: int, handler: object) -> object:
    """signal.signal, velmora's handler routed again."""
    previous = _plain_signal(signalnum, handler)  # type: ignore[arg-type]
    if _is_routed_handler(handler):
        _signals.route_to_main_thread(signalnum)
    return previous


def _is_routed_handler(handler: object) -> bool:
    return getattr(handler, "_velmora_routed_in", None) == os.getpid()


def _is_default(signalnum: object, handler: object) -> bool:
    """Whether `handler` is the default of the signal `signalnum`: its default action, or for
    SIGINT Python's own KeyboardInterrupt."""
    if not isinstance(signalnum, int):
        return False
    if isinstance(handler, int):
        return handler == signal.SIG_DFL
    return handler is signal.default_int_handler and signalnum == signal.SIGINT


def _own_handler(signalnum: int) -> Callable[[int, object], None] | None:
    """velmora's handler of the innermost handling that handles `signalnum`, else None."""
    for handling in reversed(_handlings):
        if signalnum in handling.replaced:
            return handling.handler
    return None


def _route_again() -> None:
    """On the main thread, each signal whose handler was set back through a way that
    `_setting_handler` does not see gets its handling again: velmora's handler is routed
    again, and the default gives way to velmora's handler."""
    if not _handlings or threading.current_thread() is not threading.main_thread():
        return
    for signum in _handled_signals():
        current = signal.getsignal(signum)
        if _is_routed_handler(current):
            _signals.route_to_main_thread(signum)
        elif _is_default(signum, current):
            _set_handler(signum, _own_handler(signum))


def _start_routing_again() -> None:
    signal.signal = _setting_handler


def _stop_routing_again() -> None:
    if signal.signal is _setting_handler:
        signal.signal = _plain_signal


# ---- Handlings -------------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Policy:
    """When a handling's signals end the process, for the compiled side's deadline: once
    `after` signals (of any kind, this one included) have come, with `status(signum)` and the
    cut cell's log note `note(signum)`, `delay` seconds after the signal."""

    after: Mapping[int, int]
    status: Callable[[int], int]
    note: Callable[[int], str]
    delay: float = DEADLINE

    def push(self, signums: Sequence[int]) -> None:
        _signals.push_policy(
            {int(s): self.after.get(s, 1) for s in signums},
            {int(s): self.status(s) for s in signums},
            {int(s): self.note(s) for s in signums},
            self.delay,
        )


def command_policy(interrupted: int) -> Policy:
    """A command's: SIGTERM and SIGHUP end it, and a Ctrl-C after another signal."""
    return Policy({signal.SIGINT: 2}, lambda s: ending_status(s, interrupted), interrupted_note)


def _handle(
    signums: Sequence[int],
    handler: Callable[[int, object], None],
    policy: Policy,
    replaced: Mapping[int, object] | None = None,
) -> _Handling | None:
    """Let `handler` handle each of `signums` that the process does not ignore, in the main
    thread only, under `policy`; return the handling, which `_handlings` also lists from now
    on, or None on any other thread (nothing changes there). Such a signal that another thread
    takes is sent on to the main thread, so that a system call that the main thread waits in is
    interrupted and the handler runs at once.

    `replaced` names the handler to count as replaced for a signal whose current one is a
    stand-in of the caller's. A process forked from now on gets the replaced handlers back;
    should a signal reach it before that, it is handled as they would, not by `handler`.
    """
    if threading.current_thread() is not threading.main_thread():
        return None
    owner = os.getpid()

    def handle(signum: int, frame: object) -> None:
        if os.getpid() != owner:
            _restore_in_child()
            if signal.getsignal(signum) is not handle:  # else a restore further out sees to it
                signal.raise_signal(signum)
            return
        handler(signum, frame)

    handle._velmora_routed_in = owner  # type: ignore[attr-defined]
    _observe_writes()
    handling = _Handling(handle, {})
    _handlings.append(handling)
    _start_routing_again()
    policy.push(signums)
    for signum in signums:
        earlier = (replaced or {}).get(signum, signal.getsignal(signum))
        if earlier != signal.SIG_IGN:
            handling.replaced[signum] = signal.SIG_DFL if earlier is None else earlier
            _plain_signal(signum, handle)
            _signals.route_to_main_thread(signum)
    return handling


@contextlib.contextmanager
def handling_signals(
    signums: Sequence[int], handler: Callable[[int, object], None], policy: Policy
) -> Iterator[None]:
    """`handler` handles each of `signums` in the `with` block under `policy`, their earlier
    handlers afterwards.

    A signal that the process ignores stays ignored: started under nohup, a command must
    outlive the terminal's SIGHUP. Only the main thread may set handlers: a command run on
    another thread (from a program of the user's) leaves them as they are. A process forked
    in the block gets the earlier handlers back; should a signal reach it before that, it is
    handled as the earlier handlers would, not by `handler`.
    """
    handling = _handle(signums, handler, policy)
    try:
        yield
    finally:
        if handling is not None:
            for signum, earlier in handling.replaced.items():
                _set_handler(signum, earlier)  # an outer handling's own handler is routed again
            _signals.pop_policy()
            for index in range(len(_handlings) - 1, -1, -1):
                if _handlings[index] is handling:
                    del _handlings[index]
                    break
            if not _handlings:
                _stop_routing_again()


def _ending_on_signals(interrupted: int, received: list[int]) -> Callable[[int, object], None]:
    """A command's handler of its signals, which records each in `received`: SIGTERM and SIGHUP
    end the process at once, with 128 + the signal's number; the first Ctrl-C raises
    KeyboardInterrupt, as Python's own handler does, and a further one ends the process at
    once, with the command's `interrupted` status."""

    def handler(signum: int, frame: object) -> None:
        first = not received
        received.append(signum)
        if signum == signal.SIGINT and first:
            # A terminal's Ctrl-C reaches the pools' workers too: none is terminated meanwhile.
            for thread in _pool_threads():
                _leave_to_the_ending(thread)
            raise _Interrupt
        _end_on(signum, interrupted)

    return handler


def _end_on(signum: int, interrupted: int) -> None:
    """End the process at once for `signum`, as a command whose Ctrl-C status is `interrupted`."""
    end_now(
        ending_status(signum, interrupted),
        interrupted_note(signum),
        multiprocessing_exit=signum == signal.SIGINT,
    )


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
            _signals.forget_signal()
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


@contextlib.contextmanager
def command_handling(interrupted: int) -> Iterator[list[int]]:
    """A command's handling of its signals for the `with` block (see `_ending_on_signals`),
    whose value lists the signals received so far."""
    received: list[int] = []
    with (
        handling_signals(
            COMMAND_SIGNALS, _ending_on_signals(interrupted, received), command_policy(interrupted)
        ),
        _redelivering_dropped_interrupts(received),
    ):
        yield received


def end_at_once_on_signals(interrupted: int, replaced: Mapping[int, object] | None = None) -> None:
    """From now on until the process has ended, Ctrl-C, SIGTERM and SIGHUP end it at once, with
    the status that each gives a command whose Ctrl-C status is `interrupted`, unless a command
    handles them meanwhile; ignored ones stay ignored. `replaced` as for `_handle`.

    For the console script, around its command: the interpreter's exit runs exit functions
    that may wait (multiprocessing's joins the helper processes that project code left
    running), and a signal meanwhile must end the process, not raise into them or meet the
    default action.
    """

    def handler(signum: int, frame: object) -> None:
        _end_on(signum, interrupted)

    policy = Policy({}, lambda s: ending_status(s, interrupted), interrupted_note)
    _handle(COMMAND_SIGNALS, handler, policy, replaced)
