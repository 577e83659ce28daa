// The feed manager (see manager.hpp). The caller's thread runs every
// operation here; tasks meet it only in the shared maps and signals.
#include "feeds/manager.hpp"

#include <algorithm>

#include "core/blocking.hpp"
#include "net/url.hpp"

namespace quorvel::feeds {

namespace {
constexpr const char* kTarget = "_quorvel::feeds";

// The root of a feed task. It keeps the task's stop token in its frame and
// is spawned with it as its interruption, so every coroutine the task
// awaits finds it (net::current_interrupt). A task stopped before it
// began (a restart storm leaves many queued behind the live ones) ends
// here, having built nothing.
net::Co<void> feed_task_root(std::shared_ptr<const net::StopToken> stop, FeedContext ctx, FeedConfig config) {
    if (stop->stopped()) co_return;
    co_await run_feed_task(std::move(ctx), std::move(config));
}
}  // namespace

FeedManager::FeedManager(std::unique_ptr<net::Runtime> rt)
    : runtime_(std::move(rt)),
      snapshots_(std::make_shared<SnapshotMap>()),
      orderbooks_(std::make_shared<OrderbookMap>()),
      metrics_(std::make_shared<MetricsMap>()),
      shutdown_(std::make_shared<net::Signal>()) {}

Result<std::unique_ptr<FeedManager>, std::string> FeedManager::create() {
    auto rt = net::Runtime::create(kWorkers);
    if (!rt) return "failed to create feed runtime: " + rt.error();
    return std::unique_ptr<FeedManager>(new FeedManager(std::move(rt).value()));
}

FeedManager::~FeedManager() {
    signal_all();
    // The loop goes on until the stopped tasks have ended and their
    // connections are closed (see net/runtime.hpp), for at most the grace.
    runtime_->shutdown(kTeardownGrace);
}

Result<void> FeedManager::start_feed(std::string name, FeedConfig config) {
    {
        std::lock_guard<std::mutex> g(configs_mutex_);
        if (configs_.size() >= MAX_FEEDS && !configs_.count(name))
            return EngineError::validation("Maximum feed count (" + std::to_string(MAX_FEEDS) + ") reached");
    }
    if (auto url = guarded_url(config)) {
        if (auto r = net::validate_feed_url(*url); !r) return r;
    }
    // A task still running under this name is retired and told to stop
    // before the entries are reset: it must not write into the new feed's
    // entries (see FeedContext::retired).
    stop_signals_.with_read(name, [](const TaskSignals& t) {
        t.retired->store(true, std::memory_order_release);
        t.stop->fire();
    });
    auto stop = std::make_shared<net::Signal>();
    FeedContext ctx{name, snapshots_, nullptr, metrics_, net::StopToken(stop, shutdown_)};
    stop_signals_.insert(name, TaskSignals{stop, ctx.retired});
    snapshots_->insert(name, FeedSnapshot{});
    metrics_->upsert(name, [](FeedMetrics& m, bool) { m = FeedMetrics{}; });
    {
        std::lock_guard<std::mutex> g(configs_mutex_);
        configs_.insert_or_assign(name, config);
    }
    if (log::enabled(log::Level::Debug, kTarget))
        QV_DEBUG(kTarget, "starting feed", {"feed", name}, {"config", debug_text(config)});
    if (std::holds_alternative<PolymarketBook>(config) || std::holds_alternative<KalshiBook>(config))
        ctx.orderbooks = orderbooks_;
    auto token = std::make_shared<const net::StopToken>(ctx.stop);
    const net::StopToken* interrupt = token.get();
    net::Co<void> task = feed_task_root(std::move(token), std::move(ctx), std::move(config));
    task.set_interrupt(interrupt);
    net::TaskHandle h = runtime_->spawn(std::move(task));
    std::lock_guard<std::mutex> g(handles_mutex_);
    // Finished tasks are let go once the list has doubled, so it stays
    // within twice the tasks alive.
    if (tasks_.size() >= 2 * tasks_kept_) {
        std::erase_if(tasks_, [](const net::TaskHandle& t) { return t.finished(); });
        tasks_kept_ = std::max<size_t>(tasks_.size(), 16);
    }
    tasks_.push_back(h);
    task_handles_.insert_or_assign(std::move(name), std::move(h));
    return {};
}

void FeedManager::stop_feed(const std::string& name) {
    stop_signals_.with_read(name, [](const TaskSignals& t) { t.stop->fire(); });
    metrics_->with_write(name, [](FeedMetrics& m) { m.is_connected = false; });
}

std::vector<net::TaskHandle> FeedManager::signal_all() {
    std::vector<net::TaskHandle> spawned;
    {
        std::lock_guard<std::mutex> g(handles_mutex_);
        spawned = tasks_;
    }
    shutdown_->fire();
    stop_signals_.for_each([](const std::string&, const TaskSignals& t) { t.stop->fire(); });
    return spawned;
}

void FeedManager::stop_all() {
    const std::vector<net::TaskHandle> spawned = signal_all();
    size_t left = 0;
    wait_unheld([&]() noexcept {
        auto deadline = net::Clock::now() + kStopWait;
        bool gave_up = false;
        for (const net::TaskHandle& t : spawned) {
            if (t.finished()) continue;
            if (gave_up || !t.wait_until(deadline)) {
                gave_up = true;
                ++left;
                continue;
            }
            deadline = net::Clock::now() + kStopWait;
        }
    });
    if (left > 0)
        QV_WARN(kTarget, "feed tasks still running after the stop", {"count", static_cast<uint64_t>(left)});
}

namespace {
template <class V, class Map>
std::vector<std::pair<std::string, V>> copy_all(const Map& m) {
    std::vector<std::pair<std::string, V>> out;
    m.for_each([&](const std::string& k, const V& v) { out.emplace_back(k, v); });
    return out;
}
}  // namespace

std::vector<std::pair<std::string, FeedSnapshot>> FeedManager::all_snapshots() const { return copy_all<FeedSnapshot>(*snapshots_); }
std::vector<std::pair<std::string, FeedMetrics>> FeedManager::all_metrics() const { return copy_all<FeedMetrics>(*metrics_); }
std::vector<std::pair<std::string, OrderbookSnapshot>> FeedManager::all_orderbooks() const {
    return copy_all<OrderbookSnapshot>(*orderbooks_);
}

bool FeedManager::is_running(const std::string& name) const {
    std::lock_guard<std::mutex> g(handles_mutex_);
    auto it = task_handles_.find(name);
    return it != task_handles_.end() && !it->second.finished();
}

std::optional<FeedConfig> FeedManager::saved_config(const std::string& name) const {
    std::lock_guard<std::mutex> g(configs_mutex_);
    auto it = configs_.find(name);
    if (it == configs_.end()) return std::nullopt;
    return it->second;
}

}  // namespace quorvel::feeds
