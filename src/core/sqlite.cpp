// The SQLite RAII layer of core/sqlite.hpp.
//
// The statement cache is a short vector kept in least-recently-used order
// (most recent at the back): with at most sixteen entries a linear search by
// SQL text beats any map, and a hit costs no allocation because the text
// travels with the borrowed statement and comes back with it.
#include "core/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking.hpp"
#include "core/fork.hpp"

static_assert(quorvel::DbError::kInterrupt == SQLITE_INTERRUPT);

namespace quorvel::sqlite {

namespace {

const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

}  // namespace

DbError last_error(sqlite3* db, int rc) {
    // The connection's message describes its most recent failure; when that
    // is not this one (a call that does not record its error), fall back to
    // the generic text of the result code.
    if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff))
        return DbError(rc, sqlite3_errmsg(db));
    return DbError(rc, sqlite3_errstr(rc));
}

// ---------------------------------------------------------------------------
// Row

bool Row::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

DbError Row::kind_error(int col, const char* wanted) const {
    std::string text = "column ";
    text += std::to_string(col);
    if (col < 0 || col >= sqlite3_column_count(stmt_)) {
        text += " is out of range";
        return DbError(SQLITE_RANGE, std::move(text));
    }
    if (const char* name = sqlite3_column_name(stmt_, col)) {
        text += " (";
        text += name;
        text += ')';
    }
    text += ": expected ";
    text += wanted;
    text += ", found ";
    text += type_name(sqlite3_column_type(stmt_, col));
    return DbError(SQLITE_MISMATCH, std::move(text));
}

DbResult<std::string> Row::text(int col) const {
    if (col < 0 || col >= sqlite3_column_count(stmt_) || sqlite3_column_type(stmt_, col) != SQLITE_TEXT)
        return kind_error(col, "TEXT");
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return std::string(p ? p : "", p ? static_cast<size_t>(n) : 0);
}

DbResult<std::optional<std::string>> Row::opt_text(int col) const {
    if (col >= 0 && col < sqlite3_column_count(stmt_) && sqlite3_column_type(stmt_, col) == SQLITE_NULL)
        return std::optional<std::string>{};
    auto t = text(col);
    if (!t) return std::move(t).error();
    return std::optional<std::string>(std::move(*t));
}

DbResult<double> Row::f64(int col) const {
    if (col >= 0 && col < sqlite3_column_count(stmt_)) {
        const int t = sqlite3_column_type(stmt_, col);
        if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
        if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
    }
    return kind_error(col, "REAL");
}

DbResult<std::optional<double>> Row::opt_f64(int col) const {
    if (col >= 0 && col < sqlite3_column_count(stmt_) && sqlite3_column_type(stmt_, col) == SQLITE_NULL)
        return std::optional<double>{};
    auto v = f64(col);
    if (!v) return std::move(v).error();
    return std::optional<double>(*v);
}

DbResult<int64_t> Row::i64(int col) const {
    if (col >= 0 && col < sqlite3_column_count(stmt_) && sqlite3_column_type(stmt_, col) == SQLITE_INTEGER)
        return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
    return kind_error(col, "INTEGER");
}

// ---------------------------------------------------------------------------
// Statements

DbResult<void> StatementRef::check_param_count(int given) {
    const int wanted = sqlite3_bind_parameter_count(stmt_);
    if (wanted == given) return {};
    return DbError(SQLITE_RANGE, "wrong number of parameters: the statement takes " + std::to_string(wanted) +
                                     ", " + std::to_string(given) + " given");
}

DbError StatementRef::bind_error(int rc) const { return last_error(db_, rc); }

int StatementRef::bind_text_rc(int idx, std::string_view v, bool copy) {
    // A null pointer would bind SQL NULL: an empty text must stay a text.
    const char* p = v.data() != nullptr ? v.data() : "";
    return sqlite3_bind_text64(stmt_, idx, p, v.size(), copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
}

int StatementRef::bind_f64_rc(int idx, double v) { return sqlite3_bind_double(stmt_, idx, v); }

int StatementRef::bind_i64_rc(int idx, int64_t v) {
    return sqlite3_bind_int64(stmt_, idx, static_cast<sqlite3_int64>(v));
}

int StatementRef::bind_null_rc(int idx) { return sqlite3_bind_null(stmt_, idx); }

DbResult<bool> StatementRef::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return last_error(db_, rc);
}

