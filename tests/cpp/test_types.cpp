// Tests of the trading data model in plain C++: enum tables and journal
// texts, constructor checks with their exact messages, representations, the
// order-book statistics and the order fingerprint.
//
// Reference fingerprints come from CPython's own SipHash-1-3: with
// PYTHONHASHSEED=0 its hash() of a bytes object is SipHash-1-3 with a zero
// key, e.g.
//   PYTHONHASHSEED=0 python3 -c "import struct; print(hash(b'MKT-1' + b'\xff'
//       + struct.pack('<QQdd', 0, 0, 10.0, 0.55)) % 2**64)"
// so those values are checked against an independent implementation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/market.hpp"
#include "core/orderbook.hpp"
#include "core/siphash.hpp"
#include "core/types.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Needed because −0.0 == 0.0 holds; only the sign bit tells the two apart.
bool is_neg_zero(double x) { return x == 0.0 && std::signbit(x); }

template <class T>
std::string error_text(const Result<T>& r) {
    // detail() is the bare message. The err() in test_support uses to_string() and includes the
    // kind prefix.
    return r.ok() ? std::string("<ok>") : r.error().detail();
}

// ---------------------------------------------------------------------------
// Enums

TEST(TradingEnums, TablesNameValuesAndTextForms) {
    struct Row {
        const EnumInfo& info;
        std::string_view cls;
        std::vector<std::string_view> names;
        EnumStr str_form;
    };
    // str_form says how each enum prints as text. Side uses Upper, the asset and option types use
    // Snake, and the rest use Repr.
    const Row rows[] = {
        {EnumTraits<Side>::info, "Side", {"Yes", "No", "Long"}, EnumStr::Upper},
        {EnumTraits<OrderSide>::info, "OrderSide", {"Buy", "Sell"}, EnumStr::Repr},
        {EnumTraits<OrderType>::info, "OrderType", {"Limit", "Market"}, EnumStr::Repr},
        {EnumTraits<TimeInForce>::info, "TimeInForce", {"GTC", "GTD", "FOK", "FAK", "Day"}, EnumStr::Repr},
        {EnumTraits<OrderStatus>::info,
         "OrderStatus",
         {"New", "Submitted", "Accepted", "PartiallyFilled", "Filled", "Canceled", "Rejected"},
         EnumStr::Repr},
        {EnumTraits<AlertLevel>::info, "AlertLevel", {"Info", "Warning", "Critical"}, EnumStr::Repr},
        {EnumTraits<AssetClass>::info,
         "AssetClass",
         {"PredictionMarket", "Equity", "Option", "Crypto", "Future"},
         EnumStr::Snake},
        {EnumTraits<OptionType>::info, "OptionType", {"Call", "Put"}, EnumStr::Snake},
        {EnumTraits<TriggerType>::info, "TriggerType", {"StopLoss", "TakeProfit"}, EnumStr::Repr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.cls));
        EXPECT_EQ(row.info.class_name, row.cls);
        EXPECT_FALSE(row.info.doc.empty());
        EXPECT_EQ(row.info.str_form, row.str_form);
        EXPECT_EQ(row.info.value_attr, EnumValueAttr::None);
        ASSERT_EQ(row.info.members.size(), row.names.size());
        for (std::size_t i = 0; i < row.names.size(); ++i) {
            EXPECT_EQ(row.info.members[i].name, row.names[i]);
            // Each member's value must equal its position, which expect_round_trip relies on when
            // it casts an index.
            EXPECT_EQ(row.info.members[i].value, i);
        }
    }
    EXPECT_EQ(EnumTraits<Side>::info.doc, "Side of an instrument (prediction market outcome or asset direction).");
    EXPECT_EQ(EnumTraits<TriggerType>::info.doc, "Type of contingent order trigger.");
    EXPECT_EQ(member_name(OrderStatus::PartiallyFilled), "PartiallyFilled");
    EXPECT_EQ(member_name(TimeInForce::Day), "Day");
}

TEST(TradingEnums, OpenStatuses) {
    const std::pair<OrderStatus, bool> rows[] = {
        {OrderStatus::New, true},     {OrderStatus::Submitted, true}, {OrderStatus::Accepted, true},
        {OrderStatus::PartiallyFilled, true}, {OrderStatus::Filled, false}, {OrderStatus::Canceled, false},
        {OrderStatus::Rejected, false},
    };
    // The free function and Order::is_open must agree for every status.
    for (auto [status, open] : rows) {
        EXPECT_EQ(is_open(status), open) << member_name(status);
        Order o;
        o.status = status;
        EXPECT_EQ(o.is_open(), open) << member_name(status);
    }
}

// texts lists each enum's journal text in member order.
template <class E>
void expect_round_trip(std::vector<std::string_view> texts) {
    const auto& members = EnumTraits<E>::info.members;
    ASSERT_EQ(members.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const E v = static_cast<E>(i);
        EXPECT_EQ(db_text(v), texts[i]);
        // Parsing starts from the mirrored member, which differs from the expected one except at
        // the middle of an odd-length list. This catches a parse that reports success without
        // writing the target.
        E back = static_cast<E>(members.size() - 1 - i);
        ASSERT_TRUE(parse_db_text(texts[i], back)) << texts[i];
        EXPECT_EQ(back, v);
    }
}

