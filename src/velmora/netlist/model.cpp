// velmora.netlist: the netlist model and its key order, the schematic block reset, the amend
// pipeline, component wrapping and cross-section replacement.
#include "runtime/runtime.hpp"

#include "runtime/deepcopy.hpp"
#include "velmora/netlist/netlist.hpp"

#include <array>

namespace velmora::netlist {

// Copies through whichever object the module binds as `deepcopy` at load time (module.cpp binds
// `copy.deepcopy`), so the copy follows that function's rules for every nested object.
py::object deep_copy(Frame& f, py::handle value) {
    return rt::deep_copy_with(f.global("deepcopy"), value);
}

// Both lookups run on every call, so a caller that replaces `info` or `schematic` in between still
// gets the current block rather than a stale one.
py::object schematic_block(py::handle netlist) {
    return rt::item(rt::item(netlist, "info"), "schematic");
}

namespace {

// The top-level keys of a netlist in their canonical order; all but `pdk` default to a new
// empty mapping.
constexpr std::array<const char*, 7> kCanonicalKeys = {
    "pdk", "instances", "connections", "routes", "ports", "placements", "info"};

// `{**netlist}`: a new dict with the top level of `netlist`.
py::dict shallow_copy(py::handle netlist) {
    // Rejects None with the same TypeError message the interpreter gives for `{**None}`.
    if (netlist.is_none())
        rt::raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    // Exact dicts take the direct copy; any other mapping, subclasses included, is passed to
    // `dict(...)` below, which gives a plain dict either way.
    if (PyDict_CheckExact(netlist.ptr()))
        return py::reinterpret_steal<py::dict>(rt::steal(PyDict_Copy(netlist.ptr())).release());
    return py::reinterpret_steal<py::dict>(
        rt::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), netlist.ptr()))
            .release());
}

// `working.pop(key, fallback)` on an exact dict, the fallback made only when needed.
py::object pop(const py::dict& working, const char* key, py::object (*fallback)()) {
    py::str k(key);
    // A missing key makes the fallback; a lookup error such as an unhashable key is raised instead
    // of being treated as missing.
    PyObject* found = PyDict_GetItemWithError(working.ptr(), k.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return fallback();
    }
    // The value is taken as its own reference before the delete, because deleting drops the dict's
    // reference and could otherwise free the value.
    py::object value = py::reinterpret_borrow<py::object>(found);
    rt::check(PyDict_DelItem(working.ptr(), k.ptr()) == 0);
    return value;
}

// `block[key] = {k: v for k, v in block[key].items() if keep(k)}`, or a new empty mapping
// when the block has no such key. The block is looked up afresh through the netlist.
template <typename Keep>
void prune(rt::Yielding& yielding, py::handle netlist, const char* key, Keep&& keep) {
    if (!rt::has_key(schematic_block(netlist), key)) {
        rt::set_item(schematic_block(netlist), key, py::dict());
        return;
    }
    // Kept entries go into a new dict, so the mapping being iterated is never changed during the
    // loop.
    py::dict kept;
    for_each_item(rt::item(schematic_block(netlist), key), [&](py::handle k, py::handle v) {
        yielding.yield_point();
        if (keep(k)) rt::set_item(kept, k, v);
    });
    rt::set_item(schematic_block(netlist), key, kept);
}

// The connection key of two endpoints: "a-b", each endpoint in its text form.
py::object connection_key(py::handle a, py::handle b) {
    // `%S` uses `str()` of each endpoint; for example "a,o1" and "b,o2" give "a,o1-b,o2".
    return rt::steal(PyUnicode_FromFormat("%S-%S", a.ptr(), b.ptr()));
}

// Fallbacks for `pop`: the empty text is used only for `pdk`.
py::object empty_text() { return py::str(""); }
py::object empty_mapping() { return py::dict(); }

void add(const py::set& keys, const py::object& key) {
    rt::check(PySet_Add(keys.ptr(), key.ptr()) == 0);
}

}  // namespace

