// An engine on a long journal: what recovery keeps in memory, and that a
// fill the journal holds is never booked twice once the engine no longer
// remembers its id.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "core/ids.hpp"
#include "engine/engine.hpp"
#include "test_support.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

constexpr long kFills = 60000;  // more than the seen set keeps

std::unique_ptr<Engine> open_engine(const std::string& path) {
    EngineConfig c;
    c.db_path = path;
    c.risk_config = test::wide_risk();
    return std::move(Engine::create(std::move(c))).value();
}

Fill buy_fill(const char* id) {
    return Fill{.fill_id = id,
                .order_id = "elsewhere",
                .market_id = "M",
                .side = Side::Yes,
                .order_side = OrderSide::Buy,
                .price = 0.5,
                .size = 1.0,
                .fee = 0.0,
                .timestamp = 1.0,
                .token_id = std::nullopt,
                .exchange = "paper"};
}

double held(const Engine& e) {
    auto p = e.positions_for_market("M");
    return p.empty() ? 0.0 : p[0].size;
}

}  // namespace

// A journal of 60,000 one-unit buys with a complete snapshot batch after
// `batch_at` of them: recovery holds them all, its seen set stays within its
// bound, and the first fill (older than every id the set keeps), listed
// again, is dropped by the journal, while a new one is booked.
TEST(EngineJournal, RecoveryKeepsTheSeenSetBoundedAndTheJournalDropsOldRepeats) {
    for (long batch_at : {long{5000}, kFills - 10}) {
        SCOPED_TRACE(batch_at);
        const fs::path dir = fs::temp_directory_path() / ("quorvel-journal-" + new_uuid_v4());
        fs::create_directories(dir);
        const std::string path = (dir / "j.db").string();
        open_engine(path).reset();  // the schema
        const std::string n = std::to_string(kFills), b = std::to_string(batch_at);
        test::run_sql(path, "BEGIN;"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ")"
                      " INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, timestamp,"
                      " exchange, inserted_at) SELECT 'f' || i, 'o' || i, 'M', 'yes', 'buy', 0.5, 1.0, i, 'paper', i"
                      " FROM n;"
                      "INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price,"
                      " realized_pnl, unrealized_pnl, exchange, last_fill_rowid, complete)"
                      " VALUES (1000.0, 'M', 'yes', " + b + ", 0.5, 0, 0, 'paper', " + b + ", 1);"
                      "COMMIT;");
        auto e = open_engine(path);
        (void)e->recover_state();
        EXPECT_EQ(held(*e), double(kFills));
        EXPECT_LE(e->seen_fill_ids(), Engine::kSeenEvictAbove);

        ASSERT_TRUE(e->process_fill(buy_fill("f1")).ok());
        EXPECT_EQ(held(*e), double(kFills)) << "an old fill listed again is not booked twice";
        ASSERT_TRUE(e->process_fill(buy_fill("new")).ok());
        EXPECT_EQ(held(*e), double(kFills + 1));
        e.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}
