// The pure readers of the polling feeds' replies.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <string>
#include <utility>

#include "feeds/poll_kinds.hpp"
#include "feeds/poll_parsers.hpp"

using namespace quorvel::feeds;

namespace {
// Parses with boost::json::parse, which throws on bad input, so every literal handed to J must be
// valid JSON.
json::value J(const char* text) { return json::parse(text); }

// Left-pads a hex string with zeros to 64 digits, one 32-byte word; word("") is a word of zeros.
std::string word(const std::string& hex) { return std::string(64 - hex.size(), '0') + hex; }
}  // namespace

TEST(PollParsers, JsonDocumentsReportWhereTheyFail) {
    EXPECT_TRUE(std::holds_alternative<json::value>(parse_json_doc("{\"a\": 1} \n")));
    auto bad = parse_json_doc("{\"a\": 1,\n  \"b\": x}");
    ASSERT_TRUE(std::holds_alternative<std::string>(bad));
    EXPECT_NE(std::get<std::string>(bad).find(" at line 2 column 8"), std::string::npos) << std::get<std::string>(bad);
    auto trailing = parse_json_doc("{} z");
    ASSERT_TRUE(std::holds_alternative<std::string>(trailing));
    EXPECT_NE(std::get<std::string>(trailing).find("line 1 column 4"), std::string::npos);
}

TEST(PollParsers, BookSides) {
    using L = std::vector<quorvel::BookLevel>;
    // Prices arrive in cents and come out divided by 100, sorted from the highest price down.
    // Equal prices keep their input order (30 x 7 before 30 x 9). In the next case a zero price is
    // dropped and items past the second, as in [20, 1, "x"], are ignored.
    EXPECT_EQ(parse_price_levels(J(R"({"yes": [[45, 100], [47, 20], [46, 5]]})"), "yes"),
              (L{{0.47, 20}, {0.46, 5}, {0.45, 100}}));
    // A level counts only when its first two items are both numbers.
    EXPECT_EQ(parse_price_levels(J(R"({"yes": [[30, 7], [30, 9], [50], [51, null], [52, "1"], [0, 10], "x", [],
        ["55", 1], [20, 1, "x"]]})"), "yes"),
              (L{{0.3, 7}, {0.3, 9}, {0.2, 1}}));
    // A null side, or a document that is not an object, yields no levels rather than an error.
    EXPECT_TRUE(parse_price_levels(J(R"({"no": null})"), "no").empty());
    EXPECT_TRUE(parse_price_levels(J(R"([[45, 1]])"), "yes").empty());
}

// YES bids come straight from the yes side. YES asks come from the no side as 100 minus the NO
// price in cents: NO 30 gives 0.70, NO 55 gives 0.45 and NO 99.5 gives 0.005.
TEST(PollParsers, KalshiYesBook) {
    using L = std::vector<quorvel::BookLevel>;
    // NO bids at 100 cents or more imply no YES offer; whole cents stay exact.
    auto b = kalshi_yes_book(J(R"({"yes": [[40, 1], [42, 2], [0, 3]], "no": [[100, 5], [30, 2], [150, 1], [55, 3],
        [99.5, 4], [-1, 6], [1e999, 1], [20, -1e999]]})"));
    // The zero-priced yes level is dropped and the rest run from the highest price down.
    EXPECT_EQ(b.bids, (L{{0.42, 2}, {0.40, 1}}));
    // Asks run from the lowest price up. NO 100 and NO 150 give an ask of zero or less, and NO -1
    // gives 1.01; all three are dropped. Working in whole cents makes 0.70 equal the literal
    // exactly.
    EXPECT_EQ(b.asks, (L{{0.005, 4}, {0.45, 3}, {0.70, 2}}));
    // One level has an infinite price and one an infinite size; each adds one to the count.
    EXPECT_EQ(b.non_finite, 2u);  // counted for the caller, never a level
    // A null or missing yes side, an empty object, null and an array all give an empty book; the
    // first case's only NO level is at 100, so it yields no ask either.
    for (const char* text : {R"({"yes": null, "no": [[100, 1]]})", "{}", "null", R"([[1, 1]])"}) {
        auto e = kalshi_yes_book(J(text));
        EXPECT_TRUE(e.bids.empty() && e.asks.empty()) << text;
    }
}

