// velmora.netlist: schematic positions of new instances, from where the built cell places them,
// and of new exposed ports, on four rows around the instances by the side they face.
#include "runtime/runtime.hpp"

#include "velmora/netlist/netlist.hpp"

#include <cmath>

namespace velmora::netlist {

namespace {

py::dict point(py::handle x, py::handle y) {
    py::dict entry;
    entry["x"] = x;
    entry["y"] = y;
    return entry;
}

py::object negative(py::handle value) { return rt::steal(PyNumber_Negative(value.ptr())); }

bool less(py::handle a, py::handle b) {
    return rt::truth(rt::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT)));
}

// `min(v[axis] for v in positions.values())`, or with `largest` the `max`: the first of equal
// values wins.
py::object extreme(const py::dict& positions, const char* axis, bool largest) {
    py::object best;
    for (auto [key, entry] : positions) {
        py::object value = rt::item(entry, axis);
        if (!best || (largest ? less(best, value) : less(value, best))) best = value;
    }
    if (!best) rt::raise(PyExc_ValueError, "%s() arg is an empty sequence", largest ? "max" : "min");
    return best;
}

// `round(value)` of a float: the nearest integer, halves to the even one.
py::object round_to_int(double value) { return rt::steal(PyLong_FromDouble(std::nearbyint(value))); }

// Raw positions: the built cell's instances (y pointing down) and their ports; a netlist
// instance that the cell lacks sits at (10, -10).
py::dict raw_positions(py::handle netlist, const py::dict& references) {
    py::dict positions;
    for (py::handle key : rt::item(netlist, "instances")) {
        py::object instance_name = rt::expect_str(py::reinterpret_borrow<py::object>(key));
        if (!rt::contains(references, instance_name)) {
            rt::set_item(positions, instance_name, point(py::int_(10), py::int_(-10)));
            continue;
        }
        py::object instance = rt::item(references, instance_name);
        rt::set_item(positions, instance_name, point(instance.attr("x"), negative(instance.attr("y"))));
        for (py::handle port : instance.attr("ports")) {
            auto [cx, cy] = rt::unpack2(port.attr("center"));
            py::object reference = rt::steal(
                PyUnicode_FromFormat("%S,%S", instance_name.ptr(), port.attr("name").ptr()));
            rt::set_item(positions, reference, point(cx, negative(cy)));
        }
    }
    return positions;
}

// Shifted so the smallest coordinates are 0, then scaled into the instance box.
py::dict scaled_positions(const py::dict& raw, const py::object& round, double width, double height) {
    py::object min_x = extreme(raw, "x", false), min_y = extreme(raw, "y", false);
    py::dict shifted;
    for (auto [key, entry] : raw) {
        py::object x = rt::steal(PyNumber_Subtract(rt::item(entry, "x").ptr(), min_x.ptr()));
        py::object y = rt::steal(PyNumber_Subtract(rt::item(entry, "y").ptr(), min_y.ptr()));
        rt::set_item(shifted, key, point(x, y));
    }
    // A spread below 10 units counts as 10, which also keeps the divisors from being zero.
    py::int_ ten(10);
    py::object max_x = extreme(shifted, "x", true), max_y = extreme(shifted, "y", true);
    if (less(max_x, ten)) max_x = ten;
    if (less(max_y, ten)) max_y = ten;

    py::int_ hundred(100);
    py::float_ w(width), h(height);
    auto scale = [&](py::handle value, py::handle extent, py::handle size) {
        py::object fraction = rt::steal(PyNumber_TrueDivide(value.ptr(), extent.ptr()));
        py::object stretched = rt::steal(PyNumber_Multiply(fraction.ptr(), size.ptr()));
        return rt::steal(PyNumber_Add(hundred.ptr(), round(stretched).ptr()));
    };
    py::dict positions;
    for (auto [key, entry] : shifted)
        rt::set_item(positions, key,
                     point(scale(rt::item(entry, "x"), max_x, w), scale(rt::item(entry, "y"), max_y, h)));
    return positions;
}

