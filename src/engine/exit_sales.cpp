// The account of what the fired exits are selling (see exit_sales.hpp).
#include "engine/exit_sales.hpp"

#include <algorithm>

namespace quorvel {

bool ExitSales::polled_since(const std::string& venue, uint64_t ended) const {
    const auto it = whole_polls_.find(venue);
    return it != whole_polls_.end() && it->second > ended;
}

// Follows `keyed_` from `id` for at most four hops and stops at an id with no keying or one keyed
// to itself, so an id never keyed comes back as it is.
std::string ExitSales::current_id(const std::string& id) const {
    // A client id keys to one venue id, which is never keyed again; the
    // bound only guards against a cycle.
    std::string at = id;
    for (int hops = 0; hops < 4; ++hops) {
        const auto it = keyed_.find(at);
        if (it == keyed_.end() || it->second == at) break;
        at = it->second;
    }
    return at;
}

// Checks run in order: an unsent reservation always counts, a sale marked absent never does, and
// only then is the order read. The sale keeps its last size and fills when the read finds nothing.
bool ExitSales::still_counts(Sale& s, const OrderRead& read) {
    if (s.order_id.empty()) return true;  // about to be sent
    if (s.absent) return false;
    s.order_id = current_id(s.order_id);
    // Out of the table (a take-back under way, an order evicted) it counts
    // what it counted when last read.
    if (const std::optional<Order> o = read(s.order_id)) {
        s.size = o->size;
        s.filled = std::max(o->filled_size, 0.0);
        // Only the first sight of the order closed sets the end generation, so later reads cannot
        // push it forward and delay the poll that settles it.
        if (!o->is_open() && !s.ended) s.ended = now();
    }
    if (nothing_remaining(s.size - s.filled, s.size)) return false;
    // An ended sale stops counting on a simulated venue at once. Otherwise it stops only once a
    // whole poll begun after its end generation has been booked.
    return !(s.ended && (s.simulated || polled_since(s.venue, *s.ended)));
}

// Sums the unfilled part of each sale that still counts and erases the rest in the same pass.
// Example: sales of 4 with 1 filled and 2 unsent add up to 3 + 2 = 5.
double ExitSales::count_locked(const Key& key, const OrderRead& read) {
    const auto it = sales_.find(key);
    if (it == sales_.end()) return 0.0;
    double selling = 0.0;
    std::erase_if(it->second, [&](Sale& s) {
        if (!still_counts(s, read)) return true;
        selling += std::max(s.size - s.filled, 0.0);
        return false;
    });
    // Drops the key once its last sale goes, so `sales_` never keeps an empty list.
    if (it->second.empty()) sales_.erase(it);
    return selling;
}

// Scans every sale of every key and compares current ids on both sides, returning the first match.
ExitSales::Sale* ExitSales::find_locked(const std::string& order_id) {
    // By the id either goes by now: a sale may still name the client id of
    // an order keyed since, or the caller may.
    const std::string id = current_id(order_id);
    for (auto& [key, sales] : sales_)
        for (Sale& s : sales)
            if (!s.order_id.empty() && current_id(s.order_id) == id) return &s;
    return nullptr;
}

ExitSales::Reservation ExitSales::reserve(const std::string& venue, bool simulated, const std::string& market,
                                          Side side, double held, double want, const OrderRead& read) {
    std::lock_guard<std::mutex> g(mutex_);
    Reservation r;
    const Key key{market, side};
    // Example: held 10, selling 6 and want 5 give left 4, so the reservation is 4.
    const double left = held - count_locked(key, read);
    // `!(left > 0.0)` also turns away a NaN. A refused reservation keeps size 0 and ticket 0.
    if (!(left > 0.0) || nothing_remaining(left, held) || nothing_remaining(left, want)) return r;
    r.size = std::min(want, left);
    r.ticket = ++tickets_;
    // The sale goes in with an empty order id, so it counts until `sent` names or drops it.
    sales_[key].push_back(Sale{r.ticket, venue, simulated, {}, r.size});
    return r;
}

void ExitSales::sent(uint64_t ticket, const std::string& order_id) {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = sales_.begin(); it != sales_.end(); ++it) {
        auto& sales = it->second;
        const auto s = std::find_if(sales.begin(), sales.end(), [&](const Sale& x) { return x.ticket == ticket; });
        if (s == sales.end()) continue;
        // An empty id drops the reservation. An unknown ticket changes nothing.
        if (order_id.empty()) sales.erase(s);
        else s->order_id = order_id;
        if (sales.empty()) sales_.erase(it);
        return;
    }
}

