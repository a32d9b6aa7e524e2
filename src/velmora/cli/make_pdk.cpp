// velmora.cli.make_pdk: the command make-pdk, which builds every cell of a PDK's registry to GDS,
// into the sub-folder "pdk" of the trees "gds" and "log" of an existing build folder, with one
// log file and one console line per cell.
#include "runtime/runtime.hpp"

#include "velmora/cli/common.hpp"

namespace {

using rt::Frame;

constexpr const char* kDoc = "Build GDS from pics directory.\n"
                             "\n"
                             "    Args:\n"
                             "        path: path to build directory.\n"
                             "        pdk: process design kit.\n"
                             "        on_error: what to do on error.\n"
                             "    ";

py::object os_path(Frame& f) { return f.global("os").attr("path"); }

// Runs with the arguments in the order path, pdk, on_error. Set-up validates them, creates
// "gds/pdk" and "log/pdk" under the absolute build folder, and imports and activates the PDK. Each
// cell of the PDK is then built in registry order, and the first build that returns a status ends
// the command with it.
py::object make_pdk(Frame& f) {
    py::object pdk = py::reinterpret_borrow<py::object>(f[1]);
    py::object on_error = py::reinterpret_borrow<py::object>(f[2]);
    py::object out_dir, log_dir, pdk_object;
    // Set-up with every warning silenced; the builds run under the caller's filters again.
    rt::with_context(f, f.global("warnings").attr("catch_warnings")(), [&] {
        f.global("warnings").attr("filterwarnings")("ignore");
        // The helper returns the absolute build folder, the lower-cased and stripped PDK name and
        // the normalised on_error. These rebind the locals, so the builds below use the checked
        // values.
        auto validated = rt::unpack<3>(f.global("_validate_make_pdk_args")(f[0], pdk, on_error));
        py::object build_path = validated[0];
        pdk = rt::expect_str(validated[1]);
        on_error = rt::expect_str(validated[2]);
        py::object path = os_path(f);
        out_dir = path.attr("join")(path.attr("abspath")(build_path), "gds", "pdk");
        log_dir = path.attr("join")(path.attr("abspath")(build_path), "log", "pdk");
        py::object makedirs = f.global("os").attr("makedirs");
        makedirs(out_dir, py::arg("exist_ok") = true);
        makedirs(log_dir, py::arg("exist_ok") = true);
        pdk_object = f.global("import_pdk")(pdk);
        pdk_object.attr("activate")();
    });

    // The set-up results are read through bound_local with their local names, since a context that
    // swallows an error of its body leaves them unset.
    for (py::handle cell_name : rt::bound_local(pdk_object, "_pdk").attr("cells")) {
        // A cell named "mmi" lands in out_dir/mmi.gds, and its log in log_dir/mmi.log.
        py::object gds_path = os_path(f).attr("join")(rt::bound_local(out_dir, "out_dir"),
                                                      rt::formatted("%U.gds", cell_name));
        py::object log_path = os_path(f).attr("join")(rt::bound_local(log_dir, "log_dir"),
                                                      rt::formatted("%U.log", cell_name));
        // Console line for a cell named "mmi": "[ pdk  ] mmi... ".
        py::object progress = rt::formatted("[ pdk  ] %U... ", cell_name);
        if (auto status =
                rt::build_cell_on_console(f, progress, cell_name, gds_path, log_path, on_error))
            rt::exit_command(f, *status);
    }
    // Reached only when no build returned a status.
    rt::exit_command(f, 0);
}

// on_error is normalised first, so a bad value is reported before the path is checked. The path is
// made absolute, and a ValueError is raised unless it is a folder.
py::object validate_make_pdk_args(Frame& f) {
    py::object on_error = rt::normalised_on_error(f[2]);
    py::object path = os_path(f);
    py::object build_path = rt::expect_str(path.attr("abspath")(f[0]));
    if (!rt::truth(path.attr("isdir")(build_path)))
        throw py::value_error("Given build path is not a directory");
    // A name such as " Generic " becomes "generic".
    py::object pdk =
        rt::expect_str(py::reinterpret_borrow<py::object>(f[1]).attr("lower")().attr("strip")());
    return py::make_tuple(build_path, pdk, on_error);
}

void load(rt::Module m) {
    using rt::param;
    m.import("os");
    m.import("sys");
    m.import("traceback");
    m.import("lithomill", "lm");
    m.import("typer");
    m.from_import("lithomill.component", {"warnings"});
    // QUENDO_PDK has to be bound before the command is registered, because the `pdk` default is
    // read from it at load time.
    m.from_import("shared", {"QUENDO_PDK", "import_pdk"}, 2);
    m.from_import("app", {"app"}, 1);

    cli::register_command(m, [&] {
        return rt::Def{"make_pdk", make_pdk,
                       {param("path"), param("pdk", "str", cli::pdk_default(m)),
                        param("on_error", "str", py::str("continue"))},
                       nullptr, kDoc};
    });

    // make_pdk finds this helper by its global name.
    m.def({"_validate_make_pdk_args",
           validate_make_pdk_args,
           {param("path", "str"), param("pdk", "str"), param("on_error", "str")}});
}

}  // namespace

VELMORA_MODULE(make_pdk, load)
