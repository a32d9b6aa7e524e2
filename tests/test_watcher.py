"""The project watcher: construction, the file event handlers and rebuilding a file's cells."""

import inspect
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import time

import pytest
from loguru import logger
from watchdog.events import (
    DirCreatedEvent,
    FileCreatedEvent,
    FileDeletedEvent,
    FileModifiedEvent,
    FileSystemEventHandler,
)
from watchdog.observers import Observer

import lithomill as lm
import velmora.shared
import velmora.watcher
import vexlay
from velmora.watcher import PicsWatcher, _remove_ext

from build_fakes import MARKING_MODULE, STRAIGHT_YAML, write_module

SUCCESS_LINE = "SUCCESS: Succesfully built '{}.gds'.\n"

CELLS_PY = """
    import lithomill as lm
    from lithomill.generic import straight


    @lm.cell
    def wide():
        return straight(width=2.0)


    @lm.cell
    def long():
        return straight(length=30.0)
"""


@pytest.fixture
def logged():
    """(level, message) of every loguru record during the test."""
    records = []
    sink = logger.add(lambda m: records.append((m.record["level"].name, m.record["message"])))
    yield records
    logger.remove(sink)


@pytest.fixture
def pics(tmp_path, monkeypatch, generic_pdk):
    """A watched folder with one .pic.yml cell and two Python cells; settings come back after."""
    monkeypatch.setattr(vexlay.conf.config, "cell_layout_cache", True)
    monkeypatch.delenv("LOGURU_LEVEL", raising=False)
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "pics"
    write_module(folder, "arm.pic.yml", STRAIGHT_YAML)
    write_module(folder, "cells.py", CELLS_PY)
    return folder


@pytest.fixture
def watcher(pics, logged):
    made = PicsWatcher("pics")
    logged.clear()
    return made


def build_folder(pics):
    return pics.parent / "build"


def kept_streams(call, *args):
    before = (sys.stdout, sys.stderr)
    try:
        return call(*args)
    finally:
        assert (sys.stdout, sys.stderr) == before


