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
// the fills row ?4, whose numbers are all finite (recovery refuses the
// others, and so does this read). It seeks the market's rows after ?4 in
// idx_fills_market (an index of market_id holds each row's rowid after
// it, in order), so it visits the market's fills journalled since and
// nothing else: neither the market's history before ?4 nor other markets'
// rows after it. "+" keeps the venue and the side from choosing another
// index (idx_fills_exchange_ts would walk the venue's every fill).
#define QV_HOLDING_FILLS_SUM                                                                             \
    "SELECT COALESCE(SUM(CASE order_side WHEN 'buy' THEN size WHEN 'sell' THEN -size ELSE 0 END), 0)\n"
#define QV_HOLDING_FILLS_FINITE                                                                            \
    "               AND abs(price) <= 1.7976931348623157e308 AND abs(size) <= 1.7976931348623157e308\n" \
    "               AND abs(fee) <= 1.7976931348623157e308 AND abs(multiplier) <= 1.7976931348623157e308"
constexpr std::string_view kHoldingFillsAfterRow =
    QV_HOLDING_FILLS_SUM
    "             FROM fills WHERE market_id = ?1 AND rowid > ?4 AND +side = ?2 AND +exchange IN (?3, '')\n"
    QV_HOLDING_FILLS_FINITE;
// The same, for a batch written before the fill row was recorded: the
// fills stamped at or after its time ?4, down the market's index from it.
constexpr std::string_view kHoldingFillsSince =
    QV_HOLDING_FILLS_SUM
    "             FROM fills WHERE market_id = ?1 AND side = ?2 AND +exchange IN (?3, '') AND timestamp >= ?4\n"
    QV_HOLDING_FILLS_FINITE;
#undef QV_HOLDING_FILLS_SUM
#undef QV_HOLDING_FILLS_FINITE

// The latest sync_positions record of one venue's, market's and side's
// holding (a size that is not finite is passed over, as in a batch).
constexpr std::string_view kLatestSync =
    "SELECT size, last_fill_rowid FROM position_syncs WHERE market_id = ?1 AND side = ?2 AND exchange = ?3\n"
    "               AND abs(size) <= 1.7976931348623157e308\n"
    "             ORDER BY id DESC LIMIT 1";

// The same with its synced_at.
constexpr std::string_view kLatestSyncAt =
    "SELECT size, last_fill_rowid, synced_at FROM position_syncs WHERE market_id = ?1 AND side = ?2\n"
    "               AND exchange = ?3 AND abs(size) <= 1.7976931348623157e308\n"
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
    // It reads before it writes: the write lock is taken at BEGIN, where a
    // wait for another writer can be waited out (SQLite refuses to wait
    // when a transaction that has read meets a writer).
    auto tx = begin(true);
    if (!tx) return std::move(tx).error();
    if (auto r = snapshot_in_tx(positions, complete); !r) {
        (void)tx->rollback();
        return std::move(r).error();
    }
    return tx->commit();
}

DbResult<void> Database::snapshot_in_tx(std::span<const Position> positions, bool complete) {
    const double batch = now_secs();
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
        if (!r) return std::move(r).error();
    }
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

// What one read of holdings (a transaction) reads once for all of them:
// the latest complete batch, on the first holding that needs it.
struct HoldingReads {
    std::optional<std::optional<LatestBatch>> batch;
};

// The buys less the sells of a holding's fills after the fills row
// `after` (the row itself excluded: the batch or record it starts from
// holds it), read down the market's index from that row: the cost follows
// the market's fills journalled since, whatever the market had before or
// other markets journalled meanwhile.
DbResult<std::optional<double>> read_fills_after(sqlite::Connection& conn, std::string_view exchange,
                                                 std::string_view market_id, Side side, int64_t after) {
    return first_value<double>(conn, kHoldingFillsAfterRow, [](const sqlite::Row& row) { return row.f64(0); },
                               market_id, db_text(side), exchange, after);
}

// What the journal says is held on `exchange`, `market_id` and `side`
// (Database::journal_holding), read inside the caller's transaction.
DbResult<JournalHolding> read_holding(sqlite::Connection& conn, HoldingReads& reads, std::string_view exchange,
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
        if (!reads.batch) {
            auto latest = read_latest_batch(conn);
            if (!latest) return std::move(latest).error();
            reads.batch = std::move(*latest);
        }
        if (*reads.batch) {
            const LatestBatch& b = **reads.batch;
            auto size = first_value<double>(
                conn, kBatchHolding, [](const sqlite::Row& row) { return row.f64(0); }, b.at, b.first_after,
                b.last_id, market_id, db_text(side), exchange);
            if (!size) return std::move(size).error();
            held = size->value_or(0.0);
            after_row = b.fill_rowid;
            if (!after_row) since = b.at;
        }
    }
    auto moved = since ? first_value<double>(
                             conn, kHoldingFillsSince, [](const sqlite::Row& row) { return row.f64(0); }, market_id,
                             db_text(side), exchange, *since)
                       : read_fills_after(conn, exchange, market_id, side, after_row.value_or(0));
    if (!moved) return std::move(moved).error();
    held += moved->value_or(0.0);
    return JournalHolding{held > 0.0 ? held : 0.0, synced};
}

