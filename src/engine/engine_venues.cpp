// The engine's venue registry and the book simulator's book updates:
// registering secondary venues at run time (`add_exchange`), reporting the
// registered venues, building the network venues on the shared runtime,
// the Polymarket account queries, and handing a market's level-2 book to the simulator.
//
// The registry (`exchanges_`) changes only in `add_exchange`, which Python
// calls with the engine borrowed exclusively, so the shared methods read it
// without a lock. A venue, once registered, stays until the engine is
// released. A network venue is built after the argument and duplicate
// checks, so nothing (runtime, threads) is created for a refused call.
#include <algorithm>
#include <cmath>

#include <sqlite3.h>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "exchanges/alpaca.hpp"
#include "exchanges/book_sim.hpp"
#include "exchanges/coinbase.hpp"
#include "exchanges/ibkr.hpp"
#include "exchanges/hyperliquid.hpp"
#include "exchanges/kalshi.hpp"
#include "exchanges/limitless.hpp"
#include "exchanges/paper.hpp"
#include "exchanges/polymarket.hpp"
#include "exchanges/robinhood.hpp"
#include "core/quote.hpp"
#include "net/runtime.hpp"

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::engine";
// How often a venue's read mark that moved is journalled (the shutdown
// writes it at once). A mark that lags only makes the next run read back
// further; the seen set drops what the journal holds.
constexpr auto kReadMarkEvery = std::chrono::seconds(5);
// A venue's first mark stands this far before the engine's start, before
// every fill of the run's orders whatever the venue's clock.
constexpr double kFirstMarkLeadSecs = 60.0;
// The orders whose fills a read-back admits: those the journal shows open
// and those whose last row was written since this long before the
// read-back's start (a venue's clock may run ahead of ours).
constexpr double kKnownLeadSecs = 60.0;

// An open order taken back at the size the venue took. This version
// journals the size it sent, at the venue's precision, so such a size (or
// one within a step's float noise of a step) is the venue's. An earlier
// version journalled the size asked (0.6666666666666666) and sent it as its
// adapter wrote sizes then: at the venue's nearest step on Hyperliquid,
// Alpaca, Polymarket and Limitless (0.66666667, whichever the side), whole
// contracts rounded down on Kalshi; the order is taken back at that size
// (Exchange::earlier_sent_size), so that fills covering it close it and
// fills a step short leave it open. Where that version sent the size asked
// and the venue's own rounding decided (IBKR, Coinbase, Robinhood), what
// the venue took is not known: the order stays at the journalled size, and
// closes once its fills cover that, or cover the step below it and a
// look-up says it is filled (Engine::filled_at_least_size). The order is
// that order from now on, in memory and in the rows the journal gets of
// it: size, filled and remaining agree with each other. Whether it is
// filled then follows the fills booked under it at that size
// (nothing_remaining): the journal shows it open, and fills that cover the
// size journalled but not the one sent leave it partly filled. Returns
// whether the size changed; `least` is set to the least its venue can have
// taken (the step below) where that is not known.
bool at_sent_size(const Exchange& venue, Order& o, std::optional<double>& least) {
    if (!(o.size > 0.0) || !std::isfinite(o.size)) return false;
    double sent = o.size;
    if (const std::optional<double> earlier = venue.earlier_sent_size(o.size)) {
        sent = *earlier;
    } else {
        // A size within noise of a step rounds to that step either way.
        OrderRequest down = o.as_request(), nearest = down;
        down.order_side = OrderSide::Sell;
        nearest.order_side = OrderSide::Buy;
        if (venue.at_precision(down).ok() && venue.at_precision(nearest).ok()) {
            if (down.size == nearest.size) sent = down.size;
            else if (down.size > 0.0 && down.size < o.size) least = down.size;
        }
    }
    if (!(sent > 0.0) || !std::isfinite(sent) || sent == o.size) return false;
    o.size = sent;
    o.remaining_size = std::max(o.size - o.filled_size, 0.0);
    if (nothing_remaining(o.size - o.filled_size, o.size)) o.status = OrderStatus::Filled;
    else if (o.status == OrderStatus::Filled) o.status = OrderStatus::PartiallyFilled;
    return true;
}
}  // namespace

void Engine::tag_simulated_fills(const ExchangeBackend& venue) const {
    if (!db_) return;
    // The whole run id: a run's fill ids are then its own among every run
    // that ever wrote the journal, as the run ids are (an id already in the
    // journal is skipped as journalled, so a shorter tag two runs shared
    // would lose the later run's fill). Ids earlier runs wrote under a
    // shorter tag stay as they are.
    const std::string& tag = db_->run_id();
    if (PaperExchange* paper = venue.as_paper()) paper->set_fill_id_tag(tag);
    if (BookSimExchange* sim = venue.as_book_sim()) sim->set_fill_id_tag(tag);
    reserve_numbers_in_journal(venue);
}

