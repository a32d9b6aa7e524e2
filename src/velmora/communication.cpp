// velmora.communication: delivers one viewer message to the viewer on the local machine.
#include "runtime/runtime.hpp"

namespace {

using rt::Frame;

// The viewer listens on the loopback interface; one WebSocket connection per message.
constexpr const char* kViewerUrl = "ws://127.0.0.1:7777";
constexpr const char* kViewerHost = "127.0.0.1";
constexpr int kViewerPort = 7777;

// Closes the connection when one is held; its errors reach the caller.
void close_connection(const py::object& ws) {
    if (ws && !ws.is_none()) ws.attr("close")();
}

// The one line that reports a failed delivery, printed while the failure is being handled.
void report(Frame& f, const py::error_already_set& error) {
    rt::Handling handling(error);
    py::object line = py::str("Error: ") + rt::text(error.value());
    f.global("print")(line);
}

// Opens the connection to the viewer, never through a proxy: websocket-client takes a proxy from
// http_proxy or HTTP_PROXY unless the host is exempt, and it reads the exemptions that it is
// given only together with a proxy of the caller's own. So the viewer itself is named as that
// proxy and exempted: the environment is not consulted, and nothing but the viewer is reached.
py::object connect_to_viewer(Frame& f, const py::str& ws_url) {
    py::list no_proxy;
    no_proxy.append(kViewerHost);
    return f.global("websocket").attr("create_connection")(
        ws_url, "http_proxy_host"_a = kViewerHost, "http_proxy_port"_a = kViewerPort,
        "http_no_proxy"_a = no_proxy);
}

py::object send_message(Frame& f) {
    py::str ws_url(kViewerUrl);
    py::object ws;  // no connection held yet
    rt::finally(
        [&] {
            auto failure = rt::catch_ordinary([&] {
                ws = connect_to_viewer(f, ws_url);
                py::object send = ws.attr("send");
                send(f[0].attr("model_dump_json")());
            });
            if (failure) report(f, *failure);
        },
        [&] { close_connection(ws); });
    return py::none();
}

void load(rt::Module m) {
    using rt::param;
    m.import("websocket");
    m.from_import("models", {"Message"}, 1);

    m.def({"send_message", send_message, {param("message", "Message")}});
}

}  // namespace

VELMORA_MODULE(communication, load)
