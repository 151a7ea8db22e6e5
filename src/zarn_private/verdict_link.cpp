// Decision-service client: asks the external decision service what to do
// about a call's runtime signals, and answers from a fixed local table when
// the service gives no usable answer.
//
// The exchange uses the interpreter's own pieces, bound on the module when it
// loads: `json.dumps` / `json.loads` for the JSON text, `urllib.parse.urlsplit`
// for the address and `http.client` for the request. Choices of the client:
//
// - One POST per call, on a connection of its own that is closed afterwards.
// - No redirect is followed (http.client never follows one) and only a 2xx
//   status counts as an answer: a 3xx is a failure like any other, so the
//   bearer key is only ever sent to the configured address.
// - An https address is reached with a default TLS context of the `ssl`
//   module (certificate and host name verified), made on the first https
//   request and kept on the module as `_tls_context`.
// - No proxy is taken from the environment: the request goes straight to the
//   configured host.
// - `_TIMEOUT` (5 seconds) bounds the connection and each wait for data, and
//   also the answer as a whole: once the request is sent, a native timer shuts
//   the connection's socket down when the whole answer has not arrived within
//   `_TIMEOUT` seconds, so a service that sends its answer a byte at a time
//   cannot hold the caller for longer than that.
// - An answer body longer than `_MAX_ANSWER_BYTES` (1 MiB) is a failure; it is
//   never read whole into memory.
//
// Every failure of the exchange that is an `Exception` is dropped and the
// local table answers; `KeyboardInterrupt` and `SystemExit` reach the caller.
// Every step that may run interpreter code goes through the exit-safe helpers
// of calls.hpp, so a daemon thread waiting on the service when the
// interpreter exits is parked there.

#include <nanobind/nanobind.h>

#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "args.hpp"
#include "calls.hpp"
#include "gil_lock.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                                  \
    /* request and signal keys */                                \
    X(kSignals, "signals")                                       \
    X(kSeverity, "severity")                                     \
    X(kEscalated, "escalated")                                   \
    X(kPersistence, "persistence")                               \
    /* result keys */                                            \
    X(kDecision, "decision")                                     \
    X(kAction, "action")                                         \
    X(kRisk, "risk")                                             \
    X(kSource, "source")                                         \
    /* result texts */                                           \
    X(kBlock, "block")                                           \
    X(kReroute, "reroute")                                       \
    X(kObserve, "observe")                                       \
    X(kNone, "none")                                             \
    X(kCritical, "critical")                                     \
    X(kSevere, "severe")                                         \
    X(kHigh, "high")                                             \
    X(kMedium, "medium")                                         \
    X(kLow, "low")                                               \
    X(kFallback, "fallback")                                     \
    /* module attributes */                                      \
    X(kEndpointAttr, "ZARN_ENDPOINT")                            \
    X(kApiKeyAttr, "ZARN_API_KEY")                               \
    X(kTimeoutAttr, "_TIMEOUT")                                  \
    X(kDumpsAttr, "_dumps")                                      \
    X(kLoadsAttr, "_loads")                                      \
    X(kUrlsplitAttr, "_urlsplit")                                \
    X(kHttpConnectionAttr, "_HTTPConnection")                    \
    X(kHttpsConnectionAttr, "_HTTPSConnection")                  \
    X(kTlsContextAttr, "_tls_context")                           \
    X(kMaxAnswerAttr, "_MAX_ANSWER_BYTES")                       \
    /* attributes and methods of the standard library objects */ \
    X(kScheme, "scheme")                                         \
    X(kHostname, "hostname")                                     \
    X(kPort, "port")                                             \
    X(kPath, "path")                                             \
    X(kQuery, "query")                                           \
    X(kRequest, "request")                                       \
    X(kGetresponse, "getresponse")                               \
    X(kStatus, "status")                                         \
    X(kRead, "read")                                             \
    X(kClose, "close")                                           \
    X(kSock, "sock")                                             \
    X(kFileno, "fileno")                                         \
    X(kLength, "length")                                         \
    X(kTimeoutKw, "timeout")                                     \
    X(kContextKw, "context")                                     \
    X(kCreateDefaultContext, "create_default_context")           \
    /* request texts */                                          \
    X(kPost, "POST")                                             \
    X(kContentType, "Content-Type")                              \
    X(kApplicationJson, "application/json")                      \
    X(kAuthorization, "Authorization")                           \
    X(kBearer, "Bearer ")                                        \
    X(kSlash, "/")                                               \
    X(kQuestionMark, "?")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

