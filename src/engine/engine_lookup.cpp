// Asking a venue about an order: what the engine cannot see for itself is
// asked, not assumed, so that an order it lists open is live at the venue,
// of unknown outcome, or on a venue that cannot be asked.
//
// - Recovery asks about every order it takes back from the journal (one
//   look-up per order, once the journal is taken back, holding no engine
//   lock while the venue answers): an order the venue closed while no
//   engine ran, or whose cancel's answer a killed process never heard, is
//   closed, journalled so, and its fills are read back from its creation.
// - A cancel (or an amendment's cancel) the venue refuses with a definite
//   answer ("not found", "not cancelable", "already canceled or filled")
//   asks the venue and takes the state it reports.
// - cancel_order of an order the journal shows open that this engine has
//   not taken back (an earlier run's) sends the cancel and journals what
//   came of it; a cancel-all's confirmed cancels of such orders are
//   journalled too.
// - An order of unknown outcome that a cancel-all (the shutdown's too)
//   canceled by its client id is keyed to the venue's id, as cancel_order
//   keys it (its fills are then booked).
// - While the run lasts, after a fill poll that read a venue whole, the
//   orders of unknown outcome and those whose recovery look-up failed are
//   asked about again (a few per check, one check per settle time), so
//   that none waits for the next restart to be settled. On a venue that
//   gives a bound for its immediate placements (immediate_settle_secs:
//   Polymarket, IBKR, Hyperliquid), a stop's immediate exit of unknown
//   outcome that no look-up by client id found is ended unfilled once a
//   whole fill read and the venue's open orders, both after the venue
//   could no longer take it, show neither it nor a fill that may be its
//   (on its market and side, of an order whose fills there make at most
//   its size), and ends filled when the only fills that may be its are
//   one order's of its size (end_unfilled_exits).
//
// Every answer learnt without the engine lock is applied under the booking
// lock and only to the order as it was asked about; otherwise it is dropped
// with a WARN naming the order. Recovery and cancels exclude each other
// (recovery_mutex_), so a look-up's answer never meets a cancel in flight.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "exchanges/venue_http.hpp"
#include "exchanges/venue_orders.hpp"
#include "exchanges/venue_time.hpp"

