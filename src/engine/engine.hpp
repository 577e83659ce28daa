// The engine: takes order requests through the pre-trade risk check to a
// venue, processes fills into orders, positions and P&L, cancels, and
// journals everything it does in SQLite.
//
// Threads: every public method may be called from several threads at once
// (Python releases the interpreter lock around venue waits). Shared state is
// behind the guards of its own component (sharded order and position maps,
// the risk manager's locks) or the engine's mutexes below; no engine lock is
// held while a venue is called. Members changed only by methods that hold
// the Python object exclusively (venue registry, netting pairs, events) are
// read without locks by the shared methods.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/blocking.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "core/orderbook.hpp"
#include "core/types.hpp"
#include "engine/contingent.hpp"
#include "engine/parity.hpp"
#include "engine/db.hpp"
#include "engine/engine_config.hpp"
#include "engine/exit_sales.hpp"
#include "engine/journal_presence.hpp"
#include "engine/orders.hpp"
#include "engine/positions.hpp"
#include "engine/risk.hpp"
#include "exchanges/exchange.hpp"

namespace quorvel {

namespace net {
class Runtime;
}
namespace feeds {
class FeedManager;
}

class Engine {
public:
    static constexpr size_t kFillsKept = 1000;
    static constexpr size_t kSeenEvictAbove = 50000;
    static constexpr size_t kSeenEvictBatch = 10000;

    static CallResult<std::unique_ptr<Engine>> create(EngineConfig config);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- order entry
    CallResult<std::string> submit_order(const OrderRequest& req, const std::optional<std::string>& exchange);
    CallResult<std::vector<std::string>> submit_quotes(const std::string& market_id, const std::vector<Quote>& quotes,
                                                       Side side, const std::optional<std::string>& token_id,
                                                       bool neg_risk, const std::optional<std::string>& exchange);
    CallResult<std::string> submit_market_order(const std::string& market_id, Side side, OrderSide order_side,
                                                double size, const std::optional<std::string>& token_id,
                                                bool neg_risk, const std::optional<std::string>& exchange);
    CallResult<std::string> submit_order_smart(const OrderRequest& req,
                                               const std::optional<std::string>& fallback_exchange);
    CallResult<std::string> amend_order(const std::string& order_id, std::optional<double> new_price,
                                        std::optional<double> new_size);

    // ---- cancellation
    Result<void> cancel_order(const std::string& order_id);
    uint32_t cancel_all();
    uint64_t cancel_market(const std::string& market_id);

    // ---- fills
    CallResult<uint64_t> tick(const std::string& market_id, double mid_price,
                              const std::optional<std::string>& exchange);
    uint32_t poll_fills();
    CallResult<void> process_fill(const Fill& fill);
    std::vector<Fill> recent_fills() const;
    // How many fill ids the seen set holds (at most kSeenEvictAbove once a
    // booking or a recovery is done); for inspection.
    std::size_t seen_fill_ids() const {
        std::lock_guard<std::mutex> g(seen_mutex_);
        return seen_.size();
    }

    // ---- orders, positions, status
    std::vector<Order> open_orders() const { return orders_.open_orders(); }
    std::vector<Order> open_orders_for_market(const std::string& market_id) const {
        return orders_.orders_for_market(market_id);
    }
    std::vector<Position> positions() const { return positions_.open_positions(); }
    std::vector<Position> positions_for_market(const std::string& market_id) const;
    void update_mark_price(const std::string& market_id, Side side, double mark_price);
    uint64_t snapshot_positions();
    CallResult<uint64_t> sync_positions(const std::optional<std::string>& exchange);
    // Polymarket account queries (the venue named, or the primary one).
    CallResult<bool> check_order_scoring(const std::string& order_id, const std::optional<std::string>& exchange);
    CallResult<std::tuple<double, double>> get_balance_allowance(const std::optional<std::string>& exchange);
    CallResult<std::tuple<double, double>> get_token_balance_allowance(const std::string& token_id,
                                                                       const std::optional<std::string>& exchange);
    // Maps a Limitless market slug to its exchange contract (the venue named,
    // or the one registered under "limitless"; never the primary by default).
    CallResult<void> register_limitless_exchange_address(const std::string& slug, const std::string& address_hex,
                                                         const std::optional<std::string>& exchange);
    EngineStatus status() const;

    // Snapshot, cancel everything, journal it, close the run, then release
    // the feeds (their runtime lets them close their connections, for a
    // bounded time). Runs once; the destructor runs it when nothing did
    // before. A cancel that failed transiently is tried again within
    // kShutdownRetrySecs (see shutdown_cancel). On a journal refused as
    // unreadable, see release_refused_journal.
    void shutdown();
    // How long after the shutdown's first cancel its retries may start, and
    // the waits before them (doubling); all scaled like the venues' waits.
    static constexpr double kShutdownRetrySecs = 10.0;
    static constexpr double kShutdownFirstWaitSecs = 0.25;
    static constexpr double kShutdownMaxWaitSecs = 2.0;
    // Whether `shutdown` may wait: on a network venue, or on the feeds'
    // connections closing (whose loopback peer may need the interpreter).
    bool shutdown_can_wait() const { return feeds_ != nullptr || any_venue_can_wait(); }

    // ---- used by later surfaces and tests
    const std::string& primary_exchange() const { return primary_; }
    bool has_persistence() const { return db_.has_value(); }
    // Whether a call on the named venue (the primary one when absent) may
    // wait on the network, and whether any registered venue may: the
    // simulated venues never do. The Python face releases the interpreter
    // lock only around calls that may wait.
    bool venue_can_wait(const std::optional<std::string>& exchange) const;
    bool any_venue_can_wait() const;
    RiskManager& risk() { return risk_; }

    // ==== venue registry and book simulator (engine_venues.cpp) — public
    CallResult<std::string> add_exchange(const std::string& exchange_type, const std::optional<std::string>& exchange_key,
                                         const std::optional<std::string>& exchange_secret,
                                         const std::optional<std::string>& exchange_passphrase,
                                         const std::optional<std::string>& clob_url,
                                         const std::optional<std::string>& api_url,
                                         const std::optional<std::string>& email,
                                         const std::optional<std::string>& password,
                                         const std::optional<std::string>& private_key, double paper_fee_rate,
                                         double paper_partial_fill_ratio, std::optional<double> paper_maker_fee_rate,
                                         std::optional<double> paper_taker_fee_rate,
                                         const std::optional<std::string>& funder, uint8_t signature_type);
    std::vector<std::string> exchange_names() const;
    uint64_t exchange_count() const { return exchanges_.size(); }
    std::string exchange_name() const { return primary_; }
    CallResult<void> update_book(const std::string& market_id, std::vector<std::pair<double, double>> bids,
                                 std::vector<std::pair<double, double>> asks, double timestamp,
                                 const std::optional<std::string>& exchange);

    // ==== contingent orders and brackets (engine_contingent.cpp) — public
    CallResult<std::string> add_stop_loss(const std::string& market_id, Side side, OrderSide order_side, double size,
                                          double trigger_price, const std::optional<std::string>& exchange);
    CallResult<std::string> add_take_profit(const std::string& market_id, Side side, OrderSide order_side,
                                            double size, double trigger_price, std::optional<double> trigger_pnl,
                                            const std::optional<std::string>& exchange);
    // (entry order id, stop-loss id, take-profit id); a leg cancelled or
    // withdrawn while the entry was placed (its journal row moved on) is
    // not put back and answers None.
    using BracketIds = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
    CallResult<BracketIds> submit_bracket(
        const OrderRequest& request, double stop_trigger, double take_profit_trigger,
        std::optional<double> take_profit_pnl, const std::optional<std::string>& exchange);
    uint64_t check_contingent_triggers(const std::string& market_id, double current_price);
    CallResult<bool> cancel_contingent(const std::string& contingent_id);
    std::vector<ContingentOrder> pending_contingent_orders() const;

    // ==== risk controls, parameters, events, lifecycle, eviction, runs (engine_controls.cpp) — public
    // Kill switch, daily P&L figures and baselines, netting pairs.
    void activate_kill_switch(const std::string& reason);
    void deactivate_kill_switch();
    void update_daily_pnl(double pnl);
    void set_daily_baseline(double baseline);
    void reset_daily_pnl();
    void reset_high_water_mark();
    CallResult<void> set_netting_pair(const std::string& market_a, const std::string& market_b);
    std::vector<std::pair<std::string, std::string>> netting_pairs() const { return netting_pairs_; }
    // Runtime parameters.
    std::optional<double> get_param(const std::string& key) const;
    void update_param(const std::string& key, double value);
    void update_params_batch(std::unordered_map<std::string, double> params);
    bool remove_param(const std::string& key);
    std::unordered_map<std::string, double> get_all_params() const;
    // Event registry and market lifecycle.
    void register_event(const std::string& event_id, std::vector<std::string> market_ids);
    std::unordered_map<std::string, std::vector<std::string>> registered_events() const { return events_; }
    std::optional<std::string> market_event_id(const std::string& market_id) const;
    double event_exposure(const std::string& event_id) const;
    std::vector<Position> event_positions(const std::string& event_id) const;
    void set_market_expiry(const std::string& market_id, double expiry_ts);
    std::unordered_map<std::string, double> market_expiries() const { return market_expiries_; }
    bool is_market_expired(const std::string& market_id) const;
    void set_lifecycle_lead_secs(double secs);
    std::vector<std::string> check_lifecycle();
    // Stale order eviction.
    uint32_t evict_stale_orders(double max_age_secs);
    // Run bookkeeping and the tick journal.
    void start_run(const std::string& strategy_name);
    void end_run();
    std::optional<std::string> db_run_id() const;
    bool record_tick(const std::string& feed_name, const std::string& market_id);
    using TickTuple = std::tuple<std::string, double, double, double, double, std::string, double>;
    std::vector<TickTuple> query_ticks(const std::string& feed_name, double start_ts, double end_ts, uint32_t limit);
    uint64_t tick_count(const std::string& feed_name);
    uint64_t purge_old_ticks(double max_age_secs);

    // ==== state recovery and arbitrage execution (engine_recovery.cpp, engine_arb.cpp) — public
    // Rebuilds positions from the journal's latest snapshot batch and the
    // fills since it, counting every journalled fill once however often it
    // runs, takes back the orders the journal shows open and asks their
    // venues about them; returns the number of open positions.
    // A journal it cannot read (Database::unreadable) fails it with
    // RuntimeError naming the path and SQLite's reason, nothing taken back.
    CallResult<uint64_t> recover_state();
    // Ids of the orders whose last journalled status is open.
    std::vector<std::string> db_open_order_ids();
    // Arbitrage legs as fill-or-kill limit orders; a refused leg unwinds the
    // legs already accepted and its error is returned.
    CallResult<std::pair<std::string, std::string>> execute_arbitrage(
        const std::string& market_id, const std::string& buy_exchange, const std::string& sell_exchange,
        double buy_price, double sell_price, double size, std::optional<Side> side,
        const std::optional<std::string>& token_id, bool neg_risk);
    CallResult<std::pair<std::string, std::string>> execute_parity_arb(const std::string& market_id,
                                                                       const std::string& exchange, double yes_price,
                                                                       double no_price, double size,
                                                                       const std::optional<std::string>& token_id,
                                                                       bool neg_risk);
    CallResult<std::vector<std::string>> execute_event_arb(const std::string& event_id, const std::string& direction,
                                                           double size, const std::optional<std::string>& exchange,
                                                           bool proportional,
                                                           const std::optional<std::string>& token_id, bool neg_risk);

