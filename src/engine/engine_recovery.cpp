// State recovery: an engine started on an existing journal rebuilds its
// positions, its seen-fill set and its list of recent fills from what the
// journal holds, and lists the orders the journal still shows open.
//
// Positions come from the latest complete snapshot batch plus every fill
// journalled after it. A batch is complete when the engine that wrote it
// held every fill journalled before it: it opened a journal without fills
// or snapshots, or it ran recover_state first. A run that did neither
// snapshots only what it saw itself, so its batches are skipped and the
// fills they leave out are replayed from an earlier complete batch (or from
// the first fill): recovered positions hold every journalled fill whatever
// earlier runs did. A batch written before completeness was recorded counts
// as complete. A batch records the rowid of the last fills row its positions
// include, and the fills with a greater rowid are replayed in the order they
// were journalled, whatever their timestamps: a venue's fill is stamped with
// the venue's time and may be journalled well after it, or before a batch
// stamped earlier by a clock that is behind the venue's. A batch written
// before the rowid was recorded keeps the rule of its time: the fills
// stamped at or after the batch time, in timestamp order. Without a batch
// every fill is replayed in journal order.
//
// Recovery must count every journalled fill once, whether it runs
// on a new engine, runs a second time, or runs on an engine that has already
// traded on this journal itself (another engine's fills included, which
// its polls found journalled and dropped). So it rebuilds from the journal:
// - a position the batch restores is reset to its snapshot state, and one
//   the batch does not hold that a fill since the batch touches is reset to
//   nothing; every fill since the batch is applied to them again (that
//   rebuilds them exactly, whatever this engine saw or booked before);
// - any other position is left as the engine holds it. Only a replay by
//   timestamp (a batch of an earlier version) rebuilds no more than the
//   batch restores: the rows journalled late that it leaves out are in the
//   engine's own positions, which take only the fills it has not seen;
// - the newest replayed fill ids, as many as the seen set keeps, enter it;
//   the fills the batch includes are not read at all, so recovery costs the
//   fills since the batch, not the journal's history, and the set stays
//   within its bound. A venue that reports an older fill again is skipped
//   by the journal's look-up at booking (Engine::drop_journalled).
// - each order the engine holds counts the fills the journal holds of it,
//   another engine's included (Engine::count_journalled_fills): from now on
//   its polls drop those rows as held, so one it had not applied is applied
//   here, once, and the order closes once its fills cover it (its bracket's
//   legs arm from it).
// - a fill this run booked whose row the journal refused is booked again
//   where the recovery rebuilt its position, right after the fill the run
//   journalled before it, and its row is written then;
// - a sell replayed beyond what was held waits for a buy of its position
//   at its venue stamped no later than it (a row journalled after the
//   sell's, or a fill the read-back books), which it then sells from: the
//   rule the live booking keeps (Engine::apply_in_order), so the replay
//   of the rows the run journalled gives the positions the run had.
// Before the positions, each network venue looks the orders of unknown
// outcome up by their client ids (Engine::find_unknown_orders), takes back
// the orders it acknowledged that the journal still shows open (each at the
// size the venue took: at_sent_size), and its
// next fill polls read back to the journal's state (Engine::take_back_venue).
// After the positions, each order taken back is asked about at its venue
// where the venue can look it up (Engine::check_taken_back), so that one
// the venue closed is closed here too. The whole run holds the recovery
// lock, which every cancel holds shared: no cancel meets it halfway.
//
// A snapshot row or journalled fill with a non-finite number is refused, and
// so is one whose finite numbers would take its position or the book's
// totals past the float limit (the P&L is never recovered as an infinity).
//
// Everything taken back is read first, in one read transaction
// (read_recovery), and applied only then: with it, which of the fills
// whose rows the journal refused this run it holds by now. A journal that
// cannot be read (a table SQLite reports malformed, an I/O error, a
// missing table: see Database::unreadable) fails the call, nothing
// applied and no venue asked;
// any other failed read (the file stayed locked) is logged and counts as
// having found nothing, and a row that cannot be interpreted skips itself.
// The database mutex is never held while positions are changed.
#include <functional>
#include <optional>
#include <unordered_set>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "core/quote.hpp"

