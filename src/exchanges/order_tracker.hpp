// The bookkeeping types every network venue adapter owns:
//
// - `OrderTracker` remembers the adapter's working orders per market, so that
//   its cancel-for-market can cancel them one by one and so that canceled or
//   filled orders stop being tracked;
// - `SeenFillIds` remembers the fill ids already reported, so that a poll
//   reports each venue fill once even when the venue returns it again;
// - `OpenOrderSizes` remembers the side and unfilled size of each working
//   order, so that fills tell when an order is finished (and which side a
//   fill without one was on);
// - `WorkingOrders` joins a tracker and the sizes, each behind its own lock,
//   so an order always leaves both together;
// - `FillWatermark` and `FillInbox` hold the fill poll's watermark, and the
//   fills waiting for the engine with the count of failed polls.
//
// The seen set is bounded and forgets its oldest ids first. The tracker and
// the sizes hold only working orders (each leaves when canceled, filled,
// or found ended at the venue), so they never forget one; crossing a cap is
// logged as a warning. The sizes keep when each order opened, so that the
// open-order check asks only orders the venue has had time to list.
// The first three take no lock (the owning adapter, or WorkingOrders, keeps
// each behind its own lock); none calls out or fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/sharded_map.hpp"
#include "core/types.hpp"
#include "exchanges/venue_time.hpp"

namespace quorvel {

class OrderTracker {
public:
    // `venue` is the adapter's key, used only in the cap warning.
    explicit OrderTracker(std::string venue, uint64_t max_tracked = 10000);

    // Adds an order the venue accepted (the same id may be added twice).
    // When the tracked ids first exceed the cap, logs a warning; nothing is
    // forgotten.
    void track_order(std::string_view market_id, std::string_view order_id);
    // Forgets every occurrence of the id; emptied markets stay listed until
    // the next track_order or remove_orders.
    void untrack_order(std::string_view order_id);
    // A copy of the market's ids, in the order they were added.
    std::vector<std::string> orders_for_market(std::string_view market_id) const;
    // A copy of every tracked id, market by market (markets in no set order).
    std::vector<std::string> all_orders() const;
    // Every market listed (emptied ones included), in no set order.
    std::vector<std::string> markets() const;
    // Forgets the given ids of one market (after its cancel-for-market).
    void remove_for_market(std::string_view market_id, std::span<const std::string> order_ids);
    // Forgets the given ids in every market, then every emptied market.
    void remove_orders(std::span<const std::string> order_ids);

    // Number of markets listed (emptied ones included) and of ids tracked.
    std::size_t market_count() const { return by_market_.size(); }
    std::size_t tracked_count() const { return tracked_; }

private:
    // Each market's ids in placement order; each id's markets (one per
    // occurrence), the markets listed empty and the count of ids tracked,
    // kept as they change: a placement, a cancel and a removal cost by the
    // ids and markets they touch, not by every tracked order.
    std::unordered_map<std::string, std::vector<std::string>, TextHash, TextEq> by_market_;
    std::unordered_map<std::string, std::vector<std::string>, TextHash, TextEq> markets_of_;
    std::unordered_set<std::string, TextHash, TextEq> emptied_;
    std::size_t tracked_ = 0;
    // Takes the ids of `gone` out of `market`'s list; drops the market when
    // emptied and `drop` (else notes it emptied).
    void erase_in(const std::string& market, const std::unordered_set<std::string_view>& gone, bool drop);
    // Drops the markets noted emptied that are still empty.
    void drop_emptied();
    std::string venue_;
    uint64_t max_tracked_;
    bool over_cap_ = false;
};

class OpenOrderSizes {
public:
    struct Entry {
        Side side = Side::Yes;
        double size = 0.0;       // as placed
        double remaining = 0.0;  // not yet filled
        MonoClock::time_point opened{};  // when the venue acknowledged it (or it was taken back)
        // The ids of the fills already taken off `remaining`: a fill listed
        // again (a poll re-reading its window after the seen set forgot the
        // id, a read-back re-listing a journalled fill) never counts twice.
        std::unordered_set<std::string, TextHash, TextEq> applied{};
    };