    // ==== feeds, parity checks and arbitrage scans (engine_feeds.cpp) — public
    CallResult<void> start_feed(std::string name, const std::string& feed_type, const std::string& symbol,
                                const std::string& url, double interval, const std::string& config_json);
    void stop_feed(const std::string& name);
    void stop_feeds();
    void restart_feed(const std::string& name);
    bool is_feed_running(const std::string& name) const;
    std::optional<FeedSnapshot> feed_snapshot(const std::string& name) const;
    std::unordered_map<std::string, FeedSnapshot> all_feed_snapshots() const;
    std::optional<FeedMetrics> feed_metrics(const std::string& name) const;
    std::unordered_map<std::string, FeedMetrics> all_feed_metrics() const;
    std::optional<double> feed_age(const std::string& name) const;
    std::optional<OrderbookSnapshot> orderbook_snapshot(const std::string& name) const;
    std::unordered_map<std::string, OrderbookSnapshot> all_orderbook_snapshots() const;
    std::optional<ParityResult> parity_check(const std::string& market_id, double threshold,
                                             const std::optional<std::string>& feed_name) const;
    std::optional<ParityResult> event_parity_check(const std::string& event_id, double threshold) const;
    std::vector<ArbitrageOpportunity> scan_arbitrage(const std::string& market_id,
                                                     const std::vector<std::tuple<std::string, std::string, double>>& market_feed_map,
                                                     double max_liquidity) const;
    std::optional<ParityArbitrageOpportunity> scan_parity_arb(const std::string& market_id,
                                                              const std::string& feed_name, double fee_rate,
                                                              double max_size) const;
    std::optional<EventArbitrageOpportunity> scan_event_arb(const std::string& event_id, double fee_rate) const;
    std::optional<LatencyArbOpportunity> scan_latency_arb(const std::string& market_id, const std::string& ref_feed,
                                                          const std::string& market_feed, double sensitivity,
                                                          double min_age_ms, double min_edge, double fee_rate) const;

private:
    struct Venue {
        std::string name;
        const ExchangeBackend* backend;
    };
    // A fill or expiry that reached the engine while its order was still
    // being re-keyed from the engine's id to the venue's id.
    struct Deferred {
        std::optional<Fill> fill;      // a fill, or (absent) a closure:
        const char* reason = nullptr;  // the closure's status reason
        const char* label = nullptr;   // and its journal label
    };

    Engine(const RiskConfig& risk, std::string primary, ExchangeBackend backend);

    CallResult<Venue> resolve(const std::optional<std::string>& name) const;
    const ExchangeBackend* find_venue(const std::string& name) const;
    // The time in force of the market exits (fired stop-losses and
    // take-profits) sent on `venue`: the venue's own form
    // (Exchange::market_exit_time_in_force), FOK for a name no venue has
    // (the submit core refuses it). None when the venue can send no market
    // exit; `exit_refusal` is then the ValueError that refuses adding one.
    std::optional<TimeInForce> exit_time_in_force(const std::string& venue) const;
    std::optional<PlainError> exit_refusal(const std::string& venue) const;
    std::pair<double, double> projection(const std::string& market_id) const;
    // Risk-checks, journals and places one order; returns the venue's id.
    // A placement of unknown outcome fails, and `unknown_id` (when given)
    // receives the engine's id the order stays open under.
    // `before_placement` (when given) runs once the checks passed, with the
    // engine's id (the client order id a network venue gets), before the
    // order is journalled or sent; its error ends the submission with
    // nothing sent.
    using BeforePlacement = std::function<Result<void>(const std::string& engine_id)>;
    CallResult<std::string> submit_core(const OrderRequest& req, const std::string& venue,
                                        std::string* unknown_id = nullptr,
                                        const BeforePlacement* before_placement = nullptr);

    // Applies one fill to its order; returns whether the order is known now
    // (the fill is deferred when the order is still being re-keyed).
    bool apply_to_order(const Fill& fill);
    bool apply_fill_update(const std::string& order_id, double size);
    bool defer_if_rekeying(const std::string& order_id, Deferred d);
    void drain_deferred(const std::string& order_id);
    // A submission leaves the venue call (answered or refused).
    void end_in_flight();
    // Counts one submission in flight from its construction to `end()` or
    // its destruction, whichever comes first, so the count ends on every
    // path out of the submission, an exception's included.
    class InFlight;
    uint64_t process_exchange_fills(std::vector<Fill> fills);
    // Removes (with an ERROR) network fills larger than their whole limit order.
    void drop_oversized_fills(std::vector<Fill>& fills) const;
    // Journals the fills and the given order states in one transaction
    // (Database::write_batch: when the journal refuses a row, the rows are
    // stored one by one and each refused row is named in an ERROR,
    // `order_op` naming the operation of the order rows). The states are
    // copied under the journal lock, so the last row written for an order
    // always shows its latest state. Runs with db_mutex_ held and a journal
    // open.
    void journal_batch_locked(const std::vector<Fill>& fills, const std::vector<Order>& states,
                              const char* order_op);
    // Journals the current state of the given orders under the journal
    // lock, as above, `op` naming the operation in log lines.
    void journal_orders(const char* op, const std::vector<std::string>& order_ids);
    // The current state of each of the given orders the table still holds,
    // in their order (copied under the journal lock by the callers, so the
    // last row written for an order shows its latest state).
    std::vector<Order> order_states(const std::vector<std::string>& order_ids) const;
    // Applies new fills to the positions and their orders and journals
    // them. With a journal this all happens under db_mutex_, which a
    // position snapshot holds too: the positions a snapshot copies then
    // hold exactly the fills stored up to the rowid it records.
    // The fills whose ids are in `journalled` another engine journalled
    // first: they are booked without a row of their own (their orders'
    // rows are journalled).
    void book_fills(const std::vector<Fill>& fills, const std::unordered_set<std::string>* journalled = nullptr);
    // Copies the positions and journals them as one snapshot batch under
    // db_mutex_ (see book_fills); `op` labels a failure. An empty copy is
    // journalled only when `keep_empty`. Returns the number of positions.
    uint64_t save_snapshot(const char* op, bool keep_empty);
    // Whether the positions now are a state a recovery may start from: the
    // journal's taken back, no fill the journal refused counted, no sell's
    // excess waiting for a buy.
    bool snapshot_complete() const {
        return holds_journal_state_.load() && !journal_lacks_fill_.load() && !any_oversold_.load();
    }
    // Closes the given orders (Canceled with `reason`, journalled under
    // `label`); an order still being re-keyed is closed when it arrives.
    // Returns how many were closed now.
    size_t close_orders(const std::vector<std::string>& ids, const char* reason, const char* label);
    // The shutdown's cancels on one venue: its cancel-all, the cancelled
    // orders closed as "engine_shutdown"; then, while a cancel failed
    // transiently (EngineError::is_transient, or outcome unknown) and
    // `deadline` is not past, that cancel again after a wait: the cancel-all
    // when it failed whole, else the cancel of each order left open (by the
    // venue's id, or by its client id for one of unknown outcome: tried once
    // more, then again while it fails transiently). Ends
    // with a WARN naming every order of the venue still open in the engine
    // (it may be live at the venue; the journal keeps it open, so the next
    // recovery takes it back). Ctrl-C ends the waits.
    void shutdown_cancel(const std::string& name, const ExchangeBackend& backend, MonoClock::time_point deadline);
    // The shutdown's cancel of an order of unknown outcome by its client id
    // (Exchange::cancel_unknown), its end applied as cancel_order applies
    // it; true when it failed transiently (worth another try).
    bool shutdown_cancel_unknown(const Order& order, const Exchange& venue);
    // The ids of the engine's open orders on `venue` (those the venue knows
    // by its id only, when `acknowledged_only`).
    std::vector<std::string> open_ids_on(const std::string& venue, bool acknowledged_only = false) const;
    void close_expired(const std::vector<std::string>& ids) { close_orders(ids, "tif_expired", "order_expired"); }
    // cancel_all; `ahead` (the kill switch) does not queue behind a recovery
    // that waits for the cancels under way.
    uint32_t cancel_all_venues(bool ahead);
    // After venue cancels: closes the ids a venue reported, or, for a venue
    // that does not report ids, the open engine orders `fallback` selects.
    // Cancels one market's orders on every venue and closes in the engine
    // exactly what each venue cancelled; a venue whose cancel fails keeps
    // its orders open. `report(venue, count, error)` is told each venue's
    // outcome (error null on success). Returns the venues' total; `closed`
    // receives how many engine orders were closed.
    uint64_t cancel_market_on_venues(
        const std::string& market, const char* reason, const char* label,
        const std::function<void(const std::string&, uint64_t, const EngineError*)>& report, size_t& closed);
    // Registers with the venue's adapter the orders of the markets `in_market`
    // takes that the journal shows open and the engine does not hold (before
    // recover_state), so that a cancel sweeping those markets reports them.
    void register_journal_open(const std::string& venue, const ExchangeBackend& backend,
                               const std::function<bool(const std::string&)>& in_market);
    // For a venue whose cancel-all sweeps the markets of the orders it holds
    // (Exchange::market_cancel_sweeps): registers the journal's open orders
    // of the markets of the engine's open orders there (cancel_all and the
    // shutdown's cancel-all).
    void register_swept_markets(const std::string& venue, const ExchangeBackend& backend);
    // The acknowledged orders of network venue `venue` (on `market`, when
    // given) that the journal shows open and this engine does not hold: an
    // earlier run's, before recover_state takes them back.
    std::vector<std::string> journal_open_not_held(const std::string& venue, const std::string* market);
    size_t close_canceled(const std::string& venue, bool reported, const std::vector<std::string>& ids,
                        const char* reason, const char* label, const std::function<bool(const Order&)>& fallback);
    bool mark_seen(const std::string& fill_id);  // seen_mutex_ held
    void evict_seen();                           // seen_mutex_ held
    // Drops the fills whose id the journal already holds (a fill the seen
    // set no longer remembers, listed again by its venue), so none is
    // booked twice; under db_mutex_, with the booking lock held. With
    // `foreign`, a fill of an order this engine tracks whose row another
    // engine journalled first (the positions do not hold it) is kept and
    // its id put in `foreign`: it is booked here, its row not written again.
    void drop_journalled(std::vector<Fill>& fills, std::unordered_set<std::string>* foreign = nullptr);
    // Whether this run booked the fill `fill_id` itself while the journal
    // refused its row (unjournalled_fills_): the positions hold it, whoever
    // journals it. Under db_mutex_.
    bool booked_unjournalled(std::string_view fill_id) const;
    void append_fills(std::vector<Fill> fills);
    void journal_order(const char* op, const std::string& order_id);
    // Journals a network venue's order before its placement request is sent:
    // New, with a reason saying no answer was journalled, so that the order
    // reads as one of unknown outcome until the answer replaces the row.
    // Needs a journal. A failure is logged (ERROR naming the order) and
    // returned as the error of the placement, which is then not sent
    // ("<what> not sent to <venue>: the journal could not record it before
    // its placement<after>: <journal error>").
    Result<void> journal_pending(const Order& order, std::string_view what, std::string_view after = {},
                                 const ContingentRowWrite* also = nullptr);
    // Journals the orders held under `order_ids` after the venue's answer to
    // a placement; with `pending_id` (the engine's id the placed order was
    // journalled under before sending) in the same transaction as dropping
    // that pending row, so the journal then holds what it would hold had no
    // pending row been written.
    // A contingent row `also` is written in the same transaction (and
    // supersedes a refused row of that order queued for a later try).
    void journal_answer(const char* op, const std::vector<std::string>& order_ids, std::string_view pending_id,
                        const ContingentRowWrite* also = nullptr);
    // An order placement whose outcome is unknown (the venue may hold the
    // order): journals the order, open (replacing its pending row when
    // `pending`), and warns "order outcome unknown".
    // `placed`: when its placement went out, on the monotonic clock
    // (mono_now), from which its first look-up waits (unknown_placed_).
    void placement_outcome_unknown(std::string_view order_id, const OrderRequest& req,
                                   const std::string& venue_name, const std::string& text, bool pending,
                                   MonoClock::time_point placed);
    // Enters such an order that the engine does not hold yet (the
    // replacement of an amendment) under a new engine id, New with `text`
    // as its reason, and reports it as above.
    void keep_unknown_placement(const OrderRequest& req, const std::string& venue_name, const std::string& text,
                                bool pending = false);
    // Closes an order of unknown outcome that the venue's answer (`detail`)
    // proves it never received: Rejected with a reason saying so, journalled,
    // so that no later engine takes it back.
    Result<void> close_absent(const Order& order, const std::string& detail);
    // Closes an order that the venue's answer to its cancel (`answer`,
    // EngineError::order_closed) reports filled or otherwise closed: Filled,
    // or Canceled, with a reason quoting the answer, journalled.
    Result<void> close_as_reported(const Order& order, const EngineError& answer);
    // How an order ends: its status, its reason, the journal operation.
    struct OrderEnd {
        OrderStatus status;
        std::string reason;
        const char* op;
    };
    // The end a cancel's answer reports (EngineError::order_closed): Filled,
    // or Canceled, with a reason quoting the answer.
    static OrderEnd reported_end(const EngineError& answer);
    // Books the end of an order of unknown outcome (`order`, as copied
    // before the venue was called) that a cancel by its client id brought
    // about or found (`end`); `venue_id` is the venue's id of it where the
    // venue's answers named it. Under the booking lock, so that a look-up's
    // answer and the take-back meet the order either before or after it: an
    // order still of unknown outcome is keyed to the venue's id (its rows
    // under the client id give way to its row under that id, and the
    // venue's fill polls read its fills back from its creation, so that
    // they are booked into it); one that a look-up keyed to the venue's id
    // meanwhile ends under that id.
    Result<void> ended_unknown(const Order& order, const std::string& venue_id, const Exchange& venue,
                               const OrderEnd& end);
    // The same, the booking lock held.
    Result<void> ended_unknown_locked(const Order& order, const std::string& venue_id, const Exchange& venue,
                                      const OrderEnd& end);
    // What both close: the order (if still open) takes `status` and
    // `reason`, leaves the duplicate-order window, is journalled under
    // `label`, and a warning `message` names it.
    void close_at_venue(const Order& order, OrderStatus status, const std::string& reason, const char* label,
                        const char* message);