namespace quorvel {

namespace {
constexpr const char* kTarget = "_quorvel::engine";

// How often, at most, the time waited since the placements of a venue's
// orders of unknown outcome is journalled while the run lasts (the
// shutdown journals it at once): a run killed loses at most that much of
// its wait, which only makes the next run wait longer.
constexpr auto kPlacementWaitsEvery = std::chrono::seconds(5);

// The kind of answer (Engine::stays_open_level) of a failed look-up of an
// order taken back, recovery's and the later checks' alike.
constexpr const char* kTakenBackLookUpFailed = "look-up of an order taken back failed";

// Whether the venue may be asked about an order it acknowledged.
bool askable(const ExchangeBackend& venue) { return !venue.is_simulated() && venue.as_exchange().finds_unknown(); }

// The same order state: an answer about `asked` still holds for `now`.
bool same_state(const Order& asked, const Order& now) {
    return now.status == asked.status && now.filled_size == asked.filled_size &&
           now.venue_id_unknown == asked.venue_id_unknown;
}

// An acknowledged order a look-up found filled stays open until its fills,
// read back from its creation, are booked and complete it: closed before,
// a run killed first would lose them (no later run takes a closed order
// back or reads its fills back).
bool kept_until_filled(const Order& asked, const FoundOrder& found, const Exchange& adapter) {
    if (found.closed != OrderStatus::Filled) return false;
    adapter.read_back_fills(asked.created_at, {asked.id});
    QV_INFO(kTarget, "order found filled at the venue; it stays open until its fills are booked",
            {"order_id", quote_body(asked.id)}, {"exchange", asked.exchange},
            {"detail", found.detail});
    return true;
}
// Whether fills of `filled` reach `least` (within the rule that takes a
// size within 1e-9 relative of an order's as filled).
bool fills_reach(double filled, double least) {
    return filled >= least || nothing_remaining(least - filled, least);
}
}  // namespace

Engine::OrderEnd Engine::found_end(const FoundOrder& found) {
    const OrderStatus status = found.closed.value_or(OrderStatus::Canceled);
    if (status == OrderStatus::Filled) return {status, "filled at the venue: " + found.detail, "order_filled_at_venue"};
    return {status, "closed at the venue: " + found.detail, "order_closed_at_venue"};
}

// ---- recovery ------------------------------------------------------------------------------------

void Engine::check_taken_back(const ExchangeBackend& venue, const std::vector<Order>& taken) {
    if (!askable(venue)) return;
    const Exchange& adapter = venue.as_exchange();
    // The orders of unknown outcome the look-up by client id just found are
    // not asked again.
    std::unordered_set<std::string> found;
    for (std::string& venue_id : exit_sales_.keyed_ids()) found.insert(std::move(venue_id));
    for (const Order& asked : taken) {
        if (found.contains(asked.id)) continue;
        // After Ctrl-C the rest stay open as taken back.
        if (wait_interrupted(false)) break;
        auto answer = adapter.look_up(asked);
        const auto booking = booking_lock();
        const std::optional<Order> now = orders_.get(asked.id);
        if (!now || !now->is_open() || !same_state(asked, *now)) {
            QV_WARN(kTarget, "look-up answer for an order taken back dropped: the order changed meanwhile",
                    {"order_id", quote_body(asked.id)}, {"exchange", asked.exchange},
                    {"status", now ? member_name(now->status) : "gone"});
            continue;
        }
        if (!answer.ok()) {
            // A WARN once per order in the run: the checks after a poll
            // that fail again say it at DEBUG (and so does a recovery again).
            const log::Level level = stays_open_level(asked.id, kTakenBackLookUpFailed);
            QV_LOG(level, kTarget,
                   "look-up of an order taken back failed; it stays open (asked again after a later fill poll)",
                   {"order_id", quote_body(asked.id)}, {"exchange", asked.exchange},
                   {"error", answer.error().to_string()});
            std::lock_guard<std::mutex> g(settle_mutex_);
            unconfirmed_.insert(asked.id);
            continue;
        }
        if (!answer.value().closed || settled_by_fills(asked, answer.value(), adapter)) continue;
        const OrderEnd end = found_end(answer.value());
        close_at_venue(asked, end.status, end.reason, end.op, "order taken back found closed at the venue");
        // Its fills made before it ended, also while no engine ran.
        adapter.read_back_fills(asked.created_at, {asked.id});
    }
}

bool Engine::settled_by_fills(const Order& asked, const FoundOrder& found, const Exchange& adapter) {
    return filled_at_least_size(asked, found) || kept_until_filled(asked, found, adapter);
}

bool Engine::filled_at_least_size(const Order& asked, const FoundOrder& found) {
    if (found.closed != OrderStatus::Filled) return false;
    double least = 0.0;
    {
        std::lock_guard<std::mutex> g(settle_mutex_);
        const auto it = unsure_sizes_.find(asked.id);
        if (it == unsure_sizes_.end()) return false;
        least = it->second;
    }
    // Filled at the venue, it holds nothing live there: once its fills
    // cover the least its venue can have taken, they are the order (any
    // more are booked to it all the same). Short of that, its fills are
    // still to be read.
    double filled = 0.0;
    const bool closed = orders_.with_write(asked.id, [&](Order& o) {
        if (!o.is_open() || !fills_reach(o.filled_size, least)) return false;
        filled = o.filled_size;
        o.size = std::min(o.size, o.filled_size);
        o.remaining_size = 0.0;
        o.status = OrderStatus::Filled;
        return true;
    }).value_or(false);
    if (!closed) return false;
    {
        std::lock_guard<std::mutex> g(settle_mutex_);
        unsure_sizes_.erase(asked.id);
    }
    QV_INFO(kTarget, "order found filled at the venue: its fills are the size its venue took",
            {"order_id", quote_body(asked.id)}, {"exchange", asked.exchange}, {"filled_size", filled});
    journal_order("order_filled_at_venue", asked.id);
    return true;
}

void Engine::warn_unsettled() {
    std::vector<std::string> ids;
    const std::vector<Order> open = orders_.open_orders();
    {
        std::lock_guard<std::mutex> g(settle_mutex_);
        for (const Order& o : open) {
            const ExchangeBackend* venue = find_venue(o.exchange);
            if (venue && askable(*venue) && (o.venue_id_unknown || unconfirmed_.contains(o.id))) ids.push_back(o.id);
        }
    }
    if (!ids.empty())
        QV_WARN(kTarget, "recover_state left orders unsettled at their venues (they stay open and are asked about "
                         "again after the next whole fill polls)",
                {"count", static_cast<uint64_t>(ids.size())}, {"orders", quote_ids(ids)});
}

// ---- while the run lasts ------------------------------------------------------------------------

void Engine::journal_placement_waits(const std::string& name, const ExchangeBackend& venue, bool now) {
    // Nothing is written into a journal this engine refused.
    if (!db_ || journal_refused_.load() || venue.is_simulated() || !venue.as_exchange().finds_unknown()) return;
    {
        // The open orders are read at most once per period (one thread wins).
        const MonoClock::time_point at = mono_now();
        std::lock_guard<std::mutex> g(settle_mutex_);
        auto [it, fresh] = last_waits_written_.try_emplace(name, at);
        if (!fresh) {
            if (!now && at - it->second < kPlacementWaitsEvery) return;
            it->second = at;
        }
    }
    // Orders of unknown outcome only: a placement still in flight is not
    // one yet (its next attempt would count from its own sending).
    std::vector<std::pair<std::string, double>> waits;
    for (const Order& o : orders_.open_orders())
        if (o.exchange == name && o.venue_id_unknown)
            if (const std::optional<double> secs = venue.as_exchange().placement_wait(o.id); secs && *secs >= 0.0)
                waits.emplace_back(o.id, *secs);
    if (!waits.empty())
        with_db("placement_waits", [&](Database& db) { return db.record_placement_waits(waits); });
}

void Engine::settle_after_poll(const std::string& name, const ExchangeBackend& venue) {
    if (!askable(venue)) return;
    // What this run has waited for its orders of unknown outcome is kept
    // for the next run, however soon this one ends.
    journal_placement_waits(name, venue, false);
    const Exchange& adapter = venue.as_exchange();
    const double settle_secs = venue::ended_settle_secs();
    const auto settle = std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(settle_secs));
    // On the clock of the never-placed bound, which the test seam can shift.
    const MonoClock::time_point now = mono_now();
    {
        std::lock_guard<std::mutex> g(settle_mutex_);
        if (auto it = last_settle_.find(name); it != last_settle_.end() && now - it->second < settle) return;
    }
    // Not while a recovery runs or waits for the cancels: it asks itself.
    std::shared_lock<WaitSharedMutex> recovery;
    if (db_) {
        if (!recovery_mutex_.try_lock_shared()) return;
        recovery = std::shared_lock<WaitSharedMutex>(recovery_mutex_, std::adopt_lock);
    }
    {
        // One check per settle time (one thread wins).
        std::lock_guard<std::mutex> g(settle_mutex_);
        auto [it, fresh] = last_settle_.try_emplace(name, now);
        if (!fresh) {
            if (now - it->second < settle) return;
            it->second = now;
        }
    }
    // The orders to ask about: of unknown outcome, placed long enough ago
    // for the venue to show them; taken back, their look-up failed.
    struct Ask {
        Order order;
        MonoClock::time_point last;
    };
    std::vector<Ask> asks;
    std::vector<Order> open = orders_.open_orders();
    {
        std::lock_guard<std::mutex> g(settle_mutex_);
        std::unordered_set<std::string_view> open_ids;
        for (const Order& o : open) open_ids.insert(o.id);
        // Orders closed meanwhile are not asked about again.
        std::erase_if(unconfirmed_, [&](const std::string& id) { return !open_ids.contains(id); });
        std::erase_if(last_asked_, [&](const auto& kv) { return !open_ids.contains(kv.first); });
        std::erase_if(last_said_, [&](const auto& kv) { return !open_ids.contains(kv.first); });
        std::erase_if(unsure_sizes_, [&](const auto& kv) { return !open_ids.contains(kv.first); });
        // A placement's entry is kept an hour at least: its answer may come
        // after the listing above was read (no answer takes that long).
        std::erase_if(unknown_placed_, [&](const auto& kv) {
            return !open_ids.contains(kv.first) && now - kv.second > std::chrono::hours(1);
        });
        // An order known only from a journal this engine then refused is
        // not asked about: the journal may be a copy, the order another
        // program's (its release leaves such orders alone too).
        const bool refused = journal_refused_.load();
        for (Order& o : open) {
            if (o.exchange != name || (refused && o.from_journal)) continue;
            if (o.venue_id_unknown) {
                // Its age on the monotonic clock (one entered otherwise,
                // its stamp converted at first sight).
                const MonoClock::time_point placed =
                    unknown_placed_.try_emplace(o.id, mono_of_wall(o.created_at)).first->second;
                if (now - placed < settle) continue;
            } else if (!unconfirmed_.contains(o.id)) {
                // An order of unsure size whose fills reach the least its
                // venue can have taken: whether the venue holds more of it.
                const auto unsure = unsure_sizes_.find(o.id);
                if (unsure == unsure_sizes_.end() || !fills_reach(o.filled_size, unsure->second)) continue;
            }
            auto it = last_asked_.find(o.id);
            asks.push_back({std::move(o), it == last_asked_.end() ? MonoClock::time_point::min() : it->second});
        }
        std::stable_sort(asks.begin(), asks.end(), [](const Ask& a, const Ask& b) { return a.last < b.last; });
        if (asks.size() > venue::kEndedAsksPerPoll) asks.resize(venue::kEndedAsksPerPoll);
        for (const Ask& a : asks) last_asked_[a.order.id] = now;
    }
    // The values the look-ups sent stay masked until the lines naming
    // their answers are written.
    const KeepSentValues keep_masked;
    for (const Ask& a : asks) {
        if (wait_interrupted(false)) break;
        const Order& asked = a.order;
        if (!asked.venue_id_unknown) {
            auto answer = adapter.look_up(asked);
            const auto booking = booking_lock();
            const std::optional<Order> current = orders_.get(asked.id);
            if (!current || !current->is_open() || !same_state(asked, *current)) continue;
            if (!answer.ok()) {
                const log::Level level = stays_open_level(asked.id, kTakenBackLookUpFailed);
                QV_LOG(level, kTarget, "look-up of an order taken back failed again; it stays open",
                       {"order_id", quote_body(asked.id)}, {"exchange", name}, {"error", answer.error().to_string()});
                continue;
            }
            {
                std::lock_guard<std::mutex> g(settle_mutex_);
                unconfirmed_.erase(asked.id);
            }
            if (!answer.value().closed || settled_by_fills(asked, answer.value(), adapter)) continue;
            const OrderEnd end = found_end(answer.value());
            close_at_venue(asked, end.status, end.reason, end.op, "order taken back found closed at the venue");
            adapter.read_back_fills(asked.created_at, {asked.id});
            continue;
        }
        auto found = adapter.find_unknown(asked);
        const auto booking = booking_lock();
        const std::optional<Order> current = orders_.get(asked.id);
        if (!current || !current->is_open() || !same_state(asked, *current)) {
            QV_WARN(kTarget, "look-up answer for an order of unknown outcome dropped: the order changed meanwhile",
                    {"order_id", quote_body(asked.id)}, {"exchange", name},
                    {"status", current ? member_name(current->status) : "gone"});
            continue;
        }
        if (!found.ok()) {
            if (found.error().order_absent())
                // A complete look-up, long enough after the placement.
                (void)close_absent(asked, found.error().detail());
            else
                say_unknown_stays_open(asked, name, found.error());
            continue;
        }
        const FoundOrder& f = found.value();
        if (f.venue_id.empty() || f.venue_id == asked.id || orders_.contains(f.venue_id)) {
            say_found_under_id_in_use(asked, name, f.venue_id);
            continue;
        }
        // Found filled, it is the venue's order, open until its fills (read
        // back) complete it, as recovery's look-up keys it.
        if (f.closed && *f.closed != OrderStatus::Filled)
            (void)ended_unknown_locked(asked, f.venue_id, adapter, found_end(f));
        else
            key_found(asked, f.venue_id, adapter);
    }
}

