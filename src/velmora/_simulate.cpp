// velmora._simulate: the client of the remote circuit-simulation service. Each circuit factory
// returns a circuit function that posts a netlist, a wavelength grid and the circuit's settings to
// the service and hands back its answer as an S-parameter dictionary, a table or a plot.
#include "runtime/runtime.hpp"

namespace {

using rt::Frame;

// The fixed first label of the service's default host name.
constexpr const char* kHostLabel = "sim";
// Largest gap allowed between a grid point and its evenly spaced counterpart.
constexpr double kGridTolerance = 1e-5;

py::object concat(py::handle a, py::handle b) {
    return rt::steal(PyNumber_Add(a.ptr(), b.ptr()));
}

// `format(value)`: the text form that f-strings use.
py::object formatted(py::handle value) {
    return rt::steal(PyObject_Format(value.ptr(), py::str("").ptr()));
}

// `fn(**kwargs)`.
py::object call_with_keywords(py::handle fn, const py::dict& kwargs) {
    return rt::steal(PyObject_Call(fn.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

// `a == b`, `a < b`, ... as the operands define them (element-wise for arrays).
py::object compare(py::handle a, py::handle b, int op) {
    return rt::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool is_empty_text(py::handle value) { return rt::equal(value, py::str("")); }

// The factory's `host`, or the default address when it is the empty text; the parameter is text,
// so what replaces it must be text (or None) too.
py::object resolved_host(Frame& f, py::handle host) {
    if (PyUnicode_GET_LENGTH(host.ptr()) == 0)
        return rt::expect_str(f.global("_get_api_host")());
    return py::reinterpret_borrow<py::object>(host);
}

// Names the circuit function after the first key of the netlist record's `root`.
py::object named(py::object circuit, py::handle netlist) {
    py::list keys = rt::to_list(netlist.attr("root").attr("keys")());
    py::object name = rt::item(keys, py::int_(0));
    rt::check(PyObject_SetAttrString(circuit.ptr(), "__name__", name.ptr()) == 0);
    return circuit;
}

// A circuit function `_circuit(wl=(1.5,), **settings)` of the factory `factory`.
py::object circuit_function(Frame& f, rt::Impl impl, const char* qualname, const char* returns,
                            py::object closure) {
    rt::Def def{"_circuit",
                impl,
                {rt::param("wl", nullptr, py::make_tuple(1.5)), rt::var_keyword("settings")},
                returns,
                nullptr,
                qualname};
    return rt::make_function(def, f.globals(), std::move(closure));
}

// The request record: the netlist record and its configuration, from a checked grid.
py::object simulation_data(Frame& f, py::handle netlist, py::handle pdk, py::handle wl,
                           py::handle op, py::handle port_in, py::handle settings) {
    auto [array, wl0, wl1, nwl] = rt::unpack<4>(f.global("_validate_wl")(wl));
    py::dict config;
    config["pdk"] = pdk;
    config["wl0"] = wl0;
    config["wl1"] = wl1;
    config["nwl"] = nwl;
    config["op"] = op;
    config["port_in"] = port_in;
    config["settings"] = settings;
    py::object data = f.global("SimulationData");
    py::dict record;
    record["netlist"] = netlist;
    record["config"] = call_with_keywords(f.global("SimulationConfig"), config);
    return call_with_keywords(data, record);
}

// One POST of the record's JSON form, with the library's defaults for everything else; the
// library's `post` is looked up before the record is dumped, as `requests.post(...)` reads.
py::object post(Frame& f, py::handle url, py::handle data) {
    py::object send = f.global("requests").attr("post");
    py::dict kwargs;
    kwargs["url"] = url;
    kwargs["json"] = data.attr("model_dump")();
    return call_with_keywords(send, kwargs);
}

// Circuit function of `_circuit_df`: the answer table.
py::object table_request(Frame& f) {
    auto [netlist, pdk, host] = rt::unpack<3>(f.closure());
    py::object data = simulation_data(f, netlist, pdk, f[0], py::str("none"), py::str(""), f[1]);
    py::object response = post(f, concat(host, py::str("/simulate")), data);
    // Each callee is looked up before its argument, as `pd.read_csv(io.StringIO(text))` reads.
    py::object read_csv = f.global("pd").attr("read_csv");
    py::object string_io = f.global("io").attr("StringIO");
    return read_csv(string_io(response.attr("text")));
}

// "port_in,port_out" for every row of the table, in row order.
py::list port_pairs(py::handle df) {
    py::list columns;
    columns.append("port_in");
    columns.append("port_out");
    py::object rows = rt::item(df, columns).attr("values");
    py::list pairs;
    for (py::handle row : rows) {
        auto [port_in, port_out] = rt::unpack2(row);
        py::object in_text = formatted(port_in);
        py::object out_text = formatted(port_out);
        pairs.append(concat(concat(in_text, py::str(",")), out_text));
    }
    return pairs;
}

// Circuit function of `_circuit`: the S-parameter dictionary, one entry per port pair in order of
// first appearance.
py::object sdict_request(Frame& f) {
    py::dict kwargs;
    kwargs["wl"] = f[0];
    rt::check(PyDict_Update(kwargs.ptr(), f[1].ptr()) == 0);
    py::object df = call_with_keywords(f.closure(), kwargs);
    rt::set_item(df, "pc", port_pairs(df));

    py::list real_imag;
    real_imag.append("real");
    real_imag.append("imag");
    py::object j = rt::steal(PyComplex_FromDoubles(0.0, 1.0));
    py::dict sdict;
    py::object pc = df.attr("pc");
    py::object pairs = pc.attr("unique")();
    for (py::handle pair : pairs) {
        py::object mask = compare(pc.attr("values"), pair, Py_EQ);
        py::object key = rt::steal(PySequence_Tuple(pair.attr("split")(",").ptr()));
        py::object rows = rt::item(df.attr("loc"), py::make_tuple(mask, real_imag));
        auto [r, i] = rt::unpack2(rows.attr("values").attr("T"));
        py::object imag = rt::steal(PyNumber_Multiply(j.ptr(), i.ptr()));
        rt::set_item(sdict, key, concat(r, imag));
    }
    return sdict;
}

// Circuit function of `_circuit_plot`: HTML text, or the service's JSON answer.
py::object plot_request(Frame& f) {
    auto [netlist, pdk, op, port_in, which, host] = rt::unpack<6>(f.closure());
    py::object data = simulation_data(f, netlist, pdk, f[0], op, port_in, f[1]);
    py::object url = concat(concat(host, py::str("/plot-")), which);
    py::object response = post(f, url, data);
    if (rt::equal(which, py::str("html"))) return response.attr("text");
    return response.attr("json")();
}

py::object circuit(Frame& f) {
    py::object host = resolved_host(f, f[2]);
    py::object get_df = f.global("_circuit_df")(f[0], f[1], host);
    py::object fn = circuit_function(f, sdict_request, "_circuit.<locals>._circuit", "rheon.SDict",
                                     get_df);
    return named(std::move(fn), f[0]);
}

py::object circuit_df(Frame& f) {
    py::object host = resolved_host(f, f[2]);
    py::object fn = circuit_function(f, table_request, "_circuit_df.<locals>._circuit",
                                     "pd.DataFrame", py::make_tuple(f[0], f[1], host));
    return named(std::move(fn), f[0]);
}

py::object circuit_plot(Frame& f) {
    py::object host = resolved_host(f, f[5]);
    py::object captured = py::make_tuple(f[0], f[1], f[2], f[3], f[4], host);
    py::object fn = circuit_function(f, plot_request, "_circuit_plot.<locals>._circuit",
                                     "dict | str", std::move(captured));
    return named(std::move(fn), f[0]);
}

py::object validate_wl(Frame& f) {
    py::object wl = f.global("jnp").attr("asarray")(f[0]);
    if (!rt::equal(wl.attr("ndim"), py::int_(1))) throw py::value_error("wavelength should be 1D");
    py::object wl0 = rt::to_float(rt::item(wl, py::int_(0)));
    py::object wl1 = rt::to_float(rt::item(wl, py::int_(-1)));
    py::object nwl = rt::to_int(rt::item(wl.attr("shape"), py::int_(0)));
    py::object even = f.global("jnp").attr("linspace")(wl0, wl1, nwl);
    // Only the first point, the last point and the number of points are sent, so the grid must be
    // the evenly spaced one from first to last, within the tolerance either way, and must not
    // decrease; a NaN or infinite point fails the comparison and is refused too. Only the arrays'
    // own operators are used beyond `asarray` and `linspace`.
    py::object gap =
        rt::steal(PyNumber_Absolute(rt::steal(PyNumber_Subtract(even.ptr(), wl.ptr())).ptr()));
    py::object close = compare(gap, py::float_(kGridTolerance), Py_LE);
    py::object far = rt::steal(PyNumber_Invert(close.ptr()));
    if (rt::truth(far.attr("any")()) || rt::truth(compare(wl1, wl0, Py_LT)))
        throw py::value_error("wavelength is not linearly increasing");
    return py::make_tuple(wl, wl0, wl1, nwl);
}

py::object get_api_host(Frame& f) {
    const char* settings[] = {"QUENDO_DOMAIN", "QUENDO_SUBDOMAIN", "QUENDO_NICKNAME"};
    for (const char* name : settings)
        if (is_empty_text(f.global(name)))
            rt::raise(PyExc_ValueError, "environment variable %s not set.", name);
    py::object host = py::str(std::string("https://") + kHostLabel);
    for (const char* name : {"QUENDO_NICKNAME", "QUENDO_SUBDOMAIN", "QUENDO_DOMAIN"})
        host = concat(concat(host, py::str(".")), formatted(f.global(name)));
    return host;
}

void load(rt::Module m) {
    using rt::param;
    m.import("io");
    m.import("jax.numpy", "jnp");
    m.import("pandas", "pd");
    m.import("requests");
    m.import("rheon");
    m.from_import("models", {"SimulationConfig", "SimulationData"}, 1);
    m.from_import("shared", {"QUENDO_DOMAIN", "QUENDO_NICKNAME", "QUENDO_SUBDOMAIN"}, 1);

    py::str empty("");
    m.def({"_circuit", circuit,
           {param("netlist"), param("pdk", "str"), param("host", "str", empty)}});
    m.def({"_circuit_df", circuit_df,
           {param("netlist"), param("pdk", "str"), param("host", "str", empty)}});
    m.def({"_circuit_plot", circuit_plot,
           {param("netlist"), param("pdk", "str"), param("op", "str", py::str("dB")),
            param("port_in", "str", empty), param("which", "str", py::str("html")),
            param("host", "str", empty)}});
    m.def({"_validate_wl", validate_wl, {param("wl")}, "tuple[jnp.ndarray, float, float, int]"});
    m.def({"_get_api_host", get_api_host, {}, "str", "Get the API host URL."});
}

}  // namespace

VELMORA_MODULE(_simulate, load)
