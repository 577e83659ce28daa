// Small text helpers shared across modules; see text.hpp.
#include "core/text.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvel {

// A lead byte of 0xxxxxxx gives length 1, 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4.
// Any other byte, and a character cut off by the end of `s`, returns the empty Utf8Char with
// length 0.
Utf8Char utf8_char_at(std::string_view s, size_t i) {
    if (i >= s.size()) return {};
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return {};
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        // Each following byte must look like 10xxxxxx, and its low six bits are shifted in. For C3
        // A9 that is (0x03 << 6) | 0x29 = 0xE9.
        if ((cc >> 6) != 2) return {};
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length. A value below the least its length needs is an overlong form: C0
    // 80 decodes to 0, which is below 0x80, so it is rejected.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, n};
}

namespace {
// \u and four lower-case hex digits, the form JSON gives a character.
void append_u_escape(std::string& out, uint32_t cp) {
    static constexpr char hx[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hx[(cp >> shift) & 15];
}

// Characters beyond ASCII that end a line (NEL, U+2028, U+2029) or drive a
// terminal that honours 8-bit controls (CSI, OSC, ...): the C1 controls
// and the two separators.
bool escaped_beyond_ascii(uint32_t cp) { return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029; }

void append_escaped(std::string& out, std::string_view s, bool beyond_ascii) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const Utf8Char ch = utf8_char_at(s, i);
            if (ch.length == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD
                // The whole maximal ill-formed part is skipped so one U+FFFD stands for it. At
                // least one byte is skipped, so the loop always advances.
                i += ill_formed_utf8_length(s, i);
            } else if (beyond_ascii && escaped_beyond_ascii(ch.code_point)) {
                append_u_escape(out, ch.code_point);
                i += ch.length;
            } else {
                out.append(s, i, ch.length);
                i += ch.length;
            }
            continue;
        }
        // A backslash and every other printable ASCII byte fall through to the last branch
        // unchanged.
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) append_u_escape(out, c);
        else out += static_cast<char>(c);
        ++i;
    }
}
}  // namespace

void append_printable(std::string& out, std::string_view s) { append_escaped(out, s, true); }

void append_ascii_controls_escaped(std::string& out, std::string_view s) { append_escaped(out, s, false); }

size_t ill_formed_utf8_length(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // A byte that cannot lead a character gives a part of length 1. That covers a stray
    // continuation byte, C0, C1 and F5 and above, and also a lead at the last byte of `s`.
    if (n == 0 || i + 1 >= s.size()) return 1;
    // The second byte's range excludes overlong forms, surrogates and code
    // points beyond U+10FFFF; later bytes are any continuation byte.
    const auto b = static_cast<unsigned char>(s[i + 1]);
    // The allowed second bytes are E0 then A0..BF, ED then 80..9F, F0 then 90..BF, F4 then 80..8F,
    // and 80..BF for any other lead. So E0 80 counts 1, while E2 82 followed by 'x' counts 2.
    const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (b < lo || b > hi) return 1;
    size_t k = 2;
    while (k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) >> 6) == 2) ++k;
    return k;
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // An empty `s` is valid; the loop stops at the first byte where no well-formed character
        // starts.
        const size_t n = utf8_char_at(s, i).length;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Folding maps each byte to one byte, so strings of different lengths can never be equal.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace quorvel
