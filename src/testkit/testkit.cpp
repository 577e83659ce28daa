// _quorvel_testkit: the test-only extension module. Never installed.
//
// It reaches the product module's network seam through the C entry that
// `_quorvel` exports (found with dlopen/dlsym on the already loaded
// module), so that within one test process named hosts go to loopback
// servers and a per-run certificate authority is trusted; the product
// module itself has no switch for either. It also drives the HTTP and
// WebSocket clients directly, on a runtime of its own, for the network
// layer's tests (its own copy of the seam gets the same routes).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <memory>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <chrono>
#include <cmath>

#include "core/polled_sort.hpp"
#include "crypto/eip712.hpp"
#include "crypto/encodings.hpp"
#include "crypto/secp256k1.hpp"
#include "exchanges/hyperliquid.hpp"
#include "exchanges/polymarket.hpp"
#include "feeds/context.hpp"
#include "feeds/alpaca.hpp"
#include "feeds/binance.hpp"
#include "feeds/coinbase.hpp"
#include "feeds/polymarket_book.hpp"
#include "feeds/scripted.hpp"
#include "net/http.hpp"
#include "net/runtime.hpp"
#include "net/seam.hpp"
#include "net/url.hpp"
#include "net/ws.hpp"
#include "quant/numerics/dense.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::net;

// The seam table is looked up once, on the first call, and kept for the life of the process. A
// null result is never retried, even if the lookup failed only because `_quorvel` was not
// importable at that moment. A failed import or attribute read leaves its Python error pending for
// need_seam to report.
const QuorvelNetSeamV1* product_seam() {
    static const QuorvelNetSeamV1* table = [] () -> const QuorvelNetSeamV1* {
        PyObject* mod = PyImport_ImportModule("_quorvel");
        if (!mod) return nullptr;
        PyObject* file = PyObject_GetAttrString(mod, "__file__");
        Py_DECREF(mod);
        if (!file) return nullptr;
        const char* path = PyUnicode_AsUTF8(file);
        // RTLD_NOLOAD returns a handle only for a library already mapped into the process. The
        // table reached is therefore the one in the image Python loaded, whose seam state the
        // product's own code reads, and a second copy is never loaded. A null path (a non-UTF-8
        // `__file__`) skips dlopen entirely.
        void* h = path ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
        Py_DECREF(file);
        if (!h) return nullptr;
        using Fn = const QuorvelNetSeamV1* (*)();
        // The entry is found by its exported C name, so it does not depend on C++ name mangling. A
        // missing symbol gives a null table, just like a missing module.
        auto fn = reinterpret_cast<Fn>(dlsym(h, "quorvel_net_seam_v1"));
        return fn ? fn() : nullptr;
    }();
    return table;
}

// Python-facing entries call this before touching the table. When an import, attribute or UTF-8
// error from the lookup is still pending, that more specific error is what Python sees. Otherwise
// a generic RuntimeError is raised, and that includes every call after a first failed lookup.
bool need_seam() {
    if (product_seam()) return true;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the _quorvel module does not export its network seam");
    return false;
}

// The arguments of route and route_next: host, port[, address, vetted].
struct RouteArgs {
    // The defaults apply when the caller omits the optional arguments: the loopback address, and a
    // vetted route that does not pass the address guard.
    const char* host = nullptr;
    int port = 0;
    const char* address = "127.0.0.1";
    int vetted = 1;
};

// "si|sp" reads host and port as required, and address and vetted as optional. With `p`, vetted
// becomes 0 or 1 from any object's truth value. The seam is checked only after the arguments
// parse, so a bad argument raises its TypeError rather than a missing-seam error.
bool parse_route(PyObject* args, PyObject* kw, RouteArgs& r) {
    static const char* names[] = {"host", "port", "address", "vetted", nullptr};
    return PyArg_ParseTupleAndKeywords(args, kw, "si|sp", const_cast<char**>(names), &r.host, &r.port, &r.address,
                                       &r.vetted) != 0 &&
           need_seam();
}

// Every route is written twice: into the product module's seam and into this module's own copy.
// That way the product's clients and this module's http and ws clients reach the same loopback
// server. The port is narrowed to 16 bits without a range check, so for example 70000 becomes
// 70000 - 65536 = 4464.
PyObject* tk_route(PyObject*, PyObject* args, PyObject* kw) {
    RouteArgs r;
    if (!parse_route(args, kw, r)) return nullptr;
    const char* host = r.host;
    const int port = r.port;
    const char* address = r.address;
    const int vetted = r.vetted;
    // A vetted route goes through the product's route entry. An unvetted one goes through
    // resolve_as, which the docstring describes as an ordinary name-server answer that the address
    // guard still judges.
    if (vetted) product_seam()->route(host, address, static_cast<uint16_t>(port));
    else product_seam()->resolve_as(host, address, static_cast<uint16_t>(port));
    // The module's own seam takes both cases in one call, with the vetted flag carried inside the
    // destination.
    seam::route(host, {address, static_cast<uint16_t>(port), vetted != 0});
    Py_RETURN_NONE;
}

// Adds a further address behind any already routed for the host, in both seams. The product's
// entry takes vetted as an int, while the own seam takes a bool.
PyObject* tk_route_next(PyObject*, PyObject* args, PyObject* kw) {
    RouteArgs r;
    if (!parse_route(args, kw, r)) return nullptr;
    product_seam()->route_next(r.host, r.address, static_cast<uint16_t>(r.port), r.vetted);
    seam::route_next(r.host, {r.address, static_cast<uint16_t>(r.port), r.vetted != 0});
    Py_RETURN_NONE;
}

// The same PEM text is trusted by both seams. This lets the product's TLS clients and this
// module's clients accept servers signed by the per-run authority.
PyObject* tk_trust(PyObject*, PyObject* args) {
    const char* pem;
    if (!PyArg_ParseTuple(args, "s", &pem)) return nullptr;
    if (!need_seam()) return nullptr;
    product_seam()->trust_pem(pem);
    seam::trust_pem(pem);
    Py_RETURN_NONE;
}

// Only the product module's seam is switched. This module's own seam has no scripted-feed setting
// to change.
PyObject* tk_scripted(PyObject*, PyObject* args) {
    int on;
    if (!PyArg_ParseTuple(args, "p", &on)) return nullptr;
    if (!need_seam()) return nullptr;
    product_seam()->scripted_feeds(on);
    Py_RETURN_NONE;
}