    // Runs `fn(Database&) -> DbResult<T>` under the journal lock and gives
    // its value; nothing without a journal or on failure. A failure is
    // logged ("database operation failed") under `op`, or silently dropped
    // when `op` is null (the tick history, a convenience).
    template <class T, class F>
    std::optional<T> read_db(const char* op, F&& fn) const {
        std::lock_guard<WaitMutex> g(db_mutex_);
        if (!db_) return std::nullopt;
        DbResult<T> r = fn(const_cast<Database&>(*db_));
        if (!r.ok()) {
            read_failed(op, std::move(r).error(), unreadable_read_);
            return std::nullopt;
        }
        return std::move(r).value();
    }
    // A failed journal read: logged ("database operation failed") under
    // `op` (not when null), and kept in `unreadable` when it is the first
    // that says the journal itself cannot be read (Database::unreadable).
    static void read_failed(const char* op, DbError e, std::optional<DbError>& unreadable) {
        if (op) QV_ERROR("_quorvel::engine", "database operation failed", {"op", op}, {"error", e.text()});
        if (!unreadable && Database::unreadable(e)) unreadable = std::move(e);
    }

    // Runs `op(Database&) -> DbResult<T>` under the journal lock and gives
    // `finish(outcome)`, run under that lock too; `pre()`, first under the
    // lock, may give the answer instead (nullopt: go on). A `stoppable` one
    // waits for another connection's lock outside the journal lock, where a
    // pending Ctrl-C's handler (the program's own too) runs between the
    // wait's steps: the operation meets the lock and fails at once, nothing
    // changed, with Python not touched; the journal lock is let go for a
    // step of the wait and each try takes it afresh. A stop ends the wait
    // (an interrupted() error, not finished); when the wait runs out, the
    // last try's failure is finished, with no try after it.
    template <class T, class Pre, class Op, class Finish>
    auto journal_op(bool stoppable, Pre&& pre, Op&& op, Finish&& finish) const
        -> decltype(finish(std::declval<DbResult<T>>())) {
        using Answer = decltype(finish(std::declval<DbResult<T>>()));
        sqlite::Connection::OutsideWait wait;
        for (;;) {
            const sqlite::Connection* conn = nullptr;
            std::optional<DbResult<T>> refused;
            {
                std::lock_guard<WaitMutex> g(db_mutex_);
                if (std::optional<Answer> early = pre()) return std::move(*early);
                Database& db = const_cast<Database&>(*db_);
                if (!stoppable) return finish(op(db));
                DbResult<T> tried = [&] {
                    NoPythonScope no_python;
                    sqlite::Connection::LockWaitsOutside outside(db.connection());
                    DbResult<T> r = op(db);
                    if (!r.ok() && outside.met()) conn = &db.connection();
                    return r;
                }();
                if (!conn) return finish(std::move(tried));
                refused.emplace(std::move(tried));
            }
            if (!conn->wait_outside(wait)) {
                std::lock_guard<WaitMutex> g(db_mutex_);
                return finish(std::move(*refused));
            }
            if (interrupt_requested()) return Answer(DbError::interrupt());
        }
    }

    // Runs `fn(Database&)` under the journal lock when a journal is open; a
    // failure is logged ("database operation failed" with the operation's
    // label) and never reaches the caller.
    template <class F>
    void with_db(const char* op, F&& fn) {
        std::lock_guard<WaitMutex> g(db_mutex_);
        if (!db_) return;
        auto r = fn(*db_);
        if (!r.ok())
            QV_ERROR("_quorvel::engine", "database operation failed", {"op", op}, {"error", r.error().text()});
    }


    RiskManager risk_;
    OrderManager orders_;
    PositionManager positions_;
    std::map<std::string, ExchangeBackend> exchanges_;  // iteration order is the "map order"
    std::string primary_;
    const ExchangeBackend* primary_backend_ = nullptr;  // exchanges_[primary_]; map nodes never move

    // Recovery and fill booking exclude each other. recover_state holds this
    // for its whole run; booking fills (from the seen-set check to the
    // journal write) and position snapshots hold it too: a recovery never
    // meets a fill booked halfway through its restore and replay, and a
    // snapshot never copies a book recovered halfway. sync_positions holds it
    // while it replaces a venue's positions, so no fill is booked between
    // its look at what was booked and the replacement. Taken
    // before every other engine lock, never while one is held; no venue is
    // called under it.
    // Both it and the journal lock are WaitMutexes (core/blocking.hpp): a
    // journal write waiting for another connection's lock lets the
    // interpreter lock go between its steps and takes it back holding them,
    // so no thread waits for either while it holds the interpreter lock.
    WaitMutex booking_mutex_;
    // Recovery and cancels exclude each other: recover_state holds this
    // alone for its whole run (look-ups, take-back, replay); cancel_order,
    // cancel_all, cancel_market and the shutdown's cancels hold it shared
    // for theirs, so a cancel never meets an order taken back halfway (a
    // look-up's "live" answer applied after the venue canceled it, an order
    // the journal still shows open re-entered after an account-wide cancel).
    // A recovery waiting for it bars new cancels, so it waits only for the
    // cancels under way; the kill switch's cancels go ahead of it. Every
    // wait for it answers Ctrl-C: the call then does nothing (a cancel is
    // not sent). Taken before every other engine lock, with a journal open
    // only.
    WaitSharedMutex recovery_mutex_{"the cancel or recovery"};
    // A hold of it (none needed without a journal); `stopped` when Ctrl-C
    // ended the wait, holding nothing.
    struct RecoveryHold {
        std::unique_lock<WaitSharedMutex> alone{};
        std::shared_lock<WaitSharedMutex> shared{};
        bool stopped = false;
    };
    // A call made on a thread whose call under way holds it or waits for
    // it (from a signal handler run meanwhile) never waits for it:
    // recover_state then refuses, and so does a cancel unless it can take
    // a shared hold at once (beside its thread's own cancel, or ahead of
    // its thread's own wait, while no recovery holds it), with
    // `BusyOnThisThread` (core/blocking.hpp).
    RecoveryHold recovery_lock() { return recovery_hold("recover_state", false, false); }
    RecoveryHold cancel_lock(const char* call, bool ahead = false) { return recovery_hold(call, true, ahead); }
    // The shutdown's cancels (no call named) are left undone where a call
    // would be refused, as after Ctrl-C.
    RecoveryHold recovery_hold(const char* call, bool shared, bool ahead) {
        RecoveryHold h;
        if (!db_) return h;
        switch (recovery_mutex_.take_interruptibly(shared, ahead)) {
            case WaitSharedMutex::Taken::Held:
                if (shared) h.shared = std::shared_lock<WaitSharedMutex>(recovery_mutex_, std::adopt_lock);
                else h.alone = std::unique_lock<WaitSharedMutex>(recovery_mutex_, std::adopt_lock);
                break;
            case WaitSharedMutex::Taken::Busy:
                if (call) throw BusyOnThisThread(call, recovery_mutex_.holder());
                h.stopped = true;
                break;
            case WaitSharedMutex::Taken::Stopped:
                h.stopped = true;
                break;
        }
        return h;
    }
    // The booking lock. Without a journal too: sync_positions replaces a
    // venue's positions under it, and a fill booked meanwhile must wait.
    std::unique_lock<WaitMutex> booking_lock() { return std::unique_lock<WaitMutex>(booking_mutex_); }
    mutable WaitMutex db_mutex_;
    // The locks by which the live engines on the journal know each other
    // (engine/journal_presence.hpp). Made before db_ and so let go after
    // it: its descriptor of the journal file closes only once this engine's
    // connection no longer holds SQLite's locks on the file.
    JournalPresence presence_;
    std::optional<Database> db_;
    // Whether the positions hold every fill the journal holds: the journal
    // had none (and no snapshot) when opened, or recover_state took them
    // back. A snapshot taken before that is journalled as incomplete, and
    // recovery never starts from it.
    std::atomic<bool> holds_journal_state_{false};
    // The positions hold every fill journalled through `through_rowid`:
    // snapshots are complete from now on while no other engine journals a
    // fill after it (Database::set_fill_base).
    void hold_journal_state(int64_t through_rowid);
    // The simulated venue's order numbers and the contingent ids come in
    // blocks the journal reserves for this engine (no other engine on the
    // journal makes the same id); give_back_numbers returns the unused rest
    // at the release.
    void reserve_numbers_in_journal(const ExchangeBackend& venue) const;
    void give_back_numbers();
    // Reserves `count` numbers of the kind `name` ("p", "bs",
    // "contingent_") above `floor` and above every id of that kind the
    // journal holds (Database::reserve_numbers). With `stoppable` another
    // connection's lock is waited for outside the journal lock, where
    // Ctrl-C ends the wait (an interrupted() error); without, as every
    // journal write waits. A failure other than a stop is logged.
    DbResult<uint64_t> reserve_ids(std::string_view name, uint64_t floor, uint64_t count, bool stoppable) const;
    // How a contingent add reserves its ids' block (ContingentManager::
    // take_ids, ensure_ids): with a wait that Ctrl-C ends.
    NumberBlocks::Source contingent_id_reserve();
    // With a journal, at least one order number in hand on the simulated
    // venue `venue_name` (its block reserved with a wait that Ctrl-C ends,
    // raising KeyboardInterrupt), or the refusal of the order with the
    // journal's reason. Nothing to do for the other venues.
    Result<void> ensure_order_number(const std::string& venue_name);