void ExitSales::restore(const std::string& venue, bool simulated, const std::string& market, Side side,
                        const std::string& order_id, double size, double filled) {
    std::lock_guard<std::mutex> g(mutex_);
    // An order already tracked under any of its ids is not added again, so restoring it twice
    // cannot double its count.
    if (find_locked(order_id)) return;
    sales_[Key{market, side}].push_back(Sale{++tickets_, venue, simulated, order_id, size, filled});
}

void ExitSales::replaced(const std::string& old_id, const std::string& new_id) {
    std::lock_guard<std::mutex> g(mutex_);
    if (find_locked(new_id)) return;
    // A replacement is sent only after the original's cancel and a whole
    // fill poll of the venue booked the original's fills: the sale goes on
    // as the replacement, selling what the original left.
    if (Sale* s = find_locked(old_id)) {
        s->order_id = new_id;
        // Example: size 10 with 4 filled becomes size 6 with 0 filled, and its end is cleared so
        // that it counts again.
        s->size = std::max(s->size - s->filled, 0.0);
        s->filled = 0.0;
        s->ended.reset();
    }
}

void ExitSales::ended(const std::string& order_id) {
    std::lock_guard<std::mutex> g(mutex_);
    if (Sale* s = find_locked(order_id); s && !s->ended) s->ended = now();
    // The end is noted even when no sale names the order, for a bracket entry's legs.
    note_end_locked(order_id);
}

void ExitSales::note_end_locked(const std::string& order_id) {
    // The first noting of an order keeps its generation. Past `kEndsKept`, the oldest noted end is
    // forgotten first.
    if (!ends_.try_emplace(order_id, now()).second) return;
    ends_order_.push_back(order_id);
    if (ends_order_.size() > kEndsKept) {
        ends_.erase(ends_order_.front());
        ends_order_.pop_front();
    }
}

void ExitSales::evicted(const Order& last) {
    std::lock_guard<std::mutex> g(mutex_);
    Sale* s = find_locked(last.id);
    if (!s) return;
    s->size = last.size;
    s->filled = std::max(last.filled_size, 0.0);
    if (!s->ended) s->ended = now();
}

void ExitSales::never_placed(const std::string& order_id) {
    std::lock_guard<std::mutex> g(mutex_);
    // The sale stays in place until the next count of its key erases it.
    if (Sale* s = find_locked(order_id)) s->absent = true;
}

bool ExitSales::counts(const std::string& order_id, const OrderRead& read) {
    std::lock_guard<std::mutex> g(mutex_);
    Sale* s = find_locked(order_id);
    return s && still_counts(*s, read);
}

double ExitSales::selling(const std::string& market, Side side, const OrderRead& read) {
    std::lock_guard<std::mutex> g(mutex_);
    return count_locked(Key{market, side}, read);
}

void ExitSales::key(const std::string& client_id, const std::string& venue_id) {
    std::lock_guard<std::mutex> g(mutex_);
    // A later keying of the same client id overwrites the earlier one.
    keyed_[client_id] = venue_id;
}

std::optional<std::string> ExitSales::keyed(const std::string& client_id) const {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = keyed_.find(client_id);
    if (it == keyed_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> ExitSales::clients_of(const std::string& venue_id) const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> out;
    for (const auto& [client_id, keyed_to] : keyed_)
        if (keyed_to == venue_id) out.push_back(client_id);
    return out;
}

std::vector<std::string> ExitSales::keyed_ids() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::string> out;
    out.reserve(keyed_.size());
    // The result may repeat a venue id when several client ids were keyed to it.
    for (const auto& [client_id, venue_id] : keyed_) out.push_back(venue_id);
    return out;
}

bool ExitSales::entry_settled(const std::string& order_id, const std::string& venue, bool simulated) {
    if (simulated) return true;
    std::lock_guard<std::mutex> g(mutex_);
    // An entry no close path reported ended takes its end from this first ask, and `try_emplace`
    // leaves any earlier end as it is.
    note_end_locked(order_id);
    const auto it = ends_.find(order_id);
    return it != ends_.end() && polled_since(venue, it->second);
}

void ExitSales::poll_booked(const std::string& venue, uint64_t generation) {
    std::lock_guard<std::mutex> g(mutex_);
    // `operator[]` starts an unseen venue at 0, and taking the max keeps an older poll booked late
    // from lowering the mark.
    uint64_t& latest = whole_polls_[venue];
    latest = std::max(latest, generation);
}

}  // namespace quorvel
