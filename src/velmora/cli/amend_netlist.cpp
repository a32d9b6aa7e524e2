// velmora.cli.amend_netlist: the command amend-netlist, which amends a cell's .pic.yml netlist and
// writes it as YAML behind a comment line for a YAML language server, and `_amend_netlist_post`,
// which does the same for a netlist given as YAML text and returns the text.
#include "runtime/runtime.hpp"

#include "velmora/cli/common.hpp"

#include <string>

namespace {

using rt::Frame;

constexpr const char* kNoSchemaLine = "# yaml-language-server: $schema=...";
constexpr const char* kSchemaLinePrefix = "# yaml-language-server: $schema=file://";

// The five validated arguments, as `validate_args` returns them.
struct Validated {
    py::object picsdir, outpath, schemapath, pdkname, cellname;
};

Validated validate(Frame& f, py::handle path, py::handle outpath, py::handle schemapath,
                   py::handle pdk) {
    auto items = rt::unpack<5>(f.global("validate_args")(path, outpath, schemapath, pdk));
    // `outpath` and `schemapath` are rebound, and stay text (or None) as annotated.
    return {items[0], rt::expect_str(items[1]), rt::expect_str(items[2]), items[3], items[4]};
}

// Activates the PDK and registers the cells of the file's folder into it.
void prepare_pdk(Frame& f, const Validated& v) {
    cli::activate_pdk_with_cells(f, v.pdkname, v.picsdir);
}

py::object netlist_path(Frame& f, const Validated& v) {
    return cli::pic_yml_path(f, v.picsdir, v.cellname);
}

py::object parsed_netlist(py::object netlist) {
    if (!rt::is_dict(netlist)) throw py::value_error("Could not parse netlist yaml.");
    return netlist;
}

py::object concat(py::handle a, py::handle b) { return rt::steal(PyNumber_Add(a.ptr(), b.ptr())); }

// The schema path as the comment line names it: the path's text unchanged, but each byte of its
// name that is not valid UTF-8 (which the file system's encoding hands over as a lone surrogate
// U+DC80..U+DCFF) percent-encoded, as in a file: URI, so that the netlist stays UTF-8 text.
py::object schema_location(const py::object& path) {
    constexpr Py_UCS4 kFirstByte = 0xDC80, kLastByte = 0xDCFF;
    Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
    int kind = PyUnicode_KIND(path.ptr());
    const void* data = PyUnicode_DATA(path.ptr());
    std::u32string location;
    bool escaped = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < kFirstByte || c > kLastByte) {
            location.push_back(c);
            continue;
        }
        static constexpr char kHex[] = "0123456789ABCDEF";
        unsigned byte = c - 0xDC00;
        location += {U'%', static_cast<char32_t>(kHex[byte >> 4]),
                     static_cast<char32_t>(kHex[byte & 0xF])};
        escaped = true;
    }
    if (!escaped) return path;
    return rt::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, location.data(),
                                               static_cast<Py_ssize_t>(location.size())));
}

// Amends the loaded netlist, sets its PDK and makes the finished text: the comment line (naming
// the schema file when one is written), a line break and the YAML text. `input`, when given, is
// the netlist's source, closed once the YAML text has been made.
py::object amended_text(Frame& f, const Validated& v, py::object netlist, rt::OpenFile* input) {
    netlist = f.global("_amend_netlist")(v.cellname, netlist);
    rt::set_item(netlist, "pdk", v.pdkname);
    py::object content = f.global("yaml").attr("safe_dump")(netlist);
    if (input != nullptr) input->close();
    py::object first_line = py::str(kNoSchemaLine);
    if (rt::truth(v.schemapath)) {
        py::object schema = f.global("get_netlist_schema")(netlist);
        // The schema file is replaced only by a whole new one: a failed write keeps the old.
        rt::with_context(f, f.global("replacing_file")(v.schemapath), [&](const py::object& file) {
            f.global("json").attr("dump")(schema, file);
        });
        first_line = concat(py::str(kSchemaLinePrefix), schema_location(v.schemapath));
    }
    return concat(concat(first_line, py::str("\n")), content);
}

py::object amend_netlist(Frame& f) {
    py::object content, outpath;
    bool finished = rt::with_context(f, f.global("cli_environment")(), [&] {
        Validated v = validate(f, f[0], f[1], f[4], f[2]);
        outpath = v.outpath;
        prepare_pdk(f, v);
        py::object source = f.flag(3) ? py::int_(0) : netlist_path(f, v);
        rt::OpenFile input(f.global("open")(source));
        py::object netlist = parsed_netlist(f.global("yaml").attr("safe_load")(input.get()));
        content = amended_text(f, v, netlist, &input);
    });
    // A context that swallows an error of the body leaves no finished text to print.
    if (finished) f.global("print_to_file")(outpath, content);
    return py::none();
}

py::object validate_args(Frame& f) {
    py::handle path = f[0];
    cli::check_pic_yml(f, path, true);
    py::object outpath = cli::output_path(f, py::reinterpret_borrow<py::object>(f[1]));
    py::object schemapath = rt::truth(f[2])
                                ? cli::output_path(f, py::reinterpret_borrow<py::object>(f[2]))
                                : py::str("");
    auto [dir, cellname] = cli::folder_and_cell(f, path);
    return py::make_tuple(dir, outpath, schemapath, cli::pdk_name(f[3]), cellname);
}

py::object amend_netlist_post(Frame& f) {
    Validated v = validate(f, f[0], f[2], f[3], f[4]);
    prepare_pdk(f, v);
    py::object netlist;
    py::object safe_load = f.global("yaml").attr("safe_load");
    if (rt::truth(f[1])) {
        netlist = safe_load(f[1]);
    } else {
        rt::OpenFile input(f.global("open")(netlist_path(f, v)));
        netlist = safe_load(input.get());
        input.close();
    }
    return amended_text(f, v, parsed_netlist(netlist), nullptr);
}

void load(rt::Module m) {
    using rt::param;
    m.import("json");
    m.import("os");
    m.import("yaml");
    m.from_import_as("netlist", "amend_netlist", "_amend_netlist", 2);
    m.from_import("schema", {"get_netlist_schema"}, 2);
    m.from_import("shared",
                  {"QUENDO_PDK", "cli_environment", "import_pdk", "print_to_file",
                   "register_cells", "replacing_file"},
                  2);
    m.from_import("app", {"app"}, 1);

    cli::register_command(m, [&] {
        return rt::Def{"amend_netlist", amend_netlist,
                       {param("path", "str"), param("outpath", "str", py::str("stdout")),
                        param("pdk", "str", cli::pdk_default(m)),
                        param("stdin", "bool", py::bool_(false)),
                        param("schemapath", "str", py::str(""))}};
    });

    m.def({"validate_args", validate_args,
           {param("path"), param("outpath"), param("schemapath"), param("pdk")},
           "tuple[str, str, str, str, str]"});
    m.def({"_amend_netlist_post", amend_netlist_post,
           {param("path", "str"), param("body", "str"), param("outpath", "str"),
            param("schemapath", "str"), param("pdk", "str")},
           "str"});
}

}  // namespace

VELMORA_MODULE(amend_netlist, load)
