"""velmora._simulate: circuit functions that ask a simulation service over HTTP."""

import inspect
import io
import json
import math
import os
import re
import socket
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jax.numpy
import numpy as np
import pandas as pd
import pytest
import requests

import rheon
from velmora import _simulate, models, shared
from velmora.models import CircuitNetlist

MZI = {"mzi": {"instances": {"s1": {"component": "straight", "settings": {"length": 10}}}}}
RING = {"ring": {"instances": {}}}

CSV = "port_in,port_out,real,imag,extra\no1,o2,0.5,0.25,x\no1,o3,1.0,-1.0,y\no1,o2,0.0,2.0,z\n"


class Service:
    """A simulation service on 127.0.0.1 that records every request and gives one fixed answer."""

    def __init__(self):
        self.requests = []
        self.answer(CSV)
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                service.requests.append(
                    {
                        "path": self.path,
                        "content_type": self.headers["Content-Type"],
                        "body": json.loads(body),
                    }
                )
                status, content_type, text = service.reply
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()

    def answer(self, text, status=200, content_type="text/csv"):
        self.reply = (status, content_type, text)

    def request(self):
        """The one request received, checked as a JSON POST."""
        assert len(self.requests) == 1
        (request,) = self.requests
        assert request["content_type"] == "application/json"
        return request

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


@pytest.fixture
def service():
    running = Service()
    yield running
    running.close()


@pytest.fixture
def settings(monkeypatch):
    """Sets the three service settings of the loaded module."""

    def set_all(domain="example.org", subdomain="photonics", nickname="team"):
        monkeypatch.setattr(_simulate, "QUENDO_DOMAIN", domain)
        monkeypatch.setattr(_simulate, "QUENDO_SUBDOMAIN", subdomain)
        monkeypatch.setattr(_simulate, "QUENDO_NICKNAME", nickname)

    return set_all


class Record:
    """A netlist record of the caller's own making: anything with a `root` mapping."""

    def __init__(self, root):
        self.root = root


class Unreadable:
    """A setting that may not even be compared."""

    def __eq__(self, other):
        raise AssertionError("the setting was read")

    __hash__ = None


def config(**changes):
    values = {
        "pdk": "generic",
        "wl0": 1.5,
        "wl1": 1.5,
        "nwl": 1,
        "op": "none",
        "port_in": "",
        "settings": {},
    }
    return {**values, **changes}


# --- requests ---------------------------------------------------------------------------------


@pytest.mark.parametrize("netlist", [CircuitNetlist(MZI), Record(MZI)], ids=["record", "own"])
def test_a_table_request_posts_the_netlist_and_its_config(service, netlist):
    circuit = _simulate._circuit_df(netlist, "generic", service.url)
    df = circuit((1.0, 1.25, 1.5), length=10, width=0.5, name="arm")
    request = service.request()
    assert request["path"] == "/simulate"
    assert request["body"] == {
        "netlist": MZI,
        "config": config(
            wl0=1.0, wl1=1.5, nwl=3, settings={"length": 10, "width": 0.5, "name": "arm"}
        ),
    }
    assert list(request["body"]["config"]) == list(config())
    pd.testing.assert_frame_equal(df, pd.read_csv(io.StringIO(CSV)))


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda c: c(), config()),
        (lambda c: c(wl=[1.0, 2.0]), config(wl0=1.0, wl1=2.0, nwl=2)),
        (
            lambda c: c(np.linspace(1.5, 1.6, 101)),
            config(wl0=1.5, wl1=float(np.float32(1.6)), nwl=101),
        ),
        (lambda c: c(1.5 + np.zeros(4)), config(nwl=4)),
        (lambda c: c(settings={"a": 1}), config(settings={"settings": {"a": 1}})),
    ],
    ids=["default-grid", "wl-keyword", "long-grid", "constant-grid", "setting-named-settings"],
)
def test_the_grid_is_sent_as_first_last_and_count(service, call, expected):
    call(_simulate._circuit_df(Record(MZI), "generic", service.url))
    assert service.request()["body"]["config"] == expected


