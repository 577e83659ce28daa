// The streaming feeds' record reading: decimal texts, duplicated keys by
// depth, and one side of an order book.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>

#include "feeds/polymarket_book.hpp"
#include "feeds/stream.hpp"

using namespace quorvel;
using namespace quorvel::feeds;

TEST(StreamRecords, DecimalTexts) {
    const double inf = HUGE_VAL;
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"100.5", 100.5}, {"+1.5", 1.5}, {"-0.25", -0.25}, {"1e3", 1000.0}, {"1.", 1.0}, {".5", 0.5},
        {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0.0}, {"inf", inf}, {"-Infinity", -inf},
        {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"+-1", std::nullopt},
        {"0x10", std::nullopt}, {"nan(1)", std::nullopt}, {"1,5", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decimal(text), want);
    }
    auto nan = decimal("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(StreamRecords, DuplicatedWatchedKeysAreNotedAtTheirDepth) {
    // "a" twice at depth 1, "b" twice at depth 3 (object in array in object); "c" is not watched.
    StrictDoc d = parse_strict(R"({"a":1,"x":[{"b":1,"b":2,"c":1,"c":2}],"a":2,"b":5})", {"a", "b"});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.dups[1], 0b01u);
    EXPECT_EQ(d.dups[3], 0b10u);
    EXPECT_EQ(d.value.at("a").as_int64(), 2);  // the value keeps the last one
    // Split keys (escapes) are compared whole.
    EXPECT_EQ(parse_strict(R"({"\u0061":1,"a":2})", {"a"}).dups[1], 1u);
    EXPECT_FALSE(parse_strict(R"({"a":1} x)", {"a"}).ok());
    EXPECT_FALSE(parse_strict("", {"a"}).ok());
}

TEST(StreamRecords, BookSideKeepsPositivePricesBestFirst) {
    auto v = boost::json::parse(
        R"({"bids":[{"price":"0.25","size":"10"},["0.5","3"],{"price":"0","size":"5"},["0.4"],["0.5","NaN"],"x",[]],
            "asks":[[0.75,4],[0.625,1]]})");
    const std::vector<BookLevel> bids{{0.5, 3.0}, {0.5, 0.0}, {0.4, 0.0}, {0.25, 10.0}};
    EXPECT_EQ(parse_book_side(v, "bids"), bids);
    EXPECT_EQ(parse_book_side(v, "asks"), (std::vector<BookLevel>{{0.625, 1.0}, {0.75, 4.0}}));
    EXPECT_TRUE(parse_book_side(v, "levels").empty());
}