// Each step's result passes through `check`, which is `_update_good_netlist` bound to
// `good_netlist`. A truthy result replaces the saved copy and flows on; a falsy one is swapped for
// a deep copy of the last good netlist. A failing step therefore resumes from the previous good
// state instead of stopping the pipeline. `name` is used only by the placement step.
py::object amend_netlist(Frame& f) {
    py::handle name = f[0];
    py::dict good_netlist;
    py::object check = f.global("partial")(f.global("_update_good_netlist"), good_netlist);
    // The argument is deep-copied first, so steps that mutate in place never touch the caller's
    // netlist.
    py::object netlist = check(deep_copy(f, f[1]));
    netlist = check(f.global("ensure_netlist_order")(netlist));
    netlist = check(f.global("reset_netlist_schematic_info")(netlist));
    netlist = check(f.global("amend_netlist_with_port_info")(netlist));
    netlist = check(f.global("amend_netlist_with_icon_info")(netlist));
    netlist = check(f.global("amend_netlist_with_connection_info")(netlist));
    netlist = check(f.global("amend_netlist_with_hierarchy_info")(netlist));
    netlist = check(f.global("amend_netlist_with_placement_info")(name, netlist));
    // Ordering again puts keys added by the steps back into canonical order, with any extra keys
    // after them.
    netlist = check(f.global("ensure_netlist_order")(netlist));
    return netlist;
}

// Mutates the netlist in place and returns it. Missing top-level keys and the schematic block are
// created, the derived entries are emptied, and stored placements are pruned to instances, ports
// and connections that still exist.
py::object reset_netlist_schematic_info(Frame& f) {
    py::handle netlist = f[0];
    for (const char* key : {"instances", "connections", "ports", "info"})
        if (!rt::has_key(netlist, key)) rt::set_item(netlist, key, py::dict());
    py::object info = rt::item(netlist, "info");
    if (!rt::has_key(info, "schematic")) rt::set_item(info, "schematic", py::dict());

    // These three entries are overwritten every time, so later steps rebuild them from scratch.
    rt::set_item(schematic_block(netlist), "implicit_connections", py::dict());
    rt::set_item(schematic_block(netlist), "component_ports", py::dict());
    rt::set_item(schematic_block(netlist), "hierarchical", py::list());

    rt::Yielding yielding;
    prune(yielding, netlist, "placements",
          [&](py::handle k) { return rt::contains(rt::item(netlist, "instances"), k); });
    prune(yielding, netlist, "port_placements",
          [&](py::handle k) { return rt::contains(rt::item(netlist, "ports"), k); });
    // Computed once, before pruning. It reads `connections`, `ports` and `routes`; `routes` is not
    // created above and is present only if the netlist already has it, for example after
    // `ensure_netlist_order`.
    py::object available = f.global("_get_available_connections")(netlist);
    prune(yielding, netlist, "manhattan_fractions",
          [&](py::handle k) { return rt::contains(available, k); });
    return py::reinterpret_borrow<py::object>(netlist);
}

// Returns the netlist unchanged.
py::object amend_netlist_with_icon_info(Frame& f) {
    return py::reinterpret_borrow<py::object>(f[0]);
}

// Builds a netlist with one instance named after the cell. Each port of the cell's first instance
// becomes an exposed port pointing at "name,port", ordered naturally.
py::object wrap_component_in_netlist(Frame& f) {
    py::handle name = f[0];
    py::object lm = f.global("lm");
    py::object wrapper = lm.attr("Component")();
    // A cell that cannot be built leaves the wrapper empty; reading its first instance below
    // then fails with the layout library's own error.
    rt::catch_ordinary([&] {
        py::object cell = lm.attr("get_component")(name);
        rt::steal(PyNumber_Lshift(wrapper.ptr(), cell.ptr()));
    });
    wrapper.attr("name") = name;
    py::object instance = wrapper.attr("insts")[py::int_(0)];
    py::dict ports;
    for (py::handle port : instance.attr("ports")) {
        py::object port_name = port.attr("name");
        // For name "mmi" and port "o1" this stores ports["o1"] = "mmi,o1".
        rt::set_item(ports, port_name,
                     rt::steal(PyUnicode_FromFormat("%U,%S", name.ptr(), port_name.ptr())));
    }
    py::dict sorted_ports;
    // `natsorted` over a dict iterates its keys, so "o2" comes before "o10".
    for (py::handle key : f.global("natsorted")(ports))
        rt::set_item(sorted_ports, key, rt::item(ports, key));

    py::dict instance_entry;
    instance_entry["component"] = name;
    instance_entry["settings"] = py::dict();
    py::dict instances;
    rt::set_item(instances, name, instance_entry);
    py::dict netlist;
    netlist["instances"] = instances;
    netlist["connections"] = py::dict();
    netlist["ports"] = sorted_ports;
    return netlist;
}

