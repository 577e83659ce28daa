// The feed manager (see manager.hpp). The caller's thread runs every
// operation here; tasks meet it only in the shared maps and signals.
#include "feeds/manager.hpp"

#include "net/url.hpp"

namespace quorvel::feeds {

namespace {
constexpr const char* kTarget = "_quorvel::feeds";
}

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
    stop_all();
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
    net::TaskHandle h = runtime_->spawn(run_feed_task(std::move(ctx), std::move(config)));
    std::lock_guard<std::mutex> g(handles_mutex_);
    task_handles_.insert_or_assign(std::move(name), std::move(h));
    return {};
}

void FeedManager::stop_feed(const std::string& name) {
    stop_signals_.with_read(name, [](const TaskSignals& t) { t.stop->fire(); });
    metrics_->with_write(name, [](FeedMetrics& m) { m.is_connected = false; });
}

void FeedManager::stop_all() {
    shutdown_->fire();
    stop_signals_.for_each([](const std::string&, const TaskSignals& t) { t.stop->fire(); });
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
