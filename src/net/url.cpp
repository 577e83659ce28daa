// URL parsing by the browser rules for special schemes, and the feed URL
// guard. See url.hpp for what is normalised and why.
#include "net/url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <cstring>
#include <vector>

#include "core/text.hpp"

namespace quorvel::net {

namespace {

// Parses absolute URLs by the browser rules for special schemes and judges feed URLs by their
// host. parse_url trims the text and splits it into scheme, userinfo, host, port, path, query and
// fragment. It hands the host to parse_host, which yields a compressed bracketed IPv6 text, a
// dotted IPv4 text (when the last label is numeric) or a lower-case ASCII domain.
// validate_feed_url then accepts only http and https and refuses local, private and other
// non-global hosts: addresses by their class, domains by textual rules. The encoding helpers at
// the end build query components and single path segments.
bool is_special(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}
// These are the ports parse_url drops as implied; a non-special scheme gets 0.
uint16_t default_port(std::string_view s) {
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    if (s == "ftp") return 21;
    return 0;
}
bool hexdig(char c) { return hex_digit_value(c) >= 0; }

// Decodes each "%" followed by two hex digits into that byte and keeps any other "%" as it is;
// e.g. "a%41%4" becomes "aA%4". The decoded bytes may include NUL or forbidden characters, which
// parse_host checks afterwards.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexdig(s[i + 1]) && hexdig(s[i + 2])) {
            out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Percent-encodes bytes that the path or query may not carry as they are.
std::string encode_set(std::string_view s, const char* extra) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Space, controls, DEL and every non-ASCII byte are always encoded, and `extra` adds the
        // component's own characters; e.g. the UTF-8 bytes C3 A9 become "%C3%A9".
        if (c <= 0x20 || c >= 0x7f || std::strchr(extra, c)) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. nullopt when not a number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    // An empty part, as in "1..2", is not a number.
    if (s.empty()) return std::nullopt;
    int base = 10;
    // "0x1f" reads as hex and "017" as octal; a bare "0x" or "0" prefix with nothing after it
    // yields 0.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (base == 16) {
            if (!hexdig(c)) return std::nullopt;
            d = hex_digit_value(c);
        } else {
            // An 8 or 9 in an octal part, as in "08", makes it not a number.
            if (!ascii_digit(c) || c - '0' >= base) return std::nullopt;
            d = c - '0';
        }
        v = v * base + d;
        // The cap keeps later digits from wrapping the 64-bit value while still exceeding every
        // limit parse_ipv4 checks.
        if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: already out of range
    }
    return v;
}

// Always yields at least one piece and keeps empty pieces: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

// Decides whether a host is parsed as IPv4. One trailing dot is ignored, and a lone empty label
// gives false. The host counts when its last label is all decimal digits or a valid 0x-hex number:
// "example.0x1f" counts, "example.1a" does not.
bool ends_in_number(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all = true;
        for (char c : last) all = all && ascii_digit(c);
        if (all) return true;
    }
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<uint32_t, std::string> parse_ipv4(std::string_view s) {
    auto parts = split(s, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::string("invalid IPv4 address");
    std::vector<uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::string("invalid IPv4 address");
        nums.push_back(*n);
    }
    // Every part but the last must fit in one byte; the last fills all the bytes that remain.
    for (size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::string("invalid IPv4 address");
    // For 1, 2, 3 or 4 parts the last must stay below 2^32, 2^24, 2^16 or 2^8 respectively.
    const uint64_t last_limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= last_limit) return std::string("invalid IPv4 address");
    uint64_t v = nums.back();
    for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return static_cast<uint32_t>(v);
}

