// The engine's order table: every order the engine made, keyed by its id,
// and the count of open orders that the engine's status reports.
//
// The key is always the order's `id`: the engine's own UUID until the venue
// answers, then the venue's order id (`rekey`). The table is a sharded
// concurrent map because submissions, cancellations and fill processing run
// on several threads at once; every operation holds one shard lock for its
// own duration only, so no lock of the table is ever held while a venue is
// called.
//
// An order being submitted is first entered under the engine's own id and
// only later known by the venue's id. Such an order waits in a short
// in-flight list (one entry per submission on its way to a venue, so a
// handful at most) instead of the hashed table, and `rekey` moves it into
// the table once, under its final id: every order is entered in the table
// exactly once for its whole life. Every lookup, change and listing sees the
// in-flight orders too. A lookup that misses the table checks the list and
// then the table again, and the move from the list into the table happens
// under the list's lock, so an order being re-keyed is never missed by a
// lookup; listings hold the list's lock for their whole walk, so they see
// each order exactly once.
//
// The open count is kept by the table itself rather than by its callers:
// every operation that enters, removes or changes an order compares whether
// the order was open before and after, under the same shard write lock, and
// moves the count by the difference. The count therefore equals the number of
// open orders in the table whenever no operation is in flight, whichever path
// closed an order (rejection, fill, cancel, expiry, shutdown) and however
// those paths interleave; re-keying and the replacement of an amended order
// leave it unchanged without any bookkeeping at the call site. A decrement
// never takes the count below zero.
//
// The ids of the table's open orders are also kept by market beside it, so
// that a listing of one market's open orders reads only those: every
// operation that enters, removes or changes an order of the table files it
// under the same shard write lock (the index's own mutex is taken under it,
// innermost), and a listing copies the market's ids out, lets the index go
// and reads each order under its shard lock, with the in-flight list's lock
// held throughout as a whole listing does.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/sharded_map.hpp"
#include "core/types.hpp"

namespace quorvel {

class OrderManager {
    // The hooks the table's insertions and removals run under the shard's
    // write lock. Defined ahead of the members that use them: a function
    // whose return type is deduced cannot be called before its definition.
    //
    // The hook of an insertion into the table: the order it replaced leaves
    // the index, the order entered joins it when open.
    auto entered() {
        return [this](const Order* replaced, const Order& now) {
            if (replaced) refile(replaced->is_open(), *replaced, false);
            refile(false, now);
        };
    }
    // The hook of a removal from the table: the order taken out leaves the
    // index.
    auto left() {
        return [this](const Order& o) { refile(o.is_open(), o, false); };
    }

public:
    // The order table: each order is stored once, keyed by its own id.
    struct IdOf {
        std::string_view operator()(const Order& o) const { return o.id; }
    };
    using Table = ShardedMap<std::string, Order, TextHash, TextEq, IdOf>;

    // Orders the table makes room for ahead (address space only until
    // used), so the first ones never make it re-index or move entries.
    static constexpr std::size_t kReserve = 1 << 16;

    // `shards` 0 picks the map's default shard count.
    explicit OrderManager(std::size_t shards = 0)
        : map_(shards, kReserve), markets_(std::make_unique<MarketShard[]>(kMarketShards)) {}

    // Enters `order` under its id, replacing (and returning) an order already
    // held under that id. The open count follows the change.
    std::optional<Order> insert(Order&& order);

    // Enters an order on its way to a venue under its (engine) id, in the
    // in-flight list; `rekey` later moves it into the table. The id must be
    // new (the engine's UUIDs are).
    void insert_in_flight(Order&& order);

