// The journal: one SQLite file that durably records fills, order status
// changes, position snapshots, risk events, feed ticks and strategy runs for
// the engine, and order-book snapshots, trades and run rows for the market
// data collector. The engine and each collector open their own `Database`.
//
// `Database::open` creates the full schema (every table, whichever the owner
// uses) and runs the column migrations, so any file written by an earlier
// version reads back with the current columns. Every writer is one prepared
// statement reused from the connection's cache; a journal failure is a
// `DbError` value that the owner logs, never a failed trading operation.
//
// The path is always a plain file name: SQLite's URI syntax ("file:...?mode=
// ro") is never interpreted, so a path cannot change how the file is opened.
//
// A `Database` is not thread-safe; its owner keeps it behind one mutex.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs_path.hpp"
#include "core/sqlite.hpp"
#include "core/types.hpp"

namespace quorvel {

// A feed tick row: feed_name, price, bid, ask, volume_24h, source, timestamp.
struct TickRow {
    std::string feed_name;
    double price = 0.0;
    double bid = 0.0;
    double ask = 0.0;
    double volume_24h = 0.0;
    std::string source;
    double timestamp = 0.0;
};

// A market trade row: trade_id, market_id, price, size, side, timestamp.
struct TradeRow {
    std::string trade_id;
    std::string market_id;
    double price = 0.0;
    double size = 0.0;
    std::string side;
    double timestamp = 0.0;
};

// An order-book snapshot row (without the level counts).
struct OrderbookRow {
    std::string market_id;
    std::string bids_json;
    std::string asks_json;
    double best_bid = 0.0;
    double best_ask = 0.0;
    double mid_price = 0.0;
    double spread = 0.0;
    double timestamp = 0.0;
};

// The latest complete batch of position snapshots: its batch time (0.0 when there is
// none), its positions in row order, and the rowid of the last `fills` row
// its positions include (absent in a batch written before the journal
// recorded it).
struct PositionSnapshotBatch {
    double batch = 0.0;
    std::vector<Position> positions;
    std::optional<int64_t> last_fill_rowid;
};

// A venue's holding as sync_positions took it from the venue's listing (0
// for one the listing no longer reports).
struct SyncedHolding {
    std::string market_id;
    Side side = Side::Yes;
    double size = 0.0;
};

// What the journal says is held on one venue, market and side
// (Database::journal_holding), and whether it starts from the figure a
// sync_positions took (a position_syncs row) rather than from a snapshot.
struct JournalHolding {
    double size = 0.0;
    bool synced = false;
};

// A contingent order as journalled: the record, its bracket entry's order
// id and the size that entry's fills armed.
struct ContingentRow {
    ContingentOrder order;
    std::optional<std::string> entry_order_id;
    double armed = 0.0;
    double base = 0.0;
};

// A contingent order's row to write beside an order's rows in one
// transaction (a stop whose exit an amendment replaces names the
// replacement in the step that journals it).
struct ContingentRowWrite {
    ContingentOrder order;
    std::optional<std::string> entry_order_id;
    double armed = 0.0;
    double base = 0.0;
    std::string status;
};

// The state a contingent order's row must be in for a change of it to be
// written: the state the engine last saw it in. A stop belongs to one engine
// at a time and its row decides: a change that finds the row moved on
// (another engine fired, cancelled or withdrew the stop, or another path of
// this engine changed it) writes nothing.
struct ContingentWas {
    std::string status = "pending";
    // A "fired" row names one of these exits (an empty one: none yet); none
    // listed, any. At most three are looked at.
    std::vector<std::optional<std::string>> exits;
    // A firing: the partner the order names is not fired either (two
    // engines holding a bracket's legs fire one leg only).
    bool partner_unfired = false;
};

// What a conditional change of a contingent row did: written, or not (the
// row's status as found, empty when there is no row).
struct ContingentChange {
    bool written = false;
    std::string found;
};

class Database {
public:
    // Creates the parent directory when missing (except for ":memory:"),
    // opens the file (named by the path's native bytes), applies the settings, creates the schema and runs the
    // migrations. A migration failing with "duplicate column name" (the
    // column is already there) is expected; any other failure fails the
    // open. Logs INFO "database opened" on success.
    //
    // A file whose recorded layout version must have a table it lacks, and
    // that already holds rows, is damaged (a table dropped), not of an
    // earlier layout: it is opened as it is, nothing created or written,
    // and `missing_table` says which ("no such table: fills", SQLite's text
    // for a read of it). Its owner refuses it. A file of an earlier layout
    // gets the tables that layout did not have. So is a file that lost a
    // trigger of its open orders whose order rows SQLite reports damaged
    // when they are read to derive the open orders again (`missing_table`
    // then gives SQLite's error).
    static DbResult<Database> open(const FsPath& path);
    const std::optional<DbError>& missing_table() const { return missing_table_; }