#include <cmath>

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::engine";
constexpr const char* kPositionsTarget = "_quorvel::positions";

bool snapshot_row_finite(const Position& p) {
    return std::isfinite(p.size) && std::isfinite(p.avg_entry_price) && std::isfinite(p.realized_pnl) &&
           std::isfinite(p.unrealized_pnl) && std::isfinite(p.multiplier);
}

// The book's three totals, kept alongside a recovery so that a row or fill
// that would take one past the float limit is refused (finite numbers that
// add up to an infinite P&L are as poisonous as an infinite row).
struct Totals {
    double realized, unrealized, notional;
    static double notional_of(const Position& p) { return p.avg_entry_price * p.size * p.multiplier; }
    bool finite() const { return std::isfinite(realized) && std::isfinite(unrealized) && std::isfinite(notional); }
    // The totals with `p` in place of `old` (nothing when absent); nullopt
    // when p's notional, or a total that was finite, would not be finite.
    std::optional<Totals> with(const Position& p, const std::optional<Position>& old) const {
        Totals t{realized + p.realized_pnl, unrealized + p.unrealized_pnl, notional + notional_of(p)};
        if (old) {
            t.realized -= old->realized_pnl;
            t.unrealized -= old->unrealized_pnl;
            t.notional -= notional_of(*old);
        }
        if (!std::isfinite(notional_of(p)) || (finite() && !t.finite())) return std::nullopt;
        return t;
    }
};

struct KeyHash {
    size_t operator()(const std::pair<std::string, Side>& k) const noexcept {
        return std::hash<std::string>{}(k.first) * 3 + static_cast<size_t>(k.second);
    }
};
}  // namespace

CallResult<uint64_t> Engine::recover_state() {
    // No cancel runs while the journal is taken back and its orders are
    // checked at their venues: none meets an order asked about or entered
    // halfway.
    const auto recovery = recovery_lock();
    // Ctrl-C while it waited for the cancels under way: nothing is taken back.
    if (recovery.stopped) return uint64_t{0};
    // Everything taken back is read before it is applied (recover_journal):
    // a journal that cannot be read (a damaged table, an I/O error) is said,
    // and nothing of it is applied, so the run never trades on from part of
    // a state. Where orders of unknown outcome are to be looked up, it is
    // read once before that too, so that no venue is asked on its account.
    if (db_ && look_ups_due()) {
        RecoveryReads whole;
        if (std::optional<DbError> failed = read_recovery(whole)) return unreadable_journal("recover_state", *failed);
    }
    std::map<std::string, std::vector<Order>> taken;
    auto recovered = recover_journal(taken);
    if (!recovered.ok()) return unreadable_journal("recover_state", recovered.error());
    const uint64_t active = recovered.value();
    // Each order taken back is asked about where its venue can be asked
    // (holding no engine lock while the venue answers), so that one the
    // venue closed meanwhile is closed here too.
    const KeepSentValues keep_masked;
    for (const auto& [name, orders] : taken)
        if (const ExchangeBackend* venue = find_venue(name)) check_taken_back(*venue, orders);
    // So is each exit an earlier run's shutdown cancelled that its stop waits on.
    look_up_shutdown_exits({});
    warn_unsettled();
    return active;
}

