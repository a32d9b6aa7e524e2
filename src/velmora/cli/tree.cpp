// velmora.cli.tree: the cell tree of a project. Lists the cells of a PDK and of a project's
// .pic.yml files and Python modules with their default parameters, as YAML grouped by source
// file or by cell (with the paths of each cell's build outputs). Not registered as a command.
#include "runtime/runtime.hpp"

#include "velmora/cli/common.hpp"

namespace {

using rt::Frame;

// The cell entry of one cell function: its default parameters.
py::dict cell_entry(Frame& f, py::handle func) {
    py::dict entry;
    entry["defaults"] = f.global("get_args")(func);
    return entry;
}

// Cell name -> cell entry for every item of a mapping of cell functions.
py::dict entries_of(Frame& f, py::handle cells) {
    py::dict entries;
    for (py::handle item : cells.attr("items")()) {
        auto [name, func] = rt::unpack2(item);
        rt::set_item(entries, name, cell_entry(f, func));
    }
    return entries;
}

// Module file -> its cell entries, for the project's Python modules.
py::dict python_cells_of(Frame& f, py::handle modules) {
    py::object get_cells = f.global("lm").attr("get_cells");
    py::dict python_cells;
    for (py::handle module : modules) {
        py::object file = module.attr("__file__");
        rt::set_item(python_cells, file, entries_of(f, get_cells(module)));
    }
    return python_cells;
}

// `dict(**cells)`: a plain copy of the PDK's registry.
py::dict plain_copy(py::handle cells) {
    if (cells.is_none())
        rt::raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    if (PyDict_CheckExact(cells.ptr())) return rt::steal(PyDict_Copy(cells.ptr()));
    return rt::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), cells.ptr()));
}

// {"pdk": cell name -> cell entry} for the PDK's cells, or for those of `names` in their order.
py::dict pdk_cells_of(Frame& f, py::handle pdk, py::handle names) {
    py::dict pdk_cells;
    pdk_cells["pdk"] = entries_of(f, plain_copy(pdk.attr("cells")));
    if (rt::truth(names)) {
        py::object all = pdk_cells["pdk"];
        py::dict selected;
        for (py::handle name : names) rt::set_item(selected, name, rt::item(all, name));
        pdk_cells["pdk"] = selected;
    }
    return pdk_cells;
}

// .pic.yml path -> {cell name: entry without defaults}; their parameters are not inspected.
py::dict yaml_cells_of(Frame& f, py::handle paths) {
    py::object get_yaml_cell_name = f.global("get_yaml_cell_name");
    py::dict yaml_cells;
    for (py::handle path : paths) {
        py::dict entry;
        entry["defaults"] = py::dict();
        py::dict cells;
        rt::set_item(cells, get_yaml_cell_name(path), entry);
        rt::set_item(yaml_cells, path, cells);
    }
    return yaml_cells;
}

// "pdk" first, then the project's files (YAML before Python) keyed relative to the project.
py::dict merged_tree(Frame& f, py::dict yaml_cells, py::handle python_cells, py::dict pdk_cells,
                     py::handle folder) {
    py::dict merged = rt::steal(PyDict_Copy(yaml_cells.ptr()));
    rt::check(PyDict_Update(merged.ptr(), python_cells.ptr()) == 0);
    py::object relpath = f.global("os").attr("path").attr("relpath");
    py::dict cells = rt::steal(PyDict_Copy(pdk_cells.ptr()));
    for (auto [key, value] : merged) rt::set_item(cells, relpath(key, folder), value);
    return cells;
}

// `os.path.join(*parts, f"{name}{suffix}")`.
py::object output_file(py::handle join, py::handle folder_parts, py::handle name,
                       const char* suffix) {
    py::object formatted = rt::steal(PyObject_Format(name.ptr(), py::str("").ptr()));
    py::object file = rt::steal(PyNumber_Add(formatted.ptr(), py::str(suffix).ptr()));
    py::tuple args = rt::steal(PySequence_Tuple(folder_parts.ptr()));
    args = rt::steal(PySequence_Concat(args.ptr(), py::make_tuple(file).ptr()));
    return join(*args);
}

// The tree by cell: every cell under "pdk" or "custom", with its source and the paths of its
// GDS file, log file and DRC report laid out like the build folder.
py::dict tree_by_cell(Frame& f, py::handle cells) {
    py::object os_path = f.global("os").attr("path");
    py::object join = os_path.attr("join");
    py::dict groups;
    groups["pdk"] = py::dict();
    groups["custom"] = py::dict();
    for (py::handle source_item : cells.attr("items")()) {
        auto [source, group] = rt::unpack2(source_item);
        py::object path = rt::expect_str(source);
        bool from_pdk = rt::equal(path, py::str("pdk"));
        py::object folder = os_path.attr("dirname")(path);
        py::tuple parts = from_pdk ? py::tuple(py::make_tuple("pdk", folder))
                                   : py::tuple(py::make_tuple(folder));
        py::object target = groups[from_pdk ? "pdk" : "custom"];
        for (py::handle cell_item : group.attr("items")()) {
            auto [name, entry] = rt::unpack2(cell_item);
            rt::set_item(entry, "source", path);
            rt::set_item(entry, "gds", output_file(join, parts, name, ".gds"));
            rt::set_item(entry, "logs", output_file(join, parts, name, ".log"));
            rt::set_item(entry, "drc", output_file(join, parts, name, ".lyrdb"));
            rt::set_item(target, name, entry);
        }
    }
    return groups;
}

