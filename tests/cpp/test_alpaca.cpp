// Alpaca adapter parts that need no server: the order number texts, the
// paper flag, and the checks made before any request is sent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exchanges/alpaca.hpp"
#include "net/runtime.hpp"

using namespace quorvel;

namespace {
std::unique_ptr<AlpacaClient> client() {
    std::shared_ptr<net::Runtime> rt(std::move(net::Runtime::create(1).value()));
    // A host that is never resolved: every test here fails before sending.
    return std::move(AlpacaClient::create("key", "secret", "https://unused.invalid", false, rt).value());
}
}  // namespace

// format_decimal writes at most nine decimals and drops trailing zeros: 1/3 gives "0.333333333",
// 1e-10 rounds to "0", and -1e-12 rounds to zero but keeps its sign as "-0". NaN and both
// infinities all come out as "0".
TEST(Alpaca, FormatDecimal) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, const char*> cases[] = {
        {10.0, "10"},          {0.1, "0.1"},           {1.25, "1.25"},
        {1.0 / 3, "0.333333333"}, {2.0 / 3, "0.666666667"}, {0.0009765625, "0.000976562"},  // a tie goes to even
        {1e-10, "0"},          {1e20, "100000000000000000000"}, {-2.5, "-2.5"},
        {-1e-12, "-0"},        {0.0, "0"},             {std::nan(""), "0"},
        {inf, "0"},            {-inf, "0"},            {187.25, "187.25"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(AlpacaClient::format_decimal(v), want) << v;
}

// A missing URL counts as paper. Otherwise only the exact lowercase https paper host counts, alone
// or followed by "/" or a path. A longer host ("marketsx"), upper case or http do not count.
TEST(Alpaca, PaperFlagFromTheBaseUrl) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true},
        {"https://paper-api.alpaca.markets", true},
        {"https://paper-api.alpaca.markets/v2", true},
        {"https://paper-api.alpaca.markets/", true},
        {"https://paper-api.alpaca.marketsx", false},
        {"HTTPS://PAPER-API.ALPACA.MARKETS", false},
        {"http://paper-api.alpaca.markets", false},
        {"https://api.alpaca.markets", false},
        {"https://example.test", false},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(AlpacaClient::paper_for(url), want) << url.value_or("None");
    // These lengths pin both constants, so adding a trailing slash or any other change of length
    // fails here.
    EXPECT_EQ(AlpacaClient::kPaperUrl.size(), 32u);
    EXPECT_EQ(AlpacaClient::kLiveUrl.size(), 26u);

    std::shared_ptr<net::Runtime> rt(std::move(net::Runtime::create(1).value()));
    // With no URL given, the flag picks kPaperUrl or kLiveUrl. A given URL is kept whatever the
    // flag is, as the third client, made with the flag set to true, shows.
    auto paper = std::move(AlpacaClient::create("", "", std::nullopt, true, rt).value());
    auto live = std::move(AlpacaClient::create("", "", std::nullopt, false, rt).value());
    auto given = std::move(AlpacaClient::create("", "", "https://x.test/", true, rt).value());
    EXPECT_EQ(paper->base_url(), AlpacaClient::kPaperUrl);
    EXPECT_EQ(live->base_url(), AlpacaClient::kLiveUrl);
    EXPECT_EQ(given->base_url(), "https://x.test/");  // used unchanged
    EXPECT_EQ(given->name(), "alpaca");
}

