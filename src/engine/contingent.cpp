// The contingent-order store: ids, pending listings, OCO links and the
// claim / release / mark steps the engine's trigger check drives.
//
// Locking: one shard lock at a time everywhere except `claim`, which holds
// the write locks of the order's shard and its partner's shard together,
// always taking the lower shard index first, so that testing "neither leg
// has fired" and setting the flag is one atomic step for the pair. The
// indexes' mutexes are taken under a shard lock (`refile`) or alone, never
// the other way round. Log events are written after the locks are released.
#include "engine/contingent.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "core/log.hpp"

namespace quorvel {

namespace {
// Log target used by every debug event in this file.
constexpr const char* kTarget = "_quorvel::contingent";
}  // namespace

ContingentManager::ContingentManager(std::size_t shards) {
    // The count is rounded up to a power of two so that hash & (count_ - 1) picks a shard. For
    // example, 5 gives 8 shards and mask 7, and 0 gives 1 shard and mask 0. Both the order shards
    // and the market shards use this count.
    count_ = std::bit_ceil(std::max<std::size_t>(shards, 1));
    shards_ = std::make_unique<Shard[]>(count_);
    markets_ = std::make_unique<MarketShard[]>(count_);
}

// Shard of the market index holding the listings for market; its lock guards only that shard's ids
// map.
ContingentManager::MarketShard& ContingentManager::market_shard(std::string_view market) const {
    // A different mix from the store's shards: the two spread independently.
    return markets_[static_cast<std::size_t>(detail::mix_hash(TextHash{}(market) ^ 0x9e3779b97f4a7c15ULL) &
                                             (count_ - 1))];
}

// Snapshot of an entry's listing fields, compared by refile to decide whether its market listing
// moves. always_read is set for an order with an entry link, or for a take-profit with a P&L
// trigger. Such orders are returned by pending_in_market at any price, without the price_reaches
// test.
ContingentManager::Filing ContingentManager::filing_of(const Entry& e) {
    const ContingentOrder& o = e.order;
    Filing f{o.market_id, e.seq, std::nullopt, o.trigger_type, o.order_side, o.trigger_price,
             e.entry.has_value() || (o.trigger_type == TriggerType::TakeProfit && o.trigger_pnl.has_value())};
    // The child id is carried only once the order has fired with a child, which is what puts it
    // into fired_by_child_.
    if (o.triggered && o.child_order_id) f.child = o.child_order_id;
    return f;
}

// The listing of the entry currently stored under id, or nullopt when there is none, for use as
// refile's before state.
std::optional<ContingentManager::Filing> ContingentManager::filing_at(const Map& map, const std::string& id) {
    const auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return filing_of(it->second);
}

namespace {
// Binary search in a market's listing, which must stay sorted by (seq, id), for the first element
// not below (seq, id). Callers then test for an exact match.
template <class V>
auto filed_at(V& ids, uint64_t seq, std::string_view id) {
    return std::lower_bound(ids.begin(), ids.end(), std::pair<uint64_t, std::string_view>{seq, id},
                            [](const auto& a, const auto& b) {
                                return a.seq < b.first || (a.seq == b.first && std::string_view(a.id) < b.second);
                            });
}
}  // namespace

void ContingentManager::refile(const std::string& id, const std::optional<Filing>& before,
                               const std::optional<Filing>& after) {
    // The child is left out of this test: when only the child changes, the market listing stays
    // and just the fired index below is updated.
    const bool same = before && after && before->market == after->market && before->seq == after->seq &&
                      before->type == after->type && before->order_side == after->order_side &&
                      before->trigger == after->trigger && before->always_read == after->always_read;
    if (!same) {
        if (before) {
            MarketShard& m = market_shard(before->market);
            std::lock_guard g(m.lock);
            if (auto it = m.ids.find(before->market); it != m.ids.end()) {
                auto& ids = it->second;
                auto at = filed_at(ids, before->seq, id);
                // Only an exact (seq, id) match is erased, and a market whose list empties is
                // dropped from the map.
                if (at != ids.end() && at->seq == before->seq && at->id == id) ids.erase(at);
                if (ids.empty()) m.ids.erase(it);
            }
        }
        if (after) {
            MarketShard& m = market_shard(after->market);
            std::lock_guard g(m.lock);
            auto it = m.ids.find(after->market);
            // A market's list is created on its first listing.
            if (it == m.ids.end()) it = m.ids.try_emplace(after->market).first;
            // Creation numbers mostly grow: the new one goes at the end.
            auto& ids = it->second;
            auto at = filed_at(ids, after->seq, id);
            MarketShard::Filed filed{after->seq, id, after->type, after->order_side, after->trigger, after->always_read};
            // An existing (seq, id) element is overwritten in place; otherwise the new one is
            // inserted at its sorted position. For example, seqs 3 and 7 plus a new 5 give 3, 5,
            // 7.
            if (at != ids.end() && at->seq == after->seq && at->id == id)
                *at = std::move(filed);
            else
                ids.insert(at, std::move(filed));
        }
    }
    // fired_by_child_ maps a child order id to the id of the order that fired it.
    const std::optional<std::string> was = before ? before->child : std::nullopt;
    const std::optional<std::string> now = after ? after->child : std::nullopt;
    if (was == now) return;
    std::lock_guard g(fired_lock_);
    if (was)
        if (auto it = fired_by_child_.find(*was); it != fired_by_child_.end() && it->second == id)
            fired_by_child_.erase(it);
    if (now) fired_by_child_.insert_or_assign(*now, id);
}

// The listing is read before the erase because it comes from the entry being destroyed; refile
// then removes the market listing and any child mapping.
void ContingentManager::erase_filed(Map& map, Map::iterator it, const std::string& id) {
    const Filing before = filing_of(it->second);
    map.erase(it);
    refile(id, before, std::nullopt);
}

// Shard of an order id. Every lookup goes through this mask, so it always lands on the shard the
// id was stored in.
std::size_t ContingentManager::index_for(std::string_view id) const {
    return static_cast<std::size_t>(detail::mix_hash(TextHash{}(id)) & (count_ - 1));
}

std::string ContingentManager::next_id() {
    // Ids are handed out once: a caller that takes one and then adds
    // nothing leaves a gap, never a duplicate.
    DbResult<uint64_t> n = id_numbers_.take();
    // A failed take yields an empty string, which insert_new and add_pair treat as "nothing
    // added".
    return n ? "contingent_" + std::to_string(*n) : std::string();
}

DbResult<std::vector<std::string>> ContingentManager::take_ids(uint64_t count, const NumberBlocks::Source& reserve) {
    // All count numbers come from one take_ensured call using reserve. On error that error is
    // passed on and no ids are returned.
    auto numbers = id_numbers_.take_ensured(count, reserve);
    if (!numbers) return std::move(numbers).error();
    std::vector<std::string> ids;
    for (uint64_t n : *numbers) ids.push_back("contingent_" + std::to_string(n));
    return ids;
}

namespace {
// The number of an id "contingent_N" (0 when it has another form).
uint64_t id_number(std::string_view id) {
    constexpr std::string_view prefix = "contingent_";
    // At most 19 digits are accepted, and 19 nines is below 2^64, so n cannot overflow.
    // "contingent_42" gives 42, while "contingent_", "contingent_4a" or another prefix give 0.
    if (!id.starts_with(prefix) || id.size() == prefix.size() || id.size() > prefix.size() + 19) return 0;
    uint64_t n = 0;
    for (char c : id.substr(prefix.size())) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}
}  // namespace

// Stores order under its shard lock, replacing any entry with the same id, and lists it. The
// number from id_number becomes the creation order used for sorting; ids of another form sort as
// 0.
std::string ContingentManager::insert_new(ContingentOrder order, std::optional<EntryLink> entry,
                                          std::string partner) {
    if (order.id.empty()) order.id = next_id();
    if (order.id.empty()) return {};  // no id reserved: nothing added
    std::string id = order.id;
    const uint64_t n = id_number(id);
    // has_entries_ only ever goes from false to true; replace_entry skips its scan of every shard
    // while it is false.
    if (entry) has_entries_.store(true, std::memory_order_release);
    Shard& s = shard_for(id);
    std::unique_lock g(s.lock);
    // The old listing is captured so that overwriting an entry moves its market listing rather
    // than duplicating it.
    const std::optional<Filing> before = filing_at(s.map, id);
    auto [it, fresh] =
        s.map.insert_or_assign(id, Entry{std::move(order), n, std::move(partner), std::move(entry), {}});
    refile(id, before, filing_of(it->second));
    return id;
}

std::string ContingentManager::add(ContingentOrder order, std::optional<EntryLink> entry) {
    // A single order gets no link: any linked id it came with is cleared, and it is stored without
    // a partner.
    order.linked_order_id.reset();
    const bool stop = order.trigger_type == TriggerType::StopLoss;
    // Market and trigger are copied out before the order is moved, for the log line.
    std::string market = order.market_id;
    const double trigger = order.trigger_price;
    std::string id = insert_new(std::move(order), std::move(entry));
    QV_DEBUG(kTarget, stop ? "stop-loss added" : "take-profit added", {"id", id}, {"market", market},
             {"trigger", trigger});
    return id;
}

std::pair<std::string, std::string> ContingentManager::add_pair(ContingentOrder a, ContingentOrder b,
                                                                const EntryLink& entry, bool enter_a, bool enter_b) {
    // Both ids are taken before either leg is stored, so each leg can name the other.
    if (a.id.empty()) a.id = next_id();
    if (b.id.empty()) b.id = next_id();
    if (a.id.empty() || b.id.empty()) return {};  // no ids reserved: nothing added
    a.linked_order_id = b.id;
    b.linked_order_id = a.id;
    std::string ia = a.id, ib = b.id;
    // A leg gets the other as partner only when both are entered. With enter_a alone, a is stored
    // with an empty partner, though its linked_order_id still names b.
    if (enter_a) enter_leg(std::move(a), entry, enter_b ? ib : std::string());
    if (enter_b) enter_leg(std::move(b), entry, enter_a ? ia : std::string());
    if (enter_a && enter_b) QV_DEBUG(kTarget, "OCO link created", {"id_a", ia}, {"id_b", ib});
    return {std::move(ia), std::move(ib)};
}

// Stores one leg of a pair, replacing an earlier copy unless that copy is claimed, fired or being
// cancelled.
void ContingentManager::enter_leg(ContingentOrder order, const EntryLink& entry, std::string partner) {
    const std::string id = order.id;
    const uint64_t n = id_number(id);
    has_entries_.store(true, std::memory_order_release);
    Shard& s = shard_for(id);
    std::unique_lock g(s.lock);
    // A copy a check claimed or fired, or a cancel took, is that call's:
    // replacing it would undo the claim or the cancel.
    if (const auto it = s.map.find(id); it != s.map.end() && (it->second.order.triggered || it->second.canceling))
        return;
    // The earlier copy's listing, so refile can move it.
    const std::optional<Filing> before = filing_at(s.map, id);
    auto [it, fresh] = s.map.insert_or_assign(id, Entry{std::move(order), n, std::move(partner), entry, {}});
    refile(id, before, filing_of(it->second));
}

// Puts back a stored order, for example when reloading. When the id is already present it returns
// false and changes nothing but the id counter. Otherwise it stores the order as given, whatever
// its triggered flag.
bool ContingentManager::restore(ContingentOrder order, std::optional<EntryLink> entry, const std::string& partner) {
    const uint64_t n = id_number(order.id);
    // The counter moves past this number first, so new ids never repeat restored ones. An id of
    // another form has number 0 and only asks for ids from 1 on.
    continue_ids_from(n + 1);
    Shard& s = shard_for(order.id);
    std::unique_lock g(s.lock);
    if (s.map.contains(order.id)) return false;
    if (entry) has_entries_.store(true, std::memory_order_release);
    std::string id = order.id;
    auto [it, fresh] = s.map.emplace(id, Entry{std::move(order), n, partner, std::move(entry), {}});
    refile(id, std::nullopt, filing_of(it->second));
    return true;
}

void ContingentManager::continue_ids_from(uint64_t next) {
    // next 0 is skipped because next - 1 would wrap round to the largest uint64_t.
    if (next > 0) id_numbers_.continue_after(next - 1);
}

std::optional<EntryLink> ContingentManager::entry_of(const std::string& id) const {
    const Shard& s = shard_for(id);
    std::shared_lock g(s.lock);
    auto it = s.map.find(id);
    if (it == s.map.end()) return std::nullopt;
    return it->second.entry;
}

// Raises the armed amount of an entry link and renames its entry order. armed only grows: with
// armed 3, filled 2 leaves it at 3 and filled 5 sets 5. Returns true only when something changed,
// and false for an unknown id or an order with no entry link.
bool ContingentManager::update_entry(const std::string& id, double filled, const std::optional<std::string>& entry_id) {
    Shard& s = shard_for(id);
    std::unique_lock g(s.lock);
    auto it = s.map.find(id);
    if (it == s.map.end() || !it->second.entry) return false;
    EntryLink& e = *it->second.entry;
    bool changed = false;
    if (filled > e.armed) {
        e.armed = filled;
        changed = true;
    }
    if (entry_id && *entry_id != e.order_id) {
        e.order_id = *entry_id;
        changed = true;
    }
    return changed;
}

// Points every link to entry order old_id at new_id. It adds filled to the link's base when filled
// is finite and positive, then raises armed to at least base: base 2, armed 1, filled 3 give base
// 5, armed 5. Shards are locked one at a time, so this is not one atomic step over the store.
// Returns the ids changed.
std::vector<std::string> ContingentManager::replace_entry(const std::string& old_id, const std::string& new_id,
                                                          double filled) {
    std::vector<std::string> changed;
    if (!has_entries_.load(std::memory_order_acquire) || old_id == new_id) return changed;
    for (std::size_t i = 0; i < count_; ++i) {
        Shard& s = shards_[i];
        std::unique_lock g(s.lock);
        for (auto& [id, e] : s.map) {
            if (!e.entry || e.entry->order_id != old_id) continue;
            e.entry->order_id = new_id;
            if (std::isfinite(filled) && filled > 0.0) e.entry->base += filled;
            e.entry->armed = std::max(e.entry->armed, e.entry->base);
            changed.push_back(id);
        }
    }
    return changed;
}

// Clears the partner's back-link only while it still names id, so a partner relinked elsewhere
// keeps its link.
void ContingentManager::drop_link_to(const std::string& partner, const std::string& id) {
    if (partner.empty()) return;
    Shard& s = shard_for(partner);
    std::unique_lock g(s.lock);
    if (auto it = s.map.find(partner); it != s.map.end() && it->second.partner == id) it->second.partner.clear();
}

// Removes an order whatever its state, with no triggered or cancelling check, and unlinks its
// partner. Returns false only for an unknown id.
bool ContingentManager::remove(const std::string& id) {
    std::string partner;
    {
        Shard& s = shard_for(id);
        std::unique_lock g(s.lock);
        auto it = s.map.find(id);
        if (it == s.map.end()) return false;
        partner = std::move(it->second.partner);
        erase_filed(s.map, it, id);
    }
    drop_link_to(partner, id);
    // Every removal or state change bumps the change counter so that wait_change callers wake.
    changed();
    return true;
}

std::string ContingentManager::add_stop_loss(const std::string& market_id, Side side, OrderSide order_side,
                                             double size, double trigger_price, const std::string& exchange) {
    // insert_new assigns the id. An empty id means no number could be reserved and nothing was
    // stored, though the event is still logged.
    std::string id = insert_new(ContingentOrder{.trigger_type = TriggerType::StopLoss,
                                                .market_id = market_id,
                                                .side = side,
                                                .order_side = order_side,
                                                .size = size,
                                                .trigger_price = trigger_price,
                                                .exchange = exchange});
    QV_DEBUG(kTarget, "stop-loss added", {"id", id}, {"market", market_id}, {"trigger", trigger_price});
    return id;
}

std::string ContingentManager::add_take_profit(const std::string& market_id, Side side, OrderSide order_side,
                                               double size, double trigger_price,
                                               std::optional<double> trigger_pnl, const std::string& exchange) {
    std::string id = insert_new(ContingentOrder{.trigger_type = TriggerType::TakeProfit,
                                                .market_id = market_id,
                                                .side = side,
                                                .order_side = order_side,
                                                .size = size,
                                                .trigger_price = trigger_price,
                                                .trigger_pnl = trigger_pnl,
                                                .exchange = exchange});
    QV_DEBUG(kTarget, "take-profit added", {"id", id}, {"market", market_id}, {"trigger", trigger_price});
    return id;
}

void ContingentManager::link_oco(const std::string& id_a, const std::string& id_b) {
    // Each side is set under its own shard lock, one after the other, and only if that order is
    // stored.
    auto link = [this](const std::string& id, const std::string& other) {
        Shard& s = shard_for(id);
        std::unique_lock g(s.lock);
        if (auto it = s.map.find(id); it != s.map.end()) {
            it->second.order.linked_order_id = other;
            it->second.partner = other;
        }
    };
    link(id_a, id_b);
    link(id_b, id_a);
    QV_DEBUG(kTarget, "OCO link created", {"id_a", id_a}, {"id_b", id_b});
}

// Cancels a pending order in one step. Returns false for an unknown id or one that is claimed or
// fired; the partner is unlinked after the lock is released.
bool ContingentManager::cancel(const std::string& id) {
    std::string partner;
    {
        Shard& s = shard_for(id);
        std::unique_lock g(s.lock);
        auto it = s.map.find(id);
        // An order that has fired (or is firing) cannot be cancelled.
        if (it == s.map.end() || it->second.order.triggered) return false;
        partner = std::move(it->second.partner);
        erase_filed(s.map, it, id);
    }
    drop_link_to(partner, id);
    changed();
    QV_DEBUG(kTarget, "contingent order canceled", {"id", id});
    return true;
}

std::vector<std::pair<ContingentOrder, std::optional<EntryLink>>> ContingentManager::pending_in_market(
    std::string_view market_id, std::optional<double> price) const {
    // The market's ids in creation order (those a check at `price` must
    // look at), then each entry under its shard lock: a call about one
    // market reads only that market's orders.
    std::vector<std::string> ids;
    {
        MarketShard& m = market_shard(market_id);
        std::lock_guard g(m.lock);
        auto it = m.ids.find(market_id);
        if (it == m.ids.end()) return {};
        // With no price every listed id is taken; otherwise only those marked always_read or whose
        // trigger the price reaches.
        for (const MarketShard::Filed& f : it->second)
            if (!price || f.always_read || price_reaches(f.type, f.order_side, f.trigger, *price))
                ids.push_back(f.id);
    }
    std::vector<std::pair<ContingentOrder, std::optional<EntryLink>>> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
        const Shard& s = shard_for(id);
        std::shared_lock g(s.lock);
        auto it = s.map.find(id);
        // Between the two locks an entry may have been removed, claimed or moved to another
        // market, so it is checked again here.
        if (it != s.map.end() && !it->second.order.triggered && it->second.order.market_id == market_id)
            out.emplace_back(it->second.order, it->second.entry);
    }
    return out;
}

