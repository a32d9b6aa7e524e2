"""velmora.netlist: outline simplification and line distances."""

import inspect
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import velmora.netlist as netlist

from conftest import load_benchmark, run_isolated, ticker_shares

bench = load_benchmark("rdp")


def rows(array):
    return [tuple(row) for row in np.asarray(array).tolist()]


class TestRdp:
    @pytest.mark.parametrize(
        "poly, eps, expected",
        [
            ([(0, 0), (1, 0.1), (2, 0)], 0.1, [(0, 0), (2, 0)]),
            ([(0, 0), (1, 0.10001), (2, 0)], 0.1, [(0, 0), (1, 0.10001), (2, 0)]),
            ([(0, 0), (1, 1), (2, 2), (5, 5)], 0.1, [(0, 0), (5, 5)]),
            ([(0, 0), (1, 0), (2, 0.2), (3, 0.2), (4, 0)], 0.1, [(0, 0), (2, 0.2), (4, 0)]),
            ([(0, 0), (1, 0), (2, 0), (5, 0.05)], 0.0, [(0, 0), (2, 0), (5, 0.05)]),
            ([(0, 0), (2.5, 0.05), (5, 0), (0, 0)], 0.1, [(0, 0), (5, 0), (0, 0)]),
            ([(0, 0), (3, 0), (1, 0)], 0.1, [(0, 0), (1, 0)]),
            ([(0, 0), (1, 0.5), (2, 0)], -1.0, [(0, 0), (1, 0.5), (2, 0)]),
            ([(0, 0), (1, 0), (2, 0)], -1.0, [(0, 0), (2, 0)]),
        ],
    )
    def test_kept_rows(self, poly, eps, expected):
        assert rows(netlist._rdp(poly, eps)) == expected
        assert rows(netlist._rdp(poly=poly, eps=eps)) == rows(bench.numpy_rdp(poly, eps=max(eps, 0)))

    @pytest.mark.parametrize("poly", [np.zeros((0, 2)), np.array([[1.0, 2.0]]),
                                      np.array([[1, 2], [3, 4]])])
    def test_fewer_than_three_rows_come_back_as_they_are(self, poly):
        assert netlist._rdp(poly) is poly

    def test_a_single_number_gives_an_empty_array(self):
        result = netlist._rdp(5)
        assert result.shape == (0,)

    def test_the_result_is_new_and_keeps_the_dtype(self):
        poly = np.array([(0, 0), (1, 5), (2, 0), (3, 0)])
        result = netlist._rdp(poly)
        assert result.dtype == poly.dtype and rows(result) == [(0, 0), (1, 5), (2, 0), (3, 0)]
        result[0, 0] = 9
        assert poly[0, 0] == 0

    def test_the_same_rows_as_numpy_on_a_noisy_circle(self):
        points = bench.noisy_circle(20_000)
        ours, theirs = netlist._rdp(points), bench.numpy_rdp(points)
        assert np.array_equal(ours, theirs) and 100 < len(ours) < len(points)

    def test_the_same_rows_as_numpy_over_many_chunks_of_work(self, monkeypatch):
        # About 8 million row measurements, most of them made without the interpreter lock in
        # chunks between which the lock is taken back.
        i = np.arange(10_000, dtype=float)
        points = np.column_stack([i, i * 7919 % 13])
        ours = netlist._rdp(points, 0.5)
        monkeypatch.setattr(netlist, "_line_dists", bench.numpy_line_dists)
        assert np.array_equal(ours, netlist._rdp(points, 0.5)) and 1000 < len(ours) < len(points)

    def test_no_recursion_per_split(self):
        points = bench.fan(900)
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(len(inspect.stack(0)) + 40)
        try:
            result = netlist._rdp(points, 0.0)
        finally:
            sys.setrecursionlimit(limit)
        sys.setrecursionlimit(max(limit, 5000))
        try:
            assert np.array_equal(result, bench.numpy_rdp(points, eps=0.0))
        finally:
            sys.setrecursionlimit(limit)

    @pytest.mark.parametrize(
        "poly, expected",
        [
            # 0.1 in float32 is compared with eps in float32: not farther, so dropped.
            (np.array([(0, 0), (1, 0.1), (2, 0)], dtype=np.float32), [(0, 0), (2, 0)]),
            (np.array([(0, 0), (1, 0.5), (2, 0)], dtype=object), [(0, 0), (1, 0.5), (2, 0)]),
        ],
    )
    def test_rows_are_measured_in_their_own_type(self, poly, expected):
        result = netlist._rdp(poly)
        assert result.dtype == poly.dtype
        assert rows(result) == expected
        assert rows(result) == rows(bench.numpy_rdp(poly))

    @pytest.mark.parametrize("dtype", [">f8", ">f4", ">i8", "<i4", "<f8"])
    @pytest.mark.parametrize(
        "poly", [[(0, 0), (1, 5), (2, 0), (3, 0)], [(0, 0), (1, 0), (2, 0)]], ids=["split", "ends"]
    )
    def test_the_result_has_the_type_numpy_gives_it(self, poly, dtype):
        # array() and vstack() give rows in native byte order, whatever the input's order.
        poly = np.array(poly, dtype=dtype)
        result, expected = netlist._rdp(poly), bench.numpy_rdp(poly)
        assert result.dtype == expected.dtype and result.dtype.isnative
        assert rows(result) == rows(expected)

    def test_nan_rows_end_the_split_like_argmax(self):
        poly = [(0, 0), (1, np.nan), (2, 5), (3, 0)]
        assert rows(netlist._rdp(poly)) == [(0, 0), (3, 0)]

    def test_a_replaced_line_dists_is_used(self, monkeypatch):
        calls = []

        def line_dists(points, start, end):
            calls.append(len(points))
            return np.arange(len(points), dtype=float) * (np.arange(len(points)) < len(points) - 1)

        monkeypatch.setattr(netlist, "_line_dists", line_dists)
        assert rows(netlist._rdp([(0, 0), (1, 0), (2, 0), (3, 0)])) == [(0, 0), (1, 0), (2, 0),
                                                                       (3, 0)]
        assert calls == [4, 3]

    @pytest.mark.parametrize("poly", [[1, 2, 3], np.zeros((4, 3)), np.zeros((4, 3), dtype=int)])
    def test_rows_that_are_not_points(self, poly):
        with pytest.raises(ValueError, match="two coordinates"):
            netlist._rdp(poly)

    @pytest.mark.parametrize(
        "copy, message",
        [
            ("np.zeros((3, 2))", "the float64 copy of the points has 3 rows, not 100000"),
            ("np.zeros((100000, 2), dtype=np.int8)", "C-contiguous float64 rows of two"),
            ("np.zeros((100000, 4))[:, ::2]", "not C-contiguous"),
        ],
    )
    def test_a_replaced_numpy_that_copies_other_rows_is_refused(self, copy, message):
        # The rows are read straight from the copy's buffer, so it must hold what was asked for.
        code = (
            "import types\n"
            "import numpy as np\n"
            "import velmora.netlist as netlist\n"
            "fake = types.SimpleNamespace(**vars(np))\n"
            f"fake.ascontiguousarray = lambda array, dtype: {copy}\n"
            "netlist.np = fake\n"
            "try:\n"
            "    netlist._rdp(np.zeros((100000, 2)))\n"
            "except ValueError as error:\n"
            "    print(error)\n"
        )
        returncode, printed = run_isolated(code)
        assert returncode == 0 and message in printed

    def test_eps_must_be_a_number(self):
        with pytest.raises(TypeError):
            netlist._rdp([(0, 0)], "x")


