// URLs as the network layer reads them, and the guard on URLs that users
// hand to feeds.
//
// Hosts follow the browser rules for special schemes (http, https, ws, wss,
// ftp): domains in lower case, international names mapped to ASCII
// (A-labels, full-width and other compatibility forms to their ASCII
// letters, digits and dots; a name that cannot be mapped is invalid), IPv4 addresses in any numeric spelling
// (decimal, hex, octal, shortened: "2130706433", "0x7f.1", "0177.0.0.1",
// "127.1") written back as dotted decimal, IPv6 addresses in brackets and
// compressed lower-case hex. The guard judges the host as written back, so
// no spelling slips past it; names are judged again, by their resolved
// addresses, when a client connects (`address_refusal`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvel::net {

struct Url {
    enum class HostKind : uint8_t { None, Domain, IPv4, IPv6 };
    std::string scheme;    // lower case
    std::string username, password;
    std::string host;      // serialized: domain, dotted IPv4, or "[v6]"
    HostKind host_kind = HostKind::None;
    std::optional<uint16_t> port;  // absent when default for the scheme
    std::string path;      // starts with "/" for special schemes
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    bool tls() const { return scheme == "https" || scheme == "wss"; }
    uint16_t port_or_default() const;
    // The host without IPv6 brackets (for resolvers, SNI, certificates).
    std::string bare_host() const;
    // Path and query: the request target.
    std::string target() const;
    std::string to_string() const;
};

// Parses an absolute URL; the error is the parser's description.
Result<Url, std::string> parse_url(std::string_view text);

// The guard's classification of one address: nullopt for a global address,
// else the refusal's message ("URL points to localhost", ...; classes without
// a message of their own, such as multicast, reserved, benchmarking and
// documentation ranges, give "URL points to non-global address"). IPv6 forms
// that carry an IPv4 address (mapped, compatible, NAT64 64:ff9b::/96) are
// judged by that address.
std::optional<std::string> ipv4_refusal(uint32_t addr, bool mapped);
std::optional<std::string> ipv6_refusal(const std::array<uint8_t, 16>& addr);
// The same for an address in text (IPv4 dotted or IPv6), as resolvers give.
std::optional<std::string> address_refusal(const std::string& ip);
// Whether an address in text is a loopback address of this machine
// (127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6).
bool loopback_address(const std::string& ip);

// The guard on user-given feed URLs: success, or a Validation error whose
// detail is one of the guard's messages. No name is resolved here.
Result<void> validate_feed_url(std::string_view url);

// application/x-www-form-urlencoded serialization of one name or value.
std::string form_urlencode(std::string_view s);
// Percent-encodes every byte but letters, digits and "-._*" (a path segment
// or query component that must reach the server as it is).
std::string percent_encode(std::string_view s);

// The longest identifier a URL path carries (the cap some venues apply,
// applied by all).
inline constexpr std::size_t kPathIdLimit = 256;

// The one rule for an identifier (an order id, a symbol, a ticker, an
// account id) put into a URL path as a segment of its own: percent-encoded
// as `percent_encode` does, so no '/', '?', '#' or '%' of it changes the
// path; nullopt where no segment can carry it as itself (path_id_refusal).
std::optional<std::string> path_segment(std::string_view id);
// Why `id` cannot be a path segment ("is empty", "is longer than 256
// bytes", "is a dot segment": "." or "..", which a server takes as this
// folder or its parent, sending the request to another endpoint), or
// nullptr when it can.
const char* path_id_refusal(std::string_view id);

}  // namespace quorvel::net
