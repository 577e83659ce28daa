// The fork generation, the mutexes held through a fork and the descriptors
// closed in forked children (see fork.hpp), all kept by one set of handlers
// registered with pthread_atfork when the module is loaded.
//
// The prepare handler takes every mutex held through the fork (the record
// of descriptors is one of them), then SQLite's process-wide mutexes, so
// the child's copies are never caught half changed or held by a thread the
// child does not have; both processes let them go after it. The child's handler
// runs before fork() returns there and does no more than close(2) and
// bookkeeping that needs no memory: it is safe while the child is still
// only the forking thread.
#include "core/fork.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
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

// SQLite's static mutexes, in the order they are taken. Any thread of the
// process inside SQLite (a journal write made without the interpreter
// lock, the collector's runtime thread, the program's own `sqlite3`) may
// hold one at the instant of a fork: the main one is taken to find the VFS
// at every open and at the end of autocommit statements, the memory one at
// every allocation while memory statistics are on. A child that finds one
// held by a thread it does not have waits for ever at its first open.
//
// The order cannot deadlock with a thread that holds one of them:
// - After the module's own mutexes: a thread may enter SQLite while
//   holding one of those, never the other way round (SQLite calls no code
//   of the module with a static mutex held; the busy handler runs under the
//   connection's own mutex only).
// - Among themselves, outermost first, as SQLite nests them: OPEN (a
//   shared-cache open, which takes MAIN and opens files under it), then
//   the VFS ones (the unix VFS's lock, under which a temporary file's name
//   takes randomness), PRNG (which finds the default VFS under MAIN on
//   first use), MAIN, the application's three (never taken by SQLite
//   itself), then the page cache's LRU, which allocates page memory (PMEM)
//   and heap memory, and MEM last: an allocation takes nothing after it.
// A thread holding any of them therefore only waits for one later in this
// list, which the forking thread takes after it: it gets its mutex, leaves
// and lets go, and the prepare handler proceeds.
constexpr int kSqliteMutexes[] = {
    SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS2, SQLITE_MUTEX_STATIC_VFS3,
    SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_APP1, SQLITE_MUTEX_STATIC_APP2,
    SQLITE_MUTEX_STATIC_APP3, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_MEM,
};
std::array<sqlite3_mutex*, std::size(kSqliteMutexes)> g_sqlite{};

// Filled in by hold_sqlite_through_fork (null until then: a build without
// mutexes gives null too, and entering a null mutex does nothing). Whether
// they are held through the fork under way is kept from the prepare handler
// to the other two, which run in the same thread.
std::atomic<bool> g_sqlite_found{false};
bool g_sqlite_taken = false;

void lock_held() {
    g_register.lock();
    for (size_t i = 0; i < g_held_count; ++i) g_held[i]->lock();
    g_sqlite_taken = g_sqlite_found.load(std::memory_order_acquire);
    if (g_sqlite_taken)
        for (sqlite3_mutex* m : g_sqlite) sqlite3_mutex_enter(m);
}
void unlock_held() {
    if (g_sqlite_taken)
        for (size_t i = g_sqlite.size(); i-- > 0;) sqlite3_mutex_leave(g_sqlite[i]);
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

void hold_sqlite_through_fork() {
    // A static mutex needs only SQLite's mutex layer, not SQLite initialised:
    // the memory statistics can still be switched off at the first open.
    std::lock_guard<std::mutex> g(g_register);
    if (g_sqlite_found.load(std::memory_order_relaxed)) return;
    for (size_t i = 0; i < g_sqlite.size(); ++i) g_sqlite[i] = sqlite3_mutex_alloc(kSqliteMutexes[i]);
    g_sqlite_found.store(true, std::memory_order_release);
}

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
