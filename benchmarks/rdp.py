"""Outline simplification: velmora.netlist._rdp against a plain numpy implementation.

    python benchmarks/rdp.py [points]

Simplifies a noisy circle (100,000 points by default) with both, checks that they keep the same
rows, and prints both times. A second input, a fan of 900 points whose every split peels off one
row, needs one level of recursion per point in the numpy implementation; _rdp works from a list
of stretches and needs none.
"""

import sys
import time

import numpy as np


def numpy_line_dists(points, start, end):
    """Distances of `points` from the line through `start` and `end`."""
    if np.all(start == end):
        return np.linalg.norm(points - start, axis=1)
    vec = end - start
    offsets = start - points
    cross = vec[0] * offsets[..., 1] - vec[1] * offsets[..., 0]
    return np.divide(np.abs(cross), np.linalg.norm(vec))


def numpy_rdp(poly, eps=0.1):
    """Ramer-Douglas-Peucker simplification of an open polyline, recursively."""
    poly = np.asarray(poly)
    if not poly.shape:
        return np.array([])
    if len(poly) < 3:
        return poly
    start, end = poly[0], poly[-1]
    dists = numpy_line_dists(poly, start, end)
    index = np.argmax(dists)
    if dists[index] > eps:
        first = numpy_rdp(poly[: index + 1], eps=eps)
        second = numpy_rdp(poly[index:], eps=eps)
        return np.vstack((first[:-1], second))
    return np.array([start, end])


def noisy_circle(count, radius=100.0, noise=0.05, seed=7):
    rng = np.random.default_rng(seed)
    angles = np.linspace(0.0, 2 * np.pi, count, endpoint=False)
    radii = radius + rng.normal(0.0, noise, count)
    return np.column_stack([radii * np.cos(angles), radii * np.sin(angles)])


def fan(count=900, growth=2.1, step=1e-3):
    """The origin, then points at slowly turning angles and fast growing radii: the farthest row
    from every chord is the one next to its end, so each split peels off a single row."""
    i = np.arange(1, count)
    radii = growth ** (i - count / 2)
    return np.vstack([[0.0, 0.0], np.column_stack([radii * np.cos(i * step),
                                                   radii * np.sin(i * step)])])


def best_time(function, *args, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def compare(label, points, eps):
    from velmora.netlist import _rdp

    ours_time, ours = best_time(_rdp, points, eps)
    numpy_time, theirs = best_time(numpy_rdp, points, eps)
    same = ours.dtype == theirs.dtype and np.array_equal(ours, theirs)
    print(f"{label}: {len(points):,} points -> {len(ours):,} kept; "
          f"_rdp {ours_time * 1000:.1f} ms, numpy {numpy_time * 1000:.1f} ms "
          f"({numpy_time / ours_time:.0f}x); identical: {same}")
    return same


def main(argv):
    count = int(argv[1]) if len(argv) > 1 else 100_000
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 10_000))  # the numpy implementation recurses per split
    try:
        same = compare("noisy circle", noisy_circle(count), 0.1)
        same &= compare("fan (one split per row)", fan(), 0.0)
    finally:
        sys.setrecursionlimit(limit)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
