// velmora.watcher: `PicsWatcher`, a watchdog event handler that keeps the active PDK's cell
// registry in step with a project folder and rebuilds the cells of every created or modified
// .pic.yml or .py file to GDS (folder "build" beside the watched folder), reporting through
// loguru's logger; and the shared `register_cells` under this module's name. Files below a hidden
// folder or __pycache__ of the project are no sources: their events are passed over.
#include "runtime/runtime.hpp"

namespace {

using rt::Frame;

constexpr const char* kYamlSuffix = ".pic.yml";
constexpr const char* kPythonSuffix = ".py";

py::object os_path(Frame& f) { return f.global("os").attr("path"); }

bool ends_with(py::handle path, py::handle suffixes) {
    return rt::truth(path.attr("endswith")(suffixes));
}

py::tuple source_suffixes() { return py::make_tuple(kYamlSuffix, kPythonSuffix); }

py::list list_of(py::handle item) {
    py::list items;
    items.append(item);
    return items;
}

// The event's path, read afresh at each use.
py::object src_path(py::handle event) { return event.attr("src_path"); }

// Whether `path` lies below a hidden folder or __pycache__ of the watched folder: such a file (an
// editor's backup copy, a virtual environment) is no source of the project, whatever its ending.
bool in_skipped_folder(Frame& f, py::handle self, py::handle path) {
    return rt::truth(f.global("in_skipped_folder")(self.attr("folder"), path));
}

// Whether an event's path is a project source the handlers act on: a .pic.yml or .py file that
// is not below a skipped folder.
bool is_watched_source(Frame& f, py::handle self, py::handle event) {
    return ends_with(src_path(event), source_suffixes()) &&
           !in_skipped_folder(f, self, src_path(event));
}

py::object init(Frame& f) {
    py::handle self = f[0];
    f.global("vexlay").attr("conf").attr("config").attr("cell_layout_cache") = false;
    rt::set_item(f.global("os").attr("environ"), "LOGURU_LEVEL", py::str("INFO"));
    // loguru reads LOGURU_LEVEL when it is first imported, so the import comes only now.
    py::object logger = rt::import_from(f.globals(), "loguru", "logger");
    self.attr("logger") = logger;
    self.attr("folder") = os_path(f).attr("abspath")(f[1]);
    py::object folder_repr = py::repr(self.attr("folder"));
    logger.attr("info")(rt::steal(PyUnicode_FromFormat("Watching folder %U.", folder_repr.ptr())));
    self.attr("pdk") = f.global("lm").attr("get_active_pdk")();
    // The PDK's own entries, before the project's cells come in: a project cell that takes the
    // place of one of them gives it back when its source is deleted.
    py::object registry = self.attr("pdk").attr("cells");
    self.attr("pdk_cells") = rt::steal(PySequence_Tuple(registry.ptr()));
    self.attr("_pdk_entries") =
        rt::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), registry.ptr()));
    py::object info = logger.attr("info");
    info(rt::formatted("PDK: %U", self.attr("pdk").attr("name")));
    self.attr("yaml_cells") = py::dict();
    self.attr("python_cells") = py::dict();
    // The arguments are read in the order they are passed, the keyword last.
    py::object folder = self.attr("folder");
    py::object yaml_cells = self.attr("yaml_cells");
    py::object python_cells = self.attr("python_cells");
    py::object self_logger = self.attr("logger");
    f.global("register_cells")(folder, yaml_cells, python_cells, py::arg("logger") = self_logger);
    logger.attr("success")("Watcher initialized.");
    return py::none();
}

// on_created and on_modified: a .pic.yml or .py file's cells are rebuilt.
py::object on_changed(Frame& f, const char* line) {
    py::handle self = f[0];
    py::handle event = f[1];
    if (!is_watched_source(f, self, event))
        return py::none();
    py::object info = self.attr("logger").attr("info");
    info(rt::formatted(line, src_path(event)));
    py::object save_gds = self.attr("save_gds");
    save_gds(src_path(event));
    return py::none();
}

py::object on_modified(Frame& f) { return on_changed(f, "Modified %U."); }

