// The WebSocket client on Beast. Everything a connection does runs on its
// strand: one Beast read stays pending underneath, and its messages and the
// control frames seen during it are queued as events; a read operation
// takes the next event or waits for one. Cancelling a read only withdraws
// the waiter (the connection stays usable); cancelling a connect or a send
// closes the socket.
//
// Ownership: a read operation owns its connection; the connection knows its
// waiting read only weakly, so a read that is finished, cancelled or simply
// dropped never keeps the connection (or its socket) alive. Closing a
// healthy connection sends the closing handshake, bounded by
// `kWsCloseTimeout`, after which the socket is closed whatever the peer did.
#include "net/ws.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <deque>
#include <optional>
#include <variant>

#include "net/connect_glue.hpp"

// The closing of a TLS connection by the WebSocket layer. When Beast fails
// a connection (a message over the size limit, a text message that is not
// UTF-8) or answers the peer's close frame, it sends its close frame and
// then tears the connection down; its own TLS teardown reports a failed TLS
// shutdown (typically "application data after close notify", as the peer
// was still sending) in place of the reason the connection ended. This
// overload, more specialised than Beast's and found by the same lookup,
// sends the TLS close notification, takes whatever the shutdown gives as
// the end of the connection, and closes the socket, so the read completes
// with the first cause. Only this file instantiates the WebSocket stream.
namespace quorvel::net {
namespace {
struct TlsTeardownOp {
    boost::beast::ssl_stream<boost::beast::tcp_stream>& s;
    bool sent = false;
    template <class Self>
    void operator()(Self& self, boost::system::error_code = {}) {
        if (!sent) {
            sent = true;
            s.async_shutdown(std::move(self));
            return;
        }
        boost::system::error_code ignored;
        auto& sock = boost::beast::get_lowest_layer(s).socket();
        sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
        self.complete(boost::system::error_code{});
    }
};
}  // namespace
}  // namespace quorvel::net

namespace boost::beast {
template <class TeardownHandler>
void async_teardown(role_type, ssl_stream<tcp_stream>& stream, TeardownHandler&& handler) {
    boost::asio::async_compose<TeardownHandler, void(error_code)>(quorvel::net::TlsTeardownOp{stream}, handler, stream);
}
}  // namespace boost::beast

namespace quorvel::net {

namespace websocket = beast::websocket;
namespace http = beast::http;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// The most the upgrade may read. Beast reads the server's answer itself,
// and the whole of it, whatever its status: its parser bounds the header
// block (8 KB) and the body (8 MiB), but not a chunk's size line or the
// trailer section after the last chunk, which it keeps in a buffer that
// grows without end. A 101 answer is a header block alone; anything longer
// is a refusal whose body nobody reads, so the upgrade reads this much at
// most and fails past it.
constexpr size_t kUpgradeReadLimit = 1u << 20;

// The layer under the WebSocket stream that bounds what reads take while
// `budget` is set (the upgrade): a read past it fails, and `exhausted`
// says so. Writes, and reads without a budget, go straight through.
template <class Next>
class Bounded {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit Bounded(Args&&... args) : next_(std::forward<Args>(args)...) {}
    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    std::optional<size_t> budget;
    bool exhausted = false;

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this](auto handler, const Buffers& b) {
                if (!budget) {
                    next_.async_read_some(b, std::move(handler));
                    return;
                }
                auto ex = asio::get_associated_executor(handler, get_executor());
                if (*budget == 0) {
                    exhausted = true;
                    asio::post(ex, [h = std::move(handler)]() mutable {
                        std::move(h)(boost::system::error_code(asio::error::message_size), 0);
                    });
                    return;
                }
                // The first buffer that has room, cut to the budget (a read
                // may fill less than it is given).
                asio::mutable_buffer into;
                for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it)
                    if (asio::mutable_buffer m(*it); m.size() > 0) {
                        into = asio::buffer(m, *budget);
                        break;
                    }
                next_.async_read_some(into,
                                      asio::bind_executor(ex, [this, h = std::move(handler)](
                                                                  boost::system::error_code ec, size_t n) mutable {
                                          if (budget) *budget -= std::min(*budget, n);
                                          std::move(h)(ec, n);
                                      }));
            },
            token, buffers);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    Next next_;
};

