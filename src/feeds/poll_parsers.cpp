// Parsers of the polling feeds' replies (see poll_parsers.hpp).
#include "feeds/poll_parsers.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/format.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/secret_mask.hpp"
#include "feeds/poll_kinds.hpp"

namespace quorvel::feeds {

// Integers of either sign become doubles, so a uint64 above 2^53 may round. Strings, booleans,
// null, arrays, objects and a null pointer all give nullopt.
std::optional<double> json_number(const json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

// The JSON number is tried first. A string goes through read_number_text, so "1.5" and 1.5 read
// alike. Any other kind, or a null pointer, gives nullopt.
std::optional<double> number_or_text(const json::value* v) {
    if (auto n = json_number(v)) return n;
    if (v && v->is_string()) return read_number_text(v->get_string());
    return std::nullopt;
}

// The pointer points into `v` and is valid only while that document lives. An array, string or
// number as `v` gives null, not an error.
const json::value* member(const json::value& v, std::string_view key) {
    const json::object* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

std::variant<json::value, std::string> parse_json_doc(std::string_view text) {
    boost::system::error_code ec;
    size_t used = 0;
    json::value v = read_json(text, ec, &used);
    if (!ec) return v;
    size_t line = 1, col = 1;
    for (size_t i = 0; i < used && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return ec.message() + " at line " + std::to_string(line) + " column " + std::to_string(col);
}

// ---- order-book sides ------------------------------------------------------------------------------------

namespace {
// One level of a side in cents: [cents, quantity]; nullopt when it is
// passed over, counted in `non_finite` for a non-finite price or quantity.
// A level whose first two items are not both JSON numbers says nothing
// usable (a quantity as text, null or missing is no quantity of 0).
std::optional<BookLevel> read_kalshi_level(const json::value& e, size_t& non_finite) {
    // Items after the second are ignored. A non-array element or one with fewer than two items is
    // skipped without being counted.
    const json::array* a = e.if_array();
    if (!a || a->size() < 2) return std::nullopt;
    const auto cents = json_number(&(*a)[0]);
    const auto qty = json_number(&(*a)[1]);
    if (!cents || !qty) return std::nullopt;
    // Only this case adds to `non_finite`; the other skips are silent.
    if (!std::isfinite(*cents) || !std::isfinite(*qty)) {
        ++non_finite;
        return std::nullopt;
    }
    // The test is made on the dollar value, so a positive cents value too small to survive the
    // division by 100 is dropped as zero is. The negated form also drops NaN.
    if (!(*cents / 100.0 > 0.0)) return std::nullopt;  // in dollars too
    return BookLevel{*cents, *qty};
}

// The levels of one side in cents, highest first.
std::vector<BookLevel> kalshi_cents(const json::value& book, std::string_view key, size_t& non_finite) {
    std::vector<BookLevel> out;
    const json::value* side = member(book, key);
    // A missing side, or a side that is not an array, gives an empty list and not a failure.
    if (!side || !side->is_array()) return out;
    for (const auto& e : side->get_array())
        if (auto l = read_kalshi_level(e, non_finite)) out.push_back(*l);
    // The sort is stable, so levels with equal prices keep the order of the reply.
    std::stable_sort(out.begin(), out.end(), [](const BookLevel& a, const BookLevel& b) { return a.first > b.first; });
    return out;
}

// The vector is taken by value and divided in place, so 45 cents becomes 0.45.
std::vector<BookLevel> to_dollars(std::vector<BookLevel> levels) {
    for (auto& l : levels) l.first /= 100.0;
    return levels;
}
}  // namespace

// Logs one warning per skipped level, so three bad levels give three identical lines.
void warn_kalshi_non_finite(size_t count) {
    for (size_t i = 0; i < count; ++i)
        QV_WARN("_quorvel::feeds::kalshi_book", "kalshi feed: skipping orderbook level with NaN/Inf price or qty");
}

// Unlike kalshi_yes_book, this emits its own warnings before returning.
std::vector<BookLevel> parse_price_levels(const json::value& book, std::string_view key) {
    size_t non_finite = 0;
    std::vector<BookLevel> out = to_dollars(kalshi_cents(book, key, non_finite));
    warn_kalshi_non_finite(non_finite);
    return out;
}

KalshiYesBook kalshi_yes_book(const json::value& book) {
    KalshiYesBook out;
    // Both sides add to the same `out.non_finite`, so the count covers the whole book.
    out.bids = to_dollars(kalshi_cents(book, "yes", out.non_finite));
    // The NO bids come highest first, so their offers come lowest first.
    // Cents keep whole-cent offers exact (1 - 0.55 is not 0.45 in binary).
    for (const auto& [cents, qty] : kalshi_cents(book, "no", out.non_finite))
        if (cents < 100.0) out.asks.emplace_back((100.0 - cents) / 100.0, qty);
    return out;
}

// ---- broker snapshot fields ------------------------------------------------------------------------------

double ibkr_snapshot_field(const json::value& entry, std::string_view field) {
    // An absent field gives 0.0. A value that is neither a number nor a string also stays 0.0.
    const json::value* v = member(entry, field);
    if (!v) return 0.0;
    double out = 0.0;
    if (auto n = json_number(v)) {
        out = *n;
    } else if (v->is_string()) {
        std::string_view s = v->get_string();
        // The runs are stripped in the order C, H, c, h, and each run may be of any length, so
        // "CH84.5" reads as 84.5.
        for (char c : {'C', 'H', 'c', 'h'})
            while (!s.empty() && s.front() == c) s.remove_prefix(1);
        out = read_number_text(s).value_or(0.0);
    }
    // Infinite or NaN results become 0.0, whether they came from a number or from a text.
    return std::isfinite(out) ? out : 0.0;
}

// ---- calendar --------------------------------------------------------------------------------------------

std::vector<CalendarEvent> parse_calendar_events(std::string_view text) {
    std::vector<CalendarEvent> out;
    auto doc = parse_json_doc(text);
    const json::value* v = std::get_if<json::value>(&doc);
    // An unreadable document and a top level that is not an array both give an empty list, just as
    // an empty array does.
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->get_array()) {
        const json::value* name = member(e, "name");
        auto ts = json_number(member(e, "timestamp"));
        // A time past a double's range reads as an infinity: no time at all,
        // so the event is left out as one without a timestamp is.
        if (!name || !name->is_string() || !ts || !std::isfinite(*ts)) continue;
        // A missing or non-string type becomes "other", which calendar_type_code maps to 99.
        const json::value* type = member(e, "type");
        out.push_back({std::string(name->get_string()),
                       type && type->is_string() ? std::string(type->get_string()) : std::string("other"), *ts});
    }
    return out;
}

double calendar_type_code(std::string_view type) {
    // The type is lower-cased first, so "CPI" and "cpi" both give 2. Both "nfp" and "jobs" give 3.
    const std::string t = ascii_lower(type);
    static const std::array<std::pair<std::string_view, double>, 8> codes{{
        {"fomc", 1.0}, {"cpi", 2.0}, {"nfp", 3.0}, {"jobs", 3.0}, {"gdp", 4.0}, {"earnings", 5.0}, {"ppi", 6.0},
        {"pce", 7.0}}};
    for (const auto& [k, code] : codes)
        if (t == k) return code;
    return 99.0;
}

// ---- dotted JSON paths -----------------------------------------------------------------------------------

namespace {
std::optional<uint64_t> path_index(std::string_view segment) {
    // One leading '+' is allowed. "-1" fails because from_chars into an unsigned type rejects a
    // minus sign. A value past uint64 fails as out of range. "2x" fails because the whole segment
    // must be consumed.
    if (!segment.empty() && segment[0] == '+') segment.remove_prefix(1);
    if (segment.empty()) return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), n);
    if (ec != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
    return n;
}

}  // namespace

double finite_number_of(const json::value* v) {
    // Works like number_or_text, but infinities and NaN become 0.0, so the result is always
    // finite.
    const double out = number_or_text(v).value_or(0.0);
    return std::isfinite(out) ? out : 0.0;
}

const json::value* json_path_value(const json::value& doc, const std::optional<std::string>& path,
                                   std::string_view default_key) {
    // Without a path, only the top-level default key is looked up. With a path, default_key plays
    // no part.
    if (!path) return member(doc, default_key);
    const json::value* cur = &doc;
    std::string_view rest = *path;
    while (cur && !rest.empty()) {
        const size_t dot = rest.find('.');
        const std::string_view segment = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
        // Empty segments are skipped, so "a..b", ".a.b" and "a.b." all select as "a.b", and a path
        // of only dots selects the whole document.
        if (segment.empty()) continue;
        const json::array* arr = cur->if_array();
        auto idx = path_index(segment);
        // A numeric segment is used as an index only when the current value is an array and the
        // index is in range. On an object, "0" is looked up as a key. An out-of-range index falls
        // through to member, which gives null for an array and ends the walk.
        if (arr && idx && *idx < arr->size()) cur = &(*arr)[*idx];
        else cur = member(*cur, segment);
    }
    return cur;
}

double json_path_number(const json::value& doc, const std::optional<std::string>& path,
                        std::string_view default_key) {
    return finite_number_of(json_path_value(doc, path, default_key));
}

std::string json_found_text(const json::value* v) {
    // Picks the singular or plural suffix, giving "1 key" but "3 keys".
    auto count = [](size_t n, const char* one, const char* many) {
        return std::to_string(n) + (n == 1 ? one : many);
    };
    if (!v) return "nothing";
    switch (v->kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return v->get_bool() ? "true" : "false";
        case json::kind::string:
            // The string itself is never returned, only the number it holds or its size() in a
            // count.
            if (auto n = read_number_text(v->get_string())) return "the number text " + fmt_plain(*n);
            return "a text that is no number (" + count(v->get_string().size(), " character)", " characters)");
        case json::kind::object: return "an object of " + count(v->get_object().size(), " key", " keys");
        case json::kind::array: return "an array of " + count(v->get_array().size(), " item", " items");
        // The remaining kinds are the three number kinds, all formatted through fmt_plain.
        default: return fmt_plain(json_number(v).value_or(0.0));
    }
}

// ---- scoreboard and weather ------------------------------------------------------------------------------

std::string espn_event_status(const json::value& event) {
    std::string s = "unknown";
    if (const json::value* st = member(event, "status"))
        if (const json::value* ty = member(*st, "type"))
            if (const json::value* n = member(*ty, "name"); n && n->is_string()) s = std::string(n->get_string());
    s = ascii_lower(std::move(s));
    // The text is lower-cased before the removal, so "STATUS_IN_PROGRESS" becomes "in_progress".
    // Every occurrence is erased, not only a prefix; 7 is the length of "status_".
    for (size_t p; (p = s.find("status_")) != std::string::npos;) s.erase(p, 7);
    return s;
}

uint8_t nws_severity_rank(std::string_view severity) {
    // Matching ignores case. Unknown or empty texts give 0, which ranks below every named level.
    const std::string t = ascii_lower(severity);
    if (t == "minor") return 1;
    if (t == "moderate") return 2;
    if (t == "severe") return 3;
    if (t == "extreme") return 4;
    return 0;
}

double parse_wind_speed(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
    size_t j = i;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) ++j;
    // The run holds digits and dots starting at the first digit. A leading minus is skipped as a
    // non-digit, so "-5 mph" gives 5. A text with no digit at all gives 0.0.
    if (i == j) return 0.0;
    auto v = read_number_text(text.substr(i, j - i));
    return v && std::isfinite(*v) ? *v : 0.0;
}

// ---- chain words -----------------------------------------------------------------------------------------

namespace {

// A 256-bit word from 64 hex digits, limbs least significant first.
using Word = std::array<uint64_t, 4>;
std::optional<Word> read_word(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    Word w{};
    for (size_t i = 0; i < 64; ++i) {
        const int d = hex_digit_value(hex[i]);
        if (d < 0) return std::nullopt;
        // Digit i counts from the most significant end. i=0 lands at bit 252 (limb 3, shift 60)
        // and i=63 at bit 0 of limb 0. Exactly 64 digits with no prefix are required.
        const size_t bit = (63 - i) * 4;
        w[bit / 64] |= static_cast<uint64_t>(d) << (bit % 64);
    }
    return w;
}
Word negate(Word w) {
    // Negates in two's complement: each limb is inverted and one is added, with the carry moving
    // to the next limb only while a limb wraps to zero. Example: the word 1 becomes all ones in
    // every limb, which is -1.
    uint64_t carry = 1;
    for (auto& l : w) {
        l = ~l + carry;
        carry = (carry && l == 0) ? 1 : 0;
    }
    return w;
}
double to_double(const Word& w) {
    long double v = 0.0L;
    // Evaluates in Horner form from the top limb down, with base 2^64 in long double. The result
    // rounds to a double, so values past 2^53 lose their low bits.
    for (size_t i = 4; i-- > 0;) v = v * 18446744073709551616.0L + static_cast<long double>(w[i]);
    return static_cast<double>(v);
}
// Up to `max_digits` significant hex digits as an unsigned value; nullopt for
// none, too many or a non-hex character.
std::optional<unsigned __int128> read_hex_value(std::string_view s, size_t max_digits) {
    while (!s.empty() && s.front() == '0') s.remove_prefix(1);
    // Leading zeros don't count toward max_digits. An all-zero text strips to empty and gives
    // nullopt, which callers turn into 0 through value_or. 32 digits fill exactly 128 bits, so no
    // shift overflows.
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    unsigned __int128 v = 0;
    for (char c : s) {
        const int d = hex_digit_value(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<unsigned>(d);
    }
    return v;
}
}  // namespace

std::optional<DecodedCtfCall> decode_ctf_call(std::string_view input) {
    if (input.substr(0, 2) == "0x") input.remove_prefix(2);
    // The selector is the first 8 hex digits after an optional lower-case 0x.
    if (input.size() < 72) return std::nullopt;
    const std::string_view sel = input.substr(0, 8);
    if (sel != "fe729aaf" && sel != "d798eff6") return std::nullopt;
    const std::string_view args = input.substr(8);
    // At least eight 64-digit argument words (512 digits) are required, or the call is refused.
    if (args.size() < 512) return std::nullopt;
    DecodedCtfCall out;
    // Word 6 starts at 6*64 = 384. A word of all zeros or with more than 32 significant digits
    // gives 0, and 2500000 gives a size of 2.5.
    out.size = static_cast<double>(read_hex_value(args.substr(384, 64), 32).value_or(0)) / 1'000'000.0;
    // Word 8 at offset 512 is read only when present. is_buy stays true when that word is absent,
    // zero or unreadable; only a nonzero side makes it false.
    if (args.size() >= 576) {
        auto side = read_hex_value(args.substr(512, 64), 16);
        out.is_buy = !(side && *side != 0);
    }
    return out;
}

std::string rpc_error_text(const json::value& error, std::span<const std::string_view> secrets) {
    const json::value* m = member(error, "message");
    // A missing or non-string message gives the fixed text, which quotes nothing from the reply.
    if (!m || !m->is_string()) return "RPC error: unknown RPC error";
    return "RPC error: " + masked_secrets(std::string_view(m->get_string()), secrets);
}

std::variant<RoundData, std::string> decode_latest_round_data(std::string_view body, uint8_t decimals,
                                                              std::span<const std::string_view> secrets) {
    auto doc = parse_json_doc(body);
    if (auto* e = std::get_if<std::string>(&doc)) return "invalid JSON: " + *e;
    const json::value& v = std::get<json::value>(doc);
    // An error member is reported even when a result is also present.
    if (const json::value* err = member(v, "error")) return rpc_error_text(*err, secrets);
    const json::value* res = member(v, "result");
    if (!res || !res->is_string()) return std::string("missing 'result' field");
    std::string_view hex = res->get_string();
    // Accepts both 0x and 0X, whereas decode_ctf_call strips only a lower-case 0x.
    if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
    const std::string fail = "failed to decode latestRoundData";
    // 320 digits make five words; only words 1 and 3 are read.
    if (hex.size() < 320) return fail;
    auto answer = read_word(hex.substr(64, 64));
    auto updated = read_word(hex.substr(192, 64));
    if (!answer || !updated) return fail;
    // The word is negative when its first hex digit is 8 or more, since that sets its top bit. Its
    // magnitude is then the two's-complement negation, and the sign is applied after conversion. A
    // word of 64 f digits gives a = -1.
    const bool negative = hex_digit_value(hex[64]) >= 8;
    double a = negative ? -to_double(negate(*answer)) : to_double(*answer);
    RoundData r;
    // With decimals 8, an answer of 123456789 gives a price of 1.23456789.
    r.price = a / std::pow(10.0, static_cast<double>(decimals));
    r.updated_at = to_double(*updated);
    return r;
}

}  // namespace quorvel::feeds