py::object tree(Frame& f) {
    py::object result;
    rt::with_context(f, f.global("cli_environment")(), [&] {
        py::object by = rt::expect_str(f[2].attr("lower")().attr("strip")());
        if (!rt::equal(by, py::str("cell")) && !rt::equal(by, py::str("file")))
            rt::raise(PyExc_ValueError, "by should be 'cell' or 'file'. Got: %S.", by.ptr());
        result = f.global("_tree")(f[0], f[1], by, f[3], f[4]);
    });
    if (!result || !rt::is_text(result)) rt::exit_command(f, 2);
    f.global("print")(result);
    return py::none();
}

py::object tree_text(Frame& f) {
    auto [validated_path, validated_pdk] = rt::unpack2(f.global("validate_args")(f[0], f[1]));
    py::object path = rt::expect_str(validated_path);
    py::object pdk = rt::expect_str(validated_pdk);
    py::object os_path = f.global("os").attr("path");
    path = rt::expect_str(os_path.attr("abspath")(path));
    // The project's parent folder on the search path lets the project's modules import each
    // other by the project's package name.
    py::object parent = os_path.attr("dirname")(path);
    py::object search_path = f.global("sys").attr("path");
    if (!rt::contains(search_path, parent)) search_path.attr("insert")(0, parent);
    py::object pdk_object = f.global("import_pdk")(pdk);
    pdk_object.attr("activate")();
    py::object modules = f.global("import_python_modules")(path);
    py::object yaml_paths = f.global("get_yaml_paths")(path);

    py::dict python_cells = python_cells_of(f, modules);
    py::dict pdk_cells = pdk_cells_of(f, pdk_object, f[5]);
    py::dict yaml_cells = yaml_cells_of(f, yaml_paths);
    py::object cells = merged_tree(f, yaml_cells, python_cells, pdk_cells, path);
    cells = f.global("_remove_empty_defaults")(cells, "none_str"_a = f[4]);

    py::handle by = f[2];
    py::object select_key = f.global("select_key");
    py::object safe_dump = f.global("yaml").attr("safe_dump");
    if (rt::equal(by, py::str("file"))) return safe_dump(select_key(cells, f[3]));
    if (rt::equal(by, py::str("cell"))) return safe_dump(select_key(tree_by_cell(f, cells), f[3]));
    rt::raise(PyExc_RuntimeError, "by should either be 'cell' or 'file'. Got: %R.", by.ptr());
}

py::object select_key(Frame& f) {
    py::object value = py::reinterpret_borrow<py::object>(f[0]);
    py::handle key = f[1];
    if (!rt::truth(key)) return value;
    for (py::handle part : key.attr("split")(".")) value = rt::item(value, part);
    return value;
}

py::object get_args(Frame& f) {
    py::object signature = f.global("inspect").attr("signature")(f[0]);
    py::dict result;
    for (py::handle item : signature.attr("parameters").attr("items")()) {
        auto [name, parameter] = rt::unpack2(item);
        py::object default_value = parameter.attr("default");
        if (rt::equal(default_value, parameter.attr("empty"))) continue;
        // Only defaults that the YAML safe dumper can write are listed.
        py::dict probe;
        probe["x"] = default_value;
        if (rt::catch_ordinary([&] { f.global("yaml").attr("safe_dump")(probe); })) continue;
        rt::set_item(result, name, default_value);
    }
    return result;
}

py::object remove_empty_defaults(Frame& f) {
    py::handle obj = f[0];
    py::handle none_str = f[1];
    py::object prune = f.global("_remove_empty_defaults");
    if (rt::is_dict(obj)) {
        py::dict pruned;
        for (py::handle item : obj.attr("items")()) {
            auto [key, value] = rt::unpack2(item);
            if (rt::equal(key, py::str("defaults")) && !rt::truth(value)) continue;
            rt::set_item(pruned, key, prune(value, "none_str"_a = none_str));
        }
        return pruned;
    }
    if (PyList_Check(obj.ptr())) {
        py::list pruned;
        for (py::handle item : obj) pruned.append(prune(item, "none_str"_a = none_str));
        return pruned;
    }
    if (obj.is_none() && !none_str.is_none()) return rt::text(none_str);
    return py::reinterpret_borrow<py::object>(obj);
}

void load(rt::Module m) {
    using rt::param;
    m.import("inspect");
    m.import("os");
    m.import("sys");
    m.from_import("typing", {"Any", "Iterable", "Literal"});
    m.import("lithomill", "lm");
    m.import("typer");
    m.import("yaml");
    m.from_import("cli.watch", {"validate_args"}, 2);
    m.from_import("shared",
                  {"QUENDO_PDK", "cli_environment", "get_yaml_cell_name", "get_yaml_paths",
                   "import_pdk", "import_python_modules"},
                  2);

    m.def({"tree", tree,
           {param("path", "str"), param("pdk", "str", cli::pdk_default(m)),
            param("by", "str", py::str("cell")), param("key", "str", py::str("")),
            param("none_str", "str | None", py::none())}});
    m.def({"_tree", tree_text,
           {param("path", "str"), param("pdk", "str", cli::pdk_default(m)),
            param("by", "Literal['cell', 'file']", py::str("cell")),
            param("key", "str", py::str("")), param("none_str", "str | None", py::none()),
            param("pdk_cell_names", "Iterable", py::tuple())},
           "str"});
    m.def({"select_key", select_key, {param("dct"), param("key")}});
    m.def({"get_args", get_args, {param("func")}});
    m.def({"_remove_empty_defaults", remove_empty_defaults,
           {param("obj", "Any"), param("none_str", nullptr, py::none())}});
}

}  // namespace

VELMORA_MODULE(tree, load)
