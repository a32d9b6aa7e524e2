// What the command modules of velmora.cli share: registering a command on the application,
// the `pdk` default, checking a .pic.yml path, normalising output paths and PDK names, and
// activating a PDK with a project's cells.
#pragma once

#include "runtime/runtime.hpp"

#include <utility>

namespace cli {

// The default of a command's `pdk`: the shared setting as it is now, text or None.
inline py::object pdk_default(rt::Module& m) { return rt::expect_str(m.get("QUENDO_PDK")); }

// `@app.command()` over `def name(...)`: the application's decorator is made first, then the
// function (`make_def` may read settings such as the `pdk` default), then the decorator's result
// is bound under the function's name.
template <typename MakeDef>
py::object register_command(rt::Module& m, MakeDef&& make_def) {
    py::object decorator = m.get("app").attr("command")();
    rt::Def def = make_def();
    py::object command = decorator(rt::make_function(def, m.globals()));
    m.set(def.name, command);
    return command;
}

// Raises ValueError for a path that does not exist, or that is no regular file ending with
// ".pic.yml". The suffix is asked of `path` itself, or of its text form when `of_text` is set.
inline void check_pic_yml(rt::Frame& f, py::handle path, bool of_text) {
    py::object os_path = f.global("os").attr("path");
    if (!rt::truth(os_path.attr("exists")(path)))
        rt::raise(PyExc_ValueError, "Path %R does not exist.", path.ptr());
    py::object subject = py::reinterpret_borrow<py::object>(path);
    if (!rt::truth(os_path.attr("isfile")(path)) ||
        !rt::truth((of_text ? rt::text(path) : subject).attr("endswith")(".pic.yml")))
        rt::raise(PyExc_ValueError, "Path is %R not a .pic.yml file.", path.ptr());
}

// An output path: "stdout" and "stderr" stay as they are; anything else is made absolute and
// its folder is created.
inline py::object output_path(rt::Frame& f, py::object target) {
    if (rt::equal(target, py::str("stdout")) || rt::equal(target, py::str("stderr"))) return target;
    py::object os = f.global("os");
    target = os.attr("path").attr("abspath")(target);
    os.attr("makedirs")(os.attr("path").attr("dirname")(target), "exist_ok"_a = true);
    return target;
}

// The absolute folder of a .pic.yml file and its cell name (the file name less ".pic.yml").
inline std::pair<py::object, py::object> folder_and_cell(rt::Frame& f, py::handle path) {
    py::object os_path = f.global("os").attr("path");
    auto [dir, fn] = rt::unpack2(os_path.attr("split")(os_path.attr("abspath")(path)));
    return {dir, fn[py::slice(py::none(), py::int_(-8), py::none())]};
}

// A PDK name as import_pdk takes it: text, lower-cased, then stripped.
inline py::object pdk_name(py::handle pdk) { return rt::text(pdk).attr("lower")().attr("strip")(); }

// `os.path.join(folder, cellname + ".pic.yml")`.
inline py::object pic_yml_path(rt::Frame& f, py::handle folder, py::handle cellname) {
    py::object file = rt::steal(PyNumber_Add(cellname.ptr(), py::str(".pic.yml").ptr()));
    return f.global("os").attr("path").attr("join")(folder, file);
}

// `import_pdk(name).activate()`.
inline void activate_pdk(rt::Frame& f, py::handle name) {
    f.global("import_pdk")(name).attr("activate")();
}

// Activates the PDK and registers the cells of the project folder into it.
inline void activate_pdk_with_cells(rt::Frame& f, py::handle name, py::handle folder) {
    activate_pdk(f, name);
    f.global("register_cells")(folder);
}

}  // namespace cli
