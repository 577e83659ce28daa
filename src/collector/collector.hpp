// The market-data collector: records order books, trades and market
// metadata of chosen markets into its own SQLite store on timed loops, and
// answers queries on what it stored.
//
// A `Collector` copies its `CollectorConfig`, opens its store at
// construction and writes one `collector_runs` row for its life. `start`
// builds a two-worker runtime and spawns one order-book and one trade loop
// per market and one metadata loop; `stop` signals the loops, closes the run
// row with the counts and tears the runtime down. Neither waits on the
// network: loops wait only at suspension points, which teardown cancels;
// teardown waits at most for a loop's current store write. Dropping a
// collector joins every thread it started (in a forked child, which has
// none of them, the inherited collector is left alone: core/fork.hpp).
//
// Locks: the store's mutex, then the `last_error` mutex; never the other way.
// A failure (an exception) while the store's mutex is held poisons it: the
// loops then skip their writes and the Python methods raise.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/blocking.hpp"
#include "core/error.hpp"
#include "core/fork.hpp"
#include "engine/db.hpp"
#include "net/runtime.hpp"
#include "net/task.hpp"

namespace quorvel::collector {

struct CollectorConfig {
    std::vector<std::string> market_ids;
    std::string exchange = "polymarket";
    double orderbook_interval_secs = 5.0;
    double trade_poll_interval_secs = 10.0;
    double metadata_interval_secs = 300.0;
    uint64_t max_book_levels = 0;
    FsPath db_path = "collector.db";

    static CollectorConfig create(std::vector<std::string> market_ids, std::string exchange,
                                  double orderbook_interval_secs, double trade_poll_interval_secs,
                                  double metadata_interval_secs, uint64_t max_book_levels, FsPath db_path);
    // "CollectorConfig(markets=2, exchange='polymarket', ob_interval=5.0s)"
    std::string repr() const;
    // The compact JSON of the run row (market ids, exchange, intervals).
    std::string run_json() const;
};

struct CollectorStatus {
    bool is_running = false;
    double uptime_secs = 0.0;
    uint64_t ob_snapshots_total = 0;
    uint64_t trades_total = 0;
    uint64_t metadata_updates_total = 0;
    uint64_t errors_total = 0;
    std::string last_error;
    uint64_t markets_active = 0;
    uint64_t db_size_bytes = 0;

    std::string repr() const;
};

struct CollectorStats {
    std::atomic<uint64_t> ob_snapshots_total{0};
    std::atomic<uint64_t> trades_total{0};
    std::atomic<uint64_t> metadata_updates_total{0};
    std::atomic<uint64_t> errors_total{0};

    // Counts the error, then replaces `last_error` (a poisoned lock keeps the
    // old text; the count stands).
    void record_error(std::string message);
    std::string last_error() const;  // "" while poisoned

private:
    mutable std::mutex m_;
    bool poisoned_ = false;
    std::string last_error_;
};

// The store behind its mutex, with the poison flag of that mutex. The
// mutex is a WaitMutex (core/blocking.hpp): a store call waiting for another
// connection's lock lets the interpreter lock go between its steps and
// takes it back holding the mutex, so no thread waits for the mutex while
// it holds the interpreter lock.
struct Store {
    explicit Store(Database d) : db(std::move(d)) {}
    WaitMutex m;
    bool poisoned = false;
    Database db;

    // Runs fn(db) under the mutex; nothing when poisoned. An exception from
    // fn poisons the store and passes on.
    template <class F>
    auto with(F&& fn) -> std::optional<decltype(fn(db))> {
        std::lock_guard<WaitMutex> g(m);
        if (poisoned) return std::nullopt;
        try {
            return fn(db);
        } catch (...) {
            poisoned = true;
            throw;
        }
    }
};

// Period of a loop: max(interval, 1 s) for a finite positive interval, else
// 5 s; then scaled by the test seam and capped far beyond any real use.
net::Duration loop_period(double interval);

// JSON of the first n levels: [[price,size],...], compact, NaN/inf as null.
std::string levels_json(const std::vector<std::pair<double, double>>& levels, size_t n);

// The 16 stored values of a metadata row other than updated_at.
struct MetadataRow {
    std::string market_id, exchange, name, question, description, slug, yes_token_id, no_token_id, condition_id;
    bool neg_risk = false;
    std::string status;
    double volume = 0.0, liquidity = 0.0;
    std::string expiry, rewards_json, created_at;
};
// Built from the compact JSON text of a metadata answer.
MetadataRow market_metadata_row(const std::string& market_id, const std::string& exchange,
                                const std::string& json_text);

class Collector {
public:
    static CallResult<Collector> create(const CollectorConfig& config);
    Collector(Collector&&) noexcept = default;
    Collector& operator=(Collector&&) = delete;
    ~Collector();

    CallResult<void> start();
    void stop();
    CollectorStatus status() const;
    // Deletes the order books and trades recorded more than `max_age_secs`
    // ago, the oldest first, in batches of a few thousand rows a table, each
    // one transaction: the number deleted. When Ctrl-C stops it
    // (KeyboardInterrupt) or it fails ("purge failed: ..."), the batch under
    // way deletes nothing and the batches before it stay deleted (logged).
    CallResult<uint64_t> purge(double max_age_secs) const;

    CallResult<void> record_orderbook(std::string_view market_id, std::string_view exchange, std::string bids_json,
                                      std::string asks_json, double best_bid, double best_ask, double mid_price,
                                      double spread, double timestamp) const;
    // Stores the trades of a JSON array in one transaction, each trade in a
    // savepoint of its own: a trade already stored is skipped, one the store
    // refuses is logged and counted as an error, and the rest stay. The
    // number stored; when Ctrl-C stops it (KeyboardInterrupt) or the
    // transaction fails ("insert failed: ..."), nothing is stored, counted
    // or logged.
    CallResult<uint64_t> record_trades(std::string_view trades_json, std::string_view market_id,
                                       std::string_view exchange) const;
    CallResult<std::string> query_orderbooks(std::string_view market_id, double start_ts, double end_ts,
                                             uint32_t limit) const;
    CallResult<std::string> query_trades(std::string_view market_id, double start_ts, double end_ts,
                                         uint32_t limit) const;
    CallResult<std::optional<std::string>> query_metadata(std::string_view market_id) const;

    const std::string& run_id() const { return run_id_; }
    // True in a forked child: the collector, its loops and its store's run
    // are the parent's (the binding refuses every call and leaves it
    // unreleased, python/classes.hpp).
    bool inherited() const noexcept { return made_in_.inherited(); }

private:
    Collector() = default;
    // Holds the store's mutex, or raises "db lock failed: ..." when poisoned.
    template <class F>
    auto locked(F&& fn) const -> CallResult<decltype(fn(std::declval<Database&>()))>;

    std::unique_ptr<net::Runtime> runtime_;
    std::vector<std::unique_ptr<net::Runtime>> retired_;
    CollectorConfig config_;
    std::string run_id_;
    std::shared_ptr<Store> db_;
    std::shared_ptr<net::Signal> shutdown_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<CollectorStats> stats_;
    double started_at_ = 0.0;
    ProcessStamp made_in_;
};

}  // namespace quorvel::collector
