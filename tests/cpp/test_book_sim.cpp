// Tests of the seeded generator and the book simulator: generator reference
// values, the level walk under each fill model (limits, weighted prices,
// levels that are never consumed, one draw per level reached), fill-or-kill,
// expiry of market/FAK/FOK orders, maker and taker fees, temporary and
// permanent impact, latency ticks, the simulated clock, book validation,
// cancel and amend paths, and fill-id tags.
//
// The generator's reference values come from this independent Python
// reimplementation (run it to regenerate them):
//
//   M = (1 << 64) - 1
//   def splitmix(x):
//       x = (x + 0x9e3779b97f4a7c15) & M; z = x
//       z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & M
//       z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & M
//       return x, z ^ (z >> 31)
//   rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & M
//   def rng(seed):
//       s = []
//       for _ in range(4): seed, o = splitmix(seed); s.append(o)
//       while True:
//           r = (rotl((s[0] + s[3]) & M, 23) + s[0]) & M
//           t = (s[1] << 17) & M
//           s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t; s[3] = rotl(s[3], 45)
//           yield r
//   uniform = lambda r: (r >> 11) * 2.0 ** -53
//
// SplitMix64's first output from seed 0, 0xe220a8397b1dcdaf, is also the
// generator's published first value.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/rng.hpp"
#include "exchanges/book_sim.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

struct Settings {
    double maker = 0.0;
    double taker = 0.0;
    FillModel model = DeterministicFill{};
    double temp_bps = 0.0;
    double perm_fraction = 0.0;
    uint32_t latency = 0;
    uint64_t seed = BookSimExchange::kDefaultSeed;
};

std::unique_ptr<BookSimExchange> venue(Settings s = {}) {
    auto v = BookSimExchange::create(s.maker, s.taker, s.model, s.temp_bps, s.perm_fraction, s.latency, s.seed);
    EXPECT_TRUE(v.ok());
    return std::move(v).value();
}

OrderRequest req(OrderSide os, double size, double price, TimeInForce tif = TimeInForce::GTC,
                 OrderType type = OrderType::Limit, std::string market = "M") {
    return OrderRequest{.market_id = std::move(market),
                        .side = Side::Yes,
                        .order_side = os,
                        .size = size,
                        .price = price,
                        .order_type = type,
                        .time_in_force = tif,
                        .token_id = std::string("tok"),
                        .neg_risk = false};
}

void book(const BookSimExchange& v, std::vector<BookLevel> bids, std::vector<BookLevel> asks, double ts = 0.0,
          std::string market = "M") {
    auto r = v.update_book(market, std::move(bids), std::move(asks), ts);
    ASSERT_TRUE(r.ok()) << err(r);
}

Order order(const BookSimExchange& v, const std::string& id) {
    auto o = v.find_order(id);
    EXPECT_TRUE(o.has_value()) << id;
    return o.value_or(Order{});
}

}  // namespace

// ---------------------------------------------------------------------------
// Generator

TEST(SeededRng, ReferenceValues) {
    struct Row {
        uint64_t seed;
        std::array<uint64_t, 4> state;
        uint64_t draws[3];
        double uniforms[3];
    };
    const Row rows[] = {
        {0,
         {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL},
         {0x53175d61490b23dfULL, 0x61da6f3dc380d507ULL, 0x5c0fdf91ec9a7bfcULL},
         {0.3245752680314067, 0.38223929651167343, 0.3596172076473553}},
        {12345,
         {0x22118258a9d111a0ULL, 0x346edce5f713f8edULL, 0x1e9a57bc80e6721dULL, 0x2d160e7e5c3f42caULL},
         {0x8d948a82def8a568ULL, 0x3477f953796702a0ULL, 0x15caa2fce6db8d69ULL},
         {0.5530478066930038, 0.20495565689034478, 0.08512324022636453}},
    };
    for (const auto& r : rows) {
        SeededRng a(r.seed), b(r.seed);
        EXPECT_EQ(a.state(), r.state) << "seed " << r.seed;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(a.next_u64(), r.draws[i]) << "seed " << r.seed << " draw " << i;
            EXPECT_EQ(b.next_f64(), r.uniforms[i]) << "seed " << r.seed << " uniform " << i;
        }
    }
    uint64_t sm = 0;
    EXPECT_EQ(splitmix64_next(sm), 0xe220a8397b1dcdafULL);
}

