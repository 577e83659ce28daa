// The shared lock whose waiters let the interpreter lock go: a thread
// waiting to hold it alone bars new shared holds (so a stream of them
// cannot hold it off), except those that go ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "core/blocking.hpp"
#include "core/interrupt.hpp"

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
    // Another shared hold of its own is taken at once; one alone is refused.
    EXPECT_FALSE(m.busy_here(true));
    EXPECT_TRUE(m.busy_here(false));
    std::atomic<bool> seen_here{true};
    std::atomic<bool> held{false};
    std::thread alone([&] {
        seen_here = m.busy_here(false);
        m.lock();
        held = true;
        EXPECT_TRUE(m.busy_here(true));
        m.unlock();
        EXPECT_FALSE(m.busy_here(false));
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
    EXPECT_TRUE(m.busy_here(false));
    m.unlock_shared();
    EXPECT_FALSE(m.busy_here(false));
    alone.join();
    EXPECT_FALSE(seen_here.load());
    EXPECT_TRUE(held.load());
}

// A thread waiting for the lock runs the wait's interrupt check between its
// steps (where a program's signal handlers run) with nothing of the lock
// held; a request made there, on the waiting thread, never waits for what
// that thread waits for: a shared one goes ahead when it can at once,
// anything else is refused. The other thread's hold is let go once the
// requests were made, and the wait then takes the lock.
namespace {
std::function<void()> g_nested;
bool run_nested(bool) noexcept {
    if (g_nested) std::exchange(g_nested, {})();
    return false;
}
}  // namespace

TEST(WaitSharedMutex, ARequestMadeInsideItsThreadsWaitNeverWaits) {
    using Taken = WaitSharedMutex::Taken;
    struct Case {
        bool other_alone;  // the other thread's hold
        bool wait_shared;  // the waiting thread's request
        Taken nested_shared, nested_alone;
    };
    const Case cases[] = {
        {true, false, Taken::Busy, Taken::Busy},   // behind a hold alone: nothing at once
        {true, true, Taken::Busy, Taken::Busy},
        {false, false, Taken::Held, Taken::Busy},  // waiting alone behind a shared hold: a shared one goes ahead
    };
    set_wait_interrupt_checker(&run_nested);
    for (const Case& c : cases) {
        WaitSharedMutex m("the test's hold");
        std::atomic<bool> let_go{false};
        std::atomic<bool> holding{false};
        std::thread other([&] {
            if (c.other_alone) m.lock();
            else m.lock_shared();
            holding = true;
            while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (c.other_alone) m.unlock();
            else m.unlock_shared();
        });
        while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Taken shared = Taken::Stopped, alone = Taken::Stopped;
        bool busy = false;
        g_nested = [&] {
            busy = m.busy_here(false);
            shared = m.take_interruptibly(true);
            if (shared == Taken::Held) m.unlock_shared();
            alone = m.take_interruptibly(false);
            EXPECT_THROW(m.lock(), BusyOnThisThread);
            let_go = true;
        };
        EXPECT_EQ(m.take_interruptibly(c.wait_shared), Taken::Held);
        EXPECT_TRUE(busy);
        EXPECT_EQ(shared, c.nested_shared);
        EXPECT_EQ(alone, c.nested_alone);
        if (c.wait_shared) m.unlock_shared();
        else m.unlock();
        other.join();
        EXPECT_FALSE(m.busy_here(false));
    }
    set_wait_interrupt_checker(nullptr);
}
