"""velmora.shared: settings, PDK import, project files and modules, cell registration, output."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import lithomill as lm
from velmora import shared

from build_fakes import MARKING_MODULE


@pytest.fixture(autouse=True)
def restore_import_state(monkeypatch):
    """Projects put their parent folder on sys.path and their modules in sys.modules: undo both."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        if any(name == p or name.startswith(p + ".") for p in ("proj", "json.v2")):
            del sys.modules[name]


class Logger:
    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        return lambda text: self.lines.append((level, text))


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


STRAIGHT_CELL = "instances:\n  s: straight\nports:\n  o1: s,o1\n  o2: s,o2\n"
CELL_MODULE = """
import lithomill as lm
from lithomill.generic import straight

@lm.cell
def {name}():
    return straight()
"""


@pytest.fixture
def project(tmp_path):
    """Project "proj": .pic.yml cells at two levels, two Python modules (one imports the other)."""
    root = tmp_path / "proj"
    for name in ["a", "dup", "sub/b10", "sub/b2", ".hidden/x"]:
        write(root / f"{name}.pic.yml", STRAIGHT_CELL)
    write(
        root / "cells.py",
        """
        import lithomill as lm
        from lithomill.generic import straight

        WIDTH = 0.7

        @lm.cell
        def c1(length: float = 3.0):
            return straight(length=length, width=WIDTH)

        @lm.cell
        def dup():
            return straight(length=1.0)
        """,
    )
    write(
        root / "sub" / "more.py",
        """
        import lithomill as lm
        from proj.cells import WIDTH, c1

        @lm.cell
        def c2():
            return straight_of(WIDTH)

        def straight_of(width):
            from lithomill.generic import straight
            return straight(width=width)
        """,
    )
    return root


class TestSettings:
    def test_read_from_the_environment_at_import(self):
        code = (
            "import velmora.shared as s; "
            "print([s.QUENDO_PDK, s.QUENDO_DOMAIN, s.QUENDO_SUBDOMAIN, s.QUENDO_NICKNAME])"
        )
        base = {k: v for k, v in os.environ.items() if not k.startswith("QUENDO_")}
        base["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        runs = [
            ({}, "['generic', '', '', '']"),
            (
                {
                    "QUENDO_PDK": "mypdk",
                    "QUENDO_DOMAIN": "d",
                    "QUENDO_SUBDOMAIN": "s",
                    "QUENDO_NICKNAME": "n",
                },
                "['mypdk', 'd', 's', 'n']",
            ),
        ]
        for extra, expected in runs:
            out = subprocess.run(
                [sys.executable, "-c", code],
                env={**base, **extra},
                capture_output=True,
                text=True,
                check=True,
            )
            assert out.stdout.strip() == expected


class TestImportPdk:
    def test_generic_comes_with_a_registry_of_its_own(self):
        first, second = shared.import_pdk("generic"), shared.import_pdk("generic")
        assert first.name == "generic" and {"straight", "ring"} <= set(first.cells)
        first.register_cells(extra=first.cells["straight"])
        assert "extra" not in second.cells and "extra" not in lm.get_active_pdk().cells

    @pytest.mark.parametrize(
        "source, error, message",
        [
            (None, ValueError, "Unknown PDK 'velmora_test_pdk'"),
            (
                "import velmora_missing_dependency\n",
                ModuleNotFoundError,
                "velmora_missing_dependency",
            ),
            ("X = 1\n", ValueError, "Module 'velmora_test_pdk' offers no PDK"),
        ],
    )
    def test_failures_name_what_is_missing(self, tmp_path, monkeypatch, source, error, message):
        if source is not None:
            write(tmp_path / "velmora_test_pdk.py", source)
        monkeypatch.syspath_prepend(str(tmp_path))
        monkeypatch.delitem(sys.modules, "velmora_test_pdk", raising=False)
        with pytest.raises(error, match=re.escape(message)):
            shared.import_pdk("velmora_test_pdk")

    @pytest.mark.parametrize("attribute", ["PDK = _pdk", "def get_pdk():\n    return _pdk"])
    def test_a_module_offers_its_pdk(self, tmp_path, monkeypatch, attribute):
        write(
            tmp_path / "velmora_test_pdk.py",
            f"import lithomill as lm\n_pdk = lm.Pdk('mine')\n{attribute}\n",
        )
        monkeypatch.syspath_prepend(str(tmp_path))
        monkeypatch.delitem(sys.modules, "velmora_test_pdk", raising=False)
        assert shared.import_pdk("velmora_test_pdk").name == "mine"
        monkeypatch.delitem(sys.modules, "velmora_test_pdk")