TEST(SeededRng, UniformsStayBelowOne) {
    SeededRng r(7);
    for (int i = 0; i < 100000; ++i) {
        double u = r.next_f64();
        ASSERT_TRUE(u >= 0.0 && u < 1.0) << u;
    }
}

// ---------------------------------------------------------------------------
// Construction, submission, book validation

TEST(BookSim, ConstructorRefusesRatesAndImpactsThatBreakFills) {
    struct Row {
        double maker, taker, temp, perm;
        std::string error;
    };
    const Row rows[] = {
        {-0.001, 0.0, 0.0, 0.0, ""},  // a negative fee is a rebate
        {kInf, 0.0, 0.0, 0.0, "validation error: maker_fee_rate must be finite, got inf"},
        {0.0, kNaN, 0.0, 0.0, "validation error: taker_fee_rate must be finite, got NaN"},
        {0.0, 0.0, kInf, 0.0, "validation error: impact_temporary_bps must be finite, got inf"},
        {0.0, 0.0, 0.0, kNaN, "validation error: impact_permanent_fraction must be finite, got NaN"},
        {-0.0, 0.002, -5.0, -1.0, ""},  // negative impacts are simply inactive
    };
    for (const auto& r : rows) {
        auto v = BookSimExchange::create(r.maker, r.taker, DeterministicFill{}, r.temp, r.perm, 0, 1);
        EXPECT_EQ(v.ok() ? "" : err(v), r.error) << r.maker << " " << r.taker << " " << r.temp << " " << r.perm;
    }
}

TEST(BookSim, FillModelByName) {
    using Opt = std::optional<std::string>;
    auto m = fill_model_from_name(Opt("probabilistic"), 2.0, 3.0, 0.25, 0.7);
    ASSERT_TRUE(std::holds_alternative<ProbabilisticFill>(m));
    EXPECT_EQ(std::get<ProbabilisticFill>(m).lambda, 2.0);
    EXPECT_EQ(std::get<ProbabilisticFill>(m).queue_position, 0.25);
    m = fill_model_from_name(Opt("glft"), 2.0, 3.0, 0.25, 0.7);
    ASSERT_TRUE(std::holds_alternative<GlftFill>(m));
    EXPECT_EQ(std::get<GlftFill>(m).intensity, 0.7);
    EXPECT_EQ(std::get<GlftFill>(m).kappa, 3.0);
    for (Opt name : {Opt(), Opt("deterministic"), Opt("GLFT"), Opt("")})
        EXPECT_TRUE(std::holds_alternative<DeterministicFill>(fill_model_from_name(name, 1, 1, 1, 1)));
}

TEST(BookSim, SubmissionIdsRefusalsAndOrderRecord) {
    auto v = venue();
    EXPECT_EQ(err(v->submit_order(req(OrderSide::Buy, 1.0, kNaN))),
              "order error: book_sim: invalid order price=NaN size=1");
    EXPECT_EQ(err(v->submit_order(req(OrderSide::Buy, 0.0, 0.5))),
              "order error: book_sim: invalid order price=0.5 size=0");
    EXPECT_EQ(err(v->submit_order(req(OrderSide::Buy, -kInf, 0.5))),
              "order error: book_sim: invalid order price=0.5 size=-inf");
    // Refusals take no number.
    EXPECT_EQ(submit(*v, req(OrderSide::Buy, 2.0, 0.4)), "bs1");
    EXPECT_EQ(submit(*v, req(OrderSide::Sell, 3.0, 0.6, TimeInForce::GTD)), "bs2");
    Order o = order(*v, "bs2");
    EXPECT_EQ(o.status, OrderStatus::Accepted);
    EXPECT_EQ(o.exchange, "book_sim");
    EXPECT_EQ(o.remaining_size, 3.0);
    EXPECT_EQ(o.time_in_force, TimeInForce::GTD);
    EXPECT_EQ(o.token_id, "tok");
    EXPECT_FALSE(o.status_reason.has_value());
}