log::Level Engine::stays_open_level(const std::string& id, const char* said) {
    std::lock_guard<std::mutex> g(settle_mutex_);
    auto [it, first] = last_said_.try_emplace(id, said);
    if (first) return log::Level::Warn;
    if (it->second == said) return log::Level::Debug;
    it->second = said;
    return log::Level::Warn;
}

void Engine::say_unknown_stays_open(const Order& asked, const std::string& venue, const EngineError& error) {
    // Not found; or the venue could not be asked (no answer, a refusal, an
    // unreadable or broken-off listing): nothing is known.
    const char* said = error.not_found()
                           ? "order of unknown outcome not found at the venue by its client id; it stays open"
                           : "look-up of an order of unknown outcome by its client id failed; it stays open (it may "
                             "be live at the venue)";
    // Once per call (QV_LOG names its level twice).
    const log::Level level = stays_open_level(asked.id, said);
    QV_LOG(level, kTarget, said, {"order_id", quote_body(asked.id)}, {"exchange", venue},
           {"error", error.to_string()});
}

void Engine::say_found_under_id_in_use(const Order& asked, const std::string& venue, const std::string& venue_id) {
    static constexpr const char* kIdInUse = "order of unknown outcome found under an id already in use; it stays open";
    const log::Level level = stays_open_level(asked.id, kIdInUse);
    QV_LOG(level, kTarget, kIdInUse, {"order_id", quote_body(asked.id)}, {"venue_order_id", quote_body(venue_id)},
           {"exchange", venue});
}

