// Generators of hostile market participants (whale, spoofer, front-runner,
// liquidity drainer) and the scoring of a strategy's P&L series run with
// and without them. Every function is pure and takes its numbers as given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/enum_info.hpp"

namespace quorvel::quant {

// The underlying values 0 to 3 must equal the numbers in adversary_type_members, because the name
// lookups go through that table.
enum class AdversaryType : uint8_t { Whale = 0, FrontRunner = 1, Spoofing = 2, LiquidityDrainer = 3 };

namespace enum_tables {
// Each entry pairs a member's Python-visible name with its numeric value. A new enumerator needs
// an entry here with the same value.
inline constexpr EnumMember adversary_type_members[] = {
    {"Whale", 0}, {"FrontRunner", 1}, {"Spoofing", 2}, {"LiquidityDrainer", 3}};
// Bundles the member table with the enum's type name and docstring. The EnumTraits specialization
// below hands it to generic code.
inline constexpr EnumInfo adversary_type_info{"AdversaryType", "Type of adversarial agent.", adversary_type_members,
                                              EnumStr::Repr};
}  // namespace enum_tables

// Besides create and repr, no function in adversarial.cpp reads these fields. The defaults are
// intensity 1.0 and size_multiplier 5.0.
struct AdversaryConfig {
    AdversaryType adversary_type = AdversaryType::Whale;
    double intensity = 1.0;
    std::string market_id;
    double size_multiplier = 5.0;
    static AdversaryConfig create(AdversaryType adversary_type, std::string market_id, double intensity,
                                  double size_multiplier);
    std::string repr() const;
};

// side is "buy" or "sell" for whales and drainers, always "buy" for spoofing, and a verbatim copy
// of the detected side for front-runners. is_cancel is set only on spoofing levels.
struct AdversaryAction {
    AdversaryType adversary_type = AdversaryType::Whale;
    std::string market_id;
    std::string side;
    double size = 0.0;
    double price = 0.0;
    bool is_cancel = false;
    std::string description;
    std::string repr() const;
};

// avg_slippage is filled only through create. summarize_pnls leaves it at 0.
struct SimulationMetrics {
    double total_pnl = 0.0;
    double max_drawdown = 0.0;
    double sharpe_ratio = 0.0;
    uint64_t num_trades = 0;
    double win_rate = 0.0;
    double avg_slippage = 0.0;
    static SimulationMetrics create(double total_pnl, double max_drawdown, double sharpe_ratio, uint64_t num_trades,
                                    double win_rate, double avg_slippage);
    std::string repr() const;
};

// The three impact fields are adversarial minus baseline. vulnerability_score is computed from
// total P&L alone, not by calling the vulnerability_score function.
struct AdversarialResult {
    SimulationMetrics baseline;
    SimulationMetrics adversarial;
    double pnl_impact = 0.0;
    double drawdown_impact = 0.0;
    double sharpe_impact = 0.0;
    double vulnerability_score = 0.0;
    std::string repr() const;
};

AdversaryAction whale_action(std::string market_id, double current_price, double avg_size, double intensity,
                             uint64_t seed);
std::vector<AdversaryAction> spoofing_action(const std::string& market_id, double current_price, double spoof_size,
                                             uint32_t levels);
AdversaryAction front_runner_action(std::string market_id, std::string detected_side, double detected_price,
                                    double detected_size, double edge_bps);
std::vector<AdversaryAction> liquidity_drainer_action(const std::string& market_id, double bid_price,
                                                      double ask_price, double available_size);
// Sharpe ratios come first, then P&L totals.
double vulnerability_score(double baseline_sharpe, double adversarial_sharpe, double baseline_pnl,
                           double adversarial_pnl);
// Summary of one P&L series (sample deviation, per-step Sharpe, drawdown
// from a starting 0).
SimulationMetrics summarize_pnls(const std::vector<double>& pnls);
AdversarialResult compute_simulation_metrics(const std::vector<double>& baseline_pnls,
                                             const std::vector<double>& adversarial_pnls);

}  // namespace quorvel::quant

namespace quorvel {
// Connects AdversaryType to its table, so enum-generic code finds the names and docstring through
// EnumTraits<AdversaryType>::info.
template <>
struct EnumTraits<quant::AdversaryType> {
    static constexpr const EnumInfo& info = quant::enum_tables::adversary_type_info;
};
}  // namespace quorvel