py::object on_created(Frame& f) { return on_changed(f, "Created %U."); }

// Takes a project cell's name out of the watcher's PDK. A name that the PDK had of its own gets
// the PDK's own entry back, so the cells that use it still build; any other name leaves the
// registry. A name the registry lacks already (after an earlier scan failed part-way) is passed
// over. The registry is read afresh.
void unregister(py::handle self, py::handle name) {
    py::object own = self.attr("_pdk_entries");
    if (rt::contains(own, name)) {
        py::dict entry;
        entry[name] = own[name];
        rt::call_with_keywords(self.attr("pdk").attr("register_cells"), entry);
        return;
    }
    py::object registry = self.attr("pdk").attr("cells");
    if (rt::contains(registry, name))
        rt::check(PyObject_DelItem(registry.ptr(), name.ptr()) == 0);
}

// A deleted .pic.yml file's cell leaves the table, and the registry unless a Python cell has
// its name. The tables and the registry are read afresh at every step.
void forget_yaml_cell(Frame& f, py::handle self, py::handle path) {
    py::object name = f.global("get_yaml_cell_name")(path);
    if (!rt::contains(self.attr("yaml_cells"), name))
        return;
    rt::check(PyObject_DelItem(self.attr("yaml_cells").ptr(), name.ptr()) == 0);
    if (rt::contains(self.attr("pdk").attr("cells"), name) &&
        !rt::contains(self.attr("python_cells"), name))
        unregister(self, name);
}

// A deleted .py file: every Python cell leaves the registry and a new scan of the folder's
// Python files is registered.
void rescan_python_cells(Frame& f, py::handle self) {
    for (py::handle name : rt::to_list(self.attr("python_cells")))
        unregister(self, name);
    py::object folder = self.attr("folder");
    py::object logger = self.attr("logger");
    self.attr("python_cells") = f.global("get_python_cells")(folder, py::arg("logger") = logger);
    py::object register_cells = self.attr("pdk").attr("register_cells");
    rt::call_with_keywords(register_cells, self.attr("python_cells"));
}

py::object on_deleted(Frame& f) {
    py::handle self = f[0];
    py::handle event = f[1];
    if (!is_watched_source(f, self, event))
        return py::none();
    py::object info = self.attr("logger").attr("info");
    info(rt::formatted("Deleted %U.", src_path(event)));
    if (ends_with(src_path(event), py::str(kYamlSuffix)))
        forget_yaml_cell(f, self, src_path(event));
    else if (ends_with(src_path(event), py::str(kPythonSuffix)))
        rescan_python_cells(f, self);
    return py::none();
}

// The folder in one tree ("gds" or "log") of the build folder `outfolder` that mirrors the source
// file's folder below the watched folder.
py::object mirrored_folder(Frame& f, py::handle self, py::handle outfolder, py::handle path,
                           const char* tree) {
    py::object paths = os_path(f);
    py::object relative = paths.attr("relpath")(path, self.attr("folder"));
    py::object stem = f.global("_remove_ext")(paths.attr("join")(outfolder, tree, relative));
    return paths.attr("dirname")(stem);
}

// The build of one cell and the write of its GDS file, reported through the logger. While they
// run, velmora.cli.signals names the cell and its log, for whoever waits for the rebuild to end
// (watch, when asked to stop) or ends the process meanwhile.
void rebuild_cell(Frame& f, py::handle self, py::handle cell_name, py::handle gds_path,
                  py::handle log_path) {
    rt::with_cell_in_progress([&](rt::CellLog& told) {
        rt::CellBuild build = rt::build_cell_with_log(f, cell_name, log_path, told);
        if (build.outcome != rt::BuildOutcome::Built) {
            self.attr("logger").attr("error")("FAILED: please check logs.");
            return;
        }
        self.attr("logger").attr("success")(rt::formatted("SUCCESS. -> %U", gds_path));
        rt::write_cell_with_log(f, build, gds_path, log_path);
    });
}

