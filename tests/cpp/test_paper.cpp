// Tests of the venue interface and the paper venue: constructor checks,
// submission ids and refusals, the crossing rules of the simulation tick
// (limit prices inclusive, partial fill ratio and its floor, fill-or-kill,
// fill-and-kill and market order expiry, taker fees), fill ids with and
// without a tag, the three cancel paths, in-place amendment, and the shared
// cancel-then-resubmit amendment against a scripted venue.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "exchanges/exchange.hpp"
#include "exchanges/paper.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

std::unique_ptr<PaperExchange> venue(double ratio = 1.0, double maker = 0.5, double taker = 0.002) {
    auto v = PaperExchange::create(maker, taker, ratio);
    EXPECT_TRUE(v.ok());
    return std::move(v).value();
}

// Side::No, token "tok-9" and neg_risk=true are set so later checks can see them copied into
// orders and fills.
OrderRequest req(OrderSide os, double size, double price, TimeInForce tif = TimeInForce::GTC,
                 OrderType type = OrderType::Limit, std::string market = "MKT-1") {
    return OrderRequest{.market_id = std::move(market),
                        .side = Side::No,
                        .order_side = os,
                        .size = size,
                        .price = price,
                        .order_type = type,
                        .time_in_force = tif,
                        .token_id = std::string("tok-9"),
                        .neg_risk = true};
}

// ---------------------------------------------------------------------------
// Construction and submission

TEST(PaperVenue, ConstructorChecks) {
    // An empty `error` means creation must succeed; `kept_ratio` is the partial ratio the venue
    // then reports.
    struct Row {
        double maker, taker, ratio;
        std::string error;  // empty: built
        double kept_ratio = 0;
    };
    // The fee rates must be finite and non-negative, and negative zero passes. The ratio is
    // clamped into [0, 1], so 1.5 becomes 1.0 and -0.5 becomes 0.0, while NaN is kept as given.
    const Row rows[] = {
        {-0.001, 0.001, 1.0, "validation error: maker_fee_rate must be non-negative and finite, got -0.001"},
        {kNaN, kNaN, 1.0, "validation error: maker_fee_rate must be non-negative and finite, got NaN"},
        {0.001, kInf, 1.0, "validation error: taker_fee_rate must be non-negative and finite, got inf"},
        {0.001, -2.5, 1.0, "validation error: taker_fee_rate must be non-negative and finite, got -2.5"},
        {-0.0, -0.0, 0.3, "", 0.3},
        {0.0, 0.0, 1.5, "", 1.0},
        {0.0, 0.0, -0.5, "", 0.0},
        {0.0, 0.0, kNaN, "", kNaN},
    };
    for (const auto& r : rows) {
        auto v = PaperExchange::create(r.maker, r.taker, r.ratio);
        EXPECT_EQ(v.ok() ? "" : err(v), r.error) << r.maker << " " << r.taker << " " << r.ratio;
        if (!v.ok() || !r.error.empty()) continue;
        const double kept = v.value()->partial_fill_ratio();
        // NaN never equals itself, so two NaNs are matched with `isnan`.
        EXPECT_TRUE(kept == r.kept_ratio || (std::isnan(kept) && std::isnan(r.kept_ratio))) << r.ratio << " -> " << kept;
        EXPECT_EQ(v.value()->maker_fee_rate(), r.maker);
        EXPECT_EQ(v.value()->taker_fee_rate(), r.taker);
    }
}