class TestModule:
    def test_class_and_methods(self):
        assert PicsWatcher.__bases__ == (FileSystemEventHandler,)
        assert (PicsWatcher.__module__, PicsWatcher.__qualname__, PicsWatcher.__doc__) == (
            "velmora.watcher",
            "PicsWatcher",
            None,
        )
        methods = ["__init__", "on_modified", "on_created", "on_deleted", "save_gds"]
        assert [name for name in vars(PicsWatcher) if not name.startswith("__") or name == "__init__"] == methods
        for name, argument in zip(methods, ["folder", "event", "event", "event", "path"], strict=True):
            method = vars(PicsWatcher)[name]
            assert method.__qualname__ == f"PicsWatcher.{name}" and method.__doc__ is None
            assert list(inspect.signature(method).parameters) == ["self", argument]
        assert PicsWatcher.on_moved is FileSystemEventHandler.on_moved

    def test_register_cells_is_the_shared_function(self):
        assert velmora.watcher.register_cells is velmora.shared.register_cells

    @pytest.mark.parametrize(
        "path, expected",
        [("a.py", "a"), ("a.pic.yml", "a"), (".py", ""), ("d/x.pic.yml.py", "d/x.pic.yml")],
    )
    def test_remove_ext(self, path, expected):
        assert _remove_ext(path) == expected

    @pytest.mark.parametrize(
        "path, error, message",
        [
            ("a.yml", ValueError, "Not a .py or a .pic.yml file. Got: 'a.yml'"),
            (None, TypeError, "Argument 'path' has incorrect type (expected str, got NoneType)"),
        ],
    )
    def test_remove_ext_refuses(self, path, error, message):
        assert _remove_ext.__annotations__ == {"path": "str", "return": "str"}
        with pytest.raises(error, match="^" + re.escape(message) + "$"):
            _remove_ext(path)

    def test_loguru_is_imported_by_the_constructor_after_setting_its_level(self, tmp_path):
        code = textwrap.dedent("""
            import sys
            import velmora.watcher
            print("loaded", "loguru" in sys.modules)
            velmora.watcher.PicsWatcher(sys.argv[1])
            from loguru import logger
            logger.debug("a debug line")
            logger.info("an info line")
        """)
        (tmp_path / "pics").mkdir()
        env = {k: v for k, v in os.environ.items() if k != "LOGURU_LEVEL"}
        result = subprocess.run(
            [sys.executable, "-c", code, str(tmp_path / "pics")], capture_output=True, text=True, env=env
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == "loaded False\n"
        assert "an info line" in result.stderr and "a debug line" not in result.stderr


class TestConstruction:
    def test_state_after_construction(self, pics, logged, generic_pdk):
        generic_names = tuple(generic_pdk.cells)
        generic_entries = dict(generic_pdk.cells)
        watcher = PicsWatcher("pics")
        assert watcher.folder == str(pics)
        assert watcher.logger is logger
        assert watcher.pdk is generic_pdk
        assert watcher.pdk_cells == generic_names
        assert watcher._pdk_entries == generic_entries
        assert list(watcher.yaml_cells) == ["arm"] and list(watcher.python_cells) == ["wide", "long"]
        assert {"arm", "wide", "long"} <= set(generic_pdk.cells)
        assert vexlay.conf.config.cell_layout_cache is False
        assert os.environ["LOGURU_LEVEL"] == "INFO"
        assert not build_folder(pics).exists()

    def test_log_order_around_what_registering_logs(self, pics, logged):
        write_module(pics, "broken.py", "raise RuntimeError('cannot import me')\n")
        lm.Pdk(("a", 42)).activate()
        PicsWatcher(pics)
        assert logged[:2] == [("INFO", f"Watching folder {str(pics)!r}."), ("INFO", "PDK: ('a', 42)")]
        assert logged[2][0] == "ERROR" and "cannot import me" in logged[2][1]
        assert logged[3:] == [("SUCCESS", "Watcher initialized.")]

    def test_failure_propagates_and_settings_stay_changed(self, pics, monkeypatch):
        def no_pdk():
            raise RuntimeError("No PDK is active")

        monkeypatch.setattr(velmora.watcher.lm, "get_active_pdk", no_pdk)
        with pytest.raises(RuntimeError, match="^No PDK is active$"):
            PicsWatcher(pics)
        assert vexlay.conf.config.cell_layout_cache is False
        assert os.environ["LOGURU_LEVEL"] == "INFO"


class TestHandlers:
    @pytest.fixture
    def saved(self, watcher):
        calls = []
        watcher.save_gds = calls.append
        return calls

    @pytest.mark.parametrize("handler, word", [("on_created", "Created"), ("on_modified", "Modified")])
    @pytest.mark.parametrize(
        "event, handled",
        [
            (FileCreatedEvent("pics/new.pic.yml"), True),
            (FileModifiedEvent("/abs/pics/sub/m.py"), True),
            (DirCreatedEvent("pics/folder.py"), True),
            (FileCreatedEvent("pics/notes.txt"), False),
            (FileCreatedEvent("pics/a.yml"), False),
            (FileCreatedEvent("pics/m.pyc"), False),
        ],
    )
    def test_created_and_modified(self, watcher, saved, logged, handler, word, event, handled):
        assert getattr(watcher, handler)(event) is None
        if handled:
            assert logged == [("INFO", f"{word} {event.src_path}.")]
            assert saved == [event.src_path]
        else:
            assert logged == [] and saved == []

    def test_save_gds_failure_reaches_the_observer(self, watcher):
        def failing(path):
            raise OSError("disk full")

        watcher.save_gds = failing
        with pytest.raises(OSError, match="^disk full$"):
            watcher.on_modified(FileModifiedEvent("pics/cells.py"))


class TestSaveGds:
    def test_python_file_in_a_sub_folder(self, watcher, pics, logged):
        source = write_module(pics, "sub/more.py", CELLS_PY.replace("wide", "c1").replace("long", "c2"))
        assert kept_streams(watcher.save_gds, str(source)) == 0
        build = build_folder(pics)
        assert logged == [
            ("SUCCESS", f"SUCCESS. -> {build / 'gds' / 'sub' / 'c1.gds'}"),
            ("SUCCESS", f"SUCCESS. -> {build / 'gds' / 'sub' / 'c2.gds'}"),
        ]
        for name in ("c1", "c2"):
            assert (build / "gds" / "sub" / f"{name}.gds").stat().st_size > 0
            assert (build / "log" / "sub" / f"{name}.log").read_text() == SUCCESS_LINE.format(name)
        assert list(watcher.python_cells) == ["wide", "long", "c1", "c2"]
        assert {"c1", "c2"} <= set(watcher.pdk.cells)

    def test_modified_yaml_file_is_rebuilt_from_its_new_content(self, watcher, pics, logged):
        (pics / "arm.pic.yml").write_text("instances:\n  r:\n    component: ring\n")
        old_factory = watcher.yaml_cells["arm"]
        watcher.on_modified(FileModifiedEvent("pics/arm.pic.yml"))
        gds = build_folder(pics) / "gds" / "arm.gds"
        assert logged == [("INFO", "Modified pics/arm.pic.yml."), ("SUCCESS", f"SUCCESS. -> {gds}")]
        assert watcher.yaml_cells["arm"] is not old_factory
        assert watcher.pdk.cells["arm"] is watcher.yaml_cells["arm"]
        assert gds.stat().st_size > 0

    def test_file_without_cells(self, watcher, pics, logged, monkeypatch):
        registry = dict(watcher.pdk.cells)
        registrations = []
        register = watcher.pdk.register_cells
        monkeypatch.setattr(
            watcher.pdk, "register_cells", lambda **cells: registrations.append(cells) or register(**cells)
        )
        source = write_module(pics, "helpers.py", "WIDTH = 3\n")
        assert watcher.save_gds(str(source)) == 0
        assert logged == [] and dict(watcher.pdk.cells) == registry
        assert registrations == [{}]
        assert not build_folder(pics).exists()

    def test_failing_and_empty_cells_are_reported_and_the_next_is_built(self, watcher, pics, logged):
        source = write_module(pics, "mixed.py", """
            import lithomill as lm
            from lithomill.generic import straight

            @lm.cell
            def broken():
                print("trying")
                raise ValueError("no such layer")

            @lm.cell
            def empty():
                return None

            @lm.cell
            def fine():
                return straight()
        """)
        assert kept_streams(watcher.save_gds, str(source)) == 0
        build = build_folder(pics)
        assert logged == [
            ("ERROR", "FAILED: please check logs."),
            ("ERROR", "FAILED: please check logs."),
            ("SUCCESS", f"SUCCESS. -> {build / 'gds' / 'fine.gds'}"),
        ]
        broken_log = (build / "log" / "broken.log").read_text()
        assert broken_log.startswith("trying\nERROR\nTraceback (most recent call last):\n")
        assert broken_log.endswith("ValueError: no such layer\n")
        assert (build / "log" / "empty.log").read_text() == SUCCESS_LINE.format("empty")
        assert sorted(os.listdir(build / "gds")) == ["fine.gds"]

    def test_failing_write_leaves_after_the_success_report(self, watcher, pics, logged):
        source = write_module(pics, "unwritable.py", """
            import lithomill as lm

            class Unwritable:
                def write_gds(self, path):
                    print("opening", path)
                    raise OSError("read-only file system")

            @lm.cell
            def first():
                return Unwritable()

            @lm.cell
            def second():
                return Unwritable()
        """)
        with pytest.raises(OSError, match="^read-only file system$"):
            kept_streams(watcher.save_gds, str(source))
        gds = build_folder(pics) / "gds" / "first.gds"
        assert logged == [("SUCCESS", f"SUCCESS. -> {gds}")]
        log = (build_folder(pics) / "log" / "first.log").read_text()
        assert log == SUCCESS_LINE.format("first") + f"opening {gds}\nERROR: read-only file system\n"
        assert not (build_folder(pics) / "log" / "second.log").exists()

    @pytest.mark.parametrize(
        "trouble, error",
        [("raise KeyboardInterrupt", KeyboardInterrupt), ("return straight()", IsADirectoryError)],
    )
    def test_interrupt_or_unopenable_log_leaves_with_the_streams_restored(
        self, watcher, pics, logged, trouble, error
    ):
        source = write_module(pics, "halting.py", f"""
            import lithomill as lm
            from lithomill.generic import straight

            @lm.cell
            def halting():
                print("started")
                {trouble}

            @lm.cell
            def later():
                return straight()
        """)
        log = build_folder(pics) / "log" / "halting.log"
        if error is IsADirectoryError:
            log.mkdir(parents=True)
        with pytest.raises(error):
            kept_streams(watcher.save_gds, str(source))
        assert logged == []
        if error is KeyboardInterrupt:
            assert log.read_text() == "started\n"
        assert not (build_folder(pics) / "log" / "later.log").exists()

    @pytest.mark.parametrize(
        "finder, path, table",
        [
            ("get_python_cells", "pics/cells.py", "python_cells"),
            ("get_yaml_cells", "pics/arm.pic.yml", "yaml_cells"),
        ],
    )
    def test_cells_that_are_no_mapping_fail_at_the_registration(
        self, watcher, monkeypatch, finder, path, table
    ):
        monkeypatch.setattr(velmora.watcher, finder, lambda *args, **kwargs: [("odd", len)])
        with pytest.raises(TypeError, match=r"argument after \*\* must be a mapping, not list$"):
            watcher.save_gds(path)
        assert getattr(watcher, table)["odd"] is len and "odd" not in watcher.pdk.cells

    def test_renamed_cell_leaves_its_old_name_behind(self, watcher, pics):
        watcher.save_gds("pics/cells.py")
        (pics / "cells.py").write_text(textwrap.dedent(CELLS_PY).replace("def long", "def longer"))
        watcher.save_gds("pics/cells.py")
        assert list(watcher.python_cells) == ["wide", "long", "longer"]
        assert {"long", "longer"} <= set(watcher.pdk.cells)
        assert (build_folder(pics) / "gds" / "long.gds").exists()
        assert (build_folder(pics) / "log" / "long.log").exists()

    def test_other_endings_are_refused_before_anything_happens(self, watcher, pics, logged):
        registry = dict(watcher.pdk.cells)
        expected = repr(str(build_folder(pics) / "gds" / "x.txt"))
        with pytest.raises(ValueError, match="^" + re.escape(f"Not a .py or a .pic.yml file. Got: {expected}") + "$"):
            watcher.save_gds("pics/x.txt")
        assert not build_folder(pics).exists()
        assert dict(watcher.pdk.cells) == registry and logged == []


class RecordingWatcher(PicsWatcher):
    """Records every read of the watcher's own attributes, in order."""

    tracked = {"folder", "logger", "pdk", "_pdk_entries", "python_cells", "yaml_cells", "save_gds"}

    def __getattribute__(self, name):
        if name in type(self).tracked:
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)


