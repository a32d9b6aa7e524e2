// velmora.cli.make_pics: the command make-pics, which builds every cell of a project folder (its
// .pic.yml cells and the cell functions of its Python modules) to GDS, with one log file per cell
// in the folder "build" beside the project folder and one console line per cell.
#include "runtime/runtime.hpp"

#include "velmora/cli/common.hpp"

namespace {

using rt::Frame;

constexpr const char* kDoc = "Build GDS from pics directory.\n"
                             "\n"
                             "    Args:\n"
                             "        path: path to pics directory.\n"
                             "        pdk: process design kit.\n"
                             "        on_error: what to do on error.\n"
                             "    ";

py::object os_path(Frame& f) { return f.global("os").attr("path"); }

py::object concat(py::handle a, py::handle b) { return rt::steal(PyNumber_Add(a.ptr(), b.ptr())); }

// Where a cell's file lands in one tree of the build folder: the tree, the folder of its source
// relative to the project folder, and the cell name followed by `suffix`.
py::object mirrored_path(Frame& f, py::handle tree, py::handle cell_path, py::handle pics_path,
                         py::handle name, const char* suffix) {
    py::object path = os_path(f);
    py::object folder =
        path.attr("dirname")(path.attr("join")(tree, path.attr("relpath")(cell_path, pics_path)));
    return path.attr("join")(folder, concat(name, py::str(suffix)));
}

// The cells to build by name, in build order, and the source path of each: the YAML table
// followed by the Python table, a later cell of the same name replacing an earlier one in place.
std::pair<py::dict, py::dict> cells_by_name(py::handle yaml_table, py::handle python_table) {
    py::dict merged;
    rt::check(PyDict_Merge(merged.ptr(), yaml_table.ptr(), 1) == 0);
    merged.attr("update")(python_table);
    py::dict cells, cell_paths;
    for (py::handle entry : merged.attr("items")()) {
        auto [cell_path, table_cells] = rt::unpack2(entry);
        for (py::handle cell : table_cells) {
            py::object name = cell.attr("__name__");
            rt::set_item(cells, name, cell);
            rt::set_item(cell_paths, name, cell_path);
        }
    }
    return {cells, cell_paths};
}

py::object make_pics(Frame& f) {
    py::object pdk = py::reinterpret_borrow<py::object>(f[1]);
    py::object on_error = py::reinterpret_borrow<py::object>(f[2]);
    py::object pics_path, out_dir, log_dir, cells, cell_paths;
    // Set-up with every warning silenced; the builds run under the caller's filters again.
    rt::with_context(f, f.global("warnings").attr("catch_warnings")(), [&] {
        f.global("warnings").attr("filterwarnings")("ignore");
        auto validated = rt::unpack<3>(f.global("_validate_make_pics_args")(f[0], pdk, on_error));
        pics_path = validated[0];
        pdk = rt::expect_str(validated[1]);
        on_error = rt::expect_str(validated[2]);
        py::object path = os_path(f);
        out_dir = path.attr("join")(path.attr("dirname")(pics_path), "build", "gds");
        log_dir = path.attr("join")(path.attr("dirname")(pics_path), "build", "log");
        py::object makedirs = f.global("os").attr("makedirs");
        makedirs(out_dir, py::arg("exist_ok") = true);
        makedirs(log_dir, py::arg("exist_ok") = true);
        py::object pdk_object = f.global("import_pdk")(pdk);
        pdk_object.attr("activate")();
        py::object yaml_table = f.global("get_yaml_cells")(pics_path);
        py::object python_table = f.global("get_python_cells")(pics_path);
        std::tie(cells, cell_paths) = cells_by_name(yaml_table, python_table);
        rt::call_with_keywords(pdk_object.attr("register_cells"), cells);
    });

    for (py::handle name : rt::to_list(rt::bound_local(cells, "cells"))) {
        py::object cell_path = rt::item(rt::bound_local(cell_paths, "cell_paths"), name);
        py::handle root = rt::bound_local(pics_path, "pics_path");
        py::object gds_path =
            mirrored_path(f, rt::bound_local(out_dir, "out_dir"), cell_path, root, name, ".gds");
        py::object log_path =
            mirrored_path(f, rt::bound_local(log_dir, "log_dir"), cell_path, root, name, ".log");
        rt::make_cell_folders(f, gds_path, log_path);
        bool python = rt::truth(cell_path.attr("endswith")(".py"));
        py::object progress = rt::steal(PyUnicode_FromFormat(
            "[%s] %U... ", python ? "python" : "picyml", rt::text(name).ptr()));
        if (auto status = rt::build_cell_on_console(f, progress, name, gds_path, log_path, on_error))
            rt::exit_command(f, *status);
    }
    rt::exit_command(f, 0);
}

py::object validate_make_pics_args(Frame& f) {
    py::object on_error = rt::normalised_on_error(f[2]);
    py::object path = os_path(f);
    if (!rt::truth(path.attr("exists")(f[0])))
        throw py::value_error("Path does not exist.");
    py::object pics_path = rt::expect_str(path.attr("abspath")(f[0]));
    if (rt::truth(path.attr("isfile")(pics_path)))
        pics_path = rt::expect_str(path.attr("dirname")(pics_path));
    py::object pdk =
        rt::expect_str(py::reinterpret_borrow<py::object>(f[1]).attr("lower")().attr("strip")());
    return py::make_tuple(pics_path, pdk, on_error);
}

py::object get_yaml_cells(Frame& f) {
    py::object yaml_paths = f.global("get_yaml_paths")(f[0], py::arg("paths") = f[1]);
    py::list yaml_names;
    for (py::handle p : yaml_paths)
        yaml_names.append(f.global("get_yaml_cell_name")(p));
    py::dict result;
    for (py::handle pair : f.global("zip")(yaml_names, yaml_paths)) {
        auto [n, p] = rt::unpack2(pair);
        if (!rt::contains(result, p))
            rt::set_item(result, p, py::list());
        py::object cell = f.global("cell_from_yaml_template")(p, n);
        cell.attr("__name__") = n;
        rt::item(result, p).attr("append")(cell);
    }
    return result;
}

// The file of each collected module, by module name. Every module of a project collection has
// one; anything else (an entry without a text name and file, or a collection that is not a list
// or tuple and so may not be walked twice) is left out.
py::dict module_files(py::handle modules) {
    py::dict files;
    if (!PyList_Check(modules.ptr()) && !PyTuple_Check(modules.ptr())) return files;
    for (py::handle module : py::reinterpret_borrow<py::sequence>(modules)) {
        py::object name = py::getattr(module, "__name__", py::none());
        py::object file = py::getattr(module, "__file__", py::none());
        if (PyUnicode_CheckExact(name.ptr()) && !file.is_none()) rt::set_item(files, name, file);
    }
    return files;
}

// The source file of a Python cell: the file of the collected module that defines it, so the
// build sub-folder follows the file's place in the project whatever the folders are called (a
// dot in a folder name is no module separator here). A cell whose module is not among the
// collected ones falls back on its module's dotted path below the project package; a cell of
// the package itself then belongs to the package's __init__.py.
py::object python_source_path(Frame& f, py::handle folder, py::handle cell, py::handle files) {
    py::object module = cell.attr("__module__");
    if (rt::contains(files, module))
        return rt::item(files, module);
    py::list parts = rt::to_list(module.attr("split")("."));
    py::object join = os_path(f).attr("join");
    py::object relative = py::str("__init__");
    if (PyList_GET_SIZE(parts.ptr()) > 1) {
        py::tuple below = py::tuple(parts[py::slice(1, PyList_GET_SIZE(parts.ptr()), 1)]);
        relative = rt::steal(PyObject_Call(join.ptr(), below.ptr(), nullptr));
    }
    return concat(join(folder, relative), py::str(".py"));
}

py::object get_python_cells(Frame& f) {
    py::object folder = os_path(f).attr("abspath")(f[0]);
    py::dict result;
    py::object get_cells = f.global("lm").attr("get_cells");
    py::object modules = f.global("import_python_modules")(folder);
    py::object cells = get_cells(modules);
    py::dict files = module_files(modules);
    for (py::handle cell : cells.attr("values")()) {
        py::object path = python_source_path(f, folder, cell, files);
        if (!rt::contains(result, path))
            rt::set_item(result, path, py::list());
        rt::item(result, path).attr("append")(cell);
    }
    return result;
}

void load(rt::Module m) {
    using rt::param;
    m.import("os");
    m.import("sys");
    m.import("traceback");
    m.import("warnings");
    m.import("lithomill", "lm");
    m.import("typer");
    m.from_import("lithomill.read.from_yaml_template", {"cell_from_yaml_template"});
    m.from_import("shared",
                  {"QUENDO_PDK", "get_yaml_cell_name", "get_yaml_paths", "import_pdk",
                   "import_python_modules"},
                  2);
    m.from_import("app", {"app"}, 1);

    cli::register_command(m, [&] {
        return rt::Def{"make_pics", make_pics,
                       {param("path", "str"), param("pdk", "str", cli::pdk_default(m)),
                        param("on_error", "str", py::str("continue"))},
                       nullptr, kDoc};
    });

    m.def({"_validate_make_pics_args",
           validate_make_pics_args,
           {param("path", "str"), param("pdk", "str"), param("on_error", "str")}});
    m.def(
        {"get_yaml_cells", get_yaml_cells, {param("folder"), param("paths", nullptr, py::none())}});
    m.def({"get_python_cells", get_python_cells, {param("folder")}});
}

}  // namespace

VELMORA_MODULE(make_pics, load)
