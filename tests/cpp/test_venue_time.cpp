// The venues' time and query texts: reading time stamps, writing fill
// cursors, percent-encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exchanges/venue_time.hpp"

using namespace quorvel::venue;

// Each case pairs a text with the seconds since the Unix epoch that the parser must return, and 0
// stands for an unreadable text. So the valid "1970-01-01T00:00:00Z" and any rejected text give
// the same result.
TEST(VenueTime, ParsesVenueTimeStamps) {
    const std::pair<const char*, double> cases[] = {
        {"2024-03-01T12:30:45Z", 1709296245.0},
        {"2024-03-01T12:30:45.250Z", 1709296245.25},
        {"2024-02-29T12:30:05.5Z", 1709209805.5},
        {"2024-03-01T12:30:45z", 1709296245.0},
        {"2024-03-01T12:30:45", 1709296245.0},              // no zone: UTC
        {"2024-03-01T12:30:45+00:00", 1709296245.0},
        {"2024-03-01T12:30:45+02:00", 1709289045.0},        // the offset is applied
        {"2024-03-01T07:30:45.125-05:00", 1709296245.125},
        {"2024-03-01T14:30:45+0200", 1709296245.0},
        {"2024-03-01T14:30:45+02", 1709296245.0},
        {"  2024-03-01T12:30:45Z \t\n", 1709296245.0},
        {"2024-03-01T12", 1709294400.0},                    // minute and second 0
        {"2024-03-01T12:30", 1709296200.0},
        {"1709296245.5", 1709296245.5},
        {"+1709296245", 0.0},                               // a number text is a JSON number
        {"1.7e9", 1.7e9},
        {"1970-01-01T00:00:00Z", 0.0},
        {"1970-01-02T00:00:00Z", 86400.0},
        {"1969-12-31T23:59:59Z", -1.0},
        {"2000-02-29T00:00:00Z", 951782400.0},
        // Unreadable: 0.
        {"2024-03-01", 0.0},
        {"2024-03-01 12:30:45", 0.0},
        {"2024-13-01T00:00:00Z", 0.0},
        {"2024-00-01T00:00:00Z", 0.0},
        {"2024-02-31T00:00:00Z", 0.0},
        {"2023-02-29T00:00:00Z", 0.0},
        {"1900-02-29T00:00:00Z", 0.0},
        {"2024-01-01T24:00:00Z", 0.0},
        {"2024-01-01T10:60:00Z", 0.0},
        {"2024-01-01T10:00:60Z", 0.0},
        {"2024-01-01T10:00:00:00Z", 0.0},
        {"2024-01-01T10::00Z", 0.0},
        {"2024-01-01T", 0.0},
        {"2024-01-01T10:00:00.Z", 0.0},
        {"2024-01-01T10:00:00.5xZ", 0.0},
        {"2024-01-01T10:00:00+2", 0.0},
        {"2024-01-01T10:00:00+24:00", 0.0},
        {"2024-01-xxT10:00:00Z", 0.0},
        {"2024-01-01-05T10:00:00Z", 0.0},
        {"inf", 0.0},
        {"nan", 0.0},
        {"", 0.0},
        {"   ", 0.0},
    };
    // The streamed text names the failing case, because one loop runs all of them. Equality is
    // exact: for example, "+02:00" must subtract 7200 from 1709296245, giving exactly 1709289045.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_venue_time(text), want) << text;
}

