// The engine's frame: construction, the journal helpers every operation
// writes through, the venues by name, and positions and status.
//
// The operations live beside it by area: engine_orders.cpp (submission and
// amendment), engine_fills.cpp (fill booking, polls and the tick),
// engine_cancel.cpp (cancels and closing orders as the venue reports them),
// engine_shutdown.cpp (the shutdown's cancels), engine_recovery.cpp,
// engine_lookup.cpp, engine_venues.cpp, engine_contingent.cpp,
// engine_controls.cpp, engine_feeds.cpp and engine_arb.cpp.
//
// Journal writes never fail a trading operation: `with_db` logs a failure as
// "database operation failed" with the operation's label and goes on. The
// fills and order events of one batch are written in one transaction, so a
// batch costs one fsync; when the journal refuses a row of it, the rows are
// stored one by one and only the refused ones are missing, each named in an
// ERROR line.
#include "engine/engine.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <sys/stat.h>

#include "core/fork.hpp"
#include "core/format.hpp"
#include "core/ids.hpp"
#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "exchanges/book_sim.hpp"
#include "exchanges/paper.hpp"
#include "core/quote.hpp"
#include "core/sqlite.hpp"
#include "net/runtime.hpp"
#include "net/seam.hpp"

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::engine";
constexpr const char* kPositionsTarget = "_quorvel::positions";

bool finite(double x) { return std::isfinite(x); }

PlainError unknown_exchange(const std::string& name) { return PlainError::value("unknown exchange: " + name); }

// The reason on a network venue's order journalled before its request was
// sent; the order a later engine takes back from such a row carries it.
constexpr const char* kPendingPlacement =
    "placement outcome unknown (journalled before the request was sent; no answer was journalled): check the venue";

// Why a journal is not opened, each tested before SQLite opens anything.
enum class JournalRefusal {
    // Another live engine writes its file under another name: SQLite would
    // keep a second write-ahead log beside this one.
    another_name,
    // A live engine's log or index lies beside this name without its file,
    // or its file and log without their index.
    log_of_another_file,
    // The name is a live journal's own "-wal", "-shm" or "-engines".
    beside_a_live_journal,
    // A write-ahead log that holds rows lies at the name without its file.
    log_without_its_file,
    // The process was forked from one with the journal open.
    inherited,
};

PlainError journal_refused(const std::string& shown, JournalRefusal why) {
    const char* text = nullptr;
    switch (why) {
        case JournalRefusal::another_name:
            text = " is not opened: another live engine writes its file under another name (a hard link to it, or a "
                   "name the file had before a rename that left its -wal behind); SQLite keeps a write-ahead log "
                   "beside each name, and two logs of one file lose each other's rows: open it by the name the live "
                   "engine opened it by";
            break;
        case JournalRefusal::log_of_another_file:
            text = " is not opened: a live engine writes another file through the write-ahead log (-wal) or index "
                   "(-shm) beside this name, or writes this file through an index (-shm) under another name (the "
                   "journal file, or the file and its -wal, renamed or deleted without the others while that engine "
                   "ran); SQLite would make a new file or index beside them and lose that engine's rows: open it by "
                   "the name its files have now, or rename the files back to one name once that engine is released";
            break;
        case JournalRefusal::beside_a_live_journal:
            text = " is not opened: it is the write-ahead log (-wal), the index (-shm) or the lock file (-engines) "
                   "of a live journal, not a journal; SQLite would read it as a database file, and closing it would "
                   "let go of the locks the live engine's connection holds on it: open the journal by its own name";
            break;
        case JournalRefusal::log_without_its_file:
            text = " is not opened: a write-ahead log (-wal) that holds rows lies beside this name without its "
                   "journal file (the file renamed, moved or deleted without it, or an empty file put in its "
                   "place); SQLite would make a new journal here and delete that log with its rows: rename the "
                   "journal file back to this name to take them back (or, to start a new journal here, move the "
                   "-wal and -shm away first)";
            break;
        case JournalRefusal::inherited:
            text = " is not opened in this process: it was forked from a process that had the journal open (an "
                   "engine, or a collector, on it lived at the fork), and SQLite's record of the file's locks, "
                   "carried over the fork, would leave this engine without its locks, so that the other process's "
                   "release deletes the write-ahead log under it and its rows are lost; start the process with the "
                   "spawn or forkserver method (multiprocessing.get_context(\"spawn\")), or build the engine before "
                   "the journal is opened in the parent";
            break;
    }
    return PlainError::runtime("Engine: the journal " + shown + text);
}

