// The journal of engine/db.hpp, what its areas share: opening, schema and
// migrations, transactions and batches, and the rows of risk events,
// strategy runs, feed ticks and the collector's trades and order books
// (writers, readers, queries, purges). Orders, fills and read marks,
// position snapshots and contingent orders have files of their own
// (db_orders.cpp, db_fills.cpp, db_snapshots.cpp, db_contingent.cpp).
//
// Statement texts are constants so that each one keys exactly one entry of
// the connection's statement cache; parameters are bound by position in the
// order of the column lists. Times written as "now" are taken once per
// writer call, so every row of one call (a snapshot batch) carries the same
// instant.
#include "engine/db.hpp"
#include "core/text.hpp"

#include <sqlite3.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "engine/db_internal.hpp"

namespace quorvel {

using namespace db_detail;

namespace {

constexpr int kLockWaitMs = 5000;

constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = FULL;\n";

// A running engine's reads: an 8 MB page cache, temporary tables in
// memory, the file read through a map.
constexpr const char* kRunPragmas =
    "PRAGMA cache_size = -8000;\n"
    "PRAGMA temp_store = MEMORY;\n"
    "PRAGMA mmap_size = 268435456;\n";

// While a file of an earlier layout is brought up to date, or one that
// lost an index or a trigger of its layout is repaired: the indexes it
// builds read every row and sort them, and SQLite sorts in memory up to
// the page cache's size and spills the rest to temporary storage. A small
// cache, temporary storage on disk and no map of the file keep what the
// work takes the same whatever the history; what the cache held is
// given back once it is done (kRunPragmas then, and shrink_memory).
constexpr const char* kLayoutWorkPragmas =
    "PRAGMA cache_size = -2000;\n"
    "PRAGMA temp_store = FILE;\n"
    "PRAGMA mmap_size = 0;\n";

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
-- A venue's newest fill is read at every start: by venue, then time.
CREATE INDEX IF NOT EXISTS idx_fills_exchange_ts ON fills(exchange, timestamp);
-- A market's fills in the order they were journalled (an index holds the
-- rowid after its columns): what the journal says is held is a seek to
-- the market's rows after a batch's or a sync's fill row
-- (Database::journal_holding), whatever came before it or in other
-- markets since. Made at the first open that finds it missing, as every
-- index here is.
CREATE INDEX IF NOT EXISTS idx_fills_market ON fills(market_id);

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
CREATE INDEX IF NOT EXISTS idx_market_trades_recorded ON market_trades(recorded_at);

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
-- further. status: pending, fired, canceled, ended, withdrawn, partner_fired
-- (an OCO leg cancelled because its partner fired: it comes back with the
-- partner when the partner's exit sells less than it should).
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
-- The ids "contingent_<n>" by (length, text): their greatest number without
-- reading every row (Database::highest_contingent_number, read at each
-- reservation of contingent ids).
CREATE INDEX IF NOT EXISTS idx_contingent_numbers ON contingent_orders(LENGTH(id), id)
    WHERE id GLOB 'contingent_[1-9]*';

-- The next number of each kind of id the engines make themselves ("p" paper
-- orders, "bs" book-simulator orders, "contingent_"): every engine writing
-- this journal reserves its numbers in blocks from here, so no two engines
-- ever make the same id.
CREATE TABLE IF NOT EXISTS id_blocks (
    name TEXT PRIMARY KEY,
    next INTEGER NOT NULL
);

-- The holdings each sync_positions took from its network venue's listing
-- (size 0 for one the listing no longer reported) whose size differed
-- from what the journal said is held there, with the newest fills row
-- journalled before the venue was read. What the journal says is held
-- on a venue, market and side starts from the latest of them
-- (Database::journal_holding): a holding taken from the venue that no
-- journalled fill shows is in no other engine's positions, so no snapshot
-- holds it. Earlier versions neither write nor read it.
CREATE TABLE IF NOT EXISTS position_syncs (
    id INTEGER PRIMARY KEY,
    exchange TEXT NOT NULL,
    market_id TEXT NOT NULL,
    side TEXT NOT NULL,
    size REAL NOT NULL,
    synced_at REAL NOT NULL,
    last_fill_rowid INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_position_syncs_holding ON position_syncs(market_id, side, exchange);
CREATE INDEX IF NOT EXISTS idx_contingent_entry ON contingent_orders(entry_order_id);
-- The fired stops by their exit, and the stops' exits (market orders) that a
-- shutdown cancelled: a restart reads the fired stops whose exits may still
-- act from the exits' side (Database::fired_exits), not every stop that ever
-- fired.
CREATE INDEX IF NOT EXISTS idx_contingent_fired_child ON contingent_orders(child_order_id) WHERE status = 'fired';
CREATE INDEX IF NOT EXISTS idx_order_events_shutdown_exits ON order_events(order_id)
    WHERE status = 'canceled' AND status_reason = 'engine_shutdown' AND order_type = 'market';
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
    // The engine that wrote a fill row (Database::writer); NULL in rows
    // written before it was recorded. A snapshot is complete only when
    // every fill row journalled since its engine's base is its own.
    "ALTER TABLE fills ADD COLUMN writer INTEGER",
    // How far the venue's clock had stepped back when the fill was booked
    // (Fill::clock_step); 0 in rows written before it was recorded.
    "ALTER TABLE fills ADD COLUMN clock_step REAL NOT NULL DEFAULT 0.0",
    // On the row of an order of unknown outcome: the seconds the engines
    // have waited since its placement, each on its own monotonic clock,
    // added up over the runs (Database::record_placement_waits); NULL until
    // one recorded it.
    "ALTER TABLE order_events ADD COLUMN placement_waited REAL",
};

// The journal's layout version (SQLite's user_version): 0 for every file
// written before it was kept.
constexpr int64_t kJournalVersion = 1;

// The simulated venues' order ids by (length, text): their greatest number
// without reading every id (Database::highest_order_number). Made by the
// version 1 step, and made again at any open that finds it missing, as the
// indexes of kSchema are (it names a column kMigrations may add, so it
// comes after them).
constexpr const char* kSimIdsIndex =
    "CREATE INDEX IF NOT EXISTS idx_order_events_sim_ids ON order_events(exchange, LENGTH(order_id), order_id)\n"
    "    WHERE exchange IN ('paper', 'book_sim');\n";

// Version 1: each order whose latest order_events row (greatest id) shows it
// open, with that row's id, so that the reads of the open orders at every
// start go through the open orders alone instead of grouping every row
// ever written. Triggers keep it in step with order_events inside the
// statement that writes the row, whoever writes it (an earlier version of
// this engine, or a program of the user's): each change of an order's rows
// looks its latest row up again through the order-id index. The whole step,
// table, filling and triggers, is one transaction with the version bump,
// so a process killed halfway leaves the file as it was and the next open
// does it again. A trigger a file at this version lost is made again at
// the next open, the table derived again with it (restore_open_orders).
// The index on fills(exchange) gives way to
// idx_fills_exchange_ts, which leads with the same column, and the
// simulated venues' rows get an index of their ids by length.
constexpr const char* kOpenOrdersRefresh =
    "DELETE FROM open_order_events WHERE order_id = {id};\n"
    "    INSERT INTO open_order_events (order_id, event_id)\n"
    "        SELECT order_id, id FROM (SELECT order_id, id, status FROM order_events\n"
    "                                  WHERE order_id = {id} ORDER BY id DESC LIMIT 1)\n"
    "        WHERE status IN ('new','submitted','accepted','partially_filled');\n";

// The table of open orders, and its rows derived from order_events whole.
constexpr const char* kOpenOrdersTable =
    "CREATE TABLE IF NOT EXISTS open_order_events (\n"
    "    order_id TEXT PRIMARY KEY,\n"
    "    event_id INTEGER NOT NULL\n"
    ") WITHOUT ROWID;\n";
constexpr const char* kOpenOrdersFill =
    "INSERT INTO open_order_events (order_id, event_id)\n"
    "    SELECT order_id, id FROM order_events\n"
    "    WHERE id IN (SELECT MAX(id) FROM order_events GROUP BY order_id)\n"
    "      AND status IN ('new','submitted','accepted','partially_filled');\n";

// The triggers that keep open_order_events in step: what fires each, and
// the orders (the old row's, the new row's) whose latest row it looks up.
struct OpenOrdersTrigger {
    const char* name;
    const char* event;
    const char* orders[2];
};
constexpr OpenOrdersTrigger kOpenOrdersTriggers[] = {
    {"open_order_events_insert", "INSERT", {"NEW.order_id", nullptr}},
    {"open_order_events_delete", "DELETE", {"OLD.order_id", nullptr}},
    {"open_order_events_update", "UPDATE OF id, order_id, status", {"OLD.order_id", "NEW.order_id"}},
};

// One trigger made (again): what an earlier copy of it left is dropped
// first, so it is always the same trigger.
std::string open_orders_trigger(const OpenOrdersTrigger& t) {
    std::string sql = std::string("DROP TRIGGER IF EXISTS ") + t.name + ";\n";
    sql += std::string("CREATE TRIGGER ") + t.name + " AFTER " + t.event + " ON order_events BEGIN\n";
    for (const char* id : t.orders) {
        if (id == nullptr) continue;
        std::string s = kOpenOrdersRefresh;
        for (std::size_t at; (at = s.find("{id}")) != std::string::npos;) s.replace(at, 4, id);
        sql += "    " + s;
    }
    return sql + "END;\n";
}

// The table of open orders, its triggers, and its rows derived again from
// order_events: whatever it held is replaced.
std::string open_orders_rebuild() {
    std::string sql = kOpenOrdersTable;
    sql += "DELETE FROM open_order_events;\n";
    sql += kOpenOrdersFill;
    for (const OpenOrdersTrigger& t : kOpenOrdersTriggers) sql += open_orders_trigger(t);
    return sql;
}

std::string open_orders_migration() {
    // What an interrupted copy of this step might have left is dropped
    // first, so the step always builds the same state.
    std::string sql =
        "DROP TABLE IF EXISTS open_order_events;\n"
        "DROP INDEX IF EXISTS idx_order_events_sim_ids;\n";
    sql += open_orders_rebuild();
    sql += kSimIdsIndex;
    sql += "DROP INDEX IF EXISTS idx_fills_exchange;\n";
    sql += "PRAGMA user_version = 1;\n";
    return sql;
}

// Brings a file written by an earlier version to kJournalVersion, in one
// transaction (see above); a file already there is left alone. The version
// is read again under the write lock, so two engines opening one old file
// at once migrate it once.
DbResult<bool> migrate_layout(sqlite::Connection& conn) {
    // Not cached: read once or twice per open.
    auto version = [&]() -> DbResult<int64_t> {
        auto stmt = conn.prepare("PRAGMA user_version");
        if (!stmt) return std::move(stmt).error();
        auto more = stmt->step();
        if (!more) return std::move(more).error();
        if (!*more) return int64_t{0};
        return stmt->row().i64(0);
    };
    auto before = version();
    if (!before) return std::move(before).error();
    if (*before >= kJournalVersion) return false;
    sqlite::TxStatements& tx = conn.transactions();
    if (auto r = tx.begin_immediate(); !r) return std::move(r).error();
    auto fail = [&](DbError e) -> DbResult<bool> {
        if (tx.in_transaction()) (void)tx.rollback();
        return e;
    };
    auto now = version();
    if (!now) return fail(std::move(now).error());
    if (*now >= kJournalVersion) {
        if (auto r = tx.commit(); !r) return std::move(r).error();
        return false;
    }
    if (auto r = conn.exec(open_orders_migration().c_str()); !r) return fail(std::move(r).error());
    if (auto r = tx.commit(); !r) return fail(std::move(r).error());
    return true;
}

// The first column of a query's one row read as true or false (false
// without a row). Not cached: the queries that use it run once per open.
template <class... A>
DbResult<bool> query_truth(sqlite::Connection& conn, const char* sql, const A&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::move(stmt).error();
    if constexpr (sizeof...(A) > 0)
        if (auto b = stmt->bind(args...); !b) return std::move(b).error();
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) return false;
    auto v = stmt->row().i64(0);
    if (!v) return std::move(v).error();
    return *v != 0;
}

// The tables a file at layout version 1 (SQLite's user_version) was made
// with: every one of this layout but id_blocks, which came after the
// version was first recorded (created when missing, as the tables of an
// earlier layout are).
constexpr const char* kVersionOneTables[] = {
    "fills", "order_events", "position_snapshots", "risk_events", "feed_ticks", "strategy_runs",
    "orderbook_snapshots", "market_trades", "market_metadata", "event_metadata", "fill_read_marks",
    "collector_runs", "contingent_orders", "open_order_events",
};

// A table the file's recorded layout must have that it lacks, when it holds
// rows already: a table dropped from a journal in use (or damaged so), which
// creating it empty would pass off as whole. A file of version 0 (an
// earlier layout, or a new file whose version is not written yet) lacks
// nothing it must have, nor does one without a row.
DbResult<std::optional<std::string>> missing_layout_table(sqlite::Connection& conn) {
    auto version = query_truth(conn, "SELECT user_version >= 1 FROM pragma_user_version");
    if (!version) return std::move(version).error();
    if (!*version) return std::optional<std::string>();
    std::optional<std::string> missing;
    std::vector<const char*> present;
    for (const char* table : kVersionOneTables) {
        auto there = query_truth(conn, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
                                 std::string_view(table));
        if (!there) return std::move(there).error();
        if (*there)
            present.push_back(table);
        else if (!missing)
            missing = table;
    }
    if (!missing) return missing;
    for (const char* table : present) {
        // A table that cannot be read counts as holding rows.
        auto rows = query_truth(conn, ("SELECT EXISTS(SELECT 1 FROM \"" + std::string(table) + "\")").c_str());
        if (!rows || *rows) return missing;
    }
    return std::optional<std::string>();
}

// Whether open_order_events and every trigger that keeps it are there.
// Not cached: read once per open.
DbResult<bool> open_orders_whole(sqlite::Connection& conn) {
    std::string sql =
        "SELECT COUNT(*) = 1 + ?1 FROM sqlite_master WHERE (type = 'table' AND name = 'open_order_events')"
        " OR (type = 'trigger' AND tbl_name = 'order_events' AND name IN (";
    for (const OpenOrdersTrigger& t : kOpenOrdersTriggers)
        sql += std::string(&t == kOpenOrdersTriggers ? "'" : ", '") + t.name + "'";
    sql += "))";
    return query_truth(conn, sql.c_str(), static_cast<int64_t>(std::size(kOpenOrdersTriggers)));
}

// A file at a layout version that has the open orders' triggers, missing
// one of them (dropped by another program, or lost with a damaged file):
// the orders written meanwhile left open_order_events out of step, so the
// triggers are made again and the table derived again from order_events,
// as the version 1 step does, in one transaction. Whether that was done:
// where all is there nothing is written and no write lock is taken.
DbResult<bool> restore_open_orders(sqlite::Connection& conn) {
    auto whole = open_orders_whole(conn);
    if (!whole) return std::move(whole).error();
    if (*whole) return false;
    sqlite::TxStatements& tx = conn.transactions();
    if (auto r = tx.begin_immediate(); !r) return std::move(r).error();
    auto fail = [&](DbError e) -> DbResult<bool> {
        if (tx.in_transaction()) (void)tx.rollback();
        return e;
    };
    // Read again under the write lock: two engines opening the file at
    // once make them once.
    whole = open_orders_whole(conn);
    if (!whole) return fail(std::move(whole).error());
    if (!*whole)
        if (auto r = conn.exec(open_orders_rebuild().c_str()); !r) return fail(std::move(r).error());
    if (auto r = tx.commit(); !r) return fail(std::move(r).error());
    return !*whole;
}

// Whether the file holds no table yet: a new file.
DbResult<bool> no_table(sqlite::Connection& conn) {
    return query_truth(conn, "SELECT NOT EXISTS(SELECT 1 FROM sqlite_master)");
}

// The schema, the columns added since the first layout and the layout
// version's changes (migrate_layout), with the index of the latter a file
// at that version lost; whether the layout version's changes were made now.
DbResult<bool> bring_up_to_date(sqlite::Connection& conn) {
    // A new file's tables are made in one transaction: one commit (one
    // sync of the log, not one per table and index), and no half-made
    // layout if the process dies meanwhile. A second engine opening the
    // new file at the same time waits for that commit and finds the tables
    // made. On a file that has tables, the statements alone run: where
    // nothing is missing they write nothing and wait for no write lock.
    auto fresh = no_table(conn);
    if (!fresh) return std::move(fresh).error();
    sqlite::TxStatements& tx = conn.transactions();
    if (*fresh)
        if (auto r = tx.begin_immediate(); !r) return std::move(r).error();
    auto fail = [&](DbError e) -> DbResult<bool> {
        if (tx.in_transaction()) (void)tx.rollback();
        return e;
    };
    if (auto r = conn.exec(kSchema); !r) return fail(std::move(r).error());
    for (const char* m : kMigrations) {
        auto r = conn.exec(m);
        if (!r && !r.error().text().starts_with("duplicate column name")) return fail(std::move(r).error());
    }
    if (tx.in_transaction())
        if (auto r = tx.commit(); !r) return fail(std::move(r).error());
    auto migrated = migrate_layout(conn);
    if (!migrated) return std::move(migrated).error();
    // An index of the version 1 step that a file at that version lost is
    // made again (where it is there, nothing is written).
    if (auto r = conn.exec(kSimIdsIndex); !r) return std::move(r).error();
    return migrated;
}

// Whether a failure may come from the temporary files a sort spills to:
// one that could not be created, written or grown.
bool temp_files_failed(const DbError& e) {
    const int code = e.code() & 0xff;
    return code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_CANTOPEN;
}

// Whether the file holds tables written at a layout version below ours: a
// journal an earlier version wrote, whose update reads its whole history.
// A new file (no table yet) is not one.
DbResult<bool> earlier_layout(sqlite::Connection& conn) {
    return query_truth(
        conn, "SELECT (SELECT user_version FROM pragma_user_version) < ?1 AND EXISTS(SELECT 1 FROM sqlite_master)",
        kJournalVersion);
}

// The indexes the layout names (kSchema's and kSimIdsIndex), each with its
// table: "CREATE [UNIQUE] INDEX IF NOT EXISTS <name> ON <table>(".
std::vector<std::pair<std::string, std::string>> layout_indexes() {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string_view sql : {std::string_view(kSchema), std::string_view(kSimIdsIndex)}) {
        for (std::size_t at = 0; (at = sql.find("INDEX IF NOT EXISTS ", at)) != std::string_view::npos;) {
            at += std::string_view("INDEX IF NOT EXISTS ").size();
            const std::size_t name_end = sql.find_first_of(" \n", at);
            const std::size_t on = sql.find(" ON ", name_end);
            const std::size_t table_end = sql.find('(', on);
            if (name_end == std::string_view::npos || on == std::string_view::npos ||
                table_end == std::string_view::npos)
                break;
            out.emplace_back(std::string(sql.substr(at, name_end - at)),
                             std::string(sql.substr(on + 4, table_end - on - 4)));
            at = table_end;
        }
    }
    return out;
}

