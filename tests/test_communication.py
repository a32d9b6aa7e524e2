"""velmora.communication: one viewer message per WebSocket connection, failures in one line."""

import os
import socket
import subprocess
import sys

import pytest

from velmora import communication
from velmora.models import ShowMessage


class Unserialisable:
    def __init__(self, error):
        self.error = error

    def model_dump_json(self):
        raise self.error


class FakeConnection:
    def __init__(self, log, send_error=None, close_error=None):
        self.log, self.send_error, self.close_error = log, send_error, close_error

    def send(self, text):
        self.log.append(("send", text))
        if self.send_error is not None:
            raise self.send_error

    def close(self):
        self.log.append(("close",))
        if self.close_error is not None:
            raise self.close_error


class FakeWebsocket:
    def __init__(self, **errors):
        self.log = []
        self.errors = errors

    def create_connection(self, *args, **kwargs):
        self.log.append(("connect", args, kwargs))
        return FakeConnection(self.log, **self.errors)


def test_delivers_the_json_as_one_text_message_then_closes(viewer, capsys):
    message = ShowMessage(mime="plain", content="hello ✓")
    assert communication.send_message(message) is None
    assert viewer.message() == message.model_dump_json()
    assert capsys.readouterr().out == ""


def test_each_call_uses_its_own_connection(viewer):
    for content in ("a", "b"):
        communication.send_message(message=ShowMessage(mime="plain", content=content))
        assert viewer.message() == ShowMessage(mime="plain", content=content).model_dump_json()


def test_no_viewer_prints_one_error_line(viewer_port, capsys):
    viewer_port.close()  # nothing listens: the connection is refused
    assert communication.send_message(ShowMessage(mime="plain", content="x")) is None
    out = capsys.readouterr().out
    assert out.startswith("Error: ") and out.endswith("\n") and out.count("\n") == 1


@pytest.mark.parametrize(
    "message, line",
    [
        (object(), "Error: 'object' object has no attribute 'model_dump_json'\n"),
        (Unserialisable(ValueError("")), "Error: \n"),
        (Unserialisable(LookupError("no json")), "Error: no json\n"),
    ],
)
def test_unserialisable_message_still_opens_and_closes(viewer, capsys, message, line):
    assert communication.send_message(message) is None
    assert capsys.readouterr().out == line
    received, close_code = viewer.next_connection()
    assert received == [] and close_code == 1000


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_interruption_closes_the_connection_and_travels_on(viewer, capsys, interruption):
    with pytest.raises(interruption):
        communication.send_message(Unserialisable(interruption()))
    assert capsys.readouterr().out == ""
    assert viewer.next_connection() == ([], 1000)


def test_connection_goes_straight_to_the_viewer_address(monkeypatch):
    fake = FakeWebsocket()
    monkeypatch.setattr(communication, "websocket", fake)
    communication.send_message(ShowMessage(mime="plain", content="x"))
    text = ShowMessage(mime="plain", content="x").model_dump_json()
    # No time-out, header or sub-protocol; the only options keep the environment's proxy out.
    no_proxy = {"http_proxy_host": "127.0.0.1", "http_proxy_port": 7777,
                "http_no_proxy": ["127.0.0.1"]}
    assert fake.log == [("connect", ("ws://127.0.0.1:7777",), no_proxy), ("send", text),
                        ("close",)]


def test_send_failure_is_reported_before_closing(monkeypatch, capsys):
    fake = FakeWebsocket(send_error=OSError("broken pipe"))
    monkeypatch.setattr(communication, "websocket", fake)
    printed = []
    monkeypatch.setattr(
        communication, "print", lambda line: printed.append((line, len(fake.log))), raising=False
    )
    communication.send_message(ShowMessage(mime="plain", content="x"))
    assert printed == [("Error: broken pipe", 2)]
    assert fake.log[-1] == ("close",)


def test_interruption_during_the_send_closes_and_prints_nothing(monkeypatch, capsys):
    fake = FakeWebsocket(send_error=KeyboardInterrupt())
    monkeypatch.setattr(communication, "websocket", fake)
    with pytest.raises(KeyboardInterrupt):
        communication.send_message(ShowMessage(mime="plain", content="x"))
    assert [entry[0] for entry in fake.log] == ["connect", "send", "close"]
    assert capsys.readouterr().out == ""


