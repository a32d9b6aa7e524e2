// velmora.netlist: Ramer-Douglas-Peucker simplification of an open polyline, and the distances
// of points from the line through two points.
//
// The splitting works from an explicit list of stretches instead of recursing, so a polyline of
// any length needs no deeper stack. For rows of doubles the distances are computed in C++ with the
// very operations, in the very order, that the numpy formula uses, so the rows kept are the same
// to the last bit; rows of any other type are measured by numpy in that type. A long run on rows
// of doubles lets go of the interpreter lock, so other threads run meanwhile.
#include "runtime/runtime.hpp"

#include "velmora/netlist/netlist.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::netlist {

namespace {

// How numpy's linalg.norm of a two-component vector rounds on this machine: it takes
// sqrt(v . v), and the dot product comes from BLAS, which may fuse the multiply-add.
enum class NormStyle : int { Unknown, Plain, Fused, Numpy };
std::atomic<int> norm_style{static_cast<int>(NormStyle::Unknown)};

double plain_norm(double x, double y) { return std::sqrt(x * x + y * y); }
double fused_norm(double x, double y) { return std::sqrt(std::fma(y, y, x * x)); }

// Asks numpy's norm on vectors where the plain and the fused forms differ; when it agrees with
// neither form throughout, every norm is taken from numpy itself.
NormStyle detect_norm_style(Frame& f) {
    py::object np = f.global("np");
    py::object norm = np.attr("linalg").attr("norm");
    int plain = 0, fused = 0, probes = 0;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0 * 200.0 - 100.0;
    };
    for (int i = 0; i < 10000 && probes < 16; ++i) {
        double x = next(), y = next();
        if (plain_norm(x, y) == fused_norm(x, y)) continue;
        ++probes;
        double reference = norm(np.attr("array")(py::make_tuple(x, y))).cast<double>();
        plain += reference == plain_norm(x, y);
        fused += reference == fused_norm(x, y);
    }
    if (plain == probes) return NormStyle::Plain;
    if (fused == probes) return NormStyle::Fused;
    return NormStyle::Numpy;
}

// How numpy's norm rounds, found out once per process.
NormStyle norm_style_of(Frame& f) {
    auto style = static_cast<NormStyle>(norm_style.load());
    if (style == NormStyle::Unknown) {
        style = detect_norm_style(f);
        norm_style.store(static_cast<int>(style));
    }
    return style;
}

// Refuses an array that is not rows of (x, y).
void check_point_rows(const py::object& array) {
    py::tuple shape = array.attr("shape");
    if (shape.size() != 2 || shape[1].cast<Py_ssize_t>() != 2)
        rt::raise(PyExc_ValueError, "points must be rows of two coordinates, got shape %S",
                  shape.ptr());
}