// A string may carry one leading C and then one leading H, in either letter case: CH12 reads 12
// but HC12 reads 0. Plain numbers are taken as they are. Empty, space-led, NaN or overflowing
// strings, a missing key, a boolean and a non-object all read 0.
TEST(PollParsers, BrokerSnapshotFields) {
    struct Row {
        const char* entry;
        double v;
    } rows[] = {{R"({"31": "C101.5"})", 101.5}, {R"({"31": "H99"})", 99}, {R"({"31": "CH12"})", 12},
                {R"({"31": "HC12"})", 0}, {R"({"31": "c12"})", 12}, {R"({"31": "h12"})", 12},
                {R"({"31": 55})", 55}, {R"({"31": ""})", 0}, {R"({"31": " 1"})", 0}, {R"({"31": "NaN"})", 0},
                {R"({"31": "1e999"})", 0}, {R"({"84": 1})", 0}, {R"({"31": true})", 0}, {R"([1])", 0}};
    for (const auto& r : rows) EXPECT_EQ(ibkr_snapshot_field(J(r.entry), "31"), r.v) << r.entry;
}

// An event needs a string name and a numeric timestamp, so the string timestamp and the nameless
// entry are dropped. A type that is not a string becomes "other".
TEST(PollParsers, CalendarDocumentsAndTypes) {
    auto ev = parse_calendar_events(R"([{"name": "CPI", "timestamp": 1718000000, "type": "macro"},
        {"name": "FOMC", "timestamp": "1718"}, {"timestamp": 5}, {"name": "NFP", "timestamp": 1718100000.5, "type": 7}])");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ((std::tuple{ev[0].name, ev[0].type, ev[0].timestamp}), (std::tuple{"CPI", "macro", 1718000000.0}));
    EXPECT_EQ((std::tuple{ev[1].name, ev[1].type, ev[1].timestamp}), (std::tuple{"NFP", "other", 1718100000.5}));
    // Anything but a JSON array at the top yields no events, including a valid array followed by
    // more text.
    for (const char* t : {"{}", "[]", "nope", "[1] x"}) EXPECT_TRUE(parse_calendar_events(t).empty()) << t;
    // A time past a double's range reads as an infinity: the event is left out.
    EXPECT_TRUE(parse_calendar_events(R"([{"name": "A", "timestamp": 1e309}, {"name": "B", "timestamp": -1e400}])")
                    .empty());
    struct Row {
        const char* type;
        double code;
    } rows[] = {{"CPI", 2}, {"Cpi", 2}, {"jobs", 3}, {"NFP", 3}, {"fomc ", 99}, {"other", 99}, {"PCE", 7}};
    for (const auto& r : rows) EXPECT_EQ(calendar_type_code(r.type), r.code) << r.type;
}

