// Hierarchical risk parity and covariance cleaning.
//
// `hrp_weights` turns a covariance matrix into long-only weights: the
// correlation distance sqrt((1 - rho) / 2) is clustered by single linkage,
// the tree's leaves are read out depth first (seriation), and recursive
// bisection splits each budget between the two halves of a list by the
// inverse of their inverse-variance portfolio variances.
// `denoise_covariance` clips the eigenvalues at or below the
// Marcenko-Pastur edge to their average; `detone_covariance` removes the
// largest eigenvalue's mode. Both decompose with `jacobi_eigen`.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "quant/numerics/dense.hpp"

namespace quorvel::quant {

struct HRPResult {
    std::vector<double> weights;
    std::vector<uint64_t> sorted_indices;
    std::vector<std::tuple<uint64_t, uint64_t, double>> linkage;

    std::string repr() const;
};

struct DenoisedCov {
    Rows covariance;
    std::vector<double> eigenvalues;
    uint64_t n_signals = 0;
    uint64_t n_noise = 0;

    std::string repr() const;
};

// n, or the message of the first shape failure.
CallResult<size_t> validate_square_matrix(const Rows& m);
// The first non-finite or negative diagonal entry fails.
CallResult<void> validate_covariance_diagonal(const Rows& m, size_t n);

// Variance of the inverse-variance portfolio of `assets` (floored at 1e-30).
double cluster_variance(const Matrix& cov, const std::vector<size_t>& assets);

CallResult<HRPResult> hrp_weights(const Rows& covariance);
CallResult<DenoisedCov> denoise_covariance(const Rows& covariance, uint64_t n_observations);
CallResult<Rows> detone_covariance(const Rows& covariance);

}  // namespace quorvel::quant
