// The feed manager: runs the named live data feeds of one engine on a
// runtime of its own (2 worker threads), and owns the maps they write.
//
// A feed is known by its name alone. Starting a name saves its settings
// (kept for restarts, at most 50 names for the manager's life), resets its
// snapshot and metrics, gives it a new stop signal and spawns its task.
// Starting a name that is still running first fires the old task's stop
// signal, so a superseded task never keeps writing into the new feed's
// entries; restarting a saved name needs no free place below the limit.
// Nothing is ever removed from the maps.
//
// A task starts with its stop token where everything it awaits finds it
// (net::current_interrupt): a task stopped before it began ends there, and
// a stopped task sends no further request, so it opens no connection and
// builds no TLS context (see feeds/poll_kinds.hpp, `fetch`). `stop_all`
// waits for every task spawned before it, superseded ones included, to end.
//
// Teardown: every task is told to stop, then the runtime keeps running
// until the tasks have ended and the connections they held are closed
// (WebSockets with their closing handshake), for at most `kTeardownGrace`;
// what is still pending then is cancelled and its sockets closed, so a peer
// that never answers cannot hold the release.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "feeds/config.hpp"
#include "feeds/context.hpp"
#include "net/runtime.hpp"

namespace quorvel::feeds {

class FeedManager {
public:
    static constexpr size_t MAX_FEEDS = 50;
    static constexpr unsigned kWorkers = 2;
    // Above the WebSocket closing handshake's own bound (net::kWsCloseTimeout).
    static constexpr net::Duration kTeardownGrace = std::chrono::milliseconds(500);
    static constexpr net::Duration kStopWait = std::chrono::seconds(1);

    // The manager, or "failed to create feed runtime: " and the platform's text.
    static Result<std::unique_ptr<FeedManager>, std::string> create();
    ~FeedManager();
    FeedManager(const FeedManager&) = delete;
    FeedManager& operator=(const FeedManager&) = delete;

    Result<void> start_feed(std::string name, FeedConfig config);
    void stop_feed(const std::string& name);
    // Fires the shutdown signal and every feed's stop signal, then waits
    // (without the interpreter lock) until every task spawned before has
    // ended; a task that has not ended `kStopWait` after the last one did
    // is left running, with a warning.
    void stop_all();

    std::optional<FeedSnapshot> get_snapshot(const std::string& name) const { return snapshots_->get(name); }
    std::vector<std::pair<std::string, FeedSnapshot>> all_snapshots() const;
    std::optional<FeedMetrics> get_metrics(const std::string& name) const { return metrics_->get(name); }
    std::vector<std::pair<std::string, FeedMetrics>> all_metrics() const;
    std::optional<OrderbookSnapshot> get_orderbook(const std::string& name) const { return orderbooks_->get(name); }
    std::vector<std::pair<std::string, OrderbookSnapshot>> all_orderbooks() const;

    bool is_running(const std::string& name) const;
    std::optional<FeedConfig> saved_config(const std::string& name) const;

private:
    explicit FeedManager(std::unique_ptr<net::Runtime> rt);
    // Fires the shutdown signal and every stop signal; the tasks spawned
    // until then, which the firing ends.
    std::vector<net::TaskHandle> signal_all();

    std::unique_ptr<net::Runtime> runtime_;
    std::shared_ptr<SnapshotMap> snapshots_;
    std::shared_ptr<OrderbookMap> orderbooks_;
    std::shared_ptr<MetricsMap> metrics_;
    std::shared_ptr<net::Signal> shutdown_;
    struct TaskSignals {
        std::shared_ptr<net::Signal> stop;
        std::shared_ptr<std::atomic<bool>> retired;
    };
    ShardedMap<std::string, TaskSignals, TextHash, TextEq> stop_signals_;
    mutable std::mutex handles_mutex_;
    std::unordered_map<std::string, net::TaskHandle> task_handles_;  // the latest task of each name
    std::vector<net::TaskHandle> tasks_;                             // every task not yet seen finished
    size_t tasks_kept_ = 16;
    mutable std::mutex configs_mutex_;
    std::unordered_map<std::string, FeedConfig> configs_;
};

// The task of a feed kind. Kinds whose task is not part of this build end
// at once with a warning, writing nothing.
net::Co<void> run_feed_task(FeedContext ctx, FeedConfig config);

}  // namespace quorvel::feeds
