// The book simulator ("book_sim"): a simulated venue that fills working
// orders by walking a level-2 order book which the strategy supplies per
// market before each cycle, under a chosen fill model (deterministic,
// probabilistic, GLFT), with optional temporary and permanent price impact,
// an optional delay of some ticks before new orders become live, and a
// seeded generator so that a run repeats exactly.
//
// One mutex guards the whole venue state, generator included, and every
// operation holds it from its first read to its last write, so operations on
// one venue are serialised and the sequence of draws depends only on the
// sequence of calls. Live orders are kept in the simulated venues' shared
// order table (simulated.hpp) in the order they became live; closed ones
// leave it only through evict_terminal. Ids are "bs" + the submission
// number, and a map from number to position (rebuilt after an eviction)
// makes a lookup by id cost no search even though queued orders become live
// out of number order. The table's per-market index lists only the orders that may still
// be open, in table order: filled and canceled orders are final here and are
// dropped from it, so a tick costs time in the market's working orders,
// never in the history of orders placed.
//
// The book levels are stored as given and never consumed: every walk of a
// tick sees the same quantities, so the simulator models a book the
// strategy's orders are too small to move except through the impact terms.
//
// The tick reports the ids of the orders it expired (market, fill-and-kill
// and fill-or-kill orders left open after the walk) so that the engine can
// close its own copies of them too.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/rng.hpp"
#include "core/sharded_map.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/simulated.hpp"

namespace quorvel {

// Fill models. Deterministic: a level that is within the order's limit
// fills. Probabilistic: it fills with probability (1 - queue_position) *
// e^(-lambda * d). GLFT: with probability min(intensity * e^(-kappa * d), 1);
// d is the distance between the level's (offset) price and the order's price.
struct DeterministicFill {};
struct ProbabilisticFill {
    double lambda = 1.0;
    double queue_position = 0.5;
};
struct GlftFill {
    double intensity = 1.0;
    double kappa = 1.5;
};
using FillModel = std::variant<DeterministicFill, ProbabilisticFill, GlftFill>;

// The model named by `name`: "probabilistic" (lambda, queue_position),
// "glft" (intensity, kappa); absent or any other text is deterministic.
FillModel fill_model_from_name(const std::optional<std::string>& name, double lambda, double kappa,
                               double queue_position, double intensity);

// One book level: (price, size).
using BookLevel = std::pair<double, double>;

// The stored book of one market.
struct SimBook {
    std::vector<BookLevel> bids;  // best (highest) first
    std::vector<BookLevel> asks;  // best (lowest) first
    std::string source;
    double timestamp = 0.0;
    double impact_offset = 0.0;  // accumulated permanent impact, only grows
};

class BookSimExchange final : public Exchange {
public:
    static constexpr uint64_t kDefaultSeed = 12345;

    // What one tick did: the number of fills it made (now waiting in the
    // fill queue) and the ids of the orders it expired, in table order.
    using TickResult = SimTickResult;

    // Fee rates must be finite and >= 0 and the impact settings finite
    // (validation errors otherwise): a rate or impact that is not a number
    // would make fills the engine must refuse, after the venue had already
    // counted them as done.
    static Result<std::unique_ptr<BookSimExchange>> create(double maker_fee_rate, double taker_fee_rate,
                                                           FillModel fill_model, double impact_temporary_bps,
                                                           double impact_permanent_fraction, uint32_t latency_ticks,
                                                           uint64_t seed);

    Result<std::string> submit_order(const OrderRequest& req) const override;
    Result<void> cancel_order(std::string_view order_id) const override;
    Result<uint64_t> cancel_all(std::vector<std::string>* canceled = nullptr) const override;
    Result<uint64_t> cancel_for_market(std::string_view market_id,
                                       std::vector<std::string>* canceled = nullptr) const override;
    bool reports_canceled_ids() const override { return true; }
    std::vector<Fill> poll_fills() const override;
    std::string_view name() const override { return "book_sim"; }
    // In place: the same id is answered; `req` and `hooks` are not
    // used (nothing is placed). Orders still
    // waiting out their latency are not found.
    AmendOutcome amend_order(std::string_view order_id, std::optional<double> new_price,
                             std::optional<double> new_size, const OrderRequest& req,
                             const AmendHooks& hooks = {}) const override;