class TestAttributeReadOrder:
    """The watcher's attributes are read in the order the arguments that use them are written."""

    def recording(self, watcher):
        watcher.__class__ = RecordingWatcher
        watcher.reads = []
        return watcher

    def construct(self, watcher):
        made = RecordingWatcher.__new__(RecordingWatcher)
        made.reads = []
        made.__init__("pics")
        return made

    def modified(self, watcher):
        watcher = self.recording(watcher)
        watcher.save_gds = lambda path: None

        class Event:
            @property
            def src_path(self):
                watcher.reads.append("src_path")
                return "pics/cells.py"

        watcher.on_modified(Event())
        return watcher

    def deleted(self, watcher):
        watcher = self.recording(watcher)
        watcher.on_deleted(FileDeletedEvent("pics/gone.py"))
        return watcher

    def deleted_yaml(self, watcher):
        watcher = self.recording(watcher)
        watcher.on_deleted(FileDeletedEvent("pics/arm.pic.yml"))
        return watcher

    def saved(self, watcher):
        watcher = self.recording(watcher)
        watcher.save_gds("pics/cells.py")
        return watcher

    @pytest.mark.parametrize(
        "action, reads",
        [
            ("construct", ["folder", "pdk", "pdk", "folder", "yaml_cells", "python_cells", "logger"]),
            ("modified", ["src_path", "src_path", "folder", "logger", "src_path", "save_gds", "src_path"]),
            (
                "deleted",
                ["folder", "logger", "python_cells"]
                + ["_pdk_entries", "pdk"] * 2
                + ["folder", "logger", "pdk", "python_cells"],
            ),
            (
                "deleted_yaml",
                ["folder", "logger", "yaml_cells", "yaml_cells", "pdk", "python_cells", "_pdk_entries", "pdk"],
            ),
            (
                "saved",
                ["save_gds"] + ["folder"] * 5 + ["logger", "python_cells", "pdk", "logger", "logger"],
            ),
        ],
    )
    def test_reads(self, watcher, action, reads):
        assert getattr(self, action)(watcher).reads == reads


