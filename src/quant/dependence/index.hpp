// Weighted indices over a set of markets: component weights by three rules
// (equal, liquidity, inverse volatility), the index level from component
// prices, rebalancing deltas, tracking error against the index, and an
// arbitrage signal comparing a quoted level with the components' fair
// level. Lists given together are paired up to the shortest; degenerate
// input gives a neutral result, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <span>
#include <vector>

#include "core/enum_info.hpp"

namespace quorvel::quant {

enum class WeightingMethod : uint8_t { Equal = 0, InverseVol = 1, Liquidity = 2, Custom = 3 };

namespace enum_tables {
inline constexpr EnumMember weighting_method_members[] = {
    {"Equal", 0}, {"InverseVol", 1}, {"Liquidity", 2}, {"Custom", 3}};
inline constexpr EnumInfo weighting_method_info{"WeightingMethod", "Weighting method for index construction.",
                                                weighting_method_members};
}  // namespace enum_tables

struct IndexWeight {
    std::string market_id;
    double weight = 0.0;
    static IndexWeight create(std::string market_id, double weight) { return {std::move(market_id), weight}; }
    std::string repr() const;
};

struct IndexLevel {
    double level = 0.0;
    double timestamp = 0.0;
    uint64_t num_components = 0;
    double total_weight = 0.0;
    std::string repr() const;
};

struct IndexRebalanceAction {
    std::string market_id;
    double current_weight = 0.0;
    double target_weight = 0.0;
    double delta = 0.0;
    std::string repr() const;
};

struct IndexArbSignal {
    double index_level = 0.0;
    double fair_level = 0.0;
    double deviation = 0.0;
    double signal_strength = 0.0;
    std::string repr() const;
};

IndexLevel compute_index_level(std::span<const double> prices, std::span<const double> weights,
                               double base_level);
// Throws std::bad_alloc for an n whose list cannot be allocated.
std::vector<double> compute_weights_equal(uint64_t n);
std::vector<double> compute_weights_inverse_vol(std::span<const double> volatilities);
std::vector<double> compute_weights_liquidity(std::span<const double> volumes);
std::vector<IndexRebalanceAction> rebalance_weights(const std::vector<std::string>& market_ids,
                                                    std::span<const double> current_weights,
                                                    std::span<const double> target_weights);
double index_tracking_error(std::span<const double> portfolio_returns, std::span<const double> index_returns);
IndexArbSignal index_arb_signal(double index_level, std::span<const double> prices,
                                std::span<const double> weights, double threshold);

}  // namespace quorvel::quant

namespace quorvel {
template <>
struct EnumTraits<quant::WeightingMethod> {
    static constexpr const EnumInfo& info = quant::enum_tables::weighting_method_info;
};
}  // namespace quorvel
