"""What the sdist of this source tree holds."""

import pathlib
import shutil
import subprocess
import sys
import tarfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

# What packaging steps leave in a tree: `pip wheel . -w dist`, `python -m build` (also of
# platform/), `pip wheel .` into the current folder, and a wheelhouse.
BUILD_LEFTOVERS = [
    "dist/velmora-0.0.9-cp311-cp311-linux_x86_64.whl",
    "dist/velmora-0.0.9.tar.gz",
    "platform/dist/velmora_platform_standins-0.1.0.tar.gz",
    "velmora-0.0.9-cp311-cp311-linux_x86_64.whl",
    "wheelhouse/velmora-0.0.9-cp311-cp311-linux_x86_64.whl",
]


def git(*args):
    try:
        result = subprocess.run(["git", *args], cwd=ROOT, capture_output=True, check=False)
    except FileNotFoundError:
        pytest.skip("git is not installed")
    if result.returncode == 128:
        pytest.skip("not a git checkout")
    return result


def source_files():
    """The files of the tree that git tracks or would add, that is, every file it does not ignore."""
    listed = git("ls-files", "-z", "--cached", "--others", "--exclude-standard").stdout
    names = [name.decode() for name in listed.split(b"\0") if name]
    return sorted(name for name in names if (ROOT / name).is_file())


def test_sdist_holds_every_source_and_no_build_leftover(tmp_path):
    ignored = git("check-ignore", "--no-index", *BUILD_LEFTOVERS).stdout.decode().splitlines()
    assert ignored == BUILD_LEFTOVERS
    # A copy of the sources, with the leftovers in it: none is ever made in the tree itself.
    tree, out = tmp_path / "tree", tmp_path / "out"
    sources = source_files()
    for name in sources:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, tree / name)
    for name in BUILD_LEFTOVERS:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(b"stale")
    # scikit-build-core's own sdist step, as `python -m build --sdist` runs it.
    built = subprocess.run(
        [sys.executable, "-c", "import sys, scikit_build_core.build as b; print(b.build_sdist(sys.argv[1]))", str(out)],
        cwd=tree, capture_output=True, text=True, check=True,
    ).stdout.splitlines()[-1]
    with tarfile.open(out / built) as sdist:
        members = {m.name.partition("/")[2] for m in sdist.getmembers() if m.isfile()}
    assert {"README.md", "pyproject.toml", "platform/pyproject.toml", "licenses/pybind11/LICENSE",
            "src/runtime/build_log.hpp", "python/velmora/shared.py"} <= members
    assert members == {*sources, "PKG-INFO"}