void Engine::reserve_numbers_in_journal(const ExchangeBackend& venue) const {
    // Order ids continue after every number a run on this journal reserved
    // and every id of the venue the journal holds, so that neither a later
    // run nor another engine on the same journal ever writes another order
    // under an id it already holds. The placements reserve ahead with a
    // wait that Ctrl-C ends (ensure_order_number); the venue's own refill
    // waits as a journal write does.
    auto source = [this](const char* name) -> NumberBlocks::Source {
        return [this, name](uint64_t floor, uint64_t count) { return reserve_ids(name, floor, count, false); };
    };
    if (PaperExchange* paper = venue.as_paper()) paper->take_order_numbers_from(source("p"));
    if (BookSimExchange* sim = venue.as_book_sim()) sim->take_order_numbers_from(source("bs"));
}

DbResult<uint64_t> Engine::reserve_ids(std::string_view name, uint64_t floor, uint64_t count, bool stoppable) const {
    auto logged = [&](DbResult<uint64_t> r) {
        if (!r.ok() && !r.error().interrupted())
            QV_ERROR(kTarget, "database operation failed", {"op", "reserve_ids"}, {"ids", name},
                     {"error", r.error().text()});
        return r;
    };
    // A stoppable reservation waits for another connection's lock outside
    // the journal lock, as a stoppable row's write waits
    // (write_contingent_row).
    return journal_op<uint64_t>(
        stoppable,
        [&]() -> std::optional<DbResult<uint64_t>> {
            if (db_) return std::nullopt;
            DbResult<uint64_t> none = DbError(SQLITE_MISUSE, "no journal is open");
            return stoppable ? logged(std::move(none)) : std::move(none);
        },
        [&](Database& db) { return db.reserve_numbers(name, floor, count); }, logged);
}

Result<void> Engine::ensure_order_number(const std::string& venue_name) {
    if (!db_) return {};
    const ExchangeBackend* venue = find_venue(venue_name);
    NumberBlocks* numbers = nullptr;
    const char* name = nullptr;
    if (!venue) return {};
    if (const PaperExchange* paper = venue->as_paper()) numbers = &paper->order_numbers(), name = "p";
    if (const BookSimExchange* sim = venue->as_book_sim()) numbers = &sim->order_numbers(), name = "bs";
    if (!numbers) return {};
    auto r = numbers->ensure(1, [&](uint64_t floor, uint64_t count) { return reserve_ids(name, floor, count, true); });
    if (r.ok()) return {};
    if (r.error().interrupted()) raise_interrupt();
    return EngineError::order("order not sent to " + venue_name + ": the journal could not reserve its id: " +
                              r.error().text());
}

void Engine::give_back_numbers() {
    if (!db_) return;
    auto give_back = [&](const char* name, std::optional<std::pair<uint64_t, uint64_t>> rest) {
        if (rest)
            with_db("return_ids", [&](Database& db) { return db.return_numbers(name, rest->first, rest->second); });
    };
    for (const auto& [name, backend] : exchanges_) {
        if (PaperExchange* paper = backend.as_paper()) give_back("p", paper->give_back_order_numbers());
        if (BookSimExchange* sim = backend.as_book_sim()) give_back("bs", sim->give_back_order_numbers());
    }
    give_back("contingent_", contingent_.give_back_ids());
}

std::optional<DbError> Engine::read_venue(const std::string& name, const ExchangeBackend& venue, bool take_back,
                                          VenueReads& out) {
    if (!db_ || venue.is_simulated()) return std::nullopt;
    std::lock_guard<WaitMutex> g(db_mutex_);
    JournalReads read{*db_, std::nullopt};
    Database& db = *db_;
    // One read transaction: an order another engine settles meanwhile is
    // read in one of its states, not in both or neither.
    auto tx = read("venue_reads", db.begin());
    if (!read.unreadable) out.unknown = read("open_unknown_outcome_orders", db.open_unknown_outcome_orders(name));
    if (!read.unreadable && out.unknown && !out.unknown->empty() && venue.as_exchange().finds_unknown())
        out.waited = read("placement_waits", db.placement_waits(name));
    if (!read.unreadable) out.mark = read("fill_read_mark", db.fill_read_mark(name));
    if (!read.unreadable && out.mark && !*out.mark)
        out.first_mark_from = read("fill_read_back", db.fill_read_back(name));
    if (!read.unreadable && take_back) read_take_back(read, name, out.take_back.emplace());
    if (tx) (void)tx->commit();
    return std::move(read.unreadable);
}

std::optional<DbError> Engine::read_whole_before_taking(const VenueReads& reads) {
    if (!db_ || !reads.unknown) return std::nullopt;
    const bool takes = std::any_of(reads.unknown->begin(), reads.unknown->end(),
                                   [&](const Order& o) { return !orders_.contains(o.id); });
    if (!takes) return std::nullopt;
    RecoveryReads whole;
    return read_recovery(whole);
}

