// Hive identifiers and clock readings; see ids.hpp.
#include "hive/ids.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstring>
#include <stdexcept>

#include "core/siphash.hpp"

namespace quorvel::hive {

namespace {
// Seconds and nanoseconds since the epoch, or nullopt-like {-1} before it.
bool epoch_parts(int64_t& secs, int64_t& nanos) {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 0) return false;
    secs = ns / 1'000'000'000;
    nanos = ns % 1'000'000'000;
    return true;
}
}  // namespace

double wall_clock() {
    int64_t s, n;
    if (!epoch_parts(s, n)) return 0.0;
    return static_cast<double>(s) + static_cast<double>(n) / 1e9;
}

uint64_t clock_seed() {
    int64_t s, n;
    if (!epoch_parts(s, n)) return 1;
    return static_cast<uint64_t>(s) * 1'000'000'000ULL + static_cast<uint64_t>(n) + 1;
}

uint64_t thread_number() {
    static std::atomic<uint64_t> counter{1};
    thread_local uint64_t mine = counter.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

namespace {
// The clock reading hashed into an id. A double of present-day Unix seconds
// steps only every 2^-22 s (about 0.24 us), so two ids made back to back on
// one thread could read the same value and, with the same thread number,
// hash to the same digits; a table keyed by such ids (the coordinator's
// registry replaces an agent stored under the same id) would then silently
// lose a record. Each thread therefore hands out strictly increasing values:
// when the clock has not moved past the thread's last value (same step, or a
// clock set back), the next representable double above it is used. Together
// with the thread number this makes every (time, thread) message hashed in
// one process distinct.
double id_clock() {
    thread_local bool have_last = false;
    thread_local double last = 0.0;
    double t = wall_clock();
    if (have_last && !(t > last)) t = std::nextafter(last, std::numeric_limits<double>::infinity());
    have_last = true;
    last = t;
    return t;
}
}  // namespace

std::string new_hive_id(std::string_view prefix, std::size_t digits) {
    if (digits > 16) throw std::out_of_range("byte index " + std::to_string(digits) + " is out of bounds of the id");
    double t = id_clock();
    SipHasher13 h(0, 0);
    h.write_u64(std::bit_cast<uint64_t>(t));
    h.write_u64(thread_number());
    uint64_t v = h.finish();
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(prefix.size() + digits);
    out.append(prefix);
    for (std::size_t i = 0; i < digits; ++i) out += hex[(v >> (60 - 4 * i)) & 0xF];
    return out;
}

}  // namespace quorvel::hive