// Whether the journal at `path` is a file this process's SQLite knows of
// from a process it was forked from (sqlite::file_open_before_fork).
bool journal_open_before_fork(const std::string& path) {
    if (path.empty() || path == ":memory:" || fork_generation() == 0) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return sqlite::file_open_before_fork(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

// The reason on a simulated venue's order an ended run left open, closed by
// a later engine that found itself alone on the journal.
constexpr const char* kEndedRunOrder =
    "closed: the run that placed it ended without closing it, and its simulated venue's orders ended with it";
}  // namespace

// ---- construction -------------------------------------------------------------------------

Engine::Engine(const RiskConfig& risk, std::string primary, ExchangeBackend backend)
    : risk_(risk), primary_(std::move(primary)), start_(MonoClock::now()) {
    primary_backend_ = &exchanges_.emplace(primary_, std::move(backend)).first->second;
}

CallResult<std::unique_ptr<Engine>> Engine::create(EngineConfig c) {
    const double ratio = c.paper_partial_fill_ratio;
    if (!(ratio > 0.0 && ratio <= 1.0))
        return PlainError::value("paper_partial_fill_ratio must be in (0.0, 1.0], got " + fmt_plain(ratio));

    RiskConfig risk = c.risk_config.value_or(RiskConfig{});
    const double maker = c.paper_maker_fee_rate.value_or(c.paper_fee_rate);
    const double taker = c.paper_taker_fee_rate.value_or(c.paper_fee_rate);

    // Any text that is no venue key builds the paper venue. Venue kinds
    // whose adapters are not part of this build yet are refused before
    // anything (threads, sockets, files) is created.
    const auto kind = exchange_kind_from_key(c.exchange_type);
    std::unique_ptr<Engine> e;
    if (kind == ExchangeKind::BookSim) {
        auto sim = BookSimExchange::create(
            maker, taker,
            fill_model_from_name(c.fill_model, c.fill_lambda, c.fill_kappa, c.fill_queue_position, c.fill_intensity),
            c.impact_temporary_bps, c.impact_permanent_fraction, c.latency_ticks,
            c.rng_seed.value_or(BookSimExchange::kDefaultSeed));
        if (!sim.ok()) return std::move(sim).error();
        e.reset(new Engine(risk, "book_sim", ExchangeBackend::book_sim(std::move(sim).value())));
    } else if (kind && *kind != ExchangeKind::Paper) {
        auto rt = net::Runtime::create(2);
        if (!rt.ok()) return PlainError::runtime("failed to create runtime: " + rt.error());
        std::shared_ptr<net::Runtime> runtime(std::move(rt).value());
        auto venue = build_network_venue(*kind, c, runtime);
        if (!venue.ok()) return std::move(venue).error();
        e.reset(new Engine(risk, std::string(exchange_kind_key(*kind)), std::move(venue).value()));
        e->runtime_ = std::move(runtime);
    } else {
        auto paper = PaperExchange::create(maker, taker, ratio);
        if (!paper.ok()) return std::move(paper).error();
        e.reset(new Engine(risk, "paper", ExchangeBackend::paper(std::move(paper).value())));
    }

    if (c.db_path && !c.db_path->native.empty()) {
        // Refused before SQLite is asked anything of it (and reads through a
        // log of its own, or writes one): in a forked child, a journal the
        // parent had open; a file another live engine writes under another
        // name, or through a log or index beside this name.
        std::optional<JournalRefusal> refusal;
        if (journal_open_before_fork(c.db_path->native)) {
            refusal = JournalRefusal::inherited;
        } else {
            switch (e->presence_.before_open(c.db_path->native)) {
                case JournalPresence::BeforeOpen::free: break;
                case JournalPresence::BeforeOpen::written_under_another_name:
                    refusal = JournalRefusal::another_name;
                    break;
                case JournalPresence::BeforeOpen::log_of_another_file:
                    refusal = JournalRefusal::log_of_another_file;
                    break;
                case JournalPresence::BeforeOpen::beside_a_live_journal:
                    refusal = JournalRefusal::beside_a_live_journal;
                    break;
                case JournalPresence::BeforeOpen::log_without_its_file:
                    refusal = JournalRefusal::log_without_its_file;
                    break;
                case JournalPresence::BeforeOpen::interrupted:
                    e->shut_down_ = true;
                    raise_interrupt();
            }
        }
        if (refusal) {
            e->shut_down_ = true;
            return journal_refused(c.db_path->shown, *refusal);
        }
        // Ctrl-C ends the open's wait for another connection's lock (a
        // release stopped inside SQLite's close holds the file's lock): the
        // engine is dropped before it takes anything from the journal or
        // writes a row in it.
        bool stopped = false;
        auto db = [&] {
            JournalPresence::Opening opening;
            sqlite::StoppableLockWaitsHere waits;
            auto opened = Database::open(*c.db_path);
            stopped = waits.stopped();
            return opened;
        }();
        if (stopped) {
            e->shut_down_ = true;
            raise_interrupt();
        }
        if (db.ok() && db->missing_table()) {
            // A journal that holds rows and lacks a table its layout must
            // have (one dropped), or whose open orders cannot be derived
            // again from damaged order rows, is refused as an unreadable
            // table is: nothing taken from it, nothing written in it,
            // nothing sent.
            e->journal_path_ = c.db_path->shown;
            e->shut_down_ = true;
            return e->unreadable_journal("Engine", *db->missing_table());
        }
        if (db.ok()) {
            e->db_.emplace(std::move(db).value());
            // The simulated venues' orders the journal shows open, read
            // before this engine looks for others on the journal: found
            // alone, every engine that wrote them has ended. A table that
            // cannot be read leaves them (the reads that need it say so).
            DbResult<std::vector<std::pair<std::string, int64_t>>> sim_open = e->db_->open_simulated_rows();
            const CallResult<bool> announced = e->announce_on_journal(*c.db_path);
            if (!announced) {
                e->journal_path_ = c.db_path->shown;
                e->shut_down_ = true;
                e->journal_refused_.store(true);
                return std::move(announced).error();
            }
            const bool alone = announced.value();
            // A journal that holds no fill and no snapshot has no earlier
            // state to take back: this engine's positions are the journal's.
            if (auto held = e->read_db<bool>("holds_positions", [](Database& d) { return d.holds_positions(); }))
                if (!*held) e->hold_journal_state(0);
            e->tag_simulated_fills(*e->find_venue(e->primary_));
            e->contingent_.take_ids_from([engine = e.get()](uint64_t floor, uint64_t count) {
                return engine->reserve_ids("contingent_", floor, count, false);
            });
            const ExchangeBackend& primary = *e->find_venue(e->primary_);
            VenueReads reads;
            // Orders of unknown outcome are taken back only from a journal
            // read whole as recovery reads it.
            std::optional<DbError> failed = e->read_venue(e->primary_, primary, false, reads);
            if (!failed) failed = e->read_whole_before_taking(reads);
            if (failed) {
                std::lock_guard<WaitMutex> g(e->db_mutex_);
                if (!e->unreadable_read_) e->unreadable_read_ = std::move(*failed);
            } else {
                e->restore_unknown_orders(e->primary_, primary, reads);
                e->open_read_mark(e->primary_, primary, reads);
            }
            e->journal_path_ = c.db_path->shown;
            // A journal whose tables cannot be read is said, as
            // recover_state says it: this engine would trade without the
            // orders it holds. The engine is dropped without its shutdown:
            // it sent nothing, and its cancel-all would reach the orders
            // of whatever program trades on the account.
            {
                std::lock_guard<WaitMutex> g(e->db_mutex_);
                if (e->unreadable_read_) {
                    e->shut_down_ = true;
                    return e->unreadable_journal("Engine", *e->unreadable_read_);
                }
            }
            if (alone && sim_open.ok() && !sim_open.value().empty()) e->close_ended_runs_orders(sim_open.value());
        } else {
            QV_ERROR(kTarget, "failed to open database, running without persistence", {"path", c.db_path->shown},
                     {"error", db.error().text()});
        }
    }
    return e;
}

Engine::~Engine() {
    try {
        shutdown();
        // The connection closes next (db_, then presence_, with the members
        // after them): engines opening meanwhile wait for the locks to go.
        presence_.releasing();
    } catch (...) {
        // Nothing may escape a destructor; the failure was the shutdown's own.
        QV_ERROR(kTarget, "engine shutdown failed");
    }
}

CallResult<bool> Engine::announce_on_journal(const FsPath& db_path) {
    // Named from the file SQLite opened, not from the path as given: the
    // locks are on that file itself, and its "-wal" is the one beside it.
    // An in-memory journal has no file and no other engine.
    const std::string journal = db_ ? db_->file_name() : std::string();
    if (journal.empty()) return false;
    const JournalPresence::Announced found = presence_.announce(journal);
    if (found.interrupted) {
        // Ctrl-C ended its wait for an engine being released: dropped
        // without a shutdown, as before it announced (nothing written).
        shut_down_ = true;
        raise_interrupt();
    }
    if (found.other_log) return journal_refused(db_path.shown, JournalRefusal::another_name);
    // Without the locks this engine is unseen by the others on the journal
    // (neither it nor they would be warned): said once.
    if (found.error != 0)
        QV_WARN(kTarget, "cannot take the journal's presence lock; other engines on this journal will not see this one",
                {"path", db_path.shown}, {"error", std::generic_category().message(found.error)});
    if (found.names > 1)
        QV_WARN(kTarget,
                "the journal's file has more than one name (hard links): SQLite keeps a write-ahead log beside each "
                "name, so a program that opens it by another name writes apart from this engine and rows are lost; "
                "keep one name",
                {"path", db_path.shown}, {"names", found.names});
    if (found.others) QV_WARN(kTarget, "another engine is writing this journal", {"path", db_path.shown});
    return found.alone;
}

void Engine::close_ended_runs_orders(const std::vector<std::pair<std::string, int64_t>>& rows) {
    // Each is closed only while the row read is still its latest: one
    // another writer journalled since (a program of the user's) keeps what
    // that writer said.
    // A failure leaves them open for a later run to close.
    DbResult<std::vector<std::string>> closed = std::vector<std::string>{};
    {
        std::lock_guard<WaitMutex> g(db_mutex_);
        if (!db_) return;
        closed = db_->close_open_rows(rows, kEndedRunOrder);
    }
    if (!closed.ok()) {
        QV_ERROR(kTarget, "database operation failed", {"op", "close_ended_runs_orders"},
                 {"error", closed.error().text()});
        return;
    }
    if (closed.value().empty()) return;
    QV_INFO(kTarget, "orders of simulated venues that ended runs left open closed in the journal",
            {"count", static_cast<uint64_t>(closed.value().size())}, {"orders", quote_ids(closed.value())});
}

// ---- journal access ---------------------------------------------------------------------------

void Engine::journal_order(const char* op, const std::string& order_id) {
    if (db_) journal_orders(op, {order_id});
}

std::vector<Order> Engine::order_states(const std::vector<std::string>& order_ids) const {
    std::vector<Order> states;
    states.reserve(order_ids.size());
    for (const std::string& id : order_ids)
        if (auto o = orders_.get(id)) states.push_back(std::move(*o));
    return states;
}

Result<void> Engine::journal_pending(const Order& order, std::string_view what, std::string_view after,
                                     const ContingentRowWrite* also) {
    Order row = order;
    row.status_reason = kPendingPlacement;
    std::lock_guard<WaitMutex> g(db_mutex_);
    auto r = also ? db_->insert_order_event_with(row, also) : db_->insert_order_event(row);
    if (r.ok()) {
        if (also) {
            std::lock_guard<std::mutex> rg(contingent_rewrite_mutex_);
            contingent_rewrite_.erase(also->order.id);
        }
        return {};
    }
    QV_ERROR(kTarget, "database operation failed", {"op", "order_pending"}, {"error", r.error().text()},
             {"order_id", row.id});
    return EngineError::order(std::string(what) + " not sent to " + order.exchange +
                              ": the journal could not record it before its placement" + std::string(after) + ": " +
                              r.error().text());
}

void Engine::journal_answer(const char* op, const std::vector<std::string>& order_ids, std::string_view pending_id,
                            const ContingentRowWrite* also) {
    if (pending_id.empty()) return journal_orders(op, order_ids);
    std::lock_guard<WaitMutex> g(db_mutex_);
    const std::vector<Order> copies = order_states(order_ids);
    // On failure the pending row stays: the order then reads as one of
    // unknown outcome, never as a forgotten one.
    if (auto r = db_->settle_pending_order(pending_id, copies, also); !r.ok()) {
        QV_ERROR(kTarget, "database operation failed", {"op", op}, {"error", r.error().text()},
                 {"order_id", pending_id});
    } else if (also) {
        std::lock_guard<std::mutex> rg(contingent_rewrite_mutex_);
        contingent_rewrite_.erase(also->order.id);
    }
}

namespace {
// One row of a journal batch: a fill or a copy of an order's state, and the
// operation that writes it (for log lines).
struct BatchRow {
    const Fill* fill = nullptr;
    const Order* order = nullptr;
    const char* op = nullptr;
};

// Writes `rows` through Database::write_batch and logs what did not go in
// as it should: a WARN when the batch transaction failed (its rows were
// then written one by one), an ERROR naming each refused row, a WARN for
// each fill id the journal already held. Returns the fills refused.
// Writes one row of a batch: whether it was stored (false: a fill id the
// journal already held).
DbResult<bool> write_row(Database& db, const BatchRow& row) {
    if (row.fill) return db.insert_fill(*row.fill);
    auto r = db.insert_order_event(*row.order);
    if (!r.ok()) return std::move(r).error();
    return true;
}

std::vector<const Fill*> write_rows(Database& db, const std::vector<BatchRow>& rows) {
    std::vector<const Fill*> refused;
    auto out = db.write_batch(rows.size(), [&](std::size_t i) { return write_row(db, rows[i]); });
    if (out.batch_error)
        QV_WARN(kTarget, "journal batch failed, storing its rows one by one", {"op", rows.front().op},
                {"rows", static_cast<uint64_t>(rows.size())}, {"error", out.batch_error->text()});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BatchRow& row = rows[i];
        const DbResult<bool>& r = out.rows[i];
        if (!r.ok()) {
            if (row.fill) {
                refused.push_back(row.fill);
                QV_ERROR(kTarget, "database operation failed", {"op", row.op}, {"error", r.error().text()},
                         {"fill_id", quote_body(row.fill->fill_id)}, {"order_id", quote_body(row.fill->order_id)});
            } else
                QV_ERROR(kTarget, "database operation failed", {"op", row.op}, {"error", r.error().text()},
                         {"order_id", quote_body(row.order->id)}, {"status", db_text(row.order->status)});
        } else if (!r.value() && row.fill) {
            QV_WARN(kTarget, "fill id already in journal, row skipped", {"fill_id", quote_body(row.fill->fill_id)});
        }
    }
    return refused;
}
}  // namespace

