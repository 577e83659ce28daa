// The collector: configuration, counters, lifecycle, the three recording
// loops and the stored-data methods (see collector.hpp).
#include "collector/collector.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "collector/data_fetcher.hpp"
#include "collector/fetch_common.hpp"
#include "core/blocking.hpp"
#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "engine/journal_presence.hpp"
#include "net/seam.hpp"

namespace quorvel::collector {

namespace {

constexpr const char* kTarget = "_quorvel::collector";
constexpr const char* kPoisoned = "db lock failed: poisoned lock: another task failed inside";

constexpr const char* kInsertRun =
    "INSERT INTO collector_runs (run_id, started_at, config_json)\n"
    "                 VALUES (?1, ?2, ?3)";
constexpr const char* kUpdateRun =
    "UPDATE collector_runs\n"
    "                 SET ended_at = ?1, market_count = ?2,\n"
    "                     ob_snapshot_count = ?3, trade_count = ?4\n"
    "                 WHERE run_id = ?5";
constexpr const char* kUpsertMetadata =
    "INSERT OR REPLACE INTO market_metadata (market_id, exchange, name, question, description, slug, "
    "yes_token_id, no_token_id, condition_id, neg_risk, status, volume, liquidity, expiry, rewards_json, "
    "created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)";
constexpr const char* kQueryMetadata =
    "SELECT market_id, exchange, name, question, description, slug, "
    "yes_token_id, no_token_id, condition_id, neg_risk, status, "
    "volume, liquidity, expiry, rewards_json, created_at, updated_at "
    "FROM market_metadata WHERE market_id = ?1";

// The most rows a purge deletes from each table in one transaction: some
// 50 ms of the store's lock on a machine at ease, far inside the loops'
// 5-s wait (a purge takes fewer where a batch takes longer).
constexpr int64_t kPurgeBatchRows = 20000;

bool is_constraint(const DbError& e) { return (e.code() & 0xff) == 19; }

// What every loop shares with its collector.
struct LoopShared {
    std::shared_ptr<Store> db;
    std::shared_ptr<CollectorStats> stats;
    net::StopToken token;
    // The store's wait for another connection's lock, for all the rows of
    // one poll together.
    std::chrono::milliseconds lock_wait{0};
};

// A loop's wait for another connection's write lock on the store. A loop
// never waits holding the store's mutex: its write meets the lock and fails
// at once (sqlite::Connection::LockWaitsOutside), the mutex is let go, and
// the loop sleeps a step (a suspension the collector's stop ends) before
// it tries again, so the calls (a query, stop) take the mutex between the
// steps. One wait serves one poll: its steps add up to the store's limit.
class StoreWait {
public:
    explicit StoreWait(std::chrono::milliseconds limit) : limit_(limit) {}
    // One step: false, without sleeping, once the limit is reached or the
    // collector stops.
    net::Co<bool> step(const net::StopToken& token) {
        using namespace std::chrono;
        const auto waited = duration_cast<milliseconds>(steady_clock::now() - started_);
        if (waited >= limit_ || token.stopped()) co_return false;
        const milliseconds d = sqlite::lock_wait_step_length(count_++, waited, limit_);
        co_return co_await net::sleep_for(token, std::chrono::duration_cast<net::Duration>(d));
    }

private:
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds limit_;
    int count_ = 0;
};

// Runs write(db) under the store's mutex, with the connection's lock waits
// left to the caller: whether it met another connection's lock is `met`.
// Nothing when the store is poisoned.
template <class F>
auto try_outside(Store& store, bool& met, F&& write) {
    return store.with([&](Database& db) {
        sqlite::Connection::LockWaitsOutside outside(db.connection());
        auto r = write(db);
        met = outside.met();
        return r;
    });
}

// Writes one row with write(db) (a DbResult<void>), waiting for another
// connection's lock as StoreWait says; the last try's outcome, or nothing
// when the store is poisoned.
net::Co<std::optional<DbResult<void>>> write_row(const LoopShared& sh,
                                                 std::function<DbResult<void>(Database&)> write) {
    StoreWait wait(sh.lock_wait);
    for (;;) {
        bool met = false;
        std::optional<DbResult<void>> r = try_outside(*sh.db, met, write);
        if (r && !r->ok() && met && co_await wait.step(sh.token)) continue;
        co_return r;
    }
}

// ---- loops -------------------------------------------------------------------------------------------------

net::Co<void> orderbook_loop(std::string market_id, std::string exchange, LoopShared sh, double interval,
                             uint64_t max_levels) {
    const net::Duration period = loop_period(interval);
    while (co_await net::sleep_for(sh.token, period)) {
        Fetch<OrderbookSnapshot> r = FetchError("");
        if (exchange == "kalshi")
            r = co_await fetch_kalshi_book_async(market_id);
        else
            r = co_await fetch_polymarket_book_async(market_id);
        if (!r.ok()) {
            QV_WARN(kTarget, "orderbook fetch failed", {"market", market_id}, {"error", r.error().text});
            sh.stats->record_error("ob fetch " + market_id + ": " + r.error().text);
            continue;
        }
        // Both bodies deliver each side best first: the first levels are
        // the best prices and the ones the depth limit keeps.
        const OrderbookSnapshot& book = r.value();
        const size_t nb = max_levels > 0 ? std::min<size_t>(book.bid_levels.size(), max_levels) : book.bid_levels.size();
        const size_t na = max_levels > 0 ? std::min<size_t>(book.ask_levels.size(), max_levels) : book.ask_levels.size();
        const double best_bid = nb > 0 ? book.bid_levels[0].first : 0.0;
        const double best_ask = na > 0 ? book.ask_levels[0].first : 0.0;
        const double mid = best_bid > 0.0 && best_ask > 0.0 ? (best_bid + best_ask) * 0.5 : 0.0;
        const double spread = best_bid < best_ask ? best_ask - best_bid : 0.0;
        const std::string bids = levels_json(book.bid_levels, nb);
        const std::string asks = levels_json(book.ask_levels, na);
        const std::optional<DbResult<void>> w = co_await write_row(sh, [&](Database& db) {
            return db.insert_orderbook_snapshot(market_id, exchange, bids, asks, static_cast<int64_t>(nb),
                                                static_cast<int64_t>(na), best_bid, best_ask, mid, spread,
                                                book.timestamp);
        });
        if (!w) continue;
        if (w->ok()) {
            sh.stats->ob_snapshots_total.fetch_add(1);
            QV_DEBUG(kTarget, "OB snapshot recorded", {"market", market_id});
        } else {
            QV_WARN(kTarget, "failed to insert OB snapshot", {"market", market_id}, {"error", w->error().text()});
            sh.stats->record_error("ob insert: " + w->error().text());
        }
    }
}

net::Co<void> trade_loop(std::string market_id, std::string exchange, LoopShared sh, double interval) {
    const net::Duration period = loop_period(interval);
    while (co_await net::sleep_for(sh.token, period)) {
        if (exchange == "kalshi") {
            QV_DEBUG(kTarget, "Kalshi trade collection not yet supported", {"market", market_id});
            continue;
        }
        auto r = co_await fetch_polymarket_trades_async(market_id, 100);
        if (!r.ok()) {
            QV_WARN(kTarget, "trade fetch failed", {"market", market_id}, {"error", r.error().text});
            sh.stats->record_error("trade fetch " + market_id + ": " + r.error().text);
            continue;
        }
        // The poll's trades in one transaction (row by row when the store
        // refuses one). Another connection's lock is waited for as
        // StoreWait says, for all of them together: the trades the store
        // could not take once the wait ran out fail at once.
        const std::vector<HistoricalTrade>& trades = r.value();
        std::vector<std::optional<DbResult<bool>>> stored(trades.size());
        std::vector<size_t> pending(trades.size());
        for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
        StoreWait wait(sh.lock_wait);
        bool poisoned = false;
        while (!pending.empty()) {
            bool met = false;
            auto out = try_outside(*sh.db, met, [&](Database& db) {
                return db.write_batch(pending.size(), [&](size_t k) -> DbResult<bool> {
                    const HistoricalTrade& t = trades[pending[k]];
                    // The venue's trade id tells trades apart; without one,
                    // the rounded (time, price, size) does.
                    const std::string id = t.trade_id.empty() ? make_trade_id(t) : t.trade_id;
                    auto w = db.insert_market_trades(id, market_id, exchange, t.price, t.size, t.side, t.timestamp);
                    if (!w) return std::move(w).error();
                    return db.connection().changes() > 0;  // 0: already stored
                });
            });
            if (!out) {
                poisoned = true;
                break;
            }
            std::vector<size_t> again;
            for (size_t k = 0; k < pending.size(); ++k) {
                DbResult<bool>& w = out->rows[k];
                if (!w.ok() && met && Database::lock_wait_failed(w.error())) again.push_back(pending[k]);
                stored[pending[k]].emplace(std::move(w));
            }
            if (again.empty() || !co_await wait.step(sh.token)) break;
            pending = std::move(again);
        }
        if (poisoned) continue;
        uint64_t count = 0;
        for (const std::optional<DbResult<bool>>& w : stored) {
            if (!w) continue;
            if (w->ok()) {
                if (**w) ++count;
            } else {
                QV_WARN(kTarget, "failed to insert trade", {"error", w->error().text()});
                sh.stats->record_error("trade insert: " + w->error().text());
            }
        }
        sh.stats->trades_total.fetch_add(count);
        QV_DEBUG(kTarget, "trades recorded", {"market", market_id}, {"count", count});
    }
}

DbResult<int64_t> upsert_metadata(Database& db, const MetadataRow& m, double updated_at) {
    auto st = db.connection().prepare_cached(kUpsertMetadata);
    if (!st) return std::move(st).error();
    if (auto b = st->bind(m.market_id, m.exchange, m.name, m.question, m.description, m.slug, m.yes_token_id,
                          m.no_token_id, m.condition_id, m.neg_risk ? 1 : 0, m.status, m.volume, m.liquidity,
                          m.expiry, m.rewards_json, m.created_at, updated_at);
        !b)
        return std::move(b).error();
    return st->execute();
}

net::Co<void> metadata_loop(std::vector<std::string> market_ids, std::string exchange, LoopShared sh,
                            double interval) {
    const net::Duration period = loop_period(interval);
    while (co_await net::sleep_for(sh.token, period)) {
        for (const std::string& id : market_ids) {
            Fetch<std::string> r = FetchError("");
            if (exchange == "kalshi")
                r = co_await fetch_kalshi_market_async(id);
            else
                r = co_await fetch_polymarket_metadata_async(id);
            if (!r.ok()) {
                QV_DEBUG(kTarget, "metadata fetch failed", {"market", id}, {"error", r.error().text});
                sh.stats->record_error("metadata " + id + ": " + r.error().text);
                continue;
            }
            const MetadataRow row = market_metadata_row(id, exchange, r.value());
            const std::optional<DbResult<void>> w = co_await write_row(sh, [&](Database& db) -> DbResult<void> {
                auto u = upsert_metadata(db, row, now_secs());
                if (!u) return std::move(u).error();
                return {};
            });
            if (!w) continue;
            if (w->ok()) {
                sh.stats->metadata_updates_total.fetch_add(1);
            } else {
                QV_WARN(kTarget, "metadata upsert failed", {"market", id}, {"error", w->error().text()});
                sh.stats->record_error("metadata upsert: " + w->error().text());
            }
        }
    }
}

}  // namespace

// ---- records -----------------------------------------------------------------------------------------------

CollectorConfig CollectorConfig::create(std::vector<std::string> market_ids, std::string exchange,
                                        double orderbook_interval_secs, double trade_poll_interval_secs,
                                        double metadata_interval_secs, uint64_t max_book_levels,
                                        FsPath db_path) {
    return {std::move(market_ids), std::move(exchange), orderbook_interval_secs, trade_poll_interval_secs,
            metadata_interval_secs, max_book_levels, std::move(db_path)};
}

std::string CollectorConfig::repr() const {
    std::string out = "CollectorConfig(markets=" + std::to_string(market_ids.size()) + ", exchange='" + exchange +
                      "', ob_interval=";
    append_fixed(out, orderbook_interval_secs, 1);
    out += "s)";
    return out;
}

std::string CollectorConfig::run_json() const {
    std::string out = "{\"market_ids\":[";
    for (size_t i = 0; i < market_ids.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, market_ids[i]);
    }
    out += "],\"exchange\":";
    append_json_string(out, exchange);
    out += ",\"ob_interval\":";
    append_json_number(out, orderbook_interval_secs);
    out += ",\"trade_interval\":";
    append_json_number(out, trade_poll_interval_secs);
    out += ",\"metadata_interval\":";
    append_json_number(out, metadata_interval_secs);
    out += '}';
    return out;
}

