// The fork generation and the descriptors closed in forked children (see
// fork.hpp), both kept by handlers registered with pthread_atfork when the
// module is loaded.
//
// The record of descriptors is held through the fork (taken by the prepare
// handler, let go in both processes after it), so the child's copy is never
// caught half changed. The child's handler runs before fork() returns
// there and does no more than close(2) and bookkeeping that needs no
// memory: it is safe while the child is still only the forking thread.
#include "core/fork.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace quorvel {

namespace {
std::atomic<uint64_t> g_generation{0};

struct ChildCloses {
    std::mutex m;
    std::vector<int> fds;
};
// Never destroyed: a descriptor may be closed while static objects are
// being destroyed at the process's exit.
ChildCloses& child_closes() {
    static ChildCloses* c = new ChildCloses();
    return *c;
}

[[maybe_unused]] const bool fork_handlers = [] {
    child_closes();
    pthread_atfork([] { child_closes().m.lock(); }, [] { child_closes().m.unlock(); },
                   [] {
                       g_generation.fetch_add(1, std::memory_order_relaxed);
                       ChildCloses& c = child_closes();
                       for (int fd : c.fds) ::close(fd);
                       c.fds.clear();
                       c.m.unlock();
                   });
    return true;
}();
}  // namespace

uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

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