// Builds a new dict; the input is left unchanged. Canonical keys come first, each taken from a
// shallow copy or defaulted, and then the remaining keys follow in their original order. For
// example {"info": I, "foo": 1} gives pdk "", five empty mappings, info I, then foo 1.
py::object ensure_netlist_order(Frame& f) {
    py::dict working = shallow_copy(f[0]);
    py::dict result;
    for (const char* key : kCanonicalKeys) {
        // A pointer comparison, which holds because `key` walks the same array, so only the first
        // element matches.
        bool is_pdk = key == kCanonicalKeys[0];
        result[key] = pop(working, key, is_pdk ? empty_text : empty_mapping);
    }
    // Update appends the leftover keys after the canonical ones, keeping their insertion order.
    rt::check(PyDict_Update(result.ptr(), working.ptr()) == 0);
    return result;
}

// Only dicts, subclasses included, are walked, and their values are replaced in place. Every other
// object is returned as is. The keys are snapshotted into a list first, so assigning values during
// the loop is allowed.
py::object _replace_cross_sections_recursive(Frame& f) {
    py::handle obj = f[0];
    if (PyDict_Check(obj.ptr())) {
        py::str cross_section("cross_section");
        for (py::handle key : rt::to_list(obj.attr("keys")())) {
            // The key is compared before its value is read.
            const char* step = rt::equal(key, cross_section) ? "check_cross_section"
                                                             : "_replace_cross_sections_recursive";
            py::object value = rt::item(obj, key);
            rt::set_item(obj, key, f.global(step)(value));
        }
    }
    return py::reinterpret_borrow<py::object>(obj);
}

// Builds the set of "a-b" keys that a manhattan fraction may refer to. Connections and route links
// add both directions; exposed ports add only "port-reference". For example the connection "a,o1":
// "b,o1" adds "a,o1-b,o1" and "b,o1-a,o1".
py::object _get_available_connections(Frame& f) {
    py::handle netlist = f[0];
    py::set available;
    rt::Yielding yielding;
    for_each_item(rt::item(netlist, "connections"), [&](py::handle a, py::handle b) {
        yielding.yield_point();
        add(available, connection_key(a, b));
        add(available, connection_key(b, a));
    });
    for_each_item(rt::item(netlist, "ports"),
                  [&](py::handle p, py::handle r) {
                      yielding.yield_point();
                      add(available, connection_key(p, r));
                  });
    for (py::handle route : rt::item(netlist, "routes").attr("values")()) {
        for_each_item(rt::item(route, "links"), [&](py::handle a, py::handle b) {
            yielding.yield_point();
            add(available, connection_key(a, b));
            add(available, connection_key(b, a));
        });
    }
    return available;
}

// A falsy netlist, such as None or {}, returns a deep copy of the last good one; while nothing
// good has been saved yet, that copy is {}.
py::object _update_good_netlist(Frame& f) {
    py::handle good_netlist = f[0];
    py::handle netlist = f[1];
    if (!rt::truth(netlist)) return deep_copy(f, good_netlist);
    // Clear-then-update keeps the same dict object that the `partial` in `amend_netlist` holds.
    good_netlist.attr("clear")();
    py::object update = good_netlist.attr("update");
    update(deep_copy(f, netlist));
    return py::reinterpret_borrow<py::object>(netlist);
}

}  // namespace velmora::netlist
