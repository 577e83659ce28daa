#include "core/secret_mask.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorvel {

namespace {

// The value of `n` hex digits at `at`, or -1.
long hex_at(std::string_view text, std::size_t at, std::size_t n) {
    if (at + n > text.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = hex_digit_value(text[at + i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Every end of one written form of the byte `c` at `j` (at most one per
// form; the forms differ in length, so a span can end in several places).
template <class F>
void forms_of(std::string_view text, std::size_t j, char c, F&& next) {
    if (j >= text.size()) return;
    const char t = text[j];
    const unsigned char u = static_cast<unsigned char>(c);
    if (t == c) next(j + 1);
    if (c == ' ' && t == '+') next(j + 1);
    if (t == '%' && hex_at(text, j + 1, 2) == u) next(j + 3);
    if (t == '\\' && j + 1 < text.size()) {
        const char e = text[j + 1];
        if (e == c && (c == '/' || c == '\\' || c == '"')) next(j + 2);
        if (e == 'u' && u < 0x80 && hex_at(text, j + 2, 4) == u) next(j + 6);
        if ((e == 'n' && c == '\n') || (e == 'r' && c == '\r') || (e == 't' && c == '\t') || (e == 'b' && c == '\b') ||
            (e == 'f' && c == '\f'))
            next(j + 2);
    }
}

// The end of the \uXXXX escape (either case) of the character `cp` at `j`
// in `text`, or of its surrogate pair beyond the Basic Multilingual Plane;
// 0 when there is none.
std::size_t unicode_escape_end(std::string_view text, std::size_t j, uint32_t cp) {
    auto unit_at = [&](std::size_t p) -> long {
        return p + 1 < text.size() && text[p] == '\\' && text[p + 1] == 'u' ? hex_at(text, p + 2, 4) : -1;
    };
    if (cp < 0x10000) return unit_at(j) == static_cast<long>(cp) ? j + 6 : 0;
    const uint32_t v = cp - 0x10000;
    const bool pair = unit_at(j) == static_cast<long>(0xD800 + (v >> 10)) &&
                      unit_at(j + 6) == static_cast<long>(0xDC00 + (v & 0x3FF));
    return pair ? j + 12 : 0;
}

void add_end(std::vector<std::size_t>& ends, std::size_t e) {
    if (std::find(ends.begin(), ends.end(), e) == ends.end()) ends.push_back(e);
}

bool is_word_char(long c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the character `text` writes at `j` (raw, percent-encoded or as a
// \uXXXX escape) is an ASCII letter or digit. Other escapes write signs or
// controls.
bool word_char_at(std::string_view text, std::size_t j) {
    if (j >= text.size()) return false;
    if (text[j] == '%') {
        if (const long v = hex_at(text, j + 1, 2); v >= 0) return is_word_char(v);
    } else if (text[j] == '\\') {
        return j + 1 < text.size() && text[j + 1] == 'u' && is_word_char(hex_at(text, j + 2, 4));
    }
    return is_word_char(static_cast<unsigned char>(text[j]));
}

// The same for the character that ends just before `j`.
bool word_char_before(std::string_view text, std::size_t j) {
    if (j == 0) return false;
    if (j >= 3 && text[j - 3] == '%')
        if (const long v = hex_at(text, j - 2, 2); v >= 0) return is_word_char(v);
    if (j >= 6 && text[j - 6] == '\\' && text[j - 5] == 'u')
        if (const long v = hex_at(text, j - 4, 4); v >= 0) return is_word_char(v);
    // The last byte of an escape such as \n: an odd run of backslashes before it.
    std::size_t slashes = 0;
    while (slashes + 2 <= j && text[j - 2 - slashes] == '\\') ++slashes;
    return slashes % 2 == 0 && is_word_char(static_cast<unsigned char>(text[j - 1]));
}

}  // namespace

std::size_t secret_quote_end(std::string_view text, std::size_t at, std::string_view value) {
    if (value.empty()) return at;
    // Whether the value's byte at `d` (or, at a character's start, its
    // escape) is written at `e`.
    auto continues = [&](std::size_t e, std::size_t d, const Utf8Char& ch) {
        bool more = ch.length > 1 && unicode_escape_end(text, e, ch.code_point) != 0;
        if (!more) forms_of(text, e, value[d], [&](std::size_t) { more = true; });
        return more;
    };
    // Most candidates fail on the first character.
    if (!continues(at, 0, utf8_char_at(value, 0))) return at;
    // A long value's start is masked on its own when the run that matches
    // it is a word of its own: no letter or digit right before it, nor
    // right after an end where the text stops matching the value (a quote
    // cut short ends there, while a run inside a longer id or hash, or
    // another key that shares its first characters, is someone else's
    // text). A short value is masked only whole.
    const bool starts_count = value.size() >= kMaskedStartMinValue && !word_char_before(text, at);
    std::size_t best = at;
    auto take_stops = [&](const std::vector<std::size_t>& at_depth, std::size_t d, const Utf8Char& ch) {
        if (!starts_count || d < kMaskedStartMinRun) return;
        for (std::size_t e : at_depth)
            if (e > best && !word_char_at(text, e) && !continues(e, d, ch)) best = e;
    };
    // The spans that match the value's first k bytes, as their end
    // positions. Each character moves every end through each form of its
    // bytes (raw, percent-encoded, escaped, mixed byte by byte) and, beyond
    // ASCII, through its \uXXXX escape or surrogate pair. Kept per thread:
    // a long reply tries many candidates.
    thread_local std::vector<std::size_t> ends, next, step;
    ends.assign(1, at);
    for (std::size_t k = 0; k < value.size();) {
        const Utf8Char ch = utf8_char_at(value, k);
        const std::size_t n = ch.length > 1 ? ch.length : 1;
        take_stops(ends, k, ch);
        step = ends;
        for (std::size_t b = 0; b < n && !step.empty(); ++b) {
            // Inside a character: a quote cut there still shows the bytes before the cut.
            if (b > 0) take_stops(step, k + b, Utf8Char{});
            next.clear();
            for (std::size_t j : step) forms_of(text, j, value[k + b], [&](std::size_t e) { add_end(next, e); });
            step.swap(next);
        }
        if (n > 1)
            for (std::size_t j : ends)
                if (const std::size_t e = unicode_escape_end(text, j, ch.code_point)) add_end(step, e);
        if (step.empty()) return best;
        k += n;
        ends.swap(step);
    }
    return std::max(best, *std::max_element(ends.begin(), ends.end()));
}

void mask_secrets(std::string& text, std::span<const std::string_view> values) {
    if (text.empty()) return;
    // Kept per thread: every reply, header and error text of a venue comes
    // through here. Only views, so nothing secret stays in it.
    thread_local std::vector<std::string_view> sorted;
    sorted.clear();
    for (std::string_view v : values)
        if (!v.empty()) sorted.push_back(v);
    if (sorted.empty()) return;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string out;
    for (std::string_view v : sorted) {
        // A quote starts with the first byte in one of its forms.
        char starts[4] = {v[0], '%', '\\', v[0] == ' ' ? '+' : v[0]};
        const std::string_view start_set(starts, 4);
        std::size_t copied = 0;
        bool changed = false;
        out.clear();
        for (std::size_t i = text.find_first_of(start_set); i != std::string::npos;) {
            std::size_t end = secret_quote_end(text, i, v);
            if (end == i) {
                i = text.find_first_of(start_set, i + 1);
                continue;
            }
            // A mask never ends inside a character of the text: a start cut
            // inside a character of the value, where the text goes on with
            // another character of the same first bytes, takes the rest of
            // it (so well-formed UTF-8 stays well-formed).
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            out.append(text, copied, i - copied);
            out += kSecretMask;
            copied = end;
            changed = true;
            i = text.find_first_of(start_set, end);
        }
        if (!changed) continue;
        out.append(text, copied, std::string::npos);
        text.swap(out);
    }
}

std::string masked_secrets(std::string_view text, std::span<const std::string_view> values) {
    std::string out(text);
    mask_secrets(out, values);
    return out;
}

}  // namespace quorvel
