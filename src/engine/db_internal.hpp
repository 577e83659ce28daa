// What the journal's files (db.cpp, db_orders.cpp, db_fills.cpp,
// db_snapshots.cpp, db_contingent.cpp) share: the log target and the helpers
// that run one cached statement, read its rows and check a stored side text.
// Only those files include it; callers include engine/db.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/types.hpp"

namespace quorvel::db_detail {

inline constexpr const char* kTarget = "_quorvel::db";

// Prepares `sql` from the cache, binds `args` and runs it; the result is the
// number of rows changed. Texts are bound in place: the arguments outlive
// the statement's run, which is reset before this returns.
template <class... A>
DbResult<int64_t> run(sqlite::Connection& conn, std::string_view sql, const A&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::move(stmt).error();
    if (auto b = stmt->bind_views(args...); !b) return std::move(b).error();
    return stmt->execute();
}

template <class T, class F, class... A>
DbResult<std::vector<T>> query(sqlite::Connection& conn, std::string_view sql, F map, const A&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::move(stmt).error();
    if (auto b = stmt->bind(args...); !b) return std::move(b).error();
    return stmt->template collect<T>(map);
}

// The first row's first column of `sql` as `read` takes it (nullopt when
// the query gives no row). The statement is then reset and the reset's
// result checked: for a write with RETURNING that is its commit, and a
// value whose commit failed is no value.
template <class T, class F, class... A>
DbResult<std::optional<T>> first_value(sqlite::Connection& conn, std::string_view sql, F read, const A&... args) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::move(stmt).error();
    if (auto b = stmt->bind(args...); !b) return std::move(b).error();
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) return std::optional<T>{};
    auto v = read(stmt->row());
    if (!v) return std::move(v).error();
    if (auto done = stmt->finish(); !done) return std::move(done).error();
    return std::optional<T>(std::move(*v));
}

inline DbResult<int64_t> read_i64(const sqlite::Row& row) { return row.i64(0); }

inline DbResult<void> drop_count(DbResult<int64_t> r) {
    if (!r) return std::move(r).error();
    return {};
}

// Reads a side text; a text outside the stored vocabulary gives nullopt
// after an ERROR line naming the table and the row.
template <class E>
std::optional<E> stored_side(const std::string& text, const char* message, const char* table,
                             std::string_view id_field, const std::string& id) {
    E v{};
    if (parse_db_text(text, v)) return v;
    QV_ERROR(kTarget, message, {"table", table}, {id_field, id}, {"value", log::FieldValue::quoted(text)});
    return std::nullopt;
}

}  // namespace quorvel::db_detail