TEST(PaperVenue, SubmitNumbersAcceptedOrdersOnly) {
    auto v = venue();
    EXPECT_EQ(v->name(), "paper");
    // Ids are "p" plus a counter from 1. The three refusals below consume no number, so the next
    // accepted order is p2.
    EXPECT_EQ(submit(*v, req(OrderSide::Buy, 10, 0.99)), "p1");
    EXPECT_EQ(err(v->submit_order(req(OrderSide::Buy, 0, 0.5))), "order error: paper: invalid order size 0");
    EXPECT_EQ(err(v->submit_order(req(OrderSide::Buy, kNaN, 0.5))), "order error: paper: invalid order size NaN");
    EXPECT_EQ(err(v->submit_order(req(OrderSide::Buy, 1, -kInf))), "order error: paper: invalid order price -inf");
    // No sign check on the price here.
    EXPECT_EQ(submit(*v, req(OrderSide::Sell, 2, -1.0)), "p2");

    auto o = v->find_order("p1");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, OrderStatus::Accepted);
    EXPECT_EQ(o->remaining_size, 10);
    EXPECT_EQ(o->filled_size, 0);
    EXPECT_EQ(o->exchange, "paper");
    EXPECT_EQ(o->side, Side::No);
    EXPECT_EQ(o->token_id, std::optional<std::string>("tok-9"));
    EXPECT_TRUE(o->neg_risk);
    // Creation time is in seconds since the Unix epoch, hence greater than 1.6e9.
    EXPECT_GT(o->created_at, 1.6e9);
    EXPECT_FALSE(v->find_order("p3"));
    // Lookup is by exact text, so "p01" does not find p1.
    EXPECT_FALSE(v->find_order("p01"));
    // No fill without a tick, whatever the price.
    EXPECT_TRUE(v->poll_fills().empty());
    auto pos = v->fetch_positions();
    ASSERT_TRUE(pos.ok());
    EXPECT_TRUE(pos.value().empty());
}

// ---------------------------------------------------------------------------
// The simulation tick

struct TickStep {
    // `mid` is passed to `tick`; the fill fields give the single fill that tick must produce.
    double mid;
    double fill_size;  // -1: no fill expected
    double fill_price;
};

struct TickRow {
    const char* what;
    double ratio;
    OrderRequest r;
    std::vector<TickStep> ticks;
    OrderStatus status;
    std::optional<std::string> reason;
    bool expired;  // reported as expired by the last tick
};