@pytest.mark.parametrize(
    "factory_args, path, sent",
    [
        ({}, "/plot-html", {"op": "dB", "port_in": ""}),
        ({"op": "phase", "port_in": "o1"}, "/plot-html", {"op": "phase", "port_in": "o1"}),
        ({"which": "bode"}, "/plot-bode", {"op": "dB", "port_in": ""}),
    ],
)
def test_a_plot_request_posts_the_factory_values(service, factory_args, path, sent):
    circuit = _simulate._circuit_plot(Record(MZI), "generic", host=service.url, **factory_args)
    service.answer("{}", content_type="application/json")
    circuit((1.0, 1.5), gap=0.2)
    request = service.request()
    assert request["path"] == path
    assert request["body"]["config"] == config(wl0=1.0, nwl=2, settings={"gap": 0.2}, **sent)


@pytest.mark.parametrize(
    "which, answer, expected",
    [
        ("html", '<div>"not json"</div>', '<div>"not json"</div>'),
        ("html", '{"a": 1}', '{"a": 1}'),
        ("bode", '{"a": [1, 2]}', {"a": [1, 2]}),
    ],
)
def test_a_plot_answer_is_text_for_html_and_json_otherwise(service, which, answer, expected):
    service.answer(answer, content_type="text/html")
    circuit = _simulate._circuit_plot(Record(MZI), "generic", which=which, host=service.url)
    assert circuit() == expected


def test_a_service_error_status_is_still_read(service):
    service.answer("port_in,port_out,real,imag\na,b,1,0\n", status=500)
    df = _simulate._circuit_df(Record(MZI), "generic", service.url)()
    assert df.to_dict("list") == {"port_in": ["a"], "port_out": ["b"], "real": [1], "imag": [0]}
    service.answer("<h1>Not Found</h1>", status=404, content_type="text/html")
    plot = _simulate._circuit_plot(Record(MZI), "generic", host=service.url)
    assert plot() == "<h1>Not Found</h1>"


def test_a_host_ending_in_a_slash_is_used_unchanged(service, monkeypatch):
    urls = []
    post = requests.post
    monkeypatch.setattr(
        _simulate.requests, "post", lambda **kw: urls.append(kw["url"]) or post(**kw)
    )
    _simulate._circuit_df(Record(MZI), "generic", service.url + "/")()
    _simulate._circuit_plot(Record(MZI), "generic", host=service.url + "/")()
    assert urls == [service.url + "//simulate", service.url + "//plot-html"]
    assert len(service.requests) == 2


def test_the_post_carries_exactly_url_and_json_and_no_time_out(monkeypatch):
    calls = []

    class Response:
        text = "port_in,port_out,real,imag\n"

    def post(*args, **kwargs):
        calls.append((args, kwargs))
        return Response()

    monkeypatch.setattr(_simulate.requests, "post", post)
    _simulate._circuit_df(Record(MZI), "generic", "https://service")()
    assert calls == [
        (
            (),
            {
                "url": "https://service/simulate",
                "json": {"netlist": MZI, "config": config()},
            },
        )
    ]


def test_a_table_request_looks_each_callee_up_before_its_arguments(monkeypatch):
    events = []

    class Logged:
        """Stands for a module: logs which of its functions is looked up."""

        def __init__(self, name, functions):
            self.name, self.functions = name, functions

        def __getattr__(self, attr):
            events.append(f"{self.name}.{attr}")
            return self.functions[attr]

    class Response:
        @property
        def text(self):
            events.append("response.text")
            return "port_in,port_out,real,imag\n"

    class Data(models.SimulationData):
        def model_dump(self):
            events.append("model_dump")
            return super().model_dump()

    monkeypatch.setattr(_simulate, "SimulationData", Data)
    monkeypatch.setattr(_simulate, "requests", Logged("requests", {"post": lambda **kw: Response()}))
    monkeypatch.setattr(_simulate, "pd", Logged("pd", {"read_csv": pd.read_csv}))
    monkeypatch.setattr(_simulate, "io", Logged("io", {"StringIO": io.StringIO}))
    _simulate._circuit_df(Record(MZI), "generic", "https://service")()
    assert events == ["requests.post", "model_dump", "pd.read_csv", "io.StringIO", "response.text"]