class TestProjectFiles:
    def test_yaml_paths_in_natural_order(self, project):
        rel = [os.path.relpath(p, project) for p in shared.get_yaml_paths(str(project))]
        assert rel == ["a.pic.yml", "dup.pic.yml", "sub/b2.pic.yml", "sub/b10.pic.yml"]
        chosen = shared.get_yaml_paths(
            str(project), paths=["sub/b10.pic.yml", str(project / "cells.py")]
        )
        assert chosen == [str(project / "sub" / "b10.pic.yml")]

    @pytest.mark.parametrize(
        "path, name",
        [("/w/p/ring.pic.yml", "ring"), ("mzi.v2.pic.yml", "mzi.v2"), (".pic.yml", "")],
    )
    def test_yaml_cell_name(self, path, name):
        assert shared.get_yaml_cell_name(path) == name

    def test_yaml_cell_name_of_another_file(self):
        with pytest.raises(ValueError, match="Not a .pic.yml file"):
            shared.get_yaml_cell_name("ring.yml")

    def test_yaml_cells_build_their_file(self, project, generic_pdk):
        cells = shared.get_yaml_cells(str(project), paths=[str(project / "a.pic.yml")])
        assert list(cells) == ["a"] and cells["a"].__name__ == "a"
        assert cells["a"]().ports.keys() == ["o1", "o2"]


class TestPythonModules:
    def test_modules_are_named_by_the_project_package(self, project):
        modules = shared.import_python_modules(str(project))
        assert [m.__name__ for m in modules] == ["proj.cells", "proj.sub.more"]
        assert [m.__file__ for m in modules] == [
            str(project / "cells.py"),
            str(project / "sub" / "more.py"),
        ]
        assert str(project.parent) in sys.path
        assert modules[1].c2().ports["o1"].width == 0.7

    def test_every_import_runs_the_current_source(self, project, monkeypatch):
        # An edit of the same size and time stamp: a bytecode cache would serve the old code.
        monkeypatch.setattr(sys, "dont_write_bytecode", False)
        shared.import_python_modules(str(project))
        path = project / "cells.py"
        stamp = path.stat()
        path.write_text(path.read_text().replace("WIDTH = 0.7", "WIDTH = 0.9"))
        os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
        (cells, _) = shared.import_python_modules(str(project))
        assert cells.WIDTH == 0.9

    def test_two_projects_of_one_name(self, tmp_path):
        for parent, value in [("one", 1), ("two", 2)]:
            write(tmp_path / parent / "proj" / "m.py", f"VALUE = {value}\n")
            (module,) = shared.import_python_modules(str(tmp_path / parent / "proj"))
            assert (module.__name__, module.VALUE) == ("proj.m", value)

    def test_folder_named_like_a_loaded_module(self, tmp_path):
        write(tmp_path / "json" / "m.py", "X = 1\n")
        with pytest.raises(ValueError, match="already loaded from elsewhere"):
            shared.import_python_modules(str(tmp_path / "json"))
        assert hasattr(sys.modules["json"], "dumps")

    @pytest.mark.parametrize("folder", ["proj.v2", "json.v2"])
    def test_a_dot_in_a_folder_name_separates_no_packages(self, tmp_path, folder):
        root = tmp_path / folder
        write(root / "sub.x" / "helper.py", "VALUE = 3\n")
        write(root / "sub.x" / "m.py", "from . import helper\nVALUE = helper.VALUE\n")
        first_part = sys.modules.get(folder.split(".")[0])  # "json" is the standard library's
        modules = shared.import_python_modules(str(root))
        assert [m.__name__ for m in modules] == [f"{folder}.sub.x.helper", f"{folder}.sub.x.m"]
        assert modules[1].VALUE == 3
        assert sys.modules.get(folder.split(".")[0]) is first_part

    def test_package_init_files_are_modules_with_cells(self, tmp_path):
        root = tmp_path / "proj"
        write(root / "pkg" / "a.py", "from . import MARK\n")  # needs the package's code run first
        write(
            root / "pkg" / "__init__.py",
            """
            import lithomill as lm
            from lithomill.generic import straight

            MARK = "ran"

            @lm.cell
            def packaged():
                return straight()
            """,
        )
        modules = shared.import_python_modules(str(root))
        assert [(m.__name__, m.__file__) for m in modules] == [
            ("proj.pkg", str(root / "pkg" / "__init__.py")),
            ("proj.pkg.a", str(root / "pkg" / "a.py")),
        ]
        assert sys.modules["proj.pkg"] is modules[0] and modules[0].a is modules[1]
        assert list(shared.get_python_cells(str(root))) == ["packaged"]

    def test_python_cells_of_chosen_files(self, project):
        cells = shared.get_python_cells(str(project), [str(project / "sub" / "more.py")])
        assert list(cells) == ["c2"] and cells["c2"].__module__ == "proj.sub.more"
        assert list(shared.get_python_cells(str(project))) == ["c1", "dup", "c2"]