TEST(BookSim, UpdateBookValidatesAndKeepsOffset) {
    auto v = venue({.temp_bps = 100, .perm_fraction = 0.5});
    struct Row {
        std::vector<BookLevel> bids, asks;
        std::string error;
    };
    const Row rows[] = {
        {{{0.5, 1}, {kNaN, 1}}, {}, "validation error: invalid bids level 1: price NaN (must be finite and >= 0)"},
        {{{0.5, -2}}, {}, "validation error: invalid bids level 0: size -2 (must be finite and >= 0)"},
        {{}, {{0.5, kInf}}, "validation error: invalid asks level 0: size inf (must be finite and >= 0)"},
        {{}, {{-0.1, 1}}, "validation error: invalid asks level 0: price -0.1 (must be finite and >= 0)"},
    };
    for (const auto& r : rows) EXPECT_EQ(err(v->update_book("M", r.bids, r.asks, 5.0)), r.error);
    EXPECT_FALSE(v->book("M").has_value());  // refused calls changed nothing
    EXPECT_EQ(v->sim_time(), 0.0);

    book(*v, {{0.49, 2}}, {{0.50, 1}, {0.60, 10}}, 1700000000.0);
    submit(*v, req(OrderSide::Buy, 4.0, 0.0, TimeInForce::GTC, OrderType::Market));
    EXPECT_EQ(v->tick("M").fills, 1u);
    const double offset = v->book("M")->impact_offset;
    EXPECT_GT(offset, 0.0);
    // A new book replaces both sides wholesale but keeps the offset.
    book(*v, {}, {{0.7, 1}}, 0.0);
    auto b = v->book("M");
    EXPECT_TRUE(b->bids.empty());
    ASSERT_EQ(b->asks.size(), 1u);
    EXPECT_EQ(b->impact_offset, offset);
    EXPECT_EQ(b->source, "backtest");
    EXPECT_EQ(v->sim_time(), 0.0);
}

// ---------------------------------------------------------------------------
// The walk

TEST(BookSim, DeterministicWalk) {
    const std::vector<BookLevel> asks{{0.50, 3}, {0.52, 5}};
    struct Row {
        const char* what;
        double price;
        TimeInForce tif;
        std::vector<double> fill_sizes, fill_prices;  // per tick, two ticks
        OrderStatus status;
        std::optional<std::string> reason;
        double remaining;
    };
    const Row rows[] = {
        {"limit between levels fills the first, again next tick", 0.51, TimeInForce::GTC, {3, 1}, {0.50, 0.50},
         OrderStatus::Filled, std::nullopt, 0.0},
        {"limit at the second level takes both", 0.52, TimeInForce::GTC, {4}, {0.505}, OrderStatus::Filled,
         std::nullopt, 0.0},
        {"fill-or-kill short of size fills nothing", 0.51, TimeInForce::FOK, {}, {}, OrderStatus::Canceled,
         "tif_expired", 4.0},
        {"fill-or-kill within reach fills whole", 0.52, TimeInForce::FOK, {4}, {0.505}, OrderStatus::Filled,
         std::nullopt, 0.0},
        {"fill-and-kill keeps what it got", 0.51, TimeInForce::FAK, {3}, {0.50}, OrderStatus::Canceled,
         "tif_expired", 1.0},
        {"limit below the book waits", 0.49, TimeInForce::Day, {}, {}, OrderStatus::Accepted, std::nullopt, 4.0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto v = venue({.taker = 0.01});
        book(*v, {}, asks);
        const std::string id = submit(*v, req(OrderSide::Buy, 4.0, r.price, r.tif));
        std::vector<Fill> fills;
        for (int t = 0; t < 2; ++t) {
            auto res = v->tick("M");
            auto got = v->poll_fills();
            EXPECT_EQ(res.fills, got.size());
            const bool expires = r.tif == TimeInForce::FOK || r.tif == TimeInForce::FAK;
            EXPECT_EQ(res.expired, (t == 0 && expires && r.status == OrderStatus::Canceled)
                                       ? std::vector<std::string>{id}
                                       : std::vector<std::string>{});
            fills.insert(fills.end(), got.begin(), got.end());
        }
        ASSERT_EQ(fills.size(), r.fill_sizes.size());
        for (size_t i = 0; i < fills.size(); ++i) {
            EXPECT_DOUBLE_EQ(fills[i].size, r.fill_sizes[i]);
            EXPECT_DOUBLE_EQ(fills[i].price, r.fill_prices[i]);
            EXPECT_DOUBLE_EQ(fills[i].fee, 0.01 * fills[i].size * fills[i].price);
            EXPECT_FALSE(fills[i].is_maker);
            EXPECT_EQ(fills[i].fill_id, "bs_fill_" + std::to_string(i + 1));
            EXPECT_EQ(fills[i].order_id, id);
            EXPECT_EQ(fills[i].exchange, "book_sim");
            EXPECT_FALSE(fills[i].token_id.has_value());
            EXPECT_EQ(fills[i].multiplier, 1.0);
        }
        Order o = order(*v, id);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.status_reason, r.reason);
        EXPECT_DOUBLE_EQ(o.remaining_size, r.remaining);
    }
}

