// Tests of the position book: the average-price and realized-P&L arithmetic
// over a sequence of fills (open, add, reduce, close past zero, reopen), the
// contract multiplier taken from the creating fill, unrealized P&L under
// marks and sells, the per-market queries, refusal of non-finite fills, the
// open-position count by size, and the totals under concurrent fills.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/positions.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Every expected value below is a short decimal sum, so only rounding separates results from
// expectations.
constexpr double kTol = 1e-12;

// The defaults give a fee-free YES buy on MKT-1 with multiplier 1.
Fill fill(OrderSide os, double size, double price, double fee = 0.0, Side side = Side::Yes,
          std::string market = "MKT-1", double multiplier = 1.0) {
    // The counter is atomic because the concurrent test calls this from many threads; each call
    // gets a new number for its fill id.
    static std::atomic<int> n{0};
    return Fill{.fill_id = id_of("f", ++n),
                .order_id = "o1",
                .market_id = std::move(market),
                .side = side,
                .order_side = os,
                .price = price,
                .size = size,
                .fee = fee,
                .token_id = std::string("tok"),
                .exchange = "paper",
                .multiplier = multiplier};
}

// One scripted fill and the expected state right after it.
struct Step {
    const char* what;
    Fill f;
    // the (MKT-1, Yes) position and the book's totals afterwards
    double size, avg, realized, unrealized, notional;
    uint32_t active;
};

// Compares the book's totals with this single position's figures. That holds only while MKT-1 Yes
// is the only position the sequence touches.
void expect_state(const PositionManager& pm, const Step& s) {
    auto p = pm.get("MKT-1", Side::Yes);
    ASSERT_TRUE(p) << s.what;
    EXPECT_NEAR(p->size, s.size, kTol) << s.what;
    EXPECT_NEAR(p->avg_entry_price, s.avg, kTol) << s.what;
    EXPECT_NEAR(p->realized_pnl, s.realized, kTol) << s.what;
    EXPECT_NEAR(p->unrealized_pnl, s.unrealized, kTol) << s.what;
    EXPECT_NEAR(pm.total_realized_pnl(), s.realized, kTol) << s.what;
    EXPECT_NEAR(pm.total_unrealized_pnl(), s.unrealized, kTol) << s.what;
    // Notional is size x average entry price x multiplier, never a marked value: 20 x 0.50 = 10 in
    // the second step.
    EXPECT_NEAR(pm.portfolio_notional(), s.notional, kTol) << s.what;
    EXPECT_EQ(pm.active_positions(), s.active) << s.what;
}

TEST(Positions, OpenAddReduceCloseReopen) {
    using enum OrderSide;
    // Buys average by size: 10 @ 0.40 and 10 @ 0.60 give 0.50. Every fill's fee, buys included, is
    // charged to realized P&L.
    const Step steps[] = {
        {"open: buy 10 @ 0.40", fill(Buy, 10, 0.40, 0.004), 10, 0.40, -0.004, 0, 4.0, 1},
        {"add: buy 10 @ 0.60", fill(Buy, 10, 0.60, 0.006), 20, 0.50, -0.010, 0, 10.0, 1},
        // (0.70 - 0.50) x 5 - 0.01 realised
        {"reduce: sell 5 @ 0.70", fill(Sell, 5, 0.70, 0.01), 15, 0.50, -0.010 + 0.99, 0, 7.5, 1},
        // closes 15 only: (0.40 - 0.50) x 15 - 0.02; no short is opened
        {"close past zero: sell 20 @ 0.40", fill(Sell, 20, 0.40, 0.02), 0, 0.50, 0.98 - 1.52, 0, 0.0, 0},
        {"sell on a closed position", fill(Sell, 3, 0.45, 0.003), 0, 0.50, -0.543, 0, 0.0, 0},
        // reopening: the old average carries no weight at size 0
        {"reopen: buy 4 @ 0.30", fill(Buy, 4, 0.30, 0.0), 4, 0.30, -0.543, 0, 1.2, 1},
    };
    PositionManager pm;
    for (const auto& s : steps) {
        // Every step must be accepted, including the sell on a closed position.
        ASSERT_TRUE(pm.apply_fill(s.f)) << s.what;
        expect_state(pm, s);
    }
    // Token, venue and market come from the creating fill.
    auto p = pm.get("MKT-1", Side::Yes);
    EXPECT_EQ(p->token_id, std::optional<std::string>("tok"));
    EXPECT_EQ(p->exchange, "paper");
    EXPECT_EQ(p->market_id, "MKT-1");
}