class TestSkippedFolders:
    """Nothing below a hidden folder or __pycache__ of the project is ever collected."""

    SKIPPED = [".old/taper", "__pycache__/taper", ".venv/lib/site/taper", "sub/.backup/taper"]

    @pytest.fixture
    def hidden_copies(self, project):
        for stem in self.SKIPPED:
            write(project / f"{stem}.py", MARKING_MODULE)
            write(project / f"{stem}.pic.yml", STRAIGHT_CELL)
        return project

    @pytest.mark.parametrize("stem", SKIPPED)
    @pytest.mark.parametrize("relative", [False, True])
    def test_listed_paths_are_left_out_unimported(self, hidden_copies, stem, relative):
        root = hidden_copies
        paths = [stem + ".py", stem + ".pic.yml"]
        if not relative:
            paths = [str(root / p) for p in paths]
        assert shared.get_python_cells(str(root), paths, logger=Logger()) == {}
        assert shared.get_yaml_paths(str(root), paths=paths) == []
        assert shared.get_yaml_cells(str(root), paths=paths) == {}
        assert not list(root.rglob("*.imported"))

    def test_folder_scans_leave_them_out(self, hidden_copies, generic_pdk):
        shared.register_cells(str(hidden_copies))
        assert list(shared.get_python_cells(str(hidden_copies))) == ["c1", "dup", "c2"]
        assert "taper" not in shared.get_yaml_cells(str(hidden_copies))
        assert not list(hidden_copies.rglob("*.imported"))

    @pytest.mark.parametrize(
        "rel, skipped",
        [
            ("cells.py", False),
            (".cells.py", False),  # a hidden file, not below a hidden folder
            ("a/.b/c.py", True),
            ("__pycache__/c.py", True),
            ("../.elsewhere/c.py", True),
            ("../proj2/c.py", False),
        ],
    )
    def test_only_folders_below_the_project_count(self, tmp_path, rel, skipped):
        # The project folder itself may lie in a hidden folder: only the part below it counts.
        folder = tmp_path / ".work" / "proj"
        assert shared.in_skipped_folder(str(folder), str(folder / rel)) is skipped


