// An online estimator of the belief volatility of a prediction-market
// price: how fast its logit moves. The squared change of the logit between
// consecutive observations, less an allowance for bid-ask bounce, drives an
// exponentially weighted variance during a warm-up; afterwards a
// two-component Gaussian mixture (diffusive moves and jumps) is updated by
// one expectation-maximisation step per observation.
//
// The state lives behind a mutex owned by the object, so every method reads
// the object as shared and calls from several threads run one after
// another. Updates run in constant time and allocate nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace quorvel::quant {

class BeliefVolSurface {
public:
    static BeliefVolSurface create(double decay, uint64_t min_observations);

    // Prices outside (0, 1), infinities included, are clamped before the
    // logit; a NaN price, bid or ask is a ValueError and changes nothing (it
    // was taken as a move of zero and decayed the variances).
    CallResult<double> update(double price, double timestamp, double bid, double ask, double volume) const;
    double surface_point(double time_to_resolution, double logit_moneyness) const;
    double jump_probability() const;
    double current_vol() const;
    void reset() const;
    std::string repr() const;

private:
    struct State {
        std::optional<double> previous_logit;
        double warmup_variance = 0.01;
        double diffusion_variance = 0.01;
        double jump_variance = 0.1;
        double jump_probability = 0.05;
        double decay = 0.99;
        uint64_t min_observations = 20;
        uint64_t count = 0;
        void clear();
    };
    struct Shared {
        std::mutex mu;
        State state;
    };
    std::unique_ptr<Shared> shared_;
};

}  // namespace quorvel::quant
