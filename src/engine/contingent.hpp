// The engine's store of contingent orders: stop-loss and take-profit exits
// that wait inside the engine until a price check fires them, and the
// one-cancels-other (OCO) links that pair the two legs of a bracket.
//
// The store is a small sharded map from contingent id ("contingent_N") to an
// entry: the `ContingentOrder` record plus the entry's live OCO link and its
// creation number. Each shard is a hash map behind its own reader-writer
// lock; the id counter is atomic.
//
// Two indexes sit beside the store, so that a call about one market or one
// exit costs by what it touches rather than by the whole store: the ids of
// the orders held by market (in creation order), and the fired orders by
// the exit they sent. Every insertion and erasure of an entry, and every
// change of its fired state, files it in both under the entry's shard lock
// (each index then takes its own mutex, innermost), so an entry is in an
// index exactly while the store holds it as filed there. A reader copies
// the ids out of an index under its mutex, lets it go, and then reads each
// entry under its shard lock, skipping one that changed meanwhile (the same
// as reading just before or after that change).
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
//
// A bracket's legs also name their entry order (`EntryLink`): they are armed
// by that order's fills and never exit more than it bought. The store keeps
// the largest filled size of the entry seen so far; the engine reads the
// entry's fills and raises it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/number_blocks.hpp"
#include "core/sharded_map.hpp"
#include "core/types.hpp"

namespace quorvel {

// A bracket leg's entry: its order id (the venue's, or the engine's own for
// an entry of unknown outcome) and the size its fills have armed so far.
struct EntryLink {
    std::string order_id;
    double armed = 0.0;
    // What the entry's earlier orders filled: an entry amended by cancel and
    // replace goes on as its replacement, which fills from nothing.
    double base = 0.0;
};

// A fired order as the store holds it: its record, its entry link and the
// OCO partner its firing cancelled (displaced), which comes back with it
// when the order goes back to pending.
struct FiredContingent {
    ContingentOrder order;
    std::optional<EntryLink> entry;
    std::optional<ContingentOrder> partner;
    std::optional<EntryLink> partner_entry;
};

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

    // A new id from the counter; empty when its journal could not reserve
    // one (an engine with a journal takes its ids with take_ids instead).
    std::string next_id();
    // Registers a pending order as given (under its id, or a new one when it
    // has none), with the bracket entry it protects, if any. An id the
    // counter could not give (next_id) adds nothing and returns empty, as
    // add_pair and the adders above do.
    std::string add(ContingentOrder order, std::optional<EntryLink> entry = std::nullopt);
    // Registers a bracket's two legs (under their ids, or new ones) already
    // linked one-cancels-other, so that no check ever sees one of them
    // without its partner's link. A leg whose `enter_*` is false is not
    // entered (its journal row moved on), and the other is then linked to
    // nothing. A leg the store already holds (taken back by a recovery
    // meanwhile) is replaced only while it is plainly pending: one claimed,
    // fired or taken by a cancel stays as it is.
    std::pair<std::string, std::string> add_pair(ContingentOrder a, ContingentOrder b, const EntryLink& entry,
                                                 bool enter_a = true, bool enter_b = true);
    // Enters an order restored from the journal under its own id (the id
    // counter moves past it); false, changing nothing, when the id is held.
    bool restore(ContingentOrder order, std::optional<EntryLink> entry, const std::string& partner);
    // The id counter continues at least from `next` (ids of an earlier run).
    void continue_ids_from(uint64_t next);
    // Id numbers come in blocks from `source` (the journal's reservations),
    // so no other engine on the journal makes the same id; the unused rest
    // goes back with give_back_ids.
    void take_ids_from(NumberBlocks::Source source) { id_numbers_.set_source(std::move(source)); }
    std::optional<std::pair<uint64_t, uint64_t>> give_back_ids() { return id_numbers_.give_back(); }
    // `count` new ids at once, for a caller that must journal an order
    // before registering it under its id; a block is reserved through
    // `reserve` (a wait of the caller's own) when fewer are in hand, and
    // its error is returned when it could not be.
    DbResult<std::vector<std::string>> take_ids(uint64_t count, const NumberBlocks::Source& reserve);
    // At least `count` ids in hand for next_id, reserved as take_ids does.
    DbResult<void> ensure_ids(uint64_t count, const NumberBlocks::Source& reserve) {
        return id_numbers_.ensure(count, reserve);
    }
    // The order's entry link, if it has one.
    std::optional<EntryLink> entry_of(const std::string& id) const;
    // Raises the armed size of the order's entry link to `filled` (renamed to
    // `entry_id` when given); returns whether anything changed.
    bool update_entry(const std::string& id, double filled, const std::optional<std::string>& entry_id);
    // An entry replaced by `new_id` (an amendment) after filling `filled`:
    // the links naming `old_id` name `new_id`, their base raised by `filled`.
    // Returns the ids of the orders changed.
    std::vector<std::string> replace_entry(const std::string& old_id, const std::string& new_id, double filled);
    // Removes the order whatever its state (an exit that will never be sent)
    // and its partner's live link to it; false for an unknown id.
    bool remove(const std::string& id);

