// Correlation regimes and contagion across markets: all pair correlations of
// a set of return series, a z-score test of recent against historical
// correlation levels, a contagion score of one market's move, the markets
// least correlated with the rest, and an O(1) update of a running
// correlation from its sums. Nothing here raises: lists of different
// lengths are cut to the shortest and degenerate data give 0.0.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

using Rows = std::vector<std::vector<double>>;

struct CorrelationEntry {
    std::string market_a;
    std::string market_b;
    double correlation = 0.0;
    uint64_t num_observations = 0;

    static CorrelationEntry create(std::string market_a, std::string market_b, double correlation,
                                   uint64_t num_observations);
    std::string repr() const;
};

struct RegimeShiftResult {
    bool shifted = false;
    double old_mean_corr = 0.0;
    double new_mean_corr = 0.0;
    double change_magnitude = 0.0;
    double confidence = 0.0;

    std::string repr() const;
};

struct ContagionAlert {
    std::string source_market;
    std::vector<std::string> affected_markets;
    double contagion_score = 0.0;
    double avg_correlation = 0.0;

    std::string repr() const;
};

struct DecorrelationResult {
    std::string market_id;
    double avg_correlation = 0.0;
    double max_correlation = 0.0;
    double diversification_score = 0.0;

    std::string repr() const;
};

// Pearson correlation over the common prefix of x and y (0.0 when shorter
// than two or constant), clamped to [-1, 1].
double prefix_correlation(const std::vector<double>& x, const std::vector<double>& y);

std::vector<CorrelationEntry> live_correlation_matrix(const std::vector<std::string>& market_ids,
                                                      const Rows& returns_matrix);
RegimeShiftResult detect_regime_shift(const std::vector<double>& historical_corrs,
                                      const std::vector<double>& recent_corrs, double threshold);
ContagionAlert contagion_score(const std::string& source_market, const std::vector<std::string>& market_ids,
                               const std::vector<double>& correlations, const std::vector<double>& price_changes,
                               double threshold);
std::vector<DecorrelationResult> find_decorrelated(const std::vector<std::string>& market_ids,
                                                   const Rows& returns_matrix, uint64_t top_n);
std::tuple<uint64_t, double, double, double, double, double, double> incremental_correlation_update(
    uint64_t n, double sum_x, double sum_y, double sum_xy, double sum_x2, double sum_y2, double new_x, double new_y);

}  // namespace quorvel::quant
