// Number formatting: see format.hpp. std::to_chars in fixed mode already
// produces the shortest round-trip digits (without precision) and correctly
// rounded digits from the exact binary value (with precision), so all that
// is left here is the special values and the whole-number trimming.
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
    // The shortest round-trip digits come from the scientific form
    // ("d.ddde[+-]xx"); they are then written out positionally. (The fixed
    // form without precision would print the exact binary value of large
    // numbers, which is longer than the shortest digits.)
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t epos = sci.find('e');
    std::string_view mant = sci.substr(0, epos);
    int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) {
        out += '-';
        mant.remove_prefix(1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    // value = 0.d1d2d3... * 10^(exp10 + 1)
    int point = exp10 + 1;  // digits before the decimal point
    int n = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point), std::string::npos);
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
