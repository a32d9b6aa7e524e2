"""The demo project builds end to end with the generic PDK (examples/build_demo.py)."""

import importlib.util
import shutil
import sys
from pathlib import Path

import gdstk
import pytest

import lithomill as lm

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture
def build_demo(monkeypatch):
    """The script as a module; the active PDK, sys.path and project modules are restored."""
    spec = importlib.util.spec_from_file_location("build_demo", EXAMPLES / "build_demo.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    previous = lm.get_active_pdk()
    monkeypatch.setattr(sys, "path", list(sys.path))
    before = set(sys.modules)
    yield module
    previous.activate()
    for name in set(sys.modules) - before:
        if name.split(".")[0] in {"demo", "proj"}:
            del sys.modules[name]


def test_every_demo_cell_builds(tmp_path, capsys, build_demo):
    project = tmp_path / "demo"
    shutil.copytree(EXAMPLES / "demo", project, ignore=shutil.ignore_patterns("__pycache__"))
    assert build_demo.main([str(project)]) == 0
    lines = capsys.readouterr().out.splitlines()
    cells = sorted(p.name[: -len(".pic.yml")] for p in project.glob("*.pic.yml"))
    cells += ["delay_arm", "grating_stub"]
    assert lines[-1] == f"{len(cells)} of {len(cells)} cells built"
    for name in cells:
        (top,) = gdstk.read_gds(str(tmp_path / "build" / "gds" / f"{name}.gds")).top_level()
        assert top.name == name and top.bounding_box() is not None


def test_butt_joint_connects_without_declaring_it(build_demo):
    build_demo.import_pdk("generic").activate()
    cell = lm.read.from_yaml_template.cell_from_yaml_template(
        str(EXAMPLES / "demo" / "butt_joint.pic.yml"), "butt_joint"
    )()
    assert cell.get_netlist()["nets"] == [{"p1": "first,o2", "p2": "second,o1"}]


def test_a_failing_cell_sets_the_exit_status(tmp_path, capsys, build_demo):
    (tmp_path / "proj").mkdir()
    (tmp_path / "proj" / "bad.pic.yml").write_text("instances:\n  x: nosuchcell\n")
    assert build_demo.main([str(tmp_path / "proj")]) == 1
    assert "[failed] bad: NetlistError" in capsys.readouterr().out
