"""Building a cell with a log of its own: the protocol that make-pics, make-pdk and the watcher share.

The single-cell cases run make-pdk over fake cells (its build folder is the simplest); the last
tests run the same project cells through all three callers.
"""

import contextlib
import importlib
import os
import shutil
import sys
import threading
import types

import pytest
import typer
import yaml

import lithomill as lm
import velmora.shared
import vexlay
from velmora.cli import make_pdk as make_pdk_module

from build_fakes import FakeComponent, FakeLm, FakePdk, cell, write_module

SUCCESS = "SUCCESS: Succesfully built '{}.gds'.\n"


class PdkBuild:
    """make-pdk over fake cells, into the build folder `out`."""

    def __init__(self, out, monkeypatch):
        self.out = out
        self.monkeypatch = monkeypatch
        self.lm = None
        self.opened = []

    def gds(self, name):
        return self.out / "gds" / "pdk" / f"{name}.gds"

    def log(self, name):
        return (self.out / "log" / "pdk" / f"{name}.log").read_text()

    def record_open(self):
        """Record every file the command opens (through its module's `open`)."""

        def recording_open(*args, **kwargs):
            file = open(*args, **kwargs)
            self.opened.append(file)
            return file

        self.monkeypatch.setattr(make_pdk_module, "open", recording_open, raising=False)

    def run(self, *cells, on_error="continue"):
        """The exit status; on every path out the standard streams are checked to be back."""
        pdk = FakePdk(cells)
        self.lm = FakeLm(pdk)
        self.monkeypatch.setattr(make_pdk_module, "lm", self.lm)
        self.monkeypatch.setattr(make_pdk_module, "import_pdk", lambda name: pdk)
        with kept_streams(), pytest.raises(typer.Exit) as ended:
            make_pdk_module.make_pdk(str(self.out), "fake", on_error)
        return ended.value.exit_code


@contextlib.contextmanager
def kept_streams():
    """Checks that the standard streams are the same objects after the block, on every path."""
    before = (sys.stdout, sys.stderr)
    try:
        yield
    finally:
        assert (sys.stdout, sys.stderr) == before


@pytest.fixture
def build(tmp_path, monkeypatch):
    out = tmp_path / "out"
    out.mkdir()
    return PdkBuild(out, monkeypatch)


