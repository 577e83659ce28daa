// The WebSocket client (ws and wss, TLS verified as in the HTTP client).
//
// Reads hand back every frame kind a feed cares about: text, binary, and the
// control frames ping and pong (the client answers pings by itself) so that
// a feed can restart its idle timer on them, then close, end of stream and
// errors. Messages above `max_message` bytes fail the connection, as does a
// frame the protocol forbids (the read's error names it). Dropping (or
// closing) the connection closes it: with the closing handshake while it is
// healthy, else at once; either way its socket is closed within
// `kWsCloseTimeout`, whatever the peer does. A connection the client fails,
// or the peer closes, is torn down within the same bound, so the read that
// reports it never waits on the peer's answer.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"
#include "net/http.hpp"
#include "net/task.hpp"

namespace quorvel::net {

// How long a closing handshake may take before the socket is closed anyway.
inline constexpr Duration kWsCloseTimeout = std::chrono::milliseconds(250);

struct WsSettings {
    Duration connect_timeout = std::chrono::seconds(10);  // resolve, connect, TLS and upgrade together
    size_t max_message = 16u << 20;
    bool guard_addresses = true;
    Headers headers;  // extra upgrade-request headers
    Headers header_sources;  // what to call them when refused (HttpRequest::header_sources)
};

struct WsEvent {
    enum class Kind : uint8_t { Text, Binary, Ping, Pong, Close, End, Error };
    Kind kind = Kind::Error;
    std::string data;  // message, control payload, close reason or error text
};

class WsReadOp : public Operation {
public:
    virtual WsEvent take() = 0;
};
class WsSendOp : public Operation {
public:
    virtual std::string take() = 0;  // "" on success
};

class WsConnection {
public:
    struct Impl;
    WsConnection() = default;
    explicit WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    WsConnection(WsConnection&&) noexcept = default;
    WsConnection& operator=(WsConnection&& o) noexcept;
    ~WsConnection();

    bool valid() const { return impl_ != nullptr; }
    std::shared_ptr<WsReadOp> read();
    std::shared_ptr<WsSendOp> send_text(std::string text);
    void close();

private:
    std::shared_ptr<Impl> impl_;
};

class WsConnectOp : public Operation {
public:
    virtual Result<WsConnection, std::string> take() = 0;
};

std::shared_ptr<WsConnectOp> ws_connect(std::string url, WsSettings settings = {});

}  // namespace quorvel::net
