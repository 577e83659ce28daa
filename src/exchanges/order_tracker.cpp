// Order tracker and seen-fill set of the network venue adapters; see
// order_tracker.hpp.
#include "exchanges/order_tracker.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"

namespace quorvel {

namespace {

constexpr const char* kTarget = "_quorvel::exchanges::order_tracker";

}  // namespace

OrderTracker::OrderTracker(std::string venue, uint64_t max_tracked)
    : venue_(std::move(venue)), max_tracked_(max_tracked) {}

void OrderTracker::track_order(std::string_view market_id, std::string_view order_id) {
    auto it = by_market_.find(market_id);
    if (it == by_market_.end()) it = by_market_.emplace(std::string(market_id), std::vector<std::string>{}).first;
    it->second.emplace_back(order_id);
    auto where = markets_of_.find(order_id);
    if (where == markets_of_.end()) where = markets_of_.emplace(std::string(order_id), std::vector<std::string>{}).first;
    where->second.emplace_back(market_id);
    ++tracked_;
    drop_emptied();

    // Every tracked order is still working (orders leave the tracker when
    // canceled or fully filled), so none is forgotten: forgetting one would
    // leave it out of cancel-for-market. Crossing the cap is reported once,
    // and again only after the count has fallen back below it.
    const bool over = tracked_ > max_tracked_;
    if (over && !over_cap_)
        QV_WARN(kTarget, venue_ + ": open_orders tracking exceeds " + std::to_string(max_tracked_ / 1000) +
                             "k; every working order stays tracked");
    over_cap_ = over;
}

void OrderTracker::drop_emptied() {
    // The markets emptied since the last placement or removal leave now.
    for (const std::string& m : emptied_)
        if (auto e = by_market_.find(m); e != by_market_.end() && e->second.empty()) by_market_.erase(e);
    emptied_.clear();
}

void OrderTracker::erase_in(const std::string& market, const std::unordered_set<std::string_view>& gone, bool drop) {
    auto it = by_market_.find(market);
    if (it == by_market_.end()) return;
    std::vector<std::string>& ids = it->second;
    const std::size_t before = ids.size();
    std::erase_if(ids, [&](const std::string& id) {
        if (!gone.contains(id)) return false;
        // One occurrence of the market leaves the id's list.
        if (auto where = markets_of_.find(id); where != markets_of_.end()) {
            auto& ms = where->second;
            if (auto m = std::find(ms.begin(), ms.end(), market); m != ms.end()) ms.erase(m);
            if (ms.empty()) markets_of_.erase(where);
        }
        return true;
    });
    tracked_ -= before - ids.size();
    if (!ids.empty() || before == 0) return;
    if (drop) {
        emptied_.erase(market);
        by_market_.erase(it);
    } else {
        emptied_.insert(market);
    }
}

void OrderTracker::untrack_order(std::string_view order_id) {
    auto where = markets_of_.find(order_id);
    if (where == markets_of_.end()) return;
    std::vector<std::string> markets = where->second;
    std::sort(markets.begin(), markets.end());
    markets.erase(std::unique(markets.begin(), markets.end()), markets.end());
    const std::unordered_set<std::string_view> gone{order_id};
    for (const std::string& m : markets) erase_in(m, gone, false);
}

std::vector<std::string> OrderTracker::all_orders() const {
    std::vector<std::string> out;
    out.reserve(tracked_);
    for (const auto& [market, ids] : by_market_) out.insert(out.end(), ids.begin(), ids.end());
    return out;
}

std::vector<std::string> OrderTracker::markets() const {
    std::vector<std::string> out;
    out.reserve(by_market_.size());
    for (const auto& [market, ids] : by_market_) out.push_back(market);
    return out;
}

std::vector<std::string> OrderTracker::orders_for_market(std::string_view market_id) const {
    auto it = by_market_.find(market_id);
    return it == by_market_.end() ? std::vector<std::string>{} : it->second;
}

void OrderTracker::remove_for_market(std::string_view market_id, std::span<const std::string> order_ids) {
    auto it = by_market_.find(market_id);
    if (it == by_market_.end()) return;
    if (it->second.empty()) {
        emptied_.erase(it->first);
        by_market_.erase(it);
        return;
    }
    if (order_ids.empty()) return;
    const std::unordered_set<std::string_view> gone(order_ids.begin(), order_ids.end());
    const std::string market = it->first;
    erase_in(market, gone, true);
}

void OrderTracker::remove_orders(std::span<const std::string> order_ids) {
    if (by_market_.empty()) return;
    const std::unordered_set<std::string_view> gone(order_ids.begin(), order_ids.end());
    // The markets that list any of the ids, each walked once.
    std::unordered_set<std::string> touched;
    for (std::string_view id : gone)
        if (auto where = markets_of_.find(id); where != markets_of_.end())
            touched.insert(where->second.begin(), where->second.end());
    for (const std::string& m : touched) erase_in(m, gone, true);
    drop_emptied();
}

bool SeenFillIds::insert(std::string_view fill_id) {
    if (!ids_.insert(fill_id)) return false;
    if (ids_.size() > capacity_) ids_.evict_oldest(ids_.size() - capacity_);
    return true;
}

OpenOrderSizes::OpenOrderSizes(std::string venue, uint64_t warn_at) : venue_(std::move(venue)), warn_at_(warn_at) {}

void OpenOrderSizes::open(std::string_view order_id, Side side, double size, double remaining,
                          std::span<const std::string> applied) {
    const MonoClock::time_point now = MonoClock::now();
    Entry e{side, size, remaining, now, {}};
    e.applied.insert(applied.begin(), applied.end());
    auto it = entries_.find(order_id);
    if (it == entries_.end()) {
        entries_.emplace(std::string(order_id), std::move(e));
        order_.emplace_back(std::string(order_id), now);
    } else {
        it->second = std::move(e);
    }
    const bool over = entries_.size() > warn_at_;
    if (over && !over_cap_)
        QV_WARN(kTarget, venue_ + ": open order sizes exceed " + std::to_string(warn_at_ / 1000) +
                             "k; every working order stays listed");
    over_cap_ = over;
}

const OpenOrderSizes::Entry* OpenOrderSizes::find(std::string_view order_id) const {
    auto it = entries_.find(order_id);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> OpenOrderSizes::apply_fills(std::span<const Fill> fills) {
    std::vector<std::string> finished;
    for (const Fill& f : fills) {
        auto it = entries_.find(f.order_id);
        if (it == entries_.end()) continue;
        Entry& e = it->second;
        // A fill without an id cannot be told from its repeat: adapters key
        // every fill, so none comes here without one.
        if (!f.fill_id.empty() && !e.applied.insert(f.fill_id).second) continue;
        const bool was_open = !nothing_remaining(e.remaining, e.size);
        e.remaining -= f.size;
        if (was_open && nothing_remaining(e.remaining, e.size)) finished.push_back(f.order_id);
    }
    return finished;
}

void OpenOrderSizes::forget(std::span<const std::string> order_ids) {
    bool any = false;
    for (const auto& id : order_ids) any |= entries_.erase(id) > 0;
    // The placement list is compacted once it holds twice the live ids, so
    // forgetting stays linear overall.
    if (any && order_.size() > 2 * entries_.size() + 64)
        std::erase_if(order_, [&](const auto& placed) { return !entries_.contains(placed.first); });
    if (entries_.size() <= warn_at_) over_cap_ = false;
}

std::vector<std::string> OpenOrderSizes::all_ids() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    std::unordered_set<std::string_view> taken;
    for (const auto& [id, placed] : order_)
        if (entries_.contains(id) && taken.insert(id).second) out.push_back(id);
    return out;
}

std::vector<std::string> OpenOrderSizes::opened_by(MonoClock::time_point before) const {
    // The walk stops at the first id placed after `before`: every later one
    // was placed, and so opened, after it too.
    std::vector<std::string> out;
    std::unordered_set<std::string_view> taken;
    for (const auto& [id, placed] : order_) {
        if (placed > before) break;
        const auto it = entries_.find(id);
        if (it != entries_.end() && it->second.opened <= before && taken.insert(id).second) out.push_back(id);
    }
    return out;
}

WorkingOrders::WorkingOrders(std::string venue, uint64_t max_tracked)
    : venue_(venue), max_tracked_(max_tracked), tracker_(venue, max_tracked), sizes_(venue, max_tracked) {}

void WorkingOrders::open(std::string_view market_id, std::string_view order_id, Side side, double size) {
    open(market_id, order_id, side, size, size, {});
}

void WorkingOrders::open(std::string_view market_id, std::string_view order_id, Side side, double size,
                         double remaining, std::span<const std::string> applied) {
    {
        std::lock_guard<std::mutex> g(tracker_m_);
        tracker_.track_order(market_id, order_id);
    }
    std::lock_guard<std::mutex> g(sizes_m_);
    sizes_.open(order_id, side, size, remaining, applied);
    opened_.insert(order_id);
}

void WorkingOrders::take_back(const Order& order, std::span<const std::string> journalled) {
    const double remaining = journalled.empty() ? order.size : std::max(0.0, order.size - order.filled_size);
    open(order.market_id, order.id, order.side, order.size, remaining, journalled);
}

void WorkingOrders::placed_ended(std::string_view order_id) {
    std::lock_guard<std::mutex> g(sizes_m_);
    opened_.insert(order_id);
}

bool WorkingOrders::ours(std::string_view order_id) const {
    std::lock_guard<std::mutex> g(sizes_m_);
    return sizes_.contains(order_id) || opened_.contains(order_id);
}

std::vector<std::string> WorkingOrders::for_market(std::string_view market_id) const {
    std::lock_guard<std::mutex> g(tracker_m_);
    return tracker_.orders_for_market(market_id);
}

std::vector<std::string> WorkingOrders::all() const {
    std::lock_guard<std::mutex> g(tracker_m_);
    return tracker_.all_orders();
}

std::vector<std::string> WorkingOrders::markets() const {
    std::lock_guard<std::mutex> g(tracker_m_);
    return tracker_.markets();
}

std::optional<Side> WorkingOrders::side_of(std::string_view order_id) const {
    std::lock_guard<std::mutex> g(sizes_m_);
    if (const auto* e = sizes_.find(order_id)) return e->side;
    return std::nullopt;
}

void WorkingOrders::forget(std::span<const std::string> order_ids) {
    {
        std::lock_guard<std::mutex> g(tracker_m_);
        tracker_.remove_orders(order_ids);
    }
    std::lock_guard<std::mutex> g(sizes_m_);
    sizes_.forget(order_ids);
}

void WorkingOrders::untrack(std::string_view order_id) {
    {
        std::lock_guard<std::mutex> g(tracker_m_);
        tracker_.untrack_order(order_id);
    }
    const std::string id(order_id);
    std::lock_guard<std::mutex> g(sizes_m_);
    sizes_.forget(std::span<const std::string>(&id, 1));
}

void WorkingOrders::forget_for_market(std::string_view market_id, std::span<const std::string> order_ids) {
    {
        std::lock_guard<std::mutex> g(tracker_m_);
        tracker_.remove_for_market(market_id, order_ids);
    }
    std::lock_guard<std::mutex> g(sizes_m_);
    sizes_.forget(order_ids);
}

std::vector<std::string> WorkingOrders::forget_all() {
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> g(sizes_m_);
        ids = sizes_.all_ids();
        sizes_.forget(ids);
    }
    std::lock_guard<std::mutex> g(tracker_m_);
    tracker_ = OrderTracker(venue_, max_tracked_);
    return ids;
}