    mutable std::mutex fills_mutex_;
    std::vector<Fill> fills_;  // newest kFillsKept, a ring once full: oldest at fills_head_
    std::size_t fills_head_ = 0;
    // The ids of the orders evict_stale_orders took out of the table that
    // fills_ still names (under fills_mutex_): the engine's own, whose fills
    // are no exit's of unknown outcome (end_unfilled_exits).
    std::unordered_set<std::string> evicted_own_;
    // The exits of fired stops evict_stale_orders took out of the table
    // before they settled, as they last were (release_settled_stops).
    std::mutex evicted_exits_mutex_;
    std::unordered_map<std::string, Order> evicted_exits_;

    mutable std::mutex seen_mutex_;
    RecentIdSet seen_{kSeenEvictAbove + 1};  // sized ahead: never re-indexed while in use

    std::vector<std::pair<std::string, std::string>> netting_pairs_;
    std::unordered_map<std::string, std::vector<std::string>> events_;
    std::unordered_map<std::string, std::string> market_events_;

    mutable std::mutex baseline_mutex_;
    double daily_pnl_baseline_ = 0.0;

    std::mutex deferred_mutex_;
    std::unordered_map<std::string, std::vector<Deferred>> deferred_;
    std::atomic<std::size_t> deferred_count_{0};  // items stashed (changed under deferred_mutex_)
    // The orders whose stashed fills drain_deferred is applying (taken out
    // of deferred_, not all applied yet; under deferred_mutex_).
    std::unordered_multiset<std::string> draining_;
    std::atomic<uint32_t> inflight_{0};

    MonoClock::time_point start_;
    bool shut_down_ = false;
    // Set once recover_state or add_exchange refused the journal as
    // unreadable (unreadable_journal): the release then acts on nothing it
    // took from it (release_refused_journal).
    std::atomic<bool> journal_refused_{false};
    // The release of an engine whose journal was refused: nothing written
    // into that file (no snapshot, no order rows, no read marks, no ids
    // given back, no run closed), and the orders known only from it
    // (Order::from_journal) neither asked about nor cancelled at their
    // venues: the file may be a copy of a journal another program runs on,
    // whose orders they are. Only the orders this engine placed itself are
    // cancelled at their network venues, each once, by its own request.
    void release_refused_journal();
    // Takes the journal's presence locks (presence_), once db_ is open
    // (`db_path` names the journal in messages), and says what it found:
    // another live engine on the journal, a file of more than one name, a
    // lock that could not be taken (each a WARN). Answers whether this
    // engine was alone on the journal for a moment (no other live engine);
    // refuses the journal when another live engine writes its file through
    // the write-ahead log of another name.
    CallResult<bool> announce_on_journal(const FsPath& db_path);
    // Whether another live engine is on the journal now (presence_).
    bool other_engine_live() const { return presence_.other_engine_live(); }
    // Closes in the journal the orders of `rows` (the simulated venues'
    // orders it showed open before announce_on_journal found this engine
    // alone): a simulated venue's orders end with its engine, and every
    // engine that wrote them had ended, so none of them is working. One
    // INFO line names them.
    void close_ended_runs_orders(const std::vector<std::pair<std::string, int64_t>>& rows);

    // ==== venue registry and book simulator — private members
    // With a journal open: tags a simulated venue's fill ids with the
    // journal run's whole id, so that no two runs of one journal (one after
    // another or side by side) collide on the fill-id key, and numbers the paper venue's order ids after the highest
    // one the journal holds. Other venues are left alone.
    void tag_simulated_fills(const ExchangeBackend& venue) const;
    // Enters the orders of the network venue `name` that the journal shows
    // open with an unknown placement outcome (from an earlier run) as they
    // were, and registers them with the venue, so that cancel_order and
    // cancel-all reach them by their client id. What it enters comes from
    // `read` (read_venue).
    struct VenueReads;
    void restore_unknown_orders(const std::string& name, const ExchangeBackend& venue, VenueReads& read);
    // Once recover_state takes the journal back: enters the orders of the
    // network venue `name` that the venue acknowledged and the journal still
    // shows open (as they were, under the venue's id) and registers them
    // with the venue, so that they are listed, cancelled, amended and
    // updated by their fills like this run's orders; and has the venue's
    // next fill polls read back far enough to find the fills of the orders
    // the journal knows that it lacks (see Database::fill_read_back).
    // The open orders entered are appended to `entered` when given.
    // What it enters comes from `read` (read_take_back).
    struct TakeBackReads;
    void take_back_venue(const std::string& name, const ExchangeBackend& venue, TakeBackReads& read,
                         std::vector<Order>* entered = nullptr);
    // take_back_venue for every registered venue (the orders entered by
    // venue name), from what `reads` holds of each; a venue added later gets
    // it when it is added.
    struct RecoveryReads;
    void take_back_venues(std::map<std::string, std::vector<Order>>& entered, RecoveryReads& reads);
    std::atomic<bool> took_back_venues_{false};
    // Once recover_state runs (before it takes the journal back, holding no
    // engine lock while the venue answers): looks each order of unknown
    // outcome of the network venue `name` up by its client id
    // (Exchange::find_unknown), where the venue can. Each answer is applied
    // under the booking lock, and only to the order as it was asked about
    // (still of unknown outcome, same status); otherwise it is dropped with
    // a WARN naming the order. One the venue found
    // becomes its order: journalled under the venue's id in place of its
    // rows of unknown outcome, then taken back from that row by
    // take_back_venue like every acknowledged order; one the venue reports
    // canceled or rejected is journalled and kept closed so. One the venue
    // proves it never received is closed as rejected; any other answer
    // leaves it as it was.
    void find_unknown_orders(const std::string& name, const ExchangeBackend& venue);
    // Closes the orders a venue's answers say ended (Exchange::take_ended):
    // after the fills of the polls that found them are booked, or at once
    // for one its placement answer ended. An order already closed is left.
    void close_ended(const std::vector<EndedOrder>& ended);

