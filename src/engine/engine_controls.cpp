// The engine's controls that a strategy or an operator steers from Python:
// the kill switch and the daily P&L figures of the drawdown check, netting
// pairs, the runtime parameter store, the event registry and the market
// expiries with their lifecycle cancellation, the eviction of finished
// orders, and the journal's run record and tick history.
//
// None of this is on the order path itself; the submit core only reads what
// is kept here (the kill switch through the risk manager, the netting pairs
// and the event registry). The registry, the expiries and the netting pairs
// change only under the exclusive borrow of the Python object, so the shared
// methods read them without a lock; the parameter store is written by shared
// methods and has its own reader-writer lock. Journal failures are logged and
// never raised: a control that worked is not reported as failed because its
// row could not be written.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "exchanges/book_sim.hpp"
#include "exchanges/paper.hpp"

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::engine";

// `s` as a JSON string: quotes, backslashes and control characters escaped,
// everything else (UTF-8 included) as it is.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Drops the finished orders from a simulated venue's own table.
template <class Venue>
void evict_simulated(Venue& venue) {
    venue.evict_terminal();
}

// Venue names of the engine, in table order, for the run record.
template <class Map>
std::string joined_names(const Map& venues) {
    std::string out;
    for (const auto& [name, backend] : venues) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}
}  // namespace

// ---- kill switch and daily figures -------------------------------------------------------------

void Engine::activate_kill_switch(const std::string& reason) {
    // Its cancels could not run inside a recovery under way on this thread,
    // nor inside a cancel of this thread waiting for another thread's
    // recovery: refused before the switch goes up.
    if (db_ && recovery_mutex_.busy_here(true)) throw BusyOnThisThread("activate_kill_switch", recovery_mutex_.holder());
    QV_WARN(kTarget, "KILL SWITCH ACTIVATED", {"reason", reason});
    // The flag goes up before anything is canceled, so an order racing the
    // cancellation from another thread is already refused.
    risk_.activate_kill_switch(reason);
    std::string details = "{\"reason\":";
    append_json_string(details, reason);
    details += '}';
    with_db("risk_kill_switch",
                 [&](Database& db) { return db.insert_risk_event("kill_switch_activated", details); });
    // Its cancels go ahead of a recovery waiting for the cancels under way.
    cancel_all_venues(true);
}

void Engine::deactivate_kill_switch() {
    QV_INFO(kTarget, "kill switch deactivated");
    risk_.deactivate_kill_switch();
    with_db("risk_kill_switch_off",
                 [&](Database& db) { return db.insert_risk_event("kill_switch_deactivated", std::nullopt); });
}

void Engine::update_daily_pnl(double pnl) { risk_.update_daily_pnl(pnl); }

void Engine::set_daily_baseline(double baseline) {
    risk_.set_daily_baseline(baseline);
    // A non-finite baseline is refused (with its warning) by the risk
    // manager; the status baseline keeps its value too, so the two agree.
    if (!std::isfinite(baseline)) return;
    std::lock_guard<std::mutex> g(baseline_mutex_);
    daily_pnl_baseline_ = baseline;
}

void Engine::reset_baselines(const char* message) {
    const double total = positions_.total_realized_pnl() + positions_.total_unrealized_pnl();
    {
        std::lock_guard<std::mutex> g(baseline_mutex_);
        daily_pnl_baseline_ = total;
    }
    risk_.set_daily_baseline(total);
    risk_.update_daily_pnl(total);
    QV_INFO(kTarget, message, {"baseline", total});
}

void Engine::reset_daily_pnl() { reset_baselines("daily PnL baseline reset"); }

void Engine::reset_high_water_mark() { reset_baselines("high-water mark reset to current P&L"); }

// ---- netting pairs ---------------------------------------------------------------------------------

CallResult<void> Engine::set_netting_pair(const std::string& market_a, const std::string& market_b) {
    // A pair must name two real markets: an empty id or one market twice
    // would credit a position against itself.
    if (market_a.empty() || market_b.empty())
        return PlainError::value("invalid netting pair: market ids must not be empty");
    if (market_a == market_b)
        return PlainError::value("invalid netting pair: market_a and market_b must differ, got \"" + market_a +
                                 "\" twice");
    for (const auto& [a, b] : netting_pairs_) {
        if ((a == market_a && b == market_b) || (a == market_b && b == market_a)) return {};
    }
    QV_INFO(kTarget, "netting pair registered", {"market_a", market_a}, {"market_b", market_b});
    netting_pairs_.emplace_back(market_a, market_b);
    return {};
}

// ---- runtime parameters ------------------------------------------------------------------------------