def test_the_array_module_is_looked_up_at_each_use(monkeypatch):
    used = []

    class ArrayModule:
        def __init__(self, name):
            self.name = name

        def asarray(self, value):
            used.append((self.name, "asarray"))
            monkeypatch.setattr(_simulate, "jnp", ArrayModule("rebound"))
            return np.asarray(value)

        def linspace(self, *args):
            used.append((self.name, "linspace"))
            return np.linspace(*args)

    monkeypatch.setattr(_simulate, "jnp", ArrayModule("first"))
    _simulate._validate_wl((1.0, 2.0))
    assert used == [("first", "asarray"), ("rebound", "linspace")]


def test_a_refused_connection_is_raised_unchanged():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with pytest.raises(requests.ConnectionError):
        _simulate._circuit_df(Record(MZI), "generic", f"http://127.0.0.1:{port}")()


def test_the_environments_proxy_carries_the_request(service):
    # The service poses as the HTTP proxy: the request reaches it with the address it is for.
    env = {k: v for k, v in os.environ.items() if k.lower() != "no_proxy"}
    env.update(http_proxy=service.url, HTTP_PROXY=service.url)
    code = (
        "from velmora import _simulate\n"
        "from velmora.models import CircuitNetlist\n"
        f"circuit = _simulate._circuit_df(CircuitNetlist({MZI!r}), 'generic', 'http://127.0.0.1:9')\n"
        "print(circuit().shape)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout) == (0, "(3, 5)\n"), done.stderr
    assert service.request()["path"] == "http://127.0.0.1:9/simulate"


# --- the S-parameter dictionary ------------------------------------------------------------------


def test_the_sdict_groups_rows_by_port_pair_in_answer_order(service):
    sdict = _simulate._circuit(Record(MZI), "generic", service.url)((1.0, 1.5), length=3)
    assert list(sdict) == [("o1", "o2"), ("o1", "o3")]
    np.testing.assert_array_equal(sdict[("o1", "o2")], np.array([0.5 + 0.25j, 2j]))
    np.testing.assert_array_equal(sdict[("o1", "o3")], np.array([1 - 1j]))
    assert type(sdict) is dict
    request = service.request()
    assert request["body"]["config"] == config(wl0=1.0, nwl=2, settings={"length": 3})


@pytest.mark.parametrize(
    "csv, keys",
    [
        ('port_in,port_out,real,imag\n"x,y",z,1,0\n', [("x", "y", "z")]),
        ("port_in,port_out,real,imag\n1,2,1,0\n1,3,1,0\n", [("1", "2"), ("1", "3")]),
        ("port_in,port_out,real,imag\n1.5,a,1,0\n", [("1.5", "a")]),
    ],
    ids=["comma-in-port", "numeric-ports", "float-port"],
)
def test_sdict_keys_split_the_pair_text_at_every_comma(service, csv, keys):
    service.answer(csv)
    assert list(_simulate._circuit(Record(MZI), "generic", service.url)()) == keys


@pytest.mark.parametrize(
    "csv, error",
    [
        ("", pd.errors.EmptyDataError),
        ("port_in,port_out,real\na,b,1\n", KeyError),
        ("port_out,real,imag\nb,1,0\n", KeyError),
    ],
)
def test_an_unreadable_table_answer_fails_in_pandas(service, csv, error):
    service.answer(csv)
    with pytest.raises(error):
        _simulate._circuit(Record(MZI), "generic", service.url)()


def test_a_plot_answer_that_is_not_json_fails_to_decode(service):
    service.answer("<p>oops</p>")
    with pytest.raises(requests.JSONDecodeError):
        _simulate._circuit_plot(Record(MZI), "generic", which="json", host=service.url)()


# --- the wavelength grid --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "wl, error, message",
    [
        (1.5, ValueError, "wavelength should be 1D"),
        ([[1.0, 1.5]], ValueError, "wavelength should be 1D"),
        ((1.0, 1.2, 2.0), ValueError, "wavelength is not linearly increasing"),
        # Only first, last and count are sent: a point above its place is refused too.
        ((1.0, 1.8, 2.0), ValueError, "wavelength is not linearly increasing"),
        ((2.0, 1.5, 1.0), ValueError, "wavelength is not linearly increasing"),
        ((1.0, math.nan, 2.0), ValueError, "wavelength is not linearly increasing"),
        ((1.0, math.inf), ValueError, "wavelength is not linearly increasing"),
        ((), IndexError, "out of bounds"),
        (("x", "y"), TypeError, None),
    ],
)
def test_a_bad_grid_fails_before_any_request(service, wl, error, message):
    circuits = [
        _simulate._circuit_df(Record(MZI), "generic", service.url),
        _simulate._circuit(Record(MZI), "generic", service.url),
        _simulate._circuit_plot(Record(MZI), "generic", host=service.url),
    ]
    for circuit in circuits:
        with pytest.raises(error, match=message and re.escape(message)):
            circuit(wl)
    assert service.requests == []


