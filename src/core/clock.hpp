// Clocks used across the system: wall-clock Unix seconds as a double (what
// records and the journal store) and a monotonic clock for rate limits,
// windows and uptime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvel {

// Seconds the tests add to the clocks below, to play a step of the
// machine's clock (`wall`) or a pause of the process (both): 0 unless a
// test sets them through the network seam (net/seam.hpp); the product
// never does.
struct ClockShift {
    static inline std::atomic<double> wall{0.0};
    static inline std::atomic<double> mono{0.0};
};

// Current wall-clock time as Unix seconds with sub-second precision; 0.0
// if the clock reads before 1970.
inline double now_secs() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    double s = std::chrono::duration<double>(d).count() + ClockShift::wall.load(std::memory_order_relaxed);
    return s > 0 ? s : 0.0;
}

using MonoClock = std::chrono::steady_clock;

// The monotonic clock of the bounds a step of the machine's clock must not
// move (when a placement may still be taken by its venue).
inline MonoClock::time_point mono_now() {
    return MonoClock::now() + std::chrono::duration_cast<MonoClock::duration>(
                                  std::chrono::duration<double>(ClockShift::mono.load(std::memory_order_relaxed)));
}

// The instant on the monotonic clock (mono_now) of the wall-clock stamp
// `stamp` (Unix seconds, in the past), as far back as the wall clock reads
// it now: never later than now (a stamp ahead of the clock counts as now),
// at most a year back, and now for a stamp that is no number. For a record
// of an earlier run, converted once, so that later steps of the machine's
// clock do not move the bounds counted from it.
inline MonoClock::time_point mono_of_wall(double stamp) {
    double age = now_secs() - stamp;
    if (!(age > 0.0)) age = 0.0;
    age = age < 365.0 * 86400.0 ? age : 365.0 * 86400.0;
    return mono_now() - std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(age));
}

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
