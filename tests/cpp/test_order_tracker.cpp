// Tests of the network venues' order tracker and seen-fill set: tracking,
// untracking and the two removal paths with their rules for emptied markets,
// the cap that is warned about once and forgets no working order, and the seen set's
// oldest-first forgetting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "exchanges/order_tracker.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

using Ids = std::vector<std::string>;

TEST(OrderTracker, TrackUntrackAndEmptiedMarkets) {
    OrderTracker t("alpaca");
    EXPECT_EQ(t.orders_for_market("m"), Ids{});
    t.track_order("m", "o1");
    t.track_order("m", "o2");
    t.track_order("m", "o1");  // the same id may be added twice
    t.track_order("n", "o3");
    EXPECT_EQ(t.orders_for_market("m"), (Ids{"o1", "o2", "o1"}));
    EXPECT_EQ(t.tracked_count(), 4u);

    t.untrack_order("o1");  // every occurrence
    EXPECT_EQ(t.orders_for_market("m"), Ids{"o2"});
    t.untrack_order("o2");
    EXPECT_EQ(t.orders_for_market("m"), Ids{});
    EXPECT_EQ(t.market_count(), 2u);  // "m" stays listed, empty...
    t.track_order("n", "o4");
    EXPECT_EQ(t.market_count(), 1u);  // ...until the next track_order
    EXPECT_EQ(t.orders_for_market("n"), (Ids{"o3", "o4"}));
}

TEST(OrderTracker, RemovalPaths) {
    struct Row {
        const char* what;
        const char* market;
        Ids ids;
        bool by_market;  // remove_for_market, else remove_orders
        Ids m_after;
        std::size_t markets_after;
    };
    const Row rows[] = {
        {"market removal of some ids", "m", {"a", "zz"}, true, {"b", "c"}, 3},
        {"market removal of all ids drops the market", "m", {"c", "a", "b"}, true, {}, 2},
        {"market removal with no ids changes nothing", "m", {}, true, {"a", "b", "c"}, 3},
        {"market removal on an unknown market", "zz", {"a"}, true, {"a", "b", "c"}, 3},
        {"market removal on an emptied market drops it", "e", {"x"}, true, {"a", "b", "c"}, 2},
        {"removal everywhere", "", {"b", "q1"}, false, {"a", "c"}, 1},
        {"removal everywhere prunes emptied markets even with no ids", "", {}, false, {"a", "b", "c"}, 2},
    };
    for (const auto& r : rows) {
        OrderTracker t("kalshi");
        for (const char* id : {"a", "b", "c"}) t.track_order("m", id);
        t.track_order("q", "q1");
        t.track_order("e", "e1");
        t.untrack_order("e1");  // "e" is now listed with an empty list
        ASSERT_EQ(t.market_count(), 3u);
        if (r.by_market)
            t.remove_for_market(r.market, r.ids);
        else
            t.remove_orders(r.ids);
        EXPECT_EQ(t.orders_for_market("m"), r.m_after) << r.what;
        EXPECT_EQ(t.market_count(), r.markets_after) << r.what;
    }
    OrderTracker empty("kalshi");
    empty.remove_orders(Ids{"a"});
    EXPECT_EQ(empty.market_count(), 0u);
}

