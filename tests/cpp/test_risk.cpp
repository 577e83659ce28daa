// Tests of the pre-trade risk manager: the checks as one table (order of the
// checks, exact violation texts, inclusive bounds), the duplicate window and
// its fingerprint bookkeeping, the token bucket on an injected clock, the
// daily figures, the warning texts, and the open-addressing table behind the
// duplicate window against a plain map.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "engine/risk.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// Builds a limit order. Every field not named keeps the OrderRequest default. All rows share
// market "MKT-1" unless told otherwise, so they fall in the same market for the position check and
// the duplicate fingerprint.
OrderRequest limit(OrderSide side, double size, double price, std::string market = "MKT-1") {
    return OrderRequest{.market_id = std::move(market), .order_side = side, .size = size, .price = price};
}
// Builds a fill-or-kill market order that is not post-only, priced 0.0 by default. As the rows
// below show, market orders skip the price band, are valued at price_max for notional, and are
// neither checked nor recorded by the duplicate window.
OrderRequest market(OrderSide side, double size, double price = 0.0) {
    return OrderRequest{.market_id = "MKT-1",
                        .order_side = side,
                        .size = size,
                        .price = price,
                        .order_type = OrderType::Market,
                        .time_in_force = TimeInForce::FOK,
                        .post_only = false};
}

// Folds "no violation" into the text "pass" so that each table row compares a single string.
std::string text_of(const std::optional<RiskViolation>& v) { return v ? v->to_string() : "pass"; }

