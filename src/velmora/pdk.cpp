// velmora.pdk: questions about the cells of the layout library's active PDK.
#include "runtime/runtime.hpp"

#include <algorithm>
#include <vector>

namespace {

using rt::Frame;

// The active PDK is asked for again on every call rather than held by the module.
py::object active_pdk(Frame& f) { return f.global("lm").attr("get_active_pdk")(); }

// The elements of `names` that are not elements of `excluded`, in order.
py::list without(py::handle names, py::handle excluded) {
    // Each name is tested for membership on its own, so duplicates in `names` are all kept;
    // get_all_pics passes a list as `excluded`, get_pdk_pics a set.
    py::list kept;
    for (py::handle name : names)
        if (!rt::contains(excluded, name)) kept.append(name);
    return kept;
}

[[noreturn]] void raise_invalid_cross_section(py::handle value) {
    // The value is shown as `format(value, "")` gives it, which for most objects is their str, so
    // a mapping or a CrossSection appears in the message as text.
    py::object text = rt::steal(PyObject_Format(value.ptr(), py::str("").ptr()));
    rt::raise(PyExc_ValueError, "Invalid cross section: %U", text.ptr());
}

// A new empty list on each call, so removing custom names from a list leaves every name in it.
py::object get_custom_pics(Frame&) { return py::list(); }

// The custom list is checked first, then the PDK's names; a name found in neither answers `not
// needs_to_exist`, e.g. an unknown name with needs_to_exist False gives True.
py::object is_custom_pic(Frame& f) {
    py::handle name = f[0];
    if (rt::contains(f.global("get_custom_pics")(), name)) return py::bool_(true);
    if (rt::contains(f.global("get_all_pics")(), name)) return py::bool_(false);
    return py::bool_(!f.flag(1));
}

// PDK cells are never hierarchical here; any other name is built, and it is hierarchical exactly
// when the built cell has references.
py::object is_hierarchical_pic(Frame& f) {
    py::handle name = f[0];
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0) return py::bool_(false);
    if (rt::truth(f.global("is_pdk_pic")(name))) return py::bool_(false);
    py::object component;
    // A name that cannot be built answers like an unknown one in is_custom_pic: True unless it
    // needs to exist.
    if (rt::catch_ordinary([&] { component = f.global("lm").attr("get_component")(name); }))
        return py::bool_(!f.flag(1));
    return py::bool_(rt::truth(component.attr("references")));
}

// Layers are counted over one cell built from each factory of the active PDK, and a factory that
// raises an ordinary error is skipped; the result holds each layer once, most frequent first.
py::object most_common_layers(Frame& f) {
    py::list factories = rt::to_list(active_pdk(f).attr("cells").attr("values")());
    py::dict position;  // layer key -> index into keys/counts, in first-seen order
    std::vector<py::object> keys;
    std::vector<long long> counts;
    for (py::handle factory : factories) {
        py::object cell;
        if (rt::catch_ordinary([&] { cell = factory(); })) continue;
        for (py::handle layer : cell.attr("layers")) {
            // The lookup returns a borrowed index or null; null without an error means a new key,
            // while an unhashable layer raises here.
            PyObject* found = PyDict_GetItemWithError(position.ptr(), layer.ptr());
            if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
            // A new key counts at the index it is given (a key whose hash changes from one
            // lookup to the next is not found again).
            std::size_t index = found ? PyLong_AsSize_t(found) : keys.size();
            if (found == nullptr) {
                position[layer] = py::int_(index);
                keys.push_back(py::reinterpret_borrow<py::object>(layer));
                counts.push_back(0);
            }
            ++counts[index];
        }
    }
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort is stable, so equal counts keep first-seen order: A seen first twice, B three
    // times, C twice gives B, A, C.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    py::list ranked;
    for (std::size_t i : order) ranked.append(keys[i]);
    return ranked;
}

py::object get_all_pics(Frame& f) {
    py::object natsorted = f.global("natsorted");
    // Iterating the cells mapping yields its keys, so the names are the cell names.
    py::object names = natsorted(active_pdk(f).attr("cells"));
    return natsorted(without(names, f.global("get_custom_pics")()));
}

py::object get_pdk_pics(Frame& f) {
    py::object all = f.global("get_all_pics")();
    return without(all, py::set(f.global("get_custom_pics")()));
}

py::object is_pdk_pic(Frame& f) {
    return py::bool_(rt::contains(f.global("get_pdk_pics")(), f[0]));
}

py::object get_bad_and_good_pics(Frame& f) {
    py::list bad, good;
    py::object lm = f.global("lm");
    for (py::handle name : f.global("get_all_pics")()) {
        // A name counts as good only when both building the cell and extracting its netlist
        // succeed; any ordinary exception from either puts it among the bad.
        auto failure = rt::catch_ordinary([&] {
            lm.attr("get_component")(name).attr("get_netlist")("allow_multiple"_a = true);
            good.append(name);
        });
        if (failure) bad.append(name);
    }
    // One statement per call: C++ leaves the order of a call's arguments open.
    py::object sorted_bad = f.global("natsorted")(bad);
    py::object sorted_good = f.global("natsorted")(good);
    return py::make_tuple(sorted_bad, sorted_good);
}

