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