void Engine::restore_unknown_orders(const std::string& name, const ExchangeBackend& venue, VenueReads& read) {
    if (!db_ || venue.is_simulated() || !read.unknown) return;
    std::unordered_map<std::string, double> waited;
    if (read.waited)
        for (auto& [id, secs] : *read.waited) waited.emplace(std::move(id), secs);
    for (Order& o : *read.unknown) {
        if (orders_.contains(o.id)) continue;
        o.exchange = name;
        o.from_journal = true;
        venue.as_exchange().remember_unknown(o);
        // The never-placed bound counts on from what the runs before this
        // one waited, and this run's wait from now.
        const auto it = waited.find(o.id);
        venue.as_exchange().placement_waited(o.id, it != waited.end() ? it->second : 0.0);
        QV_WARN(kTarget, "order of unknown outcome restored from journal", {"order_id", quote_body(o.id)},
                {"market", o.market_id}, {"exchange", name});
        {
            // An earlier run's exit among them may be ended unfilled a bound
            // after this run's first whole read (end_unfilled_exits).
            std::lock_guard<std::mutex> g(settle_mutex_);
            unknown_exit_sent_.try_emplace(o.id, std::nullopt);
            // Its first look-up after a poll counts from its placement,
            // its journalled stamp converted once, here.
            unknown_placed_.try_emplace(o.id, mono_of_wall(o.created_at));
        }
        orders_.insert(std::move(o));
    }
}

void Engine::read_take_back(JournalReads& read, const std::string& name, TakeBackReads& out) {
    Database& db = read.db;
    out.open = read("open_acknowledged_orders", db.open_acknowledged_orders(name));
    if (out.open)
        for (const Order& o : *out.open)
            // Filled by its fills at the size journalled, an earlier version's
            // order may still be open at the size its venue took.
            if (o.filled_size > 0.0)
                if (auto ids = read("fill_ids_under", db.fill_ids_under(o.id))) out.fill_ids.emplace(o.id, std::move(*ids));
    // The fills the journal may lack: made while no engine ran, or polled by
    // the last run but not journalled before it ended.
    read_back_window(read, name, out.read_back, out.known);
}

void Engine::read_back_window(JournalReads& read, const std::string& name, std::optional<double>& from,
                              std::vector<std::string>& known) {
    auto since = read("fill_read_back", read.db.fill_read_back(name));
    if (!since || !*since) return;
    const double start = std::min(**since, now_secs());
    auto ids = read("orders_known_since", read.db.orders_known_since(name, start - kKnownLeadSecs));
    if (!ids) return;
    from = start;
    known = std::move(*ids);
}

std::optional<std::string> Engine::token_of(const Order& row) const {
    if (row.token_id && !row.token_id->empty()) return row.token_id;
    auto token = orders_.with_read(row.id, [](const Order& o) { return o.token_id; });
    if (token && *token && !(*token)->empty()) return std::move(*token);
    return std::nullopt;
}

void Engine::read_back_known(const std::string& name, const Exchange& adapter) {
    std::optional<double> from;
    std::vector<std::string> known;
    // The markets (and tokens) of the orders of unknown outcome the journal
    // shows open there, whose history is not read back: those holdings keep
    // what was booked until the order is found (sync_positions).
    std::optional<std::vector<std::string>> held;
    {
        std::lock_guard<WaitMutex> g(db_mutex_);
        JournalReads read{*db_, std::nullopt};
        read_back_window(read, name, from, known);
        if (from)
            if (auto open = read("open_unknown_outcome_orders", read.db.open_unknown_outcome_orders(name))) {
                held.emplace();
                for (const Order& o : *open) {
                    held->push_back(o.market_id);
                    if (auto token = token_of(o)) held->push_back(std::move(*token));
                }
            }
        // Kept as a failed read_db keeps it.
        if (read.unreadable && !unreadable_read_) unreadable_read_ = std::move(read.unreadable);
    }
    if (!from || !(*from > 0.0)) return;
    // Every fill the polls list but pass over as history (stamped before
    // this client started, by a venue clock behind ours) is read back too,
    // whatever its order: the venue's figures the sync takes count it, so
    // it is journalled here, before any snapshot of them; journalled later
    // by another engine whose client started earlier, it would be replayed
    // over such a snapshot, counted twice. Without the journal's orders of
    // unknown outcome, only the fills of the orders it knows.
    if (held) adapter.read_back_fills(*from, known, &*held);
    else if (!known.empty()) adapter.read_back_fills(*from, known);
}