std::optional<DbError> Engine::read_recovery(RecoveryReads& out) {
    std::lock_guard<WaitMutex> g(db_mutex_);
    JournalReads read{*db_, std::nullopt};
    Database& db = *db_;
    // One read transaction: what is read is one state of the journal,
    // whatever another engine writes meanwhile (the fills read and the
    // newest fills row above all).
    auto tx = read("recovery", db.begin());
    for (const auto& [name, backend] : exchanges_)
        if (!backend.is_simulated() && !read.unreadable) read_take_back(read, name, out.venues[name]);
    if (!read.unreadable) out.fired = read("fired_exits", db.fired_exits());
    if (out.fired)
        for (const Database::FiredExit& f : *out.fired) {
            if (read.unreadable) break;
            auto row = read("latest_order", db.latest_order(f.order_id));
            if (!row) continue;
            // What an exit the last shutdown cancelled sold (await_shutdown_exits).
            if (*row && (*row)->status == OrderStatus::Canceled && (*row)->status_reason == "engine_shutdown")
                if (auto sold = read("journalled_fill_size", db.journalled_fill_size(f.order_id)))
                    out.exit_filled.emplace(f.order_id, *sold);
            out.exit_rows.emplace(f.order_id, std::move(*row));
        }
    out.contingent_changes = contingent_.changes();
    if (!read.unreadable) out.contingent = read("pending_contingent_orders", db.pending_contingents());
    if (out.contingent)
        for (const ContingentRow& r : *out.contingent) {
            if (read.unreadable) break;
            if (!r.entry_order_id || out.entries.contains(*r.entry_order_id)) continue;
            if (auto rec = read("contingent_entry", db.entry_record(*r.entry_order_id)))
                out.entries.emplace(*r.entry_order_id, *rec);
        }
    if (!read.unreadable) out.batch = read("latest_position_snapshot", db.latest_position_snapshot());
    // The fills after the batch: after its last fill row, or every fill
    // without a batch; only a batch written before the row was recorded is
    // replayed by timestamp. The ones it includes are not read: the seen
    // set need not hold them, as the journal's look-up at booking
    // (Engine::drop_journalled) drops a fill it holds that a venue lists
    // again, so recovery reads the fills since the batch, not the history.
    if (!read.unreadable) {
        // The batch's time is above 0 exactly when its rows were read.
        const double since = out.batch ? out.batch->batch : 0.0;
        std::optional<int64_t> after_row;
        if (!(since > 0.0)) after_row = 0;
        else if (out.batch->last_fill_rowid) after_row = *out.batch->last_fill_rowid;
        if (auto through = read("fills_since", db.last_fill_rowid())) {
            out.through = *through;
            out.fills = read("fills_since", after_row ? db.fills_after_rowid(*after_row) : db.fills_since(since));
        }
        // The orders another engine journalled a fill of since this one took
        // the journal back: the recovery makes those rows held, which its
        // polls then drop, so each order it holds counts them now.
        if (out.fills && !read.unreadable)
            if (auto filled = read("orders_with_foreign_fills", db.orders_with_foreign_fills()))
                out.order_fills = std::move(*filled);
    }
    // Which fills this run booked with a refused row the journal holds by
    // now outside the fills read (another engine's read-back wrote them
    // before the batch, which counts them): read in this transaction, as
    // of the batch read; a journal that cannot say fails the call rather
    // than have one booked again on top of the batch.
    if (out.fills && !read.unreadable && !unjournalled_fills_.empty()) {
        std::unordered_set<std::string_view> replayed;
        for (const Fill& f : *out.fills) replayed.insert(f.fill_id);
        for (const Unjournalled& u : unjournalled_fills_) {
            if (read.unreadable) break;
            if (replayed.contains(u.fill.fill_id) || out.journalled.contains(u.fill.fill_id)) continue;
            if (auto in = read("fill_journalled", db.fill_journalled(u.fill.fill_id)); in && *in)
                out.journalled.insert(u.fill.fill_id);
        }
    }
    if (tx) (void)tx->commit();
    return std::move(read.unreadable);
}

bool Engine::look_ups_due() const {
    for (const Order& o : orders_.open_orders()) {
        if (!o.venue_id_unknown) continue;
        const ExchangeBackend* venue = find_venue(o.exchange);
        if (venue && !venue->is_simulated() && venue->as_exchange().finds_unknown()) return true;
    }
    return false;
}

PlainError Engine::unreadable_journal(const char* call, const DbError& e) {
    journal_refused_.store(true);
    return PlainError::runtime(std::string(call) + ": cannot read the journal " + journal_path_ + ": " + e.text() +
                               "; nothing was taken back from it");
}