// Closing the connection is the layer's underneath, bounded in time. Beast
// tears the connection down after the closing handshake, and also after it
// failed the connection (a frame the protocol forbids, a message over the
// size limit: it sends its close frame, then tears down), and its teardown
// waits for the peer's end of the stream (or, over TLS, its close
// notification) without limit: a peer that never answers would hold the
// read that reports why the connection ended. The teardown gets
// kWsCloseTimeout, then the socket is closed whatever the peer did. It ends
// without an error either way, so that the read completes with the cause
// the connection ended for (a teardown's own error would replace it), not
// with how the peer took the closing.
template <class Next>
void teardown(beast::role_type role, Bounded<Next>& s, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next>
struct BoundedTeardownOp {
    beast::role_type role;
    Bounded<Next>& s;
    std::shared_ptr<asio::steady_timer> timer;
    // Set once the teardown ended: the timer then leaves the socket alone
    // (its owner may have let it go by then).
    std::shared_ptr<bool> ended;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(s.next_layer()); }
    template <class Self>
    void operator()(Self& self, boost::system::error_code = {}) {
        if (!timer) {
            timer = std::make_shared<asio::steady_timer>(s.get_executor(), kWsCloseTimeout);
            ended = std::make_shared<bool>(false);
            timer->async_wait([&stream = lowest(), ended = ended](const boost::system::error_code& ec) {
                if (ec || *ended) return;
                boost::system::error_code ignored;
                stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                stream.socket().close(ignored);
            });
            using beast::websocket::async_teardown;
            async_teardown(role, s.next_layer(), std::move(self));
            return;
        }
        *ended = true;
        timer->cancel();
        boost::system::error_code ignored;
        lowest().socket().close(ignored);
        self.complete(boost::system::error_code{});
    }
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, Bounded<Next>& s, Handler&& handler) {
    asio::async_compose<Handler, void(boost::system::error_code)>(BoundedTeardownOp<Next>{role, s, {}, {}},
                                                                  handler, s);
}

}  // namespace

namespace {
class ReadOpImpl;
}

struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
    using Plain = websocket::stream<Bounded<beast::tcp_stream>>;
    using Tls = websocket::stream<Bounded<beast::ssl_stream<beast::tcp_stream>>>;
    explicit Impl(Strand s) : strand(std::move(s)) {}

    Strand strand;
    std::shared_ptr<ssl::context> tls_ctx;  // outlives the TLS stream
    std::unique_ptr<Plain> plain;
    std::unique_ptr<Tls> tls;
    beast::flat_buffer buffer;
    std::deque<WsEvent> events;
    bool reading = false, dead = false, closing = false;
    std::weak_ptr<ReadOpImpl> waiter;
    std::unique_ptr<asio::steady_timer> close_timer;

    template <class F>
    decltype(auto) with_stream(F&& f) {
        return tls ? f(*tls) : f(*plain);
    }
    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }
    void close_socket() {
        boost::system::error_code ec;
        lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        lowest().close();
    }
    void install_control_callback() {
        std::weak_ptr<Impl> weak = weak_from_this();
        with_stream([&](auto& ws) {
            ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
                auto self = weak.lock();
                if (!self || kind == websocket::frame_type::close) return;
                self->events.push_back({kind == websocket::frame_type::ping ? WsEvent::Kind::Ping : WsEvent::Kind::Pong,
                                        std::string(payload)});
                self->deliver();
            });
        });
    }
    void start_read();  // on the strand
    void deliver();     // on the strand
    void shut();        // on the strand: the closing handshake, or the socket closed
    bool waiting(const ReadOpImpl* op) const { return waiter.lock().get() == op; }
};

