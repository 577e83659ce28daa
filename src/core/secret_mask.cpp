#include "core/secret_mask.hpp"
#include "core/text.hpp"

#include <algorithm>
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

}  // namespace

std::size_t secret_quote_end(std::string_view text, std::size_t at, std::string_view value) {
    if (value.empty()) return at;
    // Most candidates fail on the first byte: no allocation for them.
    bool starts = false;
    forms_of(text, at, value[0], [&](std::size_t) { starts = true; });
    if (!starts) return at;
    // The spans that match the value's first k bytes, as their end
    // positions: each byte moves every end through each form it can take.
    std::vector<std::size_t> ends{at}, next_ends;
    for (char c : value) {
        next_ends.clear();
        for (std::size_t j : ends)
            forms_of(text, j, c, [&](std::size_t e) {
                if (std::find(next_ends.begin(), next_ends.end(), e) == next_ends.end()) next_ends.push_back(e);
            });
        if (next_ends.empty()) return at;
        ends.swap(next_ends);
    }
    return *std::max_element(ends.begin(), ends.end());
}

void mask_secrets(std::string& text, std::span<const std::string_view> values) {
    std::vector<std::string_view> sorted;
    for (std::string_view v : values)
        if (!v.empty()) sorted.push_back(v);
    if (sorted.empty() || text.empty()) return;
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
            const std::size_t end = secret_quote_end(text, i, v);
            if (end == i) {
                i = text.find_first_of(start_set, i + 1);
                continue;
            }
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