    // The read marks of the network venues (Database::fill_read_mark): how
    // far this run has read each venue's fills whole with all of them
    // journalled. A venue has one from its registration with a journal open.
    struct ReadMark {
        // Whether this run's polls continue the journal's mark: the journal
        // had none for the venue, or the recovery read back from it.
        bool may_advance = false;
        uint32_t polls = 0;  // fill polls (and amendments) whose fills are not booked yet
        // The earliest stamp of a fill whose row the journal refused: the
        // mark stays before it, so the next run reads it back.
        double held = std::numeric_limits<double>::infinity();
        // Where every fill of the venue is read, booked and journalled (as
        // of the last whole poll that ended with no other one under way),
        // and what the journal holds.
        double reached = -std::numeric_limits<double>::infinity();
        double written = -std::numeric_limits<double>::infinity();
        MonoClock::time_point written_at{};
    };
    std::mutex read_marks_mutex_;  // taken last, around ReadMark only
    std::map<std::string, ReadMark, std::less<>> read_marks_;
    // Whether the journal refused a row of a network venue's fill this run:
    // the positions then count a fill the journal lacks, which the next
    // run's read-back books, so no later snapshot counts as complete.
    std::atomic<bool> journal_lacks_fill_{false};
    // The fills this run booked whose rows the journal refused, in booking
    // order (under db_mutex_; the oldest dropped past kUnjournalledKept),
    // each with the id of the last fill whose row this run journalled
    // before it (`after`, empty before the first): an in-run recovery that
    // rebuilds their positions from the journal books them again at that
    // place of its replay and writes their rows.
    struct Unjournalled {
        Fill fill;
        std::string after;
    };
    std::vector<Unjournalled> unjournalled_fills_;
    // In-run recovery, under the booking lock: each order this engine holds
    // among `journalled` (RecoveryReads::order_fills) counts every fill the
    // journal holds of it, and those of `lacking` (booked by this run, their
    // rows refused), once: its filled size is raised to their sum where it
    // counted less (a fill another engine journalled first that its polls
    // dropped as seen or held), and it closes filled once that covers it,
    // journalled so. A count is never lowered. An order whose stashed fills
    // are still to be applied is left to them.
    void count_journalled_fills(const std::vector<std::pair<std::string, double>>& journalled,
                                const std::vector<Unjournalled>& lacking);
    std::string last_journalled_fill_;   // under db_mutex_
    bool unjournalled_dropped_ = false;  // one was dropped past the bound (under db_mutex_)
    static constexpr std::size_t kUnjournalledKept = 50000;
    // A sell booked beyond what was held (the book is long only; live and
    // in a recovery's replay alike): the part it could not sell, waiting for
    // a buy of its position at its venue stamped no later than it (one the
    // venue lists a poll late, a buy whose row was journalled after it, or
    // one the read-back books), which it then sells, so a sell is never
    // booked against a holding that an earlier buy would have filled.
    // Under the booking lock; dropped for the positions a later recovery
    // rebuilds, and dropped with a WARN once a fill of its venue stamped
    // kOversoldWaitSecs after it is booked (no buy before it can still be
    // listed then). While one waits, snapshots are not complete, so a
    // recovery replays the sell again.
    struct Oversold {
        std::string fill_id, exchange;
        double size, price, timestamp, multiplier;
        double clock_step = 0.0;  // Fill::clock_step of the sell
    };
    std::map<std::pair<std::string, Side>, std::vector<Oversold>> oversold_;
    std::atomic<bool> any_oversold_{false};
    // How far a venue's fill polls read back behind the newest fill they
    // read: the overlap of 60 s plus the allowance for a venue clock behind
    // ours. A buy stamped before a sell is listed within it, or never.
    static constexpr double kOversoldWaitSecs = 360.0;
    // The earliest stamp among the waiting sells (infinity with none).
    double oversold_earliest_ = std::numeric_limits<double>::infinity();
    // Books `f` into the positions (the caller holds the booking lock); a
    // buy then sells what waits in oversold_ before it, a stamped sell
    // beyond the position leaves its rest there. False when the book
    // refuses it. The same rule live and in replay: booked in the same
    // order, the same fills give the same positions.
    bool apply_in_order(const Fill& f);
    // Puts a poll's stamped fills in the venue's time order (ties as listed;
    // unstamped ones keep their places).
    static void in_venue_order(std::vector<Fill>& fills);
    // Drops, with a WARN, the waiting sells of f's venue stamped more than
    // kOversoldWaitSecs before f (a fill the caller books or a replay
    // passes over).
    void drop_stale_oversold(const Fill& f);
    // In-run recovery: takes the refused fills out of unjournalled_fills_
    // less those the journal holds by now (`journalled` answers which of the
    // ids it is given it holds).
    std::vector<Unjournalled> take_unjournalled(
        const std::function<std::unordered_set<std::string>(const std::unordered_set<std::string>&)>& journalled);
    // Writes the rows of the fills take_unjournalled gave; those still
    // refused are kept again. Once none is left, after a recovery that read
    // the journal (`took_journal`), snapshots count as complete again.
    void write_unjournalled(std::vector<Unjournalled> lacking, uint64_t booked, bool took_journal);
    // Gives the venue `name` its read mark with a journal open: where the
    // journal has none, a first one a minute before now (nothing of this
    // run's is older), or earlier where the journal's open orders and fills
    // need it (Database::fill_read_back; it then advances as below); with
    // one, it advances only once the recovery read back from it
    // (take_back_venue). The journal's mark and window come from `read`
    // (read_venue).
    void open_read_mark(const std::string& name, const ExchangeBackend& venue, const VenueReads& read);
    // One fill poll of a venue (or an amendment, which polls inside): counted
    // from before the venue is asked until its fills are booked (`end`, or
    // the destructor without a whole read), so that a mark is never written
    // past fills another poll took and has not journalled yet.
    class FillPoll {
    public:
        FillPoll(Engine& e, std::string venue);
        FillPoll(FillPoll&& o) noexcept : e_(std::exchange(o.e_, nullptr)), venue_(std::move(o.venue_)) {}
        FillPoll(const FillPoll&) = delete;
        FillPoll& operator=(const FillPoll&) = delete;
        FillPoll& operator=(FillPoll&&) = delete;
        ~FillPoll() { end(std::nullopt); }
        // The poll's fills are booked; `whole_since` as PolledFills says.
        void end(std::optional<double> whole_since);

    private:
        Engine* e_;
        std::string venue_;
    };
    // The mark stays before a fill whose row the journal refused.
    void hold_read_mark(const Fill& refused);

    // Fills booked for an order id the engine held no order under (an order
    // of unknown outcome whose venue id it did not know yet), by that id:
    // the size booked, for the order keyed to it later. Bounded; the journal
    // holds them too (Database::filled_under).
    std::mutex unheld_mutex_;
    std::unordered_map<std::string, double> unheld_fills_;
    static constexpr std::size_t kUnheldKept = 4096;
    // The size of the fills booked so far under `venue_id`, which an order
    // is about to be keyed to (read before the keying, without engine locks
    // but the booking lock).
    double booked_under(const std::string& venue_id);
    // An order keyed to the venue's id takes the fills booked under it
    // (`booked`, booked_under): its filled and remaining size, and an open
    // order's status (Filled when they cover it, else PartiallyFilled).
    static void take_booked_fills(Order& o, double booked);
    // The fills of `venue_id` another engine on the journal journalled
    // first, while this one held no order under that id (its polls passed
    // them over), booked to the positions once, as the order of this
    // engine's keyed to it in the run takes them (their size is in what
    // booked_under read). Under the booking lock.
    void book_foreign_under(const std::string& venue_id);
    // Journals each venue's mark that moved: every few seconds, or at once
    // with `now` (the shutdown).
    void write_read_marks(bool now);

    // ==== asking a venue about an order (engine_lookup.cpp) — private members
    // Once recovery has taken the journal back (holding no engine lock while
    // the venue answers): asks `venue`, where it can look an order up
    // (Exchange::look_up), about each order it took back (`taken`, as
    // entered). An answer counts only for the order as it was entered
    // (checked under the booking lock; otherwise dropped with a WARN): one
    // the venue reports closed ends in that state, journalled, and its
    // fills are read back from its creation; a failed look-up leaves it
    // open with a WARN saying so, and settle_after_poll asks again. One request per order (more for a paged
    // listing).
    void check_taken_back(const ExchangeBackend& venue, const std::vector<Order>& taken);
    // A look-up found `asked` filled: closed here as filled at the size its
    // fills reached (filled_at_least_size), or kept open until its fills are
    // booked (their read-back asked). False when the look-up did not find
    // it filled; the caller then closes it as the look-up says.
    bool settled_by_fills(const Order& asked, const FoundOrder& found, const Exchange& adapter);
    // A look-up's answer `found` about the order `asked`: when the venue
    // says it is filled, its size is one of unsure_sizes_ and its fills
    // cover the least its venue can have taken, it closes filled at the
    // size filled, journalled so. Whether it closed.
    bool filled_at_least_size(const Order& asked, const FoundOrder& found);
    // At the end of a recovery: one WARN counting the orders its look-ups
    // left unsettled where the venue can be asked (of unknown outcome, or
    // whose look-up failed), which settle_after_poll asks about again.
    void warn_unsettled();
    // After the venue refused to cancel the held, acknowledged order `id`
    // (not found, not cancelable), or an amendment's cancel of it: asks the
    // venue, where it can, and takes the state it reports. True when the
    // order was closed so; false when it is live there, when the venue
    // cannot be asked or the answer failed, or when the order changed while
    // the venue answered.
    // `found_filled`, when given, is set when the venue reports the order filled.
    bool settle_refused_cancel(const std::string& id, const ExchangeBackend& venue, const EngineError& refusal,
                               bool* found_filled = nullptr);
    // The order as the venue reports it ended (`found.closed`): its end.
    static OrderEnd found_end(const FoundOrder& found);
    // After a fill poll of the network venue `name` that read it whole (the
    // poll's fills booked, its fill lock let go): where the venue can look
    // an order up, asks it about the orders of unknown outcome placed at
    // least venue::ended_settle_secs() ago (by client id,
    // Exchange::find_unknown) and about the orders whose recovery look-up
    // failed (by the venue's id, Exchange::look_up), the least recently
    // asked first, at most venue::kEndedAsksPerPoll, at most once per
    // settle time per venue, and not while a recovery runs or waits.
    // Holding no engine lock while the venue answers; each answer is
    // applied under the booking lock only to the order as it was asked
    // about. Found open, an order of unknown outcome is keyed to the
    // venue's id (key_found); found closed, it ends so (ended_unknown); one
    // the venue proves it never received is closed as never placed
    // (close_absent); a failed look-up leaves the order open with a WARN.
    void settle_after_poll(const std::string& name, const ExchangeBackend& venue);
    // Journals, for each open order of unknown outcome of the network venue
    // `name` whose placement the venue keeps a record of (placement_wait),
    // how long this run and the runs before it have waited since its
    // placement, so that the never-placed bound of a later run counts on
    // from there (restore_unknown_orders): at most every few seconds per
    // venue (after whole polls), and at once when `now` (the shutdown).
    void journal_placement_waits(const std::string& name, const ExchangeBackend& venue, bool now);
    // After a whole fill poll of the network venue `name` begun at
    // `polled_at` (mono_now) that read every fill from `whole_since` on:
    // on a venue that cannot find an order by a client id but gives
    // Exchange::immediate_settle_secs, each stop's exit of unknown outcome
    // sent fill-or-kill or immediate-or-cancel whose placement the venue
    // could no longer take when the poll began (counted from when this run's
    // placement of it came back, unknown_exit_sent_; an earlier run's taken
    // back, from this run's first whole read), is ended unfilled (closed
    // canceled, journalled, its stop back to pending) when the venue's
    // open-order listing, asked next, holds no order the engine does not
    // hold and no fill booked since its room's start (its placement less
    // the allowance or the venue clock's lag measured at its sending or
    // since, Exchange::unknown_fills_from: once a whole walk of this run has
    // read it from there, whatever the construction time) on its market
    // and order side that names an order that is not the engine's (held,
    // evicted while its fills are kept, or with a row in the journal, whose
    // fills are read) and may be its: that order's fills there make at most
    // its size (a fill naming no order: itself at most its size). When
    // those fills all name one order that makes its size (immediate-or-
    // cancel: at most its size), trades on no other market, and no other
    // exit asked could be, it is keyed to that order and filled by them.
    // First the venue's orders still of unknown outcome keep their rooms
    // (Exchange::keep_unknown). At most once per settle time per venue; no engine
    // lock is held while the venue answers.
    void end_unfilled_exits(const std::string& name, const ExchangeBackend& venue, MonoClock::time_point polled_at,
                            std::optional<double> whole_since);
    // Whether the order `id` is a fired stop's exit (in the store or the journal).
    bool is_exit_child(const std::string& id);
    // An order of unknown outcome a look-up found live under `venue_id`
    // (booking lock held): keyed to it in the table (the fills booked
    // under that id are its), journalled under it in place of its rows
    // under the client id, registered with the adapter, and its fills read
    // back from its creation.
    // `how`, when given, is the order's reason in place of "found at the
    // venue by its client order id".
    void key_found(const Order& order, const std::string& venue_id, const Exchange& venue, const char* how = nullptr);
    // The orders recovery took back whose look-up failed (ids), when each
    // order was last asked about by settle_after_poll, and when each venue
    // was last checked so: under settle_mutex_, taken last (nothing else
    // is taken under it).
    std::mutex settle_mutex_;
    std::unordered_set<std::string> unconfirmed_;
    std::unordered_map<std::string, MonoClock::time_point> last_asked_;
    // What the last look-up of each order that left it open said (the kind
    // of answer), recovery's look-ups and settle_after_poll's alike: the
    // same again is logged at DEBUG, so that an order no look-up settles
    // logs its WARN once per answer in a run, not at every check.
    std::unordered_map<std::string, std::string> last_said_;
    // The level of a look-up's line about order `id` that stays open
    // (settle_mutex_ not held): WARN when `said` is new for the order.
    log::Level stays_open_level(const std::string& id, const char* said);
    // The line of a look-up by client id that left order `asked` of
    // unknown outcome open: its answer (not found, or failed) in `error`;
    // or found under `venue_id`, an id already in use. At the level of
    // stays_open_level.
    void say_unknown_stays_open(const Order& asked, const std::string& venue, const EngineError& error);
    void say_found_under_id_in_use(const Order& asked, const std::string& venue, const std::string& venue_id);
    // Orders an earlier version sent at the size asked, taken back at that
    // size since what their venue made of it is not known (at_sent_size),
    // each with the least its venue can have taken (the step below): once
    // their fills reach that, settle_after_poll asks the venue about them.
    std::unordered_map<std::string, double> unsure_sizes_;
    // When each order of unknown outcome was placed, on the monotonic clock
    // (mono_now): settle_after_poll asks about one once it is a settle time
    // old by this clock, which no step of the machine's clock moves. This
    // run's placements enter the instant they went out; an order taken back
    // from the journal, its journalled (wall-clock) age converted once at
    // the take-back (mono_of_wall).
    std::unordered_map<std::string, MonoClock::time_point> unknown_placed_;
    std::map<std::string, MonoClock::time_point, std::less<>> last_settle_;
    // journal_placement_waits: per venue, when it last wrote them.
    std::map<std::string, MonoClock::time_point, std::less<>> last_waits_written_;
    // end_unfilled_exits: per venue, when it last checked the venue.
    std::map<std::string, MonoClock::time_point, std::less<>> last_unfilled_check_;
    // Per venue, when this run's first whole fill read began (mono_now).
    std::map<std::string, MonoClock::time_point, std::less<>> first_whole_read_;
    // When each exit of unknown outcome this run sent came back from its
    // placement, on the monotonic clock (under settle_mutex_): the bound
    // before it may be ended unfilled counts from there, so that neither a
    // pause of the process nor a step of the machine's clock shortens it.
    // An order of unknown outcome taken back from the journal (an earlier
    // run's) is entered without a time: its bound counts from this run's
    // first whole read of its venue (first_whole_read_).
    std::map<std::string, std::optional<MonoClock::time_point>, std::less<>> unknown_exit_sent_;
    // cancel_order of an order this engine does not hold that the journal
    // shows open and acknowledged (an earlier run's, not taken back): the
    // cancel is sent to its venue and its outcome journalled (canceled, or
    // the state a refused cancel's look-up reports). None when the journal
    // shows no such order.
    std::optional<Result<void>> cancel_journal_open(const std::string& order_id);
    // The cancel of an order the engine holds (cancel_order's own part).
    Result<void> cancel_held(const std::string& order_id);
    // After a venue's cancel-all or market cancel reported `ids` canceled:
    // an order of unknown outcome among them that the venue can find by its
    // client id is keyed to the venue's id as it ends (ended_unknown), so
    // its fills are booked; an id the engine does not hold that the journal
    // shows open on `venue` is journalled closed. Answers the ids left for
    // close_orders; `closed` counts the others.
    std::vector<std::string> settle_canceled(const std::string& venue, const std::vector<std::string>& ids,
                                             const char* reason, const char* label, size_t& closed);

