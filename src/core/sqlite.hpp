// A small RAII layer over the SQLite C API: the connection, prepared
// statements (owned, or borrowed from the connection's cache), positional
// binding, typed column reads and the error value of every database call.
//
// Everything returns a value or a `DbError` (SQLite's result code and the
// text that goes into log lines); nothing throws. The connection keeps a
// cache of prepared statements keyed by their SQL text, so a writer that
// runs the same statement on every call prepares it once. A statement taken
// from the cache belongs to the caller until its handle is dropped, which
// resets it, clears its bindings and gives it back; two users of the same
// text therefore never share one statement.
//
// <sqlite3.h> stays out of this header: binding and column access are thin
// out-of-line calls, and only the parameter-pack plumbing is inline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/interrupt.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

// The error value of every database operation: SQLite's result code (or the
// code that fits a failure of our own, such as a bad column) and the text
// that callers log.
class DbError {
public:
    DbError(int code, std::string text) : code_(code), text_(std::move(text)) {}
    // SQLite's code for an operation that was interrupted.
    static constexpr int kInterrupt = 9;
    // The error of an operation stopped by an interrupt poll.
    static DbError interrupt() { return DbError(kInterrupt, "interrupted"); }
    int code() const { return code_; }
    // A polled collection stopped by an interrupt (see collect()).
    bool interrupted() const { return code_ == kInterrupt; }
    const std::string& text() const { return text_; }

private:
    int code_;
    std::string text_;
};