// Each shard is read under its own shared lock, so the result is a snapshot per shard, not of one
// instant. Results are ordered by creation number, with ties in the order they were found.
template <class Pred>
std::vector<ContingentOrder> ContingentManager::collect_pending(Pred&& pred) const {
    std::vector<ContingentOrder> found;
    std::vector<std::pair<uint64_t, std::size_t>> order;  // (creation number, place in found)
    for (std::size_t i = 0; i < count_; ++i) {
        const Shard& s = shards_[i];
        std::shared_lock g(s.lock);
        for (const auto& [id, e] : s.map)
            if (!e.order.triggered && pred(e.order)) {
                order.emplace_back(e.seq, found.size());
                found.push_back(e.order);
            }
    }
    // The small keys are sorted, and each record moved once.
    std::sort(order.begin(), order.end());
    std::vector<ContingentOrder> out;
    out.reserve(found.size());
    for (const auto& [seq, at] : order) out.push_back(std::move(found[at]));
    return out;
}

// Every pending order, in creation order.
std::vector<ContingentOrder> ContingentManager::pending() const {
    return collect_pending([](const ContingentOrder&) { return true; });
}


// Marks a pending order as claimed (triggered with no child) unless it is being cancelled or its
// OCO partner has fired or been claimed. Returns a copy of the claimed order, or nullopt.
std::optional<ContingentOrder> ContingentManager::claim(const std::string& id) {
    const std::size_t ia = index_for(id);
    for (;;) {
        std::string partner;
        {
            // The partner is read under a shared lock first, because which second shard to lock
            // depends on it.
            std::shared_lock g(shards_[ia].lock);
            auto it = shards_[ia].map.find(id);
            if (it == shards_[ia].map.end() || it->second.order.triggered || it->second.canceling) return std::nullopt;
            partner = it->second.partner;
        }
        // Lock the order's shard and, for a linked order, the partner's shard,
        // lower index first.
        const std::size_t ib = partner.empty() ? ia : index_for(partner);
        // Otherwise two threads claiming the two legs of one pair could each hold one shard while
        // waiting for the other.
        std::unique_lock<std::shared_mutex> first(shards_[std::min(ia, ib)].lock);
        std::unique_lock<std::shared_mutex> second;
        if (ib != ia) second = std::unique_lock<std::shared_mutex>(shards_[std::max(ia, ib)].lock);

        Map& map = shards_[ia].map;
        auto it = map.find(id);
        if (it == map.end() || it->second.order.triggered) return std::nullopt;
        // The partner read earlier may be stale, since the lock was dropped in between. If it
        // changed, the loop starts again with the new partner.
        if (it->second.partner != partner) continue;  // the link changed meanwhile: look again
        if (!partner.empty()) {
            const Map& pmap = shards_[ib].map;
            auto p = pmap.find(partner);
            // A missing partner does not block the claim; only a partner already triggered does,
            // and then this leg loses.
            if (p != pmap.end() && p->second.order.triggered) return std::nullopt;
        }
        // Catches a cancel begun between the shared read and taking the exclusive locks.
        if (it->second.canceling) return std::nullopt;
        const Filing before = filing_of(it->second);
        // triggered with no child means claimed. mark_triggered later adds the child, or release
        // undoes the claim. The claiming thread is recorded for begin_cancel.
        it->second.order.triggered = true;
        it->second.claimer = std::this_thread::get_id();
        refile(id, before, filing_of(it->second));
        return it->second.order;
    }
}