DbResult<int64_t> StatementRef::execute() {
    auto more = step();
    if (!more) return std::move(more).error();
    if (*more) return DbError(SQLITE_MISUSE, "statement returned rows where none were expected");
    return static_cast<int64_t>(sqlite3_changes(db_));
}

DbResult<void> StatementRef::finish() {
    const int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return last_error(db_, rc);
    return {};
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(o.stmt_, nullptr);
        db_ = o.db_;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// ---------------------------------------------------------------------------
// Statement cache

struct StatementCache {
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
    };
    std::vector<Entry> entries;  // least recently used first

    // Removes and returns the statement cached for `sql`, if any.
    sqlite3_stmt* take(std::string_view sql, std::string& sql_out) {
        for (size_t i = entries.size(); i-- > 0;) {
            if (entries[i].sql == sql) {
                sqlite3_stmt* s = entries[i].stmt;
                sql_out = std::move(entries[i].sql);
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
                return s;
            }
        }
        return nullptr;
    }

    void give_back(std::string sql, sqlite3_stmt* stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        entries.push_back({std::move(sql), stmt});
        while (entries.size() > Connection::kCacheCapacity) {
            sqlite3_finalize(entries.front().stmt);
            entries.erase(entries.begin());
        }
    }

    void clear() {
        for (auto& e : entries) sqlite3_finalize(e.stmt);
        entries.clear();
    }
};

CachedStatement::~CachedStatement() {
    if (stmt_ != nullptr) cache_->give_back(std::move(sql_), stmt_);
}

// ---------------------------------------------------------------------------
// Connection

// ---------------------------------------------------------------------------
// Transaction statements

DbResult<void> TxStatements::run(sqlite3_stmt*& stmt, const char* sql) {
    if (stmt == nullptr) {
        const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            DbError err = last_error(db_, rc);
            sqlite3_finalize(stmt);
            stmt = nullptr;
            return err;
        }
    }
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
        sqlite3_reset(stmt);
        return {};
    }
    DbError err = last_error(db_, rc);
    sqlite3_reset(stmt);
    return err;
}

DbResult<void> TxStatements::begin() { return run(begin_, "BEGIN DEFERRED"); }
DbResult<void> TxStatements::begin_immediate() { return run(begin_immediate_, "BEGIN IMMEDIATE"); }
DbResult<void> TxStatements::commit() { return run(commit_, "COMMIT"); }
DbResult<void> TxStatements::rollback() { return run(rollback_, "ROLLBACK"); }
bool TxStatements::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void TxStatements::finalize() {
    for (sqlite3_stmt** s : {&begin_, &begin_immediate_, &commit_, &rollback_}) {
        if (*s != nullptr) sqlite3_finalize(*s);
        *s = nullptr;
    }
}

namespace {

// The state of a connection's lock wait (Connection::set_lock_wait).
struct LockWait {
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point started;
    // What the thread's call had waited before this wait began.
    std::chrono::nanoseconds before{0};
    bool stoppable = false;
    bool stopped = false;
    // Left to the caller (Connection::LockWaitsOutside): no wait here.
    bool outside = false;
    bool met = false;
};

}  // namespace

constinit thread_local int CallLockWaits::depth_ = 0;
constinit thread_local int64_t CallLockWaits::slept_ns_ = 0;
constinit thread_local int StoppableLockWaitsHere::depth_ = 0;
constinit thread_local bool StoppableLockWaitsHere::stopped_ = false;

std::chrono::milliseconds lock_wait_step_length(int count, std::chrono::milliseconds waited,
                                                std::chrono::milliseconds limit) {
    static constexpr int kStepMs[] = {1, 2, 5, 10, 15, 20, 25};
    return std::min(std::chrono::milliseconds(kStepMs[std::clamp(count, 0, 6)]), limit - waited);
}

// The calling thread's CallLockWaits, for the busy handler.
struct LockWaitAccess {
    static bool in_call() { return CallLockWaits::depth_ > 0; }
    static int64_t& slept_ns() { return CallLockWaits::slept_ns_; }
    static bool stoppable_here() { return StoppableLockWaitsHere::depth_ > 0; }
    static void stopped_here() { StoppableLockWaitsHere::stopped_ = true; }
};