// Whether a file at this layout lost what opening it makes again from its
// whole history: an index of a table it has, or a table or trigger of its
// open orders (restore_open_orders). Not cached: read once per open.
DbResult<bool> lost_layout(sqlite::Connection& conn) {
    static const std::string sql = [] {
        std::string q = "SELECT EXISTS(SELECT 1 FROM (";
        bool first = true;
        for (const auto& [name, table] : layout_indexes()) {
            q += std::string(first ? "" : " UNION ALL ") + "SELECT '" + name + "' AS name, '" + table + "' AS tbl";
            first = false;
        }
        q += ") want WHERE EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = want.tbl)"
             " AND NOT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = want.name))";
        return q;
    }();
    auto index = query_truth(conn, sql.c_str());
    if (!index) return std::move(index).error();
    if (*index) return true;
    auto tables =
        query_truth(conn, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'order_events')");
    if (!tables) return std::move(tables).error();
    if (!*tables) return false;
    auto whole = open_orders_whole(conn);
    if (!whole) return std::move(whole).error();
    return !*whole;
}

// --- writer statements ------------------------------------------------------

constexpr std::string_view kInsertRiskEvent =
    "INSERT INTO risk_events (event_type, details, timestamp)\n"
    "                 VALUES (?1, ?2, ?3)";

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

