"""Settings and the project and PDK functions that velmora's commands share.

A project is a folder of cell sources: `.pic.yml` files (one cell each, named
after the file) and Python modules whose `@lithomill.cell` functions are
cells. The project folder is imported as a package named after the folder, so
a module's name is "<folder name>.<dotted path below the folder>".
"""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import os
import sys
import types
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from typing import Any, TextIO

from natsort import natsorted

import lithomill as lm
from lithomill.read.from_yaml_template import cell_from_yaml_template
from velmora.encoding import ERRORS
from vexlay.files import replacing

# Settings, read from the environment once, when this module loads.
QUENDO_PDK: str = os.environ.get("QUENDO_PDK") or "generic"  # default PDK of the commands
# Parts of the simulation service's host name; the empty text means not set.
QUENDO_DOMAIN: str = os.environ.get("QUENDO_DOMAIN", "")
QUENDO_SUBDOMAIN: str = os.environ.get("QUENDO_SUBDOMAIN", "")
QUENDO_NICKNAME: str = os.environ.get("QUENDO_NICKNAME", "")

YAML_SUFFIX = ".pic.yml"
_PROJECT_MARK = "__velmora_project__"  # set on every module made for a project file or folder


@contextmanager
def cli_environment() -> Iterator[None]:
    """The context around a command's body.

    Every exception raised in the body passes on unchanged. On the way out the
    standard streams are flushed, so whatever the body printed comes before
    the command's own output.
    """
    try:
        yield
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (AttributeError, OSError, ValueError):
                pass


def import_pdk(name: str) -> lm.Pdk:
    """The PDK object named `name`.

    A built-in lithomill PDK ("generic") comes as a new object with a registry
    of its own, so the cells one command registers never leak into the next.
    Any other `name` is a Python module that offers its PDK as `PDK` or
    through `get_pdk()`.
    """
    if not isinstance(name, str):
        raise TypeError(f"A PDK name must be text, got {type(name).__name__}")
    if not name:
        raise ValueError("No PDK name given (the empty text)")
    if name in lm.pdks:
        return lm.pdks[name]()
    try:
        module = importlib.import_module(name)
    except ModuleNotFoundError as exc:
        # Only the PDK module itself (or a package on its path) missing means an
        # unknown name; a module that fails on a missing dependency says so.
        if exc.name is not None and (name == exc.name or name.startswith(exc.name + ".")):
            raise ValueError(
                f"Unknown PDK {name!r}: it is no built-in PDK ({', '.join(lm.pdks)}) "
                "and no importable Python module"
            ) from exc
        raise
    pdk = getattr(module, "PDK", None)
    if pdk is None and callable(getattr(module, "get_pdk", None)):
        pdk = module.get_pdk()
    if pdk is None:
        raise ValueError(
            f"Module {name!r} offers no PDK: it needs a PDK object `PDK` or a function `get_pdk()`"
        )
    if not isinstance(pdk, lm.Pdk):
        raise TypeError(
            f"The PDK of module {name!r} is a {type(pdk).__name__}, not a lithomill Pdk"
        )
    return pdk


def print_to_file(outpath: str, text: str) -> None:
    """Write `text` to standard output ("stdout"), standard error ("stderr") or the file `outpath`.

    The text ends with a line break, added when missing; a file is replaced only by a
    whole new one (see `replacing_file`).
    """
    ending = "" if text.endswith("\n") else "\n"
    if outpath == "stdout":
        sys.stdout.write(text + ending)
        sys.stdout.flush()
    elif outpath == "stderr":
        sys.stderr.write(text + ending)
        sys.stderr.flush()
    else:
        with replacing_file(outpath) as file:
            file.write(text + ending)


@contextmanager
def replacing_file(path: str) -> Iterator[TextIO]:
    """A new text file (UTF-8) to write in a `with` block, which then replaces the file `path`.

    Until the block has ended and the file is complete, `path` stays as it was, and so it
    does when anything fails; a failed write raises an OSError that names `path`. Names that
    are not valid UTF-8 are written as the bytes they stand for (see velmora.encoding).
    """
    with (
        replacing(path) as temporary,
        open(temporary, "w", encoding="utf-8", errors=ERRORS) as file,
    ):
        yield file


# --- project files -------------------------------------------------------------


def _skipped_folder(name: str) -> bool:
    """Whether a folder of this name holds no project sources: a hidden folder (".git",
    ".venv", an editor's ".old" copies) or the interpreter's __pycache__."""
    return (name.startswith(".") and name not in (os.curdir, os.pardir)) or name == "__pycache__"


def in_skipped_folder(folder: str, path: str) -> bool:
    """Whether `path` lies below a hidden folder or __pycache__, counted from the project folder.

    Such a file is never collected, however it is named: by a folder scan, in a
    list of paths, or in a file event. A relative `path` is taken relative to
    the current folder; the folders above the project folder do not count.
    """
    rel = os.path.relpath(os.fspath(path), os.fspath(folder))
    return any(_skipped_folder(part) for part in rel.split(os.sep)[:-1])