// Signs each 32-byte digest of `digests` with the key; the 65-byte
// signatures concatenated (for the signing benchmark and its cross-check).
PyObject* tk_evm_sign_digests(PyObject*, PyObject* args) {
    // "sy*" fills a Py_buffer that must be released on every path once parsing succeeds. The
    // release happens before the key check so that the invalid-key path does not leak the view.
    const char* key_hex;
    Py_buffer digests;
    if (!PyArg_ParseTuple(args, "sy*", &key_hex, &digests)) return nullptr;
    auto key = quorvel::crypto::parse_private_key_hex(key_hex);
    const auto* p = static_cast<const uint8_t*>(digests.buf);
    // Only whole 32-byte digests are signed, and trailing bytes are ignored. For example, 70 bytes
    // give 2 digests and 130 output bytes.
    const Py_ssize_t n = digests.len / 32;
    std::string out;
    if (key.ok()) {
        out.resize(static_cast<size_t>(n) * 65);
        // The GIL is dropped while signing because the loop touches only the C++ key, the output
        // string and the buffer view, which stays valid until it is released.
        Py_BEGIN_ALLOW_THREADS
        for (Py_ssize_t i = 0; i < n; ++i) {
            quorvel::crypto::Digest32 d;
            std::memcpy(d.data(), p + 32 * i, 32);
            auto sig = quorvel::crypto::sign_digest_recoverable(key.value(), d);
            // Each 65-byte signature lands at offset 65 * i, so output order follows input order
            // and the caller can split the result at 65-byte steps.
            std::memcpy(out.data() + 65 * i, sig.value().data(), 65);
        }
        Py_END_ALLOW_THREADS
    }
    PyBuffer_Release(&digests);
    if (!key.ok()) {
        PyErr_SetString(PyExc_ValueError, "invalid key");
        return nullptr;
    }
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Builds `n` orders (salt i, the given token and amounts) and answers their
// digests and signatures: 97 bytes per order.
PyObject* tk_sign_ctf_orders(PyObject*, PyObject* args) {
    // "ssKKn" reads the key as hex, the token id as decimal text, the two amounts as unsigned
    // 64-bit integers and the count as Py_ssize_t. A negative count is refused before it is used
    // to size the output.
    const char* key_hex;
    const char* token;
    unsigned long long maker_amount, taker_amount;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "ssKKn", &key_hex, &token, &maker_amount, &taker_amount, &n)) return nullptr;
    auto key = quorvel::crypto::parse_private_key_hex(key_hex);
    auto tok = quorvel::crypto::parse_uint256_decimal(token);
    if (!key.ok() || !tok.ok() || n < 0) {
        PyErr_SetString(PyExc_ValueError, "invalid key, token or count");
        return nullptr;
    }
    // The output is allocated zero-filled at its final size. Record i spans bytes 97 * i to 97 * i
    // + 96: the 32-byte digest followed by the 65-byte signature.
    std::string out(static_cast<size_t>(n) * 97, '\0');
    Py_BEGIN_ALLOW_THREADS
    quorvel::crypto::Address contract;
    // The verifying contract for the domain is decoded from its fixed hex text and copied into the
    // Address bytes.
    auto raw = quorvel::crypto::hex_decode("4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E").value();
    std::copy(raw.begin(), raw.end(), contract.begin());
    // The domain separator is computed once per call and reused for all n orders, since only the
    // salt changes between them.
    const auto domain = quorvel::crypto::eip712_domain_separator("Polymarket CTF Exchange", 137, contract);
    quorvel::CtfOrder o;
    // Maker and signer are both the address derived from the key, so the signature recovers to the
    // order's own maker.
    o.maker = o.signer = quorvel::crypto::evm_address(key.value());
    o.token_id = tok.value();
    // The 64-bit amounts reach the uint256 fields through their decimal text, because the only
    // uint256 parser used here takes text.
    o.maker_amount = quorvel::crypto::parse_uint256_decimal(std::to_string(maker_amount)).value();
    o.taker_amount = quorvel::crypto::parse_uint256_decimal(std::to_string(taker_amount)).value();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The salt is the order's index, so the n orders differ and each has its own digest. The
        // CtfOrder fields not set here keep whatever defaults the type gives them.
        o.salt = static_cast<uint64_t>(i);
        const auto d = o.signing_digest(domain);
        auto sig = quorvel::crypto::sign_digest_recoverable(key.value(), d);
        std::memcpy(out.data() + 97 * i, d.data(), 32);
        std::memcpy(out.data() + 97 * i + 32, sig.value().data(), 65);
    }
    Py_END_ALLOW_THREADS
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Both seams are reset, mirroring route, route_next and trust, which write to both.
PyObject* tk_reset(PyObject*, PyObject*) {
    if (!need_seam()) return nullptr;
    product_seam()->reset();
    seam::reset();
    Py_RETURN_NONE;
}

// The product module's counts (net/seam.hpp): TLS contexts built and tasks alive on its runtimes.
PyObject* tk_tls_contexts_built(PyObject*, PyObject*) {
    if (!need_seam()) return nullptr;
    return PyLong_FromUnsignedLongLong(product_seam()->tls_contexts_built());
}
// This counts tasks on the product module's runtimes only. Work run by this module's http and ws
// entries uses runtime() below and is not included.
PyObject* tk_live_tasks(PyObject*, PyObject*) {
    if (!need_seam()) return nullptr;
    return PyLong_FromUnsignedLongLong(product_seam()->live_tasks());
}

// The scale goes to both seams, so the product's feeds and venues and this module's own network
// code see the same factor.
PyObject* tk_time_scale(PyObject*, PyObject* args) {
    double scale;
    if (!PyArg_ParseTuple(args, "d", &scale)) return nullptr;
    if (!need_seam()) return nullptr;
    product_seam()->time_scale(scale);
    seam::set_time_scale(scale);
    Py_RETURN_NONE;
}

// Only the product's seam has this wait, so nothing is written to the own seam.
PyObject* tk_release_wait(PyObject*, PyObject* args) {
    double secs;
    if (!PyArg_ParseTuple(args, "d", &secs)) return nullptr;
    if (!need_seam()) return nullptr;
    product_seam()->release_wait(secs);
    Py_RETURN_NONE;
}

// Each factor defaults to 1.0, so an omitted keyword restores that scale rather than leaving it as
// it was.
PyObject* tk_setup_time_scale(PyObject*, PyObject* args, PyObject* kw) {
    static const char* names[] = {"connect", "answer", nullptr};
    double connect = 1.0, answer = 1.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dd", const_cast<char**>(names), &connect, &answer)) return nullptr;
    if (!need_seam()) return nullptr;
    product_seam()->setup_time_scale(connect, answer);
    seam::set_setup_time_scale(connect, answer);
    Py_RETURN_NONE;
}

// Both shifts default to 0.0. A call with no arguments therefore sets the shifts to zero in both
// seams.
PyObject* tk_clock_shift(PyObject*, PyObject* args, PyObject* kw) {
    static const char* names[] = {"wall", "mono", nullptr};
    double wall = 0.0, mono = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dd", const_cast<char**>(names), &wall, &mono)) return nullptr;
    if (!need_seam()) return nullptr;
    product_seam()->clock_shift(wall, mono);
    seam::set_clock_shift(wall, mono);
    Py_RETURN_NONE;
}

// This module's own runtime is created on first use and lives until process exit. It is separate
// from the product module's runtimes. Creation is assumed to succeed.
Runtime& runtime() {
    static std::unique_ptr<Runtime> rt = std::move(Runtime::create(2).value());
    return *rt;
}