namespace {

class ReadOpImpl final : public WsReadOp, public std::enable_shared_from_this<ReadOpImpl> {
public:
    explicit ReadOpImpl(std::shared_ptr<WsConnection::Impl> c) : conn_(std::move(c)) {}
    void start(std::function<void()> done) override {
        done_ = std::move(done);
        asio::post(conn_->strand, [self = shared_from_this()] {
            auto& c = *self->conn_;
            if (self->cancelled_.load()) {  // cancelled before it started
                self->finish({WsEvent::Kind::Error, "read cancelled"});
                return;
            }
            if (!c.waiter.expired()) {  // never two reads at once
                self->finish({WsEvent::Kind::Error, "a read is already waiting"});
                return;
            }
            c.waiter = self;
            c.deliver();
            if (c.waiting(self.get()) && !c.reading && !c.dead) c.start_read();
            if (c.waiting(self.get()) && c.dead && c.events.empty()) {
                c.waiter.reset();
                self->finish({WsEvent::Kind::Error, "connection closed"});
            }
        });
    }
    void cancel() override {
        cancelled_ = true;
        asio::post(conn_->strand, [self = shared_from_this()] {
            if (self->conn_->waiting(self.get())) {
                self->conn_->waiter.reset();
                self->finish({WsEvent::Kind::Error, "read cancelled"});
            }
        });
    }
    WsEvent take() override { return std::move(event_); }
    void finish(WsEvent e) {
        event_ = std::move(e);
        if (auto d = std::exchange(done_, nullptr)) d();
    }

private:
    std::shared_ptr<WsConnection::Impl> conn_;
    std::function<void()> done_;
    WsEvent event_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

void WsConnection::Impl::deliver() {
    if (events.empty()) return;
    auto w = waiter.lock();
    waiter.reset();
    if (!w) return;  // nobody waits (a dropped read): the event stays queued
    WsEvent e = std::move(events.front());
    events.pop_front();
    w->finish(std::move(e));
}

void WsConnection::Impl::shut() {
    if (closing) return;
    closing = true;
    const bool healthy = !dead && lowest().socket().is_open();
    dead = true;
    if (!healthy) {
        close_socket();
        return;
    }
    auto self = shared_from_this();
    close_timer = std::make_unique<asio::steady_timer>(strand);
    close_timer->expires_after(kWsCloseTimeout);
    close_timer->async_wait([self](const boost::system::error_code& ec) {
        if (!ec) self->close_socket();  // the peer did not finish the handshake in time
    });
    with_stream([&](auto& ws) {
        ws.async_close(websocket::close_code::normal, asio::bind_executor(strand, [self](boost::system::error_code) {
                           self->close_timer->cancel();
                           self->close_socket();
                       }));
    });
}

void WsConnection::Impl::start_read() {
    reading = true;
    auto self = shared_from_this();
    with_stream([&](auto& ws) {
        ws.async_read(buffer, asio::bind_executor(strand, [self](boost::system::error_code ec, size_t) {
            self->reading = false;
            if (ec) {
                self->dead = true;
                if (ec == websocket::error::closed) {
                    std::string reason = self->with_stream([](auto& ws) { return std::string(ws.reason().reason.c_str()); });
                    self->events.push_back({WsEvent::Kind::Close, reason});
                } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                    self->events.push_back({WsEvent::Kind::End, {}});
                } else if (ec == websocket::error::message_too_big) {
                    self->events.push_back({WsEvent::Kind::Error, "message exceeds the size limit"});
                } else {
                    self->events.push_back({WsEvent::Kind::Error, error_text(ec)});
                }
            } else {
                const bool text = self->with_stream([](auto& ws) { return ws.got_text(); });
                self->events.push_back({text ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                                        beast::buffers_to_string(self->buffer.data())});
                self->buffer.consume(self->buffer.size());
            }
            self->deliver();
        }));
    });
}

namespace {

class SendOpImpl final : public WsSendOp, public std::enable_shared_from_this<SendOpImpl> {
public:
    SendOpImpl(std::shared_ptr<WsConnection::Impl> c, std::string text) : conn_(std::move(c)), text_(std::move(text)) {}
    void start(std::function<void()> done) override {
        asio::post(conn_->strand, [self = shared_from_this(), done = std::move(done)]() mutable {
            auto& c = *self->conn_;
            if (c.dead) {
                self->error_ = "connection closed";
                done();
                return;
            }
            c.with_stream([&](auto& ws) {
                ws.text(true);
                ws.async_write(asio::buffer(self->text_),
                               asio::bind_executor(c.strand, [self, done = std::move(done)](boost::system::error_code ec, size_t) {
                                   if (ec) self->error_ = "send failed: " + error_text(ec);
                                   done();
                               }));
            });
        });
    }
    void cancel() override {
        asio::post(conn_->strand, [c = conn_] { c->close_socket(); });
    }
    std::string take() override { return std::move(error_); }

private:
    std::shared_ptr<WsConnection::Impl> conn_;
    std::string text_;
    std::string error_;
};

class ConnectOpImpl final : public WsConnectOp, public std::enable_shared_from_this<ConnectOpImpl> {
public:
    ConnectOpImpl(std::string url, WsSettings s) : url_(std::move(url)), settings_(std::move(s)) {}