class TestBuildPhase:
    def test_success_logs_both_phases_and_writes_the_gds(self, build, capsys):
        assert build.run(cell("c")) == 0
        assert build.log("c") == (
            "building c\nstderr of c\n" + SUCCESS.format("c") + "writing c\nstderr while writing c\n"
        )
        assert build.gds("c").read_text() == "c"
        assert capsys.readouterr().out == f"[ pdk  ] c... SUCCESS. -> {build.gds('c')}\n"

    def test_ordinary_error_is_logged_with_its_traceback(self, build, capsys):
        build.gds("c").parent.mkdir(parents=True)
        build.gds("c").write_text("earlier build")
        assert build.run(cell("c", error=ValueError("boom")), cell("d")) == 0
        lines = build.log("c").splitlines()
        assert lines[:4] == ["building c", "stderr of c", "ERROR", "Traceback (most recent call last):"]
        assert lines[-1] == "ValueError: boom"
        assert "SUCCESS" not in build.log("c")
        assert build.gds("c").read_text() == "earlier build"
        assert build.lm.built == ["c", "d"]
        assert capsys.readouterr().out.splitlines()[0] == "[ pdk  ] c... FAILED."

    def test_build_without_component_keeps_the_success_line(self, build):
        assert build.run(cell("c", result=None), cell("d")) == 2
        assert build.log("c") == "building c\nstderr of c\n" + SUCCESS.format("c")
        assert not build.gds("c").exists()
        assert build.lm.built == ["c"]

    def test_failing_success_line_counts_as_a_failed_build(self, build, monkeypatch):
        def print_failing_on_success(*args, **kwargs):
            if args and str(args[0]).startswith("SUCCESS:"):
                raise OSError("log is full")
            print(*args, **kwargs)

        monkeypatch.setattr(make_pdk_module, "print", print_failing_on_success, raising=False)
        assert build.run(cell("c")) == 0
        assert build.log("c").splitlines()[-1] == "OSError: log is full"
        assert not build.gds("c").exists()

    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3)])
    def test_interrupt_passes_after_restoring_streams_and_closing_the_log(
        self, build, interrupt
    ):
        build.record_open()
        with pytest.raises(type(interrupt)):
            build.run(cell("c", error=interrupt), cell("d"))
        assert build.log("c") == "building c\nstderr of c\n"
        assert [file.closed for file in build.opened] == [True]
        assert build.lm.built == ["c"]

    @pytest.mark.parametrize(
        "error, failing, context",
        [
            # "ERROR" is written while the build's failure is being handled.
            (ValueError("boom"), "print", ValueError),
            # The log is closed while an interrupt travels on.
            (KeyboardInterrupt(), "close", KeyboardInterrupt),
        ],
    )
    def test_an_error_while_another_travels_keeps_it_as_context(
        self, build, monkeypatch, error, failing, context
    ):
        class ClosingFails:
            def __init__(self, file):
                self.file = file

            def write(self, text):
                return self.file.write(text)

            def flush(self):
                self.file.flush()

            def close(self):
                self.file.close()
                raise OSError("close failed")

        def failing_print(*args, **kwargs):
            if args == ("ERROR",):
                raise OSError("log is full")
            print(*args, **kwargs)

        if failing == "print":
            monkeypatch.setattr(make_pdk_module, "print", failing_print, raising=False)
        else:
            monkeypatch.setattr(make_pdk_module, "open", lambda *args: ClosingFails(open(*args)),
                                raising=False)
        with pytest.raises(OSError) as caught:
            build.run(cell("c", error=error), cell("d"))
        assert caught.value.__context__ is error and type(error) is context
        assert build.lm.built == ["c"]

    def test_rebuild_starts_the_log_afresh(self, build):
        build.run(cell("c", error=ValueError("first")))
        assert "ValueError: first" in build.log("c")
        build.run(cell("c"))
        assert build.log("c").startswith("building c\nstderr of c\n" + SUCCESS.format("c"))
        assert "ERROR" not in build.log("c")

    @pytest.mark.parametrize(
        "write_error, line",
        [(OSError("disk full"), "ERROR: disk full\n"), (OSError(), "ERROR: OSError\n")],
        ids=["message", "no message"],
    )
    def test_failed_write_leaves_after_the_success_report_and_ends_the_log(
        self, build, capsys, write_error, line
    ):
        build.record_open()
        with pytest.raises(OSError) as caught:
            build.run(cell("c", write_error=write_error), cell("d"))
        assert caught.value is write_error
        assert build.log("c") == (
            "building c\nstderr of c\n" + SUCCESS.format("c") + "writing c\nstderr while writing c\n"
            + line
        )
        assert capsys.readouterr() == (f"[ pdk  ] c... SUCCESS. -> {build.gds('c')}\n", "")
        assert build.opened and all(file.closed for file in build.opened)
        assert build.lm.built == ["c"]

    def test_a_log_that_cannot_take_the_failed_write_leaves_the_writes_error(self, build):
        log = build.out / "log" / "pdk" / "c.log"

        class LogGoneWhileWriting:
            def write_gds(self, path):
                log.unlink()
                log.mkdir()
                raise OSError("disk full")

        with pytest.raises(OSError, match="^disk full$") as caught:
            build.run(cell("c", result=LogGoneWhileWriting()))
        assert caught.value.__context__ is None and log.is_dir()

    @pytest.mark.parametrize(
        "report_error, write_error, writes",
        [
            (OSError("console gone"), None, True),
            # The write's own error travels on, with the report's as its context.
            (OSError("console gone"), OSError("disk full"), True),
            (KeyboardInterrupt(), None, False),
        ],
    )
    def test_a_failed_success_report_still_writes_unless_interrupted(
        self, build, monkeypatch, report_error, write_error, writes
    ):
        def print_failing_on_the_path(*args, **kwargs):
            if args == (str(build.gds("c")),):
                raise report_error
            print(*args, **kwargs)

        monkeypatch.setattr(make_pdk_module, "print", print_failing_on_the_path, raising=False)
        with pytest.raises(BaseException) as caught:
            build.run(cell("c", write_error=write_error), cell("d"))
        assert caught.value is (write_error or report_error)
        assert caught.value.__context__ is (report_error if write_error else None)
        writing = "writing c\nstderr while writing c\n" if writes else ""
        failed = "ERROR: disk full\n" if write_error else ""
        # The log, which says SUCCESS, says too that Ctrl-C stopped the build before the write.
        interrupted = "" if writes else "INTERRUPTED: the build was stopped by SIGINT.\n"
        assert build.log("c") == "building c\nstderr of c\n" + SUCCESS.format("c") + writing + failed + interrupted
        assert build.gds("c").exists() is (writes and write_error is None)
        assert build.lm.built == ["c"]

    def test_log_that_cannot_be_opened_leaves_before_anything_is_redirected(
        self, build, capsys
    ):
        (build.out / "log" / "pdk" / "c.log").mkdir(parents=True)
        with pytest.raises(IsADirectoryError):
            build.run(cell("c"))
        assert build.lm.built == []
        assert capsys.readouterr().out == "[ pdk  ] c... "

    def test_exception_being_handled_is_the_callers_again(self, build):
        try:
            raise LookupError("the caller's")
        except LookupError as outer:
            build.run(cell("c", error=ValueError("boom")))
            assert sys.exc_info()[1] is outer
        assert sys.exc_info() == (None, None, None)

    def test_chained_errors_are_logged_as_the_interpreter_prints_them(self, build):
        def chained():
            try:
                {}["missing"]
            except KeyError as error:
                raise ValueError("no such key") from error

        chained.__name__ = "c"
        build.run(chained)
        log = build.log("c")
        assert "KeyError: 'missing'" in log
        assert "The above exception was the direct cause of the following exception:" in log
        assert log.endswith("ValueError: no such key\n")

    def test_output_of_the_caller_stays_on_the_console(self, build, capsys):
        print("before")
        build.run(cell("c"))
        print("after")
        out = capsys.readouterr().out
        assert out.startswith("before\n[ pdk  ] c... SUCCESS.") and out.endswith("after\n")
        assert "before" not in build.log("c") and "after" not in build.log("c")