    // Pairs two orders: each names the other in `linked_order_id` and in its
    // live link (an order that is not in the store is left alone).
    void link_oco(const std::string& id_a, const std::string& id_b);

    // Removes a pending order and both directions of its live link. False
    // for an unknown id and for an order that has fired (it stays as it is).
    bool cancel(const std::string& id);

    // Copies of every order not triggered, in creation order.
    std::vector<ContingentOrder> pending() const;
    // The same restricted to one market (exact match), each with its entry
    // link (read under the same lock), reading only that market's orders.
    // With `price`, only the orders a check at that price must look at: those
    // whose trigger price it reaches, and every one a check reads whatever
    // the price (a take-profit on the market's P&L, a bracket leg, armed by
    // its entry's fills).
    std::vector<std::pair<ContingentOrder, std::optional<EntryLink>>> pending_in_market(
        std::string_view market_id, std::optional<double> price = std::nullopt) const;
    // Whether a price reaches the trigger price of an order of this kind and
    // direction (a stop-loss selling at or below its trigger, buying at or
    // above; a take-profit the other way round).
    static bool price_reaches(TriggerType type, OrderSide order_side, double trigger, double price) {
        const bool at_or_below = (type == TriggerType::StopLoss) == (order_side == OrderSide::Sell);
        return at_or_below ? price <= trigger : price >= trigger;
    }

    // Atomically marks the order triggered and returns a copy of it, when it
    // is present, not triggered, and its live partner (if any) is not
    // triggered either. Otherwise returns nothing: another check got there
    // first, or the partner is firing.
    std::optional<ContingentOrder> claim(const std::string& id);
    // Undoes a claim whose child order was not sent: pending again, no child.
    void release(const std::string& id);
    // Records the child order sent for a claimed order.
    void mark_triggered(const std::string& id, const std::string& child_order_id);
    // The fired order's exit `old_child` was amended: its exit is now
    // `new_child`, and its size what is left once the original's fills are
    // taken off. False, changing nothing, when it is not fired with that exit.
    bool exit_replaced(const std::string& id, const std::string& old_child, const std::string& new_child,
                       double size);
    // The live OCO partner, if any.
    std::optional<std::string> partner(const std::string& id) const;
    // Cancels the live partner of the fired order `id` and keeps it with
    // the order (see FiredContingent); returns the partner's record and
    // entry link, or nothing when it had none or the partner is not pending.
    std::optional<std::pair<ContingentOrder, std::optional<EntryLink>>> displace_partner(const std::string& id);
    // The fired orders (those whose child was sent), in creation order.
    std::vector<FiredContingent> fired() const;
    // The fired order whose child is `child_id`, if any.
    std::optional<FiredContingent> fired_with_child(const std::string& child_id) const;
    // Puts `f.order` back to pending, sized `size`, with its displaced
    // partner, if any, pending again and linked to it. The partner is
    // entered before the order is released, so no check ever claims one of
    // them without the other's link. False, changing nothing, when the
    // store holds the order pending or fired with another child (another
    // path brought it back), or does not hold it and `enter_missing` is
    // false: an order gone from the store (cancelled once it came back, or
    // taken by a nested cancel) comes back only when its journal row says
    // it is this store's again.
    bool reinstate(const FiredContingent& f, double size, bool enter_missing);
    // Removes the order when it is fired with the exit `child` (claimed and
    // not fired, for none), as a pending order's cancel would; false when
    // the store holds it otherwise or not at all.
    bool drop_fired(const std::string& id, const std::optional<std::string>& child);
    // Removes the order when it is pending (neither claimed nor taken by a
    // cancel); false otherwise.
    bool drop_pending(const std::string& id);
    // The fired order `id` no longer keeps `partner_id` as the partner its
    // firing displaced (it will not come back with it); false when it did
    // not keep it.
    bool forget_displaced(const std::string& id, const std::string& partner_id);

    // A copy of the record, whatever its state.
    std::optional<ContingentOrder> get(const std::string& id) const;

