"""Writing large cells to GDS: `velmora make-pics` of one cell of N instances, and `show`.

    python benchmarks/build_cli.py [sizes...]        (default: 4000 8000 16000 32000)

Each size gets a temporary project with one generated `.pic.yml` cell of N instances (the
netlist of benchmarks/amend_cli.py: straights, Euler bends, tapers and 1x2 MMIs), and the
console script builds it in a fresh child process; the table gives the child's wall time
and peak memory (its maximum resident set size), start-up included, and how they grow
with the size. Every built instance is a component of its own, so the GDS writer names
N cells that share a few names.

Then `show` of a layout cell of 16,000 placed straights runs in a fresh child, which times
the call itself: the cell is written to a GDS file and turned into a viewer message. The
sending is replaced by a no-op, so no viewer is needed and none is reached.
"""

import os
import subprocess
import sys
import tempfile

import gdstk
from amend_cli import generated_project, run_child, velmora_script

SHOW_INSTANCES = 16_000

SHOW_CHILD = f"""
import time

import lithomill as lm
import velmora.show

velmora.show.send_message = lambda message: None
cell = lm.Component("placed")
for k in range({SHOW_INSTANCES}):
    cell.add_ref(lm.get_component("straight")).move(20 * (k % 100), 5 * (k // 100))
start = time.perf_counter()
velmora.show.show(cell)
print(time.perf_counter() - start)
"""


def make_pics(size, script, folder):
    """Wall time and peak memory of make-pics on a new project of one cell of `size` instances."""
    project = os.path.dirname(generated_project(folder, size))
    elapsed, peak = run_child([script, "make-pics", project], folder)
    library = gdstk.read_rawcells(os.path.join(folder, "build", "gds", "generated.gds"))
    assert len(library) > size, "every instance places a cell of its own"
    return elapsed, peak


def show_time(folder):
    """Seconds that one `show` of the placed cell takes, as the child measures it."""
    env = dict(os.environ, QUENDO_PROJECT_DIR=folder, MPLBACKEND="Agg")
    result = subprocess.run(
        [sys.executable, "-c", SHOW_CHILD], cwd=folder, env=env, capture_output=True, text=True,
        timeout=600, check=True,
    )
    return float(result.stdout.split()[-1])


def main(argv):
    sizes = [int(a) for a in argv[1:]] or [4_000, 8_000, 16_000, 32_000]
    script = velmora_script()
    if script is None:
        raise SystemExit("The console script velmora is not installed")
    with tempfile.TemporaryDirectory() as folder:
        print(f"{'instances':>9}  {'wall time':>9}  {'peak memory':>11}")
        first = None
        for size in sizes:
            elapsed, peak = make_pics(size, script, folder)
            first = first or (size, elapsed, peak)
            growth = ""
            if size != first[0]:
                growth = (f"   x{size / first[0]:.0f} size: time x{elapsed / first[1]:.1f}, "
                          f"memory x{peak / first[2]:.1f}")
            print(f"{size:>9,}  {elapsed:>7.2f} s  {peak:>8.0f} MB{growth}", flush=True)
        print(f"show of a cell of {SHOW_INSTANCES:,} placed instances: "
              f"{show_time(folder):.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
