// Internals of the collector without a Python face of their own: the loop
// period rule, the stored levels text, the trade identifier, the strict
// numeric-text rule of the venue answers and the metadata row mapping; and
// a purge and a trade write stopped by Ctrl-C.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "collector/collector.hpp"
#include "collector/data_fetcher.hpp"
#include "collector/fetch_common.hpp"
#include "core/ids.hpp"
#include "test_support.hpp"

using namespace quorvel::collector;

TEST(CollectorLoops, PeriodRule) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {{0.2, 1.0}, {2.5, 2.5}, {0.0, 5.0},  {-0.0, 5.0}, {-3.0, 5.0},
                                                {nan, 5.0}, {inf, 5.0}, {-inf, 5.0}, {1e300, 1e9}};
    for (auto [interval, secs] : cases)
        EXPECT_DOUBLE_EQ(std::chrono::duration<double>(loop_period(interval)).count(), secs) << interval;
}

TEST(CollectorLoops, LevelsTextAndTradeId) {
    const std::vector<std::pair<double, double>> levels = {{0.55, 120.0}, {0.54, 30.5}, {std::nan(""), 1e21}};
    EXPECT_EQ(levels_json(levels, 2), "[[0.55,120.0],[0.54,30.5]]");
    EXPECT_EQ(levels_json(levels, 9), "[[0.55,120.0],[0.54,30.5],[null,1e+21]]");
    EXPECT_EQ(levels_json(levels, 0), "[]");
    HistoricalTrade t;
    t.timestamp = 1700000000.0;
    t.price = 0.55;
    t.size = 100.0;
    EXPECT_EQ(make_trade_id(t), "1700000000_0.5500_100.0");
    t.timestamp = 2.5;  // exact tie: to even
    t.price = 0.00005;
    t.size = 0.25;
    EXPECT_EQ(make_trade_id(t), "2_0.0001_0.2");
}

TEST(CollectorFetch, IdentifiersAndSaturatingSeconds) {
    EXPECT_FALSE(validate_id("Ab-1_2.x", "t"));
    EXPECT_EQ(validate_id("", "t"), "t must not be empty");
    for (const char* bad : {".", "..", "a/b", "a\xc3\xa9"})
        EXPECT_EQ(validate_id(bad, "t"), "t contains invalid characters (only alphanumeric, -, _, . allowed)");
    EXPECT_EQ(saturating_secs(-5.0), 0u);
    EXPECT_EQ(saturating_secs(std::nan("")), 0u);
    EXPECT_EQ(saturating_secs(1700000000.9), 1700000000u);
    EXPECT_EQ(saturating_secs(1e30), std::numeric_limits<uint64_t>::max());
}

TEST(CollectorMetadata, RowFromAnswer) {
    MetadataRow m = market_metadata_row("c", "polymarket",
                                        R"({"title":"T","active":"yes","volume":12,"liquidity":"3.5",)"
                                        R"("tokens":[{"outcome":"No","token_id":"n"},{"outcome":"No","token_id":"n2"}],)"
                                        R"("rewards":{"b":[1,2.0]},"neg_risk":1})");
    EXPECT_EQ(m.name, "T");
    EXPECT_EQ(m.status, "yes");
    EXPECT_EQ(m.volume, 12.0);
    EXPECT_EQ(m.liquidity, 3.5);
    EXPECT_EQ(m.no_token_id, "n2");
    EXPECT_EQ(m.yes_token_id, "");
    EXPECT_EQ(m.rewards_json, R"({"b":[1,2.0]})");
    EXPECT_FALSE(m.neg_risk);
    MetadataRow e = market_metadata_row("c", "x", "[]");
    EXPECT_EQ(e.name, "");
    EXPECT_EQ(e.rewards_json, "");
}

// A purge stopped at any of its polls (in either table's delete, or right
// before COMMIT) raises and leaves every row of both tables; run to its
// end, it deletes the old rows of both and reports them.
namespace {
// A collector of market "m" on a store in a fresh directory (removed with
// what it holds), and a second connection `db` to the same store that
// prepares rows and counts them.
class CollectorStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_);
        CollectorConfig config;
        config.market_ids = {"m"};
        config.db_path = (dir_ / "c.db").string();
        auto k = Collector::create(config);
        ASSERT_TRUE(k.ok());
        k_.emplace(std::move(*k));
        auto side = quorvel::Database::open(config.db_path);
        ASSERT_TRUE(side.ok()) << side.error().text();
        side_.emplace(std::move(*side));
        db = side_->connection().handle();
    }
    void TearDown() override {
        side_.reset();
        k_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Collector& collector() { return *k_; }

    sqlite3* db = nullptr;

private:
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("quorvel-collector-" + quorvel::new_uuid_v4());
    std::optional<Collector> k_;
    std::optional<quorvel::Database> side_;
};
}  // namespace