// Id reservations (id_blocks): a block of ?3 numbers from at least ?2
// taken in one statement, and a block's unused rest [?2, ?3) given back
// while nobody reserved after it.
constexpr std::string_view kReserveNumbers =
    "INSERT INTO id_blocks (name, next) VALUES (?1, ?2 + ?3)\n"
    "             ON CONFLICT(name) DO UPDATE SET next = MAX(next, ?2) + ?3\n"
    "             RETURNING next - ?3";
constexpr std::string_view kReturnNumbers = "UPDATE id_blocks SET next = ?2 WHERE name = ?1 AND next = ?3";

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
// The collector's rows go in batches of at most ?2 rows a table, each batch
// chosen through the recorded_at index (idx_ob_snap_recorded,
// idx_market_trades_recorded), so a batch costs the rows it deletes, not the
// table's length.
constexpr std::string_view kPurgeOrderbooks =
    "DELETE FROM orderbook_snapshots WHERE id IN\n"
    "    (SELECT id FROM orderbook_snapshots WHERE recorded_at < ?1 ORDER BY recorded_at LIMIT ?2)";
constexpr std::string_view kPurgeTrades =
    "DELETE FROM market_trades WHERE id IN\n"
    "    (SELECT id FROM market_trades WHERE recorded_at < ?1 ORDER BY recorded_at LIMIT ?2)";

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