void Engine::journal_batch_locked(const std::vector<Fill>& fills, const std::vector<Order>& states,
                                  const char* order_op) {
    std::vector<BatchRow> rows;
    rows.reserve(fills.size() + states.size());
    for (const Fill& f : fills) rows.push_back({&f, nullptr, "insert_fill"});
    for (const Order& o : states) rows.push_back({nullptr, &o, order_op});
    if (rows.empty()) return;
    // A refused fill is booked all the same: the next run reads it back,
    // and an in-run recovery books it again and writes its row.
    const std::vector<const Fill*> refused = write_rows(*db_, rows);
    if (refused.empty()) {
        if (!fills.empty()) last_journalled_fill_ = fills.back().fill_id;
        return;
    }
    std::size_t next = 0;
    for (const Fill& f : fills) {
        if (next == refused.size() || refused[next] != &f) {
            last_journalled_fill_ = f.fill_id;
            continue;
        }
        ++next;
        hold_read_mark(f);
        if (unjournalled_fills_.size() >= kUnjournalledKept) {
            unjournalled_fills_.erase(unjournalled_fills_.begin());
            unjournalled_dropped_ = true;
        }
        unjournalled_fills_.push_back({f, last_journalled_fill_});
    }
}

void Engine::journal_counted_once(const std::vector<Fill>& fills, const std::vector<Order>& states,
                                  const std::vector<const Fill*>& in_record) {
    std::unordered_set<std::string_view> counted_ids;
    for (const Fill* f : in_record) counted_ids.insert(f->fill_id);
    std::vector<BatchRow> rows;
    rows.reserve(fills.size() + states.size());
    std::vector<Database::CountedRow> counted;
    for (const Fill& f : fills) {
        if (counted_ids.contains(f.fill_id)) counted.push_back({rows.size(), &f});
        rows.push_back({&f, nullptr, "insert_fill"});
    }
    for (const Order& o : states) rows.push_back({nullptr, &o, "order_fill"});
    // The snapshots before them count them too (the run that took the
    // record snapshotted what it took): a recovery replays from the batch
    // written with them. The positions hold this batch's fills, and
    // nothing of it is refused when it goes in.
    auto out = db_->write_counted_batch(
        rows.size(), [&](std::size_t i) { return write_row(*db_, rows[i]); }, counted, positions_.snapshot(),
        snapshot_complete());
    if (out.ok()) {
        for (std::size_t i = 0; i < fills.size(); ++i)
            if (!(*out)[i])
                QV_WARN(kTarget, "fill id already in journal, row skipped", {"fill_id", quote_body(fills[i].fill_id)});
        if (!fills.empty()) last_journalled_fill_ = fills.back().fill_id;
        return;
    }
    QV_ERROR(kTarget, "database operation failed", {"op", "counted_fill_batch"},
             {"rows", static_cast<uint64_t>(rows.size())}, {"error", out.error().text()});
    // Nothing of it stays. The fills the records count hold their venues'
    // read marks: the next run reads them back and, the records unchanged,
    // books them for their orders alone again. They are not kept for an
    // in-run recovery to book and write (as a refused row is): its
    // positions start from the figures that count them. The others go in
    // as any batch's.
    std::vector<Fill> others;
    others.reserve(fills.size());
    for (const Fill& f : fills) {
        if (counted_ids.contains(f.fill_id))
            hold_read_mark(f);
        else
            others.push_back(f);
    }
    journal_batch_locked(others, states, "order_fill");
}