void Engine::take_back_venue(const std::string& name, const ExchangeBackend& venue, TakeBackReads& read,
                             std::vector<Order>* entered) {
    if (!db_ || venue.is_simulated()) return;
    const Exchange& adapter = venue.as_exchange();
    // The orders the venue acknowledged that the journal still shows open.
    if (read.open) {
        // Orders whose journalled fills cover their size (a run that never
        // took the journal back booked them): filled, and journalled so,
        // never listed, cancelled or taken back again.
        std::vector<std::string> filled;
        for (Order& o : *read.open) {
            if (orders_.contains(o.id)) continue;
            o.exchange = name;
            o.from_journal = true;
            std::optional<double> least;
            if (at_sent_size(adapter, o, least))
                QV_INFO(kTarget, "order taken back at the size its venue took", {"order_id", quote_body(o.id)},
                        {"market", o.market_id}, {"exchange", name}, {"size", o.size},
                        {"filled_size", o.filled_size});
            if (least && o.is_open()) {
                std::lock_guard<std::mutex> g(settle_mutex_);
                unsure_sizes_.insert_or_assign(o.id, *least);
            }
            if (!o.is_open()) {
                QV_INFO(kTarget, "order filled by its journalled fills", {"order_id", quote_body(o.id)},
                        {"market", o.market_id}, {"exchange", name}, {"filled_size", o.filled_size});
                filled.push_back(o.id);
                orders_.insert(std::move(o));
                continue;
            }
            // Tracked at what the journal shows open: the fills it holds are
            // not taken off the order again when the read-back lists them.
            // Unread, the order is tracked at its whole size.
            const auto journalled = read.fill_ids.find(o.id);
            if (journalled != read.fill_ids.end() && o.filled_size > 0.0)
                adapter.remember_open(o, journalled->second);
            else
                adapter.remember_open(o);
            if (entered) entered->push_back(o);
            QV_INFO(kTarget, "open order restored from journal", {"order_id", quote_body(o.id)}, {"market", o.market_id},
                    {"exchange", name}, {"status", member_name(o.status)});
            orders_.insert(std::move(o));
        }
        journal_orders("order_fill", filled);
    }
    if (!read.read_back) return;
    QV_INFO(kTarget, "fill poll reads back to the journal's state", {"exchange", name}, {"since", *read.read_back},
            {"orders", read.known.size()});
    adapter.read_back_fills(*read.read_back, read.known);
    // The read-back reaches the venue's read mark (fill_read_back takes the
    // earliest): once it is done, this run's whole polls continue the mark.
    std::lock_guard<std::mutex> g(read_marks_mutex_);
    if (auto it = read_marks_.find(name); it != read_marks_.end()) it->second.may_advance = true;
}

// ---- fill read marks ----------------------------------------------------------------------------

void Engine::open_read_mark(const std::string& name, const ExchangeBackend& venue, const VenueReads& read) {
    if (!db_ || venue.is_simulated()) return;
    const std::optional<std::optional<double>>& stored = read.mark;
    // An unreadable mark is left as it is (this run never moves it); the
    // venue is still listed, so a refused fill row makes the snapshots
    // incomplete.
    ReadMark m;
    if (stored && *stored) {
        m.written = **stored;
    } else if (stored) {
        // No mark yet (a new journal, or one of an earlier version): every
        // order this run places is younger than the first one. A journal
        // of an earlier version may hold orders it shows open and fills
        // older than that: the first mark goes back as far as a read-back
        // after a restart would (the oldest open order, the newest fill
        // journalled), so that a fill made while no engine ran is read back
        // by a later run even when this one closes the order before reading
        // it; the mark then moves only once this run's recovery read back
        // from it.
        double first = now_secs() - kFirstMarkLeadSecs;
        const std::optional<std::optional<double>>& needed = read.first_mark_from;
        const bool older = needed && *needed && **needed < first;
        if (older) first = **needed;
        with_db("fill_read_mark", [&](Database& db) { return db.set_fill_read_mark(name, first, false); });
        m.may_advance = needed && !older;
        m.reached = m.written = first;
        m.written_at = MonoClock::now();
    }
    std::lock_guard<std::mutex> g(read_marks_mutex_);
    read_marks_.insert_or_assign(name, m);
}

Engine::FillPoll::FillPoll(Engine& e, std::string venue) : e_(&e), venue_(std::move(venue)) {
    std::lock_guard<std::mutex> g(e.read_marks_mutex_);
    auto it = e.read_marks_.find(venue_);
    if (it == e.read_marks_.end()) e_ = nullptr;
    else ++it->second.polls;
}

void Engine::FillPoll::end(std::optional<double> whole_since) {
    Engine* e = std::exchange(e_, nullptr);
    if (!e) return;
    {
        std::lock_guard<std::mutex> g(e->read_marks_mutex_);
        ReadMark& m = e->read_marks_.at(venue_);
        --m.polls;
        // Another poll under way may hold fills older than this window that
        // it has not journalled yet: the mark waits for a poll that ends alone.
        if (whole_since && std::isfinite(*whole_since) && m.polls == 0 && m.may_advance)
            m.reached = std::max(m.reached, *whole_since);
    }
    e->write_read_marks(false);
}

