"""A program ends as the same program of plain Python functions would: a daemon thread inside a
call of a compiled module neither crashes the exit nor holds it up, whatever it is doing, and the
program ends with its own status.

The first table runs each compiled function again and again on a daemon thread while the main
thread returns in the middle of a call; every call runs Python code beneath it, where the
interpreter may switch threads and end the daemon thread there. The second table holds programs
as users write them, whose daemon threads hold a lock, wait for a pool, never return, or import a
module for the first time while the program is exiting. Each case ends ten programs in fresh
processes, all at once, so that the exits land at many points of the calls.

shapely runs GEOS without the interpreter lock, and a daemon thread inside it while CPython 3.11
to 3.13 finalize can crash a program of plain Python functions too: the first table's programs put
plain-Python geometry in its place (plain_geometry), so that only velmora's frames decide a case.
The second table's programs reach no shapely call.

The last test reads the built modules' unwinding tables: every frame of theirs must leave the
decision to the module's own personality routines, which let the forced unwind of such a thread
pass it by.
"""

import contextlib
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

import velmora

TESTS = pathlib.Path(__file__).resolve().parent
DEMO = TESTS.parent / "examples" / "demo"
EXITS = 10  # programs ended for each case


def exit_all_at_once(codes, tmp_path, added_files=None):
    """Runs each program of `codes` in a fresh interpreter, all at once, and checks that every one
    ends with status 0 and no fatal error; returns their standard outputs.

    Each runs in a folder of its own with a copy of the demo project ("pics", and `{pics}` in a
    program is its absolute path) that holds `added_files` (name: text) too. Output goes to
    files, so that no full pipe holds up a thread of a program.
    """
    with contextlib.ExitStack() as stack:
        runs = []
        for index, code in enumerate(codes):
            folder = tmp_path / f"exit{index}"
            shutil.copytree(DEMO, folder / "pics")
            for name, text in (added_files or {}).items():
                (folder / "pics" / name).write_text(text)
            out = stack.enter_context(open(tmp_path / f"exit{index}.out", "w+"))
            err = stack.enter_context(open(tmp_path / f"exit{index}.err", "w+"))
            code = code.replace("{pics}", str(folder / "pics"))
            process = subprocess.Popen(
                [sys.executable, "-c", code], cwd=folder, stdout=out, stderr=err
            )
            stack.callback(end, process)
            runs.append((process, out, err))
        outputs = []
        for index, (process, out, err) in enumerate(runs):
            process.wait(timeout=300)
            out.seek(0)
            err.seek(0)
            stderr = err.read()
            assert process.returncode == 0, f"program {index}: {stderr[-3000:]}"
            assert "FATAL" not in stderr and "Fatal Python error" not in stderr, index
            outputs.append(out.read())
        return outputs


def end(process):
    """Kills a program that is still running (a check failed before it was waited for)."""
    process.kill()
    process.wait()