namespace {

// SQLite's busy handler: called with the number of earlier calls for the
// same wait; 1 retries, 0 gives up (the operation fails with SQLITE_BUSY).
// Within a call, the time waited counts from what the call's earlier waits
// took (CallLockWaits).
// One step of a wait for another connection's lock, the `count`-th of the
// wait (0 first): 1 once it slept, 0 at the limit or on a stop.
int wait_step(std::chrono::milliseconds limit, std::chrono::steady_clock::time_point& started,
              std::chrono::nanoseconds& before, int count, bool stoppable, bool& stopped) noexcept {
    using namespace std::chrono;
    const bool in_call = LockWaitAccess::in_call();
    const auto now = steady_clock::now();
    if (count == 0) {
        started = now;
        before = in_call ? nanoseconds(LockWaitAccess::slept_ns()) : nanoseconds(0);
    }
    const auto waited = duration_cast<milliseconds>(before + (now - started));
    if (waited >= limit) return 0;
    if (stoppable) {
        // The caller holds its store's lock: no Python code may run here.
        NoPythonScope no_python;
        if (interrupt_requested()) {
            stopped = true;
            return 0;
        }
    }
    const milliseconds step = lock_wait_step_length(count, waited, limit);
    // Counted before the sleep: a wait that then succeeds is not called
    // again to count it.
    if (in_call) LockWaitAccess::slept_ns() = duration_cast<nanoseconds>(waited + step).count();
    wait_unheld([step]() noexcept { std::this_thread::sleep_for(step); });
    return 1;
}

int lock_wait_step(void* self, int count) noexcept {
    auto& w = *static_cast<LockWait*>(self);
    if (w.outside) {
        w.met = true;
        return 0;
    }
    const bool here = LockWaitAccess::stoppable_here();
    bool stopped = false;
    const int r = wait_step(w.limit, w.started, w.before, count, w.stoppable || here, stopped);
    if (stopped) {
        if (w.stoppable) w.stopped = true;
        if (here) LockWaitAccess::stopped_here();
    }
    return r;
}

}  // namespace

namespace {

// The files the connections of this process (and, inherited, of the
// processes it was forked from) have open, each with the fork generation
// it was opened in. A child inherits the record as it was at the fork (its
// mutex is held through forks) and never closes the connections it
// inherited, so their rows stay in it.
//
// A row covers the whole time SQLite may know of the file: it is made
// before SQLite is asked to open it and dropped only once SQLite has closed
// it. A fork while another thread is inside either (SQLite has made its
// record of the file's locks, or not yet let it go) thus finds the row in
// the child. Until the open returns the row knows the file by the name it
// is opened by (the file may not exist yet) and by its device and inode
// when it did exist; a child matches such a row by both.
struct OpenFiles {
    struct File {
        uint64_t dev = 0, ino = 0, generation = 0;
        const void* owner = nullptr;
        // The device and inode are the file's (set when the file existed
        // before the open, and once the open returned).
        bool known = false;
        // SQLite's open has not returned: `name` (absolute) is tested too.
        bool opening = true;
        // Absolute as given while opening; as SQLite opened it (every
        // symbolic link resolved) once the open returned.
        std::string name;
    };
    std::mutex m;
    std::vector<File> files;
};

OpenFiles& open_files() {
    static OpenFiles* r = new_held_through_fork<OpenFiles>();  // used until the process ends
    return *r;
}

// Whether SQLite makes a file of the name `filename` at all (not an
// in-memory or temporary database).
bool names_a_file(const char* filename) {
    return filename != nullptr && *filename != '\0' && std::strcmp(filename, ":memory:") != 0;
}

// Records the file about to be opened by the connection `owner`, before
// SQLite is asked anything of it.
void record_opening(const char* filename, const void* owner) {
    if (!names_a_file(filename)) return;
    OpenFiles::File f;
    f.owner = owner;
    // Relative to the working directory of now (SQLite resolves the name so
    // too): a child that changed its directory still finds it. As given
    // when the directory cannot be read.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(filename, error);
    f.name = error ? std::string(filename) : absolute.string();
    struct stat st {};
    if (::stat(filename, &st) == 0) {
        f.dev = static_cast<uint64_t>(st.st_dev);
        f.ino = static_cast<uint64_t>(st.st_ino);
        f.known = true;
    }
    OpenFiles& r = open_files();
    std::lock_guard<std::mutex> g(r.m);
    f.generation = fork_generation();
    r.files.push_back(std::move(f));
}

// Once SQLite opened the connection `owner`: its row takes the device and
// inode of the file SQLite opened (none for an in-memory or temporary
// database: the row goes). A file that cannot be found now keeps its row
// by name.
void record_opened(sqlite3* db, const void* owner) {
    const char* name = sqlite3_db_filename(db, "main");
    const bool file = name != nullptr && *name != '\0';
    struct stat st {};
    const bool found = file && ::stat(name, &st) == 0;
    OpenFiles& r = open_files();
    const uint64_t generation = fork_generation();
    std::lock_guard<std::mutex> g(r.m);
    for (auto it = r.files.begin(); it != r.files.end(); ++it) {
        if (it->owner != owner || it->generation != generation) continue;
        if (!file) {
            r.files.erase(it);
        } else if (found) {
            it->dev = static_cast<uint64_t>(st.st_dev);
            it->ino = static_cast<uint64_t>(st.st_ino);
            it->known = true;
            it->opening = false;
            it->name = name;
        }
        return;
    }
}

// Once SQLite has closed the connection `owner` (or failed to open it).
void record_close(const void* owner) {
    OpenFiles& r = open_files();
    const uint64_t generation = fork_generation();
    std::lock_guard<std::mutex> g(r.m);
    std::erase_if(r.files, [&](const OpenFiles::File& f) { return f.owner == owner && f.generation == generation; });
}

}  // namespace

