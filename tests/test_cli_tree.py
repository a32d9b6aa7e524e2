"""The cell tree of a project: velmora.cli.tree."""

import inspect
import re
import subprocess
import sys
import types

import numpy as np
import pytest
import typer
import yaml

import lithomill
import velmora.cli.tree as cli
import velmora.shared
from lithomill.generic import STRIP
from velmora.cli.app import app

# A project with one .pic.yml cell at its top and one Python cell in a sub-folder.
CELLS_PY = """
import lithomill as lm


@lm.cell
def mzi(delta_length: float = 10.0, name=None):
    return lm.Component()
"""


def straight(length: float = 10.0, cross_section=STRIP):
    return lithomill.Component()


def bend():
    return lithomill.Component()


BY_FILE = {
    "pdk": {"bend": {}, "straight": {"defaults": {"length": 10.0}}},
    "ring.pic.yml": {"ring": {}},
    "lib/cells.py": {"mzi": {"defaults": {"delta_length": 10.0, "name": None}}},
}


def outputs(source, folder, name):
    return {
        "source": source,
        "gds": f"{folder}{name}.gds",
        "logs": f"{folder}{name}.log",
        "drc": f"{folder}{name}.lyrdb",
    }


BY_CELL = {
    "custom": {
        "mzi": {"defaults": {"delta_length": 10.0, "name": None}, **outputs("lib/cells.py", "lib/", "mzi")},
        "ring": outputs("ring.pic.yml", "", "ring"),
    },
    "pdk": {
        "bend": outputs("pdk", "pdk/", "bend"),
        "straight": {"defaults": {"length": 10.0}, **outputs("pdk", "pdk/", "straight")},
    },
}


@pytest.fixture
def worked(tmp_path, monkeypatch):
    """The worked project, a PDK of two cells that `import_pdk` hands out, and a clean search path."""
    folder = tmp_path / "worked_project"
    (folder / "lib").mkdir(parents=True)
    (folder / "ring.pic.yml").write_text("instances: {}\n")
    (folder / "lib" / "cells.py").write_text(CELLS_PY)
    pdk = lithomill.Pdk("two_cells", cells={"straight": straight, "bend": bend})
    names = []
    monkeypatch.setattr(cli, "import_pdk", lambda name: names.append(name) or pdk)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != str(tmp_path)])
    monkeypatch.chdir(tmp_path)
    previous = lithomill.get_active_pdk()
    yield types.SimpleNamespace(folder=folder, pdk=pdk, names=names)
    previous.activate()