TEST(TradingEnums, JournalTextsRoundTrip) {
    expect_round_trip<Side>({"yes", "no", "long"});
    expect_round_trip<OrderSide>({"buy", "sell"});
    expect_round_trip<OrderType>({"limit", "market"});
    expect_round_trip<TimeInForce>({"gtc", "gtd", "fok", "fak", "day"});
    expect_round_trip<OrderStatus>(
        {"new", "submitted", "accepted", "partially_filled", "filled", "canceled", "rejected"});
}

TEST(TradingEnums, JournalParserRefusesAnythingElse) {
    // Member names, other cases, blanks, near misses and texts of another enum.
    const std::string_view refused[] = {"",         "Yes",        "YES",       " yes", "yes ", "Buy",
                                        "SELL",     "GTC",        "cancelled", "partially-filled",
                                        "PartiallyFilled", "partiallyfilled", "lim", "limit\n",
                                        std::string_view("no\0", 3)};
    // Every target starts on the last member, so an untouched target shows up in the checks below.
    for (auto text : refused) {
        Side s = Side::Long;
        OrderSide os = OrderSide::Sell;
        OrderType ot = OrderType::Market;
        TimeInForce tif = TimeInForce::Day;
        OrderStatus st = OrderStatus::Rejected;
        EXPECT_FALSE(parse_db_text(text, s)) << text;
        EXPECT_FALSE(parse_db_text(text, os)) << text;
        EXPECT_FALSE(parse_db_text(text, ot)) << text;
        EXPECT_FALSE(parse_db_text(text, tif)) << text;
        EXPECT_FALSE(parse_db_text(text, st)) << text;
        // A refused text leaves the target alone.
        EXPECT_EQ(s, Side::Long);
        EXPECT_EQ(st, OrderStatus::Rejected);
    }
    // Texts of one enum are not taken by another.
    OrderSide os = OrderSide::Buy;
    // "yes" belongs to Side, and OrderSide must refuse it even though both are two-member enums
    // parsed the same way.
    EXPECT_FALSE(parse_db_text("yes", os));
    OrderStatus st = OrderStatus::New;
    EXPECT_FALSE(parse_db_text("day", st));
}

// ---------------------------------------------------------------------------
// Constructor checks

TEST(OrderRequestCreate, ChecksInOrderWithExactTexts) {
    struct Row {
        std::string market_id;
        double size, price;
        std::string expected;  // "<ok>" or the message
    };
    // The checks run in the order market id, price, size. Price −0.0 passes because −0.0 >= 0, but
    // size −0.0 fails, since it is not > 0, and prints as "-0". A price of 2.0 is accepted here
    // because the 0.01 to 0.99 band belongs to the risk check. −1e21 prints in full digits, not
    // exponent form.
    const Row rows[] = {
        {"MKT-1", 10, 0.55, "<ok>"},
        {"MKT-1", 10, 0.0, "<ok>"},
        {"MKT-1", 10, -0.0, "<ok>"},
        {"MKT-1", 1e-300, 2.0, "<ok>"},
        {"", 10, 0.5, "market_id must not be empty"},
        {"", 10, -1, "market_id must not be empty"},  // market id wins over price
        {"MKT-1", 10, -1, "invalid price: -1 (must be finite and >= 0)"},
        {"MKT-1", 10, kNaN, "invalid price: NaN (must be finite and >= 0)"},
        {"MKT-1", 10, kInf, "invalid price: inf (must be finite and >= 0)"},
        {"MKT-1", 10, -kInf, "invalid price: -inf (must be finite and >= 0)"},
        {"MKT-1", 10, -0.000001, "invalid price: -0.000001 (must be finite and >= 0)"},
        {"MKT-1", 0, -1, "invalid price: -1 (must be finite and >= 0)"},  // price wins over size
        {"MKT-1", 0, 0.5, "invalid size: 0 (must be finite and > 0)"},
        {"MKT-1", -0.0, 0.5, "invalid size: -0 (must be finite and > 0)"},
        {"MKT-1", -2.5, 0.5, "invalid size: -2.5 (must be finite and > 0)"},
        {"MKT-1", kInf, 0.5, "invalid size: inf (must be finite and > 0)"},
        {"MKT-1", kNaN, 0.5, "invalid size: NaN (must be finite and > 0)"},
        {"MKT-1", -1e21, 0.5, "invalid size: -1000000000000000000000 (must be finite and > 0)"},
    };
    for (const auto& row : rows) {
        auto r = OrderRequest::create(row.market_id, Side::Yes, OrderSide::Buy, row.size, row.price);
        EXPECT_EQ(error_text(r), row.expected) << row.market_id << " " << row.size << " " << row.price;
        if (!r.ok()) {
            // Every refusal by create carries the Validation kind, whatever field failed.
            EXPECT_EQ(r.error().kind(), EngineError::Kind::Validation);
        }
    }
}