void Engine::hold_read_mark(const Fill& refused) {
    std::lock_guard<std::mutex> g(read_marks_mutex_);
    auto it = read_marks_.find(refused.exchange);
    if (it == read_marks_.end()) return;
    journal_lacks_fill_.store(true);
    // A fill without a usable stamp keeps the mark where it is for the run.
    const double ts = refused.timestamp;
    it->second.held = std::min(it->second.held, std::isfinite(ts) && ts > 0.0
                                                    ? ts
                                                    : -std::numeric_limits<double>::infinity());
}

void Engine::write_read_marks(bool now) {
    std::vector<std::pair<std::string, double>> due;
    {
        const auto at = MonoClock::now();
        std::lock_guard<std::mutex> g(read_marks_mutex_);
        for (auto& [name, m] : read_marks_) {
            const double to = std::min(m.reached, m.held);
            if (!(to > m.written) || (!now && at - m.written_at < kReadMarkEvery)) continue;
            m.written = to;
            m.written_at = at;
            due.emplace_back(name, to);
        }
    }
    for (const auto& [name, to] : due)
        with_db("fill_read_mark", [&](Database& db) { return db.set_fill_read_mark(name, to, true); });
}

double Engine::booked_under(const std::string& venue_id) {
    double booked = 0.0;
    {
        std::lock_guard<std::mutex> g(unheld_mutex_);
        if (auto it = unheld_fills_.find(venue_id); it != unheld_fills_.end()) {
            booked = it->second;
            unheld_fills_.erase(it);
        }
    }
    if (db_)
        if (auto j = read_db<double>("filled_under", [&](Database& db) { return db.filled_under(venue_id); }))
            if (std::isfinite(*j)) booked = std::max(booked, *j);
    return booked;
}

void Engine::take_booked_fills(Order& o, double booked) {
    if (!(booked > o.filled_size)) return;
    o.filled_size = booked;
    o.remaining_size = std::max(o.size - booked, 0.0);
    if (!o.is_open()) return;
    o.status = nothing_remaining(o.size - booked, o.size) ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
}

void Engine::book_foreign_under(const std::string& venue_id) {
    if (!db_) return;
    // One this run booked itself, whose row the journal refused, is held
    // already (as drop_journalled finds).
    auto foreign = read_db<std::vector<Fill>>("foreign_fills_under", [&](Database& db) {
        auto rows = db.foreign_fills_under(venue_id);
        if (rows.ok()) std::erase_if(rows.value(), [&](const Fill& f) { return booked_unjournalled(f.fill_id); });
        return rows;
    });
    if (!foreign || foreign->empty()) return;
    {
        // Seen from now on: a poll or read-back listing them again skips them.
        std::lock_guard<std::mutex> g(seen_mutex_);
        for (const Fill& f : *foreign) mark_seen(f.fill_id);
        evict_seen();
    }
    in_venue_order(*foreign);
    for (const Fill& f : *foreign) {
        if (counted_by_sync(f.fill_id)) {
            // A sync took its venue's figures after this engine's poll
            // passed it over: they count it.
            QV_INFO(kTarget, "fill another engine journalled first, counted by a sync already, for the order keyed "
                             "to it",
                    {"fill_id", quote_body(f.fill_id)}, {"order_id", quote_body(f.order_id)},
                    {"market", quote_body(f.market_id)}, {"size", f.size});
            continue;
        }
        QV_INFO(kTarget, "fill another engine journalled first, booked for the order keyed to it",
                {"fill_id", quote_body(f.fill_id)}, {"order_id", quote_body(f.order_id)},
                {"market", quote_body(f.market_id)}, {"size", f.size});
        if (apply_in_order(f)) note_booked_now(f);
    }
    append_fills(std::move(*foreign));
}