// The rows a sync of `exchange` writes (record_position_sync): the
// holdings whose size differs from what the journal says is held there.
// `immediate`: the write lock taken at the first read (BEGIN IMMEDIATE);
// otherwise the reads run in a read transaction that takes the lock at
// its first row written, which SQLite refuses (SQLITE_BUSY, without
// waiting) where another connection wrote since the reads began or holds
// the lock: the caller then tries again immediate.
DbResult<size_t> write_position_syncs(Database& db, sqlite::Connection& conn, std::string_view exchange,
                                      std::span<const SyncedHolding> holdings, int64_t last_fill_rowid,
                                      double at, bool immediate) {
    auto tx = db.begin(immediate);
    if (!tx) return std::move(tx).error();
    HoldingReads reads;
    std::vector<const SyncedHolding*> differ;
    for (const SyncedHolding& h : holdings) {
        auto held = read_holding(conn, reads, exchange, h.market_id, h.side);
        if (!held) return std::move(held).error();
        // A figure the journal already gives (within the tolerance of
        // nothing_remaining: sizes summed from fractional fills are not
        // exact) needs no row: a sync of an unchanged venue writes none.
        const double gap = std::abs(h.size - held->size);
        if (!nothing_remaining(gap, std::max(std::abs(h.size), held->size))) differ.push_back(&h);
    }
    for (const SyncedHolding* h : differ)
        if (auto r = run(conn, kInsertPositionSync, exchange, h->market_id, db_text(h->side), h->size, at,
                         last_fill_rowid);
            !r)
            return std::move(r).error();
    if (auto r = tx->commit(); !r) return std::move(r).error();
    return differ.size();
}

}  // namespace

DbResult<size_t> Database::record_position_sync(std::string_view exchange, std::span<const SyncedHolding> holdings,
                                                int64_t last_fill_rowid, std::optional<double> fetched_at) {
    if (holdings.empty()) return size_t{0};
    // The figures compared are those the journal gives when the rows land,
    // whatever another engine journals meanwhile: the reads and the rows
    // are one transaction. The reads need no write lock, so they run
    // before it is taken, and a sync that finds every holding as the
    // journal gives it takes none; where another connection wrote between
    // (the lock refused at the first row), it is done again with the lock
    // held from the first read, as one writer after the other.
    const double at = fetched_at ? *fetched_at : now_secs();
    auto first = write_position_syncs(*this, conn_, exchange, holdings, last_fill_rowid, at, false);
    if (first || !lock_wait_failed(first.error())) return first;
    return write_position_syncs(*this, conn_, exchange, holdings, last_fill_rowid, at, true);
}

namespace {

struct SyncRecord {
    double size;
    int64_t after;
    double at;
};

DbResult<std::optional<SyncRecord>> read_latest_sync(sqlite::Connection& conn, std::string_view exchange,
                                                     std::string_view market_id, Side side) {
    return first_value<SyncRecord>(
        conn, kLatestSyncAt,
        [](const sqlite::Row& r) -> DbResult<SyncRecord> {
            auto size = r.f64(0);
            if (!size) return std::move(size).error();
            auto after = r.i64(1);
            if (!after) return std::move(after).error();
            auto at = r.f64(2);
            if (!at) return std::move(at).error();
            return SyncRecord{*size, *after, *at};
        },
        market_id, db_text(side), exchange);
}

}  // namespace

DbResult<std::optional<double>> Database::latest_sync_at(std::string_view exchange, std::string_view market_id,
                                                         Side side) {
    auto row = read_latest_sync(conn_, exchange, market_id, side);
    if (!row) return std::move(row).error();
    if (!*row || !std::isfinite((*row)->at)) return std::optional<double>{};
    return std::optional<double>((*row)->at);
}

DbResult<bool> Database::restate_sync_past(const Fill& fill) {
    // Under the write lock from the first read: the record, the fills after
    // it and the newest row are one state of the journal, whatever another
    // engine journals.
    auto tx = begin(true);
    if (!tx) return std::move(tx).error();
    auto done = restate_sync_in_tx(fill);
    if (!done) return std::move(done).error();
    if (!*done) return false;
    if (auto r = tx->commit(); !r) return std::move(r).error();
    return true;
}

DbResult<void> Database::finish_counted_batch(const std::vector<bool>& stored, std::span<const CountedRow> counted,
                                              std::span<const Position> positions, bool complete) {
    // A row skipped as journalled already was written by another engine,
    // whose read-back judged it: only a row stored here is restated past.
    for (const CountedRow& c : counted) {
        if (c.row >= stored.size() || !stored[c.row]) continue;
        if (auto r = restate_sync_in_tx(*c.fill); !r) return std::move(r).error();
    }
    return snapshot_in_tx(positions, complete);
}

DbResult<bool> Database::restate_sync_in_tx(const Fill& fill) {
    auto row = read_latest_sync(conn_, fill.exchange, fill.market_id, fill.side);
    if (!row) return std::move(row).error();
    if (!*row) return false;
    auto moved = read_fills_after(conn_, fill.exchange, fill.market_id, fill.side, (*row)->after);
    if (!moved) return std::move(moved).error();
    auto last = first_value<int64_t>(conn_, kLastFillRowid, read_i64);
    if (!last) return std::move(last).error();
    const double signed_size = fill.order_side == OrderSide::Buy ? fill.size : -fill.size;
    const double size = std::max(0.0, (*row)->size + moved->value_or(0.0) - signed_size);
    if (auto r = run(conn_, kInsertPositionSync, fill.exchange, fill.market_id, db_text(fill.side), size,
                     (*row)->at, last->value_or(0));
        !r)
        return std::move(r).error();
    return true;
}

DbResult<JournalHolding> Database::journal_holding(std::string_view exchange, std::string_view market_id,
                                                   Side side) {
    // One read: the base and the fills after it are one state of the
    // journal, whatever another engine writes meanwhile.
    auto tx = begin();
    if (!tx) return std::move(tx).error();
    HoldingReads reads;
    auto held = read_holding(conn_, reads, exchange, market_id, side);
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