// Runs `body` in a child process with WARN events shown, standard output
// captured, and checks how often each text appears in it.
template <class F>
void expect_logged(F body, std::vector<std::pair<std::string, int>> want) {
    // Threadsafe style re-runs the test binary for the child instead of forking the current
    // process, so the child starts with clean logging and gtest state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        // An empty target with level Warn shows WARN and higher events from every target.
        log::install_for_tests({log::Directive{"", std::nullopt, log::Level::Warn}}, false);
        // Flushed first so that output already buffered goes to the real standard output and not
        // into the capture.
        std::fflush(stdout);
        FILE* cap = std::tmpfile();
        // The original descriptor is kept to restore later. Exit code 2 marks a failed setup, kept
        // apart from 1, which means a count mismatch.
        int saved = dup(STDOUT_FILENO);
        if (!cap || saved < 0 || dup2(fileno(cap), STDOUT_FILENO) < 0) std::_Exit(2);
        body();
        dup2(saved, STDOUT_FILENO);
        // The capture file was written from its start, so rewinding lets it be read back in full.
        std::rewind(cap);
        std::string out;
        for (int c; (c = std::fgetc(cap)) != EOF;) out += static_cast<char>(c);
        bool ok = true;
        for (const auto& [text, n] : want) {
            int seen = 0;
            // Searching again from p + 1 counts overlapping occurrences too, so a text must appear
            // exactly n times with no extra copies.
            for (auto p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++seen;
            if (seen != n) {
                std::fprintf(stderr, "want %d x \"%s\", saw %d in:\n%s\n", n, text.c_str(), seen, out.c_str());
                ok = false;
            }
        }
        // _Exit ends the child at once, without destructors or gtest teardown, so only the exit
        // status carries the result.
        std::_Exit(ok ? 0 : 1);
    };
    // The empty pattern accepts any stderr. Only exit code 0 passes, and on a mismatch the child's
    // message on stderr appears in the failure output.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// The checks, in order

struct CheckRow {
    const char* what;
    OrderRequest req;
    double position;
    double notional;
    // Compared through text_of, so "pass" means check_order returned no violation.
    std::string want;  // violation text or "pass"
    // With a zero baseline and zero PnL, the drawdown check passes, as the "zero baseline and a
    // gain" row shows.
    double daily_baseline = 0.0;
    double daily_pnl = 0.0;
    // Null leaves the kill switch off; any other text is the reason the row expects in its
    // message.
    const char* kill_reason = nullptr;
};

TEST(RiskCheck, ChecksInOrderWithExactTexts) {
    using enum OrderSide;
    // Worked numbers for the rows. 95 + 6 = 101 > 100 fails. A sell of 10 against 4 projects 0,
    // not -6. A sell of 1 from 150 still projects 149. 996 + 10 × 0.5 = 1001 > 1000. A market buy
    // is valued at 0.99: 991 + 9.9 = 1000.90. A sell of 10 at 0.5 lowers notional 1004 to 999 and
    // passes, while 2000 only drops to 1995.
    const CheckRow rows[] = {
        {"plain limit buy", limit(Buy, 10, 0.5), 0, 0, "pass"},
        // 1. Kill switch, before everything else.
        {"kill switch", limit(Buy, 10, 0.5), 0, 0, "kill switch active: manual halt", 0, 0, "manual halt"},
        {"kill switch before a bad price", limit(Buy, -1, 5.0), 0, 0, "kill switch active: x", 0, 0, "x"},
        // 2. Price band, limit orders only, inclusive.
        {"price below band", limit(Buy, 10, 0.005), 0, 0, "invalid price: 0.005 (must be 0.01-0.99)"},
        {"price above band", limit(Buy, 10, 0.995), 0, 0, "invalid price: 0.995 (must be 0.01-0.99)"},
        {"NaN price", limit(Buy, 10, kNaN), 0, 0, "invalid price: NaN (must be 0.01-0.99)"},
        {"infinite price", limit(Sell, 10, kInf), 0, 0, "invalid price: inf (must be 0.01-0.99)"},
        {"price at band floor", limit(Buy, 10, 0.01), 0, 0, "pass"},
        {"price at band ceiling", limit(Buy, 10, 0.99), 0, 0, "pass"},
        {"market order priced 0", market(Buy, 10, 0.0), 0, 0, "pass"},
        {"bad price before bad size", limit(Buy, 0, 2.0), 0, 0, "invalid price: 2 (must be 0.01-0.99)"},
        // 3. Size.
        {"zero size", limit(Buy, 0, 0.5), 0, 0, "invalid size: 0 (must be > 0 and <= 50)"},
        {"negative size", limit(Buy, -2.5, 0.5), 0, 0, "invalid size: -2.5 (must be > 0 and <= 50)"},
        {"NaN size", market(Buy, kNaN), 0, 0, "invalid size: NaN (must be > 0 and <= 50)"},
        {"size above max", limit(Buy, 50.5, 0.5), 0, 0, "invalid size: 50.5 (must be > 0 and <= 50)"},
        {"size at max", limit(Buy, 50, 0.5), 0, 0, "pass"},
        {"bad size before position", limit(Buy, 60, 0.5), 95, 0, "invalid size: 60 (must be > 0 and <= 50)"},
        // 4. Projected position.
        {"buy up to the limit", limit(Buy, 5, 0.5), 95, 0, "pass"},
        {"buy past the limit", limit(Buy, 6, 0.5), 95, 0,
         "position limit exceeded: market MKT-1 projected 101.0 (max 100.0)"},
        {"sell beyond position projects 0", limit(Sell, 10, 0.5), 4, 0, "pass"},
        {"sell from above the limit", limit(Sell, 1, 0.5), 150, 0,
         "position limit exceeded: market MKT-1 projected 149.0 (max 100.0)"},
        {"position before notional", limit(Buy, 6, 0.5), 95, 5000,
         "position limit exceeded: market MKT-1 projected 101.0 (max 100.0)"},
        // 6. Projected notional; market orders valued at price_max.
        {"limit notional past max", limit(Buy, 10, 0.5), 0, 996, "portfolio notional exceeded: projected 1001.00 (max 1000.00)"},
        {"market notional at price_max", market(Buy, 10, 0.0), 0, 991,
         "portfolio notional exceeded: projected 1000.90 (max 1000.00)"},
        {"sell reduces notional", limit(Sell, 10, 0.5), 20, 1004, "pass"},
        {"sell still above max", limit(Sell, 10, 0.5), 20, 2000, "portfolio notional exceeded: projected 1995.00 (max 1000.00)"},
        {"notional before drawdown", limit(Buy, 10, 0.5), 0, 996, "portfolio notional exceeded: projected 1001.00 (max 1000.00)",
         1000, 900},
        // 7. Drawdown against the daily baseline.
        {"drawdown 5.1%", limit(Buy, 10, 0.5), 0, 0, "daily drawdown exceeded: 5.1% (max 5.0%)", 1000, 949},
        {"drawdown exactly 5%", limit(Buy, 10, 0.5), 0, 0, "pass", 1000, 950},
        {"negative baseline", limit(Buy, 10, 0.5), 0, 0, "daily drawdown exceeded: 10.0% (max 5.0%)", -1000, -1100},
        {"zero baseline and a loss", limit(Buy, 10, 0.5), 0, 0, "daily drawdown exceeded: 100.0% (max 5.0%)", 0, -1},
        {"zero baseline and a gain", limit(Buy, 10, 0.5), 0, 0, "pass", 0, 1},
        {"drawdown applies to sells", limit(Sell, 1, 0.5), 10, 0, "daily drawdown exceeded: 20.0% (max 5.0%)", 100, 80},
    };
    for (const auto& r : rows) {
        // A fresh manager for each row keeps the duplicate window and token bucket of earlier rows
        // out of the result. The defaults are 100 position, 1000 notional, 5% drawdown, size 50
        // and band 0.01 to 0.99.
        RiskManager risk(RiskConfig{});
        // The drawdown rows expect the loss over the baseline's magnitude. (1000 − 949) / 1000 =
        // 5.1% fails, and 50/1000 = 5% exactly passes. With a baseline of −1000 and PnL of −1100,
        // 100/1000 = 10%. A zero baseline with any loss reads as 100%.
        risk.set_daily_baseline(r.daily_baseline);
        risk.update_daily_pnl(r.daily_pnl);
        // Switched on after the daily figures are set, so the kill switch rows also show that it
        // beats every later check.
        if (r.kill_reason) risk.activate_kill_switch(r.kill_reason);
        auto got = risk.check_order(r.req, r.position, r.notional);
        // The failure message names the row and its inputs, because a single loop runs every case.
        EXPECT_EQ(text_of(got), r.want) << r.what << ": " << r.req.repr() << " position " << r.position << " notional "
                                        << r.notional;
    }
}

TEST(RiskCheck, AnOrderThatOnlyReducesItsSideSkipsThePositionAndNotionalLimits) {
    using enum OrderSide;
    struct Row {
        const char* what;
        OrderRequest req;
        // The size held on the order's side, passed as check_order's fourth argument.
        double held;
        bool reduces;
    };
    // 0.7 − 0.4 is a hair below 0.3 in binary floating point, so selling 0.3 must still count as
    // reducing. 50.0001 against 50 is past that allowance.
    const Row rows[] = {
        {"sell of part", limit(Sell, 5, 0.5), 50, true},
        {"sell of all", limit(Sell, 50, 0.5), 50, true},
        {"sell of all, summed fills a hair short", limit(Sell, 0.3, 0.5), 0.7 - 0.4, true},
        {"sell a hair beyond rounding", limit(Sell, 50.0001, 0.5), 50, false},
        {"sell past zero", limit(Sell, 60, 0.5), 50, false},
        {"sell of a side not held", limit(Sell, 5, 0.5), 0, false},
        {"buy", limit(Buy, 5, 0.5), 50, false},
        {"market sell", market(Sell, 5), 50, true},
    };
    // Both limits sit below the market's 50 position and 25 notional, so any order that does not
    // only reduce is refused.
    RiskConfig config;
    config.max_position_per_market = 40;
    config.max_portfolio_notional = 10;
    config.dedup_window_ms = 0;
    for (const auto& r : rows) {
        // The static test and check_order must agree: a reducing row passes every limit, and any
        // other row is refused.
        EXPECT_EQ(RiskManager::only_reduces(r.req, r.held), r.reduces) << r.what;
        RiskManager risk(config);
        // The market holds 50 in all (position and notional above both limits).
        const std::string got = text_of(risk.check_order(r.req, 50, 25, r.held));
        if (r.reduces)
            EXPECT_EQ(got, "pass") << r.what;
        else
            EXPECT_NE(got, "pass") << r.what;
    }
    // Without the side's size, a sell is checked as any order.
    RiskManager risk(config);
    // Without the held size, 50 − 5 = 45 is still over the limit of 40.
    EXPECT_EQ(text_of(risk.check_order(limit(Sell, 5, 0.5), 50, 0)),
              "position limit exceeded: market MKT-1 projected 45.0 (max 40.0)");
}

TEST(RiskCheck, ViolationKindsAndPayloads) {
    RiskManager risk(RiskConfig{});
    // 95 + 6 = 101 against a maximum of 100. The violation carries the market in text_field, the
    // projection in a and the limit in b.
    auto v = risk.check_order(limit(OrderSide::Buy, 6, 0.5, "M-9"), 95, 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, RiskViolation::Kind::PositionLimitExceeded);
    EXPECT_EQ(v->text_field, "M-9");
    EXPECT_DOUBLE_EQ(v->a, 101.0);
    EXPECT_DOUBLE_EQ(v->b, 100.0);
}

TEST(RiskCheck, KillSwitchOnAndOff) {
    RiskManager risk(RiskConfig{});
    risk.activate_kill_switch("halt");
    EXPECT_TRUE(risk.kill_switch_active());
    EXPECT_EQ(risk.kill_switch_reason(), std::optional<std::string>("halt"));
    // A refusal by the kill switch records nothing: once it is off the same
    // order passes and is not a duplicate.
    EXPECT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 1, 0.5), 0, 0)), "kill switch active: halt");
    risk.deactivate_kill_switch();
    EXPECT_FALSE(risk.kill_switch_active());
    EXPECT_EQ(risk.kill_switch_reason(), std::nullopt);
    // Same order as the refused one. It passes rather than hitting the duplicate window, which
    // proves the refusal left no record.
    EXPECT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 1, 0.5), 0, 0)), "pass");
}