TEST(PaperTick, CrossingRules) {
    using enum OrderSide;
    using enum TimeInForce;
    const auto Mkt = OrderType::Market;
    const auto Lim = OrderType::Limit;
    // A buy crosses when mid <= limit and a sell when mid >= limit, both filling at the limit.
    // Ratio 0.25 on 10 fills 2.5, then 0.25 × 7.5 = 1.875, leaving 5.625 open. On size 0.02, 0.25
    // × 0.02 = 0.005 is raised to the 0.01 floor, so two ticks fill it. Market orders fill at the
    // mid whatever their price, and a market GTC at ratio 0.5 fills 5 and expires the rest.
    const TickRow rows[] = {
        {"buy limit pays its limit", 1, req(Buy, 10, 0.55), {{0.50, 10, 0.55}}, OrderStatus::Filled, {}, false},
        {"buy limit crosses at its price", 1, req(Buy, 10, 0.55), {{0.55, 10, 0.55}}, OrderStatus::Filled, {}, false},
        {"buy limit below the mid waits", 1, req(Buy, 10, 0.55), {{0.60, -1, 0}}, OrderStatus::Accepted, {}, false},
        {"sell limit waits, then crosses at its price", 1, req(Sell, 10, 0.45), {{0.44, -1, 0}, {0.45, 10, 0.45}},
         OrderStatus::Filled, {}, false},
        {"partial ratio 0.25", 0.25, req(Buy, 10, 0.55), {{0.5, 2.5, 0.55}, {0.5, 1.875, 0.55}},
         OrderStatus::PartiallyFilled, {}, false},
        {"partial fills never go below 0.01", 0.25, req(Buy, 0.02, 0.55), {{0.5, 0.01, 0.55}, {0.5, 0.01, 0.55}},
         OrderStatus::Filled, {}, false},
        {"FOK fills whole despite the ratio", 0.25, req(Buy, 10, 0.55, FOK), {{0.5, 10, 0.55}}, OrderStatus::Filled,
         {}, false},
        {"FOK that does not cross expires whole", 1, req(Buy, 10, 0.40, FOK), {{0.5, -1, 0}}, OrderStatus::Canceled,
         "tif_expired", true},
        {"FAK keeps its partial fill and expires", 0.5, req(Buy, 10, 0.55, FAK), {{0.5, 5, 0.55}},
         OrderStatus::Canceled, "tif_expired", true},
        {"FAK that does not cross expires", 1, req(Sell, 10, 0.55, FAK), {{0.5, -1, 0}}, OrderStatus::Canceled,
         "tif_expired", true},
        {"market sell fills at the mid", 1, req(Sell, 4, 0.9, FOK, Mkt), {{0.42, 4, 0.42}}, OrderStatus::Filled, {},
         false},
        {"market order left over expires", 0.5, req(Buy, 10, 0.0, GTC, Mkt), {{0.42, 5, 0.42}},
         OrderStatus::Canceled, "tif_expired", true},
        {"Day order stays working", 1, req(Buy, 10, 0.40, Day, Lim), {{0.5, -1, 0}, {0.45, -1, 0}},
         OrderStatus::Accepted, {}, false},
        {"GTD order fills like GTC", 1, req(Sell, 3, 0.40, GTD, Lim), {{0.5, 3, 0.40}}, OrderStatus::Filled, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh venue per row, so every row's order is p1 and no fill from an earlier row is
        // left queued.
        auto v = venue(row.ratio);
        const std::string id = submit(*v, row.r);
        double filled = 0;
        bool expired = false;
        for (const auto& t : row.ticks) {
            auto res = v->tick("MKT-1", t.mid);
            ASSERT_TRUE(res.ok()) << err(res);
            auto fills = v->poll_fills();
            // Fills are drained after every tick, so the tick's reported count must equal what was
            // just polled.
            EXPECT_EQ(res.value().fills, fills.size());
            // Overwritten on every tick, so only the last tick's expiry list is compared with
            // `row.expired`.
            expired = res.value().expired == std::vector<std::string>{id};
            if (t.fill_size < 0) {
                EXPECT_TRUE(fills.empty()) << "mid " << t.mid;
                continue;
            }
            ASSERT_EQ(fills.size(), 1u) << "mid " << t.mid;
            const Fill& f = fills[0];
            EXPECT_DOUBLE_EQ(f.size, t.fill_size);
            EXPECT_DOUBLE_EQ(f.price, t.fill_price);
            // Always the taker rate, never the maker rate.
            EXPECT_DOUBLE_EQ(f.fee, 0.002 * t.fill_size * t.fill_price);
            EXPECT_FALSE(f.is_maker);
            EXPECT_EQ(f.order_id, id);
            EXPECT_EQ(f.market_id, "MKT-1");
            EXPECT_EQ(f.side, Side::No);
            EXPECT_EQ(f.order_side, row.r.order_side);
            EXPECT_EQ(f.token_id, std::optional<std::string>("tok-9"));
            EXPECT_EQ(f.exchange, "paper");
            EXPECT_EQ(f.multiplier, 1.0);
            filled += f.size;
        }
        auto o = v->find_order(id);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->status, row.status);
        EXPECT_EQ(o->status_reason, row.reason);
        EXPECT_DOUBLE_EQ(o->filled_size, filled);
        // `fmax` holds the expected remainder at 0 rather than a tiny negative left by floating
        // subtraction.
        EXPECT_DOUBLE_EQ(o->remaining_size, std::fmax(row.r.size - filled, 0.0));
        EXPECT_EQ(expired, row.expired);
    }
}