class TestDeleted:
    def test_yaml_file(self, watcher, pics, logged):
        watcher.save_gds(str(pics / "arm.pic.yml"))
        logged.clear()
        (pics / "arm.pic.yml").unlink()
        assert watcher.on_deleted(FileDeletedEvent(str(pics / "arm.pic.yml"))) is None
        assert logged == [("INFO", f"Deleted {pics / 'arm.pic.yml'}.")]
        assert "arm" not in watcher.yaml_cells and "arm" not in watcher.pdk.cells
        assert (build_folder(pics) / "gds" / "arm.gds").exists()
        assert (build_folder(pics) / "log" / "arm.log").exists()

    def test_yaml_file_named_like_a_python_cell(self, watcher, pics):
        write_module(pics, "wide.pic.yml", STRAIGHT_YAML)
        watcher.save_gds("pics/wide.pic.yml")
        watcher.on_deleted(FileDeletedEvent("pics/wide.pic.yml"))
        assert "wide" not in watcher.yaml_cells
        assert "wide" in watcher.pdk.cells

    def test_yaml_file_the_table_does_not_hold(self, watcher, logged):
        registry = dict(watcher.pdk.cells)
        watcher.on_deleted(FileDeletedEvent("pics/straight.pic.yml"))
        assert logged == [("INFO", "Deleted pics/straight.pic.yml.")]
        assert dict(watcher.pdk.cells) == registry and list(watcher.yaml_cells) == ["arm"]

    def test_python_file_rescans_the_folder(self, watcher, pics, logged):
        write_module(pics, "other.py", CELLS_PY.replace("wide", "kept").replace("long", "arm"))
        watcher.save_gds("pics/other.py")
        (pics / "cells.py").unlink()
        watcher.on_deleted(FileDeletedEvent("pics/cells.py"))
        assert logged[-1] == ("INFO", "Deleted pics/cells.py.")
        assert list(watcher.python_cells) == ["kept", "arm"]
        assert "wide" not in watcher.pdk.cells and "long" not in watcher.pdk.cells
        assert watcher.pdk.cells["kept"] is watcher.python_cells["kept"]
        # "arm" was both a .pic.yml cell and a cell of other.py: deleting other.py drops it.
        (pics / "other.py").unlink()
        watcher.on_deleted(FileDeletedEvent("pics/other.py"))
        assert watcher.python_cells == {} and "arm" in watcher.yaml_cells
        assert "arm" not in watcher.pdk.cells

    def test_python_name_missing_from_the_registry_does_not_stop_the_rescan(self, watcher, pics):
        del watcher.pdk.cells["wide"]
        watcher.python_cells["gone"] = object()
        watcher.on_deleted(FileDeletedEvent("pics/whatever.py"))
        assert list(watcher.python_cells) == ["wide", "long"]
        assert "wide" in watcher.pdk.cells

    @pytest.mark.parametrize("path", ["pics/notes.txt", "pics/arm.pic.yaml", "pics"])
    def test_other_endings_change_nothing(self, watcher, logged, path):
        registry = dict(watcher.pdk.cells)
        watcher.on_deleted(FileDeletedEvent(path))
        assert logged == [] and dict(watcher.pdk.cells) == registry