# --- one protocol, three callers ---------------------------------------------------------------

PROJECT_CELLS = """
    import lithomill as lm
    from lithomill.generic import straight


    @lm.cell
    def good():
        print("building good")
        return straight(length=3.0)


    @lm.cell
    def bad():
        print("building bad")
        raise ValueError("bad cell")
"""


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A project folder with one good and one failing Python cell; the active PDK comes back."""
    folder = tmp_path / "proj"
    write_module(folder, "cells.py", PROJECT_CELLS)
    previous = lm.get_active_pdk()
    monkeypatch.setattr(vexlay.conf.config, "cell_layout_cache", True)
    monkeypatch.setenv("LOGURU_LEVEL", "INFO")
    yield folder
    previous.activate()


def run_make_pics(project, monkeypatch):
    from velmora.cli.make_pics import make_pics

    with pytest.raises(typer.Exit) as ended:
        make_pics(str(project))
    assert ended.value.exit_code == 0
    return project.parent / "build" / "gds", project.parent / "build" / "log"


def run_make_pdk(project, monkeypatch):
    out = project.parent / "out"
    out.mkdir()
    pdk = lm.Pdk("cells", cells=velmora.shared.get_python_cells(str(project)))
    monkeypatch.setattr(make_pdk_module, "import_pdk", lambda name: pdk)
    with pytest.raises(typer.Exit) as ended:
        make_pdk_module.make_pdk(str(out))
    assert ended.value.exit_code == 0
    return out / "gds" / "pdk", out / "log" / "pdk"


def run_watcher(project, monkeypatch):
    from velmora.watcher import PicsWatcher

    lm.get_generic_pdk().activate()
    assert PicsWatcher(str(project)).save_gds(str(project / "cells.py")) == 0
    return project.parent / "build" / "gds", project.parent / "build" / "log"


@pytest.mark.parametrize("caller", [run_make_pics, run_make_pdk, run_watcher])
def test_every_caller_writes_the_same_logs(project, monkeypatch, capsys, caller):
    with kept_streams():
        gds, log = caller(project, monkeypatch)
    assert (log / "good.log").read_text() == "building good\n" + SUCCESS.format("good")
    bad = (log / "bad.log").read_text()
    assert bad.startswith("building bad\nERROR\nTraceback (most recent call last):\n")
    assert bad.endswith("ValueError: bad cell\n")
    assert (gds / "good.gds").stat().st_size > 0
    assert not (gds / "bad.gds").exists()


NAMED_CELL = """
    import lithomill as lm
    from lithomill.generic import straight


    @lm.cell
    def {name}():
        return straight(length=2.0)
