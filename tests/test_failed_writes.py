"""Writes that fail (a full disk, a file-size limit, a device that takes nothing) are reported
as failures and leave the file that stood at the target as it was."""

import os
import pathlib
import re
import stat
import threading

import gdstk
import pytest

import lithomill as lm
import vexlay.files
from velmora.watcher import PicsWatcher
from vexlay.files import replacing
from vexlay.gds import is_whole_gds, write_library

from build_fakes import STRAIGHT_YAML
from conftest import run_velmora

CUT_SHORT = "the file came out cut short (is the disk full, or a file-size limit set?)"


def snapshot(folder):
    """Every file below `folder` with its bytes (a link, a device or a FIFO by its kind)."""
    files = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        if path.is_symlink() or not (path.is_file() or path.is_dir()):
            files[path] = "special"
        elif path.is_file():
            files[path] = path.read_bytes()
    return files


def library_of_size(size):
    """A library whose GDS file is a little over `size` bytes: one cell of rectangles."""
    library = gdstk.Library()
    cell = library.new_cell("chip")
    cell.add(*(gdstk.rectangle((k, 0), (k + 0.5, 1)) for k in range(size // 60 + 1)))
    return library


class CutShortLibrary:
    """A library whose writer stops part-way without an error, as gdstk's does on a full disk."""

    def write_gds(self, path, max_points):
        library_of_size(2000).write_gds(path, max_points=max_points)
        os.truncate(path, 1500)


class TestWriter:
    @pytest.mark.parametrize("earlier", [b"earlier file", None], ids=["over a file", "new file"])
    @pytest.mark.parametrize(
        "library, name, reason",
        [
            (CutShortLibrary(), "out.gds", CUT_SHORT),
            (library_of_size(100), "missing/out.gds", "No such file or directory"),
            (library_of_size(100), "/dev/full", "No space left on device"),
        ],
        ids=["cut short", "missing folder", "full device"],
    )
    def test_failure_names_the_target_and_leaves_every_file(self, tmp_path, earlier, library, name, reason):
        if earlier is not None:
            (tmp_path / "out.gds").write_bytes(earlier)
        before = snapshot(tmp_path)
        target = tmp_path / name
        with pytest.raises(OSError) as raised:
            write_library(library, target)
        assert str(raised.value) == f"Could not write the GDS file {str(target)!r}: {reason}"
        assert snapshot(tmp_path) == before

    def test_error_made_in_the_block_passes_unchanged(self, tmp_path):
        path = tmp_path / "out.json"
        path.write_text("earlier")
        with pytest.raises(TypeError, match="^not serialisable$"):
            with replacing(path) as temporary:
                pathlib.Path(temporary).write_text("half")
                raise TypeError("not serialisable")
        assert sorted(os.listdir(tmp_path)) == ["out.json"] and path.read_text() == "earlier"

    @pytest.mark.parametrize(
        "taken, raised",
        [
            # As when a signal's handler raises at the return from os.open: the file is made.
            (False, KeyboardInterrupt),
            # Someone else's file at the temporary name is never removed.
            (True, OSError),
        ],
        ids=["interrupted as the file is made", "name taken"],
    )
    def test_only_its_own_temporary_file_is_removed(self, tmp_path, monkeypatch, taken, raised):
        (tmp_path / "out.json").write_text("earlier")
        if taken:
            (tmp_path / f".out.json.{'0' * 16}~").write_text("not ours")
        before = snapshot(tmp_path)
        real_open = os.open

        def open_then_interrupt(*args):
            real_open(*args)
            raise KeyboardInterrupt

        with monkeypatch.context() as patched:
            patched.setattr("secrets.token_hex", lambda size: "00" * size)
            patched.setattr(os, "open", real_open if taken else open_then_interrupt)
            with pytest.raises(raised):
                with replacing(tmp_path / "out.json"):
                    pass
        assert snapshot(tmp_path) == before

    def test_an_interrupt_once_the_name_is_registered_is_no_finished_write(self, tmp_path, monkeypatch):
        # As when a signal's handler raises right after the temporary name is registered, before
        # the file is made: no observer may hear that the file was moved over its target.
        heard = []

        class Observer:
            def unfinished(self, path):
                heard.append(("unfinished", path))

            def finished(self, path, target):
                heard.append(("finished", path, target))

        class InterruptedSet(set):
            def add(self, path):
                super().add(path)
                raise KeyboardInterrupt

        (tmp_path / "out.json").write_text("earlier")
        monkeypatch.setattr(vexlay.files, "_observers", [Observer()])
        monkeypatch.setattr(vexlay.files, "_unfinished", InterruptedSet())
        with pytest.raises(KeyboardInterrupt):
            with replacing(tmp_path / "out.json"):
                pass
        assert all(event[0] == "unfinished" or event[2] is None for event in heard), heard
        assert sorted(os.listdir(tmp_path)) == ["out.json"] and not vexlay.files._unfinished

    def test_written_file_is_whole_and_readable(self, tmp_path):
        path = tmp_path / "chip.gds"
        assert write_library(library_of_size(5000), path) == str(path)
        assert is_whole_gds(path) and len(gdstk.read_gds(str(path)).cells[0].polygons) == 84
        assert sorted(os.listdir(tmp_path)) == ["chip.gds"]

    def test_mode_of_a_new_file_and_of_a_replaced_one(self, tmp_path):
        (tmp_path / "plain").touch()  # what a plain create gives under the current umask
        write_library(library_of_size(100), tmp_path / "new.gds")
        kept = tmp_path / "kept.gds"
        kept.touch()
        kept.chmod(0o640)
        write_library(library_of_size(100), kept)
        mode = {p.name: stat.S_IMODE(p.stat().st_mode) for p in tmp_path.iterdir()}
        assert mode["new.gds"] == mode["plain"] and mode["kept.gds"] == 0o640

    def test_link_stays_and_its_file_is_replaced(self, tmp_path):
        (tmp_path / "real").mkdir()
        real = tmp_path / "real" / "chip.gds"
        real.write_bytes(b"earlier")
        link = tmp_path / "link.gds"
        link.symlink_to(real)
        write_library(library_of_size(100), link)
        assert link.is_symlink() and is_whole_gds(real)
        assert sorted(os.listdir(tmp_path / "real")) == ["chip.gds"]

    def test_fifo_is_written_directly(self, tmp_path):
        fifo = tmp_path / "pipe.gds"
        os.mkfifo(fifo)
        received = []
        reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
        reader.start()
        write_library(library_of_size(200_000), fifo)
        reader.join(timeout=60)
        assert stat.S_ISFIFO(fifo.lstat().st_mode)
        (copy := tmp_path / "copy.gds").write_bytes(received[0])
        assert is_whole_gds(copy) and len(received[0]) > 65536


def test_layout_cell_write_goes_through_the_writer(generic_pdk):
    message = "Could not write the GDS file '/dev/full': No space left on device"
    with pytest.raises(OSError, match=f"^{re.escape(message)}$"):
        lm.get_component("ring").write_gds("/dev/full")


@pytest.fixture
def outputs(project):
    """The demo project, a GDS file and earlier text outputs beside it, in the current folder."""
    folder = project.parent
    library_of_size(1000).write_gds(str(folder / "chip.gds"))
    (folder / "earlier.yml").write_text("earlier output\n")
    (folder / "earlier.json").write_text('{"earlier": true}')
    return folder


@pytest.mark.parametrize(
    "args, limit, message",
    [
        (["bbox", "chip.gds", "--outpath", "new.gds"], 100, "Could not write the GDS file 'new.gds': " + CUT_SHORT),
        (["bbox", "chip.gds", "--outpath", "chip.gds"], 100, "Could not write the GDS file 'chip.gds': " + CUT_SHORT),
        (["bbox", "chip.gds", "--outpath", "/dev/full"], None, "Could not write the GDS file '/dev/full': No space left on device"),
        (["amend-netlist", "demo/ring_filter.pic.yml", "--outpath", "earlier.yml"], 100, "Could not write the file '{cwd}/earlier.yml': File too large"),
        (["amend-netlist", "demo/ring_filter.pic.yml", "--outpath", "demo/ring_filter.pic.yml"], 100, "Could not write the file '{cwd}/demo/ring_filter.pic.yml': File too large"),
        (["amend-netlist", "demo/ring_filter.pic.yml", "--schemapath", "earlier.json"], 100, "Could not write the file '{cwd}/earlier.json': File too large"),
        (["amend-netlist", "demo/ring_filter.pic.yml", "--outpath", "/dev/full"], None, "Could not write the file '/dev/full': No space left on device"),
        (["make-schema", "demo/ring_filter.pic.yml", "--outpath", "earlier.json"], 100, "Could not write the file '{cwd}/earlier.json': File too large"),
        (["make-schema", "demo/ring_filter.pic.yml", "--outpath", "/dev/full"], None, "Could not write the file '/dev/full': No space left on device"),
    ],
    ids=[
        "bbox new file", "bbox in place", "bbox device", "amend-netlist over an earlier output",
        "amend-netlist in place", "amend-netlist schema", "amend-netlist device",
        "make-schema over an earlier output", "make-schema device",
    ],
)
def test_failed_write_is_an_error_and_every_file_stays(outputs, args, limit, message):
    before = snapshot(outputs)
    result = run_velmora(*args, cwd=outputs, limit=limit)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Error: " + message.format(cwd=outputs) + "\n"
    assert snapshot(outputs) == before


@pytest.mark.parametrize("earlier", [True, False], ids=["over an earlier build", "first build"])
@pytest.mark.parametrize(
    "command, limit",
    [(["make-pics", "demo"], 1500), (["make-pdk", "out"], 2500)],
    ids=["make-pics", "make-pdk"],
)
def test_build_command_stops_at_a_failed_write_and_every_gds_stays_whole(project, command, limit, earlier):
    # The limit lets the first cell's GDS file be written, and not a larger one after it.
    folder = project.parent
    (folder / "out").mkdir()
    if earlier:
        assert run_velmora(*command, cwd=folder).returncode == 0
    before = snapshot(folder)
    result = run_velmora(*command, cwd=folder, limit=limit)
    assert result.returncode == 1
    # The cell's success is reported before its write, as the build protocol has it.
    gds = result.stdout.splitlines()[-1].rpartition("SUCCESS. -> ")[2]
    assert result.stderr == f"Error: Could not write the GDS file {gds!r}: {CUT_SHORT}\n"
    after = snapshot(folder)
    written = [path for path in after if path.suffix == ".gds"]
    assert written and all(is_whole_gds(path) and gdstk.read_gds(str(path)) for path in written)
    assert after.get(pathlib.Path(gds)) == before.get(pathlib.Path(gds))
    assert not [path for path in after if path.name.endswith("~")]


def test_watcher_handler_raises_a_failed_write(project, monkeypatch, generic_pdk):
    gds = project.parent / "build" / "gds" / "ring_filter.gds"
    gds.parent.mkdir(parents=True)
    gds.symlink_to("/dev/full")
    watcher = PicsWatcher(str(project))
    event = type("Event", (), {"src_path": str(project / "ring_filter.pic.yml")})()
    message = f"Could not write the GDS file {str(gds)!r}: No space left on device"
    with pytest.raises(OSError, match=f"^{re.escape(message)}$"):
        watcher.on_modified(event)
    assert gds.is_symlink()


@pytest.mark.parametrize(
    "command, gds, log",
    [
        (["make-pics", "proj"], "build/gds/plain.gds", "build/log/plain.log"),
        (["make-pdk", "out"], "out/gds/pdk/straight.gds", "out/log/pdk/straight.log"),
    ],
    ids=["make-pics", "make-pdk"],
)
def test_a_cells_log_ends_with_the_error_of_its_failed_write(tmp_path, command, gds, log):
    (tmp_path / "proj").mkdir()
    (tmp_path / "proj" / "plain.pic.yml").write_text(STRAIGHT_YAML)
    (tmp_path / "out").mkdir()
    (tmp_path / gds).mkdir(parents=True)  # a folder where the GDS file belongs
    result = run_velmora(*command, cwd=tmp_path)
    message = f"Could not write the GDS file {str(tmp_path / gds)!r}: Is a directory"
    assert (result.returncode, result.stderr) == (1, f"Error: {message}\n")
    assert result.stdout.endswith(f"SUCCESS. -> {tmp_path / gds}\n")
    cell = pathlib.Path(gds).stem
    lines = (tmp_path / log).read_text().splitlines()
    assert lines[-1] == f"ERROR: {message}"
    assert f"SUCCESS: Succesfully built '{cell}.gds'." in lines[:-1]