std::string CollectorStatus::repr() const {
    std::string out = "CollectorStatus(running=";
    out += fmt_bool(is_running);
    out += ", uptime=";
    append_fixed(out, uptime_secs, 0);
    out += "s, obs=" + std::to_string(ob_snapshots_total) + ", trades=" + std::to_string(trades_total) +
           ", errors=" + std::to_string(errors_total) + ")";
    return out;
}

void CollectorStats::record_error(std::string message) {
    errors_total.fetch_add(1);
    std::lock_guard<std::mutex> g(m_);
    if (poisoned_) return;
    try {
        last_error_ = std::move(message);
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

std::string CollectorStats::last_error() const {
    std::lock_guard<std::mutex> g(m_);
    return poisoned_ ? std::string() : last_error_;
}

net::Duration loop_period(double interval) {
    double secs = std::isfinite(interval) && interval > 0.0 ? std::max(interval, 1.0) : 5.0;
    secs *= net::seam::time_scale();
    secs = std::min(secs, 1e9);  // ~31 years: far inside the timer's range
    return std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(secs));
}

std::string levels_json(const std::vector<std::pair<double, double>>& levels, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n && i < levels.size(); ++i) {
        if (i) out += ',';
        out += '[';
        append_json_number(out, levels[i].first);
        out += ',';
        append_json_number(out, levels[i].second);
        out += ']';
    }
    out += ']';
    return out;
}

