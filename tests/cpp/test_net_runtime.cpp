// The runtime's tasks, signals and races: a stop is never lost, tasks made
// after a firing do not see it, teardown cancels suspended tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/interrupt.hpp"
#include "net/runtime.hpp"
#include "test_support.hpp"

using namespace quorvel::net;
using quorvel::test::wait_until;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<Runtime> make_rt() { return std::move(Runtime::create(2).value()); }


}  // namespace

TEST(NetRuntime, StopDuringWaitEndsTheWaitAtOnce) {
    auto rt = make_rt();
    auto stop = std::make_shared<Signal>(), shutdown = std::make_shared<Signal>();
    std::atomic<int> result{-1};
    TaskHandle h = rt->spawn([](StopToken tok, std::atomic<int>* out) -> Co<void> {
        *out = co_await sleep_for(tok, 30s) ? 1 : 0;
    }(StopToken(stop, shutdown), &result));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(h.finished());
    stop->fire();
    ASSERT_TRUE(wait_until([&] { return h.finished(); }));
    EXPECT_EQ(result.load(), 0);
}

TEST(NetRuntime, StopFiredWhileBusyIsSeenAtTheNextWait) {
    auto rt = make_rt();
    auto stop = std::make_shared<Signal>(), shutdown = std::make_shared<Signal>();
    std::atomic<bool> busy{false}, release{false};
    std::atomic<int> slept{-1};
    TaskHandle h = rt->spawn([](StopToken tok, std::atomic<bool>* busy, std::atomic<bool>* release,
                                std::atomic<int>* slept) -> Co<void> {
        *busy = true;
        while (!*release) std::this_thread::sleep_for(1ms);  // work between two waits
        *slept = co_await sleep_for(tok, 30s) ? 1 : 0;
    }(StopToken(stop, shutdown), &busy, &release, &slept));
    ASSERT_TRUE(wait_until([&] { return busy.load(); }));
    shutdown->fire();  // nobody is waiting at this moment
    release = true;
    ASSERT_TRUE(wait_until([&] { return h.finished(); }));
    EXPECT_EQ(slept.load(), 0);
}

TEST(NetRuntime, TokensMadeAfterAFiringAreNotStopped) {
    auto rt = make_rt();
    auto stop = std::make_shared<Signal>(), shutdown = std::make_shared<Signal>();
    shutdown->fire();
    StopToken later(stop, shutdown);
    EXPECT_FALSE(later.stopped());
    std::atomic<int> slept{-1};
    TaskHandle h = rt->spawn([](StopToken tok, std::atomic<int>* out) -> Co<void> {
        *out = co_await sleep_for(tok, 10ms) ? 1 : 0;
    }(later, &slept));
    ASSERT_TRUE(wait_until([&] { return h.finished(); }));
    EXPECT_EQ(slept.load(), 1);
}

TEST(NetRuntime, OneFiringWakesEveryWaiter) {
    auto rt = make_rt();
    auto shutdown = std::make_shared<Signal>();
    std::vector<TaskHandle> hs;
    for (int i = 0; i < 20; ++i)
        hs.push_back(rt->spawn([](StopToken tok) -> Co<void> { co_await sleep_for(tok, 30s); }(
            StopToken(std::make_shared<Signal>(), shutdown))));
    std::this_thread::sleep_for(20ms);
    shutdown->fire();
    for (auto& h : hs) ASSERT_TRUE(wait_until([&] { return h.finished(); }));
}

TEST(NetRuntime, TeardownCancelsSuspendedTasksAndFailuresStayAlone) {
    auto rt = make_rt();
    auto stop = std::make_shared<Signal>();
    TaskHandle failing = rt->spawn([]() -> Co<void> {
        throw std::runtime_error("boom");
        co_return;
    }());
    TaskHandle waiting = rt->spawn([](StopToken tok) -> Co<void> { co_await sleep_for(tok, 30s); }(StopToken(stop, {})));
    ASSERT_TRUE(wait_until([&] { return failing.finished(); }));
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(waiting.finished());
    rt->shutdown();
    EXPECT_TRUE(waiting.finished());
    // Spawning after teardown runs nothing.
    TaskHandle late = rt->spawn([]() -> Co<void> { co_return; }());
    EXPECT_TRUE(late.finished());
}

namespace {
// An operation that never completes by itself, keeping its completion
// callback as the real ones do; notes that it started and when it goes.
struct Endless final : Operation {
    std::atomic<bool>* started;
    std::atomic<bool>* destroyed;
    std::function<void()> done;
    Endless(std::atomic<bool>* s, std::atomic<bool>* d) : started(s), destroyed(d) {}
    ~Endless() override { *destroyed = true; }
    void start(std::function<void()> d) override {
        done = std::move(d);
        *started = true;
    }
    void cancel() override {}
};
}  // namespace

