// Tests of the contingent-order store: id numbering across kinds, OCO links
// in both directions, the cancel rules (unknown, pending, fired, one leg of a
// pair), and the claim step under contention: one order claimed by many
// threads fires once, and for OCO pairs hammered by several threads that
// claim, fail and release, or send and cancel the partner, no pair ever has
// both legs in flight and every pair ends with exactly one leg fired; a fired
// leg brought back to pending with the partner its firing displaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/contingent.hpp"

using namespace quorvel;

namespace {

std::vector<std::string> pending_ids(const ContingentManager& m) {
    std::vector<std::string> out;
    for (const auto& o : m.pending()) out.push_back(o.id);
    return out;
}

std::pair<std::string, std::string> bracket(ContingentManager& m, const std::string& market = "M") {
    std::string sl = m.add_stop_loss(market, Side::Yes, OrderSide::Sell, 5, 0.4, "paper");
    std::string tp = m.add_take_profit(market, Side::Yes, OrderSide::Sell, 5, 0.6, std::nullopt, "paper");
    m.link_oco(sl, tp);
    return {sl, tp};
}

TEST(ContingentStore, IdsCountAcrossKindsAndRecordsAreFilledIn) {
    ContingentManager m;
    EXPECT_EQ(m.add_take_profit("A", Side::No, OrderSide::Buy, 2, 0.7, 3.5, "v"), "contingent_1");
    EXPECT_EQ(m.add_stop_loss("B", Side::Yes, OrderSide::Sell, 1, 0.2, "paper"), "contingent_2");
    auto tp = m.get("contingent_1").value();
    EXPECT_EQ(tp.trigger_type, TriggerType::TakeProfit);
    EXPECT_EQ(tp.market_id, "A");
    EXPECT_EQ(tp.side, Side::No);
    EXPECT_EQ(tp.order_side, OrderSide::Buy);
    EXPECT_EQ(tp.trigger_pnl, 3.5);
    EXPECT_EQ(tp.exchange, "v");
    EXPECT_FALSE(tp.triggered);
    EXPECT_FALSE(tp.linked_order_id || tp.child_order_id || tp.token_id);
    EXPECT_FALSE(m.get("contingent_2")->trigger_pnl);
    EXPECT_EQ(pending_ids(m), (std::vector<std::string>{"contingent_1", "contingent_2"}));
}

TEST(ContingentStore, LinkAndCancelRules) {
    ContingentManager m;
    auto [sl, tp] = bracket(m);
    EXPECT_EQ(m.get(sl)->linked_order_id, tp);
    EXPECT_EQ(m.get(tp)->linked_order_id, sl);
    EXPECT_EQ(m.partner(sl), tp);
    EXPECT_EQ(m.partner(tp), sl);

    EXPECT_FALSE(m.cancel("contingent_99"));
    EXPECT_TRUE(m.cancel(sl));
    EXPECT_FALSE(m.cancel(sl));
    // The surviving leg stays pending, keeps naming its old partner, but has
    // no live link any more.
    EXPECT_EQ(pending_ids(m), std::vector<std::string>{tp});
    EXPECT_EQ(m.get(tp)->linked_order_id, sl);
    EXPECT_FALSE(m.partner(tp));
    EXPECT_FALSE(m.partner(sl));
    // Alone now, it can be claimed.
    EXPECT_TRUE(m.claim(tp));
}

TEST(ContingentStore, FiredOrderCannotBeCancelledAndIsNeverPending) {
    ContingentManager m;
    auto [sl, tp] = bracket(m);
    ASSERT_TRUE(m.claim(tp));
    EXPECT_EQ(pending_ids(m), std::vector<std::string>{sl});
    EXPECT_FALSE(m.cancel(tp));  // claimed, child in flight
    m.mark_triggered(tp, "p7");
    EXPECT_FALSE(m.cancel(tp));
    EXPECT_EQ(m.get(tp)->child_order_id, "p7");
    EXPECT_TRUE(m.get(tp)->triggered);
    EXPECT_TRUE(m.cancel(sl));  // the partner cancellation the engine does
    EXPECT_TRUE(m.pending().empty());
    EXPECT_TRUE(m.get(tp).has_value());
}

TEST(ContingentStore, ClaimingOneLegBlocksItsPartnerUntilReleased) {
    ContingentManager m;
    auto [sl, tp] = bracket(m);
    auto claimed = m.claim(sl);
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(claimed->triggered);
    EXPECT_FALSE(m.claim(sl));  // already claimed
    EXPECT_FALSE(m.claim(tp));  // partner in flight
    m.release(sl);
    EXPECT_FALSE(m.get(sl)->triggered);
    EXPECT_FALSE(m.get(sl)->child_order_id);
    EXPECT_TRUE(m.claim(tp));
    EXPECT_FALSE(m.claim(sl));
    // Unknown ids: nothing happens.
    m.release("nope");
    m.mark_triggered("nope", "x");
    EXPECT_FALSE(m.claim("nope"));
    EXPECT_FALSE(m.get("nope"));
}

TEST(ContingentStore, PendingInMarketMatchesExactly) {
    ContingentManager m;
    bracket(m, "M");
    m.add_stop_loss("M2", Side::Yes, OrderSide::Sell, 1, 0.5, "paper");
    m.add_stop_loss("m", Side::Yes, OrderSide::Sell, 1, 0.5, "paper");
    auto in_m = m.pending_in_market("M");
    ASSERT_EQ(in_m.size(), 2u);
    EXPECT_EQ(in_m[0].first.id, "contingent_1");
    EXPECT_EQ(in_m[1].first.id, "contingent_2");
}

// The indexes beside the store against a whole scan, through every path that
// adds, fires, cancels, restores, withdraws, brings back or lets go an order:
// each market's pending orders (in creation order) and each fired order's
// look-up by its exit.
TEST(ContingentStore, IndexesMatchAWholeScanThroughEveryChange) {
    ContingentManager m(4);
    const std::vector<std::string> markets{"M0", "M1", "M2", "M3"};
    auto agree = [&](const char* step) {
        for (const std::string& market : markets) {
            std::vector<std::string> scan, indexed;
            for (const auto& o : m.pending())
                if (o.market_id == market) scan.push_back(o.id);
            for (const auto& [o, entry] : m.pending_in_market(market)) indexed.push_back(o.id);
            ASSERT_EQ(indexed, scan) << step << " " << market;
        }
        std::size_t fired = 0;
        for (const auto& f : m.fired()) {
            ++fired;
            auto found = m.fired_with_child(*f.order.child_order_id);
            ASSERT_TRUE(found) << step;
            ASSERT_EQ(found->order.id, f.order.id) << step;
        }
        ASSERT_EQ(m.fired_count(), fired) << step;
    };
    auto fire = [&](const std::string& id, const std::string& child) {
        ASSERT_TRUE(m.claim(id));
        m.mark_triggered(id, child);
    };
    std::vector<std::string> ids;
    for (const std::string& market : markets) {
        ids.push_back(m.add_stop_loss(market, Side::Yes, OrderSide::Sell, 1, 0.4, "paper"));
        ids.push_back(m.add_take_profit(market, Side::Yes, OrderSide::Sell, 1, 0.6, std::nullopt, "paper"));
    }
    agree("add");
    ContingentOrder a{.trigger_type = TriggerType::StopLoss, .market_id = "M1", .side = Side::Yes,
                      .order_side = OrderSide::Sell, .size = 2, .trigger_price = 0.3, .exchange = "paper"};
    ContingentOrder b = a;
    b.trigger_type = TriggerType::TakeProfit;
    b.trigger_price = 0.7;
    auto [la, lb] = m.add_pair(a, b, EntryLink{"entry-1", 2.0});
    agree("bracket legs");
    fire(ids[0], "x0");
    agree("fire");
    ASSERT_TRUE(m.cancel(ids[3]));
    agree("cancel");
    fire(la, "x-leg");
    auto displaced = m.displace_partner(la);
    ASSERT_TRUE(displaced);
    agree("partner displaced");
    auto leg = m.fired_with_child("x-leg").value();
    ASSERT_TRUE(m.reinstate(leg, 1.5, false));
    agree("back to pending with its partner");
    ASSERT_TRUE(m.claim(ids[4]));
    m.release(ids[4]);
    agree("claim released");
    fire(ids[4], "x4");
    ASSERT_TRUE(m.release_fired(ids[4], "x4"));
    EXPECT_FALSE(m.get(ids[4]));
    agree("let go");
    auto gone = m.fired_with_child("x0").value();
    ASSERT_TRUE(m.release_fired(ids[0], "x0"));
    // An exit that sold less, after its stop was let go: entered again only
    // when its journal row came back to this store.
    ASSERT_FALSE(m.reinstate(gone, 1.0, false));
    ASSERT_TRUE(m.reinstate(gone, 1.0, true));
    agree("entered again");
    ASSERT_TRUE(m.remove(lb));  // withdrawn
    agree("withdrawn");
    fire(ids[6], "x6");
    ASSERT_TRUE(m.exit_replaced(ids[6], "x6", "x6-amended", 0.5));
    EXPECT_FALSE(m.fired_with_child("x6"));
    agree("its exit amended");
    ASSERT_TRUE(m.release_fired(ids[6], "x6-amended"));
    agree("an amended exit's order let go");
    ASSERT_EQ(m.begin_cancel(ids[7]).state, ContingentManager::CancelState::Taken);
    m.end_cancel(ids[7], false);
    agree("a cancel given back");
    ASSERT_EQ(m.begin_cancel(ids[7]).state, ContingentManager::CancelState::Taken);
    m.end_cancel(ids[7], true);
    EXPECT_FALSE(m.get(ids[7]));
    agree("a cancel ended");
    ContingentOrder back = a;
    back.id = "contingent_40";
    back.market_id = "M3";
    ASSERT_TRUE(m.restore(back, std::nullopt, ""));
    ASSERT_FALSE(m.restore(back, std::nullopt, ""));
    agree("restore");
    // Copies whose journal rows moved on (another engine took the stops).
    ASSERT_TRUE(m.claim(ids[5]));
    EXPECT_FALSE(m.drop_pending(ids[5]));  // claimed: its check drops it
    EXPECT_FALSE(m.drop_fired(ids[5], "x5"));
    ASSERT_TRUE(m.drop_fired(ids[5], std::nullopt));
    agree("a claim dropped");
    fire(back.id, "x40");
    EXPECT_FALSE(m.drop_fired(back.id, std::nullopt));
    ASSERT_TRUE(m.drop_fired(back.id, "x40"));
    agree("a fired order dropped");
    ASSERT_TRUE(m.drop_pending(ids[1]));
    EXPECT_FALSE(m.get(ids[1]));
    agree("a pending order dropped");
    EXPECT_EQ(m.size(), m.pending().size() + m.fired_count());
}

TEST(ContingentStoreThreads, OneOrderIsClaimedOnce) {
    ContingentManager m(4);
    std::string id = m.add_stop_loss("M", Side::Yes, OrderSide::Sell, 1, 0.5, "paper");
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (m.claim(id)) wins.fetch_add(1);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
}

// Several "trigger checks" race over the same OCO pairs. A claim is followed
// either by a failed send (release) or a successful one (mark, cancel the
// partner). No pair may ever have both legs in flight, and at the end every
// pair has exactly one leg fired and nothing pending.
TEST(ContingentStoreThreads, OcoPairsFireOneLegUnderConcurrentChecks) {
    constexpr int kPairs = 300;
    constexpr int kThreads = 6;
    ContingentManager m(8);  // few shards: legs of different pairs share locks
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < kPairs; ++i) pairs.push_back(bracket(m));