MetadataRow market_metadata_row(const std::string& market_id, const std::string& exchange,
                                const std::string& json_text) {
    boost::system::error_code ec;
    json::value v = read_json(json_text, ec);
    MetadataRow m;
    m.market_id = market_id;
    m.exchange = exchange;
    auto either = [&](const char* first, const char* second) {
        return key_of(v, first) ? text_of(v, first) : text_of(v, second);
    };
    m.name = either("question", "title");
    m.question = text_of(v, "question");
    m.description = text_of(v, "description");
    m.slug = text_of(v, "slug");
    if (const json::value* tokens = key_of(v, "tokens"); tokens && tokens->is_array()) {
        for (const json::value& t : tokens->get_array()) {
            const std::string outcome = text_of(t, "outcome");
            if (outcome == "Yes") m.yes_token_id = text_of(t, "token_id");
            else if (outcome == "No") m.no_token_id = text_of(t, "token_id");
        }
    }
    m.condition_id = text_of(v, "condition_id");
    const json::value* nr = key_of(v, "neg_risk");
    m.neg_risk = nr && nr->is_bool() && nr->get_bool();
    m.status = either("status", "active");
    m.volume = number_or_text(key_of(v, "volume")).value_or(0.0);
    m.liquidity = number_or_text(key_of(v, "liquidity")).value_or(0.0);
    m.expiry = either("end_date_iso", "expiration_time");
    if (const json::value* rw = key_of(v, "rewards")) m.rewards_json = to_json_text(*rw);
    m.created_at = text_of(v, "created_at");
    return m;
}