TEST(PaperTick, OneFillPerOrderInSubmissionOrderWithSharedTimestamp) {
    // At ratio 0.5 and mid 0.5, a (buy 4 at 0.60) fills 2 and b (sell 2 at 0.40) fills 1. c (buy
    // at 0.40) stays below the mid and `other` is in another market.
    auto v = venue(0.5);
    const std::string a = submit(*v, req(OrderSide::Buy, 4, 0.60));
    const std::string other = submit(*v, req(OrderSide::Buy, 4, 0.60, TimeInForce::GTC, OrderType::Limit, "MKT-2"));
    const std::string b = submit(*v, req(OrderSide::Sell, 2, 0.40));
    const std::string c = submit(*v, req(OrderSide::Buy, 2, 0.40));  // does not cross
    auto t = v->tick("MKT-1", 0.5);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.value().fills, 2u);
    EXPECT_TRUE(t.value().expired.empty());
    auto fills = v->poll_fills();
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].order_id, a);
    EXPECT_EQ(fills[0].size, 2);
    // Fill ids come from a venue-wide counter in the order fills are made, which follows
    // submission order.
    EXPECT_EQ(fills[0].fill_id, "paper_fill_1");
    EXPECT_EQ(fills[1].order_id, b);
    EXPECT_EQ(fills[1].fill_id, "paper_fill_2");
    // All fills of one tick share a single timestamp.
    EXPECT_EQ(fills[0].timestamp, fills[1].timestamp);
    EXPECT_GT(fills[0].timestamp, 1.6e9);
    // Polling empties the queue, so a second poll returns nothing.
    EXPECT_TRUE(v->poll_fills().empty());

    // Fills of several ticks wait in order until polled; ids go on counting,
    // with the engine's tag when one is set.
    ASSERT_TRUE(v->tick("MKT-2", 0.5).ok());
    v->set_fill_id_tag("ab12cd34");
    ASSERT_TRUE(v->tick("MKT-1", 0.5).ok());
    v->set_fill_id_tag("");
    ASSERT_TRUE(v->tick("MKT-2", 0.5).ok());
    fills = v->poll_fills();
    ASSERT_EQ(fills.size(), 4u);
    EXPECT_EQ(fills[0].fill_id, "paper_fill_3");
    EXPECT_EQ(fills[0].order_id, other);
    EXPECT_EQ(fills[1].fill_id, "paper_fill_ab12cd34_4");
    EXPECT_EQ(fills[2].fill_id, "paper_fill_ab12cd34_5");
    EXPECT_EQ(fills[3].fill_id, "paper_fill_6");
    // The non-crossing buy stays working across all these ticks.
    EXPECT_EQ(v->find_order(c)->status, OrderStatus::Accepted);
    // A market never seen gives nothing.
    auto none = v->tick("NOPE", 0.5);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value().fills, 0u);
}

TEST(PaperTick, BadMidPriceChangesNothing) {
    auto v = venue();
    const std::string id = submit(*v, req(OrderSide::Buy, 1, 0.5, TimeInForce::FOK));
    // Zero, negative, NaN and infinite mids are each refused as a validation error.
    const std::pair<double, const char*> rows[] = {
        {0.0, "validation error: mid_price must be finite and positive, got 0"},
        {-1.0, "validation error: mid_price must be finite and positive, got -1"},
        {kNaN, "validation error: mid_price must be finite and positive, got NaN"},
        {kInf, "validation error: mid_price must be finite and positive, got inf"},
    };
    for (const auto& [mid, want] : rows) {
        auto t = v->tick("MKT-1", mid);
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error().kind(), EngineError::Kind::Validation);
        EXPECT_EQ(err(t), want);
    }
    // A valid tick at any mid would have filled or expired this FOK order, so an empty queue and
    // Accepted show the refusals left the venue untouched.
    EXPECT_TRUE(v->poll_fills().empty());
    EXPECT_EQ(v->find_order(id)->status, OrderStatus::Accepted);
}

// ---------------------------------------------------------------------------
// Cancellation