// ---------------------------------------------------------------------------
// Duplicate window

TEST(RiskDedup, WindowForgetRestoreAndMarketOrders) {
    const auto t0 = MonoClock::now();
    // The second argument is the manager's starting instant. Together with the explicit now passed
    // to check_order, the test controls time without sleeping.
    RiskManager risk(RiskConfig{}, t0);  // window 1000 ms
    const auto req = limit(OrderSide::Buy, 10, 0.55);
    const std::string dup = "duplicate order detected within dedup window";

    EXPECT_EQ(text_of(risk.check_order(req, 0, 0, t0)), "pass");
    // 999 ms is still inside the 1000 ms default window.
    EXPECT_EQ(text_of(risk.check_order(req, 0, 0, t0 + 999ms)), dup);
    // Any other field of the fingerprint makes a different order.
    EXPECT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 10, 0.56), 0, 0, t0)), "pass");
    // Side and market are part of the fingerprint, so these orders differ from req even at the
    // same instant.
    EXPECT_EQ(text_of(risk.check_order(limit(OrderSide::Sell, 10, 0.55), 0, 10, t0)), "pass");
    EXPECT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 10, 0.55, "MKT-2"), 0, 0, t0)), "pass");
    // One window after the entry it no longer counts, and the pass refreshes it.
    EXPECT_EQ(text_of(risk.check_order(req, 0, 0, t0 + 1000ms)), "pass");
    // The pass at 1000 ms refreshed the entry, so at 1500 ms only 500 ms have passed.
    EXPECT_EQ(text_of(risk.check_order(req, 0, 0, t0 + 1500ms)), dup);

    // forget_order hands back the instant; restore_order puts it back.
    auto at = risk.forget_order(req.dedup_hash());
    ASSERT_TRUE(at);
    // The instant handed back is the refreshed one, t0 + 1000 ms, not the first t0.
    EXPECT_EQ(*at, t0 + 1000ms);
    // The entry is already gone, so a second forget finds nothing.
    EXPECT_FALSE(risk.forget_order(req.dedup_hash()));
    risk.restore_order(req.dedup_hash(), *at);
    EXPECT_EQ(text_of(risk.check_order(req, 0, 0, t0 + 1500ms)), dup);
    // 2000 − 1000 = 1000 ms is a full window, so the entry has expired. The pass records t0 + 2000
    // ms.
    EXPECT_EQ(text_of(risk.check_order(req, 0, 0, t0 + 2000ms)), "pass");
    // A restore never replaces a later entry with an earlier instant.
    risk.restore_order(req.dedup_hash(), t0);
    // The entry stayed at t0 + 2000 ms, and 500 ms later the order is still a duplicate.
    EXPECT_EQ(text_of(risk.check_order(req, 0, 0, t0 + 2500ms)), dup);

    // Market orders are neither checked nor recorded.
    const auto mkt = market(OrderSide::Buy, 1);
    EXPECT_EQ(text_of(risk.check_order(mkt, 0, 0, t0)), "pass");
    EXPECT_EQ(text_of(risk.check_order(mkt, 0, 0, t0)), "pass");
    // Nothing was recorded for the market order, so there is nothing to forget.
    EXPECT_FALSE(risk.forget_order(mkt.dedup_hash()));
}