    // The file SQLite opened, named as SQLite names it (absolute, its
    // symbolic links resolved; the bytes the C library takes), from which
    // SQLite names the files it keeps beside it ("-wal", "-shm"). Every
    // file of ours kept beside it is named from this too, so that two paths
    // to one file (a link, a linked folder, a relative and an absolute
    // path) are one journal. Empty for an in-memory or temporary database.
    std::string file_name() const;

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    // Version-4 UUID made at open; names this journal's strategy run.
    const std::string& run_id() const { return run_id_; }

    // The connection, for owners that run statements of their own (through
    // its statement cache) and for inspection.
    sqlite::Connection& connection() { return conn_; }

    // A transaction: BEGIN DEFERRED (BEGIN IMMEDIATE with `immediate`: the
    // write lock is taken at once) when made, ROLLBACK when dropped without
    // a successful commit. Every writer called while it is open joins it
    // (the engine groups the fills and order events of one batch this way).
    // Must not outlive its Database.
    class Transaction {
    public:
        Transaction(Transaction&& o) noexcept : tx_(std::exchange(o.tx_, nullptr)) {}
        Transaction& operator=(Transaction&&) = delete;
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        ~Transaction();

        // COMMIT. When it fails and the transaction is still open, it is
        // rolled back (so nothing is left half-written or holding the write
        // lock) and the COMMIT's error is returned. Either way the
        // transaction is over.
        DbResult<void> commit();
        // ROLLBACK (when still open); the transaction is over.
        DbResult<void> rollback();
        bool active() const { return tx_ != nullptr; }

    private:
        friend class Database;
        // The connection's prepared BEGIN/COMMIT/ROLLBACK; they stay put
        // when the Database is moved.
        explicit Transaction(sqlite::TxStatements* tx) : tx_(tx) {}
        sqlite::TxStatements* tx_;
    };
    DbResult<Transaction> begin(bool immediate = false);

    // How a batch of rows went (see write_batch): each row's own outcome in
    // order (true: stored; false: skipped as already journalled), and when
    // the batch's transaction failed, its error.
    struct BatchOutcome {
        std::optional<DbError> batch_error;
        std::vector<DbResult<bool>> rows;
    };
    // Writes rows 0..count-1 with `write(i)` (a DbResult<bool>, as above)
    // in one transaction, so the batch costs one commit. When any step of
    // it fails, the transaction is rolled back and every row is written
    // again on its own, in order, each its own transaction: a row the
    // journal refuses then loses only itself. A single row is written on
    // its own at once. Waits for another connection's lock count against
    // the calling thread's call (sqlite::CallLockWaits): within a call, a
    // batch that failed on the lock is not waited for again row by row.
    // Not callable inside a Transaction.
    template <class F>
    BatchOutcome write_batch(std::size_t count, F&& write);
    // Writes rows 0..count-1 with `write(i)` (a DbResult<bool>, as above)
    // in one transaction, each row inside a savepoint of its own: a row the
    // journal refuses loses only itself and its error is its outcome. For
    // batches of a caller's size: polls for interrupts (without running
    // Python code, as the caller holds its journal lock) every 4,096 rows
    // and once more right before COMMIT (its pages written out first), and
    // while it waits for another connection's lock. A stop, a row that
    // waited out the busy timeout on a journal another connection keeps
    // locked, or a failure of the transaction itself (BEGIN, a savepoint,
    // SQLite ending the transaction on a row's error, COMMIT) rolls every
    // row back: the
    // outcome then holds only its batch error (interrupted() for a stop,
    // which the caller raises once it has let go of its locks). Not
    // callable inside a Transaction.
    template <class F>
    BatchOutcome write_polled_batch(std::size_t count, F&& write);

    // --- writers (now = wall clock, taken once per call) -------------------