void Engine::find_unknown_orders(const std::string& name, const ExchangeBackend& venue) {
    if (!db_ || venue.is_simulated() || !venue.as_exchange().finds_unknown()) return;
    const Exchange& adapter = venue.as_exchange();
    for (const Order& o : orders_.open_orders()) {
        if (o.exchange != name || !o.venue_id_unknown) continue;
        auto found = adapter.find_unknown(o);
        // The answer came without any engine lock held: it counts only for
        // the order as it was asked about (a cancel may have closed it, or
        // keyed it to the venue's id, meanwhile), checked and applied under
        // the booking lock, which such a cancel takes too.
        const auto booking = booking_lock();
        const std::optional<Order> now = orders_.get(o.id);
        if (!now || !now->venue_id_unknown || now->status != o.status) {
            QV_WARN(kTarget, "look-up answer for an order of unknown outcome dropped: the order changed meanwhile",
                    {"order_id", quote_body(o.id)}, {"exchange", name},
                    {"status", now ? member_name(now->status) : "gone"});
            continue;
        }
        if (!found.ok()) {
            if (found.error().order_absent())
                (void)close_absent(o, found.error().detail());
            else
                // Not found, or the venue could not be asked: nothing is
                // known. Said as the checks after a poll say it, which
                // then say the same answer at DEBUG.
                say_unknown_stays_open(o, name, found.error());
            continue;
        }
        FoundOrder& f = found.value();
        // An id the engine already holds another order under is not taken.
        if (f.venue_id.empty() || f.venue_id == o.id || orders_.contains(f.venue_id)) {
            say_found_under_id_in_use(o, name, f.venue_id);
            continue;
        }
        // The venue's order from now on: its row under the venue's id takes
        // the place of its rows under the client id, in one transaction (as
        // a placement's answer does). Found canceled, expired or rejected it
        // ends so; otherwise it is open, and recovery's take-back enters it
        // from that row like every acknowledged order (its filled size from
        // the journalled fills, registered with the venue); a filled one is
        // completed by its fills, which the read-back books.
        const bool ends = f.closed && *f.closed != OrderStatus::Filled;
        Order row = o;
        row.id = f.venue_id;
        row.venue_id_unknown = false;
        row.status = ends ? *f.closed : o.status == OrderStatus::New ? OrderStatus::Submitted : o.status;
        // The fills booked under the venue's id before the look-up are the
        // order's (its row says so; an open one is taken back from it).
        take_booked_fills(row, booked_under(f.venue_id));
        const std::string reason =
            ends ? "closed at the venue: " + f.detail : "found at the venue by its client order id " + o.id;
        row.status_reason = reason;
        {
            std::lock_guard<WaitMutex> g(db_mutex_);
            if (auto r = db_->settle_pending_order(o.id, std::span<const Order>(&row, 1)); !r.ok()) {
                // The journal still holds it as of unknown outcome: so does the engine.
                QV_ERROR(kTarget, "database operation failed", {"op", "order_found_at_venue"},
                         {"error", r.error().text()}, {"order_id", quote_body(o.id)});
                continue;
            }
        }
        orders_.remove(o.id);
        exit_sales_.key(o.id, f.venue_id);
        risk_.forget_order(order_dedup_hash(o.market_id, o.side, o.order_side, o.size, o.price));
        if (ends) {
            // Its fills made before it ended, also while no engine ran.
            adapter.read_back_fills(o.created_at, {f.venue_id});
            QV_WARN(kTarget, "order of unknown outcome found closed at the venue", {"order_id", quote_body(o.id)},
                    {"venue_order_id", quote_body(f.venue_id)}, {"exchange", name},
                    {"reason", reason});
            orders_.insert(std::move(row));
            exit_sales_.ended(f.venue_id);
        } else {
            QV_INFO(kTarget, "order of unknown outcome found at the venue", {"order_id", quote_body(o.id)},
                    {"venue_order_id", quote_body(f.venue_id)}, {"exchange", name});
        }
    }
}

void Engine::close_ended(const std::vector<EndedOrder>& ended) {
    for (const EndedOrder& e : ended) {
        auto o = orders_.get(e.order_id);
        if (!o || !o->is_open()) continue;
        close_at_venue(*o, e.status, "closed at the venue: " + e.detail, "order_closed_at_venue",
                       "order closed as the venue reports it");
    }
}

void Engine::take_back_venues(std::map<std::string, std::vector<Order>>& entered, RecoveryReads& reads) {
    took_back_venues_.store(true);
    for (const auto& [name, backend] : exchanges_)
        if (auto it = reads.venues.find(name); it != reads.venues.end())
            take_back_venue(name, backend, it->second, &entered[name]);
}

