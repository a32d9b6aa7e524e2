"""The function objects of the compiled modules behave like Python functions."""

import ctypes
import functools
import importlib
import inspect
import pathlib
import re
import subprocess
import sys
import types
import typing

import pytest
import typer
import typer.main

import velmora
from velmora import pdk

from conftest import run_isolated

P = inspect.Parameter


def compiled_modules():
    """Dotted names of every extension module installed in the package."""
    root = pathlib.Path(velmora.__path__[0])
    names = []
    for path in sorted(root.rglob("*.so")):
        parts = path.relative_to(root).with_suffix("").with_suffix("").parts
        names.append(".".join(("velmora", *parts)))
    return names


def is_runtime_function(value):
    return type(value).__name__ == "function" and not isinstance(value, types.FunctionType)


def runtime_functions(module):
    for name, value in vars(module).items():
        if is_runtime_function(getattr(value, "__wrapped__", value)):
            yield name, value


def test_the_compiled_modules_are_installed():
    assert "velmora.pdk" in compiled_modules()


@pytest.mark.parametrize("dotted", compiled_modules())
def test_every_function_has_a_signature_and_its_module(dotted):
    module = importlib.import_module(dotted)
    functions = dict(runtime_functions(module))
    assert functions
    for name, function in functions.items():
        inspect.signature(function)
        if function.__module__ == dotted:
            assert function.__name__ == name
        else:
            # imported from another module, possibly under another name
            home = importlib.import_module(function.__module__)
            assert getattr(home, function.__name__) is function


@pytest.mark.parametrize("dotted", compiled_modules())
def test_every_init_function_uses_multi_phase_initialisation(dotted):
    module = importlib.import_module(dotted)
    init = getattr(ctypes.PyDLL(module.__file__), "PyInit_" + dotted.rsplit(".", 1)[1])
    # A multi-phase init function returns its (static) module definition, not a module. Read it
    # through a borrowed pointer so that ctypes never releases the static object.
    init.restype = ctypes.c_void_p
    definition = ctypes.cast(init(), ctypes.py_object).value
    assert type(definition).__name__ == "moduledef"


@pytest.mark.parametrize(
    "function, parameters, returns",
    [
        (pdk.get_all_pics, [], "list[str]"),
        (pdk.is_pdk_pic, [("name", P.POSITIONAL_OR_KEYWORD, P.empty, "str")], "bool"),
        (
            pdk.is_custom_pic,
            [
                ("name", P.POSITIONAL_OR_KEYWORD, P.empty, "str"),
                ("needs_to_exist", P.POSITIONAL_OR_KEYWORD, False, "bool"),
            ],
            "bool",
        ),
        (
            pdk.get_default_params,
            [("component", P.POSITIONAL_OR_KEYWORD, P.empty, "str")],
            "dict[str, Any]",
        ),
    ],
)
def test_signature_reads_names_kinds_defaults_and_annotations(function, parameters, returns):
    signature = inspect.signature(function)
    seen = [(p.name, p.kind, p.default, p.annotation) for p in signature.parameters.values()]
    assert seen == parameters
    assert signature.return_annotation == returns


def test_function_attributes():
    function = pdk.is_custom_pic.__wrapped__
    assert function.__name__ == function.__qualname__ == "is_custom_pic"
    assert function.__module__ == "velmora.pdk"
    assert function.__doc__ is None
    assert function.__defaults__ == (False,)
    assert function.__kwdefaults__ is None
    assert function.__annotations__ == {"name": "str", "needs_to_exist": "bool", "return": "bool"}
    assert function.__globals__ is vars(pdk)
    assert repr(function).startswith("<function is_custom_pic at 0x")
    function.note = "kept"
    assert function.__dict__["note"] == "kept"
    del function.note


def test_name_takes_text_only(monkeypatch):
    function = pdk.get_all_pics
    monkeypatch.setattr(function, "__name__", "renamed")
    assert function.__name__ == "renamed"
    for value in (3, None, b"name"):
        with pytest.raises(TypeError, match="^__name__ must be set to a string object$"):
            function.__name__ = value
    with pytest.raises(TypeError, match="^__name__ must be set to a string object$"):
        del function.__name__