// ---- lifecycle ---------------------------------------------------------------------------------------------

CallResult<Collector> Collector::create(const CollectorConfig& config) {
    Collector c;
    c.config_ = config;
    auto db = [&] {
        // A store may be an engine's journal (engine/journal_presence.hpp).
        JournalPresence::Opening opening;
        return Database::open(c.config_.db_path);
    }();
    if (!db) return PlainError::runtime("failed to open database: " + db.error().text());
    // A store missing a table its layout must have (one dropped) is not
    // written into as if whole.
    if (db->missing_table()) return PlainError::runtime("failed to open database: " + db->missing_table()->text());
    c.db_ = std::make_shared<Store>(std::move(*db));
    c.run_id_ = new_uuid_v4();
    c.shutdown_ = std::make_shared<net::Signal>();
    c.running_ = std::make_shared<std::atomic<bool>>(false);
    c.stats_ = std::make_shared<CollectorStats>();
    return c;
}

Collector::~Collector() {
    // Joins the loops' threads before the store and counters go (a loop
    // waiting for another connection's lock ends its wait).
    if (shutdown_) shutdown_->fire();
    runtime_.reset();
    retired_.clear();
}

CallResult<void> Collector::start() {
    if (running_->load()) return PlainError::runtime("collector is already running");
    if (config_.market_ids.empty()) return PlainError::value("market_ids must not be empty");
    retired_.clear();
    auto rt = net::Runtime::create(2);
    if (!rt) return PlainError::runtime("runtime creation failed: " + rt.error());
    std::unique_ptr<net::Runtime> runtime = std::move(rt).value();
    const bool started_before = started_at_ > 0.0;
    const double started_at = now_secs();
    const std::string run_json = config_.run_json();
    std::chrono::milliseconds lock_wait{0};
    const auto inserted = db_->with([&](Database& db) -> DbResult<int64_t> {
        lock_wait = std::chrono::milliseconds(db.connection().lock_wait_limit_ms());
        // A wait for another connection's lock answers Ctrl-C: nothing is
        // started then.
        NoPythonScope no_python;
        sqlite::Connection::StoppableLockWaits waits(db.connection());
        auto st = db.connection().prepare_cached(kInsertRun);
        if (!st) return std::move(st).error();
        if (auto b = st->bind(run_id_, now_secs(), run_json); !b) return std::move(b).error();
        auto w = st->execute();
        if (!w) return waits.failure(std::move(w).error());
        return w;
    });
    if (inserted && !inserted->ok()) {
        const DbError& e = inserted->error();
        if (e.interrupted()) raise_interrupt();
        // A restart finds its own row: the first start's values stand.
        if (!(started_before && is_constraint(e))) {
            QV_WARN(kTarget, "failed to write collector run", {"run_id", run_id_}, {"error", e.text()});
            stats_->record_error("run insert: " + e.text());
        }
    }
    started_at_ = started_at;
    running_->store(true);
    const net::StopToken token(shutdown_, nullptr);
    const LoopShared shared{db_, stats_, token, lock_wait};
    for (const std::string& id : config_.market_ids) {
        runtime->spawn(orderbook_loop(id, config_.exchange, shared, config_.orderbook_interval_secs,
                                      config_.max_book_levels));
        runtime->spawn(trade_loop(id, config_.exchange, shared, config_.trade_poll_interval_secs));
    }
    runtime->spawn(metadata_loop(config_.market_ids, config_.exchange, shared, config_.metadata_interval_secs));
    runtime_ = std::move(runtime);
    QV_INFO(kTarget, "collector started", {"run_id", run_id_},
            {"markets", static_cast<uint64_t>(config_.market_ids.size())});
    return {};
}

