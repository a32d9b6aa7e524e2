"""What the command modules share: the PDK default read at load, and registration on the app."""

import subprocess
import sys

import pytest
import typer.main

from velmora.cli.app import app


@pytest.mark.parametrize(
    "module, call",
    [
        ("amend_netlist", "amend_netlist('x.pic.yml')"),
        ("make_schema", "make_schema('x.pic.yml')"),
        ("render_3d", "render_3d('.')"),
        ("tree", "tree('.')"),
        ("tree", "_tree('.')"),
    ],
)
@pytest.mark.parametrize(
    "setting, outcome",
    [
        ("None", "Argument 'pdk' has incorrect type (expected str, got NoneType)"),
        ("3", "load: Expected unicode, got int"),
        ("b'generic'", "load: Expected unicode, got bytes"),
    ],
)
def test_pdk_default_is_read_at_load(module, call, setting, outcome):
    code = (
        f"import velmora.shared as s; s.QUENDO_PDK = {setting}\n"
        f"try:\n    from velmora.cli.{module} import *; import velmora.cli.{module} as m\n"
        "except TypeError as e:\n    print('load:', e); raise SystemExit\n"
        f"try:\n    m.{call}\n"
        "except TypeError as e:\n    print(e)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.stdout.strip() == outcome, result.stderr


def test_commands_and_their_help():
    import velmora.cli.bbox  # noqa: F401
    import velmora.cli.make_schema  # noqa: F401
    import velmora.cli.render_3d  # noqa: F401
    import velmora.cli.tree  # noqa: F401

    commands = typer.main.get_command(app).commands
    assert commands["make-schema"].help is None and commands["bbox"].help is None
    assert commands["render-3d"].help.startswith("Visualize a 3D component.")
    assert not {"tree", "_tree"} & set(commands)
