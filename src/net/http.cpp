// The HTTP(S) client on Beast. A request runs as one Asio coroutine on a
// strand; its connection is taken out of the client's idle slot for the
// request and put back only after a clean keep-alive reply with nothing
// read past it, so an aborted request never leaves a half-read connection
// behind and no request reads an answer that belongs to another. A pooled
// connection is looked at before it is written to: one the peer closed, or
// wrote to unasked, while it sat idle is closed and the request goes on a
// fresh connection, so a request that could not be sent fails as never
// sent.
#include "net/http.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <optional>

#include "net/connect_glue.hpp"

namespace quorvel::net {

namespace http = beast::http;

namespace {
// The bound on a reply's header block, and on a chunk's size line and the
// trailer section of a chunked body.
constexpr size_t kHeaderLimit = 8192;

// A status code as the status line wrote it: three digits, leading zeros kept.
std::string three_digits(unsigned code) {
    std::string s = std::to_string(code % 1000);
    return std::string(3 - s.size(), '0') + s;
}
}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (beast::iequals(k, name)) return v;
    return std::nullopt;
}

bool header_value_ok(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

std::optional<std::string> header_refusal(const Headers& headers, const Headers& sources) {
    for (const auto& [name, value] : headers) {
        if (header_value_ok(value) && header_value_ok(name)) continue;
        std::string what = "header " + name;
        for (const auto& [header, source] : sources)
            if (beast::iequals(header, name)) what = source;
        if (!header_value_ok(name)) what = "a header name";
        return what + " holds characters not allowed in a header";
    }
    return std::nullopt;
}

// The codes with a registered reason phrase (Beast also knows some
// unregistered ones, such as 599, which get no phrase here).
static bool registered_status(unsigned c) {
    return (c >= 100 && c <= 103) || (c >= 200 && c <= 208) || c == 226 || (c >= 300 && c <= 305) || c == 307 ||
           c == 308 || (c >= 400 && c <= 418) || (c >= 421 && c <= 426) || c == 428 || c == 429 || c == 431 ||
           c == 451 || (c >= 500 && c <= 508) || c == 510 || c == 511;
}

std::string status_text(unsigned status) {
    const auto s = http::int_to_status(status);
    const std::string code = std::to_string(status);
    if (s == http::status::unknown || !registered_status(status)) return code + " <unknown status code>";
    return code + " " + std::string(http::obsolete_reason(s));
}

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

struct Conn {
    std::string key;  // scheme://host:port
    Strand strand;
    std::shared_ptr<ssl::context> tls_ctx;  // outlives the TLS stream
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;

    explicit Conn(Strand s) : strand(std::move(s)) {}
    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
    void close() {
        boost::system::error_code ec;
        lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        lowest().close();
    }
    // Whether an idle connection can carry the next request. Nothing may
    // arrive between requests: anything to read (bytes past the last answer,
    // TLS records such as the peer's close alert, the end of the stream, an
    // error) means the peer closed the connection or sent what no request
    // asked for. Looks without reading or waiting.
    bool reusable() {
        if (buffer.size() != 0) return false;
        if (tls) {
            SSL* s = tls->native_handle();
            if (SSL_has_pending(s) == 1) return false;
            if (BIO* in = SSL_get_rbio(s); in != nullptr && BIO_ctrl_pending(in) != 0) return false;
        }
        auto& sock = lowest().socket();
        if (!sock.is_open()) return false;
        boost::system::error_code ec, ignored;
        sock.non_blocking(true, ec);
        if (ec) return false;
        char byte = 0;
        const size_t n = sock.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
        sock.non_blocking(false, ignored);
        return n == 0 && ec == asio::error::would_block;
    }
};

std::string conn_key(const Url& u) { return u.scheme + "://" + u.host + ":" + std::to_string(u.port_or_default()); }

}  // namespace

struct HttpClient::Impl {
    HttpSettings settings;
    std::mutex m;
    std::unique_ptr<Conn> idle;
};

namespace {

class HttpOpImpl final : public HttpOp, public std::enable_shared_from_this<HttpOpImpl> {
public:
    HttpOpImpl(std::shared_ptr<HttpClient::Impl> c, HttpRequest r) : client_(std::move(c)), req_(std::move(r)) {}

    void start(std::function<void()> done) override {
        auto self = shared_from_this();
        auto parsed = parse_url(req_.url);
        // A header value that would write lines of its own stops the request
        // before anything is sent.
        const auto refused = header_refusal(req_.headers, req_.header_sources);
        std::unique_lock<std::mutex> g(m_);
        if (cancel_requested_ || !parsed || refused) {
            result_ = cancel_requested_ ? std::string("request cancelled")
                      : refused         ? *refused
                                        : "invalid URL: " + parsed.error();
            g.unlock();
            asio::post(*current_io(), std::move(done));
            return;
        }
        url_ = std::move(parsed).value();
        {
            std::lock_guard<std::mutex> c(client_->m);
            if (client_->idle && client_->idle->key == conn_key(url_)) conn_ = std::move(client_->idle);
            client_->idle.reset();
        }
        strand_.emplace(conn_ ? conn_->strand : make_strand());
        started_ = true;
        g.unlock();
        asio::co_spawn(*strand_, run(), [self, done = std::move(done)](std::exception_ptr e) {
            if (e) self->result_ = std::string("request failed: internal error");
            done();
        });
    }

