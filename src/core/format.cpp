// Number formatting: see format.hpp. std::to_chars in fixed mode already
// produces the shortest round-trip digits (without precision) and correctly
// rounded digits from the exact binary value (with precision), so all that
// is left here is the special values and the whole-number trimming.
#include "core/format.hpp"

#include <charconv>
#include <cmath>

namespace quorvel {

namespace {
bool append_special(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}
}  // namespace

void append_plain(std::string& out, double x) {
    if (append_special(out, x)) return;
    // Largest fixed rendering: 309 integer digits, or ~330 fractional ones.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    out.append(buf, res.ptr);
}

void append_fixed(std::string& out, double x, int decimals) {
    if (append_special(out, x)) return;
    if (decimals < 0) decimals = 0;
    char buf[400 + 64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
    if (res.ec != std::errc{}) {
        // Only reachable with an absurd precision; fall back to the plain form.
        append_plain(out, x);
        return;
    }
    out.append(buf, res.ptr);
}

std::string fmt_plain(double x) {
    std::string s;
    append_plain(s, x);
    return s;
}

std::string fmt_fixed(double x, int decimals) {
    std::string s;
    append_fixed(s, x, decimals);
    return s;
}

}  // namespace quorvel
