// The hive's settings record: 43 named settings with their defaults for the
// program that drives a hive. It validates and computes nothing; no hive
// class reads it. The access token is a secret: the record has no text form
// and no error names its value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hive/enums.hpp"

namespace quorvel::hive {

// A TCP port, 0 to 65535.
struct PortNumber {
    uint16_t value = 0;
};

struct HiveConfig {
    std::string host = "0.0.0.0";
    PortNumber port = {8780};
    std::optional<std::string> auth_token = std::nullopt;
    uint64_t max_agents = 50;
    double total_capital = 100000.0;
    double max_capital_per_agent_pct = 0.15;
    double max_drawdown_pct = 0.20;
    uint64_t population_size = 100;
    uint64_t generations_per_cycle = 10;
    uint64_t island_count = 5;
    uint64_t migration_interval = 50;
    double migration_fraction = 0.05;
    uint64_t gp_max_depth = 8;
    uint64_t gp_tournament_size = 5;
    double gp_crossover_rate = 0.7;
    double gp_mutation_rate = 0.2;
    double pheromone_tick_interval = 1.0;
    AutonomyMode initial_mode = AutonomyMode::Observe;
    uint32_t graduation_cooldown_days = 7;
    bool imprint_enabled = true;
    uint64_t imprint_min_actions = 100;
    double imprint_train_interval_hours = 24.0;
    double fitness_gamma = 1.5;
    double diversity_tax_threshold = 0.7;
    uint32_t age_cull_days = 30;
    double min_sharpe_paper = 1.0;
    double min_sharpe_shadow = 1.2;
    double criticality_check_interval = 60.0;
    double avalanche_reserve_pct = 0.15;
    double avalanche_deploy_threshold = 0.30;
    double pbt_interval_hours = 24.0;
    double pbt_exploit_fraction = 0.2;
    double pbt_explore_magnitude = 0.2;
    bool dream_enabled = true;
    uint64_t dream_generations = 10000;
    bool consensus_prediction_market_enabled = true;
    double impact_gate_margin = 0.5;
    bool internal_crossing_enabled = true;
    bool metamorphic_enabled = true;
    double metamorphic_size_jitter = 0.15;
    double metamorphic_aggression_alpha = 2.0;
    double metamorphic_aggression_beta = 5.0;
    std::string db_path = "hive.db";
};

}  // namespace quorvel::hive