// A window of zero holds nothing: the same order passes every time and no
// instant is kept to forget.
TEST(RiskDedup, ZeroWindowKeepsNothing) {
    const auto t0 = MonoClock::now();
    RiskConfig cfg;
    cfg.dedup_window_ms = 0;
    RiskManager risk(cfg, t0);
    const auto req = limit(OrderSide::Buy, 10, 0.55);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(risk.check_order(req, 0, 0, t0)), "pass");
    EXPECT_FALSE(risk.forget_order(req.dedup_hash()));
}

TEST(RiskDedup, ManyOrdersAcrossThePurgeThreshold) {
    const auto t0 = MonoClock::now();
    RiskConfig cfg;
    // Lifted so the token bucket never refuses across the 600 passes of this test.
    cfg.rate_limit_burst = 100000;
    RiskManager risk(cfg, t0);
    // 300 distinct orders in one window: every one is still a duplicate.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 1 + i * 0.01, 0.5), 0, 0, t0)), "pass") << i;
    // At 500 ms every entry is inside the window, so each order is refused as a duplicate.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 1 + i * 0.01, 0.5), 0, 0, t0 + 500ms)),
                  "duplicate order detected within dedup window")
            << i;
    // A window later the purge drops them all; they pass again.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 1 + i * 0.01, 0.5), 0, 0, t0 + 1s)), "pass") << i;
}