// Dotted decimal, most significant byte first.
std::string ipv4_text(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

std::string ipv6_text(const std::array<uint8_t, 16>& b) {
    uint16_t p[8];
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    // Starting best_len at 1 compresses only runs of two or more zero groups, and the first of
    // equally long runs wins; e.g. 2001:db8:0:0:1:0:0:1 is written "[2001:db8::1:0:0:1]".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (p[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && p[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        // At the start the run writes "::"; elsewhere one ":" joins the previous group's trailing
        // ":". A run reaching the last group ends the text in "::", as in "[1::]".
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        // Each group is written in lower-case hex without leading zeros.
        std::snprintf(buf, sizeof buf, "%x", p[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    return out + "]";
}

bool parse_ipv6(const std::string& s, std::array<uint8_t, 16>& out) {
    in6_addr a{};
    if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return false;
    std::memcpy(out.data(), &a, 16);
    return true;
}

// The refused set covers controls, space, DEL and the listed ASCII characters. It includes "%", so
// a "%" left over after decoding is refused.
bool forbidden_domain_char(unsigned char c) {
    return c <= 0x20 || c == 0x7f || std::strchr("#%/:<>?@[\\]^|", static_cast<char>(c));
}

// A domain with non-ASCII characters or A-labels ("xn--") mapped to ASCII
// as browsers map it: UTS-46 mapping, nontransitional, then the checks of
// the Unicode rules (contextual joiners, right-to-left labels, punycode
// that decodes and encodes back), by libidn2. Labels that are plain ASCII
// stay as they are, lower-cased: no hyphen placement or DNS length rule
// applies to them. Full-width and other compatibility spellings become
// their ASCII forms (full-width "localhost" is "localhost", U+3002 and
// U+FF0E are "."), so the guard sees the host a resolver would be asked for.
// Nothing when the mapping succeeds (the result in `out`), else the
// failure's text.
std::optional<std::string> domain_to_ascii(const std::string& d, std::string& out) {
    // Each label is handled on its own and the labels are rejoined with "."; the first label that
    // fails ends the mapping with its error text.
    out.clear();
    bool first = true;
    for (std::string_view label : split(d, '.')) {
        if (!first) out.push_back('.');
        first = false;
        std::string l(label);
        bool ascii = true;
        for (char& c : l) {
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
            c = ascii_lower(c);
        }
        // An all-ASCII label is kept as it is once lower-cased. Labels starting with "xn--" go
        // through libidn2 as well, so punycode that does not decode is refused.
        if (ascii && l.rfind("xn--", 0) != 0) {
            out += l;
            continue;
        }
        uint8_t* mapped = nullptr;
        const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(l.c_str()), &mapped, IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK) {
            idn2_free(mapped);
            return std::string("invalid international domain name: ") + idn2_strerror(rc);
        }
        out += reinterpret_cast<const char*>(mapped);
        idn2_free(mapped);
    }
    return std::nullopt;
}

// The host as a browser writes it back.
Result<void, std::string> parse_host(std::string_view raw, Url& u) {
    if (raw.empty()) return std::string("empty host");
    // The inside of the brackets must parse as IPv6 and is written back compressed, so "[0:0::1]"
    // becomes "[::1]".
    if (raw.front() == '[') {
        if (raw.back() != ']') return std::string("invalid IPv6 address");
        std::array<uint8_t, 16> b{};
        if (!parse_ipv6(std::string(raw.substr(1, raw.size() - 2)), b)) return std::string("invalid IPv6 address");
        u.host = ipv6_text(b);
        u.host_kind = Url::HostKind::IPv6;
        return {};
    }
    // The host is decoded before any check, so an escaped "%2F" cannot smuggle a "/" past them.
    std::string d = percent_decode(raw);
    // Forbidden ASCII characters are refused before the mapping (which keeps
    // them, and must not see a NUL) and again after it, for those that
    // compatibility forms map to (U+FF03 is "#").
    for (char c : d)
        if (static_cast<unsigned char>(c) < 0x80 && forbidden_domain_char(static_cast<unsigned char>(c)))
            return std::string("invalid domain character");
    std::string mapped;
    if (auto failed = domain_to_ascii(d, mapped)) return std::move(*failed);
    d = std::move(mapped);
    for (char c : d)
        if (static_cast<unsigned char>(c) >= 0x80 || forbidden_domain_char(static_cast<unsigned char>(c)))
            return std::string("invalid domain character");
    if (d.empty()) return std::string("empty host");
    // When the last label is numeric, the whole host must be valid IPv4: "example.1" is refused
    // with "invalid IPv4 address" rather than kept as a domain.
    if (ends_in_number(d)) {
        auto v = parse_ipv4(d);
        if (!v) return std::move(v).error();
        u.host = ipv4_text(v.value());
        u.host_kind = Url::HostKind::IPv4;
        return {};
    }
    u.host = std::move(d);
    u.host_kind = Url::HostKind::Domain;
    return {};
}

// Expects p to start with "/", which parse_url ensures. Dot segments, including percent-encoded
// ones in any case, are resolved, and a trailing dot segment leaves a trailing slash:
// "/a/b/../c/." becomes "/a/c/".
std::string normalize_path(std::string_view p) {
    std::vector<std::string> out;
    auto segs = split(p.substr(1), '/');
    for (size_t i = 0; i < segs.size(); ++i) {
        std::string s(segs[i]);
        const std::string l = ascii_lower(s);
        const bool last = i + 1 == segs.size();
        // A ".." at the root has nothing to pop, so "/../x" becomes "/x".
        if (l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e") {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (l == "." || l == "%2e") {
            if (last) out.emplace_back();
        } else {
            out.push_back(encode_set(s, "\"#<>?`{}"));
        }
    }
    std::string r;
    for (auto& s : out) r += "/" + s;
    // Only a path whose segments all vanished has no text, and it becomes "/".
    return r.empty() ? "/" : r;
}

}  // namespace

bool Url::special() const { return is_special(scheme); }
// parse_url leaves the port unset when it equals the scheme's default, so that case falls back
// here.
uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme); }
std::string Url::bare_host() const {
    // Strips the brackets, so the text can be used as an address literal.
    if (host_kind == HostKind::IPv6) return host.substr(1, host.size() - 2);
    return host;
}
// An empty path becomes "/", and a present but empty query still adds "?".
std::string Url::target() const { return (path.empty() ? "/" : path) + (query ? "?" + *query : ""); }
std::string Url::to_string() const {
    // A non-special URL is written as scheme, ":" and path, with no authority.
    if (!special()) return scheme + ":" + path;
    std::string s = scheme + "://";
    // The "@" appears only when there is userinfo, and the ":" only when there is a password.
    if (!username.empty() || !password.empty()) s += username + (password.empty() ? "" : ":" + password) + "@";
    s += host;
    if (port) {
        s += ':';  // not `":" + to_string(...)`, on which GCC 12 warns falsely at -O3
        s += std::to_string(*port);
    }
    s += path;
    if (query) s += "?" + *query;
    if (fragment) s += "#" + *fragment;
    return s;
}