"""

# Source file -> (its cell, where the cell's GDS file lies below build/gds).
LAYOUT = {
    "cells.py": ("top", "top.gds"),
    "sub/more.py": ("nested", "sub/nested.gds"),
    "pkg/__init__.py": ("packaged", "pkg/packaged.gds"),
}


def built_files(tree, suffix=".gds"):
    """Paths of the files in a tree of the build folder, as GDS file names."""
    return sorted(str(p.relative_to(tree))[: -len(suffix)] + ".gds" for p in tree.rglob("*" + suffix))


@pytest.mark.parametrize("folder_name", ["proj.v2", "my proj", "my-proj", "2proj"])
def test_make_pics_the_watcher_and_the_tree_agree_on_sub_folders(
    tmp_path, monkeypatch, folder_name
):
    """The sub-folder is the source file's folder below the project, whatever the folder is called;
    a package's __init__.py is a source of cells like any other .py file."""
    from velmora.cli.make_pics import make_pics
    from velmora.cli.tree import _tree
    from velmora.watcher import PicsWatcher

    folder = tmp_path / folder_name
    for relative, (name, _) in LAYOUT.items():
        write_module(folder, relative, NAMED_CELL.format(name=name))
    expected = sorted(gds for _, gds in LAYOUT.values())
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(vexlay.conf.config, "cell_layout_cache", True)
    monkeypatch.setenv("LOGURU_LEVEL", "INFO")
    previous, modules = lm.get_active_pdk(), set(sys.modules)
    build = tmp_path / "build"
    try:
        with pytest.raises(typer.Exit) as ended:
            make_pics(str(folder))
        assert ended.value.exit_code == 0
        assert built_files(build / "gds") == built_files(build / "log", ".log") == expected

        shutil.rmtree(build)
        lm.get_generic_pdk().activate()
        watcher = PicsWatcher(str(folder))
        assert sorted(watcher.python_cells) == sorted(name for name, _ in LAYOUT.values())
        for relative in LAYOUT:
            watcher.save_gds(str(folder / relative))
        assert built_files(build / "gds") == expected

        cells = yaml.safe_load(_tree(str(folder)))["custom"]
        assert sorted(cells[name]["gds"] for name, _ in LAYOUT.values()) == expected
        by_file = yaml.safe_load(_tree(str(folder), by="file"))
        assert sorted(by_file) == sorted(["pdk", *LAYOUT])
    finally:
        previous.activate()
        for name in set(sys.modules) - modules:
            if name == folder_name or name.startswith(folder_name + "."):
                del sys.modules[name]