class TestTree:
    @pytest.mark.parametrize("by, expected", [("file", BY_FILE), ("cell", BY_CELL)])
    def test_worked_example(self, worked, by, expected):
        text = cli._tree("worked_project/ring.pic.yml", " Two_Cells ", by)
        assert text == yaml.safe_dump(expected)
        assert worked.names == ["two_cells"]
        assert lithomill.get_active_pdk() is worked.pdk

    @pytest.mark.parametrize("none_str, shown", [("n/a", "n/a"), ("", ""), (0, "0"), (None, None)])
    def test_none_str_replaces_null_values(self, worked, none_str, shown):
        text = cli._tree("worked_project", key="custom.mzi.defaults.name", none_str=none_str)
        assert yaml.safe_load(text) == shown

    @pytest.mark.parametrize(
        "by, key, expected",
        [
            ("cell", "custom.mzi.gds", "lib/mzi.gds"),
            ("file", "pdk", BY_FILE["pdk"]),
            ("cell", "pdk.bend", BY_CELL["pdk"]["bend"]),
        ],
    )
    def test_key_selects_a_sub_tree(self, worked, by, key, expected):
        assert cli._tree("worked_project", by=by, key=key) == yaml.safe_dump(expected)

    @pytest.mark.parametrize(
        "by, key, error",
        [
            ("file", "lib/cells.py", KeyError("lib/cells")),
            ("cell", "custom.nope", KeyError("nope")),
            # the interpreter's own message, whose ending differs between versions
            ("cell", "custom.mzi.gds.x", TypeError("string indices must be integers")),
        ],
    )
    def test_unreachable_keys(self, worked, by, key, error):
        with pytest.raises(type(error)) as raised:
            cli._tree("worked_project", by=by, key=key)
        assert str(raised.value).startswith(str(error))

    @pytest.mark.parametrize(
        "names, expected",
        [
            (["straight", "bend", "straight"], ["straight", "bend"]),
            (["bend"], ["bend"]),
            ([], ["straight", "bend"]),
            (None, ["straight", "bend"]),
            (iter(()), []),
        ],
    )
    def test_pdk_cell_names_select_and_order(self, worked, names, expected):
        text = cli._tree("worked_project", "p", "file", "", None, names)
        assert sorted(yaml.safe_load(text)["pdk"]) == sorted(expected)
        assert list(worked.pdk.cells) == ["straight", "bend"]

    def test_pdk_cell_names_keep_their_order(self, worked, monkeypatch):
        seen = []
        monkeypatch.setattr(cli, "select_key", lambda tree, key: seen.append(tree) or {})
        cli._tree("worked_project", "p", "file", "", None, ["straight", "bend"])
        cli._tree("worked_project", "p", "file", "", None, ["bend", "straight"])
        assert [list(tree["pdk"]) for tree in seen] == [["straight", "bend"], ["bend", "straight"]]
        assert list(seen[0]) == ["pdk", "ring.pic.yml", "lib/cells.py"]

    def test_unknown_pdk_cell_name(self, worked):
        with pytest.raises(KeyError, match="^'nope'$"):
            cli._tree("worked_project", pdk_cell_names=("bend", "nope"))

    def test_other_grouping_fails_after_collecting(self, worked):
        with pytest.raises(RuntimeError) as raised:
            cli._tree("worked_project", by="Cell")
        assert str(raised.value) == "by should either be 'cell' or 'file'. Got: 'Cell'."
        assert lithomill.get_active_pdk() is worked.pdk
        assert "worked_project.lib.cells" in sys.modules

    @pytest.mark.parametrize("already_at_end", [False, True])
    def test_parent_folder_joins_the_search_path_once(self, worked, already_at_end):
        parent = str(worked.folder.parent)
        if already_at_end:
            sys.path.append(parent)
        cli._tree("worked_project")
        cli._tree(str(worked.folder))
        assert sys.path.count(parent) == 1
        assert sys.path.index(parent) == (len(sys.path) - 1 if already_at_end else 0)

    def test_outside_calls_in_order(self, worked, monkeypatch):
        calls = []

        def record(name, result):
            return lambda *args: calls.append((name, *args)) or result

        pdk = types.SimpleNamespace(activate=record("activate", None), cells={"bend": bend})
        module = types.SimpleNamespace(__file__="/p/lib/cells.py")
        monkeypatch.setattr(cli, "validate_args", record("validate_args", ("/p", "pdk")))
        monkeypatch.setattr(cli, "import_pdk", record("import_pdk", pdk))
        monkeypatch.setattr(cli, "import_python_modules", record("import_python_modules", [module]))
        monkeypatch.setattr(cli, "get_yaml_paths", record("get_yaml_paths", ["/p/ring.pic.yml"]))
        monkeypatch.setattr(cli, "get_yaml_cell_name", record("get_yaml_cell_name", "ring"))
        monkeypatch.setattr(cli, "lm", types.SimpleNamespace(get_cells=record("get_cells", {})))
        assert yaml.safe_load(cli._tree("x", "X", "file")) == {
            "pdk": {"bend": {}}, "ring.pic.yml": {"ring": {}}, "lib/cells.py": {},
        }
        assert calls == [
            ("validate_args", "x", "X"),
            ("import_pdk", "pdk"),
            ("activate",),
            ("import_python_modules", "/p"),
            ("get_yaml_paths", "/p"),
            ("get_cells", module),
            ("get_yaml_cell_name", "/p/ring.pic.yml"),
        ]

    def test_empty_project_and_pdk(self, worked, tmp_path):
        (tmp_path / "empty").mkdir()
        worked.pdk.cells.clear()
        assert yaml.safe_load(cli._tree("empty", by="file")) == {"pdk": {}}
        assert yaml.safe_load(cli._tree("empty")) == {"custom": {}, "pdk": {}}

    def test_same_cell_name_in_the_pdk_and_in_two_files(self, worked):
        (worked.folder / "bend.pic.yml").write_text("")
        (worked.folder / "lib" / "more.py").write_text(CELLS_PY)
        by_file = yaml.safe_load(cli._tree("worked_project", by="file"))
        assert set(by_file["lib/more.py"]) == set(by_file["lib/cells.py"]) == {"mzi"}
        assert set(by_file["pdk"]) >= {"bend"} and by_file["bend.pic.yml"] == {"bend": {}}
        by_cell = yaml.safe_load(cli._tree("worked_project"))
        assert by_cell["custom"]["mzi"]["source"] == "lib/more.py"
        assert by_cell["custom"]["bend"]["gds"] == "bend.gds"
        assert by_cell["pdk"]["bend"]["gds"] == "pdk/bend.gds"

    @pytest.mark.parametrize(
        "validated, error, message",
        [
            (lambda path, pdk: (path, 1), TypeError, "Expected unicode, got int"),
            (lambda path, pdk: (b"x", pdk), TypeError, "Expected unicode, got bytes"),
            (lambda path, pdk: (path, pdk, 3), ValueError, "too many values to unpack (expected 2)"),
        ],
    )
    def test_validated_arguments_are_two_texts(self, worked, monkeypatch, validated, error, message):
        monkeypatch.setattr(cli, "validate_args", validated)
        with pytest.raises(error) as raised:
            cli._tree("worked_project")
        assert str(raised.value) == message
        assert worked.names == []

    @pytest.mark.parametrize(
        "cells, message",
        [(None, "argument after ** must be a mapping, not NoneType"), (3, "'int' object is not iterable")],
    )
    def test_pdk_registry_that_is_no_mapping(self, worked, cells, message):
        worked.pdk.cells = cells
        with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
            cli._tree("worked_project")

    def test_registry_given_as_pairs_is_converted(self, worked):
        worked.pdk.cells = [("bend", bend)]
        assert yaml.safe_load(cli._tree("worked_project", key="pdk")) == {"bend": BY_CELL["pdk"]["bend"]}

    def test_result_must_be_text(self, worked, monkeypatch):
        monkeypatch.setattr(cli, "yaml", type("Dumper", (), {"safe_dump": staticmethod(lambda value: 1)}))
        with pytest.raises(TypeError, match="^Expected unicode, got int$"):
            cli._tree("worked_project")