// The text must be absolute: there is no base, so input such as "//host/x" or "example.com" is
// refused. Each part is checked and encoded as it is cut off. The first failing part returns its
// error text.
Result<Url, std::string> parse_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string in;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);

    Url u;
    size_t i = 0;
    if (in.empty() || !ascii_letter(in[0])) return std::string("relative URL without a base");
    while (i < in.size() && (ascii_letter(in[i]) || ascii_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
    if (i >= in.size() || in[i] != ':') return std::string("relative URL without a base");
    u.scheme = in.substr(0, i);
    u.scheme = ascii_lower(u.scheme);
    // rest is a view into `in`, which stays alive until the function returns.
    std::string_view rest = std::string_view(in).substr(i + 1);
    // Everything after ":" is kept as the path, with no host parsing; validate_feed_url refuses
    // such schemes anyway.
    if (!u.special()) {
        u.path = std::string(rest);
        return u;
    }
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    size_t end = rest.find_first_of("/\\?#");
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last "@" splits off the userinfo, so in "a@b@host" the username is "a%40b".
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
        std::string_view info = auth.substr(0, at);
        // The first ":" separates username from password; any later ":" stays in the password,
        // encoded as "%3A".
        size_t colon = info.find(':');
        u.username = encode_set(info.substr(0, colon), "\"#<>?`{}/:;=@[\\]^|");
        if (colon != std::string_view::npos) u.password = encode_set(info.substr(colon + 1), "\"#<>?`{}/:;=@[\\]^|");
        auth = auth.substr(at + 1);
    }
    std::string_view hostpart = auth, portpart;
    bool has_port = false;
    // After a closing "]" only ":port" may follow; any other text there is refused.
    if (!auth.empty() && auth.front() == '[') {
        size_t close = auth.find(']');
        if (close == std::string_view::npos) return std::string("invalid IPv6 address");
        hostpart = auth.substr(0, close + 1);
        std::string_view after = auth.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::string("invalid IPv6 address");
            portpart = after.substr(1);
            has_port = true;
        }
    } else if (size_t colon = auth.find(':'); colon != std::string_view::npos) {
        hostpart = auth.substr(0, colon);
        portpart = auth.substr(colon + 1);
        has_port = true;
    }
    if (auto h = parse_host(hostpart, u); !h) return std::move(h).error();
    if (has_port && !portpart.empty()) {
        uint32_t p = 0;
        for (char c : portpart) {
            if (!ascii_digit(c)) return std::string("invalid port number");
            p = p * 10 + static_cast<uint32_t>(c - '0');
            // The check after each digit keeps p from overflowing and refuses anything above
            // 65535.
            if (p > 65535) return std::string("invalid port number");
        }
        if (p != default_port(u.scheme)) u.port = static_cast<uint16_t>(p);
    }
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    // Backslashes have become slashes above, so normalize_path sees only "/" separators; an empty
    // path becomes "/".
    u.path = p.empty() ? "/" : normalize_path(p);
    rest.remove_prefix(path.size());
    if (!rest.empty() && rest.front() == '?') {
        size_t h = rest.find('#');
        // The query runs up to any "#" and is encoded with the query set, which includes "'".
        u.query = encode_set(rest.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1), "\"#<>'");
        rest = h == std::string_view::npos ? std::string_view{} : rest.substr(h);
    }
    if (!rest.empty() && rest.front() == '#') u.fragment = encode_set(rest.substr(1), "\"<>`");
    return u;
}

