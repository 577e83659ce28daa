/*
 * Parses venue time stamps and HTTP Date headers into Unix seconds, writes Unix seconds back as
 * UTC date-times, and percent-encodes query text. Each parser trims blanks and then picks its form
 * by a fixed shape: a plain number, an ISO date-time split at 'T', or one of HTTP's three date
 * layouts. Every numeric part is read through int_of or digits_of, the calendar is checked with
 * leap and a month table, and days_from_civil does the conversion. civil_from_days is its inverse,
 * used for formatting and for the present year of two-digit HTTP years. Every parse failure
 * answers 0 rather than an error, so 0 also means unknown.
 */
#include "exchanges/venue_time.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace quorvel::venue {

namespace {

// A decimal integer with an optional leading "+", and nothing else.
std::optional<int64_t> int_of(std::string_view s) {
    // A single leading '+' is dropped, and the next check turns away a second sign ("++5", "+-5")
    // or a '-'. Negatives therefore never parse, and from_chars must consume every byte, so "12a"
    // and "" give nullopt.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// These are the six bytes the C locale counts as white space, tested directly so that no locale is
// consulted.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of a proleptic Gregorian date (days_from_civil, in
// core/clock.hpp), and back.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Traced for z = 0: z becomes 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, so d = 1,
    // m = 1 and y = 369 + 1600 + 1 = 1970. The era line is a floor division, so negative z rounds
    // down rather than toward zero.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // Months come out with mp 0 as March and mp 10 and 11 as January and February, so those two
    // are counted into the following year.
    y = yoe + era * 400 + (m <= 2);
}

}  // namespace