def test_lru_cache_wrapper_looks_like_the_function():
    wrapper = pdk.is_pdk_pic
    assert isinstance(wrapper, functools._lru_cache_wrapper)
    assert wrapper.__wrapped__.__name__ == wrapper.__name__ == "is_pdk_pic"
    assert wrapper.__module__ == "velmora.pdk"
    assert wrapper.cache_info().maxsize == 128
    assert typing.get_type_hints(wrapper) == {"name": str, "return": bool}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: pdk.get_default_params(), "get_default_params() takes exactly 1 positional argument (0 given)"),
        (lambda: pdk.get_default_params("a", "b"), "get_default_params() takes exactly 1 positional argument (2 given)"),
        (lambda: pdk.get_all_pics(1), "get_all_pics() takes exactly 0 positional arguments (1 given)"),
        (lambda: pdk.is_custom_pic.__wrapped__(), "is_custom_pic() takes at least 1 positional argument (0 given)"),
        (lambda: pdk.is_custom_pic.__wrapped__("a", 1, 2), "is_custom_pic() takes at most 2 positional arguments (3 given)"),
        (lambda: pdk.is_custom_pic.__wrapped__(needs_to_exist=1), "is_custom_pic() takes at least 1 positional argument (0 given)"),
        (lambda: pdk.get_default_params(cell="a"), "get_default_params() got an unexpected keyword argument 'cell'"),
        (lambda: pdk.get_default_params("a", component="a"), "get_default_params() got multiple values for argument 'component'"),
        (lambda: pdk.get_default_params(component="a", x=1), "get_default_params() got an unexpected keyword argument 'x'"),
        (lambda: pdk.get_default_params(None), "Argument 'component' has incorrect type (expected str, got NoneType)"),
        (lambda: pdk.get_default_params(type("Text", (str,), {})("a")), "Argument 'component' has incorrect type (expected str, got Text)"),
        (lambda: pdk.is_custom_pic.__wrapped__(b"a"), "Argument 'name' has incorrect type (expected str, got bytes)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call()


@pytest.mark.parametrize("keyword", ["need_to_exist", "nmae", "cell"])
def test_an_unexpected_keyword_is_reported_as_the_interpreter_reports_it(keyword):
    # 3.13 adds the parameter it takes for a misspelling ("Did you mean ...?").
    def is_custom_pic(name, needs_to_exist=False):
        pass

    is_custom_pic.__qualname__ = "is_custom_pic"
    with pytest.raises(TypeError) as python:
        is_custom_pic("a", **{keyword: True})
    with pytest.raises(TypeError, match=f"^{re.escape(str(python.value))}$"):
        pdk.is_custom_pic.__wrapped__("a", **{keyword: True})


def test_truth_parameters_take_any_values_truth(fake_lm):
    class Falsy:
        def __bool__(self):
            return False

    assert pdk.is_custom_pic("missing", Falsy()) is True
    assert pdk.is_custom_pic.__wrapped__("missing", [0]) is False

    class Broken:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError, match="no truth"):
        pdk.is_custom_pic.__wrapped__("missing", Broken())


def test_type_check_runs_before_the_body(fake_lm):
    fake_lm.pdk.cells = {"a": lambda: None}
    with pytest.raises(TypeError):
        pdk.get_default_params(1)
    assert fake_lm.built == []


@pytest.fixture
def pdk_namespace_kept():
    """Puts velmora.pdk's namespace back as it was, in its order, after the test."""
    namespace = vars(pdk)
    saved = dict(namespace)
    yield
    namespace.clear()
    namespace.update(saved)


def test_replaced_module_global_is_used_from_the_next_call(fake_lm, pdk_namespace_kept):
    fake_lm.pdk.cells = {"b": None, "a": None}
    assert pdk.get_all_pics() == ["a", "b"]
    pdk.natsorted = lambda names: sorted(names, reverse=True)
    assert pdk.get_all_pics() == ["b", "a"]
    del pdk.natsorted
    with pytest.raises(NameError, match="^name 'natsorted' is not defined$"):
        pdk.get_all_pics()