std::optional<double> Engine::get_param(const std::string& key) const {
    std::shared_lock g(params_mutex_);
    auto it = params_.find(key);
    if (it == params_.end()) return std::nullopt;
    return it->second;
}

void Engine::update_param(const std::string& key, double value) {
    std::unique_lock g(params_mutex_);
    params_.insert_or_assign(key, value);
}

void Engine::update_params_batch(std::unordered_map<std::string, double> params) {
    // The whole dict was converted before this call: a bad entry refuses the
    // batch before anything is stored, and readers see all of it or none.
    std::unique_lock g(params_mutex_);
    for (auto& [k, v] : params) params_.insert_or_assign(k, v);
}

bool Engine::remove_param(const std::string& key) {
    std::unique_lock g(params_mutex_);
    return params_.erase(key) > 0;
}

std::unordered_map<std::string, double> Engine::get_all_params() const {
    std::shared_lock g(params_mutex_);
    return params_;
}

// ---- event registry ------------------------------------------------------------------------------------

void Engine::register_event(const std::string& event_id, std::vector<std::string> market_ids) {
    if (log::enabled(log::Level::Info, kTarget)) {
        std::string markets = "[";
        for (size_t i = 0; i < market_ids.size(); ++i) {
            if (i) markets += ", ";
            append_json_string(markets, market_ids[i]);
        }
        markets += ']';
        QV_INFO(kTarget, "event registered", {"event", event_id}, {"markets", markets});
    }
    for (const auto& m : market_ids) market_events_.insert_or_assign(m, event_id);
    events_.insert_or_assign(event_id, std::move(market_ids));
}

std::optional<std::string> Engine::market_event_id(const std::string& market_id) const {
    auto it = market_events_.find(market_id);
    if (it == market_events_.end()) return std::nullopt;
    return it->second;
}

double Engine::event_exposure(const std::string& event_id) const {
    auto it = events_.find(event_id);
    if (it == events_.end()) return 0.0;
    double total = -0.0;
    for (const auto& m : it->second) total += positions_.market_exposure(m);
    return total;
}

std::vector<Position> Engine::event_positions(const std::string& event_id) const {
    std::vector<Position> out;
    auto it = events_.find(event_id);
    if (it == events_.end()) return out;
    const std::unordered_set<std::string> markets(it->second.begin(), it->second.end());
    for (Position& p : positions_.open_positions()) {
        if (markets.count(p.market_id)) out.push_back(std::move(p));
    }
    return out;
}

// ---- market expiries and lifecycle -------------------------------------------------------------------

void Engine::set_market_expiry(const std::string& market_id, double expiry_ts) {
    QV_INFO(kTarget, "market expiry registered", {"market", market_id}, {"expiry", expiry_ts});
    market_expiries_.insert_or_assign(market_id, expiry_ts);
}

bool Engine::is_market_expired(const std::string& market_id) const {
    auto it = market_expiries_.find(market_id);
    return it != market_expiries_.end() && it->second <= now_secs();
}

void Engine::set_lifecycle_lead_secs(double secs) { lifecycle_lead_secs_ = secs > 0 ? secs : 0.0; }

std::vector<std::string> Engine::check_lifecycle() {
    std::vector<std::string> acted;
    if (market_expiries_.empty()) return acted;
    const double now = now_secs();
    for (const auto& [market, expiry] : market_expiries_) {
        const double remaining = expiry - now;
        if (!(remaining > 0 && remaining <= lifecycle_lead_secs_)) continue;
        // Copies, taken before any venue is called: no order lock is held
        // across a venue call.
        const std::vector<Order> open = orders_.orders_for_market(market);
        if (open.empty()) continue;

        // A venue that could not cancel still holds its orders, so the
        // engine's copies of them stay open (as in cancel_market); otherwise
        // exactly what the venue cancelled is closed.
        bool reached = false;
        size_t canceled = 0;
        cancel_market_on_venues(
            market, "lifecycle_expiry", "order_lifecycle_expiry",
            [&](const std::string& venue, uint64_t, const EngineError* error) {
                if (error) {
                    QV_WARN(kTarget, "lifecycle: cancel failed on exchange", {"exchange", venue}, {"market", market},
                            {"error", error->to_string()});
                    return;
                }
                reached = reached ||
                          std::any_of(open.begin(), open.end(), [&](const Order& o) { return o.exchange == venue; });
            },
            canceled);
        if (!reached) continue;
        QV_INFO(kTarget, "lifecycle: auto-canceled orders near expiry", {"market", market},
                {"orders_canceled", canceled}, {"time_to_expiry", remaining});
        acted.push_back(market);
    }
    return acted;
}

// ---- stale order eviction -----------------------------------------------------------------------------

