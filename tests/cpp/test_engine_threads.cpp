// One engine driven from several threads at once, straight through the C++
// API: the Python face holds the interpreter lock around simulated venues,
// so this is where the engine's own thread safety is exercised. Submitting
// threads race a ticking thread (fills arrive while orders are being
// re-keyed) and a thread cancelling everything; afterwards the books must
// balance exactly. Position snapshots taken while fills are booked must
// hold exactly the fills journalled up to the row they record.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.hpp"
#include "engine/engine.hpp"
#include "test_support.hpp"

using namespace quorvel;

namespace {

constexpr int kThreads = 4;
constexpr int kOrders = 60;  // per thread; all fills (up to 3 per order) stay among the 1000 kept

std::unique_ptr<Engine> make_engine(double ratio) {
    EngineConfig c;
    c.risk_config = test::wide_risk();
    c.paper_fee_rate = 0.0;
    c.paper_partial_fill_ratio = ratio;
    return std::move(Engine::create(std::move(c))).value();
}

OrderRequest buy(const std::string& market, double size, double price) {
    OrderRequest q;
    q.market_id = market;
    q.size = size;
    q.price = price;
    return q;
}

TEST(EngineThreads, SubmittersAndATickerBalance) {
    for (double ratio : {1.0, 0.5}) {
        const double size = ratio == 1.0 ? 1.0 : 0.04;
        auto engine = make_engine(ratio);
        std::vector<std::vector<std::string>> accepted(kThreads);
        std::atomic<bool> done{false};
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t)
            workers.emplace_back([&, t] {
                const std::string market = test::id_of("m", t);
                for (int k = 0; k < kOrders; ++k) {
                    auto id = engine->submit_order(buy(market, size, 0.30 + 0.001 * k), std::nullopt);
                    if (!id.ok()) {
                        ++failures;
                        continue;
                    }
                    accepted[t].push_back(id.value());
                }
            });
        uint64_t ticked = 0;
        std::thread ticker([&] {
            while (!done.load()) {
                for (int t = 0; t < kThreads; ++t) ticked += engine->tick(test::id_of("m", t), 0.25, std::nullopt).value();
                (void)engine->status();
                (void)engine->open_orders();
            }
        });
        for (auto& w : workers) w.join();
        done = true;
        ticker.join();
        ASSERT_EQ(failures.load(), 0);

        // Quiet moment: every order not open has fills for its whole size,
        // every open one exactly the fills that reached it.
        std::set<std::string> ids;
        for (const auto& v : accepted) ids.insert(v.begin(), v.end());
        ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kOrders));
        std::map<std::string, double> filled;
        for (const Fill& f : engine->recent_fills()) filled[f.order_id] += f.size;
        const auto open = engine->open_orders();
        EXPECT_EQ(engine->status().open_orders, open.size());
        std::set<std::string> open_ids;
        for (const Order& o : open) {
            open_ids.insert(o.id);
            EXPECT_NEAR(o.filled_size, filled[o.id], 1e-9) << o.id;
        }
        for (const auto& id : ids) {
            if (!open_ids.count(id)) {
                EXPECT_NEAR(filled[id], size, 1e-9) << id;
            }
        }

        for (int round = 0; round < 40 && !engine->open_orders().empty(); ++round)
            for (int t = 0; t < kThreads; ++t) ticked += engine->tick(test::id_of("m", t), 0.25, std::nullopt).value();
        EXPECT_TRUE(engine->open_orders().empty());
        EXPECT_EQ(engine->status().open_orders, 0u);
        const auto fills = engine->recent_fills();
        EXPECT_EQ(fills.size(), ticked);
        filled.clear();
        for (const Fill& f : fills) filled[f.order_id] += f.size;
        EXPECT_EQ(filled.size(), ids.size());
        for (const auto& [id, q] : filled) EXPECT_NEAR(q, size, 1e-9) << id;
        for (const Position& p : engine->positions()) EXPECT_NEAR(p.size, size * kOrders, 1e-6) << p.market_id;
        EXPECT_EQ(engine->status().active_positions, static_cast<uint32_t>(kThreads));
    }
}

