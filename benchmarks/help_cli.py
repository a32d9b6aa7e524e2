"""Start-up of the console script: `velmora --help` against `velmora make-pics --help`.

    python benchmarks/help_cli.py [runs]        (default: 20)

The list of commands should cost no more than one command's own help: render-3d's viewer
libraries (trimesh and what it loads) stay unloaded until render-3d runs. Each command line
runs `runs` times in a fresh child process, the two taking turns so that a change in the
machine's load meanwhile falls on both alike; the table shows the median wall time of each and
their ratio, and the script ends with status 1 when `velmora --help` takes more than 1.2 times
as long as `velmora make-pics --help`.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

LIMIT = 1.2
COMMAND_LINES = (["--help"], ["make-pics", "--help"])


def velmora_script():
    found = os.path.join(os.path.dirname(sys.executable), "velmora")
    return found if os.path.exists(found) else shutil.which("velmora")


def wall_time(argv):
    """Seconds that one child process takes; it must succeed."""
    start = time.perf_counter()
    result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{argv} failed ({result.returncode}):\n{result.stderr.decode()[-2000:]}")
    return elapsed


def main(argv):
    runs = int(argv[1]) if len(argv) > 1 else 20
    script = velmora_script()
    if script is None:
        raise SystemExit("The console script velmora is not installed")
    for args in COMMAND_LINES:  # a first run of each fills the file system's caches
        wall_time([script, *args])
    times = {tuple(args): [] for args in COMMAND_LINES}
    for _ in range(runs):
        for args in COMMAND_LINES:
            times[tuple(args)].append(wall_time([script, *args]))
    medians = {args: statistics.median(values) for args, values in times.items()}
    for args, median in medians.items():
        print(f"{'velmora ' + ' '.join(args):<26} median {median:.3f} s over {runs} runs")
    listing, command_help = (medians[tuple(args)] for args in COMMAND_LINES)
    ratio = listing / command_help
    verdict = "within" if ratio <= LIMIT else "beyond"
    print(f"velmora --help / velmora make-pics --help: {ratio:.2f} ({verdict} {LIMIT}x)")
    return 0 if ratio <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