# Each setup runs in a copy of the demo project's folder ("pics") and defines `call()`.
CALLS = {
    "pdk.get_default_params": """
        from velmora import pdk
        call = lambda: pdk.get_default_params("ring")
        """,
    "netlist.amend_netlist of 400 placed instances": """
        import velmora.netlist as netlist
        instances = {f"s{i}": {"component": "straight", "settings": {"length": 10}}
                     for i in range(400)}
        placements = {f"s{i}": {"x": 20 * i, "y": 0} for i in range(400)}
        given = {"instances": instances, "placements": placements}
        call = lambda: netlist.amend_netlist("top", given)
        """,
    "netlist._rdp of 200,000 points": """
        import velmora.netlist as netlist
        points = [(float(i), float(i * 7919 % 13)) for i in range(200_000)]
        call = lambda: netlist._rdp(points, 0.5)
        """,
    "show.show of a project cell": """
        import types
        import velmora.communication as communication
        from velmora import show
        from velmora.shared import register_cells
        os.environ["QUENDO_PROJECT_DIR"] = os.getcwd()
        register_cells("pics")
        connection = types.SimpleNamespace(send=lambda message: None, close=lambda: None)
        communication.websocket = types.SimpleNamespace(
            create_connection=lambda *args, **kwargs: connection)
        call = lambda: show.show("ring_filter")
        """,
    "communication.send_message": """
        import types
        import velmora.communication as communication
        from velmora.models import ShowMessage
        message = ShowMessage(mime="plain", content="x" * 100_000)
        connection = types.SimpleNamespace(send=lambda text: len(text), close=lambda: None)
        communication.websocket = types.SimpleNamespace(
            create_connection=lambda *args, **kwargs: connection)
        call = lambda: communication.send_message(message)
        """,
    "_simulate circuit function on a closed port": """
        import types
        import velmora._simulate as simulate
        netlist = types.SimpleNamespace(root={"instances": {}})
        # jax's own compiled frames end the process when the interpreter ends a thread inside
        # them, as they do in a program of Python functions; numpy does the grid's checks here.
        import numpy
        simulate.jnp = numpy
        # pydantic runs the request record's Python validator inside its own compiled frames,
        # which abort or crash when the interpreter ends the thread there, in a program of
        # Python functions too; a plain record stands in.
        class SimulationData:
            def __init__(self, netlist, config):
                self.netlist, self.config = netlist, config

            def model_dump(self):
                return {"netlist": self.netlist.root, "config": self.config.model_dump()}

        simulate.SimulationData = SimulationData
        call = simulate._circuit_df(netlist, "generic", "http://127.0.0.1:9")
        """,
    "watcher.PicsWatcher rebuilding a cell": """
        from watchdog.events import FileModifiedEvent
        from velmora.watcher import PicsWatcher
        watcher = PicsWatcher("pics")
        event = FileModifiedEvent(os.path.abspath("pics/ring_filter.pic.yml"))
        call = lambda: watcher.on_modified(event)
        """,
    "make_pics.make_pics": """
        from velmora.cli.make_pics import make_pics
        call = lambda: make_pics("pics")
        """,
    "make_pdk.make_pdk": """
        from velmora.cli.make_pdk import make_pdk
        os.mkdir("pdk_build")
        call = lambda: make_pdk("pdk_build")
        """,
    "amend_netlist._amend_netlist_post": """
        from velmora.cli.amend_netlist import _amend_netlist_post
        call = lambda: _amend_netlist_post("pics/ring_filter.pic.yml", "", "stdout", "", "generic")
        """,
    "make_schema.make_schema": """
        from velmora.cli.make_schema import make_schema
        call = lambda: make_schema("pics/ring_filter.pic.yml", outpath="schema.json")
        """,
    "tree._tree": """
        from velmora.cli.tree import _tree
        call = lambda: _tree("pics")
        """,
    "render_3d.render_3d": """
        import types
        from velmora.cli.render_3d import render_3d
        # The page goes to a sink that is no io file: the write of a page holds the file's own
        # lock long enough that the exit may find it taken, which ends a program of Python
        # functions too with a fatal error.
        sys.stdout = types.SimpleNamespace(write=len, flush=lambda: None)
        call = lambda: render_3d("pics/ring_filter.pic.yml")
        """,
    "bbox.bbox": """
        import lithomill
        from velmora.cli.bbox import bbox
        lithomill.get_component("ring").write_gds("ring.gds")
        call = lambda: bbox("ring.gds", outpath="ring_box.gds")
        """,
}

PRELUDE = f"""
import os
import sys
import threading
import time
sys.path.insert(0, {str(TESTS)!r})
import plain_geometry
plain_geometry.use_plain_geometry()
import lithomill
lithomill.get_generic_pdk().activate()
"""

# A failing call (an exit status of a command, a refused connection) is called again all the same.
RUN = """
started = threading.Event()

def again_and_again():
    while True:
        started.set()
        try:
            call()
        except Exception:
            pass

threading.Thread(target=again_and_again, daemon=True).start()
started.wait()
time.sleep({delay})
"""


# The main thread returns this long after the first call began, in one program or another.
DELAYS = [round(0.05 + 0.04 * index, 2) for index in range(EXITS)]