    // Replaces the market's book (levels best first, stored as given) and
    // sets the simulated clock to `timestamp` (0 or below: the wall clock).
    // Every price and size must be finite and >= 0; otherwise a validation
    // error naming the side and the level, and nothing changes.
    Result<void> update_book(std::string_view market_id, std::vector<BookLevel> bids, std::vector<BookLevel> asks,
                             double timestamp) const;

    // Lets queued orders count down (and become live), then walks the
    // market's working orders against its book; then market, FAK and FOK
    // orders still open expire. A market without a book makes no fills and
    // expires nothing.
    TickResult tick(std::string_view market_id) const;

    // Makes the simulated fill ids "bs_fill_<tag>_<n>" instead of
    // "bs_fill_<n>", so that two runs writing one journal (the engine tags
    // with its run id) do not make the same fill ids. An empty tag restores
    // the plain form.
    void set_fill_id_tag(std::string tag) const;

    // Numbers the next orders after `highest` ("bs<highest + 1>", ...) when
    // that is past the current counter, as the paper venue does. Called
    // before the first submission.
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

    // Copies for inspection.
    std::optional<Order> find_order(std::string_view order_id) const;
    // Drops closed orders from the order table (bounds its memory); returns
    // how many were dropped.
    uint64_t evict_terminal() const;
    std::optional<SimBook> book(std::string_view market_id) const;
    double sim_time() const;
    // The generator's state words as they are now.
    std::array<uint64_t, 4> rng_state() const;

    double maker_fee_rate() const { return maker_fee_rate_; }
    double taker_fee_rate() const { return taker_fee_rate_; }
    const FillModel& fill_model() const { return fill_model_; }
    double impact_temporary_bps() const { return impact_temporary_bps_; }
    double impact_permanent_fraction() const { return impact_permanent_fraction_; }
    uint32_t latency_ticks() const { return latency_ticks_; }

private:
    BookSimExchange(double maker, double taker, FillModel model, double temp_bps, double perm_fraction,
                    uint32_t latency, uint64_t seed)
        : maker_fee_rate_(maker),
          taker_fee_rate_(taker),
          fill_model_(model),
          impact_temporary_bps_(temp_bps),
          impact_permanent_fraction_(perm_fraction),
          latency_ticks_(latency),
          state_(seed) {}

    struct Queued {
        uint32_t countdown;
        uint64_t number;
        SimOrder order;
    };

    // Everything below is guarded by lock_.
    struct State {
        explicit State(uint64_t seed) : rng(seed) {}
        // live orders, in the order they became live; shrinks only by evict_terminal
        SimOrderTable table{"book_sim", "bs_fill_"};
        // order number -> position in `table`, for live orders only
        std::unordered_map<uint64_t, std::size_t> position_of_number;
        std::vector<Queued> latency_queue;  // submission order
        std::unordered_map<std::string, SimBook, TextHash, TextEq> books;
        SeededRng rng;
        double sim_time = 0.0;
    };

    double now() const;                                              // lock held
    void make_live(uint64_t number, SimOrder order) const;              // lock held
    std::optional<std::size_t> index_of(std::string_view id) const;  // lock held
    // The fill model's yes/no for one level at distance `d` (draws once).
    bool level_fills(double d) const;  // lock held

    const double maker_fee_rate_;
    const double taker_fee_rate_;
    const FillModel fill_model_;
    const double impact_temporary_bps_;
    const double impact_permanent_fraction_;
    const uint32_t latency_ticks_;
    mutable SimOrderNumbers order_numbers_;

    mutable std::mutex lock_;
    mutable State state_;
};

}  // namespace quorvel