// ---------------------------------------------------------------------------
// Rate limit

TEST(RiskRate, BurstThenSustainedRate) {
    const auto t0 = MonoClock::now();
    RiskConfig cfg;
    cfg.rate_limit_burst = 3;
    // 60 s / 50 = 1.2 s per token.
    cfg.rate_limit_sustained = 50;  // one token per 1.2 s
    RiskManager risk(cfg, t0);

    // A refusal before the rate test takes no token.
    EXPECT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 0, 0.5), 0, 0, t0)),
              "invalid size: 0 (must be > 0 and <= 50)");
    // Sizes 1, 2 and 3 give three fingerprints, and three passes empty the bucket of 3.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, i, 0.5), 0, 0, t0)), "pass");
    EXPECT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 4, 0.5), 0, 0, t0)), "rate limit exceeded");
    // The refused order was already recorded in the window.
    EXPECT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 4, 0.5), 0, 0, t0)),
              "duplicate order detected within dedup window");
    // Market orders skip the duplicate window, so the same one can repeat. At 1100 ms less than
    // one token (1200 ms) has refilled.
    EXPECT_EQ(text_of(risk.check_order(market(OrderSide::Buy, 1), 0, 0, t0 + 1100ms)), "rate limit exceeded");
    // 1250 ms ≥ 1200 ms, so one token has refilled and is spent here.
    EXPECT_EQ(text_of(risk.check_order(market(OrderSide::Buy, 1), 0, 0, t0 + 1250ms)), "pass");
    // Only 50 ms have passed since the token at 1200 ms.
    EXPECT_EQ(text_of(risk.check_order(market(OrderSide::Buy, 1), 0, 0, t0 + 1300ms)), "rate limit exceeded");
    // Refill stops at the burst size.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(text_of(risk.check_order(market(OrderSide::Buy, 1), 0, 0, t0 + 1h)), "pass") << i;
    // An hour would refill many tokens, but the bucket holds at most 3.
    EXPECT_EQ(text_of(risk.check_order(market(OrderSide::Buy, 1), 0, 0, t0 + 1h)), "rate limit exceeded");
}

TEST(RiskRate, DefaultBucketPassesThreeHundredThenRefuses) {
    const auto t0 = MonoClock::now();
    RiskManager risk(RiskConfig{}, t0);
    // The default burst of 300 allows exactly 300 passes at one instant. Distinct sizes keep the
    // duplicate window out of it.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 1 + i * 0.01, 0.5), 0, 0, t0)), "pass") << i;
    EXPECT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 40, 0.5), 0, 0, t0)), "rate limit exceeded");
    // Size 41, because the refused 40 was recorded in the window. 1200 ms at 50 per minute refills
    // exactly one token.
    EXPECT_EQ(text_of(risk.check_order(limit(OrderSide::Buy, 41, 0.5), 0, 0, t0 + 1200ms)), "pass");
}