    // INSERT OR IGNORE of one fill row. The result says whether the row was
    // stored: false means a row with this fill_id was already in the journal
    // and nothing was written.
    DbResult<bool> insert_fill(const Fill& fill);
    // One order_events row: a copy of the order after the change.
    DbResult<void> insert_order_event(const Order& order);
    // That row and the contingent row `also` (when given) in one
    // transaction (so not callable inside a Transaction).
    DbResult<void> insert_order_event_with(const Order& order, const ContingentRowWrite* also);
    // Replaces the rows a placement journalled under `pending_id` before its
    // request was sent (status "new") with the rows of `orders` (the
    // outcome; none when nothing was placed), in one transaction (so not
    // callable inside a Transaction): on failure nothing changes and the
    // order still reads as one of unknown outcome. The contingent rows
    // naming `pending_id` as their entry or exit name the first of
    // `orders` (the placed order) instead, and the row `also` (when given)
    // is written in the same transaction.
    DbResult<void> settle_pending_order(std::string_view pending_id, std::span<const Order> orders,
                                        const ContingentRowWrite* also = nullptr);
    // Closes the orders of `rows` (order id, the id of the row that showed
    // it open, as open_simulated_rows read them) whose latest row is still
    // that one: each gets a copy of that row with the status "canceled",
    // the reason `reason` and the time of now, in one transaction (so not
    // callable inside a Transaction). An order another writer journalled
    // since is left as that row shows it. Answers the ids closed.
    // Records, for each order of `waits`, the seconds the engines have
    // waited since its placement (on their monotonic clocks, over every
    // run), on its latest row while that row shows it of unknown outcome;
    // a greater record stays. One transaction (so not callable inside a
    // Transaction).
    DbResult<void> record_placement_waits(std::span<const std::pair<std::string, double>> waits);
    DbResult<std::vector<std::string>> close_open_rows(std::span<const std::pair<std::string, int64_t>> rows,
                                                       std::string_view reason);
    DbResult<void> insert_risk_event(std::string_view event_type, const std::optional<std::string>& details);
    // All positions under one batch time in one transaction of its own:
    // stored whole or not at all (so not callable inside a Transaction).
    // Every row records the rowid of the last `fills` row at that moment
    // (0 when there is none): recovery replays exactly the fills after it.
    // That is right only when the positions hold exactly the fills stored
    // so far, so the owner copies them under the lock its fill writers
    // hold while applying and journalling fills, and says whether they are
    // `complete`: false when they hold only the fills its own run saw (it
    // did not take back the journal's earlier state), and recovery then
    // never starts from this batch.
    // Logs DEBUG "position snapshot saved".
    // A batch asked for as complete is written as complete only when every
    // fill row journalled after the base (set_fill_base) is this
    // connection's own: fills another engine journalled meanwhile are not
    // in these positions, and the next recovery must replay them (without
    // a base, as asked).
    DbResult<void> save_position_snapshot(std::span<const Position> positions, bool complete);
    // The owner's positions hold every fill journalled through `rowid` (it
    // opened a journal without fills, or recovered through that row).
    void set_fill_base(int64_t rowid);
    // The rowid of the newest fills row (0 when there is none).
    DbResult<int64_t> last_fill_rowid();
    // Whether the journal holds a fill row another writer (or none, an
    // earlier version) journalled after the base (set_fill_base), or
    // without one after the newest row when this connection opened the
    // journal: fills the owner's positions may lack. Reads only the rows
    // since its last look; once it found one, true until the next base.
    DbResult<bool> others_fills_since_base();
    // What the journal's fills say is held on `exchange`, `market_id` and
    // `side`: the latest sync_positions record of that holding
    // (record_position_sync) where there is one, else the latest complete
    // batch's row there as a recovery would rebuild it now from that
    // venue's rows; plus the buys less the sells of the fills journalled
    // after it (whose numbers are all finite), never below 0. Rows of an
    // earlier layout that name no venue count as the venue's. One read
    // transaction (so not callable inside a Transaction).
    DbResult<JournalHolding> journal_holding(std::string_view exchange, std::string_view market_id, Side side);
    // Journals, in one transaction of its own, the holdings a
    // sync_positions of `exchange` took from the venue's listing whose size
    // differs from what the journal says is held there (journal_holding,
    // read in the same transaction; within the tolerance of
    // nothing_remaining), each with `last_fill_rowid`: the newest fills row
    // before the venue was read, so that the fills journalled after it are
    // those its figures may lack. A holding the journal already gives
    // writes no row, so syncs of an unchanged venue do not grow the
    // journal and take no write lock (the reads come before it; where
    // another connection wrote meanwhile, all is done again under it).
    // Returns the number of rows written.
    // `fetched_at` (this machine's wall clock; now when not given) is when
    // the venue's listing was fetched, kept as the rows' synced_at: the
    // listing counts the fills the venue made before then.
    DbResult<size_t> record_position_sync(std::string_view exchange, std::span<const SyncedHolding> holdings,
                                          int64_t last_fill_rowid,
                                          std::optional<double> fetched_at = std::nullopt);
    // The synced_at of the latest sync_positions record of `exchange`,
    // `market_id` and `side`, if there is one (a time that is not finite
    // is none).
    DbResult<std::optional<double>> latest_sync_at(std::string_view exchange, std::string_view market_id, Side side);
    // `fill`, just journalled, was made before the listing of its holding's
    // latest sync record was fetched, so that record counts it already:
    // journals, in one transaction of its own, that record again past every
    // fills row now journalled, at the figure the journal gives less the
    // fill (its synced_at kept), so what the journal says is held counts
    // the fill once. Whether a row was written (none without a record).
    DbResult<bool> restate_sync_past(const Fill& fill);
    // A row of write_counted_batch whose fill a sync's record counts: when
    // row `row` is stored, the record of `fill`'s holding is journalled
    // again past it (restate_sync_past).
    struct CountedRow {
        std::size_t row;
        const Fill* fill;
    };
    // Writes rows 0..count-1 with `write(i)` (a DbResult<bool>, as in
    // write_batch), then, for each of `counted` whose row was stored, its
    // holding's record journalled again past it, then `positions` as a
    // snapshot batch (as save_position_snapshot, its fill rowid and
    // completeness read after those rows): all in one transaction, holding
    // the write lock from BEGIN. Any failure (a row refused, a record or a
    // snapshot row, COMMIT) rolls every part back and is returned, so a
    // kill or a failure leaves all of it or none. On success, each row's
    // outcome in order (true: stored; false: skipped as already
    // journalled). Not callable inside a Transaction.
    template <class F>
    DbResult<std::vector<bool>> write_counted_batch(std::size_t count, F&& write, std::span<const CountedRow> counted,
                                                    std::span<const Position> positions, bool complete);
    // Reserves `count` numbers of the ids named `name` ("p" paper orders,
    // "bs" book-simulator orders, "contingent_") for this engine alone, all
    // above `floor`, above every number reserved before and above the
    // highest id of the kind the journal's rows hold, whoever wrote it (an
    // earlier version numbers on after that id, with no reservation), and
    // returns the first.
    DbResult<uint64_t> reserve_numbers(std::string_view name, uint64_t floor, uint64_t count);
    // Gives the numbers [first, end) back when no later reservation was
    // made, so that the next run numbers on from `first`.
    DbResult<void> return_numbers(std::string_view name, uint64_t first, uint64_t end);
    // One trade; a non-empty trade id already stored for the market is
    // skipped without error.
    DbResult<void> insert_market_trades(std::string_view trade_id, std::string_view market_id,
                                        std::string_view exchange, double price, double size,
                                        std::string_view side, double timestamp);
    DbResult<void> insert_orderbook_snapshot(std::string_view market_id, std::string_view exchange,
                                             std::string_view bids_json, std::string_view asks_json,
                                             int64_t bid_count, int64_t ask_count, double best_bid,
                                             double best_ask, double mid_price, double spread,
                                             double timestamp);
    // The strategy_runs row of this journal's run id (config NULL). A second
    // start fails on the primary key. Logs INFO "strategy run started".
    DbResult<void> start_strategy_run(std::string_view strategy_name, std::string_view exchanges);
    // Sets ended_at of this run's row; also succeeds (and logs INFO
    // "strategy run ended") when no row matches.
    DbResult<void> end_strategy_run();
    // One feed_ticks row, recorded_at = now.
    DbResult<void> insert_feed_tick(std::string_view feed_name, std::string_view market_id, double price,
                                    double bid, double ask, double volume_24h, std::string_view source,
                                    double timestamp);

