"""The demo project shows what it claims to show."""

from pathlib import Path

import lithomill as lm

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"


def test_butt_joint_connects_without_declaring_it(generic_pdk):
    cell = lm.read.from_yaml_template.cell_from_yaml_template(
        str(DEMO / "butt_joint.pic.yml"), "butt_joint"
    )()
    assert cell.get_netlist()["nets"] == [{"p1": "first,o2", "p2": "second,o1"}]