TEST(OrderRequestCreate, DefaultsAndRepr) {
    auto r = OrderRequest::create("MKT-1", Side::Yes, OrderSide::Buy, 10, 0.55);
    ASSERT_TRUE(r.ok());
    // The created request is a post-only GTC limit order with no token id.
    EXPECT_EQ(r->order_type, OrderType::Limit);
    EXPECT_EQ(r->time_in_force, TimeInForce::GTC);
    EXPECT_TRUE(r->post_only);
    EXPECT_FALSE(r->token_id.has_value());
    EXPECT_FALSE(r->neg_risk);

    struct Row {
        OrderRequest req;
        std::string repr;
    };
    // Size prints with one decimal and price with four. 0.25 becomes "0.2", 0.123456 becomes
    // "0.1235", and −0.0 keeps its sign. The third row omits order_side, and its repr shows the
    // default, Buy.
    const Row rows[] = {
        {*r, "OrderRequest(Yes Buy MKT-1 x 10.0 @ 0.5500)"},
        {{.market_id = "m", .side = Side::Long, .order_side = OrderSide::Sell, .size = 1e20, .price = -0.0},
         "OrderRequest(Long Sell m x 100000000000000000000.0 @ -0.0000)"},
        {{.market_id = "a b", .side = Side::No, .size = 0.25, .price = 0.123456},
         "OrderRequest(No Buy a b x 0.2 @ 0.1235)"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.req.repr(), row.repr);
}

TEST(FillCreate, ChecksInOrderWithExactTexts) {
    struct Row {
        double price, size, fee, multiplier;
        std::string expected;
    };
    // The checks run in the order price, size, fee, multiplier. The fourth row breaks all four
    // fields, yet only the price is reported. A negative fee such as −0.01 is accepted, because
    // fee need only be finite.
    const Row rows[] = {
        {0.5, 2, 0, 1, "<ok>"},
        {0, 2, -0.01, 100, "<ok>"},
        {-0.0, 2, 0, 1, "<ok>"},
        {-1, 0, kNaN, 0, "invalid fill price: -1 (must be finite and >= 0)"},
        {kNaN, 2, 0, 1, "invalid fill price: NaN (must be finite and >= 0)"},
        {0.5, 0, kNaN, 1, "invalid fill size: 0 (must be finite and > 0)"},
        {0.5, kInf, 0, 1, "invalid fill size: inf (must be finite and > 0)"},
        {0.5, 2, kNaN, 0, "invalid fill fee: NaN (must be finite)"},
        {0.5, 2, -kInf, 1, "invalid fill fee: -inf (must be finite)"},
        {0.5, 2, 0, 0, "invalid fill multiplier: 0 (must be finite and > 0)"},
        {0.5, 2, 0, -3.5, "invalid fill multiplier: -3.5 (must be finite and > 0)"},
        {0.5, 2, 0, kNaN, "invalid fill multiplier: NaN (must be finite and > 0)"},
    };
    for (const auto& row : rows) {
        auto r = Fill::create("f1", "o1", "MKT-1", Side::Yes, OrderSide::Buy, row.price, row.size, row.fee, 0.0,
                              std::nullopt, "", false, row.multiplier);
        EXPECT_EQ(error_text(r), row.expected) << row.price << " " << row.size << " " << row.fee;
    }
    // Omitted arguments give fee 0, timestamp 0, no token, an empty exchange, a taker fill and
    // multiplier 1.
    auto f = Fill::create("f1", "o1", "MKT-1", Side::Yes, OrderSide::Buy, 0.5, 2);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->fee, 0.0);
    EXPECT_EQ(f->timestamp, 0.0);
    EXPECT_FALSE(f->token_id);
    EXPECT_EQ(f->exchange, "");
    EXPECT_FALSE(f->is_maker);
    EXPECT_EQ(f->multiplier, 1.0);
    EXPECT_EQ(f->repr(), "Fill(Yes Buy MKT-1 2.0 @ 0.5000)");
}