TEST(OrderTracker, CapWarnsOnceAndKeepsEveryWorkingOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        log::install_for_tests({log::Directive{"", std::nullopt, log::Level::Warn}}, false);
        std::fflush(stdout);
        FILE* cap = std::tmpfile();
        int saved = dup(STDOUT_FILENO);
        if (!cap || saved < 0 || dup2(fileno(cap), STDOUT_FILENO) < 0) std::_Exit(2);

        OrderTracker t("alpaca");
        bool ok = true;
        for (int i = 1; i <= 10000; ++i) t.track_order(i % 2 ? "m1" : "m2", id_of("o", i));
        ok &= t.tracked_count() == 10000;
        t.track_order("m3", "o10001");
        ok &= t.tracked_count() == 10001 && t.market_count() == 3 && t.orders_for_market("m3") == Ids{"o10001"};
        t.track_order("m3", "o10002");
        ok &= t.tracked_count() == 10002;

        dup2(saved, STDOUT_FILENO);
        std::rewind(cap);
        std::string out;
        for (int c; (c = std::fgetc(cap)) != EOF;) out += static_cast<char>(c);
        const std::string want =
            " WARN _quorvel::exchanges::order_tracker: alpaca: open_orders tracking exceeds 10k; every working "
            "order stays tracked\n";
        const auto first = out.find(want);
        ok &= first != std::string::npos && out.find(want, first + 1) == std::string::npos &&
              out.size() < 2 * want.size() + 40;
        if (!ok) std::fprintf(stderr, "tracker state or log wrong; log:\n%s\n", out.c_str());
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(SeenFillIds, InsertAndForgetOldestFirst) {
    SeenFillIds seen;
    EXPECT_TRUE(seen.insert("f1"));
    EXPECT_FALSE(seen.insert("f1"));

    SeenFillIds two(2);
    struct Step {
        const char* id;
        bool is_new;
    };
    const Step steps[] = {{"a", true}, {"b", true}, {"c", true}, {"b", false}, {"a", true}, {"b", true}, {"c", true}};
    for (const auto& s : steps) EXPECT_EQ(two.insert(s.id), s.is_new) << s.id;
    EXPECT_EQ(two.size(), 2u);
    EXPECT_TRUE(two.contains("c"));

    // The set's views into the queue stay valid as the queue grows and
    // shrinks.
    SeenFillIds big(10000);
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(big.insert(id_of("fill-with-a-long-identifier-", i)));
    EXPECT_EQ(big.size(), 10000u);
    EXPECT_FALSE(big.contains("fill-with-a-long-identifier-9999"));
    EXPECT_TRUE(big.contains("fill-with-a-long-identifier-10000"));
    EXPECT_FALSE(big.insert("fill-with-a-long-identifier-19999"));
}

TEST(OpenOrderSizes, FillsFinishOrdersAndNothingWorkingIsForgotten) {
    OpenOrderSizes sizes("test", 3);
    auto fill = [](const char* order, double size) {
        Fill f;
        f.order_id = order;
        f.size = size;
        return f;
    };
    sizes.open("a", Side::No, 10.0);
    sizes.open("b", Side::Yes, 1.0);
    // A partial fill leaves the order open; the fill that completes it (and
    // only that one) names it; fills of unknown orders are ignored.
    EXPECT_TRUE(sizes.apply_fills(std::vector<Fill>{fill("a", 4.0), fill("x", 1.0)}).empty());
    EXPECT_EQ(sizes.find("a")->side, Side::No);
    EXPECT_DOUBLE_EQ(sizes.find("a")->remaining, 6.0);
    EXPECT_EQ(sizes.apply_fills(std::vector<Fill>{fill("a", 6.0), fill("a", 0.5)}), std::vector<std::string>{"a"});
    const std::vector<std::string> gone{"a"};
    sizes.forget(gone);
    EXPECT_FALSE(sizes.contains("a"));

    // Past the warning size every working order stays, oldest first.
    for (int i = 0; i < 200; ++i) sizes.open(id_of("o", i), Side::Yes, 1.0);
    EXPECT_EQ(sizes.size(), 201u);
    const auto ids = sizes.all_ids();
    ASSERT_EQ(ids.size(), 201u);
    EXPECT_EQ(ids.front(), "b");
    EXPECT_EQ(ids.back(), "o199");
    std::vector<std::string> half;
    for (int i = 0; i < 200; i += 2) half.push_back(id_of("o", i));
    sizes.forget(half);
    EXPECT_EQ(sizes.all_ids().size(), 101u);
    EXPECT_EQ(sizes.all_ids()[1], "o1");
}

// A fill listed again (its id forgotten by the seen set, or a journalled
// fill the read-back lists) is taken off its order once, and an order taken
// back from the journal counts its journalled fills as taken off already.
TEST(OpenOrderSizes, AFillListedAgainIsTakenOffOnce) {
    OpenOrderSizes sizes("test");
    auto fill = [](const char* id, double size) {
        Fill f;
        f.fill_id = id;
        f.order_id = "a";
        f.size = size;
        return f;
    };
    const std::vector<std::string> journalled{"f1", "f2"};
    sizes.open("a", Side::Yes, 10.0, 6.0, journalled);
    EXPECT_TRUE(sizes.apply_fills(std::vector<Fill>{fill("f1", 2.0), fill("f2", 2.0), fill("f3", 1.0)}).empty());
    EXPECT_DOUBLE_EQ(sizes.find("a")->remaining, 5.0);
    for (int again = 0; again < 3; ++again)
        EXPECT_TRUE(sizes.apply_fills(std::vector<Fill>{fill("f3", 1.0), fill("f1", 2.0)}).empty());
    EXPECT_DOUBLE_EQ(sizes.find("a")->remaining, 5.0);
    EXPECT_EQ(sizes.apply_fills(std::vector<Fill>{fill("f4", 5.0), fill("f4", 5.0)}), std::vector<std::string>{"a"});
}

// The combined books: every way an order leaves takes it out of both the
// market lists and the sizes, so nothing canceled is later reported again.
TEST(WorkingOrders, OrdersLeaveTrackerAndSizesTogether) {
    WorkingOrders w("test");
    auto fill = [](const char* order, double size) {
        Fill f;
        f.order_id = order;
        f.size = size;
        return f;
    };
    w.open("m", "a", Side::No, 2.0);
    w.open("m", "b", Side::Yes, 1.0);
    w.open("n", "c", Side::Yes, 1.0);
    w.open("n", "d", Side::Yes, 1.0);
    EXPECT_EQ(w.for_market("m"), (Ids{"a", "b"}));
    EXPECT_EQ(w.side_of("a"), Side::No);

    // cancel-for-market forgets the confirmed ids from the sizes as well.
    w.forget_for_market("m", Ids{"b"});
    EXPECT_EQ(w.for_market("m"), Ids{"a"});
    EXPECT_FALSE(w.contains("b"));

    // A fill that completes an order names it; forgetting it empties its market.
    EXPECT_TRUE(w.apply_fills(std::vector<Fill>{fill("a", 1.0)}).empty());
    const Ids done = w.apply_fills(std::vector<Fill>{fill("a", 1.0)});
    EXPECT_EQ(done, Ids{"a"});
    w.forget(done);
    EXPECT_FALSE(w.contains("a"));
    EXPECT_EQ(w.markets(), Ids{"n"});

    // One canceled order: its emptied market stays listed until the next change.
    w.open("p", "e", Side::Yes, 1.0);
    w.untrack("e");
    EXPECT_FALSE(w.contains("e"));
    EXPECT_EQ(w.markets().size(), 2u);

    // A cancel-all that took every order: only working orders are named.
    EXPECT_EQ(w.forget_all(), (Ids{"c", "d"}));
    EXPECT_TRUE(w.all().empty());
    EXPECT_TRUE(w.markets().empty());
    EXPECT_TRUE(w.forget_all().empty());
}

TEST(FillWatermark, WindowStartsAtConstructionAndOverlapsTheWatermark) {
    FillWatermark w(1000.0, 5.0, 60.0);
    EXPECT_DOUBLE_EQ(w.window().lower, 995.0);  // history before construction is not new
    EXPECT_DOUBLE_EQ(w.window().newest, 0.0);
    w.advance(2000.0);
    EXPECT_DOUBLE_EQ(w.window().lower, 1940.0);
    w.advance(1500.0);  // never moves back
    EXPECT_DOUBLE_EQ(w.window().newest, 2000.0);
}

TEST(FillWatermark, ReadingBackAdmitsOnlyTheKnownOrdersUntilAWholeWalk) {
    FillWatermark w(1000.0, 5.0, 60.0, 0.0);  // no room for a venue clock behind ours
    w.read_back(900.0, {"a"});
    const FillWatermark::Window win = w.window();
    EXPECT_DOUBLE_EQ(win.from(), 895.0);  // the listing starts at the read-back time less the skew
    EXPECT_FALSE(win.skips(896.0, "a"));
    EXPECT_TRUE(win.skips(896.0, "b"));  // another order's fill before construction stays history
    EXPECT_TRUE(win.skips(890.0, "a"));
    EXPECT_FALSE(win.skips(996.0, "b"));
    EXPECT_FALSE(win.skips(0.0, "b"));  // no time: the seen sets decide
    // A walk cut off at its page cap goes on from what it read; a fill of
    // a known order listed on a later page, stamped before that, is still
    // one read back.
    w.read_back_from(win, 950.0);
    EXPECT_DOUBLE_EQ(w.window().from(), 950.0);
    EXPECT_FALSE(w.window().skips(896.0, "a"));
    EXPECT_TRUE(w.window().skips(890.0, "a"));
    // A walk of an older read-back ends nothing; one of this read-back ends it.
    w.read_back(920.0, {"a"});
    w.read_back_done(win);
    EXPECT_DOUBLE_EQ(w.window().from(), 915.0);
    w.read_back_done(w.window());
    EXPECT_FALSE(w.window().known);
    EXPECT_DOUBLE_EQ(w.window().from(), 995.0);
    EXPECT_TRUE(w.window().skips(896.0, "a"));
}

TEST(FillWatermark, AWholeReadCountsFromItsWindowOnlyWithNoReadBackUnderWay) {
    FillWatermark w(1000.0, 5.0, 60.0, 0.0);  // no room for a venue clock behind ours
    EXPECT_EQ(w.read_whole_since(w.window()), 995.0);
    w.advance(2000.0);
    const FillWatermark::Window before = w.window();
    w.read_back(900.0, {"a"});  // armed while a poll of `before` was under way
    EXPECT_EQ(w.read_whole_since(before), std::nullopt);
    const FillWatermark::Window reading = w.window();
    EXPECT_EQ(w.read_whole_since(reading), std::nullopt);
    w.read_back_done(reading);
    EXPECT_EQ(w.read_whole_since(reading), 1940.0);
}

TEST(FillWatermark, AReadBackAskedDuringAnotherKeepsItsOrdersAndTheEarlierTime) {
    FillWatermark w(1000.0, 5.0, 60.0, 0.0);  // no room for a venue clock behind ours
    w.read_back(900.0, {"a"});
    w.read_back(950.0, {"b"});  // an order learnt later, made after the first time
    EXPECT_DOUBLE_EQ(w.window().from(), 895.0);
    EXPECT_FALSE(w.window().skips(896.0, "a"));
    EXPECT_FALSE(w.window().skips(896.0, "b"));
    w.read_back(850.0, {"c"});  // one made earlier reaches further back
    EXPECT_DOUBLE_EQ(w.window().from(), 845.0);
    EXPECT_FALSE(w.window().skips(846.0, "a"));
    EXPECT_TRUE(w.window().skips(846.0, "d"));
    // Once done, a new read-back starts afresh.
    w.read_back_done(w.window());
    w.read_back(970.0, {"d"});
    EXPECT_DOUBLE_EQ(w.window().from(), 965.0);
    EXPECT_TRUE(w.window().skips(966.0 - 60.0, "a"));
}

TEST(FillWatermark, ASyncsReadBackReadsTheHistoryThePollsListButOnTheMarketsHeldBack) {
    FillWatermark w(1000.0, 5.0, 60.0, 300.0);
    const std::vector<std::string> held{"HELD"};
    // No order known: the walk starts where the listings do, not at an older read mark.
    EXPECT_TRUE(w.read_back(100.0, {}, &held));
    const FillWatermark::Window win = w.window();
    EXPECT_DOUBLE_EQ(win.from(), 695.0);
    EXPECT_TRUE(win.reads_history(700.0, "M"));
    EXPECT_FALSE(win.reads_history(700.0, "HELD"));
    EXPECT_FALSE(win.reads_history(690.0, "M"));
    EXPECT_FALSE(win.reads_history(0.0, "M"));
    w.read_back_done(win);
    EXPECT_FALSE(w.window().reads_history(700.0, "M"));
    // Once the polls read a fill well after the construction they list no history: none to read.
    w.advance(1100.0);
    EXPECT_FALSE(w.read_back(100.0, {}, &held));
    EXPECT_FALSE(w.window().known);
    // A read-back without markets held back reads no history.
    FillWatermark plain(1000.0, 5.0, 60.0, 300.0);
    plain.read_back(900.0, {"a"});
    EXPECT_FALSE(plain.window().reads_history(700.0, "M"));
}

TEST(FillWatermark, AVenueClockBehindOursAdmitsOnlyOurOrdersFills) {
    FillWatermark w(1000.0, 5.0, 60.0, 300.0);
    const FillWatermark::Window first = w.window();
    EXPECT_DOUBLE_EQ(first.from(), 695.0);  // the listing starts 300 s before the history bound
    EXPECT_TRUE(first.skips(800.0, "x"));  // another order's fill: history
    EXPECT_FALSE(first.skips(800.0, "x", true));
    EXPECT_FALSE(first.skips(690.0, "x", true));  // our order's, whatever its stamp
    // Once the window starts at the newest fill less the overlap (a venue
    // time), the listing starts there too.
    w.advance(2000.0);
    EXPECT_DOUBLE_EQ(w.window().from(), 1940.0);
    EXPECT_TRUE(w.window().skips(1900.0, "x"));
    EXPECT_FALSE(w.window().skips(1900.0, "x", true));
}

TEST(FillWatermark, AVenueClockAheadOfOursThatComesBackPutsNoLaterFillBeforeTheWindow) {
    const double start = now_secs();
    double ahead = 120.0, behind = 0.0;
    FillWatermark w(start - 1000.0, 5.0, 60.0, 300.0);  // made 1000 s ago
    w.follow_venue_clock([&] { return behind; }, [&] { return ahead; });
    // The venue's clock 120 s ahead of ours stamps a fill 120 s after our time.
    w.advance(start + 120.0);
    const double read = now_secs();
    EXPECT_DOUBLE_EQ(w.window().newest, start + 120.0);
    // While it stays ahead, the window follows its stamps (ahead 120 s at
    // the least since before the fill was read).
    EXPECT_GE(w.window().lower, start + 60.0);
    EXPECT_LE(w.window().lower, read + 60.0);
    // The read mark stays on our clock: at most our time of the fill less the overlap.
    EXPECT_LE(*w.read_whole_since(w.window()), read - 60.0);
    // Back in step, or behind: a fill made now is stamped within the window.
    ahead = 0.0;
    EXPECT_LE(w.window().lower, read - 60.0 + 1e-6);
    EXPECT_LE(w.window().from(), read - 60.0 + 1e-6);
    behind = 100.0;
    EXPECT_LE(w.window().from(), read - 160.0 + 1e-6);
    // A stamp far ahead (a broken reply) moves the window no further than our time.
    w.advance(1e12);
    EXPECT_LE(w.window().lower, now_secs() - 60.0);
}

TEST(FillWatermark, AnOrderOfUnknownOutcomesRoomIsNeverHistoryAndIsListedFromItsStartOncePerRun) {
    FillWatermark w(1000.0, 5.0, 60.0, 300.0);
    w.advance(2000.0);
    w.make_room("u", "tok", OrderSide::Sell, 500.0);
    const FillWatermark::Window first = w.window();
    EXPECT_DOUBLE_EQ(first.from(), 500.0);  // the listing reaches back to the room
    EXPECT_TRUE(first.in_room(600.0, "tok", OrderSide::Sell));
    EXPECT_FALSE(first.in_room(600.0, "tok", OrderSide::Buy));
    EXPECT_FALSE(first.in_room(600.0, "other", OrderSide::Sell));
    EXPECT_FALSE(first.in_room(499.0, "tok", OrderSide::Sell));
    EXPECT_EQ(w.read_whole_since(first), 500.0);  // the read mark goes no further
    EXPECT_EQ(w.room_since("u"), std::nullopt);   // not read yet
    // A walk the page cap cut lists it once: later listings do not reach
    // back to it, and it is not read whole.
    w.rooms_read(first, false);
    EXPECT_DOUBLE_EQ(w.window().from(), 1940.0);
    EXPECT_TRUE(w.window().in_room(600.0, "tok", OrderSide::Sell));
    w.rooms_read(w.window(), true);
    EXPECT_EQ(w.room_since("u"), std::nullopt);
    // Widened, it is listed again and read whole by the next whole walk.
    w.make_room("u", "tok", OrderSide::Sell, 450.0);
    const FillWatermark::Window widened = w.window();
    EXPECT_DOUBLE_EQ(widened.from(), 450.0);
    w.rooms_read(widened, true);
    EXPECT_EQ(w.room_since("u"), 450.0);
    EXPECT_DOUBLE_EQ(w.window().from(), 1940.0);
    // A walk begun before a widening does not read the wider room.
    w.make_room("u", "tok", OrderSide::Sell, 400.0);
    w.rooms_read(widened, true);
    EXPECT_EQ(w.room_since("u"), std::nullopt);
    // Let go once the order is no longer of unknown outcome (but not one made since).
    const MonoClock::time_point as_of = MonoClock::now();
    w.make_room("v", "tok", OrderSide::Buy, 900.0);
    w.keep_rooms({}, as_of);
    EXPECT_FALSE(w.window().in_room(600.0, "tok", OrderSide::Sell));
    EXPECT_TRUE(w.window().in_room(950.0, "tok", OrderSide::Buy));
}

TEST(FillWatermark, AWalkCutShortIsCarriedWithItsWindow) {
    FillWatermark w(1000.0, 5.0, 60.0);
    EXPECT_FALSE(w.carried());
    const FillWatermark::Window first = w.window();
    w.carry({first, "from", "page-3"});
    w.advance(2000.0);  // the watermark moves on; the carried window does not
    ASSERT_TRUE(w.carried());
    EXPECT_EQ(w.carried()->cursor, "page-3");
    EXPECT_EQ(w.carried()->from, "from");
    EXPECT_DOUBLE_EQ(w.carried()->window.lower, 995.0);
    w.carry({first, "from", std::string(), 1500.0, 1});  // a later poll's stop replaces it
    EXPECT_DOUBLE_EQ(w.carried()->at, 1500.0);
    EXPECT_EQ(w.carried()->part, 1u);
    w.carry_done();
    EXPECT_FALSE(w.carried());
}

TEST(WorkingOrders, AnOrderOpenedHereStaysOursOnceClosed) {
    WorkingOrders w("test");
    w.open("m", "a", Side::Yes, 1.0);
    w.forget("a");
    EXPECT_FALSE(w.contains("a"));
    EXPECT_TRUE(w.ours("a"));
    EXPECT_FALSE(w.ours("b"));
}

}  // namespace