// ---------------------------------------------------------------------------
// Daily figures and warnings

TEST(RiskDaily, NonFiniteValuesAreIgnored) {
    RiskManager risk(RiskConfig{});
    risk.update_daily_pnl(-12.5);
    risk.set_daily_baseline(300);
    // NaN and both infinities are each passed to both setters, and every one must leave the
    // earlier values in place.
    for (double bad : {kNaN, kInf, -kInf}) {
        risk.update_daily_pnl(bad);
        risk.set_daily_baseline(bad);
    }
    EXPECT_EQ(risk.daily_pnl(), -12.5);
    EXPECT_EQ(risk.daily_baseline(), 300);
}

TEST(RiskDaily, WarningTexts) {
    expect_logged(
        [] {
            RiskManager risk(RiskConfig{});
            (void)risk.check_order(limit(OrderSide::Sell, 10, 0.5), 4, 0);
            (void)risk.check_order(limit(OrderSide::Sell, 4, 0.45), 4, 0);  // not beyond: no warning
            risk.update_daily_pnl(kNaN);
            risk.set_daily_baseline(-kInf);
        },
        {{" WARN _quorvel::risk: sell exceeds tracked position \u2014 potential naked short market=MKT-1 "
          "sell_size=10 position=4\n",
          1},
         {"potential naked short", 1},
         {" WARN _quorvel::risk: ignoring non-finite daily PnL update pnl=NaN\n", 1},
         {" WARN _quorvel::risk: ignoring non-finite daily baseline baseline=-inf\n", 1}});
}

// ---------------------------------------------------------------------------
// The table behind the duplicate window

TEST(DedupTable, MatchesAPlainMapUnderRandomOperations) {
    // A small table and few distinct keys force long clusters, wrap-around
    // and growth, which is where open addressing goes wrong.
    DedupTable table(16);
    std::unordered_map<uint64_t, int64_t> ref;
    // A fixed seed makes a failing step reproducible.
    std::mt19937_64 rng(42);
    std::vector<uint64_t> keys;
    // 64 keys against a starting size of 16 make the table grow and keep its clusters crowded.
    for (int i = 0; i < 64; ++i) keys.push_back(rng());
    for (int step = 0; step < 20000; ++step) {
        const uint64_t k = keys[rng() % keys.size()];
        // The step number serves as a rising clock, so the purge age is step − stored value.
        const int64_t now = step;
        // Cases 0 and 1 both put, so puts come twice as often as erases and the table keeps
        // filling.
        switch (rng() % 4) {
            case 0:
            case 1:
                table.put(k, now);
                ref[k] = now;
                break;
            case 2: {
                // Erase hands back the stored instant, which must equal the reference value.
                auto got = table.erase(k);
                auto it = ref.find(k);
                ASSERT_EQ(got.has_value(), it != ref.end()) << "step " << step;
                if (it != ref.end()) {
                    ASSERT_EQ(*got, it->second) << "step " << step;
                    ref.erase(it);
                }
                break;
            }
            case 3:
                // The purge runs only on steps that are multiples of 50 and draw case 3.
                if (step % 50 == 0) {
                    table.purge_expired(now, 100);
                    // The same rule as the table's purge: an entry whose age has reached 100 is
                    // dropped.
                    std::erase_if(ref, [&](const auto& kv) { return now - kv.second >= 100; });
                }
                break;
        }
        // Sizes must agree after every step, which catches a lost or doubled slot at once.
        ASSERT_EQ(table.size(), ref.size()) << "step " << step;
        // A full lookup of all 64 keys every 97 steps also checks absent keys, so stale entries
        // are caught.
        if (step % 97 == 0) {
            for (uint64_t key : keys) {
                auto got = table.find(key);
                auto it = ref.find(key);
                ASSERT_EQ(got.has_value(), it != ref.end()) << "step " << step;
                if (got) {
                    ASSERT_EQ(*got, it->second);
                }
            }
        }
    }
}

}  // namespace
