// velmora.netlist: port sides of a cell, from where its ports sit on its bounding box, and the
// port-info step that records them for every component of a netlist.
#include "runtime/runtime.hpp"

#include "velmora/netlist/netlist.hpp"

#include <tuple>

namespace velmora::netlist {

namespace {

// `min(a, b), max(a, b)`: the first of two equal values wins both, as with the builtins.
std::pair<py::object, py::object> ordered(py::object a, py::object b) {
    py::object low = rt::truth(rt::steal(PyObject_RichCompare(b.ptr(), a.ptr(), Py_LT))) ? b : a;
    py::object high = rt::truth(rt::steal(PyObject_RichCompare(b.ptr(), a.ptr(), Py_GT))) ? b : a;
    return {low, high};
}

py::object multiply(py::handle a, py::handle b) {
    return rt::steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}
py::object subtract(py::handle a, py::handle b) {
    return rt::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}
py::object divide(py::handle a, py::handle b) {
    return rt::steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// The cell to classify when `child` cannot be built by name: the first cell that an instance of
// the cell `parent` places whose name begins with `child`; None when `parent` cannot be built.
py::object placed_cell(Frame& f, py::handle child, py::handle parent) {
    py::object parent_cell;
    if (rt::catch_ordinary([&] { parent_cell = f.global("lm").attr("get_component")(parent); }))
        return py::none();
    // Every instance is looked at; the first match is the cell to classify.
    py::list matches;
    rt::Yielding yielding;
    for (py::handle instance : parent_cell.attr("insts")) {
        yielding.yield_point();
        py::object placed = instance.attr("parent");
        if (rt::truth(placed.attr("name").attr("startswith")(child))) matches.append(placed);
    }
    return rt::item(matches, py::int_(0));
}

// The ports to classify: the netlist's exposed ports, unless the cell lists strictly more.
py::object ports_to_classify(Frame& f, const py::object& cell) {
    py::object natsorted = f.global("natsorted");
    py::list names;
    for (py::handle port : cell.attr("ports"))
        if (!port.is_none()) names.append(rt::text(port.attr("name")));
    py::object cell_ports = natsorted(names);

    py::object extracted;
    try {
        extracted = cell.attr("get_netlist")("allow_multiple"_a = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        extracted = py::dict();  // a key error stands for an empty netlist
    }
    if (!rt::truth(extracted)) return cell_ports;
    py::object netlist_ports = natsorted(rt::item(extracted, "ports"));
    std::size_t cell_count = py::len(cell_ports);
    std::size_t netlist_count = py::len(netlist_ports);
    return cell_count > netlist_count ? cell_ports : netlist_ports;
}

// The side of one point: the nearest edge of the box, each distance scaled by the box's size
// across that edge; ties go n, e, s, w.
py::object orientation(Frame& f) {
    py::handle c = f.closure();  // (n, e, s, w, width, height)
    py::object point = f.global("sg").attr("Point")(py::make_tuple(f[0], f[1]));
    py::handle width = PyTuple_GET_ITEM(c.ptr(), 4), height = PyTuple_GET_ITEM(c.ptr(), 5);
    auto distance = [&](int edge) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(c.ptr(), edge))
            .attr("distance")(point);
    };
    py::object dn = divide(distance(0), height);
    py::object de = divide(distance(1), width);
    py::object ds = divide(distance(2), height);
    py::object dw = divide(distance(3), width);
    py::object index = f.global("np").attr("argmin")(py::list(py::make_tuple(dn, de, ds, dw)));
    py::list letters(py::make_tuple("n", "e", "s", "w"));
    return rt::item(letters, index);
}

py::object make_orientation(Frame& f, const py::object& x0, const py::object& x1,
                            const py::object& y0, const py::object& y1) {
    py::object line = f.global("sg").attr("LineString");
    auto edge = [&](py::handle ax, py::handle ay, py::handle bx, py::handle by) {
        return line("coordinates"_a =
                        py::list(py::make_tuple(py::make_tuple(ax, ay), py::make_tuple(bx, by))));
    };
    py::object n = edge(x0, y1, x1, y1);
    py::object e = edge(x1, y0, x1, y1);
    py::object s = edge(x0, y0, x1, y0);
    py::object w = edge(x0, y0, x0, y1);
    // The side test divides by the height first (for `dn`), then by the width.
    py::object height = subtract(y1, y0);
    py::object width = subtract(x1, x0);
    py::tuple closure = py::make_tuple(n, e, s, w, width, height);
    rt::Def def{"orientation", orientation, {rt::param("x"), rt::param("y")}};
    def.qualname = "_get_ports.<locals>.orientation";
    return rt::make_function(def, f.globals(), closure);
}

// `orientation(*center)`.
py::object call_with_center(const py::object& orientation, py::handle center) {
    PyObject* args = PySequence_Tuple(center.ptr());
    if (args == nullptr) {
        // Only a center that cannot be iterated at all gets the call's message; a type error
        // raised while iterating one is its own.
        bool iterable = Py_TYPE(center.ptr())->tp_iter != nullptr || PySequence_Check(center.ptr());
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || iterable) throw py::error_already_set();
        PyErr_Clear();
        rt::raise(PyExc_TypeError, "orientation() argument after * must be an iterable, not %.200s",
                  Py_TYPE(center.ptr())->tp_name);
    }
    py::object arguments = py::reinterpret_steal<py::object>(args);
    return rt::steal(PyObject_Call(orientation.ptr(), arguments.ptr(), nullptr));
}

}  // namespace

