// The fork generation, the mutexes held through a fork and the descriptors
// closed in forked children (see fork.hpp), all kept by one set of handlers
// registered with pthread_atfork when the module is loaded.
//
// The prepare handler takes every mutex held through the fork (the record
// of descriptors is one of them), so the child's copies are never caught
// half changed; both processes let them go after it. The child's handler
// runs before fork() returns there and does no more than close(2) and
// bookkeeping that needs no memory: it is safe while the child is still
// only the forking thread.
#include "core/fork.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quorvel {

namespace {
std::atomic<uint64_t> g_generation{0};

// The mutexes held through a fork, in the order they were registered,
// under `g_register` (itself held through each fork, taken first).
std::mutex g_register;
std::array<std::mutex*, 8> g_held{};
size_t g_held_count = 0;

struct ChildCloses {
    std::mutex m;
    std::vector<int> fds;
};
// Never destroyed: a descriptor may be closed while static objects are
// being destroyed at the process's exit.
ChildCloses& child_closes() {
    static ChildCloses* c = new_held_through_fork<ChildCloses>();
    return *c;
}

void lock_held() {
    g_register.lock();
    for (size_t i = 0; i < g_held_count; ++i) g_held[i]->lock();
}
void unlock_held() {
    for (size_t i = g_held_count; i-- > 0;) g_held[i]->unlock();
    g_register.unlock();
}

[[maybe_unused]] const bool fork_handlers = [] {
    child_closes();
    pthread_atfork(lock_held, unlock_held, [] {
        g_generation.fetch_add(1, std::memory_order_relaxed);
        ChildCloses& c = child_closes();
        for (int fd : c.fds) ::close(fd);
        c.fds.clear();
        unlock_held();
    });
    return true;
}();
}  // namespace

uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

void hold_through_fork(std::mutex& m) {
    // A fixed table: the handlers must not allocate, and the mutexes are a
    // handful of process-wide ones known at build time.
    std::lock_guard<std::mutex> g(g_register);
    if (g_held_count == g_held.size()) std::abort();
    g_held[g_held_count++] = &m;
}

int open_kept_from_children(const char* path, int flags, mode_t mode) {
    ChildCloses& c = child_closes();
    std::lock_guard<std::mutex> g(c.m);
    c.fds.reserve(c.fds.size() + 1);  // before the open: nothing can fail after it
    const int fd = ::open(path, flags, mode);
    if (fd >= 0) c.fds.push_back(fd);
    return fd;
}

void close_kept_from_children(int fd) {
    if (fd < 0) return;
    ChildCloses& c = child_closes();
    // Closed under the lock: a fork between the close and the erasure could
    // otherwise make the child close a descriptor opened meanwhile under the
    // same number.
    std::lock_guard<std::mutex> g(c.m);
    std::erase(c.fds, fd);
    ::close(fd);
}

}  // namespace quorvel