    // `venue` is the adapter's key, used only in the cap warning.
    explicit OpenOrderSizes(std::string venue, uint64_t warn_at = 10000);

    // Records an order the venue accepted (a repeated id is replaced), with
    // `remaining` of its `size` unfilled after the fills `applied` (an order
    // taken back from the journal: its journalled fills). Like the tracker,
    // it never forgets a working order: crossing `warn_at` entries is
    // logged once.
    void open(std::string_view order_id, Side side, double size, double remaining,
              std::span<const std::string> applied = {});
    void open(std::string_view order_id, Side side, double size) { open(order_id, side, size, size); }
    const Entry* find(std::string_view order_id) const;
    bool contains(std::string_view order_id) const { return find(order_id) != nullptr; }
    // Subtracts each fill from its order and returns the ids of the orders
    // the fills completed (they stay listed until `forget`). Fills of
    // orders not listed, and fills already taken off their order (by id),
    // are ignored.
    std::vector<std::string> apply_fills(std::span<const Fill> fills);
    void forget(std::span<const std::string> order_ids);
    // Every listed id, oldest first.
    std::vector<std::string> all_ids() const;
    // The listed ids recorded at or before `before`, oldest first.
    std::vector<std::string> opened_by(MonoClock::time_point before) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, Entry, TextHash, TextEq> entries_;
    // Ids in placement order with when each was placed (forgotten ones
    // removed lazily): those placed after a time are never opened before it.
    std::deque<std::pair<std::string, MonoClock::time_point>> order_;
    std::string venue_;
    uint64_t warn_at_;
    bool over_cap_ = false;
};

class SeenFillIds {
public:
    explicit SeenFillIds(uint64_t capacity = 10000) : capacity_(capacity) {}
    SeenFillIds(const SeenFillIds&) = delete;
    SeenFillIds& operator=(const SeenFillIds&) = delete;

    // True when the id is new (it is now recorded), false when it was seen.
    // Beyond the capacity the oldest recorded ids are forgotten first.
    bool insert(std::string_view fill_id);

    bool contains(std::string_view fill_id) const { return ids_.contains(fill_id); }
    std::size_t size() const { return ids_.size(); }

private:
    RecentIdSet ids_;
    uint64_t capacity_;
};

// An adapter's working orders: the tracker by market and each order's side
// and unfilled size, each behind its own lock (taken one at a time, never
// across a request). An order leaves both when it is final (canceled, or
// filled in full); none is forgotten to make room.
class WorkingOrders {
public:
    // `venue` is the adapter's key, used only in the cap warnings.
    explicit WorkingOrders(std::string venue, uint64_t max_tracked = 10000);

    // Records an order the venue accepted; an order taken back from the
    // journal with what it still has open and its journalled fills' ids
    // (OpenOrderSizes::open).
    void open(std::string_view market_id, std::string_view order_id, Side side, double size);
    void open(std::string_view market_id, std::string_view order_id, Side side, double size, double remaining,
              std::span<const std::string> applied);
    // Records an order taken back from the journal: at what it has open
    // after its journalled fills `journalled` when they are given (their
    // repeats are not taken off again), else at its whole size.
    void take_back(const Order& order, std::span<const std::string> journalled);
    // Records an order the venue ended at its placement (an immediate order
    // answered in a final state): never working, but `ours`.
    void placed_ended(std::string_view order_id);
    // Copies of the tracked ids: of one market (in placement order), of
    // every market, and the markets listed (see OrderTracker).
    std::vector<std::string> for_market(std::string_view market_id) const;
    std::vector<std::string> all() const;
    std::vector<std::string> markets() const;
    // The side of a working order, if it is one.
    std::optional<Side> side_of(std::string_view order_id) const;
    bool contains(std::string_view order_id) const { return side_of(order_id).has_value(); }
    // Whether the order is one this client works or worked: working now,
    // or opened here (the last 10,000 opened are kept), so a fill of it is
    // never the account's history.
    bool ours(std::string_view order_id) const;