TEST(Positions, AveragesNearTheFloatLimitStayFinite) {
    // 2 x 1e308 overflows; the average of two such buys is still 1e308.
    PositionManager pm;
    // An average taken as (old cost + new cost) / size would pass through 4e308 and become
    // infinite. The test needs the manager to reach 1e308 without that overflow.
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Buy, 2, 1e308)));
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Buy, 2, 1e308)));
    auto p = pm.get("MKT-1", Side::Yes);
    EXPECT_EQ(p->size, 4.0);
    EXPECT_DOUBLE_EQ(p->avg_entry_price, 1e308);
}

TEST(Positions, SellWithoutPositionLeavesAFeeRecord) {
    PositionManager pm;
    // With nothing held the sell still creates a record: size 0, average at the sell price,
    // realized P&L of minus the fee. The record counts as closed, so only the snapshot shows it.
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Sell, 5, 0.6, 0.01)));
    auto p = pm.get("MKT-1", Side::Yes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size, 0.0);
    EXPECT_EQ(p->avg_entry_price, 0.6);
    EXPECT_EQ(p->realized_pnl, -0.01);
    EXPECT_EQ(pm.total_realized_pnl(), -0.01);
    EXPECT_EQ(pm.portfolio_notional(), 0.0);
    EXPECT_EQ(pm.active_positions(), 0u);
    EXPECT_TRUE(pm.open_positions().empty());
    ASSERT_EQ(pm.snapshot().size(), 1u);

    // Without a fee the record carries nothing and stays out of snapshots.
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Sell, 5, 0.6, 0.0, Side::No)));
    EXPECT_EQ(pm.snapshot().size(), 1u);

    // A buy reopens it at its own price.
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Buy, 2, 0.4)));
    EXPECT_EQ(pm.get("MKT-1", Side::Yes)->avg_entry_price, 0.4);
    // Only the YES record is open; the fee-free NO sell added nothing.
    EXPECT_EQ(pm.active_positions(), 1u);
}

TEST(Positions, MultiplierComesFromTheCreatingFill) {
    PositionManager pm;
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Buy, 2, 100.0, 1.0, Side::Long, "ES", 50.0)));
    // 2 contracts at 100 with multiplier 50 give a notional of 10,000.
    EXPECT_DOUBLE_EQ(pm.portfolio_notional(), 10000.0);
    // A later fill's own multiplier is ignored: the stored 50 applies.
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Sell, 1, 110.0, 1.0, Side::Long, "ES", 1.0)));
    auto p = pm.get("ES", Side::Long);
    EXPECT_DOUBLE_EQ(p->multiplier, 50.0);
    // The sell realizes (110 - 100) x 1 x 50 less its fee, 499, on top of the opening fee of -1.
    EXPECT_DOUBLE_EQ(p->realized_pnl, -1.0 + (10.0 * 1 * 50.0 - 1.0));
    EXPECT_DOUBLE_EQ(pm.portfolio_notional(), 5000.0);
    EXPECT_DOUBLE_EQ(p->notional(), 5000.0);
    pm.update_mark_price("ES", Side::Long, 104.0);
    // Marks use the stored multiplier too: (104 - 100) x 1 x 50 = 200.
    EXPECT_DOUBLE_EQ(pm.get("ES", Side::Long)->unrealized_pnl, 200.0);
}