    void cancel() override {
        std::lock_guard<std::mutex> g(m_);
        cancel_requested_ = true;
        if (!started_) return;
        asio::post(*strand_, [self = shared_from_this()] {
            if (self->conn_) self->conn_->close();
        });
    }

    Result<HttpResponse, std::string> take() override { return std::move(result_); }
    HttpFailure failure() const override {
        if (result_.ok()) return HttpFailure::None;
        if (body_limit_) return HttpFailure::BodyLimit;
        return written_ ? HttpFailure::AfterSend : HttpFailure::BeforeSend;
    }

private:
    bool cancelled() {
        std::lock_guard<std::mutex> g(m_);
        return cancel_requested_;
    }

    // How reading an answer ended: an error of the stream or the parser, or
    // a part of the answer over the header limit (the text that says which).
    struct ReadEnd {
        boost::system::error_code error;
        const char* over_header_limit = nullptr;
    };

    // Reads one answer into `p`, as http::async_read does, with every part
    // of it bounded: the header block by the parser's header limit, the body
    // by its body limit, and, which the parser leaves unbounded, a chunk's
    // size line and the trailer section after the last chunk by the header
    // limit too (after the header block, the parser keeps nothing but those
    // unconsumed in the buffer). The buffer never holds more than the larger
    // of the two limits. `read` counts the bytes read.
    template <class Stream>
    asio::awaitable<ReadEnd> read_answer(Stream& s, http::response_parser<http::string_body>& p, size_t& read) {
        beast::flat_buffer& b = conn_->buffer;
        b.max_size(std::max(kHeaderLimit, client_->settings.body_limit));
        p.eager(true);
        for (;;) {
            boost::system::error_code ec;
            if (b.size() > 0) {
                const size_t used = p.put(b.data(), ec);
                b.consume(used);
                if (ec && ec != http::error::need_more) co_return ReadEnd{ec};
                if (p.is_done()) co_return ReadEnd{};
                // A step of the parser that took bytes and wants no more
                // (the header block ended): the rest is parsed before more is read.
                if (!ec && used > 0 && b.size() > 0) continue;
            }
            if (p.is_header_done() && b.size() > kHeaderLimit)
                co_return ReadEnd{{}, "response failed: chunk size line or trailer section exceeds 8192 bytes"};
            const size_t room = b.max_size() - b.size();
            if (room == 0) co_return ReadEnd{{}, "response failed: header limit exceeded"};
            const size_t n = co_await s.async_read_some(b.prepare(std::min<size_t>(room, 65536)),
                                                        asio::redirect_error(asio::use_awaitable, ec));
            b.commit(n);
            read += n;
            if (ec == asio::error::eof) {
                if (!p.got_some()) co_return ReadEnd{http::error::end_of_stream};
                // The end of the stream ends a body read to the close, or
                // cuts the answer short.
                ec = {};
                p.put_eof(ec);
                co_return ReadEnd{ec};
            }
            if (ec) co_return ReadEnd{ec};
        }
    }

    template <class Stream>
    asio::awaitable<std::string> exchange(Stream& s, http::request<http::string_body>& r, TimePoint deadline,
                                          bool& got_bytes) {
        conn_->lowest().expires_at(deadline);
        boost::system::error_code wec;
        written_ = true;
        co_await http::async_write(s, r, asio::redirect_error(asio::use_awaitable, wec));
        if (wec) co_return fail_text(wec, "request failed: ");
        // Interim answers (1xx) may come before the final one, asked for or
        // not: each is read whole and passed over. A 101 switches protocols,
        // which no request here asks for: the request fails (the peer may
        // have acted on it) and its connection goes with it.
        std::optional<http::response_parser<http::string_body>> p;
        for (;;) {
            p.emplace();
            p->header_limit(kHeaderLimit);
            p->body_limit(client_->settings.body_limit);
            size_t rn = 0;
            const ReadEnd end = co_await read_answer(s, *p, rn);
            got_bytes = got_bytes || rn > 0 || p->got_some();
            if (end.error == http::error::body_limit) {
                body_limit_ = true;
                co_return "response body exceeds " + std::to_string(client_->settings.body_limit) + " bytes";
            }
            if (end.over_header_limit) co_return std::string(end.over_header_limit);
            if (end.error) co_return fail_text(end.error, "response failed: ");
            const unsigned status = p->get().result_int();
            // The parser takes any three digits as a status; a code outside
            // 100 to 599 is no HTTP status, so the reply is as broken as one
            // cut short (the peer may still have acted on the request).
            if (status < 100 || status > 599) co_return "response failed: bad status code " + three_digits(status);
            if (status == 101) co_return "response failed: unexpected " + status_text(status);
            if (status < 100 || status >= 200) break;
            if (cancelled()) co_return "request cancelled";
        }
        auto& msg = p->get();
        HttpResponse out;
        out.status = msg.result_int();
        for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        out.body = std::move(msg.body());
        // Bytes already read past the answer belong to no request: the
        // connection is not kept.
        keep_alive_ = p->keep_alive() && conn_->buffer.size() == 0;
        result_ = std::move(out);
        co_return std::string();
    }

