// The journal's contingent orders (engine/db.hpp): one row per stop-loss,
// take-profit or bracket leg, rewritten as it changes, and the reads of the
// pending ones, the highest id and the fills of an order.
#include "engine/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/db_internal.hpp"

namespace quorvel {

using namespace db_detail;

namespace {

// The row's columns, filled from ?1..?18.
#define QV_CONTINGENT_INTO                                                                                     \
    " INTO contingent_orders\n"                                                                                \
    "                 (id, trigger_type, market_id, side, order_side, size, trigger_price, trigger_pnl,\n"       \
    "                  linked_order_id, exchange, token_id, neg_risk, entry_order_id, armed_size, entry_base,\n" \
    "                  status, child_order_id, updated_at)\n"
#define QV_CONTINGENT_VALUES "?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18"
// A later row of an order replaces its earlier one; the first row of a new
// order is inserted alone, and an id already in the journal (another
// engine's order) refuses it instead of replacing that engine's row.
constexpr std::string_view kSaveContingent =
    "INSERT OR REPLACE" QV_CONTINGENT_INTO "                 VALUES (" QV_CONTINGENT_VALUES ")";
constexpr std::string_view kAddContingent = "INSERT" QV_CONTINGENT_INTO "                 VALUES (" QV_CONTINGENT_VALUES ")";

// A change of a row written only while the row is in the state the engine
// last saw (?19 its status; ?20 how many of the exits ?21..?23 a fired row
// may name, 0 for any), and, for a firing, while the partner ?24 is not
// fired. Written as the same INSERT OR REPLACE, so what watches the table's
// inserts sees every row written.
constexpr std::string_view kChangeContingent =
    "INSERT OR REPLACE" QV_CONTINGENT_INTO "             SELECT " QV_CONTINGENT_VALUES "\n"
    "             WHERE EXISTS (SELECT 1 FROM contingent_orders WHERE id = ?1 AND status = ?19\n"
    "                           AND (?20 = 0 OR child_order_id IS ?21 OR child_order_id IS ?22\n"
    "                                OR child_order_id IS ?23))\n"
    "               AND (?24 IS NULL OR NOT EXISTS (SELECT 1 FROM contingent_orders\n"
    "                                               WHERE id = ?24 AND status = 'fired'))";
#undef QV_CONTINGENT_VALUES
#undef QV_CONTINGENT_INTO

constexpr std::string_view kContingentStatus = "SELECT status FROM contingent_orders WHERE id = ?1";
constexpr std::string_view kContingentEntryId = "SELECT entry_order_id FROM contingent_orders WHERE id = ?1";

constexpr std::string_view kUpdateContingentEntry =
    "UPDATE contingent_orders SET entry_order_id = ?2, armed_size = ?3, entry_base = ?4, updated_at = ?5\n"
    "             WHERE id = ?1";

constexpr std::string_view kPendingContingents =
    "SELECT id, trigger_type, market_id, side, order_side, size, trigger_price, trigger_pnl,\n"
    "                    linked_order_id, exchange, token_id, neg_risk, entry_order_id, armed_size, entry_base\n"
    "             FROM contingent_orders WHERE status = 'pending' ORDER BY CAST(SUBSTR(id, 12) AS INTEGER), id";

constexpr std::string_view kFiredWithChild =
    "SELECT id, trigger_type, market_id, side, order_side, size, trigger_price, trigger_pnl,\n"
    "                    linked_order_id, exchange, token_id, neg_risk, entry_order_id, armed_size, entry_base\n"
    "             FROM contingent_orders WHERE status = 'fired' AND child_order_id = ?1";

constexpr std::string_view kDisplacedPartner =
    "SELECT id, trigger_type, market_id, side, order_side, size, trigger_price, trigger_pnl,\n"
    "                    linked_order_id, exchange, token_id, neg_risk, entry_order_id, armed_size, entry_base\n"
    "             FROM contingent_orders WHERE id = ?1 AND status = 'partner_fired'";

// The longest (then greatest) id of digits without a leading zero, down
// idx_contingent_numbers, and the ids of digits with leading zeros (none
// that this system writes), down the primary key.
constexpr std::string_view kHighestContingentNumber =
    "SELECT MAX(COALESCE((SELECT CAST(SUBSTR(id, 12) AS INTEGER) FROM contingent_orders\n"
    "                      INDEXED BY idx_contingent_numbers\n"
    "                      WHERE id GLOB 'contingent_[1-9]*' AND NOT SUBSTR(id, 12) GLOB '*[^0-9]*'\n"
    "                      ORDER BY LENGTH(id) DESC, id DESC LIMIT 1), 0),\n"
    "                    (SELECT COALESCE(MAX(CAST(SUBSTR(id, 12) AS INTEGER)), 0) FROM contingent_orders\n"
    "                      WHERE id >= 'contingent_0' AND id < 'contingent_1'\n"
    "                        AND NOT SUBSTR(id, 12) GLOB '*[^0-9]*'))";

constexpr std::string_view kJournalledFillSize =
    "SELECT COALESCE(SUM(size), 0.0) FROM fills WHERE order_id = ?1";

constexpr std::string_view kRebindContingentEntries =
    "UPDATE contingent_orders SET entry_order_id = ?2, updated_at = ?3 WHERE entry_order_id = ?1";

constexpr std::string_view kRebindContingentChildren =
    "UPDATE contingent_orders SET child_order_id = ?2, updated_at = ?3 WHERE child_order_id = ?1";

// The fired stops whose exit may still act: open in the journal (of unknown
// outcome included), or last cancelled by a shutdown (what it sold is read
// at the next run). Both are found from the exits' side, down
// idx_contingent_fired_child: the open orders, and the market orders a
// shutdown cancelled (idx_order_events_shutdown_exits), each joined to the
// stops that name it (CROSS JOIN keeps the exits the outer loop); the stops
// whose exits ended otherwise, however many, are not read.
constexpr std::string_view kFiredExits =
    "SELECT c.market_id, c.side, c.child_order_id, c.id\n"
    "             FROM open_order_events AS o CROSS JOIN contingent_orders AS c ON c.child_order_id = o.order_id\n"
    "             WHERE c.status = 'fired' AND c.order_side = 'sell'\n"
    "             UNION ALL\n"
    "             SELECT c.market_id, c.side, c.child_order_id, c.id\n"
    "             FROM order_events AS e CROSS JOIN contingent_orders AS c ON c.child_order_id = e.order_id\n"
    "             WHERE e.status = 'canceled' AND e.status_reason = 'engine_shutdown' AND e.order_type = 'market'\n"
    "               AND e.id = (SELECT MAX(id) FROM order_events WHERE order_id = e.order_id)\n"
    "               AND c.status = 'fired' AND c.order_side = 'sell'";

constexpr std::string_view kLatestOrderStatus =
    "SELECT status FROM order_events WHERE order_id = ?1 ORDER BY id DESC LIMIT 1";

std::string_view trigger_text(TriggerType t) { return t == TriggerType::StopLoss ? "stop_loss" : "take_profit"; }

DbResult<std::optional<ContingentRow>> map_contingent_row(const sqlite::Row& row) {
    ContingentRow r;
    ContingentOrder& o = r.order;
    auto id = row.text(0);
    if (!id) return std::move(id).error();
    o.id = std::move(*id);
    auto kind = row.text(1), side = row.text(3), order_side = row.text(4);
    auto market = row.text(2), exchange = row.text(9);
    auto size = row.f64(5), trigger = row.f64(6);
    auto pnl = row.opt_f64(7);
    auto linked = row.opt_text(8), token = row.opt_text(10), entry = row.opt_text(12);
    auto neg = row.i64(11);
    auto armed = row.f64(13), base = row.f64(14);
    if (!kind || !side || !order_side || !market || !exchange || !size || !trigger || !pnl || !linked || !token ||
        !entry || !neg || !armed || !base) {
        QV_ERROR(kTarget, "skipping journal row that cannot be read", {"table", "contingent_orders"},
                 {"id", o.id});
        return std::optional<ContingentRow>{};
    }
    const bool known_kind = *kind == "stop_loss" || *kind == "take_profit";
    if (!known_kind || !parse_db_text(*side, o.side) || !parse_db_text(*order_side, o.order_side)) {
        QV_ERROR(kTarget, "skipping journal row with unknown side", {"table", "contingent_orders"}, {"id", o.id});
        return std::optional<ContingentRow>{};
    }
    o.trigger_type = *kind == "stop_loss" ? TriggerType::StopLoss : TriggerType::TakeProfit;
    o.market_id = std::move(*market);
    o.exchange = std::move(*exchange);
    o.size = *size;
    o.trigger_price = *trigger;
    o.trigger_pnl = *pnl;
    o.linked_order_id = std::move(*linked);
    o.token_id = std::move(*token);
    o.neg_risk = *neg != 0;
    r.entry_order_id = std::move(*entry);
    r.armed = std::isfinite(*armed) && *armed > 0.0 ? *armed : 0.0;
    r.base = std::isfinite(*base) && *base > 0.0 ? *base : 0.0;
    return std::optional<ContingentRow>(std::move(r));
}

}  // namespace

DbResult<void> Database::save_contingent(const ContingentOrder& o, const std::optional<std::string>& entry_order_id,
                                         double armed, double entry_base, std::string_view status, bool first) {
    auto r = drop_count(run(conn_, first ? kAddContingent : kSaveContingent, o.id, trigger_text(o.trigger_type),
                            o.market_id, db_text(o.side), db_text(o.order_side), o.size, o.trigger_price,
                            o.trigger_pnl, o.linked_order_id, o.exchange, o.token_id, int64_t{o.neg_risk ? 1 : 0},
                            entry_order_id, armed, entry_base, status, o.child_order_id, now_secs()));
    if (!r && first && (r.error().code() & 0xff) == SQLITE_CONSTRAINT)
        return DbError(r.error().code(), "contingent order id " + o.id + " is already in the journal (another engine's)");
    return r;
}

DbResult<ContingentChange> Database::change_contingent(const ContingentOrder& o,
                                                       const std::optional<std::string>& entry_order_id, double armed,
                                                       double entry_base, std::string_view status,
                                                       const ContingentWas& was) {
    const std::size_t n = std::min<std::size_t>(was.exits.size(), 3);
    const auto exit = [&](std::size_t i) -> const std::optional<std::string>& {
        return was.exits[i < n ? i : 0];
    };
    const std::optional<std::string> none;
    const std::optional<std::string>& partner = was.partner_unfired ? o.linked_order_id : none;
    auto r = run(conn_, kChangeContingent, o.id, trigger_text(o.trigger_type), o.market_id, db_text(o.side),
                 db_text(o.order_side), o.size, o.trigger_price, o.trigger_pnl, o.linked_order_id, o.exchange,
                 o.token_id, int64_t{o.neg_risk ? 1 : 0}, entry_order_id, armed, entry_base, status,
                 o.child_order_id, now_secs(), was.status, static_cast<int64_t>(n), n ? exit(0) : none,
                 n ? exit(1) : none, n ? exit(2) : none, partner);
    if (!r) return std::move(r).error();
    ContingentChange out;
    out.written = *r > 0;
    if (out.written) return out;
    auto found = contingent_status(o.id);
    if (!found) return std::move(found).error();
    if (*found) out.found = std::move(**found);
    return out;
}

DbResult<std::optional<std::string>> Database::contingent_status(std::string_view id) {
    return first_value<std::string>(conn_, kContingentStatus, [](const sqlite::Row& row) { return row.text(0); }, id);
}

DbResult<std::optional<std::string>> Database::contingent_entry_id(std::string_view id) {
    auto entry = first_value<std::optional<std::string>>(conn_, kContingentEntryId,
                                                         [](const sqlite::Row& row) { return row.opt_text(0); }, id);
    if (!entry) return std::move(entry).error();
    if (!*entry) return std::optional<std::string>();
    return std::move(**entry);
}

DbResult<void> Database::save_contingent_also(const ContingentRowWrite& row) {
    auto r = change_contingent(row.order, row.entry_order_id, row.armed, row.base, row.status,
                               ContingentWas{.status = "fired"});
    if (!r) return std::move(r).error();
    return {};
}

DbResult<void> Database::update_contingent_entry(std::string_view id, std::string_view entry_order_id, double armed,
                                                 double entry_base) {
    return drop_count(run(conn_, kUpdateContingentEntry, id, entry_order_id, armed, entry_base, now_secs()));
}

DbResult<std::vector<ContingentRow>> Database::pending_contingents() {
    return query<ContingentRow>(conn_, kPendingContingents, &map_contingent_row);
}

DbResult<std::vector<ContingentRow>> Database::fired_with_child(std::string_view child_order_id) {
    return query<ContingentRow>(conn_, kFiredWithChild, &map_contingent_row, child_order_id);
}

DbResult<std::vector<ContingentRow>> Database::displaced_partner(std::string_view partner_id) {
    return query<ContingentRow>(conn_, kDisplacedPartner, &map_contingent_row, partner_id);
}

DbResult<uint64_t> Database::highest_contingent_number() {
    auto v = first_value<int64_t>(conn_, kHighestContingentNumber, read_i64);
    if (!v) return std::move(v).error();
    return *v && **v > 0 ? static_cast<uint64_t>(**v) : uint64_t{0};
}

DbResult<double> Database::journalled_fill_size(std::string_view order_id) {
    auto v = first_value<double>(conn_, kJournalledFillSize, [](const sqlite::Row& row) { return row.f64(0); },
                                 order_id);
    if (!v) return std::move(v).error();
    return *v ? **v : 0.0;
}

DbResult<void> Database::save_contingent_pair(const ContingentOrder& a, const ContingentOrder& b,
                                              const std::string& entry_order_id, std::string_view status,
                                              bool first) {
    auto tx = begin();
    if (!tx) return std::move(tx).error();
    const std::optional<std::string> entry(entry_order_id);
    for (const ContingentOrder* o : {&a, &b})
        if (auto r = save_contingent(*o, entry, 0.0, 0.0, status, first); !r) return r;
    return tx->commit();
}

DbResult<void> Database::rebind_contingent_entries(std::string_view from, std::string_view to) {
    if (auto r = drop_count(run(conn_, kRebindContingentEntries, from, to, now_secs())); !r) return r;
    return drop_count(run(conn_, kRebindContingentChildren, from, to, now_secs()));
}

DbResult<Database::EntryRecord> Database::entry_record(std::string_view order_id) {
    EntryRecord rec;
    auto filled = journalled_fill_size(order_id);
    if (!filled) return std::move(filled).error();
    rec.filled = *filled;
    auto status = latest_order_status(order_id);
    if (!status) return std::move(status).error();
    rec.status = *status;
    return rec;
}

DbResult<std::optional<OrderStatus>> Database::latest_order_status(std::string_view order_id) {
    auto status = first_value<std::string>(conn_, kLatestOrderStatus, [](const sqlite::Row& row) { return row.text(0); },
                                           order_id);
    if (!status) return std::move(status).error();
    if (!*status) return std::optional<OrderStatus>();
    OrderStatus s;
    // A status this version cannot read counts as open: the legs wait.
    return std::optional<OrderStatus>(parse_db_text(**status, s) ? s : OrderStatus::New);
}

DbResult<std::vector<Database::FiredExit>> Database::fired_exits() {
    return query<FiredExit>(conn_, kFiredExits, [](const sqlite::Row& row) -> DbResult<std::optional<FiredExit>> {
        // One optional, filled in place and returned on every path: a
        // disengaged optional of this record moved out on a path of its own
        // reads, to the optimiser, as strings that may be uninitialised.
        std::optional<FiredExit> out;
        auto market = row.text(0), side = row.text(1), child = row.text(2), id = row.text(3);
        Side parsed = Side::Yes;
        if (market && side && child && id && parse_db_text(*side, parsed)) {
            out.emplace(FiredExit{std::move(*market), parsed, std::move(*child), std::move(*id)});
        } else {
            QV_ERROR(kTarget, "skipping journal row that cannot be read", {"table", "contingent_orders"},
                     {"id", id ? *id : std::string()});
        }
        return out;
    });
}

}  // namespace quorvel