// Rows of (x, y) doubles, read from a C-contiguous float64 copy of the point array.
class Points {
   public:
    Points(Frame& f, const py::object& array) {
        py::object np = f.global("np");
        data_ = np.attr("ascontiguousarray")(array, "dtype"_a = np.attr("float64"));
        check_point_rows(data_);
        // The rows are read straight from the buffer, so the buffer itself must be what was
        // asked for (a replaced `np` may hand back anything).
        rt::check(PyObject_GetBuffer(data_.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0);
        if (!holds_double_rows()) {
            PyBuffer_Release(&view_);  // the destructor does not run for a failed constructor
            rt::raise(PyExc_ValueError, "points must convert to C-contiguous float64 rows of two");
        }
        rows_ = static_cast<std::size_t>(view_.shape[0]);
    }
    ~Points() { PyBuffer_Release(&view_); }
    Points(const Points&) = delete;
    Points& operator=(const Points&) = delete;

    std::size_t rows() const { return rows_; }
    double x(std::size_t i) const { return static_cast<const double*>(view_.buf)[2 * i]; }
    double y(std::size_t i) const { return static_cast<const double*>(view_.buf)[2 * i + 1]; }

   private:
    bool holds_double_rows() const {
        std::string_view format = view_.format ? view_.format : "B";
        bool native_prefix = !format.empty() && (format[0] == '@' || format[0] == '=' ||
                                                 (PY_LITTLE_ENDIAN && format[0] == '<'));
        if (native_prefix) format.remove_prefix(1);
        return format == "d" && view_.itemsize == sizeof(double) && view_.ndim == 2 &&
               view_.shape != nullptr && view_.shape[1] == 2 &&
               PyBuffer_IsContiguous(&view_, 'C');
    }

    py::object data_;
    Py_buffer view_{};
    std::size_t rows_ = 0;
};

// The farthest row of one stretch from the line through its ends (the first of equal
// distances, a NaN counting as the largest, as numpy's argmax has it), and whether it lies
// farther than `eps`.
struct Split {
    std::size_t index;
    bool farther;
};

// `norm(x, y)` gives the length of the line's direction exactly as numpy's linalg.norm does.
template <typename Norm>
Split farthest_row(const Points& p, std::size_t first, std::size_t last, double eps, Norm&& norm) {
    double sx = p.x(first), sy = p.y(first), ex = p.x(last), ey = p.y(last);
    bool degenerate = sx == ex && sy == ey;
    double vx = ex - sx, vy = ey - sy;
    double length = degenerate ? 0.0 : norm(vx, vy);
    std::size_t index = first;
    double dmax = 0.0;
    for (std::size_t i = first; i <= last; ++i) {
        double d;
        if (degenerate) {
            double dx = p.x(i) - sx, dy = p.y(i) - sy;
            d = std::sqrt(dx * dx + dy * dy);
        } else {
            double cross = vx * (sy - p.y(i)) - vy * (sx - p.x(i));
            d = std::fabs(cross) / length;
        }
        if (std::isnan(d)) return {i, false};
        if (i == first || d > dmax) {
            dmax = d;
            index = i;
        }
    }
    return {index, dmax > eps};
}

// The same through the module's `_line_dists`: a replaced one, or its numpy arithmetic for rows
// that are not doubles.
Split farthest_row_with(Frame& f, const py::object& line_dists, const py::object& array,
                        std::size_t first, std::size_t last, double eps) {
    py::object stretch =
        array[py::slice(static_cast<Py_ssize_t>(first), static_cast<Py_ssize_t>(last + 1), 1)];
    py::object dists = line_dists(stretch, stretch[py::int_(0)], stretch[py::int_(-1)]);
    py::object index = f.global("np").attr("argmax")(dists);
    py::object dmax = rt::item(dists, index);
    bool farther =
        rt::truth(rt::steal(PyObject_RichCompare(dmax.ptr(), py::float_(eps).ptr(), Py_GT)));
    return {first + index.cast<std::size_t>(), farther};
}

// Whether `function` is still this module's own `_line_dists`.
bool is_own_line_dists(py::handle function) {
    if (Py_TYPE(function.ptr()) != rt::detail::function_type()) return false;
    return reinterpret_cast<rt::detail::FunctionObject*>(function.ptr())->spec->impl ==
           &_line_dists;
}

using Stretches = std::vector<std::pair<std::size_t, std::size_t>>;

// Rows measured between two looks at pending signals (Ctrl-C), some milliseconds' work.
constexpr std::size_t kRowsBetweenSignalChecks = std::size_t{1} << 22;
// Rows measured before the interpreter lock is let go: a short call keeps it, as taking it back
// from a busy thread can take the interpreter's whole switch interval.
constexpr std::size_t kRowsHoldingTheLock = std::size_t{1} << 18;

// Splits stretches, the last first, until none is left or `budget` rows have been measured;
// returns whether none is left. `measure(first, last)` finds a stretch's split.
template <typename Measure>
bool split_stretches(Stretches& stretches, std::vector<char>& keep, std::size_t budget,
                     Measure&& measure) {
    std::size_t work = 0;
    while (!stretches.empty()) {
        if (work >= budget) return false;
        auto [first, last] = stretches.back();
        stretches.pop_back();
        if (last - first < 2) continue;  // two rows: both are ends
        work += last - first + 1;
        Split split = measure(first, last);
        // Only an inner row splits, so every stretch is shorter than the one it came from
        // (a negative tolerance thus acts like 0).
        if (!split.farther || split.index <= first || split.index >= last) continue;
        keep[split.index] = 1;
        stretches.emplace_back(split.index, last);
        stretches.emplace_back(first, split.index);
    }
    return true;
}

// Splits every stretch, looking at pending signals between chunks of work, so that long runs
// stay interruptible.
template <typename Measure>
void split_all(Stretches& stretches, std::vector<char>& keep, Measure&& measure) {
    while (!split_stretches(stretches, keep, kRowsBetweenSignalChecks, measure))
        rt::check(PyErr_CheckSignals() == 0);
}

// The same for a measure that touches no Python object, only memory that this call owns or holds
// a reference to: after a first short chunk, each chunk runs without the interpreter lock. The
// lock is taken back between chunks to look at signals; a daemon thread that the interpreter
// ends at exit ends there (the interpreter's pthread_exit passes our frames by, see
// src/runtime/finalizing_unwind.cpp, so nothing of ours runs without the lock).
template <typename Measure>
void split_all_unlocked(Stretches& stretches, std::vector<char>& keep, Measure&& measure) {
    if (split_stretches(stretches, keep, kRowsHoldingTheLock, measure)) return;
    for (bool done = false; !done;) {
        rt::check(PyErr_CheckSignals() == 0);
        py::gil_scoped_release unlocked;
        done = split_stretches(stretches, keep, kRowsBetweenSignalChecks, measure);
    }
}

// Rows kept by the simplification, in order: the ends of every stretch that is not split.
std::vector<Py_ssize_t> kept_rows(Frame& f, const py::object& array, std::size_t rows, double eps) {
    py::object line_dists = f.global("_line_dists");
    // Rows of doubles are measured in C++; rows of any other type (float32, integers, objects)
    // through numpy, in their own type, so that rounding and the comparison with `eps` are
    // those of that type.
    bool own = is_own_line_dists(line_dists);
    if (own && !rt::equal(array.attr("dtype"), f.global("np").attr("float64"))) {
        check_point_rows(array);
        own = false;
    }
    std::optional<Points> points;
    if (own) {
        points.emplace(f, array);
        if (points->rows() != rows)
            rt::raise(PyExc_ValueError, "the float64 copy of the points has %zu rows, not %zu",
                      points->rows(), rows);
    }

    std::vector<char> keep(rows, 0);
    keep.front() = keep.back() = 1;
    Stretches stretches{{0, rows - 1}};
    NormStyle style = own ? norm_style_of(f) : NormStyle::Unknown;
    if (style == NormStyle::Plain || style == NormStyle::Fused) {
        auto norm = style == NormStyle::Plain ? plain_norm : fused_norm;
        split_all_unlocked(stretches, keep, [&](std::size_t first, std::size_t last) {
            return farthest_row(*points, first, last, eps, norm);
        });
    } else if (own) {
        auto numpy_norm = [&](double x, double y) {
            py::object np = f.global("np");
            py::object vector = np.attr("array")(py::make_tuple(x, y));
            return np.attr("linalg").attr("norm")(vector).cast<double>();
        };
        split_all(stretches, keep, [&](std::size_t first, std::size_t last) {
            return farthest_row(*points, first, last, eps, numpy_norm);
        });
    } else {
        split_all(stretches, keep, [&](std::size_t first, std::size_t last) {
            return farthest_row_with(f, line_dists, array, first, last, eps);
        });
    }
    std::vector<Py_ssize_t> kept;
    for (std::size_t i = 0; i < rows; ++i)
        if (keep[i]) kept.push_back(static_cast<Py_ssize_t>(i));
    return kept;
}

}  // namespace