    // Forgets final orders in every market, and every emptied market
    // (OrderTracker::remove_orders).
    void forget(std::span<const std::string> order_ids);
    void forget(std::string_view order_id) {
        const std::string id(order_id);
        forget(std::span<const std::string>(&id, 1));
    }
    // Forgets one canceled order; an emptied market stays listed until the
    // next placement or `forget` (OrderTracker::untrack_order).
    void untrack(std::string_view order_id);
    // Forgets the given ids of one market (after its cancel-for-market).
    void forget_for_market(std::string_view market_id, std::span<const std::string> order_ids);
    // Forgets every order (a venue cancel-all that canceled them all) and
    // returns their ids, oldest first.
    std::vector<std::string> forget_all();
    // Subtracts each fill from its order; returns the orders the fills
    // completed (still listed: pass them to `forget`).
    std::vector<std::string> apply_fills(std::span<const Fill> fills);
    // The working orders the venue acknowledged at least `age` ago (or
    // that were taken back that long ago), oldest first: those a listing
    // of the venue's open orders must hold while they work.
    std::vector<std::string> older_than(MonoClock::duration age) const;
    // Claims the open-order check when none was claimed in the last
    // `every` (one thread at a time wins); false otherwise. `before`, when
    // given, receives the claim it replaced, for hand_back_check.
    bool claim_check(MonoClock::duration every, MonoClock::rep* before = nullptr);
    // Hands back a claim that found nothing to check: the claim `before`
    // stands again (unless another was made since).
    void hand_back_check(MonoClock::rep before);
    // An open-order check could not read the venue's listing: true the first
    // time since a check last ran (the caller warns once).
    bool note_unchecked() { return !unchecked_.exchange(true); }
    // An open-order check ran.
    void note_checked() { unchecked_.store(false); }

private:
    std::atomic<bool> unchecked_{false};
    std::atomic<MonoClock::rep> claimed_{0};  // the latest claim made
    std::atomic<MonoClock::rep> last_check_{MonoClock::time_point::min().time_since_epoch().count()};
    std::string venue_;
    uint64_t max_tracked_;
    mutable std::mutex tracker_m_;
    OrderTracker tracker_;
    mutable std::mutex sizes_m_;
    OpenOrderSizes sizes_;
    SeenFillIds opened_{10000};  // behind sizes_m_
};

// Orders whose placement outcome is unknown, registered with an adapter
// whose cancel-all must reach them by their client id (they are not among
// the working orders, whose ids are the venue's): the engine's id of each
// (the client id sent with it) and its market. Behind its own lock.
class UnknownOrders {
public:
    void remember(std::string_view id, std::string_view market_id);
    // (id, market) of each one, of `market_id` only when given, by id.
    std::vector<std::pair<std::string, std::string>> list(std::optional<std::string_view> market_id) const;
    // Their ids, of `market_id` only when given.
    std::vector<std::string> ids(std::optional<std::string_view> market_id) const;
    std::vector<std::string> markets() const;
    void forget(std::span<const std::string> ids);

private:
    mutable std::mutex m_;
    std::map<std::string, std::string, std::less<>> market_of_;
};

// The fill watermark: the newest fill time a poll handled. It starts at the
// client's construction, so the account's history is never booked as new.
// A poll reads fills from the later of the construction time less the clock
// skew allowed (the venue's clock and ours differ a little) and the
// watermark less an overlap window (so a fill the venue lists late is still
// found; the seen set drops repeats). By default 5 s of skew and a 60 s
// overlap.
//
// The watermark is the venue's time, stamped by its clock. A venue clock
// ahead of ours puts it ahead of our time, and one that then comes back (or
// goes behind) stamps new fills before it. So the watermark is also kept on
// our clock (the newest fill time read, at most our time when it was read:
// no fill read later was made before that), and a poll reads from the
// earlier of the watermark and that time plus how far ahead of ours the
// venue's clock has at the least lately been (`follow_venue_clock`; 0 as
// soon as a reply shows it in step or behind, so from our time then).
//
// A fill of an order the adapter works or worked (`ours`,
// WorkingOrders::ours) is never history, whatever its stamp. A venue clock
// behind ours stamps the fills of orders placed after the construction
// earlier than it: the listing starts `behind` earlier than the history
// bound (by default 300 s) while that bound is the window's start; other
// fills before the usual bound are history. A venue clock that falls behind
// during the run stamps new fills before the newest one read: the listing
// also reaches back from the watermark less the overlap by as far as the
// venue's replies have lately shown its clock behind ours
// (`follow_venue_clock`, up to `behind`).
//
// After a restart the engine may ask the polls to read back further
// (`read_back`): to a time it names (less the skew and the allowance for a
// venue clock behind ours), for the fills of the
// orders it names only (orders its journal knows, whose fills it may lack);
// other fills before the usual lower bound stay history. The polls read
// back so until one has walked the whole window (`read_back_done`).
//
// An order of unknown outcome (its placement's answer lost, so its fills
// name a venue id no one knows) makes room (`make_room`): from its
// placement less the allowance for a venue clock behind ours (as measured),
// every fill on its market and order side is read and never history,
// whatever the client's construction time, while the engine holds the order
// so (`keep_rooms`); and a whole read's start (`read_whole_since`, where the
// engine's read mark goes) stays at or before it.
//
// A walk cut short (a venue's page or answer cap, or a failure once it has
// read a page) leaves a `Carry`: where the next poll goes on, with the
// window it began with. Polls go on from there until the walk reaches the
// window's end; only then does a poll read the venue whole.
class FillWatermark {
public:
    using KnownOrders = std::unordered_set<std::string, TextHash, TextEq>;
    // Where the fills of an order of unknown outcome may be: its market
    // (the token, where the venue lists fills by token), its order side, and
    // from when (venue time).
    struct Room {
        std::string id;  // the order's
        std::string market;
        OrderSide side = OrderSide::Buy;
        double since = 0.0;
        MonoClock::time_point made{};  // when it was first made (MonoClock::now)
        // Whether a walk this run listed it from its start (the listing
        // need not reach back to it again), and whether a whole one did.
        bool listed = false;
        bool read = false;
    };