    // Whether `e` is SQLITE_BUSY or SQLITE_LOCKED (the file stayed locked).
    static bool lock_wait_failed(const DbError& e);
    // Whether a read that failed with `e` could not read the file itself: a
    // table SQLite reports malformed, an I/O error, a file that is no
    // database, a missing table or column. Not so for a lock the file stayed
    // under (lock_wait_failed), a stop, or a row this version cannot
    // interpret (our own column checks), which fail only that read.
    static bool unreadable(const DbError& e);

    // --- row readers --------------------------------------------------------
    // Each maps the current row of its query. The fill and position readers
    // accept only the stored side texts: a row with any other side or order
    // side text is skipped (nullopt) with an ERROR log line, so a damaged or
    // foreign row is never read as Yes or Buy.

    static DbResult<TickRow> map_feed_tick_row(const sqlite::Row& row);
    static DbResult<std::string> map_text_row(const sqlite::Row& row);  // the first column's text
    // An open order row (open_unknown_outcome_orders, open_acknowledged_orders);
    // a row that cannot be read is skipped with an ERROR naming its order.
    static DbResult<std::optional<Order>> map_open_order_row(const sqlite::Row& row);
    // An acknowledged open order row, its filled size that of its journalled
    // fills (open_acknowledged_orders).
    static DbResult<std::optional<Order>> map_acknowledged_order_row(const sqlite::Row& row);
    static DbResult<std::optional<Fill>> map_fill_row(const sqlite::Row& row);
    static DbResult<std::optional<Position>> map_position_snapshot_row(const sqlite::Row& row);
    static DbResult<TradeRow> map_trade_row(const sqlite::Row& row);
    static DbResult<OrderbookRow> map_orderbook_row(const sqlite::Row& row);