def test_runaway_recursion_raises_recursion_error(fake_lm, monkeypatch):
    monkeypatch.setattr(pdk, "get_custom_pics", pdk.get_all_pics)
    with pytest.raises(RecursionError):
        pdk.get_all_pics()


REPLACE_DEFAULTS = """
import inspect
import velmora.netlist as netlist

def replace_defaults():
    netlist._rdp.__defaults__ = None
    netlist._rdp.__kwdefaults__ = None
"""


@pytest.mark.parametrize(
    "code, printed",
    [
        # Matching the keyword runs its __eq__ before the defaults are read.
        (
            "class Key(str):\n"
            "    __hash__ = str.__hash__\n"
            "    def __eq__(self, other):\n"
            "        replace_defaults()\n"
            "        return str.__eq__(self, other)\n"
            "print(netlist._rdp(**{Key('poly'): [[0, 0]]}).tolist())\n",
            "[[0, 0]]\n",
        ),
        # inspect reads each annotation through the mapping while it walks the parameters.
        (
            "class Annotations(dict):\n"
            "    def __getitem__(self, key):\n"
            "        replace_defaults()\n"
            "        return dict.__getitem__(self, key)\n"
            "netlist._rdp.__annotations__ = Annotations(netlist._rdp.__annotations__)\n"
            "print(inspect.signature(netlist._rdp))\n",
            "(poly: 'np.ndarray', eps: 'float' = 0.1) -> 'np.ndarray'\n",
        ),
    ],
)
def test_defaults_replaced_during_a_call_or_a_signature(code, printed):
    # A call and a signature use the defaults as they were when they began.
    assert run_isolated(REPLACE_DEFAULTS + code) == (0, printed)


def test_binds_as_a_method():
    class Holder:
        query = pdk.get_default_params

    assert Holder.query is pdk.get_default_params
    bound = Holder().query
    assert bound.__func__ is pdk.get_default_params
    assert list(inspect.signature(bound).parameters) == []
    with pytest.raises(TypeError, match=r"\(expected str, got Holder\)"):
        bound()


def test_typer_builds_a_command(fake_lm, monkeypatch):
    fake_lm.pdk.cells = {"mmi": None}
    monkeypatch.setattr(pdk.is_custom_pic, "__doc__", "Tell custom cells apart.")
    app = typer.Typer()
    app.command()(pdk.is_custom_pic)
    command = typer.main.get_command(app)

    assert command.name == "is-custom-pic"
    options = {param.name: param for param in command.params}
    assert options["name"].required and options["needs_to_exist"].is_flag
    assert options["needs_to_exist"].default is False
    assert "Tell custom cells apart." in command.help

    def run(*args):
        return command.main(list(args), standalone_mode=False)

    assert run("mmi") is False
    assert run("other") is True
    assert run("other", "--needs-to-exist") is False


def test_typer_builds_a_pair_option_and_a_flag(monkeypatch, capsys):
    import velmora.cli.bbox as bbox_cli

    handed = []
    monkeypatch.setattr(bbox_cli, "_bbox", lambda *args: handed.append(args))
    app = typer.Typer()
    app.command()(bbox_cli.bbox)
    command = typer.main.get_command(app)

    options = {param.name: param for param in command.params}
    assert options["bbox_layer"].nargs == 2 and options["bbox_layer"].default == (99, 0)
    assert options["ignore_ports"].is_flag and options["ignore_ports"].default is False

    command.main(["in.gds"], standalone_mode=False)
    command.main(["in.gds", "--bbox-layer", "1", "2", "--ignore-ports"], standalone_mode=False)
    assert handed == [("in.gds", "", (), (99, 0), False), ("in.gds", "", (), (1, 2), True)]
    assert capsys.readouterr().out == "success.\nsuccess.\n"
    with pytest.raises(typer.BadParameter, match="valid integer"):
        command.main(["in.gds", "--bbox-layer", "1", "x"], standalone_mode=False)
    assert len(handed) == 2