@pytest.mark.parametrize("setup", CALLS.values(), ids=CALLS.keys())
def test_exit_during_a_compiled_call_on_a_daemon_thread(setup, tmp_path):
    program = PRELUDE + textwrap.dedent(setup)
    exit_all_at_once([program + RUN.format(delay=delay) for delay in DELAYS], tmp_path)


def test_the_plain_geometry_gives_shapelys_port_sides_and_3d_views(generic_pdk, monkeypatch):
    # So the first table's calls do their whole work on it rather than fail early.
    from plain_geometry import use_plain_geometry

    import lithomill
    import lithomill.render3d
    import velmora.netlist as netlist

    def answers():
        return [
            (name, netlist._get_ports(name), lithomill.get_component(name).to_3d().bounds.tolist())
            for name in sorted(generic_pdk.cells)
        ]

    by_shapely = answers()
    monkeypatch.setattr(netlist, "sg", netlist.sg)
    monkeypatch.setattr(lithomill.render3d, "shapely", lithomill.render3d.shapely)
    use_plain_geometry()
    assert answers() == by_shapely


# Programs that end at once with status 0 when their velmora calls are plain Python functions.
# Each runs in a copy of the demo project's folder ("pics"); `{pics}` is its absolute path.
PROGRAMS = {
    # logging.shutdown, registered when logging is imported, takes each handler's lock at exit.
    "logging handler that converts records into viewer messages": """
        import logging, threading, time

        class ViewerHandler(logging.Handler):
            def emit(self, record):
                _construct_message(self.format(record) * 200)

        logging.getLogger().addHandler(ViewerHandler())
        from velmora.show import _construct_message

        def log_forever():
            while True:
                logging.getLogger().warning("a record of the daemon thread")

        threading.Thread(target=log_forever, daemon=True).start()
        time.sleep(0.3)
        """,
    # The program's own exit function, registered before the first velmora import, takes a lock
    # that the daemon thread holds around its compiled calls.
    "exit function that takes the daemon thread's lock": """
        import atexit, threading, time
        lock = threading.Lock()
        results = []

        @atexit.register
        def flush():
            with lock:
                print("results flushed", flush=True)

        import lithomill
        from velmora import pdk
        lithomill.get_generic_pdk().activate()

        def query_forever():
            while True:
                with lock:
                    results.append(pdk.get_default_params("ring"))

        threading.Thread(target=query_forever, daemon=True).start()
        time.sleep(0.3)
        """,
    # The build's cell waits for pool threads that call compiled code themselves.
    "daemon build of a cell that queries the PDK on a thread pool": """
        import threading, time
        import velmora.cli.make_pics
        threading.Thread(target=build_forever, daemon=True).start()
        time.sleep(1.0)
        """,
    "daemon build of a cell that never returns": """
        import pathlib, threading, time
        pathlib.Path("{pics}/forever.py").write_text(
            "import lithomill as lm\\n@lm.cell\\ndef forever():\\n    while True:\\n        pass\\n")
        from velmora.cli.make_pics import make_pics
        threading.Thread(target=make_pics, args=("{pics}",), daemon=True).start()
        time.sleep(1.0)
        """,
    # The first velmora import happens while the exit functions run.
    "daemon build started by an exit function": """
        import atexit, threading, time

        def export_at_exit():
            import velmora.cli.make_pics
            threading.Thread(target=build_forever, daemon=True).start()
            time.sleep(0.5)

        atexit.register(export_at_exit)
        """,
    "daemon thread whose first import comes once the exit begins": """
        import atexit, threading, time
        exiting = threading.Event()

        def simplify_forever():
            exiting.wait()
            import velmora.netlist as netlist
            points = [(float(i), float(i * 7919 % 13)) for i in range(20_000)]
            while True:
                netlist._rdp(points, 0.5)

        threading.Thread(target=simplify_forever, daemon=True).start()
        atexit.register(lambda: (exiting.set(), time.sleep(0.5)))
        """,
    # A viewer that accepts the connection and never answers.
    "daemon thread stuck sending to the viewer": """
        import socket, threading, types
        import websocket
        import velmora.communication as communication
        from velmora.models import ShowMessage

        server = socket.create_server(("127.0.0.1", 0))
        address = "ws://127.0.0.1:%d" % server.getsockname()[1]
        communication.websocket = types.SimpleNamespace(
            create_connection=lambda url, **options: websocket.create_connection(address))
        message = ShowMessage(mime="plain", content="x")
        threading.Thread(target=communication.send_message, args=(message,), daemon=True).start()
        connection, _ = server.accept()
        """,
}