// ---- the guard -------------------------------------------------------------------------------------------

// The message of the address classes that have no message of their own.
constexpr const char* kNonGlobal = "URL points to non-global address";

// Returns the refusal message, or nothing for a global address. A top byte of 127 or 0 counts as
// localhost, and `mapped` changes only that message's text.
std::optional<std::string> ipv4_refusal(uint32_t a, bool mapped) {
    const uint32_t top = a >> 24;
    if (top == 127 || top == 0) return std::string(mapped ? "URL points to localhost (IPv6-mapped)" : "URL points to localhost");
    if ((a >> 16) == 0xA9FE) return std::string("URL points to link-local address");
    if (top == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 22) == (0x6440 >> 6))
        return std::string("URL points to private network");
    // Multicast 224/4 and reserved 240/4 (with the broadcast address),
    // benchmarking 198.18/15, IETF protocol assignments 192.0.0/24 and the
    // three documentation networks: none is reachable as a public server.
    const uint32_t net24 = a >> 8;
    if (top >= 224 || (a >> 17) == (0xC612u >> 1) || net24 == 0xC00000 || net24 == 0xC00002 || net24 == 0xC63364 ||
        net24 == 0xCB0071)
        return std::string(kNonGlobal);
    return std::nullopt;
}

// Order matters here. The unspecified and loopback addresses come first. Then the mapped,
// IPv4-compatible and NAT64 forms return the verdict on their low 32 bits at once, so a global
// embedded address passes without the IPv6 checks below.
std::optional<std::string> ipv6_refusal(const std::array<uint8_t, 16>& b) {
    bool zero12 = true;
    for (int i = 0; i < 12; ++i) zero12 = zero12 && b[i] == 0;
    const uint32_t low = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
    if (zero12 && (low == 0 || low == 1)) return std::string("URL points to localhost");
    bool mapped = true;
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    mapped = mapped && b[10] == 0xff && b[11] == 0xff;
    // The NAT64 prefix 64:ff9b::/96 reaches the IPv4 address in its low 32
    // bits through a translator: it is judged by that address, so a global
    // IPv4 address inside it passes.
    bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b;
    for (int i = 4; i < 12; ++i) nat64 = nat64 && b[i] == 0;
    if (mapped || zero12 || nat64) return ipv4_refusal(low, true);
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return std::string("URL points to link-local address");
    if ((b[0] & 0xfe) == 0xfc) return std::string("URL points to private network");
    // Multicast ff00::/8, the deprecated site-local fec0::/10 and the
    // documentation prefix 2001:db8::/32.
    if (b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) ||
        (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8))
        return std::string(kNonGlobal);
    return std::nullopt;
}

// The text is tried as IPv4 first, then as IPv6; anything else is "URL has no host". ntohl puts
// the address in host order so the shifts read the first byte.
std::optional<std::string> address_refusal(const std::string& ip) {
    in_addr a4{};
    if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return ipv4_refusal(ntohl(a4.s_addr), false);
    std::array<uint8_t, 16> b{};
    if (parse_ipv6(ip, b)) return ipv6_refusal(b);
    return std::string("URL has no host");
}