// A null or None argument (an omitted keyword) adds nothing and succeeds. Each item must parse as
// a (str, str) tuple. On the first bad item the function returns false with Python's error set,
// and pairs appended before it stay in `out`.
bool read_pairs(PyObject* seq, Headers& out) {
    if (!seq || seq == Py_None) return true;
    PyObject* fast = PySequence_Fast(seq, "expected a sequence of (name, value) pairs");
    if (!fast) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
        const char *k, *v;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast, i), "ss", &k, &v)) {
            Py_DECREF(fast);
            return false;
        }
        out.emplace_back(k, v);
    }
    Py_DECREF(fast);
    return true;
}

// Fractional seconds are cast to Duration's tick, truncating toward zero. Negative inputs stay
// negative.
Duration secs(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// http(url, method="GET", headers=None, body="", query=None, total_timeout=5.0,
//      connect_timeout=2.0, body_limit=1<<20, guard=True, repeat=1, pause=0.0)
// -> list of (status, status_text, headers, body) or ("error", text) per repeat,
// all through one client (so the connection is kept alive between them),
// `pause` seconds apart.
PyObject* tk_http(PyObject*, PyObject* args, PyObject* kw) {
    // "s|sOs#Oddnpid" takes url as required and the rest as optional. The body comes with its
    // length, so it may hold NUL bytes. body_limit is a Py_ssize_t, guard is a truth value, and
    // repeat is an int.
    static const char* names[] = {"url", "method", "headers", "body", "query", "total_timeout",
                                  "connect_timeout", "body_limit", "guard", "repeat", "pause", nullptr};
    const char* url;
    const char* method = "GET";
    PyObject *headers = nullptr, *query = nullptr;
    const char* body = "";
    Py_ssize_t body_len = 0;
    double total = 5.0, connect = 2.0;
    Py_ssize_t limit = 1 << 20;
    int guard = 1, repeat = 1;
    double gap_secs = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s|sOs#Oddnpid", const_cast<char**>(names), &url, &method, &headers,
                                     &body, &body_len, &query, &total, &connect, &limit, &guard, &repeat, &gap_secs))
        return nullptr;
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.body.assign(body, static_cast<size_t>(body_len));
    // Headers are read before the query. If the query is malformed, the error is raised even
    // though req.headers is already filled.
    if (!read_pairs(headers, req.headers) || !read_pairs(query, req.query)) return nullptr;
    HttpSettings st;
    st.total_timeout = secs(total);
    st.connect_timeout = secs(connect);
    st.body_limit = static_cast<size_t>(limit);
    st.guard_addresses = guard != 0;
    std::vector<Result<HttpResponse, std::string>> results;
    // The GIL is dropped for the whole run. The coroutine is a capture-less lambda that takes
    // settings, request, count and gap by value, so its frame holds its own copies and refers to
    // no local of this function.
    Py_BEGIN_ALLOW_THREADS
    results = runtime().block_on([](HttpSettings st, HttpRequest req, int n, Duration gap) -> Co<std::vector<Result<HttpResponse, std::string>>> {
        HttpClient client(st);
        std::vector<Result<HttpResponse, std::string>> out;
        for (int i = 0; i < n; ++i) {
            // The pause falls only between requests, never before the first. A zero or negative
            // gap means back-to-back requests.
            if (i > 0 && gap > Duration::zero()) co_await pause(gap);
            auto op = client.request(req);
            co_await unraced(op);
            // A failed request is stored as its error and the loop goes on, so the list always has
            // `repeat` entries. A repeat of zero or less gives an empty list.
            out.push_back(op->take());
        }
        co_return out;
    }(st, req, repeat, secs(gap_secs)));
    Py_END_ALLOW_THREADS
    PyObject* list = PyList_New(0);
    for (auto& r : results) {
        PyObject* item;
        if (!r.ok()) {
            item = Py_BuildValue("(ss)", "error", r.error().c_str());
        } else {
            HttpResponse& resp = r.value();
            PyObject* hs = PyList_New(0);
            for (auto& [k, v] : resp.headers) {
                PyObject* t = Py_BuildValue("(ss)", k.c_str(), v.c_str());
                PyList_Append(hs, t);
                Py_DECREF(t);
            }
            // The `N` format passes ownership of `hs` into the tuple, so it takes no separate
            // decref. The status goes out as an unsigned int and the body as bytes.
            item = Py_BuildValue("(IsNy#)", resp.status, status_text(resp.status).c_str(), hs, resp.body.data(),
                                 static_cast<Py_ssize_t>(resp.body.size()));
        }
        // PyList_Append takes its own reference, so the item's reference is dropped right after.
        PyList_Append(list, item);
        Py_DECREF(item);
    }
    return list;
}

// The fallback "?" is reached only for a value outside the seven enumerators handled above.
const char* kind_name(WsEvent::Kind k) {
    switch (k) {
        case WsEvent::Kind::Text: return "text";
        case WsEvent::Kind::Binary: return "binary";
        case WsEvent::Kind::Ping: return "ping";
        case WsEvent::Kind::Pong: return "pong";
        case WsEvent::Kind::Close: return "close";
        case WsEvent::Kind::End: return "end";
        case WsEvent::Kind::Error: return "error";
    }
    return "?";
}