// Covers the three date forms of HTTP: "Sun, 06 Nov 1994 …", "Sunday, 06-Nov-94 …" and the asctime
// layout. Each must name the instant 784111777. Two-digit years resolve here to 1994 and 2024.
TEST(VenueTime, ReadsHttpDatesInTheirThreeForms) {
    // The rejections show that each form is matched strictly. Names and "GMT" are case-sensitive,
    // and day names must match their form. A four-digit year is refused in the two-digit form, and
    // an ISO or numeric text is not accepted as a fallback.
    const std::pair<const char*, double> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777.0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777.0},  // more than 50 years ahead: the century before
        {"Friday, 01-Mar-24 12:30:45 GMT", 1709296245.0},
        {"Sun Nov  6 08:49:37 1994", 784111777.0},
        {"Sun Nov 06 08:49:37 1994", 784111777.0},
        {" Thu Feb 29 12:30:05 2024\r\n", 1709209805.0},
        // None of them, or no such instant: 0.
        {"sun, 06 nov 1994 08:49:37 gmt", 0.0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", 0.0},
        {"Sun, 06-Nov-94 08:49:37 GMT", 0.0},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", 0.0},
        {"Someday, 06-Nov-94 08:49:37 GMT", 0.0},
        {"Sun Nov  6 08:49:37 94", 0.0},
        {"Sun Nov  6 08:49:37 GMT 1994", 0.0},
        {"Xyz Nov  6 08:49:37 1994", 0.0},
        {"Thu Feb 30 12:30:05 2024", 0.0},
        {"Sun Nov  6 24:00:00 1994", 0.0},
        {"Sun Nov  6 08:4x:37 1994", 0.0},
        {"1994-11-06T08:49:37Z", 0.0},
        {"784111777", 0.0},
        {"", 0.0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_http_date(text), want) << text;
}

// Cursor texts are rounded to the millisecond and written with a fraction unless it rounds to
// zero. An example is 1709209805.0004, which still shows ".000" while 1709209805.0 shows none.
// Negative, infinite and NaN inputs clamp to the epoch, and huge ones clamp to the last second of
// year 9999.
TEST(VenueTime, WritesCursorTimes) {
    const std::pair<double, const char*> cases[] = {
        {1700000000.0, "2023-11-14T22:13:20Z"},
        {1700000000.25, "2023-11-14T22:13:20.250Z"},
        {1709209805.5, "2024-02-29T12:30:05.500Z"},
        {1709209805.0004, "2024-02-29T12:30:05.000Z"},  // a fraction is always written
        {1709209805.9996, "2024-02-29T12:30:06.000Z"},
        {86400.0, "1970-01-02T00:00:00Z"},
        {951782400.0, "2000-02-29T00:00:00Z"},
        {0.0, "1970-01-01T00:00:00Z"},
        {-5.0, "1970-01-01T00:00:00Z"},
        {std::numeric_limits<double>::infinity(), "1970-01-01T00:00:00Z"},
        {std::nan(""), "1970-01-01T00:00:00Z"},
        {1e300, "9999-12-31T23:59:59Z"},
    };
    // The round-trip values have fractions that are exact in binary (.5, .125, .75). Writing at
    // millisecond precision and reading back therefore restores the same double.
    for (const auto& [secs, want] : cases) EXPECT_EQ(format_venue_time(secs), want) << secs;
    // Written and read back: the same instant, to the millisecond.
    for (double t : {1.5, 1234567890.125, 1709296245.75, 4102444800.0})
        EXPECT_DOUBLE_EQ(parse_venue_time(format_venue_time(t)), t) << t;
}

// Only A–Z, a–z, 0–9 and "-._~" pass through. Every other byte becomes "%" plus two uppercase hex
// digits, so a ":" inside a cursor time becomes "%3A".
TEST(VenueTime, PercentEncodesEverythingButUnreserved) {
    EXPECT_EQ(percent_encode("2023-11-14T22:13:20.250Z"), "2023-11-14T22%3A13%3A20.250Z");
    EXPECT_EQ(percent_encode("a=b+c/d"), "a%3Db%2Bc%2Fd");
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode(" *&?#%"), "%20%2A%26%3F%23%25");
    // Multi-byte UTF-8 is not treated as a unit: each of the two bytes gets its own escape.
    EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");  // one group per byte
    // The length-3 constructor keeps the embedded NUL, which a plain C string would cut off. The
    // encoder must therefore work from the string's size and not stop at the first zero byte.
    EXPECT_EQ(percent_encode(std::string("a\0b", 3)), "a%00b");
    EXPECT_EQ(percent_encode(""), "");
}
