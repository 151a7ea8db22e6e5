"""The decision-service client against a hostile service on 127.0.0.1:
garbage instead of HTTP, broken headers, redirects, answers that never come or
come a byte at a time, connections closed or reset mid-answer, oversized
answers. Every exchange ends in the local fallback (or the service's map when
it did answer in full and in time), never in an error, and never holds the
caller beyond the answer's time limit."""

import socket
import struct
import threading
import time

import pytest

from zarn_private import verdict_link

BLOCK = {"decision": "block", "action": "block", "risk": "critical", "source": "fallback"}
CRITICAL = {"severity": "critical"}


class HostileService:
    """A raw TCP service on 127.0.0.1: `behave(conn, request)` answers each
    connection (the request is read first, up to the end of its body).
    Records the requests, and whether the client closed its side before the
    service was done (`cut_short`)."""

    def __init__(self, behave):
        self.behave = behave
        self.requests = []
        self.cut_short = []
        self._stop = threading.Event()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}/analyze"
        self._threads = []
        self._accept = threading.Thread(target=self._serve, daemon=True)
        self._accept.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            t = threading.Thread(target=self._handle, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _handle(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                request = read_request(conn)
                self.requests.append(request)
                self.behave(self, conn, request)
            except OSError:
                self.cut_short.append(True)

    def wait(self, seconds):
        """Sleeps up to `seconds`, less when the service is closed."""
        self._stop.wait(seconds)

    def close(self):
        self._stop.set()
        self._accept.join()
        for t in self._threads:
            t.join(15)
        self._listener.close()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def drip(conn, data, pause):
    """Sends `data` a byte at a time; a client that gives up makes a send
    fail (the service is cut short)."""
    for i in range(len(data)):
        conn.sendall(data[i:i + 1])
        time.sleep(pause)


@pytest.fixture
def hostile(monkeypatch):
    services = []

    def start(behave, timeout=0.3):
        s = HostileService(behave)
        services.append(s)
        monkeypatch.setattr(verdict_link, "ZARN_ENDPOINT", s.url)
        monkeypatch.setattr(verdict_link, "_TIMEOUT", timeout)
        return s

    yield start
    for s in services:
        s.close()


def answer(status_line, headers, body):
    head = status_line + b"\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n"
    return head + body


def send(data):
    def behave(service, conn, request):
        conn.sendall(data)
    return behave


def close_at_once(service, conn, request):
    pass  # the connection is closed by the handler


def reset_at_once(service, conn, request):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def hold(service, conn, request):
    service.wait(30)


OK = b"HTTP/1.1 200 OK"
GARBAGE_CASES = {
    "binary noise": b"\x00\xff\xfe\x13\x37" * 200,
    "not http at all": b"hello there\r\n\r\n{}",
    "http 0.9 body": b'{"decision": "observe"}',
    "bad status code": b"HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\n{}",
    "bad protocol": b"HTTX/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
    "status line cut": b"HTTP/1.1 20",
    "headers cut": b"HTTP/1.1 200 OK\r\nContent-Len",
    "body cut short": answer(OK, [b"Content-Length: 100"], b'{"decision": '),
    "body that is no json": answer(OK, [b"Content-Length: 9"], b"not json!"),
    "body that is no utf-8": answer(OK, [b"Content-Length: 4"], b"\xff\xfe\xfd\xfc"),
    "too many headers": answer(OK, [b"X-%d: 1" % i for i in range(150)] + [b"Content-Length: 2"], b"{}"),
    "header line too long": answer(OK, [b"X-Long: " + b"a" * 70000, b"Content-Length: 2"], b"{}"),
    "status line too long": b"HTTP/1.1 200 " + b"O" * 70000 + b"\r\n\r\n{}",
    "bad chunk size": answer(OK, [b"Transfer-Encoding: chunked"], b"zz\r\n{}\r\n0\r\n\r\n"),
    "chunks cut short": answer(OK, [b"Transfer-Encoding: chunked"], b"10\r\n{\"dec"),
    "server error with a map": answer(b"HTTP/1.1 500 Internal Server Error", [b"Content-Length: 2"], b"{}"),
    "huge declared length": answer(OK, [b"Content-Length: 1000000000000000"], b"{}"),
    "a list": answer(OK, [b"Content-Length: 6"], b"[1, 2]"),
}


@pytest.mark.parametrize("data", GARBAGE_CASES.values(), ids=GARBAGE_CASES.keys())
def test_garbage_falls_back(hostile, data):
    service = hostile(send(data))
    assert verdict_link.decide(CRITICAL) == BLOCK
    assert len(service.requests) == 1  # one request, no retry
    assert service.requests[0].startswith(b"POST /analyze HTTP/1.1\r\n")


@pytest.mark.parametrize("behave", [close_at_once, reset_at_once, hold], ids=["closed", "reset", "no answer"])
def test_connection_closed_reset_or_silent_falls_back(hostile, behave):
    service = hostile(behave)
    assert verdict_link.decide(CRITICAL) == BLOCK
    assert len(service.requests) == 1


@pytest.mark.parametrize("status", [b"301 Moved Permanently", b"302 Found", b"307 Temporary Redirect",
                                    b"308 Permanent Redirect"])
@pytest.mark.parametrize("location", ["elsewhere", "garbage"])
def test_redirect_is_never_followed(hostile, monkeypatch, status, location):
    elsewhere = HostileService(send(answer(OK, [b"Content-Length: 2"], b"{}")))
    try:
        target = elsewhere.url.encode() if location == "elsewhere" else b"\x00:/\xff"
        service = hostile(send(answer(b"HTTP/1.1 " + status, [b"Location: " + target, b"Content-Length: 2"],
                                      b"{}")))
        monkeypatch.setattr(verdict_link, "ZARN_API_KEY", "secret")
        assert verdict_link.decide(CRITICAL) == BLOCK
        assert len(service.requests) == 1
        assert elsewhere.requests == []
    finally:
        elsewhere.close()


@pytest.mark.parametrize("part", ["status line", "headers", "body"])
def test_an_answer_sent_a_byte_at_a_time_is_cut_off(hostile, part):
    """Each byte comes well within the time-out of a single wait, but the
    answer as a whole does not arrive within the time limit: the exchange is
    ended (the service is cut short) and the local table answers."""
    full = answer(OK, [b"Content-Type: application/json", b"Content-Length: 40"], b'{"decision": "observe", "pad": "xxxxx"}')
    start = {"status line": 0, "headers": len(OK) + 2, "body": full.index(b"\r\n\r\n") + 4}[part]

    def behave(service, conn, request):
        conn.sendall(full[:start])
        drip(conn, full[start:], 0.05)

    service = hostile(behave, timeout=0.3)
    assert verdict_link.decide(CRITICAL) == BLOCK
    service.close()  # waits until the service has given up or sent it all
    assert service.cut_short == [True]


def test_a_slow_answer_within_the_limit_still_counts(hostile):
    body = b'{"decision": "reroute", "from": "service"}'
    data = answer(OK, [b"Content-Length: %d" % len(body)], body)

    def behave(service, conn, request):
        for i in range(0, len(data), len(data) // 4 + 1):
            conn.sendall(data[i:i + len(data) // 4 + 1])
            service.wait(0.02)

    hostile(behave, timeout=10)
    assert verdict_link.decide(CRITICAL) == {"decision": "reroute", "from": "service"}


@pytest.mark.parametrize("declared", [True, False], ids=["with length", "until close"])
def test_an_oversized_answer_is_refused(hostile, monkeypatch, declared):
    big = b'{"decision": "observe", "pad": "' + b"x" * (2 << 20) + b'"}'
    headers = [b"Content-Length: %d" % len(big)] if declared else [b"Connection: close"]
    hostile(send(answer(OK, headers, big)), timeout=10)
    assert verdict_link.decide(CRITICAL) == BLOCK
    # The same answer within the limit is taken.
    monkeypatch.setattr(verdict_link, "_MAX_ANSWER_BYTES", len(big))
    assert verdict_link.decide(CRITICAL)["decision"] == "observe"


def test_the_limit_on_answers(hostile):
    assert verdict_link._MAX_ANSWER_BYTES == 1 << 20
    body = b'{"decision": "observe"}'
    hostile(send(answer(OK, [b"Connection: close"], body)), timeout=10)
    assert verdict_link.decide(CRITICAL) == {"decision": "observe"}


def test_many_callers_against_a_hostile_service(hostile):
    behaviours = [send(v) for v in GARBAGE_CASES.values()] + [close_at_once, reset_at_once]
    turn = iter(range(10**6))
    lock = threading.Lock()

    def behave(service, conn, request):
        with lock:
            n = next(turn)
        behaviours[n % len(behaviours)](service, conn, request)

    hostile(behave, timeout=0.5)
    results, errors = [], []

    def caller():
        try:
            for _ in range(10):
                results.append(verdict_link.decide(CRITICAL))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=caller) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
    assert results == [BLOCK] * 80


def test_exit_while_callers_wait_on_a_dripping_service(run_python):
    """Daemon threads inside decide, their answers dripping in, when the
    interpreter exits: nothing on stderr, return code 0."""
    proc = run_python("""
        import socket, threading, time
        from zarn_private import verdict_link

        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)

        def serve():
            while True:
                conn, _ = listener.accept()
                threading.Thread(target=drip, args=(conn,), daemon=True).start()

        def drip(conn):
            conn.recv(65536)
            try:
                for _ in range(1000):
                    conn.sendall(b"H")
                    time.sleep(0.01)
            except OSError:
                pass

        threading.Thread(target=serve, daemon=True).start()
        verdict_link.ZARN_ENDPOINT = f"http://127.0.0.1:{listener.getsockname()[1]}/analyze"
        verdict_link._TIMEOUT = 2

        def caller():
            while True:
                verdict_link.decide({"severity": "critical"})

        for _ in range(4):
            threading.Thread(target=caller, daemon=True).start()
        time.sleep(0.5)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
