"""The decision-service client, against a real decision service on 127.0.0.1
(the standard library's HTTP server in a thread, started by each test; only
loopback traffic)."""

import http.server
import json
import shutil
import socket
import ssl
import subprocess
import threading
from pathlib import Path

import pytest

from zarn_private import verdict_link

FALLBACK_KEYS = ["decision", "action", "risk", "source"]


def fallback(decision, action, risk):
    return {"decision": decision, "action": action, "risk": risk, "source": "fallback"}


BLOCK = fallback("block", "block", "critical")
LOW = fallback("observe", "none", "low")


class Service:
    """A decision service for one test: records every request it receives
    (method, target, header items in order, body bytes) and answers with
    `reply` = (status, body bytes, extra headers), after `hold` seconds when
    set (cut short when the service closes)."""

    def __init__(self, tls=None):
        self.requests = []
        self.reply = (200, b"{}", {})
        self.hold = 0
        self.on_request = None
        self._closing = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            disable_nagle_algorithm = True

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                service.requests.append({"method": self.command, "target": self.path,
                                         "headers": list(self.headers.items()), "body": body})
                if service.on_request:
                    service.on_request()
                if service.hold:
                    service._closing.wait(service.hold)
                status, data, extra = service.reply
                self.send_response(status)
                for name, value in extra.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 64

            def handle_error(self, request, client_address):
                pass  # a client that gave up (time-out, TLS refusal) is no error here

        self.server = Server(("127.0.0.1", 0), Handler)
        if tls:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        scheme = "https" if tls else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}/analyze"
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def answer(self, status, body, headers=None):
        self.reply = (status, body, headers or {})

    def close(self):
        self._closing.set()
        self.server.shutdown()
        self.server.server_close()
        self._thread.join()


@pytest.fixture
def start_service():
    services = []

    def start(tls=None):
        s = Service(tls)
        services.append(s)
        return s

    yield start
    for s in services:
        s.close()


@pytest.fixture
def service(start_service, monkeypatch):
    """A running service that the client is pointed at."""
    s = start_service()
    monkeypatch.setattr(verdict_link, "ZARN_ENDPOINT", s.url)
    return s


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def nothing_listening(monkeypatch):
    """The client pointed at a loopback port where no service listens."""
    monkeypatch.setattr(verdict_link, "ZARN_ENDPOINT", f"http://127.0.0.1:{free_port()}/analyze")


# ------------------------------------------------------------- the request


def test_request_body_and_headers(service, monkeypatch):
    monkeypatch.setattr(verdict_link, "ZARN_API_KEY", "k-123")
    service.answer(200, b'{"decision": "observe"}')
    signals = {"severity": "critical", "name": "caf\u00e9 \U0001F600", "ratio": 1.5, "count": 3,
               "gone": None, "flags": [True, False], "nan": float("nan")}
    assert verdict_link.decide(signals) == {"decision": "observe"}

    [request] = service.requests
    assert request["method"] == "POST"
    assert request["target"] == "/analyze"
    assert request["body"] == (
        b'{"signals": {"severity": "critical", "name": "caf\\u00e9 \\ud83d\\ude00", "ratio": 1.5, '
        b'"count": 3, "gone": null, "flags": [true, false], "nan": NaN}}'
    )
    headers = request["headers"]
    names = [name for name, _ in headers]
    assert dict(headers)["Content-Type"] == "application/json"
    assert dict(headers)["Authorization"] == "Bearer k-123"
    assert names.index("Content-Type") < names.index("Authorization")
    assert dict(headers)["Content-Length"] == str(len(request["body"]))
    assert dict(headers)["Host"] == f"127.0.0.1:{service.port}"
    # One header of each name.
    assert len(names) == len(set(names))


def documented_request():
    """The request the integrator's guide shows (docs/integrating.md, "The
    decision service"): method, target, headers in order, body."""
    guide = Path(__file__).resolve().parent.parent / "docs" / "integrating.md"
    block = guide.read_text(encoding="utf-8").split("```http\n", 1)[1].split("```", 1)[0]
    head, _, body = block.partition("\n\n")
    request_line, *header_lines = head.splitlines()
    method, target, _version = request_line.split(" ")
    headers = [tuple(line.split(": ", 1)) for line in header_lines]
    return method, target, headers, body.rstrip("\n").encode()