// Both halves are read through the module's global, so get_bad_pics and get_good_pics see whatever
// get_bad_and_good_pics that global holds.
py::object get_bad_pics(Frame& f) { return f.global("get_bad_and_good_pics")()[py::int_(0)]; }

py::object get_good_pics(Frame& f) { return f.global("get_bad_and_good_pics")()[py::int_(1)]; }

// A name is returned as is when registered; a mapping is first turned into a CrossSection, and an
// object then matches the first registered entry whose sections tuple equals its own, whose name
// is returned.
py::object check_cross_section(Frame& f) {
    py::object lm = f.global("lm");
    py::object pdk = lm.attr("get_active_pdk")();
    py::object cross_section = py::reinterpret_borrow<py::object>(f[0]);
    // The registry is read only once the value is known to be a name, an object or a mapping.
    if (rt::is_text(cross_section)) {
        if (rt::contains(pdk.attr("cross_sections"), cross_section)) return cross_section;
        raise_invalid_cross_section(cross_section);
    }
    py::object cross_section_type = lm.attr("CrossSection");
    if (!py::isinstance(cross_section, cross_section_type)) {
        if (!rt::is_dict(cross_section)) raise_invalid_cross_section(cross_section);
        py::dict keywords;
        // The mapping is copied into a plain dict for the keyword call, so its keys must be
        // strings or the call raises a TypeError.
        rt::check(PyDict_Update(keywords.ptr(), cross_section.ptr()) == 0);
        cross_section = rt::steal(PyObject_Call(cross_section_type.ptr(), py::tuple().ptr(), keywords.ptr()));
    }
    for (py::handle entry : pdk.attr("cross_sections").attr("items")()) {
        auto [name, value] = rt::unpack2(entry);
        // A registered entry that is callable is called with no arguments to get the cross section
        // compared.
        if (PyCallable_Check(value.ptr())) value = value();
        py::tuple given(cross_section.attr("sections"));
        py::tuple registered(value.attr("sections"));
        if (rt::equal(given, registered)) return name;
    }
    raise_invalid_cross_section(cross_section);
}

// An unknown component gives an empty dict; otherwise each parameter of its factory's signature is
// visited in order.
py::object get_default_params(Frame& f) {
    py::object factory = active_pdk(f).attr("cells").attr("get")(f[0], py::none());
    py::dict defaults;
    if (factory.is_none()) return defaults;
    py::object parameters = f.global("inspect").attr("signature")(factory).attr("parameters");
    for (py::handle entry : parameters.attr("items")()) {
        auto [name, parameter] = rt::unpack2(entry);
        py::object kind = parameter.attr("kind");
        if (rt::equal(kind, parameter.attr("VAR_KEYWORD")) ||
            rt::equal(kind, parameter.attr("VAR_POSITIONAL")))
            continue;
        if (rt::equal(name, py::str("info")) || rt::equal(name, py::str("post_process"))) continue;
        py::object value = parameter.attr("default");
        // A parameter without a default (inspect's empty marker) is reported as None.
        if (rt::equal(value, f.global("inspect").attr("_empty"))) value = py::none();
        // A None that reaches check_cross_section is neither a name, a CrossSection nor a mapping,
        // so it raises the invalid-cross-section error.
        if (rt::equal(name, py::str("cross_section"))) value = f.global("check_cross_section")(value);
        // Callable defaults are dropped after the cross-section step, so a default left callable
        // there is left out as well.
        if (PyCallable_Check(value.ptr())) continue;
        defaults[name] = value;
    }
    return defaults;
}

void load(rt::Module m) {
    using rt::param;
    m.import("inspect");
    m.from_import("functools", {"lru_cache"});
    m.from_import("typing", {"Any"});
    m.import("lithomill", "lm");
    m.from_import("natsort", {"natsorted"});

    m.set("PDK_CELL_NAMES", py::set());

    py::object no = py::bool_(false);
    m.def({"get_custom_pics", get_custom_pics, {}, "list[str]"});
    // `needs_to_exist` defaults to False, so by default an unknown name is treated as custom.
    m.def_memoised({"is_custom_pic", is_custom_pic,
                    {param("name", "str"), param("needs_to_exist", "bool", no)}, "bool"});
    m.def_memoised({"is_hierarchical_pic", is_hierarchical_pic,
                    {param("name", "str"), param("needs_to_exist", "bool", no)}, "bool"});
    m.def_memoised({"most_common_layers", most_common_layers, {}, "list[tuple[int, int]]"});
    m.def({"get_all_pics", get_all_pics, {}, "list[str]"});
    m.def_memoised({"get_pdk_pics", get_pdk_pics, {}, "list[str]"});
    m.def_memoised({"is_pdk_pic", is_pdk_pic, {param("name", "str")}, "bool"});
    m.def_memoised({"get_bad_and_good_pics", get_bad_and_good_pics, {}, "tuple[list[str], list[str]]"});
    m.def({"get_bad_pics", get_bad_pics, {}, "list[str]"});
    m.def({"get_good_pics", get_good_pics, {}, "list[str]"});
    m.def({"check_cross_section", check_cross_section, {param("cross_section", "Any")}, "str"});
    m.def({"get_default_params", get_default_params, {param("component", "str")}, "dict[str, Any]"});
}

}  // namespace

VELMORA_MODULE(pdk, load)
