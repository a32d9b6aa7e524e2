// velmora.cli.bbox: the command bbox, which runs the package's bounding-box function
// velmora.bbox.bbox on a GDS file and reports success.
#include "runtime/runtime.hpp"

#include "velmora/cli/common.hpp"

namespace {

using rt::Frame;

py::object bbox(Frame& f) {
    rt::with_context(f, f.global("cli_environment")(), [&] {
        f.global("_bbox")(f[0], f[1], py::tuple(), f[2], f[3]);
    });
    // Also when the context swallowed an error of the body: it was left without one.
    f.global("print")("success.");
    return py::none();
}

void load(rt::Module m) {
    using rt::param;
    m.from_import("velmora.shared", {"cli_environment"});
    m.from_import_as("bbox", "bbox", "_bbox", 2);
    m.from_import("app", {"app"}, 1);

    cli::register_command(m, [] {
        // `ignore_ports` is handed on as given, not turned into a truth value.
        return rt::Def{"bbox", bbox,
                       {param("path", "str"), param("outpath", "str", py::str("")),
                        param("bbox_layer", "tuple[int, int]", py::make_tuple(99, 0)),
                        rt::unchecked(param("ignore_ports", "bool", py::bool_(false)))}};
    });
}

}  // namespace

VELMORA_MODULE(bbox, load)
