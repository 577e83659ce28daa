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
// The open count is kept by the table itself rather than by its callers:
// every operation that enters, removes or changes an order compares whether
// the order was open before and after, under the same shard write lock, and
// moves the count by the difference. The count therefore equals the number of
// open orders in the table whenever no operation is in flight, whichever path
// closed an order (rejection, fill, cancel, expiry, shutdown) and however
// those paths interleave; re-keying and the replacement of an amended order
// leave it unchanged without any bookkeeping at the call site. A decrement
// never takes the count below zero.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/sharded_map.hpp"
#include "core/types.hpp"

namespace quorvel {

class OrderManager {
public:
    // `shards` 0 picks the map's default shard count.
    explicit OrderManager(std::size_t shards = 0) : map_(shards) {}

    // Enters `order` under its id, replacing (and returning) an order already
    // held under that id. The open count follows the change.
    std::optional<Order> insert(Order order);

    // A copy of the order held under `id`.
    std::optional<Order> get(std::string_view id) const { return map_.get(id); }
    bool contains(std::string_view id) const { return map_.contains(id); }

    // Calls `f(const Order&)` under the shard's read lock when the order is
    // present; returns whether it was (void callback) or the callback's
    // result as an optional.
    template <class F>
    auto with_read(std::string_view id, F&& f) const {
        return map_.with_read(id, std::forward<F>(f));
    }

    // Calls `f(Order&)` under the shard's write lock when the order is
    // present; the open count follows any change of status the callback
    // makes. The callback must not change the order's id. Returns whether the
    // order was present (void callback) or the callback's result as an
    // optional.
    template <class F>
    auto with_write(std::string_view id, F&& f) {
        using R = std::invoke_result_t<F&, Order&>;
        return map_.with_write(id, [&](Order& o) -> R {
            const bool was_open = o.is_open();
            if constexpr (std::is_void_v<R>) {
                f(o);
                adjust_open(was_open, o.is_open());
            } else {
                R r = f(o);
                adjust_open(was_open, o.is_open());
                return r;
            }
        });
    }

    // Removes the order held under `id` and returns it.
    std::optional<Order> remove(std::string_view id);

    // Moves the order held under `old_id` to `new_id`: removes it, sets its id
    // to `new_id`, lets `f(Order&)` update it (e.g. New -> Submitted), and
    // enters it under the new key, replacing any order already there. The open
    // count changes once, by the net difference, so a status read never sees
    // the order missing from it. Returns false (and does nothing) when no
    // order is held under `old_id`. Between the removal and the insertion the
    // order is briefly in neither key; callers that must not lose an update
    // made in that gap (a fill for the new id) handle it themselves.
    template <class F>
    bool rekey(std::string_view old_id, std::string new_id, F&& f) {
        auto order = map_.remove(old_id);
        if (!order) return false;
        const bool was_open = order->is_open();
        order->id = std::move(new_id);
        f(*order);
        const bool now_open = order->is_open();
        std::string key = order->id;
        auto replaced = map_.insert(std::move(key), std::move(*order));
        // The replaced order (if any) left the table.
        if (replaced && replaced->is_open()) adjust_open(true, false);
        adjust_open(was_open, now_open);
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
    std::size_t size() const { return map_.size(); }

private:
    void adjust_open(bool was_open, bool now_open) {
        if (was_open == now_open) return;
        if (now_open)
            open_count_.fetch_add(1, std::memory_order_relaxed);
        else
            decrement_open();
    }
    // Lowers the count by one, never below zero.
    void decrement_open();

    ShardedMap<std::string, Order, TextHash, TextEq> map_;
    std::atomic<uint32_t> open_count_{0};
};

}  // namespace quorvel