class TestLongCalls:
    """A long simplification of rows of doubles lets other threads run, and Ctrl-C ends it."""

    def test_another_thread_keeps_ticking(self):
        i = np.arange(200_000, dtype=float)
        points = np.column_stack([i, np.sin(i / 10)])  # some tenths of a second
        shares = ticker_shares(netlist._rdp, points, 0.01, enough=0.3)
        # Without the lock the two threads run side by side, and the ticker takes about half
        # of their CPU time; with it, next to nothing.
        assert max(shares) >= 0.3, shares

    def test_ctrl_c_ends_a_long_call(self):
        code = (
            "import time\n"
            "import numpy as np\n"
            "import velmora.netlist as netlist\n"
            "i = np.arange(200_000, dtype=float)\n"
            "points = np.column_stack([i, i * 7919 % 13])  # some seconds\n"
            "try:\n"
            "    print('calling', flush=True)\n"
            "    netlist._rdp(points, 0.5)\n"
            "except KeyboardInterrupt:\n"
            "    print(time.monotonic(), flush=True)\n"
        )
        process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        try:
            assert process.stdout.readline() == "calling\n"
            time.sleep(0.2)  # a call takes some seconds
            sent = time.monotonic()
            process.send_signal(signal.SIGINT)
            printed, _ = process.communicate(timeout=120)
        finally:
            process.kill()
            process.wait()
        assert process.returncode == 0
        assert float(printed) - sent < 1.0


class TestLineDists:
    def test_distances_from_the_line_not_the_segment(self):
        points = np.array([(0, 0), (1, 0.1), (2, 0), (5, 0), (1, -3)])
        dists = netlist._line_dists(points, points[0], points[2])
        assert dists.tolist() == pytest.approx([0, 0.1, 0, 0, 3])
        np.testing.assert_array_equal(dists, bench.numpy_line_dists(points, points[0], points[2]))

    def test_equal_ends_measure_from_the_point(self):
        points = np.array([(0.0, 0.0), (3.0, 4.0)])
        assert netlist._line_dists(points, points[0], np.zeros(2)).tolist() == [0.0, 5.0]