CallResult<std::string> Engine::add_exchange(
    const std::string& exchange_type, const std::optional<std::string>& exchange_key,
    const std::optional<std::string>& exchange_secret, const std::optional<std::string>& exchange_passphrase,
    const std::optional<std::string>& clob_url, const std::optional<std::string>& api_url,
    const std::optional<std::string>& email, const std::optional<std::string>& password,
    const std::optional<std::string>& private_key, double paper_fee_rate, double paper_partial_fill_ratio,
    std::optional<double> paper_maker_fee_rate, std::optional<double> paper_taker_fee_rate,
    const std::optional<std::string>& funder, uint8_t signature_type) {
    // The book simulator can only be the primary venue.
    const auto kind = exchange_kind_from_key(exchange_type);
    if (!kind || *kind == ExchangeKind::BookSim) return PlainError::value("unknown exchange type: " + exchange_type);

    const bool paper = *kind == ExchangeKind::Paper;
    const double ratio = paper_partial_fill_ratio;
    if (paper && !(ratio > 0.0 && ratio <= 1.0))
        return PlainError::value("paper_partial_fill_ratio must be in (0.0, 1.0], got " + fmt_plain(ratio));
    if (exchanges_.contains(exchange_type)) return PlainError::value(exchange_type + " exchange already registered");
    if (!paper) {
        EngineConfig c;
        c.exchange_key = exchange_key;
        c.exchange_secret = exchange_secret;
        c.exchange_passphrase = exchange_passphrase;
        c.clob_url = clob_url;
        c.api_url = api_url;
        c.email = email;
        c.password = password;
        c.private_key = private_key;
        c.funder = funder;
        c.signature_type = signature_type;
        auto rt = shared_runtime();
        if (!rt.ok()) return std::move(rt).error();
        auto venue = build_network_venue(*kind, c, rt.value());
        if (!venue.ok()) return std::move(venue).error();
        // What the journal holds of the venue (its orders, its read mark,
        // and once recovery ran what it takes back) is read before the venue
        // is registered: a journal that cannot be read fails the call with
        // nothing taken back, the venue not registered (a later call may add
        // it) and, never asked, dropped.
        VenueReads reads;
        if (std::optional<DbError> failed = read_venue(exchange_type, venue.value(), took_back_venues_.load(), reads))
            return unreadable_journal("add_exchange", *failed);
        if (std::optional<DbError> failed = read_whole_before_taking(reads))
            return unreadable_journal("add_exchange", *failed);
        auto added = exchanges_.emplace(exchange_type, std::move(venue).value()).first;
        QV_INFO(kTarget, "added secondary exchange: " + exchange_type);
        restore_unknown_orders(exchange_type, added->second, reads);
        open_read_mark(exchange_type, added->second, reads);
        if (reads.take_back) take_back_venue(exchange_type, added->second, *reads.take_back);
        return exchange_type;
    }

    auto venue = PaperExchange::create(paper_maker_fee_rate.value_or(paper_fee_rate),
                                       paper_taker_fee_rate.value_or(paper_fee_rate), ratio);
    if (!venue.ok()) return std::move(venue).error();
    auto [it, inserted] = exchanges_.emplace(exchange_type, ExchangeBackend::paper(std::move(venue).value()));
    tag_simulated_fills(it->second);
    QV_INFO(kTarget, "added secondary exchange: " + exchange_type);
    return exchange_type;
}

CallResult<std::shared_ptr<net::Runtime>> Engine::shared_runtime() {
    if (!runtime_) {
        auto rt = net::Runtime::create(2);
        if (!rt.ok()) return PlainError::runtime("failed to create runtime: " + rt.error());
        runtime_ = std::move(rt).value();
    }
    return runtime_;
}

CallResult<ExchangeBackend> Engine::build_network_venue(ExchangeKind kind, const EngineConfig& c,
                                                        std::shared_ptr<net::Runtime> runtime) {
    switch (kind) {
        case ExchangeKind::Kalshi: {
            auto client = KalshiClient::create({c.email, c.password, c.exchange_key, c.api_url}, std::move(runtime));
            if (!client.ok()) return std::move(client).error();
            return ExchangeBackend::kalshi(std::move(client).value());
        }
        case ExchangeKind::Polymarket: {
            PolymarketClient::Settings s;
            s.api_key = c.exchange_key.value_or("");
            s.api_secret = c.exchange_secret.value_or("");
            s.api_passphrase = c.exchange_passphrase.value_or("");
            s.private_key = c.private_key;
            s.clob_url = c.clob_url;
            s.funder = c.funder;
            s.signature_type = c.signature_type;
            auto client = PolymarketClient::create(std::move(s), std::move(runtime));
            if (!client.ok()) return std::move(client).error();
            return ExchangeBackend::polymarket(std::move(client).value());
        }
        case ExchangeKind::Robinhood: {
            auto client = RobinhoodClient::create(c.exchange_key.value_or(""), c.api_url, std::move(runtime));
            if (!client.ok()) return std::move(client).error();
            return ExchangeBackend::robinhood(std::move(client).value());
        }
        case ExchangeKind::Limitless: {
            LimitlessClient::Settings s;
            s.api_key = c.exchange_key.value_or("");
            s.owner_id = c.exchange_passphrase.value_or("");
            s.private_key = c.private_key;
            s.api_url = c.api_url;
            auto client = LimitlessClient::create(std::move(s), std::move(runtime));
            if (!client.ok()) return std::move(client).error();
            return ExchangeBackend::limitless(std::move(client).value());
        }
        case ExchangeKind::Coinbase: {
            CoinbaseClient::Settings s;
            s.api_key_name = c.exchange_key.value_or("");
            s.private_key_pem = c.exchange_secret.value_or("");
            s.api_url = c.api_url;
            auto client = CoinbaseClient::create(std::move(s), std::move(runtime));
            if (!client.ok()) return std::move(client).error();
            return ExchangeBackend::coinbase(std::move(client).value());
        }
        case ExchangeKind::Ibkr: {
            auto client = IbkrClient::create({c.exchange_key.value_or(""), c.exchange_secret.value_or(""), c.api_url},
                                             std::move(runtime));
            if (!client.ok()) return std::move(client).error();
            return ExchangeBackend::ibkr(std::move(client).value());
        }
        case ExchangeKind::Alpaca: {
            auto client = AlpacaClient::create(c.exchange_key.value_or(""), c.exchange_secret.value_or(""), c.api_url,
                                               AlpacaClient::paper_for(c.api_url), std::move(runtime));
            if (!client.ok()) return std::move(client).error();
            return ExchangeBackend::alpaca(std::move(client).value());
        }
        case ExchangeKind::Hyperliquid: {
            if (!c.private_key) return PlainError::value("hyperliquid requires private_key");
            // api_url: absent for mainnet, "testnet" for the testnet host, any
            // other text as the base URL (mainnet signing).
            HyperliquidClient::Settings s;
            s.private_key = *c.private_key;
            s.testnet = c.api_url && *c.api_url == "testnet";
            if (c.api_url && !s.testnet) s.base_url = c.api_url;
            s.vault_address = c.exchange_passphrase;
            auto client = HyperliquidClient::create(std::move(s), std::move(runtime));
            if (!client.ok()) return std::move(client).error();
            return ExchangeBackend::hyperliquid(std::move(client).value());
        }
        default:
            // Paper and the book simulator are built by their callers.
            return PlainError::value("exchange type \"" + std::string(exchange_kind_key(kind)) +
                                     "\" is not a network venue");
    }
}