TEST(BookSim, MarketOrdersSellsAndSharedLevels) {
    auto v = venue();
    book(*v, {{0.48, 1}, {0.40, 5}}, {{0.55, 2}});
    // A market sell walks every bid; a limit sell stops at its price.
    const std::string mkt = submit(*v, req(OrderSide::Sell, 2.0, 0.0, TimeInForce::GTC, OrderType::Market));
    const std::string lim = submit(*v, req(OrderSide::Sell, 2.0, 0.45));
    // Two buys in one tick take the same ask quantity: levels are not consumed.
    const std::string b1 = submit(*v, req(OrderSide::Buy, 2.0, 0.60));
    const std::string b2 = submit(*v, req(OrderSide::Buy, 2.0, 0.60));
    auto res = v->tick("M");
    EXPECT_EQ(res.fills, 4u);
    EXPECT_TRUE(res.expired.empty());  // the market sell filled completely
    auto fills = v->poll_fills();
    ASSERT_EQ(fills.size(), 4u);
    EXPECT_DOUBLE_EQ(fills[0].price, (0.48 + 0.40) / 2);
    EXPECT_EQ(fills[1].size, 1.0);
    EXPECT_EQ(fills[1].price, 0.48);
    EXPECT_EQ(order(*v, lim).status, OrderStatus::PartiallyFilled);
    for (const auto& id : {mkt, b1, b2}) EXPECT_EQ(order(*v, id).status, OrderStatus::Filled);

    // Market sell of 2 against one bid of 1: fills 1, the rest expires.
    auto w = venue();
    book(*w, {{0.48, 1}}, {});
    const std::string id = submit(*w, req(OrderSide::Sell, 2.0, 0.0, TimeInForce::GTC, OrderType::Market));
    res = w->tick("M");
    EXPECT_EQ(res.expired, std::vector<std::string>{id});
    auto f = w->poll_fills();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].size, 1.0);
    EXPECT_EQ(f[0].price, 0.48);
    Order o = order(*w, id);
    EXPECT_EQ(o.status, OrderStatus::Canceled);
    EXPECT_EQ(o.status_reason, "tif_expired");
    EXPECT_EQ(o.remaining_size, 1.0);
}

TEST(BookSim, MakerWhenPricedOnThePassiveSideOfTheMid) {
    // A crossed book (best bid above best ask): mid 0.55, a buy limited at
    // 0.52 takes the 0.50 ask while resting below the mid.
    auto v = venue({.maker = 0.001, .taker = 0.01});
    book(*v, {{0.60, 5}}, {{0.50, 5}});
    submit(*v, req(OrderSide::Buy, 1.0, 0.52));
    submit(*v, req(OrderSide::Buy, 1.0, 0.58));
    submit(*v, req(OrderSide::Sell, 1.0, 0.57));  // above the mid: maker
    submit(*v, req(OrderSide::Buy, 1.0, 0.0, TimeInForce::GTC, OrderType::Market));
    v->tick("M");
    auto f = v->poll_fills();
    ASSERT_EQ(f.size(), 4u);
    const bool maker[] = {true, false, true, false};
    const double rate[] = {0.001, 0.01, 0.001, 0.01};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f[i].is_maker, maker[i]) << i;
        EXPECT_DOUBLE_EQ(f[i].fee, rate[i] * f[i].price) << i;
    }
}

