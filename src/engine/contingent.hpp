// The engine's store of contingent orders: stop-loss and take-profit exits
// that wait inside the engine until a price check fires them, and the
// one-cancels-other (OCO) links that pair the two legs of a bracket.
//
// The store is a small sharded map from contingent id ("contingent_N") to an
// entry: the `ContingentOrder` record plus the entry's live OCO link and its
// creation number. Each shard is a hash map behind its own reader-writer
// lock; the id counter is atomic.
//
// Why the OCO link lives inside the entries instead of in a table of its own:
// firing one leg of a pair must exclude its partner in the same step, or two
// checks running at once could each fire one leg and send two exit orders.
// `claim` therefore locks the shards of both legs (in shard order, so two
// claims can never deadlock) and tests the order and its live partner under
// those locks: a leg is claimed only when neither it nor its partner is
// already triggered. Keeping the link next to the flags it guards means link,
// flags and claim are always read under the same locks. Every other
// operation holds one shard lock at a time, and nothing is called out to
// while a lock is held.
//
// The record's `linked_order_id` keeps naming the partner for the record's
// lifetime (as the user saw it linked); the live link is dropped when either
// leg is cancelled, so a surviving leg no longer cancels anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sharded_map.hpp"
#include "core/types.hpp"

namespace quorvel {

class ContingentManager {
public:
    explicit ContingentManager(std::size_t shards = 16);
    ContingentManager(const ContingentManager&) = delete;
    ContingentManager& operator=(const ContingentManager&) = delete;

    // Register a pending order and return its new id. Arguments are stored as
    // given: the engine validates them before calling.
    std::string add_stop_loss(const std::string& market_id, Side side, OrderSide order_side, double size,
                              double trigger_price, const std::string& exchange);
    std::string add_take_profit(const std::string& market_id, Side side, OrderSide order_side, double size,
                                double trigger_price, std::optional<double> trigger_pnl,
                                const std::string& exchange);

    // Pairs two orders: each names the other in `linked_order_id` and in its
    // live link (an order that is not in the store is left alone).
    void link_oco(const std::string& id_a, const std::string& id_b);

    // Removes a pending order and both directions of its live link. False
    // for an unknown id and for an order that has fired (it stays as it is).
    bool cancel(const std::string& id);

    // Copies of every order not triggered, in creation order.
    std::vector<ContingentOrder> pending() const;
    // The same restricted to one market (exact match).
    std::vector<ContingentOrder> pending_in_market(std::string_view market_id) const;

    // Atomically marks the order triggered and returns a copy of it, when it
    // is present, not triggered, and its live partner (if any) is not
    // triggered either. Otherwise returns nothing: another check got there
    // first, or the partner is firing.
    std::optional<ContingentOrder> claim(const std::string& id);
    // Undoes a claim whose child order was not sent: pending again, no child.
    void release(const std::string& id);
    // Records the child order sent for a claimed order.
    void mark_triggered(const std::string& id, const std::string& child_order_id);
    // The live OCO partner, if any.
    std::optional<std::string> partner(const std::string& id) const;

    // A copy of the record, whatever its state.
    std::optional<ContingentOrder> get(const std::string& id) const;

private:
    struct Entry {
        ContingentOrder order;
        uint64_t seq = 0;     // creation number, for listings in creation order
        std::string partner;  // live OCO link; empty when none
    };
    using Map = std::unordered_map<std::string, Entry, TextHash, TextEq>;
    struct alignas(64) Shard {
        mutable std::shared_mutex lock;
        Map map;
    };

    std::size_t index_for(std::string_view id) const;
    Shard& shard_for(std::string_view id) { return shards_[index_for(id)]; }
    const Shard& shard_for(std::string_view id) const { return shards_[index_for(id)]; }
    std::string insert_new(ContingentOrder order);
    template <class Pred>
    std::vector<ContingentOrder> collect_pending(Pred&& pred) const;

    std::unique_ptr<Shard[]> shards_;
    std::size_t count_;
    std::atomic<uint64_t> next_id_{1};
};

}  // namespace quorvel