@pytest.mark.parametrize(
    "wl, first, last, count",
    [
        ((1.5,), 1.5, 1.5, 1),
        ([1.0, 1.5, 2.0], 1.0, 2.0, 3),
        ((1, 2, 3), 1.0, 3.0, 3),
        ((1.0, 1.5 + 5e-6, 2.0), 1.0, 2.0, 3),
    ],
)
def test_validate_wl_reduces_a_grid_to_first_last_and_count(wl, first, last, count):
    array, wl0, wl1, nwl = _simulate._validate_wl(wl)
    assert (wl0, wl1, nwl) == (first, last, count)
    assert (type(wl0), type(wl1), type(nwl)) == (float, float, int)
    assert array.ndim == 1 and array.shape == (count,)


@pytest.mark.parametrize(
    "wl, refused", [((1.0, 1.5, 2.0), False), ((1.0, 1.2, 2.0), True), ((1.0, math.nan, 2.0), True)]
)
def test_validate_wl_needs_only_asarray_and_linspace_of_the_array_module(monkeypatch, wl, refused):
    calls = []

    class ArrayModule:
        def asarray(self, value):
            calls.append(("asarray", value))
            return np.asarray(value)

        def linspace(self, *args, **kwargs):
            calls.append(("linspace", args, kwargs))
            return np.linspace(*args, **kwargs)

    monkeypatch.setattr(_simulate, "jnp", ArrayModule())
    if refused:
        with pytest.raises(ValueError, match="wavelength is not linearly increasing"):
            _simulate._validate_wl(wl)
    else:
        reduced = _simulate._validate_wl(wl)[1:]
        # float() and int() of numpy's scalars: exactly float and int, not numpy.float64.
        assert reduced == (1.0, 2.0, 3) and list(map(type, reduced)) == [float, float, int]
    assert calls == [("asarray", wl), ("linspace", (wl[0], wl[-1], len(wl)), {})]


# --- the service address --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, host",
    [
        ({}, "https://sim.team.photonics.example.org"),
        ({"nickname": " "}, "https://sim. .photonics.example.org"),
        ({"subdomain": None}, "https://sim.team.None.example.org"),
    ],
)
def test_the_default_address_joins_the_settings(settings, values, host):
    settings(**values)
    assert _simulate._get_api_host() == host


@pytest.mark.parametrize(
    "values, missing",
    [
        ({"domain": "", "subdomain": "", "nickname": ""}, "QUENDO_DOMAIN"),
        ({"subdomain": "", "nickname": ""}, "QUENDO_SUBDOMAIN"),
        ({"nickname": ""}, "QUENDO_NICKNAME"),
    ],
)
def test_an_empty_setting_fails_every_factory_without_a_host(settings, values, missing):
    settings(**values)
    message = f"environment variable {missing} not set."
    for factory in (_simulate._circuit, _simulate._circuit_df, _simulate._circuit_plot):
        with pytest.raises(ValueError, match=re.escape(message)):
            factory(Record(MZI), "generic")