double parse_venue_time(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    // A plain number of seconds is taken first, so "1709209805.5" never reaches the date-time
    // parser. An infinite or NaN number gives 0, like any unreadable text.
    if (auto v = read_number_text(s)) return std::isfinite(*v) ? *v : 0.0;

    // The date is everything before the first 'T' and the clock everything after it, so the date's
    // own dashes are never taken for a negative zone offset.
    const size_t t = s.find('T');
    if (t == std::string_view::npos) return 0.0;
    std::string_view date = s.substr(0, t), time = s.substr(t + 1);
    // The zone: "Z", or a numeric offset after the clock (applied).
    int64_t offset = 0;
    // The zone is split off before the fraction and the clock fields are read. For
    // "12:30:00+05:30" the offset is +19800 s, which is subtracted at the end, so the result is
    // 07:00 UTC. "+0530" and "+05" take the same path, and more than one colon in the zone is
    // refused.
    if (!time.empty() && (time.back() == 'Z' || time.back() == 'z')) {
        time.remove_suffix(1);
    } else if (size_t z = time.find_first_of("+-"); z != std::string_view::npos) {
        std::string_view zone = time.substr(z + 1);
        const int sign = time[z] == '-' ? -1 : 1;
        time = time.substr(0, z);
        std::string digits;
        for (char c : zone)
            if (c != ':') digits.push_back(c);
        if (digits.size() != 2 && digits.size() != 4) return 0.0;
        auto hh = int_of(std::string_view(digits).substr(0, 2));
        auto mm = digits.size() == 4 ? int_of(std::string_view(digits).substr(2, 2)) : std::optional<int64_t>(0);
        if (!hh || !mm || *hh > 23 || *mm > 59 || zone.find(':') != zone.rfind(':')) return 0.0;
        offset = sign * (*hh * 3600 + *mm * 60);
    }
    // Year, month and day are split at the first two dashes, and the third part runs to the end,
    // so a trailing "-x" fails in int_of.
    int64_t ymd[3];
    for (int i = 0; i < 3; ++i) {
        const size_t dash = i < 2 ? date.find('-') : date.size();
        if (dash == std::string_view::npos) return 0.0;
        auto v = int_of(date.substr(0, dash));
        if (!v) return 0.0;
        ymd[i] = *v;
        date = dash < date.size() ? date.substr(dash + 1) : std::string_view{};
    }
    double fraction = 0.0;
    // The fraction must be all digits and is read as "0.<digits>", so ":00.250" adds 0.25 to the
    // whole seconds at the end. It never enters the integer clock fields.
    if (size_t dot = time.find('.'); dot != std::string_view::npos) {
        std::string_view f = time.substr(dot + 1);
        if (f.empty() || !std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0.0;
        fraction = read_number_text("0." + std::string(f)).value_or(0.0);
        time = time.substr(0, dot);
    }
    // Hour, then optional minute and second.
    int64_t hms[3] = {0, 0, 0};
    // Fields are taken up to each colon, and a missing colon ends the loop. So "12" and "12:30"
    // leave the later fields at 0, and a colon after the seconds is refused.
    for (int i = 0; i < 3; ++i) {
        const size_t colon = time.find(':');
        auto v = int_of(time.substr(0, colon));
        if (!v) return 0.0;
        hms[i] = *v;
        if (colon == std::string_view::npos) break;
        if (i == 2) return 0.0;  // a fourth clock field
        time = time.substr(colon + 1);
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int64_t y = ymd[0], m = ymd[1], d = ymd[2];
    // int_of has already turned away negative years. The year cap keeps the seconds near 3.2e13 at
    // most, far inside int64_t.
    if (m < 1 || m > 12 || y > 999999) return 0.0;
    const int64_t mdays = kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
    if (d < 1 || d > mdays || hms[0] > 23 || hms[1] > 59 || hms[2] > 59) return 0.0;
    // The offset is subtracted to turn the local clock into UTC, and the fraction is added last,
    // in double.
    const int64_t secs = days_from_civil(y, m, d) * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2] - offset;
    return static_cast<double>(secs) + fraction;
}

std::string format_venue_time(double secs) {
    // Both non-finite and non-positive input fall back to the epoch text. The bound is
    // kLatestVenueSecs's value, so anything at or past it is pinned to the last second of 9999.
    if (!std::isfinite(secs) || secs <= 0 || secs >= 253402300800.0)  // before 1970 or after year 9999
        return secs >= 253402300800.0 && std::isfinite(secs) ? "9999-12-31T23:59:59Z" : "1970-01-01T00:00:00Z";
    const double whole = std::floor(secs);
    const bool fractional = secs > whole;
    // Whole seconds skip the multiply and round, and anything else is rounded to milliseconds
    // before splitting. Traced for 1700000000.25: total is 1700000000, ms 250, days 19675 and rest
    // 80000 s, which prints 22:13:20 followed by ".250".
    int64_t ms = fractional ? std::llround(secs * 1000.0) : static_cast<int64_t>(whole) * 1000;
    const int64_t total = ms / 1000;
    ms %= 1000;
    const int64_t days = total / 86400;
    const int64_t rest = total % 86400;
    int64_t y = 0;
    unsigned mo = 0, d = 0;
    civil_from_days(days, y, mo, d);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                          static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                          static_cast<long long>(rest % 60));
    std::string out(buf, static_cast<size_t>(n));
    if (fractional) {
        std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
        out += buf;
    }
    out += 'Z';
    return out;
}

// Each byte outside the unreserved set becomes '%' followed by its high and low nibble in
// upper-case hex, so " " gives "%20" and "/" gives "%2F". The unsigned char keeps bytes of 0x80
// and above within 0..255, so both nibbles index hx.
std::string percent_encode(std::string_view text) {
    static constexpr char hx[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hx[u >> 4];
            out += hx[u & 15];
        }
    }
    return out;
}

namespace {

constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDayNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};

template <std::size_t N>
bool one_of(const std::string_view (&names)[N], std::string_view s) {
    return std::find(std::begin(names), std::end(names), s) != std::end(names);
}

// Only ASCII digits (a space first where `padded`: asctime's " 6").
std::optional<int64_t> digits_of(std::string_view d, bool padded = false) {
    // Only one padding space is dropped, and only when something follows it. So " 6" reads 6,
    // while " " and "  6" fail.
    if (padded && d.size() > 1 && d.front() == ' ') d.remove_prefix(1);
    if (d.empty() || !std::all_of(d.begin(), d.end(), ascii_digit))
        return std::nullopt;
    return int_of(d);
}