    // Times in the watermark's unit, `unit` to a second (1000 for
    // milliseconds).
    explicit FillWatermark(double started_at, double clock_skew_secs = 5.0, double overlap_secs = 60.0,
                           double behind_secs = venue::kVenueClockBehindSecs, double unit = 1.0)
        : started_at_(started_at), skew_(clock_skew_secs), overlap_(overlap_secs), behind_(behind_secs),
          unit_(unit) {}

    struct Window {
        double lower = 0.0;   // fills before this are history, or were read before
        double newest = 0.0;  // the watermark
        // While reading back: the fills of these orders from `back` on are
        // wanted too, whatever page lists them; a fresh listing starts at
        // `restart` (`back`, or where a walk cut at its page cap got to).
        double back = 0.0;
        double restart = 0.0;
        std::shared_ptr<const KnownOrders> known{};
        // Where the listing starts without a read-back: `lower`, or earlier
        // by the allowance for a venue clock behind ours while `lower` is
        // the history bound.
        double listed = 0.0;
        // The rooms of the orders of unknown outcome (make_room), if any.
        std::shared_ptr<const std::vector<Room>> rooms{};
        // While a read-back that reads history too is under way (a sync's:
        // read_back with `history_held`): every fill from here on (the
        // listings' earliest start) is read back, whatever its order, but
        // on the markets `history_held` names. Infinity otherwise.
        double history_from = std::numeric_limits<double>::infinity();
        std::shared_ptr<const KnownOrders> history_held{};
        // `lower`, or earlier where the watermark on our clock less the
        // overlap is (a venue clock ahead of ours): where a read mark may go
        // (read_whole_since), so that a fill the venue stamps later, its
        // clock come back, is never before it.
        double read_to = 0.0;