    // ==== contingent orders and brackets — private members
    ContingentManager contingent_;
    // Where an exit stands with its bracket entry: armed for a size, still
    // waiting for the entry's fills, or withdrawn (the entry ended unfilled).
    struct Arming {
        enum Kind { Armed, Waiting, Withdrawn } kind;
        double size = 0.0;
        bool unjournalled = false;  // withdrawn: the journal has no row of the entry
    };
    // Reads the entry's fills (following an entry of unknown outcome that a
    // look-up keyed to the venue's id, and an entry the journal holds no
    // order of under `link`'s id to the id the leg's own row names now),
    // raises the leg's armed size and journals the change, for the leg
    // `leg`: withdrawn only when the venue reported the entry ended with
    // nothing filled (refused, or closed with every fill of it booked,
    // exit_sales_.entry_settled), or when the journal holds no order of it
    // and this engine is not placing it (bracket_entries_placed_). `link`,
    // the check's copy of the leg's, takes the armed size and the id the
    // entry was found under.
    Arming arming_of(const ContingentOrder& leg, EntryLink& link);
    // The engine ids of the bracket entries this engine is placing, from
    // before their legs are journalled until submit_bracket has put the
    // legs back (a recovery on another thread may hold a copy of them
    // meanwhile): such an entry's order row may not be journalled yet, and
    // its answer moves the legs' rows to the venue's id.
    std::unordered_set<std::string> bracket_entries_placed_;
    std::mutex bracket_entries_placed_mutex_;
    bool placing_bracket_entry(const std::string& engine_id) {
        std::lock_guard<std::mutex> g(bracket_entries_placed_mutex_);
        return bracket_entries_placed_.contains(engine_id);
    }
    // Whether another engine trades on this engine's journal: one is live on
    // it now (other_engine_live), or the journal holds a fill row another
    // writer journalled since this engine took it back (or opened it). Its
    // positions may then lack what that engine bought or sold.
    bool journal_shared();
    // The holding an exit is sized from (reserve_exit_sale).
    struct ExitHolding {
        // What the exit may sell from.
        double held = 0.0;
        // The engine's booked position.
        double booked = 0.0;
        // What the journal's fills say is held on the stop's venue, market
        // and side, when it was read (journal_holding).
        std::optional<double> journal;
        // Set (nothing reserved) when the two disagree in a way no exit can
        // be sized from: the journal shows nothing held where the book holds
        // some, or the journal could not be read.
        bool unsettled = false;
    };
    // What an exit of `want` on the order's market and side may sell now
    // (exit_sales_.reserve, under the booking lock: a fill
    // changes the position and its order's filled size together under it),
    // sized from the booked position; with `shared` (journal_shared) and on
    // a network venue, from what the journal's fills say is held there when
    // that differs (the book brought up to the journal: it lacks the fills
    // of orders another engine placed; from a sync's record, no more than
    // the book holds where it holds some), or from nothing (unsettled) when
    // the journal shows nothing held where the book holds some.
    ExitSales::Reservation reserve_exit_sale(const ContingentOrder& order, double want, ExitHolding& holding,
                                             bool shared = false);
    // The account of what the fired exits are selling and of the keying of
    // orders of unknown outcome (exit_sales.hpp).
    ExitSales exit_sales_;
    // Reads the engine's order table for the account.
    ExitSales::OrderRead order_read() const {
        return [this](const std::string& id) { return orders_.get(id); };
    }
    // The token id and neg-risk flag of the engine's open orders on
    // `venue`, `market` and `side` (the newest one naming a token), else the
    // token of the position held there (not neg-risk: a position does not
    // say). Asked for exits on venues whose orders name a token id.
    std::pair<std::optional<std::string>, bool> known_token(const std::string& venue, const std::string& market,
                                                            Side side) const;
    // The ValueError refusing an exit on `venue` that names no token id the
    // venue can send (venues whose orders name a decimal token id).
    std::optional<PlainError> token_refusal(const char* kind, const std::string& venue,
                                            const ContingentOrder& order) const;
    CallResult<std::string> add_exit(ContingentOrder order, const char* kind,
                                     const std::optional<std::string>& exchange);
    // An entry order amended by cancel and replace (`old_id`, having filled
    // `filled`) goes on as `new_id` for the bracket legs it arms.
    void contingent_entry_replaced(const std::string& old_id, const std::string& new_id, double filled);
    // What became of a contingent row written from the state the engine
    // last saw (ContingentWas): written (also without a journal), refused
    // by the journal (`error`, logged ERROR unless a stop ended the wait),
    // or not written because the row moved on (`moved_on`: the status found,
    // empty when there is none): the stop is no longer this engine's to
    // change, and the caller drops its copy.
    struct RowWritten {
        std::optional<DbError> error;
        std::optional<std::string> moved_on;
        bool ok() const { return !error && !moved_on; }
    };
    // Journals the order's row in `status`, changed from `was` (no-op
    // without a journal). A row the journal refuses is logged and tried
    // again at the next trigger check (unless a later row of the order is
    // written first).
    RowWritten journal_contingent(const ContingentOrder& order, const std::optional<EntryLink>& entry,
                                  const char* status, const ContingentWas& was);
    // Writes the order's row in `status`, changed from `was`, once. With
    // `stoppable`, Ctrl-C ends a wait for another connection's lock with
    // nothing written (an interrupted() error, not logged).
    // The `first` row of a new order replaces no row already in the journal
    // (Database::save_contingent), whatever `was` says.
    RowWritten save_contingent_row(const ContingentOrder& order, const std::optional<EntryLink>& entry,
                                   const char* status, const ContingentWas& was, bool stoppable = false,
                                   bool first = false);
    // A stop whose row moved on (another engine, or another path of this
    // one, took it): this engine's copy goes, pending or displaced, unless a
    // check holds it (that check's own change finds the row moved on too).
    void drop_moved_on(const ContingentOrder& order, const std::string& found);
    // submit_bracket's entry of its legs once the entry is placed (or of
    // unknown outcome): each leg whose journal row is still pending; the
    // ids the call answers (none for a leg cancelled or withdrawn meanwhile).
    std::pair<std::optional<std::string>, std::optional<std::string>> enter_bracket_legs(
        const ContingentOrder& sl, const ContingentOrder& tp, const EntryLink& link, bool journalled);
    // The same for an order this thread's check claimed: it goes, and
    // nothing is sent for it.
    void dropped_claim(const ContingentOrder& o, const std::string& found);
    // What both do for a copy dropped so: its refusals and exit back-off
    // are forgotten (its exits are no longer this engine's to send), and an
    // INFO says it.
    void forget_dropped(const ContingentOrder& o, const std::string& found);
    // Writes again the rows journal_contingent could not write; returns the
    // ids of those the journal still refuses.
    std::vector<std::string> rewrite_contingent_rows();
    // A row the journal refused, waiting to be written again. `number` tells
    // it from a later row queued for the same order.
    struct ContingentRewrite {
        ContingentOrder order;
        std::optional<EntryLink> entry;
        const char* status;
        uint64_t number = 0;
        bool first = false;  // the order's first row (never queued)
        // The state the row is changed from. A row written while an earlier
        // one of the order waits in the queue is changed from that one's
        // state instead (the journal still has it so), and is queued so.
        ContingentWas was;
    };
    // How write_contingent_row treats the queue of refused rows: a row
    // written once (a written row takes the order's queued row out), a row
    // queued when refused, or a queued row written again (only while it is
    // still the order's queued row).
    enum class RowQueue { none, on_refusal, rewrite };
    // save_contingent_row with the queue handled under the journal lock, so
    // that no queued row is written over one written after it was queued.
    // A queued row found replaced or gone answers nothing, unwritten, and
    // sets `*stale`.
    RowWritten write_contingent_row(const ContingentRewrite& row, bool stoppable, RowQueue queue,
                                    bool* stale = nullptr);
    std::mutex contingent_rewrite_mutex_;  // taken under db_mutex_ where both are held
    std::unordered_map<std::string, ContingentRewrite> contingent_rewrite_;
    uint64_t contingent_rewrite_numbers_ = 0;  // contingent_rewrite_mutex_
    // Ends a claimed order that will never be sent: nothing held to sell, or
    // (with the venue's `detail`) an exit the venue can never take. Its row
    // is journalled first: when the journal refuses it, the order is
    // released to pending instead.
    void end_contingent(const ContingentOrder& o, const std::optional<EntryLink>& entry,
                        const std::string& detail = {});
    // What end_contingent does without its WARN: true when the order ended
    // here (journalled "ended" from pending, gone from the store).
    bool end_claimed(const ContingentOrder& o, const std::optional<EntryLink>& entry);
    // sync_positions took away the holdings `gone` (market, side) of
    // `venue`, which it no longer reports (settled, delisted, sold
    // elsewhere): the pending orders that would sell them end, with one
    // INFO a market. A bracket leg whose entry is still open stays: that
    // entry may buy again.
    void end_stops_of_gone(const std::string& venue, const std::vector<std::pair<std::string, Side>>& gone);
    // A fired stop-loss or take-profit whose exit sold `sold` (0 when it
    // sold nothing) of what it should: refused by the venue, proved never
    // placed, cancelled by the shutdown, or ended unfilled with its outcome
    // unknown. It goes back to pending for the size not sold, with the OCO
    // partner its firing cancelled; the rows are journalled before the
    // store changes (a row the journal refuses is written again at the next
    // check and at the shutdown). Nothing when nothing is left unsold.
    // Without `enter` only the rows are written (an earlier run's order
    // before this run restored the journal's contingent orders).
    void back_to_pending(FiredContingent f, double sold, const char* why, bool enter = true);
    // The same for the fired order whose exit is the order `child_id` (held
    // in the store, else read from the journal): false when none is.
    bool exit_sold_less(const std::string& child_id, double sold, const char* why);
    // Lets go of the store's fired orders whose exits have settled: closed
    // with a known venue id, not ended by the shutdown nor of unknown
    // outcome, their sale no longer counted, and every fill of them booked
    // (a whole fill poll of the venue begun after the end, or the end on a
    // simulated venue). No path brings such an order back to pending, and
    // its journal rows keep what a restart needs. `evicted`: the exits
    // evict_stale_orders has just taken out of the order table, read as
    // they last were (one not yet settled is kept in evicted_exits_ for a
    // later call).
    void release_settled_stops(const std::vector<Order>& evicted = {});
    // The fired order whose exit is `exit_id` or one of the client ids it
    // was placed with (held in the store, else read from the journal), and
    // whether the store holds it.
    struct ExitOwner {
        FiredContingent fired;
        bool held = false;
    };
    std::optional<ExitOwner> owner_of_exit(const std::string& exit_id);
    // Its journal row, fired with the exit `child` and sized `size`.
    static ContingentRowWrite exit_owner_row(const ExitOwner& owner, const std::string& child, double size);
    // The shutdown's part: of the orders `open` before its cancels on the
    // venue `name`, each stop's exit those cancels ended with size left
    // brings its stop back, sized by what the venue reports the exit sold:
    // on a network venue the fills a whole fill poll begun after the cancels
    // booked, the venue asked only before `deadline` (without such a poll
    // the stop stays fired, with a WARN, for the next run to size:
    // await_shutdown_exits).
    void exits_canceled_by_shutdown(const std::string& name, const ExchangeBackend& backend,
                                    const std::vector<Order>& open, MonoClock::time_point deadline);
    // One fill poll of the network venue `name` whose fills are booked and
    // whose ended orders are closed, as poll_fills polls each venue: whether
    // it read the venue whole.
    bool poll_one_venue(const std::string& name, const ExchangeBackend& backend);
    // The same poll under the venue's fill lock, which the caller holds;
    // with `check_ended` false the venue is not asked about orders it ended
    // (Exchange::check_ended_orders), only its fills are read.
    bool read_venue_fills(const std::string& name, const ExchangeBackend& backend, bool check_ended);
    // The holdings (market, side) a fill changed while sync_positions reads
    // a venue's positions: while a watch is on (one per venue, whose fill
    // lock its sync holds), every fill applied to the positions notes its
    // holding in each watch (note_booked, from apply_in_order).
    using Holding = std::pair<std::string, Side>;
    class SyncWatch;
    void note_booked(const Fill& f);
    // When this engine last booked a fill of each holding (venue, market,
    // side), on its own monotonic clock (mono_now), never the venue's
    // stamps: a venue may list its positions later than its fills (a
    // separate data service, a cache), so a sync keeps as booked a holding
    // one changed within the venue's window (positions_lag_secs) before its
    // listing was fetched. Noted by the live bookings (book_fills and the
    // fills booked for an order keyed to its venue id), not by a
    // recovery's replay of fills booked earlier. Entries older than every
    // window are pruned as the map grows (from kBookedPruneAbove holdings).
    // Nothing is noted on a venue whose window is 0 (the simulated ones):
    // no sync there keeps a holding so. `made_at` (this machine's wall
    // clock), where given, is when the venue made the fill: a fill made
    // before this engine saw it (read back by a sync after a restart) is as
    // fresh as it was, the window counting from then, not from its booking.
    using VenueHolding = std::tuple<std::string, std::string, Side>;
    void note_booked_now(const Fill& f, std::optional<double> made_at = std::nullopt);
    // While a sync of its venue reads it, for a fill of an order this engine
    // does not hold (another program's, or one of unknown outcome): when
    // the venue made it, on this machine's wall clock (its stamp less the
    // venue's clock offset its last reply gave); none otherwise, or for a
    // fill without a stamp.
    std::optional<double> made_at_in_sync(const Fill& f);
    // Whether the latest position_syncs record of the fill's holding was
    // taken from a listing fetched after `made_at`: that record counts the
    // fill already, which books it for its order alone and journals the
    // record again past it (Database::restate_sync_past). Under the
    // journal lock; a failed read counts nothing.
    bool counted_by_record(const Fill& f, double made_at);
    // With their rows (book_fills, under the booking and journal locks):
    // the record of each such fill's holding journalled again past it, and
    // the positions snapshotted, so that neither what the journal says is
    // held nor a recovery's replay counts it on top of the figures that
    // count it.
    // Their rows, the batch's other rows (`fills`, `states`), each such
    // record and the positions' snapshot are one transaction
    // (Database::write_counted_batch): a kill or a failure leaves all or
    // none. When it fails, the fills the records count are withheld: their
    // read marks held as for refused rows, so the next run reads them back
    // and judges them again (the records unchanged), not kept for an
    // in-run recovery as refused rows are; the other rows are written as
    // any batch's.
    void journal_counted_once(const std::vector<Fill>& fills, const std::vector<Order>& states,
                              const std::vector<const Fill*>& in_record);
    // The holdings of `venue` booked at or after `since`.
    std::set<Holding> booked_since(const std::string& venue, MonoClock::time_point since) const;
    static constexpr std::size_t kBookedPruneAbove = 4096;
    mutable std::mutex booked_at_mutex_;
    std::map<VenueHolding, MonoClock::time_point> booked_at_;
    std::size_t booked_prune_at_ = kBookedPruneAbove;  // under booked_at_mutex_
    std::mutex sync_watch_mutex_;
    std::map<std::string, std::set<Holding>> sync_watch_;  // by venue
    std::atomic<unsigned> sync_watches_{0};
    // Before a sync reads a venue's fills: a read-back of the fills of the
    // orders the journal knows there, from where a recovery's would start
    // (take_back_venue), so that the sync books every fill such a later
    // read-back would book (a fill the venue stamped before this client's
    // start, by a clock behind ours, is history to the poll otherwise,
    // though the venue's positions count it); with it, the history of any
    // order the polls list, but on the markets of the journal's orders of
    // unknown outcome there (Exchange::read_back_fills), which another
    // engine could journal after a snapshot of the figures taken.
    void read_back_known(const std::string& name, const Exchange& adapter);
    // The token of an order the journal shows of unknown outcome (the
    // venue's holding of it where a venue keys holdings by token): the
    // journal's rows name none, the engine's own copy of the order may.
    std::optional<std::string> token_of(const Order& row) const;
    // The fills another engine journalled first that this one's bookings
    // passed over (drop_journalled: their order not this engine's), by id,
    // with their venue and holding: not in the positions. A sync of their
    // venue that takes the venue's figures for their holding counts them
    // (moved to `counted_`): a later booking of one (book_foreign_under,
    // once its order is keyed to this engine's, or a poll) changes its
    // order and journal but never the position again. One passed over
    // while a sync reads its venue notes its holding in the watch too (the
    // figures read may not count it). A recovery forgets those of the
    // holdings it rebuilds from the journal. Under the booking lock, the
    // newest kPassedKept of each.
    struct PassedOver {
        std::string exchange;
        Holding holding;
    };
    static constexpr std::size_t kPassedKept = 4096;
    void note_passed_over(const Fill& f);
    void count_passed_over(const std::string& exchange, const std::set<Holding>& unsure);
    bool counted_by_sync(const std::string& fill_id) const { return counted_.contains(fill_id); }
    void forget_counted(const std::function<bool(const Holding&)>& rebuilt);
    std::unordered_map<std::string, PassedOver> passed_over_;
    std::deque<std::string> passed_order_;
    std::unordered_map<std::string, Holding> counted_;
    std::deque<std::string> counted_order_;
    // The ValueError refusing a contingent order when it is added (a
    // bracket's legs included), nothing kept: a size or trigger that is no
    // positive finite number, a venue that sends no market exit, a side the
    // venue never books, a size the venue never takes, no token id.
    std::optional<PlainError> add_refusal(const char* kind, const ContingentOrder& order) const;
    // Journals the order's entry link as it stands (its entry columns only).
    void journal_entry(const std::string& contingent_id);
    // Whether restore_contingent_orders read the journal's pending orders.
    std::atomic<bool> contingent_restored_{false};
    // The kinds of reason (figures masked) each pending stop's exit was
    // refused for, so that a refusal at every check is logged once per stop
    // and kind of reason, the latest kExitRefusalKindsKept kept.
    // `exit_refusal_is_new` answers whether `reason` is new for the stop and
    // keeps it; an empty reason forgets the stop (it fired or ended), its
    // back-off too.
    static constexpr std::size_t kExitRefusalKindsKept = 8;
    bool exit_refusal_is_new(const std::string& contingent_id, const std::string& reason);
    // A stop whose exit failed after passing the risk checks (refused by
    // the venue, or not sent for a failure of its own) took a token of the
    // rate limit: it is sent again only once a wait has passed, on the
    // monotonic clock (mono_now), kExitBackOffFirst after the first such
    // failure, doubling with each one after, at most kExitBackOffMost, so
    // that a market closed, halted or settled never spends the tokens other
    // orders and stops need. An exit of it taken (or its end) forgets the
    // wait. In memory only: a new run sends at its first check.
    // `exit_backs_off` starts the next wait and answers it in seconds;
    // `exit_waits` answers whether the stop's wait runs at `now`.
    static constexpr double kExitBackOffFirst = 1.0;
    static constexpr double kExitBackOffMost = 300.0;
    double exit_backs_off(const std::string& contingent_id);
    bool exit_waits(const std::string& contingent_id, MonoClock::time_point now);
    struct ExitRefusals {
        std::vector<std::string> kinds;
        unsigned failed = 0;                // failures in a row that took a token
        MonoClock::time_point resend_at{};  // not sent before (mono_now)
    };
    std::mutex exit_refusals_mutex_;
    std::unordered_map<std::string, ExitRefusals> exit_refusals_;
    std::atomic<std::size_t> exits_backing_off_{0};  // entries with `failed` > 0
    // recover_state's part: the pending contingent orders of the journal
    // that this engine does not hold yet, with their OCO links and entries.
    void restore_contingent_orders(RecoveryReads& reads);
    // An earlier run's stop whose exit that run's shutdown cancelled (its
    // journal row closed Canceled "engine_shutdown") without learning what
    // it sold: the stop stays fired and the exit counts as selling its
    // unsold size (ExitSales) until this run has read what it sold. Then it
    // is pending again for its size less the exit's journalled fills
    // (exit_sold_less), once a whole fill poll of its venue, begun after
    // the venue showed the exit finished and with no read-back under way,
    // is booked. The venue shows it finished at this run's recovery, or,
    // where it can look an order up, at the first look-up that finds it
    // closed (at the recovery, then after each whole poll).
    struct ShutdownExit {
        Order order;                        // its latest journal row
        std::optional<uint64_t> finished;   // the poll generation when seen finished
        std::optional<MonoClock::time_point> asked;  // the latest look-up
    };
    std::mutex shutdown_exits_mutex_;
    std::vector<ShutdownExit> shutdown_exits_;
    // restore_contingent_orders's part: the fired stops of `fired` whose
    // exit the shutdown cancelled enter shutdown_exits_ (a WARN names those
    // whose exit's venue id is unknown: they stay fired).
    void await_shutdown_exits(const std::vector<Database::FiredExit>& fired, const RecoveryReads& reads);
    // Looks up, where the venue can, the awaited exits of `name` not yet seen
    // finished (every venue when empty, at the recovery; after a poll each
    // once per settle time), with no engine lock held.
    void look_up_shutdown_exits(const std::string& name);
    // After a whole poll of `name` begun at `generation`, with no read-back
    // under way, was booked: the awaited exits it settles bring their stops
    // back; those not yet seen finished are looked up.
    void settle_shutdown_exits(const std::string& name, uint64_t generation);

