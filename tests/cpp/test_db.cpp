// Tests of the journal (engine/db) and the SQLite layer under it: schema and
// migrations on new, reopened, old and read-only files; every writer's rows
// read back, through the readers where one exists and with raw SQL
// otherwise; duplicate fill ids reported; transactions that commit, roll
// back and survive a failed COMMIT; plain file paths that look like URIs;
// readers that refuse unknown side texts; and the journal's log lines.
//
// Raw SQL goes straight through the sqlite3 C API on the journal's own
// connection, so the checks do not depend on the code under test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "engine/db.hpp"
#include "quiet_regex.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("quorvel-db-" + new_uuid_v4());
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

Database must_open(const std::string& path) {
    auto r = Database::open(path);
    if (r) return std::move(*r);
    ADD_FAILURE() << "open(" << path << ") failed: " << r.error().text();
    return std::move(*Database::open(":memory:"));
}

using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql` as texts, SQL NULL as "NULL".
Rows select(Database& db, const std::string& sql) {
    Rows out;
    char* err = nullptr;
    auto cb = [](void* p, int n, char** vals, char**) {
        auto& rows = *static_cast<Rows*>(p);
        rows.emplace_back();
        for (int i = 0; i < n; ++i) rows.back().push_back(vals[i] ? vals[i] : "NULL");
        return 0;
    };
    if (sqlite3_exec(db.connection().handle(), sql.c_str(), cb, &out, &err) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (err ? err : "?");
        sqlite3_free(err);
    }
    return out;
}

void exec(Database& db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db.connection().handle(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (err ? err : "?");
        sqlite3_free(err);
    }
}

std::string scalar(Database& db, const std::string& sql) {
    auto rows = select(db, sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

std::vector<std::string> columns(Database& db, const std::string& table) {
    std::vector<std::string> names;
    for (auto& r : select(db, "PRAGMA table_info(" + table + ")")) names.push_back(r[1]);
    return names;
}

const std::vector<std::string> kTables = {
    "fills",           "order_events",        "position_snapshots", "risk_events",
    "feed_ticks",      "strategy_runs",       "orderbook_snapshots", "market_trades",
    "market_metadata", "event_metadata",      "fill_read_marks",    "collector_runs", "contingent_orders",
    "id_blocks",       "position_syncs",      "open_order_events"};

const std::vector<std::string> kFillColumns = {
    "fill_id", "order_id", "market_id", "side",     "order_side",  "price",      "size",
    "fee",     "timestamp", "token_id", "exchange", "inserted_at", "multiplier", "is_maker",
    "writer",  "clock_step"};

const std::vector<std::string> kSnapshotColumns = {
    "id",           "snapshot_batch", "market_id", "side",     "size",      "avg_entry_price",
    "realized_pnl", "unrealized_pnl", "token_id",  "exchange", "multiplier",      "last_fill_rowid", "complete"};

// `fresh`: the file was made by the journal, so the tables are in creation order.
void expect_schema(Database& db, bool fresh = true) {
    Rows t = select(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
                        "ORDER BY rowid");
    std::vector<std::string> names, want = kTables;
    for (auto& r : t) names.push_back(r[0]);
    if (!fresh) {
        std::sort(names.begin(), names.end());
        std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(names, want);
    EXPECT_EQ(columns(db, "fills"), kFillColumns);
    EXPECT_EQ(columns(db, "position_snapshots"), kSnapshotColumns);
    EXPECT_EQ(columns(db, "order_events").size(), 17u);
}

Fill make_fill(std::string id, double ts = 100.0) {
    return Fill{.fill_id = std::move(id),
                .order_id = "o1",
                .market_id = "MKT-1",
                .side = Side::No,
                .order_side = OrderSide::Sell,
                .price = 0.25,
                .size = 4.0,
                .fee = 0.01,
                .timestamp = ts,
                .token_id = std::nullopt,
                .exchange = "paper",
                .is_maker = true,
                .multiplier = 2.0};
}

void expect_same(const Fill& a, const Fill& b) {
    EXPECT_EQ(a.fill_id, b.fill_id);
    EXPECT_EQ(a.order_id, b.order_id);
    EXPECT_EQ(a.market_id, b.market_id);
    EXPECT_EQ(a.side, b.side);
    EXPECT_EQ(a.order_side, b.order_side);
    EXPECT_EQ(a.price, b.price);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.fee, b.fee);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.token_id, b.token_id);
    EXPECT_EQ(a.exchange, b.exchange);
    EXPECT_EQ(a.is_maker, b.is_maker);
    EXPECT_EQ(a.multiplier, b.multiplier);
}

Order make_order(std::string id, OrderStatus status, std::optional<std::string> reason = std::nullopt) {
    return Order{.id = std::move(id),
                 .market_id = "MKT-1",
                 .side = Side::Long,
                 .order_side = OrderSide::Buy,
                 .price = 0.5,
                 .size = 10.0,
                 .filled_size = 4.0,
                 .remaining_size = 6.0,
                 .order_type = OrderType::Market,
                 .time_in_force = TimeInForce::FAK,
                 .status = status,
                 .created_at = 12.5,
                 .status_reason = std::move(reason),
                 .exchange = "paper"};
}

// ---------------------------------------------------------------------------
// Opening, schema, migrations

TEST(DbOpen, CreatesSchemaInMemoryAndInNewDirectory) {
    TempDir tmp;
    const std::string nested = tmp.file("a/b/journal.db");
    for (const std::string& path : {std::string(":memory:"), nested}) {
        SCOPED_TRACE(path);
        Database db = must_open(path);
        expect_schema(db);
        EXPECT_TRUE(std::regex_match(db.run_id(),
                                     std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
        EXPECT_EQ(scalar(db, "PRAGMA synchronous"), "2");
        EXPECT_EQ(db.connection().lock_wait_limit_ms(), 5000) << "another connection's lock is waited for 5 s";
    }
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_FALSE(fs::exists(":memory:"));
}

TEST(DbOpen, ReopenKeepsSchemaAndRowsWithNewRunId) {
    TempDir tmp;
    std::string first_run;
    {
        Database db = must_open(tmp.file("j.db"));
        EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
        ASSERT_TRUE(db.insert_fill(make_fill("f1")).ok());
        first_run = db.run_id();
    }
    Database db = must_open(tmp.file("j.db"));
    expect_schema(db);
    EXPECT_NE(db.run_id(), first_run);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM fills"), "1");
}

TEST(DbOpen, MigrationsBringAnOldLayoutUpToDate) {
    TempDir tmp;
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(tmp.file("old.db").c_str(), &raw), SQLITE_OK);
        const char* old_layout =
            "CREATE TABLE fills (fill_id TEXT PRIMARY KEY, order_id TEXT NOT NULL, market_id TEXT NOT NULL,"
            " side TEXT NOT NULL, order_side TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL,"
            " fee REAL NOT NULL DEFAULT 0.0, timestamp REAL NOT NULL, token_id TEXT,"
            " exchange TEXT NOT NULL DEFAULT '', inserted_at REAL NOT NULL);"
            "INSERT INTO fills VALUES ('old', 'o', 'M', 'yes', 'buy', 0.5, 1.0, 0.0, 5.0, NULL, 'paper', 6.0);"
            "CREATE TABLE position_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, snapshot_batch REAL NOT NULL,"
            " market_id TEXT NOT NULL, side TEXT NOT NULL, size REAL NOT NULL, avg_entry_price REAL NOT NULL,"
            " realized_pnl REAL NOT NULL, unrealized_pnl REAL NOT NULL, token_id TEXT);"
            "INSERT INTO position_snapshots VALUES (NULL, 7.0, 'M', 'no', 2.0, 0.4, 0.0, 0.0, NULL);";
        ASSERT_EQ(sqlite3_exec(raw, old_layout, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    Database db = must_open(tmp.file("old.db"));
    expect_schema(db, false);

    auto fills = db.fills_since(0.0);
    ASSERT_TRUE(fills.ok()) << fills.error().text();
    ASSERT_EQ(fills->size(), 1u);
    EXPECT_EQ((*fills)[0].multiplier, 1.0);
    EXPECT_FALSE((*fills)[0].is_maker);
    EXPECT_EQ((*fills)[0].clock_step, 0.0);

    auto snap = db.latest_position_snapshot();
    ASSERT_TRUE(snap.ok()) << snap.error().text();
    ASSERT_EQ(snap->positions.size(), 1u);
    EXPECT_EQ(snap->batch, 7.0);
    EXPECT_EQ(snap->last_fill_rowid, std::nullopt) << "a batch written before the fill row was recorded";
    EXPECT_EQ(snap->positions[0].exchange, "");
    EXPECT_EQ(snap->positions[0].multiplier, 1.0);
}

// A journal that SQLite may only read (its header's write version is above
// what the library writes) opens when it is up to date, since every
// migration then only meets "duplicate column name"; when a column is
// missing, the migration's write fails and so does the open.
TEST(DbOpen, MigrationFailureOtherThanDuplicateColumnFailsTheOpen) {
    TempDir tmp;
    auto make_read_only = [&](const std::string& path, bool drop_is_maker) {
        {
            Database db = must_open(path);
            if (drop_is_maker) exec(db, "ALTER TABLE fills DROP COLUMN is_maker");
            exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        }
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(18);
        f.put(char(3));
    };

    make_read_only(tmp.file("current.db"), false);
    auto current = Database::open(tmp.file("current.db"));
    EXPECT_TRUE(current.ok()) << current.error().text();

    make_read_only(tmp.file("stale.db"), true);
    auto stale = Database::open(tmp.file("stale.db"));
    ASSERT_FALSE(stale.ok());
    EXPECT_NE(stale.error().text().find("readonly"), std::string::npos) << stale.error().text();
}

// A path reaches the C library as its bytes: a NUL cannot, while bytes that
// are not UTF-8 (a Latin-1 file name) name the file they spell.
TEST(DbOpen, RefusesANulAndOpensOtherBytesAsTheyAre) {
    auto nul = Database::open(std::string("a\0b.db", 6));
    ASSERT_FALSE(nul.ok());
    EXPECT_FALSE(nul.error().text().empty());
    TempDir tmp;
    const std::string latin1 = (tmp.path / "j\xf6urnal.db").string();
    auto r = Database::open(FsPath(latin1, (tmp.path / "j\u00f6urnal.db").string()));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(fs::exists(latin1));
    EXPECT_FALSE(fs::exists(tmp.path / "j\u00f6urnal.db"));
}

// A path that looks like an SQLite URI names a file, literally.
TEST(DbOpen, UriLookingPathIsAPlainFile) {
    TempDir tmp;
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path);
    {
        auto r = Database::open("file:x.db?mode=ro");
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_TRUE(r->insert_fill(make_fill("f1")).ok());
    }
    {
        auto again = Database::open("file:x.db?mode=ro");
        ASSERT_TRUE(again.ok());
        auto fills = again->fills_since(0.0);
        ASSERT_TRUE(fills.ok());
        EXPECT_EQ(fills->size(), 1u);
    }
    EXPECT_TRUE(fs::exists(tmp.path / "file:x.db?mode=ro"));
    EXPECT_FALSE(fs::exists(tmp.path / "x.db"));
    fs::current_path(cwd);
}

// ---------------------------------------------------------------------------
// Writers

TEST(DbWriters, FillRoundTripAndDuplicateIdIsReported) {
    Database db = must_open(":memory:");
    Fill a = make_fill("f1", 100.0);
    Fill b = make_fill("f2", 50.0);
    b.token_id = "tok";
    b.side = Side::Yes;
    b.order_side = OrderSide::Buy;
    b.is_maker = false;

    auto first = db.insert_fill(a);
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_TRUE(*first);
    EXPECT_TRUE(*db.insert_fill(b));

    Fill changed = a;
    changed.price = 0.9;
    auto dup = db.insert_fill(changed);
    ASSERT_TRUE(dup.ok());
    EXPECT_FALSE(*dup) << "a fill id already in the journal must be reported as not stored";
    EXPECT_TRUE(*db.insert_fill(make_fill("f3", 200.0))) << "an ignored row must not affect the next report";

    EXPECT_EQ(select(db, "SELECT side, order_side, token_id, is_maker, typeof(inserted_at) FROM fills "
                         "WHERE fill_id = 'f1'"),
              (Rows{{"no", "sell", "NULL", "1", "real"}}));

    auto fills = db.fills_since(60.0);
    ASSERT_TRUE(fills.ok()) << fills.error().text();
    ASSERT_EQ(fills->size(), 2u);  // ascending timestamp, f2 (50.0) excluded
    expect_same((*fills)[0], a);
    EXPECT_EQ((*fills)[1].fill_id, "f3");
    auto all = db.fills_since(0.0);
    ASSERT_EQ(all->size(), 3u);
    expect_same((*all)[0], b);
}

TEST(DbWriters, OrderEventsAndOpenOrderIds) {
    Database db = must_open(":memory:");
    ASSERT_TRUE(db.insert_order_event(make_order("o1", OrderStatus::New)).ok());
    ASSERT_TRUE(db.insert_order_event(make_order("o1", OrderStatus::Filled)).ok());
    ASSERT_TRUE(db.insert_order_event(make_order("o2", OrderStatus::New)).ok());
    ASSERT_TRUE(db.insert_order_event(make_order("o2", OrderStatus::PartiallyFilled)).ok());
    ASSERT_TRUE(db.insert_order_event(make_order("o3", OrderStatus::Submitted)).ok());
    ASSERT_TRUE(db.insert_order_event(make_order("o4", OrderStatus::Accepted)).ok());
    ASSERT_TRUE(db.insert_order_event(make_order("o4", OrderStatus::Canceled, "user requested")).ok());

    EXPECT_EQ(select(db, "SELECT order_id, side, order_side, price, size, filled_size, remaining_size, order_type,"
                         " time_in_force, status, status_reason, exchange, created_at FROM order_events"
                         " WHERE id IN (1, 7) ORDER BY id"),
              (Rows{{"o1", "long", "buy", "0.5", "10.0", "4.0", "6.0", "market", "fak", "new", "NULL", "paper",
                     "12.5"},
                    {"o4", "long", "buy", "0.5", "10.0", "4.0", "6.0", "market", "fak", "canceled",
                     "user requested", "paper", "12.5"}}));

    auto ids = db.open_order_ids();
    ASSERT_TRUE(ids.ok()) << ids.error().text();
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, (std::vector<std::string>{"o2", "o3"}));
}

TEST(DbReaders, OpenOrdersOfUnknownOutcomeAreThoseWhoseLatestRowIsNew) {
    Database db = must_open(":memory:");
    auto on = [](std::string id, OrderStatus st, std::string venue, std::optional<std::string> reason) {
        Order o = make_order(std::move(id), st, std::move(reason));
        o.exchange = std::move(venue);
        return o;
    };
    ASSERT_TRUE(db.insert_order_event(on("u2", OrderStatus::New, "kalshi", "outcome unknown (b)")).ok());
    ASSERT_TRUE(db.insert_order_event(on("u1", OrderStatus::New, "kalshi", "outcome unknown (a)")).ok());
    ASSERT_TRUE(db.insert_order_event(on("u2", OrderStatus::Canceled, "kalshi", "engine_shutdown")).ok());
    ASSERT_TRUE(db.insert_order_event(on("s1", OrderStatus::Submitted, "kalshi", std::nullopt)).ok());
    ASSERT_TRUE(db.insert_order_event(on("u3", OrderStatus::New, "limitless", "outcome unknown (c)")).ok());
    ASSERT_TRUE(db.insert_order_event(on("u4", OrderStatus::New, "kalshi", "outcome unknown (d)")).ok());
    ASSERT_EQ(scalar(db, "UPDATE order_events SET side = 'maybe' WHERE order_id = 'u4' RETURNING id"), "6");

    auto found = db.open_unknown_outcome_orders("kalshi");
    ASSERT_TRUE(found.ok()) << found.error().text();
    ASSERT_EQ(found->size(), 1u);  // u2 is closed, s1 placed, u3 elsewhere, u4 unreadable
    const Order& o = (*found)[0];
    EXPECT_EQ(o.id, "u1");
    EXPECT_TRUE(o.venue_id_unknown);
    EXPECT_EQ(o.status, OrderStatus::New);
    EXPECT_EQ(o.status_reason, "outcome unknown (a)");
    EXPECT_EQ((std::tuple{o.market_id, o.side, o.order_side, o.price, o.size, o.filled_size, o.remaining_size,
                          o.order_type, o.time_in_force, o.created_at}),
              (std::tuple{std::string("MKT-1"), Side::Long, OrderSide::Buy, 0.5, 10.0, 4.0, 6.0, OrderType::Market,
                          TimeInForce::FAK, 12.5}));
    EXPECT_TRUE(db.open_unknown_outcome_orders("polymarket")->empty());
}

TEST(DbReaders, ReadMarkIsSetOnceMovesOnlyUpAndBoundsTheReadBack) {
    Database db = must_open(":memory:");
    auto mark = [&] { return db.fill_read_mark("kalshi").value(); };
    auto back = [&] { return db.fill_read_back("kalshi").value(); };
    EXPECT_EQ(mark(), std::nullopt);
    EXPECT_EQ(back(), std::nullopt);  // a journal of an earlier version: no read-back
    ASSERT_TRUE(db.set_fill_read_mark("kalshi", 100.0, false).ok());
    ASSERT_TRUE(db.set_fill_read_mark("kalshi", 50.0, false).ok());   // a first mark only where none is
    ASSERT_TRUE(db.set_fill_read_mark("kalshi", 90.0, true).ok());    // never down
    EXPECT_EQ(mark(), 100.0);
    EXPECT_EQ(back(), 100.0);
    ASSERT_TRUE(db.set_fill_read_mark("kalshi", 120.0, true).ok());
    EXPECT_EQ(mark(), 120.0);
    EXPECT_EQ(db.fill_read_mark("alpaca").value(), std::nullopt);  // per venue
    // The earliest of the newest journalled fill, the oldest open order and the mark.
    Order open = make_order("o1", OrderStatus::Submitted, std::nullopt);
    open.exchange = "kalshi";
    open.created_at = 130.0;
    ASSERT_TRUE(db.insert_order_event(open).ok());
    EXPECT_EQ(back(), 120.0);
    exec(db, "UPDATE fill_read_marks SET read_until = 'soon'");  // damaged: no mark
    EXPECT_EQ(mark(), std::nullopt);
    EXPECT_EQ(back(), 130.0);
    ASSERT_TRUE(db.set_fill_read_mark("kalshi", 110.0, false).ok());  // replaced as a first mark
    EXPECT_EQ(mark(), 110.0);
}

TEST(DbWriters, RiskEventsRunsAndTicks) {
    Database db = must_open(":memory:");
    ASSERT_TRUE(db.insert_risk_event("kill_switch_activated", std::string("{\"reason\":\"x\"}")).ok());
    ASSERT_TRUE(db.insert_risk_event("kill_switch_deactivated", std::nullopt).ok());
    EXPECT_EQ(select(db, "SELECT event_type, details, typeof(timestamp) FROM risk_events ORDER BY id"),
              (Rows{{"kill_switch_activated", "{\"reason\":\"x\"}", "real"},
                    {"kill_switch_deactivated", "NULL", "real"}}));

    // Ending a run that was never started changes nothing and succeeds.
    ASSERT_TRUE(db.end_strategy_run().ok());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM strategy_runs"), "0");
    ASSERT_TRUE(db.start_strategy_run("mm", "paper,kalshi").ok());
    EXPECT_FALSE(db.start_strategy_run("again", "paper").ok()) << "one run row per journal";
    EXPECT_EQ(select(db, "SELECT run_id, strategy_name, exchange, ended_at, config FROM strategy_runs"),
              (Rows{{db.run_id(), "mm", "paper,kalshi", "NULL", "NULL"}}));
    ASSERT_TRUE(db.end_strategy_run().ok());
    EXPECT_EQ(scalar(db, "SELECT ended_at >= started_at FROM strategy_runs"), "1");

    ASSERT_TRUE(db.insert_feed_tick("btc", "M1", 100.0, 99.0, 101.0, 5.0, "ws", 20.0).ok());
    ASSERT_TRUE(db.insert_feed_tick("btc", "M1", 102.0, 101.0, 103.0, 6.0, "ws", 10.0).ok());
    ASSERT_TRUE(db.insert_feed_tick("btc", "M1", 104.0, 0.0, 0.0, 0.0, "", 30.0).ok());
    ASSERT_TRUE(db.insert_feed_tick("eth", "M2", 1.0, 1.0, 1.0, 1.0, "ws", 15.0).ok());
    auto ticks = db.query_ticks("btc", 10.0, 20.0, 10);
    ASSERT_TRUE(ticks.ok()) << ticks.error().text();
    ASSERT_EQ(ticks->size(), 2u);
    EXPECT_EQ((*ticks)[0].timestamp, 10.0);
    EXPECT_EQ((*ticks)[0].price, 102.0);
    EXPECT_EQ((*ticks)[1].feed_name, "btc");
    EXPECT_EQ((*ticks)[1].bid, 99.0);
    EXPECT_EQ((*ticks)[1].ask, 101.0);
    EXPECT_EQ((*ticks)[1].volume_24h, 5.0);
    EXPECT_EQ((*ticks)[1].source, "ws");
    EXPECT_EQ(db.query_ticks("btc", 0.0, 100.0, 1)->size(), 1u);
    EXPECT_EQ(scalar(db, "SELECT market_id FROM feed_ticks WHERE feed_name = 'eth'"), "M2");
}

// A purge interrupted at any of its polls (the last one right before
// COMMIT) leaves every tick; uninterrupted, it deletes them.
TEST(DbWriters, InterruptedPurgeLeavesEveryTick) {
    Database db = must_open(":memory:");
    ASSERT_EQ(sqlite3_exec(db.connection().handle(),
                           "WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s LIMIT 3000) "
                           "INSERT INTO feed_ticks(feed_name, price, timestamp, recorded_at) "
                           "SELECT 'f', 0.5, x, x FROM s",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    int stops = 0;
    for (int k = 1;; ++k) {
        test::CountingChecker c(k);
        auto r = db.purge_ticks_before(2000.0);
        if (r.ok()) {
            EXPECT_EQ(*r, 2000);
            break;
        }
        ASSERT_TRUE(r.error().interrupted()) << r.error().text();
        ASSERT_EQ(scalar(db, "SELECT COUNT(*) FROM feed_ticks"), "3000") << "stopped at poll " << k;
        EXPECT_FALSE(db.connection().in_transaction());
        ++stops;
    }
    EXPECT_GT(stops, 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM feed_ticks"), "1000");
    EXPECT_EQ(scalar(db, "SELECT MIN(recorded_at) FROM feed_ticks"), "2000.0");
}

// At a purge's last check the deleted pages are already written to the
// write-ahead log: the COMMIT after it, which a Ctrl-C can no longer stop,
// has little left to write.
TEST(DbWriters, PurgeWritesItsPagesBeforeItsLastCheck) {
    TempDir tmp;
    const std::string path = tmp.file("j.db");
    Database db = must_open(path);
    ASSERT_EQ(sqlite3_exec(db.connection().handle(),
                           "WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s LIMIT 100000) "
                           "INSERT INTO feed_ticks(feed_name, price, timestamp, recorded_at) "
                           "SELECT 'f', 0.5, x, x FROM s; PRAGMA wal_checkpoint(TRUNCATE)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    static std::string wal;
    static std::uintmax_t at_last_check;
    wal = path + "-wal";
    at_last_check = 0;
    quorvel::set_interrupt_checker(
        []() noexcept {
            std::error_code ec;
            at_last_check = fs::file_size(wal, ec);
            return false;
        },
        []() {});
    auto n = db.purge_ticks_before(1e300);
    quorvel::set_interrupt_checker(nullptr, nullptr);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, 100000);
    const std::uintmax_t committed = fs::file_size(wal);
    EXPECT_GT(committed, 1u << 20);
    EXPECT_GE(at_last_check + 4 * 4096 + 4 * 24, committed) << "written only by the COMMIT: "
                                                            << committed - at_last_check << " bytes";
}

TEST(DbWriters, CollectorTradesAndOrderbooks) {
    Database db = must_open(":memory:");
    struct T {
        const char* id;
        const char* market;
        double ts;
    };
    for (T t : {T{"t1", "M", 1.0}, T{"t1", "M", 2.0}, T{"t1", "N", 3.0}, T{"", "M", 4.0}, T{"", "M", 5.0}})
        ASSERT_TRUE(db.insert_market_trades(t.id, t.market, "poly", 0.5, 2.0, "buy", t.ts).ok());
    auto trades = db.query_trades("M", 0.0, 10.0, 100);
    ASSERT_TRUE(trades.ok()) << trades.error().text();
    ASSERT_EQ(trades->size(), 3u);  // the repeated "t1" in M is skipped, empty ids never are
    EXPECT_EQ((*trades)[0].trade_id, "t1");
    EXPECT_EQ((*trades)[0].timestamp, 1.0);
    EXPECT_EQ((*trades)[1].trade_id, "");
    EXPECT_EQ((*trades)[2].side, "buy");
    EXPECT_EQ(select(db, "SELECT maker, taker, exchange FROM market_trades LIMIT 1"),
              (Rows{{"", "", "poly"}}));

    ASSERT_TRUE(db.insert_orderbook_snapshot("M", "poly", "[[0.4,1]]", "[[0.6,2]]", 1, 1, 0.4, 0.6, 0.5, 0.2, 9.0)
                    .ok());
    auto books = db.query_orderbooks("M", 0.0, 10.0, 10);
    ASSERT_TRUE(books.ok()) << books.error().text();
    ASSERT_EQ(books->size(), 1u);
    const OrderbookRow& b = (*books)[0];
    EXPECT_EQ(b.bids_json, "[[0.4,1]]");
    EXPECT_EQ(b.asks_json, "[[0.6,2]]");
    EXPECT_EQ(b.mid_price, 0.5);
    EXPECT_EQ(b.spread, 0.2);
    EXPECT_EQ(b.timestamp, 9.0);
    EXPECT_EQ(select(db, "SELECT bid_count, ask_count FROM orderbook_snapshots"), (Rows{{"1", "1"}}));
    EXPECT_TRUE(db.query_orderbooks("X", 0.0, 10.0, 10)->empty());
}

TEST(DbWriters, PositionSnapshotIsAllOrNothing) {
    Database db = must_open(":memory:");
    std::vector<Position> ps = {
        {.market_id = "A", .side = Side::Yes, .size = 1.0, .avg_entry_price = 0.4, .realized_pnl = 0.1,
         .unrealized_pnl = 0.2, .token_id = "tA", .exchange = "paper", .multiplier = 1.0},
        {.market_id = "B", .side = Side::No, .size = 2.0, .avg_entry_price = 0.3, .exchange = "paper"},
        {.market_id = "C", .side = Side::Long, .size = 3.0, .avg_entry_price = 10.0, .multiplier = 100.0},
    };
    ASSERT_TRUE(db.save_position_snapshot(ps, true).ok());
    EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT snapshot_batch) || '/' || COUNT(*) FROM position_snapshots"),
              "1/3");
    auto snap = db.latest_position_snapshot();
    ASSERT_TRUE(snap.ok()) << snap.error().text();
    ASSERT_EQ(snap->positions.size(), 3u);
    EXPECT_GT(snap->batch, 0.0);
    EXPECT_EQ(snap->positions[0].token_id, std::optional<std::string>("tA"));
    EXPECT_EQ(snap->positions[1].side, Side::No);
    EXPECT_EQ(snap->positions[1].token_id, std::nullopt);
    EXPECT_EQ(snap->positions[2].multiplier, 100.0);
    EXPECT_EQ(snap->positions[2].exchange, "");

    // A failure on the second row leaves nothing of that batch.
    exec(db, "CREATE TRIGGER refuse_b BEFORE INSERT ON position_snapshots WHEN NEW.market_id = 'B'"
             " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = db.save_position_snapshot(ps, true);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "refused");
    EXPECT_FALSE(db.connection().in_transaction());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM position_snapshots"), "3");

    EXPECT_TRUE(db.save_position_snapshot({}, true).ok());
}

// A batch records the rowid of the last fills row it includes; recovery
// reads the fills after it in stored order, whatever their timestamps. A
// batch with a row that records none (written before the column existed)
// reads as recording none.
TEST(DbWriters, SnapshotRecordsTheLastFillRow) {
    Database db = must_open(":memory:");
    std::vector<Position> ps = {{.market_id = "A", .side = Side::Yes, .size = 1.0, .avg_entry_price = 0.4},
                                {.market_id = "B", .side = Side::No, .size = 2.0, .avg_entry_price = 0.3}};
    ASSERT_TRUE(db.save_position_snapshot(ps, true).ok());
    EXPECT_EQ(db.latest_position_snapshot()->last_fill_rowid, std::optional<int64_t>(0)) << "no fill yet";

    for (auto [id, ts] : {std::pair{"f1", 300.0}, {"f2", 100.0}, {"f3", 200.0}})
        ASSERT_TRUE(db.insert_fill(make_fill(id, ts)).ok());
    ASSERT_TRUE(db.save_position_snapshot(ps, true).ok());
    auto snap = db.latest_position_snapshot();
    ASSERT_TRUE(snap.ok()) << snap.error().text();
    EXPECT_EQ(snap->last_fill_rowid, std::optional<int64_t>(3));
    EXPECT_EQ(snap->positions.size(), 2u);

    auto after = db.fills_after_rowid(1);
    ASSERT_TRUE(after.ok()) << after.error().text();
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ((*after)[0].fill_id, "f2");
    EXPECT_EQ((*after)[1].fill_id, "f3");
    EXPECT_EQ(db.fills_after_rowid(0)->size(), 3u);

    // NULL in one row, or a value that is no integer (a damaged file):
    // no record, the batch's positions still read.
    for (const char* change : {"NULL WHERE market_id = 'B'", "'x'", "2.5"}) {
        exec(db, std::string("UPDATE position_snapshots SET last_fill_rowid = ") + change);
        snap = db.latest_position_snapshot();
        ASSERT_TRUE(snap.ok()) << snap.error().text();
        EXPECT_EQ(snap->last_fill_rowid, std::nullopt) << change;
        EXPECT_EQ(snap->positions.size(), 2u);
    }
}

// Rows written as one batch: one transaction when all go in; when one is
// refused, every row is written on its own and only the refused one is
// missing. A fill id already stored is reported as not stored either way.
TEST(DbWriters, BatchWritesRowByRowWhenARowIsRefused) {
    Database db = must_open(":memory:");
    ASSERT_TRUE(*db.insert_fill(make_fill("old")));
    auto write = [&](const std::vector<std::string>& ids) {
        return db.write_batch(ids.size(), [&](std::size_t i) { return db.insert_fill(make_fill(ids[i])); });
    };
    auto whole = write({"a", "old", "b"});
    EXPECT_FALSE(whole.batch_error);
    ASSERT_EQ(whole.rows.size(), 3u);
    EXPECT_TRUE(*whole.rows[0]);
    EXPECT_FALSE(*whole.rows[1]);
    EXPECT_TRUE(*whole.rows[2]);

    exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON fills WHEN NEW.fill_id LIKE 'x%'"
             " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto split = write({"c", "x1", "old", "d", "x2"});
    ASSERT_TRUE(split.batch_error);
    EXPECT_EQ(split.batch_error->text(), "refused");
    ASSERT_EQ(split.rows.size(), 5u);
    EXPECT_TRUE(*split.rows[0]);
    ASSERT_FALSE(split.rows[1].ok());
    EXPECT_EQ(split.rows[1].error().text(), "refused");
    EXPECT_FALSE(*split.rows[2]);
    EXPECT_TRUE(*split.rows[3]);
    EXPECT_FALSE(split.rows[4].ok());
    EXPECT_FALSE(db.connection().in_transaction());
    EXPECT_EQ(select(db, "SELECT fill_id FROM fills ORDER BY rowid"), (Rows{{"old"}, {"a"}, {"b"}, {"c"}, {"d"}}));

    auto single = write({"x3"});
    EXPECT_FALSE(single.batch_error) << "a single row is written on its own";
    ASSERT_EQ(single.rows.size(), 1u);
    EXPECT_FALSE(single.rows[0].ok());
    EXPECT_TRUE(write({}).rows.empty());
}

// Another connection keeps the journal locked: once a row has waited out
// the busy timeout on its own, the rows left fail with the same error
// without waiting again.
TEST(DbWriters, BatchOnALockedJournalWaitsOnceRowByRow) {
    TempDir tmp;
    Database db = must_open(tmp.file("j.db"));
    ASSERT_TRUE(db.connection().set_busy_timeout(20).ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(tmp.file("j.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    int calls = 0;
    auto out = db.write_batch(3, [&](std::size_t i) {
        ++calls;
        return db.insert_fill(make_fill(test::id_of("f", static_cast<long>(i))));
    });
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(out.batch_error);
    EXPECT_EQ(out.batch_error->code() & 0xff, SQLITE_BUSY);
    ASSERT_EQ(out.rows.size(), 3u);
    for (const auto& r : out.rows) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code() & 0xff, SQLITE_BUSY);
    }
    EXPECT_EQ(calls, 2) << "the batch's first row, then the first row on its own";
    EXPECT_FALSE(db.connection().in_transaction());
}

// A wait for another connection's lock: the purges poll for interrupts
// between its steps and a stop ends it as interrupted, with nothing
// deleted; without a stop it fails at its limit with SQLite's text; a
// write the caller does not let stop waits its limit out whatever polls say.
TEST(DbWriters, LockWaitsAnswerInterruptsWhereTheCallerAllows) {
    TempDir tmp;
    Database db = must_open(tmp.file("j.db"));
    ASSERT_TRUE(db.connection().set_lock_wait(300).ok());
    ASSERT_TRUE(db.insert_feed_tick("f", "m", 0.5, 0.4, 0.6, 1.0, "s", 1.0).ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(tmp.file("j.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        test::CountingChecker c(3);
        auto n = db.purge_ticks_before(1e300);
        ASSERT_FALSE(n.ok());
        EXPECT_TRUE(n.error().interrupted()) << n.error().text();
        EXPECT_EQ(test::CountingChecker::polls, 3) << "a poll per step until the stop";
        // Not stoppable: the stop a poll would report is not asked for.
        test::CountingChecker always(1);
        auto w = db.insert_risk_event("x", std::nullopt);
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error().text(), "database is locked");
        EXPECT_EQ(test::CountingChecker::polls, 0);
    }
    const auto started = std::chrono::steady_clock::now();
    auto n = db.purge_ticks_before(1e300);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(n.ok());
    EXPECT_FALSE(n.error().interrupted());
    EXPECT_EQ(n.error().text(), "database is locked");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(db.tick_count("f").value(), 1);
    EXPECT_FALSE(db.connection().in_transaction());
}

// Within one call the lock waits share the limit: the first write waits it
// out, a second one then fails at its first attempt; outside a call each
// write waits the limit again.
TEST(DbWriters, LockWaitsOfOneCallShareTheLimit) {
    TempDir tmp;
    Database db = must_open(tmp.file("j.db"));
    ASSERT_TRUE(db.connection().set_lock_wait(300).ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(tmp.file("j.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto timed_write = [&] {
        const auto started = std::chrono::steady_clock::now();
        auto w = db.insert_risk_event("x", std::nullopt);
        EXPECT_FALSE(w.ok());
        if (!w.ok()) {
            EXPECT_EQ(w.error().text(), "database is locked");
        }
        return std::chrono::steady_clock::now() - started;
    };
    const auto limit = std::chrono::milliseconds(300);
    {
        sqlite::CallLockWaits call;
        EXPECT_GE(timed_write(), limit);
        {
            sqlite::CallLockWaits nested;  // joins the outer call
            EXPECT_LT(timed_write(), limit);
        }
        EXPECT_LT(timed_write(), limit);
    }
    EXPECT_GE(timed_write(), limit);
    {
        sqlite::CallLockWaits next_call;
        EXPECT_GE(timed_write(), limit);
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

TEST(DbWriters, EmptyJournalReadsAsNothing) {
    Database db = must_open(":memory:");
    auto snap = db.latest_position_snapshot();
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap->batch, 0.0);
    EXPECT_TRUE(snap->positions.empty());
    EXPECT_TRUE(db.fills_since(0.0)->empty());
    EXPECT_TRUE(db.open_order_ids()->empty());
}

// ---------------------------------------------------------------------------
// Transactions

TEST(DbTransaction, CommitKeepsAndRollbackOrDropDiscards) {
    Database db = must_open(":memory:");
    {
        auto tx = db.begin();
        ASSERT_TRUE(tx.ok()) << tx.error().text();
        ASSERT_TRUE(db.insert_fill(make_fill("kept")).ok());
        ASSERT_TRUE(db.insert_order_event(make_order("o1", OrderStatus::Filled)).ok());
        EXPECT_TRUE(db.connection().in_transaction());
        ASSERT_TRUE(tx->commit().ok());
        EXPECT_FALSE(tx->active());
    }
    {
        auto tx = db.begin();
        ASSERT_TRUE(db.insert_fill(make_fill("rolled_back")).ok());
        ASSERT_TRUE(tx->rollback().ok());
    }
    {
        auto tx = db.begin();
        ASSERT_TRUE(db.insert_fill(make_fill("dropped")).ok());
    }
    EXPECT_FALSE(db.connection().in_transaction());
    EXPECT_EQ(select(db, "SELECT fill_id FROM fills"), (Rows{{"kept"}}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM order_events"), "1");
}

// A COMMIT refused by a deferred constraint leaves SQLite's transaction open;
// the batch must be rolled back rather than committed by whatever comes next.
TEST(DbTransaction, FailedCommitIsRolledBack) {
    Database db = must_open(":memory:");
    exec(db, "PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
             "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.insert_fill(make_fill("f1")).ok());
    exec(db, "INSERT INTO child VALUES (42)");
    auto c = tx->commit();
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().text().find("FOREIGN KEY"), std::string::npos) << c.error().text();
    EXPECT_FALSE(db.connection().in_transaction());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM fills"), "0");
    EXPECT_TRUE(*db.insert_fill(make_fill("f2")));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM fills"), "1") << "the next write commits on its own";
}

// ---------------------------------------------------------------------------
// Readers

// Only the stored vocabulary is read; any other side or order-side text
// skips its row and the query goes on.
TEST(DbReaders, SideTextsOutsideTheVocabularySkipTheRow) {
    struct Case {
        const char* side;
        const char* order_side;
        std::optional<std::pair<Side, OrderSide>> read;
    };
    const Case cases[] = {
        {"yes", "buy", std::pair{Side::Yes, OrderSide::Buy}},
        {"no", "sell", std::pair{Side::No, OrderSide::Sell}},
        {"long", "buy", std::pair{Side::Long, OrderSide::Buy}},
        {"YES", "buy", std::nullopt},
        {"", "buy", std::nullopt},
        {"Long", "sell", std::nullopt},
        {"yes", "SELL", std::nullopt},
        {"no", "", std::nullopt},
    };
    Database db = must_open(":memory:");
    std::vector<std::string> want_fills, want_positions;
    int i = 0;
    for (const Case& c : cases) {
        const std::string id = test::id_of("r", i);
        exec(db, "INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                 " inserted_at) VALUES ('" + id + "', 'o', 'M', '" + c.side + "', '" + c.order_side + "', 0.5, 1, " +
                 std::to_string(i) + ", 0)");
        exec(db, "INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price,"
                 " realized_pnl, unrealized_pnl) VALUES (1.0, '" + id + "', '" + c.side + "', 1, 0.5, 0, 0)");
        if (c.read) want_fills.push_back(id);
        // Positions carry no order side.
        Side s;
        if (parse_db_text(c.side, s)) want_positions.push_back(id);
        ++i;
    }
    auto fills = db.fills_since(0.0);
    ASSERT_TRUE(fills.ok()) << fills.error().text();
    std::vector<std::string> got;
    for (size_t k = 0; k < fills->size(); ++k) {
        const Fill& f = (*fills)[k];
        got.push_back(f.fill_id);
        const Case& c = cases[std::stoi(f.fill_id.substr(1))];
        EXPECT_EQ(f.side, c.read->first) << f.fill_id;
        EXPECT_EQ(f.order_side, c.read->second) << f.fill_id;
    }
    EXPECT_EQ(got, want_fills);

    auto snap = db.latest_position_snapshot();
    ASSERT_TRUE(snap.ok()) << snap.error().text();
    got.clear();
    for (const Position& p : snap->positions) got.push_back(p.market_id);
    EXPECT_EQ(got, want_positions);
}

TEST(DbReaders, UnreadableMigratedColumnsTakeDefaultsOtherColumnsFailTheQuery) {
    Database db = must_open(":memory:");
    // Values of the wrong kind: a blob exchange, text multiplier, is_maker and clock_step.
    exec(db, "INSERT INTO fills VALUES ('f1', 'o', 'M', 'yes', 'buy', 0.5, 1, 0, 1.0, NULL, X'41', 0,"
             " 'abc', 'x', NULL, 'y')");
    auto fills = db.fills_since(0.0);
    ASSERT_TRUE(fills.ok()) << fills.error().text();
    ASSERT_EQ(fills->size(), 1u);
    EXPECT_EQ((*fills)[0].exchange, "");
    EXPECT_EQ((*fills)[0].multiplier, 1.0);
    EXPECT_FALSE((*fills)[0].is_maker);
    EXPECT_EQ((*fills)[0].clock_step, 0.0);
    EXPECT_EQ((*fills)[0].token_id, std::nullopt);

    exec(db, "INSERT INTO fills VALUES ('f2', 'o', 'M', 'yes', 'buy', 'n/a', 1, 0, 2.0, NULL, '', 0, 1.0, 0, NULL, 0)");
    auto broken = db.fills_since(0.0);
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().text().find("price"), std::string::npos) << broken.error().text();

    exec(db, "INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price, realized_pnl,"
             " unrealized_pnl) VALUES ('later', 'M', 'yes', 1, 0.5, 0, 0)");
    EXPECT_FALSE(db.latest_position_snapshot().ok()) << "a text batch time fails the read";
}

// ---------------------------------------------------------------------------
// The SQLite layer

TEST(DbSqlite, StatementCacheAndParameterCount) {
    Database db = must_open(":memory:");
    auto& conn = db.connection();
    EXPECT_EQ(conn.cached_statements(), 0u);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(db.insert_fill(make_fill(std::to_string(i))).ok());
    EXPECT_EQ(conn.cached_statements(), 1u) << "one writer, one cached statement";

    for (int i = 0; i < 40; ++i) {
        std::string sql = "SELECT ";
        sql += std::to_string(i);
        auto s = conn.prepare_cached(sql);
        ASSERT_TRUE(s.ok());
    }
    EXPECT_EQ(conn.cached_statements(), sqlite::Connection::kCacheCapacity);

    auto s = conn.prepare_cached("SELECT ?1, ?2");
    ASSERT_TRUE(s.ok());
    auto b = s->bind(1);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().text(), "wrong number of parameters: the statement takes 2, 1 given");

    // The same text borrowed twice at once gives two statements.
    auto s2 = conn.prepare_cached("SELECT ?1, ?2");
    ASSERT_TRUE(s2.ok());
    EXPECT_NE(s->raw(), s2->raw());
}

// ---------------------------------------------------------------------------
// Log lines (installing a filter is for the whole process: run in a child)

[[noreturn]] void run_log_case() {
    log::install_for_tests({log::Directive{"_quorvel::db", std::nullopt, log::Level::Trace}}, false);
    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    if (!capture || saved < 0 || dup2(fileno(capture), STDOUT_FILENO) < 0) std::_Exit(2);

    std::string run_id;
    {
        auto db = Database::open(":memory:");
        if (!db) std::_Exit(3);
        run_id = db->run_id();
        exec(*db, "INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                  " inserted_at) VALUES ('bad1', 'o', 'M', 'YES', 'buy', 0.5, 1, 1, 0),"
                  " ('bad2', 'o', 'M', 'no', 'Sell', 0.5, 1, 2, 0)");
        (void)db->fills_since(0.0);
        std::vector<Position> ps(2);
        (void)db->save_position_snapshot(ps, true);
        (void)db->end_strategy_run();
    }
    dup2(saved, STDOUT_FILENO);
    std::string out;
    std::rewind(capture);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) out.append(buf, n);

    const std::vector<std::string> want = {
        " INFO _quorvel::db: database opened path=:memory: run_id=" + run_id,
        "ERROR _quorvel::db: skipping journal row with unknown side table=fills fill_id=bad1 value=\"YES\"",
        "ERROR _quorvel::db: skipping journal row with unknown order side table=fills fill_id=bad2 value=\"Sell\"",
        "DEBUG _quorvel::db: position snapshot saved count=2 batch=",
        " INFO _quorvel::db: strategy run ended run_id=" + run_id,
    };
    bool ok = true;
    size_t from = 0;
    for (const auto& w : want) {
        size_t at = out.find(w, from);
        if (at == std::string::npos) {
            std::fprintf(stderr, "missing (in order): %s\n", w.c_str());
            ok = false;
        } else {
            from = at + w.size();
        }
    }
    if (!ok) std::fprintf(stderr, "output:\n%s\n", out.c_str());
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

TEST(DbLog, JournalEventsAndSkippedRowsAreLogged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_log_case(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// ---------------------------------------------------------------------------
// Open orders and the journal's length

namespace {

// `count` fill rows of `market` (Yes, bought) on Kalshi, the i-th with the
// fill id `prefix` || i, stamped and journalled at time i.
void insert_fill_history(Database& db, int count, const std::string& prefix, const std::string& market) {
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
                 ") INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                 " exchange, inserted_at) SELECT '" + prefix + "' || i, 'o', '" + market +
                 "', 'yes', 'buy', 0.5, 1.0, i, 'kalshi', i FROM n");
}

// A fill row of `size` of `market` (Yes) on Kalshi, journalled; returned.
Fill insert_kalshi_fill(Database& db, std::string id, std::string market, OrderSide order_side, double size) {
    Fill f = make_fill(std::move(id));
    f.market_id = std::move(market);
    f.side = Side::Yes;
    f.order_side = order_side;
    f.size = size;
    f.exchange = "kalshi";
    EXPECT_TRUE(db.insert_fill(f).ok());
    return f;
}

// The virtual-machine steps SQLite runs for `read` on the journal's
// connection: a measure of the rows a read visits that no machine load
// changes.
template <class F>
long vm_steps(Database& db, F&& read) {
    long steps = 0;
    sqlite3_progress_handler(
        db.connection().handle(), 1, [](void* p) { return ++*static_cast<long*>(p), 0; }, &steps);
    read();
    sqlite3_progress_handler(db.connection().handle(), 0, nullptr, nullptr);
    return steps;
}

// `closed` closed orders of each venue (acknowledged, then filled, one fill
// each, written long ago) and the same few open ones: two acknowledged on
// alpaca (one partly filled), one of unknown outcome, and paper's p1..p<n>.
void write_history(Database& db, int closed) {
    const std::string n = std::to_string(closed);
    exec(db, "BEGIN");
    for (const char* venue : {"alpaca", "paper"}) {
        const std::string id = std::string(venue) == "paper" ? "'p' || i" : "'h' || i";
        const std::string v = std::string("'") + venue + "'";
        for (const char* status : {"submitted", "filled"})
            exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                         ") INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size,"
                         " remaining_size, order_type, time_in_force, status, exchange, created_at, recorded_at)"
                         " SELECT " + id + ", 'M', 'long', 'buy', 0.5, 1.0, 0.0, 1.0, 'limit', 'gtc', '" + status +
                         "', " + v + ", i, i FROM n");
        exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                     ") INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                     " exchange, inserted_at) SELECT 'f' || " + v + " || i, " + id +
                     ", 'M', 'long', 'buy', 0.5, 1.0, i, " + v + ", i FROM n");
    }
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                 ") INSERT INTO contingent_orders (id, trigger_type, market_id, side, order_side, size, trigger_price,"
                 " exchange, status, updated_at) SELECT 'contingent_' || i, 'stop_loss', 'M', 'long', 'sell', 1.0,"
                 " 0.4, 'alpaca', 'canceled', i FROM n");
    // As many fired stops whose exits (the closed alpaca orders) are done.
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                 ") INSERT INTO contingent_orders (id, trigger_type, market_id, side, order_side, size, trigger_price,"
                 " exchange, status, child_order_id, updated_at) SELECT 'fired_' || i, 'stop_loss', 'M', 'long',"
                 " 'sell', 1.0, 0.4, 'alpaca', 'fired', 'h' || i, i FROM n");
    exec(db, "COMMIT");
    auto open = [&](std::string id, OrderStatus st) {
        Order o = make_order(std::move(id), st);
        o.exchange = "alpaca";
        o.created_at = 1e9;
        ASSERT_TRUE(db.insert_order_event(o).ok());
    };
    open("a1", OrderStatus::Submitted);
    open("a2", OrderStatus::PartiallyFilled);
    open("u1", OrderStatus::New);
    // The exits of a few fired stops more (on another venue): cancelled by a
    // shutdown (x1), cancelled by a shutdown and filled since (x2),
    // cancelled otherwise (y1).
    for (auto [id, reason, later] : {std::tuple{"x1", "engine_shutdown", false}, {"x2", "engine_shutdown", true},
                                     {"y1", "user", false}}) {
        Order o = make_order(id, OrderStatus::Canceled, reason);
        o.exchange = "kalshi";
        ASSERT_TRUE(db.insert_order_event(o).ok());
        o.status = OrderStatus::Filled;
        if (later) {
            ASSERT_TRUE(db.insert_order_event(o).ok());
        }
    }
    exec(db, "INSERT INTO contingent_orders (id, trigger_type, market_id, side, order_side, size, trigger_price,"
             " exchange, status, child_order_id, updated_at) SELECT 'fired_' || x, 'stop_loss', 'M', 'long', 'sell',"
             " 1.0, 0.4, 'alpaca', 'fired', x, 1 FROM (SELECT 'a1' AS x UNION ALL SELECT 'u1' UNION ALL"
             " SELECT 'x1' UNION ALL SELECT 'x2' UNION ALL SELECT 'y1')");
}

}  // namespace

// Every read of the open orders an engine makes at its start (and the
// highest ids each reservation of the engines' own ids reads, where a fill
// poll reads back to, and the fired stops whose exits may still act) visits
// the open orders and the rows written since, not the history:
// twenty-five times the closed orders cost less than twice the steps.
TEST(DbOpenOrders, StartReadsCostTheOpenOrdersNotTheHistory) {
    struct Figures {
        std::vector<long> steps;
        std::vector<std::string> found;
    };
    auto measure = [](int closed) {
        Database db = must_open(":memory:");
        write_history(db, closed);
        Figures out;
        auto ids = [](const DbResult<std::vector<Order>>& r) {
            std::string s;
            for (const Order& o : *r) s += o.id + " ";
            return s;
        };
        out.steps.push_back(vm_steps(db, [&] { out.found.push_back(ids(db.open_unknown_outcome_orders("alpaca"))); }));
        out.steps.push_back(vm_steps(db, [&] { out.found.push_back(ids(db.open_acknowledged_orders("alpaca"))); }));
        out.steps.push_back(vm_steps(db, [&] {
            auto v = db.orders_known_since("alpaca", 1e9 - 1);
            std::sort(v->begin(), v->end());
            std::string s;
            for (auto& id : *v) s += id + " ";
            out.found.push_back(s);
        }));
        out.steps.push_back(vm_steps(db, [&] { out.found.push_back(std::to_string(*db.fill_read_back("paper").value())); }));
        out.steps.push_back(vm_steps(db, [&] { out.found.push_back(std::to_string(db.open_order_ids()->size())); }));
        out.steps.push_back(
            vm_steps(db, [&] { out.found.push_back(std::to_string(*db.highest_order_number("p", "paper"))); }));
        out.steps.push_back(
            vm_steps(db, [&] { out.found.push_back(std::to_string(*db.highest_contingent_number())); }));
        // The fired stops whose exits may still act: open, of unknown
        // outcome, last cancelled by a shutdown.
        out.steps.push_back(vm_steps(db, [&] {
            const auto rows = db.fired_exits();
            ASSERT_TRUE(rows.ok()) << rows.error().text();
            std::vector<std::string> v;
            for (const Database::FiredExit& f : rows.value()) v.push_back(f.contingent_id + ":" + f.order_id);
            std::sort(v.begin(), v.end());
            std::string s;
            for (auto& id : v) s += id + " ";
            out.found.push_back(s);
        }));
        return out;
    };
    const Figures small = measure(200), large = measure(5000);
    const std::string fired = "fired_a1:a1 fired_u1:u1 fired_x1:x1 ";
    EXPECT_EQ(small.found,
              (std::vector<std::string>{"u1 ", "a1 a2 ", "a1 a2 u1 ", "200.000000", "3", "200", "200", fired}));
    EXPECT_EQ(large.found,
              (std::vector<std::string>{"u1 ", "a1 a2 ", "a1 a2 u1 ", "5000.000000", "3", "5000", "5000", fired}));
    const char* names[] = {"open_unknown_outcome_orders", "open_acknowledged_orders", "orders_known_since",
                           "fill_read_back", "open_order_ids", "highest_order_number",
                           "highest_contingent_number", "fired_exits"};
    for (size_t i = 0; i < small.steps.size(); ++i)
        EXPECT_LT(large.steps[i], 2 * small.steps[i]) << names[i] << ": " << small.steps[i] << " -> " << large.steps[i];
}

// What the journal's fills say is held on a venue, market and side: the
// latest complete batch's row there, plus the buys less the sells of that
// venue's, market's and side's fills journalled after it, never below 0. A
// row that names no venue (an earlier layout's) counts as the venue's, and
// a fill whose numbers are not all finite as nothing, as recovery reads
// them. It reads the market's rows, not the journal's history.
TEST(DbReaders, JournalHoldingIsTheBatchAndTheFillsAfterIt) {
    auto held = [](Database& db) {
        auto r = db.journal_holding("kalshi", "A", Side::Yes);
        EXPECT_TRUE(r.ok()) << r.error().text();
        EXPECT_TRUE(!r.ok() || !r->synced);
        return r.ok() ? r->size : -1.0;
    };
    auto fill = [](Database& db, std::string id, OrderSide order_side, double size, std::string venue = "kalshi",
                   std::string market = "A", Side side = Side::Yes) {
        Fill f = make_fill(std::move(id));
        f.market_id = std::move(market);
        f.side = side;
        f.order_side = order_side;
        f.size = size;
        f.exchange = std::move(venue);
        ASSERT_TRUE(db.insert_fill(f).ok());
    };
    Database db = must_open(":memory:");
    EXPECT_EQ(held(db), 0.0);
    fill(db, "f1", OrderSide::Buy, 10.0);
    fill(db, "f2", OrderSide::Sell, 3.0);
    fill(db, "f3", OrderSide::Buy, 5.0, "alpaca");
    fill(db, "f4", OrderSide::Buy, 5.0, "kalshi", "B");
    fill(db, "f5", OrderSide::Buy, 5.0, "kalshi", "A", Side::No);
    EXPECT_EQ(held(db), 7.0);
    // An incomplete batch is no base; the complete one is, for its venue's row.
    const std::vector<Position> ps = {
        {.market_id = "A", .side = Side::Yes, .size = 2.0, .avg_entry_price = 0.4, .exchange = "kalshi"},
        {.market_id = "A", .side = Side::No, .size = 9.0, .avg_entry_price = 0.4, .exchange = "kalshi"}};
    ASSERT_TRUE(db.save_position_snapshot(ps, false).ok());
    EXPECT_EQ(held(db), 7.0);
    ASSERT_TRUE(db.save_position_snapshot(ps, true).ok());
    EXPECT_EQ(held(db), 2.0);
    fill(db, "f6", OrderSide::Sell, 1.5);
    fill(db, "f7", OrderSide::Buy, 1.0, "");
    EXPECT_EQ(held(db), 1.5);
    exec(db, "INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp, exchange,"
             " inserted_at) VALUES ('huge', 'o', 'A', 'yes', 'buy', 0.5, 1e308 * 10, 1.0, 'kalshi', 1.0)");
    EXPECT_EQ(held(db), 1.5);
    fill(db, "f8", OrderSide::Sell, 4.0);
    EXPECT_EQ(held(db), 0.0);

    // 200 and 5,000 fills of another market cost the read alike.
    auto steps = [&](int others) {
        Database big = must_open(":memory:");
        insert_fill_history(big, others, "o", "M");
        fill(big, "a1", OrderSide::Buy, 3.0);
        double got = 0.0;
        const long n = vm_steps(big, [&] { got = held(big); });
        EXPECT_EQ(got, 3.0);
        return n;
    };
    const long small = steps(200), large = steps(5000);
    EXPECT_LT(large, 2 * small) << small << " -> " << large;
}

// A holding a sync took from its venue starts from the latest record of
// it, whatever snapshot batch came after (one engine's positions, which
// need not hold it), plus the fills journalled after the row the record
// names; other holdings keep the batch.
TEST(DbReaders, JournalHoldingStartsFromTheLatestSyncOfTheHolding) {
    auto held = [](Database& db, std::string market = "A", Side side = Side::Yes) {
        auto r = db.journal_holding("kalshi", market, side);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? std::pair(r->size, r->synced) : std::pair(-1.0, false);
    };
    auto fill = [](Database& db, std::string id, OrderSide order_side, double size, std::string venue = "kalshi") {
        Fill f = make_fill(std::move(id));
        f.market_id = "A";
        f.side = Side::Yes;
        f.order_side = order_side;
        f.size = size;
        f.exchange = std::move(venue);
        ASSERT_TRUE(db.insert_fill(f).ok());
    };
    auto sync = [](Database& db, std::vector<SyncedHolding> taken, int64_t after, std::string venue = "kalshi") {
        auto r = db.record_position_sync(venue, taken, after);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? *r : size_t{99};
    };
    Database db = must_open(":memory:");
    fill(db, "f1", OrderSide::Buy, 2.0);
    fill(db, "f2", OrderSide::Buy, 3.0);
    // Taken before f2 was journalled (f2 may be one the venue did not count).
    // B, which the journal already shows empty, gets no row.
    EXPECT_EQ(sync(db, {{"A", Side::Yes, 10.0}, {"B", Side::Yes, 0.0}}, 1), 1u);
    EXPECT_EQ(sync(db, {{"A", Side::Yes, 99.0}}, 2, "alpaca"), 1u);
    EXPECT_EQ(held(db), std::pair(13.0, true));
    EXPECT_EQ(held(db, "B"), std::pair(0.0, false));
    EXPECT_EQ(held(db, "A", Side::No), std::pair(0.0, false));
    fill(db, "f3", OrderSide::Sell, 4.0);
    fill(db, "f4", OrderSide::Sell, 50.0, "alpaca");
    EXPECT_EQ(held(db), std::pair(9.0, true));
    // A complete batch written later, of positions without the holding or
    // with another figure, is no base for it.
    const std::vector<Position> without = {
        {.market_id = "C", .side = Side::Yes, .size = 1.0, .avg_entry_price = 0.4, .exchange = "kalshi"}};
    ASSERT_TRUE(db.save_position_snapshot(without, true).ok());
    EXPECT_EQ(held(db), std::pair(9.0, true));
    const std::vector<Position> other = {
        {.market_id = "A", .side = Side::Yes, .size = 1.0, .avg_entry_price = 0.4, .exchange = "kalshi"},
        {.market_id = "A", .side = Side::No, .size = 6.0, .avg_entry_price = 0.4, .exchange = "kalshi"}};
    ASSERT_TRUE(db.save_position_snapshot(other, true).ok());
    EXPECT_EQ(held(db), std::pair(9.0, true));
    EXPECT_EQ(held(db, "A", Side::No), std::pair(6.0, false));
    // A sync that finds what the journal says is held (from a record or a
    // batch, within the tolerance of summed fractional sizes) writes nothing.
    EXPECT_EQ(sync(db, {{"A", Side::Yes, 9.0 + 1e-12}, {"A", Side::No, 6.0}}, 4), 0u);
    EXPECT_EQ(held(db, "A", Side::No), std::pair(6.0, false));
    // The next sync's record replaces it: a holding the venue no longer
    // reported starts from nothing.
    EXPECT_EQ(sync(db, {{"A", Side::Yes, 0.0}}, 4), 1u);
    EXPECT_EQ(held(db), std::pair(0.0, true));
    fill(db, "f5", OrderSide::Buy, 1.5);
    EXPECT_EQ(held(db), std::pair(1.5, true));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM position_syncs"), "3");
}

// A fill journalled after a sync's record whose listing counted it (a
// sync's read-back of another program's fill after a restart): the record
// journalled again past it gives the figure without it, keeping its time,
// and the fills journalled after it still count, a sell as a buy.
TEST(DbReaders, ARecordRestatedPastAFillItCountsCountsItOnce) {
    auto fill = insert_kalshi_fill;
    auto held = [](Database& db) {
        auto r = db.journal_holding("kalshi", "A", Side::Yes);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? r->size : -1.0;
    };
    auto restated = [](Database& db, const Fill& f) {
        auto r = db.restate_sync_past(f);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() && *r;
    };
    Database db = must_open(":memory:");
    fill(db, "f1", "A", OrderSide::Buy, 2.0);
    const std::vector<SyncedHolding> ten = {{"A", Side::Yes, 10.0}};
    ASSERT_TRUE(db.record_position_sync("kalshi", ten, 1, 500.0).ok());
    fill(db, "f2", "A", OrderSide::Buy, 3.0);
    const Fill bought = fill(db, "f3", "A", OrderSide::Buy, 10.0);
    EXPECT_EQ(held(db), 23.0);
    EXPECT_TRUE(restated(db, bought));
    EXPECT_EQ(held(db), 13.0);
    const Fill sold = fill(db, "f4", "A", OrderSide::Sell, 4.0);
    EXPECT_EQ(held(db), 9.0);
    EXPECT_TRUE(restated(db, sold));
    EXPECT_EQ(held(db), 13.0);
    fill(db, "f5", "A", OrderSide::Sell, 1.0);
    EXPECT_EQ(held(db), 12.0);
    auto at = db.latest_sync_at("kalshi", "A", Side::Yes);
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(*at, std::optional<double>(500.0));
    // A holding without a record: nothing written.
    EXPECT_FALSE(restated(db, fill(db, "f6", "B", OrderSide::Buy, 1.0)));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM position_syncs"), "3");
}

// A batch holding a fill a sync's record counts: its rows, the record
// journalled again past that fill and the positions' snapshot are one
// transaction. A failure at any of them (a fill row, the record, a
// snapshot row) leaves none of it, so a recovery never replays the fill
// on top of a snapshot that counts it; written whole, the snapshot names
// the batch's newest row and the record gives the figure once. A row
// journalled already (another engine wrote it) is not restated past.
TEST(DbReaders, ACountedBatchIsWrittenWholeOrNotAtAll) {
    Database db = must_open(":memory:");
    insert_kalshi_fill(db, "f1", "A", OrderSide::Buy, 2.0);
    const std::vector<SyncedHolding> ten = {{"A", Side::Yes, 10.0}};
    ASSERT_TRUE(db.record_position_sync("kalshi", ten, 1, 500.0).ok());
    const std::vector<Position> before = {
        {.market_id = "A", .side = Side::Yes, .size = 10.0, .avg_entry_price = 0.4, .exchange = "kalshi"}};
    ASSERT_TRUE(db.save_position_snapshot(before, true).ok());
    db.set_fill_base(1);

    auto kalshi = [](std::string id, std::string market, double size) {
        Fill f = make_fill(std::move(id));
        f.market_id = std::move(market);
        f.side = Side::Yes;
        f.order_side = OrderSide::Buy;
        f.size = size;
        f.exchange = "kalshi";
        return f;
    };
    // The other program's fill the record counts, and one of this engine's.
    const std::vector<Fill> batch = {kalshi("f2", "A", 4.0), kalshi("f3", "B", 1.0)};
    const std::vector<Database::CountedRow> counted = {{0, &batch[0]}};
    const std::vector<Position> after = {
        before[0], {.market_id = "B", .side = Side::Yes, .size = 1.0, .avg_entry_price = 0.4, .exchange = "kalshi"}};
    auto write = [&] {
        return db.write_counted_batch(
            batch.size(), [&](std::size_t i) { return db.insert_fill(batch[i]); }, counted, after, true);
    };
    auto rows = [&] {
        return std::tuple(scalar(db, "SELECT COUNT(*) FROM fills"), scalar(db, "SELECT COUNT(*) FROM position_syncs"),
                          scalar(db, "SELECT COUNT(*) FROM position_snapshots"));
    };
    const auto untouched = std::tuple(std::string("1"), std::string("1"), std::string("1"));
    for (const char* refused : {"fills WHEN NEW.fill_id = 'f3'", "position_syncs", "position_snapshots",
                                "position_snapshots WHEN NEW.market_id = 'B'"}) {
        SCOPED_TRACE(refused);
        exec(db, std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + refused +
                     " BEGIN SELECT RAISE(ABORT, 'refused'); END");
        auto failed = write();
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().text(), "refused");
        EXPECT_FALSE(db.connection().in_transaction());
        EXPECT_EQ(rows(), untouched);
        exec(db, "DROP TRIGGER refuse");
    }

    auto done = write();
    ASSERT_TRUE(done.ok()) << done.error().text();
    EXPECT_EQ(*done, std::vector<bool>({true, true}));
    EXPECT_EQ(rows(), std::tuple(std::string("3"), std::string("2"), std::string("3")));
    auto held = db.journal_holding("kalshi", "A", Side::Yes);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(held->size, 10.0);
    auto snap = db.latest_position_snapshot();
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap->positions.size(), 2u);
    EXPECT_EQ(snap->last_fill_rowid, std::optional<int64_t>(3));
    EXPECT_EQ(scalar(db, "SELECT DISTINCT complete FROM position_snapshots WHERE last_fill_rowid = 3"), "1");

    // Both rows journalled already: skipped, and the record not restated.
    done = write();
    ASSERT_TRUE(done.ok()) << done.error().text();
    EXPECT_EQ(*done, std::vector<bool>({false, false}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM position_syncs"), "2");
}

// A holding's fills are counted once: the row its batch or sync record
// names is already in the figure it starts from (also where the market's
// own rows are few beside other markets' after it), and a batch written
// before the fill row was recorded (its last_fill_rowid NULL, as an
// earlier version left it) holds the fills stamped before its time, so
// only those stamped at or after it are added, not every fill from the
// first row.
TEST(DbReaders, AHoldingCountsOnlyTheFillsAfterItsStart) {
    auto fill = [](Database& db, std::string id, std::string market, double size, double ts = 100.0) {
        Fill f = make_fill(std::move(id), ts);
        f.market_id = std::move(market);
        f.side = Side::Yes;
        f.order_side = OrderSide::Buy;
        f.size = size;
        f.exchange = "kalshi";
        ASSERT_TRUE(db.insert_fill(f).ok());
    };
    auto others = [&](Database& db, std::string prefix) {
        for (int i = 0; i < 3; ++i) fill(db, prefix + std::to_string(i), "X", 1.0);
    };
    const std::vector<Position> ten = {
        {.market_id = "A", .side = Side::Yes, .size = 10.0, .avg_entry_price = 0.4, .exchange = "kalshi"}};
    struct Case {
        const char* name;
        std::function<void(Database&)> write;
        double held;
        bool synced;
    };
    const Case cases[] = {
        {"a sync's record naming the market's own fill",
         [&](Database& db) {
             fill(db, "a1", "A", 2.0);
             const int64_t at = std::stoll(scalar(db, "SELECT MAX(rowid) FROM fills"));
             others(db, "x");
             const std::vector<SyncedHolding> taken = {{"A", Side::Yes, 10.0}};
             ASSERT_TRUE(db.record_position_sync("kalshi", taken, at).ok());
             fill(db, "a2", "A", 1.0);
         },
         11.0, true},
        {"a batch whose last fill is the market's",
         [&](Database& db) {
             others(db, "x");
             fill(db, "a1", "A", 2.0);
             ASSERT_TRUE(db.save_position_snapshot(ten, true).ok());
             others(db, "y");
             fill(db, "a2", "A", 1.0);
         },
         11.0, false},
        {"a batch of an earlier version",
         [&](Database& db) {
             fill(db, "a1", "A", 4.0, 100.0);
             fill(db, "a2", "A", 4.0, 200.0);
             exec(db, "INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price,"
                      " realized_pnl, unrealized_pnl, exchange) VALUES (300.0, 'A', 'yes', 8.0, 0.4, 0, 0,"
                      " 'kalshi')");
             fill(db, "a3", "A", 1.0, 400.0);
         },
         9.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db = must_open(":memory:");
        c.write(db);
        auto r = db.journal_holding("kalshi", "A", Side::Yes);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->size, c.held);
        EXPECT_EQ(r->synced, c.synced);
    }
}

// The reads of a holding (a stop's size while another engine is live, the
// holdings a sync took) visit the market's fills journalled after the batch
// or record they start from, not the market's history nor what other
// markets journalled since: 200 and 10,000 fills of the market before it
// (and as many of another market after it) cost alike, read from a batch,
// from a sync's record, and by a sync that finds both as the journal gives
// them.
TEST(DbReaders, HoldingReadsCostTheFillsAfterTheirStartNotTheMarketsHistory) {
    struct Figures {
        std::vector<long> steps;
        std::vector<double> found;
    };
    auto measure = [](int history, bool others_after) {
        Database db = must_open(":memory:");
        for (const char* market : {"A", "S"}) insert_fill_history(db, history, market, market);
        Figures out;
        const std::vector<Position> batch = {{.market_id = "A", .side = Side::Yes, .size = double(history),
                                              .avg_entry_price = 0.5, .exchange = "kalshi"}};
        EXPECT_TRUE(db.save_position_snapshot(batch, true).ok());
        const int64_t last = std::stoll(scalar(db, "SELECT MAX(rowid) FROM fills"));
        const std::vector<SyncedHolding> synced = {{"S", Side::Yes, 5.0}};
        auto recorded = db.record_position_sync("kalshi", synced, last);
        EXPECT_TRUE(recorded.ok() && *recorded == 1u);
        if (others_after) insert_fill_history(db, history, "Z", "Z");
        auto fill = [&](std::string id, std::string market, OrderSide side, double size) {
            insert_kalshi_fill(db, std::move(id), std::move(market), side, size);
        };
        fill("a", "A", OrderSide::Buy, 2.0);
        fill("s", "S", OrderSide::Sell, 1.0);
        fill("x", "X", OrderSide::Buy, 1.0);
        for (const char* market : {"A", "S"})
            out.steps.push_back(vm_steps(db, [&] {
                auto r = db.journal_holding("kalshi", market, Side::Yes);
                EXPECT_TRUE(r.ok()) << r.error().text();
                out.found.push_back(r.ok() ? r->size : -1.0);
            }));
        const std::vector<SyncedHolding> same = {{"A", Side::Yes, history + 2.0}, {"S", Side::Yes, 4.0}};
        const int64_t now = std::stoll(scalar(db, "SELECT MAX(rowid) FROM fills"));
        out.steps.push_back(vm_steps(db, [&] {
            auto r = db.record_position_sync("kalshi", same, now);
            EXPECT_TRUE(r.ok()) << r.error().text();
            out.found.push_back(r.ok() ? double(*r) : -1.0);
        }));
        return out;
    };
    for (bool others_after : {false, true}) {
        SCOPED_TRACE(others_after ? "another market's fills after the start" : "nothing between");
        const Figures small = measure(200, others_after), large = measure(10000, others_after);
        EXPECT_EQ(small.found, (std::vector<double>{202.0, 4.0, 0.0}));
        EXPECT_EQ(large.found, (std::vector<double>{10002.0, 4.0, 0.0}));
        const char* names[] = {"from a batch", "from a sync's record", "a sync"};
        for (size_t i = 0; i < small.steps.size(); ++i)
            EXPECT_LT(large.steps[i], 2 * small.steps[i])
                << names[i] << ": " << small.steps[i] << " -> " << large.steps[i];
    }
}

// The holdings another writer journalled a fill of within a sync's window
// are read from the rows of that window: 200 and 10,000 older fills of the
// venue cost alike.
TEST(DbReaders, HoldingsJournalledWithinAWindowCostTheWindowsRows) {
    auto measure = [](int history, std::vector<std::pair<std::string, Side>>& found) {
        Database db = must_open(":memory:");
        insert_fill_history(db, history, "h", "H");
        exec(db, "INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                 " exchange, inserted_at, writer) VALUES ('r1', 'o', 'R', 'no', 'buy', 0.5, 1.0, 1, 'kalshi',"
                 " 1000000, 'other'), ('r2', 'o', 'Q', 'yes', 'buy', 0.5, 1.0, 1, 'alpaca', 1000000, 'other')");
        return vm_steps(db, [&] {
            auto r = db.others_holdings_journalled_between("kalshi", 999000.0, 1001000.0);
            ASSERT_TRUE(r.ok()) << r.error().text();
            found = *r;
        });
    };
    std::vector<std::pair<std::string, Side>> small_found, large_found;
    const long small = measure(200, small_found), large = measure(10000, large_found);
    const std::vector<std::pair<std::string, Side>> want = {{"R", Side::No}};
    EXPECT_EQ(small_found, want);
    EXPECT_EQ(large_found, want);
    EXPECT_LT(large, 2 * small) << small << " -> " << large;
}

// A sync's reads take no write lock: one that finds every holding as the
// journal gives it writes nothing and waits for no other writer, and one
// whose reads another connection wrote behind decides its rows again on
// the journal as it is when they land (here the other's fill makes the
// journal give the venue's figure: no row).
TEST(DbReaders, ASyncHoldsTheWriteLockOnlyForItsRows) {
    TempDir tmp;
    const std::string path = tmp.file("j.db");
    Database db = must_open(path);
    auto fill = [](std::string id, double size) {
        Fill f = make_fill(std::move(id));
        f.market_id = "A";
        f.side = Side::Yes;
        f.order_side = OrderSide::Buy;
        f.size = size;
        f.exchange = "kalshi";
        return f;
    };
    ASSERT_TRUE(db.insert_fill(fill("f1", 4.0)).ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    auto on_other = [&](const char* sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(other, sql, nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "?");
        sqlite3_free(err);
    };
    auto sync = [&](double size) {
        const std::vector<SyncedHolding> taken = {{"A", Side::Yes, size}};
        auto r = db.record_position_sync("kalshi", taken, 1);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? *r : size_t{99};
    };
    on_other("BEGIN IMMEDIATE");
    EXPECT_EQ(sync(4.0), 0u);
    on_other("COMMIT");

    // The other connection journals a buy of 2 once the sync's reads began.
    struct Inject {
        sqlite3* mine;
        sqlite3* other;
        bool done = false;
    } inject{db.connection().handle(), other};
    sqlite3_progress_handler(
        db.connection().handle(), 1,
        [](void* p) {
            auto* in = static_cast<Inject*>(p);
            if (!in->done && sqlite3_txn_state(in->mine, "main") == SQLITE_TXN_READ) {
                in->done = true;
                EXPECT_EQ(sqlite3_exec(in->other,
                                       "INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price,"
                                       " size, timestamp, exchange, inserted_at) VALUES ('f2', 'o', 'A', 'yes',"
                                       " 'buy', 0.5, 2.0, 1.0, 'kalshi', 1.0)",
                                       nullptr, nullptr, nullptr),
                          SQLITE_OK);
            }
            return 0;
        },
        &inject);
    EXPECT_EQ(sync(6.0), 0u);
    sqlite3_progress_handler(db.connection().handle(), 0, nullptr, nullptr);
    EXPECT_TRUE(inject.done);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM position_syncs"), "0");
    EXPECT_EQ(sync(9.0), 1u);
    sqlite3_close(other);
}

// Whether another writer journalled a fill after the base (or, without
// one, after the opening): found once, true until the next base.
TEST(DbReaders, OthersFillsSinceTheBaseAreFoundOnce) {
    Database db = must_open(":memory:");
    auto others = [&] {
        auto r = db.others_fills_since_base();
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() && *r;
    };
    auto foreign = [&](const std::string& id, const std::string& writer) {
        exec(db, "INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                 " exchange, inserted_at, writer) VALUES ('" + id + "', 'o', 'A', 'yes', 'buy', 0.5, 1.0, 1.0,"
                 " 'kalshi', 1.0, " + writer + ")");
    };
    EXPECT_FALSE(others());
    ASSERT_TRUE(db.insert_fill(make_fill("own1")).ok());
    EXPECT_FALSE(others());
    foreign("x1", "NULL");
    ASSERT_TRUE(db.insert_fill(make_fill("own2")).ok());
    EXPECT_TRUE(others());
    EXPECT_TRUE(others());
    db.set_fill_base(std::stoll(scalar(db, "SELECT MAX(rowid) FROM fills")));
    EXPECT_FALSE(others());
    ASSERT_TRUE(db.insert_fill(make_fill("own3")).ok());
    EXPECT_FALSE(others());
    foreign("x2", "7");
    EXPECT_TRUE(others());
}

namespace {

// A journal as the version before the open-orders table wrote it: its
// order_events and fills tables and indexes, and rows of open, closed,
// settled and paper orders (one paper id with leading zeros).
constexpr const char* kEarlierLayout = R"sql(
CREATE TABLE fills (
    fill_id TEXT PRIMARY KEY, order_id TEXT NOT NULL, market_id TEXT NOT NULL, side TEXT NOT NULL,
    order_side TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL, fee REAL NOT NULL DEFAULT 0.0,
    timestamp REAL NOT NULL, token_id TEXT, exchange TEXT NOT NULL DEFAULT '', inserted_at REAL NOT NULL,
    multiplier REAL NOT NULL DEFAULT 1.0, is_maker INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_fills_market_ts ON fills(market_id, timestamp);
CREATE INDEX idx_fills_order ON fills(order_id);
CREATE INDEX idx_fills_inserted ON fills(inserted_at);
CREATE INDEX idx_fills_exchange ON fills(exchange);
CREATE TABLE order_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT, order_id TEXT NOT NULL, market_id TEXT NOT NULL, side TEXT NOT NULL,
    order_side TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL, filled_size REAL NOT NULL DEFAULT 0.0,
    remaining_size REAL NOT NULL, order_type TEXT NOT NULL, time_in_force TEXT NOT NULL, status TEXT NOT NULL,
    status_reason TEXT, exchange TEXT NOT NULL DEFAULT '', created_at REAL NOT NULL, recorded_at REAL NOT NULL);
CREATE INDEX idx_order_events_order ON order_events(order_id);
CREATE INDEX idx_order_events_market_status ON order_events(market_id, status);
CREATE INDEX idx_order_events_recorded ON order_events(recorded_at);
INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size, remaining_size,
                          order_type, time_in_force, status, status_reason, exchange, created_at, recorded_at) VALUES
    ('o1', 'AAPL', 'long', 'buy', 10.0, 5.0, 0.0, 5.0, 'limit', 'gtc', 'submitted', NULL, 'alpaca', 100.0, 100.0),
    ('o2', 'AAPL', 'long', 'buy', 10.0, 5.0, 0.0, 5.0, 'limit', 'gtc', 'submitted', NULL, 'alpaca', 101.0, 101.0),
    ('o1', 'AAPL', 'long', 'buy', 10.0, 5.0, 2.0, 3.0, 'limit', 'gtc', 'partially_filled', NULL, 'alpaca', 100.0, 102.0),
    ('o2', 'AAPL', 'long', 'buy', 10.0, 5.0, 5.0, 0.0, 'limit', 'gtc', 'filled', NULL, 'alpaca', 101.0, 103.0),
    ('c3', 'AAPL', 'long', 'buy', 10.0, 5.0, 0.0, 5.0, 'limit', 'gtc', 'new', 'outcome unknown', 'alpaca', 104.0, 104.0),
    ('o4', 'AAPL', 'long', 'sell', 11.0, 1.0, 0.0, 1.0, 'limit', 'gtc', 'accepted', NULL, 'alpaca', 105.0, 105.0),
    ('o4', 'AAPL', 'long', 'sell', 11.0, 1.0, 0.0, 1.0, 'limit', 'gtc', 'canceled', 'user', 'alpaca', 105.0, 106.0),
    ('p7', 'm', 'yes', 'buy', 0.5, 1.0, 0.0, 1.0, 'limit', 'gtc', 'filled', NULL, 'paper', 107.0, 107.0),
    ('p12', 'm', 'yes', 'buy', 0.5, 1.0, 0.0, 1.0, 'limit', 'gtc', 'submitted', NULL, 'paper', 108.0, 108.0),
    ('p0099', 'm', 'yes', 'buy', 0.5, 1.0, 0.0, 1.0, 'limit', 'gtc', 'canceled', NULL, 'paper', 109.0, 109.0);
INSERT INTO fills VALUES
    ('f1', 'o1', 'AAPL', 'long', 'buy', 10.0, 2.0, 0.0, 102.0, NULL, 'alpaca', 102.0, 1.0, 0),
    ('f2', 'o2', 'AAPL', 'long', 'buy', 10.0, 5.0, 0.0, 103.0, NULL, 'alpaca', 103.0, 1.0, 0);
)sql";

// What the journal's open-order reads give, as one text.
std::string open_state(Database& db) {
    std::string s;
    auto ids = db.open_order_ids();
    std::sort(ids->begin(), ids->end());
    for (auto& id : *ids) s += id + " ";
    s += "| unknown:";
    const auto unknown = db.open_unknown_outcome_orders("alpaca");
    for (const Order& o : *unknown) s += " " + o.id;
    s += " | acked:";
    const auto acked = db.open_acknowledged_orders("alpaca");
    for (const Order& o : *acked) s += " " + o.id + "/" + std::to_string(o.filled_size).substr(0, 3);
    s += " | read back " + std::to_string(db.fill_read_back("alpaca")->value_or(-1)).substr(0, 5);
    s += " | paper " + std::to_string(*db.highest_order_number("p", "paper"));
    return s;
}

}  // namespace

// A journal of the earlier layout opens with every row kept and its open
// orders read as before; opening it again changes nothing; a migration
// that fails halfway leaves the file as it was (one transaction), and the
// next open completes it. The table then follows every change of the rows.
TEST(DbOpenOrders, EarlierLayoutIsBroughtUpToDateOnceAndWhole) {
    TempDir tmp;
    const std::string path = tmp.file("earlier.db");
    const std::string want = "c3 o1 p12 | unknown: c3 | acked: o1/2.0 | read back 100.0 | paper 99";
    // A view in the table's place makes the migration fail after its first
    // steps: nothing of it stays.
    test::run_sql(path, std::string(kEarlierLayout) + "CREATE VIEW open_order_events AS SELECT 1;");
    {
        auto failed = Database::open(path);
        ASSERT_FALSE(failed.ok());
        Database raw = must_open(":memory:");
        exec(raw, "ATTACH '" + path + "' AS j");
        EXPECT_EQ(scalar(raw, "SELECT COUNT(*) FROM j.sqlite_master WHERE type IN ('trigger', 'table') AND name LIKE "
                              "'open_order_events%'"),
                  "0");
        EXPECT_EQ(scalar(raw, "PRAGMA j.user_version"), "0");
        EXPECT_EQ(scalar(raw, "SELECT COUNT(*) FROM j.sqlite_master WHERE name = 'idx_fills_exchange'"), "1");
    }
    test::run_sql(path, "DROP VIEW open_order_events");
    for (int pass = 0; pass < 2; ++pass) {
        Database db = must_open(path);
        SCOPED_TRACE(pass);
        EXPECT_EQ(open_state(db), want);
        EXPECT_EQ(scalar(db, "PRAGMA user_version"), "1");
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) || ' ' || MAX(id) FROM order_events"), "10 10");
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM fills"), "2");
        EXPECT_EQ(scalar(db, "SELECT group_concat(order_id || ':' || event_id, ' ') FROM open_order_events"),
                  "c3:5 o1:3 p12:9");
    }
    Database db = must_open(path);
    // A close, a settled placement (its "new" rows give way to the venue's
    // id) and a user's own statements on the rows.
    Order closed = make_order("o1", OrderStatus::Filled);
    closed.exchange = "alpaca";
    ASSERT_TRUE(db.insert_order_event(closed).ok());
    Order placed = make_order("v3", OrderStatus::Submitted);
    placed.exchange = "alpaca";
    ASSERT_TRUE(db.settle_pending_order("c3", std::span<const Order>(&placed, 1)).ok());
    exec(db, "UPDATE order_events SET status = 'accepted' WHERE order_id = 'o4'");
    exec(db, "DELETE FROM order_events WHERE order_id = 'p12'");
    EXPECT_EQ(open_state(db), "o4 v3 | unknown: | acked: o4/0.0 v3/0.0 | read back 12.50 | paper 99");
}

// The update of an earlier version's journal sorts its new indexes through
// temporary files. Where none can be made (here: no file descriptor to
// spare beyond the journal's file, its WAL and its shared memory), the
// update, undone, is made again sorting in memory: the journal opens up to
// date with every row and index.
TEST(DbOpenOrders, EarlierLayoutWithoutTemporaryFilesIsUpdatedSortingInMemory) {
    TempDir tmp;
    const std::string path = tmp.file("earlier.db");
    // Enough fills that the (exchange, timestamp) index outgrows the sort's
    // memory and spills.
    test::run_sql(path, std::string(kEarlierLayout) +
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)\n"
                            "INSERT INTO fills SELECT 'g' || i, 'o1', 'AAPL', 'long', 'buy', 10.0, 1.0, 0.0,\n"
                            "    (i * 7919) % 200000, NULL, 'alpaca', i, 1.0, 0 FROM n;\n"
                            "PRAGMA journal_mode = WAL;");
    {
        // SQLite draws the names of temporary files from its random source,
        // which it seeds from a file on first use: seeded before the limit.
        Database warm = must_open(":memory:");
        EXPECT_EQ(scalar(warm, "SELECT typeof(random())"), "integer");
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlim_t limit = 0;
    for (int spare = 0; spare < 3; ++limit)
        if (fcntl(static_cast<int>(limit), F_GETFD) == -1) ++spare;
    rlimit low = saved;
    low.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto db = Database::open(path);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(db.ok()) << db.error().text();
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), "1");
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM fills INDEXED BY idx_fills_exchange_ts WHERE exchange = 'alpaca'"),
              "200002");
    EXPECT_EQ(scalar(*db, "PRAGMA integrity_check"), "ok");
}
