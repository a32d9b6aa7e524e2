// velmora.netlist: the connections that the built layout makes without the netlist declaring
// them, and the hierarchical components of a netlist.
#include "runtime/runtime.hpp"

#include "velmora/netlist/netlist.hpp"

namespace velmora::netlist {

namespace {

// `reference.split(",")` unpacked into instance name and port name.
std::pair<py::object, py::object> split_reference(py::handle reference) {
    // Splits on every comma, and the unpack needs exactly two parts: "mmi1,o2" gives ("mmi1",
    // "o2").
    return rt::unpack2(rt::steal(PyUnicode_Split(reference.ptr(), py::str(",").ptr(), -1)));
}

// `mapping.get(key, "") == other`.
bool maps_to(py::handle mapping, py::handle key, py::handle other) {
    // A missing key yields nullptr with no error set; only an error that is actually set is
    // rethrown.
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object value = found ? py::reinterpret_borrow<py::object>(found) : py::str("");
    return rt::truth(rt::steal(PyObject_RichCompare(value.ptr(), other.ptr(), Py_EQ)));
}

}  // namespace

py::object amend_netlist_with_hierarchy_info(Frame& f) {
    py::handle netlist = f[0];
    py::list hierarchical;
    rt::Yielding yielding;
    // Each instance whose component name is a hierarchical pic is collected.
    for (py::handle entry : rt::item(netlist, "instances").attr("values")()) {
        yielding.yield_point();
        py::object name = f.global("_get_component_name")(entry);
        if (rt::truth(f.global("is_hierarchical_pic")(name)))
            hierarchical.append(f.global("_get_component_name")(entry));
    }
    // The set drops duplicate names, and the natural sort orders "mmi2" before "mmi10".
    py::object sorted = f.global("natsorted")(py::set(hierarchical));
    // The netlist is changed in place and also returned.
    rt::set_item(schematic_block(netlist), "hierarchical", sorted);
    return py::reinterpret_borrow<py::object>(netlist);
}

py::object amend_netlist_with_connection_info(Frame& f) {
    py::handle netlist = f[0];
    // from_yaml works on a deep copy, so building the cell leaves the caller's netlist untouched.
    py::object copy = deep_copy(f, netlist);
    py::object cell = f.global("lm").attr("read").attr("from_yaml")(copy);
    py::object extracted = cell.attr("get_netlist")("allow_multiple"_a = true);
    py::object nets = extracted.attr("pop")("nets", py::list());
    py::object connections = extracted.attr("pop")("connections", py::dict());
    // Nets are folded into the extracted connections, so every link of the built layout is
    // checked.
    py::object merged = f.global("_nets_to_connections")(nets, connections);
    rt::set_item(extracted, "connections", merged);
    rt::Yielding yielding;
    for_each_item(merged, [&](py::handle ip1, py::handle ip2) {
        yielding.yield_point();
        py::object instances = rt::item(netlist, "instances");
        py::object declared = rt::item(netlist, "connections");
        // An implicit link is written under the schematic block's existing implicit_connections
        // mapping, keyed by its first reference.
        if (rt::truth(f.global("_is_implicit_connection")(ip1, ip2, instances, declared)))
            rt::set_item(rt::item(schematic_block(netlist), "implicit_connections"), ip1, ip2);
    });
    return py::reinterpret_borrow<py::object>(netlist);
}

// True only when both instances belong to the netlist and neither direction of the pair is
// declared.
py::object _is_implicit_connection(Frame& f) {
    py::handle ip1 = f[0], ip2 = f[1], instances = f[2], connections = f[3];
    auto [instance1, port1] = split_reference(ip1);
    auto [instance2, port2] = split_reference(ip2);
    if (!rt::contains(instances, instance1)) return py::bool_(false);
    if (!rt::contains(instances, instance2)) return py::bool_(false);
    if (maps_to(connections, ip1, ip2)) return py::bool_(false);
    if (maps_to(connections, ip2, ip1)) return py::bool_(false);
    return py::bool_(true);
}

}  // namespace velmora::netlist