void Engine::end_unfilled_exits(const std::string& name, const ExchangeBackend& venue, MonoClock::time_point polled_at,
                                std::optional<double> whole_since) {
    if (venue.is_simulated() || !whole_since || !std::isfinite(*whole_since)) return;
    const Exchange& adapter = venue.as_exchange();
    // The exits it ends: on a venue that gives the bound (one that can also
    // find an order by a client id keys an exit it finds, which then leaves
    // this rule). Every venue's rooms are kept below.
    const std::optional<double> settle_secs = adapter.immediate_settle_secs();
    const auto every = std::chrono::duration_cast<MonoClock::duration>(
        std::chrono::duration<double>(venue::ended_settle_secs()));
    const MonoClock::time_point mono = MonoClock::now();
    MonoClock::time_point first_read{};
    std::map<std::string, std::optional<MonoClock::time_point>, std::less<>> sent;
    {
        std::lock_guard<std::mutex> g(settle_mutex_);
        MonoClock::time_point& first = first_whole_read_.try_emplace(name, polled_at).first->second;
        first = std::min(first, polled_at);
        first_read = first;
        // One check per settle time (one thread wins).
        auto [it, fresh] = last_unfilled_check_.try_emplace(name, mono);
        if (!fresh) {
            if (mono - it->second < every) return;
            it->second = mono;
        }
        // The exits no longer open need no record.
        std::erase_if(unknown_exit_sent_, [&](const auto& kv) {
            const std::optional<Order> o = orders_.get(kv.first);
            return !o || !o->is_open() || !o->venue_id_unknown;
        });
        sent = unknown_exit_sent_;
    }
    // The venue's orders still of unknown outcome keep their rooms in its
    // fill walk (widened as the venue's clock is measured now: a room
    // widened is read again); the others' are let go.
    const MonoClock::time_point as_of = MonoClock::now();
    std::vector<Order> unknown;
    for (Order& o : orders_.open_orders())
        if (o.exchange == name && o.venue_id_unknown) unknown.push_back(std::move(o));
    adapter.keep_unknown(unknown, as_of);
    if (!settle_secs) return;
    const auto settle = std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(*settle_secs));
    // Immediate exits whose placement the venue could no longer take when
    // the poll began. The bound counts on the monotonic clock from when this
    // run's placement came back; for an earlier run's exit, taken back from
    // the journal, from the moment this run's first whole read began. Their
    // fills are read from their placement less the allowance for a venue
    // clock behind ours (or as far behind as it was measured at the sending
    // or since), whatever this run's construction time: the walk makes room
    // for them, and an exit is asked about once a whole walk of this run
    // read its room from its start (whole reads follow on from one
    // another: every fill stamped since has been read by this run's polls).
    std::vector<std::pair<Order, double>> asked;
    for (Order& o : unknown) {
        if (!(o.time_in_force == TimeInForce::FOK || o.time_in_force == TimeInForce::FAK)) continue;
        const auto it = sent.find(o.id);
        if (it == sent.end() || !(it->second.value_or(first_read) + settle <= polled_at)) continue;
        if (const std::optional<double> since = adapter.unknown_fills_from(o.id))
            asked.emplace_back(std::move(o), *since);
    }
    std::erase_if(asked, [&](const auto& a) { return !is_exit_child(a.first.id); });
    if (asked.empty()) return;
    // The venue's open orders, listed after the poll: any the engine does
    // not hold may be one of them.
    auto listed = adapter.list_open_orders();
    if (!listed.ok()) {
        QV_WARN(kTarget, "open-order listing failed; exits of unknown outcome stay open", {"exchange", name},
                {"error", listed.error().to_string()});
        return;
    }
    for (const std::string& id : listed.value())
        if (!orders_.contains(id)) {
            QV_INFO(kTarget, "the venue lists an open order the engine does not hold; exits of unknown outcome stay open",
                    {"exchange", name}, {"order_id", quote_body(id)});
            return;
        }
    double earliest = std::numeric_limits<double>::infinity();
    for (const auto& [o, since] : asked) earliest = std::min(earliest, since);
    const auto booking = booking_lock();
    // The fills booked on the venue that may be an exit's: those naming an
    // order that is not the engine's. Its own orders are those it holds,
    // those it evicted (still named by the fills kept) and, with a journal,
    // any the journal has a row of. With a journal its fills (an earlier
    // run's too) are read from it; without one, past the fills kept nothing
    // is known.
    std::vector<Fill> unattributed;
    bool all_kept = true;
    double oldest = std::numeric_limits<double>::infinity();
    {
        std::lock_guard<std::mutex> g(fills_mutex_);
        all_kept = fills_.size() < kFillsKept;
        for (const Fill& f : fills_) {
            oldest = std::min(oldest, f.timestamp);
            if (f.exchange == name && !evicted_own_.contains(f.order_id)) unattributed.push_back(f);
        }
    }
    if (db_) {
        auto journalled =
            read_db<std::vector<Fill>>("fills_since", [&](Database& db) { return db.fills_since(earliest); });
        if (!journalled) return;  // unread: nothing is known
        for (Fill& f : *journalled)
            if (f.exchange == name) unattributed.push_back(std::move(f));
        all_kept = true;
    }
    std::erase_if(unattributed, [&](const Fill& f) { return orders_.contains(f.order_id); });
    {
        // A fill both kept and journalled counts once.
        std::unordered_set<std::string> ids;
        std::erase_if(unattributed, [&](const Fill& f) { return !ids.insert(f.fill_id).second; });
    }
    if (db_ && !unattributed.empty()) {
        std::unordered_set<std::string> own, foreign;
        std::erase_if(unattributed, [&](const Fill& f) {
            if (own.contains(f.order_id)) return true;
            if (foreign.contains(f.order_id)) return false;
            // Only whether the journal has a row of it: its status alone is read.
            const auto status = read_db<std::optional<OrderStatus>>(
                "journalled_order", [&](Database& db) { return db.latest_order_status(f.order_id); });
            const bool ours = status && status->has_value();
            (ours ? own : foreign).insert(f.order_id);
            return ours;
        });
    }
    // Per exit, whether a fill that may be its was found, and the one order
    // it is keyed to where there is one (none: the empty id). A fill may be
    // an exit's when it is on the exit's market and side, stamped in its
    // room, and, where the venue names its order, that order's fills on the
    // market and side make at most the exit's size (one that sold more is
    // another order); a fill naming no order, when it is at most that size.
    // A fill on any other market is never the exit's. The exit is keyed to
    // an order only when that order's fills are all the fills that may be
    // its, make its size (fill-or-kill: it fills whole or not at all) or at
    // most its size (immediate-or-cancel), it trades on no other market,
    // and no other exit could be that order.
    const auto at_most = [](double size, double limit) {
        return size <= limit || nothing_remaining(size - limit, limit);
    };
    std::vector<char> may_be(asked.size(), 0);
    std::vector<std::string> owner(asked.size());
    std::map<std::string, unsigned, std::less<>> claims;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto& [o, since] = asked[i];
        const std::string& market = o.token_id && !o.token_id->empty() ? *o.token_id : o.market_id;
        struct Sold {
            double size = 0.0;
            bool in_room = false;
        };
        std::map<std::string_view, Sold, std::less<>> on_market;
        std::unordered_set<std::string_view> elsewhere;
        bool unnamed = false;
        for (const Fill& f : unattributed) {
            if (f.market_id != market) {
                if (!f.order_id.empty()) elsewhere.insert(f.order_id);
                continue;
            }
            if (f.order_side != o.order_side) continue;
            const bool in_room = !(f.timestamp < since);
            if (f.order_id.empty()) {
                unnamed = unnamed || (in_room && at_most(f.size, o.size));
                continue;
            }
            Sold& sold = on_market[f.order_id];
            sold.size += f.size;
            sold.in_room = sold.in_room || in_room;
        }
        std::vector<std::string_view> could;
        for (const auto& [id, sold] : on_market)
            if (sold.in_room && at_most(sold.size, o.size)) could.push_back(id);
        may_be[i] = unnamed || !could.empty();
        for (std::string_view id : could) ++claims[std::string(id)];
        if (unnamed || could.size() != 1 || elsewhere.contains(could.front())) continue;
        const double size = on_market.find(could.front())->second.size;
        const bool fits = o.time_in_force == TimeInForce::FOK
                              ? at_most(o.size, size) && at_most(size, o.size)
                              : size > 0.0 && at_most(size, o.size);
        if (fits) owner[i] = std::string(could.front());
    }
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto& [o, since] = asked[i];
        const std::optional<Order> now = orders_.get(o.id);
        if (!now || !now->is_open() || !same_state(o, *now)) continue;
        if (!all_kept && !(oldest < since)) continue;
        if (may_be[i]) {
            // Fills that may be its keep it open; those of the one order it
            // can be are its own: it is keyed to that order, filled by them
            // (booked once).
            const std::string& id = owner[i];
            if (!id.empty() && claims[id] == 1 && id != o.id && !orders_.contains(id))
                key_found(o, id, adapter,
                          "its fills found at the venue: the only fills since its placement that may be its");
            continue;
        }
        close_at_venue(o, OrderStatus::Canceled,
                       "ended unfilled: a whole fill read and the venue's open orders, both after the venue could no "
                       "longer take its placement, show neither it nor a fill of it",
                       "order_ended_unfilled", "exit of unknown outcome ended unfilled");
        // The whole read that ended it holds no fill of it: it sells nothing more.
        exit_sales_.never_placed(o.id);
        exit_sold_less(o.id, 0.0, "its exit ended unfilled");
    }
}

