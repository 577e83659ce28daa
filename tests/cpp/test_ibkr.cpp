// Interactive Brokers adapter parts that need no server: the path-segment
// rule, the contract id, execution times, the (empty) list of confirmable
// notices, and the checks that refuse an order or a cancel before anything
// is sent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "exchanges/ibkr.hpp"
#include "net/runtime.hpp"

using namespace quorvel;

namespace {
// Builds a client on a one-thread runtime. Each .value() unwraps a creation result, and no test
// here expects creation to fail.
std::unique_ptr<IbkrClient> client(std::string account = "U1234567") {
    std::shared_ptr<net::Runtime> rt(std::move(net::Runtime::create(1).value()));
    // A host that is never resolved: every test here fails before sending.
    return std::move(IbkrClient::create({"tok", std::move(account), "https://unused.invalid/v1/api"}, rt).value());
}

// A buy order on the long side. Time in force and every other unset field keep OrderRequest's
// defaults.
OrderRequest order(std::string market, double size, double price, OrderType type = OrderType::Limit) {
    OrderRequest r;
    r.market_id = std::move(market);
    r.side = Side::Long;
    r.order_side = OrderSide::Buy;
    r.size = size;
    r.price = price;
    r.order_type = type;
    return r;
}
}  // namespace

TEST(Ibkr, PathSegments) {
    // Letters, digits, hyphen and underscore pass. An empty value has its own message. A space, a
    // slash, "..", non-ASCII bytes or a newline give the invalid-characters message, which names
    // the field passed as the second argument.
    const std::pair<const char*, const char*> cases[] = {
        {"U1234567", nullptr},
        {"DU-12_ab", nullptr},
        {"", "exchange error: ibkr: account_id is empty"},
        {"U 1234", "exchange error: ibkr: invalid characters in account_id"},
        {"U1234/5", "exchange error: ibkr: invalid characters in account_id"},
        {"..", "exchange error: ibkr: invalid characters in account_id"},
        {"U1\xc3\xa9", "exchange error: ibkr: invalid characters in account_id"},
        {"U1\n", "exchange error: ibkr: invalid characters in account_id"},
    };
    for (const auto& [value, text] : cases) {
        auto r = ibkr_check_path_segment(value, "account_id");
        if (!text) {
            EXPECT_TRUE(r.ok()) << value;
        } else {
            ASSERT_FALSE(r.ok()) << value;
            EXPECT_EQ(r.error().to_string(), text) << value;
        }
    }
}