def test_the_request_is_the_one_the_guide_shows(service, monkeypatch):
    method, target, headers, body = documented_request()
    key = dict(headers)["Authorization"].removeprefix("Bearer ")
    monkeypatch.setattr(verdict_link, "ZARN_API_KEY", key)
    service.answer(200, b'{"decision": "reroute", "ttl": 30}')
    signals = json.loads(body)["signals"]
    assert verdict_link.decide(signals) == {"decision": "reroute", "ttl": 30}

    [request] = service.requests
    assert (request["method"], request["target"]) == (method, target)
    documented = dict(headers)
    assert [h for h in request["headers"] if h[0] in documented] == headers
    assert request["body"] == body


def test_empty_key_still_sends_the_bearer_header(service, monkeypatch):
    monkeypatch.setattr(verdict_link, "ZARN_API_KEY", "")
    verdict_link.decide({})
    [request] = service.requests
    assert dict(request["headers"])["Authorization"] == "Bearer "


def test_query_of_the_address_is_sent(service, monkeypatch):
    monkeypatch.setattr(verdict_link, "ZARN_ENDPOINT", service.url + "?tenant=a&x=1#part")
    verdict_link.decide({})
    assert service.requests[0]["target"] == "/analyze?tenant=a&x=1"


def test_bare_host_address_posts_to_the_root(service, monkeypatch):
    monkeypatch.setattr(verdict_link, "ZARN_ENDPOINT", f"http://127.0.0.1:{service.port}")
    verdict_link.decide({})
    assert service.requests[0]["target"] == "/"


def test_signals_are_passed_through_whole(service):
    signals = {"severity": "minor", "extra": {"nested": [1, 2]}, "persistence": 0}
    verdict_link.decide(signals)
    assert service.requests[0]["body"] == (
        b'{"signals": {"severity": "minor", "extra": {"nested": [1, 2]}, "persistence": 0}}')


@pytest.mark.parametrize("signals", [[], None, "severity", 1, type("Signals", (dict,), {})(severity="critical")])
def test_signals_must_be_a_plain_map(service, signals):
    with pytest.raises(TypeError, match="signals must be dict"):
        verdict_link.decide(signals)
    assert service.requests == []


def test_signals_by_name(service):
    service.answer(200, b'{"decision": "observe"}')
    assert verdict_link.decide(signals={}) == {"decision": "observe"}


# ------------------------------------------------------------- the answers


@pytest.mark.parametrize("status, body, expected", [
    (200, b'{"decision": "observe", "own": 1}', {"decision": "observe", "own": 1}),
    (200, b'{"z": 1, "a": 2, "m": {"k": [1, 2.5, null]}}', {"z": 1, "a": 2, "m": {"k": [1, 2.5, None]}}),
    (201, b'{"decision": "reroute"}', {"decision": "reroute"}),
    (200, b'{}', {}),
    (200, b'null', None),
    (200, b' null \n', None),
    (200, b'[1, 2]', BLOCK),
    (200, b'"block"', BLOCK),
    (200, b'3', BLOCK),
    (200, b'true', BLOCK),
    (200, b'garbage', BLOCK),
    (200, b'', BLOCK),
    (200, b'{"decision": "observe"', BLOCK),
    (200, b'\xff\xfe{}', BLOCK),
    (200, '{"decision": "caf\u00e9"}'.encode("latin-1"), BLOCK),
    (500, b'{"decision": "observe"}', BLOCK),
    (404, b'{"decision": "observe"}', BLOCK),
    (403, b'null', BLOCK),
])
def test_answers(service, status, body, expected):
    service.answer(status, body)
    result = verdict_link.decide({"severity": "critical"})
    assert result == expected
    if isinstance(expected, dict):
        assert list(result) == list(expected)
    assert len(service.requests) == 1  # no retry