std::vector<std::string> WorkingOrders::apply_fills(std::span<const Fill> fills) {
    std::lock_guard<std::mutex> g(sizes_m_);
    return sizes_.apply_fills(fills);
}

std::vector<std::string> WorkingOrders::older_than(MonoClock::duration age) const {
    const MonoClock::time_point before = MonoClock::now() - age;
    std::lock_guard<std::mutex> g(sizes_m_);
    return sizes_.opened_by(before);
}

bool WorkingOrders::claim_check(MonoClock::duration every, MonoClock::rep* before) {
    constexpr MonoClock::rep kNever = MonoClock::time_point::min().time_since_epoch().count();
    const MonoClock::rep now = MonoClock::now().time_since_epoch().count();
    MonoClock::rep last = last_check_.load();
    if (last != kNever && now - last < every.count()) return false;
    if (!last_check_.compare_exchange_strong(last, now)) return false;
    if (before) *before = last;
    claimed_ = now;
    return true;
}

void WorkingOrders::hand_back_check(MonoClock::rep before) {
    MonoClock::rep mine = claimed_.load();
    last_check_.compare_exchange_strong(mine, before);
}

FillWatermark::Window FillWatermark::window() const {
    // A venue clock lately behind ours stamps new fills that much before
    // the newest read (up to the allowance); one ahead of ours at the least
    // by `ahead` lately stamps them at least that much after our time.
    const double late = clock_behind_ ? std::clamp(clock_behind_(), 0.0, behind_) : 0.0;
    const double ahead = clock_ahead_ ? std::max(0.0, clock_ahead_()) : 0.0;
    std::lock_guard<std::mutex> g(m_);
    const double reach = reach_locked(ahead) - overlap_;
    const double lower = std::max(started_at_ - skew_, reach);
    const double listed = std::max(started_at_ - skew_ - behind_, reach - late);
    Window w{lower, newest_, back_, restart_, known_, listed, room_list_, history_from_, history_held_};
    // A read mark stays at or before our time of the newest fill read (less
    // the overlap), whatever the venue's clock is ahead by now.
    w.read_to = std::min(lower, std::max(started_at_ - skew_, newest_ours_ - overlap_));
    return w;
}