// True for any 127 address, the same address inside the IPv6 mapped form, and ::1; unlike
// ipv6_refusal it does not count "::" or the IPv4-compatible form.
bool loopback_address(const std::string& ip) {
    in_addr a4{};
    if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    std::array<uint8_t, 16> b{};
    if (!parse_ipv6(ip, b)) return false;
    bool zero10 = true;
    for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
    if (zero10 && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;
    bool zero15 = zero10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
    return zero15 && b[15] == 1;
}

namespace {
// The textual rules that apply to domain names: the local names, and the
// address-like prefixes of names such as "169.254.x.example" or
// "10.0.example.org", which are refused as their address classes.
std::optional<std::string> domain_refusal(const std::string& h) {
    auto ends_with = [&](std::string_view s) { return h.size() >= s.size() && h.compare(h.size() - s.size(), s.size(), s) == 0; };
    // Covers "localhost" and every name under it, with or without a trailing dot.
    if (h == "localhost" || h == "localhost." || ends_with(".localhost") || ends_with(".localhost."))
        return std::string("URL points to localhost");
    if (h.rfind("169.254.", 0) == 0) return std::string("URL points to link-local address");
    auto parts = split(h, '.');
    // Only names of exactly four labels are judged here. The first two labels must read as
    // decimals up to 255, with an optional "+" and at most three digits. So "192.168.example.org"
    // is refused, while other label counts pass this rule.
    if (parts.size() == 4) {
        auto num = [](std::string_view s) -> std::optional<int> {
            if (!s.empty() && s.front() == '+') s.remove_prefix(1);
            if (s.empty() || s.size() > 3) return std::nullopt;
            int v = 0;
            for (char c : s) {
                if (!ascii_digit(c)) return std::nullopt;
                v = v * 10 + (c - '0');
            }
            return v <= 255 ? std::optional<int>(v) : std::nullopt;
        };
        auto a = num(parts[0]), b = num(parts[1]);
        if (a && b && (*a == 10 || (*a == 172 && *b >= 16 && *b <= 31) || (*a == 192 && *b == 168)))
            return std::string("URL points to private network");
    }
    return std::nullopt;
}
}  // namespace

// The host is judged only by its text or literal address. Parse errors keep their own text after
// the "Invalid URL: " prefix, and every refusal comes back as a validation error.
Result<void> validate_feed_url(std::string_view text) {
    auto parsed = parse_url(text);
    if (!parsed) return EngineError::validation("Invalid URL: " + parsed.error());
    const Url& u = parsed.value();
    if (u.scheme != "http" && u.scheme != "https") return EngineError::validation("Unsupported URL scheme: " + u.scheme);
    std::optional<std::string> refusal;
    switch (u.host_kind) {
        case Url::HostKind::None:
            return EngineError::validation("URL has no host");
        case Url::HostKind::Domain:
            refusal = domain_refusal(u.host);
            break;
        case Url::HostKind::IPv4:
            refusal = address_refusal(u.host);
            break;
        case Url::HostKind::IPv6:
            // An IPv6 host is stored in brackets; bare_host strips them so inet_pton can read it.
            refusal = address_refusal(u.bare_host());
            break;
    }
    if (refusal) return EngineError::validation(std::move(*refusal));
    return {};
}

namespace {
// Keeps ASCII letters, digits and "*-._" as they are, and every other byte becomes upper-case %XX.
// The two callers differ only in how a space is written: "a b~" becomes "a+b%7E" for forms and
// "a%20b%7E" otherwise.
std::string encode_component(std::string_view s, bool plus_for_space) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (ascii_letter(static_cast<char>(c)) || ascii_digit(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && plus_for_space) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}
}  // namespace

std::string form_urlencode(std::string_view s) { return encode_component(s, true); }
std::string percent_encode(std::string_view s) { return encode_component(s, false); }

// Returns a phrase that completes a sentence about the id, or nullptr when the id is acceptable.
// The length is counted in bytes, not characters.
const char* path_id_refusal(std::string_view id) {
    static_assert(kPathIdLimit == 256, "the refusal names the limit");
    if (id.empty()) return "is empty";
    if (id.size() > kPathIdLimit) return "is longer than 256 bytes";
    // percent_encode keeps ".", so these ids would reach the path unchanged and act as dot
    // segments.
    if (id == "." || id == "..") return "is a dot segment";
    return nullptr;
}

// Encoding turns "/" into "%2F", so an accepted id always stays a single path segment.
std::optional<std::string> path_segment(std::string_view id) {
    if (path_id_refusal(id)) return std::nullopt;
    return percent_encode(id);
}

}  // namespace quorvel::net