void Engine::key_found(const Order& order, const std::string& venue_id, const Exchange& venue, const char* how) {
    // The fills booked under the venue's id before the engine knew it are
    // the order's (the booking lock keeps new ones out meanwhile).
    const double booked = booked_under(venue_id);
    Order row;
    const bool keyed = orders_.rekey(order.id, venue_id, [&](Order& o) {
        take_booked_fills(o, booked);
        o.venue_id_unknown = false;
        if (o.status == OrderStatus::New) o.status = OrderStatus::Submitted;
        o.status_reason = how ? std::string(how) : "found at the venue by its client order id " + order.id;
        row = o;
    });
    if (!keyed) return;
    book_foreign_under(venue_id);
    // Whatever still names it by the client id (a cancel on its way, a
    // bracket's legs, an exit's sale) finds it under the venue's id.
    exit_sales_.key(order.id, venue_id);
    if (db_) {
        std::lock_guard<WaitMutex> g(db_mutex_);
        if (auto r = db_->settle_pending_order(order.id, std::span<const Order>(&row, 1)); !r.ok())
            QV_ERROR(kTarget, "database operation failed", {"op", "order_found_at_venue"}, {"error", r.error().text()},
                     {"order_id", quote_body(order.id)});
    }
    // Registered as a taken-back order is (its whole size: the read-back
    // lists its fills again), so cancels and cancel-all reach it by that id.
    if (row.is_open()) venue.remember_open(row);
    venue.read_back_fills(order.created_at, {venue_id});
    QV_INFO(kTarget, "order of unknown outcome found at the venue", {"order_id", quote_body(order.id)},
            {"venue_order_id", quote_body(venue_id)}, {"exchange", order.exchange},
            {"status", member_name(row.status)});
}

