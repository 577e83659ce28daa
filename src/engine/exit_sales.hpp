// What the exits fired on each holding are selling, kept beside the
// positions: a later exit sells only what is held less these sales.
//
// An exit's sale counts its order's size less the fills booked for it from
// the moment a size is reserved for it (before it is sent) until nothing
// more of it can fill and every fill of it is booked: the venue ended the
// order (filled, canceled, expired, amended away; told by the close paths,
// or seen closed in the order table), and then either its fills cover its
// size or a whole fill poll of its venue that began after the end has been
// booked (on a simulated venue, whose fills are booked as they happen, the
// end itself). An order the venue proved it never had is released at once.
// The sale follows its order as it is keyed to the venue's id, through an
// amendment's replacement (sent only once the original's cancel and a whole
// fill poll booked the original's fills: the sale goes on as the
// replacement) and through a recovery's take-back (an order out of the
// table keeps counting what it last counted).
//
// The account also keeps how orders of unknown outcome were keyed to the
// venue's ids (client id -> venue id), with or without a journal, so that
// whatever names such an order by its client id (a cancel on its way, a
// bracket's legs, a sale) finds it, and when the bracket entries it was
// asked about ended, so that a leg is withdrawn only once the venue's fills
// of its entry are all booked and none bought anything.
//
// Threads: one mutex, taken after the booking lock (the callers that read
// a position with the sales hold that lock, so a fill's position and order
// change are read as one); under it only the order table's shard locks are
// taken (through `OrderRead`). The fill polls' generations are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types.hpp"

namespace quorvel {

class ExitSales {
public:
    // Reads an order of the engine's table by id (nullopt: not held now).
    using OrderRead = std::function<std::optional<Order>(const std::string&)>;

    struct Reservation {
        double size = 0.0;    // what the exit may sell now (0: nothing)
        uint64_t ticket = 0;  // its sale, when above 0
    };
    // What an exit of `want` on `market` and `side` (sent on `venue`) may
    // sell with `held` held: the holding less the sales under way, reserved
    // under the answer's ticket when above 0. `simulated`: the venue books
    // its fills as they happen.
    Reservation reserve(const std::string& venue, bool simulated, const std::string& market, Side side, double held,
                        double want, const OrderRead& read);
    // The reserved sale went out as `order_id` (empty: it was not sent, the
    // reservation is dropped).
    void sent(uint64_t ticket, const std::string& order_id);
    // An earlier run's exit that the take-back holds open counts again.
    void restore(const std::string& venue, bool simulated, const std::string& market, Side side,
                 const std::string& order_id, double size, double filled);
    // An amendment replaced `old_id` by `new_id` (the original's fills
    // booked): the sale goes on as the replacement.
    void replaced(const std::string& old_id, const std::string& new_id);
    // The venue ended the order: it sells nothing more once its fills are booked.
    void ended(const std::string& order_id);
    // The closed order `last` left the engine's table for good: its sale
    // keeps what it shows and has ended.
    void evicted(const Order& last);
    // The venue never had the order: nothing of it was or will be sold.
    void never_placed(const std::string& order_id);
    // Every fill of the ended order is booked (its caller saw to that): it
    // sells nothing more.
    void settled(const std::string& order_id) { never_placed(order_id); }
    // What is sold under way on `market` and `side` (the sales' sizes less
    // their booked fills).
    double selling(const std::string& market, Side side, const OrderRead& read);
    // Whether the sale of the exit `order_id` still counts (false when the
    // account holds no sale of it).
    bool counts(const std::string& order_id, const OrderRead& read);

    // ---- keying
    // An order of unknown outcome went on under the venue's id.
    void key(const std::string& client_id, const std::string& venue_id);
    // The venue's id an order of unknown outcome was keyed to.
    std::optional<std::string> keyed(const std::string& client_id) const;
    // The client ids of the orders keyed to the venue's id `venue_id`.
    std::vector<std::string> clients_of(const std::string& venue_id) const;
    // Every venue's id so keyed.
    std::vector<std::string> keyed_ids() const;

    // ---- bracket entries
    // Whether every fill of the closed entry `order_id` on `venue` is
    // booked: a whole fill poll of the venue began after its end (the end
    // is noted at the first ask, when no close path told it).
    bool entry_settled(const std::string& order_id, const std::string& venue, bool simulated);

    // ---- fill polls of the network venues
    // A poll begins: its generation.
    uint64_t poll_started() { return generation_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    // The latest poll's generation: a poll begun from now on has a greater one.
    uint64_t generation() const { return now(); }
    // A poll of `venue` begun at `generation` read the venue whole and its
    // fills are booked.
    void poll_booked(const std::string& venue, uint64_t generation);

private:
    struct Sale {
        uint64_t ticket = 0;
        std::string venue;
        bool simulated = false;
        std::string order_id;  // empty until the exit is sent
        double size = 0.0;
        double filled = 0.0;            // fills booked for it, as last read
        std::optional<uint64_t> ended;  // the generation at its end
        bool absent = false;            // the venue never had it, or its sale is settled
    };
    using Key = std::pair<std::string, Side>;

    uint64_t now() const { return generation_.load(std::memory_order_acquire); }
    // Whether a whole poll of `venue` begun after `ended` has been booked.
    bool polled_since(const std::string& venue, uint64_t ended) const;
    // The id the order goes by now (following its keying).
    std::string current_id(const std::string& id) const;
    // Reads the sale's order, updates it and says whether it still counts.
    bool still_counts(Sale& s, const OrderRead& read);
    double count_locked(const Key& key, const OrderRead& read);
    Sale* find_locked(const std::string& order_id);

    mutable std::mutex mutex_;
    std::map<Key, std::vector<Sale>> sales_;
    uint64_t tickets_ = 0;
    std::unordered_map<std::string, std::string> keyed_;
    // When the latest orders told ended ended (the generation), the oldest
    // forgotten past kEndsKept: a bracket entry's end, for its legs (one
    // forgotten is noted again when a leg asks).
    static constexpr std::size_t kEndsKept = 4096;
    std::unordered_map<std::string, uint64_t> ends_;
    std::deque<std::string> ends_order_;
    void note_end_locked(const std::string& order_id);
    std::unordered_map<std::string, uint64_t> whole_polls_;  // by venue: the latest generation booked whole
    std::atomic<uint64_t> generation_{0};
};

}  // namespace quorvel