// ws(url, send=(), reads=1, idle_timeout=2.0, connect_timeout=2.0, max_message=1<<20, guard=True)
// -> list of (kind, data); a read that sees nothing within idle_timeout gives
// ("idle", ""); a failed connect gives [("connect_error", text)]. Reading stops
// after close, end or error.
PyObject* tk_ws(PyObject*, PyObject* args, PyObject* kw) {
    // "s|Oiddnp" takes url as required. send may be any sequence of str, and each element is
    // encoded as UTF-8. A non-str element raises the error from PyUnicode_AsUTF8 before any
    // connection is made.
    static const char* names[] = {"url", "send", "reads", "idle_timeout", "connect_timeout", "max_message", "guard",
                                  nullptr};
    const char* url;
    PyObject* send = nullptr;
    int reads = 1, guard = 1;
    double idle = 2.0, connect = 2.0;
    Py_ssize_t max_message = 1 << 20;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s|Oiddnp", const_cast<char**>(names), &url, &send, &reads, &idle,
                                     &connect, &max_message, &guard))
        return nullptr;
    std::vector<std::string> sends;
    if (send) {
        PyObject* fast = PySequence_Fast(send, "send must be a sequence of str");
        if (!fast) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
            const char* s = PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(fast, i));
            if (!s) {
                Py_DECREF(fast);
                return nullptr;
            }
            sends.emplace_back(s);
        }
        Py_DECREF(fast);
    }
    WsSettings st;
    st.connect_timeout = secs(connect);
    st.max_message = static_cast<size_t>(max_message);
    st.guard_addresses = guard != 0;
    using Ev = std::pair<std::string, std::string>;
    std::vector<Ev> events;
    Py_BEGIN_ALLOW_THREADS
    events = runtime().block_on([](std::string url, WsSettings st, std::vector<std::string> sends, int reads,
                                   Duration idle) -> Co<std::vector<Ev>> {
        std::vector<Ev> out;
        // A failed connect ends the session at once with its single entry, and no sends or reads
        // are tried.
        auto c = ws_connect(url, st);
        co_await unraced(c);
        auto conn = c->take();
        if (!conn) {
            out.emplace_back("connect_error", conn.error());
            co_return out;
        }
        WsConnection ws = std::move(conn).value();
        // Nothing here triggers this token, so a read is woken either by its own completion or by
        // the idle timeout.
        StopToken never;
        // All sends happen before the first read. A failed send adds ("send_error", text) and the
        // remaining sends are still tried.
        for (auto& s : sends) {
            auto op = ws.send_text(s);
            co_await unraced(op);
            if (auto e = op->take(); !e.empty()) out.emplace_back("send_error", e);
        }
        // Every iteration counts toward reads, including idle ones. For example, reads=3 with a
        // silent server gives three ("idle", "") entries. A close, end or error stops early, so
        // the list may be shorter.
        for (int i = 0; i < reads; ++i) {
            auto op = ws.read();
            Wake w = co_await race(never, op, idle);
            if (w == Wake::TimedOut) {
                out.emplace_back("idle", "");
                continue;
            }
            WsEvent e = op->take();
            out.emplace_back(kind_name(e.kind), e.data);
            if (e.kind == WsEvent::Kind::Close || e.kind == WsEvent::Kind::End || e.kind == WsEvent::Kind::Error) break;
        }
        co_return out;
    }(url, st, sends, reads, secs(idle)));
    Py_END_ALLOW_THREADS
    PyObject* list = PyList_New(0);
    // Kinds go out as str and data as bytes, since binary frames need not be valid text.
    for (auto& [k, d] : events) {
        PyObject* t = Py_BuildValue("(sy#)", k.c_str(), d.data(), static_cast<Py_ssize_t>(d.size()));
        PyList_Append(list, t);
        Py_DECREF(t);
    }
    return list;
}

// validate(url) -> None or the guard's full error text; parse(url) -> serialized URL or raises.
PyObject* tk_validate(PyObject*, PyObject* args) {
    // A refusal comes back as a return value rather than an exception, so a test can compare the
    // guard's full text.
    const char* url;
    if (!PyArg_ParseTuple(args, "s", &url)) return nullptr;
    auto r = validate_feed_url(url);
    if (r.ok()) Py_RETURN_NONE;
    return PyUnicode_FromString(r.error().to_string().c_str());
}
PyObject* tk_parse(PyObject*, PyObject* args) {
    const char* url;
    if (!PyArg_ParseTuple(args, "s", &url)) return nullptr;
    // Success yields the parser's own serialization, so tests can check round trips. A failure
    // raises ValueError with the parser's message.
    auto r = parse_url(url);
    if (!r) {
        PyErr_SetString(PyExc_ValueError, r.error().c_str());
        return nullptr;
    }
    return PyUnicode_FromString(r.value().to_string().c_str());
}

// The bytes of a sequence of bytes objects.
bool read_messages(PyObject* msgs, std::vector<std::string>& items) {
    // Each element must be a bytes object, and a str raises TypeError. Its bytes are copied into a
    // std::string. Elements read before a failure stay in `items`.
    PyObject* fast = PySequence_Fast(msgs, "messages must be a sequence of bytes");
    if (!fast) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
        char* data;
        Py_ssize_t n;
        if (PyBytes_AsStringAndSize(PySequence_Fast_GET_ITEM(fast, i), &data, &n) < 0) {
            Py_DECREF(fast);
            return false;
        }
        items.emplace_back(data, static_cast<size_t>(n));
    }
    Py_DECREF(fast);
    return true;
}

// parse_store(messages, rounds) -> seconds spent parsing each message (a
// list of bytes) and storing its snapshot (and book) in the feed maps,
// `rounds` times over; raises ValueError on a message that does not parse.
PyObject* tk_parse_store(PyObject*, PyObject* args) {
    PyObject* msgs;
    int rounds;
    // Reading the messages happens before the clock starts, so only parsing and storing are timed.
    // The GIL stays held throughout, unlike stream_parse_store.
    if (!PyArg_ParseTuple(args, "Oi", &msgs, &rounds)) return nullptr;
    std::vector<std::string> items;
    if (!read_messages(msgs, items)) return nullptr;
    feeds::SnapshotMap snaps;
    feeds::OrderbookMap books;
    const std::string name = "bench", source = "bench:feed";
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const std::string& m : items) {
            // Every message is parsed with the same source text and a time argument of 0.0. All
            // snapshots and books go into the maps under the one name.
            feeds::ScriptedReading rd = feeds::parse_scripted_reply(m, source, 0.0);
            // The first message that yields no snapshot aborts the run, even partway through a
            // round. The time spent so far is discarded.
            if (!rd.snapshot) {
                PyErr_SetString(PyExc_ValueError, rd.error.c_str());
                return nullptr;
            }
            snaps.insert(name, std::move(*rd.snapshot));
            if (rd.book) books.insert(name, std::move(*rd.book));
        }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return PyFloat_FromDouble(secs);
}

// stream_parse_store(kind, messages, rounds) -> seconds spent handing each
// text message (a list of bytes) to the streaming kind's message handler,
// which reads it and stores its readings in the feed maps, `rounds` times
// over. Returns (seconds, update_count).
PyObject* tk_stream_parse_store(PyObject*, PyObject* args) {
    // The kind is checked before the messages are read, so an unknown kind is reported even when
    // the messages are also bad.
    const char* kind;
    PyObject* msgs;
    int rounds;
    if (!PyArg_ParseTuple(args, "sOi", &kind, &msgs, &rounds)) return nullptr;
    const std::string k = kind;
    if (k != "binance_ws" && k != "polymarket_book" && k != "alpaca" && k != "coinbase") {
        PyErr_SetString(PyExc_ValueError, "unknown streaming kind");
        return nullptr;
    }
    std::vector<std::string> items;
    if (!read_messages(msgs, items)) return nullptr;
    // Each call builds fresh maps, so nothing stored by an earlier benchmark run affects this one.
    feeds::FeedContext ctx{"bench", std::make_shared<feeds::SnapshotMap>(), std::make_shared<feeds::OrderbookMap>(),
                           std::make_shared<feeds::MetricsMap>(), StopToken()};
    // A metrics entry under the feed's name exists before any handler runs. The update count is
    // read back from it at the end, and a default FeedMetrics is used if the entry is absent.
    ctx.metrics->insert("bench", FeedMetrics{});
    // The Binance handler gets streams for one fixed symbol, and the Polymarket handler gets a
    // fixed asset and source and the argument 1.0. Messages are expected to fit these.
    const feeds::BinanceStreams streams("btcusdt");
    const std::string asset = "bench-asset", source = "polymarket:bench-asset";
    const auto t0 = std::chrono::steady_clock::now();
    Py_BEGIN_ALLOW_THREADS
    for (int r = 0; r < rounds; ++r)
        for (const std::string& m : items) {
            if (k == "binance_ws") {
                feeds::binance_handle_text(ctx, streams, m);
            } else if (k == "polymarket_book") {
                feeds::polymarket_handle_text(ctx, asset, source, m, 1.0);
            } else if (k == "alpaca") {
                feeds::alpaca_handle_text(ctx, m);
            } else {
                // Coinbase's per-message flag and error text are fresh for each message and then
                // thrown away. Only the time and the stored readings count.
                bool seen = false;
                std::string error;
                feeds::coinbase_handle_text(ctx, m, seen, error);
            }
        }
    Py_END_ALLOW_THREADS
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The count is read after the GIL is retaken and returned as an unsigned 64-bit integer beside
    // the seconds.
    const uint64_t updates = ctx.metrics->get("bench").value_or(FeedMetrics{}).update_count;
    return Py_BuildValue("(dK)", secs, static_cast<unsigned long long>(updates));
}

