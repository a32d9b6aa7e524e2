// velmora.netlist: schematic positions of new instances, from where the built cell places them,
// and of new exposed ports, on four rows around the instances by the side they face.
#include "runtime/runtime.hpp"

#include "velmora/netlist/netlist.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::netlist {

namespace {

// The keys of a placement entry, made once per call and shared by its loops.
struct Axes {
    py::str x{"x"}, y{"y"};
};

py::dict point(const Axes& axes, py::handle x, py::handle y) {
    py::dict entry;
    rt::check(PyDict_SetItem(entry.ptr(), axes.x.ptr(), x.ptr()) == 0);
    rt::check(PyDict_SetItem(entry.ptr(), axes.y.ptr(), y.ptr()) == 0);
    return entry;
}

py::object negative(py::handle value) { return rt::steal(PyNumber_Negative(value.ptr())); }

bool compare(py::handle a, py::handle b, int op) {
    return rt::truth(rt::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }

// `min(values)` with `before` as `<`, or `max(values)` with `before` as `>`: each later value
// is compared with the best so far (never the first with itself), and the first of equal
// values wins.
template <typename Values, typename Before> auto extreme(const Values& values, Before&& before) {
    auto best = values.front();
    for (std::size_t i = 1; i < values.size(); ++i)
        if (before(values[i], best)) best = values[i];
    return best;
}

// `round(value)` of a float: the nearest integer, halves to the even one.
py::object round_to_int(double value) {
    return rt::steal(PyLong_FromDouble(std::nearbyint(value)));
}

// `100 + round(value)`.
py::object offset_round(double value) {
    double rounded = std::nearbyint(value);
    if (std::fabs(rounded) < 0x1p52) return rt::steal(PyLong_FromDouble(rounded + 100));
    return rt::steal(PyNumber_Add(py::int_(100).ptr(), round_to_int(value).ptr()));
}

// A coordinate that arithmetic on doubles treats exactly as the interpreter does: a float, or an
// int small enough that it and its differences are exact doubles.
bool as_plain_double(PyObject* value, double& out) {
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    constexpr long long limit = 1LL << 52;
    if (overflow != 0 || number > limit || number < -limit) return false;
    out = static_cast<double>(number);
    return true;
}

// The working table of positions: key to (x, y). A later write to a key replaces its entry in
// place, as in a mapping.
class Positions {
   public:
    void set(py::handle key, py::object x, py::object y) {
        PyObject* found = PyDict_GetItemWithError(slots_.ptr(), key.ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (found != nullptr) {
            std::size_t slot = PyLong_AsSize_t(found);
            xs_[slot] = std::move(x);
            ys_[slot] = std::move(y);
            entries_[slot] = py::object();
            return;
        }
        rt::set_item(slots_, key, py::int_(xs_.size()));
        xs_.push_back(std::move(x));
        ys_.push_back(std::move(y));
        entries_.emplace_back();
    }

    // `positions[key]`: the {x, y} mapping of the key, one and the same object for every
    // lookup until the key is written again (an exposed port named like an instance hands
    // its mapping to both placements).
    py::dict entry(const Axes& axes, py::handle key) {
        std::size_t slot = PyLong_AsSize_t(rt::item(slots_, key).ptr());
        if (!entries_[slot]) entries_[slot] = point(axes, xs_[slot], ys_[slot]);
        return py::reinterpret_borrow<py::dict>(entries_[slot]);
    }

    // Shifts the smallest coordinates to 0 and scales the spread (at least 10 units, which also
    // keeps the divisors from being zero) into the instance box: 100 + round(x / max_x * width).
    void shift_and_scale(const py::object& round, double width, double height) {
        if (xs_.empty()) rt::raise_min_of_empty();
        std::fill(entries_.begin(), entries_.end(), py::object());
        std::vector<double> x(xs_.size()), y(ys_.size());
        bool plain = true;
        for (std::size_t i = 0; plain && i < xs_.size(); ++i)
            plain = as_plain_double(xs_[i].ptr(), x[i]) && as_plain_double(ys_[i].ptr(), y[i]);
        if (plain)
            scale_doubles(x, y, width, height);
        else
            scale_objects(round, width, height);
    }

   private:
    void scale_doubles(std::vector<double>& x, std::vector<double>& y, double width,
                       double height) {
        auto is_less = [](double a, double b) { return a < b; };
        auto is_greater = [](double a, double b) { return a > b; };
        double min_x = extreme(x, is_less), min_y = extreme(y, is_less);
        for (double& v : x) v -= min_x;
        for (double& v : y) v -= min_y;
        double max_x = extreme(x, is_greater), max_y = extreme(y, is_greater);
        if (max_x < 10) max_x = 10;
        if (max_y < 10) max_y = 10;
        for (std::size_t i = 0; i < x.size(); ++i) {
            xs_[i] = offset_round(x[i] / max_x * width);
            ys_[i] = offset_round(y[i] / max_y * height);
        }
    }

    void scale_objects(const py::object& round, double width, double height) {
        auto is_less = [](const py::object& a, const py::object& b) { return less(a, b); };
        auto is_greater = [](const py::object& a, const py::object& b) {
            return compare(a, b, Py_GT);
        };
        py::object min_x = extreme(xs_, is_less), min_y = extreme(ys_, is_less);
        for (std::size_t i = 0; i < xs_.size(); ++i) {
            xs_[i] = rt::steal(PyNumber_Subtract(xs_[i].ptr(), min_x.ptr()));
            ys_[i] = rt::steal(PyNumber_Subtract(ys_[i].ptr(), min_y.ptr()));
        }
        py::object ten = py::int_(10);
        py::object max_x = extreme(xs_, is_greater), max_y = extreme(ys_, is_greater);
        if (less(max_x, ten)) max_x = ten;
        if (less(max_y, ten)) max_y = ten;
        py::int_ hundred(100);
        py::float_ w(width), h(height);
        auto scale = [&](py::handle value, py::handle extent, py::handle size) {
            py::object fraction = rt::steal(PyNumber_TrueDivide(value.ptr(), extent.ptr()));
            py::object stretched = rt::steal(PyNumber_Multiply(fraction.ptr(), size.ptr()));
            return rt::steal(PyNumber_Add(hundred.ptr(), round(stretched).ptr()));
        };
        for (std::size_t i = 0; i < xs_.size(); ++i) {
            xs_[i] = scale(xs_[i], max_x, w);
            ys_[i] = scale(ys_[i], max_y, h);
        }
    }

    py::dict slots_;
    std::vector<py::object> xs_, ys_;
    std::vector<py::object> entries_;  // the mappings handed out, made on first lookup
};

// Raw positions: the built cell's instances (y pointing down) and their ports; a netlist
// instance that the cell lacks sits at (10, -10).
void add_raw_positions(rt::Yielding& yielding, Positions& positions, py::handle netlist,
                       const py::dict& references) {
    py::str x_key("x"), y_key("y"), ports_key("ports"), center_key("center"), name_key("name");
    for (py::handle key : rt::item(netlist, "instances")) {
        yielding.yield_point();
        py::object instance_name = rt::expect_str(py::reinterpret_borrow<py::object>(key));
        if (!rt::contains(references, instance_name)) {
            positions.set(instance_name, py::int_(10), py::int_(-10));
            continue;
        }
        py::object instance = rt::item(references, instance_name);
        py::object x = instance.attr(x_key);  // x before y
        positions.set(instance_name, x, negative(instance.attr(y_key)));
        for (py::handle port : instance.attr(ports_key)) {
            yielding.yield_point();
            auto [cx, cy] = rt::unpack2(port.attr(center_key));
            // The entry is made before its key, so y is negated before the name is read.
            py::object y = negative(cy);
            py::object reference = rt::steal(
                PyUnicode_FromFormat("%S,%S", instance_name.ptr(), port.attr(name_key).ptr()));
            positions.set(reference, cx, y);
        }
    }
}

// The exposed ports whose side is `side` (or, with `side` null, any side but n, e and s).
py::list ports_on_side(Frame& f, rt::Yielding& yielding, py::handle netlist, const char* side) {
    py::list found;
    for (py::handle port : rt::item(netlist, "ports")) {
        yielding.yield_point();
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
    if (rt::catch_ordinary([&] { cell = f.global("lm").attr("get_component")(name); }))
        return result;

    Axes axes;
    rt::Yielding yielding;
    py::dict references;
    for (py::handle instance : cell.attr("insts")) {
        yielding.yield_point();
        py::object cut = instance.attr("name").attr("split")("_transformed")[py::int_(0)];
        rt::set_item(references, cut, instance);
    }
    Positions positions;
    add_raw_positions(yielding, positions, netlist, references);
    positions.shift_and_scale(f.global("round"), width, height);

    py::list nports = ports_on_side(f, yielding, netlist, "n");
    py::list eports = ports_on_side(f, yielding, netlist, "e");
    py::list sports = ports_on_side(f, yielding, netlist, "s");
    py::list wports = ports_on_side(f, yielding, netlist, nullptr);
    double dn = spacing(width, nports), de = spacing(height, eports);
    double ds = spacing(width, sports), dw = spacing(height, wports);
    auto slot = [](double d, std::size_t i) {
        return round_to_int(0.5 * d + static_cast<double>(i) * d);
    };
    for (std::size_t i = 0; i < nports.size(); ++i)
        positions.set(nports[i], slot(dn, i), py::int_(50));
    for (std::size_t i = 0; i < eports.size(); ++i)
        positions.set(eports[i], py::float_(width + 150), slot(de, i));
    for (std::size_t i = 0; i < sports.size(); ++i)
        positions.set(sports[i], slot(ds, i), py::float_(height + 150));
    for (std::size_t i = 0; i < wports.size(); ++i)
        positions.set(wports[i], py::int_(50), slot(dw, i));

    // Each entry is looked up afresh through the block, as the step writes them one by one.
    py::str info_key("info"), schematic_key("schematic");
    auto block_entry = [&](const py::str& key) {
        return rt::item(rt::item(rt::item(netlist, info_key), schematic_key), key);
    };
    py::str placements("placements"), port_placements("port_placements");
    Py_ssize_t num_instances = py::len(rt::item(netlist, "instances"));
    for (py::handle key : rt::item(netlist, "instances")) {
        yielding.yield_point();
        if (rt::contains(block_entry(placements), key)) continue;
        py::object entry = num_instances == 1
                               ? py::object(point(axes, py::float_(std::floor(width / 2)),
                                                  py::float_(std::floor(height / 2))))
                               : positions.entry(axes, key);
        rt::set_item(block_entry(placements), key, entry);
    }
    for (py::handle port : rt::item(netlist, "ports")) {
        yielding.yield_point();
        if (rt::contains(block_entry(port_placements), port)) continue;
        rt::set_item(block_entry(port_placements), port, positions.entry(axes, port));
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
