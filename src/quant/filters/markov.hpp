// The Markov regime model: a hidden Markov model of N = 2..8 states, each
// emitting Gaussian observations (typically log returns) with its own mean
// and variance. Training is Baum-Welch expectation-maximisation on scaled
// forward and backward passes, with emissions initialised from sorted
// chunks of the data and ordered by variance (state 0 = calmest). A
// trained model decodes (Viterbi, in log space), smooths (forward-backward),
// filters online one observation at a time and predicts one step ahead.
//
// The state sits behind the object's own mutex; every method is const.
// `fit` works on a copy of the parameters and stores them only when it
// completes, so an interrupted fit leaves the model as it was. Long loops
// poll for interrupts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "quant/numerics/dense.hpp"
#include "quant/numerics/guarded.hpp"

namespace quorvel::quant {

struct MarkovState {
    Rows transitions;                   // N x N, rows sum to 1
    std::vector<double> initial_probs;  // N
    std::vector<double> means;          // N
    std::vector<double> variances;      // N
    std::vector<double> filtered;       // N, the online filter's state
    size_t n_states = 0;
    bool trained = false;
};

// The Gaussian density of one state (variance floored at 1e-12).
double emission_pdf(double x, double mean, double variance);

class MarkovRegimeModel {
public:
    static CallResult<MarkovRegimeModel> create(uint64_t n_states);

    CallResult<double> fit(std::vector<double> observations, uint64_t max_iters, double tol) const;
    CallResult<std::vector<uint64_t>> decode(std::vector<double> observations) const;
    CallResult<std::vector<double>> filter_step(double observation) const;
    CallResult<std::vector<double>> predict() const;
    CallResult<Rows> smooth(std::vector<double> observations) const;
    std::vector<double> filtered_probs() const;
    void reset_filter() const;
    uint64_t n_states() const;
    Rows transition_matrix() const;
    std::vector<std::pair<double, double>> emission_params() const;
    uint64_t current_regime() const;
    bool is_trained() const;
    std::string repr() const;

private:
    explicit MarkovRegimeModel(MarkovState s) : g_(std::move(s)) {}
    Guarded<MarkovState> g_;
};

// Log returns ln(p[i+1] / p[i]); 0.0 where p[i] <= 0. At least 2 prices.
CallResult<std::vector<double>> prices_to_returns(std::vector<double> prices);

}  // namespace quorvel::quant
