// velmora.netlist: the schematic netlist. Loading binds the imports and then defines the
// functions, in this order.
#include "runtime/runtime.hpp"

#include "velmora/netlist/netlist.hpp"

namespace velmora::netlist {

namespace {

// The functions look up these imports as module globals when they run, so every name they read,
// such as `deepcopy`, `partial`, `natsorted` and `lm`, must be bound here before any function is
// called.
void load(rt::Module m) {
    using rt::param;
    m.from_import("copy", {"deepcopy"});
    m.from_import("functools", {"lru_cache", "partial"});
    m.from_import("typing", {"Any"});
    // Bound as `lm`, the name that `wrap_component_in_netlist` and the placement step read.
    m.import("lithomill", "lm");
    m.import("gdstk");
    m.import("numpy", "np");
    m.import("shapely.geometry", "sg");
    m.from_import("natsort", {"natsorted"});
    m.from_import("rheon.netlist", {"_nets_to_connections"});
    m.from_import("pdk",
                  {"check_cross_section", "get_all_pics", "get_pdk_pics", "is_hierarchical_pic",
                   "is_pdk_pic", "most_common_layers"},
                  1);
    // `Netlist` is the plain dict type, so the annotations below name a dict.
    m.set("Netlist", reinterpret_cast<PyObject*>(&PyDict_Type));

    const char* netlist_type = "Netlist";
    const char* outline_type = "list[tuple[float, float]]";
    // Defines a step that takes a single `netlist` parameter and returns a `Netlist`.
    auto netlist_step = [&](const char* name, rt::Impl impl) {
        m.def({name, impl, {param("netlist", netlist_type)}, netlist_type});
    };
    // Parameter order matches `f[0]` as name and `f[1]` as netlist in `amend_netlist`.
    m.def({"amend_netlist",
           amend_netlist,
           {param("name", "str"), param("netlist", netlist_type)},
           netlist_type});
    netlist_step("amend_netlist_with_hierarchy_info", amend_netlist_with_hierarchy_info);
    netlist_step("amend_netlist_with_connection_info", amend_netlist_with_connection_info);
    netlist_step("reset_netlist_schematic_info", reset_netlist_schematic_info);
    netlist_step("amend_netlist_with_port_info", amend_netlist_with_port_info);
    netlist_step("amend_netlist_with_icon_info", amend_netlist_with_icon_info);
    m.def({"wrap_component_in_netlist",
           wrap_component_in_netlist,
           {param("name", "str")},
           netlist_type});
    netlist_step("ensure_netlist_order", ensure_netlist_order);
    // Width and height default to 400.0 and are read as reals at positions 2 and 3.
    m.def(
        {"amend_netlist_with_placement_info",
         amend_netlist_with_placement_info,
         {param("name", "str"), param("netlist", netlist_type),
          param("width", "float", py::float_(400.0)), param("height", "float", py::float_(400.0))},
         netlist_type});
    m.def({"_get_icon_poly", _get_icon_poly, {param("name", "str")}, outline_type});
    m.def({"_get_icon_polys", _get_icon_polys, {}, "dict[str, list[tuple[float, float]]]"});
    m.def_memoised_direct({"_get_icon_poly_strings", _get_icon_poly_strings, {}, "dict[str, str]"});
    m.def_memoised(
        {"_get_icon_poly_cached", _get_icon_poly_cached, {param("name", "str")}, outline_type});
    // `eps` defaults to 0.1.
    m.def({"_rdp",
           _rdp,
           {param("poly", "np.ndarray"), param("eps", "float", py::float_(0.1))},
           "np.ndarray"});
    m.def({"_line_dists",
           _line_dists,
           {param("points", "np.ndarray"), param("start"), param("end")},
           "np.ndarray"});
    m.def({"_get_orientation", _get_orientation, {param("amended_netlist"), param("port")}});
    m.def({"_replace_cross_sections_recursive",
           _replace_cross_sections_recursive,
           {param("obj", "Any")},
           "Any"});
    m.def({"_get_available_connections", _get_available_connections, {param("netlist")}});
    // Two positional parameters; `amend_netlist` binds the first through `partial`, so each check
    // call passes only the netlist.
    m.def(
        {"_update_good_netlist", _update_good_netlist, {param("good_netlist"), param("netlist")}});
    m.def({"_is_implicit_connection",
           _is_implicit_connection,
           {param("ip1", "str"), param("ip2", "str"), param("instances", "dict[str, Any]"),
            param("connections", "dict[str, str]")},
           "bool"});
    m.def({"_get_component_name",
           _get_component_name,
           {param("component_dict", "dict | str"), param("default", "str", py::str(""))},
           "str"});
    // `parent` defaults to None.
    m.def({"_get_ports",
           _get_ports,
           {param("child", "str"), param("parent", "str | None", py::none())},
           "dict[str, str]"});
}

}  // namespace

}  // namespace velmora::netlist

// Registers `load` as the loader of the `netlist` module.
VELMORA_MODULE(netlist, velmora::netlist::load)