    std::string fail_text(const boost::system::error_code& ec, const char* what) {
        if (cancelled()) return "request cancelled";
        if (ec == beast::error::timeout) return "request timed out";
        return what + error_text(ec);
    }

    asio::awaitable<void> run() {
        const auto& st = client_->settings;
        const TimePoint deadline = Clock::now() + st.total_timeout;
        http::request<http::string_body> r;
        auto verb = http::string_to_verb(req_.method);
        if (verb == http::verb::unknown) r.method_string(req_.method); else r.method(verb);
        std::string target = url_.target();
        if (!req_.query.empty()) {
            std::string q;
            for (const auto& [k, v] : req_.query) q += (q.empty() ? "" : "&") + form_urlencode(k) + "=" + form_urlencode(v);
            target += (url_.query ? (url_.query->empty() ? "" : "&") : "?") + q;
        }
        r.target(target);
        r.version(11);
        r.set(http::field::host, url_.port ? url_.host + ":" + std::to_string(*url_.port) : url_.host);
        for (const auto& [k, v] : req_.headers) r.set(k, v);
        if (!req_.body.empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch) {
            r.body() = req_.body;
            r.prepare_payload();
        }
        // A pooled connection the peer closed (or wrote to unasked) while it
        // was idle is found here, before any byte of the request is written:
        // the request goes on a fresh connection instead.
        if (conn_ && !conn_->reusable()) conn_.reset();
        bool reused = conn_ != nullptr;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (cancelled()) {
                result_ = std::string("request cancelled");
                co_return;
            }
            if (!conn_) {
                conn_ = std::make_unique<Conn>(*strand_);
                conn_->key = conn_key(url_);
                const TimePoint cd = std::min(deadline, Clock::now() + st.connect_timeout);
                if (url_.tls()) {
                    std::string error;
                    conn_->tls_ctx = client_tls_context(error);
                    if (!conn_->tls_ctx) {
                        result_ = "TLS unavailable: " + error;
                        co_return;
                    }
                    conn_->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(*strand_, *conn_->tls_ctx);
                } else {
                    conn_->plain = std::make_unique<beast::tcp_stream>(*strand_);
                }
                std::string e = co_await open_tcp(conn_->lowest(), url_, st.guard_addresses, cd, st.allow_loopback);
                if (e.empty() && conn_->tls) e = co_await tls_handshake(*conn_->tls, url_, deadline);
                if (!e.empty()) {
                    result_ = cancelled() ? std::string("request cancelled") : e;
                    conn_.reset();
                    co_return;
                }
            }
            bool got_bytes = false;
            std::string e;
            if (conn_->tls)
                e = co_await exchange(*conn_->tls, r, deadline, got_bytes);
            else
                e = co_await exchange(*conn_->plain, r, deadline, got_bytes);
            if (e.empty()) break;
            conn_.reset();
            // A kept-alive connection the server had already closed: one
            // fresh attempt, as long as nothing of a reply arrived and the
            // request is safe to repeat (never an order-placing POST).
            const bool safe = verb == http::verb::get || verb == http::verb::head;
            if (safe && reused && attempt == 0 && !got_bytes && !cancelled() && Clock::now() < deadline) {
                reused = false;
                continue;
            }
            result_ = std::move(e);
            co_return;
        }
        if (keep_alive_ && !cancelled()) {
            conn_->lowest().expires_never();
            std::lock_guard<std::mutex> g(client_->m);
            client_->idle = std::move(conn_);
        }
        co_return;
    }

    std::shared_ptr<HttpClient::Impl> client_;
    HttpRequest req_;
    Url url_;
    std::mutex m_;
    bool cancel_requested_ = false;
    bool started_ = false;
    std::optional<Strand> strand_;
    std::unique_ptr<Conn> conn_;
    bool keep_alive_ = false;
    // Set on the op's strand before its completion is signalled; read after.
    bool written_ = false;
    bool body_limit_ = false;
    Result<HttpResponse, std::string> result_{std::string("request not finished")};
};

}  // namespace

HttpClient::HttpClient(HttpSettings settings) : impl_(std::make_shared<Impl>()) {
    impl_->settings = settings;
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

std::shared_ptr<HttpOp> HttpClient::request(HttpRequest req) {
    return std::make_shared<HttpOpImpl>(impl_, std::move(req));
}
const HttpSettings& HttpClient::settings() const { return impl_->settings; }

}  // namespace quorvel::net
