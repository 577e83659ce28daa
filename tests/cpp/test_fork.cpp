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
    // The child's answer comes through a pipe, not its exit status: a
    // sanitizer may report the parent's threads as leaked at the child's
    // exit and change that status.
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    forking = true;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const char got = m.try_lock() ? 'y' : 'n';
        (void)!write(answer[1], &got, 1);
        _exit(0);
    }
    close(answer[1]);
    holder.join();
    char got = 0;
    EXPECT_EQ(read(answer[0], &got, 1), 1);
    close(answer[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(got, 'y');
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

}  // namespace
