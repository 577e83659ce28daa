// Genome and agent records; see agent.hpp.
#include "hive/agent.hpp"

#include <cmath>

#include "hive/ids.hpp"

namespace quorvel::hive {

namespace {
// Clamps x to [0, hi] (NaN to hi) and truncates it to a bin number.
uint8_t bin(double x, double hi) {
    // NaN and anything above hi, including +infinity, become hi, so an unusable trait lands in the
    // top bin instead of an out-of-range cast; the cast then truncates, so 2.7 gives bin 2.
    if (std::isnan(x) || x > hi) x = hi;
    if (x < 0.0) x = 0.0;
    return static_cast<uint8_t>(x);
}
}  // namespace

// Only these exact lower-case texts get bins 0 to 2; "cross", an empty text and every other text
// share bin 3.
uint8_t asset_focus_bin(std::string_view focus) {
    if (focus == "pm") return 0;
    if (focus == "crypto") return 1;
    if (focus == "equity") return 2;
    return 3;
}

BehaviorCell behavior_cell_of(double holding_period, double directional_bias, double volatility_pref,
                              std::string_view asset_focus) {
    BehaviorCell c;
    // The period is in seconds and 604800 is one week, so five bins span up to a week: 3 days
    // (259200 s) gives 2.14, bin 2; a week or longer gives 5 or more, clamped to 4.
    c.hp = bin(holding_period / 604800.0 * 5.0, 4.0);
    // Bias from -1 to 1 is stretched to 0..5: 0 gives 2.5, bin 2; +1 gives 5, clamped to 4.
    c.db = bin((directional_bias + 1.0) * 0.5 * 5.0, 4.0);
    // Preference 0.5 gives 1.5, bin 1; 1.0 gives 3, clamped to bin 2.
    c.vp = bin(volatility_pref * 3.0, 2.0);
    c.af = asset_focus_bin(asset_focus);
    return c;
}

StrategyGenome StrategyGenome::create(SpawnSource source, std::optional<StrategyArchetype> archetype,
                                      uint32_t generation, std::map<std::string, double> hyperparams,
                                      double holding_period, double directional_bias, double volatility_pref,
                                      std::string asset_focus, std::vector<std::string> target_markets,
                                      std::map<std::string, std::string> pipeline_config) {
    StrategyGenome g;
    g.genome_id = new_hive_id("", 12);
    g.source = source;
    g.archetype = archetype;
    g.generation = generation;
    g.hyperparams = std::move(hyperparams);
    g.holding_period = holding_period;
    g.directional_bias = directional_bias;
    g.volatility_pref = volatility_pref;
    g.asset_focus = std::move(asset_focus);
    g.target_markets = std::move(target_markets);
    g.pipeline_config = std::move(pipeline_config);
    return g;
}

// Every field but the id keeps its member default, so this genome falls in cell (0, 2, 1, 3).
StrategyGenome StrategyGenome::make_default() {
    StrategyGenome g;
    g.genome_id = new_hive_id("", 12);
    return g;
}

HiveAgent HiveAgent::make(StrategyGenome genome) {
    HiveAgent a;
    a.agent_id = new_hive_id("hv-", 8);
    a.birth_time = wall_clock();
    a.genome = std::move(genome);
    return a;
}

// Measured on the same clock as birth_time; Python can overwrite birth_time, and a value later
// than now gives a negative age.
double HiveAgent::age_seconds() const { return wall_clock() - birth_time; }

}  // namespace quorvel::hive