    // Calls `f(const Order&)` under the order's lock when the order is
    // present; returns whether it was (void callback) or the callback's
    // result as an optional.
    template <class F>
    auto with_read(std::string_view id, F&& f) const {
        using R = std::invoke_result_t<F&, const Order&>;
        const auto missing = [] {
            if constexpr (std::is_void_v<R>)
                return false;
            else
                return std::optional<R>{};
        };
        auto r = map_.with_read(id, f);
        if (r || in_flight_count_.load(std::memory_order_acquire) == 0) return r;
        {
            std::lock_guard g(in_flight_lock_);
            if (const Order* o = find_in_flight(id)) {
                if constexpr (std::is_void_v<R>) {
                    f(*o);
                    return true;
                } else {
                    return std::optional<R>(f(*o));
                }
            }
        }
        // It may have moved into the table meanwhile.
        r = map_.with_read(id, f);
        return r ? r : missing();
    }

    // A copy of the order held under `id`.
    std::optional<Order> get(std::string_view id) const {
        return with_read(id, [](const Order& o) { return o; });
    }
    bool contains(std::string_view id) const { return with_read(id, [](const Order&) {}); }

    // Calls `f(Order&)` under the order's lock when the order is present;
    // the open count follows any change of status the callback makes. The
    // callback must not change the order's id. Returns whether the order was
    // present (void callback) or the callback's result as an optional.
    template <class F>
    auto with_write(std::string_view id, F&& f) {
        using R = std::invoke_result_t<F&, Order&>;
        auto counted = [&](Order& o) -> R {
            const bool was_open = o.is_open();
            if constexpr (std::is_void_v<R>) {
                f(o);
                adjust_open(was_open, o.is_open());
            } else {
                R r = f(o);
                adjust_open(was_open, o.is_open());
                return r;
            }
        };
        // In the table, the market index follows the change under the
        // same lock.
        auto filed = [&](Order& o) -> R {
            const bool was_open = o.is_open();
            if constexpr (std::is_void_v<R>) {
                counted(o);
                refile(was_open, o);
            } else {
                R r = counted(o);
                refile(was_open, o);
                return r;
            }
        };
        auto r = map_.with_write(id, filed);
        if (r || in_flight_count_.load(std::memory_order_acquire) == 0) return r;
        {
            std::lock_guard g(in_flight_lock_);
            if (Order* o = find_in_flight(id)) {
                if constexpr (std::is_void_v<R>) {
                    counted(*o);
                    return true;
                } else {
                    return std::optional<R>(counted(*o));
                }
            }
        }
        return map_.with_write(id, filed);
    }

    // Removes the order held under `id` and returns it.
    std::optional<Order> remove(std::string_view id);

    // Moves the order held under `old_id` to `new_id`: takes it out, sets its
    // id to `new_id`, lets `f(Order&)` update it (e.g. New -> Submitted), and
    // enters it under the new key, replacing any order already there. The open
    // count changes once, by the net difference, so a status read never sees
    // the order missing from it. Returns false (and does nothing) when no
    // order is held under `old_id`. An in-flight order moves into the table
    // without ever being missing from a lookup; `new_id` may equal `old_id`
    // (an order that never reached a venue keeps the engine's id). An order
    // already in the table is removed and re-entered: between the two it is
    // briefly in neither key, and callers that must not lose an update made
    // in that gap handle it themselves.
    template <class F>
    bool rekey(std::string_view old_id, std::string new_id, F&& f) {
        if (in_flight_count_.load(std::memory_order_acquire) > 0) {
            std::lock_guard g(in_flight_lock_);
            for (std::size_t i = 0; i < in_flight_.size(); ++i) {
                if (in_flight_[i].id != old_id) continue;
                // Moved straight from the list into the table; the list's
                // entry is then dropped (the last one takes its place).
                enter_moved(in_flight_[i], std::move(new_id), f);
                if (i + 1 != in_flight_.size()) in_flight_[i] = std::move(in_flight_.back());
                in_flight_.pop_back();
                in_flight_count_.fetch_sub(1, std::memory_order_release);
                return true;
            }
        }
        auto order = map_.remove(old_id, left());
        if (!order) return false;
        enter_moved(*order, std::move(new_id), f);
        return true;
    }
    bool rekey(std::string_view old_id, std::string new_id) {
        return rekey(old_id, std::move(new_id), [](Order&) {});
    }