TEST(PaperCancel, ThreePaths) {
    auto v = venue();
    const std::string a = submit(*v, req(OrderSide::Buy, 1, 0.5));
    const std::string b = submit(*v, req(OrderSide::Buy, 1, 0.5, TimeInForce::GTC, OrderType::Limit, "MKT-2"));
    const std::string c = submit(*v, req(OrderSide::Buy, 1, 0.5, TimeInForce::GTC, OrderType::Limit, "MKT-2"));
    const std::string d = submit(*v, req(OrderSide::Buy, 1, 0.5, TimeInForce::GTC, OrderType::Limit, "MKT-3"));
    // Buy at 0.5 against mid 0.4 crosses, and ratio 1 fills d whole.
    ASSERT_TRUE(v->tick("MKT-3", 0.4).ok());  // d fills

    // One order: once only.
    EXPECT_TRUE(v->cancel_order(a).ok());
    EXPECT_EQ(v->find_order(a)->status_reason, std::optional<std::string>("canceled"));
    // Cancel finds only open orders: a cancel of a canceled, filled or unknown id reports not
    // found.
    EXPECT_EQ(err(v->cancel_order(a)), "order error: order not found: " + a);
    EXPECT_EQ(err(v->cancel_order(d)), "order error: order not found: " + d);
    EXPECT_EQ(err(v->cancel_order("zzz")), "order error: order not found: zzz");
    // A canceled order no longer crosses.
    ASSERT_TRUE(v->tick("MKT-1", 0.1).ok());
    // d's fill was never polled, so it is still the only item queued.
    EXPECT_TRUE(v->poll_fills().size() == 1u);  // only d's fill from before

    // One market.
    auto n = v->cancel_for_market("NOPE");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 0u);
    // e sits on MKT-1 and is untouched by the MKT-2 cancel.
    const std::string e = submit(*v, req(OrderSide::Buy, 1, 0.5));
    n = v->cancel_for_market("MKT-2");
    // b and c are canceled with reason "cancel_market"; repeating the call finds nothing open.
    EXPECT_EQ(n.value(), 2u);
    EXPECT_EQ(v->find_order(b)->status_reason, std::optional<std::string>("cancel_market"));
    EXPECT_EQ(v->cancel_for_market("MKT-2").value(), 0u);

    // Everything: only open orders count; the filled one stays Filled.
    const std::string f = submit(*v, req(OrderSide::Sell, 1, 0.5, TimeInForce::GTC, OrderType::Limit, "MKT-2"));
    auto all = v->cancel_all();
    ASSERT_TRUE(all.ok());
    // Only e and f are open: a, b and c are canceled and d is filled.
    EXPECT_EQ(all.value(), 2u);
    EXPECT_EQ(v->find_order(e)->status_reason, std::optional<std::string>("cancel_all"));
    EXPECT_EQ(v->find_order(f)->status, OrderStatus::Canceled);
    EXPECT_EQ(v->find_order(d)->status, OrderStatus::Filled);
    // The later cancel-all leaves c's earlier reason in place.
    EXPECT_EQ(v->find_order(c)->status_reason, std::optional<std::string>("cancel_market"));
    EXPECT_EQ(v->cancel_all().value(), 0u);
}

// ---------------------------------------------------------------------------
// Amendment in place

