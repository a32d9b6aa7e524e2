// velmora.netlist: the functions of the module, one per source file area. Each file defines
// its functions in the order the module lists them; module.cpp binds them.
#pragma once

#include "runtime/runtime.hpp"

namespace velmora::netlist {

using rt::Frame;

// The netlist model, the schematic block reset and the amend pipeline (model.cpp).
py::object amend_netlist(Frame& f);
py::object reset_netlist_schematic_info(Frame& f);
py::object amend_netlist_with_icon_info(Frame& f);
py::object wrap_component_in_netlist(Frame& f);
py::object ensure_netlist_order(Frame& f);
py::object _replace_cross_sections_recursive(Frame& f);
py::object _get_available_connections(Frame& f);
py::object _update_good_netlist(Frame& f);

// Implicit connections and hierarchy (connections.cpp).
py::object amend_netlist_with_hierarchy_info(Frame& f);
py::object amend_netlist_with_connection_info(Frame& f);
py::object _is_implicit_connection(Frame& f);

// Port sides (ports.cpp).
py::object amend_netlist_with_port_info(Frame& f);
py::object _get_component_name(Frame& f);
py::object _get_ports(Frame& f);

// Schematic placement (placement.cpp).
py::object amend_netlist_with_placement_info(Frame& f);
py::object _get_orientation(Frame& f);

// Icon outlines (icons.cpp) and their simplification (rdp.cpp).
py::object _get_icon_poly(Frame& f);
py::object _get_icon_polys(Frame& f);
py::object _get_icon_poly_strings(Frame& f);
py::object _get_icon_poly_cached(Frame& f);
py::object _rdp(Frame& f);
py::object _line_dists(Frame& f);

// Shared by the files above.

// A deep copy through the module's `deepcopy` global.
py::object deep_copy(Frame& f, py::handle value);

// `netlist["info"]["schematic"]`, looked up afresh.
py::object schematic_block(py::handle netlist);

// `mapping.items()` as (key, value) pairs, for any object with `items`.
template <typename Body> void for_each_item(py::handle mapping, Body&& body) {
    for (py::handle entry : mapping.attr("items")()) {
        auto [key, value] = rt::unpack2(entry);
        body(key, value);
    }
}

}  // namespace velmora::netlist