    // Sets an open order Canceled with `reason` (replacing any earlier
    // reason) and lowers the open count. A missing order or one already
    // Filled, Canceled or Rejected is left untouched. Returns whether the
    // order changed, so callers journal only real transitions.
    bool mark_canceled(std::string_view id, std::string_view reason);

    // Copies of every open order, one shard at a time (map order, no sort).
    std::vector<Order> open_orders() const;
    // Copies of the open orders whose market id equals `market_id`.
    std::vector<Order> orders_for_market(std::string_view market_id) const;
    // Ids of the finished orders (Filled, Canceled, Rejected) whose
    // created_at is strictly before `cutoff` (Unix seconds), one shard at a
    // time; nothing is removed. Eviction removes them afterwards by id.
    std::vector<std::string> terminal_ids_before(double cutoff) const;

    // Number of orders whose status is open.
    uint32_t open_count() const { return open_count_.load(std::memory_order_relaxed); }
    // Number of orders held, open or not.
    std::size_t size() const;

private:
    // The market index of the table's open orders.
    static constexpr std::size_t kMarketShards = 64;
    struct alignas(64) MarketShard {
        mutable std::mutex lock;
        std::unordered_map<std::string, std::unordered_set<std::string, TextHash, TextEq>, TextHash, TextEq> ids;
    };
    MarketShard& market_shard(std::string_view market) const {
        return markets_[static_cast<std::size_t>(detail::mix_hash(TextHash{}(market)) & (kMarketShards - 1))];
    }
    // Files the table's order `o` (open before the change when `was_open`,
    // now open when `now_open`) under its shard's write lock.
    void refile(bool was_open, const Order& o, bool now_open);
    void refile(bool was_open, const Order& o) { refile(was_open, o, o.is_open()); }

    void adjust_open(bool was_open, bool now_open) {
        if (was_open == now_open) return;
        if (now_open)
            open_count_.fetch_add(1, std::memory_order_relaxed);
        else
            decrement_open();
    }
    // Lowers the count by one, never below zero.
    void decrement_open();

    // in_flight_lock_ held.
    const Order* find_in_flight(std::string_view id) const {
        for (const Order& o : in_flight_)
            if (o.id == id) return &o;
        return nullptr;
    }
    Order* find_in_flight(std::string_view id) {
        for (Order& o : in_flight_)
            if (o.id == id) return &o;
        return nullptr;
    }
    // Calls `f(const Order&)` for every order, table and list, with the
    // list's lock held throughout.
    template <class F>
    void walk(F&& f) const {
        std::lock_guard g(in_flight_lock_);
        map_.for_each([&](const auto&, const Order& o) { f(o); });
        for (const Order& o : in_flight_) f(o);
    }

    // Enters `order` (moved from) under `new_id`.
    template <class F>
    void enter_moved(Order& order, std::string new_id, F& f) {
        const bool was_open = order.is_open();
        // Swapped, not assigned: assigning a short id into the engine's
        // longer one would keep the longer one's buffer for the order's whole
        // life; swapped, it is freed here and reused by the next order.
        order.id.swap(new_id);
        f(order);
        const bool now_open = order.is_open();
        auto replaced = map_.insert(std::move(order), entered());
        // The replaced order (if any) left the table.
        if (replaced && replaced->is_open()) adjust_open(true, false);
        adjust_open(was_open, now_open);
    }

    Table map_;
    std::unique_ptr<MarketShard[]> markets_;
    std::atomic<uint32_t> open_count_{0};
    // Orders on their way to a venue; the lock is taken before a shard's
    // lock, never after one.
    mutable std::mutex in_flight_lock_;
    std::vector<Order> in_flight_;
    std::atomic<uint32_t> in_flight_count_{0};
};

}  // namespace quorvel