Result<uint64_t, DbError> Engine::recover_journal(std::map<std::string, std::vector<Order>>& taken) {
    // The orders of unknown outcome are looked up at their venues first,
    // holding no engine lock while the venues answer: those found are then
    // taken back under the venue's id like the acknowledged ones. The values
    // the look-ups sent stay masked until the orders found are logged.
    std::optional<KeepSentValues> keep_masked(std::in_place);
    for (const auto& [name, backend] : exchanges_) find_unknown_orders(name, backend);
    // No fill is booked and no snapshot taken while the journal is taken back.
    const auto booking = booking_lock();
    // What is taken back is read whole now, with what the look-ups
    // journalled and no fill booked since, before any of it is applied.
    RecoveryReads reads;
    if (!db_) return positions_.active_positions();
    if (std::optional<DbError> failed = read_recovery(reads)) return std::move(*failed);
    // 0. The venues' open orders, and how far their fill polls read back.
    take_back_venues(taken, reads);
    keep_masked.reset();
    restore_contingent_orders(reads);
    // 1. The latest snapshot batch.
    auto& batch = reads.batch;

    std::unordered_set<std::pair<std::string, Side>, KeyHash> restored;
    if (batch && !batch->positions.empty()) {
        QV_INFO(kTarget, "restoring positions from snapshot", {"count", batch->positions.size()},
                {"snapshot_ts", batch->batch});
        size_t count = 0;
        Totals totals{positions_.total_realized_pnl(), positions_.total_unrealized_pnl(),
                      positions_.portfolio_notional()};
        for (Position& p : batch->positions) {
            // A row with a non-finite number is refused, as non-finite fills
            // are: an infinite or NaN size or price would poison the totals.
            if (!snapshot_row_finite(p)) {
                QV_ERROR(kPositionsTarget, "skipping snapshot row with non-finite numeric field",
                         {"market_id", p.market_id}, {"side", member_name(p.side)}, {"size", p.size},
                         {"avg_entry_price", p.avg_entry_price}, {"realized_pnl", p.realized_pnl},
                         {"unrealized_pnl", p.unrealized_pnl}, {"multiplier", p.multiplier},
                         {"snapshot_ts", batch->batch});
                continue;
            }
            auto next = totals.with(p, positions_.get(p.market_id, p.side));
            if (!next) {
                QV_ERROR(kPositionsTarget, "skipping snapshot row that would take the totals past the float limit",
                         {"market_id", p.market_id}, {"side", member_name(p.side)}, {"size", p.size},
                         {"avg_entry_price", p.avg_entry_price}, {"realized_pnl", p.realized_pnl},
                         {"unrealized_pnl", p.unrealized_pnl}, {"snapshot_ts", batch->batch});
                continue;
            }
            totals = *next;
            restored.emplace(p.market_id, p.side);
            positions_.insert(std::move(p));
            ++count;
        }
        positions_.recompute_totals();
        QV_INFO(kPositionsTarget, "positions restored from snapshot", {"count", count});
    }
    // A rebuilt position's sells wait again from its replay on.
    const auto forget_oversold = [&](const auto& keys) {
        for (auto it = oversold_.begin(); it != oversold_.end();)
            it = keys.contains(it->first) ? oversold_.erase(it) : std::next(it);
        any_oversold_.store(!oversold_.empty());
    };
    forget_oversold(restored);
    // The batch id is above 0 exactly when its rows were read.
    const double since = batch ? batch->batch : 0.0;
    // The journal's own order: after the batch's last fill row, or every
    // fill without a batch. Only a batch written before the row was
    // recorded is replayed by timestamp.
    std::optional<int64_t> after_row;
    if (!(since > 0.0))
        after_row = 0;
    else if (batch->last_fill_rowid)
        after_row = *batch->last_fill_rowid;

    // 2. The fills after the batch (read with it).
    if (!reads.fills) return positions_.active_positions();
    std::vector<Fill>& fills = *reads.fills;
    // Both reads went through: once the fills below are applied, the
    // positions hold every journalled fill, and later snapshots may serve
    // as a recovery base. (A failed read leaves that as it was.)
    const bool took_journal = batch.has_value();

    // Replayed in the journal's order, the fills after the batch are all
    // the journal holds beyond it: every position they touch is rebuilt
    // from the batch (or from nothing, where the batch holds none) and
    // takes each of them, whether or not this engine saw it before. A
    // fill seen is not always one booked: a poll drops a fill another
    // engine journalled first. Only a replay by timestamp (a batch of an
    // earlier version, which leaves out rows journalled late) keeps the
    // positions it does not restore and adds to them what was not seen.
    std::unordered_set<std::pair<std::string, Side>, KeyHash> rebuilt = restored;
    if (after_row) {
        for (const Fill& f : fills)
            if (f.numbers_finite() && !restored.contains({f.market_id, f.side})) rebuilt.emplace(f.market_id, f.side);
        if (rebuilt.size() > restored.size()) {
            positions_.remove_if([&](const Position& p) {
                return rebuilt.contains({p.market_id, p.side}) && !restored.contains({p.market_id, p.side});
            });
            positions_.recompute_totals();
            forget_oversold(rebuilt);
        }
    }
    // A rebuilt position holds what the journal holds: the fills a sync
    // counted or a poll passed over there are the replay's to count.
    forget_counted([&](const Holding& h) { return rebuilt.contains(h); });

    // 3. The seen-fill set: which replayed fills this engine already counted
    // (asked before the set changes), then the newest replayed ids enter it
    // in journal order, as many as it keeps: the set stays within its bound
    // whatever the journal's length.
    std::vector<char> seen_before(fills.size(), 0);
    {
        std::lock_guard<std::mutex> g(seen_mutex_);
        for (size_t i = 0; i < fills.size(); ++i) {
            // A fill the position book refuses (non-finite numbers) is refused
            // everywhere, the seen set included.
            if (!fills[i].numbers_finite()) seen_before[i] = 2;
            else seen_before[i] = seen_.contains(fills[i].fill_id) ? 1 : 0;
        }
        const size_t first = fills.size() > kSeenEvictAbove ? fills.size() - kSeenEvictAbove : 0;
        for (size_t k = first; k < fills.size(); ++k) {
            if (fills[k].numbers_finite()) mark_seen(fills[k].fill_id);
            evict_seen();
        }
    }
    // The fills this run booked whose rows the journal refused and still
    // lacks: booked again where their positions were rebuilt, each after
    // the journalled fill this run wrote before it (before the replay when
    // that one is not replayed), their rows written afterwards.
    std::vector<Unjournalled> lacking = take_unjournalled([&](const std::unordered_set<std::string>& ids) {
        std::unordered_set<std::string> held;
        for (const Fill& f : fills)
            if (ids.contains(f.fill_id)) held.insert(f.fill_id);
        // A row written before the batch (by another engine's read-back) is
        // in its positions already.
        for (const std::string& id : reads.journalled)
            if (ids.contains(id)) held.insert(id);
        return held;
    });
    // Each order this engine holds counts every fill the journal holds of
    // it, whichever engine journalled it, once.
    count_journalled_fills(reads.order_fills, lacking);
    std::unordered_map<std::string_view, std::vector<const Fill*>> put_back;
    uint64_t booked_again = 0;
    auto book_again = [&](const Fill& f) {
        if (apply_in_order(f)) ++booked_again;
    };
    if (!lacking.empty()) {
        std::unordered_set<std::string_view> replayed;
        for (const Fill& f : fills) replayed.insert(f.fill_id);
        for (const Unjournalled& u : lacking) {
            // A position the recovery did not rebuild counts it still.
            if (!rebuilt.contains({u.fill.market_id, u.fill.side})) continue;
            if (replayed.contains(u.after)) put_back[u.after].push_back(&u.fill);
            else book_again(u.fill);
        }
    }
    auto book_after = [&](const Fill& f) {
        if (put_back.empty()) return;
        const auto it = put_back.find(f.fill_id);
        if (it == put_back.end()) return;
        for (const Fill* u : it->second) book_again(*u);
        put_back.erase(it);
    };
    if (fills.empty()) {
        write_unjournalled(std::move(lacking), booked_again, took_journal);
        if (took_journal) hold_journal_state(reads.through);
        return positions_.active_positions();
    }

    if (after_row && since > 0.0)
        QV_INFO(kTarget, "replaying fills for recovery", {"count", fills.size()}, {"since", since},
                {"after_fill_rowid", *after_row});
    else
        QV_INFO(kTarget, "replaying fills for recovery", {"count", fills.size()}, {"since", since});

    // 4. Apply: rebuilt positions take every fill since their batch, the
    // others (in a replay by timestamp) only the fills not counted yet.
    // Whether the fill just booked left its position and the totals finite
    // (totals that were not finite before it cannot be held against it).
    auto totals = [&] {
        return Totals{positions_.total_realized_pnl(), positions_.total_unrealized_pnl(),
                      positions_.portfolio_notional()};
    };
    auto booking_finite = [&](const Fill& f, bool totals_were_finite) {
        const std::optional<Position> p = positions_.get(f.market_id, f.side);
        return (!p || (snapshot_row_finite(*p) && std::isfinite(Totals::notional_of(*p)))) &&
               (!totals_were_finite || totals().finite());
    };
    std::vector<Fill> fresh;
    uint64_t skipped = 0;
    const auto replay = [&](size_t i) {
        const Fill& f = fills[i];
        if (seen_before[i] == 2) {
            positions_.apply_fill(f);  // refused, with the book's warning
            return;
        }
        if (seen_before[i] && !rebuilt.contains({f.market_id, f.side})) {
            // Passed over, it still ends the wait of the sells it ended live.
            drop_stale_oversold(f);
            ++skipped;
            return;
        }
        // A fill the book refuses (non-finite numbers) is refused everywhere.
        const std::optional<Position> before = positions_.get(f.market_id, f.side);
        const bool totals_were_finite = totals().finite();
        // A sell beyond the position waits for a buy stamped before it.
        if (!apply_in_order(f)) return;
        if (!booking_finite(f, totals_were_finite)) {
            // Finite numbers that add up past the float limit: the position
            // goes back to what it was and the fill is not booked.
            QV_ERROR(kPositionsTarget, "skipping journalled fill that would take the P&L past the float limit",
                     {"fill_id", f.fill_id}, {"market_id", f.market_id}, {"side", member_name(f.side)},
                     {"price", f.price}, {"size", f.size}, {"fee", f.fee});
            if (before)
                positions_.insert(*before);
            else
                positions_.remove_if([&](const Position& p) { return p.market_id == f.market_id && p.side == f.side; });
            positions_.recompute_totals();
            return;
        }
        if (!seen_before[i]) fresh.push_back(f);
    };
    for (size_t i = 0; i < fills.size(); ++i) {
        replay(i);
        book_after(fills[i]);
    }
    if (skipped > 0) QV_DEBUG(kTarget, "recovery skipped fills already counted", {"count", skipped});
    append_fills(std::move(fresh));
    if (booked_again > 0) positions_.recompute_totals();
    write_unjournalled(std::move(lacking), booked_again, took_journal);
    if (took_journal) hold_journal_state(reads.through);
    return positions_.active_positions();
}