    std::vector<std::atomic<int>> in_flight(kPairs), fired(kPairs);
    std::atomic<bool> overlap{false};
    std::atomic<int> releases{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            unsigned rng = 2463534242u + static_cast<unsigned>(t) * 7919u;
            for (int round = 0; round < 20; ++round) {
                for (int k = 0; k < kPairs; ++k) {
                    int i = (k * 7 + t * 13 + round) % kPairs;  // each thread walks its own order
                    rng ^= rng << 13, rng ^= rng >> 17, rng ^= rng << 5;
                    const std::string& id = (rng & 1) ? pairs[i].first : pairs[i].second;
                    if (!m.claim(id)) continue;
                    if (in_flight[i].fetch_add(1) != 0) overlap = true;
                    std::this_thread::yield();
                    in_flight[i].fetch_sub(1);
                    if (round < 10 && (rng & 6) != 0) {  // early rounds: most sends fail
                        m.release(id);
                        releases.fetch_add(1);
                        continue;
                    }
                    m.mark_triggered(id, "child");
                    fired[i].fetch_add(1);
                    if (auto p = m.partner(id)) m.cancel(*p);
                }
            }
        });
    for (auto& t : ts) t.join();

    EXPECT_FALSE(overlap.load());
    EXPECT_GT(releases.load(), 0);
    for (int i = 0; i < kPairs; ++i) {
        EXPECT_EQ(fired[i].load(), 1) << "pair " << i;
        auto a = m.get(pairs[i].first), b = m.get(pairs[i].second);
        EXPECT_EQ(int(a && a->triggered) + int(b && b->triggered), 1) << "pair " << i;
        EXPECT_EQ(int(a.has_value()) + int(b.has_value()), 1) << "pair " << i;
    }
    EXPECT_TRUE(m.pending().empty());
}

