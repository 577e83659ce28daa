// The pheromone field: nine numeric channels per market that agents write
// (fitness-scaled deposits, clamped to each channel's saturation) and read
// back. The driving script lets the readings evaporate, diffuse along market
// relationships it supplies, and recomputes crowding from the agents'
// market assignments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/enum_info.hpp"
#include "core/error.hpp"
#include "hive/records.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

enum class PheromoneChannel : uint8_t {
    Bullish = 0, Bearish, Volatility, Crowding, Opportunity, Toxicity, Liquidity, RegimeTrend, RegimeMR,
};
inline constexpr std::size_t kChannels = 9;

namespace enum_tables {
inline constexpr EnumMember pheromone_channel_members[] = {
    {"Bullish", 0},  {"Bearish", 1},   {"Volatility", 2},  {"Crowding", 3}, {"Opportunity", 4},
    {"Toxicity", 5}, {"Liquidity", 6}, {"RegimeTrend", 7}, {"RegimeMR", 8}};
inline constexpr EnumInfo pheromone_channel_info{"PheromoneChannel",
                                                 "Nine pheromone channels for stigmergic coordination.",
                                                 pheromone_channel_members, EnumStr::Snake, EnumValueAttr::Text};
}  // namespace enum_tables

inline constexpr std::string_view channel_names[kChannels] = {
    "bullish", "bearish", "volatility", "crowding", "opportunity", "toxicity", "liquidity", "regime_trend",
    "regime_mr"};

// One market's nine readings; field i is the channel of value i.
struct MarketPheromones {
    double bullish = 0.0;
    double bearish = 0.0;
    double volatility = 0.0;
    double crowding = 0.0;
    double opportunity = 0.0;
    double toxicity = 0.0;
    double liquidity = 0.0;
    double regime_trend = 0.0;
    double regime_mr = 0.0;

    static MarketPheromones create(double bullish, double bearish, double volatility, double crowding,
                                   double opportunity, double toxicity, double liquidity, double regime_trend,
                                   double regime_mr) {
        return {bullish, bearish, volatility, crowding, opportunity, toxicity, liquidity, regime_trend, regime_mr};
    }
    double& at(std::size_t c);
    double at(std::size_t c) const { return const_cast<MarketPheromones*>(this)->at(c); }
    double get_channel(PheromoneChannel c) const { return at(static_cast<std::size_t>(c)); }
};

// The fixed settings of each channel, by channel value.
const ChannelConfig& channel_config(std::size_t c);

using Neighbors = std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>>;
using AgentMarkets = std::vector<std::pair<std::string, std::vector<std::string>>>;

class PheromoneField {
public:
    static PheromoneField create() { return {}; }

    // A deposit whose effective amount is NaN changes nothing.
    void deposit(std::string_view market_id, PheromoneChannel channel, double amount, double agent_fitness,
                 double avg_fitness) const;
    // Refuses a negative or non-finite dt before anything changes.
    CallResult<void> evaporate(double dt) const;
    // Refuses a non-finite weight before anything changes.
    CallResult<void> diffuse(const Neighbors& neighbors) const;
    void update_crowding(const AgentMarkets& agent_markets, uint64_t max_per_market) const;
    CallResult<void> tick(double dt, const Neighbors& neighbors, const AgentMarkets& agent_markets,
                          uint64_t max_per_market) const;
    MarketPheromones sense(std::string_view market_id) const;
    std::vector<std::pair<std::string, MarketPheromones>> snapshot() const;
    void clear() const;
    double aggregate_opportunity() const;
    double aggregate_toxicity() const;
    std::vector<std::string> crowded_markets(double threshold) const;
    std::vector<std::string> opportunity_markets(double threshold) const;

    static std::optional<PlainError> check_dt(double dt);
    static std::optional<PlainError> check_weights(const Neighbors& neighbors);

private:
    using Table = std::unordered_map<std::string, MarketPheromones>;
    void evaporate_checked(double dt) const;
    void diffuse_checked(const Neighbors& neighbors) const;
    double channel_mean(std::size_t c) const;
    std::vector<std::string> above(std::size_t c, double threshold) const;

    StateLock<Table> table_;
};

}  // namespace quorvel::hive

namespace quorvel {
template <>
struct EnumTraits<hive::PheromoneChannel> {
    static constexpr const EnumInfo& info = hive::enum_tables::pheromone_channel_info;
};
}  // namespace quorvel