    // Lets go of a fired order whose exit `child_id` has settled (its record
    // is in the journal): false, changing nothing, when the store no longer
    // holds it fired with that exit (it went back to pending, or is gone).
    bool release_fired(const std::string& id, const std::string& child_id);
    // How many fired orders (those whose child was sent) the store holds.
    std::size_t fired_count() const;
    // How many orders the store holds, pending or fired.
    std::size_t size() const;
    // ---- cancels
    // A cancel of a pending order first takes it (`Taken`: no check claims
    // it from then on, and it stays listed pending) and, once its row is
    // journalled, ends it (end_cancel). An order a check has claimed and
    // not fired yet is `Claimed` (`by_caller`: by the calling thread, a
    // call nested in that check); one another cancel has taken is `Busy`
    // (`by_caller` likewise);
    // a fired one `Fired`; an unknown id `Gone`.
    enum class CancelState { Taken, Claimed, Busy, Fired, Gone };
    struct CancelStart {
        CancelState state = CancelState::Gone;
        bool by_caller = false;
        ContingentOrder order;  // as taken (Taken)
        std::optional<EntryLink> entry;
    };
    // A claim of the calling thread's own check that is not committed
    // (commit_claim) is taken too: the call is nested in that check while
    // it sends another order's exit, and the check leaves the order alone
    // from then on (holds_claim).
    CancelStart begin_cancel(const std::string& id);
    // The check that claimed the order sends its exit now: no cancel takes
    // it from here on. False when a cancel took it.
    bool commit_claim(const std::string& id);
    // Whether the order is claimed, unfired, and not taken by a cancel.
    bool holds_claim(const std::string& id) const;
    // Ends the cancel begun by begin_cancel: `done`, the order and both
    // directions of its live link go; otherwise it is pending as before.
    void end_cancel(const std::string& id, bool done);
    // A count of the changes that end a claim or a cancel; wait_change
    // waits (at most `most`) until it differs from `seen`.
    uint64_t changes() const;
    void wait_change(uint64_t seen, std::chrono::milliseconds most) const;

private:
    struct Entry {
        ContingentOrder order;
        uint64_t seq = 0;     // creation number, for listings in creation order
        std::string partner;  // live OCO link; empty when none
        std::optional<EntryLink> entry;  // the bracket entry it protects
        // The OCO partner this order's firing cancelled, and its entry link
        // (held apart: few orders have one, and the entries stay small, so a
        // check reads fewer cache lines).
        struct Displaced {
            ContingentOrder order;
            std::optional<EntryLink> entry;
        };
        std::shared_ptr<const Displaced> displaced;
        std::optional<ContingentOrder> displaced_order() const {
            return displaced ? std::optional<ContingentOrder>(displaced->order) : std::nullopt;
        }
        std::optional<EntryLink> displaced_entry() const { return displaced ? displaced->entry : std::nullopt; }
        std::thread::id claimer{};  // the thread whose check claimed it (while triggered)
        bool canceling = false;     // a cancel took it (begin_cancel) and has not ended
        std::thread::id canceler{};  // the thread of that cancel
        bool committed = false;      // its claim's exit is being sent (commit_claim)
    };
    using Map = std::unordered_map<std::string, Entry, TextHash, TextEq>;
    struct alignas(64) Shard {
        mutable std::shared_mutex lock;
        Map map;
    };

    // What an entry is filed under in the indexes: its market (with its
    // creation number) and, once fired, the exit it sent.
    struct Filing {
        std::string market;
        uint64_t seq = 0;
        std::optional<std::string> child;
        // What a check's price test reads (fixed for an order's life).
        TriggerType type = TriggerType::StopLoss;
        OrderSide order_side = OrderSide::Sell;
        double trigger = 0.0;
        bool always_read = false;  // a P&L trigger or an entry link
    };
    static Filing filing_of(const Entry& e);
    static std::optional<Filing> filing_at(const Map& map, const std::string& id);
    // Moves the entry `id` from the filing `before` to `after` (nothing:
    // not held); called under the entry's shard lock.
    void refile(const std::string& id, const std::optional<Filing>& before, const std::optional<Filing>& after);
    // Erases the entry at `it` (held under `id`, which must outlive the
    // entry's key) and takes it out of the indexes; under the shard lock.
    void erase_filed(Map& map, Map::iterator it, const std::string& id);

    struct alignas(64) MarketShard {
        mutable std::mutex lock;
        // Each market's orders by (creation number, id), with what a check's
        // price test reads.
        struct Filed {
            uint64_t seq = 0;
            std::string id;
            TriggerType type = TriggerType::StopLoss;
            OrderSide order_side = OrderSide::Sell;
            double trigger = 0.0;
            bool always_read = false;
        };
        std::unordered_map<std::string, std::vector<Filed>, TextHash, TextEq> ids;
    };
    MarketShard& market_shard(std::string_view market) const;

    std::size_t index_for(std::string_view id) const;
    Shard& shard_for(std::string_view id) { return shards_[index_for(id)]; }
    const Shard& shard_for(std::string_view id) const { return shards_[index_for(id)]; }
    std::string insert_new(ContingentOrder order, std::optional<EntryLink> entry = std::nullopt,
                           std::string partner = {});
    // add_pair's entry of one leg.
    void enter_leg(ContingentOrder order, const EntryLink& entry, std::string partner);
    void drop_link_to(const std::string& partner, const std::string& id);
    template <class Pred>
    std::vector<ContingentOrder> collect_pending(Pred&& pred) const;

    // Wakes the cancels waiting for a claim or another cancel to end.
    void changed() const;
    mutable std::mutex change_mutex_;
    mutable std::condition_variable change_cv_;
    mutable uint64_t change_count_ = 0;  // change_mutex_

    std::unique_ptr<Shard[]> shards_;
    std::size_t count_;
    std::unique_ptr<MarketShard[]> markets_;  // count_ shards, by the market's hash
    mutable std::mutex fired_lock_;
    std::unordered_map<std::string, std::string, TextHash, TextEq> fired_by_child_;  // exit id -> order id
    NumberBlocks id_numbers_;
    std::atomic<bool> has_entries_{false};  // some order ever had an entry link
};

}  // namespace quorvel
