// Number formatting: see format.hpp. std::to_chars gives the shortest
// round-trip digits (without precision) and correctly rounded digits from
// the exact binary value (with precision), so all that is left here is the
// special values and writing scientific output positionally.
#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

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
    char buf[64];
    // The shortest form chooses between positional and scientific notation,
    // whichever is shorter, with the shortest round-trip digits either way.
    // Positional output is already the plain form below 1e15, where every
    // integer digit is significant (above it, positional output would spell
    // out the exact binary value instead of the shortest digits). This is
    // the common case (prices, sizes, limits) and costs one conversion.
    const bool small = std::fabs(x) < 1e15;
    auto res = small ? std::to_chars(buf, buf + sizeof buf, x)
                     : std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view shortest(buf, static_cast<size_t>(res.ptr - buf));
    const size_t epos = shortest.find('e');
    if (epos == std::string_view::npos) {
        out += shortest;
        return;
    }
    // Scientific ("d.ddde[+-]xx"): the same shortest digits written out
    // positionally. (The fixed form without precision would print the exact
    // binary value of large numbers, which is longer than the shortest
    // digits.)
    std::string_view mant = shortest.substr(0, epos);
    std::string_view exp_text = shortest.substr(epos + 1);
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    int exp10 = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    if (!mant.empty() && mant[0] == '-') {
        out += '-';
        mant.remove_prefix(1);
    }
    char digits[32];
    int n = 0;
    for (char c : mant)
        if (c != '.' && n < static_cast<int>(sizeof digits)) digits[n++] = c;
    const std::string_view d(digits, static_cast<size_t>(n));
    // value = 0.d1d2d3... * 10^(exp10 + 1)
    const int point = exp10 + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += d;
    } else if (point >= n) {
        out += d;
        out.append(static_cast<size_t>(point - n), '0');
    } else {
        out += d.substr(0, static_cast<size_t>(point));
        out += '.';
        out += d.substr(static_cast<size_t>(point));
    }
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

std::string fmt_fixed_signed(double x, int decimals) {
    std::string out;
    if (!std::isnan(x) && !std::signbit(x) && !std::isinf(x)) out += '+';
    append_fixed(out, x, decimals);
    return out;
}

}  // namespace quorvel