    // ==== risk controls, parameters, events, lifecycle, eviction, runs — private members
    void reset_baselines(const char* message);
    // Runs one journal write under the database lock; a failure is logged
    // ("database operation failed" with `op`), never raised.
    // The latest reading of a feed, when a feed of that name has delivered one.
    std::optional<FeedSnapshot> tick_snapshot(const std::string& feed_name) const;
    mutable std::shared_mutex params_mutex_;
    std::unordered_map<std::string, double> params_;
    std::unordered_map<std::string, double> market_expiries_;
    double lifecycle_lead_secs_ = 300.0;

    // ==== state recovery and arbitrage execution — private members
    // recover_state's part under the booking lock: the look-ups of orders
    // of unknown outcome, the take-back (the open orders entered, by venue,
    // into `taken`), the positions and the fills; answers the number of
    // open positions.
    // The journal is read whole again under the booking lock once the
    // look-ups are done (no fill is booked between that read and its
    // application); a journal that cannot be read then gives its error,
    // nothing taken back.
    Result<uint64_t, DbError> recover_journal(std::map<std::string, std::vector<Order>>& taken);

    // Reads of the journal that gather what a call takes back: each gives
    // its value, or nothing when it failed, logged as read_db logs it. The
    // first failure that says the journal itself cannot be read
    // (Database::unreadable) is kept: the caller then applies nothing and
    // says so (unreadable_journal).
    struct JournalReads {
        Database& db;
        std::optional<DbError> unreadable;
        template <class T>
        std::optional<T> operator()(const char* op, DbResult<T> r) {
            if (r.ok()) return std::move(r).value();
            read_failed(op, std::move(r).error(), unreadable);
            return std::nullopt;
        }
    };
    // What take_back_venue enters for one network venue.
    struct TakeBackReads {
        // The orders the venue acknowledged that the journal shows open, and
        // the ids of the fills it holds for those that filled some.
        std::optional<std::vector<Order>> open;
        std::unordered_map<std::string, std::vector<std::string>> fill_ids;
        // Where the venue's fill polls read back from, and the orders whose
        // fills the journal may lack from there (none: no read-back).
        std::optional<double> read_back;
        std::vector<std::string> known;
    };
    void read_take_back(JournalReads& read, const std::string& name, TakeBackReads& out);
    // Where a read-back of the venue's fills starts (its read mark's
    // read-back, never ahead of now) and the orders the journal knows there
    // from kKnownLeadSecs before it; both left as they are without one.
    void read_back_window(JournalReads& read, const std::string& name, std::optional<double>& from,
                          std::vector<std::string>& known);
    // What the engine's build (for its primary) and add_exchange read of a
    // network venue, in one read transaction, before any of it is applied:
    // its orders of unknown outcome, its read mark (nullopt inside: none
    // yet) with the window a first mark goes back to, and, once recovery
    // took the venues back, what take_back_venue enters.
    struct VenueReads {
        std::optional<std::vector<Order>> unknown;
        // The seconds earlier runs waited since those orders' placements.
        std::optional<std::vector<std::pair<std::string, double>>> waited;
        std::optional<std::optional<double>> mark;
        std::optional<std::optional<double>> first_mark_from;
        std::optional<TakeBackReads> take_back;
    };
    // Reads `out` for the venue `name` (nothing for a simulated venue or
    // without a journal; the take-back only when `take_back`); the error
    // when the journal could not be read (Database::unreadable).
    std::optional<DbError> read_venue(const std::string& name, const ExchangeBackend& venue, bool take_back,
                                      VenueReads& out);
    // Before orders of unknown outcome read in `reads` are taken back (by
    // the engine's build or add_exchange): the journal read whole as
    // recover_state reads it (read_recovery), so that a journal recovery
    // would refuse is refused before anything is taken from it. The error
    // when it could not be read; nothing read when there is nothing to take.
    std::optional<DbError> read_whole_before_taking(const VenueReads& reads);
    // Everything recover_state takes back, read from the journal (in one
    // read transaction) before any of it is applied or any venue is asked.
    struct RecoveryReads {
        std::map<std::string, TakeBackReads> venues;
        // The stops' rows: the fired ones whose exit may still act (open in
        // the journal, or cancelled by a shutdown: Database::fired_exits),
        // with the latest row of each such exit and its journalled fill
        // size; the pending ones, with the record of each one's bracket
        // entry. A stop whose exit ended otherwise is not read at all.
        std::optional<std::vector<Database::FiredExit>> fired;
        std::unordered_map<std::string, std::optional<Order>> exit_rows;
        std::unordered_map<std::string, double> exit_filled;
        std::optional<std::vector<ContingentRow>> contingent;
        // The contingent store's change count when those rows were read: a
        // restore after a later change reads each restored row's state again.
        uint64_t contingent_changes = 0;
        std::unordered_map<std::string, Database::EntryRecord> entries;
        // The latest complete snapshot batch, and the fills after it with
        // the newest fills row when they were read.
        std::optional<PositionSnapshotBatch> batch;
        std::optional<std::vector<Fill>> fills;
        int64_t through = 0;
        // The fills this run booked whose rows the journal refused that it
        // holds by now outside `fills` (another engine's read-back wrote
        // them, before the batch): read in the same transaction, so that
        // none is booked again on top of the batch that counts it.
        std::unordered_set<std::string> journalled;
        // The orders with a fill row another engine journalled since this
        // one last took the journal back (Database::orders_with_foreign_fills),
        // each with the size of the fills the journal holds under it.
        std::vector<std::pair<std::string, double>> order_fills;
    };
    // Reads `reads`; the error when the journal could not be read.
    std::optional<DbError> read_recovery(RecoveryReads& reads);
    // Whether recover_state looks orders of unknown outcome up at their
    // venues (find_unknown_orders).
    bool look_ups_due() const;
    // The error of a call that could not read the journal (`e`): nothing
    // was taken back. The journal counts as refused from then on
    // (journal_refused_).
    PlainError unreadable_journal(const char* call, const DbError& e);
    // The path of the journal as the user gave it (for such errors).
    std::string journal_path_;
    // The first failure of a read_db that could not read the journal
    // (under db_mutex_): building the engine fails with it.
    mutable std::optional<DbError> unreadable_read_;
    // Cancels the accepted legs `ids` on `venue`; a leg is marked Canceled
    // (with `reason`, journalled) only when the venue confirmed its cancel.
    // Returns `refused`, extended with every leg that could not be unwound.
    CallError unwind_legs(const std::vector<std::string>& ids, const std::string& venue, const char* reason,
                          CallError refused);
    // One price per market from the latest reading of a feed mapped to it
    // (nullopt: no such reading). Used to price event-arbitrage legs.
    std::vector<std::optional<double>> feed_prices(const std::vector<std::string>& market_ids) const;

    // ==== feeds — private members
    // Created by the first start_feed, kept for the engine's life (its
    // runtime is shut down and joined when the engine is destroyed).
    std::shared_ptr<feeds::FeedManager> feeds_;
    // The runtime of the network venues: built with the first one (2
    // worker threads) and shared by all; each venue keeps a reference too.
    std::shared_ptr<net::Runtime> runtime_;
    CallResult<std::shared_ptr<net::Runtime>> shared_runtime();
    // Builds the network venue `kind` from the constructor's or
    // add_exchange's arguments, on the shared runtime.
    static CallResult<ExchangeBackend> build_network_venue(ExchangeKind kind, const EngineConfig& c,
                                                           std::shared_ptr<net::Runtime> runtime);
    // Every feed's latest reading (empty without a feed manager), copied
    // shard by shard.
    std::vector<std::pair<std::string, FeedSnapshot>> feed_snapshot_list() const;
    // The best smart-routing candidate: (venue, price) over the feeds whose
    // name begins with a venue's name.
    std::optional<std::pair<std::string, double>> smart_route(OrderSide side) const;
};

}  // namespace quorvel
