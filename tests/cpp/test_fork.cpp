// What a forked child finds of the process-wide mutexes other threads take:
// one that a thread held when fork() was asked is free in the child (the
// fork waits for it), so the child's own objects can use it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/fork.hpp"

using namespace quorvel;

namespace {

TEST(Fork, AMutexHeldByAnotherThreadIsFreeInTheChild) {
    static std::mutex m;
    hold_through_fork(m);
    std::atomic<bool> held{false}, forking{false};
    std::thread holder([&] {
        std::lock_guard<std::mutex> g(m);
        held = true;
        while (!forking) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // fork() is asked meanwhile
    });
    while (!held) std::this_thread::yield();
    forking = true;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(m.try_lock() ? 0 : 1);
    holder.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

}  // namespace