void Engine::count_journalled_fills(const std::vector<std::pair<std::string, double>>& journalled,
                                    const std::vector<Unjournalled>& lacking) {
    if (journalled.empty()) return;
    std::unordered_map<std::string_view, double> unwritten;
    for (const Unjournalled& u : lacking) unwritten[u.fill.order_id] += u.fill.size;
    struct Raised {
        std::string id;
        double from, to;
    };
    std::vector<Raised> raised;
    {
        // A stashed fill (its order was being keyed) is journalled but not
        // applied yet: its order is left to the drain, which applies it, and
        // no drain starts meanwhile.
        std::lock_guard<std::mutex> g(deferred_mutex_);
        for (const auto& [id, size] : journalled) {
            if (deferred_.contains(id) || draining_.contains(id)) continue;
            const auto more = unwritten.find(id);
            const double counted = size + (more != unwritten.end() ? more->second : 0.0);
            if (!std::isfinite(counted)) continue;
            // Beyond the rounding of sums taken in another order.
            const auto from = orders_.with_write(id, [&](Order& o) -> std::optional<double> {
                if (!(counted - o.filled_size > 1e-12 * counted)) return std::nullopt;
                const double before = o.filled_size;
                take_booked_fills(o, counted);
                return before;
            });
            if (from && *from) raised.push_back({id, **from, counted});
        }
    }
    if (raised.empty()) return;
    std::vector<std::string> changed;
    for (Raised& r : raised) {
        QV_INFO(kTarget, "order counts the fills the journal holds of it", {"order_id", quote_body(r.id)},
                {"filled_before", r.from}, {"filled_size", r.to});
        changed.push_back(std::move(r.id));
    }
    journal_orders("order_fill", changed);
}

