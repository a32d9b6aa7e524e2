// velmora.cli.render_3d: the command render-3d, which builds one cell of a project and prints its
// 3D view as a self-contained HTML page.
#include "runtime/runtime.hpp"

#include "velmora/cli/common.hpp"

namespace {

using rt::Frame;

// The help text of the command; `validate_args` shares its argument lines.
#define VELMORA_RENDER_3D_ARGS                                                                     \
    "\n"                                                                                           \
    "\n"                                                                                           \
    "    Args:\n"                                                                                  \
    "        path: Path to the pics directory or the pic file.\n"                                  \
    "        name: Name of the cell.\n"                                                            \
    "        pdk: Path to the PDK.\n"                                                              \
    "    "

// The help text of the command: the summary line followed by the shared argument lines.
constexpr const char* kRender3dDoc = "Visualize a 3D component." VELMORA_RENDER_3D_ARGS;
constexpr const char* kValidateArgsDoc =
    "Validate the arguments for the render_3d function." VELMORA_RENDER_3D_ARGS;

// Trims leading and trailing whitespace, and the result must be a str.
py::object strip(py::handle text) { return rt::expect_str(text.attr("strip")()); }

// Validates the arguments, ensures a build folder, activates the PDK with the project's cells,
// builds the named cell and converts its 3D scene to HTML, all inside the CLI environment context.
py::object render_3d(Frame& f) {
    py::object html;
    bool finished = rt::with_context(f, f.global("cli_environment")(), [&] {
        auto [pics_path, cell_name, pdk_name] =
            rt::unpack<3>(f.global("validate_args")(f[0], f[1], f[2]));
        py::object os = f.global("os");
        // The build folder sits beside the pics folder, in its parent: /proj/pics gives
        // /proj/build.
        py::object out_path =
            os.attr("path").attr("join")(os.attr("path").attr("dirname")(pics_path), "build");
        // exist_ok lets repeated runs reuse an existing folder instead of raising.
        os.attr("makedirs")(out_path, "exist_ok"_a = true);
        // The cells must be registered before get_component, so that the cell name resolves
        // against this project and PDK.
        cli::activate_pdk_with_cells(f, pdk_name, pics_path);
        py::object comp = f.global("lm").attr("get_component")(cell_name);
        py::object scene = comp.attr("to_3d")();
        html = f.global("trimesh").attr("viewer").attr("scene_to_html")(scene);
    });
    // A context that swallows an error of the body leaves no page to print.
    if (finished) f.global("print")(html.attr("strip")());
    return py::none();
}

// Returns (folder, cell name, lowercased PDK name) once the path has been made absolute and found
// to exist.
py::object validate_args(Frame& f) {
    py::object os_path = f.global("os").attr("path");
    py::object path = strip(f[0]);
    py::object name = strip(f[1]);
    path = rt::expect_str(os_path.attr("abspath")(path));
    if (!rt::truth(os_path.attr("exists")(path)))
        rt::raise(PyExc_ValueError, "Path %S does not exist.", path.ptr());
    // With no name given, the cell is named after the .pic.yml file, dropping its last 8
    // characters (".pic.yml"): /proj/pics/ring.pic.yml gives "ring".
    if (!rt::truth(name) && rt::truth(path.attr("endswith")(".pic.yml"))) {
        auto [folder, last] = rt::unpack2(os_path.attr("split")(path));
        name = rt::expect_str(last[py::slice(py::none(), py::int_(-8), py::none())]);
    }
    // This runs after the name is taken from the file, so a file path is replaced by its folder
    // only once it is no longer needed: /proj/pics/ring.pic.yml becomes /proj/pics.
    if (rt::truth(os_path.attr("isfile")(path)))
        path = rt::expect_str(os_path.attr("dirname")(path));
    py::object pdk = rt::expect_str(f[2].attr("lower")().attr("strip")());
    return py::make_tuple(path, name, pdk);
}

void load(rt::Module m) {
    using rt::param;
    m.import("os");
    m.import("lithomill", "lm");
    m.import("trimesh.viewer");
    m.from_import("shared", {"QUENDO_PDK", "cli_environment", "import_pdk"}, 2);
    m.from_import("watcher", {"register_cells"}, 2);
    m.from_import("app", {"app"}, 1);

    // The name defaults to "" so that validate_args can derive it from a .pic.yml path.
    cli::register_command(m, [&] {
        return rt::Def{"render_3d", render_3d,
                       {param("path", "str"), param("name", "str", py::str("")),
                        param("pdk", "str", cli::pdk_default(m))},
                       nullptr, kRender3dDoc};
    });
    m.def({"validate_args", validate_args,
           {param("path", "str"), param("name", "str"), param("pdk", "str")},
           "tuple[str, str, str]", kValidateArgsDoc});
}

}  // namespace

VELMORA_MODULE(render_3d, load)
