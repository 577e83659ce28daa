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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/types.hpp"
#include "engine/db.hpp"
#include "engine/engine_config.hpp"
#include "engine/orders.hpp"
#include "engine/positions.hpp"
#include "engine/risk.hpp"
#include "exchanges/exchange.hpp"

namespace quorvel {

class Engine {
public:
    static constexpr size_t kFillsKept = 1000;
    static constexpr size_t kSeenEvictAbove = 50000;
    static constexpr size_t kSeenEvictBatch = 10000;
    static constexpr double kFillTolerance = 2.220446049250313e-16;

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
    EngineStatus status() const;

    // ---- used by later surfaces and tests
    const std::string& primary_exchange() const { return primary_; }
    bool has_persistence() const { return db_.has_value(); }
    RiskManager& risk() { return risk_; }

    // ==== venue registry and book simulator (engine_venues.cpp) — public

    // ==== contingent orders and brackets (engine_contingent.cpp) — public

    // ==== risk controls, parameters, events, lifecycle, eviction, runs (engine_controls.cpp) — public

    // ==== state recovery and arbitrage execution (engine_recovery.cpp, engine_arb.cpp) — public

private:
    struct Venue {
        std::string name;
        const ExchangeBackend* backend;
    };
    // A fill or expiry that reached the engine while its order was still
    // being re-keyed from the engine's id to the venue's id.
    struct Deferred {
        std::optional<Fill> fill;  // absent: an expiry marker
    };

    Engine(const RiskConfig& risk, std::string primary, ExchangeBackend backend);

    CallResult<Venue> resolve(const std::optional<std::string>& name) const;
    const ExchangeBackend* find_venue(const std::string& name) const;
    std::pair<double, double> projection(const std::string& market_id) const;
    CallResult<std::string> submit_core(const OrderRequest& req, const std::string& venue);

    // Applies one fill to its order; returns the updated copy when the order
    // is known now, defers it when the order is still being re-keyed.
    std::optional<Order> apply_to_order(const Fill& fill);
    std::optional<Order> apply_fill_update(const std::string& order_id, double size);
    bool defer_if_rekeying(const std::string& order_id, Deferred d);
    void drain_deferred(const std::string& order_id);
    uint64_t process_exchange_fills(std::vector<Fill> fills);
    void journal_fill_batch(const std::vector<Fill>& fills, const std::vector<Order>& events);
    void close_expired(const std::vector<std::string>& ids);
    bool mark_seen(const std::string& fill_id);  // seen_mutex_ held
    void evict_seen();                           // seen_mutex_ held
    void append_fills(std::vector<Fill> fills);
    void journal_order(const char* op, const std::string& order_id);

    template <class F>
    void with_db(const char* op, F&& fn);

    void shutdown();

    RiskManager risk_;
    OrderManager orders_;
    PositionManager positions_;
    std::map<std::string, ExchangeBackend> exchanges_;  // iteration order is the "map order"
    std::string primary_;

    mutable std::mutex db_mutex_;
    std::optional<Database> db_;

    mutable std::mutex fills_mutex_;
    std::deque<Fill> fills_;

    std::mutex seen_mutex_;
    std::unordered_set<std::string> seen_;
    std::deque<std::string> seen_order_;

    std::vector<std::pair<std::string, std::string>> netting_pairs_;
    std::unordered_map<std::string, std::vector<std::string>> events_;
    std::unordered_map<std::string, std::string> market_events_;

    mutable std::mutex baseline_mutex_;
    double daily_pnl_baseline_ = 0.0;

    std::mutex deferred_mutex_;
    std::unordered_map<std::string, std::vector<Deferred>> deferred_;
    std::atomic<uint32_t> inflight_{0};

    MonoClock::time_point start_;

    // ==== venue registry and book simulator — private members

    // ==== contingent orders and brackets — private members

    // ==== risk controls, parameters, events, lifecycle, eviction, runs — private members

    // ==== state recovery and arbitrage execution — private members
};

}  // namespace quorvel