void FillWatermark::list_rooms_locked() {
    if (rooms_.empty()) {
        room_list_.reset();
        return;
    }
    auto list = std::make_shared<std::vector<Room>>();
    list->reserve(rooms_.size());
    for (const auto& [id, r] : rooms_) list->push_back(r);
    room_list_ = std::move(list);
}

void FillWatermark::make_room(const std::string& id, std::string market, OrderSide side, double since) {
    if (!std::isfinite(since)) return;
    std::lock_guard<std::mutex> g(m_);
    auto [it, fresh] = rooms_.try_emplace(id, Room{id, std::move(market), side, since, MonoClock::now()});
    if (!fresh) {
        if (!(since < it->second.since)) return;
        // Widened: listed and read again from its new start.
        it->second.since = since;
        it->second.listed = it->second.read = false;
    }
    list_rooms_locked();
}

void FillWatermark::keep_rooms(const std::unordered_set<std::string>& ids, MonoClock::time_point as_of) {
    std::lock_guard<std::mutex> g(m_);
    if (std::erase_if(rooms_, [&](const auto& kv) { return !ids.contains(kv.first) && kv.second.made < as_of; }) != 0)
        list_rooms_locked();
}

void FillWatermark::rooms_read(const Window& used, bool whole) {
    if (!used.rooms) return;
    std::lock_guard<std::mutex> g(m_);
    bool changed = false;
    for (const Room& r : *used.rooms) {
        auto it = rooms_.find(r.id);
        if (it == rooms_.end() || it->second.since < r.since) continue;
        Room& now = it->second;
        // Read from its start: the listing reached back to it (or an
        // earlier whole walk did, and the whole walks follow on).
        const bool read = now.read || (whole && !(r.since < used.from()));
        if (!now.listed || read != now.read) changed = true;
        now.listed = true;
        now.read = read;
    }
    if (changed) list_rooms_locked();
}