TEST(PaperAmend, InPlaceWithChecks) {
    auto v = venue(0.3);
    const std::string id = submit(*v, req(OrderSide::Buy, 10, 0.5));
    // Ratio 0.3 on size 10 fills 3 at this tick.
    ASSERT_TRUE(v->tick("MKT-1", 0.5).ok());  // fills 3
    ASSERT_EQ(v->find_order(id)->filled_size, 3);
    // Its 99 at 0.99 appear in no expectation below, so the in-place path is seen not to take
    // values from it.
    const OrderRequest unused = req(OrderSide::Sell, 99, 0.99);

    struct Row {
        std::optional<double> price, size;
        std::string want;  // error text or "ok"
    };
    // A refused amend changes no field, so the 0.6 price in the last row is not applied when the
    // size is refused.
    const Row refused[] = {
        {-1.0, {}, "order error: paper amend: invalid price -1"},
        {kNaN, 5.0, "order error: paper amend: invalid price NaN"},
        {{}, 0.0, "order error: paper amend: invalid size 0"},
        {{}, kInf, "order error: paper amend: invalid size inf"},
        {0.6, 2.0, "order error: paper amend: new size 2 < filled_size 3"},
    };
    for (const auto& r : refused) {
        auto out = v->amend_order(id, r.price, r.size, unused);
        EXPECT_EQ(err(out.result), r.want);
        // A refusal never reports the original order as gone.
        EXPECT_FALSE(out.original_gone);
    }
    // Refusals changed nothing.
    auto o = v->find_order(id);
    EXPECT_EQ(o->price, 0.5);
    EXPECT_EQ(o->size, 10);
    EXPECT_EQ(o->amendment_count, 0u);
    EXPECT_EQ(err(v->amend_order("p9", 0.4, {}, unused).result), "order error: order not found for amendment: p9");

    // Price only.
    auto out = v->amend_order(id, 0.0, {}, unused);
    ASSERT_TRUE(out.result.ok());
    EXPECT_EQ(out.result.value(), id);
    o = v->find_order(id);
    EXPECT_EQ(o->price, 0.0);
    EXPECT_EQ(o->amendment_count, 1u);
    // The amendment bumps the count but keeps the partially filled status.
    EXPECT_EQ(o->status, OrderStatus::PartiallyFilled);
    // Down to the filled size: nothing remains, so it is filled at once.
    out = v->amend_order(id, 0.45, 3.0, unused);
    ASSERT_TRUE(out.result.ok());
    o = v->find_order(id);
    EXPECT_EQ(o->price, 0.45);
    EXPECT_EQ(o->size, 3);
    EXPECT_EQ(o->remaining_size, 0);
    EXPECT_EQ(o->amendment_count, 2u);
    EXPECT_EQ(o->status, OrderStatus::Filled);
    // A crossing tick then fills nothing more (no fill of size 0).
    ASSERT_TRUE(v->tick("MKT-1", 0.4).ok());
    auto fills = v->poll_fills();
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].size, 3.0);
    // A filled order can no longer be amended and is reported as not found.
    EXPECT_EQ(err(v->amend_order(id, 0.4, {}, unused).result), "order error: order not found for amendment: " + id);
}

// ---------------------------------------------------------------------------
// The shared cancel-then-resubmit amendment

// A venue that answers from a script and records what it was asked.
class ScriptedVenue final : public Exchange {
public:
    // The interface methods are const, so the recorded calls and last request are mutable. `calls`
    // keeps call order, so the tests can show that cancel precedes submit.
    mutable std::vector<std::string> calls;
    mutable std::optional<OrderRequest> submitted;
    bool cancel_fails = false;
    bool submit_fails = false;

    Result<std::string> submit_order(const OrderRequest& r) const override {
        calls.push_back("submit");
        submitted = r;
        if (submit_fails) return EngineError::exchange("scripted: rejected");
        return std::string("new-1");
    }
    Result<void> cancel_order(std::string_view id) const override {
        calls.push_back("cancel " + std::string(id));
        if (cancel_fails) return EngineError::exchange("scripted: unreachable");
        return {};
    }
    // The amendment path never calls these, so they just report zero.
    Result<uint64_t> cancel_all(std::vector<std::string>*) const override { return uint64_t{0}; }
    Result<uint64_t> cancel_for_market(std::string_view, std::vector<std::string>*) const override {
        return uint64_t{0};
    }
    std::vector<Fill> poll_fills() const override { return {}; }
    std::string_view name() const override { return "scripted"; }
};

