// velmora.communication: delivers one viewer message to the viewer on the local machine.
#include "runtime/runtime.hpp"

namespace {

using rt::Frame;

// The viewer listens on the loopback interface; one WebSocket connection per message.
constexpr const char* kViewerUrl = "ws://127.0.0.1:7777";

// Closes the connection when one is held; its errors reach the caller.
void close_connection(const py::object& ws) {
    if (ws && !ws.is_none()) ws.attr("close")();
}

// The one line that reports a failed delivery.
void report(Frame& f, const py::error_already_set& error) {
    py::object line = py::str("Error: ") + rt::text(error.value());
    f.global("print")(line);
}

py::object send_message(Frame& f) {
    py::str ws_url(kViewerUrl);
    py::object ws;  // no connection held yet
    try {
        auto failure = rt::catch_ordinary([&] {
            ws = f.global("websocket").attr("create_connection")(ws_url);
            py::object send = ws.attr("send");
            send(f[0].attr("model_dump_json")());
        });
        if (failure) report(f, *failure);
    } catch (...) {
        // An interruption or a failed report still closes the connection before it travels on.
        close_connection(ws);
        throw;
    }
    close_connection(ws);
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