TEST(QuoteCreate, ChecksInOrderWithExactTexts) {
    struct Row {
        double bid, ask, size;
        std::string expected;
    };
    // Finiteness is tested on all three values first, then signs of bid and ask, then size > 0 (so
    // −0.0 fails), and last bid ≤ ask. Equal bid and ask pass.
    const Row rows[] = {
        {0.45, 0.55, 10, "<ok>"},
        {0.5, 0.5, 1, "<ok>"},
        {-0.0, 0.0, 1, "<ok>"},
        {-0.1, kNaN, 0, "Quote values must be finite"},
        {0.1, 0.2, kInf, "Quote values must be finite"},
        {-0.1, 0.5, 0, "Quote bid and ask must be non-negative"},
        {0.1, -0.5, 1, "Quote bid and ask must be non-negative"},
        {0.6, 0.5, 0, "Quote size must be positive"},
        {0.1, 0.2, -0.0, "Quote size must be positive"},
        {0.6, 0.5, 1, "Quote bid (0.6) must not exceed ask (0.5)"},
        {3, 2, 1, "Quote bid (3) must not exceed ask (2)"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(error_text(Quote::create(row.bid, row.ask, row.size)), row.expected)
            << row.bid << " " << row.ask << " " << row.size;

    auto q = Quote::create(0.5, 0.5, 1);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->spread(), 0.0);
    EXPECT_EQ(q->mid(), 0.5);
    // Quote repr shows bid and ask with four decimals and size with one.
    EXPECT_EQ(Quote::create(0.45, 0.55, 10)->repr(), "Quote(bid=0.4500, ask=0.5500, size=10.0)");
}

TEST(RiskConfigCreate, DefaultsAndChecksInOrder) {
    auto d = RiskConfig::create();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->max_position_per_market, 100.0);
    EXPECT_EQ(d->max_portfolio_notional, 1000.0);
    EXPECT_EQ(d->max_daily_drawdown_pct, 5.0);
    EXPECT_EQ(d->max_order_size, 50.0);
    // Rate limit fields compare against unsigned literals, and a zero dedup window is allowed.
    EXPECT_EQ(d->rate_limit_sustained, 50u);
    EXPECT_EQ(d->rate_limit_burst, 300u);
    EXPECT_EQ(d->dedup_window_ms, 1000u);
    EXPECT_FALSE(d->max_position_per_event);
    EXPECT_EQ(d->price_min, 0.01);
    EXPECT_EQ(d->price_max, 0.99);

    // Each row starts from the defaults and changes some fields.
    struct Row {
        const char* what;
        RiskConfig c;
        std::string expected;
    };
    // Each row starts from the defaults and changes a few fields. Where two fields are broken, the
    // first in check order is reported: order size before price_min, sustained before burst. The
    // event limit is checked only when it is set.
    const Row rows[] = {
        {"dedup 0", {.dedup_window_ms = 0}, "<ok>"},
        {"event limit", {.max_position_per_event = 10.0}, "<ok>"},
        {"pos 0", {.max_position_per_market = 0}, "max_position_per_market must be positive and finite"},
        {"pos -0", {.max_position_per_market = -0.0}, "max_position_per_market must be positive and finite"},
        {"notional inf", {.max_portfolio_notional = kInf}, "max_portfolio_notional must be positive and finite"},
        {"dd nan", {.max_daily_drawdown_pct = kNaN}, "max_daily_drawdown_pct must be positive and finite"},
        {"size+pmin", {.max_order_size = 0, .price_min = 0}, "max_order_size must be positive and finite"},
        {"sustained", {.rate_limit_sustained = 0, .rate_limit_burst = 0}, "rate_limit_sustained must be positive"},
        {"burst", {.rate_limit_burst = 0}, "rate_limit_burst must be positive"},
        {"event 0", {.max_position_per_event = 0.0}, "max_position_per_event must be positive and finite"},
        {"event nan", {.max_position_per_event = kNaN}, "max_position_per_event must be positive and finite"},
        {"pmin", {.price_min = -0.5}, "price_min must be positive and finite"},
        {"pmax", {.price_max = kInf}, "price_max must be positive and finite"},
        {"equal", {.price_min = 0.5, .price_max = 0.5}, "price_min (0.5) must be less than price_max (0.5)"},
        {"inverted", {.price_min = 2, .price_max = 0.25}, "price_min (2) must be less than price_max (0.25)"},
    };
    for (const auto& row : rows) {
        const auto& c = row.c;
        // create takes all ten fields positionally, in this order.
        auto r = RiskConfig::create(c.max_position_per_market, c.max_portfolio_notional, c.max_daily_drawdown_pct,
                                    c.max_order_size, c.rate_limit_sustained, c.rate_limit_burst,
                                    c.dedup_window_ms, c.max_position_per_event, c.price_min, c.price_max);
        EXPECT_EQ(error_text(r), row.expected) << row.what;
    }
}

// ---------------------------------------------------------------------------
// Representations of records built directly