TEST_F(CollectorStore, InterruptedPurgeLeavesEveryRow) {
    // The second connection fills the store and counts its rows: 3,000 rows
    // in each table, the first 2,000 recorded long ago, the rest in the
    // far future.
    const char* fill =
        "WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s LIMIT 3000) "
        "INSERT INTO orderbook_snapshots(market_id, exchange, bids_json, asks_json, timestamp, recorded_at) "
        "SELECT 'm', 'x', '[]', '[]', x, IIF(x < 2000, x, 1e18) FROM s; "
        "WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s LIMIT 3000) "
        "INSERT INTO market_trades(market_id, exchange, price, size, timestamp, recorded_at) "
        "SELECT 'm', 'x', 0.5, 1.0, x, IIF(x < 2000, x, 1e18) FROM s";
    ASSERT_EQ(sqlite3_exec(db, fill, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    auto counts = [&] {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT (SELECT COUNT(*) FROM orderbook_snapshots), "
                                     "(SELECT COUNT(*) FROM market_trades)",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        const std::pair<int64_t, int64_t> n{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
        sqlite3_finalize(st);
        return n;
    };
    int stops = 0;
    for (int stop = 1;; ++stop) {
        quorvel::test::CountingChecker c(stop);
        try {
            auto n = collector().purge(0.0);
            ASSERT_TRUE(n.ok());
            EXPECT_EQ(*n, 4000u);
            break;
        } catch (const std::runtime_error& e) {
            ASSERT_STREQ(e.what(), "interrupted");
        }
        ASSERT_EQ(counts(), (std::pair<int64_t, int64_t>{3000, 3000})) << "stopped at poll " << stop;
        ++stops;
    }
    EXPECT_GT(stops, 2);
    EXPECT_EQ(counts(), (std::pair<int64_t, int64_t>{1000, 1000}));
}

// A trade write stopped at any of its polls (while its text is read, after
// each block of trades, or right before COMMIT) raises and stores, counts
// and logs nothing; run to
// its end, it stores every trade but the one the store refuses, and counts
// that one as an error.
TEST_F(CollectorStore, InterruptedTradeWriteStoresNothing) {
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER no_short BEFORE INSERT ON market_trades WHEN NEW.size < 0 "
                           "BEGIN SELECT RAISE(ABORT, 'short'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    // 10,000 trades, the first refused: two blocks of 4,096 and the rest.
    std::string text = R"([{"size": -1})";
    for (int i = 1; i < 10'000; ++i) text += R"(,{"price": 0.5, "size": 1})";
    text += ']';
    auto stored = [&] {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM market_trades", -1, &st, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        const int64_t n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    int stops = 0;
    for (int stop = 1;; ++stop) {
        quorvel::test::CountingChecker c(stop);
        try {
            auto n = collector().record_trades(text, "m", "x");
            ASSERT_TRUE(n.ok());
            EXPECT_EQ(*n, 9'999u);
            break;
        } catch (const std::runtime_error& e) {
            ASSERT_STREQ(e.what(), "interrupted");
        }
        const CollectorStatus s = collector().status();
        ASSERT_EQ(stored(), 0) << "stopped at poll " << stop;
        ASSERT_EQ(s.trades_total, 0u) << "stopped at poll " << stop;
        ASSERT_EQ(s.errors_total, 0u) << "stopped at poll " << stop;
        ++stops;
    }
    // Three polls while the text's 50,000 values are read (one every
    // 16,384), then two after blocks of 4,096 trades and one before COMMIT.
    EXPECT_EQ(stops, 6);
    const CollectorStatus s = collector().status();
    EXPECT_EQ(stored(), 9'999);
    EXPECT_EQ(s.trades_total, 9'999u);
    EXPECT_EQ(s.errors_total, 1u);
    EXPECT_EQ(s.last_error, "trade insert: short");
}