class TestSkippedFolders:
    """Files below a hidden folder or __pycache__ are no sources: their events change nothing."""

    COPIES = [".old/arm.pic.yml", ".old/cells.py", "__pycache__/cells.py", ".venv/lib/taper.py"]

    @pytest.mark.parametrize("handler", ["on_created", "on_modified", "on_deleted"])
    @pytest.mark.parametrize("rel", COPIES)
    def test_events_and_saves_are_passed_over(self, watcher, pics, logged, handler, rel):
        write_module(pics, rel, MARKING_MODULE if rel.endswith(".py") else STRAIGHT_YAML)
        before = (dict(watcher.pdk.cells), dict(watcher.yaml_cells), dict(watcher.python_cells))
        event = FileDeletedEvent if handler == "on_deleted" else FileModifiedEvent
        for path in (f"pics/{rel}", str(pics / rel)):
            assert getattr(watcher, handler)(event(path)) is None
            assert watcher.save_gds(path) == 0
        assert logged == []
        assert (dict(watcher.pdk.cells), watcher.yaml_cells, watcher.python_cells) == before
        assert not build_folder(pics).exists()
        assert not list(pics.rglob("*.imported"))


def test_module_beside_a_folder_of_its_name_rebuilds_under_watch(pics, logged):
    write_module(pics, "sub.py", CELLS_PY.replace("wide", "beside").replace("long", "b2"))
    write_module(pics, "sub/x.py", CELLS_PY.replace("wide", "inner").replace("long", "i2"))
    watcher = PicsWatcher(pics)
    assert {"beside", "inner"} <= set(watcher.python_cells)
    gds = build_folder(pics) / "gds"
    for _ in range(2):
        for rel, first in [("sub/x.py", gds / "sub" / "inner.gds"), ("sub.py", gds / "beside.gds")]:
            logged.clear()
            watcher.on_modified(FileModifiedEvent(str(pics / rel)))
            assert logged[:2] == [
                ("INFO", f"Modified {pics / rel}."),
                ("SUCCESS", f"SUCCESS. -> {first}"),
            ]


