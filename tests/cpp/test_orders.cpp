// Tests of the engine's order table and the sharded map under it: the open
// count across every kind of transition (insert, replace, fill, cancel,
// re-key, remove), cancellation of open orders only, the open and per-market
// listings, and the count staying exact when threads race on the same orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/sharded_map.hpp"
#include "engine/orders.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Builds small ten-unit orders with `order` and checks the sharded map's return values before
// checking the order table built over it. The transition test runs one shared `OrderManager`
// through a table of steps. Each step's expected open count depends on the state left by the steps
// before it, so reordering rows changes the expectations. Listings are compared only after
// `ids_of` sorts them. The race test needs every order to start open, then lets two threads close
// the same orders from opposite ends.
Order order(std::string id, std::string market = "M", OrderStatus status = OrderStatus::New) {
    return Order{.id = std::move(id), .market_id = std::move(market), .size = 10, .remaining_size = 10,
                 .status = status, .exchange = "paper"};
}

// Sorted so comparisons with the expected lists do not depend on the order in which the listings
// return orders.
std::vector<std::string> ids_of(std::vector<Order> v) {
    std::vector<std::string> out;
    for (auto& o : v) out.push_back(o.id);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ShardedMap, BasicOperations) {
    ShardedMap<std::string, int, TextHash, TextEq> m(3);  // rounded up to 4
    EXPECT_EQ(m.shard_count(), 4u);
    // `insert` returns the value it displaced, so the first insert of a key gives an empty
    // optional.
    EXPECT_FALSE(m.insert("a", 1));
    // The second insert of the same key replaces 1 by 2 and hands back the 1.
    EXPECT_EQ(m.insert("a", 2), std::optional<int>(1));
    EXPECT_EQ(m.get(std::string_view("a")), std::optional<int>(2));
    EXPECT_EQ(m.with_read(std::string_view("a"), [](const int& v) { return v * 10; }), std::optional<int>(20));
    // A missing key runs no callback and reports failure.
    EXPECT_FALSE(m.with_write(std::string_view("zz"), [](int& v) { v = 0; }));
    // On a new key the callback sees created=true and stores 7. On the existing key it sees false
    // and increments 7 to 8; -1 would mark the wrong branch.
    EXPECT_EQ(m.upsert("b", [](int& v, bool created) { return created ? (v = 7) : -1; }), 7);
    EXPECT_EQ(m.upsert("b", [](int& v, bool created) { return created ? -1 : ++v; }), 8);
    for (int i = 0; i < 100; ++i) m.insert(id_of("k", i), i);
    // The 100 generated keys plus "a" and "b" give 102.
    EXPECT_EQ(m.size(), 102u);
    // The test expects all generated keys to start with 'k' and none of "a" or "b" to, so exactly
    // 100 are removed.
    EXPECT_EQ(m.remove_if([](const std::string& k, const int&) { return k[0] == 'k'; }), 100u);
    EXPECT_EQ(m.remove(std::string_view("a")), std::optional<int>(2));
    EXPECT_FALSE(m.contains(std::string_view("a")));
    int seen = 0;
    // After the removals only "b" is left, holding 8, so the visitor counts one match.
    m.for_each([&](const std::string& k, const int& v) { seen += (k == "b" && v == 8); });
    EXPECT_EQ(seen, 1);
}