bool file_open_before_fork(uint64_t dev, uint64_t ino) {
    OpenFiles& r = open_files();
    const uint64_t generation = fork_generation();
    std::lock_guard<std::mutex> g(r.m);
    return std::any_of(r.files.begin(), r.files.end(), [&](const OpenFiles::File& f) {
        if (f.generation >= generation) return false;
        if (f.known && f.dev == dev && f.ino == ino) return true;
        // Caught inside SQLite's open at the fork: the file the name leads
        // to now (made by that open, if it did not exist before).
        struct stat st {};
        return f.opening && ::stat(f.name.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev &&
               static_cast<uint64_t>(st.st_ino) == ino;
    });
}

std::vector<std::string> files_open_here() {
    OpenFiles& r = open_files();
    const uint64_t generation = fork_generation();
    std::vector<std::string> names;
    std::lock_guard<std::mutex> g(r.m);
    for (const OpenFiles::File& f : r.files)
        if (f.generation == generation) names.push_back(f.name);
    return names;
}

struct Connection::Impl {
    sqlite3* db = nullptr;
    StatementCache cache;
    TxStatements tx;
    LockWait lock_wait;

    ~Impl() {
        cache.clear();
        tx.finalize();
        if (db != nullptr && sqlite3_close(db) != SQLITE_OK) {
            // A statement still alive: close_v2 defers the close to its end
            // instead of failing and leaking the handle. SQLite keeps the
            // file open until then, so its row stays.
            sqlite3_close_v2(db);
            return;
        }
        record_close(this);
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {
// Memory statistics take SQLite's global memory mutex on every allocation.
// They can only be switched off before SQLite initialises; when another
// user in the process initialised it first, they stay on.
void memory_statistics_off() {
    static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)once;
}
// At load time, ahead of any other user of SQLite in the process when
// possible; the first open repeats the attempt (a no-op once done).
[[maybe_unused]] const bool kMemstatusAtLoad = (memory_statistics_off(), true);
}  // namespace

DbResult<Connection> Connection::open(const char* filename, int flags) {
    memory_statistics_off();
    // The file is recorded before SQLite opens it; the record goes with the
    // Impl, after SQLite closed the connection (a failed open's too).
    auto impl = std::make_unique<Impl>();
    record_opening(filename, impl.get());
    const int rc = sqlite3_open_v2(filename, &impl->db, flags, temp_watching_vfs());
    if (rc != SQLITE_OK) {
        sqlite3* db = impl->db;
        return db != nullptr ? DbError(rc, sqlite3_errmsg(db)) : DbError(rc, sqlite3_errstr(rc));
    }
    impl->tx.db_ = impl->db;
    record_opened(impl->db, impl.get());
    return Connection(std::move(impl));
}

DbResult<void> exec_sql(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    DbError err(rc, msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return err;
}

DbResult<void> Connection::exec(const char* sql) { return exec_sql(impl_->db, sql); }

namespace {

DbResult<sqlite3_stmt*> prepare_one(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return last_error(db, rc);
    if (stmt == nullptr) return DbError(SQLITE_MISUSE, "no statement in the SQL text");
    const char* end = sql.data() + sql.size();
    for (const char* p = tail; p != nullptr && p < end; ++p) {
        if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
            sqlite3_finalize(stmt);
            return DbError(SQLITE_MISUSE, "more than one statement in the SQL text");
        }
    }
    return stmt;
}

}  // namespace

DbResult<Statement> Connection::prepare(std::string_view sql) {
    auto s = prepare_one(impl_->db, sql);
    if (!s) return std::move(s).error();
    return Statement(*s, impl_->db);
}

DbResult<CachedStatement> Connection::prepare_cached(std::string_view sql) {
    std::string key;
    if (sqlite3_stmt* hit = impl_->cache.take(sql, key))
        return CachedStatement(hit, impl_->db, &impl_->cache, std::move(key));
    auto s = prepare_one(impl_->db, sql);
    if (!s) return std::move(s).error();
    return CachedStatement(*s, impl_->db, &impl_->cache, std::string(sql));
}

DbResult<void> Connection::set_busy_timeout(int ms) {
    impl_->lock_wait.limit = std::chrono::milliseconds(0);
    const int rc = sqlite3_busy_timeout(impl_->db, ms);
    if (rc != SQLITE_OK) return last_error(impl_->db, rc);
    return {};
}

DbResult<void> Connection::set_lock_wait(int limit_ms) {
    impl_->lock_wait.limit = std::chrono::milliseconds(std::max(limit_ms, 0));
    const int rc = sqlite3_busy_handler(impl_->db, &lock_wait_step, &impl_->lock_wait);
    if (rc != SQLITE_OK) return last_error(impl_->db, rc);
    return {};
}

int Connection::lock_wait_limit_ms() const { return static_cast<int>(impl_->lock_wait.limit.count()); }

Connection::StoppableLockWaits::StoppableLockWaits(Connection& c) : c_(c), outer_(c.impl_->lock_wait.stoppable) {
    c_.impl_->lock_wait.stoppable = true;
    if (!outer_) c_.impl_->lock_wait.stopped = false;
}

Connection::StoppableLockWaits::~StoppableLockWaits() { c_.impl_->lock_wait.stoppable = outer_; }

bool Connection::StoppableLockWaits::stopped() const { return c_.impl_->lock_wait.stopped; }

Connection::LockWaitsOutside::LockWaitsOutside(Connection& c) : c_(c), outer_(c.impl_->lock_wait.outside) {
    c_.impl_->lock_wait.outside = true;
    c_.impl_->lock_wait.met = false;
}

Connection::LockWaitsOutside::~LockWaitsOutside() { c_.impl_->lock_wait.outside = outer_; }

bool Connection::LockWaitsOutside::met() const { return c_.impl_->lock_wait.met; }

bool Connection::wait_outside(OutsideWait& w) const {
    bool stopped = false;
    return wait_step(impl_->lock_wait.limit, w.started, w.before, w.count++, false, stopped) != 0;
}

DbResult<void> Connection::flush_cache() {
    const int rc = sqlite3_db_cacheflush(impl_->db);
    if (rc != SQLITE_OK) return last_error(impl_->db, rc);
    return {};
}

int64_t Connection::changes() const { return static_cast<int64_t>(sqlite3_changes(impl_->db)); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(impl_->db) == 0; }

TxStatements& Connection::transactions() { return impl_->tx; }

std::size_t Connection::cached_statements() const { return impl_->cache.entries.size(); }

sqlite3* Connection::handle() const { return impl_->db; }

}  // namespace quorvel::sqlite
