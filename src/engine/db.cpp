// The journal of engine/db.hpp: opening, schema, migrations, writers and
// readers.
//
// Statement texts are constants so that each one keys exactly one entry of
// the connection's statement cache; parameters are bound by position in the
// order of the column lists. Times written as "now" are taken once per
// writer call, so every row of one call (a snapshot batch) carries the same
// instant.
#include "engine/db.hpp"
#include "core/text.hpp"

#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"

namespace quorvel {

namespace {

constexpr const char* kTarget = "_quorvel::db";

constexpr int kLockWaitMs = 5000;

constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = FULL;\n"
    "PRAGMA cache_size = -8000;\n"
    "PRAGMA temp_store = MEMORY;\n"
    "PRAGMA mmap_size = 268435456;\n";

constexpr const char* kSchema = R"sql(
-- Append-only fill journal (source of truth for position reconstruction)
CREATE TABLE IF NOT EXISTS fills (
    fill_id TEXT PRIMARY KEY,
    order_id TEXT NOT NULL,
    market_id TEXT NOT NULL,
    side TEXT NOT NULL,
    order_side TEXT NOT NULL,
    price REAL NOT NULL,
    size REAL NOT NULL,
    fee REAL NOT NULL DEFAULT 0.0,
    timestamp REAL NOT NULL,
    token_id TEXT,
    exchange TEXT NOT NULL DEFAULT '',
    inserted_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_fills_market_ts ON fills(market_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_fills_order ON fills(order_id);
CREATE INDEX IF NOT EXISTS idx_fills_inserted ON fills(inserted_at);
CREATE INDEX IF NOT EXISTS idx_fills_exchange ON fills(exchange);

-- Order lifecycle events (append-only, one row per status change)
CREATE TABLE IF NOT EXISTS order_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id TEXT NOT NULL,
    market_id TEXT NOT NULL,
    side TEXT NOT NULL,
    order_side TEXT NOT NULL,
    price REAL NOT NULL,
    size REAL NOT NULL,
    filled_size REAL NOT NULL DEFAULT 0.0,
    remaining_size REAL NOT NULL,
    order_type TEXT NOT NULL,
    time_in_force TEXT NOT NULL,
    status TEXT NOT NULL,
    status_reason TEXT,
    exchange TEXT NOT NULL DEFAULT '',
    created_at REAL NOT NULL,
    recorded_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_order_events_order ON order_events(order_id);
CREATE INDEX IF NOT EXISTS idx_order_events_market_status ON order_events(market_id, status);
CREATE INDEX IF NOT EXISTS idx_order_events_recorded ON order_events(recorded_at);

-- Position snapshots (periodic, for fast recovery)
CREATE TABLE IF NOT EXISTS position_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    snapshot_batch REAL NOT NULL,
    market_id TEXT NOT NULL,
    side TEXT NOT NULL,
    size REAL NOT NULL,
    avg_entry_price REAL NOT NULL,
    realized_pnl REAL NOT NULL,
    unrealized_pnl REAL NOT NULL,
    token_id TEXT,
    exchange TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_pos_snap_batch ON position_snapshots(snapshot_batch DESC);

-- Risk events (kill switch, violations, alerts)
CREATE TABLE IF NOT EXISTS risk_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    details TEXT,
    timestamp REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_risk_events_ts ON risk_events(timestamp DESC);

-- Historical feed tick data (for replay and analysis)
CREATE TABLE IF NOT EXISTS feed_ticks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    feed_name TEXT NOT NULL,
    market_id TEXT NOT NULL DEFAULT '',
    price REAL NOT NULL,
    bid REAL NOT NULL DEFAULT 0.0,
    ask REAL NOT NULL DEFAULT 0.0,
    volume_24h REAL NOT NULL DEFAULT 0.0,
    source TEXT NOT NULL DEFAULT '',
    timestamp REAL NOT NULL,
    recorded_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ticks_feed_ts ON feed_ticks(feed_name, timestamp);
CREATE INDEX IF NOT EXISTS idx_ticks_market_ts ON feed_ticks(market_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_ticks_recorded ON feed_ticks(recorded_at);

-- Strategy runs (audit trail)
CREATE TABLE IF NOT EXISTS strategy_runs (
    run_id TEXT PRIMARY KEY,
    strategy_name TEXT NOT NULL,
    exchange TEXT NOT NULL,
    started_at REAL NOT NULL,
    ended_at REAL,
    config TEXT
);

-- Full L2 orderbook snapshots (collector)
CREATE TABLE IF NOT EXISTS orderbook_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    market_id TEXT NOT NULL,
    exchange TEXT NOT NULL,
    bids_json TEXT NOT NULL,
    asks_json TEXT NOT NULL,
    bid_count INTEGER NOT NULL DEFAULT 0,
    ask_count INTEGER NOT NULL DEFAULT 0,
    best_bid REAL NOT NULL DEFAULT 0.0,
    best_ask REAL NOT NULL DEFAULT 0.0,
    mid_price REAL NOT NULL DEFAULT 0.0,
    spread REAL NOT NULL DEFAULT 0.0,
    timestamp REAL NOT NULL,
    recorded_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ob_snap_market_ts ON orderbook_snapshots(market_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_ob_snap_recorded ON orderbook_snapshots(recorded_at);

-- Individual trade records (collector)
CREATE TABLE IF NOT EXISTS market_trades (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trade_id TEXT NOT NULL DEFAULT '',
    market_id TEXT NOT NULL,
    exchange TEXT NOT NULL,
    price REAL NOT NULL,
    size REAL NOT NULL,
    side TEXT NOT NULL DEFAULT '',
    maker TEXT NOT NULL DEFAULT '',
    taker TEXT NOT NULL DEFAULT '',
    timestamp REAL NOT NULL,
    recorded_at REAL NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_market_trades_dedup
    ON market_trades(market_id, trade_id) WHERE trade_id != '';
CREATE INDEX IF NOT EXISTS idx_market_trades_market_ts ON market_trades(market_id, timestamp);

-- Market metadata (collector, upsert)
CREATE TABLE IF NOT EXISTS market_metadata (
    market_id TEXT NOT NULL,
    exchange TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    question TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    slug TEXT NOT NULL DEFAULT '',
    yes_token_id TEXT NOT NULL DEFAULT '',
    no_token_id TEXT NOT NULL DEFAULT '',
    condition_id TEXT NOT NULL DEFAULT '',
    neg_risk INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT '',
    volume REAL NOT NULL DEFAULT 0.0,
    liquidity REAL NOT NULL DEFAULT 0.0,
    expiry TEXT NOT NULL DEFAULT '',
    rewards_json TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT '',
    updated_at REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (market_id, exchange)
);

-- Event-level metadata (collector, upsert)
CREATE TABLE IF NOT EXISTS event_metadata (
    event_id TEXT NOT NULL,
    exchange TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    market_ids_json TEXT NOT NULL DEFAULT '[]',
    neg_risk INTEGER NOT NULL DEFAULT 0,
    condition_id TEXT NOT NULL DEFAULT '',
    expiry TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT '',
    total_volume REAL NOT NULL DEFAULT 0.0,
    updated_at REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (event_id, exchange)
);

-- How far each venue's fills have been read whole: every fill of the venue
-- stamped before read_until (the venue's clock, Unix seconds) was booked and
-- journalled by then. A restart reads back from there at least.
CREATE TABLE IF NOT EXISTS fill_read_marks (
    exchange TEXT PRIMARY KEY,
    read_until REAL NOT NULL,
    recorded_at REAL NOT NULL
);

-- Collector run audit trail
CREATE TABLE IF NOT EXISTS collector_runs (
    run_id TEXT PRIMARY KEY,
    started_at REAL NOT NULL,
    ended_at REAL,
    config_json TEXT NOT NULL DEFAULT '',
    market_count INTEGER NOT NULL DEFAULT 0,
    ob_snapshot_count INTEGER NOT NULL DEFAULT 0,
    trade_count INTEGER NOT NULL DEFAULT 0
);

-- Contingent orders (stop-loss, take-profit, bracket legs): one row each,
-- rewritten when the order is added, fired, cancelled, ended or armed
-- further. status: pending, fired, canceled, ended, withdrawn.
CREATE TABLE IF NOT EXISTS contingent_orders (
    id TEXT PRIMARY KEY,
    trigger_type TEXT NOT NULL,
    market_id TEXT NOT NULL,
    side TEXT NOT NULL,
    order_side TEXT NOT NULL,
    size REAL NOT NULL,
    trigger_price REAL NOT NULL,
    trigger_pnl REAL,
    linked_order_id TEXT,
    exchange TEXT NOT NULL,
    token_id TEXT,
    neg_risk INTEGER NOT NULL DEFAULT 0,
    entry_order_id TEXT,
    armed_size REAL NOT NULL DEFAULT 0,
    entry_base REAL NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    child_order_id TEXT,
    updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_contingent_status ON contingent_orders(status);
CREATE INDEX IF NOT EXISTS idx_contingent_entry ON contingent_orders(entry_order_id);
)sql";

// Columns added after the first layout, in the order they were introduced.
// On a file that already has a column SQLite answers "duplicate column
// name", which is the expected outcome of every reopen.
constexpr const char* kMigrations[] = {
    "ALTER TABLE fills ADD COLUMN exchange TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE order_events ADD COLUMN exchange TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE position_snapshots ADD COLUMN exchange TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE fills ADD COLUMN multiplier REAL NOT NULL DEFAULT 1.0",
    "ALTER TABLE position_snapshots ADD COLUMN multiplier REAL NOT NULL DEFAULT 1.0",
    "ALTER TABLE fills ADD COLUMN is_maker INTEGER NOT NULL DEFAULT 0",
    // The rowid of the last fills row a snapshot batch includes; NULL in
    // batches written before it was recorded.
    "ALTER TABLE position_snapshots ADD COLUMN last_fill_rowid INTEGER",
    // Whether a batch's positions hold every fill journalled up to its
    // last_fill_rowid (1), or only what one engine saw without taking back
    // the journal's earlier state (0). NULL in batches written before it was
    // recorded, which count as holding them, as they always did.
    "ALTER TABLE position_snapshots ADD COLUMN complete INTEGER",
};

// --- writer statements ------------------------------------------------------

constexpr std::string_view kInsertFill =
    "INSERT INTO fills\n"
    "                 (fill_id, order_id, market_id, side, order_side,\n"
    "                  price, size, fee, timestamp, token_id, exchange, inserted_at, multiplier, is_maker)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)\n"
    "                 ON CONFLICT(fill_id) DO NOTHING";

constexpr std::string_view kInsertOrderEvent =
    "INSERT INTO order_events\n"
    "                 (order_id, market_id, side, order_side, price, size,\n"
    "                  filled_size, remaining_size, order_type, time_in_force,\n"
    "                  status, status_reason, exchange, created_at, recorded_at)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)";

// The rows a placement journalled before its request was sent (status
// "new"), replaced by the row of the venue's answer.
constexpr std::string_view kDropPendingOrder = "DELETE FROM order_events WHERE order_id = ?1 AND status = 'new'";

constexpr std::string_view kInsertRiskEvent =
    "INSERT INTO risk_events (event_type, details, timestamp)\n"
    "                 VALUES (?1, ?2, ?3)";

constexpr std::string_view kInsertPositionSnapshot =
    "INSERT INTO position_snapshots\n"
    "                 (snapshot_batch, market_id, side, size, avg_entry_price,\n"
    "                  realized_pnl, unrealized_pnl, token_id, exchange, multiplier, last_fill_rowid, complete)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";

// The rowid of the newest fills row (0 when there is none). Fills are only
// ever appended, and SQLite gives a new row the greatest rowid plus one, so
// rowids follow the order in which fills were stored.
constexpr std::string_view kLastFillRowid = "SELECT COALESCE(MAX(rowid), 0) FROM fills";

// Whether the journal holds any fill or position snapshot.
constexpr std::string_view kHoldsPositions =
    "SELECT EXISTS(SELECT 1 FROM fills) OR EXISTS(SELECT 1 FROM position_snapshots)";

constexpr std::string_view kInsertMarketTrade =
    "INSERT INTO market_trades\n"
    "                 (trade_id, market_id, exchange, price, size, side, maker, taker,\n"
    "                  timestamp, recorded_at)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)\n"
    "                 ON CONFLICT(market_id, trade_id) WHERE trade_id != '' DO NOTHING";

constexpr std::string_view kInsertOrderbookSnapshot =
    "INSERT INTO orderbook_snapshots\n"
    "                 (market_id, exchange, bids_json, asks_json, bid_count, ask_count,\n"
    "                  best_bid, best_ask, mid_price, spread, timestamp, recorded_at)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";

constexpr std::string_view kStartRun =
    "INSERT INTO strategy_runs\n"
    "                 (run_id, strategy_name, exchange, started_at, config)\n"
    "                 VALUES (?1,?2,?3,?4,?5)";

constexpr std::string_view kEndRun = "UPDATE strategy_runs SET ended_at = ?1 WHERE run_id = ?2";

constexpr std::string_view kInsertFeedTick =
    "INSERT INTO feed_ticks\n"
    "                 (feed_name, market_id, price, bid, ask, volume_24h, source, timestamp, recorded_at)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";

// --- reader statements ------------------------------------------------------

constexpr std::string_view kQueryTicks =
    "SELECT feed_name, price, bid, ask, volume_24h, source, timestamp\n"
    "             FROM feed_ticks\n"
    "             WHERE feed_name = ?1 AND timestamp >= ?2 AND timestamp <= ?3\n"
    "             ORDER BY timestamp ASC LIMIT ?4";

constexpr std::string_view kTickCount = "SELECT COUNT(*) FROM feed_ticks WHERE feed_name = ?1";

constexpr std::string_view kPurgeTicks = "DELETE FROM feed_ticks WHERE recorded_at < ?1";
constexpr std::string_view kPurgeOrderbooks = "DELETE FROM orderbook_snapshots WHERE recorded_at < ?1";
constexpr std::string_view kPurgeTrades = "DELETE FROM market_trades WHERE recorded_at < ?1";

constexpr std::string_view kOpenOrderIds =
    "SELECT order_id FROM order_events\n"
    "             WHERE id IN (SELECT MAX(id) FROM order_events GROUP BY order_id)\n"
    "             AND status IN ('new','submitted','accepted','partially_filled')";

constexpr std::string_view kOpenUnknownOrders =
    "SELECT order_id, market_id, side, order_side, price, size, filled_size, remaining_size,\n"
    "                    order_type, time_in_force, status_reason, created_at, status, exchange FROM order_events\n"
    "             WHERE id IN (SELECT MAX(id) FROM order_events\n"
    "                          WHERE exchange = ?1 OR exchange IS NULL OR exchange = '' GROUP BY order_id)\n"
    "             AND status = 'new' ORDER BY id";

// The orders of a venue that the venue acknowledged (their id is the
// venue's) and that the journal still shows open, with the size of the
// fills journalled for each.
constexpr std::string_view kOpenAcknowledgedOrders =
    "SELECT order_id, market_id, side, order_side, price, size, filled_size, remaining_size,\n"
    "                    order_type, time_in_force, status_reason, created_at, status, exchange,\n"
    "                    (SELECT COALESCE(SUM(f.size), 0) FROM fills f WHERE f.order_id = order_events.order_id)\n"
    "             FROM order_events\n"
    "             WHERE id IN (SELECT MAX(id) FROM order_events\n"
    "                          WHERE exchange = ?1 OR exchange IS NULL OR exchange = '' GROUP BY order_id)\n"
    "             AND status IN ('submitted','accepted','partially_filled') ORDER BY id";

// Where a venue's fill poll must read back to after a restart: the newest
// fill journalled for the venue and the oldest order the journal still
// shows open there (each NULL when there is none).
constexpr std::string_view kFillReadBack =
    "SELECT (SELECT MAX(timestamp) FROM fills WHERE exchange = ?1),\n"
    "       (SELECT MIN(CASE WHEN typeof(created_at) IN ('integer','real') THEN created_at END) FROM order_events\n"
    "         WHERE id IN (SELECT MAX(id) FROM order_events WHERE exchange = ?1 GROUP BY order_id)\n"
    "           AND status IN ('new','submitted','accepted','partially_filled')),\n"
    "       (SELECT CASE WHEN typeof(read_until) IN ('integer','real') THEN read_until END\n"
    "         FROM fill_read_marks WHERE exchange = ?1)";

// The venue's read mark (NULL when none, or not a number).
constexpr std::string_view kFillReadMark =
    "SELECT CASE WHEN typeof(read_until) IN ('integer','real') THEN read_until END\n"
    "             FROM fill_read_marks WHERE exchange = ?1";

// A first mark where the venue has none or an unreadable one (?3 0), or
// the mark moved up to ?2 (never down: another engine on the journal may
// have read further).
constexpr std::string_view kSetFillReadMark =
    "INSERT INTO fill_read_marks (exchange, read_until, recorded_at) VALUES (?1, ?2, ?4)\n"
    "             ON CONFLICT(exchange) DO UPDATE SET read_until = excluded.read_until,\n"
    "             recorded_at = excluded.recorded_at\n"
    "             WHERE typeof(fill_read_marks.read_until) NOT IN ('integer','real')\n"
    "                OR (?3 != 0 AND excluded.read_until > fill_read_marks.read_until)";

// The size of the fills journalled under an order id.
constexpr std::string_view kFilledUnder = "SELECT COALESCE(SUM(size), 0) FROM fills WHERE order_id = ?1";

// The orders of a venue whose fills the journal may lack since ?2: those
// it still shows open, and those whose last row was written at or after ?2
// (a fill made just before an order closed may be listed after it).
constexpr std::string_view kOrdersKnownSince =
    "SELECT order_id FROM order_events\n"
    "             WHERE id IN (SELECT MAX(id) FROM order_events WHERE exchange = ?1 GROUP BY order_id)\n"
    "             AND (status IN ('new','submitted','accepted','partially_filled') OR recorded_at >= ?2)";

// The greatest number n of a simulated venue's order id "<prefix><n>" in
// the journal's order events (every submission writes one; 0 when there is
// none): ?1 the prefix, ?2 the text just past every id with that prefix
// (its last character raised by one), ?3 the venue. The id index bounds the
// scan to ids starting with the prefix.
constexpr std::string_view kHighestOrderNumber =
    "SELECT COALESCE(MAX(CAST(SUBSTR(order_id, LENGTH(?1) + 1) AS INTEGER)), 0) FROM order_events\n"
    "             WHERE order_id >= ?1 AND order_id < ?2 AND exchange = ?3\n"
    "               AND order_id GLOB ?1 || '[0-9]*' AND NOT SUBSTR(order_id, LENGTH(?1) + 1) GLOB '*[^0-9]*'";

constexpr std::string_view kFillsSince =
    "SELECT fill_id, order_id, market_id, side, order_side,\n"
    "                    price, size, fee, timestamp, token_id, exchange, multiplier, is_maker\n"
    "             FROM fills WHERE timestamp >= ?1 ORDER BY timestamp ASC";

constexpr std::string_view kFillsAfterRowid =
    "SELECT fill_id, order_id, market_id, side, order_side,\n"
    "                    price, size, fee, timestamp, token_id, exchange, multiplier, is_maker\n"
    "             FROM fills WHERE rowid > ?1 ORDER BY rowid ASC";

constexpr std::string_view kFillIdsThroughRowid = "SELECT fill_id FROM fills WHERE rowid <= ?1 ORDER BY rowid ASC";

constexpr std::string_view kFillIdsBefore = "SELECT fill_id FROM fills WHERE timestamp < ?1 ORDER BY timestamp ASC";

// Recovery reads only complete batches (complete 1, or NULL in a batch
// written before it was recorded).

// A batch's fill rowid, when every one of its rows holds one.
constexpr std::string_view kBatchFillRowid =
    "SELECT CASE WHEN COUNT(*) = COUNT(last_fill_rowid) THEN MIN(last_fill_rowid) END\n"
    "             FROM position_snapshots WHERE snapshot_batch = ?1 AND complete IS NOT 0";

// The newest complete batch; the batch index is walked from the newest.
constexpr std::string_view kLatestBatch =
    "SELECT snapshot_batch FROM position_snapshots WHERE complete IS NOT 0\n"
    "             ORDER BY snapshot_batch DESC LIMIT 1";

constexpr std::string_view kSnapshotRows =
    "SELECT market_id, side, size, avg_entry_price,\n"
    "                    realized_pnl, unrealized_pnl, token_id, exchange, multiplier\n"
    "             FROM position_snapshots WHERE snapshot_batch = ?1 AND complete IS NOT 0";

constexpr std::string_view kQueryTrades =
    "SELECT trade_id, market_id, price, size, side, timestamp\n"
    "             FROM market_trades\n"
    "             WHERE market_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3\n"
    "             ORDER BY timestamp ASC LIMIT ?4";

constexpr std::string_view kQueryOrderbooks =
    "SELECT market_id, bids_json, asks_json, best_bid, best_ask,\n"
    "                    mid_price, spread, timestamp\n"
    "             FROM orderbook_snapshots\n"
    "             WHERE market_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3\n"
    "             ORDER BY timestamp ASC LIMIT ?4";

// ---------------------------------------------------------------------------



// Prepares `sql` from the cache, binds `args` and runs it; the result is the
// number of rows changed. Texts are bound in place: the arguments outlive
// the statement's run, which is reset before this returns.
template <class... A>
DbResult<int64_t> run(sqlite::Connection& conn, std::string_view sql, const A&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::move(stmt).error();
    if (auto b = stmt->bind_views(args...); !b) return std::move(b).error();
    return stmt->execute();
}

template <class T, class F, class... A>
DbResult<std::vector<T>> query(sqlite::Connection& conn, std::string_view sql, F map, const A&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::move(stmt).error();
    if (auto b = stmt->bind(args...); !b) return std::move(b).error();
    return stmt->template collect<T>(map);
}

// As query(), for the reads whose length the caller sets (a time range and
// a limit): polls for interrupts every block of rows, without throwing (the
// caller holds its journal lock, so no Python code may run either); a stop
// ends the read with an interrupted() error.
template <class T, class F, class... A>
DbResult<std::vector<T>> polled_query(sqlite::Connection& conn, std::string_view sql, F map, const A&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::move(stmt).error();
    if (auto b = stmt->bind(args...); !b) return std::move(b).error();
    NoPythonScope no_python;
    sqlite::Connection::StoppableLockWaits waits(conn);
    QuietInterruptPoller poll(1 << 12);
    auto rows = stmt->template collect<T>(map, &poll);
    if (!rows) return waits.failure(std::move(rows).error());
    return rows;
}

// The first row's first column of `sql` as `read` takes it (nullopt when
// the query gives no row).
template <class T, class F, class... A>
DbResult<std::optional<T>> first_value(sqlite::Connection& conn, std::string_view sql, F read, const A&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::move(stmt).error();
    if (auto b = stmt->bind(args...); !b) return std::move(b).error();
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) return std::optional<T>{};
    auto v = read(stmt->row());
    if (!v) return std::move(v).error();
    return std::optional<T>(std::move(*v));
}

DbResult<int64_t> read_i64(const sqlite::Row& row) { return row.i64(0); }

DbResult<void> drop_count(DbResult<int64_t> r) {
    if (!r) return std::move(r).error();
    return {};
}

// Reads a side text; a text outside the stored vocabulary gives nullopt
// after an ERROR line naming the table and the row.
template <class E>
std::optional<E> stored_side(const std::string& text, const char* message, const char* table,
                             std::string_view id_field, const std::string& id) {
    E v{};
    if (parse_db_text(text, v)) return v;
    QV_ERROR(kTarget, message, {"table", table}, {id_field, id}, {"value", log::FieldValue::quoted(text)});
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening

DbResult<Database> Database::open(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return DbError(SQLITE_CANTOPEN, "database path contains a NUL character");
    if (!valid_utf8(path)) return DbError(SQLITE_CANTOPEN, "database path is not valid UTF-8");

    if (path != ":memory:") {
        const auto parent = std::filesystem::path(path).parent_path();
        if (!parent.empty()) {
            // A failure shows up as the open's own error if the directory is
            // really missing.
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
        }
    }

    // SQLite as shipped by distributions is often built to read every name
    // starting with "file:" as a URI whatever the open flags say. "./" keeps
    // such a relative name a plain file in the working directory.
    const std::string filename = path.starts_with("file:") ? "./" + path : path;
    auto conn = sqlite::Connection::open(filename.c_str(),
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!conn) return std::move(conn).error();
    // Another connection's lock is waited for up to 5 s, answering Ctrl-C
    // where the caller allows it and never holding the interpreter lock
    // while it sleeps.
    if (auto r = conn->set_lock_wait(kLockWaitMs); !r) return std::move(r).error();
    if (auto r = conn->exec(kPragmas); !r) return std::move(r).error();
    if (auto r = conn->exec(kSchema); !r) return std::move(r).error();
    for (const char* m : kMigrations) {
        auto r = conn->exec(m);
        if (!r && !r.error().text().starts_with("duplicate column name")) return std::move(r).error();
    }

    std::string run_id = new_uuid_v4();
    QV_INFO(kTarget, "database opened", {"path", path}, {"run_id", run_id});
    return Database(std::move(*conn), std::move(run_id));
}

// ---------------------------------------------------------------------------
// Transactions

DbResult<Database::Transaction> Database::begin(bool immediate) {
    sqlite::TxStatements& tx = conn_.transactions();
    if (auto r = immediate ? tx.begin_immediate() : tx.begin(); !r) return std::move(r).error();
    return Transaction(&tx);
}

Database::Transaction::~Transaction() {
    if (tx_ != nullptr && tx_->in_transaction()) (void)tx_->rollback();
}

DbResult<void> Database::Transaction::commit() {
    if (tx_ == nullptr) return DbError(SQLITE_MISUSE, "transaction already finished");
    sqlite::TxStatements* tx = std::exchange(tx_, nullptr);
    auto r = tx->commit();
    // A COMMIT that fails may leave the transaction open (a busy file, a
    // deferred constraint); roll it back so its rows are not committed by
    // whatever runs next and the write lock is released.
    if (!r && tx->in_transaction()) (void)tx->rollback();
    return r;
}

bool Database::lock_wait_failed(const DbError& e) {
    const int primary = e.code() & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

DbResult<void> Database::abandon_batch(Transaction& tx) {
    if (tx.active()) {
        auto r = tx.rollback();
        if (!r.ok() && conn_.in_transaction()) return r;
    }
    if (conn_.in_transaction()) return DbError(SQLITE_ERROR, "transaction still open after a failed batch");
    return {};
}

DbResult<void> Database::open_row_savepoint() { return drop_count(run(conn_, "SAVEPOINT batch_row")); }

DbResult<void> Database::close_row_savepoint(bool keep) {
    if (!keep)
        if (auto r = run(conn_, "ROLLBACK TO batch_row"); !r) return std::move(r).error();
    return drop_count(run(conn_, "RELEASE batch_row"));
}

DbResult<void> Database::commit_unless_stopped(Transaction& tx) {
    // The changed pages are written first, so that the last check comes
    // right before a COMMIT that has little left to do: a Ctrl-C landing
    // during the writes still rolls everything back.
    if (auto f = conn_.flush_cache(); !f) return f;
    if (interrupt_requested()) return DbError::interrupt();
    return tx.commit();
}

DbResult<void> Database::Transaction::rollback() {
    if (tx_ == nullptr) return DbError(SQLITE_MISUSE, "transaction already finished");
    sqlite::TxStatements* tx = std::exchange(tx_, nullptr);
    if (!tx->in_transaction()) return {};  // SQLite already rolled it back
    return tx->rollback();
}

// ---------------------------------------------------------------------------
// Writers

DbResult<bool> Database::insert_fill(const Fill& f) {
    auto r = run(conn_, kInsertFill, f.fill_id, f.order_id, f.market_id, db_text(f.side), db_text(f.order_side),
                 f.price, f.size, f.fee, f.timestamp, f.token_id, f.exchange, now_secs(), f.multiplier,
                 f.is_maker ? 1 : 0);
    if (!r) return std::move(r).error();
    return *r > 0;
}

DbResult<void> Database::insert_order_event(const Order& o) {
    return drop_count(run(conn_, kInsertOrderEvent, o.id, o.market_id, db_text(o.side), db_text(o.order_side),
                          o.price, o.size, o.filled_size, o.remaining_size, db_text(o.order_type),
                          db_text(o.time_in_force), db_text(o.status), o.status_reason, o.exchange, o.created_at,
                          now_secs()));
}

DbResult<void> Database::settle_pending_order(std::string_view pending_id, std::span<const Order> orders) {
    auto tx = begin();
    if (!tx) return std::move(tx).error();
    if (auto r = run(conn_, kDropPendingOrder, pending_id); !r) return std::move(r).error();
    for (const Order& o : orders)
        if (auto r = insert_order_event(o); !r) return r;
    // Bracket legs follow their entry to the venue's id in the same step.
    if (orders.size() == 1 && orders[0].id != pending_id)
        if (auto r = rebind_contingent_entries(pending_id, orders[0].id); !r) return r;
    return tx->commit();
}

DbResult<void> Database::insert_risk_event(std::string_view event_type, const std::optional<std::string>& details) {
    return drop_count(run(conn_, kInsertRiskEvent, event_type, details, now_secs()));
}

DbResult<void> Database::save_position_snapshot(std::span<const Position> positions, bool complete) {
    const double batch = now_secs();
    // It reads before it writes: the write lock is taken at BEGIN, where a
    // wait for another writer can be waited out (SQLite refuses to wait
    // when a transaction that has read meets a writer).
    auto tx = begin(true);
    if (!tx) return std::move(tx).error();
    int64_t last_fill = 0;
    if (!positions.empty()) {
        auto v = first_value<int64_t>(conn_, kLastFillRowid, read_i64);
        if (!v) return std::move(v).error();
        last_fill = v->value_or(0);
    }
    for (const Position& p : positions) {
        auto r = run(conn_, kInsertPositionSnapshot, batch, p.market_id, db_text(p.side), p.size,
                     p.avg_entry_price, p.realized_pnl, p.unrealized_pnl, p.token_id, p.exchange, p.multiplier,
                     last_fill, complete ? 1 : 0);
        if (!r) {
            (void)tx->rollback();
            return std::move(r).error();
        }
    }
    if (auto r = tx->commit(); !r) return std::move(r).error();
    QV_DEBUG(kTarget, "position snapshot saved", {"count", static_cast<uint64_t>(positions.size())},
             {"batch", batch});
    return {};
}

DbResult<void> Database::insert_market_trades(std::string_view trade_id, std::string_view market_id,
                                              std::string_view exchange, double price, double size,
                                              std::string_view side, double timestamp) {
    return drop_count(run(conn_, kInsertMarketTrade, trade_id, market_id, exchange, price, size, side,
                          std::string_view(), std::string_view(), timestamp, now_secs()));
}

DbResult<void> Database::insert_orderbook_snapshot(std::string_view market_id, std::string_view exchange,
                                                   std::string_view bids_json, std::string_view asks_json,
                                                   int64_t bid_count, int64_t ask_count, double best_bid,
                                                   double best_ask, double mid_price, double spread,
                                                   double timestamp) {
    return drop_count(run(conn_, kInsertOrderbookSnapshot, market_id, exchange, bids_json, asks_json, bid_count,
                          ask_count, best_bid, best_ask, mid_price, spread, timestamp, now_secs()));
}

DbResult<void> Database::start_strategy_run(std::string_view strategy_name, std::string_view exchanges) {
    auto r = run(conn_, kStartRun, run_id_, strategy_name, exchanges, now_secs(), std::nullopt);
    if (!r) return std::move(r).error();
    QV_INFO(kTarget, "strategy run started", {"run_id", run_id_}, {"strategy", strategy_name});
    return {};
}

DbResult<void> Database::end_strategy_run() {
    auto r = run(conn_, kEndRun, now_secs(), run_id_);
    if (!r) return std::move(r).error();
    QV_INFO(kTarget, "strategy run ended", {"run_id", run_id_});
    return {};
}

DbResult<void> Database::insert_feed_tick(std::string_view feed_name, std::string_view market_id, double price,
                                          double bid, double ask, double volume_24h, std::string_view source,
                                          double timestamp) {
    return drop_count(
        run(conn_, kInsertFeedTick, feed_name, market_id, price, bid, ask, volume_24h, source, timestamp, now_secs()));
}

// ---------------------------------------------------------------------------
// Row readers

DbResult<TickRow> Database::map_feed_tick_row(const sqlite::Row& row) {
    TickRow t;
    auto feed = row.text(0);
    if (!feed) return std::move(feed).error();
    t.feed_name = std::move(*feed);
    double* nums[] = {&t.price, &t.bid, &t.ask, &t.volume_24h};
    for (int i = 0; i < 4; ++i) {
        auto v = row.f64(1 + i);
        if (!v) return std::move(v).error();
        *nums[i] = *v;
    }
    auto source = row.text(5);
    if (!source) return std::move(source).error();
    t.source = std::move(*source);
    auto ts = row.f64(6);
    if (!ts) return std::move(ts).error();
    t.timestamp = *ts;
    return t;
}

DbResult<std::string> Database::map_text_row(const sqlite::Row& row) { return row.text(0); }

namespace {
DbResult<std::optional<Order>> read_open_order_row(const sqlite::Row& row) {
    Order o;
    std::string texts[4];
    for (int i = 0; i < 4; ++i) {
        auto v = row.text(i);
        if (!v) return std::move(v).error();
        texts[i] = std::move(*v);
    }
    double* nums[] = {&o.price, &o.size, &o.filled_size, &o.remaining_size};
    for (int i = 0; i < 4; ++i) {
        auto v = row.f64(4 + i);
        if (!v) return std::move(v).error();
        *nums[i] = *v;
    }
    auto type = row.text(8);
    if (!type) return std::move(type).error();
    auto tif = row.text(9);
    if (!tif) return std::move(tif).error();
    auto reason = row.opt_text(10);
    if (!reason) return std::move(reason).error();
    auto created = row.f64(11);
    if (!created) return std::move(created).error();
    o.id = std::move(texts[0]);
    o.market_id = std::move(texts[1]);
    o.status_reason = std::move(*reason);
    auto status = row.text(12);
    if (!status) return std::move(status).error();
    o.created_at = *created;
    // Only the open statuses are selected; "new" is an order of unknown
    // outcome, journalled under the engine's own id.
    o.status = OrderStatus::New;
    if (!parse_db_text(*status, o.status) || !o.is_open()) o.status = OrderStatus::New;
    o.venue_id_unknown = o.status == OrderStatus::New;
    auto s = stored_side<Side>(texts[2], "skipping journal row with unknown side", "order_events", "order_id", o.id);
    if (!s) return std::optional<Order>{};
    auto os = stored_side<OrderSide>(texts[3], "skipping journal row with unknown order side", "order_events",
                                     "order_id", o.id);
    if (!os) return std::optional<Order>{};
    o.side = *s;
    o.order_side = *os;
    // Type and time in force only describe the order: an unreadable text
    // keeps the defaults (Limit, GTC).
    (void)parse_db_text(*type, o.order_type);
    (void)parse_db_text(*tif, o.time_in_force);
    // A size or price that is no finite positive number (a market order's
    // price is 0) cannot be an order the venue holds: read as one, the
    // take-back would count it filled or send a cancel for it on a guess.
    // So is an order of no venue: no venue takes it back.
    const bool market = o.order_type == OrderType::Market;
    if (!(std::isfinite(o.size) && o.size > 0.0))
        return DbError(SQLITE_MISMATCH, "size " + fmt_plain(o.size) + " is not a finite positive number");
    if (!(std::isfinite(o.price) && (o.price > 0.0 || (market && o.price == 0.0))))
        return DbError(SQLITE_MISMATCH, "price " + fmt_plain(o.price) + " is not a finite positive number");
    auto venue = row.opt_text(13);
    if (!venue) return std::move(venue).error();
    if (!*venue || (*venue)->empty()) return DbError(SQLITE_MISMATCH, "the row names no venue");
    return std::optional<Order>(std::move(o));
}

// A row that cannot be read (a column of the wrong type, say a creation
// time stored as text) is skipped after an ERROR line naming its order, so
// that the venue's other open orders are still read and taken back.
std::optional<Order> skip_unreadable_order_row(const sqlite::Row& row, const DbError& e) {
    auto id = row.text(0);
    QV_ERROR(kTarget, "skipping journal row that cannot be read", {"table", "order_events"},
             {"order_id", id ? *id : std::string("(unreadable)")}, {"error", e.text()});
    return std::nullopt;
}
}  // namespace

DbResult<std::optional<Order>> Database::map_open_order_row(const sqlite::Row& row) {
    auto mapped = read_open_order_row(row);
    if (!mapped) return skip_unreadable_order_row(row, mapped.error());
    return mapped;
}

DbResult<std::optional<Fill>> Database::map_fill_row(const sqlite::Row& row) {
    Fill f;
    std::string* texts[] = {&f.fill_id, &f.order_id, &f.market_id};
    for (int i = 0; i < 3; ++i) {
        auto v = row.text(i);
        if (!v) return std::move(v).error();
        *texts[i] = std::move(*v);
    }
    auto side = row.text(3);
    if (!side) return std::move(side).error();
    auto order_side = row.text(4);
    if (!order_side) return std::move(order_side).error();
    double* nums[] = {&f.price, &f.size, &f.fee, &f.timestamp};
    for (int i = 0; i < 4; ++i) {
        auto v = row.f64(5 + i);
        if (!v) return std::move(v).error();
        *nums[i] = *v;
    }
    auto token = row.opt_text(9);
    if (!token) return std::move(token).error();
    f.token_id = std::move(*token);
    // Columns added by migrations: a value that cannot be read (a journal
    // written before they existed) takes the column's default.
    if (auto ex = row.text(10)) f.exchange = std::move(*ex);
    if (auto m = row.f64(11)) f.multiplier = *m;
    if (auto mk = row.i64(12)) f.is_maker = *mk != 0;

    // Every column read; only now decide on the vocabulary, so a broken row
    // still fails the query as before and an unknown text skips just its row.
    auto s = stored_side<Side>(*side, "skipping journal row with unknown side", "fills", "fill_id", f.fill_id);
    if (!s) return std::optional<Fill>{};
    auto os = stored_side<OrderSide>(*order_side, "skipping journal row with unknown order side", "fills",
                                     "fill_id", f.fill_id);
    if (!os) return std::optional<Fill>{};
    f.side = *s;
    f.order_side = *os;
    return std::optional<Fill>(std::move(f));
}

DbResult<std::optional<Position>> Database::map_position_snapshot_row(const sqlite::Row& row) {
    Position p;
    auto market = row.text(0);
    if (!market) return std::move(market).error();
    p.market_id = std::move(*market);
    auto side = row.text(1);
    if (!side) return std::move(side).error();
    double* nums[] = {&p.size, &p.avg_entry_price, &p.realized_pnl, &p.unrealized_pnl};
    for (int i = 0; i < 4; ++i) {
        auto v = row.f64(2 + i);
        if (!v) return std::move(v).error();
        *nums[i] = *v;
    }
    auto token = row.opt_text(6);
    if (!token) return std::move(token).error();
    p.token_id = std::move(*token);
    if (auto ex = row.text(7)) p.exchange = std::move(*ex);
    if (auto m = row.f64(8)) p.multiplier = *m;

    auto s = stored_side<Side>(*side, "skipping journal row with unknown side", "position_snapshots", "market_id",
                               p.market_id);
    if (!s) return std::optional<Position>{};
    p.side = *s;
    return std::optional<Position>(std::move(p));
}

DbResult<TradeRow> Database::map_trade_row(const sqlite::Row& row) {
    TradeRow t;
    auto id = row.text(0);
    if (!id) return std::move(id).error();
    t.trade_id = std::move(*id);
    auto market = row.text(1);
    if (!market) return std::move(market).error();
    t.market_id = std::move(*market);
    auto price = row.f64(2);
    if (!price) return std::move(price).error();
    t.price = *price;
    auto size = row.f64(3);
    if (!size) return std::move(size).error();
    t.size = *size;
    auto side = row.text(4);
    if (!side) return std::move(side).error();
    t.side = std::move(*side);
    auto ts = row.f64(5);
    if (!ts) return std::move(ts).error();
    t.timestamp = *ts;
    return t;
}

DbResult<OrderbookRow> Database::map_orderbook_row(const sqlite::Row& row) {
    OrderbookRow o;
    std::string* texts[] = {&o.market_id, &o.bids_json, &o.asks_json};
    for (int i = 0; i < 3; ++i) {
        auto v = row.text(i);
        if (!v) return std::move(v).error();
        *texts[i] = std::move(*v);
    }
    double* nums[] = {&o.best_bid, &o.best_ask, &o.mid_price, &o.spread, &o.timestamp};
    for (int i = 0; i < 5; ++i) {
        auto v = row.f64(3 + i);
        if (!v) return std::move(v).error();
        *nums[i] = *v;
    }
    return o;
}

// ---------------------------------------------------------------------------
// Queries

DbResult<std::vector<TickRow>> Database::query_ticks(std::string_view feed_name, double start_ts, double end_ts,
                                                     int64_t limit) {
    return polled_query<TickRow>(conn_, kQueryTicks, &Database::map_feed_tick_row, feed_name, start_ts, end_ts,
                                 limit);
}

DbResult<int64_t> Database::tick_count(std::string_view feed_name) {
    auto stmt = conn_.prepare(kTickCount);
    if (!stmt) return std::move(stmt).error();
    if (auto b = stmt->bind(feed_name); !b) return std::move(b).error();
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) return int64_t{0};
    return stmt->row().i64(0);
}

namespace {

// SQLite's virtual-machine steps between interrupt polls of a long
// statement (a few thousand rows of a delete).
constexpr int kStepsPerPoll = 1 << 12;

// Polls for interrupts from SQLite's progress handler while it lives: a
// stop noticed there makes the running statement fail with SQLITE_INTERRUPT
// and is kept in `stopped`.
class ProgressPoll {
public:
    explicit ProgressPoll(sqlite3* db) : db_(db) { sqlite3_progress_handler(db_, kStepsPerPoll, &poll, this); }
    ~ProgressPoll() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    ProgressPoll(const ProgressPoll&) = delete;
    ProgressPoll& operator=(const ProgressPoll&) = delete;
    bool stopped() const { return stopped_; }

private:
    static int poll(void* self) noexcept {
        auto* p = static_cast<ProgressPoll*>(self);
        if (!p->stopped_) p->stopped_ = interrupt_requested();
        return p->stopped_ ? 1 : 0;
    }
    sqlite3* db_;
    bool stopped_ = false;
};

}  // namespace

DbResult<int64_t> Database::delete_before(std::initializer_list<std::string_view> deletes, double cutoff) {
    // One transaction with interrupt polls (running no Python code: the
    // caller holds the journal lock) while the rows are deleted and once
    // more right before COMMIT: a stop or a failure rolls every delete back.
    // A wait for another connection's lock answers Ctrl-C too.
    NoPythonScope no_python;
    sqlite::Connection::StoppableLockWaits waits(conn_);
    auto tx = begin();
    if (!tx) return waits.failure(std::move(tx).error());
    int64_t total = 0;
    for (std::string_view sql : deletes) {
        auto stmt = conn_.prepare(sql);
        if (!stmt) return waits.failure(std::move(stmt).error());
        if (auto b = stmt->bind(cutoff); !b) return std::move(b).error();
        const ProgressPoll poll(conn_.handle());
        auto n = stmt->execute();
        if (poll.stopped()) return DbError::interrupt();
        if (!n) return waits.failure(std::move(n).error());
        total += *n;
    }
    if (auto c = commit_unless_stopped(*tx); !c) return waits.failure(std::move(c).error());
    return total;
}

DbResult<int64_t> Database::purge_ticks_before(double cutoff) { return delete_before({kPurgeTicks}, cutoff); }

DbResult<int64_t> Database::purge_collected_before(double cutoff) {
    return delete_before({kPurgeOrderbooks, kPurgeTrades}, cutoff);
}

DbResult<std::vector<std::string>> Database::open_order_ids() {
    return query<std::string>(conn_, kOpenOrderIds, &Database::map_text_row);
}

DbResult<std::vector<Order>> Database::open_unknown_outcome_orders(std::string_view exchange) {
    return query<Order>(conn_, kOpenUnknownOrders, &Database::map_open_order_row, exchange);
}

DbResult<std::optional<Order>> Database::map_acknowledged_order_row(const sqlite::Row& row) {
    auto mapped = map_open_order_row(row);
    if (!mapped || !*mapped) return mapped;
    auto journalled = row.f64(14);
    if (!journalled) return skip_unreadable_order_row(row, journalled.error());
    // The journal's fills are the record of what filled. An order row
    // written without its fill (the fill's row refused) counts a fill that
    // the fill poll reads back and books again, and a run that booked an
    // earlier run's fills without holding the order left its row as it
    // was: the order's filled size, remaining size and status come from
    // the journalled fills, so each fill is counted once, and an order
    // whose fills cover its size is filled.
    Order& o = **mapped;
    const double filled = *journalled;
    if (std::isfinite(filled) && filled >= 0.0) {
        o.filled_size = filled;
        o.remaining_size = std::max(o.size - filled, 0.0);
        if (nothing_remaining(o.size - filled, o.size)) o.status = OrderStatus::Filled;
        else if (filled > 0.0) o.status = OrderStatus::PartiallyFilled;
        else if (o.status == OrderStatus::PartiallyFilled) o.status = OrderStatus::Submitted;
    }
    return mapped;
}

DbResult<std::vector<Order>> Database::open_acknowledged_orders(std::string_view exchange) {
    return query<Order>(conn_, kOpenAcknowledgedOrders, &Database::map_acknowledged_order_row, exchange);
}

DbResult<std::optional<double>> Database::fill_read_back(std::string_view exchange) {
    auto v = first_value<std::optional<double>>(
        conn_, kFillReadBack,
        [](const sqlite::Row& row) -> DbResult<std::optional<double>> {
            std::optional<double> earliest;
            for (int i = 0; i < 3; ++i) {
                if (row.is_null(i)) continue;
                auto t = row.f64(i);
                if (!t) return std::move(t).error();
                if (std::isfinite(*t) && (!earliest || *t < *earliest)) earliest = *t;
            }
            return earliest;
        },
        exchange);
    if (!v) return std::move(v).error();
    return v->value_or(std::nullopt);
}

DbResult<std::optional<double>> Database::fill_read_mark(std::string_view exchange) {
    auto v = first_value<std::optional<double>>(
        conn_, kFillReadMark,
        [](const sqlite::Row& row) -> DbResult<std::optional<double>> {
            if (row.is_null(0)) return std::optional<double>{};
            auto t = row.f64(0);
            if (!t) return std::move(t).error();
            return std::isfinite(*t) ? std::optional<double>(*t) : std::nullopt;
        },
        exchange);
    if (!v) return std::move(v).error();
    return v->value_or(std::nullopt);
}

DbResult<void> Database::set_fill_read_mark(std::string_view exchange, double read_until, bool advance) {
    return drop_count(run(conn_, kSetFillReadMark, exchange, read_until, int64_t{advance ? 1 : 0}, now_secs()));
}

DbResult<double> Database::filled_under(std::string_view order_id) {
    auto v = first_value<double>(conn_, kFilledUnder, [](const sqlite::Row& row) { return row.f64(0); }, order_id);
    if (!v) return std::move(v).error();
    return v->value_or(0.0);
}

DbResult<std::vector<std::string>> Database::orders_known_since(std::string_view exchange, double since) {
    return query<std::string>(conn_, kOrdersKnownSince, &Database::map_text_row, exchange, since);
}

DbResult<bool> Database::holds_positions() {
    auto v = first_value<int64_t>(conn_, kHoldsPositions, read_i64);
    if (!v) return std::move(v).error();
    return v->value_or(0) != 0;
}

DbResult<uint64_t> Database::highest_order_number(std::string_view prefix, std::string_view exchange) {
    if (prefix.empty() || static_cast<unsigned char>(prefix.back()) >= 0x7f)
        return DbError(SQLITE_MISUSE, "order id prefix must end in an ASCII character");
    std::string past(prefix);
    past.back() = static_cast<char>(past.back() + 1);
    auto v = first_value<int64_t>(conn_, kHighestOrderNumber, read_i64, prefix, std::string_view(past), exchange);
    if (!v) return std::move(v).error();
    return *v && **v > 0 ? static_cast<uint64_t>(**v) : uint64_t{0};
}

DbResult<std::vector<Fill>> Database::fills_since(double since) {
    return query<Fill>(conn_, kFillsSince, &Database::map_fill_row, since);
}

DbResult<std::vector<Fill>> Database::fills_after_rowid(int64_t rowid) {
    return query<Fill>(conn_, kFillsAfterRowid, &Database::map_fill_row, rowid);
}

DbResult<std::vector<std::string>> Database::fill_ids_through_rowid(int64_t rowid) {
    return query<std::string>(conn_, kFillIdsThroughRowid, &Database::map_text_row, rowid);
}

DbResult<std::vector<std::string>> Database::fill_ids_before(double since) {
    return query<std::string>(conn_, kFillIdsBefore, &Database::map_text_row, since);
}

DbResult<PositionSnapshotBatch> Database::latest_position_snapshot() {
    std::optional<double> latest;
    {
        auto stmt = conn_.prepare_cached(kLatestBatch);
        if (!stmt) return std::move(stmt).error();
        auto more = stmt->step();
        if (!more) return std::move(more).error();
        if (*more) {
            // No row without a complete batch; text or blob is a failure.
            auto v = stmt->row().opt_f64(0);
            if (!v) return std::move(v).error();
            latest = *v;
        }
    }
    PositionSnapshotBatch out;
    if (!latest || !(*latest > 0.0)) return out;
    auto rows = query<Position>(conn_, kSnapshotRows, &Database::map_position_snapshot_row, *latest);
    if (!rows) return std::move(rows).error();
    // A value that is no integer (a damaged row) reads as no record, as
    // other migrated columns take their default.
    auto recorded = first_value<std::optional<int64_t>>(
        conn_, kBatchFillRowid,
        [](const sqlite::Row& row) -> DbResult<std::optional<int64_t>> {
            if (row.is_null(0)) return std::optional<int64_t>{};
            auto v = row.i64(0);
            return v ? std::optional<int64_t>(*v) : std::nullopt;
        },
        *latest);
    if (!recorded) return std::move(recorded).error();
    if (*recorded) out.last_fill_rowid = **recorded;
    out.batch = *latest;
    out.positions = std::move(*rows);
    return out;
}

DbResult<std::vector<TradeRow>> Database::query_trades(std::string_view market_id, double start_ts,
                                                       double end_ts, int64_t limit) {
    return polled_query<TradeRow>(conn_, kQueryTrades, &Database::map_trade_row, market_id, start_ts, end_ts,
                                  limit);
}

DbResult<std::vector<OrderbookRow>> Database::query_orderbooks(std::string_view market_id, double start_ts,
                                                               double end_ts, int64_t limit) {
    return polled_query<OrderbookRow>(conn_, kQueryOrderbooks, &Database::map_orderbook_row, market_id, start_ts,
                                      end_ts, limit);
}

// ---------------------------------------------------------------------------
// Contingent orders

namespace {

constexpr std::string_view kSaveContingent =
    "INSERT OR REPLACE INTO contingent_orders\n"
    "                 (id, trigger_type, market_id, side, order_side, size, trigger_price, trigger_pnl,\n"
    "                  linked_order_id, exchange, token_id, neg_risk, entry_order_id, armed_size, entry_base,\n"
    "                  status, child_order_id, updated_at)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)";

constexpr std::string_view kUpdateContingentEntry =
    "UPDATE contingent_orders SET entry_order_id = ?2, armed_size = ?3, entry_base = ?4, updated_at = ?5\n"
    "             WHERE id = ?1";

constexpr std::string_view kPendingContingents =
    "SELECT id, trigger_type, market_id, side, order_side, size, trigger_price, trigger_pnl,\n"
    "                    linked_order_id, exchange, token_id, neg_risk, entry_order_id, armed_size, entry_base\n"
    "             FROM contingent_orders WHERE status = 'pending' ORDER BY CAST(SUBSTR(id, 12) AS INTEGER), id";

constexpr std::string_view kHighestContingentNumber =
    "SELECT COALESCE(MAX(CAST(SUBSTR(id, 12) AS INTEGER)), 0) FROM contingent_orders\n"
    "             WHERE id GLOB 'contingent_[0-9]*' AND NOT SUBSTR(id, 12) GLOB '*[^0-9]*'";

constexpr std::string_view kJournalledFillSize =
    "SELECT COALESCE(SUM(size), 0.0) FROM fills WHERE order_id = ?1";

constexpr std::string_view kRebindContingentEntries =
    "UPDATE contingent_orders SET entry_order_id = ?2, updated_at = ?3 WHERE entry_order_id = ?1";

constexpr std::string_view kFiredExits =
    "SELECT market_id, side, child_order_id FROM contingent_orders\n"
    "             WHERE status = 'fired' AND order_side = 'sell' AND child_order_id IS NOT NULL";

constexpr std::string_view kLatestOrderStatus =
    "SELECT status FROM order_events WHERE order_id = ?1 ORDER BY id DESC LIMIT 1";

std::string_view trigger_text(TriggerType t) { return t == TriggerType::StopLoss ? "stop_loss" : "take_profit"; }

DbResult<std::optional<ContingentRow>> map_contingent_row(const sqlite::Row& row) {
    ContingentRow r;
    ContingentOrder& o = r.order;
    auto id = row.text(0);
    if (!id) return std::move(id).error();
    o.id = std::move(*id);
    auto kind = row.text(1), side = row.text(3), order_side = row.text(4);
    auto market = row.text(2), exchange = row.text(9);
    auto size = row.f64(5), trigger = row.f64(6);
    auto pnl = row.opt_f64(7);
    auto linked = row.opt_text(8), token = row.opt_text(10), entry = row.opt_text(12);
    auto neg = row.i64(11);
    auto armed = row.f64(13), base = row.f64(14);
    if (!kind || !side || !order_side || !market || !exchange || !size || !trigger || !pnl || !linked || !token ||
        !entry || !neg || !armed || !base) {
        QV_ERROR(kTarget, "skipping journal row that cannot be read", {"table", "contingent_orders"},
                 {"id", o.id});
        return std::optional<ContingentRow>{};
    }
    const bool known_kind = *kind == "stop_loss" || *kind == "take_profit";
    if (!known_kind || !parse_db_text(*side, o.side) || !parse_db_text(*order_side, o.order_side)) {
        QV_ERROR(kTarget, "skipping journal row with unknown side", {"table", "contingent_orders"}, {"id", o.id});
        return std::optional<ContingentRow>{};
    }
    o.trigger_type = *kind == "stop_loss" ? TriggerType::StopLoss : TriggerType::TakeProfit;
    o.market_id = std::move(*market);
    o.exchange = std::move(*exchange);
    o.size = *size;
    o.trigger_price = *trigger;
    o.trigger_pnl = *pnl;
    o.linked_order_id = std::move(*linked);
    o.token_id = std::move(*token);
    o.neg_risk = *neg != 0;
    r.entry_order_id = std::move(*entry);
    r.armed = std::isfinite(*armed) && *armed > 0.0 ? *armed : 0.0;
    r.base = std::isfinite(*base) && *base > 0.0 ? *base : 0.0;
    return std::optional<ContingentRow>(std::move(r));
}

}  // namespace

DbResult<void> Database::save_contingent(const ContingentOrder& o, const std::optional<std::string>& entry_order_id,
                                         double armed, double entry_base, std::string_view status) {
    return drop_count(run(conn_, kSaveContingent, o.id, trigger_text(o.trigger_type), o.market_id, db_text(o.side),
                          db_text(o.order_side), o.size, o.trigger_price, o.trigger_pnl, o.linked_order_id,
                          o.exchange, o.token_id, int64_t{o.neg_risk ? 1 : 0}, entry_order_id, armed, entry_base,
                          status, o.child_order_id, now_secs()));
}

DbResult<void> Database::update_contingent_entry(std::string_view id, std::string_view entry_order_id, double armed,
                                                 double entry_base) {
    return drop_count(run(conn_, kUpdateContingentEntry, id, entry_order_id, armed, entry_base, now_secs()));
}

DbResult<std::vector<ContingentRow>> Database::pending_contingents() {
    return query<ContingentRow>(conn_, kPendingContingents, &map_contingent_row);
}

DbResult<uint64_t> Database::highest_contingent_number() {
    auto v = first_value<int64_t>(conn_, kHighestContingentNumber, read_i64);
    if (!v) return std::move(v).error();
    return *v && **v > 0 ? static_cast<uint64_t>(**v) : uint64_t{0};
}

DbResult<double> Database::journalled_fill_size(std::string_view order_id) {
    auto v = first_value<double>(conn_, kJournalledFillSize, [](const sqlite::Row& row) { return row.f64(0); },
                                 order_id);
    if (!v) return std::move(v).error();
    return *v ? **v : 0.0;
}

DbResult<void> Database::save_contingent_pair(const ContingentOrder& a, const ContingentOrder& b,
                                              const std::string& entry_order_id, std::string_view status) {
    auto tx = begin();
    if (!tx) return std::move(tx).error();
    const std::optional<std::string> entry(entry_order_id);
    for (const ContingentOrder* o : {&a, &b})
        if (auto r = save_contingent(*o, entry, 0.0, 0.0, status); !r) return r;
    return tx->commit();
}

DbResult<void> Database::rebind_contingent_entries(std::string_view from, std::string_view to) {
    return drop_count(run(conn_, kRebindContingentEntries, from, to, now_secs()));
}

DbResult<Database::EntryRecord> Database::entry_record(std::string_view order_id) {
    EntryRecord rec;
    auto filled = journalled_fill_size(order_id);
    if (!filled) return std::move(filled).error();
    rec.filled = *filled;
    auto status = first_value<std::string>(conn_, kLatestOrderStatus, [](const sqlite::Row& row) { return row.text(0); },
                                           order_id);
    if (!status) return std::move(status).error();
    if (*status) {
        OrderStatus s;
        // A status this version cannot read counts as open: the legs wait.
        rec.status = parse_db_text(**status, s) ? s : OrderStatus::New;
    }
    return rec;
}

DbResult<std::vector<Database::FiredExit>> Database::fired_exits() {
    return query<FiredExit>(conn_, kFiredExits, [](const sqlite::Row& row) -> DbResult<std::optional<FiredExit>> {
        FiredExit e;
        auto market = row.text(0), side = row.text(1), child = row.text(2);
        if (!market || !side || !child || !parse_db_text(*side, e.side)) return std::optional<FiredExit>{};
        e.market_id = std::move(*market);
        e.order_id = std::move(*child);
        return std::optional<FiredExit>(std::move(e));
    });
}

}  // namespace quorvel
