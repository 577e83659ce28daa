// Agent factory; see factory.hpp.
#include "hive/factory.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"

namespace quorvel::hive {

// A new map is built on every call, and the lookups and listings below each call it; because
// std::map orders its keys, iteration runs alphabetically from "arbitrage" to "volatility". Only
// momentum sets rebalance_interval and max_position_pct, and only market_maker sets spread_mult.
std::map<std::string, ArchetypeTemplate> archetype_templates() {
    using A = StrategyArchetype;
    return {
        {"momentum", {A::Momentum, {{"signal_threshold", 0.5}, {"position_size_mult", 1.0}, {"stop_loss_pct", 0.05},
                                    {"take_profit_pct", 0.15}, {"rebalance_interval", 3600.0},
                                    {"max_position_pct", 0.1}}}},
        {"mean_reversion", {A::MeanReversion, {{"signal_threshold", 1.5}, {"position_size_mult", 0.8},
                                               {"stop_loss_pct", 0.03}, {"take_profit_pct", 0.08}}}},
        {"market_maker", {A::MarketMaker, {{"signal_threshold", 0.1}, {"position_size_mult", 1.5},
                                           {"stop_loss_pct", 0.02}, {"take_profit_pct", 0.04},
                                           {"spread_mult", 2.0}}}},
        {"arbitrage", {A::Arbitrage, {{"signal_threshold", 0.01}, {"position_size_mult", 2.0}, {"stop_loss_pct", 0.01}}}},
        {"volatility", {A::Volatility, {{"signal_threshold", 0.3}, {"position_size_mult", 0.7}, {"stop_loss_pct", 0.08}}}},
        {"event_driven", {A::EventDriven, {{"signal_threshold", 0.7}, {"position_size_mult", 1.2},
                                           {"stop_loss_pct", 0.04}}}},
        {"macro", {A::Macro, {{"signal_threshold", 0.4}, {"position_size_mult", 0.6}, {"stop_loss_pct", 0.1}}}},
        {"copy", {A::Copy, {{"signal_threshold", 0.0}, {"position_size_mult", 0.5}, {"stop_loss_pct", 0.05}}}},
        {"liquidation", {A::Liquidation, {{"signal_threshold", 0.0}, {"position_size_mult", 1.0},
                                          {"stop_loss_pct", 0.0}}}},
    };
}

// The counter sits behind a unique_ptr because std::atomic is neither copyable nor movable;
// holding a pointer keeps AgentFactory movable.
AgentFactory::AgentFactory()
    : rng_(LcgRng{clock_seed()}), count_(std::make_unique<std::atomic<uint64_t>>(0)) {}

namespace {
// A fresh genome for the user and template spawns.
StrategyGenome fresh_genome(SpawnSource source, std::optional<StrategyArchetype> archetype, Hyperparams hyperparams,
                            const std::vector<std::string>& markets) {
    // Starts from the default genome, then overwrites only the source, archetype, hyperparameters
    // and markets.
    StrategyGenome g = StrategyGenome::make_default();
    g.source = source;
    g.archetype = archetype;
    g.hyperparams = std::move(hyperparams);
    g.target_markets = markets;
    return g;
}
}  // namespace

HiveAgent AgentFactory::spawn_from_user(std::vector<std::string> markets, double capital) const {
    // fresh_genome copies markets into the genome here, before the move below empties the vector;
    // swapping these two steps would leave the genome's target_markets empty.
    HiveAgent a = HiveAgent::make(fresh_genome(SpawnSource::User, std::nullopt, {}, markets));
    a.capital = capital;
    a.markets = std::move(markets);
    return counted(std::move(a));
}

std::optional<HiveAgent> AgentFactory::spawn_from_template(const std::string& archetype,
                                                           std::vector<std::string> markets, double capital) const {
    auto table = archetype_templates();
    auto it = table.find(archetype);
    // The lookup is an exact, case-sensitive key match; any other name yields an empty result with
    // nothing counted.
    if (it == table.end()) return std::nullopt;
    HiveAgent a = HiveAgent::make(fresh_genome(SpawnSource::Template, it->second.archetype, it->second.hyperparams,
                                               markets));
    a.capital = capital;
    a.markets = std::move(markets);
    // The template hyperparameters are kept twice, in the genome and on the agent.
    a.hyperparams = it->second.hyperparams;
    return counted(std::move(a));
}

std::optional<HiveAgent> AgentFactory::spawn_from_clone(const HiveAgent& parent, bool mutate,
                                                        double mutation_magnitude) const {
    double m = std::fabs(mutation_magnitude);
    // The check applies only when mutating; !(m < 1.0) also rejects NaN, since every comparison
    // with NaN is false. A magnitude of -0.3 passes as m = 0.3.
    if (mutate && !(m < 1.0)) return std::nullopt;
    StrategyGenome g = parent.genome;
    // The clone gets a new genome id, and its lineage grows by one entry: the parent's genome id.
    g.genome_id = new_hive_id("", 12);
    g.source = SpawnSource::Clone;
    g.lineage.push_back(parent.genome.genome_id);
    Hyperparams params = parent.hyperparams;
    if (mutate) {
        // The generator is used under the lock, so concurrent const clones do not share its state
        // unsynchronised.
        rng_.with([&](LcgRng& rng) {
            // Each factor is (1 − m) + 2m·u; with m = 0.2 and u = 0.75 it is 0.8 + 0.3 = 1.1, so a
            // value of 0.5 becomes 0.55.
            for (auto& [name, value] : params) value *= (1.0 - m) + 2.0 * m * rng.next_f64();
        });
    }
    g.hyperparams = params;
    HiveAgent a = HiveAgent::make(std::move(g));
    // The clone receives the parent's full capital and markets.
    a.capital = parent.capital;
    a.markets = parent.markets;
    a.hyperparams = std::move(params);
    return counted(std::move(a));
}

HiveAgent AgentFactory::spawn_from_evolution(StrategyGenome genome, std::vector<std::string> markets) const {
    // The hyperparameters are copied out before the genome is moved into the agent, since the
    // moved-from genome can no longer be relied on to hold them.
    Hyperparams params = genome.hyperparams;
    HiveAgent a = HiveAgent::make(std::move(genome));
    a.markets = std::move(markets);
    a.hyperparams = std::move(params);
    return counted(std::move(a));
}

Hyperparams AgentFactory::template_config(const std::string& archetype) const {
    auto table = archetype_templates();
    auto it = table.find(archetype);
    return it == table.end() ? Hyperparams{} : it->second.hyperparams;
}

std::vector<std::string> AgentFactory::available_templates() const {
    std::vector<std::string> names;
    for (auto& [name, t] : archetype_templates()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string AgentFactory::unknown_archetype_message(const std::string& name) {
    // Names are listed in map order, each quoted, e.g. unknown archetype 'x'; available:
    // ["arbitrage", "copy", …].
    std::string msg = "unknown archetype '" + name + "'; available: [";
    bool first = true;
    for (auto& [n, t] : archetype_templates()) {
        if (!first) msg += ", ";
        first = false;
        msg += "\"" + n + "\"";
    }
    return msg + "]";
}

std::string AgentFactory::bad_magnitude_message(double magnitude) {
    return "mutation_magnitude must lie strictly between -1 and 1 when mutating (got " + fmt_plain(magnitude) + ")";
}

}  // namespace quorvel::hive