def test_a_given_host_never_reads_the_settings(service, settings):
    settings(Unreadable(), Unreadable(), Unreadable())
    _simulate._circuit(Record(MZI), "generic", service.url)()
    _simulate._circuit_plot(Record(MZI), "generic", "dB", "", "html", service.url)()
    assert len(service.requests) == 2


def test_the_address_is_resolved_once_per_factory_call(settings, monkeypatch):
    settings()
    made, posted = [], []
    real = _simulate._get_api_host

    def counting():
        made.append(1)
        return real()

    class Response:
        text = "port_in,port_out,real,imag\n"

    monkeypatch.setattr(_simulate, "_get_api_host", counting)
    monkeypatch.setattr(_simulate.requests, "post", lambda **kw: posted.append(kw) or Response())
    circuit = _simulate._circuit(Record(MZI), "generic")
    settings(domain="elsewhere.org")
    circuit()
    circuit()
    assert len(made) == 1
    assert [p["url"] for p in posted] == ["https://sim.team.photonics.example.org/simulate"] * 2


@pytest.mark.parametrize("address", [3, b"https://service"])
def test_a_default_address_that_is_not_text_fails_every_factory(monkeypatch, address):
    monkeypatch.setattr(_simulate, "_get_api_host", lambda: address)
    message = f"Expected unicode, got {type(address).__name__}"
    for factory in (_simulate._circuit, _simulate._circuit_df, _simulate._circuit_plot):
        with pytest.raises(TypeError, match=f"^{message}$"):
            factory(Record(MZI), "generic")


# --- factories and their circuit functions -------------------------------------------------------


@pytest.mark.parametrize(
    "factory, qualname, returns",
    [
        (_simulate._circuit, "_circuit.<locals>._circuit", "rheon.SDict"),
        (_simulate._circuit_df, "_circuit_df.<locals>._circuit", "pd.DataFrame"),
        (_simulate._circuit_plot, "_circuit_plot.<locals>._circuit", "dict | str"),
    ],
)
def test_a_circuit_function_is_named_after_its_circuit(factory, qualname, returns):
    circuit = factory(CircuitNetlist({**MZI, **RING}), "generic", host="https://service")
    assert circuit.__name__ == "mzi"
    assert circuit.__qualname__ == qualname
    assert circuit.__module__ == "velmora._simulate"
    signature = inspect.signature(circuit)
    assert str(signature) == f"(wl=(1.5,), **settings) -> '{returns}'"
    assert [p.kind for p in signature.parameters.values()] == [
        inspect.Parameter.POSITIONAL_OR_KEYWORD,
        inspect.Parameter.VAR_KEYWORD,
    ]
    with pytest.raises(
        TypeError, match=re.escape("_circuit() takes at most 1 positional argument (2 given)")
    ):
        circuit((1.5,), (1.6,))


def test_circuit_functions_keep_their_own_captured_values(service):
    other = Service()
    try:
        mzi = _simulate._circuit_df(Record(MZI), "generic", service.url)
        ring = _simulate._circuit_plot(Record(RING), "rib_pdk", "abs", "in0", "json", other.url)
        mzi_sdict = _simulate._circuit(CircuitNetlist(MZI), "pdk_b", service.url)
        other.answer("[]")
        ring(length=1)
        mzi(length=2)
        mzi_sdict(length=3)
        assert (mzi.__name__, ring.__name__, mzi_sdict.__name__) == ("mzi", "ring", "mzi")
        assert [r["path"] for r in other.requests] == ["/plot-json"]
        assert other.requests[0]["body"] == {
            "netlist": RING,
            "config": config(pdk="rib_pdk", op="abs", port_in="in0", settings={"length": 1}),
        }
        assert [r["body"]["config"]["pdk"] for r in service.requests] == ["generic", "pdk_b"]
        assert [r["body"]["netlist"] for r in service.requests] == [MZI, MZI]
        assert [r["body"]["config"]["settings"] for r in service.requests] == [
            {"length": 2},
            {"length": 3},
        ]
    finally:
        other.close()