py::object save_gds(Frame& f) {
    py::handle self = f[0];
    py::object path = os_path(f).attr("abspath")(f[1]);
    // The build folder beside the watched folder.
    py::object outfolder =
        os_path(f).attr("join")(os_path(f).attr("dirname")(self.attr("folder")), "build");
    py::object out_dir = mirrored_folder(f, self, outfolder, path, "gds");
    py::object log_dir = mirrored_folder(f, self, outfolder, path, "log");
    if (in_skipped_folder(f, self, path))
        return py::int_(0);
    py::object names, cells;
    if (ends_with(path, py::str(kYamlSuffix))) {
        names = list_of(f.global("get_yaml_cell_name")(path));
        cells = f.global("get_yaml_cells")(self.attr("folder"), py::arg("paths") = list_of(path));
        self.attr("yaml_cells").attr("update")(cells);
    } else if (ends_with(path, py::str(kPythonSuffix))) {
        py::object folder = self.attr("folder");
        py::object logger = self.attr("logger");
        cells = f.global("get_python_cells")(folder, list_of(path), py::arg("logger") = logger);
        names = rt::to_list(cells);
        self.attr("python_cells").attr("update")(cells);
    }
    py::object register_cells = self.attr("pdk").attr("register_cells");
    rt::call_with_keywords(register_cells, rt::bound_local(cells, "cells"));

    for (py::handle cell_name : rt::bound_local(names, "names")) {
        py::object gds_path = os_path(f).attr("join")(out_dir, rt::formatted("%U.gds", cell_name));
        py::object log_path = os_path(f).attr("join")(log_dir, rt::formatted("%U.log", cell_name));
        rt::make_cell_folders(f, gds_path, log_path);
        rebuild_cell(f, self, cell_name, gds_path, log_path);
    }
    return py::int_(0);
}

py::object remove_ext(Frame& f) {
    py::handle path = f[0];
    Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
    if (ends_with(path, py::str(kPythonSuffix)))
        return rt::steal(PyUnicode_Substring(path.ptr(), 0, length - 3));
    if (ends_with(path, py::str(kYamlSuffix)))
        return rt::steal(PyUnicode_Substring(path.ptr(), 0, length - 8));
    py::object shown = py::repr(path);
    rt::raise(PyExc_ValueError, "Not a .py or a .pic.yml file. Got: %U", shown.ptr());
}

// The class PicsWatcher, made as a class statement would make it: its methods in order, in a
// namespace handed to the metaclass of its base.
py::object pics_watcher_class(rt::Module& m) {
    using rt::param;
    py::dict globals = m.globals();
    py::dict namespace_;
    namespace_["__module__"] = m.get("__name__");
    namespace_["__qualname__"] = "PicsWatcher";
    auto method = [&](const char* name, rt::Impl impl, const char* qualname, const char* argument) {
        namespace_[name] = rt::make_function(
            {name, impl, {param("self"), param(argument)}, nullptr, nullptr, qualname}, globals);
    };
    method("__init__", init, "PicsWatcher.__init__", "folder");
    method("on_modified", on_modified, "PicsWatcher.on_modified", "event");
    method("on_created", on_created, "PicsWatcher.on_created", "event");
    method("on_deleted", on_deleted, "PicsWatcher.on_deleted", "event");
    method("save_gds", save_gds, "PicsWatcher.save_gds", "path");
    py::object base = m.get("FileSystemEventHandler");
    py::object metaclass = py::type::of(base);
    return metaclass("PicsWatcher", py::make_tuple(base), namespace_);
}

void load(rt::Module m) {
    using rt::param;
    m.import("os");
    m.import("sys");
    m.import("traceback");
    m.import("lithomill", "lm");
    m.import("vexlay");
    m.from_import("watchdog.events", {"FileSystemEventHandler"});
    m.from_import("shared",
                  {"get_python_cells", "get_yaml_cell_name", "get_yaml_cells", "register_cells",
                   "in_skipped_folder"},
                  1);

    m.set("PicsWatcher", pics_watcher_class(m));
    m.def({"_remove_ext", remove_ext, {param("path", "str")}, "str"});
}

}  // namespace

VELMORA_MODULE(watcher, load)