// Undoes a claim or a firing: the order is pending again with no child, claimer or commit. An
// unknown id changes nothing but still counts as a change.
void ContingentManager::release(const std::string& id) {
    {
        Shard& s = shard_for(id);
        std::unique_lock g(s.lock);
        if (auto it = s.map.find(id); it != s.map.end()) {
            const Filing before = filing_of(it->second);
            it->second.order.triggered = false;
            it->second.order.child_order_id.reset();
            it->second.claimer = {};
            it->second.committed = false;
            refile(id, before, filing_of(it->second));
        }
    }
    changed();
}

// Records that the order fired with child_order_id, and refile adds the child-to-order mapping.
// This works whether or not the order was claimed first.
void ContingentManager::mark_triggered(const std::string& id, const std::string& child_order_id) {
    bool found = false;
    {
        Shard& s = shard_for(id);
        std::unique_lock g(s.lock);
        if (auto it = s.map.find(id); it != s.map.end()) {
            const Filing before = filing_of(it->second);
            it->second.order.triggered = true;
            it->second.order.child_order_id = child_order_id;
            it->second.claimer = {};
            it->second.committed = false;
            refile(id, before, filing_of(it->second));
            found = true;
        }
    }
    changed();
    if (found) QV_DEBUG(kTarget, "contingent order triggered", {"id", id}, {"child", child_order_id});
}

