// Feed settings from start_feed's arguments, their debug text (secrets
// masked) and the guarded URL of each kind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "feeds/config.hpp"

using namespace quorvel::feeds;

namespace {
std::string text_of(const std::string& kind, const std::string& json, double interval = 5.0,
                    const std::string& symbol = "", const std::string& url = "") {
    auto c = build_feed_config(kind, symbol, url, interval, json);
    EXPECT_TRUE(c.ok()) << kind << " " << json;
    return c.ok() ? debug_text(c.value()) : "";
}
}  // namespace

TEST(FeedConfig, DebugTextsOfTheKinds) {
    struct Row {
        const char* kind;
        const char* json;
        double interval;
        const char* expected;
    } rows[] = {
        {"predictit", R"({"market_id": 7, "interval": 60})", 5.0,
         "PredictIt { market_id: 7, contract_id: None, interval_secs: 60.0 }"},
        {"predictit", R"({"market_id": 7, "contract_id": "12", "interval": "30"})", 0.25,
         "PredictIt { market_id: 7, contract_id: None, interval_secs: 0.25 }"},
        {"nws", "{}", 5.0,
         R"(NWS { mode: "forecast", office: "", grid_x: 0, grid_y: 0, state: "", user_agent: "Quorvel-SDK/0.5.0", interval_secs: 5.0 })"},
        {"nws", "[1]", 1e-5,
         R"(NWS { mode: "forecast", office: "", grid_x: 0, grid_y: 0, state: "", user_agent: "Quorvel-SDK/0.5.0", interval_secs: 1e-5 })"},
        {"chainlink", R"({"contract_address": "0xA", "rpc_url": "https://n.example/", "decimals": 264})", 1e16,
         R"(Chainlink { contract_address: "0xA", rpc_url: "https://n.example/", decimals: 8, interval_secs: 1e16 })"},
        {"mempool", R"({"rpc_url": "https://n.example/", "ctf_addresses": [1, 2]})", 5.0,
         R"(Mempool { rpc_url: "https://n.example/", ctf_addresses: [], interval_secs: 5.0 })"},
        {"mempool", R"({"rpc_url": "https://n.example/", "ctf_addresses": ["0xABCDEF", 3]})", 5.0,
         R"(Mempool { rpc_url: "https://n.example/", ctf_addresses: ["0xabcdef"], interval_secs: 5.0 })"},
        {"alpaca", R"({"symbols": ["AAPL", 3], "api_key": "K123", "api_secret": ""})", 5.0,
         R"(Alpaca { symbols: ["AAPL"], api_key: "***", api_secret: "", data_source: "iex" })"},
        {"robinhood", R"({"symbols": ["BTC"], "api_url": ""})", 5.0,
         R"(Robinhood { symbols: ["BTC"], api_key: "", api_url: Some(""), interval_secs: 5.0 })"},
        {"robinhood", R"({"symbols": ["BTC"], "api_url": 5})", 5.0,
         R"(Robinhood { symbols: ["BTC"], api_key: "", api_url: None, interval_secs: 5.0 })"},
        {"ibkr", R"({"conids": ["1"], "access_token": "tok"})", 5.0,
         R"(IBKR { conids: ["1"], access_token: "***", api_url: "https://api.ibkr.com/v1/api", interval_secs: 5.0 })"},
        {"espn", R"({"sport": "a\"b", "league": "x\ny"})", 5.0,
         R"(ESPN { sport: "a\"b", league: "x\ny", event_id: None, interval_secs: 5.0 })"},
        {"calendar", R"({"events_json": [1]})", 5.0,
         R"(Calendar { events_json: "[]", api_url: "", interval_secs: 5.0 })"},
    };
    for (const Row& r : rows) EXPECT_EQ(text_of(r.kind, r.json, r.interval), r.expected) << r.kind << " " << r.json;
    EXPECT_EQ(text_of("binance_ws", "not json", 5.0, "BTCUSDT"), R"(BinanceWS { symbol: "BTCUSDT" })");
    EXPECT_EQ(text_of("rest", "", std::nan(""), "", "https://h/p?api_key=S3CRET&x=1"),
              R"(REST { url: "https://h/p?api_key=***&x=1", interval_secs: NaN })");
    EXPECT_EQ(text_of("rest", "", -std::numeric_limits<double>::infinity(), "", "https://u:pw@h/p?token=abc"),
              R"(REST { url: "https://u:***@h/p?token=***", interval_secs: -inf })");
    auto t = build_feed_config("treasury", "", "", 5.0, "{}");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(std::get<Treasury>(t.value()).series_ids,
              (std::vector<std::string>{"DGS1MO", "DGS3MO", "DGS6MO", "DGS1", "DGS2", "DGS5", "DGS10", "DGS20",
                                        "DGS30"}));
    auto m = build_feed_config("mempool", "", "", 5.0, R"({"rpc_url": "x"})");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(std::get<Mempool>(m.value()).ctf_addresses.size(), 2u);
}

TEST(FeedConfig, MaskedUrls) {
    struct Row {
        const char* url;
        const char* masked;
    } rows[] = {
        // a user name without a password is the credential itself
        {"https://TOKEN@h/p", "https://***@h/p"},
        {"https://tok:@h/", "https://***:@h/"},
        {"https://u:pw@h/", "https://u:***@h/"},
        {"https://@h/", "https://@h/"},
        {"https://h/a@b", "https://h/a@b"},
        {R"(https:\\TOKEN@h\p)", R"(https:\\***@h\p)"},
        // path segments of 20+ letters, digits, '-' or '_' with both a letter and a digit
        {"https://mainnet.example.io/v3/9aa3d95b3bc440fa88ea12eaa4456161",
         "https://mainnet.example.io/v3/***"},
        {"https://n.example/v2/AbC-dEf_123456789012/x?y=1", "https://n.example/v2/***/x?y=1"},
        {R"(https://n.example/a1b2c3d4e5f6g7h8i9j0\k)", R"(https://n.example/***\k)"},
        {"https://n.example/a1b2c3d4e5f6g7h8i9j/", "https://n.example/a1b2c3d4e5f6g7h8i9j/"},
        {"https://n.example/abcdefghijklmnopqrstuvwxyz/12345678901234567890/",
         "https://n.example/abcdefghijklmnopqrstuvwxyz/12345678901234567890/"},
        {"https://n.example/price/BTC-USD/0x4bfb41d5", "https://n.example/price/BTC-USD/0x4bfb41d5"},
        {"https://n.example/a1b2c3d4e5f6g7h8i9j0.json", "https://n.example/a1b2c3d4e5f6g7h8i9j0.json"},
        {"https://n.example/p?q=a1b2c3d4e5f6g7h8i9j0#a1b2c3d4e5f6g7h8i9j0",
         "https://n.example/p?q=a1b2c3d4e5f6g7h8i9j0#a1b2c3d4e5f6g7h8i9j0"},
        {"https://a1b2c3d4e5f6g7h8i9j0.example/", "https://a1b2c3d4e5f6g7h8i9j0.example/"},
        {"https://T@n.example/v3/9aa3d95b3bc440fa88ea12eaa4456161?apikey=k&x=1",
         "https://***@n.example/v3/***?apikey=***&x=1"},
        // tokens in the fragment, JSON Web Tokens, ';'-separated parameters
        {"https://n.example/cb#access_token=AT1&token_type=bearer&state=s",
         "https://n.example/cb#access_token=***&token_type=***&state=s"},
        {"https://n.example/p?x=1#t?token=T", "https://n.example/p?x=1#t?token=***"},
        {"https://n.example/s/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln/x", "https://n.example/s/***/x"},
        {"https://n.example/s/eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0./x", "https://n.example/s/***/x"},
        {"https://n.example/p?jwt=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln&x=1", "https://n.example/p?jwt=***&x=1"},
        {"https://n.example/p;token=T;v=1?a=1;auth=A&b=2", "https://n.example/p;token=***;v=1?a=1;auth=***&b=2"},
        {"https://n.example/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln;session=1", "https://n.example/***;session=1"},
        // dotted names that are no tokens stay
        {"https://n.example/a/report.v2.pdf", "https://n.example/a/report.v2.pdf"},
        {"https://n.example/a/eyes.ok.x", "https://n.example/a/eyes.ok.x"},
        {"https://n.example/a/eyJhbGciOiJIUzI1NiJ9..c2ln", "https://n.example/a/eyJhbGciOiJIUzI1NiJ9..c2ln"},
        {"https://n.example/a/eyJhbGciOiJIUzI1NiJ9.eyJ9.c2ln.x", "https://n.example/a/eyJhbGciOiJIUzI1NiJ9.eyJ9.c2ln.x"},
    };
    for (const Row& r : rows) EXPECT_EQ(mask_url(r.url), r.masked) << r.url;
}

// What a peer quoting the URL back must not show: exactly the parts mask_url hides.
TEST(FeedConfig, UrlSecretsAreWhatTheMaskHides) {
    using V = std::vector<std::string>;
    EXPECT_EQ(url_secrets("https://T@n.example/v3/9aa3d95b3bc440fa88ea12eaa4456161?apikey=k&x=1"),
              (V{"T", "9aa3d95b3bc440fa88ea12eaa4456161", "k"}));
    EXPECT_EQ(url_secrets("https://u:pw@n.example/p;token=T;v=1?q=a1&auth=A#access_token=AT1"),
              (V{"pw", "T", "A", "AT1"}));
    EXPECT_EQ(url_secrets("https://n.example/price/BTC-USD?q=abc"), V{});
}

TEST(FeedConfig, GuardedUrlsOfTheKinds) {
    auto url_of = [](const char* kind, const char* json, const char* url = "") {
        auto c = build_feed_config(kind, "", url, 5.0, json);
        EXPECT_TRUE(c.ok());
        return guarded_url(c.value());
    };
    EXPECT_EQ(url_of("rest", "", "https://a/"), "https://a/");
    EXPECT_EQ(url_of("rest_json_path", R"({"url": "https://b/"})"), "https://b/");
    EXPECT_EQ(url_of("chainlink", R"({"contract_address": "c", "rpc_url": "https://c/"})"), "https://c/");
    EXPECT_EQ(url_of("calendar", "{}"), std::nullopt);
    EXPECT_EQ(url_of("calendar", R"({"api_url": "https://d/"})"), "https://d/");
    // The broker feeds send a bearer token to their base URL: it is guarded too.
    EXPECT_EQ(url_of("ibkr", R"({"conids": ["1"], "api_url": "http://127.0.0.1:5000/v1/api"})"),
              "http://127.0.0.1:5000/v1/api");
    EXPECT_EQ(url_of("ibkr", R"({"conids": ["1"]})"), "https://api.ibkr.com/v1/api");
    EXPECT_EQ(url_of("robinhood", R"({"symbols": ["x"]})"), std::nullopt);
    EXPECT_EQ(url_of("robinhood", R"({"symbols": ["x"], "api_url": ""})"), "");
}

#include "feeds/poll.hpp"

TEST(PollFrame, IntervalRule) {
    const PollFrame rest_json_path{"t", "m", 1.0, 5.0, 10.0};
    const PollFrame treasury{"t", "m", 60.0, 300.0, 15.0};
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const PollFrame* f;
        double asked, expected;
    } rows[] = {{&rest_json_path, 0.2, 1.0}, {&rest_json_path, 2.5, 2.5}, {&rest_json_path, 0.0, 5.0},
                {&rest_json_path, -1.0, 5.0}, {&rest_json_path, std::nan(""), 5.0}, {&rest_json_path, inf, 5.0},
                {&treasury, 10.0, 60.0}, {&treasury, 600.0, 600.0}, {&treasury, -inf, 300.0}};
    for (const Row& r : rows) EXPECT_EQ(resolve_interval(*r.f, r.asked), r.expected) << r.asked;
}