void Collector::stop() {
    if (!running_->load()) return;
    // The loops stop first: one waiting for another connection's lock ends
    // its wait, so the run's row waits for the lock alone.
    shutdown_->fire();
    running_->store(false);
    // The run's row is closed once the lock frees, within the store's wait;
    // Ctrl-C ends that wait (the row then stays open, said), the loops are
    // still torn down, and KeyboardInterrupt is raised after.
    bool interrupted = false;
    db_->with([&](Database& db) {
        NoPythonScope no_python;
        sqlite::Connection::StoppableLockWaits waits(db.connection());
        auto st = db.connection().prepare_cached(kUpdateRun);
        DbResult<int64_t> w = st ? DbResult<int64_t>(int64_t{0}) : DbResult<int64_t>(st.error());
        if (st) {
            if (auto b = st->bind(now_secs(), static_cast<int64_t>(config_.market_ids.size()),
                                  static_cast<int64_t>(stats_->ob_snapshots_total.load()),
                                  static_cast<int64_t>(stats_->trades_total.load()), run_id_);
                !b)
                w = std::move(b).error();
            else
                w = st->execute();
        }
        if (!w) {
            interrupted = waits.stopped();
            const std::string error = interrupted ? "interrupted (Ctrl-C) while waiting for the store's lock"
                                                  : w.error().text();
            QV_WARN(kTarget, "failed to close collector run", {"run_id", run_id_}, {"error", error});
            stats_->record_error("run update: " + error);
        }
        return 0;
    });
    // The loops wait only at suspension points, where teardown cancels
    // them: this waits at most for a write in progress, never on the network.
    // The torn-down runtime is kept until the next start or the drop, which
    // release what the event loop still holds.
    if (runtime_) {
        runtime_->shutdown();
        retired_.push_back(std::move(runtime_));
    }
    QV_INFO(kTarget, "collector stopped", {"run_id", run_id_});
    if (interrupted) raise_interrupt();
}

