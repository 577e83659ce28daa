// The engine's order table; see orders.hpp.
#include "engine/orders.hpp"

namespace quorvel {

std::optional<Order> OrderManager::insert(Order order) {
    const bool now_open = order.is_open();
    std::string key = order.id;
    auto replaced = map_.insert(std::move(key), std::move(order));
    adjust_open(replaced && replaced->is_open(), now_open);
    return replaced;
}

std::optional<Order> OrderManager::remove(std::string_view id) {
    auto removed = map_.remove(id);
    if (removed && removed->is_open()) decrement_open();
    return removed;
}

bool OrderManager::mark_canceled(std::string_view id, std::string_view reason) {
    bool changed = false;
    map_.with_write(id, [&](Order& o) {
        if (!o.is_open()) return;
        o.status = OrderStatus::Canceled;
        o.status_reason = std::string(reason);
        changed = true;
    });
    if (changed) decrement_open();
    return changed;
}

std::vector<Order> OrderManager::open_orders() const {
    std::vector<Order> out;
    out.reserve(4);
    map_.for_each([&](const std::string&, const Order& o) {
        if (o.is_open()) out.push_back(o);
    });
    return out;
}

std::vector<Order> OrderManager::orders_for_market(std::string_view market_id) const {
    std::vector<Order> out;
    out.reserve(4);
    map_.for_each([&](const std::string&, const Order& o) {
        if (o.is_open() && o.market_id == market_id) out.push_back(o);
    });
    return out;
}

std::vector<std::string> OrderManager::terminal_ids_before(double cutoff) const {
    std::vector<std::string> out;
    map_.for_each([&](const std::string& id, const Order& o) {
        if (!o.is_open() && o.created_at < cutoff) out.push_back(id);
    });
    return out;
}

void OrderManager::decrement_open() {
    uint32_t cur = open_count_.load(std::memory_order_relaxed);
    while (cur > 0 && !open_count_.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
    }
}

}  // namespace quorvel