py::object amend_netlist_with_port_info(Frame& f) {
    py::handle netlist = f[0];
    py::set components;
    rt::Yielding yielding;
    for (py::handle key : rt::item(netlist, "instances")) {
        yielding.yield_point();
        py::object name =
            f.global("_get_component_name")(rt::item(rt::item(netlist, "instances"), key));
        rt::check(PySet_Add(components.ptr(), name.ptr()) == 0);
    }
    for (py::handle name : f.global("natsorted")(components)) {
        yielding.yield_point();
        py::object ports = f.global("_get_ports")(name);
        rt::set_item(rt::item(schematic_block(netlist), "component_ports"), name, ports);
    }
    return py::reinterpret_borrow<py::object>(netlist);
}

py::object _get_component_name(Frame& f) {
    py::handle entry = f[0];
    if (rt::is_text(entry)) return py::reinterpret_borrow<py::object>(entry);
    return entry.attr("get")("component", f[1]);
}

py::object _get_ports(Frame& f) {
    py::handle child = f[0];
    py::handle parent = f[1];
    py::object cell;
    if (auto failure =
            rt::catch_ordinary([&] { cell = f.global("lm").attr("get_component")(child); })) {
        // The parent's cell is searched while the failure is being handled: an error of the
        // search (no placed cell matches) carries it as its __context__.
        rt::Handling handling(*failure);
        if (parent.is_none()) return py::dict();
        cell = placed_cell(f, child, parent);
        if (cell.is_none()) return py::dict();
    }
    py::object ports = ports_to_classify(f, cell);

    py::object box = cell.attr("bbox")();
    py::object dbu = cell.attr("layout")().attr("dbu");
    // The corners are read in the order x0, x1, y0, y1.
    py::object x0 = multiply(box.attr("p1").attr("x"), dbu);
    py::object x1 = multiply(box.attr("p2").attr("x"), dbu);
    py::object y0 = multiply(box.attr("p1").attr("y"), dbu);
    py::object y1 = multiply(box.attr("p2").attr("y"), dbu);
    std::tie(x0, x1) = ordered(x0, x1);
    std::tie(y0, y1) = ordered(y0, y1);
    py::object side_of = make_orientation(f, x0, x1, y0, y1);

    py::dict sides;
    for (py::handle name : ports) {
        py::object center = rt::item(cell.attr("ports"), name).attr("center");
        rt::set_item(sides, name, call_with_center(side_of, center));
    }
    return sides;
}

}  // namespace velmora::netlist