// Each id is checked before any request. The cases reject empty ids, '/', '.', space, ':' and
// non-ASCII bytes, while letters, digits, '-' and '_' pass through to the network.
TEST(Alpaca, CancelIdsAreCheckedBeforeSending) {
    auto c = client();
    const std::pair<std::string, std::string> cases[] = {
        {"", "exchange error: alpaca: order_id is empty"},
        {"abc/def", "exchange error: alpaca: invalid characters in order_id"},
        {"..", "exchange error: alpaca: invalid characters in order_id"},
        {"a.b", "exchange error: alpaca: invalid characters in order_id"},
        {"a b", "exchange error: alpaca: invalid characters in order_id"},
        {"a:b", "exchange error: alpaca: invalid characters in order_id"},
        {"a\xc3\xa9", "exchange error: alpaca: invalid characters in order_id"},
        // A valid id is sent, and the unresolvable host fails it.
        {"904837e3-3b76-47ec-b432-046db621571b", "exchange error: alpaca cancel failed for order 904837e3-"},
        {"Ab_9", "exchange error: alpaca cancel failed for order Ab_9: "},
    };
    for (const auto& [id, text] : cases) {
        auto r = c->cancel_order(id);
        ASSERT_FALSE(r.ok()) << id;
        // Only the prefix is compared, since what follows it in a failure's text is not fixed by
        // this test.
        EXPECT_EQ(r.error().to_string().substr(0, text.size()), text) << id;
    }
}

// Size is checked before price, so size 0 with price -1 reports the size. A size must be finite
// and above zero, so -0.0 is refused too. A limit price must also be finite and above zero.
TEST(Alpaca, OrderChecksComeBeforeAnyRequest) {
    auto c = client();
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double size, price;
        OrderType type;
        TimeInForce tif;
        const char* text;
    };
    // 1e-10 passes the size check but would be written as "0" at nine decimals, as the
    // format_decimal cases show. It is therefore refused as a validation error rather than sent.
    const Case cases[] = {
        {-1.0, 5.0, OrderType::Limit, TimeInForce::GTC, "exchange error: invalid size for Alpaca: -1"},
        {nan, 5.0, OrderType::Limit, TimeInForce::GTC, "exchange error: invalid size for Alpaca: NaN"},
        {inf, 5.0, OrderType::Market, TimeInForce::GTC, "exchange error: invalid size for Alpaca: inf"},
        {-0.0, 5.0, OrderType::Limit, TimeInForce::GTC, "exchange error: invalid size for Alpaca: -0"},
        {0.0, -1.0, OrderType::Limit, TimeInForce::GTC, "exchange error: invalid size for Alpaca: 0"},  // size first
        {1.0, 0.0, OrderType::Limit, TimeInForce::GTC, "exchange error: invalid price for Alpaca limit order: 0"},
        {1.0, -inf, OrderType::Limit, TimeInForce::GTC, "exchange error: invalid price for Alpaca limit order: -inf"},
        {1.0, 5.0, OrderType::Limit, TimeInForce::GTD,
         "validation error: alpaca: GTD time-in-force is not supported (orders carry no expiry)"},
        {1e-10, 5.0, OrderType::Market, TimeInForce::Day,
         "validation error: alpaca: size 0.0000000001 cannot be sent with nine decimals (it would be sent as 0)"},
        // A market order's price is neither checked nor sent: it reaches the network.
        {1.0, nan, OrderType::Market, TimeInForce::Day, "exchange error: alpaca order failed for MKT: "},
    };
    for (const auto& k : cases) {
        OrderRequest r;
        r.market_id = "MKT";
        r.size = k.size;
        r.price = k.price;
        r.order_type = k.type;
        r.time_in_force = k.tif;
        auto got = c->submit_order(r);
        ASSERT_FALSE(got.ok()) << k.text;
        EXPECT_EQ(got.error().to_string().substr(0, std::string(k.text).size()), k.text);
    }
}

// Plain http, a user name with or without a password, a text with no scheme, and an empty text all
// fail creation with the same message.
TEST(Alpaca, BaseUrlMustBeHttpsWithoutUserinfo) {
    std::shared_ptr<net::Runtime> rt(std::move(net::Runtime::create(1).value()));
    for (const char* url : {"http://x.test", "https://u:p@x.test", "https://u@x.test", "x.test", ""}) {
        auto c = AlpacaClient::create("k", "s", std::string(url), false, rt);
        ASSERT_FALSE(c.ok()) << url;
        EXPECT_EQ(c.error().to_string(),
                  "exchange error: alpaca: api_url must be an https URL without user name or password");
    }
}