TEST(Positions, UnrealizedFollowsMarksAndSells) {
    PositionManager pm;
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Buy, 10, 0.5)));
    EXPECT_TRUE(pm.update_mark_price("MKT-1", Side::Yes, 1.3));  // (1.3 - 0.5) x 10
    EXPECT_NEAR(pm.total_unrealized_pnl(), 8.0, kTol);
    // A sell of 4 keeps the share of the position still open: 8 x 6/10.
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Sell, 4, 0.9)));
    // The sell scales the existing unrealized figure. Re-marking at the sell price of 0.9 would
    // have given 2.4 instead.
    EXPECT_NEAR(pm.get("MKT-1", Side::Yes)->unrealized_pnl, 4.8, kTol);
    EXPECT_NEAR(pm.total_unrealized_pnl(), 4.8, kTol);
    // Closing clears it.
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Sell, 6, 0.9)));
    EXPECT_EQ(pm.get("MKT-1", Side::Yes)->unrealized_pnl, 0.0);
    EXPECT_NEAR(pm.total_unrealized_pnl(), 0.0, kTol);

    // Marks: non-finite refused, missing positions ignored.
    EXPECT_FALSE(pm.update_mark_price("MKT-1", Side::Yes, kNaN));
    EXPECT_FALSE(pm.update_mark_price("NONE", Side::Yes, 0.5));
}

TEST(Positions, PerMarketQueriesAndSnapshots) {
    PositionManager pm;
    // Market M holds YES 10 @ 0.40 and NO 30 @ 0.60. Its exposure sums both sides to 40, and its
    // average price is size-weighted: 22 / 40 = 0.55.
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Buy, 10, 0.40, 0, Side::Yes, "M")));
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Buy, 30, 0.60, 0, Side::No, "M")));
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Buy, 5, 0.50, 0, Side::Yes, "OTHER")));
    // A closed position with realised P&L stays in snapshots only.
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Buy, 1, 0.50, 0, Side::Long, "CLOSED")));
    ASSERT_TRUE(pm.apply_fill(fill(OrderSide::Sell, 1, 0.70, 0, Side::Long, "CLOSED")));

    EXPECT_DOUBLE_EQ(pm.market_exposure("M"), 40.0);
    EXPECT_DOUBLE_EQ(pm.market_avg_price("M"), (0.40 * 10 + 0.60 * 30) / 40);
    // Unknown markets, and a market whose only position is closed, report 0.
    EXPECT_EQ(pm.market_exposure("NONE"), 0.0);
    EXPECT_EQ(pm.market_avg_price("NONE"), 0.0);
    EXPECT_EQ(pm.market_avg_price("CLOSED"), 0.0);
    // For M the second value is 24.5, which includes OTHER's 2.5. It matches the notional of the
    // whole book rather than M's 22.
    auto [size, notional] = pm.market_size("M");
    EXPECT_DOUBLE_EQ(size, 40.0);
    EXPECT_NEAR(notional, 4.0 + 18.0 + 2.5, kTol);
    // Three positions are open. The closed one, holding 0.20 realized, shows only in the snapshot,
    // making 4.
    EXPECT_EQ(pm.open_positions().size(), 3u);
    EXPECT_EQ(pm.snapshot().size(), 4u);
    EXPECT_EQ(pm.active_positions(), 3u);
}

TEST(Positions, NonFiniteFillsAreRefused) {
    // Each fill has a NaN or infinite price, size or fee.
    const Fill bad[] = {
        fill(OrderSide::Buy, 1, kNaN),
        fill(OrderSide::Buy, kInf, 0.5),
        fill(OrderSide::Sell, 1, 0.5, -kInf),
        fill(OrderSide::Buy, kNaN, 0.5, kNaN),
    };
    PositionManager pm;
    for (const auto& f : bad) EXPECT_FALSE(pm.apply_fill(f)) << f.repr();
    // Refused fills create no record and move no total.
    EXPECT_FALSE(pm.get("MKT-1", Side::Yes));
    EXPECT_TRUE(pm.snapshot().empty());
    EXPECT_EQ(pm.total_realized_pnl(), 0.0);
    EXPECT_EQ(pm.portfolio_notional(), 0.0);
    EXPECT_EQ(pm.active_positions(), 0u);
}

