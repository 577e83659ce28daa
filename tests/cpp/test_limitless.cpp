// Limitless adapter parts that need no server: the amount overflows (out of
// reach of the engine's risk limits from Python), the registry lookups and
// separators, and the reading of venue trade times for the fill watermark.
#include <gtest/gtest.h>

#include "crypto/encodings.hpp"
#include "exchanges/limitless.hpp"
#include "net/runtime.hpp"

using namespace quorvel;

namespace {
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// Each test builds its own client on a one-thread runtime, with the key above as its third
// credential, from which the address checked below comes.
std::unique_ptr<LimitlessClient> client() {
    std::shared_ptr<net::Runtime> rt(std::move(net::Runtime::create(1).value()));
    // A host that is never resolved: every test here fails before sending.
    return std::move(LimitlessClient::create({"k", "o", std::string(kKey), "https://unused.invalid"}, rt).value());
}

// A buy of the Yes side for market "m" and token "1"; only size and price vary between cases.
OrderRequest order(double size, double price) {
    OrderRequest r;
    r.market_id = "m";
    r.token_id = "1";
    r.side = Side::Yes;
    r.order_side = OrderSide::Buy;
    r.size = size;
    r.price = price;
    return r;
}
}  // namespace

// The orders' slug "m" is registered first; then a price*size past 128 bits, a size alone past it
// at a tiny price, an infinite price and a size at or below zero each fail with their own text.
TEST(Limitless, AmountsBeyond128BitsAreValidationErrors) {
    auto c = client();
    ASSERT_TRUE(c->register_exchange_address("m", "0xa4409d988ca2218d956beefd3874100f444f0dc3").ok());
    const std::tuple<double, double, const char*> cases[] = {
        {1e40, 1e10, "validation error: Order price*size amount overflow"},
        {1e33, 1e-6, "validation error: Order size amount overflow"},
        {1e300, 1e300, "validation error: Order price*size amount overflow"},
        {0.5, 1.0 / 0.0, "exchange error: limitless: invalid price: inf"},
        {-1.0, 0.5, "exchange error: limitless: invalid size: -1"},
        {0.0, 0.5, "exchange error: limitless: invalid size: 0"},
    };
    // The whole error text must match, not just a prefix.
    for (const auto& [size, price, text] : cases) {
        auto r = c->submit_order(order(size, price));
        ASSERT_FALSE(r.ok()) << size;
        EXPECT_EQ(r.error().to_string(), text) << size;
    }
}

// Registering slug "s" a second time moves it to the new address, which is accepted with a "0x"
// prefix and in upper case and shown in lower case, while the first address's domain separator
// stays cached.
TEST(Limitless, RegistryKeepsEverySeparatorAndMovesSlugs) {
    auto c = client();
    // The published address of this key (the web3 documentation's example account).
    EXPECT_EQ(crypto::address_hex(c->address()), "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
    const std::string a = "a4409d988ca2218d956beefd3874100f444f0dc3", b = "5A38AFC17F7E97AD8D6C547DDB837E40B4AEDFC6";
    ASSERT_TRUE(c->register_exchange_address("s", a).ok());
    ASSERT_TRUE(c->register_exchange_address("s", "0x" + b).ok());
    auto moved = c->exchange_address_for("s");
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(crypto::address_hex(moved.value()), "0x5a38afc17f7e97ad8d6c547ddb837e40b4aedfc6");
    // The first address, rebuilt from its hex as raw bytes.
    crypto::Address first{};
    auto raw = crypto::hex_decode(a).value();
    std::copy(raw.begin(), raw.end(), first.begin());
    auto kept = c->domain_separator_for(first);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value(), crypto::eip712_domain_separator("Limitless CTF Exchange", 8453, first));
    // An address never registered, with only its last byte set, has no cached separator.
    crypto::Address other{};
    other[19] = 1;
    EXPECT_EQ(c->domain_separator_for(other).error().to_string(),
              "exchange error: limitless: domain separator not cached for address "
              "0x0000000000000000000000000000000000000001");
    // Slugs match case-sensitively: "S" is not "s".
    EXPECT_EQ(c->exchange_address_for("S").error().to_string(),
              "exchange error: limitless: no exchange address registered for slug 'S'. Call "
              "register_limitless_exchange_address() first.");
}

// Seconds pass through, milliseconds (1765000000123) are divided by 1000 and microseconds by a
// million, while NaN and infinity give 0.
TEST(Limitless, TradeTimesForTheWatermark) {
    const std::pair<double, double> cases[] = {
        {0.0, 0.0},           {1765000000.0, 1765000000.0}, {1765000000.5, 1765000000.5},
        {1765000000123.0, 1765000000.123}, {1765000000123456.0, 1765000000.123456},
        {0.0 / 0.0, 0.0},     {1.0 / 0.0, 0.0},
    };
    for (const auto& [in, want] : cases) EXPECT_DOUBLE_EQ(limitless_trade_secs(in), want) << in;
}
