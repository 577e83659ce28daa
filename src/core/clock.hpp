// Clocks used across the system: wall-clock Unix seconds as a double (what
// records and the journal store) and a monotonic clock for rate limits,
// windows and uptime.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel {

// Current wall-clock time as Unix seconds with sub-second precision; 0.0
// if the clock reads before 1970.
inline double now_secs() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    double s = std::chrono::duration<double>(d).count();
    return s > 0 ? s : 0.0;
}

using MonoClock = std::chrono::steady_clock;

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d (month 1 to
// 12; a day past its month's end runs on into the next month).
inline int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace quorvel