// As query() (db_internal.hpp), for the reads whose length the caller sets
// (a time range and a limit): polls for interrupts every block of rows,
// without throwing (the caller holds its journal lock, so no Python code may
// run either); a stop ends the read with an interrupted() error.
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

}  // namespace

// ---------------------------------------------------------------------------
// Opening

DbResult<Database> Database::open(const FsPath& where) {
    const std::string& path = where.native;
    if (path.find('\0') != std::string::npos)
        return DbError(SQLITE_CANTOPEN, "database path contains a NUL character");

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
    // A file of an earlier layout, or one that lost an index or a trigger
    // of its layout, is brought up to date (or repaired) from its whole
    // history: the indexes built sort every row, and the open orders are
    // derived again from every order row.
    auto earlier = earlier_layout(*conn);
    if (!earlier) return std::move(earlier).error();
    bool rebuilds = *earlier;
    if (!rebuilds) {
        auto lost = lost_layout(*conn);
        if (!lost) return std::move(lost).error();
        rebuilds = *lost;
    }
    if (auto r = conn->exec(rebuilds ? kLayoutWorkPragmas : kRunPragmas); !r) return std::move(r).error();
    // After such work: the running engine's pragmas, and what the work used
    // given back, so the engine holds what it holds on a journal already
    // whole.
    auto work_done = [&]() -> DbResult<void> {
        if (!rebuilds) return {};
        rebuilds = false;
        if (auto r = conn->exec(kRunPragmas); !r) return std::move(r).error();
        (void)conn->exec("PRAGMA shrink_memory");
#ifdef __GLIBC__
        // What SQLite freed stays in the C library's heap unless handed
        // back.
        malloc_trim(0);
#endif
        return {};
    };
    // Temporary files that cannot be written (a full or unwritable
    // temporary folder) leave the work undone, as any failure of it: it is
    // made again sorting in memory rather than leave the engine without
    // its journal. Only then: the same failure of the journal's own files
    // (a full disk under the journal) would fail the second try as well,
    // after sorting the whole history again in memory, so it gives its
    // error at once.
    auto sorting_in_memory_if_refused = [&](auto&& work) {
        const uint64_t temp_failures_before = sqlite::temp_file_failures();
        auto done = work();
        if (!done && rebuilds && temp_files_failed(done.error()) &&
            sqlite::temp_file_failures() != temp_failures_before) {
            QV_WARN(kTarget, "no temporary files for the journal's update; it sorts in memory", {"path", path},
                    {"error", done.error().text()});
            if (auto r = conn->exec("PRAGMA temp_store = MEMORY"); !r) return decltype(done)(std::move(r).error());
            done = work();
        }
        return done;
    };
    // A journal missing a table its layout must have is left as it is for
    // its owner to refuse: nothing is created or written in it.
    auto gap = missing_layout_table(*conn);
    if (!gap) return std::move(gap).error();
    if (*gap) {
        if (auto r = work_done(); !r) return std::move(r).error();
        Database db(std::move(*conn), new_uuid_v4());
        db.missing_table_ = DbError(SQLITE_ERROR, "no such table: " + **gap);
        return db;
    }
    const auto started = std::chrono::steady_clock::now();
    auto migrated = sorting_in_memory_if_refused([&] { return bring_up_to_date(*conn); });
    if (!migrated) return std::move(migrated).error();
    // Said once, by the engine that did it: it read the whole history (a
    // new file's layout is made, nothing read).
    if (*earlier && *migrated)
        QV_WARN(kTarget, "journal of an earlier version brought up to this version's layout (once)", {"path", path},
                {"to_version", kJournalVersion},
                {"seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()});

    // The triggers of the open orders, and their table, made again where a
    // file at this layout lost one, the table derived again with them.
    // Where the table cannot be derived (a table SQLite reports damaged),
    // nothing is written and the journal is left for its owner to refuse,
    // as one missing a table is.
    auto restored = sorting_in_memory_if_refused([&] { return restore_open_orders(*conn); });
    if (auto r = work_done(); !r) return std::move(r).error();
    if (!restored) {
        const int code = restored.error().code() & 0xff;
        if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) return std::move(restored).error();
        Database db(std::move(*conn), new_uuid_v4());
        db.missing_table_ = std::move(restored).error();
        return db;
    }
    if (*restored)
        QV_WARN(kTarget, "journal had lost a trigger of its open orders; made again and the open orders derived again",
                {"path", path});

    // The newest fills row now (not cached: read once). Unread, it stays 0:
    // recovery then looks at every other writer's row.
    int64_t through = 0;
    if (auto stmt = conn->prepare("SELECT COALESCE(MAX(rowid), 0) FROM fills"))
        if (auto more = stmt->step(); more && *more)
            if (auto v = stmt->row().i64(0)) through = *v;

    std::string run_id = new_uuid_v4();
    QV_INFO(kTarget, "database opened", {"path", where.shown}, {"run_id", run_id});
    Database db(std::move(*conn), std::move(run_id));
    db.opened_through_ = through;
    return db;
}

std::string Database::file_name() const {
    const char* name = sqlite3_db_filename(conn_.handle(), "main");
    return name ? std::string(name) : std::string();
}

Database::Database(sqlite::Connection conn, std::string run_id) : conn_(std::move(conn)), run_id_(std::move(run_id)) {
    // The run id's first 15 hexadecimal digits: a positive 60-bit number.
    for (char c : run_id_) {
        if (c == '-') continue;
        if (writer_ >= (int64_t{1} << 56)) break;
        const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        writer_ = writer_ * 16 + d;
    }
    if (writer_ == 0) writer_ = 1;
}

DbResult<uint64_t> Database::reserve_numbers(std::string_view name, uint64_t floor, uint64_t count) {
    // The journal's highest id of the kind: both reads go down an index.
    DbResult<uint64_t> highest = name == "contingent_" ? highest_contingent_number()
                                 : name == "p"         ? highest_order_number("p", "paper")
                                 : name == "bs"        ? highest_order_number("bs", "book_sim")
                                                       : DbError(SQLITE_MISUSE, "no ids are reserved under this name");
    if (!highest) return std::move(highest).error();
    floor = std::max(floor, *highest);
    // A reservation counts once it is committed, and only its own commit
    // says so: inside a transaction that another failure could still roll
    // back, no block is reserved.
    if (conn_.in_transaction()) return DbError(SQLITE_MISUSE, "ids are not reserved inside a transaction");
    // One statement: the reservation is atomic whoever else reserves. Its
    // row comes before its commit (the statement's reset, checked by
    // first_value): a block whose commit failed (a full disk, an I/O error)
    // is refused with that error, never handed out.
    auto first = first_value<int64_t>(conn_, kReserveNumbers, read_i64, name, static_cast<int64_t>(floor + 1),
                                      static_cast<int64_t>(count));
    if (!first) return std::move(first).error();
    if (!*first || **first < 1) return DbError(SQLITE_ERROR, "id reservation returned no number");
    if (conn_.in_transaction()) return DbError(SQLITE_ERROR, "id reservation left uncommitted");
    return static_cast<uint64_t>(**first);
}

DbResult<void> Database::return_numbers(std::string_view name, uint64_t first, uint64_t end) {
    auto r = run(conn_, kReturnNumbers, name, static_cast<int64_t>(first), static_cast<int64_t>(end));
    if (!r) return std::move(r).error();
    return {};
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

bool Database::unreadable(const DbError& e) {
    switch (e.code() & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_INTERRUPT:
        case SQLITE_MISMATCH:  // a column of another kind (sqlite::Row)
        case SQLITE_RANGE:
        case SQLITE_MISUSE:
            return false;
        default:
            return true;
    }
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

DbResult<void> Database::insert_risk_event(std::string_view event_type, const std::optional<std::string>& details) {
    return drop_count(run(conn_, kInsertRiskEvent, event_type, details, now_secs()));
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

DbResult<int64_t> Database::delete_before(std::initializer_list<std::string_view> deletes, double cutoff,
                                          std::optional<int64_t> batch) {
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
        if (auto b = batch ? stmt->bind(cutoff, *batch) : stmt->bind(cutoff); !b) return std::move(b).error();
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

DbResult<int64_t> Database::purge_collected_batch(double cutoff, int64_t batch) {
    return delete_before({kPurgeOrderbooks, kPurgeTrades}, cutoff, batch);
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

}  // namespace quorvel
