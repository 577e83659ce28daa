// Small helpers that several GoogleTest files use alike: the special
// doubles, numbered ids, the text of a failed result, a submission to a
// simulated venue that must be accepted, and a bounded wait for a condition
// other threads make true, an interrupt checker that stops a computation
// at a chosen poll, and SQL run on a journal file by a connection of its
// own.
//
// Header-only and inline, because the core tests are linked into one binary:
// each file includes this header instead of keeping a copy of its own, and
// the binding tests, which embed an interpreter, can use it too since it
// needs nothing but the records and GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/types.hpp"

namespace quorvel::test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Installs an interrupt checker for the scope: the `stop_at`-th poll
// reports a stop, which throws std::runtime_error("interrupted"); `polls`
// counts the polls made.
struct CountingChecker {
    static inline int polls = 0;
    static inline int stop_at = 0;
    explicit CountingChecker(int stop) {
        polls = 0;
        stop_at = stop;
        set_interrupt_checker([]() noexcept { return ++polls >= stop_at; },
                              []() { throw std::runtime_error("interrupted"); });
    }
    ~CountingChecker() { set_interrupt_checker(nullptr, nullptr); }
    CountingChecker(const CountingChecker&) = delete;
    CountingChecker& operator=(const CountingChecker&) = delete;
};

// "<prefix><n>" (built by appending: GCC 12 warns falsely on literal + string).
inline std::string id_of(const char* prefix, long n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

// The full text of a failed result ("order error: ..."), "<ok>" otherwise.
template <class T>
std::string err(const Result<T>& r) {
    return r.ok() ? "<ok>" : r.error().to_string();
}

// Risk limits that no order of a test reaches (position, notional, rate).
inline RiskConfig wide_risk() {
    RiskConfig r;
    r.max_position_per_market = 1e9;
    r.max_portfolio_notional = 1e12;
    r.rate_limit_burst = 1'000'000;
    r.rate_limit_sustained = 1'000'000;
    return r;
}

// Submits `r` to the venue `v`, which must accept it; answers the id.
template <class Venue>
std::string submit(const Venue& v, const OrderRequest& r) {
    auto id = v.submit_order(r);
    EXPECT_TRUE(id.ok()) << err(id);
    return id.ok() ? id.value() : "";
}

// Polls `f` every millisecond until it holds (true) or `limit` has passed (false).
inline bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs `sql` (one or more statements) on the SQLite file at `path` through
// a connection of its own, independent of the journal's code.
inline void run_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

}  // namespace quorvel::test