void Engine::journal_orders(const char* op, const std::vector<std::string>& order_ids) {
    if (!db_ || order_ids.empty()) return;
    std::lock_guard<WaitMutex> g(db_mutex_);
    journal_batch_locked({}, order_states(order_ids), op);
}

// ---- venues -------------------------------------------------------------------------------------

const ExchangeBackend* Engine::find_venue(const std::string& name) const {
    if (name == primary_) return primary_backend_;
    auto it = exchanges_.find(name);
    return it == exchanges_.end() ? nullptr : &it->second;
}

bool Engine::venue_can_wait(const std::optional<std::string>& exchange) const {
    const ExchangeBackend* b = find_venue(exchange ? *exchange : primary_);
    return b != nullptr && !b->is_simulated();
}

bool Engine::any_venue_can_wait() const {
    return std::any_of(exchanges_.begin(), exchanges_.end(), [](const auto& kv) { return !kv.second.is_simulated(); });
}

CallResult<Engine::Venue> Engine::resolve(const std::optional<std::string>& name) const {
    const std::string& n = name ? *name : primary_;
    const ExchangeBackend* b = find_venue(n);
    if (!b) return unknown_exchange(n);
    return Venue{n, b};
}

// ---- positions and status ----------------------------------------------------------------------------

std::vector<Position> Engine::positions_for_market(const std::string& market_id) const {
    std::vector<Position> out;
    for (Side s : {Side::Yes, Side::No, Side::Long}) {
        auto p = positions_.get(market_id, s);
        if (p && p->size > 0) out.push_back(std::move(*p));
    }
    return out;
}