# Given to every program: builds the project again and again, whatever each build ends with.
BUILD_FOREVER = """
def build_forever():
    from velmora.cli.make_pics import make_pics
    while True:
        try:
            make_pics("{pics}")
        except (Exception, SystemExit):
            pass
"""

POOLED_CELL = """
from multiprocessing.pool import ThreadPool

import lithomill as lm
from velmora import pdk


@lm.cell
def pooled():
    with ThreadPool(4) as pool:
        for _ in range(20):
            pool.map(pdk.get_default_params, ["straight", "bend_euler", "ring", "mmi1x2"] * 5)
    return lm.get_component("straight")
"""


@pytest.mark.parametrize("program", PROGRAMS.values(), ids=PROGRAMS.keys())
def test_daemon_threads_never_hold_up_the_exit(program, tmp_path):
    code = BUILD_FOREVER + textwrap.dedent(program)
    outputs = exit_all_at_once([code] * EXITS, tmp_path, {"pooled.py": POOLED_CELL})
    if "results flushed" in program:
        assert outputs == ["results flushed\n"] * EXITS


# A daemon thread simplifies a polyline again and again, some seconds of work a call, while the
# main thread sleeps 0.3 s and returns; without the daemon thread (SIMPLIFYING False), the same
# program's own cost.
LONG_SIMPLIFICATION = """
import threading, time
import numpy as np
import velmora.netlist as netlist

i = np.arange(200_000, dtype=float)
points = np.column_stack([i, i * 7919 % 13])
started = threading.Event()

def simplify_forever():
    while True:
        started.set()
        netlist._rdp(points, 0.5)

if SIMPLIFYING:
    threading.Thread(target=simplify_forever, daemon=True).start()
    started.wait()
time.sleep(0.3)
"""


def processor_time_of(code):
    """The processor time (user and system) that a fresh interpreter running `code` takes."""
    before = os.times()
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    after = os.times()
    assert result.returncode == 0, result.stderr[-3000:]
    assert "Fatal Python error" not in result.stderr
    return (after.children_user - before.children_user) + (after.children_system - before.children_system)


def test_a_daemon_thread_in_a_long_compiled_loop_lets_the_program_end():
    # Processor time, which a loaded machine does not stretch as it stretches the clock: the
    # daemon thread may work while the main thread sleeps and while the interpreter ends, not
    # for the seconds that a call of its takes, which the exit would otherwise wait for.
    alone = min(processor_time_of(LONG_SIMPLIFICATION.replace("SIMPLIFYING", "False")) for _ in range(3))
    extra = [processor_time_of(LONG_SIMPLIFICATION.replace("SIMPLIFYING", "True")) - alone for _ in range(10)]
    assert max(extra) < 1.0, extra


# Runs `import velmora.netlist` in a subinterpreter and prints what it raised.
SUBINTERPRETER = """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
interpreter = interpreters.create()
interpreters.run_string(interpreter, {code!r})
"""
IMPORT = """
try:
    import velmora.netlist
except ImportError as exc:
    print("ImportError:", exc, flush=True)
else:
    print("imported", flush=True)
"""


def test_a_subinterpreter_import_is_an_import_error():
    result = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER.format(code=IMPORT)], capture_output=True,
        text=True, timeout=60, env={**os.environ, "PYTHONWARNINGS": "ignore"},
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == (
        "ImportError: module velmora.netlist does not support loading in subinterpreters\n"
    )


