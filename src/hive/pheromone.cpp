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

using Table = std::unordered_map<std::string, MarketPheromones>;

MarketPheromones& entry(Table& t, std::string_view id) {
    auto it = t.find(std::string(id));
    if (it == t.end()) it = t.emplace(std::string(id), MarketPheromones{}).first;
    return it->second;
}

// A reading after one evaporation step with the channel's factor.
double evaporated(double v, double factor) {
    v *= factor;
    return v < 1e-10 ? 0.0 : v;
}

// Every channel's evaporation factor over `dt`.
struct EvaporationFactors {
    explicit EvaporationFactors(double dt) {
        for (std::size_t c = 0; c < kChannels; ++c) f[c] = std::exp(-kConfigs[c].evaporation_rate * dt);
    }
    double f[kChannels];
};

void apply_evaporation(const std::vector<MarketPheromones*>& markets, const EvaporationFactors& e) {
    for (MarketPheromones* m : markets)
        for (std::size_t c = 0; c < kChannels; ++c) m->at(c) = evaporated(m->at(c), e.f[c]);
}

// One change per market a diffusion reaches: the market's nine deltas and
// its reading in the table or, for a market the table lacks, its entry
// made beforehand, so that the step that cannot be interrupted only links
// it in.
struct DiffusionChange {
    std::string id;
    MarketPheromones delta;
    MarketPheromones* reading = nullptr;
    Table::node_type fresh;
};

// The diffusion's changes, collected with interrupt polls and without
// changing the table: from the readings as they are, or as they will be
// after the evaporation `evaporation` (when given) is applied first.
std::vector<DiffusionChange> diffusion_changes(Table& t, const Neighbors& neighbors,
                                               const EvaporationFactors* evaporation) {
    std::vector<DiffusionChange> delta;
    std::unordered_map<std::string, std::size_t> where;
    auto slot = [&](const std::string& id) -> MarketPheromones& {
        auto [it, fresh] = where.emplace(id, delta.size());
        if (fresh) delta.push_back({id, MarketPheromones{}});
        return delta[it->second].delta;
    };
    InterruptPoller poll(kMarketsPerPoll);
    for (const auto& [source, list] : neighbors) {
        poll.tick();
        auto src = t.find(source);
        if (src == t.end() || list.empty()) continue;
        double w_sum = 0.0;
        for (const auto& nb : list) w_sum += std::fabs(nb.second);
        if (w_sum < 1e-15) continue;
        for (std::size_t c = 0; c < kChannels; ++c) {
            const ChannelConfig& cfg = kConfigs[c];
            double v = src->second.at(c);
            if (evaporation) v = evaporated(v, evaporation->f[c]);
            if (cfg.diffusion_radius <= 0 || v < 1e-15) continue;
            double out = diffusion_rate(cfg) * v;
            slot(source).at(c) -= out;
            // A market may have millions of neighbours: polled within its list.
            for (const auto& [target, w] : list) {
                poll.tick();
                slot(target).at(c) += (std::fabs(w) / w_sum) * out;
            }
        }
    }
    Table made;
    for (DiffusionChange& d : delta) {
        poll.tick();
        if (auto it = t.find(d.id); it != t.end())
            d.reading = &it->second;
        else
            d.fresh = made.extract(made.emplace(d.id, MarketPheromones{}).first);
    }
    return delta;
}

// Adds the deltas all together, linking in the entries made beforehand.
// The table's values stay where they are when it grows, so the readings
// found stay valid while new markets are added. The table grows once, to
// its new size, rather than step by step as markets are linked in: this
// step cannot be interrupted and is kept short.
void apply_diffusion(Table& t, std::vector<DiffusionChange>& delta) {
    std::size_t fresh = 0;
    for (const DiffusionChange& d : delta) fresh += d.reading ? 0 : 1;
    t.reserve(t.size() + fresh);
    for (DiffusionChange& d : delta) {
        MarketPheromones& m = d.reading ? *d.reading : t.insert(std::move(d.fresh)).position->second;
        for (std::size_t c = 0; c < kChannels; ++c) {
            double dv = d.delta.at(c);
            if (std::fabs(dv) < 1e-15) continue;
            m.at(c) = clamp_to(m.at(c) + dv, kConfigs[c].saturation);
        }
    }
}

// The crowding reading of every market the agents are assigned to, in the
// order the markets are first named (the names stay in `agent_markets`).
// Counted with interrupt polls before the field is locked.
std::vector<std::pair<std::string_view, double>> crowding_readings(const AgentMarkets& agent_markets,
                                                                   uint64_t max_per_market) {
    std::vector<std::pair<std::string_view, uint64_t>> counts;
    std::unordered_map<std::string_view, std::size_t> where;
    InterruptPoller poll(kMarketsPerPoll);
    for (const auto& [agent, markets] : agent_markets)
        for (const auto& m : markets) {
            poll.tick();
            auto [it, fresh] = where.emplace(m, counts.size());
            if (fresh) counts.emplace_back(m, 0);
            ++counts[it->second].second;
        }
    const double s = kConfigs[kCrowding].saturation;
    const double per = static_cast<double>(max_per_market == 0 ? 1 : max_per_market);
    std::vector<std::pair<std::string_view, double>> readings;
    readings.reserve(counts.size());
    for (const auto& [id, n] : counts) {
        poll.tick();
        readings.emplace_back(id, std::min(s, (static_cast<double>(n) / per) * s));
    }
    return readings;
}

