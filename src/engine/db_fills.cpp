// The journal's fills and fill read marks (engine/db.hpp): the fill rows,
// the venues' read marks and where a restart reads fills back to, and the
// reads of fills by time, by rowid and by order.
#include "engine/db.hpp"

#include <cmath>

#include "core/clock.hpp"
#include "engine/db_internal.hpp"

namespace quorvel {

using namespace db_detail;

namespace {

constexpr std::string_view kInsertFill =
    "INSERT INTO fills\n"
    "                 (fill_id, order_id, market_id, side, order_side,\n"
    "                  price, size, fee, timestamp, token_id, exchange, inserted_at, multiplier, is_maker, writer,\n"
    "                  clock_step)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)\n"
    "                 ON CONFLICT(fill_id) DO NOTHING";

// Where a venue's fill poll must read back to after a restart: the newest
// fill journalled for the venue (the last entry of the (exchange, timestamp)
// index) and the oldest order the journal still shows open there (through
// open_order_events; each NULL when there is none).
constexpr std::string_view kFillReadBack =
    "SELECT (SELECT MAX(timestamp) FROM fills WHERE exchange = ?1),\n"
    "       (SELECT MIN(CASE WHEN typeof(e.created_at) IN ('integer','real') THEN e.created_at END)\n"
    "         FROM open_order_events o JOIN order_events e ON e.id = o.event_id WHERE e.exchange = ?1),\n"
    "       (SELECT CASE WHEN typeof(read_until) IN ('integer','real') THEN read_until END\n"
    "         FROM fill_read_marks WHERE exchange = ?1)";

// The venue's read mark (NULL when none, or not a number).
constexpr std::string_view kFillReadMark =
    "SELECT CASE WHEN typeof(read_until) IN ('integer','real') THEN read_until END\n"
    "             FROM fill_read_marks WHERE exchange = ?1";

// A first mark where the venue has none or an unreadable one (?3 0), or
// the mark moved up to ?2 (never down: another engine on the journal may
// have read further).
constexpr std::string_view kSetFillReadMark =
    "INSERT INTO fill_read_marks (exchange, read_until, recorded_at) VALUES (?1, ?2, ?4)\n"
    "             ON CONFLICT(exchange) DO UPDATE SET read_until = excluded.read_until,\n"
    "             recorded_at = excluded.recorded_at\n"
    "             WHERE typeof(fill_read_marks.read_until) NOT IN ('integer','real')\n"
    "                OR (?3 != 0 AND excluded.read_until > fill_read_marks.read_until)";

// A row whose numbers are not all finite (stored so by another writer) is
// one recovery refuses: it does not count as holding the fill.
constexpr std::string_view kFillJournalled =
    "SELECT EXISTS(SELECT 1 FROM fills WHERE fill_id = ?1\n"
    "               AND abs(price) <= 1.7976931348623157e308 AND abs(size) <= 1.7976931348623157e308\n"
    "               AND abs(fee) <= 1.7976931348623157e308 AND abs(multiplier) <= 1.7976931348623157e308)";

// The same row's rowid, and whether ?2 wrote it.
constexpr std::string_view kFillRow =
    "SELECT rowid, writer IS ?2 FROM fills WHERE fill_id = ?1\n"
    "               AND abs(price) <= 1.7976931348623157e308 AND abs(size) <= 1.7976931348623157e308\n"
    "               AND abs(fee) <= 1.7976931348623157e308 AND abs(multiplier) <= 1.7976931348623157e308";

// The size of the fills journalled under an order id.
constexpr std::string_view kFilledUnder = "SELECT COALESCE(SUM(size), 0) FROM fills WHERE order_id = ?1";

constexpr std::string_view kFillsSince =
    "SELECT fill_id, order_id, market_id, side, order_side,\n"
    "                    price, size, fee, timestamp, token_id, exchange, multiplier, is_maker, clock_step\n"
    "             FROM fills WHERE timestamp >= ?1 ORDER BY timestamp ASC";

constexpr std::string_view kFillsAfterRowid =
    "SELECT fill_id, order_id, market_id, side, order_side,\n"
    "                    price, size, fee, timestamp, token_id, exchange, multiplier, is_maker, clock_step\n"
    "             FROM fills WHERE rowid > ?1 ORDER BY rowid ASC";

// The fills under an order id another writer journalled after the base
// (?3; every row when there is none), whose numbers are all finite.
constexpr std::string_view kForeignFillsUnder =
    "SELECT fill_id, order_id, market_id, side, order_side,\n"
    "                    price, size, fee, timestamp, token_id, exchange, multiplier, is_maker, clock_step\n"
    "             FROM fills WHERE order_id = ?1 AND writer IS NOT ?2 AND (?3 IS NULL OR rowid > ?3)\n"
    "               AND abs(price) <= 1.7976931348623157e308 AND abs(size) <= 1.7976931348623157e308\n"
    "               AND abs(fee) <= 1.7976931348623157e308 AND abs(multiplier) <= 1.7976931348623157e308\n"
    "             ORDER BY rowid ASC";

// The size of the fills under each order that has a row another writer
// (?2) journalled after ?1; a row whose numbers are not all finite (which
// no engine books) counts for nothing.
constexpr std::string_view kOrdersWithForeignFills =
    "SELECT order_id, COALESCE(SUM(size), 0) FROM fills\n"
    "             WHERE order_id IN (SELECT order_id FROM fills WHERE rowid > ?1 AND writer IS NOT ?2)\n"
    "               AND abs(price) <= 1.7976931348623157e308 AND abs(size) <= 1.7976931348623157e308\n"
    "               AND abs(fee) <= 1.7976931348623157e308 AND abs(multiplier) <= 1.7976931348623157e308\n"
    "             GROUP BY order_id";

constexpr std::string_view kFillIdsUnder = "SELECT fill_id FROM fills WHERE order_id = ?1 ORDER BY rowid ASC";

// Down idx_fills_inserted, from the window's start: the rows journalled
// within it and no others. "+" keeps the venue from choosing
// idx_fills_exchange_ts, which would walk the venue's every fill.
constexpr std::string_view kHoldingsJournalledBetween =
    "SELECT DISTINCT market_id, side FROM fills\n"
    "             WHERE inserted_at >= ?2 AND inserted_at <= ?3 AND +exchange = ?1 AND writer IS NOT ?4";

}  // namespace

// ---------------------------------------------------------------------------
// Writers

DbResult<bool> Database::insert_fill(const Fill& f) {
    auto r = run(conn_, kInsertFill, f.fill_id, f.order_id, f.market_id, db_text(f.side), db_text(f.order_side),
                 f.price, f.size, f.fee, f.timestamp, f.token_id, f.exchange, now_secs(), f.multiplier,
                 f.is_maker ? 1 : 0, writer_, f.clock_step);
    if (!r) return std::move(r).error();
    return *r > 0;
}

// ---------------------------------------------------------------------------
// Row readers

DbResult<std::optional<Fill>> Database::map_fill_row(const sqlite::Row& row) {
    Fill f;
    std::string* texts[] = {&f.fill_id, &f.order_id, &f.market_id};
    for (int i = 0; i < 3; ++i) {
        auto v = row.text(i);
        if (!v) return std::move(v).error();
        *texts[i] = std::move(*v);
    }
    auto side = row.text(3);
    if (!side) return std::move(side).error();
    auto order_side = row.text(4);
    if (!order_side) return std::move(order_side).error();
    double* nums[] = {&f.price, &f.size, &f.fee, &f.timestamp};
    for (int i = 0; i < 4; ++i) {
        auto v = row.f64(5 + i);
        if (!v) return std::move(v).error();
        *nums[i] = *v;
    }
    auto token = row.opt_text(9);
    if (!token) return std::move(token).error();
    f.token_id = std::move(*token);
    // Columns added by migrations: a value that cannot be read (a journal
    // written before they existed) takes the column's default.
    if (auto ex = row.text(10)) f.exchange = std::move(*ex);
    if (auto m = row.f64(11)) f.multiplier = *m;
    if (auto mk = row.i64(12)) f.is_maker = *mk != 0;
    if (auto step = row.f64(13); step && std::isfinite(*step) && *step > 0.0) f.clock_step = *step;

    // Every column read; only now decide on the vocabulary, so a broken row
    // still fails the query as before and an unknown text skips just its row.
    auto s = stored_side<Side>(*side, "skipping journal row with unknown side", "fills", "fill_id", f.fill_id);
    if (!s) return std::optional<Fill>{};
    auto os = stored_side<OrderSide>(*order_side, "skipping journal row with unknown order side", "fills",
                                     "fill_id", f.fill_id);
    if (!os) return std::optional<Fill>{};
    f.side = *s;
    f.order_side = *os;
    return std::optional<Fill>(std::move(f));
}

// ---------------------------------------------------------------------------
// Queries

DbResult<std::optional<double>> Database::fill_read_back(std::string_view exchange) {
    auto v = first_value<std::optional<double>>(
        conn_, kFillReadBack,
        [](const sqlite::Row& row) -> DbResult<std::optional<double>> {
            std::optional<double> earliest;
            for (int i = 0; i < 3; ++i) {
                if (row.is_null(i)) continue;
                auto t = row.f64(i);
                if (!t) return std::move(t).error();
                if (std::isfinite(*t) && (!earliest || *t < *earliest)) earliest = *t;
            }
            return earliest;
        },
        exchange);
    if (!v) return std::move(v).error();
    return v->value_or(std::nullopt);
}

DbResult<std::optional<double>> Database::fill_read_mark(std::string_view exchange) {
    auto v = first_value<std::optional<double>>(
        conn_, kFillReadMark,
        [](const sqlite::Row& row) -> DbResult<std::optional<double>> {
            if (row.is_null(0)) return std::optional<double>{};
            auto t = row.f64(0);
            if (!t) return std::move(t).error();
            return std::isfinite(*t) ? std::optional<double>(*t) : std::nullopt;
        },
        exchange);
    if (!v) return std::move(v).error();
    return v->value_or(std::nullopt);
}

DbResult<void> Database::set_fill_read_mark(std::string_view exchange, double read_until, bool advance) {
    return drop_count(run(conn_, kSetFillReadMark, exchange, read_until, int64_t{advance ? 1 : 0}, now_secs()));
}

DbResult<double> Database::filled_under(std::string_view order_id) {
    auto v = first_value<double>(conn_, kFilledUnder, [](const sqlite::Row& row) { return row.f64(0); }, order_id);
    if (!v) return std::move(v).error();
    return v->value_or(0.0);
}

DbResult<bool> Database::fill_journalled(std::string_view fill_id) {
    auto v = first_value<int64_t>(conn_, kFillJournalled, read_i64, fill_id);
    if (!v) return std::move(v).error();
    return v->value_or(0) != 0;
}

DbResult<Database::FillRow> Database::fill_row(std::string_view fill_id) {
    struct Row {
        int64_t rowid;
        bool own;
    };
    auto v = first_value<Row>(
        conn_, kFillRow,
        [](const sqlite::Row& row) -> DbResult<Row> {
            auto rowid = row.i64(0);
            if (!rowid) return std::move(rowid).error();
            auto own = row.i64(1);
            if (!own) return std::move(own).error();
            return Row{*rowid, *own != 0};
        },
        fill_id, writer_);
    if (!v) return std::move(v).error();
    if (!*v) return FillRow::Absent;
    if ((*v)->own || (fill_base_ && (*v)->rowid <= *fill_base_)) return FillRow::Held;
    return FillRow::Foreign;
}

DbResult<std::vector<Fill>> Database::fills_since(double since) {
    return query<Fill>(conn_, kFillsSince, &Database::map_fill_row, since);
}

DbResult<std::vector<Fill>> Database::fills_after_rowid(int64_t rowid) {
    return query<Fill>(conn_, kFillsAfterRowid, &Database::map_fill_row, rowid);
}

DbResult<std::vector<Fill>> Database::foreign_fills_under(std::string_view order_id) {
    return query<Fill>(conn_, kForeignFillsUnder, &Database::map_fill_row, order_id, writer_, fill_base_);
}

DbResult<std::vector<std::pair<std::string, double>>> Database::orders_with_foreign_fills() {
    using Filled = std::pair<std::string, double>;
    return query<Filled>(
        conn_, kOrdersWithForeignFills,
        [](const sqlite::Row& row) -> DbResult<Filled> {
            auto id = row.text(0);
            if (!id) return std::move(id).error();
            auto size = row.f64(1);
            if (!size) return std::move(size).error();
            return Filled{std::move(*id), *size};
        },
        fill_base_.value_or(opened_through_), writer_);
}

DbResult<std::vector<std::string>> Database::fill_ids_under(std::string_view order_id) {
    return query<std::string>(conn_, kFillIdsUnder, &Database::map_text_row, order_id);
}

DbResult<std::vector<std::pair<std::string, Side>>> Database::others_holdings_journalled_between(
    std::string_view exchange, double from, double to) {
    using Held = std::pair<std::string, Side>;
    return query<Held>(
        conn_, kHoldingsJournalledBetween,
        [](const sqlite::Row& row) -> DbResult<std::optional<Held>> {
            auto market = row.text(0);
            if (!market) return std::move(market).error();
            auto side = row.text(1);
            if (!side) return std::move(side).error();
            auto s = stored_side<Side>(*side, "skipping journal row with unknown side", "fills", "market_id", *market);
            if (!s) return std::optional<Held>{};
            return std::optional<Held>(Held{std::move(*market), *s});
        },
        exchange, from, to, writer_);
}

}  // namespace quorvel
