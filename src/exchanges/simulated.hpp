// The order bookkeeping the two simulated venues (paper, book simulator)
// share: one table of orders in the order they became live, a per-market
// index of the orders that may still be open, the queue of fills not yet
// polled, and the counter and prefix of the simulated fill ids; plus the
// small checks and error texts both venues give alike.
//
// The table holds no lock of its own. Each venue guards it with the one
// mutex that also guards the venue's own state (the book simulator's books,
// generator and latency queue), and calls every member here with that mutex
// held, so a venue's operations stay serialised exactly as before. The
// venues keep what differs between them: how an id is turned into a table
// position (the paper venue searches, the book simulator keeps a map from
// order number to position, rebuilt when the table shrinks), how an order is checked
// and when it becomes live, and how a tick decides what fills.
//
// The index lists, per market and in table order, only orders that may still
// be open: canceled and filled orders are final on a simulated venue and are
// dropped from it by the operations that close them, so a tick or a cancel
// costs time in the market's working orders, not in its history.
//
// Whether an order is filled, and in the book simulator's walk whether a
// quantity counts as nothing, is decided by nothing_remaining
// (core/types.hpp), relative to the order's size, as in the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/number_blocks.hpp"
#include "core/sharded_map.hpp"
#include "core/types.hpp"
#include "exchanges/exchange.hpp"

namespace quorvel {

// What one simulation tick did: the number of fills it made (now waiting in
// the fill queue) and the ids of the orders it expired, in table order.
struct SimTickResult {
    uint64_t fills = 0;
    std::vector<std::string> expired;
};

// `head` followed by the plain form of `x`, as an error of the kind `make`
// builds.
EngineError error_with_number(EngineError (*make)(std::string), std::string_view head, double x);

// Appends the decimal digits of `n` to `out`.
void append_number(std::string& out, uint64_t n);

// The submission numbers a simulated venue puts in its order ids, counted
// from 1. A venue opened on a journal takes them in blocks the journal
// reserves, so a later run, or another engine on the same journal, never
// reuses an id (core/number_blocks.hpp).
using SimOrderNumbers = NumberBlocks;

// The fee-rate check of both venues' constructors: each rate finite and
// >= 0, maker checked first; a validation error naming the rate otherwise.
std::optional<EngineError> check_fee_rates(double maker_fee_rate, double taker_fee_rate);

// A simulated venue's own record of an order: the fields of `Order` but the
// venue's name (the table's own) and with the close reason as one of the
// table's fixed texts, so a record is about two thirds of an `Order`.
struct SimOrder {
    std::string id{};
    std::string market_id{};
    std::optional<std::string> token_id{};
    double price = 0.0;
    double size = 0.0;
    double filled_size = 0.0;
    double remaining_size = 0.0;
    double created_at = 0.0;
    uint64_t amendment_count = 0;
    const char* status_reason = nullptr;  // a static text, or none
    Side side = Side::Yes;
    OrderSide order_side = OrderSide::Buy;
    OrderType order_type = OrderType::Limit;
    TimeInForce time_in_force = TimeInForce::GTC;
    OrderStatus status = OrderStatus::New;
    bool neg_risk = false;

    bool is_open() const { return quorvel::is_open(status); }
    // The full order, as the venue `venue` reports it.
    Order to_order(const std::string& venue) const;
};

// Market, fill-and-kill and fill-or-kill orders do not outlive the tick that
// saw them open.
bool expires_after_tick(const SimOrder& o);

// "order not found: <id>", the refusal of a cancel.
EngineError order_not_found(std::string_view order_id);

class SimOrderTable {
public:
    // Orders the table makes room for ahead.
    static constexpr std::size_t kReserve = 1 << 16;

    // `venue` is the venue's key ("paper", "book_sim"): written into every
    // order and fill and heading the amendment errors. `fill_id_base` is the
    // fill id prefix without a tag ("paper_fill_", "bs_fill_").
    SimOrderTable(std::string_view venue, std::string_view fill_id_base);

    // Every member below is called with the venue's lock held.

    const std::vector<SimOrder>& orders() const { return orders_; }
    SimOrder& at(std::size_t pos) { return orders_[pos]; }
    const std::string& venue() const { return venue_; }
    // The order at `pos` as the venue reports it.
    Order order_at(std::size_t pos) const { return orders_[pos].to_order(venue_); }

    // An accepted order built from `req` under `id`, not yet in the table.
    SimOrder accepted(const OrderRequest& req, std::string id, double created_at) const;
    // Appends `order` to the table and lists it under its market; answers
    // its position.
    std::size_t add(SimOrder&& order);
    // The positions of the market's orders that may still be open, in table
    // order; null when the market never had one.
    std::vector<std::size_t>* working(std::string_view market_id);

    // Cancels the order at `pos` with the reason "canceled" when there is
    // one and it is open; answers whether it did.
    bool cancel(std::optional<std::size_t> pos);
    // Cancels every listed open order with the reason "cancel_all" and
    // empties every market's list; answers how many changed.
    uint64_t cancel_all(std::vector<std::string>* canceled = nullptr);
    // The same for one market, with the reason "cancel_market".
    uint64_t cancel_market(std::string_view market_id, std::vector<std::string>* canceled = nullptr);

    // Amends in place the order `order_id`, found at `pos` (absent when the
    // venue does not know it). New price finite and >= 0, new size finite
    // and > 0 and not below what is filled; errors headed "<venue> amend: ".
    // The same id is answered.
    AmendOutcome amend(std::optional<std::size_t> pos, std::string_view order_id, std::optional<double> new_price,
                       std::optional<double> new_size);

    // Queues a fill of `size` at `price` for `o` under the next fill id and
    // applies it to `o` (filled once nothing is left to fill).
    void record_fill(SimOrder& o, double price, double size, double fee, double timestamp,
                     std::optional<std::string> token_id, bool is_maker);
    // After a tick's fills: cancels the open orders of `positions` that
    // expire after a tick (reason "tif_expired"), appends their ids to
    // `expired`, then drops every closed order from `positions`.
    void expire(std::vector<std::size_t>& positions, std::vector<std::string>& expired);

    // Hands over the queued fills, leaving the queue empty.
    std::vector<Fill> take_fills();
    // Fill ids become "<base><tag>_<n>"; an empty tag restores "<base><n>".
    void set_fill_id_tag(std::string_view tag);

    // Drops every finished order from the table, keeping the open ones in
    // order, and rebuilds the index; answers how many were dropped. Orders
    // move to lower positions: a venue that remembers positions re-indexes
    // them afterwards.
    uint64_t evict_terminal();

private:
    uint64_t cancel_listed(std::vector<std::size_t>& positions, const char* reason,
                           std::vector<std::string>* canceled);

    const std::string venue_;
    const std::string fill_id_base_;
    std::vector<SimOrder> orders_;
    std::unordered_map<std::string, std::vector<std::size_t>, TextHash, TextEq> working_by_market_;
    std::vector<Fill> pending_fills_;
    uint64_t next_fill_id_ = 1;
    std::string fill_id_prefix_;
};

}  // namespace quorvel