def test_a_rebound_module_name_is_used_at_the_next_call(service, monkeypatch):
    circuit = _simulate._circuit_df(Record(MZI), "generic", service.url)
    monkeypatch.setattr(_simulate, "_validate_wl", lambda wl: (None, 7.0, 8.0, 2))
    circuit()
    assert service.request()["body"]["config"] == config(wl0=7.0, wl1=8.0, nwl=2)


@pytest.mark.parametrize(
    "netlist, error, message",
    [
        (object(), AttributeError, "root"),
        (Record([]), AttributeError, "keys"),
        (Record({}), IndexError, "list index out of range"),
        (Record({1: {}}), TypeError, "__name__ must be set to a string object"),
    ],
)
def test_a_netlist_record_without_a_first_text_key_fails_the_factory(netlist, error, message):
    for factory in (_simulate._circuit, _simulate._circuit_df, _simulate._circuit_plot):
        with pytest.raises(error, match=re.escape(message)):
            factory(netlist, "generic", host="https://service")


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: _simulate._circuit(Record(MZI), None),
            "Argument 'pdk' has incorrect type (expected str, got NoneType)",
        ),
        (
            lambda: _simulate._circuit_df(Record(MZI), "g", b"h"),
            "Argument 'host' has incorrect type (expected str, got bytes)",
        ),
        (
            lambda: _simulate._circuit_plot(Record(MZI), 1, op=2),
            "Argument 'pdk' has incorrect type (expected str, got int)",
        ),
        (
            lambda: _simulate._circuit_plot(Record(MZI), "g", which=None, op=2),
            "Argument 'op' has incorrect type (expected str, got int)",
        ),
        (
            lambda: _simulate._circuit_plot(Record(MZI), "g", "dB", "", "html", 3),
            "Argument 'host' has incorrect type (expected str, got int)",
        ),
        (
            lambda: _simulate._circuit_df(Record(MZI)),
            "_circuit_df() takes at least 2 positional arguments (1 given)",
        ),
        (
            lambda: _simulate._circuit(Record(MZI), "g", url="x"),
            "_circuit() got an unexpected keyword argument 'url'",
        ),
    ],
)
def test_factory_arguments_are_checked_before_anything_else(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


def test_module_binds_its_imports_then_its_functions():
    assert [name for name in vars(_simulate) if not name.startswith("__")] == [
        "io", "jnp", "pd", "requests", "rheon", "SimulationConfig", "SimulationData",
        "QUENDO_DOMAIN", "QUENDO_NICKNAME", "QUENDO_SUBDOMAIN",
        "_circuit", "_circuit_df", "_circuit_plot", "_validate_wl", "_get_api_host",
    ]
    assert (_simulate.io, _simulate.jnp, _simulate.pd, _simulate.rheon) == (io, jax.numpy, pd, rheon)
    assert _simulate.SimulationData is models.SimulationData
    assert _simulate.QUENDO_NICKNAME == shared.QUENDO_NICKNAME
    signatures = {
        name: str(inspect.signature(getattr(_simulate, name)))
        for name in ("_circuit", "_circuit_df", "_circuit_plot", "_validate_wl", "_get_api_host")
    }
    assert signatures == {
        "_circuit": "(netlist, pdk: 'str', host: 'str' = '')",
        "_circuit_df": "(netlist, pdk: 'str', host: 'str' = '')",
        "_circuit_plot": "(netlist, pdk: 'str', op: 'str' = 'dB', port_in: 'str' = '', "
        "which: 'str' = 'html', host: 'str' = '')",
        "_validate_wl": "(wl) -> 'tuple[jnp.ndarray, float, float, int]'",
        "_get_api_host": "() -> 'str'",
    }
    docs = [getattr(_simulate, name).__doc__ for name in signatures]
    assert docs == [None, None, None, None, "Get the API host URL."]