// The race's state and the operation's callback must not keep each other
// alive once the waiting frame is gone (raced against a signal or not).
TEST(NetRuntime, ATaskDestroyedAtItsWaitReleasesTheOperation) {
    for (bool raced : {false, true}) {
        std::atomic<bool> started{false}, destroyed{false};
        auto rt = make_rt();
        {
            std::shared_ptr<Operation> op = std::make_shared<Endless>(&started, &destroyed);
            StopToken tok(std::make_shared<Signal>(), nullptr);
            rt->spawn([](std::shared_ptr<Operation> op, StopToken tok, bool raced) -> Co<void> {
                if (raced)
                    co_await race(tok, op);
                else
                    co_await unraced(op);
            }(op, tok, raced));
        }
        ASSERT_TRUE(wait_until([&] { return started.load(); }));
        EXPECT_FALSE(destroyed.load());
        rt->shutdown();
        EXPECT_TRUE(destroyed.load()) << (raced ? "raced" : "unraced");
    }
}

TEST(NetRuntime, BlockOnReturnsTheValue) {
    auto rt = make_rt();
    auto inner = []() -> Co<int> { co_return 20; };
    int v = rt->block_on([](decltype(inner) f) -> Co<int> { co_return co_await f() + 1; }(inner));
    EXPECT_EQ(v, 21);
}

namespace {
// The waits' interrupt checker of these tests: a stop once `g_interrupted`
// is set (the binding layer's checker runs the signal handlers instead).
std::atomic<bool> g_interrupted{false};
bool interrupted_flag(bool) noexcept { return g_interrupted.load(); }
struct InterruptChecker {
    InterruptChecker() { quorvel::set_wait_interrupt_checker(&interrupted_flag); }
    ~InterruptChecker() {
        quorvel::set_wait_interrupt_checker(nullptr);
        g_interrupted = false;
    }
};

// An operation that ends only when cancelled (as a request to a silent
// peer): its completion reports the cancel.
struct UntilCancelled final : Operation {
    std::atomic<bool> started{false}, cancelled{false};
    std::mutex m;
    std::function<void()> done;
    void start(std::function<void()> d) override {
        std::lock_guard<std::mutex> g(m);
        started = true;
        if (cancelled) d();
        else done = std::move(d);
    }
    void cancel() override {
        std::lock_guard<std::mutex> g(m);
        cancelled = true;
        if (done) std::exchange(done, nullptr)();
    }
};

// What a blocking call's body saw: its interruption (from a task it
// awaits), whether its request ended by the cancel, whether a pause ran out.
Co<bool> interruption_seen() {
    const StopToken* interrupt = co_await current_interrupt();
    co_return interrupt && interrupt->stopped();
}
Co<std::vector<bool>> wait_like_a_venue_call(std::shared_ptr<UntilCancelled> op) {
    const StopToken* interrupt = co_await current_interrupt();
    {
        const CancelOnStop cancel(interrupt, op);
        co_await unraced(op);
    }
    const bool slept = co_await pause(30s);
    const bool seen = co_await interruption_seen();
    std::vector<bool> out;
    out.push_back(seen);
    out.push_back(op->cancelled.load());
    out.push_back(slept);
    co_return out;
}
}  // namespace

// A blocking call's wait asks the checker every 50 ms: once it reports a
// stop, the request in flight is cancelled (and ends through its own
// completion) and pauses end at once; the body runs on to its end. A call
// already stopped fires its interruption before the body starts.
TEST(NetRuntime, BlockOnAnswersAnInterrupt) {
    auto rt = make_rt();
    const InterruptChecker checker;
    auto op = std::make_shared<UntilCancelled>();
    std::thread ctrl_c([&] {
        ASSERT_TRUE(wait_until([&] { return op->started.load(); }));
        g_interrupted = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rt->block_on(wait_like_a_venue_call(op)), (std::vector<bool>{true, true, false}));
    ctrl_c.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    auto again = std::make_shared<UntilCancelled>();
    EXPECT_EQ(rt->block_on(wait_like_a_venue_call(again)), (std::vector<bool>{true, true, false}));

    // Without a stop nothing is interrupted (a task spawned on its own has no interruption).
    g_interrupted = false;
    EXPECT_FALSE(rt->block_on(interruption_seen()));
}