// The MessagePack bytes the Hyperliquid venue signs, for a JSON text.
PyObject* tk_hyperliquid_msgpack(PyObject*, PyObject* args) {
    const char* text;
    Py_ssize_t n;
    // "s#" gives the UTF-8 text with its length, and the converter receives exactly those bytes.
    // Its error text is raised as ValueError.
    if (!PyArg_ParseTuple(args, "s#", &text, &n)) return nullptr;
    std::string out, error;
    if (!quorvel::hyperliquid_msgpack_of_json(std::string_view(text, static_cast<size_t>(n)), out, error)) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return nullptr;
    }
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// The polling sorts against the library sorts (bench/quant_stats.py):
// `sort_items(n, distinct, polled, stable)` sorts a copy of n items of
// (value, index), as the rank computations sort them, by value, and returns
// a hash of the resulting order (values and indices when stable, values
// alone otherwise) so that both sides can be checked to agree. The items,
// with about `distinct` different values, are drawn once per (n, distinct).
struct SortItem {
    // The sort key. Items with equal values are told apart only by `index`.
    double value;
    // The item's position in the draw, which the stable hash includes.
    size_t index;
};

PyObject* tk_sort_items(PyObject*, PyObject* args) {
    // "KKpp" reads n and distinct as unsigned 64-bit integers and polled and stable as truth
    // values.
    unsigned long long n, distinct;
    int polled, stable;
    if (!PyArg_ParseTuple(args, "KKpp", &n, &distinct, &polled, &stable)) return nullptr;
    // The draw is cached across calls and redrawn only when n or distinct change. Calls that
    // compare the polled and library sorts on the same shape therefore sort identical input.
    static std::vector<SortItem> drawn;
    static unsigned long long drawn_distinct = 0;
    if (drawn.size() != n || drawn_distinct != distinct) {
        drawn.resize(n);
        drawn_distinct = distinct;
        uint64_t s = 0x9e3779b97f4a7c15ull;
        // Each step advances a 64-bit linear congruential state and reduces its upper bits modulo
        // distinct, giving integer values in [0, distinct). For example, distinct=3 gives only 0,
        // 1 and 2. A distinct of 0 is treated as 1, so every value is 0.
        for (size_t i = 0; i < n; ++i) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            drawn[i] = {static_cast<double>((s >> 11) % (distinct ? distinct : 1)), i};
        }
    }
    // Sorting a copy keeps the cached draw in its drawn order for the next call.
    std::vector<SortItem> v = drawn;
    const auto by_value = [](const SortItem& a, const SortItem& b) { return a.value < b.value; };
    // The GIL is dropped only around the sort itself, which touches no Python object.
    Py_BEGIN_ALLOW_THREADS
    if (polled && stable)
        quorvel::polled_stable_sort(v.begin(), v.end(), by_value);
    else if (polled)
        quorvel::polled_sort(v.begin(), v.end(), by_value);
    else if (stable)
        std::stable_sort(v.begin(), v.end(), by_value);
    else
        std::sort(v.begin(), v.end(), by_value);
    Py_END_ALLOW_THREADS
    uint64_t h = 1469598103934665603ull;
    for (const SortItem& e : v)
        h = (h ^ (static_cast<uint64_t>(e.value) + (stable ? uint64_t{e.index} << 32 : 0))) * 1099511628211ull;
    return PyLong_FromUnsignedLongLong(h);
}

// The floors of the benchmark rows whose gap to numpy is the module's rule
// of the same bits on every CPU (bench/_timing.py, `same_bits_note`): the
// work that rule forces, alone, on inputs the benchmark prepares outside
// the timing. `libm_logs(x)`, `libm_exps(x)` and `libm_sinhs(x)` take one
// scalar libm log, exp or sinh per item of a float64 buffer, summed in
// index order (the sum keeps the calls from being dropped);
// `unfused_product(a, b, r, k, c)` forms A (r x k) times B (k x c),
// row-major float64 buffers, with the module's product (each entry summed
// from 0.0 in ascending k, no fused multiply-add) and returns the sum of
// its entries.
struct Float64s {
    // The view is zero-initialized, and `ok` records whether it is held and so must be released.
    Py_buffer view{};
    bool ok = false;
    explicit Float64s(PyObject* o) {
        // The view is requested as C-contiguous with its format string. Only the exact format "d"
        // with 8-byte items is accepted, so for example a "<d" or float32 buffer is refused. A
        // failed PyObject_GetBuffer leaves its own error set.
        ok = PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0;
        if (ok && (view.itemsize != 8 || !view.format || std::strcmp(view.format, "d") != 0)) {
            PyBuffer_Release(&view);
            ok = false;
            PyErr_SetString(PyExc_TypeError, "a C-contiguous float64 buffer is required");
        }
    }
    ~Float64s() {
        // Releases only a view that was kept. A refused view was already released in the
        // constructor.
        if (ok) PyBuffer_Release(&view);
    }
    const double* data() const { return static_cast<const double*>(view.buf); }
    // The count of float64 items, since the view length is in bytes.
    size_t size() const { return static_cast<size_t>(view.len) / 8; }
};

// Each table entry is its own instantiation, so F is called directly rather than through a runtime
// pointer.
template <double (*F)(double)>
PyObject* tk_libm_each(PyObject*, PyObject* args) {
    PyObject* o;
    if (!PyArg_ParseTuple(args, "O", &o)) return nullptr;
    const Float64s x(o);
    if (!x.ok) return nullptr;
    double sum = 0.0;
    // The sum runs in index order with the GIL held. An empty buffer gives 0.0.
    for (size_t i = 0; i < x.size(); ++i) sum += F(x.data()[i]);
    return PyFloat_FromDouble(sum);
}

