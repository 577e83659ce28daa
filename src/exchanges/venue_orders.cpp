// The shared order flows of the network venue adapters; see venue_orders.hpp.
#include "exchanges/venue_orders.hpp"

#include <chrono>
#include <unordered_set>

#include "core/enum_info.hpp"
#include "core/log.hpp"
#include "exchanges/venue_http.hpp"
#include "exchanges/venue_json.hpp"
#include "net/seam.hpp"

namespace quorvel::venue {

// The choice rests on may_pass: an error that may pass later leaves the order possibly live, and
// any other refusal points to an order already ended.
std::string_view cancel_failure_note(const EngineError& e) {
    if (e.may_pass())
        return " (no answer or a passing refusal: the order may still be live)";
    return " (refused: the order may already be filled or closed)";
}

// Cancels run one after another, each awaited before the next. Only the ids whose cancel succeeded
// are returned, in input order; a failure is logged with its note and the loop goes on. ids,
// cancel and what are taken by value, so they live in the coroutine frame across suspensions.
net::Co<std::vector<std::string>> cancel_each(std::vector<std::string> ids, CancelOne cancel, std::string_view target,
                                              std::string what) {
    std::vector<std::string> done;
    for (const auto& id : ids) {
        auto r = co_await cancel(id);
        if (r.ok()) {
            done.push_back(id);
        } else {
            QV_WARN(target, what + std::string(cancel_failure_note(r.error())), {"order_id", quote_body(id)},
                    {"error", r.error().to_string()});
        }
    }
    co_return done;
}

uint64_t cancel_all_tracked(const VenueHttp& http, WorkingOrders& orders, std::string_view venue,
                            std::string_view target, const CancelOne& cancel, std::vector<std::string>* canceled) {
    // The tracked ids are taken as a snapshot first, and an empty set returns 0 without calling
    // block_on.
    std::vector<std::string> ids = orders.all();
    if (ids.empty()) return 0;
    const std::size_t total = ids.size();
    const std::string v(venue);
    // block_on runs every cancel before the forget below. For example, with 5 tracked orders and 3
    // canceled, 3 are forgotten, the log shows canceled 3, total 5, failed 2, and 3 is returned.
    std::vector<std::string> done = http.block_on(
        cancel_each(std::move(ids), cancel, target, v + ": cancel-all: order cancel failed"));
    // Only the orders really canceled are forgotten; the others stay tracked.
    orders.forget(done);
    QV_INFO(target, v + ": cancel_all complete", {"canceled", static_cast<uint64_t>(done.size())},
            {"total", static_cast<uint64_t>(total)}, {"failed", static_cast<uint64_t>(total - done.size())});
    // canceled is appended to and never cleared, so a caller can gather ids over several calls.
    if (canceled) canceled->insert(canceled->end(), done.begin(), done.end());
    return done.size();
}

uint64_t cancel_market_tracked(const VenueHttp& http, WorkingOrders& orders, std::string_view venue,
                               std::string_view target, std::string_view market_id, std::vector<std::string> ids,
                               const CancelOne& cancel, std::vector<std::string>* canceled) {
    // The ids come from the caller, not from orders; only those actually canceled are handed to
    // forget_for_market with the market id.
    if (ids.empty()) return 0;
    const std::size_t total = ids.size();
    const std::string v(venue);
    std::vector<std::string> done = http.block_on(cancel_each(
        std::move(ids), cancel, target, v + ": cancel_for_market: order cancel failed"));
    orders.forget_for_market(market_id, done);
    QV_INFO(target, v + ": canceled orders for market", {"market_id", quote_body(market_id)},
            {"canceled", static_cast<uint64_t>(done.size())}, {"total", static_cast<uint64_t>(total)});
    if (canceled) canceled->insert(canceled->end(), done.begin(), done.end());
    return done.size();
}

// Any non-empty problem counts a failure and leaves the watermark where it was, so the next poll
// reads the same span again; only a clean walk advances it to newest. The count is logged either
// way, because fills found before a break are still returned.
bool end_walk(std::string_view problem, std::size_t found, double newest, FillInbox& inbox, FillWatermark& watermark,
              std::string_view venue, std::string_view target) {
    const std::string v(venue);
    if (!problem.empty()) {
        inbox.count_failure();
        QV_WARN(target, v + ": fill polling error", {"error", std::string(problem)},
                {"accumulated", static_cast<uint64_t>(found)});
    } else {
        watermark.advance(newest);
    }
    if (found > 0) QV_INFO(target, v + ": polled new fills", {"count", static_cast<uint64_t>(found)});
    return problem.empty();
}

namespace {
// Leaves a walk over `window` cut short for the next poll, from the page
// `end.cursor` (the first when empty): a cut at the page cap is only noted;
// any other break is the poll's `problem`.
void carry_on(WalkEnd& end, const FillWatermark::Window& window, std::string from, FillWatermark& watermark,
              std::string& problem, std::string_view venue, std::string_view target) {
    // A cut at the page cap leaves problem untouched, so end_walk can still advance the watermark
    // while the carry records where to resume.
    if (end.capped)
        QV_INFO(target, std::string(venue) + ": more pages of fills than a poll reads; the next poll goes on from there");
    else
        problem = std::move(end.problem);
    // The carry holds the window, the listing start and the page token, which the next
    // poll_fill_pages reads back through carried().
    watermark.carry({window, std::move(from), std::move(end.cursor)});
}
}  // namespace

net::Co<PolledFills> poll_fill_pages(FillWalk& walk, FillWatermark& watermark, FillInbox& inbox, std::string_view venue,
                                     std::string_view target, WalkPages pages, ListingFrom listing_from) {
    // newest starts from the current window so the walk's pages can raise it; end_walk hands the
    // final value to advance.
    walk.newest = watermark.window().newest;
    std::string problem;
    bool carrying = false;
    // A walk carried over from an earlier poll is resumed first, with every page walked; only a
    // clean end drops the carry and marks its window read back.
    if (const std::optional<FillWatermark::Carry> carried = watermark.carried()) {
        walk.window = carried->window;
        // Each walk is made, then awaited as a named task: no temporary of
        // the call lives across the suspension (see net/task.hpp).
        net::Co<WalkEnd> walking = pages(carried->from, carried->cursor, true);
        WalkEnd end = co_await walking;
        if (end.problem.empty()) {
            watermark.carry_done();
            watermark.read_back_done(carried->window);
        } else {
            // The listing no longer takes the page token: the next poll
            // walks the carried window again from its first page.
            if (end.refused_first) end.cursor.clear();
            carry_on(end, carried->window, carried->from, watermark, problem, venue, target);
            carrying = true;
        }
    }
    const FillWatermark::Window top = watermark.window();
    // While a carry is still pending, the new top window is not walked in this poll.
    if (!carrying) {
        walk.window = top;
        // With no listing_from, the walk starts from an empty text.
        std::string from = listing_from ? listing_from(walk.window) : std::string();
        // Reading back after a restart walks every page of the window too.
        const bool full = static_cast<bool>(walk.window.known);
        // A fresh walk starts with no page token.
        net::Co<WalkEnd> walking = pages(from, std::string(), full);
        WalkEnd end = co_await walking;
        if (end.problem.empty()) {
            watermark.read_back_done(walk.window);
        } else if (!end.cursor.empty()) {
            // Cut short past its first page: the next polls go on from there.
            carry_on(end, walk.window, std::move(from), watermark, problem, venue, target);
            carrying = true;
        } else {
            // A break on the first page leaves nothing to resume from, so it counts only as a
            // problem and the next poll walks this window again.
            problem = std::move(end.problem);
        }
    }
    end_walk(problem, walk.fills.size(), walk.newest, inbox, watermark, venue, target);
    // top is read before end_walk moves the watermark, so read_whole_since is asked about the
    // window this poll started from. A walk cut at the page cap has an empty problem but carrying
    // is true, so whole is false and no read_whole_since is given.
    const bool whole = problem.empty() && !carrying;
    co_return PolledFills{std::move(walk.fills), whole, whole ? watermark.read_whole_since(top) : std::nullopt};
}

// A successful poll's fills go to book first, when it is set, and then into the inbox; the result
// drains the inbox with take, so fills held from earlier polls come back too.
PolledFills finish_poll(Result<PolledFills> polled, std::string_view venue, std::string_view target, FillInbox& inbox,
                        const std::function<void(const std::vector<Fill>&)>& book) {
    if (!polled.ok()) {
        inbox.count_failure();
        // A poll body that fails outright has read no fill it keeps: the
        // same WARN as a walk broken off (end_walk), with nothing read.
        QV_WARN(target, std::string(venue) + ": fill polling error", {"error", polled.error().to_string()},
                {"accumulated", uint64_t{0}});
        // A failed poll still hands back what the inbox already held, with whole false.
        return {inbox.take(), false};
    }
    std::vector<Fill>& fills = polled.value().fills;
    if (!fills.empty()) {
        if (book) book(fills);
        inbox.add(std::move(fills));
    }
    return {inbox.take(), polled.value().whole, polled.value().read_whole_since};
}

// At a time scale of 1 this is 10 seconds.
double ended_settle_secs() { return 10.0 * net::seam::time_scale(); }

namespace {
// When unlisted is set, found is empty, because the body returns before asking about any order.
struct Ended {
    std::vector<std::pair<std::string, FoundOrder>> found;
    std::optional<std::string> unlisted;  // why the venue's open orders could not be read whole
};

net::Co<Ended> ended_body(std::vector<std::string> working, ListOpen list, AskOrder ask, std::string target) {
    Ended ended;
    auto& out = ended.found;
    auto listed = co_await list();
    if (!listed.ok()) {
        ended.unlisted = listed.error().to_string();
        co_return ended;
    }
    // The set views strings owned by listed, which lives in this frame for the whole loop.
    const std::unordered_set<std::string_view> open(listed.value().begin(), listed.value().end());
    unsigned asked = 0;
    for (std::string& id : working) {
        if (open.contains(id)) continue;
        // The comparison runs before the increment, so at most kEndedAsksPerPoll look-ups are
        // made; with a cap of 2, the third unlisted id breaks the loop.
        if (asked++ == kEndedAsksPerPoll) break;
        auto state = co_await ask(id);
        // A failed look-up is skipped and the order stays tracked, so a later check asks about it
        // again.
        if (!state.ok()) {
            QV_DEBUG(target, "open order check: look-up failed", {"order_id", quote_body(id)},
                     {"error", state.error().to_string()});
            continue;
        }
        // Orders the venue does not call closed are left out and stay tracked.
        if (state.value().closed) out.emplace_back(std::move(id), std::move(state).value());
    }
    co_return ended;
}
}  // namespace

std::vector<std::string> check_ended(const VenueHttp& http, const Exchange& venue, WorkingOrders& orders,
                                     std::string_view target, const ListOpen& list, const AskOrder& ask) {
    // The single set is wrapped in a one-element array so the span overload can do the work.
    WorkingOrders* const one[] = {&orders};
    return check_ended(http, venue, one, target, list, ask);
}

std::vector<std::string> check_ended(const VenueHttp& http, const Exchange& venue,
                                     std::span<WorkingOrders* const> sets, std::string_view target,
                                     const ListOpen& list, const AskOrder& ask) {
    // The settle time in seconds is cast to MonoClock ticks, and any fraction below one tick is
    // truncated.
    const auto settle = std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(ended_settle_secs()));
    std::vector<std::string> gone;
    // At most one check per settle time (and one at a time) per venue: the
    // claim comes first, so a poll between checks lists no working order;
    // a claim that finds none working is handed back.
    MonoClock::rep claimed_over = 0;
    // The first set carries the claim for all sets, so sets must not be empty; claimed_over,
    // filled here, is what hand_back_check receives.
    if (!sets.front()->claim_check(settle, &claimed_over)) return gone;
    std::vector<std::string> working;
    for (WorkingOrders* set : sets)
        for (std::string& id : set->older_than(settle)) working.push_back(std::move(id));
    if (working.empty()) {
        sets.front()->hand_back_check(claimed_over);
        return gone;
    }
    Ended ended = http.block_on(ended_body(std::move(working), list, ask, std::string(target)));
    // A check that could not read the venue's open orders closes nothing:
    // said once at WARN (until a check runs again), since an order the
    // venue ended then stays open in the engine.
    if (ended.unlisted) {
        if (sets.front()->note_unchecked())
            QV_WARN(target, std::string(venue.name()) +
                                ": open order check did not run: the venue's open orders could not be read whole, "
                                "so orders it ended stay open here until a check runs",
                    {"error", *ended.unlisted});
        else
            QV_DEBUG(target, "open order check skipped: the listing failed", {"error", *ended.unlisted});
        return gone;
    }
    // A good listing is noted, so a later listing failure warns again.
    sets.front()->note_checked();
    for (auto& [id, found] : ended.found) {
        // An ended order is forgotten from every set, whichever one tracked it.
        for (WorkingOrders* set : sets) set->forget(id);
        gone.push_back(id);
        if (*found.closed == OrderStatus::Filled) continue;  // its fills finish it
        QV_INFO(target, std::string(venue.name()) + ": order ended at the venue", {"order_id", quote_body(id)},
                {"state", member_name(*found.closed)});
        // Other closures are reported through the venue with the detail that found_order built.
        venue.report_ended({std::move(id), *found.closed, std::move(found.detail)});
    }
    return gone;
}

