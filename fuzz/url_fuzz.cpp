// URLs and the guard on user-given feed URLs, from arbitrary text: parsing
// never crashes; a parsed URL written back parses to the same text; hosts
// written back as addresses are addresses the C library reads; and a URL
// the guard lets through never names an address it refuses.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

#include "fuzz_target.hpp"
#include "net/url.hpp"

namespace net = quorvel::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = net::parse_url(text);
    const bool allowed = net::validate_feed_url(text).ok();
    if (!parsed.ok()) {
        fuzz_check(!allowed, fuzz_hex(text));
        return 0;
    }
    const net::Url& u = parsed.value();
    const std::string once = u.to_string();
    auto again = net::parse_url(once);
    fuzz_check(again.ok(), fuzz_hex(text) + " -> " + once);
    fuzz_check(again.value().to_string() == once, fuzz_hex(text) + " -> " + once);
    if (u.special()) fuzz_check(!u.path.empty() && u.path[0] == '/', fuzz_hex(text));

    const std::string bare = u.bare_host();
    if (u.host_kind == net::Url::HostKind::IPv4) {
        in_addr a{};
        fuzz_check(inet_pton(AF_INET, bare.c_str(), &a) == 1, fuzz_hex(text) + " host " + bare);
        if (allowed) fuzz_check(!net::ipv4_refusal(ntohl(a.s_addr), false), fuzz_hex(text));
    } else if (u.host_kind == net::Url::HostKind::IPv6) {
        std::array<uint8_t, 16> a{};
        fuzz_check(inet_pton(AF_INET6, bare.c_str(), a.data()) == 1, fuzz_hex(text) + " host " + bare);
        if (allowed) fuzz_check(!net::ipv6_refusal(a), fuzz_hex(text));
    }
    return 0;
}

std::vector<std::string> quorvel_fuzz_dictionary() {
    return {"http://", "https://", "ws://", "wss://", "ftp://", "file:", "data:", "127.0.0.1", "0x7f.1", "0177.0.0.1",
            "2130706433", "127.1", "[::1]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "localhost", "169.254.169.254",
            "10.0.0.1", "192.168.1.1", "8.8.8.8", "example.com", "EXAMPLE.com", "%2e", "%41", "@", ":", ":80", "/",
            "\\", "?", "#", ".", "..", "[", "]", "0x", "0", "255", "256", "4294967296", "\t", " ", "user:pw@",
            "xn--", "\xC3\xA9", "%00", "[fe80::1%25eth0]", "[::]", "0.0.0.0",
            // full-width "l", "1" and "." and the ideographic full stop, which hosts map to ASCII
            "\xEF\xBD\x8C", "\xEF\xBC\x91", "\xEF\xBC\x8E", "\xE3\x80\x82", "xn--tda", "\xE2\x80\x8D"};
}