// ---- refused cancels -----------------------------------------------------------------------------

bool Engine::settle_refused_cancel(const std::string& id, const ExchangeBackend& venue, const EngineError& refusal,
                                   bool* found_filled) {
    if (!askable(venue) || refusal.may_pass()) return false;
    const std::optional<Order> asked = orders_.get(id);
    if (!asked || !asked->is_open() || asked->venue_id_unknown) return false;
    auto found = venue.as_exchange().look_up(*asked);
    if (!found.ok()) {
        QV_WARN(kTarget, "cancel refused, and the look-up of the order failed; it stays open",
                {"order_id", quote_body(id)}, {"exchange", asked->exchange},
                {"refusal", refusal.to_string()}, {"error", found.error().to_string()});
        return false;
    }
    if (!found.value().closed) return false;
    if (found_filled) *found_filled = found.value().closed == OrderStatus::Filled;
    // Found filled, it is settled as the venue reports it, but stays open
    // until its fills complete it.
    if (settled_by_fills(*asked, found.value(), venue.as_exchange())) return true;
    const OrderEnd end = found_end(found.value());
    {
        const auto booking = booking_lock();
        const std::optional<Order> now = orders_.get(id);
        if (!now || !now->is_open() || !same_state(*asked, *now)) {
            QV_WARN(kTarget, "look-up answer after a refused cancel dropped: the order changed meanwhile",
                    {"order_id", quote_body(id)}, {"exchange", asked->exchange},
                    {"status", now ? member_name(now->status) : "gone"});
            return false;
        }
        close_at_venue(*asked, end.status, end.reason, end.op, "cancel refused: order closed as the venue reports it");
    }
    venue.as_exchange().read_back_fills(asked->created_at, {id});
    return true;
}