nb::object module_attr(int key) { return N.attr(K[key]); }

bool is_text(nb::handle v, const char *ascii) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), ascii) == 0;
}

// The default TLS context for https addresses: made once, kept on the module.
nb::object tls_context() {
    nb::object ctx = module_attr(kTlsContextAttr);
    if (!ctx.is_none()) return ctx;
    nb::object ssl = zp::import_module("ssl");
    ctx = zp::call(zp::get_attr(ssl, K[kCreateDefaultContext]));
    zp::set_attr(N.module(), K[kTlsContextAttr], ctx);
    return ctx;
}

// conn.close(); an Exception raised by the close itself is of no interest.
void close_quietly(nb::handle conn) {
    try {
        zp::call_method(conn, K[kClose]);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// `getattr(obj, name)`, or a null handle when the lookup fails with
// AttributeError; every other error propagates.
nb::object attr_or_null(nb::handle obj, int key) {
    try {
        return zp::get_attr(obj, K[key]);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return nb::object();
    }
}

// The time limit for the whole answer: a native thread that shuts the
// connection's socket down (the waiting read then ends with an error) unless
// `finish` is called first. The thread never touches the interpreter, and its
// state is shared, so a watch left behind (the caller's frame ended without
// `finish`) ends on its own.
class AnswerDeadline {
public:
    AnswerDeadline(int fd, double seconds) : state_(std::make_shared<State>()) {
        auto state = state_;
        auto limit = std::chrono::duration<double>(seconds);
        try {
            thread_ = std::thread([state, fd, limit] {
                std::unique_lock<std::mutex> lock(state->m);
                if (!state->cv.wait_for(lock, limit, [&] { return state->done; })) ::shutdown(fd, SHUT_RDWR);
            });
        } catch (std::system_error &) {
            // No thread to be had: the exchange runs with its per-wait limits alone.
        }
    }
    AnswerDeadline(const AnswerDeadline &) = delete;
    AnswerDeadline &operator=(const AnswerDeadline &) = delete;

    // Called with the GIL held; gives it up while it waits for the watch.
    void finish() {
        if (!thread_.joinable()) return;
        zp::GilRelease nogil;
        stop();
        thread_.join();
    }

    ~AnswerDeadline() {
        if (thread_.joinable()) {
            stop();
            thread_.detach();
        }
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };

    void stop() {
        {
            std::lock_guard<std::mutex> lock(state_->m);
            state_->done = true;
        }
        state_->cv.notify_one();
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The watch over the answer of `conn`, when it is a connection of
// http.client with a socket and `timeout` is a positive number of seconds;
// otherwise none (a stand-in connection without socket, no time-out).
std::unique_ptr<AnswerDeadline> watch_answer(nb::handle conn, nb::handle timeout) {
    if (!PyFloat_Check(timeout.ptr()) && !PyLong_Check(timeout.ptr())) return nullptr;
    double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an integer beyond the reals: no finite limit
        return nullptr;
    }
    if (!(seconds > 0.0) || !std::isfinite(seconds)) return nullptr;
    seconds = std::min(seconds, 1e7);
    nb::object sock = attr_or_null(conn, kSock);
    if (!sock.is_valid() || sock.is_none()) return nullptr;
    nb::object fileno = zp::call_method(sock, K[kFileno]);
    long fd = PyLong_Check(fileno.ptr()) ? PyLong_AsLong(fileno.ptr()) : -1;
    if (fd == -1 && PyErr_Occurred()) zp::raise_pending();
    if (fd < 0) return nullptr;
    return std::make_unique<AnswerDeadline>(static_cast<int>(fd), seconds);
}

// The answer's body, or a null handle when it is longer than `limit_obj`
// bytes (declared so, or found so when no length is declared). A limit that
// is no plain non-negative int, or a response without `length` (not one of
// http.client), reads the body as it comes.
nb::object read_body(nb::handle response, nb::handle limit_obj) {
    long long limit = -1;
    if (PyLong_CheckExact(limit_obj.ptr())) {
        int overflow = 0;
        limit = PyLong_AsLongLongAndOverflow(limit_obj.ptr(), &overflow);
        if (overflow || (limit == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            limit = -1;
        }
    }
    nb::object length;
    if (limit >= 0 && limit < PY_SSIZE_T_MAX) length = attr_or_null(response, kLength);
    if (!length.is_valid()) return zp::call_method(response, K[kRead]);
    if (PyLong_CheckExact(length.ptr())) {
        int overflow = 0;
        long long declared = PyLong_AsLongLongAndOverflow(length.ptr(), &overflow);
        if (declared == -1 && PyErr_Occurred()) zp::raise_pending();
        if (overflow > 0 || declared > limit) return nb::object();
        return zp::call_method(response, K[kRead]);
    }
    if (!length.is_none()) return zp::call_method(response, K[kRead]);
    nb::object data = zp::call_method(response, K[kRead], zp::py_int(limit + 1));
    if (PyBytes_Check(data.ptr()) && PyBytes_GET_SIZE(data.ptr()) > limit) return nb::object();
    return data;
}

// One exchange with the service. Returns its JSON object (a dict) or None
// (the JSON value null); a null handle when the answer is of no use (a status
// outside 2xx, a JSON value of another kind, an address that is no http or
// https URL). Other failures raise.
nb::object ask_service(nb::handle signals) {
    // Body: {"signals": signals} in the default JSON form, as UTF-8.
    nb::dict request = zp::DictBuilder().set(K[kSignals], signals).take();
    nb::object text = zp::call(module_attr(kDumpsAttr), request);
    nb::object body = zp::steal_or_raise(PyUnicode_AsUTF8String(text.ptr()));

    // Address.
    nb::object parts = zp::call(module_attr(kUrlsplitAttr), module_attr(kEndpointAttr));
    nb::object scheme = zp::get_attr(parts, K[kScheme]);
    bool https;
    if (is_text(scheme, "http")) https = false;
    else if (is_text(scheme, "https")) https = true;
    else return nb::object();
    nb::object host = zp::get_attr(parts, K[kHostname]);
    if (!PyUnicode_Check(host.ptr()) || PyUnicode_GET_LENGTH(host.ptr()) == 0) return nb::object();
    nb::object port = zp::get_attr(parts, K[kPort]);  // ValueError for a bad port
    if (port.is_none()) port = zp::py_int(https ? 443 : 80);
    nb::object target = zp::get_attr(parts, K[kPath]);
    if (!zp::is_set(target)) target = nb::borrow(K[kSlash]);
    nb::object query = zp::get_attr(parts, K[kQuery]);
    if (zp::is_set(query)) {
        target = zp::steal_or_raise(PyUnicode_Concat(target.ptr(), K[kQuestionMark].ptr()));
        target = zp::steal_or_raise(PyUnicode_Concat(target.ptr(), query.ptr()));
    }

    // Headers, in this order.
    nb::object bearer = zp::steal_or_raise(PyUnicode_Concat(K[kBearer].ptr(), module_attr(kApiKeyAttr).ptr()));
    nb::dict headers = zp::DictBuilder()
                           .set(K[kContentType], K[kApplicationJson])
                           .set(K[kAuthorization], bearer)
                           .take();

    // Connection: HTTPConnection(host, port, timeout=...) or
    // HTTPSConnection(host, port, timeout=..., context=...).
    nb::object timeout = module_attr(kTimeoutAttr);
    nb::object conn;
    if (!https) {
        conn = zp::call_kw(K, module_attr(kHttpConnectionAttr), {host, port}, {{kTimeoutKw, timeout}});
    } else {
        nb::object cls = module_attr(kHttpsConnectionAttr);
        if (cls.is_none()) return nb::object();  // an interpreter without ssl
        nb::object ctx = tls_context();
        conn = zp::call_kw(K, cls, {host, port}, {{kTimeoutKw, timeout}, {kContextKw, ctx}});
    }

    nb::object answer;
    std::unique_ptr<AnswerDeadline> deadline;
    try {
        zp::call_method(conn, K[kRequest], K[kPost], target, body, headers);
        deadline = watch_answer(conn, timeout);
        nb::object response = zp::call_method(conn, K[kGetresponse]);
        nb::object status = zp::get_attr(response, K[kStatus]);
        long code = PyLong_Check(status.ptr()) ? PyLong_AsLong(status.ptr()) : 0;
        if (code == -1 && PyErr_Occurred()) zp::raise_pending();
        if (code >= 200 && code < 300) {
            nb::object data = read_body(response, module_attr(kMaxAnswerAttr));
            if (data.is_valid() && PyBytes_Check(data.ptr())) {
                nb::object decoded = zp::steal_or_raise(
                    PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), "strict"));
                nb::object value = zp::call(module_attr(kLoadsAttr), decoded);
                if (PyDict_Check(value.ptr()) || value.is_none()) answer = std::move(value);
            }
        }
    } catch (nb::python_error &) {
        if (deadline) deadline->finish();
        close_quietly(conn);
        throw;
    }
    if (deadline) deadline->finish();
    close_quietly(conn);
    return answer;
}

nb::dict row(int decision, int action, int risk) {
    return zp::DictBuilder()
        .set(K[kDecision], K[decision])
        .set(K[kAction], K[action])
        .set(K[kRisk], K[risk])
        .set(K[kSource], K[kFallback])
        .take();
}

// The local table, over the caller's map as it is now. Rows are tried in
// order and each reads only what it needs, so a value that cannot be compared
// fails only when its row is reached.
nb::dict fallback(nb::handle signals) {
    nb::object severity = zp::get(signals, K[kSeverity]);
    if (!zp::is_set(severity)) severity = nb::borrow(K[kNone]);
    nb::object escalated = zp::get(signals, K[kEscalated], nb::handle(Py_False));
    nb::object persistence = zp::get(signals, K[kPersistence]);
    if (!zp::is_set(persistence)) persistence = zp::py_int(0);

    if (zp::compare(severity, K[kCritical], Py_EQ)) return row(kBlock, kBlock, kCritical);
    if (zp::is_set(escalated)) return row(kReroute, kReroute, kHigh);
    if (zp::compare(persistence, zp::py_int(2), Py_GE)) return row(kReroute, kReroute, kMedium);
    if (zp::compare(severity, K[kSevere], Py_EQ)) return row(kObserve, kNone, kMedium);
    return row(kObserve, kNone, kLow);
}

nb::object decide(nb::handle signals) {
    zp::require_dict(signals, "signals");
    try {
        nb::object answer = ask_service(signals);
        if (answer.is_valid()) return answer;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return fallback(signals);
}

// os.environ.get(name, default)
nb::object environ_get(nb::handle environ, const char *name, const char *dflt) {
    nb::object key = zp::steal_or_raise(PyUnicode_FromString(name));
    nb::object value = zp::steal_or_raise(PyUnicode_FromString(dflt));
    return zp::call_method(environ, "get", key, value);
}

} // namespace

ZP_MODULE(verdict_link, m) {
    m.doc() = "Asks the external decision service for a verdict on a call's signals, with a local fallback.";
    K.init(m, kKeyTexts);

    // Read once, when the module is loaded.
    nb::object environ = zp::get_attr(zp::import_module("os"), "environ");
    m.attr("ZARN_ENDPOINT") = environ_get(environ, "ZARN_ENDPOINT", "http://127.0.0.1:8000/analyze");
    m.attr("ZARN_API_KEY") = environ_get(environ, "ZARN_API_KEY", "");
    m.attr("_TIMEOUT") = 5;
    m.attr("_MAX_ANSWER_BYTES") = 1 << 20;

    m.attr("_dumps") = zp::import_from("json", "dumps");
    m.attr("_loads") = zp::import_from("json", "loads");
    m.attr("_urlsplit") = zp::import_from("urllib.parse", "urlsplit");
    m.attr("_HTTPConnection") = zp::import_from("http.client", "HTTPConnection");
    // Absent from an interpreter built without ssl: https addresses then fail
    // (and fall back) like any unreachable service.
    nb::object http_client = zp::import_module("http.client");
    m.attr("_HTTPSConnection") = zp::has_attr(http_client, "HTTPSConnection")
                                     ? zp::get_attr(http_client, "HTTPSConnection")
                                     : nb::none();
    m.attr("_tls_context") = nb::none();

    m.def("decide", &decide, nb::arg("signals").none(),
          "The decision service's answer for `signals` (a map, or None for a JSON null), "
          "or the local fallback map (\"source\": \"fallback\") when the service gives no usable answer.");
}