def _walk(folder: str, suffix: str) -> list[str]:
    """Files below `folder` ending with `suffix`, in natural order of their relative paths.

    Hidden folders and __pycache__ are skipped. A package's __init__.py comes
    first in its folder, as it runs before the package's modules.
    """
    found = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not _skipped_folder(d)]
        found.extend(os.path.join(root, f) for f in files if f.endswith(suffix))

    def order(path: str) -> list[str]:
        parts = os.path.relpath(path, folder).split(os.sep)
        return [*parts[:-1], "" if parts[-1] == "__init__.py" else parts[-1]]

    return natsorted(found, key=order)


def _project_files(
    folder: str, suffix: str, paths: Iterable[str | os.PathLike] | None
) -> list[str]:
    """The project's files ending with `suffix` (`folder` absolute), or those among `paths`.

    Relative `paths` are taken relative to the project folder; a path below a
    hidden folder or __pycache__ is left out, as a folder scan leaves it out.
    """
    if paths is None:
        return _walk(folder, suffix)
    chosen = (os.path.abspath(os.path.join(folder, os.fspath(p))) for p in paths)
    return [p for p in chosen if p.endswith(suffix) and not in_skipped_folder(folder, p)]


def get_yaml_paths(folder: str, paths: Iterable[str] | None = None) -> list[str]:
    """Absolute paths of the project's `.pic.yml` files, or of those among `paths`.

    Relative `paths` are taken relative to the project folder.
    """
    return _project_files(os.path.abspath(folder), YAML_SUFFIX, paths)


def get_yaml_cell_name(path: str) -> str:
    """The cell name of a `.pic.yml` file: its file name without ".pic.yml"."""
    filename = os.path.basename(os.fspath(path))
    if not filename.endswith(YAML_SUFFIX):
        raise ValueError(f"Not a {YAML_SUFFIX} file: {path!r}")
    return filename[: -len(YAML_SUFFIX)]


def get_yaml_cells(folder: str, paths: Iterable[str] | None = None) -> dict[str, Callable[[], Any]]:
    """Cell name -> cell factory for the project's `.pic.yml` files (or those among `paths`)."""
    cells = {}
    for path in get_yaml_paths(folder, paths=paths):
        name = get_yaml_cell_name(path)
        factory = cell_from_yaml_template(path, name)
        factory.__name__ = name
        cells[name] = factory
    return cells


class _SourceOnlyLoader(importlib.machinery.SourceFileLoader):
    """Compiles the file on every import, with no bytecode cache.

    A project file is executed afresh each time it is collected, so an edit
    made within the same second as the last import is never hidden by a stale
    .pyc file.
    """

    def path_stats(self, path: str) -> dict[str, Any]:
        raise OSError("bytecode cache disabled for project modules")


def _package(name: str, folder: str, parent: str | None) -> types.ModuleType:
    """The package module `name` for `folder`, created (and its __init__.py run) when needed.

    A new package becomes an attribute of its `parent` package, when it has one.

    Any other module of that name that this module made before (a package of
    another folder, or the module of a file such as "sub.py" beside the folder
    "sub") is replaced together with its submodules, so a project collects the
    same way every time; a clash with a module from elsewhere is an error.
    """
    existing = sys.modules.get(name)
    if existing is not None:
        if folder in list(getattr(existing, "__path__", [])):
            return existing
        if getattr(existing, _PROJECT_MARK, None) is None:
            raise ValueError(
                f"The project folder {folder!r} cannot be imported as package {name!r}: "
                f"a module of that name is already loaded from elsewhere; rename the folder"
            )
        for key in [k for k in sys.modules if k == name or k.startswith(name + ".")]:
            del sys.modules[key]
    init = os.path.join(folder, "__init__.py")
    if os.path.isfile(init):
        spec = importlib.util.spec_from_file_location(
            name, init, loader=_SourceOnlyLoader(name, init), submodule_search_locations=[folder]
        )
        assert spec is not None and spec.loader is not None
        module = importlib.util.module_from_spec(spec)
    else:
        spec = importlib.machinery.ModuleSpec(name, None, is_package=True)
        spec.submodule_search_locations = [folder]
        module = importlib.util.module_from_spec(spec)
        module.__file__ = None
    setattr(module, _PROJECT_MARK, folder)
    sys.modules[name] = module
    _attach(parent, name, module)
    if spec.loader is not None:
        try:
            spec.loader.exec_module(module)
        except BaseException:
            del sys.modules[name]
            raise
    return module


def _attach(parent: str | None, name: str, module: types.ModuleType) -> None:
    """Makes `module` (named `name`) an attribute of its package `parent`, when it has one.

    The attribute is the rest of `name` after the parent's name and a dot: a folder or file
    name may hold dots, so the parent is never found by splitting `name`.
    """
    if parent is not None:
        setattr(sys.modules[parent], name[len(parent) + 1 :], module)