def test_answer_in_utf8(service):
    service.answer(200, '{"note": "caf\u00e9"}'.encode())
    assert verdict_link.decide({}) == {"note": "caf\u00e9"}


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_redirect_is_a_failure_and_the_key_stays_home(service, start_service, monkeypatch, status):
    monkeypatch.setattr(verdict_link, "ZARN_API_KEY", "secret-key")
    elsewhere = start_service()
    elsewhere.answer(200, b'{"decision": "observe"}')
    service.answer(status, b"", {"Location": elsewhere.url})
    assert verdict_link.decide({"severity": "critical"}) == BLOCK
    assert len(service.requests) == 1
    assert elsewhere.requests == []


def test_slow_answer_falls_back_after_the_time_out(service, monkeypatch):
    monkeypatch.setattr(verdict_link, "_TIMEOUT", 0.3)
    service.hold = 30
    assert verdict_link.decide({"severity": "critical"}) == BLOCK
    assert len(service.requests) == 1


def test_nothing_listening(nothing_listening):
    assert verdict_link.decide({"severity": "critical"}) == BLOCK
    assert verdict_link.decide({}) == LOW


@pytest.mark.parametrize("endpoint", [
    "ftp://127.0.0.1/analyze",
    "not an address",
    "",
    "http:///analyze",
    "http://127.0.0.1:99999/analyze",
    "http://127.0.0.1:port/analyze",
    "http://127.0.0.1/ana lyze\r\nX-Injected: 1",
    "http://[::1/analyze",
    b"http://127.0.0.1/analyze",
    None,
])
def test_unusable_addresses_fall_back(monkeypatch, endpoint):
    monkeypatch.setattr(verdict_link, "ZARN_ENDPOINT", endpoint)
    assert verdict_link.decide({"severity": "critical"}) == BLOCK


@pytest.mark.parametrize("key", ["k\r\nX-Injected: 1", "k\n", 42])
def test_unusable_key_falls_back_and_sends_nothing(service, monkeypatch, key):
    monkeypatch.setattr(verdict_link, "ZARN_API_KEY", key)
    assert verdict_link.decide({"severity": "critical"}) == BLOCK
    assert service.requests == []


@pytest.mark.parametrize("signals", [
    {"severity": "critical", "bad": object()},
    {"severity": "critical", "bad": {1, 2}},
    {"severity": "critical", ("tuple", "key"): 1},
])
def test_signals_without_json_form_fall_back_without_a_request(service, signals):
    assert verdict_link.decide(signals) == BLOCK
    assert service.requests == []


def test_concurrent_calls(service):
    service.answer(200, b'{"decision": "observe"}')
    results = []

    def ask():
        for _ in range(5):
            results.append(verdict_link.decide({"severity": "critical"}))

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [{"decision": "observe"}] * 40
    assert len(service.requests) == 40


# ------------------------------------------------------------- the fallback


@pytest.mark.parametrize("signals, expected", [
    ({"severity": "critical"}, ("block", "block", "critical")),
    ({"severity": "major", "escalated": True}, ("reroute", "reroute", "high")),
    ({"severity": "severe", "persistence": 5}, ("reroute", "reroute", "medium")),
    ({"persistence": 1}, ("observe", "none", "low")),
    ({"persistence": 2}, ("reroute", "reroute", "medium")),
    ({"persistence": 1.99}, ("observe", "none", "low")),
    ({"persistence": 2.0}, ("reroute", "reroute", "medium")),
    ({"persistence": True}, ("observe", "none", "low")),
    ({}, ("observe", "none", "low")),
    ({"severity": None}, ("observe", "none", "low")),
    ({"severity": ""}, ("observe", "none", "low")),
    ({"severity": "severe"}, ("observe", "none", "medium")),
    ({"severity": "Critical"}, ("observe", "none", "low")),
    ({"severity": "SEVERE"}, ("observe", "none", "low")),
    ({"severity": "minor", "persistence": 3}, ("reroute", "reroute", "medium")),
    ({"severity": "critical", "escalated": True, "persistence": 9}, ("block", "block", "critical")),
    ({"severity": "severe", "escalated": 1}, ("reroute", "reroute", "high")),
    ({"escalated": "yes"}, ("reroute", "reroute", "high")),
    ({"escalated": []}, ("observe", "none", "low")),
    ({"escalated": None, "persistence": None}, ("observe", "none", "low")),
    ({"severity": 5}, ("observe", "none", "low")),
])
def test_fallback_table(nothing_listening, signals, expected):
    before = dict(signals)
    result = verdict_link.decide(signals)
    assert result == fallback(*expected)
    assert list(result) == FALLBACK_KEYS
    assert signals == before  # read, not modified


