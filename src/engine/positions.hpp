// The engine's position book: one Position per (market, instrument side),
// kept current from fills, with running totals (realized and unrealized P&L,
// portfolio notional, number of open positions) that status queries and the
// pre-trade risk check read without walking the book.
//
// Positions are long-only per side: a Buy adds to the position of its side,
// a Sell reduces it and realises P&L, never going below zero. The book is a
// sharded concurrent map; `apply_fill` holds one shard write lock while it
// changes the position and releases it before it touches the totals, so a
// reader may briefly see a changed position next to an old total. The totals
// are atomics (a floating add is a compare-and-swap loop), so each is updated
// on its own without a lock and can never be left half written.
//
// The count of open positions follows sizes: a fill that takes a position
// from not above zero to above zero opens one, a fill that takes it from
// above zero to not above zero closes one, anything else (a zero-size fill
// included) leaves the count alone; it never goes below zero.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sharded_map.hpp"
#include "core/types.hpp"

namespace quorvel {

// Key of the book: market id and instrument side.
struct PositionKey {
    std::string market_id;
    Side side = Side::Yes;
};
// The same key without owning the market id, for lookups.
struct PositionKeyRef {
    std::string_view market_id;
    Side side = Side::Yes;
};

struct PositionKeyHash {
    using is_transparent = void;
    std::size_t operator()(const PositionKeyRef& k) const noexcept {
        std::size_t h = std::hash<std::string_view>{}(k.market_id);
        return h ^ (static_cast<std::size_t>(k.side) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
    std::size_t operator()(const PositionKey& k) const noexcept { return (*this)(PositionKeyRef{k.market_id, k.side}); }
};
struct PositionKeyEq {
    using is_transparent = void;
    static PositionKeyRef ref(const PositionKey& k) { return {k.market_id, k.side}; }
    static PositionKeyRef ref(const PositionKeyRef& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        PositionKeyRef x = ref(a), y = ref(b);
        return x.side == y.side && x.market_id == y.market_id;
    }
};

class PositionManager {
public:
    // Below this a summed size counts as zero.
    static constexpr double kSizeTolerance = 1e-10;
    // 2^-52: changes and P&L at or below this count as zero.
    static constexpr double kPnlTolerance = 2.220446049250313e-16;

    // `shards` 0 picks the map's default shard count.
    explicit PositionManager(std::size_t shards = 0) : book_(shards) {}

    // Applies a fill to the position of (fill.market_id, fill.side) and to the
    // totals. A fill whose price, size or fee is not finite is refused: WARN
    // "rejecting fill with non-finite numeric field" and false, nothing
    // changed. Returns true when the fill was applied.
    bool apply_fill(const Fill& fill);

    // Sets the unrealized P&L of one position to (mark - avg) x size x
    // multiplier and moves the unrealized total by the change. A non-finite
    // mark is refused with WARN "ignoring non-finite mark price"; a missing
    // position is ignored. Returns whether a position was updated.
    bool update_mark_price(std::string_view market_id, Side side, double mark_price);

    // A copy of one position.
    std::optional<Position> get(std::string_view market_id, Side side) const;

    // The size of one position (0 when there is none).
    double size_of(std::string_view market_id, Side side) const;
    // Sum of the sizes of the market's Yes, No and Long positions.
    double market_exposure(std::string_view market_id) const;
    // That sum and the portfolio notional.
    std::pair<double, double> market_size(std::string_view market_id) const;
    // Size-weighted average entry price over the market's three sides; 0 when
    // they hold nothing.
    double market_avg_price(std::string_view market_id) const;

    // Copies of the positions whose size is above 0 (map order).
    std::vector<Position> open_positions() const;
    // Copies of the positions whose size is above 0 or whose realized P&L is
    // not zero (closed positions that made or lost money stay in).
    std::vector<Position> snapshot() const;

    // Rebuilds the four totals from the book. Meant for quiet moments (state
    // recovery, reconciliation with a venue): fills applied while it walks
    // the book may be lost from the totals.
    void recompute_totals();

    // Enters a position under (market_id, side), replacing the one there; the
    // totals are not touched (call recompute_totals afterwards).
    void insert(Position position);
    // Removes every position for which `pred(const Position&)` is true;
    // returns how many were removed. The totals are not touched.
    std::size_t remove_if(const std::function<bool(const Position&)>& pred);

    double total_realized_pnl() const { return total_realized_.load(std::memory_order_relaxed); }
    double total_unrealized_pnl() const { return total_unrealized_.load(std::memory_order_relaxed); }
    double portfolio_notional() const { return notional_.load(std::memory_order_relaxed); }
    uint32_t active_positions() const { return active_.load(std::memory_order_relaxed); }

private:
    void decrement_active();

    ShardedMap<PositionKey, Position, PositionKeyHash, PositionKeyEq> book_;
    std::atomic<double> total_realized_{0.0};
    std::atomic<double> total_unrealized_{0.0};
    std::atomic<double> notional_{0.0};
    std::atomic<uint32_t> active_{0};
};

}  // namespace quorvel