def _packages(folder: str, path: str) -> list[tuple[str, str]]:
    """(name, folder) of the project package and of each sub-package down to the folder of `path`.

    The names are made from the folders' names, never split at dots: the
    project folder "proj.v2" is the package "proj.v2" and its sub-folder "sub"
    the package "proj.v2.sub".
    """
    rel = os.path.relpath(path, folder)
    if rel.startswith(os.pardir + os.sep) or os.path.isabs(rel):
        raise ValueError(f"{path!r} is not inside the project folder {folder!r}")
    chain = [(os.path.basename(folder), folder)]
    for part in rel.split(os.sep)[:-1]:
        name, package_folder = chain[-1]
        chain.append((f"{name}.{part}", os.path.join(package_folder, part)))
    return chain


def _is_file_module(module: types.ModuleType | None) -> bool:
    """Whether `module` is the module of a project file (made here, and no package)."""
    return getattr(module, _PROJECT_MARK, None) is not None and not hasattr(module, "__path__")


def _import_project_module(folder: str, path: str) -> types.ModuleType:
    """Execute the project file `path` afresh as its module and return the module.

    A package's __init__.py gives the package module itself.

    A file module named like a package on the way ("sub.py" beside the folder
    "sub") gives way to the package while `path` runs and is put back after,
    so every collection leaves the project's modules as a scan of the whole
    folder leaves them, whatever was collected before.
    """
    chain = _packages(folder, path)
    names = [name for name, _ in chain]
    parents = [None, *names[:-1]]
    displaced = [
        (parent, name, sys.modules.get(name)) for parent, name in zip(parents, names, strict=True)
    ]
    displaced = [entry for entry in displaced if _is_file_module(entry[2])]
    try:
        return _execute_project_file(folder, path, chain)
    finally:
        for parent, name, module in displaced:
            sys.modules[name] = module
            if parent in sys.modules:
                _attach(parent, name, module)


def _execute_project_file(folder: str, path: str, chain: list[tuple[str, str]]) -> types.ModuleType:
    stem = os.path.basename(path)[: -len(".py")]
    is_package = stem == "__init__"
    # Make the project package and the sub-packages on the way down.
    parent = None
    for name, package_folder in chain[:-1] if is_package else chain:
        _package(name, package_folder, parent)
        parent = name
    if is_package:
        name, package_folder = chain[-1]
        sys.modules.pop(name, None)
        return _package(name, package_folder, parent)
    assert parent is not None
    name = f"{parent}.{stem}"
    spec = importlib.util.spec_from_file_location(name, path, loader=_SourceOnlyLoader(name, path))
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    setattr(module, _PROJECT_MARK, folder)
    previous = sys.modules.get(name)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        if previous is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = previous
        raise
    _attach(parent, name, module)
    return module


def _prepare_project(folder: str) -> str:
    folder = os.path.abspath(folder)
    if not os.path.isdir(folder):
        raise ValueError(f"Project folder {folder!r} does not exist")
    # The parent folder on the search path lets project modules import each
    # other by the project's package name.
    parent = os.path.dirname(folder)
    if parent not in sys.path:
        sys.path.insert(0, parent)
    return folder


def import_python_modules(folder: str) -> list[types.ModuleType]:
    """Import (afresh) every Python module of the project and return them, each with `__file__`.

    Every `.py` file counts, a package's `__init__.py` too: it gives the package
    module, listed before the package's other modules. An error in a module's
    code propagates.
    """
    folder = _prepare_project(folder)
    return [_import_project_module(folder, path) for path in _walk(folder, ".py")]


def get_python_cells(
    folder: str, paths: Iterable[str] | None = None, logger: Any = None
) -> dict[str, Callable[..., Any]]:
    """Cell name -> cell function for the project's Python files (or the `.py` files among `paths`).

    Without a logger a module that fails to import raises; with one, the
    failure is logged as an error and that module's cells are left out.
    """
    folder = _prepare_project(folder)
    modules = []
    for path in _project_files(folder, ".py", paths):
        try:
            modules.append(_import_project_module(folder, path))
        except Exception as exc:
            if logger is None:
                raise
            logger.error(f"Could not import {path}: {type(exc).__name__}: {exc}")
    return lm.get_cells(modules)


def register_cells(
    folder: str,
    yaml_cells: dict[str, Any] | None = None,
    python_cells: dict[str, Any] | None = None,
    logger: Any = None,
) -> dict[str, Any]:
    """Register the project's `.pic.yml` and Python cells into the active PDK.

    `yaml_cells` and `python_cells`, when given, are filled in place (cell name
    -> cell). A Python cell wins over a `.pic.yml` cell of the same name.
    Returns every registered cell by name.
    """
    folder = os.path.abspath(folder)
    found_yaml = get_yaml_cells(folder)
    found_python = get_python_cells(folder, logger=logger)
    if yaml_cells is not None:
        yaml_cells.update(found_yaml)
    if python_cells is not None:
        python_cells.update(found_python)
    cells = {**found_yaml, **found_python}
    lm.get_active_pdk().register_cells(**cells)
    return cells
