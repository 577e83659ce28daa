// Cross-impact estimation: how signed order flow in each of N markets moves
// the returns of every market. Each market's return series is regressed on
// the signed-volume series of all markets (ridge-stabilised least squares
// through a Cholesky factor); the coefficient matrix is symmetrised, its
// eigenpairs taken with a symmetric eigensolver, and the matrix projected
// onto the positive semi-definite cone by dropping negative eigenvalues.
//
// Series are rows: one row per market, one column per observation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "quant/numerics/guarded.hpp"

namespace quorvel::quant {

using Rows = std::vector<std::vector<double>>;

struct CrossImpactMatrix {
    Rows matrix;
    std::vector<std::string> market_names;
    std::vector<double> eigenvalues;  // clipped at 0, ordered by |unclipped| descending
    bool is_psd = true;

    std::string repr() const;
};

// Validates the shapes and values, then estimates.
CallResult<CrossImpactMatrix> estimate_cross_impact(const Rows& returns_matrix, const Rows& volume_matrix,
                                                    const std::vector<std::string>& names);

// The estimation on checked input: N >= 2 rows of equal length T >= N + 1,
// all values finite.
CrossImpactMatrix compute_cross_impact(const Rows& returns, const Rows& volumes, std::vector<std::string> names);

// A rolling window of the newest `lookback` observations per market, kept
// behind a lock of its own; estimates on demand.
class CrossImpactEstimator {
public:
    static CallResult<CrossImpactEstimator> create(uint64_t n_markets, uint64_t lookback);

    CallResult<void> add_observation(const std::vector<double>& returns,
                                     const std::vector<double>& signed_volumes) const;
    CallResult<CrossImpactMatrix> estimate() const;

    // Number of observations held.
    size_t size() const;

private:
    // Ring buffers per market; every series holds `count` values, the oldest
    // at `head` once `lookback` values are held.
    struct Window {
        Rows returns;
        Rows volumes;
        size_t head = 0;
        size_t count = 0;
    };
    CrossImpactEstimator(uint64_t n_markets, uint64_t lookback);

    uint64_t n_markets_;
    uint64_t lookback_;
    Guarded<Window> g_;
};

}  // namespace quorvel::quant
