// Entropy pooling: scenario probabilities closest to a prior in relative
// entropy under linear views on the scenario variables. The problem is
// solved in its dual, one multiplier per view, by damped Newton steps; the
// posterior is the prior tilted exponentially by the multipliers.
//
// Equality views always bind. A "<=" view binds only when the optimum needs
// it: an active set starts from the equalities and the "<=" views the
// prior violates, and each round either drops a "<=" view whose multiplier
// came out with the wrong sign (it would pull the expectation up) or adds
// the most violated "<=" view left out. With no "<=" views this is a single
// Newton solve; when every "<=" view already holds at the prior the
// posterior is the prior. A solve that does not converge is logged at WARN.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

using Rows = std::vector<std::vector<double>>;

struct ViewConstraint {
    std::vector<double> coefficients;
    double bound = 0.0;
    bool is_equality = true;

    static CallResult<ViewConstraint> create(std::vector<double> coefficients, double bound, bool is_equality);
    std::string repr() const;
};

struct EntropyPoolResult {
    std::vector<double> posterior_probs;
    std::vector<double> prior_probs;
    double relative_entropy = 0.0;
    double effective_scenarios = 0.0;

    std::string repr() const;
};

CallResult<EntropyPoolResult> entropy_pool(const std::vector<double>& prior_probs, const Rows& scenarios,
                                           const std::vector<ViewConstraint>& views);
CallResult<std::vector<double>> posterior_mean(const std::vector<double>& probs, const Rows& scenarios);
CallResult<Rows> posterior_covariance(const std::vector<double>& probs, const Rows& scenarios);

}  // namespace quorvel::quant