def test_pickled_and_copied_by_reference():
    import copy
    import pickle

    for function in (pdk.get_default_params, pdk.is_pdk_pic, pdk.is_pdk_pic.__wrapped__):
        assert copy.copy(function) is function
        assert copy.deepcopy({"f": [function]})["f"][0] is function
    assert pickle.loads(pickle.dumps(pdk.get_default_params)) is pdk.get_default_params


def test_a_name_missing_from_an_import_is_the_interpreters_import_error():
    code = (
        "import lithomill.component as c; del c.warnings\n"
        "try:\n    import velmora.cli.make_pdk\n"
        "except ImportError as e:\n    print(e.name, e.path == c.__file__); print(e)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    first, second = result.stdout.splitlines()
    assert first == "lithomill.component True"
    assert second.startswith("cannot import name 'warnings' from 'lithomill.component' (/")


# --- a `with` statement of compiled code, as the interpreter runs one ----------------------------


class ExitRecorder:
    """A context manager that records what its __exit__ is shown, then raises `exit_error`."""

    def __init__(self, exit_error=None):
        self.exit_error = exit_error
        self.shown = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        frames = []
        while tb is not None:
            frames.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        self.shown = (exc_type, exc, sys.exc_info()[1], frames)
        if self.exit_error is not None:
            raise self.exit_error("exit failed")
        return False


def failing(*args):
    raise LookupError("no such layer")


def compiled_bbox(monkeypatch, manager):
    import velmora.cli.bbox as bbox_cli

    monkeypatch.setattr(bbox_cli, "cli_environment", lambda: manager)
    monkeypatch.setattr(bbox_cli, "_bbox", failing)  # the body fails in Python code
    bbox_cli.bbox("in.gds")


class InPython:
    """The bodies of bbox and tree in Python `with` statements, in functions of those names."""

    @staticmethod
    def bbox(monkeypatch, manager):
        with manager:
            failing()

    @staticmethod
    def tree(monkeypatch, manager):
        with manager:
            raise ValueError("by should be 'cell' or 'file'. Got: neither.")


def compiled_tree(monkeypatch, manager):
    import velmora.cli.tree as tree_cli

    monkeypatch.setattr(tree_cli, "cli_environment", lambda: manager)
    tree_cli.tree(".", "generic", "neither", "", None)  # the body fails in compiled code


def leaving(run, monkeypatch, exit_error):
    """What __exit__ is shown when the body fails, and what leaves the statement."""
    manager = ExitRecorder(exit_error)
    with pytest.raises(BaseException) as caught:
        run(monkeypatch, manager)
    exc_type, exc, handled, frames = manager.shown
    left = caught.value
    return {
        "shown": (exc_type is type(exc), handled is exc, frames),
        "left": (type(left), str(left), left.__context__ is (exc if exit_error else None)),
    }


class EnterOnly:
    def __enter__(self):
        raise AssertionError("entered without __exit__")


class ExitOnly:
    def __exit__(self, *exc_info):
        return False


@pytest.mark.parametrize("manager", [object(), EnterOnly(), ExitOnly()])
def test_a_context_without_the_protocol_fails_as_a_python_with_statement_fails(
    monkeypatch, manager
):
    # The error's type and text differ between interpreter versions.
    with pytest.raises(Exception) as python:
        with manager:
            pass
    with pytest.raises(Exception) as compiled:
        compiled_bbox(monkeypatch, manager)
    assert (type(compiled.value), str(compiled.value)) == (type(python.value), str(python.value))


@pytest.mark.parametrize("exit_error", [None, RuntimeError])
@pytest.mark.parametrize(
    "compiled, python, frames",
    [(compiled_bbox, InPython.bbox, ["bbox", "failing"]), (compiled_tree, InPython.tree, ["tree"])],
    ids=["python-error", "compiled-error"],
)
def test_a_context_is_left_as_a_python_with_statement_leaves_it(
    monkeypatch, compiled, python, frames, exit_error
):
    expected = leaving(python, monkeypatch, exit_error)
    assert expected["shown"] == (True, True, frames)
    assert leaving(compiled, monkeypatch, exit_error) == expected