TEST(RecordReprs, RecordsPrintMemberNamesAndFixedDecimals) {
    Order order{.id = "a1b2", .market_id = "MKT-1", .side = Side::No, .order_side = OrderSide::Sell,
                .price = 0.42, .size = 5, .status = OrderStatus::PartiallyFilled};
    Position pos{.market_id = "MKT-1", .side = Side::Yes, .size = 10, .avg_entry_price = 0.4,
                 .realized_pnl = 1.5, .unrealized_pnl = -0.25, .multiplier = 100};
    EngineStatus status{.running = true, .open_orders = 3, .active_positions = 1, .total_realized_pnl = -3.0,
                        .total_unrealized_pnl = 0.5};
    ContingentOrder co{.id = "c1", .trigger_type = TriggerType::StopLoss, .market_id = "MKT-1",
                       .order_side = OrderSide::Sell, .size = 5, .trigger_price = 0.3};
    FeedSnapshot feed = FeedSnapshot::create(101.25, 0, "test:ABC", 101.2, 101.3, 15230.4);
    FeedMetrics metrics{.update_count = 120, .error_count = 2, .is_connected = true, .reconnect_count = 1};

    // Position pnl is 1.5 + (−0.25) = 1.25, and EngineStatus pnl is −3.0 + 0.5 = −2.50 with two
    // decimals. Feed volume prints with no decimals and halves go to even: 15230.4 becomes 15230,
    // 2.5 becomes 2, and 3.5 becomes 4. A NaN price prints as "NaN".
    const std::pair<std::string, std::string> rows[] = {
        {order.repr(), "Order(id='a1b2', No Sell 5.0 @ 0.4200, type=Limit, tif=GTC, status=PartiallyFilled)"},
        {pos.repr(), "Position(MKT-1 Yes 10.0 @ 0.4000, pnl=1.25)"},
        {status.repr(), "EngineStatus(running=true, orders=3, positions=1, pnl=-2.50)"},
        {EngineStatus{}.repr(), "EngineStatus(running=false, orders=0, positions=0, pnl=0.00)"},
        {co.repr(), "ContingentOrder(id='c1', StopLoss MKT-1 Sell 5.0 @ trigger=0.3000)"},
        {feed.repr(), "FeedSnapshot(price=101.2500, source='test:ABC', bid=101.2000, ask=101.3000, vol=15230)"},
        {FeedSnapshot::create().repr(), "FeedSnapshot(price=0.0000, source='', bid=0.0000, ask=0.0000, vol=0)"},
        {FeedSnapshot::create(kNaN, 0, "", 0, 0, 2.5).repr(),
         "FeedSnapshot(price=NaN, source='', bid=0.0000, ask=0.0000, vol=2)"},
        {FeedSnapshot::create(0, 0, "", 0, 0, 3.5).repr(),
         "FeedSnapshot(price=0.0000, source='', bid=0.0000, ask=0.0000, vol=4)"},
        {metrics.repr(), "FeedMetrics(updates=120, errors=2, connected=true, reconnects=1)"},
        {FeedMetrics{}.repr(), "FeedMetrics(updates=0, errors=0, connected=false, reconnects=0)"},
    };
    for (const auto& [got, want] : rows) EXPECT_EQ(got, want);

    // Notional here is 10 × 0.4 × 100 = 400, so the multiplier takes part.
    EXPECT_EQ(pos.notional(), 400.0);
    EXPECT_EQ(pos.total_pnl(), 1.25);
    EXPECT_EQ(status.total_pnl(), -2.5);
}

// ---------------------------------------------------------------------------
// Order book

OrderbookSnapshot example_book() {
    // Arguments are timestamp and source. Levels are stored best first: bids descending, asks
    // ascending.
    OrderbookSnapshot b = OrderbookSnapshot::create(1.0, "test");
    b.bid_levels = {{0.50, 10}, {0.49, 20}};
    b.ask_levels = {{0.52, 5}, {0.53, 5}};
    return b;
}

TEST(OrderbookStats, ExampleBookStatistics) {
    const auto b = example_book();
    EXPECT_EQ(b.bid_depth_levels(), 2u);
    EXPECT_EQ(b.ask_depth_levels(), 2u);
    EXPECT_EQ(b.best_bid(), BookLevel(0.50, 10));
    EXPECT_EQ(b.best_ask(), BookLevel(0.52, 5));
    // 0.52 − 0.50 = 0.02 and the mid is 0.51. Both are compared with the same floating expression,
    // not a rounded literal.
    EXPECT_EQ(b.spread(), 0.52 - 0.50);
    EXPECT_EQ(b.mid(), (0.50 + 0.52) * 0.5);
    EXPECT_EQ(b.bid_depth(1), 10.0);
    EXPECT_EQ(b.bid_depth(), 30.0);
    // A depth beyond the number of levels sums every level: 5 + 5 = 10.
    EXPECT_EQ(b.ask_depth(99), 10.0);
    // With one level per side, 10 / (10 + 5). With all levels, 30 / (30 + 10).
    EXPECT_EQ(b.imbalance(1), 10.0 / 15.0);
    EXPECT_EQ(b.imbalance(), 30.0 / 40.0);
    EXPECT_EQ(b.vwap_mid(2), ((0.50 * 10 + 0.49 * 20) / 30 + (0.52 * 5 + 0.53 * 5) / 10) * 0.5);
    // The range 0.51 ± 0.015 takes in 0.50 and 0.52, both 0.01 from the mid, and leaves out 0.49
    // and 0.53, both 0.02 away.
    EXPECT_EQ(b.depth_within(0.015), std::make_pair(10.0, 5.0));
    EXPECT_EQ(b.depth_within(1.0), std::make_pair(30.0, 10.0));
    EXPECT_EQ(b.repr(), "OrderbookSnapshot(bids=2 asks=2 spread=0.0200 mid=0.5100)");
    ASSERT_EQ(b.bids().size(), 2u);
    EXPECT_EQ(b.bids()[1], BookLevel(0.49, 20));
}