TEST(OrderManager, OpenCountFollowsEveryTransition) {
    OrderManager om;
    // `act` mutates the shared manager and `open` is the count expected right after it.
    struct Step {
        const char* what;
        std::function<void()> act;
        uint32_t open;
    };
    const Step steps[] = {
        {"insert a new order", [&] { om.insert(order("u1")); }, 1},
        {"insert another", [&] { om.insert(order("u2")); }, 2},
        {"insert a rejected order", [&] { om.insert(order("u3", "M", OrderStatus::Rejected)); }, 2},
        {"replace an open order by an open one", [&] { om.insert(order("u2", "M", OrderStatus::Accepted)); }, 2},
        {"re-key keeps the count",
         [&] { EXPECT_TRUE(om.rekey("u1", "v1", [](Order& o) { o.status = OrderStatus::Submitted; })); }, 2},
        {"re-key of a missing id does nothing", [&] { EXPECT_FALSE(om.rekey("nope", "v9")); }, 2},
        {"partial fill keeps it open",
         [&] { om.with_write("v1", [](Order& o) { o.status = OrderStatus::PartiallyFilled; }); }, 2},
        {"fill closes it", [&] { om.with_write("v1", [](Order& o) { o.status = OrderStatus::Filled; }); }, 1},
        {"cancel of a filled order changes nothing", [&] { EXPECT_FALSE(om.mark_canceled("v1", "user requested")); },
         1},
        {"cancel of an open order", [&] { EXPECT_TRUE(om.mark_canceled("u2", "user requested")); }, 0},
        {"second cancel changes nothing", [&] { EXPECT_FALSE(om.mark_canceled("u2", "cancel_all")); }, 0},
        {"cancel of an unknown id", [&] { EXPECT_FALSE(om.mark_canceled("zzz", "x")); }, 0},
        {"replacement copy of a closed order opens one", [&] { om.insert(order("v2")); }, 1},
        {"remove an open order", [&] { EXPECT_TRUE(om.remove("v2")); }, 0},
        {"remove a closed order", [&] { EXPECT_TRUE(om.remove("u3")); }, 0},
    };
    // Streaming `s.what` names the failing step, since one wrong transition would also shift every
    // later count.
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(om.open_count(), s.open) << s.what;
    }
    // The second cancel of u2 was refused, so u2 keeps the reason from the first cancel.
    EXPECT_EQ(om.get("u2")->status, OrderStatus::Canceled);
    EXPECT_EQ(om.get("u2")->status_reason, std::optional<std::string>("user requested"));
    EXPECT_EQ(om.get("v1")->status, OrderStatus::Filled);
    // The re-keyed order is stored under its new key and carries that key as its id, while its old
    // key u1 is gone.
    EXPECT_EQ(om.get("v1")->id, "v1");
    EXPECT_FALSE(om.get("u1"));
}

TEST(OrderManager, ListingsKeepOpenOrdersOnly) {
    OrderManager om;
    om.insert(order("a", "M1"));
    om.insert(order("b", "M1", OrderStatus::PartiallyFilled));
    om.insert(order("c", "M1", OrderStatus::Filled));
    om.insert(order("d", "M1", OrderStatus::Canceled));
    om.insert(order("e", "M1", OrderStatus::Rejected));
    om.insert(order("f", "M2", OrderStatus::Accepted));
    om.insert(order("g", "M10", OrderStatus::Submitted));
    EXPECT_EQ(ids_of(om.open_orders()), (std::vector<std::string>{"a", "b", "f", "g"}));
    EXPECT_EQ(ids_of(om.orders_for_market("M1")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(om.orders_for_market("M").empty());
    EXPECT_EQ(om.open_count(), 4u);
    EXPECT_EQ(om.size(), 7u);
}

TEST(OrderManager, CountStaysExactUnderRacingTransitions) {
    // Every order is closed by two threads at once (one fills it, one
    // cancels it): exactly one transition may count.
    OrderManager om(4);
    constexpr int kOrders = 4000;
    for (int i = 0; i < kOrders; ++i) om.insert(order(id_of("o", i)));
    // ASSERT stops here because both race counts below assume all orders start open.
    ASSERT_EQ(om.open_count(), static_cast<uint32_t>(kOrders));
    std::atomic<int> canceled{0};
    // The filler walks upward and the canceler downward, so both reach every order and contend on
    // the same ids as they pass.
    std::thread filler([&] {
        for (int i = 0; i < kOrders; ++i)
            om.with_write(id_of("o", i), [](Order& o) {
                // The `is_open` guard keeps the filler from overwriting an order the canceler
                // already closed.
                if (o.is_open()) o.status = OrderStatus::Filled;
            });
    });
    std::thread canceler([&] {
        // `mark_canceled` yields true only when it closed an open order, so the sum counts the
        // cancels that won.
        for (int i = kOrders - 1; i >= 0; --i) canceled += om.mark_canceled(id_of("o", i), "cancel_all");
    });
    filler.join();
    canceler.join();
    EXPECT_EQ(om.open_count(), 0u);
    EXPECT_EQ(static_cast<int>(om.open_orders().size()), 0);
    int filled = 0;
    for (int i = 0; i < kOrders; ++i) filled += om.get(id_of("o", i))->status == OrderStatus::Filled;
    // Each order must end closed by exactly one side: 4000 orders split between filled and counted
    // cancels with none counted twice.
    EXPECT_EQ(filled + canceled.load(), kOrders);
}

}  // namespace