    void start(std::function<void()> done) override {
        auto parsed = parse_url(url_);
        std::unique_lock<std::mutex> g(m_);
        if (!parsed || cancelled_) {
            result_ = !parsed ? "invalid URL: " + parsed.error() : std::string("connect cancelled");
            g.unlock();
            asio::post(*current_io(), std::move(done));
            return;
        }
        u_ = std::move(parsed).value();
        conn_ = std::make_shared<WsConnection::Impl>(make_strand());
        g.unlock();
        auto self = shared_from_this();
        asio::co_spawn(conn_->strand, run(), [self, done = std::move(done)](std::exception_ptr e) {
            if (e) self->result_ = std::string("connect failed: internal error");
            done();
        });
    }
    void cancel() override {
        std::lock_guard<std::mutex> g(m_);
        cancelled_ = true;
        if (conn_) asio::post(conn_->strand, [c = conn_] {
            if (c->plain || c->tls) c->close_socket();
        });
    }
    Result<WsConnection, std::string> take() override { return std::move(result_); }

private:
    bool cancelled() {
        std::lock_guard<std::mutex> g(m_);
        return cancelled_;
    }
    // What a failed upgrade met. The response holds what the server sent
    // only when its answer was read whole (the checks of the answer fail
    // with the WebSocket errors); a read that failed leaves a placeholder
    // status in it, which no text may report.
    static std::string upgrade_failure(const boost::system::error_code& ec, const http::response<http::string_body>& res) {
        const bool answered = ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
        if (answered && res.result_int() != 101) return "WebSocket upgrade refused: HTTP " + status_text(res.result_int());
        if (answered) return "WebSocket handshake failed: " + error_text(ec);
        if (ec == beast::error::timeout) return "connect timed out";
        if (ec == http::error::end_of_stream || ec == asio::error::eof)
            return "WebSocket upgrade failed: the server closed the connection without answering";
        if (ec == http::error::partial_message)
            return "WebSocket upgrade failed: the server closed the connection in the middle of its answer";
        if (ec == http::error::header_limit)
            return "WebSocket upgrade failed: the answer's header block exceeds 8192 bytes";
        return "WebSocket handshake failed: " + error_text(ec);
    }