void ended_at_placement(const Exchange& venue, std::string_view order_id, std::string_view state,
                        std::string_view what, OrderStatus status) {
    std::string detail = std::string(venue.name()) + " reports order " + quote_body(order_id) + " " +
                         quote_body(state) + " at placement";
    // what, when given, is added in parentheses after the placement text.
    if (!what.empty()) detail += " (" + std::string(what) + ")";
    venue.report_ended({std::string(order_id), status, std::move(detail)});
}

FoundOrder found_order(std::string_view venue, std::string venue_id, std::string_view client_key,
                       std::string_view client_id, std::optional<OrderStatus> closed, std::string_view state) {
    FoundOrder found{std::move(venue_id), closed};
    // detail is set only for a closed order; the client key and id are added in parentheses only
    // when client_key is non-empty, even if client_id is empty.
    if (closed)
        found.detail = std::string(venue) + " reports order " + quote_body(found.venue_id) +
                       (client_key.empty() ? std::string()
                                           : " (" + std::string(client_key) + " " + std::string(client_id) + ")") +
                       " " + quote_body(state);
    return found;
}

bool same_order(const Order& order, std::string_view market, std::string_view direction, std::string_view buy,
                std::string_view sell) {
    if (market != order.market_id) return false;
    // An empty direction matches on market alone; a direction equal to neither the buy nor the
    // sell text, in any case, never matches.
    if (direction.empty()) return true;
    if (ieq(direction, buy)) return order.order_side == OrderSide::Buy;
    if (ieq(direction, sell)) return order.order_side == OrderSide::Sell;
    return false;
}

void make_unknown_room(const VenueHttp& http, FillWatermark& watermark, const Order& order, double unit) {
    // A non-empty token_id serves as the market, otherwise market_id. The room starts at
    // created_at minus fill_reach, times unit: created_at 1000, reach 60 and unit 1000 give
    // 940000.
    const std::string& market = order.token_id && !order.token_id->empty() ? *order.token_id : order.market_id;
    watermark.make_room(order.id, market, order.order_side, (order.created_at - http.fill_reach()) * unit);
}

void keep_unknown_rooms(const VenueHttp& http, FillWatermark& watermark, std::span<const Order> open,
                        MonoClock::time_point as_of, double unit) {
    std::unordered_set<std::string> ids;
    // A room is made for every open order before keep_rooms receives the full set of their ids and
    // as_of.
    for (const Order& o : open) {
        ids.insert(o.id);
        make_unknown_room(http, watermark, o, unit);
    }
    watermark.keep_rooms(ids, as_of);
}

}  // namespace quorvel::venue