TEST(DefaultAmend, CancelThenResubmit) {
    struct Row {
        const char* what;
        std::optional<double> price, size;
        bool cancel_fails, submit_fails;
        std::string want;  // id or error text
        std::vector<std::string> calls;
        bool original_gone;
    };
    // Prices and sizes are checked before any call. Price 0 is accepted, and no change at all
    // still cancels and resubmits. A failed cancel stops before submitting, while a failed
    // resubmission reports the original as gone.
    const Row rows[] = {
        {"negative price refused before any call", -0.01, {}, false, false,
         "order error: amend_order: invalid new_price -0.01", {}, false},
        {"zero size refused before any call", {}, 0.0, false, false, "order error: amend_order: invalid new_size 0",
         {}, false},
        {"NaN size refused", 0.5, kNaN, false, false, "order error: amend_order: invalid new_size NaN", {}, false},
        {"price 0 accepted", 0.0, {}, false, false, "new-1", {"cancel o-7", "submit"}, false},
        {"nothing to change: resubmitted as it was", {}, {}, false, false, "new-1", {"cancel o-7", "submit"}, false},
        {"failed cancel submits nothing", 0.4, 6.0, true, false,
         "exchange error: amend_order: the cancel of order o-7 failed, so nothing was replaced: scripted: unreachable",
         {"cancel o-7"}, false},
        {"failed resubmission leaves the original canceled", 0.4, 6.0, false, true,
         "exchange error: scripted: rejected", {"cancel o-7", "submit"}, true},
    };
    // The engine's request: the order's fields with the open quantity.
    const OrderRequest base{.market_id = "MKT-1",
                            .side = Side::No,
                            .order_side = OrderSide::Sell,
                            .size = 4,
                            .price = 0.3,
                            .order_type = OrderType::Limit,
                            .time_in_force = TimeInForce::GTD,
                            .post_only = false,
                            .token_id = std::string("t"),
                            .neg_risk = true};
    // A fresh scripted venue per row, so `calls` and `submitted` hold only that row's traffic.
    for (const auto& r : rows) {
        ScriptedVenue v;
        v.cancel_fails = r.cancel_fails;
        v.submit_fails = r.submit_fails;
        AmendOutcome out = v.amend_order("o-7", r.price, r.size, base);
        EXPECT_EQ(out.result.ok() ? out.result.value() : err(out.result), r.want) << r.what;
        EXPECT_EQ(v.calls, r.calls) << r.what;
        EXPECT_EQ(out.original_gone, r.original_gone) << r.what;
        // When a submission happened, it carries `base`'s fields with the price replaced by the
        // new one if given (0.3 otherwise).
        if (v.submitted) {
            const OrderRequest& s = *v.submitted;
            EXPECT_EQ(s.price, r.price.value_or(0.3)) << r.what;
            EXPECT_EQ(s.size, 4) << r.what;
            EXPECT_EQ(s.market_id, "MKT-1");
            EXPECT_EQ(s.side, Side::No);
            EXPECT_EQ(s.order_side, OrderSide::Sell);
            EXPECT_EQ(s.time_in_force, TimeInForce::GTD);
            EXPECT_FALSE(s.post_only);
            EXPECT_EQ(s.token_id, std::optional<std::string>("t"));
            EXPECT_TRUE(s.neg_risk);
        }
    }
}

// ---------------------------------------------------------------------------
// Venue kinds

TEST(ExchangeKinds, KeysOrderAndSimulatedKinds) {
    // The expected list also fixes the iteration order of `kAllExchangeKinds`.
    const std::vector<std::string_view> want = {"paper",    "polymarket", "kalshi",      "book_sim", "alpaca",
                                                "coinbase", "robinhood",  "hyperliquid", "ibkr",     "limitless"};
    std::vector<std::string_view> got;
    for (ExchangeKind k : kAllExchangeKinds) {
        got.push_back(exchange_kind_key(k));
        // Each key maps back to its own kind.
        EXPECT_EQ(exchange_kind_from_key(exchange_kind_key(k)), k);
        EXPECT_EQ(is_simulated(k), k == ExchangeKind::Paper || k == ExchangeKind::BookSim);
    }
    EXPECT_EQ(got, want);
    // Key lookup is case-sensitive, and the empty key matches no kind.
    EXPECT_FALSE(exchange_kind_from_key("Paper"));
    EXPECT_FALSE(exchange_kind_from_key("KALSHI"));
    EXPECT_FALSE(exchange_kind_from_key(""));

    // The backend wraps the paper venue. A submit through the generic interface lands in that same
    // venue, which `as_paper` then finds as p1.
    ExchangeBackend b = ExchangeBackend::paper(venue());
    EXPECT_EQ(b.kind(), ExchangeKind::Paper);
    EXPECT_TRUE(b.is_simulated());
    EXPECT_EQ(b.as_exchange().name(), "paper");
    ASSERT_NE(b.as_paper(), nullptr);
    EXPECT_EQ(b.as_exchange().submit_order(req(OrderSide::Buy, 1, 0.5)).value(), "p1");
    EXPECT_TRUE(b.as_paper()->find_order("p1"));
}

}  // namespace