void Engine::update_mark_price(const std::string& market_id, Side side, double mark_price) {
    if (!finite(mark_price)) {
        QV_WARN(kPositionsTarget, "ignoring non-finite mark price", {"market_id", market_id},
                {"mark_price", mark_price});
        return;
    }
    positions_.update_mark_price(market_id, side, mark_price);
}

uint64_t Engine::snapshot_positions() { return save_snapshot("snapshot_positions", true); }

// A watch of the holdings fills change while sync_positions reads a venue.
class Engine::SyncWatch {
public:
    SyncWatch(Engine& e, std::string venue) : e_(e), venue_(std::move(venue)) {
        std::lock_guard<std::mutex> g(e_.sync_watch_mutex_);
        e_.sync_watch_[venue_];
        e_.sync_watches_.fetch_add(1);
    }
    ~SyncWatch() {
        std::lock_guard<std::mutex> g(e_.sync_watch_mutex_);
        e_.sync_watch_.erase(venue_);
        e_.sync_watches_.fetch_sub(1);
    }
    SyncWatch(const SyncWatch&) = delete;
    SyncWatch& operator=(const SyncWatch&) = delete;
    // What was noted since the watch began or was last taken.
    std::set<Holding> take() {
        std::lock_guard<std::mutex> g(e_.sync_watch_mutex_);
        return std::exchange(e_.sync_watch_[venue_], {});
    }

private:
    Engine& e_;
    std::string venue_;
};

void Engine::note_booked(const Fill& f) {
    // Noted after the fill changed the positions: a booking that finds no
    // watch on changed them before the watch began.
    if (sync_watches_.load() == 0) return;
    std::lock_guard<std::mutex> g(sync_watch_mutex_);
    // Every watch: positions are held by market and side.
    for (auto& [venue, held] : sync_watch_) held.emplace(f.market_id, f.side);
}

void Engine::note_booked_now(const Fill& f, std::optional<double> made_at) {
    constexpr double kLongestWindowSecs = [] {
        double longest = 0.0;
        for (ExchangeKind k : kAllExchangeKinds) longest = std::max(longest, positions_lag_secs(k));
        return longest;
    }();
    // Checked before any lock or allocation: every paper and book-simulator
    // fill comes through here.
    const std::optional<ExchangeKind> kind = exchange_kind_from_key(f.exchange);
    if (!kind || !(positions_lag_secs(*kind) > 0.0)) return;
    const MonoClock::time_point now = mono_now();
    MonoClock::time_point at = now;
    if (made_at) {
        const double ago = now_secs() - *made_at;
        if (ago > 0.0)
            at -= std::chrono::duration_cast<MonoClock::duration>(
                std::chrono::duration<double>(std::min(ago, kLongestWindowSecs + 1.0)));
    }
    std::lock_guard<std::mutex> g(booked_at_mutex_);
    auto [it, fresh] = booked_at_.try_emplace({f.exchange, f.market_id, f.side}, at);
    if (!fresh) it->second = std::max(it->second, at);
    if (booked_at_.size() < booked_prune_at_) return;
    // The holdings past every venue's window go; the next pruning waits
    // until the map has doubled, so many holdings booked within the window
    // cost a walk of the map now and then, not one a fill.
    const auto before = now - std::chrono::duration_cast<MonoClock::duration>(
                                  std::chrono::duration<double>(kLongestWindowSecs));
    std::erase_if(booked_at_, [&](const auto& kv) { return kv.second < before; });
    booked_prune_at_ = std::max(kBookedPruneAbove, 2 * booked_at_.size());
}

std::optional<double> Engine::made_at_in_sync(const Fill& f) {
    if (sync_watches_.load() == 0 || !(std::isfinite(f.timestamp) && f.timestamp > 0.0)) return std::nullopt;
    {
        std::lock_guard<std::mutex> g(sync_watch_mutex_);
        if (!sync_watch_.contains(f.exchange)) return std::nullopt;
    }
    if (orders_.contains(f.order_id)) return std::nullopt;
    const ExchangeBackend* venue = find_venue(f.exchange);
    if (!venue || venue->is_simulated()) return std::nullopt;
    return f.timestamp - venue->as_exchange().clock_offset();
}

bool Engine::counted_by_record(const Fill& f, double made_at) {
    // A journal this engine refused (it may be another program's) is left
    // alone: its records are not read, nor written again.
    if (!db_ || journal_refused_.load()) return false;
    auto synced = db_->latest_sync_at(f.exchange, f.market_id, f.side);
    if (!synced.ok()) {
        QV_WARN(kTarget, "database operation failed", {"op", "latest_sync_at"}, {"error", synced.error().text()});
        return false;
    }
    return synced.value() && made_at <= *synced.value();
}