// Moves a fired order to a new exit order of the given size, but only while its current child is
// old_child. refile moves the child mapping with it.
bool ContingentManager::exit_replaced(const std::string& id, const std::string& old_child,
                                      const std::string& new_child, double size) {
    Shard& s = shard_for(id);
    std::unique_lock g(s.lock);
    auto it = s.map.find(id);
    if (it == s.map.end() || !it->second.order.triggered || it->second.order.child_order_id != old_child) return false;
    const Filing before = filing_of(it->second);
    it->second.order.child_order_id = new_child;
    it->second.order.size = size;
    refile(id, before, filing_of(it->second));  // found by its new exit from here on
    return true;
}

std::optional<std::string> ContingentManager::partner(const std::string& id) const {
    const Shard& s = shard_for(id);
    std::shared_lock g(s.lock);
    auto it = s.map.find(id);
    if (it == s.map.end() || it->second.partner.empty()) return std::nullopt;
    return it->second.partner;
}

// Removes id's OCO partner from the store and returns it with its entry link. id keeps a copy as
// displaced, so fired() and fired_with_child() can report it. The two shards are locked one after
// the other, never together.
std::optional<std::pair<ContingentOrder, std::optional<EntryLink>>> ContingentManager::displace_partner(
    const std::string& id) {
    const std::optional<std::string> other = partner(id);
    if (!other) return std::nullopt;
    std::optional<std::pair<ContingentOrder, std::optional<EntryLink>>> taken;
    {
        Shard& s = shard_for(*other);
        std::unique_lock g(s.lock);
        auto it = s.map.find(*other);
        // A partner a cancel has taken is the cancel's to end.
        if (it == s.map.end() || it->second.order.triggered || it->second.canceling || it->second.partner != id)
            return std::nullopt;
        const Filing before = filing_of(it->second);
        // Order and link are moved out before the erase. before was read first so that refile can
        // drop the listing.
        taken.emplace(std::move(it->second.order), std::move(it->second.entry));
        s.map.erase(it);
        refile(*other, before, std::nullopt);
    }
    {
        Shard& s = shard_for(id);
        std::unique_lock g(s.lock);
        if (auto it = s.map.find(id); it != s.map.end()) {
            if (it->second.partner == *other) it->second.partner.clear();
            // taken is always set here, because every path that left it empty returned above. If
            // id itself is gone the copy is not recorded, but the partner is still returned.
            it->second.displaced = std::make_shared<const Entry::Displaced>(taken->first, taken->second);
        }
    }
    QV_DEBUG(kTarget, "OCO partner canceled", {"id", id}, {"partner", *other});
    return taken;
}

