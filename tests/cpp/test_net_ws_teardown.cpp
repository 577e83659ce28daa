// WebSocket connections at a runtime's teardown, against a loopback server:
// tasks told to stop close their connections with the closing handshake
// within the grace, tasks destroyed at their wait leave no connection (and,
// under LeakSanitizer, no allocation) behind, and a peer that never answers
// the close cannot hold the teardown.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "net/runtime.hpp"
#include "net/ws.hpp"
#include "test_support.hpp"

using namespace quorvel::net;
using quorvel::test::wait_until;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Accepts `n` WebSocket connections on 127.0.0.1, each on its own thread:
// sends "hello", then either reads until the client leaves (answering its
// close frame) or, when silent, only drains the socket and never answers.
class LoopbackWs {
public:
    LoopbackWs(int n, bool silent) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accepting_ = std::thread([this, n, silent] {
            for (int i = 0; i < n; ++i) {
                tcp::socket s(io_);
                boost::system::error_code ec;
                acceptor_.accept(s, ec);
                if (ec) return;
                sessions_.emplace_back([this, silent, s = std::move(s)]() mutable { serve(std::move(s), silent); });
            }
        });
    }
    // Ends what is still blocked (a connection the client never closed, an
    // accept that never came), so a failing test fails instead of hanging.
    ~LoopbackWs() {
        {
            std::lock_guard<std::mutex> g(m_);
            ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
            for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
        }
        accepting_.join();
        for (auto& t : sessions_) t.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

    std::atomic<int> open{0}, ended{0}, client_closes{0};

private:
    void serve(tcp::socket s, bool silent) {
        websocket::stream<tcp::socket> ws(std::move(s));
        const int fd = ws.next_layer().native_handle();
        {
            std::lock_guard<std::mutex> g(m_);
            live_.push_back(fd);
        }
        serve_open(ws, silent);
        std::lock_guard<std::mutex> g(m_);  // forgotten before the socket closes
        live_.erase(std::find(live_.begin(), live_.end(), fd));
    }
    void serve_open(websocket::stream<tcp::socket>& ws, bool silent) {
        boost::system::error_code ec;
        ws.accept(ec);
        if (ec) return;
        ++open;
        ws.text(true);
        ws.write(asio::buffer(std::string("hello")), ec);
        if (silent) {
            char buf[256];
            while (!ec) ws.next_layer().read_some(asio::buffer(buf), ec);
        } else {
            boost::beast::flat_buffer b;
            while (!ec) ws.read(b, ec);
            if (ec == websocket::error::closed) ++client_closes;
        }
        --open;
        ++ended;
    }

    std::mutex m_;
    std::vector<int> live_;  // sockets of the connections being served
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread accepting_;
    std::vector<std::thread> sessions_;
};

// Connects, counts the greeting, then reads until a signal of `tok` ends
// the wait; the connection is dropped (closed) on the way out.
Co<void> client(std::string url, StopToken tok, std::atomic<int>* greeted) {
    WsSettings st;
    st.guard_addresses = false;  // the server is on the loopback address
    auto op = ws_connect(std::move(url), std::move(st));
    if (co_await race(tok, op) != Wake::Done) co_return;
    auto r = op->take();
    if (!r.ok()) co_return;
    WsConnection conn = std::move(r).value();
    for (;;) {
        auto read = conn.read();
        if (co_await race(tok, read) != Wake::Done) co_return;
        WsEvent e = read->take();
        if (e.kind == WsEvent::Kind::Text) ++*greeted;
        if (e.kind != WsEvent::Kind::Text && e.kind != WsEvent::Kind::Ping && e.kind != WsEvent::Kind::Pong) co_return;
    }
}

constexpr int kClients = 3;

struct Clients {
    std::unique_ptr<Runtime> rt = std::move(Runtime::create(2).value());
    std::shared_ptr<Signal> stop = std::make_shared<Signal>();
    std::atomic<int> greeted{0};

    explicit Clients(const std::string& url) {
        for (int i = 0; i < kClients; ++i) {
            StopToken tok(stop, nullptr);
            rt->spawn(client(url, tok, &greeted));
        }
    }
};

}  // namespace

TEST(WsTeardown, StoppedTasksCloseWithTheHandshakeWithinTheGrace) {
    LoopbackWs server(kClients, false);
    Clients c(server.url());
    ASSERT_TRUE(wait_until([&] { return c.greeted == kClients; }));
    c.stop->fire();
    c.rt->shutdown(2s);
    ASSERT_TRUE(wait_until([&] { return server.ended == kClients; }));
    EXPECT_EQ(server.client_closes.load(), kClients);
}

TEST(WsTeardown, TasksDestroyedAtTheirWaitLeaveNoConnectionBehind) {
    LoopbackWs server(kClients, false);
    {
        Clients c(server.url());
        ASSERT_TRUE(wait_until([&] { return c.greeted == kClients; }));
        c.rt->shutdown();  // not told to stop: each task is destroyed at its read
    }
    // The sockets went with the runtime's loop: nothing kept them alive.
    EXPECT_TRUE(wait_until([&] { return server.ended == kClients; }));
    EXPECT_EQ(server.open.load(), 0);
}

TEST(WsTeardown, APeerThatNeverAnswersTheCloseCannotHoldTheTeardown) {
    LoopbackWs server(kClients, true);
    Clients c(server.url());
    ASSERT_TRUE(wait_until([&] { return c.greeted == kClients; }));
    c.stop->fire();
    const auto t0 = std::chrono::steady_clock::now();
    c.rt->shutdown(30s);
    // The closing handshake gave up after kWsCloseTimeout and closed the
    // sockets, so the loop ran out of work long before the grace.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(wait_until([&] { return server.ended == kClients; }));
    EXPECT_EQ(server.client_closes.load(), 0);
}
