// The shared lock whose waiters let the interpreter lock go: a thread
// waiting to hold it alone bars new shared holds (so a stream of them
// cannot hold it off), except those that go ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/blocking.hpp"

using namespace quorvel;

TEST(WaitSharedMutex, AWaitingExclusiveHoldBarsNewSharedOnesButThoseAhead) {
    WaitSharedMutex m;
    m.lock_shared();
    std::atomic<bool> held{false};
    std::thread alone([&] {
        ASSERT_TRUE(m.lock_interruptibly());
        held = true;
        m.unlock();
    });
    // Once the thread waits, a new shared hold is refused.
    bool barred = false;
    for (int i = 0; i < 5000 && !barred; ++i) {
        if (m.try_lock_shared()) {
            m.unlock_shared();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            barred = true;
        }
    }
    EXPECT_TRUE(barred);
    // One that goes ahead is taken, and the waiter still waits.
    ASSERT_TRUE(m.lock_shared_interruptibly(true));
    m.unlock_shared();
    EXPECT_FALSE(held.load());
    // The last shared hold let go, it holds the lock alone.
    m.unlock_shared();
    alone.join();
    EXPECT_TRUE(held.load());
    EXPECT_TRUE(m.try_lock_shared());
    EXPECT_FALSE(m.try_lock());
    m.unlock_shared();
    EXPECT_TRUE(m.try_lock());
    EXPECT_FALSE(m.try_lock_shared());
    m.unlock();
}

// A call made on a thread whose call under way holds the lock (from a signal
// handler) never waits for its own thread: another shared hold is taken at
// once, even past a thread waiting to hold it alone, and the thread's holds
// are known to it alone.
TEST(WaitSharedMutex, AThreadHoldingItSharedTakesItAgainAheadOfAWaiter) {
    WaitSharedMutex m;
    m.lock_shared();
    EXPECT_TRUE(m.held_here());
    EXPECT_FALSE(m.held_alone_here());
    std::atomic<bool> seen_here{true};
    std::atomic<bool> held{false};
    std::thread alone([&] {
        seen_here = m.held_here();
        m.lock();
        held = true;
        EXPECT_TRUE(m.held_alone_here());
        m.unlock();
        EXPECT_FALSE(m.held_here());
    });
    bool barred = false;
    for (int i = 0; i < 5000 && !barred; ++i) {
        if (m.try_lock_shared()) {
            m.unlock_shared();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            barred = true;
        }
    }
    ASSERT_TRUE(barred);
    m.lock_shared();  // the waiter waits for this thread's first hold: no wait
    EXPECT_FALSE(held.load());
    m.unlock_shared();
    EXPECT_TRUE(m.held_here());
    m.unlock_shared();
    EXPECT_FALSE(m.held_here());
    alone.join();
    EXPECT_FALSE(seen_here.load());
    EXPECT_TRUE(held.load());
}