def test_output_of_another_thread_during_a_build_lands_in_the_log(build):
    """The redirection is process-wide: whatever is printed meanwhile goes into the cell's log."""

    def noisy_cell():
        thread = threading.Thread(target=lambda: print("from another thread"))
        thread.start()
        thread.join()
        return None

    noisy_cell.__name__ = "c"
    build.run(noisy_cell)
    assert build.log("c").startswith("from another thread\n")


# --- globals of the calling module are looked up at each use ----------------------------------


def recording_os(calls):
    """A stand-in for a module's `os` that records the paths it joins and the folders it makes."""
    kept = ("abspath", "dirname", "relpath", "exists", "isfile", "isdir")
    path = types.SimpleNamespace(
        **{name: getattr(os.path, name) for name in kept},
        join=lambda *parts: calls.append(("join", parts)) or os.path.join(*parts),
    )

    def makedirs(folder, **kwargs):
        calls.append(("makedirs", folder))
        os.makedirs(folder, **kwargs)

    return types.SimpleNamespace(path=path, makedirs=makedirs)


def fake_make_pdk(tmp_path, monkeypatch, cells):
    pdk = FakePdk(cells)
    monkeypatch.setattr(make_pdk_module, "lm", FakeLm(pdk))
    monkeypatch.setattr(make_pdk_module, "import_pdk", lambda name: pdk)
    (tmp_path / "out").mkdir()
    with pytest.raises(typer.Exit):
        make_pdk_module.make_pdk(str(tmp_path / "out"))


def fake_make_pics(tmp_path, monkeypatch, cells):
    from velmora.cli import make_pics as module

    pdk = FakePdk()
    monkeypatch.setattr(module, "lm", FakeLm(pdk))
    monkeypatch.setattr(module, "import_pdk", lambda name: pdk)
    monkeypatch.setattr(module, "get_yaml_cells", lambda folder: {})
    monkeypatch.setattr(module, "get_python_cells", lambda folder: {str(tmp_path / "proj" / "m.py"): cells})
    (tmp_path / "proj").mkdir()
    with pytest.raises(typer.Exit):
        module.make_pics(str(tmp_path / "proj"))


def fake_watcher(tmp_path, monkeypatch, cells):
    import velmora.watcher as module

    monkeypatch.setattr(module, "lm", FakeLm(FakePdk()))
    monkeypatch.setattr(module, "register_cells", lambda *args, **kwargs: None)
    monkeypatch.setattr(module, "get_python_cells", lambda *args, **kwargs: {c.__name__: c for c in cells})
    assert module.PicsWatcher(str(tmp_path / "proj")).save_gds(str(tmp_path / "proj" / "m.py")) == 0


@pytest.mark.parametrize(
    "caller, module_name, uses",
    [
        (fake_make_pdk, "velmora.cli.make_pdk", {"join"}),
        (fake_make_pics, "velmora.cli.make_pics", {"join", "makedirs"}),
        (fake_watcher, "velmora.watcher", {"join", "makedirs"}),
    ],
)
def test_a_global_replaced_during_a_build_is_used_for_the_next_cell(
    tmp_path, monkeypatch, caller, module_name, uses
):
    monkeypatch.setattr(vexlay.conf.config, "cell_layout_cache", True)
    monkeypatch.setenv("LOGURU_LEVEL", "INFO")
    module = importlib.import_module(module_name)
    calls = []

    def one():
        monkeypatch.setattr(module, "os", recording_os(calls))
        return FakeComponent("one")

    one.__name__ = "one"
    caller(tmp_path, monkeypatch, [one, cell("two")])
    # The stand-in arrives during the first build, so every use of it is for the second cell.
    assert {kind for kind, _ in calls} == uses
