// The pheromone field; see pheromone.hpp.
#include "hive/pheromone.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/interrupt.hpp"

namespace quorvel::hive {

namespace {

constexpr ChannelConfig kConfigs[kChannels] = {
    {0.01, 2, 100.0, 1.0},  {0.01, 2, 100.0, 1.0}, {0.005, 3, 50.0, 1.0},
    {0.001, 0, 50.0, 1.0},  {0.02, 1, 100.0, 1.0}, {0.008, 1, 50.0, 1.5},
    {0.003, 0, 100.0, 1.0}, {0.002, 3, 10.0, 1.0}, {0.002, 3, 10.0, 1.0},
};
constexpr std::size_t kCrowding = static_cast<std::size_t>(PheromoneChannel::Crowding);
constexpr std::size_t kOpportunity = static_cast<std::size_t>(PheromoneChannel::Opportunity);
constexpr std::size_t kToxicity = static_cast<std::size_t>(PheromoneChannel::Toxicity);
// Markets visited between interrupt polls.
constexpr unsigned long kMarketsPerPoll = 1 << 14;

// min(S, max(0, x)), keeping NaN.
double clamp_to(double x, double saturation) {
    if (std::isnan(x)) return x;
    return std::min(saturation, std::max(0.0, x));
}

// The share of a reading one diffusion step moves.
double diffusion_rate(const ChannelConfig& c) { return std::min(0.1 * c.diffusion_radius, 0.5); }

MarketPheromones& entry(std::unordered_map<std::string, MarketPheromones>& t, std::string_view id) {
    auto it = t.find(std::string(id));
    if (it == t.end()) it = t.emplace(std::string(id), MarketPheromones{}).first;
    return it->second;
}

}  // namespace

double& MarketPheromones::at(std::size_t c) {
    static constexpr double MarketPheromones::*fields[kChannels] = {
        &MarketPheromones::bullish,     &MarketPheromones::bearish,  &MarketPheromones::volatility,
        &MarketPheromones::crowding,    &MarketPheromones::opportunity, &MarketPheromones::toxicity,
        &MarketPheromones::liquidity,   &MarketPheromones::regime_trend, &MarketPheromones::regime_mr};
    return this->*fields[c];
}

const ChannelConfig& channel_config(std::size_t c) { return kConfigs[c]; }

void PheromoneField::deposit(std::string_view market_id, PheromoneChannel channel, double amount,
                             double agent_fitness, double avg_fitness) const {
    std::size_t c = static_cast<std::size_t>(channel);
    const ChannelConfig& cfg = kConfigs[c];
    double d = std::fabs(avg_fitness) < 1e-15 ? 1.0 : avg_fitness;
    double effective = (agent_fitness / d) * (amount * cfg.deposit_weight);
    if (std::isnan(effective)) return;  // a NaN deposit would poison the reading and every aggregate
    table_.with([&](Table& t) {
        double& v = entry(t, market_id).at(c);
        v = clamp_to(v + effective, cfg.saturation);
    });
}

std::optional<PlainError> PheromoneField::check_dt(double dt) {
    if (!std::isfinite(dt) || dt < 0.0)
        return PlainError::value("dt must be a finite, non-negative number, got " + fmt_plain(dt));
    return std::nullopt;
}

std::optional<PlainError> PheromoneField::check_weights(const Neighbors& neighbors) {
    for (const auto& [source, list] : neighbors)
        for (const auto& [target, w] : list)
            if (!std::isfinite(w))
                return PlainError::value("diffusion weight of " + source + " -> " + target +
                                         " must be finite, got " + fmt_plain(w));
    return std::nullopt;
}

CallResult<void> PheromoneField::evaporate(double dt) const {
    if (auto e = check_dt(dt)) return *e;
    evaporate_checked(dt);
    return {};
}

void PheromoneField::evaporate_checked(double dt) const {
    double factor[kChannels];
    for (std::size_t c = 0; c < kChannels; ++c) factor[c] = std::exp(-kConfigs[c].evaporation_rate * dt);
    // The walk over the table answers Ctrl-C and changes nothing; the
    // readings it found then evaporate all together.
    table_.update([](Table& t) { return value_pointers(t, kMarketsPerPoll); },
                  [&](Table&, std::vector<MarketPheromones*> markets) {
                      for (MarketPheromones* m : markets)
                          for (std::size_t c = 0; c < kChannels; ++c) {
                              double& v = m->at(c);
                              v *= factor[c];
                              if (v < 1e-10) v = 0.0;
                          }
                  });
}

CallResult<void> PheromoneField::diffuse(const Neighbors& neighbors) const {
    if (auto e = check_weights(neighbors)) return *e;
    diffuse_checked(neighbors);
    return {};
}

void PheromoneField::diffuse_checked(const Neighbors& neighbors) const {
    // One change per market a diffusion reaches: the market's nine deltas
    // and its reading in the table (null while it has none).
    struct Change {
        std::string id;
        MarketPheromones delta;
        MarketPheromones* reading = nullptr;
    };
    // The walk over the neighbours, which collects the deltas and finds the
    // readings they change, answers Ctrl-C and changes nothing; the deltas
    // are then added all together.
    table_.update(
        [&](Table& t) {
            std::vector<Change> delta;
            std::unordered_map<std::string, std::size_t> where;
            auto slot = [&](const std::string& id) -> MarketPheromones& {
                auto [it, fresh] = where.emplace(id, delta.size());
                if (fresh) delta.push_back({id, MarketPheromones{}});
                return delta[it->second].delta;
            };
            InterruptPoller poll(kMarketsPerPoll);
            for (const auto& [source, list] : neighbors) {
                poll.tick(list.size() + 1);
                auto src = t.find(source);
                if (src == t.end() || list.empty()) continue;
                double w_sum = 0.0;
                for (const auto& nb : list) w_sum += std::fabs(nb.second);
                if (w_sum < 1e-15) continue;
                for (std::size_t c = 0; c < kChannels; ++c) {
                    const ChannelConfig& cfg = kConfigs[c];
                    double v = src->second.at(c);
                    if (cfg.diffusion_radius <= 0 || v < 1e-15) continue;
                    double out = diffusion_rate(cfg) * v;
                    slot(source).at(c) -= out;
                    for (const auto& [target, w] : list) slot(target).at(c) += (std::fabs(w) / w_sum) * out;
                }
            }
            for (Change& d : delta) {
                poll.tick();
                if (auto it = t.find(d.id); it != t.end()) d.reading = &it->second;
            }
            return delta;
        },
        // The table's values stay where they are when it grows, so the
        // readings found stay valid while new markets are added.
        [](Table& t, std::vector<Change> delta) {
            for (Change& d : delta) {
                MarketPheromones& m = d.reading ? *d.reading : entry(t, d.id);
                for (std::size_t c = 0; c < kChannels; ++c) {
                    double dv = d.delta.at(c);
                    if (std::fabs(dv) < 1e-15) continue;
                    m.at(c) = clamp_to(m.at(c) + dv, kConfigs[c].saturation);
                }
            }
        });
}

void PheromoneField::update_crowding(const AgentMarkets& agent_markets, uint64_t max_per_market) const {
    std::vector<std::pair<std::string, uint64_t>> counts;
    std::unordered_map<std::string, std::size_t> where;
    for (const auto& [agent, markets] : agent_markets)
        for (const auto& m : markets) {
            auto [it, fresh] = where.emplace(m, counts.size());
            if (fresh) counts.emplace_back(m, 0);
            ++counts[it->second].second;
        }
    const double s = kConfigs[kCrowding].saturation;
    const double per = static_cast<double>(max_per_market == 0 ? 1 : max_per_market);
    table_.with([&](Table& t) {
        for (auto& [id, m] : t) m.crowding = 0.0;
        for (const auto& [id, n] : counts) entry(t, id).crowding = std::min(s, (static_cast<double>(n) / per) * s);
    });
}

CallResult<void> PheromoneField::tick(double dt, const Neighbors& neighbors, const AgentMarkets& agent_markets,
                                      uint64_t max_per_market) const {
    if (auto e = check_dt(dt)) return *e;
    if (auto e = check_weights(neighbors)) return *e;
    evaporate_checked(dt);
    diffuse_checked(neighbors);
    update_crowding(agent_markets, max_per_market);
    return {};
}

MarketPheromones PheromoneField::sense(std::string_view market_id) const {
    return table_.with([&](Table& t) {
        auto it = t.find(std::string(market_id));
        return it == t.end() ? MarketPheromones{} : it->second;
    });
}

std::vector<std::pair<std::string, MarketPheromones>> PheromoneField::snapshot() const {
    return table_.read([](const Table& t) {
        std::vector<std::pair<std::string, MarketPheromones>> rows;
        rows.reserve(t.size());
        InterruptPoller poll(kMarketsPerPoll);
        for (const auto& row : t) {
            poll.tick();
            rows.push_back(row);
        }
        return rows;
    });
}

void PheromoneField::clear() const {
    table_.with([](Table& t) { t.clear(); });
}

double PheromoneField::channel_mean(std::size_t c) const {
    return table_.read([&](const Table& t) {
        if (t.empty()) return 0.0;
        double s = 0.0;
        InterruptPoller poll(kMarketsPerPoll);
        for (const auto& [id, m] : t) {
            poll.tick();
            s += m.at(c);
        }
        return s / static_cast<double>(t.size());
    });
}

double PheromoneField::aggregate_opportunity() const { return channel_mean(kOpportunity); }
double PheromoneField::aggregate_toxicity() const { return channel_mean(kToxicity); }

std::vector<std::string> PheromoneField::above(std::size_t c, double threshold) const {
    double bar = threshold * kConfigs[c].saturation;
    return table_.read([&](const Table& t) {
        std::vector<std::string> out;
        InterruptPoller poll(kMarketsPerPoll);
        for (const auto& [id, m] : t) {
            poll.tick();
            if (m.at(c) > bar) out.push_back(id);
        }
        return out;
    });
}

std::vector<std::string> PheromoneField::crowded_markets(double threshold) const { return above(kCrowding, threshold); }
std::vector<std::string> PheromoneField::opportunity_markets(double threshold) const {
    return above(kOpportunity, threshold);
}

}  // namespace quorvel::hive