void Engine::hold_journal_state(int64_t through_rowid) {
    holds_journal_state_.store(true);
    std::lock_guard<WaitMutex> g(db_mutex_);
    if (db_) db_->set_fill_base(through_rowid);
}

std::vector<Engine::Unjournalled> Engine::take_unjournalled(
    const std::function<std::unordered_set<std::string>(const std::unordered_set<std::string>&)>& journalled) {
    std::vector<Unjournalled> lacking;
    {
        std::lock_guard<WaitMutex> g(db_mutex_);
        lacking.swap(unjournalled_fills_);
    }
    if (lacking.empty()) return lacking;
    std::unordered_set<std::string> ids;
    for (const Unjournalled& u : lacking) ids.insert(u.fill.fill_id);
    // Rows written since (by another engine's read-back) are in the
    // journal's replay already.
    const std::unordered_set<std::string> held = journalled(ids);
    std::erase_if(lacking, [&](const Unjournalled& u) { return held.contains(u.fill.fill_id); });
    return lacking;
}

void Engine::write_unjournalled(std::vector<Unjournalled> lacking, uint64_t booked, bool took_journal) {
    std::lock_guard<WaitMutex> g(db_mutex_);
    uint64_t written = 0;
    std::vector<Unjournalled> still;
    for (Unjournalled& u : lacking) {
        auto r = db_->insert_fill(u.fill);
        if (r.ok()) {
            ++written;
            last_journalled_fill_ = u.fill.fill_id;
            continue;
        }
        QV_ERROR(kTarget, "database operation failed", {"op", "insert_fill"}, {"error", r.error().text()},
                 {"fill_id", quote_body(u.fill.fill_id)}, {"order_id", quote_body(u.fill.order_id)});
        still.push_back(std::move(u));
    }
    if (!lacking.empty())
        QV_INFO(kTarget, "recovery kept the fills whose rows the journal refused", {"count", lacking.size()},
                {"booked_again", booked}, {"rows_written", written});
    // Fills refused while these were written wait behind them.
    still.insert(still.end(), std::make_move_iterator(unjournalled_fills_.begin()),
                 std::make_move_iterator(unjournalled_fills_.end()));
    unjournalled_fills_ = std::move(still);
    // Every refused row is in the journal now: with the journal taken
    // back, the positions are its state again and snapshots count whole.
    if (took_journal && unjournalled_fills_.empty() && !unjournalled_dropped_) journal_lacks_fill_.store(false);
}

std::vector<std::string> Engine::db_open_order_ids() {
    auto ids = read_db<std::vector<std::string>>("latest_open_order_ids",
                                                 [](Database& db) { return db.open_order_ids(); });
    return ids ? std::move(*ids) : std::vector<std::string>{};
}

}  // namespace quorvel