// ---- cancels of orders not held ------------------------------------------------------------------

Result<void> Engine::cancel_order(const std::string& requested) {
    // Recovery and cancels exclude each other.
    const auto recovery = cancel_lock("cancel_order");
    // Ctrl-C while it waited for a recovery: the cancel is not sent.
    if (recovery.stopped)
        return EngineError::order("cancel_order: interrupted while waiting for recover_state; nothing was sent");
    // An order of unknown outcome that recovery's look-up keyed to the
    // venue's id is canceled under that id.
    std::string order_id = requested;
    if (!orders_.contains(requested))
        if (auto keyed = exit_sales_.keyed(requested)) order_id = std::move(*keyed);
    if (!orders_.contains(order_id) && db_)
        if (auto r = cancel_journal_open(order_id)) return std::move(*r);
    return cancel_held(order_id);
}

std::optional<Result<void>> Engine::cancel_journal_open(const std::string& order_id) {
    std::optional<Order> row;
    const ExchangeBackend* venue = nullptr;
    for (const auto& [name, backend] : exchanges_) {
        if (backend.is_simulated()) continue;
        auto rows = read_db<std::vector<Order>>("open_acknowledged_orders",
                                                [&](Database& db) { return db.open_acknowledged_orders(name); });
        if (!rows) continue;
        for (Order& o : *rows)
            if (o.id == order_id && o.is_open()) {
                o.exchange = name;
                row = std::move(o);
                venue = &backend;
                break;
            }
        if (row) break;
    }
    if (!row) return std::nullopt;
    const Exchange& adapter = venue->as_exchange();
    // Registered like a taken-back order, so the adapter can reach it.
    adapter.remember_open(*row);
    Result<void> outcome = adapter.cancel_order(order_id);
    OrderEnd end{OrderStatus::Canceled, "user requested", "order_canceled"};
    if (!outcome.ok()) {
        const EngineError& refusal = outcome.error();
        if (refusal.order_closed() != EngineError::Closed::No) {
            end = reported_end(refusal);
        } else {
            if (!askable(*venue) || refusal.may_pass()) return outcome;
            auto found = adapter.look_up(*row);
            if (!found.ok() || !found.value().closed) return outcome;
            end = found_end(found.value());
        }
    }
    // Not taken back: the journal's row is the order's only record, and a
    // later recovery takes it back from the row written here.
    Order closed = *row;
    closed.status = end.status;
    closed.status_reason = end.reason;
    {
        std::lock_guard<WaitMutex> g(db_mutex_);
        journal_batch_locked({}, {closed}, end.op);
    }
    risk_.forget_order(order_dedup_hash(row->market_id, row->side, row->order_side, row->size, row->price));
    QV_INFO(kTarget, "order of an earlier run canceled before it was taken back", {"order_id", quote_body(order_id)},
            {"exchange", row->exchange}, {"reason", end.reason});
    return Result<void>{};
}

