// Kalshi adapter parts that need no server: cancel ids checked before any
// request, the missing-credential texts, and the venue time stamps.
#include <gtest/gtest.h>

#include "exchanges/kalshi.hpp"
#include "net/runtime.hpp"

using namespace quorvel;

namespace {
std::unique_ptr<KalshiClient> client(std::optional<std::string> key = "k") {
    std::shared_ptr<net::Runtime> rt(std::move(net::Runtime::create(1).value()));
    // A host that is never resolved: every test here fails before sending.
    return std::move(KalshiClient::create({std::nullopt, std::nullopt, key, "https://unused.invalid/trade-api/v2"},
                                          rt).value());
}
}  // namespace

TEST(Kalshi, CancelIdsAreCheckedBeforeSigningOrSending) {
    auto c = client();
    const std::pair<std::string, std::string> cases[] = {
        {"", "exchange error: kalshi: order_id is empty"},
        {"abc/def", "exchange error: kalshi: invalid characters in order_id"},
        {"abc?x=1", "exchange error: kalshi: invalid characters in order_id"},
        {"..", "exchange error: kalshi: invalid characters in order_id"},
        {"a b", "exchange error: kalshi: invalid characters in order_id"},
        {"a\xc3\xa9", "exchange error: kalshi: invalid characters in order_id"},
        // A valid id reaches the signing step, which fails without a key.
        {"7f3e-AB_12", "exchange error: kalshi: RSA private key required."},
    };
    for (const auto& [id, text] : cases) {
        auto r = c->cancel_order(id);
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error().to_string().substr(0, text.size()), text) << id;
    }
    auto no_key = client(std::nullopt);
    EXPECT_EQ(no_key->cancel_order("abc").error().to_string(),
              "exchange error: kalshi: api_key (key_id) required for authenticated requests");
    // Without credentials nothing is polled or fetched (and nothing fails).
    EXPECT_TRUE(no_key->poll_fills().empty());
    EXPECT_TRUE(no_key->fetch_positions().value().empty());
    EXPECT_EQ(no_key->cancel_all().value(), 0u);
}

TEST(Kalshi, TimeStamps) {
    const std::pair<const char*, double> cases[] = {
        {"2024-01-02T03:04:05Z", 1704164645.0},
        {"2024-01-02T03:04:05.5Z", 1704164645.5},
        {"2024-01-02T03:04:05+00:00", 1704164645.0},
        {"2024-01-02T05:04:05+02:00", 1704164645.0},
        {"2024-01-01T22:04:05.25-05:00", 1704164645.25},
        {"2024-01-01T22:04:05-0500", 1704164645.0},
        {"2024-02-29T00:00:00Z", 1709164800.0},
        {"1700000000", 1700000000.0},
        {"1700000000.5", 1700000000.5},
        {"2023-02-29T00:00:00Z", 0.0},
        {"2024-02-30T00:00:00Z", 0.0},
        {"2024-01-02 03:04:05", 0.0},
        {"2024-01-02T03:04:05+2", 0.0},
        {"2024-01-02T24:00:00Z", 0.0},
        {"2024-13-02T03:04:05Z", 0.0},
        {"2024-01-02T03:04Z", 1704164640.0},  // seconds may be left off
        {"", 0.0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(kalshi_parse_time(text), want) << text;
}