py::object _rdp(Frame& f) {
    py::object np = f.global("np");
    py::object array = np.attr("asarray")(f[0]);
    double eps = f.real(1);
    py::tuple shape = array.attr("shape");
    if (shape.size() == 0) return np.attr("array")(py::list());
    Py_ssize_t rows = shape[0].cast<Py_ssize_t>();
    if (rows < 3) return array;
    std::vector<Py_ssize_t> kept = kept_rows(f, array, static_cast<std::size_t>(rows), eps);
    // The result has the type that numpy's own steps give it: `array([start, end])` for a
    // stretch that is not split, and `vstack` of such arrays for one that is, which keeps their
    // type (so a big-endian input gives rows in native order, for instance).
    py::list ends;
    ends.append(array[py::int_(0)]);
    ends.append(array[py::int_(-1)]);
    py::object pair = np.attr("array")(ends);
    if (kept.size() == 2) return pair;
    py::list indices;
    for (Py_ssize_t i : kept) indices.append(i);
    py::object taken =
        array.attr("take")(np.attr("array")(indices, "dtype"_a = np.attr("intp")), "axis"_a = 0);
    py::object dtype = pair.attr("dtype");
    if (rt::equal(taken.attr("dtype"), dtype)) return taken;
    return taken.attr("astype")(dtype);
}

py::object _line_dists(Frame& f) {
    py::object np = f.global("np");
    py::handle points = f[0], start = f[1], end = f[2];
    auto sub = [](py::handle a, py::handle b) {
        return rt::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
    };
    py::object norm = np.attr("linalg").attr("norm");
    py::object same = rt::steal(PyObject_RichCompare(start.ptr(), end.ptr(), Py_EQ));
    if (rt::truth(np.attr("all")(same))) return norm(sub(points, start), "axis"_a = 1);
    // The two-component cross product vec x (start - p), written out: numpy 2 deprecates its
    // `cross` for two-component vectors.
    py::object vec = sub(end, start);
    py::object offsets = sub(start, points);
    auto component = [](py::handle a, int i) {
        return rt::item(a, py::make_tuple(py::ellipsis(), i));
    };
    py::object multiply = np.attr("multiply");
    py::object first = multiply(component(vec, 0), component(offsets, 1));
    py::object second = multiply(component(vec, 1), component(offsets, 0));
    py::object cross = np.attr("subtract")(first, second);
    py::object magnitude = np.attr("abs")(cross);
    return np.attr("divide")(magnitude, norm(vec));
}

}  // namespace velmora::netlist
