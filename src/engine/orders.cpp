// The engine's order table; see orders.hpp.
#include "engine/orders.hpp"

namespace quorvel {

// The open state is read before the move leaves `order` empty. The `entered()` hook updates the
// market index under the shard lock, and the count moves by the difference: an open order replaced
// by a filled one lowers it by one, while open replaced by open leaves it unchanged.
std::optional<Order> OrderManager::insert(Order&& order) {
    const bool now_open = order.is_open();
    auto replaced = map_.insert(std::move(order), entered());
    adjust_open(replaced && replaced->is_open(), now_open);
    return replaced;
}

// In-flight orders are never filed in the market index, so `orders_for_market` scans the list on
// its own.
void OrderManager::insert_in_flight(Order&& order) {
    const bool now_open = order.is_open();
    {
        std::lock_guard g(in_flight_lock_);
        in_flight_.push_back(std::move(order));
        in_flight_count_.fetch_add(1, std::memory_order_release);
    }
    // The id is new, so nothing was replaced and the order counts as not open before.
    adjust_open(false, now_open);
}

std::optional<Order> OrderManager::remove(std::string_view id) {
    auto removed = map_.remove(id, left());
    if (!removed && in_flight_count_.load(std::memory_order_acquire) > 0) {
        std::lock_guard g(in_flight_lock_);
        for (std::size_t i = 0; i < in_flight_.size(); ++i) {
            if (in_flight_[i].id != id) continue;
            removed = std::move(in_flight_[i]);
            // The entry is swapped with the last one and popped, which takes constant time and
            // does not keep list order.
            if (i + 1 != in_flight_.size()) in_flight_[i] = std::move(in_flight_.back());
            in_flight_.pop_back();
            in_flight_count_.fetch_sub(1, std::memory_order_release);
            break;
        }
    }
    // A removal from the table has already left the market index through the `left()` hook, so
    // only the count is adjusted here.
    if (removed && removed->is_open()) decrement_open();
    return removed;
}

bool OrderManager::mark_canceled(std::string_view id, std::string_view reason) {
    bool changed = false;
    // The wrapper in `with_write` compares the open state before and after, so the count and the
    // index follow the Canceled status. An order that is already closed returns early and leaves
    // `changed` false.
    with_write(id, [&](Order& o) {
        if (!o.is_open()) return;
        o.status = OrderStatus::Canceled;
        o.status_reason = std::string(reason);
        changed = true;
    });
    return changed;
}

std::vector<Order> OrderManager::open_orders() const {
    std::vector<Order> out;
    out.reserve(4);
    walk([&](const Order& o) {
        if (o.is_open()) out.push_back(o);
    });
    return out;
}

void OrderManager::refile(bool was_open, const Order& o, bool now_open) {
    if (was_open == now_open) return;
    MarketShard& m = market_shard(o.market_id);
    std::lock_guard g(m.lock);
    if (now_open) {
        auto it = m.ids.find(o.market_id);
        if (it == m.ids.end()) it = m.ids.try_emplace(o.market_id).first;
        it->second.insert(o.id);
        return;
    }
    auto it = m.ids.find(o.market_id);
    if (it == m.ids.end()) return;
    if (auto at = it->second.find(o.id); at != it->second.end()) it->second.erase(at);
    // A market's entry is dropped when its last open id leaves, so the index holds only markets
    // that have open orders.
    if (it->second.empty()) m.ids.erase(it);
}

std::vector<Order> OrderManager::orders_for_market(std::string_view market_id) const {
    std::vector<Order> out;
    // The list's lock held throughout, as a whole listing holds it: an order
    // moving from the list into the table is seen once.
    std::lock_guard list(in_flight_lock_);
    // The ids are copied out and the index lock is released before any shard lock is taken,
    // because the index lock is always taken innermost, under a shard lock.
    std::vector<std::string> ids;
    {
        MarketShard& m = market_shard(market_id);
        std::lock_guard g(m.lock);
        if (auto it = m.ids.find(market_id); it != m.ids.end()) ids.assign(it->second.begin(), it->second.end());
    }
    out.reserve(ids.size() + 4);
    for (const std::string& id : ids)
        map_.with_read(id, [&](const Order& o) {
            // The order may have changed between the copy and this read, so its state and market
            // are checked again.
            if (o.is_open() && o.market_id == market_id) out.push_back(o);
        });
    for (const Order& o : in_flight_)
        if (o.is_open() && o.market_id == market_id) out.push_back(o);
    return out;
}

std::vector<std::string> OrderManager::terminal_ids_before(double cutoff) const {
    std::vector<std::string> out;
    walk([&](const Order& o) {
        if (!o.is_open() && o.created_at < cutoff) out.push_back(o.id);
    });
    return out;
}

std::size_t OrderManager::size() const {
    std::lock_guard g(in_flight_lock_);
    return map_.size() + in_flight_.size();
}

void OrderManager::decrement_open() {
    uint32_t cur = open_count_.load(std::memory_order_relaxed);
    // On failure, `compare_exchange_weak` reloads `cur`, so the loop retries with the current
    // value and stops at zero.
    while (cur > 0 && !open_count_.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
    }
}

}  // namespace quorvel