TEST(OrderbookStats, EmptyBookAndZeroLevels) {
    const auto e = OrderbookSnapshot::create();
    EXPECT_EQ(e.timestamp, 0.0);
    EXPECT_EQ(e.source, "");
    EXPECT_FALSE(e.best_bid());
    EXPECT_FALSE(e.best_ask());
    EXPECT_EQ(e.spread(), 0.0);
    EXPECT_EQ(e.mid(), 0.0);
    EXPECT_EQ(e.vwap_mid(), 0.0);
    // With zero depth on both sides, imbalance reads as an even 0.5 rather than dividing by zero.
    EXPECT_EQ(e.imbalance(), 0.5);
    // Empty sums come out as −0.0, so depth sums start from negative zero.
    EXPECT_TRUE(is_neg_zero(e.bid_depth()));
    EXPECT_TRUE(is_neg_zero(e.ask_depth()));
    // An empty book has mid 0, and a non-positive mid returns a positive (0.0, 0.0) before any
    // sum.
    auto dw = e.depth_within(0.1);
    EXPECT_FALSE(std::signbit(dw.first));  // (0.0, 0.0), not -0.0
    EXPECT_FALSE(std::signbit(dw.second));
    EXPECT_EQ(e.repr(), "OrderbookSnapshot(bids=0 asks=0 spread=0.0000 mid=0.0000)");

    const auto b = example_book();
    // Zero levels behave like an empty side: depth −0.0, vwap_mid 0 and imbalance 0.5.
    EXPECT_TRUE(is_neg_zero(b.bid_depth(0)));
    EXPECT_EQ(b.vwap_mid(0), 0.0);
    EXPECT_EQ(b.imbalance(0), 0.5);
    // A side whose first level is already out of range sums to -0.0.
    auto tight = b.depth_within(0.001);
    EXPECT_TRUE(is_neg_zero(tight.first));
    EXPECT_TRUE(is_neg_zero(tight.second));
    // A NaN range fails every level comparison, so both sums stay at their −0.0 start.
    auto nan_range = b.depth_within(kNaN);
    EXPECT_TRUE(is_neg_zero(nan_range.first));
    EXPECT_TRUE(is_neg_zero(nan_range.second));
}

TEST(OrderbookStats, OneSidedAndDegenerateBooks) {
    OrderbookSnapshot bids_only;
    bids_only.bid_levels = {{0.40, 10}, {0.30, 30}};
    // Spread and mid need both sides; with one side missing, each reads 0.0.
    EXPECT_EQ(bids_only.spread(), 0.0);
    EXPECT_EQ(bids_only.mid(), 0.0);
    // vwap_mid uses the side that exists: (4 + 9) / 40.
    EXPECT_EQ(bids_only.vwap_mid(), (0.40 * 10 + 0.30 * 30) / 40);
    EXPECT_EQ(bids_only.imbalance(), 1.0);
    // The mid is 0.0 here, so even a wide range takes the non-positive-mid path.
    EXPECT_EQ(bids_only.depth_within(100.0), std::make_pair(0.0, 0.0));

    OrderbookSnapshot asks_only;
    asks_only.ask_levels = {{0.60, 4}};
    EXPECT_EQ(asks_only.vwap_mid(), 0.60);
    // Bid depth 0 against ask depth 4 gives imbalance 0.0, the mirror of the bids-only 1.0.
    EXPECT_EQ(asks_only.imbalance(), 0.0);

    // A non-positive mid gives (0.0, 0.0); a NaN mid fails every level test.
    OrderbookSnapshot zero_mid;
    zero_mid.bid_levels = {{0.0, 1}};
    zero_mid.ask_levels = {{0.0, 1}};
    auto z = zero_mid.depth_within(1.0);
    EXPECT_FALSE(std::signbit(z.first));
    EXPECT_EQ(z, std::make_pair(0.0, 0.0));
    OrderbookSnapshot nan_mid;
    nan_mid.bid_levels = {{kNaN, 1}};
    nan_mid.ask_levels = {{0.5, 1}};
    auto n = nan_mid.depth_within(1.0);
    // A NaN mid is not non-positive, so the sums run, but every comparison against the NaN mid
    // fails, leaving −0.0.
    EXPECT_TRUE(is_neg_zero(n.first));
    EXPECT_TRUE(is_neg_zero(n.second));

    // NaN sizes: the side counts as empty for vwap_mid; imbalance is NaN.
    OrderbookSnapshot nan_size;
    nan_size.bid_levels = {{0.5, kNaN}};
    nan_size.ask_levels = {{0.6, 2}};
    EXPECT_EQ(nan_size.vwap_mid(), 0.6);
    EXPECT_TRUE(std::isnan(nan_size.imbalance()));
}

// ---------------------------------------------------------------------------
// Fingerprint

TEST(SipHasher13Values, MatchesIndependentValues) {
    // Enum member hashes: the value as 8 little-endian bytes, zero key.
    const std::pair<uint64_t, int64_t> words[] = {
        {0, -4800647303603446203LL}, {1, 2206609067086327257LL}, {4, 6185506036438099345LL}};
    for (auto [w, expected] : words) {
        SipHasher13 h;
        h.write_u64(w);
        EXPECT_EQ(static_cast<int64_t>(h.finish()), expected) << w;
    }
    // 15 bytes fed in odd pieces equal the one-shot hash (CPython reference).
    std::string bytes;
    for (int i = 0; i < 15; ++i) bytes.push_back(static_cast<char>(i));
    // 15 bytes make one full 8-byte block plus a 7-byte tail.
    EXPECT_EQ(siphash13(bytes), 0xf30eb725bb91c9eaULL);
    SipHasher13 pieces;
    // Pieces of 3, 9 and 3 bytes put the 8-byte block boundary inside the second write, so
    // buffering across writes is exercised.
    pieces.write(bytes.substr(0, 3));
    pieces.write(bytes.substr(3, 9));
    pieces.write(bytes.substr(12));
    EXPECT_EQ(pieces.finish(), 0xf30eb725bb91c9eaULL);
}

