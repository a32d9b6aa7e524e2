// velmora.cli.make_schema: the command make-schema, which writes the JSON schema of a cell's
// .pic.yml netlist (as loaded, not amended) to standard output, standard error or a file.
#include "runtime/runtime.hpp"

#include "velmora/cli/common.hpp"

namespace {

using rt::Frame;

// The netlist exactly as the YAML safe loader reads it from the file; the file is closed as soon
// as it has been read.
py::object load_netlist(Frame& f, py::handle path) {
    rt::OpenFile file(f.global("open")(path));
    py::object netlist = f.global("yaml").attr("safe_load")(file.get());
    file.close();
    return netlist;
}

py::object make_schema(Frame& f) {
    py::object outpath, schema_json;
    bool finished = rt::with_context(f, f.global("cli_environment")(), [&] {
        auto [picsdir, normalised, pdkname, cellname] =
            rt::unpack<4>(f.global("validate_args")(f[0], f[1], f[2]));
        outpath = rt::expect_str(normalised);
        cli::activate_pdk_with_cells(f, pdkname, picsdir);
        py::object netlist = load_netlist(f, cli::pic_yml_path(f, picsdir, cellname));
        py::object schema = f.global("get_netlist_schema")(netlist);
        schema_json = f.global("json").attr("dumps")(schema);
    });
    // A context that swallows an error of the body leaves no schema text to print.
    if (finished) f.global("print_to_file")(outpath, schema_json);
    return py::none();
}

py::object validate_args(Frame& f) {
    py::handle path = f[0];
    cli::check_pic_yml(f, path, false);
    py::object outpath = cli::output_path(f, py::reinterpret_borrow<py::object>(f[1]));
    auto [dir, cellname] = cli::folder_and_cell(f, path);
    return py::make_tuple(dir, outpath, cli::pdk_name(f[2]), cellname);
}

void load(rt::Module m) {
    using rt::param;
    m.import("json");
    m.import("os");
    m.import("yaml");
    m.from_import("schema", {"get_netlist_schema"}, 2);
    m.from_import("shared",
                  {"QUENDO_PDK", "cli_environment", "import_pdk", "print_to_file",
                   "register_cells"},
                  2);
    m.from_import("app", {"app"}, 1);

    cli::register_command(m, [&] {
        return rt::Def{"make_schema", make_schema,
                       {param("path", "str"), param("outpath", "str", py::str("stdout")),
                        param("pdk", "str", cli::pdk_default(m))}};
    });
    m.def({"validate_args", validate_args,
           {param("path"), param("outpath"), param("pdk")},
           "tuple[str, str, str, str]"});
}

}  // namespace

VELMORA_MODULE(make_schema, load)