class TestTreeCommand:
    def test_prints_the_tree_after_normalising_by(self, worked, capsys):
        assert cli.tree("worked_project", by=" FILE ") is None
        assert capsys.readouterr().out == yaml.safe_dump(BY_FILE) + "\n"

    def test_hands_five_values_to_tree(self, monkeypatch, capsys):
        handed = []
        monkeypatch.setattr(cli, "_tree", lambda *args: handed.append(args) or "text")
        cli.tree("p", "pdk", "Cell", "k", "n")
        assert handed == [("p", "pdk", "cell", "k", "n")]
        assert capsys.readouterr().out == "text\n"

    def test_other_grouping_fails_before_validation(self, monkeypatch):
        monkeypatch.setattr(cli, "validate_args", lambda *args: pytest.fail("validated"))
        with pytest.raises(ValueError) as raised:
            cli.tree("p", by=" Tree ")
        assert str(raised.value) == "by should be 'cell' or 'file'. Got: tree."

    @pytest.mark.parametrize("result", [None, b"text", 0])
    def test_no_text_ends_with_status_2(self, monkeypatch, capsys, result):
        monkeypatch.setattr(cli, "_tree", lambda *args: result)
        with pytest.raises(typer.Exit) as stopped:
            cli.tree("p")
        assert stopped.value.exit_code == 2 and capsys.readouterr().out == ""

    @pytest.mark.parametrize("argument", ["path", "pdk", "by", "key"])
    def test_text_arguments(self, monkeypatch, argument):
        monkeypatch.setattr(cli, "cli_environment", lambda: pytest.fail("entered"))
        arguments = {"path": "p", argument: None}
        with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
            cli.tree(**arguments)

    def test_signatures_and_not_registered(self):
        assert cli.tree.__annotations__ == {
            "path": "str", "pdk": "str", "by": "str", "key": "str", "none_str": "str | None",
        }
        assert cli.tree.__defaults__ == (velmora.shared.QUENDO_PDK, "cell", "", None)
        assert cli._tree.__annotations__ == {
            "path": "str", "pdk": "str", "by": "Literal['cell', 'file']", "key": "str",
            "none_str": "str | None", "pdk_cell_names": "Iterable", "return": "str",
        }
        assert cli._tree.__defaults__ == (velmora.shared.QUENDO_PDK, "cell", "", None, ())
        assert list(inspect.signature(cli._remove_empty_defaults).parameters) == ["obj", "none_str"]
        assert cli.tree not in [i.callback for i in app.registered_commands]

    def test_demo_project_on_the_generic_pdk(self, project, capsys):
        cli.tree("demo", "generic")
        tree = yaml.safe_load(capsys.readouterr().out)
        assert set(tree["custom"]) == {
            "butt_joint", "heated_arm", "ring_filter", "splitter_chain", "delay_arm", "grating_stub",
        }
        assert tree["custom"]["delay_arm"] == {
            "defaults": {"delta_length": 10.0, "radius": 5.0, "width": 0.5},
            **outputs("cells.py", "", "delay_arm"),
        }
        assert tree["pdk"]["straight"] == {
            "defaults": {"length": 10.0, "width": 0.5, "cross_section": "strip"},
            **outputs("pdk", "pdk/", "straight"),
        }