CollectorStatus Collector::status() const {
    CollectorStatus s;
    if (config_.db_path.native != ":memory:") {
        std::error_code ec;
        const auto size = std::filesystem::file_size(config_.db_path.native, ec);
        s.db_size_bytes = ec ? 0 : static_cast<uint64_t>(size);
    }
    s.last_error = stats_->last_error();
    s.uptime_secs = started_at_ > 0.0 ? now_secs() - started_at_ : 0.0;
    s.is_running = running_->load();
    s.ob_snapshots_total = stats_->ob_snapshots_total.load();
    s.trades_total = stats_->trades_total.load();
    s.metadata_updates_total = stats_->metadata_updates_total.load();
    s.errors_total = stats_->errors_total.load();
    s.markets_active = config_.market_ids.size();
    return s;
}

template <class F>
auto Collector::locked(F&& fn) const -> CallResult<decltype(fn(std::declval<Database&>()))> {
    auto r = db_->with(std::forward<F>(fn));
    if (!r) return PlainError::runtime(kPoisoned);
    return std::move(*r);
}

namespace {
// The error of a failed store call ("<what> failed: ..."); a call stopped by
// Ctrl-C raises it here, once the store's lock is let go (the store stays
// usable, and a stopped write was rolled back whole).
PlainError store_failed(std::string_view what, const DbError& e) {
    if (e.interrupted()) raise_interrupt();
    return PlainError::runtime(std::string(what) + " failed: " + e.text());
}
}  // namespace

CallResult<uint64_t> Collector::purge(double max_age_secs) const {
    using std::chrono::milliseconds;
    const double cutoff = now_secs() - max_age_secs;
    // Batch after batch, each its own transaction holding the store for
    // some 50 ms of deletes: between two, the store's mutex and its write
    // lock are let go for a moment, so the recording loops (and another
    // program's writes) get in with the rows they fetched instead of
    // waiting out a purge of millions of rows and failing. A batch's rows
    // follow what the last one took (halved above 100 ms, doubled under
    // 25 ms, at most kPurgeBatchRows), so a slow disk or a loaded machine
    // holds the lock no longer. The pause after a batch is as long as it
    // took, from 2 to 100 ms (100 ms: the longest step of SQLite's own wait
    // for a lock, 25 ms ours): a writer that polls for the lock most often
    // finds it free at one of its steps, not only one that blocks on the
    // mutex. One whose steps keep falling on batches (a loaded machine, the
    // loops writing in the pauses) may wait several (docs/collector.md); a
    // pause past the longest step (120 ms) slowed the purge by half or more
    // without shortening the longest waits measured.
    uint64_t total = 0;
    int64_t rows = kPurgeBatchRows;
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        auto r = locked([&](Database& db) { return db.purge_collected_batch(cutoff, rows); });
        if (!r) return std::move(r).error();
        if (!r.value()) {
            // The batches before this one stay deleted: say how many rows.
            if (total > 0)
                QV_WARN(kTarget, "purge stopped; the rows of its earlier batches stay deleted", {"deleted", total},
                        {"error", r.value().error().text()});
            return store_failed("purge", r.value().error());
        }
        const auto n = static_cast<uint64_t>(*r.value());
        total += n;
        // Each table gives at most a batch; fewer from both means none is left.
        if (n < static_cast<uint64_t>(rows)) break;
        const auto took = std::chrono::steady_clock::now() - started;
        if (took > milliseconds(100) && rows > 500) rows /= 2;
        else if (took < milliseconds(25) && rows < kPurgeBatchRows) rows = std::min(rows * 2, kPurgeBatchRows);
        const auto pause = std::clamp<std::chrono::steady_clock::duration>(took, milliseconds(2), milliseconds(100));
        wait_unheld([pause]() noexcept { std::this_thread::sleep_for(pause); });
    }
    return total;
}

