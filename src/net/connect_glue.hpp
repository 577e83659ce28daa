// Connecting, shared by the HTTP and WebSocket clients: name resolution
// (test routes first), the address guard, TCP connect under a deadline,
// and the TLS context and handshake with peer and host-name verification.
// Included only by src/net .cpp files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <string>

#include "net/asio_glue.hpp"
#include "net/url.hpp"

namespace quorvel::net {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using TimePoint = std::chrono::steady_clock::time_point;

// A client context: verify peer, system roots plus the seam's authorities.
// nullptr with `error` set when OpenSSL cannot build one. `complete`, when
// given, says whether the system's certificate file was read (or there is
// none): a read that failed (no free descriptor, say) leaves a context
// that cannot verify the peers that file vouches for, and a client keeping
// its context for later connections builds another for its next one.
std::shared_ptr<ssl::context> make_tls_context(std::string& error, bool* complete = nullptr);

// Resolves and connects `s` to the URL's host and port. Returns "" or the
// failure's text (the guard's message for a refused address). With `guard`,
// every address is judged by the URL guard; `loopback` lets loopback
// addresses pass it (a URL the user gave for a gateway on this machine).
asio::awaitable<std::string> open_tcp(beast::tcp_stream& s, const Url& u, bool guard, TimePoint connect_deadline,
                                      bool loopback = false);

// SNI and host-name verification for `u`'s host, then the handshake.
asio::awaitable<std::string> tls_handshake(beast::ssl_stream<beast::tcp_stream>& s, const Url& u, TimePoint deadline);

// The text of a failure as the clients report it.
std::string error_text(const boost::system::error_code& ec);

}  // namespace quorvel::net