std::optional<double> FillWatermark::room_since(const std::string& id) const {
    std::lock_guard<std::mutex> g(m_);
    if (auto it = rooms_.find(id); it != rooms_.end() && it->second.read) return it->second.since;
    return std::nullopt;
}

std::optional<FillWatermark::Carry> FillWatermark::carried() const {
    std::lock_guard<std::mutex> g(m_);
    return carry_;
}

void FillWatermark::carry(Carry c) {
    std::lock_guard<std::mutex> g(m_);
    carry_ = std::move(c);
}

void FillWatermark::carry_done() {
    std::lock_guard<std::mutex> g(m_);
    carry_.reset();
}

bool FillWatermark::read_back(double since, KnownOrders known, const std::vector<std::string>* history_held) {
    // A venue clock behind ours stamps a fill made after `since` (on our
    // clock) earlier than it, by up to the allowance.
    double from = since - skew_ - behind_;
    const double late = clock_behind_ ? std::clamp(clock_behind_(), 0.0, behind_) : 0.0;
    const double ahead = clock_ahead_ ? std::max(0.0, clock_ahead_()) : 0.0;
    std::lock_guard<std::mutex> g(m_);
    // History is what the polls list and pass over: from the listings'
    // earliest start to the construction less the skew, while their
    // listings still reach before that (until a fill well after the
    // construction is read: Window::listed). None is read where `from` is
    // past it.
    const double history_start = started_at_ - skew_ - behind_;
    const bool history =
        history_held && from < started_at_ - skew_ && reach_locked(ahead) - overlap_ - late < started_at_ - skew_;
    if (known.empty()) {
        if (history_held && !history) return false;
        // Only history to read: the walk need not start before it.
        if (history) from = std::max(from, history_start);
    }
    if (history) {
        // The markets held back of every read-back with history under way.
        KnownOrders held(history_held->begin(), history_held->end());
        if (known_ && history_held_) held.insert(history_held_->begin(), history_held_->end());
        history_from_ = history_start;
        history_held_ = std::make_shared<const KnownOrders>(std::move(held));
    }
    if (known_) {
        // A read-back still under way keeps its orders and reaches back to
        // the earlier of the two times, its resumption point too.
        known.insert(known_->begin(), known_->end());
        back_ = std::min(back_, from);
        restart_ = std::min(restart_, from);
    } else {
        back_ = restart_ = from;
    }
    known_ = std::make_shared<const KnownOrders>(std::move(known));
    return true;
}