std::vector<std::string> Engine::settle_canceled(const std::string& venue, const std::vector<std::string>& ids,
                                                 const char* reason, const char* label, size_t& closed) {
    std::vector<std::string> rest;
    rest.reserve(ids.size());
    const ExchangeBackend* backend = find_venue(venue);
    std::optional<std::vector<Order>> journal_open;
    for (const std::string& id : ids) {
        const std::optional<Order> o = orders_.get(id);
        if (o && o->is_open() && o->venue_id_unknown && backend && askable(*backend)) {
            // Canceled by its client id: the venue's id is learnt so that
            // the order's fills are booked under it.
            const Exchange& adapter = backend->as_exchange();
            auto found = adapter.find_unknown(*o);
            if (found.ok() && !found.value().venue_id.empty()) {
                (void)ended_unknown(*o, found.value().venue_id, adapter, {OrderStatus::Canceled, reason, label});
                ++closed;
                continue;
            }
            QV_WARN(kTarget, "canceled order of unknown outcome not found by its client id; its venue id stays unknown",
                    {"order_id", quote_body(id)}, {"exchange", venue},
                    {"error", found.ok() ? std::string("no venue id") : found.error().to_string()});
        } else if (!o && db_ && backend && !backend->is_simulated()) {
            // An earlier run's order the journal shows open, not taken back:
            // the venue's confirmed cancel is journalled.
            if (!journal_open)
                journal_open = read_db<std::vector<Order>>(
                    "open_acknowledged_orders", [&](Database& db) { return db.open_acknowledged_orders(venue); });
            const Order* row = nullptr;
            if (journal_open)
                for (const Order& j : *journal_open)
                    if (j.id == id && j.is_open()) row = &j;
            // A placement answered meanwhile keys its order to this id before
            // it journals it: that order is the engine's, closed as held
            // (journalling only its row would leave it open in the engine).
            if (row && orders_.contains(id)) row = nullptr;
            if (row) {
                Order c = *row;
                c.exchange = venue;
                c.status = OrderStatus::Canceled;
                c.status_reason = reason;
                std::lock_guard<WaitMutex> g(db_mutex_);
                journal_batch_locked({}, {c}, label);
                continue;
            }
        }
        rest.push_back(id);
    }
    return rest;
}

}  // namespace quorvel
