// The pre-trade risk manager: the engine's risk limits and risk state, and
// the check every new order passes before it reaches a venue.
//
// `check_order` runs on every submission, from several threads at once, so it
// is built to be cheap and allocation-free when the order passes: the limits
// are plain fields, the daily figures and the kill-switch flag are atomics,
// the duplicate window is a flat open-addressing table of (fingerprint,
// instant) pairs under one mutex (no node allocation per order; the table
// only grows, rarely, when more distinct orders than it holds arrive within
// one window), and the rate limiter is a token bucket under another mutex.
// The two mutexes are never held together. Only a refusal allocates (the
// kill-switch reason or the market id it carries).
//
// The checks run in a fixed order and the first refusal wins: kill switch,
// price band (limit orders), size, projected position, notional price,
// projected notional, daily drawdown against the daily baseline, duplicate
// window (limit orders), rate limit. An order that only reduces a position
// (`only_reduces`) skips the projected position and notional: a limit meant
// to cap risk never blocks the order that lowers it (a position may stand
// above its limit, since resting buys are not counted).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/types.hpp"

namespace quorvel {

// Orders per minute with a burst allowance: starts full, refilled
// continuously by elapsed time, one token per order.
class TokenBucket {
public:
    TokenBucket(uint32_t refill_per_minute, uint32_t capacity, MonoClock::time_point now = MonoClock::now());

    // Takes a token when one is available; a refusal costs nothing.
    bool try_acquire(MonoClock::time_point now = MonoClock::now());

private:
    std::mutex lock_;
    double tokens_;
    MonoClock::time_point last_refill_;
    uint32_t refill_per_minute_;
    uint32_t capacity_;
};

// Fingerprint -> instant of the last passing check, for the duplicate
// window. Linear probing over a power-of-two table kept at most half full;
// removal shifts the following entries back so no tombstones build up; the
// purge of expired entries rebuilds into a spare table of the same size, so
// nothing is allocated unless the table has to grow.
class DedupTable {
public:
    explicit DedupTable(std::size_t initial_slots = 1024);

    std::size_t size() const { return size_; }
    // The instant stored for `fp`, as nanoseconds of the monotonic clock.
    std::optional<int64_t> find(uint64_t fp) const;
    // Stores `fp` -> `at`, replacing an earlier instant.
    void put(uint64_t fp, int64_t at);
    // Removes `fp`; returns the instant it held.
    std::optional<int64_t> erase(uint64_t fp);
    // Removes every entry whose age (now - at, 0 when negative) is at least
    // `window_ns`.
    void purge_expired(int64_t now, int64_t window_ns);

private:
    struct Slot {
        uint64_t fp;
        int64_t at;  // kEmpty marks a free slot
    };
    static constexpr int64_t kEmpty = INT64_MIN;

    std::size_t home(uint64_t fp) const { return static_cast<std::size_t>((fp * 0x9e3779b97f4a7c15ULL) >> shift_); }
    std::size_t probe(uint64_t fp) const;  // slot holding fp, or the free slot where it would go
    void grow();

    std::vector<Slot> slots_;
    std::vector<Slot> spare_;
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
    std::size_t size_ = 0;
};

class RiskManager {
public:
    // 2^-52, the tolerance of the position and drawdown comparisons.
    static constexpr double kEpsilon = 2.220446049250313e-16;
    // The duplicate window is purged of expired entries only while it holds
    // more than this many.
    static constexpr std::size_t kPurgeThreshold = 128;

    explicit RiskManager(const RiskConfig& config, MonoClock::time_point now = MonoClock::now());

    const RiskConfig& config() const { return config_; }

    // Decides whether `req` may go. `position` is the sum of the sizes of the
    // request market's Yes, No and Long positions, `notional` the portfolio
    // notional already net of netting pairs. Returns nothing when the order
    // passes, else the first violation. A passing limit order is recorded in
    // the duplicate window and every passing order takes a token; a request
    // refused by the rate limiter has already been recorded.
    std::optional<RiskViolation> check_order(const OrderRequest& req, double position, double notional,
                                             MonoClock::time_point now = MonoClock::now());
    // The same with `held`, the size of the position of the request's own
    // market and side, which tells whether the order only reduces it.
    std::optional<RiskViolation> check_order(const OrderRequest& req, double position, double notional, double held,
                                             MonoClock::time_point now = MonoClock::now());

    // Whether `req` only reduces the position of its market and side, of
    // size `held`: a sell no larger than it (within a relative 1e-9, the
    // rounding of summed fills). Positions are long per side, so a sell
    // beyond the held size would open a short at the venue (or sell what
    // the engine never saw) and is checked as any other order.
    static bool only_reduces(const OrderRequest& req, double held) {
        return req.order_side == OrderSide::Sell && held > 0.0 && req.size > 0.0 &&
               nothing_remaining(req.size - held, held);
    }

    // The position and notional the checks compare against, asked for only
    // when a check needs them (an order refused by an earlier check never
    // reads the position book).
    struct Projection {
        virtual std::pair<double, double> get() const = 0;
        // The size held on the request's market and side (asked for sells
        // only).
        virtual double held() const = 0;

    protected:
        ~Projection() = default;
    };
    // The same check with the projection computed on demand and the clock
    // read only when the duplicate window or the rate limiter needs it.
    std::optional<RiskViolation> check_order(const OrderRequest& req, const Projection& projection);

    // Removes a fingerprint from the duplicate window, so that an identical
    // order may go at once; returns the instant it was recorded at.
    std::optional<MonoClock::time_point> forget_order(uint64_t fingerprint);
    // Puts back a fingerprint taken out by forget_order (an amendment the
    // check refused keeps the old order's place in the window). When the
    // fingerprint was recorded again in between, the later instant stays.
    void restore_order(uint64_t fingerprint, MonoClock::time_point at);

    // Store finite values only; a non-finite value is refused with a WARN.
    void update_daily_pnl(double pnl);
    void set_daily_baseline(double baseline);
    double daily_pnl() const { return daily_pnl_.load(std::memory_order_relaxed); }
    double daily_baseline() const { return daily_baseline_.load(std::memory_order_relaxed); }

    // Switches on: the flag first, then the reason.
    void activate_kill_switch(std::string reason);
    // Switches off: the flag first, then the reason is removed.
    void deactivate_kill_switch();
    bool kill_switch_active() const { return kill_switch_active_.load(std::memory_order_relaxed); }
    std::optional<std::string> kill_switch_reason() const;

private:
    std::optional<RiskViolation> check(const OrderRequest& req, const Projection& projection,
                                       std::optional<MonoClock::time_point> now);
    std::optional<RiskViolation> check_duplicate(const OrderRequest& req, MonoClock::time_point now);

    const RiskConfig config_;
    const int64_t window_ns_;
    std::atomic<double> daily_pnl_{0.0};
    std::atomic<double> daily_baseline_{0.0};
    TokenBucket rate_limiter_;
    mutable std::shared_mutex reason_lock_;
    std::optional<std::string> kill_switch_reason_;
    std::mutex recent_lock_;
    DedupTable recent_orders_;
    // The next purge waits until the window holds this many entries: twice
    // what the last purge left (at least kPurgeThreshold + 1), so purges cost
    // constant time per order even when many orders are live in the window.
    std::size_t purge_at_size_ = kPurgeThreshold + 1;
    std::atomic<bool> kill_switch_active_{false};
};

}  // namespace quorvel