void FillWatermark::read_back_from(const Window& used, double reached) {
    if (!used.known) return;
    std::lock_guard<std::mutex> g(m_);
    if (known_ == used.known) restart_ = std::max(restart_, reached);
}

void FillWatermark::read_back_done(const Window& used) {
    if (!used.known) return;
    std::lock_guard<std::mutex> g(m_);
    if (known_ != used.known) return;
    known_.reset();
    history_from_ = std::numeric_limits<double>::infinity();
    history_held_.reset();
}

void FillWatermark::advance(double newest) {
    // On our clock too: the newest stamp read, but never past now. The
    // fills read later are made from about now on (the overlap allows for
    // those listed late), so whatever the venue's clock does meanwhile, it
    // stamps them no earlier than that time plus its offset from ours then.
    const double now = now_secs() * unit_;
    std::lock_guard<std::mutex> g(m_);
    newest_ = std::max(newest_, newest);
    newest_ours_ = std::max(newest_ours_, std::min(newest, now));
}

void FillInbox::add(std::vector<Fill> fills) {
    if (fills.empty()) return;
    std::lock_guard<std::mutex> g(m_);
    for (Fill& f : fills) pending_.push_back(std::move(f));
}

std::vector<Fill> FillInbox::take() {
    std::lock_guard<std::mutex> g(m_);
    return std::exchange(pending_, {});
}

// ---- UnknownOrders ----------------------------------------------------------------------------

void UnknownOrders::remember(std::string_view id, std::string_view market_id) {
    std::lock_guard<std::mutex> g(m_);
    market_of_.insert_or_assign(std::string(id), std::string(market_id));
}

std::vector<std::pair<std::string, std::string>> UnknownOrders::list(std::optional<std::string_view> market_id) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [id, market] : market_of_)
        if (!market_id || market == *market_id) out.emplace_back(id, market);
    return out;
}

std::vector<std::string> UnknownOrders::ids(std::optional<std::string_view> market_id) const {
    std::vector<std::string> out;
    for (auto& [id, market] : list(market_id)) out.push_back(std::move(id));
    return out;
}

std::vector<std::string> UnknownOrders::markets() const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const auto& [id, market] : market_of_)
        if (std::find(out.begin(), out.end(), market) == out.end()) out.push_back(market);
    return out;
}

void UnknownOrders::forget(std::span<const std::string> ids) {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& id : ids) market_of_.erase(id);
}

}  // namespace quorvel
