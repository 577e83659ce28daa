// The VFS through which Connection::open opens its files (core/sqlite.hpp):
// the process's default VFS, unchanged, except that the temporary files
// SQLite makes for a connection (a sort's spill files, temporary tables,
// statement journals) are watched, and each failure of one counted.
//
// A failing statement's result code does not say which file failed: a
// full disk gives SQLITE_FULL whether it is the journal's write-ahead log
// or a sort's spill file. The count does: a failure that came with a rise
// of it came from the temporary files.
//
// The journal's own files (the database, its write-ahead log, its rollback
// journal) are opened by the default VFS straight into the handle SQLite
// gave, with the default VFS's own methods: nothing is added on their
// path. A temporary file's handle holds the default VFS's handle after a
// small header, and its methods pass each call on.
#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/fork.hpp"

namespace quorvel::sqlite {

namespace {

std::atomic<uint64_t> g_failures{0};

constexpr int kTempKinds = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB |
                           SQLITE_OPEN_SUBJOURNAL;

struct WatchedFile {
    sqlite3_file base;  // first: SQLite sees this
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f)->real; }

int counted(int rc) {
    if (rc != SQLITE_OK) g_failures.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

int w_close(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
int w_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods->xRead(r, buf, n, off);
    // A read past the end is how SQLite finds a file's end: no failure.
    return rc == SQLITE_IOERR_SHORT_READ ? rc : counted(rc);
}
int w_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    sqlite3_file* r = real_of(f);
    return counted(r->pMethods->xWrite(r, buf, n, off));
}
int w_truncate(sqlite3_file* f, sqlite3_int64 size) {
    sqlite3_file* r = real_of(f);
    return counted(r->pMethods->xTruncate(r, size));
}
int w_sync(sqlite3_file* f, int flags) {
    sqlite3_file* r = real_of(f);
    return counted(r->pMethods->xSync(r, flags));
}
int w_file_size(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = real_of(f);
    return counted(r->pMethods->xFileSize(r, size));
}
int w_lock(sqlite3_file* f, int level) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xLock(r, level);
}
int w_unlock(sqlite3_file* f, int level) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xUnlock(r, level);
}
int w_check_reserved(sqlite3_file* f, int* out) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xCheckReservedLock(r, out);
}
int w_file_control(sqlite3_file* f, int op, void* arg) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileControl(r, op, arg);
}
int w_sector_size(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSectorSize(r);
}
int w_device_characteristics(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xDeviceCharacteristics(r);
}
int w_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    sqlite3_file* r = real_of(f);
    if (r->pMethods->iVersion < 3) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return r->pMethods->xFetch(r, off, n, out);
}
int w_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    sqlite3_file* r = real_of(f);
    if (r->pMethods->iVersion < 3) return SQLITE_OK;
    return r->pMethods->xUnfetch(r, off, p);
}

// Version 3 without shared memory: a temporary file is never opened in WAL
// mode, so SQLite never asks for it.
const sqlite3_io_methods kWatchedMethods = {
    3,       w_close,          w_read,           w_write,         w_truncate, w_sync,
    w_file_size, w_lock,       w_unlock,         w_check_reserved, w_file_control, w_sector_size,
    w_device_characteristics, nullptr, nullptr, nullptr, nullptr, w_fetch, w_unfetch,
};

sqlite3_vfs* base_of(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }

int v_open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    sqlite3_vfs* base = base_of(v);
    if ((flags & kTempKinds) == 0) return base->xOpen(base, name, f, flags, out_flags);
    auto* w = reinterpret_cast<WatchedFile*>(f);
    w->real = reinterpret_cast<sqlite3_file*>(w + 1);
    w->real->pMethods = nullptr;
    const int rc = counted(base->xOpen(base, name, w->real, flags, out_flags));
    // SQLite closes a handle whose methods are set, even after a failed
    // open: ours then, which close the base VFS's.
    w->base.pMethods = w->real->pMethods ? &kWatchedMethods : nullptr;
    return rc;
}
int v_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
    return base_of(v)->xDelete(base_of(v), name, sync_dir);
}
int v_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
    return base_of(v)->xAccess(base_of(v), name, flags, out);
}
int v_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
    return base_of(v)->xFullPathname(base_of(v), name, n, out);
}
void* v_dl_open(sqlite3_vfs* v, const char* name) { return base_of(v)->xDlOpen(base_of(v), name); }
void v_dl_error(sqlite3_vfs* v, int n, char* out) { base_of(v)->xDlError(base_of(v), n, out); }
void (*v_dl_sym(sqlite3_vfs* v, void* h, const char* sym))(void) { return base_of(v)->xDlSym(base_of(v), h, sym); }
void v_dl_close(sqlite3_vfs* v, void* h) { base_of(v)->xDlClose(base_of(v), h); }
int v_randomness(sqlite3_vfs* v, int n, char* out) { return base_of(v)->xRandomness(base_of(v), n, out); }
int v_sleep(sqlite3_vfs* v, int us) { return base_of(v)->xSleep(base_of(v), us); }
int v_current_time(sqlite3_vfs* v, double* out) { return base_of(v)->xCurrentTime(base_of(v), out); }
int v_get_last_error(sqlite3_vfs* v, int n, char* out) {
    return base_of(v)->xGetLastError ? base_of(v)->xGetLastError(base_of(v), n, out) : 0;
}
int v_current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
    sqlite3_vfs* b = base_of(v);
    if (b->iVersion >= 2 && b->xCurrentTimeInt64) return b->xCurrentTimeInt64(b, out);
    double days = 0;
    const int rc = b->xCurrentTime(b, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

// One watching VFS per default VFS met (a handful at most in a process:
// the platform's, and one a program installs as the default). Each is made
// once, registered under a name of its own and never freed: connections
// keep using it until they close.
struct Watch {
    sqlite3_vfs vfs{};
    std::array<char, 64> name{};
};
// Held through forks: a child's first open must not find it taken by a
// thread it does not have. (Under it, SQLite's main mutex is taken, which
// the fork handlers take after this one.)
std::mutex g_watch_mutex;
[[maybe_unused]] const bool g_watch_held_through_fork = (hold_through_fork(g_watch_mutex), true);
std::array<Watch*, 8> g_watches{};

}  // namespace

uint64_t temp_file_failures() { return g_failures.load(std::memory_order_relaxed); }

// The name of the VFS that opens through the current default VFS with its
// temporary files watched; nullptr (the default VFS, unwatched) when none
// can be made.
const char* temp_watching_vfs() {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(g_watch_mutex);
    for (Watch* w : g_watches) {
        if (w == nullptr) break;
        if (w->vfs.pAppData == base) return w->vfs.zName;
    }
    size_t free_slot = 0;
    while (free_slot < g_watches.size() && g_watches[free_slot] != nullptr) ++free_slot;
    if (free_slot == g_watches.size()) return nullptr;
    auto* w = new Watch();
    std::snprintf(w->name.data(), w->name.size(), "quorvel-temp-watch-%p", static_cast<void*>(w));
    sqlite3_vfs& v = w->vfs;
    v.iVersion = 2;
    v.szOsFile = static_cast<int>(sizeof(WatchedFile)) + base->szOsFile;
    v.mxPathname = base->mxPathname;
    v.zName = w->name.data();
    v.pAppData = base;
    v.xOpen = v_open;
    v.xDelete = v_delete;
    v.xAccess = v_access;
    v.xFullPathname = v_full_pathname;
    v.xDlOpen = v_dl_open;
    v.xDlError = v_dl_error;
    v.xDlSym = v_dl_sym;
    v.xDlClose = v_dl_close;
    v.xRandomness = v_randomness;
    v.xSleep = v_sleep;
    v.xCurrentTime = v_current_time;
    v.xGetLastError = v_get_last_error;
    v.xCurrentTimeInt64 = v_current_time_int64;
    if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) {
        delete w;
        return nullptr;
    }
    g_watches[free_slot] = w;
    return v.zName;
}

}  // namespace quorvel::sqlite
