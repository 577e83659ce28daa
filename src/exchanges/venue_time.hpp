// The time and query texts of the venues' fill listings: reading a venue's
// time stamp as Unix seconds, writing a fill cursor as a UTC date-time, and
// percent-encoding a cursor for a query string.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

namespace quorvel::venue {

// Unix seconds of a venue time stamp, 0 when it cannot be read:
// - a decimal number of seconds ("1709209805.5"; a number that is not
//   finite reads as 0);
// - or an ISO 8601 date-time "YYYY-MM-DDThh:mm:ss" with an optional
//   fraction and a zone: "Z", a numeric offset "+HH:MM", "+HHMM" or "+HH"
//   (applied, so the result is the instant in UTC), or none (taken as
//   UTC). Minutes and seconds may be left off ("2024-03-01T12"). The date
//   must exist (no 31 February) and the clock read at most 23:59:59.
// Blanks around the text are ignored.
double parse_venue_time(std::string_view text);

// Unix seconds of an HTTP `Date` header in any of HTTP's three forms:
// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), "Sunday, 06-Nov-94
// 08:49:37 GMT" (RFC 850: a two-digit year more than 50 years ahead of the
// present one is the century before) and "Sun Nov  6 08:49:37 1994"
// (asctime). Names are matched as HTTP writes them (case matters; no
// locale is consulted). 0 when it is none of them or no such instant.
double parse_http_date(std::string_view text);

// The UTC date-time text of Unix seconds: "2023-11-14T22:13:20Z" for whole
// seconds, else rounded to the millisecond, "2023-11-14T22:13:20.250Z".
// Seconds that are not finite or not after 1970 give "1970-01-01T00:00:00Z",
// seconds after the year 9999 "9999-12-31T23:59:59Z".
std::string format_venue_time(double secs);

// The latest time a venue's fill may carry, in Unix seconds: the end of the
// year 9999 (what format_venue_time writes for later times). A later stamp
// (1e308, read from a broken reply) is no fill's time: fill_time books it
// as unknown (0), on every venue, so it reaches neither a watermark nor an
// integer query parameter, and the venue's later fills are read as usual.
inline constexpr double kLatestVenueSecs = 253402300800.0;

// How far behind ours a venue's clock may be and still lose nothing: the
// fill listings of a run's first minutes start this much earlier for the
// fills of the client's own orders, and a look-up that lists a market's
// orders since one was made starts this much (and a minute) before it, so a
// venue that stamped the order earlier still lists it (a listing that missed
// it would read as the order never placed).
inline constexpr double kVenueClockBehindSecs = 300.0;

// Where a look-up that lists a market's orders since one was made at
// `created_at` starts: a minute before it, and a venue clock behind ours
// (`behind`: the allowance, or how far it was behind when the order was
// sent, VenueHttp::listing_reach).
inline double order_listing_start(double created_at, double behind = kVenueClockBehindSecs) {
    return created_at - 60.0 - behind;
}

// A fill's time as it is booked: the venue's stamp, or 0 (time unknown)
// where it cannot be a fill's time (not a number, not after 1970, or past
// the year 9999: kLatestVenueSecs), as for a stamp that cannot be read.
// Such a fill is never taken for history by its time, and moves neither a
// watermark nor a read mark. `unit` is the stamp's to a second (1000 for
// milliseconds).
inline double fill_time(double secs, double unit = 1.0) {
    return std::isfinite(secs) && secs > 0.0 && secs < kLatestVenueSecs * unit ? secs : 0.0;
}

// Seconds held to [0, kLatestVenueSecs] (NaN gives 0), so that a time taken
// from a reply or a journal row converts to an integer query parameter
// without overflow, whatever it was.
inline double bounded_venue_secs(double secs) {
    return secs > 0.0 ? (secs < kLatestVenueSecs ? secs : kLatestVenueSecs) : 0.0;
}

// Every byte but ASCII letters, digits and "-._~" (RFC 3986's unreserved
// set) written as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

}  // namespace quorvel::venue