// The Unix seconds of a day, month name and year with a clock "hh:mm:ss"
// (a leap second read as the next second), 0 when any part cannot be read.
double http_instant(std::optional<int64_t> year, std::string_view month_name, std::optional<int64_t> day,
                    std::string_view clock) {
    // The month is matched with exact case against the three-letter names, and its index plus one
    // is the month number. The clock must be exactly "hh:mm:ss".
    const auto month = std::find(std::begin(kMonthNames), std::end(kMonthNames), month_name);
    if (month == std::end(kMonthNames) || !year || !day || clock.size() != 8 || clock[2] != ':' || clock[5] != ':')
        return 0.0;
    const auto hour = digits_of(clock.substr(0, 2)), minute = digits_of(clock.substr(3, 2)),
               second = digits_of(clock.substr(6, 2));
    if (!hour || !minute || !second) return 0.0;
    const int64_t m = month - std::begin(kMonthNames) + 1;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int64_t last = kDays[m - 1] + (m == 2 && leap(*year) ? 1 : 0);
    // Years are held to 1970..9999. A second of 60 is accepted and simply added, so 23:59:60 lands
    // on the next day's 00:00:00.
    if (*year < 1970 || *year > 9999 || *day < 1 || *day > last || *hour > 23 || *minute > 59 || *second > 60)
        return 0.0;
    return static_cast<double>(days_from_civil(*year, m, *day) * 86400 + *hour * 3600 + *minute * 60 + *second);
}

// The year of a two-digit RFC 850 year: the one with those last digits
// that is not more than 50 years after the present year.
int64_t full_year(int64_t two_digits) {
    // The present year comes from now_secs. When the present year ends in 25, a two-digit 94 lands
    // in the previous century and 30 in the current one.
    int64_t now_year = 0;
    unsigned m = 0, d = 0;
    civil_from_days(static_cast<int64_t>(std::floor(now_secs() / 86400.0)), now_year, m, d);
    int64_t year = now_year - now_year % 100 + two_digits;
    if (year > now_year + 50) year -= 100;
    return year;
}

}  // namespace

// Each form is recognised by its exact length and by separators at fixed byte positions, and its
// fields are sliced by position and validated in http_instant. A misplaced byte therefore gives 0,
// never a partial read.
double parse_http_date(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    // IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT": 29 bytes, fixed places.
    if (s.size() == 29 && one_of(kDayNames, s.substr(0, 3)) && s.substr(3, 2) == ", " && s[7] == ' ' &&
        s[11] == ' ' && s[16] == ' ' && s.substr(25) == " GMT")
        return http_instant(digits_of(s.substr(12, 4)), s.substr(8, 3), digits_of(s.substr(5, 2)), s.substr(17, 8));
    // asctime, "Sun Nov  6 08:49:37 1994" (the day padded with a space, or
    // with a zero): 24 bytes, no zone (GMT).
    if (s.size() == 24 && one_of(kDayNames, s.substr(0, 3)) && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' &&
        s[19] == ' ')
        return http_instant(digits_of(s.substr(20, 4)), s.substr(4, 3), digits_of(s.substr(8, 2), true),
                            s.substr(11, 8));
    // RFC 850, "Sunday, 06-Nov-94 08:49:37 GMT": the day's full name, then
    // 22 bytes with a two-digit year.
    const size_t comma = s.find(", ");
    // Once a full day name and ", " match, the text is committed to this form. A wrong length or
    // separator returns 0 without any other form being tried.
    if (comma != std::string_view::npos && one_of(kLongDayNames, s.substr(0, comma))) {
        const std::string_view rest = s.substr(comma + 2);
        if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT")
            return 0.0;
        // A year that is not two digits stays empty, which makes http_instant answer 0.
        std::optional<int64_t> year = digits_of(rest.substr(7, 2));
        if (year) year = full_year(*year);
        return http_instant(year, rest.substr(3, 3), digits_of(rest.substr(0, 2)), rest.substr(10, 8));
    }
    return 0.0;
}

}  // namespace quorvel::venue
