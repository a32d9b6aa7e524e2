// velmora.show: turns any displayable object into one viewer message and sends it to the viewer.
#include "runtime/runtime.hpp"

#include <cstring>
#include <utility>

namespace {

using rt::Frame;

py::object yes() { return py::bool_(true); }
py::object no() { return py::bool_(false); }

// `assert` statements run only while the interpreter keeps assertions on (no -O).
bool assertions_enabled() {
    PyObject* debug = PyDict_GetItemString(PyEval_GetBuiltins(), "__debug__");
    return debug == nullptr || debug == Py_True;
}

[[noreturn]] void raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// `text.startswith(part)` (direction -1) or `text.endswith(part)` (direction +1).
bool tail_matches(py::handle text, const char* part, int direction) {
    Py_ssize_t found =
        PyUnicode_Tailmatch(text.ptr(), py::str(part).ptr(), 0, PY_SSIZE_T_MAX, direction);
    rt::check(found >= 0);
    return found == 1;
}

bool ends_with(py::handle text, const char* suffix) { return tail_matches(text, suffix, +1); }

bool has_substring(py::handle text, const char* part) {
    int found = PyUnicode_Contains(text.ptr(), py::str(part).ptr());
    rt::check(found >= 0);
    return found == 1;
}

// Runs a parser on `text`: true when it returns, false when it raises an ordinary error.
bool parses(const py::object& parse, py::handle text) {
    return !rt::catch_ordinary([&] { parse(text); });
}

py::object show_message(Frame& f, py::handle mime, py::handle content) {
    return f.global("ShowMessage")("mime"_a = mime, "content"_a = content);
}

// The layout library is imported where it is needed, not at load.
py::object layout_library() { return py::module_::import("lithomill"); }

// A layout cell goes to a new GDS file below the project's build folder; its absolute path.
py::object write_layout_cell(Frame& f, py::handle cell) {
    py::object os = f.global("os");
    py::object os_path = os.attr("path");
    py::object project_dir = rt::item(os.attr("environ"), "QUENDO_PROJECT_DIR");
    py::object outdir = os_path.attr("join")(project_dir, "build", "gds", "vcells");
    os.attr("makedirs")(outdir, "exist_ok"_a = true);
    py::object fn = f.global("secrets").attr("token_hex")(8) + py::str(".gds");
    py::object path = os_path.attr("abspath")(os_path.attr("join")(outdir, fn));
    cell.attr("write")(path);
    return path;
}

// A netlist mapping: its nets are merged into its connections (in the caller's mapping), then it
// is amended into a new mapping that carries its name, as compact JSON bytes.
py::object netlist_json(Frame& f, py::handle netlist) {
    py::object name = rt::has_key(netlist, "name") ? rt::item(netlist, "name")
                                                   : f.global("secrets").attr("token_hex")(8);
    py::object pop = netlist.attr("pop");
    py::object nets = pop("nets", py::list());
    py::object connections = pop("connections", py::dict());
    rt::set_item(netlist, "connections", f.global("_nets_to_connections")(nets, connections));
    py::object amended = f.global("amend_netlist")(name, netlist);
    rt::set_item(amended, "name", name);
    return f.global("orjson").attr("dumps")(amended);
}

// A file path by its suffix: the converted object, its kind and whether a stream was opened.
struct FileObject {
    py::object obj;
    py::object mime = py::none();
    bool opened = false;
};

FileObject file_by_suffix(Frame& f, py::object path) {
    py::object open = f.global("open");
    if (ends_with(path, ".png")) return {open(path, "rb"), py::str("png"), true};
    if (ends_with(path, ".gds") || ends_with(path, ".oas"))
        return {f.global("os").attr("path").attr("abspath")(path), py::str("gds")};
    if (ends_with(path, ".html")) return {open(path, "r"), py::str("html"), true};
    if (ends_with(path, ".yaml") || ends_with(path, ".yml"))
        return {open(path, "r"), py::str("yaml"), true};
    if (ends_with(path, ".json")) return {open(path, "r"), py::str("json"), true};
    return {std::move(path)};
}

// Lets go of a stream that `_construct_message` opened. Releasing an io stream closes it, so
// one that nothing else holds is closed here: the same step, without the warning about an
// unclosed file that its release would give. A stream still held elsewhere stays open.
void release_opened(rt::OpenFile& stream) {
    py::object io_base = py::module_::import("io").attr("IOBase");
    if (Py_REFCNT(stream.get().ptr()) == 1 && py::isinstance(stream.get(), io_base))
        stream.close();
    else
        stream.release();
}

// The cell that a PDK cell name stands for, built with its default parameters.
py::object build_pdk_cell(py::handle name) {
    py::object cells = layout_library().attr("get_active_pdk")().attr("cells");
    return rt::item(cells, name)();
}

py::object show(Frame& f) {
    py::object msg = f.global("_construct_message")(f[0]);
    f.global("send_message")(msg);
    return py::none();
}

py::object construct_message(Frame& f) {
    FileObject converted{py::reinterpret_borrow<py::object>(f[0])};
    py::object& obj = converted.obj;
    py::object& mime = converted.mime;
    if (obj.is_none() || py::isinstance(obj, f.global("Figure"))) {
        obj = f.global("_plt_to_png")(obj);
        mime = py::str("png");
    } else if (py::object alt = f.global("alt");
               py::isinstance(obj, py::make_tuple(alt.attr("Chart"), alt.attr("LayerChart")))) {
        obj = obj.attr("to_html")();
        mime = py::str("html");
    } else if (py::isinstance(obj, f.global("figure"))) {
        obj = f.global("file_html")(obj);
        mime = py::str("html");
    } else if (py::isinstance(obj, f.global("vx").attr("VCell"))) {
        obj = write_layout_cell(f, obj);
        mime = py::str("gds");
    } else if (rt::is_dict(obj) && rt::has_key(obj, "instances")) {
        obj = netlist_json(f, obj);
        mime = py::str("netlist");
    } else if (rt::truth(f.global("_is_file_path")(obj))) {
        converted = file_by_suffix(f, rt::text(obj));
    } else if (rt::truth(f.global("_is_pdk_cell_name")(obj))) {
        return f.global("_construct_message")(build_pdk_cell(obj));
    }
    auto validate = [&](py::handle value) {
        return f.global("_validate_into_message")(value, "mime"_a = mime);
    };
    if (!converted.opened) return validate(obj);
    // A file opened here is read to its end by the validation and then released. When the
    // validation fails, it is closed (its own error dropped, as when it is released) rather
    // than left open for as long as the traceback lives.
    rt::OpenFile stream(std::exchange(obj, py::none()));
    py::object msg = validate(stream.get());
    release_opened(stream);
    return msg;
}

py::object is_pdk_cell_name(Frame& f) {
    py::object lm = layout_library();
    if (!rt::is_text(f[0])) return no();
    return py::bool_(rt::contains(lm.attr("get_active_pdk")().attr("cells"), f[0]));
}

py::object plt_to_png(Frame& f) {
    py::object fig = py::reinterpret_borrow<py::object>(f[0]);
    if (fig.is_none()) {
        fig = f.global("plt").attr("gcf")();
        if (assertions_enabled() && fig.is_none()) raise_assertion();
    }
    py::object buf = f.global("io").attr("BytesIO")();
    fig.attr("savefig")(buf, "transparent"_a = true, "format"_a = "png");
    buf.attr("seek")(0);
    return buf;
}

py::object validate_into_message(Frame& f) {
    py::handle obj = f[0], mime = f[1];
    if (rt::equal(mime, py::str("gds"))) return show_message(f, py::str("gds"), obj);
    if (rt::is_dict(obj)) {
        py::object json = f.global("orjson").attr("dumps")(obj).attr("decode")();
        return show_message(f, py::str("dict"), json);
    }
    py::object text = f.global("_validate_into_string")(obj);
    py::object content = text;
    const char* detected = "plain";
    if (rt::truth(f.global("_is_base64")(text))) {
        detected = "base64";
        content = rt::steal(PySequence_GetSlice(text.ptr(), 7, PY_SSIZE_T_MAX));
    } else if (rt::truth(f.global("_is_json")(text))) {
        detected = "json";
    } else if (rt::truth(f.global("_is_yaml")(text))) {
        detected = "yaml";
    } else if (rt::truth(f.global("_is_html")(text))) {
        detected = "html";
    }
    py::object kind = py::str(detected);
    if (rt::truth(mime)) kind = py::reinterpret_borrow<py::object>(mime);
    return show_message(f, kind, content);
}

// The whole content of the file at `path`, as text unless it holds binary data.
py::object read_file(Frame& f, py::handle path) {
    py::object data;
    rt::with_file(f.global("open")(path, "rb"),
                  [&](const py::object& file) { data = file.attr("read")(); });
    if (!rt::truth(f.global("_is_binary")(data))) data = data.attr("decode")();
    return data;
}

py::object validate_into_string(Frame& f) {
    py::handle given_obj = f[0];
    py::object obj = py::reinterpret_borrow<py::object>(given_obj);
    if (rt::truth(f.global("_is_buffer")(obj))) obj = obj.attr("read")();
    if (assertions_enabled() && py::isinstance(obj, f.global("IO"))) raise_assertion();
    if (PyBytes_Check(obj.ptr()) && !rt::truth(f.global("_is_binary")(obj)))
        obj = obj.attr("decode")();
    if (rt::truth(f.global("_is_file_path")(obj))) obj = read_file(f, obj);
    if (PyBytes_Check(obj.ptr()) && rt::truth(f.global("_is_binary")(obj))) {
        py::object encoded = f.global("base64").attr("b64encode")(obj).attr("decode")();
        obj = py::str("base64:") + encoded;
    }
    if (assertions_enabled() && PyBytes_Check(obj.ptr())) raise_assertion();
    if (rt::is_text(obj)) return obj;
    rt::raise(PyExc_RuntimeError, "Could not parse given object %U as string.",
              rt::text(given_obj).ptr());
}

py::object is_buffer(Frame& f) {
    // Only the lookup counts: the attribute is not called.
    bool missing = rt::catch_ordinary([&] { py::getattr(f[0], "read"); }).has_value();
    return py::bool_(!missing);
}

py::object is_file_path(Frame& f) {
    py::handle obj = f[0];
    if (py::isinstance(obj, f.global("pathlib").attr("Path"))) return yes();
    if (!rt::is_text(obj)) return no();
    if (rt::contains(obj, py::str("\n"))) return no();
    return f.global("os").attr("path").attr("isfile")(obj);
}

py::object is_binary(Frame& f) {
    py::handle bts = f[0];
    const char* data = PyBytes_AS_STRING(bts.ptr());
    return py::bool_(std::memchr(data, 0, PyBytes_GET_SIZE(bts.ptr())) != nullptr);
}

py::object is_base64(Frame& f) {
    return py::bool_(tail_matches(f[0], "base64:", -1));
}

py::object is_yaml(Frame& f) {
    py::handle obj = f[0];
    if (!has_substring(obj, "\n") || !has_substring(obj, ":")) return no();
    return py::bool_(parses(f.global("yaml").attr("safe_load"), obj));
}

py::object is_json(Frame& f) {
    py::handle obj = f[0];
    for (const char* needed : {"\n", ":", "}", "{"})
        if (!has_substring(obj, needed)) return no();
    return py::bool_(parses(f.global("orjson").attr("loads"), obj));
}

py::object is_html(Frame& f) {
    py::handle obj = f[0];
    if (has_substring(obj, "<!DOCTYPE html>")) return yes();
    return py::bool_(has_substring(obj, "<html") && has_substring(obj, "</html>"));
}

void load(rt::Module m) {
    using rt::param;
    m.import("base64");
    m.import("io");
    m.import("os");
    m.import("pathlib");
    m.import("secrets");
    m.from_import("typing", {"IO", "Any", "cast"});
    m.import("altair", "alt");
    m.import("vexlay", "vx");
    m.import("matplotlib.pyplot", "plt");
    m.import("orjson");
    m.import("yaml");
    m.from_import("bokeh.embed", {"file_html"});
    m.from_import("bokeh.plotting", {"figure"});
    m.from_import("matplotlib.figure", {"Figure"});
    m.from_import("rheon.netlist", {"_nets_to_connections"});
    m.from_import("communication", {"send_message"}, 1);
    m.from_import("models", {"Message", "ShowMessage"}, 1);
    m.from_import("netlist", {"amend_netlist"}, 1);

    py::object none = py::none();
    m.def({"show", show, {param("obj", "Any", none)}, "None", "Show an object in the browser."});
    m.def({"_construct_message", construct_message, {param("obj", "Any", none)}, "Message",
           "Construct a message from an object."});
    m.def({"_is_pdk_cell_name", is_pdk_cell_name, {param("obj", "Any")}});
    m.def({"_plt_to_png", plt_to_png, {param("fig", "Figure | None", none)}});
    m.def({"_validate_into_message", validate_into_message,
           {param("obj", "Any"), param("mime", nullptr, none)}, "Message"});
    m.def({"_validate_into_string", validate_into_string, {param("obj", "IO | str | bytes")},
           "str"});
    m.def({"_is_buffer", is_buffer, {param("obj", "Any")}});
    m.def({"_is_file_path", is_file_path, {param("obj", "Any")}});
    m.def({"_is_binary", is_binary, {param("bts", "bytes")}});
    m.def({"_is_base64", is_base64, {param("obj", "str")}});
    m.def({"_is_yaml", is_yaml, {param("obj", "str")}});
    m.def({"_is_json", is_json, {param("obj", "str")}});
    m.def({"_is_html", is_html, {param("obj", "str")}});
}

}  // namespace

VELMORA_MODULE(show, load)
