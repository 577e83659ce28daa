// Coinbase adapter parts that need no server: cancel ids checked before any
// token is made or request sent, the key-parse text, and the limit-price
// rounding rule at its edges (carries, whole prices, refusals).
#include <gtest/gtest.h>

#include <cmath>

#include "exchanges/coinbase.hpp"
#include "net/runtime.hpp"

using namespace quorvel;

namespace {
std::unique_ptr<CoinbaseClient> client() {
    std::shared_ptr<net::Runtime> rt(std::move(net::Runtime::create(1).value()));
    // A host that is never resolved: every test here fails before sending.
    return std::move(CoinbaseClient::create({"key", "", "https://unused.invalid/api/v3/brokerage"}, rt).value());
}
}  // namespace

TEST(Coinbase, CancelIdsAreCheckedBeforeSigningOrSending) {
    auto c = client();
    const std::pair<std::string, std::string> cases[] = {
        {"", "exchange error: coinbase: order_id is empty"},
        {"abc/def", "exchange error: coinbase: invalid characters in order_id"},
        {"a.b", "exchange error: coinbase: invalid characters in order_id"},
        {"a b", "exchange error: coinbase: invalid characters in order_id"},
        {"a:b", "exchange error: coinbase: invalid characters in order_id"},
        {"a\xc3\xa9", "exchange error: coinbase: invalid characters in order_id"},
        // A valid id reaches the token step, which fails without a key.
        {"7f3e-AB_12", "exchange error: coinbase: failed to parse EC P-256 PEM private key \u2014 "},
    };
    for (const auto& [id, text] : cases) {
        auto r = c->cancel_order(id);
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error().to_string().substr(0, text.size()), text) << id;
    }
    EXPECT_EQ(c->name(), "coinbase");
    EXPECT_EQ(CoinbaseClient::default_api_url().size(), 41u);
}

TEST(Coinbase, LimitPricesRoundTowardTheSafeSide) {
    const struct {
        double price;
        OrderSide side;
        const char* text;  // nullptr: refused
    } rows[] = {
        {50000.0, OrderSide::Buy, "50000.00"},
        {0.1 + 0.2, OrderSide::Buy, "0.30"},     // binary noise (0.30000000000000004) is not a digit
        {0.1 + 0.2, OrderSide::Sell, "0.30"},
        {0.29, OrderSide::Buy, "0.29"},
        {99.999, OrderSide::Sell, "100.00"},     // carry through the whole part
        {999.995, OrderSide::Sell, "1000.00"},
        {999.995, OrderSide::Buy, "999.99"},
        {12.3, OrderSide::Sell, "12.30"},
        {1e15, OrderSide::Buy, "1000000000000000.00"},
        {0.009, OrderSide::Buy, nullptr},        // to zero
        {0.009, OrderSide::Sell, nullptr},       // 0.01 is 11% away
        {1.005, OrderSide::Buy, nullptr},        // 0.5% away
    };
    for (const auto& row : rows) {
        auto r = coinbase_limit_price(row.price, row.side);
        if (row.text) {
            ASSERT_TRUE(r.ok()) << row.price << " " << r.error().to_string();
            EXPECT_EQ(r.value(), row.text) << row.price;
        } else {
            ASSERT_FALSE(r.ok()) << row.price;
            EXPECT_EQ(r.error().to_string().substr(0, 27), "validation error: coinbase:") << row.price;
        }
    }
}