        // Where the venue's listing must start.
        double from() const { return std::min(known ? std::min(listed, restart) : listed, room_from(true)); }
        // The earliest start of a room (infinity when none), or of one
        // not listed yet (where the listing must reach back to).
        double room_from(bool unlisted_only = false) const {
            double from = std::numeric_limits<double>::infinity();
            if (rooms)
                for (const Room& r : *rooms)
                    if (!unlisted_only || !r.listed) from = std::min(from, r.since);
            return from;
        }
        // Whether a fill at `ts` on `market` and `side` may be an order of
        // unknown outcome's: never history.
        bool in_room(double ts, std::string_view market, OrderSide side) const {
            if (rooms)
                for (const Room& r : *rooms)
                    if (r.side == side && r.market == market && ts >= r.since) return true;
            return false;
        }
        // Whether a fill at `ts` (0: time unknown) of `order_id` is outside
        // the window: before `lower`, and neither a fill of an order the
        // adapter works or worked (`ours`, whatever its stamp) nor one read
        // back.
        bool skips(double ts, std::string_view order_id, bool ours = false) const {
            return skips_before(lower, ts, order_id, ours);
        }
        // The same with the adapter's own history bound `bound` in place of
        // `lower` (a venue whose seen set drops the overlap's repeats).
        bool skips_before(double bound, double ts, std::string_view order_id, bool ours) const {
            return ts != 0.0 && ts < bound && !ours && !reads_back(ts, order_id);
        }
        // Whether a fill at `ts` of `order_id` is one read back.
        bool reads_back(double ts, std::string_view order_id) const {
            return known && ts >= back && known->contains(order_id);
        }
        // Whether a fill at `ts` on `market` (any order's) is history read
        // back by a sync's read-back, so that the journal holds it before
        // the venue's figures that count it are taken.
        bool reads_history(double ts, std::string_view market) const {
            return known && ts != 0.0 && ts >= back && ts >= history_from &&
                   !(history_held && history_held->contains(market));
        }
    };
    Window window() const;
    // How far behind ours the venue's clock has lately been, and how far
    // ahead at the least, in the watermark's unit (VenueHttp::recent_behind,
    // VenueHttp::recent_ahead): set once, by the adapter's constructor,
    // before any poll.
    void follow_venue_clock(std::function<double()> behind, std::function<double()> ahead) {
        clock_behind_ = std::move(behind);
        clock_ahead_ = std::move(ahead);
    }
    // The same from a venue's HTTP client (VenueHttp), whose readings are
    // in seconds, taken to the watermark's unit. `http` outlives the
    // watermark (both are the adapter's).
    template <class Http>
    void follow_venue_clock(const Http& http) {
        follow_venue_clock([&http, u = unit_] { return http.recent_behind() * u; },
                           [&http, u = unit_] { return http.recent_ahead() * u; });
    }
    // Moves the watermark up to `newest` (never down), and on our clock up
    // to `newest` or our time now, the earlier.
    void advance(double newest);
    // Reads back to `since` (less the skew and `behind`) for the fills of `known`, as
    // described above; during a read-back, for its orders and `known` from
    // the earlier time. `since` is in the watermark's own unit. With
    // `history_held` (a sync's read-back), every fill listed from the
    // listings' earliest start (the construction less the skew and
    // `behind`) is read back too, history to the polls included, but those
    // on the markets it names (Window::reads_history); without `known`, only
    // where `since` reaches that history. Whether a read-back was set (none
    // for a history out of reach without `known`).
    bool read_back(double since, KnownOrders known, const std::vector<std::string>* history_held = nullptr);
    // A poll read the whole of `used`: its reading back is done.
    void read_back_done(const Window& used);
    // A poll that reads oldest first read `used` up to `reached` only (its
    // page cap): a fresh listing of the next polls starts there. Which
    // fills are read back stays as it was: a walk that goes on past the cap
    // (by the listing's page token) still meets fills from `back` on.
    void read_back_from(const Window& used, double reached);
    // The start of the usual window: the construction less the skew.
    double history() const { return started_at_ - skew_; }
    // After a poll that read `used` whole: the time from which every fill
    // has been read by this run's polls (`used.lower`: older ones were read
    // by earlier polls, or are history), or earlier, at our time of the
    // newest fill read less the overlap (`used.read_to`), so that no fill a
    // venue clock ahead of ours then come back stamps later is before it.
    // None while a read-back is under way (fills of the orders it reads
    // back for may be unread before it). It stays at or before the rooms the
    // poll read, so that the read mark never passes a fill an order of
    // unknown outcome may own.
    std::optional<double> read_whole_since(const Window& used) const {
        std::lock_guard<std::mutex> g(m_);
        if (known_) return std::nullopt;
        return std::min(used.read_to, used.room_from());
    }