// These wrappers pin the double overloads of std::log, std::exp and std::sinh to plain function
// pointers that the template parameter can take.
double libm_log(double x) { return std::log(x); }
double libm_exp(double x) { return std::exp(x); }
double libm_sinh(double x) { return std::sinh(x); }

PyObject* tk_unfused_product(PyObject*, PyObject* args) {
    PyObject *oa, *ob;
    unsigned long long r, k, c;
    // "OOKKK" reads the two buffers and then r, k and c as unsigned 64-bit integers.
    if (!PyArg_ParseTuple(args, "OOKKK", &oa, &ob, &r, &k, &c)) return nullptr;
    const Float64s a(oa), b(ob);
    if (!a.ok || !b.ok) return nullptr;
    // Sizes are checked against the shape. For example, r=2, k=3, c=4 needs 6 items in `a`, 12 in
    // `b`, and gives 8 entries.
    if (a.size() != r * k || b.size() != k * c) {
        PyErr_SetString(PyExc_ValueError, "the buffers do not hold r x k and k x c items");
        return nullptr;
    }
    std::vector<double> out(r * c);
    quant::mat_mul_into(a.data(), b.data(), r, k, c, out.data());
    double sum = 0.0;
    // Entries are summed in row-major order, so the result is reproducible for given inputs.
    for (double v : out) sum += v;
    return PyFloat_FromDouble(sum);
}


// ---- SQLite write faults ---------------------------------------------------------------------------------
//
// A VFS made the process's default on first use: every file passes through
// to the VFS that was the default before, except that while faults are on,
// writes and truncations of the chosen kind of file fail with the chosen
// result code, as a full disk (SQLITE_FULL) or a failing one
// (SQLITE_IOERR_WRITE) makes them fail. "journal" is a database's own
// files (the database, its write-ahead log, its rollback journal);
// "temporary" the files SQLite makes for a connection (a sort's spill
// files, temporary tables, statement journals).

std::atomic<int> g_fault_kinds{0};  // SQLITE_OPEN_* kinds whose writes fail
// The result code a failing write returns. Like the kinds, it is atomic because SQLite may write
// on threads other than the one Python sets it from.
std::atomic<int> g_fault_code{SQLITE_FULL};

// A file's kind is its open flags masked by both sets. It fails only while that kind also appears
// in g_fault_kinds. For example, with "journal" on, a temporary journal's kind shares no bit with
// kJournalKinds, so its writes pass.
constexpr int kJournalKinds = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL;
constexpr int kTemporaryKinds =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;

struct FaultFile {
    // This must be the first member, so that the sqlite3_file pointer SQLite hands back can be
    // cast to FaultFile.
    sqlite3_file base;
    // Points into the same allocation, just past this struct, where the base VFS's own file lives.
    sqlite3_file* real;
    // The open flags restricted to the journal and temporary kinds, kept for each write to test.
    int kind;
};
sqlite3_file* ff_real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }
bool ff_fails(sqlite3_file* f) { return (reinterpret_cast<FaultFile*>(f)->kind & g_fault_kinds.load()) != 0; }

int ff_close(sqlite3_file* f) { return ff_real(f)->pMethods->xClose(ff_real(f)); }
int ff_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return ff_real(f)->pMethods->xRead(ff_real(f), b, n, o); }
// The fault state is read on each write, so turning faults on or off also affects files already
// opened through this VFS.
int ff_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    if (ff_fails(f)) return g_fault_code.load();
    return ff_real(f)->pMethods->xWrite(ff_real(f), b, n, o);
}
int ff_truncate(sqlite3_file* f, sqlite3_int64 size) {
    // Under "full" a truncation fails with SQLITE_FULL like a write. Under "io" it fails with
    // SQLITE_IOERR_TRUNCATE rather than the write code.
    if (ff_fails(f)) return g_fault_code.load() == SQLITE_FULL ? SQLITE_FULL : SQLITE_IOERR_TRUNCATE;
    return ff_real(f)->pMethods->xTruncate(ff_real(f), size);
}
// Every other method passes straight through. Reads, syncs, locks and shared memory never fail
// here.
int ff_sync(sqlite3_file* f, int flags) { return ff_real(f)->pMethods->xSync(ff_real(f), flags); }
int ff_file_size(sqlite3_file* f, sqlite3_int64* out) { return ff_real(f)->pMethods->xFileSize(ff_real(f), out); }
int ff_lock(sqlite3_file* f, int l) { return ff_real(f)->pMethods->xLock(ff_real(f), l); }
int ff_unlock(sqlite3_file* f, int l) { return ff_real(f)->pMethods->xUnlock(ff_real(f), l); }
int ff_check(sqlite3_file* f, int* out) { return ff_real(f)->pMethods->xCheckReservedLock(ff_real(f), out); }
int ff_control(sqlite3_file* f, int op, void* arg) { return ff_real(f)->pMethods->xFileControl(ff_real(f), op, arg); }
int ff_sector(sqlite3_file* f) { return ff_real(f)->pMethods->xSectorSize(ff_real(f)); }
int ff_device(sqlite3_file* f) { return ff_real(f)->pMethods->xDeviceCharacteristics(ff_real(f)); }
int ff_shm_map(sqlite3_file* f, int pg, int sz, int ext, void volatile** out) {
    return ff_real(f)->pMethods->xShmMap(ff_real(f), pg, sz, ext, out);
}
int ff_shm_lock(sqlite3_file* f, int off, int n, int flags) {
    return ff_real(f)->pMethods->xShmLock(ff_real(f), off, n, flags);
}
void ff_shm_barrier(sqlite3_file* f) { ff_real(f)->pMethods->xShmBarrier(ff_real(f)); }
int ff_shm_unmap(sqlite3_file* f, int del) { return ff_real(f)->pMethods->xShmUnmap(ff_real(f), del); }
int ff_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
    return ff_real(f)->pMethods->xFetch(ff_real(f), o, n, out);
}
int ff_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return ff_real(f)->pMethods->xUnfetch(ff_real(f), o, p); }

// Version 3 of the method table, with members in the order of sqlite3_io_methods: close, read,
// write, truncate, sync, file size, locks, file control, sector size, device characteristics,
// shared memory, and fetch/unfetch.
const sqlite3_io_methods kFaultMethods = {3,         ff_close,    ff_read,      ff_write,       ff_truncate,
                                          ff_sync,   ff_file_size, ff_lock,     ff_unlock,      ff_check,
                                          ff_control, ff_sector,  ff_device,    ff_shm_map,     ff_shm_lock,
                                          ff_shm_barrier, ff_shm_unmap, ff_fetch, ff_unfetch};

