// Reading JSON texts: every reader of the system (feed messages, polled
// replies, the collector, venue replies, configuration) takes its documents
// and its numbers from here, so that a JSON number always becomes the double
// nearest to its text (what Python's float() of the text gives).
//
// Boost.JSON's own conversion of a number with a fraction or an exponent is
// fast but not correctly rounded: it scales the digits by a power of ten in
// double arithmetic, which is exact only while the digits fit a double (at
// most 15 of them here) and the power of ten is exact too; a 17-digit price,
// as JavaScript and Python write them, comes back one unit in the last place
// off about a third of the time. The parser also hands every number's text to
// its handler: `json_double` keeps the parser's value where it is exact (the
// common short prices: a length test and a scan for an exponent) and
// converts the text again with std::from_chars, which rounds correctly,
// where it may not be. Integers stay the parser's: int64, then uint64, then
// a double past 2^64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

namespace boost::json {
class value;
}
namespace boost::system {
class error_code;
}

namespace quorvel {

namespace detail {
// The correctly rounded conversion of a JSON number text (see json_double).
double json_double_of_text(std::string_view text);
// The number text read as a JSON document of that one number: what the
// parser's limits refuse (an exponent beyond its range) is no number.
std::optional<double> number_text_by_parser(std::string_view text);
}  // namespace detail

// Whether the number text `p` of `n` characters (at most 16) has an
// exponent: an 'e' or 'E' among its bytes, tested eight at a time (two
// overlapping loads cover the text without reading past it).
inline bool json_short_number_has_exponent(const char* p, std::size_t n) {
    if (n < 4) {
        bool e = false;
        for (std::size_t i = 0; i < n; ++i) e |= (p[i] | 0x20) == 'e';
        return e;
    }
    uint64_t a = 0, b = 0;
    if (n >= 8) {
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
    } else {
        uint32_t a4, b4;
        std::memcpy(&a4, p, 4);
        std::memcpy(&b4, p + n - 4, 4);
        a = a4 | 0x2020202000000000ULL;  // the missing bytes read as blanks
        b = b4 | 0x2020202000000000ULL;
    }
    // Lower case makes 'E' an 'e'; a byte of x is zero where the text has an 'e'.
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL, es = 0x6565656565656565ULL;
    const uint64_t x = (a | 0x2020202020202020ULL) ^ es, y = (b | 0x2020202020202020ULL) ^ es;
    return (((x - ones) & ~x) | ((y - ones) & ~y)) & highs;
}

// The double nearest to the JSON number `text`, given the parser's value
// `fast` for it. `text` must be the whole number: a parser written the whole
// JSON text at once (more = false) hands it to on_double in one piece.
inline double json_double(double fast, std::string_view text) {
    // A number without an exponent in at most 16 characters has at most 15
    // digits (beside its point and sign): the parser divided those digits,
    // exact in a double, by an exact power of ten at most 1e15, one correctly
    // rounded operation.
    if (text.size() <= 16 && !json_short_number_has_exponent(text.data(), text.size())) return fast;
    return detail::json_double_of_text(text);
}

// The number a text holds, read by the rule of the JSON number it would be
// unquoted: the whole text must be a JSON number
// (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: no "+" before it, no
// leading point or zero, no words, no blanks); its value is the double
// nearest to it, and a value out of a double's range is infinity or zero by
// its magnitude, with the text's sign (an exponent beyond the parser's
// range is refused, as in a JSON document). Every reader of numbers sent as text
// (feeds, the collector, venue replies) takes them from here, so a number
// reads the same whether it came as a JSON number or as a text.
//
// Inline, for the streams' hot paths: the grammar scan also gathers the
// digits, and a text without an exponent of at most 15 digits is those
// digits (exact in a double) divided by an exact power of ten, one correctly
// rounded operation, as json_double's short path argues; any other text is
// converted from its characters.
inline std::optional<double> read_number_text(std::string_view text) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = text.data();
    const char* const end = p + text.size();
    auto digit = [&] { return p != end && static_cast<unsigned char>(*p - '0') < 10; };
    const bool neg = p != end && *p == '-';
    if (neg) ++p;
    uint64_t m = 0;  // the digits; wraps past 19 of them, used only up to 15
    std::size_t digits = 0, frac = 0;
    if (p != end && *p == '0') {
        ++p;
    } else if (digit()) {
        for (; digit(); ++p, ++digits) m = m * 10 + static_cast<unsigned>(*p - '0');
    } else {
        return std::nullopt;
    }
    if (p != end && *p == '.') {
        ++p;
        if (!digit()) return std::nullopt;
        for (; digit(); ++p, ++frac) m = m * 10 + static_cast<unsigned>(*p - '0');
        digits += frac;
    }
    bool exponent = false;
    std::size_t exponent_digits = 0;  // without leading zeros
    if (p != end && (*p | 0x20) == 'e') {
        exponent = true;
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (!digit()) return std::nullopt;
        while (p != end && *p == '0') ++p;
        for (; digit(); ++p) ++exponent_digits;
    }
    if (p != end) return std::nullopt;
    if (!exponent && digits <= 15) {
        const double v = static_cast<double>(m) / kPow10[frac];
        return neg ? -v : v;
    }
    // An exponent of a billion or more is near the parser's limit, which
    // refuses the document: the parser decides, so a text and a JSON number
    // are refused alike.
    if (exponent_digits >= 10) return detail::number_text_by_parser(text);
    return detail::json_double_of_text(text);
}

// Reads one JSON document, as Boost.JSON's parse(text, ec) with its default
// options does (standard JSON only, nesting up to 32, valid UTF-8, the last of
// duplicated keys kept, white space allowed after the document), with numbers
// read as above. On failure `ec` holds the parser's error and the result is
// null. `used`, when given, receives where reading stopped: the first byte
// after the document and its trailing white space (a byte that is not white
// space makes the error extra_data), or the end of the text when the text
// itself is at fault.
boost::json::value read_json(std::string_view text, boost::system::error_code& ec, std::size_t* used = nullptr);

// read_json for a listing: the elements of a top-level array are not kept.
// Each is built alone, in a small buffer of the reader's own (the heap only
// for an element larger than it), handed to `each` and freed before the
// next is read, so a long listing costs the memory of one element; the
// result is then an empty array. Any other document is returned whole, as
// read_json returns it, and a text read_json refuses is refused alike (the
// elements before the fault have been handed on).
boost::json::value read_json_each(std::string_view text, boost::system::error_code& ec,
                                  const std::function<void(const boost::json::value&)>& each);

// read_json for a text of a caller's size: polls for interrupts (without
// throwing) as it reads; a stop ends the read with `stopped` set (and an
// error in `ec`), and the caller raises the interrupt.
boost::json::value read_json_polled(std::string_view text, boost::system::error_code& ec, bool& stopped);

}  // namespace quorvel