// Every fired order with a child, in creation order.
std::vector<FiredContingent> ContingentManager::fired() const {
    std::vector<std::string> ids;
    {
        std::lock_guard g(fired_lock_);
        ids.reserve(fired_by_child_.size());
        // The ids are copied so that fired_lock_ is released before the shard locks below are
        // taken.
        for (const auto& [child, id] : fired_by_child_) ids.push_back(id);
    }
    std::vector<std::pair<uint64_t, FiredContingent>> found;
    for (const std::string& id : ids) {
        const Shard& s = shard_for(id);
        std::shared_lock g(s.lock);
        auto it = s.map.find(id);
        if (it == s.map.end()) continue;
        const Entry& e = it->second;
        // An entry may have been released or given a new child since the copy, so only one still
        // fired with a child is reported.
        if (e.order.triggered && e.order.child_order_id)
            found.emplace_back(e.seq, FiredContingent{e.order, e.entry, e.displaced_order(), e.displaced_entry()});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FiredContingent> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::optional<FiredContingent> ContingentManager::fired_with_child(const std::string& child_id) const {
    std::string id;
    {
        std::lock_guard g(fired_lock_);
        auto it = fired_by_child_.find(child_id);
        if (it == fired_by_child_.end()) return std::nullopt;
        id = it->second;
    }
    const Shard& s = shard_for(id);
    std::shared_lock g(s.lock);
    auto it = s.map.find(id);
    if (it == s.map.end()) return std::nullopt;
    const Entry& e = it->second;
    // The mapping is checked against the entry again, since the order may have changed child
    // between the two locks.
    if (!e.order.triggered || e.order.child_order_id != child_id) return std::nullopt;
    return FiredContingent{e.order, e.entry, e.displaced_order(), e.displaced_entry()};
}

// Removes a fired order once its exit child_id has settled, and unlinks its partner. Returns false
// if the order is gone, not fired, or has another child.
bool ContingentManager::release_fired(const std::string& id, const std::string& child_id) {
    std::string partner;
    {
        Shard& s = shard_for(id);
        std::unique_lock g(s.lock);
        auto it = s.map.find(id);
        if (it == s.map.end() || !it->second.order.triggered || it->second.order.child_order_id != child_id)
            return false;
        partner = std::move(it->second.partner);
        erase_filed(s.map, it, id);
    }
    drop_link_to(partner, id);
    changed();
    QV_DEBUG(kTarget, "fired contingent order let go: its exit has settled", {"id", id}, {"child", child_id});
    return true;
}

// One mapping exists per fired order with a child, so this counts those orders.
std::size_t ContingentManager::fired_count() const {
    std::lock_guard g(fired_lock_);
    return fired_by_child_.size();
}

// Shard sizes are summed one lock at a time, so under concurrent changes the total may match no
// single instant.
std::size_t ContingentManager::size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        std::shared_lock g(shards_[i].lock);
        n += shards_[i].map.size();
    }
    return n;
}

