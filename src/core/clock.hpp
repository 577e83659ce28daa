// Clocks used across the system: wall-clock Unix seconds as a double (what
// records and the journal store) and a monotonic clock for rate limits,
// windows and uptime.
#pragma once

#include <chrono>

namespace quorvel {

// Current wall-clock time as Unix seconds with sub-second precision; 0.0
// if the clock reads before 1970.
inline double now_secs() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    double s = std::chrono::duration<double>(d).count();
    return s > 0 ? s : 0.0;
}

using MonoClock = std::chrono::steady_clock;

}  // namespace quorvel