    // --- queries ------------------------------------------------------------
    // The first failing step or row fails the whole query; rows come in the
    // order SQLite returns them.

    // Ticks of a feed with start_ts <= timestamp <= end_ts, ascending, at most `limit`.
    DbResult<std::vector<TickRow>> query_ticks(std::string_view feed_name, double start_ts, double end_ts,
                                               int64_t limit);
    // Number of tick rows of a feed. Prepared for each call (not cached).
    DbResult<int64_t> tick_count(std::string_view feed_name);
    // The purges delete the rows recorded (recorded_at) before `cutoff`;
    // the result is the number deleted. Prepared for each call (not
    // cached). Each is one transaction (so not callable inside a
    // Transaction) that polls for interrupts (without running Python code),
    // also while it waits for another connection's lock:
    // a stop rolls it back and gives an interrupted() error, which the
    // caller raises once it has let go of its locks; any other failure
    // rolls it back too.
    // The tick rows.
    DbResult<int64_t> purge_ticks_before(double cutoff);
    // One batch of the collector's order-book snapshots and trades: at most
    // `batch` rows of each table, the oldest recorded first, in one
    // transaction (a collector's purge runs batches until one deletes fewer
    // than `batch` of each, letting its loops write in between).
    DbResult<int64_t> purge_collected_batch(double cutoff, int64_t batch);
    // Ids of orders whose latest order_events row has an open status.
    DbResult<std::vector<std::string>> open_order_ids();
    // The orders of the simulated venues ("paper", "book_sim") that the
    // journal shows open, with the id of the row that shows it, in the
    // order those rows were written.
    DbResult<std::vector<std::pair<std::string, int64_t>>> open_simulated_rows();
    // The seconds waited since the placement (record_placement_waits) of
    // the orders of unknown outcome of `exchange` that the journal shows
    // open and that have a record.
    DbResult<std::vector<std::pair<std::string, double>>> placement_waits(std::string_view exchange);
    // Orders of `exchange` whose placement outcome is unknown and that the
    // journal still shows open: those whose latest order_events row has the
    // status "new" (the engine journals an order as new only then), in the
    // order they were journalled, with `venue_id_unknown` set. A row whose
    // side or order side is outside the stored vocabulary is skipped.
    DbResult<std::vector<Order>> open_unknown_outcome_orders(std::string_view exchange);
    // Orders of `exchange` that the venue acknowledged (journalled under the
    // venue's id) and that the journal still shows open: latest status
    // "submitted", "accepted" or "partially_filled", in the order they were
    // journalled, their filled size that of the fills the journal holds for
    // them and their status following it: Filled when those fills cover the
    // size (nothing_remaining), PartiallyFilled when some filled, else the
    // row's status. Rows are skipped as above.
    DbResult<std::vector<Order>> open_acknowledged_orders(std::string_view exchange);
    // The latest row of the order `order_id` in whatever status (none when
    // the journal holds no readable row of it), `venue_id_unknown` set when
    // its rows show an order of unknown outcome never acknowledged (its
    // latest row, or every earlier one, "new").
    DbResult<std::optional<Order>> latest_order(std::string_view order_id);
    // The time a venue's first fill poll after a restart must read back to:
    // the earliest of the newest fill journalled for `exchange`, the oldest
    // order the journal still shows open there and the venue's read mark;
    // none when there is none of them (a journal of an earlier version).
    DbResult<std::optional<double>> fill_read_back(std::string_view exchange);
    // The venue's read mark (table fill_read_marks): every fill of the venue
    // stamped before it was booked and journalled. None when the journal
    // holds none for it (written by an earlier version, or no engine has
    // used the venue on it) or its value is not a number.
    DbResult<std::optional<double>> fill_read_mark(std::string_view exchange);
    // Writes the venue's read mark: with `advance`, moves it up to
    // `read_until` (never down); without, writes it only where the venue has
    // none yet (or one that is not a number). One small row.
    DbResult<void> set_fill_read_mark(std::string_view exchange, double read_until, bool advance);
    // The size of the fills the journal holds under `order_id`.
    DbResult<double> filled_under(std::string_view order_id);
    // The ids of the fills the journal holds under `order_id`, in stored order.
    DbResult<std::vector<std::string>> fill_ids_under(std::string_view order_id);
    // The holdings (market, side) of `exchange` with a fill row another
    // writer (another engine, an earlier run, an earlier version) journalled
    // from `from` to `to` (inserted_at, the writer's wall clock).
    DbResult<std::vector<std::pair<std::string, Side>>> others_holdings_journalled_between(std::string_view exchange,
                                                                                           double from, double to);
    // Whether the journal holds a fill row with this id whose numbers are
    // all finite, as recovery books it (one look-up of the fill-id index).
    DbResult<bool> fill_journalled(std::string_view fill_id);
    // Whether the journal holds such a row, and if so whether the owner's
    // positions hold it: rows this connection wrote and rows through the
    // base (set_fill_base) are held; another writer's row after the base
    // (any, without a base) is one another engine journalled first.
    enum class FillRow { Absent, Held, Foreign };
    DbResult<FillRow> fill_row(std::string_view fill_id);
    // The fills under `order_id` whose rows fill_row calls Foreign, in
    // stored order.
    DbResult<std::vector<Fill>> foreign_fills_under(std::string_view order_id);
    // Each order with a fill row another writer journalled after the base
    // (set_fill_base), or without one after the newest row when this
    // connection opened the journal, with the size of every fill the
    // journal holds under it, whoever wrote it (as filled_under). The
    // owner's orders placed since are among them wherever another engine
    // journalled one of their fills.
    DbResult<std::vector<std::pair<std::string, double>>> orders_with_foreign_fills();
    // Ids of the orders of `exchange` whose fills the journal may lack from
    // `since` on: those it still shows open, and those whose latest row was
    // written at or after `since`.
    DbResult<std::vector<std::string>> orders_known_since(std::string_view exchange, double since);
    // The greatest n of the order ids "<prefix><n>" that the journal's order
    // events hold for `exchange` (a simulated venue's ids: "p" paper, "bs"
    // book simulator; `exchange` must be "paper" or "book_sim", whose rows
    // the journal indexes by id length); 0 when there is none.
    DbResult<uint64_t> highest_order_number(std::string_view prefix, std::string_view exchange);
    // Whether the journal holds any fill or position snapshot, i.e. a state
    // that an engine opening it has not taken back yet.
    DbResult<bool> holds_positions();
    // Fills with timestamp >= since, ascending (the replay rule of a batch
    // that records no fill rowid).
    DbResult<std::vector<Fill>> fills_since(double since);
    // Fills stored after the `fills` row with rowid `rowid`, in the order
    // they were stored (0: every fill).
    DbResult<std::vector<Fill>> fills_after_rowid(int64_t rowid);
    // The complete batch (see save_position_snapshot) written last, whatever
    // its snapshot_batch (a clock set back stamps a later batch earlier),
    // read when that batch is above 0.0; otherwise an empty
    // batch with time 0.0. Its fill rowid is read only when every row of the
    // batch holds one.
    DbResult<PositionSnapshotBatch> latest_position_snapshot();
    DbResult<std::vector<TradeRow>> query_trades(std::string_view market_id, double start_ts, double end_ts,
                                                 int64_t limit);
    DbResult<std::vector<OrderbookRow>> query_orderbooks(std::string_view market_id, double start_ts,
                                                         double end_ts, int64_t limit);

