// What every feed task is handed, and the map operations it writes through.
//
// The three shared maps (latest snapshot, latest order book, health) are
// sharded maps in shared ownership between the feed manager, its tasks and
// the engine's readers. Every operation here locks one shard for one key
// and copies values in or out; no lock is ever held across a wait.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/orderbook.hpp"
#include "core/sharded_map.hpp"
#include "core/types.hpp"
#include "net/task.hpp"

namespace quorvel::feeds {

using SnapshotMap = ShardedMap<std::string, FeedSnapshot, TextHash, TextEq>;
using OrderbookMap = ShardedMap<std::string, OrderbookSnapshot, TextHash, TextEq>;
using MetricsMap = ShardedMap<std::string, FeedMetrics, TextHash, TextEq>;

struct FeedContext {
    std::string name;
    std::shared_ptr<SnapshotMap> snapshots;
    std::shared_ptr<OrderbookMap> orderbooks;  // only the order-book kinds get one
    std::shared_ptr<MetricsMap> metrics;
    net::StopToken stop;  // the feed's stop signal and the global shutdown
    // Set by the manager when a new start of the same name replaces this
    // task. Every write below checks it under the entry's shard lock, and
    // the manager sets it before it resets the entries under those locks,
    // so a replaced task can never write into its successor's entries.
    std::shared_ptr<std::atomic<bool>> retired = std::make_shared<std::atomic<bool>>(false);

    bool live() const { return !retired->load(std::memory_order_acquire); }

    // Stores the whole snapshot under `key` (the feed name or an instrument key).
    void snapshot_insert(const std::string& key, FeedSnapshot s) {
        if (!live()) return;
        snapshots->upsert(key, [&](FeedSnapshot& v, bool) {
            if (live()) v = std::move(s);
        });
    }
    // Updates the snapshot under `key` in place: `f(FeedSnapshot&, bool created)`.
    template <class F>
    void snapshot_entry(const std::string& key, F&& f) {
        if (!live()) return;
        snapshots->upsert(key, [&](FeedSnapshot& v, bool created) {
            if (live()) f(v, created);
        });
    }
    // Updates the snapshot under `key` only if it exists: `f(FeedSnapshot&)`.
    template <class F>
    void snapshot_update(const std::string& key, F&& f) {
        if (!live()) return;
        snapshots->with_write(key, [&](FeedSnapshot& v) {
            if (live()) f(v);
        });
    }
    // Changes the feed's metrics in place; nothing when the name has no entry.
    template <class F>
    void metrics_update(F&& f) {
        metrics->with_write(name, [&](FeedMetrics& m) {
            if (live()) f(m);
        });
    }
    void orderbook_insert(OrderbookSnapshot b) {
        if (!orderbooks) return;
        orderbooks->upsert(name, [&](OrderbookSnapshot& v, bool) {
            if (live()) v = std::move(b);
        });
    }
    // Stores a book like `orderbook_insert`, swapping the level vectors in:
    // the caller's vectors get the replaced book's storage back (to be
    // cleared and refilled), so a reader that keeps them allocates no levels
    // once warmed up.
    void orderbook_swap_in(std::vector<BookLevel>& bids, std::vector<BookLevel>& asks, double timestamp,
                           const std::string& source) {
        if (!orderbooks) return;
        orderbooks->upsert(name, [&](OrderbookSnapshot& v, bool) {
            if (!live()) return;
            v.bid_levels.swap(bids);
            v.ask_levels.swap(asks);
            v.timestamp = timestamp;
            v.source = source;
        });
    }

    void set_connected(bool on) {
        metrics_update([&](FeedMetrics& m) { m.is_connected = on; });
    }
    void count_update(std::optional<double> at) {
        // Unpacked before the lambda: reading the optional inside it draws a
        // false -Wmaybe-uninitialized from GCC 12 in the ThreadSanitizer build.
        const bool timed = at.has_value();
        const double t = at.value_or(0.0);
        metrics_update([&](FeedMetrics& m) {
            ++m.update_count;
            if (timed) m.last_update_time = t;
        });
    }
    void count_error(std::string text) {
        metrics_update([&](FeedMetrics& m) {
            ++m.error_count;
            m.last_error = std::move(text);
        });
    }
};

}  // namespace quorvel::feeds