CallResult<bool> Engine::check_order_scoring(const std::string& order_id, const std::optional<std::string>& exchange) {
    auto venue = resolve(exchange);
    if (!venue.ok()) return std::move(venue).error();
    const PolymarketClient* poly = venue.value().backend->as_polymarket();
    if (!poly) return false;
    auto r = poly->check_order_scoring(order_id);
    if (!r.ok()) return PlainError::runtime("order scoring check failed: " + r.error().to_string());
    return r.value();
}

CallResult<std::tuple<double, double>> Engine::get_balance_allowance(const std::optional<std::string>& exchange) {
    auto venue = resolve(exchange);
    if (!venue.ok()) return std::move(venue).error();
    const PolymarketClient* poly = venue.value().backend->as_polymarket();
    if (!poly) return PlainError::value("get_balance_allowance is only supported for Polymarket");
    auto r = poly->get_balance_allowance(std::nullopt);
    if (!r.ok()) return PlainError::runtime("balance allowance check failed: " + r.error().to_string());
    return std::tuple<double, double>{r.value().first, r.value().second};
}

CallResult<std::tuple<double, double>> Engine::get_token_balance_allowance(const std::string& token_id,
                                                                           const std::optional<std::string>& exchange) {
    auto venue = resolve(exchange);
    if (!venue.ok()) return std::move(venue).error();
    const PolymarketClient* poly = venue.value().backend->as_polymarket();
    if (!poly) return PlainError::value("get_token_balance_allowance is only supported for Polymarket");
    auto r = poly->get_balance_allowance(token_id);
    if (!r.ok()) return PlainError::runtime("token balance allowance check failed: " + r.error().to_string());
    return std::tuple<double, double>{r.value().first, r.value().second};
}

CallResult<void> Engine::register_limitless_exchange_address(const std::string& slug, const std::string& address_hex,
                                                             const std::optional<std::string>& exchange) {
    const std::string name = exchange.value_or("limitless");
    const ExchangeBackend* venue = find_venue(name);
    if (!venue) return PlainError::value("exchange '" + name + "' not registered");
    const LimitlessClient* limitless = venue->as_limitless();
    if (!limitless) return PlainError::value("exchange '" + name + "' is not a Limitless exchange");
    auto r = limitless->register_exchange_address(slug, address_hex);
    if (!r.ok()) return PlainError::value("failed to register exchange address: " + r.error().to_string());
    return {};
}

std::vector<std::string> Engine::exchange_names() const {
    std::vector<std::string> names;
    names.reserve(exchanges_.size());
    for (const auto& [name, backend] : exchanges_) names.push_back(name);
    return names;
}

CallResult<void> Engine::update_book(const std::string& market_id, std::vector<std::pair<double, double>> bids,
                                     std::vector<std::pair<double, double>> asks, double timestamp,
                                     const std::optional<std::string>& exchange) {
    auto venue = resolve(exchange);
    if (!venue.ok()) return std::move(venue).error();
    BookSimExchange* sim = venue.value().backend->as_book_sim();
    if (!sim) return PlainError::value("update_book is only supported on BookSim exchanges");
    // Levels with prices or sizes that are not finite or below zero are
    // refused whole: the walk would turn them into fills the engine refuses.
    auto r = sim->update_book(market_id, std::move(bids), std::move(asks), timestamp);
    if (!r.ok()) return PlainError::value(r.error().detail());
    return {};
}

}  // namespace quorvel