// Undoes a firing: the order becomes pending with the given size, and its displaced partner comes
// back linked to it. Returns false in three cases: the order is missing and enter_missing is
// false; it is stored but not fired with f's child; or it vanished before step 3.
bool ContingentManager::reinstate(const FiredContingent& f, double size, bool enter_missing) {
    const std::string& id = f.order.id;
    // 1. The order is held fired (entered so when it is not held), so that
    // its partner, entered next, cannot be claimed before the order is
    // pending and linked again.
    {
        Shard& s = shard_for(id);
        std::unique_lock g(s.lock);
        auto it = s.map.find(id);
        if (it == s.map.end()) {
            if (!enter_missing) return false;
            ContingentOrder held = f.order;
            held.triggered = true;
            if (f.entry) has_entries_.store(true, std::memory_order_release);
            // The order is entered without a partner; step 3 links it if step 2 restores one.
            auto [at, fresh] = s.map.emplace(id, Entry{std::move(held), id_number(id), {}, f.entry, {}});
            refile(id, std::nullopt, filing_of(at->second));
        } else if (!it->second.order.triggered || it->second.order.child_order_id != f.order.child_order_id) {
            return false;
        }
    }
    // New ids must not repeat the reinstated order's number.
    continue_ids_from(id_number(id) + 1);
    // 2. The displaced partner, pending, linked to the order.
    std::string partner;
    if (f.partner) {
        const std::string& pid = f.partner->id;
        Shard& s = shard_for(pid);
        std::unique_lock g(s.lock);
        // A partner that is still stored is left as it is and not linked to the order again.
        if (!s.map.contains(pid)) {
            ContingentOrder p = *f.partner;
            p.triggered = false;
            p.child_order_id.reset();
            if (f.partner_entry) has_entries_.store(true, std::memory_order_release);
            auto [at, fresh] = s.map.emplace(pid, Entry{std::move(p), id_number(pid), id, f.partner_entry, {}});
            refile(pid, std::nullopt, filing_of(at->second));
            partner = pid;
        }
        continue_ids_from(id_number(pid) + 1);
    }
    // 3. The order pending, as given.
    Shard& s = shard_for(id);
    std::unique_lock g(s.lock);
    auto it = s.map.find(id);
    // Locks were dropped between the steps, so the order may have been removed in the meantime.
    if (it == s.map.end()) return false;
    Entry& e = it->second;
    const Filing before = filing_of(e);
    e.order = f.order;
    e.order.size = size;
    e.order.triggered = false;
    e.order.child_order_id.reset();
    // Set only when step 2 entered the partner; otherwise the existing partner field stays.
    if (!partner.empty()) e.partner = partner;
    e.displaced.reset();
    e.claimer = {};
    e.committed = false;
    refile(id, before, filing_of(e));
    // The shard lock is released before changed(), as in every other mutator.
    g.unlock();
    changed();
    return true;
}