// Paths split on dots and skip empty segments: "..price." finds price, and "" stays at the root
// object, which is not a number and reads 0. Numeric segments index arrays and are plain keys in
// objects, "-1" and the 20-digit key included. A string leaf counts only if the whole string is a
// finite number: "1e3" gives 1000, while " 1", "1e999" and "inf" give 0.
TEST(PollParsers, DottedPaths) {
    const auto doc = J(R"({"data": {"quotes": [{"bid": "0.41", "ask": 0.43}]}, "price": 101.5,
        "a": {"-1": 4, "12345678901234567890": 6}, "0": 5, "s": " 1", "e": "1e3", "big": "1e999", "inf": "inf",
        "x.y": 8})");
    struct Row {
        std::optional<std::string> path;
        double v;
    } rows[] = {{"data.quotes.0.bid", 0.41}, {"data.quotes.0.ask", 0.43}, {"data.quotes.1.bid", 0},
                {"data.quotes", 0}, {std::nullopt, 101.5}, {"0", 5}, {"a.-1", 4}, {"a.12345678901234567890", 6},
                {"s", 0}, {"e", 1000}, {"big", 0}, {"inf", 0}, {"..price.", 101.5}, {"", 0}, {"x.y", 0}};
    // Every miss reads 0 rather than failing, whether an index is past the end or the path ends on
    // an array.
    for (const auto& r : rows) EXPECT_EQ(json_path_number(doc, r.path, "price"), r.v) << r.path.value_or("<none>");
    EXPECT_EQ(json_path_number(J("[7, 8]"), std::string("0"), "price"), 7);
    // A leading + is accepted in an array index.
    EXPECT_EQ(json_path_number(J("[7, 8]"), std::string("+1"), "price"), 8);
    // With only empty segments the path resolves to the root, here the number itself.
    EXPECT_EQ(json_path_number(J("3.5"), std::string("..."), "price"), 3.5);
    // With no path the fallback key is looked up whole, not split on dots, so "x.y" is found here
    // while the path "x.y" above reads 0.
    EXPECT_EQ(json_path_number(J(R"({"x.y": 8})"), std::nullopt, "x.y"), 8);
}

TEST(PollParsers, ScoreboardAndWeatherTexts) {
    // The status name maps to a short lowercase word; a non-string name gives "unknown".
    EXPECT_EQ(espn_event_status(J(R"({"status": {"type": {"name": "STATUS_FINAL"}}})")), "final");
    EXPECT_EQ(espn_event_status(J(R"({"status": {"type": {"name": 3}}})")), "unknown");
    struct Row {
        const char* text;
        double v;
    } rows[] = {{"10 mph", 10}, {"5 to 10 mph", 5}, {"7.5 mph", 7.5}, {"Calm", 0}, {"1.2.3 mph", 0}};
    // Wind text yields its first number, the lower bound of a range. Text with no number, or a
    // malformed one like 1.2.3, gives 0.
    for (const auto& r : rows) EXPECT_EQ(parse_wind_speed(r.text), r.v) << r.text;
    // Severity names are ranked ignoring letter case; unrecognised names rank 0.
    EXPECT_EQ(nws_severity_rank("SEVERE"), 3);
    EXPECT_EQ(nws_severity_rank("Extreme"), 4);
    EXPECT_EQ(nws_severity_rank("Unknown"), 0);
}

// Call data is an eight-digit selector followed by 32-byte words. Word 6, counting from 0, holds
// the size: 25,000,000 becomes 25.0, a scale of 10^6.
TEST(PollParsers, ExchangeCallsInPendingTransactions) {
    const std::string size6 = word("17d7840");  // 25,000,000
    auto args = [&](size_t words) {
        std::string a;
        for (size_t i = 0; i < words; ++i) a += i == 6 ? size6 : word("");
        return a;
    };
    auto c = decode_ctf_call("0xfe729aaf" + args(8));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size, 25.0);
    EXPECT_TRUE(c->is_buy);
    // Data one hex digit short, an unknown selector, and the known selector in upper case are all
    // rejected.
    EXPECT_FALSE(decode_ctf_call("0xfe729aaf" + args(8).substr(1)));
    EXPECT_FALSE(decode_ctf_call("0xa9059cbb" + args(8)));
    EXPECT_FALSE(decode_ctf_call("0xFE729AAF" + args(8)));
    // This selector is accepted without the 0x prefix and reads its side from a ninth word. A
    // value of 1 marks a sell; zero, or a word that is not valid hex, leaves it a buy.
    EXPECT_FALSE(decode_ctf_call("d798eff6" + args(8) + word("1"))->is_buy);
    EXPECT_TRUE(decode_ctf_call("d798eff6" + args(9))->is_buy);
    EXPECT_TRUE(decode_ctf_call("d798eff6" + args(8) + "zz" + word("").substr(2))->is_buy);
}