TEST(EngineThreads, CancelAllRacingSubmissionsClosesWhatTheVenueCancelled) {
    for (int round = 0; round < 10; ++round) {
        auto engine = make_engine(1.0);
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t)
            workers.emplace_back([&, t] {
                for (int k = 0; k < 60; ++k)
                    (void)engine->submit_order(buy(test::id_of("m", t), 1.0, 0.30 + 0.01 * k), std::nullopt);
            });
        for (int i = 0; i < 30; ++i) engine->cancel_all();
        for (auto& w : workers) w.join();
        std::set<std::string> open_ids;
        for (const Order& o : engine->open_orders()) open_ids.insert(o.id);
        EXPECT_EQ(engine->status().open_orders, open_ids.size());
        // A crossing tick fills exactly what is still working at the venue.
        for (int t = 0; t < kThreads; ++t) (void)engine->tick(test::id_of("m", t), 0.01, std::nullopt);
        std::set<std::string> filled;
        for (const Fill& f : engine->recent_fills()) filled.insert(f.order_id);
        EXPECT_EQ(filled, open_ids);
        EXPECT_TRUE(engine->open_orders().empty());
    }
}

// Threads book fills (as a venue poll does, without the interpreter lock)
// while another takes position snapshots. Each batch must hold exactly the
// fills up to the fills row it records: a fill applied to the positions but
// not journalled yet (or the reverse) would be replayed twice or lost by a
// recovery from that batch.
TEST(EngineThreads, SnapshotsHoldExactlyTheFillsUpToTheirRow) {
    const auto dir = std::filesystem::temp_directory_path() / ("quorvel-snap-" + new_uuid_v4());
    const std::string path = (dir / "journal.db").string();
    constexpr int kFillers = 3, kFills = 60;
    {
        EngineConfig c;
        c.db_path = path;
        auto engine = std::move(Engine::create(std::move(c))).value();
        std::atomic<int> running{kFillers};
        std::vector<std::thread> fillers;
        for (int t = 0; t < kFillers; ++t)
            fillers.emplace_back([&, t] {
                for (int k = 0; k < kFills; ++k) {
                    Fill f{.fill_id = test::id_of((test::id_of("f", t) + "-").c_str(), k), .order_id = "o",
                           .market_id = "m", .price = 0.5, .size = 1.0, .timestamp = 1000.0 - k};
                    ASSERT_TRUE(engine->process_fill(f).ok());
                    // A venue's fills come poll by poll: a pause between
                    // them lets the snapshots (which exclude fill booking)
                    // take their turns instead of waiting for the last fill.
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                --running;
            });
        int snapshots = 0;
        while (running.load() > 0) {
            engine->snapshot_positions();
            ++snapshots;
        }
        for (auto& t : fillers) t.join();
        ASSERT_GT(snapshots, 1);
    }

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    const char* sql =
        "SELECT s.size, s.last_fill_rowid, (SELECT COUNT(*) FROM fills f WHERE f.rowid <= s.last_fill_rowid)"
        " FROM position_snapshots s ORDER BY s.id";
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr), SQLITE_OK);
    int batches = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++batches;
        EXPECT_EQ(sqlite3_column_double(stmt, 0), static_cast<double>(sqlite3_column_int64(stmt, 2)))
            << "batch recording fills row " << sqlite3_column_int64(stmt, 1);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    EXPECT_GT(batches, 0);

    // A new engine on the journal recovers every fill once.
    {
        EngineConfig c;
        c.db_path = path;
        auto engine = std::move(Engine::create(std::move(c))).value();
        (void)engine->recover_state();
        const auto held = engine->positions();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].size, kFillers * kFills);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