class Unprintable:
    pass


UNPRINTABLE = Unprintable()  # a default that the YAML safe dumper refuses
ARRAY = np.array([1, 2])  # a default whose comparison has no truth value


class Items(dict):
    def items(self):
        return [("kept", None)]


def with_defaults(a, b=1, *args, c=None, d=UNPRINTABLE, defaults=(), **kw):
    pass


@pytest.mark.parametrize(
    "func, expected",
    [
        (with_defaults, {"b": 1, "c": None, "defaults": ()}),
        (lambda: None, {}),
        (straight, {"length": 10.0}),
    ],
)
def test_get_args(func, expected):
    args = cli.get_args(func)
    assert args == expected and list(args) == list(expected)


def test_get_args_probe_skips_only_ordinary_errors(monkeypatch):
    raised = []

    def safe_dump(value):
        raise raised[-1]

    monkeypatch.setattr(cli, "yaml", types.SimpleNamespace(safe_dump=safe_dump))
    raised.append(ValueError("cannot represent"))
    assert cli.get_args(straight) == {}
    raised.append(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        cli.get_args(straight)


def test_get_args_default_without_truth_fails():
    with pytest.raises(ValueError, match="truth value of an array"):
        cli.get_args(lambda x=ARRAY: x)


KEPT = (1, 2)


@pytest.mark.parametrize(
    "obj, none_str, expected",
    [
        ({"a": {"defaults": {}, "x": 1}}, None, {"a": {"x": 1}}),
        ({"defaults": {"defaults": None, "n": None}}, "-", {"defaults": {"n": "-"}}),
        ({"defaults": {"only": {"defaults": 0}}}, None, {"defaults": {"only": {}}}),
        ([None, {"defaults": ""}, [None]], 0, ["0", {}, ["0"]]),
        (Items(kept=1, other=2), "x", {"kept": "x"}),
        ("defaults", "x", "defaults"),
        (None, None, None),
    ],
)
def test_remove_empty_defaults(obj, none_str, expected):
    result = cli._remove_empty_defaults(obj, none_str=none_str)
    assert result == expected and type(result) is type(expected)


def test_remove_empty_defaults_keeps_other_values_as_they_are():
    value = {"t": KEPT}
    assert cli._remove_empty_defaults(value)["t"] is KEPT
    assert cli._remove_empty_defaults(KEPT) is KEPT


@pytest.mark.parametrize(
    "make_deep", ["deep = []; deep.append(deep)", "deep = {}; deep['k'] = deep"]
)
def test_remove_empty_defaults_on_endless_input_raises_recursion_error(make_deep):
    # In a fresh interpreter, where the error at the recursion limit is the first of the process.
    code = (
        f"import velmora.cli.tree as cli\n{make_deep}\n"
        "try:\n    cli._remove_empty_defaults(deep, none_str='-')\n"
        "except RecursionError:\n    print('RecursionError')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, "RecursionError\n"), result.stderr


@pytest.mark.parametrize(
    "key, expected",
    [("", {"a": {"b": [1]}}), ("a", {"b": [1]}), ("a.b", [1])],
)
def test_select_key(key, expected):
    assert cli.select_key({"a": {"b": [1]}}, key) == expected


def test_select_key_on_a_list():
    with pytest.raises(TypeError, match="list indices must be integers or slices, not str"):
        cli.select_key({"a": [1]}, "a.0")
