// The engine's feed surface: starting, stopping and restarting named feeds,
// reading their latest snapshots, metrics and order books, and the readers
// built on those snapshots: YES/NO parity checks and the four arbitrage
// scans. Every reader works on copies taken at its start; none places an
// order, calls a venue or writes the journal.
//
// The feed manager is created by the first start_feed (the engine is then
// held exclusively) and kept for the engine's life; without it every reader
// answers its empty result.
#include <cmath>

#include "core/clock.hpp"
#include "engine/engine.hpp"
#include "engine/feed_lookup.hpp"
#include "feeds/manager.hpp"

namespace quorvel {

namespace {
// Log target under which restart_feed reports a feed it could not bring back.
constexpr const char* kFeedsTarget = "_quorvel::feeds";
}

// Matches by substring, so the first feed in list order whose name contains m answers. A two-sided
// quote gives its mid, for example bid 0.40 and ask 0.44 give 0.42. Otherwise the last price is
// returned as is, which may be zero.
std::optional<double> snapshot_outcome_price(const FeedSnapshotList& feeds, const std::string& m) {
    for (const auto& [name, s] : feeds) {
        if (name.find(m) == std::string::npos) continue;
        return s.bid > 0.0 && s.ask > 0.0 ? (s.bid + s.ask) * 0.5 : s.price;
    }
    return std::nullopt;
}

// ---- control ---------------------------------------------------------------------------------------------

CallResult<void> Engine::start_feed(std::string name, const std::string& feed_type, const std::string& symbol,
                                    const std::string& url, double interval, const std::string& config_json) {
    // The manager is built lazily. A failed create leaves feeds_ null, so the next start_feed
    // tries again.
    if (!feeds_) {
        auto m = feeds::FeedManager::create();
        if (!m) return PlainError::runtime("failed to start feed manager: " + m.error());
        feeds_ = std::shared_ptr<feeds::FeedManager>(std::move(m).value());
    }
    // A bad type, symbol or config_json is refused here, before the manager is asked, and its
    // error is passed up unchanged.
    auto config = feeds::build_feed_config(feed_type, symbol, url, interval, config_json);
    if (!config) return std::move(config).error();
    auto r = feeds_->start_feed(std::move(name), std::move(config).value());
    // Every refusal of the manager is a ValueError carrying its full text.
    if (!r) return PlainError::value(r.error().to_string());
    return {};
}

void Engine::stop_feed(const std::string& name) {
    if (feeds_) feeds_->stop_feed(name);
}

void Engine::stop_feeds() {
    if (feeds_) feeds_->stop_all();
}

// Stops the feed first, then starts it again from the config the manager saved for it. Neither a
// missing config nor a failed start is returned to the caller: each is only logged, and the feed
// then stays stopped.
void Engine::restart_feed(const std::string& name) {
    if (!feeds_) return;
    feeds_->stop_feed(name);
    auto config = feeds_->saved_config(name);
    if (!config) {
        QV_WARN(kFeedsTarget, "cannot restart: no config available", {"feed", name});
        return;
    }
    if (auto r = feeds_->start_feed(name, std::move(*config)); !r)
        QV_WARN(kFeedsTarget, "failed to restart feed", {"feed", name}, {"error", r.error().to_string()});
}

// False when no feed was ever started, as there is then no manager to ask.
bool Engine::is_feed_running(const std::string& name) const { return feeds_ && feeds_->is_running(name); }

// ---- readings --------------------------------------------------------------------------------------------

std::optional<FeedSnapshot> Engine::feed_snapshot(const std::string& name) const {
    return feeds_ ? feeds_->get_snapshot(name) : std::nullopt;
}

FeedSnapshotList Engine::feed_snapshot_list() const { return feeds_ ? feeds_->all_snapshots() : FeedSnapshotList{}; }

namespace {
// Turns the manager's name/value list into a map. With a repeated name, emplace keeps the first
// entry and drops later ones.
template <class V>
std::unordered_map<std::string, V> to_map(std::vector<std::pair<std::string, V>> v) {
    std::unordered_map<std::string, V> out;
    out.reserve(v.size());
    for (auto& [k, x] : v) out.emplace(std::move(k), std::move(x));
    return out;
}
}  // namespace

std::unordered_map<std::string, FeedSnapshot> Engine::all_feed_snapshots() const {
    return to_map(feed_snapshot_list());
}

std::optional<FeedMetrics> Engine::feed_metrics(const std::string& name) const {
    return feeds_ ? feeds_->get_metrics(name) : std::nullopt;
}

std::unordered_map<std::string, FeedMetrics> Engine::all_feed_metrics() const {
    return feeds_ ? to_map(feeds_->all_metrics()) : std::unordered_map<std::string, FeedMetrics>{};
}

// Seconds since the snapshot's own timestamp, for example stamped 100.0 and read at 102.5 gives
// 2.5.
std::optional<double> Engine::feed_age(const std::string& name) const {
    auto s = feed_snapshot(name);
    // The negated test also rejects a NaN timestamp, not just zero or negative ones.
    if (!s || !(s->timestamp > 0.0)) return std::nullopt;
    return now_secs() - s->timestamp;
}

std::optional<OrderbookSnapshot> Engine::orderbook_snapshot(const std::string& name) const {
    return feeds_ ? feeds_->get_orderbook(name) : std::nullopt;
}

std::unordered_map<std::string, OrderbookSnapshot> Engine::all_orderbook_snapshots() const {
    return feeds_ ? to_map(feeds_->all_orderbooks()) : std::unordered_map<std::string, OrderbookSnapshot>{};
}

// ---- venue of a feed, smart routing ----------------------------------------------------------------------

namespace {
bool begins_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

std::optional<std::pair<std::string, double>> Engine::smart_route(OrderSide side) const {
    std::optional<std::pair<std::string, double>> best;
    for (const auto& [feed, s] : feed_snapshot_list()) {
        const std::string* venue = nullptr;
        for (const auto& [name, backend] : exchanges_)
            if (begins_with(feed, name)) {
                venue = &name;
                break;
            }
        if (!venue) continue;
        const double p = side == OrderSide::Sell ? s.bid : s.ask;
        // Skips a missing or NaN quote on the side in use.
        if (!(p > 0.0)) continue;
        if (!best || (side == OrderSide::Sell ? p > best->second : p < best->second)) best.emplace(*venue, p);
    }
    return best;
}

namespace {
// The first venue whose name begins the feed's name, else the primary venue.
template <class Venues>
std::string venue_for_feed(const Venues& venues, const std::string& primary, const std::string& feed) {
    for (const auto& [name, backend] : venues)
        if (begins_with(feed, name)) return name;
    return primary;
}
}  // namespace

// ---- parity checks ---------------------------------------------------------------------------------------

std::optional<ParityResult> Engine::parity_check(const std::string& market_id, double threshold,
                                                 const std::optional<std::string>& feed_name) const {
    if (!feeds_) return std::nullopt;
    // A named feed is the only source considered. Its mid is the YES price and 1 minus the mid the
    // NO price, so mid 0.45 gives 0.45 against 0.55.
    if (feed_name) {
        auto s = feeds_->get_snapshot(*feed_name);
        if (!s || !(s->bid > 0.0) || !(s->ask > 0.0)) return std::nullopt;
        const double mid = (s->bid + s->ask) * 0.5;
        return check_parity(market_id, mid, 1.0 - mid, threshold, venue_for_feed(exchanges_, primary_, *feed_name));
    }
    // With no feed named, the first snapshot in list order with both sides quoted is used,
    // whatever its name. Positions are consulted only when no snapshot has both sides.
    for (const auto& [name, s] : feeds_->all_snapshots()) {
        if (!(s.bid > 0.0 && s.ask > 0.0)) continue;
        const double mid = (s.bid + s.ask) * 0.5;
        return check_parity(market_id, mid, 1.0 - mid, threshold, venue_for_feed(exchanges_, primary_, name));
    }
    // Fallback to open positions in this market. A later position of the same side replaces an
    // earlier one. Both sides need a positive average entry price, and the YES position's venue is
    // reported.
    std::optional<Position> yes, no;
    for (auto& p : positions_.open_positions()) {
        if (p.market_id != market_id) continue;
        if (p.side == Side::Yes) yes = p;
        else if (p.side == Side::No) no = p;
    }
    if (yes && no && yes->avg_entry_price > 0.0 && no->avg_entry_price > 0.0)
        return check_parity(market_id, yes->avg_entry_price, no->avg_entry_price, threshold, yes->exchange);
    return std::nullopt;
}

std::optional<ParityResult> Engine::event_parity_check(const std::string& event_id, double threshold) const {
    auto ev = events_.find(event_id);
    if (ev == events_.end()) return std::nullopt;
    const FeedSnapshotList feeds = feed_snapshot_list();
    std::vector<double> prices;
    // A market with no matching feed counts as 0.0 in the sum.
    for (const std::string& m : ev->second) prices.push_back(snapshot_outcome_price(feeds, m).value_or(0.0));
    bool any = false;
    // The negated test counts a NaN price as present. The non-finite branch below then reports it.
    for (double p : prices) any = any || !(p <= 0.0);
    if (!any) return std::nullopt;
    ParityResult r;
    r.market_id = event_id;
    r.exchange = primary_;
    double sum = 0.0;
    bool finite = true;
    for (double p : prices) {
        finite = finite && std::isfinite(p);
        sum += p;
    }
    // Non-finite prices set yes, no and deviation to NaN and leave is_violation at its default.
    if (!finite) {
        r.yes_price = r.no_price = r.deviation = std::nan("");
        return r;
    }
    // yes_price carries the sum of the outcome prices. Prices of 0.30, 0.45 and 0.20 give 0.95, a
    // no_price of 0.05 and a deviation of 0.05, which is a violation at a threshold of 0.02.
    r.yes_price = sum;
    r.no_price = 1.0 - sum;
    r.deviation = std::fabs(sum - 1.0);
    r.is_violation = r.deviation > threshold;
    return r;
}

// ---- arbitrage scans -------------------------------------------------------------------------------------

std::vector<ArbitrageOpportunity> Engine::scan_arbitrage(
    const std::string& market_id, const std::vector<std::tuple<std::string, std::string, double>>& market_feed_map,
    double max_liquidity) const {
    struct VenueQuote {
        std::string venue;
        double bid, ask, fee;
    };
    // Only entries whose feed currently has both a bid and an ask become quotes. An unknown feed
    // is skipped without notice.
    std::vector<VenueQuote> quotes;
    const auto feeds = to_map(feed_snapshot_list());
    for (const auto& [feed, venue, fee] : market_feed_map) {
        auto it = feeds.find(feed);
        if (it == feeds.end() || !(it->second.bid > 0.0 && it->second.ask > 0.0)) continue;
        quotes.push_back({venue, it->second.bid, it->second.ask, fee});
    }
    std::vector<ArbitrageOpportunity> out;
    // Each unordered pair is checked once. e1 buys at a's ask and sells at b's bid; e2 does the
    // reverse; the larger positive edge decides the direction.
    for (size_t i = 0; i < quotes.size(); ++i)
        for (size_t j = i + 1; j < quotes.size(); ++j) {
            const VenueQuote &a = quotes[i], &b = quotes[j];
            // Example: a at 0.48/0.50 and b at 0.53/0.55 give e1 = 0.03 and e2 = -0.07, so buy on
            // a and sell on b. With fees of 0.01 on both, net = 0.03 - (0.005 + 0.0053) = 0.0197.
            const double e1 = b.bid - a.ask, e2 = a.bid - b.ask;
            const VenueQuote *buy, *sell;
            double edge;
            if (e1 > 0.0 && e1 > e2) {
                buy = &a, sell = &b, edge = e1;
            } else if (e2 > 0.0) {
                buy = &b, sell = &a, edge = e2;
            } else {
                continue;
            }
            ArbitrageOpportunity o;
            o.market_id = market_id;
            o.buy_exchange = buy->venue;
            o.sell_exchange = sell->venue;
            o.buy_price = buy->ask;
            o.sell_price = sell->bid;
            o.raw_edge = edge;
            o.net_edge = edge - (buy->fee * buy->ask + sell->fee * sell->bid);
            o.max_size = max_liquidity;
            // Pairs with a positive raw edge but a non-positive net edge are still returned,
            // marked not executable.
            o.is_executable = o.net_edge > 0.0 && max_liquidity > 0.0;
            out.push_back(std::move(o));
        }
    return out;
}

std::optional<ParityArbitrageOpportunity> Engine::scan_parity_arb(const std::string& market_id,
                                                                  const std::string& feed_name, double fee_rate,
                                                                  double max_size) const {
    if (!feeds_) return std::nullopt;
    auto s = feeds_->get_snapshot(feed_name);
    if (!s || !(s->bid > 0.0) || !(s->ask > 0.0)) return std::nullopt;
    // The NO ask is implied from the YES bid, so raw edge = bid - ask. An opportunity therefore
    // exists only when the feed's bid exceeds its ask by more than twice fee_rate. For example,
    // bid 0.56 and ask 0.50 give a total of 0.94, a raw edge of 0.06 and, at a fee of 0.01, a net
    // edge of 0.04.
    const double yes_ask = s->ask, no_ask = 1.0 - s->bid;
    if (!std::isfinite(yes_ask) || !std::isfinite(no_ask) || !(no_ask > 0.0)) return std::nullopt;
    ParityArbitrageOpportunity o;
    o.market_id = market_id;
    o.exchange = venue_for_feed(exchanges_, primary_, feed_name);
    o.yes_ask = yes_ask;
    o.no_ask = no_ask;
    o.total_cost = yes_ask + no_ask;
    o.raw_edge = 1.0 - o.total_cost;
    o.net_edge = o.raw_edge - 2.0 * fee_rate;
    // Any result returned has a positive net edge, so is_executable depends only on max_size.
    if (!(o.net_edge > 0.0)) return std::nullopt;
    o.max_size = max_size;
    o.is_executable = o.net_edge > 0.0 && max_size > 0.0;
    return o;
}

std::optional<EventArbitrageOpportunity> Engine::scan_event_arb(const std::string& event_id, double fee_rate) const {
    auto ev = events_.find(event_id);
    // An event without markets has no prices to compare: no opportunity.
    if (ev == events_.end() || ev->second.empty()) return std::nullopt;
    const FeedSnapshotList feeds = feed_snapshot_list();
    double sum = 0.0;
    // Every market needs a positive price. A single missing or non-positive price drops the whole
    // event.
    for (const std::string& m : ev->second) {
        auto p = snapshot_outcome_price(feeds, m);
        if (!p || *p <= 0.0) return std::nullopt;
        sum += *p;
    }
    const double n = static_cast<double>(ev->second.size());
    const double overround = sum - 1.0;
    // The fee is charged once per market. Three markets at 0.30 sum to 0.90, giving an overround
    // of -0.10; a fee of 0.02 takes 0.06 of that, leaving a net edge of 0.04 with direction
    // buy_all. A sum above 1 gives sell_all.
    if (std::fabs(overround) <= fee_rate * n) return std::nullopt;
    EventArbitrageOpportunity o;
    o.event_id = event_id;
    o.exchange = primary_;
    o.price_sum = sum;
    o.overround = overround;
    o.direction = overround < 0.0 ? "buy_all" : "sell_all";
    o.net_edge = std::fabs(overround) - fee_rate * n;
    if (!(o.net_edge > 0.0)) return std::nullopt;
    o.is_executable = true;
    return o;
}

std::optional<LatencyArbOpportunity> Engine::scan_latency_arb(const std::string& /*market_id*/,
                                                              const std::string& ref_feed,
                                                              const std::string& market_feed, double sensitivity,
                                                              double min_age_ms, double min_edge,
                                                              double fee_rate) const {
    if (!feeds_) return std::nullopt;
    auto ref = feeds_->get_snapshot(ref_feed);
    if (!ref) return std::nullopt;
    auto mkt = feeds_->get_snapshot(market_feed);
    if (!mkt || !(mkt->bid > 0.0) || !(mkt->ask > 0.0)) return std::nullopt;
    // Without a reference bid the base is the price itself, so the change below is zero and the
    // expected price is the market's own mid.
    const double ref_base = ref->bid > 0.0 ? ref->bid : ref->price;
    // A market snapshot with no timestamp counts as 0 ms old, so any positive min_age_ms rejects
    // it.
    const double staleness_ms = mkt->timestamp > 0.0 ? (now_secs() - mkt->timestamp) * 1000.0 : 0.0;
    if (!std::isfinite(ref->price) || !std::isfinite(ref_base) || !std::isfinite(mkt->bid) || !std::isfinite(mkt->ask))
        return std::nullopt;
    if (min_age_ms > staleness_ms) return std::nullopt;
    const double change = ref->price - ref_base;
    // Example: a reference price of 101 over a bid of 100 is a change of 1. With sensitivity 0.02
    // and a market mid of 0.49, the expected price is 0.51, which is then clamped to the range
    // 0.01 to 0.99.
    double expected = sensitivity * change + (mkt->bid + mkt->ask) * 0.5;
    if (expected < 0.01) expected = 0.01;
    if (expected > 0.99) expected = 0.99;
    LatencyArbOpportunity o;
    // Continuing the example, an ask of 0.50, fee 0.005 and min_edge 0.002 give 0.51 > 0.507, so
    // direction is buy. The edge of 0.005 subtracts the fee but not min_edge.
    if (expected > mkt->ask + fee_rate + min_edge) {
        o.direction = "buy";
        o.market_price = mkt->ask;
        o.edge = expected - mkt->ask - fee_rate;
    } else if (mkt->bid - fee_rate - min_edge > expected) {
        o.direction = "sell";
        o.market_price = mkt->bid;
        o.edge = mkt->bid - expected - fee_rate;
    } else {
        return std::nullopt;
    }
    o.expected_price = expected;
    o.staleness_ms = staleness_ms;
    o.ref_price_change = change;
    return o;
}

}  // namespace quorvel