TEST(Positions, ActiveCountFollowsSizes) {
    using enum OrderSide;
    struct Row {
        const char* what;
        Fill f;
        uint32_t active;
    };
    // Zero-size fills open or close nothing; the count never goes below 0.
    const Row rows[] = {
        {"zero-size buy creates an empty record", fill(Buy, 0, 0.5), 0},
        {"sell on the empty record", fill(Sell, 1, 0.5), 0},
        {"buy opens", fill(Buy, 2, 0.5), 1},
        {"zero-size buy on an open position", fill(Buy, 0, 0.5), 1},
        {"zero-size sell on an open position", fill(Sell, 0, 0.5), 1},
        {"second side opens", fill(Buy, 1, 0.5, 0, Side::No), 2},
        {"sell closes", fill(Sell, 2, 0.5), 1},
        {"sell again on the closed position", fill(Sell, 2, 0.5), 1},
        {"zero-size buy on the closed position", fill(Buy, 0, 0.5), 1},
        {"other side closes", fill(Sell, 5, 0.5, 0, Side::No), 0},
        {"another sell", fill(Sell, 5, 0.5, 0, Side::No), 0},
    };
    PositionManager pm;
    for (const auto& r : rows) {
        // Every fill is accepted, even those that change nothing; only the count is checked.
        ASSERT_TRUE(pm.apply_fill(r.f)) << r.what;
        EXPECT_EQ(pm.active_positions(), r.active) << r.what;
    }
}

TEST(Positions, RecomputeTotalsAgreesWithRunningTotals) {
    PositionManager pm;
    // Market A ends with YES 6 open and NO closed after 7 bought and 9 sold. Market B holds 3 at
    // 20 with multiplier 10.
    const Fill fills[] = {
        fill(OrderSide::Buy, 10, 0.40, 0.01, Side::Yes, "A"), fill(OrderSide::Buy, 7, 0.55, 0.02, Side::No, "A"),
        fill(OrderSide::Sell, 4, 0.60, 0.01, Side::Yes, "A"), fill(OrderSide::Buy, 3, 20.0, 0.5, Side::Long, "B", 10),
        fill(OrderSide::Sell, 9, 0.35, 0.00, Side::No, "A"),
    };
    for (const auto& f : fills) ASSERT_TRUE(pm.apply_fill(f));
    pm.update_mark_price("A", Side::Yes, 0.7);
    const double r = pm.total_realized_pnl(), u = pm.total_unrealized_pnl(), n = pm.portfolio_notional();
    const uint32_t a = pm.active_positions();
    // Rebuilding the totals from the stored positions must reproduce the running totals kept fill
    // by fill.
    pm.recompute_totals();
    EXPECT_NEAR(pm.total_realized_pnl(), r, kTol);
    EXPECT_NEAR(pm.total_unrealized_pnl(), u, kTol);
    EXPECT_NEAR(pm.portfolio_notional(), n, kTol);
    EXPECT_EQ(pm.active_positions(), a);

    // Sync helpers: replace one position, drop another; totals on request.
    pm.insert(Position{.market_id = "A", .side = Side::Yes, .size = 1, .avg_entry_price = 0.5});
    EXPECT_EQ(pm.remove_if([](const Position& p) { return p.market_id == "B"; }), 1u);
    pm.recompute_totals();
    // Only A's replaced YES position stays open: 1 x 0.5 = 0.5.
    EXPECT_NEAR(pm.portfolio_notional(), 0.5, kTol);
    EXPECT_EQ(pm.active_positions(), 1u);
}

TEST(Positions, ConcurrentFillsKeepTotalsExact) {
    PositionManager pm(4);
    // 8 threads each make 2000 one-unit buys at 0.5 with a fee of 0.25, spread over 16 markets.
    constexpr int kThreads = 8, kPerThread = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&pm, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Every thread hits every market, so first fills race too.
                const std::string m = id_of("M", (i + t) % 16);
                pm.apply_fill(fill(OrderSide::Buy, 1, 0.5, 0.25, Side::Yes, m));
            }
        });
    }
    for (auto& t : ts) t.join();
    double size = 0;
    for (int m = 0; m < 16; ++m) size += pm.market_exposure(id_of("M", m));
    // Exact equality holds because 0.5, 0.25 and their sums at these sizes are exact in a double,
    // so any lost or doubled fill shows.
    EXPECT_EQ(size, kThreads * kPerThread);
    EXPECT_EQ(pm.portfolio_notional(), 0.5 * kThreads * kPerThread);
    EXPECT_EQ(pm.total_realized_pnl(), -0.25 * kThreads * kPerThread);
    // Through (i + t) % 16 every thread reaches all 16 markets. Each market must count as open
    // once, however the first fills interleave.
    EXPECT_EQ(pm.active_positions(), 16u);
}

}  // namespace
