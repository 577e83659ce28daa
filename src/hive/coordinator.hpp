// The swarm coordinator: the hive's fleet of agents keyed by id, with the
// fleet's capital and selection settings. Python adds, pauses, resumes,
// rescales, kills and removes agents and reads copies back; `tick` is the
// fleet's main loop step: recompute fitness, cull, promote one lifecycle
// step, keep allocated capital within the risk budget and, every 60th call,
// re-divide the deployable capital by a power of fitness.
//
// All state sits behind one state lock held for the whole of each call; the
// coordinator keeps its own copies of the agents and hands out copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "hive/agent.hpp"
#include "hive/records.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

struct CoordinatorSettings {
    uint64_t max_agents = 50;
    double total_capital = 100000.0;
    double max_capital_per_agent_pct = 0.15;
    double max_drawdown_pct = 0.20;
    double fitness_gamma = 1.5;
    uint32_t age_cull_days = 30;
    double min_sharpe_paper = 1.0;
    double min_sharpe_shadow = 1.2;
    double avalanche_reserve_pct = 0.15;
};

struct TickReport {
    uint64_t tick = 0;
    uint64_t fitness_updated = 0;
    uint64_t culled = 0;
    uint64_t promoted = 0;
    uint64_t scaled = 0;
    bool rebalanced = false;
    uint64_t total_agents = 0;
};

// One row of the fitness ranking: the agent's values at the time of the call.
struct RankRow {
    std::string agent_id;
    std::string genome_id;
    AgentLifecycle lifecycle;
    double capital;
    std::vector<std::string> markets;
    double sharpe, pnl, max_drawdown, fitness, reputation;
    uint32_t num_trades;
    double age_days;
    uint32_t generation;
    std::optional<StrategyArchetype> archetype;
    SpawnSource source;
};

// Fitness of one agent's metrics: finite Sharpe, less twice a positive
// drawdown, plus 0.001 per trade up to 100 trades; 0.0 when not finite.
double agent_fitness(double sharpe, double max_drawdown, uint32_t num_trades);

class SwarmCoordinator {
public:
    explicit SwarmCoordinator(CoordinatorSettings s) : settings_(s) {}
    static SwarmCoordinator create(uint64_t max_agents, double total_capital, double max_capital_per_agent_pct,
                                   double max_drawdown_pct, double fitness_gamma, uint32_t age_cull_days,
                                   double min_sharpe_paper, double min_sharpe_shadow, double avalanche_reserve_pct);

    void add_agent(HiveAgent agent) const;
    std::optional<HiveAgent> remove_agent(std::string_view agent_id, std::string_view reason) const;
    std::optional<HiveAgent> get_agent(std::string_view agent_id) const;
    std::vector<HiveAgent> all_agents() const;
    std::vector<HiveAgent> active_agents() const;
    TickReport tick() const;
    bool kill_agent(std::string_view agent_id, std::string_view reason) const;
    bool pause_agent(std::string_view agent_id, std::string_view reason) const;
    bool resume_agent(std::string_view agent_id) const;
    // A negative capital is stored as 0; a non-finite one is a ValueError.
    CallResult<bool> scale_agent(std::string_view agent_id, double new_capital) const;
    // The reserve capital that could be deployed now; moves nothing.
    double deploy_reserves(double amount) const;
    SwarmStatus swarm_status() const;
    std::vector<RankRow> agent_ranking() const;
    bool can_spawn() const;
    uint64_t agent_count() const;

private:
    struct State {
        std::unordered_map<std::string, HiveAgent> agents;
        std::vector<StrategyGenome> genome_archive;  // genomes of agents that left, in leaving order
        uint64_t tick_counter = 0;

        HiveAgent* find(std::string_view id);
        std::optional<HiveAgent> take(std::string_view id);
    };

    CoordinatorSettings settings_;
    StateLock<State> state_;
};

}  // namespace quorvel::hive