// The exposed ports whose side is `side` (or, with `side` null, any side but n, e and s).
py::list ports_on_side(Frame& f, py::handle netlist, const char* side) {
    py::list found;
    for (py::handle port : rt::item(netlist, "ports")) {
        py::object letter = f.global("_get_orientation")(netlist, port);
        bool on_side = side != nullptr ? rt::equal(letter, py::str(side))
                                       : !rt::contains(py::make_tuple("n", "e", "s"), letter);
        if (on_side) found.append(port);
    }
    return found;
}

double spacing(double extent, const py::list& ports) {
    return extent / static_cast<double>(std::max<std::size_t>(ports.size(), 1));
}

}  // namespace

py::object amend_netlist_with_placement_info(Frame& f) {
    py::handle name = f[0], netlist = f[1];
    double width = f.real(2), height = f.real(3);
    py::object result = py::reinterpret_borrow<py::object>(netlist);
    if (!rt::has_key(netlist, "instances")) return result;
    rt::set_item(netlist, "ports", netlist.attr("get")("ports", py::dict()));
    rt::set_item(netlist, "info", netlist.attr("get")("info", py::dict()));
    py::object info = rt::item(netlist, "info");
    rt::set_item(info, "schematic", info.attr("get")("schematic", py::dict()));

    py::object cell;
    if (rt::catch_ordinary([&] { cell = f.global("lm").attr("get_component")(name); })) return result;

    py::dict references;
    for (py::handle instance : cell.attr("insts")) {
        py::object cut = instance.attr("name").attr("split")("_transformed")[py::int_(0)];
        rt::set_item(references, cut, instance);
    }
    py::dict positions = scaled_positions(raw_positions(netlist, references), f.global("round"), width, height);

    py::list nports = ports_on_side(f, netlist, "n");
    py::list eports = ports_on_side(f, netlist, "e");
    py::list sports = ports_on_side(f, netlist, "s");
    py::list wports = ports_on_side(f, netlist, nullptr);
    double dn = spacing(width, nports), de = spacing(height, eports);
    double ds = spacing(width, sports), dw = spacing(height, wports);
    auto slot = [](double d, std::size_t i) { return round_to_int(0.5 * d + static_cast<double>(i) * d); };
    for (std::size_t i = 0; i < nports.size(); ++i)
        rt::set_item(positions, nports[i], point(slot(dn, i), py::int_(50)));
    for (std::size_t i = 0; i < eports.size(); ++i)
        rt::set_item(positions, eports[i], point(py::float_(width + 150), slot(de, i)));
    for (std::size_t i = 0; i < sports.size(); ++i)
        rt::set_item(positions, sports[i], point(slot(ds, i), py::float_(height + 150)));
    for (std::size_t i = 0; i < wports.size(); ++i)
        rt::set_item(positions, wports[i], point(py::int_(50), slot(dw, i)));

    Py_ssize_t num_instances = py::len(rt::item(netlist, "instances"));
    for (py::handle key : rt::item(netlist, "instances")) {
        if (rt::contains(rt::item(schematic_block(netlist), "placements"), key)) continue;
        py::object entry = num_instances == 1
                               ? py::object(point(py::float_(std::floor(width / 2)),
                                                  py::float_(std::floor(height / 2))))
                               : rt::item(positions, key);
        rt::set_item(rt::item(schematic_block(netlist), "placements"), key, entry);
    }
    for (py::handle port : rt::item(netlist, "ports")) {
        if (rt::contains(rt::item(schematic_block(netlist), "port_placements"), port)) continue;
        rt::set_item(rt::item(schematic_block(netlist), "port_placements"), port, rt::item(positions, port));
    }
    return result;
}

py::object _get_orientation(Frame& f) {
    py::handle netlist = f[0], port = f[1];
    py::object reference = rt::item(rt::item(netlist, "ports"), port);
    auto [instance_name, port_name] = rt::unpack2(reference.attr("split")(","));
    py::object component =
        f.global("_get_component_name")(rt::item(rt::item(netlist, "instances"), instance_name));
    py::object component_ports = rt::item(schematic_block(netlist), "component_ports");
    return component_ports.attr("get")(component, py::dict()).attr("get")(port_name, "e");
}

}  // namespace velmora::netlist