// Removes a fired or claimed order whose child equals child; with child nullopt it removes a claim
// that has no child yet. Refused while a cancel holds the order.
bool ContingentManager::drop_fired(const std::string& id, const std::optional<std::string>& child) {
    std::string partner;
    {
        Shard& s = shard_for(id);
        std::unique_lock g(s.lock);
        auto it = s.map.find(id);
        if (it == s.map.end() || !it->second.order.triggered || it->second.canceling ||
            it->second.order.child_order_id != child)
            return false;
        partner = std::move(it->second.partner);
        erase_filed(s.map, it, id);
    }
    drop_link_to(partner, id);
    changed();
    return true;
}

// Removes a pending order unless it is claimed, fired or being cancelled; the partner is unlinked
// afterwards.
bool ContingentManager::drop_pending(const std::string& id) {
    std::string partner;
    {
        Shard& s = shard_for(id);
        std::unique_lock g(s.lock);
        auto it = s.map.find(id);
        if (it == s.map.end() || it->second.order.triggered || it->second.canceling) return false;
        partner = std::move(it->second.partner);
        erase_filed(s.map, it, id);
    }
    drop_link_to(partner, id);
    changed();
    return true;
}

// Drops the displaced copy kept by displace_partner, but only if it is partner_id's.
bool ContingentManager::forget_displaced(const std::string& id, const std::string& partner_id) {
    Shard& s = shard_for(id);
    std::unique_lock g(s.lock);
    auto it = s.map.find(id);
    if (it == s.map.end() || !it->second.displaced || it->second.displaced->order.id != partner_id) return false;
    it->second.displaced.reset();
    return true;
}