def test_close_failure_reaches_the_caller_after_a_send(monkeypatch, capsys):
    fake = FakeWebsocket(close_error=RuntimeError("close failed"))
    monkeypatch.setattr(communication, "websocket", fake)
    with pytest.raises(RuntimeError, match="close failed"):
        communication.send_message(ShowMessage(mime="plain", content="x"))
    assert [entry[0] for entry in fake.log] == ["connect", "send", "close"]
    assert capsys.readouterr().out == ""


def test_failing_report_closes_the_connection_and_travels_on(monkeypatch):
    fake = FakeWebsocket(send_error=OSError("broken pipe"))
    monkeypatch.setattr(communication, "websocket", fake)

    def broken_print(line):
        raise BrokenPipeError("stdout gone")

    monkeypatch.setattr(communication, "print", broken_print, raising=False)
    with pytest.raises(BrokenPipeError, match="stdout gone"):
        communication.send_message(ShowMessage(mime="plain", content="x"))
    assert fake.log[-1] == ("close",)


@pytest.mark.parametrize(
    "errors, printing, raised, context",
    [
        # The "Error: " line is printed while the send's failure is being handled.
        ({"send_error": OSError("broken pipe")}, BrokenPipeError("stdout gone"), BrokenPipeError,
         OSError),
        # The connection is closed while an interruption travels on.
        ({"send_error": KeyboardInterrupt(), "close_error": RuntimeError("close failed")}, None,
         RuntimeError, KeyboardInterrupt),
    ],
)
def test_an_error_raised_while_another_travels_keeps_it_as_context(
    monkeypatch, errors, printing, raised, context
):
    fake = FakeWebsocket(**errors)
    monkeypatch.setattr(communication, "websocket", fake)

    def failing_print(line):
        raise printing

    if printing is not None:
        monkeypatch.setattr(communication, "print", failing_print, raising=False)
    with pytest.raises(raised) as caught:
        communication.send_message(ShowMessage(mime="plain", content="x"))
    assert type(caught.value.__context__) is context
    assert caught.value.__context__ is errors["send_error"]
    assert fake.log[-1] == ("close",)


def test_the_environments_proxy_is_never_used_for_the_viewer(viewer):
    # A listener posing as the HTTP proxy that websocket-client would take from the environment.
    with socket.create_server(("127.0.0.1", 0)) as proxy:
        proxy.setblocking(False)
        address = f"http://127.0.0.1:{proxy.getsockname()[1]}"
        env = {k: v for k, v in os.environ.items() if k.lower() != "no_proxy"}
        env.update(http_proxy=address, HTTP_PROXY=address)
        code = (
            "import websocket\n"
            "websocket.setdefaulttimeout(10)\n"  # a proxied attempt would wait for the proxy
            "from velmora.communication import send_message\n"
            "from velmora.models import ShowMessage\n"
            "send_message(ShowMessage(mime='plain', content='netlist'))\n"
        )
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
        assert viewer.message() == ShowMessage(mime="plain", content="netlist").model_dump_json()
        with pytest.raises(BlockingIOError):
            proxy.accept()


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((), {}, "send_message() takes exactly 1 positional argument (0 given)"),
        ((1, 2), {}, "send_message() takes exactly 1 positional argument (2 given)"),
        ((), {"msg": 1}, "send_message() got an unexpected keyword argument 'msg'"),
    ],
)
def test_wrong_arguments_send_nothing(monkeypatch, args, kwargs, error):
    fake = FakeWebsocket()
    monkeypatch.setattr(communication, "websocket", fake)
    with pytest.raises(TypeError) as raised:
        communication.send_message(*args, **kwargs)
    assert str(raised.value) == error
    assert fake.log == []


def test_module_interface():
    assert communication.send_message.__annotations__ == {"message": "Message"}
    assert communication.send_message.__module__ == "velmora.communication"
    assert [name for name in vars(communication) if not name.startswith("__")] == [
        "websocket",
        "Message",
        "send_message",
    ]


def test_missing_library_fails_loading_here_and_in_show():
    code = (
        "import sys\n"
        "sys.modules['websocket'] = None\n"
        "for name in ('velmora.communication', 'velmora.show'):\n"
        "    try:\n"
        "        __import__(name)\n"
        "    except ImportError as error:\n"
        "        print(name, type(error).__name__, error.name)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.stdout.splitlines() == [
        "velmora.communication ModuleNotFoundError websocket",
        "velmora.show ModuleNotFoundError websocket",
    ]
