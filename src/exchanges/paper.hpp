// The paper venue: a simulated venue that accepts orders into an in-memory
// table, lets them be canceled and amended, and fills them only when the
// engine's simulation tick crosses them against a mid price.
//
// The order table, its market index, the fill queue and the fill counter
// are the simulated venues' shared `SimOrderTable` (simulated.hpp). One mutex
// guards it, and every operation holds it from its first read to its last
// write, so operations on one venue are serialised. Ids are "p" +
// the submission number, which is the order's position plus one until the
// engine's eviction drops finished orders from the table; positions then only
// move down and numbers still increase along the table, so a lookup by id is
// one comparison at the expected position and a binary search otherwise. The
// market index lists, per market and in submission order, only the orders
// that may still be open, so a tick costs time in the market's working
// orders, not in its history.
//
// The tick reports the ids of the orders it expired (market, fill-and-kill
// and fill-or-kill orders left open after the crossing) so that the engine
// can close its own copies of them too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges/exchange.hpp"
#include "exchanges/simulated.hpp"

namespace quorvel {

class PaperExchange final : public Exchange {
public:
    // What one simulation tick did: the number of fills it made (now waiting
    // in the fill queue) and the ids of the orders it expired, in submission
    // order.
    using TickResult = SimTickResult;

    // Fee rates must be finite and >= 0 (validation errors otherwise, maker
    // checked first); the partial fill ratio is clamped into [0, 1].
    static Result<std::unique_ptr<PaperExchange>> create(double maker_fee_rate, double taker_fee_rate,
                                                         double partial_fill_ratio);

    Result<std::string> submit_order(const OrderRequest& req) const override;
    // The same, accepted at `created_at` (Unix seconds) instead of a fresh
    // clock reading: the engine hands over the instant it stamped its own
    // copy of the order with, so both copies carry the same time.
    Result<std::string> submit_order_at(const OrderRequest& req, double created_at) const;
    Result<void> cancel_order(std::string_view order_id) const override;
    Result<uint64_t> cancel_all(std::vector<std::string>* canceled = nullptr) const override;
    Result<uint64_t> cancel_for_market(std::string_view market_id,
                                       std::vector<std::string>* canceled = nullptr) const override;
    bool reports_canceled_ids() const override { return true; }
    std::vector<Fill> poll_fills() const override;
    std::string_view name() const override { return "paper"; }
    // In place: the same id is answered; `req` and `hooks` are not
    // used (nothing is placed).
    AmendOutcome amend_order(std::string_view order_id, std::optional<double> new_price,
                             std::optional<double> new_size, const OrderRequest& req,
                             const AmendHooks& hooks = {}) const override;

    // Crosses the market's open orders against `mid_price` (finite and > 0,
    // else a validation error and nothing happens): buy limits priced at or
    // above the mid, sell limits at or below it and every market order get
    // one fill each; then market, FAK and FOK orders still open expire.
    // With `taken`, the fill queue (this tick's fills and any queued
    // before) is handed over into it under the same lock, as poll_fills
    // would; on a refused mid nothing is taken.
    Result<TickResult> tick(std::string_view market_id, double mid_price,
                            std::vector<Fill>* taken = nullptr) const;

    // Makes the simulated fill ids "paper_fill_<tag>_<n>" instead of
    // "paper_fill_<n>", so that two runs writing one journal (the engine
    // tags with its run id) do not make the same fill ids. An empty tag
    // restores the plain form.
    void set_fill_id_tag(std::string tag) const;

    // Numbers the next orders after `highest` ("p<highest + 1>", ...) when
    // that is past the current counter, so that a run on a journal that
    // already holds paper ids does not reuse one. Called before the first
    // submission.
    void continue_order_ids_after(uint64_t highest) const;

    // Order numbers come in blocks from `source` (the journal's
    // reservations), so no other engine on the journal makes the same id;
    // the unused rest of the block in hand goes back with
    // give_back_order_numbers (at the engine's release).
    void take_order_numbers_from(NumberBlocks::Source source) const;
    std::optional<std::pair<uint64_t, uint64_t>> give_back_order_numbers() const;
    // The counter itself, for a caller that reserves ahead of a submission
    // with a wait of its own (NumberBlocks::ensure). A submission whose
    // refill the journal refuses is refused with the journal's reason.
    SimOrderNumbers& order_numbers() const { return order_numbers_; }

    // A copy of the order held under `order_id`.
    std::optional<Order> find_order(std::string_view order_id) const;

    // Drops every finished (filled, canceled, rejected) order from the table,
    // keeping the open ones in submission order, and rebuilds the market
    // index from what remains. Returns how many were dropped.
    uint64_t evict_terminal() const;

    double maker_fee_rate() const { return maker_fee_rate_; }
    double taker_fee_rate() const { return taker_fee_rate_; }
    double partial_fill_ratio() const { return partial_fill_ratio_; }

private:
    PaperExchange(double maker, double taker, double ratio)
        : maker_fee_rate_(maker), taker_fee_rate_(taker), partial_fill_ratio_(ratio) {}

    // Position of the order `id` in the table, if the id is one of ours.
    std::optional<std::size_t> index_of(std::string_view id) const;  // lock held

    const double maker_fee_rate_;
    const double taker_fee_rate_;
    const double partial_fill_ratio_;
    mutable SimOrderNumbers order_numbers_;

    mutable std::mutex lock_;
    // Guarded by lock_. In submission order; shrinks only by evict_terminal.
    mutable SimOrderTable table_{"paper", "paper_fill_"};
};

}  // namespace quorvel
