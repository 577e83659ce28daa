// The pre-trade risk manager; see risk.hpp.
#include "engine/risk.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/log.hpp"

namespace quorvel {

namespace {

constexpr const char* kTarget = "_quorvel::risk";

int64_t to_ns(MonoClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

MonoClock::time_point from_ns(int64_t ns) {
    return MonoClock::time_point(std::chrono::duration_cast<MonoClock::duration>(std::chrono::nanoseconds(ns)));
}

// The window in nanoseconds; a window longer than the clock can express
// (about 292 years) never expires.
int64_t window_to_ns(uint64_t ms) {
    constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1'000'000;
    return ms > kMaxMs ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(ms) * 1'000'000;
}

int64_t age_ns(int64_t now, int64_t at) { return now > at ? now - at : 0; }

}  // namespace

// ---------------------------------------------------------------------------
// TokenBucket

TokenBucket::TokenBucket(uint32_t refill_per_minute, uint32_t capacity, MonoClock::time_point now)
    : tokens_(static_cast<double>(capacity)),
      last_refill_(now),
      refill_per_minute_(refill_per_minute),
      capacity_(capacity) {}

bool TokenBucket::try_acquire(MonoClock::time_point now) {
    std::lock_guard g(lock_);
    double elapsed = 0.0;
    if (now > last_refill_) elapsed = std::chrono::duration<double>(now - last_refill_).count();
    tokens_ = std::fmin(tokens_ + elapsed * static_cast<double>(refill_per_minute_) / 60.0,
                        static_cast<double>(capacity_));
    last_refill_ = now;
    if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// DedupTable

DedupTable::DedupTable(std::size_t initial_slots) {
    std::size_t n = 16;
    while (n < initial_slots) n <<= 1;
    slots_.assign(n, Slot{0, kEmpty});
    spare_.assign(n, Slot{0, kEmpty});
    mask_ = n - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
}

std::size_t DedupTable::probe(uint64_t fp) const {
    std::size_t i = home(fp);
    while (slots_[i].at != kEmpty && slots_[i].fp != fp) i = (i + 1) & mask_;
    return i;
}

std::optional<int64_t> DedupTable::find(uint64_t fp) const {
    const Slot& s = slots_[probe(fp)];
    if (s.at == kEmpty) return std::nullopt;
    return s.at;
}

void DedupTable::put(uint64_t fp, int64_t at) {
    std::size_t i = probe(fp);
    if (slots_[i].at == kEmpty) {
        // Kept at most half full, so probes stay short and one slot is
        // always free.
        if ((size_ + 1) * 2 > slots_.size()) {
            grow();
            i = probe(fp);
        }
        ++size_;
    }
    slots_[i] = Slot{fp, at};
}

std::optional<int64_t> DedupTable::erase(uint64_t fp) {
    std::size_t i = probe(fp);
    if (slots_[i].at == kEmpty) return std::nullopt;
    const int64_t at = slots_[i].at;
    // Backward-shift deletion: move every following entry of the cluster
    // whose home does not lie cyclically in (i, j] into the hole.
    std::size_t j = i;
    for (;;) {
        j = (j + 1) & mask_;
        if (slots_[j].at == kEmpty) break;
        const std::size_t k = home(slots_[j].fp);
        const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (!stays) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i].at = kEmpty;
    --size_;
    return at;
}

void DedupTable::purge_expired(int64_t now, int64_t window_ns) {
    for (Slot& s : spare_) s.at = kEmpty;
    std::swap(slots_, spare_);
    size_ = 0;
    for (const Slot& s : spare_) {
        if (s.at == kEmpty || age_ns(now, s.at) >= window_ns) continue;
        slots_[probe(s.fp)] = s;
        ++size_;
    }
}

void DedupTable::grow() {
    const std::size_t n = slots_.size() * 2;
    std::vector<Slot> old(n, Slot{0, kEmpty});
    std::swap(old, slots_);
    spare_.assign(n, Slot{0, kEmpty});
    mask_ = n - 1;
    shift_ -= 1;
    for (const Slot& s : old)
        if (s.at != kEmpty) slots_[probe(s.fp)] = s;
}

// ---------------------------------------------------------------------------
// RiskManager

RiskManager::RiskManager(const RiskConfig& config, MonoClock::time_point now)
    : config_(config),
      window_ns_(window_to_ns(config.dedup_window_ms)),
      rate_limiter_(config.rate_limit_sustained, config.rate_limit_burst, now) {}

std::optional<RiskViolation> RiskManager::check_order(const OrderRequest& req, double position, double notional,
                                                      MonoClock::time_point now) {
    return check_order(req, position, notional, 0.0, now);
}

std::optional<RiskViolation> RiskManager::check_order(const OrderRequest& req, double position, double notional,
                                                      double held, MonoClock::time_point now) {
    struct Fixed final : Projection {
        std::pair<double, double> value;
        double held_on_side;
        Fixed(std::pair<double, double> v, double h) : value(v), held_on_side(h) {}
        std::pair<double, double> get() const override { return value; }
        double held() const override { return held_on_side; }
    };
    return check(req, Fixed({position, notional}, held), now);
}

std::optional<RiskViolation> RiskManager::check_order(const OrderRequest& req, const Projection& projection) {
    return check(req, projection, std::nullopt);
}

std::optional<RiskViolation> RiskManager::check(const OrderRequest& req, const Projection& projection,
                                                std::optional<MonoClock::time_point> at) {
    const RiskConfig& c = config_;

    // 1. Kill switch.
    if (kill_switch_active_.load(std::memory_order_relaxed)) {
        std::shared_lock g(reason_lock_);
        return RiskViolation::kill_switch_active(kill_switch_reason_ ? *kill_switch_reason_ : "unknown");
    }

    const bool limit = req.order_type == OrderType::Limit;
    const bool sell = req.order_side == OrderSide::Sell;
    const double price = req.price, size = req.size;

    // 2. Price band, limit orders only; both bounds inclusive.
    if (limit && (std::isnan(price) || price < c.price_min || price > c.price_max))
        return RiskViolation::invalid_price(price, c.price_min, c.price_max);

    // 3. Size.
    if (!(size > 0.0 && size <= c.max_order_size)) return RiskViolation::invalid_size(size, c.max_order_size);

    // 4. Projected position, unless the order only reduces the position of
    // its side. A sell beyond the tracked position is allowed (the venue
    // may hold more than the engine saw) but worth a warning.
    const bool reducing = sell && only_reduces(req, projection.held());
    const auto [position, notional] = reducing ? std::pair<double, double>{} : projection.get();
    if (!reducing) {
        double projected;
        if (sell) {
            if (size > position + kEpsilon)
                QV_WARN(kTarget, "sell exceeds tracked position \u2014 potential naked short",
                        {"market", req.market_id}, {"sell_size", size}, {"position", position});
            projected = std::fmax(position - size, 0.0);
        } else {
            projected = position + size;
        }
        if (projected > c.max_position_per_market)
            return RiskViolation::position_limit_exceeded(req.market_id, projected, c.max_position_per_market);
    }

    // 5. The price the order is valued at: the top of the band for a market
    // order, whose own price means nothing.
    const double notional_price = limit ? price : c.price_max;
    if (!std::isfinite(notional_price)) return RiskViolation::invalid_price(notional_price, c.price_min, c.price_max);

    // 6. Projected notional (a reducing order lowers it).
    if (!reducing) {
        const double projected_notional =
            sell ? std::fmax(notional - size * notional_price, 0.0) : notional + size * notional_price;
        if (projected_notional > c.max_portfolio_notional)
            return RiskViolation::portfolio_notional_exceeded(projected_notional, c.max_portfolio_notional);
    }

    // 7. Daily drawdown against the daily baseline.
    const double p = daily_pnl_.load(std::memory_order_relaxed);
    const double b = daily_baseline_.load(std::memory_order_relaxed);
    if (!std::isfinite(b)) {
        QV_WARN(kTarget, "non-finite drawdown baseline, skipping check");
    } else {
        double drawdown;
        if (std::fabs(b) > kEpsilon)
            drawdown = (b - p) / std::fabs(b) * 100.0;
        else
            drawdown = p < -kEpsilon ? 100.0 : 0.0;
        if (drawdown > c.max_daily_drawdown_pct)
            return RiskViolation::daily_drawdown_exceeded(drawdown, c.max_daily_drawdown_pct);
    }

    // 8. Duplicate window, limit orders only. A window of zero holds no
    // order, so it is not kept at all.
    const MonoClock::time_point now = at ? *at : MonoClock::now();
    if (limit && window_ns_ > 0)
        if (auto v = check_duplicate(req, now)) return v;

    // 9. Rate limit (the window lock is released by now).
    if (!rate_limiter_.try_acquire(now)) return RiskViolation::rate_limit_exceeded();

    return std::nullopt;
}

std::optional<RiskViolation> RiskManager::check_duplicate(const OrderRequest& req, MonoClock::time_point now) {
    const uint64_t fp = req.dedup_hash();
    const int64_t now_ns = to_ns(now);
    std::lock_guard g(recent_lock_);
    // Expired entries never count as duplicates, so when they are dropped
    // only decides how much memory the window holds: purging once the
    // window has doubled since the last purge bounds it at twice the live
    // entries without a full pass per order.
    if (recent_orders_.size() >= purge_at_size_) {
        recent_orders_.purge_expired(now_ns, window_ns_);
        purge_at_size_ = std::max(kPurgeThreshold + 1, 2 * recent_orders_.size());
    }
    if (auto at = recent_orders_.find(fp); at && age_ns(now_ns, *at) < window_ns_)
        return RiskViolation::duplicate_order();
    recent_orders_.put(fp, now_ns);
    return std::nullopt;
}

std::optional<MonoClock::time_point> RiskManager::forget_order(uint64_t fingerprint) {
    std::lock_guard g(recent_lock_);
    auto at = recent_orders_.erase(fingerprint);
    if (!at) return std::nullopt;
    return from_ns(*at);
}

void RiskManager::restore_order(uint64_t fingerprint, MonoClock::time_point at) {
    const int64_t at_ns = to_ns(at);
    std::lock_guard g(recent_lock_);
    if (auto cur = recent_orders_.find(fingerprint); cur && *cur >= at_ns) return;
    recent_orders_.put(fingerprint, at_ns);
}

void RiskManager::update_daily_pnl(double pnl) {
    if (!std::isfinite(pnl)) {
        QV_WARN(kTarget, "ignoring non-finite daily PnL update", {"pnl", pnl});
        return;
    }
    daily_pnl_.store(pnl, std::memory_order_relaxed);
}

void RiskManager::set_daily_baseline(double baseline) {
    if (!std::isfinite(baseline)) {
        QV_WARN(kTarget, "ignoring non-finite daily baseline", {"baseline", baseline});
        return;
    }
    daily_baseline_.store(baseline, std::memory_order_relaxed);
}

void RiskManager::activate_kill_switch(std::string reason) {
    kill_switch_active_.store(true, std::memory_order_relaxed);
    std::unique_lock g(reason_lock_);
    kill_switch_reason_ = std::move(reason);
}

void RiskManager::deactivate_kill_switch() {
    kill_switch_active_.store(false, std::memory_order_relaxed);
    std::unique_lock g(reason_lock_);
    kill_switch_reason_.reset();
}

std::optional<std::string> RiskManager::kill_switch_reason() const {
    std::shared_lock g(reason_lock_);
    return kill_switch_reason_;
}

}  // namespace quorvel