// ---- stored data -------------------------------------------------------------------------------------------

namespace {
uint64_t array_size(std::string_view text) {
    boost::system::error_code ec;
    json::value v = read_json(text, ec);
    return !ec && v.is_array() ? v.get_array().size() : 0;
}
void append_parsed_or_null(std::string& out, std::string_view text) {
    boost::system::error_code ec;
    json::value v = read_json(text, ec);
    if (ec) out += "null";
    else append_json(out, v);
}
}  // namespace

CallResult<void> Collector::record_orderbook(std::string_view market_id, std::string_view exchange,
                                             std::string bids_json, std::string asks_json, double best_bid,
                                             double best_ask, double mid_price, double spread,
                                             double timestamp) const {
    const auto bid_levels = static_cast<int64_t>(array_size(bids_json));
    const auto ask_levels = static_cast<int64_t>(array_size(asks_json));
    auto r = locked([&](Database& db) -> DbResult<void> {
        // A wait for another connection's lock answers Ctrl-C (nothing is
        // written then).
        NoPythonScope no_python;
        sqlite::Connection::StoppableLockWaits waits(db.connection());
        auto w = db.insert_orderbook_snapshot(market_id, exchange, bids_json, asks_json, bid_levels, ask_levels,
                                              best_bid, best_ask, mid_price, spread, timestamp);
        if (!w) return waits.failure(std::move(w).error());
        stats_->ob_snapshots_total.fetch_add(1);
        return {};
    });
    if (!r) return std::move(r).error();
    if (!r.value()) return store_failed("insert", r.value().error());
    return {};
}

CallResult<uint64_t> Collector::record_trades(std::string_view trades_json, std::string_view market_id,
                                              std::string_view exchange) const {
    // The text is read with polls: a batch of hundreds of megabytes takes
    // seconds.
    boost::system::error_code ec;
    bool stopped = false;
    json::value v = read_json_polled(trades_json, ec, stopped);
    if (stopped) raise_interrupt();
    if (ec) return PlainError::value("invalid JSON: " + ec.message());
    if (!v.is_array()) return PlainError::value("invalid JSON: expected an array of trades");
    auto num = [](const json::value& e, const char* k) {
        const json::value* x = key_of(e, k);
        return x && x->is_number() ? x->to_number<double>() : 0.0;
    };
    const json::array& trades = v.get_array();
    auto r = locked([&](Database& db) -> DbResult<uint64_t> {
        auto out = db.write_polled_batch(trades.size(), [&](std::size_t i) -> DbResult<bool> {
            const json::value& e = trades[i];
            auto w = db.insert_market_trades(text_of(e, "trade_id"), market_id, exchange, num(e, "price"),
                                             num(e, "size"), text_of(e, "side"), num(e, "timestamp"));
            if (!w) return std::move(w).error();
            return db.connection().changes() > 0;  // 0: already stored
        });
        if (out.batch_error) return std::move(*out.batch_error);
        // Committed: only now are the trades counted and the refused ones
        // logged, so a call that stored nothing counts nothing.
        uint64_t count = 0;
        for (const DbResult<bool>& w : out.rows) {
            if (!w) {
                // Only a trade already stored is skipped quietly; any other
                // failure is counted like the trade loop's.
                QV_WARN(kTarget, "failed to insert trade", {"error", w.error().text()});
                stats_->record_error("trade insert: " + w.error().text());
            } else if (*w) {
                ++count;
            }
        }
        stats_->trades_total.fetch_add(count);
        return count;
    });
    if (!r) return std::move(r).error();
    if (!r.value()) return store_failed("insert", r.value().error());
    return *r.value();
}

