"""The console script `velmora amend-netlist` end to end on generated cells of growing size.

    python benchmarks/amend_cli.py [sizes...]        (default: 1000 5000 10000)

Each size gets a temporary project with one generated `.pic.yml` cell of N instances of the
generic PDK: straights, Euler bends, tapers and 1x2 MMIs in turn. Every second instance is
placed (in the layout and in the schematic) and connected to the next one, the other links
are routes, and the cell exposes its two ends. The command runs once per size in a fresh
child process, so the child's wall time and peak memory (its maximum resident set size) are
those of that one run. A run of `python -c pass` first gives the interpreter's baseline,
and the table shows how time and memory beyond start-up and baseline grow with the size.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import yaml

CELLS = [
    ("straight", lambda k: {"length": 10 + k % 10}),
    ("bend_euler", lambda k: {"radius": 10}),
    ("taper", lambda k: {"length": 10, "width1": 0.5, "width2": 1.0}),
    ("mmi1x2", lambda k: {}),
]


def generated_netlist(size):
    """A netlist of `size` instances: pairs placed on a grid, each pair joined port to port."""
    instances = {}
    for k in range(size):
        component, settings = CELLS[k % len(CELLS)]
        instances[f"i{k}"] = {"component": component, "settings": settings(k)}
    placed = range(0, size, 2)
    return {
        "name": "generated",
        "instances": instances,
        "placements": {f"i{k}": {"x": 100 * (k // 2 % 100), "y": 80 * (k // 200)} for k in placed},
        "connections": {f"i{k},o2": f"i{k + 1},o1" for k in range(0, size - 1, 2)},
        "routes": {
            "r1": {"links": {f"i{k},o2": f"i{k + 1},o1" for k in range(1, size - 1, 2)}}
        },
        "ports": {"in": "i0,o1", "out": f"i{size - 1},o2"},
        "info": {"schematic": {"placements": {f"i{k}": {"x": k, "y": 0} for k in placed}}},
    }


def velmora_script():
    found = os.path.join(os.path.dirname(sys.executable), "velmora")
    return found if os.path.exists(found) else shutil.which("velmora")


def run_child(argv, cwd):
    """Wall time (s) and peak resident memory (MB) of one child process, which must succeed.

    The child writes into files, not pipes, so a long output cannot stall it while this
    process waits for it.
    """
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        process = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=err)
        # wait4 gives this child's own resource use, not the sum over every child so far.
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            err.seek(0)
            message = err.read().decode(errors="replace")[-2000:]
            raise SystemExit(f"{argv} failed ({process.returncode}):\n{message}")
    return elapsed, usage.ru_maxrss / 1024


def generated_project(folder, size):
    """A new project folder in `folder` whose one cell is the generated netlist of `size`
    instances; returns the path of its `.pic.yml` file."""
    project = os.path.join(folder, f"bench{size}")
    os.makedirs(project)
    path = os.path.join(project, "generated.pic.yml")
    with open(path, "w", encoding="utf-8") as file:
        yaml.safe_dump(generated_netlist(size), file, sort_keys=False)
    return path


def run(size, script, folder):
    path = generated_project(folder, size)
    outpath = os.path.join(folder, f"amended{size}.yml")
    elapsed, peak = run_child([script, "amend-netlist", path, "--outpath", outpath], folder)
    with open(outpath, encoding="utf-8") as file:
        amended = yaml.safe_load(file.read().split("\n", 1)[1])
    assert len(amended["instances"]) == size
    assert len(amended["info"]["schematic"]["placements"]) == size
    return elapsed, peak


def main(argv):
    sizes = [int(a) for a in argv[1:]] or [1_000, 5_000, 10_000]
    script = velmora_script()
    if script is None:
        raise SystemExit("The console script velmora is not installed")
    with tempfile.TemporaryDirectory() as folder:
        # The quickest of a few runs, so that one slow start does not skew the growth figures.
        start_time = min(run_child([script, "--help"], folder)[0] for _ in range(3))
        _, base_memory = run_child([sys.executable, "-c", "pass"], folder)
        print(f"start-up (velmora --help): {start_time:.2f} s; "
              f"interpreter baseline: {base_memory:.0f} MB")
        print(f"{'instances':>9}  {'wall time':>9}  {'peak memory':>11}  "
              f"{'time beyond start-up':>20}  {'memory beyond baseline':>22}")
        first = None
        for size in sizes:
            elapsed, peak = run(size, script, folder)
            extra_time, extra_memory = elapsed - start_time, peak - base_memory
            first = first or (size, extra_time, extra_memory)
            growth = ""
            if size != first[0]:
                growth = (f"   x{size / first[0]:.0f} size: time x{extra_time / first[1]:.1f}, "
                          f"memory x{extra_memory / first[2]:.1f}")
            print(f"{size:>9,}  {elapsed:>7.2f} s  {peak:>8.0f} MB  {extra_time:>18.2f} s  "
                  f"{extra_memory:>19.0f} MB{growth}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
