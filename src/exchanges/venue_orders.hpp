// The order flows every network venue adapter runs the same way around its
// own venue-specific request bodies: canceling tracked orders one by one,
// the carried walk over a venue's fill pages, and the synchronous end of a
// fill poll. Texts name the adapter by its key (`venue`) and are logged
// under its log target (`target`).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/order_tracker.hpp"
#include "exchanges/venue_http.hpp"
#include "net/task.hpp"

namespace quorvel::venue {

// Cancels one order at the venue: the adapter's cancel body, which answers
// ok only for a cancel the venue confirmed.
using CancelOne = std::function<net::Co<Result<void>>(std::string)>;

// What a failed cancel's warning adds after its text: for a cancel that got
// no answer or a 429 / 5xx, that the order may still be live; for one the
// venue refused, that it may already be filled or closed.
std::string_view cancel_failure_note(const EngineError& e);

// Cancels each id in turn. A failure is logged as the warning `what` and
// its cancel_failure_note, with fields "order_id" (quoted) and "error";
// the order stays with the caller.
// Answers the ids whose cancel was confirmed, in their order.
net::Co<std::vector<std::string>> cancel_each(std::vector<std::string> ids, CancelOne cancel, std::string_view target,
                                              std::string what);

// cancel_all over every tracked order: each is canceled by itself (a
// failure warned as "<venue>: cancel-all: order cancel failed" and its
// note), only the confirmed ones are forgotten, the summary
// "<venue>: cancel_all complete" {canceled, total, failed} is logged, and
// the confirmed ids are appended to `canceled`. Answers their count (0,
// with nothing logged, when nothing is tracked).
uint64_t cancel_all_tracked(const VenueHttp& http, WorkingOrders& orders, std::string_view venue,
                            std::string_view target, const CancelOne& cancel, std::vector<std::string>* canceled);

// cancel_for_market over `ids`, the market's tracked orders: each is
// canceled by itself (a failure warned as "<venue>: cancel_for_market:
// order cancel failed" and its note), only the confirmed ones are
// forgotten (from the market and from the sizes), the summary "<venue>:
// canceled orders for market" {market_id (quoted), canceled, total} is
// logged, and the confirmed ids are appended to `canceled`. Answers their
// count (0, with nothing logged, for no ids).
uint64_t cancel_market_tracked(const VenueHttp& http, WorkingOrders& orders, std::string_view venue,
                               std::string_view target, std::string_view market_id, std::vector<std::string> ids,
                               const CancelOne& cancel, std::vector<std::string>* canceled);

// The end of a poll body's walk over the venue's fills. With a `problem`
// (the walk broke off) the poll is counted failed and warned as "<venue>:
// fill polling error" {error, accumulated: `found`}; without one the
// watermark moves up to `newest`. Found fills are logged as "<venue>: polled
// new fills" {count}. Answers whether the walk was whole (no problem).
bool end_walk(std::string_view problem, std::size_t found, double newest, FillInbox& inbox, FillWatermark& watermark,
              std::string_view venue, std::string_view target);

// How a venue's walk over its fill pages ended: whole (no problem), or
// broken off (`problem`; `capped` at the page cap; `refused_first` when its
// first page got an answer that will not pass) before the page `cursor`
// (empty: the listing's first).
struct WalkEnd {
    std::string problem;
    bool capped = false;
    bool refused_first = false;
    std::string cursor;
};

// What a walk over the fill pages holds: the window it reads (fills outside
// it are history, or were read before), the newest fill time examined and
// the fills new to it. A venue's walk adds its own marks.
struct FillWalk {
    FillWatermark::Window window;
    double newest = 0.0;
    std::vector<Fill> fills;
};

// The venue's walk over its fill pages into the FillWalk it was made with
// (whose window is set), newest first: from the listing's start `from` (as
// first sent), from the page `cursor` on (the first when empty), down to the
// window's start or the listing's end when `full`, else down to the first
// page holding a fill reported before.
using WalkPages = std::function<net::Co<WalkEnd>(std::string from, std::string cursor, bool full)>;
// The listing's start a fresh walk over a window sends (a carried walk keeps
// it); an empty function for a venue whose listing names none.
using ListingFrom = std::function<std::string(const FillWatermark::Window&)>;

// A poll body over a venue that lists fills newest first by page tokens. A
// walk an earlier poll cut short (`FillWatermark::carried`) goes on from its
// next page over its own window, every page down to its start; the fills
// made since are read by a fresh walk (over the watermark's window, every
// page of it while reading back) only once it is done. A walk cut short at
// the page cap (logged as "<venue>: more pages of fills than a poll reads;
// the next poll goes on from there") or broken off past its first page is
// carried to the next poll; a carried page token refused at once is
// dropped, so the next poll walks the carried window again from its first
// page. Then end_walk. Answers the fills found, whole only when no walk
// broke off and none is carried. `venue` and `target` are texts that outlive
// the poll (the adapter's constants).
net::Co<PolledFills> poll_fill_pages(FillWalk& walk, FillWatermark& watermark, FillInbox& inbox, std::string_view venue,
                                     std::string_view target, WalkPages pages, ListingFrom listing_from);

// The synchronous end of poll_fills, after the adapter has run its poll
// body: a failure is counted in the inbox and warned as "<venue>: fill
// polling error" {error, accumulated: 0}; new fills are first passed to `book` (which
// updates the adapter's orders, e.g. forgets those the fills finished) and
// then join the inbox. Answers every fill waiting in the inbox, read whole
// when the body did not fail and says it walked the venue whole.
PolledFills finish_poll(Result<PolledFills> polled, std::string_view venue, std::string_view target, FillInbox& inbox,
                        const std::function<void(const std::vector<Fill>&)>& book);

// The usual `book` of finish_poll: the orders the fills completed are
// forgotten.
inline std::function<void(const std::vector<Fill>&)> forget_finished(WorkingOrders& orders) {
    return [&orders](const std::vector<Fill>& fills) {
        if (auto done = orders.apply_fills(fills); !done.empty()) orders.forget(done);
    };
}

// The open-order check a network venue runs beside a fill poll that read
// the venue whole, for the orders the venue ends on its own (an expiry, a
// venue cancel). `list` answers the venue's open orders by their ids, and
// fails unless it read them whole (every request answered, every page
// read); `ask` looks one order up by its venue id and answers whether it is
// closed (FoundOrder::closed, with the venue's answer as detail). A working
// order acknowledged at least ended_settle_secs() ago that the listing does
// not hold is asked, at most kEndedAsksPerPoll of them per check (the rest
// at the next): one the venue says filled leaves the working orders (its
// fills finish it), one it says canceled, expired or rejected leaves them
// and is reported (Exchange::report_ended). Nothing is decided on a failed
// listing or look-up. Sends nothing when no such order is working, and
// runs at most once per ended_settle_secs() (the first set's claim_check).
// Answers the ids that left the working orders.
using ListOpen = std::function<net::Co<Result<std::vector<std::string>>>()>;
using AskOrder = std::function<net::Co<Result<FoundOrder>>(std::string)>;
inline constexpr unsigned kEndedAsksPerPoll = 20;
std::vector<std::string> check_ended(const VenueHttp& http, const Exchange& venue, WorkingOrders& orders,
                                     std::string_view target, const ListOpen& list, const AskOrder& ask);
// The same over several sets of working orders (one listing for all).
std::vector<std::string> check_ended(const VenueHttp& http, const Exchange& venue,
                                     std::span<WorkingOrders* const> sets, std::string_view target,
                                     const ListOpen& list, const AskOrder& ask);
// How long after its acknowledgement a working order must be listed among
// the venue's open orders: 10 s for the venue to show what it took (scaled
// as the retry waits are).
double ended_settle_secs();

// An order a placement answer says ended at once (the unfilled rest of an
// immediate order killed, or the order refused at matching): reported for
// the engine to close, with "<venue> reports order <id> <state> at
// placement" and `what` (the time in force, what filled) as the detail.
void ended_at_placement(const Exchange& venue, std::string_view order_id, std::string_view state,
                        std::string_view what, OrderStatus status = OrderStatus::Canceled);

// What a look-up by client id found of an order of unknown outcome: the
// venue's record `venue_id` of the order `client_id` (named as the venue
// names it, `client_key`), closed in `closed` when the venue's `state` ends
// it, with that answer as its detail (the venue's texts quoted, masked).
// An empty `client_key` (a look-up by the venue's id) names no client id.
FoundOrder found_order(std::string_view venue, std::string venue_id, std::string_view client_key,
                       std::string_view client_id, std::optional<OrderStatus> closed, std::string_view state);

// Whether a venue's record that carries `order`'s client id is that order:
// of its market (`market`, as the record names it), and of its direction
// where the record says it (`direction` matched without regard to case
// against the venue's `buy` and `sell` texts; empty when not said). A venue
// that holds another market's order under the same client id hands the
// engine nothing.
bool same_order(const Order& order, std::string_view market, std::string_view direction, std::string_view buy,
                std::string_view sell);

// The rooms a venue without look-ups by client id makes in its fill walk for
// its orders of unknown outcome (Exchange::keep_unknown): `order`'s fills are
// on its token (or market) and order side, stamped from its creation less
// how far the venue may stamp them early (VenueHttp::fill_reach, as measured
// now: a room only ever reaches further back), in the watermark's unit
// (`unit` to a second: 1000 for milliseconds).
void make_unknown_room(const VenueHttp& http, FillWatermark& watermark, const Order& order, double unit = 1.0);
// Keeps (and widens as measured now) the rooms of `open` only (the orders
// of unknown outcome as of `as_of`), and those made since.
void keep_unknown_rooms(const VenueHttp& http, FillWatermark& watermark, std::span<const Order> open,
                        MonoClock::time_point as_of, double unit = 1.0);

}  // namespace quorvel::venue