namespace {

// Rows written out between interrupt polls.
constexpr unsigned long kRowsPerPoll = 1 << 12;

}  // namespace

CallResult<std::string> Collector::query_trades(std::string_view market_id, double start_ts, double end_ts,
                                                uint32_t limit) const {
    auto r = locked([&](Database& db) { return db.query_trades(market_id, start_ts, end_ts, limit); });
    if (!r) return std::move(r).error();
    if (!r.value()) return store_failed("query", r.value().error());
    std::string out = "[";
    InterruptPoller poll(kRowsPerPoll);
    for (const TradeRow& t : *r.value()) {
        poll.tick();
        if (out.size() > 1) out += ',';
        out += "{\"trade_id\":";
        append_json_string(out, t.trade_id);
        out += ",\"market_id\":";
        append_json_string(out, t.market_id);
        out += ",\"price\":";
        append_json_number(out, t.price);
        out += ",\"size\":";
        append_json_number(out, t.size);
        out += ",\"side\":";
        append_json_string(out, t.side);
        out += ",\"timestamp\":";
        append_json_number(out, t.timestamp);
        out += '}';
    }
    out += ']';
    return out;
}

CallResult<std::string> Collector::query_orderbooks(std::string_view market_id, double start_ts, double end_ts,
                                                    uint32_t limit) const {
    auto r = locked([&](Database& db) { return db.query_orderbooks(market_id, start_ts, end_ts, limit); });
    if (!r) return std::move(r).error();
    if (!r.value()) return store_failed("query", r.value().error());
    std::string out = "[";
    InterruptPoller poll(kRowsPerPoll);
    for (const OrderbookRow& o : *r.value()) {
        poll.tick();
        if (out.size() > 1) out += ',';
        out += "{\"market_id\":";
        append_json_string(out, o.market_id);
        out += ",\"bids\":";
        append_parsed_or_null(out, o.bids_json);
        out += ",\"asks\":";
        append_parsed_or_null(out, o.asks_json);
        const std::pair<const char*, double> nums[] = {{",\"best_bid\":", o.best_bid},
                                                       {",\"best_ask\":", o.best_ask},
                                                       {",\"mid_price\":", o.mid_price},
                                                       {",\"spread\":", o.spread},
                                                       {",\"timestamp\":", o.timestamp}};
        for (const auto& [key, x] : nums) {
            out += key;
            append_json_number(out, x);
        }
        out += '}';
    }
    out += ']';
    return out;
}

CallResult<std::optional<std::string>> Collector::query_metadata(std::string_view market_id) const {
    auto r = locked([&](Database& db) -> DbResult<std::optional<std::string>> {
        auto st = db.connection().prepare_cached(kQueryMetadata);
        if (!st) return std::move(st).error();
        if (auto b = st->bind(market_id); !b) return std::move(b).error();
        auto more = st->step();
        if (!more) return std::move(more).error();
        if (!*more) return std::optional<std::string>();
        const sqlite::Row row = st->row();
        static constexpr const char* kKeys[] = {"market_id", "exchange", "name", "question", "description",
                                                "slug", "yes_token_id", "no_token_id", "condition_id",
                                                "neg_risk", "status", "volume", "liquidity", "expiry",
                                                "rewards_json", "created_at", "updated_at"};
        std::string out = "{";
        for (int i = 0; i < 17; ++i) {
            if (i) out += ',';
            append_json_string(out, kKeys[i]);
            out += ':';
            if (i == 9) {
                auto x = row.i64(i);
                if (!x) return std::move(x).error();
                out += *x != 0 ? "true" : "false";
            } else if (i == 11 || i == 12 || i == 16) {
                auto x = row.f64(i);
                if (!x) return std::move(x).error();
                append_json_number(out, *x);
            } else {
                auto x = row.text(i);
                if (!x) return std::move(x).error();
                append_json_string(out, *x);
            }
        }
        out += '}';
        return std::optional<std::string>(std::move(out));
    });
    if (!r) return std::move(r).error();
    if (!r.value()) return PlainError::runtime("query failed: " + r.value().error().text());
    return std::move(*r.value());
}

}  // namespace quorvel::collector