uint32_t Engine::evict_stale_orders(double max_age_secs) {
    const double cutoff = now_secs() - max_age_secs;
    // Two phases: ids are copied out under read locks, then each entry is
    // removed under its own write lock. Only finished orders are listed, so
    // the open-order count is not touched.
    const std::vector<std::string> ids = orders_.terminal_ids_before(cutoff);
    std::vector<Order> evicted;
    for (const auto& id : ids)
        if (std::optional<Order> gone = orders_.remove(id)) {
            exit_sales_.evicted(*gone);
            evicted.push_back(std::move(*gone));
        }
    // The fired stops whose exits have settled are let go with them.
    release_settled_stops(evicted);
    if (!ids.empty()) {
        // The fills kept that name them are the engine's own, not an exit's
        // of unknown outcome: remembered while kept.
        std::lock_guard<std::mutex> g(fills_mutex_);
        std::unordered_set<std::string_view> named;
        for (const Fill& f : fills_) named.insert(f.order_id);
        std::erase_if(evicted_own_, [&](const std::string& id) { return !named.contains(id); });
        for (const auto& id : ids)
            if (named.contains(id)) evicted_own_.insert(id);
    }
    const auto count = static_cast<uint32_t>(ids.size());
    if (count != 0) QV_DEBUG(kTarget, "evicted terminal orders", {"count", count});
    for (const auto& [name, backend] : exchanges_) {
        if (PaperExchange* paper = backend.as_paper())
            paper->evict_terminal();
        else if (BookSimExchange* sim = backend.as_book_sim())
            evict_simulated(*sim);
    }
    return count;
}

// ---- run bookkeeping ------------------------------------------------------------------------------------

void Engine::start_run(const std::string& strategy_name) {
    const std::string venues = joined_names(exchanges_);
    with_db("start_run", [&](Database& db) { return db.start_strategy_run(strategy_name, venues); });
}

void Engine::end_run() {
    with_db("end_run", [&](Database& db) { return db.end_strategy_run(); });
}

std::optional<std::string> Engine::db_run_id() const {
    std::lock_guard<WaitMutex> g(db_mutex_);
    if (!db_) return std::nullopt;
    return db_->run_id();
}

// ---- tick journal ------------------------------------------------------------------------------------------
// The tick methods answer their empty result on any journal failure and log
// nothing: the history is a convenience, not a record the engine relies on.

std::optional<FeedSnapshot> Engine::tick_snapshot(const std::string& feed_name) const {
    return feed_snapshot(feed_name);
}

bool Engine::record_tick(const std::string& feed_name, const std::string& market_id) {
    // The reading is copied before the journal is locked: the row holds the
    // snapshot as it was at this moment.
    const std::optional<FeedSnapshot> snap = tick_snapshot(feed_name);
    if (!snap || !(snap->price > 0.0)) return false;
    std::lock_guard<WaitMutex> g(db_mutex_);
    if (!db_) return false;
    return db_->insert_feed_tick(feed_name, market_id, snap->price, snap->bid, snap->ask, snap->volume_24h,
                                 snap->source, snap->timestamp)
        .ok();
}

std::vector<Engine::TickTuple> Engine::query_ticks(const std::string& feed_name, double start_ts, double end_ts,
                                                   uint32_t limit) {
    bool interrupted = false;
    auto found = read_db<std::vector<TickRow>>(nullptr, [&](Database& db) {
        auto r = db.query_ticks(feed_name, start_ts, end_ts, static_cast<int64_t>(limit));
        interrupted = !r.ok() && r.error().interrupted();
        return r;
    });
    // Raised once the journal lock is let go.
    if (interrupted) raise_interrupt();
    if (!found) return {};
    std::vector<TickRow>& rows = *found;
    std::vector<TickTuple> out;
    out.reserve(rows.size());
    InterruptPoller poll(1 << 14);
    for (auto& t : rows) {
        poll.tick();
        out.emplace_back(std::move(t.feed_name), t.price, t.bid, t.ask, t.volume_24h, std::move(t.source),
                         t.timestamp);
    }
    return out;
}

uint64_t Engine::tick_count(const std::string& feed_name) {
    auto n = read_db<int64_t>(nullptr, [&](Database& db) { return db.tick_count(feed_name); });
    return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

uint64_t Engine::purge_old_ticks(double max_age_secs) {
    const double cutoff = now_secs() - max_age_secs;
    bool interrupted = false;
    auto n = read_db<int64_t>(nullptr, [&](Database& db) {
        auto r = db.purge_ticks_before(cutoff);
        interrupted = !r.ok() && r.error().interrupted();
        return r;
    });
    // The purge was rolled back; raised once the journal lock is let go.
    if (interrupted) raise_interrupt();
    return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

}  // namespace quorvel