TEST(Ibkr, ContractIds) {
    // A signed 64-bit decimal with at most one sign, covering the full int64 range. Surrounding
    // spaces, a decimal point, hex, a doubled sign and one past the maximum all give no value.
    EXPECT_EQ(ibkr_parse_conid("265598"), 265598);
    EXPECT_EQ(ibkr_parse_conid("+42"), 42);
    EXPECT_EQ(ibkr_parse_conid("-7"), -7);
    EXPECT_EQ(ibkr_parse_conid("9223372036854775807"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(ibkr_parse_conid("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    for (const char* bad : {"", "+", "-", " 42", "42 ", "42.0", "AAPL", "+-4", "++4", "9223372036854775808", "0x10"})
        EXPECT_FALSE(ibkr_parse_conid(bad).has_value()) << bad;
}

TEST(Ibkr, ExecutionTimes) {
    // The text reads as "YYYYMMDD-HH:MM:SS" in UTC seconds, with 0.0 meaning unreadable, so the
    // epoch itself also reads as 0.0. 20240229-23:59:59 is 1709251199, and "February 30" 00:00:00
    // lands one second later, on 1 March. A "+8" hour is read as 8: 1702317649 − 10 × 3600 =
    // 1702281649. Surrounding whitespace is skipped.
    const std::pair<const char*, double> cases[] = {
        {"20231211-18:00:49", 1702317649.0},
        {"20240229-23:59:59", 1709251199.0},
        {"20240230-00:00:00", 1709251200.0},  // the day is not checked against its month
        {"  20231211-18:00:49\t", 1702317649.0},
        {"20231211-18:00:49:123", 1702317649.0},  // pieces after the seconds are ignored
        {"20231211-+8:00:49", 1702281649.0},
        {"19700101-00:00:00", 0.0},
        {"2023-12-11 18:00:49", 0.0},
        {"20231211 18:00:49", 0.0},
        {"20231311-18:00:49", 0.0},
        {"20231200-18:00:49", 0.0},
        {"20231232-18:00:49", 0.0},
        {"20231211-24:00:00", 0.0},
        {"20231211-18:60:00", 0.0},
        {"20231211-18:00:60", 0.0},
        {"20231211-18:00", 0.0},
        {"20231211-18:00:4x", 0.0},
        {"2023121a-18:00:49", 0.0},
        {"19691231-23:59:59", 0.0},  // before 1970: unreadable
        {"", 0.0},
    };
    // Exact equality is used because every expected value is a whole number of seconds.
    for (const auto& [text, want] : cases) EXPECT_EQ(ibkr_parse_trade_time(text), want) << text;
}

TEST(Ibkr, NoPromptIsConfirmable) {
    // Every confirmation prompt refuses the order, the venue's notices included.
    for (const char* id : {"o354", "o10151", "o10152", "p12", "o163", "o383", "o451", "o2137", "O354", "", "o354 "})
        EXPECT_FALSE(ibkr_confirmable_message(id)) << id;
}

TEST(Ibkr, OrdersAreCheckedBeforeSending) {
    auto c = client();
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Checks run in this order: size, then price for limit orders, then the market id as a conid.
    // A market order skips the price check, so its NaN price gets through to the conid error. The
    // rejected id is quoted with a newline shown as \n.
    const std::pair<OrderRequest, const char*> cases[] = {
        {order("265598", 0.0, 1.0), "exchange error: invalid size for IBKR: 0"},
        {order("265598", -1.5, 1.0), "exchange error: invalid size for IBKR: -1.5"},
        {order("265598", nan, 1.0), "exchange error: invalid size for IBKR: NaN"},
        {order("AAPL", inf, 1.0), "exchange error: invalid size for IBKR: inf"},  // size before the market id
        {order("265598", 1.0, 0.0), "exchange error: invalid price for IBKR limit order: 0"},
        {order("265598", 1.0, -inf), "exchange error: invalid price for IBKR limit order: -inf"},
        {order("AAPL", 1.0, nan), "exchange error: invalid price for IBKR limit order: NaN"},
        {order("AAPL", 1.0, nan, OrderType::Market),
         "exchange error: ibkr: market_id must be a valid integer conid, got 'AAPL'"},
        {order("4\n2", 1.0, 1.0), "exchange error: ibkr: market_id must be a valid integer conid, got '4\\n2'"},
    };
    for (const auto& [r, text] : cases) {
        auto placed = c->submit_order(r);
        ASSERT_FALSE(placed.ok()) << text;
        EXPECT_EQ(placed.error().to_string(), text);
        // The amend's check before its cancel refuses the same way.
        auto checked = c->check_order(r);
        ASSERT_FALSE(checked.ok()) << text;
        EXPECT_EQ(checked.error().to_string(), text);
    }
    // The account comes first.
    EXPECT_EQ(client("")->submit_order(order("AAPL", 0.0, 0.0)).error().to_string(),
              "exchange error: ibkr: account_id is empty");
    EXPECT_EQ(client("")->check_order(order("265598", 1.0, 1.0)).error().to_string(),
              "exchange error: ibkr: account_id is empty");

    // Time in force: a fill-or-kill limit order and an expiring one are
    // refused; a fill-or-kill market order goes (as IOC).
    const std::tuple<OrderType, TimeInForce, const char*> tifs[] = {
        {OrderType::Limit, TimeInForce::FOK, "validation error: ibkr: FOK time-in-force is not supported"},
        {OrderType::Limit, TimeInForce::GTD, "validation error: ibkr: GTD time-in-force is not supported"},
        {OrderType::Market, TimeInForce::GTD, "validation error: ibkr: GTD time-in-force is not supported"},
        {OrderType::Market, TimeInForce::FOK, nullptr},
        {OrderType::Limit, TimeInForce::FAK, nullptr},
        {OrderType::Limit, TimeInForce::Day, nullptr},
    };
    // Errors are matched by prefix through rfind(text, 0) == 0, so the message may continue after
    // the quoted text. Refusals of time in force are validation errors, unlike the exchange errors
    // above.
    for (const auto& [type, tif, text] : tifs) {
        OrderRequest r = order("265598", 1.0, 1.0, type);
        r.time_in_force = tif;
        auto checked = c->check_order(r);
        if (!text) {
            EXPECT_TRUE(checked.ok()) << static_cast<int>(tif);
        } else {
            ASSERT_FALSE(checked.ok()) << text;
            EXPECT_EQ(checked.error().to_string().rfind(text, 0), 0u) << checked.error().to_string();
        }
    }
}

TEST(Ibkr, AmendChecksTheReplacementFirst) {
    // A replacement the adapter refuses ends the amend before its cancel is
    // sent (a cancel sent here would fail on the unresolvable host instead).
    auto c = client();
    OrderRequest fok = order("265598", 2.0, 1.5);
    fok.time_in_force = TimeInForce::FOK;
    const std::tuple<OrderRequest, std::optional<double>, const char*> cases[] = {
        {order("265598", 2.0, 1.5), 0.0, "exchange error: invalid price for IBKR limit order: 0"},
        {fok, std::nullopt, "validation error: ibkr: FOK time-in-force is not supported"},
    };
    for (const auto& [req, price, text] : cases) {
        // "1001" is the order being amended. The price argument overrides the request's 1.5 and
        // std::nullopt leaves the size alone, so the first case fails on the zero price. The
        // original is reported as still live, with no fills.
        AmendOutcome out = Exchange::default_amend_order(*c, "1001", price, std::nullopt, req);
        ASSERT_FALSE(out.result.ok()) << text;
        const std::string got = out.result.error().to_string();
        EXPECT_EQ(got.rfind(text, 0), 0u) << got;
        EXPECT_FALSE(out.original_gone);
        EXPECT_TRUE(out.fills.empty());
    }
}

TEST(Ibkr, CancelIdsAreCheckedBeforeSending) {
    auto c = client();
    // Order ids follow the same path-segment rule as account ids, reported under "order_id".
    const std::pair<const char*, const char*> cases[] = {
        {"", "exchange error: ibkr: order_id is empty"},
        {"123/45", "exchange error: ibkr: invalid characters in order_id"},
        {"..", "exchange error: ibkr: invalid characters in order_id"},
        {"1 2", "exchange error: ibkr: invalid characters in order_id"},
    };
    for (const auto& [id, text] : cases) {
        auto r = c->cancel_order(id);
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error().to_string(), text) << id;
    }
    // The order id is looked at before the account id.
    auto bad_account = client("U1/2");
    // An empty order id is reported even though the account is also bad. A valid id "42" then
    // reaches the account check, and cancel_all and fetch_positions fail on the account as well.
    EXPECT_EQ(bad_account->cancel_order("").error().to_string(), "exchange error: ibkr: order_id is empty");
    EXPECT_EQ(bad_account->cancel_order("42").error().to_string(),
              "exchange error: ibkr: invalid characters in account_id");
    EXPECT_EQ(bad_account->cancel_all().error().to_string(), "exchange error: ibkr: invalid characters in account_id");
    EXPECT_EQ(bad_account->fetch_positions().error().to_string(),
              "exchange error: ibkr: invalid characters in account_id");
    // A market without tracked orders sends nothing.
    EXPECT_EQ(c->cancel_for_market("265598").value(), 0u);
}

TEST(Ibkr, DefaultBaseUrl) {
    std::shared_ptr<net::Runtime> rt(std::move(net::Runtime::create(1).value()));
    // With no base URL given, the client falls back to the default. An empty token is accepted at
    // creation.
    auto c = std::move(IbkrClient::create({"", "U1", std::nullopt}, rt).value());
    EXPECT_EQ(c->base_url(), "https://api.ibkr.com/v1/api");
    EXPECT_EQ(c->name(), "ibkr");
}