class TestSameEveryTime:
    """A module file beside a folder of the same name: every collection gives the same cells."""

    @pytest.mark.parametrize("package_init", [None, "MARK = 1\n"])
    def test_module_beside_a_folder_of_its_name(self, tmp_path, package_init):
        root = tmp_path / "proj"
        write(root / "sub.py", CELL_MODULE.format(name="beside"))
        write(root / "sub" / "x.py", CELL_MODULE.format(name="inner"))
        # Another module imports from "proj.sub" what the file sub.py defines.
        write(root / "top.py", CELL_MODULE.format(name="uses") + "from proj.sub import beside\n")
        if package_init is not None:
            write(root / "sub" / "__init__.py", package_init)

        def collected(*paths):
            cells = shared.get_python_cells(str(root), paths or None)
            return {name: cell.__module__ for name, cell in cells.items()}

        first = collected()
        assert first == {"inner": "proj.sub.x", "beside": "proj.sub", "uses": "proj.top"}
        for _ in range(2):
            assert collected("sub/x.py") == {"inner": "proj.sub.x"}
            assert collected("top.py") == {"uses": "proj.top"}
            assert collected("sub.py") == {"beside": "proj.sub"}
            assert collected() == first

    def test_module_with_dots_beside_a_folder_of_its_name(self, tmp_path):
        root = tmp_path / "proj"
        write(root / "sub.v2.py", CELL_MODULE.format(name="beside"))
        write(root / "sub.v2" / "x.py", CELL_MODULE.format(name="inner"))
        for paths in (None, ["sub.v2/x.py"], None):
            shared.get_python_cells(str(root), paths)
            # The project package names the file's module, as a scan of the whole folder leaves it.
            module = sys.modules["proj.sub.v2"]
            assert module.__file__ == str(root / "sub.v2.py")
            assert getattr(sys.modules["proj"], "sub.v2") is module


class TestRegisterCells:
    def test_registers_every_cell_python_first(self, project, generic_pdk):
        shared.register_cells(str(project))
        for name in ["a", "dup", "b2", "b10", "c1", "c2"]:
            assert name in generic_pdk.cells
        assert "x" not in generic_pdk.cells  # hidden folders are no part of the project
        # The Python cell "dup" wins over dup.pic.yml.
        assert lm.get_component("dup").ports["o2"].center == (1.0, 0.0)
        assert lm.get_component("b10").ports["o2"].center == (10.0, 0.0)

    def test_fills_the_callers_tables_and_logs_broken_modules(self, project, generic_pdk):
        write(project / "broken.py", "raise RuntimeError('boom')\n")
        yaml_cells, python_cells, logger = {}, {}, Logger()
        shared.register_cells(str(project), yaml_cells, python_cells, logger=logger)
        assert list(yaml_cells) == ["a", "dup", "b2", "b10"]
        assert list(python_cells) == ["c1", "dup", "c2"]
        assert python_cells["c1"] is generic_pdk.cells["c1"] and yaml_cells["a"] is generic_pdk.cells["a"]
        ((level, text),) = logger.lines
        assert level == "error" and "broken.py" in text and "boom" in text
        with pytest.raises(RuntimeError, match="boom"):
            shared.register_cells(str(project))


class TestOutput:
    @pytest.mark.parametrize("text", ["a: 1", "a: 1\n"])
    def test_print_to_file_ends_with_one_line_break(self, tmp_path, capsys, text):
        shared.print_to_file("stdout", text)
        shared.print_to_file("stderr", text)
        shared.print_to_file(str(tmp_path / "out.yml"), text)
        shared.print_to_file(str(tmp_path / "out.yml"), text)
        captured = capsys.readouterr()
        assert captured.out == captured.err == (tmp_path / "out.yml").read_text() == "a: 1\n"

    def test_cli_environment_passes_exceptions_on(self):
        with pytest.raises(KeyError, match="inside"), shared.cli_environment() as value:
            assert value is None
            raise KeyError("inside")