// The VFS that was the default at install time, kept in pAppData.
sqlite3_vfs* fv_base(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }
int fv_open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out) {
    auto* ff = reinterpret_cast<FaultFile*>(f);
    // SQLite allocates szOsFile bytes per file. The bytes after the FaultFile header hold the base
    // VFS's file.
    ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
    // Cleared before opening so that a base open that never sets its methods stays detectable
    // afterward.
    ff->real->pMethods = nullptr;
    ff->kind = flags & (kJournalKinds | kTemporaryKinds);
    const int rc = fv_base(v)->xOpen(fv_base(v), name, ff->real, flags, out);
    // Only a base VFS of version 3 methods is wrapped whole (the platform's is).
    ff->base.pMethods = ff->real->pMethods == nullptr ? nullptr : &kFaultMethods;
    return rc;
}
// Seconds a deletion of a write-ahead log ("-wal") waits once done: the
// moment a closing connection has deleted its log and not yet returned.
std::atomic<double> g_pause_after_log_delete{0.0};

int fv_delete(sqlite3_vfs* v, const char* n, int d) {
    // The deletion happens first and the pause follows it. Only a successful deletion of a name
    // ending in "-wal" waits: "x.db-wal" does, "x.db-journal" does not, and a null name has length
    // 0 and never does.
    const int rc = fv_base(v)->xDelete(fv_base(v), n, d);
    const double pause = g_pause_after_log_delete.load();
    const size_t len = n != nullptr ? std::strlen(n) : 0;
    if (rc == SQLITE_OK && pause > 0 && len >= 4 && std::strcmp(n + len - 4, "-wal") == 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    return rc;
}
// The remaining VFS entries forward to the base unchanged. xCurrentTimeInt64 exists because the
// base is required to be version 3.
int fv_access(sqlite3_vfs* v, const char* n, int fl, int* out) { return fv_base(v)->xAccess(fv_base(v), n, fl, out); }
int fv_full(sqlite3_vfs* v, const char* n, int sz, char* out) {
    return fv_base(v)->xFullPathname(fv_base(v), n, sz, out);
}
void* fv_dl_open(sqlite3_vfs* v, const char* n) { return fv_base(v)->xDlOpen(fv_base(v), n); }
void fv_dl_error(sqlite3_vfs* v, int n, char* out) { fv_base(v)->xDlError(fv_base(v), n, out); }
void (*fv_dl_sym(sqlite3_vfs* v, void* h, const char* s))(void) { return fv_base(v)->xDlSym(fv_base(v), h, s); }
void fv_dl_close(sqlite3_vfs* v, void* h) { fv_base(v)->xDlClose(fv_base(v), h); }
int fv_random(sqlite3_vfs* v, int n, char* out) { return fv_base(v)->xRandomness(fv_base(v), n, out); }
int fv_sleep(sqlite3_vfs* v, int us) { return fv_base(v)->xSleep(fv_base(v), us); }
int fv_time(sqlite3_vfs* v, double* out) { return fv_base(v)->xCurrentTime(fv_base(v), out); }
int fv_last_error(sqlite3_vfs* v, int n, char* out) { return fv_base(v)->xGetLastError(fv_base(v), n, out); }
int fv_time64(sqlite3_vfs* v, sqlite3_int64* out) { return fv_base(v)->xCurrentTimeInt64(fv_base(v), out); }

// Zero-initialized. A null zName marks it as not yet installed, and install_fault_vfs tests
// exactly that.
sqlite3_vfs g_fault_vfs = {};

// Declared ahead because the Python entries below call it before its definition.
bool install_fault_vfs();

PyObject* tk_sqlite_write_faults(PyObject*, PyObject* args) {
    // The default code "full" applies when only `files` is given.
    const char* files = nullptr;
    const char* code = "full";
    // "z|s" lets files be None, which gives kinds 0 and turns faults off while keeping the VFS
    // installed. The code text is still checked in that case.
    if (!PyArg_ParseTuple(args, "z|s", &files, &code)) return nullptr;
    int kinds = 0;
    if (files != nullptr) {
        const std::string f = files;
        kinds = f == "journal" ? kJournalKinds : f == "temporary" ? kTemporaryKinds : -1;
    }
    const std::string c = code;
    const int rc = c == "full" ? SQLITE_FULL : c == "io" ? SQLITE_IOERR_WRITE : -1;
    if (kinds < 0 || rc < 0) {
        PyErr_SetString(PyExc_ValueError, "files: None, 'journal' or 'temporary'; code: 'full' or 'io'");
        return nullptr;
    }
    // The VFS is installed before any fault state changes, so a failed install leaves the earlier
    // settings in place.
    if (!install_fault_vfs()) return nullptr;
    // The code is stored before the kinds. A write that sees the new kinds, through the default
    // sequentially consistent atomics, also sees the new code.
    g_fault_code.store(rc);
    g_fault_kinds.store(kinds);
    Py_RETURN_NONE;
}

PyObject* tk_sqlite_pause_after_log_delete(PyObject*, PyObject* args) {
    // Only a positive value pauses, so 0 or a negative value turns the wait off.
    double seconds = 0.0;
    if (!PyArg_ParseTuple(args, "d", &seconds)) return nullptr;
    if (!install_fault_vfs()) return nullptr;
    g_pause_after_log_delete.store(seconds);
    Py_RETURN_NONE;
}

// The fault VFS made the default one (once); false with a Python error set
// when it cannot be.
bool install_fault_vfs() {
    // The base is whatever VFS is the default at the first call. Files opened earlier stay on it,
    // and only files opened after registration pass through the wrapper.
    if (g_fault_vfs.zName == nullptr) {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        // Version 3 is required because the wrapper declares version 3 and forwards
        // xCurrentTimeInt64 and the v3 file methods to the base.
        if (base == nullptr || base->iVersion < 3) {
            PyErr_SetString(PyExc_RuntimeError, "no default SQLite VFS of version 3");
            return false;
        }
        g_fault_vfs.iVersion = 3;
        // Each file needs room for the wrapper header followed by the base's own file structure.
        g_fault_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + base->szOsFile;
        g_fault_vfs.mxPathname = base->mxPathname;
        g_fault_vfs.zName = "quorvel-testkit-faults";
        g_fault_vfs.pAppData = base;
        g_fault_vfs.xOpen = fv_open;
        g_fault_vfs.xDelete = fv_delete;
        g_fault_vfs.xAccess = fv_access;
        g_fault_vfs.xFullPathname = fv_full;
        g_fault_vfs.xDlOpen = fv_dl_open;
        g_fault_vfs.xDlError = fv_dl_error;
        g_fault_vfs.xDlSym = fv_dl_sym;
        g_fault_vfs.xDlClose = fv_dl_close;
        g_fault_vfs.xRandomness = fv_random;
        g_fault_vfs.xSleep = fv_sleep;
        g_fault_vfs.xCurrentTime = fv_time;
        g_fault_vfs.xGetLastError = fv_last_error;
        g_fault_vfs.xCurrentTimeInt64 = fv_time64;
        // The second argument makes this VFS the default, so connections that name no VFS use it.
        // On failure zName is cleared so that a later call retries.
        if (sqlite3_vfs_register(&g_fault_vfs, 1) != SQLITE_OK) {
            g_fault_vfs.zName = nullptr;
            PyErr_SetString(PyExc_RuntimeError, "the fault VFS could not be registered");
            return false;
        }
    }
    return true;
}

// Faults the sanitizer pass must report, made only when called: the pass's
// own check that a report of a test's child process reaches its reports
// folder (tests/python/test_sanitizer_reports.py, run only there).
PyObject* tk_sanitizer_fault(PyObject*, PyObject* args) {
    const char* kind = nullptr;
    int value = 0;
    // "si" reads the kind and an int. Any kind other than the two exact strings raises ValueError.
    if (!PyArg_ParseTuple(args, "si", &kind, &value)) return nullptr;
    if (std::strcmp(kind, "overflow") == 0) return PyLong_FromLong(value + INT_MAX);  // signed overflow for value > 0
    if (std::strcmp(kind, "heap") == 0) {
        // make_unique value-initializes the array, so values 0 to 3 read a zero byte and cause no
        // fault. The volatile pointer keeps the read from being optimized away.
        auto block = std::make_unique<char[]>(4);
        const volatile char* p = block.get();
        return PyLong_FromLong(p[value]);  // past the block for value >= 4
    }
    PyErr_SetString(PyExc_ValueError, "kind: 'overflow' or 'heap'");
    return nullptr;
}

// Entries taking keywords have a three-argument signature. They are cast through a plain function
// pointer to PyCFunction, and METH_KEYWORDS tells Python to call them with the keyword dict. The
// all-null entry ends the table.
PyMethodDef methods[] = {
    {"libm_logs", tk_libm_each<libm_log>, METH_VARARGS, "libm_logs(x): the sum of a scalar libm log per item."},
    {"libm_exps", tk_libm_each<libm_exp>, METH_VARARGS, "libm_exps(x): the sum of a scalar libm exp per item."},
    {"libm_sinhs", tk_libm_each<libm_sinh>, METH_VARARGS, "libm_sinhs(x): the sum of a scalar libm sinh per item."},
    {"unfused_product", tk_unfused_product, METH_VARARGS,
     "unfused_product(a, b, r, k, c): the sum of the entries of the module's product A (r x k) B (k x c)."},
    {"sort_items", tk_sort_items, METH_VARARGS,
     "sort_items(n, distinct, polled, stable): sort a copy of n drawn items; a hash of the order."},
    {"hyperliquid_msgpack", tk_hyperliquid_msgpack, METH_VARARGS, "MessagePack of a JSON text, members in order."},
    {"stream_parse_store", tk_stream_parse_store, METH_VARARGS,
     "Time a streaming kind's reading and storing of text messages."},
    {"time_scale", tk_time_scale, METH_VARARGS,
     "time_scale(x): multiply the streaming feeds' fixed waits and the venues' retry waits by x (1.0 restores them)."},
    {"setup_time_scale", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tk_setup_time_scale)),
     METH_VARARGS | METH_KEYWORDS,
     "setup_time_scale(connect=1.0, answer=1.0): multiply the streaming feeds' connect time-out and their wait\n"
     "for the first answer (authentication, subscription reply) by these (1.0 restores them); time_scale leaves\n"
     "them alone."},
    {"release_wait", tk_release_wait, METH_VARARGS,
     "release_wait(seconds): an opening engine waits this long at most for another engine being released to\n"
     "let its locks go (10 s until set; reset() restores it)."},
    {"clock_shift", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tk_clock_shift)),
     METH_VARARGS | METH_KEYWORDS,
     "clock_shift(wall=0.0, mono=0.0): add these seconds to the product's wall clock (a step of the machine's\n"
     "clock) and to the monotonic clock of its venues' placement bounds (both: a pause of the process)."},
    {"parse_store", tk_parse_store, METH_VARARGS, "Time parsing and storing feed messages."},
    {"route", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tk_route)), METH_VARARGS | METH_KEYWORDS,
     "route(host, port, address='127.0.0.1', vetted=True): send connections for host there; an unvetted\n"
     "route is an ordinary name-server answer that the address guard judges."},
    {"route_next", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tk_route_next)),
     METH_VARARGS | METH_KEYWORDS,
     "route_next(host, port, address='127.0.0.1', vetted=True): a further address of a routed host, tried\n"
     "when the ones before it do not answer."},
    {"trust", tk_trust, METH_VARARGS, "trust(pem): trust these certificate authorities."},
    {"reset", tk_reset, METH_NOARGS, "reset(): forget every route and authority."},
    {"tls_contexts_built", tk_tls_contexts_built, METH_NOARGS,
     "tls_contexts_built(): client TLS contexts the product module has built."},
    {"live_tasks", tk_live_tasks, METH_NOARGS,
     "live_tasks(): tasks spawned on the product module's runtimes that have not ended."},
    {"scripted_feeds", tk_scripted, METH_VARARGS,
     "scripted_feeds(on): feeds started from now on run the scripted test body."},
    {"evm_sign_digests", tk_evm_sign_digests, METH_VARARGS, "Recoverable signatures of 32-byte digests."},
    {"sign_ctf_orders", tk_sign_ctf_orders, METH_VARARGS, "Digests and signatures of n exchange orders."},
    {"http", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tk_http)), METH_VARARGS | METH_KEYWORDS,
     "Run requests through one HTTP client."},
    {"ws", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tk_ws)), METH_VARARGS | METH_KEYWORDS,
     "Run one WebSocket session."},
    {"validate", tk_validate, METH_VARARGS, "The feed URL guard's verdict."},
    {"parse", tk_parse, METH_VARARGS, "The URL as the parser writes it back."},
    {"sanitizer_fault", tk_sanitizer_fault, METH_VARARGS,
     "sanitizer_fault(kind, value): 'overflow' adds value to INT_MAX in a signed int, 'heap' reads byte `value`\n"
     "of a 4-byte heap block; a fault the sanitizer pass must report for value > 0 and value >= 4."},
    {"sqlite_write_faults", tk_sqlite_write_faults, METH_VARARGS,
     "sqlite_write_faults(files, code='full'): SQLite files opened from now on pass through a VFS under which,\n"
     "while `files` is 'journal' (a database's own files) or 'temporary' (a connection's temporary files),\n"
     "writes of those fail as on a full disk ('full') or a failing one ('io'); None lets them through."},
    {"sqlite_pause_after_log_delete", tk_sqlite_pause_after_log_delete, METH_VARARGS,
     "sqlite_pause_after_log_delete(seconds): SQLite files opened from now on pass through the VFS of\n"
     "sqlite_write_faults, under which a deletion of a write-ahead log (a closing connection's) waits\n"
     "`seconds` once done before it returns; 0 waits no more."},
    {nullptr, nullptr, 0, nullptr}};

// An m_size of 0 gives the module no per-module state. Everything it keeps lives in this file's
// statics and globals.
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_quorvel_testkit", "Test-only hooks into _quorvel's network layer.",
                      0, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Python finds this entry by the module name `_quorvel_testkit`, which must match the name in the
// module definition.
PyMODINIT_FUNC PyInit__quorvel_testkit() { return PyModule_Create(&module); }
