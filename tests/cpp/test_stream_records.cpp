// The streaming feeds' record reading: decimal texts, duplicated keys by
// depth, and one side of an order book.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>

#include "feeds/polymarket_book.hpp"
#include "feeds/stream.hpp"

using namespace quorvel;
using namespace quorvel::feeds;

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
