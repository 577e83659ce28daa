// What a forked child finds of the process-wide mutexes other threads take:
// one that a thread held when fork() was asked is free in the child (the
// fork waits for it), so the child's own objects can use it. And which
// files a child knows its parent had open: those of SQLite's connections,
// also one another thread of the parent was opening or closing at the fork.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/fork.hpp"
#include "core/ids.hpp"
#include "core/sqlite.hpp"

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

namespace {

// The process's default VFS, made the default under another name, with a
// stop, while armed, right after it opened a database's main file or
// deleted a write-ahead log: the thread opening or closing the connection
// then waits inside SQLite (which knows of the file and its locks) until
// the test lets it go on.
enum class ForkStop { None, Open, LogDelete };
std::atomic<ForkStop> g_fork_armed{ForkStop::None};
std::atomic<bool> g_fork_stopped{false}, g_fork_go_on{false};
sqlite3_vfs* g_fork_platform = nullptr;
sqlite3_vfs g_fork_stopping{};

void fork_stop_here(ForkStop at) {
    if (g_fork_armed.load() != at) return;
    g_fork_armed = ForkStop::None;
    g_fork_stopped = true;
    while (!g_fork_go_on) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int fork_stopping_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
    const int rc = g_fork_platform->xOpen(g_fork_platform, name, f, flags, out);
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) != 0) fork_stop_here(ForkStop::Open);
    return rc;
}

int fork_stopping_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    const int rc = g_fork_platform->xDelete(g_fork_platform, name, sync_dir);
    const size_t n = std::strlen(name);
    if (rc == SQLITE_OK && n > 4 && std::strcmp(name + n - 4, "-wal") == 0) fork_stop_here(ForkStop::LogDelete);
    return rc;
}

// Registers the stopping VFS as the default for the test's time.
struct ForkStoppingDefault {
    ForkStoppingDefault() {
        g_fork_platform = sqlite3_vfs_find(nullptr);
        g_fork_stopping = *g_fork_platform;  // the platform's methods and sizes
        g_fork_stopping.zName = "quorvel-test-fork-stops";
        g_fork_stopping.pNext = nullptr;
        g_fork_stopping.xOpen = fork_stopping_open;
        g_fork_stopping.xDelete = fork_stopping_delete;
        EXPECT_EQ(sqlite3_vfs_register(&g_fork_stopping, 1), SQLITE_OK);
    }
    ~ForkStoppingDefault() {
        // The platform's made the default again (unregistering alone makes
        // the next one listed the default).
        sqlite3_vfs_unregister(&g_fork_stopping);
        sqlite3_vfs_register(g_fork_platform, 1);
        g_fork_armed = ForkStop::None;
    }
};

struct ForkTempDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("quorvel-fork-" + new_uuid_v4());
    ForkTempDir() { std::filesystem::create_directories(path); }
    ~ForkTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Whether a child forked now finds that a connection of this process had
// `path` open at the fork ('y' or 'n'; '?' when the child cannot tell).
char child_finds_open(const std::string& path) {
    int answer[2];
    if (pipe(answer) != 0) return '?';
    const pid_t pid = fork();
    if (pid < 0) return '?';
    if (pid == 0) {
        struct stat st {};
        char got = '?';
        if (::stat(path.c_str(), &st) == 0)
            got = sqlite::file_open_before_fork(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))
                      ? 'y'
                      : 'n';
        (void)!write(answer[1], &got, 1);
        _exit(0);
    }
    close(answer[1]);
    char got = '?';
    if (read(answer[0], &got, 1) != 1) got = '?';
    close(answer[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got;
}

constexpr int kForkOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

enum class ForkMoment { OpeningAFile, OpeningANewFile, Closing };

class ForkBesideAConnection : public ::testing::TestWithParam<ForkMoment> {};

// A child forked while another thread is inside SQLite's open of a file (the
// file there before, or made by that open) or inside its close (the
// write-ahead log just deleted) counts the file as open in its parent; one
// forked once the connection is closed does not.
TEST_P(ForkBesideAConnection, CountsTheFileAsOpenInTheParent) {
    ForkTempDir tmp;
    const std::string path = (tmp.path / "j.db").string();
    if (GetParam() != ForkMoment::OpeningANewFile) {
        auto made = sqlite::Connection::open(path.c_str(), kForkOpenFlags);
        ASSERT_TRUE(made.ok());
        ASSERT_TRUE(made->exec("CREATE TABLE t (x)").ok());
    }
    ForkStoppingDefault stops;
    g_fork_stopped = false;
    g_fork_go_on = false;
    std::atomic<bool> ok{true};
    std::thread connection([&] {
        const bool closing = GetParam() == ForkMoment::Closing;
        if (!closing) g_fork_armed = ForkStop::Open;
        auto c = sqlite::Connection::open(path.c_str(), kForkOpenFlags);
        if (!c.ok()) {
            ok = false;
            g_fork_stopped = true;
            return;
        }
        if (closing) {
            if (!c->exec("PRAGMA journal_mode = WAL; INSERT INTO t VALUES (1)").ok()) {
                ok = false;
                g_fork_stopped = true;
                return;
            }
            g_fork_armed = ForkStop::LogDelete;
        }
    });  // the connection closes as the thread ends
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_fork_stopped && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool stopped = g_fork_stopped;
    const char inside = stopped && ok ? child_finds_open(path) : '?';
    g_fork_go_on = true;
    connection.join();
    ASSERT_TRUE(stopped && ok);
    EXPECT_EQ(inside, 'y');
    EXPECT_EQ(child_finds_open(path), 'n');
}

INSTANTIATE_TEST_SUITE_P(Moments, ForkBesideAConnection,
                         ::testing::Values(ForkMoment::OpeningAFile, ForkMoment::OpeningANewFile, ForkMoment::Closing),
                         [](const ::testing::TestParamInfo<ForkMoment>& i) {
                             switch (i.param) {
                                 case ForkMoment::OpeningAFile: return "OpeningAFile";
                                 case ForkMoment::OpeningANewFile: return "OpeningANewFile";
                                 default: return "Closing";
                             }
                         });

}  // namespace
