/*
 * Converts bytes to and from lower-case hex and three base64 forms, and wipes key buffers through
 * OpenSSL. Encoders walk the input in fixed groups and index a character table. Decoders check
 * every character and fail rather than guess.
 */
#include "crypto/encodings.hpp"
#include "core/text.hpp"

#include <openssl/crypto.h>

namespace quorvel::crypto {

namespace {
constexpr char kHex[] = "0123456789abcdef";

const char* alphabet(Base64 form) {
    return form == Base64::Standard ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                    : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// The 6-bit value of c in the given form's alphabet, or -1; '=' is -1 in every form.
int b64_value(char c, Base64 form) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (form == Base64::Standard) {
        if (c == '+') return 62;
        if (c == '/') return 63;
    } else {
        if (c == '-') return 62;
        if (c == '_') return 63;
    }
    return -1;
}
}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High nibble first, so 0xab gives "ab".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

Result<Bytes, std::string> hex_decode(std::string_view text, bool quote_character) {
    // Every character is checked before any byte is written, so the first invalid position is the
    // one reported.
    if (text.size() % 2) return std::string("Odd number of digits");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_digit_value(text[i]) < 0) {
            std::string msg = "Invalid character ";
            if (!quote_character) return msg + "at position " + std::to_string(i);
            unsigned char c = static_cast<unsigned char>(text[i]);
            // Printable characters other than quote and backslash are shown as they are, the rest
            // as \xNN.
            if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
                msg += '\'';
                msg += static_cast<char>(c);
                msg += '\'';
            } else {
                static constexpr char hx[] = "0123456789abcdef";
                msg += "'\\x";
                msg += hx[c >> 4];
                msg += hx[c & 15];
                msg += '\'';
            }
            return msg + " at position " + std::to_string(i);
        }
    }
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
    return out;
}

std::string base64_encode(std::span<const uint8_t> bytes, Base64 form) {
    const char* a = alphabet(form);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full group of three bytes becomes four characters.
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest) {
        // A tail of one or two bytes gives two or three characters; the single byte 0x41 gives
        // "QQ", then "==" unless the form drops padding.
        uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        if (rest == 2) out += a[(v >> 6) & 63];
        if (form != Base64::UrlSafeNoPad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text, Base64 form) {
    std::size_t pad = 0;
    if (form != Base64::UrlSafeNoPad) {
        // Padded forms need a length that is a multiple of four; at most two trailing '=' are
        // stripped.
        if (text.size() % 4) return std::nullopt;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    } else if (text.size() % 4 == 1) {
        // Unpadded text of length 4k+1 leaves six bits, which cannot form a byte.
        return std::nullopt;
    }
    const std::string_view body = text.substr(0, text.size() - pad);
    Bytes out;
    out.reserve(body.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
        int v = b64_value(c, form);
        if (v < 0) return std::nullopt;  // '=' inside, or a stranger
        // acc keeps only bits not yet output; for "QQ" the second 'Q' makes 12 bits, byte 0x41
        // goes out and 4 zero bits remain.
        acc = acc << 6 | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return std::nullopt;  // leftover bits must be zero
    return out;
}

void secure_wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace quorvel::crypto
