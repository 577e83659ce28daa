// Internals of the collector without a Python face of their own: the loop
// period rule, the stored levels text, the trade identifier, the strict
// numeric-text rule of the venue answers and the metadata row mapping.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "collector/collector.hpp"
#include "collector/data_fetcher.hpp"
#include "collector/fetch_common.hpp"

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

TEST(CollectorFetch, DecimalTextIsStrict) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"0.45", 0.45}, {"+1.5", 1.5}, {"-2", -2.0}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0},
        {"inf", std::nullopt}, {"nan", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"", std::nullopt}, {"0x10", std::nullopt}, {"abc", std::nullopt}, {"+-1", std::nullopt}};
    for (auto [text, want] : cases) EXPECT_EQ(parse_decimal(text), want) << text;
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
