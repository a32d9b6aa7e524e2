"""The declared floors of the runtime dependencies, read from pyproject.toml.

    python .ci/floors.py requirements   prints one `name==floor` line per dependency
    python .ci/floors.py check          exits 1 unless every dependency is installed at its floor

A floor is the `>=` bound of a dependency of `[project].dependencies`; a dependency without one
is an error, so the list cannot gain an untested entry. The stand-ins' list in
platform/pyproject.toml must name each of its dependencies with the same floor, so both lists
state what CI tests.
"""

import re
import sys
from pathlib import Path

try:
    import tomllib
except ImportError:  # CPython 3.10: pip carries the same reader
    try:
        import tomli as tomllib
    except ImportError:
        from pip._vendor import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent
REQUIREMENT = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[[^\]]*\])?\s*([^;]*)$")


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def floors(pyproject):
    """{normalized name: (name as written, floor)} of the file's dependencies."""
    with open(pyproject, "rb") as file:
        dependencies = tomllib.load(file)["project"]["dependencies"]
    found = {}
    for dependency in dependencies:
        match = REQUIREMENT.match(dependency)
        if not match:
            sys.exit(f"{pyproject}: cannot read the dependency {dependency!r}")
        name, specifiers = match.groups()
        lower = [s.strip()[2:].strip() for s in specifiers.split(",") if s.strip().startswith(">=")]
        if len(lower) != 1:
            sys.exit(f"{pyproject}: the dependency {dependency!r} has no single '>=' floor")
        found[normalized(name)] = (name, lower[0])
    return found


def main(command):
    declared = floors(ROOT / "pyproject.toml")
    for key, (name, floor) in floors(ROOT / "platform" / "pyproject.toml").items():
        if declared.get(key, (None, None))[1] != floor:
            sys.exit(
                f"platform/pyproject.toml: {name}>={floor} is not the floor that "
                f"pyproject.toml declares ({declared.get(key, (name, 'none'))[1]})"
            )
    if command == "requirements":
        for name, floor in declared.values():
            print(f"{name}=={floor}")
        return 0
    if command == "check":
        from importlib.metadata import PackageNotFoundError, version

        from packaging.version import Version

        wrong = []
        for name, floor in declared.values():
            try:
                installed = version(name)
            except PackageNotFoundError:
                installed = "not installed"
            if installed == "not installed" or Version(installed) != Version(floor):
                wrong.append(f"{name}: {installed}, floor {floor}")
        if wrong:
            print("Not at the declared floor:", *wrong, sep="\n  ")
            return 1
        print(f"All {len(declared)} runtime dependencies are at their declared floors.")
        return 0
    sys.exit(f"usage: {sys.argv[0]} requirements|check")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else ""))
