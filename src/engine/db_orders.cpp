// The journal's order events (engine/db.hpp): the row of each order change,
// the settling of a placement's write-ahead row, and the reads of the
// orders it still shows open, their ids and the highest simulated order id.
#include "engine/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "engine/db_internal.hpp"

namespace quorvel {

using namespace db_detail;

namespace {

constexpr std::string_view kInsertOrderEvent =
    "INSERT INTO order_events\n"
    "                 (order_id, market_id, side, order_side, price, size,\n"
    "                  filled_size, remaining_size, order_type, time_in_force,\n"
    "                  status, status_reason, exchange, created_at, recorded_at)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)";

// The rows a placement journalled before its request was sent (status
// "new"), replaced by the row of the venue's answer.
constexpr std::string_view kDropPendingOrder = "DELETE FROM order_events WHERE order_id = ?1 AND status = 'new'";

// The open orders are read through open_order_events (db.cpp): each order
// whose latest row shows it open, with that row's id. So these reads cost
// the open orders, not every row the journal ever held.

constexpr std::string_view kOpenOrderIds = "SELECT order_id FROM open_order_events";

// The seconds waited since the placement of each open order of unknown
// outcome of a venue that has a record of them.
constexpr std::string_view kPlacementWaits =
    "SELECT e.order_id, e.placement_waited\n"
    "             FROM open_order_events o JOIN order_events e ON e.id = o.event_id\n"
    "             WHERE (e.exchange = ?1 OR e.exchange IS NULL OR e.exchange = '') AND e.status = 'new'\n"
    "               AND typeof(e.placement_waited) IN ('integer', 'real')";

// The seconds waited since an order's placement, on its latest row while
// that row shows it of unknown outcome; never less than that row held.
constexpr std::string_view kRecordPlacementWait =
    "UPDATE order_events SET placement_waited =\n"
    "                 MAX(CASE WHEN typeof(placement_waited) IN ('integer', 'real') THEN placement_waited ELSE 0 END, ?2)\n"
    "             WHERE id = (SELECT event_id FROM open_order_events WHERE order_id = ?1) AND status = 'new'";

constexpr std::string_view kOpenSimulatedRows =
    "SELECT o.order_id, o.event_id FROM open_order_events o JOIN order_events e ON e.id = o.event_id\n"
    "             WHERE e.exchange IN ('paper', 'book_sim') ORDER BY o.event_id";

// A copy of the order's latest row, closed, when that row is still ?2.
constexpr std::string_view kCloseOpenRow =
    "INSERT INTO order_events\n"
    "                 (order_id, market_id, side, order_side, price, size,\n"
    "                  filled_size, remaining_size, order_type, time_in_force,\n"
    "                  status, status_reason, exchange, created_at, recorded_at)\n"
    "             SELECT e.order_id, e.market_id, e.side, e.order_side, e.price, e.size,\n"
    "                    e.filled_size, e.remaining_size, e.order_type, e.time_in_force,\n"
    "                    'canceled', ?3, e.exchange, e.created_at, ?4\n"
    "             FROM open_order_events o JOIN order_events e ON e.id = o.event_id\n"
    "             WHERE o.order_id = ?1 AND o.event_id = ?2";

// The columns of an open order's latest row (read_open_order_row's order).
#define QV_OPEN_ORDER_COLUMNS                                                                          \
    "e.order_id, e.market_id, e.side, e.order_side, e.price, e.size, e.filled_size, e.remaining_size,\n" \
    "                    e.order_type, e.time_in_force, e.status_reason, e.created_at, e.status, e.exchange"

constexpr std::string_view kOpenUnknownOrders =
    "SELECT " QV_OPEN_ORDER_COLUMNS "\n"
    "             FROM open_order_events o JOIN order_events e ON e.id = o.event_id\n"
    "             WHERE (e.exchange = ?1 OR e.exchange IS NULL OR e.exchange = '') AND e.status = 'new'\n"
    "             ORDER BY e.id";

// The orders of a venue that the venue acknowledged (their id is the
// venue's) and that the journal still shows open, with the size of the
// fills journalled for each.
constexpr std::string_view kOpenAcknowledgedOrders =
    "SELECT " QV_OPEN_ORDER_COLUMNS ",\n"
    "                    (SELECT COALESCE(SUM(f.size), 0) FROM fills f WHERE f.order_id = e.order_id)\n"
    "             FROM open_order_events o JOIN order_events e ON e.id = o.event_id\n"
    "             WHERE (e.exchange = ?1 OR e.exchange IS NULL OR e.exchange = '')\n"
    "               AND e.status IN ('submitted','accepted','partially_filled')\n"
    "             ORDER BY e.id";

// An order's latest row, and whether its id is the venue's: the row is not
// "new" (an order of unknown outcome, journalled under the engine's own
// id), and no earlier row is either, or one is of a state the venue
// reported (a placement's "new" row is replaced by its answer's).
constexpr std::string_view kLatestOrder =
    "SELECT " QV_OPEN_ORDER_COLUMNS ",\n"
    "                    e.status <> 'new' AND (\n"
    "                      NOT EXISTS (SELECT 1 FROM order_events a\n"
    "                                  WHERE a.order_id = e.order_id AND a.id < e.id AND a.status = 'new')\n"
    "                      OR EXISTS (SELECT 1 FROM order_events a\n"
    "                                 WHERE a.order_id = e.order_id AND a.id < e.id AND a.status <> 'new'))\n"
    "             FROM order_events e WHERE e.order_id = ?1 ORDER BY e.id DESC LIMIT 1";

#undef QV_OPEN_ORDER_COLUMNS

// The orders of a venue whose fills the journal may lack since ?2: those
// it still shows open, and those whose last row was written at or after ?2
// (a fill made just before an order closed may be listed after it). The
// second part walks the rows written since ?2 by their time index and
// checks each is its order's latest through the order-id index.
constexpr std::string_view kOrdersKnownSince =
    "SELECT e.order_id FROM open_order_events o JOIN order_events e ON e.id = o.event_id\n"
    "             WHERE e.exchange = ?1\n"
    "             UNION\n"
    "             SELECT e.order_id FROM order_events e\n"
    "             WHERE e.recorded_at >= ?2 AND e.exchange = ?1\n"
    "               AND e.id = (SELECT MAX(l.id) FROM order_events l WHERE l.order_id = e.order_id)";

// The greatest number n of a simulated venue's order id "<prefix><n>" in
// the journal's order events (every submission writes one; 0 when there is
// none): ?1 the prefix, ?3 the venue, one of the simulated venues. Numbers
// written without leading zeros order as (length, text), which the partial
// index idx_order_events_sim_ids (db.cpp) walks from the greatest: the
// first id of the prefix that is all digits is the answer, whatever the
// journal's length. Ids with leading zeros (never written by the engine)
// lie in the text range [?1 "0", ?2) of the order-id index, ?2 being ?1
// "1"; they are read whole.
constexpr std::string_view kHighestOrderNumber =
    "SELECT MAX(COALESCE((SELECT CAST(SUBSTR(order_id, LENGTH(?1) + 1) AS INTEGER) FROM order_events\n"
    "                      WHERE exchange IN ('paper', 'book_sim') AND exchange = ?3\n"
    "                        AND order_id GLOB ?1 || '[1-9]*' AND NOT SUBSTR(order_id, LENGTH(?1) + 1) GLOB '*[^0-9]*'\n"
    "                      ORDER BY LENGTH(order_id) DESC, order_id DESC LIMIT 1), 0),\n"
    "                    (SELECT COALESCE(MAX(CAST(SUBSTR(order_id, LENGTH(?1) + 1) AS INTEGER)), 0) FROM order_events\n"
    "                      WHERE order_id >= ?1 || '0' AND order_id < ?2 AND exchange = ?3\n"
    "                        AND NOT SUBSTR(order_id, LENGTH(?1) + 1) GLOB '*[^0-9]*'))";

}  // namespace

// ---------------------------------------------------------------------------
// Writers

DbResult<void> Database::insert_order_event(const Order& o) {
    return drop_count(run(conn_, kInsertOrderEvent, o.id, o.market_id, db_text(o.side), db_text(o.order_side),
                          o.price, o.size, o.filled_size, o.remaining_size, db_text(o.order_type),
                          db_text(o.time_in_force), db_text(o.status), o.status_reason, o.exchange, o.created_at,
                          now_secs()));
}

DbResult<void> Database::insert_order_event_with(const Order& o, const ContingentRowWrite* also) {
    auto tx = begin();
    if (!tx) return std::move(tx).error();
    if (auto r = insert_order_event(o); !r) return r;
    if (also)
        if (auto r = save_contingent_also(*also); !r) return r;
    return tx->commit();
}

DbResult<void> Database::settle_pending_order(std::string_view pending_id, std::span<const Order> orders,
                                              const ContingentRowWrite* also) {
    auto tx = begin();
    if (!tx) return std::move(tx).error();
    if (auto r = run(conn_, kDropPendingOrder, pending_id); !r) return std::move(r).error();
    for (const Order& o : orders)
        if (auto r = insert_order_event(o); !r) return r;
    // Bracket legs follow their entry, and a stop its exit, to the venue's
    // id in the same step (the placed order comes first: an amendment's
    // answer also rewrites the original it replaced).
    if (!orders.empty() && orders[0].id != pending_id)
        if (auto r = rebind_contingent_entries(pending_id, orders[0].id); !r) return r;
    if (also)
        if (auto r = save_contingent_also(*also); !r) return r;
    return tx->commit();
}

DbResult<void> Database::record_placement_waits(std::span<const std::pair<std::string, double>> waits) {
    if (waits.empty()) return {};
    auto tx = begin(true);
    if (!tx) return std::move(tx).error();
    for (const auto& [order_id, secs] : waits)
        if (auto r = run(conn_, kRecordPlacementWait, order_id, secs); !r) return std::move(r).error();
    return tx->commit();
}

DbResult<std::vector<std::string>> Database::close_open_rows(std::span<const std::pair<std::string, int64_t>> rows,
                                                             std::string_view reason) {
    std::vector<std::string> closed;
    if (rows.empty()) return closed;
    const double now = now_secs();
    auto tx = begin(true);
    if (!tx) return std::move(tx).error();
    for (const auto& [order_id, event_id] : rows) {
        auto r = run(conn_, kCloseOpenRow, order_id, event_id, reason, now);
        if (!r) return std::move(r).error();
        if (*r > 0) closed.push_back(order_id);
    }
    if (auto r = tx->commit(); !r) return std::move(r).error();
    return closed;
}

// ---------------------------------------------------------------------------
// Row readers

namespace {
DbResult<std::optional<Order>> read_open_order_row(const sqlite::Row& row) {
    Order o;
    std::string texts[4];
    for (int i = 0; i < 4; ++i) {
        auto v = row.text(i);
        if (!v) return std::move(v).error();
        texts[i] = std::move(*v);
    }
    double* nums[] = {&o.price, &o.size, &o.filled_size, &o.remaining_size};
    for (int i = 0; i < 4; ++i) {
        auto v = row.f64(4 + i);
        if (!v) return std::move(v).error();
        *nums[i] = *v;
    }
    auto type = row.text(8);
    if (!type) return std::move(type).error();
    auto tif = row.text(9);
    if (!tif) return std::move(tif).error();
    auto reason = row.opt_text(10);
    if (!reason) return std::move(reason).error();
    auto created = row.f64(11);
    if (!created) return std::move(created).error();
    o.id = std::move(texts[0]);
    o.market_id = std::move(texts[1]);
    o.status_reason = std::move(*reason);
    auto status = row.text(12);
    if (!status) return std::move(status).error();
    o.created_at = *created;
    // Only the open statuses are selected; "new" is an order of unknown
    // outcome, journalled under the engine's own id.
    o.status = OrderStatus::New;
    if (!parse_db_text(*status, o.status) || !o.is_open()) o.status = OrderStatus::New;
    o.venue_id_unknown = o.status == OrderStatus::New;
    auto s = stored_side<Side>(texts[2], "skipping journal row with unknown side", "order_events", "order_id", o.id);
    if (!s) return std::optional<Order>{};
    auto os = stored_side<OrderSide>(texts[3], "skipping journal row with unknown order side", "order_events",
                                     "order_id", o.id);
    if (!os) return std::optional<Order>{};
    o.side = *s;
    o.order_side = *os;
    // Type and time in force only describe the order: an unreadable text
    // keeps the defaults (Limit, GTC).
    (void)parse_db_text(*type, o.order_type);
    (void)parse_db_text(*tif, o.time_in_force);
    // A size or price that is no finite positive number (a market order's
    // price is 0) cannot be an order the venue holds: read as one, the
    // take-back would count it filled or send a cancel for it on a guess.
    // So is an order of no venue: no venue takes it back.
    const bool market = o.order_type == OrderType::Market;
    if (!(std::isfinite(o.size) && o.size > 0.0))
        return DbError(SQLITE_MISMATCH, "size " + fmt_plain(o.size) + " is not a finite positive number");
    if (!(std::isfinite(o.price) && (o.price > 0.0 || (market && o.price == 0.0))))
        return DbError(SQLITE_MISMATCH, "price " + fmt_plain(o.price) + " is not a finite positive number");
    auto venue = row.opt_text(13);
    if (!venue) return std::move(venue).error();
    if (!*venue || (*venue)->empty()) return DbError(SQLITE_MISMATCH, "the row names no venue");
    return std::optional<Order>(std::move(o));
}

// A row that cannot be read (a column of the wrong type, say a creation
// time stored as text) is skipped after an ERROR line naming its order, so
// that the venue's other open orders are still read and taken back.
std::optional<Order> skip_unreadable_order_row(const sqlite::Row& row, const DbError& e) {
    auto id = row.text(0);
    QV_ERROR(kTarget, "skipping journal row that cannot be read", {"table", "order_events"},
             {"order_id", id ? *id : std::string("(unreadable)")}, {"error", e.text()});
    return std::nullopt;
}
}  // namespace

DbResult<std::optional<Order>> Database::map_open_order_row(const sqlite::Row& row) {
    auto mapped = read_open_order_row(row);
    if (!mapped) return skip_unreadable_order_row(row, mapped.error());
    return mapped;
}

// ---------------------------------------------------------------------------
// Queries

DbResult<std::vector<std::string>> Database::open_order_ids() {
    return query<std::string>(conn_, kOpenOrderIds, &Database::map_text_row);
}

DbResult<std::vector<std::pair<std::string, double>>> Database::placement_waits(std::string_view exchange) {
    return query<std::pair<std::string, double>>(
        conn_, kPlacementWaits,
        [](const sqlite::Row& row) -> DbResult<std::optional<std::pair<std::string, double>>> {
            auto id = row.text(0);
            if (!id) return std::move(id).error();
            auto secs = row.f64(1);
            if (!secs) return std::move(secs).error();
            if (!std::isfinite(*secs) || *secs < 0.0) return std::optional<std::pair<std::string, double>>{};
            return std::optional<std::pair<std::string, double>>(std::pair{std::move(*id), *secs});
        },
        exchange);
}

DbResult<std::vector<std::pair<std::string, int64_t>>> Database::open_simulated_rows() {
    return query<std::pair<std::string, int64_t>>(
        conn_, kOpenSimulatedRows,
        [](const sqlite::Row& row) -> DbResult<std::optional<std::pair<std::string, int64_t>>> {
            auto id = row.text(0);
            if (!id) return std::move(id).error();
            auto event = row.i64(1);
            if (!event) return std::move(event).error();
            return std::optional<std::pair<std::string, int64_t>>(std::pair{std::move(*id), *event});
        });
}

DbResult<std::vector<Order>> Database::open_unknown_outcome_orders(std::string_view exchange) {
    return query<Order>(conn_, kOpenUnknownOrders, &Database::map_open_order_row, exchange);
}

DbResult<std::optional<Order>> Database::map_acknowledged_order_row(const sqlite::Row& row) {
    auto mapped = map_open_order_row(row);
    if (!mapped || !*mapped) return mapped;
    auto journalled = row.f64(14);
    if (!journalled) return skip_unreadable_order_row(row, journalled.error());
    // The journal's fills are the record of what filled. An order row
    // written without its fill (the fill's row refused) counts a fill that
    // the fill poll reads back and books again, and a run that booked an
    // earlier run's fills without holding the order left its row as it
    // was: the order's filled size, remaining size and status come from
    // the journalled fills, so each fill is counted once, and an order
    // whose fills cover its size is filled.
    Order& o = **mapped;
    const double filled = *journalled;
    if (std::isfinite(filled) && filled >= 0.0) {
        o.filled_size = filled;
        o.remaining_size = std::max(o.size - filled, 0.0);
        if (nothing_remaining(o.size - filled, o.size)) o.status = OrderStatus::Filled;
        else if (filled > 0.0) o.status = OrderStatus::PartiallyFilled;
        else if (o.status == OrderStatus::PartiallyFilled) o.status = OrderStatus::Submitted;
    }
    return mapped;
}

DbResult<std::vector<Order>> Database::open_acknowledged_orders(std::string_view exchange) {
    return query<Order>(conn_, kOpenAcknowledgedOrders, &Database::map_acknowledged_order_row, exchange);
}

DbResult<std::optional<Order>> Database::latest_order(std::string_view order_id) {
    auto rows = query<Order>(conn_, kLatestOrder, [](const sqlite::Row& row) -> DbResult<std::optional<Order>> {
        auto mapped = read_open_order_row(row);
        if (!mapped) return skip_unreadable_order_row(row, mapped.error());
        if (!*mapped) return mapped;
        Order& o = **mapped;
        // The row's own status, closed ones too.
        auto status = row.text(12);
        if (!status) return skip_unreadable_order_row(row, status.error());
        if (!parse_db_text(*status, o.status))
            return skip_unreadable_order_row(row, DbError(SQLITE_MISMATCH, "unknown status " + *status));
        auto acknowledged = row.i64(14);
        if (!acknowledged) return skip_unreadable_order_row(row, acknowledged.error());
        o.venue_id_unknown = *acknowledged == 0;
        auto venue = row.text(13);
        if (!venue) return skip_unreadable_order_row(row, venue.error());
        o.exchange = std::move(*venue);
        return mapped;
    }, order_id);
    if (!rows) return std::move(rows).error();
    if (rows->empty()) return std::optional<Order>{};
    return std::optional<Order>(std::move(rows->front()));
}

DbResult<std::vector<std::string>> Database::orders_known_since(std::string_view exchange, double since) {
    return query<std::string>(conn_, kOrdersKnownSince, &Database::map_text_row, exchange, since);
}

DbResult<uint64_t> Database::highest_order_number(std::string_view prefix, std::string_view exchange) {
    if (prefix.empty() || static_cast<unsigned char>(prefix.back()) >= 0x7f)
        return DbError(SQLITE_MISUSE, "order id prefix must end in an ASCII character");
    if (exchange != "paper" && exchange != "book_sim")
        return DbError(SQLITE_MISUSE, "order numbers are kept for the simulated venues only");
    const std::string past = std::string(prefix) + "1";
    auto v = first_value<int64_t>(conn_, kHighestOrderNumber, read_i64, prefix, std::string_view(past), exchange);
    if (!v) return std::move(v).error();
    return *v && **v > 0 ? static_cast<uint64_t>(**v) : uint64_t{0};
}

}  // namespace quorvel