std::set<Engine::Holding> Engine::booked_since(const std::string& venue, MonoClock::time_point since) const {
    std::set<Holding> out;
    std::lock_guard<std::mutex> g(booked_at_mutex_);
    for (auto it = booked_at_.lower_bound({venue, std::string(), Side{}}); it != booked_at_.end(); ++it) {
        const auto& [v, market, side] = it->first;
        if (v != venue) break;
        if (it->second >= since) out.emplace(market, side);
    }
    return out;
}

void Engine::note_passed_over(const Fill& f) {
    if (!passed_over_.contains(f.fill_id)) {
        if (passed_order_.size() >= kPassedKept) {
            passed_over_.erase(passed_order_.front());
            passed_order_.pop_front();
        }
        passed_order_.push_back(f.fill_id);
    }
    passed_over_.insert_or_assign(f.fill_id, PassedOver{f.exchange, {f.market_id, f.side}});
    // The figures a sync under way read may not count it.
    if (sync_watches_.load() == 0) return;
    std::lock_guard<std::mutex> g(sync_watch_mutex_);
    if (auto it = sync_watch_.find(f.exchange); it != sync_watch_.end()) it->second.emplace(f.market_id, f.side);
}

void Engine::count_passed_over(const std::string& exchange, const std::set<Holding>& unsure) {
    for (auto it = passed_over_.begin(); it != passed_over_.end();) {
        const auto& [id, p] = *it;
        if (p.exchange != exchange || unsure.contains(p.holding)) {
            ++it;
            continue;
        }
        if (!counted_.contains(id)) {
            if (counted_order_.size() >= kPassedKept) {
                counted_.erase(counted_order_.front());
                counted_order_.pop_front();
            }
            counted_order_.push_back(id);
        }
        counted_.insert_or_assign(id, p.holding);
        it = passed_over_.erase(it);
    }
    std::erase_if(passed_order_, [&](const std::string& id) { return !passed_over_.contains(id); });
}

void Engine::forget_counted(const std::function<bool(const Holding&)>& rebuilt) {
    std::erase_if(passed_over_, [&](const auto& kv) { return rebuilt(kv.second.holding); });
    std::erase_if(passed_order_, [&](const std::string& id) { return !passed_over_.contains(id); });
    std::erase_if(counted_, [&](const auto& kv) { return rebuilt(kv.second); });
    std::erase_if(counted_order_, [&](const std::string& id) { return !counted_.contains(id); });
}

