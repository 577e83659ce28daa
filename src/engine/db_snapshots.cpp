// The journal's position snapshots (engine/db.hpp): a batch of positions
// written whole with the rowid of the last fill it holds, the holdings a
// sync took from a venue, and the reads of the latest complete batch, of
// what the journal says is held and of whether the journal holds any
// state.
#include "engine/db.hpp"

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/db_internal.hpp"

namespace quorvel {

using namespace db_detail;

namespace {

constexpr std::string_view kInsertPositionSnapshot =
    "INSERT INTO position_snapshots\n"
    "                 (snapshot_batch, market_id, side, size, avg_entry_price,\n"
    "                  realized_pnl, unrealized_pnl, token_id, exchange, multiplier, last_fill_rowid, complete)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";

// The rowid of the newest fills row (0 when there is none). Fills are only
// ever appended, and SQLite gives a new row the greatest rowid plus one, so
// rowids follow the order in which fills were stored.
constexpr std::string_view kLastFillRowid = "SELECT COALESCE(MAX(rowid), 0) FROM fills";

// The newest fill row after ?1 (NULL when there is none), and whether
// another writer than ?2 (or none) journalled one of them.
constexpr std::string_view kOthersFillsAfter =
    "SELECT MAX(rowid), COALESCE(MAX(writer IS NOT ?2), 0) FROM fills WHERE rowid > ?1";

// Whether the journal holds any fill or position snapshot.
constexpr std::string_view kHoldsPositions =
    "SELECT EXISTS(SELECT 1 FROM fills) OR EXISTS(SELECT 1 FROM position_snapshots)";

// Recovery reads only complete batches (complete 1, or NULL in a batch
// written before it was recorded).

// A batch is the rows one transaction wrote under one batch time and fill
// rowid: their ids follow on from one another (no other writer comes
// between), so a batch is told by its time and its ids, (?2, ?3], also
// where the batch before it bears the same time (a clock set back, or one
// that stood still): a batch with the same time and fill rowid as well
// holds the same fills.

// A batch's fill rowid, when every one of its rows holds one.
constexpr std::string_view kBatchFillRowid =
    "SELECT CASE WHEN COUNT(*) = COUNT(last_fill_rowid) THEN MIN(last_fill_rowid) END\n"
    "             FROM position_snapshots WHERE snapshot_batch = ?1 AND complete IS NOT 0 AND id > ?2 AND id <= ?3";

// The newest complete batch as written: its time and its last row's id.
// Written order, not the batch time, which a clock set back makes older
// than an earlier batch's; the ids are walked from the newest.
constexpr std::string_view kLatestBatch =
    "SELECT snapshot_batch, id FROM position_snapshots WHERE complete IS NOT 0\n"
    "             ORDER BY id DESC LIMIT 1";

// The id of the last row before the batch ending at row ?2 that is not of
// it (another time than ?1, the batch's, or another fill rowid than the
// batch's, both integers: a value no integer, damaged, parts nothing; 0
// when none): the batch's rows are those after it.
constexpr std::string_view kBeforeBatch =
    "SELECT COALESCE((SELECT p.id FROM position_snapshots p,\n"
    "                         (SELECT last_fill_rowid AS f FROM position_snapshots WHERE id = ?2) b\n"
    "                  WHERE p.id < ?2 AND (p.snapshot_batch IS NOT ?1 OR\n"
    "                                       (typeof(p.last_fill_rowid) = 'integer' AND typeof(b.f) = 'integer'\n"
    "                                        AND p.last_fill_rowid != b.f))\n"
    "                  ORDER BY p.id DESC LIMIT 1), 0)";

constexpr std::string_view kSnapshotRows =
    "SELECT market_id, side, size, avg_entry_price,\n"
    "                    realized_pnl, unrealized_pnl, token_id, exchange, multiplier\n"
    "             FROM position_snapshots WHERE snapshot_batch = ?1 AND complete IS NOT 0 AND id > ?2 AND id <= ?3\n"
    "             ORDER BY id";

// One venue's, market's and side's row in the batch of time ?1 and rows
// (?2, ?3], as recovery restores it (a size that is not finite is skipped).
// A row of an earlier layout names no venue.
constexpr std::string_view kBatchHolding =
    "SELECT size FROM position_snapshots WHERE snapshot_batch = ?1 AND complete IS NOT 0 AND id > ?2 AND id <= ?3\n"
    "               AND market_id = ?4 AND side = ?5 AND exchange IN (?6, '')\n"
    "               AND abs(size) <= 1.7976931348623157e308\n"
    "             ORDER BY id DESC LIMIT 1";

// The buys less the sells of one venue's, market's and side's fills after
// the fills row ?4, or (?5 not NULL: a batch written before the row was
// recorded) stamped at or after ?5; through the index on the market. Rows
// whose numbers are not all finite are refused by recovery, and here.
constexpr std::string_view kHoldingFillsAfter =
    "SELECT COALESCE(SUM(CASE order_side WHEN 'buy' THEN size WHEN 'sell' THEN -size ELSE 0 END), 0)\n"
    "             FROM fills WHERE market_id = ?1 AND side = ?2 AND exchange IN (?3, '')\n"
    "               AND (CASE WHEN ?5 IS NULL THEN rowid > ?4 ELSE timestamp >= ?5 END)\n"
    "               AND abs(price) <= 1.7976931348623157e308 AND abs(size) <= 1.7976931348623157e308\n"
    "               AND abs(fee) <= 1.7976931348623157e308 AND abs(multiplier) <= 1.7976931348623157e308";

// The latest sync_positions record of one venue's, market's and side's
// holding (a size that is not finite is passed over, as in a batch).
constexpr std::string_view kLatestSync =
    "SELECT size, last_fill_rowid FROM position_syncs WHERE market_id = ?1 AND side = ?2 AND exchange = ?3\n"
    "               AND abs(size) <= 1.7976931348623157e308\n"
    "             ORDER BY id DESC LIMIT 1";

constexpr std::string_view kInsertPositionSync =
    "INSERT INTO position_syncs (exchange, market_id, side, size, synced_at, last_fill_rowid)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6)";

// The newest complete batch as recovery takes it: its time, the rows that
// bound it, (first_after, last_id], and the fill rowid it holds when every
// one of its rows records one.
struct LatestBatch {
    double at = 0.0;
    int64_t first_after = 0;
    int64_t last_id = 0;
    std::optional<int64_t> fill_rowid;
};

DbResult<std::optional<LatestBatch>> read_latest_batch(sqlite::Connection& conn) {
    LatestBatch b;
    std::optional<double> at;
    {
        auto stmt = conn.prepare_cached(kLatestBatch);
        if (!stmt) return std::move(stmt).error();
        auto more = stmt->step();
        if (!more) return std::move(more).error();
        if (*more) {
            // No row without a complete batch; text or blob is a failure.
            auto v = stmt->row().opt_f64(0);
            if (!v) return std::move(v).error();
            at = *v;
            auto id = stmt->row().i64(1);
            if (!id) return std::move(id).error();
            b.last_id = *id;
        }
    }
    if (!at || !(*at > 0.0)) return std::optional<LatestBatch>{};
    b.at = *at;
    auto before = first_value<int64_t>(conn, kBeforeBatch, read_i64, b.at, b.last_id);
    if (!before) return std::move(before).error();
    b.first_after = before->value_or(0);
    // A value that is no integer (a damaged row) reads as no record, as
    // other migrated columns take their default.
    auto recorded = first_value<std::optional<int64_t>>(
        conn, kBatchFillRowid,
        [](const sqlite::Row& row) -> DbResult<std::optional<int64_t>> {
            if (row.is_null(0)) return std::optional<int64_t>{};
            auto v = row.i64(0);
            return v ? std::optional<int64_t>(*v) : std::nullopt;
        },
        b.at, b.first_after, b.last_id);
    if (!recorded) return std::move(recorded).error();
    b.fill_rowid = recorded->value_or(std::nullopt);
    return std::optional<LatestBatch>(b);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers

DbResult<void> Database::save_position_snapshot(std::span<const Position> positions, bool complete) {
    const double batch = now_secs();
    // It reads before it writes: the write lock is taken at BEGIN, where a
    // wait for another writer can be waited out (SQLite refuses to wait
    // when a transaction that has read meets a writer).
    auto tx = begin(true);
    if (!tx) return std::move(tx).error();
    int64_t last_fill = 0;
    if (!positions.empty() || complete) {
        auto v = first_value<int64_t>(conn_, kLastFillRowid, read_i64);
        if (!v) return std::move(v).error();
        last_fill = v->value_or(0);
    }
    if (complete) complete = holds_fills_through(last_fill);
    for (const Position& p : positions) {
        auto r = run(conn_, kInsertPositionSnapshot, batch, p.market_id, db_text(p.side), p.size,
                     p.avg_entry_price, p.realized_pnl, p.unrealized_pnl, p.token_id, p.exchange, p.multiplier,
                     last_fill, complete ? 1 : 0);
        if (!r) {
            (void)tx->rollback();
            return std::move(r).error();
        }
    }
    if (auto r = tx->commit(); !r) return std::move(r).error();
    QV_DEBUG(kTarget, "position snapshot saved", {"count", static_cast<uint64_t>(positions.size())},
             {"batch", batch});
    return {};
}

void Database::set_fill_base(int64_t rowid) {
    fill_base_ = rowid;
    others_looked_through_ = rowid;
    others_found_ = false;
    others_said_ = false;
}

bool Database::holds_fills_through(int64_t last_fill) {
    // Without a base the caller's word stands (the engine always sets one
    // before it asks for a complete batch).
    if (!fill_base_) return true;
    if (!others_found_ && last_fill <= others_looked_through_) return true;
    auto others = others_fills_since_base();
    if (!others) {
        QV_ERROR(kTarget, "database operation failed", {"op", "position_snapshot"}, {"error", others.error().text()});
        return false;
    }
    if (!*others) return true;
    if (!others_said_) {
        others_said_ = true;
        QV_WARN(kTarget,
                "another engine journalled fills this engine does not hold; its snapshots are incomplete until "
                "recover_state",
                {"after_fill_rowid", others_looked_through_});
    }
    return false;
}

DbResult<bool> Database::others_fills_since_base() {
    if (others_found_) return true;
    // Only the rows since the last look are read: a run's cost follows what
    // was journalled since, not the journal's history.
    const int64_t after = std::max(others_looked_through_, fill_base_.value_or(opened_through_));
    struct Look {
        std::optional<int64_t> through;
        bool found = false;
    };
    auto v = first_value<Look>(
        conn_, kOthersFillsAfter,
        [](const sqlite::Row& row) -> DbResult<Look> {
            Look look;
            if (!row.is_null(0)) {
                auto through = row.i64(0);
                if (!through) return std::move(through).error();
                look.through = *through;
            }
            auto found = row.i64(1);
            if (!found) return std::move(found).error();
            look.found = *found != 0;
            return look;
        },
        after, writer_);
    if (!v) return std::move(v).error();
    if (!*v) return false;
    if ((*v)->found) others_found_ = true;
    else if ((*v)->through) others_looked_through_ = *(*v)->through;
    return others_found_;
}
DbResult<int64_t> Database::last_fill_rowid() {
    auto v = first_value<int64_t>(conn_, kLastFillRowid, read_i64);
    if (!v) return std::move(v).error();
    return v->value_or(0);
}


namespace {

// The latest complete batch, read on the first holding that needs it and
// kept for the next ones of the same read.
using BatchOnce = std::optional<std::optional<LatestBatch>>;

// What the journal says is held on `exchange`, `market_id` and `side`
// (Database::journal_holding), read inside the caller's transaction.
DbResult<JournalHolding> read_holding(sqlite::Connection& conn, BatchOnce& batch, std::string_view exchange,
                                      std::string_view market_id, Side side) {
    double held = 0.0;
    std::optional<int64_t> after_row = 0;
    std::optional<double> since;
    bool synced = false;
    // A holding a sync took from the venue starts from the latest such
    // record, whatever snapshot came after it: a snapshot is one engine's
    // positions, and an engine that did not take the holding from the
    // venue holds none of it. Every later change of it is a fill
    // journalled after the record.
    {
        struct Synced {
            double size;
            int64_t after;
        };
        auto row = first_value<Synced>(
            conn, kLatestSync,
            [](const sqlite::Row& r) -> DbResult<Synced> {
                auto size = r.f64(0);
                if (!size) return std::move(size).error();
                auto after = r.i64(1);
                if (!after) return std::move(after).error();
                return Synced{*size, *after};
            },
            market_id, db_text(side), exchange);
        if (!row) return std::move(row).error();
        if (*row) {
            held = (*row)->size;
            after_row = (*row)->after;
            synced = true;
        }
    }
    if (!synced) {
        if (!batch) {
            auto latest = read_latest_batch(conn);
            if (!latest) return std::move(latest).error();
            batch = std::move(*latest);
        }
        if (*batch) {
            const LatestBatch& b = **batch;
            auto size = first_value<double>(
                conn, kBatchHolding, [](const sqlite::Row& row) { return row.f64(0); }, b.at, b.first_after,
                b.last_id, market_id, db_text(side), exchange);
            if (!size) return std::move(size).error();
            held = size->value_or(0.0);
            after_row = b.fill_rowid;
            if (!after_row) since = b.at;
        }
    }
    auto moved = first_value<double>(
        conn, kHoldingFillsAfter, [](const sqlite::Row& row) { return row.f64(0); }, market_id, db_text(side),
        exchange, after_row.value_or(0), since);
    if (!moved) return std::move(moved).error();
    held += moved->value_or(0.0);
    return JournalHolding{held > 0.0 ? held : 0.0, synced};
}

}  // namespace

DbResult<size_t> Database::record_position_sync(std::string_view exchange, std::span<const SyncedHolding> holdings,
                                                int64_t last_fill_rowid) {
    if (holdings.empty()) return size_t{0};
    const double at = now_secs();
    // Written (IMMEDIATE) from the first read: the figures compared are
    // those the journal gives when the rows land, whatever another engine
    // journals meanwhile.
    auto tx = begin(true);
    if (!tx) return std::move(tx).error();
    BatchOnce batch;
    size_t written = 0;
    for (const SyncedHolding& h : holdings) {
        auto held = read_holding(conn_, batch, exchange, h.market_id, h.side);
        if (!held) {
            (void)tx->rollback();
            return std::move(held).error();
        }
        // A figure the journal already gives (within the tolerance of
        // nothing_remaining: sizes summed from fractional fills are not
        // exact) needs no row: a sync of an unchanged venue writes none.
        const double gap = std::abs(h.size - held->size);
        if (nothing_remaining(gap, std::max(std::abs(h.size), held->size))) continue;
        auto r = run(conn_, kInsertPositionSync, exchange, h.market_id, db_text(h.side), h.size, at, last_fill_rowid);
        if (!r) {
            (void)tx->rollback();
            return std::move(r).error();
        }
        ++written;
    }
    if (auto r = tx->commit(); !r) return std::move(r).error();
    return written;
}

DbResult<JournalHolding> Database::journal_holding(std::string_view exchange, std::string_view market_id,
                                                   Side side) {
    // One read: the base and the fills after it are one state of the
    // journal, whatever another engine writes meanwhile.
    auto tx = begin();
    if (!tx) return std::move(tx).error();
    BatchOnce batch;
    auto held = read_holding(conn_, batch, exchange, market_id, side);
    if (!held) return std::move(held).error();
    if (auto r = tx->commit(); !r) return std::move(r).error();
    return *held;
}

// ---------------------------------------------------------------------------
// Row readers

DbResult<std::optional<Position>> Database::map_position_snapshot_row(const sqlite::Row& row) {
    Position p;
    auto market = row.text(0);
    if (!market) return std::move(market).error();
    p.market_id = std::move(*market);
    auto side = row.text(1);
    if (!side) return std::move(side).error();
    double* nums[] = {&p.size, &p.avg_entry_price, &p.realized_pnl, &p.unrealized_pnl};
    for (int i = 0; i < 4; ++i) {
        auto v = row.f64(2 + i);
        if (!v) return std::move(v).error();
        *nums[i] = *v;
    }
    auto token = row.opt_text(6);
    if (!token) return std::move(token).error();
    p.token_id = std::move(*token);
    if (auto ex = row.text(7)) p.exchange = std::move(*ex);
    if (auto m = row.f64(8)) p.multiplier = *m;

    auto s = stored_side<Side>(*side, "skipping journal row with unknown side", "position_snapshots", "market_id",
                               p.market_id);
    if (!s) return std::optional<Position>{};
    p.side = *s;
    return std::optional<Position>(std::move(p));
}

// ---------------------------------------------------------------------------
// Queries

DbResult<bool> Database::holds_positions() {
    auto v = first_value<int64_t>(conn_, kHoldsPositions, read_i64);
    if (!v) return std::move(v).error();
    return v->value_or(0) != 0;
}

DbResult<PositionSnapshotBatch> Database::latest_position_snapshot() {
    PositionSnapshotBatch out;
    auto batch = read_latest_batch(conn_);
    if (!batch) return std::move(batch).error();
    if (!*batch) return out;
    const LatestBatch& b = **batch;
    auto rows = query<Position>(conn_, kSnapshotRows, &Database::map_position_snapshot_row, b.at, b.first_after,
                                b.last_id);
    if (!rows) return std::move(rows).error();
    if (b.fill_rowid) out.last_fill_rowid = *b.fill_rowid;
    out.batch = b.at;
    out.positions = std::move(*rows);
    return out;
}

}  // namespace quorvel
