// HTTP dates: any text reads as 0 or as whole seconds; and every instant
// written in the IMF-fixdate and asctime forms (formatted here from its
// civil date, computed independently of the reader) reads back as itself.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "exchanges/venue_time.hpp"
#include "fuzz_target.hpp"

namespace {

constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 a Thursday
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Year, month (1-12) and day of the days since 1970-01-01 (the proleptic
// Gregorian calendar, by its 400-year era).
void civil(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s(reinterpret_cast<const char*>(data), size);
    const double any = quorvel::venue::parse_http_date(s);
    fuzz_check(any == 0.0 || (std::isfinite(any) && any == std::floor(any)), fuzz_hex(s));

    // An instant from the input's first bytes, up to the year 9999.
    unsigned long long t = 0;
    for (size_t i = 0; i < size && i < 8; ++i) t = t << 8 | data[i];
    t %= 253402300800ULL;
    const long long days = static_cast<long long>(t / 86400);
    const unsigned secs = static_cast<unsigned>(t % 86400);
    long long y;
    unsigned m, d;
    civil(days, y, m, d);
    char imf[64], asc[64];
    std::snprintf(imf, sizeof imf, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kDays[days % 7], d, kMonths[m - 1], y,
                  secs / 3600, secs / 60 % 60, secs % 60);
    std::snprintf(asc, sizeof asc, "%s %s %2u %02u:%02u:%02u %04lld", kDays[days % 7], kMonths[m - 1], d,
                  secs / 3600, secs / 60 % 60, secs % 60, y);
    // The reader's 0 means "no date": the epoch itself cannot be told apart.
    if (t == 0) return 0;
    fuzz_check(quorvel::venue::parse_http_date(imf) == static_cast<double>(t), imf);
    fuzz_check(quorvel::venue::parse_http_date(asc) == static_cast<double>(t), asc);
    return 0;
}

std::vector<std::string> quorvel_fuzz_dictionary() {
    return {"Sun, ", "Sunday, ", "Mon", "Nov", "Feb", " GMT", "06 Nov 1994 ", "06-Nov-94 ", "Nov  6 ", "08:49:37",
            "1994", "29 Feb 2000", "29 Feb 1900", "31 Apr", "24:00:00", "23:59:60", " ", ","};
}
