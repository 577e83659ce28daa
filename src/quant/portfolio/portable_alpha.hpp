// Factor exposures and neutrality: single-factor OLS of portfolio returns
// (alpha, beta, R^2, residuals, tracking error, information ratio), the
// same regression per named factor, the hedge that brings each beta to its
// target, and a one-step EWMA beta update. Nothing is annualised and
// nothing raises: lists are cut to the shortest and every division is
// guarded, non-finite results becoming 0.0.
#pragma once

#include <string>
#include <tuple>
#include <vector>

namespace quorvel::quant {

using Rows = std::vector<std::vector<double>>;

struct FactorExposure {
    std::string factor_name;
    double beta = 0.0;
    double r_squared = 0.0;
    double residual_vol = 0.0;

    static FactorExposure create(std::string factor_name, double beta, double r_squared, double residual_vol);
    std::string repr() const;
};

struct AlphaDecomposition {
    double alpha = 0.0;
    double beta = 0.0;
    double r_squared = 0.0;
    std::vector<double> residual_returns;
    double tracking_error = 0.0;
    double information_ratio = 0.0;

    std::string repr() const;
};

struct NeutralityTarget {
    std::string factor_name;
    double target_beta = 0.0;
    double tolerance = 0.05;

    static NeutralityTarget create(std::string factor_name, double target_beta, double tolerance);
    std::string repr() const;
};

struct NeutralityAdjustment {
    std::string factor_name;
    double current_beta = 0.0;
    double target_beta = 0.0;
    double hedge_ratio = 0.0;
    bool is_within_tolerance = false;

    std::string repr() const;
};

AlphaDecomposition beta_decompose(const std::vector<double>& portfolio_returns,
                                  const std::vector<double>& factor_returns);
std::vector<FactorExposure> compute_factor_exposures(const std::vector<double>& portfolio_returns,
                                                     const std::vector<std::string>& factor_names,
                                                     const Rows& factor_returns_matrix);
std::vector<NeutralityAdjustment> neutrality_adjustment(const std::vector<double>& current_betas,
                                                        const std::vector<std::string>& factor_names,
                                                        const std::vector<double>& target_betas,
                                                        const std::vector<double>& tolerances);
std::tuple<double, double, double> incremental_beta_update(double prev_cov, double prev_var, double new_port_ret,
                                                           double new_factor_ret, double decay);

}  // namespace quorvel::quant