TEST(OrderFingerprint, ReferenceValues) {
    struct Row {
        std::string market_id;
        Side side;
        OrderSide order_side;
        double size, price;
        uint64_t expected;
    };
    // The fifth row differs from the first only in a price of −0.0, so the fingerprint hashes the
    // bits of the double, not its numeric value.
    const Row rows[] = {
        {"MKT-1", Side::Yes, OrderSide::Buy, 10.0, 0.55, 0xda74603120717e12ULL},
        {"MKT-1", Side::No, OrderSide::Sell, 5.0, 0.42, 0xa51e8185c1f0855fULL},
        {"", Side::Long, OrderSide::Buy, 1.0, 0.0, 0xd17714a0f08fd361ULL},
        {"a-much-longer-market-id-0123456789", Side::Yes, OrderSide::Sell, 1e20, 0.99, 0x7608cb73991a921bULL},
        {"MKT-1", Side::Yes, OrderSide::Buy, 10.0, -0.0, 0x9ba15d6fce7160d4ULL},
        {"\xc3\xa9v\xc3\xa9nement", Side::No, OrderSide::Buy, 3.5, 0.5, 0x4fbbc199c630a351ULL},
    };
    for (const auto& r : rows)
        EXPECT_EQ(order_dedup_hash(r.market_id, r.side, r.order_side, r.size, r.price), r.expected)
            << r.market_id;
}

TEST(OrderFingerprint, CoversExactlyTheFiveKeyFields) {
    const auto base = *OrderRequest::create("MKT-1", Side::Yes, OrderSide::Buy, 10, 0.55);
    const uint64_t h = base.dedup_hash();

    // Type, time in force, post-only, token and neg_risk are all left out of the fingerprint, so
    // changing them must not change it.
    auto other_venue_hints = base;
    other_venue_hints.order_type = OrderType::Market;
    other_venue_hints.time_in_force = TimeInForce::FOK;
    other_venue_hints.post_only = false;
    other_venue_hints.token_id = "tok";
    other_venue_hints.neg_risk = true;
    EXPECT_EQ(other_venue_hints.dedup_hash(), h);

    // The same five values taken from an Order give the same fingerprint.
    Order o{.id = "x", .market_id = "MKT-1", .price = 0.55, .size = 10};
    EXPECT_EQ(order_dedup_hash(o.market_id, o.side, o.order_side, o.size, o.price), h);

    std::vector<OrderRequest> changed(6, base);
    changed[0].market_id = "MKT-2";
    changed[1].side = Side::No;
    changed[2].order_side = OrderSide::Sell;
    // nextafter makes the smallest possible change to the double, which must still change the
    // fingerprint.
    changed[3].size = std::nextafter(10.0, 11.0);
    changed[4].price = std::nextafter(0.55, 1.0);
    changed[5].market_id = "MKT-1\xff";  // moving a byte across the separator
    for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NE(changed[i].dedup_hash(), h) << i;

    // 0.0 and −0.0 compare equal as numbers but give different fingerprints.
    EXPECT_NE(order_dedup_hash("m", Side::Yes, OrderSide::Buy, 1, 0.0),
              order_dedup_hash("m", Side::Yes, OrderSide::Buy, 1, -0.0));
}

// ---------------------------------------------------------------------------
// Markets, outcomes, events

TEST(MarketRecord, DefaultsReprAndTokens) {
    auto m = Market::create("m1");
    EXPECT_EQ(m.name, "");
    EXPECT_EQ(m.slug, "");
    EXPECT_EQ(m.exchange, "paper");
    EXPECT_TRUE(m.active);
    EXPECT_FALSE(m.neg_risk);
    // Every optional field of a new market starts empty.
    EXPECT_FALSE(m.expiry || m.yes_token_id || m.no_token_id || m.condition_id || m.ticker || m.event_id ||
                 m.outcome_name || m.asset_class || m.underlying || m.strike_price || m.option_type ||
                 m.multiplier);

    // repr does not escape quotes, so the id "a'b" prints as it is.
    const std::pair<std::string, std::string> reprs[] = {
        {m.repr(), "Market(id='m1', name='', exchange='paper')"},
        {Market::create("").repr(), "Market(id='', name='', exchange='paper')"},
        {Market::create("a'b", "N", "s", "kalshi").repr(), "Market(id='a'b', name='N', exchange='kalshi')"},
    };
    for (const auto& [got, want] : reprs) EXPECT_EQ(got, want);

    m.yes_token_id = "y";
    m.no_token_id = "n";
    EXPECT_EQ(m.token_id(Side::Yes), "y");
    EXPECT_EQ(m.token_id(Side::No), "n");
    // Long has no token, since only Yes and No map to token ids.
    EXPECT_FALSE(m.token_id(Side::Long));
    m.yes_token_id.reset();
    EXPECT_FALSE(m.token_id(Side::Yes));
}

