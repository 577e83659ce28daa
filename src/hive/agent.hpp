// The editable records of one strategy (`StrategyGenome`) and one agent
// running it (`HiveAgent`). Plain values: copying one copies every list and
// map, so the coordinator, the archive and Python never share a record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hive/enums.hpp"

namespace quorvel::hive {

// (hp, db, vp, af): holding-period, directional-bias, volatility-preference
// and asset-focus bins of the 5 x 5 x 3 x 4 behaviour grid.
struct BehaviorCell {
    uint8_t hp = 0, db = 0, vp = 0, af = 0;
    bool operator==(const BehaviorCell&) const = default;
    // One byte per coordinate; a key for hash maps.
    uint32_t packed() const { return uint32_t(hp) << 24 | uint32_t(db) << 16 | uint32_t(vp) << 8 | af; }
};

// The asset-focus bin of a text: "pm" 0, "crypto" 1, "equity" 2, else 3.
uint8_t asset_focus_bin(std::string_view focus);
BehaviorCell behavior_cell_of(double holding_period, double directional_bias, double volatility_pref,
                              std::string_view asset_focus);

struct StrategyGenome {
    std::string genome_id;
    SpawnSource source = SpawnSource::Template;
    std::optional<StrategyArchetype> archetype;
    uint32_t generation = 0;
    std::vector<std::string> lineage;
    std::map<std::string, double> hyperparams;
    double holding_period = 0.0;
    double directional_bias = 0.0;
    double volatility_pref = 0.5;
    std::string asset_focus = "cross";
    double fitness = 0.0;
    double sharpe = 0.0;
    double max_drawdown = 0.0;
    uint32_t num_trades = 0;
    uint32_t complexity = 0;
    std::vector<std::string> target_markets;
    std::vector<std::string> target_exchanges;
    std::map<std::string, std::string> pipeline_config;

    // A genome with a new 12-digit id and the given traits.
    static StrategyGenome create(SpawnSource source, std::optional<StrategyArchetype> archetype, uint32_t generation,
                                 std::map<std::string, double> hyperparams, double holding_period,
                                 double directional_bias, double volatility_pref, std::string asset_focus,
                                 std::vector<std::string> target_markets,
                                 std::map<std::string, std::string> pipeline_config);
    static StrategyGenome make_default();

    BehaviorCell cell() const {
        return behavior_cell_of(holding_period, directional_bias, volatility_pref, asset_focus);
    }
    std::tuple<uint8_t, uint8_t, uint8_t, uint8_t> behavior_cell() const {
        BehaviorCell c = cell();
        return {c.hp, c.db, c.vp, c.af};
    }
};

using PromotionRecord = std::map<std::string, std::string>;

struct HiveAgent {
    std::string agent_id;
    StrategyGenome genome;
    AgentLifecycle lifecycle = AgentLifecycle::Spawned;
    double birth_time = 0.0;
    std::vector<PromotionRecord> promotion_history;
    double capital = 0.0;
    std::vector<std::string> markets;
    double sharpe = 0.0;
    double pnl = 0.0;
    double max_drawdown = 0.0;
    double alpha = 0.0;
    double fitness = 0.0;
    uint32_t num_trades = 0;
    double reputation = 0.5;
    double reputation_confidence = 0.0;
    std::map<std::string, double> hyperparams;

    // A Spawned agent around `genome` with an "hv-" id, born now.
    static HiveAgent make(StrategyGenome genome);

    double age_seconds() const;
    double age_days() const { return age_seconds() / 86400.0; }
};

}  // namespace quorvel::hive
