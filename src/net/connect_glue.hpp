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

// The client context every TLS connection of the process uses: peer
// verification against the system's roots plus the seam's authorities.
// Built on first use and kept, immutable, while what it was built from
// stays the same (the process, the SSL_CERT_FILE and SSL_CERT_DIR
// variables, the seam's authorities), so a client or a feed task costs no
// context of its own. One that could not read the system's certificate
// file (no free descriptor, say) cannot verify the peers that file vouches
// for: it is used for that connection only and the next one builds again.
// nullptr with `error` set when OpenSSL cannot build one.
std::shared_ptr<ssl::context> client_tls_context(std::string& error);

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