PDK_CELL_OVERRIDDEN = """
import os
import sys

from loguru import logger
from watchdog.events import FileDeletedEvent

import lithomill as lm
from velmora.watcher import PicsWatcher

logger.remove()
source = sys.argv[1]
pdk = lm.get_active_pdk()
own = pdk.cells["taper"]
watcher = PicsWatcher("pics")
print(pdk.cells["taper"] is own, "taper" in watcher.pdk_cells)
os.remove(source)
watcher.on_deleted(FileDeletedEvent(source))
print(pdk.cells["taper"] is own, "taper" in watcher.yaml_cells or "taper" in watcher.python_cells)
watcher.save_gds("pics/user.pic.yml")
print(open("build/log/user.log").read().strip())
"""


@pytest.mark.parametrize(
    "source, text",
    [("pics/taper.pic.yml", STRAIGHT_YAML), ("pics/lib/cells.py", MARKING_MODULE)],
)
def test_deleting_an_override_gives_the_pdk_cell_back(tmp_path, source, text):
    write_module(tmp_path, source, text)
    write_module(tmp_path, "pics/user.pic.yml", "instances:\n  t:\n    component: taper\n")
    result = subprocess.run(
        [sys.executable, "-c", PDK_CELL_OVERRIDDEN, source],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "False True",
        "True False",
        SUCCESS_LINE.format("user").strip(),
    ]


def test_a_real_observer_rebuilds_a_new_file(pics, logged):
    watcher = PicsWatcher(str(pics))
    observer = Observer()
    observer.schedule(watcher, str(pics), recursive=True)
    observer.start()
    gds = build_folder(pics) / "gds" / "sub" / "fresh.gds"
    try:
        write_module(pics, "sub/fresh.pic.yml", STRAIGHT_YAML)
        deadline = time.monotonic() + 20
        while not gds.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        observer.stop()
        observer.join(timeout=10)
    assert gds.stat().st_size > 0
    assert ("SUCCESS", f"SUCCESS. -> {gds}") in logged
    assert "fresh" in watcher.yaml_cells and "fresh" in watcher.pdk.cells
    assert pathlib.Path(build_folder(pics) / "log" / "sub" / "fresh.log").read_text().endswith(
        SUCCESS_LINE.format("fresh")
    )