// Starts a two-step cancel; the first matching case wins. Fired: a child exists. Claimed: another
// thread holds the claim, or this thread holds it after commit_claim. Busy: a cancel is in
// progress, and by_caller tells whether it is this thread's. Taken: otherwise; this sets canceling
// and hands back copies. An unknown id returns a default CancelStart.
ContingentManager::CancelStart ContingentManager::begin_cancel(const std::string& id) {
    CancelStart out;
    Shard& s = shard_for(id);
    std::unique_lock g(s.lock);
    auto it = s.map.find(id);
    if (it == s.map.end()) return out;
    Entry& e = it->second;
    if (e.order.triggered && e.order.child_order_id) {
        out.state = CancelState::Fired;
    } else if (e.order.triggered && !e.canceling &&
               !(e.claimer == std::this_thread::get_id() && !e.committed)) {
        out.state = CancelState::Claimed;
        out.by_caller = e.claimer == std::this_thread::get_id();
    } else if (e.canceling) {
        out.state = CancelState::Busy;
        out.by_caller = e.canceler == std::this_thread::get_id();
    } else {
        // Also reached by the thread holding an uncommitted claim, so that thread can cancel its
        // own claim.
        e.canceling = true;
        e.canceler = std::this_thread::get_id();
        out.state = CancelState::Taken;
        out.order = e.order;
        out.entry = e.entry;
    }
    return out;
}

// Finishes a cancel begun by begin_cancel. With done the order is removed and its partner
// unlinked; otherwise the order can be claimed again. Does nothing when no cancel is in progress.
void ContingentManager::end_cancel(const std::string& id, bool done) {
    std::string partner;
    {
        Shard& s = shard_for(id);
        std::unique_lock g(s.lock);
        auto it = s.map.find(id);
        if (it == s.map.end() || !it->second.canceling) return;
        if (done) {
            partner = std::move(it->second.partner);
            erase_filed(s.map, it, id);
        } else {
            it->second.canceling = false;
        }
    }
    drop_link_to(partner, id);
    changed();
    if (done) QV_DEBUG(kTarget, "contingent order canceled", {"id", id});
}

// The counter is bumped under the mutex so that wait_change cannot miss it between testing and
// sleeping; the notification follows the unlock.
void ContingentManager::changed() const {
    {
        std::lock_guard<std::mutex> g(change_mutex_);
        ++change_count_;
    }
    change_cv_.notify_all();
}

// Marks this claim as committed, after which begin_cancel reports Claimed even to the claiming
// thread. Only a claim with no child and no cancel in progress can be committed.
bool ContingentManager::commit_claim(const std::string& id) {
    Shard& s = shard_for(id);
    std::unique_lock g(s.lock);
    auto it = s.map.find(id);
    if (it == s.map.end()) return false;
    Entry& e = it->second;
    if (!e.order.triggered || e.order.child_order_id || e.canceling) return false;
    e.committed = true;
    return true;
}

// True while the order is claimed, has no child and is not being cancelled.
bool ContingentManager::holds_claim(const std::string& id) const {
    const Shard& s = shard_for(id);
    std::shared_lock g(s.lock);
    auto it = s.map.find(id);
    return it != s.map.end() && it->second.order.triggered && !it->second.order.child_order_id &&
           !it->second.canceling;
}

// Counter for wait_change: read it, then wait with the value read.
uint64_t ContingentManager::changes() const {
    std::lock_guard<std::mutex> g(change_mutex_);
    return change_count_;
}

// Returns as soon as the counter differs from seen, or after most; the predicate guards against
// spurious wake-ups. If seen was read from changes() before acting, no change after that read is
// missed.
void ContingentManager::wait_change(uint64_t seen, std::chrono::milliseconds most) const {
    std::unique_lock<std::mutex> g(change_mutex_);
    change_cv_.wait_for(g, most, [&] { return change_count_ != seen; });
}

// A copy of the order in any state, or nullopt.
std::optional<ContingentOrder> ContingentManager::get(const std::string& id) const {
    const Shard& s = shard_for(id);
    std::shared_lock g(s.lock);
    auto it = s.map.find(id);
    if (it == s.map.end()) return std::nullopt;
    return it->second.order;
}

}  // namespace quorvel
