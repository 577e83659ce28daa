// The runtime's tasks, signals and races: a stop is never lost, tasks made
// after a firing do not see it, teardown cancels suspended tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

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