// Orders restored from a journal keep their ids, links and entries; new ids
// continue after them; an amended entry's links follow its replacement.
TEST(ContingentStore, RestoredLegsKeepIdsLinksAndEntriesAndFollowAnAmendedEntry) {
    ContingentManager m;
    auto leg = [](const char* id, const char* other) {
        ContingentOrder o{.id = id, .market_id = "M", .side = Side::Yes, .order_side = OrderSide::Sell, .size = 5};
        o.linked_order_id = other;
        return o;
    };
    EXPECT_TRUE(m.restore(leg("contingent_5", "contingent_6"), EntryLink{"e1", 2.0}, "contingent_6"));
    EXPECT_TRUE(m.restore(leg("contingent_6", "contingent_5"), EntryLink{"e1", 2.0}, "contingent_5"));
    EXPECT_FALSE(m.restore(leg("contingent_5", "contingent_6"), std::nullopt, ""));
    EXPECT_EQ(m.add_stop_loss("M", Side::Yes, OrderSide::Sell, 1, 0.4, "paper"), "contingent_7");
    EXPECT_EQ(pending_ids(m), (std::vector<std::string>{"contingent_5", "contingent_6", "contingent_7"}));

    auto changed = m.replace_entry("e1", "e2", 3.0);
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::string>{"contingent_5", "contingent_6"}));
    for (const char* id : {"contingent_5", "contingent_6"}) {
        auto e = m.entry_of(id).value();
        EXPECT_EQ(e.order_id, "e2");
        EXPECT_EQ(e.base, 3.0);
        EXPECT_EQ(e.armed, 3.0);
    }
    EXPECT_FALSE(m.entry_of("contingent_7").has_value());

    ASSERT_TRUE(m.claim("contingent_5"));
    EXPECT_FALSE(m.claim("contingent_6"));  // the restored link holds
}