TEST(PollParsers, OracleRounds) {
    // Builds a JSON-RPC reply whose result is five 32-byte words, with the answer second and the
    // update time fourth.
    auto round = [](const std::string& answer, const std::string& updated, const char* prefix = "0x") {
        return std::string(R"({"result": ")") + prefix + word("1") + answer + word("") + updated + word("1") + "\"}";
    };
    auto ok = [](const std::variant<RoundData, std::string>& v) {
        EXPECT_TRUE(std::holds_alternative<RoundData>(v)) << std::get<std::string>(v);
        return std::get<RoundData>(v);
    };
    // The answer word is 2000 scaled by 10^8, so 8 decimals give 2000.0; the update word reads
    // 1,710,270,400.
    RoundData r = ok(decode_latest_round_data(round(word("2e90edd000"), word("65f0a7c0")), 8));
    EXPECT_EQ(r.price, 2000.0);
    EXPECT_EQ(r.updated_at, 1710270400.0);
    // An all-f word is -1 as a signed 256-bit value, so 2 decimals give -0.01.
    EXPECT_EQ(ok(decode_latest_round_data(round(std::string(64, 'f'), word("1")), 2)).price, -0.01);
    // every digit of the word counts: 2^200 is above the low 128 bits
    EXPECT_EQ(ok(decode_latest_round_data(round(word("1" + std::string(50, '0')), word("1"), "0X"), 0)).price,
              std::ldexp(1.0, 200));
    // The update time is also read over all 256 bits: a 1 followed by 63 zero digits is 2^252.
    EXPECT_EQ(ok(decode_latest_round_data(round(word("1"), "1" + std::string(63, '0')), 0)).updated_at,
              std::ldexp(1.0, 252));
    // An error object lends its message, and an empty result with a null error gives the
    // unknown-RPC text. A non-string result or a non-object body reports the missing field. A
    // result of 319 hex digits, one short of five words, fails decoding, and so does a non-hex
    // digit.
    struct Row {
        std::string body;
        const char* error;
    } rows[] = {{R"({"result": "0x", "error": null})", "RPC error: unknown RPC error"},
                {R"({"error": {"message": "execution reverted"}})", "RPC error: execution reverted"},
                {R"({"result": 7})", "missing 'result' field"},
                {R"([1])", "missing 'result' field"},
                {std::string(R"({"result": "0x)") + std::string(319, '0') + "\"}", "failed to decode latestRoundData"},
                {round(word("g"), word("1")), "failed to decode latestRoundData"}};
    for (const auto& row : rows) {
        auto v = decode_latest_round_data(row.body, 8);
        ASSERT_TRUE(std::holds_alternative<std::string>(v)) << row.body;
        EXPECT_EQ(std::get<std::string>(v), row.error);
    }
    auto bad = decode_latest_round_data("{", 8);
    // A body that does not parse gets this prefix ahead of the parser's message.
    EXPECT_EQ(std::get<std::string>(bad).rfind("invalid JSON: ", 0), 0u);
}

TEST(PollParsers, KeysAreRedactedInEveryForm) {
    // The key is replaced in its raw form and in URL-encoded forms, where / may appear as %2F and
    // a space as + or %20.
    EXPECT_EQ(redact_key("GET ?api_key=a%2Fb+c&x and a/b c", "a/b c"), "GET ?api_key=[REDACTED]&x and [REDACTED]");
    EXPECT_EQ(redact_key("path a%2Fb%20c", "a/b c"), "path [REDACTED]");
    // An empty key replaces nothing.
    EXPECT_EQ(redact_key("nothing", ""), "nothing");
}
