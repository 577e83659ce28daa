// Allocation failures inside engine operations. This file replaces the
// global operator new of the test binary with one that can be told to fail
// the n-th allocation of the calling thread (and otherwise allocates with
// malloc, as the default does), so that a test can make every allocation of
// an operation fail in turn and check what each failure leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "engine/engine.hpp"
#include "test_support.hpp"

namespace {
// Allocations of this thread still to succeed before one fails (-1: none fails).
thread_local long g_fail_after = -1;

void* allocate(std::size_t n) noexcept {
    if (g_fail_after >= 0 && g_fail_after-- == 0) return nullptr;
    return std::malloc(n != 0 ? n : 1);
}
void* allocate_or_throw(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
}  // namespace

// Every form that is not over-aligned is replaced, so that whatever form
// frees a block finds it where its allocating form put it (the sanitizers
// check that pairing). GCC takes the free() in a replaced operator delete
// for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace quorvel;

namespace {

OrderRequest buy(double price) {
    OrderRequest q;
    q.market_id = "m";
    q.size = 1.0;
    q.price = price;
    return q;
}

}  // namespace

// A submission that fails half-way with std::bad_alloc still ends its count
// of submissions in flight: with none in flight, a fill for an order the
// engine does not hold is booked without being kept back for an order still
// being re-keyed, so it never lands on a later order that takes its id.
TEST(EngineAllocFailure, ASubmissionThatThrowsEndsItsInFlightCount) {
    EngineConfig c;
    RiskConfig r = test::wide_risk();
    r.dedup_window_ms = 0;  // the same order is submitted again and again
    c.risk_config = r;
    c.paper_fee_rate = 0.0;
    auto engine = std::move(Engine::create(std::move(c))).value();

    // Each allocation of the submission fails in turn, until one goes through.
    long failed = 0;
    std::string placed;
    for (long n = 0; placed.empty(); ++n) {
        ASSERT_LT(n, 10'000);
        g_fail_after = n;
        try {
            auto id = engine->submit_order(buy(0.30), std::nullopt);
            g_fail_after = -1;
            ASSERT_TRUE(id.ok());
            placed = id.value();
        } catch (const std::bad_alloc&) {
            g_fail_after = -1;
            ++failed;
        }
    }
    ASSERT_GT(failed, 2);

    // The paper venue numbers its orders: the next one is known beforehand.
    const std::string next = test::id_of("p", std::stol(placed.substr(1)) + 1);
    Fill stray;
    stray.fill_id = "stray-1";
    stray.order_id = next;
    stray.market_id = "elsewhere";
    stray.price = 0.5;
    stray.size = 0.5;
    ASSERT_TRUE(engine->process_fill(stray).ok());
    auto id = engine->submit_order(buy(0.31), std::nullopt);
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id.value(), next);
    bool found = false;
    for (const Order& o : engine->open_orders())
        if (o.id == next) {
            found = true;
            EXPECT_EQ(o.filled_size, 0.0);
            EXPECT_EQ(o.status, OrderStatus::Submitted);
        }
    EXPECT_TRUE(found);
}