// A fired leg whose exit sold less goes back to pending with the partner its
// firing displaced, linked again (one claim still excludes the other); the
// same from records alone (an earlier run's, the store holding neither),
// only when its journal row came back to this store; a second bring-back of
// the same firing changes nothing.
TEST(ContingentStore, AFiredLegComesBackWithItsDisplacedPartner) {
    ContingentManager m;
    auto [sl, tp] = bracket(m);
    ASSERT_TRUE(m.claim(sl));
    m.mark_triggered(sl, "child-1");
    auto displaced = m.displace_partner(sl);
    ASSERT_TRUE(displaced);
    EXPECT_EQ(displaced->first.id, tp);
    EXPECT_TRUE(pending_ids(m).empty());
    const FiredContingent fired = m.fired_with_child("child-1").value();
    ASSERT_TRUE(fired.partner);
    EXPECT_FALSE(m.fired_with_child("child-2"));
    {
        // A displaced partner whose row moved on does not come back with it.
        ContingentManager other;
        auto [osl, otp] = bracket(other);
        ASSERT_TRUE(other.claim(osl));
        other.mark_triggered(osl, "child-9");
        ASSERT_TRUE(other.displace_partner(osl));
        EXPECT_FALSE(other.forget_displaced(osl, osl));
        ASSERT_TRUE(other.forget_displaced(osl, otp));
        ASSERT_TRUE(other.reinstate(other.fired_with_child("child-9").value(), 1.0, false));
        EXPECT_EQ(pending_ids(other), (std::vector<std::string>{osl}));
    }

    EXPECT_TRUE(m.reinstate(fired, 3.0, false));
    EXPECT_FALSE(m.reinstate(fired, 3.0, true));
    EXPECT_EQ(pending_ids(m), (std::vector<std::string>{sl, tp}));
    EXPECT_EQ(m.get(sl)->size, 3.0);
    EXPECT_FALSE(m.get(sl)->child_order_id);
    ASSERT_TRUE(m.claim(tp));
    EXPECT_FALSE(m.claim(sl));

    ContingentManager fresh;
    EXPECT_FALSE(fresh.reinstate(fired, 5.0, false));
    EXPECT_TRUE(pending_ids(fresh).empty());
    EXPECT_TRUE(fresh.reinstate(fired, 5.0, true));
    EXPECT_EQ(pending_ids(fresh), (std::vector<std::string>{sl, tp}));
    ASSERT_TRUE(fresh.claim(sl));
    EXPECT_FALSE(fresh.claim(tp));
    EXPECT_EQ(fresh.add_stop_loss("M", Side::Yes, OrderSide::Sell, 1, 0.4, "paper"), "contingent_3");
}

}  // namespace