    asio::awaitable<void> run() {
        if (u_.scheme != "ws" && u_.scheme != "wss") {
            result_ = "unsupported WebSocket scheme: " + u_.scheme;
            co_return;
        }
        // A connect cancelled before it began opens nothing.
        if (cancelled()) {
            result_ = std::string("connect cancelled");
            co_return;
        }
        if (auto refused = header_refusal(settings_.headers, settings_.header_sources)) {
            result_ = std::move(*refused);
            co_return;
        }
        const TimePoint deadline = Clock::now() + settings_.connect_timeout;
        auto& c = *conn_;
        if (u_.tls()) {
            std::string err;
            c.tls_ctx = client_tls_context(err);
            if (!c.tls_ctx) {
                result_ = "TLS unavailable: " + err;
                co_return;
            }
            c.tls = std::make_unique<WsConnection::Impl::Tls>(c.strand, *c.tls_ctx);
        } else {
            c.plain = std::make_unique<WsConnection::Impl::Plain>(c.strand);
        }
        std::string e = co_await open_tcp(c.lowest(), u_, settings_.guard_addresses, deadline);
        if (e.empty() && c.tls) e = co_await tls_handshake(c.tls->next_layer().next_layer(), u_, deadline);
        if (!e.empty()) {
            result_ = cancelled() ? std::string("connect cancelled") : e;
            co_return;
        }
        const std::string host = u_.port ? u_.host + ":" + std::to_string(*u_.port) : u_.host;
        http::response<http::string_body> res;
        boost::system::error_code ec;
        c.lowest().expires_at(deadline);
        c.with_stream([&](auto& ws) {
            ws.next_layer().budget = kUpgradeReadLimit;
            ws.read_message_max(settings_.max_message);
            ws.set_option(websocket::stream_base::decorator([h = settings_.headers](websocket::request_type& req) {
                req.erase(http::field::user_agent);
                for (const auto& [k, v] : h) req.set(k, v);
            }));
        });
        const std::string target = u_.target();
        if (c.tls)
            co_await c.tls->async_handshake(res, host, target, asio::redirect_error(asio::use_awaitable, ec));
        else
            co_await c.plain->async_handshake(res, host, target, asio::redirect_error(asio::use_awaitable, ec));
        const bool over_limit = c.with_stream([](auto& ws) { return ws.next_layer().exhausted; });
        if (ec) {
            result_ = cancelled()   ? std::string("connect cancelled")
                      : over_limit ? "WebSocket upgrade failed: the answer exceeds " + std::to_string(kUpgradeReadLimit) +
                                         " bytes"
                                   : upgrade_failure(ec, res);
            co_return;
        }
        c.with_stream([](auto& ws) { ws.next_layer().budget.reset(); });
        // Idle time-outs are the caller's races; the socket itself never expires.
        c.lowest().expires_never();
        c.with_stream([](auto& ws) {
            websocket::stream_base::timeout t{};
            t.handshake_timeout = std::chrono::seconds(30);
            t.idle_timeout = websocket::stream_base::none();
            t.keep_alive_pings = false;
            ws.set_option(t);
        });
        c.install_control_callback();
        result_ = WsConnection(conn_);
        co_return;
    }

    std::string url_;
    WsSettings settings_;
    Url u_;
    std::mutex m_;
    bool cancelled_ = false;
    std::shared_ptr<WsConnection::Impl> conn_;
    Result<WsConnection, std::string> result_{std::string("connect not finished")};
};

}  // namespace

WsConnection& WsConnection::operator=(WsConnection&& o) noexcept {
    if (this != &o) {
        close();
        impl_ = std::move(o.impl_);
    }
    return *this;
}
WsConnection::~WsConnection() { close(); }

std::shared_ptr<WsReadOp> WsConnection::read() { return std::make_shared<ReadOpImpl>(impl_); }
std::shared_ptr<WsSendOp> WsConnection::send_text(std::string text) {
    return std::make_shared<SendOpImpl>(impl_, std::move(text));
}
void WsConnection::close() {
    if (!impl_) return;
    auto c = std::move(impl_);
    auto& strand = c->strand;
    asio::post(strand, [c = std::move(c)] { c->shut(); });
}

std::shared_ptr<WsConnectOp> ws_connect(std::string url, WsSettings settings) {
    return std::make_shared<ConnectOpImpl>(std::move(url), std::move(settings));
}

}  // namespace quorvel::net