// The new crowding of the table: every reading it holds goes to zero, then
// the counted markets take theirs, those the table holds through `found`,
// the others as entries made beforehand (in the order they are named, so
// the table grows as it would adding them one by one).
struct CrowdingChange {
    std::vector<std::pair<MarketPheromones*, double>> found;
    std::vector<Table::node_type> fresh;
};

// Finds the counted markets in the table and makes the entries of those it
// lacks, with interrupt polls and without changing the table.
CrowdingChange crowding_change(Table& t, const std::vector<std::pair<std::string_view, double>>& readings) {
    CrowdingChange change;
    Table made;
    InterruptPoller poll(kMarketsPerPoll);
    for (const auto& [id, reading] : readings) {
        poll.tick();
        const std::string key(id);
        if (auto it = t.find(key); it != t.end()) {
            change.found.emplace_back(&it->second, reading);
            continue;
        }
        auto it = made.emplace(key, MarketPheromones{}).first;
        it->second.crowding = reading;
        change.fresh.push_back(made.extract(it));
    }
    return change;
}

// `cleared` holds every reading of the table before the call (markets
// added since then have no crowding). The table grows once, as in
// apply_diffusion.
void apply_crowding(Table& t, const std::vector<MarketPheromones*>& cleared, CrowdingChange& change) {
    t.reserve(t.size() + change.fresh.size());
    for (MarketPheromones* m : cleared) m->crowding = 0.0;
    for (const auto& [m, reading] : change.found) m->crowding = reading;
    for (Table::node_type& node : change.fresh) {
        const double reading = node.mapped().crowding;
        // A market the diffusion of the same tick added keeps its entry.
        auto r = t.insert(std::move(node));
        if (!r.inserted) r.position->second.crowding = reading;
    }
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
    const EvaporationFactors factors(dt);
    // The walk over the table answers Ctrl-C and changes nothing; the
    // readings it found then evaporate all together.
    table_.update([](Table& t) { return value_pointers(t, kMarketsPerPoll); },
                  [&](Table&, const std::vector<MarketPheromones*>& markets) { apply_evaporation(markets, factors); });
}

CallResult<void> PheromoneField::diffuse(const Neighbors& neighbors) const {
    if (auto e = check_weights(neighbors)) return *e;
    diffuse_checked(neighbors);
    return {};
}

void PheromoneField::diffuse_checked(const Neighbors& neighbors) const {
    // The walk over the neighbours, which collects the deltas and finds the
    // readings they change, answers Ctrl-C and changes nothing; the deltas
    // are then added all together.
    table_.update([&](Table& t) { return diffusion_changes(t, neighbors, nullptr); },
                  [](Table& t, std::vector<DiffusionChange> delta) { apply_diffusion(t, delta); });
}

void PheromoneField::update_crowding(const AgentMarkets& agent_markets, uint64_t max_per_market) const {
    // Counting and the walks that find what changes answer Ctrl-C and
    // change nothing; the new crowding is then written all together.
    const auto readings = crowding_readings(agent_markets, max_per_market);
    struct Change {
        std::vector<MarketPheromones*> cleared;
        CrowdingChange crowding;
    };
    table_.update(
        [&](Table& t) { return Change{value_pointers(t, kMarketsPerPoll), crowding_change(t, readings)}; },
        [](Table& t, Change change) { apply_crowding(t, change.cleared, change.crowding); });
}

CallResult<void> PheromoneField::tick(double dt, const Neighbors& neighbors, const AgentMarkets& agent_markets,
                                      uint64_t max_per_market) const {
    if (auto e = check_dt(dt)) return *e;
    if (auto e = check_weights(neighbors)) return *e;
    // Evaporation, diffusion (from the evaporated readings) and crowding are
    // worked out first, with interrupt polls, then made in that order under
    // the same hold of the lock: an interrupted tick leaves the field as it
    // was.
    const EvaporationFactors factors(dt);
    const auto readings = crowding_readings(agent_markets, max_per_market);
    struct Change {
        std::vector<MarketPheromones*> markets;
        std::vector<DiffusionChange> diffusion;
        CrowdingChange crowding;
    };
    table_.update(
        [&](Table& t) {
            return Change{value_pointers(t, kMarketsPerPoll), diffusion_changes(t, neighbors, &factors),
                          crowding_change(t, readings)};
        },
        [&](Table& t, Change change) {
            apply_evaporation(change.markets, factors);
            apply_diffusion(t, change.diffusion);
            apply_crowding(t, change.markets, change.crowding);
        });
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