    // Contingent orders: the row of `o` (with its bracket entry, the size
    // that entry's fills armed and what its earlier, amended orders filled)
    // in the given status, replacing its earlier row. The `first` row of a
    // new order replaces nothing: an id already in the journal (another
    // engine's row) refuses it.
    DbResult<void> save_contingent(const ContingentOrder& o, const std::optional<std::string>& entry_order_id,
                                   double armed, double entry_base, std::string_view status, bool first = false);
    // The same row written only while the journal's row is as `was` says
    // (ContingentWas); the status found when it is not.
    DbResult<ContingentChange> change_contingent(const ContingentOrder& o,
                                                 const std::optional<std::string>& entry_order_id, double armed,
                                                 double entry_base, std::string_view status, const ContingentWas& was);
    // A row written beside an order's rows: only while the stop's row is
    // still fired (an amended exit names its replacement; a stop that moved
    // on is left as it is).
    DbResult<void> save_contingent_also(const ContingentRowWrite& row);
    // The status of the row of `id`; nullopt when there is none.
    DbResult<std::optional<std::string>> contingent_status(std::string_view id);
    // The entry order the row of `id` names now (a bracket's legs follow
    // their entry when it is keyed to the venue's id); nullopt when there is
    // no row or it names no entry.
    DbResult<std::optional<std::string>> contingent_entry_id(std::string_view id);
    // Only the entry columns of the row of `id`, whatever its status (a
    // check arming a leg never writes over its firing).
    DbResult<void> update_contingent_entry(std::string_view id, std::string_view entry_order_id, double armed,
                                           double entry_base);
    // The rows whose status is "pending", in the order of their ids; a row
    // that cannot be read is skipped with an ERROR.
    DbResult<std::vector<ContingentRow>> pending_contingents();
    // The greatest n of the ids "contingent_<n>" journalled; 0 when none.
    DbResult<uint64_t> highest_contingent_number();
    // The summed size of the fills journalled for `order_id`.
    DbResult<double> journalled_fill_size(std::string_view order_id);
    // A bracket's two legs in the given status, in one transaction: the
    // journal holds both or neither (`first`: as save_contingent's).
    DbResult<void> save_contingent_pair(const ContingentOrder& a, const ContingentOrder& b,
                                        const std::string& entry_order_id, std::string_view status,
                                        bool first = false);
    // The rows whose entry is `from` name `to` as their entry, and those
    // whose exit is `from` name `to` as their exit (an order keyed from the
    // client id it was placed with to the venue's id).
    DbResult<void> rebind_contingent_entries(std::string_view from, std::string_view to);
    // What the journal holds of a bracket's entry order: its fills' summed
    // size, and the status of its latest row (none when it has no row).
    struct EntryRecord {
        double filled = 0.0;
        std::optional<OrderStatus> status;
    };
    DbResult<EntryRecord> entry_record(std::string_view order_id);
    // The status of the latest row the journal holds of `order_id` (none
    // when it has no row; one this version cannot read counts as New).
    DbResult<std::optional<OrderStatus>> latest_order_status(std::string_view order_id);
    // The exits fired contingent orders sent to sell that may still act:
    // market, side, the exit's order id and the contingent order's id of
    // each row in status "fired" whose exit the journal shows open (of
    // unknown outcome included) or last cancelled by a shutdown. A stop
    // whose exit ended otherwise is done and not read: the read costs what
    // may still act, not every stop that ever fired.
    struct FiredExit {
        std::string market_id;
        Side side = Side::Yes;
        std::string order_id;
        std::string contingent_id;
    };
    DbResult<std::vector<FiredExit>> fired_exits();
    // The row in status "fired" whose exit is `child_order_id`, and the row
    // of the OCO partner its firing cancelled (status "partner_fired") of
    // id `partner_id`; none when the journal holds no such row.
    DbResult<std::vector<ContingentRow>> fired_with_child(std::string_view child_order_id);
    DbResult<std::vector<ContingentRow>> displaced_partner(std::string_view partner_id);

private:
    // Runs the deletes, each bound to `cutoff`, in one transaction as the
    // purges above describe; the result is the number of rows deleted.
    // The rows `deletes` select before `cutoff` (?1), at most `batch` (?2)
    // a statement when given, in one transaction.
    DbResult<int64_t> delete_before(std::initializer_list<std::string_view> deletes, double cutoff,
                                    std::optional<int64_t> batch = std::nullopt);
    // Opens the savepoint of one row of write_polled_batch; closes it,
    // keeping the row's changes or (`keep` false) undoing them.
    DbResult<void> open_row_savepoint();
    DbResult<void> close_row_savepoint(bool keep);
    // The last step of a transaction that polls for interrupts: its changed
    // pages written out, one poll more, then COMMIT. A stop gives an
    // interrupted() error and leaves `tx` to roll back.
    DbResult<void> commit_unless_stopped(Transaction& tx);
    // Ends a failed batch transaction so each row can be written on its
    // own; an error when the connection is still inside a transaction.
    DbResult<void> abandon_batch(Transaction& tx);
    // The bodies of restate_sync_past and save_position_snapshot, run
    // inside the caller's open transaction (which they neither begin nor
    // end).
    DbResult<bool> restate_sync_in_tx(const Fill& fill);
    DbResult<void> snapshot_in_tx(std::span<const Position> positions, bool complete);
    // The restatements and the snapshot of write_counted_batch, inside its
    // transaction.
    DbResult<void> finish_counted_batch(const std::vector<bool>& stored, std::span<const CountedRow> counted,
                                        std::span<const Position> positions, bool complete);

