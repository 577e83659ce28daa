// Linear regression with a combined L1 and L2 penalty, fitted by cyclic
// coordinate descent on centred data, with K-fold cross-validation over a
// grid of penalty strengths and mixing ratios.
//
// The minimised objective is
//   (1/2n) ||yc - Xc b||^2 + alpha l1_ratio ||b||_1 + (alpha (1 - l1_ratio) / 2) ||b||^2
// with x and y centred by their column means and the intercept unpenalised;
// features are centred, not scaled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "quant/numerics/dense.hpp"

namespace quorvel::quant {

struct ElasticNetResult {
    std::vector<double> coefficients;
    double intercept = 0.0;
    double alpha = 0.0;
    double l1_ratio = 0.0;
    uint64_t nonzero_count = 0;
    double r_squared = 0.0;

    std::string repr() const;
};

CallResult<ElasticNetResult> elastic_net_fit(const RowBlock& x, const std::vector<double>& y, double alpha,
                                             double l1_ratio, uint64_t max_iter, double tol);
CallResult<ElasticNetResult> lasso_fit(const RowBlock& x, const std::vector<double>& y, double alpha);
CallResult<ElasticNetResult> ridge_fit(const RowBlock& x, const std::vector<double>& y, double alpha);
// Omitted grids take the defaults [0.001, 0.01, 0.1, 1, 10] and
// [0.1, 0.5, 0.7, 0.9, 1]; an empty grid is refused.
CallResult<ElasticNetResult> elastic_net_cv(const RowBlock& x, const std::vector<double>& y,
                                            const std::optional<std::vector<double>>& alphas,
                                            const std::optional<std::vector<double>>& l1_ratios, uint64_t n_folds);
CallResult<std::vector<double>> elastic_net_predict(const RowBlock& x, const ElasticNetResult& result);

}  // namespace quorvel::quant