CallResult<uint64_t> Engine::sync_positions(const std::optional<std::string>& exchange) {
    auto venue = resolve(exchange);
    if (!venue.ok()) return std::move(venue).error();
    const std::string& vname = venue->name;
    const ExchangeBackend& backend = *venue->backend;
    const bool network = !backend.is_simulated();
    // The venue's positions count fills a poll may not have booked yet, and
    // a fill may come in while they are read. Under the venue's fill lock
    // (no other poll of it books meanwhile) its positions are fetched, then
    // its fills read and booked. A holding no fill changed from the fetch
    // until the replacement below (made under the booking lock, so none is
    // booked in between) takes the venue's figures: every fill they count
    // was booked by then, and none is booked again. This holds where the
    // venue's fill listing is as current as its positions (a fill its
    // positions count is listed by the next read of its fills, and one it
    // lists is counted by the next fetch of its positions). A holding that
    // a fill changed meanwhile may or may not be counted in what was
    // fetched: the fetch and the read are tried again, up to kSyncReads
    // times, and a holding still changed at the last read keeps what the
    // engine booked, with a WARN. Without a whole read of the fills nothing
    // is replaced: an error says so. No venue is called under the booking
    // lock.
    constexpr int kSyncReads = 3;
    std::unique_lock<FillLock> fills_held;
    if (network) {
        if (backend.fills_busy_here())
            throw BusyOnThisThread("sync_positions", "the fill poll or amendment of " + vname);
        fills_held = backend.hold_fills();
        if (!fills_held.owns_lock()) return uint64_t{0};
    }
    SyncWatch watch(*this, vname);
    // The fills a later recovery's read-back could book are booked by the
    // reads below: the positions read count them.
    if (network && db_) read_back_known(vname, backend.as_exchange());
    std::vector<Position> remote;
    std::set<Holding> unsure;
    std::unique_lock<WaitMutex> booking;
    // The newest fills row journalled before the venue's positions were
    // fetched: a fill journalled after it may or may not be counted in the
    // figures taken (another engine's poll may journal one the venue had
    // counted), one before it is. Not read on a journal this engine
    // refused (it may be another program's), which is left alone.
    const bool records = network && db_ && !journal_refused_.load();
    std::optional<int64_t> fills_before;
    // The journal's orders of unknown outcome on the venue (another
    // engine's, an earlier run's or this run's own, a placement still
    // waiting for its answer included).
    const auto unknown_outcome = [&]() -> CallResult<std::vector<Order>> {
        auto open = read_db<std::vector<Order>>(
            "open_unknown_outcome_orders", [&](Database& db) { return db.open_unknown_outcome_orders(vname); });
        if (!open)
            return PlainError::runtime("sync_positions: the journal's orders of unknown outcome on " + vname +
                                       " could not be read, so its positions were left as booked (a fill they "
                                       "count might otherwise be booked again)");
        return std::move(*open);
    };
    // Those the journal showed after the last fetch and before the fills
    // were read: a placement whose answer had not come then may have been
    // filled and counted in the figures fetched, while the read passed its
    // fill over as history (its order not the client's yet, the venue's
    // clock behind ours); the answer coming before the read below ends, a
    // later poll would book the fill again.
    std::vector<Order> unknown_at_read;
    // When the last fetch of the listing began, on this engine's clock.
    MonoClock::time_point fetched_at = mono_now();
    double fetched_wall = now_secs();
    for (int attempt = 1;; ++attempt) {
        (void)watch.take();
        fetched_at = mono_now();
        fetched_wall = now_secs();
        if (records)
            fills_before = read_db<int64_t>("last_fill_rowid", [](Database& db) { return db.last_fill_rowid(); });
        auto fetched = backend.as_exchange().fetch_positions();
        if (!fetched.ok()) return std::move(fetched).error();
        remote = std::move(fetched).value();
        if (remote.empty()) return uint64_t{0};
        if (network && db_) {
            auto open = unknown_outcome();
            if (!open.ok()) return std::move(open).error();
            unknown_at_read = std::move(open).value();
        }
        const bool whole = !network || read_venue_fills(vname, backend, false);
        // After Ctrl-C nothing is replaced.
        if (network && wait_interrupted(false)) return uint64_t{0};
        booking = booking_lock();
        unsure = watch.take();
        if (whole && unsure.empty()) break;
        if (attempt == kSyncReads) {
            if (!whole)
                return PlainError::runtime(
                    "sync_positions: the fills of " + vname +
                    " could not be read whole after its positions, so its positions were left as booked (a fill "
                    "they count might otherwise be booked again)");
            break;
        }
        booking.unlock();
    }
    // The holdings of the orders of unknown outcome the journal shows open
    // there (another engine's, an earlier run's or this run's own): their
    // fills name a venue id no journal row
    // holds, so neither the read-back above nor, with the venue's clock
    // behind ours, this engine's polls (a fill stamped before its client
    // started is history to them) need have booked one the venue's figures
    // count. Taken, such a fill would be counted again once its order is
    // keyed to its venue id (read back then, or journalled by the engine
    // that placed it and replayed over a snapshot): they keep what was
    // booked until it is found. Read after the last fetch, under the
    // booking lock, and with them those the journal showed open when the
    // last read of the fills began (answered since, their fills may still
    // be unbooked).
    std::set<std::string> awaited;  // by market: an order's side need not name its holding's (Alpaca)
    if (network && db_) {
        auto open = unknown_outcome();
        if (!open.ok()) return std::move(open).error();
        // This run's own placement is awaited too (placed just after its
        // client started, its fills can be history to the polls as well),
        // unless its market holds a fill this engine's reads passed over:
        // another engine journalled it first, so it is in the figures taken
        // and counted below, and the look-up that finds the order books it
        // to the order alone.
        std::set<std::string> passed_markets;
        for (const auto& [id, p] : passed_over_)
            if (p.exchange == vname) passed_markets.insert(p.holding.first);
        for (const std::vector<Order>* orders : {&open.value(), &unknown_at_read})
            for (const Order& o : *orders) {
                const std::optional<Order> mine = orders_.get(o.id);
                if (mine && !mine->from_journal && passed_markets.contains(o.market_id)) continue;
                awaited.insert(o.market_id);
                if (auto token = token_of(o)) awaited.insert(std::move(*token));
            }
    }
    // The holdings a fill this engine booked changed within the venue's
    // window before the listing was fetched: a venue that lists positions
    // later than its fills may not count that fill yet, and taking its
    // figure would undo the booking (a fresh holding dropped, its stops
    // ended; a sold one brought back). They keep what was booked; the first
    // sync after the window takes the venue's figures. Measured on this
    // engine's clock, from when it booked the fill; a fill of an order this
    // engine does not hold that a sync's reads book counts from when the
    // venue made it (its stamp less the venue's clock offset, never later
    // than its booking: made_at_in_sync), so one read back after a restart
    // is no fresher than it was.
    const double lag_secs = network ? positions_lag_secs(backend.kind()) : 0.0;
    std::set<Holding> lagging;
    if (lag_secs > 0.0)
        lagging = booked_since(vname, fetched_at - std::chrono::duration_cast<MonoClock::duration>(
                                                       std::chrono::duration<double>(lag_secs)));
    // So are those with a fill another writer journalled within the window
    // (on this machine's wall clock, the only one the rows hold): another
    // engine's on the same journal, or an earlier run's that a recovery
    // booked again. A row stamped further ahead than the window is not
    // counted (the machine's clock stepped back since: how far back it was
    // written is unknown).
    if (records && lag_secs > 0.0) {
        auto journalled = read_db<std::vector<std::pair<std::string, Side>>>(
            "others_holdings_journalled_between", [&](Database& db) {
                return db.others_holdings_journalled_between(vname, fetched_wall - lag_secs, now_secs() + lag_secs);
            });
        if (!journalled)
            return PlainError::runtime("sync_positions: the journal's recent fills on " + vname +
                                       " could not be read, so its positions were left as booked (a venue that "
                                       "lists its positions later than its fills may not count them yet)");
        lagging.insert(journalled->begin(), journalled->end());
    }
    QV_INFO(kTarget, "syncing positions from exchange", {"count", remote.size()}, {"exchange", vname});
    // The venue's holdings kept as booked, for the WARNs.
    std::vector<std::string> kept, kept_awaited, kept_lagging;
    const auto is_unsure = [&](const std::string& market, Side side) {
        const bool changed = unsure.contains({market, side});
        const bool waits = !changed && awaited.contains(market);
        if (!changed && !waits && !lagging.contains({market, side})) return false;
        std::vector<std::string>& list = changed ? kept : waits ? kept_awaited : kept_lagging;
        std::string held = market + " " + std::string(member_name(side));
        if (std::find(list.begin(), list.end(), held) == list.end()) list.push_back(std::move(held));
        return true;
    };
    // Local realized P&L is read for every reported key before anything is
    // replaced, so a key the venue reports twice keeps the local figure
    // (or, for a new key, its own).
    std::vector<Holding> keys;
    std::vector<std::optional<double>> local_realized;
    for (const Position& p : remote) {
        keys.emplace_back(p.market_id, p.side);
        auto local = positions_.get(p.market_id, p.side);
        local_realized.push_back(local ? std::optional<double>(local->realized_pnl) : std::nullopt);
    }
    // The holdings taken from the venue (not those kept as booked), for the
    // journal: another engine on it holds none of what no journalled fill
    // shows, and sizes a stop from this record instead. Only those whose
    // size differs from what the journal already says is held are written.
    std::vector<SyncedHolding> taken;
    for (size_t i = 0; i < remote.size(); ++i) {
        Position p = remote[i];
        if (is_unsure(p.market_id, p.side)) continue;
        if (fills_before) taken.push_back({p.market_id, p.side, p.size});
        if (local_realized[i]) p.realized_pnl = *local_realized[i];
        // The venue's size is taken; a price, P&L or multiplier it reports as
        // non-finite (a damaged or overflowing number) would poison the
        // totals: the local average price and multiplier stand in (0 and 1
        // for a key held only remotely), and a non-finite P&L counts as 0.
        if (!finite(p.avg_entry_price) || !finite(p.unrealized_pnl) || !finite(p.multiplier) ||
            !finite(p.realized_pnl)) {
            QV_WARN(kPositionsTarget, "venue position with non-finite numeric field", {"market_id", p.market_id},
                    {"side", member_name(p.side)}, {"avg_entry_price", p.avg_entry_price},
                    {"unrealized_pnl", p.unrealized_pnl}, {"multiplier", p.multiplier}, {"exchange", vname});
            auto local = positions_.get(p.market_id, p.side);
            if (!finite(p.avg_entry_price)) p.avg_entry_price = local && finite(local->avg_entry_price) ? local->avg_entry_price : 0.0;
            if (!finite(p.unrealized_pnl)) p.unrealized_pnl = 0.0;
            if (!finite(p.realized_pnl)) p.realized_pnl = 0.0;
            if (!finite(p.multiplier)) p.multiplier = local && finite(local->multiplier) ? local->multiplier : 1.0;
        }
        positions_.insert(std::move(p));
    }
    // Only this venue's positions are reconciled; other venues keep theirs.
    std::vector<Holding> gone;  // holdings the venue no longer reports
    positions_.remove_if([&](const Position& p) {
        if (p.exchange != vname || is_unsure(p.market_id, p.side)) return false;
        if (std::any_of(keys.begin(), keys.end(),
                        [&](const auto& k) { return k.first == p.market_id && k.second == p.side; }))
            return false;
        if (p.size > 0.0) gone.emplace_back(p.market_id, p.side);
        if (fills_before) taken.push_back({p.market_id, p.side, 0.0});
        return true;
    });
    positions_.recompute_totals();
    // The fills of this venue its bookings passed over (another engine's,
    // read before the positions) are in the figures taken, not in those
    // kept as booked.
    for (const auto& [id, p] : passed_over_)
        if (awaited.contains(p.holding.first)) unsure.insert(p.holding);
    unsure.insert(lagging.begin(), lagging.end());
    count_passed_over(vname, unsure);
    booking.unlock();
    // A stop checked before the record is written sizes from what the
    // journal said before the sync (left pending at worst); every fill
    // journalled after fills_before is added to the record whenever it is
    // written. A record the journal refuses is said, and the positions
    // stay as taken.
    if (fills_before && !taken.empty()) {
        std::lock_guard<WaitMutex> g(db_mutex_);
        if (db_)
            if (auto r = db_->record_position_sync(vname, taken, *fills_before, fetched_wall); !r.ok())
                QV_ERROR(kTarget, "database operation failed", {"op", "record_position_sync"},
                         {"exchange", vname}, {"error", r.error().text()});
    }
    if (!kept.empty())
        QV_WARN(kPositionsTarget,
                "positions kept as booked: fills came in while the venue's positions were read, which may or may "
                "not count them (the next sync_positions reconciles them)",
                {"exchange", vname}, {"positions", quote_ids(kept)});
    if (!kept_awaited.empty())
        QV_WARN(kPositionsTarget,
                "positions kept as booked: an order of unknown outcome is open there (or was when the fills were "
                "read), whose fills the venue's positions may count before any poll of this engine books them "
                "(a sync_positions after it is found reconciles them)",
                {"exchange", vname}, {"positions", quote_ids(kept_awaited)});
    if (!kept_lagging.empty())
        QV_WARN(kPositionsTarget,
                "positions kept as booked: fills were booked there within the venue's window before its "
                "positions were fetched, and a venue may list its positions later than its fills (the first "
                "sync_positions after the window takes the venue's figures)",
                {"exchange", vname}, {"window_secs", lag_secs}, {"positions", quote_ids(kept_lagging)});
    QV_INFO(kPositionsTarget, "positions reconciled", {"count", remote.size()});
    // Nothing is left for their stops to sell: they end here rather than
    // stay pending on a market no price may ever reach again (a settled
    // market's book is empty).
    if (fills_held.owns_lock()) fills_held.unlock();
    end_stops_of_gone(vname, gone);
    return static_cast<uint64_t>(remote.size());
}

EngineStatus Engine::status() const {
    EngineStatus s;
    s.running = true;
    s.total_realized_pnl = positions_.total_realized_pnl();
    s.total_unrealized_pnl = positions_.total_unrealized_pnl();
    double baseline;
    {
        std::lock_guard<std::mutex> g(baseline_mutex_);
        baseline = daily_pnl_baseline_;
    }
    s.kill_switch_active = risk_.kill_switch_active();
    s.kill_switch_reason = risk_.kill_switch_reason();
    s.open_orders = orders_.open_count();
    s.active_positions = positions_.active_positions();
    s.uptime_secs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(MonoClock::now() - start_).count());
    s.daily_pnl = s.total_realized_pnl + s.total_unrealized_pnl - baseline;
    return s;
}

}  // namespace quorvel