    // Makes room for the order of unknown outcome `id`: its fills are on
    // `market` and `side`, stamped from `since` on. A room it has already
    // only reaches further back.
    void make_room(const std::string& id, std::string market, OrderSide side, double since);
    // Keeps the rooms of the orders `ids` only (the engine's orders still of
    // unknown outcome as of `as_of`, MonoClock::now), and those made since.
    void keep_rooms(const std::unordered_set<std::string>& ids, MonoClock::time_point as_of);
    // After a walk over `used` that listed every page from its start (the
    // listing's page cap may have cut it: `whole` false): its rooms are
    // listed, and with `whole` those the listing reached back to are read
    // (those not widened since). A room is listed from its start once per
    // run, and again only once widened; one listed but never read whole
    // stays unread this run (its order's fills are still never history).
    void rooms_read(const Window& used, bool whole);
    // Where the room of `id` starts, once a whole walk has read it from
    // there (none before, or for an order with no room).
    std::optional<double> room_since(const std::string& id) const;

    // Where a walk cut short goes on.
    struct Carry {
        Window window;       // the window the walk began with (fills outside it stay history)
        std::string from;    // the listing's start as first sent: a page token holds only with it
        std::string cursor;  // the page token of the next page to read ...
        double at = 0.0;     // ... or, for a venue that goes on by time, where the next listing starts
        unsigned part = 0;   // which of the venue's listings (one that walks several)
    };
    // The walk the next poll goes on with, if any.
    std::optional<Carry> carried() const;
    // Leaves `c` for the next poll (replacing any earlier one).
    void carry(Carry c);
    // The carried walk reached its window's end.
    void carry_done();

private:
    const double started_at_, skew_, overlap_, behind_, unit_;
    std::function<double()> clock_behind_, clock_ahead_;
    mutable std::mutex m_;
    double newest_ = 0.0;
    double newest_ours_ = 0.0;  // the watermark on our clock (see advance)
    // Where the listings reach from, less the overlap: the watermark, or
    // earlier by a venue clock ahead of ours that came back (`ahead`, how
    // far ahead at the least it lately was).
    double reach_locked(double ahead) const { return std::min(newest_, newest_ours_ + ahead); }
    double back_ = 0.0;
    double restart_ = 0.0;
    std::shared_ptr<const KnownOrders> known_;
    double history_from_ = std::numeric_limits<double>::infinity();
    std::shared_ptr<const KnownOrders> history_held_;
    std::optional<Carry> carry_;
    // The rooms by order id, and the same as the windows hand them out.
    std::unordered_map<std::string, Room> rooms_;
    std::shared_ptr<const std::vector<Room>> room_list_;
    void list_rooms_locked();
};

// The fills a poll found, waiting for the engine, and the count of failed
// fill polls.
class FillInbox {
public:
    void add(std::vector<Fill> fills);
    // Every waiting fill, oldest first; the inbox is then empty.
    std::vector<Fill> take();
    void count_failure() { failures_.fetch_add(1); }
    uint64_t failures() const { return failures_.load(); }

private:
    std::mutex m_;
    std::vector<Fill> pending_;
    std::atomic<uint64_t> failures_{0};
};

}  // namespace quorvel