    Database(sqlite::Connection conn, std::string run_id);
    // Whether every fill row after the base through `last_fill` is this
    // connection's own (inside the snapshot's transaction).
    bool holds_fills_through(int64_t last_fill);

    sqlite::Connection conn_;
    std::string run_id_;
    std::optional<DbError> missing_table_;
    // This connection's mark on the fill rows it writes (from the run id).
    int64_t writer_ = 0;
    // The rowid through which the owner's positions hold every journalled
    // fill (set_fill_base); nullopt while they do not. Rows after it must be
    // this connection's own for a snapshot to be complete
    // (holds_fills_through, through others_fills_since_base's look).
    std::optional<int64_t> fill_base_;
    // The newest fills row when this connection opened the journal: every
    // fill of an order placed since is journalled after it.
    int64_t opened_through_ = 0;
    // How far others_fills_since_base looked (0: from the base, or the
    // opening), whether it found another writer's row, and whether
    // holds_fills_through said so.
    int64_t others_looked_through_ = 0;
    bool others_found_ = false;
    bool others_said_ = false;
};

template <class F>
Database::BatchOutcome Database::write_batch(std::size_t count, F&& write) {
    BatchOutcome out;
    out.rows.reserve(count);
    if (count > 1) {
        auto tx = begin();
        if (!tx.ok()) {
            out.batch_error = std::move(tx).error();
        } else {
            for (std::size_t i = 0; i < count && !out.batch_error; ++i) {
                DbResult<bool> r = write(i);
                if (r.ok())
                    out.rows.push_back(std::move(r));
                else
                    out.batch_error = std::move(r).error();
            }
            if (!out.batch_error) {
                auto c = tx->commit();
                if (c.ok()) return out;
                out.batch_error = std::move(c).error();
            }
            if (auto r = abandon_batch(*tx); !r.ok()) {
                // Still inside the failed transaction: a row written now
                // would join it, so none is.
                out.rows.clear();
                for (std::size_t i = 0; i < count; ++i) out.rows.push_back(r.error());
                return out;
            }
        }
        out.rows.clear();
    }
    for (std::size_t i = 0; i < count; ++i) {
        // A row that waited out the busy timeout on a journal another
        // connection keeps locked: every row left would wait as long, so
        // they fail at once with the same error.
        if (i > 0 && !out.rows.back().ok() && lock_wait_failed(out.rows.back().error())) {
            DbError e = out.rows.back().error();
            out.rows.push_back(std::move(e));
            continue;
        }
        out.rows.push_back(write(i));
    }
    return out;
}

template <class F>
DbResult<std::vector<bool>> Database::write_counted_batch(std::size_t count, F&& write,
                                                          std::span<const CountedRow> counted,
                                                          std::span<const Position> positions, bool complete) {
    // Immediate: the snapshot reads the newest fill row before it writes,
    // and a lock taken at BEGIN can be waited for.
    auto tx = begin(true);
    if (!tx) return std::move(tx).error();
    std::vector<bool> stored;
    stored.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        DbResult<bool> r = write(i);
        if (!r) return std::move(r).error();
        stored.push_back(*r);
    }
    // The snapshot's look for other writers' rows reads this transaction's
    // rows too: when it does not commit, that look is taken back (the rows
    // it passed are gone, and another writer may take their rowids).
    const int64_t looked_through = others_looked_through_;
    const bool found = others_found_;
    auto done = finish_counted_batch(stored, counted, positions, complete);
    if (done) done = tx->commit();
    if (!done) {
        others_looked_through_ = looked_through;
        others_found_ = found;
        return std::move(done).error();
    }
    return stored;
}

template <class F>
Database::BatchOutcome Database::write_polled_batch(std::size_t count, F&& write) {
    NoPythonScope no_python;
    sqlite::Connection::StoppableLockWaits waits(conn_);
    auto failed = [&](DbError e) {
        BatchOutcome out;
        out.batch_error = waits.failure(std::move(e));
        return out;
    };
    auto tx = begin();
    if (!tx.ok()) return failed(std::move(tx).error());
    BatchOutcome out;
    out.rows.reserve(count);
    QuietInterruptPoller poll(1 << 12);
    for (std::size_t i = 0; i < count; ++i) {
        if (auto s = open_row_savepoint(); !s.ok()) return failed(std::move(s).error());
        DbResult<bool> r = write(i);
        if (!r.ok() && (lock_wait_failed(r.error()) || !conn_.in_transaction())) return failed(std::move(r).error());
        if (auto s = close_row_savepoint(r.ok()); !s.ok()) return failed(std::move(s).error());
        out.rows.push_back(std::move(r));
        if (poll.tick()) return failed(DbError::interrupt());
    }
    if (auto c = commit_unless_stopped(*tx); !c.ok()) return failed(std::move(c).error());
    return out;
}

}  // namespace quorvel