TEST(OutcomeRecord, ConstructorKeepsPriceInUnitRange) {
    // Values are clamped into [0, 1]. NaN and both infinities store 0.0, so +inf gives 0.0 rather
    // than 1.0.
    const std::pair<double, double> rows[] = {
        {0.6, 0.6}, {1.5, 1.0}, {-0.2, 0.0}, {kNaN, 0.0}, {kInf, 0.0}, {-kInf, 0.0}, {1.0, 1.0}, {0.0, 0.0},
    };
    for (auto [given, stored] : rows) {
        auto o = Outcome::create("A", "m", std::nullopt, std::nullopt, given);
        EXPECT_EQ(o.yes_price, stored) << given;
    }
    EXPECT_EQ(Outcome::create("A", "m").yes_price, 0.0);
    // Only the constructor clamps; a stored value prints as it is.
    Outcome o = Outcome::create("North", "m7", "t1", std::nullopt, 0.6);
    EXPECT_EQ(o.repr(), "Outcome(name='North', market_id='m7', yes_price=0.6000)");
    o.yes_price = 1.5;
    EXPECT_EQ(o.repr(), "Outcome(name='North', market_id='m7', yes_price=1.5000)");
    o.yes_price = kInf;
    EXPECT_EQ(o.repr(), "Outcome(name='North', market_id='m7', yes_price=inf)");
    EXPECT_EQ(o.token_id(Side::Yes), "t1");
    EXPECT_FALSE(o.token_id(Side::No));
    EXPECT_FALSE(o.token_id(Side::Long));
}

TEST(EventRecord, ToMarketsAndLookups) {
    auto e = Event::create("e1", "Derby", {Outcome::create("North", "m7", "t1", std::nullopt, 0.6)}, false,
                           "polymarket", "c1");
    EXPECT_EQ(e.repr(), "Event(id='e1', name='Derby', outcomes=1, exchange='polymarket')");
    auto markets = e.to_markets();
    ASSERT_EQ(markets.size(), 1u);
    const Market& m = markets[0];
    EXPECT_EQ(m.id, "m7");
    EXPECT_EQ(m.slug, "m7");
    // The market name is "<event name> - <outcome name>", and the slug copies the market id.
    EXPECT_EQ(m.name, "Derby - North");
    EXPECT_EQ(m.exchange, "polymarket");
    EXPECT_EQ(m.condition_id, "c1");
    EXPECT_EQ(m.event_id, "e1");
    EXPECT_EQ(m.outcome_name, "North");
    EXPECT_EQ(m.yes_token_id, "t1");
    EXPECT_TRUE(m.active);
    EXPECT_FALSE(m.neg_risk);
    EXPECT_FALSE(m.no_token_id || m.expiry || m.ticker || m.asset_class || m.underlying || m.strike_price ||
                 m.option_type || m.multiplier);

    // Two outcomes with the same name give two markets, one per outcome, and the neg_risk,
    // exchange and expiry arguments reach both.
    auto twice = Event::create("e2", "", {Outcome::create("A", "m1"), Outcome::create("A", "m2")}, true,
                               "kalshi", std::nullopt, "2025-01-01");
    EXPECT_EQ(twice.outcome_count(), 2u);
    EXPECT_EQ(twice.outcome_names(), (std::vector<std::string>{"A", "A"}));
    ASSERT_TRUE(twice.outcome_by_name("A"));
    // Lookup returns the first outcome with the name, matched exactly: case and spaces must agree.
    EXPECT_EQ(twice.outcome_by_name("A")->market_id, "m1");
    EXPECT_FALSE(twice.outcome_by_name("a"));
    EXPECT_FALSE(twice.outcome_by_name(" A"));
    auto tm = twice.to_markets();
    ASSERT_EQ(tm.size(), 2u);
    // An empty event name still keeps the " - " joiner.
    EXPECT_EQ(tm[0].name, " - A");
    EXPECT_EQ(tm[1].id, "m2");
    EXPECT_EQ(tm[1].expiry, "2025-01-01");
    EXPECT_TRUE(tm[1].neg_risk);
    EXPECT_EQ(tm[1].exchange, "kalshi");

    auto empty = Event::create("e3", "Empty", {});
    // Without an exchange argument, the event takes the default exchange text, unlike
    // Market::create, whose default is "paper".
    EXPECT_EQ(empty.exchange, "polymarket");
    EXPECT_EQ(empty.outcome_count(), 0u);
    EXPECT_TRUE(empty.outcome_names().empty());
    EXPECT_FALSE(empty.outcome_by_name(""));
    EXPECT_TRUE(empty.to_markets().empty());
    EXPECT_EQ(empty.repr(), "Event(id='e3', name='Empty', outcomes=0, exchange='polymarket')");
}

}  // namespace