TEST(BookSim, TemporaryAndPermanentImpact) {
    auto v = venue({.temp_bps = 100, .perm_fraction = 0.5});
    book(*v, {{0.40, 10}}, {{0.50, 1}, {0.60, 10}});
    submit(*v, req(OrderSide::Buy, 4.0, 0.0, TimeInForce::GTC, OrderType::Market));
    v->tick("M");
    auto f = v->poll_fills();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_DOUBLE_EQ(f[0].price, (0.50 + 3 * 0.61) / 4);  // 0.5825
    // The tick's traded notional 2.33 moves the book by 100 * 2.33 * 0.5 / 10000.
    EXPECT_NEAR(v->book("M")->impact_offset, 0.01165, 1e-15);

    // Asks are now seen 0.01165 higher and bids as much lower.
    submit(*v, req(OrderSide::Buy, 1.0, 0.0, TimeInForce::GTC, OrderType::Market));
    submit(*v, req(OrderSide::Sell, 1.0, 0.0, TimeInForce::GTC, OrderType::Market));
    v->tick("M");
    f = v->poll_fills();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_DOUBLE_EQ(f[0].price, 0.50 + 0.01165);
    EXPECT_DOUBLE_EQ(f[1].price, 0.40 - 0.01165);

    // A limit order stops where the impacted price passes its limit.
    auto w = venue({.temp_bps = 100});
    book(*w, {}, {{0.50, 1}, {0.60, 10}});
    submit(*w, req(OrderSide::Buy, 4.0, 0.605));
    w->tick("M");
    f = w->poll_fills();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].size, 1.0);
    EXPECT_EQ(w->book("M")->impact_offset, 0.0);  // no permanent fraction
}

