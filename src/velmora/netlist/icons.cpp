// velmora.netlist: icon outlines of the PDK's cells, in the unit square of each cell's box, and
// their path texts on a 100 by 100 box.
#include "runtime/runtime.hpp"

#include "velmora/netlist/netlist.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace velmora::netlist {

namespace {

using Vertex = std::pair<double, double>;

py::list outline(const std::vector<Vertex>& vertices) {
    py::list result;
    for (auto [x, y] : vertices) result.append(py::make_tuple(x, y));
    return result;
}

// The fixed outlines; each use gets a new list.
py::list default_outline() {
    return outline({{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}});
}
py::list straight_outline() {
    return outline({{0.0, 0.40}, {1.0, 0.40}, {1.0, 0.60}, {0.0, 0.60}});
}
py::list taper_outline() { return outline({{0.0, 0.40}, {1.0, 0.1}, {1.0, 0.9}, {0.0, 0.60}}); }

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

// The simplified vertices scaled into the cell's box, (0, 0) its lower-left corner.
std::vector<Vertex> scaled(Frame& f, const py::object& simplified, const py::object& cell) {
    py::object box = cell.attr("bbox");
    py::object lower = box[py::int_(0)], upper = box[py::int_(1)];
    double x0 = real(lower[py::int_(0)]), y0 = real(lower[py::int_(1)]);
    double width = real(upper[py::int_(0)]) - x0, height = real(upper[py::int_(1)]) - y0;
    py::object np = f.global("np");
    py::object rows = np.attr("asarray")(simplified, "dtype"_a = np.attr("float64"));
    std::vector<Vertex> vertices;
    for (py::handle row : rows) {
        auto [x, y] = rt::unpack2(row);
        double fx = (real(x) - x0) / width;
        double fy = (real(y) - y0) / height;
        vertices.emplace_back(fx, fy);
    }
    return vertices;
}

// A coupler's icon: the outline at half height above the middle line, then mirrored below it.
std::vector<Vertex> coupler_halves(const std::vector<Vertex>& vertices) {
    // A replaced `_rdp` may report rows in its shape that its values lack.
    if (vertices.empty()) rt::raise(PyExc_ValueError, "min() arg is an empty sequence");
    double ymin = vertices.front().second;
    for (const auto& v : vertices) ymin = std::min(ymin, v.second);
    std::vector<Vertex> halves;
    for (const auto& [x, y] : vertices) halves.emplace_back(x, 0.5 + ((y - ymin) + 0.05) / 2);
    for (const auto& [x, y] : vertices) halves.emplace_back(x, 0.5 - ((y - ymin) + 0.05) / 2);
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

    std::vector<Vertex> vertices = scaled(f, simplified, cell);
    if (name_has(name, "coupler")) vertices = coupler_halves(vertices);
    return outline(vertices);
}

}  // namespace velmora::netlist