// A value or a DbError.
template <class T>
class [[nodiscard]] DbResult {
public:
    DbResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    DbResult(DbError e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const DbError& error() const& { return std::get<1>(v_); }
    DbError&& error() && { return std::get<1>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

private:
    std::variant<T, DbError> v_;
};

template <>
class [[nodiscard]] DbResult<void> {
public:
    DbResult() = default;
    DbResult(DbError e) : err_(std::move(e)) {}
    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const DbError& error() const& { return *err_; }
    DbError&& error() && { return std::move(*err_); }

private:
    std::optional<DbError> err_;
};

namespace sqlite {

// Runs SQL text without results (PRAGMAs, BEGIN/COMMIT/ROLLBACK, batches).
DbResult<void> exec_sql(sqlite3* db, const char* sql);

// The sleep of the `count`-th step (0 first) of a wait for another
// connection's lock that has waited `waited` of its `limit` (below it):
// short first steps (a lock held for a moment frees soon), then 25 ms,
// never past the limit. Every such wait steps so, the connection's own
// and those its callers run outside their locks.
std::chrono::milliseconds lock_wait_step_length(int count, std::chrono::milliseconds waited, std::chrono::milliseconds limit);

// How many times, since the process started, a temporary file SQLite made
// for a connection of Connection::open (a sort's spill file, a temporary
// table, a statement journal) could not be made, read, written, grown or
// synced. A statement that failed while this rose failed (also) on its
// temporary files; one that failed while it stayed failed on the database's
// own files (a full disk under the journal, say).
uint64_t temp_file_failures();
// The VFS Connection::open opens through: the process's default VFS with
// its temporary files counted (sqlite_temp_files.cpp); nullptr (the default
// VFS itself) when none could be made.
const char* temp_watching_vfs();
// Whether a connection of Connection::open had the file of device `dev`
// and inode `ino` open in the process this one was forked from (or in one
// further up) at the fork. SQLite keeps what it knows of each open file's
// locks in the process's memory, shared by every connection on the file: a
// forked child inherits that record while holding none of the parent's
// locks, so a connection the child opens on the file believes it holds
// locks it does not, and another process's close deletes the write-ahead
// log under it. False in the process that loaded the module.
bool file_open_before_fork(uint64_t dev, uint64_t ino);
// The names of the database files the connections of Connection::open in
// this process (none inherited over a fork) have open, as SQLite opened
// them: the names its "-wal" and "-shm" files lie beside.
std::vector<std::string> files_open_here();


class Connection;

// The current result row of a statement being stepped. Columns are read by
// position. A required read fails on NULL or on a value of another kind; an
// integer read as a float is converted.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    bool is_null(int col) const;
    DbResult<std::string> text(int col) const;
    // NULL gives nullopt; a non-text value fails.
    DbResult<std::optional<std::string>> opt_text(int col) const;
    DbResult<double> f64(int col) const;
    // NULL gives nullopt; text or blob fails.
    DbResult<std::optional<double>> opt_f64(int col) const;
    // Integers only.
    DbResult<int64_t> i64(int col) const;

private:
    DbError kind_error(int col, const char* wanted) const;
    sqlite3_stmt* stmt_;
};

// Common operations of a prepared statement (owned or borrowed from the
// cache). Texts are copied when bound, so arguments may be temporaries.
class StatementRef {
public:
    // Binds every parameter by position (?1 = first argument). The number of
    // arguments must equal the statement's parameter count. Accepted kinds:
    // texts, floating-point and integer numbers (bool as 0/1), std::nullopt
    // for NULL and std::optional of any of these.
    template <class... A>
    DbResult<void> bind(const A&... args) {
        return bind_all<true>(args...);
    }
    // The same, but texts are not copied: SQLite reads them where they are,
    // so every text must stay alive and unchanged until the statement has
    // been stepped and reset (a cached statement is reset when its handle
    // is dropped).
    template <class... A>
    DbResult<void> bind_views(const A&... args) {
        return bind_all<false>(args...);
    }

    // Advances to the next row: true when a row is available, false when the
    // statement has run to completion.
    DbResult<bool> step();
    // Runs a statement that returns no rows; the result is the number of
    // rows it changed.
    DbResult<int64_t> execute();
    // Ends a run that stopped before its last row: the statement is reset,
    // and outside a transaction that is where a writing statement's changes
    // are committed (a statement with RETURNING, read one row). The error
    // of that commit (a full disk, an I/O error) is the result; a statement
    // given back to the cache unchecked would drop it.
    DbResult<void> finish();
    Row row() const { return Row(stmt_); }

    // Steps through every row and maps it with `map(const Row&)`, which
    // returns DbResult<T> or, for readers that may skip a row,
    // DbResult<std::optional<T>> (nullopt = row skipped). The first failing
    // step or row discards everything collected and returns its error. With
    // a poller, each row ticks it; a stop it reports ends the collection
    // with an interrupted() error, and the caller raises the interrupt once
    // it has let go of its locks.
    template <class T, class F>
    DbResult<std::vector<T>> collect(F&& map, QuietInterruptPoller* poll = nullptr) {
        std::vector<T> out;
        for (;;) {
            if (poll && poll->tick()) return DbError::interrupt();
            auto more = step();
            if (!more) return std::move(more).error();
            if (!*more) return out;
            auto rec = map(row());
            if (!rec) return std::move(rec).error();
            using R = std::decay_t<decltype(*rec)>;
            if constexpr (std::is_same_v<R, std::optional<T>>) {
                if (rec->has_value()) out.push_back(std::move(**rec));
            } else {
                out.push_back(std::move(*rec));
            }
        }
    }

    sqlite3_stmt* raw() const { return stmt_; }

protected:
    StatementRef(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;

private:
    template <class T>
    struct is_optional : std::false_type {};
    template <class T>
    struct is_optional<std::optional<T>> : std::true_type {};

    // Each parameter in turn until one fails; the error is built only then.
    template <bool Copy, class... A>
    DbResult<void> bind_all(const A&... args) {
        if (auto r = check_param_count(static_cast<int>(sizeof...(A))); !r) return r;
        [[maybe_unused]] int idx = 0;
        int rc = 0;  // SQLITE_OK
        (void)(((rc = bind_value<Copy>(++idx, args)) == 0) && ...);
        if (rc != 0) return bind_error(rc);
        return {};
    }

    // SQLite's result code of binding `v` at `idx`.
    template <bool Copy, class T>
    int bind_value(int idx, const T& v) {
        if constexpr (std::is_same_v<T, std::nullopt_t>) {
            return bind_null_rc(idx);
        } else if constexpr (is_optional<T>::value) {
            if (v.has_value()) return bind_value<Copy>(idx, *v);
            return bind_null_rc(idx);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return bind_text_rc(idx, std::string_view(v), Copy);
        } else if constexpr (std::is_floating_point_v<T>) {
            return bind_f64_rc(idx, static_cast<double>(v));
        } else if constexpr (std::is_integral_v<T>) {
            return bind_i64_rc(idx, static_cast<int64_t>(v));
        } else {
            static_assert(sizeof(T) == 0, "unsupported parameter type");
        }
    }

    DbResult<void> check_param_count(int given);
    DbError bind_error(int rc) const;
    int bind_text_rc(int idx, std::string_view v, bool copy);
    int bind_f64_rc(int idx, double v);
    int bind_i64_rc(int idx, int64_t v);
    int bind_null_rc(int idx);
};

// A statement prepared for one use; finalized when dropped.
class Statement : public StatementRef {
public:
    Statement(Statement&& o) noexcept : StatementRef(std::exchange(o.stmt_, nullptr), o.db_) {}
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : StatementRef(stmt, db) {}
};

struct StatementCache;

// BEGIN DEFERRED or IMMEDIATE, COMMIT and ROLLBACK of one connection, each prepared once
// (on first use) and reset after every run. Owned by the connection, at an
// address that stays put when the Connection object is moved.
class TxStatements {
public:
    TxStatements() = default;
    TxStatements(const TxStatements&) = delete;
    TxStatements& operator=(const TxStatements&) = delete;
    ~TxStatements() { finalize(); }

    DbResult<void> begin();
    // BEGIN IMMEDIATE: the write lock is taken at once.
    DbResult<void> begin_immediate();
    DbResult<void> commit();
    DbResult<void> rollback();
    // True while a transaction is open (SQLite is not in autocommit mode).
    bool in_transaction() const;

private:
    friend class Connection;
    DbResult<void> run(sqlite3_stmt*& stmt, const char* sql);
    void finalize();
    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* begin_immediate_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
};

// A statement borrowed from the connection's cache; given back (reset, its
// bindings cleared) when dropped. Must not outlive its connection.
class CachedStatement : public StatementRef {
public:
    CachedStatement(CachedStatement&& o) noexcept
        : StatementRef(std::exchange(o.stmt_, nullptr), o.db_), cache_(o.cache_), sql_(std::move(o.sql_)) {}
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();

private:
    friend class Connection;
    CachedStatement(sqlite3_stmt* stmt, sqlite3* db, StatementCache* cache, std::string sql)
        : StatementRef(stmt, db), cache_(cache), sql_(std::move(sql)) {}
    StatementCache* cache_;
    std::string sql_;
};

// An open SQLite connection with its statement cache. Movable; closed when
// dropped. Not thread-safe: its holder serialises every use. Statements
// taken from it must be dropped before it is.
class Connection {
public:
    // Up to this many prepared statements stay cached (least recently used
    // ones are finalized first).
    static constexpr std::size_t kCacheCapacity = 16;

    // Opens `filename` with the given SQLITE_OPEN_* flags. The name is handed
    // to SQLite unchanged. The first open in the process also switches off
    // SQLite's global memory statistics (when SQLite is not initialised
    // yet): they cost a global mutex on every allocation and nothing here
    // reads them. Its files are opened by the process's default VFS; the
    // failures of its temporary files are counted (temp_file_failures).
    static DbResult<Connection> open(const char* filename, int flags);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements separated by semicolons; rows are ignored.
    DbResult<void> exec(const char* sql);
    // Prepares a statement for one use (not cached).
    DbResult<Statement> prepare(std::string_view sql);
    // Takes the statement for `sql` from the cache, preparing it on a miss.
    DbResult<CachedStatement> prepare_cached(std::string_view sql);

    // SQLite's own busy wait (sleeps up to `ms` in all, answering nothing);
    // replaces the lock wait below.
    DbResult<void> set_busy_timeout(int ms);
    // Waits up to `limit_ms` for another connection's lock, in steps of at
    // most 25 ms, and then fails as SQLite does ("database is locked").
    // Within one call (a CallLockWaits below) the limit bounds all of the
    // call's waits together.
    // Each step's sleep lets the interpreter lock go (core/blocking.hpp), so
    // a Python thread of this program that holds the file's lock can reach
    // its COMMIT. Between the steps, while a StoppableLockWaits of the
    // connection (or a StoppableLockWaitsHere of the thread) lives, it
    // polls for interrupts (running no Python code: its caller holds a lock
    // of the system, or is inside a statement) and a stop ends the wait.
    DbResult<void> set_lock_wait(int limit_ms);
    // The lock wait's limit in milliseconds (0 without one).
    int lock_wait_limit_ms() const;
    // While it lives, the connection's lock waits answer Ctrl-C (see
    // set_lock_wait): a stop ends the wait as its limit would, and
    // `stopped()` then tells the failed operation from a real time-out.
    class StoppableLockWaits {
    public:
        explicit StoppableLockWaits(Connection& c);
        ~StoppableLockWaits();
        StoppableLockWaits(const StoppableLockWaits&) = delete;
        StoppableLockWaits& operator=(const StoppableLockWaits&) = delete;
        bool stopped() const;
        // The error of an operation that failed while it lived: an
        // interrupted() one when a stop ended its lock wait, else `e`.
        DbError failure(DbError e) const { return stopped() ? DbError::interrupt() : std::move(e); }

    private:
        Connection& c_;
        bool outer_;
    };
    // While it lives, the connection's lock waits are left to the caller:
    // an operation that meets another connection's lock fails at once, as
    // at the end of the wait ("database is locked"), and `met()` says so.
    // The caller lets its own locks go, waits a step with `wait_outside`
    // where Python code may run (so a pending Ctrl-C's handler, the
    // program's own included, runs between the steps) and tries again.
    class LockWaitsOutside {
    public:
        explicit LockWaitsOutside(Connection& c);
        ~LockWaitsOutside();
        LockWaitsOutside(const LockWaitsOutside&) = delete;
        LockWaitsOutside& operator=(const LockWaitsOutside&) = delete;
        bool met() const;

    private:
        Connection& c_;
        bool outer_;
    };
    // One wait run by the caller (LockWaitsOutside): where it started and
    // the steps it took.
    struct OutsideWait {
        std::chrono::steady_clock::time_point started{};
        std::chrono::nanoseconds before{0};
        int count = 0;
    };
    // Sleeps one step of `w` as the connection's own wait would (the
    // interpreter lock let go, counted towards the call's limit); false,
    // without sleeping, once the limit is reached. The connection itself is
    // not used: its lock need not be held.
    bool wait_outside(OutsideWait& w) const;
    // Writes the pages the open transaction changed out of the page cache
    // (into the write-ahead log, uncommitted), so that its COMMIT has little
    // left to write.
    DbResult<void> flush_cache();
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    int64_t changes() const;
    // True while a transaction is open (SQLite is not in autocommit mode).
    bool in_transaction() const;
    // The connection's transaction statements.
    TxStatements& transactions();
    // Number of statements currently resting in the cache.
    std::size_t cached_statements() const;
    sqlite3* handle() const;

private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// While one lives on a thread (the binding layer opens one for every call
// from Python; nested ones join the outermost), the lock waits of every
// connection on that thread share one limit: the time they slept adds up,
// and once it reaches a wait's limit each later wait fails at its first
// attempt. A call that writes row after row into a file another process
// keeps locked then waits about the limit in all, not the limit per row.
// Outside one, each wait has its own limit.
class CallLockWaits {
public:
    CallLockWaits() noexcept {
        if (depth_++ == 0) slept_ns_ = 0;
    }
    ~CallLockWaits() { --depth_; }
    CallLockWaits(const CallLockWaits&) = delete;
    CallLockWaits& operator=(const CallLockWaits&) = delete;

private:
    friend struct LockWaitAccess;
    static constinit thread_local int depth_;
    static constinit thread_local int64_t slept_ns_;
};

// While one lives on a thread, the lock waits of every connection on that
// thread answer Ctrl-C as those under a StoppableLockWaits do: for an
// operation that makes its own connection (an engine's open of its
// journal), which no StoppableLockWaits can name before it exists and
// whose result holds the connection once made. `stopped()` tells whether
// a stop ended one of those waits while it lived.
class StoppableLockWaitsHere {
public:
    StoppableLockWaitsHere() noexcept : outer_stopped_(stopped_) {
        ++depth_;
        stopped_ = false;
    }
    ~StoppableLockWaitsHere() {
        --depth_;
        stopped_ = outer_stopped_ || stopped_;
    }
    StoppableLockWaitsHere(const StoppableLockWaitsHere&) = delete;
    StoppableLockWaitsHere& operator=(const StoppableLockWaitsHere&) = delete;
    [[nodiscard]] bool stopped() const noexcept { return stopped_; }

private:
    friend struct LockWaitAccess;
    bool outer_stopped_;
    static constinit thread_local int depth_;
    static constinit thread_local bool stopped_;
};

// The error for result code `rc` on connection `db`, with SQLite's message.
DbError last_error(sqlite3* db, int rc);

}  // namespace sqlite
}  // namespace quorvel