def test_each_fallback_is_a_new_map(nothing_listening):
    first = verdict_link.decide({})
    first["decision"] = "changed"
    assert verdict_link.decide({}) == LOW


@pytest.mark.parametrize("signals, expected", [
    # Rows are tried in order: a persistence that cannot be compared with a
    # number fails only when its row is reached.
    ({"severity": "critical", "persistence": "many"}, BLOCK),
    ({"escalated": True, "persistence": "many"}, fallback("reroute", "reroute", "high")),
    ({"persistence": "many"}, TypeError),
    ({"severity": "severe", "persistence": [3]}, TypeError),
    ({"persistence": ""}, LOW),  # empty: not set, read as 0
])
def test_fallback_is_computed_row_by_row(nothing_listening, signals, expected):
    if expected is TypeError:
        with pytest.raises(TypeError):
            verdict_link.decide(signals)
    else:
        assert verdict_link.decide(signals) == expected


def test_fallback_is_not_computed_when_the_service_answers(service):
    service.answer(200, b'{"decision": "observe"}')
    assert verdict_link.decide({"persistence": "many"}) == {"decision": "observe"}


def test_fallback_reads_the_map_after_the_failure(service):
    signals = {}
    service.on_request = lambda: signals.update(severity="critical")
    service.answer(500, b"")
    assert verdict_link.decide(signals) == BLOCK


def test_truth_test_errors_reach_the_caller(nothing_listening):
    class Undecided:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth"):
        verdict_link.decide({"escalated": Undecided()})


# ------------------------------------------------------------- failures


@pytest.mark.parametrize("error, passes", [
    (OSError, False), (RuntimeError, False), (MemoryError, False), (ValueError, False),
    (KeyboardInterrupt, True), (SystemExit, True),
])
def test_only_exceptions_are_swallowed(monkeypatch, error, passes):
    def connect(*args, **kwargs):
        raise error("connection")

    monkeypatch.setattr(verdict_link, "_HTTPConnection", connect)
    if passes:
        with pytest.raises(error):
            verdict_link.decide({"severity": "critical"})
    else:
        assert verdict_link.decide({"severity": "critical"}) == BLOCK


class FakeConnection:
    """Stands in for http.client.HTTPConnection: records its arguments and
    calls, and fails at the step named by `fail_at`."""

    made = []
    fail_at = None

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs, self.calls = args, kwargs, []
        FakeConnection.made.append(self)

    def _step(self, name):
        self.calls.append(name)
        if name == FakeConnection.fail_at:
            raise OSError(name)

    def request(self, method, target, body, headers):
        self._step("request")

    def getresponse(self):
        self._step("getresponse")
        connection = self

        class Response:
            status = 200

            def read(self):
                connection._step("read")
                return b'{"decision": "observe"}'

        return Response()

    def close(self):
        self.calls.append("close")