TEST(BookSim, RandomModelsDrawOncePerLevelReached) {
    // Seed 12345 draws 0.553, 0.205, 0.0851, 0.1755, ... With a fill
    // probability of 0.5 the first level misses, the empty second level is
    // drawn for but gives nothing, the next two fill; at 0.1 only the third
    // does. Levels are at distance 0 from the order's price.
    const std::vector<BookLevel> asks{{0.5, 1}, {0.5, 0}, {0.5, 1}, {0.5, 1}, {0.7, 1}};
    struct Row {
        const char* what;
        FillModel model;
        double limit, size, filled;
        int draws;
    };
    const Row rows[] = {
        {"probabilistic 0.5", ProbabilisticFill{3.0, 0.5}, 0.5, 3.0, 2.0, 4},
        // distance 0.1: 0.5 * e^(-1.204) = 0.15, so only the 0.0851 draw fills
        {"probabilistic at a distance", ProbabilisticFill{12.04, 0.5}, 0.6, 3.0, 1.0, 4},
        {"glft 0.5", GlftFill{0.5, 9.0}, 0.5, 3.0, 2.0, 4},
        {"glft 0.1", GlftFill{0.1, 9.0}, 0.5, 3.0, 1.0, 4},
        {"glft at a distance", GlftFill{0.5, 12.04}, 0.6, 3.0, 1.0, 4},
        {"glft capped at 1, stops once full", GlftFill{50.0, 0.0}, 0.5, 1.0, 1.0, 1},
        {"queue position 1 never fills", ProbabilisticFill{0.0, 1.0}, 0.5, 3.0, 0.0, 4},
        {"intensity 0 never fills", GlftFill{0.0, 1.5}, 0.5, 3.0, 0.0, 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto v = venue({.model = r.model});
        book(*v, {}, asks);
        // The last level is beyond the limit and is not drawn for.
        const std::string id = submit(*v, req(OrderSide::Buy, r.size, r.limit));
        v->tick("M");
        EXPECT_DOUBLE_EQ(order(*v, id).filled_size, r.filled);
        SeededRng expect(BookSimExchange::kDefaultSeed);
        for (int i = 0; i < r.draws; ++i) expect.next_u64();
        EXPECT_EQ(v->rng_state(), expect.state());
    }
    // Deterministic draws nothing.
    auto d = venue();
    book(*d, {}, asks);
    submit(*d, req(OrderSide::Buy, 3.0, 0.5));
    d->tick("M");
    EXPECT_EQ(d->rng_state(), SeededRng(BookSimExchange::kDefaultSeed).state());
}

TEST(BookSim, SameSeedSameFillsDifferentSeedDiffers) {
    auto run = [](uint64_t seed) {
        auto v = venue({.model = ProbabilisticFill{2.0, 0.3}, .seed = seed});
        std::vector<std::pair<double, double>> out;
        for (int t = 0; t < 20; ++t) {
            book(*v, {{0.45, 2}, {0.44, 3}}, {{0.46, 2}, {0.47, 3}, {0.50, 4}}, 100.0 + t);
            submit(*v, req(t % 2 ? OrderSide::Sell : OrderSide::Buy, 3.0, t % 2 ? 0.40 : 0.55));
            v->tick("M");
            for (const Fill& f : v->poll_fills()) out.emplace_back(f.size, f.price);
        }
        return out;
    };
    EXPECT_EQ(run(12345), run(12345));
    EXPECT_NE(run(12345), run(99));
}

// ---------------------------------------------------------------------------
// Latency, clock, books per market

TEST(BookSim, LatencyTicksCountOnEveryTickOfTheVenue) {
    auto v = venue({.latency = 2});
    book(*v, {}, {{0.5, 10}});
    const std::string id = submit(*v, req(OrderSide::Buy, 1.0, 0.6));
    EXPECT_EQ(order(*v, id).status, OrderStatus::Accepted);
    EXPECT_EQ(v->tick("M").fills, 0u);   // first tick: still queued
    EXPECT_EQ(err(v->amend_order(id, 0.7, std::nullopt, {}).result),
              "order error: order not found for amendment: " + id);
    EXPECT_EQ(v->tick("OTHER").fills, 0u);  // a tick of any market counts
    EXPECT_EQ(v->tick("M").fills, 1u);
    EXPECT_EQ(order(*v, id).status, OrderStatus::Filled);

    // A queued fill-or-kill order is invisible to the expiry pass too.
    const std::string fok = submit(*v, req(OrderSide::Buy, 100.0, 0.6, TimeInForce::FOK));
    EXPECT_TRUE(v->tick("M").expired.empty());
    EXPECT_EQ(v->tick("M").expired, std::vector<std::string>{fok});

    // Canceled while queued: counted, and no record is left.
    const std::string q1 = submit(*v, req(OrderSide::Buy, 1.0, 0.1));
    const std::string q2 = submit(*v, req(OrderSide::Buy, 1.0, 0.1, TimeInForce::GTC, OrderType::Limit, "N"));
    const std::string q3 = submit(*v, req(OrderSide::Buy, 1.0, 0.1));
    EXPECT_TRUE(v->cancel_order(q1).ok());
    EXPECT_FALSE(v->find_order(q1).has_value());
    EXPECT_EQ(v->cancel_for_market("N").value(), 1u);
    EXPECT_EQ(v->cancel_all().value(), 1u);
    EXPECT_FALSE(v->find_order(q3).has_value());
    v->tick("M");
    v->tick("M");
    EXPECT_FALSE(v->find_order(q2).has_value());
}

TEST(BookSim, SimulatedClockStampsOrdersAndFills) {
    auto v = venue();
    EXPECT_EQ(v->tick("M").fills, 0u);  // no book: nothing, no error
    book(*v, {}, {{0.5, 10}}, 1700000000.0);
    const std::string id = submit(*v, req(OrderSide::Buy, 1.0, 0.6));
    EXPECT_EQ(order(*v, id).created_at, 1700000000.0);
    v->tick("M");
    EXPECT_EQ(v->poll_fills().at(0).timestamp, 1700000000.0);
    book(*v, {}, {{0.5, 10}}, 0.0);  // back to the wall clock
    const std::string later = submit(*v, req(OrderSide::Buy, 1.0, 0.6));
    EXPECT_GT(order(*v, later).created_at, 1700000000.0);
}

TEST(BookSim, NoBookNoFillsAndNoExpiry) {
    auto v = venue();
    book(*v, {}, {{0.5, 10}}, 0.0, "OTHER");
    const std::string fok = submit(*v, req(OrderSide::Buy, 1.0, 0.6, TimeInForce::FOK));
    auto res = v->tick("M");
    EXPECT_EQ(res.fills, 0u);
    EXPECT_TRUE(res.expired.empty());
    EXPECT_EQ(order(*v, fok).status, OrderStatus::Accepted);
    // The book of another market is not used.
    EXPECT_TRUE(v->poll_fills().empty());
}

// ---------------------------------------------------------------------------
// Cancel, amend, fill ids

TEST(BookSim, CancelPaths) {
    auto v = venue();
    book(*v, {}, {{0.5, 10}});
    const std::string a = submit(*v, req(OrderSide::Buy, 1.0, 0.4));
    const std::string b = submit(*v, req(OrderSide::Buy, 1.0, 0.6));
    const std::string c = submit(*v, req(OrderSide::Buy, 1.0, 0.4, TimeInForce::GTC, OrderType::Limit, "N"));
    const std::string d = submit(*v, req(OrderSide::Buy, 1.0, 0.4));
    v->tick("M");  // b fills
    EXPECT_TRUE(v->cancel_order(a).ok());
    EXPECT_EQ(order(*v, a).status_reason, "canceled");
    for (const std::string& id : {a, b, std::string("bs99"), std::string("bs01"), std::string("x")})
        EXPECT_EQ(err(v->cancel_order(id)), "order error: order not found: " + id);
    EXPECT_EQ(v->cancel_for_market("M").value(), 1u);  // d only
    EXPECT_EQ(order(*v, d).status_reason, "cancel_market");
    EXPECT_EQ(v->cancel_for_market("nowhere").value(), 0u);
    EXPECT_EQ(v->cancel_all().value(), 1u);  // c
    EXPECT_EQ(order(*v, c).status_reason, "cancel_all");
    EXPECT_EQ(order(*v, b).status, OrderStatus::Filled);
    EXPECT_EQ(v->cancel_all().value(), 0u);
}

TEST(BookSim, AmendInPlace) {
    auto v = venue();
    book(*v, {}, {{0.5, 3}});
    const std::string id = submit(*v, req(OrderSide::Buy, 5.0, 0.5));
    v->tick("M");  // filled 3
    struct Row {
        std::optional<double> price, size;
        std::string error;
    };
    const Row rows[] = {
        {kNaN, std::nullopt, "order error: book_sim amend: invalid price NaN"},
        {-1.0, 4.0, "order error: book_sim amend: invalid price -1"},
        {std::nullopt, 0.0, "order error: book_sim amend: invalid size 0"},
        {0.4, 2.0, "order error: book_sim amend: new size 2 < filled_size 3"},
    };
    for (const auto& r : rows) EXPECT_EQ(err(v->amend_order(id, r.price, r.size, {}).result), r.error);
    EXPECT_EQ(order(*v, id).amendment_count, 0u);
    auto ok = v->amend_order(id, 0.45, 8.0, {});
    EXPECT_EQ(ok.result.value(), id);
    Order o = order(*v, id);
    EXPECT_EQ(o.price, 0.45);
    EXPECT_EQ(o.remaining_size, 5.0);
    EXPECT_EQ(o.status, OrderStatus::PartiallyFilled);
    EXPECT_EQ(v->amend_order(id, 0.55, std::nullopt, {}).result.value(), id);
    EXPECT_EQ(order(*v, id).amendment_count, 2u);
    EXPECT_EQ(err(v->amend_order("bs7", 0.5, std::nullopt, {}).result),
              "order error: order not found for amendment: bs7");
}

TEST(BookSim, FillIdTag) {
    auto v = venue();
    book(*v, {}, {{0.5, 10}});
    submit(*v, req(OrderSide::Buy, 1.0, 0.6));
    v->set_fill_id_tag("abcd1234");
    v->tick("M");
    submit(*v, req(OrderSide::Buy, 1.0, 0.6));
    v->set_fill_id_tag("");
    v->tick("M");
    auto f = v->poll_fills();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].fill_id, "bs_fill_abcd1234_1");
    EXPECT_EQ(f[1].fill_id, "bs_fill_2");
}

TEST(BookSim, TickCostFollowsWorkingOrdersNotHistory) {
    // Thousands of filled and canceled orders leave the market's index, so
    // later ticks walk only what still works (checked through behaviour:
    // every later tick fills exactly the one new order).
    auto v = venue();
    book(*v, {}, {{0.5, 1e9}});
    for (int i = 0; i < 5000; ++i) submit(*v, req(OrderSide::Buy, 1.0, 0.6));
    EXPECT_EQ(v->tick("M").fills, 5000u);
    for (int i = 0; i < 5000; ++i) submit(*v, req(OrderSide::Buy, 1.0, 0.1));
    EXPECT_EQ(v->cancel_for_market("M").value(), 5000u);
    for (int i = 0; i < 3; ++i) {
        submit(*v, req(OrderSide::Buy, 1.0, 0.6));
        EXPECT_EQ(v->tick("M").fills, 1u);
    }
    EXPECT_EQ(v->poll_fills().size(), 5003u);
}