# The interpreter ends a daemon thread at exit with a forced unwind; each frame's personality
# routine, which its CIE in .eh_frame names, decides what runs in the frame on the way.


def elf_sections(data):
    """The section headers of a 64-bit little-endian ELF file, by name: (name offset, type, flags,
    address, offset, size, link, info, alignment, entry size)."""
    if data[:6] != b"\x7fELF\x02\x01":
        pytest.skip("reads 64-bit little-endian ELF files only")
    (table,) = struct.unpack_from("<Q", data, 0x28)
    entry_size, count, names_index = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, table + i * entry_size)
               for i in range(count)]
    names = headers[names_index][4]

    def name(header):
        start = names + header[0]
        return data[start:data.index(b"\0", start)].decode()

    return {name(header): header for header in headers}


def dynamic_relocations(data, sections):
    """What the loader writes where: {address: symbol name, or None for an address in the
    object itself}."""
    headers = list(sections.values())
    written = {}
    for header in headers:
        if header[1] != 4:  # SHT_RELA
            continue
        symbols, strings = headers[header[6]], headers[headers[header[6]][6]]
        for at in range(header[4], header[4] + header[5], 24):
            address, info, _ = struct.unpack_from("<QQq", data, at)
            (name,) = struct.unpack_from("<I", data, symbols[4] + (info >> 32) * 24)
            start = strings[4] + name
            written[address] = data[start:data.index(b"\0", start)].decode() or None
    return written


def uleb128(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        value, shift, at = value | (byte & 0x7F) << shift, shift + 7, at + 1
        if byte < 0x80:
            return value, at


def personality_slots(data, sections):
    """The address that holds each CIE's personality routine: the pointer in the CIE itself, or
    the word it points to where it is indirect."""
    _, _, _, address, offset, size, *_ = sections[".eh_frame"]
    slots, at = [], offset
    while at < offset + size:
        length, entry_id = struct.unpack_from("<II", data, at)
        if length == 0:  # the terminator
            break
        entry, at = at + 8, at + 4 + length
        if entry_id != 0:  # an FDE: its CIE names the personality
            continue
        augmentation_end = data.index(b"\0", entry + 1)
        augmentation = data[entry + 1:augmentation_end].decode()
        if "P" not in augmentation:
            continue
        field = uleb128(data, uleb128(data, augmentation_end + 1)[1])[1]  # past the alignments
        field = field + 1 if data[entry] == 1 else uleb128(data, field)[1]  # return register
        field = uleb128(data, field)[1]  # past the augmentation data's length
        for letter in augmentation[1:augmentation.index("P")]:
            field += letter in "LR"  # each holds an encoding byte
        encoding, field = data[field], field + 1
        form = {0x00: "<Q", 0x03: "<I", 0x04: "<Q", 0x0B: "<i", 0x0C: "<q"}[encoding & 0x0F]
        (value,) = struct.unpack_from(form, data, field)
        where = address + field - offset
        pointer = value + (where if encoding & 0x70 == 0x10 else 0)  # pc-relative or absolute
        slots.append(pointer if encoding & 0x80 else where)
    return slots


MODULE_FILES = sorted(pathlib.Path(velmora.__path__[0]).rglob("*.so"))


@pytest.mark.skipif(sys.platform != "linux", reason="reads the unwinding tables of ELF files")
@pytest.mark.parametrize(
    "path", MODULE_FILES, ids=[str(path.name).split(".")[0] for path in MODULE_FILES]
)
def test_every_frame_of_a_module_has_the_module_s_own_personality(path):
    data = path.read_bytes()
    sections = elf_sections(data)
    written = dynamic_relocations(data, sections)
    slots = personality_slots(data, sections)
    assert slots, "the module has no frame with clean-ups"
    # A slot filled with an address in the module holds one of the wrappers of
    # src/runtime/finalizing_unwind.cpp, the only personality routines a module defines; a named
    # symbol is a routine of another library (libstdc++'s C++ one, libgcc's C one) that would run
    # the frame's clean-ups in the forced unwind.
    assert [written.get(slot, "no relocation") for slot in slots] == [None] * len(slots)