@pytest.mark.parametrize("fail_at, calls", [
    (None, ["request", "getresponse", "read", "close"]),
    ("request", ["request", "close"]),
    ("getresponse", ["request", "getresponse", "close"]),
    ("read", ["request", "getresponse", "read", "close"]),
])
def test_connection_made_with_the_time_out_and_always_closed(monkeypatch, fail_at, calls):
    monkeypatch.setattr(FakeConnection, "made", [])
    monkeypatch.setattr(FakeConnection, "fail_at", fail_at)
    monkeypatch.setattr(verdict_link, "_HTTPConnection", FakeConnection)
    monkeypatch.setattr(verdict_link, "ZARN_ENDPOINT", "http://decisions.internal/analyze")
    result = verdict_link.decide({"severity": "critical"})
    assert result == (BLOCK if fail_at else {"decision": "observe"})
    [conn] = FakeConnection.made
    assert conn.args == ("decisions.internal", 80)
    assert conn.kwargs == {"timeout": 5}
    assert conn.calls == calls


def test_default_time_out_is_five_seconds():
    assert verdict_link._TIMEOUT == 5


# ------------------------------------------------------------- TLS


@pytest.fixture(scope="module")
def self_signed(tmp_path_factory):
    """A certificate for 127.0.0.1 that no default trust store knows."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed to make a test certificate")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True)
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(cert, key)
    return cert, server


def test_tls_certificates_are_verified(start_service, monkeypatch, self_signed):
    cert, server_context = self_signed
    tls_service = start_service(tls=server_context)
    tls_service.answer(200, b'{"decision": "observe"}')
    monkeypatch.setattr(verdict_link, "ZARN_ENDPOINT", tls_service.url)
    monkeypatch.setattr(verdict_link, "ZARN_API_KEY", "secret-key")
    monkeypatch.setattr(verdict_link, "_tls_context", None)

    # Unknown certificate: no request (and no key) reaches the service.
    assert verdict_link.decide({"severity": "critical"}) == BLOCK
    assert tls_service.requests == []
    context = verdict_link._tls_context
    assert context.verify_mode == ssl.CERT_REQUIRED and context.check_hostname

    # A context that trusts it: the same service answers.
    monkeypatch.setattr(verdict_link, "_tls_context", ssl.create_default_context(cafile=str(cert)))
    assert verdict_link.decide({"severity": "critical"}) == {"decision": "observe"}
    assert dict(tls_service.requests[0]["headers"])["Authorization"] == "Bearer secret-key"


# ------------------------------------------------------------- loading and exit


def test_address_and_key_are_read_once_at_load(run_python, service):
    service.answer(200, b'{"decision": "observe"}')
    proc = run_python("""
        import os
        from zarn_private import verdict_link
        print(verdict_link.decide({"severity": "critical"}))
        os.environ["ZARN_ENDPOINT"] = "http://127.0.0.1:1/changed"
        os.environ["ZARN_API_KEY"] = "changed"
        print(verdict_link.ZARN_ENDPOINT == os.environ["ZARN_ENDPOINT"], verdict_link.ZARN_API_KEY)
        print(verdict_link.decide({"severity": "critical"}))
    """, env={"ZARN_ENDPOINT": service.url, "ZARN_API_KEY": "from-env"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.splitlines() == ["{'decision': 'observe'}", "False from-env", "{'decision': 'observe'}"]
    assert [dict(r["headers"])["Authorization"] for r in service.requests] == ["Bearer from-env"] * 2


def test_defaults_when_unset(run_python):
    proc = run_python("""
        import os
        os.environ.pop("ZARN_ENDPOINT", None)
        os.environ.pop("ZARN_API_KEY", None)
        from zarn_private import verdict_link
        print(repr(verdict_link.ZARN_ENDPOINT), repr(verdict_link.ZARN_API_KEY))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "'http://127.0.0.1:8000/analyze' ''"


def test_exit_while_daemon_threads_wait_on_the_service(run_python):
    # A service that takes connections and never answers: daemon threads wait
    # inside decide when the interpreter exits.
    proc = run_python("""
        import socket, threading, time
        from zarn_private import verdict_link
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        verdict_link.ZARN_ENDPOINT = "http://127.0.0.1:%d/analyze" % silent.getsockname()[1]
        def ask():
            while True:
                verdict_link.decide({"severity": "critical"})
        for _ in range(4):
            threading.Thread(target=ask, daemon=True).start()
        time.sleep(0.3)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
