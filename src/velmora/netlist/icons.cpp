// velmora.netlist: icon outlines of the PDK's cells, in the unit square of each cell's box, and
// their path texts on a 100 by 100 box.
#include "runtime/runtime.hpp"

#include "velmora/netlist/netlist.hpp"

#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::netlist {

namespace {

using Vertex = std::pair<double, double>;

py::list fixed_outline(const std::vector<Vertex>& vertices) {
    py::list result;
    for (auto [x, y] : vertices) result.append(py::make_tuple(x, y));
    return result;
}

// The fixed outlines; each use gets a new list.
py::list default_outline() {
    return fixed_outline({{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}});
}
py::list straight_outline() {
    return fixed_outline({{0.0, 0.40}, {1.0, 0.40}, {1.0, 0.60}, {0.0, 0.60}});
}
py::list taper_outline() {
    return fixed_outline({{0.0, 0.40}, {1.0, 0.1}, {1.0, 0.9}, {0.0, 0.60}});
}

bool name_has(py::handle name, const char* part) { return rt::contains(name, py::str(part)); }

double real(py::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// The traced cell's polygons on the best-ranked of its layers (the one that most of the PDK's
// cells use), or None when none of its layers is ranked.
py::object best_ranked_polygons(Frame& f, const py::object& cell) {
    py::dict layer_priority;
    Py_ssize_t rank = 0;
    for (py::handle layer : f.global("most_common_layers")())
        rt::set_item(layer_priority, layer, py::int_(rank++));

    py::object copy = cell.attr("dup")();
    copy.attr("flatten")();
    py::dict polys;  // layer key -> its polygons, in order of first appearance
    for (py::handle polygon : copy.attr("polygons")) {
        py::object layer = polygon.attr("layer");  // layer before datatype
        py::object key = py::make_tuple(layer, polygon.attr("datatype"));
        py::object group = polys.attr("setdefault")(key, py::list());
        group.attr("append")(polygon);
    }
    py::object best, best_priority;
    for_each_item(polys, [&](py::handle key, py::handle group) {
        if (!rt::contains(layer_priority, key)) return;
        py::object priority = rt::item(layer_priority, key);
        if (!best || rt::truth(rt::steal(
                         PyObject_RichCompare(priority.ptr(), best_priority.ptr(), Py_LT)))) {
            best = py::reinterpret_borrow<py::object>(group);
            best_priority = priority;
        }
    });
    return best ? best : py::none();
}

// A vertex as the scaling leaves it: its coordinates as numpy's arithmetic gives them (Python
// floats on the double path).
using Point = std::pair<py::object, py::object>;

// The outline as pairs of doubles, each coordinate as float() gives it.
py::list outline(const std::vector<Point>& vertices) {
    py::list result;
    for (const auto& [x, y] : vertices) {
        double fx = real(x);
        double fy = real(y);
        result.append(py::make_tuple(fx, fy));
    }
    return result;
}

py::object arithmetic(binaryfunc operation, py::handle a, py::handle b) {
    return rt::steal(operation(a.ptr(), b.ptr()));
}

// A numpy array of native doubles with `ndim` dimensions and `columns` entries along the last.
bool double_rows(Frame& f, py::handle value, int ndim, Py_ssize_t columns) {
    py::object np = f.global("np");
    if (!py::isinstance(value, np.attr("ndarray"))) return false;
    if (!rt::equal(value.attr("dtype"), np.attr("dtype")("float64"))) return false;
    py::tuple shape = value.attr("shape");
    return static_cast<int>(shape.size()) == ndim &&
           rt::equal(shape[shape.size() - 1], py::int_(columns));
}

// A quotient that numpy gives with no floating-point flag raised: finite, and not so small that
// it underflowed (the numerator's and denominator's own flags showed in the quotient already).
bool clean_quotient(double numerator, double quotient) {
    if (!std::isfinite(quotient)) return false;
    if (quotient == 0.0) return numerator == 0.0;
    return std::fabs(quotient) >= DBL_MIN;
}

// `(points - lower) / (upper - lower)` on native doubles, in the same operations and order as
// numpy's; nothing when a result would differ from numpy's in any way (a flag, and so a warning,
// that numpy would raise).
std::optional<std::vector<Point>> scaled_doubles(const py::object& points, const py::object& lower,
                                                  const py::object& upper) {
    double x0 = real(lower[py::int_(0)]), y0 = real(lower[py::int_(1)]);
    double x1 = real(upper[py::int_(0)]), y1 = real(upper[py::int_(1)]);
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return std::nullopt;
    double width = x1 - x0, height = y1 - y0;
    std::vector<Point> vertices;
    for (py::handle row : points.attr("tolist")()) {
        auto [x, y] = rt::unpack2(row);
        double dx = real(x) - x0, dy = real(y) - y0;
        double fx = dx / width, fy = dy / height;
        if (!clean_quotient(dx, fx) || !clean_quotient(dy, fy)) return std::nullopt;
        vertices.emplace_back(py::float_(fx), py::float_(fy));
    }
    return vertices;
}

// The simplified vertices scaled into the cell's box, (0, 0) its lower-left corner: numpy's
// `(points - lower) / (upper - lower)`, with numpy's types, rounding and warnings (a zero-width
// box warns of an invalid value, an error under -W error). Rows and corners of doubles take a
// path in C++ whenever it gives exactly numpy's result.
std::vector<Point> scaled(Frame& f, const py::object& simplified, const py::object& cell) {
    py::object np = f.global("np");
    py::object box = cell.attr("bbox");
    py::object lower = np.attr("asarray")(box[py::int_(0)]);
    py::object upper = np.attr("asarray")(box[py::int_(1)]);
    if (double_rows(f, simplified, 2, 2) && double_rows(f, lower, 1, 2) &&
        double_rows(f, upper, 1, 2))
        if (auto vertices = scaled_doubles(simplified, lower, upper)) return *vertices;
    py::object shifted = arithmetic(PyNumber_Subtract, simplified, lower);
    py::object span = arithmetic(PyNumber_Subtract, upper, lower);
    py::object rows = arithmetic(PyNumber_TrueDivide, shifted, span);
    std::vector<Point> vertices;
    for (py::handle row : rows) {
        auto [x, y] = rt::unpack2(row);
        vertices.emplace_back(std::move(x), std::move(y));
    }
    return vertices;
}

// A coupler's icon: the outline at half height above the middle line, then mirrored below it,
// in the arithmetic of the coordinates' own type.
std::vector<Point> coupler_halves(const std::vector<Point>& vertices) {
    if (vertices.empty()) rt::raise_min_of_empty();
    py::object ymin = vertices.front().second;  // min(): the first of equal values
    for (std::size_t i = 1; i < vertices.size(); ++i)
        if (rt::truth(rt::steal(PyObject_RichCompare(vertices[i].second.ptr(), ymin.ptr(), Py_LT))))
            ymin = vertices[i].second;
    py::float_ middle(0.5), margin(0.05);
    py::int_ two(2);
    auto half = [&](const py::object& y) {
        py::object rise = arithmetic(PyNumber_Add, arithmetic(PyNumber_Subtract, y, ymin), margin);
        return arithmetic(PyNumber_TrueDivide, rise, two);
    };
    std::vector<Point> halves;
    for (const auto& [x, y] : vertices)
        halves.emplace_back(x, arithmetic(PyNumber_Add, middle, half(y)));
    for (const auto& [x, y] : vertices)
        halves.emplace_back(x, arithmetic(PyNumber_Subtract, middle, half(y)));
    return halves;
}

// A float as the interpreter writes it (shortest round trip, "25.0", "1e-05").
std::string float_text(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw py::error_already_set();
    std::string result(text);
    PyMem_Free(text);
    return result;
}

// "M X Y L X Y ... Z" on a 100 by 100 box, y pointing down.
py::str path_text(py::handle vertices) {
    std::string text;
    bool first = true;
    for (py::handle vertex : vertices) {
        auto [x, y] = rt::unpack2(vertex);
        text += first ? "M " : "L ";
        std::string x_text = float_text(100 * real(x));
        std::string y_text = float_text(100 - 100 * real(y));
        text += x_text + " " + y_text + " ";
        first = false;
    }
    text += "Z";
    return py::str(text);
}

}  // namespace

py::object _get_icon_poly(Frame& f) {
    py::handle name = f[0];
    bool listed = rt::contains(f.global("get_all_pics")(), name);
    py::object cached = f.global("_get_icon_poly_cached");
    return listed ? cached(name) : cached.attr("__wrapped__")(name);
}

py::object _get_icon_polys(Frame& f) {
    py::dict icons;
    for (py::handle name : f.global("get_pdk_pics")())
        rt::set_item(icons, name, f.global("_get_icon_poly")(name));
    return icons;
}

py::object _get_icon_poly_strings(Frame& f) {
    py::dict poly_strings;
    for_each_item(f.global("_get_icon_polys")(), [&](py::handle name, py::handle vertices) {
        rt::set_item(poly_strings, name, path_text(vertices));
    });
    return poly_strings;
}

py::object _get_icon_poly_cached(Frame& f) {
    py::handle name = f[0];
    py::list fallback = default_outline();
    if (!rt::truth(f.global("is_pdk_pic")(name))) return fallback;
    py::list straight = straight_outline(), taper = taper_outline();
    if (name_has(name, "straight")) return straight;
    if (name_has(name, "taper") || name_has(name, "trans")) return taper;

    py::object cell;
    if (rt::catch_ordinary([&] { cell = f.global("lm").attr("get_component")(name); }))
        return fallback;
    py::object polygons = best_ranked_polygons(f, cell);
    if (polygons.is_none()) return fallback;
    py::object merged =
        f.global("gdstk").attr("boolean")(polygons, py::list(), "operation"_a = "or");
    if (!rt::truth(merged)) return fallback;
    py::object points = f.global("np").attr("asarray")(merged[py::int_(0)].attr("points"));
    py::object simplified = f.global("_rdp")(points);
    Py_ssize_t count = py::tuple(simplified.attr("shape"))[0].cast<Py_ssize_t>();
    if (count < 3 || count > 100) return fallback;

    std::vector<Point> vertices = scaled(f, simplified, cell);
    if (name_has(name, "coupler")) vertices = coupler_halves(vertices);
    return outline(vertices);
}

}  // namespace velmora::netlist
